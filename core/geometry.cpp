#include "core/geometry.hpp"

namespace quorin {

namespace {

// Turn about the x axis by angle a: (x, y cos a + z sin a, z cos a - y sin a).
Vec3 turn_x(const Vec3& v, double c, double s) { return {v.x, v.y * c + v.z * s, v.z * c - v.y * s}; }
// Turn about the z axis by angle a: (x cos a + y sin a, y cos a - x sin a, z).
Vec3 turn_z(const Vec3& v, double c, double s) { return {v.x * c + v.y * s, v.y * c - v.x * s, v.z}; }

// The three turns of a pose with their sines and cosines worked out once.
struct Turns {
    double ct, st, cr, sr, cp, sp;
    explicit Turns(const SpecimenPose& p)
        : ct(std::cos(p.tilt)), st(std::sin(p.tilt)), cr(std::cos(p.rotation)), sr(std::sin(p.rotation)),
          cp(std::cos(p.pretilt)), sp(std::sin(p.pretilt)) {}
    Vec3 tilt(const Vec3& v) const { return turn_x(v, ct, st); }
    Vec3 rest(const Vec3& v) const { return turn_x(turn_z(v, cr, sr), cp, sp); }
    // The turns undone, each back by its angle: pretilt and rotation, then tilt.
    Vec3 unrest(const Vec3& v) const { return turn_z(turn_x(v, cp, -sp), cr, -sr); }
    Vec3 untilt(const Vec3& v) const { return turn_x(v, ct, -st); }
};

}  // namespace

Vec3 SpecimenPose::to_specimen(const Vec3& chamber_point) const {
    Turns t(*this);
    return t.rest(t.tilt(chamber_point) - Vec3{x, y, z});
}

Vec3 SpecimenPose::direction_to_specimen(const Vec3& chamber_dir) const {
    Turns t(*this);
    return t.rest(t.tilt(chamber_dir));
}

Vec3 SpecimenPose::to_chamber(const Vec3& specimen_point) const {
    Turns t(*this);
    return t.untilt(t.unrest(specimen_point) + Vec3{x, y, z});
}

Vec3 SpecimenPose::direction_to_chamber(const Vec3& specimen_dir) const {
    Turns t(*this);
    return t.untilt(t.unrest(specimen_dir));
}

BeamFrame BeamFrame::of(Beam beam, double column_angle, double scan_rotation, double working_distance) {
    const bool ion = beam == Beam::Ion;
    const double c = column_angle, th = scan_rotation;
    const Vec3 e0{1, 0, 0};
    const Vec3 e1 = ion ? Vec3{0, std::cos(c), std::sin(c)} : Vec3{0, 1, 0};
    BeamFrame f;
    f.dir = ion ? Vec3{0, std::sin(c), -std::cos(c)} : Vec3{0, 0, -1};
    f.right = std::cos(th) * e0 + std::sin(th) * e1;
    f.up = -std::sin(th) * e0 + std::cos(th) * e1;
    f.lens = f.dir * -working_distance;
    f.working_distance = working_distance;
    return f;
}

ImageToSample ImageToSample::with_offset(const BeamFrame& frame, const SpecimenPose& pose, double a, double b) {
    Turns t(pose);
    Vec3 w = frame.right * a + frame.up * b;
    ImageToSample r;
    r.origin = t.rest(t.tilt(w) - Vec3{pose.x, pose.y, pose.z});
    r.right = t.rest(t.tilt(frame.right));
    r.up = t.rest(t.tilt(frame.up));
    r.dir = t.rest(t.tilt(frame.dir));
    r.working_distance = frame.working_distance;
    return r;
}

ImageToSample beam_frame(Beam beam, double column_angle, double scan_rotation, double working_distance,
                         const std::array<double, 2>& image_offset, const SpecimenPose& pose) {
    return ImageToSample::with_offset(BeamFrame::of(beam, column_angle, scan_rotation, working_distance), pose,
                                      image_offset[0], image_offset[1]);
}

}  // namespace quorin
