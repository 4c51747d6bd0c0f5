// The JSON layer of the core's records.
//
// Writing: every key in declaration order, an absent optional and a non-finite number as
// null, pairs and fixed arrays as arrays, enumerations as their names. Reading: keys in any
// order, unknown keys ignored, a missing required key refused naming it, the array form
// (values in key order; trailing fields that may be absent can be left off) accepted, and
// strict scalar types. Text parsed here refuses a key given twice.
//
// A record opts in by declaring its fields once:
//
//   template <> struct quorin::json::Fields<StagePose> {
//       static constexpr auto list = std::make_tuple(
//           field("x", &StagePose::x), field("y", &StagePose::y), ...);
//   };
//
// `field` is required when reading (std::optional members may always be absent or null);
// `defaulted` may be absent and then keeps the value of a value-initialised record (null is
// refused); `nullable` may be absent or null, both keeping that value.
// An enumeration opts in with EnumNames<E>::names, its JSON names in value order (0..N-1).
// Any other type may specialise Codec<T> with write/read of its own.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quorin::json {

using Json = nlohmann::ordered_json;

// Parses text, refusing a key given twice in one object ("duplicate field `k`"); other errors
// in the JSON library's words. Linear in the text (read with ParsedText's reader, json_text.cpp).
Result<Json> parse(std::string_view text);
// Compact text (replies).
std::string dump_compact(const Json& j);
// Pretty text with two-space indentation and no trailing newline (files).
std::string dump_pretty(const Json& j);

// Reader errors, worded once here.
SimError missing_field(std::string_view key);
SimError duplicate_field(std::string_view key);
SimError invalid_type(const Json& found, std::string_view expected);
SimError invalid_value(const Json& found, std::string_view expected);
SimError invalid_length(std::size_t n, std::string_view expected);
SimError unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);

template <class T>
struct Codec;  // write(const T&) -> Json; read(const Json&, T&) -> Status

template <class T>
struct Fields;  // static constexpr auto list = std::make_tuple(field(...), ...)

template <class E>
struct EnumNames;  // static constexpr std::array<std::string_view, N> names

template <class T, class M>
struct FieldDesc {
    std::string_view name;
    M T::*member;
    bool required;
    bool null_is_absent = false;
};

template <class T, class M>
constexpr FieldDesc<T, M> field(std::string_view name, M T::*member) {
    return {name, member, true};
}
template <class T, class M>
constexpr FieldDesc<T, M> defaulted(std::string_view name, M T::*member) {
    return {name, member, false};
}
template <class T, class M>
constexpr FieldDesc<T, M> nullable(std::string_view name, M T::*member) {
    return {name, member, false, true};
}

template <class T>
concept Record = requires { Fields<T>::list; };
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <class T>
Json to_json(const T& v) {
    return Codec<T>::write(v);
}
template <class T>
Result<T> from_json(const Json& j) {
    T v{};
    QUORIN_TRY(Codec<T>::read(j, v));
    return v;
}
template <class T>
Result<T> from_text(std::string_view text) {
    QUORIN_TRY_ASSIGN(j, parse(text));
    return from_json<T>(j);
}

// Name of an enumeration value; "" if out of the table.
template <NamedEnum E>
std::string_view name_of(E e) {
    const auto& names = EnumNames<E>::names;
    auto i = static_cast<std::size_t>(e);
    return i < names.size() ? names[i] : std::string_view{};
}
// Enumeration value by name.
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view s) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

// Reads an enumeration given by name: the string, or an object holding the name as its only
// key with null as its value; any other name is an unknown variant.
template <NamedEnum E>
Status read_unit_variant(const Json& j, E& out) {
    const auto& names = EnumNames<E>::names;
    if (j.is_object()) {
        if (j.size() != 1) return invalid_value(j, "a map with a single key");
        const auto it = j.begin();
        if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
        const auto e = enum_from_name<E>(it.key());
        if (!e) return unknown_variant(it.key(), names.data(), names.size());
        out = *e;
        return {};
    }
    if (!j.is_string()) return invalid_type(j, "a variant name");
    const auto& s = j.get_ref<const std::string&>();
    const auto e = enum_from_name<E>(s);
    if (!e) return unknown_variant(s, names.data(), names.size());
    out = *e;
    return {};
}

// ---- scalars -------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static Json write(bool v) { return v; }
    static Status read(const Json& j, bool& out) {
        if (!j.is_boolean()) return invalid_type(j, "a boolean");
        out = j.get<bool>();
        return {};
    }
};

template <std::floating_point F>
struct Codec<F> {
    static Json write(F v) {
        if (!std::isfinite(v)) return nullptr;
        return static_cast<double>(v);
    }
    static Status read(const Json& j, F& out) {
        if (j.is_number_unsigned()) out = static_cast<F>(j.get<std::uint64_t>());
        else if (j.is_number_integer()) out = static_cast<F>(j.get<std::int64_t>());
        else if (j.is_number_float()) out = static_cast<F>(j.get<double>());
        else return invalid_type(j, "a number");
        return {};
    }
};

template <std::integral I>
    requires(!std::is_same_v<I, bool>)
struct Codec<I> {
    static Json write(I v) { return v; }
    static Status read(const Json& j, I& out) {
        constexpr std::string_view expected = std::is_unsigned_v<I> ? "an unsigned integer" : "an integer";
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return invalid_value(j, expected);
            out = static_cast<I>(u);
            return {};
        }
        if (j.is_number_integer()) {
            auto s = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<I>) {
                return invalid_value(j, expected);  // a signed integer in the JSON is negative
            } else {
                if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
                    s > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                    return invalid_value(j, expected);
                out = static_cast<I>(s);
                return {};
            }
        }
        return invalid_type(j, expected);
    }
};

template <>
struct Codec<std::string> {
    static Json write(const std::string& v) { return v; }
    static Status read(const Json& j, std::string& out) {
        if (!j.is_string()) return invalid_type(j, "a string");
        out = j.get<std::string>();
        return {};
    }
};

template <NamedEnum E>
struct Codec<E> {
    static Json write(E v) { return std::string(name_of(v)); }
    static Status read(const Json& j, E& out) {
        if (!j.is_string()) return invalid_type(j, "a variant name");
        const auto& s = j.get_ref<const std::string&>();
        auto e = enum_from_name<E>(s);
        if (!e) return unknown_variant(s, EnumNames<E>::names.data(), EnumNames<E>::names.size());
        out = *e;
        return {};
    }
};

// ---- containers ----------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
    static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
    static Status read(const Json& j, std::optional<T>& out) {
        if (j.is_null()) {
            out.reset();
            return {};
        }
        T v{};
        QUORIN_TRY(Codec<T>::read(j, v));
        out = std::move(v);
        return {};
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Json write(const std::vector<T>& v) {
        Json a = Json::array();
        for (const auto& x : v) a.push_back(Codec<T>::write(x));
        return a;
    }
    static Status read(const Json& j, std::vector<T>& out) {
        if (!j.is_array()) return invalid_type(j, "a sequence");
        std::vector<T> v;
        v.reserve(j.size());
        for (const auto& x : j) {
            T e{};
            QUORIN_TRY(Codec<T>::read(x, e));
            v.push_back(std::move(e));
        }
        out = std::move(v);
        return {};
    }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static Json write(const std::array<T, N>& v) {
        Json a = Json::array();
        for (const auto& x : v) a.push_back(Codec<T>::write(x));
        return a;
    }
    static Status read(const Json& j, std::array<T, N>& out) {
        if (!j.is_array()) return invalid_type(j, "an array");
        if (j.size() != N) return invalid_length(j.size(), "an array of " + std::to_string(N) + " elements");
        std::array<T, N> v{};
        for (std::size_t i = 0; i < N; ++i) QUORIN_TRY(Codec<T>::read(j[i], v[i]));
        out = v;
        return {};
    }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
    static Json write(const std::pair<A, B>& v) {
        return Json::array({Codec<A>::write(v.first), Codec<B>::write(v.second)});
    }
    static Status read(const Json& j, std::pair<A, B>& out) {
        if (!j.is_array()) return invalid_type(j, "a tuple of 2 elements");
        if (j.size() != 2) return invalid_length(j.size(), "a tuple of 2 elements");
        std::pair<A, B> v{};
        QUORIN_TRY(Codec<A>::read(j[0], v.first));
        QUORIN_TRY(Codec<B>::read(j[1], v.second));
        out = std::move(v);
        return {};
    }
};

// ---- records -------------------------------------------------------------------------

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// A field that may be left out: an optional value, or one with a value when absent.
template <class T, class M>
constexpr bool may_be_absent(const FieldDesc<T, M>& f) {
    return !f.required || IsOptional<M>::value;
}

// Writes a record's fields into an object that may already hold keys (e.g. a tag).
template <Record T>
void write_fields(const T& v, Json& obj) {
    std::apply([&](const auto&... f) { ((obj[std::string(f.name)] = Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::write(v.*(f.member))), ...); },
               Fields<T>::list);
}

// Reads a record's fields from an object or from an array of its values in field order.
template <Record T>
Status read_fields(const Json& j, T& out) {
    T v{};
    Status st;
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;
    if (j.is_object()) {
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    if (!st) return;
                    auto it = j.find(std::string(fd.name));
                    if (it == j.end()) {
                        if (!may_be_absent(fd)) st = missing_field(fd.name);
                        return;
                    }
                    if (fd.null_is_absent && it->is_null()) return;
                    using M = std::remove_cvref_t<decltype(v.*(fd.member))>;
                    st = Codec<M>::read(*it, v.*(fd.member));
                };
                (one(f), ...);
            },
            Fields<T>::list);
    } else if (j.is_array()) {
        // Fewest values: every field up to the last one that must be present.
        std::size_t min_len = 0, i = 0;
        std::apply([&](const auto&... f) { ((++i, min_len = may_be_absent(f) ? min_len : i), ...); },
                   Fields<T>::list);
        if (j.size() < min_len || j.size() > n) {
            std::string expected = min_len == n ? "an array of " + std::to_string(n) + " elements"
                                                : "an array of " + std::to_string(min_len) + " to " +
                                                      std::to_string(n) + " elements";
            return invalid_length(j.size(), expected);
        }
        std::size_t k = 0;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    std::size_t idx = k++;
                    if (!st || idx >= j.size()) return;
                    if (fd.null_is_absent && j[idx].is_null()) return;
                    using M = std::remove_cvref_t<decltype(v.*(fd.member))>;
                    st = Codec<M>::read(j[idx], v.*(fd.member));
                };
                (one(f), ...);
            },
            Fields<T>::list);
    } else {
        return invalid_type(j, "a map");
    }
    if (!st) return st;
    out = std::move(v);
    return {};
}

// Reads a record whose array form must hold exactly one value per field (the object form
// still lets optional fields be left out).
template <Record T>
Status read_all_fields(const Json& j, T& out) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;
    if (j.is_array() && j.size() != n) return invalid_length(j.size(), "an array of " + std::to_string(n) + " elements");
    return read_fields(j, out);
}

template <Record T>
struct Codec<T> {
    static Json write(const T& v) {
        Json obj = Json::object();
        write_fields(v, obj);
        return obj;
    }
    static Status read(const Json& j, T& out) { return read_fields(j, out); }
};

// The codec of a record whose array form must hold every value (the object form still lets
// optional fields be left out): `template <> struct Codec<R> : AllFieldsCodec<R> {};`.
template <Record T>
struct AllFieldsCodec {
    static Json write(const T& v) {
        Json obj = Json::object();
        write_fields(v, obj);
        return obj;
    }
    static Status read(const Json& j, T& out) { return read_all_fields(j, out); }
};

}  // namespace quorin::json
