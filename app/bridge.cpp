/*
 * Builds the script that gives a page its `invoke` function and places it in the page's HTML.
 * bridge_script fills a fixed template with a quoted URL prefix and a token expression;
 * inject_script then writes the result into the document. js_string does the quoting, and
 * random_token supplies a token that can be passed, once quoted, as the expression.
 */
#include "app/bridge.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>

namespace quorin::app {

namespace {

// `send` binds fetch when the script runs, so a later replacement of window.fetch does not affect
// it. Missing arguments become {} because the command layer accepts only an object. For a status
// other than 200 the body text itself is thrown.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const base = @BASE@;
  const token = @TOKEN@;
  const send = window.fetch.bind(window);
  const asText = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  async function invoke(name, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      throw asText(e);
    }
    let response;
    try {
      response = await send(base + encodeURIComponent(String(name)), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Quorin-Token': token },
        body,
        cache: 'no-store',
      });
    } catch (e) {
      throw asText(e);
    }
    if (response.status === 200) {
      const type = response.headers.get('Content-Type') || '';
      try {
        if (type.startsWith('application/octet-stream')) return await response.arrayBuffer();
        return JSON.parse(await response.text());
      } catch (e) {
        throw asText(e);
      }
    }
    let message;
    try {
      message = await response.text();
    } catch (e) {
      message = asText(e);
    }
    throw message;
  }
  Object.defineProperty(window, 'invoke', { value: invoke, enumerable: false, configurable: false, writable: false });
})();
)JS";

// Replaces the first occurrence only, which is enough because each placeholder stands once in the
// template.
void replace(std::string& s, std::string_view what, std::string_view with) {
    auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string random_token() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t r = rd();
        // Digits come out lowest four bits first: a draw of 0x1234abcd gives "dcba4321".
        for (int k = 0; k < 8; ++k) t += hex[(r >> (4 * k)) & 15];
    }
    return t;
}

std::string js_string(std::string_view text) {
    std::string out = "'";
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up are not taken for control
    // characters and pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '<': out += "\\x3c"; break;  // never closes an enclosing script element
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "'";
}

std::string bridge_script(std::string_view base, std::string_view token_expression) {
    std::string s(kBridge);
    replace(s, "@BASE@", js_string(base));
    // The token goes in unquoted, as code, so the caller must pass a complete JavaScript
    // expression.
    replace(s, "@TOKEN@", token_expression);
    return s;
}

std::string inject_script(std::string_view html, std::string_view script) {
    std::string lower(html);
    // Lowercasing byte by byte keeps the length, so offsets found in the copy are valid in `html`
    // too.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = 0;
    for (std::size_t from = 0; (from = lower.find("<head", from)) != std::string::npos; from += 5) {
        // The character after "<head" tells the tag from longer names: "<header>" has 'e' there
        // and is skipped.
        char next = from + 5 < lower.size() ? lower[from + 5] : '>';
        if (next == '>' || std::isspace(static_cast<unsigned char>(next))) {
            auto close = lower.find('>', from);
            if (close != std::string::npos) at = close + 1;
            break;
        }
    }
    std::string out(html.substr(0, at));
    out += "<script>";
    out += script;
    out += "</script>";
    out += html.substr(at);
    return out;
}

}  // namespace quorin::app
