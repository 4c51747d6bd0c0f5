/*
 * Copies simulator state into protobuf messages and turns client messages back into core records.
 * Outgoing conversions cannot fail and build nested messages in place through the mutable
 * accessors, with small helpers for the parts that recur. Incoming ones go through from_number and
 * from_name, which yield nothing for an unknown value; each caller then decides whether that means
 * an absent field or an INVALID_ARGUMENT status. Both directions must agree on the numbering of
 * enumerations, so a change to one side needs the same change on the other.
 */
#include "server/convert.hpp"

#include <string>

namespace quorin::server::convert {
namespace {

// Shifts an enumerator up by one so that 0 stays free for "none": the enumerator with value 0 goes
// out as 1. from_number takes the one off again. Inserting or reordering core enumerators
// therefore changes the meaning of the numbers on the wire.
template <class E>
int plus_one(E e) {
    return static_cast<int>(e) + 1;
}

void vec2(const std::array<double, 2>& v, pb::Vec2& out) {
    out.set_x(v[0]);
    out.set_y(v[1]);
}

void pose(const StagePose& p, pb::StagePose& out) {
    out.set_x(p.x);
    out.set_y(p.y);
    out.set_z(p.z);
    out.set_tilt(p.tilt);
    out.set_rotation(p.rotation);
}

// Film and load go out without the shift, so 0 is a real value here; samples_from_pb reads them
// back the same way.
void grid(const GridConfig& g, pb::GridConfig& out) {
    out.set_mesh(g.mesh);
    out.set_film(static_cast<int>(g.film));
    out.set_load(static_cast<int>(g.load));
}

void beam_state(const BeamState& b, pb::BeamState& out) {
    out.set_beam(static_cast<pb::Beam>(plus_one(b.beam)));
    out.set_working_distance(b.working_distance);
    out.set_horizontal_field_width(b.horizontal_field_width);
    out.set_sample_distance(b.sample_distance);
    out.set_surface_angle(b.surface_angle);
    out.set_voltage(b.voltage);
    out.set_current(b.current);
    // The mutable accessor creates the nested message, so a stigmator of (0, 0) is still sent as
    // present.
    vec2(b.stigmator, *out.mutable_stigmator());
    vec2(b.beam_shift, *out.mutable_beam_shift());
    out.set_scan_rotation(b.scan_rotation);
    out.set_on(b.on);
    out.set_blanked(b.blanked);
    out.set_dwell_time(b.dwell_time);
    out.set_line_integration(b.line_integration);
    out.set_resolution_width(b.resolution[0]);
    out.set_resolution_height(b.resolution[1]);
    out.set_brightness(b.brightness);
    out.set_contrast(b.contrast);
    // With no species the number is 0, which plus_one cannot produce for an enumerator counted
    // from 0; the first species is 1.
    out.set_species(static_cast<pb::Species>(b.species ? plus_one(*b.species) : 0));
    out.set_active(b.active);
    out.set_switching(b.switching);
    out.set_probe_diameter(b.probe_diameter);
    out.set_convergence(b.convergence);
    out.set_astigmatism(b.astigmatism);
    vec2(b.image_offset, *out.mutable_image_offset());
    out.set_detector(static_cast<pb::Detector>(plus_one(b.detector)));
    out.set_mode(static_cast<pb::SignalMode>(plus_one(b.mode)));
}

void gas_state(const GasState& g, pb::GasState& out) {
    out.set_gas(static_cast<pb::Gas>(plus_one(g.gas)));
    // Unlike the gas above, the heater state keeps its own index, so adding one here would shift
    // each state to its neighbour.
    out.set_heat(static_cast<pb::Heat>(static_cast<int>(g.heat)));
    out.set_heat_progress(g.heat_progress);
    out.set_inserted(g.inserted);
    out.set_open(g.open);
    out.set_temperature(g.temperature);
    out.set_flow(g.flow);
    out.set_setpoint(g.setpoint);
    out.set_flux(g.flux);
    out.set_working_temperature(g.working_temperature);
}

void manipulator(const ManipulatorState& m, pb::ManipulatorState& out) {
    // The needle status is reduced to a flag: a status other than Inserted goes out as false.
    out.set_status(m.status == NeedleStatus::Inserted);
    out.set_moving(m.moving);
    out.set_tip_x(m.tip.x);
    out.set_tip_y(m.tip.y);
    out.set_tip_z(m.tip.z);
    out.set_rotation(m.rotation);
    out.set_carrying(m.carrying);
    out.set_touch(m.touch);
    // An absent clearance is left unset instead of sent as 0, which a client could take for a
    // measured distance. The event and the load below are left out in the same way.
    if (m.clearance) out.set_clearance(*m.clearance);
    out.set_adaptor(m.adaptor);
    if (m.event) out.set_event(*m.event);
    if (m.load) {
        pb::PieceLoad& l = *out.mutable_load();
        l.set_mass(m.load->mass);
        l.set_weight(m.load->weight);
        l.set_force_capacity(m.load->force_capacity);
        l.set_moment_capacity(m.load->moment_capacity);
        l.set_force(m.load->force);
        l.set_moment(m.load->moment);
        l.set_swung(m.load->swung);
    }
}

void systems(const SystemsState& s, pb::Systems& out) {
    out.set_vacuum(std::string(json::name_of(s.vacuum)));
    out.set_chamber_pressure(s.chamber_pressure);
    out.set_gun_pressure(s.gun_pressure);
    out.set_ion_column_pressure(s.ion_column_pressure);
    out.set_n2_flow(s.n2_flow);
    out.set_heat_exchanger_in(s.heat_exchanger_in);
    out.set_dewar_level(s.dewar_level);
    out.set_shield_in(s.shield_in);
    out.set_stage_temperature(s.stage_temperature);
    out.set_shield_temperature(s.shield_temperature);
    out.set_contamination(s.contamination);
    out.set_devitrified(s.devitrified);
    out.set_sleeping(s.sleeping);
    out.set_homed(s.homed);
}

// Writes the fields that machine_from_pb reads, with the tilt range split into two numbers: index
// 0 is the minimum and index 1 the maximum.
void machine(const Machine& m, pb::Machine& out) {
    out.set_preset(std::string(json::name_of(m.preset)));
    out.set_column_angle(m.column_angle);
    out.set_sem_wd(m.sem_wd);
    out.set_fib_wd(m.fib_wd);
    out.set_ion_source(std::string(json::name_of(m.ion_source)));
    out.set_tilt_min(m.tilt_range[0]);
    out.set_tilt_max(m.tilt_range[1]);
}

}  // namespace

// A layer is a pair of material and thickness. The list order carries over, because state_to_pb
// appends the layers one by one.
pb::Coating layer_to_pb(const Layer& layer) {
    pb::Coating c;
    c.set_material(std::string(json::name_of(layer.first)));
    c.set_thickness(layer.second);
    return c;
}

void state_to_pb(const MicroscopeState& s, pb::MicroscopeState& out) {
    // Needed when the caller reuses a message. Optional parts are written only when present and
    // lists are appended to, so without this a finished job would stay visible and the gas list
    // would grow with each call.
    out.Clear();
    pose(s.stage, *out.mutable_stage());
    beam_state(s.electron, *out.mutable_electron());
    beam_state(s.ion, *out.mutable_ion());
    pose(s.stage_target, *out.mutable_stage_target());
    out.set_moving(s.moving);
    out.set_link(static_cast<pb::LinkState>(plus_one(s.link)));
    out.mutable_holder()->set_name(s.holder.name);
    out.mutable_holder()->set_pretilt(s.holder.pretilt);
    pb::SpecimenPose& sp = *out.mutable_specimen();
    sp.set_x(s.specimen.x);
    sp.set_y(s.specimen.y);
    sp.set_z(s.specimen.z);
    sp.set_tilt(s.specimen.tilt);
    sp.set_rotation(s.specimen.rotation);
    sp.set_pretilt(s.specimen.pretilt);
    // mutable_patterning() itself makes the job present, so it must be called only when there is a
    // job.
    if (s.patterning) {
        pb::PatterningStatus& job = *out.mutable_patterning();
        job.set_current(static_cast<std::uint32_t>(s.patterning->current));
        job.set_count(static_cast<std::uint32_t>(s.patterning->count));
        job.set_progress(s.patterning->progress);
        job.set_elapsed(s.patterning->elapsed);
        job.set_total(s.patterning->total);
        job.set_current_progress(s.patterning->current_progress);
    }
    grid(s.samples.grid1, *out.mutable_samples()->mutable_grid1());
    grid(s.samples.grid2, *out.mutable_samples()->mutable_grid2());
    // Makes room for the list once, so that adding the entries does not grow the array step by
    // step.
    out.mutable_gis()->Reserve(static_cast<int>(s.gis.size()));
    for (const GasState& g : s.gis) gas_state(g, *out.add_gis());
    manipulator(s.manipulator, *out.mutable_manipulator());
    // Left unset when nothing is touched, so no hardware name has to stand for "none".
    if (s.touch) out.set_touch(std::string(json::name_of(*s.touch)));
    for (const Layer& l : s.coatings) *out.add_coatings() = layer_to_pb(l);
    for (const Layer& l : s.centre_layers) *out.add_centre_layers() = layer_to_pb(l);
    machine(s.machine, *out.mutable_machine());
    systems(s.systems, *out.mutable_systems());
    out.set_precursor_cured(s.precursor_cured);
    for (Pending p : s.pending) out.add_pending(std::string(json::name_of(p)));
}

// For callers without a message to reuse; the other overload does the work.
pb::MicroscopeState state_to_pb(const MicroscopeState& state) {
    pb::MicroscopeState out;
    state_to_pb(state, out);
    return out;
}

// Lists the selectable values in the core's order. Species, detectors and modes use the same
// shifted numbers as the state, so a client can match the two directly.
pb::Presets presets_to_pb(const Presets& p) {
    pb::Presets out;
    out.mutable_voltages()->Add(p.voltages.begin(), p.voltages.end());
    out.mutable_currents()->Add(p.currents.begin(), p.currents.end());
    // Each resolution is split over two parallel lists, where entry i of widths belongs to entry i
    // of heights: {1024, 768} adds 1024 to one and 768 to the other. Both must be appended in the
    // same round.
    for (const auto& r : p.resolutions) {
        out.add_widths(r[0]);
        out.add_heights(r[1]);
    }
    out.mutable_dwell_times()->Add(p.dwell_times.begin(), p.dwell_times.end());
    for (IonSpecies s : p.species) out.add_species(static_cast<pb::Species>(plus_one(s)));
    // A detector and its mode stay together in one message, since the pair is what can be chosen.
    for (const DetectorPair& d : p.detectors) {
        pb::DetectorMode& m = *out.add_detectors();
        m.set_detector(static_cast<pb::Detector>(plus_one(d.first)));
        m.set_mode(static_cast<pb::SignalMode>(plus_one(d.second)));
    }
    return out;
}

// ---- wire to core ----

namespace {

std::array<double, 2> pair_of(const pb::Vec2& v) { return {v.x(), v.y()}; }

// The core value whose index + 1 is `n`, when there is one.
template <class E>
std::optional<E> from_number(int n, std::size_t count) {
    // With a count of 3, the numbers 1 to 3 give the values 0 to 2, while 0, 4 and negative
    // numbers give nothing. The lower bound is tested first, because a negative n cast to size_t
    // would become huge.
    if (n < 1 || static_cast<std::size_t>(n) > count) return std::nullopt;
    return static_cast<E>(n - 1);
}

// The match follows the core's JSON name table, so renaming an entry there also changes what
// clients may send.
template <class E>
std::optional<E> from_name(const std::string& s) {
    return json::enum_from_name<E>(s);
}

}  // namespace

grpc::Status invalid(std::string text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text)); }

// Copies just the fields the client sent, so an absent one stays empty in the update and can be
// told apart from a value of 0 or false.
ColumnUpdate column_update_from_pb(const pb::SetBeamRequest& r) {
    ColumnUpdate u;
    if (r.has_voltage()) u.voltage = r.voltage();
    if (r.has_current()) u.current = r.current();
    if (r.has_working_distance()) u.working_distance = r.working_distance();
    if (r.has_horizontal_field_width()) u.horizontal_field_width = r.horizontal_field_width();
    if (r.has_stigmator()) u.stigmator = pair_of(r.stigmator());
    if (r.has_beam_shift()) u.beam_shift = pair_of(r.beam_shift());
    if (r.has_scan_rotation()) u.scan_rotation = r.scan_rotation();
    if (r.has_on()) u.on = r.on();
    if (r.has_blanked()) u.blanked = r.blanked();
    if (r.has_dwell_time()) u.dwell_time = r.dwell_time();
    if (r.has_line_integration()) u.line_integration = r.line_integration();
    // One of the two alone is dropped without an error, since the core takes the resolution as one
    // value.
    if (r.has_resolution_width() && r.has_resolution_height())
        u.resolution = std::array<std::uint32_t, 2>{r.resolution_width(), r.resolution_height()};
    if (r.has_brightness()) u.brightness = r.brightness();
    if (r.has_contrast()) u.contrast = r.contrast();
    // These three need no presence test: an unset number reads as 0, which from_number turns into
    // an absent field.
    u.species = from_number<IonSpecies>(r.species(), json::EnumNames<IonSpecies>::names.size());
    u.detector = from_number<Detector>(r.detector(), json::EnumNames<Detector>::names.size());
    u.mode = from_number<SignalMode>(r.mode(), json::EnumNames<SignalMode>::names.size());
    return u;
}

// Shape and application file can fail the conversion, an unknown gas cannot. An unknown shape
// leaves `out` untouched, but an unknown application file is found after `out` has been reset, so
// its content means nothing unless the status is OK.
grpc::Status pattern_from_pb(const pb::Pattern& w, Pattern& out) {
    const auto shape = from_number<PatternShape>(w.shape(), json::EnumNames<PatternShape>::names.size());
    if (!shape) return invalid("unknown pattern shape");
    out = Pattern{};
    out.shape = *shape;
    // An empty name means that no application file was chosen, so it skips the lookup and leaves
    // the field at its default.
    if (!w.application().empty()) {
        const auto app = from_name<AppFile>(w.application());
        if (!app) return invalid("unknown application file " + echoed(w.application()));
        out.application = *app;
    }
    // Without a centre or size the defaults of Pattern{} stay in force.
    if (w.has_centre()) out.centre = pair_of(w.centre());
    if (w.has_size()) out.size = pair_of(w.size());
    // These three are copied without a presence test, so an unsent one overwrites the default from
    // Pattern{} with the message's own default.
    out.depth = w.depth();
    out.rotation = w.rotation();
    out.refresh_time = w.refresh_time();
    if (w.has_dwell_time()) out.dwell_time = w.dwell_time();
    if (w.has_overlap()) out.overlap = w.overlap();
    // A gas number that is 0 or outside the table leaves the gas absent instead of failing, unlike
    // the shape above.
    out.gas = from_number<Gas>(w.gas(), json::EnumNames<Gas>::names.size());
    return grpc::Status::OK;
}

grpc::Status machine_from_pb(const pb::Machine& w, Machine& out) {
    // The default name is put in before the lookup, so an empty preset takes the same path as a
    // client sending "custom".
    const std::string preset_name = w.preset().empty() ? std::string("custom") : w.preset();
    const auto preset = from_name<MachinePreset>(preset_name);
    if (!preset) return invalid("unknown preset " + echoed(w.preset()));
    const std::string source_name = w.ion_source().empty() ? std::string("plasma") : w.ion_source();
    const auto source = from_name<IonSource>(source_name);
    if (!source) return invalid("unknown ion source " + echoed(w.ion_source()));
    // Reached once both names are known, so a failed conversion leaves the caller's record as it
    // was.
    out = Machine{};
    out.preset = *preset;
    out.ion_source = *source;
    out.column_angle = w.column_angle();
    out.sem_wd = w.sem_wd();
    out.fib_wd = w.fib_wd();
    out.tilt_range = {w.tilt_min(), w.tilt_max()};
    return grpc::Status::OK;
}

// Both grids are collected in a local record and copied out at the end, so a bad second grid does
// not leave `out` half changed.
grpc::Status samples_from_pb(const pb::SpecimenConfig& w, SpecimenConfig& out) {
    SpecimenConfig cfg;
    // A null pointer marks a grid that was not sent. The loop tests it in order, so a missing
    // second grid is reported only after the first has passed.
    const pb::GridConfig* grids[2] = {w.has_grid1() ? &w.grid1() : nullptr, w.has_grid2() ? &w.grid2() : nullptr};
    GridConfig* targets[2] = {&cfg.grid1, &cfg.grid2};
    for (int i = 0; i < 2; ++i) {
        if (!grids[i]) return invalid("both grids are required");
        const int film = grids[i]->film(), load = grids[i]->load();
        // The range must be checked before the casts below, which would turn 3 or -1 into a Film
        // or Load without complaint.
        if (film < 0 || film > 2) return invalid("unknown film");
        if (load < 0 || load > 2) return invalid("unknown load");
        *targets[i] = GridConfig{grids[i]->mesh(), static_cast<Film>(film), static_cast<Load>(load)};
    }
    out = cfg;
    return grpc::Status::OK;
}

grpc::Status pending_from_pb(const google::protobuf::RepeatedPtrField<std::string>& which,
                             std::vector<Pending>& out) {
    // Gathered locally so that an unknown name halfway through leaves `out` unchanged. An empty
    // request succeeds and empties `out`.
    std::vector<Pending> kinds;
    kinds.reserve(static_cast<std::size_t>(which.size()));
    for (const std::string& name : which) {
        const auto kind = from_name<Pending>(name);
        if (!kind) return invalid("unknown pending kind " + echoed(name));
        kinds.push_back(*kind);
    }
    out = std::move(kinds);
    return grpc::Status::OK;
}

// ---- errors ----

grpc::Status to_status(const SimError& error) {
    return grpc::Status(error.is_out_of_range() ? grpc::StatusCode::OUT_OF_RANGE : grpc::StatusCode::FAILED_PRECONDITION,
                        error.display());
}

// Keeps error messages short however long the client's text is. The "…" is added on top of the
// limit, so a shortened result can be slightly longer than kMax.
std::string echoed(std::string_view text) {
    constexpr std::size_t kMax = 200;
    if (text.size() <= kMax) return std::string(text);
    // Here the text is longer than kMax, so text[200] exists; it is the first byte to be dropped.
    // If a three-byte character fills bytes 199 to 201, text[200] is a continuation byte, the cut
    // moves to 199 and the whole character goes. A text of nothing but continuation bytes ends at
    // 0, leaving just the mark.
    std::size_t cut = kMax;
    // Back up over continuation bytes so the cut falls before a character's first byte.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

}  // namespace quorin::server::convert
