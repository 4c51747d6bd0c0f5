// Renders SEM and FIB frames of the default instrument, and of the instrument after a few
// operations, on the CPU, and writes them as PGM files for a person to look at.
//
//   quorin-frames <folder> [width height]
//
// Default size 768 × 512. Prints one line per frame: file, trace time, field evaluations.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/imaging.hpp"
#include "core/state.hpp"

namespace {

using namespace quorin;

bool write_pgm(const std::filesystem::path& path, const Image& img) {
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    out << "P5\n" << img.width << ' ' << img.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
    return static_cast<bool>(out);
}

bool render(const std::filesystem::path& folder, const std::string& name, const MicroscopeState& state, Beam beam,
            std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
    auto req = ImageRequest{beam, width, height, std::nullopt, std::nullopt}.resolve(state);
    if (!req) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), req.error().display().c_str());
        return false;
    }
    imaging::TraceStats stats;
    const auto t0 = std::chrono::steady_clock::now();
    const imaging::CleanSignal clean = imaging::clean_signal(state, *req, &stats);
    const auto t1 = std::chrono::steady_clock::now();
    const Image img = imaging::add_noise(state, *req, clean, seed);
    const auto t2 = std::chrono::steady_clock::now();
    const auto path = folder / (name + ".pgm");
    if (!write_pgm(path, img)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    const double pixels = static_cast<double>(width) * height;
    std::printf("%-22s %ux%u  trace+blur %7.1f ms  noise %5.1f ms  %.1f field evaluations/pixel (%.1f tracing)  "
                "%.0f%% hit\n",
                path.filename().c_str(), width, height, std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count(),
                static_cast<double>(stats.field_evaluations) / pixels,
                static_cast<double>(stats.trace_evaluations) / pixels, 100.0 * static_cast<double>(stats.hits) / pixels);
    return true;
}

void report(const char* what, const Status& st) {
    if (!st) std::fprintf(stderr, "%s refused: %s\n", what, st.error().display().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <folder> [width height]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::uint32_t width = 768, height = 512;
    if (argc == 4) {
        width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
        height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }

    bool ok = true;
    Instant now = Clock::now();
    Microscope m = Microscope::create(now);

    // The default instrument: the holey grid with cells, 150 µm below the eucentric point.
    MicroscopeState s = m.snapshot(now);
    ok &= render(folder, "default-sem", s, Beam::Electron, width, height, 1);
    ok &= render(folder, "default-fib", s, Beam::Ion, width, height, 2);

    // Zoom in on one grid square at the eucentric height.
    report("move_stage", m.move_stage(StageMove{-6.35e-5, -6.35e-5, 0.03168, std::nullopt, std::nullopt, false}, now));
    now = after(now, 30);
    m.settle(now);
    ColumnUpdate zoom;
    zoom.horizontal_field_width = 1e-4;
    report("electron update", m.electron.update(zoom, now));
    report("ion update", m.ion.update(zoom, now));
    s = m.snapshot(now);
    ok &= render(folder, "grid-sem", s, Beam::Electron, width, height, 3);
    ok &= render(folder, "grid-fib", s, Beam::Ion, width, height, 4);

    // The silicon test chip, tilted to face the ion column, with a trench milled into it, a
    // platinum strap beside it and the needle brought down close to the surface.
    report("move_stage",
           m.move_stage(StageMove{6e-3, 0.0, std::nullopt, m.machine.column_angle, std::nullopt, false}, now));
    now = after(now, 60);
    m.settle(now);
    s = m.snapshot(now);
    const Vec3 centre{-6e-3, 0, 0};
    {
        Scene& scene = m.edit_scene();
        scene.edits.mut().push_back(Edit::remove_box(centre + Vec3{0, -6e-6, 0}, {8e-6, 3e-6, 4e-6}));
        scene.edits.mut().push_back(
            Edit::add_box(Material::PlatinumGis, centre + Vec3{0, 3e-6, 5e-7}, {8e-6, 1e-6, 5e-7}));
    }
    m.link_z(now);
    report("insert_needle", m.insert_needle(now));
    now = after(now, 10);
    m.settle(now);
    report("move_needle", m.move_needle(0.0, 1.2e-5, 1.5e-5, false, now));
    now = after(now, 30);
    m.settle(now);
    s = m.snapshot(now);
    ok &= render(folder, "chip-sem", s, Beam::Electron, width, height, 5);
    ok &= render(folder, "chip-fib", s, Beam::Ion, width, height, 6);

    // The same view in backscatter contrast and out of focus.
    ColumnUpdate bse;
    bse.mode = SignalMode::Bse;
    report("electron bse", m.electron.update(bse, now));
    ok &= render(folder, "chip-sem-bse", m.snapshot(now), Beam::Electron, width, height, 7);
    ColumnUpdate blur;
    blur.working_distance = m.electron.settings.working_distance + 2e-5;
    blur.stigmator = std::array<double, 2>{0.4, 0.0};
    report("electron defocus", m.electron.update(blur, now));
    ok &= render(folder, "chip-sem-blurred", m.snapshot(now), Beam::Electron, width, height, 8);
    return ok ? 0 : 1;
}
