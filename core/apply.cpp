/*
 * Routes an Operation to the Microscope method that carries it out, by visiting the variant and
 * choosing a branch at compile time from the type it holds. Methods that report a Status have it
 * handed back unchanged; after those called for their effect alone, the branch returns an empty
 * Status, which means success. No state is kept between calls, and `now` is passed on to the
 * methods that take a time.
 */
#include "core/apply.hpp"

#include <type_traits>

namespace quorin::session {

namespace {

// Depends on the template parameter so that the static_assert using it is judged only when that
// branch is instantiated for some type. While every operation has a branch it is never
// instantiated, hence maybe_unused.
template <class>
[[maybe_unused]] inline constexpr bool kUnhandled = false;

}  // namespace

Status apply(Microscope& m, const Operation& op, Instant now) {
    // The visitor takes its argument as a const reference, so the type is stripped of both before
    // the comparisons; otherwise no is_same_v test would match.
    return std::visit(
        [&](const auto& o) -> Status {
            using T = std::remove_cvref_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::GetState> || std::is_same_v<T, op::FastForward> ||
                          std::is_same_v<T, op::GrabImage>) {
                // Listed by name although nothing happens, because an operation without a branch
                // would run into the static_assert at the end.
                return {};
            } else if constexpr (std::is_same_v<T, op::MoveStage>) {
                return m.move_stage(o.move, now);
            } else if constexpr (std::is_same_v<T, op::StopStage>) {
                m.stop_stage(now);
                return {};
            } else if constexpr (std::is_same_v<T, op::LinkZ>) {
                m.link_z(now);
                return {};
            } else if constexpr (std::is_same_v<T, op::SetPretilt>) {
                return m.set_pretilt(o.pretilt);
            } else if constexpr (std::is_same_v<T, op::SetBeam>) {
                return m.set_beam(o.beam, o.update, now);
            } else if constexpr (std::is_same_v<T, op::SetFocus>) {
                // Focus is a beam update with one field set. Going through set_beam gives it the
                // same handling as a SetBeam that carries just a working distance, and the fields
                // left unset ask for no change.
                ColumnUpdate u;
                u.working_distance = o.working_distance;
                return m.set_beam(o.beam, u, now);
            } else if constexpr (std::is_same_v<T, op::SetFieldWidth>) {
                ColumnUpdate u;
                u.horizontal_field_width = o.horizontal_field_width;
                return m.set_beam(o.beam, u, now);
            } else if constexpr (std::is_same_v<T, op::StartPatterning>) {
                return m.start_patterning(o.patterns, o.speed, now);
            } else if constexpr (std::is_same_v<T, op::StopPatterning>) {
                m.stop_patterning(now);
                return {};
            } else if constexpr (std::is_same_v<T, op::NeedleInsert>) {
                return m.insert_needle(now);
            } else if constexpr (std::is_same_v<T, op::NeedleRetract>) {
                m.needle_retract(now);
                return {};
            } else if constexpr (std::is_same_v<T, op::NeedleStop>) {
                m.needle_stop(now);
                return {};
            } else if constexpr (std::is_same_v<T, op::NeedleMove>) {
                return m.move_needle(o.x, o.y, o.z, o.relative, now);
            } else if constexpr (std::is_same_v<T, op::NeedleRotate>) {
                return m.needle_rotate(o.rotation);
            } else if constexpr (std::is_same_v<T, op::NeedleAdaptor>) {
                return m.needle_adaptor(o.on);
            } else if constexpr (std::is_same_v<T, op::LiftOut>) {
                return m.lift_out(now);
            } else if constexpr (std::is_same_v<T, op::PlaceDown>) {
                return m.place_down(now);
            } else if constexpr (std::is_same_v<T, op::SetGas>) {
                return m.set_gas(o.gas, o.update, now);
            } else if constexpr (std::is_same_v<T, op::SputterCoat>) {
                return m.sputter_coat(o.seconds, o.current_ma);
            } else if constexpr (std::is_same_v<T, op::SetMachine>) {
                return m.set_machine(o.machine, now);
            } else if constexpr (std::is_same_v<T, op::Pump>) {
                m.pump(now);
                return {};
            } else if constexpr (std::is_same_v<T, op::Vent>) {
                return m.vent(now);
            } else if constexpr (std::is_same_v<T, op::SetCryo>) {
                return m.set_cryo(o.update, now);
            } else if constexpr (std::is_same_v<T, op::Sleep>) {
                // Sleep and WakeUp share one method and differ in the flag alone.
                m.set_sleep(true, now);
                return {};
            } else if constexpr (std::is_same_v<T, op::WakeUp>) {
                m.set_sleep(false, now);
                return {};
            } else if constexpr (std::is_same_v<T, op::HomeStage>) {
                return m.home_stage(now);
            } else if constexpr (std::is_same_v<T, op::SetSamples>) {
                return m.set_samples(o.samples, o.clear_edits, now);
            } else if constexpr (std::is_same_v<T, op::AutoFunction>) {
                // Returned without touching `m`. The result of an automatic adjustment is a
                // ColumnUpdate, which can reach the instrument through set_beam.
                return SimError::refused(kAutoFunctionRefused);
            } else {
                // Adding an alternative to Operation stops the build here until it gets a branch
                // above.
                static_assert(kUnhandled<T>, "every operation is applied or answered");
            }
        },
        op);
}

}  // namespace quorin::session
