// Which column a setting, an image or a frame belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin {

// The electron column (SEM) or the ion column (FIB).
enum class Beam : std::uint8_t { Electron, Ion };

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::Beam> {
    static constexpr std::array<std::string_view, 2> names{"electron", "ion"};
};
// A beam is read from its name, or from an object holding the name as its only key with null.
template <>
struct quorin::json::Codec<quorin::Beam> {
    static Json write(quorin::Beam b) { return std::string(name_of(b)); }
    static Status read(const Json& j, quorin::Beam& out) { return read_unit_variant(j, out); }
};
