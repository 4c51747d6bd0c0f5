// Fuzz target of the request decoder. The first byte picks one of the 21 request types, the
// rest is the request body. Whatever the bytes, decoding must end without a fault, and a
// refusal must carry the fixed prefix. Bytes that both the decoder and the stock parser accept
// must read the same (unknown fields aside). The stock parser may refuse what the decoder
// accepts: it reads a key of at most five bytes, where the decoder reads any well-formed varint
// of up to ten bytes below 2^32 (a key padded with 0x80 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "server/decoder.hpp"
#include "tests/server/request_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const auto types = quorin::server::testing::request_types();
    const google::protobuf::Message& type = *types[data[0] % types.size()];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    std::unique_ptr<google::protobuf::Message> got(type.New());
    if (const auto error = quorin::server::decode(body, *got)) {
        if (error->text().rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
        return 0;
    }
    std::unique_ptr<google::protobuf::Message> stock(type.New());
    if (!stock->ParseFromString(body)) return 0;
    stock->DiscardUnknownFields();
    if (got->SerializeAsString() != stock->SerializeAsString()) std::abort();
    return 0;
}
