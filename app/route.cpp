/*
 * Turns a command call into an HTTP-style reply: route_invoke refuses an oversized body before
 * dispatch sees it, and the callback it hands to dispatch maps the command's answer to a status, a
 * content type and a body.
 */
#include "app/route.hpp"

#include <utility>

#include "app/store.hpp"

namespace quorin::app {

// The view points into this reply, so it is valid only while the reply lives unchanged.
std::string_view RouteReply::body() const {
    if (is_binary) return {reinterpret_cast<const char*>(binary.data.get()), binary.size};
    return text;
}

RouteReply RouteReply::of_text(int status, std::string_view text) {
    return RouteReply{status, kTextType, lossy_utf8(text), {}, false};
}

std::string too_large_text() { return "request body larger than " + std::to_string(kMaxJsonBytes) + " bytes"; }

const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
    }
}

void route_invoke(CommandContext& commands, std::string_view name, std::string body, RouteResponder respond) {
    // A body of exactly kMaxJsonBytes passes.
    if (body.size() > kMaxJsonBytes) return respond(RouteReply::of_text(413, too_large_text()));
    const std::string command(name);
    // Captures a copy of respond, so the original can still send the 404 when dispatch returns
    // false.
    auto answer = [respond](Answer a) {
        switch (a.kind) {
        case Answer::Kind::Json: return respond(RouteReply{200, "application/json", lossy_utf8(a.text), {}, false});
        case Answer::Kind::Binary:
            return respond(RouteReply{200, "application/octet-stream", {}, std::move(a.bytes), true});
        case Answer::Kind::Failure: return respond(RouteReply::of_text(422, a.text));
        }
    };
    if (!dispatch(commands, command, std::move(body), std::move(answer)))
        respond(RouteReply::of_text(404, "command " + command + " not found"));
}

}  // namespace quorin::app
