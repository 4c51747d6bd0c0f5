#include "core/json_text.hpp"

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

namespace quorin::json {

namespace {

// A character iterator that publishes how far the JSON reader has read.
struct Cursor {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** read = nullptr;

    reference operator*() const { return *p; }
    Cursor& operator++() {
        ++p;
        *read = p;
        return *this;
    }
    Cursor operator++(int) {
        Cursor c = *this;
        ++*this;
        return c;
    }
    friend bool operator==(const Cursor& a, const Cursor& b) { return a.p == b.p; }
};

// Objects up to this many keys look for a repeated key by scanning; larger ones keep a set.
constexpr std::size_t kScanKeys = 16;

// Builds the value from the reader's events in one pass: keys go straight to the end of their
// object (the insertion-ordered object would search itself on every insert) and each open
// object checks its keys for repeats, so reading stays linear in the text.
//
// Located (ParsedText): every value's end is noted, nesting is capped, and the first problem
// (a repeated key included) stops reading with its place. Plain (json::parse): messages are
// the JSON library's own, and a repeated key is remembered while the text is read on, so a
// syntax error further on still wins over it.
class Builder {
public:
    enum class Mode { Located, Plain };

    Builder(std::string_view text, const char** read, Mode mode)
        : text_(text), read_(read), located_(mode == Mode::Located) {}

    bool null() { return scalar(Json(nullptr), false); }
    bool boolean(bool v) { return scalar(Json(v), false); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v), true); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v), true); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v), true); }
    bool string(Json::string_t& v) { return scalar(Json(std::move(v)), false); }
    bool binary(Json::binary_t&) { return fail(SimError::message("binary values are not JSON"), offset()); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& k) {
        Frame& f = frames_.back();
        auto& obj = f.node->get_ref<Json::object_t&>();
        bool repeated = false;
        if (f.keys) {
            repeated = !f.keys->insert(k).second;
        } else {
            for (const auto& item : obj)
                if (item.first == k) {
                    repeated = true;
                    break;
                }
            if (!repeated && obj.size() + 1 >= kScanKeys) {
                f.keys = std::make_unique<std::unordered_set<std::string>>();
                for (const auto& item : obj) f.keys->insert(item.first);
                f.keys->insert(k);
            }
        }
        if (repeated) {
            if (located_) return fail(duplicate_field(k), offset());
            if (!first_repeat) first_repeat = k;
        }
        obj.emplace_back(std::move(k), nullptr);
        slot_ = &obj.back().second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!located_) {
            if (!error) error = SimError::message(ex.what());
            return false;
        }
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        std::string what = ex.what();
        if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
            what.erase(0, p + 2);
        if (what.starts_with("parse error"))
            if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
        return fail(SimError::message(std::move(what)), std::min(position, text_.size()));
    }

    Json root;
    std::vector<std::size_t> ends;  // located only
    std::optional<SimError> error;
    std::optional<std::string> first_repeat;  // plain only

private:
    struct Frame {
        Json* node = nullptr;
        std::size_t index = 0;
        std::unique_ptr<std::unordered_set<std::string>> keys;
    };

    std::size_t offset() const { return static_cast<std::size_t>(*read_ - text_.data()); }

    // A number is known to have ended only when the reader has seen the character after it.
    std::size_t number_end() const {
        std::size_t at = offset();
        if (at > 0 && at <= text_.size()) {
            const char c = text_[at - 1];
            const bool part = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
            if (!part) --at;
        }
        return at;
    }

    Json* place(Json v) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* parent = frames_.back().node;
        if (parent->is_array()) {
            auto& arr = parent->get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool scalar(Json v, bool number) {
        place(std::move(v));
        if (located_) ends.push_back(number ? number_end() : offset());
        return true;
    }

    bool open(Json v) {
        if (located_ && frames_.size() >= kMaxNesting)
            return fail(SimError::message("nesting deeper than " + std::to_string(kMaxNesting) + " levels"), offset());
        Json* node = place(std::move(v));
        frames_.push_back(Frame{node, ends.size(), nullptr});
        if (located_) ends.push_back(0);
        return true;
    }

    bool close() {
        if (located_) ends[frames_.back().index] = offset();
        frames_.pop_back();
        return true;
    }

    bool fail(const SimError& e, std::size_t at) {
        if (!error) error = SimError::message(e.display() + position_text(text_, at));
        return false;
    }

    std::string_view text_;
    const char** read_;
    bool located_;
    std::vector<Frame> frames_;
    Json* slot_ = nullptr;
};

}  // namespace

std::string position_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column;  // continuation bytes of a UTF-8 character do not count again
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Runs the library's event reader over all of `text` into `b`; false when it stopped early.
bool read_events(std::string_view text, Builder& b, const char*& read) {
    Cursor first{text.data(), &read};
    Cursor last{text.data() + text.size(), &read};
    return Json::sax_parse(first, last, &b, Json::input_format_t::json, true, false);
}

}  // namespace

Result<Json> parse(std::string_view text) {
    const char* read = text.data();
    Builder b(text, &read, Builder::Mode::Plain);
    const bool ok = read_events(text, b, read);
    if (b.error) return *b.error;
    if (!ok) return SimError::message("unreadable JSON");
    if (b.first_repeat) return duplicate_field(*b.first_repeat);
    return std::move(b.root);
}

Result<ParsedText> ParsedText::read(std::string_view text) {
    const char* read = text.data();
    Builder b(text, &read, Builder::Mode::Located);
    const bool ok = read_events(text, b, read);
    if (!ok || b.error) {
        if (b.error) return *b.error;
        return SimError::message("unreadable JSON" + position_text(text, static_cast<std::size_t>(read - text.data())));
    }
    ParsedText t;
    t.text_ = text;
    t.value_ = std::move(b.root);
    t.ends_ = std::move(b.ends);
    return t;
}

SimError ParsedText::locate(const SimError& error, const Json* at) const {
    std::size_t offset = ends_.empty() ? text_.size() : ends_[0];
    if (at != nullptr) {
        // Number the values in document order until `at` is met.
        std::vector<const Json*> todo{&value_};
        std::size_t index = 0;
        while (!todo.empty()) {
            const Json* j = todo.back();
            todo.pop_back();
            if (j == at) {
                if (index < ends_.size()) offset = ends_[index];
                break;
            }
            ++index;
            if (j->is_object()) {
                const auto& obj = j->get_ref<const Json::object_t&>();
                for (auto it = obj.rbegin(); it != obj.rend(); ++it) todo.push_back(&it->second);
            } else if (j->is_array()) {
                const auto& arr = j->get_ref<const Json::array_t&>();
                for (auto it = arr.rbegin(); it != arr.rend(); ++it) todo.push_back(&*it);
            }
        }
    }
    return SimError::message(error.display() + position_text(text_, offset));
}

}  // namespace quorin::json
