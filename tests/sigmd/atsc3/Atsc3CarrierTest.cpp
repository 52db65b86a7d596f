/*
 * Rebuilds, carrier by carrier, what an OFDM symbol should hold and compares it with the carrier
 * placement under test. The first test assigns roles in layers, pilot grid, then continual pilots,
 * then reserved tones, with later layers overriding earlier ones except for the extra pilots, and
 * treats what remains as data or null cells. It then places the same cells again through the
 * frequency interleaver and checks that none is lost. The second test walks the allowed geometries
 * and relies on initialisation and placement to object to an inconsistent map. In both, a geometry
 * is initialised before placement and ended afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3_ref_tables.h"

namespace {

// Returns the continual pilot list for an FFT size and its length through n: 48, 96 or 192
// entries. Positions count from the first carrier of the unreduced symbol, so the caller subtracts
// the reduction offset.
const uint16_t* RefCp(int fft, int* n)
{
    *n = 48 << fft;
    return fft == 0 ? ref_cp_8k : fft == 1 ? ref_cp_16k : ref_cp_32k;
}

// Every carrier of a symbol against the positions and amplitudes a receiver expects:
// pilots of the published continual list and the pattern's grid with their reference
// signs, zero reserved tones, and the data cells, counted and in carrier order.
TEST(Atsc3Carriers, PilotsReservedTonesAndDataCells)
{
    // A pattern of -1 marks a preamble geometry, which takes its spacing from dx. Otherwise dx
    // stays 0 and the spacing comes from the pattern table.
    struct Case {
        const char* what;
        int fft, cred, pattern, dx, tr, kind, l, boost;
        float boost_db;
    };
    const Case cases[] = {
        {"8K SP16_2 data, tone reservation", 0, 0, 10, 0, 1, ATSC3_SYM_DATA, 0, 2, 5.3f},
        {"8K SP16_2 odd data symbol", 0, 0, 10, 0, 1, ATSC3_SYM_DATA, 1, 2, 5.3f},
        {"16K SP8_4 Cred 2 data", 1, 2, 7, 0, 0, ATSC3_SYM_DATA, 3, 1, 3.6f},
        {"32K SP24_2 Cred 4, tone reservation", 2, 4, 12, 0, 1, ATSC3_SYM_DATA, 1, 0, 0.0f},
        {"16K SP8_4 boundary, tone reservation (set B)", 1, 2, 7, 0, 1, ATSC3_SYM_BOUNDARY, 0, 3, 6.0f},
        {"8K SP32_4 Cred 1 boundary", 0, 1, 15, 0, 0, ATSC3_SYM_BOUNDARY, 0, 4, 9.7f},
        {"8K preamble Dx 16 first symbol", 0, 4, -1, 16, 0, ATSC3_SYM_PREAMBLE, 0, 0, 5.3f},
        {"32K preamble Dx 3, tone reservation", 2, 1, -1, 3, 1, ATSC3_SYM_PREAMBLE, 0, 0, 1.3f},
    };
    for (const Case& c : cases) {
        atsc3_symbol_geom g;
        ASSERT_EQ(atsc3_geom_init(&g, c.fft, c.cred, c.pattern, c.dx, c.boost_db, c.tr, c.boost), 0) << c.what;
        // Carrier reduction removes 48 << fft carriers per step at the lower edge, so Cred 2 at
        // 16K moves list positions down by 192.
        const int noc = ref_noc[c.fft][c.cred], offset = (48 * c.cred) << c.fft;
        ASSERT_EQ(g.noc, noc);
        std::vector<uint8_t> prbs(static_cast<size_t>(noc)), used(static_cast<size_t>(noc));
        atsc3_pilot_prbs(prbs.data(), noc);
        const int n_data = c.kind == ATSC3_SYM_BOUNDARY ? g.n_sbs : g.n_data;
        std::vector<sigmd_cf32> data(static_cast<size_t>(n_data)), out(static_cast<size_t>(noc));
        // The real part is unique to a cell, so order and duplicates can be seen. The constant
        // imaginary part tells data from pilots, whose imaginary part is zero.
        for (int i = 0; i < n_data; ++i)
            data[static_cast<size_t>(i)] = {100.0f + static_cast<float>(i), 0.5f};
        atsc3_place_carriers(&g, c.kind, c.l, data.data(), prbs.data(), nullptr, 0, 0, out.data(), used.data());

        // Expected map: 1 grid or edge pilot, 2 continual pilot, 3 reserved.
        std::vector<int> role(static_cast<size_t>(noc), 0);
        const int dx = c.pattern < 0 ? c.dx : atsc3_sp_dxdy[c.pattern][0];
        const int dy = c.pattern < 0 ? 1 : atsc3_sp_dxdy[c.pattern][1];
        // A data symbol has a pilot each dx x dy carriers, moved by dx from one symbol to the
        // next. SP16_2 in symbol 1 therefore has period 32 and phase 16: carriers 16, 48, 80.
        // Boundary and preamble symbols use the dense spacing dx with phase 0.
        const int period = c.kind == ATSC3_SYM_DATA ? dx * dy : dx;
        const int phase = c.kind == ATSC3_SYM_DATA ? dx * (c.l % dy) : 0;
        for (int k = 0; k < noc; ++k)
            if (k % period == phase || k == 0 || k == noc - 1)
                role[static_cast<size_t>(k)] = 1;
        int nref = 0;
        const uint16_t* cp = RefCp(c.fft, &nref);
        // Runs after the grid, so a carrier in both takes the continual role and its amplitude.
        // Positions cut off by carrier reduction drop out.
        for (int i = 0; i < nref; ++i) {
            const int k = cp[i] - offset;
            if (k >= 0 && k < noc)
                role[static_cast<size_t>(k)] = 2;
        }
        if (c.pattern >= 0)
            for (int j = 0; j < 3; ++j) {
                // Extra continual pilots of the pattern, already relative to the reduced symbol.
                // Zero means no pilot, and a negative entry applies to even reductions with its
                // magnitude as the position.
                int v = atsc3_cp_extra[c.pattern][c.fft][j];
                // Pattern 15 at 8K uses a number of extras that depends on the reduction: three
                // for Cred 0 and 4, none for 1, one for 2 and two for 3.
                if (c.pattern == 15 && c.fft == 0 && j >= (int[]){3, 0, 1, 2, 3}[c.cred])
                    continue;
                if (v < 0 && (c.cred & 1))
                    continue;
                v = std::abs(v);
                // An extra pilot takes a carrier that is still free and leaves existing pilots as
                // they are.
                if (v > 0 && v < noc && role[static_cast<size_t>(v)] == 0)
                    role[static_cast<size_t>(v)] = 2;
            }
        if (c.tr) {
            // The second tone set replaces the first in boundary and preamble symbols whose pilot
            // spacing is 3, 4 or 8.
            const bool set_b = c.kind != ATSC3_SYM_DATA && (dx == 3 || dx == 4 || dx == 8);
            const uint16_t* tr = c.fft == 0 ? (set_b ? atsc3_tr_carriers_8k[1] : atsc3_tr_carriers_8k[0])
                                 : c.fft == 1 ? (set_b ? atsc3_tr_carriers_16k[1] : atsc3_tr_carriers_16k[0])
                                              : (set_b ? atsc3_tr_carriers_32k[1] : atsc3_tr_carriers_32k[0]);
            // There are 72, 144 or 288 tones by FFT size. They move with the pilot phase, so
            // symbol 1 of SP16_2 has them 16 carriers higher.
            for (int i = 0; i < (72 << c.fft); ++i)
                role[static_cast<size_t>(tr[i] + phase - offset)] = 3;
        }
        // The boost is in decibels of power, so 5.3 dB gives an amplitude of about 1.84.
        const float a_sp = std::pow(10.0f, c.boost_db / 20.0f);
        int wrong = 0, data_pos = 0, free_pos = 0;
        const int free_total = static_cast<int>(std::count(role.begin(), role.end(), 0));
        // A boundary symbol has more free carriers than data cells, and the surplus is split
        // between the two edges. With 11 free and 8 data cells, one null cell would come first and
        // two last.
        const int lead = c.kind == ATSC3_SYM_BOUNDARY ? (free_total - n_data) / 2 : 0;
        for (int k = 0; k < noc; ++k) {
            const sigmd_cf32 v = out[static_cast<size_t>(k)];
            const float sign = prbs[static_cast<size_t>(k)] ? -1.0f : 1.0f;
            switch (role[static_cast<size_t>(k)]) {
            case 1: wrong += std::fabs(v.re - sign * a_sp) > 1e-5f || v.im != 0; break;
            case 2: wrong += std::fabs(v.re - sign * ATSC3_CP_AMPLITUDE) > 1e-5f || v.im != 0; break;
            case 3: wrong += v.re != 0 || v.im != 0; break;
            default:
                if (free_pos >= lead && free_pos < lead + n_data)
                    wrong += v.re != 100.0f + static_cast<float>(data_pos++);
                else
                    wrong += v.re != 0 || v.im != 0;  // null cells of a boundary symbol
                ++free_pos;
            }
        }
        EXPECT_EQ(wrong, 0) << c.what;
        EXPECT_EQ(data_pos, n_data) << c.what;
        if (c.kind == ATSC3_SYM_DATA) {
            EXPECT_EQ(free_total, n_data) << c.what;
            int table = 0;
            for (const auto& r : ref_data_cells)
                if (r[0] == (8192 << c.fft) && r[1] == dx && r[2] == dy)
                    table = r[3 + c.cred];
            // The table counts cells without tone reservation, and the tones come out of the data
            // cells one for one.
            EXPECT_EQ(n_data, table - (c.tr ? 72 << c.fft : 0)) << c.what;
        }
        if (c.kind == ATSC3_SYM_PREAMBLE) {
            int table = 0;
            for (const auto& r : ref_preamble_cells)
                if (r[0] == (8192 << c.fft) && r[3] == dx)
                    table = r[5 + c.cred];
            EXPECT_EQ(n_data, table - (c.tr ? 72 << c.fft : 0)) << c.what;
        }
        // Interleaved placement moves every data cell to exactly one position.
        std::vector<uint16_t> fi(static_cast<size_t>(1 << (13 + c.fft)));
        const uint8_t* perm = c.fft == 0 ? atsc3_fi_perm_8k[0] : c.fft == 1 ? atsc3_fi_perm_16k[0] : atsc3_fi_perm_32k;
        atsc3_fi_addresses(fi.data(), 13 + c.fft, perm);
        atsc3_place_carriers(&g, c.kind, c.l, data.data(), prbs.data(), fi.data(), 77, c.fft == 2, out.data(), used.data());
        // Duplicates collapse in the set, and a cell that landed on a pilot or tone is not
        // collected. A size equal to the data count therefore means no cell was lost or repeated.
        std::set<float> seen;
        for (int k = 0; k < noc; ++k)
            if (role[static_cast<size_t>(k)] == 0 && out[static_cast<size_t>(k)].im == 0.5f)
                seen.insert(out[static_cast<size_t>(k)].re);
        EXPECT_EQ(static_cast<int>(seen.size()), n_data) << c.what;
        atsc3_geom_end(&g);
    }
}

// Every allowed pattern, carrier reduction, tone-reservation setting and symbol phase,
// and every preamble structure: the maps build (no position claimed twice, the data
// count as the layout has it).
TEST(Atsc3Carriers, EveryAllowedGeometryBuilds)
{
    // Counts placed symbols, so that the bound at the end fails if the filters skip most of the
    // geometries.
    int built = 0;
    for (int fft = 0; fft < 3; ++fft) {
        // Buffers sized for the unreduced symbol also serve the reduced ones.
        const int noc_max = ref_noc[fft][0];
        std::vector<uint8_t> prbs(static_cast<size_t>(noc_max)), used(static_cast<size_t>(noc_max));
        std::vector<sigmd_cf32> data(static_cast<size_t>(noc_max)), out(static_cast<size_t>(noc_max));
        atsc3_pilot_prbs(prbs.data(), noc_max);
        for (int pattern = 0; pattern < 16; ++pattern) {
            bool allowed = false;
            // The geometry takes no guard interval, so a pattern is tried if at least one interval
            // allows it.
            for (int gi = 1; gi <= 12; ++gi)
                allowed = allowed || atsc3_sp_allowed(fft, gi, pattern, 0, 0);
            if (!allowed)
                continue;
            for (int cred = 0; cred < 5; ++cred)
                for (int tr = 0; tr < 2; ++tr) {
                    atsc3_symbol_geom g;
                    ASSERT_EQ(atsc3_geom_init(&g, fft, cred, pattern, 0, 0.0f, tr, 2), 0);
                    // The pilot grid repeats after dy symbols, so these values of l cover its
                    // distinct phases.
                    for (int l = 0; l < atsc3_sp_dxdy[pattern][1]; ++l)
                        atsc3_place_carriers(&g, ATSC3_SYM_DATA, l, data.data(), prbs.data(), nullptr, 0, 0, out.data(),
                                             used.data());
                    atsc3_place_carriers(&g, ATSC3_SYM_BOUNDARY, 0, data.data(), prbs.data(), nullptr, 0, 0, out.data(),
                                         used.data());
                    // The dy data symbols plus the boundary symbol: three for SP16_2.
                    built += 1 + atsc3_sp_dxdy[pattern][1];
                    atsc3_geom_end(&g);
                }
        }
    }
    for (const auto& s : atsc3_preamble_structures)
        for (int cred = 0; cred < 5; ++cred)
            for (int tr = 0; tr < 2; ++tr) {
                const int noc = ref_noc[s.fft][cred];
                std::vector<uint8_t> prbs(static_cast<size_t>(noc)), used(static_cast<size_t>(noc));
                std::vector<sigmd_cf32> data(static_cast<size_t>(noc)), out(static_cast<size_t>(noc));
                atsc3_pilot_prbs(prbs.data(), noc);
                atsc3_symbol_geom g;
                ASSERT_EQ(atsc3_geom_init(&g, s.fft, cred, -1, atsc3_dx_list[s.dx_index], s.boost_db, tr, 0), 0);
                atsc3_place_carriers(&g, ATSC3_SYM_PREAMBLE, 0, data.data(), prbs.data(), nullptr, 0, 0, out.data(),
                                     used.data());
                ++built;
                atsc3_geom_end(&g);
            }
    EXPECT_GT(built, 1000);
}

}  // namespace
