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

Call::~Call() { answer(Answer::failure("command " + command_ + " ended without an answer")); }

void Call::answer(Answer a) {
    Responder r;
    {
        std::lock_guard g(mutex_);
        r = std::move(respond_);
        respond_ = nullptr;
    }
    if (r) r(std::move(a));
}

namespace {

// ---- arguments -----------------------------------------------------------------------

SimError args_error(std::string_view command, std::string_view key, std::string_view detail) {
    return SimError::message("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                             "`: " + std::string(detail));
}

// The argument object of a call. Of keys given twice the last is kept.
Result<Json> parse_args(std::string_view command, std::string_view text) {
    auto whole = [&](std::string detail) {
        return SimError::message("invalid args for command `" + std::string(command) + "`: " + detail);
    };
    if (auto st = check_json_limits(text); !st) return whole(st.error().display());
    Json args;
    try {
        args = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return whole(e.what());
    }
    if (!args.is_object()) return whole("expected an object of named arguments");
    return args;
}

// Reads argument `key` with the JSON reader of T.
template <class T>
Result<T> arg(const Json& args, std::string_view command, std::string_view key) {
    auto it = args.find(std::string(key));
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

template <class T>
Answer reply_value(const T& value) {
    return Answer::json(json::dump_compact(json::to_json(value)));
}

template <class T>
Answer reply(Result<T> r) {
    if (!r) return Answer::failure(r.error().display());
    return reply_value(*r);
}

// ---- the commands --------------------------------------------------------------------

using Handler = Answer (*)(CommandContext&, std::string_view command, const Json& args);

Answer grpc_status(CommandContext& c, std::string_view, const Json&) {
    return reply_value(c.shared.grpc_status_text->get());
}

Answer machine_presets(CommandContext&, std::string_view, const Json&) { return reply_value(machine::listing()); }

Answer training_scenarios(CommandContext&, std::string_view, const Json&) {
    std::vector<ScenarioInfo> infos;
    for (ScenarioId id : kScenarios) infos.push_back(training::info(id));
    return reply_value(infos);
}

Answer recording_list(CommandContext&, std::string_view, const Json&) { return reply(app::recording_list()); }

Answer recording_load(CommandContext&, std::string_view command, const Json& args) {
    auto name = arg<std::string>(args, command, "name");
    if (!name) return Answer::failure(name.error().display());
    auto text = recording_text(*name);
    if (!text) return Answer::failure(text.error().display());
    auto recording = session::parse_recording(*text);
    if (!recording) return Answer::failure(recording.error().display());
    return Answer::json(session::write_recording(*recording, false));
}

Answer library_load(CommandContext&, std::string_view command, const Json& args) {
    auto list = arg<std::string>(args, command, "list");
    if (!list) return Answer::failure(list.error().display());
    auto value = app::library_load(*list);
    if (!value) return Answer::failure(value.error().display());
    return Answer::json(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Answer library_save(CommandContext& c, std::string_view command, const Json& args) {
    auto list = arg<std::string>(args, command, "list");
    if (!list) return Answer::failure(list.error().display());
    auto items = any_arg(args, command, "items");
    if (!items) return Answer::failure(items.error().display());
    if (auto st = app::library_save(c.store, *list, nlohmann::json(*items)); !st)
        return Answer::failure(st.error().display());
    return Answer::json("null");
}

// ---- commands on the gateway ---------------------------------------------------------

Gateway& gateway_of(CommandContext& c) { return *c.shared.shared_gateway; }

template <class T>
Answer reply_result(const Result<T>& r) {
    if (!r) return Answer::failure(r.error().display());
    return reply_value(*r);
}

Answer operate(CommandContext& c, std::string_view command, const Json& args) {
    auto op = arg<Operation>(args, command, "op");
    if (!op) return Answer::failure(op.error().display());
    if (std::holds_alternative<op::GrabImage>(*op)) return Answer::failure("use grab_image");
    auto reply = gateway_of(c).submit(std::move(*op));
    if (!reply) return Answer::failure(reply.error().display());
    return reply_value(std::move(*reply).into_state());
}

Answer presets(CommandContext& c, std::string_view command, const Json& args) {
    auto beam = arg<Beam>(args, command, "beam");
    if (!beam) return Answer::failure(beam.error().display());
    return reply_result(gateway_of(c).presets(*beam));
}

Answer chamber_layout(CommandContext& c, std::string_view, const Json&) { return reply_result(gateway_of(c).chamber_layout()); }

Answer estimate_patterns(CommandContext& c, std::string_view command, const Json& args) {
    auto patterns = arg<std::vector<Pattern>>(args, command, "patterns");
    if (!patterns) return Answer::failure(patterns.error().display());
    return reply_result(gateway_of(c).estimate_patterning(*patterns));
}

Answer application_files(CommandContext& c, std::string_view, const Json&) {
    return reply_result(gateway_of(c).application_files());
}

Answer thinnest(CommandContext& c, std::string_view, const Json&) { return reply_result(gateway_of(c).thinnest_at_centre()); }

Answer training_start(CommandContext& c, std::string_view command, const Json& args) {
    auto id = arg<ScenarioId>(args, command, "id");
    if (!id) return Answer::failure(id.error().display());
    return reply_result(gateway_of(c).start_training(*id));
}

Answer training_stop(CommandContext& c, std::string_view, const Json&) {
    gateway_of(c).stop_training();
    return Answer::json("null");
}

Answer training_status(CommandContext& c, std::string_view, const Json&) {
    auto status = gateway_of(c).training();
    if (!status) return Answer::failure(status.error().display());
    if (!*status) return Answer::json("null");
    Json j = Json::object();
    j["info"] = json::to_json((*status)->info);
    j["evaluation"] = json::to_json((*status)->evaluation);
    return Answer::json(json::dump_compact(j));
}

Answer recording_current(CommandContext& c, std::string_view, const Json&) {
    auto r = gateway_of(c).recording();
    if (!r) return Answer::failure(r.error().display());
    return Answer::json(session::write_recording(*r, false));
}

Answer recording_save(CommandContext& c, std::string_view command, const Json& args) {
    auto name = arg<std::string>(args, command, "name");
    if (!name) return Answer::failure(name.error().display());
    // A bad name ends here, before the gateway is touched.
    if (auto path = recording_path(*name); !path) return Answer::failure(path.error().display());
    auto recording = gateway_of(c).recording();
    if (!recording) return Answer::failure(recording.error().display());
    auto written = recording_write(c.store, *name, session::write_recording(*recording, true));
    if (!written) return Answer::failure(written.error().display());
    return reply_value(*written);
}

Answer restore(CommandContext& c, std::string_view command, const Json& args) {
    auto it = args.find("recording");
    if (it == args.end())
        return Answer::failure(args_error(command, "recording", "command restore missing required key recording").display());
    auto recording = session::read_recording(*it);
    if (!recording) return Answer::failure(args_error(command, "recording", recording.error().display()).display());
    auto upto = arg<std::uint64_t>(args, command, "upto");
    if (!upto) return Answer::failure(upto.error().display());
    if (auto st = gateway_of(c).restore(*recording, *upto); !st) return Answer::failure(st.error().display());
    auto state = gateway_of(c).submit(Operation{op::GetState{}});
    if (!state) return Answer::failure(state.error().display());
    return reply_value(std::move(*state).into_state());
}

// ---- the image commands ---------------------------------------------------------------
// The arguments are read on a worker, the frame is made on the blocking pool with the job's own
// reference to the gateway, and the reply is packed on a worker once the job is done.

using ImageJob = Result<Image> (*)(Gateway&, const ImageRequest&);

Result<Image> grab_job(Gateway& g, const ImageRequest& request) {
    auto reply = g.submit(Operation{op::GrabImage{request}});
    if (!reply) return std::move(reply).error();
    auto image = std::move(*reply).into_image();
    if (!image) return SimError::message("no image");
    return std::move(*image);
}

Result<Image> preview_job(Gateway& g, const ImageRequest& request) { return g.preview_image(request); }

void start_image(CommandContext& c, const std::shared_ptr<Call>& call, const Json& args, ImageJob job) {
    auto request = arg<ImageRequest>(args, call->command(), "request");
    if (!request) return call->answer(Answer::failure(request.error().display()));
    std::shared_ptr<Gateway> gateway = c.shared.shared_gateway;
    Runtime& runtime = c.runtime;
    runtime.blocking.post([&runtime, call, gateway = std::move(gateway), request = *request, job]() mutable {
        std::optional<Result<Image>> frame;
        std::string failed;
        try {
            frame = job(*gateway, request);
        } catch (const std::exception& e) {
            failed = e.what();
        } catch (...) {
            failed = "unknown failure";
        }
        gateway.reset();
        runtime.workers.post([call, frame = std::move(frame), failed]() mutable {
            call->answer(run_guarded(call->command(), [&] {
                if (!frame) return Answer::failure("image job of command " + call->command() + " failed: " + failed);
                if (!*frame) return Answer::failure(frame->error().display());
                return Answer::binary(frame_response(std::move(**frame)));
            }));
        });
    });
}

struct Command {
    std::string_view name;
    CommandKind kind;
    Handler handler = nullptr;  // Sync and Task
    ImageJob image = nullptr;   // Blocking
};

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
static_assert(kCommands.size() == 21);

const Command* find(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

Answer guarded(CommandContext& context, const Command& cmd, std::string_view args_text) {
    return run_guarded(cmd.name, [&] {
        auto args = parse_args(cmd.name, args_text);
        if (!args) return Answer::failure(args.error().display());
        return cmd.handler(context, cmd.name, *args);
    });
}

}  // namespace

Answer run_guarded(std::string_view command, const std::function<Answer()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Answer::failure("command " + std::string(command) + " failed: " + e.what());
    } catch (...) {
        return Answer::failure("command " + std::string(command) + " failed");
    }
}

std::optional<CommandKind> command_kind(std::string_view name) {
    if (const Command* c = find(name)) return c->kind;
    return std::nullopt;
}

bool dispatch(CommandContext& context, std::string_view name, std::string args_text, Responder respond) {
    const Command* cmd = find(name);
    if (!cmd) return false;
    auto call = std::make_shared<Call>(std::string(cmd->name), std::move(respond));
    if (cmd->kind == CommandKind::Sync) {
        call->answer(guarded(context, *cmd, args_text));
        return true;
    }
    context.runtime.workers.post([&context, cmd, call, text = std::move(args_text)] {
        if (cmd->kind == CommandKind::Task) return call->answer(guarded(context, *cmd, text));
        // An image command: this task reads the arguments and hands the frame on; it answers
        // only when that fails.
        bool handed_on = false;
        Answer refused = run_guarded(cmd->name, [&] {
            auto args = parse_args(cmd->name, text);
            if (!args) return Answer::failure(args.error().display());
            start_image(context, call, *args, cmd->image);
            handed_on = true;
            return Answer::failure("");
        });
        if (!handed_on) call->answer(std::move(refused));
    });
    return true;
}

}  // namespace quorin::app
