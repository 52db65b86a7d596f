#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Demod/SoftDemodulation.h"
#include "demod/sigmd_dec.h"
#include "demod/sigmd_plot.h"
#include "dvbs2/dvbs2_dec.h"

using namespace Kvapi;

namespace {

// A library demodulator whose every write emits one scripted 188-byte packet.
struct EmitScript {
    // Handed to both the rate and the write callback. The scalars are atomic because a test
    // changes or polls them while writes are running.
    std::atomic<int> outputId{77};
    std::atomic<int> errFlag{0};
    std::atomic<double> rate{0};
    uint8_t packet[188];
    // Copy of packet taken after the write callback returns, which shows whether the receiver
    // modified the caller's buffer instead of its own copy.
    uint8_t seenAfter[188];
    std::atomic<int> writes{0};
    std::atomic<int> opens{0};
};
// Set by the fixture's constructor and cleared by its destructor. EmitOpen and EmitWrite test it
// for null before use.
EmitScript* g_emit = nullptr;

struct EmitInstance {
    // Must stay the first member: EmitOpen hands out its address, and EmitWrite and EmitClose cast
    // that address back to EmitInstance.
    sigmd_demod_instance base;
    sigmd_demod_params h;
};

sigmd_demod_instance* EmitOpen(const sigmd_demod_class* dc, void* params)
{
    auto* s = new EmitInstance;
    s->base.dc = dc;
    if (g_emit)
        g_emit->opens++;
    // Keeps only the common parameter header, which holds the callbacks and the opaque pointer
    // that EmitWrite needs. Fields of a particular standard that follow the header are not copied.
    std::memcpy(&s->h, params, sizeof(s->h));
    return &s->base;
}
int EmitWrite(sigmd_demod_instance* base, const void*, int length)
{
    auto* s = reinterpret_cast<EmitInstance*>(base);
    if (g_emit == nullptr)
        return length;
    // The rate goes out before the packet, so the receiver already knows it when it handles that
    // block. A rate of 0 means no rate callback at all.
    if (g_emit->rate.load() > 0)
        s->h.rate_cb(s->h.opaque, g_emit->outputId, g_emit->rate.load());
    s->h.write_cb(s->h.opaque, g_emit->outputId, g_emit->packet, 188, g_emit->errFlag, nullptr);
    std::memcpy(g_emit->seenAfter, g_emit->packet, 188);
    g_emit->writes++;
    return length;
}
void EmitClose(sigmd_demod_instance* s)
{
    delete reinterpret_cast<EmitInstance*>(s);
}
// The address of the static gives a non-null handle, the same one for each PLP. Nothing here reads
// through it.
void* EmitPlpOpen(sigmd_demod_instance*, int, int, int)
{
    static int handle;
    return &handle;
}
// Returning null makes opening a plot stream fail, which the ATSC test expects to see as
// KVAPI_E_NOT_SUPPORTED.
plot_channel* EmitPlotOpen(sigmd_demod_instance*, const plot_request*)
{
    return nullptr;
}

// The initialisers are positional, so their order must follow the members of sigmd_demod_class. A
// null marks an operation this class does not provide.
const sigmd_demod_class kEmitClass = {
    512,         nullptr, EmitOpen, EmitWrite, nullptr, EmitClose, nullptr, EmitPlpOpen, nullptr, EmitPlotOpen,
    nullptr,
};

// Data appends to sels, blocks and stamps under one lock, so the same index in all three describes
// the same block. bitRates grows separately and cannot be matched to them by index.
struct Got {
    std::mutex m;
    std::vector<KvStreamSelPars> sels;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::pair<int64_t, int64_t>> stamps;
    std::vector<int> bitRates;
    static void Data(void* o, const KvStreamSelPars* sel, const uint8_t* d, int n, int64_t num, int64_t den)
    {
        auto* g = static_cast<Got*>(o);
        std::lock_guard<std::mutex> l(g->m);
        g->sels.push_back(*sel);
        g->blocks.emplace_back(d, d + n);
        g->stamps.emplace_back(num, den);
    }
    static void Rate(void* o, const KvStreamSelPars*, int32_t bps)
    {
        auto* g = static_cast<Got*>(o);
        std::lock_guard<std::mutex> l(g->m);
        g->bitRates.push_back(bps);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m);
        return blocks.size();
    }
};

// Feeds zeros as fast as the ring takes them.
void ZeroSource(void*, uint8_t* buffer, int max, int* count)
{
    std::memset(buffer, 0, size_t(max));
    *count = max;
}

// Values fill m_Pars from the front, and entries not listed keep what KvStreamSelPars starts with.
// The list must not be longer than m_Pars.
KvStreamSelPars Sel(int number, int type, std::initializer_list<int32_t> pars = {})
{
    KvStreamSelPars s;
    s.m_StreamId = number;
    s.m_StreamType = type;
    int i = 0;
    for (int32_t p : pars)
        s.m_Pars[i++] = p;
    return s;
}

KvDemodPars Pars(int type)
{
    KvDemodPars p;
    p.SetModType(type);
    if (p.IsDvbT2())
        p.GetDvbT2Pars()->m_Bandwidth = 4;
    if (p.IsDvbS2())
        p.GetDvbS2Pars()->m_SymRate = 1000000;
    return p;
}

// Polls about every 2 ms until the predicate holds or the time is up. The predicate runs once more
// for the return value, so it must have no side effects and must stay true once reached.
template <class Pred>
bool WaitUntil(Pred pred, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

class SoftDemodStreamsTest : public ::testing::Test
{
protected:
    SoftDemodStreamsTest()
    {
        // The product wraps at 8 bits, so index 100 gives 300 - 256 = 44. Bytes 0 and 1 are then
        // replaced by the transport stream sync byte and a byte whose top bit, the error
        // indicator, is clear.
        for (int i = 0; i < 188; ++i)
            m_emit.packet[i] = uint8_t(i * 3);
        m_emit.packet[0] = 0x47;
        m_emit.packet[1] = 0x01;
        g_emit = &m_emit;
    }
    ~SoftDemodStreamsTest() override { g_emit = nullptr; }

    EmitScript m_emit;
    Got m_got;
};

} // namespace

TEST_F(SoftDemodStreamsTest, KeysNumbersAndStandardsDecideWhatOpens)
{
    SoftDemodulation sd(-1, nullptr, nullptr, &Got::Data, &m_got, nullptr, nullptr, nullptr, nullptr);
    // Before SetDemodControl, opening reports idle while the other stream calls report an invalid
    // mode.
    EXPECT_EQ(sd.OpenStream(Sel(1, 16, {3, -1})), KVAPI_E_IDLE);
    std::vector<KvStreamSelPars> open;
    EXPECT_EQ(sd.GetOpenStreams(open), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(sd.CloseStream(1), KVAPI_E_INVALID_MODE);
    int bps = 0;
    EXPECT_EQ(sd.GetTsRateBps(1, bps), KVAPI_E_INVALID_MODE);

    ASSERT_EQ(sd.SetDemodControl(Pars(11), false, 0, 9.142857e6, 1), KVAPI_OK);  // DVB-T2
    const struct {
        KvStreamSelPars sel;
        KVAPI_RESULT want;
    } steps[] = {
        {Sel(1, 16, {3, -1}), KVAPI_OK},
        {Sel(1, 18, {4, -1}), KVAPI_E_IN_USE},            // number taken
        {Sel(2, 17, {3, -1}), KVAPI_E_IN_USE},            // same PLP, same key
        {Sel(3, 25, {0x40, 0}), KVAPI_E_IN_USE},          // T2-MI beside a PLP stream
        {Sel(4, 16, {256, -1}), KVAPI_E_PLP_ID},
        {Sel(5, 15), KVAPI_E_INVALID_MODE},               // DVB-T type with DVB-T2
        {Sel(6, 23), KVAPI_E_INVALID_MODE},
        {Sel(7, 30), KVAPI_E_INVALID_STREAM},
        {Sel(8, -3), KVAPI_E_INVALID_STREAM},
        {Sel(9, 19, {5, -1}), KVAPI_OK},                  // GSE of another PLP
    };
    // The order of the steps matters: stream 1 stays open on PLP 3, and the refusals for number,
    // PLP and T2-MI depend on it.
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "stream " << s.sel.m_StreamId << " type " << s.sel.m_StreamType);
        EXPECT_EQ(sd.OpenStream(s.sel), s.want);
    }
    ASSERT_EQ(sd.GetOpenStreams(open), KVAPI_OK);
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].m_StreamId, 1);
    EXPECT_EQ(open[1].m_StreamId, 9);
    // Stream 4 was refused above, so its number is unknown. Stream 1 is open but nothing has been
    // received, hence a rate of 0.
    EXPECT_EQ(sd.GetTsRateBps(4, bps), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(sd.GetTsRateBps(1, bps), KVAPI_OK);
    EXPECT_EQ(bps, 0);

    EXPECT_EQ(sd.CloseStream(5), KVAPI_E_NOT_FOUND);
    // Both PLP streams must go before T2-MI can open; the next lines then check the same exclusion
    // from the other side.
    ASSERT_EQ(sd.CloseStream(1), KVAPI_OK);
    ASSERT_EQ(sd.CloseStream(9), KVAPI_OK);
    ASSERT_EQ(sd.OpenStream(Sel(3, 25, {0x40, 0})), KVAPI_OK);
    EXPECT_EQ(sd.OpenStream(Sel(1, 16, {3, -1})), KVAPI_E_IN_USE);  // PLP beside T2-MI
    // Restarting starts with no streams.
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    ASSERT_EQ(sd.SetDemodControl(Pars(11), false, 0, 9.142857e6, 1), KVAPI_OK);
    ASSERT_EQ(sd.GetOpenStreams(open), KVAPI_OK);
    EXPECT_TRUE(open.empty());
}

TEST_F(SoftDemodStreamsTest, DabSubChannelChecksAndExclusiveEnsemble)
{
    SoftDemodulation sd(-1, nullptr, nullptr, &Got::Data, &m_got, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(sd.SetDemodControl(Pars(53), false, 0, 2.048e6, 1), KVAPI_OK);
    // {bit rate, level, form, option, start, output}
    const struct {
        const char* what;
        std::initializer_list<int32_t> p;
        KVAPI_RESULT want;
    } cases[] = {
        {"UEP 36 not a multiple of 8", {36, 3, 0, 0, 0, 0}, KVAPI_E_INVALID_RATE},
        {"UEP 392 above 384", {392, 3, 0, 0, 0, 0}, KVAPI_E_INVALID_RATE},
        {"UEP 24 below 32", {24, 3, 0, 0, 0, 0}, KVAPI_E_INVALID_RATE},
        {"EEP 2056 above 2048", {2056, 2, 1, 0, 0, 0}, KVAPI_E_INVALID_RATE},
        {"EEP level 5", {64, 5, 1, 0, 0, 0}, KVAPI_E_INVALID_PARS},
        {"EEP option 2", {64, 2, 1, 2, 0, 0}, KVAPI_E_INVALID_PARS},
        {"form 2", {64, 2, 2, 0, 0, 0}, KVAPI_E_INVALID_PARS},
        {"start 864", {48, 3, 0, 0, 864, 0}, KVAPI_E_INVALID_PARS},
        {"output 4", {48, 3, 0, 0, 0, 4}, KVAPI_E_INVALID_PARS},
    };
    // Most cases step just past one limit while the other values stay acceptable, so the code
    // returned points at that check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sd.OpenStream(Sel(10, 4, c.p)), c.want);
    }
    std::vector<KvStreamSelPars> open;
    ASSERT_EQ(sd.GetOpenStreams(open), KVAPI_OK);
    EXPECT_TRUE(open.empty());  // every refusal left the map alone

    // EEP 2048 passes the checks (the library may still refuse the sub-channel).
    const KVAPI_RESULT eep = sd.OpenStream(Sel(11, 4, {2048, 2, 1, 0, 0, 0}));
    EXPECT_TRUE(eep == KVAPI_OK || eep == KVAPI_E_INTERNAL) << eep;
    if (eep == KVAPI_OK) {
        ASSERT_EQ(sd.CloseStream(11), KVAPI_OK);
    }
    ASSERT_EQ(sd.OpenStream(Sel(1, 4, {48, 3, 0, 0, 0, 1})), KVAPI_OK);  // UEP 48
    // Types 4 and 5 exclude each other whichever opens first, while type 6 may open beside type 5.
    EXPECT_EQ(sd.OpenStream(Sel(2, 5)), KVAPI_E_IN_USE);
    ASSERT_EQ(sd.CloseStream(1), KVAPI_OK);
    ASSERT_EQ(sd.OpenStream(Sel(2, 5)), KVAPI_OK);
    EXPECT_EQ(sd.OpenStream(Sel(1, 4, {48, 3, 0, 0, 100, 0})), KVAPI_E_IN_USE);
    EXPECT_EQ(sd.OpenStream(Sel(3, 6)), KVAPI_OK);  // FIC
}

TEST_F(SoftDemodStreamsTest, SingleOutputTakesEveryIdentifierAndFlagsErrors)
{
    SoftDemodulation sd(-1, &ZeroSource, nullptr, &Got::Data, &m_got, &Got::Rate, &m_got, nullptr, nullptr);
    sd.SetDemodClassOverride(&kEmitClass);
    ASSERT_EQ(sd.SetDemodControl(Pars(10), false, 0, 10.76e6, 1), KVAPI_OK);  // ATSC
    ASSERT_EQ(sd.OpenStream(Sel(1, 0)), KVAPI_OK);
    ASSERT_EQ(sd.OpenStream(Sel(2, 22, {100})), KVAPI_E_NOT_SUPPORTED);  // no plot channel
    // Output before receiving is dropped.
    ASSERT_TRUE(WaitUntil([&] { return m_emit.writes.load() >= 2; }));
    EXPECT_EQ(m_got.Count(), 0u);

    // Set before receiving starts, so the first block delivered already carries the flag. The rate
    // is still 0, which leaves its time stamp at -1/1.
    m_emit.errFlag = 1;
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    ASSERT_TRUE(WaitUntil([&] { return m_got.Count() >= 2; }));
    m_emit.errFlag = 0;
    m_emit.rate = 1250000.0;  // bytes per second
    const size_t before = m_got.Count();
    // A write in progress may still deliver one block with the old flag or rate. Waiting for three
    // more ensures that the last two, compared below, both use the new values.
    ASSERT_TRUE(WaitUntil([&] { return m_got.Count() >= before + 3; }));
    // Stopping comes before reading the results, as seenAfter is a plain array without a lock.
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);

    std::lock_guard<std::mutex> l(m_got.m);
    // Reported for identifier 77, delivered to stream 1.
    EXPECT_EQ(m_got.sels[0].m_StreamId, 1);
    EXPECT_EQ(m_got.blocks[0][1], 0x81);        // error indicator set
    EXPECT_EQ(m_emit.seenAfter[1], 0x01);       // the library's buffer untouched
    EXPECT_EQ(m_got.stamps[0], std::make_pair(int64_t(-1), int64_t(1)));  // no rate yet
    // With a rate, consecutive 188-byte blocks are 188 / rate apart in nanoseconds.
    const size_t n = m_got.stamps.size();
    ASSERT_EQ(m_got.stamps[n - 1].second, 1000000000);
    // 188 / 1250000 s is 150.4 microseconds, or 150400 ns. The bit rate below is 1250000 * 8 =
    // 10000000.
    EXPECT_EQ(m_got.stamps[n - 1].first - m_got.stamps[n - 2].first, 150400);
    EXPECT_EQ(m_got.blocks[n - 1][1], 0x01);
    ASSERT_FALSE(m_got.bitRates.empty());
    EXPECT_EQ(m_got.bitRates.back(), 10000000);
}

TEST_F(SoftDemodStreamsTest, Dvbs2OutputModeSwitchesRestartWhileDataFlows)
{
    SoftDemodulation sd(-1, &ZeroSource, nullptr, &Got::Data, &m_got, nullptr, nullptr, nullptr, nullptr);
    sd.SetDemodClassOverride(&kEmitClass);
    ASSERT_EQ(sd.SetDemodControl(Pars(32), false, 0, 4e6, 1), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    // Type 12 needs output mode 0, types 13 and 14 need mode 2. The sequence covers a change in
    // both directions and one step, 13 to 14, where the mode stays the same.
    const struct {
        int type;
        int mode;
    } steps[] = {{12, 0}, {13, 2}, {14, 2}, {12, 0}, {13, 2}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.type);
        ASSERT_TRUE(WaitUntil([&] { return m_emit.writes.load() > 0; }));
        std::vector<KvStreamSelPars> open;
        ASSERT_EQ(sd.GetOpenStreams(open), KVAPI_OK);
        for (const auto& o : open)
            ASSERT_EQ(sd.CloseStream(o.m_StreamId), KVAPI_OK);
        // While the demodulator thread keeps writing under the lock.
        ASSERT_EQ(sd.OpenStream(Sel(1, s.type, {0})), KVAPI_OK);
        EXPECT_EQ(static_cast<const dvbs2_demod_params*>(sd.LibPars())->output_mode, s.mode);
        // Clearing the count makes the next round wait for a write made after this open, which
        // proves that data flows again after the switch.
        m_emit.writes = 0;
    }
    ASSERT_EQ(sd.Reset(1), KVAPI_OK);
}

TEST_F(SoftDemodStreamsTest, Dvbc2RetuneRestartsAndReopensTheStreams)
{
    SoftDemodulation sd(-1, nullptr, nullptr, &Got::Data, &m_got, nullptr, nullptr, nullptr, nullptr);
    sd.SetDemodClassOverride(&kEmitClass);
    KvDemodPars c2;
    ASSERT_EQ(c2.SetModType(52), KVAPI_OK);
    c2.GetDvbC2Pars()->m_Bandwidth = 8;
    ASSERT_EQ(sd.SetDemodControl(c2, false, 0, 9.142857e6, 1), KVAPI_OK);
    ASSERT_EQ(sd.OpenStream(Sel(1, 7, {0, 5, -1})), KVAPI_OK);
    ASSERT_EQ(sd.OpenStream(Sel(2, 10, {0, 6, 5})), KVAPI_OK);
    EXPECT_EQ(sd.OpenStream(Sel(3, 8, {0, 5, -1})), KVAPI_E_IN_USE);  // PLP 5 again
    auto tuneWord = [&] {
        float f = 0;
        // Reads the float 4 bytes past the common header, so the offset must match the DVB-C2
        // parameter layout. memcpy avoids any alignment or aliasing demand on the raw bytes.
        std::memcpy(&f, static_cast<const uint8_t*>(sd.LibPars()) + sizeof(sigmd_demod_params) + 4, 4);
        return f;
    };
    // Floats of this size are 32 apart, so 490018000 has no exact value and the comparison has to
    // allow rounding.
    EXPECT_FLOAT_EQ(tuneWord(), 490018000.0f);
    const int opens = m_emit.opens.load();
    EXPECT_EQ(sd.Tune(490018000), KVAPI_OK);  // the current frequency: nothing restarts
    EXPECT_EQ(m_emit.opens.load(), opens);

    std::vector<KvStreamSelPars> before, after;
    ASSERT_EQ(sd.GetOpenStreams(before), KVAPI_OK);
    ASSERT_EQ(sd.Tune(602000000), KVAPI_OK);
    // One more open for two streams: the demodulator restarts once and both streams are attached
    // to the new instance.
    EXPECT_EQ(m_emit.opens.load(), opens + 1);
    EXPECT_FLOAT_EQ(tuneWord(), 602000000.0f);
    ASSERT_EQ(sd.GetOpenStreams(after), KVAPI_OK);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].m_StreamId, before[i].m_StreamId);
        EXPECT_TRUE(after[i] == before[i]);
    }
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    // Retuning is refused while receiving, unlike the calls above, which ran with receiving off.
    EXPECT_EQ(sd.Tune(610000000), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(sd.Reset(1), KVAPI_OK);
}
