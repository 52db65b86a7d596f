/*
 * Feeds transport stream packets to the baseband frame builder and checks the frames it hands
 * back. Builder owns the object under test and collects its frames and periods; a test may set
 * on_frame to change the length, restart or read counts from inside the frame callback. IndexedTs
 * makes the input. The output is judged by joining the data fields and comparing them with an
 * independently adapted stream, by decoding the frames back to packets, or by reading header and
 * ISSY bytes directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BbFrameTestUtil.h"
#include "core/owned.h"
#include "dvbt2/dvbt2_mod.h"
#include "fec/crc.h"
#include "fec/dvbs2fec_enc.h"
#include "stream/bbframe_builder.h"
#include "stream/bbframe_ts.h"

using namespace bbtest;

namespace {

using Frame = std::vector<uint8_t>;

int KbchBytes(const ldpc_code* code)
{
    return dvbs2_fec_get_sizes(nullptr, nullptr, code) / 8;
}
int S2Bytes(int index)
{
    return KbchBytes(&dvbs2_ldpc_codes[index]);
}
int T2Bytes(int frame_size, int rate)
{
    return KbchBytes(dvbt2_get_ldpc_code(frame_size, rate));
}

// A builder whose frames are collected; on_frame runs inside frame_cb.
class Builder {
public:
    explicit Builder(bbframe_builder_settings s)
    {
        // The callbacks find this object through opaque for as long as the builder lives, so a
        // Builder must not be moved or copied once constructed.
        s.opaque = this;
        // The frame is copied before on_frame runs, so inside on_frame frames.size() already
        // counts the frame being delivered; the restart test relies on this.
        s.frame_cb = [](void* opaque, const uint8_t* frame, int length) {
            auto* self = static_cast<Builder*>(opaque);
            self->frames.emplace_back(frame, frame + length);
            if (self->on_frame)
                self->on_frame(self->b.get());
        };
        s.period_cb = [](void* opaque) { ++static_cast<Builder*>(opaque)->periods; };
        b.reset(bbframe_builder_init(&s));
    }
    void Write(const std::vector<Packet>& ts)
    {
        for (const auto& p : ts)
            bbframe_builder_write_packet(b.get(), p.data());
    }

    sigmd::COwned<bbframe_builder, &bbframe_builder_end> b;
    std::vector<Frame> frames;
    std::function<void(bbframe_builder*)> on_frame;
    int64_t periods = 0;
};

// The ISCR step of 2731 / 7 is about 390.14 ticks per input packet, so rounding matters. Fields
// not set here stay zero.
bbframe_builder_settings Settings(int hem, int npd, int issyi, int bytes)
{
    bbframe_builder_settings s{};
    s.hem = hem;
    s.npd = npd;
    s.issyi = issyi;
    s.bbframe_bytes = bytes;
    s.sis = 1;
    s.ccm = 1;
    s.iscr_step = {2731, 7};
    return s;
}

// Input packets numbered in bytes 4-7 between null runs of the given lengths.
std::vector<Packet> IndexedTs(std::mt19937& rng, int n, const std::function<int(int)>& nulls_before)
{
    std::vector<Packet> ts;
    for (int k = 0; k < n; ++k) {
        // nulls_before runs once per k in rising order; its draws and the payload bytes below may
        // share one rng, and their order fixes the stream.
        for (int i = nulls_before(k); i > 0; --i)
            ts.push_back(NullPacket());
        Packet p;
        for (auto& b : p)
            b = static_cast<uint8_t>(rng());
        p[0] = 0x47;
        // Clearing the top four bits of byte 1 keeps the PID at or below 0x0FFF, so a random
        // packet can never be taken for a null packet (PID 0x1FFF).
        p[1] &= 0x0F;
        std::memcpy(p.data() + 4, &k, 4);
        ts.push_back(p);
    }
    return ts;
}

std::function<int(int)> RandomRuns(std::mt19937& rng)
{
    // About three packets in four get no nulls before them, the others 0 to 11. The rng is held by
    // reference and must outlive the returned function.
    return [&rng](int) { return rng() % 4 == 0 ? static_cast<int>(rng() % 12) : 0; };
}

// Data fields of the frames one after another.
std::vector<uint8_t> DataFields(const std::vector<Frame>& frames)
{
    std::vector<uint8_t> bits;  // one bit per byte
    for (const auto& f : frames) {
        const int dfl = f[4] << 8 | f[5];
        for (int i = 0; i < dfl; ++i)
            bits.push_back((f[10 + i / 8] >> (7 - i % 8)) & 1);
    }
    std::vector<uint8_t> bytes(bits.size() / 8);
    for (size_t i = 0; i < bytes.size() * 8; ++i)
        bytes[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
    return bytes;
}

// ISCR of input packet k for a step num/den, rounded to nearest.
uint32_t Iscr(int64_t k, int64_t num, int64_t den)
{
    // Adding half the denominator before dividing rounds without floating point: for 2731 / 7, k =
    // 3 gives 16393 / 14 = 1170 (from 1170.43) and k = 4 gives 21855 / 14 = 1561 (from 1560.57).
    return static_cast<uint32_t>((2 * k * num + den) / (2 * den));
}

// Decodes the frames back to packets; the decoder must count no error.
std::vector<Packet> Decode(const std::vector<Frame>& frames)
{
    std::vector<Packet> out;
    bbframe_ts_params p{};
    p.user = &out;
    p.packet_cb = [](void* user, int, const uint8_t* pkt, int, int flag, const time_stamp*) {
        EXPECT_EQ(flag, 0);
        Packet q;
        std::memcpy(q.data(), pkt, 188);
        static_cast<std::vector<Packet>*>(user)->push_back(q);
    };
    sigmd::COwned<bbframe_ts, &bbframe_ts_end> dec{bbframe_ts_init(&p)};
    for (const auto& f : frames) {
        Frame copy(f);
        bbframe_ts_decode(dec.get(), copy.data(), static_cast<int>(copy.size()), 0);
    }
    bbframe_ts_stats st;
    bbframe_ts_get_stats(dec.get(), &st);
    EXPECT_EQ(st.header_crc_errors[0], 0u);
    EXPECT_EQ(st.packet_crc_errors[0], 0u);
    EXPECT_EQ(st.framing_errors[0], 0u);
    return out;
}

// The frames against the adapted stream of the decoder tests' model: data fields,
// SYNCD, MATYPE and the high-efficiency header ISSY.
void ExpectModelFraming(const std::vector<Packet>& ts, const std::vector<Frame>& frames, int hem, int npd,
                        int issy_len)
{
    // The counter wraps to 15 bits in the two-byte form and to 22 bits in the three-byte form,
    // hence the masks.
    const auto model = Adapt(ts, hem, npd, issy_len, [&](int k) {
        const uint32_t v = Iscr(k, 2731, 7);
        return issy_len == 2 ? ShortIscr(static_cast<int>(v & 0x7FFF)) : LongIscr(static_cast<int>(v & 0x3FFFFF));
    });
    const auto fields = DataFields(frames);
    // The builder may still hold the tail of the stream, so the fields are a prefix of the model;
    // the length check also keeps std::equal inside wire.
    ASSERT_LE(fields.size(), model.wire.size());
    ASSERT_TRUE(std::equal(fields.begin(), fields.end(), model.wire.begin()));
    // off_bits is where this frame's data field begins in the whole stream, and next moves to the
    // first model start at or after it. model.starts is in bytes, DFL and SYNCD in bits, hence the
    // factors of 8.
    size_t off_bits = 0, next = 0;
    for (const auto& f : frames) {
        const int dfl = f[4] << 8 | f[5];
        while (next < model.starts.size() && model.starts[next] * 8 < off_bits)
            ++next;
        // With a field of 800 bits from offset 1600, a start at byte 225 is bit 1800 and gives
        // SYNCD 200; a start at byte 300 is bit 2400, the next frame's first bit, so SYNCD is
        // 0xFFFF.
        const bool starts_here = next < model.starts.size() && model.starts[next] * 8 < off_bits + dfl;
        const int syncd = f[7] << 8 | f[8];
        ASSERT_EQ(syncd, starts_here ? static_cast<int>(model.starts[next] * 8 - off_bits) : 0xFFFF);
        EXPECT_EQ(f[0], static_cast<uint8_t>(model.Matype() | 0x30));
        if (hem && issy_len && starts_here) {
            const Issy& want = model.start_issy[next];
            EXPECT_EQ(f[2], want[0]);
            EXPECT_EQ(f[3], want[1]);
            EXPECT_EQ(f[6], want[2]);
        }
        off_bits += static_cast<size_t>(dfl);
    }
}

// The rows below fill these fields by position, so inserting or reordering one changes the meaning
// of every row. rate_mode 0 means no period budget, 1 charges sent packets and 2 charges deleted
// nulls too.
struct RoundTrip {
    std::string name;
    int hem, npd, issyi, issy_long;
    int rate_mode, early_close;
    std::vector<int> lengths;  // frame lengths in turn, set from inside frame_cb
    bool long_null_run;
};

class BbFrameBuilderRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BbFrameBuilderRoundTrip, StreamComesBackWithItsNullsAndTheModelsBytes)
{
    const RoundTrip& c = GetParam();
    std::mt19937 rng(11);
    auto runs = RandomRuns(rng);
    const int packets = 3000;
    // 300 nulls in a row exceed the 255 a DNP byte can count, so with deletion on, one null has to
    // be sent in the middle of the run.
    const auto ts = IndexedTs(rng, packets, [&](int k) { return c.long_null_run && k == 700 ? 300 : runs(k); });

    bbframe_builder_settings s = Settings(c.hem, c.npd, c.issyi, c.lengths[0]);
    s.issy_long = c.issy_long;
    s.bufs = 2000000;
    s.rate_mode = c.rate_mode;
    s.early_close = c.early_close;
    if (c.rate_mode) {
        s.period_budget = {100003, 7};  // a frame or two per period, with a fraction
        s.iscr_step = {2731, 7};
    }
    Builder b(s);
    ASSERT_TRUE(b.b);
    size_t turn = 0;
    // The length set while frame i is delivered applies to frame i + 1, so frame i has lengths[i %
    // size]: with four lengths, turn goes 1, 2, 3, 4 and frame 4 uses lengths[0] again.
    if (c.lengths.size() > 1)
        b.on_frame = [&](bbframe_builder* bb) {
            ASSERT_EQ(bbframe_builder_set_length(bb, c.lengths[++turn % c.lengths.size()]), 0);
        };
    b.Write(ts);
    ASSERT_GT(b.frames.size(), 3u);
    for (size_t i = 0; i < b.frames.size(); ++i)
        ASSERT_EQ(b.frames[i].size(), static_cast<size_t>(c.lengths[i % c.lengths.size()])) << i;

    // The data fields are the adapted stream of an independent model, and every
    // SYNCD (and high-efficiency ISSY) matches its user-packet starts. (Where the
    // budget or early closing sends null packets, only the round trip below holds.)
    if (c.rate_mode != 2 && !c.early_close)
        ExpectModelFraming(ts, b.frames, c.hem, c.npd, c.issyi ? (c.hem ? 3 : 2 + c.issy_long) : 0);

    // Everything up to the packets still in the builder comes back exactly.
    const auto out = Decode(b.frames);
    ASSERT_LE(out.size(), ts.size());
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], ts[i]) << i;
    // The shortfall is bounded: 2 * 7274 / 187 = 77 packets, about two of the largest frames at
    // 187 bytes a packet, plus 320 of slack for deleted nulls, which take no packet space in a
    // frame.
    EXPECT_GT(out.size() + 2 * 7274 / 187 + 320, ts.size());
}

const int kS2Normal12 = S2Bytes(3), kS2Short35 = S2Bytes(15);

// Rows with rate_mode 2 or early_close 1 skip the byte-for-byte model comparison and rest on the
// decoded packets alone.
INSTANTIATE_TEST_SUITE_P(
    Modes, BbFrameBuilderRoundTrip,
    ::testing::Values(RoundTrip{"NormalPlainS2Normal12", 0, 0, 0, 0, 0, 0, {kS2Normal12}, false},
                      RoundTrip{"NormalPlainS2Short35", 0, 0, 0, 0, 0, 0, {kS2Short35}, false},
                      RoundTrip{"NormalNpdLongNullRun", 0, 1, 0, 0, 0, 0, {kS2Normal12}, true},
                      RoundTrip{"NormalIssyShort", 0, 0, 1, 0, 0, 0, {T2Bytes(1, 3)}, false},
                      RoundTrip{"NormalIssyLongNpd", 0, 1, 1, 1, 0, 0, {T2Bytes(1, 3)}, false},
                      RoundTrip{"NormalIssyBudgetAllPackets", 0, 1, 1, 0, 2, 0, {T2Bytes(1, 0)}, false},
                      RoundTrip{"HemNpdIssy", 1, 1, 1, 0, 0, 0, {T2Bytes(0, 2)}, false},
                      RoundTrip{"HemBudgetSentPackets", 1, 1, 1, 0, 1, 0, {T2Bytes(1, 0)}, false},
                      RoundTrip{"HemBudgetAllPackets", 1, 1, 1, 0, 2, 0, {T2Bytes(1, 0)}, false},
                      RoundTrip{"HemBudgetEarlyClose", 1, 1, 1, 0, 2, 1, {T2Bytes(1, 0)}, true},
                      RoundTrip{"NormalLengthPerFrame", 0, 1, 0, 0, 0, 0, {S2Bytes(3), S2Bytes(15), S2Bytes(10), S2Bytes(11)}, false},
                      RoundTrip{"HemLengthPerFrame", 1, 0, 0, 0, 0, 0, {S2Bytes(3), S2Bytes(15), S2Bytes(10), S2Bytes(11)}, false}),
    [](const auto& info) { return info.param.name; });

TEST(BbFrameBuilderTest, BudgetLedgerBalancesOverPeriods)
{
    // After every packet the budget granted by the periods so far, floor((P + 1)
    // num / den) bits after P period steps, exceeds the bits charged by 1 up to one
    // step: 1504 per sent packet, and per deleted null packet in rate mode 2 only.
    const frac64 budget = {3 * 15040 + 1, 3};
    // 45121 / 3 is 15040.33 bits a period, just over ten packets. After ten charged packets one
    // period's grant would leave 15040 - 15040 = 0, below the limit of 1, so by then a second must
    // have been granted: 30080 - 15040 = 15040.
    const int64_t step = budget.num / budget.den;
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        std::mt19937 rng(21);
        auto runs = RandomRuns(rng);
        const auto ts = IndexedTs(rng, 1500, [&](int) { return runs(0); });
        bbframe_builder_settings s = Settings(1, 1, 1, T2Bytes(1, 0));
        s.rate_mode = mode;
        s.period_budget = budget;
        Builder b(s);
        int64_t charged = 0;
        for (size_t n = 0; n < ts.size(); ++n) {
            bbframe_builder_write_packet(b.b.get(), ts[n].data());
            // Null runs here stay below 12, so none is sent because DNP is full; in mode 1 only
            // the numbered packets cost anything, while in mode 2 a null costs the same sent or
            // deleted.
            if (!IsNull(ts[n]) || mode == 2)
                charged += 1504;
            const int64_t left = (b.periods + 1) * budget.num / budget.den - charged;
            ASSERT_GE(left, 1) << n;
            ASSERT_LE(left, step + 1) << n;
        }
        // A period closes its frame: frames are never fewer than the periods.
        EXPECT_GT(b.periods, 100);
        EXPECT_GE(static_cast<int64_t>(b.frames.size()), b.periods);
    }
}

TEST(BbFrameBuilderTest, NormalModeFirstFrameAndFrameEndingOnACrc)
{
    // 10 header bytes, the leading CRC byte and five whole user packets: the first
    // frame ends right after a CRC-8.
    const int bytes = 10 + 1 + 5 * 188;
    std::mt19937 rng(3);
    const auto ts = IndexedTs(rng, 12, [](int) { return 0; });
    Builder b(Settings(0, 0, 0, bytes));
    ASSERT_TRUE(b.b);
    std::vector<int64_t> counts;
    b.on_frame = [&](bbframe_builder* bb) {
        int64_t c;
        bbframe_builder_get_counts(bb, &c);
        counts.push_back(c);
    };
    b.Write(ts);
    ASSERT_EQ(b.frames.size(), 2u);
    const Frame& f0 = b.frames[0];
    EXPECT_EQ(f0[2] << 8 | f0[3], 1504);                   // UPL
    EXPECT_EQ(f0[4] << 8 | f0[5], 8 * (bytes - 10));       // DFL
    EXPECT_EQ(f0[6], 0x47);
    EXPECT_EQ(f0[7] << 8 | f0[8], 0);                      // SYNCD at the leading zero byte
    EXPECT_EQ(f0[9], Crc8(f0.data(), 9));
    EXPECT_EQ(f0[10], 0);
    for (int k = 0; k < 5; ++k) {
        const uint8_t* up = f0.data() + 11 + 188 * k;
        EXPECT_EQ(0, std::memcmp(up, ts[k].data() + 1, 187)) << k;
        EXPECT_EQ(up[187], Crc8(up, 187)) << k;  // where the next sync byte stood
    }
    // The next frame opens with packet 5, so its first user packet (the one whose
    // CRC-8 ends packet 5) begins 187 bytes in.
    const Frame& f1 = b.frames[1];
    EXPECT_EQ(f1[7] << 8 | f1[8], 187 * 8);
    EXPECT_EQ(0, std::memcmp(f1.data() + 10, ts[5].data() + 1, 187));
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 6 * 1528);  // packets 0..5 precede that user packet
}

TEST(BbFrameBuilderTest, DnpSaturatesAt255AndStartsAgain)
{
    std::mt19937 rng(4);
    const auto ts = IndexedTs(rng, 3, [](int k) { return k == 1 ? 300 : 0; });
    Builder b(Settings(0, 1, 0, kS2Short35));
    b.Write(ts);
    // A frame is delivered only once full, so more packets follow to push out the three being
    // examined.
    b.Write(IndexedTs(rng, 20, [](int) { return 0; }));
    const auto wire = DataFields(b.frames);
    // Packets: 0 (DNP 0), null 256 sent with DNP 255, packet 1 after 44 more nulls.
    const int upl = 189;
    // Each user packet is 187 bytes without the sync byte, then DNP, then CRC-8. After the one
    // leading CRC byte, the DNP of packet i sits at 1 + 189 * i + 187.
    ASSERT_GE(wire.size(), 1u + 3 * upl);
    EXPECT_EQ(wire[1 + 187], 0);
    const uint8_t* sent_null = wire.data() + 1 + upl;
    EXPECT_EQ(sent_null[0], 0x1F);
    EXPECT_EQ(sent_null[1], 0xFF);
    EXPECT_EQ(sent_null[187], 255);
    EXPECT_EQ(wire[1 + 2 * upl + 187], 44);
}

TEST(BbFrameBuilderTest, ExtCodesAlternateAndHighEfficiencyHeader)
{
    std::mt19937 rng(6);
    const auto ts = IndexedTs(rng, 200, [](int) { return 0; });
    for (int ext : {0, 2, 3, 4, 5}) {
        SCOPED_TRACE(ext);
        bbframe_builder_settings s = Settings(1, 0, 0, kS2Short35);
        s.ext_code = static_cast<uint8_t>(ext);
        s.sis = 0;
        s.isi = 0x5A;
        Builder b(s);
        b.Write(ts);
        ASSERT_GE(b.frames.size(), 4u);
        for (size_t i = 0; i < b.frames.size(); ++i) {
            const Frame& f = b.frames[i];
            // Codes below 3 are sent unchanged in the low two bits; 3 to 5 alternate between 3 on
            // even frames and the code less 3 on odd ones, so 5 gives 3, 2, 3, 2.
            const int want = ext < 3 ? ext : (i % 2 == 0 ? 3 : ext - 3);
            EXPECT_EQ(f[0], 0xD0 | want);  // TS, multiple streams, CCM
            EXPECT_EQ(f[1], 0x5A);
            // No ISSY: bytes 2, 3 and 6 are zero, and the CRC-8 is XORed with 1.
            EXPECT_EQ(f[2] | f[3] | f[6], 0);
            EXPECT_EQ(f[9], Crc8(f.data(), 9) ^ 1);
        }
    }
}

TEST(BbFrameBuilderTest, IssySequenceAfterRestartCarriesCallerFieldThenBufs)
{
    for (int hem : {0, 1}) {
        SCOPED_TRACE(hem);
        bbframe_builder_settings s = Settings(hem, 0, 1, kS2Short35);
        s.bufs = 1000000;  // unit 1, 977 Kbit
        s.issy_long = 1;
        s.issy_cb = [](void*, uint8_t* out, int len, uint32_t iscr, int64_t, int64_t den) {
            ASSERT_EQ(len, 3);
            EXPECT_EQ(den, 7);
            out[0] = 0xD1;
            out[1] = static_cast<uint8_t>(iscr >> 8);
            out[2] = static_cast<uint8_t>(iscr);
        };
        Builder b(s);
        int restart_after = 3;
        b.on_frame = [&](bbframe_builder* bb) {
            // frames already holds the frame being delivered, so this is true once, at the third
            // frame, and frames[3] is the first built after the restart.
            if (static_cast<int>(b.frames.size()) == restart_after)
                bbframe_builder_restart(bb);
        };
        std::mt19937 rng(8);
        b.Write(IndexedTs(rng, 100, [](int) { return 0; }));
        ASSERT_GT(b.frames.size(), 6u);
        // 977 is 1000000 / 1024 = 976.56 rounded up; shifting binds tighter than |, so the bytes
        // are 0xC4 | 3 = 0xC7, 0xD1 and 0.
        const uint8_t bufs[3] = {0xC4 | 977 >> 8, 977 & 0xFF, 0};
        if (hem) {
            // The headers of the first two frames after init and after the restart.
            for (int f : {0, restart_after}) {
                EXPECT_EQ(b.frames[f][2], 0xD1) << f;
                EXPECT_EQ(b.frames[f + 1][2], bufs[0]) << f;
                EXPECT_EQ(b.frames[f + 1][3], bufs[1]) << f;
                EXPECT_EQ(b.frames[f + 2][2] & 0xC0, 0x80) << f;  // ISCRlong again
            }
            continue;
        }
        // Normal mode: the user packets beginning at SYNCD and one UPL later.
        for (int f : {0, restart_after}) {
            const Frame& fr = b.frames[f];
            const int syncd = fr[7] << 8 | fr[8];
            ASSERT_EQ(syncd % 8, 0);
            // Past the 10-byte header and the CRC byte at SYNCD come 187 packet bytes, then the
            // ISSY field. The next one is 187 + 3 + 1 = 191 bytes on, and the third, at 2 * 191,
            // is back to an ordinary counter whose top bits are 10.
            const uint8_t* issy = fr.data() + 10 + syncd / 8 + 1 + 187;
            EXPECT_EQ(issy[0], 0xD1) << f;
            EXPECT_EQ(0, std::memcmp(issy + 191, bufs, 3)) << f;
            EXPECT_EQ(issy[2 * 191] & 0xC0, 0x80) << f;
        }
    }
}

TEST(BbFrameBuilderTest, RestartOutsideTheCallbackKeepsALongerFrameWhole)
{
    // The frame being filled already holds more than a shorter length set before
    // the restart allows: it is finished at its own length, the next ones are short.
    std::mt19937 rng(5);
    const auto ts = IndexedTs(rng, 400, [](int) { return 0; });
    Builder b(Settings(0, 0, 0, kS2Normal12));
    ASSERT_TRUE(b.b);
    b.Write({ts.begin(), ts.begin() + 15});
    ASSERT_TRUE(b.frames.empty());
    ASSERT_EQ(bbframe_builder_set_length(b.b.get(), kS2Short35), 0);
    bbframe_builder_restart(b.b.get());
    b.Write({ts.begin() + 15, ts.end()});
    ASSERT_GT(b.frames.size(), 3u);
    EXPECT_EQ(b.frames[0].size(), static_cast<size_t>(kS2Normal12));
    EXPECT_EQ(b.frames[0][4] << 8 | b.frames[0][5], 8 * kS2Normal12 - 80);
    for (size_t i = 1; i < b.frames.size(); ++i)
        ASSERT_EQ(b.frames[i].size(), static_cast<size_t>(kS2Short35)) << i;
    const auto out = Decode(b.frames);
    // At most nine packets may still be in the builder, and the loop below shows that the restart
    // lost or repeated none before them.
    ASSERT_GT(out.size(), 390u);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], ts[i]) << i;
}

TEST(BbFrameBuilderTest, HeaderBuildRewritesBufferStatus)
{
    std::mt19937 rng(9);
    const auto ts = IndexedTs(rng, 60, [](int) { return 0; });
    // High-efficiency mode: the header ISSY.
    {
        bbframe_builder_settings s = Settings(1, 0, 1, kS2Short35);
        s.bufs = 1048000;  // ceil(B / 1024) would not fit 10 bits: 8-Kbit units
        Builder b(s);
        b.Write(ts);
        Frame f = b.frames.at(1);
        // In the high-efficiency header a status of -1 writes BUFS, 1048000 / 8192 = 127.9 rounded
        // up to 128. The 5000 further down writes BUFSTAT, rounded down: 5000 / 1024 = 4.88 gives
        // 4 Kbit.
        bbheader_build(b.b.get(), f.data(), -1);
        EXPECT_EQ(f[2], 0xCC);
        EXPECT_EQ(f[3], 128);
        EXPECT_EQ(f[6], 0);
        EXPECT_EQ(f[9], Crc8(f.data(), 9) ^ 1);
        bbheader_build(b.b.get(), f.data(), 5000);
        EXPECT_EQ(f[2], 0xE4);
        EXPECT_EQ(f[3], 4);
        EXPECT_EQ(f[9], Crc8(f.data(), 9) ^ 1);
    }
    // Normal mode: the first two user packets after SYNCD, with their CRC-8.
    bbframe_builder_settings s = Settings(0, 1, 1, kS2Short35);
    s.bufs = 2000000;
    Builder b(s);
    b.Write(ts);
    const Frame orig = b.frames.at(1);
    Frame f = orig;
    bbheader_build(b.b.get(), f.data(), 1000);
    const int syncd = orig[7] << 8 | orig[8];
    const int upl = 8 * (187 + 2 + 1 + 1);
    const auto bit_at = [](const Frame& fr, int bit) { return (fr[10 + bit / 8] >> (7 - bit % 8)) & 1; };
    const auto bytes_at = [&](const Frame& fr, int bit, int n) {
        std::vector<uint8_t> v(n);
        for (int i = 0; i < 8 * n; ++i)
            v[i / 8] |= static_cast<uint8_t>(bit_at(fr, bit + i) << (7 - i % 8));
        return v;
    };
    for (int i = 0; i < 2; ++i) {
        // SYNCD points at the CRC-8 of the packet before, so the packet itself begins 8 bits
        // later.
        const int at = syncd + 8 + i * upl;
        const auto pkt = bytes_at(f, at, upl / 8);
        // The first packet gets BUFS, 2000000 / 8192 = 244.1 rounded up to 245, and the second
        // BUFSTAT, 1000 = 0x3E8 in single bits. Both lie under the packet's CRC-8, which therefore
        // has to be rebuilt.
        const std::vector<uint8_t> want = i == 0 ? std::vector<uint8_t>{0xCC, 245} : std::vector<uint8_t>{0xE3, 0xE8};
        EXPECT_EQ(pkt[187], want[0]) << i;
        EXPECT_EQ(pkt[188], want[1]) << i;
        EXPECT_EQ(pkt[upl / 8 - 1], Crc8(pkt.data(), upl / 8 - 1)) << i;
        EXPECT_EQ(bytes_at(f, at, 187), bytes_at(orig, at, 187));
    }
    // The third packet and the header stay as they were.
    EXPECT_EQ(bytes_at(f, syncd + 8 + 2 * upl, upl / 8), bytes_at(orig, syncd + 8 + 2 * upl, upl / 8));
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + 10, orig.begin()));

    // Refusals leave the frame untouched.
    for (int bufstat : {-1, -5}) {
        Frame g = orig;
        bbheader_build(b.b.get(), g.data(), bufstat);
        EXPECT_EQ(g, orig);
    }
    Frame no_syncd = orig;
    no_syncd[7] = no_syncd[8] = 0xFF;
    Frame g = no_syncd;
    bbheader_build(b.b.get(), g.data(), 1000);
    EXPECT_EQ(g, no_syncd);
    Frame short_field = orig;
    // Two whole packets and the CRC byte before them need syncd + 8 + 2 * upl bits; one bit less
    // has to stop both rewrites, even though the first packet still fits.
    const int dfl = syncd + 2 * upl + 7;
    short_field[4] = static_cast<uint8_t>(dfl >> 8);
    short_field[5] = static_cast<uint8_t>(dfl);
    g = short_field;
    bbheader_build(b.b.get(), g.data(), 1000);
    EXPECT_EQ(g, short_field);
}

TEST(BbFrameBuilderTest, BufstatEncodings)
{
    // The units are preferred in this order: single bits up to 1023, Kbit, BUFS / 1024, Mbit. For
    // 2000000, 1953 Kbit is too many; with BUFS 4000000 a unit is 3906.25 bits and gives 512, but
    // with 400000 it is 390.625 and gives 5120, so 1 Mbit is sent.
    const struct {
        int bufs, value, len;
        uint8_t b0, b1;
    } cases[] = {
        {4000000, 0, 2, 0xE0, 0x00},
        {4000000, 1000, 3, 0xE3, 0xE8},
        {4000000, 5000, 2, 0xE4, 0x04},           // Kbit
        {4000000, 2000000, 2, 0xEE, 0x00},        // 512 units of BUFS / 1024 bits
        {400000, 2000000, 2, 0xE8, 0x01},         // beyond 1023 such units: Mbit
        {4000000, 1022 << 20, 2, 0xEB, 0xFE},
        {4000000, 2000000000, 2, 0xEB, 0xFF},  // above 1022 Mbit: saturated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t out[3] = {0x55, 0x55, 0x55};
        issy_encode_bufstat(c.bufs, c.len, out, c.value);
        EXPECT_EQ(out[0], c.b0);
        EXPECT_EQ(out[1], c.b1);
        EXPECT_EQ(out[2], c.len == 3 ? 0 : 0x55);
    }
}

TEST(BbFrameBuilderTest, LookupFollowsSentAndDeletedPackets)
{
    std::mt19937 rng(12);
    auto runs = RandomRuns(rng);
    const auto ts = IndexedTs(rng, 400, [&](int) { return runs(0); });
    bbframe_builder_settings s = Settings(0, 1, 0, kS2Short35);
    s.lookup_len = 100;
    Builder b(s);
    // A deleted null has the count of the last sent packet before it. For sent, null, null, sent
    // the counts are 1, 1, 1, 2, and the nulls' entries appear only when the fourth packet
    // arrives; until then lookup gives -1.
    std::vector<int64_t> sent_upto;  // the model: sent packets among 0..n
    int64_t sent = 0;
    int64_t made = 0;  // entries exist up to the last sent packet
    for (size_t n = 0; n < ts.size(); ++n) {
        bbframe_builder_write_packet(b.b.get(), ts[n].data());
        if (!IsNull(ts[n]))
            ++sent;
        sent_upto.push_back(sent);
        if (!IsNull(ts[n]))
            made = static_cast<int64_t>(n) + 1;
        if (n % 37 != 0 && n + 1 != ts.size())
            continue;
        // The range reaches past both ends of the 100 entries kept. want tests q before indexing
        // sent_upto, because q can be negative or beyond what has been stored.
        for (int64_t q = made - 105; q < made + 3; ++q) {
            const int64_t want = q >= 0 && q >= made - 100 && q < made ? sent_upto[q] : -1;
            EXPECT_EQ(bbframe_builder_lookup(b.b.get(), q), want) << n << " " << q;
        }
    }
}

TEST(BbFrameBuilderTest, RefusesSettingsItCannotBuild)
{
    const auto ok = Settings(1, 1, 1, kS2Short35);
    {
        sigmd::COwned<bbframe_builder, &bbframe_builder_end> good{bbframe_builder_init(&ok)};
        ASSERT_TRUE(good);
    }
    // Each function spoils a fresh copy of settings known to work, so a refusal can be laid to
    // that change alone. Several sit just past a limit: 7275 bytes against 7274, a budget of 1503
    // bits against the 1504 of one packet, and a reserve that leaves only 10 bits of the first
    // data field.
    const std::vector<std::function<void(bbframe_builder_settings&)>> faults = {
        [](auto& s) { s.bbframe_bytes = 7275; },
        [](auto& s) { s.bbframe_bytes = 0; },
        [](auto& s) { s.first_frame_reserve = 8 * s.bbframe_bytes - 90; },
        [](auto& s) { s.first_frame_reserve = -1; },
        [](auto& s) { s.ext_code = 6; },
        [](auto& s) { s.issyi = 0, s.rate_mode = 1, s.period_budget = {20000, 1}; },
        [](auto& s) { s.rate_mode = 3, s.period_budget = {20000, 1}; },
        [](auto& s) { s.rate_mode = 1, s.period_budget = {1503, 1}; },
        [](auto& s) { s.rate_mode = 1, s.period_budget = {20000, 0}; },
        [](auto& s) { s.rate_mode = 1, s.period_budget = {(int64_t{1} << 30) + 1, 1}; },
        [](auto& s) { s.bufs = -1; },
        [](auto& s) { s.iscr_step = {0, 1}; },
        [](auto& s) { s.iscr_step = {5, 0}; },
        [](auto& s) { s.lookup_len = -1; },
    };
    for (size_t i = 0; i < faults.size(); ++i) {
        auto s = ok;
        faults[i](s);
        EXPECT_EQ(bbframe_builder_init(&s), nullptr) << i;
    }
    sigmd::COwned<bbframe_builder, &bbframe_builder_end> b{bbframe_builder_init(&ok)};
    EXPECT_EQ(bbframe_builder_set_length(b.get(), 7275), -1);
    EXPECT_EQ(bbframe_builder_set_length(b.get(), 11), -1);
    EXPECT_EQ(bbframe_builder_set_length(b.get(), 7274), 0);
}

} // namespace
