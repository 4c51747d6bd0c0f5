/*
 * Works out where the stage is at whatever instant the caller passes, from a start instant, a
 * start pose, a target and a duration, so nothing has to tick the motion forward. A new move first
 * freezes the interpolated pose as its starting point and then replaces the target, which lets it
 * interrupt one under way. Requests resolve against the target, so relative moves issued during
 * travel add up. Homing is an ordinary move, and the JSON codec at the end only checks array
 * length before the generic field reader takes over.
 */
#include "core/stage.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"

namespace quorin {

std::string_view display_name(LinkState s) {
    switch (s) {
    case LinkState::Disabled: return "Disabled";
    case LinkState::Unknown: return "Unknown";
    case LinkState::Rough: return "Rough";
    case LinkState::Correct: return "Correct";
    }
    return "";
}

Stage Stage::initial(Instant now) {
    Stage s;
    s.start = now;
    return s;
}

double Stage::fraction(Instant now) const { return motion_fraction(start, duration, now); }

bool Stage::moving(Instant now) const { return in_motion(start, duration, now); }

StagePose Stage::pose(Instant now) const {
    const double f = fraction(now);
    // At rest the stage is at its target exactly, not where the interpolation rounds to.
    if (f >= 1) return target;
    StagePose p;
    p.x = start_pose.x + (target.x - start_pose.x) * f;
    p.y = start_pose.y + (target.y - start_pose.y) * f;
    p.z = start_pose.z + (target.z - start_pose.z) * f;
    p.tilt = start_pose.tilt + (target.tilt - start_pose.tilt) * f;
    // wrap() never yields -pi, so a half turn is travelled in the positive sense.
    const double d = wrap_angle(target.rotation - start_pose.rotation);
    // The sum can pass pi and is wrapped again: from 170 to -170 degrees d is 20 degrees, so at f
    // = 0.75 the sum of 185 becomes -175.
    p.rotation = wrap_angle(start_pose.rotation + d * f);
    return p;
}

Status Stage::move_to(const StageMove& m, Instant now) {
    auto resolve = [&](const std::optional<double>& v, double current) {
        if (!v) return current;
        return m.relative ? current + *v : *v;
    };
    const double x = resolve(m.x, target.x);
    const double y = resolve(m.y, target.y);
    const double z = resolve(m.z, target.z);
    const double tilt = resolve(m.tilt, target.tilt);
    const double r_unwrapped = resolve(m.rotation, target.rotation);

    QUORIN_TRY(check_range("x", x, -stage::kXyLimit, stage::kXyLimit));
    QUORIN_TRY(check_range("y", y, -stage::kXyLimit, stage::kXyLimit));
    QUORIN_TRY(check_range("z", z, stage::kZMin, stage::kZMax));
    QUORIN_TRY(check_range("tilt", tilt, tilt_range[0], tilt_range[1]));
    // Any finite rotation is accepted and wrapped; a non-finite one would leave no pose.
    if (!std::isfinite(r_unwrapped)) return SimError::out_of_range("rotation", r_unwrapped, -kPi, kPi);
    const double r = wrap_angle(r_unwrapped);

    // Taken before any member is assigned, because pose() reads the same start, duration and
    // target that are overwritten below.
    const StagePose p = pose(now);
    const double t_xy = std::hypot(x - p.x, y - p.y) / stage::kXySpeed;
    const double t_z = std::abs(z - p.z) / stage::kZSpeed;
    const double t_tilt = std::abs(tilt - p.tilt) / stage::kTiltSpeed;
    const double t_rot = std::abs(wrap_angle(r - p.rotation)) / stage::kRotationSpeed;

    // All axes share one duration, so the slowest sets it: 10 mm in x needs 2 s and 10 mm in z
    // needs 5 s, and both arrive after 5 s.
    duration = std::max({0.0, t_xy, t_z, t_tilt, t_rot});
    start_pose = p;
    target = StagePose{x, y, z, tilt, r};
    start = now;
    return {};
}

void Stage::stop(Instant now) {
    const StagePose p = pose(now);
    start_pose = p;
    target = p;
    duration = 0;
}

Status Stage::home(Instant now) {
    // z stays absent and so resolves to the current target: a z travel under way still ends where
    // it was heading.
    StageMove m;
    m.x = 0.0;
    m.y = 0.0;
    m.tilt = 0.0;
    m.rotation = 0.0;
    return move_to(m, now);
}

Status Stage::set_pretilt(double pretilt) {
    QUORIN_TRY(check_range("pretilt", pretilt, -stage::kPretiltLimit, stage::kPretiltLimit));
    holder.pretilt = pretilt;
    return {};
}

}  // namespace quorin

namespace quorin::json {

Json Codec<StageMove>::write(const StageMove& m) {
    Json obj = Json::object();
    write_fields(m, obj);
    return obj;
}

Status Codec<StageMove>::read(const Json& j, StageMove& out) {
    if (j.is_array() && j.size() != 5 && j.size() != 6)
        return invalid_length(j.size(), "an array of 5 to 6 elements");
    return read_fields(j, out);
}

}  // namespace quorin::json
