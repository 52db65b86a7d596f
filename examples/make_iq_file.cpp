// Makes a signal file for a receiver port: a transport stream of numbered packets
// (continuity counters, known payload) through libsigmd's modulator of a standard, written
// as interleaved I and Q, signed 16-bit little-endian, with the stream itself beside it.
// Nothing but libsigmd: the file is what a transmitter would put on the air.
//
//   make_iq_file STANDARD SECONDS IQ_FILE TS_FILE
//
// Standards (the receiver's parameters in brackets):
//   dvbt   DVB-T 8 MHz, 2K, 16-QAM, rate 1/2, guard 1/32, at 64/7 MS/s
//   dvbs   DVB-S QPSK rate 1/2, 2 Msymbol/s, at 4 MS/s (two samples a symbol)
// Prints the sample rate and what it wrote.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dvbs/dvbs_mod.h"
#include "dvbt/dvbt_mod.h"
#include "mod/sigmd_mod.h"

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

void SetupDvbs(void* params)
{
    auto* p = static_cast<dvbs_mod_params*>(params);
    p->code_rate = 0;  // 1/2
    p->symbol_rate = 2000000;
    p->h.sample_rate = {8000000, 1};
}

const Standard kStandards[] = {
    {"dvbt", &dvbt_modulator, SetupDvbt},
    {"dvbs", &dvbs_modulator, SetupDvbs},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_iq_file STANDARD SECONDS IQ_FILE TS_FILE\n");
        return 2;
    }
    const Standard* standard = nullptr;
    for (const Standard& s : kStandards)
        if (std::strcmp(argv[1], s.name) == 0)
            standard = &s;
    const double seconds = std::atof(argv[2]);
    if (standard == nullptr || !(seconds > 0 && seconds <= 60)) {
        std::fprintf(stderr, "make_iq_file: a standard (dvbt, dvbs) and 0 to 60 seconds\n");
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

    Output out;
    out.iq = std::fopen(argv[3], "wb");
    std::FILE* ts = std::fopen(argv[4], "wb");
    if (out.iq == nullptr || ts == nullptr) {
        std::fprintf(stderr, "make_iq_file: cannot write %s or %s\n", argv[3], argv[4]);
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
    for (uint32_t first = 0; first < packets && ok; first += 64) {
        const uint32_t n = std::min<uint32_t>(64, packets - first);
        for (uint32_t k = 0; k < n; ++k)
            MakePacket(first + k, &block[size_t(k) * kPacket]);
        const int bytes = int(n) * kPacket;
        ok = sigmd_mod_write(mod, 0, block.data(), bytes) >= 0 &&
             std::fwrite(block.data(), 1, size_t(bytes), ts) == size_t(bytes);
    }
    sigmd_mod_close(mod);  // the last symbols go out
    ok = ok && !out.failed && std::fclose(out.iq) == 0 && std::fclose(ts) == 0;
    if (!ok) {
        std::fprintf(stderr, "make_iq_file: writing failed\n");
        return 1;
    }
    std::printf("%s: %u packets, %llu samples at %.3f samples/s (%lld/%lld)\n", standard->name, packets,
                static_cast<unsigned long long>(out.pairs), double(rate.num) / double(rate.den),
                static_cast<long long>(rate.num), static_cast<long long>(rate.den));
    return 0;
}
