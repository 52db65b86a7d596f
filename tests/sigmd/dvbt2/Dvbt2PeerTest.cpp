// The back end against gr-dtv's DVB-T2 transmitter: fed the peer's baseband frames
// and the L1 bits read back from the peer's L1 cells, every carrier of two frames
// must agree with the peer's, and so must the P1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "Dvbt2BackendHarness.h"

using namespace t2test;

namespace {

struct PeerCase {
    const char* name;
    int fft, ext, gi, pp, mod, rot, rate, fec, blocks, ti, syms, l1mod, miso, tx, version, scrambled, lite, papr;
};

// gtest prints the case by its name (the record holds a pointer)
void PrintTo(const PeerCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string script_path()
{
    return std::string(KV_TEST_DATA_DIR) + "/../sigmd/dvbt2/peer/dvbt2_peer.py";
}

bool peer_available()
{
    return std::system("/usr/bin/python3 -c 'from gnuradio import dtv' >/dev/null 2>&1") == 0;
}

template <class T>
std::vector<T> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<T> v;
    if (!f)
        return v;
    const auto size = static_cast<size_t>(f.tellg());
    v.resize(size / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

uint32_t field(const uint8_t* bits, int pos, int width)
{
    return get_bits(bits, &pos, width);
}

class Dvbt2PeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Dvbt2PeerTest, CarriersAndP1MatchThePeer)
{
    if (!peer_available())
        GTEST_SKIP() << "gr-dtv (Debian gnuradio) is not installed: scripts/install-deps.sh installs it";
    const PeerCase& c = GetParam();
    // One folder per process: several builds of the tests may run at once.
    const std::string dir = ::testing::TempDir() + "dvbt2_peer_" + c.name + "_" + std::to_string(::getpid());
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd,
                  "rm -rf '%s' && timeout 600 /usr/bin/python3 '%s' '%s' fft=%d ext=%d gi=%d pp=%d mod=%d rot=%d rate=%d fec=%d "
                  "blocks=%d ti=%d syms=%d l1mod=%d miso=%d tx=%d version=%d scrambled=%d lite=%d papr=%d "
                  ">/dev/null 2>&1",
                  dir.c_str(), script_path().c_str(), dir.c_str(), c.fft, c.ext, c.gi, c.pp, c.mod, c.rot, c.rate,
                  c.fec, c.blocks, c.ti, c.syms, c.l1mod, c.miso, c.tx, c.version, c.scrambled, c.lite, c.papr);
    ASSERT_EQ(std::system(cmd), 0) << cmd;
    const auto bbframes = read_file<uint8_t>(dir + "/bbframes.bin");
    const auto peer_cells = read_file<cf>(dir + "/cells.cf32");
    const auto peer = read_file<cf>(dir + "/samples.cf32");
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
    const int frame_cells = n_p2 * c_p2 + (n_fc ? (c.syms - 1) * c_data + n_fc : c.syms * c_data);
    ASSERT_GE(peer_cells.size(), static_cast<size_t>(2 * frame_cells));

    // L1 of both frames, read back from the peer's cells (systematic part)
    std::vector<std::vector<uint8_t>> pre(2, std::vector<uint8_t>(32)), post(2);
    for (int f = 0; f < 2; ++f) {
        const cf* base = peer_cells.data() + static_cast<size_t>(f) * frame_cells;
        auto l1 = [&](int i) { return base[(i % n_p2) * c_p2 + i / n_p2]; };
        float a = 0;
        for (int i = 0; i < 1840; ++i)
            a += std::fabs(l1(i).real()) / 1840;
        for (int i = 0; i < 200; ++i)
            bit_set(pre[f].data(), i, l1(i).real() < 0);
        ASSERT_EQ(crc32_bits(pre[f].data(), 200), 0u) << "L1-pre read back from the peer";
        ASSERT_EQ(static_cast<int>(field(pre[f].data(), 24, 4)), c.l1mod);
        const int post_size = static_cast<int>(field(pre[f].data(), 50, 18)) + 32;
        h.cfg.l1_post_size = post_size;
        h.cfg.p1_s1 = static_cast<int>(field(pre[f].data(), 9, 3));
        h.cfg.p1_s2 = static_cast<int>(field(pre[f].data(), 12, 4));
        dvbt2_l1_post_fec fec;
        dvbt2_l1_post_fec_params(&fec, post_size, c.l1mod, n_p2);
        const int eta = c.l1mod == 0 ? 1 : 2 * c.l1mod;
        post[f].assign(static_cast<size_t>(fec.blocks * fec.k_sig) / 8 + 8, 0);
        std::vector<cf> block(static_cast<size_t>(fec.n_post / eta));
        for (int b = 0; b < fec.blocks; ++b) {
            for (int i = 0; i < fec.n_post / eta; ++i)
                block[static_cast<size_t>(i)] = l1(1840 + b * fec.n_post / eta + i);
            auto bits = l1_post_block_bits(block.data(), fec.n_post, c.l1mod, a);
            if (c.scrambled)
                dvbt2_scrambler_once(), bytes_xor(bits.data(), bits.data(), dvbt2_scrambler_table,
                                                  (fec.k_sig + 7) / 8);
            bit_copy(post[f].data(), bits.data(), b * fec.k_sig, 0, fec.k_sig);
        }
        ASSERT_EQ(crc32_bits(post[f].data(), post_size), 0u) << "L1-post read back from the peer";
    }

    ASSERT_TRUE(h.open());
    dvbt2_mod_state* s = h.s();
    const int k_bch = s->plps[0].k_bch;
    ASSERT_GE(bbframes.size(), static_cast<size_t>(2 * c.blocks * k_bch / 8));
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
        float den = 0, rms = 0;
        for (int i = 0; i < DVBT2_P1_LEN; ++i) {
            num += theirs[i] * std::conj(mine[i]);
            den += std::norm(mine[i]);
            rms += std::norm(theirs[i]) / DVBT2_P1_LEN;
        }
        const cf gp = num / den;
        float worst = 0;
        for (int i = 0; i < DVBT2_P1_LEN; ++i)
            worst = std::max(worst, std::abs(theirs[i] - gp * mine[i]));
        EXPECT_LE(worst, 1e-3f * std::sqrt(rms)) << "P1";

        // every carrier, one complex gain per frame; reserved carriers carry each side's
        // own tone reservation
        const int symbols = s->n_p2 + c.syms;
        auto skip = [&](int l, int k) -> int {
            if (k < 0 || k > s->k_span)
                return 0;
            const int type = dvbt2_symbol_type(s, l);
            const t2_symbol_template& t = type == 0 ? s->tpl_p2[c.tx] : type == 2 ? s->tpl_fc[c.tx]
                                                                                   : s->tpl_data[c.tx][l % s->dy];
            return t.mark[k] == T2_CARRIER_RESERVED ? 1 : 0;
        };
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
const PeerCase kCases[] = {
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

INSTANTIATE_TEST_SUITE_P(Configurations, Dvbt2PeerTest, ::testing::ValuesIn(kCases),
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
    const std::string dir = ::testing::TempDir() + "dvbt2_peer_modulator_" + std::to_string(::getpid());
    const std::string cmd = "rm -rf '" + dir + "' && timeout 600 /usr/bin/python3 '" + script_path() + "' '" + dir +
                            "' fft=1 ext=0 gi=4 pp=2 mod=2 rot=1 rate=1 fec=0 blocks=3 ti=1 syms=40 l1mod=1 "
                            "version=111 >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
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
               const size_t at = (i % 4000) * 188;
               return std::vector<uint8_t>(ts.begin() + static_cast<std::ptrdiff_t>(at),
                                           ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
           }},
           4, sent);
    const auto& ours = m.bbframes[0];
    const size_t kbch = ours.at(0).size();
    const size_t n = std::min(ours.size(), peer_bb.size() / kbch);
    ASSERT_GE(n, 6u);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(ours[i], std::vector<uint8_t>(peer_bb.begin() + static_cast<std::ptrdiff_t>(i * kbch),
                                                peer_bb.begin() + static_cast<std::ptrdiff_t>((i + 1) * kbch)))
            << "BBFRAME " << i;
}

}  // namespace
