// Reply bodies as gRPC byte buffers.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <google/protobuf/message.h>

#include "core/imaging.hpp"

namespace quorin::server {

// The message's encoding in one buffer.
grpc::ByteBuffer encode(const google::protobuf::Message& message);

// The encoding of the `Image` reply of `image`. The pixel buffer is taken over and sent as
// it is: the reply is three pieces (the fields before the pixels, the pixels, the pixel size
// and the state), so the pixels are never copied on their way to the transport.
grpc::ByteBuffer image_reply(Image&& image);

}  // namespace quorin::server
