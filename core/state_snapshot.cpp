// The snapshot of the Microscope: the display scene, both beam states, the layers under the
// SEM image centre, the needle clearance, and the lamella-thickness reading.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/state.hpp"
#include "core/numeric.hpp"

namespace quorin {
namespace {

constexpr double kLayerDepth = 2e-5;      // m below the first hit
constexpr std::size_t kMaxLayers = 6;
constexpr double kClearanceReach = 0.002; // m
constexpr double kChordLimit = 2e-5;      // m
constexpr int kChordDirections = 96;
constexpr double kGoldenAngle = 2.399963229728653;

// The solid field of the display scene: sample, lifted bodies and the needle; its queries
// share one scratch.
struct SolidField {
    // Both members are references, so the scene and the scratch have to outlive the field.
    const Scene& scene;
    SpecimenScratch& scratch;
    Sdf operator()(Vec3 p) const { return scene.eval_with_needle(p, *scene.edits, scratch); }
};

// The SEM image-centre ray in the specimen frame.
std::pair<Vec3, Vec3> centre_ray(const BeamState& e, const SpecimenPose& pose) {
    const ImageToSample f = beam_frame(Beam::Electron, 0.0, e.scan_rotation, e.working_distance, e.image_offset, pose);
    return {f.origin, f.dir};
}

// First hit of a ray through the whole solid field, jumping through cavities no later edit fills.
std::optional<Trace> first_hit(const SolidField& f, Vec3 o, Vec3 d) {
    const Scene& scene = f.scene;
    const std::vector<Edit>& edits = *scene.edits;
    // The margins belong to this exact edit list, so they are worked out once per ray and handed
    // to each jump along with the same list.
    const std::vector<double> margins = Scene::cavity_margins(edits);
    auto jump = [&](Vec3 p, Vec3 dir) { return scene.cavity_run(edits, margins, p, dir); };
    return scene::trace_skipping(f, jump, o, d, scene::kTraceEps, scene::kTopWithoutNeedle);
}

// Marches down the ray from the first hit and records each stretch of negative distance as one
// layer, with the material sampled at the middle of the stretch. A ray that hits nothing gives an
// empty list.
std::vector<Layer> centre_layers(const Scene& scene, Vec3 o, Vec3 d) {
    std::vector<Layer> layers;
    SpecimenScratch scratch;
    const SolidField f{scene, scratch};
    const auto hit = first_hit(f, o, d);
    if (!hit) return layers;
    const double t_end = hit->t + kLayerDepth;
    double t = hit->t;
    bool inside = false;
    double t_in = 0;
    while (t < t_end && layers.size() < kMaxLayers) {
        const double dist = f(o + d * t).distance;
        if (!inside && dist < 0) {
            t_in = t;
            inside = true;
        } else if (inside && dist >= 0) {
            const double thickness = t - t_in;
            if (thickness > 1e-9) layers.emplace_back(f(o + d * ((t_in + t) / 2)).material, thickness);
            inside = false;
        }
        // The step is a fraction of the distance, so it slows down near a surface; the 2 nm floor
        // keeps it moving where the distance is close to zero. At 1 µm from a surface it advances
        // 0.6 µm, at 1 nm the full 2 nm.
        t += std::max(0.6 * std::abs(dist), 2e-9);
    }
    // The ray can still be in solid at the depth limit. The last step may have overshot, so the
    // layer is cut at t_end, and a thick solid reads about 20 µm.
    if (inside && layers.size() < kMaxLayers) {
        const double t_exit = std::min(t, t_end);
        layers.emplace_back(f(o + d * ((t_in + t_exit) / 2)).material, t_exit - t_in);
    }
    return layers;
}

// Adds up the coats per material, in order of first appearance: coats of 10 nm and 5 nm of one
// material give a single entry of 15 nm, even with another coat between them.
std::vector<Layer> coatings(const Scene& scene) {
    std::vector<Layer> out;
    for (const Edit& e : *scene.edits) {
        if (e.kind != EditKind::Coat) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const Layer& l) { return l.first == e.material; });
        if (it == out.end()) out.emplace_back(e.material, e.thickness);
        else it->second += e.thickness;
    }
    return out;
}

}  // namespace

// ---- display scene and beam states -----------------------------------------------------------

namespace {

// The chamber pressure is worked out once, so both beams are judged against the same vacuum at the
// same instant.
struct BeamContext {
    const Microscope& m;
    Instant now;
    const SpecimenPose& pose;
    const Scene& scene;
    double chamber_pressure;
};

BeamState beam_state(const Column& c, const BeamContext& ctx) {
    const ColumnSettings& s = c.settings;
    const bool is_ion = c.beam == Beam::Ion;
    BeamState b;
    b.beam = c.beam;
    b.set_settings(s);

    b.switching = c.switching(ctx.now);
    // Blanking makes the electron beam inactive, but a blanked ion beam still counts as active
    // while a job exists, provided beam_can_scan allows it.
    b.active = state::beam_can_scan(s.on, b.switching, ctx.chamber_pressure, ctx.m.systems.sleeping) &&
               (!s.blanked || (is_ion && ctx.m.job.has_value()));

    // The machine's pole-piece distances to the eucentric point, not the focus setting.
    const double w = is_ion ? ctx.m.machine.fib_wd : ctx.m.machine.sem_wd;
    // Scan rotation and image offset are zero here, unlike in centre_ray, so the user's image
    // shift does not change the measured distance.
    const ImageToSample its = beam_frame(c.beam, ctx.m.machine.column_angle, 0.0, w, {0.0, 0.0}, ctx.pose);
    const Scene& sc = ctx.scene;
    SpecimenScratch scratch;
    auto sample = [&sc, &scratch](Vec3 p) { return sc.apply(p, *sc.edits, true, scratch); };
    if (auto hit = scene::trace_below(sample, its.origin, its.dir, scene::kTraceEps, scene::kTopWithoutNeedle)) {
        // The hit parameter counts from the frame origin, which lies w from the pole piece: w = 4
        // mm and t = 0.1 mm give 4.1 mm.
        b.sample_distance = w + hit->t;
    } else if (std::abs(its.dir.z) < 1e-6) {
        // A beam nearly parallel to the plane z = 0 would make the division below blow up, so the
        // distance is reported as infinite.
        b.sample_distance = kInf;
    } else {
        // With no surface hit, the distance runs to the specimen plane z = 0. For an origin at z =
        // 0.1 mm and a direction z of -1 this adds 0.1 mm to w.
        b.sample_distance = w - its.origin.z / its.dir.z;
    }
    // The rotations keep angles, so the specimen normal against the chamber beam direction is
    // the z component of the beam direction in the specimen frame.
    b.surface_angle = std::asin(std::min(std::abs(its.dir.z), 1.0));
    return b;
}

// The needle placed for the display scene at `tip` (chamber frame).
Needle placed_needle(const Manipulator& man, const SpecimenPose& pose, const Vec3& tip) {
    const Vec3 k = manipulator::needle_axis;
    Needle n;
    n.tip = pose.to_specimen(tip);
    n.axis = pose.direction_to_specimen(k);
    if (man.adaptor) {
        NeedleAdaptor a;
        a.centre = pose.to_specimen(tip - k * manipulator::kAdaptorOffset);
        a.axes = {pose.direction_to_specimen(-k), pose.direction_to_specimen(manipulator::adaptor_u),
                  pose.direction_to_specimen(manipulator::adaptor_v)};
        n.adaptor = a;
    }
    const double theta = man.rotation;
    // When there are more cuts than slots, the oldest ones are left out. With three cuts and
    // enough slots, slot 0 takes cuts[2] and slot 2 takes cuts[0].
    const std::size_t count = std::min(man.cuts.size(), Needle::kCutSlots);
    for (std::size_t i = 0; i < count; ++i) {
        Edit cut = man.cuts[man.cuts.size() - 1 - i];  // newest first
        // Cuts are kept relative to the tip, in the needle's unrotated frame. They are turned by
        // the needle rotation first, then moved to the tip, then taken to the specimen frame;
        // another order would misplace them.
        cut.centre = pose.to_specimen(tip + state::needle_turn(theta, cut.centre));
        for (Vec3& axis : cut.axes) axis = pose.direction_to_specimen(state::needle_turn(theta, axis));
        n.cuts[i] = cut;
    }
    return n;
}

}  // namespace

// Evaluates everything at the single instant `now` and changes nothing in the microscope. The
// display scene has to be built first, because the beam distances, samples, coatings and centre
// layers are all read from it.
MicroscopeState Microscope::snapshot(Instant now) const {
    MicroscopeState s;
    const StagePose p = stage.pose(now);
    // The height is measured from the eucentric point: it is zero when the corrected stage z
    // equals eucentric_wd, and 1 mm more stage z lowers the value by 1 mm.
    const SpecimenPose pose{p.x, p.y, stage.eucentric_wd - (p.z - stage.z_offset), p.tilt, p.rotation,
                            stage.holder.pretilt};
    s.stage = p;
    s.stage_target = stage.target;
    s.moving = stage.moving(now);
    s.link = stage.link;
    s.holder = stage.holder;
    s.specimen = pose;

    // The display scene: the stored scene, plus what is only in progress.
    const bool needle_in = manipulator.inserted || manipulator.moving(now);
    // The stored frost is only right up to contamination_since, so growth since then is added here
    // without being written back: 2 nm stored plus 100 s at 0.01 nm/s gives 3 nm.
    const double frost = systems.frost + systems.contamination_rate(now) * elapsed(systems.contamination_since, now);
    std::vector<GasDose> flowing = gis.flowing(now);
    // A carried piece goes where the needle goes: placed at the tip while the needle is in the
    // chamber, out of view with it otherwise, and never back in its hole.
    const bool piece_out = manipulator.carried && !needle_in;
    // With nothing in progress the stored scene version is used directly and no view is built.
    // Anything new that shows up only in the view must be added to this condition too, or it will
    // not appear.
    if (frost <= state::kFrostShown && !job && flowing.empty() && !needle_in && !piece_out) {
        s.scene = scene;
    } else {
        Scene view = *scene;
        std::vector<Edit> job_edits;
        if (job || !flowing.empty() || frost > state::kFrostShown) {
            auto& edits = view.edits.mut();
            if (job) {
                job_edits = job->edits(now);
                edits.insert(edits.end(), job_edits.begin(), job_edits.end());
            }
            // The order of the list is job edits, gas layers, then ice, which leaves frost as the
            // latest edit. A dose for which gas_coat returns nothing adds no edit.
            for (const auto& [gas, dose] : flowing)
                if (auto layer = state::gas_coat(gas, dose)) edits.push_back(Edit::coat(layer->first, layer->second));
            if (frost > state::kFrostShown) edits.push_back(Edit::coat(Material::Ice, frost));
        }
        if (needle_in) {
            view.needle = placed_needle(manipulator, pose, manipulator.tip(now));
            // The index is checked first because the carried body may not exist in this scene's
            // list.
            if (manipulator.carried && manipulator.carried->body < view.bodies->size())
                view.bodies.mut()[manipulator.carried->body] = carried_pose(*manipulator.carried, pose, now);
        } else if (piece_out) {
            const std::size_t carried = manipulator.carried->body;
            state::drop_body_refs(view, [carried](std::size_t b) { return b == carried; });
        }
        // The job edits must also reach the separate pieces, so they are mapped with into_pieces
        // and appended to body_edits. The pieces are looked up after the job edits have joined
        // view.edits, so the lookup sees the cuts in progress.
        if (job && !job_edits.empty()) {
            const auto pieces = state::pieces(*view.edits, view);
            if (!pieces.empty()) {
                auto mapped = state::into_pieces(job_edits, pieces);
                if (!mapped.empty()) {
                    auto& be = view.body_edits.mut();
                    be.insert(be.end(), mapped.begin(), mapped.end());
                }
            }
        }
        // The view is moved from here; the code below reads the scene through `display`.
        s.scene = SceneVersion(std::move(view));
    }
    const Scene& display = *s.scene;

    const BeamContext ctx{*this, now, pose, display, systems.chamber_pressure(now)};
    s.electron = beam_state(electron, ctx);
    s.ion = beam_state(ion, ctx);

    if (job) s.patterning = job->status(now);
    s.samples = display.specimen;
    // Read from the display scene, so gas layers still being deposited and shown frost count as
    // coatings.
    s.coatings = coatings(display);
    s.gis = gis.states(now);

    s.manipulator = manipulator.state(now);
    // A needle that is moving but not flagged as inserted is drawn in the scene, yet its clearance
    // stays unset.
    if (manipulator.inserted) {
        // Clearance: straight down from every tested point of the needle to the sample.
        const NeedleScene free = needle_free_scene();
        const Vec3 tip = manipulator.tip(now);
        // Chamber down is turned into the specimen frame, so with a tilted stage the rays still
        // fall vertically in the chamber.
        const Vec3 down = pose.direction_to_specimen(Vec3{0, 0, -1});
        const std::vector<Edit>& edits = *free.scene.edits;
        const std::vector<double> margins = Scene::cavity_margins(edits);
        const Scene& fs = free.scene;
        SpecimenScratch scratch;
        auto field = [&fs, &edits, &scratch](Vec3 q) { return fs.apply(q, edits, true, scratch); };
        auto jump = [&](Vec3 q, Vec3 dir) { return fs.cavity_run(edits, margins, q, dir); };
        std::optional<double> best;
        for (std::size_t j = 0; j < free.offsets.size(); ++j) {
            const Vec3 q = pose.to_specimen(tip + free.offsets[j]);
            const auto hit = scene::trace_skipping(field, jump, q, down, scene::kTraceEps, q.z);
            if (!hit) continue;
            // Only the first offset has the tip radius taken off: a hit 5 µm below with a radius
            // of 0.5 µm reads 4.5 µm. The value goes negative when the hit is closer than the
            // radius.
            const double dist = j == 0 ? hit->t - Needle::kTipRadius : hit->t;
            if (dist < kClearanceReach && (!best || dist < *best)) best = dist;
        }
        s.manipulator.clearance = best;
    }
    s.touch = touch;

    // Uses the scan rotation, working distance and image offset in s.electron, so it must come
    // after the beam state is filled in.
    const auto [o, d] = centre_ray(s.electron, pose);
    s.centre_layers = centre_layers(display, o, d);
    // Void is skipped, and `>=` lets the deeper of two equally thick layers win. If no layer
    // remains, the suggestion is left at its default.
    const Layer* thickest = nullptr;
    for (const Layer& l : s.centre_layers)
        if (l.first != Material::Void && (!thickest || l.second >= thickest->second)) thickest = &l;
    if (thickest)
        s.suggested_application = application::for_material(thickest->first, ion.settings.species.value_or(IonSpecies::Xe));

    s.machine = machine;
    s.systems = systems.state(now);
    s.cure_fields = precursor.fields(now);
    s.precursor_cured = gis::cured_at(s.cure_fields, scan_field(Beam::Electron, pose).centre);
    s.pending = pending(now);
    return s;
}

// ---- lamella thickness ----------------------------------------------------------------------

namespace state {

// Walks down the image-centre ray to the first solid point and measures there. The result is empty
// without a scene, without a hit, or when no solid turns up within the layer depth.
std::optional<Thinnest> thinnest_at_centre(const MicroscopeState& state) {
    if (!state.scene) return std::nullopt;
    const Scene& scene = *state.scene;
    const auto [o, d] = centre_ray(state.electron, state.specimen);
    SpecimenScratch scratch;
    const SolidField f{scene, scratch};
    const auto hit = first_hit(f, o, d);
    if (!hit) return std::nullopt;
    const double t_end = hit->t + kLayerDepth;
    double t = hit->t;
    for (;;) {
        const double dist = f(o + d * t).distance;
        // The extra 5 nm moves the start off the surface; thinnest_at tests the point again and
        // returns nothing if it is not in solid.
        if (dist < 0) return thinnest_at(scene, o + d * (t + 5e-9));
        if (t > t_end) return std::nullopt;
        t += std::max(0.6 * dist, 2e-9);
    }
}

// Takes the shortest of 96 chords through the point as the thickness, and the angle of that chord
// from the z axis as the third value. For a thin upright wall the best chord is nearly horizontal,
// so the angle comes out near 90 degrees.
std::optional<Thinnest> thinnest_at(const Scene& scene, const Vec3& point) {
    SpecimenScratch scratch;
    const SolidField f{scene, scratch};
    const Sdf at = f(point);
    if (!(at.distance < 0)) return std::nullopt;

    auto march = [&](const Vec3& u) {
        // Length from the point to the surface along u, capped at kChordLimit so that a march
        // through bulk material ends.
        double l = 0;
        for (;;) {
            const double e = f(point + u * l).distance;
            if (e >= 0) break;
            l += std::max(0.8 * std::abs(e), 2e-9);
            if (l >= kChordLimit) break;
        }
        return std::min(l, kChordLimit);
    };

    double best = kInf;
    double best_z = 0;
    for (int i = 0; i < kChordDirections; ++i) {
        const double phi = i * kGoldenAngle;
        // The heights run evenly from 0.5/96 to 95.5/96, and the golden angle spreads the
        // directions around the axis. Half a sphere is enough because each chord is marched along
        // both u and -u.
        const double z = (i + 0.5) / kChordDirections;
        const double r = std::sqrt(1 - z * z);
        const Vec3 u{r * std::cos(phi), r * std::sin(phi), z};
        const double chord = march(u) + march(-u);
        if (chord < best) {
            best = chord;
            best_z = z;
        }
    }
    // Two capped halves can add up to 40 µm, so the sum is capped again; a reading of 20 µm means
    // that thickness or more.
    return Thinnest{at.material, std::min(best, kChordLimit), std::acos(std::min(1.0, std::abs(best_z)))};
}

}  // namespace state
}  // namespace quorin
