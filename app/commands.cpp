#include "app/commands.hpp"

#include <array>
#include <exception>
#include <utility>

#include "core/json.hpp"
#include "core/machine.hpp"
#include "core/session.hpp"
#include "core/training.hpp"

namespace quorin::app {

using json::Json;

// ---- Call and StatusText -------------------------------------------------------------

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

std::string StatusText::get() const {
    std::lock_guard g(mutex_);
    return text_;
}

void StatusText::set(std::string text) {
    std::lock_guard g(mutex_);
    text_ = std::move(text);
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

struct Command {
    std::string_view name;
    CommandKind kind;
    Handler handler;
};

constexpr std::array kCommands{
    Command{"training_scenarios", CommandKind::Sync, training_scenarios},
    Command{"recording_list", CommandKind::Sync, recording_list},
    Command{"recording_load", CommandKind::Sync, recording_load},
    Command{"library_load", CommandKind::Sync, library_load},
    Command{"library_save", CommandKind::Sync, library_save},
    Command{"grpc_status", CommandKind::Sync, grpc_status},
    Command{"machine_presets", CommandKind::Sync, machine_presets},
};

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
        call->answer(guarded(context, *cmd, text));
    });
    return true;
}

}  // namespace quorin::app
