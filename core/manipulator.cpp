/*
 * Models the needle as a timed straight move: a start point, a target, a start time and a
 * duration, from which the position at a given instant is computed on demand. Inserting,
 * retracting and stopping first read the current tip and then rewrite those fields, so a new move
 * begins where the old one had got to. A carried piece blocks rotation and adaptor changes. The
 * state snapshot gathers all this for one instant, and the codec at the end turns it into JSON.
 */
#include "core/manipulator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "core/numeric.hpp"

namespace quorin {

namespace {

constexpr char kNotInserted[] = "先插入 EasyLift";
constexpr char kNotInPlace[] = "针还没插到位：等插入完成（或再按一次插入）再移动";
constexpr char kRotateCarrying[] = "带着块不能转针，要在提起前转";
constexpr char kAdaptorCarrying[] = "针上带着块，先放下再装卸铜块";
constexpr char kZNotLinked[] =
    "Z 还没正确链接：先在样品上对好焦，再按 Link Z to FWD（状态要变成「粗略」或「正确」）";
constexpr char kWdPrefix[] = "SEM WD 现在 ";
constexpr char kWdSuffix[] = " mm，要大于 3.7 mm（台子移到 Z≈4 mm 的共心位并对焦）";
constexpr char kInsertRefused[] = "EasyLift 插不进去：";
constexpr char kReasonJoin[] = "；";

constexpr double kMinInsertWd = 0.0037;  // m

double distance(const Vec3& a, const Vec3& b) { return (a - b).length(); }

// IEEE total order key: negative values reversed, -0 below +0, NaN at the ends.
std::int64_t total_order_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    // The raw bits of negative doubles grow with magnitude, so flipping the lower 63 bits puts
    // -2.0 below -1.0. For -0.0 the result is -1, just under the 0 of +0.0.
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

// Tries the eight corners of a box centred `kAdaptorOffset` from the tip, against the needle axis,
// and returns the one with the smallest z. The three low bits of `k` pick the signs: k = 5 takes
// plus, minus, plus.
Vec3 manipulator::adaptor_corner(const Vec3& tip) {
    const Vec3 c = tip - needle_axis * kAdaptorOffset;
    const Vec3 back = -needle_axis;
    Vec3 best;
    for (int k = 0; k < 8; ++k) {
        const double a = (k & 1) ? kAdaptorHalfLength : -kAdaptorHalfLength;
        const double b = (k & 2) ? kAdaptorHalfWidth : -kAdaptorHalfWidth;
        const double cc = (k & 4) ? kAdaptorHalfWidth : -kAdaptorHalfWidth;
        const Vec3 corner = c + back * a + adaptor_u * b + adaptor_v * cc;
        // The first corner is taken unconditionally, so the default value of `best` never
        // competes; on equal heights the earlier corner stays.
        if (k == 0 || total_order_key(corner.z) < total_order_key(best.z)) best = corner;
    }
    return best;
}

Manipulator Manipulator::initial(Instant now) {
    Manipulator m;
    m.start = now;
    return m;
}

double Manipulator::fraction(Instant now) const { return motion_fraction(start, duration, now); }

bool Manipulator::moving(Instant now) const { return in_motion(start, duration, now); }

Vec3 Manipulator::tip(Instant now) const {
    const double f = fraction(now);
    // At rest the tip is at its target exactly, not where the interpolation rounds to.
    if (f >= 1) return target;
    return start_tip + (target - start_tip) * f;
}

// `from` and `to` are references read again for the duration, after the fields are written. So
// `from` must not be `target` itself, nor `to` be `start_tip`, or the distance would come out as
// zero.
void Manipulator::start_move(const Vec3& from, const Vec3& to, double speed, Instant now) {
    start_tip = from;
    target = to;
    duration = distance(to, from) / speed;
    start = now;
}

Status Manipulator::insert(bool z_linked, double sem_wd, Instant now) {
    const Vec3 p = tip(now);
    // With the needle already in, a repeated insert skips the focus checks and only brings a tip
    // that is out of reach back to the park point.
    if (inserted) {
        if (distance(p, manipulator::park_point) > manipulator::kTravelRadius)
            start_move(p, manipulator::park_point, manipulator::kInsertSpeed, now);
        return {};
    }
    // Both conditions are tested before refusing, so one message can name both reasons.
    std::string reasons;
    if (!z_linked) reasons += kZNotLinked;
    // Written as a negated comparison so that NaN is refused too; exactly 3.7 mm is also refused.
    if (!(sem_wd > kMinInsertWd)) {
        char mm[64];
        std::snprintf(mm, sizeof mm, "%.3f", sem_wd * 1000.0);
        if (!reasons.empty()) reasons += kReasonJoin;
        reasons += kWdPrefix;
        reasons += mm;
        reasons += kWdSuffix;
    }
    if (!reasons.empty()) return SimError::message(kInsertRefused + reasons);
    inserted = true;
    touch = false;
    start_move(p, insert_position, manipulator::kInsertSpeed, now);
    return {};
}

void Manipulator::retract(Instant now) {
    if (!inserted) return;
    const Vec3 p = tip(now);
    // Remembers where the next insertion should end. A tip outside the travel radius, for example
    // halfway through inserting, is replaced by the park point, so that the next insertion ends
    // where `check_move` accepts it.
    insert_position =
        distance(p, manipulator::park_point) <= manipulator::kTravelRadius ? p : manipulator::park_point;
    inserted = false;
    touch = false;
    start_move(p, manipulator::retracted_point, manipulator::kInsertSpeed, now);
}

// Tests the present tip before the destination, so a needle still on its way in is refused
// whatever the target. On success it returns the current tip.
Result<Vec3> Manipulator::check_move(const Vec3& t, Instant now) const {
    if (!inserted) return SimError::refused(kNotInserted);
    const Vec3 p = tip(now);
    if (distance(p, manipulator::park_point) > manipulator::kTravelRadius) return SimError::refused(kNotInPlace);
    QUORIN_TRY(check_range("needle travel", distance(t, manipulator::park_point), 0, manipulator::kTravelRadius));
    return p;
}

Status Manipulator::move_to(Vec3& t, Instant now) {
    return move_to(t, [](const Vec3&) { return 1.0; }, now);
}

void Manipulator::stop(Instant now) {
    const Vec3 p = tip(now);
    // With both ends at the same point, the interpolation yields that point whatever the time, so
    // `start` can stay as it is.
    start_tip = p;
    target = p;
    duration = 0;
}

Status Manipulator::rotate(double r) {
    if (carried) return SimError::refused(kRotateCarrying);
    // A non-finite angle has no step to snap to.
    if (!std::isfinite(r)) return SimError::out_of_range("rotation", r, -kPi, kPi);
    // A turn is a whole number of steps, so whole turns taken off first change nothing that
    // matters; they keep the count of steps (and the angle made back from it) finite.
    if (std::abs(r) > manipulator::kUnreducedTurn) r = std::fmod(r, 2 * kPi);
    // Rounds to whole steps before wrapping: 2.4 steps become 2, and -2.5 become -3.
    rotation = wrap_angle(round_half_away(r / manipulator::kRotationStep) * manipulator::kRotationStep);
    return {};
}

Status Manipulator::set_adaptor(bool on) {
    if (carried) return SimError::refused(kAdaptorCarrying);
    adaptor = on;
    return {};
}

ManipulatorState Manipulator::state(Instant now) const {
    ManipulatorState s;
    s.status = inserted ? NeedleStatus::Inserted : NeedleStatus::Retracted;
    s.moving = moving(now);
    s.tip = tip(now);
    s.rotation = rotation;
    s.carrying = carried.has_value();
    s.touch = touch;
    s.adaptor = adaptor;
    s.event = event;
    // Uses the tip stored above, so corner and tip belong to the same instant.
    if (adaptor) s.adaptor_corner = manipulator::adaptor_corner(s.tip);
    if (carried) {
        const CarriedPiece& c = *carried;
        // The share of the joint still holding: 1 at no swing, 0.5 at `swung` 0.25, and 0 from 0.5
        // upwards, where the clamp keeps the capacities from going negative.
        const double k = std::fmax(1.0 - 2.0 * c.swung, 0.0);
        mechanics::Load load;
        load.mass = c.mass;
        load.weight = 9.81 * c.mass;
        load.force_capacity = k * c.area * c.strength;
        // Treats the joint as a square of side √area, whose section modulus is side³/6: an area of
        // 4 µm² gives a side of 2 µm and 8/6 µm³.
        load.moment_capacity = k * std::pow(c.area, 1.5) * c.strength / 6.0;
        load.force = c.force;
        load.moment = c.moment;
        load.swung = c.swung;
        s.load = load;
    }
    return s;
}

}  // namespace quorin

namespace quorin::json {

namespace {
Json point(const Vec3& v) { return Json::array({Codec<double>::write(v.x), Codec<double>::write(v.y), Codec<double>::write(v.z)}); }
}  // namespace

Json Codec<ManipulatorState>::write(const ManipulatorState& s) {
    Json o = Json::object();
    o["status"] = Codec<NeedleStatus>::write(s.status);
    o["moving"] = s.moving;
    o["tip"] = point(s.tip);
    o["rotation"] = Codec<double>::write(s.rotation);
    o["carrying"] = s.carrying;
    o["touch"] = s.touch;
    o["adaptor"] = s.adaptor;
    o["event"] = Codec<std::optional<std::string>>::write(s.event);
    // Without an adaptor the key is still written, as null.
    o["adaptor_corner"] = s.adaptor_corner ? point(*s.adaptor_corner) : Json(nullptr);
    o["clearance"] = Codec<std::optional<double>>::write(s.clearance);
    o["load"] = Codec<std::optional<mechanics::Load>>::write(s.load);
    return o;
}

}  // namespace quorin::json
