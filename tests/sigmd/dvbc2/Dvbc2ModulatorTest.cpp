/*
 * Opens the modulator with many configurations and checks what its write and trace callbacks
 * deliver: frame lengths, carriers, cell order, L1 fields, FECFrame headers, accepted input and
 * receiver buffer counters. A Rig holds one configuration together with all captured output.
 * Slices and notches are added first, Params then links them into the parameters, and only after
 * that is the modulator opened and fed. The tests pick events by trace code and read their bytes
 * again, by hand with Bits or through the receiver's parser.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dsp/fft.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"
#include "mod/t2_sequences.h"
#include "../../support/TsPackets.h"

namespace {

// Fields not set here stay zero, among them ts_rate, which is what the tests below call fill mode.
// A test that wants paced input sets the rate afterwards.
dvbc2_plp_params TsPlp(int id, int modulation, int code_rate, int fec_type)
{
    dvbc2_plp_params q{};
    q.plp_id = id;
    q.plp_type = 2;
    q.payload_type = 3;
    q.fec_type = fec_type;
    q.modulation = modulation;
    q.code_rate = code_rate;
    q.psisi_reprocessing = 1;
    return q;
}

// The data is the test's own copy of the bytes. The unit of count depends on kind: bytes for 0,
// bits for 1 and 8-byte cells otherwise.
struct Event {
    int code, id, count, kind, first;
    std::vector<uint8_t> data;
};

// A configuration and everything the modulator hands back.
struct Rig {
    // Once Params has run, p points into the vectors below it, and both callbacks write into this
    // object. It has to outlive the modulator.
    dvbc2_params p;
    std::vector<dvbc2_dslice_params> slices;
    std::vector<std::vector<dvbc2_plp_params>> plps;
    std::vector<dvbc2_notch_params> notches;
    std::vector<Event> events;
    // One entry per write callback. The tests pair it by position with the code 5 events, which
    // holds as long as each symbol is written in one call.
    std::vector<int> symbol_bytes;
    std::vector<std::complex<float>> samples;

    explicit Rig(int guard)
    {
        // The defaults overwrite the whole structure, so they have to come before the settings
        // below.
        sigmd_mod_default_params(&dvbc2_modulator, &p);
        p.guard_interval = guard;
        p.centre_mode = 0;
        // The write callback reads this format as pairs of floats, 8 bytes per sample.
        p.h.output_format = 2;
        p.h.opaque = this;
        p.h.write_cb = [](void* o, const void* data, int length, const void*) {
            auto* r = static_cast<Rig*>(o);
            r->symbol_bytes.push_back(length);
            const auto* c = static_cast<const std::complex<float>*>(data);
            r->samples.insert(r->samples.end(), c, c + length / 8);
        };
        p.trace_opaque = this;
        p.trace_cb = [](void* o, int code, int id, const void* data, int count, int kind, float, int first) {
            auto* r = static_cast<Rig*>(o);
            // A count of 13 bits, for example, copies 2 bytes.
            const int bytes = kind == 0 ? count : kind == 1 ? (count + 7) / 8 : 8 * count;
            const auto* b = static_cast<const uint8_t*>(data);
            r->events.push_back({code, id, count, kind, first, std::vector<uint8_t>(b, b + bytes)});
        };
    }
    // The callbacks' opaque pointers hold the address of this object, so a copy would go on
    // filling the original. Deleting the copy constructor rules out moves as well.
    Rig(const Rig&) = delete;

    void Slice(int tune, int left, int right, int type, std::vector<dvbc2_plp_params> q)
    {
        // Ids follow the order of the calls, starting at 0. The PLP pointer is left unset, because
        // the vectors may still move when another slice is added.
        dvbc2_dslice_params d{};
        d.dslice_id = static_cast<int>(slices.size());
        d.tune_pos = tune;
        d.offset_left = left;
        d.offset_right = right;
        d.dslice_type = type;
        slices.push_back(d);
        plps.push_back(std::move(q));
    }

    const dvbc2_params* Params()
    {
        // The pointers are taken again on each call. Adding a slice, PLP or notch later can leave
        // them dangling until Params runs once more.
        for (size_t i = 0; i < slices.size(); ++i) {
            slices[i].nb_plps = static_cast<int>(plps[i].size());
            slices[i].plps = plps[i].data();
        }
        p.nb_dslices = static_cast<int>(slices.size());
        p.dslices = slices.data();
        p.nb_notches = static_cast<int>(notches.size());
        p.notches = notches.data();
        return &p;
    }

    std::vector<const Event*> Of(int code) const
    {
        // The results point into events, so they become invalid when the modulator reports
        // anything further.
        std::vector<const Event*> out;
        for (const Event& e : events)
            if (e.code == code)
                out.push_back(&e);
        return out;
    }
};

struct ModDeleter {
    void operator()(dvbc2_mod* s) const { dvbc2_modulate_end(s); }
};
using Mod = std::unique_ptr<dvbc2_mod, ModDeleter>;

// Writes indexed packets to one stream until the output holds `frames` frame starts.
void RunFrames(Rig& rig, dvbc2_mod* s, int frames, int stream = 0)
{
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(20000);
    size_t at = 0;
    auto starts = [&] { int n = 0; for (const Event& e : rig.events) n += e.code == 5 && e.first; return n; };
    // The loop goes on until there is one start more than asked for. With frames = 2 it ends at
    // the third start, which leaves two whole frames before it; with 0 it ends as soon as the
    // first frame begins.
    while (starts() <= frames && at < ts.size()) {
        // 20000 packets divide evenly into blocks of 16, so the last write stays within the data.
        const int n = dvbc2_modulate_write(s, stream, ts.data() + at, 188 * 16);
        // A write that takes nothing would keep this loop running forever. A failed ASSERT leaves
        // only this helper, and the calling test continues.
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    ASSERT_GT(starts(), frames);
}

// Reads n bits, most significant first, and moves pos past them. From the byte 0xA5, with pos = 2
// and n = 3, the result is 4 and pos becomes 5.
uint64_t Bits(const std::vector<uint8_t>& b, int& pos, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i, ++pos)
        v = v << 1 | ((b[static_cast<size_t>(pos >> 3)] >> (7 - (pos & 7))) & 1u);
    return v;
}

TEST(Dvbc2ModulatorTest, FramesHaveTheCheckedLengthAndSymbolsCarryTheTracedCarriers)
{
    Rig rig(0);
    rig.Slice(71, -71, 71, 0, {TsPlp(1, 2, 4, 1)});  // whole band, 64-QAM 4/5 64800
    Mod s(dvbc2_modulate_init(rig.Params()));
    ASSERT_TRUE(s);
    RunFrames(rig, s.get(), 2);
    // samples between two frame starts
    int64_t at = 0, first = -1, second = -1;
    size_t sym = 0;
    for (const Event& e : rig.events) {
        if (e.code != 5)
            continue;
        // The position is read before this symbol's own length is added, so the difference covers
        // everything from the first start up to, but not including, the second.
        if (e.first) {
            if (first < 0)
                first = at;
            else if (second < 0)
                second = at;
        }
        ASSERT_LT(sym, rig.symbol_bytes.size());
        at += rig.symbol_bytes[sym++] / 8;
    }
    ASSERT_GE(second, 0);
    EXPECT_EQ(second - first, dvbc2_frame_samples(&rig.p));

    // A data symbol's samples transform back into its traced carriers (centred, no
    // rotation), after its guard interval.
    dvbc2_check_info info;
    ASSERT_EQ(dvbc2_check_params(&info, &rig.p), 0);
    // Guard interval setting 0 is 1/128 of the useful symbol. These samples are skipped before the
    // transform.
    const int f = info.fft_size, guard = f / 128;
    std::vector<const Event*> carriers = rig.Of(5);
    // The events start with the first frame, so skipping its preamble and three more symbols lands
    // on a data symbol.
    const size_t pick = static_cast<size_t>(info.nb_preamble_symbols) + 3;
    // All earlier symbols are added up to find where this one begins in the sample stream.
    int64_t start = 0;
    for (size_t i = 0; i < pick; ++i)
        start += rig.symbol_bytes[i] / 8;
    std::unique_ptr<fft_context, void (*)(fft_context*)> fwd(fft_init(f, FFT_FLAG_OUT_OF_PLACE), fft_end);
    std::vector<sigmd_cf32> in(static_cast<size_t>(f)), out(static_cast<size_t>(f));
    for (int n = 0; n < f; ++n) {
        const auto v = rig.samples[static_cast<size_t>(start + guard + n)];
        in[static_cast<size_t>(n)] = {v.real(), v.imag()};
    }
    fft_calc(fwd.get(), out.data(), in.data(), nullptr);
    const auto* want = reinterpret_cast<const std::complex<float>*>(carriers[pick]->data.data());
    double err = 0, power = 0;
    for (int i = 0; i < carriers[pick]->count; ++i) {
        // The middle of the band is bin 0 of the transform. With a size of 4096, carrier 2048 maps
        // to (2048 + 2048) mod 4096 = 0, and lower carriers land in the upper half.
        const sigmd_cf32 g = out[static_cast<size_t>((info.first_carrier + i + f / 2) % f)];
        // The transform pair is not normalised, so the result has to be divided by the size before
        // it can be compared.
        err += std::norm(std::complex<float>(g.re, g.im) / float(f) - want[i]);
        power += std::norm(want[i]);
    }
    // Without power the quotient below would be meaningless.
    EXPECT_GT(power, 0);
    EXPECT_LT(err / power, 1e-6);
}

TEST(Dvbc2ModulatorTest, DataSlicePeriodsAreTheFecFramesCellsInOrderWithoutDummies)
{
    Rig rig(1);
    rig.Slice(142, -100, 100, 0, {TsPlp(3, 1, 2, 0)});  // 16-QAM 3/4 16200, fill mode
    Mod s(dvbc2_modulate_init(rig.Params()));
    ASSERT_TRUE(s);
    RunFrames(rig, s.get(), 1);
    std::vector<uint8_t> fec, periods;
    // Cells of the FECFrames and cells of the slice periods are joined separately, each in the
    // order of arrival, because a frame may begin in one period and end in another.
    for (const Event& e : rig.events) {
        if (e.code == 3)
            fec.insert(fec.end(), e.data.begin(), e.data.end());
        if (e.code == 4)
            periods.insert(periods.end(), e.data.begin(), e.data.end());
    }
    ASSERT_GT(periods.size(), 0u);
    // The last FECFrame need not be fully placed yet, so the periods have to match only the
    // beginning of the frames. A single dummy cell would shift all that follows and break the
    // comparison.
    ASSERT_GE(fec.size(), periods.size());
    EXPECT_TRUE(std::equal(periods.begin(), periods.end(), fec.begin()));
    // 16-QAM carries 4 bits per cell, which makes 4050 cells per short frame.
    for (const Event* e : rig.Of(3))
        EXPECT_EQ(e->count, 16200 / 4);
}

TEST(Dvbc2ModulatorTest, L1Part2CarriesTheConfigurationAndItsCrc)
{
    struct Case {
        int guard, change_counter, signalled_counter, type;
    };
    // A counter of 300 does not fit into the 8-bit field and is signalled as 0, not as 300 mod 256
    // = 44.
    for (const Case c : {Case{0, 5, 5, 0}, Case{1, 300, 0, 1}, Case{1, 0, 0, 0}}) {
        SCOPED_TRACE(c.guard * 1000 + c.change_counter);
        Rig rig(c.guard);
        // Positions count in units of 24 carriers for guard setting 0 and of 12 for setting 1. The
        // values describe the same place in the band either way: 71 * 24 = 142 * 12 = 1704.
        const int dx = c.guard ? 12 : 24, tune = c.guard ? 142 : 71, half = c.guard ? 100 : 50;
        rig.p.network_id = 0x1234;
        rig.p.c2_system_id = 0xBEEF;
        rig.p.change_counter_init = c.change_counter;
        rig.p.l1_tail_flag = 1;
        rig.p.l1_tail_value = 9;
        dvbc2_plp_params q = TsPlp(7, 2, 2, 1);
        q.psisi_reprocessing = 0;
        q.transport_stream_id = 0x0102;
        q.original_network_id = 0x0304;
        rig.Slice(tune, -half, half, c.type, {q});
        rig.notches.push_back({3, 1});
        Mod s(dvbc2_modulate_init(rig.Params()));
        ASSERT_TRUE(s);
        RunFrames(rig, s.get(), 0);
        const std::vector<const Event*> l1 = rig.Of(12);
        ASSERT_FALSE(l1.empty());
        int want_bits;
        ASSERT_GT(dvbc2_l1_part2_size(&want_bits, &rig.p), 0);
        ASSERT_EQ(l1[0]->count, want_bits);
        const std::vector<uint8_t>& b = l1[0]->data;
        // Running the CRC over the record together with its own CRC leaves zero.
        EXPECT_EQ(crc32_bits(b.data(), want_bits), 0u);
        const int g = c.guard;
        // From here on pos walks through the record. Each read depends on the widths of all those
        // before it, so the order of these checks cannot be changed.
        int pos = 0;
        EXPECT_EQ(Bits(b, pos, 16), 0x1234u);
        EXPECT_EQ(Bits(b, pos, 16), 0xBEEFu);
        EXPECT_EQ(Bits(b, pos, 24), 217824u);
        EXPECT_EQ(Bits(b, pos, 16), static_cast<uint64_t>(3408 / dx));
        EXPECT_EQ(Bits(b, pos, 2), static_cast<uint64_t>(g));
        EXPECT_EQ(Bits(b, pos, 10), 448u);
        EXPECT_EQ(Bits(b, pos, 8), static_cast<uint64_t>(c.signalled_counter));
        EXPECT_EQ(Bits(b, pos, 8), 1u);  // NUM_DSLICE
        EXPECT_EQ(Bits(b, pos, 4), 1u);  // NUM_NOTCH
        EXPECT_EQ(Bits(b, pos, 8), 0u);  // DSLICE_ID
        EXPECT_EQ(Bits(b, pos, 13 + g), static_cast<uint64_t>(tune));
        // The left offset is negative and stored in two's complement: -50 in 8 bits is 206, and
        // -100 in 9 bits is 412.
        EXPECT_EQ(Bits(b, pos, 8 + g), static_cast<uint64_t>((-half) & ((1 << (8 + g)) - 1)));
        EXPECT_EQ(Bits(b, pos, 8 + g), static_cast<uint64_t>(half));
        EXPECT_EQ(Bits(b, pos, 2), 0u);
        EXPECT_EQ(Bits(b, pos, 1), static_cast<uint64_t>(c.type));
        // Only a slice of type 1 has this bit for the form of its FECFrame header.
        if (c.type) {
            EXPECT_EQ(Bits(b, pos, 1), 0u);
        }
        pos += 2;
        EXPECT_EQ(Bits(b, pos, 8), 1u);  // NUM_PLP
        EXPECT_EQ(Bits(b, pos, 8), 7u);
        pos += 1;
        EXPECT_EQ(Bits(b, pos, 2), 2u);
        EXPECT_EQ(Bits(b, pos, 5), 3u);
        // The PLP start and the 7 bits for frame length, modulation and code rate are present only
        // in slices of type 0. Type 1 moves on to the next field directly.
        if (!c.type) {
            pos += 14;  // PLP_START
            EXPECT_EQ(Bits(b, pos, 1), 1u);
            EXPECT_EQ(Bits(b, pos, 3), 2u);
            EXPECT_EQ(Bits(b, pos, 3), 2u);
        }
        EXPECT_EQ(Bits(b, pos, 1), 0u);
        EXPECT_EQ(Bits(b, pos, 16), 0x0102u);
        EXPECT_EQ(Bits(b, pos, 16), 0x0304u);
        EXPECT_EQ(Bits(b, pos, 16), 0u);
        EXPECT_EQ(Bits(b, pos, 13 + g), 3u);
        EXPECT_EQ(Bits(b, pos, 8 + g), 1u);
        pos += 8;
        EXPECT_EQ(Bits(b, pos, 1), 0u);  // RESERVED_TONES
        EXPECT_EQ(Bits(b, pos, 1), 1u);
        EXPECT_EQ(Bits(b, pos, 4), 9u);
        EXPECT_EQ(Bits(b, pos, 11), 0u);
        EXPECT_EQ(want_bits - pos, 32 + (pos & 1));  // one padding bit before the CRC when odd
        // the L1 header signals L1_INFO_SIZE and the TI mode
        const std::vector<const Event*> h = rig.Of(9);
        ASSERT_FALSE(h.empty());
        // The size leaves out the CRC and counts in pairs of bits, and the two lowest bits hold
        // the interleaving mode, here 0. A record of 154 bits would give 61 << 2 = 244.
        EXPECT_EQ((h[0]->data[0] << 8 | h[0]->data[1]), ((want_bits - 32) / 2) << 2);
    }
}

TEST(Dvbc2ModulatorTest, ReedMullerHeaderCodeHasDistanceEightAndTheCellsFollowItsBits)
{
    std::vector<uint32_t> seen;
    seen.reserve(65536);
    int min_weight = 32;
    // Header 0 is left out because its code word is all zeros. In a linear code the smallest
    // weight of the others equals the smallest distance between two words.
    for (int h = 1; h < 65536; ++h) {
        const uint32_t c = dvbc2_rm_encode(h);
        min_weight = std::min(min_weight, __builtin_popcount(c));
        seen.push_back(c);
    }
    EXPECT_EQ(min_weight, 8);
    // std::unique removes only neighbouring duplicates, so the words have to be sorted first.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());

    for (const int h : {0x0080, 0x1234, 0xFFFF}) {
        const uint32_t c = dvbc2_rm_encode(h);
        const uint32_t d = ((c >> 2) | (c << 30)) ^ 0x1D8D3BF3u;
        sigmd_cf32 q[32], he[16];
        dvbc2_encode_header(q, h, 0, 1.0f);
        dvbc2_encode_header(he, h, 1, 1.0f);
        for (int i = 0; i < 32; ++i) {
            // A one bit is negative; the upper branch is on the real axis and the rotated, masked
            // branch on the imaginary axis.
            EXPECT_EQ(q[i].re < 0, ((c >> (31 - i)) & 1) != 0);
            EXPECT_EQ(q[i].im < 0, ((d >> (31 - i)) & 1) != 0);
            EXPECT_NEAR(std::hypot(q[i].re, q[i].im), 1.0, 1e-6);
        }
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(he[i].re < 0, ((c >> (31 - 2 * i)) & 1) != 0);
            // The levels are about 0.316 and 0.949, so 0.5 separates them.
            EXPECT_EQ(std::fabs(he[i].re) < 0.5f, ((d >> (31 - 2 * i)) & 1) != 0);  // inner level
            EXPECT_EQ(he[i].im < 0, ((c >> (30 - 2 * i)) & 1) != 0);
        }
    }
}

TEST(Dvbc2ModulatorTest, TypeTwoHeadersOncePerGroupAndDummyGroupsWhenInputIsLate)
{
    Rig rig(1);
    dvbc2_plp_params a = TsPlp(4, 1, 2, 0), b = TsPlp(5, 3, 4, 1);
    // One extra frame makes a group of two FECFrames share a single header.
    a.extra_frames = 1;
    a.ts_rate = {1000000, 1};  // paced: slower than the slice, so dummy groups fill in
    b.ts_rate = {1500000, 1};
    rig.Slice(142, -100, 100, 1, {a, b});
    Mod s(dvbc2_modulate_init(rig.Params()));
    ASSERT_TRUE(s);
    ASSERT_EQ(dvbc2_get_stream_count(&rig.p), 2);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(4000);
    for (size_t at = 0; at < ts.size(); at += 188 * 8)
        for (int stream = 0; stream < 2; ++stream) {
            const uint8_t* d = ts.data() + at;
            int left = 188 * 8;
            // A write may take only part of the block, so the rest is offered again. When nothing
            // is taken, the remainder of this block is given up for this stream and the next one
            // gets its turn.
            while (left > 0) {
                const int n = dvbc2_modulate_write(s.get(), stream, d, left);
                ASSERT_GE(n, 0);
                if (n == 0)
                    break;
                d += n;
                left -= n;
            }
        }
    std::map<int, int> frames, headers;
    int dummy = 0;
    for (const Event& e : rig.events) {
        // The low byte of the id holds the PLP.
        if (e.code == 3)
            ++frames[e.id & 0xFF];
        if (e.code == 7) {
            // The first byte of the header is the PLP id and the second describes the coding.
            // 0x0080 names PLP 0, which this configuration does not contain, so it marks a dummy
            // group.
            const int h = e.data[0] << 8 | e.data[1];
            if (h == 0x0080)
                ++dummy;  // PLP 0, 64800 bits, modulation 0, rate 0
            else
                ++headers[h >> 8];
        }
    }
    ASSERT_GT(frames[4], 2);
    ASSERT_GT(frames[5], 0);
    // PLP 4 has one header for two frames, and the integer division drops a group whose second
    // frame is still to come. PLP 5 has no extra frames and therefore one header per frame.
    EXPECT_EQ(headers[4], frames[4] / 2);
    EXPECT_EQ(headers[5], frames[5]);
    EXPECT_GT(dummy, 0);
}

TEST(Dvbc2ModulatorTest, RefusedWritesResumeWhereTheyStopped)
{
    // Two fill-mode slices: one fills and waits for the other, refusing its packets.
    Rig rig(1);
    rig.Slice(142, -142, -1, 0, {TsPlp(1, 2, 2, 1)});
    rig.Slice(142, 0, 141, 0, {TsPlp(2, 2, 2, 1)});
    Mod s(dvbc2_modulate_init(rig.Params()));
    ASSERT_TRUE(s);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(3000);
    size_t at[2] = {0, 0};
    bool refused = false;
    // The limit of 200 rounds ends the test with a failure, and not in an endless loop, if the two
    // slices should ever block each other.
    for (int round = 0; round < 200 && rig.Of(5).size() < 40; ++round)
        for (int stream = 0; stream < 2; ++stream) {
            const int want = 188 * 50;
            const int n = dvbc2_modulate_write(s.get(), stream, ts.data() + at[stream], want);
            ASSERT_GE(n, 0);
            // A result smaller than the request is the sign of refusal. The offset moves by the
            // accepted bytes alone, so the next round repeats exactly what was left.
            refused = refused || n < want;
            at[stream] += static_cast<size_t>(n);
        }
    EXPECT_TRUE(refused);
    // stream 0's baseband frames carry the packets gap-free: a zero byte, then per
    // packet its 187 bytes after the sync byte and a CRC-8
    std::vector<uint8_t> field;
    for (const Event* e : rig.Of(0)) {
        if ((e->id & 0xFF) != 1)
            continue;
        // Bytes 4 and 5 give the length of the data field in bits. The field follows the 10-byte
        // header, and what lies behind it is padding.
        const int dfl = e->data[4] << 8 | e->data[5];
        field.insert(field.end(), e->data.begin() + 10, e->data.begin() + 10 + dfl / 8);
    }
    // The leading zero byte is taken off before dividing, and a packet cut off at the end is
    // dropped by the integer division. Packets may cross from one frame into the next, which is
    // why the fields were joined first.
    const size_t packets = (field.size() - 1) / 188;
    ASSERT_GT(packets, 50u);
    // No more packets may come out than the modulator said it had taken.
    ASSERT_LE(packets, at[0] / 188);
    for (size_t k = 0; k < packets; ++k)
        ASSERT_EQ(std::memcmp(&field[1 + 188 * k], &ts[188 * k + 1], 187), 0) << k;
}

TEST(Dvbc2ModulatorTest, CallerErrorsAndQueries)
{
    Rig rig(1);
    // Both PLPs have id 9 and lie in different slices, which makes them one bundle.
    dvbc2_plp_params bundled1 = TsPlp(9, 2, 2, 1), bundled2 = TsPlp(9, 2, 2, 1);
    bundled1.plp_bundled = bundled2.plp_bundled = 1;
    bundled1.issyi = bundled2.issyi = 1;
    bundled1.bufs = bundled2.bufs = 2000000;
    rig.Slice(142, -142, -1, 1, {bundled1});
    rig.Slice(142, 0, 141, 1, {bundled2, TsPlp(3, 1, 1, 1)});
    const dvbc2_params* p = rig.Params();
    EXPECT_EQ(dvbc2_get_stream_count(p), 2);  // the bundle is one stream
    Mod s(dvbc2_modulate_init(p));
    ASSERT_TRUE(s);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(4);
    // With two streams only the indices 0 and 1 are valid; both sides of that range are tried.
    EXPECT_EQ(dvbc2_modulate_write(s.get(), 2, ts.data(), 188), -1);
    EXPECT_EQ(dvbc2_modulate_write(s.get(), -1, ts.data(), 188), -1);
    EXPECT_EQ(dvbc2_modulate_write(s.get(), 1, ts.data(), 188), 188);

    // 204-byte input: 188/204 of the 188-byte ratio, exactly once, derived or given
    for (const int64_t rate : {int64_t(0), int64_t(1500000)}) {
        Rig r(1);
        dvbc2_plp_params q = TsPlp(1, 2, 2, 1);
        q.ts_rate = {rate, 1};
        r.Slice(142, -100, 100, 1, {q});
        frac64 f188, f204;
        ASSERT_EQ(dvbc2_get_stream_ratio(&f188, 0, r.Params()), 0);
        // Only the input format changes between the two queries, so their quotient isolates the
        // effect of the packet length, about 0.9216.
        r.p.h.input_format = 9;
        ASSERT_EQ(dvbc2_get_stream_ratio(&f204, 0, r.Params()), 0);
        EXPECT_NEAR(double(f204.num) / double(f204.den) / (double(f188.num) / double(f188.den)), 188.0 / 204.0, 1e-9);
        EXPECT_EQ(dvbc2_get_stream_ratio(&f188, 1, r.Params()), -1);
    }
    frac64 sr;
    ASSERT_EQ(dvbc2_get_sample_rate(&sr, p), 0);
    // The rate is 64 / 7 MHz, about 9.14 MHz. Multiplying crosswise keeps the comparison in
    // integers and free of rounding.
    EXPECT_EQ(sr.num * 7, 64000000 * sr.den);

    // the public counters need a handle of this class
    sigmd_mod_handle other{};
    dvbc2_mod_info info{};
    EXPECT_EQ(dvbc2_mod_get_info(&other, &info), -1);
    // This handle is put together by hand around the running modulator. It does not own it; the
    // smart pointer above still ends it.
    sigmd_mod_handle mine{};
    mine.cls = &dvbc2_modulator;
    mine.instance = s.get();
    EXPECT_EQ(dvbc2_mod_get_info(&mine, &info), 0);

    // reserved tones, whose positions are missing, are refused at open
    rig.p.reserved_tones = 1;
    // Wrapping the result means that a modulator which opened against expectation would be
    // released too.
    EXPECT_FALSE(Mod(dvbc2_modulate_init(&rig.p)));
}

}  // namespace

namespace {

// State shared between the test and its record callback: the number of the next record and what
// the modulator passed in on its calls.
struct GseSource {
    uint32_t next = 0;
    int tag = -1;
    int64_t last_time = -1, den = 0;
    bool time_backwards = false;
};

TEST(Dvbc2ModulatorTest, GsePlpPullsRecordsIntoItsFrames)
{
    Rig rig(1);
    dvbc2_plp_params g{};
    g.plp_id = 6;
    g.plp_type = 2;
    g.payload_type = 2;
    g.label_type = 2;
    // The tag comes back as an argument of the callback, which is how a source can tell several
    // PLPs apart.
    g.gse_stream_tag = 77;
    g.fec_type = 0;
    g.modulation = 1;
    g.code_rate = 2;
    g.psisi_reprocessing = 1;
    rig.Slice(142, -100, 100, 1, {g});
    GseSource src;
    rig.p.gse_read_opaque = &src;
    // Called when the modulator wants another record. It returns the length written, or 0 when the
    // buffer is too small, and in that case the counter stays where it is, so no number is
    // skipped.
    rig.p.gse_read_cb = [](void* o, int tag, uint8_t* buf, int cap, const int64_t time[2]) {
        auto* s = static_cast<GseSource*>(o);
        s->tag = tag;
        // The time is a fraction, with the numerator in time[0] and the denominator in time[1].
        // The flag stays set once a numerator has been smaller than the one before.
        s->time_backwards = s->time_backwards || time[0] < s->last_time;
        s->last_time = time[0];
        s->den = time[1];
        const int len = 8 + 200;
        if (cap < len)
            return 0;
        std::memset(buf, 0, static_cast<size_t>(len));
        buf[0] = 0x08;  // protocol type
        // The record number goes in as four bytes, highest first, directly behind the 8 leading
        // bytes, and the rest is filled with a pattern that depends on it.
        for (int k = 0; k < 4; ++k)
            buf[8 + k] = static_cast<uint8_t>(s->next >> (24 - 8 * k));
        for (int k = 12; k < len; ++k)
            buf[k] = static_cast<uint8_t>(s->next + k);
        ++s->next;
        return len;
    };
    const dvbc2_params* p = rig.Params();
    // A PLP that pulls its own records needs no input stream.
    EXPECT_EQ(dvbc2_get_stream_count(p), 0);
    Mod s(dvbc2_modulate_init(p));
    ASSERT_TRUE(s);
    // Writes without data only drive the modulator forward; its input comes from the callback.
    for (int i = 0; i < 200 && rig.Of(5).size() < 20; ++i)
        ASSERT_EQ(dvbc2_modulate_write(s.get(), 0, nullptr, 0), 0);
    ASSERT_GE(rig.Of(5).size(), 20u);
    EXPECT_EQ(src.tag, 77);
    EXPECT_EQ(src.den, 64000000);
    EXPECT_FALSE(src.time_backwards);
    // every record's counter shows up in the frames, in order
    std::vector<uint8_t> all;
    for (const Event* e : rig.Of(0))
        if ((e->id & 0xFF) == 6)
            all.insert(all.end(), e->data.begin() + 10, e->data.end());
    ASSERT_GT(src.next, 20u);
    size_t at = 0;
    // The last two records may not have reached a frame yet and are left out.
    for (uint32_t n = 0; n + 2 < src.next; ++n) {
        // The record number and the first two pattern bytes: record 5 is searched for as 0, 0, 0,
        // 5, 17, 18.
        const uint8_t want[6] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8),  static_cast<uint8_t>(n),
                                 static_cast<uint8_t>(n + 12),  static_cast<uint8_t>(n + 13)};
        const auto it = std::search(all.begin() + static_cast<std::ptrdiff_t>(at), all.end(), want, want + 6);
        ASSERT_NE(it, all.end()) << n;
        // The next search begins one byte after this hit, so a record that came out too early
        // would not be found.
        at = static_cast<size_t>(it - all.begin()) + 1;
    }
}

}  // namespace

namespace {

TEST(Dvbc2ModulatorTest, L1UpdatesSwitchASliceOffAndAGapSliceCoversIt)
{
    Rig rig(1);
    rig.Slice(142, -142, -1, 0, {TsPlp(1, 2, 2, 1)});
    dvbc2_plp_params idle = TsPlp(2, 2, 2, 1);
    // The PLP has no input of its own, so only stream 0 has to be fed.
    idle.plp_no_data = 1;
    rig.Slice(142, 0, 100, 1, {idle});
    const int32_t on[1] = {1};
    const dvbc2_l1_update_dslice both[2] = {{1, -142, -1, on}, {1, 0, 100, on}};
    const dvbc2_l1_update_dslice first_only[2] = {{1, -142, -1, on}, {0, 0, 100, on}};
    // The first update lasts two frames with both slices on. The second lasts one frame, turns the
    // second slice off and sets the tail flag.
    const dvbc2_l1_update updates[2] = {{2, both, 0}, {1, first_only, 1}};
    rig.p.nb_l1_updates = 2;
    rig.p.l1_updates = updates;
    const dvbc2_params* p = rig.Params();
    ASSERT_EQ(dvbc2_check_params(nullptr, p), 0);
    Mod s(dvbc2_modulate_init(p));
    ASSERT_TRUE(s);
    // Five whole frames and the start of a sixth give the six L1 records needed for two rounds of
    // the cycle.
    RunFrames(rig, s.get(), 5);
    // NUM_DSLICE, the change counter and the tail flag frame by frame: 2 frames of the
    // first update, 1 of the second, cyclically
    const std::vector<const Event*> l1 = rig.Of(12);
    ASSERT_GE(l1.size(), 6u);
    // The counter gives the number of frames until the next change: 2 and 1 during the first
    // update, then 1 during the second.
    const int want_slices[6] = {2, 2, 1, 2, 2, 1}, want_counter[6] = {2, 1, 1, 2, 1, 1}, want_flag[6] = {0, 0, 1, 0, 0, 1};
    for (size_t f = 0; f < 6; ++f) {
        SCOPED_TRACE(f);
        // The fields before the change counter take 84 bits.
        int pos = 16 + 16 + 24 + 16 + 2 + 10;
        EXPECT_EQ(Bits(l1[f]->data, pos, 8), static_cast<uint64_t>(want_counter[f]));
        EXPECT_EQ(Bits(l1[f]->data, pos, 8), static_cast<uint64_t>(want_slices[f]));
        dvbc2_l1_part2 r;
        ASSERT_EQ(c2_l1_parse(&r, l1[f]->data.data(), l1[f]->count), 0);
        EXPECT_EQ(r.tail_flag, want_flag[f]);
        c2_l1_free_arrays(&r);
    }
    // while the second slice is off its spectrum still carries cells (a gap slice)
    std::vector<const Event*> sym = rig.Of(5);
    std::vector<size_t> starts;
    for (size_t i = 0; i < sym.size(); ++i)
        if (sym[i]->first)
            starts.push_back(i);
    ASSERT_GE(starts.size(), 3u);
    // 20 symbols into the third frame, the one whose L1 lists a single slice.
    const auto* c = reinterpret_cast<const std::complex<float>*>(sym[starts[2] + 20]->data.data());
    int nonzero = 0;
    // The second slice reaches from unit 142 to unit 242, at 12 carriers each, so 1199 carriers
    // are looked at. More than 1080 of them have to be non-zero, which leaves room for some empty
    // ones.
    for (int k = 142 * 12 + 1; k < 242 * 12; ++k)
        nonzero += std::norm(c[k]) > 0;
    EXPECT_GT(nonzero, 90 * 12);
}

}  // namespace

namespace {

TEST(Dvbc2ModulatorTest, ReceiverBufferCountersThroughTheHandle)
{
    struct Case {
        int bufs, ts_delay;
        bool overflows, underflows;
    };
    // Receiver buffer = bits sent before a frame - bits the receiver has played out
    // ts_delay after their arrival. No delay: it runs dry; a delay with a tiny buffer:
    // it overflows; with a big one: neither; a delay beyond the run: nothing counted.
    const Case cases[] = {{20000, 0, false, true},
                          {20000, 200000, true, false},
                          {100000000, 200000, false, false},
                          {20000, 1 << 30, false, false}};
    for (const Case& c : cases) {
        // The sum of both settings tells the cases apart, and even 20000 + 2^30 fits into an int.
        SCOPED_TRACE(c.bufs + c.ts_delay);
        Rig rig(1);
        dvbc2_plp_params q = TsPlp(1, 2, 2, 1);
        q.issyi = 1;
        q.bufs = c.bufs;
        q.ts_delay = c.ts_delay;
        // The input is paced, so the time at which bits are played out is defined by this rate.
        q.ts_rate = {2000000, 1};
        rig.Slice(142, -100, 100, 1, {q});
        sigmd_mod_handle* h = sigmd_mod_open(&dvbc2_modulator, rig.Params());
        ASSERT_NE(h, nullptr);
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(6000);
        for (size_t at = 0; at < ts.size();) {
            const int n = sigmd_mod_write(h, 0, ts.data() + at, 188 * 10);
            ASSERT_GE(n, 0);
            at += static_cast<size_t>(n);
            // A write that takes nothing would leave the position unchanged and repeat forever.
            if (n == 0)
                break;
        }
        dvbc2_mod_info info{};
        ASSERT_EQ(dvbc2_mod_get_info(h, &info), 0);
        // Only whether a counter moved is checked, not how far.
        EXPECT_EQ(info.overflows > 0, c.overflows);
        EXPECT_EQ(info.underflows > 0, c.underflows);
        // The counters are read while the handle is open; closing it comes last in each case.
        sigmd_mod_close(h);
    }
}

}  // namespace

namespace {

TEST(Dvbc2ModulatorTest, ModcodScheduleCyclesHeadersAndFrameLengths)
{
    Rig rig(1);
    // Frame length, modulation and code rate come first in an entry, and the last number says how
    // often it is used before the next one takes over: two rounds of the first, one of the second.
    const dvbc2_modcod_entry schedule[2] = {{1, 1, 2, 0, 2}, {0, 3, 4, 0, 1}};
    dvbc2_plp_params q = TsPlp(8, 1, 2, 1);
    q.nb_modcods = 2;
    q.modcods = schedule;
    q.ts_rate = {1500000, 1};
    rig.Slice(142, -100, 100, 1, {q});
    Mod s(dvbc2_modulate_init(rig.Params()));
    ASSERT_TRUE(s);
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(8000);
    for (size_t at = 0; at < ts.size();) {
        const int n = dvbc2_modulate_write(s.get(), 0, ts.data() + at, 188 * 10);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        at += static_cast<size_t>(n);
    }
    // headers of PLP 8 and its frames' lengths follow the schedule: 2 x (64800, 16-QAM,
    // 3/4), 1 x (16200, 256-QAM, 5/6), ...
    std::vector<int> headers;
    for (const Event* e : rig.Of(7)) {
        const int h = e->data[0] << 8 | e->data[1];
        // Dummy groups carry PLP 0 and would disturb the pattern, so only headers of PLP 8 are
        // kept.
        if (h >> 8 == 8)
            headers.push_back(h & 0xFF);
    }
    std::vector<int> lengths;
    for (const Event* e : rig.Of(0))
        if ((e->id & 0xFF) == 8)
            lengths.push_back(e->count);
    ASSERT_GE(headers.size(), 9u);
    // Bit 7 is the frame length, the modulation starts at bit 4 and the code rate at bit 1, which
    // gives 0x94, 0x94 and 0x38.
    const int want_header[3] = {1 << 7 | 1 << 4 | 2 << 1, 1 << 7 | 1 << 4 | 2 << 1, 0 << 7 | 3 << 4 | 4 << 1};
    const int want_bytes[3] = {48408 / 8, 48408 / 8, 13152 / 8};  // K_bch of 64800 3/4 and 16200 5/6
    // The cycle has three steps, so k % 3 selects the expected entry; nine headers are at least
    // three full rounds. Header k and baseband frame k belong together because there are no extra
    // frames.
    for (size_t k = 0; k < headers.size(); ++k) {
        EXPECT_EQ(headers[k], want_header[k % 3]) << k;
        EXPECT_EQ(lengths[k], want_bytes[k % 3]) << k;
    }
}

}  // namespace
