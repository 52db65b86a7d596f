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
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.shaping = 0;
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

// Hard decisions of a clean frame's codeword bits (+-10, 0 where not sent), the
// LDPC/BCH decoder and the baseband descrambling: the baseband frame of `bytes`
// bytes after `skip` leading zero bytes. Empty when the code does not decode or
// any bit sent differs from the codeword of the decoded bits (so parity bits count
// too, not only the information bits the decoder hands back).
inline std::vector<uint8_t> DecodeCodeword(const ldpc_code* code, const std::vector<int8_t>& soft, int skip, int bytes)
{
    int n_bytes = 0, k_bytes = 0;
    const int k_bch = dvbs2_fec_get_sizes(&n_bytes, &k_bytes, code);
    sigmd::COwned<dvbs2_fec_dec, &dvbs2_fec_decode_end> dec(dvbs2_fec_decode_init(DVBS2_FEC_SIMD, code));
    std::vector<uint8_t> info(static_cast<size_t>(k_bytes));
    int iterations = 0;
    if (dvbs2_fec_decode(dec.get(), info.data(), &iterations, soft.data(), 30, 0) < 0)
        return {};
    sigmd::COwned<dvbs2_fec_enc, &dvbs2_fec_encode_end> enc(dvbs2_fec_encode_init_default());
    std::vector<uint8_t> codeword(static_cast<size_t>(n_bytes) + 1, 0);
    // K_bch need not be whole bytes (medium frames): the encoder puts the BCH parity
    // over the rest of the last byte.
    std::memcpy(codeword.data(), info.data(), static_cast<size_t>((k_bch + 7) / 8));
    dvbs2_fec_encode(enc.get(), codeword.data(), code, 0);
    for (int i = 0; i < 8 * n_bytes; ++i) {
        const int bit = (codeword[size_t(i) / 8] >> (7 - i % 8)) & 1;
        if (soft[size_t(i)] != 0 && (soft[size_t(i)] < 0) != (bit == 1))
            return {};
    }
    std::vector<uint8_t> prbs(static_cast<size_t>(bytes));
    bb_prbs_generate(prbs.data(), bytes);
    std::vector<uint8_t> bb(static_cast<size_t>(bytes));
    for (size_t i = 0; i < bb.size(); ++i)
        bb[i] = info[size_t(skip) + i] ^ prbs[i];
    return bb;
}

// The VL-SNR header sequence (896 bits) of EN 302 307-2.
constexpr char kVlsnrSequence[] =
    "FBF23E837F9BC498708E0B39345EF6A2C9FE1B17378418D95A6F997A7B7D7B3E9FC9EA5E78BA03A6D51A279CC26543EC"
    "D0342B0498BF3D7DADD036E9D5312F1061C6DF82623772D3E0907384C73BD5ACEE25E2C959087D82615ADAE9AF0172CF"
    "9DA73F4835A4063F0723C9AEECF2ED41";

// VL-SNR frames: checks the 900-symbol header (the row's 16 bits, each over 56
// sequence bits, then four zero bits), collects the data symbols between the pilot
// blocks, de-spreads BPSK-S, marks punctured parity bits unknown and decodes.
inline std::vector<uint8_t> DecodeVlsnrFrame(const std::vector<cf>& f, int modcod, float level, int scrambling_code)
{
    static const uint16_t kRows[13] = {0x0000, 0x5555, 0x3333, 0x6666, 0x0F0F, 0x6969, 0x33CC,
                                       0x6699, 0x0FF0, 0x3C3C, 0x5A5A, 0xFF00, 0x55AA};
    const bool long_frame = modcod < 126;
    if (f.size() != (long_frame ? 33282u : 16686u))
        return {};
    for (int i = 0; i < 900; ++i) {
        int bit = 0;
        if (i < 896) {
            const char c = kVlsnrSequence[i / 4];
            const int v = c <= '9' ? c - '0' : c - 'A' + 10;
            bit = ((kRows[modcod - 117] >> (15 - i / 56)) & 1) ^ ((v >> (3 - i % 4)) & 1);
        }
        if (std::abs(f[size_t(90 + i)] / level - Pi2Bpsk(bit, i)) > 1e-4f)
            return {};
    }
    const dvbs2_modcod_row& row = dvbs2_modcod_table[modcod];
    std::vector<uint8_t> r(33372);
    dvbs2_pl_scrambling_init(r.data(), 33372, scrambling_code);
    std::vector<sigmd_cf32> table(DVBS2X_CONSTELLATION_POINTS);
    int offsets[7];
    dvbs2x_build_constellations(table.data(), offsets, 0);
    const sigmd_cf32* qpsk = &table[size_t(offsets[DVBS2_TYPE_QPSK])];

    // Hard bits of the data symbols in the order sent.
    std::vector<int> sent;
    size_t at = 990;
    int si = 900, s = 0;
    auto data = [&](int count) {
        for (int i = 0; i < count; ++i, ++at, ++si, ++s) {
            const cf y = f[at] / level;
            auto nearest = [&](std::initializer_list<int> labels) {
                int best = 0;
                float best_d = 1e9f;
                for (int l : labels) {
                    const cf turn = row.type == DVBS2_TYPE_QPSK ? Rotation(r[size_t(si)]) : cf(1);
                    const cf p = cf(qpsk[l].re, qpsk[l].im) * turn;
                    if (std::norm(y - p) < best_d)
                        best_d = std::norm(y - p), best = l;
                }
                return best;
            };
            if (row.type == DVBS2_TYPE_QPSK) {
                const int l = nearest({0, 1, 2, 3});
                sent.push_back(l >> 1);
                sent.push_back(l & 1);
            } else {
                // pi/2-BPSK: labels {0, 3} at even, {2, 1} at odd positions, swapped
                // by the low scrambling bit.
                const int zero = s & 1 ? 2 : 0, one = s & 1 ? 1 : 3;
                const int l = nearest({zero, one});
                sent.push_back((l == one) ^ (r[size_t(si)] & 1));
            }
        }
    };
    auto pilots = [&](int count) {
        at += size_t(count);
        si += count;
    };
    const int passes = long_frame ? 21 : 10, full = long_frame ? 18 : 9;
    data(540);
    pilots(36);
    for (int g = 0; g < passes; ++g) {
        const int a = g < full ? (long_frame ? 703 : 704) : 702;
        data(a);
        pilots(g < full ? (long_frame ? 34 : 32) : 36);
        data(a);
        pilots(36);
    }
    data(long_frame ? 720 : 360);
    if (at != f.size())
        return {};
    if (row.type == DVBS2_TYPE_BPSK_S) {
        // Every bit was sent twice.
        std::vector<int> once;
        for (size_t i = 0; i + 1 < sent.size(); i += 2) {
            if (sent[i] != sent[i + 1])
                return {};
            once.push_back(sent[i]);
        }
        sent = once;
    }

    // The codeword: shortened bits known zeros, the information bits, then the parity
    // with the first bit of each of the first P groups of T unknown.
    const ldpc_code* code = &dvbs2_ldpc_codes[row.code];
    int n_bytes = 0, k_bytes = 0;
    const int k_bch = dvbs2_fec_get_sizes(&n_bytes, &k_bytes, code);
    const int n = 8 * n_bytes, k = 8 * k_bytes;
    std::vector<int8_t> soft(size_t(n) + 8, 0);
    size_t next = 0;
    auto put = [&](int pos) {
        if (next < sent.size())
            soft[size_t(pos)] = static_cast<int8_t>(sent[next++] ? -10 : 10);
    };
    int pos = 0;
    for (; pos < row.shortening; ++pos)
        soft[size_t(pos)] = 10;
    for (; pos < k; ++pos)
        put(pos);
    for (int g = 0; g < row.punctured_bits; ++g, pos += row.puncturing_period)
        for (int i = 1; i < row.puncturing_period; ++i)
            put(pos + i);
    for (; pos < n; ++pos)
        put(pos);
    if (next != sent.size())
        return {};
    return DecodeCodeword(code, soft, row.shortening / 8, (k_bch - row.shortening) / 8);
}

// The test's receiver for clean float frames: removes the PL scrambling, skips the
// pilots, finds the nearest point, undoes the bit interleaver, decodes the code and
// the baseband scrambling. Empty when the code does not decode.
inline std::vector<uint8_t> DecodeFrame(const std::vector<cf>& f, int modcod, int pilots, float level, int scrambling_code)
{
    if (modcod >= 117)
        return DecodeVlsnrFrame(f, modcod, level, scrambling_code);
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
    return DecodeCodeword(code, soft, 0, k_bch / 8);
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
