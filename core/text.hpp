// Composing the trainee's texts: templates with "{}" slots and numbers in fixed notation.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorin {

// `text` with each "{}" replaced by the next of `values`, in order; slots beyond the values
// stay as they are.
std::string fill(std::string_view text, std::initializer_list<std::string> values);

// `v` with `decimals` digits after the point ("%.*f").
std::string fixed(double v, int decimals);

}  // namespace quorin
