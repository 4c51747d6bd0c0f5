// The specimen's distance at four points side by side: every lane runs the very operations of
// `specimen::eval` on its own point, in the same order, each a correctly rounded IEEE operation
// (no fused multiply-add), so each lane's value is bit for bit the one-point value. The lanes
// cover the plate, its pockets, the platinum target and grid 1 with an empty or cells load;
// a lane whose point reaches the chip, grid 2 or a tissue block takes the one-point path, and
// so does a call whose points are not all finite and within a kilometre of the origin, or a
// processor without AVX2.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/specimen/noise.hpp"
#include "core/specimen/specimen.hpp"

namespace quorin::specimen {

namespace {

std::array<double, 4> one_by_one(const SpecimenConfig& config, const std::array<Vec3, 4>& p, SpecimenScratch& scratch) {
    std::array<double, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) out[k] = eval(config, p[k], scratch).distance;
    return out;
}

#define QUORIN_LANES __attribute__((target("avx2"), always_inline)) inline

using V = __m256d;
using M = __m256d;  // a lane mask: all bits set where true

QUORIN_LANES V splat(double v) { return _mm256_set1_pd(v); }
// std::max(a, b) and std::min(a, b), NaN and signed zeros included: a < b ? b : a, b < a ? b : a.
QUORIN_LANES V vmax(V a, V b) { return _mm256_max_pd(b, a); }
QUORIN_LANES V vmin(V a, V b) { return _mm256_min_pd(b, a); }
QUORIN_LANES V vabs(V a) { return _mm256_andnot_pd(splat(-0.0), a); }
QUORIN_LANES V vneg(V a) { return _mm256_xor_pd(splat(-0.0), a); }
QUORIN_LANES M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
QUORIN_LANES M ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
QUORIN_LANES M eq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
QUORIN_LANES M both(M a, M b) { return _mm256_and_pd(a, b); }
QUORIN_LANES bool any(M m) { return _mm256_movemask_pd(m) != 0; }
QUORIN_LANES V select(M m, V yes, V no) { return _mm256_blendv_pd(no, yes, m); }
QUORIN_LANES V sqrt(V a) { return _mm256_sqrt_pd(a); }
QUORIN_LANES V floor(V a) { return _mm256_floor_pd(a); }

QUORIN_LANES V planar_length(V x, V y) { return sqrt(x * x + y * y); }
QUORIN_LANES V planar_length_lower(V x, V y) { return vmax(vabs(x), vabs(y)) * splat(0.999999); }
QUORIN_LANES V planar_length_upper(V x, V y) { return (vabs(x) + vabs(y)) * splat(1.000001); }

// noise::nearest_integer.
QUORIN_LANES V nearest_integer(V v) {
    const V a = vabs(v);
    V t = _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    t = select(ge(a - t, splat(0.5)), t + splat(1.0), t);
    const V signed_t = _mm256_or_pd(t, _mm256_and_pd(v, splat(-0.0)));
    return select(lt(a, splat(4503599627370496.0)), signed_t, v);
}

// The grid's offset of x from the nearest multiple of pitch.
QUORIN_LANES V from_nearest(V x, double pitch) {
    const V n = nearest_integer(x / splat(pitch));
    return select(eq(n, splat(0.0)), x, x - splat(pitch) * n);
}

// ---- value noise ----------------------------------------------------------------------

using I = __m128i;  // four 32-bit lanes

QUORIN_LANES I ixor(I a, I b) { return _mm_xor_si128(a, b); }
QUORIN_LANES I imul(I a, std::uint32_t k) { return _mm_mullo_epi32(a, _mm_set1_epi32(static_cast<int>(k))); }

QUORIN_LANES I mix32(I x) {
    x = ixor(x, _mm_srli_epi32(x, 16));
    x = imul(x, 0x7feb352dU);
    x = ixor(x, _mm_srli_epi32(x, 15));
    x = imul(x, 0x846ca68bU);
    x = ixor(x, _mm_srli_epi32(x, 16));
    return x;
}

QUORIN_LANES I hash(I i, I j, std::uint32_t salt) {
    return mix32(ixor(ixor(imul(i, 0x8da6b343U), imul(j, 0xd8163841U)), _mm_set1_epi32(static_cast<int>(salt * 0xcb1ab31fU))));
}

// A lattice point's corner value 2·unit(h, 0) − 1: mix32(h) as a double (exact), scaled.
QUORIN_LANES V corner(I h) {
    const I m = mix32(h);
    const V u = _mm256_cvtepi32_pd(ixor(m, _mm_set1_epi32(static_cast<int>(0x80000000U)))) + splat(2147483648.0);
    return splat(2.0) * (u / splat(4294967296.0)) - splat(1.0);
}

struct Axis {
    V f;  // floor
    V s;  // smoothed fraction
    I i;  // the floor's low 32 bits (the floor lies within ±2^31)
};

QUORIN_LANES Axis axis(V u) {
    const V f = floor(u);
    const V t = u - f;
    return {f, t * t * (splat(3.0) - splat(2.0) * t), _mm256_cvttpd_epi32(f)};
}

// The four corner values of each lane's lattice cell (i, j).
struct Corners {
    V v00, v10, v01, v11;
};

QUORIN_LANES Corners corners(I i, I j, std::uint32_t salt) {
    const I one = _mm_set1_epi32(1);
    const I i1 = _mm_add_epi32(i, one), j1 = _mm_add_epi32(j, one);
    return {corner(hash(i, j, salt)), corner(hash(i1, j, salt)), corner(hash(i, j1, salt)), corner(hash(i1, j1, salt))};
}

QUORIN_LANES bool same_cells(I a, I b) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) == 0xFFFF; }

// The value noise from its lattice cell's corners (those of x.i, y.i in each lane).
QUORIN_LANES V value_noise(const Corners& c, const Axis& x, const Axis& y) {
    const V top = c.v00 + (c.v10 - c.v00) * x.s;
    const V bottom = c.v01 + (c.v11 - c.v01) * x.s;
    return top + (bottom - top) * y.s;
}

// ---- grid ----------------------------------------------------------------------------

// One cell per lane: centre, radii and whether it stands clear of the bars (lanes without
// one hold harmless values and a false mask).
struct Cells {
    V cx, cy, cz, rx, ry, rz;
    M clear;
};

// The cells of the four lanes, read from their look-ups (a lane whose cell does not stand
// clear of the bars gets a false mask; its other values are never used).
QUORIN_LANES Cells cells_of(const std::array<const grid::Scratch::CellLookUp*, 4>& l) {
    const auto& a = *l[0];
    const auto& b = *l[1];
    const auto& c = *l[2];
    const auto& d = *l[3];
    return {_mm256_set_pd(d.cell.c.x, c.cell.c.x, b.cell.c.x, a.cell.c.x),
            _mm256_set_pd(d.cell.c.y, c.cell.c.y, b.cell.c.y, a.cell.c.y),
            _mm256_set_pd(d.cell.c.z, c.cell.c.z, b.cell.c.z, a.cell.c.z),
            _mm256_set_pd(d.cell.r.x, c.cell.r.x, b.cell.r.x, a.cell.r.x),
            _mm256_set_pd(d.cell.r.y, c.cell.r.y, b.cell.r.y, a.cell.r.y),
            _mm256_set_pd(d.cell.r.z, c.cell.r.z, b.cell.r.z, a.cell.r.z),
            _mm256_castsi256_pd(_mm256_set_epi64x(-static_cast<std::int64_t>(d.clear), -static_cast<std::int64_t>(c.clear),
                                                  -static_cast<std::int64_t>(b.clear),
                                                  -static_cast<std::int64_t>(a.clear)))};
}

QUORIN_LANES V smooth_max(V a, V b, double k) {
    const V h = vmin(vmax(splat(0.5) + splat(0.5) * (a - b) / splat(k), splat(0.0)), splat(1.0));
    return b + (a - b) * h + splat(k) * h * (splat(1.0) - h);
}

// The offsets of x and y from a cell's centre in its radii: (x − cx) / rx and (y − cy) / ry.
QUORIN_LANES V cell_offset_x(V x, const Cells& cell) { return (x - cell.cx) / cell.rx; }
QUORIN_LANES V cell_offset_y(V y, const Cells& cell) { return (y - cell.cy) / cell.ry; }

// grid's ice_top_from, given the point's offsets from the cell's centre (cell_offset_x and _y).
QUORIN_LANES V ice_top_from(V ux, V uy, V noise, V raise, const Cells& cell) {
    V top = splat(1.7e-7) + splat(8e-8) * noise + raise;
    const V u = ux * ux + uy * uy;
    const M use = both(cell.clear, lt(u, splat(1.6)));
    if (any(use)) {
        const V cell_top = cell.cz + cell.rz * sqrt(vmax(splat(1.0) - u, splat(0.0))) + splat(3e-7);
        const V bumped = smooth_max(top, cell_top - splat(6e-7) * vmax(u - splat(1.0), splat(0.0)), 5e-7);
        top = select(use, bumped, top);
    }
    return top;
}

double bar_raise(double bar) { return 4e-6 * std::exp(-std::max(bar, 0.0) / 8e-6); }

QUORIN_LANES V lanes_of(const double (&v)[4]) { return _mm256_loadu_pd(v); }
QUORIN_LANES V load(const double (&v)[4]) { return _mm256_load_pd(v); }
QUORIN_LANES void store(double (&v)[4], V a) { _mm256_store_pd(v, a); }

// grid's lattice_cell for each lane, whose floor lies within ±2^31 (points within a kilometre
// of the origin): the truncation of the floor is the floor itself.
QUORIN_LANES void lattice_cells(V u, double s, std::int64_t (&out)[4]) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(floor(u / splat(s)))));
}

// grid's bar distance at a step from the column, from its two bar terms: the rim term only
// where it might be the least.
QUORIN_LANES V bar_at(V along_x, V along_y, V sx, V sy) {
    const V m = vmin(along_x, along_y);
    const V full = vmin(vmin(along_x, along_y), splat(grid::kRimInner) - planar_length(sx, sy));
    return select(lt(m, splat(grid::kRimInner) - planar_length_upper(sx, sy)), m, full);
}

// The ice surface's height and slope norm per lane (grid's ice_surface).
QUORIN_LANES void ice_surface(std::uint32_t mesh, V x, V y, V bar, V bar_x, V bar_y, SpecimenScratch& scratch, V& top,
                              V& slope_norm) {
    constexpr double kStep = 1e-7;
    const double p = grid::bar_pitch(mesh), hw = grid::bar_half_width(mesh);
    const V xs = x + splat(kStep), ys = y + splat(kStep);
    std::int64_t i[4], j[4], i1[4], j1[4];
    lattice_cells(x, grid::kCellPitch, i);
    lattice_cells(y, grid::kCellPitch, j);
    lattice_cells(xs, grid::kCellPitch, i1);
    lattice_cells(ys, grid::kCellPitch, j1);
    // Each lane's three cells, read through its own memos (one for the column's cell, one for
    // each step's when it leaves that cell).
    std::array<const grid::Scratch::CellLookUp*, 4> here, step_x, step_y;
    bool x_keeps_cell = true, y_keeps_cell = true;  // in every lane
    for (std::size_t k = 0; k < 4; ++k) {
        auto& memo = scratch.lane_cells[k];
        here[k] = &grid::cell_look_up(memo[0], mesh, i[k], j[k]);
        x_keeps_cell = x_keeps_cell && i1[k] == i[k];
        y_keeps_cell = y_keeps_cell && j1[k] == j[k];
        step_x[k] = i1[k] == i[k] ? here[k] : &grid::cell_look_up(memo[1], mesh, i1[k], j[k]);
        step_y[k] = j1[k] == j[k] ? here[k] : &grid::cell_look_up(memo[2], mesh, i[k], j1[k]);
    }
    const Cells ch = cells_of(here);
    const Cells cx = x_keeps_cell ? ch : cells_of(step_x), cy = y_keeps_cell ? ch : cells_of(step_y);
    // The step along x keeps y and, in the same cell, its offset in y; the other way round too.
    const V ux = cell_offset_x(x, ch), uy = cell_offset_y(y, ch);
    const V ux_step_x = cell_offset_x(xs, cx);
    const V uy_step_x = x_keeps_cell ? uy : cell_offset_y(y, cx);
    const V ux_step_y = y_keeps_cell ? ux : cell_offset_x(x, cy);
    const V uy_step_y = cell_offset_y(ys, cy);

    const V bar_step_x = bar_at(vabs(from_nearest(xs, p)) - splat(hw), bar_y, xs, y);
    const V bar_step_y = bar_at(bar_x, vabs(from_nearest(ys, p)) - splat(hw), x, ys);

    const Axis ax = axis(x / splat(2e-5)), ay = axis(y / splat(2e-5));
    const Axis ax1 = axis(xs / splat(2e-5)), ay1 = axis(ys / splat(2e-5));

    alignas(32) double b[4], bx[4], by[4];
    _mm256_store_pd(b, bar);
    _mm256_store_pd(bx, bar_step_x);
    _mm256_store_pd(by, bar_step_y);
    double r[4], rx[4], ry[4];
    for (std::size_t k = 0; k < 4; ++k) {
        r[k] = bar_raise(b[k]);
        rx[k] = std::bit_cast<std::uint64_t>(bx[k]) == std::bit_cast<std::uint64_t>(b[k]) ? r[k] : bar_raise(bx[k]);
        ry[k] = std::bit_cast<std::uint64_t>(by[k]) == std::bit_cast<std::uint64_t>(b[k]) ? r[k] : bar_raise(by[k]);
    }
    // The corners depend on the lattice cell alone: the steps mostly stay in the cell of the
    // column, and neighbouring columns mostly in the cells of the last call.
    SpecimenScratch::LaneCorners& kept = scratch.lane_corners;
    const I ci = _mm_load_si128(reinterpret_cast<const I*>(kept.i));
    const I cj = _mm_load_si128(reinterpret_cast<const I*>(kept.j));
    Corners c;
    if (kept.valid && same_cells(ax.i, ci) && same_cells(ay.i, cj)) {
        c = {load(kept.v00), load(kept.v10), load(kept.v01), load(kept.v11)};
    } else {
        c = corners(ax.i, ay.i, 31);
        kept.valid = true;
        _mm_store_si128(reinterpret_cast<I*>(kept.i), ax.i);
        _mm_store_si128(reinterpret_cast<I*>(kept.j), ay.i);
        store(kept.v00, c.v00);
        store(kept.v10, c.v10);
        store(kept.v01, c.v01);
        store(kept.v11, c.v11);
    }
    const Corners c_x = same_cells(ax1.i, ax.i) ? c : corners(ax1.i, ay.i, 31);
    const Corners c_y = same_cells(ay1.i, ay.i) ? c : corners(ax.i, ay1.i, 31);
    top = ice_top_from(ux, uy, value_noise(c, ax, ay), lanes_of(r), ch);
    const V tx = ice_top_from(ux_step_x, uy_step_x, value_noise(c_x, ax1, ay), lanes_of(rx), cx);
    const V ty = ice_top_from(ux_step_y, uy_step_y, value_noise(c_y, ax, ay1), lanes_of(ry), cy);
    const V gx = (tx - top) / splat(kStep), gy = (ty - top) / splat(kStep);
    slope_norm = sqrt(splat(1.0) + gx * gx + gy * gy);
}


// True when the four lanes of a and b hold the same bits.
QUORIN_LANES bool same_bits(V a, V b) {
    const __m256i e = _mm256_cmpeq_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b));
    return _mm256_movemask_epi8(e) == -1;
}

// grid::eval's distance for a grid of an empty or cells load, r_xy being planar_length(x, y). The columns of the four (x, y)
// are kept in the scratch and reused while the lanes stay on them.
QUORIN_LANES V grid_distance(const GridConfig& config, V x, V y, V z, V r_xy, SpecimenScratch& scratch) {
    SpecimenScratch::LaneColumns& col = scratch.lane_columns;
    if (!(col.valid && col.config == config && same_bits(x, load(col.x)) && same_bits(y, load(col.y)))) {
        const V r = r_xy;
        const double pitch = grid::bar_pitch(config.mesh), hw = grid::bar_half_width(config.mesh);
        const V bar_x = vabs(from_nearest(x, pitch)) - splat(hw);
        const V bar_y = vabs(from_nearest(y, pitch)) - splat(hw);
        col.valid = true;
        col.config = config;
        store(col.x, x);
        store(col.y, y);
        store(col.r, r);
        store(col.bar_x, bar_x);
        store(col.bar_y, bar_y);
        store(col.bar, vmin(vmin(bar_x, bar_y), splat(grid::kRimInner) - r));
        if (config.film == Film::Holey)
            store(col.hole, splat(grid::kHoleRadius) -
                                planar_length(from_nearest(x, grid::kHolePitch), from_nearest(y, grid::kHolePitch)));
        col.has_ice = false;
    }
    const V r = load(col.r), bar = load(col.bar);

    V best = vmax(vmax(vmax(r - splat(grid::kClipOuter), splat(grid::kClipInner) - r), z - splat(grid::kClipTop)),
                  splat(grid::kClipBottom) - z);
    const V bars = vmax(vmax(vmax(bar, z), splat(-grid::kBarThickness) - z), r - splat(grid::kRadius));
    best = vmin(best, bars);

    if (config.film != Film::None) {
        V film = vabs(z - splat(1e-8)) - splat(1e-8);
        if (config.film == Film::Holey) film = vmax(film, load(col.hole));
        film = vmax(film, r - splat(grid::kRadius));
        best = select(lt(film, best), film, best);
    }

    if (config.load == Load::Cells) {
        const M need = lt(vmax(vneg(z), r - splat(grid::kIceRadius)), best);
        if (any(need)) {
            if (!col.has_ice) {
                V top, slope_norm;
                ice_surface(config.mesh, x, y, bar, load(col.bar_x), load(col.bar_y), scratch, top, slope_norm);
                store(col.top, top);
                store(col.slope_norm, slope_norm);
                col.has_ice = true;
            }
            const V ice = vmax(vmax((z - load(col.top)) / load(col.slope_norm), vneg(z)), r - splat(grid::kIceRadius));
            best = select(both(need, lt(ice, best)), ice, best);
        }
    }
    return best;
}

// The lanes (as a bit mask) whose slot at planar offset (x, y) lies nearer than best: the
// square root only where the bound below it does not settle the question.
QUORIN_LANES int reaches_slot(V x, V y, V best) {
    const M maybe = lt(planar_length_lower(x, y) - splat(kSlotBound), best);
    if (!any(maybe)) return 0;
    return _mm256_movemask_pd(both(maybe, lt(planar_length(x, y) - splat(kSlotBound), best)));
}

__attribute__((target("avx2"))) std::array<double, 4> side_by_side(const SpecimenConfig& config,
                                                                     const std::array<Vec3, 4>& p,
                                                                     SpecimenScratch& scratch) {
    // Each coordinate read on its own (the caller has just written them one by one).
    const V x = _mm256_set_pd(p[3].x, p[2].x, p[1].x, p[0].x);
    const V y = _mm256_set_pd(p[3].y, p[2].y, p[1].y, p[0].y);
    const V z = _mm256_set_pd(p[3].z, p[2].z, p[1].z, p[0].z);
    // Points far out or not finite go one by one.
    const V km = splat(1e3);
    if (_mm256_movemask_pd(both(both(lt(vabs(x), km), lt(vabs(y), km)), lt(vabs(z), km))) != 0xF)
        return one_by_one(config, p, scratch);

    const V r_grid1 = planar_length(x, y);
    const V pocket1 = vmax(r_grid1 - splat(kPocketRadius), splat(kPocketBottom) - z);
    V plate = z - splat(kPlateTop);
    plate = select(lt(plate, vneg(pocket1)), vneg(pocket1), plate);
    const V x2 = x - splat(kGrid2X), xc = x - splat(kChipX);
    const M with_pocket2 = _mm256_xor_pd(lt(vneg(planar_length_lower(x2, y) - splat(kPocketRadius)), plate),
                                         _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
    if (any(with_pocket2)) {
        const V pocket2 = vmax(planar_length(x2, y) - splat(kPocketRadius), splat(kPocketBottom) - z);
        plate = select(both(with_pocket2, lt(plate, vneg(pocket2))), vneg(pocket2), plate);
    }
    const V rim = r_grid1 - splat(kPlateRadius);
    plate = select(lt(plate, rim), rim, plate);
    V best = plate;

    const V target = vmax(vmax(vmax(vabs(x) - splat(kTargetHalfX), vabs(y - splat(kTargetY)) - splat(kTargetHalfY)), z),
                          splat(kPlateTop) - z);
    best = select(lt(target, best), target, best);

    // Lanes that reach the chip go one by one.
    int alone = reaches_slot(xc, y, best);
    const M with_grid1 = lt(r_grid1 - splat(kSlotBound), best);
    if (any(with_grid1)) {
        if (config.grid1.load == Load::Tissue) {
            alone |= _mm256_movemask_pd(with_grid1);
        } else {
            // Grid 1 stands at the origin: its frame's x is x itself (x − 0 is x, bit for bit).
            static_assert(kGrid1X == 0);
            const V g = grid_distance(config.grid1, x, y, z, r_grid1, scratch);
            best = select(both(with_grid1, lt(g, best)), g, best);
        }
    }
    alone |= reaches_slot(x2, y, best);

    std::array<double, 4> out;
    _mm256_storeu_pd(out.data(), best);
    if (alone != 0)
        for (std::size_t k = 0; k < 4; ++k)
            if ((alone >> k) & 1) out[k] = eval(config, p[k], scratch).distance;
    return out;
}

}  // namespace

std::array<double, 4> distances(const SpecimenConfig& config, const std::array<Vec3, 4>& p, SpecimenScratch& scratch) {
    if (!__builtin_cpu_supports("avx2")) return one_by_one(config, p, scratch);
    return side_by_side(config, p, scratch);
}

}  // namespace quorin::specimen
