/*
 * Exercises the DVB-T demodulator, first alone (opening, outputs, plot channels, noise input) and
 * then linked to a modulator whose symbols reach it directly. In the linked tests packets go in at
 * the modulator, a rewrite hook may alter each symbol on its way, and the received packets, rates
 * and info are checked. Frames are 68 symbols long, and the tests that change something midway
 * first let the receiver lock on an untouched signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "support/DvbtTestUtil.h"
#include "demod/sigmd_plot.h"
#include "dsp/fft.h"
#include "dvbt/dvbt_tables.h"

using namespace dvbt_test;

namespace {

using Fft = sigmd::COwned<fft_context, &fft_end>;

// Reads count bits, stored one to a byte, as a number with the first bit most significant: 1, 0, 1
// gives 5.
unsigned Field(const uint8_t* bits, int first, int count)
{
    unsigned v = 0;
    for (int i = 0; i < count; ++i)
        v = v << 1 | bits[first + i];
    return v;
}

} // namespace

TEST(DvbtDemodTest, OpenRefusesABandwidthNotAboveZeroAndTheReferenceMode)
{
    Received r;
    auto p = DemodParams(&r);
    Demod ok(sigmd_demod_open(dvbt_demodulator, &p));
    EXPECT_TRUE(ok);
    // Each case alters one field of parameters that have just opened successfully, so a refusal
    // can be put down to that field. The unary plus turns the lambdas into plain function
    // pointers, giving the list a single element type. A bandwidth of 2000 MHz would need 2000 *
    // 8/7, about 2286 million samples a second, against a limit of about 2147 million.
    for (auto change : {+[](dvbt_demod_params& q) { q.bandwidth = 0; }, +[](dvbt_demod_params& q) { q.bandwidth = -8; },
                        +[](dvbt_demod_params& q) { q.bandwidth = 2000; },  // above 2^31 samples/s
                        +[](dvbt_demod_params& q) { q.reference_mode = 1; },
                        +[](dvbt_demod_params& q) { q.h.sample_format = 3; }}) {
        auto q = p;
        change(q);
        EXPECT_FALSE(Demod(sigmd_demod_open(dvbt_demodulator, &q)));
    }
}

TEST(DvbtDemodTest, BeforeAnySignalTheInfoIsAllZero)
{
    Received r;
    auto p = DemodParams(&r);
    Demod d(sigmd_demod_open(dvbt_demodulator, &p));
    ASSERT_TRUE(d);
    std::vector<cf> noise(200000);
    std::mt19937 rng(1);
    std::normal_distribution<float> g;
    for (auto& x : noise)
        x = {g(rng), g(rng)};
    // The length is in bytes, eight to a complex float sample.
    sigmd_demod_write(d.get(), noise.data(), static_cast<int>(noise.size() * 8));
    dvbt_demod_info info;
    // Filled with a non-zero pattern so that the zeros expected below must have been written by
    // the call.
    std::memset(&info, 0x5A, sizeof info);
    dvbt_demod_get_info(d.get(), &info);
    const std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + sizeof info);
    EXPECT_EQ(bytes, std::vector<uint8_t>(sizeof info, 0));
}

TEST(DvbtDemodTest, OnlyOneOutputOfStreamZeroOpens)
{
    Received r;
    auto p = DemodParams(&r);
    Demod d(sigmd_demod_open(dvbt_demodulator, &p));
    EXPECT_FALSE(sigmd_demod_plp_open(d.get(), 1, 1, 0));
    void* out = sigmd_demod_plp_open(d.get(), 1, 0, 0);
    EXPECT_TRUE(out);
    EXPECT_FALSE(sigmd_demod_plp_open(d.get(), 2, 0, 0));
    // Closing the output frees its place: the next open succeeds under another identifier and
    // returns the same handle.
    sigmd_demod_plp_close(d.get(), out);
    EXPECT_EQ(sigmd_demod_plp_open(d.get(), 2, 0, 0), out);
}

TEST(DvbtDemodTest, PlotChannelsFollowTheClassRules)
{
    Received r;
    auto p = DemodParams(&r);
    p.h.mer_enable = 0;
    Demod d(sigmd_demod_open(dvbt_demodulator, &p));
    // MER is refused because its measurement was disabled above, and type 7 because it is unknown.
    // The two constellation requests with a fifth value of 3 differ in the fourth: 0 is refused, 1
    // is accepted. With both at 0 the request is accepted too.
    const plot_request mer{PLOT_MER, 1, 100, 0, 0, 0}, keyed{PLOT_CONSTELLATION, 2, 100, 0, 3, 64},
        unknown{7, 3, 100, 0, 0, 0}, carrier{PLOT_CONSTELLATION, 4, 100, 1, 3, 64}, all{PLOT_CONSTELLATION, 5, 100, 0, 0, 64};
    EXPECT_FALSE(sigmd_demod_plot_chan_open(d.get(), &mer));
    EXPECT_FALSE(sigmd_demod_plot_chan_open(d.get(), &keyed));
    EXPECT_FALSE(sigmd_demod_plot_chan_open(d.get(), &unknown));
    plot_channel* a = sigmd_demod_plot_chan_open(d.get(), &carrier);
    plot_channel* b = sigmd_demod_plot_chan_open(d.get(), &all);
    EXPECT_TRUE(a && b);
    sigmd_demod_plot_chan_close(d.get(), a);
    sigmd_demod_plot_chan_close(d.get(), b);
}

TEST(DvbtDemodTest, Rate78In2kIsItsUsefulBitRate)
{
    DirectLink link;
    auto mp = ModParams2k();
    mp.constellation = 2;
    mp.code_rate_hp = 4;
    ASSERT_TRUE(link.Open(mp));
    link.Run(4);
    ASSERT_FALSE(link.received.rates.empty());
    // 1512 data carriers * 6 bits * 7/8 * 188/204 make about 7315 useful bits a symbol; over 224 +
    // 7 microseconds that is 31.668 Mbit/s. The reported rate is in bytes, about 3958500 a second,
    // and the tolerance of 200 is some 50 parts per million.
    EXPECT_NEAR(link.received.rates[0], 31.668e6 / 8, 200.0);
    ExpectRun(link.received, 400);
}

TEST(DvbtDemodTest, CellIdentifierAndSignallingAreReadBack)
{
    // The expected TPS length grows with what is signalled: 23 without a cell identifier, 31 with
    // one, 33 with DVB-H bits as well. The second case asks for DVB-H without a cell identifier
    // and expects neither to be sent.
    struct Case {
        int cell_enabled, cell_id, dvbh, hierarchy;
        unsigned length;
    } cases[] = {
        {1, 0x1234, 0, 0, 31},
        {0, 0x1234, 1, 0, 23},
        {1, 0xBEEF, 1, 2, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        DirectLink link;
        auto mp = ModParams2k();
        mp.cell_id_enabled = c.cell_enabled;
        mp.cell_id = c.cell_id;
        mp.dvbh_signalling = c.dvbh;
        mp.dvbh_bits_hp = 2;
        mp.dvbh_bits_lp = 1;
        mp.hierarchy = c.hierarchy;
        mp.code_rate_lp = 1;
        ASSERT_TRUE(link.Open(mp));
        if (c.hierarchy) {
            // HP takes 2 bits a cell at rate 1/2, LP 2 at 2/3: three HP packets to four LP
            uint32_t n = 0;
            while (link.symbols < 68 * 5) {
                const auto p = IndexedPacket(n++);
                for (int stream : {0, 0, 0, 1, 1, 1, 1})
                    sigmd_mod_write(link.mod.get(), stream, p.data(), 188);
            }
        } else {
            link.Run(5);
        }
        const auto info = link.Info();
        ASSERT_EQ(info.tps_locked, 1);
        EXPECT_EQ(info.hierarchy, c.hierarchy);
        // The LP rate is set in each case but expected back only under hierarchy; otherwise the
        // field reads 0.
        EXPECT_EQ(info.code_rate_lp, c.hierarchy ? 1 : 0);
        EXPECT_EQ(info.cell_id, c.cell_enabled ? c.cell_id : 0);
        EXPECT_EQ(info.cell_id_valid, c.cell_enabled);
        for (int polarity = 0; polarity < 2; ++polarity) {
            // The first sync bit, at position 1, tells the two words apart. The cell identifier is
            // split between them: 0x1234 shows 0x12 in word 0 and 0x34 in word 1.
            const uint8_t* w = info.tps_bits[polarity];
            EXPECT_EQ(w[1], polarity);
            EXPECT_EQ(Field(w, 17, 6), c.length);
            // the high byte goes with the even frames (s1 = 0)
            EXPECT_EQ(Field(w, 40, 8), c.cell_enabled ? (polarity ? c.cell_id & 0xFF : c.cell_id >> 8) : 0u);
            // Without hierarchy both words carry the HP bits, 2. With it the odd word carries the
            // LP bits, so the third case reads 2 and then 1.
            const unsigned dvbh = c.cell_enabled && c.dvbh ? (polarity && c.hierarchy ? 1u : 2u) : 0u;
            EXPECT_EQ(Field(w, 48, 2), dvbh);
        }
    }
}

TEST(DvbtDemodTest, TpsWordsFailingTheirChecksAreIgnored)
{
    // From frame 2 on every TPS word is replaced by one announcing the given
    // constellation and rate, optionally with a parity bit wrong.
    struct Case {
        const char* name;
        unsigned constellation, rate;
        bool break_parity;
        bool taken;
    } cases[] = {
        {"one bit wrong", 1, 4, true, false},
        {"reserved constellation", 3, 0, false, false},
        {"reserved code rate", 1, 5, false, false},
        {"valid: taken", 1, 4, false, true},
    };
    const int n = 2048, g = 64, k = 1705;
    Fft fwd(fft_init(n, FFT_FLAG_OUT_OF_PLACE)), inv(fft_init(n, FFT_FLAG_OUT_OF_PLACE | FFT_FLAG_INVERSE));
    // Sized for the largest count first, then cut to the number of carriers actually written.
    std::vector<uint16_t> tps(64);
    tps.resize(dvbt_tps_carriers(tps.data(), 0));
    std::vector<uint8_t> w(DVBT_MAX_CARRIERS);
    dvbt_pilot_prbs(w.data());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectLink link;
        ASSERT_TRUE(link.Open(ModParams2k()));
        // Holds the differentially encoded TPS bit for each symbol of the current frame. It is
        // filled at symbol 0 and read by the later calls, so it has to live outside the hook.
        std::vector<uint8_t> state(68);
        link.rewrite = [&](std::vector<cf>& x, int64_t index) {
            const int frame = static_cast<int>(index / 68), l = static_cast<int>(index % 68);
            // Two frames pass untouched, so the receiver starts from the genuine parameters.
            if (frame < 2)
                return;
            if (l == 0) {
                uint8_t bits[68] = {};
                // Writes a value with its most significant bit first, the order Field reads.
                auto put = [&](int first, int count, unsigned v) {
                    for (int i = 0; i < count; ++i)
                        bits[first + i] = (v >> (count - 1 - i)) & 1;
                };
                put(1, 16, frame & 1 ? DVBT_TPS_SYNC_ODD : DVBT_TPS_SYNC_EVEN);
                put(17, 6, 23);
                put(23, 2, frame & 3);
                put(25, 2, c.constellation);
                put(30, 3, c.rate);
                // The 53 bits from position 1 give 127 - 113 = 14 parity bits, at positions 54 to
                // 67. The encoding has to come after the fields are set and before the deliberate
                // error, which would otherwise be encoded away.
                dvbt_tps_bch_encode(bits + 54, bits + 1, 53, 127, 113, dvbt_tps_generator);
                bits[60] ^= c.break_parity;
                // TPS bits travel as changes between successive symbols: a 1 flips the state, a 0
                // keeps it. Symbol 0 is the reference with state 0.
                for (int i = 1; i < 68; ++i)
                    state[i] = state[i - 1] ^ bits[i];
            }
            // The guard interval is left out; the transform covers just the 2048 useful samples.
            std::vector<cf> y(x.begin() + g, x.end()), spectrum(n);
            fft_calc(fwd.get(), reinterpret_cast<sigmd_cf32*>(spectrum.data()), reinterpret_cast<sigmd_cf32*>(y.data()),
                     nullptr);
            for (uint16_t t : tps) {
                // Carrier 852 is the centre and falls on bin 0; carrier 0 wraps round to bin 1196
                // and carrier 1704 lands on bin 852.
                cf& v = spectrum[(t - (k - 1) / 2 + n) % n];
                // Keeps the amplitude and sets the sign from the carrier's reference bit combined
                // with the symbol's state.
                v = {(w[t] ^ state[l]) ? -std::fabs(v.real()) : std::fabs(v.real()), 0};
            }
            fft_calc(inv.get(), reinterpret_cast<sigmd_cf32*>(y.data()), reinterpret_cast<sigmd_cf32*>(spectrum.data()),
                     nullptr);
            // A forward and an inverse transform together multiply by n, hence the division.
            for (int i = 0; i < n; ++i)
                x[g + i] = y[i] / static_cast<float>(n);
            // The guard must repeat the end of the altered symbol, so it is copied again after the
            // useful part.
            for (int i = 0; i < g; ++i)
                x[i] = x[n + i];
        };
        link.Run(7);
        const auto info = link.Info();
        EXPECT_EQ(info.tps_locked, 1);
        EXPECT_EQ(info.constellation, 1);
        EXPECT_EQ(info.code_rate_hp, c.taken ? 4 : 0);
        // a word taken restarts the output with its rate; one refused changes nothing
        EXPECT_EQ(link.received.rates.size(), c.taken ? 2u : 1u);
        // After a refused word the original stream has to go on unbroken.
        if (!c.taken)
            ExpectRun(link.received, 250);
    }
}

TEST(DvbtDemodTest, PacketsOfAPathWithoutAnOpenOutputAreDropped)
{
    DirectLink link;
    ASSERT_TRUE(link.Open(ModParams2k(), false));
    link.Run(4);
    EXPECT_TRUE(link.received.packets.empty());
    auto info = link.Info();
    EXPECT_EQ(info.ts.locked, 1);  // the path runs
    EXPECT_GT(info.ts.packets[0], 50u);
    // The output is opened while reception is running; packets that follow carry its identifier,
    // 7.
    ASSERT_TRUE(sigmd_demod_plp_open(link.demod.get(), 7, 0, 0));
    link.Run(10);
    ExpectRun(link.received, 100);
    EXPECT_EQ(link.received.ids.back(), 7);
}

TEST(DvbtDemodTest, LossOfTheStreamRestartsTheSearch)
{
    DirectLink link;
    ASSERT_TRUE(link.Open(ModParams2k()));
    link.Run(4);
    ASSERT_EQ(link.Info().tps_locked, 1);
    ASSERT_EQ(link.Info().ts.locked, 1);
    // The signal goes on with its TS replaced by noise-like cells: symbols keep coming,
    // the outer decoder loses its lock and after 500 symbols the search starts again.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> sign(0, 1);
    link.rewrite = [&](std::vector<cf>& x, int64_t) {
        // Each sample gets its own random sign, which destroys the carriers' content but leaves
        // the signal power as it was.
        for (auto& v : x)
            v *= sign(rng) ? 1.0f : -1.0f;
    };
    // 520 / 68 truncates to 7 and the 1 rounds it up: eight frames are 544 symbols, past the 500
    // needed.
    link.Run(4 + 520 / 68 + 1);
    const auto info = link.Info();
    EXPECT_EQ(info.ts.locked, 0);
    EXPECT_EQ(info.tps_locked, 0);
}

TEST(DvbtDemodTest, AConstellationChangeRebuildsTheReception)
{
    // Four frames of 16-QAM, then a second transmitter with 64-QAM and its own stream
    // from a frame boundary on: symbol timing and pilots continue, the TPS changes.
    DirectLink link;
    ASSERT_TRUE(link.Open(ModParams2k()));
    while (link.symbols < 4 * 68) {  // a packet makes a symbol at most: stop at the frame's end
        const auto p = IndexedPacket(link.next++);
        ASSERT_EQ(sigmd_mod_write(link.mod.get(), 0, p.data(), 188), 188);
    }
    // The replacement modulator starts a frame of its own, so the first has to stop exactly on a
    // frame boundary.
    ASSERT_EQ(link.symbols, 4 * 68);
    ASSERT_EQ(link.Info().constellation, 1);
    auto mp = ModParams2k();
    mp.constellation = 2;
    // The new modulator gets the same callback and link, so its symbols reach the running
    // demodulator.
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.opaque = &link;
    mp.h.write_cb = DirectLink::OnSymbol;
    link.mod.reset(sigmd_mod_open(&dvbt_modulator, &mp));
    ASSERT_TRUE(link.mod);
    const size_t before = link.received.packets.size();
    // Numbering restarts far above the first transmitter's packets, so the index tells which
    // transmitter a packet came from.
    link.next = 500000;
    link.Run(10);
    EXPECT_EQ(link.Info().constellation, 2);
    // the first transmitter's stream ends in packets flagged damaged; then the second's
    Received after;
    // Leaves out damaged packets and leftovers of the first stream, which would break the run
    // checked below.
    for (size_t k = before; k < link.received.packets.size(); ++k)
        if (!link.received.flags[k] && IndexOf(link.received.packets[k].data()) >= 500000) {
            after.packets.push_back(link.received.packets[k]);
            after.flags.push_back(link.received.flags[k]);
        }
    EXPECT_GE(link.received.rates.size(), 2u);
    ExpectRun(after, 300);
}
