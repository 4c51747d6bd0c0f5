// Replays saved fuzz inputs through a fuzz target's entry point without libFuzzer, so the
// sanitizer build can run a target's corpus as an ordinary test: replay DIR_OR_FILE...
// Every regular file of each directory (in name order) is passed once to
// LLVMFuzzerTestOneInput; a fault aborts the process as it would under the fuzzer. Exits 1
// when an argument cannot be read or when no input was found at all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool collect(const std::filesystem::path& arg, std::vector<std::filesystem::path>& out) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(arg, ec)) {
        out.push_back(arg);
        return true;
    }
    if (!std::filesystem::is_directory(arg, ec)) {
        std::fprintf(stderr, "replay: cannot read %s\n", arg.c_str());
        return false;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(arg, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (ec) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i)
        if (!collect(argv[i], inputs)) return 1;
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    for (const auto& path : inputs) {
        std::error_code ec;
        const std::uintmax_t length = std::filesystem::file_size(path, ec);
        std::ifstream file(path, std::ios::binary);
        // Read straight into a heap block of exactly the input's size, so the address sanitizer
        // catches a read past its end (a vector's spare capacity would hide it).
        const auto size = static_cast<std::size_t>(length);
        const auto data = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(size, 1));
        if (ec || !file || !file.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
            std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            return 1;
        }
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", path.c_str(), size);
        LLVMFuzzerTestOneInput(data.get(), size);
    }
    std::printf("replay: %zu inputs passed\n", inputs.size());
    return 0;
}
