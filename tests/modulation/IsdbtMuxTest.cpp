/*
 * Drives the ISDB-T multiplexer with generated transport stream packets and checks the 204-byte
 * packets it hands back. MuxRecord builds the parameters, Mux joins them to a multiplexer and a
 * collecting Output, and InputFrame makes numbered packets that can be recognised on the way out.
 * The parameters must be set before Init, and Init must succeed before Write. A frame is handed
 * out when the next one begins, so many tests finish with one extra null packet to release the
 * last frame.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

using Packet = std::array<uint8_t, 204>;

// The codes of one layer, copied unchanged into the record. In the examples below, modulation 1 is
// QPSK and 3 is 64-QAM, while code rate 1 is 2/3 and 2 is 3/4.
struct LayerSpec
{
    int segments, modulation, codeRate, interleave;
};

// Fills a record for multiplexing. The first entry of layers becomes layer A, the next layer B,
// and layers not given keep their defaults. In pids, 1 sends a PID to layer A and 2 sends it to
// layer B.
KvIsdbtPars MuxRecord(int mode, int guard, std::vector<LayerSpec> layers, std::map<int, int> pids, int partial = 0)
{
    KvIsdbtPars p;
    p.m_Multiplex = p.m_ParsFilled = true;
    p.m_BroadcastType = 0;
    p.m_Mode = mode;
    p.m_Guard = guard;
    p.m_PartialReception = partial;
    p.m_InfoPacketPid = 0x1FF0;
    p.m_DefaultLayers = 0;
    int total = 0;
    for (size_t i = 0; i < layers.size(); i++) {
        p.m_Layers[i].m_NumSegments = layers[i].segments;
        p.m_Layers[i].m_Modulation = layers[i].modulation;
        p.m_Layers[i].m_CodeRate = layers[i].codeRate;
        p.m_Layers[i].m_TimeInterleave = layers[i].interleave;
        total += layers[i].segments;
    }
    p.m_PidLayers = std::move(pids);
    // The low four bits hold the total number of segments: 13 gives 0x1612D. The bits under 0xF0
    // hold the bandwidth code, which the refusal test clears to leave the multiplexer without a TS
    // rate.
    p.m_ParXtra0 = (22 << 12) | 0x120 | (total & 0xF);
    return p;
}

// 13 segments, mode 1, guard 1/4, layer A 64-QAM 3/4: 1280 packets a frame, 702 of layer A.
KvIsdbtPars FirstExample() { return MuxRecord(1, 3, {{13, 3, 2, 0}}, {{0x100, 1}, {0x101, 1}}); }
// Mode 3, guard 1/32, layer A one QPSK 2/3 segment, layer B 12 segments of 64-QAM 3/4.
KvIsdbtPars SecondExample()
{
    // One segment plus twelve makes the full 13. The last argument turns partial reception on,
    // with the single segment as layer A.
    return MuxRecord(3, 0, {{1, 1, 1, 2}, {12, 3, 2, 2}}, {{0x100, 1}, {0x200, 2}}, 1);
}

// Collects the output. Each packet is copied, so it remains available after the callback has
// returned and can be compared later.
struct Output
{
    std::vector<Packet> packets;
    static void Collect(void* context, const uint8_t* packet, int length)
    {
        // The context has to be the very Output pointer that was given to Init, because the cast
        // cannot check it.
        auto* o = static_cast<Output*>(context);
        ASSERT_EQ(length, 204);
        Packet p;
        std::memcpy(p.data(), packet, 204);
        o->packets.push_back(p);
    }
};

// Keeps the parameters, the multiplexer and the output together for one test. Packets are
// delivered to out long after Init, so a Mux must stay where it is once initialised: a copy would
// still deliver to the old object.
struct Mux
{
    ModPars pars;
    IsdbtMux mux;
    Output out;

    // Sets the parameters first and the multiplexer second, and returns the first error. A caller
    // therefore sees a refusal without knowing which of the two steps made it.
    KVAPI_RESULT Init(const KvIsdbtPars& rec, int txMode = 17)
    {
        const KVAPI_RESULT r = pars.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec);
        if (r != KVAPI_OK)
            return r;
        // Has to be in place before mux.Init. The tests use 17 for 188-byte input and 19 for
        // 204-byte input.
        pars.m_Data.m_TxMode = txMode;
        return mux.Init(&pars, &Output::Collect, &out);
    }
    // A failed ASSERT leaves this function but not the test that called it, so the test goes on
    // with less output than it expects.
    void Write(const std::vector<uint8_t>& ts) { ASSERT_EQ(mux.Write(ts.data(), int(ts.size())), KVAPI_OK); }
    // GetStatus fills two words, the current flags and the latched ones. This returns the current
    // flags and Latched returns the others.
    uint32_t Status() const
    {
        uint32_t s = 0, l = 0;
        mux.GetStatus(s, l);
        return s;
    }
    uint32_t Latched() const
    {
        uint32_t s = 0, l = 0;
        mux.GetStatus(s, l);
        return l;
    }
};

// PID 0x1FFF, payload only, with the continuity counter at 0.
std::array<uint8_t, 188> NullPacket()
{
    std::array<uint8_t, 188> p{};
    p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
    return p;
}

void Append(std::vector<uint8_t>& ts, const std::array<uint8_t, 188>& p) { ts.insert(ts.end(), p.begin(), p.end()); }

/// One input frame: `counts` packets of each PID first (interleaved), then nulls to `size`.
std::vector<uint8_t> InputFrame(int size, const std::vector<std::pair<int, int>>& counts,
                                std::map<int, uint32_t>& next)
{
    std::vector<uint8_t> ts;
    int made = 0;
    std::map<int, int> left;
    for (const auto& [pid, n] : counts)
        left[pid] = n;
    // Takes one packet of each PID per round until none is left. With 60 packets of 0x100 and 2000
    // of 0x200, the first 60 rounds alternate and the other 1940 packets are all 0x200. The caller
    // keeps next between calls, so the numbering runs on from frame to frame.
    for (bool any = true; any;) {
        any = false;
        for (const auto& [pid, n] : counts)
            if (left[pid] > 0) {
                Append(ts, kvtest::PidPacket(pid, next[pid]++));
                left[pid]--, made++, any = true;
            }
    }
    // Adds nothing when the counts already reach size. If they exceed it, the result is longer
    // than one frame, so callers must keep the sum within size.
    for (; made < size; made++)
        Append(ts, NullPacket());
    return ts;
}

// The layer indicator from the trailer: 1 to 3 for layers A to C, 0 for a null packet without a
// layer, and 8 for the information packet.
int Indicator(const Packet& p) { return p[189] >> 4; }
// The 13-bit packet counter from the trailer, which starts at 0 in each frame.
int Tsp(const Packet& p) { return (p[190] & 0x1F) << 8 | p[191]; }
int Pid(const Packet& p) { return (p[1] & 0x1F) << 8 | p[2]; }

// Reads the PCR as one number of 27 MHz ticks: the 33-bit base times 300 plus the 9-bit extension.
// The casts come before the shifts because a first byte of 64 or more, shifted by 25, does not fit
// a 32-bit int.
int64_t PcrOf(const uint8_t* p)
{
    const int64_t base = (int64_t(p[6]) << 25) | (int64_t(p[7]) << 17) | (int64_t(p[8]) << 9) | (int64_t(p[9]) << 1) |
                         (p[10] >> 7);
    return base * 300 + (((p[10] & 1) << 8) | p[11]);
}

// The reverse of PcrOf, for values from 0 up to 2^33 x 300 - 1. A value of 1000 splits into base 3
// and extension 100, stored as 0x01, 0xFE and 0x64 in the last three bytes. Bytes 4 to 11 of the
// packet are overwritten.
void SetPcr(uint8_t* p, int64_t value)
{
    const int64_t base = value / 300;
    const int ext = int(value % 300);
    // Marks an adaptation field followed by payload and keeps the continuity counter in the low
    // four bits.
    p[3] = uint8_t(0x30 | (p[3] & 0xF));
    // Seven bytes follow the length byte: one for the flags and six for the PCR.
    p[4] = 7;
    p[5] = 0x10;
    p[6] = uint8_t(base >> 25);
    p[7] = uint8_t(base >> 17);
    p[8] = uint8_t(base >> 9);
    p[9] = uint8_t(base >> 1);
    p[10] = uint8_t(((base & 1) << 7) | 0x7E | ((ext >> 8) & 1));
    p[11] = uint8_t(ext);
}

} // namespace

// The two frame layouts worked out by hand: slots per layer, nulls without a layer, the
// IIP last, the trailer fields, and the IIP with its TMCC bits.
TEST(IsdbtMuxTest, FrameLayoutsAndInformationPacket)
{
    // A frame has 1024 x 5/4 = 1280 packets in the first case and 4096 x 33/32 = 4224 in the
    // second. What the layers and the one information packet leave over goes out as nulls without
    // a layer: 1280 - 702 - 1 = 577, and 4224 - 64 - 2592 - 1 = 1567.
    const struct
    {
        const char* name;
        KvIsdbtPars rec;
        int packets;
        int slots[3];
        int nulls;
        std::vector<std::pair<int, int>> data;
        std::vector<uint8_t> iipHead;  // bytes 4..21
    } cases[] = {
        {"mode 1, 13 segments", FirstExample(), 1280, {702, 0, 0}, 577, {{0x100, 500}},
         {0x04, 0xFF, 0x00, 0x77, 0x3C, 0x68, 0x6F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"mode 3, partial reception", SecondExample(), 4224, {64, 2592, 0}, 1567, {{0x100, 60}, {0x200, 2000}},
         {0x10, 0x7F, 0x00, 0xCC, 0x3D, 0x25, 0x0B, 0x4B, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mux m;
        ASSERT_EQ(m.Init(c.rec), KVAPI_OK);
        ASSERT_EQ(m.mux.PacketsPerFrame(), c.packets);
        std::map<int, uint32_t> next;
        m.Write(InputFrame(c.packets, c.data, next));
        EXPECT_TRUE(m.out.packets.empty()) << "a frame goes out when the next one begins";
        // A second frame is needed to see the frame parity bit change and the data numbering
        // continue. The single packet after it releases that frame.
        m.Write(InputFrame(c.packets, c.data, next));
        m.Write(InputFrame(1, {}, next));
        ASSERT_EQ(m.out.packets.size(), size_t(2 * c.packets));

        for (int f = 0; f < 2; f++) {
            int slots[3] = {}, nulls = 0, iips = 0;
            // Holds the next packet number expected for each PID. Frame f starts at f x n, because
            // each earlier frame carried n packets of that PID.
            std::map<int, uint32_t> want;
            for (const auto& [pid, n] : c.data)
                want[pid] = uint32_t(f * n);
            for (int k = 0; k < c.packets; k++) {
                const Packet& p = m.out.packets[size_t(f * c.packets + k)];
                ASSERT_EQ(Tsp(p), k);
                // Bit 1 marks the first packet of a frame and bit 0 alternates between frames.
                // Frame 0 therefore starts with 0xA2 and goes on with 0xA0, while frame 1 has 0xA3
                // and then 0xA1.
                EXPECT_EQ(p[188], 0xA0 | (k == 0 ? 2 : 0) | f) << k;
                EXPECT_EQ(p[189] & 0xF, 0xF);
                EXPECT_EQ(p[190] & 0xE0, 0xE0);
                EXPECT_EQ(std::vector<uint8_t>(p.begin() + 192, p.end()), std::vector<uint8_t>(12, 0xFF));
                const int ind = Indicator(p);
                if (ind >= 1 && ind <= 3) {
                    slots[ind - 1]++;
                    // A layer slot without data is filled with a null packet that still counts as
                    // the layer's. In the first case 500 data packets leave 202 such slots.
                    if (Pid(p) == 0x1FFF)
                        continue;
                    // Data comes out in input order, byte for byte.
                    const int pid = Pid(p);
                    // Builds the expected packet from its number, so a lost, swapped or altered
                    // packet fails at the first place it shows.
                    const auto d = kvtest::PidPacket(pid, want[pid]++);
                    ASSERT_TRUE(std::equal(d.begin(), d.end(), p.begin())) << k;
                    EXPECT_EQ(ind, pid == 0x100 ? 1 : 2);
                } else if (ind == 0) {
                    EXPECT_EQ(Pid(p), 0x1FFF);
                    nulls++;
                } else {
                    ASSERT_EQ(ind, 8);
                    EXPECT_EQ(k, c.packets - 1) << "the IIP closes the frame";
                    iips++;
                    // 0x5F is the payload start bit 0x40 plus the top five bits of PID 0x1FF0, and
                    // 0xF0 is the rest of the PID.
                    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4),
                              (std::vector<uint8_t>{0x47, 0x5F, 0xF0, 0x10}));
                    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 22), c.iipHead);
                    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 22, p.begin() + 29), std::vector<uint8_t>(7, 0));
                    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 29, p.begin() + 188), std::vector<uint8_t>(159, 0xFF));
                }
            }
            for (int l = 0; l < 3; l++)
                EXPECT_EQ(slots[l], c.slots[l]) << "layer " << l;
            EXPECT_EQ(nulls, c.nulls);
            EXPECT_EQ(iips, 1);
            for (const auto& [pid, n] : c.data)
                EXPECT_EQ(want[pid], uint32_t((f + 1) * n)) << "every packet of PID " << pid << " went out";
        }
        uint32_t s = 0, l = 0;
        m.mux.GetStatus(s, l);
        EXPECT_EQ(s | l, 0u);
    }
}

// The record read back from the multiplexer's output is the one it was given.
TEST(IsdbtMuxTest, OutputReadsBackAsItsParameters)
{
    // The second example is used because it has two layers with different settings as well as
    // partial reception, so mixed-up layers would show.
    Mux m;
    const KvIsdbtPars rec = SecondExample();
    ASSERT_EQ(m.Init(rec), KVAPI_OK);
    std::map<int, uint32_t> next;
    for (int f = 0; f < 3; f++)
        m.Write(InputFrame(4224, {{0x100, 60}, {0x200, 2000}}, next));
    // Releases the third frame, which leaves three whole frames for the reader.
    m.Write(InputFrame(1, {}, next));
    std::vector<uint8_t> bts;
    for (const Packet& p : m.out.packets)
        bts.insert(bts.end(), p.begin(), p.end());
    KvIsdbtPars back;
    ASSERT_EQ(back.ReadFromBts(bts.data(), int(bts.size())), KVAPI_OK);
    EXPECT_EQ(back.m_Mode, rec.m_Mode);
    EXPECT_EQ(back.m_Guard, rec.m_Guard);
    EXPECT_EQ(back.m_PartialReception, 1);
    EXPECT_EQ(back.m_BroadcastType, 0);
    EXPECT_EQ(back.m_InfoPacketPid, 0x1FF0);
    EXPECT_EQ(back.m_PidLayers, rec.m_PidLayers);
    for (int l = 0; l < 3; l++) {
        EXPECT_EQ(back.m_Layers[l].m_NumSegments, rec.m_Layers[l].m_NumSegments) << l;
        // For a layer without segments, the zero count is the only thing compared. Its other
        // settings describe nothing in the stream.
        if (rec.m_Layers[l].m_NumSegments == 0)
            continue;
        EXPECT_EQ(back.m_Layers[l].m_Modulation, rec.m_Layers[l].m_Modulation) << l;
        EXPECT_EQ(back.m_Layers[l].m_CodeRate, rec.m_Layers[l].m_CodeRate) << l;
        EXPECT_EQ(back.m_Layers[l].m_TimeInterleave, rec.m_Layers[l].m_TimeInterleave) << l;
    }
}

// One packet beyond a layer's capacity waits for the next frame; two raise the overflow
// flag, which the next frame without excess clears while the latched copy stays.
TEST(IsdbtMuxTest, CarryOverAndOverflowFlags)
{
    Mux m;
    ASSERT_EQ(m.Init(FirstExample()), KVAPI_OK);
    std::map<int, uint32_t> next;
    // Layer A takes 702 packets a frame. Frame 0 has 703, so one waits. Frame 1 has 701 plus that
    // one, exactly 702. Frame 2 has 704, which is two too many, and loses both. Frame 3 has room
    // to spare.
    const int perFrame[] = {703, 701, 704, 10};
    const bool overflow[] = {false, false, true, false};
    for (int f = 0; f < 4; f++) {
        m.Write(InputFrame(1280, {{0x100, perFrame[f]}}, next));
        // While frame f is being written, the status describes frame f - 1, the last one handed
        // out. Frame 0 has no earlier frame, and the result of frame 3 is checked after the extra
        // null packet.
        if (f > 0) {
            EXPECT_EQ(m.Status(), overflow[f - 1] ? IsdbtMux::kStatusOverflow : 0u) << f - 1;
        }
    }
    m.Write(InputFrame(1, {}, next));
    EXPECT_EQ(m.Status(), 0u);
    EXPECT_EQ(m.Latched(), IsdbtMux::kStatusOverflow);
    // Frames 0 and 1 lose nothing: the 704 packets come out in order; frame 2 drops
    // its two excess packets.
    std::vector<uint32_t> sent;
    for (const Packet& p : m.out.packets)
        if (Pid(p) == 0x100)
            sent.push_back(kvtest::PidPacketIndex(p.data()));
    ASSERT_EQ(sent.size(), size_t(703 + 701 + 702 + 10));
    for (uint32_t k = 0; k < 1404 + 702; k++)
        ASSERT_EQ(sent[k], k);
    // Frame 3 starts with packet 2108, although just 2106 packets were sent before it. The gap of
    // two is the dropped excess of frame 2.
    EXPECT_EQ(sent[1404 + 702], 703u + 701 + 704);
    // Clearing one flag must leave the other alone, so the overflow is still latched after the
    // sync error is cleared.
    EXPECT_EQ(m.mux.ClearFlags(IsdbtMux::kStatusSyncError), KVAPI_OK);
    EXPECT_EQ(m.Latched(), IsdbtMux::kStatusOverflow);
    EXPECT_EQ(m.mux.ClearFlags(IsdbtMux::kStatusOverflow), KVAPI_OK);
    EXPECT_EQ(m.Latched(), 0u);
}

// Bytes before a sync byte set the sync-error flag in both words until it is cleared;
// the packets after it still go through.
TEST(IsdbtMuxTest, GarbageSetsTheSyncErrorUntilCleared)
{
    Mux m;
    ASSERT_EQ(m.Init(FirstExample()), KVAPI_OK);
    std::map<int, uint32_t> next;
    // None of the three bytes is 0x47, so the multiplexer has to skip all of them before it finds
    // the first packet.
    std::vector<uint8_t> ts = {0x00, 0x12, 0x34};
    const std::vector<uint8_t> frame = InputFrame(1280, {{0x100, 300}}, next);
    ts.insert(ts.end(), frame.begin(), frame.end());
    m.Write(ts);
    m.Write(InputFrame(1, {}, next));
    EXPECT_EQ(m.Status(), IsdbtMux::kStatusSyncError);
    EXPECT_EQ(m.Latched(), IsdbtMux::kStatusSyncError);
    int data = 0;
    for (const Packet& p : m.out.packets)
        data += Pid(p) == 0x100;
    EXPECT_EQ(data, 300);
    // Clearing other bits must not touch the sync error. Unlike the overflow flag, it also stays
    // in the current word until it is cleared by name.
    m.mux.ClearFlags(IsdbtMux::kStatusOverflow | 0x1);
    EXPECT_EQ(m.Status(), IsdbtMux::kStatusSyncError);
    m.mux.ClearFlags(IsdbtMux::kStatusSyncError);
    EXPECT_EQ(m.Status() | m.Latched(), 0u);
}

// 204-byte input: only the first 188 bytes count, trailers split between writes are
// skipped, and any split of the bytes gives the output of 188-byte input.
TEST(IsdbtMuxTest, PacketsSplitAnywhereGiveTheSameOutput)
{
    std::map<int, uint32_t> next;
    std::vector<uint8_t> ts188;
    for (int f = 0; f < 3; f++) {
        // The frames carry 400, 500 and 600 data packets, so they cannot be mistaken for one
        // another.
        const std::vector<uint8_t> frame = InputFrame(1280, {{0x100, 400 + 100 * f}}, next);
        ts188.insert(ts188.end(), frame.begin(), frame.end());
    }
    std::vector<uint8_t> ts204;
    for (size_t at = 0; at < ts188.size(); at += 188) {
        ts204.insert(ts204.end(), ts188.begin() + long(at), ts188.begin() + long(at + 188));
        for (int i = 0; i < 16; i++)
            ts204.push_back(uint8_t(i == 3 ? 0x47 : 0xA5 + i));  // trailers may hold 0x47
    }
    // The reference output comes from a single write of 188-byte packets. No extra packet follows
    // the third frame, so two frames are expected.
    Mux plain;
    ASSERT_EQ(plain.Init(FirstExample()), KVAPI_OK);
    plain.Write(ts188);
    ASSERT_EQ(plain.out.packets.size(), size_t(2 * 1280));

    // Each list of write sizes is repeated until the input ends. For 204-byte input, 190 stops two
    // bytes into a trailer and 14 finishes it, while 188, 7 and 9 split a trailer off and then cut
    // it in two. The last list cuts packets into small pieces.
    for (const std::vector<int>& chunks : {std::vector<int>{int(ts204.size())}, std::vector<int>{190, 14, 200, 1, 203},
                                          std::vector<int>{188, 7, 9, 1000}, std::vector<int>{1, 2, 3, 5, 8, 13}}) {
        for (const bool stride204 : {true, false}) {
            const std::vector<uint8_t>& ts = stride204 ? ts204 : ts188;
            Mux m;
            ASSERT_EQ(m.Init(FirstExample(), stride204 ? 19 : 17), KVAPI_OK);
            size_t at = 0;
            for (size_t k = 0; at < ts.size(); k++) {
                // Cuts the last write down to the bytes that remain.
                const size_t n = std::min<size_t>(size_t(chunks[k % chunks.size()]), ts.size() - at);
                ASSERT_EQ(m.mux.Write(ts.data() + at, int(n)), KVAPI_OK);
                at += n;
                // The lower bound leaves room for a whole 16-byte trailer still to be skipped, and
                // the upper one for a packet that lacks its last byte.
                EXPECT_GE(m.mux.PartialBytes(), -16);
                EXPECT_LT(m.mux.PartialBytes(), 188);
            }
            EXPECT_EQ(m.Status() | m.Latched(), 0u) << "no sync byte was missed";
            ASSERT_EQ(m.out.packets.size(), plain.out.packets.size());
            EXPECT_TRUE(m.out.packets == plain.out.packets) << chunks[0] << " " << stride204;
        }
    }
}

// The dump stream gets every output packet unchanged, each after the output function has
// had it; null switches the dump off.
TEST(IsdbtMuxTest, DumpStreamGetsEachPacketAfterTheOutput)
{
    std::map<int, uint32_t> next;
    std::vector<uint8_t> frames;
    for (int f = 0; f < 3; f++) {
        const std::vector<uint8_t> one = InputFrame(1280, {{0x100, 400 + 100 * f}}, next);
        frames.insert(frames.end(), one.begin(), one.end());
    }
    // Wraps Output with a callback that first notes how much the dump holds. The order of dump and
    // output can be checked from these sizes afterwards.
    struct Dumped
    {
        Output out;
        std::FILE* dump = nullptr;
        std::vector<long> before;  // the dump's size when each packet reached the output
        static void Collect(void* context, const uint8_t* packet, int length)
        {
            auto* d = static_cast<Dumped*>(context);
            std::fflush(d->dump);
            d->before.push_back(std::ftell(d->dump));
            Output::Collect(&d->out, packet, length);
        }
    } d;
    d.dump = std::tmpfile();
    ASSERT_NE(d.dump, nullptr);
    ModPars pars;
    const KvIsdbtPars rec = FirstExample();
    ASSERT_EQ(pars.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec), KVAPI_OK);
    pars.m_Data.m_TxMode = 17;
    IsdbtMux mux;
    ASSERT_EQ(mux.Init(&pars, &Dumped::Collect, &d), KVAPI_OK);
    // Set before the first write so that the dump starts with packet 0 and its offsets match the
    // packet numbers.
    mux.SetDumpStream(d.dump);
    ASSERT_EQ(mux.Write(frames.data(), int(frames.size())), KVAPI_OK);
    // Remembers how many packets went out with the dump on. The second write must produce more
    // output while the dump stays at this length.
    const size_t n = d.out.packets.size();
    ASSERT_GE(n, 1280u);
    mux.SetDumpStream(nullptr);
    ASSERT_EQ(mux.Write(frames.data(), int(frames.size())), KVAPI_OK);
    ASSERT_GT(d.out.packets.size(), n);

    // When packet k arrives, the dump must hold the k packets before it and not packet k itself.
    // Dumping first would give 204 x (k + 1) bytes.
    for (size_t k = 0; k < n; k++)
        ASSERT_EQ(d.before[k], long(204 * k)) << "packet " << k;
    std::fflush(d.dump);
    ASSERT_EQ(std::ftell(d.dump), long(204 * n));
    // Going back to the start is also what allows reading from a stream that has just been
    // written.
    std::rewind(d.dump);
    std::vector<uint8_t> dumped(204 * n);
    ASSERT_EQ(std::fread(dumped.data(), 1, dumped.size(), d.dump), dumped.size());
    // The test opened the stream and closes it. The multiplexer no longer uses it, since the dump
    // was switched off above.
    std::fclose(d.dump);
    for (size_t k = 0; k < n; k++)
        ASSERT_TRUE(std::equal(d.out.packets[k].begin(), d.out.packets[k].end(), &dumped[204 * k])) << k;
}

// Every PCR, passed through or regenerated, is moved to its output slot: PCR minus output
// position at the TS rate stays constant, across the 2^33 x 300 wrap both ways.
TEST(IsdbtMuxTest, PcrsFollowTheirOutputPositions)
{
    constexpr int64_t kWrap = int64_t(600) << 32;
    const struct
    {
        const char* name;
        // The first case starts 2000000 ticks below the wrap. At more than 1000 ticks a packet,
        // the clock passes the top within 2000 of the 5120 packets.
        int64_t pcr;   // PCR at input position `at`
        int at;
        bool dataLate;  // the layer's packets sit at the end of each input frame
    } cases[] = {
        {"forward across the top", kWrap - 2000000, 0, false},
        // The first PCR in is small; its output slot lies before its input position.
        {"backward below zero", 1000, 880, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mux m;
        ASSERT_EQ(m.Init(FirstExample()), KVAPI_OK);
        const double ticks = m.mux.PcrTicksPerPacket();
        // 1280 packets of 1504 bits at the frame's rate.
        EXPECT_GT(ticks, 1000.0);
        // Works back to the clock value at position 0. In the second case 1000 minus 880 packets
        // of ticks is negative, so the wrap is added before the remainder is taken.
        const int64_t start = (c.pcr - static_cast<int64_t>(double(c.at) * ticks) + kWrap) % kWrap;
        // The ideal clock: the PCR that belongs to a packet position, counted from the start of
        // the stream. It stamps the input and also judges the output.
        auto pcrAt = [&](int64_t position) {
            return (start + static_cast<int64_t>(double(position) * ticks)) % kWrap;
        };
        std::vector<uint8_t> ts;
        uint32_t k100 = 0, k101 = 0;
        const int frames = 4;
        for (int f = 0; f < frames; f++)
            for (int i = 0; i < 1280; i++) {
                const bool data = c.dataLate ? i >= 1280 - 400 : i < 400;
                std::array<uint8_t, 188> p = NullPacket();
                // Among the 400 data packets of a frame, ten belong to PID 0x101 and each carries
                // a PCR. Four of the PID 0x100 packets carry one as well. The two patterns never
                // meet on the same packet.
                if (data && i % 40 == 5) {
                    p = kvtest::PidPacket(0x101, k101++);  // PCR only
                    SetPcr(p.data(), pcrAt(int64_t(f) * 1280 + i));
                } else if (data) {
                    p = kvtest::PidPacket(0x100, k100++);
                    if (i % 100 == 1)
                        SetPcr(p.data(), pcrAt(int64_t(f) * 1280 + i));
                }
                Append(ts, p);
            }
        Append(ts, NullPacket());
        m.Write(ts);
        ASSERT_EQ(m.out.packets.size(), size_t(frames * 1280));
        int pcrs[2] = {}, regenerated = 0;
        bool wrapped = false;
        for (size_t n = 0; n < m.out.packets.size(); n++) {
            const Packet& p = m.out.packets[n];
            if (Pid(p) != 0x100 && Pid(p) != 0x101)
                continue;
            // A PCR is present when there is an adaptation field, its length is not zero and its
            // PCR flag is set. Packets without one are allowed on PID 0x100 alone.
            if (!((p[3] & 0x20) && p[4] != 0 && (p[5] & 0x10))) {
                EXPECT_EQ(Pid(p), 0x100);
                continue;
            }
            const int64_t got = PcrOf(p.data());
            ASSERT_LT(got, kWrap);
            ASSERT_LT(((p[10] & 1) << 8) | p[11], 300);
            // Brings the difference into half a wrap either way, so a value just below the top and
            // one just above zero count as close. The tolerance of two ticks leaves room for
            // rounding.
            int64_t diff = (got - pcrAt(int64_t(n))) % kWrap;
            if (diff > kWrap / 2)
                diff -= kWrap;
            if (diff < -kWrap / 2)
                diff += kWrap;
            EXPECT_LE(std::abs(diff), 2) << n;
            // Proves that the case really crossed the wrap. Starting near the top, some PCR must
            // end up in the lower half. Starting near zero, some PCR must end up in the upper
            // half.
            wrapped |= c.dataLate ? got > kWrap / 2 : got < kWrap / 2;
            pcrs[Pid(p) - 0x100]++;
            // A length of 0xB7, or 183, means that the adaptation field fills the packet after its
            // length byte and there is no payload.
            regenerated += Pid(p) == 0x101 && p[4] == 0xB7;
        }
        EXPECT_TRUE(wrapped);
        EXPECT_GT(pcrs[0], frames * 3);
        // The PCR-only PID is listed from the first frame on: one generated packet a frame.
        EXPECT_EQ(regenerated, pcrs[1]);
        // Forty PCR packets of PID 0x101 go in over four frames and four come out, one for each
        // frame.
        EXPECT_EQ(pcrs[1], frames);
    }
}

TEST(IsdbtMuxTest, RefusedParametersAndUse)
{
    // Starts from a valid record and makes one edit, so the refusal can be traced to that edit.
    auto bad = [](void (*edit)(KvIsdbtPars&)) {
        KvIsdbtPars p = FirstExample();
        edit(p);
        return p;
    };
    const struct
    {
        const char* what;
        KvIsdbtPars rec;
    } cases[] = {
        {"modulation 4", bad([](KvIsdbtPars& p) { p.m_Layers[0].m_Modulation = 4; })},
        {"code rate 5", bad([](KvIsdbtPars& p) { p.m_Layers[0].m_CodeRate = 5; })},
        {"mode 0", bad([](KvIsdbtPars& p) { p.m_Mode = 0; })},
        {"guard 4", bad([](KvIsdbtPars& p) { p.m_Guard = 4; })},
        {"segments beyond the signal", bad([](KvIsdbtPars& p) { p.m_Layers[1] = p.m_Layers[0]; })},
        {"no TS rate (bandwidth code 0)", bad([](KvIsdbtPars& p) { p.m_ParXtra0 &= ~0xF0; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mux m;
        EXPECT_EQ(m.Init(c.rec), KVAPI_E_INVALID_ARG);
        // After a refused Init, even a packet with a proper sync byte must be turned away, and
        // nothing may reach the output.
        const uint8_t packet[188] = {0x47};
        EXPECT_EQ(m.mux.Write(packet, 188), KVAPI_E_NOT_INITIALIZED);
        EXPECT_TRUE(m.out.packets.empty());
    }

    IsdbtMux mux;
    Output out;
    EXPECT_EQ(mux.Init(nullptr, &Output::Collect, &out), KVAPI_E_INVALID_ARG);
    ModPars dvbt;
    // These parameters are valid for ModPars but are not ISDB-T, so the refusal has to come from
    // the multiplexer.
    ASSERT_EQ(dvbt.SetModControl(9, 0, 0x2114, -1, nullptr), KVAPI_OK);
    EXPECT_EQ(mux.Init(&dvbt, &Output::Collect, &out), KVAPI_E_INVALID_ARG);
    ModPars isdbt;
    const KvIsdbtPars rec = FirstExample();
    ASSERT_EQ(isdbt.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec), KVAPI_OK);
    EXPECT_EQ(mux.Init(&isdbt, nullptr, &out), KVAPI_E_INVALID_ARG);
    // The same object accepts valid parameters after its earlier refusals, so a failed Init can be
    // followed by another attempt.
    ASSERT_EQ(mux.Init(&isdbt, &Output::Collect, &out), KVAPI_OK);
    EXPECT_EQ(mux.Write(nullptr, 188), KVAPI_E_INVALID_ARG);
    // A null pointer is accepted when the length is zero, because there is nothing to read. With
    // 188 bytes announced it is refused.
    EXPECT_EQ(mux.Write(nullptr, 0), KVAPI_OK);
}
