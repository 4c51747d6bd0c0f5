// Patterning: the patterns the trainee draws on the ion image, the planner that turns them
// into a job, and the read-only views of a job at an instant (progress, the scene edits made
// so far, the ion charge delivered). Also the invisible milling that imaging with the ion
// beam does, and the carrying of cuts onto lifted pieces.
//
// A job is never advanced: every view takes the instant it is asked for, and the steps run
// one after another in pattern order at `speed` simulated seconds per second.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/application.hpp"
#include "core/error.hpp"
#include "core/geometry.hpp"
#include "core/gis.hpp"
#include "core/json.hpp"
#include "core/materials.hpp"
#include "core/scene.hpp"
#include "core/time.hpp"

namespace quorin {

enum class PatternShape : std::uint8_t { Rectangle, RegularCrossSection, CleaningCrossSection, Line, Circle };

// One milling or deposition pattern, in the ion image plane: `centre` from the image centre
// (x right, y up), `size` [w, h], the pattern's own axes turned by `rotation` (counter-
// clockwise as the image is shown).
struct Pattern {
    PatternShape shape = PatternShape::Rectangle;
    std::array<double, 2> centre{};  // m
    std::array<double, 2> size{};    // m
    double depth = 0;                // m
    std::optional<Gas> gas;
    double rotation = 0;  // rad
    std::optional<AppFile> application;
    std::optional<double> dwell_time;  // s
    std::optional<double> overlap;     // fraction of the probe diameter
    double refresh_time = 0;           // s

    bool operator==(const Pattern&) const = default;
};

// What planning predicts for one pattern.
struct PatternEstimate {
    double seconds = 0;          // simulated time of the pattern
    double current_density = 0;  // A/m² over the effective area
    double loop_time = 0;        // s per pass
    double passes = 0;           // seconds / loop_time, not rounded
    double result_depth = 0;     // m; a deposit's thickness, negative when it mills instead
    std::optional<double> deposition_efficiency;  // depositions only

    bool operator==(const PatternEstimate&) const = default;
};

// The ion image frame the patterns are placed in: the ray start of the image centre, unit
// image-right and image-up vectors and the unit beam direction, all in specimen coordinates.
struct PatternFrame {
    Vec3 origin;
    Vec3 u;
    Vec3 v;
    Vec3 dir;
};

// The ion beam values a job is planned with.
struct PatternBeam {
    double current = 0;         // A
    double probe_diameter = 0;  // m
    IonSpecies species = IonSpecies::Xe;
};

namespace patterning {

// A pattern's footprint is surveyed in bands across its height and cells along its width.
inline constexpr std::size_t kBands = 8;
inline constexpr std::size_t kCells = 32;
// The most cuts or deposits one planned pattern makes (a milled cross-section lines its face
// besides, with at most one box per cut of its deepest slice). Every edit costs in every traced
// ray, so where the surface under a pattern varies more than that many boxes can follow,
// neighbouring cells of a band are merged over a wider spread of heights until the pattern fits.
inline constexpr std::size_t kMaxEdits = 128;

}  // namespace patterning

// Depth below a step's `top` of the highest sampled surface point of each cell, band by band
// (+inf: no hit).
using CellTops = std::array<std::array<double, patterning::kCells>, patterning::kBands>;

// The surface under part of a pattern as a plane: its depth along the beam below a step's
// `top` at s along u' and t along v' from the pattern centre is top + slope[0]·s + slope[1]·t.
struct SurfacePlane {
    double top = 0;
    std::array<double, 2> slope{};

    double at(double s, double t) const {
        if (slope[0] == 0 && slope[1] == 0) return top;
        return top + slope[0] * s + slope[1] * t;
    }
    bool operator==(const SurfacePlane&) const = default;
};

// A run of neighbouring cells [from, to) of a band and the surface it hangs from.
struct CellRun {
    int from = 0;
    int to = 0;
    SurfacePlane surface;

    bool operator==(const CellRun&) const = default;
};

// A band cut into runs along the width; only the first `count` runs are set.
struct CellRuns {
    std::array<CellRun, patterning::kCells> run{};
    int count = 0;

    bool operator==(const CellRuns&) const = default;
};

// Relative precursor flux available for a deposition gas now; nothing when unknown (taken as 1).
using GasSupply = std::function<std::optional<double>(Gas)>;

// One planned pattern. Points are in specimen coordinates, lengths in metres.
struct Planned {
    Pattern pattern;
    PatternEstimate estimate;
    Vec3 top;                // on the central beam line at the highest sampled surface point
    Vec3 axis_u;             // image right turned by the rotation
    Vec3 axis_v;             // image up turned by the rotation
    Vec3 dir;                // beam direction
    std::array<double, patterning::kBands> band_tops{};  // depth of each band's highest point below `top` (+inf: no hit)
    // Each band cut into cells along the width: a cut or deposit is a box per run of
    // neighbouring cells whose tops lie within `cell_spread` of each other, hung from the run's
    // highest point, so it follows the surface along the width as well as across it. A band
    // whose cells all lie within the spread is one box at its `band_tops` height.
    CellTops cell_tops{};
    double cell_spread = 0;  // m
    // Where the surface under the pattern leans against the beam and is a plane piece by
    // piece: each band's runs of cells, each hung from the plane fitted through its crossings,
    // so that its boxes' tops and floors follow the surface (the bands of a group that lie on
    // one plane hold the same single run). Otherwise none for every band: the boxes hang level
    // from `cell_tops`.
    std::array<std::optional<CellRuns>, patterning::kBands> surfaces{};
    // Where the surface leans against the beam but is not a plane piece by piece: its depth
    // below `top` at every node of the footprint's fine grid (`Footprint::fine`: row r at
    // t = −b + r·b/(8·Drape::kRefine) across, column c at s = −a + c·a/(16·Drape::kRefine)
    // along the width; row-major), cleaned of samples that stand out of their neighbours and
    // filled in where no ray was traced or hit. Every band's cut or deposit is then draped over
    // it (`Edit::draped_box`). None otherwise. Shared by the copies of a job.
    std::shared_ptr<const std::vector<double>> drape;
    double probe_diameter = 0;
    double seconds = 0;
    double signed_depth = 0;    // milled depth, or deposit thickness (negative: the deposition mills)
    double sputter_volume = 0;  // m³ of platinum_sputter milled when complete
    Vec3 centre;                // pattern centre in the image plane
    double half_u = 0;
    double half_v = 0;
    Material material = Material::Void;  // just under the reference hit
    std::optional<Material> deposit;     // what a deposition grows; none when milling
};

// Progress of a job.
struct JobStatus {
    std::uint32_t current = 0;  // index of the running step
    std::uint32_t count = 0;
    double progress = 0;          // 0..1 of the whole job
    double current_progress = 0;  // 0..1 of the running step
    double elapsed = 0;           // simulated seconds done, at most `total`
    double total = 0;             // simulated seconds of the whole job

    bool operator==(const JobStatus&) const = default;
};

// The ion charge one milling step has delivered, and where.
struct Exposure {
    Vec3 centre;
    Vec3 axis_u;
    Vec3 axis_v;
    Vec3 dir;
    double half_u = 0;  // m
    double half_v = 0;  // m
    double charge = 0;  // C
    IonSpecies species = IonSpecies::Xe;
};

// A patterning job: its steps in pattern order and what it was planned with.
struct Job {
    std::vector<Planned> steps;
    Instant start{};
    double current = 0;         // A
    double probe_diameter = 0;  // m
    IonSpecies species = IonSpecies::Xe;
    double speed = 1;  // simulated seconds per second

    // Plans `patterns` on `scene` (read only). Refusals, in order: an empty list; a speed
    // outside [1, 10000]; a beam current or probe diameter that is not positive and finite;
    // then per pattern its depth, its centre, size (1 nm to 1 m), rotation, dwell time (1 ns to
    // 1e6 s), overlap and refresh time (zero, negative, non-finite or vanishing values that
    // would give a job without end or an estimate that is not finite), and a footprint that
    // misses the sample. The first refusal ends planning.
    static Result<Job> plan(const std::vector<Pattern>& patterns, const Scene& scene, const PatternFrame& frame,
                            const PatternBeam& beam, double speed, const GasSupply& gas_supply, Instant now);

    // Simulated seconds done at `now` (0 before the start).
    double simulated(Instant now) const;
    // Sum of the steps' seconds, in step order.
    double total() const;
    // min(simulated / total, 1); 1 when the quotient is not a number.
    double progress(Instant now) const;

    JobStatus status(Instant now) const;
    // The scene edits the job has made by `now`, in step order.
    std::vector<Edit> edits(Instant now) const;
    // Appends the edits made by `now` to `out` (no other allocation than its growth).
    void append_edits(Instant now, std::vector<Edit>& out) const;
    // Appends the edits made after `simulated_seconds` of the job (all of them from `total()` on).
    void append_edits_at(double simulated_seconds, std::vector<Edit>& out) const;
    // One exposure per milling step that has run by `now`, in step order.
    std::vector<Exposure> exposures(Instant now) const;
    // Volume of platinum_sputter milled by `now` (m³): each step's share of its planned volume.
    double sputter_volume(Instant now) const;
    // The estimates of every step, in step order.
    std::vector<PatternEstimate> estimates() const;
};

namespace patterning {

// Planner limits.
inline constexpr double kMaxDepth = 2e-4;  // m
inline constexpr double kMinSpeed = 1;
inline constexpr double kMaxSpeed = 10000;

// The gas a pattern uses: its application file decides first, else its own `gas`.
std::optional<Gas> gas_of(const Pattern& p);
// True when the pattern grows material (its gas is one of the four deposition gases).
bool is_deposition(const Pattern& p);
// True when the pattern mills with enhanced etch.
bool is_enhanced(const Pattern& p);
// Dwell time and overlap the planner applies when the pattern leaves them out.
double effective_dwell_time(const Pattern& p);
double effective_overlap(const Pattern& p);

// Thickness (m) of the coat that each cubic metre of milled sputter coat spreads into over the
// sample: one unit in the last place below 2.2e6 per square metre.
inline constexpr double kSpreadPerVolume = 2199999.9999999995;

// The platinum_sputter coat that the sputter coat a job has milled by `now` spreads into;
// none when it milled none.
std::optional<Edit> spread_coat(const Job& job, Instant now);

// The gas supply of the gas injection system at `now`: for a gas, its port's flux at `now`
// times its flow / 100. The returned function refers to `gis`, which must outlive it.
GasSupply gis_supply(const Gis& gis, Instant now);

// Where a pattern's beam lands: what the footprint's rays found. It depends on the pattern's
// shape, place, size and rotation and on whether it deposits, not on its depth.
struct Footprint {
    Vec3 axis_u, axis_v, dir;
    Vec3 p0;   // pattern centre in the image plane
    Vec3 ref;  // reference hit
    double a = 0, b = 0;
    double d_min = 0;
    std::array<double, kBands> band_min{};
    double cos_i = 1;
    Material material = Material::Void;
    CellTops cell_min{};  // per band and cell along the width; each band's minimum when not surveyed
    // Depth below p0 of every sample where the surface crosses its ray (closer than the trace
    // stops), row r (at t = −b + r·b/8) by column c (at s = −a + c·a/16); +inf: no hit, NaN:
    // not traced (the columns between every fourth when the cells were not surveyed).
    std::array<double, (2 * kBands + 1) * (kCells + 1)> crossings{};
    // Where neighbouring crossings step apart (against the surface's median slopes) or a ray
    // missed, the spans around them traced Drape::kRefine times finer: the crossings on the
    // fine grid of kFineRows rows by kFineColumns columns (row-major, row r at
    // t = −b + r·b/(8·Drape::kRefine), column c at s = −a + c·a/(16·Drape::kRefine)); NaN
    // where not traced, +inf: no hit. Empty when nothing was.
    static constexpr std::size_t kFineRows = 2 * kBands * Drape::kRefine + 1;
    static constexpr std::size_t kFineColumns = kCells * Drape::kRefine + 1;
    std::vector<double> fine;
};

// What the imaging damage of one field needs that does not change while the scene, frame and
// beam stay the same: the field, its surveyed footprint and the time to mill it 1e-7 m deep.
struct DamageSurvey {
    Pattern field;
    Footprint footprint;
    double reference_seconds = 0;
};

// Surveys the imaged field (`field_width` wide, two thirds of that high); none when the
// planner refuses the field.
std::optional<DamageSurvey> survey_damage(const Scene& scene, const PatternFrame& frame, const PatternBeam& beam,
                                          double field_width);
// The milling of a surveyed field imaged from `since` to `now`, as below.
std::vector<Edit> imaging_damage(const DamageSurvey& survey, const Scene& scene, const PatternBeam& beam,
                                 Instant since, Instant now);

// The milling the imaging ion beam has done to its field between `since` and `now`: a
// rectangle centred on the image, `field_width` wide and two thirds of that high, milled to
// the depth the imaging time gives (at most the planner's depth limit). Empty when less than
// 3e-10 m, when `now` is not after `since`, or when the planner refuses the field.
std::vector<Edit> imaging_damage(const Scene& scene, const PatternFrame& frame, const PatternBeam& beam,
                                 double field_width, Instant since, Instant now);

}  // namespace patterning

namespace state {

// Every lifted piece the edits refer to, in edit order: (index, a copy of the body) for each
// body reference whose index is below the scene's number of bodies.
std::vector<std::pair<std::size_t, Body>> pieces(const std::vector<Edit>& edits, const Scene& scene);

// The removals and additions among `edits` carried into the cut-time coordinates of each
// listed piece their bounding sphere reaches, as (piece index, edit) pairs in edit order, then
// piece order.
std::vector<std::pair<std::size_t, Edit>> into_pieces(const std::vector<Edit>& edits,
                                                      const std::vector<std::pair<std::size_t, Body>>& pieces);

}  // namespace state

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::PatternShape> {
    static constexpr std::array<std::string_view, 5> names{"rectangle", "regular_cross_section",
                                                           "cleaning_cross_section", "line", "circle"};
};
template <>
struct quorin::json::Fields<quorin::Pattern> {
    using T = quorin::Pattern;
    static constexpr auto list = std::make_tuple(
        field("shape", &T::shape), field("centre", &T::centre), field("size", &T::size), field("depth", &T::depth),
        field("gas", &T::gas), defaulted("rotation", &T::rotation), field("application", &T::application),
        field("dwell_time", &T::dwell_time), field("overlap", &T::overlap),
        defaulted("refresh_time", &T::refresh_time));
};
// Estimates are only written.
template <>
struct quorin::json::Codec<quorin::PatternEstimate> {
    static Json write(const quorin::PatternEstimate& e) {
        Json j = Json::object();
        j["seconds"] = Codec<double>::write(e.seconds);
        j["current_density"] = Codec<double>::write(e.current_density);
        j["loop_time"] = Codec<double>::write(e.loop_time);
        j["passes"] = Codec<double>::write(e.passes);
        j["result_depth"] = Codec<double>::write(e.result_depth);
        j["deposition_efficiency"] = Codec<std::optional<double>>::write(e.deposition_efficiency);
        return j;
    }
};
template <>
struct quorin::json::Fields<quorin::JobStatus> {
    using T = quorin::JobStatus;
    static constexpr auto list = std::make_tuple(
        field("current", &T::current), field("count", &T::count), field("progress", &T::progress),
        field("current_progress", &T::current_progress), field("elapsed", &T::elapsed), field("total", &T::total));
};
