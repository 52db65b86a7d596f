// A DAB+ sub-channel through the library's DAB modulator and the software demodulator:
// the superframes and the access units behind their ADTS headers come out as they went
// into the ETI frames.
#include "Demod/SoftDemodulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../DabPlusFrames.h"
#include "../SoftDemodPlayback.h"
#include "../../sigmd/dab/DabTestUtil.h"

using namespace Kvapi;

namespace {

// 72 kbit/s EEP-3A at CU 60: 216 bytes a CIF, superframes of five.
constexpr int kRate = 72;
// EEP-3A takes 6 CUs for every 8 kbit/s, so 72 kbit/s fill 54 CUs, from 60 to 113.
constexpr int kStart = 60;
constexpr int kSubChId = 5;

// The modulated samples together with the superframes that went into them, which are the reference
// for the output.
struct DabPlusSignal {
    Playback play;
    std::vector<dabplus_test::SuperFrame> sent;
};

// Mode II, one CIF per ETI frame; the sub-channel carries superframes of two access units
// (SBR at 24 kHz), each unit numbered.
DabPlusSignal MakeSignal(int frames)
{
    DabPlusSignal sig;
    dabplus_test::Bytes stream;
    // Adds superframes until their five CIFs each cover the frames asked for: 150 frames take 30.
    // The count is rounded up, so the slices cut from the stream below stay within it.
    for (int k = 0; 5 * int(sig.sent.size()) < frames; ++k) {
        // The first unit's size runs from 250 to 250 + 13 * 19 = 497 bytes, then starts over. The
        // numbers 2k and 2k + 1 tell the units apart and repeat only after 128 superframes, as
        // they are kept in a byte.
        const std::vector<dabplus_test::Bytes> units = {dabplus_test::Unit(size_t(250 + 13 * (k % 20)), uint8_t(2 * k)),
                                                        dabplus_test::Unit(100, uint8_t(2 * k + 1))};
        sig.sent.push_back(dabplus_test::MakeSuperFrame(kRate, false, true, units));
        stream.insert(stream.end(), sig.sent.back().full.begin(), sig.sent.back().full.end());
    }
    dab_mod_params p{};
    sigmd_mod_default_params(&dab_modulator, &p);
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.level = 9590.0f;
    p.h.opaque = &sig.play.samples;
    p.h.write_cb = PlaybackAppend;
    sigmd_mod_handle* mod = sigmd_mod_open(&dab_modulator, &p);
    // The signal then has no samples, which the size check at the start of the test reports.
    if (mod == nullptr)
        return sig;
    // The length counts units of 8 bytes: 72 * 3 / 8 = 27, and 27 * 8 = 216 bytes per frame.
    const dab_test::EnsembleSub sub{kSubChId, kStart, 0x22, kRate * 3 / 8, 0};
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> fic;
        // Each inner list becomes one FIB, which makes the three that a Mode II frame carries.
        for (const auto& figs : {std::vector<std::vector<uint8_t>>{dab_test::Fig00(f), dab_test::Fig01({sub})},
                                 std::vector<std::vector<uint8_t>>{dab_test::Fig10("DAB+ Test")},
                                 std::vector<std::vector<uint8_t>>{dab_test::Fig02(0x4321, kSubChId)}}) {
            const auto fib = dab_test::Fib(figs);
            fic.insert(fic.end(), fib.begin(), fib.end());
        }
        // Frame f takes 216 bytes from 216 * f on, so five frames in a row carry one superframe.
        const size_t at = size_t(f) * kRate * 3;
        const dab_test::SubChannelStream s{kSubChId, kStart, 0x22, kRate * 3 / 8,
                                           std::vector<uint8_t>(stream.begin() + long(at),
                                                                stream.begin() + long(at + kRate * 3))};
        const auto eti = dab_test::EtiFrame(2, f & 7, fic, {s}, f);
        sigmd_mod_write(mod, 0, eti.data(), int(eti.size()));
    }
    sigmd_mod_close(mod);
    sig.play.sampleRate = 2048000;
    return sig;
}

// Each callback call is stored as an entry of its own, so the comparison also checks where one
// block ends and the next begins.
struct Blocks {
    std::mutex m;
    std::vector<std::vector<uint8_t>> got;
    static void Data(void* opaque, const KvStreamSelPars*, const uint8_t* data, int length, int64_t, int64_t)
    {
        auto* b = static_cast<Blocks*>(opaque);
        std::lock_guard<std::mutex> l(b->m);
        b->got.emplace_back(data, data + length);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m);
        return got.size();
    }
};

// The blocks are consecutive entries of `want`, from one found among its first half.
void ExpectRunOf(const std::vector<std::vector<uint8_t>>& got, const std::vector<dabplus_test::Bytes>& want,
                 size_t minCount)
{
    // Comes first because front() needs a block to be there. A failed ASSERT leaves only this
    // helper, not the calling test.
    ASSERT_GE(got.size(), minCount);
    const auto at = std::find(want.begin(), want.end(), got.front());
    ASSERT_NE(at, want.end());
    const size_t first = size_t(at - want.begin());
    // The demodulator may miss blocks while it locks on, but not more than half: of 30
    // superframes, the first one received is number 15 at the latest, counted from 0.
    EXPECT_LE(first, want.size() / 2);
    // From the first match on, a lost, repeated or changed block breaks the comparison.
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_LT(first + k, want.size());
        ASSERT_EQ(got[k], want[first + k]) << "block " << k;
    }
}

} // namespace

TEST(SoftDemodDabPlusTest, SuperFramesAndAdtsUnitsOfASubChannel)
{
    const DabPlusSignal sig = MakeSignal(150);
    ASSERT_GT(sig.play.samples.size(), size_t(8 * SoftDemodulation::kChunk));
    std::vector<dabplus_test::Bytes> payloads, adts;
    for (const auto& sf : sig.sent) {
        payloads.push_back(sf.payload);
        // The reference for the second case is each unit as sent, with an ADTS header in front.
        for (const auto& u : sf.units)
            adts.push_back(dabplus_test::Adts(u));
    }
    // The minimum counts ask for the same stretch of signal: 12 superframes hold 24 access units.
    const struct {
        const char* what;
        int output;
        const std::vector<dabplus_test::Bytes>* want;
        size_t minCount;
    } cases[] = {{"superframes", 3, &payloads, 12}, {"AAC access units", 1, &adts, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Blocks, source and demodulator are new for each case, so the same signal plays from its
        // start again. The first two are declared before sd, which points to them, and so outlive
        // it.
        Blocks blocks;
        PlaybackSource src{&sig.play.samples};
        src.go = false;
        SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &Blocks::Data, &blocks, nullptr, nullptr, nullptr,
                            nullptr);
        KvDemodPars pars;
        pars.SetModType(53);
        ASSERT_EQ(sd.SetDemodControl(pars, false, 0, sig.play.sampleRate, 1), KVAPI_OK);
        KvStreamSelPars sel;
        sel.m_StreamId = 1;
        sel.m_StreamType = 4;
        sel.m_Pars[0] = kRate;
        sel.m_Pars[1] = 3;  // protection level 3-A
        sel.m_Pars[2] = 1;  // EEP
        sel.m_Pars[3] = 0;
        sel.m_Pars[4] = kStart;
        // Selects what the stream delivers: 3 for whole superframes, 1 for access units with ADTS
        // headers.
        sel.m_Pars[5] = c.output;
        ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
        ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
        src.go = true;
        const uint64_t chunks = sig.play.samples.size() / SoftDemodulation::kChunk;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Waits until the whole chunks are taken in. If the deadline passes first, the test goes
        // on and the block checks decide.
        while (sd.NumSamples() < chunks * (SoftDemodulation::kChunk / 4) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Blocks may still arrive after the last sample is read; 300 ms without a new one count as
        // the end.
        size_t seen = 0;
        do {
            seen = blocks.Count();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } while (blocks.Count() != seen && std::chrono::steady_clock::now() < end);
        // The FIC went through the parser on the way.
        DabFicParser::EnsembleInfo info;
        sd.FicParser().GetInfo(info);
        ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
        ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
        EXPECT_EQ(info.m_Label, L"DAB+ Test");
        ASSERT_EQ(info.m_SubChannels.count(kSubChId), 1u);
        EXPECT_EQ(info.m_SubChannels.at(kSubChId).m_BitRate, kRate);
        std::lock_guard<std::mutex> l(blocks.m);
        ExpectRunOf(blocks.got, *c.want, c.minCount);
    }
}
