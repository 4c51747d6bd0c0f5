// Reading JSON text: one object of n keys (as a saved list, a recording or a command argument
// of that size would hold). The cost per key stays flat when reading is linear in the keys.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"

namespace {

std::string object_of(int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

void BM_ParseObject(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    const std::string text = object_of(n);
    for (auto _ : st) {
        auto r = quorin::json::parse(text);
        benchmark::DoNotOptimize(r.ok());
    }
    st.counters["ns_per_key"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(st.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_ParseObject)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
