// The Microscope: construction, the time model, the set-up operations and the gas, coating,
// venting, cryo and sleep operations.
#include "core/state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/imaging.hpp"
#include "core/mechanics.hpp"
#include "core/numeric.hpp"

namespace quorin {
namespace {

// The longest look-ahead of time_to_finish before it gives up (s), and its resolution.
constexpr double kFinishCap = 604800;
constexpr double kFinishResolution = 0.1;

bool same_pose(const StagePose& a, const StagePose& b) {
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z) && same_bits(a.tilt, b.tilt) &&
           same_bits(a.rotation, b.rotation);
}

bool same_machine(const Machine& a, const Machine& b) {
    return a.preset == b.preset && same_bits(a.column_angle, b.column_angle) && same_bits(a.sem_wd, b.sem_wd) &&
           same_bits(a.fib_wd, b.fib_wd) && a.ion_source == b.ion_source &&
           same_bits(a.tilt_range[0], b.tilt_range[0]) && same_bits(a.tilt_range[1], b.tilt_range[1]);
}

ColumnSettings initial_settings(Beam beam) {
    const bool is_ion = beam == Beam::Ion;
    ColumnSettings s;
    s.voltage = is_ion ? 30000 : 5000;
    s.current = is_ion ? 1e-10 : 5e-11;
    s.working_distance = is_ion ? 0.0165 : 0.004;
    s.horizontal_field_width = 2e-4;
    s.stigmator = {0, 0};
    s.beam_shift = {0, 0};
    s.scan_rotation = 0;
    s.on = true;
    s.blanked = false;
    s.dwell_time = 1e-7;
    s.line_integration = 1;
    s.resolution = {1536, 1024};
    s.brightness = 0.35;
    s.contrast = 0.5;
    if (is_ion) s.species = IonSpecies::Xe;
    s.detector = is_ion ? Detector::Ice : Detector::Etd;
    s.mode = SignalMode::Se;
    return s;
}

bool has_frozen_load(const SpecimenConfig& c) { return c.grid1.load != Load::Empty || c.grid2.load != Load::Empty; }

// Bit k stands for the enumerator of value k. pending() turns bits back into kinds by the same
// rule, so every enumerator's value has to stay below kPendingCount.
unsigned bit(Pending p) { return 1u << static_cast<unsigned>(p); }

// The kinds as a set of bits; all kinds when none is named.
unsigned mask_of(std::span<const Pending> kinds) {
    if (kinds.empty()) return (1u << kPendingCount) - 1;
    unsigned m = 0;
    for (Pending p : kinds) m |= bit(p);
    return m;
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

ColumnSettings BeamState::settings() const {
    ColumnSettings s;
    s.voltage = voltage;
    s.current = current;
    s.working_distance = working_distance;
    s.horizontal_field_width = horizontal_field_width;
    s.stigmator = stigmator;
    s.beam_shift = beam_shift;
    s.scan_rotation = scan_rotation;
    s.on = on;
    s.blanked = blanked;
    s.dwell_time = dwell_time;
    s.line_integration = line_integration;
    s.resolution = resolution;
    s.brightness = brightness;
    s.contrast = contrast;
    s.species = species;
    s.detector = detector;
    s.mode = mode;
    return s;
}

// Copies the settings and then recomputes the optics results from them, so probe size, image
// offset and yield never lag behind. `beam` must already be set, since the optics depend on it. A
// setting added to ColumnSettings has to be added here and in settings(), or it is lost on the way
// through.
void BeamState::set_settings(const ColumnSettings& s) {
    voltage = s.voltage;
    current = s.current;
    working_distance = s.working_distance;
    horizontal_field_width = s.horizontal_field_width;
    stigmator = s.stigmator;
    beam_shift = s.beam_shift;
    scan_rotation = s.scan_rotation;
    on = s.on;
    blanked = s.blanked;
    dwell_time = s.dwell_time;
    line_integration = s.line_integration;
    resolution = s.resolution;
    brightness = s.brightness;
    contrast = s.contrast;
    species = s.species;
    detector = s.detector;
    mode = s.mode;
    const Optics o = column::optics(beam, s);
    probe_diameter = o.probe_diameter;
    convergence = o.convergence;
    astigmatism = o.astigmatism;
    astigmatism_angle = o.astigmatism_angle;
    image_offset = o.image_offset;
    yield_factor = o.yield_factor;
    counts_per_pixel = o.counts_per_pixel;
}

// The comparison has no tolerance: any change of pose, field, current or machine makes settle()
// begin a new exposure period.
bool IonImagingKey::same_as(const IonImagingKey& o) const {
    return same_pose(pose, o.pose) && same_bits(horizontal_field_width, o.horizontal_field_width) &&
           same_bits(beam_shift[0], o.beam_shift[0]) && same_bits(beam_shift[1], o.beam_shift[1]) &&
           same_bits(scan_rotation, o.scan_rotation) && same_bits(current, o.current) && species == o.species &&
           same_bits(voltage, o.voltage) && same_machine(machine, o.machine);
}

namespace state {

Vec3 needle_turn(double theta, const Vec3& v) { return mechanics::turn(v, manipulator::needle_axis, theta); }

// Blanking is not considered here; settle() tests it separately.
bool beam_can_scan(bool on, bool switching, double chamber_pressure, bool sleeping) {
    return on && !switching && chamber_pressure < systems::kGoodVacuum && !sleeping;
}

// The thickness is the dose times a factor for the gas: a dose of 5 gives 5e-7 m of platinum
// precursor but 5e-8 m of carbon. No value means that the gas leaves no layer, and add_gas_coat()
// then adds no edit.
std::optional<Layer> gas_coat(Gas gas, double dose) {
    switch (gas) {
        case Gas::PtDep: return Layer{Material::PtPrecursor, dose * 1e-7};
        case Gas::CDep: return Layer{Material::Carbon, dose * 1e-8};
        case Gas::WDep: return Layer{Material::PlatinumSputter, dose * 1e-8};
        case Gas::InsDep: return Layer{Material::Oxide, dose * 1e-8};
        case Gas::EnhEtch: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace state

// ---- construction --------------------------------------------------------------------------

Microscope Microscope::create(Instant now) {
    Microscope m;
    m.electron.settings = initial_settings(Beam::Electron);
    m.electron.beam = Beam::Electron;
    m.electron.source = IonSource::Plasma;
    m.ion.settings = initial_settings(Beam::Ion);
    m.ion.beam = Beam::Ion;
    m.ion.source = IonSource::Plasma;
    m.machine = machine::geometry(MachinePreset::HeliosHydra);
    m.stage = Stage::initial(now);
    m.manipulator = Manipulator::initial(now);
    // The ports' time base has no effect on any reading until a port is first changed, and
    // every change re-bases the port at the caller's instant.
    m.gis = Gis::make_default(now);
    m.precursor = PrecursorCure::make_default(now);
    m.systems = Systems::make_default(now);
    m.scene = SceneVersion(Scene{});
    return m;
}

Scene& Microscope::edit_scene() { return scene.edit(); }

// Uses the image offset and pose stored in the snapshot. Microscope::scan_field() builds its frame
// from the live settings instead, so both calls of beam_frame must keep passing matching
// arguments.
ImageToSample MicroscopeState::image_frame(Beam b) const {
    const BeamState& s = beam(b);
    return beam_frame(b, machine.column_angle, s.scan_rotation, s.working_distance, s.image_offset, specimen);
}

SpecimenPose Microscope::specimen_pose(Instant now) const {
    return stage.specimen_pose(stage.pose(now));
}

// ---- time model ----------------------------------------------------------------------------

CureField Microscope::scan_field(Beam beam, const SpecimenPose& pose) const {
    const Column& c = column(beam);
    const Optics o = column::optics(beam, c.settings);
    const ImageToSample frame = beam_frame(beam, machine.column_angle, c.settings.scan_rotation,
                                           c.settings.working_distance, o.image_offset, pose);

    CureField f;
    f.centre = frame.origin;
    f.right = frame.right;
    f.up = frame.up;
    const double hfw = c.settings.horizontal_field_width;
    f.half_width = hfw / 2;
    // Pixels are square, so the height follows from the resolution: a 2e-4 m wide field at 1536 x
    // 1024 is 1.33e-4 m high, which makes half_height 6.67e-5 m.
    f.half_height = hfw * (static_cast<double>(c.settings.resolution[1]) / static_cast<double>(c.settings.resolution[0])) / 2;
    // The rate depends on which beam scans, so settle() fills it in.
    f.dose = 0;
    return f;
}

// Catches the state up to `now`. The order matters: the pressure is read after due vacuum
// transitions, old exposures are folded in before new ones replace them, and a finished job ends
// before ion imaging is judged. Operations such as set_machine(), vent() and set_sleep() call this
// before they change anything, so the time already elapsed is accounted for under the old
// conditions.
void Microscope::settle(Instant now) {
    // 1. Vacuum and cryo transitions that are due.
    systems.settle(now, has_frozen_load(scene->specimen));

    // 2-3. The beams scanning now, each with its precursor dose rate.
    const double p = systems.chamber_pressure(now);
    const SpecimenPose pose = specimen_pose(now);
    std::vector<CureField> scanning;
    if (p < systems::kGoodVacuum && !systems.sleeping) {
        const ColumnSettings& e = electron.settings;
        if (e.on && !e.blanked && !electron.switching(now)) {
            CureField f = scan_field(Beam::Electron, pose);
            // Current over the full field area, 4 times the product of the half sizes: 5e-11 A
            // over 2e-4 m by 1.33e-4 m gives about 1.9e-3 A/m². The floor of 1e-18 m² keeps a
            // vanishing field from dividing by zero.
            f.dose = e.current / std::max(4 * f.half_width * f.half_height, 1e-18);
            scanning.push_back(f);
        }
        const ColumnSettings& i = ion.settings;
        if (i.on && !i.blanked && !ion.switching(now) && !job) {
            CureField f = scan_field(Beam::Ion, pose);
            // At equal current and area the ion beam counts twenty times as much as the electron
            // beam. With the initial settings, where its current is also twice as high, the rate
            // is 0.075, forty times the electron beam's.
            f.dose = 20 * i.current / std::max(4 * f.half_width * f.half_height, 1e-18);
            scanning.push_back(f);
        }
    }

    // 4. Fold the exposures in force since the last settle into the settled fields.
    precursor.settled = precursor.fields(now);
    // Replaced only after the fold above, which still needs the old exposures and the old `since`.
    precursor.exposures = std::move(scanning);
    precursor.since = now;

    // 5. A job whose time is up ends.
    if (job && job->progress(now) >= 1) end_job(now);

    // 6-8. Imaging with the ion beam mills the imaged area.
    const ColumnSettings& i = ion.settings;
    const bool imaging =
        state::beam_can_scan(i.on, ion.switching(now), systems.chamber_pressure(now), systems.sleeping) &&
        !i.blanked && !job;
    IonImagingKey key{stage.pose(now), i.horizontal_field_width, i.beam_shift, i.scan_rotation, i.current,
                      i.species, i.voltage, machine};
    // The period continues only if the list holds its base plus its own damage and nothing else.
    // With 10 base edits and 3 of damage the size must be 13; a coat added since makes it 14, and
    // a new period starts whose base includes the earlier damage.
    if (imaging && ion_exposure && ion_exposure->key.same_as(key) &&
        ion_exposure->base_edits + ion_exposure->added_edits == scene->edits->size()) {
        ion_imaging_damage(now);
    } else if (imaging) {
        // The period starts at `now`, so it mills nothing until a later settle finds the same key.
        // While the stage moves the pose in the key keeps changing, and each settle starts over
        // here.
        ion_exposure = IonExposure{key, now, scene->edits->size(), 0, std::nullopt};
    } else {
        // Only the record goes. The damage edits stay in the scene and can no longer be taken back
        // by a later settle.
        ion_exposure.reset();
    }
}

// Reads without settling, so it can also be asked about future instants; time_to_finish() relies
// on that.
unsigned Microscope::pending_mask(Instant now) const {
    unsigned m = 0;
    if (job && job->progress(now) < 1) m |= bit(Pending::Patterning);
    if (stage.moving(now)) m |= bit(Pending::Stage);
    if (manipulator.moving(now)) m |= bit(Pending::Needle);
    if (gis.any_heating(now)) m |= bit(Pending::GisHeating);
    if (systems.vacuum_busy(now)) m |= bit(Pending::Vacuum);
    if (systems.cryo_busy(now)) m |= bit(Pending::Cryo);
    return m;
}

std::vector<Pending> Microscope::pending(Instant now) const {
    const unsigned m = pending_mask(now);
    std::vector<Pending> out;
    for (std::size_t k = 0; k < kPendingCount; ++k)
        if (m & (1u << k)) out.push_back(static_cast<Pending>(k));
    return out;
}

// Doubles the look-ahead until the wanted kinds are idle, then halves the interval, treating the
// busy time as one stretch. For work ending in 5.3 s the bracket grows to 4..8 and shrinks to
// 5.25..5.3125, and 5.3125 is returned: the upper end, an instant found idle. No value means that
// none of the wanted kinds is busy now.
std::optional<double> Microscope::time_to_finish(std::span<const Pending> kinds, Instant now) const {
    const unsigned wanted = mask_of(kinds);
    auto busy = [&](double ahead) { return (pending_mask(after(now, ahead)) & wanted) != 0; };
    if ((pending_mask(now) & wanted) == 0) return std::nullopt;
    double lo = 0, hi = 1;
    while (busy(hi)) {
        lo = hi;
        hi = 2 * hi;
        // Doubling from 1 s, the last look-ahead tested is 524288 s. If the work is still busy
        // then, 1048576 is returned untested, so a result above the cap means that no end was
        // found.
        if (hi > kFinishCap) return hi;
    }
    while (hi - lo > kFinishResolution) {
        const double mid = (lo + hi) * 0.5;
        if (busy(mid)) lo = mid;
        else hi = mid;
    }
    return hi;
}

// set_machine(), set_samples(), vent() and set_sleep() call this without checking for a job, so
// stop_patterning() has to cope with none running.
void Microscope::end_job(Instant now) {
    // The job's result, with what it does to the needle and to lifted pieces, becomes part of
    // the scene.
    stop_patterning(now);
}

// Tells whether the stored survey still holds for this frame, beam and scene. Bodies and their
// edits are compared by shared storage, not by content: an equal but separate copy counts as a
// change and merely costs a new survey. Any further input given to survey_damage() has to be
// compared here too.
bool DamageCache::fits(const PatternFrame& f, const PatternBeam& b, double width, const Scene& s) const {
    // The damage edits of the period are cut away before this is asked, so the edit list is
    // compared up to its length: the period guarantees no other change to it.
    return same_bits(f.origin, frame.origin) && same_bits(f.u, frame.u) && same_bits(f.v, frame.v) &&
           same_bits(f.dir, frame.dir) && same_bits(b.current, beam.current) &&
           same_bits(b.probe_diameter, beam.probe_diameter) && b.species == beam.species &&
           same_bits(width, field_width) && s.edits->size() == edits && s.needle == needle &&
           s.bodies.shares_with(bodies) && s.body_edits.shares_with(body_edits) && s.specimen == specimen;
}

// Requires `ion_exposure` to hold a value and the period's damage to be the tail of the edit list;
// settle() checks both before calling. Cutting a tail that something else had appended to would
// remove the wrong edits.
void Microscope::ion_imaging_damage(Instant now) {
    IonExposure& period = *ion_exposure;
    // Drop the damage of the previous settle: each settle re-plans the whole period against
    // the undamaged scene.
    if (period.added_edits > 0) {
        auto& edits = edit_scene().edits.mut();
        // The minimum keeps resize() from ever growing the list with default edits.
        edits.resize(std::min(edits.size(), period.base_edits));
        period.added_edits = 0;
    }
    const double t = elapsed(period.since, now);
    if (t <= 0) return;

    const MicroscopeState s = snapshot(now);
    const ImageToSample f = s.image_frame(Beam::Ion);
    const PatternFrame frame{f.origin, f.right, f.up, f.dir};
    const PatternBeam beam{s.ion.current, s.ion.probe_diameter, s.ion.species.value_or(IonSpecies::Xe)};
    const double width = s.ion.horizontal_field_width;
    // The survey is made once on the undamaged scene and reused while the period lasts, so later
    // settles only plan the damage for the longer time. The old tail is already cut here, so the
    // recorded edit count is the period's base count.
    if (!period.damage || !period.damage->fits(frame, beam, width, *scene)) {
        period.damage = DamageCache{frame,         beam,          width,
                                    scene->edits->size(), scene->needle, scene->bodies,
                                    scene->body_edits, scene->specimen,
                                    patterning::survey_damage(*scene, frame, beam, width)};
    }
    // A survey that came back empty stays in the cache as well, so it is not repeated at every
    // settle.
    if (!period.damage->survey) return;
    std::vector<Edit> damage = patterning::imaging_damage(*period.damage->survey, *scene, beam, period.since, now);
    if (damage.empty()) return;
    auto& edits = edit_scene().edits.mut();
    edits.insert(edits.end(), damage.begin(), damage.end());
    period.added_edits = damage.size();
}

// ---- set-up --------------------------------------------------------------------------------

void Microscope::link_z(Instant now) {
    // Taken before the stage is stopped and its z shifted, so the link is rated on the distances
    // as they were on entry.
    const MicroscopeState s = snapshot(now);
    const double a = s.electron.sample_distance;
    const double b = s.electron.working_distance;

    stage.stop(now);
    // Makes the z read-out equal to the electron working distance without moving the specimen.
    // With z at 31.83 mm and a working distance of 4 mm, d is -27.83 mm. Offset and z shift
    // together, so z - z_offset, which specimen_pose() uses, stays the same. The stop above made
    // start and target equal, so both take the same shift.
    const double d = electron.settings.working_distance - stage.target.z;
    stage.z_offset += d;
    stage.start_pose.z += d;
    stage.target.z += d;

    // Compares the true sample distance with the focus: 4 mm against 4.05 mm differ by 50 µm,
    // which is Rough; up to 10 µm is Correct.
    const double diff = std::abs(a - b);
    if (diff <= 1e-5) stage.link = LinkState::Correct;
    else if (diff <= 1e-4) stage.link = LinkState::Rough;
    else stage.link = LinkState::Unknown;  // also when the SEM axis meets nothing (NaN, inf)
}

Status Microscope::set_machine(const Machine& m, Instant now) {
    // Every check comes before the first change, so a refused machine leaves the instrument as it
    // was. In degrees, the column angle may be 30 to 90, the lowest tilt -90 to 0 and the highest
    // 30 to 95.
    QUORIN_TRY(check_range("column_angle", m.column_angle, 0.5235987755982988, 1.5707963267948966));
    QUORIN_TRY(check_range("sem_wd", m.sem_wd, 0.001, 0.02));
    QUORIN_TRY(check_range("fib_wd", m.fib_wd, 0.003, 0.03));
    QUORIN_TRY(check_range("tilt_min", m.tilt_range[0], -1.5707963267948966, 0));
    QUORIN_TRY(check_range("tilt_max", m.tilt_range[1], 0.5235987755982988, 1.6580627893946132));

    // Elapsed exposure and the running job are closed while the old geometry is still in force.
    settle(now);
    end_job(now);

    // specimen_pose() depends on the sum of z_offset and eucentric_wd, so that sum is kept and the
    // specimen does not jump: going from 4 mm to 5 mm lowers the offset by 1 mm. It has to run
    // before eucentric_wd is overwritten.
    stage.z_offset = stage.z_offset + stage.eucentric_wd - m.sem_wd;
    stage.eucentric_wd = m.sem_wd;
    stage.tilt_range = m.tilt_range;
    ion.set_source(m.ion_source);

    // Focus follows the geometry so a focused beam stays focused. The shift can carry a
    // working distance past what the column itself accepts (0.5 mm to 50 mm, the limits of
    // its own update), which would leave a setting no beam update could restore; it is
    // clamped into that range.
    auto shifted = [](double wd, double delta) { return std::clamp(wd + delta, 0.0005, 0.05); };
    // The shift is measured from the old machine, so `machine` is replaced only afterwards. Going
    // from 4 mm to 5 mm, a focus of 4.2 mm becomes 5.2 mm, while one of 49.5 mm stops at 50 mm.
    electron.settings.working_distance = shifted(electron.settings.working_distance, m.sem_wd - machine.sem_wd);
    ion.settings.working_distance = shifted(ion.settings.working_distance, m.fib_wd - machine.fib_wd);

    machine = m;
    return {};
}

Status Microscope::set_samples(const SpecimenConfig& samples, bool clear_edits, Instant now) {
    auto mesh_ok = [](std::uint32_t mesh) { return mesh == 100 || mesh == 200 || mesh == 300 || mesh == 400; };
    if (!mesh_ok(samples.grid1.mesh)) return SimError::out_of_range("mesh", samples.grid1.mesh, 100, 400);
    if (!mesh_ok(samples.grid2.mesh)) return SimError::out_of_range("mesh", samples.grid2.mesh, 100, 400);

    systems.clear_for_new_samples(now);
    // The job ends on the old samples, before the new ones go in. With `clear_edits`, any edits it
    // left are dropped along with the rest.
    end_job(now);
    Scene& s = edit_scene();
    s.specimen = samples;
    if (clear_edits) s.edits = Cow<std::vector<Edit>>();
    return {};
}

Status Microscope::set_beam(Beam beam, const ColumnUpdate& update, Instant now) {
    return (beam == Beam::Ion ? ion : electron).update(update, now);
}

// ---- gas, coating, venting -----------------------------------------------------------------

void Microscope::pump(Instant now) { systems.pump(now); }

// The added edit also changes the list's length, which makes the next settle() start a new ion
// imaging period.
void Microscope::add_coat(Material m, double thickness) {
    edit_scene().edits.mut().push_back(Edit::coat(m, thickness));
}

void Microscope::add_gas_coat(Gas gas, double dose) {
    if (auto layer = state::gas_coat(gas, dose)) add_coat(layer->first, layer->second);
}

void Microscope::reset_precursor(Instant now) {
    // The current exposures are left in place, so a beam that is already scanning goes on counting
    // from `now`.
    precursor.settled.clear();
    precursor.since = now;
}

void Microscope::condense_frost(Instant now) {
    const double f = systems.take_frost(now);
    if (f > state::kFrostShown) add_coat(Material::Ice, f);
}

Status Microscope::set_gas(Gas gas, const GasUpdate& update, Instant now) {
    // Only an explicit true is held back, so retracting and closing still work in poor vacuum. The
    // negated comparison also refuses a pressure that is NaN.
    if ((update.insert == true || update.open == true) && !(systems.chamber_pressure(now) < systems::kGoodVacuum))
        return SimError::refused("样品室没抽好真空：先抽真空再插 GIS / 开阀");
    condense_frost(now);

    auto is_flowing = [&] {
        for (const auto& [g, dose] : gis.flowing(now))
            if (g == gas) return true;
        return false;
    };
    // Has to be read before the update, so that a valve opened by this call can be told from one
    // already open. Changing the heater while gas flows therefore does not reset the cure.
    const bool flowing_before = is_flowing();
    QUORIN_TRY_ASSIGN(closed, gis.update(gas, update, now));
    const bool opened = !flowing_before && is_flowing();

    // `closed` carries the gas and dose of a flow this update ended, which become a coat. Only
    // PtDep touches the cure record, which restarts both when its flow ends and when it begins.
    if (closed) {
        add_gas_coat(closed->first, closed->second);
        if (gas == Gas::PtDep) reset_precursor(now);
    } else if (gas == Gas::PtDep && opened) {
        reset_precursor(now);
    }
    return {};
}

Status Microscope::sputter_coat(double seconds, double current_ma) {
    QUORIN_TRY(check_range("seconds", seconds, 1, 600));
    QUORIN_TRY(check_range("current_ma", current_ma, 1, 60));
    // The rate is 5e-11 m/s per mA: 60 s at 30 mA lays down 9e-8 m, or 90 nm.
    add_coat(Material::PlatinumSputter, seconds * (current_ma * 5e-11));
    return {};
}

Status Microscope::vent(Instant now) {
    settle(now);
    // A refusal returns here with time settled but the job, gas, needle and beams untouched.
    QUORIN_TRY(systems.vent(now));
    end_job(now);
    condense_frost(now);
    for (const auto& [g, dose] : gis.shut_down(now)) add_gas_coat(g, dose);
    if (manipulator.inserted) manipulator.retract(now);
    // The electron beam is switched off, whereas the ion beam stays on but blanked; settle()
    // counts neither as scanning.
    electron.settings.on = false;
    ion.settings.blanked = true;
    ion.settings.voltage = 5000;
    return {};
}

Status Microscope::set_cryo(const CryoUpdate& update, Instant now) {
    // Transitions already due complete under the old settings before the update applies.
    settle(now);
    return systems.set_cryo(update, now);
}

void Microscope::set_sleep(bool sleep, Instant now) {
    // Must run before the flag is set: with `sleeping` true, settle() would drop the ion imaging
    // period without milling its last stretch.
    settle(now);
    systems.sleeping = sleep;
    if (sleep) {
        end_job(now);
        // Heaters off, which also closes the valves; the gas that flowed leaves no layer.
        GasUpdate off;
        off.heat = false;
        for (std::size_t g = 0; g < kGasCount; ++g) (void)gis.update(static_cast<Gas>(g), off, now);
    }
    // The earlier on state is not remembered, so waking switches on even a beam that was off
    // before sleep.
    electron.settings.on = !sleep;
    ion.settings.on = !sleep;
}

}  // namespace quorin
