// The operations a client can ask of the instrument, as plain records, and their JSON form.
//
// `Operation` is a variant of 31 records, one per operation, numbered by their place in the
// variant; `kOperationNames` holds their names ("op") in the same order. Nothing here checks
// ranges: a value is judged where the operation is applied.
//
// JSON form. Written as an object with "op" first, then the fields in declared order, absent
// optionals and numbers that are not finite as null; `move_stage` and `grab_image` write the
// keys of their payload (StageMove, ImageRequest) directly beside "op". Read from:
//   - an object with "op" anywhere: an operation without fields ignores every other key; one
//     with fields reads its keys by exact name, ignores unknown keys, refuses a missing
//     required field, and reads an absent or null optional as absent (`relative` as false,
//     `which` as empty);
//   - an array: the name, then the field values in declared order; `relative` of needle_move
//     and `which` of fast_forward may be left off at the end; move_stage and grab_image read
//     the rest as the payload's own array form.
// Reading text refuses a key given twice and ends its message with where reading stopped;
// reading an already parsed value takes what the parser kept (the last of repeated keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/application.hpp"
#include "core/autofunction.hpp"
#include "core/column.hpp"
#include "core/error.hpp"
#include "core/gis.hpp"
#include "core/imaging.hpp"
#include "core/json.hpp"
#include "core/machine.hpp"
#include "core/patterning.hpp"
#include "core/specimen/specimen.hpp"
#include "core/stage.hpp"
#include "core/state.hpp"
#include "core/systems.hpp"

namespace quorin {

namespace op {

struct GetState {
    bool operator==(const GetState&) const = default;
};
struct MoveStage {
    StageMove move;  // written flat beside "op"
    bool operator==(const MoveStage&) const = default;
};
struct StopStage {
    bool operator==(const StopStage&) const = default;
};
struct LinkZ {
    bool operator==(const LinkZ&) const = default;
};
struct SetPretilt {
    double pretilt = 0;  // rad
    bool operator==(const SetPretilt&) const = default;
};
struct SetBeam {
    Beam beam = Beam::Electron;
    ColumnUpdate update;
    bool operator==(const SetBeam&) const = default;
};
struct SetFocus {
    Beam beam = Beam::Electron;
    double working_distance = 0;  // m
    bool operator==(const SetFocus&) const = default;
};
struct SetFieldWidth {
    Beam beam = Beam::Electron;
    double horizontal_field_width = 0;  // m
    bool operator==(const SetFieldWidth&) const = default;
};
struct StartPatterning {
    std::vector<Pattern> patterns;
    double speed = 0;  // simulated seconds per wall-clock second
    bool operator==(const StartPatterning&) const = default;
};
struct StopPatterning {
    bool operator==(const StopPatterning&) const = default;
};
struct NeedleInsert {
    bool operator==(const NeedleInsert&) const = default;
};
struct NeedleRetract {
    bool operator==(const NeedleRetract&) const = default;
};
struct NeedleStop {
    bool operator==(const NeedleStop&) const = default;
};
struct NeedleMove {
    std::optional<double> x;  // m, chamber frame
    std::optional<double> y;
    std::optional<double> z;
    bool relative = false;
    bool operator==(const NeedleMove&) const = default;
};
struct NeedleRotate {
    double rotation = 0;  // rad
    bool operator==(const NeedleRotate&) const = default;
};
struct NeedleAdaptor {
    bool on = false;
    bool operator==(const NeedleAdaptor&) const = default;
};
struct LiftOut {
    bool operator==(const LiftOut&) const = default;
};
struct PlaceDown {
    bool operator==(const PlaceDown&) const = default;
};
struct SetGas {
    Gas gas = Gas::PtDep;
    GasUpdate update;
    bool operator==(const SetGas&) const = default;
};
struct SputterCoat {
    double seconds = 0;     // s
    double current_ma = 0;  // mA
    bool operator==(const SputterCoat&) const = default;
};
struct SetMachine {
    Machine machine;
    bool operator==(const SetMachine&) const = default;
};
struct Pump {
    bool operator==(const Pump&) const = default;
};
struct Vent {
    bool operator==(const Vent&) const = default;
};
struct SetCryo {
    CryoUpdate update;
    bool operator==(const SetCryo&) const = default;
};
struct Sleep {
    bool operator==(const Sleep&) const = default;
};
struct WakeUp {
    bool operator==(const WakeUp&) const = default;
};
struct HomeStage {
    bool operator==(const HomeStage&) const = default;
};
struct FastForward {
    std::vector<Pending> which;  // empty: every kind
    bool operator==(const FastForward&) const = default;
};
struct SetSamples {
    SpecimenConfig samples;
    bool clear_edits = false;
    bool operator==(const SetSamples&) const = default;
};
struct AutoFunction {
    Beam beam = Beam::Electron;
    quorin::AutoFunction function = quorin::AutoFunction::Focus;
    bool operator==(const AutoFunction&) const = default;
};
struct GrabImage {
    ImageRequest request;  // written flat beside "op"
    bool operator==(const GrabImage&) const = default;
};

}  // namespace op

using Operation =
    std::variant<op::GetState, op::MoveStage, op::StopStage, op::LinkZ, op::SetPretilt, op::SetBeam, op::SetFocus,
                 op::SetFieldWidth, op::StartPatterning, op::StopPatterning, op::NeedleInsert, op::NeedleRetract,
                 op::NeedleStop, op::NeedleMove, op::NeedleRotate, op::NeedleAdaptor, op::LiftOut, op::PlaceDown,
                 op::SetGas, op::SputterCoat, op::SetMachine, op::Pump, op::Vent, op::SetCryo, op::Sleep,
                 op::WakeUp, op::HomeStage, op::FastForward, op::SetSamples, op::AutoFunction, op::GrabImage>;

inline constexpr std::size_t kOperationCount = std::variant_size_v<Operation>;

// The operation names in variant order.
inline constexpr std::array<std::string_view, kOperationCount> kOperationNames{
    "get_state",       "move_stage",     "stop_stage",   "link_z",         "set_pretilt",  "set_beam",
    "set_focus",       "set_field_width", "start_patterning", "stop_patterning", "needle_insert", "needle_retract",
    "needle_stop",     "needle_move",    "needle_rotate", "needle_adaptor", "lift_out",     "place_down",
    "set_gas",         "sputter_coat",   "set_machine",  "pump",           "vent",         "set_cryo",
    "sleep",           "wake_up",        "home_stage",   "fast_forward",   "set_samples",  "auto_function",
    "grab_image"};

// The name of the operation ("op").
std::string_view operation_name(const Operation& op);
// The variant index of a name; exact, case-sensitive match.
std::optional<std::size_t> operation_index(std::string_view name);
// The operation without fields, or with every field at its default, of variant index `index`
// (below kOperationCount).
Operation default_operation(std::size_t index);

// Whether every number the operation carries is finite. JSON has no other numbers: an
// operation that fails this is written with nulls that do not read back.
bool all_finite(const Operation& op);

// The out-of-range error of the first number the operation carries that is not finite, named
// by its field, with the widest range; nothing when every number is finite.
std::optional<SimError> first_non_finite(const Operation& op);

// The beam whose column settings the operation sets: set_beam, set_focus, set_field_width and
// auto_function (which is logged as the set_beam it found); nothing for every other operation.
// A grab of that beam traced while the operation is applied is out of date: the gateway starts
// it again.
std::optional<Beam> changed_beam(const Operation& op);

// The JSON value of an operation.
json::Json operation_to_json(const Operation& op);
// Compact text ({"op":"pump"}) or pretty text (two-space indentation).
std::string write_operation(const Operation& op, bool pretty = false);

// Reads an already parsed value. On a refusal `*stopped` (when given) is set to the value at
// which reading stopped.
Result<Operation> read_operation(const json::Json& j, const json::Json** stopped = nullptr);
// Reads JSON text holding exactly one operation.
Result<Operation> parse_operation(std::string_view text);

}  // namespace quorin

// An operation inside another record (a log entry) is written and read in its tagged form.
template <>
struct quorin::json::Codec<quorin::Operation> {
    static Json write(const quorin::Operation& op) { return operation_to_json(op); }
    static Status read(const Json& j, quorin::Operation& out);
};

// Fields of the operations, in their JSON order. Records of the operations without fields
// have an empty list.
#define QUORIN_OP_FIELDS(T, ...)                                                \
    template <>                                                                 \
    struct quorin::json::Fields<quorin::op::T> {                                \
        using R = quorin::op::T;                                                \
        static constexpr auto list = std::make_tuple(__VA_ARGS__);              \
    };
QUORIN_OP_FIELDS(GetState)
QUORIN_OP_FIELDS(StopStage)
QUORIN_OP_FIELDS(LinkZ)
QUORIN_OP_FIELDS(SetPretilt, field("pretilt", &R::pretilt))
QUORIN_OP_FIELDS(SetBeam, field("beam", &R::beam), field("update", &R::update))
QUORIN_OP_FIELDS(SetFocus, field("beam", &R::beam), field("working_distance", &R::working_distance))
QUORIN_OP_FIELDS(SetFieldWidth, field("beam", &R::beam), field("horizontal_field_width", &R::horizontal_field_width))
QUORIN_OP_FIELDS(StartPatterning, field("patterns", &R::patterns), field("speed", &R::speed))
QUORIN_OP_FIELDS(StopPatterning)
QUORIN_OP_FIELDS(NeedleInsert)
QUORIN_OP_FIELDS(NeedleRetract)
QUORIN_OP_FIELDS(NeedleStop)
QUORIN_OP_FIELDS(NeedleMove, field("x", &R::x), field("y", &R::y), field("z", &R::z),
                 defaulted("relative", &R::relative))
QUORIN_OP_FIELDS(NeedleRotate, field("rotation", &R::rotation))
QUORIN_OP_FIELDS(NeedleAdaptor, field("on", &R::on))
QUORIN_OP_FIELDS(LiftOut)
QUORIN_OP_FIELDS(PlaceDown)
QUORIN_OP_FIELDS(SetGas, field("gas", &R::gas), field("update", &R::update))
QUORIN_OP_FIELDS(SputterCoat, field("seconds", &R::seconds), field("current_ma", &R::current_ma))
QUORIN_OP_FIELDS(SetMachine, field("machine", &R::machine))
QUORIN_OP_FIELDS(Pump)
QUORIN_OP_FIELDS(Vent)
QUORIN_OP_FIELDS(SetCryo, field("update", &R::update))
QUORIN_OP_FIELDS(Sleep)
QUORIN_OP_FIELDS(WakeUp)
QUORIN_OP_FIELDS(HomeStage)
QUORIN_OP_FIELDS(FastForward, defaulted("which", &R::which))
QUORIN_OP_FIELDS(SetSamples, field("samples", &R::samples), field("clear_edits", &R::clear_edits))
QUORIN_OP_FIELDS(AutoFunction, field("beam", &R::beam), field("function", &R::function))
#undef QUORIN_OP_FIELDS
