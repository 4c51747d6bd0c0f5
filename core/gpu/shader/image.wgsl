// Image formation: the parameter block, the frame's buffers and the four passes: shading
// each pixel, the two probe-blur passes and the noise with the 8-bit grey levels, packed four
// pixels to a word.

struct CureField {
    centre: vec4<f32>,  // centre (µm), dose (C/m²)
    right: vec4<f32>,   // unit right, half width (µm)
    up: vec4<f32>,      // unit up, half height (µm)
}

struct Params {
    size: vec4<u32>,       // width, height, beam, folded noise seed
    origin: vec4<f32>,     // image-centre ray start, pixel size
    u: vec4<f32>,
    v: vec4<f32>,
    dir: vec4<f32>,
    r0: vec4<f32>,         // rows of the specimen-to-chamber rotation
    r1: vec4<f32>,
    r2: vec4<f32>,
    toward: vec4<f32>,     // toward the source (chamber frame), signal scale
    detector: vec4<f32>,   // detector direction (chamber frame), shading
    blur: vec4<f32>,       // frame-wide sigmas, direction of the first blur pass
    levels: vec4<f32>,     // brightness, gain, noise, active
    specimen: vec4<u32>,   // grid 1 mesh, film + 256 load, grid 2 mesh, film + 256 load
    counts: vec4<u32>,     // scene edits, cure fields, body edits, needle cuts
    range: vec4<f32>,      // interaction range, defocus of a missed ray
    focus: vec4<f32>,      // probe sigma (pixels), convergence, half astigmatism, focal ray parameter
    needle_tip: vec4<f32>, // w 1 with the needle in the chamber
    needle_axis: vec4<f32>,
    adaptor: array<vec4<f32>, 4>,
    needle_cuts: array<Edit, 32>,
    bodies: array<Body, 4>,
    materials: array<vec4<f32>, 15>,  // topographic, flat
    cure: array<CureField, 16>,
}

@group(0) @binding(0) var<uniform> p_: Params;
@group(0) @binding(1) var<storage, read> edits: array<Edit>;
@group(0) @binding(3) var<storage, read_write> signal: array<f32>;
@group(0) @binding(4) var<storage, read_write> scratch: array<f32>;
@group(0) @binding(5) var<storage, read_write> packed: array<u32>;
@group(0) @binding(6) var<storage, read_write> defocus: array<f32>;

// How far the flash precursor at p has cured under the uploaded cure fields.
fn cured_at(p: vec3<f32>) -> f32 {
    var dose = 0.0;
    for (var i = 0u; i < p_.counts.y; i++) {
        let f = p_.cure[i];
        let d = p - f.centre.xyz;
        if (abs(dot(d, f.right.xyz)) <= f.right.w && abs(dot(d, f.up.xyz)) <= f.up.w) {
            dose += f.centre.w;
        }
    }
    return 1.0 - exp(-dose / 2.0);
}

// Share of the electron range under the hit that runs through solid.
fn interaction_fraction(hit: vec3<f32>, dir: vec3<f32>, range: f32) -> f32 {
    if (range <= 0.0) {
        return 1.0;
    }
    var solid = 0.0;
    for (var k = 0u; k < 16u; k++) {
        if (scene_eval(hit + dir * (range * (f32(k) + 0.5) / 16.0)).d < 0.0) {
            solid += 1.0;
        }
    }
    return 0.35 + 0.65 * (1.0 - exp(-3.0 * solid / 16.0)) / (1.0 - exp(-3.0));
}

// The needle's shadow towards the detector (unit `toward`, specimen frame) and its glow close by.
fn needle_shadow(p: vec3<f32>, toward: vec3<f32>) -> f32 {
    if (!has_needle()) {
        return 1.0;
    }
    let here = needle_eval(p).d;
    if (here < 0.05) {
        return 1.0;
    }
    var blocked = 0.0;
    for (var t = 0.2; t < 60.0; t *= 1.2) {
        let s = clamp(needle_eval(p + toward * t).d / (0.12 * t), 0.0, 1.0);
        let cover = 1.0 - s * s * (3.0 - 2.0 * s);
        blocked = max(blocked, cover * exp(-t / 25.0));
    }
    var glow = 0.0;
    if (here < 0.5) {
        glow = 0.6 * (1.0 - here / 0.5);
    }
    return (1.0 - 0.9 * blocked) * (1.0 + glow);
}

@compute @workgroup_size(16, 16)
fn shade_pass(@builtin(global_invocation_id) id: vec3<u32>) {
    let width = p_.size.x;
    let height = p_.size.y;
    if (id.x >= width || id.y >= height) {
        return;
    }
    let i = id.y * width + id.x;
    // An inactive beam's signal is 0 everywhere: nothing to trace.
    if (p_.levels.w < 0.5) {
        signal[i] = 0.0;
        defocus[i] = p_.range.y;
        return;
    }
    let a = f32(id.x) + 0.5 - f32(width) / 2.0;
    let b = f32(height) / 2.0 - f32(id.y) - 0.5;
    let q = p_.origin.xyz + p_.u.xyz * a + p_.v.xyz * b;
    let dir = p_.dir.xyz;
    let pixel = p_.origin.w;

    let tr = trace(q, dir, max(0.05 * pixel, 0.0005));
    if (!tr.hit) {
        signal[i] = 0.0;
        defocus[i] = p_.range.y;
        return;
    }
    defocus[i] = tr.t - p_.focus.w;

    let nl = scene_normal(tr.p, clamp(0.5 * pixel, 0.001, 0.005));
    let n = vec3<f32>(dot(p_.r0.xyz, nl), dot(p_.r1.xyz, nl), dot(p_.r2.xyz, nl));
    let open = openness(tr.p, nl, max(10.0 * pixel, 2.0));

    let cos_i = dot(n, p_.toward.xyz);
    var topography = 0.15;
    if (cos_i > 0.0) {
        topography = pow(max(cos_i, 0.12), -0.8);
    }
    let shade = 1.0 + p_.detector.w * dot(n, p_.detector.xyz);

    var signals = p_.materials[tr.m];
    if (tr.m == PT_PRECURSOR) {
        let cured = cured_at(tr.p);
        let gis = p_.materials[PT_GIS];
        signals = vec4<f32>(signals.xy + cured * (gis.xy - signals.xy), 0.0, 0.0);
    }
    let f = interaction_fraction(tr.p, dir, p_.range.x);

    // The detector direction in the specimen frame: the rotation's transpose.
    let dl = p_.r0.xyz * p_.detector.x + p_.r1.xyz * p_.detector.y + p_.r2.xyz * p_.detector.z;
    var shadow = 1.0;
    if (length(dl) > 0.1) {
        shadow = needle_shadow(tr.p, normalize(dl));
    }
    signal[i] = f * (shade * ((signals.y + open * topography * signals.x * shadow) * p_.toward.w));
}

// Blur radius in pixels for sigma: 0 (the pixel keeps its value) below a third of a pixel.
fn radius_for(sigma: f32) -> i32 {
    if (!(sigma >= 0.33)) {
        return 0;
    }
    return i32(ceil(3.0 * sigma));
}

// True for a value that is neither infinite nor NaN, told by its bits: a compiled shader may
// take every float comparison as one between finite numbers.
fn is_finite(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7f800000u) != 0x7f800000u;
}

// True for NaN, told by its bits.
fn is_nan(x: f32) -> bool {
    return (bitcast<u32>(x) & 0x7fffffffu) > 0x7f800000u;
}

// A blur pass's input at pixel i; a value that is not finite counts as 0, so that one bad
// pixel cannot spread over its neighbours' kernels.
fn read_source(src: u32, i: u32) -> f32 {
    var v = scratch[i];
    if (src == 0u) {
        v = signal[i];
    }
    if (!is_finite(v)) {
        return 0.0;
    }
    return v;
}

// Bilinear sample of `signal` (src 0) or `scratch` (src 1) with clamped coordinates.
fn sample(src: u32, x: f32, y: f32) -> f32 {
    let width = p_.size.x;
    let height = p_.size.y;
    let sx = clamp(x, 0.0, f32(width - 1u));
    let sy = clamp(y, 0.0, f32(height - 1u));
    let x0 = u32(sx);
    let y0 = u32(sy);
    let x1 = min(x0 + 1u, width - 1u);
    let y1 = min(y0 + 1u, height - 1u);
    let tx = sx - f32(x0);
    let ty = sy - f32(y0);
    let s00 = read_source(src, y0 * width + x0);
    let s10 = read_source(src, y0 * width + x1);
    let s01 = read_source(src, y1 * width + x0);
    let s11 = read_source(src, y1 * width + x1);
    return (1.0 - ty) * ((1.0 - tx) * s00 + tx * s10) + ty * ((1.0 - tx) * s01 + tx * s11);
}

// Gaussian-weighted average along (dx, dy) through pixel (x, y).
fn directional(src: u32, x: u32, y: u32, dx: f32, dy: f32, sigma: f32) -> f32 {
    let fx = f32(x);
    let fy = f32(y);
    let radius = radius_for(sigma);
    if (radius == 0) {
        return sample(src, fx, fy);
    }
    let two_var = 2.0 * sigma * sigma;
    var sum_wv = 0.0;
    var sum_w = 0.0;
    for (var i = -radius; i <= radius; i++) {
        let fi = f32(i);
        let w = exp(-(fi * fi) / two_var);
        sum_wv += w * sample(src, fx + fi * dx, fy + fi * dy);
        sum_w += w;
    }
    return sum_wv / sum_w;
}

// Blur sigma (pixels) of pixel i with the astigmatic offset `half` (µm).
fn probe_sigma(i: u32, half: f32) -> f32 {
    let d = (defocus[i] + half) * p_.focus.y / p_.origin.w;
    return min(sqrt(p_.focus.x * p_.focus.x + d * d), 60.0);
}

@compute @workgroup_size(16, 16)
fn blur_a(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= p_.size.x || id.y >= p_.size.y) {
        return;
    }
    let i = id.y * p_.size.x + id.x;
    scratch[i] = directional(0u, id.x, id.y, p_.blur.z, p_.blur.w, probe_sigma(i, p_.focus.z));
}

@compute @workgroup_size(16, 16)
fn blur_b(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= p_.size.x || id.y >= p_.size.y) {
        return;
    }
    let i = id.y * p_.size.x + id.x;
    signal[i] = directional(1u, id.x, id.y, -p_.blur.w, p_.blur.z, probe_sigma(i, -p_.focus.z));
}

// The standard normal deviate of pixel i under the frame's folded seed.
fn gaussian(i: u32) -> f32 {
    let a = mix32(i ^ mix32(p_.size.w));
    let b = mix32(a ^ 0x68e31da4u);
    let u1 = (f32(a >> 8u) + 0.5) / 16777216.0;
    let u2 = f32(b >> 8u) / 16777216.0;
    return sqrt(-2.0 * log(u1)) * cos(6.2831853 * u2);
}

// Noise and grey levels of four pixels into one word. Frames of more than 65,535 workgroups
// of words are dispatched over two dimensions: rows of `groups.x` workgroups.
@compute @workgroup_size(256)
fn finish(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let word = id.y * groups.x * 256u + id.x;
    let n = p_.size.x * p_.size.y;
    if (4u * word >= n) {
        return;
    }
    var bytes = 0u;
    for (var j = 0u; j < 4u; j++) {
        let i = 4u * word + j;
        if (i >= n) {
            break;
        }
        let s = signal[i];
        var spread = p_.levels.z;
        if (p_.levels.w > 0.5) {
            spread *= sqrt(max(s, 0.05));
        }
        let level = 255.0 * (p_.levels.x + p_.levels.y * 0.3 * (s + gaussian(i) * spread - 1.0));
        // A grey level that is not a number is black.
        var grey = 0u;
        if (!is_nan(level)) {
            grey = u32(clamp(level, 0.0, 255.0));
        }
        bytes |= grey << (8u * j);
    }
    packed[word] = bytes;
}
