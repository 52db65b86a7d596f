// Helpers of the DAB tests: a plain mother-code encoder punctured by the standard's
// vectors, an ETI frame writer and a differential demodulator of known-aligned output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <map>
#include <random>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/owned.h"
#include "dab/dab_coding.h"
#include "dab/dab_mod.h"
#include "dab/dab_tables.h"
#include "fec/rs.h"
#include "dsp/fft.h"

namespace dab_test {

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Fft = sigmd::COwned<fft_context, &fft_end>;

// V_1 .. V_24, first mother-code bit in bit 31.
inline constexpr uint32_t kPunctureVectors[24] = {
    0xC8888888, 0xC888C888, 0xC8C8C888, 0xC8C8C8C8, 0xCCC8C8C8, 0xCCC8CCC8, 0xCCCCCCC8, 0xCCCCCCCC,
    0xECCCCCCC, 0xECCCECCC, 0xECECECCC, 0xECECECEC, 0xEEECECEC, 0xEEECEEEC, 0xEEEEEEEC, 0xEEEEEEEE,
    0xFEEEEEEE, 0xFEEEFEEE, 0xFEFEFEEE, 0xFEFEFEFE, 0xFFFEFEFE, 0xFFFEFFFE, 0xFFFFFFFE, 0xFFFFFFFF,
};

// Bit by bit: mother code (133, 171, 145, 133 octal, current input in the top tap),
// each 32 mother bits punctured by V_PI, the tail by the first 24 bits of V_8.
inline std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& pi)
{
    static constexpr unsigned kGen[4] = {0133, 0171, 0145, 0133};
    std::vector<uint8_t> out;
    unsigned reg = 0;  // bit 6 the current input, bit 0 six inputs ago
    std::vector<uint8_t> mother;
    auto step = [&](int bit) {
        reg = (reg >> 1) | (static_cast<unsigned>(bit) << 6);
        for (unsigned g : kGen)
            mother.push_back(static_cast<uint8_t>(__builtin_parity(reg & g)));
    };
    auto puncture = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            if ((v >> (31 - i)) & 1)
                out.push_back(mother[static_cast<size_t>(i)]);
        mother.clear();
    };
    for (size_t e = 0; e < pi.size(); ++e)
        for (int q = 0; q < 4; ++q) {
            const uint8_t byte = bytes[4 * e + static_cast<size_t>(q)];
            for (int b = 7; b >= 0; --b)
                step((byte >> b) & 1);
            puncture(kPunctureVectors[pi[e] - 1], 32);
        }
    for (int b = 0; b < 6; ++b)
        step(0);
    puncture(kPunctureVectors[7], 24);
    return out;
}

struct SubChannelStream {
    int id, sad, tpl, stl;
    std::vector<uint8_t> data;  // stl x 8 bytes
};

// One ETI frame of the mode (mode IV as MID 0) with the FIC bytes and sub-channels.
inline std::vector<uint8_t> EtiFrame(int mode, int fp, const std::vector<uint8_t>& fic,
                                     const std::vector<SubChannelStream>& subs, int frame_count = 0)
{
    std::vector<uint8_t> f(DAB_ETI_FRAME, 0x55);
    f[0] = 0xFF;
    const bool odd = frame_count & 1;
    f[1] = odd ? 0xF8 : 0x07;
    f[2] = odd ? 0xC5 : 0x3A;
    f[3] = odd ? 0x49 : 0xB6;
    f[4] = static_cast<uint8_t>(frame_count);
    f[5] = static_cast<uint8_t>(0x80 | subs.size());
    int fl = static_cast<int>(subs.size()) + 1 + static_cast<int>(fic.size()) / 4;
    for (const SubChannelStream& s : subs)
        fl += 2 * s.stl;
    f[6] = static_cast<uint8_t>(fp << 5 | (mode & 3) << 3 | fl >> 8);
    f[7] = static_cast<uint8_t>(fl);
    size_t pos = 8;
    for (const SubChannelStream& s : subs) {
        f[pos++] = static_cast<uint8_t>(s.id << 2 | s.sad >> 8);
        f[pos++] = static_cast<uint8_t>(s.sad);
        f[pos++] = static_cast<uint8_t>(s.tpl << 2 | s.stl >> 8);
        f[pos++] = static_cast<uint8_t>(s.stl);
    }
    pos += 4;
    std::memcpy(&f[pos], fic.data(), fic.size());
    pos += fic.size();
    for (const SubChannelStream& s : subs) {
        std::memcpy(&f[pos], s.data.data(), s.data.size());
        pos += s.data.size();
    }
    return f;
}

struct Collected {
    std::vector<std::vector<std::complex<float>>> symbols;
};

inline void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* c = static_cast<Collected*>(opaque);
    const auto* p = static_cast<const std::complex<float>*>(data);
    c->symbols.emplace_back(p, p + length / 8);
}

inline dab_mod_params FloatParams(Collected* out)
{
    dab_mod_params p{};
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.output_format = 2;
    p.h.level = 1.0f;
    p.h.opaque = out;
    p.h.write_cb = Collect;
    return p;
}

// Carriers of an aligned symbol (its last N samples) by carrier k = -K/2 .. K/2.
inline std::vector<std::complex<float>> Carriers(const std::vector<std::complex<float>>& symbol, int n, int k)
{
    Fft fft(fft_init(n, FFT_FLAG_OUT_OF_PLACE));
    std::vector<std::complex<float>> in(symbol.end() - n, symbol.end()), out(static_cast<size_t>(n));
    fft_calc(fft.get(), reinterpret_cast<sigmd_cf32*>(out.data()), reinterpret_cast<sigmd_cf32*>(in.data()), nullptr);
    std::vector<std::complex<float>> c(static_cast<size_t>(k + 1));
    for (int j = -k / 2; j <= k / 2; ++j)
        c[static_cast<size_t>(j + k / 2)] = out[static_cast<size_t>((j + n) % n)];
    return c;
}

// Hard bits (2K per symbol, p_i then p_(i+K)) of the differential symbols after the
// phase reference of one aligned frame.
inline std::vector<uint8_t> FrameBits(const std::vector<std::vector<std::complex<float>>>& frame, int mode)
{
    dab_mode_consts m;
    dab_mode_get(&m, mode);
    std::vector<uint16_t> table(static_cast<size_t>(m.carriers));
    dab_freq_interleave_table(table.data(), m.carriers, m.fft_size);
    std::vector<uint8_t> bits;
    auto prev = Carriers(frame[1], m.fft_size, m.carriers);
    for (size_t l = 2; l < frame.size(); ++l) {
        auto cur = Carriers(frame[l], m.fft_size, m.carriers);
        std::vector<uint8_t> sym(static_cast<size_t>(2 * m.carriers));
        for (int i = 0; i < m.carriers; ++i) {
            const size_t at = static_cast<size_t>(table[static_cast<size_t>(i)] - m.fft_size / 2 + m.carriers / 2);
            const std::complex<float> d = cur[at] * std::conj(prev[at]);
            sym[static_cast<size_t>(i)] = d.real() < 0;
            sym[static_cast<size_t>(i + m.carriers)] = d.imag() < 0;
        }
        bits.insert(bits.end(), sym.begin(), sym.end());
        prev = cur;
    }
    return bits;
}

inline std::vector<uint8_t> Unpack(const uint8_t* bytes, size_t n)
{
    std::vector<uint8_t> bits;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b)
            bits.push_back((bytes[i] >> b) & 1);
    return bits;
}

// One FIB of FIGs (each a header byte and its data), padded and with its CRC.
inline std::vector<uint8_t> Fib(const std::vector<std::vector<uint8_t>>& figs)
{
    std::vector<uint8_t> fib;
    for (const auto& f : figs)
        fib.insert(fib.end(), f.begin(), f.end());
    if (fib.size() < 30)
        fib.push_back(0xFF);
    fib.resize(30, 0x00);
    const uint32_t crc = dab_crc16(fib.data(), 30);
    fib.push_back(static_cast<uint8_t>(crc >> 8));
    fib.push_back(static_cast<uint8_t>(crc));
    return fib;
}

// FIG 0/0: ensemble 0x4FFF, CIF count.
inline std::vector<uint8_t> Fig00(int count)
{
    return {0x05, 0x00, 0x4F, 0xFF, static_cast<uint8_t>(count / 250), static_cast<uint8_t>(count % 250)};
}

// FIG 1/0: the ensemble label (ext 0, identifier 0x4FFF); FIG 1/1 with ext 1 and a
// service identifier.
inline std::vector<uint8_t> Fig10(const char* label, int ext = 0, int id = 0x4FFF)
{
    std::vector<uint8_t> f = {0x35, static_cast<uint8_t>(ext), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    const size_t n = std::strlen(label);
    for (size_t i = 0; i < 16; ++i)
        f.push_back(static_cast<uint8_t>(i < n ? label[i] : ' '));
    f.push_back(0xFF);
    f.push_back(0x00);
    return f;
}

struct EnsembleSub {
    int id, sad, tpl, stl;
    int kind;  // 0 random bytes, 1 DMB, 2 an MP2 audio frame of silence per CIF
};

// One MPEG-1 layer II frame of silence, mono at 48 kHz with the header CRC: 128 kbit/s
// fill a CIF's 384 bytes; no sub-band carries bits (88 zero allocation bits).
inline std::vector<uint8_t> SilentMp2(size_t bytes)
{
    std::vector<uint8_t> f(bytes, 0);
    static constexpr uint8_t kHeader[4] = {0xFF, 0xFC, 0x84, 0xC0};
    std::memcpy(f.data(), kHeader, 4);
    // CRC-16 (0x8005, start 0xFFFF) over the header's last 16 bits and the allocation
    unsigned crc = 0xFFFF;
    auto bit = [&](unsigned b) {
        const unsigned top = (crc >> 15) & 1;
        crc = (crc << 1) & 0xFFFF;
        if (top ^ b)
            crc ^= 0x8005;
    };
    for (int i = 15; i >= 0; --i)
        bit((0x84C0u >> i) & 1);
    for (int i = 0; i < 88; ++i)
        bit(0);
    f[4] = static_cast<uint8_t>(crc >> 8);
    f[5] = static_cast<uint8_t>(crc);
    // the four scale-factor CRCs before the two F-PAD bytes, of no scale factors
    std::fill(f.end() - 6, f.end() - 2, 0xFF);
    return f;
}

// FIG 0/2: programme service sid with one audio component in sub-channel subch; FIG 1/1:
// its label.
inline std::vector<uint8_t> Fig02(int sid, int subch)
{
    return {0x06, 0x02, static_cast<uint8_t>(sid >> 8), static_cast<uint8_t>(sid), 0x01, 0x00,
            static_cast<uint8_t>(subch << 2 | 0x02)};
}

// FIG 0/1 of the sub-channels: short form for UEP (table index from size and level),
// long form for EEP.
inline std::vector<uint8_t> Fig01(const std::vector<EnsembleSub>& subs)
{
    std::vector<uint8_t> f = {0x00, 0x01};
    for (const EnsembleSub& s : subs) {
        f.push_back(static_cast<uint8_t>(s.id << 2 | s.sad >> 8));
        f.push_back(static_cast<uint8_t>(s.sad));
        uint8_t pi[DAB_MAX_ENTRIES];
        const int rate = s.stl * 8 / 3;
        if (s.tpl & 0x20) {
            const int option = (s.tpl >> 2) & 7, level = s.tpl & 3;
            const int n = dab_eep_profile(pi, option, level + 1, rate);
            int bits = 12;
            for (int e = 0; e < n; ++e)
                bits += dab_entry_bits(pi[e]);
            const int size = (bits + 63) / 64;
            f.push_back(static_cast<uint8_t>(0x80 | option << 4 | level << 2 | size >> 8));
            f.push_back(static_cast<uint8_t>(size));
        } else {
            int index = -1;
            for (int i = 0; i < 64; ++i)
                if (dab_uep_sizes[i].bit_rate == rate && dab_uep_sizes[i].level == (s.tpl & 7) + 1)
                    index = i;
            f.push_back(static_cast<uint8_t>(index));
        }
    }
    f[0] = static_cast<uint8_t>(f.size() - 1);
    return f;
}

// A DMB stream: numbered TS packets, RS(204,188) and the 12-branch byte interleaver.
struct DmbSource {
    sigmd::COwned<rs_codec, &rs_end> rs{rs_init(8, 239, 0x11D, 0, 1)};
    std::vector<std::vector<uint8_t>> branches = std::vector<std::vector<uint8_t>>(12);
    std::vector<uint8_t> pending;
    std::vector<std::vector<uint8_t>> sent;  // 188-byte packets

    std::vector<uint8_t> Bytes(size_t n)
    {
        while (pending.size() < n) {
            std::vector<uint8_t> packet(204);
            packet[0] = 0x47;
            const uint32_t k = static_cast<uint32_t>(sent.size());
            for (size_t i = 1; i < 188; ++i)
                packet[i] = static_cast<uint8_t>(k * 7 + i * 13 + (k >> 8));
            rs_encode(rs.get(), packet.data() + 188, packet.data(), 188);
            sent.emplace_back(packet.begin(), packet.begin() + 188);
            for (size_t i = 0; i < 204; ++i) {
                auto& line = branches[i % 12];
                line.push_back(packet[i]);
                // branch j delays by j x 17 bytes
                const size_t delay = (i % 12) * 17;
                if (line.size() > delay) {
                    pending.push_back(line.front());
                    line.erase(line.begin());
                } else {
                    pending.push_back(0);
                }
            }
        }
        std::vector<uint8_t> out(pending.begin(), pending.begin() + static_cast<long>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
        return out;
    }
};

// ETI frames of an ensemble with random stream contents; keeps what was sent.
struct Ensemble {
    int mode;
    std::vector<EnsembleSub> subs;
    int count = 0;
    std::mt19937 rng{5};
    std::vector<std::vector<uint8_t>> fics;                 // per frame
    std::vector<std::vector<std::vector<uint8_t>>> data;    // per frame, per sub-channel
    std::vector<std::vector<uint8_t>> frames;
    std::map<int, DmbSource> dmb;  // by sub-channel id
    bool bad_crc = false;          // FIBs sent with a wrong CRC
    int service = 0;               // with a service id: FIG 0/2 and 1/1 for the first sub-channel

    std::vector<uint8_t> Next()
    {
        const int fibs = mode == 3 ? 4 : 3;
        std::vector<uint8_t> fic;
        for (int i = 0; i < fibs; ++i) {
            std::vector<std::vector<uint8_t>> figs;
            // up to five sub-channels in the first FIB, the rest in the last
            const size_t split = std::min<size_t>(subs.size(), 5);
            if (i == 0)
                figs = {Fig00(count % 5000), Fig01({subs.begin(), subs.begin() + static_cast<long>(split)})};
            else if (i == 1)
                figs = {Fig10("Kvapi Test Mux")};
            else if (i == fibs - 1 && split < subs.size())
                figs = {Fig01({subs.begin() + static_cast<long>(split), subs.end()})};
            else if (i == fibs - 1 && service)
                figs = {Fig02(service, subs[0].id), Fig10("Kvapi Sine Radio", 1, service)};
            auto fib = Fib(figs);
            if (bad_crc)
                fib[31] ^= 1;
            fic.insert(fic.end(), fib.begin(), fib.end());
        }
        std::vector<SubChannelStream> streams;
        std::vector<std::vector<uint8_t>> d;
        for (const EnsembleSub& s : subs) {
            std::vector<uint8_t> bytes(static_cast<size_t>(s.stl) * 8);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(rng());
            if (s.kind == 1)
                bytes = dmb[s.id].Bytes(bytes.size());
            else if (s.kind == 2)
                bytes = SilentMp2(bytes.size());
            d.push_back(bytes);
            streams.push_back({s.id, s.sad, s.tpl, s.stl, bytes});
        }
        auto frame = EtiFrame(mode, count & 7, fic, streams, count);
        frame[4] = static_cast<uint8_t>(count % 250);
        fics.push_back(fic);
        data.push_back(d);
        frames.push_back(frame);
        ++count;
        return frame;
    }
};

}  // namespace dab_test
