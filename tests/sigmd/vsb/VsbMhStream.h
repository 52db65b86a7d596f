// Test-side ATSC-M/H material: a group template of the test's own (the standard's is
// not at hand) and transport streams that lock the M/H input stage.
#pragma once

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vsb/vsb_mh.h"

namespace vsb_mh_test {

using MhBytes = std::vector<uint8_t>;

constexpr int kMhPid = 0x1FF0;
constexpr int kMhPlainPid = 0x0100;

// Branch of byte k of the packet that holds row r (packet 119 + r since lock).
inline int MhBranch(int r, int k) { return static_cast<int>((207LL * (119 + r) + k) % 52); }

// Rows 10..15 carry 12 trellis-initialisation bytes each (branches 0..2, which leave
// the interleaver first); every row has 20 placeholders on branches 20 and up.
inline std::unique_ptr<vsb_mh_template> MhTestTemplate(int init_state)
{
    auto t = std::make_unique<vsb_mh_template>();
    std::memset(t.get(), 0, sizeof *t);
    t->init_state = static_cast<uint8_t>(init_state);
    for (int r = 0; r < VSB_MH_ROWS; ++r) {
        int parity = 0, init = 0;
        for (int k = 0; k < 207; ++k) {
            const int b = MhBranch(r, k);
            if (parity < 20 && b >= 20 && b % 3 == 0) {
                t->type[r][k] = VSB_MH_PLACEHOLDER;
                ++parity;
            } else if (r >= 10 && r < 16 && init < 12 && b <= 2) {
                t->type[r][k] = VSB_MH_TRELLIS_INIT;
                ++init;
            }
        }
        if (parity != 20)
            return nullptr;
    }
    return t;
}

inline MhBytes MhPacket(std::mt19937& rng, int pid)
{
    MhBytes p(188);
    for (auto& b : p)
        b = static_cast<uint8_t>(rng());
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    return p;
}

inline void MhSign(MhBytes& p, int type)
{
    const vsb_mh_signature& g = vsb_mh_signatures[type];
    for (int i = 0; i < g.count; ++i)
        p[static_cast<size_t>(1 + g.pos[i])] = g.value[i];
}

// A stream locked at its first packet: signature packets at counter 0 (unless the
// field is listed in `unsigned_fields`), the M/H identifier at counters 119 and 275
// (unless `foreign_id`), plain packets of another identifier elsewhere.
inline std::vector<MhBytes> MhStream(int packets, int type, bool foreign_id = false, int unsigned_from = 1 << 30)
{
    std::mt19937 rng(11);
    std::vector<MhBytes> v;
    for (int c = 0; c < packets; ++c) {
        const int n = c % 312, pos = (n + 37) % 156;
        const bool mh_slot = pos < VSB_MH_ROWS;
        MhBytes p = MhPacket(rng, mh_slot || n == 0 ? kMhPid : kMhPlainPid);
        if ((n == 119 || n == 275) && foreign_id)
            p[1] = static_cast<uint8_t>(kMhPlainPid >> 8), p[2] = kMhPlainPid & 0xFF;
        if (n == 0 && c < unsigned_from)
            MhSign(p, type);
        v.push_back(p);
    }
    return v;
}

}  // namespace vsb_mh_test
