// The DVB-S2 tests' own receiver for clean modulator output, and what feeds it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_tables.h"
#include "fec/dvb_outer.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_ts.h"

namespace dvbs2test {

using cf = std::complex<float>;

struct Frames {
    std::vector<std::vector<uint8_t>> frames;
};

inline void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* f = static_cast<Frames*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    f->frames.emplace_back(b, b + length);
}

inline dvbs2_mod_params Params(int format, int modcod, int pilots)
{
    dvbs2_mod_params p{};
    sigmd_mod_default_params(&dvbs2_modulator, &p);
    p.h.output_format = format;
    p.h.level = 0.5f;
    p.modcod = modcod;
    p.pilots = pilots;
    p.pl_scrambling_code = 5;
    return p;
}

using Handle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

/// Framed records (input modes 1 and 2) of baseband frames, PLS code b.
inline std::vector<uint8_t> Framed(const std::vector<std::vector<uint8_t>>& bbframes, int mode, int b, int first_counter,
                            const std::vector<int>& skip = {})
{
    std::vector<uint8_t> out;
    int counter = first_counter;
    for (const auto& bb : bbframes) {
        while (std::find(skip.begin(), skip.end(), counter) != skip.end())
            ++counter;
        out.push_back(0xB8);
        if (mode == 1) {
            out.push_back(static_cast<uint8_t>((b & 0x80) | ((b & 3) << 5) | ((b >> 2) & 0x1F)));
        } else {
            out.push_back(static_cast<uint8_t>((b << 1) | (b >> 7)));
            out.push_back(0xFF);
            out.push_back(static_cast<uint8_t>(counter++));
        }
        out.insert(out.end(), bb.begin(), bb.end());
    }
    return out;
}

inline Frames Modulate(dvbs2_mod_params p, const std::vector<uint8_t>& input, int chunk = 1000)
{
    Frames out;
    p.h.opaque = &out;
    p.h.write_cb = Collect;
    Handle h(sigmd_mod_open(&dvbs2_modulator, &p));
    EXPECT_TRUE(h);
    if (!h)
        return out;
    for (size_t done = 0; done < input.size();) {
        const int n = static_cast<int>(std::min<size_t>(size_t(chunk), input.size() - done));
        EXPECT_EQ(sigmd_mod_write(h.get(), 0, input.data() + done, n), n);
        done += static_cast<size_t>(n);
    }
    return out;
}

inline std::vector<cf> Symbols(const std::vector<uint8_t>& frame)
{
    std::vector<cf> s(frame.size() / sizeof(cf));
    std::memcpy(s.data(), frame.data(), s.size() * sizeof(cf));
    return s;
}

inline int BitsOf(int type)
{
    return type <= DVBS2_TYPE_256APSK ? type + 2 : 1;
}

inline cf Rotation(int r)
{
    static const cf k[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    return k[r & 3];
}

// The standard's pi/2-BPSK: even positions (1+j)/sqrt2 for bit 0, odd (-1+j)/sqrt2,
// the bit 1 points opposite.
inline cf Pi2Bpsk(int bit, int position)
{
    const float a = 1.0f / std::sqrt(2.0f);
    const cf p = position & 1 ? cf(-a, a) : cf(a, a);
    return bit ? -p : p;
}

// The test's receiver for clean float frames: removes the PL scrambling, skips the
// pilots, finds the nearest point, undoes the bit interleaver, decodes the code and
// the baseband scrambling. Empty when the code does not decode.
inline std::vector<uint8_t> DecodeFrame(const std::vector<cf>& f, int modcod, int pilots, float level, int scrambling_code)
{
    const dvbs2_modcod_row& row = dvbs2_modcod_table[modcod];
    const ldpc_code* code = &dvbs2_ldpc_codes[row.code];
    int n_bytes = 0, k_bytes = 0;
    const int k_bch = dvbs2_fec_get_sizes(&n_bytes, &k_bytes, code);
    const int n = 8 * n_bytes, b = BitsOf(row.type);
    const int d = (n + b - 1) / b;
    std::vector<sigmd_cf32> table(DVBS2X_CONSTELLATION_POINTS);
    int offsets[7];
    dvbs2x_build_constellations(table.data(), offsets, 0);
    const sigmd_cf32* points = &table[size_t(offsets[row.type] + (row.variant << b))];
    std::vector<uint8_t> r(33372);
    dvbs2_pl_scrambling_init(r.data(), 33372, scrambling_code);

    std::vector<int8_t> soft(size_t(n) + 8, 0);
    int at = 90, si = 0;
    for (int s = 0; s < d; ++s) {
        if (pilots && s > 0 && s % 1440 == 0) {
            at += 36;
            si += 36;
        }
        const cf y = f[size_t(at++)] / level * std::conj(Rotation(r[size_t(si++)]));
        int best = 0;
        float best_d = 1e9f;
        for (int l = 0; l < (1 << b); ++l) {
            const float dist = std::norm(y - cf(points[l].re, points[l].im));
            if (dist < best_d)
                best_d = dist, best = l;
        }
        for (int c = 0; c < b; ++c) {
            const int bit = (best >> (b - 1 - c)) & 1;
            const int pos = row.type == DVBS2_TYPE_QPSK ? b * s + c : row.column_order[c] * d + s;
            if (pos < n)
                soft[size_t(pos)] = static_cast<int8_t>(bit ? -10 : 10);
        }
    }
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> dec(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, code));
    std::vector<uint8_t> info(static_cast<size_t>(k_bytes));
    int iterations = 0;
    if (dvbs2_fec_decode(dec.get(), info.data(), &iterations, soft.data(), 30, 0) < 0)
        return {};
    std::vector<uint8_t> prbs(size_t(k_bch / 8));
    bb_prbs_generate(prbs.data(), k_bch / 8);
    std::vector<uint8_t> bb(size_t(k_bch / 8));
    for (size_t i = 0; i < bb.size(); ++i)
        bb[i] = info[i] ^ prbs[i];
    return bb;
}

struct Received {
    std::vector<uint8_t> ts;
};

inline void OnPacket(void* user, int, const uint8_t* packet, int length, int, const time_stamp*)
{
    auto* r = static_cast<Received*>(user);
    r->ts.insert(r->ts.end(), packet, packet + length);
}

inline std::vector<uint8_t> BbframesToTs(const std::vector<std::vector<uint8_t>>& frames)
{
    Received r;
    bbframe_ts_params params{};
    params.user = &r;
    params.packet_cb = OnPacket;
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> dec(bbframe_ts_init(&params));
    for (const auto& f : frames)
        bbframe_ts_decode(dec.get(), f.data(), static_cast<int>(f.size()), 0);
    bbframe_ts_stats stats{};
    bbframe_ts_get_stats(dec.get(), &stats);
    EXPECT_EQ(stats.header_crc_errors[0] + stats.packet_crc_errors[0] + stats.framing_errors[0], 0u);
    return r.ts;
}

} // namespace dvbs2test
