// The EasyLift lift-out needle: insertion along a fixed axis, small moves within a sphere
// around the park point that stop at the first contact the caller reports, retraction, and
// the state lift-out needs (the carried piece, cuts, the copper adaptor, rotation, notice).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/mechanics.hpp"
#include "core/scene.hpp"
#include "core/time.hpp"

namespace quorin {

namespace manipulator {
// Unit vector from the needle tip back along the needle; the insertion direction.
inline constexpr Vec3 needle_axis{0.679558430483668, 0.4497077848788979, 0.5796233671772462};
// Where an inserted needle rests, 0.2 mm above the eucentric point.
inline constexpr Vec3 park_point{0, 0, 0.0002};
// Where the retracted needle waits: park_point + 0.015 * needle_axis.
inline constexpr Vec3 retracted_point{0.01019337645725502, 0.006745616773183468, 0.008894350507658693};
// Adaptor frame: -needle_axis, u (horizontal, z x needle_axis normalised) and v = u x needle_axis.
inline constexpr Vec3 adaptor_u{-0.5518669008484454, 0.8339322057265398, 0};
inline constexpr Vec3 adaptor_v{0.48336659308076496, 0.31987495130344734, -0.8148845023818475};
inline constexpr double kAdaptorOffset = 9e-6;      // m, block centre in front of the tip
inline constexpr double kAdaptorHalfLength = Needle::kAdaptorHalf[0];  // m, along the needle axis
inline constexpr double kAdaptorHalfWidth = Needle::kAdaptorHalf[1];   // m, along u and v

inline constexpr double kTravelRadius = 0.002;  // m, around the park point
inline constexpr double kInsertSpeed = 0.005;   // m/s, insertion and retraction
inline constexpr double kStepSpeed = 5e-5;      // m/s, moves of an inserted needle
inline constexpr int kPathSamples = 64;
inline constexpr double kRotationStep = 0.003490658503988659;  // rad, 0.2 deg
// Rotations larger than this (rad) are reduced by whole turns before they are snapped.
inline constexpr double kUnreducedTurn = 1e6;

// The lowest corner of the adaptor block for a tip position (the earliest corner on ties);
// the needle's rotation does not enter.
Vec3 adaptor_corner(const Vec3& tip);
}  // namespace manipulator

// The piece welded to the needle. Vectors "in the needle frame" are relative to the tip,
// with the chamber axes turned back by the needle's rotation about its axis.
struct CarriedPiece {
    std::size_t body = 0;          // index into the scene's bodies
    std::array<Vec3, 3> frame{};   // axes of the piece coordinates in the needle frame
    Vec3 offset;                   // m, origin of the piece coordinates from the tip, needle frame
    double area = 0;               // m², effective weld area
    double strength = 0;           // Pa, weld strength
    double swung = 0;              // rad, swing about the weld since lift-out
    Vec3 weld_point;               // m, weld position from the tip, needle frame
    double mass = 0;               // kg
    double force = 0;              // N, on the weld at the last contact
    double moment = 0;             // N·m, on the weld at the last contact

    bool operator==(const CarriedPiece&) const = default;
};

enum class NeedleStatus : std::uint8_t { Retracted, Inserted };

// The needle's part of the state snapshot.
struct ManipulatorState {
    NeedleStatus status = NeedleStatus::Retracted;
    bool moving = false;
    Vec3 tip;
    double rotation = 0;
    bool carrying = false;
    bool touch = false;
    bool adaptor = false;
    std::optional<std::string> event;
    std::optional<Vec3> adaptor_corner;
    std::optional<double> clearance;  // left empty here; the snapshot fills it
    std::optional<mechanics::Load> load;

    bool operator==(const ManipulatorState&) const = default;
};

// The manipulator model. A move is a start instant, start and target tips and a duration,
// evaluated at the instant the caller passes in. Positions are chamber coordinates (m).
struct Manipulator {
    std::optional<CarriedPiece> carried;
    std::vector<Edit> cuts;  // shapes cut out of the needle and adaptor, needle frame
    std::optional<std::string> event;
    Instant start{};
    Vec3 start_tip = manipulator::retracted_point;
    Vec3 target = manipulator::retracted_point;
    double duration = 0;  // s; 0 = at rest at `target`
    double rotation = 0;  // rad, about the needle axis, in (-pi, pi]
    Vec3 insert_position = manipulator::park_point;
    bool inserted = false;
    bool touch = false;  // the last move was stopped by contact
    bool adaptor = false;

    // The manipulator of a freshly created instrument, retracted and at rest since `now`.
    static Manipulator initial(Instant now);

    double fraction(Instant now) const;
    bool moving(Instant now) const;
    // The tip at `now`, on the straight line of the move; at rest exactly `target`.
    Vec3 tip(Instant now) const;

    // Inserts the needle (needs the Z link rough or correct and the SEM working distance
    // above 3.7 mm), or brings an inserted needle that strayed over 2 mm back to the park point.
    Status insert(bool z_linked, double sem_wd, Instant now);
    // Takes the needle out towards the retracted point; nothing when not inserted.
    void retract(Instant now);

    // Moves the tip towards `target` at 50 µm/s. `path_test(q)` gives a signed clearance
    // (m) of the needle with the tip at q, negative on contact; the path is sampled 64 times
    // (never the start, always the end) and the move ends one sample before the first
    // contact. On success `target` holds the end point the needle will reach.
    template <class PathTest>
    Status move_to(Vec3& target, PathTest&& path_test, Instant now);
    // The same without a path test: the needle goes all the way.
    Status move_to(Vec3& target, Instant now);

    // Freezes the tip at `now`.
    void stop(Instant now);
    // Sets the rotation about the needle axis, snapped to 0.2 deg steps (halves away from
    // zero) and wrapped into (-pi, pi]; refused while a piece is carried.
    Status rotate(double rotation);
    // Fits or removes the copper adaptor; refused while a piece is carried.
    Status set_adaptor(bool on);

    ManipulatorState state(Instant now) const;

private:
    // Checks a move to `t` at `now`; gives the tip at `now`.
    Result<Vec3> check_move(const Vec3& t, Instant now) const;
    void start_move(const Vec3& from, const Vec3& to, double speed, Instant now);
};

template <class PathTest>
Status Manipulator::move_to(Vec3& t, PathTest&& path_test, Instant now) {
    QUORIN_TRY_ASSIGN(p, check_move(t, now));
    touch = false;
    const Vec3 d = t - p;
    Vec3 end = t;
    for (int i = 1; i <= manipulator::kPathSamples; ++i) {
        const Vec3 q = p + d * static_cast<double>(i) / static_cast<double>(manipulator::kPathSamples);
        if (path_test(q) < 0) {
            end = p + d * static_cast<double>(i - 1) / static_cast<double>(manipulator::kPathSamples);
            touch = true;
            break;
        }
    }
    t = end;
    start_move(p, end, manipulator::kStepSpeed, now);
    return {};
}

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::NeedleStatus> {
    static constexpr std::array<std::string_view, 2> names{"retracted", "inserted"};
};

// Written only: every key present, empty optionals as null, points as [x, y, z].
template <>
struct quorin::json::Codec<quorin::ManipulatorState> {
    static Json write(const ManipulatorState& s);
};
