#include "core/gateway.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "core/apply.hpp"
#include "core/numeric.hpp"

namespace quorin {

namespace {

constexpr std::uint64_t kAllEntries = std::numeric_limits<std::uint64_t>::max();

// The error an internal failure is answered with.
SimError internal_error(const char* what) { return SimError::message(std::string("模拟器内部错误：") + what); }

// Runs `body`, turning anything it throws into an internal error.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return internal_error("内存不足");
    } catch (const std::exception& e) {
        return internal_error(e.what());
    } catch (...) {
        return internal_error("未知错误");
    }
}

// `t` moved on by `d`, saturating at the far future (`d` is never negative here).
Instant plus(Instant t, Duration d) {
    if (d <= Duration::zero()) return t;
    if (t.time_since_epoch() > Duration::max() - d) return Instant(Duration::max());
    return t + d;
}

// `d` grown by `e`, saturating.
Duration grow(Duration d, Duration e) {
    if (e <= Duration::zero()) return d;
    if (d > Duration::max() - e) return Duration::max();
    return d + e;
}

}  // namespace


// ---- replies ---------------------------------------------------------------------------------

std::optional<Image> Reply::into_image() && {
    if (auto* img = std::get_if<Image>(&value)) return std::move(*img);
    return std::nullopt;
}

MicroscopeState Reply::into_state() && {
    if (auto* img = std::get_if<Image>(&value)) return std::move(img->state);
    return std::move(std::get<MicroscopeState>(value));
}

// ---- construction and the clock --------------------------------------------------------------

Gateway::Gateway(Microscope simulator, const GpuOpener& open_gpu, double max_skip)
    : gpu_(renderer::choose(std::getenv("QUORIN_RENDERER"), open_gpu)), max_skip_(max_skip), sim_(std::move(simulator)) {
    log_ = session::begin(Clock::now(), std::nullopt);
}

std::shared_ptr<Gateway> Gateway::create(const GpuOpener& open_gpu) {
    return std::make_shared<Gateway>(Microscope::create(Clock::now()), open_gpu);
}

std::string Gateway::renderer() const { return renderer::describe(gpu_); }

Instant Gateway::now() const {
    const Instant t = Clock::now();
    std::lock_guard lock(skew_mutex_);
    return plus(t, skew_);
}

Duration Gateway::skew() const {
    std::lock_guard lock(skew_mutex_);
    return skew_;
}

Instant Gateway::advance(Instant at) {
    last_instant_ = std::max(last_instant_, at);
    return last_instant_;
}

Result<MicroscopeState> Gateway::snapshot(Instant at, Instant* taken) {
    return guarded([&]() -> Result<MicroscopeState> {
        std::lock_guard lock(sim_mutex_);
        const Instant t = advance(at);
        if (taken) *taken = t;
        sim_.settle(t);
        return sim_.snapshot(t);
    });
}

// ---- submit ----------------------------------------------------------------------------------

Result<Reply> Gateway::submit(Operation op) {
    const Instant at = now();
    return guarded([&]() -> Result<Reply> {
        if (!all_finite(op)) {
            // Refused before it is applied or logged: only a remote client can send one, and
            // a log entry holding it could not be read back. The text is what applying it
            // would say, tried on a scratch copy of the simulator: the number's own range, or
            // the state's refusal where that comes first. A frame request is checked as a
            // grab checks it.
            std::lock_guard lock(sim_mutex_);
            Microscope scratch = sim_;
            const Instant t = advance(at);
            scratch.settle(t);
            Status tried = session::apply(scratch, op, t);
            if (!tried) return std::move(tried).error();
            if (const auto* grab = std::get_if<op::GrabImage>(&op)) {
                scratch.settle(t);
                if (auto resolved = grab->request.resolve(scratch.snapshot(t)); !resolved)
                    return std::move(resolved).error();
            }
            if (auto e = first_non_finite(op)) return *e;
        }
        if (std::holds_alternative<op::GetState>(op)) {
            QUORIN_TRY_ASSIGN(state, snapshot(at));
            return Reply{std::move(state)};
        }
        if (std::holds_alternative<op::FastForward>(op)) return fast_forward(std::move(op), at);
        if (std::holds_alternative<op::AutoFunction>(op)) return auto_function(op, at);
        if (const auto* grab = std::get_if<op::GrabImage>(&op)) return grab_image(grab->request, at);
        return record(std::move(op), at);
    });
}

Result<Reply> Gateway::record(Operation op, Instant at) {
    std::shared_lock gate(gate_);
    std::lock_guard lock(sim_mutex_);
    return record_locked(std::move(op), at);
}

Result<Reply> Gateway::record_locked(Operation op, Instant at) {
    const Instant t = advance(at);
    {
        // Room for the entry before anything is applied, so an applied operation is always
        // logged.
        std::lock_guard log(log_mutex_);
        session::make_room(log_);
    }

    Status applied;
    // The state the operation left; when it could not be taken, the log holds a zero stage pose
    // and angle and no touch.
    MicroscopeState state;
    try {
        sim_.settle(t);
        applied = session::apply(sim_, op, t);
        sim_.settle(t);
        state = sim_.snapshot(t);
    } catch (const std::bad_alloc&) {
        if (applied) applied = internal_error("内存不足");
    } catch (const std::exception& e) {
        if (applied) applied = internal_error(e.what());
    } catch (...) {
        if (applied) applied = internal_error("未知错误");
    }

    // A frame of the beam whose settings an operation set, traced meanwhile, is out of date.
    if (applied)
        if (const std::optional<Beam> beam = changed_beam(op)) beam_changes_[*beam == Beam::Ion ? 1 : 0].fetch_add(1);
    {
        std::lock_guard log(log_mutex_);
        session::log(log_, t, std::move(op), applied, state);
    }
    if (!applied) return std::move(applied).error();
    return Reply{std::move(state)};
}

Result<Reply> Gateway::fast_forward(Operation op, Instant at) {
    const auto& which = std::get<op::FastForward>(op).which;
    std::shared_lock gate(gate_);
    std::lock_guard lock(sim_mutex_);
    const Instant t = advance(at);
    sim_.settle(t);
    const std::optional<double> d = sim_.time_to_finish(which, t);
    if (!d) return Reply{sim_.snapshot(t)};
    // The whole skip happens under the simulator lock: a second fast_forward waiting for it
    // finds the processes finished and skips nothing more.
    const Duration skip = seconds(*d);
    {
        std::lock_guard skew(skew_mutex_);
        const double total = std::chrono::duration<double>(skew_).count() + *d;
        if (!(total <= max_skip_)) return SimError::out_of_range("fast_forward", total, 0, max_skip_);
        skew_ = grow(skew_, skip);
    }
    return record_locked(std::move(op), plus(t, skip));
}

Result<Reply> Gateway::auto_function(const Operation& op, Instant at) {
    const auto& a = std::get<op::AutoFunction>(op);
    QUORIN_TRY_ASSIGN(state, snapshot(at));
    // Every trial frame has noise seed 0 and one size: its deviates are worked out once, before
    // the trial frames are rendered side by side.
    const imaging::NoiseDeviates deviates =
        on_gpu() ? imaging::NoiseDeviates{}
                 : imaging::noise_deviates(std::size_t{autofunction::kTrialWidth} * autofunction::kTrialHeight, 0);
    autofunction::RenderFn trial = [this, &deviates](const MicroscopeState& s, const ImageRequest& r) {
        Result<Image> img = render(s, r, 0, CacheSlot::Trial, &deviates);
        if (!img) throw std::runtime_error(img.error().display());
        return std::move(img).value();
    };
    // A beam that is not imaging is answered with the refusal; nothing is applied or logged.
    QUORIN_TRY_ASSIGN(update, autofunction::run(a.function, a.beam, state, trial));
    return record(op::SetBeam{a.beam, std::move(update)}, now());
}

Result<Reply> Gateway::grab_image(const ImageRequest& request, Instant at) {
    // A grab whose beam is set anew while its frame is traced is already out of date: its
    // trace stops, and the grab starts once more from a snapshot taken now, which shows the
    // new settings. The second time it runs to the end.
    const std::size_t b = request.beam == Beam::Ion ? 1 : 0;
    const std::atomic<std::uint64_t>& changes = beam_changes_[b];
    std::optional<std::uint64_t> frame;  // one number per grab, taken once its request resolves
    Instant taken;
    for (int attempt = 0;; ++attempt) {
        const std::uint64_t seen = changes.load();
        // The first grab of new settings is the one someone waits for: it goes ahead.
        const bool changed = beam_changes_grabbed_[b].exchange(seen) != seen;
        const imaging::TraceStop stop = attempt == 0 ? imaging::TraceStop{&changes, seen} : imaging::TraceStop{};
        QUORIN_TRY_ASSIGN(state, snapshot(attempt == 0 ? at : now(), &taken));
        QUORIN_TRY_ASSIGN(resolved, request.resolve(state));
        if (!frame) frame = frame_counter_.fetch_add(1);
        const auto make = [&] { return make_frame(state, resolved, *frame, CacheSlot::Live, nullptr, stop); };
        QUORIN_TRY_ASSIGN(image, changed ? first_after_change_.execute(make) : make());
        if (image) {
            image->time = seconds_since_epoch(taken);
            return Reply{std::move(*image)};
        }
    }
}

// ---- frames ----------------------------------------------------------------------------------

bool Gateway::on_gpu() const { return renderer::usable(gpu_); }

Result<std::optional<Image>> Gateway::make_frame(const MicroscopeState& state, const ImageRequest& request,
                                                 std::uint64_t frame, CacheSlot slot,
                                                 const imaging::NoiseDeviates* made, imaging::TraceStop stop) const {
    return guarded([&]() -> Result<std::optional<Image>> {
        if (on_gpu()) {
            // A frame the device fails is made on the CPU below; after the device is lost,
            // every frame is.
            if (Result<Image> img = gpu_->render(state, request, frame)) return std::optional<Image>(std::move(*img));
        }
        const Signal signal = signal_cache::clean_signal(cache_, state, request, slot, stop);
        if (!signal) return std::optional<Image>();
        return std::optional<Image>(imaging::add_noise(state, request, *signal, frame, made));
    });
}

Result<Image> Gateway::render(const MicroscopeState& state, const ImageRequest& request, std::uint64_t frame,
                              CacheSlot slot, const imaging::NoiseDeviates* made) const {
    Result<std::optional<Image>> image = make_frame(state, request, frame, slot, made, {});
    if (!image) return std::move(image).error();
    // Without a stop the frame is always made.
    return std::move(image).value().value();
}

Result<Image> Gateway::preview_image(const ImageRequest& request) {
    const Instant at = now();
    return guarded([&]() -> Result<Image> {
        Instant taken;
        QUORIN_TRY_ASSIGN(state, snapshot(at, &taken));
        BeamState& b = request.beam == Beam::Ion ? state.ion : state.electron;
        // Blanking alone is ignored: the preview scans whenever the beam can.
        b.active =
            quorin::state::beam_can_scan(b.on, b.switching, state.systems.chamber_pressure, state.systems.sleeping);
        QUORIN_TRY_ASSIGN(resolved, request.resolve(state));
        const std::uint64_t frame = frame_counter_.fetch_add(1);
        QUORIN_TRY_ASSIGN(image, render(state, resolved, frame));
        image.time = seconds_since_epoch(taken);
        return image;
    });
}

// ---- restore ---------------------------------------------------------------------------------

Status Gateway::restore(const Recording& recording, std::uint64_t upto) {
    return guarded([&]() -> Status {
        std::unique_lock gate(gate_);
        return restore_gated(recording, upto);
    });
}

Status Gateway::restore_gated(const Recording& recording, std::uint64_t upto) {
    struct Flag {
        std::atomic<bool>& f;
        explicit Flag(std::atomic<bool>& flag) : f(flag) { f = true; }
        ~Flag() { f = false; }
    } flag(restoring_);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(upto, recording.ops.size()));
    const std::span<const Recorded> entries(recording.ops.data(), n);
    const Instant at = now();

    // The new start lies the last replayed entry's time before now (now itself when that
    // cannot be represented).
    Instant start = at;
    if (n > 0)
        if (const auto last = session::entry_duration(entries[n - 1].t))
            start = session::checked_sub(at, *last).value_or(at);
    QUORIN_TRY_ASSIGN(replayed, session::replay(entries, start));
    // The latest instant the replay gave the simulator: later requests never go before it.
    Instant latest = at;
    for (const Recorded& e : entries)
        if (const auto t = session::entry_instant(start, e.t)) latest = std::max(latest, *t);

    Session fresh = session::begin(start, recording.scenario, entries);

    // The old simulator and log are released after the locks.
    Microscope old_sim = std::move(replayed);
    Session old_log;
    {
        std::lock_guard lock(sim_mutex_);
        std::swap(sim_, old_sim);
        last_instant_ = latest;
        {
            std::lock_guard log(log_mutex_);
            std::swap(log_, fresh);
        }
        cache_.clear();
    }
    old_log = std::move(fresh);
    return {};
}

// ---- queries ---------------------------------------------------------------------------------

Result<Presets> Gateway::presets(Beam beam) const {
    return guarded([&]() -> Result<Presets> {
        std::lock_guard lock(sim_mutex_);
        return column::presets(beam, sim_.machine.ion_source);
    });
}

Result<ChamberLayout> Gateway::chamber_layout() const {
    return guarded([&]() -> Result<ChamberLayout> {
        ChamberLayout layout;
        {
            std::lock_guard lock(sim_mutex_);
            layout.holder = specimen::layout(sim_.scene->specimen);
        }
        layout.gis_axis = gateway::kGisAxis;
        layout.gis_tip = gateway::kGisTip;
        layout.needle_axis = gateway::kNeedleAxis;
        return layout;
    });
}

Result<std::vector<AppFileInfo>> Gateway::application_files() {
    return guarded([&]() -> Result<std::vector<AppFileInfo>> {
        QUORIN_TRY_ASSIGN(state, snapshot(now()));
        return application::list(state.ion.species.value_or(IonSpecies::Xe));
    });
}

Result<std::optional<Thinnest>> Gateway::thinnest_at_centre() {
    return guarded([&]() -> Result<std::optional<Thinnest>> {
        QUORIN_TRY_ASSIGN(state, snapshot(now()));
        return state::thinnest_at_centre(state);
    });
}

Result<std::vector<PatternEstimate>> Gateway::estimate_patterning(const std::vector<Pattern>& patterns) {
    const Instant at = now();
    return guarded([&]() -> Result<std::vector<PatternEstimate>> {
        // Planning many patterns takes long: it runs on a copy, so that frames and operations
        // do not wait for it. The copy shares the scene; the estimate is the same.
        std::optional<Microscope> copy;
        Instant t;
        {
            std::lock_guard lock(sim_mutex_);
            t = advance(at);
            sim_.settle(t);
            copy.emplace(sim_);
        }
        return copy->estimate_patterning(patterns, t);
    });
}

// ---- training and the log --------------------------------------------------------------------

Result<MicroscopeState> Gateway::start_training(ScenarioId scenario) {
    return guarded([&]() -> Result<MicroscopeState> {
        {
            std::unique_lock gate(gate_);
            Machine machine;
            {
                std::lock_guard lock(sim_mutex_);
                machine = sim_.machine;
            }
            const Recording rec{session::kRecordingVersion, scenario, session::scenario_start(scenario, machine)};
            QUORIN_TRY(restore_gated(rec, kAllEntries));
        }
        return snapshot(now());
    });
}

void Gateway::stop_training() {
    std::lock_guard log(log_mutex_);
    log_.scenario.reset();
}

Session Gateway::copy_log() const {
    std::lock_guard log(log_mutex_);
    return log_;
}

Result<std::optional<TrainingStatus>> Gateway::training() {
    return guarded([&]() -> Result<std::optional<TrainingStatus>> {
        QUORIN_TRY_ASSIGN(state, snapshot(now()));
        const Session copy = copy_log();
        if (!copy.scenario) return std::optional<TrainingStatus>{};
        const std::vector<Recorded> entries = session::entries(copy);
        return std::optional<TrainingStatus>{
            TrainingStatus{training::info(*copy.scenario), training::evaluate(*copy.scenario, state, entries)}};
    });
}

Result<Recording> Gateway::recording() const {
    return guarded([&]() -> Result<Recording> {
        return session::recording(copy_log());
    });
}

}  // namespace quorin
