/*
 * Builds CMMB multiplex packets by hand, runs them through the modulator and checks the samples,
 * mostly by decoding them with the test receiver. Frames are written as a header packet followed
 * by numbered data packets, and a 0x1111 packet must follow before the last frame's slots come
 * out. The modulator's callback gathers samples in a sink, which the receiver reads slot by slot
 * while a block collector rebuilds the payload. Further tests cover refused parameters and
 * headers, rates, scrambling sequences, filler slots and the search for the frame length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "CmmbRx.h"
#include "cmmb/cmmb_internal.h"
#include "cmmb/cmmb_mod.h"

namespace {

using Packet = std::vector<uint8_t>;

// A 188-byte transport packet: sync byte, PID in bytes 1 and 2, and the packet type in bytes 13
// and 14, high byte first. Unset bytes stay 0xFF.
Packet Make(int type, int pid = 0x100)
{
    Packet p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[13] = static_cast<uint8_t>(type >> 8);
    p[14] = static_cast<uint8_t>(type);
    return p;
}

// Configuration of one multiplex frame. Nothing is validated here, because some tests need headers
// that break the rules. chunks counts data packets of 144 payload bytes.
struct Mf {
    int number, modulation, rate, interleaver, rs_mode, scrambling;
    std::vector<int> slots;
    int chunks;
};

void Append(std::vector<uint8_t>& ts, const Packet& p)
{
    ts.insert(ts.end(), p.begin(), p.end());
}

Packet Header(const Mf& f)
{
    Packet p = Make(0x3333);
    p[17] = static_cast<uint8_t>(f.number);
    p[29] = static_cast<uint8_t>(f.chunks >> 8);
    p[30] = static_cast<uint8_t>(f.chunks);
    // Four 2-bit fields from the low end up: modulation 2, rate 1, interleaver 2 and rs_mode 1
    // give 2 | 4 | 32 | 64 = 0x66.
    p[31] = static_cast<uint8_t>(f.modulation | f.rate << 2 | f.interleaver << 4 | f.rs_mode << 6);
    p[32] = static_cast<uint8_t>(f.scrambling << 5);
    p[33] = static_cast<uint8_t>(f.slots.size());
    // One byte for each slot from byte 34 on, so a packet has room for 188 - 34 = 154 of them.
    for (size_t i = 0; i < f.slots.size(); ++i)
        p[34 + i] = static_cast<uint8_t>(f.slots[i]);
    return p;
}

// Header and data packets of one multiplex frame carrying payload.
void AppendFrame(std::vector<uint8_t>& ts, const Mf& f, const std::vector<uint8_t>& payload)
{
    Append(ts, Header(f));
    // Data packets are numbered from 1, hence the n - 1 in the payload offset. The payload must
    // hold at least 144 * chunks bytes; each share fills bytes 19 to 162 of its packet.
    for (int n = 1; n <= f.chunks; ++n) {
        Packet d = Make(0x5555);
        d[17] = static_cast<uint8_t>(n >> 8);
        d[18] = static_cast<uint8_t>(n);
        std::memcpy(&d[19], &payload[144 * (n - 1)], 144);
        Append(ts, d);
    }
}

struct Sink {
    std::vector<sigmd_cf32> samples;
};

void Collect(void* opaque, const void* data, int length, const void*)
{
    auto* s = static_cast<Sink*>(opaque);
    const auto* p = static_cast<const sigmd_cf32*>(data);
    // The length is in bytes and a CF32 sample takes 8, which holds because the instances are
    // opened with that output format.
    s->samples.insert(s->samples.end(), p, p + length / 8);
}

// Owns a modulator instance and the sink it writes to. The parameters point at this object's own
// sink and the destructor closes inst, so it must stay in place and not be copied.
struct Mod {
    cmmb_params p{};
    Sink sink;
    void* inst = nullptr;
    explicit Mod(int mode, int txid_local = 128, int txid_area = 0)
    {
        // The defaults come first, since they would overwrite the fields set below.
        sigmd_mod_default_params(&cmmb_modulator, &p);
        p.bandwidth_mode = mode;
        p.h.output_format = SIGMD_FMT_CF32;
        p.h.opaque = &sink;
        p.h.write_cb = Collect;
        p.txid_local = txid_local;
        p.txid_area = txid_area;
        inst = cmmb_open_with_tables(&p, &cmmb_rx::TestTables());
    }
    ~Mod() { cmmb_modulator.close(inst); }
    void Write(const std::vector<uint8_t>& ts)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(cmmb_modulator.write(inst, 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    }
};

// Computes M, the factor that with K gives the payload bytes of a block. The base is 72 or 108 by
// rate, halved in 2 MHz and doubled for each interleaver step: 8 MHz, rate 0, interleaver 3 gives
// 72 << 2 = 288; 2 MHz, rate 1, interleaver 1 gives 54.
int Mof(int mode, int rate, int interleaver)
{
    return ((rate ? 108 : 72) >> (mode ? 0 : 1)) << (interleaver - 1);
}

std::vector<uint8_t> Random(size_t n, uint32_t seed)
{
    // The output of mt19937 is fixed by the C++ standard, so a seed gives the same payload on
    // every platform.
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

TEST(CmmbMod, PublicOpenRefusesWithoutTheTransmitterIdAndPilotTables)
{
    cmmb_params p;
    sigmd_mod_default_params(&cmmb_modulator, &p);
    Sink sink;
    p.h.opaque = &sink;
    p.h.write_cb = Collect;
    // Only the 2 MHz information-pilot cells are known whole.
    EXPECT_EQ(cmmb_tables_missing(&cmmb_std_tables, 1),
              CMMB_TABLE_TXID_8MHZ | CMMB_TABLE_CONTINUAL_8MHZ | CMMB_TABLE_INFO_8MHZ);
    EXPECT_EQ(cmmb_tables_missing(&cmmb_std_tables, 0), CMMB_TABLE_TXID_2MHZ | CMMB_TABLE_CONTINUAL_2MHZ);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        cmmb_params q = p;
        q.bandwidth_mode = mode;
        EXPECT_EQ(cmmb_modulator.open(&q), nullptr);
        EXPECT_EQ(sigmd_mod_open(&cmmb_modulator, &q), nullptr);
        EXPECT_EQ(sink.samples.size(), 0u);
    }
    // The known entries are in place.
    const cmmb_tables& t = cmmb_std_tables;
    EXPECT_EQ(std::memcmp(t.txid_8mhz, "\x13\xD4\xD8\xC5\x40\x24\xC3\x94", 8), 0);
    EXPECT_EQ(std::memcmp(t.txid_8mhz + 128 * 24, t.txid_8mhz, 8), 0);
    EXPECT_EQ(std::memcmp(t.txid_2mhz, "\x05\xB1\xD0\xD7\x3D", 5), 0);
    EXPECT_EQ(t.continual_8mhz[4], 168);
    EXPECT_EQ(t.continual_8mhz[CMMB_CONTINUAL_8MHZ - 1], 3075);
    EXPECT_EQ(t.continual_2mhz[CMMB_CONTINUAL_2MHZ - 2], 606);
    EXPECT_EQ(t.info_8mhz[4], 78);
    for (int i = 1; i < 16; ++i)
        EXPECT_LT(t.info_2mhz[i - 1], t.info_2mhz[i]) << i;
    EXPECT_EQ(t.info_2mhz[15], 606);

    // A table missing for the other mode does not hold an instance back.
    cmmb_tables partial = cmmb_rx::TestTables();
    // Only the flag changes and the table itself stays filled, so the refusal of the narrow
    // instance below rests on the flag.
    partial.missing = CMMB_TABLE_CONTINUAL_2MHZ;
    void* wide = cmmb_open_with_tables(&p, &partial);
    EXPECT_NE(wide, nullptr);
    cmmb_modulator.close(wide);
    cmmb_params narrow = p;
    narrow.bandwidth_mode = 0;
    EXPECT_EQ(cmmb_open_with_tables(&narrow, &partial), nullptr);
    // A continual pilot beyond the used carriers: refused by the slot tables once the
    // scrambling sequences exist.
    std::vector<uint16_t> continual(cmmb_rx::TestTables().continual_8mhz,
                                    cmmb_rx::TestTables().continual_8mhz + CMMB_CONTINUAL_8MHZ);
    // The used carriers are 0 to 3075, so 3076 is the first one outside. The list is copied
    // because the shared test tables must stay intact for the other tests.
    continual.back() = 3076;
    cmmb_tables beyond = cmmb_rx::TestTables();
    beyond.continual_8mhz = continual.data();
    EXPECT_EQ(cmmb_open_with_tables(&p, &beyond), nullptr);

    // Each entry spoils one field of parameters that otherwise open; lambdas without captures
    // convert to the plain function pointer.
    struct Case { const char* name; void (*set)(cmmb_params&); };
    const Case refused[] = {
        {"bandwidth 2", [](cmmb_params& q) { q.bandwidth_mode = 2; }},
        {"area 128", [](cmmb_params& q) { q.txid_area = 128; }},
        {"local 256", [](cmmb_params& q) { q.txid_local = 256; }},
        {"local -1", [](cmmb_params& q) { q.txid_local = -1; }},
        // refused by the packet writer once the modulator is made
        {"input CF32", [](cmmb_params& q) { q.h.input_format = SIGMD_FMT_CF32; }},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        cmmb_params q = p;
        c.set(q);
        EXPECT_EQ(cmmb_open_with_tables(&q, &cmmb_rx::TestTables()), nullptr);
    }
    // The untouched parameters do open, which shows that the refusals above come from the changed
    // field.
    void* inst = cmmb_open_with_tables(&p, &cmmb_rx::TestTables());
    EXPECT_NE(inst, nullptr);
    cmmb_modulator.close(inst);
}

TEST(CmmbMod, RatesAndGeometry)
{
    cmmb_params p;
    sigmd_mod_default_params(&cmmb_modulator, &p);
    frac64 r{};
    ASSERT_EQ(cmmb_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 10000000);
    ASSERT_EQ(cmmb_modulator.stream_rate(&r, 0, &p), 0);
    frac64 want{10000000, 6509312};
    // Numerator and denominator are compared separately, so the expected ratio must be in lowest
    // terms too: dividing by 128 gives 78125/50854.
    frac64_reduce(&want);
    EXPECT_EQ(r.num, want.num);
    EXPECT_EQ(r.den, want.den);
    EXPECT_EQ(cmmb_modulator.stream_rate(&r, 1, &p), -1);
    ofdm_params op{};
    cmmb_modulator.ofdm_params(&p, &op);
    EXPECT_EQ(op.fft_size, 4096);
    EXPECT_EQ(op.guard_len, 536);
    // 3076 used carriers out of 4096: 3076 / 4096 = 0.7509765625.
    EXPECT_FLOAT_EQ(op.bw_ratio, 0.7509765625f);
    p.bandwidth_mode = 0;
    ASSERT_EQ(cmmb_modulator.sample_rate(&r, &p), 0);
    EXPECT_EQ(r.num, 2500000);
    cmmb_modulator.ofdm_params(&p, &op);
    EXPECT_EQ(op.guard_len, 134);
    p.input_rate_num = 0;
    EXPECT_EQ(cmmb_modulator.stream_rate(&r, 0, &p), -1);
    p.bandwidth_mode = 2;
    // The input rate is made valid again, so that the next two failures come from the bandwidth
    // mode alone.
    p.input_rate_num = 1;
    EXPECT_EQ(cmmb_modulator.sample_rate(&r, &p), -1);
    EXPECT_EQ(cmmb_modulator.stream_rate(&r, 0, &p), -1);
}

TEST(CmmbMod, ScramblingSequences)
{
    std::vector<uint8_t> seq[8];
    for (int mode = 0; mode < 8; ++mode) {
        seq[mode].resize(3076 * 53);
        // The start value of the register is picked by mode. Modes 2 and 5 share 76, and modes 3
        // and 7 share 691, which is why those sequences are expected to be equal below.
        cmmb_scrambler_sequence(seq[mode].data(), static_cast<int>(seq[mode].size()),
                                std::vector<uint32_t>{1, 147, 76, 691, 1860, 76, 365, 691}[mode]);
        ASSERT_EQ(seq[mode], cmmb_rx::Scrambling(mode, 3076 * 53)) << mode;
    }
    // Register 1: zeros until the one reaches bit 8.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(seq[0][i], 0) << i;
    EXPECT_EQ(seq[0][8], 2);
    EXPECT_EQ(seq[2], seq[5]);
    EXPECT_EQ(seq[3], seq[7]);
    EXPECT_NE(seq[1], seq[2]);
}

struct TripCase {
    const char* name;
    int mode;
    Mf mf;
    int frames;  // multiplex frames of this configuration sent one after the other
};

// Every multiplex frame's payload comes back from the receiver.
TEST(CmmbRoundTrip, ReceiverRecoversEachMultiplexFrame)
{
    // The chunk count must fit the configuration exactly. An 8 MHz slot in BPSK 1/2 with RS mode 0
    // holds 60 chunks, so the second case has 60 x 4 (16QAM) x 1.5 (rate 3/4) x 2 slots = 720, of
    // which RS mode 1 leaves 224/240, that is 672. In 2 MHz, five slots hold as much as one 8 MHz
    // slot.
    const TripCase cases[] = {
        {"8 MHz QPSK 1/2 RS0 h1", 1, {0, 1, 0, 1, 0, 0, {0}, 120}, 1},
        {"8 MHz 16QAM 3/4 RS1 h2", 1, {3, 2, 1, 2, 1, 4, {5, 6}, 672}, 1},
        {"8 MHz BPSK 3/4 RS3 h1", 1, {7, 0, 1, 1, 3, 2, {38, 39}, 132}, 1},
        {"2 MHz QPSK 1/2 RS0 h2", 0, {9, 1, 0, 2, 0, 3, {10, 11, 12, 13, 14}, 120}, 1},
        {"2 MHz BPSK 3/4 RS1 h1", 0, {12, 0, 1, 1, 1, 7, {20, 21, 22, 23, 24}, 84}, 2},
        {"2 MHz 16QAM 1/2 RS2 h3", 0, {1, 2, 0, 3, 2, 1, {30, 31, 32, 33, 34}, 192}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mod mod(c.mode);
        ASSERT_NE(mod.inst, nullptr);
        const int bytes = 144 * c.mf.chunks;
        std::vector<uint8_t> ts, sent;
        for (int f = 0; f < c.frames; ++f) {
            // The seed differs between frames, so a repeated or swapped frame would show in the
            // comparison.
            const auto payload = Random(static_cast<size_t>(bytes), 7u + static_cast<uint32_t>(f));
            sent.insert(sent.end(), payload.begin(), payload.end());
            AppendFrame(ts, c.mf, payload);
        }
        Append(ts, Make(0x1111));  // flushes the last frame, arms the filling
        mod.Write(ts);
        cmmb_rx::Receiver rx(c.mode, 1.0f);
        const int slots = static_cast<int>(c.mf.slots.size()) * c.frames;
        ASSERT_EQ(mod.sink.samples.size(), static_cast<size_t>(slots) * rx.slot_len());
        // Each case's frame holds whole blocks, so all of the payload can come back: the second
        // has M = 216 and K = 224, blocks of 48384 bytes, and its 672 x 144 = 96768 bytes make
        // two.
        cmmb_rx::BlockRx blocks(c.mf.rs_mode, Mof(c.mode, c.mf.rate, c.mf.interleaver));
        for (int s = 0; s < slots; ++s) {
            const auto r = rx.Decode(&mod.sink.samples[static_cast<size_t>(s) * rx.slot_len()], c.mf.modulation,
                                     c.mf.rate, c.mf.scrambling);
            // Slots come out in the order the header lists them, and the list starts over with
            // each frame.
            const int number = c.mf.slots[s % c.mf.slots.size()];
            EXPECT_TRUE(r.sync_ok);
            // Odd slots carry the local transmitter identifier and even ones the area identifier,
            // here the defaults 128 and 0 of Mod.
            EXPECT_EQ(r.txid, number % 2 ? 128 : 0);
            EXPECT_EQ(r.pilot_errors, 0);
            EXPECT_EQ(r.ldpc_failures, 0);
            // The decoded word has the slot number from bit 10 up and the block start flag in bit
            // 9; the nine bits below must be zero.
            EXPECT_EQ(r.word >> 10, number);
            EXPECT_EQ(r.word & 0x1FF, 0);
            // The flag tells the collector where a block begins, so slots must be pushed in the
            // order sent.
            blocks.Push(r.bytes, r.word >> 9 & 1);
        }
        EXPECT_EQ(blocks.rs_failures, 0);
        ASSERT_EQ(blocks.payload.size(), sent.size());
        EXPECT_EQ(blocks.payload, sent);
    }
}

TEST(CmmbRoundTrip, BlockSpanningEightFramesAndItsStartFlags)
{
    // BPSK 1/2, h 3: M 288, K x M = 69120 = 8 frames of 8640 bytes.
    Mod mod(1, 5, 3);
    ASSERT_NE(mod.inst, nullptr);
    const Mf mf{4, 0, 0, 3, 0, 0, {0}, 60};
    std::vector<uint8_t> ts, sent;
    for (int f = 0; f < 16; ++f) {
        const auto payload = Random(8640, 100u + static_cast<uint32_t>(f));
        sent.insert(sent.end(), payload.begin(), payload.end());
        Mf m = mf;
        // Alternating between an even and an odd slot number makes both transmitter identifiers
        // appear.
        m.slots = {f % 2 ? 39 : 0};
        AppendFrame(ts, m, payload);
    }
    Append(ts, Make(0x1111));
    mod.Write(ts);
    cmmb_rx::Receiver rx(1, 1.0f);
    // An 8 MHz slot is 250000 samples, 25 ms at 10 Msample/s.
    ASSERT_EQ(mod.sink.samples.size(), 16u * 250000);
    cmmb_rx::BlockRx blocks(0, 288);
    std::vector<int> flags;
    for (int s = 0; s < 16; ++s) {
        const auto r = rx.Decode(&mod.sink.samples[static_cast<size_t>(s) * 250000], 0, 0, 0);
        EXPECT_EQ(r.ldpc_failures, 0);
        // Odd slots send the local sequence 5 | 0x80, even ones the area sequence.
        EXPECT_EQ(r.txid, s % 2 ? 133 : 3);
        if (s == 0) {
            // Slot number 0 with the start flag in bit 9 set.
            EXPECT_EQ(r.word, 0x0200);
        }
        if (s == 1) {
            // 39 << 10 = 0x9C00 with bit 9 clear: this slot continues the block begun in slot 0.
            EXPECT_EQ(r.word, 0x9C00);
        }
        if (r.word >> 9 & 1)
            flags.push_back(s);
        blocks.Push(r.bytes, r.word >> 9 & 1);
    }
    // Slot 0 reads the empty block; the first real one starts with frame 8.
    EXPECT_EQ(flags, (std::vector<int>{0, 7, 15}));
    // Slots 7 to 14 carry the one complete block, made of frames 0 to 7. Slots 0 to 6 belong to
    // the empty block, and slot 15 opens a second block that the input does not finish, so half of
    // what was sent comes back.
    ASSERT_EQ(blocks.payload.size(), 69120u);
    EXPECT_TRUE(std::equal(blocks.payload.begin(), blocks.payload.end(), sent.begin()));
}

TEST(CmmbMod, FillerSlotsAfterTheSecondFrameStart)
{
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        Mod mod(mode);
        std::vector<uint8_t> ts;
        Append(ts, Make(0x1111));
        mod.Write(ts);
        EXPECT_TRUE(mod.sink.samples.empty());
        // The same packet again is the second frame start. No header came between the two, so all
        // 40 slots are filler; the first start alone gave nothing.
        mod.Write(ts);
        cmmb_rx::Receiver rx(mode, 1.0f);
        ASSERT_EQ(mod.sink.samples.size(), 40u * rx.slot_len());
        for (int s : {0, 1, 39}) {
            // Filler is decoded with modulation, rate and scrambling all 0.
            const auto r = rx.Decode(&mod.sink.samples[static_cast<size_t>(s) * rx.slot_len()], 0, 0, 0);
            EXPECT_EQ(r.pilot_errors, 0);
            EXPECT_EQ(r.ldpc_failures, 0);
            EXPECT_EQ(r.word >> 10, s);
            // Every decoded byte is zero when the number of zeros equals the size.
            EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.end(), 0), static_cast<long>(r.bytes.size()));
        }
    }
}

TEST(CmmbMod, HeadersBreakingTheRulesAreDroppedWithTheirData)
{
    // slots_out is the number of slots expected from one frame with this header; 0 means that the
    // header and its data packets were dropped.
    struct Case { const char* name; int mode; Mf mf; int slots_out; };
    const Mf ok8{0, 1, 0, 1, 0, 0, {0}, 120};
    // In 2 MHz, 240 chunks are 34560 bytes. Interleaver 2 gives M = 72 and blocks of 240 x 72 =
    // 17280 bytes, 2.5 slots each, and is refused; interleaver 3 gives a single block across all
    // five slots and is accepted.
    const Case cases[] = {
        {"accepted", 1, ok8, 1},
        {"frame number 40", 1, {40, 1, 0, 1, 0, 0, {0}, 120}, 0},
        {"modulation 3", 1, {0, 3, 0, 1, 0, 0, {0}, 120}, 0},
        {"rate 2", 1, {0, 1, 2, 1, 0, 0, {0}, 120}, 0},
        {"no slots", 1, {0, 1, 0, 1, 0, 0, {}, 120}, 0},
        {"chunk count off", 1, {0, 1, 0, 1, 0, 0, {0}, 119}, 0},
        {"slot number 40", 1, {0, 1, 0, 1, 0, 0, {40}, 120}, 0},
        {"16QAM h2 in 8 MHz", 1, {0, 2, 0, 2, 0, 0, {0}, 240}, 1},
        {"16QAM h2 in 2 MHz", 0, {0, 2, 0, 2, 0, 0, {0, 1, 2, 3, 4}, 240}, 0},
        {"16QAM h3 in 2 MHz", 0, {0, 2, 0, 3, 0, 0, {0, 1, 2, 3, 4}, 240}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mod mod(c.mode);
        std::vector<uint8_t> ts;
        AppendFrame(ts, c.mf, Random(static_cast<size_t>(144 * c.mf.chunks), 1));
        // This is the only frame start in the stream, so it flushes the frame without adding
        // filler slots, and the sample count shows just the accepted ones.
        Append(ts, Make(0x1111));
        mod.Write(ts);
        const size_t slot = c.mode ? 250000 : 62500;
        EXPECT_EQ(mod.sink.samples.size(), slot * static_cast<size_t>(c.slots_out));
    }
    // More than 40 slots in one frame: the header that would pass 40 is dropped.
    Mod mod(0);
    std::vector<uint8_t> ts;
    // A 2 MHz slot in BPSK 1/2 holds 12 chunks, so 35 slots take 420. The slot number 1 is
    // repeated in all of them and still accepted.
    const Mf big{0, 0, 0, 1, 0, 0, std::vector<int>(35, 1), 420};
    // five brings the total to 35 + 5 = 40, which is still allowed; one would make 41 and is
    // dropped, although its header is valid by itself.
    const Mf five{2, 0, 0, 1, 0, 0, {35, 36, 37, 38, 39}, 60}, one{1, 0, 0, 1, 0, 0, {2}, 12};
    AppendFrame(ts, big, Random(144 * 420, 2));
    AppendFrame(ts, five, Random(144 * 60, 3));
    AppendFrame(ts, one, Random(144 * 12, 4));
    Append(ts, Make(0x1111));
    mod.Write(ts);
    EXPECT_EQ(mod.sink.samples.size(), 40u * 62500);
}

TEST(CmmbMod, FindFrameLength)
{
    std::vector<uint8_t> ts;
    Append(ts, Make(0x1111));
    Append(ts, Make(0x3333));
    // A packet with the null PID 0x1FFF takes up room in the stream, so it counts towards the
    // length: start, header, null and data make 4 packets.
    Append(ts, Make(0x5555, 0x1FFF));
    Append(ts, Make(0x5555));
    Append(ts, Make(0x1111));
    frac64 out{};
    ASSERT_EQ(cmmb_find_frame_length(&out, SIGMD_FMT_TS188, ts.data(), static_cast<int>(ts.size())), 0);
    EXPECT_EQ(out.num, 4 * 188);
    EXPECT_EQ(out.den, 1);
    EXPECT_EQ(cmmb_find_frame_length(&out, 7, ts.data(), static_cast<int>(ts.size())), -1);
    // One byte short, the closing frame start is no longer a whole packet, so no frame can be
    // measured.
    EXPECT_EQ(cmmb_find_frame_length(&out, SIGMD_FMT_TS188, ts.data(), static_cast<int>(ts.size()) - 1), -1);

    // A stray byte between two frame starts: measured from the second one on.
    std::vector<uint8_t> stray;
    Append(stray, Make(0x1111));
    // The first two starts are now 188 + 1 + 188 = 377 bytes apart, not a whole number of packets.
    // The next two enclose a start and two data packets, which gives 3 * 188.
    stray.push_back(0x00);
    Append(stray, Make(0x5555));
    Append(stray, Make(0x1111));
    Append(stray, Make(0x5555));
    Append(stray, Make(0x5555));
    Append(stray, Make(0x1111));
    ASSERT_EQ(cmmb_find_frame_length(&out, SIGMD_FMT_TS188, stray.data(), static_cast<int>(stray.size())), 0);
    EXPECT_EQ(out.num, 3 * 188);

    std::vector<uint8_t> other;
    Append(other, Make(0x1111));
    // Two frame starts are not enough: a packet of a type other than those used above, lying
    // between them, makes the search fail.
    Append(other, Make(0x2222));
    Append(other, Make(0x1111));
    EXPECT_EQ(cmmb_find_frame_length(&out, SIGMD_FMT_TS188, other.data(), static_cast<int>(other.size())), -1);
    EXPECT_EQ(cmmb_find_frame_length(&out, SIGMD_FMT_TS204, nullptr, 0), -1);
}

} // namespace
