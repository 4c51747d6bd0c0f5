// Lift-out of the Microscope: lifting a cut-free block welded to the needle, setting it down
// once it is welded below, and what a carried or loose piece does under the moving needle.
#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "core/imaging.hpp"
#include "core/liftout.hpp"
#include "core/mechanics.hpp"
#include "core/state.hpp"
#include "core/text.hpp"

namespace quorin {
namespace {

constexpr std::string_view kNotReadyText = "针要已插入、停稳且没带东西，才能提起";
constexpr std::string_view kNoWeldText = "针和块之间没焊上：在交界旁边（针尖或铜块的边缘，连着下面的块）画矩形铣一下，溅出来的材料反沉积到缝里把它们焊上（缝要小于约 2.5 µm；冷冻下 GIS 只能整片喷，不能用 Pt 局部焊）";
constexpr std::string_view kTornAttachmentText = "提起时把剩下约 {} µm² 的连接拉断了";
constexpr std::string_view kBulkHint = "（连着的面积远大于一个切出来的块的侧面，焊点下面多半不是切出来的块，而是旁边的基体：把针/铜块最低角对准块再焊）";
constexpr std::string_view kBareTipHint = "（裸针尖和块的接触面太小，反沉积焊不牢：冷冻 lift-out 一般先在针尖装铜块，用铜块的平面贴着块焊）";
constexpr std::string_view kWeakWeldText = "焊点断了：块还有约 {} µm² 连着没切开，焊点只有约 {} µm²，提不动{}。把四周和底部切干净后重新焊再提";
constexpr std::string_view kNothingCarriedText = "针上没有带着块";
constexpr std::string_view kNotWeldedDownText = "先用 Pt 沉积把块焊到载网上，再放下";
constexpr std::string_view kSwingText = "块碰到下面，绕焊点转了 {}°（焊点受弯 {} N·m，只能承受 {} N·m）";
constexpr std::string_view kBreakText = "焊点受力 {} N、受弯 {} N·m，裂开了，块掉了";
constexpr std::string_view kTippedText = "针推得太高，块翻了个身";
constexpr std::string_view kSlidText = "针推着块在表面上滑了过去";

constexpr double kLargeAttachment = 5e-10;  // m², more than the side of a cut block
constexpr double kSmallBareTipWeld = 2e-12; // m², too small for redeposition to hold a block
// A weld tears the remaining attachment only if half its area times its factor exceeds the
// attached area times the material's bond factor. With both factors at 1, an 8 µm² weld pulls
// through anything below 4 µm².
constexpr double kWeldSafety = 0.5;
constexpr double kSquareMicrons = 1e12;     // µm² per m²

constexpr int kPathSteps = 64;
constexpr double kContactForce = 1.5e-6;  // N, straight up on the touching corner
constexpr double kLeastLever = 1e-9;      // m
// Tied to the factor 2 in both capacity functions: at 0.5 rad of swing 1 - 2 * 0.5 is zero, so the
// weld holds nothing. Change the two together.
constexpr double kSwingLimit = 0.5;       // rad of accumulated swing
constexpr double kDegrees = 57.29577951308232;
constexpr double kNewContact = 1e-7;      // m deeper than at the start counts as contact

// Scientific notation with `decimals` digits after the point and a bare exponent: 1.23e-9.
std::string scientific(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", decimals, v);
    std::string s = buf;
    const std::size_t e = s.find('e');
    // Infinity and NaN print without an exponent and are returned as they are.
    if (e == std::string::npos) return s;
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    // Leading zeros go, so 1.5e-06 becomes 1.5e-6. An exponent made only of zeros becomes a single
    // 0 and loses its sign.
    const std::size_t first = exponent.find_first_not_of('0');
    exponent = first == std::string::npos ? "0" : exponent.substr(first);
    return mantissa + "e" + (negative && exponent != "0" ? "-" : "") + exponent;
}


// Holding capacities of a carried piece's weld, lowered by how far it has swung.
double force_capacity(const CarriedPiece& c) {
    return std::max(1.0 - 2.0 * c.swung, 0.0) * c.area * c.strength;
}
double moment_capacity(const CarriedPiece& c) {
    // Area to the power 1.5 over 6 is the section modulus of a square weld with side sqrt(area):
    // 4e-12 m² gives 8e-18 / 6, about 1.33e-18 m³, which the strength turns into a moment.
    return std::max(1.0 - 2.0 * c.swung, 0.0) * std::pow(c.area, 1.5) * c.strength / 6.0;
}

}  // namespace

// ---- lift-out ------------------------------------------------------------------------------

Status Microscope::lift_out(Instant now) {
    if (!manipulator.inserted || manipulator.moving(now) || manipulator.carried)
        return SimError::refused(kNotReadyText);

    const MicroscopeState snap = snapshot(now);
    const SpecimenPose pose = snap.specimen;
    const Vec3 tip = manipulator.tip(now);
    const Vec3 tip_s = pose.to_specimen(tip);
    const Scene& sc = *scene;
    if (!snap.scene->needle) return SimError::refused(kNotReadyText);
    std::vector<Weld> welds = liftout::needle_welds(sc, *snap.scene->needle);

    // Platinum wrapped round the bare tip welds it by the pads around it. The platinum may
    // come from coat layers alone, with no pad within reach: then there is no pad weld.
    if (!manipulator.adaptor && liftout::welded(sc, tip_s)) {
        const std::vector<Edit> pads = state::pad_round(*sc.edits, tip_s);
        if (!pads.empty()) {
            std::size_t best = 0;
            double area = 0;
            for (std::size_t i = 0; i < pads.size(); ++i) {
                if (std::strong_order(pads[i].distance(tip_s), pads[best].distance(tip_s)) < 0) best = i;
                // Full face of the pad from its half sizes: halves of 1 and 0.5 µm add 2 µm².
                // Overlapping pads are simply summed, and the cap below bounds the total.
                area += 4 * pads[i].half[0] * pads[i].half[1];
            }
            // The nearest pad stands for the whole group: its centre becomes the weld point, while
            // the area is that of all the pads together.
            welds.push_back(Weld{pads[best], std::min(area, liftout::kPadMaxArea), liftout::kPadFactor});
        }
    }
    if (welds.empty()) return SimError::refused(kNoWeldText);

    // The strongest weld; the later one among equals.
    std::size_t w = 0;
    for (std::size_t i = 1; i < welds.size(); ++i)
        if (std::strong_order(welds[i].area * welds[i].factor, welds[w].area * welds[w].factor) >= 0) w = i;
    const Weld weld = welds[w];

    // With an adaptor the block is looked up from the adaptor's corner, not from the needle tip.
    const Vec3 grip = manipulator.adaptor ? pose.to_specimen(manipulator::adaptor_corner(tip)) : tip_s;
    const ImageToSample frame = snap.image_frame(Beam::Ion);
    QUORIN_TRY_ASSIGN(piece, liftout::piece(sc, grip, frame.right, frame.up));

    // Zero means the block is cut free; then the strength comparison is skipped and any weld found
    // will lift it.
    const double a = piece.attached_area;
    std::optional<std::string> notice;
    if (a > 0) {
        if (kWeldSafety * weld.area * weld.factor <= liftout::bond_factor(piece.material) * a)
            return tear_weld(weld.edit, weld.area, a, tip_s);
        notice = fill(kTornAttachmentText, {fixed(a * kSquareMicrons, 1)});
    }

    // The block leaves the sample and comes back as a lifted body where it was cut.
    Scene& edited = edit_scene();
    const std::size_t index = edited.bodies->size();
    Body body;
    body.region = piece.shape;
    // Read before the two edits below are appended, so the prefix counts neither the block's own
    // removal nor the reference that brings it back.
    body.prefix = edited.edits->size();
    edited.bodies.mut().push_back(body);
    auto& edits = edited.edits.mut();
    edits.push_back(piece.shape);
    edits.push_back(Edit::body_ref(index, piece.shape));

    // Everything stored in the carried piece is relative to the tip and turned back to needle
    // rotation 0, so later needle moves and rotations need no update here.
    const double rot = manipulator.rotation;
    CarriedPiece c;
    c.body = index;
    // The three frame vectors are the specimen axes and the offset is the specimen origin. A
    // specimen point o therefore sits at offset + frame[0] * o.x + frame[1] * o.y + frame[2] *
    // o.z, the sum needle_free_scene uses for the piece's corners.
    c.frame[0] = state::needle_turn(-rot, pose.direction_to_chamber(Vec3{1, 0, 0}));
    c.frame[1] = state::needle_turn(-rot, pose.direction_to_chamber(Vec3{0, 1, 0}));
    c.frame[2] = state::needle_turn(-rot, pose.direction_to_chamber(Vec3{0, 0, 1}));
    c.offset = state::needle_turn(-rot, pose.to_chamber(Vec3{0, 0, 0}) - tip);
    c.area = weld.area;
    c.strength = weld.edit.kind == EditKind::Add && !materials::is_platinum(weld.edit.material)
                     ? liftout::weld_strength(weld.edit.material)
                     : liftout::kPlatinumWeldStrength;
    c.swung = 0;
    c.weld_point = state::needle_turn(-rot, pose.to_chamber(weld.edit.centre) - tip);
    c.mass = 8 * piece.shape.half[0] * piece.shape.half[1] * piece.shape.half[2] * liftout::density(piece.material);
    manipulator.carried = c;
    // A lift that tore nothing assigns an empty notice, which also clears any earlier event.
    manipulator.event = std::move(notice);
    return {};
}

// Returns an error yet changes the scene: the failed weld is removed, so another attempt needs a
// new one. The needle carries nothing afterwards.
Status Microscope::tear_weld(const Edit& edit, double area, double attached, const Vec3& tip_s) {
    Scene& edited = edit_scene();
    std::vector<Edit> torn;
    // On a bare tip the platinum weld's area may come from several pads, so the whole group round
    // the tip is torn, not just the pad that represented it.
    if (!manipulator.adaptor && edit.kind == EditKind::Add && materials::is_platinum(edit.material))
        torn = state::pad_round(*edited.edits, tip_s);
    else
        torn.push_back(edit);
    auto& edits = edited.edits.mut();
    for (Edit e : torn) {
        e.kind = EditKind::Remove;
        edits.push_back(e);
    }

    std::string_view hint;
    if (attached > kLargeAttachment) hint = kBulkHint;
    else if (area < kSmallBareTipWeld && !manipulator.adaptor) hint = kBareTipHint;
    return SimError::message(fill(kWeakWeldText, {fixed(attached * kSquareMicrons, 0),
                                                  fixed(area * kSquareMicrons, 1), std::string(hint)}));
}

Status Microscope::place_down(Instant now) {
    if (!manipulator.carried) return SimError::refused(kNothingCarriedText);
    const CarriedPiece& c = *manipulator.carried;
    const Body body = carried_pose(c, specimen_pose(now), now);
    // The piece is placed in a copy first, so a refusal leaves both the scene and the carried
    // piece as they were.
    Scene candidate = *scene;
    if (c.body < candidate.bodies->size()) candidate.bodies.mut()[c.body] = body;
    if (!liftout::welded_down(candidate, c.body)) return SimError::refused(kNotWeldedDownText);
    scene = SceneVersion(std::move(candidate));
    // Must follow the last use of c, which refers into the carried piece.
    manipulator.carried.reset();
    return {};
}

// ---- pieces under the moving needle --------------------------------------------------------

bool Microscope::pieces_under_needle(const Vec3& target, const Vec3& p0, const SpecimenPose& pose,
                                     const NeedleScene& tested, Instant now) {
    // True comes back only after a swing. If the weld breaks instead, nothing is carried any more
    // and the dropped piece is already in the loose list, so the next line can push it within the
    // same call.
    if (manipulator.carried && carried_piece_check(target, p0, pose, tested, now)) return true;
    if (!manipulator.carried && !loose.empty()) loose_piece_check(target, p0, pose);
    return false;
}

bool Microscope::carried_piece_check(const Vec3& target, const Vec3& p0, const SpecimenPose& pose,
                                     const NeedleScene& tested, Instant now) {
    const std::vector<Vec3>& offsets = tested.offsets;
    const std::size_t n = offsets.size();
    if (n < 9) return false;  // no corners of the piece are tested
    const std::vector<double> start = mechanics::probe_penetration(offsets, p0, pose, tested.scene);

    // The first sample along the path where the deepest new contact is a corner of the piece.
    std::optional<std::pair<Vec3, std::size_t>> contact;
    for (int i = 1; i <= kPathSteps && !contact; ++i) {
        const Vec3 p = p0 + (target - p0) * (static_cast<double>(i) / kPathSteps);
        const std::vector<double> clearance = mechanics::probe_clearance(offsets, p, pose, tested.scene);
        double least = std::numeric_limits<double>::infinity();
        std::size_t m = 0;
        for (std::size_t j = 0; j < n; ++j) {
            double d = clearance[j];
            // A point already buried at the start is ignored until it goes 1e-7 m deeper: from
            // -2e-7, a clearance of -2.5e-7 is passed over and -3.5e-7 counts.
            if (d < 0 && d >= start[j] - kNewContact) d = 1;
            if (d < least) {
                least = d;
                m = j;
            }
        }
        // needle_free_scene appends the piece's eight corners last; with 17 offsets they are 9 to
        // 16. When the tip or an adaptor corner is deepest, the search goes on and the path test
        // in move_needle deals with that contact.
        if (least < 0 && m >= n - 8) contact = std::pair{p, m};
    }
    if (!contact) return false;
    const auto [pc, m] = *contact;

    CarriedPiece& c = *manipulator.carried;
    const double rot = manipulator.rotation;
    const Vec3 r = offsets[m] - state::needle_turn(rot, c.weld_point);
    // Cross product of the lever with a force along +z. A lever of 4 µm along x gives 6e-12 N·m
    // about -y.
    const Vec3 moment{kContactForce * r.y, -kContactForce * r.x, 0};
    const double t = moment.length();

    bool breaks = force_capacity(c) < kContactForce;
    double swing = 0;
    if (!breaks) {
        // Descent still to come after the contact. A level or rising move leaves zero, so the
        // piece never swings on it.
        const double h = std::max(pc.z - target.z, 0.0);
        if (h > 0 && t > moment_capacity(c)) {
            // Angle that lifts the corner by h: 1 µm over a 4 µm lever gives asin(0.25), about
            // 0.253 rad or 14.5°. A second swing of that size brings the total to 0.505 and breaks
            // the weld. The clamp keeps asin in its domain when h exceeds the lever.
            swing = std::asin(std::min(h / std::max(std::hypot(r.x, r.y), kLeastLever), 1.0));
            breaks = c.swung + swing >= kSwingLimit;
        }
    }

    if (breaks) {
        // A copy, because c dangles once the carried piece is reset below.
        CarriedPiece record = c;
        record.force = kContactForce;
        record.moment = t;
        Body body = carried_pose(record, pose, now);
        // The piece is left out of its own surroundings, or it would come to rest on itself.
        mechanics::settle(without_body(*scene, record.body), body);
        Scene& edited = edit_scene();
        if (record.body < edited.bodies->size()) edited.bodies.mut()[record.body] = body;
        manipulator.carried.reset();
        loose.push_back(record.body);
        manipulator.event = fill(kBreakText, {scientific(kContactForce, 1), scientific(t, 1)});
        return false;
    }
    c.force = kContactForce;
    c.moment = t;
    if (swing == 0) return false;  // the weld holds: the path test stops the needle

    // The piece turns about the weld; the touching corner rises.
    const Vec3 axis = state::needle_turn(-rot, moment * (1.0 / t));
    // The axis is in the needle's rotation-0 frame, like the vectors it turns. Turning the offset
    // about the weld point keeps the weld fixed on the needle.
    for (Vec3& f : c.frame) f = mechanics::turn(f, axis, swing);
    c.offset = c.weld_point + mechanics::turn(c.offset - c.weld_point, axis, swing);
    // Lowers both capacities for later contacts: a total of 0.25 rad halves them.
    c.swung += swing;
    manipulator.event =
        fill(kSwingText, {fixed(swing * kDegrees, 1), scientific(t, 2), scientific(moment_capacity(c), 2)});
    return true;
}

void Microscope::loose_piece_check(const Vec3& target, const Vec3& p0, const SpecimenPose& pose) {
    const auto& bodies = *scene->bodies;
    for (int i = 1; i <= kPathSteps; ++i) {
        const Vec3 p = p0 + (target - p0) * (static_cast<double>(i) / kPathSteps);
        const Vec3 q = pose.to_specimen(p);
        for (const std::size_t b : loose) {
            if (b >= bodies.size()) continue;
            const Body& body = bodies[b];
            // The sampled tip is mapped back to where the piece was cut, because its region is
            // kept there. Only the tip is tested, not the adaptor.
            if (!(body.region.distance(body.to_cut(q)) < 0)) continue;

            // The push is the travel left from the contact sample to the target, so an early
            // contact shifts the piece further.
            const Vec3 push = pose.direction_to_specimen(target - p);
            const Vec3 down = pose.direction_to_specimen(Vec3{0, 0, -1});
            Body moved = body;
            const bool flipped = mechanics::push(without_body(*scene, b), moved, q, push, down);
            // Editing may replace the list that bodies and body refer to, so the move is made on a
            // copy and the function returns at once. One call pushes at most one piece.
            edit_scene().bodies.mut()[b] = moved;
            manipulator.event = std::string(flipped ? kTippedText : kSlidText);
            return;
        }
    }
}

}  // namespace quorin
