// The scene: the specimen changed by the uploaded edits, the lifted bodies with their own
// edits and coats, and the needle with its adaptor and cuts; sphere tracing with cavity
// jumps, openness and normals. Uses the parameter block `p_` and the edit array `edits`.

struct Edit {
    centre: vec4<f32>,
    axis0: vec4<f32>,
    axis1: vec4<f32>,
    axis2: vec4<f32>,
    // kind (0 remove, 1 add, 2 coat, 3 body reference), shape (SHAPE_CYLINDER: a cylinder, else a
    // box; + SHAPE_SLANTED: its top and floor lean against its sides; + SHAPE_DRAPED: a box
    // whose floor, or an addition's top, follows the surface held in the records from
    // (shape >> DRAPE_SHIFT) on, `drape_node`), material or body index, body index of an edit
    // made on a lifted body
    info: vec4<u32>,
}

struct Body {
    // Rows of the rotation with w the translation term: the cut-time point is R·p + w.
    to_original: array<vec4<f32>, 3>,
    // The cut-out shape; centre w the coats that can lie over it, info w the edit prefix.
    region: Edit,
}

struct Trace {
    hit: bool,
    t: f32,
    p: vec3<f32>,
    m: u32,
}

const EDIT_REMOVE: u32 = 0u;
const EDIT_ADD: u32 = 1u;
const EDIT_COAT: u32 = 2u;
const EDIT_BODY: u32 = 3u;
// Only this many lifted bodies are uploaded; a reference to any later one draws nothing.
const BODY_SLOTS: u32 = 4u;

const SHAPE_CYLINDER: u32 = 1u;
const SHAPE_SLANTED: u32 = 2u;
const SHAPE_DRAPED: u32 = 4u;
const DRAPE_SHIFT: u32 = 3u;
// A draped edit's surface in its records of `edits`: its DRAPE_ROWS × DRAPE_COLUMNS nodes, one
// a record (in centre: a node's relief (µm) and its reach at the two scales), then a record of
// its base (µm), the first row's place v0 and the rows' spacing dv (µm) and its scale (centre)
// and its shallowest node's relief (µm; axis0.x).
const DRAPE_REFINE: u32 = 8u;
const DRAPE_ROWS: u32 = 33u;
const DRAPE_COLUMNS: u32 = 257u;
const DRAPE_NEAR_SPANS: u32 = 2u;
const DRAPE_HEAD: u32 = 8481u;

fn drape_node(first: u32, k: u32) -> vec4<f32> {
    return edits[first + k].centre;
}

// The distance of a draped box: the largest of its sides' excesses, its level cap's and its
// draped cap's gap along its axis, bounded by the drape's scale and by its reach within a cell,
// and the Euclidean distance to the box that holds it.
fn draped_distance(e: Edit, qu: f32, qv: f32, qn: f32) -> f32 {
    let first = e.info.y >> DRAPE_SHIFT;
    let a = e.axis0.w;
    let head = edits[first + DRAPE_HEAD].centre;
    let base = head.x;
    let v0 = head.y;
    let dv = head.z;
    let scale = head.w;
    let lowest = edits[first + DRAPE_HEAD].axis0.x;
    let last = f32(DRAPE_COLUMNS - 1u);
    let su = (qu + a) / (2.0 * a) * last;
    let s = select(0.0, min(su, last), su > 0.0);
    let tv = select(0.0, (qv - v0) / dv, dv > 0.0);
    let t = select(0.0, min(tv, f32(DRAPE_ROWS - 1u)), tv > 0.0);
    let k = min(u32(s), DRAPE_COLUMNS - 2u);
    let j = min(u32(t), DRAPE_ROWS - 2u);
    let fu = s - f32(k);
    let fv = t - f32(j);
    let i0 = j * DRAPE_COLUMNS + k;
    let i1 = i0 + DRAPE_COLUMNS;
    let n00 = drape_node(first, i0);
    let n10 = drape_node(first, i1);
    let lo = n00 + (drape_node(first, i0 + 1u) - n00) * fu;
    let hi = n10 + (drape_node(first, i1 + 1u) - n10) * fu;
    // The relief, and the reach at the two scales.
    let node = lo + (hi - lo) * fv;
    let f = base + node.x;
    let near = node.y;
    let far = node.z;
    let eu = abs(qu) - a;
    let ev = abs(qv) - e.axis1.w;
    let side = max(eu, ev);
    var gap = qn - f;
    var level = -qn - e.axis2.w;
    if (e.info.x == EDIT_ADD) {
        gap = f - qn;
        level = qn - e.axis2.w;
    }
    let g = abs(gap);
    var span = 2.0 * a / last;
    if (dv > 0.0) {
        span = min(span, dv);
    }
    let near_bound = min(g * near, span * f32(DRAPE_NEAR_SPANS));
    let far_bound = min(g * far, span * f32(DRAPE_REFINE));
    // Above the shallowest node by more than a cell, at least the gap along the axis to it less
    // the cell (close to the cap its own bounds hold, whose gradient is the cap's normal).
    let above = base + lowest - qn - span * f32(DRAPE_REFINE);
    let bound = max(max(max(near_bound, far_bound), g * scale), above);
    let draped = max(side, max(level, select(bound, -bound, gap < 0.0)));
    // Outside the box that holds it, at least the Euclidean distance to that box.
    let en = abs(qn) - e.axis2.w;
    if (max(side, en) <= 0.0) {
        return draped;
    }
    return max(draped, length(max(vec3<f32>(eu, ev, en), vec3<f32>(0.0))));
}

// Signed distance to the edit's box or capped cylinder; of a slanted one, the largest signed
// distance of its faces' planes.
fn edit_distance(e: Edit, p: vec3<f32>) -> f32 {
    let d = p - e.centre.xyz;
    let qu = dot(d, e.axis0.xyz);
    let qv = dot(d, e.axis1.xyz);
    let qn = dot(d, e.axis2.xyz);
    if ((e.info.y & SHAPE_DRAPED) != 0u) {
        return draped_distance(e, qu, qv, qn);
    }
    let slanted = (e.info.y & SHAPE_SLANTED) != 0u;
    if ((e.info.y & SHAPE_CYLINDER) != 0u) {
        let er = length(vec2<f32>(qu, qv)) - e.axis0.w;
        let en = abs(qn) - e.axis2.w;
        if (slanted) {
            return max(er, en);
        }
        return length(vec2<f32>(max(er, 0.0), max(en, 0.0))) + min(max(er, en), 0.0);
    }
    let q = abs(vec3<f32>(qu, qv, qn)) - vec3<f32>(e.axis0.w, e.axis1.w, e.axis2.w);
    if (slanted) {
        return max(q.x, max(q.y, q.z));
    }
    return length(max(q, vec3<f32>(0.0))) + min(max(q.x, max(q.y, q.z)), 0.0);
}

// One edit applied to the running value: removals gather until the next addition or coat,
// which first cuts them out. Body references are left to the callers.
fn apply_edit(s: ptr<function, Sdf>, removed: ptr<function, f32>, e: Edit, p: vec3<f32>) {
    let kind = e.info.x;
    if (kind == EDIT_REMOVE) {
        *removed = min(*removed, edit_distance(e, p));
    } else if (kind == EDIT_ADD) {
        let g = max((*s).d, -(*removed));
        *removed = FAR;
        let x = edit_distance(e, p);
        if (x < g) {
            *s = Sdf(x, e.info.z);
        } else {
            (*s).d = g;
        }
    } else if (kind == EDIT_COAT) {
        let g = max((*s).d, -(*removed));
        *removed = FAR;
        if (g > 0.0) {
            (*s).m = e.info.z;
        }
        (*s).d = g - e.centre.w;
    }
}

fn grid_config(mesh: u32, packed: u32) -> GridConfig {
    return GridConfig(mesh, packed & 0xffu, (packed >> 8u) & 0xffu);
}

fn specimen_here(p: vec3<f32>) -> Sdf {
    return specimen_eval(p, grid_config(p_.specimen.x, p_.specimen.y), grid_config(p_.specimen.z, p_.specimen.w));
}

// The specimen after the first `prefix` uploaded edits.
fn as_it_was(p: vec3<f32>, prefix: u32) -> Sdf {
    var s = specimen_here(p);
    var removed = FAR;
    let n = min(prefix, p_.counts.x);
    for (var i = 0u; i < n; i++) {
        let e = edits[i];
        if (e.info.x != EDIT_BODY) {
            apply_edit(&s, &removed, e, p);
        }
    }
    s.d = max(s.d, -removed);
    return s;
}

// The cut-time point of current point p for body slot `index`.
fn to_original(index: u32, p: vec3<f32>) -> vec3<f32> {
    let r = p_.bodies[index].to_original;
    return vec3<f32>(dot(r[0].xyz, p) + r[0].w, dot(r[1].xyz, p) + r[1].w, dot(r[2].xyz, p) + r[2].w);
}

// Lifted body `index` as referenced by the uploaded edit at `placeholder`, at its cut-time
// point q where the specimen as it was cut is `cut` (`as_it_was` of q and the body's prefix):
// cut to its region, its own edits, and the coats laid after the reference.
fn body_eval(index: u32, placeholder: u32, q: vec3<f32>, cut: Sdf) -> Sdf {
    let region = p_.bodies[index].region;
    var s = cut;
    let rd = edit_distance(region, q);
    s.d = max(s.d, rd);
    var removed = FAR;
    for (var i = 0u; i < p_.counts.z; i++) {
        let e = edits[p_.counts.x + i];
        if (e.info.w == index) {
            apply_edit(&s, &removed, e, q);
        }
    }
    s.d = max(max(s.d, -removed), rd);
    for (var j = placeholder + 1u; j < p_.counts.x; j++) {
        let e = edits[j];
        if (e.info.x == EDIT_COAT) {
            if (s.d > 0.0) {
                s.m = e.info.z;
            }
            s.d -= e.centre.w;
        }
    }
    return s;
}

// The first body reference at or after edit position `start` that can come nearer than `d`
// (its region less the coats after it is not farther), or counts x when there is none.
fn next_body(start: u32, p: vec3<f32>, d: f32) -> u32 {
    let n = p_.counts.x;
    for (var i = start; i < n; i++) {
        let index = edits[i].info.z;
        if (edits[i].info.x != EDIT_BODY || index >= BODY_SLOTS) {
            continue;
        }
        var bound = edit_distance(p_.bodies[index].region, to_original(index, p));
        for (var j = i + 1u; j < n; j++) {
            if (edits[j].info.x == EDIT_COAT) {
                bound -= edits[j].centre.w;
            }
        }
        if (bound < d) {
            return i;
        }
    }
    return n;
}

// The needle alone: tip sphere, cone and shaft.
fn needle_distance(p: vec3<f32>) -> f32 {
    let v = p - p_.needle_tip.xyz;
    let axis = p_.needle_axis.xyz;
    let h = dot(v, axis);
    if (h < 0.0) {
        return length(v) - 0.25;
    }
    let r = length(v - axis * h);
    let cone = (r - 0.25 - h * (0.20845990 / 0.97803091)) * 0.97803091;
    return max(cone, r - 20.0);
}

// The copper adaptor block; FAR when none is fitted.
fn adaptor_distance(p: vec3<f32>) -> f32 {
    if (p_.adaptor[0].w <= 0.5) {
        return FAR;
    }
    let d = p - p_.adaptor[0].xyz;
    let q = abs(vec3<f32>(dot(d, p_.adaptor[1].xyz), dot(d, p_.adaptor[2].xyz), dot(d, p_.adaptor[3].xyz))) -
            vec3<f32>(p_.adaptor[1].w, p_.adaptor[2].w, p_.adaptor[3].w);
    return length(max(q, vec3<f32>(0.0))) + min(max(q.x, max(q.y, q.z)), 0.0);
}

fn has_needle() -> bool {
    return p_.needle_tip.w > 0.5;
}

// The whole field: specimen, edits, lifted bodies and the needle. The scene itself and each
// body reference share one evaluation of the specimen as it was (one copy of its code).
fn scene_eval(p: vec3<f32>) -> Sdf {
    let n = p_.counts.x;
    var s: Sdf;
    var reference = n + 1u;  // the body reference being evaluated; n + 1 for the scene itself
    loop {
        var q = p;
        var prefix = n;
        var index = 0u;
        if (reference <= n) {
            reference = next_body(reference, p, s.d);
            if (reference >= n) {
                break;
            }
            index = edits[reference].info.z;
            q = to_original(index, p);
            prefix = p_.bodies[index].region.info.w;
        }
        let cut = as_it_was(q, prefix);
        if (reference > n) {
            s = cut;
            reference = 0u;
            continue;
        }
        let b = body_eval(index, reference, q, cut);
        if (b.d < s.d) {
            s = b;
        }
        reference++;
    }
    if (has_needle()) {
        let nd = needle_eval(p);
        if (nd.d < s.d) {
            s = nd;
        }
    }
    return s;
}

// The needle with its adaptor, less the cuts.
fn needle_eval(p: vec3<f32>) -> Sdf {
    let dn = needle_distance(p);
    let da = adaptor_distance(p);
    var k = FAR;
    for (var i = 0u; i < p_.counts.w; i++) {
        k = min(k, edit_distance(p_.needle_cuts[i], p));
    }
    return Sdf(max(min(dn, da), -k), select(TUNGSTEN, COPPER, da < dn));
}

// How far a ray at p may jump along dir through box cuts that nothing later fills.
fn cavity_run(p: vec3<f32>, dir: vec3<f32>) -> f32 {
    var run = 0.0;
    let n = p_.counts.x;
    for (var i = 0u; i < n; i++) {
        let e = edits[i];
        let margin = e.centre.w;
        if (e.info.x != EDIT_REMOVE || (e.info.y & SHAPE_CYLINDER) != 0u || !(margin >= 0.0)) {
            continue;
        }
        let rel = p - e.centre.xyz;
        let q = vec3<f32>(dot(rel, e.axis0.xyz), dot(rel, e.axis1.xyz), dot(rel, e.axis2.xyz));
        let half = vec3<f32>(e.axis0.w, e.axis1.w, e.axis2.w);
        if (any(abs(q) >= half)) {
            continue;
        }
        let dk = vec3<f32>(dot(dir, e.axis0.xyz), dot(dir, e.axis1.xyz), dot(dir, e.axis2.xyz));
        var exit = FAR;
        for (var k = 0u; k < 3u; k++) {
            if (abs(dk[k]) > 1e-9) {
                let wall = select(-half[k], half[k], dk[k] > 0.0);
                exit = min(exit, (wall - q[k]) / dk[k]);
            }
        }
        run = max(run, exit - margin);
    }
    if (!(run > 0.0)) {
        return 0.0;
    }
    for (var i = 0u; i < n; i++) {
        let index = edits[i].info.z;
        if (edits[i].info.x == EDIT_BODY && index < BODY_SLOTS) {
            let region = p_.bodies[index].region;
            run = min(run, edit_distance(region, to_original(index, p)) - region.centre.w);
        }
    }
    if (has_needle()) {
        run = min(run, min(needle_distance(p), adaptor_distance(p)));
    }
    return max(run, 0.0);
}

const QUERY_MARCH: u32 = 0u;     // the next sample of the march
const QUERY_SEAM: u32 = 1u;      // the probe 2 eps beyond a sample near the surface
const QUERY_BISECT: u32 = 2u;    // one halving of an overshoot
const QUERY_MATERIAL: u32 = 3u;  // the material at the bisected hit

// Sphere tracing from o along unit d through the z window, with cavity jumps for short steps.
// Every field query of the march goes through one call, picked by what it is for.
fn trace(o: vec3<f32>, d: vec3<f32>, eps: f32) -> Trace {
    var miss: Trace;
    if (abs(d.z) < 1e-9) {
        return miss;
    }
    let top = select(Z_MAX, NEEDLE_Z_MAX, has_needle());
    let ta = (top - o.z) / d.z;
    let tb = (Z_MIN - o.z) / d.z;
    var t = min(ta, tb);
    let end = max(ta, tb);

    var count = 0u;
    var resample = false;
    var have_out = false;
    var t_out = 0.0;
    var last: Trace;
    var last_dist = 0.0;
    var query = QUERY_MARCH;
    var p = o;        // the current sample
    var near: Sdf;    // the field there
    var lo = 0.0;
    var hi = 0.0;
    var mid = 0.0;
    var halvings = 0u;
    loop {
        var x = p;
        if (query == QUERY_MARCH) {
            if (!resample) {
                if (count >= 600u) {
                    break;
                }
                count++;
            }
            resample = false;
            p = o + d * t;
            x = p;
        } else if (query == QUERY_SEAM) {
            x = p + d * (2.0 * eps);
        } else if (query == QUERY_BISECT) {
            mid = (lo + hi) * 0.5;
            x = o + d * mid;
        } else {
            x = o + d * hi;
        }
        let s = scene_eval(x);

        if (query == QUERY_BISECT) {
            if (s.d > 0.0) {
                lo = mid;
            } else {
                hi = mid;
            }
            halvings++;
            if (halvings == 24u) {
                query = QUERY_MATERIAL;
            }
            continue;
        }
        if (query == QUERY_MATERIAL) {
            return Trace(true, hi, x, s.m);
        }
        if (query == QUERY_SEAM) {
            if (s.d > 0.5 * eps) {
                // A thin seam between touching cuts: step over it.
                t += 2.0 * eps;
                count++;
                if (count > 600u) {
                    break;
                }
                resample = true;
                query = QUERY_MARCH;
                continue;
            }
            return Trace(true, t, p, near.m);
        }
        if (s.d < -eps && have_out) {
            lo = t_out;
            hi = t;
            query = QUERY_BISECT;
            continue;
        }
        if (s.d < eps) {
            near = s;
            query = QUERY_SEAM;
            continue;
        }
        var advance = max(0.6 * s.d, 0.5 * eps);
        if (advance < 1.0) {
            advance = max(advance, cavity_run(p, d) - eps);
        }
        last = Trace(true, t, p, s.m);
        last_dist = s.d;
        t_out = t;
        have_out = true;
        t += advance;
        if (t > end) {
            return miss;
        }
    }
    if (last.hit && last_dist < 50.0 * eps) {
        return last;
    }
    return miss;
}

// How far a ray from `start` along `ray` runs free, up to `reach`.
fn free_path(start: vec3<f32>, ray: vec3<f32>, reach: f32) -> f32 {
    var s = 0.0;
    for (var i = 0u; i < 48u; i++) {
        let dist = scene_eval(start + ray * s).d;
        if (dist < 0.005 * reach) {
            return s;
        }
        s += 0.8 * dist;
        if (s >= reach) {
            return reach;
        }
    }
    // A ray creeping along a slope counts as open.
    return reach;
}

// How open the surface at p with unit normal n is within `reach`: the normal and four rays
// 45° off it, clamped to [0.15, 1].
fn openness(p: vec3<f32>, n: vec3<f32>, reach: f32) -> f32 {
    let a = select(vec3<f32>(0.0, 1.0, 0.0), vec3<f32>(1.0, 0.0, 0.0), abs(n.x) < 0.9);
    let t1 = normalize(cross(n, a));
    let t2 = cross(n, t1);
    let start = p + n * (0.02 * reach);
    var rays = array<vec3<f32>, 5>(n, normalize(n + t1), normalize(n - t1), normalize(n + t2), normalize(n - t2));
    var sum = 0.0;
    for (var k = 0u; k < 5u; k++) {
        sum += free_path(start, rays[k], reach);
    }
    return clamp(sum / (5.0 * reach), 0.15, 1.0);
}

// Unit gradient of the field's distance by central differences with step h.
fn scene_normal(p: vec3<f32>, h: f32) -> vec3<f32> {
    var g = vec3<f32>(0.0);
    for (var k = 0u; k < 3u; k++) {
        var offset = vec3<f32>(0.0);
        offset[k] = h;
        g[k] = scene_eval(p + offset).d - scene_eval(p - offset).d;
    }
    return g * (1.0 / length(g));
}
