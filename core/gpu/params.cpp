/*
 * Flattens a frame into one fixed parameter block and one growing list of edit records, narrowing
 * doubles to floats and scaling metres to micrometres on the way. `gpu_edit` converts a single
 * edit; `drape_records` then puts that edit's surface in a separate list and stores its index
 * there in the edit's shape word. `frame_upload` runs both over scene edits, body edits, needle
 * cuts and body regions. Only once the number of edits is final can it move the stored indices
 * past them and append the surfaces.
 */
#include "core/gpu/params.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorin::gpu {

namespace {

constexpr double kMicro = 1e6;  // metres to micrometres

float f(double v) { return static_cast<float>(v); }
// `w` is stored unscaled, so a caller that passes a length multiplies it by kMicro itself.
Float4 micro(const Vec3& p, double w) { return {f(p.x * kMicro), f(p.y * kMicro), f(p.z * kMicro), f(w)}; }
Float4 unit4(const Vec3& d, double w) { return {f(d.x), f(d.y), f(d.z), f(w)}; }

}  // namespace

GpuEdit gpu_edit(const Edit& e, std::uint32_t body) {
    GpuEdit g;
    g.centre = micro(e.centre, e.kind == EditKind::Coat ? e.thickness * kMicro : 0.0);
    g.axis0 = unit4(e.axes[0], e.half[0] * kMicro);
    g.axis1 = unit4(e.axes[1], e.half[1] * kMicro);
    g.axis2 = unit4(e.axes[2], e.half[2] * kMicro);
    std::uint32_t payload = 0;
    switch (e.kind) {
        case EditKind::Add:
        case EditKind::Coat: payload = static_cast<std::uint32_t>(e.material); break;
        // Clamped, because a plain cast of 2^32 would wrap to 0 and name the first body.
        case EditKind::Body: payload = static_cast<std::uint32_t>(std::min<std::size_t>(e.body, UINT32_MAX)); break;
        case EditKind::Remove: break;
    }
    g.info = {static_cast<std::uint32_t>(e.kind), (e.cylinder ? 1u : 0u) | (e.slanted ? 2u : 0u) | (e.draped ? 4u : 0u),
              payload, body};
    return g;
}

void drape_records(const Edit& e, GpuEdit& g, std::vector<GpuEdit>& records) {
    if (!e.draped) return;
    const Drape& d = e.drape;
    // The index sits above the three shape flags, so a plain draped box that follows one other
    // draped edit gets 4 + 8 · kDrapeRecords. The OR needs those upper bits still zero: call this
    // once on a fresh `gpu_edit` result.
    g.info[1] |= static_cast<std::uint32_t>(records.size()) << kDrapeShift;
    // A node a record (one load in the shader), its relief (µm) and its reach at the two
    // scales.
    constexpr std::size_t nodes = Drape::kRows * Drape::kColumns;
    static_assert(kDrapeRecords == nodes + 1);
    const std::size_t first = records.size();
    records.resize(first + kDrapeRecords);
    // Nodes go row by row: i = kColumns is row 1, column 0. Without a relief they keep the zeros
    // `resize` gave them, and the last record is still filled in.
    for (std::size_t i = 0; d.relief && i < nodes; ++i) {
        const Drape::Sample n = d.node(i / Drape::kColumns, i % Drape::kColumns);
        records[first + i].centre = {f(n.depth * kMicro), f(n.near), f(n.far), 0};
    }
    GpuEdit& head = records[first + kDrapeRecords - 1];
    head.centre = {f(d.base * kMicro), f(d.v0 * kMicro), f(d.dv * kMicro), f(d.scale)};
    head.axis0 = {f(d.lowest * kMicro), 0, 0, 0};
}

FrameUpload frame_upload(const MicroscopeState& state, const ImageRequest& request, std::uint64_t seed) {
    return frame_upload(imaging::frame_setup(state, request), *state.scene, state.cure_fields, seed);
}

FrameUpload frame_upload(const FrameSetup& fs, const Scene& scene, std::span<const CureField> cure_fields,
                         std::uint64_t seed) {
    FrameUpload up;
    Params& p = up.params;

    // Scene edits that can be seen in the frame, the coats that can lie over a lifted body and
    // the cavity margins of the box cuts.
    const std::vector<Edit> visible = scene.visible_edits(fs.origin, fs.u * static_cast<double>(fs.width),
                                                          fs.v * static_cast<double>(fs.height));
    const std::vector<double> margins = Scene::cavity_margins(visible);
    double coats = 0;
    up.edits.reserve(visible.size() + scene.body_edits->size() + 1);
    const std::size_t body_count = scene.bodies->size();
    for (std::size_t i = 0; i < visible.size(); ++i) {
        GpuEdit g = gpu_edit(visible[i]);
        // References are counted, not distinct bodies: in a scene of six bodies, two edits naming
        // body 5 add 2 to `unheld_bodies`.
        if (visible[i].kind == EditKind::Body) {
            // A reference to a body the scene does not hold draws nothing, as on the CPU: its
            // index is moved beyond every slot. One to a body without a slot is counted.
            if (visible[i].body >= body_count) g.info[2] = UINT32_MAX;
            else if (visible[i].body >= kBodySlots) ++up.unheld_bodies;
        }
        if (visible[i].kind == EditKind::Coat) coats += visible[i].thickness * kMicro;
        // The shader jumps through no draped cut: its cavity is not its box.
        if (visible[i].kind == EditKind::Remove) g.centre[3] = visible[i].draped ? -1.0f : f(margins[i] * kMicro);
        up.edits.push_back(g);
    }
    for (const auto& [index, e] : *scene.body_edits)
        up.edits.push_back(gpu_edit(e, static_cast<std::uint32_t>(std::min<std::size_t>(index, UINT32_MAX))));
    // Counted before the placeholder goes in, so a frame without edits reports zero although one
    // record is uploaded.
    const auto scene_edits = static_cast<std::uint32_t>(visible.size());
    const auto body_edits = static_cast<std::uint32_t>(scene.body_edits->size());
    // A Vulkan buffer cannot have size zero, so the list is not left empty.
    if (up.edits.empty()) up.edits.push_back(GpuEdit{});
    // The draped edits' surfaces follow the edits (and those of the needle's cuts below).
    std::vector<GpuEdit> records;
    // Both loops follow the order in which the edits were pushed, so position i, and then j, is
    // the record made from the same edit.
    for (std::size_t i = 0; i < visible.size(); ++i) drape_records(visible[i], up.edits[i], records);
    std::size_t j = visible.size();
    for (const auto& entry : *scene.body_edits) drape_records(entry.second, up.edits[j++], records);

    p.size = {fs.width, fs.height, fs.beam == Beam::Ion ? 1u : 0u, fold_seed(seed)};
    p.origin = micro(fs.origin, fs.pixel_size * kMicro);
    p.u = micro(fs.u, 0);
    p.v = micro(fs.v, 0);
    p.dir = unit4(fs.dir, 0);
    // Row i of the specimen-to-chamber rotation is the specimen-frame image of chamber axis i.
    p.r0 = unit4(fs.pose.direction_to_specimen({1, 0, 0}), 0);
    p.r1 = unit4(fs.pose.direction_to_specimen({0, 1, 0}), 0);
    p.r2 = unit4(fs.pose.direction_to_specimen({0, 0, 1}), 0);
    p.toward = unit4(fs.toward, fs.signal_scale);
    p.detector = unit4(fs.detector_dir, fs.shading);
    p.blur = {f(fs.sigma_along), f(fs.sigma_across), f(std::cos(fs.blur_angle)), f(-std::sin(fs.blur_angle))};
    p.levels = {f(fs.brightness), f(fs.gain), f(fs.noise), fs.active ? 1.0f : 0.0f};
    // The load goes above the low eight bits: film 2 with load 3 packs to 770.
    auto grid = [](const GridConfig& g) {
        return static_cast<std::uint32_t>(g.film) + 256u * static_cast<std::uint32_t>(g.load);
    };
    p.specimen = {scene.specimen.grid1.mesh, grid(scene.specimen.grid1), scene.specimen.grid2.mesh,
                  grid(scene.specimen.grid2)};
    p.range = {f(fs.range * kMicro), f(fs.miss_defocus * kMicro), 0, 0};
    p.focus = {f(fs.probe_sigma), f(fs.convergence), f(fs.astig_half * kMicro), f(fs.focus_t * kMicro)};

    std::uint32_t cuts = 0;
    // Without a needle or an adaptor their entries stay zero; the 1 in w marks them as present.
    if (scene.needle) {
        const Needle& nd = *scene.needle;
        p.needle_tip = micro(nd.tip, 1);
        p.needle_axis = unit4(nd.axis, 0);
        if (nd.adaptor) {
            p.adaptor[0] = micro(nd.adaptor->centre, 1);
            for (std::size_t k = 0; k < 3; ++k)
                p.adaptor[k + 1] = unit4(nd.adaptor->axes[k], Needle::kAdaptorHalf[k] * kMicro);
        }
        // Empty cuts are skipped and the others packed to the front, so the first `cuts` slots are
        // the ones in use.
        for (const auto& cut : nd.cuts)
            if (cut && cuts < kNeedleCutSlots) {
                p.needle_cuts[cuts] = gpu_edit(*cut);
                drape_records(*cut, p.needle_cuts[cuts++], records);
            }
    }

    const auto& bodies = *scene.bodies;
    for (std::size_t b = 0; b < std::min(bodies.size(), kBodySlots); ++b) {
        const Body& body = bodies[b];
        GpuBody& g = p.bodies[b];
        // Row i takes a lifted point p to rotation[i]·p − rotation[i]·translation. With no
        // rotation and a shift of 2 µm along x, w of row 0 is −2, so x = 2 returns to 0.
        for (std::size_t i = 0; i < 3; ++i)
            g.to_original[i] = unit4(body.rotation[i], -body.rotation[i].dot(body.translation) * kMicro);
        g.region = gpu_edit(body.region);
        drape_records(body.region, g.region, records);
        g.region.centre[3] = f(coats);
        // A prefix beyond the uploaded scene edits is cut to their count, so it cannot reach into
        // the body edits that follow them.
        g.region.info[3] = static_cast<std::uint32_t>(std::min<std::size_t>(body.prefix, visible.size()));
    }

    for (std::size_t k = 0; k < kMaterialCount; ++k)
        p.materials[k] = {f(fs.materials[k].topographic), f(fs.materials[k].flat), 0, 0};

    const std::size_t cures = std::min(cure_fields.size(), kCureSlots);
    for (std::size_t k = 0; k < cures; ++k) {
        const CureField& c = cure_fields[k];
        p.cure[k] = {micro(c.centre, c.dose), unit4(c.right, c.half_width * kMicro), unit4(c.up, c.half_height * kMicro)};
    }
    p.counts = {scene_edits, static_cast<std::uint32_t>(cures), body_edits, cuts};
    // Record indices count from the start of the edit records: shift them past the edits.
    const auto shift = static_cast<std::uint32_t>(up.edits.size()) << kDrapeShift;
    // Adding `shift` leaves the three flags alone: with 5 edits, a shape word of 4 becomes 44,
    // which is index 5 and flags 4. The shift has to be taken before the surfaces are appended,
    // since that grows the list.
    const auto moved = [shift](GpuEdit& g) {
        if (g.info[1] & 4u) g.info[1] += shift;
    };
    for (GpuEdit& g : up.edits) moved(g);
    for (std::size_t k = 0; k < cuts; ++k) moved(p.needle_cuts[k]);
    for (GpuBody& b : p.bodies) moved(b.region);
    up.edits.insert(up.edits.end(), records.begin(), records.end());
    return up;
}

}  // namespace quorin::gpu
