/*
 * Loopback tests for a DVB-C2 demodulator. A Transmitter drives the modulator and records its
 * samples along with the baseband frames reported by its trace callback. Channel then impairs
 * those samples, and Receive pushes them through a demodulator whose callbacks fill a Receiver.
 * Output ids tie the parts together: below 100 raw frames, from 100 transport stream, from 200 GSE
 * records. ExpectFrameRun and ExpectPacketRun then check that what arrived is a gap-free run of
 * what was sent. Slices and PLPs must be set before Run, and Run must finish before the samples or
 * frames are used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/utils.h"
#include "dvbc2/dvbc2_dec.h"
#include "demod/sigmd_plot.h"
#include "dvbc2/dvbc2_enc.h"
#include "../../support/FastRandom.h"
#include "../../support/TsPackets.h"
#include "Dvbc2Channel.h"

namespace {

// The deleters release the C handles through unique_ptr, so an ASSERT that returns early from a
// test still closes them.
struct DemodModDel {
    void operator()(dvbc2_mod* s) const { dvbc2_modulate_end(s); }
};
struct DemodDel {
    void operator()(sigmd_demod_instance* s) const { sigmd_demod_close(s); }
};
struct L1Del {
    void operator()(dvbc2_l1_part2* r) const { dvbc2_demod_free_L1(r); }
};
using DemodPtr = std::unique_ptr<sigmd_demod_instance, DemodDel>;

// The struct has no initialiser, so the library call has to come before any field is read or
// changed. Tests alter single fields on the returned copy.
dvbc2_demod_params DefaultDemodParams()
{
    dvbc2_demod_params p;
    sigmd_demod_default_params(dvbc2_demodulator, &p);
    return p;
}

// The modulator's signal (complex float at the OFDM rate) and its baseband frames.
struct Transmitter {
    dvbc2_params p;
    // slices[i] and plps[i] belong together by index. Run writes the PLP pointer and count into
    // each slice, so whatever a test put there is replaced.
    std::vector<dvbc2_dslice_params> slices;
    std::vector<std::vector<dvbc2_plp_params>> plps;
    std::map<int, std::vector<std::vector<uint8_t>>> frames;  // per PLP_ID
    std::vector<sigmd_cf32> samples;
    // Goes up on trace code 9 with a nonzero first argument; Run uses it to decide when enough
    // signal exists.
    int frame_count = 0;
    // Packets first .. first + count - 1 of a stream; indexed packets when unset.
    std::function<std::vector<uint8_t>(size_t stream, uint32_t first, uint32_t count)> packets;

    explicit Transmitter(int guard)
    {
        sigmd_mod_default_params(&dvbc2_modulator, &p);
        p.guard_interval = guard;
        p.h.output_format = SIGMD_FMT_CF32;
        p.network_id = 0x0C02;
        p.c2_system_id = 0x0098;
        // A lambda without captures converts to the C function pointer, so the object has to come
        // back through the opaque pointer.
        p.h.write_cb = [](void* o, const void* data, int bytes, const void*) {
            auto* t = static_cast<Transmitter*>(o);
            const auto* x = static_cast<const sigmd_cf32*>(data);
            // A sample is two 4-byte floats, hence the division by 8: 8000 bytes append 1000
            // samples.
            t->samples.insert(t->samples.end(), x, x + bytes / 8);
        };
        p.h.opaque = this;
        p.trace_opaque = this;
        p.trace_cb = [](void* o, int code, int id, const void* data, int count, int, float, int first) {
            auto* t = static_cast<Transmitter*>(o);
            const auto* b = static_cast<const uint8_t*>(data);
            // Code 0 carries the bytes of one baseband frame. They are filed under the low 8 bits
            // of id, so an id of 0x105 lands in frames[5].
            if (code == 0)
                t->frames[id & 0xFF].emplace_back(b, b + count);
            if (code == 9 && first)
                ++t->frame_count;
        };
    }
    // p holds this object's address in two opaque pointers, so a copy would send its samples and
    // frames to the original. Deleting the copy constructor also suppresses the implicit move, so
    // the object stays where it was built.
    Transmitter(const Transmitter&) = delete;

    // Modulates until more than frames_wanted frames have been counted: Run(3) goes on until
    // frame_count is at least 4. The count is tested once per round, after every stream has been
    // offered data.
    void Run(int frames_wanted)
    {
        // The pointers are taken here, not when a test fills the vectors, because growing a vector
        // moves its elements. They stay in p after Run, and LoopBackRows passes p to
        // dvbc2_get_stream_ratio later, so the vectors must not change afterwards.
        for (size_t i = 0; i < slices.size(); ++i) {
            slices[i].plps = plps[i].data();
            slices[i].nb_plps = static_cast<int>(plps[i].size());
        }
        p.nb_dslices = static_cast<int>(slices.size());
        p.dslices = slices.data();
        std::unique_ptr<dvbc2_mod, DemodModDel> s(dvbc2_modulate_init(&p));
        ASSERT_TRUE(s);
        const int streams = dvbc2_get_stream_count(&p);
        // 20 packets at a time per stream, made as they are needed; what a full
        // modulator leaves is offered again, so each stream carries every packet.
        std::vector<std::vector<uint8_t>> backlog(static_cast<size_t>(std::max(streams, 0)));
        std::vector<uint32_t> next(backlog.size(), 0);
        // The limit of 10000 rounds ends the loop when the modulator accepts data but produces no
        // frames; the ASSERT_GT after it then reports the shortfall.
        for (int round = 0; round < 10000 && frame_count <= frames_wanted; ++round)
            for (size_t k = 0; k < backlog.size(); ++k) {
                std::vector<uint8_t>& b = backlog[k];
                // Refills only below 3760 bytes, which keeps the backlog under 7520. If 1880 of
                // 3760 bytes were taken, the next round adds 20 packets to the 1880 left and
                // offers 5640.
                if (b.size() < 188 * 20) {
                    const std::vector<uint8_t> ts = packets ? packets(k, next[k], 20) : kvtest::IndexedPackets(next[k], 20);
                    b.insert(b.end(), ts.begin(), ts.end());
                    next[k] += 20;
                }
                const int taken = dvbc2_modulate_write(s.get(), static_cast<int>(k), b.data(), static_cast<int>(b.size()));
                ASSERT_GE(taken, 0);
                // Only the accepted bytes go. The rest stays in front of the newer packets, which
                // keeps the stream in order even when a write stops inside a packet.
                b.erase(b.begin(), b.begin() + taken);
            }
        ASSERT_GT(frame_count, frames_wanted);
    }
};

// The codes as the tests use them: fec_type 0 is 16200 bits and 1 is 64800; modulation 2 is
// 64-QAM, 3 is 256-QAM and 4 is 1024-QAM; code_rate 2 is 3/4, 3 is 4/5 and 4 is 5/6. DemodPlp(5,
// 1, 2, 3) is therefore PLP 5 with 64-QAM 4/5 and long frames. Fields not set here are zero, and
// tests change payload_type or plp_type afterwards.
dvbc2_plp_params DemodPlp(int id, int fec_type, int modulation, int code_rate)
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

// Everything one demodulator delivers, filled by its callbacks through the opaque pointer. It has
// to outlive the demodulator instance.
struct Receiver {
    std::map<int, std::vector<std::vector<uint8_t>>> raw;  // per output id
    std::map<int, std::vector<uint8_t>> ts;
    std::map<int, std::vector<std::vector<uint8_t>>> records;  // GSE, per output id
    std::map<int, double> rate;  // last TS rate per output id
    // Counts raw frames delivered with a nonzero flag. Such a frame is still stored in raw.
    int failed_frames = 0;
    int mer_plots = 0;
    std::vector<float> mer;  // the last MER-per-carrier delivery, (MHz, dB) pairs
    int constellation_plots = 0;
    int64_t constellation_cells = 0;
    // Sum of I² + Q² over the received cells; divided by constellation_cells it gives their mean
    // power.
    double constellation_power = 0;
};

// Routes by output id. The test for 200 has to come before the one for 100, since a GSE id
// satisfies both. flag is read only for raw outputs; for the others the tests look at the failed
// counter in the demodulator's info.
void OnOutput(void* o, int output_id, const uint8_t* data, int length, int flag, const time_stamp*)
{
    auto* r = static_cast<Receiver*>(o);
    if (output_id >= 200) {
        r->records[output_id].emplace_back(data, data + length);
        return;
    }
    if (output_id >= 100) {
        r->ts[output_id].insert(r->ts[output_id].end(), data, data + length);
        return;
    }
    if (flag)
        ++r->failed_frames;
    r->raw[output_id].emplace_back(data, data + length);
}

// got must be a gap-free run of sent.
void ExpectFrameRun(const std::vector<std::vector<uint8_t>>& sent, const std::vector<std::vector<uint8_t>>& got,
                    size_t at_least)
{
    // at_least must be 1 or more, because got[0] is read straight after this check.
    ASSERT_GE(got.size(), at_least);
    // The receiver needs some signal before it locks, so the first frames may be absent. If got[0]
    // equals sent[7], got[1] must equal sent[8] and so on; a frame lost, repeated or swapped after
    // that fails the comparison.
    size_t start = 0;
    while (start < sent.size() && sent[start] != got[0])
        ++start;
    ASSERT_LT(start, sent.size()) << "first received frame was never sent";
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_LT(start + k, sent.size());
        ASSERT_TRUE(sent[start + k] == got[k]) << k;
    }
}


// Reads the big-endian 32-bit number in bytes 1 to 4, just behind the sync byte: 00 00 01 2C gives
// 300.
uint32_t DemodPacketIndex(const uint8_t* p)
{
    return uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
}

// The packets of a TS output must be consecutive input packets, byte-exact.
void ExpectPacketRun(const std::vector<uint8_t>& ts, size_t at_least)
{
    ASSERT_EQ(ts.size() % 188, 0u);
    ASSERT_GE(ts.size() / 188, at_least);
    // The reference is rebuilt from the number in the first received packet, so the sent stream
    // need not be kept. Packets missing before the first one are accepted; a gap, repeat or
    // changed byte after it makes the memcmp fail.
    const std::vector<uint8_t> ref = kvtest::IndexedPackets(DemodPacketIndex(ts.data()), static_cast<uint32_t>(ts.size() / 188));
    ASSERT_EQ(std::memcmp(ts.data(), ref.data(), ts.size()), 0);
}

using dvbc2_test::Channel;

// l1 is released with the object, but info.plps is a plain pointer to a list that the test hands
// to sigmd_free itself. It is null when there are no PLPs.
struct Reception {
    Receiver rx;
    dvbc2_demod_info info{};
    std::unique_ptr<dvbc2_l1_part2, L1Del> l1;
};

// Runs the signal through a demodulator that asks for plp_ids (output id i + 1 raw,
// 100 + i transport stream); GSE outputs take ids from 200 on.
// A transmitter clock ppm slow: the sample rate is declared that much above the true
// one, and the receiver reports a rate offset of -ppm.
void Receive(Reception& r, const std::vector<sigmd_cf32>& signal, const std::vector<int>& plp_ids, bool ts,
             int threads, double ppm = 0, const std::function<void(sigmd_demod_instance*)>& before = {},
             const std::function<void(dvbc2_demod_params&)>& setup = {})
{
    dvbc2_demod_params p = DefaultDemodParams();
    p.h.opaque = &r.rx;
    p.h.write_cb = OnOutput;
    // Constellation records are added up over the whole run, while a MER record replaces the one
    // before it. Both hold two floats per point, hence the factor 2 on count.
    p.h.plot_cb = [](void* o, int, const plot_record* rec) {
        auto* rx = static_cast<Receiver*>(o);
        if (rec->kind == PLOT_CONSTELLATION) {
            ++rx->constellation_plots;
            rx->constellation_cells += rec->count;
            for (int i = 0; i < 2 * rec->count; ++i)
                rx->constellation_power += double(rec->data[i]) * rec->data[i];
        }
        if (rec->kind != PLOT_MER)
            return;
        ++rx->mer_plots;
        rx->mer.assign(rec->data, rec->data + 2 * rec->count);
    };
    p.h.rate_cb = [](void* o, int output_id, double rate) { static_cast<Receiver*>(o)->rate[output_id] = rate; };
    // 8e6 * 8 / 7 is 9142857.14 Hz. With ppm = 20 the declared rate becomes 9143040 Hz while the
    // samples stay the same, which the receiver sees as a transmitter clock that is 20 ppm slow.
    p.h.sample_rate = static_cast<float>(8e6 * 8 / 7 * (1 + ppm * 1e-6));
    p.h.threads = threads;
    p.rate_track_disable = 0;
    // Runs after all the settings above and before the open, so a test can override any of them.
    if (setup)
        setup(p);
    DemodPtr s(sigmd_demod_open(dvbc2_demodulator, &p));
    ASSERT_TRUE(s);
    // The numbering has to agree with OnOutput: transport streams get ids 100, 101 and up with
    // option 0, raw frames 1, 2 and up with option 2.
    for (size_t i = 0; i < plp_ids.size(); ++i)
        ASSERT_TRUE(sigmd_demod_plp_open(s.get(), ts ? 100 + static_cast<int>(i) : 1 + static_cast<int>(i), plp_ids[i],
                                         ts ? 0 : 2));
    // Runs after the PLP requests and before the first sample, so plots and extra outputs opened
    // here see the whole signal.
    if (before)
        before(s.get());
    // A failed ASSERT inside before returns only from that callback. This check carries the
    // failure on and skips the slow demodulation.
    if (::testing::Test::HasFatalFailure())
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());
    const size_t total = signal.size() * sizeof(sigmd_cf32);
    // Feeds 65536 bytes at a time, which is 8192 samples; the last piece is whatever remains.
    for (size_t at = 0; at < total; at += 65536)
        sigmd_demod_write(s.get(), bytes + at, static_cast<int>(std::min<size_t>(65536, total - at)));
    // Both results are fetched while the instance is open, since s closes it on return. The tests
    // go on using them afterwards.
    dvbc2_demod_get_info(s.get(), &r.info);
    r.l1.reset(dvbc2_demod_get_L1(s.get()));
}

TEST(Dvbc2DemodTest, OpenRefusesParametersTheWindowCannotUse)
{
    struct Case {
        const char* what;
        void (*set)(dvbc2_demod_params&);
        bool opens;
    };
    // The edges are tested from both sides where it matters: first bin 72 opens and 71 does not.
    // 4096 - 3552 is 544, where the window would end exactly at the FFT size, and that is refused
    // too. Guard code 2 is refused only together with guard_fixed.
    const Case cases[] = {
        {"defaults", [](dvbc2_demod_params&) {}, true},
        {"first bin 72", [](dvbc2_demod_params& p) { p.first_bin = 72; }, true},
        {"first bin 71", [](dvbc2_demod_params& p) { p.first_bin = 71; }, false},
        {"first bin + 3552 at the FFT size", [](dvbc2_demod_params& p) { p.first_bin = 4096 - 3552; }, false},
        {"FFT 8192", [](dvbc2_demod_params& p) { p.fft_size = 8192; }, false},
        {"bandwidth 0", [](dvbc2_demod_params& p) { p.bandwidth_mhz = 0; }, false},
        {"forced guard code 2",
         [](dvbc2_demod_params& p) {
             p.guard_fixed = 1;
             p.guard_code = 2;
         },
         false},
        {"guard code 2 not forced", [](dvbc2_demod_params& p) { p.guard_code = 2; }, true},
        {"no iterations", [](dvbc2_demod_params& p) { p.ldpc_max_its = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from fresh defaults, so a refusal can only come from that case's own
        // change.
        dvbc2_demod_params p = DefaultDemodParams();
        c.set(p);
        DemodPtr s(sigmd_demod_open(dvbc2_demodulator, &p));
        EXPECT_EQ(s != nullptr, c.opens);
    }
}

TEST(Dvbc2DemodTest, FreshInstanceReportsNothingAndRefusesBadRequests)
{
    dvbc2_demod_params p = DefaultDemodParams();
    DemodPtr s(sigmd_demod_open(dvbc2_demodulator, &p));
    ASSERT_TRUE(s);
    // 256 and -1 are outside the 8-bit PLP_ID range. PLP 7 opens once; asking for it again under
    // another output id and option gives null.
    EXPECT_EQ(sigmd_demod_plp_open(s.get(), 1, 256, 0), nullptr);
    EXPECT_EQ(sigmd_demod_plp_open(s.get(), 1, -1, 0), nullptr);
    EXPECT_NE(sigmd_demod_plp_open(s.get(), 1, 7, 0), nullptr);
    EXPECT_EQ(sigmd_demod_plp_open(s.get(), 2, 7, 2), nullptr);

    dvbc2_demod_info info;
    // Filling the struct with 0x5A first shows that the zeros checked below were written by
    // dvbc2_demod_get_info and were not there before.
    std::memset(&info, 0x5A, sizeof info);
    dvbc2_demod_get_info(s.get(), &info);
    // The unary plus hands gtest a copy of the value, not a reference to the field; the cast to
    // void* does the same for the pointer.
    EXPECT_EQ(+info.state, 0);
    EXPECT_EQ(+info.restarts, 0u);
    EXPECT_EQ(+info.nb_plps, 0);
    EXPECT_EQ(static_cast<void*>(info.plps), nullptr);
    EXPECT_EQ(dvbc2_demod_get_L1(s.get()), nullptr);
    dvbc2_demod_free_L1(nullptr);
}

TEST(Dvbc2DemodTest, TypeOneSliceIsReceivedEndToEnd)
{
    Transmitter tx(0);
    tx.p.l1_ti_mode = 1;
    // The values follow the field order. The first four are the slice id 3, tune position 71 and
    // offsets -71 and 71, which the L1 checks below expect back; Run replaces the null PLP
    // pointer.
    tx.slices.push_back({3, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr});
    tx.plps.push_back({DemodPlp(5, 1, 2, 3)});  // 64-QAM 4/5 64800
    tx.Run(3);

    Receiver rx;
    dvbc2_demod_params p = DefaultDemodParams();
    p.h.opaque = &rx;
    p.h.write_cb = OnOutput;
    p.h.sample_rate = static_cast<float>(8e6 * 8 / 7);
    // The samples go in directly, without Channel and at the true rate, so there is no clock
    // offset to track and no noise. That is why bit_errors can be required to be exactly 0.
    p.rate_track_disable = 1;
    DemodPtr s(sigmd_demod_open(dvbc2_demodulator, &p));
    ASSERT_TRUE(s);
    ASSERT_TRUE(sigmd_demod_plp_open(s.get(), 1, 5, 2));
    const auto* bytes = reinterpret_cast<const uint8_t*>(tx.samples.data());
    const size_t total = tx.samples.size() * sizeof(sigmd_cf32);
    for (size_t at = 0; at < total; at += 65536)
        sigmd_demod_write(s.get(), bytes + at, static_cast<int>(std::min<size_t>(65536, total - at)));

    dvbc2_demod_info info;
    dvbc2_demod_get_info(s.get(), &info);
    EXPECT_EQ(+info.state, 3);
    EXPECT_EQ(+info.guard_code, 0);
    EXPECT_EQ(+info.l1_crc_failures, 0u);
    EXPECT_EQ(+info.l1_header_failures, 0u);
    ASSERT_EQ(+info.nb_plps, 1);
    ASSERT_NE(static_cast<void*>(info.plps), nullptr);
    EXPECT_EQ(+info.plps[0].plp_id, 5);
    EXPECT_EQ(+info.plps[0].plp_mod, 2);
    EXPECT_EQ(+info.plps[0].failed, 0u);
    EXPECT_GT(+info.plps[0].decoded, 0u);
    EXPECT_GT(+info.plps[0].bits_checked, 0u);
    EXPECT_EQ(+info.plps[0].bit_errors, 0u);  // no noise
    sigmd_free(info.plps);

    std::unique_ptr<dvbc2_l1_part2, L1Del> l1(dvbc2_demod_get_L1(s.get()));
    ASSERT_TRUE(l1);
    EXPECT_EQ(l1->network_id, 0x0C02);
    EXPECT_EQ(l1->c2_system_id, 0x0098);
    EXPECT_EQ(l1->start_frequency, tx.p.start_frequency);
    EXPECT_EQ(l1->guard_interval, 0);
    ASSERT_EQ(l1->num_dslice, 1);
    EXPECT_EQ(l1->dslices[0].dslice_id, 3);
    EXPECT_EQ(l1->dslices[0].tune_pos, 71);
    EXPECT_EQ(l1->dslices[0].offset_left, -71);
    EXPECT_EQ(l1->dslices[0].offset_right, 71);
    ASSERT_EQ(l1->dslices[0].num_plp, 1);
    EXPECT_EQ(l1->dslices[0].plps[0].plp_id, 5);
    EXPECT_EQ(l1->dslices[0].plps[0].plp_mod, 2);
    EXPECT_EQ(l1->dslices[0].plps[0].plp_cod, 3);

    EXPECT_EQ(rx.failed_frames, 0);
    ExpectFrameRun(tx.frames[5], rx.raw[1], 20);

    // a PLP that is not decoded: only the acquisition counters go
    auto decoded = [&](int* its_min) {
        dvbc2_demod_info i;
        dvbc2_demod_get_info(s.get(), &i);
        EXPECT_EQ(+i.nb_plps, 1);
        const uint64_t d = i.nb_plps == 1 ? i.plps[0].decoded : 0;
        *its_min = i.nb_plps == 1 ? i.plps[0].its_min : -2;
        sigmd_free(i.plps);
        return d;
    };
    int its_min = 0;
    const uint64_t before = decoded(&its_min);
    EXPECT_GE(its_min, 0);
    // Three resets isolate the mask bits. PLP 6 is not decoded, so PLP 5 keeps its values; bit 2
    // for PLP 5 zeroes decoded and leaves its_min alone; bit 4 with id -1 reaches PLP 5 as well
    // and sets its_min to -1.
    dvbc2_demod_reset_info(s.get(), 1 | 2 | 4, 6);
    EXPECT_EQ(decoded(&its_min), before);
    EXPECT_GE(its_min, 0);
    dvbc2_demod_reset_info(s.get(), 2, 5);
    EXPECT_EQ(decoded(&its_min), 0u);
    EXPECT_GE(its_min, 0);
    dvbc2_demod_reset_info(s.get(), 4, -1);
    decoded(&its_min);
    EXPECT_EQ(its_min, -1);
}


// Each row sends a signal through Channel and back, then checks the offsets, the counters, the
// MER, the L1 record and the payload against the row's settings.
TEST(Dvbc2DemodTest, LoopBackRows)
{
    struct Row {
        const char* what;
        int guard;
        int l1_ti;
        std::vector<dvbc2_dslice_params> slices;
        std::vector<dvbc2_plp_params> plps;  // one per slice
        float snr_db;
        double carriers;
        bool ts;
        int threads;
        size_t start = 0;  // samples of the signal the receiver misses
        double ppm = 0;
        float echo_db = 0;
        int echo_delay = 0;
        std::vector<dvbc2_notch_params> notches = {};
        bool same_signal = false;  // the previous row's transmitter settings: its signal is reused
    };
    auto q = [](int id, int fec, int mod, int cod, int extra) {
        dvbc2_plp_params x = DemodPlp(id, fec, mod, cod);
        x.extra_frames = extra;
        return x;
    };
    // Long frames with npd switched on, on top of the DemodPlp settings.
    auto paced = [&q](int id, int mod, int cod) {
        dvbc2_plp_params x = q(id, 1, mod, cod, 0);
        x.issyi = 0;
        x.npd = 1;
        return x;
    };
    // Order matters: the second row has same_signal set and must stay directly behind the row
    // whose transmitter settings it repeats. In the broad-notch row the first slice ends at 71 - 6
    // = 65 and the second begins at 71 - 3 = 68, exactly the span of the notch {65, 3}.
    const Row rows[] = {
        {"type 1, 64-QAM 4/5 64K, 22 dB, TS", 0, 2, {{3, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr}},
         {q(5, 1, 2, 3, 0)}, 22, 0, true, 1, 0},
        {"the same, received from the middle of a frame", 0, 2, {{3, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr}},
         {q(5, 1, 2, 3, 0)}, 22, 0, true, 1, 777777, 0, 0, 0, {}, true},
        {"two type-2 slices, 1/64, 26 dB, echo -8 dB inside the guard", 1, 0,
         {{0, 142, -142, -1, 1, 1, 0, 0, 0, 1, nullptr}, {1, 142, 0, 142, 0, 1, 1, 0, 0, 1, nullptr}},
         {q(3, 0, 1, 2, 0), q(4, 1, 3, 4, 1)}, 26, 0, false, 1, 0, 0, -8, 40},
        {"type 2, TI depth 3, 1024-QAM 5/6, 32 dB, +1.5 carriers, clock 20 ppm slow", 0, 0, {{2, 71, -71, 71, 3, 1, 0, 0, 0, 1, nullptr}},
         {q(6, 1, 4, 4, 0)}, 32, 1.5, false, 1, 0, 20},
        {"type 1, 1/64, 4096-QAM 9/10, 38 dB, four threads", 1, 0, {{0, 142, -142, 142, 0, 0, 0, 0, 0, 1, nullptr}},
         {q(7, 1, 5, 5, 0)}, 38, 0, true, 4},
        {"two type-2 slices, paced PLPs with ISSY and null-packet deletion, 28 dB, TS", 0, 0,
         {{0, 71, -71, -1, 0, 1, 0, 0, 0, 1, nullptr}, {1, 71, 0, 71, 0, 1, 1, 0, 0, 1, nullptr}},
         {paced(3, 2, 3), paced(4, 3, 3)}, 28, 0, true, 1},
        {"type 1, a narrow notch inside the slice, 64-QAM 4/5, 24 dB, TS", 0, 0,
         {{0, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr}}, {q(9, 1, 2, 3, 0)}, 24, 0, true, 1, 0, 0, 0, 0, {{40, 1}}},
        {"two type-2 slices with a broad notch between them, 28 dB", 0, 0,
         {{0, 71, -71, -6, 0, 1, 0, 0, 0, 1, nullptr}, {1, 71, -3, 71, 0, 1, 1, 0, 1, 1, nullptr}},
         {q(12, 1, 3, 3, 0), q(13, 0, 1, 2, 0)}, 28, 0, false, 1, 0, 0, 0, 0, {{65, 3}}},
        {"type 1, 65536-QAM, 50 dB", 0, 0, {{0, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr}}, {q(8, 1, 7, 2, 0)}, 50, 0,
         false, 1},
    };
    // Lives outside the loop so that a row with same_signal can take over the previous
    // transmitter, which saves modulating again.
    std::unique_ptr<Transmitter> made;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<int> ids;
        for (const dvbc2_plp_params& x : row.plps)
            ids.push_back(x.plp_id);
        if (!row.same_signal || !made) {
            made = std::make_unique<Transmitter>(row.guard);
            made->p.l1_ti_mode = row.l1_ti;
            made->slices = row.slices;
            made->p.nb_notches = static_cast<int>(row.notches.size());
            // The pointer leads into rows, which outlives made's use of it.
            made->p.notches = row.notches.empty() ? nullptr : row.notches.data();
            for (const dvbc2_plp_params& x : row.plps)
                made->plps.push_back({x});
            made->Run(3);
        }
        Transmitter& tx = *made;
        // These two checks catch a reused signal whose guard interval or number of slices does not
        // match the row.
        ASSERT_EQ(tx.p.guard_interval, row.guard);
        ASSERT_EQ(tx.plps.size(), row.plps.size());
        Reception r;
        // Dropping row.start samples makes reception begin in mid-signal. The run checks accept
        // this because they look for the first frame or packet that did arrive.
        const std::span<const sigmd_cf32> sent = std::span<const sigmd_cf32>(tx.samples).subspan(row.start);
        Receive(r, Channel(sent, row.snr_db, row.carriers, row.echo_db, row.echo_delay), ids, row.ts, row.threads,
                row.ppm);
        EXPECT_EQ(+r.info.state, 3);
        EXPECT_EQ(+r.info.guard_code, row.guard);
        EXPECT_EQ(+r.info.restarts, 0u);
        // One carrier is 9142857.14 / 4096 = 2232.14 Hz wide, so the row with 1.5 carriers expects
        // about 3348 Hz. The rate offset has the opposite sign to ppm: 20 in the row gives -20.
        EXPECT_NEAR(r.info.freq_offset_hz / (8e6 * 8 / 7 / 4096), row.carriers, 0.01);
        EXPECT_NEAR(+r.info.rate_offset * 1e6, -row.ppm, 1.0);
        ASSERT_EQ(+r.info.nb_plps, static_cast<int>(ids.size()));
        for (int i = 0; i < r.info.nb_plps; ++i) {
            EXPECT_EQ(+r.info.plps[i].failed, 0u);
            EXPECT_GT(+r.info.plps[i].decoded, 0u);
            const uint64_t checked = r.info.plps[i].bits_checked, errors = r.info.plps[i].bit_errors;
            // Allows up to 5 % raw bit errors before the LDPC decoder; failed, checked above, must
            // still be 0.
            EXPECT_LT(errors, checked / 20);
            if (row.snr_db <= 22) {  // 64-QAM: raw errors are certain
                EXPECT_GT(errors, 0u);
            }
            // The channel's noise leaves the occupied carriers 20 log10(4096 / 3409) dB
            // above the row's SNR; the data cells' MER sits a little below that (boosted
            // pilots, channel estimate). An echo spreads the carriers' SNR, so only the
            // measurement's presence is checked there.
            EXPECT_EQ(+r.info.plps[i].mer_valid, 1);
            if (row.echo_db == 0) {
                // The correction is 20 log10(4096 / 3409) = 1.59 dB. A 22 dB row therefore expects
                // about 23.6 dB and accepts 22.6 to 23.8.
                const double in_band = row.snr_db + 20 * std::log10(4096.0 / 3409.0);
                EXPECT_LE(+r.info.plps[i].mer, in_band + 0.2);
                EXPECT_GE(+r.info.plps[i].mer, in_band - 1.0);
            }
        }
        sigmd_free(r.info.plps);
        ASSERT_TRUE(r.l1);
        ASSERT_EQ(r.l1->num_dslice, static_cast<int>(row.slices.size()));
        for (size_t i = 0; i < row.slices.size(); ++i) {
            EXPECT_EQ(r.l1->dslices[i].dslice_id, row.slices[i].dslice_id);
            EXPECT_EQ(r.l1->dslices[i].type, row.slices[i].dslice_type);
            EXPECT_EQ(r.l1->dslices[i].ti_depth, row.slices[i].ti_depth);
        }
        ASSERT_EQ(r.l1->num_notch, static_cast<int>(row.notches.size()));
        for (size_t i = 0; i < row.notches.size(); ++i) {
            EXPECT_EQ(r.l1->notches[i].start, row.notches[i].start);
            EXPECT_EQ(r.l1->notches[i].width, row.notches[i].width);
        }
        EXPECT_EQ(r.rx.failed_frames, 0);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (row.ts) {
                ExpectPacketRun(r.rx.ts[100 + static_cast<int>(i)], 200);
                // the nominal rate from the signalling is the rate the modulator derived
                frac64 ratio;
                ASSERT_EQ(dvbc2_get_stream_ratio(&ratio, static_cast<int>(i), &tx.p), 0);
                // The ratio is num samples per den units of stream, so the stream rate is the
                // sample rate times den / num. The comparison is relative, within 0.1 %.
                const double sent_rate = 8e6 * 8 / 7 * static_cast<double>(ratio.den) / static_cast<double>(ratio.num);
                // count is asked first because operator[] on the map would insert a rate of 0 for
                // an output that never reported one.
                ASSERT_EQ(r.rx.rate.count(100 + static_cast<int>(i)), 1u);
                EXPECT_NEAR(r.rx.rate[100 + static_cast<int>(i)] / sent_rate, 1.0, 1e-3);
            }
            else
                ExpectFrameRun(tx.frames[ids[i]], r.rx.raw[1 + static_cast<int>(i)], 4);
        }
    }
}

// The per-carrier MER plot: only with the measurement on and once per instance; its
// carriers span the slice and their values gather around the PLP's MER. A constellation
// channel opened before the PLP exists receives the PLP's equalised cells.
TEST(Dvbc2DemodTest, PerCarrierMerAndConstellationPlots)
{
    const plot_request mer = {PLOT_MER, 7, 1, 0, 0, 0};
    // 5 is the PLP id and 100 the number of cells one delivery can hold, which the limit on
    // constellation_cells below relies on. by_carrier differs in its fourth field and channel id,
    // and opening it must be refused.
    const plot_request constellation = {PLOT_CONSTELLATION, 8, 1, 0, 5, 100};
    const plot_request by_carrier = {PLOT_CONSTELLATION, 9, 1, 1, 5, 100};
    dvbc2_demod_params off = DefaultDemodParams();
    off.h.mer_enable = 0;
    DemodPtr quiet(sigmd_demod_open(dvbc2_demodulator, &off));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(sigmd_demod_plot_chan_open(quiet.get(), &mer), nullptr);

    Transmitter tx(0);
    tx.p.l1_ti_mode = 2;
    tx.slices = {{3, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr}};
    tx.plps.push_back({DemodPlp(5, 1, 2, 3)});
    tx.Run(3);
    Reception r;
    // No sample has been written yet when this runs, so PLP 5 is still unknown to the demodulator
    // when its constellation channel opens.
    Receive(r, Channel(tx.samples, 22, 0), {5}, false, 1, 0, [&](sigmd_demod_instance* d) {
        EXPECT_EQ(sigmd_demod_plot_chan_open(d, &by_carrier), nullptr);
        ASSERT_NE(sigmd_demod_plot_chan_open(d, &constellation), nullptr);
        plot_channel* pc = sigmd_demod_plot_chan_open(d, &mer);
        ASSERT_NE(pc, nullptr);
        EXPECT_EQ(sigmd_demod_plot_chan_open(d, &mer), nullptr);  // one per instance
    });
    ASSERT_EQ(+r.info.nb_plps, 1);
    // Copied out first because sigmd_free releases the list both values are in.
    const int plp_mer_valid = r.info.plps[0].mer_valid;
    const float plp_mer = r.info.plps[0].mer;
    sigmd_free(r.info.plps);
    ASSERT_EQ(plp_mer_valid, 1);
    ASSERT_GE(r.rx.mer_plots, 1);
    // 3408 slice carriers from carrier 1 on, less the continual pilots that never carry data
    const size_t points = r.rx.mer.size() / 2;
    EXPECT_GT(points, 3300u);
    EXPECT_LE(points, 3407u);
    std::vector<float> db;
    float lo = 1e9f, hi = -1e9f;
    // mer holds pairs: even positions are frequencies in MHz, odd positions the dB values.
    for (size_t i = 0; i < points; ++i) {
        lo = std::min(lo, r.rx.mer[2 * i]);
        hi = std::max(hi, r.rx.mer[2 * i]);
        db.push_back(r.rx.mer[2 * i + 1]);
    }
    const double spacing_mhz = 8.0 * 8 / 7 / 4096;
    // A carrier is 0.002232 MHz wide, so 3407 steps span about 7.605 MHz. lo + hi near 0 means
    // that the carriers lie evenly around the centre.
    EXPECT_NEAR(hi - lo, 3407 * spacing_mhz, 2 * spacing_mhz);
    EXPECT_NEAR(lo + hi, 0.0, 4 * spacing_mhz);
    // Picks the median without a full sort: after nth_element only the middle position is sure to
    // hold its sorted value. Unlike a mean, it is hardly moved by a few poor carriers.
    std::nth_element(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(db.size() / 2), db.end());
    EXPECT_NEAR(db[db.size() / 2], plp_mer, 1.0);
    // Up to its capacity per delivery; unit mean power plus the noise
    EXPECT_GE(r.rx.constellation_plots, 2);
    EXPECT_LE(r.rx.constellation_cells, 100 * r.rx.constellation_plots);
    ASSERT_GT(r.rx.constellation_cells, 0);
    EXPECT_NEAR(r.rx.constellation_power / static_cast<double>(r.rx.constellation_cells), 1.0, 0.1);
}

TEST(Dvbc2DemodTest, NoiseAloneNeverReachesL1)
{
    std::vector<sigmd_cf32> silence(3000000, sigmd_cf32{0, 0});
    Reception r;
    // PLP 1 is requested in both runs, so a falsely decoded frame would show up in raw.
    Receive(r, Channel(silence, 0, 0), {1}, false, 1);
    kvtest::SplitMix64 noise{5};
    // The same buffer is overwritten with Gaussian noise scaled by 100. The fixed seed makes every
    // run of the test identical.
    for (sigmd_cf32& x : silence) {
        double re, im;
        noise.Gaussians(re, im);
        x = {static_cast<float>(100 * re), static_cast<float>(100 * im)};
    }
    Reception n;
    Receive(n, silence, {1}, false, 1);
    for (const Reception* x : {&r, &n}) {
        EXPECT_LT(+x->info.state, 3);
        EXPECT_EQ(x->l1, nullptr);
        EXPECT_EQ(static_cast<void*>(x->info.plps), nullptr);
        EXPECT_TRUE(x->rx.raw.empty());
    }
}

TEST(Dvbc2DemodTest, OneAndFourThreadsDeliverTheSameFrames)
{
    Transmitter tx(0);
    tx.slices.push_back({0, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr});
    tx.plps.push_back({DemodPlp(9, 0, 3, 2)});  // 256-QAM 3/4 16200: many frames per period
    tx.Run(3);
    // Made once and used for both receivers, so they get the same noise and any difference must
    // come from the thread count.
    const std::vector<sigmd_cf32> signal = Channel(tx.samples, 24, 0);
    Reception one, four;
    Receive(one, signal, {9}, false, 1);
    Receive(four, signal, {9}, false, 4);
    // Guards the comparison below, which two empty results would also pass. That comparison covers
    // the order of the frames as well as their content.
    ASSERT_GT(one.rx.raw[1].size(), 50u);
    EXPECT_TRUE(one.rx.raw[1] == four.rx.raw[1]);
    ExpectFrameRun(tx.frames[9], one.rx.raw[1], 50);
    sigmd_free(one.info.plps);
    sigmd_free(four.info.plps);
}

// GSE record k: protocol type, a 6-byte label, then a PDU that starts with k.
std::vector<uint8_t> GseRecord(uint32_t k)
{
    // The multiplication wraps modulo 2^32 and spreads the lengths over 48 to 1447 bytes. k = 0
    // gives h = 0 and 48 bytes; k = 1 gives (h >> 8) % 1400 = 489 and so 537 bytes.
    const uint32_t h = k * 2654435761u;
    std::vector<uint8_t> r(8 + 40 + (h >> 8) % 1400);
    const uint8_t head[8] = {0x08, 0x00, 0x02, 0x98, 0x00, 0x0C, 0x02, 0x01};
    std::memcpy(r.data(), head, 8);
    for (int i = 0; i < 4; ++i)
        r[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(k >> (24 - 8 * i));
    // The filler depends on both the record and the position, so shifted or mixed-up PDUs are
    // noticed. For k = 1, byte 12 is 0x37 ^ 0x9C = 0xAB.
    for (size_t b = 12; b < r.size(); ++b)
        r[b] = static_cast<uint8_t>(h >> 16) ^ static_cast<uint8_t>(b * 13);
    return r;
}

uint32_t GseRecordIndex(const std::vector<uint8_t>& r)
{
    // A record too short to hold its number reads as 0; the comparison with GseRecord(0), 48 bytes
    // long, then fails.
    return r.size() < 12 ? 0 : uint32_t(r[8]) << 24 | uint32_t(r[9]) << 16 | uint32_t(r[10]) << 8 | r[11];
}

// A GSE PLP in one type-2 slice beside a time-interleaved 1024-QAM PLP in the other,
// with a narrow notch in the first slice and a broad one between them, frequency and
// clock offsets: the transport stream and the GSE records both come back whole.
TEST(Dvbc2DemodTest, GsePlpBesideATsPlp)
{
    Transmitter tx(0);
    // Measured from tune position 71, the first slice covers 0 to 65 and the second starts at 68.
    // The notch {40, 1} thus lies inside the first slice and {65, 3} fills the gap between them.
    tx.slices = {{0, 71, -71, -6, 3, 1, 0, 0, 0, 1, nullptr}, {1, 71, -3, 71, 0, 1, 1, 0, 1, 1, nullptr}};
    dvbc2_plp_params gse = DemodPlp(7, 0, 2, 3);  // 64-QAM 4/5 16200
    gse.payload_type = 2;
    gse.label_type = 0;
    gse.gse_stream_tag = 98;
    tx.plps = {{DemodPlp(6, 1, 4, 4)}, {gse}};
    const std::vector<dvbc2_notch_params> notches = {{40, 1}, {65, 3}};
    tx.p.nb_notches = 2;
    tx.p.notches = notches.data();
    uint32_t next_record = 0;
    tx.p.gse_read_opaque = &next_record;
    // Returns the record's length, or -1 for another tag or a buffer that is too small. The
    // counter moves only after a record was copied, so a refused call does not leave a hole in the
    // numbering.
    tx.p.gse_read_cb = [](void* o, int tag, uint8_t* buffer, int capacity, const int64_t*) {
        if (tag != 98)
            return -1;
        auto* k = static_cast<uint32_t*>(o);
        const std::vector<uint8_t> r = GseRecord(*k);
        if (static_cast<int>(r.size()) > capacity)
            return -1;
        std::memcpy(buffer, r.data(), r.size());
        ++*k;
        return static_cast<int>(r.size());
    };
    tx.Run(3);
    ASSERT_GT(next_record, 500u);

    Reception r;
    // Receive opens PLP 6 as transport stream 100; the GSE output is added in the callback, with
    // id 200 so that OnOutput keeps its records apart.
    Receive(r, Channel(tx.samples, 32, 1.5), {6}, true, 1, 20, [](sigmd_demod_instance* d) {
        ASSERT_TRUE(sigmd_demod_plp_open(d, 200, 7, 4));
    });
    EXPECT_EQ(+r.info.state, 3);
    EXPECT_EQ(+r.info.restarts, 0u);
    ASSERT_EQ(+r.info.nb_plps, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(+r.info.plps[i].failed, 0u);
        EXPECT_GT(+r.info.plps[i].decoded, 0u);
    }
    sigmd_free(r.info.plps);
    ASSERT_TRUE(r.l1);
    ASSERT_EQ(r.l1->num_notch, 2);
    ASSERT_EQ(r.l1->num_dslice, 2);
    ASSERT_EQ(r.l1->dslices[1].num_plp, 1);
    EXPECT_EQ(r.l1->dslices[1].plps[0].plp_payload_type, 2);
    EXPECT_EQ(r.rx.failed_frames, 0);
    ExpectPacketRun(r.rx.ts[100], 200);

    const std::vector<std::vector<uint8_t>>& got = r.rx.records[200];
    ASSERT_GT(got.size(), 300u);
    // Record numbering starts from the first one received; from there every record is rebuilt and
    // must match in full.
    const uint32_t first = GseRecordIndex(got[0]);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(got[i] == GseRecord(first + static_cast<uint32_t>(i))) << "record " << i;
}

// A grouped data PLP opened with its common PLP: where the data stream has a null
// packet, the merged stream carries the common PLP's packet of the same time slot.
TEST(Dvbc2DemodTest, DataPlpMergedWithItsCommonPlp)
{
    Transmitter tx(0);
    tx.slices = {{0, 71, -71, 71, 0, 1, 0, 0, 0, 2, nullptr}};
    // Both PLPs share the group id, rate, buffer size and delay, so packet k of one belongs to the
    // same time slot as packet k of the other.
    auto grouped = [](int id, int type, int fec, int mod, int cod) {
        dvbc2_plp_params x = DemodPlp(id, fec, mod, cod);
        x.plp_type = type;
        x.group_id = 4;
        x.issyi = 1;
        x.issy_long = 1;  // a short ISCR wraps every 19 packets: the slots would be ambiguous
        x.bufs = 2000000;
        x.ts_delay = 200000;
        x.ts_rate = {1000000, 1};
        return x;
    };
    tx.plps = {{grouped(10, 1, 1, 3, 3), grouped(11, 0, 0, 2, 2)}};
    // What the data PLP carries in slot k: a null packet (PID 0x1FFF) when k % 4 is 3, an indexed
    // packet otherwise. Slots 3, 7 and 11 are thus free for the common PLP.
    const auto slot = [](uint32_t k) {
        if (k % 4 != 3)
            return kvtest::IndexedPackets(k, 1);
        const std::array<uint8_t, 188> p = kvtest::PidPacket(0x1FFF, k);
        return std::vector<uint8_t>(p.begin(), p.end());
    };
    tx.packets = [&slot](size_t stream, uint32_t first, uint32_t count) {
        std::vector<uint8_t> ts;
        for (uint32_t k = first; k < first + count; ++k) {
            std::vector<uint8_t> one = slot(k);
            // Stream 1 feeds the common PLP, which has a packet with PID 0x0100 in every slot.
            // Only those in the data PLP's null slots are expected in the merged output.
            if (stream == 1) {
                const std::array<uint8_t, 188> p = kvtest::PidPacket(0x0100, k);
                one.assign(p.begin(), p.end());
            }
            ts.insert(ts.end(), one.begin(), one.end());
        }
        return ts;
    };
    tx.Run(3);

    Reception r;
    // The list of PLP ids is empty, so the only request is the one in the callback: data PLP 10
    // with option 1, which brings in its common PLP.
    Receive(r, Channel(tx.samples, 28, 0), {}, true, 1, 0, [](sigmd_demod_instance* d) {
        ASSERT_TRUE(sigmd_demod_plp_open(d, 100, 10, 1));
    });
    EXPECT_EQ(+r.info.state, 3);
    EXPECT_EQ(+r.info.restarts, 0u);
    // the request decodes both PLPs of the group
    ASSERT_EQ(+r.info.nb_plps, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(+r.info.plps[i].failed, 0u);
    sigmd_free(r.info.plps);

    const std::vector<uint8_t>& ts = r.rx.ts[100];
    ASSERT_EQ(ts.size() % 188, 0u);
    ASSERT_GE(ts.size() / 188, 400u);
    // the first whole slot group fixes the slot index
    size_t at = 0;
    // Looks for the first common packet by the upper five PID bits, 0x01 for PID 0x0100. Indexed
    // packets have 0 there for the small numbers used here and null packets 0x1F. A common packet
    // comes every fourth slot, so eight packets are enough.
    while (at < 8 && (ts[188 * at + 1] & 0x1F) != 0x01)
        ++at;
    ASSERT_LT(at, 8u);
    const uint32_t k0 = kvtest::PidPacketIndex(&ts[188 * at]);
    ASSERT_EQ(k0 % 4, 3u);
    // From here position alone decides the slot. With at = 2 and k0 = 7, packet 5 is slot 10 and
    // must be an indexed packet, while packet 6 is slot 11 and must be the common one.
    for (size_t i = at; i < ts.size() / 188; ++i) {
        const uint32_t k = k0 + static_cast<uint32_t>(i - at);
        const std::array<uint8_t, 188> c = kvtest::PidPacket(0x0100, k);
        const std::vector<uint8_t> want = k % 4 == 3 ? std::vector<uint8_t>(c.begin(), c.end()) : slot(k);
        ASSERT_EQ(std::memcmp(&ts[188 * i], want.data(), 188), 0) << "slot " << k;
    }
}

// One signal two L1 blocks wide with a slice in each: mixed so that either block is
// at the centre, the receiver tuned there finds L1 in its block and decodes the slice
// of its window; the other block's PLP gets no state.
TEST(Dvbc2DemodTest, SignalTwoL1BlocksWideIsReceivedOnEitherBlock)
{
    Transmitter tx(0);
    // 2 * 3408 / 24 = 284, the value the L1 record has to report. The second slice's tune
    // position, 213, is 142 units or 142 * 24 = 3408 carriers above the first, one L1 block
    // further.
    tx.p.c2_bandwidth = 2 * 3408 / 24;
    tx.slices = {{0, 71, -71, 71, 0, 0, 0, 0, 0, 1, nullptr}, {1, 213, -71, 71, 0, 0, 0, 0, 0, 1, nullptr}};
    tx.plps = {{DemodPlp(5, 1, 2, 3)}, {DemodPlp(6, 1, 3, 3)}};
    tx.Run(3);
    const double spacing = 8e6 * 8 / 7 / 4096;
    for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        const int id = 5 + block;
        Reception r;
        Receive(r, Channel(dvbc2_test::MixAndHalve(tx.samples, block == 0 ? 1704 : -1704, 8192), 28, 0), {5, 6},
                false, 1, 0, {}, [&](dvbc2_demod_params& p) {
                    // The tuning frequency is the middle of the chosen block: 1704 carriers above
                    // the start for block 0 and 5112 for block 1. It has to agree with the shift
                    // of +1704 or -1704 applied to the samples.
                    p.centre_frequency = static_cast<float>((tx.p.start_frequency + 1704 + 3408 * block) * spacing);
                });
        EXPECT_EQ(+r.info.state, 3);
        EXPECT_EQ(+r.info.restarts, 0u);
        ASSERT_EQ(+r.info.nb_plps, 1);
        EXPECT_EQ(+r.info.plps[0].plp_id, id);
        EXPECT_EQ(+r.info.plps[0].failed, 0u);
        sigmd_free(r.info.plps);
        ASSERT_TRUE(r.l1);
        EXPECT_EQ(r.l1->start_frequency, tx.p.start_frequency);
        EXPECT_EQ(r.l1->c2_bandwidth, 284);
        EXPECT_EQ(r.l1->num_dslice, 2);
        EXPECT_EQ(r.rx.failed_frames, 0);
        // The other block's output has id 2 for block 0 and 1 for block 1. count leaves the map
        // unchanged, where operator[] would create the entry.
        EXPECT_EQ(r.rx.raw.count(2 - block), 0u);
        ExpectFrameRun(tx.frames[id], r.rx.raw[1 + block], 10);
    }
}

// The transmitter switches its second (empty) slice off and on again every frame: the
// receiver follows each L1 part 2 without a restart and the PLP of the first slice
// goes on gap-free.
TEST(Dvbc2DemodTest, FollowsAnL1UpdateThatSwitchesASliceOff)
{
    Transmitter tx(0);
    tx.slices = {{0, 71, -71, -1, 0, 0, 0, 0, 0, 1, nullptr}, {1, 71, 0, 71, 0, 1, 0, 0, 0, 1, nullptr}};
    dvbc2_plp_params idle = DemodPlp(2, 1, 2, 3);
    // The second slice's PLP carries no data, so nothing is lost while that slice is switched off.
    idle.plp_no_data = 1;
    tx.plps = {{DemodPlp(1, 1, 2, 3)}, {idle}};
    const int32_t on[1] = {1};
    const dvbc2_l1_update_dslice both[2] = {{1, -71, -1, on}, {1, 0, 71, on}};
    const dvbc2_l1_update_dslice first_only[2] = {{1, -71, -1, on}, {0, 0, 71, on}};
    // The two updates differ only in the first field of the second slice, 1 or 0. p keeps plain
    // pointers to these arrays, so they must live until Run returns.
    const dvbc2_l1_update updates[2] = {{1, both, 0}, {1, first_only, 1}};
    tx.p.nb_l1_updates = 2;
    tx.p.l1_updates = updates;
    tx.Run(5);

    // Receive is not used here because it reads L1 only once, at the end; this test has to look at
    // it after every piece written.
    Receiver rx;
    dvbc2_demod_params p = DefaultDemodParams();
    p.h.opaque = &rx;
    p.h.write_cb = OnOutput;
    p.h.sample_rate = static_cast<float>(8e6 * 8 / 7);
    DemodPtr s(sigmd_demod_open(dvbc2_demodulator, &p));
    ASSERT_TRUE(s);
    ASSERT_TRUE(sigmd_demod_plp_open(s.get(), 100, 1, 0));
    const std::vector<sigmd_cf32> signal = Channel(tx.samples, 26, 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());
    const size_t total = signal.size() * sizeof(sigmd_cf32);
    std::vector<int> slices_seen;  // NUM_DSLICE of each new record
    for (size_t at = 0; at < total; at += 65536) {
        sigmd_demod_write(s.get(), bytes + at, static_cast<int>(std::min<size_t>(65536, total - at)));
        std::unique_ptr<dvbc2_l1_part2, L1Del> l1(dvbc2_demod_get_L1(s.get()));
        // An entry is added only when the slice count differs from the last one. Reading the same
        // record twice adds nothing, and 2, 1, 2, 1 gives the four entries required below.
        if (l1 && (slices_seen.empty() || l1->num_dslice != slices_seen.back()))
            slices_seen.push_back(l1->num_dslice);
    }
    // one record per frame, the slice count alternating
    EXPECT_GE(slices_seen.size(), 4u);

    dvbc2_demod_info info;
    dvbc2_demod_get_info(s.get(), &info);
    EXPECT_EQ(+info.state, 3);
    EXPECT_EQ(+info.restarts, 0u);
    ASSERT_EQ(+info.nb_plps, 1);
    EXPECT_EQ(+info.plps[0].failed, 0u);
    sigmd_free(info.plps);
    // every frame after the first is decoded: about 4 frames' worth of packets
    ExpectPacketRun(rx.ts[100], 1000);
}

}  // namespace
