// A Microscope driven the way the gateway drives it: settle, operate, settle, at instants given
// in seconds after the instrument was created.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "core/state.hpp"
#include "core/time.hpp"

namespace quorin {

// The state of a new instrument, settled at the instant the fixture's instrument is created.
inline MicroscopeState fresh_state() {
    const Instant t0 = Instant{} + std::chrono::hours(10);
    Microscope m = Microscope::create(t0);
    m.settle(t0);
    return m.snapshot(t0);
}

class MicroscopeFixture : public ::testing::Test {
protected:
    Instant t0 = Instant{} + std::chrono::hours(10);
    Microscope m = Microscope::create(t0);

    Instant at(double s) const { return after(t0, s); }
    template <class Op>
    auto apply(double s, Op&& op) {
        m.settle(at(s));
        auto r = op(at(s));
        m.settle(at(s));
        return r;
    }
    void apply_void(double s, auto&& op) {
        m.settle(at(s));
        op(at(s));
        m.settle(at(s));
    }
    MicroscopeState state(double s) {
        m.settle(at(s));
        return m.snapshot(at(s));
    }
    // Focuses the SEM on the sample and links Z, so the needle may go in.
    void link_in_focus(double s) {
        apply_void(s, [&](Instant t) { m.link_z(t); });
        ColumnUpdate u;
        u.working_distance = state(s).electron.sample_distance;
        ASSERT_TRUE(apply(s, [&](Instant t) { return m.electron.update(u, t); }).ok());
        apply_void(s, [&](Instant t) { m.link_z(t); });
        ASSERT_EQ(m.stage.link, LinkState::Correct);
    }
};

}  // namespace quorin
