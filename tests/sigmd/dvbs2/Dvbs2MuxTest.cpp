#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mux.h"
#include "mod/multi_mod.h"
#include "support/ChannelTestUtil.h"
#include "sigmd/dvbs2/Dvbs2Receiver.h"
#include "support/TsPackets.h"

namespace {

using namespace dvbs2test;

struct Records {
    std::vector<std::vector<uint8_t>> records;
};

void CollectRecord(void* opaque, const void* data, int length, const void*)
{
    auto* r = static_cast<Records*>(opaque);
    const auto* b = static_cast<const uint8_t*>(data);
    r->records.emplace_back(b, b + length);
}

dvbs2_mux_stream_params Stream(const std::vector<dvbs2_modcod_entry>& schedule, int64_t rate, int isi = 0)
{
    dvbs2_mux_stream_params s{};
    s.rate = {rate, 1};
    s.isi = isi;
    s.ccm = 0;
    s.modcod_count = static_cast<int32_t>(schedule.size());
    s.modcods = schedule.data();
    return s;
}

dvbs2_mux_params MuxParams(const std::vector<dvbs2_mux_stream_params>& streams)
{
    dvbs2_mux_params p{};
    sigmd_mod_default_params(&dvbs2_mux_modulator, &p);
    p.stream_count = static_cast<int32_t>(streams.size());
    p.streams = streams.data();
    return p;
}

using Handle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

// Feeds every stream its packets in turn, a few at a time, as an application would,
// until all is taken or a round takes nothing (a stream that runs dry holds the
// others back).
Records RunMux(dvbs2_mux_params p, const std::vector<std::vector<uint8_t>>& inputs)
{
    Records out;
    p.h.opaque = &out;
    p.h.write_cb = CollectRecord;
    Handle h(sigmd_mod_open(&dvbs2_mux_modulator, &p));
    EXPECT_TRUE(h);
    if (!h)
        return out;
    std::vector<size_t> done(inputs.size(), 0);
    for (bool more = true; more;) {
        more = false;
        for (size_t s = 0; s < inputs.size(); ++s) {
            const size_t n = std::min<size_t>(188 * 4, inputs[s].size() - done[s]);
            if (n == 0)
                continue;
            const int taken = sigmd_mod_write(h.get(), static_cast<int>(s), inputs[s].data() + done[s], int(n));
            EXPECT_GE(taken, 0);
            done[s] += static_cast<size_t>(taken);
            more = more || taken > 0;
        }
    }
    return out;
}

int Counter(const std::vector<uint8_t>& r)
{
    return r[r[1] == 3 || r[1] == 7 ? 4 : 3];
}

TEST(Dvbs2Mux, SingleStreamRecordsCountTheSkippedDummyFrames)
{
    const std::vector<dvbs2_modcod_entry> schedule = {{8, 0, 0}};
    // 10 Mbit/s at 27.5 Msym/s: QPSK 1/2 frames leave room for dummy frames.
    const std::vector<dvbs2_mux_stream_params> streams = {Stream(schedule, 1250000)};
    const auto ts = kvtest::IndexedPackets(2000);
    const Records out = RunMux(MuxParams(streams), {ts});
    ASSERT_GT(out.records.size(), 50u);
    // Until the first frame is ready the dummy frames go out as records.
    int64_t symbols = 0, dummies = 0;
    size_t first = 0;
    while (first < out.records.size() && out.records[first].size() == 14)
        ++first;
    symbols += 3330 * int64_t(first);
    for (size_t i = first; i < out.records.size(); ++i) {
        const auto& r = out.records[i];
        ASSERT_EQ(r.size(), 4u + 4026u);
        EXPECT_EQ(r[0], 0xB8);
        EXPECT_EQ(r[1], 0x20);
        EXPECT_EQ(r[2], 0xFF);
        EXPECT_EQ(r[4] & 0x20, 0x20) << "single stream";
        if (i > first) {
            const int gap = (Counter(r) - Counter(out.records[i - 1]) - 1) & 255;
            ASSERT_LT(gap, 127);
            dummies += gap;
        }
        symbols += 32490;
    }
    symbols += 3330 * dummies;
    // The frames fill the time the packets take: 2000 packets at 188 x 27.5e6 / 1.25e6
    // symbols each, less what is still waiting in the builder and the queue.
    const double packet_symbols = 188.0 * 27.5e6 / 1.25e6;
    EXPECT_NEAR(double(symbols), 2000 * packet_symbols, 8 * 32490.0 + 8 * 4026 / 188 * packet_symbols);
    EXPECT_GT(dummies, 0);
}

TEST(Dvbs2Mux, ScheduleEntriesSetTheFrameLengthsInTurn)
{
    const std::vector<dvbs2_modcod_entry> schedule = {{8, 0, 2}, {36, 1, 1}};
    const std::vector<dvbs2_mux_stream_params> streams = {Stream(schedule, 3000000)};
    const Records out = RunMux(MuxParams(streams), {kvtest::IndexedPackets(1500)});
    std::vector<size_t> data_records;
    for (const auto& r : out.records) {
        if (r.size() > 15)
            data_records.push_back(r.size());
    }
    ASSERT_GE(data_records.size(), 9u);
    for (size_t i = 0; i < data_records.size(); ++i)
        EXPECT_EQ(data_records[i], i % 3 == 2 ? 4u + 5380u : 4u + 4026u) << i;
    // 16APSK 2/3 with pilots: PLS code 73, rotated left.
    for (const auto& r : out.records) {
        if (r.size() == 4u + 5380u) {
            EXPECT_EQ(r[1], (2 * 36 + 1) << 1);
        }
    }
}

TEST(Dvbs2Mux, DummyFramesAreSentEveryHundredTwentySeventhOrAllAsVlsnr)
{
    const std::vector<dvbs2_modcod_entry> schedule = {{8, 0, 0}};
    // 2 kB/s: about 2600 dummy frames pass between two packets.
    const std::vector<dvbs2_mux_stream_params> streams = {Stream(schedule, 2000)};
    for (int vlsnr : {0, 1}) {
        SCOPED_TRACE(vlsnr);
        dvbs2_mux_params p = MuxParams(streams);
        p.vlsnr_dummy = vlsnr;
        const Records out = RunMux(p, {kvtest::IndexedPackets(30)});
        std::vector<const std::vector<uint8_t>*> dummies;
        for (const auto& r : out.records) {
            if (r.size() < 16)
                dummies.push_back(&r);
        }
        ASSERT_GT(dummies.size(), 20u);
        for (size_t i = 0; i < dummies.size(); ++i) {
            const auto& r = *dummies[i];
            const std::vector<uint8_t> head =
                vlsnr ? std::vector<uint8_t>{0xB8, 7, 12, 0xFF} : std::vector<uint8_t>{0xB8, 0, 0xFF};
            ASSERT_EQ(r.size(), head.size() + 11);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), r.begin()));
            EXPECT_TRUE(std::all_of(r.end() - 10, r.end(), [](uint8_t b) { return b == 0; }));
            if (i > 0 && dummies[i - 1] + 1 == dummies[i]) {
                EXPECT_EQ((Counter(r) - Counter(*dummies[i - 1])) & 255, vlsnr ? 1 : 127);
            }
        }
    }
}

// A stream with ISSY in normal mode: the first two user packets of its first frame
// carry BUFS and BUFSTAT (CRC-8 recomputed), every other packet its ISCR; the stream
// still comes back byte-exact.
TEST(Dvbs2Mux, IssyStreamCarriesBufsAndBufstatInItsFirstFrameOnly)
{
    const std::vector<dvbs2_modcod_entry> schedule = {{8, 0, 0}};
    std::vector<dvbs2_mux_stream_params> streams = {Stream(schedule, 1250000)};
    streams[0].issyi = 1;
    streams[0].bufs = 2000000;  // unit 3 (8 Kbits), value 245
    streams[0].delay = 50000;
    const auto ts = kvtest::IndexedPackets(600);
    Records out;
    dvbs2_mux_params p = MuxParams(streams);
    p.h.opaque = &out;
    p.h.write_cb = CollectRecord;
    Handle h(sigmd_mod_open(&dvbs2_mux_modulator, &p));
    ASSERT_TRUE(h);
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, ts.data(), int(ts.size())), int(ts.size()));
    dvbs2_mux_status status{};
    ASSERT_EQ(dvbs2_mux_get_status(h.get()->instance, 0, &status), 0);
    EXPECT_EQ(dvbs2_mux_get_status(h.get()->instance, 1, &status), -1);
    EXPECT_EQ(status.bufstat_valid, 1);
    EXPECT_LE(status.bufstat_min, status.bufstat_max);

    std::vector<std::vector<uint8_t>> frames;
    for (const auto& r : out.records)
        if (r.size() > 15)
            frames.emplace_back(r.begin() + 4, r.end());
    ASSERT_GE(frames.size(), 5u);
    constexpr int kUpl = 190;  // 187 bytes, 2 ISSY bytes, CRC-8
    for (size_t f = 0; f < 2; ++f) {
        const auto& bb = frames[f];
        EXPECT_EQ(bb[0] & 0x08, 0x08) << "ISSYI";
        EXPECT_EQ(bb[2] << 8 | bb[3], 8 * kUpl);
        const size_t first = 10 + size_t(bb[7] << 8 | bb[8]) / 8 + 1;
        const uint8_t* issy0 = &bb[first + 187];
        const uint8_t* issy1 = &bb[first + kUpl + 187];
        if (f == 0) {
            EXPECT_EQ(issy0[0], 0xCC);
            EXPECT_EQ(issy0[1], 245);
            EXPECT_EQ(issy1[0] & 0xE0, 0xE0) << "BUFSTAT";
        } else {
            EXPECT_EQ(issy0[0] & 0x80, 0) << "ISCRshort";
            EXPECT_EQ(issy1[0] & 0x80, 0) << "ISCRshort";
        }
    }
    const std::vector<uint8_t> back = BbframesToTs(frames);
    ASSERT_GE(back.size(), 400u * 188u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), ts.begin()));
}

TEST(Dvbs2Mux, InfoQueryCopiesTheBufferEventCountersOfAMuxOnly)
{
    // A receiver buffer far too small for the stream's rate: BUFSTAT hits its limits.
    const std::vector<dvbs2_modcod_entry> schedule = {{8, 0, 0}};
    std::vector<dvbs2_mux_stream_params> streams = {Stream(schedule, 1250000)};
    streams[0].issyi = 1;
    streams[0].bufs = 4096;
    streams[0].delay = 1000;
    const auto ts = kvtest::IndexedPackets(600);
    Records out;
    dvbs2_mux_params p = MuxParams(streams);
    p.h.opaque = &out;
    p.h.write_cb = CollectRecord;
    Handle h(sigmd_mod_open(&dvbs2_mux_modulator, &p));
    ASSERT_TRUE(h);
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, ts.data(), int(ts.size())), int(ts.size()));
    dvbs2_mux_status status{};
    ASSERT_EQ(dvbs2_mux_get_status(h.get()->instance, 0, &status), 0);
    EXPECT_GT(status.bufstat_clamped + status.bufstat_raised, 0);
    uint64_t info[2] = {~0ull, ~0ull};
    ASSERT_EQ(multi_mod_get_info(h.get(), info), 0);
    EXPECT_EQ(info[0], uint64_t(status.bufstat_clamped));
    EXPECT_EQ(info[1], uint64_t(status.bufstat_raised));

    sigmd_mod_handle other{};
    other.cls = &multi_modulator;
    EXPECT_EQ(multi_mod_get_info(&other, info), -1);
}

TEST(Dvbs2Mux, OpenRefusesBadStreamsAndSchedules)
{
    struct Case {
        const char* what;
        std::vector<dvbs2_modcod_entry> schedule;
        int stream_count;
        int rolloff;
    };
    const Case cases[] = {
        {"no stream", {{8, 0, 0}}, 0, 2},
        {"257 streams", {{8, 0, 0}}, 257, 2},
        {"roll-off 6", {{8, 0, 0}}, 1, 6},
        {"empty schedule", {}, 1, 2},
        {"MODCOD 1", {{1, 0, 0}}, 1, 2},
        {"invalid row 23", {{8, 0, 1}, {23, 0, 1}}, 1, 2},
        {"VL-SNR dummy", {{129, 0, 0}}, 1, 2},
        {"MODCOD 133", {{133, 0, 0}}, 1, 2},
        {"pilots 2", {{8, 2, 0}}, 1, 2},
        {"negative frames", {{8, 0, -1}}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<dvbs2_mux_stream_params> streams(257, Stream(c.schedule, 1000000));
        dvbs2_mux_params p = MuxParams(streams);
        p.stream_count = c.stream_count;
        p.rolloff = c.rolloff;
        Records out;
        p.h.opaque = &out;
        p.h.write_cb = CollectRecord;
        EXPECT_EQ(sigmd_mod_open(&dvbs2_mux_modulator, &p), nullptr);
    }
    {
        // the second stream's schedule is refused once the first stream is built
        const std::vector<dvbs2_modcod_entry> ok = {{8, 0, 0}}, bad = {{1, 0, 0}};
        std::vector<dvbs2_mux_stream_params> two = {Stream(ok, 1000000), Stream(bad, 1000000)};
        dvbs2_mux_params p = MuxParams(two);
        Records out;
        p.h.opaque = &out;
        p.h.write_cb = CollectRecord;
        EXPECT_EQ(dvbs2_mux_modulator.open(&p), nullptr);
        two[1] = two[0];
        void* both = dvbs2_mux_modulator.open(&p);
        EXPECT_NE(both, nullptr);
        dvbs2_mux_modulator.close(both);
    }
    frac64 r{};
    const std::vector<dvbs2_modcod_entry> good = {{8, 0, 0}};
    const std::vector<dvbs2_mux_stream_params> streams = {Stream(good, 1000000)};
    const dvbs2_mux_params p = MuxParams(streams);
    EXPECT_EQ(sigmd_mod_get_stream_rate(&dvbs2_mux_modulator, &r, 1, &p), -1);
    ASSERT_EQ(dvbs2_mux_modulator.stream_rate(&r, 0, &p), 0);
    EXPECT_EQ(r.num, 55);
    EXPECT_EQ(r.den, 2);
}

// Two streams through the mux and the modulator's mode 2: the PL frames decode to
// the mux's records, dummy frames fill the counter gaps, and each stream's TS
// comes back byte-exact.
TEST(Dvbs2Mux, TwoStreamsComeBackThroughTheModulator)
{
    const std::vector<dvbs2_modcod_entry> a = {{8, 1, 0}};
    const std::vector<dvbs2_modcod_entry> b = {{3, 0, 1}, {45, 1, 1}};
    const std::vector<dvbs2_mux_stream_params> streams = {Stream(a, 1000000, 1), Stream(b, 200000, 7)};
    const dvbs2_mux_params mp = MuxParams(streams);
    const auto ts_a = kvtest::IndexedPackets(400);
    auto ts_b = kvtest::IndexedPackets(80);
    for (size_t i = 0; i < ts_b.size(); i += 188)
        ts_b[i + 5] ^= 0x5A;  // a stream of its own
    const Records mux = RunMux(mp, {ts_a, ts_b});
    ASSERT_GT(mux.records.size(), 20u);

    std::vector<uint8_t> bytes;
    for (const auto& r : mux.records)
        bytes.insert(bytes.end(), r.begin(), r.end());
    // Enough records to fill the modulator's synchronisation ring.
    while (bytes.size() < 20000)
        for (const auto& r : mux.records)
            bytes.insert(bytes.end(), r.begin(), r.end());
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 6, 0);
    p.input_mode = 2;
    const Frames pl = Modulate(p, bytes);

    // Walk the records in their order: counter gaps become dummy frames.
    std::map<int, std::vector<std::vector<uint8_t>>> by_isi;
    size_t f = 0;
    int previous = -1;
    for (const auto& r : mux.records) {
        if (f >= pl.frames.size())
            break;
        const int c = Counter(r);
        if (previous >= 0)
            for (int gap = (c - previous - 1) & 255; gap > 0; --gap, ++f) {
                ASSERT_EQ(pl.frames[f].size(), 3330u * sizeof(cf)) << f;
            }
        previous = c;
        const std::vector<cf> s = Symbols(pl.frames[f++]);
        if (r.size() == 14)
            continue;
        const int code = (r[1] >> 1) | ((r[1] & 1) << 7);
        const int modcod = code >> 1, pilots = code & 1;
        std::vector<uint8_t> bb = DecodeFrame(s, modcod, pilots, 0.5f, 5);
        ASSERT_EQ(bb.size(), r.size() - 4);
        ASSERT_TRUE(std::equal(bb.begin(), bb.end(), r.begin() + 4));
        by_isi[bb[1]].push_back(bb);
    }
    ASSERT_EQ(by_isi.size(), 2u);
    const std::vector<uint8_t> back_a = BbframesToTs(by_isi[1]);
    const std::vector<uint8_t> back_b = BbframesToTs(by_isi[7]);
    ASSERT_GT(back_a.size(), 100u * 188u);
    ASSERT_GT(back_b.size(), 20u * 188u);
    EXPECT_TRUE(std::equal(back_a.begin(), back_a.end(), ts_a.begin()));
    EXPECT_TRUE(std::equal(back_b.begin(), back_b.end(), ts_b.begin()));
}

} // namespace

namespace {

struct RawOut {
    std::vector<std::vector<uint8_t>> frames;  // the baseband frames of the raw records
    int errors = 0;
};

void CollectRawFrame(void* opaque, int, const uint8_t* data, int length, int error, const time_stamp*)
{
    auto* r = static_cast<RawOut*>(opaque);
    r->errors += error;
    r->frames.emplace_back(data + 4, data + length);
}

// The mux's records as input mode 1 records: the PLS byte in that mode's bit order,
// no counter.
std::vector<uint8_t> AsModeOne(const std::vector<uint8_t>& r)
{
    const int b = (r[1] >> 1) | ((r[1] & 1) << 7);
    std::vector<uint8_t> out = {0xB8, static_cast<uint8_t>((b & 0x80) | ((b & 3) << 5) | ((b >> 2) & 0x1F))};
    out.insert(out.end(), r.begin() + (r[1] == 3 || r[1] == 7 ? 5 : 4), r.end());
    return out;
}

struct LinkCase {
    const char* name;
    int input_mode;  // 1: one stream's ACM records, 2: the mux's VCM records
    int vlsnr_dummy;
    int first_modcod;  // VCM: the first stream's MODCOD (VL-SNR ones are followed, not decoded)
    int first_rate;    // VCM: its rate in bytes per second
    float es_n0_db;  // the hardest MODCOD's quasi-error-free figure + 1.5 dB
    float freq_offset;  // of the symbol rate
    std::vector<dvbs2_modcod_entry> acm = {};  // ACM: the stream's schedule, MODCODs all different
};

class Dvbs2MuxLinkTest : public ::testing::TestWithParam<LinkCase> {};

} // namespace

// The mux's frames through the modulator (input mode 1 or 2), the channel and the
// demodulator's raw records: after lock every data frame comes back in order, none
// fails, and each stream's TS is byte-exact.
TEST_P(Dvbs2MuxLinkTest, FramesComeBackThroughTheDemodulator)
{
    const LinkCase& c = GetParam();
    constexpr int kRate = 1000000;
    // ACM: one stream whose frames change MODCOD; VCM: two streams of their own MODCODs.
    const std::vector<dvbs2_modcod_entry> a = {{c.first_modcod, 0, 0}};
    const std::vector<dvbs2_modcod_entry> b = {{38, 1, 0}};
    std::vector<dvbs2_mux_stream_params> streams;
    std::vector<std::vector<uint8_t>> inputs;
    if (c.input_mode == 1) {
        streams = {Stream(c.acm, 180000)};
        inputs = {dvbt_test::IndexedStream(0, 2100)};
    } else {
        streams = {Stream(a, c.first_rate, 1), Stream(b, 80000, 2)};
        // The second stream carries ISSY (its first frame BUFS and BUFSTAT).
        streams[1].issyi = 1;
        streams[1].bufs = 2000000;
        streams[1].delay = 50000;
        inputs = {dvbt_test::IndexedStream(0, 920), dvbt_test::IndexedStream(5000, 1840)};
    }
    dvbs2_mux_params mp = MuxParams(streams);
    mp.symbol_rate = kRate;
    mp.vlsnr_dummy = c.vlsnr_dummy;
    const Records mux = RunMux(mp, inputs);
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> sent;
    int vlsnr_dummies = 0, vlsnr_frames = 0;
    for (const auto& r : mux.records) {
        const std::vector<uint8_t> record = c.input_mode == 1 ? AsModeOne(r) : r;
        bytes.insert(bytes.end(), record.begin(), record.end());
        const bool vlsnr = r[1] == 3 || r[1] == 7;
        vlsnr_dummies += vlsnr && r.size() == 15;
        vlsnr_frames += vlsnr && r.size() > 15;
        if (r.size() > 15 && !vlsnr)
            sent.emplace_back(r.begin() + 4, r.end());
    }
    ASSERT_GT(sent.size(), 40u);
    EXPECT_EQ(vlsnr_dummies > 20, c.vlsnr_dummy != 0);
    EXPECT_EQ(vlsnr_frames > 20, c.first_modcod >= 117);

    RawOut raw;
    dvbs2_demod_params dp{};
    sigmd_demod_default_params(dvbs2_demodulator, &dp);
    dp.h.opaque = &raw;
    dp.h.write_cb = CollectRawFrame;
    dp.symbol_rate = kRate;
    dp.output_mode = 2;
    dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 6, 0);
    p.input_mode = c.input_mode;
    p.h.shaping = 1;
    p.h.multi_output = 1;
    p.symbol_rate = kRate;
    p.pl_scrambling_code = 0;
    frac64 fs{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&dvbs2_modulator, &fs, &p), 0);
    dp.h.sample_rate = float(double(fs.num) / double(fs.den));
    sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close> demod(sigmd_demod_open(dvbs2_demodulator, &dp));
    ASSERT_TRUE(demod);
    p.h.opaque = demod.get();
    p.h.write_cb = channel_test::ToDemod;
    Handle mod(sigmd_mod_open(&dvbs2_modulator, &p));
    ASSERT_TRUE(mod);
    ASSERT_TRUE(channel_test::ApplyChannel(mod.get(), c.es_n0_db, {}, c.freq_offset * kRate, 0, dp.h.sample_rate));
    ASSERT_EQ(sigmd_mod_write(mod.get(), 0, bytes.data(), static_cast<int>(bytes.size())), int(bytes.size()));
    dvbs2_demod_info info{};
    dvbs2_demod_get_info(demod.get(), &info);

    // After lock every frame of every MODCOD comes back in order, dummy frames skipped.
    ASSERT_GT(raw.frames.size(), 15u);
    EXPECT_EQ(raw.errors, 0);
    EXPECT_EQ(info.fec.frames_failed, 0);
    EXPECT_EQ(info.locked, 1);
    EXPECT_NEAR(info.pl_mer_db, c.es_n0_db, 1.0f) << "the channel's noise";
    const auto first = std::find(sent.begin(), sent.end(), raw.frames[0]);
    ASSERT_NE(first, sent.end());
    ASSERT_LE(size_t(first - sent.begin()) + raw.frames.size(), sent.size());
    std::map<int, std::vector<std::vector<uint8_t>>> by_isi;
    for (size_t i = 0; i < raw.frames.size(); ++i) {
        ASSERT_EQ(raw.frames[i], *(first + long(i))) << i;
        by_isi[raw.frames[i][1]].push_back(raw.frames[i]);
    }
    // Every stream but a VL-SNR one, each of its MODCODs.
    const size_t decoded = streams.size() - (c.first_modcod >= 117 ? 1 : 0);
    ASSERT_EQ(by_isi.size(), decoded);
    std::set<size_t> lengths;
    for (const auto& f : raw.frames)
        lengths.insert(f.size());
    EXPECT_EQ(lengths.size(), c.input_mode == 1 ? c.acm.size() : decoded) << "every MODCOD decoded";
    // Each stream's packets: one gap-free run of its input (stream n carries ISI n + 1).
    for (const auto& [isi, frames] : by_isi) {
        SCOPED_TRACE(isi);
        const std::vector<uint8_t>& input = inputs[streams.size() == 1 ? 0 : size_t(isi - 1)];
        const std::vector<uint8_t> ts = BbframesToTs(frames);
        ASSERT_GE(ts.size(), 20u * 188u);
        ASSERT_EQ(ts.size() % 188, 0u);
        const uint32_t at = dvbt_test::IndexOf(ts.data()) - dvbt_test::IndexOf(input.data());
        ASSERT_LE(188 * size_t(at) + ts.size(), input.size());
        EXPECT_TRUE(std::equal(ts.begin(), ts.end(), input.begin() + 188 * long(at)));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, Dvbs2MuxLinkTest,
                         ::testing::Values(LinkCase{"acm_mode1", 1, 0, 0, 0, 11.71f, 0.0f,
                                                    {{24, 1, 2}, {8, 0, 1}, {38, 1, 1}}},
                                           // Short and normal frames, S2 and S2X, up to
                                           // 32APSK 9/10 and 64APSK, with the carrier offset.
                                           LinkCase{"acm_mode1_wide_off", 1, 0, 0, 0, 17.55f, 1e-3f,
                                                    {{24, 1, 2}, {8, 0, 1}, {38, 1, 1}, {3, 1, 2}, {45, 1, 1},
                                                     {56, 0, 1}, {87, 1, 1}, {106, 0, 1}}},
                                           LinkCase{"vcm", 2, 0, 8, 40000, 11.71f, 0.0f},
                                           LinkCase{"vcm_vlsnr_dummy_off", 2, 1, 8, 40000, 11.71f, 1e-3f},
                                           // BPSK 1/5 medium frames, 33282 symbols.
                                           LinkCase{"vcm_vlsnr_stream_off", 2, 0, 118, 10000, 11.71f, 1e-3f}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });
