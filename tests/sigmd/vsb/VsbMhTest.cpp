// The ATSC-M/H input stage with a test group template: signature lock and loss, the
// identifier check, the plain path, and a test-side receiver (trellis inversion, a
// tag-driven de-interleaver, RS check) that reads the exciter's symbols back: every
// block a code word, plain packets byte-exact, M/H packets carrying their bytes at the
// template's data positions, and each trellis encoder at the target state after every
// trellis-initialisation byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "fec/rs.h"
#include "stream/atsc_randomizer.h"
#include "vsb/vsb_common.h"
#include "vsb/vsb_mh.h"
#include "vsb/vsb_mod.h"
#include "VsbMhStream.h"
#include "support/DvbtTestUtil.h"
#include "vsb/atsc_dec.h"

namespace {

using namespace vsb_mh_test;

struct MhRun {
    MhBytes symbols;  // one index (0..15) a symbol
    static void Out(void* opaque, const void* data, int length, const void*)
    {
        auto* r = static_cast<MhRun*>(opaque);
        const auto* b = static_cast<const uint8_t*>(data);
        for (int i = 0; i < length; ++i) {
            r->symbols.push_back(b[i] >> 4);
            r->symbols.push_back(b[i] & 15);
        }
    }
};

struct MhInstance {
    void* s = nullptr;
    MhRun run;
    explicit MhInstance(const vsb_mh_template* t)
    {
        atsc_mod_params p;
        sigmd_mod_default_params(&atsc_modulator, &p);
        // the symbol output and input this code reads (the defaults give complex samples)
        p.h.output_format = SIGMD_FMT_SYM4_ATSC;
        p.vsb_mode = 5;
        p.h.opaque = &run;
        p.h.write_cb = MhRun::Out;
        s = atsc_mod_open_mh(&p, t);
    }
    ~MhInstance()
    {
        if (s)
            atsc_modulator.close(s);
    }
    MhInstance(const MhInstance&) = delete;
    void Write(const std::vector<MhBytes>& v)
    {
        for (const MhBytes& p : v)
            ASSERT_EQ(atsc_modulator.write(s, 0, p.data(), 188), 188);
    }
    std::pair<int, int> Info()
    {
        sigmd_mod_handle h{};
        h.cls = &atsc_modulator;
        h.instance = s;
        int32_t out[2] = {-1, -1};
        EXPECT_EQ(atsc_mod_get_info(&h, out), 0);
        return {out[0], out[1]};
    }
};

TEST(VsbMh, SignatureLockLossAndSkippedBytes)
{
    const auto t = MhTestTemplate(0);
    for (int type = 0; type < 2; ++type) {
        MhInstance m(t.get());
        ASSERT_NE(m.s, nullptr);
        std::mt19937 rng(3);
        // Packets without a signature are dropped and counted.
        for (int i = 0; i < 5; ++i)
            m.Write({MhPacket(rng, kMhPid)});
        EXPECT_TRUE(m.run.symbols.empty());
        EXPECT_EQ(atsc_modulator.input_count(m.s, 0), 5u * 188u);
        EXPECT_EQ(m.Info(), std::make_pair(0, 0));
        // A stream of this signature type locks as this type.
        m.Write(MhStream(312 * 2, type));
        EXPECT_EQ(m.Info(), std::make_pair(1, type)) << type;
        EXPECT_FALSE(m.run.symbols.empty());
    }
    // 16 fields without a signature at counter 0 unlock; 15 do not.
    for (int fields : {15, 16}) {
        MhInstance m(t.get());
        m.Write(MhStream(312 * fields + 1, 0, false, 1));
        EXPECT_EQ(m.Info().first, fields == 16 ? 0 : 1) << fields;
        const uint64_t skipped = atsc_modulator.input_count(m.s, 0);
        std::mt19937 rng(5);
        m.Write({MhPacket(rng, kMhPid)});
        EXPECT_EQ(atsc_modulator.input_count(m.s, 0), skipped + (fields == 16 ? 188u : 0u)) << fields;
    }
}

TEST(VsbMh, OpenRefusesModeFiveWithoutATemplateAndBrokenTemplates)
{
    atsc_mod_params p;
    sigmd_mod_default_params(&atsc_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4_ATSC;
    MhRun run;
    p.h.opaque = &run;
    p.h.write_cb = MhRun::Out;
    p.vsb_mode = 5;
    EXPECT_EQ(atsc_modulator.open(&p), nullptr);
    EXPECT_EQ(atsc_mod_open_mh(&p, nullptr), nullptr);
    auto t = MhTestTemplate(0);
    // A row with 19 placeholders.
    for (int k = 0; k < 207; ++k)
        if (t->type[3][k] == VSB_MH_PLACEHOLDER) {
            t->type[3][k] = 0;
            break;
        }
    EXPECT_EQ(atsc_mod_open_mh(&p, t.get()), nullptr);
    // An initialisation byte that leaves the interleaver after its packet's parity.
    t = MhTestTemplate(0);
    for (int k = 0; k < 207; ++k)
        if (MhBranch(12, k) == 51 && t->type[12][k] == 0) {
            t->type[12][k] = VSB_MH_TRELLIS_INIT;
            break;
        }
    EXPECT_EQ(atsc_mod_open_mh(&p, t.get()), nullptr);
}

// The test-side receiver over the exciter's symbols.
struct MhReceiver {
    const vsb_mh_template* t;
    std::vector<MhBytes> blocks;  // per packet since lock, 207 bytes as interleaved in
    std::vector<int> filled;
    int init_checks = 0, init_failures = 0, z0_mismatch = 0;

    void Read(const MhBytes& sym, int packets, const std::vector<int>& mh_packet)
    {
        blocks.assign(static_cast<size_t>(packets), MhBytes(207, 0));
        filled.assign(static_cast<size_t>(packets), 0);
        // De-interleaver by tags: output byte o carries input byte src[o] (-1: none).
        const int64_t total = 207LL * packets;
        std::vector<int64_t> src(static_cast<size_t>(total + 208 * 52), -1);
        {
            std::vector<std::vector<int64_t>> lines(52);
            for (int b = 1; b < 52; ++b)
                lines[static_cast<size_t>(b)].assign(static_cast<size_t>(4 * b), -1);
            std::vector<int> at(52, 0);
            for (int64_t j = 0; j < total; ++j) {
                const int b = static_cast<int>(j % 52);
                int64_t v = j;
                if (b) {
                    std::swap(v, lines[static_cast<size_t>(b)][static_cast<size_t>(at[static_cast<size_t>(b)])]);
                    at[static_cast<size_t>(b)] = (at[static_cast<size_t>(b)] + 1) % (4 * b);
                }
                src[static_cast<size_t>(j)] = v;
            }
        }
        uint8_t st[12] = {};
        uint8_t group[828];
        int64_t group_first = 0;  // output byte index of the group's first byte
        for (size_t at = 0; at + 832 <= sym.size(); at += 832) {
            // Each field: its sync segment, then 312 data segments.
            const size_t field_pos = (at / 832) % 313;
            if (field_pos == 0)
                continue;
            const int c = static_cast<int>(field_pos - 1);
            vsb_dibit map[VSB_DATA_SYMBOLS];
            vsb_segment_map(c, map);
            const int first = 4 * (c % 3);
            if (c % 4 == 0)
                std::memset(group, 0, sizeof group);
            for (int p = 0; p < VSB_DATA_SYMBOLS; ++p) {
                const int z = sym[at + 4 + static_cast<size_t>(p)] - 4;
                uint8_t& s = st[(first + p) % 12];
                const int pre = s >> 2, s1 = s >> 1 & 1, s0 = s & 1;
                const int z2 = z >> 2 & 1, x1 = z >> 1 & 1;
                if ((z & 1) != s0)
                    ++z0_mismatch;
                const int x2 = z2 ^ pre;
                s = static_cast<uint8_t>(z2 << 2 | s0 << 1 | (s1 ^ x1));
                group[map[p].byte] = static_cast<uint8_t>(group[map[p].byte] | (x2 << 1 | x1) << map[p].shift);
                // Trellis-initialisation bytes of M/H packets: after dibits 1 and 3 the
                // encoder is at the target.
                const int dibit = (6 - map[p].shift) / 2;
                const int64_t og = group_first + map[p].byte;
                const int64_t j = og < static_cast<int64_t>(src.size()) ? src[static_cast<size_t>(og)] : -1;
                if (j >= 0 && dibit % 2 == 1) {
                    const int64_t pk = j / 207;
                    const int k = static_cast<int>(j % 207), row = static_cast<int>((pk + 37) % 156);
                    if (pk < packets && mh_packet[static_cast<size_t>(pk)] && row < VSB_MH_ROWS &&
                        t->type[row][k] == VSB_MH_TRELLIS_INIT) {
                        ++init_checks;
                        if (s != t->init_state)
                            ++init_failures;
                    }
                }
            }
            if (c % 4 == 3) {
                for (int b = 0; b < 828; ++b) {
                    const int64_t og = group_first + b;
                    const int64_t j = src[static_cast<size_t>(og)];
                    if (j < 0 || j >= total)
                        continue;
                    blocks[static_cast<size_t>(j / 207)][static_cast<size_t>(j % 207)] = group[b];
                    ++filled[static_cast<size_t>(j / 207)];
                }
                group_first += 828;
            }
        }
    }
};

TEST(VsbMh, ExciterOutputReadsBack)
{
    for (int target : {0, 5}) {
        const auto t = MhTestTemplate(target);
        ASSERT_NE(t, nullptr);
        MhInstance m(t.get());
        ASSERT_NE(m.s, nullptr);
        const int packets = 312 * 2;
        const std::vector<MhBytes> in = MhStream(packets, 1);
        m.Write(in);
        EXPECT_EQ(m.Info(), std::make_pair(1, 1));
        // Which packets took the M/H path: slot rows once the identifier was seen.
        std::vector<int> mh(static_cast<size_t>(packets), 0);
        bool present = false;
        for (int c = 0; c < packets; ++c) {
            const int n = c % 312;
            if (n == 119 || n == 275)
                present = true;
            mh[static_cast<size_t>(c)] = present && (n + 37) % 156 < VSB_MH_ROWS;
        }
        MhReceiver rx{t.get(), {}, {}};
        rx.Read(m.run.symbols, packets, mh);
        EXPECT_EQ(rx.z0_mismatch, 0);
        EXPECT_GT(rx.init_checks, 100);
        EXPECT_EQ(rx.init_failures, 0) << target;

        std::unique_ptr<rs_codec, void (*)(rs_codec*)> rs(rs_init(8, 235, 0x11D, 0, 1), rs_end);
        std::vector<uint8_t> rand(65535 + 187);
        vsb_randomizer_table(rand.data(), static_cast<int>(rand.size()));
        int complete = 0, mh_checked = 0, plain_checked = 0;
        for (int c = 0; c < packets; ++c) {
            if (rx.filled[static_cast<size_t>(c)] != 207)
                continue;
            ++complete;
            MhBytes b = rx.blocks[static_cast<size_t>(c)];
            ASSERT_EQ(rs_decode(rs.get(), nullptr, b.data(), 207, 0, nullptr), 0) << "packet " << c;
            const int rpos = 187 * (c % 312) % 65535;
            const MhBytes& p = in[static_cast<size_t>(c)];
            if (!mh[static_cast<size_t>(c)]) {
                for (int i = 0; i < 187; ++i)
                    ASSERT_EQ(b[static_cast<size_t>(i)] ^ rand[static_cast<size_t>(rpos + i)], p[static_cast<size_t>(1 + i)])
                        << "plain packet " << c << " byte " << i;
                ++plain_checked;
                continue;
            }
            const int row = (c + 37) % 156;
            int d = 0;
            for (int k = 0; k < 207; ++k) {
                if (t->type[row][k] == VSB_MH_PLACEHOLDER)
                    continue;
                const uint8_t want = static_cast<uint8_t>(p[static_cast<size_t>(1 + d)] ^ (d < 3 ? rand[static_cast<size_t>(rpos + d)] : 0));
                if (t->type[row][k] != VSB_MH_TRELLIS_INIT) {
                    ASSERT_EQ(b[static_cast<size_t>(k)], want) << "M/H packet " << c << " position " << k;
                }
                ++d;
            }
            ++mh_checked;
        }
        EXPECT_GT(complete, packets - 60);
        EXPECT_GT(mh_checked, 150);
        EXPECT_GT(plain_checked, 150);
    }
}

// An identifier other than the remembered one at counter 119 keeps the slot's packets
// on the plain path: the whole stream reads back as systematic, randomised blocks.
TEST(VsbMh, ForeignIdentifierKeepsThePlainPath)
{
    const auto t = MhTestTemplate(0);
    MhInstance m(t.get());
    const int packets = 312;
    const std::vector<MhBytes> in = MhStream(packets, 0, true);
    m.Write(in);
    MhReceiver rx{t.get(), {}, {}};
    rx.Read(m.run.symbols, packets, std::vector<int>(static_cast<size_t>(packets), 0));
    std::vector<uint8_t> rand(65535 + 187);
    vsb_randomizer_table(rand.data(), static_cast<int>(rand.size()));
    int checked = 0;
    for (int c = 0; c < packets; ++c) {
        if (rx.filled[static_cast<size_t>(c)] != 207)
            continue;
        const int rpos = 187 * c % 65535;
        const MhBytes& b = rx.blocks[static_cast<size_t>(c)];
        for (int i = 0; i < 187; ++i)
            ASSERT_EQ(b[static_cast<size_t>(i)] ^ rand[static_cast<size_t>(rpos + i)], in[static_cast<size_t>(c)][static_cast<size_t>(1 + i)]) << c;
        ++checked;
    }
    EXPECT_GT(checked, 250);
}

// Received packets (a gap-free run of the stream from somewhere) against what went in:
// plain packets byte-exact, M/H packets with their bytes at the template's data
// positions among the first 187 (their first three randomised, the receiver
// de-randomising all).
void MhCheckReceived(const std::vector<MhBytes>& got, const std::vector<MhBytes>& in, const vsb_mh_template* t,
                     int* plain_seen, int* mh_seen)
{
    const int packets = static_cast<int>(in.size());
    std::map<MhBytes, int> plain;
    bool present = false;
    std::vector<int> mh(static_cast<size_t>(packets), 0);
    for (int c = 0; c < packets; ++c) {
        const int n = c % 312;
        present = present || n == 119 || n == 275;
        mh[static_cast<size_t>(c)] = present && (n + 37) % 156 < VSB_MH_ROWS;
        if (!mh[static_cast<size_t>(c)])
            plain[in[static_cast<size_t>(c)]] = c;
    }
    int offset = -1;
    for (size_t i = 0; i < got.size() && offset < 0; ++i) {
        const auto it = plain.find(got[i]);
        if (it != plain.end())
            offset = it->second - static_cast<int>(i);
    }
    ASSERT_GE(offset, 0);
    std::vector<uint8_t> rand(65535 + 187);
    vsb_randomizer_table(rand.data(), static_cast<int>(rand.size()));
    for (size_t i = 0; i < got.size(); ++i) {
        const int c = offset + static_cast<int>(i);
        ASSERT_LT(c, packets);
        const MhBytes& g = got[i];
        const MhBytes& p = in[static_cast<size_t>(c)];
        ASSERT_EQ(g.size(), 188u);
        if (!mh[static_cast<size_t>(c)]) {
            ASSERT_TRUE(g == p) << "plain packet " << c;
            ++*plain_seen;
            continue;
        }
        const int row = (c + 37) % 156, rpos = 187 * (c % 312) % 65535;
        int d = 0;
        for (int k = 0; k < 187; ++k) {
            if (t->type[row][k] == VSB_MH_PLACEHOLDER)
                continue;
            if (t->type[row][k] == 0) {
                const int sent = p[static_cast<size_t>(1 + d)] ^ (d < 3 ? rand[static_cast<size_t>(rpos + d)] : 0);
                ASSERT_EQ(g[static_cast<size_t>(1 + k)], sent ^ rand[static_cast<size_t>(rpos + k)])
                    << "M/H packet " << c << " position " << k;
            }
            ++d;
        }
        ++*mh_seen;
    }
}

// The library's 8-VSB demodulator receives the exciter's signal without an RS failure.
TEST(VsbMh, LibraryDemodulatorReadsTheExciter)
{
    const auto t = MhTestTemplate(0);
    ASSERT_NE(t, nullptr);
    atsc_mod_params mp;
    sigmd_mod_default_params(&atsc_modulator, &mp);
    // the symbol output and input this code reads (the defaults give complex samples)
    mp.h.output_format = SIGMD_FMT_SYM4_ATSC;
    mp.h.output_format = SIGMD_FMT_CF32;
    mp.h.level = 1.0f;
    mp.h.shaping = 1;
    frac64 rate{};
    ASSERT_EQ(atsc_modulator.sample_rate(&rate, &mp), 0);
    dvbt_test::Received rx;
    atsc_demod_params dp{};
    sigmd_demod_default_params(atsc_demodulator, &dp);
    dp.h.sample_rate = static_cast<float>(static_cast<double>(rate.num) / static_cast<double>(rate.den));
    dp.h.opaque = &rx;
    dp.h.write_cb = dvbt_test::CollectPacket;
    dp.start_delay_ms = 2;
    dvbt_test::Demod demod(sigmd_demod_open(atsc_demodulator, &dp));
    ASSERT_TRUE(demod);
    mp.h.opaque = demod.get();
    mp.h.write_cb = [](void* opaque, const void* data, int length, const void*) {
        sigmd_demod_write(static_cast<sigmd_demod_instance*>(opaque), data, length);
    };
    void* s = atsc_mod_open_mh(&mp, t.get());
    ASSERT_NE(s, nullptr);
    const int packets = 312 * 10;
    const std::vector<MhBytes> in = MhStream(packets, 0);
    for (const MhBytes& p : in)
        atsc_modulator.write(s, 0, p.data(), 188);
    atsc_modulator.close(s);
    atsc_demod_info info{};
    atsc_demod_get_info(demod.get(), &info);
    EXPECT_EQ(info.locked, 1);
    EXPECT_GT(info.rs_blocks, 400);
    EXPECT_EQ(info.rs_uncorrectable, 0);

    int plain_seen = 0, mh_seen = 0;
    MhCheckReceived(rx.packets, in, t.get(), &plain_seen, &mh_seen);
    for (int f : rx.flags)
        ASSERT_EQ(f, 0);
    EXPECT_GT(plain_seen, 100);
    EXPECT_GT(mh_seen, 300);
}

// gr-dtv's ATSC receive back end (field-sync check, equaliser, trellis decoder, RS),
// a legacy receiver, decodes the exciter's symbols without an RS failure once its
// equaliser has converged.
TEST(VsbMh, LegacyPeerReceiverReadsTheExciter)
{
#if !defined(KV_ATSC_PEER_RX_SCRIPT)
    GTEST_SKIP() << "GNU Radio's gr-dtv is not installed (scripts/install-deps.sh installs it)";
#else
    const auto t = MhTestTemplate(3);
    ASSERT_NE(t, nullptr);
    MhInstance m(t.get());
    ASSERT_NE(m.s, nullptr);
    const std::vector<MhBytes> in = MhStream(312 * 3, 1);
    m.Write(in);
    char dir[] = "/tmp/sigmd_mh_peer_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string sym = std::string(dir) + "/sym.f32", ts = std::string(dir) + "/out.ts";
    {
        std::vector<float> levels;
        for (uint8_t v : m.run.symbols)
            levels.push_back(static_cast<float>(2 * (v - 4) - 7));
        std::ofstream(sym, std::ios::binary)
            .write(reinterpret_cast<const char*>(levels.data()), static_cast<std::streamsize>(levels.size() * 4));
    }
    const std::string cmd = std::string("timeout 600 ") + KV_GRDTV_PYTHON + " " + KV_ATSC_PEER_RX_SCRIPT + " --input " +
                            sym + " --output " + ts + " 2>/dev/null";
    std::string report;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, p))
            report += line;
        pclose(p);
    }
    std::ifstream f(ts, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::remove(sym.c_str());
    std::remove(ts.c_str());
    rmdir(dir);
    // The receiver's equaliser converges during the first field and a half: the packets
    // it marks bad (transport error indicator) all come before packet 450.
    const size_t total = bytes.size() / 188;
    int bad = 0;
    size_t last_bad = 0;
    for (size_t i = 0; i < total; ++i)
        if (bytes[188 * i + 1] & 0x80) {
            ++bad;
            last_bad = i + 1;
        }
    EXPECT_LT(last_bad, 450u);
    EXPECT_NE(report.find("rs_bad=" + std::to_string(bad) + " "), std::string::npos) << report;
    std::vector<MhBytes> got;
    for (size_t i = last_bad; i < total; ++i)
        got.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(188 * i),
                         bytes.begin() + static_cast<std::ptrdiff_t>(188 * i + 188));
    int plain_seen = 0, mh_seen = 0;
    MhCheckReceived(got, in, t.get(), &plain_seen, &mh_seen);
    EXPECT_GT(plain_seen, 100);
    EXPECT_GT(mh_seen, 300);
#endif
}

}  // namespace
