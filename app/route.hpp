// The commands behind one transport-neutral route: a command name and the request body in, a
// status, a content type and a body out. The window's scheme handler and the HTTP host each keep
// only their own I/O (and the window its origin check) and answer with what this route gives.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/commands.hpp"

namespace quorin::app {

// The path prefix of the commands: POST /invoke/NAME.
inline constexpr std::string_view kInvokePrefix = "/invoke/";
// The header that carries the page's token.
inline constexpr std::string_view kTokenHeader = "X-Quorin-Token";

inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kForbiddenText = "forbidden";
inline constexpr std::string_view kNotFoundText = "not found";
inline constexpr std::string_view kMethodNotAllowedText = "method not allowed";

// What a transport sends back.
struct RouteReply {
    int status = 200;
    std::string_view content_type = kTextType;
    std::string text;  // the body, unless the reply is binary
    Bytes binary;      // the body of the binary image reply
    bool is_binary = false;

    std::string_view body() const;
    static RouteReply of_text(int status, std::string_view text);
};

// Receives the reply of a routed call, on whichever thread produced it.
using RouteResponder = std::function<void(RouteReply)>;

// Routes one command call: `name` is the decoded command name, `body` its JSON arguments.
// A body larger than kMaxJsonBytes is 413, an unknown command 404, a refused call 422 with its
// text, a reply 200 (application/json or application/octet-stream). Every text is valid
// UTF-8. `respond` is called exactly once.
void route_invoke(CommandContext& commands, std::string_view name, std::string body, RouteResponder respond);

// The body-size refusal text, for a transport that refuses before reading the body.
std::string too_large_text();

// The reason phrase of a status code this route or its transports answer with.
const char* reason_phrase(int status);

}  // namespace quorin::app
