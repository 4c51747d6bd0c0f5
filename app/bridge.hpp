// The page's one road to the commands: a script, run before any script of the page, that
// defines the global `invoke(name, args)`. It POSTs the arguments as JSON to BASE + name with
// the header X-Quorin-Token and returns a promise that resolves with the parsed JSON reply, or
// with an ArrayBuffer for a binary reply (Content-Type application/octet-stream), and rejects
// with the failure text as a plain string (never an Error object).
#pragma once

#include <string>
#include <string_view>

namespace quorin::app {

// The invoke script. `base` is the URL prefix of the commands ("quorin://app/invoke/");
// `token_expression` a JavaScript expression giving the token (a quoted literal in the
// window, the page URL's token parameter in the test host).
std::string bridge_script(std::string_view base, std::string_view token_expression);

// A random token of 32 hexadecimal digits.
std::string random_token();

// A JavaScript string literal of `text`.
std::string js_string(std::string_view text);

// `html` with `<script>SCRIPT</script>` inserted right after the opening head tag, or at the
// start when there is none.
std::string inject_script(std::string_view html, std::string_view script);

}  // namespace quorin::app
