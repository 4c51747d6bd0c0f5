/*
 * Turns the machine geometry into a flat list of hardware-tagged points in the chamber frame.
 * `probes_into` places the pole piece and lens centres from the two working distances and the
 * column angle, puts rings around them, then appends a straight row of points for each inserted
 * tool. The append order is the hardware's order of precedence, so it has to be kept. `probes`
 * does the same into a fresh vector, while `ring` builds a circle of any point count.
 */
#include "core/collision.hpp"

#include <cmath>

#include "core/manipulator.hpp"
#include "core/numeric.hpp"

namespace quorin::collision {

namespace {

// Tied to the counts in the header together with `kLinePoints`: 1 + 3 · 12 pole points and 1 + 12
// lens points make 50, and two rows of 6 bring the list to 62.
constexpr std::size_t kRingPoints = 12;
constexpr std::array<double, 3> kPoleRingRadii{0.001, 0.002, 0.003};  // m
constexpr double kLensRingRadius = 0.002;                              // m
constexpr double kNozzleStep = 0.0005;                                 // m along gis_axis
constexpr double kNeedleStep = 0.0002;                                 // m along needle_axis
constexpr int kLinePoints = 6;

Vec3 ring_point(const Vec3& centre, const Vec3& u, const Vec3& v, double radius, std::size_t i, std::size_t n) {
    const double phi = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
    return centre + (u * std::cos(phi) + v * std::sin(phi)) * radius;
}

// cos and sin of the angles of a 12-point ring, shared by every ring of one list.
struct RingAngles {
    std::array<double, kRingPoints> cos{}, sin{};
    RingAngles() {
        for (std::size_t i = 0; i < kRingPoints; ++i) {
            const double phi = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(kRingPoints);
            cos[i] = std::cos(phi);
            sin[i] = std::sin(phi);
        }
    }
};

void add_ring(std::vector<Probe>& out, const RingAngles& a, Hardware h, const Vec3& centre, const Vec3& u,
              const Vec3& v, double radius) {
    for (std::size_t i = 0; i < kRingPoints; ++i)
        out.push_back({h, centre + (u * a.cos[i] + v * a.sin[i]) * radius});
}

}  // namespace

std::vector<Vec3> ring(const Vec3& centre, const Vec3& u, const Vec3& v, double radius, std::size_t n) {
    std::vector<Vec3> pts;
    pts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pts.push_back(ring_point(centre, u, v, radius, i, n));
    return pts;
}

void probes_into(std::vector<Probe>& out, const Machine& machine, bool gis_inserted,
                 std::optional<Vec3> needle_tip) {
    out.clear();
    out.reserve(kMaxProbeCount);
    static const RingAngles angles;  // a constant table, computed once

    const Vec3 pole{0, 0, machine.sem_wd};
    out.push_back({Hardware::SemPolePiece, pole});
    for (double r : kPoleRingRadii) add_ring(out, angles, Hardware::SemPolePiece, pole, Vec3{0, 1, 0}, Vec3{-1, 0, 0}, r);

    const double s = std::sin(machine.column_angle);
    const double c = std::cos(machine.column_angle);
    // The centre lies `fib_wd` from the origin along (0, −s, c). The ring's axes (0, −c, −s) and
    // (−1, 0, 0) are both at right angles to that direction, so the ring faces along the column.
    const Vec3 lens{0, -machine.fib_wd * s, machine.fib_wd * c};
    out.push_back({Hardware::FibLens, lens});
    add_ring(out, angles, Hardware::FibLens, lens, Vec3{0, -c, -s}, Vec3{-1, 0, 0}, kLensRingRadius);

    // The row starts at the tip itself (k = 0) and ends 5 · 0.5 mm = 2.5 mm behind it.
    if (gis_inserted)
        for (int k = 0; k < kLinePoints; ++k)
            out.push_back({Hardware::GisNozzle, gis_tip + gis_axis * (k * kNozzleStep)});

    if (needle_tip)
        for (int k = 0; k < kLinePoints; ++k)
            out.push_back({Hardware::EasyliftNeedle, *needle_tip + manipulator::needle_axis * (k * kNeedleStep)});
}

std::vector<Probe> probes(const Machine& machine, bool gis_inserted, std::optional<Vec3> needle_tip) {
    std::vector<Probe> out;
    probes_into(out, machine, gis_inserted, needle_tip);
    return out;
}

}  // namespace quorin::collision
