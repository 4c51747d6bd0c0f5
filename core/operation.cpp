/*
 * Converts operations between the Operation variant and JSON, and checks their numbers for being
 * finite. An operation is read either as an object with an "op" key or as an array starting with
 * the name; the name gives an index that selects a reader from a table built over the variant's
 * alternatives. The name list, the reader table and the variant must therefore share one order.
 * Readers report failure through a status and a pointer to the JSON value where reading stopped,
 * which parse_operation uses to locate the error in the text.
 */
#include "core/operation.hpp"

#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_text.hpp"

namespace quorin {

namespace {

using json::Json;

// move_stage and grab_image carry one payload record whose keys stand beside "op".
template <class T>
constexpr bool kFlat = std::is_same_v<T, op::MoveStage> || std::is_same_v<T, op::GrabImage>;

// Deduces const from its argument, so the same helper serves reading into the record and writing
// from it.
template <class T>
auto& payload(T& v) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, op::MoveStage>) return v.move;
    else return v.request;
}

template <class T>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<std::vector<T>> : std::true_type {};
template <class T, std::size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};

// Reported as the allowed range because the check rejects only NaN and infinities, not large
// values.
constexpr double kWidest = std::numeric_limits<double>::infinity();

// The first number in `v` that is not finite, as an out-of-range error named by the innermost
// field holding it with the widest range.
template <class T>
std::optional<SimError> first_non_finite(const T& v, std::string_view name) {
    // Recurses through optionals, sequences and records until it reaches a number. Elements of a
    // sequence keep the name of the field that holds it.
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) return SimError::out_of_range(name, static_cast<double>(v), -kWidest, kWidest);
    } else if constexpr (json::IsOptional<T>::value) {
        if (v) return first_non_finite(*v, name);
    } else if constexpr (IsSequence<T>::value) {
        for (const auto& x : v)
            if (auto e = first_non_finite(x, name)) return e;
    } else if constexpr (json::Record<T>) {
        std::optional<SimError> found;
        // The fold visits fields in list order and keeps the first error; once one is found, later
        // fields are not examined.
        std::apply([&](const auto&... f) { ((found = found ? found : first_non_finite(v.*(f.member), f.name)), ...); },
                   json::Fields<T>::list);
        return found;
    } else {
        // Makes a new kind of field fail to compile here instead of passing unchecked as if it
        // held no numbers.
        static_assert(std::is_enum_v<T> || std::is_integral_v<T> || std::is_same_v<T, std::string>,
                      "a field type that may hold a number needs a case here");
    }
    return std::nullopt;
}

// Reads the fields of `R` from the keys of an object, ignoring keys it does not know. A null
// stands for an absent optional or for the default of a defaulted field.
template <class R>
Status read_keys(const Json& obj, R& out, const Json** stopped) {
    // Starts as success; after the first failure the remaining fields are skipped, so the status
    // and `stopped` describe the same field.
    Status st;
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& fd) {
                if (!st) return;
                using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
                auto it = obj.find(std::string(fd.name));
                // A null for a required field does not count as absent: it goes on to the field's
                // codec, which decides.
                if (it == obj.end() || (it->is_null() && !fd.required)) {
                    if (!json::may_be_absent(fd)) {
                        st = json::missing_field(fd.name);
                        *stopped = &obj;
                    }
                    // The member is left untouched, so it keeps the value `out` was constructed
                    // with.
                    return;
                }
                st = json::Codec<M>::read(*it, out.*(fd.member));
                // A bad value is reported at the value itself, a missing key at the whole object,
                // as there is no value to point to.
                if (!st) *stopped = &*it;
            };
            (one(f), ...);
        },
        json::Fields<R>::list);
    return st;
}

std::string values_text(std::string_view name, std::size_t min, std::size_t max) {
    std::string s = "`" + std::string(name) + "` with ";
    // The cases give, for a name `x`, "`x` with no values", "`x` with 1 value" or "`x` with 2 to 3
    // values".
    if (max == 0) return s + "no values";
    if (min == max) return s + std::to_string(max) + (max == 1 ? " value" : " values");
    return s + std::to_string(min) + " to " + std::to_string(max) + " values";
}

// Reads the values after the name of an array form into the fields of `R`. Every field needs
// its value except defaulted ones at the end.
template <class R>
Status read_values(const Json& arr, R& out, std::string_view name, const Json** stopped) {
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(json::Fields<R>::list)>>;
    std::size_t min = 0, i = 0;
    // The minimum is the position of the last required field. Fields required, required, defaulted
    // give 2 of 3; required, defaulted, required give 3, because a default in the middle cannot be
    // left out by position.
    std::apply([&](const auto&... f) { ((++i, min = f.required ? i : min), ...); }, json::Fields<R>::list);
    // The name takes the first element; read_operation has already rejected an empty array, so
    // this cannot wrap below zero.
    const std::size_t n = arr.size() - 1;
    if (n < min || n > count) {
        *stopped = &arr;
        return json::invalid_length(n, values_text(name, min, count));
    }
    Status st;
    std::size_t k = 0;
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& fd) {
                // The position advances for each field, even one that is skipped, so values stay
                // matched to their fields.
                const std::size_t idx = 1 + k++;
                // Past the end of the array only defaulted trailing fields remain, and they keep
                // their defaults.
                if (!st || idx >= arr.size()) return;
                using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
                const Json& v = arr[idx];
                // A null holds the place of a defaulted or optional field, so that later values
                // can still be given.
                if (v.is_null() && !fd.required) return;
                st = json::Codec<M>::read(v, out.*(fd.member));
                if (!st) *stopped = &v;
            };
            (one(f), ...);
        },
        json::Fields<R>::list);
    return st;
}

template <std::size_t I>
Status read_alternative(const Json& j, Operation& out, const Json** stopped) {
    using T = std::variant_alternative_t<I, Operation>;
    constexpr std::string_view name = kOperationNames[I];
    // Value-initialised first, so fields that the input omits already hold their defaults.
    T v{};
    if constexpr (kFlat<T>) {
        using P = std::remove_cvref_t<decltype(payload(v))>;
        if (j.is_object()) {
            QUORIN_TRY(read_keys(j, payload(v), stopped));
        } else {
            // The values after the name are the payload's own array form.
            Json rest(j.begin() + 1, j.end());
            // `rest` is a local copy, so an error inside it is reported at the whole operation: a
            // pointer into the copy would dangle after the return.
            if (auto st = json::Codec<P>::read(rest, payload(v)); !st) {
                *stopped = &j;
                return st;
            }
        }
    } else if (j.is_object()) {
        QUORIN_TRY(read_keys(j, v, stopped));
    } else {
        QUORIN_TRY(read_values(j, v, name, stopped));
    }
    // Replaces the result only once all fields were read; on failure `out` keeps what it held.
    out.template emplace<I>(std::move(v));
    return {};
}

using Reader = Status (*)(const Json&, Operation&, const Json**);
// One function pointer per alternative turns the run-time index into the compile-time one that
// read_alternative needs.
constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, sizeof...(I)>{&read_alternative<I>...};
}(std::make_index_sequence<kOperationCount>{});

template <std::size_t I>
Operation make_default() {
    return Operation(std::in_place_index<I>);
}
constexpr auto kDefaults = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Operation (*)(), sizeof...(I)>{&make_default<I>...};
}(std::make_index_sequence<kOperationCount>{});

}  // namespace

std::string_view operation_name(const Operation& op) { return kOperationNames[op.index()]; }

// Matches the whole name exactly, including case; the position found is also the variant index.
std::optional<std::size_t> operation_index(std::string_view name) {
    for (std::size_t i = 0; i < kOperationNames.size(); ++i)
        if (kOperationNames[i] == name) return i;
    return std::nullopt;
}

// An index beyond the last operation throws std::out_of_range from at().
Operation default_operation(std::size_t index) { return kDefaults.at(index)(); }

std::optional<SimError> first_non_finite(const Operation& op) {
    return std::visit(
        [](const auto& v) -> std::optional<SimError> {
            using T = std::remove_cvref_t<decltype(v)>;
            // The two flat operations are checked through their payload record; a type without a
            // field list has nothing to check.
            if constexpr (std::is_same_v<T, op::MoveStage>) return first_non_finite(v.move, "move");
            else if constexpr (std::is_same_v<T, op::GrabImage>) return first_non_finite(v.request, "request");
            else if constexpr (json::Record<T>) return first_non_finite(v, "op");
            else return std::nullopt;
        },
        op);
}

bool all_finite(const Operation& op) { return !first_non_finite(op); }

// Covers the four operations listed here; others give nullopt, so a new operation that changes a
// beam needs its own line.
std::optional<Beam> changed_beam(const Operation& op) {
    if (const auto* o = std::get_if<op::SetBeam>(&op)) return o->beam;
    if (const auto* o = std::get_if<op::SetFocus>(&op)) return o->beam;
    if (const auto* o = std::get_if<op::SetFieldWidth>(&op)) return o->beam;
    if (const auto* o = std::get_if<op::AutoFunction>(&op)) return o->beam;
    return std::nullopt;
}

json::Json operation_to_json(const Operation& op) {
    Json obj = Json::object();
    obj["op"] = std::string(operation_name(op));
    std::visit(
        [&](const auto& v) {
            using T = std::remove_cvref_t<decltype(v)>;
            // A flat payload's keys go directly beside "op", the same layout that read_keys
            // expects when reading back.
            if constexpr (kFlat<T>) json::write_fields(payload(v), obj);
            else json::write_fields(v, obj);
        },
        op);
    return obj;
}

std::string write_operation(const Operation& op, bool pretty) {
    const Json j = operation_to_json(op);
    return pretty ? json::dump_pretty(j) : json::dump_compact(j);
}

Result<Operation> read_operation(const json::Json& j, const json::Json** stopped) {
    const Json* spot = &j;
    // Redirects a null argument to a local, so the readers can write through `stopped` without
    // checking it.
    if (stopped == nullptr) stopped = &spot;
    *stopped = &j;
    const Json* tag = nullptr;
    if (j.is_object()) {
        auto it = j.find("op");
        if (it == j.end()) return json::missing_field("op");
        tag = &*it;
    } else if (j.is_array()) {
        if (j.empty()) return json::missing_field("op");
        tag = &j[0];
    } else {
        return json::invalid_type(j, "a tagged operation");
    }
    *stopped = tag;
    // At this point `stopped` names the tag, so a wrong type or an unknown name is located there;
    // it returns to the whole value before the fields are read.
    if (!tag->is_string()) return json::invalid_type(*tag, "an operation name");
    const auto& name = tag->get_ref<const std::string&>();
    const auto index = operation_index(name);
    if (!index) return json::unknown_variant(name, kOperationNames.data(), kOperationNames.size());
    // Holds the first alternative only until the chosen reader emplaces its own.
    Operation out;
    *stopped = &j;
    QUORIN_TRY(kReaders[*index](j, out, stopped));
    return out;
}

Result<Operation> parse_operation(std::string_view text) {
    QUORIN_TRY_ASSIGN(doc, json::ParsedText::read(text));
    const Json* stopped = nullptr;
    auto r = read_operation(doc.value(), &stopped);
    // `stopped` points into the parsed document, so the position must be worked out while `doc` is
    // still alive.
    if (!r) return doc.locate(r.error(), stopped);
    return r;
}

}  // namespace quorin

namespace quorin::json {

Status Codec<Operation>::read(const Json& j, Operation& out) {
    // Returns early on an error, before `out` is assigned, so a failed read leaves it unchanged.
    QUORIN_TRY_ASSIGN(op, read_operation(j));
    out = std::move(op);
    return {};
}

}  // namespace quorin::json
