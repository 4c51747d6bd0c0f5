// Specimen geometry: materials, hashing and value noise, the silicon test chip, the TEM grids
// and the holder, as one signed distance field. Lengths are micrometres in the holder frame,
// specimen surfaces at z = 0.

const SILICON: u32 = 0u;
const OXIDE: u32 = 1u;
const GOLD: u32 = 2u;
const ALUMINIUM: u32 = 3u;
const VOID: u32 = 4u;
const COPPER: u32 = 5u;
const CARBON: u32 = 6u;
const ICE: u32 = 7u;
const CYTOPLASM: u32 = 8u;
const NUCLEUS: u32 = 9u;
const LIPID: u32 = 10u;
const PT_SPUTTER: u32 = 11u;
const PT_GIS: u32 = 12u;
const TUNGSTEN: u32 = 13u;
const PT_PRECURSOR: u32 = 14u;

const FILM_NONE: u32 = 0u;
const FILM_HOLEY: u32 = 2u;
const LOAD_CELLS: u32 = 1u;
const LOAD_TISSUE: u32 = 2u;

// The z window of ray marching, and its top while the needle is in the chamber.
const Z_MIN: f32 = -1600.0;
const Z_MAX: f32 = 300.0;
const NEEDLE_Z_MAX: f32 = 3000.0;

// Stands in for an unbounded distance.
const FAR: f32 = 1.0e30;

struct Sdf {
    d: f32,
    m: u32,
}

struct Surface {
    h: f32,
    m: u32,
}

struct GridConfig {
    mesh: u32,
    film: u32,
    load: u32,
}

struct Cell {
    found: bool,
    c: vec3<f32>,
    r: vec3<f32>,
    h: u32,
}

// ---- hashing and noise ----------------------------------------------------------------

// The lowbias32 integer mixer.
fn mix32(v: u32) -> u32 {
    var x = v;
    x ^= x >> 16u;
    x *= 0x7feb352du;
    x ^= x >> 15u;
    x *= 0x846ca68bu;
    x ^= x >> 16u;
    return x;
}

fn hash(i: u32, j: u32, salt: u32) -> u32 {
    return mix32((i * 0x8da6b343u) ^ (j * 0xd8163841u) ^ (salt * 0xcb1ab31fu));
}

fn hash3(i: u32, j: u32, k: u32, salt: u32) -> u32 {
    return hash(i, j, salt ^ (k * 0x2c1b3c6du));
}

// The k-th value in [0, 1) drawn from hash h.
fn unit(h: u32, k: u32) -> f32 {
    return f32(mix32(h ^ (k * 0x9e3779b9u))) / 4294967296.0;
}

// Lattice cell of coordinate u for cells of size s, and its bit pattern as the hash takes it.
fn lattice_cell(u: f32, s: f32) -> i32 {
    return i32(floor(u / s));
}

fn bits(i: i32) -> u32 {
    return bitcast<u32>(i);
}

// The integer nearest to v, halves away from zero.
fn nearest_integer(v: f32) -> f32 {
    let a = abs(v);
    var t = trunc(a);
    if (a - t >= 0.5) {
        t += 1.0;
    }
    return select(t, -t, v < 0.0);
}

fn smooth01(t: f32) -> f32 {
    return t * t * (3.0 - 2.0 * t);
}

// Smooth step from 0 (inside <= 0) to 1 (inside >= width).
fn edge(inside: f32, width: f32) -> f32 {
    return smooth01(clamp(inside / width, 0.0, 1.0));
}

fn corner(h: u32) -> f32 {
    return 2.0 * unit(h, 0u) - 1.0;
}

fn blend(v00: f32, v10: f32, v01: f32, v11: f32, sx: f32, sy: f32) -> f32 {
    let top = v00 + (v10 - v00) * sx;
    let bottom = v01 + (v11 - v01) * sx;
    return top + (bottom - top) * sy;
}

// Smooth value noise in (-1, 1) on the unit lattice.
fn value_noise(x: f32, y: f32, salt: u32) -> f32 {
    let fi = floor(x);
    let fj = floor(y);
    let sx = smooth01(x - fi);
    let sy = smooth01(y - fj);
    let i = bits(i32(fi));
    let j = bits(i32(fj));
    return blend(corner(hash(i, j, salt)), corner(hash(i + 1u, j, salt)), corner(hash(i, j + 1u, salt)),
                 corner(hash(i + 1u, j + 1u, salt)), sx, sy);
}

fn value_noise3(x: f32, y: f32, z: f32, salt: u32) -> f32 {
    let fi = floor(x);
    let fj = floor(y);
    let fk = floor(z);
    let sx = smooth01(x - fi);
    let sy = smooth01(y - fj);
    let sz = smooth01(z - fk);
    let i = bits(i32(fi));
    let j = bits(i32(fj));
    let k = bits(i32(fk));
    var plane: array<f32, 2>;
    for (var n = 0u; n < 2u; n++) {
        let kk = k + n;
        plane[n] = blend(corner(hash3(i, j, kk, salt)), corner(hash3(i + 1u, j, kk, salt)),
                         corner(hash3(i, j + 1u, kk, salt)), corner(hash3(i + 1u, j + 1u, kk, salt)), sx, sy);
    }
    return plane[0] + (plane[1] - plane[0]) * sz;
}

// ---- test chip ------------------------------------------------------------------------

// The surface raised to height h of material m when h is above both the surface and z = 0.
fn raise(s: Surface, h: f32, m: u32) -> Surface {
    if (h > max(s.h, 0.0)) {
        return Surface(h, m);
    }
    return s;
}

// The hashed feature of the 25 µm lattice cell holding (x, y).
fn lattice_feature(x: f32, y: f32, s0: Surface) -> Surface {
    var s = s0;
    let i = lattice_cell(x, 25.0);
    let j = lattice_cell(y, 25.0);
    let h = hash(bits(i), bits(j), 0x5eedu);
    let cx = (f32(i) + 0.5) * 25.0 + (unit(h, 1u) - 0.5) * 8.0;
    let cy = (f32(j) + 0.5) * 25.0 + (unit(h, 2u) - 0.5) * 8.0;
    // The gold cross stays clear.
    if ((abs(cx) < 72.0 && abs(cy) < 16.0) || (abs(cy) < 72.0 && abs(cx) < 16.0)) {
        return s;
    }
    let dx = x - cx;
    let dy = y - cy;
    let d = length(vec2<f32>(dx, dy));
    let size = unit(h, 3u);
    switch (h % 8u) {
        case 0u, 1u: {  // silicon bump
            let r = 2.0 + 3.0 * size;
            let top = 1.0 + 2.0 * unit(h, 4u);
            s = raise(s, top * edge(r - d, 0.3), SILICON);
        }
        case 2u: {  // silicon pyramid
            let a = 3.0 + 3.0 * size;
            s = raise(s, 0.7 * max(a - max(abs(dx), abs(dy)), 0.0), SILICON);
        }
        case 3u: {  // oxide dome
            let r = 3.0 + 3.0 * size;
            s = raise(s, sqrt(max(r * r - d * d, 0.0)) - 0.3 * r, OXIDE);
        }
        case 4u: {  // trench
            var along = dx;
            var across = dy;
            if ((h & 0x100u) != 0u) {
                along = dy;
                across = dx;
            }
            let inside = min(7.0 - abs(along), 1.5 - abs(across));
            if (inside > -0.3) {
                let depth = -2.0 * edge(inside, 0.3);
                if (depth < 0.0) {
                    s.h = min(s.h, depth);
                }
            }
        }
        case 5u: {  // gold ring
            let r = 3.0 + 3.0 * size;
            s = raise(s, 0.8 * edge(0.5 - abs(d - r), 0.2), GOLD);
        }
        default: {}
    }
    return s;
}

// The gold particle of the 3 µm lattice cell holding (x, y), if it has one.
fn particle(x: f32, y: f32, s: Surface) -> Surface {
    let i = lattice_cell(x, 3.0);
    let j = lattice_cell(y, 3.0);
    let h = hash(bits(i), bits(j), 0xa11u);
    if (unit(h, 0u) > 0.12) {
        return s;
    }
    let cx = (f32(i) + 0.25 + 0.5 * unit(h, 1u)) * 3.0;
    let cy = (f32(j) + 0.25 + 0.5 * unit(h, 2u)) * 3.0;
    let r = 0.05 + 0.25 * unit(h, 3u);
    let ex = x - cx;
    let ey = y - cy;
    let d2 = ex * ex + ey * ey;
    if (d2 < r * r) {
        let top = max(s.h, 0.0) + sqrt(r * r - d2);
        if (top > s.h) {
            return Surface(top, GOLD);
        }
    }
    return s;
}

fn chip_surface(x: f32, y: f32) -> Surface {
    var s = Surface(0.006 * value_noise(x / 0.3, y / 0.3, 1u) + 0.002 * value_noise(x / 0.08, y / 0.08, 2u), SILICON);
    let ax = abs(x);
    let ay = abs(y);
    if ((ax < 60.0 && ay < 3.0) || (ay < 60.0 && ax < 3.0)) {
        s = raise(s, 0.5, GOLD);
    }
    if (length(vec2<f32>(x, y)) > 120.0) {
        let gx = x - 250.0 * nearest_integer(x / 250.0);
        let gy = y - 250.0 * nearest_integer(y / 250.0);
        let ridge = min(abs(gx), abs(gy));
        if (ridge < 5.0) {
            s = raise(s, edge(5.0 - ridge, 0.6), OXIDE);
        }
    }
    s = lattice_feature(x, y, s);
    return particle(x, y, s);
}

// The chip in chip-centred coordinates.
fn chip_eval(x: f32, y: f32, z: f32) -> Sdf {
    let footprint = max(abs(x) - 1500.0, abs(y) - 1500.0);
    let body = max(footprint, -400.0 - z);
    if (footprint > 0.0) {
        return Sdf(max(body, z), SILICON);
    }
    let s = chip_surface(x, y);
    let m = select(SILICON, s.m, z > min(s.h, 0.0) - 0.005);
    return Sdf(max(body, z - s.h), m);
}

// ---- grids ----------------------------------------------------------------------------

fn bar_pitch(mesh: u32) -> f32 {
    return 25400.0 / f32(mesh);
}

// Full bar width by mesh.
fn bar_width(mesh: u32) -> f32 {
    if (mesh <= 100u) {
        return 50.0;
    }
    if (mesh <= 200u) {
        return 37.0;
    }
    if (mesh <= 300u) {
        return 31.0;
    }
    return 26.0;
}

// Offset of x from the nearest multiple of pitch.
fn from_nearest(x: f32, pitch: f32) -> f32 {
    let n = nearest_integer(x / pitch);
    return select(x - pitch * n, x, n == 0.0);
}

// Signed distance in the plane to the nearest bar or the solid rim.
fn bar_distance(mesh: u32, x: f32, y: f32) -> f32 {
    let p = bar_pitch(mesh);
    let hw = 0.5 * bar_width(mesh);
    return min(min(abs(from_nearest(x, p)) - hw, abs(from_nearest(y, p)) - hw), 1350.0 - length(vec2<f32>(x, y)));
}

// The cell of the 15 µm cell lattice holding (x, y).
fn cell_at(x: f32, y: f32) -> Cell {
    let i = lattice_cell(x, 15.0);
    let j = lattice_cell(y, 15.0);
    let h = hash(bits(i), bits(j), 0xce11u);
    var cell: Cell;
    if (unit(h, 0u) > 0.35) {
        return cell;
    }
    let rx = 2.2 + 0.8 * unit(h, 3u);
    let ry = rx * (0.8 + 0.2 * unit(h, 4u));
    cell.found = true;
    cell.c = vec3<f32>((f32(i) + 0.5) * 15.0 + (unit(h, 1u) - 0.5) * 6.0, (f32(j) + 0.5) * 15.0 + (unit(h, 2u) - 0.5) * 6.0,
                       2.0);
    cell.r = vec3<f32>(rx, ry, 2.0);
    cell.h = h;
    return cell;
}

// Cells stand only where the lattice cell's centre keeps clear of the bars.
fn cell_clear(mesh: u32, cell: Cell) -> bool {
    return cell.found && bar_distance(mesh, cell.c.x, cell.c.y) > 5.0;
}

fn smooth_max(a: f32, b: f32, k: f32) -> f32 {
    let h = clamp(0.5 + 0.5 * (a - b) / k, 0.0, 1.0);
    return b + (a - b) * h + k * h * (1.0 - h);
}

// Height of the ice surface at (x, y), given the bar distance there.
fn ice_top(mesh: u32, x: f32, y: f32, bar: f32) -> f32 {
    var top = 0.17 + 0.08 * value_noise(x / 20.0, y / 20.0, 31u) + 4.0 * exp(-max(bar, 0.0) / 8.0);
    let cell = cell_at(x, y);
    if (cell_clear(mesh, cell)) {
        let ux = (x - cell.c.x) / cell.r.x;
        let uy = (y - cell.c.y) / cell.r.y;
        let u = ux * ux + uy * uy;
        if (u < 1.6) {
            let cell_top = cell.c.z + cell.r.z * sqrt(max(1.0 - u, 0.0)) + 0.3;
            let bumped = smooth_max(top, cell_top - 0.6 * max(u - 1.0, 0.0), 0.5);
            // Beyond the dome's edge the skirt falls to the plain ice by u = 1.6.
            top = select(top + (bumped - top) * ((1.6 - u) / 0.6), bumped, u <= 1.0);
        }
    }
    return top;
}

// Material of the cells load at a point inside the ice.
fn cell_material(mesh: u32, x: f32, y: f32, z: f32) -> u32 {
    let cell = cell_at(x, y);
    if (!cell_clear(mesh, cell)) {
        return ICE;
    }
    let d = vec3<f32>(x, y, z) - cell.c;
    let e = d / cell.r;
    if (dot(e, e) > 1.0) {
        return ICE;
    }
    let rx = cell.r.x;
    let ry = cell.r.y;
    let h = cell.h;
    let nucleus = vec3<f32>(0.4 * rx * (unit(h, 1u) - 0.5), 0.4 * ry * (unit(h, 2u) - 0.5), 0.1);
    if (length(d - nucleus) < 0.9) {
        return NUCLEUS;
    }
    for (var k = 0u; k < 2u; k++) {
        let lipid = vec3<f32>(0.6 * rx * (unit(h, 10u + k) - 0.5) * 2.0, 0.6 * ry * (unit(h, 20u + k) - 0.5) * 2.0, -0.5);
        if (length(d - lipid) < 0.3) {
            return LIPID;
        }
    }
    return CYTOPLASM;
}

// The tissue block's distance, or a value not below `limit` when the block cannot come nearer
// than `limit` (its bumps never move the surface by more than 15 µm).
fn tissue_distance(x: f32, y: f32, z: f32, limit: f32) -> f32 {
    let q = vec3<f32>(x, y, z - 60.0);
    let k = length(q / vec3<f32>(220.0, 160.0, 70.0));
    let base = (k - 1.0) * 70.0;
    if (base - 15.0 >= limit) {
        return base - 15.0;
    }
    let s = q / 60.0;
    let bumps = 12.0 * value_noise3(s.x, s.y, s.z, 41u) + 2.5 * value_noise3(4.0 * s.x, 4.0 * s.y, 4.0 * s.z, 42u) +
                0.15 * value_noise3(q.x, q.y, q.z, 43u) + 0.05 * value_noise3(q.x / 0.25, q.y / 0.25, q.z / 0.25, 44u);
    return base + bumps;
}

// Material of the tissue block at a point inside it.
fn tissue_material(x: f32, y: f32, z: f32) -> u32 {
    let i = lattice_cell(x, 12.0);
    let j = lattice_cell(y, 12.0);
    let k = lattice_cell(z, 12.0);
    let h = hash3(bits(i), bits(j), bits(k), 0x7155u);
    let c = vec3<f32>((f32(i) + 0.3 + 0.4 * unit(h, 1u)) * 12.0, (f32(j) + 0.3 + 0.4 * unit(h, 2u)) * 12.0,
                      (f32(k) + 0.3 + 0.4 * unit(h, 3u)) * 12.0);
    let d = vec3<f32>(x, y, z) - c;
    if (length(d) < 2.8) {
        return NUCLEUS;
    }
    if (unit(h, 4u) < 0.3 && length(d - vec3<f32>(4.0, 0.0, 0.0)) < 0.8) {
        return LIPID;
    }
    return CYTOPLASM;
}

// One grid in grid-centred coordinates.
fn grid_eval(cfg: GridConfig, x: f32, y: f32, z: f32) -> Sdf {
    let r = length(vec2<f32>(x, y));
    // Clip ring, then the bars and rim of the disc, all copper.
    var best = Sdf(max(max(r - 1750.0, 1300.0 - r), max(z - 250.0, -30.0 - z)), COPPER);
    let bar = bar_distance(cfg.mesh, x, y);
    best.d = min(best.d, max(max(bar, z), max(-18.0 - z, r - 1500.0)));

    if (cfg.film != FILM_NONE) {
        var film = abs(z - 0.01) - 0.01;
        if (cfg.film == FILM_HOLEY) {
            film = max(film, 1.0 - length(vec2<f32>(from_nearest(x, 3.0), from_nearest(y, 3.0))));
        }
        film = max(film, r - 1500.0);
        if (film < best.d) {
            best = Sdf(film, CARBON);
        }
    }

    if (cfg.load == LOAD_CELLS) {
        // The ice can only win where its two plain bounds do.
        if (max(-z, r - 1300.0) < best.d) {
            let top = ice_top(cfg.mesh, x, y, bar);
            let tx = ice_top(cfg.mesh, x + 0.1, y, bar_distance(cfg.mesh, x + 0.1, y));
            let ty = ice_top(cfg.mesh, x, y + 0.1, bar_distance(cfg.mesh, x, y + 0.1));
            let gx = (tx - top) / 0.1;
            let gy = (ty - top) / 0.1;
            let ice = max(max((z - top) / sqrt(1.0 + gx * gx + gy * gy), -z), r - 1300.0);
            if (ice < best.d) {
                best = Sdf(ice, cell_material(cfg.mesh, x, y, z));
            }
        }
    } else if (cfg.load == LOAD_TISSUE) {
        let tissue = tissue_distance(x, y, z, best.d);
        if (tissue < best.d) {
            best = Sdf(tissue, tissue_material(x, y, z));
        }
    }
    return best;
}

// ---- holder ---------------------------------------------------------------------------

// The untouched specimen: holder plate with two grid pockets, platinum target, test chip and
// the two grids. Ties keep the earlier item.
fn specimen_eval(p: vec3<f32>, grid1: GridConfig, grid2: GridConfig) -> Sdf {
    let x = p.x;
    let y = p.y;
    let z = p.z;
    let r_chip = length(vec2<f32>(x + 6000.0, y));
    let r_grid1 = length(vec2<f32>(x, y));
    let r_grid2 = length(vec2<f32>(x - 6000.0, y));

    let pocket1 = max(r_grid1 - 1750.0, -1500.0 - z);
    let pocket2 = max(r_grid2 - 1750.0, -1500.0 - z);
    let plate = max(max(z + 400.0, -pocket1), max(-pocket2, r_grid1 - 10000.0));
    var best = Sdf(plate, ALUMINIUM);

    let pt_target = max(max(abs(x) - 250.0, abs(y - 2300.0) - 150.0), max(z, -400.0 - z));
    if (pt_target < best.d) {
        best = Sdf(pt_target, PT_SPUTTER);
    }
    if (r_chip - 1800.0 < best.d) {
        let c = chip_eval(x + 6000.0, y, z);
        if (c.d < best.d) {
            best = c;
        }
    }
    // The two grids, one after the other (a loop keeps one copy of the grid's code).
    var centre = 0.0;
    var r_grid = r_grid1;
    var cfg = grid1;
    for (var k = 0u; k < 2u; k++) {
        if (r_grid - 1800.0 < best.d) {
            let c = grid_eval(cfg, x - centre, y, z);
            if (c.d < best.d) {
                best = c;
            }
        }
        centre = 6000.0;
        r_grid = r_grid2;
        cfg = grid2;
    }
    return best;
}
