/*
 * Builds reply bodies in the protobuf wire format, either through the library's serializer or, for
 * images, by hand around the pixel buffer. The hand-made path writes small fields into strings,
 * serializes the state behind them and joins three slices, whose concatenated bytes form one
 * message. Ownership of the pixels passes to the middle slice, which frees them through a
 * callback.
 */
#include "server/reply.hpp"

#include <grpc/slice.h>

#include <array>
#include <memory>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "server/convert.hpp"

namespace quorin::server {
namespace {

// A buffer of exactly `size` bytes, filled by `fill`.
template <class Fill>
grpc::Slice make_slice(std::size_t size, Fill&& fill) {
    grpc_slice s = grpc_slice_malloc(size);
    fill(GRPC_SLICE_START_PTR(s));
    return grpc::Slice(s, grpc::Slice::STEAL_REF);
}

// Base-128 encoding, lowest seven bits first, with the high bit set on every byte but the last:
// 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The field number sits above three bits of wire type: field 4 with type 2 gives 34.
void put_key(std::string& out, int field, int wire_type) {
    put_varint(out, static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire_type));
}

void destroy_pixels(void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); }

}  // namespace

grpc::ByteBuffer encode(const google::protobuf::Message& message) {
    // This call also caches the nested sizes that the serializer relies on, so it must come first
    // and the message must not change in between.
    const std::size_t size = message.ByteSizeLong();
    grpc::Slice slice = make_slice(size, [&](std::uint8_t* p) { message.SerializeWithCachedSizesToArray(p); });
    return grpc::ByteBuffer(&slice, 1);
}

grpc::ByteBuffer image_reply(Image&& image) {
    static_assert(std::endian::native == std::endian::little);
    // Fields 1 to 3 and the key and length of field 4, written as the generated code would
    // (fields at their defaults left out).
    std::string head;
    // The wire value is the enumerator plus one, so enumerator 0 is sent as 1 and not dropped as a
    // default.
    if (const int beam = static_cast<int>(image.beam) + 1; beam != 0) {
        put_key(head, pb::Image::kBeamFieldNumber, 0);
        put_varint(head, static_cast<std::uint64_t>(beam));
    }
    if (image.width != 0) {
        put_key(head, pb::Image::kWidthFieldNumber, 0);
        put_varint(head, image.width);
    }
    if (image.height != 0) {
        put_key(head, pb::Image::kHeightFieldNumber, 0);
        put_varint(head, image.height);
    }
    // The vector moves to the heap so that its storage can outlive this function; until the
    // release below, the unique_ptr frees it if a step throws.
    auto pixels = std::make_unique<std::vector<std::uint8_t>>(std::move(image.pixels));
    if (!pixels->empty()) {
        put_key(head, pb::Image::kPixelsFieldNumber, 2);
        put_varint(head, pixels->size());
    }
    // Field 5 and field 6.
    std::string tail;
    // Written unless its bits are all zero, as the generated code does (-0.0 goes out too).
    std::uint64_t size_bits = 0;
    std::memcpy(&size_bits, &image.pixel_size, 8);
    if (size_bits != 0) {
        put_key(tail, pb::Image::kPixelSizeFieldNumber, 1);
        tail.append(reinterpret_cast<const char*>(&image.pixel_size), 8);
    }
    const pb::MicroscopeState state = convert::state_to_pb(image.state);
    const std::size_t state_size = state.ByteSizeLong();
    // Written even when the state encodes to zero bytes, so the field is always present.
    put_key(tail, pb::Image::kStateFieldNumber, 2);
    put_varint(tail, state_size);
    const std::size_t tail_head = tail.size();

    grpc::Slice last = make_slice(tail_head + state_size, [&](std::uint8_t* p) {
        std::memcpy(p, tail.data(), tail_head);
        state.SerializeWithCachedSizesToArray(p + tail_head);
    });
    grpc::Slice first(head.data(), head.size());
    // From here the slice's callback is what frees the vector. With no pixels the middle slice is
    // empty and adds nothing to the message.
    std::vector<std::uint8_t>* owned = pixels.release();
    std::array<grpc::Slice, 3> slices{std::move(first), grpc::Slice(owned->data(), owned->size(), destroy_pixels, owned),
                                      std::move(last)};
    return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace quorin::server
