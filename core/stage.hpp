// The five-axis specimen stage: timed motion between poses, travel limits, the holder on it
// and the Z link between the height read-out and the real sample distance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace quorin {

// One stage position: x, y, z (m), tilt and rotation (rad). Poses the stage produces have
// their rotation in (-pi, pi].
struct StagePose {
    double x = 0;
    double y = 0;
    double z = 0;
    double tilt = 0;
    double rotation = 0;

    bool operator==(const StagePose&) const = default;
};

// A requested move. An absent axis keeps that axis's current target; with `relative` every
// present value is added to the current target (not to the pose of the moment).
struct StageMove {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    std::optional<double> tilt;
    std::optional<double> rotation;
    bool relative = false;

    bool operator==(const StageMove&) const = default;
};

// Quality of the Z link.
enum class LinkState : std::uint8_t { Disabled, Unknown, Rough, Correct };

// "Disabled", "Unknown", "Rough" or "Correct".
std::string_view display_name(LinkState s);

// The specimen holder on the stage.
struct Holder {
    std::string name = "Quorin holder";
    double pretilt = 0;  // rad, tilt of the sample surface relative to the stage

    bool operator==(const Holder&) const = default;
};

namespace stage {
using LinkState = quorin::LinkState;

inline constexpr double kXyLimit = 0.055;        // |x|, |y| (m)
inline constexpr double kZMin = -0.00025;        // m
inline constexpr double kZMax = 0.06625;         // m
inline constexpr double kXySpeed = 0.005;        // m/s, x and y together along a line
inline constexpr double kZSpeed = 0.002;         // m/s
inline constexpr double kTiltSpeed = 0.17453292519943295;     // rad/s (10 deg/s)
inline constexpr double kRotationSpeed = 0.5235987755982988;  // rad/s (30 deg/s)
inline constexpr double kPretiltLimit = 1.2217304763960306;   // rad (70 deg)

inline constexpr double kInitialZ = 0.03183;                      // m
inline constexpr double kInitialZOffset = 0.027679999999999996;   // m
inline constexpr double kInitialEucentricWd = 0.004;              // m
// -38 to 90.3 degrees, the lower bound one unit in the last place above the machine presets'
// (machine::kHydraTiltRange): a stage that no machine has been set on yet keeps its own value.
inline constexpr std::array<double, 2> kInitialTiltRange{-0.6632251157578452, 1.5760323145508794};
}  // namespace stage

// The stage model. A move is a start instant, a start pose, a target pose and a duration;
// the pose is computed for whatever instant the caller passes in.
struct Stage {
    Holder holder;
    Instant start{};
    StagePose start_pose{0, 0, stage::kInitialZ, 0, 0};
    StagePose target{0, 0, stage::kInitialZ, 0, 0};
    double duration = 0;  // s; 0 = at rest at `target`
    double z_offset = stage::kInitialZOffset;            // m
    double eucentric_wd = stage::kInitialEucentricWd;    // m
    std::array<double, 2> tilt_range = stage::kInitialTiltRange;  // rad, lowest and highest
    LinkState link = LinkState::Disabled;

    // The stage of a freshly created instrument, at rest since `now`.
    static Stage initial(Instant now);

    // Fraction of the current move done at `now` (1 at rest).
    double fraction(Instant now) const;
    // True while the current move has not reached its duration.
    bool moving(Instant now) const;
    // The pose at `now`; rotation follows the shorter arc. At rest (the move's time is up, or
    // it had none) exactly `target`.
    StagePose pose(Instant now) const;
    // The specimen frame's pose in the chamber with the stage at `p`: the stage's z read as a
    // height over the eucentric point, and the holder's pretilt.
    SpecimenPose specimen_pose(const StagePose& p) const {
        return SpecimenPose{p.x, p.y, eucentric_wd - (p.z - z_offset), p.tilt, p.rotation, holder.pretilt};
    }

    // Starts a move from the pose at `now` to the resolved target. Every axis limit is
    // checked on the resolved target, also for axes the move leaves unset; a refusal
    // changes nothing.
    Status move_to(const StageMove& m, Instant now);

    // Freezes the pose at `now`: start and target both become it, duration 0; `start` stays.
    void stop(Instant now);
    // Moves x, y, tilt and rotation to 0, z unchanged.
    Status home(Instant now);
    // Replaces the holder's pretilt; |pretilt| must be at most 70 deg.
    Status set_pretilt(double pretilt);
};

}  // namespace quorin

template <>
struct quorin::json::Fields<quorin::StagePose> {
    static constexpr auto list =
        std::make_tuple(field("x", &StagePose::x), field("y", &StagePose::y), field("z", &StagePose::z),
                        field("tilt", &StagePose::tilt), field("rotation", &StagePose::rotation));
};

template <>
struct quorin::json::Fields<quorin::StageMove> {
    static constexpr auto list = std::make_tuple(
        field("x", &StageMove::x), field("y", &StageMove::y), field("z", &StageMove::z),
        field("tilt", &StageMove::tilt), field("rotation", &StageMove::rotation),
        nullable("relative", &StageMove::relative));
};

// The array form of a move holds exactly five or six values; the object form may leave out
// any key. `json::write_fields` writes the six keys into an existing object (beside a tag).
template <>
struct quorin::json::Codec<quorin::StageMove> {
    static Json write(const StageMove& m);
    static Status read(const Json& j, StageMove& out);
};

template <>
struct quorin::json::EnumNames<quorin::LinkState> {
    static constexpr std::array<std::string_view, 4> names{"disabled", "unknown", "rough", "correct"};
};

template <>
struct quorin::json::Fields<quorin::Holder> {
    static constexpr auto list = std::make_tuple(field("name", &Holder::name), field("pretilt", &Holder::pretilt));
};
