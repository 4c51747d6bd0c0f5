// A recording's round trip: text read as a recording, written as the file a save writes, read
// back as a load reads it, and replayed. What is saved must load to the same recording, and a
// save that is refused must be one the load would refuse too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/fuzz/data_folder.hpp"
#include "app/store.hpp"
#include "core/session.hpp"

namespace {

using namespace quorin;
using namespace quorin::app;

struct Folder {
    fuzzing::DataFolder data;  // first: the store below lives in it
    FileStore store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto recording = session::parse_recording(text);
    if (!recording) return 0;
    const std::string pretty = session::write_recording(*recording, true);
    auto written = recording_write(folder.store, "fuzz", pretty);
    if (!written) {
        // Refused only when loading would refuse it too.
        if (is_utf8(pretty) && check_json_limits(pretty)) std::abort();
        return 0;
    }
    auto loaded = recording_text("fuzz");
    if (!loaded || *loaded != pretty) std::abort();
    auto again = session::parse_recording(*loaded);
    if (!again || !(*again == *recording)) std::abort();
    if (session::write_recording(*again, false) != session::write_recording(*recording, false)) std::abort();
    if (recording->ops.size() <= 64) (void)session::replay(recording->ops, Instant{});
    return 0;
}
