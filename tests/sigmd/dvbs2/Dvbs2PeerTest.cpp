// Cross-check against GNU Radio's gr-dtv DVB-S2 transmitter (a test dependency from
// scripts/install-deps.sh): the baseband frames its mode adaptation makes, sent
// through our modulator in input mode 1, give its PL frames symbol for symbol, and
// our mode 0 makes the same frames from its transport stream.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dvbs2/dvbs2_dec.h"
#include "support/TsPackets.h"
#include "sigmd/dvbs2/Dvbs2Receiver.h"

namespace {

using namespace dvbs2test;

#if defined(KV_GRDTV_PYTHON)
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

struct PeerRun {
    std::vector<uint8_t> bbframe_bits;  // one bit per byte
    std::vector<cf> symbols;            // every step-th output sample
};

// Runs the peer script in a folder of its own, for 600 s at the most, once for each job
// (its options over `packets` indexed packets), all in one process. Unshaped, the peer
// puts a zero after each symbol: step 2 keeps the symbols. A job the peer failed gives
// a run without symbols.
std::vector<PeerRun> RunDvbs2Peers(const std::vector<std::pair<std::string, uint32_t>>& jobs, size_t step = 2)
{
    std::vector<PeerRun> runs(jobs.size());
    char dir[] = "/tmp/sigmd_s2peer_XXXXXX";
    if (!mkdtemp(dir))
        return runs;
    const std::string base(dir);
    auto path = [&](const char* what, size_t i) { return base + "/" + what + std::to_string(i) + ".bin"; };
    const std::string list = base + "/jobs.txt";
    {
        std::ofstream out(list);
        for (size_t i = 0; i < jobs.size(); ++i) {
            const auto s = kvtest::IndexedPackets(jobs[i].second);
            std::ofstream(path("in", i), std::ios::binary)
                .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
            out << jobs[i].first << " --input " << path("in", i) << " --bbframes " << path("bb", i) << " --output "
                << path("pl", i) << "\n";
        }
    }
    const std::string cmd = std::string("timeout 600 ") + KV_GRDTV_PYTHON + " " + KV_DVBS2_PEER_SCRIPT + " --jobs " +
                            list + " >/dev/null 2>&1";
    std::system(cmd.c_str());
    for (size_t i = 0; i < jobs.size(); ++i) {
        PeerRun& run = runs[i];
        run.bbframe_bits = ReadFile(path("bb", i));
        const std::vector<uint8_t> raw = ReadFile(path("pl", i));
        const size_t samples = raw.size() / sizeof(cf);
        run.symbols.reserve(samples / step);
        for (size_t k = 0; k < samples; k += step) {
            cf v;
            std::memcpy(&v, raw.data() + k * sizeof(cf), sizeof v);
            run.symbols.push_back(v);
        }
        for (const char* what : {"in", "bb", "pl"})
            std::remove(path(what, i).c_str());
    }
    std::remove(list.c_str());
    rmdir(dir);
    return runs;
}
#endif

}  // namespace

TEST(Dvbs2Peer, BaseBandFramesInModeOneGiveThePeersPlFrames)
{
#if !defined(KV_GRDTV_PYTHON)
    GTEST_SKIP() << "GNU Radio's gr-dtv is not installed (scripts/install-deps.sh installs it)";
#else
    struct Case {
        const char* options;
        int pls;         // PLS code: 4 MODCOD + 2 short + pilots below 128
        int vlsnr = 0;   // or a VL-SNR MODCOD (117..128)
    };
    const Case cases[] = {
        {"--rate C1_2 --constellation QPSK --gold 0", 4 * 4},
        {"--rate C3_5 --constellation 8PSK --pilots 1 --gold 5", 4 * 12 + 1},
        {"--rate C9_10 --constellation 8PSK --gold 0", 4 * 17},
        {"--rate C3_4 --constellation 16APSK --gold 77", 4 * 19},
        {"--rate C9_10 --constellation 32APSK --pilots 1 --gold 0", 4 * 28 + 1},
        {"--frame SHORT --rate C1_4 --constellation QPSK --pilots 1 --gold 3", 4 * 1 + 2 + 1},
        {"--frame SHORT --rate C8_9 --constellation 16APSK --pilots 1 --gold 0", 4 * 22 + 2 + 1},
        // S2X normal frames, one per constellation shape.
        {"--rate C100_180 --constellation 8APSK --gold 0", 138},
        {"--rate C23_36 --constellation 8PSK --pilots 1 --gold 9", 143},
        {"--rate C26_45 --constellation 16APSK --gold 0", 154},
        {"--rate C128_180 --constellation 4_8_4_16APSK --pilots 1 --gold 0", 179},
        {"--rate C132_180 --constellation 4_12_20_28APSK --gold 0", 186},
        {"--rate C7_9 --constellation 8_16_20_20APSK --gold 0", 190},
        {"--rate C135_180 --constellation 128APSK --pilots 1 --gold 0", 201},
        {"--rate C116_180 --constellation 256APSK --gold 1", 204},
        // 256APSK 32/45 and 3/4 are the peer's C128_180 and C135_180 (its C32_45 blocks
        // refuse normal frames; its C3_4 frames carry a dummy code and no 256APSK).
        {"--rate C22_30 --constellation 256APSK --pilots 1 --gold 0", 213},
        {"--rate C20_30 --constellation 256APSK --gold 0", 206},
        {"--rate C128_180 --constellation 256APSK --gold 2", 210},
        {"--rate C135_180 --constellation 256APSK --pilots 1 --gold 0", 215},
        // S2X short frames, one per shape the peer has (it makes no short 32APSK
        // frames: their headers carry a dummy code, their data no 32APSK points).
        {"--frame SHORT --rate C11_45 --constellation QPSK --gold 0", 216},
        {"--frame SHORT --rate C4_15 --constellation QPSK --pilots 1 --gold 4", 219},
        {"--frame SHORT --rate C7_15 --constellation 8PSK --gold 0", 228},
        {"--frame SHORT --rate C8_15 --constellation 8PSK --gold 0", 230},
        {"--frame SHORT --rate C7_15 --constellation 16APSK --pilots 1 --gold 0", 237},
        {"--frame SHORT --rate C8_15 --constellation 16APSK --gold 0", 238},
        {"--frame SHORT --rate C26_45 --constellation 16APSK --gold 6", 240},
        {"--frame SHORT --rate C3_5 --constellation 16APSK --gold 0", 242},
        {"--frame SHORT --rate C32_45 --constellation 16APSK --gold 0", 244},
        // VL-SNR frames: QPSK 2/9, BPSK-S 1/5 and 11/45, BPSK 1/5, 4/15 and 1/3 (the peer
        // makes no medium frames).
        {"--rate C2_9_VLSNR --constellation QPSK --gold 0", 129, 117},
        {"--frame SHORT --rate C1_5_VLSNR_SF2 --constellation BPSK_SF2 --gold 3", 129, 121},
        {"--frame SHORT --rate C11_45_VLSNR_SF2 --constellation BPSK_SF2 --gold 0", 129, 122},
        {"--frame SHORT --rate C1_5_VLSNR --constellation BPSK --gold 0", 131, 126},
        {"--frame SHORT --rate C4_15_VLSNR --constellation BPSK --gold 8", 131, 127},
        {"--frame SHORT --rate C1_3_VLSNR --constellation BPSK --gold 0", 131, 128},
    };
    auto rowOf = [](const Case& c) { return c.vlsnr ? c.vlsnr : c.pls < 128 ? c.pls / 2 : c.pls / 2 - 8; };
    auto pilotsOf = [](const Case& c) { return c.vlsnr ? 0 : c.pls & 1; };
    // Eight frames' packets and a few more, and enough records for the modulator's
    // synchronisation ring (14572 bytes).
    auto packetsOf = [&](const Case& c) {
        const int kbch = 8 * dvbs2_modcod_bbframe_bytes(nullptr, rowOf(c), pilotsOf(c), 0);
        return std::max<uint32_t>(static_cast<uint32_t>(8 * std::max(kbch, 0) / 1504 + 8), 120);
    };
    std::vector<std::pair<std::string, uint32_t>> jobs;
    for (const Case& c : cases)
        jobs.emplace_back(c.options, packetsOf(c));
    const std::vector<PeerRun> peers = RunDvbs2Peers(jobs);
    // Each case stops at its first mismatch; the others still run.
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(c.options);
        const int row = rowOf(c);
        const int pilots = pilotsOf(c);
        const int kbch = 8 * dvbs2_modcod_bbframe_bytes(nullptr, row, pilots, 0);
        ASSERT_GT(kbch, 0);
        const auto packets = packetsOf(c);
        const PeerRun& peer = peers[size_t(&c - cases)];
        ASSERT_FALSE(peer.symbols.empty()) << "the peer script failed";
        std::vector<std::vector<uint8_t>> bbframes;
        for (size_t at = 0; at + size_t(kbch) <= peer.bbframe_bits.size(); at += size_t(kbch)) {
            std::vector<uint8_t> bytes(size_t(kbch) / 8, 0);
            for (int i = 0; i < kbch; ++i)
                bytes[size_t(i) / 8] |= static_cast<uint8_t>((peer.bbframe_bits[at + size_t(i)] & 1) << (7 - i % 8));
            bbframes.push_back(bytes);
        }
        ASSERT_GE(bbframes.size(), 4u);

        dvbs2_mod_params p = Params(SIGMD_FMT_CF32, 6, 0);
        p.input_mode = 1;
        const int gold = std::stoi(std::string(c.options).substr(std::string(c.options).rfind(' ') + 1));
        p.pl_scrambling_code = gold;
        std::vector<uint8_t> records;
        if (c.vlsnr) {
            for (const auto& bb : bbframes) {
                records.insert(records.end(), {0xB8, 0xA0, static_cast<uint8_t>(c.vlsnr - 117)});
                records.insert(records.end(), bb.begin(), bb.end());
            }
        } else {
            records = Framed(bbframes, 1, c.pls, 0);
        }
        const Frames ours = Modulate(p, records);
        ASSERT_GE(ours.frames.size(), 3u);
        size_t at = 0;
        for (size_t f = 0; f < ours.frames.size(); ++f) {
            const std::vector<cf> s = Symbols(ours.frames[f]);
            ASSERT_LE(at + s.size(), peer.symbols.size()) << "frame " << f;
            // One gain per frame, taken from the 90 header symbols, then every symbol
            // within 1e-4 of the peer's RMS.
            ASSERT_GT(s.size(), 90u);
            std::complex<double> cross = 0;
            double power = 0, peer_power = 0;
            for (size_t k = 0; k < s.size(); ++k) {
                if (k < 90) {
                    cross += std::complex<double>(peer.symbols[at + k]) * std::conj(std::complex<double>(s[k]));
                    power += std::norm(s[k]);
                }
                peer_power += std::norm(peer.symbols[at + k]);
            }
            ASSERT_GT(power, 0.0);
            const std::complex<double> gain = cross / power;
            const double limit = 1e-4 * std::sqrt(peer_power / double(s.size()));
            std::vector<cf> expected = s;
            if (c.vlsnr) {
                // The peer's VL-SNR header puts two zero bits on each side of the 896
                // sequence bits; ours (as built) has the 896 bits, then four zero bits.
                const float level = std::abs(s[0]);
                for (int k = 0; k < 900; ++k) {
                    const int bit =
                        k < 2 || k >= 898 ? 0 : std::abs(s[size_t(88 + k)] - level * Pi2Bpsk(0, k - 2)) > level;
                    expected[size_t(90 + k)] = level * Pi2Bpsk(bit, k);
                }
            }
            for (size_t k = 0; k < s.size(); ++k) {
                const double e =
                    std::abs(std::complex<double>(peer.symbols[at + k]) - gain * std::complex<double>(expected[k]));
                ASSERT_LE(e, limit) << "frame " << f << " symbol " << k;
            }
            at += s.size();
        }

        // Mode 0 over the same packets (roll-off 0.35 as the peer's): the same PL
        // frames, so its mode adaptation matches the peer's field for field.
        dvbs2_mod_params p0 = Params(SIGMD_FMT_CF32, row, pilots);
        p0.rolloff = 0;
        p0.pl_scrambling_code = gold;
        const Frames direct = Modulate(p0, kvtest::IndexedPackets(packets));
        const size_t common = std::min(direct.frames.size(), ours.frames.size());
        ASSERT_GE(common, 3u);
        for (size_t f = 0; f < common; ++f)
            ASSERT_EQ(direct.frames[f], ours.frames[f]) << "frame " << f;
    }();
#endif
}

namespace {

struct PeerTs {
    std::vector<uint8_t> bytes;
    int flagged = 0;
};

void CollectTs(void* opaque, int, const uint8_t* data, int length, int flag, const time_stamp*)
{
    auto* r = static_cast<PeerTs*>(opaque);
    r->bytes.insert(r->bytes.end(), data, data + length);
    r->flagged += flag != 0;
}

}  // namespace

// The peer's shaped signal (roll-off 0.35, two samples a symbol) through our
// demodulator: its transport stream comes back gap-free and byte-exact after lock.
TEST(Dvbs2Peer, ShapedSignalsDecodeToTheirTransportStream)
{
#if !defined(KV_GRDTV_PYTHON)
    GTEST_SKIP() << "GNU Radio's gr-dtv is not installed (scripts/install-deps.sh installs it)";
#else
    struct Case {
        const char* options;
        int row;
        int pilots;
        int gold;
    };
    const Case cases[] = {
        {"--rate C1_2 --constellation QPSK", 8, 0, 0},
        {"--rate C3_5 --constellation 8PSK --pilots 1 --gold 5", 24, 1, 5},
        {"--rate C26_45 --constellation 16APSK --pilots 1 --gold 0", 69, 1, 0},
        {"--frame SHORT --rate C1_4 --constellation QPSK --pilots 1 --gold 3", 3, 1, 3},
    };
    // Acquisition takes about 730000 symbols; then some 40 frames.
    auto packetsOf = [](const Case& c) {
        int length = 0;
        const int bytes = dvbs2_modcod_bbframe_bytes(&length, c.row, c.pilots, 0);
        return length > 0 ? static_cast<uint32_t>((1150000 / length + 40) * (bytes - 10) / 188) : 0u;
    };
    std::vector<std::pair<std::string, uint32_t>> jobs;
    for (const Case& c : cases)
        jobs.emplace_back(std::string(c.options) + " --shaped", packetsOf(c));
    const std::vector<PeerRun> peers = RunDvbs2Peers(jobs, 1);
    for (const Case& c : cases) [&] {
        SCOPED_TRACE(c.options);
        const auto packets = packetsOf(c);
        ASSERT_GT(packets, 0u);
        const PeerRun& peer = peers[size_t(&c - cases)];
        ASSERT_FALSE(peer.symbols.empty()) << "the peer script failed";

        PeerTs out;
        dvbs2_demod_params dp{};
        sigmd_demod_default_params(dvbs2_demodulator, &dp);
        dp.h.sample_rate = 2000000.0f;
        dp.h.opaque = &out;
        dp.h.write_cb = CollectTs;
        dp.symbol_rate = 1000000;
        dp.pl_scrambling_code = c.gold;
        sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close> demod(sigmd_demod_open(dvbs2_demodulator, &dp));
        ASSERT_TRUE(demod);
        for (size_t at = 0; at < peer.symbols.size(); at += 4096) {
            const size_t n = std::min<size_t>(4096, peer.symbols.size() - at);
            sigmd_demod_write(demod.get(), &peer.symbols[at], static_cast<int>(n * sizeof(cf)));
        }
        dvbs2_demod_info info{};
        dvbs2_demod_get_info(demod.get(), &info);
        EXPECT_EQ(info.locked, 1);
        EXPECT_EQ(info.fec.frames_failed, 0);
        EXPECT_GE(info.fec.frames, 30);
        EXPECT_EQ(info.modcod, c.row);
        EXPECT_EQ(info.pilots, c.pilots);
        EXPECT_EQ(info.roll_off, 0);
        EXPECT_EQ(out.flagged, 0);

        const std::vector<uint8_t> ts = kvtest::IndexedPackets(packets);
        ASSERT_GE(out.bytes.size(), 20u * 188u);
        ASSERT_EQ(out.bytes.size() % 188, 0u);
        const uint32_t first =
            uint32_t(out.bytes[1]) << 24 | uint32_t(out.bytes[2]) << 16 | uint32_t(out.bytes[3]) << 8 | out.bytes[4];
        ASSERT_LE(188 * size_t(first) + out.bytes.size(), ts.size());
        EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), ts.begin() + 188 * long(first)));
    }();
#endif
}
