/*
 * Checks the splitting of a baseband packet stream into ALP packets, first the length calculation
 * alone and then the whole reassembly. Mixed builds packets of several kinds, Cut lays them end to
 * end and slices them into baseband packets with pointers, and the decoder hands each recovered
 * packet to Out::Cb, which stores a copy for comparison. The decoder state lives from
 * atsc3_alp_init to atsc3_alp_end and carries an unfinished packet from one call to the next. The
 * edge cases therefore depend on their order, since each call starts from what the previous one
 * left behind.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "atsc3/atsc3_dec_alp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The expected value is the whole packet, header included, or -1 while the bytes at hand do not
// yet settle it. The low three bits of the first byte and the second byte form the length, so 01
// 02 gives 0x102 plus 2 header bytes. An additional header can add higher bits: 0x08 in its byte
// adds 1 << 11. In concatenation, each component length takes 12 bits rounded up to whole bytes:
// count 0 needs 2 bytes and count 3 needs 6.
TEST(Atsc3Alp, Lengths)
{
    struct Len {
        const char* what;
        Bytes b;
        int no_sig;
        int want;
    };
    const Len cases[] = {
        {"one byte", {0x00}, 0, -1},
        {"single, no additional header", {0x01, 0x02}, 0, 2 + 0x102},
        {"single with additional header, length bits", {0x08, 0x10, 0x08}, 0, 3 + 0x10 + (1 << 11)},
        {"additional header needs its byte", {0x08, 0x10}, 0, -1},
        {"additional header with sub-stream id", {0x08, 0x10, 0x02}, 0, 4 + 0x10},
        {"header extension of 2 bytes", {0x08, 0x10, 0x01, 0x00, 0x01}, 0, 3 + 0x01 + 3 + 0x10},
        {"extension length byte missing", {0x08, 0x10, 0x01, 0x00}, 0, -1},
        {"segment with sub-stream id", {0x10, 0x20, 0x02}, 0, 4 + 0x20},
        {"concatenation, count 0", {0x18, 0x30, 0x00}, 0, 5 + 0x30},
        {"concatenation, count 3, sub-stream id, high length", {0x18, 0x30, 0x17}, 0, 3 + 1 + 6 + 0x30 + (1 << 11)},
        {"signalling", {0x80, 0x10}, 0, 2 + 5 + 0x10},
        {"signalling without its header", {0x80, 0x10}, 1, 2 + 0x10},
        {"type 6", {0xC0, 0x10}, 0, 2 + 2 + 0x10},
        {"TS, count 0", {0xE0, 0x00}, 0, 1 + 187 * 16},
        {"TS, count 3, header deletion", {0xE7, 0x00}, 0, 2 + 187 * 3},
        {"TS, count 3, deleted null packets", {0xE7, 0x80}, 0, 184 * 3 + 5},
    };
    for (const Len& c : cases)
        EXPECT_EQ(atsc3_alp_length(c.b.data(), static_cast<int>(c.b.size()), c.no_sig), c.want) << c.what;
}

// Collects what the decoder delivers. The callback is static to fit a plain function pointer and
// finds its object through the opaque argument. The bytes are copied, so they can be compared
// after the call.
struct Out {
    std::vector<Bytes> packets;
    static void Cb(void* opaque, int stream, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* o = static_cast<Out*>(opaque);
        EXPECT_EQ(stream, 7);
        EXPECT_EQ(flag, 0);
        o->packets.emplace_back(data, data + length);
    }
};

// ALP packets of a given header and payload length.
Bytes Single(int len, uint8_t fill)
{
    // The length is split into its top bits and its low byte: 2000 is 0x7D0 and gives 07 D0. Above
    // 2047 it would spill into the header bits.
    Bytes b{static_cast<uint8_t>(0x00 | (len >> 8)), static_cast<uint8_t>(len)};
    b.resize(2 + static_cast<size_t>(len), fill);
    return b;
}

// The flag must match the one given to atsc3_alp_init, because the signalling packet has its 5
// extra header bytes only when it is 0. A different fill value per packet makes a mix-up visible.
std::vector<Bytes> Mixed(bool no_sig)
{
    std::vector<Bytes> v;
    v.push_back(Single(100, 1));
    Bytes ah{0x08 | 0x00, 0x40, 0x03, 0x55, 0x00, 0x01, 0xAA, 0xBB};  // sub-stream id, 2-byte extension
    ah.resize(ah.size() + 0x40, 2);
    v.push_back(ah);
    Bytes seg{0x10, 0x50, 0x00};
    seg.resize(3 + 0x50, 3);
    v.push_back(seg);
    Bytes cat{0x18, 0x60, 0x02, 0x01, 0x02, 0x03};  // two components
    // Three bytes of component lengths follow the three header bytes, and 0x60 bytes of payload
    // come after them.
    cat.resize(cat.size() + 0x60, 4);
    v.push_back(cat);
    Bytes lls{0x80, 0x20};
    lls.resize(2 + (no_sig ? 0 : 5) + 0x20, 5);
    v.push_back(lls);
    Bytes ts{0xE0 | (2 << 1), 0x00};
    ts.resize(1 + 187 * 2, 6);
    ts[1] = 0x47;
    v.push_back(ts);
    v.push_back(Single(2000, 7));  // spans several baseband packets
    v.push_back(Single(0, 8));
    return v;
}

// Baseband packets of size b carrying the stream, with 1-, 2- and 3-byte headers.
std::vector<Bytes> Cut(const std::vector<Bytes>& alp, int b, int lead)
{
    // The lead-in belongs to no packet. It stands for joining a stream in the middle, and the
    // decoder has to skip it.
    Bytes stream(static_cast<size_t>(lead), 0xEE);
    std::vector<size_t> starts;
    for (const Bytes& p : alp) {
        starts.push_back(stream.size());
        stream.insert(stream.end(), p.begin(), p.end());
    }
    std::vector<Bytes> out;
    size_t at = 0;
    for (int k = 0; at < stream.size(); ++k) {
        // Every third baseband packet uses the 3-byte header with an extension field, the others
        // the shortest header that can hold their pointer.
        const int ext = k % 3 == 2 ? 1 : 0;
        // Choose the header by the pointer once the payload size is known.
        for (int header : {1, 2, 3}) {
            if (ext && header != 3)
                continue;
            // The header size decides how much payload fits, and the payload range decides the
            // pointer, so each size is tried in turn until one is consistent.
            const size_t n = static_cast<size_t>(b - header);
            // 8191 says that no ALP packet starts in this payload. Otherwise the pointer is the
            // distance from the payload's beginning to the first start inside it.
            int pointer = 8191;
            for (size_t s : starts)
                if (s >= at && s < at + n) {
                    pointer = static_cast<int>(s - at);
                    break;
                }
            // A 1-byte header has seven bits for the pointer, so from 128 on the 2-byte form is
            // needed.
            if (!ext && header == 1 && pointer >= 128)
                continue;
            if (!ext && header == 3)
                continue;
            Bytes bb;
            if (header == 1) {
                bb.push_back(static_cast<uint8_t>(pointer));
            } else {
                // The top bit marks the longer form and the low seven pointer bits follow it. The
                // remaining six go above the two extension bits. A pointer of 300 gives AC 08, and
                // 8191 gives FF FC.
                bb.push_back(static_cast<uint8_t>(0x80 | (pointer & 0x7F)));
                bb.push_back(static_cast<uint8_t>(((pointer >> 7) << 2) | ext));
                if (ext)
                    bb.push_back(0x00);  // no extension bytes
            }
            // The last baseband packet is filled up with 0xFF, so all of them have the same size.
            for (size_t i = 0; i < n; ++i)
                bb.push_back(at + i < stream.size() ? stream[at + i] : 0xFF);
            at += n;
            out.push_back(bb);
            break;
        }
    }
    return out;
}

// Every packet kind, cut across baseband packets of two sizes with every header form,
// comes back whole and in order; the lead-in before the first start is skipped.
TEST(Atsc3Alp, ReassemblesEveryKind)
{
    for (int no_sig : {0, 1})
        for (int b : {200, 2000}) {
            // With 200-byte packets and a lead-in of 500, the first two carry no start and the
            // third has pointer 104. With 2000 bytes, the first packet already has pointer 500.
            const std::vector<Bytes> alp = Mixed(no_sig != 0);
            Out out;
            atsc3_alp_state* a = atsc3_alp_init(&out, 7, Out::Cb, no_sig);
            ASSERT_NE(a, nullptr);
            for (const Bytes& bb : Cut(alp, b, 500))
                atsc3_alp_packet(a, bb.data(), static_cast<int>(bb.size()), 0, nullptr);
            // The last packets may wait for the next pointer.
            ASSERT_GE(out.packets.size(), alp.size() - 2) << b;
            for (size_t i = 0; i < out.packets.size(); ++i)
                EXPECT_EQ(out.packets[i], alp[i]) << "packet " << i << ", baseband packets of " << b;
            // Padding and lead-in must not be counted as errors either.
            EXPECT_EQ(a->alp_error_count, 0u);
            atsc3_alp_end(a);
        }
}

TEST(Atsc3Alp, EdgeCases)
{
    Out out;
    atsc3_alp_state* a = atsc3_alp_init(&out, 7, Out::Cb, 0);
    ASSERT_NE(a, nullptr);
    // Without an earlier start, a payload that contains none is ignored completely: nothing is
    // held and the decoder does not count as started.
    Bytes none(50, 0x11);
    none[0] = 0xFF, none[1] = 0xFC;  // mode 1, pointer 8191
    atsc3_alp_packet(a, none.data(), 50, 0, nullptr);
    EXPECT_EQ(a->started, 0);
    EXPECT_EQ(a->partial, 0);
    // Pointer 0 in a 1-byte header: a packet starts at byte 1.
    Bytes p0{0x00};
    const Bytes s1 = Single(10, 0x21);
    p0.insert(p0.end(), s1.begin(), s1.end());
    // These two bytes announce a packet of 2 + 100 bytes. They are held as the partial packet that
    // the next step continues.
    p0.push_back(0x00), p0.push_back(100);  // the next one begins
    atsc3_alp_packet(a, p0.data(), static_cast<int>(p0.size()), 0, nullptr);
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0], s1);
    EXPECT_EQ(a->partial, 2);
    // 8191 continues it with the whole payload.
    Bytes cont(51, 0x22);
    cont[0] = 0xFF, cont[1] = 0xFC;
    atsc3_alp_packet(a, cont.data(), 51, 0, nullptr);
    // The 49 payload bytes are appended, and 51 of 102 is still too few for delivery.
    EXPECT_EQ(a->partial, 2 + 49);
    // A failed block restarts.
    atsc3_alp_packet(a, cont.data(), 51, 1, nullptr);
    EXPECT_EQ(a->partial, 0);
    EXPECT_EQ(a->started, 0);
    // Headers longer than the packet, and a packet that is all header.
    const Bytes bad1{0x80}, bad2{0x81, 0x02, 0x05}, empty{0x81, 0x01, 0x00};
    atsc3_alp_packet(a, bad1.data(), 1, 0, nullptr);
    atsc3_alp_packet(a, bad2.data(), 3, 0, nullptr);
    EXPECT_EQ(a->alp_error_count, 2u);
    atsc3_alp_packet(a, empty.data(), 3, 0, nullptr);
    EXPECT_EQ(a->bbp_empty_count, 1u);
    // Overflow past 65802 bytes: dropped with one error, delivered at the next pointer.
    Bytes start{0x00, 0x0F, 0xFF, 0xF8};  // pointer 0, a 65538-byte packet begins
    // The three ALP header bytes give a length of 65535, which makes 65538 with the header. Of the
    // 60000 bytes one is the baseband header, so 59999 are held.
    start.resize(60000, 0x33);
    atsc3_alp_packet(a, start.data(), 60000, 0, nullptr);
    const int held = a->partial;
    EXPECT_EQ(held, 59999);
    Bytes more(10000, 0x44);
    more[0] = 0xFF, more[1] = 0xFC;
    // Adding 9998 bytes would make 69997, over the limit, so the payload is refused as a whole and
    // the held part stays as it was.
    atsc3_alp_packet(a, more.data(), 10000, 0, nullptr);
    EXPECT_EQ(a->alp_error_count, 3u);
    EXPECT_EQ(a->partial, held);
    const size_t before = out.packets.size();
    // Pointer 5 closes the held packet after five more bytes, and it is delivered with 60004 bytes
    // although its header announced 65538. The two zero bytes after that are a complete packet
    // with no payload.
    Bytes next{0x05, 1, 2, 3, 4, 5, 0x00, 0x00};
    atsc3_alp_packet(a, next.data(), static_cast<int>(next.size()), 0, nullptr);
    ASSERT_EQ(out.packets.size(), before + 2);
    EXPECT_EQ(out.packets[before].size(), static_cast<size_t>(held + 5));
    EXPECT_EQ(out.packets[before + 1], (Bytes{0x00, 0x00}));
    atsc3_alp_end(a);
}

}  // namespace
