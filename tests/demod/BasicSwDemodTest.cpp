// The transport-stream front of the software demodulator: the ring's byte formats per rx
// mode, the default stream per modulation type, rx-mode transitions, the full ring, the
// automatic PLP choice and a DVB-C signal played through a card HAL into Read.
#include "Demod/BasicSwDemod.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Demod/SoftDemodQueries.h"
#include "SoftDemodPlayback.h"
#include "support/DvbtTestUtil.h"
#include "support/TestHal.h"

using namespace Kvapi;

namespace {

// The bytes rise in steps of 3 from the seed, modulo 256, so packets with different seeds differ
// in their payload and a swapped or shifted packet shows up. Byte 0 is then overwritten with the
// transport stream sync byte 0x47.
std::vector<uint8_t> Packet(int size, uint8_t seed)
{
    std::vector<uint8_t> p(static_cast<size_t>(size));
    for (int i = 0; i < size; ++i)
        p[size_t(i)] = uint8_t(seed + i * 3 + 1);
    p[0] = 0x47;
    return p;
}

void Append(std::vector<uint8_t>& v, const uint8_t* p, size_t n)
{
    v.insert(v.end(), p, p + n);
}

// Writes the low byte first whatever the host's byte order: 126000000 is 0x07829B80 and becomes 80
// 9B 82 07.
void Append32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

// The type must be set first, because it decides which of the getters below hands back a parameter
// block. A null result is skipped, so one helper can serve every modulation type in these tests.
KvDemodPars ParsOf(int type)
{
    KvDemodPars p;
    p.SetModType(type);
    if (auto* q = p.GetQamPars()) {
        q->m_Annex = 1;
        q->m_SymRate = 6900000;
    }
    if (auto* s = p.GetDvbSPars())
        s->m_SymRate = 1000000;
    if (auto* s2 = p.GetDvbS2Pars())
        s2->m_SymRate = 1000000;
    if (auto* t = p.GetDvbTPars())
        t->m_Bandwidth = 4;
    if (auto* c2 = p.GetDvbC2Pars())
        c2->m_Bandwidth = 8;
    if (auto* i = p.GetIsdbtPars()) {
        i->m_Bandwidth = 48;
        i->m_NumSegments = 13;
    }
    return p;
}

// The list fills m_Pars from index 0 and entries beyond it keep their defaults. The list must not
// be longer than m_Pars, since the index is not checked.
KvStreamSelPars Stream1(int type, std::initializer_list<int32_t> pars = {})
{
    KvStreamSelPars s;
    s.m_StreamId = 1;
    s.m_StreamType = type;
    int i = 0;
    for (int32_t p : pars)
        s.m_Pars[i++] = p;
    return s;
}

// Calls the demodulator's stream callback directly, with the object as its opaque pointer, so the
// ring can be tested without any signal. The time stamp is the fraction num / den in seconds. The
// selection carries type 0, so what tells a wanted block from an unwanted one here is the stream
// id.
void Feed(BasicSwDemod& d, const std::vector<uint8_t>& block, int64_t num, int64_t den, int streamId = 1)
{
    KvStreamSelPars sel = Stream1(0);
    sel.m_StreamId = streamId;
    BasicSwDemod::OnTsData(&d, &sel, block.data(), int(block.size()), num, den);
}

// Asks for exactly the current fill level, because Read refuses a request for more than is there.
// The check is an EXPECT since gtest's ASSERT macros can't be used in a function that returns a
// value.
std::vector<uint8_t> ReadAll(BasicSwDemod& d)
{
    std::vector<uint8_t> out(size_t(d.GetFifoLoad()));
    EXPECT_EQ(d.Read(out.data(), int(out.size())), KVAPI_OK);
    return out;
}

class BasicSwDemodTest : public ::testing::Test
{
protected:
    // Built without a HAL, so data enters through Feed alone.
    BasicSwDemod m_d{nullptr, -1, nullptr, nullptr};

    // The order matters: the modulation type sets the default stream, the rx mode is checked
    // against that stream, and the start is checked against both. A failing ASSERT leaves this
    // helper but not the calling test.
    void Start(int type, int rxMode)
    {
        ASSERT_EQ(m_d.SetDemodControl(ParsOf(type), false, 0, 9142857, 1), KVAPI_OK);
        ASSERT_EQ(m_d.SetRxMode(rxMode), KVAPI_OK);
        ASSERT_EQ(m_d.SetRxControl(1), KVAPI_OK);
    }
};

} // namespace

// Two packets of one block stamped {7, 3} s: 2 x 54,000,000 + 54,000,000 / 3 units.
TEST_F(BasicSwDemodTest, PacketRecordsByteForByte)
{
    constexpr uint32_t kStamp = 126000000;
    struct Case {
        int type;  // 9: 188-byte packets, 12: 204-byte packets
        int mode;
        bool stamp;
        int body;   // bytes of the packet kept
        int pad;    // zero bytes after them
        bool trailer;
    };
    // The low byte of the mode picks the layout and the bit 0x1000000 puts a 4-byte stamp in
    // front. Mode 17 cuts a 204-byte packet to 188 bytes, 18 pads a 188-byte one to 204, 19 keeps
    // the size, and 25 pads like 18 and adds a 4-byte trailer. With 0x1000019 a 188-byte packet
    // therefore takes 4 + 188 + 16 + 4 = 212 bytes.
    const Case cases[] = {
        {9, 17, false, 188, 0, false},       {12, 17, false, 188, 0, false},
        {9, 18, false, 188, 16, false},      {12, 18, false, 204, 0, false},
        {9, 19, false, 188, 0, false},       {12, 19, false, 204, 0, false},
        {9, 25, false, 188, 16, true},       {12, 25, false, 204, 0, true},
        {9, 0x1000011, true, 188, 0, false}, {12, 0x1000011, true, 188, 0, false},
        {9, 0x1000012, true, 188, 16, false}, {12, 0x1000013, true, 204, 0, false},
        {9, 0x1000013, true, 188, 0, false}, {9, 0x1000019, true, 188, 16, true},
        {12, 0x1000019, true, 204, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " mode 0x" << std::hex << c.mode);
        // A new object for each case starts with an empty ring and a trailer counter of 0.
        BasicSwDemod d(nullptr, -1, nullptr, nullptr);
        ASSERT_EQ(d.SetDemodControl(ParsOf(c.type), false, 0, 9142857, 1), KVAPI_OK);
        ASSERT_EQ(d.SetRxMode(c.mode), KVAPI_OK);
        ASSERT_EQ(d.SetRxControl(1), KVAPI_OK);
        const int size = c.type == 12 ? 204 : 188;
        ASSERT_EQ(d.GetPacketSize(), size);
        // Two different packets in one block show that the block is split into records, that both
        // get the block's stamp, and that their order is kept.
        const auto p0 = Packet(size, 10), p1 = Packet(size, 99);
        std::vector<uint8_t> block = p0;
        Append(block, p1.data(), p1.size());
        Feed(d, block, 7, 3);
        std::vector<uint8_t> want;
        uint16_t counter = 0;
        for (const auto* p : {&p0, &p1}) {
            if (c.stamp)
                Append32(want, kStamp);
            Append(want, p->data(), size_t(c.body));
            want.resize(want.size() + size_t(c.pad));
            if (c.trailer) {
                // The trailer is 0x58, the received packet size (188 is 0xBC, 204 is 0xCC) and a
                // 16-bit counter, low byte first. The size is that of the packet before padding,
                // and the counter advances per packet, not per block.
                want.insert(want.end(), {0x58, uint8_t(size), uint8_t(counter), uint8_t(counter >> 8)});
                ++counter;
            }
        }
        EXPECT_EQ(ReadAll(d), want);
    }
}

TEST_F(BasicSwDemodTest, TimeStampsAndTrailerCounterAcrossBlocks)
{
    Start(9, 0x1000019);
    const auto p = Packet(188, 1);
    // No time stamp: -1 s as a 32-bit number.
    Feed(m_d, p, -1, 1);
    // Another stream and empty blocks are not written.
    Feed(m_d, p, 0, 1, 2);
    Feed(m_d, {}, 0, 1);
    // The numerator passes 32 bits, hence the 64-bit cast. At i = 299, multiplying it by
    // 54,000,000 gives about 1.6e19, more than a signed 64-bit number holds, so this also tests
    // that whole seconds and remainder are converted without overflow.
    for (int i = 0; i < 300; ++i)
        Feed(m_d, p, int64_t(i) * 1000000001, 1000000000);
    const auto got = ReadAll(m_d);
    // One record for the block at -1 s and 300 from the loop; the block of stream 2 and the empty
    // one must add nothing.
    ASSERT_EQ(got.size(), 301u * 212);
    uint32_t first = 0;
    // Copied rather than cast, as a byte buffer gives no promise of alignment for a 32-bit read.
    // The expected value is -54000000 modulo 2^32, which is 4240967296.
    std::memcpy(&first, got.data(), 4);
    EXPECT_EQ(first, uint32_t(-54000000));
    // Record 300: 299.000000299 s; the counter has wrapped its low byte.
    const uint8_t* last = &got[300 * 212];
    uint32_t stamp = 0;
    std::memcpy(&stamp, last, 4);
    // The whole seconds give 16,146,000,000 and the remainder 16 units. The sum is then cut to 32
    // bits, so stamps wrap: 16,146,000,016 becomes 3,261,098,128.
    EXPECT_EQ(stamp, uint32_t(299ull * 54000000 + 299ull * 54000000 / 1000000000));
    EXPECT_EQ(last[208], 0x58);
    EXPECT_EQ(last[209], 0xBC);
    EXPECT_EQ(last[210], 300 & 0xFF);
    // The trailer follows 4 stamp bytes and 204 packet bytes, so it starts at 208. The 301st
    // record has counter 300 = 0x012C, stored as 2C 01.
    EXPECT_EQ(last[211], 300 >> 8);
}

TEST_F(BasicSwDemodTest, RecordsStayWholeAcrossTheRingEnd)
{
    // Mode 25 gives records of 208 bytes, which do not divide 8 MiB evenly. Counted from offset 0,
    // 630 blocks fill 8,386,560 bytes and leave 2,048, so the tenth record of the next block is
    // split by the ring's end.
    Start(9, 25);
    std::vector<uint8_t> block;
    for (uint8_t k = 0; k < 64; ++k) {
        const auto p = Packet(188, k);
        Append(block, p.data(), p.size());
    }
    std::vector<uint8_t> out(64 * 208);
    uint16_t counter = 0;
    // 700 blocks of 13,312 bytes pass the end of the 8 MiB ring once.
    for (int b = 0; b < 700; ++b) {
        Feed(m_d, block, 0, 1);
        ASSERT_EQ(m_d.GetFifoLoad(), int(out.size()));
        ASSERT_EQ(m_d.Read(out.data(), int(out.size())), KVAPI_OK);
        // The counter runs on over all blocks, so a record lost or repeated at the wrap would
        // shift every later comparison. It ends at 700 x 64 = 44,800, below the 16-bit wrap.
        for (int k = 0; k < 64; ++k, ++counter) {
            const uint8_t* r = &out[size_t(k) * 208];
            ASSERT_EQ(std::memcmp(r, &block[size_t(k) * 188], 188), 0) << b << " " << k;
            ASSERT_EQ(r[204], 0x58);
            ASSERT_EQ(r[206] | r[207] << 8, counter) << b << " " << k;
        }
    }
}

TEST_F(BasicSwDemodTest, FramesAndGseOfDvbS2)
{
    ASSERT_EQ(m_d.SetDemodControl(ParsOf(32), false, 0, 2000000, 1), KVAPI_OK);
    int isi = 0;
    ASSERT_EQ(m_d.GetStreamSelectionType12(isi), KVAPI_OK);
    EXPECT_EQ(isi, -2);
    // Mode 21 takes frames instead of packets. Setting it moves the default stream from type 12 to
    // type 13, carries the -2 over, and leaves no packet size to report.
    ASSERT_EQ(m_d.SetRxMode(21), KVAPI_OK);
    EXPECT_EQ(m_d.GetPacketSize(), -1);
    KvStreamSelPars sel;
    ASSERT_EQ(m_d.GetStreamSelection(sel), KVAPI_OK);
    EXPECT_EQ(sel.m_StreamType, 13);
    EXPECT_EQ(sel.m_Pars[0], -2);
    ASSERT_EQ(m_d.SetRxControl(1), KVAPI_OK);

    // The two lengths lie on either side of the limit for short frames: mode 21 discards the
    // 14-byte block and mode 22 (0x16) keeps it.
    const auto small = Packet(14, 5), frame = Packet(40, 6);
    Feed(m_d, small, 0, 1);  // dropped in mode 21
    Feed(m_d, frame, 0, 1);
    EXPECT_EQ(ReadAll(m_d), frame);

    // This mode change is made while reception runs. The changes further down that need another
    // stream type are made with reception stopped.
    ASSERT_EQ(m_d.SetRxMode(0x1000016), KVAPI_OK);  // same stream, small frames kept
    Feed(m_d, small, 3, 2);
    std::vector<uint8_t> want;
    Append32(want, 81000000);
    Append(want, small.data(), small.size());
    EXPECT_EQ(ReadAll(m_d), want);

    ASSERT_EQ(m_d.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(m_d.SetRxMode(0x100001B), KVAPI_OK);
    ASSERT_EQ(m_d.GetStreamSelection(sel), KVAPI_OK);
    EXPECT_EQ(sel.m_StreamType, 14);
    ASSERT_EQ(m_d.SetRxControl(1), KVAPI_OK);
    Feed(m_d, frame, 7, 3);
    // A GSE record opens with 16 bytes: the tag, the payload length, the stamp and a zero word.
    // The payload of 40 bytes follows unpadded.
    want.assign({'G', 'S', 'E', 'P'});
    Append32(want, 40);
    Append32(want, 126000000);
    Append32(want, 0);
    Append(want, frame.data(), frame.size());
    EXPECT_EQ(ReadAll(m_d), want);

    // Stream type 14 holds no input stream for the packet modes until one is selected.
    ASSERT_EQ(m_d.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(m_d.SetRxMode(17), KVAPI_E_INVALID_MODE);
    // A refused mode must leave the previous one in force.
    EXPECT_EQ(m_d.GetRxMode(), 0x100001B);
    ASSERT_EQ(m_d.SetStreamSelection(Stream1(12, {3})), KVAPI_OK);
    ASSERT_EQ(m_d.SetRxMode(17), KVAPI_OK);
    EXPECT_EQ(m_d.GetPacketSize(), 188);
    ASSERT_EQ(m_d.GetStreamSelectionType12(isi), KVAPI_OK);
    EXPECT_EQ(isi, 3);
    // An input stream identifier has eight bits, so 256 is the first value out of range.
    EXPECT_EQ(m_d.SetStreamSelection(Stream1(12, {256})), KVAPI_E_PLP_ID);
}

TEST_F(BasicSwDemodTest, RxModeTransitionsAndTheirRefusals)
{
    ASSERT_EQ(m_d.SetDemodControl(ParsOf(9), false, 0, 9142857, 1), KVAPI_OK);
    EXPECT_EQ(m_d.SetRxMode(21), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(m_d.SetRxMode(23), KVAPI_E_NOT_SUPPORTED);
    // This is raw mode 20 with the stamp bit. Neither this refusal nor the two before it may
    // disturb the default mode 19, as the next check shows.
    EXPECT_EQ(m_d.SetRxMode(0x1000014), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(m_d.GetRxMode(), 19);
    ASSERT_EQ(m_d.SetRxMode(27), KVAPI_OK);  // DVB-T: only stored
    EXPECT_EQ(m_d.GetRxMode(), 27);

    BasicSwDemod c2(nullptr, -1, nullptr, nullptr);
    ASSERT_EQ(c2.SetDemodControl(ParsOf(52), false, 0, 9142857, 1), KVAPI_OK);
    int ds = 9, plp = 9, common = 9;
    ASSERT_EQ(c2.GetStreamSelectionType7(ds, plp, common), KVAPI_OK);
    EXPECT_EQ(ds, 0);
    EXPECT_EQ(plp, 0);
    EXPECT_EQ(common, -2);
    ASSERT_EQ(c2.SetRxMode(27), KVAPI_OK);
    KvStreamSelPars sel;
    ASSERT_EQ(c2.GetStreamSelection(sel), KVAPI_OK);
    EXPECT_EQ(sel.m_StreamType, 10);
    // The first call has already replaced the type 7 stream by type 10, and asking for the same
    // mode again from there is refused.
    EXPECT_EQ(c2.SetRxMode(27), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(c2.SelectDvbC2Plp(0, 1, 0, 7), KVAPI_E_PLP_ID);

    BasicSwDemod t2(nullptr, -1, nullptr, nullptr);
    ASSERT_EQ(t2.SetDemodControl(ParsOf(11), false, 0, 9142857, 1), KVAPI_OK);
    // The stamp bit does not change the transition: low byte 27 still moves the stream from type
    // 16 to type 19, with the -2 kept in m_Pars[1].
    ASSERT_EQ(t2.SetRxMode(0x100001B), KVAPI_OK);
    ASSERT_EQ(t2.GetStreamSelection(sel), KVAPI_OK);
    EXPECT_EQ(sel.m_StreamType, 19);
    EXPECT_EQ(sel.m_Pars[1], -2);
    EXPECT_EQ(t2.GetPacketSize(), -1);
    // A packet-based start needs packets.
    ASSERT_EQ(t2.SetRxMode(25), KVAPI_OK);
    // SetRxMode accepted mode 25 here although the stream has no packets; the mismatch is caught
    // at the start, which leaves reception off.
    EXPECT_EQ(t2.SetRxControl(1), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(t2.GetRxControl(), 0);
    EXPECT_EQ(t2.SelectDvbT2Plp(0, 5, 16), KVAPI_E_PLP_ID);
}

TEST_F(BasicSwDemodTest, DefaultStreamPerModulationType)
{
    // An annex of 0 leaves what ParsOf set. A row with another value must name a type that has QAM
    // parameters, because the loop uses that pointer without a null check.
    struct Case {
        int type;
        int annex;
        KVAPI_RESULT result;
        int packetSize;
        int streamType;  // -1: none checked
        int32_t p0, p1, p2;
    };
    const Case cases[] = {
        {0, 0, KVAPI_OK, 188, 11, 0, 0, 0},      {6, 1, KVAPI_OK, 188, 23, 0, 0, 0},
        {9, 0, KVAPI_OK, 188, 15, 0, 0, 0},      {10, 0, KVAPI_OK, 188, 0, 0, 0, 0},
        {11, 0, KVAPI_OK, 188, 16, 0, -2, 0},    {12, 0, KVAPI_OK, 204, 21, 0, 0, 0},
        {34, 0, KVAPI_OK, 188, 12, -2, 0, 0},    {52, 0, KVAPI_OK, 188, 7, 0, 0, -2},
        {53, 0, KVAPI_OK, -1, 5, 0, 0, 0},       {69, 0, KVAPI_OK, -1, 1, 0, 0, 0},
        {6, 3, KVAPI_OK, 188, 23, 0, 0, 0},      {3, 1, KVAPI_E_NOT_IMPLEMENTED, 188, -1, 0, 0, 0},
        {54, 1, KVAPI_E_NOT_IMPLEMENTED, 188, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " annex " << c.annex);
        BasicSwDemod d(nullptr, -1, nullptr, nullptr);
        KvDemodPars p = ParsOf(c.type);
        if (c.annex != 0)
            p.GetQamPars()->m_Annex = c.annex;
        // For the two rows that return KVAPI_E_NOT_IMPLEMENTED the library is still opened and the
        // demodulator counts as active. What is missing is a selected stream, so
        // GetStreamSelection fails and the loop moves on.
        ASSERT_EQ(d.SetDemodControl(p, false, 0, 9142857, 1), c.result);
        EXPECT_TRUE(d.SoftDemod().IsLibDemodOpen());
        EXPECT_TRUE(d.IsSwDemodActive());
        EXPECT_EQ(d.GetPacketSize(), c.packetSize);
        KvStreamSelPars sel;
        if (c.streamType < 0) {
            EXPECT_EQ(d.GetStreamSelection(sel), KVAPI_E_INVALID_MODE);
            continue;
        }
        ASSERT_EQ(d.GetStreamSelection(sel), KVAPI_OK);
        EXPECT_EQ(sel.m_StreamType, c.streamType);
        EXPECT_EQ(sel.m_Pars[0], c.p0);
        EXPECT_EQ(sel.m_Pars[1], c.p1);
        EXPECT_EQ(sel.m_Pars[2], c.p2);
        // Type 53 opens a second stream next to the selected one: id 2 of type 6, while the
        // selection reports type 5.
        if (c.type == 53) {
            std::vector<KvStreamSelPars> open;
            ASSERT_EQ(d.SoftDemod().GetOpenStreams(open), KVAPI_OK);
            ASSERT_EQ(open.size(), 2u);
            EXPECT_EQ(open[1].m_StreamId, 2);
            EXPECT_EQ(open[1].m_StreamType, 6);
        }
    }
}

TEST_F(BasicSwDemodTest, ReadIsAllOrNothing)
{
    uint8_t buf[1000];
    // Before any start the answer is KVAPI_E_IDLE, even though the buffer and length are valid.
    EXPECT_EQ(m_d.Read(buf, 10), KVAPI_E_IDLE);
    // Mode 20 stores blocks as they come, so 999 bytes go in although they are no whole number of
    // packets.
    Start(9, 20);
    std::vector<uint8_t> block(999, 0x5A);
    Feed(m_d, block, 0, 1);
    // One byte too many is asked for. The call must fail without consuming anything, which the
    // unchanged load of 999 proves.
    EXPECT_EQ(m_d.Read(buf, 1000), KVAPI_E_INTERNAL);
    EXPECT_EQ(m_d.GetFifoLoad(), 999);
    EXPECT_EQ(m_d.Read(buf, -1), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(m_d.Read(nullptr, 10), KVAPI_E_INVALID_BUF);
    ASSERT_EQ(m_d.Read(buf, 999), KVAPI_OK);
    EXPECT_EQ(buf[998], 0x5A);
    EXPECT_EQ(m_d.GetFifoLoad(), 0);
    // Four bytes of the ring are never filled, so the usable size is that much smaller than the
    // allocation.
    EXPECT_EQ(m_d.GetFifoSize(), BasicSwDemod::kRingSize - 4);
}

TEST_F(BasicSwDemodTest, FullRingDropsWholeBlocksAndFlagsThem)
{
    Start(9, 19);
    const std::vector<uint8_t> big(188 * 1000, 0x11);
    // 44 blocks take 8,272,000 bytes and leave 116,604 of the usable 8,388,604, too little for
    // another 188,000 but plenty for the small block later.
    for (int i = 0; i < 44; ++i)
        Feed(m_d, big, 0, 1);
    const int full = m_d.GetFifoLoad();
    ASSERT_EQ(full, 44 * 188000);
    Feed(m_d, big, 0, 1);  // 8,460,000 > 8 MiB - 4
    EXPECT_EQ(m_d.GetFifoLoad(), full);
    int f = 0, l = 0;
    // The first value holds the current flags and the second the latched ones. Bit 2 appears in
    // both when a block is dropped; the latched copy stays until ClearFlags.
    m_d.GetFlags(f, l);
    EXPECT_EQ(f & 2, 2);
    EXPECT_EQ(l & 2, 2);
    // The next block that fits is written and clears the current bit only.
    const std::vector<uint8_t> small(188 * 10, 0x22);
    Feed(m_d, small, 0, 1);
    EXPECT_EQ(m_d.GetFifoLoad(), full + 1880);
    m_d.GetFlags(f, l);
    EXPECT_EQ(f & 2, 0);
    EXPECT_EQ(l & 2, 2);
    ASSERT_EQ(m_d.ClearFlags(2), KVAPI_OK);
    m_d.GetFlags(f, l);
    EXPECT_EQ(l & 2, 0);
    // Reading across the end of the ring keeps the order.
    std::vector<uint8_t> out(static_cast<size_t>(full));
    // Only the 1,880 small bytes remain, ending at offset 8,273,880 if the ring began at 0. The
    // first big block written next has 114,728 bytes before the end and must continue at the
    // start.
    ASSERT_EQ(m_d.Read(out.data(), full), KVAPI_OK);
    for (int i = 0; i < 44; ++i)
        Feed(m_d, big, 0, 1);
    std::vector<uint8_t> tail(1880);
    ASSERT_EQ(m_d.Read(tail.data(), 1880), KVAPI_OK);
    EXPECT_EQ(tail, small);
    ASSERT_EQ(m_d.Read(out.data(), 188000), KVAPI_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 188000), big);
    // Reset empties the ring and also stops reception, so a caller has to start it again.
    ASSERT_EQ(m_d.Reset(0), KVAPI_OK);
    EXPECT_EQ(m_d.GetFifoLoad(), 0);
    EXPECT_EQ(m_d.GetRxControl(), 0);
}

TEST_F(BasicSwDemodTest, TsRateOf204BytePacketsInRawMode)
{
    for (int type : {12, 9}) {
        BasicSwDemod d(nullptr, -1, nullptr, nullptr);
        ASSERT_EQ(d.SetDemodControl(ParsOf(type), false, 0, 9142857, 1), KVAPI_OK);
        // Reports a rate for stream 1 through the library callback, so no signal has to be
        // received first.
        SoftDemodulation::OnStreamRate(&d.SoftDemod(), 1, 2000000.0);
        int packets = 0, raw = 0;
        ASSERT_EQ(d.GetTsRateBps(packets), KVAPI_OK);
        ASSERT_EQ(d.SetRxMode(20), KVAPI_OK);
        ASSERT_EQ(d.GetTsRateBps(raw), KVAPI_OK);
        EXPECT_GT(packets, 0);
        // The normal rate counts 188 bytes per packet. Raw mode passes all 204, so type 12 scales
        // by 204 / 188 while type 9 stays the same. The product is taken in 64 bits because a rate
        // above about 10.5 million times 204 overflows an int.
        EXPECT_EQ(raw, type == 12 ? int(int64_t(packets) * 204 / 188) : packets);
    }
}

TEST_F(BasicSwDemodTest, MissingRingRefusesStartsAndNothingIsWritten)
{
    // The allocator hook is static and shared by all objects. It is replaced just around the
    // constructor, where the ring is allocated, and put back at once so that later objects get
    // their ring.
    auto old = BasicSwDemod::SetRingAllocator([](size_t) -> uint8_t* { return nullptr; });
    BasicSwDemod d(nullptr, -1, nullptr, nullptr);
    BasicSwDemod::SetRingAllocator(old);
    EXPECT_EQ(d.SetDemodControl(ParsOf(9), false, 0, 9142857, 1), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(d.SetDemodControlRate(ParsOf(9), 9142857, 1), KVAPI_E_OUT_OF_MEM);
    // Even a stop reports the missing ring, and the block fed below must be discarded without a
    // write.
    EXPECT_EQ(d.SetRxControl(0), KVAPI_E_OUT_OF_MEM);
    Feed(d, Packet(188, 1), 0, 1);
    EXPECT_EQ(d.GetFifoLoad(), 0);
}

namespace {

// L1 copies for the automatic PLP choice, given out and taken back by count.
struct L1Fixture {
    int gets = 0, frees = 0;
    dvbt2_l1_record t2{};
    dvbt2_l1_plp t2Plps[2]{};
    dvbc2_l1_part2 c2{};
    dvbc2_l1_dslice slices[2]{};
    dvbc2_l1_plp c2Plp{};
    atsc3_l1_info a3{};
    atsc3_l1_subframe sub{};
    atsc3_l1_plp a3Plp{};
};
// The library's query functions are plain function pointers without a user argument, so the
// fixture reaches them through this global. It must be set before one of them is called.
L1Fixture* g_l1 = nullptr;

// Hands out the fixture's own record instead of a copy, so the test can change the lists between
// calls. The matching free function just counts and releases nothing.
dvbt2_l1_record* FixT2Get(sigmd_demod_instance*)
{
    ++g_l1->gets;
    return &g_l1->t2;
}
void FixT2Free(dvbt2_l1_record*) { ++g_l1->frees; }
dvbc2_l1_part2* FixC2Get(sigmd_demod_instance*)
{
    ++g_l1->gets;
    return &g_l1->c2;
}
void FixC2Free(dvbc2_l1_part2*) { ++g_l1->frees; }
atsc3_l1_info* FixA3Get(sigmd_demod_instance*)
{
    ++g_l1->gets;
    return &g_l1->a3;
}
void FixA3Free(atsc3_l1_info*) { ++g_l1->frees; }

} // namespace

TEST_F(BasicSwDemodTest, AutomaticPlpFromTheLayerOneStatistics)
{
    L1Fixture fx;
    g_l1 = &fx;
    // Starts from the real query table and replaces the six layer-one entries, so other queries
    // still reach the library. Both fx and q are declared before the demodulators and so are
    // destroyed after them.
    SoftDemodLibQueries q = SoftDemodLibraryQueries();
    q.m_T2GetL1 = FixT2Get;
    q.m_T2FreeL1 = FixT2Free;
    q.m_C2GetL1 = FixC2Get;
    q.m_C2FreeL1 = FixC2Free;
    q.m_A3GetL1 = FixA3Get;
    q.m_A3FreeL1 = FixA3Free;

    BasicSwDemod t2(nullptr, -1, nullptr, nullptr);
    ASSERT_EQ(t2.SetDemodControl(ParsOf(11), false, 0, 9142857, 1), KVAPI_OK);
    t2.SoftDemod().SetLibQueries(&q);
    EXPECT_EQ(t2.SetStreamSelection(Stream1(16, {-2, -1})), KVAPI_E_PLP_ID);  // no PLP listed
    fx.t2.plp = fx.t2Plps;
    fx.t2.num_plp = 2;
    fx.t2Plps[0].plp_id = 5;
    fx.t2Plps[1].plp_id = 6;
    // A PLP of -2 asks for an automatic choice, which takes the first listed entry, 5 and not 6.
    // The common PLP of -1 is stored as given.
    ASSERT_EQ(t2.SetStreamSelection(Stream1(16, {-2, -1})), KVAPI_OK);
    int plp = 0, common = 0;
    ASSERT_EQ(t2.GetStreamSelectionType16(plp, common), KVAPI_OK);
    EXPECT_EQ(plp, 5);
    EXPECT_EQ(common, -1);

    BasicSwDemod c2(nullptr, -1, nullptr, nullptr);
    ASSERT_EQ(c2.SetDemodControl(ParsOf(52), false, 0, 9142857, 1), KVAPI_OK);
    c2.SoftDemod().SetLibQueries(&q);
    fx.c2.dslices = fx.slices;
    fx.c2.num_dslice = 2;
    fx.slices[0].dslice_id = 1;  // no PLP
    fx.slices[1].dslice_id = 3;
    EXPECT_EQ(c2.SelectDvbC2Plp(0, -2, -1, 7), KVAPI_E_PLP_ID);
    fx.slices[1].num_plp = 1;
    fx.slices[1].plps = &fx.c2Plp;
    fx.c2Plp.plp_id = -1;
    // A slice without PLPs is passed over and an entry with id -1 does not count, so there is
    // still nothing to choose.
    EXPECT_EQ(c2.SelectDvbC2Plp(0, -2, -1, 7), KVAPI_E_PLP_ID);
    fx.c2Plp.plp_id = 7;
    ASSERT_EQ(c2.SelectDvbC2Plp(0, -2, -1, 7), KVAPI_OK);
    int ds = 0;
    ASSERT_EQ(c2.GetStreamSelectionType7(ds, plp, common), KVAPI_OK);
    // The slice is chosen along with the PLP: slice 3 holds the first usable entry and replaces
    // the 0 given in the call.
    EXPECT_EQ(ds, 3);
    EXPECT_EQ(plp, 7);

    BasicSwDemod a3(nullptr, -1, nullptr, nullptr);
    ASSERT_EQ(a3.SetDemodControl(ParsOf(69), false, 0, 6912000, 1), KVAPI_OK);
    a3.SoftDemod().SetLibQueries(&q);
    EXPECT_EQ(a3.SelectAtsc3Plp(-2), KVAPI_E_PLP_ID);
    fx.a3.l1d.subframes = &fx.sub;
    fx.a3.l1d.num_subframes = 1;
    fx.sub.plps = &fx.a3Plp;
    fx.sub.num_plps = 1;
    fx.a3Plp.plp_id = 2;
    ASSERT_EQ(a3.SelectAtsc3Plp(-2), KVAPI_OK);
    ASSERT_EQ(a3.GetStreamSelectionType1(plp), KVAPI_OK);
    EXPECT_EQ(plp, 2);
    EXPECT_GT(fx.gets, 0);
    // Every record fetched must be given back, also on the paths that ended in a refusal.
    EXPECT_EQ(fx.frees, fx.gets);

    // The statistic's own result comes back: stopped, there is no standard.
    ASSERT_EQ(a3.SoftDemod().StopDemod(), KVAPI_OK);
    EXPECT_EQ(a3.SelectAtsc3Plp(-2), KVAPI_E_NOT_SUPPORTED);
    g_l1 = nullptr;
}

namespace {

// A classic card's receive channel playing a modulator's samples.
class PlaybackHal : public TestHal
{
public:
    // Keeps a reference to the samples, not a copy, so the vector must outlive this object.
    explicit PlaybackHal(const std::vector<uint8_t>& s) : m_samples(s) {}
    // Until this is set the FIFO reports empty, so no samples are used up during configuration. It
    // is atomic, like m_pos, so that the test and the reader may run on different threads.
    std::atomic<bool> go{false};
    // The load is capped at 64 MiB, which keeps the value within an int however long the sample
    // vector is.
    KVAPI_RESULT GetRxFifoLoad(int* bytes) override
    {
        *bytes = go ? int(std::min<size_t>(m_samples.size() - m_pos, 64u << 20)) : 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetRxFlags(int* f, int* l) override
    {
        *f = 0;
        *l = 0;
        return KVAPI_OK;
    }
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override
    {
        // Near the end fewer bytes than requested are copied, and the count tells the caller how
        // many.
        const size_t n = std::min(size_t(length), m_samples.size() - m_pos);
        std::memcpy(buffer, m_samples.data() + m_pos, n);
        m_pos += n;
        *count = int(n);
        return KVAPI_OK;
    }
    // Accepts the reset without rewinding m_pos, so resets made while starting neither repeat nor
    // skip samples.
    KVAPI_RESULT RxReset(int) override { return KVAPI_OK; }
    KVAPI_RESULT SetRxControl(int) override { return KVAPI_OK; }
    KVAPI_RESULT RxClearFlags(int) override { return KVAPI_OK; }
    // A rest shorter than one chunk counts as finished, since a reader that fetches whole chunks
    // would never take it and the test would wait in vain.
    bool Done() const { return m_samples.size() - m_pos < size_t(SoftDemodulation::kChunk); }

private:
    const std::vector<uint8_t>& m_samples;
    std::atomic<size_t> m_pos{0};
};

} // namespace

TEST_F(BasicSwDemodTest, DvbcThroughTheCardReachesReadByteExact)
{
    const Playback play = DvbcPlayback(6000);
    ASSERT_FALSE(play.samples.empty());
    PlaybackHal hal(play.samples);
    BasicSwDemod d(&hal, -1, nullptr, nullptr);
    KvDemodPars pars = ParsOf(6);
    pars.GetQamPars()->m_Annex = 2;
    pars.GetQamPars()->m_SymRate = play.symbolRate;
    ASSERT_EQ(d.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    ASSERT_EQ(d.SetRxMode(17), KVAPI_OK);
    ASSERT_EQ(d.SetRxControl(1), KVAPI_OK);
    // Samples are released once reception is on, so the start of the signal is not demodulated
    // while output would still be discarded.
    hal.go = true;
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The demodulator may take the samples long before it has worked through them (a
    // sanitizer build on a loaded machine): it is given longer while it has not locked.
    int idle = 0;
    // An idle round lasts 20 ms, so the loop ends after about 2 s without output when locked and
    // 10 s when not, with 120 s as the overall limit. Rounds count as idle once the card has run
    // dry, and any new data resets the count.
    while (std::chrono::steady_clock::now() < end && idle < (d.IsLocked() ? 100 : 500)) {
        // Rounded down to whole packets, which keeps every later packet in got at a multiple of
        // 188.
        const int load = d.GetFifoLoad() / 188 * 188;
        if (load > 0) {
            const size_t at = got.size();
            got.resize(at + size_t(load));
            ASSERT_EQ(d.Read(got.data() + at, load), KVAPI_OK);
            idle = 0;
        } else if (hal.Done()) {
            ++idle;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(d.IsLocked());
    int status[6] = {};
    ASSERT_EQ(d.GetStatus(status[0], status[1], status[2], status[3], status[4], status[5]), KVAPI_OK);
    EXPECT_EQ(status[0], 2);
    EXPECT_EQ(status[2], 1);
    EXPECT_EQ(status[4], 1);
    ASSERT_EQ(d.SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(d.StopDemod(), KVAPI_OK);
    // A run of consecutive packets, each the modulator's input byte for byte.
    uint32_t best = 0, run = 0, last = 0;
    for (size_t at = 0; at + 188 <= got.size(); at += 188) {
        const uint8_t* p = &got[at];
        // The index is read from the received packet and the expected packet is rebuilt from it,
        // so packets lost before lock do not matter.
        const uint32_t i = dvbt_test::IndexOf(p);
        const bool exact = std::memcmp(p, dvbt_test::IndexedPacket(i).data(), 188) == 0;
        // Exact packets 5, 6, 7 give runs of 1, 2, 3; an exact 9 after them restarts at 1, and a
        // damaged packet sets the run to 0.
        run = exact && run > 0 && i == last + 1 ? run + 1 : (exact ? 1 : 0);
        last = i;
        best = std::max(best, run);
    }
    EXPECT_GE(best, 1500u);
}
