// Makes a signal file for a receiver port: a transport stream of numbered packets
// (continuity counters, known payload) through libsigmd's modulator of a standard, written
// as interleaved I and Q, signed 16-bit little-endian, with the stream itself beside it. The
// signal runs a quarter of a second longer than the stream (further numbered packets), so a
// receiver's decoders let go of the stream's last packets.
// Nothing but libsigmd: the file is what a transmitter would put on the air.
//
//   make_iq_file STANDARD SECONDS IQ_FILE [TS_FILE]
//
// Standards:
//   dvbt   DVB-T 8 MHz, 2K, 16-QAM, rate 1/2, guard 1/32, at 64/7 MS/s
//   dvbt2  DVB-T2 8 MHz, 2K, guard 1/32, PP4, one TS PLP (id 0), 16-QAM, rate 1/2,
//          64800-bit frames, at 64/7 MS/s
//   dvbs   DVB-S QPSK rate 1/2, 2 Msymbol/s, at 8 MS/s
//   dvbs2  DVB-S2 QPSK 1/2 (MODCOD 4), pilots, roll-off 0.35, 2 Msymbol/s, at 8 MS/s
//   dvbc   DVB-C (J.83 annex A) 64-QAM, 5 Msymbol/s, roll-off 0.15, at 8 MS/s
//   j83b   J.83 annex B 64-QAM, 5.056941 Msymbol/s, at 8 MS/s
//   j83c   J.83 annex C 64-QAM, 5.274 Msymbol/s, roll-off 0.18, at 8 MS/s
//   atsc   ATSC 8-VSB, at 7.174825 MS/s
//   isdbt  ISDB-T 6 MHz, mode 1, guard 1/32, 13 segments of 16-QAM rate 1/2 in layer A, at
//          512/63 MS/s
//   cid    the carrier ID of a DVB-S2 carrier of 1.792 Msymbol/s alone (the carrier muted),
//          identifier 0x4B560001 0x00C0FFEE, at 1.792 MS/s; the stream is the carrier's
// Prints the sample rate and what it wrote.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dvbc/dvbc_mod.h"
#include "dvbs/dvbs_mod.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbt/dvbt_mod.h"
#include "dvbt2/dvbt2_enc.h"
#include "isdbt/isdbt_mod.h"
#include "j83b/qamb_mod.h"
#include "mod/sigmd_mod.h"
#include "vsb/vsb_mod.h"

namespace {

constexpr int kPacket = 188;
constexpr int kPid = 0x100;
constexpr float kLevel = 4000.0f;  // RMS of the signal, in steps of the 16-bit samples

struct Output
{
    std::FILE* iq = nullptr;
    uint64_t pairs = 0;
    bool failed = false;
};

// The modulator's 16-bit samples (host order) written little-endian.
void WriteSamples(void* opaque, const void* data, int length, const void*)
{
    auto* out = static_cast<Output*>(opaque);
    const auto* s = static_cast<const int16_t*>(data);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (int k = 0; k < length / 2; ++k) {
        const auto v = uint16_t(s[k]);
        bytes[size_t(2 * k)] = uint8_t(v);
        bytes[size_t(2 * k + 1)] = uint8_t(v >> 8);
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), out->iq) != bytes.size())
        out->failed = true;
    out->pairs += uint64_t(length) / 4;
}

// Packet n: PID 0x100, continuity counter n mod 16, its number and a pattern of it.
void MakePacket(uint32_t n, uint8_t* p)
{
    p[0] = 0x47;
    p[1] = uint8_t(kPid >> 8);
    p[2] = uint8_t(kPid);
    p[3] = uint8_t(0x10 | (n & 0x0F));
    for (int i = 0; i < 4; ++i)
        p[4 + i] = uint8_t(n >> (24 - 8 * i));
    for (int i = 8; i < kPacket; ++i)
        p[i] = uint8_t(n * 7 + uint32_t(i));
}

struct Standard
{
    const char* name;
    const sigmd_mod_class* cls;
    void (*setup)(void* params);
};

void SetupDvbt(void* params)
{
    auto* p = static_cast<dvbt_mod_params*>(params);
    p->tx_mode = 0;        // 2K
    p->constellation = 1;  // 16-QAM
    p->code_rate_hp = 0;   // 1/2
    p->guard_interval = 0; // 1/32
    p->bandwidth = 8;
}

void SetupDvbt2(void* params)
{
    auto* p = static_cast<dvbt2_params*>(params);
    dvbt2_component_params& c = p->comp0;
    c.bandwidth = 4;  // 8 MHz
    c.fft_mode = DVBT2_FFT_2K;
    c.guard_interval = DVBT2_GI_1_32;
    c.pilot_pattern = DVBT2_PP4;
    c.bwt_ext = 0;
    // The PLP outlives the modulator: the parameter block only points at it.
    static dvbt2_plp_params plp{};
    plp.plp_id = 0;
    plp.plp_type = 1;
    plp.payload_type = 3;  // TS
    plp.mod = DVBT2_QAM16;
    plp.cod = 0;  // 1/2
    plp.fec_type = 1;
    plp.time_il_length = 1;
    plp.frame_interval = 1;
    c.num_plps = 1;
    c.plps = &plp;
    // Sizes the PLP's FEC blocks and the frame to the choices above.
    dvbt2_check_params(nullptr, p, 2);
}

void SetupDvbs(void* params)
{
    auto* p = static_cast<dvbs_mod_params*>(params);
    p->code_rate = 0;  // 1/2
    p->symbol_rate = 2000000;
    p->h.sample_rate = {8000000, 1};
}

void SetupDvbs2(void* params)
{
    auto* p = static_cast<dvbs2_mod_params*>(params);
    p->symbol_rate = 2000000;
    p->modcod = 4;  // QPSK 1/2
    p->pilots = 1;
    p->rolloff = 0;  // 0.35
    p->h.shaping = 1;
    p->h.sample_rate = {8000000, 1};
}

void SetupQam(dvbc_mod_params* p, int symbolRate, float rollOff)
{
    p->qam_mode = 2;  // 64-QAM
    p->symbol_rate = symbolRate;
    p->roll_off = rollOff;
    p->h.sample_rate = {8000000, 1};
}

void SetupDvbc(void* params)
{
    SetupQam(static_cast<dvbc_mod_params*>(params), 5000000, 0.15f);
}

void SetupJ83c(void* params)
{
    SetupQam(static_cast<dvbc_mod_params*>(params), 5274000, 0.18f);
}

void SetupJ83b(void* params)
{
    auto* p = static_cast<qamb_mod_params*>(params);
    p->qam_mode = 0;  // 64-QAM at its own symbol rate
    p->h.sample_rate = {8000000, 1};
}

void SetupAtsc(void* params)
{
    static_cast<atsc_mod_params*>(params)->h.sample_rate = {7174825, 1};
}

void SetupIsdbt(void* params)
{
    auto* p = static_cast<isdbt_mod_params*>(params);
    p->h.input_format = SIGMD_FMT_TS188;
    p->bandwidth = 6;
    isdbt_layer_config& c = p->layer_config;
    c.system_type = 0;
    c.mode = 1;
    c.guard_interval = 0;  // 1/32
    c.layer[0] = {13, 2, 0, 0};  // 16-QAM, rate 1/2, no time interleaving
}

// The carrier-ID signal of a DVB-S2 carrier, sent on its own: a receiver of carrier IDs
// finds it without the carrier's power around it.
void SetupCid(void* params)
{
    auto* p = static_cast<dvbs2_mod_params*>(params);
    p->symbol_rate = 1792000;
    p->modcod = 4;
    p->h.shaping = 0;       // one sample per symbol: the receiver's 1.792 MS/s
    p->h.level = 20000.0f;  // the carrier's reference: the ID lies 27.5 dB below it
    p->cid_enable = 1;
    p->cid_only = 1;
    p->cid.id_word0 = 0x4B560001u;
    p->cid.id_word1 = 0x00C0FFEEu;
    p->cid.entry_count = 1;
    p->cid.entries[0] = {3, 0x0A5C31u};
}

const Standard kStandards[] = {
    {"dvbt", &dvbt_modulator, SetupDvbt},  {"dvbt2", &dvbt2_modulator, SetupDvbt2},
    {"dvbs", &dvbs_modulator, SetupDvbs},  {"dvbs2", &dvbs2_modulator, SetupDvbs2},
    {"dvbc", &dvbc_modulator, SetupDvbc},  {"j83b", &qamb_modulator, SetupJ83b},
    {"j83c", &dvbc_modulator, SetupJ83c},  {"atsc", &atsc_modulator, SetupAtsc},
    {"isdbt", &isdbt_modulator, SetupIsdbt}, {"cid", &dvbs2_modulator, SetupCid},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: make_iq_file STANDARD SECONDS IQ_FILE [TS_FILE]\n");
        return 2;
    }
    const Standard* standard = nullptr;
    for (const Standard& s : kStandards)
        if (std::strcmp(argv[1], s.name) == 0)
            standard = &s;
    const double seconds = std::atof(argv[2]);
    if (standard == nullptr || !(seconds > 0 && seconds <= 60)) {
        std::fprintf(stderr, "make_iq_file: a standard (dvbt, dvbt2, dvbs, dvbs2, dvbc, j83b, j83c, atsc, isdbt, cid) and 0 to 60 "
                             "seconds\n");
        return 2;
    }
    std::vector<uint8_t> params(size_t(sigmd_mod_get_params_size(standard->cls)));
    sigmd_mod_default_params(standard->cls, params.data());
    auto* h = reinterpret_cast<sigmd_mod_header*>(params.data());
    h->output_format = 1;  // complex 16-bit
    h->level = kLevel;
    h->multi_output = 1;
    standard->setup(params.data());

    frac64 rate{}, input{};
    if (sigmd_mod_get_sample_rate(standard->cls, &rate, params.data()) != 0 ||
        sigmd_mod_get_input_rate(standard->cls, &input, 0, params.data()) != 0 || rate.den == 0 || input.den == 0) {
        std::fprintf(stderr, "make_iq_file: the modulator refuses its parameters\n");
        return 1;
    }
    const uint32_t packets = uint32_t(seconds * double(input.num) / double(input.den) / kPacket);
    // The signal goes on for a quarter of a second after the stream, with further numbered
    // packets: they push the last of the stream through a receiver's decoders.
    const uint32_t tail = uint32_t(0.25 * double(input.num) / double(input.den) / kPacket) + 64;

    Output out;
    out.iq = std::fopen(argv[3], "wb");
    std::FILE* ts = argc == 5 ? std::fopen(argv[4], "wb") : nullptr;
    if (out.iq == nullptr || (argc == 5 && ts == nullptr)) {
        std::fprintf(stderr, "make_iq_file: cannot write %s\n", out.iq == nullptr ? argv[3] : argv[4]);
        return 1;
    }
    h->opaque = &out;
    h->write_cb = WriteSamples;
    sigmd_mod_handle* mod = sigmd_mod_open(standard->cls, params.data());
    if (mod == nullptr) {
        std::fprintf(stderr, "make_iq_file: the modulator does not open\n");
        return 1;
    }
    std::vector<uint8_t> block(64 * kPacket);
    bool ok = true;
    for (uint32_t first = 0; first < packets + tail && ok; first += 64) {
        const uint32_t n = std::min<uint32_t>(64, packets + tail - first);
        for (uint32_t k = 0; k < n; ++k)
            MakePacket(first + k, &block[size_t(k) * kPacket]);
        const int bytes = int(n) * kPacket;
        const uint32_t inStream = first < packets ? std::min(n, packets - first) : 0;
        ok = sigmd_mod_write(mod, 0, block.data(), bytes) >= 0 &&
             (ts == nullptr || std::fwrite(block.data(), 1, size_t(inStream) * kPacket, ts) == size_t(inStream) * kPacket);
    }
    sigmd_mod_close(mod);  // the last symbols go out
    ok = ok && !out.failed && std::fclose(out.iq) == 0 && (ts == nullptr || std::fclose(ts) == 0);
    if (!ok) {
        std::fprintf(stderr, "make_iq_file: writing failed\n");
        return 1;
    }
    std::printf("%s: %u packets, %llu samples at %.3f samples/s (%lld/%lld)\n", standard->name, packets,
                static_cast<unsigned long long>(out.pairs), double(rate.num) / double(rate.den),
                static_cast<long long>(rate.num), static_cast<long long>(rate.den));
    return 0;
}
