/*
 * Takes a named call with its JSON text to one answer. `dispatch` finds the name in a constant
 * table, wraps the responder in a shared Call and, by the command's kind, runs the handler at once
 * or posts it to a worker. Handlers read their arguments by key, do their work and return a value
 * or an error, which `guarded` and `answer_of` turn into the reply. Image commands go on from the
 * worker to the blocking pool and back to a worker, and the Call travels along with each step.
 */
#include "app/commands.hpp"

#include <array>
#include <exception>
#include <utility>

#include "core/gateway.hpp"
#include "core/json.hpp"
#include "core/machine.hpp"
#include "core/session.hpp"
#include "core/training.hpp"

namespace quorin::app {

using json::Json;

// ---- Call -------------------------------------------------------------

Call::Call(std::string command, Responder respond) : command_(std::move(command)), respond_(std::move(respond)) {}

// Harmless after a normal answer, since the responder is gone by then. It takes effect when the
// last shared reference to an unanswered call is dropped, for instance with a discarded task.
Call::~Call() { answer(Answer::failure("command " + command_ + " ended without an answer")); }

// The responder is taken out under the lock and run after it is released. Two threads answering
// together therefore cannot both obtain it, and a slow responder does not hold the mutex.
void Call::answer(Answer a) {
    Responder r;
    {
        std::lock_guard g(mutex_);
        r = std::move(respond_);
        // A moved-from std::function is in an unspecified state, so it is emptied explicitly;
        // otherwise a second answer might still see a callable.
        respond_ = nullptr;
    }
    if (r) r(std::move(a));
}

namespace {

// ---- arguments -----------------------------------------------------------------------

SimError args_error(std::string_view command, std::string_view key, std::string_view detail) {
    // For key "name" of recording_load the text begins "invalid args `name` for command
    // `recording_load`: ".
    return SimError::message("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                             "`: " + std::string(detail));
}

// The argument object of a call. Of keys given twice the last is kept.
Result<Json> parse_args(std::string_view command, std::string_view text) {
    // Used for faults of the text as a whole, where no single key can be named.
    auto whole = [&](std::string detail) {
        return SimError::message("invalid args for command `" + std::string(command) + "`: " + detail);
    };
    // This must come before the parse, which would otherwise build the whole tree of an oversized
    // or deeply nested text first.
    if (auto st = check_json_limits(text); !st) return whole(st.error().display());
    Json args;
    try {
        args = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return whole(e.what());
    }
    // Handlers look arguments up by key, so an array, a number or a bare null is refused here, as
    // is any other non-object.
    if (!args.is_object()) return whole("expected an object of named arguments");
    return args;
}

// Reads argument `key` with the JSON reader of T.
template <class T>
Result<T> arg(const Json& args, std::string_view command, std::string_view key) {
    auto it = args.find(std::string(key));
    // A missing key gets its own message; a key that is present but null goes on to the reader of
    // T, which decides.
    if (it == args.end())
        return args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
    auto value = json::from_json<T>(*it);
    if (!value) return args_error(command, key, value.error().display());
    return std::move(value).value();
}

// Any JSON value, null included; only a missing key fails.
Result<Json> any_arg(const Json& args, std::string_view command, std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end())
        return args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
    return *it;
}

// The compact JSON of a value.
template <class T>
Answer json_of(const T& value) {
    return Answer::json(json::dump_compact(json::to_json(value)));
}

// ---- failures -----------------------------------------------------------------------
// Every failure of a command, of any step and on any thread, reaches its caller as one answer
// through `answer_of`; `guarded` turns what a step throws into its error first.

// Runs one step of a command: its result, or for an exception escaping it the error "command
// NAME failed: WHAT" ("command NAME failed" when what was thrown is no std::exception).
template <class Step>
auto guarded(std::string_view command, Step&& step) -> decltype(step()) {
    // The step's return type must be constructible from SimError, because the catch branches
    // return one. Result<Answer> and Status both serve.
    try {
        return step();
    } catch (const std::exception& e) {
        return SimError::message("command " + std::string(command) + " failed: " + e.what());
    } catch (...) {
        return SimError::message("command " + std::string(command) + " failed");
    }
}

// The answer of a command's result: its value, or the failure with its error's display text.
Answer answer_of(Result<Answer> result) {
    // The one place where an error becomes failure text, so handlers can return errors without
    // formatting them for the page.
    if (!result) return Answer::failure(std::move(result).error().display());
    return std::move(result).value();
}

// ---- the commands --------------------------------------------------------------------
// A handler returns its answer or the error whose display text fails the call.

using Handler = Result<Answer> (*)(CommandContext&, std::string_view command, const Json& args);

Result<Answer> grpc_status(CommandContext& c, std::string_view, const Json&) {
    return json_of(c.shared.grpc_status_text->get());
}

Result<Answer> machine_presets(CommandContext&, std::string_view, const Json&) { return json_of(machine::listing()); }

Result<Answer> training_scenarios(CommandContext&, std::string_view, const Json&) {
    std::vector<ScenarioInfo> infos;
    // The list follows the order of kScenarios.
    for (ScenarioId id : kScenarios) infos.push_back(training::info(id));
    return json_of(infos);
}

Result<Answer> recording_list(CommandContext&, std::string_view, const Json&) {
    QUORIN_TRY_ASSIGN(names, app::recording_list());
    return json_of(names);
}

Result<Answer> recording_load(CommandContext&, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(name, arg<std::string>(args, command, "name"));
    QUORIN_TRY_ASSIGN(text, recording_text(name));
    // The stored text is parsed and written anew, so a malformed recording fails here and the page
    // receives the writer's form rather than the file's own bytes.
    QUORIN_TRY_ASSIGN(recording, session::parse_recording(text));
    return Answer::json(session::write_recording(recording, false));
}

Result<Answer> library_load(CommandContext&, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(list, arg<std::string>(args, command, "list"));
    QUORIN_TRY_ASSIGN(value, app::library_load(list));
    // An indent of -1 gives compact output. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw and fail the whole load.
    return Answer::json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Answer> library_save(CommandContext& c, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(list, arg<std::string>(args, command, "list"));
    // Null is let through as a value here; whether it suits the list is left to library_save.
    QUORIN_TRY_ASSIGN(items, any_arg(args, command, "items"));
    QUORIN_TRY(app::library_save(c.store, list, nlohmann::json(items)));
    return Answer::json("null");
}

// ---- commands on the gateway ---------------------------------------------------------

Gateway& gateway_of(CommandContext& c) { return *c.shared.shared_gateway; }

Result<Answer> operate(CommandContext& c, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(op, arg<Operation>(args, command, "op"));
    // Refused before it reaches the gateway: this command answers with a state as JSON, while a
    // grabbed image needs the binary reply of grab_image.
    if (std::holds_alternative<op::GrabImage>(op)) return SimError::message("use grab_image");
    QUORIN_TRY_ASSIGN(reply, gateway_of(c).submit(std::move(op)));
    return json_of(std::move(reply).into_state());
}

Result<Answer> presets(CommandContext& c, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(beam, arg<Beam>(args, command, "beam"));
    QUORIN_TRY_ASSIGN(presets, gateway_of(c).presets(beam));
    return json_of(presets);
}

Result<Answer> chamber_layout(CommandContext& c, std::string_view, const Json&) {
    QUORIN_TRY_ASSIGN(layout, gateway_of(c).chamber_layout());
    return json_of(layout);
}

Result<Answer> estimate_patterns(CommandContext& c, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(patterns, arg<std::vector<Pattern>>(args, command, "patterns"));
    QUORIN_TRY_ASSIGN(estimates, gateway_of(c).estimate_patterning(patterns));
    return json_of(estimates);
}

Result<Answer> application_files(CommandContext& c, std::string_view, const Json&) {
    QUORIN_TRY_ASSIGN(files, gateway_of(c).application_files());
    return json_of(files);
}

Result<Answer> thinnest(CommandContext& c, std::string_view, const Json&) {
    QUORIN_TRY_ASSIGN(reading, gateway_of(c).thinnest_at_centre());
    return json_of(reading);
}

Result<Answer> training_start(CommandContext& c, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(id, arg<ScenarioId>(args, command, "id"));
    QUORIN_TRY_ASSIGN(state, gateway_of(c).start_training(id));
    return json_of(state);
}

Result<Answer> training_stop(CommandContext& c, std::string_view, const Json&) {
    gateway_of(c).stop_training();
    return Answer::json("null");
}

Result<Answer> training_status(CommandContext& c, std::string_view, const Json&) {
    QUORIN_TRY_ASSIGN(status, gateway_of(c).training());
    // No training status is a normal answer, JSON null, and not a failure.
    if (!status) return Answer::json("null");
    Json j = Json::object();
    j["info"] = json::to_json(status->info);
    j["evaluation"] = json::to_json(status->evaluation);
    return Answer::json(json::dump_compact(j));
}

Result<Answer> recording_current(CommandContext& c, std::string_view, const Json&) {
    QUORIN_TRY_ASSIGN(recording, gateway_of(c).recording());
    return Answer::json(session::write_recording(recording, false));
}

Result<Answer> recording_save(CommandContext& c, std::string_view command, const Json& args) {
    QUORIN_TRY_ASSIGN(name, arg<std::string>(args, command, "name"));
    // A bad name ends here, before the gateway is touched.
    QUORIN_TRY(recording_path(name));
    // The recording is fetched only once the name has passed, and written with the flag true,
    // unlike the replies to the page, which pass false.
    QUORIN_TRY_ASSIGN(recording, gateway_of(c).recording());
    QUORIN_TRY_ASSIGN(written, recording_write(c.store, name, session::write_recording(recording, true)));
    return json_of(written);
}

Result<Answer> restore(CommandContext& c, std::string_view command, const Json& args) {
    auto it = args.find("recording");
    if (it == args.end()) return args_error(command, "recording", "command restore missing required key recording");
    // The recording has its own reader instead of going through `arg`, so its errors are wrapped
    // by hand to keep the same "invalid args" form.
    auto recording = session::read_recording(*it);
    if (!recording) return args_error(command, "recording", recording.error().display());
    // Both arguments are read before the gateway is called, so a bad `upto` leaves the simulator
    // as it was.
    QUORIN_TRY_ASSIGN(upto, arg<std::uint64_t>(args, command, "upto"));
    QUORIN_TRY(gateway_of(c).restore(*recording, upto));
    // The reply is the state after the restore, so it has to be asked for once the restore has
    // succeeded.
    QUORIN_TRY_ASSIGN(state, gateway_of(c).submit(Operation{op::GetState{}}));
    return json_of(std::move(state).into_state());
}

// ---- the image commands ---------------------------------------------------------------
// The arguments are read on a worker, the frame is made on the blocking pool with the job's own
// reference to the gateway, and the reply is packed on a worker once the job is done.

using ImageJob = Result<Image> (*)(Gateway&, const ImageRequest&);

Result<Image> grab_job(Gateway& g, const ImageRequest& request) {
    // A grab is submitted as an operation, like those of `operate`, whereas the preview below
    // calls the gateway's own preview function.
    auto reply = g.submit(Operation{op::GrabImage{request}});
    if (!reply) return std::move(reply).error();
    // The reply type can hold other things than an image, so an empty result is turned into an
    // error.
    auto image = std::move(*reply).into_image();
    if (!image) return SimError::message("no image");
    return std::move(*image);
}

Result<Image> preview_job(Gateway& g, const ImageRequest& request) { return g.preview_image(request); }

// The frame of `job`. It runs on the blocking pool, where nothing may escape: an exception
// ending it is the job's failure, "image job of command NAME failed: WHAT".
Result<Image> run_job(std::string_view command, ImageJob job, Gateway& g, const ImageRequest& request) {
    // The wording differs from that of `guarded`, so a failure text shows whether the frame job or
    // another step threw.
    auto failed = [&](std::string_view what) {
        return SimError::message("image job of command " + std::string(command) + " failed: " + std::string(what));
    };
    try {
        return job(g, request);
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("unknown failure");
    }
}

// Reads the request and hands the frame to the blocking pool; the call is answered on a worker
// once the frame is made.
Status start_image(CommandContext& c, const std::shared_ptr<Call>& call, const Json& args, ImageJob job) {
    // The request is read before anything is posted, so a bad one returns as an error and the
    // frame job never starts.
    QUORIN_TRY_ASSIGN(request, arg<ImageRequest>(args, call->command(), "request"));
    // The job gets a counted reference of its own, which keeps the gateway alive until the frame
    // is made.
    std::shared_ptr<Gateway> gateway = c.shared.shared_gateway;
    Runtime& runtime = c.runtime;
    // `runtime` is captured by reference and must outlive the job. `call` is captured by shared
    // pointer, so a job dropped unrun still ends in an answer from Call's destructor.
    runtime.blocking.post([&runtime, call, gateway = std::move(gateway), request = std::move(request), job]() mutable {
        Result<Image> frame = run_job(call->command(), job, *gateway, request);
        // Released before the reply is posted, so packing the frame does not prolong the gateway's
        // life.
        gateway.reset();
        runtime.workers.post([call, frame = std::move(frame)]() mutable {
            call->answer(answer_of(guarded(call->command(), [&]() -> Result<Answer> {
                // A failed frame leaves the step here with its error, which becomes the failure
                // text; only a finished image is packed.
                QUORIN_TRY_ASSIGN(image, std::move(frame));
                return Answer::binary(frame_response(std::move(image)));
            })));
        });
    });
    // Success means only that the job was posted. From here on the posted work answers the call.
    return {};
}

// One row of the command table. `kind` decides which of the two function pointers is used, and the
// other stays null; a row with the wrong one filled would call a null pointer.
struct Command {
    std::string_view name;
    CommandKind kind;
    Handler handler = nullptr;  // Sync and Task
    ImageJob image = nullptr;   // Blocking
};

// The kind chosen here fixes the thread: a Sync row runs on the thread that calls `dispatch`, so
// slow work there holds up that thread.
constexpr std::array kCommands{
    Command{"operate", CommandKind::Task, operate},
    Command{"grab_image", CommandKind::Blocking, nullptr, grab_job},
    Command{"grab_preview", CommandKind::Blocking, nullptr, preview_job},
    Command{"presets", CommandKind::Task, presets},
    Command{"chamber_layout", CommandKind::Task, chamber_layout},
    Command{"estimate_patterns", CommandKind::Task, estimate_patterns},
    Command{"application_files", CommandKind::Task, application_files},
    Command{"thinnest", CommandKind::Task, thinnest},
    Command{"training_scenarios", CommandKind::Sync, training_scenarios},
    Command{"training_start", CommandKind::Task, training_start},
    Command{"training_stop", CommandKind::Task, training_stop},
    Command{"training_status", CommandKind::Task, training_status},
    Command{"recording_current", CommandKind::Task, recording_current},
    Command{"recording_save", CommandKind::Task, recording_save},
    Command{"recording_list", CommandKind::Sync, recording_list},
    Command{"recording_load", CommandKind::Sync, recording_load},
    Command{"restore", CommandKind::Task, restore},
    Command{"library_load", CommandKind::Sync, library_load},
    Command{"library_save", CommandKind::Sync, library_save},
    Command{"grpc_status", CommandKind::Sync, grpc_status},
    Command{"machine_presets", CommandKind::Sync, machine_presets},
};
// Adding or removing a row means changing this number too.
static_assert(kCommands.size() == 21);

// The result points into the constant table, so it stays valid for the life of the process and
// tasks may keep it.
const Command* find(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// Runs a Sync or Task command to its answer.
Answer run_command(CommandContext& context, const Command& cmd, std::string_view args_text) {
    return answer_of(guarded(cmd.name, [&]() -> Result<Answer> {
        // Parsing happens inside the guarded step, so an exception thrown by it becomes an answer
        // as well.
        QUORIN_TRY_ASSIGN(args, parse_args(cmd.name, args_text));
        return cmd.handler(context, cmd.name, args);
    }));
}

}  // namespace

Answer run_guarded(std::string_view command, const std::function<Answer()>& body) {
    // An Answer that the body returns passes through unchanged, even when it is itself a failure;
    // only an exception is reworded.
    return answer_of(guarded(command, [&]() -> Result<Answer> { return body(); }));
}

std::optional<CommandKind> command_kind(std::string_view name) {
    if (const Command* c = find(name)) return c->kind;
    return std::nullopt;
}

bool dispatch(CommandContext& context, std::string_view name, std::string args_text, Responder respond) {
    const Command* cmd = find(name);
    // An unknown name leaves the responder uncalled, so the caller has to reply itself when it
    // gets false.
    if (!cmd) return false;
    auto call = std::make_shared<Call>(std::string(cmd->name), std::move(respond));
    if (cmd->kind == CommandKind::Sync) {
        call->answer(run_command(context, *cmd, args_text));
        return true;
    }
    // The context is captured by reference and must outlive every posted task. The argument text
    // is moved into the task, since the parameter ends with this function.
    context.runtime.workers.post([&context, cmd, call, text = std::move(args_text)] {
        if (cmd->kind == CommandKind::Task) return call->answer(run_command(context, *cmd, text));
        // An image command: answered here only when its frame cannot be started.
        Status started = guarded(cmd->name, [&]() -> Status {
            QUORIN_TRY_ASSIGN(args, parse_args(cmd->name, text));
            return start_image(context, call, args, cmd->image);
        });
        // Covers bad arguments and exceptions up to the hand-over. Should the job have been posted
        // already, Call keeps whichever answer comes first.
        if (!started) call->answer(answer_of(std::move(started).error()));
    });
    return true;
}

}  // namespace quorin::app
