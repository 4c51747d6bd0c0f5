// The file store on real files in a temporary data folder: where the folder lies, name
// cleaning, listing, loading, atomic and serialised saves, the autosave rule, the saved lists
// and the size and nesting limits.
#include "app/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app_test_support.hpp"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs the file store against real files. The fixture points the environment at a temporary
// folder, which is how the functions that take no store, such as recording_list and library_load,
// find the same data as the saves made through a FileStore. Tests write through recording_write
// and library_save, then check three views: what loading returns, the raw bytes, and the folder's
// entries, where a leftover temporary file would show. State such as the first autosave belongs to
// a FileStore object, so a new object stands for a new run of the program. Tests about kills and
// rival processes fork children that share the folder.
class Store : public ::testing::Test {
protected:
    // Both variables are set, so that even the fallback to HOME stays inside the temporary folder.
    // Neither folder is created here: several tests check that a refused call leaves the data
    // folder absent.
    void SetUp() override {
        env.set("XDG_DATA_HOME", (tmp.path() / "xdg").string());
        env.set("HOME", (tmp.path() / "home").string());
    }
    // Only builds the path and creates nothing, so a test can ask whether the store has made the
    // folder yet.
    fs::path data() const { return tmp.path() / "xdg" / "Quorin"; }
    fs::path recordings() const { return data() / "recordings"; }

    // Every entry of a folder, hidden ones included.
    static std::set<std::string> entries(const fs::path& dir) {
        // A set makes the comparison independent of the order in which the directory is read. The
        // iterator leaves out "." and ".." but returns other dot files, so an exact match also
        // shows that no hidden temporary file stayed behind.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    // Gives a file a fixed age, since the listing is ordered by modification time and files
    // written in quick succession could tie. A failed ASSERT in here returns from this helper
    // only; the calling test is marked as failed but runs on.
    static void set_mtime(const fs::path& p, std::int64_t seconds) {
        timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Members are destroyed in reverse order, so the store goes first and the temporary folder
    // last.
    TempDir tmp;
    EnvGuard env;
    FileStore store;
};

// Each row sets both variables and asks for the folder. An absolute XDG_DATA_HOME wins; one that
// is unset, empty, relative or not UTF-8 is passed over for HOME, and a HOME with the same defects
// is refused with a text of its own.
TEST_F(Store, DataFolderComesFromAnAbsoluteXdgDataHomeElseAnAbsoluteHome) {
    struct Case {
        std::optional<std::string> xdg, home;
        std::string expected;  // a path below tmp, or the start of the refusal text
        bool refused;
    };
    const std::string t = tmp.path().string();
    const std::vector<Case> cases = {
        {t + "/x", t + "/h", t + "/x/Quorin", false},
        {t + "/x/", t + "/h", t + "/x/Quorin", false},
        {"relative/data", t + "/h", t + "/h/.local/share/Quorin", false},
        {"", t + "/h", t + "/h/.local/share/Quorin", false},
        {std::nullopt, t + "/h/", t + "/h/.local/share/Quorin", false},
        {std::string("/bad\xff"), t + "/h", t + "/h/.local/share/Quorin", false},
        {std::nullopt, std::nullopt, "environment variable not found: HOME", true},
        {"relative", "", "HOME is empty", true},
        {std::nullopt, "relative/home", "HOME is not an absolute path: \"relative/home\"", true},
        {std::nullopt, std::string("/home/\xff"), "environment variable was not valid unicode: HOME=\"/home/\xEF\xBF\xBD\"", true},
    };
    // A refusal must not create anything relative to the working folder.
    const fs::path cwd = fs::current_path();
    // Working inside the temporary folder makes a wrongly used relative path visible:
    // "relative/data" would appear below it, where the checks after the loop look.
    fs::current_path(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE((c.xdg ? *c.xdg : "<unset>") + " | " + (c.home ? *c.home : "<unset>"));
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        auto dir = data_dir_path();
        // In a refused row a listing and a list save must fail too, as both need the same folder.
        if (c.refused) {
            ASSERT_FALSE(dir);
            // rfind with position 0 matches only at the start, so this is a prefix test: the
            // message may go on after the expected text.
            EXPECT_EQ(dir.error().display().rfind(c.expected, 0), 0u) << dir.error().display();
            EXPECT_FALSE(recording_list());
            EXPECT_FALSE(library_save(store, "positions", nlohmann::json::array()));
        } else {
            ASSERT_TRUE(dir) << dir.error().display();
            // Both sides are normalised, so a doubled slash from a value such as "/x/" does not
            // count as a difference.
            EXPECT_EQ(fs::path(*dir).lexically_normal(), fs::path(c.expected).lexically_normal());
        }
    }
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(tmp.path() / "relative"));
    EXPECT_FALSE(fs::exists(tmp.path() / "relative" / "home"));
    EXPECT_FALSE(fs::exists(tmp.path() / ".local"));
}

// Cleaning is a pure function of the name, so this needs no fixture. Characters are judged as
// whole code points, not bytes: "自动保存" survives, the emoji in "x😀y" goes, and in "x\xffy\xc3" both
// the stray byte and the lead byte without its continuation are dropped.
TEST(StoreNames, KeepLettersDigitsDashAndUnderscoreOfAnyScript) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my recording 1", "myrecording1"},
        {"session-20250101120000", "session-20250101120000"},
        {"自动保存", "自动保存"},
        {"自动保存-上次", "自动保存-上次"},
        {"café_α²", "café_α²"},
        {"../etc", "etc"},
        {"a\\b:c*d?e\"f<g>h|i.j", "abcdefghij"},
        {"Ⅻ١٢३", "Ⅻ١٢३"},          // letter number and other scripts' digits
        {"e\xCC\x81", "e"},           // a combining accent is neither letter nor digit
        {"x😀y\t\nz", "xyz"},
        {std::string("x\xffy\xc3"), "xy"},  // ill-formed bytes are dropped
        {"..", ""},
        {"   ", ""},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [name, cleaned] : cases) EXPECT_EQ(clean_name(name), cleaned) << name;
}

// The text goes to disk without being parsed and written anew, so spacing and key order survive.
// The returned path carries the cleaned name: "my recording 1" becomes "myrecording1.json".
TEST_F(Store, RecordingIsWrittenByteForByteUnderItsCleanedName) {
    const std::string text = "{\n  \"version\": 1,\n  \"scenario\": null,\n  \"ops\": []\n}";
    auto path = recording_write(store, "my recording 1", text);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, (recordings() / "myrecording1.json").string());
    EXPECT_EQ(read_bytes(*path), text);
    EXPECT_EQ(entries(recordings()), (std::set<std::string>{"myrecording1.json"}));

    // it is listed, and loaded, under the name it was stored as
    EXPECT_EQ(*recording_list(), std::vector<std::string>{"myrecording1"});
    // Loading takes the stored name. The name first given to the save, with its spaces, would look
    // for a different file.
    auto back = recording_text("myrecording1");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);

    // "../etc" stays inside the folder
    auto etc = recording_write(store, "../etc", text);
    ASSERT_TRUE(etc);
    // Cleaning drops the dots and the slash, so "../etc" is reduced to "etc" before any path is
    // built from it.
    EXPECT_EQ(*etc, (recordings() / "etc.json").string());
}

// The five names hold no letter, digit, dash or underscore, so cleaning leaves an empty string.
// Saving and loading must both give the same refusal.
TEST_F(Store, NamesWithNothingLeftAreRefusedBeforeTheDiskIsTouched) {
    for (std::string name : {"..", "   ", "/", "", "😀"}) {
        auto w = recording_write(store, name, "{}");
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().display(), "记录名不能为空");
        auto r = recording_text(name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "记录名不能为空");
    }
    // The data folder is still absent, which shows that the name is checked before any folder is
    // made.
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Store, FreshInstallationListsNothingAndLoadsEmptyLists) {
    auto names = recording_list();
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->empty());
    // Listing creates the recordings folder when it is missing, so a first run gives an empty list
    // and no error.
    EXPECT_TRUE(fs::is_directory(recordings()));
    for (std::string list : {"positions", "pattern-sets"}) {
        auto v = library_load(list);
        ASSERT_TRUE(v) << v.error().display();
        EXPECT_EQ(*v, nlohmann::json::array());
        // Loading a list that was never saved answers an empty array but writes no file for it.
        EXPECT_FALSE(fs::exists(data() / (list + ".json")));
    }
}

TEST_F(Store, ListingKeepsJsonFilesNewestFirstWithTheirStems) {
    ASSERT_TRUE(recordings_dir());
    struct Placed {
        std::string file;
        std::int64_t mtime;
        bool folder = false;
    };
    // Modification times run against the order of placing, so neither creation order nor name
    // order could pass. The entries that must be left out have times spread over the whole range,
    // from 100 to 5000.
    const std::vector<Placed> placed = {
        {"old.json", 1000},        {"new.json", 3000},          {"a b.json", 2000},
        {"notes.JSON", 4000},      {".json", 4000},             {"x.json", 2500, true},
        {"two.dots.json", 1500},   {"bad\xff.json", 500},       {".hidden.json.tmp-0123", 5000},
        {"readme.txt", 5000},      {"..json", 100},             {"...json", 200},
        {" -.json", 300},
    };
    for (const auto& p : placed) {
        fs::path path = recordings() / p.file;
        if (p.folder) fs::create_directory(path);
        else write_bytes(path, "{}");
        // The time is set after the content, because writing the file or making the folder would
        // reset it to now.
        set_mtime(path, p.mtime);
    }
    auto names = recording_list();
    ASSERT_TRUE(names);
    // Not listed: other extensions, no stem, names that are not UTF-8 and names with no letter,
    // digit, "-" or "_" ("." and ".."), because no name given to loading could open them.
    const std::vector<std::string> expected = {"new", "x", "a b", "two.dots", "old", " -"};
    // By time: new 3000, x 2500, "a b" 2000, two.dots 1500, old 1000, " -" 300. The folder
    // "x.json" is listed as well, since listing goes by name and not by kind; loading such an
    // entry is refused later. "two.dots" shows that only the last extension is cut off.
    EXPECT_EQ(*names, expected);
}

// The folder may hold files the store did not write, whose names cleaning would change. "a b" and
// "ab" would both clean to "ab", so loading must open the listed name exactly as it stands.
TEST_F(Store, EveryListedNameLoadsTheFileItWasListedFor) {
    ASSERT_TRUE(recordings_dir());
    // Each file holds its own name, so a load that opens another file shows.
    const std::vector<std::string> stems = {
        "a b", "ab", "my recording 1", "myrecording1", "café_α²", "自动保存", " lead", "-", "x\\y:z", "two.dots",
        "tab\there", "..a", "Ⅻ", "e\xCC\x81",
    };
    std::int64_t t = 1000;
    for (const auto& stem : stems) {
        write_bytes(recordings() / (stem + ".json"), "file " + stem);
        set_mtime(recordings() / (stem + ".json"), t++);
    }
    auto names = recording_list();
    ASSERT_TRUE(names);
    // Compared as sets, since order is not the point here: each stem must be listed, and nothing
    // else.
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), std::set<std::string>(stems.begin(), stems.end()));
    for (const auto& name : *names) {
        auto text = recording_text(name);
        ASSERT_TRUE(text) << name << ": " << text.error().display();
        EXPECT_EQ(*text, "file " + name);
    }
}

TEST_F(Store, LoadingNeverTurnsANameIntoAnotherFile) {
    ASSERT_TRUE(recordings_dir());
    // "etc", "ab" and "myrecording1" are what cleaning makes of "../etc", "a b" and "my recording
    // 1". With these files present, a load that cleaned its argument would succeed with the wrong
    // content.
    for (std::string stem : {"etc", "ab", "myrecording1", "passwd"}) write_bytes(recordings() / (stem + ".json"), "file " + stem);
    // Lies exactly where "../outside" points, so that row must fail because of its name and not
    // because the file is missing.
    write_bytes(data() / "outside.json", "outside");
    struct Case {
        std::string name, error;  // the whole refusal text
    };
    const std::string not_file = " is not a file name in the recordings folder: it holds ";
    // The order of checks shows in the texts: "/" holds a slash but gets the empty-name refusal,
    // because cleaning leaves nothing of it. The name with a NUL is built with an explicit length
    // of 4, or the string would end at "ab"; its refusal shows the name up to the NUL. A name of
    // 300 letters and a slash is quoted as its first 200 letters and an ellipsis.
    const std::vector<Case> cases = {
        // names that would be reduced to a stored name look for their own file
        {"a b", "No such file or directory (os error 2)"},
        {"my recording 1", "No such file or directory (os error 2)"},
        {"ab.json", "No such file or directory (os error 2)"},
        // names that are no file name in the folder are refused, whatever lies where they point
        {"../etc", "recording name \"../etc\"" + not_file + "\"/\""},
        {"../outside", "recording name \"../outside\"" + not_file + "\"/\""},
        {"/etc/passwd", "recording name \"/etc/passwd\"" + not_file + "\"/\""},
        {"sub/ab", "recording name \"sub/ab\"" + not_file + "\"/\""},
        {std::string("ab\0x", 4), "recording name \"ab\"" + not_file + "a NUL character"},
        {"a\xff" "b", "recording name \"a\xEF\xBF\xBD" "b\" is not valid UTF-8"},
        {"..", "记录名不能为空"},
        {"/", "记录名不能为空"},
        {"   ", "记录名不能为空"},
        {std::string(300, 'd') + "/", "recording name \"" + std::string(200, 'd') + "\u2026\"" + not_file + "\"/\""},
    };
    for (const auto& c : cases) {
        auto text = recording_text(c.name);
        ASSERT_FALSE(text) << c.name << " loaded " << *text;
        EXPECT_EQ(text.error().display(), c.error);
    }
    // the stored files are as they were, and nothing new appeared
    EXPECT_EQ(entries(recordings()), (std::set<std::string>{"etc.json", "ab.json", "myrecording1.json", "passwd.json"}));
}

TEST_F(Store, ARecordingIsSavedOnlyWhenItCanBeLoadedAgain) {
    // "A1" is not JSON and is still accepted: saving a recording checks its encoding, size and
    // nesting, but not its syntax.
    ASSERT_TRUE(recording_write(store, "自动保存", "A1"));
    // Texts at the reader's limits load again; texts past them are refused, writing nothing.
    const std::string at_limit = "[\"" + std::string(kMaxJsonBytes - 4, 'x') + "\"]";
    // The brackets and quotes take 4 bytes, so kMaxJsonBytes - 4 letters give exactly the limit,
    // and one letter more gives 67108865 bytes.
    const std::string past_limit = "[\"" + std::string(kMaxJsonBytes - 3, 'x') + "\"]";
    const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    // Levels are counted from 1 and bytes from 0, so the 257th bracket, the first one too deep,
    // stands at byte 256.
    const std::string too_deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    struct Case {
        std::string name, text;
        bool saved;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"big", at_limit, true, ""},
        {"自动保存", past_limit, false,
         "the recording cannot be saved, as it could not be loaded again: JSON text of 67108865 bytes is larger than "
         "the limit of 67108864 bytes"},
        {"deep", deepest, true, ""},
        {"deeper", too_deep, false,
         "the recording cannot be saved, as it could not be loaded again: JSON nested deeper than 256 levels at byte 256"},
        {"bytes", "\"\xD7\"", false, "the recording is not valid UTF-8: nothing was saved"},
    };
    for (const auto& k : cases) {
        auto written = recording_write(store, k.name, k.text);
        EXPECT_EQ(bool(written), k.saved) << k.name;
        if (!written) {
            EXPECT_EQ(written.error().display(), k.refusal);
            continue;
        }
        auto back = recording_text(k.name);
        ASSERT_TRUE(back) << k.name << ": " << back.error().display();
        // Only sizes are compared; a failed comparison of the texts themselves would print up to
        // 64 MB.
        EXPECT_EQ(back->size(), k.text.size());
    }
    // The refused autosave left the file before it, and left it unrotated.
    EXPECT_EQ(read_bytes(recordings() / "自动保存.json"), "A1");
    // The two refused names that had no file before, "deeper" and "bytes", must not have gained
    // one.
    EXPECT_EQ(entries(recordings()), (std::set<std::string>{"自动保存.json", "big.json", "deep.json"}));
}

TEST_F(Store, SavingAgainReplacesTheFileAndMovesTheNameToTheTop) {
    auto first = recording_write(store, "first", "1");
    ASSERT_TRUE(first);
    // Both files are dated far in the past, so the later save of "first", stamped with the current
    // time, must sort before "second" at 2000.
    set_mtime(*first, 1000);
    auto second = recording_write(store, "second", "2");
    ASSERT_TRUE(second);
    set_mtime(*second, 2000);
    EXPECT_EQ(*recording_list(), (std::vector<std::string>{"second", "first"}));

    auto again = recording_write(store, "first", "3");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(read_bytes(*again), "3");
    EXPECT_EQ(*recording_list(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(entries(recordings()), (std::set<std::string>{"first.json", "second.json"}));
}

// The first autosave made through a FileStore moves the content it finds to the "上次" name; later
// ones through the same object only overwrite. Thus A1, A2 in one run and B1, B2 in the next leave
// B2 as the autosave and A2 as the kept copy.
TEST_F(Store, FirstAutosaveOfAProcessKeepsThePreviousOne) {
    const fs::path autosave = recordings() / "自动保存.json";
    const fs::path previous = recordings() / "自动保存-上次.json";
    {
        // A separate object plays the earlier run, as the memory of having autosaved belongs to
        // the object. Its second save, A2, must not push A1 into the kept copy.
        FileStore earlier_run;
        ASSERT_TRUE(recording_write(earlier_run, "自动保存", "A1"));
        ASSERT_TRUE(recording_write(earlier_run, "自动保存", "A2"));
    }
    EXPECT_FALSE(fs::exists(previous));  // the first run had nothing to keep

    // This run: saving other names first changes nothing of the autosave.
    ASSERT_TRUE(recording_write(store, "other", "x"));
    EXPECT_FALSE(fs::exists(previous));
    // The save of "other" has not used up this store's first autosave, so this one still keeps A2.
    ASSERT_TRUE(recording_write(store, "自动保存", "B1"));
    EXPECT_EQ(read_bytes(autosave), "B1");
    EXPECT_EQ(read_bytes(previous), "A2");
    ASSERT_TRUE(recording_write(store, "自动保存", "B2"));
    EXPECT_EQ(read_bytes(autosave), "B2");
    // Still A2 and not B1: the kept copy is the last state of the previous run, not the last save
    // but one.
    EXPECT_EQ(read_bytes(previous), "A2");

    auto names = recording_list();
    ASSERT_TRUE(names);
    EXPECT_NE(std::find(names->begin(), names->end(), "自动保存"), names->end());
    EXPECT_NE(std::find(names->begin(), names->end(), "自动保存-上次"), names->end());
    auto kept = recording_text("自动保存-上次");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "A2");

    // The next run keeps B2, replacing the older copy.
    FileStore next_run;
    ASSERT_TRUE(recording_write(next_run, "自动保存", "C1"));
    EXPECT_EQ(read_bytes(previous), "B2");
}

TEST_F(Store, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
    ASSERT_TRUE(recording_write(store, "kept", "old content"));
    const fs::path kept = recordings() / "kept.json";

    // A full disk: the file size limit makes the write fail part-way.
    struct sigaction ignore {}, old_action {};
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, write fails with EFBIG instead, the error 27 expected below.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again without privileges. At
    // 4096 bytes the 100000-byte save has room to begin and then fails.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto big = recording_write(store, "kept", std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    // Checked only after the limit and the signal action are back: a failed ASSERT returns at once
    // and would leave both changed for the tests that follow in this process.
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "File too large (os error 27)");
    EXPECT_EQ(read_bytes(kept), "old content");

    // A folder in the file's place: the rename fails.
    fs::create_directory(recordings() / "blocked.json");
    write_bytes(recordings() / "blocked.json" / "inside", "x");
    // Here the write itself can succeed and the last step fails, as a file cannot be renamed over
    // a folder. The finished temporary file must then be removed too, which the listing of entries
    // below confirms.
    auto blocked = recording_write(store, "blocked", "new");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(), "Is a directory (os error 21)");

    EXPECT_EQ(entries(recordings()), (std::set<std::string>{"kept.json", "blocked.json"}));
}

TEST_F(Store, ConcurrentSavesOfOneNameAlwaysLeaveOneWholeFile) {
    // Contents of different sizes, each valid JSON and recognisable.
    std::vector<std::string> contents;
    // Text i holds 20000 * (i + 1) copies of its own letter, from 20000 to 160000 bytes. A cut-off
    // file, or a mix of two saves, therefore equals none of the eight.
    for (int i = 0; i < 8; ++i)
        contents.push_back("[" + std::to_string(i) + ",\"" + std::string(static_cast<std::size_t>(20000 * (i + 1)), 'a' + i) + "\"]");
    // The file must exist before the reader starts, or a read made before the first save would
    // count as bad.
    ASSERT_TRUE(recording_write(store, "shared", contents[0]));
    const fs::path file = recordings() / "shared.json";

    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, reads{0};
    // The reader takes no lock and reads the path directly, as another program would. It passes
    // only if each save puts its file in place in one step.
    std::thread reader([&] {
        while (!done) {
            std::string now = read_bytes(file);
            ++reads;
            if (std::find(contents.begin(), contents.end(), now) == contents.end()) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    // Eight threads share one store and make 15 saves each, 120 in all. Starting at w spreads the
    // texts: writer 3 in round 6 saves text (3 + 6) % 8 = 1, so rival saves tend to differ in
    // size.
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            for (int k = 0; k < 15; ++k)
                if (!recording_write(store, "shared", contents[static_cast<std::size_t>((w + k) % 8)])) ++failures;
        });
    }
    for (auto& t : writers) t.join();
    // Set after the writers are joined and before the reader is, since the reader's loop ends on
    // nothing else.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
    EXPECT_NE(std::find(contents.begin(), contents.end(), read_bytes(file)), contents.end());
    EXPECT_TRUE(nlohmann::json::accept(read_bytes(file)));
    EXPECT_EQ(entries(recordings()), (std::set<std::string>{"shared.json"}));
}

TEST_F(Store, AKillDuringASaveLeavesTheOldOrTheNewFile) {
    // Over 3 MB each, so that a save takes long enough for a kill to have a chance of landing
    // inside it. The two differ in their letter, which makes a mixed file recognisable.
    const std::string a = "[\"" + std::string(3 << 20, 'a') + "\"]";
    const std::string b = "[\"" + std::string(3 << 20, 'b') + "\"]";
    ASSERT_TRUE(recording_write(store, "big", a));
    const fs::path file = recordings() / "big.json";
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop by itself, so it cannot return into the test
            // runner; SIGKILL is its only way out. It starts with b because the file already holds
            // a.
            FileStore own;
            for (int k = 0;; ++k) (void)recording_write(own, "big", k % 2 ? a : b);
        }
        // Waits 5 to 44 ms. The seed is fixed, so the series of delays repeats, though the point a
        // save has reached by then does not.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::string now = read_bytes(file);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        auto names = recording_list();
        ASSERT_TRUE(names);
        // A killed save may leave its temporary file behind, but the listing must not show it.
        EXPECT_EQ(*names, std::vector<std::string>{"big"});
    }
}

TEST_F(Store, SavedListsAreValidatedWrittenSortedAndReadBack) {
    // A list name other than the two is refused before anything is made.
    auto unknown = library_save(store, "Positions", nlohmann::json::array());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "unknown list Positions");
    EXPECT_FALSE(fs::exists(data()));
    auto unknown_load = library_load("recordings");
    ASSERT_FALSE(unknown_load);
    EXPECT_EQ(unknown_load.error().display(), "unknown list recordings");

    auto items = nlohmann::json::parse(R"([{"name":"A","data":{"y":2,"x":0.001,"_k":[],"B":{}}}])");
    ASSERT_TRUE(library_save(store, "positions", items));
    // Keys come out in byte order, capitals before the underscore and that before small letters:
    // B, _k, x, y, whatever order they arrived in. Indentation is two spaces, and no newline ends
    // the file.
    EXPECT_EQ(read_bytes(data() / "positions.json"),
              "[\n  {\n    \"data\": {\n      \"B\": {},\n      \"_k\": [],\n      \"x\": 0.001,\n      \"y\": 2\n    },\n"
              "    \"name\": \"A\"\n  }\n]");
    auto back = library_load("positions");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, items);

    // Any JSON value is kept as it is.
    for (const char* v : {"{\"b\":1,\"a\":[true,null]}", "3.5", "\"text\"", "null"}) {
        ASSERT_TRUE(library_save(store, "pattern-sets", nlohmann::json::parse(v)));
        // A stored null comes back as null, unlike a missing file, which loads as an empty array.
        EXPECT_EQ(*library_load("pattern-sets"), nlohmann::json::parse(v));
    }
}

TEST_F(Store, UnreadableListAndRecordingFilesFailWithTheirTexts) {
    ASSERT_TRUE(recordings_dir());
    struct Case {
        std::string bytes, expected_start;
    };
    const std::vector<Case> cases = {
        {"[1, 2", "[json.exception.parse_error.101] parse error"},
        {"[1] x", "[json.exception.parse_error.101] parse error"},
        {"[\"\xff\"]", "stream did not contain valid UTF-8"},
        {std::string(100000, '[') + std::string(100000, ']'), "JSON nested deeper than 256 levels at byte 256"},
    };
    for (const auto& c : cases) {
        write_bytes(data() / "positions.json", c.bytes);
        auto list = library_load("positions");
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().display().rfind(c.expected_start, 0), 0u) << list.error().display();
        // The parser's own messages begin with "[json.exception", so a leading bracket marks the
        // rows that only a parse can catch. The other two rows, encoding and nesting, are checked
        // by recording_text itself and must fail there as well.
        if (c.expected_start[0] == '[') continue;  // recordings are parsed by the caller
        write_bytes(recordings() / "r.json", c.bytes);
        auto rec = recording_text("r");
        ASSERT_FALSE(rec);
        EXPECT_EQ(rec.error().display().rfind(c.expected_start, 0), 0u) << rec.error().display();
    }
}

TEST_F(Store, AListThatCouldNotBeLoadedAgainIsNotSavedAndTheOldListStays) {
    const auto old_items = nlohmann::json::parse(R"([{"name":"kept","data":{"x":1}}])");
    ASSERT_TRUE(library_save(store, "positions", old_items));
    const std::string old_file = read_bytes(data() / "positions.json");

    // 200 000 empty strings 200 arrays deep: 2.4 MB as an argument, far more than the limit
    // once every line is indented.
    nlohmann::json deep = nlohmann::json::array();
    // At 200 levels the nesting is allowed, so only the size can fail. Each string stands on its
    // own line behind 400 spaces, about 404 bytes, and 200000 of them make some 80.8 MB, above the
    // limit of 67108864.
    for (int i = 0; i < 200000; ++i) deep.push_back("");
    // Puts the value inside a new array, adding one level. The moves hand the content over, so
    // wrapping the 200000 strings 199 times does not copy them each time.
    auto wrap = [](nlohmann::json& v) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    };
    for (int level = 1; level < 200; ++level) wrap(deep);
    nlohmann::json too_deep = nlohmann::json::array();
    // Starts from an empty array, which is already one level, so 256 wraps give 257. In the
    // indented text the bracket of level k + 1 stands at byte k * k + 3 * k; for k = 256 that is
    // 65536 + 768 = 66304, the position named in the refusal.
    for (std::size_t level = 0; level < kMaxJsonDepth; ++level) wrap(too_deep);
    struct Case {
        const char* what;
        // A reference, so the large value is not copied into the table; both arrays must outlive
        // the cases.
        const nlohmann::json& items;
        std::string refusal;
    };
    const Case cases[] = {
        {"too large", deep,
         "the list cannot be saved, as it could not be loaded again: its JSON text would be larger than the limit of "
         "67108864 bytes"},
        {"too deep", too_deep,
         "the list cannot be saved, as it could not be loaded again: JSON nested deeper than 256 levels at byte 66304"},
    };
    for (const Case& c : cases) {
        auto saved = library_save(store, "positions", c.items);
        ASSERT_FALSE(saved) << c.what;
        EXPECT_EQ(saved.error().display(), c.refusal) << c.what;
        EXPECT_EQ(read_bytes(data() / "positions.json"), old_file) << c.what;
        auto loaded = library_load("positions");
        ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().display();
        EXPECT_EQ(*loaded, old_items) << c.what;
    }
    // No temporary file is left, and saving a list has not created the recordings folder.
    EXPECT_EQ(entries(data()), std::set<std::string>{"positions.json"});
}

// Drops the loaded value and keeps only success or the error, so loads that return JSON and loads
// that return text fit the same function type in the table below.
template <class T>
Status refusal(Result<T> r) {
    if (r) return {};
    return std::move(r).error();
}

TEST_F(Store, WhatIsNoRegularFileUnderASavedNameIsRefusedWithoutWaiting) {
    // Creating the recordings folder also creates the data folder above it, which the pipe on the
    // next line needs.
    ASSERT_TRUE(recordings_dir());
    ASSERT_EQ(::mkfifo((data() / "positions.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((recordings() / "pipe.json").c_str(), 0600), 0);
    // Reading /dev/zero would never reach an end. The link is followed, so the refusal names the
    // kind of its target.
    fs::create_symlink("/dev/zero", data() / "pattern-sets.json");
    fs::create_directory(recordings() / "folder.json");
    fs::create_symlink("/dev/zero", recordings() / "device.json");
    struct Case {
        std::string what;
        fs::path file;
        std::function<Status()> load;  // the refusal, or success
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"list on a pipe", data() / "positions.json", [] { return refusal(library_load("positions")); }, "a named pipe (FIFO)"},
        {"list on a device", data() / "pattern-sets.json", [] { return refusal(library_load("pattern-sets")); },
         "a character device"},
        {"recording on a pipe", recordings() / "pipe.json", [] { return refusal(recording_text("pipe")); },
         "a named pipe (FIFO)"},
        {"recording on a folder", recordings() / "folder.json", [] { return refusal(recording_text("folder")); },
         "a directory"},
        {"recording on a device", recordings() / "device.json", [] { return refusal(recording_text("device")); },
         "a character device"},
    };
    for (const Case& c : cases) {
        // A load that blocks would hang this test: it runs aside, and a pipe it waits on is
        // opened for writing and closed after the deadline, which lets it go.
        auto refused = std::async(std::launch::async, c.load);
        const bool answered = refused.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!answered) {
            // With O_NONBLOCK this open fails at once when nobody has the pipe open for reading,
            // so the rescue cannot hang in its turn. Freeing the load matters because a future
            // from std::async waits for its task when destroyed, and get below waits as well.
            const int writer = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_TRUE(answered) << c.what << " blocked";
        const Status st = refused.get();
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().display(), c.file.string() + " is " + c.kind + ", not a regular file: nothing was read")
            << c.what;
    }
}

TEST_F(Store, TemporaryFilesOfSavesThatDiedAreRemovedAndThoseBeingWrittenStay) {
    ASSERT_TRUE(recordings_dir());
    // Saves killed while they write: the old file stays, and so does their temporary file.
    const std::string a = "[\"" + std::string(3 << 20, 'a') + "\"]";
    ASSERT_TRUE(recording_write(store, "big", a));
    // Deliberately broad: it collects each name containing ".tmp-", including those that only
    // resemble a save's temporary file and must survive the sweep.
    auto temporaries = [&](const fs::path& dir) {
        std::set<std::string> out;
        for (const std::string& name : entries(dir))
            if (name.find(".tmp-") != std::string::npos) out.insert(name);
        return out;
    };
    // A save may finish between the sighting of its temporary file and the kill, leaving nothing
    // behind, so this repeats until one stays, 50 times at most.
    for (int round = 0; round < 50 && temporaries(recordings()).empty(); ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileStore own;
            for (;;) (void)recording_write(own, "big", a);
        }
        // Killed once its first temporary file is there.
        while (temporaries(recordings()).empty()) std::this_thread::yield();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    const std::set<std::string> dead = temporaries(recordings());
    ASSERT_FALSE(dead.empty());
    EXPECT_EQ(read_bytes(recordings() / "big.json"), a);

    // One that a live save holds: another process writing the same name now.
    const std::string live = ".big.json.tmp-00000000000000aa";
    // Two pipes keep the processes in step: the child writes to the first once it holds its lock,
    // then waits on the second until the parent closes it.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // Plays a save in progress: a file with a temporary name on which its writer holds an
        // exclusive flock. The kernel drops that lock when the process ends, however it ends, so a
        // dead save's file can be told from a live one's without any record of owners.
        const int fd = ::open((recordings() / live).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);  // until the parent lets go
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    // If the child could not take the lock it exits without writing; the pipe is then closed on
    // both sides, and read returns 0 and not 1.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // The same names in the data folder, and names that are no save's temporary file.
    write_bytes(data() / ".positions.json.tmp-0123456789abcdef", "[");
    // Each name misses the pattern in one way: no ".tmp-" at all, no leading dot, too short an
    // ending, or a file that is not ".json".
    for (const char* other : {".notes", "x.json.tmp-0123456789abcdef", ".x.json.tmp-0123", ".x.txt.tmp-0123456789abcdef"})
        write_bytes(recordings() / other, "keep");

    // Sweeps both folders: the files of the killed saves and the one planted in the data folder
    // go, while the locked file stays.
    remove_stale_temporaries();
    EXPECT_EQ(temporaries(recordings()),
              (std::set<std::string>{live, "x.json.tmp-0123456789abcdef", ".x.json.tmp-0123", ".x.txt.tmp-0123456789abcdef"}));
    EXPECT_EQ(temporaries(data()), std::set<std::string>{});
    EXPECT_EQ(read_bytes(recordings() / ".notes"), "keep");

    // A save of the same name removes what its writer left once that has died.
    ASSERT_TRUE(recording_write(store, "big", "[1]"));
    // The save sweeps temporary files of its own name too, but must pass over this one while its
    // writer lives.
    EXPECT_TRUE(fs::exists(recordings() / live));
    ::close(release[1]);
    ::waitpid(writer, nullptr, 0);
    // Closing the pipe ends the child's read, and waitpid makes sure that it has exited and its
    // lock is gone before this save looks.
    ASSERT_TRUE(recording_write(store, "big", "[2]"));
    EXPECT_FALSE(fs::exists(recordings() / live));
    EXPECT_EQ(read_bytes(recordings() / "big.json"), "[2]");
}

TEST_F(Store, SavesBesideASecondProcessAndItsStartUpSweepAllSucceed) {
    // Two processes save the same list and the same recording over and over (each save first
    // sweeps the temporary files of its name), while a third sweeps both folders as a process
    // does when it starts. A temporary file is never taken from a save that still owns it.
    ASSERT_TRUE(recordings_dir());
    constexpr int kSaves = 300;  // per thread
    // Runs in a forked child and ends in _exit, so the child neither goes on with the test nor
    // runs the destructors of the fixture it inherited. Results travel back through the pipe, as a
    // failed expectation in the child would not reach the parent.
    auto saver = [&](int out) {
        FileStore own;
        std::atomic<int> failures{0};
        std::string first_failure;
        std::mutex first_mutex;
        // The error is read only for a failure, so callers may pass null on success. The mutex
        // makes counting and keeping the first text one step for the two threads.
        auto record = [&](bool ok, const SimError* error) {
            if (ok) return;
            std::lock_guard g(first_mutex);
            if (failures++ == 0) first_failure = error->display();
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int k = 0; k < kSaves; ++k) {
                    // One thread saves the list and the other the recording, so both folders have
                    // temporary files coming and going while the other processes sweep.
                    if (t == 0) {
                        const Status st = library_save(own, "positions", nlohmann::json::array({k}));
                        record(bool(st), st ? nullptr : &st.error());
                    } else {
                        const auto r = recording_write(own, "race", "[" + std::to_string(k) + "]");
                        record(bool(r), r ? nullptr : &r.error());
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        // The report is the count, a space and the first error text, so a run without failures
        // sends exactly "0 ".
        const std::string report = std::to_string(failures.load()) + " " + first_failure;
        (void)!::write(out, report.data(), report.size());
        ::_exit(0);
    };
    int pipes[2][2];
    pid_t savers[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::pipe(pipes[i]), 0);
        // Each round closes the parent's write end before the next fork, so no later child
        // inherits it. The sweeper never exits by itself, and a copy held there would keep the
        // read loop below from ever seeing the end.
        savers[i] = ::fork();
        ASSERT_GE(savers[i], 0);
        if (savers[i] == 0) {
            ::close(pipes[i][0]);
            saver(pipes[i][1]);
        }
        ::close(pipes[i][1]);
    }
    const pid_t sweeper = ::fork();
    ASSERT_GE(sweeper, 0);
    if (sweeper == 0)
        for (;;) remove_stale_temporaries();

    for (int i = 0; i < 2; ++i) {
        std::string report;
        char buf[512];
        ssize_t n;
        while ((n = ::read(pipes[i][0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
        ::close(pipes[i][0]);
        int status = 0;
        ::waitpid(savers[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Comparing the space as well tells a count of 0 from any other number: "10 ..." begins
        // with "10".
        EXPECT_EQ(report.substr(0, 2), "0 ") << "saver " << i << ": failed saves of " << 2 * kSaves << ", the first: "
                                             << report;
    }
    ::kill(sweeper, SIGKILL);
    ::waitpid(sweeper, nullptr, 0);
    // Whole files of one of the saves each.
    const auto list = library_load("positions");
    ASSERT_TRUE(list);
    // Each save wrote an array of one number, so any other shape would mean a damaged file. Which
    // save came last is left open.
    EXPECT_TRUE(list->is_array() && list->size() == 1) << *list;
    EXPECT_TRUE(nlohmann::json::accept(read_bytes(recordings() / "race.json")));
}

// The limits are passed in, so small texts reach them. Closing a bracket lowers the depth, so
// neighbours do not add up: "[{\"a\":[1]},{\"b\":{}}]" has depth 3. Brackets in strings do not
// count, and an escaped quote does not end a string; an escaped backslash does not hide the
// closing quote, so in the seventh row the third level opens at byte 7.
TEST(StoreLimits, DepthAndSizeAreCheckedOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t max_bytes, max_depth;
        std::string error;  // empty when accepted
    };
    const std::vector<Case> cases = {
        {std::string(3, '[') + std::string(3, ']'), 100, 3, ""},
        {std::string(4, '[') + std::string(4, ']'), 100, 3, "JSON nested deeper than 3 levels at byte 3"},
        {"[{\"a\":[1]},{\"b\":{}}]", 100, 3, ""},
        {"[{\"a\":[{}]}]", 100, 3, "JSON nested deeper than 3 levels at byte 7"},
        {"[\"[[[[{{{{\"]", 100, 1, ""},
        {"[\"\\\"[[[[\"]", 100, 1, ""},
        {"[\"\\\\\",[[]]]", 100, 2, "JSON nested deeper than 2 levels at byte 7"},
        {"12345", 4, 3, "JSON text of 5 bytes is larger than the limit of 4 bytes"},
    };
    for (const auto& c : cases) {
        auto st = check_json_limits(c.text, c.max_bytes, c.max_depth);
        if (c.error.empty()) EXPECT_TRUE(st) << c.text << ": " << st.error().display();
        else {
            ASSERT_FALSE(st) << c.text;
            EXPECT_EQ(st.error().display(), c.error);
        }
    }
}

}  // namespace
}  // namespace quorin::app
