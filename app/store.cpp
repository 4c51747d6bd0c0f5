#include "app/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorin::app {

namespace fs = std::filesystem;

namespace {

SimError text_error(std::string text) { return SimError::message(std::move(text)); }
SimError os_error(int err) { return text_error(os_error_text(err)); }

constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The value of an environment variable as text: nullopt when missing; `utf8` false when its
// bytes are not UTF-8.
struct EnvValue {
    std::string value;
    bool utf8 = true;
};
std::optional<EnvValue> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    EnvValue e{v, true};
    e.utf8 = is_utf8(e.value);
    return e;
}

bool absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Flushes a folder's entries to disk. Some file systems cannot sync a folder and say EINVAL;
// that is no failure of the save.
int sync_dir(const fs::path& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return errno;
    if (::fsync(d.fd) != 0 && errno != EINVAL) return errno;
    return 0;
}

// Splits a file name into stem and extension at its last dot; a name whose only dot is its
// first character, and "..", have no extension.
bool split_extension(const std::string& name, std::string& stem, std::string& ext) {
    if (name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
    return true;
}

bool write_all(int fd, std::string_view bytes, int& err) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A save writes ".NAME.tmp-" followed by kTempDigits hexadecimal digits, holding an exclusive
// flock on it from just after creating it until it is renamed into place; a temporary file
// whose lock is free belongs to a save that died and is removed.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;

std::string temp_suffix() {
    std::random_device rd;
    std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    static constexpr char hex[] = "0123456789abcdef";
    std::string s(kTempMark);
    for (std::size_t i = 0; i < kTempDigits; ++i) s += hex[(r >> (4 * i)) & 15];
    return s;
}

// The target's file name when `name` is a save's temporary file of a ".json" file, else
// nothing.
std::optional<std::string> temp_target(std::string_view name) {
    const auto mark = name.rfind(kTempMark);
    if (name.size() < 2 || name[0] != '.' || mark == std::string_view::npos || mark < 1) return std::nullopt;
    const std::string_view digits = name.substr(mark + kTempMark.size());
    if (digits.size() != kTempDigits ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    std::string target(name.substr(1, mark - 1));
    if (!target.ends_with(".json") || target.size() == 5) return std::nullopt;
    return target;
}

// Same file: the inode that `fd` holds is still the one named `name` in `dir_fd`.
bool still_named(int dir_fd, const char* name, int fd) {
    struct stat by_name {}, held {};
    return ::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           by_name.st_dev == held.st_dev && by_name.st_ino == held.st_ino;
}

// Removes the temporary files in `dir` of saves that died (their lock is free), of the target
// `only` when given, else of every ".json" file. A file whose lock is held, by this process or
// another, is being written now and stays. Nothing here fails a caller: what cannot be
// removed stays.
void sweep_temporaries(const fs::path& dir, std::optional<std::string_view> only) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const auto target = temp_target(e->d_name);
        if (target && (!only || *target == *only)) names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) {
        Fd f(::openat(dfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a save is writing it
        // Its save may have renamed it into place in the meantime: then the name is gone.
        if (still_named(dfd, name.c_str(), f.fd)) ::unlinkat(dfd, name.c_str(), 0);
    }
    ::closedir(d);
}

// Collects text up to a limit and stops the writer once it would pass it.
class BoundedText final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    struct Full {};
    BoundedText(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t n) override {
        if (n > limit_ - out_.size()) throw Full{};
        out_.append(s, n);
    }

private:
    std::string& out_;
    std::size_t limit_;
};

// `value` as pretty JSON (two blanks of indentation, keys in ascending byte order, ill-formed
// UTF-8 replaced) into `out`; false, with `out` cut short, when the text would be longer than
// `limit` bytes.
bool pretty_within(const nlohmann::json& value, std::size_t limit, std::string& out) {
    out.clear();
    nlohmann::detail::serializer<nlohmann::json> writer(std::make_shared<BoundedText>(out, limit), ' ',
                                                        nlohmann::json::error_handler_t::replace);
    try {
        writer.dump(value, true, false, 2);
    } catch (const BoundedText::Full&) {
        return false;
    }
    return true;
}

// The kind of a file that is not a regular one, for the refusal that names it.
std::string_view file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of another kind";
}

SimError not_regular(const fs::path& path, mode_t mode) {
    return text_error(path.string() + " is " + std::string(file_kind(mode)) +
                      ", not a regular file: nothing was read");
}

// One save counted as under way in a store for its lifetime; `refused` when the store is
// closed.
class SaveUnderWay {
public:
    explicit SaveUnderWay(FileStore& store) : store_(store), counted_(store.begin_save()) {}
    ~SaveUnderWay() {
        if (counted_) store_.end_save();
    }
    SaveUnderWay(const SaveUnderWay&) = delete;
    SaveUnderWay& operator=(const SaveUnderWay&) = delete;
    bool refused() const { return !counted_; }

private:
    FileStore& store_;
    bool counted_;
};

}  // namespace

// ---- FileStore -----------------------------------------------------------------------

std::shared_ptr<std::mutex> FileStore::lock_for(const fs::path& path) {
    std::lock_guard g(table_mutex_);
    auto& slot = locks_[path.string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

bool FileStore::begin_save() {
    std::lock_guard g(saves_mutex_);
    if (closed_) return false;
    ++saves_under_way_;
    return true;
}

void FileStore::end_save() {
    {
        std::lock_guard g(saves_mutex_);
        --saves_under_way_;
    }
    saves_ended_.notify_all();
}

bool FileStore::close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock g(saves_mutex_);
    closed_ = true;
    return saves_ended_.wait_until(g, deadline, [this] { return saves_under_way_ == 0; });
}

// ---- building blocks -----------------------------------------------------------------

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string clean_name(std::string_view name) {
    std::string out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto len = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < len) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) continue;
        bool keep = c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
        if (!keep) {
            auto cat = u_charType(c);
            keep = cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
        }
        if (keep) out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto len = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < len) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto len = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) return false;
    }
    return true;
}

Status check_json_limits(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    if (text.size() > max_bytes)
        return text_error("JSON text of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                          std::to_string(max_bytes) + " bytes");
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > max_depth)
                return text_error("JSON nested deeper than " + std::to_string(max_depth) + " levels at byte " +
                                  std::to_string(i));
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return {};
}

Result<fs::path> data_dir_path() {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->utf8 && absolute(xdg->value)) return fs::path(xdg->value) / "Quorin";
    auto home = env("HOME");
    if (!home) return text_error("environment variable not found: HOME (and XDG_DATA_HOME is not an absolute path)");
    if (!home->utf8)
        return text_error("environment variable was not valid unicode: HOME=\"" + lossy_utf8(home->value) + "\"");
    if (home->value.empty()) return text_error("HOME is empty (and XDG_DATA_HOME is not an absolute path)");
    if (!absolute(home->value))
        return text_error("HOME is not an absolute path: \"" + home->value +
                          "\" (and XDG_DATA_HOME is not an absolute path)");
    return fs::path(home->value) / ".local/share/Quorin";
}

Status create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return os_error(ec.value());
    // create_directories succeeds on an existing non-folder only when it is a link to a folder
    if (!fs::is_directory(dir, ec)) return os_error(ec ? ec.value() : ENOTDIR);
    return {};
}

Result<std::string> read_file(const fs::path& path, bool* missing) {
    if (missing) *missing = false;
    // Only a regular file is read. A named pipe would block the opening and the reading (the
    // loads run on the window's thread), a device could be endless: both are refused before
    // any byte is read, and the opening never waits.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (missing && errno == ENOENT) *missing = true;
        return os_error(errno);
    }
    if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
    Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f.fd < 0) {
        if (missing && errno == ENOENT) *missing = true;
        return os_error(errno);
    }
    // The name may have been replaced since the check.
    if (::fstat(f.fd, &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > kMaxJsonBytes)
            return text_error("file " + path.string() + " is larger than the limit of " + std::to_string(kMaxJsonBytes) +
                              " bytes");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    const fs::path dir = path.parent_path();
    sweep_temporaries(dir, path.filename().string());
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp = dir / ("." + path.filename().string() + temp_suffix());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
        if (fd < 0) continue;
        // Locked before anything is written. A sweep that opened the new file first may have
        // locked or removed it: then this save takes another name. (A file system without
        // flock leaves the file unlocked; a sweep then removes only what it can lock.)
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (taken || !still_named(AT_FDCWD, tmp.c_str(), fd)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return os_error(EEXIST);
    Fd f(fd);
    auto fail = [&](int err) -> Status {
        ::unlink(tmp.c_str());
        return os_error(err);
    };
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(f.fd, old.st_mode & 07777) != 0) return fail(errno);
    }
    int err = 0;
    if (!write_all(f.fd, bytes, err)) return fail(err);
    if (::fsync(f.fd) != 0) return fail(errno);
    // Renamed while still open, so that its lock keeps every sweep away until the file is in
    // place. Its bytes are on disk already (fsync reported any write error), so closing it
    // afterwards has nothing left to report.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    if (int e = sync_dir(dir); e != 0) return os_error(e);
    return {};
}

void remove_stale_temporaries() {
    auto base = data_dir_path();
    if (!base) return;
    sweep_temporaries(*base, std::nullopt);
    sweep_temporaries(*base / "recordings", std::nullopt);
}

// ---- recordings ----------------------------------------------------------------------

Result<fs::path> recordings_dir() {
    QUORIN_TRY_ASSIGN(base, data_dir_path());
    fs::path dir = base / "recordings";
    QUORIN_TRY(create_dirs(dir));
    return dir;
}

Result<fs::path> recording_path(std::string_view name) {
    std::string cleaned = clean_name(name);
    if (cleaned.empty()) return text_error(std::string(kEmptyNameText));
    QUORIN_TRY_ASSIGN(dir, recordings_dir());
    return dir / (cleaned + ".json");
}

std::optional<std::string> stored_name_problem(std::string_view name) {
    if (clean_name(name).empty()) return std::string(kEmptyNameText);
    // The name is quoted in the text, cut to a readable length at a character boundary.
    auto quoted = [&] {
        std::string_view shown = name.substr(0, name.find('\0'));
        std::string text = lossy_utf8(shown.substr(0, 200));
        if (shown.size() > 200) {
            while (!text.empty() && text.ends_with("\xEF\xBF\xBD")) text.resize(text.size() - 3);
            text += "\u2026";
        }
        return "\"" + text + "\"";
    };
    if (!is_utf8(name)) return "recording name " + quoted() + " is not valid UTF-8";
    if (name.find('/') != std::string_view::npos)
        return "recording name " + quoted() + " is not a file name in the recordings folder: it holds \"/\"";
    if (name.find('\0') != std::string_view::npos)
        return "recording name " + quoted() + " is not a file name in the recordings folder: it holds a NUL character";
    return std::nullopt;
}

Result<fs::path> stored_recording_path(std::string_view name) {
    if (auto problem = stored_name_problem(name)) return text_error(std::move(*problem));
    QUORIN_TRY_ASSIGN(dir, recordings_dir());
    return dir / (std::string(name) + ".json");
}

Result<std::vector<std::string>> recording_list() {
    QUORIN_TRY_ASSIGN(dir, recordings_dir());
    DIR* d = ::opendir(dir.c_str());
    if (!d) return os_error(errno);
    struct Entry {
        std::string stem;
        std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // s, ns
    };
    std::vector<Entry> entries;
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string stem, ext;
        if (!split_extension(name, stem, ext) || ext != "json" || stem.empty()) continue;
        // A name that loading would refuse is no recording of this folder.
        if (stored_name_problem(stem)) continue;
        Entry entry{std::move(stem), std::nullopt};
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            entry.mtime = std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        entries.push_back(std::move(entry));
    }
    ::closedir(d);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!a.mtime) return false;
        if (!b.mtime) return true;
        return *a.mtime > *b.mtime;
    });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.stem));
    return names;
}

Result<std::string> recording_text(std::string_view name) {
    QUORIN_TRY_ASSIGN(path, stored_recording_path(name));
    QUORIN_TRY_ASSIGN(text, read_file(path));
    if (!is_utf8(text)) return text_error(std::string(kNotUtf8Text));
    QUORIN_TRY(check_json_limits(text));
    return text;
}

Result<std::string> recording_write(FileStore& store, std::string_view name, std::string_view text) {
    QUORIN_TRY_ASSIGN(path, recording_path(name));
    // A file is written only when reading it back passes the same checks.
    if (!is_utf8(text)) return text_error("the recording is not valid UTF-8: nothing was saved");
    if (auto st = check_json_limits(text); !st)
        return text_error("the recording cannot be saved, as it could not be loaded again: " + st.error().display());
    SaveUnderWay save(store);
    if (save.refused()) return text_error(std::string(kClosingText));
    auto lock = store.lock_for(path);
    std::lock_guard guard(*lock);
    if (clean_name(name) == kAutosaveName && !store.autosave_rotated()) {
        // Keep what the previous run saved last before this run's first autosave replaces it.
        const fs::path previous = path.parent_path() / (std::string(kPreviousAutosaveName) + ".json");
        if (::rename(path.c_str(), previous.c_str()) != 0) {
            if (errno != ENOENT) return os_error(errno);
        } else if (int e = sync_dir(path.parent_path()); e != 0) {
            return os_error(e);
        }
        store.set_autosave_rotated();
    }
    QUORIN_TRY(write_file_atomic(path, text));
    return path.string();
}

// ---- saved lists ---------------------------------------------------------------------

Result<fs::path> library_path(std::string_view list) {
    if (list != "positions" && list != "pattern-sets") return text_error("unknown list " + std::string(list));
    QUORIN_TRY_ASSIGN(dir, data_dir_path());
    QUORIN_TRY(create_dirs(dir));
    return dir / (std::string(list) + ".json");
}

Result<nlohmann::json> library_load(std::string_view list) {
    QUORIN_TRY_ASSIGN(path, library_path(list));
    bool missing = false;
    auto text = read_file(path, &missing);
    if (!text) {
        if (missing) return nlohmann::json::array();
        return std::move(text).error();
    }
    if (!is_utf8(*text)) return text_error(std::string(kNotUtf8Text));
    QUORIN_TRY(check_json_limits(*text));
    try {
        return nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return text_error(e.what());
    }
}

Status library_save(FileStore& store, std::string_view list, const nlohmann::json& items) {
    // A file is written only when reading it back passes the same checks. Pretty printing can
    // make a small value huge (deep nesting is indented on every line), so the text is made
    // only up to the size limit.
    auto refused = [](const std::string& why) {
        return text_error("the list cannot be saved, as it could not be loaded again: " + why);
    };
    std::string text;
    if (!pretty_within(items, kMaxJsonBytes, text))
        return refused("its JSON text would be larger than the limit of " + std::to_string(kMaxJsonBytes) + " bytes");
    if (auto st = check_json_limits(text); !st) return refused(st.error().display());
    QUORIN_TRY_ASSIGN(path, library_path(list));
    SaveUnderWay save(store);
    if (save.refused()) return text_error(std::string(kClosingText));
    auto lock = store.lock_for(path);
    std::lock_guard guard(*lock);
    return write_file_atomic(path, text);
}

}  // namespace quorin::app
