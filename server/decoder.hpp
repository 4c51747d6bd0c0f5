// The request decoder: the bytes of one request message into the generated message class.
//
// It is driven by the message's descriptor (field numbers, types, presence), and reports
// failures with fixed texts and the chain of fields that led to them, so a client sees for
// example "failed to decode Protobuf message: Vec2.y: Pattern.centre:
// StartPatterningRequest.patterns: buffer underflow".
//
// Rules, for every message of the request schema:
// - a key is a varint below 2^32 with wire type 0..5 and a field number other than 0;
// - a known field must arrive with its own wire type (varint for bool, int32, uint32 and
//   enumerations; 64-bit for double; length-delimited for strings and messages);
// - reads are bounded by the end of the whole body; a nested message whose fields run past
//   its own length fails once the field that overran has been read;
// - the last occurrence of a scalar wins, a message field merges its occurrences, a repeated
//   field appends; unknown fields are skipped by wire type, groups included;
// - strings must be valid UTF-8;
// - the request's own fields are at depth 100; each nested message and each skipped group
//   goes one deeper, and nothing is entered or skipped at depth 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

namespace quorin::server {

struct DecodeError {
    // (message name, field name) pairs, innermost first.
    std::vector<std::pair<std::string_view, std::string_view>> contexts;
    std::string description;

    // "failed to decode Protobuf message: " + "Msg.field: " per context + description.
    std::string text() const;
};

// Decodes `bytes` into `out`, which is cleared first. Nothing on success; on failure `out`
// holds whatever was read and must not be used.
std::optional<DecodeError> decode(std::span<const std::uint8_t> bytes, google::protobuf::Message& out);

inline std::optional<DecodeError> decode(std::string_view bytes, google::protobuf::Message& out) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out);
}

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace quorin::server
