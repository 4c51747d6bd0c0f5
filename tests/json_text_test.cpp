/*
 * Checks how JSON text is read into a value tree and how refusals are worded. Accepted text is
 * judged through the parsed tree, its compact dump and the places reported for its values. Refused
 * text goes through one helper that turns the error into a string, so whole messages, including
 * line and column, can be compared. The tests share no state; each parses its own input.
 */
#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin {
namespace {

using json::Json;
using json::ParsedText;

// Accepted input yields "(read)", so a text that should have been refused shows up as a plain
// string mismatch.
std::string text_refusal(std::string_view text) {
    auto r = ParsedText::read(text);
    return r.ok() ? "(read)" : r.error().display();
}

// An object of `n` keys "k0".."k{n-1}", then `tail` (more keys, or nothing).
std::string many_keys(std::size_t n, const std::string& tail) {
    // A non-empty tail brings its own leading comma, so it needs n of at least 1; with n = 0 the
    // text would start "{,".
    std::string s = "{";
    for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + tail + "}";
}

TEST(JsonText, ReadsOneValueKeepingKeyOrderAndNumberKinds) {
    // 18446744073709551615 is 2^64 - 1, which fits only an unsigned 64-bit integer, and "b" before
    // "a" would expose sorted keys.
    auto r = ParsedText::read(" {\"b\": [1, -2, 2.5, 18446744073709551615], \"a\": {\"\u00b5\": null}, \"c\": \"x\"} \n");
    ASSERT_TRUE(r.ok()) << r.error().display();
    const Json& j = r->value();
    EXPECT_EQ(json::dump_compact(j), R"({"b":[1,-2,2.5,18446744073709551615],"a":{"µ":null},"c":"x"})");
    EXPECT_TRUE(j["b"][0].is_number_unsigned());
    EXPECT_TRUE(j["b"][1].is_number_integer());
    EXPECT_TRUE(j["b"][2].is_number_float());

    auto big = ParsedText::read(many_keys(5000, ""));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->value().size(), 5000u);
    EXPECT_EQ(big->value()["k4999"], 4999);
}

TEST(JsonText, RefusesRepeatedKeysAtAnyDepthAndInLargeObjects) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The column is that of the repeated key's closing quote. With 40 keys the text before the
    // tail is 340 characters long, so in `,"k0"` the comma is column 341 and the closing quote
    // 345; a two-digit key ends one later.
    const std::vector<Case> cases{
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {R"([{"x":{"y":1,"y":1}}])", "duplicate field `y` at line 1 column 16"},
        {R"({"a":{"b":1},"c":{"b":2},"a":3})", "duplicate field `a` at line 1 column 28"},
        // Past the size where keys are kept in a set: the first, a middle and the last key.
        {many_keys(40, R"(,"k0":1)"), "duplicate field `k0` at line 1 column 345"},
        {many_keys(40, R"(,"k17":1)"), "duplicate field `k17` at line 1 column 346"},
        {many_keys(40, R"(,"k39":1)"), "duplicate field `k39` at line 1 column 346"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_refusal(c.text), c.message) << c.text;
    // Equal keys in different objects are not repeats.
    EXPECT_TRUE(ParsedText::read(R"({"a":{"a":{"a":1}},"b":{"a":2}})").ok());
}

TEST(JsonText, SyntaxErrorsAndTrailingTextCarryTheirPlace) {
    struct Case {
        std::string text;
        std::string says;   // part of the reader's own wording
        std::string where;  // how the message ends
    };
    const std::vector<Case> cases{
        {"", "unexpected end of input", " at line 1 column 0"},
        {"{\"a\":1}\nx", "expected end of input", " at line 2 column 1"},
        {"{\"a\":1} {}", "unexpected '{'; expected end of input", " at line 1 column 9"},
        {"{\"文字\":1,\n\"b\":tru}", "invalid literal", " at line 2 column 8"},
        {"[1e400]", "number overflow parsing '1e400'", " at line 1 column 6"},
        {"[1,]", "unexpected ']'", " at line 1 column 4"},
        {"/* c */ {}", "invalid literal", " at line 1 column 1"},
        {"[\"\xff\"]", "ill-formed UTF-8 byte", " at line 1 column 3"},
    };
    for (const auto& c : cases) {
        const std::string got = text_refusal(c.text);
        EXPECT_NE(got.find(c.says), std::string::npos) << c.text << " gave: " << got;
        EXPECT_TRUE(got.ends_with(c.where)) << c.text << " gave: " << got;
        // The JSON library starts its exception texts with this tag, which must not reach the
        // message.
        EXPECT_FALSE(got.starts_with("[json.exception")) << got;
    }
}

TEST(JsonText, NestingIsCappedAndLocateNamesTheValueWhereReadingStopped) {
    const std::size_t cap = json::kMaxNesting;
    EXPECT_TRUE(ParsedText::read(std::string(cap, '[') + std::string(cap, ']')).ok());
    // The limit is inclusive: 512 levels pass and the 513th bracket is refused at its own column.
    EXPECT_EQ(text_refusal(std::string(cap + 1, '[') + std::string(cap + 1, ']')),
              "nesting deeper than 512 levels at line 1 column 513");
    std::string objects;
    // Each level adds five characters, so the 513th brace is at 512 * 5 + 1 = 2561. The objects
    // are never closed, so the depth refusal has to come before any end-of-input error.
    for (std::size_t i = 0; i <= cap; ++i) objects += "{\"a\":";
    EXPECT_EQ(text_refusal(objects), "nesting deeper than 512 levels at line 1 column 2561");

    const std::string text = "{\"a\": [10, {\"b\": true}],\n \"c\": 2.5e3 }";
    auto r = ParsedText::read(text);
    ASSERT_TRUE(r.ok());
    const Json& j = r->value();
    const SimError e = SimError::message("problem");
    struct Case {
        const Json* at;
        std::string where;
    };
    const std::vector<Case> cases{
        {&j, " at line 2 column 13"},
        {&j["a"], " at line 1 column 23"},
        {&j["a"][0], " at line 1 column 9"},
        {&j["a"][1], " at line 1 column 22"},
        {&j["a"][1]["b"], " at line 1 column 21"},
        {&j["c"], " at line 2 column 11"},
        {nullptr, " at line 2 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(r->locate(e, c.at).display(), "problem" + c.where);
    // A value outside the parsed tree is placed like null, at the end of the root.
    Json elsewhere = 1;
    EXPECT_EQ(r->locate(e, &elsewhere).display(), "problem at line 2 column 13");
}

}  // namespace
}  // namespace quorin
