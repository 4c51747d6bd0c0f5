// The test host process: its ready line, the page and the commands over HTTP with its token,
// the same status text as the remote-control server, and how it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "tests/server/client.hpp"

extern char** environ;

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

// A running quorin-host with pipes to its standard input and output.
class Host {
public:
    explicit Host(const std::vector<std::string>& args, const fs::path& data) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            if (s.rfind("XDG_DATA_HOME=", 0) && s.rfind("QUORIN_GRPC_ADDR=", 0) && s.rfind("QUORIN_RENDERER=", 0))
                env.push_back(s);
        }
        env.push_back("XDG_DATA_HOME=" + data.string());
        env.push_back("QUORIN_GRPC_ADDR=127.0.0.1:0");
        env.push_back("QUORIN_RENDERER=cpu");
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools/quorin-host/quorin-host").string();
        std::vector<std::string> argv_s{exe};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Host() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }

    // The first line of standard output (waits at most 60 s).
    std::string line() {
        std::string s;
        char c;
        pollfd p{stdout_, POLLIN, 0};
        while (::poll(&p, 1, 60000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    void close_stdin() {
        ::close(stdin_);
        stdin_ = -1;
    }
    // Waits for the process to end; its wait status. A process still running after `seconds`
    // is killed and reported as -1 (a host that hangs or spins instead of stopping).
    int wait(int seconds = 60) {
        int status = -1;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            const bool ended = ::poll(&p, 1, seconds * 1000) == 1;
            ::close(pidfd);
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                exited_ = true;
                return -1;
            }
        }
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return status;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    bool exited_ = false;
};

// A connection to 127.0.0.1:`port` that stays open, or -1.
int open_connection(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One HTTP/1.1 request on a new connection; the status code and the body.
std::pair<int, std::string> http(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& token) {
    const int fd = open_connection(port);
    if (fd < 0) return {0, ""};
    std::string req = method + " " + target + " HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n" + (token.empty() ? "" : "X-Quorin-Token: " + token + "\r\n") + "\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string response;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (response.size() < 12) return {0, ""};
    auto end = response.find("\r\n\r\n");
    return {std::stoi(response.substr(9, 3)), end == std::string::npos ? "" : response.substr(end + 4)};
}

// The parts of a ready line "quorin-host [http=URL] [grpc=ADDRESS] status=TEXT", or nothing
// when the line does not have that form.
struct ReadyLine {
    std::optional<std::string> http, grpc;
    std::string status;
};
std::optional<ReadyLine> parse_ready(const std::string& line) {
    const std::string head = "quorin-host ";
    const auto status_at = line.find("status=");
    if (line.rfind(head, 0) != 0 || status_at == std::string::npos) return std::nullopt;
    ReadyLine r;
    r.status = line.substr(status_at + 7);
    std::string rest = line.substr(head.size(), status_at - head.size());
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        if (space == std::string::npos) return std::nullopt;  // every part ends with a blank
        const std::string part = rest.substr(0, space);
        rest.erase(0, space + 1);
        if (part.rfind("http=", 0) == 0 && !r.http && !r.grpc) r.http = part.substr(5);
        else if (part.rfind("grpc=", 0) == 0 && !r.grpc) r.grpc = part.substr(5);
        else return std::nullopt;
    }
    return r;
}

// The port of "PREFIX<digits>SUFFIX", or 0 when `text` does not have that form.
unsigned port_in(const std::string& text, const std::string& prefix, const std::string& suffix) {
    if (text.size() <= prefix.size() + suffix.size() || text.rfind(prefix, 0) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned port = static_cast<unsigned>(std::stoul(digits));
    return port <= 65535 ? port : 0;
}

TEST(Host, ServesThePageAndTheCommandsUntilStopped) {
    testing::TempDir tmp;
    enum class Stop { Term, Int, EndOfInput };
    for (Stop stop : {Stop::Term, Stop::Int, Stop::EndOfInput}) {
        SCOPED_TRACE(stop == Stop::Term ? "SIGTERM" : stop == Stop::Int ? "SIGINT" : "end of input");
        Host host({"--http", "0", "--token", "secret-1"}, tmp.path());
        const std::string line = host.line();
        const auto ready = parse_ready(line);
        ASSERT_TRUE(ready && ready->http && ready->grpc) << line;
        const auto port = static_cast<std::uint16_t>(port_in(*ready->http, "http://127.0.0.1:", "/?token=secret-1"));
        ASSERT_NE(port, 0) << line;
        EXPECT_NE(port_in(*ready->grpc, "127.0.0.1:", ""), 0u) << line;
        EXPECT_EQ(ready->status, "gRPC 127.0.0.1:0 · CPU");

        auto page = http(port, "GET", "/?token=secret-1", "", "");
        EXPECT_EQ(page.first, 200);
        EXPECT_NE(page.second.find("X-Quorin-Token"), std::string::npos);
        EXPECT_EQ(http(port, "POST", "/invoke/grpc_status", "{}", "secret-1"),
                  std::make_pair(200, "\"" + ready->status + "\""));
        EXPECT_EQ(http(port, "POST", "/invoke/grpc_status", "{}", "secret-2"), std::make_pair(403, std::string("forbidden")));
        auto frame = http(port, "POST", "/invoke/grab_image", R"({"request":{"beam":"ion","width":16,"height":16}})", "secret-1");
        EXPECT_EQ(frame.first, 200);
        EXPECT_GT(frame.second.size(), 4u + 256u);
        EXPECT_EQ(http(port, "POST", "/invoke/library_save", R"({"list":"positions","items":[7]})", "secret-1").first, 200);

        // A client that keeps its connection open, half-way through a request, does not hold
        // the host up.
        const int idle = open_connection(port);
        ASSERT_GE(idle, 0);
        ::send(idle, "POST /invoke/grpc_status HTTP/1.1\r\n", 35, MSG_NOSIGNAL);

        if (stop == Stop::Term) ::kill(host.pid(), SIGTERM);
        if (stop == Stop::Int) ::kill(host.pid(), SIGINT);
        if (stop == Stop::EndOfInput) host.close_stdin();
        const int status = host.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(http(port, "GET", "/", "", "").first, 0);  // nothing listens any more
        char c;
        EXPECT_LE(::recv(idle, &c, 1, 0), 0);  // the open connection was closed (or reset)
        ::close(idle);
    }
    EXPECT_EQ(testing::read_bytes(tmp.path() / "Quorin" / "positions.json"), "[\n  7\n]");
}

// Sends one keep-alive request on `fd`.
bool send_request(int fd, const std::string& target, const std::string& body, const std::string& token) {
    const std::string req = "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nX-Quorin-Token: " + token + "\r\n\r\n" + body;
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// Reads one response with a Content-Length from `fd`; its status code, 0 when the connection
// ends first. Its body goes to `body` when given.
int read_response(int fd, std::string* body = nullptr) {
    std::string in;
    char buf[4096];
    for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = in.find("Content-Length: ");
            if (at == std::string::npos || in.size() < 12) return 0;
            const std::size_t length = std::stoul(in.substr(at + 16));
            if (in.size() >= end + 4 + length) {
                if (body) *body = in.substr(end + 4, length);
                return std::stoi(in.substr(9, 3));
            }
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// Waits until `ready()` holds, for at most `seconds`; whether it did.
template <class Ready>
bool wait_until(Ready ready, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::poll(nullptr, 0, 5);
    }
    return true;
}

// The processor time (in clock ticks) that each thread of process `pid` called `name` has
// used, by thread id.
std::map<std::string, long> thread_times(pid_t pid, const std::string& name) {
    std::map<std::string, long> times;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) continue;
        // After the name in parentheses: the state, ten more fields, then user and system time.
        const std::string stat = testing::read_bytes(task.path() / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;
        long user = 0, system = 0;
        if (fields >> user >> system) times[task.path().filename().string()] = user + system;
    }
    return times;
}

TEST(Host, StopsPromptlyWhileAutoFunctionsRunAndLeavesWholeFiles) {
    testing::TempDir tmp;
    const std::string token = "secret-3";
    Host host({"--http", "0", "--token", token}, tmp.path());
    const std::string line = host.line();
    const auto ready = parse_ready(line);
    ASSERT_TRUE(ready && ready->http) << line;
    const auto port = static_cast<std::uint16_t>(port_in(*ready->http, "http://127.0.0.1:", "/?token=" + token));
    ASSERT_NE(port, 0) << line;
    ASSERT_EQ(http(port, "POST", "/invoke/recording_save", R"({"name":"kept"})", token).first, 200);
    const std::string recording = testing::read_bytes(tmp.path() / "Quorin" / "recordings" / "kept.json");
    ASSERT_FALSE(recording.empty());

    // Stigmator runs of both beams on the CPU renderer, each on a connection of its own: each
    // beam's runs follow one another until the host ends, so that runs are under way when it is
    // asked to, however fast the machine.
    const auto idle_workers = thread_times(host.pid(), "quorin-worker");
    struct Run {
        std::string beam;
        int fd = -1;
        int last = -1;  // the status of the last request: 0 when it got no answer
        std::thread thread;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (std::string beam : {"electron", "ion"}) {
        runs.push_back(std::make_unique<Run>());
        runs.back()->beam = beam;
        runs.back()->fd = open_connection(port);
        ASSERT_GE(runs.back()->fd, 0);
    }
    for (const auto& run : runs)
        run->thread = std::thread([r = run.get(), &token] {
            const std::string op = R"({"op":{"op":"auto_function","beam":")" + r->beam + R"(","function":"stigmator"}})";
            do r->last = send_request(r->fd, "/invoke/operate", op, token) ? read_response(r->fd) : 0;
            while (r->last == 200);
        });
    // Saves of the lists keep coming, one after another, while the host stops.
    const int saver = open_connection(port);
    ASSERT_GE(saver, 0);
    std::atomic<int> answered{0};
    std::thread saving([&] {
        for (int i = 1;; ++i) {
            if (!send_request(saver, "/invoke/library_save", R"({"list":"positions","items":[)" + std::to_string(i) + "]}", token) ||
                read_response(saver) != 200)
                return;
            answered = i;
        }
    });
    // The runs are under way: two of the host's workers, idle before, are computing (the saves
    // run on the connections' own threads); and a save has been answered.
    EXPECT_TRUE(wait_until([&] {
        int busy = 0;
        for (const auto& [thread, time] : thread_times(host.pid(), "quorin-worker"))
            busy += time > (idle_workers.count(thread) ? idle_workers.at(thread) : 0);
        return busy >= 2;
    })) << "the auto functions never ran";
    EXPECT_TRUE(wait_until([&] { return answered > 0; })) << "no save was answered";

    ::kill(host.pid(), SIGTERM);
    const int status = host.wait(15);  // the runs alone would never end
    saving.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& run : runs) {
        run->thread.join();
        EXPECT_EQ(run->last, 0);  // abandoned: the connection ends without an answer
        ::close(run->fd);
    }
    ::close(saver);

    // Every file is whole: the list holds one of the saved values, at least the last one
    // answered, and no temporary file is left behind.
    const auto saved = nlohmann::json::parse(testing::read_bytes(tmp.path() / "Quorin" / "positions.json"), nullptr, false);
    ASSERT_TRUE(saved.is_array() && saved.size() == 1 && saved[0].is_number_integer()) << saved.dump();
    EXPECT_GE(saved[0].get<int>(), answered.load());
    EXPECT_EQ(testing::read_bytes(tmp.path() / "Quorin" / "recordings" / "kept.json"), recording);
    for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "Quorin"))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

TEST(Host, WithoutHttpOnlyTheServerAndARandomTokenWithIt) {
    testing::TempDir tmp;
    {
        Host host({}, tmp.path());
        const std::string line = host.line();
        const auto ready = parse_ready(line);
        ASSERT_TRUE(ready) << line;
        EXPECT_FALSE(ready->http) << line;
        EXPECT_NE(port_in(ready->grpc.value_or(""), "127.0.0.1:", ""), 0u) << line;
        EXPECT_EQ(ready->status, "gRPC 127.0.0.1:0 · CPU");
        host.close_stdin();
        EXPECT_EQ(host.wait(), 0);
    }
    Host host({"--http", "0"}, tmp.path());
    const std::string line = host.line();
    const auto ready = parse_ready(line);
    ASSERT_TRUE(ready && ready->http) << line;
    const std::string token = ready->http->substr(ready->http->find("/?token=") + 8);
    EXPECT_EQ(token.size(), 32u) << line;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    EXPECT_NE(port_in(*ready->http, "http://127.0.0.1:", "/?token=" + token), 0u) << line;
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
}

// The resident memory of process `pid` in kB (VmRSS), 0 when unreadable.
long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The number of file descriptors process `pid` holds open.
std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

std::string fd_listing(pid_t pid) {
    std::string out;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        out += entry.path().filename().string() + "->" + fs::read_symlink(entry.path(), ec).string() + "\n";
    }
    return out;
}

// The port of a started host's page, or 0.
std::uint16_t http_port(Host& host, const std::string& token) {
    const auto ready = parse_ready(host.line());
    if (!ready || !ready->http) return 0;
    return static_cast<std::uint16_t>(port_in(*ready->http, "http://127.0.0.1:", "/?token=" + token));
}

TEST(Host, ABodyWithoutTheTokenIsRefusedBeforeItIsRead) {
    testing::TempDir tmp;
    Host host({"--http", "0", "--token", "secret-5"}, tmp.path());
    const std::uint16_t port = http_port(host, "secret-5");
    ASSERT_NE(port, 0);
    ASSERT_EQ(http(port, "POST", "/invoke/grpc_status", "{}", "secret-5").first, 200);
    const long before = resident_kb(host.pid());
    ASSERT_GT(before, 0);

    constexpr std::size_t kBody = 60u << 20;
    std::vector<std::thread> clients;
    std::atomic<int> refused_unread{0};
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            const int fd = open_connection(port);
            if (fd < 0) return;
            const timeval wait{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const std::string head = "POST /invoke/library_save HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            // The answer comes although not one byte of the body was sent.
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 12 && std::string(buf, 12) == "HTTP/1.1 403") ++refused_unread;
            // The body now: the host takes none of it in (sending ends when it closes).
            const std::string chunk(1 << 20, 'x');
            for (std::size_t sent = 0; sent < kBody; sent += chunk.size())
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
            ::close(fd);
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(refused_unread, 4);
    EXPECT_LT(resident_kb(host.pid()) - before, 8 * 1024);
    EXPECT_EQ(http(port, "POST", "/invoke/grpc_status", "{}", "secret-5").first, 200);
    EXPECT_FALSE(fs::exists(tmp.path() / "Quorin" / "positions.json"));
}

// `count` connections to 127.0.0.1:`port`, begun without waiting for them to be accepted.
std::vector<int> idle_connections(std::uint16_t port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fds.push_back(fd);
    }
    return fds;
}

TEST(Host, KeepsServingAfterRunningOutOfFileDescriptors) {
    testing::TempDir tmp;
    Host host({"--http", "0", "--token", "secret-6"}, tmp.path());
    const std::uint16_t port = http_port(host, "secret-6");
    ASSERT_NE(port, 0);
    ASSERT_EQ(http(port, "POST", "/invoke/grpc_status", "{}", "secret-6").first, 200);

    // A low descriptor limit, a little above what the host holds now.
    const rlim_t limit = open_descriptors(host.pid()) + 16;
    const rlimit low{limit, limit};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    // More idle connections than it can take in.
    const std::vector<int> idle = idle_connections(port, 70);
    // every descriptor is taken
    ASSERT_TRUE(wait_until([&] { return open_descriptors(host.pid()) >= limit; }, 20)) << fd_listing(host.pid());
    for (int fd : idle) ::close(fd);

    // The next request is answered (the client gives up after 20 s).
    const int fd = open_connection(port);
    ASSERT_GE(fd, 0);
    const timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_TRUE(send_request(fd, "/invoke/grpc_status", "{}", "secret-6"));
    EXPECT_EQ(read_response(fd), 200);
    ::close(fd);
}

TEST(Host, RemoteControlServesAgainAfterRunningOutOfFileDescriptors) {
#if defined(__SANITIZE_THREAD__)
    // Its calls go through this process's gRPC client, which Debian builds without the thread
    // sanitizer: the client's hand-overs between its own threads show as races that are not there.
    // The other builds run it.
    GTEST_SKIP() << "gRPC client calls are out of the thread sanitizer's sight";
#endif
    testing::TempDir tmp;
    Host host({"--http", "0", "--token", "secret-7"}, tmp.path());
    const auto ready = parse_ready(host.line());
    ASSERT_TRUE(ready && ready->http && ready->grpc);
    const auto port = static_cast<std::uint16_t>(port_in(*ready->http, "http://127.0.0.1:", "/?token=secret-7"));
    const auto grpc_port = static_cast<std::uint16_t>(port_in(*ready->grpc, "127.0.0.1:", ""));
    ASSERT_NE(port, 0);
    ASSERT_NE(grpc_port, 0);
    const std::string serving = "\"gRPC 127.0.0.1:0 · CPU\"";
    auto get_state = [&](std::chrono::seconds deadline) {
        return server::testing::RawClient(*ready->grpc).call("/quorin.v1.Microscope/GetState", "", deadline).status;
    };
    ASSERT_TRUE(get_state(std::chrono::seconds(30)).ok());

    // The status is asked on a connection opened before, which needs no new descriptor.
    const int asking = open_connection(port);
    ASSERT_GE(asking, 0);
    const timeval patience{10, 0};
    ::setsockopt(asking, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    auto status = [&] {
        std::string text;
        return send_request(asking, "/invoke/grpc_status", "{}", "secret-7") && read_response(asking, &text) == 200
                   ? text
                   : std::string("no answer");
    };
    ASSERT_EQ(status(), serving);

    // A low descriptor limit, a little above what the host holds now, and more connections to
    // the remote control than it can take in.
    const rlim_t limit = open_descriptors(host.pid()) + 16;
    const rlimit low{limit, limit};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    const std::vector<int> flood = idle_connections(grpc_port, 70);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open_descriptors(host.pid()) < limit && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 5);
    ASSERT_GE(open_descriptors(host.pid()), limit) << fd_listing(host.pid());

    // While it cannot take a connection the status says so.
    std::string during = status();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (during == serving && std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 50);
        during = status();
    }
    EXPECT_EQ(during, "\"gRPC 127.0.0.1:0 未启动：cannot take new connections: Too many open files (os error 24)\"");
    for (int fd : flood) ::close(fd);
    ::close(asking);

    // Once descriptors are free again a new channel is answered within 40 s.
    const auto freed = std::chrono::steady_clock::now();
    grpc::Status answer = get_state(std::chrono::seconds(5));
    while (!answer.ok() && std::chrono::steady_clock::now() < freed + std::chrono::seconds(40))
        answer = get_state(std::chrono::seconds(5));
    ASSERT_TRUE(answer.ok()) << answer.error_message();
    // and the status says it serves again (it is checked every 2 s).
    std::string after = http(port, "POST", "/invoke/grpc_status", "{}", "secret-7").second;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (after != serving && std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 50);
        after = http(port, "POST", "/invoke/grpc_status", "{}", "secret-7").second;
    }
    EXPECT_EQ(after, serving);
}

TEST(Host, RemovesTheTemporaryFilesOfSavesThatDied) {
    testing::TempDir tmp;
    const fs::path recordings = tmp.path() / "Quorin" / "recordings";
    fs::create_directories(recordings);
    const fs::path dead_list = tmp.path() / "Quorin" / ".positions.json.tmp-0123456789abcdef";
    const fs::path dead_recording = recordings / ".a.json.tmp-fedcba9876543210";
    const fs::path live_recording = recordings / ".b.json.tmp-00112233445566ff";
    testing::write_bytes(dead_list, "[");
    testing::write_bytes(dead_recording, "{");
    // A save under way in another process holds its temporary file locked.
    const int live = ::open(live_recording.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    Host host({}, tmp.path());
    ASSERT_TRUE(parse_ready(host.line()));
    EXPECT_FALSE(fs::exists(dead_list));
    EXPECT_FALSE(fs::exists(dead_recording));
    EXPECT_TRUE(fs::exists(live_recording));
    ::close(live);
}

TEST(Host, RefusesArgumentsItDoesNotKnow) {
    testing::TempDir tmp;
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--http"}, {"--http", "x"}, {"--http", "70000"}, {"--port", "1"}, {"--token", ""}, {"extra"}}) {
        Host host(args, tmp.path());
        EXPECT_EQ(host.line(), "");
        const int status = host.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

}  // namespace
}  // namespace quorin::app
