/*
 * Runs SoftDemodulation through its public calls and checks the results, the threads and the
 * sample bytes that come out. In the streaming tests, data goes from a scripted HAL or a callback
 * through the object's ring to FakeWrite, which stores it in the RecordingDemod that g_rec points
 * at. The source and the class override are put in place before SetDemodControl, because that call
 * starts the threads. A streaming test then polls with WaitFor, stops the demodulator and looks at
 * the recorded bytes. The tests that leave out the override open the library's own classes and
 * read back the parameter block built for them.
 */
#include "Demod/SoftDemodulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/TestHal.h"
#include "demod/sigmd_dec.h"
#include "dvbc/dvbc_dec.h"
#include "dvbs/dvbs_dec.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt2/dvbt2_dec.h"
#include "isdbt/isdbt_dec.h"
#include "j83b/qamb_dec.h"
#include "vsb/atsc_dec.h"
#include "dab/dab_dec.h"
#include "atsc3/atsc3_dec.h"
#include "dvbc2/dvbc2_dec.h"

using namespace Kvapi;

namespace {

// The size of one transfer from the HAL and of one write to the demodulator: 1048576 bytes, or
// 262144 I/Q pairs of 4 bytes.
constexpr int kMiB = 1024 * 1024;

// A library demodulator that only records what reaches it.
struct RecordingDemod {
    // Guards bytes alone. The counters and hold are atomic, so a test can poll them without taking
    // the lock.
    std::mutex m;
    std::vector<uint8_t> bytes;  // everything written, capped
    // Tested before a chunk is appended, so with 1 MiB chunks storing ends at exactly 8 MiB. A
    // ninth chunk still raises chunks but leaves bytes as it is.
    size_t capBytes = 8 * kMiB;
    std::atomic<int> chunks{0};
    std::atomic<int> zeroChunks{0};
    std::atomic<int> badLengths{0};
    std::atomic<bool> hold{false};  // writes wait while set
};
// Global because the class callbacks get no pointer to the running test. FakeWrite reads it
// several times without a lock, so it may change only while no demodulator thread runs. The
// fixture sets it before the test body and clears it afterwards, when the body's local objects are
// gone.
RecordingDemod* g_rec = nullptr;

// base has to stay the first member: FakeClose casts the base pointer straight back to
// FakeInstance.
struct FakeInstance {
    sigmd_demod_instance base;
};

void FakeDefaults(void* p)
{
    static_cast<sigmd_demod_params*>(p)->threads = 1;
}
// Hands out the address of the base member, with dc set so that the instance leads back to its
// class. The memory belongs to the caller until it passes the pointer to FakeClose.
sigmd_demod_instance* FakeOpen(const sigmd_demod_class* dc, void*)
{
    auto* s = new FakeInstance;
    s->base.dc = dc;
    return &s->base;
}
// Records one chunk on the demodulator's thread. The length check comes before the hold, the
// stored bytes and the chunk count after it, so a held chunk is not yet visible in chunks.
// Returning length reports the whole chunk as consumed.
int FakeWrite(sigmd_demod_instance*, const void* samples, int length)
{
    if (g_rec == nullptr)
        return 0;
    if (length != kMiB)
        g_rec->badLengths++;
    // The wait is bounded at 5000 rounds of 2 ms, about 10 s, so a test that fails before it
    // clears hold still comes to an end.
    for (int i = 0; i < 5000 && g_rec->hold.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto* b = static_cast<const uint8_t*>(samples);
    bool zero = true;
    // Probes one byte in 4096, which is 256 probes for a 1 MiB chunk, and stops at the first one
    // that is not zero. The verdict is therefore a sample; the stalled-input test is the one that
    // relies on it.
    for (int i = 0; i < length && zero; i += 4096)
        zero = b[i] == 0;
    if (zero)
        g_rec->zeroChunks++;
    {
        std::lock_guard<std::mutex> l(g_rec->m);
        if (g_rec->bytes.size() < g_rec->capBytes)
            g_rec->bytes.insert(g_rec->bytes.end(), b, b + length);
    }
    // Raised last: a test that sees n chunks can count on their bytes being stored already, up to
    // the cap.
    g_rec->chunks++;
    return length;
}
void FakeClose(sigmd_demod_instance* s)
{
    // Gives back what FakeOpen allocated. The cast holds because base sits at offset 0.
    delete reinterpret_cast<FakeInstance*>(s);
}

const sigmd_demod_class kFakeClass = {
    512, FakeDefaults, FakeOpen, FakeWrite, nullptr, FakeClose, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Polls every 2 ms until the condition holds or the time is up. Predicates may write to captured
// variables; after success these hold the values that met the condition.
template <class Pred>
bool WaitFor(Pred pred, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last try after the deadline, so that a condition met during the final sleep still
    // counts.
    return pred();
}

// A card HAL's receive channel with scripted FIFO load, flags and read results; the
// samples are a running 16-bit counter per I/Q pair unless a fixed pair is set.
class ScriptedRxHal : public TestHal
{
public:
    // The scripted values are atomic because the test changes them while the object's source
    // thread reads them.
    std::atomic<int> load{0};
    std::atomic<int> flags{0};
    std::atomic<int> latched{0};
    std::atomic<KVAPI_RESULT> flagResult{KVAPI_OK};
    std::atomic<KVAPI_RESULT> loadResult{KVAPI_OK};
    // Lowers the reported count alone; RxRead still fills the whole buffer.
    std::atomic<int> shortBy{0};  // every read delivers this many bytes less
    std::atomic<int> resets0{0};
    std::atomic<int> reads{0};
    std::atomic<int> oddReads{0};  // reads of anything but 1 MiB
    std::atomic<int> lastClear{0};
    std::atomic<bool> fixedPair{false};
    // Plain integers, so they must be set before SetDemodControl starts the thread that reads
    // them.
    int16_t pairI = 0, pairQ = 0;

    // RxRead takes nothing off the load. A test that sets 4 MiB offers data without end until it
    // writes another value.
    KVAPI_RESULT GetRxFifoLoad(int* bytes) override
    {
        *bytes = load.load();
        return loadResult.load();
    }
    KVAPI_RESULT GetRxFlags(int* f, int* l) override
    {
        *f = flags.load();
        *l = latched.load();
        return flagResult.load();
    }
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override
    {
        reads++;
        if (length != kMiB)
            oddReads++;
        // Each 4-byte pair takes one counter step: the counter goes into the first 16-bit value,
        // zero into the second. The 262144 pairs of a 1 MiB read wrap the 16-bit counter four
        // times, so it ends on the value it began with.
        for (int i = 0; i + 4 <= length; i += 4) {
            int16_t iv = fixedPair ? pairI : int16_t(m_counter++);
            int16_t qv = fixedPair ? pairQ : int16_t(0);
            std::memcpy(buffer + i, &iv, 2);
            std::memcpy(buffer + i + 2, &qv, 2);
        }
        *count = length - shortBy.load();
        return KVAPI_OK;
    }
    // Counts resets of kind 0, which the tests use to notice a start or a restart. It ends a
    // raised flag only; a failing flag read, a high load or a short read lasts until the test
    // takes it back.
    KVAPI_RESULT RxReset(int kind) override
    {
        if (kind == 0) {
            resets0++;
            // A restart clears the overflow the test raised.
            flags = 0;
        }
        return KVAPI_OK;
    }
    KVAPI_RESULT SetRxControl(int) override { return KVAPI_OK; }
    // Notes the mask it is given and leaves latched as it is, so a test can compare the mask with
    // the value it scripted.
    KVAPI_RESULT RxClearFlags(int f) override
    {
        lastClear = f;
        return KVAPI_OK;
    }

private:
    uint16_t m_counter = 0;
};

// Selects the type first and then fills that type's QAM block. In the tests below annex 1 stands
// for C, 2 for A and 3 for B.
KvDemodPars QamPars(int type, int annex, int symRate)
{
    KvDemodPars p;
    p.SetModType(type);
    p.GetQamPars()->m_Annex = annex;
    p.GetQamPars()->m_SymRate = symRate;
    return p;
}

// GoogleTest builds a new fixture for each test, so the recorder starts with zero counters and no
// bytes.
class SoftDemodulationTest : public ::testing::Test
{
protected:
    void SetUp() override { g_rec = &m_rec; }
    void TearDown() override { g_rec = nullptr; }
    RecordingDemod m_rec;
};

} // namespace

TEST_F(SoftDemodulationTest, ControlRefusalsLeaveTheRunningDemodulatorAlone)
{
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetDemodClassOverride(&kFakeClass);
    EXPECT_EQ(sd.SetRxControl(1), KVAPI_E_INVALID_MODPARS);  // nothing open yet
    const KvDemodPars qam = QamPars(6, 2, 6900000);
    ASSERT_EQ(sd.SetDemodControl(qam, false, 0, 8e6, 1), KVAPI_OK);
    EXPECT_TRUE(sd.ThreadsRunning());

    KvDemodPars iq;
    iq.SetModType(15);
    // The refusal has to come before the running demodulator is touched: type 6 is still set and
    // its threads still run afterwards.
    EXPECT_EQ(sd.SetDemodControl(iq, false, 0, 8e6, 1), KVAPI_E_INVALID_MODTYPE);
    EXPECT_TRUE(sd.ThreadsRunning());
    EXPECT_EQ(sd.DemodPars().GetModType(), 6);

    // Loopback types need an application source.
    KvDemodPars loop;
    loop.SetModType(51);
    EXPECT_FALSE(sd.IsSwDemodType(loop));
    EXPECT_EQ(sd.SetDemodControl(loop, false, 0, 8e6, 1), KVAPI_E_INVALID_MODTYPE);

    // With receive control at 1, both a new selection and a stop are refused as not idle. The
    // checks after it show that type 6 keeps running through both.
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    KvDemodPars dvbt;
    dvbt.SetModType(9);
    dvbt.GetDvbTPars()->m_Bandwidth = 4;
    EXPECT_EQ(sd.SetDemodControl(dvbt, false, 0, 8e6, 1), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(sd.StopDemodChecked(), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(sd.DemodPars().GetModType(), 6);
    EXPECT_TRUE(sd.ThreadsRunning());

    // Works where StopDemodChecked was refused, as it takes receive control back to 0 itself. The
    // type reads -1 afterwards, so nothing of the old selection remains.
    EXPECT_EQ(sd.Reset(1), KVAPI_OK);
    EXPECT_EQ(sd.GetRxControl(), 0);
    EXPECT_FALSE(sd.ThreadsRunning());
    EXPECT_FALSE(sd.IsLibDemodOpen());
    EXPECT_EQ(sd.DemodPars().GetModType(), -1);

    auto cb = [](void*, uint8_t*, int, int* n) { *n = 0; };
    // The same loop parameters that were refused above are accepted here; the callback passed to
    // the constructor makes the difference. This object is only asked about types and is not
    // started.
    SoftDemodulation withCb(-1, cb, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(withCb.IsSwDemodType(loop));
    KvDemodPars t72;
    t72.SetModType(72);
    EXPECT_TRUE(withCb.IsSwDemodType(t72));
}

TEST_F(SoftDemodulationTest, FailedRingAllocationRefusesEveryStart)
{
    auto failing = [](size_t) -> uint8_t* { return nullptr; };
    // The allocator is a static setting shared by all instances. The constructor is what uses it,
    // so the old one goes back right after sd is built and other tests are not affected.
    const auto old = SoftDemodulation::SetRingAllocator(failing);
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    SoftDemodulation::SetRingAllocator(old);
    sd.SetDemodClassOverride(&kFakeClass);
    EXPECT_FALSE(sd.HasRing());
    // The second round shows that the refusal lasts: even with the normal allocator back in place,
    // a start does not try to get the ring again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_E_OUT_OF_MEM);
        EXPECT_EQ(sd.StartDemod(), KVAPI_E_OUT_OF_MEM);
        EXPECT_FALSE(sd.ThreadsRunning());
    }
}

TEST_F(SoftDemodulationTest, TuningParametersAndTheirBuffers)
{
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The generic value picks the SetValue overload, so the parameter carries the type of the
    // argument passed in.
    auto par = [](int id, auto value) {
        KvPar p(id);
        p.SetValue(value);
        return p;
    };
    EXPECT_EQ(sd.SetParsV({par(4, 100)}), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(sd.SetParsV({par(6, 0)}), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(sd.SetParsV({par(5, 256)}), KVAPI_OK);
    // A wrong value type stops the call; the element before it stays applied.
    KvPar intMer(7);
    // Type and value are written by hand to give id 7, which holds a bool, an integer instead.
    intMer.m_ValueType = KvPar::kInt;
    intMer.m_ValueInt = 0;
    EXPECT_EQ(sd.SetParsV({par(1, 2), intMer}), KVAPI_E_INVALID_TYPE);

    std::vector<KvPar> got;
    for (int id = 1; id <= 8; ++id)
        got.emplace_back(id);
    // Id 0 is not a known parameter. It gets its own error in m_KvapiResult while GetPars as a
    // whole still returns KVAPI_OK.
    got.emplace_back(0);
    ASSERT_EQ(sd.GetPars(got), KVAPI_OK);
    // Ids 1 and 5 show the accepted 2 and 256. Ids 4 and 6 still read 96 and 50, so the refused
    // 100 and 0 were not stored.
    const int wantInt[6] = {2, -1, -1, 96, 256, 50};
    for (int id = 1; id <= 6; ++id) {
        int v = 0;
        EXPECT_EQ(got[id - 1].m_KvapiResult, KVAPI_OK);
        ASSERT_EQ(got[id - 1].GetValue(v), KVAPI_OK);
        EXPECT_EQ(v, wantInt[id - 1]) << "id " << id;
    }
    // Both start as the opposite of what is expected, so a GetValue that wrote nothing would be
    // noticed.
    bool mer = false, inv = true;
    ASSERT_EQ(got[6].GetValue(mer), KVAPI_OK);
    ASSERT_EQ(got[7].GetValue(inv), KVAPI_OK);
    EXPECT_TRUE(mer);
    EXPECT_FALSE(inv);
    EXPECT_EQ(got[8].m_KvapiResult, KVAPI_E_NOT_SUPPORTED);

    // A null buffer is an error only when the count says there is something in it; with a count of
    // 0 both calls succeed.
    EXPECT_EQ(sd.SetPars(2, nullptr), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(sd.GetParsN(2, nullptr), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(sd.SetPars(0, nullptr), KVAPI_OK);
    EXPECT_EQ(sd.GetParsN(0, nullptr), KVAPI_OK);

    KvPar three[3];
    int count = 3;
    // Too small a buffer leaves the array untouched, so the first id is still 0, and sets count to
    // the 8 entries needed. The next call passes that count on as it stands.
    EXPECT_EQ(sd.GetSupportedPars(count, three), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(three[0].m_ParId, 0);
    KvPar eight[8];
    ASSERT_EQ(sd.GetSupportedPars(count, eight), KVAPI_OK);
    // Starts with one entry to show that the call replaces the contents: the result has 8 entries,
    // not 9.
    std::vector<KvPar> v{KvPar(3)};
    ASSERT_EQ(sd.GetSupportedParsV(v), KVAPI_OK);
    ASSERT_EQ(v.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(eight[i].m_ParId, i + 1);
        EXPECT_EQ(v[i].m_ParId, i + 1);
        EXPECT_EQ(v[i].m_ValueType, i < 6 ? KvPar::kInt : KvPar::kBool);
    }

    sd.SetDemodClassOverride(&kFakeClass);
    ASSERT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_OK);
    // Id 5 was accepted while nothing was open; with the demodulator running the same id is
    // refused.
    EXPECT_EQ(sd.SetParsV({par(5, 64)}), KVAPI_E_NOT_IDLE);
}

TEST_F(SoftDemodulationTest, HalSourceMovesWholeChunksInOrder)
{
    ScriptedRxHal hal;
    hal.load = 4 * kMiB;
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetHal(&hal);
    sd.SetDemodClassOverride(&kFakeClass);
    ASSERT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_OK);
    // Six chunks stay below the recorder's cap of 8 MiB, so the part compared below is stored in
    // full.
    ASSERT_TRUE(WaitFor([&] { return m_rec.chunks.load() >= 6; }));
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    EXPECT_EQ(m_rec.badLengths.load(), 0);
    EXPECT_EQ(hal.oddReads.load(), 0);
    std::lock_guard<std::mutex> l(m_rec.m);
    ASSERT_GE(m_rec.bytes.size(), size_t(6 * kMiB));
    // The counter runs on without a gap across chunks.
    for (size_t i = 0; i + 4 <= size_t(6 * kMiB); i += 4) {
        // The expected value is the pair index cut to 16 bits: byte 262140 holds 65535, and byte
        // 262144, pair 65536, holds 0 again.
        int16_t v;
        std::memcpy(&v, &m_rec.bytes[i], 2);
        ASSERT_EQ(uint16_t(v), uint16_t(i / 4)) << "at byte " << i;
    }
    // Samples are counted in I/Q pairs, 262144 to a chunk, so six chunks give 1572864. Both sides
    // are read after the stop, when neither can still change.
    EXPECT_EQ(sd.NumSamples(), uint64_t(m_rec.chunks.load()) * (kMiB / 4));
    int64_t num = 0, den = 0;
    sd.GetSignalTime(num, den);
    // The signal time is a fraction, samples over sample rate. With six chunks that is 1572864 /
    // 8000000, or about 0.197 s.
    EXPECT_EQ(num, int64_t(sd.NumSamples()));
    EXPECT_EQ(den, 8000000);
}

TEST_F(SoftDemodulationTest, HalSourceRestartsOnOverflowFailedReadsAndFifoLimit)
{
    // One way to force a restart. typeNumber goes to the constructor; the other values go into the
    // HAL once the demodulator has started.
    struct Case {
        const char* what;
        int typeNumber;
        int load;
        int flags;
        KVAPI_RESULT flagResult;
        int shortBy;
    };
    // The load in the 5376 row, 66060289, is 63 MiB plus one byte. The short read delivers 4
    // bytes, one I/Q pair, less than asked for.
    const Case cases[] = {
        {"overflow flag", -1, 0, 0x2, KVAPI_OK, 0},
        {"failed flag read", -1, 0, 0, KVAPI_E_DEV_DRIVER, 0},
        {"5376 FIFO above its limit", 5376, 66060289, 0, KVAPI_OK, 0},
        {"short HAL read", -1, kMiB, 0, KVAPI_OK, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedRxHal hal;
        SoftDemodulation sd(c.typeNumber, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        sd.SetHal(&hal);
        sd.SetDemodClassOverride(&kFakeClass);
        ASSERT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_OK);
        // The start resets the source too. Without this wait, that reset could come after before
        // is taken and pass for the restart.
        ASSERT_TRUE(WaitFor([&] { return hal.resets0.load() >= 1; }));  // the start
        const int before = hal.resets0.load();
        // The latched value and the short count go in first and the load last, so the pass that
        // meets the fault finds the rest of the script in place.
        hal.latched = 0x12;
        hal.shortBy = c.shortBy;
        hal.flagResult = c.flagResult;
        hal.flags = c.flags;
        hal.load = c.load;
        ASSERT_TRUE(WaitFor([&] { return hal.resets0.load() > before; }));
        int flags = 0, latched = 0;
        // A restart resets the source first and latches its flags last.
        ASSERT_TRUE(WaitFor([&] {
            sd.GetFlags(flags, latched);
            return latched != 0;
        }));
        // The ring was empty: an overflow but no ring shortage.
        EXPECT_EQ(latched, 0x2);
        // The object clears with the mask it read as latched, 0x12, and not just with the overflow
        // bit.
        EXPECT_EQ(hal.lastClear.load(), 0x12);
        // While the fault lasts every pass restarts the source: nothing is read whole.
        EXPECT_EQ(m_rec.chunks.load(), 0);
        // RxReset has already cleared a raised flag, but the other faults last until they are
        // lifted here. Until then the restarts go on and the current flags need not settle at 0.
        hal.load = 0;
        hal.shortBy = 0;
        hal.flagResult = KVAPI_OK;
        ASSERT_TRUE(WaitFor([&] {
            sd.GetFlags(flags, latched);
            return flags == 0;
        }));
        // The current flag goes away by itself once the source runs cleanly, whereas the latched
        // one stays until it is cleared here.
        EXPECT_EQ(sd.ClearFlags(0x2), KVAPI_OK);
        sd.GetFlags(flags, latched);
        EXPECT_EQ(latched, 0);
        ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    }
}

TEST_F(SoftDemodulationTest, OverflowWithTheRingFullAlsoFlagsTheShortage)
{
    // The demodulator thread holds its first chunk: the source fills the ring behind it.
    m_rec.hold = true;
    ScriptedRxHal hal;
    // More than the ring can take, so the ring and not the FIFO sets the limit on the reads.
    hal.load = 64 * kMiB;
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetHal(&hal);
    sd.SetDemodClassOverride(&kFakeClass);
    ASSERT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_OK);
    // 15 chunks wait; a 16th would close the gap between the positions.
    ASSERT_TRUE(WaitFor([&] { return hal.reads.load() >= 15; }));
    // Gives a sixteenth read the time to happen, so that the exact count below means the source
    // has really stopped reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(hal.reads.load(), 15);
    const int before = hal.resets0.load();
    // Raised while the ring is full. That is why the latched value below carries the ring flag as
    // well, where the test before this one got the overflow alone.
    hal.flags = 0x2;
    ASSERT_TRUE(WaitFor([&] { return hal.resets0.load() > before; }));
    // The restart waits for the chunk the demodulator holds.
    m_rec.hold = false;
    int flags = 0, latched = 0;
    ASSERT_TRUE(WaitFor([&] {
        sd.GetFlags(flags, latched);
        return latched != 0;
    }));
    EXPECT_EQ(latched, KVAPI_RX_FLAG_OVFL | KVAPI_RX_FLAG_RINGFULL);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    EXPECT_EQ(m_rec.badLengths.load(), 0);
}

TEST_F(SoftDemodulationTest, SoftwareInversionNegatesTheFirstValueOfEachSample)
{
    ScriptedRxHal hal;
    hal.fixedPair = true;
    hal.pairI = 1000;
    hal.pairQ = -2000;
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetHal(&hal);
    sd.SetDemodClassOverride(&kFakeClass);
    // Set before the start, so it applies from the first chunk on.
    ASSERT_EQ(sd.SetSpectralInversion(1), KVAPI_OK);
    bool inv = false;
    ASSERT_EQ(sd.GetSpectralInversion(inv), KVAPI_OK);
    EXPECT_TRUE(inv);
    ASSERT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_OK);
    // The load is raised only after the start, with the fixed pair already in place, so the first
    // chunk holds nothing but that pair.
    hal.load = kMiB;
    ASSERT_TRUE(WaitFor([&] { return m_rec.chunks.load() >= 1; }));
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    std::lock_guard<std::mutex> l(m_rec.m);
    // Goes through the entire first chunk, so a sample skipped at either end would show: 1000 must
    // become -1000 and the second value must stay -2000.
    for (size_t i = 0; i < size_t(kMiB); i += 4) {
        int16_t iv, qv;
        std::memcpy(&iv, &m_rec.bytes[i], 2);
        std::memcpy(&qv, &m_rec.bytes[i + 2], 2);
        ASSERT_EQ(iv, -1000);
        ASSERT_EQ(qv, -2000);
    }
}

namespace {

// Delivers a byte counter in pieces of varying size, now and then with a count the
// reader must ignore.
struct PieceSource {
    std::atomic<uint64_t> produced{0};
    std::atomic<int> calls{0};
    // Exactly five chunks, so the last one is filled completely and no partial chunk is left in
    // the ring.
    uint64_t limit = 5 * uint64_t(kMiB);
    // Calls 3, 10, 17 and so on report more than was offered, and calls 5, 12, 19 and so on report
    // -4. Neither kind writes bytes or moves produced, so the next good call goes on at the same
    // position.
    static void Cb(void* opaque, uint8_t* buffer, int max, int* count)
    {
        auto* s = static_cast<PieceSource*>(opaque);
        const int call = s->calls++;
        if (call % 7 == 3) {
            *count = max + 1 + call;  // beyond the offer
            return;
        }
        if (call % 7 == 5) {
            *count = -4;
            return;
        }
        uint64_t left = s->limit - s->produced.load();
        // Gives sizes from 1 to 70001 that follow the call number: call 0 delivers 1 byte, call 1
        // delivers 7920, call 9 delivers 71271 % 70001 + 1 = 1271. The pieces thus end at uneven
        // places within the chunks.
        int n = 1 + (call * 7919) % 70001;
        if (n > max)
            n = max;
        // Cuts the last piece to what is left. After that n is 0 and the source stays dry.
        if (uint64_t(n) > left)
            n = int(left);
        // Keeps the reader's thread from spinning on a dry source.
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t base = s->produced.load();
        // The value depends on the position in the stream and not on the piece: position 10 gives
        // 130 >> 3 = 16. The test can therefore work out each byte again from its index.
        for (int i = 0; i < n; ++i)
            buffer[i] = uint8_t((base + uint64_t(i)) * 13 >> 3);
        s->produced += uint64_t(n);
        *count = n;
    }
};

} // namespace

TEST_F(SoftDemodulationTest, CallbackSourceAdvancesByTheDeliveredCountOnly)
{
    PieceSource src;
    SoftDemodulation sd(-1, &PieceSource::Cb, &src, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetDemodClassOverride(&kFakeClass);
    ASSERT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_OK);
    ASSERT_TRUE(WaitFor([&] { return m_rec.chunks.load() >= 5; }));
    // With the source dry, stopping still ends both threads.
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    EXPECT_FALSE(sd.ThreadsRunning());
    EXPECT_EQ(m_rec.badLengths.load(), 0);
    std::lock_guard<std::mutex> l(m_rec.m);
    // Five chunks exactly: nothing was added for the counts the reader had to ignore.
    ASSERT_EQ(m_rec.bytes.size(), size_t(5 * kMiB));
    // Had the reader moved by an ignored count such as -4, the bytes after it would no longer fit
    // their index.
    for (size_t i = 0; i < m_rec.bytes.size(); ++i)
        ASSERT_EQ(m_rec.bytes[i], uint8_t(uint64_t(i) * 13 >> 3)) << "at byte " << i;
}

TEST_F(SoftDemodulationTest, StopEndsBothThreadsWhileTheSourceDeliversNothing)
{
    ScriptedRxHal hal;  // FIFO load stays 0
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetHal(&hal);
    sd.SetDemodClassOverride(&kFakeClass);
    ASSERT_EQ(sd.SetDemodControl(QamPars(6, 2, 6900000), false, 0, 8e6, 1), KVAPI_OK);
    // Gives both threads time to reach their waits, so the stop has to end them from there.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    EXPECT_FALSE(sd.ThreadsRunning());
    // With an empty FIFO the source does not even try a read.
    EXPECT_EQ(hal.reads.load(), 0);
}

namespace {

// The cast is unchecked: T must belong to the class that LibClass returns. The shared header
// sigmd_demod_params can be read from the block of each class in the table below. The pointer is
// null until a selection has built a block.
template <class T>
const T* Block(const SoftDemodulation& sd)
{
    return static_cast<const T*>(sd.LibPars());
}

} // namespace

TEST_F(SoftDemodulationTest, SelectionOpensTheClassOfEachTypeWithItsWords)
{
    KvDemodPars atsc;
    atsc.SetModType(10);
    KvDemodPars dvbs;
    dvbs.SetModType(0);
    dvbs.GetDvbSPars()->m_CodeRate = 4;
    dvbs.GetDvbSPars()->m_SpecInv = 16;
    dvbs.GetDvbSPars()->m_SymRate = 1000000;
    KvDemodPars dvbs2;
    dvbs2.SetModType(32);
    dvbs2.GetDvbS2Pars()->m_SymRate = 1000000;
    KvDemodPars dvbt;
    dvbt.SetModType(9);
    dvbt.GetDvbTPars()->m_Bandwidth = 3;
    KvDemodPars t2;
    t2.SetModType(11);
    t2.GetDvbT2Pars()->m_Bandwidth = 4;
    KvDemodPars isdbt;
    isdbt.SetModType(12);
    isdbt.GetIsdbtPars()->m_Bandwidth = 48;
    isdbt.GetIsdbtPars()->m_NumSegments = 13;
    KvDemodPars dab;
    dab.SetModType(53);
    KvDemodPars c2;
    c2.SetModType(52);
    c2.GetDvbC2Pars()->m_Bandwidth = 8;
    KvDemodPars a3;
    a3.SetModType(69);
    a3.GetAtsc3Pars()->m_Bandwidth = 2;
    a3.GetAtsc3Pars()->m_Ainca = true;
    KvDemodPars stltp;
    stltp.SetModType(72);
    stltp.GetModType72Pars()->m_Bandwidth = 0;

    struct Case {
        const char* what;
        KvDemodPars pars;
        const sigmd_demod_class* dc;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the object as an argument.
        void (*check)(const SoftDemodulation&);
    };
    const Case cases[] = {
        {"ATSC", atsc, atsc_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<atsc_demod_params>(sd);
             EXPECT_EQ(b->vsb_mode, 0);
             EXPECT_EQ(b->ffe_length, 96);
             EXPECT_EQ(b->dfe_length, 24);
             EXPECT_EQ(b->start_delay_ms, 50);
         }},
        {"QAM-64 annex A", QamPars(6, 2, 6900000), dvbc_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<dvbc_demod_params>(sd);
             EXPECT_EQ(b->symbol_rate, 6900000);
             // The library has its own numbering: type 6 becomes constellation 2 here, and type 8
             // becomes 4 in the next row. The annex decides the roll-off, 0.15 for A and 0.18 for
             // C.
             EXPECT_EQ(b->constellation, 2);
             EXPECT_FLOAT_EQ(b->roll_off, 0.15f);
             EXPECT_EQ(b->spectral_inversion, 0);
         }},
        {"QAM-256 annex C", QamPars(8, 1, 5274000), dvbc_demodulator,
         [](const SoftDemodulation& sd) {
             EXPECT_FLOAT_EQ(Block<dvbc_demod_params>(sd)->roll_off, 0.18f);
             EXPECT_EQ(Block<dvbc_demod_params>(sd)->constellation, 4);
         }},
        {"QAM-256 annex B", QamPars(8, 3, 5360537), qamb_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<qamb_demod_params>(sd);
             EXPECT_EQ(b->qam_type, 1);
             EXPECT_EQ(b->symbol_rate, 5360537);
             // Annex B goes to another class and has inversion set to 1, although the test asks
             // for none; the annex A row expects 0.
             EXPECT_EQ(b->spectral_inversion, 1);
         }},
        {"DVB-S", dvbs, dvbs_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<dvbs_demod_params>(sd);
             // The codes are translated: code rate 4 arrives as 3, and the inversion code 16 as a
             // plain 1.
             EXPECT_EQ(b->code_rate, 3);
             EXPECT_EQ(b->spectral_inversion, 1);
             EXPECT_EQ(b->symbol_rate, 1000000);
             EXPECT_EQ(b->ffe_length, 32);
         }},
        {"DVB-S2", dvbs2, dvbs2_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<dvbs2_demod_params>(sd);
             EXPECT_EQ(b->symbol_rate, 1000000);
             EXPECT_EQ(b->s2x_pls, 1);
             EXPECT_EQ(b->ldpc_max_iterations, 10);
             EXPECT_EQ(b->output_mode, 0);
         }},
        {"DVB-T", dvbt, dvbt_demodulator,
         [](const SoftDemodulation& sd) { EXPECT_EQ(Block<dvbt_demod_params>(sd)->bandwidth, 7); }},
        {"DVB-T2", t2, dvbt2_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<dvbt2_demod_params>(sd);
             EXPECT_EQ(b->bandwidth, 4);
             EXPECT_EQ(b->num_rf_inputs, 1);
             // No LDPC limit has been set on this object, so the type's own default applies: 50
             // here, while the DVB-S2 row expects 10.
             EXPECT_EQ(b->ldpc_max_its, 50);
             EXPECT_EQ(b->ldpc_its_budget, 20);
             EXPECT_EQ(b->chan_est_mode, 4);
             EXPECT_EQ(b->fast_rot_demap, 1);
             EXPECT_EQ(b->h.threads, 4);
         }},
        {"ISDB-T", isdbt, isdbt_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<isdbt_demod_params>(sd);
             // Bandwidth code 48 is turned into 7 for the library.
             EXPECT_EQ(b->bandwidth, 7);
             EXPECT_EQ(b->segments, 13);
             EXPECT_EQ(b->subchannel, 22);
             EXPECT_EQ(b->ts_204, 1);
         }},
        {"DAB", dab, dab_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<dab_demod_params>(sd);
             EXPECT_EQ(b->h.threads, 1);
             EXPECT_NE(b->fib_cb, nullptr);
         }},
        {"DVB-C2", c2, dvbc2_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<dvbc2_demod_params>(sd);
             EXPECT_EQ(b->bandwidth_mhz, 8);
             EXPECT_FLOAT_EQ(b->centre_frequency, 490018000.0f);
             EXPECT_EQ(b->centre_phase, 1);
             EXPECT_EQ(b->ldpc_max_its, 50);
             EXPECT_EQ(b->ldpc_its_allowance, 20);
             EXPECT_EQ(b->freq_track_disable, 0);
             EXPECT_EQ(b->rate_track_disable, 0);
             EXPECT_EQ(b->guard_fixed, 0);
             EXPECT_EQ(b->noise_fixed, 0);
             EXPECT_EQ(b->h.threads, 4);
         }},
        {"ATSC 3.0", a3, atsc3_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<atsc3_demod_params>(sd);
             EXPECT_EQ(b->bandwidth, 2);
             EXPECT_EQ(b->nb_inputs, 1);
             EXPECT_EQ(b->l1_max_iterations, 20);
             EXPECT_EQ(b->plp_max_iterations, 20);
             // Follows m_Ainca, which the test set to true. The tunnel row below opens the same
             // class and expects 0.
             EXPECT_EQ(b->alp_no_signalling_header, 1);
             EXPECT_EQ(sd.TxIdScanner().First(), 0);
             EXPECT_EQ(sd.TxIdScanner().Last(), 3);
         }},
        {"ATSC 3.0 from a tunnel", stltp, atsc3_demodulator,
         [](const SoftDemodulation& sd) {
             const auto* b = Block<atsc3_demod_params>(sd);
             EXPECT_EQ(b->bandwidth, 0);
             EXPECT_EQ(b->alp_no_signalling_header, 0);
             EXPECT_EQ(b->l1_max_iterations, 20);
         }},
    };
    // Only the loopback type needs a sample source; its modulator runs at the 6 MHz
    // signal's own rate.
    auto dry = [](void*, uint8_t*, int, int* n) { *n = 0; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool loop = c.pars.GetModType() == 72;
        const double rate = loop ? 6.912e6 : 9.142857e6;
        // The plus sign turns the lambda into a plain function pointer; without it the two
        // branches of the conditional would have no common type.
        SoftDemodulation sd(-1, loop ? +dry : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(sd.SetDemodControl(c.pars, false, 0, rate, 1), KVAPI_OK);
        EXPECT_EQ(sd.LibClass(), c.dc);
        const auto* h = Block<sigmd_demod_params>(sd);
        EXPECT_FLOAT_EQ(h->sample_rate, float(rate));
        EXPECT_EQ(h->sample_format, SIGMD_SAMPLE_CS16);
        EXPECT_EQ(h->mer_enable, 1);
        // The object passes its own address, which is how a library callback that gets this
        // pointer finds its way back to it.
        EXPECT_EQ(h->opaque, &sd);
        c.check(sd);
        EXPECT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    }
}

TEST_F(SoftDemodulationTest, SelectionRefusesCodesWithoutAClassOrAValue)
{
    KvDemodPars dvbsBadRate;
    dvbsBadRate.SetModType(0);
    dvbsBadRate.GetDvbSPars()->m_CodeRate = 3;
    dvbsBadRate.GetDvbSPars()->m_SymRate = 1000000;
    KvDemodPars dvbtBw0;
    // The bandwidth is left at its initial value here, which is the code the table calls 0.
    dvbtBw0.SetModType(9);
    KvDemodPars dvbtBw5;
    dvbtBw5.SetModType(9);
    dvbtBw5.GetDvbTPars()->m_Bandwidth = 5;
    const struct {
        const char* what;
        KvDemodPars pars;
        KVAPI_RESULT want;
    } cases[] = {
        {"QAM annex 0", QamPars(6, 0, 6900000), KVAPI_E_INVALID_MODE},
        {"QAM annex 4", QamPars(6, 4, 6900000), KVAPI_E_INVALID_MODE},
        {"QAM symbol rate -1", QamPars(6, 2, -1), KVAPI_E_INVALID_SYMRATE},
        {"annex B 32-QAM", QamPars(5, 3, 5000000), KVAPI_E_INVALID_MODPARS},
        {"DVB-S code rate 3", dvbsBadRate, KVAPI_E_INVALID_MODPARS},
        {"DVB-T bandwidth 0", dvbtBw0, KVAPI_E_INVALID_MODPARS},
        {"DVB-T bandwidth 5", dvbtBw5, KVAPI_E_INVALID_MODPARS},
    };
    // A new object for each case, so that no block from an earlier selection can be there when
    // LibPars is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(sd.SetDemodControl(c.pars, false, 0, 8e6, 1), c.want);
        EXPECT_FALSE(sd.ThreadsRunning());
        EXPECT_FALSE(sd.IsLibDemodOpen());
        EXPECT_EQ(sd.LibPars(), nullptr);  // nothing was built
    }
}

TEST_F(SoftDemodulationTest, SameClassReusesItsBlockWithFreshDefaults)
{
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars t2;
    t2.SetModType(11);
    t2.GetDvbT2Pars()->m_Bandwidth = 4;
    ASSERT_EQ(sd.SetDemodControl(t2, false, 0, 9.142857e6, 1), KVAPI_OK);
    // Remembered as a bare address, to compare with the block used after the second start.
    const void* first = sd.LibPars();
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    KvPar p(2);
    p.SetValue(7);
    ASSERT_EQ(sd.SetParsV({p}), KVAPI_OK);
    ASSERT_EQ(sd.SetDemodControl(t2, false, 0, 9.142857e6, 1), KVAPI_OK);
    // The block outlives the stop and is used again for the same class. Its contents are filled in
    // anew: the limit changes from 50 to the 7 set above, while the budget is back at 20.
    EXPECT_EQ(sd.LibPars(), first);
    EXPECT_EQ(Block<dvbt2_demod_params>(sd)->ldpc_max_its, 7);
    EXPECT_EQ(Block<dvbt2_demod_params>(sd)->ldpc_its_budget, 20);
    EXPECT_EQ(sd.GetLdpcMax(), 7);
}

TEST_F(SoftDemodulationTest, DetectedParametersFallBackWhileNotLocked)
{
    // This object has neither a HAL nor a callback, so no samples arrive and the demodulator
    // cannot lock.
    SoftDemodulation sd(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(sd.GetDemodControl(nullptr), KVAPI_E_INVALID_ARG);
    KvDemodPars dvbs;
    dvbs.SetModType(0);
    dvbs.GetDvbSPars()->m_CodeRate = 2;
    dvbs.GetDvbSPars()->m_SymRate = 1000000;
    ASSERT_EQ(sd.SetDemodControl(dvbs, false, 0, 4e6, 1), KVAPI_OK);
    KvDemodPars out;
    ASSERT_EQ(sd.GetDemodControl(&out), KVAPI_OK);
    ASSERT_NE(out.GetDvbSPars(), nullptr);
    // The code rate was set to 2, yet 15 comes back: without a lock the call does not pass the
    // setting off as a detected value. The symbol rate is returned as it was set.
    EXPECT_EQ(out.GetDvbSPars()->m_CodeRate, 15);
    EXPECT_EQ(out.GetDvbSPars()->m_SpecInv, 0);
    EXPECT_EQ(out.GetDvbSPars()->m_SymRate, 1000000);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);

    KvDemodPars s2;
    s2.SetModType(33);
    s2.GetDvbS2Pars()->m_SymRate = 2000000;
    ASSERT_EQ(sd.SetDemodControl(s2, false, 0, 8e6, 1), KVAPI_OK);
    ASSERT_EQ(sd.GetDemodControl(&out), KVAPI_OK);
    // Type 33 was selected but 37 is reported, with fallback codes for code rate, frame and
    // pilots. out still held the DVB-S result, so the call also replaces the type in it.
    EXPECT_EQ(out.GetModType(), 37);
    ASSERT_NE(out.GetDvbS2Pars(), nullptr);
    EXPECT_EQ(out.GetDvbS2Pars()->m_CodeRate, 15);
    EXPECT_EQ(out.GetDvbS2Pars()->m_FecFrame, 12);
    EXPECT_EQ(out.GetDvbS2Pars()->m_Pilots, 3);
    EXPECT_EQ(out.GetDvbS2Pars()->m_SymRate, 2000000);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);

    ASSERT_EQ(sd.SetDemodControl(QamPars(8, 3, 5360537), false, 0, 8e6, 1), KVAPI_OK);
    ASSERT_EQ(sd.GetDemodControl(&out), KVAPI_OK);
    EXPECT_EQ(out.GetQamPars()->m_Interleaving, 15);
}

TEST_F(SoftDemodulationTest, StalledLoopbackInputGetsOneZeroChunkPerTwoSeconds)
{
    auto dry = [](void*, uint8_t*, int, int* n) { *n = 0; };
    SoftDemodulation sd(-1, dry, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sd.SetDemodClassOverride(&kFakeClass);
    KvDemodPars loop;
    ASSERT_EQ(loop.SetModType(51), KVAPI_OK);
    loop.GetDvbT2MiPars()->m_Bandwidth = 4;
    ASSERT_EQ(sd.SetDemodControl(loop, false, 0, 64e6 / 7, 1), KVAPI_OK);
    // Long enough to pass the 2 s and 4 s marks but not a third one at 6 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    // At about 2 s and 4 s; one block per idle pass would be hundreds.
    EXPECT_GE(m_rec.zeroChunks.load(), 1);
    // The range of 1 to 3 leaves room for a slow machine around the expected two.
    EXPECT_LE(m_rec.zeroChunks.load(), 3);
    // The callback delivers no bytes at all, so the chunks that arrive must be the zero ones.
    EXPECT_EQ(m_rec.chunks.load(), m_rec.zeroChunks.load());
}
