// A data folder of the fuzz target's own: a new temporary folder made XDG_DATA_HOME before
// anything that stores files is made, and removed with everything in it at the process's end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace quorin::app::fuzzing {

struct DataFolder {
    DataFolder() {
        std::string made = (std::filesystem::temp_directory_path() / "quorin-fuzz-XXXXXX").string();
        if (!::mkdtemp(made.data())) std::abort();
        path = made;
        ::setenv("XDG_DATA_HOME", made.c_str(), 1);
    }
    ~DataFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    std::filesystem::path path;
};

}  // namespace quorin::app::fuzzing
