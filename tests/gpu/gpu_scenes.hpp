// Snapshots of scenes the GPU tests render: the default instrument's beams looking at chosen
// places of the specimen, with hand-made scenes of edits, bodies, needle and cure fields.
#pragma once

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/imaging.hpp"
#include "core/specimen/grid.hpp"
#include "core/patterning.hpp"
#include "core/state.hpp"
#include "tests/test_support.hpp"

namespace quorin::gpu::testing {

struct SceneCase {
    std::string name;
    MicroscopeState state;
    ImageRequest request;
};

// The default instrument with the stage placed so that the beams' centre ray meets the
// specimen-frame point (x, y, 0) straight down, the given field width on the beam and the
// given scene.
inline MicroscopeState looking_at(double x, double y, Beam beam, double hfw, Scene scene = {}) {
    const Instant now{};
    MicroscopeState s = Microscope::create(now).snapshot(now);
    s.specimen = SpecimenPose{-x, -y, 0, 0, 0, 0};
    BeamState& b = beam == Beam::Ion ? s.ion : s.electron;
    b.horizontal_field_width = hfw;
    b.on = true;
    b.blanked = false;
    b.active = true;
    b.sample_distance = b.working_distance;
    s.scene = std::make_shared<const Scene>(std::move(scene));
    return s;
}

inline constexpr double kChipX = -6e-3;

// A stage pose with the given tilt, rotation and pretilt whose image centre on the straight-down
// electron axis is the specimen-frame point p: the stage position undoes the pretilt and the
// rotation of p.
inline SpecimenPose pose_looking_at(Vec3 p, double tilt, double rotation, double pretilt) {
    const double cp = std::cos(pretilt), sp = std::sin(pretilt);
    const Vec3 a{p.x, p.y * cp - p.z * sp, p.z * cp + p.y * sp};
    const double cr = std::cos(rotation), sr = std::sin(rotation);
    const Vec3 b{a.x * cr - a.y * sr, a.y * cr + a.x * sr, a.z};
    return SpecimenPose{-b.x, -b.y, -b.z, tilt, rotation, pretilt};
}

// `count` pieces cut out of the chip beside the gold cross and set down in a row above it,
// body k referenced as the k-th of the row.
inline Scene lifted_bodies(std::size_t count) {
    Scene scene;
    auto& edits = scene.edits.mut();
    auto& bodies = scene.bodies.mut();
    for (std::size_t k = 0; k < count; ++k) {
        const Vec3 cut{kChipX - 2e-5 + 1e-5 * static_cast<double>(k), -1.5e-5, -1e-6};
        const Edit region = Edit::remove_box(cut, {3e-6, 3e-6, 1.5e-6});
        Body body;
        body.region = region;
        body.prefix = edits.size();
        const Vec3 placed{cut.x, 1.2e-5, 2e-6 + 0.5e-6 * static_cast<double>(k)};
        body.translation = placed - cut;
        edits.push_back(region);
        bodies.push_back(body);
        edits.push_back(Edit::body_ref(k, region));
    }
    return scene;
}

// `s` with beam `beam` out of focus and astigmatic, so that the frame `request` is blurred by
// about `along` pixels in direction `angle` (rad, image frame) and `across` pixels across it
// where the surface lies at the sample distance. The focus moves nearer by the mean of the two
// defocus values and the stigmator is set off by their half difference; the probe's own size
// is left out.
inline MicroscopeState blurred(MicroscopeState s, Beam beam, const ImageRequest& request, double along,
                               double across, double angle) {
    BeamState& b = beam == Beam::Ion ? s.ion : s.electron;
    const FrameSetup f = imaging::frame_setup(s, request);
    // The astigmatism of one unit of stigmator away from the optimum.
    MicroscopeState probe = s;
    (beam == Beam::Ion ? probe.ion : probe.electron).stigmator[0] += 1e-3;
    const double per_unit = 2.0 * std::abs(imaging::frame_setup(probe, request).astig_half - f.astig_half) / 1e-3;
    const double z = 0.5 * (along + across) * f.pixel_size / f.convergence;
    const double half = 0.5 * (along - across) * f.pixel_size / f.convergence;
    const double r = 2.0 * half / per_unit;
    b.stigmator[0] += r * std::cos(2.0 * (angle + b.scan_rotation));
    b.stigmator[1] += r * std::sin(2.0 * (angle + b.scan_rotation));
    b.working_distance -= z;
    return s;
}

// The scenes every GPU frame is compared against the CPU on.
inline std::vector<SceneCase> scene_cases() {
    std::vector<SceneCase> cases;
    auto add = [&](std::string name, MicroscopeState s, Beam beam, std::uint32_t w, std::uint32_t h) {
        cases.push_back({std::move(name), std::move(s), ImageRequest{beam, w, h, 1e-7, 1}});
    };
    const Instant now{};
    add("default_electron", Microscope::create(now).snapshot(now), Beam::Electron, 64, 43);
    add("default_ion", Microscope::create(now).snapshot(now), Beam::Ion, 64, 43);
    add("chip_cross", looking_at(kChipX, 0, Beam::Electron, 1.6e-4), Beam::Electron, 96, 64);

    {  // Every edit kind: a box trench, a round hole, a platinum pad, a carbon coat over all.
        Scene scene;
        auto& e = scene.edits.mut();
        e.push_back(Edit::remove_box({kChipX - 1.2e-5, 2.5e-5, -2e-6}, {8e-6, 3e-6, 2e-6}));
        e.push_back(Edit::shape(EditKind::Remove, Material::Void, {kChipX + 1.5e-5, 2.5e-5, 0},
                                {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}, {4e-6, 4e-6, 3e-6}, true));
        e.push_back(Edit::add_box(Material::PlatinumGis, {kChipX, 1e-5, 5e-7}, {1e-5, 2e-6, 5e-7}));
        e.push_back(Edit::coat(Material::Carbon, 5e-8));
        add("edits_electron", looking_at(kChipX, 2e-5, Beam::Electron, 6e-5, scene), Beam::Electron, 96, 64);
        add("edits_ion", looking_at(kChipX, 2e-5, Beam::Ion, 6e-5, scene), Beam::Ion, 96, 64);
    }
    {  // The needle with its adaptor and a cut, above the platinum target.
        Scene scene;
        Needle needle;
        needle.tip = {2e-6, 2.3e-3, 1.5e-6};
        needle.axis = Vec3{-0.6, 0.3, 0.74}.normalized();
        NeedleAdaptor adaptor;
        adaptor.centre = needle.tip + needle.axis * 1.2e-5;
        adaptor.axes = {needle.axis, Vec3{0, 1, 0}.cross(needle.axis).normalized(),
                        needle.axis.cross(Vec3{0, 1, 0}.cross(needle.axis).normalized())};
        needle.adaptor = adaptor;
        needle.cuts[3] = Edit::remove_box(needle.tip + needle.axis * 5e-6, {2e-6, 2e-6, 2e-6});
        scene.needle = needle;
        add("needle", looking_at(0, 2.3e-3, Beam::Electron, 4e-5, scene), Beam::Electron, 96, 64);
    }
    {  // Flash precursor over the target, cured under two overlapping fields.
        Scene scene;
        scene.edits.mut().push_back(Edit::coat(Material::PtPrecursor, 1e-7));
        MicroscopeState s = looking_at(0, 2.3e-3, Beam::Electron, 3e-5, scene);
        for (int k = 0; k < 2; ++k) {
            CureField f;
            f.centre = {-4e-6 + 6e-6 * k, 2.3e-3, 0};
            f.right = {1, 0, 0};
            f.up = {0, 1, 0};
            f.half_width = 6e-6;
            f.half_height = 8e-6;
            f.dose = 1.0 + k;
            s.cure_fields.push_back(f);
        }
        add("precursor", s, Beam::Electron, 96, 64);
    }
    add("four_bodies", looking_at(kChipX, 0, Beam::Electron, 6e-5, lifted_bodies(4)), Beam::Electron, 96, 64);
    {  // Embedded tissue seen by the ion beam.
        Scene scene;
        scene.specimen.grid2 = GridConfig{300, Film::Holey, Load::Tissue};
        add("tissue_ion", looking_at(6e-3, 0, Beam::Ion, 6e-4, scene), Beam::Ion, 96, 64);
    }
    {  // A vitrified cell of grid 1 from the side, the stage tilted to -23 degrees.
        const Cell cell = grid::cell_at(kClearCellPoint.x, kClearCellPoint.y);
        MicroscopeState s = looking_at(cell.c.x, cell.c.y, Beam::Electron, 1e-5);
        s.specimen.tilt = -23 * std::numbers::pi / 180;
        add("cell_tilted", s, Beam::Electron, 96, 64);
    }
    {  // The chip's oxide lines on a tilted, turned and pretilted holder, scan rotation on.
        MicroscopeState s = looking_at(kChipX + 2.5e-4, 2.5e-4, Beam::Electron, 1.2e-4);
        s.specimen = pose_looking_at({kChipX + 2.5e-4, 2.5e-4, 0}, 0.35, 0.5, 0.2);
        s.electron.scan_rotation = 0.4;
        add("tilted_oxide_lines", s, Beam::Electron, 96, 64);
    }
    // Scenes that show the probe blur, its astigmatism, the coats over a lifted body, the
    // margin of a coated cavity and the glow of the needle close to a surface.
    {
        const ImageRequest req{Beam::Electron, 96, 64, 1e-7, 1};
        add("defocused_cross", blurred(looking_at(kChipX, 0, Beam::Electron, 1.6e-4), Beam::Electron, req, 3, 3, 0),
            Beam::Electron, 96, 64);
        MicroscopeState lines = looking_at(kChipX + 2.5e-4, 2.5e-4, Beam::Electron, 1.2e-4);
        lines.specimen = pose_looking_at({kChipX + 2.5e-4, 2.5e-4, 0}, 0.35, 0.5, 0.2);
        lines.electron.scan_rotation = 0.4;
        add("astigmatic_oxide_lines", blurred(lines, Beam::Electron, req, 4, 0.5, 0.6), Beam::Electron, 96, 64);
        // Blurred both ways, the wider blur at 45° in the frame, so that the direction of the
        // narrower second pass shows as well.
        add("astigmatic_cross",
            blurred(looking_at(kChipX, 0, Beam::Electron, 1.6e-4), Beam::Electron, req, 4, 2, 0.25 * std::numbers::pi),
            Beam::Electron, 96, 64);
    }
    {  // Two pieces set down with a platinum coat laid over everything afterwards.
        Scene scene = lifted_bodies(2);
        scene.edits.mut().push_back(Edit::coat(Material::PlatinumSputter, 3e-7));
        add("coated_bodies", looking_at(kChipX - 1.5e-5, 1.2e-5, Beam::Electron, 2.4e-5, scene), Beam::Electron, 96, 64);
    }
    {  // Deep, narrow box cuts whose top faces lie at the surface, under a thick coat that closes
       // them over, seen at the ion beam's slant.
        Scene scene;
        for (int k = 0; k < 3; ++k)
            scene.edits.mut().push_back(
                Edit::remove_box({kChipX - 6e-6 + 6e-6 * k, 2e-5, -5e-6}, {1.5e-6, 6e-6, 5e-6}));
        scene.edits.mut().push_back(Edit::coat(Material::PlatinumSputter, 4e-7));
        add("coated_cavity", looking_at(kChipX, 2e-5, Beam::Ion, 2.4e-5, scene), Beam::Ion, 96, 64);
    }
    {  // A shallow box cut with three deeper trenches in its floor, coated afterwards and seen at
       // the ion beam's slant. Rays that pass just over a trench's near edge meet the coat on
       // the step there; a jump to the shallow cut's floor that kept no room for the coat would
       // carry them past it into the trench. All the cuts reach 2 µm above the surface, since
       // the coat closes over a cut at the face where it meets the surface or another cut.
        const ImageRequest req{Beam::Ion, 96, 64, 1e-7, 1};
        MicroscopeState s = looking_at(kChipX, 2e-5, Beam::Ion, 2.4e-5);
        const FrameSetup f = imaging::frame_setup(s, req);
        const Vec3 c = f.origin + f.dir * (-f.origin.z / f.dir.z);  // where the centre ray meets z = 0
        Scene scene;
        auto& e = scene.edits.mut();
        e.push_back(Edit::remove_box({c.x, c.y, 2.5e-7}, {9.6e-6, 8.4e-6, 1.75e-6}));
        for (int k = -1; k <= 1; ++k)
            e.push_back(Edit::remove_box({c.x, c.y + 4.8e-6 * k, -1.5e-6}, {8.4e-6, 1e-6, 3.5e-6}));
        e.push_back(Edit::coat(Material::PlatinumSputter, 5e-7));
        s.scene = std::make_shared<const Scene>(std::move(scene));
        add("coated_steps", s, Beam::Ion, 96, 64);
    }
    {  // Slanted cuts and a deposit planned at the ion beam's slant on the platinum target: a
       // rectangle, a circle and a platinum pad whose floors and top follow the surface while
       // their sides run along the beam, then a coat; seen by the ion beam and, from above, by
       // the electron beam.
        const ImageRequest req{Beam::Ion, 96, 64, 1e-7, 1};
        MicroscopeState s = looking_at(0, 2.3e-3, Beam::Ion, 2.4e-5);
        const FrameSetup f = imaging::frame_setup(s, req);
        const PatternFrame frame{f.origin, f.u.normalized(), f.v.normalized(), f.dir};
        Pattern rect;
        rect.size = {8e-6, 5e-6};
        rect.centre = {-4e-6, 0};
        rect.depth = 1e-6;
        Pattern circle = rect;
        circle.shape = PatternShape::Circle;
        circle.centre = {5e-6, 2e-6};
        circle.size = {4e-6, 0};
        Pattern pad = rect;
        pad.centre = {5e-6, -4e-6};
        pad.size = {6e-6, 2e-6};
        pad.depth = 5e-7;
        pad.gas = Gas::PtDep;
        const auto job = Job::plan({rect, circle, pad}, *s.scene, frame, PatternBeam{1e-9, 5e-8, IonSpecies::Xe}, 1,
                                   {}, Instant{});
        Scene scene;
        if (job) scene.edits.mut() = job->edits(Instant{} + std::chrono::hours(1000000));
        scene.edits.mut().push_back(Edit::coat(Material::PlatinumSputter, 3e-8));
        add("slanted_cuts_ion", looking_at(0, 2.3e-3, Beam::Ion, 2.4e-5, scene), Beam::Ion, 96, 64);
        add("slanted_cuts_electron", looking_at(0, 2.3e-3, Beam::Electron, 3e-5, scene), Beam::Electron, 96, 64);
    }
    {  // A cut draped over a wavy surface with a step on the platinum target (its floor 1 µm
       // below the waves) and a deposit draped over it, its top following the same waves, seen by the ion
       // beam at its slant and, from above, by the electron beam.
        const Vec3 c{0, 2.3e-3, 0};
        const double a = 6e-6, b = 2e-6;
        Drape d;
        d.v0 = -b;
        d.dv = b / Drape::kRefine;
        auto relief = Drape::flat();
        for (std::size_t j = 0; j < Drape::kRows; ++j)
            for (std::size_t k = 0; k < Drape::kColumns; ++k) {
                const double u = -a + static_cast<double>(k) * 2 * a / (Drape::kColumns - 1);
                const double row = static_cast<double>(j) / Drape::kRefine;
                // A step 1.2 µm down at u = 2 µm: the bound steepens beside it only.
                relief->depth[j * Drape::kColumns + k] = static_cast<float>(
                    4e-7 * std::sin(u / 1.5e-6) + 2e-7 * row * std::cos(u / 2e-6) + (u > 2e-6 ? 1.2e-6 : 0.0));
            }
        d.relief = relief;
        const std::array<Vec3, 3> down{Vec3{1, 0, 0}, Vec3{0, -1, 0}, Vec3{0, 0, -1}};
        Scene scene;
        Drape cut = d;
        cut.base = 1e-6;
        scene.edits.mut().push_back(Edit::draped_box(EditKind::Remove, Material::Void, c, down, {a, b, 5e-6}, cut));
        Drape top = d;
        top.base = -5e-7;
        scene.edits.mut().push_back(Edit::draped_box(EditKind::Add, Material::PlatinumGis, c + Vec3{0, 5e-6, 0}, down,
                                                     {a, b, 1e-6}, top));
        add("draped_cuts_ion", looking_at(0, 2.3e-3 + 2e-6, Beam::Ion, 2.4e-5, scene), Beam::Ion, 96, 64);
        add("draped_cuts_electron", looking_at(0, 2.3e-3 + 2e-6, Beam::Electron, 3e-5, scene), Beam::Electron, 96, 64);
    }
    {  // The needle's tip a tenth of a micrometre above the platinum target, the grey levels
       // spread so that the glow around it does not clip.
        Scene scene;
        Needle needle;
        needle.tip = {0, 2.3e-3, 3.5e-7};
        needle.axis = Vec3{-0.6, 0.3, 0.74}.normalized();
        scene.needle = needle;
        MicroscopeState s = looking_at(0, 2.3e-3, Beam::Electron, 4e-6, scene);
        s.electron.brightness = 0.35;
        s.electron.contrast = 0.65;
        add("needle_glow", s, Beam::Electron, 96, 64);
    }
    return cases;
}

}  // namespace quorin::gpu::testing
