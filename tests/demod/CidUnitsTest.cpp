// Building blocks of the carrier-ID receiver: event queue, sample buffer, FFT plan,
// kernels, decimator and the frame path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Demod/CidAcquisition.h"
#include "Demod/CidDemodulator.h"
#include "Demod/CidEventQueue.h"
#include "Demod/CidSampleInput.h"
#include "Demod/CidSpectrumMonitor.h"
#include "Demod/CidTracking.h"
#include "Demod/CidFilterTaps.h"
#include "Demod/CidFrame.h"
#include "Demod/CidKernels.h"
#include "Demod/CidSampleBuffer.h"
#include "Demod/FftPlan.h"
#include "Demod/PolyphaseDecimator.h"
#include "core/owned.h"
#include "dvbs2/cid_gen.h"

namespace Kvapi {
namespace {

// --- event queue -------------------------------------------------------------------------

int OverflowCountOf(const std::shared_ptr<KvCidEvent>& e)
{
    if (e == nullptr || e->m_Type != KvCidEvent::QueueOverFlow)
        return -1;
    return static_cast<const KvCidQueueOverFlow&>(*e).m_Count;
}

TEST(CidEventQueue, HoldsOneMoreThanTheLimitThenMarksOverflowInPlaceOfTheNewest)
{
    KvCidEventQueue q;
    for (int i = 0; i < 129; ++i)
        q.Queue().Push(std::make_shared<KvCidAcqStateUpdate>(i));
    EXPECT_EQ(q.Size(), 129);
    q.Queue().Push(std::make_shared<KvCidAcqStateUpdate>(1000));
    ASSERT_EQ(q.Size(), 129);
    q.Queue().Push(std::make_shared<KvCidAcqStateUpdate>(1001));
    EXPECT_EQ(q.Size(), 129);
    EXPECT_EQ(q.Queue().OverflowCount(), 2);

    std::vector<std::shared_ptr<KvCidEvent>> all;
    std::shared_ptr<KvCidEvent> kept = q.Front();
    while (!q.Empty()) {
        all.push_back(q.Front());
        q.Pop();
    }
    ASSERT_EQ(all.size(), 129u);
    EXPECT_EQ(static_cast<const KvCidAcqStateUpdate&>(*all[127]).m_State, 127);
    EXPECT_EQ(OverflowCountOf(all[128]), 2);
    // Kept after its Pop.
    EXPECT_EQ(static_cast<const KvCidAcqStateUpdate&>(*kept).m_State, 0);
    EXPECT_EQ(kept.use_count(), 2);

    // Not full any more: appended again.
    for (int i = 0; i < 129; ++i)
        q.Queue().Push(std::make_shared<KvCidAcqStateUpdate>(i));
    q.Pop();
    q.Queue().Push(std::make_shared<KvCidAcqStateUpdate>(77));
    EXPECT_EQ(q.Size(), 129);
    EXPECT_EQ(q.Queue().OverflowCount(), 2);
}

TEST(CidEventQueue, FrontAndPopOfAnEmptyQueueChangeNothing)
{
    KvCidEventQueue q;
    EXPECT_EQ(q.Front(), nullptr);
    q.Pop();
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.Size(), 0);
    q.Queue().Push(std::make_shared<KvCidHwFifoOverflow>());
    EXPECT_EQ(q.Front()->m_Type, KvCidEvent::HwFifoOverflow);
}

// --- sample buffer ----------------------------------------------------------------------

constexpr int kB = CidSampleBuffer::kBlockFloats;

std::vector<float> Ramp(int n, int start)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = float(start + i);
    return v;
}

TEST(CidSampleBuffer, ReadersFollowTheWriterAcrossBlocks)
{
    CidSampleBuffer b;
    int id = -1;
    ASSERT_EQ(b.AddReader(0, &id), KVAPI_OK);
    EXPECT_EQ(id, 0);
    int count = -1;
    const float* p = nullptr;
    ASSERT_EQ(b.GetReadBlock(id, &count, &p), KVAPI_OK);
    EXPECT_EQ(count, 0);  // nothing written yet

    const std::vector<float> data = Ramp(kB + 100, 0);
    ASSERT_EQ(b.WriteFloat(data.data(), int(data.size())), KVAPI_OK);
    int64_t inBlock = 0, inAll = 0;
    ASSERT_EQ(b.GetReadState(id, &inBlock, &inAll), KVAPI_OK);
    EXPECT_EQ(inBlock, kB);
    EXPECT_EQ(inAll, kB + 100);

    ASSERT_EQ(b.GetReadBlock(id, &count, &p), KVAPI_OK);
    ASSERT_EQ(count, kB);
    EXPECT_EQ(p[kB - 1], float(kB - 1));
    EXPECT_EQ(b.Consume(id, kB + 1), KVAPI_E_INVALID_ARG);  // past one block
    ASSERT_EQ(b.Consume(id, kB), KVAPI_OK);                 // the whole rest: next block
    ASSERT_EQ(b.GetReadBlock(id, &count, &p), KVAPI_OK);
    ASSERT_EQ(count, 100);
    EXPECT_EQ(p[0], float(kB));
    EXPECT_EQ(b.Consume(id, 101), KVAPI_E_INVALID_ARG);  // beyond what is written
    EXPECT_EQ(b.Consume(id, -1), KVAPI_E_INVALID_ARG);

    int second = -1;
    EXPECT_EQ(b.AddReader(kB + 101, &second), KVAPI_E_INVALID_ARG);  // not yet written
    ASSERT_EQ(b.AddReader(kB + 50, &second), KVAPI_OK);
    EXPECT_EQ(second, 1);
    ASSERT_EQ(b.GetReadBlock(second, &count, &p), KVAPI_OK);
    EXPECT_EQ(count, 50);
    EXPECT_EQ(p[0], float(kB + 50));
}

TEST(CidSampleBuffer, WritesRefuseOddCountsAndWhatDoesNotFit)
{
    CidSampleBuffer b;
    const std::vector<float> one(2, 1.0f);
    EXPECT_EQ(b.WriteFloat(one.data(), 1), KVAPI_E_INVALID_ARG);
    const int16_t pair[2] = {-32768, 16384};
    ASSERT_EQ(b.WriteInt16(pair, 2), KVAPI_OK);
    int id = -1;
    ASSERT_EQ(b.AddReader(0, &id), KVAPI_OK);
    int count = 0;
    const float* p = nullptr;
    ASSERT_EQ(b.GetReadBlock(id, &count, &p), KVAPI_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(p[0], -1.0f);
    EXPECT_EQ(p[1], 0.5f);

    // A reader that never consumes: with the freeze released, 256 blocks hold data at most.
    b.SetFrozen(false);
    const std::vector<float> block(size_t(kB), 0.25f);
    int written = 0;
    KVAPI_RESULT r = KVAPI_OK;
    while ((r = b.WriteFloat(block.data(), kB)) == KVAPI_OK)
        ++written;
    EXPECT_EQ(r, KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(written, 255);  // the first block already holds a pair
    int64_t inBlock = 0, allocated = 0, toLimit = 0;
    b.GetWriteState(&inBlock, &allocated, &toLimit);
    EXPECT_EQ(toLimit, kB - 2);
    EXPECT_EQ(b.WriteFloat(block.data(), int(toLimit)), KVAPI_OK);
    EXPECT_EQ(b.WriteFloat(block.data(), 2), KVAPI_E_BUF_TOO_SMALL);
}

TEST(CidSampleBuffer, TrimmingWaitsForTheSlowestReaderAndTheFreeze)
{
    CidSampleBuffer b;
    const std::vector<float> data = Ramp(3 * kB + 10, 0);
    ASSERT_EQ(b.WriteFloat(data.data(), int(data.size())), KVAPI_OK);
    int fast = -1, slow = -1;
    ASSERT_EQ(b.AddReader(0, &fast), KVAPI_OK);
    ASSERT_EQ(b.AddReader(kB, &slow), KVAPI_OK);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(b.Consume(fast, kB), KVAPI_OK);
    EXPECT_EQ(b.WriteBlockIndex(), 3);  // frozen: nothing released

    b.SetFrozen(false);  // appends a spare and trims to the slow reader's block
    EXPECT_EQ(b.WriteBlockIndex(), 2);
    int count = 0;
    const float* p = nullptr;
    ASSERT_EQ(b.GetReadBlock(slow, &count, &p), KVAPI_OK);
    EXPECT_EQ(p[0], float(kB));

    // Removing the last slow reader releases every block before the write block.
    ASSERT_EQ(b.RemoveReader(slow), KVAPI_OK);
    EXPECT_EQ(b.WriteBlockIndex(), 0);
    ASSERT_EQ(b.GetReadBlock(fast, &count, &p), KVAPI_OK);
    ASSERT_EQ(count, 10);
    EXPECT_EQ(p[0], float(3 * kB));
    EXPECT_EQ(b.TrimHistory().back(), 0);

    b.Reset();
    EXPECT_EQ(b.GetReadBlock(fast, &count, &p), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(b.Consume(fast, 0), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(b.RemoveReader(fast), KVAPI_E_INVALID_ARG);
    EXPECT_TRUE(b.Frozen());
    EXPECT_EQ(b.BlockCount(), 1);
}

// --- FFT plan and kernels ---------------------------------------------------------------

TEST(CidFftPlan, CreatesPowersOfTwoOnceAndTransforms)
{
    FftPlan plan;
    EXPECT_EQ(plan.Execute(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(plan.Create(4095, false), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(plan.Create(0, false), KVAPI_E_INVALID_SIZE);
    ASSERT_EQ(plan.Create(4096, false), KVAPI_OK);
    EXPECT_EQ(plan.Create(4096, false), KVAPI_E_INIT_ERROR);
    // A tone in bin 5 comes out in bin 5 with magnitude n.
    for (int k = 0; k < 4096; ++k) {
        const double w = 2.0 * M_PI * 5.0 * k / 4096.0;
        plan.Input()[k] = {float(std::cos(w)), float(std::sin(w))};
    }
    ASSERT_EQ(plan.Execute(), KVAPI_OK);
    float mag = 0.0f;
    int32_t bin = -1;
    CidPortableKernels().m_Peak(&plan.Output()[0].re, 4096, &mag, &bin);
    EXPECT_EQ(bin, 5);
    EXPECT_NEAR(mag, 4096.0f, 1.0f);
    plan.Free();
    EXPECT_EQ(plan.Create(64, false), KVAPI_OK);
}

TEST(CidKernels, Avx2FormsEqualThePortableOnes)
{
    const CidKernels a = CidPortableKernels();
    const CidKernels b = CidAvx2Kernels();
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int n : {1, 7, 8, 41, 82, 4096}) {
        std::vector<float> x(size_t(2 * n)), y(size_t(2 * n));
        for (size_t i = 0; i < x.size(); ++i) {
            const float xi = noise(rng);
            const float yi = noise(rng);
            x[i] = xi;
            y[i] = yi;
        }
        std::vector<float> pa(x.size()), pb(x.size());
        a.m_Window(x.data(), y.data(), pa.data(), 2 * n);
        b.m_Window(x.data(), y.data(), pb.data(), 2 * n);
        EXPECT_EQ(pa, pb) << n;
        float la[8], lb[8];
        a.m_Lanes(x.data(), y.data(), 2 * n, la);
        b.m_Lanes(x.data(), y.data(), 2 * n, lb);
        EXPECT_EQ(0, std::memcmp(la, lb, sizeof(la))) << n;
        // The pair form gives the single form's lanes for each, in both builds.
        std::vector<float> z(x.size());
        for (size_t i = 0; i < z.size(); ++i)
            z[i] = noise(rng);
        float lz[8], pa1[8], pa2[8], pb1[8], pb2[8];
        a.m_Lanes(x.data(), z.data(), 2 * n, lz);
        a.m_LanesPair(x.data(), y.data(), z.data(), 2 * n, pa1, pa2);
        b.m_LanesPair(x.data(), y.data(), z.data(), 2 * n, pb1, pb2);
        EXPECT_EQ(0, std::memcmp(pa1, la, sizeof(la))) << n;
        EXPECT_EQ(0, std::memcmp(pb1, la, sizeof(la))) << n;
        EXPECT_EQ(0, std::memcmp(pa2, lz, sizeof(lz))) << n;
        EXPECT_EQ(0, std::memcmp(pb2, lz, sizeof(lz))) << n;
        float ma = 0, mb = 0;
        int32_t ba = -1, bb = -1;
        a.m_Peak(x.data(), n, &ma, &ba);
        b.m_Peak(x.data(), n, &mb, &bb);
        EXPECT_EQ(ma, mb) << n;
        EXPECT_EQ(ba, bb) << n;
    }
    // Ties: the first bin wins in both.
    std::vector<float> flat(64, 1.0f);
    float m = 0;
    int32_t at = -1;
    b.m_Peak(flat.data(), 32, &m, &at);
    EXPECT_EQ(at, 0);
    flat[2 * 20] = 3.0f;
    flat[2 * 9] = 3.0f;
    b.m_Peak(flat.data(), 32, &m, &at);
    EXPECT_EQ(at, 9);
    a.m_Peak(flat.data(), 32, &m, &at);
    EXPECT_EQ(at, 9);
}

// --- decimator --------------------------------------------------------------------------

TEST(CidPolyphaseDecimator, EqualsThePrototypeFollowedByKeepingEveryMth)
{
    const auto& h = CidDecimationPrototype();
    PolyphaseDecimator bad;
    EXPECT_EQ(bad.Init(5, h.data(), 199, true), 1);

    double dc = 0;
    for (float t : h)
        dc += t;
    EXPECT_NEAR(dc, 1.0011, 1e-4);
    EXPECT_FLOAT_EQ(h[0], -0.0006630354910157621f);
    EXPECT_FLOAT_EQ(h[99], 0.05596160888671875f);
    EXPECT_EQ(h[199 - 17], h[17]);

    std::mt19937 rng(3);
    std::uniform_int_distribution<int> u(-20000, 20000);
    const int n = 1000;  // pairs; the decimator keeps state over two calls
    std::vector<int16_t> in(size_t(2 * n));
    for (auto& v : in)
        v = int16_t(u(rng));
    PolyphaseDecimator d;
    ASSERT_EQ(d.Init(5, h.data(), 200, true), 0);
    std::vector<std::complex<float>> out(size_t(n / 5));
    int c1 = 0, c2 = 0;
    ASSERT_EQ(d.DecimateComplexInt16(in.data(), 600, out.data(), &c1), 0);
    ASSERT_EQ(d.DecimateComplexInt16(in.data() + 1200, 400, out.data() + c1, &c2), 0);
    ASSERT_EQ(c1 + c2, n / 5);
    for (int m = 0; m < n / 5; ++m) {
        const int at = 5 * m + 4;  // the output follows the last of its five inputs
        double re = 0, im = 0;
        for (int k = 0; k < 200 && at - k >= 0; ++k) {
            re += h[size_t(k)] * in[size_t(2 * (at - k))] / 32768.0;
            im += h[size_t(k)] * in[size_t(2 * (at - k) + 1)] / 32768.0;
        }
        ASSERT_NEAR(out[size_t(m)].real(), re, 2e-5) << m;
        ASSERT_NEAR(out[size_t(m)].imag(), im, 2e-5) << m;
    }

    // The real form: the same filter on one component.
    PolyphaseDecimator r;
    ASSERT_EQ(r.Init(5, h.data(), 200, false), 0);
    std::vector<float> x(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        x[size_t(k)] = float(in[size_t(2 * k)]) / 32768.0f;
    std::vector<float> y(size_t(n / 5));
    int cr = 0;
    EXPECT_EQ(r.DecimateReal(x.data(), 999, y.data(), &cr), 1);
    ASSERT_EQ(r.DecimateReal(x.data(), n, y.data(), &cr), 0);
    ASSERT_EQ(cr, n / 5);
    for (int m = 0; m < n / 5; ++m)
        ASSERT_NEAR(y[size_t(m)], out[size_t(m)].real(), 2e-5) << m;
}

// --- frames ----------------------------------------------------------------------------

using CidGen = sigmd::COwned<cid_gen, &cid_gen_end>;

dvbs2_cid_params CidParams()
{
    dvbs2_cid_params c{};
    c.id_word0 = 0x12345678u;
    c.id_word1 = 0x9ABCDEF0u;
    c.entry_count = 4;
    for (int i = 0; i < 4; ++i)
        c.entries[i] = {uint8_t(i + 1), 0x10000u * uint32_t(i + 1) + 0x0A5Cu};
    return c;
}

// The generator's messages as the demodulator decides them: one differentially encoded
// level per bit, optionally all inverted.
struct CidBitSource
{
    CidGen gen;
    int level = 0;
    std::vector<std::vector<int>> messages;  // the message bits, for flipping

    CidBitSource() : gen([] {
        const dvbs2_cid_params p = CidParams();
        const cid_gen_config cfg{1792000, 1.0f, 1};
        return cid_gen_init(&p, &cfg);
    }()) {}

    std::vector<int> Message()
    {
        uint8_t m[CID_MESSAGE_BYTES];
        cid_build_message(gen.get(), m);
        std::vector<int> bits(CID_MESSAGE_BITS);
        for (int i = 0; i < CID_MESSAGE_BITS; ++i)
            bits[size_t(i)] = (m[i / 8] >> (7 - i % 8)) & 1;
        return bits;
    }
    std::vector<int> Levels(const std::vector<int>& bits, bool invert = false)
    {
        std::vector<int> out;
        for (int b : bits) {
            level ^= b;
            out.push_back(level ^ (invert ? 1 : 0));
        }
        return out;
    }
};

struct CidFrameRun
{
    CidFramePath path;
    CidEventQueue queue;
    int state = 5;
    void Feed(const std::vector<int>& decisions)
    {
        for (int d : decisions)
            state = CidFrameStep(path, state, d, &queue, 9);
    }
    std::vector<std::shared_ptr<KvCidDemodNewFrame>> Frames()
    {
        std::vector<std::shared_ptr<KvCidDemodNewFrame>> out;
        while (!queue.Empty()) {
            auto e = queue.Front();
            queue.Pop();
            if (e->m_Type == KvCidEvent::DemodNewFrame)
                out.push_back(std::static_pointer_cast<KvCidDemodNewFrame>(e));
        }
        return out;
    }
};

// Entry pairs: the k-th message taken (the generator built one at its start) carries
// entries 2(k + 1) mod 4 and the one after it.
void ExpectFields(const CidFrameFields& f, int message)
{
    const dvbs2_cid_params p = CidParams();
    const int e = (2 * (message + 1)) % 4;
    EXPECT_EQ(f.m_Field0A, p.id_word0);
    EXPECT_EQ(f.m_Field0B, p.id_word1);
    EXPECT_EQ(+f.m_Field1A, p.entries[e].type);
    EXPECT_EQ(uint32_t(f.m_Field2A), p.entries[e].value);
    EXPECT_EQ(uint32_t(f.m_Field1B), p.entries[e + 1].type);
    EXPECT_EQ(uint32_t(f.m_Field2B), p.entries[e + 1].value);
}

TEST(CidFramePath, DecodesEveryGeneratedMessageInBothPolarities)
{
    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted ? "carrier phase inverted" : "upright");
        CidBitSource src;
        CidFrameRun run;
        run.Feed(std::vector<int>(30, inverted ? 1 : 0));  // idle levels before the first sync word
        // The generator alternates the sync word and its inverse from message to message.
        for (int m = 0; m < 3; ++m)
            run.Feed(src.Levels(src.Message(), inverted));
        run.Feed(std::vector<int>(22, src.level ^ (inverted ? 1 : 0)));  // completes the last re-check
        const auto frames = run.Frames();
        ASSERT_EQ(frames.size(), 3u);
        for (int m = 0; m < 3; ++m) {
            const auto& f = *frames[size_t(m)];
            EXPECT_EQ(f.m_SignalId, 9);
            EXPECT_TRUE(f.m_Received.m_Ok);
            EXPECT_EQ(f.m_Received.m_CrcRemainderA, 0);
            EXPECT_EQ(f.m_Received.m_CrcRemainderB, 0);
            EXPECT_EQ(f.m_Received.m_BchStatus, 0);
            EXPECT_TRUE(f.m_Combined.m_Ok);
            EXPECT_EQ(f.m_HistoryLength, 1);  // the sync word alternates: each change clears
            ExpectFields(f.m_Fields, m);
        }
        EXPECT_EQ(run.state, 7);
        EXPECT_TRUE(run.path.FrameDelivered());
    }
}

TEST(CidFramePath, LocksOnTheLastSyncBitAndCompletesTheFrame244BitsLater)
{
    CidBitSource src;
    const std::vector<int> bits = src.Message();
    const std::vector<int> levels = src.Levels(bits);
    CidFramePath path;
    CidEventQueue queue;
    int state = 5;
    state = CidFrameStep(path, state, 0, &queue, 1);  // the level before the message
    for (int i = 0; i < 21; ++i)
        state = CidFrameStep(path, state, levels[size_t(i)], &queue, 1);
    EXPECT_EQ(state, 5);
    state = CidFrameStep(path, state, levels[21], &queue, 1);
    EXPECT_EQ(state, 6);
    for (int i = 22; i < 243; ++i)
        state = CidFrameStep(path, state, levels[size_t(i)], &queue, 1);
    EXPECT_TRUE(queue.Empty());
    // Bit 243 of the frame is handed 21 steps after it arrives.
    state = CidFrameStep(path, state, levels[243], &queue, 1);
    for (int i = 0; i < 20; ++i)
        state = CidFrameStep(path, state, 0, &queue, 1);
    EXPECT_TRUE(queue.Empty());
    state = CidFrameStep(path, state, 0, &queue, 1);
    ASSERT_EQ(queue.Size(), 1);
    EXPECT_EQ(state, 7);
}

// Flips message bits (frame positions) of each listed repeat before it is sent.
struct CidFlipCase {
    const char* name;
    std::vector<std::vector<int>> flips;  // one list per repeat of one message
    bool lastReceivedOk;
    int lastBch;
    bool lastCombinedOk;
    int lastHistory;
};

TEST(CidFramePath, ErrorsAreCaughtByTheCrcAndTheVote)
{
    // Frame bits: A's data 22..82 and parity 91..132, B's data 133..193. 143..151 flips
    // x^10 times the CRC polynomial in B: its CRC still holds, the BCH mends six data bits.
    const std::vector<int> crcBlind = {143, 144, 145, 147, 149, 151};
    const std::vector<CidFlipCase> cases = {
        {"one error in A's parity still checks", {{100}}, true, 1, true, 1},
        {"one error in A's data: A's CRC fails, no check", {{30}}, false, 1, false, 1},
        {"one error in B: CRC fails, BCH corrects 1, no check", {{150}}, false, 1, false, 1},
        {"an error pattern B's CRC cannot see: no check", {crcBlind}, false, 6, false, 1},
        {"B wrong in 2 frames: too few to vote, no check", {{150, 160}, {170, 200}}, false, 2, false, 2},
        {"third bad frame: the vote of three mends it", {{150, 30}, {160, 40}, {170, 50}}, false, 1, true, 3},
        {"same errors three times: the vote fails", {{150, 151}, {150, 151}, {150, 151}}, false, 2, false, 3},
    };
    for (const CidFlipCase& c : cases) {
        SCOPED_TRACE(c.name);
        CidBitSource src;
        CidFrameRun run;
        const std::vector<int> bits = src.Message();
        run.Feed(std::vector<int>(30, 0));
        for (const auto& flips : c.flips) {
            std::vector<int> b = bits;
            for (int pos : flips)
                b[size_t(pos)] ^= 1;
            run.Feed(src.Levels(b));
        }
        run.Feed(std::vector<int>(22, src.level));
        const auto frames = run.Frames();
        ASSERT_EQ(frames.size(), c.flips.size());
        const auto& f = *frames.back();
        EXPECT_EQ(f.m_Received.m_Ok, c.lastReceivedOk);
        EXPECT_EQ(f.m_Received.m_BchStatus, c.lastBch);
        EXPECT_EQ(f.m_Combined.m_Ok, c.lastCombinedOk);
        EXPECT_EQ(f.m_HistoryLength, c.lastHistory);
        // Whatever is marked good carries the message sent.
        for (const auto& g : frames) {
            if (g->m_Received.m_Ok)
                ExpectFields(g->m_Received.m_Fields, 0);
            if (g->m_Combined.m_Ok)
                ExpectFields(g->m_Combined.m_Fields, 0);
        }
        // A frame delivered only when one was good.
        EXPECT_EQ(run.path.FrameDelivered(), std::any_of(frames.begin(), frames.end(), [](const auto& g) {
                      return g->m_Combined.m_Ok;
                  }));
    }
}

TEST(CidFramePath, RandomBitsNeverReadOutsideTheFrameAndResetClearsTheHistory)
{
    std::mt19937 rng(11);
    CidFrameRun run;
    for (int i = 0; i < 20000; ++i)
        run.state = CidFrameStep(run.path, run.state, int(rng() & 1u), &run.queue, 2);
    for (const auto& f : run.Frames())
        EXPECT_LE(f->m_HistoryLength, 20000 / 244 + 1);

    CidBitSource src;
    run.path.Reset();
    EXPECT_FALSE(run.path.Locked());
    EXPECT_EQ(run.path.HistoryLength(), 0);
    run.state = 5;
    run.Feed(std::vector<int>(2, 0));
    run.Feed(src.Levels(src.Message()));
    run.Feed(std::vector<int>(22, src.level));
    const auto frames = run.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.back()->m_Received.m_Ok);
    ExpectFields(frames.back()->m_Fields, 0);
}

// --- sample input conversion ------------------------------------------------------------

TEST(CidSampleInput, EachRateBecomes1792000)
{
    struct Case
    {
        int rate;
        std::vector<int> deliveries;  // pairs per call
        double gain;                  // of the filters at DC
    };
    double resampling = 0;
    for (float t : CidResamplingFilter())
        resampling += t;
    // 25,000,000: 20,480 pairs are 4096 at 5,000,000 and 1468 or 1469 at the output; 20,482
    // pairs leave 2 for the next call.
    const std::vector<Case> cases = {
        {1792000, {20480, 20480}, 1.0},
        {5000000, {20480, 20480, 20480}, resampling},
        {25000000, {20480, 20482, 20478, 20480}, 1.0011},
    };
    const double step = 5000000.0 / 1792000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        CidSampleBuffer buffer;
        CidSampleInput input;
        ASSERT_EQ(input.ConfigureExternal([](uint8_t*, int, int& d) { d = 0; }, c.rate, &buffer), KVAPI_OK);
        std::vector<int16_t> pairs(size_t(2 * 20482), 1000);
        int64_t before = 0, pairsIn = 0;
        for (size_t i = 0; i < c.deliveries.size(); ++i) {
            SCOPED_TRACE(i);
            input.Convert(pairs.data(), c.deliveries[i]);
            pairsIn += c.deliveries[i];
            int id = -1;
            ASSERT_EQ(buffer.AddReader(0, &id), KVAPI_OK);
            int64_t inAll = 0;
            buffer.GetReadState(id, nullptr, &inAll);
            buffer.RemoveReader(id);
            const int64_t made = (inAll - before) / 2;
            before = inAll;
            if (c.rate == 1792000) {
                EXPECT_EQ(made, c.deliveries[i]);
                continue;
            }
            // At 5,000,000: whole steps of 5 pairs only at the high rate.
            const double atIntermediate = c.rate == 25000000 ? double(pairsIn / 5) : double(pairsIn);
            EXPECT_NEAR(double(inAll / 2), atIntermediate / step, 1.0);
            if (c.rate == 25000000 && i == 0) {
                EXPECT_TRUE(made == 1468 || made == 1469) << made;
            }
            if (c.rate == 5000000) {
                EXPECT_TRUE(made == 7340 || made == 7341) << made;
            }
        }
        // A constant comes out at its value times the filters' DC gain.
        int id = -1;
        ASSERT_EQ(buffer.AddReader(0, &id), KVAPI_OK);
        int count = 0;
        const float* p = nullptr;
        buffer.GetReadBlock(id, &count, &p);
        ASSERT_GT(count, 400);
        EXPECT_NEAR(p[count - 2], 1000.0 / 32768.0 * c.gain, 2e-4);
    }
    CidSampleInput input;
    CidSampleBuffer buffer;
    EXPECT_EQ(input.ConfigureExternal(nullptr, 2000000, &buffer), KVAPI_E_INVALID_ARG);
}

// The converted samples bit for bit: a faster filter must not change a single value.
TEST(CidSampleInput, ConversionChecksumsAreFixed)
{
    struct Case
    {
        int rate;
        uint64_t checksum;  // FNV-1a over the output floats' bytes
    };
    const std::vector<Case> cases = {
        {25000000, 0xc2e99d46cc41052aull},
        {5000000, 0x4bce3b825ff9ab4eull},
    };
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> u(-12000, 12000);
    std::vector<int16_t> pairs(size_t(2 * 30000));
    for (auto& v : pairs)
        v = int16_t(u(rng));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        CidSampleBuffer buffer;
        CidSampleInput input;
        ASSERT_EQ(input.ConfigureExternal(nullptr, c.rate, &buffer), KVAPI_OK);
        // Uneven deliveries: the filter state carries over each boundary.
        input.Convert(pairs.data(), 12347);
        input.Convert(pairs.data() + 2 * 12347, 30000 - 12347);
        int id = -1;
        ASSERT_EQ(buffer.AddReader(0, &id), KVAPI_OK);
        std::vector<float> out(static_cast<size_t>(CidSampleBuffer::kBlockFloats));
        int count = 0;
        ASSERT_EQ(buffer.ReadCopy(id, buffer.Generation(), out.data(), int(out.size()), &count), KVAPI_OK);
        ASSERT_GT(count, 2000);
        uint64_t h = 0xcbf29ce484222325ull;
        const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
        for (size_t i = 0; i < size_t(count) * sizeof(float); ++i)
            h = (h ^ bytes[i]) * 0x100000001b3ull;
        EXPECT_EQ(h, c.checksum) << std::hex << h << " over " << std::dec << count;
    }
}

TEST(CidSampleInput, DeliveriesThatAreNotWholePairsAreIgnored)
{
    CidSampleBuffer buffer;
    CidSampleInput input;
    std::atomic<int> calls{0};
    const std::vector<int> sizes = {81918, 0, 81920, 4002, 4000, 90000, -4};
    ASSERT_EQ(input.ConfigureExternal(
                  [&](uint8_t* b, int size, int& d) {
                      const int n = calls++;
                      d = n < int(sizes.size()) ? sizes[size_t(n)] : 0;
                      std::memset(b, 0, size_t(size));
                  },
                  1792000, &buffer),
              KVAPI_OK);
    ASSERT_EQ(input.Start(), KVAPI_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() <= int(sizes.size()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(input.Stop(), KVAPI_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(500));
    int id = -1;
    ASSERT_EQ(buffer.AddReader(0, &id), KVAPI_OK);
    int64_t inAll = 0;
    buffer.GetReadState(id, nullptr, &inAll);
    EXPECT_EQ(inAll, (81920 + 4000) / 2);  // the whole-pair deliveries only
}

// --- tracking ---------------------------------------------------------------------------

TEST(CidTracking, MixerWindowsAndLevelTable)
{
    CidNco nco(1792000.0);
    nco.SetPhase(33.0);
    EXPECT_EQ(nco.Mix({0.25f, -0.5f}, 0.0), std::complex<float>(0.25f, -0.5f));
    EXPECT_EQ(nco.Phase(), 33.0);
    nco.SetPhase(0.0);
    // A quarter turn per sample: theta 90 multiplies by (1 + 0j).
    CidNco quarter(4.0);
    const std::complex<float> y = quarter.Mix({0.5f, 0.25f}, 1.0);
    EXPECT_NEAR(quarter.Phase(), 90.0, 1e-9);
    EXPECT_NEAR(y.real(), 0.5f, 1e-6f);
    EXPECT_NEAR(y.imag(), 0.25f, 1e-6f);
    quarter.Mix({1.0f, 0.0f}, -1.0);  // negative steps wrap into 0..360
    EXPECT_NEAR(quarter.Phase(), 0.0, 1e-9);

    struct W
    {
        double ref, lo1, hi1, lo2, hi2;
    };
    for (const W& w : {W{0, 0, 90, -90, 0}, W{120, 30, 180, -180, -150}, W{-135, 135, 180, -180, -45}}) {
        const CidPhaseWindows c = CidWindowsAround(w.ref);
        EXPECT_EQ(c.m_Lo1, w.lo1) << w.ref;
        EXPECT_EQ(c.m_Hi1, w.hi1) << w.ref;
        EXPECT_EQ(c.m_Lo2, w.lo2) << w.ref;
        EXPECT_EQ(c.m_Hi2, w.hi2) << w.ref;
    }
    // Reference 0: a middle phase of exactly 0 lies in neither open window.
    EXPECT_FALSE(CidWindowsAround(0.0).Contains(0.0));
    EXPECT_TRUE(CidWindowsAround(0.0).Contains(-89.9));
    CidPhaseReference ref;
    double r = 1.0, q = 0.001;
    EXPECT_EQ(ref.Decide(r, q, 1.0, 0.1), 1);
    r = 1.0;
    q = 0.001;
    EXPECT_EQ(ref.Decide(r, q, -1.0, 0.1), 0);
    // A window correlation turned half round is taken as the same carrier phase.
    r = -1.0;
    q = -0.01;
    EXPECT_EQ(ref.Decide(r, q, 1.0, 0.1), 1);
    EXPECT_GT(r, 0.0);
    EXPECT_FALSE(ref.NotSet());
    ref.Reset();
    EXPECT_TRUE(ref.NotSet());

    struct L
    {
        double average, db;
    };
    for (const L& l : {L{270, 0}, L{300, 0}, L{140, -6}, L{167.5, -4.5}, L{14, -27}, L{5, -27}, L{28.5, -20.5}})
        EXPECT_NEAR(CidLevelOf(l.average), l.db, 1e-12) << l.average;
}

TEST(CidTracking, LockTestAndLevelPeriod)
{
    CidEventQueue q;
    CidSampleBuffer b;
    CidDemodulator d(1, &q, &b);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(d.LockTest(9.9)) << i;
    EXPECT_TRUE(d.LockTest(10.0));  // a strong period restarts the count
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(d.LockTest(0.0)) << i;
    EXPECT_FALSE(d.LockTest(0.0));  // the eleventh in a row
    EXPECT_TRUE(d.LockTest(0.0));

    for (int i = 0; i < 55; ++i)
        d.UpdateLevel(137.5, i % 2 == 0 ? 3.0 : -3.0);
    EXPECT_EQ(d.GetStatus().m_Quality, 2);  // until the first level period
    d.UpdateLevel(137.5, 3.0);
    const KvCidDemodStatus s = d.GetStatus();
    EXPECT_NEAR(s.m_Level, -6.0, 1e-9);  // 56 x 137.5 / 55 = 140
    EXPECT_NEAR(s.m_LevelPlus24, 18.0, 1e-9);
    EXPECT_NEAR(s.m_MeanStep, 56 * 3.0 / 55, 1e-9);
    EXPECT_EQ(s.m_Quality, 1);  // mean step above 2 Hz
    EXPECT_EQ(s.m_State, 0);    // state 1: acquiring
    for (int i = 0; i < 56; ++i)
        d.UpdateLevel(10.0, 0.0);
    EXPECT_EQ(d.GetStatus().m_Quality, 2);  // -27 dB: too weak to rate
}

// Beside the eleven weak periods in a row, the mean over the last 22 periods: below 10.0 it
// loses lock too (noise alone often puts a strong period into every eleven), and after a
// loss the span starts again.
TEST(CidTracking, LockIsLostWhenTheLastPeriodsAreWeakOnAverage)
{
    struct Row
    {
        const char* name;
        std::vector<double> pattern;  // repeated
        std::vector<int> fails;       // calls that fail, of 66
    };
    const Row rows[] = {
        {"alternately nothing and 10: mean 5", {0.0, 10.0}, {21, 43, 65}},
        {"ten at 9.5, one at 15: mean exactly 10", {9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 15.0}, {}},
        {"ten at 9.5, one at 14.5: mean 9.95", {9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 9.5, 14.5}, {21, 43, 65}},
        {"all at 9.99: the eleventh in a row", {9.99}, {10, 21, 32, 43, 54, 65}},
        {"all at 10", {10.0}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CidEventQueue q;
        CidSampleBuffer b;
        CidDemodulator d(1, &q, &b);
        std::vector<int> fails;
        for (int i = 0; i < 66; ++i)
            if (!d.LockTest(row.pattern[size_t(i) % row.pattern.size()]))
                fails.push_back(i);
        EXPECT_EQ(fails, row.fails);
    }
}

TEST(CidTracking, ChipFilterOverARunEqualsStepByStep)
{
    const auto& taps = CidChipFilter();
    CidComplexFir run, stepped;
    run.SetTaps(taps.data(), int(taps.size()));
    stepped.SetTaps(taps.data(), int(taps.size()));
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // Runs shorter than the filter, of its length and long: the delay line carries over.
    for (int pairs : {7, 41, 3000, 1, 32768}) {
        SCOPED_TRACE(pairs);
        std::vector<float> iq(size_t(2 * pairs));
        for (auto& v : iq)
            v = noise(rng);
        const int chips = (pairs + 7) / 8;
        std::vector<std::complex<float>> got[3], want[3];
        for (int p = 0; p < 3; ++p) {
            got[p].assign(size_t(chips), {-9.0f, -9.0f});
            want[p].assign(size_t(chips), {-9.0f, -9.0f});
        }
        std::complex<float>* const out[3] = {got[0].data(), got[1].data(), got[2].data()};
        run.Filter(iq.data(), pairs, 8, 3, out);
        for (int k = 0; k < pairs; ++k) {
            if (k % 8 < 3)
                want[k % 8][size_t(k / 8)] = stepped.Step(iq[size_t(2 * k)], iq[size_t(2 * k + 1)]);
            else
                stepped.Push(iq[size_t(2 * k)], iq[size_t(2 * k + 1)]);
        }
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(got[p], want[p]) << p;
        EXPECT_EQ(run.State(), stepped.State());
    }
}

TEST(CidTracking, TimingAndFrequencyFollowTheCorrelations)
{
    CidEventQueue q;
    CidSampleBuffer b;
    CidDemodulator d(1, &q, &b);
    const std::vector<float> code = CidPrbsChips(false);
    // A carrier 3 Hz off at the chip rate, bits 1, -1, 1 over the three periods.
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<std::complex<float>> v(4096);
        const double sign = pass == 1 ? -1.0 : 1.0;
        for (int k = 0; k < 4096; ++k) {
            const double t = double(pass * 4096 + k);
            const double ph = 2.0 * M_PI * 3.0 * t / 224000.0 + 0.4;
            v[size_t(k)] = {float(sign * code[size_t(k)] * std::cos(ph)), float(sign * code[size_t(k)] * std::sin(ph))};
        }
        d.SetOnTime(pass, v);
    }
    double best = -1;
    int winner = -1;
    for (int c = 0; c < 21; ++c) {
        const double m = d.Correlate(c);
        if (m > best) {
            best = m;
            winner = c;
        }
    }
    d.Correlate(10);
    // The mixer turns the other way: the candidate that cancels +3 Hz is +3.
    EXPECT_EQ(winner - 10, 3);
    // The middle period uncorrected: the -1 bit at the carrier phase of its centre chip.
    EXPECT_NEAR(std::hypot(d.Middle().m_R, d.Middle().m_Q), 4096.0, 40.0);
    const double centre = 0.4 + M_PI + 2.0 * M_PI * 3.0 * 6144.0 / 224000.0;
    EXPECT_GT(std::cos(std::atan2(d.Middle().m_Q, d.Middle().m_R) - centre), 0.999);

    // Early stronger than late: read one sample again.
    std::vector<std::complex<float>> strong(4096), weak(4096);
    for (int k = 0; k < 4096; ++k) {
        strong[size_t(k)] = {code[size_t(k)], 0.0f};
        weak[size_t(k)] = {0.5f * code[size_t(k)], 0.0f};
    }
    d.SetEarlyLate(strong, weak);
    EXPECT_EQ(d.TimingStep(), -1);
    d.SetEarlyLate(weak, strong);
    EXPECT_EQ(d.TimingStep(), 1);
    d.SetEarlyLate(strong, strong);
    EXPECT_EQ(d.TimingStep(), 0);
}

// The lock test's and the level's magnitude is the middle correlation against the middle
// period's own energy: the same at any input scale and whatever the other two periods hold
// (they were scaled differently here), 0 for silence.
TEST(CidTracking, MiddleMagnitudeIsMeasuredAgainstThatPeriodsEnergy)
{
    CidEventQueue q;
    CidSampleBuffer b;
    CidDemodulator d(1, &q, &b);
    const std::vector<float> code = CidPrbsChips(false);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::complex<float>> base(4096);
    for (int k = 0; k < 4096; ++k)  // the code 20 dB under the noise, 0.3 rad off
        base[size_t(k)] = {0.1f * code[size_t(k)] * 0.955f + noise(rng), 0.1f * code[size_t(k)] * 0.296f + noise(rng)};
    auto scaled = [&](float s) {
        std::vector<std::complex<float>> v = base;
        for (auto& x : v)
            x *= s;
        return v;
    };
    double reference = -1.0;
    for (const float scale : {1e-3f, 1.0f, 1e3f}) {
        SCOPED_TRACE(scale);
        d.SetOnTime(0, scaled(scale * 50.0f));
        d.SetOnTime(1, scaled(scale));
        d.SetOnTime(2, scaled(scale / 50.0f));
        d.Correlate(10);
        const double m = d.MiddleMagnitude();
        if (reference < 0.0)
            reference = m;
        EXPECT_NEAR(m, reference, 1e-4 * reference);
    }
    // A line of 409.6 over an energy root of 90.7 (noise of 2 per sample), on the floor of
    // 7.04: 31.8, give or take the noise's own correlation (RMS 7.04).
    EXPECT_GT(reference, 20.0);
    EXPECT_LT(reference, 45.0);
    d.SetOnTime(1, std::vector<std::complex<float>>(4096));
    d.Correlate(10);
    EXPECT_EQ(d.MiddleMagnitude(), 0.0);
    EXPECT_EQ(CidMiddleMagnitude(5.0, 0.0), 0.0);
}

// --- spectrum ---------------------------------------------------------------------------

TEST(CidSpectrumMonitor, PublishesAveragedSpectraOfLongRunsOnly)
{
    CidSpectrumMonitor m;
    m.Configure(512, 10, 10, 40960);
    KvCidSpectrum s;
    s.m_StartFrequency = 7.0f;
    EXPECT_FALSE(m.GetSpectrum(s));
    EXPECT_EQ(s.m_StartFrequency, 7.0f);

    std::vector<float> dc(20000);
    for (size_t i = 0; i < dc.size(); i += 2) {
        dc[i] = 0.5f;
        dc[i + 1] = 0.0f;
    }
    for (int i = 0; i < 100; ++i)
        m.Feed(dc.data(), 10238, 10238);  // shorter than the staging: never
    EXPECT_FALSE(m.GetSpectrum(s));
    m.Feed(dc.data(), 10240, 10240);
    ASSERT_TRUE(m.GetSpectrum(s));
    EXPECT_EQ(s.m_StartFrequency, -896000.0f);
    EXPECT_EQ(s.m_StopFrequency, 896000.0f);
    EXPECT_EQ(s.m_Step, 3500.0f);
    ASSERT_EQ(s.m_Values.size(), 512u);
    const auto peak = std::max_element(s.m_Values.begin(), s.m_Values.end()) - s.m_Values.begin();
    EXPECT_EQ(peak, 256);
    // |X| / N = 0.5 at 0 Hz: 20 log10(0.5) + 11.2494.
    EXPECT_NEAR(s.m_Values[256], 20.0 * std::log10(0.5) + 11.249387741088867, 1e-3);

    CidSpectrumCalculator calc;
    ASSERT_EQ(calc.Configure(512, 10), KVAPI_OK);
    std::vector<float> out;
    EXPECT_EQ(calc.Compute(std::vector<float>(10238), out), KVAPI_E_INVALID_SIZE);
}

// --- acquisition detection ---------------------------------------------------------------

struct CidNoDemods : ICidDemodHistory
{
    std::map<int, CidHistoryEntry> m_Entries;
    std::map<int, CidHistoryEntry> HistoryAt(int) override { return m_Entries; }
};

std::vector<KvCidAcqNewSignal> NewSignals(CidEventQueue& q)
{
    std::vector<KvCidAcqNewSignal> out;
    while (!q.Empty()) {
        auto e = q.Front();
        q.Pop();
        if (e->m_Type == KvCidEvent::AcqNewSignal)
            out.push_back(static_cast<const KvCidAcqNewSignal&>(*e));
    }
    return out;
}

TEST(CidAcquisition, CellsCountHitsWithinTheirWindowAndSignalsGetIds)
{
    CidEventQueue q;
    CidSampleBuffer b;
    CidNoDemods demods;
    CidAcquisition a;
    EXPECT_EQ(a.Init(nullptr, &b, &demods), KVAPI_E_INIT_ERROR);
    EXPECT_EQ(a.Start(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(a.Stop(), KVAPI_E_INVALID);
    ASSERT_EQ(a.Init(&q, &b, &demods), KVAPI_OK);
    a.ClearCells();
    a.SetSamplesScanned(100000);

    // Two hits, then 24 more visits below the threshold: the count expires.
    EXPECT_EQ(a.DetectSignal(30.0f, 10, 100, 0), 0);
    EXPECT_EQ(a.DetectSignal(30.0f, 10, 100, 0), 0);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(a.DetectSignal(1.0f, 10, 100, 0), 0);
    EXPECT_EQ(a.DetectSignal(30.0f, 10, 100, 0), 0);
    EXPECT_EQ(a.DetectSignal(25.0f, 10, 100, 0), 0);  // not above 25
    EXPECT_EQ(a.DetectSignal(30.0f, 10, 100, 0), 0);
    EXPECT_EQ(a.DetectSignal(30.0f, 10, 100, 3), 1);  // the third hit in the window
    auto events = NewSignals(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].m_SignalId, 1);
    EXPECT_FLOAT_EQ(float(events[0].m_Frequency), 546.875f);
    const CidSignalInfo info = a.GetSignalInfo(1);
    EXPECT_EQ(info.m_CodePhase, 100);
    EXPECT_EQ(info.m_Position, 100000 + 3 - 32768);
    EXPECT_DOUBLE_EQ(info.m_Time, 100000 / 1792000.0);

    // A fourth hit in the same cell: the same frequency exactly, nothing reported.
    EXPECT_EQ(a.DetectSignal(30.0f, 10, 100, 0), 1);
    EXPECT_TRUE(NewSignals(q).empty());
    // The neighbouring bin, 3 chips on: the stored signal again, store unchanged.
    for (int i = 0; i < 3; ++i)
        a.DetectSignal(40.0f, 11, 103, 0);
    events = NewSignals(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].m_SignalId, 1);
    // 5 chips away: a new signal, the largest id + 1.
    for (int i = 0; i < 3; ++i)
        a.DetectSignal(40.0f, 10, 105, 0);
    events = NewSignals(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].m_SignalId, 2);
    // Matching a running demodulator's code position (in samples: 8 per chip) takes its id.
    demods.m_Entries[7] = CidHistoryEntry{CidBinFrequency(4096, 2000), 8 * 3001};
    for (int i = 0; i < 3; ++i)
        a.DetectSignal(40.0f, 2000, 3000, 0);
    events = NewSignals(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].m_SignalId, 7);
    std::vector<int> ids;
    a.GetSignals(ids);
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
    EXPECT_THROW(a.GetSignalInfo(7), std::out_of_range);

    EXPECT_FLOAT_EQ(CidBinFrequency(4096, 2048), -112000.0f);
    EXPECT_FLOAT_EQ(CidBinFrequency(4096, 4095), -54.6875f);
    EXPECT_FLOAT_EQ(CidBinFrequency(65536, 1), 224000.0f / 65536.0f);
    const std::vector<float> chips = CidPrbsChips(false);
    const std::vector<int> first16 = {0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1};
    for (size_t i = 0; i < first16.size(); ++i)
        EXPECT_EQ(chips[i], first16[i] != 0 ? -1.0f : 1.0f) << i;
    EXPECT_EQ(std::count(chips.begin(), chips.end(), -1.0f), 2069);
}


// A line is judged against the floor of its own spectrum, whatever the input's scale: an
// aligned code over noise gives the same level at a thousandth and a thousand times the
// amplitude, and the floor is the root of the window's energy across block edges.
TEST(CidAcquisition, LinesAreMeasuredAgainstTheirSpectrumsFloor)
{
    const std::vector<float> chips = CidPrbsChips(false);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // The code at amplitude 0.5 on a tone of 3 bins, from the second sample on: the first
    // spectrum, of samples 1 to 4096, holds it whole.
    std::vector<float> air;
    for (int n = 0; n < 4096 + 12; ++n) {
        const float c = 0.5f * chips[size_t((n + 4095) % 4096)];
        const double ph = 2.0 * M_PI * 3.0 * n / 4096.0;
        air.push_back(c * float(std::cos(ph)) + noise(rng));
        air.push_back(c * float(std::sin(ph)) + noise(rng));
    }
    std::vector<std::vector<DetectCidFreqPeaks::Peak>> levels;
    for (const float scale : {1e-3f, 1.0f, 1e3f}) {
        std::vector<float> block(air.size());
        for (size_t k = 0; k < air.size(); ++k)
            block[k] = air[k] * scale;
        const std::vector<float> replica = CidPrbsChips(true);
        DetectCidFreqPeaks analyser(replica, CidBestKernels());
        std::vector<DetectCidFreqPeaks::Peak> first, second;
        analyser.Post(block.data(), 4100);  // the window fills, then 4 spectra
        analyser.Wait(first);
        analyser.Post(block.data() + 2 * 4100, 8);
        analyser.Wait(second);
        ASSERT_EQ(first.size(), 4u);
        ASSERT_EQ(second.size(), 8u);
        first.insert(first.end(), second.begin(), second.end());
        for (size_t r = 0; r < first.size(); ++r) {
            double energy = 0.0;
            for (size_t k = 2 * (r + 1); k < 2 * (r + 4097); ++k)
                energy += double(block[k]) * block[k];
            EXPECT_NEAR(first[r].m_Floor, std::sqrt(energy), 1e-4 * std::sqrt(energy)) << r;
        }
        EXPECT_EQ(first[0].m_Bin, 3);
        levels.push_back(first);
    }
    for (size_t r = 0; r < levels[0].size(); ++r) {
        const float mid = CidLineLevel(levels[1][r].m_Magnitude, levels[1][r].m_Floor);
        EXPECT_NEAR(CidLineLevel(levels[0][r].m_Magnitude, levels[0][r].m_Floor), mid, 1e-3f * mid) << r;
        EXPECT_NEAR(CidLineLevel(levels[2][r].m_Magnitude, levels[2][r].m_Floor), mid, 1e-3f * mid) << r;
    }
    // The aligned line stands far above the strongest bin of a window 8 chips off.
    const float aligned = CidLineLevel(levels[1][0].m_Magnitude, levels[1][0].m_Floor);
    EXPECT_GT(aligned, 100.0f);
    EXPECT_LT(CidLineLevel(levels[1][8].m_Magnitude, levels[1][8].m_Floor), aligned / 5.0f);
    EXPECT_EQ(CidLineLevel(0.0f, 0.0f), 0.0f);  // silence
}

// A line under a fifth of the strongest line of the last code period is not counted: the
// code's side lines of a strong transmitter stay out, and count again once it is gone.
TEST(CidAcquisition, LinesUnderAFifthOfTheStrongestAreNotCounted)
{
    CidEventQueue q;
    CidSampleBuffer b;
    CidNoDemods demods;
    CidAcquisition a;
    ASSERT_EQ(a.Init(&q, &b, &demods), KVAPI_OK);
    a.ClearCells();
    // Period 1: the strong line, then three visits of a line at 50 (< 300 / 5).
    a.DetectSignal(300.0f, 50, 10, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(a.DetectSignal(50.0f, 700, 20, 0), 0);
    a.DetectSignal(1.0f, 0, 30, 0);
    // Period 2: the strong line of period 1 still counts.
    EXPECT_EQ(a.DetectSignal(50.0f, 700, 20, 0), 0);
    a.DetectSignal(1.0f, 0, 30, 0);
    // Periods 3 to 5: the strongest of the last two periods is the line itself.
    int reported = 0;
    for (int period = 3; period <= 5; ++period) {
        reported += a.DetectSignal(50.0f, 700, 20, 0);
        a.DetectSignal(1.0f, 0, 30, 0);
    }
    EXPECT_EQ(reported, 1);
    const auto events = NewSignals(q);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FLOAT_EQ(float(events[0].m_Frequency), CidBinFrequency(4096, 700));
}

TEST(CidDemodulator, WithoutInputItWaitsInTheCaptureAndReportsAcquiring)
{
    CidEventQueue q;
    CidSampleBuffer b;
    CidDemodulator d(3, &q, &b);
    EXPECT_EQ(d.Stop(), KVAPI_E_INVALID);
    EXPECT_EQ(d.GetStatus().m_State, 0);
    ASSERT_EQ(d.Start(0, 100.0), KVAPI_OK);
    ASSERT_EQ(d.Start(0, 100.0), KVAPI_OK);  // one thread
    // Bounded waits: a loaded machine may run the thread late.
    auto waitUntil = [](auto pred) {
        for (int i = 0; i < 500 && !pred(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    waitUntil([&] { return d.State() == 2; });
    EXPECT_EQ(d.State(), 2);
    EXPECT_EQ(d.GetStatus().m_State, 0);
    EXPECT_EQ(d.GetStatus().m_Frequency, 100.0);
    CidHistoryEntry e;
    EXPECT_FALSE(d.GetHistory(0, e));
    // A buffer reset under it counts a loss of lock and re-registers at the new start.
    b.Reset();
    waitUntil([&] { return d.LossCount() >= 1 && d.State() == 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // and no second loss
    EXPECT_EQ(d.LossCount(), 1);
    EXPECT_EQ(d.State(), 2);
    ASSERT_EQ(d.Stop(), KVAPI_OK);
    EXPECT_EQ(d.State(), 8);
    EXPECT_EQ(d.GetStatus().m_State, 3);
}

} // namespace
} // namespace Kvapi
