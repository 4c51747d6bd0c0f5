// The command layer's `dispatch` with arbitrary command names and argument texts, on a real
// gateway with a data folder of its own. Every call must be answered exactly once, a failure
// with a text, and every text must be valid UTF-8 once it has passed the route.
//
// Input: the command name, a NUL byte, then the argument text. The commands that render or
// run the instrument for long (the two image commands, `operate`, `restore`) are left out:
// their argument readers are the records' own, fuzzed with the core.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/route.hpp"
#include "app/fuzz/data_folder.hpp"
#include "app/store.hpp"

namespace {

using namespace quorin;
using namespace quorin::app;

struct World {
    fuzzing::DataFolder data;  // first: the store below lives in it
    Runtime runtime;
    FileStore store;
    CommandContext context{Shared{Gateway::create(), std::make_shared<server::StatusText>("gRPC · CPU")}, runtime, store};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view name = input.substr(0, split);
    const std::string args(split == std::string_view::npos ? std::string_view{} : input.substr(split + 1));
    if (name == "grab_image" || name == "grab_preview" || name == "operate" || name == "restore") return 0;

    auto replies = std::make_shared<int>(0);
    std::promise<RouteReply> done;
    auto answered = done.get_future();
    route_invoke(world.context, name, args, [replies, &done](RouteReply reply) {
        if (++*replies == 1) done.set_value(std::move(reply));
    });
    const RouteReply reply = answered.get();
    if (*replies != 1) std::abort();
    if (!reply.is_binary && !is_utf8(reply.text)) std::abort();
    if (reply.status != 200 && reply.status != 404 && reply.status != 413 && reply.status != 422) std::abort();
    return 0;
}
