/*
 * Checks the data a frame hands to the shader, without rendering a frame. The parameter block's
 * offsets are compared with those read out of the SPIR-V by uniform_layout, since a member at
 * another offset would be read as a different value. The later tests build a scene, pass it
 * through gpu_edit or frame_upload and compare the packed floats and words with the scene's own
 * numbers, metres becoming micrometres on the way. The edit list and the block refer to each other
 * by counts and record indices, so those tests also fix the order of the records. The last tests
 * cover dispatch sizes and the environment switch for software devices.
 */
#include "core/gpu/params.hpp"

#include <gtest/gtest.h>
#include <bit>
#include <cmath>
#include <cstddef>
#include <map>
#include <vector>

#include "core/gpu/gpu.hpp"
#include "tests/gpu/gpu_scenes.hpp"

namespace quorin::gpu {
namespace {

// ---- the shader's own layout, read from the compiled SPIR-V ----------------------------

// Member offsets and array strides of the struct behind the uniform at binding 0, as the WGSL
// compiler laid it out.
struct UniformLayout {
    // In member order, so index m here is row m of the table in the ParamBlock test.
    std::vector<std::uint32_t> offsets;
    // Holds only members whose type carries an array stride; plain vectors have no entry.
    std::map<std::uint32_t, std::uint32_t> member_strides;  // member index → array stride
};

// Works in two steps, because a SPIR-V module lists its decorations ahead of the types and
// variables they name. The first loop records everything by id; the second follows binding 0 to
// its variable, the variable to its pointer type and the pointer to the struct. Without a variable
// at binding 0 the result stays empty, which the size check in the test then reports.
UniformLayout uniform_layout(std::span<const std::uint32_t> spirv) {
    // Opcode and decoration numbers as the SPIR-V specification assigns them.
    constexpr std::uint32_t kOpTypeStruct = 30, kOpTypePointer = 32, kOpVariable = 59,
                            kOpDecorate = 71, kOpMemberDecorate = 72;
    constexpr std::uint32_t kArrayStride = 6, kBinding = 33, kOffset = 35;
    std::map<std::uint32_t, std::vector<std::uint32_t>> structs;           // id → member types
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> offs;  // id → member → offset
    // Keys are result ids: strides by array type, pointee by pointer type, var_type and binding by
    // variable.
    std::map<std::uint32_t, std::uint32_t> strides, pointee, var_type, binding;
    // The first five words are the module header; instructions start after them.
    for (std::size_t i = 5; i < spirv.size();) {
        // An instruction's first word holds the opcode in its low half and the length in words,
        // this word included, in its high half.
        const std::uint32_t op = spirv[i] & 0xffff, len = spirv[i] >> 16;
        // A length of zero would leave i where it is and the loop would never end.
        if (len == 0) break;
        const auto w = spirv.subspan(i, len);
        // Word 1 is the struct's own id, the rest are the type ids of its members in order.
        if (op == kOpTypeStruct) structs[w[1]] = {w.begin() + 2, w.end()};
        // Word 2 is the storage class, so the type pointed to is word 3.
        if (op == kOpTypePointer) pointee[w[1]] = w[3];
        // Here the type comes first and the variable's own id second, the other way round from the
        // type instructions.
        if (op == kOpVariable) var_type[w[2]] = w[1];
        if (op == kOpDecorate && w[2] == kArrayStride) strides[w[1]] = w[3];
        if (op == kOpDecorate && w[2] == kBinding) binding[w[1]] = w[3];
        // A member decoration has the member index in word 2, which moves the decoration to word 3
        // and its value to word 4.
        if (op == kOpMemberDecorate && w[3] == kOffset) offs[w[1]][w[2]] = w[4];
        i += len;
    }
    UniformLayout out;
    for (const auto& [var, b] : binding) {
        if (b != 0 || !var_type.count(var)) continue;
        std::uint32_t s = pointee[var_type[var]];
        // The block wraps the parameter struct when its one member is a struct.
        if (structs[s].size() == 1 && structs.count(structs[s][0])) s = structs[s][0];
        for (std::uint32_t m = 0; m < structs[s].size(); ++m) {
            out.offsets.push_back(offs[s][m]);
            // The stride decorates the array type, not the member, so it is looked up by the
            // member's type id.
            const auto st = strides.find(structs[s][m]);
            if (st != strides.end()) out.member_strides[m] = st->second;
        }
    }
    return out;
}

#define MEMBER(name) static_cast<std::uint32_t>(offsetof(Params, name))

// Three sources must agree: the written offsets, the C++ struct and the shader. The offsets also
// fix the array lengths: needle_cuts runs from 352 to 2912, which is 32 entries of 80 bytes, and
// bodies from 2912 to 3424, which is 4 entries of 128. A longer array therefore moves each member
// after it.
TEST(ParamBlock, SizeAndOffsetsOfTheCpuBlockAndTheShader) {
    // Each member of the block, in order: its offset and, for arrays, the size of one entry.
    struct Member {
        const char* name;
        std::uint32_t offset;
        std::uint32_t cpu;
        // 0 for a member that is not an array; its stride is then not checked.
        std::uint32_t stride;
    };
    const std::vector<Member> table{
        {"size", 0, MEMBER(size), 0},          {"origin", 16, MEMBER(origin), 0},
        {"u", 32, MEMBER(u), 0},               {"v", 48, MEMBER(v), 0},
        {"dir", 64, MEMBER(dir), 0},           {"r0", 80, MEMBER(r0), 0},
        {"r1", 96, MEMBER(r1), 0},             {"r2", 112, MEMBER(r2), 0},
        {"toward", 128, MEMBER(toward), 0},    {"detector", 144, MEMBER(detector), 0},
        {"blur", 160, MEMBER(blur), 0},        {"levels", 176, MEMBER(levels), 0},
        {"specimen", 192, MEMBER(specimen), 0}, {"counts", 208, MEMBER(counts), 0},
        {"range", 224, MEMBER(range), 0},      {"focus", 240, MEMBER(focus), 0},
        {"needle_tip", 256, MEMBER(needle_tip), 0}, {"needle_axis", 272, MEMBER(needle_axis), 0},
        {"adaptor", 288, MEMBER(adaptor), 16}, {"needle_cuts", 352, MEMBER(needle_cuts), 80},
        {"bodies", 2912, MEMBER(bodies), 128}, {"materials", 3424, MEMBER(materials), 16},
        {"cure", 3664, MEMBER(cure), 48},
    };
    // The end of the last array: cure starts at 3664 and 16 entries of 48 bytes add 768.
    EXPECT_EQ(sizeof(Params), 4432u);
    const UniformLayout shader = uniform_layout(shader_spirv());
    // Stops the test here on a mismatch, since the loop below indexes both lists with the same m.
    ASSERT_EQ(shader.offsets.size(), table.size());
    for (std::size_t m = 0; m < table.size(); ++m) {
        SCOPED_TRACE(table[m].name);
        EXPECT_EQ(table[m].cpu, table[m].offset);
        EXPECT_EQ(shader.offsets[m], table[m].offset);
        if (table[m].stride) {
            EXPECT_EQ(shader.member_strides.at(static_cast<std::uint32_t>(m)), table[m].stride);
        }
    }
}

// The joined source must have one line feed between the texts and none after the last. The three
// searches pin which text comes first, second and third.
TEST(ShaderProgram, ThreeTextsJoinedByLineFeeds) {
    const auto texts = shader_texts();
    const std::string joined = shader_source();
    EXPECT_EQ(joined, std::string(texts[0]) + "\n" + std::string(texts[1]) + "\n" + std::string(texts[2]));
    EXPECT_NE(texts[0].find("fn specimen_eval("), std::string_view::npos);
    EXPECT_NE(texts[1].find("fn scene_eval("), std::string_view::npos);
    EXPECT_NE(texts[2].find("struct Params"), std::string_view::npos);
    const auto spirv = shader_spirv();
    ASSERT_GT(spirv.size(), 5u);
    EXPECT_EQ(spirv[0], 0x07230203u);  // the SPIR-V magic number
}

// ---- edits -----------------------------------------------------------------------------

TEST(GpuEdit, EachKindInTheShadersForm) {
    // A quarter turn about z: the edit's first axis points along y. Unlike the identity, it shows
    // whether axes are packed in the right order and sign.
    const std::array<Vec3, 3> turned{Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, 0, 1}};
    struct Case {
        const char* name;
        Edit edit;
        // The body that owns the edit, expected back in info[3]; 0 for edits of the scene itself.
        std::uint32_t body;
        // Micrometres; the fourth entry is the thickness for a coat, so 5e-8 m becomes 0.05.
        Float4 centre;
        // A unit vector, unscaled, with the half size along it in micrometres as the fourth entry.
        Float4 axis0;
        // Kind (0 removal, 1 addition, 2 coat, 3 body reference), shape bits (1 round, 2 slanted,
        // 4 draped), material or, for a reference, the body's index, then the owner. A slanted
        // cylinder has shape 1 + 2 = 3.
        Uint4 info;
    };
    const std::vector<Case> cases{
        {"box removal", Edit::remove_box({1e-6, -2e-6, 3e-6}, {4e-6, 5e-6, 6e-6}), 0, {1, -2, 3, 0}, {1, 0, 0, 4},
         {0, 0, 0, 0}},
        {"cylinder addition",
         Edit::shape(EditKind::Add, Material::PlatinumGis, {0, 0, -1e-6}, turned, {2e-6, 2e-6, 1e-6}, true), 0,
         {0, 0, -1, 0}, {0, 1, 0, 2}, {1, 1, 12, 0}},
        {"coat", Edit::coat(Material::Carbon, 5e-8), 0, {0, 0, 0, 0.05f}, {1, 0, 0, 0}, {2, 0, 6, 0}},
        {"body reference", Edit::body_ref(3, Edit::remove_box({2e-6, 0, 0}, {1e-6, 1e-6, 1e-6})), 0, {2, 0, 0, 0},
         {1, 0, 0, 1}, {3, 0, 3, 0}},
        {"edit on body 2", Edit::add_box(Material::Tungsten, {0, 1e-6, 0}, {1e-6, 1e-6, 1e-6}), 2, {0, 1, 0, 0},
         {1, 0, 0, 1}, {1, 0, 13, 2}},
        // Slanted: the normal of its top and floor and the half height along it.
        {"slanted box removal",
         Edit::sheared(EditKind::Remove, Material::Void, {1e-6, 0, 0}, turned, {4e-6, 5e-6, 6e-6}, {0.5, 0}, false),
         0, {1, 0, 0, 0}, {0, 1, 0, 4}, {0, 2, 0, 0}},
        {"slanted cylinder addition",
         Edit::sheared(EditKind::Add, Material::PlatinumGis, {0, 0, -1e-6}, turned, {2e-6, 2e-6, 1e-6}, {0, -1}, true),
         0, {0, 0, -1, 0}, {0, 1, 0, 2}, {1, 3, 12, 0}},
        // Draped: the shape bit; its surface goes with the frame's records.
        {"draped box removal",
         Edit::draped_box(EditKind::Remove, Material::Void, {1e-6, 0, 0}, turned, {4e-6, 5e-6, 6e-6}, Drape{}), 0,
         {1, 0, 0, 0}, {0, 1, 0, 4}, {0, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GpuEdit g = gpu_edit(c.edit, c.body);
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_NEAR(g.centre[k], c.centre[k], 1e-6);
            EXPECT_NEAR(g.axis0[k], c.axis0[k], 1e-6);
            EXPECT_EQ(g.info[k], c.info[k]);
        }
        EXPECT_NEAR(g.axis1[3], c.edit.half[1] * 1e6, 1e-6);
        EXPECT_NEAR(g.axis2[3], c.edit.half[2] * 1e6, 1e-6);
        // The third axis is compared with the one the finished edit holds, not with the axes
        // passed in, because for a slanted edit it is the normal of its top and floor.
        EXPECT_NEAR(g.axis2[0], c.edit.axes[2].x, 1e-7);
        EXPECT_NEAR(g.axis2[1], c.edit.axes[2].y, 1e-7);
        EXPECT_NEAR(g.axis2[2], c.edit.axes[2].z, 1e-7);
    }
}

// ---- the upload of a frame -------------------------------------------------------------

TEST(FrameUpload, FrameValuesInMicrometres) {
    // Tilt, rotation and pretilt all differ and none is zero, so that a swapped angle or a wrong
    // sign changes the rotation rows.
    MicroscopeState s = testing::looking_at(-6e-3, 1e-4, Beam::Ion, 5e-5);
    s.specimen.tilt = 0.4;
    s.specimen.rotation = -1.1;
    s.specimen.pretilt = 0.6;
    s.ion.brightness = 0.6;
    s.ion.contrast = 0.7;
    const ImageRequest req{Beam::Ion, 50, 30, 1e-7, 1};
    // The expected values come from the same frame setup the CPU path uses, so what is tested here
    // is the packing and the change of units.
    const FrameSetup f = imaging::frame_setup(s, req);
    const Params p = frame_upload(s, req, (std::uint64_t{1} << 32) + 2).params;

    EXPECT_EQ(p.size, (Uint4{50, 30, 1, 3}));  // the seed 2^32 + 2 folds to 1 XOR 2
    // Positions on the specimen reach thousands of micrometres, where neighbouring floats lie
    // about 0.0005 apart; hence the wider tolerance than for directions.
    EXPECT_NEAR(p.origin[0], f.origin.x * 1e6, 1e-3);
    EXPECT_NEAR(p.origin[2], f.origin.z * 1e6, 1e-3);
    EXPECT_NEAR(p.origin[3], 1.0, 1e-6);  // 50 µm over 50 pixels
    EXPECT_NEAR(p.u[1], f.u.y * 1e6, 1e-6);
    EXPECT_NEAR(p.v[2], f.v.z * 1e6, 1e-6);
    // The direction is a unit vector and is not scaled to micrometres, unlike the pixel steps u
    // and v.
    EXPECT_NEAR(p.dir[1], f.dir.y, 1e-7);
    // The rotation rows as closed forms of tilt τ, rotation ρ and pretilt π.
    const double t = 0.4, r = -1.1, q = 0.6;
    // The product of three turns, applied to a point in this order: pretilt about x, rotation
    // about z, tilt about x. With all three angles zero it is the identity.
    const double rows[3][3] = {
        {std::cos(r), -std::cos(q) * std::sin(r), std::sin(q) * std::sin(r)},
        {std::cos(t) * std::sin(r), std::cos(t) * std::cos(r) * std::cos(q) - std::sin(t) * std::sin(q),
         -std::cos(t) * std::cos(r) * std::sin(q) - std::sin(t) * std::cos(q)},
        {std::sin(t) * std::sin(r), std::sin(t) * std::cos(r) * std::cos(q) + std::cos(t) * std::sin(q),
         std::cos(t) * std::cos(q) - std::sin(t) * std::cos(r) * std::sin(q)}};
    const Float4* got[3] = {&p.r0, &p.r1, &p.r2};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR((*got[i])[k], rows[i][k], 1e-6) << "row " << i << " col " << k;
    // The tolerance is relative, so it suits whatever size the scale has.
    EXPECT_NEAR(p.toward[3], f.signal_scale, 1e-6 * f.signal_scale);
    EXPECT_NEAR(p.detector[3], f.shading, 1e-7);
    EXPECT_NEAR(p.blur[2], std::cos(f.blur_angle), 1e-7);
    // The sine is stored negated; a plain sine would mirror the blur direction.
    EXPECT_NEAR(p.blur[3], -std::sin(f.blur_angle), 1e-7);
    EXPECT_NEAR(p.levels[0], f.brightness, 1e-6);
    EXPECT_NEAR(p.levels[1], f.gain, 1e-6);
    EXPECT_EQ(p.levels[3], 1.0f);
    // looking_at sets the two distances equal, so the value expected here is 0.
    EXPECT_NEAR(p.range[1], (s.ion.sample_distance - s.ion.working_distance) * 1e6, 1e-3);
    EXPECT_NEAR(p.focus[3], f.focus_t * 1e6, 1e-2);
    EXPECT_NEAR(p.materials[12][0], f.materials[12].topographic, 1e-6);
    EXPECT_NEAR(p.materials[12][1], f.materials[12].flat, 1e-6);
    // The default samples: grid 1 holey with cells, grid 2 continuous and empty.
    EXPECT_EQ(p.specimen, (Uint4{200, 2 + 256 * 1, 200, 1}));
}

// The list gets one zeroed record because a Vulkan buffer cannot have size zero. The count stays
// 0, so the record is a filler and not an edit.
TEST(FrameUpload, SceneWithoutEditsUploadsOneZeroEdit) {
    const MicroscopeState s = testing::looking_at(0, 0, Beam::Electron, 2e-5);
    const FrameUpload up = frame_upload(s, ImageRequest{Beam::Electron, 16, 16, 1e-7, 1}, 7);
    ASSERT_EQ(up.edits.size(), 1u);
    EXPECT_EQ(up.edits[0].info, (Uint4{0, 0, 0, 0}));
    EXPECT_EQ(up.edits[0].centre, (Float4{0, 0, 0, 0}));
    EXPECT_EQ(up.params.counts, (Uint4{0, 0, 0, 0}));
    EXPECT_EQ(up.params.needle_tip, (Float4{0, 0, 0, 0}));
    EXPECT_EQ(up.params.bodies[0].region.info, (Uint4{0, 0, 0, 0}));
}

TEST(FrameUpload, DrapedEditsSurfacesFollowTheEditsAndTheyPointAtThem) {
    // A draped cut among the scene's edits and one on the needle: after the two edits come
    // the records of each surface, a node a record (relief in µm, reach at both scales),
    // then base, v0 and dv in µm, the scale and the shallowest node in µm, and each edit's
    // shape holds where its records start. The shader jumps through no draped cut.
    Drape d;
    auto relief = Drape::flat();
    // Each node gets its own depth, so a record shifted by one node would show: node 300 holds
    // 3e-8 m, uploaded as 0.03.
    for (std::size_t i = 0; i < relief->depth.size(); ++i) relief->depth[i] = static_cast<float>(1e-10 * static_cast<double>(i));
    d.relief = relief;
    d.base = 2e-6;
    d.v0 = -1e-6;
    d.dv = 5e-7;
    const std::array<Vec3, 3> axes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    Scene scene;
    // A plain box ahead of the draped cut, so that the draped one is not at index 0 and the
    // offsets below count it.
    scene.edits.mut().push_back(Edit::remove_box({0, 0, 0}, {1e-6, 1e-6, 1e-6}));
    scene.edits.mut().push_back(Edit::draped_box(EditKind::Remove, Material::Void, {0, 0, 0}, axes, {2e-6, 1e-6, 3e-6}, d));
    Needle needle;
    needle.tip = {1e-6, 2e-6, 3e-6};
    needle.cuts[2] = Edit::draped_box(EditKind::Remove, Material::Void, {0, 0, 1e-5}, axes, {2e-6, 1e-6, 3e-6}, d);
    scene.needle = needle;
    const FrameUpload up = frame_upload(testing::looking_at(0, 0, Beam::Electron, 2e-5, scene),
                                        ImageRequest{Beam::Electron, 16, 16, 1e-7, 1}, 0);
    // The needle's cut itself sits in the parameter block, so only its surface joins the list. The
    // first surface starts at record 2, the second at 2 + kDrapeRecords.
    ASSERT_EQ(up.edits.size(), 2 + 2 * kDrapeRecords);
    EXPECT_EQ(up.edits[0].info[1], 0u);
    // One word holds both the draped bit, 4, and the surface's first record, shifted above the
    // shape bits.
    EXPECT_EQ(up.edits[1].info[1], 4u | (2u << kDrapeShift));
    EXPECT_LT(up.edits[1].centre[3], 0);
    EXPECT_EQ(up.params.needle_cuts[0].info[1], 4u | ((2u + kDrapeRecords) << kDrapeShift));
    // The expected reach, scale and shallowest node are taken from the drape the edit holds, not
    // from d. The needle's cut has the same axes, half sizes and drape input, so one set of
    // expectations serves both surfaces.
    const Drape& made = scene.edits->back().drape;
    for (const std::size_t first : {std::size_t{2}, 2 + kDrapeRecords}) {
        // Node k in record k.
        const auto node = [&](std::size_t k) { return up.edits[first + k].centre; };
        // The first two nodes, one further in and the last; division and remainder by kColumns
        // give the row and column of each.
        for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{300}, Drape::kRows * Drape::kColumns - 1}) {
            const Drape::Sample n = made.node(k / Drape::kColumns, k % Drape::kColumns);
            EXPECT_FLOAT_EQ(node(k)[0], relief->depth[k] * 1e6f) << k;
            EXPECT_FLOAT_EQ(node(k)[1], static_cast<float>(n.near)) << k;
            EXPECT_FLOAT_EQ(node(k)[2], static_cast<float>(n.far)) << k;
        }
        // The last record of a block describes the surface as a whole; the nodes come before it.
        const GpuEdit& head = up.edits[first + kDrapeRecords - 1];
        EXPECT_FLOAT_EQ(head.centre[0], 2.0f);
        EXPECT_FLOAT_EQ(head.centre[1], -1.0f);
        EXPECT_FLOAT_EQ(head.centre[2], 0.5f);
        EXPECT_FLOAT_EQ(head.centre[3], static_cast<float>(made.scale));
        EXPECT_FLOAT_EQ(head.axis0[0], static_cast<float>(made.lowest * 1e6));
    }
    // Makes sure the scale compared above is not simply 1.
    EXPECT_LT(made.scale, 1.0);
}

// Of the five scene edits one is culled, leaving four, and the body edit follows them as the fifth
// record. The order matters because the shader is given only counts: four edits, sixteen cure
// fields, one body edit and two needle cuts.
TEST(FrameUpload, VisibleEditsWithMarginsThenBodyEditsNeedleAndCureFields) {
    Scene scene;
    auto& e = scene.edits.mut();
    e.push_back(Edit::remove_box({0, 0, 0}, {1e-6, 1e-6, 1e-6}));          // lined by the coat: margin 0.05 µm
    e.push_back(Edit::remove_box({5e-3, 0, 0}, {1e-6, 1e-6, 1e-6}));       // far outside the view: culled
    e.push_back(Edit::remove_box({4e-6, 0, 0}, {1e-6, 1e-6, 1e-6}));       // filled by the addition
    e.push_back(Edit::add_box(Material::PlatinumGis, {4e-6, 0, 0}, {5e-7, 5e-7, 5e-7}));
    e.push_back(Edit::coat(Material::Carbon, 5e-8));
    scene.body_edits.mut().push_back({1, Edit::remove_box({0, 0, 1e-6}, {1e-6, 1e-6, 1e-6})});
    Needle needle;
    needle.tip = {1e-6, 2e-6, 3e-6};
    needle.axis = {0, 0, 1};
    NeedleAdaptor adaptor;
    adaptor.centre = {0, 0, 2e-5};
    needle.adaptor = adaptor;
    // Slots 5 and 9 are used with gaps between them; the upload closes the gaps, so they arrive as
    // cuts 0 and 1.
    needle.cuts[5] = Edit::remove_box({0, 0, 1e-5}, {1e-6, 1e-6, 1e-6});
    needle.cuts[9] = Edit::remove_box({0, 0, 2e-5}, {2e-6, 1e-6, 1e-6});
    scene.needle = needle;
    MicroscopeState s = testing::looking_at(0, 0, Beam::Electron, 2e-5, scene);
    // Two more than the sixteen the block holds. The dose numbers the fields, so finding dose 15
    // in the last entry shows that the first sixteen are kept in order.
    for (int k = 0; k < 18; ++k) {
        CureField f;
        f.dose = k;
        f.half_width = 1e-6;
        s.cure_fields.push_back(f);
    }
    const FrameUpload up = frame_upload(s, ImageRequest{Beam::Electron, 16, 16, 1e-7, 1}, 0);

    EXPECT_EQ(up.params.counts, (Uint4{4, 16, 1, 2}));
    ASSERT_EQ(up.edits.size(), 5u);
    EXPECT_NEAR(up.edits[0].centre[3], 0.05f, 1e-6);
    EXPECT_EQ(up.edits[1].centre[3], -1e6f);          // the margin −1 in micrometres: never jumped
    EXPECT_NEAR(up.edits[1].centre[0], 4.0f, 1e-6);  // the culled edit is gone
    EXPECT_EQ(up.edits[2].centre[3], 0.0f);          // an addition keeps w 0
    EXPECT_NEAR(up.edits[3].centre[3], 0.05f, 1e-6);  // the coat's thickness
    EXPECT_EQ(up.edits[4].info, (Uint4{0, 0, 0, 1}));  // the body edit, owned by body 1
    // The fourth entry is 1 when there is a needle; the scene without one uploads all zeros.
    EXPECT_EQ(up.params.needle_tip, (Float4{1, 2, 3, 1}));
    EXPECT_EQ(up.params.needle_axis, (Float4{0, 0, 1, 0}));
    EXPECT_EQ(up.params.adaptor[0], (Float4{0, 0, 20, 1}));
    EXPECT_EQ(up.params.adaptor[1], (Float4{1, 0, 0, 10}));
    EXPECT_EQ(up.params.adaptor[2], (Float4{0, 1, 0, 4}));
    EXPECT_EQ(up.params.adaptor[3], (Float4{0, 0, 1, 4}));
    EXPECT_EQ(up.params.needle_cuts[0].centre[2], 10.0f);
    EXPECT_EQ(up.params.needle_cuts[1].axis0[3], 2.0f);
    // The slot after the last cut stays zero.
    EXPECT_EQ(up.params.needle_cuts[2].info, (Uint4{0, 0, 0, 0}));
    EXPECT_EQ(up.params.cure[15].centre[3], 15.0f);
    EXPECT_EQ(up.params.cure[15].right[3], 1.0f);
}

TEST(FrameUpload, FiveLiftedBodiesUploadFourAndKeepEveryReference) {
    // Each body adds two edits, its cut at index 2k and its reference at 2k + 1. Five bodies and
    // the two coats below make 12.
    Scene scene = testing::lifted_bodies(5);
    scene.edits.mut().push_back(Edit::coat(Material::PlatinumSputter, 2e-8));
    scene.edits.mut().push_back(Edit::coat(Material::Carbon, 3e-8));
    auto& bodies = scene.bodies.mut();
    // A quarter turn, so that one body's rows differ from the identity and its offset has to be
    // rotated as well.
    bodies[1].rotation = {Vec3{0, 1, 0}, Vec3{-1, 0, 0}, Vec3{0, 0, 1}};
    bodies[2].prefix = 99;  // more than the scene holds
    const MicroscopeState s = testing::looking_at(testing::kChipX, 0, Beam::Electron, 6e-5, scene);
    const FrameUpload up = frame_upload(s, ImageRequest{Beam::Electron, 16, 16, 1e-7, 1}, 0);

    ASSERT_EQ(up.params.counts[0], 12u);  // every edit: lifted bodies keep the whole list
    // The references are checked for all five bodies, including the fifth: its index 4 is uploaded
    // unchanged.
    for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(up.edits[2 * k + 1].info, (Uint4{3, 0, k, 0}));
    // The fifth has no slot: the frame cannot be made on the device.
    EXPECT_EQ(up.unheld_bodies, 1u);
    for (std::size_t b = 0; b < 4; ++b) {
        SCOPED_TRACE(b);
        const GpuBody& g = up.params.bodies[b];
        const Body& body = (*scene.bodies)[b];
        // The sum of the two coats: 0.02 + 0.03 micrometres.
        EXPECT_NEAR(g.region.centre[3], 0.05f, 1e-6);  // both coats can lie over it
        // For a body's region the last word is its prefix, the number of edits made before it was
        // cut out: 0, 2 and 6 for bodies 0, 1 and 3. The 99 set on body 2 is cut down to the 12
        // edits there are.
        EXPECT_EQ(g.region.info[3], b == 2 ? 12u : 2 * b);
        // R·p + w is the cut-time point R·(p − t).
        const Vec3 p{-5.99e-3, 1.3e-5, 2e-6};
        // The reference result is computed in double and in metres, then scaled.
        const Vec3 q = body.to_cut(p) * 1e6;
        const Vec3 pm = p * 1e6;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& row = g.to_original[i];
            // Coordinates near 6000 micrometres carry float steps of about 0.0005, and the sum
            // adds several of them, so the tolerance is 2e-3.
            EXPECT_NEAR(row[0] * pm.x + row[1] * pm.y + row[2] * pm.z + row[3], (i == 0 ? q.x : i == 1 ? q.y : q.z), 2e-3);
        }
        EXPECT_NEAR(g.region.centre[0], body.region.centre.x * 1e6, 1e-3);
    }
}

// ---- dispatch sizes --------------------------------------------------------------------

TEST(Dispatch, PixelPassesAndFinishRows) {
    struct Case {
        // limit is the most workgroups the device accepts along one dimension.
        std::uint32_t w, h, limit;
        std::array<std::uint32_t, 3> shade, finish;
    };
    // Shading takes 16 by 16 pixels a workgroup, rounded up, so 17 pixels need 2. Finishing packs
    // four pixels into a word and 256 words into a workgroup, which is 1024 pixels: 1536 by 1024
    // needs 1536 workgroups, and 64 by 48 needs 3. Past the limit they are split into equal rows.
    const std::vector<Case> cases{
        {1, 1, 65535, {1, 1, 1}, {1, 1, 1}},
        {16, 16, 65535, {1, 1, 1}, {1, 1, 1}},
        {17, 16, 65535, {2, 1, 1}, {1, 1, 1}},
        {1536, 1024, 65535, {96, 64, 1}, {1536, 1, 1}},
        // 8191 × 8192 pixels: 65,528 workgroups still fit one row.
        {8191, 8192, 65535, {512, 512, 1}, {65528, 1, 1}},
        // The largest frame needs 65,536: two rows of 32,768.
        {8192, 8192, 65535, {512, 512, 1}, {32768, 2, 1}},
        // A lowered limit: 3 workgroups as two rows of 2 (one spare).
        {64, 48, 2, {4, 3, 1}, {2, 2, 1}},
        {64, 48, 1, {4, 3, 1}, {1, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " limit " + std::to_string(c.limit));
        const Dispatch d = dispatch_sizes(c.w, c.h, c.limit);
        EXPECT_EQ(d.shade, c.shade);
        EXPECT_EQ(d.finish, c.finish);
        EXPECT_LE(d.finish[0], c.limit);
        // Enough workgroups for every word.
        const std::uint64_t words = (std::uint64_t{c.w} * c.h + 3) / 4;
        // Rounding to equal rows may add spare workgroups but must not lose one: with limit 2 the
        // 64 by 48 frame has 2 × 2 × 256 = 1024 words of room for its 768.
        EXPECT_GE(std::uint64_t{d.finish[0]} * d.finish[1] * 256, words);
    }
}

// Only the exact text "1" allows a software device; an empty value, other words and a leading
// space all count as no.
TEST(GpuOptions, SoftwareDevicesOnlyWithTheVariableSetToOne) {
    struct Case {
        const char* value;
        bool allow;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"1", true}, Case{"0", false}, Case{"", false},
                          Case{"yes", false}, Case{" 1", false}}) {
        if (c.value) setenv("QUORIN_GPU_ALLOW_CPU", c.value, 1);
        else unsetenv("QUORIN_GPU_ALLOW_CPU");
        EXPECT_EQ(GpuOptions::from_environment().allow_cpu_device, c.allow) << (c.value ? c.value : "(unset)");
    }
    // The environment belongs to the whole process, so the last case's value is not left behind.
    // testing::renderer() sets the variable itself before it creates its renderer.
    unsetenv("QUORIN_GPU_ALLOW_CPU");
}

}  // namespace
}  // namespace quorin::gpu
