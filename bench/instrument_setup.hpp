// Set-up steps the Microscope benchmarks share.
#pragma once

#include "core/state.hpp"

namespace quorin::bench {

// A fresh instrument at `now` with the SEM focused on the sample, Z linked and the needle
// inserted (parked, still travelling in for a few seconds).
inline Microscope with_needle_in(Instant now) {
    Microscope m = Microscope::create(now);
    m.link_z(now);
    ColumnUpdate focus;
    focus.working_distance = m.snapshot(now).electron.sample_distance;
    (void)m.electron.update(focus, now);
    m.link_z(now);
    (void)m.insert_needle(now);
    return m;
}

}  // namespace quorin::bench
