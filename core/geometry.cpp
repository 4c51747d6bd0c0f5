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

BeamFrame BeamFrame::at_angle(double angle, double working_distance) {
    double s = std::sin(angle), c = std::cos(angle);
    BeamFrame f;
    f.dir = {0, s, -c};
    f.right = {1, 0, 0};
    f.up = {0, c, s};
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

}  // namespace quorin
