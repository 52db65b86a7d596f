#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "DabTestUtil.h"
#include "dab/dab_dec.h"

using namespace dab_test;

namespace {

using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

struct Received {
    std::map<int, std::vector<std::vector<uint8_t>>> outputs;  // by output id
    std::vector<std::vector<uint8_t>> fibs;
    std::map<int, double> rates;
};

void OnWrite(void* opaque, int id, const uint8_t* data, int length, int, const time_stamp*)
{
    static_cast<Received*>(opaque)->outputs[id].emplace_back(data, data + length);
}

void OnRate(void* opaque, int id, double rate)
{
    static_cast<Received*>(opaque)->rates[id] = rate;
}

void OnFib(void* opaque, const uint8_t* fib, int, int)
{
    static_cast<Received*>(opaque)->fibs.emplace_back(fib, fib + 32);
}

Demod OpenDemod(Received* rx)
{
    dab_demod_params p;
    sigmd_demod_default_params(dab_demodulator, &p);
    p.h.opaque = rx;
    p.h.write_cb = OnWrite;
    p.h.rate_cb = OnRate;
    p.fib_cb = OnFib;
    return Demod(sigmd_demod_open(dab_demodulator, &p));
}

// Modulates `frames` ETI frames of the ensemble and feeds the samples to the
// demodulator in odd-sized blocks.
void Transmit(Ensemble& e, int frames, sigmd_demod_instance* demod, const dab_mod_params* base = nullptr)
{
    Collected out;
    dab_mod_params p = base ? *base : FloatParams(&out);
    p.h.opaque = &out;
    p.h.write_cb = Collect;
    ModHandle h(sigmd_mod_open(&dab_modulator, &p));
    ASSERT_TRUE(h);
    for (int f = 0; f < frames; ++f) {
        auto eti = e.Next();
        sigmd_mod_write(h.get(), 0, eti.data(), static_cast<int>(eti.size()));
        std::vector<std::complex<float>> samples;
        for (auto& sym : out.symbols)
            samples.insert(samples.end(), sym.begin(), sym.end());
        out.symbols.clear();
        for (size_t at = 0; at < samples.size();) {
            const size_t n = std::min<size_t>(7777, samples.size() - at);
            sigmd_demod_write(demod, samples.data() + at, static_cast<int>(n * 8));
            at += n;
        }
    }
    // flush the input stage's filter delay
    const std::vector<std::complex<float>> tail(256);
    sigmd_demod_write(demod, tail.data(), static_cast<int>(tail.size() * 8));
}

// The index of the sent frame whose stream `sub` equals the first output, or -1.
int FindStart(const Ensemble& e, size_t sub, const std::vector<uint8_t>& first)
{
    for (size_t f = 0; f < e.data.size(); ++f)
        if (e.data[f][sub] == first)
            return static_cast<int>(f);
    return -1;
}

}  // namespace

// Every mode: lock and mode, FIBs without CRC errors equal to those sent, and each
// opened sub-channel's bytes equal to the stream sent 15 CIFs earlier, frame after
// frame.
TEST(DabLoopback, ModesLockAndDeliverSubchannels)
{
    struct Case {
        int mode, frames;
    };
    for (const Case& c : {Case{1, 56}, Case{2, 64}, Case{3, 72}, Case{4, 64}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        Ensemble e;
        e.mode = c.mode;
        e.subs = {{3, 0, 0x02, 24, false}, {9, 48, 0x22, 48, false}, {12, 200, 0x25, 24, false}};
        Received rx;
        Demod demod = OpenDemod(&rx);
        ASSERT_TRUE(demod);
        // UEP 64 kbit/s level 3, EEP-3A 128 kbit/s, EEP-2B 64 kbit/s
        const dab_subch_params subs[3] = {{0, 0, 3, 64, 0, 0}, {48, 1, 3, 128, 0, 0}, {200, 1, 2, 64, 1, 0}};
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(dab_demod_plp_open(demod.get(), 100 + i, &subs[i]));
        Transmit(e, c.frames, demod.get());
        dab_demod_info info;
        dab_demod_get_info(demod.get(), &info);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.mode, c.mode);
        EXPECT_EQ(info.fib_errors[0], 0u);
        EXPECT_GT(info.fibs[0], 0u);
        EXPECT_EQ(info.fic_bit_errors[0], 0u);
        EXPECT_GT(info.snr, 30.0f);
        ASSERT_FALSE(rx.fibs.empty());
        for (const auto& fib : rx.fibs) {
            bool sent = false;
            for (const auto& fic : e.fics)
                for (size_t i = 0; i + 32 <= fic.size() && !sent; i += 32)
                    sent = std::equal(fib.begin(), fib.end(), fic.begin() + static_cast<long>(i));
            ASSERT_TRUE(sent);
        }
        for (int i = 0; i < 3; ++i) {
            const auto& got = rx.outputs[100 + i];
            ASSERT_GE(got.size(), 4u) << "sub-channel " << i;
            const int start = FindStart(e, static_cast<size_t>(i), got[0]);
            ASSERT_GE(start, 0) << "sub-channel " << i;
            for (size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(got[k], e.data[static_cast<size_t>(start) + k][static_cast<size_t>(i)]) << "CIF " << k;
            // the last output is the stream sent 15 CIFs before the last one sent
            EXPECT_EQ(static_cast<size_t>(start) + got.size() - 1 + 15, e.data.size() - 1) << "sub-channel " << i;
            EXPECT_DOUBLE_EQ(rx.rates[100 + i], subs[i].bit_rate * 125.0);
        }
    }
}
