// The lanes' exp against std::exp, bit for bit, over millions of arguments; its table against
// the one in the loaded C library; and the check that lets the lanes run holds here, so the
// lanes are what the frames use on this machine.
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/specimen/lane_exp.hpp"

namespace quorin::specimen {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

bool has_four_lanes() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool has_eight_lanes() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq"); }

// Whether the table's bytes appear, as they are, in a loaded libm.
bool table_in_libm(const std::array<std::uint64_t, 256>& tab) {
    struct Search {
        const std::byte* first;
        const std::byte* last;
        bool found = false;
        bool saw_libm = false;
    };
    Search s{reinterpret_cast<const std::byte*>(tab.data()), reinterpret_cast<const std::byte*>(tab.data() + tab.size())};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libm.so") == nullptr) return 0;
            s.saw_libm = true;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_R)) continue;
                const auto* begin = reinterpret_cast<const std::byte*>(info->dlpi_addr + ph.p_vaddr);
                const auto* end = begin + ph.p_filesz;
                if (std::search(begin, end, s.first, s.last) != end) s.found = true;
            }
            return 0;
        },
        &s);
    return s.saw_libm && s.found;
}

// Arguments for e^x, about four million: the ice's own (−max(bar, 0)/8e-6 for bar distances
// from −0.1 mm to 1.6 mm), [-750, 0] densely, every table entry across the main path,
// small arguments at every scale, doubles of random bits and the edges of exp's paths.
std::vector<double> arguments() {
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x;
    for (int i = 0; i < 1000000; ++i) {
        const double bar = -1e-4 + 1.7e-3 * unit(rng);
        x.push_back(-std::max(bar, 0.0) / 8e-6);
    }
    for (int i = 0; i < 1000000; ++i) x.push_back(-750.0 * (i + unit(rng)) / 1000000);
    const double n_over_ln2 = 0x1.71547652b82fep0 * 128;
    std::uniform_int_distribution<int> k(-128 * 512, 128 * 512);
    for (int i = 0; i < 1000000; ++i) x.push_back((k(rng) + (unit(rng) - 0.5)) / n_over_ln2);
    std::uniform_int_distribution<int> scale(-70, 12);
    for (int i = 0; i < 500000; ++i) x.push_back(std::ldexp(1.0 + unit(rng), scale(rng)) * (rng() & 1 ? -1 : 1));
    for (int i = 0; i < 500000; ++i) x.push_back(std::bit_cast<double>(rng()));
    const double inf = std::numeric_limits<double>::infinity();
    for (const double e : {0.0, 0x1p-54, 512.0, 1024.0, 0x1p-1074, 708.0, 709.782712893384, 745.1332191019411}) {
        for (double s : {e, -e}) {
            double below = s, above = s;
            for (int step = 0; step < 8; ++step) {
                x.push_back(below);
                x.push_back(above);
                below = std::nextafter(below, -inf);
                above = std::nextafter(above, inf);
            }
        }
    }
    // Arguments on which exp would round otherwise were r2·(r·C3 + C2) + (tail + r) not fused
    // (the first six) or scale·tmp + scale not fused.
    for (const double e : {-0x1.c8e91e5a3670bp+8, -0x1.0cbfce8e0663cp+8, -0x1.473339bcfd2dcp+8, -0x1.bd8e0b4587e87p+8,
                           0x1.d05d4889da796p+8, 0x1.df5e3d4f12248p+8, -0x1.84f09f0c5fd22p+8, 0x1.1b2a0a4449db2p+8})
        x.push_back(e);
    for (const double e : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()})
        x.push_back(e);
    x.resize((x.size() + 7) / 8 * 8, 0.0);
    return x;
}

// The arguments whose lane value differs from std::exp's, the first few of them described.
template <typename Lanes>
std::string differences(Lanes lanes) {
    const std::vector<double> x = arguments();
    std::vector<double> y(x.size());
    lanes(x.data(), y.data(), x.size());
    std::ostringstream out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        if (bits(y[i]) == bits(want)) continue;
        if (++count <= 5)
            out << std::hexfloat << "exp(" << x[i] << "): lanes " << y[i] << ", std::exp " << want << "\n";
    }
    if (count > 0) out << count << " of " << x.size() << " differ";
    return out.str();
}

TEST(LaneExp, TableIsTheLoadedLibmsOwn) {
    const auto& tab = lane_exp::table();
    // Entry 0 is 2^0 = 1 with no remainder; entry 64 is √2's.
    EXPECT_EQ(tab[0], 0u);
    EXPECT_EQ(tab[1], bits(1.0));
    EXPECT_EQ(std::bit_cast<double>(tab[129] + (std::uint64_t{64} << 45)), std::sqrt(2.0));
    EXPECT_TRUE(table_in_libm(tab)) << "the derived table of 2^(k/128) is not the C library's";
}

TEST(LaneExp, LanesAreExactOnThisMachine) {
    // This machine has AVX-512 and its C library the exp the lanes follow: the frames must use
    // the lanes here, not quietly fall back to std::exp.
    ASSERT_TRUE(has_four_lanes());
    EXPECT_TRUE(lane_exp::four_lanes_exact());
    if (has_eight_lanes()) {
        EXPECT_TRUE(lane_exp::eight_lanes_exact());
    }
}

TEST(LaneExp, FourLanesAreStdExpBitForBit) {
    if (!has_four_lanes()) GTEST_SKIP() << "no AVX2 and FMA";
    EXPECT_EQ(differences(lane_exp::exp4), "");
}

TEST(LaneExp, EightLanesAreStdExpBitForBit) {
    if (!has_eight_lanes()) GTEST_SKIP() << "no AVX-512";
    EXPECT_EQ(differences(lane_exp::exp8), "");
}

}  // namespace
}  // namespace quorin::specimen
