// The sample as one signed distance field: the procedural specimen changed by an ordered list
// of edits (removals, additions, coat layers and references to lifted bodies), the lifted
// bodies themselves and the lift-out needle; and the ray march against any such field.
//
// Sharing. A Scene is a value, but its three lists live behind copy-on-write handles
// (`Cow`): copying a Scene copies three reference-counted pointers, the needle and the
// specimen configuration, never the lists. Readers use `*scene.edits` (a const
// std::vector<Edit>&); a writer calls `scene.edits.mut()`, which copies the list first when
// any other Scene still shares it. So a snapshot or an image keeps the version it was taken
// from while its owner goes on editing its own copy. All evaluations are pure functions of
// the scene and the point, and may run from many threads at once on a scene nobody mutates;
// the optional SpecimenScratch a caller hands in only saves work.
//
// Evaluation cost. `Scene::apply` runs hundreds of times per pixel: it allocates nothing and
// works on a plain span of edits. Imaging shortens that span once per frame with
// `Scene::visible_edits` and computes `Scene::cavity_margins` once per frame for the
// cavity jumps of `scene::trace_skipping`.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/geometry.hpp"
#include "core/materials.hpp"
#include "core/specimen/specimen.hpp"

namespace quorin {

// A copy-on-write handle: copies share one value until a holder asks to change it.
// A default handle holds a value-initialised T without allocating.
template <class T>
class Cow {
public:
    Cow() = default;
    Cow(T value) : p_(std::make_shared<T>(std::move(value))) {}

    const T& operator*() const { return p_ ? *p_ : empty(); }
    const T* operator->() const { return &**this; }
    const T& get() const { return **this; }

    // The holder's own value, copied first when another handle shares it.
    T& mut() {
        if (!p_) p_ = std::make_shared<T>();
        else if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
        return *p_;
    }
    // True when both handles refer to the same stored value (or both hold the default).
    bool shares_with(const Cow& o) const { return p_ == o.p_; }
    // Equal values: the same stored value, or values that compare equal.
    friend bool operator==(const Cow& a, const Cow& b) { return a.shares_with(b) || *a == *b; }

private:
    static const T& empty() {
        static const T value{};
        return value;
    }
    std::shared_ptr<T> p_;
};

enum class EditKind : std::uint8_t {
    Remove,  // removes material inside the shape
    Add,     // adds `material` inside the shape
    Coat,    // lays `thickness` of `material` over everything evaluated so far; no shape
    Body,    // joins lifted body number `body`; no shape
};

// The region every point a frame samples for a strip of its pixels lies in: the points within
// `margin` of a line along the rays (at right angles to the unit vectors u and v, which are at
// right angles to each other) through origin + u·a + v·b, a in [a0, a1], b in [b0, b1] (m).
struct RayStrip {
    Vec3 origin, u, v;
    double a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    double margin = 0;
};

struct Body;

// The surveyed surface a draped edit's floor (a removal's) or top (an addition's) follows: its
// depth along n below the edit's centre, `base` plus the relief `depth` at the nodes of a grid
// of kRows rows by kColumns columns, column k at k/(kColumns − 1) of the way across u from −a
// to a, row j at v0 + j·dv along v, interpolated bilinearly between them and held at the edge
// value beyond the grid. The relief is the surface's own (single precision, its rounding the
// same however deep the edit goes); how deep the floor lies is in `base`.
//
// How far a point lies from the draped cap is bounded from its gap g along n: at least g·scale,
// `scale` being 1/sqrt(1 + G²) with G the steepest slope of the interpolated surface; at least
// the gap along n to the shallowest node, less a cell, above it; and at two scales, at least
// min(g·reach, R). There the node spans are grouped into square cells (kNearSpans spans a side,
// and kRefine, the survey's cells), R is the narrower side of a cell (a ball of radius R about
// a point reaches no farther across than the cells around the point's own) and `reach` is
// interpolated bilinearly between the cells' corners, each holding the least 1/sqrt(1 + G²) of
// the cells it is a corner of, G there the steepest slope over the cell and the cells around
// it. A step in the surface thus slows the marching only close beside it, and the bound
// changes smoothly from cell to cell.
struct Drape {
    // The grid holds a band's three survey rows and its neighbours' nearest row on either side
    // (boxes of neighbouring bands overlap by a row and follow the same surface there) and the
    // survey's 33 cell columns, each span split kRefine times.
    static constexpr std::size_t kRefine = 8;
    static constexpr std::size_t kCellRows = 4;
    static constexpr std::size_t kCellColumns = 32;
    static constexpr std::size_t kRows = kCellRows * kRefine + 1;
    static constexpr std::size_t kColumns = kCellColumns * kRefine + 1;
    static constexpr std::size_t kNearSpans = 2;
    static constexpr std::size_t kNearRows = (kRows - 1) / kNearSpans + 1;
    static constexpr std::size_t kNearColumns = (kColumns - 1) / kNearSpans + 1;
    struct Relief {
        std::array<float, kRows * kColumns> depth{};
        // The reach at the corners of the cells of kNearSpans and of kRefine spans a side
        // (row-major), set by `Edit::draped_box`.
        std::array<float, kNearRows * kNearColumns> near{};
        std::array<float, (kCellRows + 1) * (kCellColumns + 1)> far{};
    };
    // Shared between the copies of an edit (an edit list is copied often; the relief never
    // changes once the edit is made).
    std::shared_ptr<const Relief> relief;
    double base = 0;
    double v0 = 0, dv = 0;
    double scale = 1;
    // The least relief of the nodes, which `Edit::draped_box` sets.
    double lowest = 0;

    // A relief to fill: zero everywhere.
    static std::shared_ptr<Relief> flat() { return std::make_shared<Relief>(); }

    // The interpolated depth at qu, qv across the edit of half width a, and the lower bound
    // of the distance from a point there `gap` from it along n (either way).
    struct Sample {
        double depth;
        double near, far;  // the reach at the two scales
    };
    Sample sample(double qu, double qv, double a) const {
        constexpr double last = static_cast<double>(kColumns - 1);
        // Written so that a NaN coordinate takes the first node.
        const double su = (qu + a) / (2 * a) * last;
        const double s = su > 0 ? std::min(su, last) : 0.0;
        const double tv = dv > 0 ? (qv - v0) / dv : 0.0;
        const double t = tv > 0 ? std::min(tv, static_cast<double>(kRows - 1)) : 0.0;
        return {base + lerp(relief->depth.data(), kRows, kColumns, 1, s, t),
                lerp(relief->near.data(), kNearRows, kNearColumns, kNearSpans, s, t),
                lerp(relief->far.data(), kCellRows + 1, kCellColumns + 1, kRefine, s, t)};
    }
    double at(double qu, double qv, double a) const { return sample(qu, qv, a).depth; }
    // At node (row j, column k): its relief (without `base`) and the reach there.
    Sample node(std::size_t j, std::size_t k) const {
        const auto s = static_cast<double>(k), t = static_cast<double>(j);
        return {relief->depth[j * kColumns + k], lerp(relief->near.data(), kNearRows, kNearColumns, kNearSpans, s, t),
                lerp(relief->far.data(), kCellRows + 1, kCellColumns + 1, kRefine, s, t)};
    }
    // How far from the draped cap a point at qn along n lies at least, whose gap along n is
    // `gap` (either way) where `sample` gave `at`, across the edit of half width a.
    double bound(double gap, double qn, const Sample& at, double a) const {
        const double g = std::abs(gap);
        const double du = 2 * a / static_cast<double>(kColumns - 1);
        const double span = dv > 0 ? std::min(du, dv) : du;
        const double near = std::min(g * at.near, span * kNearSpans);
        const double far = std::min(g * at.far, span * kRefine);
        // Above the shallowest node by more than a cell, at least the gap along n to it less
        // the cell (close to the cap its own bounds hold, whose gradient is the cap's normal).
        const double above = base + lowest - qn - span * kRefine;
        return std::max(std::max(std::max(near, far), g * scale), above);
    }
    // The shallowest and deepest node (`lowest` need not be set).
    double least() const { return base + *std::min_element(relief->depth.begin(), relief->depth.end()); }
    double most() const { return base + *std::max_element(relief->depth.begin(), relief->depth.end()); }

    bool operator==(const Drape& o) const {
        const bool same_relief =
            relief == o.relief || (relief && o.relief && relief->depth == o.relief->depth &&
                                   relief->near == o.relief->near && relief->far == o.relief->far);
        return same_relief && base == o.base && v0 == o.v0 && dv == o.dv && scale == o.scale && lowest == o.lowest;
    }

private:
    // Bilinear interpolation at node coordinates s, t (node spans) in a grid of rows × columns
    // corners `spans` node spans apart.
    static double lerp(const float* grid, std::size_t rows, std::size_t columns, std::size_t spans, double s,
                       double t) {
        const double sc = s / static_cast<double>(spans), tc = t / static_cast<double>(spans);
        const auto k = std::min(static_cast<std::size_t>(sc), columns - 2);
        const auto j = std::min(static_cast<std::size_t>(tc), rows - 2);
        const double fu = sc - static_cast<double>(k), fv = tc - static_cast<double>(j);
        const float* r0 = grid + j * columns + k;
        const float* r1 = r0 + columns;
        const double lo = r0[0] + (r0[1] - static_cast<double>(r0[0])) * fu;
        const double hi = r1[0] + (r1[1] - static_cast<double>(r1[0])) * fu;
        return lo + (hi - lo) * fv;
    }
};

// One constructive edit of the sample. The payload fields that a kind does not use are
// ignored: `material` (Add, Coat), `thickness` (Coat, m), `body` (Body, index into
// Scene::bodies).
struct Edit {
    EditKind kind = EditKind::Remove;
    Material material = Material::Void;
    double thickness = 0;
    std::size_t body = 0;
    Vec3 centre;
    // The shape's frame: unit u and v across it (u ⊥ v) and the unit normal m of its top and
    // floor. Its sides run along n = u × v, the depth axis; m is n itself unless `slanted`.
    std::array<Vec3, 3> axes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    // Half extents a, b along u, v and c from the middle plane to the top and floor along m
    // (m); a cylinder has radius a and ignores b.
    std::array<double, 3> half{};
    // True: capped cylinder about n through `centre`; false: box.
    bool cylinder = false;
    // True: the top and floor lean against the sides (m ≠ n), following a surface inclined to
    // the depth axis; the distance is then the largest of the faces' signed distances (exact
    // inside, a lower bound outside).
    bool slanted = false;
    // True (a box only, never slanted): the floor of a removal, or the top of an addition,
    // follows `drape` instead of the box's cap, while the other cap stays level at −c (a
    // removal's top) or +c (an addition's floor) along n; half[2] spans both, so the shape lies
    // inside its box. The distance is the largest of the sides', the level cap's and the
    // draped cap's (its depth gap along n, bounded as `Drape` tells): exact for a plane, a
    // lower bound elsewhere.
    bool draped = false;
    Drape drape{};

    // A shaped edit of `kind` (Remove or Add) with the given frame and half extents.
    static Edit shape(EditKind kind, Material material, Vec3 centre, std::array<Vec3, 3> axes,
                      std::array<double, 3> half, bool cylinder);
    // A shaped edit whose sides run along n (the third of the orthonormal `axes` u, v, n) and
    // whose top and floor follow the plane through `centre` that rises by slope[0] along u and
    // slope[1] along v (in depth along n per metre across), half[2] above and below it along
    // n. Level (both slopes 0) it is `shape` itself.
    static Edit sheared(EditKind kind, Material material, Vec3 centre, std::array<Vec3, 3> axes,
                        std::array<double, 3> half, std::array<double, 2> slope, bool cylinder);
    // A box of `kind` (Remove or Add) with sides along n (the third of the orthonormal `axes`)
    // whose floor (Remove) or top (Add) follows `drape`, measured from `centre` along n; the
    // other cap at −half[2] (Remove) or +half[2] (Add), which must lie beyond every node.
    // half[2] is widened to reach the deepest (Remove) or highest (Add) node; the drape's
    // `scale`, `reach` and `lowest` are worked out from its relief (a flat one when it has none).
    static Edit draped_box(EditKind kind, Material material, Vec3 centre, std::array<Vec3, 3> axes,
                           std::array<double, 3> half, const Drape& drape);
    // An axis-aligned box removal.
    static Edit remove_box(Vec3 centre, std::array<double, 3> half);
    // An axis-aligned box of added material.
    static Edit add_box(Material material, Vec3 centre, std::array<double, 3> half);
    // A coat layer: frame at the origin with the unit axes, sizes 0, box.
    static Edit coat(Material material, double thickness);
    // A reference to lifted body `index`, its shape copied from `shape`.
    static Edit body_ref(std::size_t index, const Edit& shape);

    // Exact signed distance (m) to the edit's own box or capped cylinder.
    double distance(Vec3 p) const;
    // The edit expressed in the body's cut-time coordinates.
    Edit into_body(const Body& body) const;
    // Bounding radius about `centre`: hypot(hypot(a, b), c) when not slanted (of a draped
    // edit's box).
    double radius() const;
    // The point s·a along u and t·b along v from `centre`, on the plane parallel to the top
    // and floor q·c from the middle one (s, t, q in [−1, 1] span the shape's box; a draped
    // edit's box, which holds it).
    Vec3 point(double s, double t, double q) const;
    // A value no greater than `distance` at any point of `strip`: what culling relies on
    // (`NearEdits`).
    double distance_floor(const RayStrip& strip) const;

    bool operator==(const Edit&) const = default;
};

// A lifted piece: the specimen after its first `prefix` edits, cut to `region` and carried to
// where `rotation` and `translation` place it. A current point p corresponds to the cut-time
// point R·(p − t).
struct Body {
    Edit region;
    std::size_t prefix = 0;
    std::array<Vec3, 3> rotation{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};  // R by rows
    Vec3 translation;

    // The cut-time point of current point p: R·(p − t).
    Vec3 to_cut(Vec3 p) const {
        Vec3 d = p - translation;
        return {rotation[0].dot(d), rotation[1].dot(d), rotation[2].dot(d)};
    }

    bool operator==(const Body&) const = default;
};

// The frame of the copper adaptor block on the needle.
struct NeedleAdaptor {
    Vec3 centre;
    std::array<Vec3, 3> axes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};

    bool operator==(const NeedleAdaptor&) const = default;
};

// The tungsten lift-out needle, with its optional copper adaptor and the cuts the ion beam
// has made into both.
struct Needle {
    static constexpr std::size_t kCutSlots = 32;
    static constexpr double kTipRadius = 2.5e-7;
    static constexpr double kShaftRadius = 2e-5;
    static constexpr double kConeSin = 0.20845989984609956;  // sine and cosine of the
    static constexpr double kConeCos = 0.9780309147241483;   // cone half-angle 0.21 rad
    static constexpr std::array<double, 3> kAdaptorHalf{1e-5, 4e-6, 4e-6};

    std::optional<NeedleAdaptor> adaptor;
    std::array<std::optional<Edit>, kCutSlots> cuts{};
    Vec3 tip;
    Vec3 axis{0, 0, 1};  // unit, from the tip towards the shaft

    // Distance to the needle body alone: tip sphere, cone and shaft (no cuts).
    double body_distance(Vec3 p) const;
    // Distance to the adaptor block; +inf when none is fitted.
    double adaptor_distance(Vec3 p) const;
    // Tungsten or copper and the distance, with the cuts taken out.
    Sdf eval(Vec3 p) const;
    // A value no greater than eval(p).distance at any point p of `strip` (−∞ where it cannot
    // be told): what the frames rely on to leave the needle out (`NearEdits::needle_floor`).
    double distance_floor(const RayStrip& strip) const;
    // True only where eval(p).distance is at least d (false for a NaN d): told from squared
    // lengths and the adaptor's largest excess, without the square roots and the cuts.
    bool at_least(Vec3 p, double d) const;

    bool operator==(const Needle&) const = default;
};

// The edits of a list that can change the field inside a region, for evaluations there.
//
// Only removals are left out, each one whose distance (by `Edit::distance_floor`) is at least
// some ρ > 0 everywhere in the region. Such a removal joins the union its run of removals
// closes with max(d, −union); it changes that close only where the close of the kept
// removals of the run is below −ρ, and nothing else in the list looks at it. So an evaluation
// of the kept edits equals that of the whole list, bit for bit, wherever each close comes to
// at least its floor (−ρ over the run's left-out removals): the evaluations with a NearEdits
// check that and evaluate the whole list where it does not hold. The kept list keeps every
// other edit in order, so the runs, the coats, the additions and the body references are the
// same, and `cavity_run` over it with the kept edits' margins is that of the whole list (a
// removal left out holds no point of the region). A lifted body's prefix is cut down and
// checked the same way (`pieces`).
struct NearEdits {
    std::span<const Edit> whole;    // the list the edits come from
    std::vector<Edit> edits;        // the kept edits, in the list's order
    std::vector<std::size_t> from;  // the index in `whole` of each kept edit
    // For each kept addition or coat, and once more for the end of the list (floors[size]):
    // the least value the close of the removals before it may take; −∞ where none was left
    // out (and at the other edits).
    std::vector<double> floors;

    // For each lifted body of the scene (by index), when made by `Scene::near_edits`: its
    // prefix of the scene's edits cut down the same way in its cut-time frame, where the
    // strip's points are evaluated when they reach the body.
    std::vector<NearEdits> pieces;
    // For a piece: a value no greater than its body's region's distance anywhere in the
    // region (in the cut-time frame, by `Edit::distance_floor`); −∞ otherwise. A body whose
    // floor, less the coats after its reference, is no nearer than the rest of the field is
    // not evaluated.
    double region_floor = -std::numeric_limits<double>::infinity();
    // When made by `Scene::near_edits`: a value no greater than the bound of the distance of
    // any body the list references anywhere in the region (its piece's region floor less the
    // coats after the reference, which `whole` and `edits` share; +∞ when there is none), −∞
    // otherwise. Where the list's field is no farther, no body is evaluated.
    double bodies_floor = -std::numeric_limits<double>::infinity();
    // When made by `Scene::near_edits` with a needle in the scene: a value no greater than
    // the needle's distance anywhere in the region (`Needle::distance_floor`); −∞ otherwise.
    // Where the rest of the field is no farther than this, the needle cannot be strictly
    // nearer (the one way it wins) and is not evaluated.
    double needle_floor = -std::numeric_limits<double>::infinity();

    // The edits of `list` that can change the field inside `strip` (without `pieces`).
    static NearEdits of(std::span<const Edit> list, const RayStrip& strip);
};

// The sample field. See the top of this file for how copies share the lists.
struct Scene {
    std::optional<Needle> needle;
    Cow<std::vector<Edit>> edits;
    Cow<std::vector<Body>> bodies;
    // Edits made on lifted bodies, in that body's cut-time coordinates.
    Cow<std::vector<std::pair<std::size_t, Edit>>> body_edits;
    SpecimenConfig specimen;

    // The queries of the field. Each comes twice: with a SpecimenScratch of the caller's
    // thread, which it reuses and updates (a renderer hands one down each row of pixels), and
    // without, which works alone. Both give the same result.

    // Specimen, then `list` in order, then (with `with_bodies`) the lifted bodies the list
    // references. The needle is not included. `list` is the scene's own edits, a prefix of
    // them, or what `visible_edits` kept for one image.
    Sdf apply(Vec3 p, std::span<const Edit> list, bool with_bodies) const;
    Sdf apply(Vec3 p, std::span<const Edit> list, bool with_bodies, SpecimenScratch& scratch) const;
    // `apply` over the scene's own edits with bodies.
    Sdf apply(Vec3 p) const { return apply(p, *edits, true); }
    // `apply` with bodies, joined with the needle when one is present: the needle wins only
    // where it is strictly nearer.
    Sdf eval_with_needle(Vec3 p, std::span<const Edit> list) const;
    Sdf eval_with_needle(Vec3 p, std::span<const Edit> list, SpecimenScratch& scratch) const;
    Sdf eval_with_needle(Vec3 p) const { return eval_with_needle(p, *edits); }
    // The distances of `eval_with_needle` at four or eight points, each bit for bit
    // eval_with_needle(p[k], list, scratch).distance; the specimen is evaluated at the points
    // side by side (`specimen::distances`).
    std::array<double, 4> distances_with_needle(const std::array<Vec3, 4>& p, std::span<const Edit> list,
                                                SpecimenScratch& scratch) const;
    std::array<double, 8> distances_with_needle(const std::array<Vec3, 8>& p, std::span<const Edit> list,
                                                SpecimenScratch& scratch) const;
    // The same over `near.whole` at points of the region `near` was made for, evaluated over
    // the kept edits (and over the whole list where they cannot tell): bit for bit the same.
    Sdf eval_with_needle(Vec3 p, const NearEdits& near, SpecimenScratch& scratch) const;
    std::array<double, 4> distances_with_needle(const std::array<Vec3, 4>& p, const NearEdits& near,
                                                SpecimenScratch& scratch) const;
    std::array<double, 8> distances_with_needle(const std::array<Vec3, 8>& p, const NearEdits& near,
                                                SpecimenScratch& scratch) const;
    // A value no greater than eval_with_needle(p, list, scratch).distance at any point p of
    // `box`, worked out from the box's extent alone, without evaluating the field at any
    // point: so a region can be shown free of surface without sampling it. −∞ where it
    // cannot be told (a lifted body in the list, or where `specimen::lower_bound` cannot).
    double lower_bound(const Box& box, std::span<const Edit> list, SpecimenScratch& scratch) const;
    // The same for the points of `ways`, closer where they climb over the ice of a grid;
    // `origin_distance` is eval_with_needle(ways.origin, list, scratch).distance when known
    // (−∞ when not).
    double lower_bound(const Ways& ways, std::span<const Edit> list, double origin_distance,
                       SpecimenScratch& scratch) const;
    // Body `index` (whose record is `body`) alone, without the coats that follow its reference.
    Sdf body_eval(std::size_t index, const Body& body, Vec3 p) const;
    Sdf body_eval(std::size_t index, const Body& body, Vec3 p, SpecimenScratch& scratch) const;

    // The edits of `list` that can change the field inside `strip`, with the lifted bodies'
    // prefixes (NearEdits::pieces).
    NearEdits near_edits(std::span<const Edit> list, const RayStrip& strip) const;
    // The edits that can matter inside the view prism centred at c with width vector w and
    // height vector h (m); everything when a lifted body exists.
    std::vector<Edit> visible_edits(Vec3 c, Vec3 w, Vec3 h) const;
    // For each edit of `list`: how much later coats line a box cut that nothing later fills,
    // or −1 when the edit is not such a cut.
    static std::vector<double> cavity_margins(std::span<const Edit> list);
    // How far a ray at p may jump along unit `dir` without missing a surface (m, ≥ 0).
    double cavity_run(std::span<const Edit> list, std::span<const double> margins, Vec3 p, Vec3 dir) const;

    // The upper z bound of ray marching: higher while the needle is in the chamber.
    double trace_top() const;

    // Equal content: the same needle, edits, bodies, body edits and specimen (a list shared by
    // both compares equal at once).
    bool operator==(const Scene&) const = default;
};

struct Microscope;

// One version of a scene, shared by reference count: the Microscope's stored scene, and the
// display scene of a snapshot and of every image made from it. What a holder sees never
// changes: the one way to change a version in place, `Microscope::edit_scene`, copies it first
// whenever anybody else still holds it (and always when the version came in from outside as a
// shared pointer). So a holder that keeps its SceneVersion keeps exactly the scene it was
// given, and "the same scene as before" is a question a cache can ask: `same_version` when both
// hold the very same version, `==` when both hold equal scenes (the same version, or equal
// content compared list by list, shared lists being equal at once). A default SceneVersion
// holds no scene and reads as the empty scene.
class SceneVersion {
public:
    SceneVersion() = default;
    explicit SceneVersion(Scene scene) {
        auto own = std::make_shared<Scene>(std::move(scene));
        own_ = own.get();
        p_ = std::move(own);
    }
    SceneVersion(std::shared_ptr<const Scene> shared) : p_(std::move(shared)) {}

    const Scene& operator*() const { return p_ ? *p_ : empty(); }
    const Scene* operator->() const { return &**this; }
    // The scene held, or null for a default SceneVersion.
    const Scene* get() const { return p_.get(); }
    // A shared reference to the version (null for a default SceneVersion).
    const std::shared_ptr<const Scene>& shared() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Both hold the very same version (a scene nobody can have changed since).
    bool same_version(const SceneVersion& o) const { return p_ == o.p_; }
    friend bool operator==(const SceneVersion& a, const SceneVersion& b) {
        return a.p_ == b.p_ || (a.p_ && b.p_ && *a.p_ == *b.p_);
    }

private:
    friend struct Microscope;
    // The holder's own scene to change, copied first unless this holder alone holds a scene
    // it made itself.
    Scene& edit() {
        if (!own_ || own_ != p_.get() || p_.use_count() != 1) {
            auto fresh = std::make_shared<Scene>(p_ ? *p_ : Scene{});
            own_ = fresh.get();
            p_ = std::move(fresh);
        }
        return *own_;
    }
    static const Scene& empty() {
        static const Scene scene{};
        return scene;
    }
    std::shared_ptr<const Scene> p_;
    Scene* own_ = nullptr;  // p_'s scene when this class made it (so it may change in place)
};

// One trace hit: distance t along the ray, the point and its material.
struct Trace {
    double t = 0;
    Vec3 p;
    Material m = Material::Void;
};

namespace scene {

inline constexpr double kSkipBelow = 1e-6;       // steps shorter than this try a cavity jump
inline constexpr double kBottom = -0.0016;       // lowest z a ray is marched to
inline constexpr double kTopWithNeedle = 3e-3;   // top of the z window with a needle inserted
inline constexpr double kTopWithoutNeedle = 3e-4;
inline constexpr double kTraceEps = 1e-9;        // surface tolerance of the traces that are not images
inline constexpr int kMaxSamples = 600;
inline constexpr int kBisections = 24;
inline constexpr int kOpenSteps = 48;

// One ray of `trace_skipping`, marched one sample at a time, so that several rays can march
// side by side: `point` is where the ray needs the field next, `feed` takes the field's value
// there (and the jump function g, point, dir → free length ≥ 0). Once `done`, `result` is the
// trace. A caller that feeds distances alone (`with_material` false) works out the material of
// the result itself when `material_unknown`: the field's material at result->p (which
// `trace_skipping` took from a sample it had made, or, after a bisection, from a sample of its
// own: `material_sampled`).
class TraceRun {
public:
    TraceRun(Vec3 o, Vec3 d, double eps, double top) : o_(o), d_(d), eps_(eps) {
        if (std::abs(d.z) < 1e-9) {
            phase_ = Phase::Done;
            return;
        }
        const double ta = (top - o.z) / d.z;
        const double tb = (kBottom - o.z) / d.z;
        t_ = std::min(ta, tb);
        end_ = std::max(ta, tb);
        begin_sample();
    }

    bool done() const { return phase_ == Phase::Done; }
    Vec3 point() const { return next_; }
    const std::optional<Trace>& result() const { return result_; }
    bool material_unknown() const { return material_unknown_; }
    bool material_sampled() const { return material_sampled_; }

    template <class G>
    void feed(const Sdf& s, bool with_material, const G& g) {
        switch (phase_) {
            case Phase::March: {
                if (s.distance < -eps_ && have_out_) {
                    lo_ = t_out_;
                    hi_ = t_;
                    bisections_ = 0;
                    mid_ = (lo_ + hi_) / 2;
                    next_ = o_ + d_ * mid_;
                    phase_ = Phase::Bisect;
                    return;
                }
                if (s.distance < eps_) {
                    here_ = s.material;
                    here_known_ = with_material;
                    next_ = p_ + d_ * (2 * eps_);
                    phase_ = Phase::Seam;
                    return;
                }
                double step = std::max(0.6 * s.distance, 0.5 * eps_);
                if (step < kSkipBelow) step = std::max(step, g(p_, d_) - eps_);
                last_ = Trace{t_, p_, s.material};
                last_known_ = with_material;
                last_dist_ = s.distance;
                have_last_ = true;
                t_out_ = t_;
                have_out_ = true;
                t_ = t_ + step;
                if (t_ > end_) {
                    phase_ = Phase::Done;
                    return;
                }
                begin_sample();
                return;
            }
            case Phase::Seam:
                if (s.distance > 0.5 * eps_) {
                    // A thin seam between touching cuts: step over it.
                    t_ = t_ + 2 * eps_;
                    if (++count_ > kMaxSamples) {
                        run_out();
                        return;
                    }
                    resample_ = true;
                    begin_sample();
                    return;
                }
                finish(Trace{t_, p_, here_}, !here_known_, false);
                return;
            case Phase::Bisect:
                if (s.distance > 0) lo_ = mid_;
                else hi_ = mid_;
                if (++bisections_ < kBisections) {
                    mid_ = (lo_ + hi_) / 2;
                    next_ = o_ + d_ * mid_;
                    return;
                }
                finish(Trace{hi_, o_ + d_ * hi_, Material::Void}, true, true);
                return;
            case Phase::Done:
                return;
        }
    }

private:
    enum class Phase : std::uint8_t { March, Seam, Bisect, Done };

    // The top of the march loop: the next sample at t (a resample does not count a turn).
    void begin_sample() {
        if (!resample_) {
            if (count_ >= kMaxSamples) {
                run_out();
                return;
            }
            ++count_;
        }
        resample_ = false;
        p_ = o_ + d_ * t_;
        next_ = p_;
        phase_ = Phase::March;
    }
    // Out of samples: the last point outside when it lay close to a surface.
    void run_out() {
        if (have_last_ && last_dist_ < 50 * eps_) finish(last_, !last_known_, false);
        else phase_ = Phase::Done;
    }
    void finish(Trace t, bool unknown, bool sampled) {
        result_ = t;
        material_unknown_ = unknown;
        material_sampled_ = sampled;
        phase_ = Phase::Done;
    }

    Vec3 o_, d_;
    double eps_;
    double t_ = 0, end_ = 0;
    int count_ = 0;
    bool resample_ = false;  // sample again at once, without counting a new loop turn
    bool have_out_ = false;
    double t_out_ = 0;
    bool have_last_ = false;
    bool last_known_ = false;
    Trace last_;
    double last_dist_ = 0;
    Vec3 p_;  // the march's sample point
    Material here_ = Material::Void;
    bool here_known_ = false;
    double lo_ = 0, hi_ = 0, mid_ = 0;
    int bisections_ = 0;
    Vec3 next_;
    Phase phase_ = Phase::Done;
    std::optional<Trace> result_;
    bool material_unknown_ = false;
    bool material_sampled_ = false;
};

// Sphere-traces the field f (point → Sdf) from `origin` along unit `dir` between z = top and
// z = kBottom, lengthening short steps by the jump function g (point, dir → free length ≥ 0).
// None for a ray parallel to the specimen plane, one that leaves the window, or one that
// runs out of samples away from any surface.
template <class F, class G>
std::optional<Trace> trace_skipping(const F& f, const G& g, Vec3 o, Vec3 d, double eps, double top) {
    TraceRun run(o, d, eps, top);
    while (!run.done()) run.feed(f(run.point()), true, g);
    if (!run.material_unknown()) return run.result();
    Trace hit = *run.result();
    hit.m = f(hit.p).material;
    return hit;
}

// Plain sphere tracing: `trace_skipping` with a jump function that never jumps.
template <class F>
std::optional<Trace> trace_below(const F& f, Vec3 o, Vec3 d, double eps, double top) {
    return trace_skipping(f, [](Vec3, Vec3) { return 0.0; }, o, d, eps, top);
}

// Unit gradient of f's distance by central differences with step h (not finite where all
// three differences vanish).
//
// The vertical pair is sampled first: it shares p's (x, y), which a field that keeps the last
// column it worked out (the grid's scratch) has at hand right after the trace ended at p.
template <class F>
Vec3 normal(const F& f, Vec3 p, double h) {
    const double z_up = f(p + Vec3{0, 0, h}).distance;
    const double z_down = f(p - Vec3{0, 0, h}).distance;
    const double x_up = f(p + Vec3{h, 0, 0}).distance;
    const double x_down = f(p - Vec3{h, 0, 0}).distance;
    const double y_up = f(p + Vec3{0, h, 0}).distance;
    const double y_down = f(p - Vec3{0, h, 0}).distance;
    const Vec3 n{x_up - x_down, y_up - y_down, z_up - z_down};
    return n * (1.0 / n.length());
}

// `normal` with the four horizontal samples taken together by `f4` (four points and how many
// of them count → their four distances, each that of `f`): the same vector, bit for bit.
template <class F, class F4>
Vec3 normal(const F& f, const F4& f4, Vec3 p, double h) {
    const double z_up = f(p + Vec3{0, 0, h}).distance;
    const double z_down = f(p - Vec3{0, 0, h}).distance;
    const std::array<double, 4> d = f4(std::array<Vec3, 4>{p + Vec3{h, 0, 0}, p - Vec3{h, 0, 0}, p + Vec3{0, h, 0},
                                                           p - Vec3{0, h, 0}},
                                       4);
    const Vec3 n{d[0] - d[1], d[2] - d[3], z_up - z_down};
    return n * (1.0 / n.length());
}

// How far a ray from `start` along `ray` runs free, up to `reach`, given the field's distance
// `first` at `start` itself (the first sample of every ray).
template <class F>
double free_path_from(const F& f, Vec3 start, double first, Vec3 ray, double reach) {
    double s = 0;
    double dist = first;
    for (int i = 0;;) {
        if (dist < 0.005 * reach) return s;
        s = s + 0.8 * dist;
        if (s >= reach) return reach;
        if (++i >= kOpenSteps) return reach;
        dist = f(start + ray * s).distance;
    }
}

// How far a ray from `start` along `ray` runs free, up to `reach`.
template <class F>
double free_path(const F& f, Vec3 start, Vec3 ray, double reach) {
    return free_path_from(f, start, f(start).distance, ray, reach);
}

// One ray of `free_path_from`: where it starts, its direction and the field's distance at
// the start.
struct FreeRay {
    Vec3 start;
    Vec3 ray;
    double first = 0;
};

// The steps of a free ray at which `free_paths` asks whether the rest of its way is clear.
inline constexpr std::array<int, 2> kClearChecks{2, 4};

// `free_path_from` for many rays: the rays step side by side, eight at a time, their samples
// taken together by `f8` (eight points and how many of them count → their eight distances,
// each that of `f`; a batch of fewer repeats one of its points), a ray taking the place of one
// that is done, and by `f` when one alone is left. At the steps `kClearChecks` a ray asks
// `clear(ways, first)` whether the rest of its way (one direction from its start, whose
// distance is `first`, from its next sample on to `reach`) is clear: `clear` may say so only
// where f's distance is at least 0.005·reach at every point of the ways, and then the ray runs
// to `reach` (as it would have) without its samples.
// out[k] is bit for bit free_path_from(f, rays[k].start, rays[k].first, rays[k].ray, reach).
template <class F, class F8, class C>
void free_paths(const F& f, const F8& f8, std::span<const FreeRay> rays, double reach, std::span<double> out,
                const C& clear) {
    constexpr std::size_t kLanes = 8;
    struct Lane {
        std::size_t ray = 0;
        double s = 0, dist = 0;
        int steps = 0;
        Vec3 at;
    };
    std::array<Lane, kLanes> lanes{};
    std::array<bool, kLanes> busy{};
    std::size_t next = 0;
    // One turn of free_path_from's loop for the lane's ray, up to its next sample; false when
    // the ray is done (its path written).
    auto turn = [&](Lane& l) {
        if (l.dist < 0.005 * reach) {
            out[l.ray] = l.s;
            return false;
        }
        l.s = l.s + 0.8 * l.dist;
        if (l.s >= reach || ++l.steps >= kOpenSteps) {
            out[l.ray] = reach;
            return false;
        }
        l.at = rays[l.ray].start + rays[l.ray].ray * l.s;
        if ((l.steps == kClearChecks[0] || l.steps == kClearChecks[1]) &&
            clear(Ways{rays[l.ray].start, std::span<const Vec3>(&rays[l.ray].ray, 1), l.s, reach}, rays[l.ray].first)) {
            out[l.ray] = reach;
            return false;
        }
        return true;
    };
    // A free lane takes the next rays until one needs a sample.
    auto fill = [&](std::size_t k) {
        while (next < rays.size()) {
            lanes[k] = Lane{next, 0, rays[next].first, 0, {}};
            ++next;
            if (turn(lanes[k])) {
                busy[k] = true;
                return;
            }
        }
        busy[k] = false;
    };
    for (std::size_t k = 0; k < kLanes; ++k) fill(k);
    for (;;) {
        std::array<Vec3, kLanes> at{};
        std::array<std::size_t, kLanes> lane{};
        std::size_t live = 0;
        for (std::size_t k = 0; k < kLanes; ++k)
            if (busy[k]) {
                lane[live] = k;
                at[live++] = lanes[k].at;
            }
        if (live == 0) return;
        if (live == 1) {
            lanes[lane[0]].dist = f(at[0]).distance;
        } else {
            for (std::size_t j = live; j < kLanes; ++j) at[j] = at[0];
            const std::array<double, kLanes> d = f8(at, static_cast<int>(live));
            for (std::size_t j = 0; j < live; ++j) lanes[lane[j]].dist = d[j];
        }
        for (std::size_t j = 0; j < live; ++j) {
            const std::size_t k = lane[j];
            if (!turn(lanes[k])) fill(k);
        }
    }
}

// `free_paths` with no way ever taken as clear.
template <class F, class F8>
void free_paths(const F& f, const F8& f8, std::span<const FreeRay> rays, double reach, std::span<double> out) {
    free_paths(f, f8, rays, reach, out, [](const Ways&, double) { return false; });
}

// The start point of `openness` at p with unit normal n, and its five rays: the normal and
// four rays 45° off it.
struct OpennessRays {
    Vec3 start;
    std::array<Vec3, 5> rays;
};
inline OpennessRays openness_rays(Vec3 p, Vec3 n, double reach) {
    const Vec3 a = std::abs(n.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    const Vec3 t1 = n.cross(a).normalized();
    const Vec3 t2 = n.cross(t1);
    return {p + n * (0.02 * reach),
            {n, (n + t1).normalized(), (n - t1).normalized(), (n + t2).normalized(), (n - t2).normalized()}};
}
// Whether all five rays of `fan`, whose start has the field's distance `first`, run free to
// `reach` by their ways alone: true only when `clear` (as for `free_paths`) says so for the
// five ways from their first steps (where `free_path_from` takes its first samples) on.
template <class C>
bool fan_clear(const OpennessRays& fan, double first, double reach, const C& clear) {
    if (!(first >= 0.005 * reach)) return false;
    const double s = 0 + 0.8 * first;  // each ray's first step
    if (!(s < reach)) return false;
    return clear(Ways{fan.start, std::span<const Vec3>(fan.rays), s, reach}, first);
}

// `openness` from the free paths of its five rays.
inline double openness_of(const double* path, double reach) {
    const double sum = path[0] + path[1] + path[2] + path[3] + path[4];
    return std::clamp(sum / (5 * reach), 0.15, 1.0);
}

// `openness` with its five rays run together (`free_paths`, samples by `f8`): the same value,
// bit for bit.
template <class F, class F8>
double openness(const F& f, const F8& f8, Vec3 p, Vec3 n, double reach) {
    const OpennessRays o = openness_rays(p, n, reach);
    const double first = f(o.start).distance;
    std::array<FreeRay, 5> rays;
    for (std::size_t k = 0; k < 5; ++k) rays[k] = FreeRay{o.start, o.rays[k], first};
    std::array<double, 5> path{};
    free_paths(f, f8, std::span<const FreeRay>(rays), reach, std::span<double>(path));
    return openness_of(path.data(), reach);
}

// How open the surface at p with unit normal n is within `reach`: the mean free path of the
// normal and four rays 45° off it over reach, clamped to [0.15, 1]. All five rays leave from
// the same start point, whose distance is taken once.
template <class F>
double openness(const F& f, Vec3 p, Vec3 n, double reach) {
    const Vec3 a = std::abs(n.x) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    const Vec3 t1 = n.cross(a).normalized();
    const Vec3 t2 = n.cross(t1);
    const Vec3 start = p + n * (0.02 * reach);
    const double first = f(start).distance;
    const double sum = free_path_from(f, start, first, n, reach) +
                       free_path_from(f, start, first, (n + t1).normalized(), reach) +
                       free_path_from(f, start, first, (n - t1).normalized(), reach) +
                       free_path_from(f, start, first, (n + t2).normalized(), reach) +
                       free_path_from(f, start, first, (n - t2).normalized(), reach);
    return std::clamp(sum / (5 * reach), 0.15, 1.0);
}

}  // namespace scene
}  // namespace quorin
