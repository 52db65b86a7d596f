/*
 * Runs the software modulator MplpSwMod from its input FIFOs to the parameters it hands to the
 * library. A full run sets the modulation and an output callback, then calls Start, which checks
 * the record, builds FIFOs and streams and sets a worker going; Stop ends the worker and frees
 * them. The MplpSwModDataTest fixture builds the FIFOs and streams alone, so that packet writes,
 * timed pulls and TS refills can be stepped by hand with exact byte counts. Two static helpers,
 * the DVB-C2 map and the ALP length check, are tested without a running modulator.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "Modulation/MplpSwMod.h"
#include "mod/sigmd_mod.h"
#include "support/LoopRecords.h"

using namespace Kvapi;

namespace {

constexpr int kUsable = 2097148;  // 2 MiB less 4

// The worker thread calls this, hence the atomic counter. The context must outlive the modulator,
// which is why the tests declare the counter first: locals are destroyed in reverse order.
// Returning true accepts the message.
bool TakeAll(void* context, const MplpOutputMsg*)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return true;
}

// DVB-T2 1K, two short PLPs: a quick library open.
KvDvbT2Pars SmallT2(const std::vector<std::pair<int, int>>& inputs)
{
    // The input list replaces the two PLP inputs of the loop record and must hold at least two
    // pairs, since both are read without a check.
    KvDvbT2Pars rec = kvtest::LoopTwoPlpT2Record();
    for (int i = 0; i < 2; i++)
        rec.m_PlpInputs[size_t(i)].Init(inputs[size_t(i)].first, inputs[size_t(i)].second);
    return rec;
}

KvPlpInputPars Input(int fifo, int type)
{
    KvPlpInputPars p;
    p.Init(fifo, type);
    return p;
}

} // namespace

TEST(MplpSwModTest, StartBuildsFifosAndReadersFromTheInputList)
{
    struct Case
    {
        const char* name;
        // The number of FIFOs is the highest index plus one, so inputs on 0 and 2 give three.
        // Streams that share a FIFO get reader numbers 0 and 1, and they must agree on the data
        // type.
        std::vector<std::pair<int, int>> inputs;  // FIFO, data type
        KVAPI_RESULT want;
        int fifos;
        int readers[2];
    };
    const Case cases[] = {
        {"FIFOs 0 and 2", {{0, 0}, {2, 0}}, KVAPI_OK, 3, {0, 0}},
        {"one FIFO, two readers", {{0, 0}, {0, 0}}, KVAPI_OK, 1, {0, 1}},
        {"TS188 and TS204 on one FIFO", {{0, 0}, {0, 1}}, KVAPI_E_INVALID_INP_TYPE, 0, {}},
        {"FIFO 256", {{0, 0}, {256, 0}}, KVAPI_E_INVALID_FIFO_IDX, 0, {}},
        {"negative FIFO", {{-1, 0}, {0, 0}}, KVAPI_E_INVALID_FIFO_IDX, 0, {}},
        {"unknown data type", {{0, 0}, {1, 7}}, KVAPI_E_INVALID_INP_TYPE, 0, {}},
    };
    std::atomic<int> msgs{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MplpSwMod mod;
        KvDvbT2Pars rec = SmallT2(c.inputs);
        ASSERT_EQ(mod.SetModControl(11, &rec, -1), KVAPI_OK);
        ASSERT_EQ(mod.SetOutput(&TakeAll, &msgs), KVAPI_OK);
        ASSERT_EQ(mod.Start(), c.want);
        EXPECT_EQ(mod.Started(), c.want == KVAPI_OK);
        if (c.want != KVAPI_OK)
            continue;
        ASSERT_EQ(mod.NumFifos(), c.fifos);
        ASSERT_EQ(mod.NumStreams(), 2);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(mod.Stream(i)->m_FifoIdx, c.inputs[size_t(i)].first);
            EXPECT_EQ(mod.Stream(i)->m_ReaderIdx, c.readers[i]);
            EXPECT_EQ(mod.Stream(i)->m_PlpId, i);
        }
        int free = 0, size = 0;
        for (int k = 0; k < c.fifos; k++) {
            ASSERT_EQ(mod.GetFifoFree(k, &free), KVAPI_OK);
            EXPECT_EQ(free, kUsable);
            ASSERT_EQ(mod.GetFifoSize(k, &size), KVAPI_OK);
            EXPECT_EQ(size, kUsable);
        }
        if (c.fifos == 3) {
            EXPECT_EQ(mod.FifoDataType(1), -1);  // no input names it
            const uint8_t ts[188] = {0x47};
            // The FIFO exists to keep the numbering without gaps, but it has no data type, so a
            // write to it is refused.
            EXPECT_EQ(mod.WriteData(1, ts, 188), KVAPI_E_INVALID_INP_TYPE);
        }
        EXPECT_EQ(mod.GetFifoFree(c.fifos, &free), KVAPI_E_INVALID_FIFO_IDX);
        EXPECT_EQ(mod.Stop(), KVAPI_OK);
        // Stop frees the FIFOs, so even index 0 is out of range afterwards.
        EXPECT_EQ(mod.GetFifoSize(0, &size), KVAPI_E_INVALID_FIFO_IDX);
    }
}

TEST(MplpSwModTest, StartStopAndTheIdleRules)
{
    MplpSwMod mod;
    KvDvbT2Pars rec = SmallT2({{0, 0}, {1, 0}});
    ASSERT_EQ(mod.SetModControl(11, &rec, -1), KVAPI_OK);
    // A start without an output callback fails and leaves nothing behind, and Stop may still be
    // called after it.
    EXPECT_EQ(mod.Start(), KVAPI_E_INTERNAL);  // no sink
    EXPECT_EQ(mod.NumFifos(), 0);
    EXPECT_EQ(mod.Stop(), KVAPI_OK);

    std::atomic<int> msgs{0};
    ASSERT_EQ(mod.SetOutput(&TakeAll, &msgs), KVAPI_OK);
    ASSERT_EQ(mod.Start(), KVAPI_OK);
    const MplpStream* built = mod.Stream(0);
    // A second Start reports success and changes nothing, so pointers to the streams stay valid.
    EXPECT_EQ(mod.Start(), KVAPI_OK);
    EXPECT_EQ(mod.Stream(0), built);  // not rebuilt
    EXPECT_EQ(mod.SetModControl(11, &rec, -1), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(mod.SetOutput(&TakeAll, &msgs), KVAPI_E_NOT_IDLE);
    // While running, a call meant for another modulation is refused as unsupported. After Stop the
    // same call gives KVAPI_E_IDLE, so the running state is looked at first.
    EXPECT_EQ(mod.QueueAtsc3Setting(1, 2), KVAPI_E_NOT_SUPPORTED);
    MplpDvbT2Status st[2];
    EXPECT_EQ(mod.GetDvbT2Status(&st[0], &st[1]), KVAPI_OK);
    MplpCountersStatus c2;
    EXPECT_EQ(mod.GetDvbC2Status(&c2), KVAPI_E_NOT_SUPPORTED);

    // The worker waits for input on stream 0: the stop must still end it.
    EXPECT_EQ(mod.Stop(), KVAPI_OK);
    EXPECT_FALSE(mod.Started());
    EXPECT_EQ(mod.Stop(), KVAPI_OK);
    const uint8_t ts[188] = {0x47};
    EXPECT_EQ(mod.WriteData(0, ts, 188), KVAPI_E_IDLE);
    EXPECT_EQ(mod.GetDvbT2Status(&st[0], &st[1]), KVAPI_E_IDLE);
    EXPECT_EQ(mod.QueueAtsc3Setting(1, 2), KVAPI_E_IDLE);
    EXPECT_EQ(mod.SetModControl(11, &rec, -1), KVAPI_OK);
}

TEST(MplpSwModTest, OutputTypeAndCapabilityOfDvbT2)
{
    struct Case
    {
        bool t2mi;
        bool virt;
        int virtType;
        KVAPI_RESULT want;
        int outputType;
    };
    const Case cases[] = {
        {true, false, 0, KVAPI_OK, 2},
        {true, true, 0, KVAPI_E_INVALID_PARS, 0},  // the record's own check refuses it first
        {false, false, 0, KVAPI_OK, 0},
        {false, true, 1, KVAPI_OK, 1},
    };
    std::atomic<int> msgs{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t2mi << c.virt << c.virtType);
        MplpSwMod mod;
        KvDvbT2Pars rec = SmallT2({{0, 0}, {1, 0}});
        rec.m_T2MiOutput.m_Enabled = c.t2mi;
        rec.m_VirtOutput.m_Enabled = c.virt;
        rec.m_VirtOutput.m_DataType = c.virtType;
        // SetModControl accepts all four records, also the one with both outputs enabled; the
        // conflict comes to light in Start. The capability answers below depend on the T2-MI
        // switch alone and are available before the start.
        ASSERT_EQ(mod.SetModControl(11, &rec, -1), KVAPI_OK);
        const KvCaps t2 = KvCaps::FromIndex(CAP_TX_DVBT2);
        const KvCaps t2mi = KvCaps::FromIndex(CAP_TX_T2MI);
        EXPECT_EQ(mod.CheckCapabilities(t2), !c.t2mi);
        EXPECT_EQ(mod.CheckCapabilities(t2mi), c.t2mi);
        ASSERT_EQ(mod.SetOutput(&TakeAll, &msgs), KVAPI_OK);
        ASSERT_EQ(mod.Start(), c.want);
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(mod.OutputType(), c.outputType);
        }
    }
}

TEST(MplpSwModTest, DvbTHierarchyGivesOneOrTwoStreams)
{
    std::atomic<int> msgs{0};
    for (int hierarchy : {0, 1}) {
        SCOPED_TRACE(hierarchy);
        MplpSwMod mod;
        KvDvbTPars rec;
        rec.m_Hierarchy = hierarchy != 0 ? 0x1000000 : 0;
        ASSERT_EQ(mod.SetModControl(9, &rec, -1), KVAPI_OK);
        ASSERT_EQ(mod.SetOutput(&TakeAll, &msgs), KVAPI_OK);
        ASSERT_EQ(mod.Start(), KVAPI_OK);
        // A hierarchical DVB-T signal carries a high and a low priority stream, and each gets a
        // FIFO of its own.
        const int n = hierarchy != 0 ? 2 : 1;
        ASSERT_EQ(mod.NumStreams(), n);
        ASSERT_EQ(mod.NumFifos(), n);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(mod.Stream(i)->m_FifoIdx, i);
    }
}

TEST(MplpSwModTest, IsdbTmmFifosNeedTheirInputAndSegmentGroup)
{
    // Multiplexer k reads input k and segment group k: a FIFO beyond either is refused
    // before anything reads past them.
    std::atomic<int> msgs{0};
    for (int fifo : {0, 1, 14}) {
        SCOPED_TRACE(fifo);
        KvIsdbTmmPars rec;
        rec.Init();
        rec.m_NumTs = 1;
        ASSERT_EQ(rec.SetTsSegments(0, 13), KVAPI_OK);
        rec.m_Ts[0].m_Layers[0].m_NumSegments = 13;
        rec.m_TsInputs[0].Init(fifo, 1);
        // The record passes its own check with any of the three FIFO numbers, so the refusal of 1
        // and 14 has to come from Start. With one transport stream, index 0 is the one that has an
        // input and a segment group.
        ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);
        MplpSwMod mod;
        ASSERT_EQ(mod.SetModControl(56, &rec, -1), KVAPI_OK);
        ASSERT_EQ(mod.SetOutput(&TakeAll, &msgs), KVAPI_OK);
        EXPECT_EQ(mod.Start(), fifo == 0 ? KVAPI_OK : KVAPI_E_INVALID_FIFO_IDX);
        // Preset to -1 so that the zeros below are known to come from the call. The status can be
        // read and cleared after a failed start too.
        int flags = -1, latched = -1;
        EXPECT_EQ(mod.GetIsdbTmmMuxStatus(&flags, &latched), KVAPI_OK);
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(latched, 0);
        EXPECT_EQ(mod.ClearIsdbTmmMuxFlags(0x24), KVAPI_OK);
    }
}

TEST(MplpSwModTest, DvbC2MapFromTheDataSlices)
{
    auto plp = [](int id, bool bundled) {
        KvDvbC2PlpPars p;
        p.Init(id);
        p.m_Bundled = bundled;
        return p;
    };
    KvDvbC2Pars rec;
    rec.m_NumDSlices = 4;
    for (int s = 0; s < 4; s++)
        rec.m_DSlices[s].Init(s);
    // An entry of the map is the slice number times 256 plus the PLP id. PLP 5 is bundled over
    // slices 0 and 1 and appears once, as 5; PLP 7 is not, and gives 7 and 256 + 7 = 263. Slices 2
    // and 3 add nothing.
    rec.m_DSlices[0].m_Plps = {plp(5, true), plp(7, false)};
    rec.m_DSlices[1].m_Plps = {plp(5, true), plp(7, false)};
    rec.m_DSlices[2].m_Plps = {plp(9, false)};
    rec.m_DSlices[2].m_OffsetRight = rec.m_DSlices[2].m_OffsetLeft;  // empty slice
    rec.m_DSlices[3].m_Plps = {plp(11, false)};
    rec.m_DSlices[3].m_Plps[0].m_RateExempt = true;  // every entry's last flag set
    int32_t map[MplpSwMod::kMapSize] = {};
    ASSERT_EQ(MplpSwMod::BuildDvbC2Map(rec, map), KVAPI_OK);
    // The bundled PLP once, from its first slice; the other once per slice.
    EXPECT_EQ(map[0], 0 * 256 + 5);
    EXPECT_EQ(map[1], 0 * 256 + 7);
    EXPECT_EQ(map[2], 1 * 256 + 7);
    EXPECT_EQ(map[3], 0);

    // Ids that would index past the seen table, and more entries than the map holds.
    rec.m_DSlices[1].m_Plps[1].m_Id = 256;
    // Besides the table index, an id of 256 would spoil the entry itself: 1 * 256 + 256 reads as
    // PLP 0 of slice 2.
    EXPECT_EQ(MplpSwMod::BuildDvbC2Map(rec, map), KVAPI_E_INVALID_PARS);
    rec.m_DSlices[1].m_Plps[1].m_Id = -1;
    EXPECT_EQ(MplpSwMod::BuildDvbC2Map(rec, map), KVAPI_E_INVALID_PARS);
    KvDvbC2Pars many;
    many.m_NumDSlices = 3;
    for (int s = 0; s < 3; s++) {
        many.m_DSlices[s].Init(s);
        many.m_DSlices[s].m_Plps.clear();
        // The ids stay below 256, so the refusal can come from the number of entries alone, 3 *
        // 200 = 600.
        for (int id = 0; id < 200; id++)
            many.m_DSlices[s].m_Plps.push_back(plp(id, false));
    }
    EXPECT_EQ(MplpSwMod::BuildDvbC2Map(many, map), KVAPI_E_INVALID_PARS);
}

TEST(MplpSwModTest, ChannelModellingHandOver)
{
    // Before the modulator: its worker may still hand out output until the modulator is gone.
    std::atomic<int> msgs{0};
    MplpSwMod mod;
    KvDvbT2Pars rec = SmallT2({{0, 0}, {1, 0}});
    ASSERT_EQ(mod.SetModControl(11, &rec, -1), KVAPI_OK);
    KvCmPars set;
    set.m_EnableAwgn = true;
    set.m_Snr = 10.0;
    set.m_EnablePaths = true;
    KvCmPath direct, echo;
    echo.m_Delay = 1.0;
    echo.m_Attenuation = 3.0;
    set.m_Paths = {direct, echo};
    ASSERT_EQ(mod.SetChannelModelling(true, set, 0), KVAPI_OK);
    ASSERT_EQ(mod.SetOutput(&TakeAll, &msgs), KVAPI_OK);
    ASSERT_EQ(mod.Start(), KVAPI_OK);
    ASSERT_EQ(mod.Pars().GetLibSampleRate(), KvFraction(64000000, 7));
    sigmd_path got[4] = {};
    ASSERT_EQ(sigmd_mod_get_paths(mod.Handle(), 0, got, 4), 2);
    // 1 us at 9142857 samples/s is 9 samples; the noise raises the level by 0.4139 dB,
    // which the path gains take back.
    const double raise = 10.0 * std::log10(11.0) - 10.0;
    // Noise at 10 dB adds a tenth of the signal power, and a factor of 1.1 is 0.4139 dB. The
    // expected amplitudes are thus about 0.953 for the direct path and 0.675 for the echo 3 dB
    // below it.
    EXPECT_EQ(got[1].delay, 9);
    EXPECT_NEAR(20.0 * std::log10(got[0].amplitude), -raise, 1e-4);
    EXPECT_NEAR(20.0 * std::log10(got[1].amplitude), -raise - 3.0, 1e-4);

    // While running, the modelling switch of a channel cannot change, so turning channel 0 off or
    // channel 1 on is refused. Turning off channel 1, which is off already, changes nothing and
    // passes. A new set under the same switch is accepted, as done below.
    EXPECT_EQ(mod.SetChannelModelling(false, set, 0), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(mod.SetChannelModelling(true, set, 1), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(mod.SetChannelModelling(false, set, 1), KVAPI_OK);
    set.m_EnableAwgn = false;
    set.m_Paths[1].m_Delay = 2.0;
    set.m_Paths[1].m_Attenuation = 6.0;
    ASSERT_EQ(mod.SetChannelModelling(true, set, 0), KVAPI_OK);
    // The worker hands it over before its next cycle; it waits for input meanwhile, so
    // feed it a little.
    std::vector<uint8_t> ts(188 * 8, 0);
    for (size_t k = 0; k < ts.size(); k += 188)
        ts[k] = 0x47;
    // The loop polls for about a second at most. It writes 1504 bytes per round to a FIFO, 300800
    // in all, well below its capacity, so the writes cannot block even if the worker takes
    // nothing. Two microseconds are 18.3 samples, hence 18.
    for (int i = 0; i < 200 && got[1].delay != 18; i++) {
        ASSERT_EQ(mod.WriteData(0, ts.data(), int(ts.size())), KVAPI_OK);
        ASSERT_EQ(mod.WriteData(1, ts.data(), int(ts.size())), KVAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(sigmd_mod_get_paths(mod.Handle(), 0, got, 4), 2);
    }
    EXPECT_EQ(got[1].delay, 18);
    EXPECT_NEAR(20.0 * std::log10(got[0].amplitude), 0.0, 1e-4);
    EXPECT_NEAR(20.0 * std::log10(got[1].amplitude), -6.0, 1e-4);
}

// The data path driven by hand: FIFOs and streams without library and worker.
class MplpSwModDataTest : public ::testing::Test
{
protected:
    // A failed ASSERT in here ends this helper but not the test that called it.
    void Build(const std::vector<KvPlpInputPars>& inputs, int libPacketSize = 188)
    {
        ASSERT_EQ(m_Mod.StartInputsOnly(inputs.data(), int(inputs.size()), libPacketSize), KVAPI_OK);
    }
    MplpSwMod m_Mod;
};

TEST_F(MplpSwModDataTest, PacketWritesFollowTheirDataType)
{
    Build({Input(0, 2), Input(1, 3), Input(2, 4), Input(3, 0)});
    int free = 0;
    ASSERT_EQ(m_Mod.GetFifoFree(1, &free), KVAPI_OK);
    // For data type 3 the free space is reported less the 20 bytes that are stored with a packet.
    // Type 4 below reports the whole space, although its packets take the same 20 bytes more.
    EXPECT_EQ(free, kUsable - 20);
    ASSERT_EQ(m_Mod.GetFifoFree(2, &free), KVAPI_OK);
    EXPECT_EQ(free, kUsable);

    std::vector<uint8_t> p(6000, 0);
    const KvFraction t(1, 10);
    struct Case
    {
        int fifo;
        int length;
        KVAPI_RESULT want;
        int stored;  // bytes the FIFO gains
    };
    // The limits differ by data type: type 2 takes up to 4008 bytes, type 4 takes 5810 and neither
    // one less nor one more, and type 3 must match the length in its own header, 100 + 2. An
    // accepted packet takes 20 bytes more than its length, and an empty one succeeds without
    // storing anything.
    const Case cases[] = {
        {0, 0, KVAPI_OK, 0},
        {0, 4009, KVAPI_E_INVALID_SIZE, 0},
        {0, 4008, KVAPI_OK, 4028},
        {2, 5809, KVAPI_E_INVALID_SIZE, 0},
        {2, 5811, KVAPI_E_INVALID_SIZE, 0},
        {2, 5810, KVAPI_OK, 5830},
        {1, 101, KVAPI_E_INVALID_SIZE, 0},  // header says 102
        {1, 102, KVAPI_OK, 122},
        {3, 188, KVAPI_E_INVALID_INP_TYPE, 0},
        {4, 188, KVAPI_E_INVALID_FIFO_IDX, 0},
        {-1, 188, KVAPI_E_INVALID_FIFO_IDX, 0},
    };
    p[0] = 0x00;
    p[1] = 0x64;  // ALP type 0, length 100
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fifo << " " << c.length);
        int before = 0, after = 0;
        // The load of a FIFO that does not exist cannot be read, so the bad indexes are checked by
        // their return code alone.
        const bool valid = c.fifo >= 0 && c.fifo < 4;
        if (valid) {
            ASSERT_EQ(m_Mod.GetFifoLoad(c.fifo, &before), KVAPI_OK);
        }
        EXPECT_EQ(m_Mod.WritePacket(c.fifo, p.data(), c.length, t), c.want);
        if (valid) {
            ASSERT_EQ(m_Mod.GetFifoLoad(c.fifo, &after), KVAPI_OK);
            EXPECT_EQ(after - before, c.stored);
        }
    }
    // Packet FIFOs refuse plain byte writes, just as the TS FIFO 3 refuses WritePacket in the
    // table above.
    EXPECT_EQ(m_Mod.WriteData(0, p.data(), 188), KVAPI_E_INVALID_INP_TYPE);
    ASSERT_EQ(m_Mod.ResetFifo(0), KVAPI_OK);
    int load = -1;
    ASSERT_EQ(m_Mod.GetFifoLoad(0, &load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

TEST(MplpSwModAlpTest, ExpectedLengthFromTheHeader)
{
    struct Case
    {
        // The top three bits of the first byte give the packet type. In 0xE5 they are 111, a TS
        // packet; the next four bits count two TS packets and the last bit announces an extra
        // byte, hence 187 * 2 + 2 = 376 bytes. With 0x80 as second byte the headers after the
        // first are left out, 189 + 184 = 373.
        std::vector<uint8_t> head;
        int length;
        bool valid;
    };
    const Case cases[] = {
        {{0x00, 0x64}, 102, true},               // plain packet, 100 bytes
        {{0x00, 0x64}, 103, false},
        {{0xE2, 0x00}, 188, true},               // one TS packet, no extra byte
        {{0xE0, 0x00}, 187 * 16 + 1, true},      // N = 0 means 16
        {{0xE5, 0x80}, 184 * 1 + 189, true},     // two TS packets, header deletion
        {{0xE5, 0x00}, 187 * 2 + 2, true},
        {{0x80, 0x0A}, 17, true},                // type 4: L + 5 + 2
        {{0x80, 0x0A}, 12, true},                // type 4 also L + 2
        {{0x08, 0x0A, 0x00}, 13, true},          // segmentation header: L + 3
        {{0x08, 0x0A, 0x03, 0, 0, 4}, 21, true}, // extra byte and an extension of 4
        {{0x08, 0x0A, 0x01}, 4, false},          // the extension length lies past the end
        {{0x08, 0x0A}, 2, false},
        {{0x18, 0x0A, 0x00}, 15, true},          // one sub-stream: (12 + 4) / 8 + 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.head[0]) << " " << c.length);
        // The buffer is at least as long as the header bytes, so the copy below fits even when the
        // claimed length is shorter.
        std::vector<uint8_t> p(size_t(std::max<int>(c.length, int(c.head.size()))), 0);
        std::copy(c.head.begin(), c.head.end(), p.begin());
        EXPECT_EQ(MplpSwMod::AlpLengthValid(p.data(), c.length), c.valid);
    }
}

TEST_F(MplpSwModDataTest, PullReleasesPacketsByTheirTime)
{
    Build({Input(0, 2)});
    std::vector<uint8_t> a(100, 0xA1), b(30, 0xB2);
    ASSERT_EQ(m_Mod.WritePacket(0, a.data(), int(a.size()), KvFraction(1, 10)), KVAPI_OK);
    ASSERT_EQ(m_Mod.WritePacket(0, b.data(), int(b.size()), KvFraction(1, 10)), KVAPI_OK);
    uint8_t out[200] = {};
    // The clock equals the library time: nothing is due.
    EXPECT_EQ(m_Mod.PullPacket(0, out, 200, 0, 1), -1);
    // Cut to the maximum, the rest skipped.
    EXPECT_EQ(m_Mod.PullPacket(0, out, 40, 2, 20), 40);
    EXPECT_EQ(out[39], 0xA1);
    EXPECT_EQ(m_Mod.PullPacket(0, out, 200, 1, 10), -1);
    EXPECT_EQ(m_Mod.Stream(0)->m_PacketClock, KvFraction(1, 10));
    EXPECT_EQ(m_Mod.PullPacket(0, out, 200, 4, 20), 30);
    EXPECT_EQ(out[0], 0xB2);
    EXPECT_EQ(m_Mod.PullPacket(0, out, 200, 9, 1), -1);  // empty
    // A stream far behind restarts its clock at the previous library time.
    ASSERT_EQ(m_Mod.WritePacket(0, a.data(), int(a.size()), KvFraction(1, 10)), KVAPI_OK);
    EXPECT_EQ(m_Mod.PullPacket(0, out, 200, 10, 1), 100);
    // The previous call was made at time 9, although it found the FIFO empty. The clock takes over
    // that value instead of going on from a fraction of a second.
    EXPECT_EQ(m_Mod.Stream(0)->m_PacketClock, KvFraction(9, 1));
    // There is no stream 3, and the answer is the same -1 as for nothing due.
    EXPECT_EQ(m_Mod.PullPacket(3, out, 200, 10, 1), -1);
}

TEST_F(MplpSwModDataTest, TsRefillResynchronisesAndFitsTheLibraryPacketSize)
{
    // Mixing in the packet number k shifts the stray 0x47 bytes inside the packets, at 71, 64 and
    // 57 for the first buffer. They are 181 bytes apart there, not 188, so the search for sync
    // cannot lock on to them. The 0xEE tail marks the 16 bytes that must not come through.
    std::vector<uint8_t> ts188(188 * 3), ts204(204 * 3);
    for (int k = 0; k < 3; k++) {
        for (int j = 0; j < 188; j++)
            ts188[size_t(188 * k + j)] = uint8_t(j == 0 ? 0x47 : k * 7 + j);
        for (int j = 0; j < 204; j++)
            ts204[size_t(204 * k + j)] = uint8_t(j == 0 ? 0x47 : j < 188 ? k * 5 + j : 0xEE);
    }
    Build({Input(0, 0), Input(1, 1)}, 188);
    const uint8_t garbage[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(m_Mod.WriteData(0, garbage, 5), KVAPI_OK);
    ASSERT_EQ(m_Mod.WriteData(0, ts188.data(), int(ts188.size())), KVAPI_OK);
    // The refill skips the five stray bytes in front, so the stage starts with the first sync byte
    // and holds exactly the three packets.
    ASSERT_EQ(m_Mod.RefillTsStream(0), 3 * 188);
    EXPECT_TRUE(std::equal(ts188.begin(), ts188.end(), m_Mod.Stream(0)->m_Stage));
    ASSERT_EQ(m_Mod.WriteData(1, ts204.data(), int(ts204.size())), KVAPI_OK);
    // The input is 612 bytes, but the library takes packets of 188, so the last 16 bytes of each
    // 204-byte packet are left out and 564 remain, packed without gaps.
    ASSERT_EQ(m_Mod.RefillTsStream(1), 3 * 188);
    for (int k = 0; k < 3; k++)
        EXPECT_TRUE(std::equal(ts204.begin() + 204 * k, ts204.begin() + 204 * k + 188,
                               m_Mod.Stream(1)->m_Stage + 188 * k))
            << "packet " << k;
    // The same modulator is built again below, so the old FIFOs and streams have to go first.
    ASSERT_EQ(m_Mod.Stop(), KVAPI_OK);

    Build({Input(0, 1)}, -1);  // a library that takes neither size
    ASSERT_EQ(m_Mod.WriteData(0, ts204.data(), int(ts204.size())), KVAPI_OK);
    EXPECT_EQ(m_Mod.RefillTsStream(0), 0);
    int load = -1;
    ASSERT_EQ(m_Mod.GetFifoLoad(0, &load), KVAPI_OK);
    EXPECT_EQ(load, 0);  // taken and dropped
}

TEST_F(MplpSwModDataTest, StopEndsAWriteIntoAFullFifoWithAFailure)
{
    Build({Input(0, 0)});
    // The buffer is 1880 bytes longer than the FIFO holds and nothing reads from it, so WriteData
    // has to block. That is why it runs in its own thread, while this one waits up to about a
    // second for the FIFO to fill.
    std::vector<uint8_t> big(size_t(kUsable) + 188 * 10, 0x47);
    std::atomic<int> result{-1};
    std::thread writer([&] { result = m_Mod.WriteData(0, big.data(), int(big.size())); });
    int load = 0;
    for (int i = 0; i < 500 && load < kUsable; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(m_Mod.GetFifoLoad(0, &load), KVAPI_OK);
    }
    ASSERT_EQ(load, kUsable);
    // The stop waits for the write to leave before it frees the FIFO.
    EXPECT_EQ(m_Mod.Stop(), KVAPI_OK);
    // The thread uses big and result by reference, so it must be joined before result is read and
    // before either goes out of scope. The exact error code is left open; it just must not be
    // KVAPI_OK, as part of the data was not taken.
    writer.join();
    EXPECT_NE(result.load(), KVAPI_OK);
    EXPECT_EQ(m_Mod.NumFifos(), 0);
    // A restart begins with empty FIFOs.
    Build({Input(0, 0)});
    ASSERT_EQ(m_Mod.GetFifoLoad(0, &load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}
