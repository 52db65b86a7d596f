// The back end against gr-dtv's DVB-T2 transmitter: fed the peer's baseband frames
// and the L1 bits read back from the peer's L1 cells, every carrier of two frames
// must agree with the peer's, and so must the P1; and the peer's signals through the
// demodulator give its TS and L1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "Dvbt2BackendHarness.h"

using namespace t2test;

namespace {

// Runs the gr-dtv transmitter as an external script and compares its files with this project's
// modulator and demodulator. Each test turns a PeerCase into script arguments through run_peer,
// loads the files it needs from the returned folder and deletes that folder. The first test goes
// from the peer's cells back to L1 bits, sends those with the peer's BBFRAMEs through the harness
// and compares samples and carriers. The second compares BBFRAMEs built from the same TS, and the
// third demodulates the peer's samples. All three skip when peer_available says no, so run_peer is
// not reached without an interpreter path.
struct PeerCase {
    const char* name;
    int fft, ext, gi, pp, mod, rot, rate, fec, blocks, ti, syms, l1mod, miso, tx, version, scrambled, lite, papr;
};

// gtest prints the case by its name (the record holds a pointer)
void PrintTo(const PeerCase& c, std::ostream* os)
{
    *os << c.name;
}

// gr-dtv and its flowgraph, when the build found them (scripts/install-deps.sh installs them)
#if defined(KV_GRDTV_PYTHON)
const char* const kPython = KV_GRDTV_PYTHON;
const char* const kScript = KV_DVBT2_PEER_SCRIPT;
#else
const char* const kPython = "";
const char* const kScript = "";
#endif

// Looks at the path compiled in, so the answer is fixed at build time. An interpreter that is
// configured but cannot run gives true here, then an empty folder name from run_peer, and the test
// fails instead of being skipped.
bool peer_available()
{
    return kPython[0] != 0;
}

// Loads a whole file as an array of T, which must be a type that can be filled byte by byte. A
// file that cannot be opened gives an empty vector, so callers find out through their own size
// checks.
template <class T>
std::vector<T> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<T> v;
    if (!f)
        return v;
    const auto size = static_cast<size_t>(f.tellg());
    // The division drops an incomplete last element: 20 bytes read as 8-byte elements give 2
    // elements, and the last 4 bytes are not read.
    v.resize(size / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

// get_bits moves the position it is given; pos is a copy here, so callers can pass constant
// offsets and read fields in any order.
uint32_t field(const uint8_t* bits, int pos, int width)
{
    return get_bits(bits, &pos, width);
}

// Runs the peer script for a case in a folder of its own (one per process: several
// builds of the tests may run at once), for 600 s at the most; the folder, or "" on failure.
std::string run_peer(const PeerCase& c, const std::string& extra)
{
    const std::string dir = ::testing::TempDir() + "dvbt2_peer_" + c.name + "_" + std::to_string(::getpid());
    char cmd[1024];
    // The folder is removed first, so files left by an earlier process with the same number cannot
    // be taken for this run's output. The values go out by name, and extra adds whatever further
    // arguments a test needs.
    std::snprintf(cmd, sizeof cmd,
                  "rm -rf '%s' && timeout 600 '%s' '%s' '%s' fft=%d ext=%d gi=%d pp=%d mod=%d rot=%d rate=%d fec=%d "
                  "blocks=%d ti=%d syms=%d l1mod=%d miso=%d tx=%d version=%d scrambled=%d lite=%d papr=%d %s "
                  ">/dev/null 2>&1",
                  dir.c_str(), kPython, kScript, dir.c_str(), c.fft, c.ext, c.gi, c.pp, c.mod, c.rot, c.rate,
                  c.fec, c.blocks, c.ti, c.syms, c.l1mod, c.miso, c.tx, c.version, c.scrambled, c.lite, c.papr,
                  extra.c_str());
    // Any non-zero status lands here, including the one timeout gives when it stops the script, so
    // a half-written folder is deleted and never compared.
    if (std::system(cmd) != 0) {
        std::filesystem::remove_all(dir);
        return "";
    }
    return dir;
}

// The cells of a frame's L1 (pre, then post) in the peer's mapper output, P2 symbols
// interleaved cell by cell.
cf l1_cell(const cf* frame, int n_p2, int c_p2, int i)
{
    // Cell i lies in P2 symbol i % n_p2, at place i / n_p2 within it. With two P2 symbols, cell 5
    // is cell 2 of symbol 1, at c_p2 + 2; with one P2 symbol the index is simply i.
    return frame[(i % n_p2) * c_p2 + i / n_p2];
}

// L1-pre bits (BPSK, systematic part) of a frame's peer cells.
std::vector<uint8_t> l1_pre_of(const cf* frame, int n_p2, int c_p2)
{
    std::vector<uint8_t> pre(32);
    // The 200 information bits, CRC included, come first in the L1-pre codeword, so the parity
    // cells after them are not needed. A negative real part is a 1.
    for (int i = 0; i < 200; ++i)
        bit_set(pre.data(), i, l1_cell(frame, n_p2, c_p2, i).real() < 0);
    return pre;
}

class Dvbt2PeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Dvbt2PeerTest, CarriersAndP1MatchThePeer)
{
    if (!peer_available())
        GTEST_SKIP() << "gr-dtv (Debian gnuradio) is not installed: scripts/install-deps.sh installs it";
    const PeerCase& c = GetParam();
    const std::string dir = run_peer(c, "");
    ASSERT_FALSE(dir.empty());
    const auto bbframes = read_file<uint8_t>(dir + "/bbframes.bin");
    const auto peer_cells = read_file<cf>(dir + "/cells.cf32");
    const auto peer = read_file<cf>(dir + "/samples.cf32");
    // Everything is in memory by now, and removing the folder before the next checks means that a
    // failing one leaves nothing behind.
    std::filesystem::remove_all(dir);

    Harness h;
    h.cfg.fft_mode = c.fft;
    h.cfg.bwt_ext = c.ext;
    h.cfg.guard_interval = c.gi;
    h.cfg.pilot_pattern = c.pp;
    h.cfg.num_data_symbols = c.syms;
    h.cfg.miso = c.miso;
    h.cfg.miso_mode = c.tx;
    h.cfg.papr = c.papr;
    // Tone reservation follows the papr column: 2, as in 8k_tr, gives mode 1, and 0 gives mode 0.
    h.cfg.tr_mode = c.papr >= 2 ? 1 : 0;
    h.cfg.tr_level = 2.5f;
    h.cfg.tr_count = 10;
    h.cfg.l1_mod = c.l1mod;
    h.cfg.l1_post_scrambled = c.scrambled;
    auto& plp = h.add_plp(c.mod, c.rate, c.fec, c.blocks);
    plp.rotation = c.rot;
    plp.time_il_length = c.ti;

    int c_p2, c_data, n_fc, c_fc;
    dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, c.fft, c.miso, c.gi, c.papr, c.ext, c.pp);
    const int n_p2 = dvbt2_p2_symbols[c.fft];
    // The P1 carries no cells and is not counted. When there is a frame closing symbol (n_fc not
    // 0) it takes the place of the last data symbol: 8 symbols make 7 * c_data + n_fc cells,
    // otherwise 8 * c_data.
    const int frame_cells = n_p2 * c_p2 + (n_fc ? (c.syms - 1) * c_data + n_fc : c.syms * c_data);
    ASSERT_GE(peer_cells.size(), static_cast<size_t>(2 * frame_cells));

    // L1 of both frames, read back from the peer's cells (systematic part)
    std::vector<std::vector<uint8_t>> pre(2), post(2);
    for (int f = 0; f < 2; ++f) {
        const cf* base = peer_cells.data() + static_cast<size_t>(f) * frame_cells;
        auto l1 = [&](int i) { return l1_cell(base, n_p2, c_p2, i); };
        // Mean size of the real part over the 1840 BPSK cells of L1-pre. It measures the peer's
        // cell amplitude, which l1_post_block_bits needs to decide the L1-post cells.
        float a = 0;
        for (int i = 0; i < 1840; ++i)
            a += std::fabs(l1(i).real()) / 1840;
        pre[f] = l1_pre_of(base, n_p2, c_p2);
        // A CRC-32 taken over the data and its own CRC field is zero when the bits are intact. The
        // test must stop here otherwise, because the sizes used below are read from these bits.
        ASSERT_EQ(crc32_bits(pre[f].data(), 200), 0u) << "L1-pre read back from the peer";
        ASSERT_EQ(static_cast<int>(field(pre[f].data(), 24, 4)), c.l1mod);
        // The field gives the length of the L1-post information without its CRC; 32 bits are added
        // for that, so a field of 350 means 382 bits.
        const int post_size = static_cast<int>(field(pre[f].data(), 50, 18)) + 32;
        h.cfg.l1_post_size = post_size;
        // S1 and S2 are copied from the peer's L1-pre so that the harness builds its P1 from the
        // same signalling; otherwise the P1 comparison could not hold.
        h.cfg.p1_s1 = static_cast<int>(field(pre[f].data(), 9, 3));
        h.cfg.p1_s2 = static_cast<int>(field(pre[f].data(), 12, 4));
        dvbt2_l1_post_fec fec;
        dvbt2_l1_post_fec_params(&fec, post_size, c.l1mod, n_p2);
        // Bits per L1-post cell: 1 for BPSK (l1mod 0), then 2, 4 and 6 for l1mod 1, 2 and 3.
        const int eta = c.l1mod == 0 ? 1 : 2 * c.l1mod;
        // The 8 spare bytes make up for the division rounding down when the total is not a whole
        // number of bytes.
        post[f].assign(static_cast<size_t>(fec.blocks * fec.k_sig) / 8 + 8, 0);
        std::vector<cf> block(static_cast<size_t>(fec.n_post / eta));
        for (int b = 0; b < fec.blocks; ++b) {
            // L1-post starts right after the 1840 cells of L1-pre, and its blocks follow one
            // another. With n_post 3000 and 4 bits a cell, a block has 750 cells and block 1
            // starts at cell 2590.
            for (int i = 0; i < fec.n_post / eta; ++i)
                block[static_cast<size_t>(i)] = l1(1840 + b * fec.n_post / eta + i);
            auto bits = l1_post_block_bits(block.data(), fec.n_post, c.l1mod, a);
            // The same XOR that scrambles also descrambles. The sequence starts again with each
            // block, and the table must be set up before it is read. The byte count is rounded up;
            // the bits beyond k_sig that this touches are left out by the copy below.
            if (c.scrambled)
                dvbt2_scrambler_once(), bytes_xor(bits.data(), bits.data(), dvbt2_scrambler_table,
                                                  (fec.k_sig + 7) / 8);
            // Blocks are joined at bit offsets because k_sig need not be a multiple of 8. What
            // follows post_size in the joined bits is padding, so the CRC below stops at
            // post_size.
            bit_copy(post[f].data(), bits.data(), b * fec.k_sig, 0, fec.k_sig);
        }
        ASSERT_EQ(crc32_bits(post[f].data(), post_size), 0u) << "L1-post read back from the peer";
    }

    // Opening has to wait until here: l1_post_size and the P1 fields in cfg come from the peer's
    // L1. The loop leaves the second frame's values there, and they serve both frames.
    ASSERT_TRUE(h.open());
    dvbt2_mod_state* s = h.s();
    const int k_bch = s->plps[0].k_bch;
    ASSERT_GE(bbframes.size(), static_cast<size_t>(2 * c.blocks * k_bch / 8));
    // BBFRAMEs lie one after another in the file, k_bch / 8 bytes each. With 3 blocks a frame,
    // block 2 of frame 1 is BBFRAME 5.
    for (int f = 0; f < 2; ++f)
        h.frame(f, {c.blocks}, {0}, pre[f].data(), post[f].data(),
                [&](int, int b) { return bbframes.data() + static_cast<size_t>(f * c.blocks + b) * (k_bch / 8); });

    const int fs = frame_samples(s);
    ASSERT_EQ(h.out[0].size(), static_cast<size_t>(2 * fs));
    ASSERT_GE(peer.size(), static_cast<size_t>(2 * fs));
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        const cf* mine = h.out[0].data() + static_cast<size_t>(f) * fs;
        const cf* theirs = peer.data() + static_cast<size_t>(f) * fs;
        // P1 in time, one complex gain
        cf num = 0;
        // rms collects the mean power of the peer's P1; the root is taken only at the check.
        float den = 0, rms = 0;
        for (int i = 0; i < DVBT2_P1_LEN; ++i) {
            num += theirs[i] * std::conj(mine[i]);
            den += std::norm(mine[i]);
            rms += std::norm(theirs[i]) / DVBT2_P1_LEN;
        }
        // Least-squares gain: the correlation of the two signals over the energy of ours. It takes
        // out a constant difference in level and phase, so what is left is a difference in shape.
        const cf gp = num / den;
        float worst = 0;
        for (int i = 0; i < DVBT2_P1_LEN; ++i)
            worst = std::max(worst, std::abs(theirs[i] - gp * mine[i]));
        EXPECT_LE(worst, 1e-3f * std::sqrt(rms)) << "P1";

        // every carrier, one complex gain per frame; reserved carriers carry each side's
        // own tone reservation
        const int symbols = s->n_p2 + c.syms;
        // Returns 1 for a reserved carrier, which is then left out. Carriers outside 0 to k_span
        // return 0 and so are compared: both sides must leave the band edges equally empty. The
        // range test also keeps k within the template's marks.
        auto skip = [&](int l, int k) -> int {
            if (k < 0 || k > s->k_span)
                return 0;
            // P2 and frame closing symbols have a template of their own; those of the data symbols
            // repeat every dy symbols. Each is chosen for the transmitter of the case, since c.tx
            // also set miso_mode.
            const int type = dvbt2_symbol_type(s, l);
            const t2_symbol_template& t = type == 0 ? s->tpl_p2[c.tx] : type == 2 ? s->tpl_fc[c.tx]
                                                                                   : s->tpl_data[c.tx][l % s->dy];
            return t.mark[k] == T2_CARRIER_RESERVED ? 1 : 0;
        };
        // Two passes are needed: the gain comes from the whole frame, so all carriers are kept
        // until it is known and are compared only afterwards.
        std::vector<std::vector<cf>> cm, ct;
        cf g_num = 0;
        float g_den = 0;
        for (int l = 0; l < symbols; ++l) {
            cm.push_back(symbol_carriers(s, mine, l));
            ct.push_back(symbol_carriers(s, theirs, l));
            for (int j = 0; j < s->n; ++j) {
                if (skip(l, j - s->first))
                    continue;
                g_num += ct.back()[static_cast<size_t>(j)] * std::conj(cm.back()[static_cast<size_t>(j)]);
                g_den += std::norm(cm.back()[static_cast<size_t>(j)]);
            }
        }
        const cf g = g_num / g_den;
        const float unit = std::abs(g) * s->a * static_cast<float>(s->n);  // a data cell after the FFT
        // One absolute limit serves the whole frame, a thousandth of a data cell. It also works
        // for carriers that should be empty, where an error relative to the carrier itself would
        // mean nothing.
        const float tol = 1e-3f * unit;
        for (int l = 0; l < symbols; ++l) {
            const int type = dvbt2_symbol_type(s, l);
            int bad = 0, first_bad = -1;
            for (int j = 0; j < s->n; ++j) {
                const int k = j - s->first;
                const cf want = ct[static_cast<size_t>(l)][static_cast<size_t>(j)];
                const cf got = g * cm[static_cast<size_t>(l)][static_cast<size_t>(j)];
                if (skip(l, k))
                    continue;
                const bool ok = std::abs(want - got) <= tol;
                if (!ok) {
                    if (first_bad < 0)
                        first_bad = k;
                    ++bad;
                }
            }
            ASSERT_EQ(bad, 0) << "symbol " << l << " (type " << type << "), first carrier " << first_bad;
        }
    }
}

// One PLP each; sizes chosen so the PLP fits the frame with dummy cells to spare.
const PeerCase kPeerCases[] = {
    // name        fft ext gi pp mod rot rate fec blk ti syms l1 miso tx ver scr lite papr
    {"1k_16qam", 0, 0, 4, 2, 2, 0, 0, 0, 2, 1, 8, 0, 0, 0, 111, 0, 0, 0},
    {"2k_qpsk_rot", 1, 0, 6, 1, 1, 1, 1, 0, 3, 1, 14, 1, 0, 0, 111, 0, 0, 0},
    {"4k_64qam_ti", 2, 0, 2, 5, 3, 1, 3, 1, 6, 3, 30, 2, 0, 0, 131, 1, 0, 0},
    {"8k_256_2_3", 3, 0, 1, 7, 4, 0, 2, 1, 4, 2, 20, 3, 0, 0, 131, 1, 0, 0},
    {"16k_256_16200", 4, 0, 3, 4, 4, 0, 4, 0, 12, 1, 12, 2, 0, 0, 111, 0, 0, 0},
    {"32k_ext_256", 5, 1, 4, 2, 4, 1, 2, 1, 8, 2, 8, 2, 0, 0, 131, 0, 0, 0},
    {"32k_256_rot", 5, 0, 4, 2, 4, 1, 3, 1, 8, 2, 8, 2, 0, 0, 131, 0, 0, 0},
    {"32k_normal_qpsk", 5, 0, 1, 4, 1, 0, 5, 1, 4, 1, 6, 1, 0, 0, 111, 0, 0, 0},
    {"8k_miso_tx1", 3, 0, 4, 3, 3, 0, 0, 1, 3, 1, 12, 1, 1, 0, 131, 0, 0, 0},
    {"8k_miso_tx2", 3, 0, 4, 3, 3, 0, 0, 1, 3, 1, 12, 1, 1, 1, 131, 0, 0, 0},
    {"32k_ext_miso_tx2", 5, 1, 4, 2, 4, 1, 2, 1, 4, 1, 6, 2, 1, 1, 131, 0, 0, 0},
    {"8k_ext_pp7", 3, 1, 1, 7, 2, 0, 1, 1, 3, 1, 10, 3, 0, 0, 131, 0, 0, 0},
    {"16k_ext_pp8", 4, 1, 0, 8, 4, 1, 2, 1, 3, 1, 6, 2, 0, 0, 131, 0, 0, 0},
    {"16k_ext_pp6", 4, 1, 1, 6, 3, 1, 4, 1, 2, 1, 10, 1, 0, 0, 131, 0, 0, 0},
    {"lite_qpsk_1_3", 2, 0, 4, 2, 1, 0, 6, 0, 4, 1, 10, 0, 0, 0, 131, 1, 1, 0},
    {"lite_qpsk_2_5", 3, 0, 4, 2, 1, 1, 7, 0, 4, 1, 10, 1, 0, 0, 131, 0, 1, 0},
    {"lite_16qam_2_5", 3, 0, 4, 2, 2, 1, 7, 0, 4, 1, 10, 1, 0, 0, 131, 1, 1, 0},
    {"8k_tr", 3, 0, 4, 3, 2, 0, 1, 1, 2, 1, 10, 0, 0, 0, 131, 0, 0, 2},
};

// The names become test names and part of the peer's folder name, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Configurations, Dvbt2PeerTest, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.name); });

}  // namespace

#include "Dvbt2ModulatorHarness.h"

namespace {

// The whole modulator set up as the peer (one PLP, normal mode, version 1.1.1, no
// bias bits), fed the peer's TS: its BBFRAMEs are the peer's, from the first one.
TEST(Dvbt2ModulatorPeer, BbframesMatchThePeer)
{
    if (!peer_available())
        GTEST_SKIP() << "gr-dtv (Debian gnuradio) is not installed: scripts/install-deps.sh installs it";
    // These values must agree with the modulator set up below: mod 2, rate 1, FEC 0 and 3 blocks
    // come back in add_plp, and rot 1 in q.rotation. Change both together.
    const PeerCase peer = {"modulator", 1, 0, 4, 2, 2, 1, 1, 0, 3, 1, 40, 1, 0, 0, 111, 0, 0, 0};
    const std::string dir = run_peer(peer, "");
    ASSERT_FALSE(dir.empty());
    const auto ts = read_file<uint8_t>(dir + "/ts.bin");
    const auto peer_bb = read_file<uint8_t>(dir + "/bbframes.bin");
    std::filesystem::remove_all(dir);
    ASSERT_EQ(ts.size(), 4000u * 188);

    t2mod::Modulator m;
    auto& c = m.p.comp0;
    c.t2_version = 0;
    c.bias_mode = 0;
    auto& q = m.add_plp(0, 1, 2, 1, 0, 3);
    q.rotation = 1;
    ASSERT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed({[&ts](uint32_t i) {
               // The source starts again after the 4000 packets of the file: packet 4001 is packet
               // 1 once more.
               const size_t at = (i % 4000) * 188;
               return std::vector<uint8_t>(ts.begin() + static_cast<std::ptrdiff_t>(at),
                                           ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
           }},
           4, sent);
    const auto& ours = m.bbframes[0];
    // at() throws when no BBFRAME came out, so that case fails the test instead of reading an
    // empty list.
    const size_t kbch = ours.at(0).size();
    const size_t n = std::min(ours.size(), peer_bb.size() / kbch);
    // Six BBFRAMEs are two T2 frames of 3 blocks, so at least one frame boundary is covered.
    ASSERT_GE(n, 6u);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(ours[i], std::vector<uint8_t>(peer_bb.begin() + static_cast<std::ptrdiff_t>(i * kbch),
                                                peer_bb.begin() + static_cast<std::ptrdiff_t>((i + 1) * kbch)))
            << "BBFRAME " << i;
}

}  // namespace

#include "dvbt2/dvbt2_dec.h"

namespace {

using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

struct DemodPeerCase {
    PeerCase c;
    int hem;     // high-efficiency mode
    int frames;  // of the peer's signal
};

void PrintTo(const DemodPeerCase& c, std::ostream* os)
{
    *os << c.c.name;
}

// Collects the demodulator's output. Each packet is copied, as the comparison runs after the
// callback has returned; a packet with a non-zero flag is kept too and counted as damaged.
struct PeerPackets {
    std::vector<std::vector<uint8_t>> packets;
    int damaged = 0;
    static void on_packet(void* opaque, int, const uint8_t* data, int length, int flag, const time_stamp*)
    {
        auto* r = static_cast<PeerPackets*>(opaque);
        r->packets.emplace_back(data, data + length);
        r->damaged += flag != 0;
    }
};

class Dvbt2DemodPeerTest : public ::testing::TestWithParam<DemodPeerCase> {};

// The peer's signal, from its first sample, through the demodulator: the TS fed to the
// peer comes back gap-free from where it starts, and the L1 record holds the peer's
// L1-pre (read back from its cells) and its PLP.
TEST_P(Dvbt2DemodPeerTest, GivesThePeersStreamAndL1)
{
    if (!peer_available())
        GTEST_SKIP() << "gr-dtv (Debian gnuradio) is not installed: scripts/install-deps.sh installs it";
    const DemodPeerCase& dc = GetParam();
    const PeerCase& c = dc.c;
    const std::string dir =
        run_peer(c, "hem=" + std::to_string(dc.hem) + " frames=" + std::to_string(dc.frames));
    ASSERT_FALSE(dir.empty());
    const auto ts = read_file<uint8_t>(dir + "/ts.bin");
    const auto cells = read_file<cf>(dir + "/cells.cf32");
    const auto samples = read_file<cf>(dir + "/samples.cf32");
    std::filesystem::remove_all(dir);
    const int n_p2 = dvbt2_p2_symbols[c.fft];
    int c_p2, c_data, n_fc, c_fc;
    dvbt2_get_cell_counts(&c_p2, &c_data, &n_fc, &c_fc, c.fft, c.miso, c.gi, c.papr, c.ext, c.pp);
    // Only the P2 symbols of the first frame are needed, since they hold the L1-pre that the
    // record is compared with.
    ASSERT_GE(cells.size(), static_cast<size_t>(n_p2 * c_p2));
    const auto pre = l1_pre_of(cells.data(), n_p2, c_p2);
    ASSERT_EQ(crc32_bits(pre.data(), 200), 0u) << "L1-pre read back from the peer";
    ASSERT_EQ(ts.size() % 188, 0u);
    const size_t ts_packets = ts.size() / 188;

    // Declared before the demodulator, so it is destroyed after it: the callback holds a pointer
    // to it for as long as d is open.
    PeerPackets rx;
    dvbt2_demod_params dp{};
    // The defaults are filled in first; called later, this would overwrite the settings below.
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.profile = c.lite;
    // 64/7 MHz is the elementary sample rate of an 8 MHz DVB-T2 channel.
    dp.h.sample_rate = 64e6f / 7;
    dp.h.opaque = &rx;
    dp.h.write_cb = PeerPackets::on_packet;
    Demod d(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(d);
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 100, 0, 0));
    // Fed in pieces of 32768 samples, with the length in bytes. For 100000 samples there are three
    // full pieces and a last one of 1696.
    for (size_t at = 0; at < samples.size(); at += 32768)
        sigmd_demod_write(d.get(), samples.data() + at,
                          static_cast<int>(std::min<size_t>(32768, samples.size() - at) * sizeof(cf)));

    EXPECT_EQ(rx.damaged, 0);
    ASSERT_GE(rx.packets.size(), 50u);
    size_t k0 = 0;
    // The first packets out need not be the first of the TS, so the place where the output starts
    // is searched for. From there on nothing may be missing.
    while (k0 < ts_packets && !std::equal(rx.packets[0].begin(), rx.packets[0].end(), ts.begin() + 188 * k0))
        ++k0;
    ASSERT_LT(k0, ts_packets) << "the first packet is none of the peer's";
    for (size_t i = 0; i < rx.packets.size(); ++i) {
        // The index wraps at the end of the file: with 4000 packets and k0 = 3, received packet
        // 3998 must equal packet 1. A lost, repeated or swapped packet shows up at its own index.
        const auto at = ts.begin() + static_cast<std::ptrdiff_t>(188 * ((k0 + i) % ts_packets));
        ASSERT_EQ(rx.packets[i], std::vector<uint8_t>(at, at + 188)) << "packet " << i;
    }

    dvbt2_demod_info info{};
    dvbt2_demod_get_info(d.get(), &info);
    EXPECT_EQ(info.l1_post_lock, 1);
    EXPECT_EQ(info.reacquisitions[0], 0u);
    ASSERT_EQ(info.num_plps, 1);
    EXPECT_EQ(info.plps[0].stats.uncorrectable[0], 0u);
    // The PLP array belongs to the caller and is released here, so its statistics must be read
    // before this line.
    sigmd_free(info.plps);

    dvbt2_l1_record* r = dvbt2_demod_get_L1(d.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->profile, c.lite);
    EXPECT_EQ(r->fft_size, c.fft);
    EXPECT_EQ(r->miso, c.miso);
    EXPECT_EQ(r->guard_interval, c.gi);
    ASSERT_EQ(r->l1_pre_valid, 1);
    const dvbt2_l1_pre& p = r->pre;
    // Each row pairs a decoded value with its bit position and width in L1-pre. The rows cover
    // bits 0 to 163 without a gap; the bits after them, with the CRC, are not compared. The record
    // counts pilot patterns from 1 and the field from 0, so PP7 is sent as 6.
    const struct {
        const char* name;
        uint32_t value;
        int pos, width;
    } fields[] = {
        {"type", p.type, 0, 8},
        {"bwt_ext", p.bwt_ext, 8, 1},
        {"s1", p.s1, 9, 3},
        {"s2", p.s2, 12, 4},
        {"l1_repetition_flag", p.l1_repetition_flag, 16, 1},
        {"guard_interval", p.guard_interval, 17, 3},
        {"papr", p.papr, 20, 4},
        {"l1_mod", p.l1_mod, 24, 4},
        {"l1_cod", p.l1_cod, 28, 2},
        {"l1_fec_type", p.l1_fec_type, 30, 2},
        {"l1_post_size", p.l1_post_size, 32, 18},
        {"l1_info_post_size", p.l1_info_post_size, 50, 18},
        {"pilot_pattern - 1", p.pilot_pattern - 1u, 68, 4},
        {"tx_id_availability", p.tx_id_availability, 72, 8},
        {"cell_id", p.cell_id, 80, 16},
        {"network_id", p.network_id, 96, 16},
        {"t2_system_id", p.t2_system_id, 112, 16},
        {"num_t2_frames", p.num_t2_frames, 128, 8},
        {"num_data_symbols", p.num_data_symbols, 136, 12},
        {"regen_flag", p.regen_flag, 148, 3},
        {"l1_post_extension", p.l1_post_extension, 151, 1},
        {"num_rf", p.num_rf, 152, 3},
        {"current_rf_idx", p.current_rf_idx, 155, 3},
        {"t2_version", p.t2_version, 158, 4},
        {"l1_post_scrambled", p.l1_post_scrambled, 162, 1},
        {"t2_base_lite", p.t2_base_lite, 163, 1},
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.value, field(pre.data(), f.pos, f.width)) << f.name;
    // The loop above only shows that the record agrees with the peer's bits; these lines tie both
    // to the settings that were asked for.
    EXPECT_EQ(p.num_data_symbols, c.syms);
    EXPECT_EQ(p.pilot_pattern, c.pp);
    EXPECT_EQ(p.bwt_ext, c.ext);

    EXPECT_EQ(r->l1_post_valid, 1);
    ASSERT_EQ(r->num_plp, 1);
    const dvbt2_l1_plp& q = r->plp[0];
    EXPECT_EQ(q.plp_id, 0);
    // Type 1 is a data PLP and payload type 3 a transport stream.
    EXPECT_EQ(q.plp_type, 1);
    EXPECT_EQ(q.plp_payload_type, 3);
    EXPECT_EQ(q.plp_mod, c.mod);
    EXPECT_EQ(q.plp_cod, c.rate);
    EXPECT_EQ(q.plp_fec_type, c.fec);
    EXPECT_EQ(q.plp_rotation, c.rot);
    EXPECT_EQ(q.plp_num_blocks, c.blocks);
    EXPECT_EQ(q.time_il_length, c.ti);
    EXPECT_EQ(q.time_il_type, 0);
    EXPECT_EQ(q.plp_mode, dc.hem ? 2 : 1);
    // p and q refer into the record, so it is freed after their last use.
    dvbt2_demod_free_L1(r);
}

// L1-post scrambling and tone reservation are off in each row. A new row needs enough frames for
// at least 50 received packets, or the test fails on their number.
const DemodPeerCase kDemodCases[] = {
    // name              fft ext gi pp mod rot rate fec blk ti syms l1 miso tx ver scr lite papr   hem frames
    {{"k1_16qam_nm", 0, 0, 4, 2, 2, 0, 0, 0, 2, 1, 40, 0, 0, 0, 131, 0, 0, 0}, 0, 20},
    {{"k8_ext_pp7_hem", 3, 1, 1, 7, 2, 0, 1, 1, 3, 1, 10, 3, 0, 0, 131, 0, 0, 0}, 1, 8},
    {{"k32_ext_miso_nm", 5, 1, 4, 2, 4, 1, 2, 1, 4, 1, 6, 2, 1, 0, 131, 0, 0, 0}, 0, 6},
    {{"k32_ext_miso_tx2_hem", 5, 1, 4, 2, 4, 1, 2, 1, 4, 1, 6, 2, 1, 1, 131, 0, 0, 0}, 1, 6},
    {{"lite_k8_qpsk_2_5_nm", 3, 0, 4, 2, 1, 1, 7, 0, 4, 1, 10, 1, 0, 0, 131, 0, 1, 0}, 0, 10},
    {{"lite_k8_16qam_2_5_hem", 3, 0, 4, 2, 2, 1, 7, 0, 4, 1, 10, 1, 0, 0, 131, 0, 1, 0}, 1, 10},
};

INSTANTIATE_TEST_SUITE_P(Configurations, Dvbt2DemodPeerTest, ::testing::ValuesIn(kDemodCases),
                         [](const ::testing::TestParamInfo<DemodPeerCase>& i) { return std::string(i.param.c.name); });

}  // namespace
