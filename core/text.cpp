/*
 * Builds its strings in one left-to-right pass, so a "{}" inside an inserted value is copied as it
 * is and never filled in turn.
 */
#include "core/text.hpp"

#include <cstdio>

namespace quorin {

std::string fill(std::string_view text, std::initializer_list<std::string> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string fixed(double v, int decimals) {
    // Holds the largest double: sign, 309 digits, point, 88 decimals, terminator.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace quorin
