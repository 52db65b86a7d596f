/*
 * Checks the parser that cuts an L3 byte stream into frames, and the helpers that judge headers,
 * decode signalling, estimate dropped dummy frames and extract TS packets. Most tests build a
 * stream from frames they know, pass it through the code and compare the outcome with that list.
 * ParseInChunks drives the parser through its full cycle of writing, taking frames and
 * resynchronising. For TS packets, Extract and ParserOracle run over the same frames, so a
 * separate decoder confirms the result. The random generators have fixed seeds, which makes a
 * failure repeatable.
 */
#include "Channel/L3/L3FrameParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "support/L3Streams.h"
#include "core/owned.h"
#include "fec/dvbs2fec_enc.h"
#include "fec/ldpc_code.h"
#include "stream/bbframe_ts.h"

using namespace Kvapi;
using namespace l3test;

namespace {

// Feeds `stream` in random chunks and collects every frame until the input is used up;
// a bad header is answered by Resync.
std::vector<Bytes> ParseInChunks(L3FrameParser& parser, const Bytes& stream, std::mt19937& rng, size_t maxChunk,
                                 int* outOfSync = nullptr)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    std::uniform_int_distribution<size_t> chunk(1, maxChunk);
    bool inSync = true;
    for (;;) {
        // In sync, frames are taken until the parser reports success with length 0, which means it
        // needs more input. After a bad header NextFrame is not called again until Resync has
        // found a new one.
        if (inSync) {
            const uint8_t* f = nullptr;
            size_t len = 0;
            const KVAPI_RESULT r = parser.NextFrame(&f, &len);
            if (r == KVAPI_E_OUT_OF_SYNC) {
                if (outOfSync)
                    ++*outOfSync;
                inSync = false;
                continue;
            }
            EXPECT_EQ(r, KVAPI_OK);
            if (len > 0) {
                // The frame is copied before FrameDone, because the pointer leads into the
                // parser's own buffer and that call hands the space back.
                frames.emplace_back(f, f + len);
                parser.FrameDone();
                continue;
            }
        } else if (parser.Resync()) {
            inSync = true;
            continue;
        }
        // Tested only after the parser has nothing more to give, so frames completed by the last
        // chunk are still collected. An incomplete frame at the end is dropped silently.
        if (at == stream.size())
            return frames;
        uint8_t* space = nullptr;
        size_t room = 0;
        parser.GetWriteSpace(&space, &room);
        // Limited by the random chunk, the room offered and the input left. The loop advances only
        // if the parser offers room whenever it asks for data.
        const size_t n = std::min({chunk(rng), room, stream.size() - at});
        std::memcpy(space, stream.data() + at, n);
        parser.CommitWritten(n);
        at += n;
    }
}

Bytes RandomField(std::mt19937& rng, size_t n)
{
    // No 0xB8 in the payload, so no false header can appear inside a frame.
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng() & 0x7F);
    return b;
}

// Builds one record with a correct header and random payload. The field length is in bits, so 100
// data bytes give 800. The time stamp follows the counter, at 1000 per frame.
Bytes Frame(int h, uint8_t signalling, uint8_t counter, size_t dataBytes, std::mt19937& rng, size_t padding = 0)
{
    BbHeader hd;
    hd.dfl = static_cast<int>(dataBytes * 8);
    Bytes bb = MakeBbHeader(hd);
    Bytes data = RandomField(rng, dataBytes);
    bb.insert(bb.end(), data.begin(), data.end());
    return MakeRecord(h, signalling, counter, bb, counter * 1000u, 7, padding);
}

} // namespace

TEST(L3FrameParserTest, CrcTableMatchesBitwiseCrc)
{
    std::mt19937 rng(1);
    // Length 0 covers the empty input, and 9 is the number of BBHEADER bytes that its CRC covers.
    for (size_t n : {0u, 1u, 9u, 187u, 1000u}) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        EXPECT_EQ(L3Crc8(b.data(), n), BitCrc8(b.data(), n)) << n;
    }
}

TEST(L3FrameParserTest, RandomChunksGiveEveryFrameWithAndWithoutPadding)
{
    std::mt19937 rng(7);
    for (int h : {4, 8}) {
        for (bool padding : {false, true}) {
            SCOPED_TRACE(testing::Message() << "H " << h << " padding " << padding);
            Bytes stream;
            std::vector<Bytes> want;
            for (int i = 0; i < 400; ++i) {
                // QPSK 1/4 normal (2001 bytes), QPSK 1/4 short (384), 8PSK 9/10 (7274), an unknown code.
                static const int keys[] = {4, 6, 68, 46};
                const int key = keys[i % 4];
                const L3Signalling s = L3DecodeSignalling(SignallingOfKey(key));
                size_t dataBytes = rng() % 400;
                // Key 68 comes at i = 2, 6, 10 and so on, and every second of these is filled up:
                // 7264 data bytes plus the 10-byte BBHEADER are the 7274 bytes of this code.
                if (key == 68 && i % 8 == 2)
                    dataBytes = 7264;  // the largest data field, no padding
                // Padding fills the frame to the size of its code: with 300 data bytes under key 4
                // it is 2001 - 310 = 1691. Empty frames get none, nor does key 46, whose size is
                // -1, nor a short frame with more than 374 data bytes to offer.
                const size_t pad = padding && dataBytes > 0 && s.kbchBytes > static_cast<int>(dataBytes + 10)
                                       ? s.kbchBytes - (dataBytes + 10)
                                       : 0;
                Bytes f = Frame(h, SignallingOfKey(key), static_cast<uint8_t>(i), dataBytes, rng, pad);
                stream.insert(stream.end(), f.begin(), f.end());
                want.push_back(f);
            }
            L3FrameParser parser;
            parser.SetHeaderOffset(h);
            parser.SetPadding(padding);
            const auto got = ParseInChunks(parser, stream, rng, 9000);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(got[i] == want[i]) << "frame " << i;
        }
    }
}

TEST(L3FrameParserTest, GarbageAndBrokenHeadersResyncOnTheNextValidFrame)
{
    std::mt19937 rng(3);
    Bytes stream = RandomField(rng, 777);  // garbage before the first frame
    std::vector<Bytes> want;
    for (int i = 0; i < 60; ++i) {
        Bytes f = Frame(8, SignallingOfKey(4), static_cast<uint8_t>(i), 100 + rng() % 900, rng);
        // Of the 60 frames, the 24 in cases 1 and 2 must vanish and the other 36 must come out
        // unchanged. Offset 8 + 13 is the CRC: 8 prefix bytes, 4 bytes of L3 header and 9 BBHEADER
        // bytes lie before it.
        switch (i % 5) {
        case 1: f[8 + 13] ^= 0x02; break;              // header CRC wrong
        case 2: f[8] = 0xB9; break;                    // sync byte wrong
        case 3: f[8 + 13] ^= 0x01; want.push_back(f); break;  // high-efficiency mode: still valid
        default: want.push_back(f); break;
        }
        stream.insert(stream.end(), f.begin(), f.end());
        // Extra garbage after some frames, up to 2999 bytes and possibly none, makes the parser
        // lose sync after a good frame too.
        if (i % 7 == 6) {
            const Bytes g = RandomField(rng, rng() % 3000);
            stream.insert(stream.end(), g.begin(), g.end());
        }
    }
    // Chunks of at most 16 bytes split headers over several writes, while the large ones can bring
    // several frames at once.
    for (size_t maxChunk : {size_t{16}, size_t{5000}}) {
        L3FrameParser parser;
        parser.SetHeaderOffset(8);
        int outOfSync = 0;
        const auto got = ParseInChunks(parser, stream, rng, maxChunk, &outOfSync);
        EXPECT_GT(outOfSync, 0);
        ASSERT_EQ(got.size(), want.size()) << maxChunk;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "frame " << i;
    }
}

TEST(L3FrameParserTest, HeaderChecks)
{
    BbHeader empty;
    empty.matype1 = 0;
    empty.upl = 0;
    // With a prefix of 4 bytes, r[6] is the third byte of the L3 header, which MakeRecord has no
    // argument for here.
    auto record = [](uint8_t sig, uint8_t counter, Bytes bb, uint8_t b2 = 0) {
        Bytes r = MakeRecord(4, sig, counter, bb);
        r[6] = b2;
        return r;
    };
    auto bb = [](int dfl, uint8_t m1 = 0xF0, uint8_t crcXor = 0) {
        BbHeader h;
        h.matype1 = m1;
        h.dfl = dfl;
        h.mode = crcXor;
        Bytes b = MakeBbHeader(h);
        // For type byte 0 the first nine bytes are cleared and the CRC byte is set directly, which
        // gives the all-zero header of an empty frame.
        if (m1 == 0) {
            std::fill(b.begin(), b.begin() + 9, 0);
            b[9] = crcXor;
        }
        return b;
    };
    // The largest field, 58112 bits or 0xE300, passes and one more fails. A CRC that differs by 1
    // passes, as this marks high-efficiency mode, while a difference in another bit fails. A
    // prefix with signalling 31, counter 16 and 0xFF is taken as filler if the header is empty,
    // but as a frame if SYNC is set.
    const struct {
        const char* what;
        Bytes rec;
        bool valid;
    } cases[] = {
        {"largest DFL", record(8, 0, bb(58112)), true},
        {"DFL 0xE301", record(8, 0, bb(0xE301)), false},
        {"CRC ^ 1", record(8, 0, bb(100, 0xF0, 1)), true},
        {"CRC ^ 2", record(8, 0, bb(100, 0xF0, 2)), false},
        {"CRC ^ 0x80", record(8, 0, bb(100, 0xF0, 0x80)), false},
        {"all-zero BBHEADER", record(8, 0, bb(0, 0)), true},
        {"filler prefix, empty", record(31, 16, bb(0, 0), 0xFF), false},
        {"filler prefix, SYNC set", [] {
             Bytes b(10, 0);
             b[6] = 0x47;
             b[9] = BitCrc8(b.data(), 9);
             Bytes r = MakeRecord(4, 31, 16, b);
             r[6] = 0xFF;
             return r;
         }(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(L3IsValidHeader(c.rec.data(), 4), c.valid);
    }
    // An empty frame is handed out with its header only and reported empty.
    L3FrameParser parser;
    const Bytes rec = record(8, 0, bb(0, 0));
    uint8_t* space;
    size_t room;
    parser.GetWriteSpace(&space, &room);
    std::memcpy(space, rec.data(), rec.size());
    parser.CommitWritten(rec.size());
    const uint8_t* f;
    size_t len;
    ASSERT_EQ(parser.NextFrame(&f, &len), KVAPI_OK);
    // 4 prefix bytes, 4 bytes of L3 header and 10 of BBHEADER.
    EXPECT_EQ(len, 18u);
    EXPECT_TRUE(L3IsEmptyFrame(f + 4));
}

TEST(L3FrameParserTest, SignallingTableMatchesTheS2CodeList)
{
    // DVB-S2 rate codes to the code list's normal and short indexes.
    const std::map<int, std::pair<int, int>> s2Index = {
        {7, {0, 11}}, {8, {1, 12}}, {9, {2, 13}}, {0, {3, 14}}, {10, {4, 15}}, {1, {5, 16}},
        {2, {6, 17}}, {3, {7, 18}}, {4, {8, 19}}, {11, {9, 20}}, {12, {10, -1}},
    };
    int known = 0;
    // Only even keys are tried. An unknown one must report -1 in its other fields too, so a caller
    // can test whichever it needs.
    for (int key = 0; key < 256; key += 2) {
        const L3Signalling s = L3DecodeSignalling(SignallingOfKey(key));
        if (s.kbchBytes < 0) {
            EXPECT_EQ(s.modulation, -1);
            EXPECT_EQ(s.frameSize, -1);
            continue;
        }
        ++known;
        SCOPED_TRACE(key);
        const int nBits = s.frameSize == 0 ? 64800 : 16200;
        // Keys below 128 must match the one entry their rate code stands for. Those above have no
        // such mapping here, so an entry of equal frame and data size is enough.
        if (key < 128) {
            const auto it = s2Index.find(s.codeRate);
            ASSERT_NE(it, s2Index.end());
            const int index = s.frameSize == 0 ? it->second.first : it->second.second;
            // Rate code 12 has no short index; a short frame decoded with it would stop here
            // instead of reading the list at -1.
            ASSERT_GE(index, 0);
            int n = 0;
            // The function returns the data size in bits but writes the frame size in bytes, hence
            // the division here and the multiplication in the next check.
            EXPECT_EQ(dvbs2_fec_get_sizes(&n, nullptr, &dvbs2_ldpc_codes[index]) / 8, s.kbchBytes);
            EXPECT_EQ(n * 8, nBits);
        } else {
            bool found = false;
            for (int i = 0; i < DVBS2_LDPC_CODE_COUNT && !found; ++i) {
                int n = 0;
                const int kbch = dvbs2_fec_get_sizes(&n, nullptr, &dvbs2_ldpc_codes[i]);
                found = n * 8 == nBits && kbch / 8 == s.kbchBytes;
            }
            EXPECT_TRUE(found);
        }
    }
    EXPECT_EQ(known, 107);
    EXPECT_EQ(L3DecodeSignalling(SignallingOfKey(46)).kbchBytes, -1);
    const L3Signalling k4 = L3DecodeSignalling(SignallingOfKey(4, true));
    EXPECT_EQ(k4.modulation, 32);
    EXPECT_EQ(k4.codeRate, 7);
    EXPECT_EQ(k4.frameSize, 0);
    EXPECT_EQ(k4.kbchBytes, 2001);
    EXPECT_TRUE(k4.pilots);
}

TEST(L3FrameParserTest, PlFrameSymbols)
{
    // Payload symbols plus a 90-symbol header: QPSK normal is 64800 / 2 + 90 = 32490. Pilots add
    // 36 symbols after every 16 slots of 90 except at the end, so its 360 slots get 22 blocks, 792
    // symbols, for 33282. Key 202 carries 7 bits per symbol; 9257.1 symbols are filled up to 103
    // slots, giving 9270 + 90 = 9360.
    const struct {
        int key;
        bool pilots;
        int symbols;
    } cases[] = {
        {4, false, 32490}, {4, true, 33282},    // QPSK normal
        {48, true, 22194}, {50, true, 5598},    // 8PSK normal and short
        {72, true, 16686}, {96, false, 13050},  // 16APSK, 32APSK normal
        {138, false, 21690}, {204, false, 8190}, {202, false, 9360},
        {46, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(L3PlFrameSymbols(SignallingOfKey(c.key, c.pilots)), c.symbols);
    }
    // A dummy frame is 36 slots of 90 symbols plus the header, 3330 in all, and both signalling
    // values below 8 give it.
    EXPECT_EQ(L3PlFrameSymbols(0), 3330);
    EXPECT_EQ(L3PlFrameSymbols(7), 3330);
}

TEST(L3FrameParserTest, DummyFrameCountsOverCounterAndTimeGaps)
{
    const uint8_t sig = SignallingOfKey(4);  // QPSK normal, 32490 symbols
    const double td = 3330 / 27.5e6;
    const double frame = 32490 / 27.5e6;
    // The counter gives the loss modulo 256 and the time picks the multiple. A step of 3 means 2
    // missing frames, or 258 if the gap lasts that long; a time that is off by 0.3 of a dummy
    // frame must still give 2.
    const struct {
        const char* what;
        int counterStep;
        double gap;  // seconds
        int want;
    } cases[] = {
        {"no loss", 1, frame, 0},
        {"two dummies", 3, frame + 2 * td, 2},
        {"counter wrapped once", 3, frame + 258 * td, 258},
        {"counter wrap 250 to 2", 8, frame + 7 * td, 7},
        {"jittered time", 3, frame + 2.3 * td, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        L3DummyFrameEstimator est;
        uint8_t l3[14] = {0xB8, sig, 0, 250};
        // This is 65536 ticks before the wrap. A frame lasts about 63798 ticks of the 54 MHz clock
        // and a dummy frame about 6539, so the cases with two or more dummies cross it.
        const uint32_t t0 = 0xFFFF0000u;  // the tick counter wraps in between
        EXPECT_EQ(est.Estimate(l3, t0, true).count, 0);
        // The cast keeps 8 bits: 250 + 8 becomes 2.
        l3[3] = static_cast<uint8_t>(250 + c.counterStep);
        const L3DummyEstimate e = est.Estimate(l3, t0 + static_cast<uint32_t>(std::lround(c.gap * 54e6)), false);
        EXPECT_EQ(e.count, c.want);
        // The first lost frame follows the last one seen, in number as well as in time, where it
        // is one dummy length later. That length is cut to whole ticks: 6538.9 gives 6538.
        EXPECT_EQ(e.firstCounter, 251);
        EXPECT_EQ(e.step, static_cast<uint32_t>(td * 54e6));
        EXPECT_EQ(e.firstTime, t0 + e.step);
    }
    // The symbol rate is learnt from the frames: at 10 Msym/s a gap of three dummy frames
    // counts 3, where the start-up rate would see far more.
    L3DummyFrameEstimator est;
    uint8_t l3[14] = {0xB8, sig, 0, 0};
    const double rate = 10e6;
    double t = 1000;
    est.Estimate(l3, static_cast<uint32_t>(t), true);
    for (int i = 1; i < 30; ++i) {
        t += 32490 / rate * 54e6;
        l3[3] = static_cast<uint8_t>(i);
        // At 10 Msym/s a frame takes 175446 ticks, far longer than the start-up rate expects, yet
        // a counter step of 1 must not be read as a loss while the rate is still being learnt.
        ASSERT_EQ(est.Estimate(l3, static_cast<uint32_t>(std::lround(t)), false).count, 0) << i;
    }
    t += (32490 + 3 * 3330) / rate * 54e6;
    // The last counter was 29, so 33 leaves three numbers out, matching the three dummy lengths of
    // 17982 ticks added to the time.
    l3[3] = 33;
    const L3DummyEstimate e = est.Estimate(l3, static_cast<uint32_t>(std::lround(t)), false);
    EXPECT_EQ(e.count, 3);
    EXPECT_NEAR(e.step, 3330 / rate * 54e6, 2.0);
    // Time running backwards clears the history.
    l3[3] = 40;
    // The previous time was above five million ticks. The counter step from 33 to 40 would mean
    // six lost frames, but with no usable time nothing is counted.
    EXPECT_EQ(est.Estimate(l3, 5, false).count, 0);
}

namespace {

// Filled by both packet callbacks. The error list is used by the reference decoder alone, with one
// entry per packet; the extractor's callback leaves it empty.
struct Collected {
    std::vector<Bytes> packets;
    std::vector<int> errors;
};

void CollectPacket(void* ctx, const uint8_t* p, uint32_t)
{
    static_cast<Collected*>(ctx)->packets.emplace_back(p, p + 188);
}

void OracleCollect(void* user, int, const uint8_t* p, int length, int error, const time_stamp*)
{
    auto* c = static_cast<Collected*>(user);
    c->packets.emplace_back(p, p + length);
    c->errors.push_back(error);
}

// Passes the bare BBFRAMEs, without an L3 header, to the reference decoder. It hands out damaged
// packets as well and marks them, so callers have to filter by the error value.
Collected ParserOracle(const std::vector<Bytes>& frames)
{
    Collected c;
    bbframe_ts_params params{};
    params.user = &c;
    params.packet_cb = OracleCollect;
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> dec{bbframe_ts_init(&params)};
    EXPECT_TRUE(dec);
    for (const auto& f : frames)
        bbframe_ts_decode(dec.get(), f.data(), static_cast<int>(f.size()), 0);
    return c;
}

// Wraps each BBFRAME in a record without prefix, which is the form the extractor reads. One
// extractor serves the whole loop because packets run across frame borders, and the flag for the
// first frame is set just once.
Collected Extract(const std::vector<Bytes>& frames)
{
    Collected c;
    L3TsExtractor ex;
    bool first = true;
    for (const auto& f : frames) {
        const Bytes rec = MakeRecord(0, 8, 0, f);
        const L3Matype m = L3DecodeMatype(rec.data());
        ex.Extract(rec.data(), rec.size(), m.npd, m.issyi, 0, first, CollectPacket, &c);
        first = false;
    }
    return c;
}

} // namespace

TEST(L3FrameParserTest, TsPacketsMatchTheReferenceDecoder)
{
    std::mt19937 rng(11);
    const struct {
        bool npd;
        int issy;
    } cases[] = {{false, 0}, {true, 0}, {false, 2}, {false, 3}, {true, 2}, {true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "NPD " << c.npd << " ISSY " << c.issy);
        TsStream s = MakeTsStream(rng, 600, c.npd, c.issy, 4);
        // One packet with a broken CRC (and no deleted nulls before it) is dropped.
        size_t bad = 40;
        // With null-packet deletion the last byte of a unit counts the nulls removed before it.
        // Breaking a packet with a count above 0 would affect more than one output packet, so the
        // search moves on to a count of 0.
        while (c.npd && s.ups[s.starts[bad] + s.upl - 1] != 0)
            ++bad;
        s.ups[s.starts[bad] + 50] ^= 0x10;
        const uint8_t matype1 = static_cast<uint8_t>(0xF0 | (c.issy ? 0x08 : 0) | (c.npd ? 0x04 : 0));
        // The sizes are not multiples of the packet length, so packets are split at changing
        // places, and a field of 7264 bytes holds many at once.
        const auto frames = CutTsFrames(s, {1000, 257, 3001, 200, 7264}, matype1);
        const Collected oracle = ParserOracle(frames);
        std::vector<Bytes> oracleGood;
        // The extractor drops a packet with a bad CRC, so only the packets the reference decoder
        // found correct are compared. Exactly one must be missing.
        for (size_t i = 0; i < oracle.packets.size(); ++i)
            if (oracle.errors[i] == 0)
                oracleGood.push_back(oracle.packets[i]);
        ASSERT_EQ(oracleGood.size() + 1, oracle.packets.size());
        const Collected got = Extract(frames);
        ASSERT_EQ(got.packets.size(), oracleGood.size());
        EXPECT_TRUE(got.packets == oracleGood);
        // And against the stream as built (less the broken one and its own delivery).
        EXPECT_EQ(got.packets.size() + 1, s.expected.size());
    }
}

TEST(L3FrameParserTest, TsFramesThatCannotBePlacedDeliverNothing)
{
    std::mt19937 rng(5);
    const TsStream s = MakeTsStream(rng, 60, false, 0);
    auto frames = CutTsFrames(s, {1000}, 0xF0);
    const size_t all = Extract(frames).packets.size();
    ASSERT_GT(all, 0u);
    // Lengths are in bits. A negative syncd keeps the value the frame already has, so just the
    // packet length or type byte is wrong in those cases.
    struct Case {
        const char* what;
        int upl;
        int syncd;
        uint8_t matype1;
    };
    const Case cases[] = {
        {"SYNCD beyond the data field", 188 * 8, 1001 * 8, 0xF0},
        {"SYNCD just past the data field", 188 * 8, 1000 * 8, 0xF0},
        {"no packet start", 188 * 8, 0xFFFF, 0xF0},
        {"UPL 188 with NPD", 188 * 8, -1, 0xF4},
        {"UPL 189 without NPD", 189 * 8, -1, 0xF0},
    };
    // Lost: the packets whose CRC byte lies in frame 2, and the one that starts there
    // and ends in frame 3.
    size_t lost = 1;
    // The CRC byte of a packet is the first byte after its 188. Frame 2 carries stream bytes 2000
    // to 2999, so packets 10 to 14, with CRC bytes at 2068 to 2820, are lost. Packet 15 starts at
    // 2820 and ends in frame 3; it is the 1 that the count starts with.
    for (size_t j = 0; j < s.starts.size(); ++j)
        lost += s.starts[j] + 188 >= 2000 && s.starts[j] + 188 < 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto broken = frames;
        Bytes& f = broken[2];
        BbHeader h;
        h.matype1 = c.matype1;
        h.upl = c.upl;
        h.dfl = (f[4] << 8) | f[5];
        h.syncd = c.syncd >= 0 ? c.syncd : (f[7] << 8) | f[8];
        const Bytes hd = MakeBbHeader(h);
        // The new header has its own matching CRC, so the frame is turned down for the altered
        // field and not for a checksum error.
        std::copy(hd.begin(), hd.end(), f.begin());
        Collected got;
        L3TsExtractor ex;
        for (size_t i = 0; i < broken.size(); ++i) {
            const Bytes rec = MakeRecord(0, 8, 0, broken[i]);
            const L3Matype m = L3DecodeMatype(rec.data());
            const auto counts = ex.Extract(rec.data(), rec.size(), m.npd, m.issyi, 0, i == 0, CollectPacket, &got);
            if (i == 2) {
                EXPECT_EQ(counts.packets, 0);
            }
        }
        // The frames after the broken one must deliver their packets again, so the loss stays
        // limited to what touched frame 2.
        EXPECT_EQ(got.packets.size(), all - lost);
    }
}

TEST(L3FrameParserTest, StartBeyondTheDataFieldDropsThePartialPacket)
{
    std::mt19937 rng(9);
    const TsStream s = MakeTsStream(rng, 20, false, 0);
    // Frame 1 ends 60 bytes into packet 5; frame 2 claims its next packet starts 128 bytes
    // in, but its data field holds 50 bytes. The bytes behind the field would complete the
    // packet with a good CRC: they must not be read.
    const auto first = CutTsFrames(s, {1000}, 0xF0);
    BbHeader h;
    h.dfl = 50 * 8;
    h.syncd = 128 * 8;
    Bytes second = MakeBbHeader(h);
    // Puts 300 bytes behind a header that declares 50. They continue the stream exactly where
    // frame 1 stopped, so reading too far would look like success.
    second.insert(second.end(), s.ups.begin() + 1000, s.ups.begin() + 1300);
    Collected got;
    L3TsExtractor ex;
    Bytes rec = MakeRecord(0, 8, 0, first[0]);
    ex.Extract(rec.data(), rec.size(), false, false, 0, true, CollectPacket, &got);
    // 1000 bytes hold packets 0 to 4 with their CRC bytes, the last at offset 940, and 60 bytes of
    // packet 5.
    ASSERT_EQ(got.packets.size(), 5u);
    rec = MakeRecord(0, 8, 0, second);
    // The length covers the 4-byte L3 header, the 10-byte BBHEADER and the 50 declared bytes. The
    // remaining stream bytes lie in the buffer beyond it, and the 60 bytes kept from frame 1 have
    // to be given up.
    const auto counts = ex.Extract(rec.data(), 14 + 50, false, false, 0, false, CollectPacket, &got);
    EXPECT_EQ(counts.packets, 0);
    EXPECT_EQ(got.packets.size(), 5u);
}
