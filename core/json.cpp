/*
 * Words the reader's errors and turns values into text. The type, value and length errors share
 * one shape, what was found and then what was expected, with the found part taken from `describe`
 * where a value is at hand. The builders only return a `SimError`, so the caller decides whether
 * reading stops. The two dump functions differ in indentation alone.
 */
#include "core/json.hpp"

namespace quorin::json {

namespace {

// Describes a found value the way the reader's messages name it.
std::string describe(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + j.dump() + "`";
    case Json::value_t::string: return "string " + j.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

}  // namespace

SimError missing_field(std::string_view key) { return SimError::message("missing field `" + std::string(key) + "`"); }
SimError duplicate_field(std::string_view key) {
    return SimError::message("duplicate field `" + std::string(key) + "`");
}
SimError invalid_type(const Json& found, std::string_view expected) {
    return SimError::message("invalid type: " + describe(found) + ", expected " + std::string(expected));
}
SimError invalid_value(const Json& found, std::string_view expected) {
    return SimError::message("invalid value: " + describe(found) + ", expected " + std::string(expected));
}
SimError invalid_length(std::size_t n, std::string_view expected) {
    return SimError::message("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
// Three names give "expected one of `a`, `b`, `c`" and a single name gives "expected `a`". With a
// count of 0, `names` is not read and the text ends after "expected ".
SimError unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
    std::string s = "unknown variant `" + std::string(found) + "`, expected ";
    if (count == 1) s += "`" + std::string(names[0]) + "`";
    for (std::size_t i = 0; count > 1 && i < count; ++i) {
        if (i == 0) s += "one of ";
        else s += ", ";
        s += "`" + std::string(names[i]) + "`";
    }
    return SimError::message(std::move(s));
}

// An indent of -1 keeps everything on one line. The `replace` handler writes U+FFFD for invalid
// UTF-8, where the library's default handler would throw.
std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace quorin::json
