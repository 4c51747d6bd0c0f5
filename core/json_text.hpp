// JSON text read as one value, for readers that must say where reading stopped.
//
// The text must be exactly one JSON value with blanks around it at most. An object that
// repeats a key, nesting deeper than `kMaxNesting`, and anything after the value are refused.
// Every message ends with the place where reading stopped, " at line L column C" (lines from
// 1; C counts the characters read on that line, so column 0 is before its first character).
// Reading is linear in the size of the text, also for objects with very many keys.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quorin::json {

// Deepest nesting of arrays and objects a text may have.
inline constexpr std::size_t kMaxNesting = 512;

class ParsedText {
public:
    // Reads `text`, which must outlive the result (messages are placed by looking back at it).
    static Result<ParsedText> read(std::string_view text);

    const Json& value() const { return value_; }

    // `error` with the place where reading stopped: just after `at`, a value inside `value()`
    // (after the whole text when `at` is null or not part of it).
    SimError locate(const SimError& error, const Json* at) const;

private:
    std::string_view text_;
    Json value_;
    // Where each value ends (byte offset), values numbered in document order.
    std::vector<std::size_t> ends_;
};

// " at line L column C" for the byte offset `offset` of `text`.
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace quorin::json
