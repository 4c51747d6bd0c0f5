// The `quorin` process without a usable display: the fixed line on standard error, nothing on
// standard output, exit status 101.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/context.hpp"
#include "app/process.hpp"
#include "app_test_support.hpp"

extern char** environ;

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

struct ProcessRun {
    int status = -1;
    std::string out, err;
};

// Runs the executable next to this test with the environment changed as given (a value of
// nullopt removes the variable) and collects its output.
ProcessRun run_quorin(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        bool replaced = false;
        for (const auto& [name, value] : changes) replaced |= s.rfind(name + "=", 0) == 0;
        if (!replaced) env.push_back(s);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);

    testing::TempDir tmp;
    const fs::path out = tmp.path() / "out", err = tmp.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string exe = (fs::canonical("/proc/self/exe").parent_path() / "quorin").string();
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    ProcessRun r;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&actions);
    ::waitpid(pid, &r.status, 0);
    r.out = testing::read_bytes(out);
    r.err = testing::read_bytes(err);
    return r;
}

TEST(Process, WithoutADisplayWritesTheFixedLineAndExits101) {
    testing::TempDir data;
    std::string line(kContextFailedLine);
    line.push_back('\n');
    const std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> cases = {
        {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
        {{"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", std::nullopt}},  // set, but nothing listens
    };
    for (const auto& c : cases) {
        auto env = c;
        env.push_back({"XDG_DATA_HOME", data.path().string()});
        env.push_back({"QUORIN_GRPC_ADDR", "127.0.0.1:0"});  // never a busy port's report
        env.push_back({"QUORIN_RENDERER", "cpu"});
        ProcessRun r = run_quorin(env);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 101);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Process, EndingLetsTheSavesUnderWayFinishWithWholeFiles) {
    testing::TempDir data;
    testing::EnvGuard env;
    env.set("XDG_DATA_HOME", data.path().string());
    env.set("QUORIN_GRPC_ADDR", "127.0.0.1:0");
    env.set("QUORIN_RENDERER", "cpu");
    constexpr int kSaves = 12;
    std::mutex mutex;
    std::vector<Answer> answers;
    {
        auto process = std::make_unique<Process>();
        // saves run on the workers and write through the file store; the process ends at once
        for (int i = 0; i < kSaves; ++i) {
            const std::string args = R"({"name":"session )" + std::to_string(i) + R"("})";
            ASSERT_TRUE(dispatch(process->commands, "recording_save", args, [&](Answer a) {
                std::lock_guard g(mutex);
                answers.push_back(std::move(a));
            }));
        }
    }
    // every call was answered once, and what it answered is true of the disk
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kSaves));
    int saved = 0;
    for (const Answer& a : answers) {
        if (a.kind != Answer::Kind::Json) continue;  // refused as the process ended: nothing to check
        ++saved;
        const fs::path file = nlohmann::json::parse(a.text).get<std::string>();
        SCOPED_TRACE(file.string());
        EXPECT_EQ(file.parent_path().parent_path(), data.path() / "Quorin");
        EXPECT_TRUE(nlohmann::json::accept(testing::read_bytes(file)));
    }
    EXPECT_EQ(saved, kSaves);  // posted before the end, so run before the pools stopped
}

}  // namespace
}  // namespace quorin::app
