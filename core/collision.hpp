// Probe points of the chamber hardware a moving stage can run into: the SEM pole piece, the
// FIB lens, an inserted gas-injection nozzle and an inserted lift-out needle. The points are
// fixed in the chamber frame (origin at the eucentric point, z up the SEM column, the FIB
// column in the y-z plane on the -y side).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/geometry.hpp"
#include "core/json.hpp"
#include "core/machine.hpp"

namespace quorin {

// The hardware a probe belongs to, in order of precedence when several touch at once.
enum class Hardware : std::uint8_t { SemPolePiece, FibLens, GisNozzle, EasyliftNeedle };

// One probe point (chamber frame, m) and the hardware it belongs to.
struct Probe {
    Hardware hardware = Hardware::SemPolePiece;
    Vec3 point;

    bool operator==(const Probe&) const = default;
};

namespace collision {
// Unit vector along the GIS nozzle, away from the eucentric point.
inline constexpr Vec3 gis_axis{-0.5529383808728129, 0.5529383808728129, 0.6233123566202617};
// The nozzle tip, 0.25 mm out along gis_axis.
inline constexpr Vec3 gis_tip{0.00025 * -0.5529383808728129, 0.00025 * 0.5529383808728129,
                              0.00025 * 0.6233123566202617};

inline constexpr std::size_t kBaseProbeCount = 50;  // pole piece and lens
inline constexpr std::size_t kMaxProbeCount = 62;   // with both GIS and needle in

// n points on a circle: centre + radius * (cos(phi_i) u + sin(phi_i) v), phi_i = 2 pi i / n.
std::vector<Vec3> ring(const Vec3& centre, const Vec3& u, const Vec3& v, double radius, std::size_t n);

// The probes for the machine geometry and the inserted hardware, in precedence order:
// 37 pole-piece points, 13 lens points, then 6 nozzle points when `gis_inserted` and 6 needle
// points when `needle_tip` is given.
std::vector<Probe> probes(const Machine& machine, bool gis_inserted, std::optional<Vec3> needle_tip);
// The same into `out` (cleared first), reusing its storage.
void probes_into(std::vector<Probe>& out, const Machine& machine, bool gis_inserted,
                 std::optional<Vec3> needle_tip);
}  // namespace collision

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::Hardware> {
    static constexpr std::array<std::string_view, 4> names{"sem_pole_piece", "fib_lens", "gis_nozzle",
                                                           "easylift_needle"};
};
