// The core's one error type and the result type every fallible operation returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorin {

// A refusal of the simulator. Three forms: a number outside its range, a fixed refusal
// text, and a text composed at run time. The display text is what the trainee sees.
class SimError {
public:
    enum class Kind { OutOfRange, Refused, Message };

    static SimError out_of_range(std::string_view what, double value, double min, double max) {
        SimError e(Kind::OutOfRange);
        e.what_ = what;
        e.value_ = value;
        e.min_ = min;
        e.max_ = max;
        return e;
    }
    // `text` must live for the whole run (a literal).
    static SimError refused(std::string_view text) {
        SimError e(Kind::Refused);
        e.what_ = text;
        return e;
    }
    static SimError message(std::string text) {
        SimError e(Kind::Message);
        e.text_ = std::move(text);
        return e;
    }

    Kind kind() const { return kind_; }
    bool is_out_of_range() const { return kind_ == Kind::OutOfRange; }
    // The quantity's name (out of range) or the fixed text (refused); empty for a message.
    std::string_view what() const { return what_; }
    double value() const { return value_; }
    double min() const { return min_; }
    double max() const { return max_; }

    // The finished text for the trainee; never fails.
    std::string display() const;

    friend bool operator==(const SimError& a, const SimError& b);

private:
    explicit SimError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string_view what_;
    double value_ = 0, min_ = 0, max_ = 0;
    std::string text_;
};

// Shortest decimal text that reads back to the same double, positional, never an exponent;
// NaN, inf, -inf and -0 as such.
std::string format_number(double v);

// The value of a fallible operation, or the SimError that refused it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(SimError e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, SimError>)
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const SimError& error() const& { return std::get<1>(v_); }
    SimError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, SimError> v_;
};

// Success, or the SimError that refused it.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(SimError e) : e_(std::move(e)) {}
    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const SimError& error() const& { return *e_; }
    SimError&& error() && { return std::move(*e_); }

private:
    std::optional<SimError> e_;
};

using Status = Result<void>;

}  // namespace quorin

// Return the error of a failed Result/Status from the enclosing function.
#define QUORIN_TRY(expr)                               \
    do {                                               \
        if (auto quorin_try_r_ = (expr); !quorin_try_r_) \
            return std::move(quorin_try_r_).error();   \
    } while (0)

// Declare `var` holding the value of a Result, or return its error.
#define QUORIN_TRY_ASSIGN(var, expr)                     \
    auto var##_result_ = (expr);                         \
    if (!var##_result_) return std::move(var##_result_).error(); \
    auto var = std::move(var##_result_).value()
