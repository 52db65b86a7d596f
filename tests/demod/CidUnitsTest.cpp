// Building blocks of the carrier-ID receiver: event queue, sample buffer, FFT plan,
// kernels, decimator and the frame path.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "Demod/CidEventQueue.h"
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
    const std::vector<CidFlipCase> cases = {
        {"one error in A only still checks", {{30}}, true, 1, true, 1},
        {"one error in B: CRC fails, BCH corrects 1, no check", {{150}}, false, 1, true, 1},
        {"B wrong in 2 frames: combined repeats the frame", {{150, 160}, {170, 200}}, false, 2, true, 2},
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
        if (c.lastCombinedOk && c.lastHistory >= 3)
            ExpectFields(f.m_Combined.m_Fields, 0);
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

} // namespace
} // namespace Kvapi
