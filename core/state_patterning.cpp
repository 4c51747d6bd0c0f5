// Patterning operations of the Microscope: starting and estimating a job, and everything that
// happens when a job ends (redeposition welds, the job's edits, cuts into the needle, cuts on
// lifted pieces, the spread of milled sputter coat) with the check of the carried piece's
// links to the needle.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>

#include "core/imaging.hpp"
#include "core/liftout.hpp"
#include "core/mechanics.hpp"
#include "core/numeric.hpp"
#include "core/state.hpp"

namespace quorin {
namespace {

// Below this stage temperature (°C) beam-induced deposition is refused.
constexpr double kColdDeposition = -100;

// Needle cut test: points along the needle axis from the tip, and the adaptor lattice.
constexpr int kAxisSamples = 300;
constexpr double kAxisStep = 2e-7;  // m
constexpr std::array<double, 3> kAdaptorLattice{1e-5, 4e-6, 4e-6};  // m, half extents sampled

// Link check lattice: about this many cells, none smaller than kMinCell.
constexpr double kLinkCells = 120000;
constexpr double kMinCell = 2.5e-7;  // m
// Cells whose centre lies within this many cell edges of the needle are held by it, and also
// those a little further, as far as a deposit may stand off the needle and still weld to it:
// a piece welded across a small gap stays held although no cell centre comes that close.
constexpr double kGripCells = 1.5;
constexpr double kWeldReach = 3e-7;  // m
// A lattice larger than this is not examined (only a corrupt region could ask for it).
constexpr std::size_t kMaxLinkCells = std::size_t{1} << 24;

// Refusals of a start, in the order they are tested.
constexpr std::string_view kBusyText = "已经在加工了，先停止当前加工";
constexpr std::string_view kBeamOffText = "离子束没开、正在切换气体，或样品室没抽好真空 / 系统在睡眠";
constexpr std::string_view kColdText = "冷冻下不能做束流诱导沉积：前驱体会凝在整个样品上，不会只长在图形里。保护层用 GIS 整片喷（flash）；把块焊到针或网格上用反沉积（在交界旁边铣，溅出的材料填缝）";
constexpr std::string_view kPortNotReadyText = "这种气体的 GIS 还没加热好或没插入";
// What the link check tells the trainee.
constexpr std::string_view kLinkCutText = "针和块之间的连接被切断了";
constexpr std::string_view kStaysOnWeldText = "，块留在焊点上";
constexpr std::string_view kFellText = "，块没焊住（Pt 要同时盖到块的边和下面的网格上），粘在它碰到的地方";
constexpr std::string_view kSplitText = "块被切成两截：离针那一截留在了原处";
constexpr std::string_view kWeldedDownText = "块已焊到下面的网格上：可以用 FIB 切断针和块的连接了";
constexpr std::string_view kNotWeldedText = "这次没把块和下面连上（块要先碰到网格；在块和网格的交界旁边铣，缝要小于约 2.5 µm）";

// The planner's frame and beam values from a snapshot, as the ion image sets them up.
struct PlannerInputs {
    PatternFrame frame;
    PatternBeam beam;
};

PlannerInputs planner_inputs(const MicroscopeState& s) {
    const ImageToSample f = s.image_frame(Beam::Ion);
    return PlannerInputs{PatternFrame{f.origin, f.right, f.up, f.dir},
                         PatternBeam{s.ion.current, s.ion.probe_diameter, s.ion.species.value_or(IonSpecies::Xe)}};
}

// True when removal `cut` takes material of `needle`: some sample point along the needle
// axis or in the adaptor lies inside both.
bool cuts_needle(const Edit& cut, const Needle& needle) {
    const auto inside = [&](const Vec3& p) { return cut.distance(p) < 0 && needle.eval(p).distance < 0; };
    for (int i = 0; i < kAxisSamples; ++i)
        if (inside(needle.tip + needle.axis * (i * kAxisStep))) return true;
    if (!needle.adaptor) return false;
    const NeedleAdaptor& a = *needle.adaptor;
    for (int l = 0; l < 5; ++l)
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 5; ++i) {
                const Vec3 p = a.centre + a.axes[0] * ((i * 0.5 - 1) * kAdaptorLattice[0]) +
                               a.axes[1] * ((j * 0.5 - 1) * kAdaptorLattice[1]) +
                               a.axes[2] * ((l * 0.5 - 1) * kAdaptorLattice[2]);
                if (inside(p)) return true;
            }
    return false;
}

// The lattice of the link check over a body's region.
struct LinkGrid {
    double s = 0;                  // cell edge (m)
    std::size_t nu = 1, nv = 1, nn = 1;
    std::array<double, 3> half{};  // the region's half sizes along its axes

    std::size_t count() const { return nu * nv * nn; }
    std::size_t index(std::size_t i, std::size_t j, std::size_t k) const { return i + nu * (j + nv * k); }
    // Offset of cell `i` from the region centre along an axis of half size `e`.
    double offset(std::size_t i, double e) const { return (static_cast<double>(i) + 0.5) * s - e; }
};

std::optional<LinkGrid> link_grid(const Edit& region) {
    LinkGrid g;
    g.half = {region.half[0], region.cylinder ? region.half[0] : region.half[1], region.half[2]};
    const double cube = std::cbrt(8 * g.half[0] * g.half[1] * g.half[2] / kLinkCells);
    if (!std::isfinite(cube)) return std::nullopt;
    g.s = std::max(cube, kMinCell);
    auto cells = [&](double e) {
        const double n = std::ceil(2 * e / g.s);
        return std::max<std::size_t>(saturating_cast<std::uint32_t>(n), 1);
    };
    g.nu = cells(g.half[0]);
    g.nv = cells(g.half[1]);
    g.nn = cells(g.half[2]);
    if (g.nu > kMaxLinkCells || g.nv > kMaxLinkCells || g.nn > kMaxLinkCells) return std::nullopt;
    if (g.nu * g.nv > kMaxLinkCells || g.count() > kMaxLinkCells) return std::nullopt;
    return g;
}

// The smallest and largest cell index along each axis of a set of cells.
struct IndexBox {
    std::array<std::size_t, 3> lo{SIZE_MAX, SIZE_MAX, SIZE_MAX};
    std::array<std::size_t, 3> hi{0, 0, 0};

    void add(std::size_t i, std::size_t j, std::size_t k) {
        const std::array<std::size_t, 3> c{i, j, k};
        for (std::size_t a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    // `region` cut down to the box: centre moved along the axes, half sizes of the box.
    Edit shrink(const Edit& region, const LinkGrid& g) const {
        Edit r = region;
        Vec3 c = region.centre;
        for (std::size_t a = 0; a < 3; ++a) {
            const double from = static_cast<double>(lo[a]) * g.s - g.half[a];
            const double to = static_cast<double>(hi[a] + 1) * g.s - g.half[a];
            c += region.axes[a] * ((from + to) / 2);
            r.half[a] = (to - from) / 2;
        }
        r.centre = c;
        return r;
    }
};

}  // namespace

// ---- starting and estimating -----------------------------------------------------------------

Status Microscope::start_patterning(const std::vector<Pattern>& patterns, double speed, Instant now) {
    settle(now);
    if (job) return SimError::refused(kBusyText);
    // Frost condenses here even when the start is refused below.
    condense_frost(now);
    const MicroscopeState s = snapshot(now);

    if (!ion.settings.on || s.ion.switching || !(systems.chamber_pressure(now) < systems::kGoodVacuum) || systems.sleeping)
        return SimError::refused(kBeamOffText);

    const double stage_temperature = systems.stage_temperature(now);
    std::optional<std::vector<GasState>> ports;
    for (const Pattern& p : patterns) {
        const std::optional<Gas> gas = patterning::gas_of(p);
        if (!gas) continue;
        if (patterning::is_deposition(p) && stage_temperature < kColdDeposition) return SimError::refused(kColdText);
        if (!ports) ports = gis.states(now);
        const bool ready = std::any_of(ports->begin(), ports->end(), [&](const GasState& g) {
            return g.gas == *gas && g.heat == Heat::Warm && g.inserted;
        });
        if (!ready) return SimError::refused(kPortNotReadyText);
    }

    const PlannerInputs in = planner_inputs(s);
    QUORIN_TRY_ASSIGN(planned, Job::plan(patterns, *s.scene, in.frame, in.beam, speed, patterning::gis_supply(gis, now), now));
    job = std::move(planned);
    return {};
}

Result<std::vector<PatternEstimate>> Microscope::estimate_patterning(const std::vector<Pattern>& patterns,
                                                                    Instant now) const {
    // Planned on the scene as the beam sees it, the scene a start would plan on: a carried
    // piece where the needle holds it, the needle itself, frost and gas layers.
    const MicroscopeState s = snapshot(now);
    const PlannerInputs in = planner_inputs(s);
    QUORIN_TRY_ASSIGN(planned, Job::plan(patterns, *s.scene, in.frame, in.beam, 1, patterning::gis_supply(gis, now), now));
    return planned.estimates();
}

// ---- ending a job ----------------------------------------------------------------------------

void Microscope::stop_patterning(Instant now) {
    if (!job) return;
    const Job done = std::move(*job);
    job.reset();
    const MicroscopeState s = snapshot(now);
    const Scene& view = *s.scene;
    const bool needle_here = view.needle.has_value() && manipulator.inserted;

    // Material sputtered beside the needle or the carried piece welds it to what lies below.
    std::vector<Edit> welds;
    if (needle_here) welds = redeposition_welds(view, done, now);

    const std::vector<Edit> edits = done.edits(now);
    const bool weld_flag = !welds.empty() || std::any_of(edits.begin(), edits.end(), [](const Edit& e) {
                               return e.kind == EditKind::Add && e.material == Material::PlatinumGis;
                           });
    const auto lifted = state::pieces(*view.edits, view);

    if (needle_here) cut_needle_in(view, s.specimen, edits, now);

    const auto on_pieces = state::into_pieces(edits, lifted);
    const std::optional<Edit> coat = patterning::spread_coat(done, now);
    if (!on_pieces.empty() || !edits.empty() || !welds.empty() || coat) {
        Scene& sc = edit_scene();
        if (!on_pieces.empty()) {
            auto& be = sc.body_edits.mut();
            be.insert(be.end(), on_pieces.begin(), on_pieces.end());
        }
        auto& list = sc.edits.mut();
        list.insert(list.end(), edits.begin(), edits.end());
        list.insert(list.end(), welds.begin(), welds.end());
        if (coat) list.push_back(*coat);
    }

    if (manipulator.carried) check_links(weld_flag, now);
}

std::vector<Edit> Microscope::redeposition_welds(const Scene& view, const Job& done, Instant now) const {
    std::vector<Edit> welds;
    const std::vector<Exposure> exposures = done.exposures(now);
    if (exposures.empty() || !view.needle) return welds;

    // What the sputtered material lands on: no needle, no carried piece.
    Scene base = view;
    base.needle.reset();
    std::optional<std::size_t> carried_body;
    if (manipulator.carried && manipulator.carried->body < view.bodies->size()) carried_body = manipulator.carried->body;
    if (carried_body) state::drop_body_refs(base, [&](std::size_t b) { return b == *carried_body; });

    const Needle& needle = *view.needle;
    const Body* body = carried_body ? &(*view.bodies)[*carried_body] : nullptr;
    SpecimenScratch scratch;
    const auto junction = [&](Vec3 p) {
        return body ? view.body_eval(*carried_body, *body, p, scratch).distance : needle.eval(p).distance;
    };
    for (const Exposure& e : exposures)
        if (auto w = liftout::redeposition_weld(view, base, junction, e)) welds.push_back(*w);
    return welds;
}

void Microscope::cut_needle(const std::vector<Edit>& edits, Instant now) {
    if (!manipulator.inserted) return;
    const MicroscopeState s = snapshot(now);
    if (!s.scene->needle) return;
    cut_needle_in(*s.scene, s.specimen, edits, now);
}

void Microscope::cut_needle_in(const Scene& view, const SpecimenPose& pose, const std::vector<Edit>& edits,
                               Instant now) {
    const Needle& needle = *view.needle;
    const Vec3 tip = manipulator.tip(now);
    const double theta = manipulator.rotation;
    for (const Edit& e : edits) {
        if (e.kind != EditKind::Remove || !cuts_needle(e, needle)) continue;
        // Kept in the needle's own frame: from the tip, needle turned back to rotation 0.
        Edit own = e;
        own.centre = state::needle_turn(-theta, pose.to_chamber(e.centre) - tip);
        for (Vec3& axis : own.axes) axis = state::needle_turn(-theta, pose.direction_to_chamber(axis));
        manipulator.cuts.push_back(own);
    }
    if (manipulator.cuts.size() > Needle::kCutSlots)
        manipulator.cuts.erase(manipulator.cuts.begin(),
                               manipulator.cuts.end() - static_cast<std::ptrdiff_t>(Needle::kCutSlots));
}

// ---- links of the carried piece ----------------------------------------------------------------

void Microscope::check_links(bool welded, Instant now) {
    if (!manipulator.carried) return;
    const std::size_t ci = manipulator.carried->body;
    const MicroscopeState s = snapshot(now);
    const Scene& view = *s.scene;
    if (ci >= view.bodies->size()) return;
    const Body piece = (*view.bodies)[ci];

    if (view.needle) {
        if (const auto grid = link_grid(piece.region)) {
            const LinkGrid& g = *grid;
            const Edit& region = piece.region;
            const Needle& needle = *view.needle;
            const double grip = kGripCells * g.s + kWeldReach;

            // Solid cells of the piece; those the needle grips seed the flood.
            std::vector<std::uint8_t> solid(g.count(), 0), reached(g.count(), 0);
            SpecimenScratch scratch;
            std::deque<std::array<std::size_t, 3>> queue;
            for (std::size_t k = 0; k < g.nn; ++k)
                for (std::size_t j = 0; j < g.nv; ++j)
                    for (std::size_t i = 0; i < g.nu; ++i) {
                        const Vec3 o = region.centre + region.axes[0] * g.offset(i, g.half[0]) +
                                       region.axes[1] * g.offset(j, g.half[1]) +
                                       region.axes[2] * g.offset(k, g.half[2]);
                        const Vec3 p = mechanics::place(piece, o);
                        if (!(view.body_eval(ci, piece, p, scratch).distance < 0)) continue;
                        const std::size_t at = g.index(i, j, k);
                        solid[at] = 1;
                        if (needle.eval(p).distance < grip) {
                            reached[at] = 1;
                            queue.push_back({i, j, k});
                        }
                    }

            if (queue.empty()) {
                release_carried(now);
                return;
            }

            // Flood through face neighbours from the gripped cells.
            while (!queue.empty()) {
                const auto [i, j, k] = queue.front();
                queue.pop_front();
                auto visit = [&](std::size_t a, std::size_t b, std::size_t c) {
                    const std::size_t at = g.index(a, b, c);
                    if (solid[at] && !reached[at]) {
                        reached[at] = 1;
                        queue.push_back({a, b, c});
                    }
                };
                if (i + 1 < g.nu) visit(i + 1, j, k);
                if (i > 0) visit(i - 1, j, k);
                if (j + 1 < g.nv) visit(i, j + 1, k);
                if (j > 0) visit(i, j - 1, k);
                if (k + 1 < g.nn) visit(i, j, k + 1);
                if (k > 0) visit(i, j, k - 1);
            }

            std::size_t total = 0, cut_loose = 0;
            IndexBox held, lost;
            for (std::size_t k = 0; k < g.nn; ++k)
                for (std::size_t j = 0; j < g.nv; ++j)
                    for (std::size_t i = 0; i < g.nu; ++i) {
                        const std::size_t at = g.index(i, j, k);
                        if (!solid[at]) continue;
                        ++total;
                        if (reached[at]) {
                            held.add(i, j, k);
                        } else {
                            ++cut_loose;
                            lost.add(i, j, k);
                        }
                    }
            if (100 * cut_loose >= std::max<std::size_t>(total, 1)) {
                split_carried(piece, held.shrink(region, g), lost.shrink(region, g));
            }
        }
    }

    if (manipulator.carried && welded) {
        Scene candidate = *scene;
        candidate.bodies.mut()[ci] = carried_pose(*manipulator.carried, specimen_pose(now), now);
        manipulator.event = std::string(liftout::welded_down(candidate, ci) ? kWeldedDownText : kNotWeldedText);
    }
}

void Microscope::release_carried(Instant now) {
    const std::size_t ci = manipulator.carried->body;
    const Body placed = carried_pose(*manipulator.carried, specimen_pose(now), now);
    manipulator.carried.reset();
    Scene& sc = edit_scene();
    sc.bodies.mut()[ci] = placed;
    std::string event(kLinkCutText);
    if (liftout::welded_down(sc, ci)) {
        event += kStaysOnWeldText;
    } else {
        Body fallen = placed;
        mechanics::settle(without_body(sc, ci), fallen);
        edit_scene().bodies.mut()[ci] = fallen;
        loose.push_back(ci);
        event += kFellText;
    }
    manipulator.event = std::move(event);
}

void Microscope::split_carried(const Body& piece, const Edit& held, const Edit& lost) {
    const std::size_t ci = manipulator.carried->body;
    Scene& sc = edit_scene();
    const std::size_t m = sc.bodies->size();

    // The part away from the needle, where it is now, with the piece's own edits.
    Body part = piece;
    part.region.centre = lost.centre;
    part.region.half = lost.half;
    sc.bodies.mut().push_back(part);
    std::vector<std::pair<std::size_t, Edit>> copied;
    for (const auto& [index, e] : *sc.body_edits)
        if (index == ci) copied.emplace_back(m, e);
    if (!copied.empty()) {
        auto& be = sc.body_edits.mut();
        be.insert(be.end(), copied.begin(), copied.end());
    }
    sc.edits.mut().push_back(Edit::body_ref(m, part.region));

    // The needle keeps the part it still grips; its placement stays as stored.
    Edit& kept = sc.bodies.mut()[ci].region;
    kept.centre = held.centre;
    kept.half = held.half;
    loose.push_back(m);

    // It falls onto what lies below. The carried piece is left out of its surroundings: the
    // stored copy of it is not where the needle holds it.
    Body fallen = part;
    mechanics::settle(without_body(without_body(*scene, m), ci), fallen);
    edit_scene().bodies.mut()[m] = fallen;
    manipulator.event = std::string(kSplitText);
}

Scene Microscope::needle_free_scene_without_loose() const {
    Scene s = needle_free_scene().scene;
    if (!loose.empty())
        state::drop_body_refs(s, [this](std::size_t b) { return std::find(loose.begin(), loose.end(), b) != loose.end(); });
    return s;
}

}  // namespace quorin
