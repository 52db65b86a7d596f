/*
 * Checks the demodulator and the modulator against an independent DVB-T transmitter, GNU Radio's
 * gr-dtv, run as an external process. PeerSignal turns a PeerCase into a command line and returns
 * the process's samples. One test demodulates them and looks for the packets that went in; the
 * other modulates the same packets here and compares two frames carrier by carrier. Without the
 * peer configured at build time, SetUp skips both.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "support/ChannelTestUtil.h"
#include "support/DvbtTestUtil.h"
#include "dsp/fft.h"
#include "dvbt/dvbt_tables.h"

using namespace dvbt_test;

namespace {

using cd = std::complex<double>;
using Fft = sigmd::COwned<fft_context, &fft_end>;

// mode is 0 for 2K and 1 for 8K, not the library's own code, which Mode supplies. The other fields
// are library codes and also index the name tables below.
struct PeerCase {
    const char* name;
    int mode, constellation, rate, guard;
};

const char* const kRates[] = {"1/2", "2/3", "3/4", "5/6", "7/8"};
const char* const kGuards[] = {"1/32", "1/16", "1/8", "1/4"};
const char* const kConstellations[] = {"qpsk", "16qam", "64qam"};

// Runs the peer transmitter over `packets` indexed packets; its samples, or none.
std::vector<cf> PeerSignal(const PeerCase& c, uint32_t packets)
{
#if defined(KV_GRDTV_PYTHON)
    const std::vector<uint8_t> bytes = channel_test::RunPeer(
        std::string(KV_GRDTV_PYTHON) + " " + KV_DVBT_PEER_SCRIPT + " --mode " + (c.mode ? "8k" : "2k") +
            " --constellation " + kConstellations[c.constellation] + " --rate " + kRates[c.rate] + " --guard " +
            kGuards[c.guard],
        packets);
    // The division drops a trailing partial sample, so the copy below stays within both buffers.
    std::vector<cf> x(bytes.size() / sizeof(cf));
    if (!x.empty())
        std::memcpy(x.data(), bytes.data(), x.size() * sizeof(cf));
    return x;
#else
    (void)c;
    (void)packets;
    return {};
#endif
}

int Mode(const PeerCase& c)
{
    // 8K is code 2 because the library's code 1 is 4K. The code is also the shift that scales 2K
    // sizes: 2048 << 2 = 8192.
    return c.mode ? 2 : 0;
}

class DvbtPeerTest : public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override
    {
#if !defined(KV_GRDTV_PYTHON)
        // A skip in SetUp keeps the test body from running, so an empty signal there means that
        // the peer run itself failed.
        GTEST_SKIP() << "GNU Radio's gr-dtv is not installed (scripts/install-deps.sh installs it)";
#endif
    }
};

} // namespace

TEST_P(DvbtPeerTest, PeerSignalDecodesToTheStreamItWasFed)
{
    const PeerCase& c = GetParam();
    const auto x = PeerSignal(c, c.mode ? 6000 : 2500);
    ASSERT_FALSE(x.empty());
    Received r;
    auto p = DemodParams(&r);
    Demod d(sigmd_demod_open(dvbt_demodulator, &p));
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 0, 0, 0));
    // The pieces are not whole symbols: at 2304 samples a symbol in the 2K case, 65536 samples end
    // inside the 29th. The last piece is shorter.
    for (size_t at = 0; at < x.size(); at += 65536)
        sigmd_demod_write(d.get(), x.data() + at, static_cast<int>(std::min<size_t>(65536, x.size() - at) * sizeof(cf)));
    ExpectRun(r, c.mode ? 1500 : 800);
    dvbt_demod_info info{};
    dvbt_demod_get_info(d.get(), &info);
    EXPECT_EQ(info.fft_mode, Mode(c));
    EXPECT_EQ(info.guard_interval, c.guard);
    EXPECT_EQ(info.constellation, c.constellation);
    EXPECT_EQ(info.code_rate_hp, c.rate);
}

TEST_P(DvbtPeerTest, ModulatorCellsMatchThePeers)
{
    const PeerCase& c = GetParam();
    // Guard code 2 in 2K gives 2048 >> 3 = 256 samples, and code 0 in 8K gives 8192 >> 5 = 256.
    // The active carriers number 1705 or 6817.
    const int m = Mode(c), n = 2048 << m, g = n >> (5 - c.guard), k = (1704 << m) + 1;
    const size_t symbol = static_cast<size_t>(n + g), wanted = 2 * 68;
    const uint32_t packets = c.mode ? 2600 : 700;  // a little more than two frames
    const auto peer = PeerSignal(c, packets);
    ASSERT_GE(peer.size(), wanted * symbol);

    std::vector<cf> ours;
    dvbt_mod_params mp{};
    sigmd_mod_default_params(&dvbt_modulator, &mp);
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.opaque = &ours;
    mp.h.write_cb = [](void* o, const void* data, int length, const void*) {
        auto* v = static_cast<std::vector<cf>*>(o);
        const auto* s = static_cast<const cf*>(data);
        // Symbols are joined into one flat run, so symbol s starts at s * symbol, as in the peer's
        // signal.
        v->insert(v->end(), s, s + length / 8);
    };
    mp.tx_mode = m;
    mp.constellation = c.constellation;
    mp.code_rate_hp = c.rate;
    mp.guard_interval = c.guard;
    mp.zero_prefill = 1;  // the peer's byte interleaver starts empty
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &mp));
    const auto ts = IndexedStream(0, packets);
    ASSERT_EQ(sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size())), static_cast<int>(ts.size()));
    ASSERT_GE(ours.size(), wanted * symbol);

    // active carriers of every symbol, guard removed; carrier k lies k - (K - 1)/2 bins
    // from 0 Hz in both
    Fft fft(fft_init(n, FFT_FLAG_OUT_OF_PLACE));
    auto cells = [&](const std::vector<cf>& x, size_t s) {
        std::vector<cf> in(x.begin() + s * symbol + g, x.begin() + (s + 1) * symbol), out(n), active(k);
        fft_calc(fft.get(), reinterpret_cast<sigmd_cf32*>(out.data()), reinterpret_cast<sigmd_cf32*>(in.data()), nullptr);
        // In 2K carrier 0 maps to bin 1196, carrier 852 to bin 0 and carrier 1704 to bin 852.
        // Adding n first keeps the left side of % from going negative.
        for (int q = 0; q < k; ++q)
            active[q] = out[(q - (k - 1) / 2 + n) % n];
        return active;
    };
    std::vector<std::vector<cf>> a(wanted), b(wanted);
    cd cross = 0;
    double own = 0, power = 0;
    for (size_t s = 0; s < wanted; ++s) {
        a[s] = cells(ours, s);
        b[s] = cells(peer, s);
        for (int q = 0; q < k; ++q) {
            cross += cd(b[s][q]) * std::conj(cd(a[s][q]));
            own += std::norm(cd(a[s][q]));
            power += std::norm(cd(b[s][q]));
        }
    }
    // This is the least-squares gain from our cells to the peer's. It absorbs a constant level and
    // phase difference, while an error that varies with symbol or carrier remains visible.
    const cd gain = cross / own;  // one complex gain over everything
    // One thousandth of the RMS of the peer's cells, so the limit follows the peer's output level.
    const double tolerance = 1e-3 * std::sqrt(power / (static_cast<double>(wanted) * k));
    std::vector<uint8_t> types(k);
    int data = 0, signs = 0;
    for (size_t s = 0; s < wanted; ++s) {
        // The scattered pilots repeat every 4 symbols, and a frame's 68 is a multiple of 4, so s %
        // 4 holds across the frame boundary.
        dvbt_carrier_types(types.data(), m, static_cast<int>(s % 4));
        for (int q = 0; q < k; ++q) {
            const cd mine = gain * cd(a[s][q]), theirs(b[s][q]);
            if (types[q] == DVBT_DATA) {
                ASSERT_LE(std::abs(mine - theirs), tolerance) << "symbol " << s << " carrier " << q;
                ++data;
            } else {
                // Pilots and TPS carriers lie on the real axis, so the sign holds their bit. Their
                // amplitude is not compared here, though it does enter the fitted gain.
                ASSERT_EQ(mine.real() > 0, theirs.real() > 0) << "symbol " << s << " carrier " << q;
                ++signs;
            }
        }
    }
    // Guards against a carrier map that sorts cells wrongly: in 2K, 136 symbols must give 136 x
    // 1512 = 205632 data cells and 136 x 193 = 26248 others.
    EXPECT_EQ(data, static_cast<int>(wanted) * (1512 << m));
    EXPECT_EQ(signs, static_cast<int>(wanted) * (k - (1512 << m)));
}

INSTANTIATE_TEST_SUITE_P(Peer, DvbtPeerTest,
                         ::testing::Values(PeerCase{"2k_16qam_23_g8", 0, 1, 1, 2},
                                           PeerCase{"8k_64qam_34_g32", 1, 2, 2, 0}),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });
