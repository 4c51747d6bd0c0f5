#include "app/process.hpp"

#ifdef QUORIN_HAVE_GPU
#include "core/gpu/open.hpp"
#endif

namespace quorin::app {

std::shared_ptr<Gateway> create_gateway() {
#ifdef QUORIN_HAVE_GPU
    return Gateway::create(gpu::open_renderer);
#else
    return Gateway::create();
#endif
}

Process::Process()
    : gateway(create_gateway()),
      remote(server::host_remote_control(gateway)),
      commands{Shared{gateway, remote.status}, runtime, store} {}

}  // namespace quorin::app
