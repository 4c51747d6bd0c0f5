// Stage and needle motion of the Microscope, each with its path test against the sample.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/mechanics.hpp"
#include "core/numeric.hpp"
#include "core/state.hpp"

namespace quorin {
namespace {

constexpr int kStageSamples = 40;

}  // namespace

// ---- stage ---------------------------------------------------------------------------------

void Microscope::stop_stage(Instant now) { stage.stop(now); }

Status Microscope::home_stage(Instant now) {
    QUORIN_TRY(stage.home(now));
    systems.homed = true;
    return {};
}

Status Microscope::set_pretilt(double pretilt) { return stage.set_pretilt(pretilt); }

Status Microscope::move_stage(const StageMove& move, Instant now) {
    const StagePose p0 = stage.pose(now);
    const Stage before = stage;
    QUORIN_TRY(stage.move_to(move, now));
    touch.reset();
    const StagePose t = stage.target;

    std::optional<Vec3> needle_tip;
    if (manipulator.inserted || manipulator.moving(now)) needle_tip = manipulator.tip(now);
    const bool gis_in = std::any_of(gis.ports.begin(), gis.ports.end(), [](const Port& p) { return p.inserted; });
    const std::vector<Probe> probes = collision::probes(machine, gis_in, needle_tip);

    // The carried piece travels with the needle, not with the stage.
    Scene s = *scene;
    if (manipulator.carried) {
        const std::size_t carried = manipulator.carried->body;
        state::drop_body_refs(s, [carried](std::size_t b) { return b == carried; });
    }
    const std::vector<Edit>& edits = *s.edits;

    const double dx = t.x - p0.x, dy = t.y - p0.y, dz = t.z - p0.z, dtilt = t.tilt - p0.tilt;
    const double drot = wrap_angle(t.rotation - p0.rotation);
    for (int i = 1; i <= kStageSamples; ++i) {
        const double f = static_cast<double>(i) / kStageSamples;
        const SpecimenPose sp = stage.specimen_pose(StagePose{p0.x + f * dx, p0.y + f * dy, p0.z + f * dz,
                                                              p0.tilt + f * dtilt, wrap_angle(p0.rotation + f * drot)});
        for (const Probe& probe : probes) {
            const Vec3 q = sp.to_specimen(probe.point);
            double d = s.apply(q, edits, true).distance;
            if (s.needle) d = std::min(d, s.needle->eval(q).distance);
            if (!(d < 0)) continue;

            // First contact: stop one sample short of it.
            const double g = static_cast<double>(i - 1) / kStageSamples;
            StageMove shortened;
            shortened.x = p0.x + g * dx;
            shortened.y = p0.y + g * dy;
            shortened.z = p0.z + g * dz;
            shortened.tilt = p0.tilt + g * dtilt;
            shortened.rotation = wrap_angle(p0.rotation + g * drot);
            shortened.relative = false;
            touch = probe.hardware;
            if (Status r = stage.move_to(shortened, now); !r) {
                // The shortened target itself is refused (a pose outside a narrowed tilt range,
                // say): the motion into the obstacle must not go on, so the stage keeps the
                // motion it had before this call; the contact stays reported.
                stage = before;
                return r;
            }
            return {};
        }
    }
    return {};
}

// ---- needle --------------------------------------------------------------------------------

void Microscope::needle_stop(Instant now) { manipulator.stop(now); }

Status Microscope::needle_rotate(double rotation) { return manipulator.rotate(rotation); }

Status Microscope::needle_adaptor(bool on) { return manipulator.set_adaptor(on); }

void Microscope::needle_retract(Instant now) { manipulator.retract(now); }

Status Microscope::insert_needle(Instant now) {
    if (!(systems.chamber_pressure(now) < systems::kGoodVacuum))
        return SimError::refused("样品室没抽好真空：先抽真空再插针");
    // The link quality and the SEM focus are read as the snapshot reports them: the stored
    // link and the electron column's working distance.
    const bool z_linked = stage.link == LinkState::Rough || stage.link == LinkState::Correct;
    return manipulator.insert(z_linked, electron.settings.working_distance, now);
}

Scene Microscope::without_body(const Scene& scene, std::size_t index) {
    Scene s = scene;
    s.needle.reset();
    state::drop_body_refs(s, [index](std::size_t b) { return b == index; });
    return s;
}

NeedleScene Microscope::needle_free_scene() const {
    NeedleScene out;
    out.scene = manipulator.carried ? without_body(*scene, manipulator.carried->body) : *scene;
    out.scene.needle.reset();

    const Vec3 n = manipulator::needle_axis;
    const Vec3 u = manipulator::adaptor_u;
    const Vec3 v = manipulator::adaptor_v;
    const double rot = manipulator.rotation;
    out.offsets.reserve(17);
    out.offsets.push_back(Vec3{0, 0, 0});

    if (manipulator.adaptor) {
        const Vec3 c = n * -manipulator::kAdaptorOffset;
        for (int k = 0; k < 8; ++k) {
            const double s1 = (k % 2 == 0) ? 1.0 : -1.0;
            const double s2 = (k & 2) ? 1.0 : -1.0;
            const double s3 = k >= 4 ? 1.0 : -1.0;
            const Vec3 corner = c + n * (s1 * manipulator::kAdaptorHalfLength) +
                                u * (s2 * manipulator::kAdaptorHalfWidth) + v * (s3 * manipulator::kAdaptorHalfWidth);
            // A corner the ion beam has cut away is not tested: look just inside it, in the
            // needle's own frame where the cuts are kept.
            const Vec3 inside = corner + (c - corner).normalized() * 2e-7;
            const Vec3 own = state::needle_turn(-rot, inside);
            const bool cut = std::any_of(manipulator.cuts.begin(), manipulator.cuts.end(),
                                         [&](const Edit& e) { return e.distance(own) < 0; });
            if (!cut) out.offsets.push_back(corner);
        }
    }

    if (manipulator.carried) {
        const CarriedPiece& piece = *manipulator.carried;
        if (piece.body < scene->bodies->size()) {
            const Edit& region = (*scene->bodies)[piece.body].region;
            const double a = region.half[0];
            const double b = region.cylinder ? region.half[0] : region.half[1];
            const double cc = region.half[2];
            for (int k = 0; k < 8; ++k) {
                const double t1 = (k % 2 == 1) ? 1.0 : -1.0;
                const double t2 = (k & 2) ? 1.0 : -1.0;
                const double t3 = k >= 4 ? 1.0 : -1.0;
                const Vec3 o = region.centre + region.axes[0] * (t1 * a) + region.axes[1] * (t2 * b) +
                               region.axes[2] * (t3 * cc);
                const Vec3 own = piece.offset + piece.frame[0] * o.x + piece.frame[1] * o.y + piece.frame[2] * o.z;
                out.offsets.push_back(state::needle_turn(rot, own));
            }
        }
    }
    return out;
}

Body Microscope::carried_pose(const CarriedPiece& piece, const SpecimenPose& pose, Instant now) const {
    const Body stored = piece.body < scene->bodies->size() ? (*scene->bodies)[piece.body] : Body{};
    return mechanics::carried_pose(stored, piece, manipulator.tip(now), manipulator.rotation, pose);
}

Status Microscope::move_needle(std::optional<double> x, std::optional<double> y, std::optional<double> z,
                               bool relative, Instant now) {
    // 1. The target, axis by axis; a relative move counts from the end of the last move.
    const Vec3 base = manipulator.target;
    auto axis = [relative](std::optional<double> v, double current) {
        return v ? (relative ? current + *v : *v) : current;
    };
    Vec3 target{axis(x, base.x), axis(y, base.y), axis(z, base.z)};

    // 2-4. The tested points and where each starts.
    const SpecimenPose pose = specimen_pose(now);
    const NeedleScene tested = needle_free_scene();
    const Vec3 p0 = manipulator.tip(now);

    // 5-6. ---- lift-out seam ----
    // A carried piece that would hit the sample holds, swings or breaks off, and a loose piece
    // in the tip's way is pushed (state_liftout.cpp); these stay even when the move is then
    // refused. After a swing the needle goes all the way to the target.
    if (pieces_under_needle(target, p0, pose, tested, now)) return manipulator.move_to(target, now);
    // ---- end of lift-out seam ----

    // 7. Loose pieces do not stop the needle.
    Scene s2 = tested.scene;
    if (!loose.empty())
        state::drop_body_refs(s2, [this](std::size_t b) { return std::find(loose.begin(), loose.end(), b) != loose.end(); });

    const std::vector<double> start = mechanics::probe_penetration(tested.offsets, p0, pose, tested.scene);

    // 8. A point counts as touching only once it is more than 1e-7 m deeper in material than
    // where it started.
    auto path_test = [&](const Vec3& tip) {
        const std::vector<double> clearance = mechanics::probe_clearance(tested.offsets, tip, pose, s2);
        double least = kInf;
        for (std::size_t j = 0; j < start.size(); ++j) {
            double d = clearance[j];
            if (d < 0 && d >= start[j] - 1e-7) d = 1;
            least = std::min(least, d);
        }
        return least;
    };
    return manipulator.move_to(target, path_test, now);
}

}  // namespace quorin
