// The page and the commands over HTTP on 127.0.0.1, with a real TCP client.
#include "app/http_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/assets.hpp"
#include "app/store.hpp"
#include "app_test_support.hpp"

namespace quorin::app {
namespace {

namespace fs = std::filesystem;

// A default-constructed Response has status 0, which no HTTP answer carries. The tests rely on
// this to tell "no complete answer came" from a real status.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One client connection to the host.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is only recorded here, so each test decides whether a failed connection ends
        // it or is one try among several.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    // The object owns the descriptor and closes it exactly once. That is why the tests keep a
    // Client in place or behind a unique_ptr and do not copy it.
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // MSG_NOSIGNAL turns a write to a connection the host has closed into an error return; without
    // it SIGPIPE would end the whole test program. ASSERT_EQ returns from this function only, so
    // the calling test goes on after the failure is recorded.
    void send_raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

    // Sends one request and waits for its answer, so a connection has at most one request under
    // way here. Entries of `headers` carry no line end, since it is added below.
    Response request(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::string>& headers = {}) {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& h : headers) req += h + "\r\n";
        // The length is sent for POST even when the body is empty, as 0. For other methods a body
        // would go out without a length.
        if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        send_raw(req);
        return read_response();
    }

    // Reads one response; status 0 when the connection closed first.
    Response read_response() {
        Response r;
        std::size_t end;
        // buffer_ outlives the call: one recv may bring the end of this response together with the
        // start of the next, and those bytes must be kept for the next call.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return r;
        std::string head = buffer_.substr(0, end);
        // `end` is where the blank line's four bytes begin. They are dropped here, so `head` has
        // no line end after its last header and buffer_ now starts with the body.
        buffer_.erase(0, end + 4);
        // In "HTTP/1.1 200 OK" the three digits start at offset 9.
        r.status = std::stoi(head.substr(9, 3));
        std::size_t pos = head.find("\r\n");
        // `pos` stands on the line end before the header to be read, which also skips the status
        // line. With "HTTP/1.1 200 OK\r\nA: b", pos is 15, no further line end is found, and the
        // line is everything from 17 on, "A: b".
        while (pos != std::string::npos) {
            std::size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            // Header names are compared without regard to case in HTTP, so they are stored in
            // lower case for lookup. The cast to unsigned char is needed because std::tolower is
            // undefined for negative values.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Skips the colon and exactly one space: in "A: b" the colon is at 1 and the value
            // starts at 3. A repeated name keeps its last value.
            r.headers[name] = line.substr(colon + 2);
            pos = next;
        }
        // A response without this header yields an empty string here, and std::stoul throws. The
        // reader therefore handles only answers that state their length, not chunked ones.
        const std::size_t length = std::stoul(r.headers["content-length"]);
        while (buffer_.size() < length)
            if (!more()) return Response{};
        // Takes exactly the stated length. A connection that ends earlier gives a fresh Response
        // above, so a truncated body is not mistaken for an answer with status 200.
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    // True when the host closed the connection (nothing more arrives).
    bool closed() {
        char c;
        // Reads the socket directly and ignores buffer_, so call it after the response has been
        // read. It blocks until something happens; a reset or a receive timeout gives -1 and
        // counts as not closed.
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    // Appends whatever has arrived, waiting for at least one byte. End of stream, an error and an
    // expired SO_RCVTIMEO all give false, which is how a test with a receive timeout sees an
    // unanswered request as status 0.
    bool more() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Whether a socket of this process listens on 127.0.0.1:`port`: one of its descriptors is a
// socket that the kernel's TCP table lists in the listening state on that address. A freed port
// may be taken by another program at once, so connecting to it would not tell.
bool listens_here(std::uint16_t port) {
    std::set<std::string> inodes;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        // The error_code overload is used because a descriptor may be gone by the time its link is
        // read; such an entry is skipped rather than throwing.
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // The link reads like "socket:[12345]": 8 characters before the number and one after, so
        // of 14 characters 14 - 9 = 5 are taken.
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    char address[16];
    // The port is four upper-case hex digits, so 8080 becomes "0100007F:1F90". That is 13
    // characters and the terminator, which fits the 16 bytes.
    std::snprintf(address, sizeof address, "0100007F:%04X", port);  // as the table writes 127.0.0.1
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The fields are separated by blanks and the inode is the tenth, so the ones before it are
        // read merely to get past them. Both queue sizes are joined by a colon and count as one
        // field.
        row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is the listening state. The inode ties the row to this process, because the
        // table also lists sockets of other programs.
        if (local == address && state == "0A" && inodes.count(inode)) return true;
    }
    return false;
}

// Gives each test its own running host, with a private data directory, worker pools and store
// behind it. Tests that need other limits or a known token start a further host on the same
// context.
class Http : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the host starts, so that saved lists land in the temporary directory and not
        // in the user's own data. The token test looks for positions.json under this path.
        env.set("XDG_DATA_HOME", (tmp.path() / "xdg").string());
        // Port 0 lets the system pick a free port, so test programs can run side by side. With an
        // empty token the host makes its own, which the tests read back through token().
        auto started = HttpHost::start(context, 0, "");
        ASSERT_TRUE(started) << started.error().display();
        host = std::move(*started);
    }
    std::string token_header() const { return "X-Quorin-Token: " + host->token(); }
    // The host stops taking requests, then the pools end, before the context and the store
    // their jobs use.
    ~Http() override {
        host.reset();
        runtime.stop_and_join();
    }

    // Members are built in this order and destroyed in reverse: the directory outlives all that
    // may write to it, and the runtime and the store exist before the context that is built from
    // them.
    testing::TempDir tmp;
    testing::EnvGuard env;
    Runtime runtime;
    FileStore store;
    CommandContext context{Shared{Gateway::create(), std::make_shared<server::StatusText>("gRPC 127.0.0.1:0 · CPU")}, runtime, store};
    std::unique_ptr<HttpHost> host;
};

TEST_F(Http, ServesTheAssetsAndTheIndexPageWithTheInvokeScript) {
    EXPECT_NE(host->port(), 0);
    EXPECT_EQ(host->token().size(), 32u);
    EXPECT_EQ(host->url(), "http://127.0.0.1:" + std::to_string(host->port()) + "/?token=" + host->token());
    Client c(host->port());
    ASSERT_TRUE(c.connected());
    const std::string index = *read_asset("/index.html");
    for (std::string target : {"/", "/?token=abc", "/index.html"}) {
        // Reusing the connection also checks that each answer has exactly its stated length; a
        // wrong one would shift the reading of the next response.
        Response r = c.request("GET", target);  // one kept-alive connection for all
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
        // The search is for the tag without attributes, which tells the added script from the
        // page's own module script. It must come first so that it has run before the page's code.
        auto shim = r.body.find("<script>");
        ASSERT_NE(shim, std::string::npos);
        EXPECT_LT(shim, r.body.find("<script type=\"module\""));
        EXPECT_NE(r.body.find("X-Quorin-Token"), std::string::npos);
        EXPECT_NE(r.body.find("URLSearchParams(location.search).get('token')"), std::string::npos);
        // The page must be the stored index plus the added script and nothing else. The script's
        // length runs from its opening tag to the end of the closing one, 9 characters: with tags
        // at 100 and 400 it is 400 + 9 - 100 = 309.
        EXPECT_EQ(r.body.size(), index.size() + r.body.find("</script>") + 9 - shim);
    }
    for (const auto& asset : embedded_assets()) {
        // The index is served with the added script, so it would not equal the stored bytes; it is
        // checked above.
        if (asset.key == "/index.html") continue;
        Response r = c.request("GET", std::string(asset.key));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers["content-type"], mime_type(asset.key));
        EXPECT_EQ(r.body, *read_asset(asset.key));
    }
    // Covers an unknown name, a different case, a directory and a target without its leading
    // slash. The same connection is used throughout, so a 404 must not end it.
    for (std::string target : {"/nope.js", "/INDEX.HTML", "/assets/", "index.html"}) {
        Response r = c.request("GET", target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "not found");
    }
    EXPECT_EQ(c.request("PUT", "/").status, 405);
}

TEST_F(Http, CommandsAnswerWithJsonTextOrRefusal) {
    Client c(host->port());
    struct Case {
        std::string command, body;
        int status;
        std::string type, reply;
    };
    // The order matters, since all cases share one store: the save must come before the load that
    // expects [1]. A JSON reply is the encoded text, hence the quotes around the status, while
    // refusals are plain text. In "grpc%5Fstatus" the %5F is an underscore, so command names are
    // percent-decoded before lookup.
    const std::vector<Case> cases = {
        {"grpc_status", "{}", 200, "application/json", "\"gRPC 127.0.0.1:0 · CPU\""},
        {"library_load", R"({"list":"Positions"})", 422, "text/plain; charset=utf-8", "unknown list Positions"},
        {"library_save", R"({"list":"positions","items":[1]})", 200, "application/json", "null"},
        {"library_load", R"({"list":"positions"})", 200, "application/json", "[1]"},
        {"no_such", "{}", 404, "text/plain; charset=utf-8", "command no_such not found"},
        {"grpc%5Fstatus", "{}", 200, "application/json", "\"gRPC 127.0.0.1:0 · CPU\""},
        {"library_load", "{", 422, "text/plain; charset=utf-8",
         "invalid args for command `library_load`: [json.exception.parse_error.101] parse error at line 1, column 2: "
         "syntax error while parsing object key - unexpected end of input; expected string literal"},
    };
    for (const auto& k : cases) {
        Response r = c.request("POST", "/invoke/" + k.command, k.body, {token_header()});
        EXPECT_EQ(r.status, k.status) << k.command;
        EXPECT_EQ(r.headers["content-type"], k.type) << k.command;
        EXPECT_EQ(r.body, k.reply) << k.command;
    }
}

// Error messages can quote what the client sent, so broken input could make a broken answer. In
// the first body the literal is split after \x91 because the "a" that follows would otherwise be
// read as another hex digit.
TEST_F(Http, EveryTextAnsweredIsUtf8) {
    Client c(host->port());
    // The JSON reader's message quotes the text it read, cut inside the two bytes of "ב".
    for (std::string body : {"{\xD7\x91" "ame\":\"short\"}", "{\"list\":\"\xD7\x91\xD7\"}", "\xFF"}) {
        Response r = c.request("POST", "/invoke/library_load", body, {token_header()});
        EXPECT_EQ(r.status, 422) << body;
        EXPECT_TRUE(is_utf8(r.body)) << r.body;
        EXPECT_NE(r.body.find("invalid args"), std::string::npos) << r.body;
    }
    // %D7 decodes to the first byte of a two-byte character with no second byte. The answer must
    // carry U+FFFD in its place, which is EF BF BD in UTF-8.
    Response unknown = c.request("POST", "/invoke/no%D7such", "{}", {token_header()});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "command no\xEF\xBF\xBDsuch not found");
}

// The wrong tokens include an empty one and the right one with an extra character, which a
// comparison of only the beginning would accept.
TEST_F(Http, AMissingOrWrongTokenRunsNothing) {
    for (std::vector<std::string> headers : std::vector<std::vector<std::string>>{
             {}, {"X-Quorin-Token: wrong"}, {"X-Quorin-Token: "}, {"X-Quorin-Token: " + host->token() + "x"}}) {
        Client c(host->port());
        Response r = c.request("POST", "/invoke/library_save", R"({"list":"positions","items":[1]})", headers);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "forbidden");
    }
    // The status alone would not show that the command did not run; the missing file does.
    EXPECT_FALSE(fs::exists(tmp.path() / "xdg" / "Quorin" / "positions.json"));
    Client c(host->port());
    // The same request with the right token must create the file, which proves that the check
    // above looked in the right place. The lower-case name shows that the header is matched
    // without regard to case.
    EXPECT_EQ(c.request("POST", "/invoke/library_save", R"({"list":"positions","items":[1]})",
                        {"x-quorin-token: " + host->token()}).status,
              200);
    EXPECT_TRUE(fs::exists(tmp.path() / "xdg" / "Quorin" / "positions.json"));
}

TEST_F(Http, ClientsTricklingTheirHeadsCannotShutOutThePage) {
    // Every connection slot taken, and more waiting, by clients without the token that send a
    // request head one byte at a time and never finish it; their bytes come more often than
    // the idle timeout.
    auto started = HttpHost::start(context, 0, "t", HttpLimits{.connections = 4, .idle_seconds = 30, .request_seconds = 2});
    ASSERT_TRUE(started);
    const std::uint16_t port = (*started)->port();
    std::vector<std::unique_ptr<Client>> trickling;
    // Six clients against four connections leave at least two waiting. With a byte every 250 ms
    // the idle limit of 30 s is not reached, so only the 2 s request deadline or displacement by a
    // newer connection can end them.
    for (int i = 0; i < 6; ++i) {
        trickling.push_back(std::make_unique<Client>(port));
        // The head stops inside a header value, so each later "a" just makes that value longer and
        // the blank line that ends a head does not come.
        trickling.back()->send_raw("POST /invoke/grpc_status HTTP/1.1\r\nX-A: ");
    }
    // A client with the token that sends its body late: once its head is in, neither a
    // deadline nor a new connection cuts it off.
    Client slow_body(port);
    slow_body.send_raw("POST /invoke/grpc_status HTTP/1.1\r\nX-Quorin-Token: t\r\nContent-Length: 2\r\n\r\n");
    std::mutex mutex;
    std::condition_variable stop;
    bool done = false;
    std::thread trickle([&] {
        std::unique_lock lock(mutex);
        // wait_for gives false after each 250 ms, which sends another round, and true once `done`
        // is set, which ends the thread. The mutex is held while sending, so MSG_DONTWAIT keeps a
        // full socket from blocking the main thread too. Failed sends are ignored because these
        // connections are expected to be closed.
        while (!stop.wait_for(lock, std::chrono::milliseconds(250), [&] { return done; }))
            for (auto& c : trickling) ::send(c->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    });

    // The page's request is answered while they trickle on (each try waits at most 5 s).
    Response answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A try may be displaced or time out and then leaves status 0, so a new connection is made
    // until one is answered or 20 s have passed.
    while (answer.status != 200 && std::chrono::steady_clock::now() < deadline) {
        Client page(port);
        const timeval patience{5, 0};
        ::setsockopt(page.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (page.connected()) answer = page.request("POST", "/invoke/grpc_status", "{}", {"X-Quorin-Token: t"});
        if (answer.status != 200) {
            std::unique_lock lock(mutex);
            // Nobody notifies before `done` is set, so this is simply a pause between tries;
            // waking early would do no harm.
            stop.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    {
        // Setting the flag under the mutex keeps the thread from missing it between its test and
        // its wait. The join comes before the checks, and the descriptors stay open until the
        // thread no longer uses them.
        std::lock_guard lock(mutex);
        done = true;
    }
    stop.notify_all();
    trickle.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "\"gRPC 127.0.0.1:0 · CPU\"");
    // The trickling clients are cut off, by newer connections or by their deadline (the wait
    // gives up after 10 s); the one with the token is not.
    for (auto& c : trickling) {
        const timeval patience{10, 0};
        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        char ch;
        const ssize_t n = ::recv(c->fd(), &ch, 1, 0);
        // A host that closes while received bytes are still unread causes a reset, so both endings
        // count. Running into the 10 s limit gives EAGAIN and fails, as does any byte of an
        // answer.
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
    }
    // These are the two bytes promised by Content-Length, sent long after the head; the command
    // must still run on the original connection.
    slow_body.send_raw("{}");
    EXPECT_EQ(slow_body.read_response().status, 200);
}

TEST_F(Http, ReconnectingClientsWithoutTheTokenCannotShutOutThePage) {
    // More clients than connections, none with the token: each sends the start of a request
    // head, a byte of it now and then, and connects again as soon as it is closed.
    constexpr int kHogs = 70;
    constexpr std::string_view kHead = "POST /invoke/grpc_status HTTP/1.1\r\nX-A: ";
    const std::uint16_t port = host->port();
    // Opens a non-blocking socket so that one thread can drive all the clients. The result of
    // connect is not looked at, because poll reports success as writable and failure as an error
    // or hang-up.
    auto connect_hog = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
        return fd;
    };
    std::atomic<bool> done{false};
    std::atomic<int> reconnects{0};
    std::thread hogs([&] {
        std::vector<pollfd> fds(kHogs);
        std::vector<bool> started(kHogs, false);
        for (auto& p : fds) p = pollfd{connect_hog(), 0, 0};
        auto last_trickle = std::chrono::steady_clock::now();
        while (!done) {
            // Until its head is sent a client waits to become writable, meaning connected;
            // afterwards it waits for input, which includes the host closing. Asking for POLLOUT
            // on a connected socket would make poll return at once each time.
            for (int i = 0; i < kHogs; ++i) fds[static_cast<std::size_t>(i)].events = static_cast<short>(started[static_cast<std::size_t>(i)] ? POLLIN : POLLOUT);
            ::poll(fds.data(), fds.size(), 50);
            // One clock serves all clients, so a round of single bytes goes out at most every 250
            // ms. The 50 ms limit on poll keeps the loop turning when nothing happens.
            const bool trickle = std::chrono::steady_clock::now() - last_trickle > std::chrono::milliseconds(250);
            if (trickle) last_trickle = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < fds.size(); ++i) {
                pollfd& p = fds[i];
                bool closed = (p.revents & (POLLHUP | POLLERR)) != 0;
                if (!closed && (p.revents & POLLOUT) && !started[i]) {
                    // A head sent only in part counts as a failure, and the client starts again on
                    // a new connection.
                    started[i] = ::send(p.fd, kHead.data(), kHead.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kHead.size());
                    closed = !started[i];
                } else if (!closed && (p.revents & POLLIN)) {
                    char buf[256];
                    const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
                    // Zero bytes means the host closed. EAGAIN means only that nothing is there to
                    // read now, and other errors end the connection.
                    closed = n == 0 || (n < 0 && errno != EAGAIN);
                } else if (!closed && trickle && started[i]) {
                    closed = ::send(p.fd, "a", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
                }
                if (closed) {
                    ::close(p.fd);
                    // The new socket takes over the same slot, so the number of clients stays at
                    // kHogs. Clearing `started` makes it wait for its connection and send the head
                    // again.
                    p = pollfd{connect_hog(), 0, 0};
                    started[i] = false;
                    ++reconnects;
                }
            }
        }
        for (auto& p : fds) ::close(p.fd);
    });
    // Every connection is taken once some of them are closed and come again (waited for at
    // most 30 s).
    const auto saturated_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // As many reconnects as there are clients shows that the host is closing connections and that
    // the clients are coming back, so the commands below meet real competition.
    while (reconnects < kHogs && std::chrono::steady_clock::now() < saturated_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reconnects < kHogs) {
        done = true;
        // The thread must be joined before FAIL returns from the test, since destroying a joinable
        // std::thread ends the program. It also makes the count in the message final.
        hogs.join();
        FAIL() << "the clients were never closed: " << reconnects << " came again";
    }

    // Each of the page's commands, on a connection of its own and spread over a second, is
    // answered while they go on; a command left unanswered for 5 s counts as shut out.
    for (int k = 0; k < 10; ++k) {
        Client page(port);
        const timeval patience{5, 0};
        ::setsockopt(page.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        EXPECT_TRUE(page.connected()) << "command " << k;
        // There is no second try here, unlike in the trickling test: each single command has to
        // get through on its first connection.
        const Response r = page.request("POST", "/invoke/grpc_status", "{}", {token_header()});
        EXPECT_EQ(r.status, 200) << "command " << k;
        EXPECT_EQ(r.body, "\"gRPC 127.0.0.1:0 · CPU\"") << "command " << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    hogs.join();
}

TEST_F(Http, OversizedAndMalformedRequestsAreRefusedAndClosed) {
    {
        Client c(host->port());
        // Only the head is sent, without any of the 100,000,000 bytes it announces. The refusal
        // must therefore be decided from the length alone; a host that waited for the body would
        // leave this read hanging.
        c.send_raw("POST /invoke/library_save HTTP/1.1\r\n" + token_header() + "\r\nContent-Length: 100000000\r\n\r\n");
        Response r = c.read_response();
        EXPECT_EQ(r.status, 413);
        EXPECT_TRUE(c.closed());
    }
    {
        // Not a request line at all: closed without an answer.
        Client c(host->port());
        c.send_raw("NONSENSE\r\n\r\n");
        EXPECT_EQ(c.read_response().status, 0);
        EXPECT_TRUE(c.closed());
    }
    // In turn: a header without a colon, a GET with a body, a chunked body and a negative length.
    // The POSTs carry no token yet must get 400 and not 403, so the form of a request is judged
    // before its token.
    for (std::string raw : {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                            "POST /invoke/grpc_status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                            "POST /invoke/grpc_status HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}) {
        Client c(host->port());
        c.send_raw(raw);
        Response r = c.read_response();
        EXPECT_EQ(r.status, 400) << raw;
        EXPECT_TRUE(c.closed());
    }
}

TEST_F(Http, TwoDifferingContentLengthsAreRefused) {
    Client c(host->port());
    // The token is right and the body fits the first length, so the disagreement between the two
    // lengths is the only reason to refuse. Picking either one would leave the two sides unsure
    // where the next request starts.
    c.send_raw("POST /invoke/grpc_status HTTP/1.1\r\n" + token_header() +
               "\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}");
    Response r = c.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.closed());
}

TEST_F(Http, ASilentConnectionIsClosedAfterTheIdleTimeout) {
    auto quick = HttpHost::start(context, 0, "t", HttpLimits{.connections = 8, .idle_seconds = 1});
    ASSERT_TRUE(quick);
    // The client falls silent at four stages: before any byte, inside the request line, between
    // headers, and with one of two body bytes sent. The idle limit of 1 s must cover them all.
    for (std::string partial : {"", "GET / HT", "POST /invoke/grpc_status HTTP/1.1\r\nX-Quorin-Token: t\r\n",
                                "POST /invoke/grpc_status HTTP/1.1\r\nX-Quorin-Token: t\r\nContent-Length: 2\r\n\r\n{"}) {
        Client c((*quick)->port());
        ASSERT_TRUE(c.connected());
        if (!partial.empty()) c.send_raw(partial);
        // The host ends the connection well before the client's own limit of 10 s.
        const timeval wait{10, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const auto start = std::chrono::steady_clock::now();
        char ch;
        const ssize_t n = ::recv(c.fd(), &ch, 1, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << partial << ": " << n << " " << std::strerror(errno);
        // 8 s leaves a slow machine ample room above the 1 s limit, yet stays below the client's
        // own 10 s, so a pass means that the host ended the connection.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << partial;
    }
}

TEST_F(Http, BindsLoopbackPortsAndStopsWithIdleConnectionsOpen) {
    // The fixture's host already holds this port, so the start must report the failure as an error
    // value. The expected text contains the Linux error number.
    auto taken = HttpHost::start(context, host->port(), "x");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().display(), "Address already in use (os error 98)");

    auto second = HttpHost::start(context, 0, "fixed-token");
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->port(), host->port());
    EXPECT_EQ((*second)->token(), "fixed-token");

    Client idle(host->port());
    ASSERT_TRUE(idle.connected());
    // A completed request leaves the connection open and idle, which is the state that stop() has
    // to deal with.
    EXPECT_EQ(idle.request("GET", "/assets/index-DAc54lnX.css").status, 200);
    // Checked before stopping too, so that the false result afterwards shows a change and not a
    // lookup that finds nothing.
    EXPECT_TRUE(listens_here(host->port()));
    host->stop();  // returns although the idle connection is open
    EXPECT_TRUE(idle.closed());
    EXPECT_FALSE(listens_here(host->port()));
    // Both hosts share one context, yet stopping the first must leave the second listening.
    EXPECT_TRUE(listens_here((*second)->port()));
}

}  // namespace
}  // namespace quorin::app
