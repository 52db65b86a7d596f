// A valid parameter record for the ATSC 3.0 tests, with its arrays.
#pragma once

#include <cstring>
#include <vector>

#include "atsc3/atsc3_mod_params.h"

namespace atsc3_test {

inline atsc3_plp_params Plp(int id)
{
    atsc3_plp_params q{};
    q.plp_id = static_cast<uint8_t>(id);
    q.mod = 3;
    q.coderate = 8;
    q.inner_code_length = 1;
    q.num_subslices = 1;
    q.subslice_interval = 1;
    q.hti_num_ti_blocks = 1;
    q.hti_num_fec_blocks_max = 1;
    q.hti_num_fec_blocks = 1;
    q.plp_size = -1;
    q.plp_start = -1;
    return q;
}

// A valid record: 6 MHz, preamble 8K GI1 Dx 16, one 8K GI1 SP16_2 subframe of 20
// symbols, one 256QAM 10/15 64800-bit PLP.
struct Record {
    atsc3_mod_params p;
    std::vector<atsc3_subframe_params> sf;
    std::vector<std::vector<atsc3_plp_params>> plps;

    explicit Record(int subframes = 1)
    {
        std::memset(&p, 0, sizeof p);
        sigmd_mod_default_params(&atsc3_modulator, &p);
        p.h.write_cb = [](void*, const void*, int, const void*) {};  // tests that look at the output set their own
        p.preamble_guard_interval = 1;
        p.preamble_dx = 5;
        sf.resize(static_cast<size_t>(subframes));
        plps.resize(static_cast<size_t>(subframes));
        for (int s = 0; s < subframes; ++s) {
            atsc3_subframe_params& f = sf[static_cast<size_t>(s)];
            std::memset(&f, 0, sizeof f);
            f.guard_interval = 1;
            f.pilot_pattern = 10;
            f.num_ofdm_symbols = 20;
            f.frequency_interleaver = 1;
            plps[static_cast<size_t>(s)] = {Plp(s)};
        }
        Attach();
    }
    Record(const Record&) = delete;
    void Attach()
    {
        p.num_subframes = static_cast<int32_t>(sf.size());
        p.subframes = sf.data();
        for (size_t s = 0; s < sf.size(); ++s) {
            sf[s].num_plps = static_cast<int32_t>(plps[s].size());
            sf[s].plps = plps[s].data();
        }
    }
    atsc3_plp_params& P(int s, int k) { return plps[static_cast<size_t>(s)][static_cast<size_t>(k)]; }
};

}  // namespace atsc3_test
