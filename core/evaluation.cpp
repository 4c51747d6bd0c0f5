#include "core/evaluation.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "core/liftout.hpp"
#include "core/materials.hpp"
#include "core/mechanics.hpp"
#include "core/text.hpp"

namespace quorin::training {

namespace {

constexpr double kDegrees = 57.29577951308232;  // per radian
constexpr double kEucentricTolerance = 3e-6;    // m
constexpr double kTiltTolerance = 0.008726646259971648;  // rad (0.5 deg)
constexpr double kFocusTolerance = 5.0 * 1e-6;           // m
constexpr double kThinnest = 120.0 * 1e-9;              // m
constexpr double kThickest = 350.0 * 1e-9;              // m
constexpr double kTargetThickness = 200.0 * 1e-9;       // m
constexpr double kThicknessFree = 20.0 * 1e-9;          // m around the target with full points
constexpr double kThicknessSpan = 130.0 * 1e-9;         // m from there to no points
constexpr double kGrid2X = 0.006;                       // m, centre of grid 2 in the specimen frame
constexpr double kGrid2Reach = 0.0015;                  // m

double clamp01(double x) { return std::fmin(1.0, std::fmax(0.0, x)); }

// "{:.1}"-style decimals; NaN as NaN.
std::string decimals(double v, int n) { return std::isnan(v) ? "NaN" : fixed(v, n); }

bool is_cell_material(Material m) { return m == Material::Cytoplasm || m == Material::Nucleus || m == Material::Lipid; }

// Seconds a gas valve stood open by the log: one flag for every port; a valve still open at
// the end counts up to the last entry.
double valve_open_seconds(std::span<const Recorded> log) {
    double total = 0, since = 0;
    bool open = false;
    for (const Recorded& e : log) {
        const auto* gas = std::get_if<op::SetGas>(&e.op);
        if (gas == nullptr || e.error || !gas->update.open) continue;
        if (*gas->update.open && !open) {
            open = true;
            since = e.t;
        } else if (!*gas->update.open && open) {
            total += e.t - since;
            open = false;
        }
    }
    if (open && !log.empty()) total += log.back().t - since;
    return total;
}

// A lifted piece lies on grid 2 and is welded there, with the needle no longer carrying it.
bool placed_on_grid2(const MicroscopeState& s) {
    if (s.manipulator.carrying || !s.scene) return false;
    const Scene& scene = *s.scene;
    const auto& bodies = *scene.bodies;
    for (const Edit& e : *scene.edits) {
        if (e.kind != EditKind::Body || e.body >= bodies.size()) continue;
        const Body& b = bodies[e.body];
        // The piece's centre where it lies now: Rᵀ·c + T.
        const double x = mechanics::place(b, b.region.centre).x;
        if (std::abs(x - kGrid2X) < kGrid2Reach && liftout::welded_down(scene, e.body)) return true;
    }
    return false;
}

}  // namespace

Evaluation evaluate(ScenarioId id, const MicroscopeState& s, std::span<const Recorded> log) {
    Evaluation ev;
    const double elapsed = log.empty() ? 0.0 : log.back().t;
    std::size_t collisions = 0, refused = 0;
    bool touching = false;
    for (const Recorded& e : log) {
        // A collision is counted when the stage comes to touch, or when an accepted stage move
        // runs into hardware again while it stood touching; other operations made while it
        // stands touching add none.
        const bool moved = std::holds_alternative<op::MoveStage>(e.op) && !e.error;
        if (e.touch && (!touching || moved)) ++collisions;
        touching = e.touch;
        if (e.error) ++refused;
    }

    switch (id) {
    case ScenarioId::Eucentric: {
        const double z = s.specimen.z;
        const double focus = std::abs(s.electron.sample_distance - s.electron.working_distance);
        ev.checks = {
            {"Z 链接正确", s.link == LinkState::Correct, std::string(display_name(s.link))},
            {"在共心高度（±3 µm）", std::abs(z) <= kEucentricTolerance, fill("偏离 {} µm", {decimals(z * 1e6, 1)})},
            {"倾转到 FIB 垂直于样品（台子倾转 = 两镜筒夹角）",
             std::abs(s.stage.tilt + s.holder.pretilt - s.machine.column_angle) <= kTiltTolerance,
             fill("{}°（目标 {}°）", {decimals(s.stage.tilt * kDegrees, 1),
                                    decimals((s.machine.column_angle - s.holder.pretilt) * kDegrees, 1)})},
            {"SEM 对好焦（±5 µm）", focus <= kFocusTolerance, fill("离焦 {} µm", {decimals(focus * 1e6, 1)})},
        };
        ev.score.push_back({"共心精度", 40 * clamp01(1 - std::abs(z) / kEucentricTolerance), 40,
                            fill("偏离共心点 {} µm", {decimals(std::abs(z) * 1e6, 1)})});
        break;
    }
    case ScenarioId::Lamella: {
        const std::optional<Thinnest> r = state::thinnest_at_centre(s);
        const double thickness = r ? r->thickness : 0.0;
        ev.checks = {
            {"中心十字处是细胞材料", r && is_cell_material(r->material),
             r ? std::string(materials::display_name(r->material)) : std::string("十字下没有样品")},
            {"最薄方向厚度 120–350 nm（两面都切开）", kThinnest <= thickness && thickness <= kThickest,
             fill("{} nm", {decimals(thickness * 1e9, 0)})},
        };
        const double t = r ? r->thickness : std::numeric_limits<double>::infinity();
        const double off = std::fmax(std::abs(t - kTargetThickness) - kThicknessFree, 0.0);
        ev.score.push_back({"薄片厚度", 40 * clamp01(1 - off / kThicknessSpan), 40,
                            fill("厚 {} nm（目标 200 nm）", {decimals(t * 1e9, 0)})});
        break;
    }
    case ScenarioId::LiftOut: {
        bool lifted = false;
        for (const Recorded& e : log)
            if (std::holds_alternative<op::LiftOut>(e.op) && !e.error) lifted = true;
        const bool placed = placed_on_grid2(s);
        bool gis_out = true;
        for (const GasState& g : s.gis)
            if (g.inserted) gis_out = false;
        ev.checks = {
            {"块已提起", lifted, ""},
            {"块已焊到 Grid 2 上、和针的连接已切断", placed, placed ? "" : "块还在针上或没焊到 Grid 2"},
            {"针已退出、不带块", s.manipulator.status == NeedleStatus::Retracted && !s.manipulator.carrying, ""},
            {"GIS 已退出", gis_out, ""},
        };
        const double open = valve_open_seconds(log);
        ev.score.push_back({"GIS 喷镀", 20 * clamp01(1 - std::fmax(open - 10, 0.0) / 50), 20,
                            fill("开阀共 {} s", {decimals(open, 0)})});
        break;
    }
    }

    const double par = info(id).par_seconds;
    const double m = id == ScenarioId::LiftOut ? 30 : 20;
    ev.score.push_back({"用时", 20 * clamp01(1 - std::fmax(elapsed - par, 0.0) / (2 * par)), 20,
                        fill("{} s（满分线 {} s）", {decimals(elapsed, 0), decimals(par, 0)})});
    ev.score.push_back({"安全", std::fmax(m - 10.0 * static_cast<double>(collisions), 0.0), m,
                        fill("台子碰撞报警 {} 次", {std::to_string(collisions)})});
    ev.score.push_back({"操作", std::fmax(m - 2.0 * static_cast<double>(refused), 0.0), m,
                        fill("被拒绝的操作 {} 次", {std::to_string(refused)})});

    ev.done = true;
    for (const Check& c : ev.checks) ev.done = ev.done && c.ok;
    ev.total = -0.0;
    for (const ScoreItem& i : ev.score) ev.total += i.points;
    return ev;
}

}  // namespace quorin::training
