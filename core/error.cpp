/*
 * Builds the text shown for a SimError and compares two errors, with range errors compared through
 * that same text, so a change to format_number can change which errors count as equal.
 */
#include "core/error.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quorin {

std::string format_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed format without a precision is the shortest positional text that reads back.
    char buf[400];
    // Writes no terminating null, so `end` alone marks the length; 1e21 becomes a 1 and 21 zeros.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return "NaN";  // cannot happen: 400 chars hold any double
    return std::string(buf, end);
}

std::string SimError::display() const {
    switch (kind_) {
    case Kind::OutOfRange: {
        std::string s(what_);
        s += " = ";
        s += format_number(value_);
        s += " 超出允许范围 [";
        s += format_number(min_);
        s += ", ";
        s += format_number(max_);
        s += "]（SI 单位）";
        return s;
    }
    case Kind::Refused: return std::string(what_);
    case Kind::Message: return text_;
    }
    return {};
}

bool operator==(const SimError& a, const SimError& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    case SimError::Kind::OutOfRange:
        // Comparing texts makes two NaN values equal, which == on doubles would not, and keeps 0
        // and -0 apart.
        return a.what_ == b.what_ && a.display() == b.display();
    case SimError::Kind::Refused: return a.what_ == b.what_;
    case SimError::Kind::Message: return a.text_ == b.text_;
    }
    return false;
}

}  // namespace quorin
