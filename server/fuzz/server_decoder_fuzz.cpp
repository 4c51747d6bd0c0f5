// Fuzz target of the request decoder. The first byte picks one of the 21 request types, the
// rest is the request body. Whatever the bytes, decoding must end without a fault; bytes the
// decoder accepts must also be accepted by the stock parser and read the same (unknown
// fields aside), and a refusal must carry the fixed prefix.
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
    if (!stock->ParseFromString(body)) std::abort();
    stock->DiscardUnknownFields();
    if (got->SerializeAsString() != stock->SerializeAsString()) std::abort();
    return 0;
}
