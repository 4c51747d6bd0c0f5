// The 21 request messages of quorin.v1, in the order of the service's methods.
#pragma once

#include <array>

#include <google/protobuf/message.h>

#include "server/proto/quorin.pb.h"

namespace quorin::server::testing {

// Returns pointers to protobuf's shared default instances, which live as long as the program:
// callers must not delete them, and use New() on one to get a message they can fill.
inline std::array<const google::protobuf::Message*, 21> request_types() {
    namespace pb = ::quorin::v1;
    // Position carries meaning: GetStateRequest is at index 0 and GrabImageRequest at 20. Change
    // the array size together with this list, since a missing entry still compiles and leaves a
    // null pointer at the end, while an extra one does not compile.
    return {&pb::GetStateRequest::default_instance(),       &pb::MoveStageRequest::default_instance(),
            &pb::StopStageRequest::default_instance(),      &pb::LinkZRequest::default_instance(),
            &pb::SetPretiltRequest::default_instance(),     &pb::SetBeamRequest::default_instance(),
            &pb::RunAutoFunctionRequest::default_instance(), &pb::GetPresetsRequest::default_instance(),
            &pb::StartPatterningRequest::default_instance(), &pb::StopPatterningRequest::default_instance(),
            &pb::SetSamplesRequest::default_instance(),     &pb::SetMachineRequest::default_instance(),
            &pb::SystemRequest::default_instance(),         &pb::FastForwardRequest::default_instance(),
            &pb::SetGasRequest::default_instance(),         &pb::SputterCoatRequest::default_instance(),
            &pb::NeedleRequest::default_instance(),         &pb::NeedleMoveRequest::default_instance(),
            &pb::SetFocusRequest::default_instance(),       &pb::SetFieldWidthRequest::default_instance(),
            &pb::GrabImageRequest::default_instance()};
}

}  // namespace quorin::server::testing
