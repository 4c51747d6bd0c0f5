// The command layer between the page and the simulator: 21 named commands, each called with
// one JSON object of named arguments and answered exactly once with compact JSON, the binary
// image reply, or a failure text.
//
// Seven commands are synchronous and do their whole work inside `dispatch` on the calling
// thread (the window's main thread): training_scenarios, recording_list, recording_load,
// library_load, library_save, grpc_status, machine_presets. The others run as tasks on the
// runtime's workers; the two image commands hand their rendering to the blocking pool and
// build the reply on a worker once it is done.
//
// Arguments are read by key in each command's order; a missing key, a null where a value is
// needed or a value of the wrong form fails with "invalid args `KEY` for command `NAME`: …".
// Argument text larger than kMaxJsonBytes or nested deeper than kMaxJsonDepth is refused
// before it is parsed. An exception thrown by any command becomes its failure text.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/frame_reply.hpp"
#include "app/runtime.hpp"
#include "app/store.hpp"
#include "core/gateway.hpp"
#include "server/hosting.hpp"

namespace quorin::app {

// What a call is answered with.
struct Answer {
    enum class Kind { Json, Binary, Failure };
    Kind kind = Kind::Failure;
    std::string text;  // compact JSON (Json) or the failure text (Failure)
    Bytes bytes;       // Binary

    static Answer json(std::string text) { return {Kind::Json, std::move(text), {}}; }
    static Answer binary(Bytes bytes) { return {Kind::Binary, {}, std::move(bytes)}; }
    static Answer failure(std::string text) { return {Kind::Failure, std::move(text), {}}; }
};

// Receives the answer of a call, on whichever thread produced it; a transport moves it to its
// own thread when it needs to.
using Responder = std::function<void(Answer)>;

// One call on its way: answered exactly once. A second answer is ignored; a call destroyed
// unanswered (a task dropped at shutdown) answers itself with a failure text.
class Call {
public:
    Call(std::string command, Responder respond);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    const std::string& command() const { return command_; }
    void answer(Answer a);

private:
    std::string command_;
    std::mutex mutex_;
    Responder respond_;  // emptied by the first answer
};

// The application state every command reads: the one gateway of the process and the
// remote-control server's status text.
struct Shared {
    std::shared_ptr<Gateway> shared_gateway;
    std::shared_ptr<server::StatusText> grpc_status_text;
};

// What the commands run with: the application state, the thread pools and the file store.
struct CommandContext {
    Shared shared;
    Runtime& runtime;
    FileStore& store;
};

// Runs a command body; an exception escaping it becomes the failure text "command NAME
// failed: WHAT".
Answer run_guarded(std::string_view command, const std::function<Answer()>& body);

// How a command runs.
enum class CommandKind { Sync, Task, Blocking };

// The kind of the command `name` (compared whole and case-sensitively); nullopt when no command
// has that name.
std::optional<CommandKind> command_kind(std::string_view name);

// Handles one call: when `name` is a command, runs or starts it and returns true, and
// `respond` is called exactly once (synchronous commands before dispatch returns); otherwise
// returns false and does nothing else.
bool dispatch(CommandContext& context, std::string_view name, std::string args_text, Responder respond);

}  // namespace quorin::app
