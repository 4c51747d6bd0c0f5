// The trainee's files: one JSON file per saved recording and the two saved lists the page
// keeps ("positions" and "pattern-sets"), in the per-user data folder.
//
// Where: $XDG_DATA_HOME/Quorin when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/Quorin when HOME is absolute; any other environment is refused with a
// text saying why. Recordings lie in the "recordings" folder inside it. Every call reads the
// environment and the disk afresh; nothing is cached.
//
// Writes are atomic: the text goes to a hidden temporary file in the same folder (never
// listed), is flushed to disk, and replaces the target by a rename, after which the folder is
// flushed too. Saves of one path are serialised by the `FileStore`. A save holds a lock on its
// temporary file from creating it until it has been renamed into place and the folder flushed;
// the temporary files of saves that died (their lock free) are removed before a save of the
// same file and by remove_stale_temporaries, in this process or another. The first save of the
// autosave recording in a process first keeps the file it replaces as the "previous
// autosave" recording.
//
// Every failure is a text (the error's display text): the environment's, the operating
// system's message with its error number, the UTF-8 check's, the size and nesting limits', or
// the JSON reader's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quorin::app {

// The name the page autosaves under every 30 s, and the name its predecessor is kept under.
inline constexpr std::string_view kAutosaveName = "自动保存";
inline constexpr std::string_view kPreviousAutosaveName = "自动保存-上次";

// Refusal of a recording name with nothing left after cleaning.
inline constexpr std::string_view kEmptyNameText = "记录名不能为空";

// Files read and command arguments larger than this are refused before parsing.
inline constexpr std::size_t kMaxJsonBytes = 64u << 20;
// JSON nested deeper than this (arrays and objects) is refused before parsing.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Refusal of a save once the process has begun to end.
inline constexpr std::string_view kClosingText = "the application is closing: nothing was saved";

// The state the store keeps for the life of the process: one lock per file path (saves of one
// path never overlap), whether the autosave recording has been rotated yet, and the saves under
// way, so that a process ending in a hurry can wait for them and refuse new ones.
class FileStore {
public:
    // The lock of one path, made on first use and kept.
    std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path);

    // True once the first autosave of this process has kept its predecessor.
    bool autosave_rotated() const { return autosave_rotated_; }
    void set_autosave_rotated() { autosave_rotated_ = true; }

    // Counts a save as under way; false, counting nothing, once the store is closed.
    bool begin_save();
    void end_save();
    // Refuses every later save (kClosingText) and waits until the saves under way have ended
    // or `deadline` has passed; true when none is left under way.
    bool close(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex table_mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> locks_;
    bool autosave_rotated_ = false;  // read and written under the autosave path's lock

    std::mutex saves_mutex_;
    std::condition_variable saves_ended_;
    int saves_under_way_ = 0;
    bool closed_ = false;
};

// ---- building blocks -----------------------------------------------------------------

// The operating system's message for `err` with its number: "No such file or directory (os
// error 2)".
std::string os_error_text(int err);

// The recording name with everything dropped that is not a letter or digit in the Unicode
// sense (Alphabetic, or general category Nd, Nl, No), "-" or "_". Ill-formed UTF-8 sequences
// are dropped too.
std::string clean_name(std::string_view name);

// `bytes` as UTF-8 text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// Refuses text longer than `max_bytes` or with arrays and objects nested deeper than
// `max_depth` (strings are skipped); runs in one pass without parsing.
Status check_json_limits(std::string_view text, std::size_t max_bytes = kMaxJsonBytes,
                         std::size_t max_depth = kMaxJsonDepth);

// The data folder's path without touching the disk, or the text saying why the environment
// gives none.
Result<std::filesystem::path> data_dir_path();

// Creates `dir` with its missing parents.
Status create_dirs(const std::filesystem::path& dir);

// Reads a whole regular file of at most kMaxJsonBytes. Anything else under that name (a named
// pipe, a device, a directory) is refused with a text naming its kind, without waiting and
// before any byte is read. ENOENT and the other errors come back as the operating system's
// text; `missing` (when given) is set when the file does not exist.
Result<std::string> read_file(const std::filesystem::path& path, bool* missing = nullptr);

// Replaces `path` by `bytes` atomically (temporary file in the same folder, fsync, rename,
// fsync of the folder). On failure the temporary file is removed and the target is as it was.
// An existing target's permission bits are kept.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that saves which died (killed mid-write) left in the data folder
// and the recordings folder; a temporary file that a save of any process is writing now stays.
// Creates nothing and never fails (what cannot be removed stays). Run at start-up.
void remove_stale_temporaries();

// ---- recordings ----------------------------------------------------------------------

// The recordings folder, created with its parents.
Result<std::filesystem::path> recordings_dir();

// The file of a recording name (cleaned); "记录名不能为空" when nothing is left, before the disk
// is touched.
Result<std::filesystem::path> recording_path(std::string_view name);

// Why `name` cannot name a stored recording, or nothing when it can: "记录名不能为空" when
// cleaning leaves nothing, a text naming the fault for a name that is not one file name in the
// recordings folder (it holds "/" or a NUL character, or is not UTF-8).
std::optional<std::string> stored_name_problem(std::string_view name);

// The file of a stored recording's name exactly as listed: the name followed by ".json" in the
// recordings folder, never reduced to another name. Refused with `stored_name_problem`'s text
// before the disk is touched.
Result<std::filesystem::path> stored_recording_path(std::string_view name);

// The names of the stored recordings (files whose extension is exactly "json", without it),
// latest modification first; entries whose time cannot be read come last, ties keep the
// listing's order. Only names that `stored_recording_path` accepts are listed, so every listed
// name opens the very file it was listed for.
Result<std::vector<std::string>> recording_list();

// The text of the stored recording of `name` as listed (`stored_recording_path`), checked to be
// UTF-8 and within the size and nesting limits (the caller parses it).
Result<std::string> recording_text(std::string_view name);

// Writes `text` (the pretty JSON of a recording) as the recording `name` and returns the
// file's full path. A text the reader would refuse (not UTF-8, larger than kMaxJsonBytes or
// nested deeper than kMaxJsonDepth) is refused, writing nothing. Saves of one name are serialised. The first save of the autosave name in
// this process first renames the existing autosave file to the previous-autosave name.
// Refused with kClosingText, writing nothing, once the store is closed.
Result<std::string> recording_write(FileStore& store, std::string_view name, std::string_view text);

// ---- saved lists ---------------------------------------------------------------------

// The file of a saved list: "positions" or "pattern-sets" exactly, else "unknown list {}".
// Creates the data folder.
Result<std::filesystem::path> library_path(std::string_view list);

// The stored JSON value of the list; an empty array when its file does not exist.
Result<nlohmann::json> library_load(std::string_view list);

// Writes `items` pretty-printed with the keys of every object in ascending byte order. A value
// whose text library_load would refuse (larger than kMaxJsonBytes or nested deeper than
// kMaxJsonDepth) is refused, writing nothing, so the list saved before still loads.
// Refused with kClosingText, writing nothing, once the store is closed.
Status library_save(FileStore& store, std::string_view list, const nlohmann::json& items);

}  // namespace quorin::app
