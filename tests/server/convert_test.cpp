// Core records to wire messages: what each field carries, and what presence looks like on
// the wire.
#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/state.hpp"
#include "server/convert.hpp"
#include "server/reply.hpp"
#include "tests/microscope_fixture.hpp"

namespace quorin::server {
namespace {

// The field numbers present at the top of an encoded message, in order.
std::vector<int> top_fields(const google::protobuf::Message& m) {
    // An UnknownFieldSet parses without a schema, so it shows what was really encoded. A field
    // that was left out has no entry, and a repeated message field has one entry per element, so
    // its number comes back several times.
    google::protobuf::UnknownFieldSet set;
    EXPECT_TRUE(set.ParseFromString(m.SerializeAsString()));
    std::vector<int> out;
    for (int i = 0; i < set.field_count(); ++i) out.push_back(set.field(i).number());
    return out;
}

TEST(ConvertState, CarriesEveryPartOfAFreshInstrument) {
    // Expected values are read from the same state that was converted, so changed defaults in
    // fresh_state mostly leave this test alone. The literals below, such as the preset and the
    // vacuum names, do depend on those defaults.
    const MicroscopeState s = fresh_state();
    const pb::MicroscopeState w = convert::state_to_pb(s);

    EXPECT_EQ(w.stage().x(), s.stage.x);
    EXPECT_EQ(w.stage_target().z(), s.stage_target.z);
    EXPECT_EQ(w.link(), pb::LINK_STATE_DISABLED);  // the first link state goes out as 1
    EXPECT_EQ(w.holder().name(), s.holder.name);
    EXPECT_EQ(w.specimen().z(), s.specimen.z);
    EXPECT_FALSE(w.has_patterning());
    EXPECT_EQ(w.samples().grid1().mesh(), s.samples.grid1.mesh);
    EXPECT_EQ(w.samples().grid1().film(), static_cast<int>(s.samples.grid1.film));  // plain index
    EXPECT_EQ(w.samples().grid2().load(), static_cast<int>(s.samples.grid2.load));
    ASSERT_EQ(w.gis_size(), static_cast<int>(s.gis.size()));
    EXPECT_EQ(w.gis(0).gas(), pb::GAS_PT_DEP);
    EXPECT_EQ(w.gis(w.gis_size() - 1).gas(), pb::GAS_ENH_ETCH);
    EXPECT_EQ(w.gis(0).heat(), pb::HEAT_COLD);
    EXPECT_EQ(w.touch(), "");
    EXPECT_EQ(w.machine().preset(), "helios_hydra");
    EXPECT_EQ(w.machine().ion_source(), "plasma");
    EXPECT_EQ(w.machine().tilt_min(), s.machine.tilt_range[0]);
    EXPECT_EQ(w.machine().tilt_max(), s.machine.tilt_range[1]);
    EXPECT_EQ(w.systems().vacuum(), "pumped");
    EXPECT_EQ(w.systems().stage_temperature(), s.systems.stage_temperature);
    EXPECT_FALSE(w.manipulator().status());
    EXPECT_EQ(w.manipulator().tip_z(), s.manipulator.tip.z);

    const pb::BeamState& e = w.electron();
    EXPECT_EQ(e.beam(), pb::BEAM_ELECTRON);
    // The electron beam still has a species on the wire, but it reads as unspecified; the ion beam
    // further down carries a real one.
    EXPECT_EQ(e.species(), pb::SPECIES_UNSPECIFIED);
    EXPECT_EQ(e.voltage(), s.electron.voltage);
    EXPECT_EQ(e.working_distance(), s.electron.working_distance);
    EXPECT_EQ(e.sample_distance(), s.electron.sample_distance);
    EXPECT_EQ(e.resolution_width(), s.electron.resolution[0]);
    EXPECT_EQ(e.resolution_height(), s.electron.resolution[1]);
    // Wire enumerations keep 0 for "unspecified", so a core enumerator goes out as its index plus
    // one: the detector with core value 0 is sent as 1. The film and load indices above are not
    // shifted in this way.
    EXPECT_EQ(e.detector(), static_cast<int>(s.electron.detector) + 1);
    EXPECT_EQ(e.mode(), static_cast<int>(s.electron.mode) + 1);
    EXPECT_EQ(e.line_integration(), s.electron.line_integration);
    EXPECT_EQ(w.ion().beam(), pb::BEAM_ION);
    // The species is optional in the core, and the dereference relies on a fresh ion column having
    // one.
    EXPECT_EQ(w.ion().species(), static_cast<int>(*s.ion.species) + 1);

    // Every message field but the job is present; the empty lists are not written.
    const std::vector<int> expected = [&] {
        // Plain scalars at their default are not encoded, so fields 5 and 18 are expected only
        // when moving is true or the cured precursor is not 0. The repeated fields 11, 14, 15 and
        // 19 are expected once per element: three gas needles would give 11, 11, 11. Numbers are
        // listed in ascending order because the generated serializer writes them so.
        std::vector<int> f{1, 2, 3, 4};
        if (s.moving) f.push_back(5);
        f.insert(f.end(), {6, 7, 8, 10});
        f.insert(f.end(), s.gis.size(), 11);
        f.push_back(12);
        f.insert(f.end(), s.coatings.size(), 14);
        f.insert(f.end(), s.centre_layers.size(), 15);
        f.insert(f.end(), {16, 17});
        if (s.precursor_cured != 0) f.push_back(18);
        f.insert(f.end(), s.pending.size(), 19);
        return f;
    }();
    EXPECT_EQ(top_fields(w), expected);
}

TEST(ConvertState, ChoosesPresenceAndNamesOfTheChangingParts) {
    MicroscopeState s = fresh_state();
    // A pose of zeros has nothing to encode, but the submessage itself must still be sent, as a
    // key and a length of 0. Without that a client could not tell a stage at the origin from a
    // missing one.
    s.stage = StagePose{};
    s.patterning = JobStatus{};  // a job that has just begun: every value 0
    s.manipulator.status = NeedleStatus::Inserted;
    // Zero is a real clearance here, so it must arrive as present and not be dropped like a
    // default.
    s.manipulator.clearance = 0.0;
    s.manipulator.event = "welded";
    // Only the first and last members are compared below (mass 1e-12 and swung 0.5), which catches
    // a load filled in the wrong order at either end.
    s.manipulator.load = mechanics::Load{1e-12, 2e-11, 3, 4, 5, 6, 0.5};
    s.touch = Hardware::FibLens;
    s.ion.species = IonSpecies::Xe;
    s.gis[0].heat = Heat::Warm;
    s.gis[1].heat = Heat::Heating;
    s.machine.preset = MachinePreset::Custom;
    s.machine.ion_source = IonSource::Gallium;
    s.systems.vacuum = VacuumState::Venting;
    s.coatings = {{Material::PlatinumSputter, 1e-8}, {Material::PtPrecursor, 2e-9}};
    s.centre_layers = {{Material::Silicon, 2e-5}};
    s.pending = {Pending::Stage, Pending::Needle};
    // NaN differs from 0, so it must be sent. It also differs from itself, which is why the check
    // below uses isnan and not an equality.
    s.precursor_cured = std::numeric_limits<double>::quiet_NaN();
    s.electron.horizontal_field_width = -std::numeric_limits<double>::infinity();
    s.link = LinkState::Correct;

    const pb::MicroscopeState w = convert::state_to_pb(s);
    ASSERT_TRUE(w.has_stage());
    EXPECT_EQ(w.stage().ByteSizeLong(), 0u);  // present with an empty body
    ASSERT_TRUE(w.has_patterning());
    EXPECT_EQ(w.patterning().ByteSizeLong(), 0u);
    EXPECT_TRUE(w.manipulator().status());
    ASSERT_TRUE(w.manipulator().has_clearance());
    EXPECT_EQ(w.manipulator().clearance(), 0.0);
    EXPECT_EQ(w.manipulator().event(), "welded");
    ASSERT_TRUE(w.manipulator().has_load());
    EXPECT_EQ(w.manipulator().load().mass(), 1e-12);
    EXPECT_EQ(w.manipulator().load().swung(), 0.5);
    EXPECT_EQ(w.touch(), "fib_lens");
    EXPECT_EQ(w.ion().species(), pb::SPECIES_XE);
    EXPECT_EQ(w.gis(0).heat(), pb::HEAT_WARM);
    EXPECT_EQ(w.gis(1).heat(), pb::HEAT_HEATING);
    EXPECT_EQ(w.machine().preset(), "custom");
    EXPECT_EQ(w.machine().ion_source(), "gallium");
    EXPECT_EQ(w.systems().vacuum(), "venting");
    ASSERT_EQ(w.coatings_size(), 2);
    EXPECT_EQ(w.coatings(0).material(), "platinum_sputter");
    EXPECT_EQ(w.coatings(1).material(), "pt_precursor");
    EXPECT_EQ(w.coatings(1).thickness(), 2e-9);
    ASSERT_EQ(w.centre_layers_size(), 1);
    EXPECT_EQ(w.centre_layers(0).material(), "silicon");
    ASSERT_EQ(w.pending_size(), 2);
    EXPECT_EQ(w.pending(0), "stage");
    EXPECT_EQ(w.pending(1), "needle");
    EXPECT_TRUE(std::isnan(w.precursor_cured()));
    EXPECT_EQ(w.electron().horizontal_field_width(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(w.link(), pb::LINK_STATE_CORRECT);

    // A retracted needle without a clearance or a load leaves both out.
    s.manipulator.clearance.reset();
    s.manipulator.load.reset();
    s.manipulator.event.reset();
    // Only the three optionals were reset, and the other changes made above still stand. The event
    // is read back as an empty string, while the clearance and the load are checked for absence.
    const pb::MicroscopeState w2 = convert::state_to_pb(s);
    EXPECT_FALSE(w2.manipulator().has_clearance());
    EXPECT_FALSE(w2.manipulator().has_load());
    EXPECT_EQ(w2.manipulator().event(), "");
}

TEST(ConvertPresets, SplitsResolutionsAndNumbersTheEnumerations) {
    Presets p;
    p.voltages = {1000, 30000};
    p.currents = {1e-12, 1e-9};
    // Each resolution pair is split over two parallel lists, so entry i of the widths belongs with
    // entry i of the heights: {768, 512} and {1536, 1024} become widths 768, 1536 and heights 512,
    // 1024. Reordering one list alone would pair the wrong sizes.
    p.resolutions = {{768, 512}, {1536, 1024}};
    p.dwell_times = {1e-7, 1e-6};
    p.species = {IonSpecies::Xe, IonSpecies::Ga};
    p.detectors = {{Detector::Etd, SignalMode::Se}, {Detector::Ice, SignalMode::Si}};
    const pb::Presets w = convert::presets_to_pb(p);
    EXPECT_EQ(std::vector<double>(w.voltages().begin(), w.voltages().end()), p.voltages);
    EXPECT_EQ(std::vector<double>(w.currents().begin(), w.currents().end()), p.currents);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(std::vector<std::uint32_t>(w.widths().begin(), w.widths().end()), (std::vector<std::uint32_t>{768, 1536}));
    EXPECT_EQ(std::vector<std::uint32_t>(w.heights().begin(), w.heights().end()), (std::vector<std::uint32_t>{512, 1024}));
    EXPECT_EQ(std::vector<double>(w.dwell_times().begin(), w.dwell_times().end()), p.dwell_times);
    ASSERT_EQ(w.species_size(), 2);
    EXPECT_EQ(w.species(0), pb::SPECIES_XE);
    EXPECT_EQ(w.species(1), pb::SPECIES_GA);
    ASSERT_EQ(w.detectors_size(), 2);
    EXPECT_EQ(w.detectors(1).detector(), pb::DETECTOR_ICE);
    EXPECT_EQ(w.detectors(1).mode(), pb::SIGNAL_MODE_SI);

    // The numeric lists are packed: one length-delimited run each.
    google::protobuf::UnknownFieldSet set;
    ASSERT_TRUE(set.ParseFromString(w.SerializeAsString()));
    // Pairs of field number and wire type, in encoded order. An unpacked list of two voltages
    // would show up as two 64-bit entries of field 1 and not as one length-delimited entry.
    std::vector<std::pair<int, int>> kinds;
    for (int i = 0; i < set.field_count(); ++i) kinds.emplace_back(set.field(i).number(), set.field(i).type());
    using F = google::protobuf::UnknownField;
    // Field 7 appears twice because it holds messages, which cannot be packed: each of the two
    // detectors gets its own entry.
    EXPECT_EQ(kinds, (std::vector<std::pair<int, int>>{{1, F::TYPE_LENGTH_DELIMITED}, {2, F::TYPE_LENGTH_DELIMITED},
                                                       {3, F::TYPE_LENGTH_DELIMITED}, {4, F::TYPE_LENGTH_DELIMITED},
                                                       {5, F::TYPE_LENGTH_DELIMITED}, {6, F::TYPE_LENGTH_DELIMITED},
                                                       {7, F::TYPE_LENGTH_DELIMITED}, {7, F::TYPE_LENGTH_DELIMITED}}));

    // The electron column's presets: no species field at all.
    const pb::Presets e = convert::presets_to_pb(column::presets(Beam::Electron, IonSource::Plasma));
    EXPECT_EQ(e.species_size(), 0);
    // Equal lengths are what lets a client pair widths with heights. The next check keeps this one
    // from passing on two empty lists.
    EXPECT_EQ(e.widths_size(), e.heights_size());
    EXPECT_GT(e.widths_size(), 0);
}

TEST(ConvertStatus, MapsTheErrorFormsToCodes) {
    // Only the range form has a code of its own. The other two forms, a fixed refusal and a
    // formatted message, both become FAILED_PRECONDITION, and the text passes through unchanged in
    // each.
    const grpc::Status range = convert::to_status(SimError::out_of_range("frames", 65, 1, 64));
    EXPECT_EQ(range.error_code(), grpc::StatusCode::OUT_OF_RANGE);
    // The message carries the parameter name, the offending value and both limits, so a client
    // needs no further details.
    EXPECT_EQ(range.error_message(), "frames = 65 超出允许范围 [1, 64]（SI 单位）");
    const grpc::Status fixed = convert::to_status(SimError::refused("针上没有带着块"));
    EXPECT_EQ(fixed.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(fixed.error_message(), "针上没有带着块");
    const grpc::Status formatted = convert::to_status(SimError::message("unknown list x"));
    EXPECT_EQ(formatted.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(formatted.error_message(), "unknown list x");
    EXPECT_TRUE(range.error_details().empty());
}

TEST(ConvertEchoed, CapsEchoedTextAtACharacterBoundary) {
    const std::string ascii(300, 'a');
    // The cap is 200 bytes of the input, and the ellipsis is added on top of it. Text of exactly
    // 200 bytes is not cut and gets no ellipsis, as the next check shows.
    EXPECT_EQ(convert::echoed(ascii), std::string(200, 'a') + "…");
    EXPECT_EQ(convert::echoed(std::string(200, 'b')), std::string(200, 'b'));
    // 199 ASCII bytes then three-byte characters: the one across byte 200 is left out whole.
    const std::string mixed = std::string(199, 'c') + "中中中";
    EXPECT_EQ(convert::echoed(mixed), std::string(199, 'c') + "…");
    const std::string at_edge = std::string(197, 'd') + "中中";  // 203 bytes, 200 ends a character
    // 197 bytes plus one three-byte character make exactly 200, so the first character stays and
    // the second goes.
    EXPECT_EQ(convert::echoed(at_edge), std::string(197, 'd') + "中…");
    EXPECT_EQ(convert::echoed(""), "");
}

// Joins the slices of a reply into one string, so that it can be compared with a message
// serialized in one piece.
std::string flat(const grpc::ByteBuffer& b) {
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(b.Dump(&slices).ok());
    std::string s;
    for (const auto& x : slices) s.append(reinterpret_cast<const char*>(x.begin()), x.size());
    return s;
}

TEST(ImageReply, EncodesAsTheGeneratedCodeWithoutCopyingPixels) {
    struct Case {
        std::uint32_t width, height;
        double pixel_size;
        Beam beam;
    };
    // The sizes and pixel sizes are chosen for the encoder's edges: a width of 300 needs a
    // two-byte varint, 0.0 and -0.0 compare equal but differ in their bits, and a 0 by 0 image has
    // no pixels. The hand-built reply has to make the same choice as the generated code about
    // writing or omitting each of them.
    const Case cases[] = {{16, 16, 1e-9, Beam::Electron},
                          {300, 2, std::numeric_limits<double>::quiet_NaN(), Beam::Ion},
                          {20, 20, 0.0, Beam::Ion},
                          {17, 3, -0.0, Beam::Electron},
                          {0, 0, 1.0, Beam::Ion}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Image img;
        img.state = fresh_state();
        img.width = c.width;
        img.height = c.height;
        img.pixel_size = c.pixel_size;
        img.beam = c.beam;
        img.pixels.resize(std::size_t{c.width} * c.height);
        // The factor 7 shares no divisor with 256, so the byte pattern repeats only after 256
        // pixels, and a shifted or truncated run of pixels does not compare equal. Pixel 37, for
        // example, gets 259 - 256 = 3.
        for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);

        pb::Image want;
        want.set_beam(c.beam == Beam::Ion ? pb::BEAM_ION : pb::BEAM_ELECTRON);
        want.set_width(c.width);
        want.set_height(c.height);
        want.set_pixels(std::string(img.pixels.begin(), img.pixels.end()));
        want.set_pixel_size(c.pixel_size);
        *want.mutable_state() = convert::state_to_pb(img.state);

        // The pointer has to be taken before the move below, since the image gives its buffer away
        // there. After that the test reads the sizes from the case and no longer from the image.
        const std::uint8_t* pixel_data = img.pixels.data();
        const grpc::ByteBuffer reply = image_reply(std::move(img));
        // Comparing whole byte strings also checks field order, lengths and omitted defaults,
        // which comparing parsed messages would hide.
        EXPECT_EQ(flat(reply), want.SerializeAsString());
        if (c.width * c.height > 0) {
            // The second piece of the reply is the image's own buffer.
            std::vector<grpc::Slice> slices;
            ASSERT_TRUE(reply.Dump(&slices).ok());
            // One slice with the bytes before the pixels, the pixels themselves, and one with the
            // bytes after them. The same address for the middle slice proves that no copy was
            // made; equal contents would not.
            ASSERT_EQ(slices.size(), 3u);
            EXPECT_EQ(slices[1].begin(), pixel_data);
        }
    }
}

}  // namespace
}  // namespace quorin::server
