// The whole simulated instrument as one plain record (`Microscope`), its time model, its
// operations, and the snapshot every client sees (`MicroscopeState`).
//
// Nothing here reads the clock: every process is stored as base values with the instant they
// were taken and evaluated at the instant the caller passes in (`now`, always last). The
// caller brings the instrument up to date with `settle` before and after each operation.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/application.hpp"
#include "core/collision.hpp"
#include "core/column.hpp"
#include "core/error.hpp"
#include "core/geometry.hpp"
#include "core/gis.hpp"
#include "core/json.hpp"
#include "core/machine.hpp"
#include "core/manipulator.hpp"
#include "core/materials.hpp"
#include "core/patterning.hpp"
#include "core/scene.hpp"
#include "core/specimen/specimen.hpp"
#include "core/stage.hpp"
#include "core/systems.hpp"
#include "core/time.hpp"

namespace quorin {

// A kind of busy process, in the order `Microscope::pending` lists them.
enum class Pending : std::uint8_t { Patterning, Stage, Needle, GisHeating, Vacuum, Cryo };
inline constexpr std::size_t kPendingCount = 6;

// A material with a thickness (m): a coat total or a layer under the image centre.
using Layer = std::pair<Material, double>;

// One column as the snapshot reports it: its settings, its probe optics and what it sees now.
struct BeamState {
    Beam beam = Beam::Electron;
    double voltage = 0;                 // V
    double current = 0;                 // A
    double working_distance = 0;        // m
    double horizontal_field_width = 0;  // m
    std::array<double, 2> stigmator{};
    std::array<double, 2> beam_shift{};  // m
    double scan_rotation = 0;            // rad
    bool on = false;
    bool blanked = false;
    double dwell_time = 0;  // s
    std::uint32_t line_integration = 1;
    std::array<std::uint32_t, 2> resolution{};
    double brightness = 0;
    double contrast = 0;
    std::optional<IonSpecies> species;
    Detector detector = Detector::Etd;
    SignalMode mode = SignalMode::Se;
    double probe_diameter = 0;     // m
    double convergence = 0;        // rad
    double astigmatism = 0;        // m
    double astigmatism_angle = 0;  // rad
    std::array<double, 2> image_offset{};  // m
    double yield_factor = 0;
    double counts_per_pixel = 0;
    bool active = false;     // the beam reaches the sample now
    bool switching = false;  // an ion-species switch-over runs now
    double sample_distance = 0;  // m from the pole piece to the sample along the axis; +inf on a miss
    double surface_angle = 0;    // rad between the beam and the specimen plane (pi/2 at normal incidence)

    // The setting fields as a ColumnSettings record.
    ColumnSettings settings() const;
    // The other way: takes the setting fields of `s`, and the probe optics they give this
    // column (column::optics: probe, convergence, astigmatism, image offset, yield, counts).
    void set_settings(const ColumnSettings& s);

    bool operator==(const BeamState&) const = default;
};

// The lamella-thickness reading at a point: the material there, the shortest chord through
// solid material (m, at most 2e-5) and the angle of that chord from the specimen normal.
struct Thinnest {
    Material material = Material::Void;
    double thickness = 0;
    double tilt_from_normal = 0;

    bool operator==(const Thinnest&) const = default;
};

// The full snapshot of the instrument at one instant. The first twenty fields are written to
// JSON in declaration order; `cure_fields` and `scene` travel with the record for image
// formation and are never written.
struct MicroscopeState {
    StagePose stage;
    StagePose stage_target;
    bool moving = false;
    LinkState link = LinkState::Disabled;
    Holder holder;
    SpecimenPose specimen;
    BeamState electron;
    BeamState ion;
    std::optional<JobStatus> patterning;
    SpecimenConfig samples;
    std::vector<Layer> coatings;
    std::vector<GasState> gis;
    ManipulatorState manipulator;
    std::optional<Hardware> touch;
    std::vector<Layer> centre_layers;
    std::optional<AppFile> suggested_application;
    Machine machine;
    SystemsState systems;
    double precursor_cured = 0;
    std::vector<Pending> pending;

    // The precursor's cure fields at the snapshot instant (at most 16).
    std::vector<CureField> cure_fields;
    // The display scene: the stored scene plus what is only in progress (running job, open
    // valves, frost, placed needle and carried piece). The stored version itself, shared, when
    // nothing is in progress.
    SceneVersion scene;

    const BeamState& beam(Beam b) const { return b == Beam::Ion ? ion : electron; }
    // The image frame of beam `b` in the specimen frame (`beam_frame` with this state's
    // machine, pose and beam settings): where its images lie and where patterns are placed.
    ImageToSample image_frame(Beam b) const;

    // Field by field, the display scene by content: two snapshots of one instrument at one
    // instant are equal. A NaN anywhere makes a state unequal even to itself; +0 equals −0.
    bool operator==(const MicroscopeState&) const = default;
};

// The imaging settings of a period of ion imaging. Two keys are the same only when every
// component is bit for bit identical.
struct IonImagingKey {
    StagePose pose;
    double horizontal_field_width = 0;
    std::array<double, 2> beam_shift{};
    double scan_rotation = 0;
    double current = 0;
    std::optional<IonSpecies> species;
    double voltage = 0;
    Machine machine;

    bool same_as(const IonImagingKey& o) const;
};

// The survey of the ion-imaged field, reused by every settle of an imaging period while all it
// was made from stays the same: the frame and beam bit for bit, and the scene it was traced
// in (the period's undamaged edits, the needle, the lifted bodies and the specimen).
struct DamageCache {
    PatternFrame frame;
    PatternBeam beam;
    double field_width = 0;
    std::size_t edits = 0;
    std::optional<Needle> needle;
    Cow<std::vector<Body>> bodies;  // shared with the scene it was traced in
    Cow<std::vector<std::pair<std::size_t, Edit>>> body_edits;
    SpecimenConfig specimen;
    std::optional<patterning::DamageSurvey> survey;

    bool fits(const PatternFrame& f, const PatternBeam& b, double width, const Scene& s) const;
};

// One period of imaging with the ion beam under unchanged settings.
struct IonExposure {
    IonImagingKey key;
    Instant since{};
    std::size_t base_edits = 0;   // scene edits when the period began
    std::size_t added_edits = 0;  // damage edits appended after them by this period
    std::optional<DamageCache> damage;
};

// The scene a needle move is tested against (no needle, without the carried body's
// references) and the tested points of the needle as offsets from its tip (chamber frame):
// the tip first, then the adaptor corners left uncut, then the carried piece's eight corners.
struct NeedleScene {
    Scene scene;
    std::vector<Vec3> offsets;
};

// The whole instrument. Plain data: the gateway keeps it behind its own mutex.
struct Microscope {
    Column electron;
    Column ion;
    Machine machine;
    Stage stage;
    Manipulator manipulator;
    Gis gis;
    PrecursorCure precursor;
    Systems systems;

    // The running patterning job; absent when none runs.
    std::optional<Job> job;
    // The current period of ion imaging; absent while the ion beam does not image.
    std::optional<IonExposure> ion_exposure;

    // The sample, shared copy-on-write with every snapshot and image taken from it. Readable
    // here; changed only through `edit_scene` (or replaced whole).
    SceneVersion scene;
    // Bodies of the scene that came loose, in the order they did.
    std::vector<std::size_t> loose;
    // The hardware the last stage move ran into; absent when that move was free.
    std::optional<Hardware> touch;

    // The default instrument, every time base at `now`: pumped, cold and steady, both beams
    // on, the helios_hydra geometry, needle retracted, gas ports cold.
    static Microscope create(Instant now);

    // ---- time model ----

    // Commits what time has done up to `now`: vacuum and cryo transitions, the precursor
    // dose of the scanning beams, the end of a finished job and the milling of ion imaging.
    void settle(Instant now);
    // The busy processes at `now`, in Pending order. Reads only.
    std::vector<Pending> pending(Instant now) const;
    // How long until none of `kinds` (any kind when empty) is pending: absent when none is
    // pending now; found by doubling from 1 s (giving up beyond 604800 s) and bisection to
    // 0.1 s.
    std::optional<double> time_to_finish(std::span<const Pending> kinds, Instant now) const;
    // The rectangle the column scans, in specimen coordinates, with dose 0.
    CureField scan_field(Beam beam, const SpecimenPose& pose) const;
    // The specimen pose at `now`.
    SpecimenPose specimen_pose(Instant now) const;

    // ---- snapshot ----

    // The state at `now`. Reads only; never fails.
    MicroscopeState snapshot(Instant now) const;

    // ---- set-up ----

    // Stops the stage, shifts the Z read-out onto the SEM working distance and grades the
    // link by how well the SEM was focused on the sample.
    void link_z(Instant now);
    // Applies a machine geometry (range-checked first); ends a running job.
    Status set_machine(const Machine& m, Instant now);
    // Loads other grids (mesh 100, 200, 300 or 400), optionally dropping every edit; ends a
    // running job and starts the new grids clean.
    Status set_samples(const SpecimenConfig& samples, bool clear_edits, Instant now);

    // The column of `beam`.
    const Column& column(Beam beam) const { return beam == Beam::Ion ? ion : electron; }

    // ---- operations on one part of the instrument ----
    //
    // Each changes only the part it names, at `now` where time matters; none settles. Those
    // that can refuse return Status, and a refusal changes nothing.

    // Changes the settings of the column of `beam` (`Column::update`: every given field
    // checked first, in a fixed order; a species change starts a 20 s switch-over).
    Status set_beam(Beam beam, const ColumnUpdate& update, Instant now);
    // Freezes the stage at its pose at `now`: start and target both become it, duration 0.
    // Never fails.
    void stop_stage(Instant now);
    // Moves the stage to x = y = tilt = rotation = 0 with z kept at its target (a plain stage
    // move: no path test, `touch` unchanged). On success the systems are marked homed (never
    // cleared again). Refused as `Stage::move_to` refuses (the tilt range, say).
    Status home_stage(Instant now);
    // Replaces the holder's pretilt (rad). Refused unless finite with |pretilt| at most 70°:
    // OutOfRange("pretilt", value, −1.2217304763960306, 1.2217304763960306).
    Status set_pretilt(double pretilt);
    // Freezes the needle tip at `now`: start and target both become it, duration 0. Nothing
    // else of the needle changes. Never fails.
    void needle_stop(Instant now);
    // Turns the needle about its axis to `rotation` (rad) snapped to 0.2° steps (halves away
    // from zero) and wrapped into (−π, π]; any finite angle ends there (huge ones are first
    // reduced by whole turns). Refused while a piece is carried ("带着块不能转针，要在提起前转"),
    // then a non-finite angle: OutOfRange("rotation", value, −π, π).
    Status needle_rotate(double rotation);
    // Fits (true) or removes (false) the copper adaptor; refused while a piece is carried
    // ("针上带着块，先放下再装卸铜块").
    Status needle_adaptor(bool on);
    // Takes the needle out towards its retracted point (`Manipulator::retract`), also while it
    // carries a piece; nothing when it is not inserted. Never fails.
    void needle_retract(Instant now);
    // Starts or resumes pumping the chamber (`Systems::pump`); nothing while pumping or pumped.
    // Never fails.
    void pump(Instant now);

    // ---- stage and needle ----

    // Starts a stage move; a path that would run hardware into the sample is cut short before
    // the first contact and the hardware is recorded in `touch`.
    Status move_stage(const StageMove& move, Instant now);
    // Inserts the needle (good vacuum and a linked, focused Z needed).
    Status insert_needle(Instant now);
    // Moves the needle tip to an absolute or relative target (chamber frame), stopping before
    // any tested point of the needle would enter the sample.
    Status move_needle(std::optional<double> x, std::optional<double> y, std::optional<double> z, bool relative,
                       Instant now);
    // The collision scene of the needle and its tested points.
    NeedleScene needle_free_scene() const;
    // The carried piece's body placed where the needle holds it at `now`.
    Body carried_pose(const CarriedPiece& piece, const SpecimenPose& pose, Instant now) const;
    // A copy of `scene` without the needle and without the references to body `index`.
    static Scene without_body(const Scene& scene, std::size_t index);

    // ---- lift-out ----

    // Lifts the cut-free block under the needle once it is welded to the needle (or to the
    // copper adaptor): the block leaves the sample and the needle carries it as a new body.
    // A weld weaker than what still ties the block down tears off and the lift fails.
    Status lift_out(Instant now);
    // Lets go of the carried piece where the needle holds it, once it is welded below.
    Status place_down(Instant now);

    // ---- patterning ----

    // Starts milling or depositing `patterns` at `speed` simulated seconds per second: settles,
    // condenses frost (kept even when the start is then refused), checks the beam, chamber and
    // gas ports, and plans on the scene as the beam sees it now.
    Status start_patterning(const std::vector<Pattern>& patterns, double speed, Instant now);
    // The estimate of every pattern at speed 1, planned on the same scene a start would plan
    // on, without any check. Changes nothing.
    Result<std::vector<PatternEstimate>> estimate_patterning(const std::vector<Pattern>& patterns,
                                                             Instant now) const;
    // Ends the running job (nothing without one) and writes what it has done by `now` into the
    // scene: redeposition welds, its edits, needle cuts, cuts on lifted pieces, the spread
    // sputter coat; then checks the carried piece's links.
    void stop_patterning(Instant now);
    // Records on the needle every removal of `edits` that took needle or adaptor material
    // (needle inserted only); keeps the newest 32 cuts.
    void cut_needle(const std::vector<Edit>& edits, Instant now);
    // Finds what of the carried piece the needle still holds: keeps, splits or releases it,
    // and with `welded` reports whether the piece is welded to what lies below.
    void check_links(bool welded, Instant now);
    // The needle-free scene without the references of the pieces lying loose.
    Scene needle_free_scene_without_loose() const;

    // ---- gas, coating, venting, cryo, sleep ----

    // Turns the frost a cold stage has collected into an ice coat (when above 2e-10 m).
    void condense_frost(Instant now);
    // Changes one gas port; a closed valve leaves its coat on the sample.
    Status set_gas(Gas gas, const GasUpdate& update, Instant now);
    // Lays a sputtered platinum coat of seconds × current_ma × 5e-11 m at once.
    Status sputter_coat(double seconds, double current_ma);
    // Vents the chamber and shuts down what cannot stay on at atmosphere.
    Status vent(Instant now);
    // Changes the cryo settings (n2_flow 0 to 300 mg/s).
    Status set_cryo(const CryoUpdate& update, Instant now);
    // Puts the instrument to sleep (ends a job, heaters off, beams off) or wakes it (beams on).
    void set_sleep(bool sleep, Instant now);

    // The scene made unique (copied only while someone else still shares it), for changing.
    Scene& edit_scene();

private:
    // The busy kinds at `now` as bits (bit k for Pending value k).
    unsigned pending_mask(Instant now) const;
    // Ends a running job at `now` and keeps what it has done so far.
    void end_job(Instant now);
    // Rewrites the damage of the current ion-imaging period for the time imaged by `now`.
    void ion_imaging_damage(Instant now);
    // Appends a coat layer to the stored scene.
    void add_coat(Material m, double thickness);
    // Appends the coat a closed valve of `gas` leaves for `dose` (nothing for enh_etch).
    void add_gas_coat(Gas gas, double dose);
    // Empties the settled cure fields: a fresh precursor layer starts uncured.
    void reset_precursor(Instant now);

    // ---- lift-out ----

    // Before the needle moves from `p0` towards `target`: a carried piece that would hit the
    // sample holds, swings about its weld or breaks off, and a loose piece in the tip's way is
    // pushed. True when the piece swung: the needle then goes all the way untested.
    bool pieces_under_needle(const Vec3& target, const Vec3& p0, const SpecimenPose& pose,
                             const NeedleScene& tested, Instant now);
    bool carried_piece_check(const Vec3& target, const Vec3& p0, const SpecimenPose& pose,
                             const NeedleScene& tested, Instant now);
    void loose_piece_check(const Vec3& target, const Vec3& p0, const SpecimenPose& pose);
    // Tears the weld `edit` of `area` (m²), too weak for the `attached` area (m²), off the
    // sample and explains why.
    Status tear_weld(const Edit& edit, double area, double attached, const Vec3& tip_s);

    // ---- patterning ----

    // The redeposition welds of a job's exposures by `now` at the needle or the carried piece
    // of `view` (the display scene).
    std::vector<Edit> redeposition_welds(const Scene& view, const Job& done, Instant now) const;
    // `cut_needle` against the needle of `view`, placed by `pose`.
    void cut_needle_in(const Scene& view, const SpecimenPose& pose, const std::vector<Edit>& edits, Instant now);
    // Lets the needle lose the carried piece: it stays on its weld below or falls.
    void release_carried(Instant now);
    // Splits `piece` (the carried body as the needle holds it) into the part the needle keeps
    // (region `held`) and a new loose body (region `lost`) that falls.
    void split_carried(const Body& piece, const Edit& held, const Edit& lost);
};

namespace state {

// Frost thinner than this (m) is not shown in the display scene or the centre layers.
inline constexpr double kFrostShown = 2e-10;

// Whether a column's beam can scan the sample: switched on, not switching its ion species, the
// chamber below systems::kGoodVacuum (a NaN pressure is not) and the instrument awake. Blanking
// comes on top: a frame needs the beam unblanked (BeamState::active; the ion beam scans blanked
// while a job mills), the ion beam's imaging damage too, and a preview scans whenever it can.
bool beam_can_scan(bool on, bool switching, double chamber_pressure, bool sleeping);


// Removes from `scene` every reference edit of a body that `drop` (body index → bool)
// accepts; the edit list is copied only when one goes.
template <class Drop>
void drop_body_refs(Scene& scene, Drop drop) {
    const auto refers = [&](const Edit& e) { return e.kind == EditKind::Body && drop(e.body); };
    const auto& edits = *scene.edits;
    if (std::none_of(edits.begin(), edits.end(), refers)) return;
    auto& list = scene.edits.mut();
    list.erase(std::remove_if(list.begin(), list.end(), refers), list.end());
}

// `v` turned by `theta` about the needle axis (right-handed): how a vector kept in the needle's
// own frame lies in the chamber frame at needle rotation `theta`.
Vec3 needle_turn(double theta, const Vec3& v);

// The coat a gas leaves for a dose (material, thickness m); none for enh_etch.
std::optional<Layer> gas_coat(Gas gas, double dose);

// The lamella-thickness reading under the SEM image centre of `state`, in its display scene.
std::optional<Thinnest> thinnest_at_centre(const MicroscopeState& state);
// The reading at a specimen-frame point of `scene` (needle included); none unless solid.
std::optional<Thinnest> thinnest_at(const Scene& scene, const Vec3& point);

}  // namespace state

}  // namespace quorin

template <>
struct quorin::json::EnumNames<quorin::Pending> {
    static constexpr std::array<std::string_view, 6> names{"patterning", "stage",  "needle",
                                                           "gis_heating", "vacuum", "cryo"};
};
// Pending is read by name; a one-key object {"name": null} reads the same as "name".
template <>
struct quorin::json::Codec<quorin::Pending> {
    static Json write(quorin::Pending v) { return std::string(name_of(v)); }
    static Status read(const Json& j, quorin::Pending& out) { return read_unit_variant(j, out); }
};
template <>
struct quorin::json::Fields<quorin::BeamState> {
    using T = quorin::BeamState;
    static constexpr auto list = std::make_tuple(
        field("beam", &T::beam), field("voltage", &T::voltage), field("current", &T::current),
        field("working_distance", &T::working_distance), field("horizontal_field_width", &T::horizontal_field_width),
        field("stigmator", &T::stigmator), field("beam_shift", &T::beam_shift), field("scan_rotation", &T::scan_rotation),
        field("on", &T::on), field("blanked", &T::blanked), field("dwell_time", &T::dwell_time),
        field("line_integration", &T::line_integration), field("resolution", &T::resolution),
        field("brightness", &T::brightness), field("contrast", &T::contrast), field("species", &T::species),
        field("detector", &T::detector), field("mode", &T::mode), field("probe_diameter", &T::probe_diameter),
        field("convergence", &T::convergence), field("astigmatism", &T::astigmatism),
        field("astigmatism_angle", &T::astigmatism_angle), field("image_offset", &T::image_offset),
        field("yield_factor", &T::yield_factor), field("counts_per_pixel", &T::counts_per_pixel),
        field("active", &T::active), field("switching", &T::switching), field("sample_distance", &T::sample_distance),
        field("surface_angle", &T::surface_angle));
};
template <>
struct quorin::json::Fields<quorin::Thinnest> {
    using T = quorin::Thinnest;
    static constexpr auto list = std::make_tuple(field("material", &T::material), field("thickness", &T::thickness),
                                                 field("tilt_from_normal", &T::tilt_from_normal));
};
// The snapshot is only written: its twenty fields in order, never the scene or cure fields.
template <>
struct quorin::json::Fields<quorin::MicroscopeState> {
    using T = quorin::MicroscopeState;
    static constexpr auto list = std::make_tuple(
        field("stage", &T::stage), field("stage_target", &T::stage_target), field("moving", &T::moving),
        field("link", &T::link), field("holder", &T::holder), field("specimen", &T::specimen),
        field("electron", &T::electron), field("ion", &T::ion), field("patterning", &T::patterning),
        field("samples", &T::samples), field("coatings", &T::coatings), field("gis", &T::gis),
        field("manipulator", &T::manipulator), field("touch", &T::touch), field("centre_layers", &T::centre_layers),
        field("suggested_application", &T::suggested_application), field("machine", &T::machine),
        field("systems", &T::systems), field("precursor_cured", &T::precursor_cured),
        field("pending", &T::pending));
};
