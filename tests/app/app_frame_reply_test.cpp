// The binary image reply: length prefix, header with sorted keys at every depth, pixels.
#include "app/frame_reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/state.hpp"

namespace quorin::app {
namespace {

using json::Json;

// Builds images with known contents, turns them into replies with frame_response and takes the
// bytes apart again. length_of reads the prefix and header_of cuts out that many bytes of JSON, so
// a wrong length also spoils the header checks. sorted_everywhere then walks the parsed header,
// which must be of the order-keeping Json type for its result to mean anything. The last test
// feeds dump_sorted directly with small texts.
MicroscopeState fresh_state() {
    const Instant now{};
    return Microscope::create(now).snapshot(now);
}

Image frame(std::uint32_t w, std::uint32_t h, Beam beam = Beam::Electron, double pixel_size = 2.5e-8) {
    Image img;
    img.state = fresh_state();
    img.width = w;
    img.height = h;
    img.beam = beam;
    img.pixel_size = pixel_size;
    img.pixels.resize(static_cast<std::size_t>(w) * h);
    // The value wraps at 256: pixel 36 is 255 and pixel 37 is 6. As 7 is odd, 256 pixels in a row
    // all differ, so a shifted or swapped byte shows.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return img;
}

std::uint32_t length_of(const Bytes& b) {
    return static_cast<std::uint32_t>(b.data[0]) | static_cast<std::uint32_t>(b.data[1]) << 8 |
           static_cast<std::uint32_t>(b.data[2]) << 16 | static_cast<std::uint32_t>(b.data[3]) << 24;
}

std::string header_of(const Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.data.get()) + 4, length_of(b));
}

// True when every object in `j`, at every depth, has its keys in ascending byte order.
bool sorted_everywhere(const Json& j, std::string& where) {
    if (j.is_object()) {
        // Points to a key held in `j` itself, so it stays valid from one step to the next.
        const std::string* last = nullptr;
        for (const auto& [k, v] : j.items()) {
            // The comparison is strict, so a repeated key counts as unsorted too.
            if (last && !(*last < k)) {
                where = *last + " before " + k;
                return false;
            }
            last = &k;
            if (!sorted_everywhere(v, where)) return false;
        }
    } else if (j.is_array()) {
        // Elements of an array keep their order; just the objects inside them are checked.
        for (const auto& v : j)
            if (!sorted_everywhere(v, where)) return false;
    }
    return true;
}

TEST(FrameReply, SixteenBySixteenElectronFrame) {
    Image img = frame(16, 16);
    // Copied first, because the image is moved into frame_response.
    const auto pixels = img.pixels;
    Bytes reply = frame_response(std::move(img));
    const std::uint32_t length = length_of(reply);
    ASSERT_EQ(reply.size, 4u + length + 256u);
    const std::string header = header_of(reply);
    EXPECT_EQ(header.rfind("{\"beam\":\"electron\",\"height\":16,\"pixel_size\":2.5e-08,\"state\":{", 0), 0u)
        << header.substr(0, 80);
    EXPECT_TRUE(header.ends_with(",\"width\":16}"));
    EXPECT_EQ(std::memcmp(reply.data.get() + 4 + length, pixels.data(), 256), 0);
    // compact: the same text as the library writes for a map-ordered value
    EXPECT_EQ(nlohmann::json::parse(header).dump(), header);
}

TEST(FrameReply, HeaderKeysAreSortedAtEveryDepthAndHoldTheSameState) {
    Image img = frame(32, 24, Beam::Ion);
    // Taken before the move, as the form to compare the header's state with.
    const Json state_in_field_order = json::to_json(img.state);
    Bytes reply = frame_response(std::move(img));
    const Json header = Json::parse(header_of(reply));
    std::string where;
    EXPECT_TRUE(sorted_everywhere(header, where)) << where;
    EXPECT_FALSE(sorted_everywhere(state_in_field_order, where));  // the operate form keeps field order
    EXPECT_EQ(header["beam"], "ion");
    EXPECT_EQ(header["width"], 32);
    EXPECT_EQ(header["height"], 24);
    // Both sides become map-ordered values, so the comparison ignores key order, which differs
    // here on purpose.
    EXPECT_EQ(nlohmann::json(header["state"]), nlohmann::json(state_in_field_order));
    // a key that is a prefix of another comes first
    const std::string text = header_of(reply);
    EXPECT_LT(text.find("\"stage\":"), text.find("\"stage_target\":"));
}

TEST(FrameReply, TheHeaderCarriesTheInstantOfTheState) {
    Image img = frame(16, 16);
    img.time = 123456.789012345;
    const std::string text = header_of(frame_response(std::move(img)));
    const Json header = Json::parse(text);
    // Exact equality: the digits written must give back the same double.
    EXPECT_EQ(header["time"].get<double>(), 123456.789012345);
    EXPECT_LT(text.find("},\"time\":"), text.find(",\"width\":"));  // after the state, before the width
}

TEST(FrameReply, NonFinitePixelSizeIsNullAndTheLengthCountsBytes) {
    // JSON has no NaN or infinity, so both must come out as null for the header to stay valid.
    for (double px : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Image img = frame(16, 16, Beam::Electron, px);
        // Nine characters of three UTF-8 bytes each, 27 in all. A length counted in characters
        // would be 18 short and cut the header.
        img.state.manipulator.event = "针尖已焊接到样品上";
        Bytes reply = frame_response(std::move(img));
        const std::string header = header_of(reply);
        EXPECT_NE(header.find("\"pixel_size\":null,"), std::string::npos);
        EXPECT_NE(header.find("针尖已焊接到样品上"), std::string::npos);
        EXPECT_EQ(reply.size, 4u + header.size() + 256u);
        EXPECT_TRUE(nlohmann::json::accept(header));
    }
}

TEST(FrameReply, SortedWriterOrdersByBytes) {
    // Keys sort by byte value: digits, capitals, underscore, small letters, then "é", whose first
    // byte is above 127. Arrays keep their order, -0.0 keeps its sign, 1e-8 is written as 1e-08
    // and control characters stay escaped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})", R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
        {R"({"a":1,"_":2,"A":3,"0":4,"é":5,"z":6})", R"({"0":4,"A":3,"_":2,"a":1,"z":6,"é":5})"},
        {R"({"stage_target":1,"stage":2})", R"({"stage":2,"stage_target":1})"},
        {R"([1.5,-0.0,1e-8,"x\"\n",true,[]])", R"([1.5,-0.0,1e-08,"x\"\n",true,[]])"},
        {"{}", "{}"},
        {R"({"q\"\\\n\u0001":"v\u001f"})", R"({"q\"\\\n\u0001":"v\u001f"})"},
    };
    for (const auto& [in, out] : cases) {
        std::string text;
        dump_sorted(Json::parse(in), text);
        EXPECT_EQ(text, out) << in;
    }
}

}  // namespace
}  // namespace quorin::app
