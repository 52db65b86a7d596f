/*
 * Packs records into baseband frames and checks the result: the first test sends the frames
 * through the extractor, the others read header and packet bytes directly. A record is two bytes
 * of protocol type, a six-byte label and the PDU. The framer pulls records through a callback from
 * a queue, so a test fills the queue, asks for frames in turn and compares them with what it
 * queued. The callback gets the queue by address, so the queue has to be declared before the
 * framer and outlive it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "BbFrameTestUtil.h"
#include "core/owned.h"
#include "stream/gs_framer.h"
#include "stream/gse_bb.h"

namespace {

using Record = std::vector<uint8_t>;

// Hands out queued records, then lengths from the end list (outside 8..4095).
class Source {
public:
    std::deque<Record> records;
    std::deque<int> end_lengths;
    int calls = 0;

    // The capacity of 4095 fits the longest record, 2 + 6 + 4087 bytes. A length from the end list
    // is returned with the buffer untouched, and with both lists empty the result is 0.
    static int Read(void* opaque, uint8_t* buffer, int capacity)
    {
        auto* s = static_cast<Source*>(opaque);
        ++s->calls;
        EXPECT_EQ(capacity, 4095);
        if (s->records.empty()) {
            if (s->end_lengths.empty())
                return 0;
            const int v = s->end_lengths.front();
            s->end_lengths.pop_front();
            return v;
        }
        const Record r = s->records.front();
        s->records.pop_front();
        std::memcpy(buffer, r.data(), r.size());
        return static_cast<int>(r.size());
    }
};

using Framer = sigmd::COwned<gs_framer, &gs_framer_end>;

Framer MakeFramer(Source& src, int label_type, int ext_code = 0)
{
    gs_framer_settings s{};
    s.sis = 1;
    s.ccm = 1;
    s.gse_lite = 1;
    s.ext_code = static_cast<uint8_t>(ext_code);
    s.label_type = static_cast<uint8_t>(label_type);
    s.opaque = &src;
    s.read_cb = Source::Read;
    return Framer{gs_framer_init(&s)};
}

// The whole record is drawn at random first, then the label is laid over bytes 2 to 7, which
// leaves the protocol type and the PDU random.
Record MakeRecord(std::mt19937& rng, int pdu, const uint8_t label[6])
{
    Record r(8 + pdu);
    for (auto& b : r)
        b = static_cast<uint8_t>(rng());
    std::memcpy(r.data() + 2, label, 6);
    return r;
}

// The record as the extractor gives it back: the label resolved to six bytes.
Record Resolved(Record r, int label_type)
{
    // Type 1 sends just the last three label bytes, so the first three come back as 0xFF: 1 2 3 4
    // 5 6 turns into FF FF FF 4 5 6.
    if (label_type == 1)
        std::memset(r.data() + 2, 0xFF, 3);
    if (label_type == 2)
        std::memset(r.data() + 2, 0xFF, 6);
    return r;
}

// The GSE packets of one frame's data field, from SYNCD on.
std::vector<Record> Packets(const std::vector<uint8_t>& frame)
{
    std::vector<Record> out;
    const int dfl = frame[4] << 8 | frame[5];
    // SYNCD counts bits from the end of the 10-byte header. For 0xFFFF, no packet start, this
    // gives 10 + 8191 = 8201, beyond the longest frame used here (7274 bytes), so the loop does
    // not run.
    int at = 10 + (frame[7] << 8 | frame[8]) / 8;
    while (at + 2 <= 10 + dfl / 8) {
        const int len = ((frame[at] & 0x0F) << 8 | frame[at + 1]) + 2;
        // A packet that runs on into the next frame is cut at the end of the data field, so the
        // last entry can be shorter than its header says.
        out.emplace_back(frame.begin() + at, frame.begin() + std::min(at + len, 10 + dfl / 8));
        at += len;
    }
    return out;
}

TEST(GsFramerTest, RecordsComeBackThroughTheExtractor)
{
    // Odd frame lengths split packets at every bit offset; labels from a set of
    // three repeat within frames and across them.
    const uint8_t labels[3][6] = {{1, 2, 3, 4, 5, 6}, {9, 9, 9, 9, 9, 9}, {1, 2, 3, 7, 7, 7}};
    for (int label_type : {0, 1, 2})
        for (int frame_bits : {8 * 7274, 8 * 1194 - 13, 8 * 384 - 5}) {
            SCOPED_TRACE(::testing::Message() << label_type << " " << frame_bits);
            std::mt19937 rng(static_cast<unsigned>(label_type * 7 + frame_bits));
            Source src;
            std::vector<Record> sent;
            for (int i = 0; i < 300; ++i) {
                // Record 5 fills the read capacity and gives the largest 12-bit GSE_Length, 2 + 6
                // + 4087 = 4095. Record 6 has the shortest PDU the extractor still delivers.
                const int pdu = i == 5 ? 4087 : i == 6 ? 2 : static_cast<int>(rng() % (i % 10 == 0 ? 4087 : 300)) + 2;
                sent.push_back(MakeRecord(rng, pdu, labels[rng() % 3]));
                src.records.push_back(sent.back());
            }
            Framer g = MakeFramer(src, label_type);
            ASSERT_TRUE(g);

            std::vector<Record> got;
            gse_bb_params p{};
            p.user = &got;
            p.stream_id = 3;
            // The lambda captures nothing so that it converts to a plain function pointer; the
            // result vector travels through user instead.
            p.packet_cb = [](void* user, int id, const uint8_t* rec, int len, int, const time_stamp*) {
                EXPECT_EQ(id, 3);
                static_cast<std::vector<Record>*>(user)->emplace_back(rec, rec + len);
            };
            sigmd::COwned<gse_bb, &gse_bb_end> ex{gse_bb_init(&p)};
            const int frame_bytes = (frame_bits + 7) / 8;
            int frames = 0, reuse = 0;
            for (;;) {
                std::vector<uint8_t> frame(frame_bytes, 0xA5);
                if (gs_framer_write(g.get(), frame.data(), frame_bits, 0) != 0)
                    break;
                ++frames;
                const int syncd = frame[7] << 8 | frame[8];
                // Packets() reads whole bytes, so a frame whose first packet starts at an odd bit
                // offset is left out of the count. The extractor still gets it.
                if (syncd != 0xFFFF && syncd % 8 == 0)
                    for (const auto& pk : Packets(frame))
                        reuse += ((pk[0] >> 4) & 3) == 3;
                gse_bb_decode(ex.get(), frame.data(), frame_bytes, 0);
            }
            // The last packet's tail still waits in the framer: pad it out.
            std::vector<uint8_t> last(frame_bytes);
            ASSERT_EQ(gs_framer_write(g.get(), last.data(), frame_bits, 1), 0);
            gse_bb_decode(ex.get(), last.data(), frame_bytes, 0);

            ASSERT_EQ(got.size(), sent.size());
            for (size_t i = 0; i < sent.size(); ++i)
                ASSERT_EQ(got[i], Resolved(sent[i], label_type)) << i;
            gse_bb_stats st;
            gse_bb_get_stats(ex.get(), &st);
            EXPECT_EQ(st.header_crc_errors[0] + st.framing_errors[0] + st.fragments_dropped[0], 0u);
            EXPECT_GT(frames, 5);
            // A broadcast packet carries no label, so there is nothing for re-use to save and
            // label type 3 must not appear.
            if (label_type == 2)
                EXPECT_EQ(reuse, 0);
            else
                EXPECT_GT(reuse, 0);
        }
}

TEST(GsFramerTest, LabelReuseStaysInsideOneFrame)
{
    std::mt19937 rng(2);
    const uint8_t label[6] = {0xAA, 1, 2, 3, 4, 0xBB};
    Source src;
    for (int i = 0; i < 3; ++i)
        src.records.push_back(MakeRecord(rng, 100, label));
    Framer g = MakeFramer(src, 0);
    // Room for the first two packets only (110 and 104 bytes).
    const int frame_bits = 8 * (10 + 110 + 104);
    std::vector<uint8_t> f0(frame_bits / 8), f1(frame_bits / 8);
    ASSERT_EQ(gs_framer_write(g.get(), f0.data(), frame_bits, 0), 0);
    ASSERT_EQ(gs_framer_write(g.get(), f1.data(), frame_bits, 0), 0);
    const auto p0 = Packets(f0), p1 = Packets(f1);
    ASSERT_EQ(p0.size(), 2u);
    ASSERT_EQ(p1.size(), 1u);
    // GSE_Length is 2 + 6 + 100 = 108, below 256, so the low four bits of this byte are zero and
    // it shows the flags alone. The label follows at offset 4, after the header and the protocol
    // type.
    EXPECT_EQ(p0[0][0], 0xC0);  // start, end, label type 0
    EXPECT_EQ(p0[0].size(), 110u);
    EXPECT_EQ(0, std::memcmp(p0[0].data() + 4, label, 6));
    EXPECT_EQ(p0[1][0], 0xF0);  // label re-used: 6 bytes shorter
    EXPECT_EQ(p0[1].size(), 104u);
    EXPECT_EQ(p1[0][0], 0xC0);  // a new frame sends the label again
    EXPECT_EQ(0, std::memcmp(p1[0].data() + 4, label, 6));
}

TEST(GsFramerTest, EmptyPduAndEndOfDataLengths)
{
    // A PDU of no bytes: GSE_Length counts only the protocol type and the label.
    // (The extractor drops PDUs of fewer than two bytes, so the packet is read
    // from the frame.)
    std::mt19937 rng(3);
    const uint8_t label[6] = {0, 0, 0, 0x11, 0x22, 0x33};
    for (int end : {7, 4096, 0, -1}) {
        SCOPED_TRACE(end);
        Source src;
        const Record r = MakeRecord(rng, 0, label);
        src.records.push_back(r);
        // The 8 would be a valid record length. It stays in the list unless the framer asks again
        // after the bad length, which the call count below would show.
        src.end_lengths = {end, 8};
        Framer g = MakeFramer(src, 1);
        std::vector<uint8_t> f(400, 0x5A);
        ASSERT_EQ(gs_framer_write(g.get(), f.data(), 8 * 400, 1), 0);
        EXPECT_EQ(src.calls, 2);  // the bad length ended the data
        const auto pk = Packets(f);
        ASSERT_EQ(pk.size(), 1u);
        // 0xD0 is start, end and label type 1. The length 5 is two bytes of protocol type plus
        // three of label, so the packet takes 7 bytes and the padding starts at 10 + 7 = 17.
        const Record want = {0xD0, 5, r[0], r[1], 0x11, 0x22, 0x33};
        EXPECT_EQ(pk[0], want);
        EXPECT_EQ(f[4] << 8 | f[5], 8 * 7);
        for (size_t i = 17; i < f.size(); ++i)
            ASSERT_EQ(f[i], 0) << i;  // padding
    }
}

TEST(GsFramerTest, PaddingOnlyWhenAskedAndHeaderFields)
{
    for (int ext : {0, 4}) {
        SCOPED_TRACE(ext);
        Source src;
        Framer g = MakeFramer(src, 0, ext);
        std::vector<uint8_t> f(100, 0x5A);
        const auto before = f;
        // With no data and no leave to pad, the call fails and the caller's buffer must stay as it
        // was.
        EXPECT_EQ(gs_framer_write(g.get(), f.data(), 800, 0), -1);
        EXPECT_EQ(f, before);
        // 80 bits hold the header alone, so the call fails even with padding allowed.
        EXPECT_EQ(gs_framer_write(g.get(), f.data(), 80, 1), -1);
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(gs_framer_write(g.get(), f.data(), 800, 1), 0);
            // Codes from 3 up alternate between 3 and the code less 3, so 4 gives 3, 1, 3, 1.
            // Starting at 3 also shows that the two refused calls did not advance the alternation.
            const int want_ext = ext < 3 ? ext : (i % 2 == 0 ? 3 : ext - 3);
            EXPECT_EQ(f[0], 0xB4 | want_ext);  // generic stream, SIS, CCM, GSE-Lite
            EXPECT_EQ(f[1], 0);
            EXPECT_EQ(f[2] | f[3] | f[4] | f[5] | f[6], 0);  // UPL, DFL, SYNC
            EXPECT_EQ(f[7] << 8 | f[8], 0xFFFF);
            // The last header byte is the CRC-8 of the nine before it, with the mode, 1 for high
            // efficiency, XORed in.
            EXPECT_EQ(f[9], bbtest::Crc8(f.data(), 9) ^ 1);
            for (int k = 10; k < 100; ++k)
                ASSERT_EQ(f[k], 0);
        }
    }
}

TEST(GsFramerTest, RefusesSettingsItCannotFrame)
{
    Source src;
    gs_framer_settings s{};
    s.read_cb = Source::Read;
    s.label_type = 3;
    EXPECT_EQ(gs_framer_init(&s), nullptr);
    // Each bad field is set right again before the next is spoiled, so each refusal has a single
    // cause.
    s.label_type = 0;
    s.ext_code = 6;
    EXPECT_EQ(gs_framer_init(&s), nullptr);
    s.ext_code = 0;
    s.read_cb = nullptr;
    EXPECT_EQ(gs_framer_init(&s), nullptr);
    Framer g = MakeFramer(src, 0);
    std::vector<uint8_t> f(7300);
    // One bit over the 7274 bytes that the first test frames with success. The buffer is larger
    // than that, so the limit is the framer's own.
    EXPECT_EQ(gs_framer_write(g.get(), f.data(), 8 * 7274 + 1, 1), -1);
}

} // namespace
