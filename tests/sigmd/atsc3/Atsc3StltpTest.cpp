// The ATSC 3.0 modulator fed by a studio-to-transmitter tunnel: streams built from runs
// of the direct modulator come out sample for sample as the direct modulator sent
// them; malformed packets at every layer are reported and dropped while the stream goes
// on; the info query follows the stream.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Atsc3StltpStream.h"
#include "atsc3/atsc3_stltp.h"

namespace {

using namespace atsc3_stltp_test;
using atsc3_test::Record;

struct Sink {
    Bytes out[2];
    int outputs = 1;
    std::vector<std::string> errors;
    static void Write(void* opaque, const void* data, int length, const void*)
    {
        auto* s = static_cast<Sink*>(opaque);
        for (int o = 0; o < s->outputs; ++o) {
            const void* buf = s->outputs == 1 ? data : static_cast<const void* const*>(data)[o];
            const auto* b = static_cast<const uint8_t*>(buf);
            s->out[o].insert(s->out[o].end(), b, b + length);
        }
    }
    static void Error(void* opaque, const char* text)
    {
        static_cast<Sink*>(opaque)->errors.emplace_back(text);
    }
    bool Has(const std::string& e) const
    {
        for (const auto& x : errors)
            if (x == e)
                return true;
        return false;
    }
};

atsc3_stltp_params Params(Sink& s, int outputs = 1, int bandwidth = 0)
{
    atsc3_stltp_params p;
    sigmd_mod_default_params(&atsc3_stltp_modulator, &p);
    p.nb_outputs = static_cast<uint8_t>(outputs);
    p.bandwidth = static_cast<uint8_t>(bandwidth);
    p.h.opaque = &s;
    p.h.write_cb = Sink::Write;
    p.error_opaque = &s;
    p.error_report = Sink::Error;
    s.outputs = outputs;
    return p;
}

// Writes every tunnel packet; the handle stays open for queries.
struct Fed {
    sigmd_mod_handle* h = nullptr;
    explicit Fed(const atsc3_stltp_params& p) : h(sigmd_mod_open(&atsc3_stltp_modulator, &p)) {}
    ~Fed()
    {
        if (h)
            sigmd_mod_close(h);
    }
    Fed(const Fed&) = delete;
    void Feed(const std::vector<Bytes>& tunnel)
    {
        for (const Bytes& t : tunnel)
            ASSERT_EQ(sigmd_mod_write(h, 0, t.data(), static_cast<int>(t.size())), static_cast<int>(t.size()));
    }
    atsc3_stltp_mod_info Info() const
    {
        atsc3_stltp_mod_info i{-1, -1, -1};
        atsc3_stltp_mod_get_info(h, &i);
        return i;
    }
};

Bytes Concat(const std::vector<DirectFrame>& frames, size_t n, int o)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        b.insert(b.end(), frames[i].out[o].begin(), frames[i].out[o].end());
    return b;
}

struct EqualCase {
    const char* what;
    int outputs;
    int chunk;
    bool layers;  // padding and header extensions on both layers
    std::function<void(Record&)> change;
    std::function<void(atsc3_stltp_params&)> stltp;
};

TEST(Atsc3Stltp, OutputEqualsDirectModulator)
{
    const EqualCase cases[] = {
        {"one output, tunnel packets ending inside inner packets", 1, 1000, false, [](Record&) {},
         [](atsc3_stltp_params&) {}},
        {"two outputs with MISO, several inner packets a tunnel packet, padding and extensions", 2, 30000, true,
         [](Record& r) {
             r.p.nb_outputs = 2;
             r.sf[0].miso = 1;
             r.sf[0].miso_m = 3;
             r.sf[0].miso_index[0] = 0;
             r.sf[0].miso_index[1] = 2;
             r.p.txid_injection_level_code[0] = 3;
             r.p.txid_address[0] = 77;
         },
         [](atsc3_stltp_params&) {}},
        {"custom bootstrap data and a PN seed, 7 MHz", 1, 5000, false,
         [](Record& r) {
             r.p.bandwidth = 1;
             r.p.bootstrap_minor_version = 8;
             r.p.bootstrap_pn_seed = 0x1234;
             r.p.bootstrap_custom_data_enable = 1;
             r.p.bootstrap_custom_data[0] = 0x15, r.p.bootstrap_custom_data_len[0] = 6;
             r.p.bootstrap_custom_data[1] = 0x3, r.p.bootstrap_custom_data_len[1] = 2;
             r.p.bootstrap_custom_data[2] = 0x7F, r.p.bootstrap_custom_data_len[2] = 8;
         },
         [](atsc3_stltp_params& p) {
             p.bandwidth = 1;
             p.bootstrap_pn_seed = 0x1234;
             p.bootstrap_custom_data_enable = 1;
             p.bootstrap_custom_data[0] = 0x15, p.bootstrap_custom_data_len[0] = 6;
             p.bootstrap_custom_data[1] = 0x3, p.bootstrap_custom_data_len[1] = 2;
             p.bootstrap_custom_data[2] = 0x7F, p.bootstrap_custom_data_len[2] = 8;
         }},
        {"signalled minor version, two PLPs with time interleaving", 1, 1400, false,
         [](Record& r) {
             r.p.bootstrap_minor_version = 5;
             r.plps[0] = {atsc3_test::Plp(3), atsc3_test::Plp(9)};
             r.plps[0][0].plp_size = 9000;
             r.plps[0][0].mod = 1;
             r.plps[0][0].ti_mode = 1;
             r.plps[0][0].ci_depth = 1;
             r.plps[0][1].inner_code_length = 0;
             r.plps[0][1].mod = 2;
             r.Attach();
         },
         [](atsc3_stltp_params&) {}},
    };
    for (const EqualCase& c : cases) {
        Record r;
        c.change(r);
        DirectRun d;
        ASSERT_TRUE(d.Run(r, 4)) << c.what;
        TmValues tm = TmOf(r.p, d);
        std::vector<Inner> in = InnerPackets(d.frames, tm);
        for (Inner& i : in)
            i.pad = i.ext = c.layers;
        Tunnel t;
        t.chunk = c.chunk;
        t.pad = t.ext = c.layers;
        Sink s;
        atsc3_stltp_params p = Params(s, c.outputs, 0);
        c.stltp(p);
        Fed f(p);
        ASSERT_NE(f.h, nullptr) << c.what;
        f.Feed(t.Cut(in));
        EXPECT_TRUE(s.errors.empty()) << c.what << ": " << s.errors.front();
        // The last frame waits for a successor that never comes.
        for (int o = 0; o < c.outputs; ++o) {
            const Bytes want = Concat(d.frames, 3, o);
            ASSERT_FALSE(want.empty()) << c.what;
            ASSERT_EQ(s.out[o].size(), want.size()) << c.what << " output " << o;
            EXPECT_TRUE(s.out[o] == want) << c.what << " output " << o;
        }
        EXPECT_EQ(f.Info().frames_processed, 3) << c.what;
    }
}

// A changed configuration re-creates the frame builder: the frames after the change
// are those of a fresh direct modulator of the new record.
TEST(Atsc3Stltp, ConfigurationChangeRecreatesTheBuilder)
{
    Record a;
    Record b;
    b.sf[0].num_ofdm_symbols = 24;
    b.P(0, 0).coderate = 6;
    DirectRun da, db;
    ASSERT_TRUE(da.Run(a, 2));
    ASSERT_TRUE(db.Run(b, 3));
    std::vector<DirectFrame> all = da.frames;
    all.insert(all.end(), db.frames.begin(), db.frames.end());
    std::vector<Inner> in = InnerPackets({da.frames}, TmOf(a.p, da), 1000);
    std::vector<Inner> in2 = InnerPackets({db.frames}, TmOf(b.p, db), 1200);
    in.insert(in.end(), in2.begin(), in2.end());
    Sink s;
    Fed f(Params(s));
    Tunnel t;
    f.Feed(t.Cut(in));
    EXPECT_TRUE(s.errors.empty());
    const Bytes want = Concat(all, 4, 0);
    ASSERT_GT(want.size(), Concat(da.frames, 2, 0).size());
    ASSERT_EQ(s.out[0].size(), want.size());
    EXPECT_TRUE(s.out[0] == want);
}

TEST(Atsc3Stltp, ParseOnlyTakesTheBandwidthAndOutputsNothing)
{
    Record r;
    r.p.bandwidth = 2;
    DirectRun d;
    ASSERT_TRUE(d.Run(r, 3));
    const std::vector<Inner> in = InnerPackets(d.frames, TmOf(r.p, d));
    Tunnel t;
    const std::vector<Bytes> tunnel = t.Cut(in);
    {
        Sink s;
        atsc3_stltp_params p = Params(s);
        p.parse_only = 1;
        Fed f(p);
        f.Feed(tunnel);
        EXPECT_TRUE(s.errors.empty());
        EXPECT_TRUE(s.out[0].empty());
        const atsc3_stltp_mod_info i = f.Info();
        EXPECT_EQ(i.tm_data_received, 1);
        EXPECT_EQ(i.bandwidth_code, 2);
        EXPECT_EQ(i.frames_processed, 2);
    }
    {
        Sink s;
        Fed f(Params(s));
        f.Feed(tunnel);
        EXPECT_TRUE(s.Has("T&M data: signalled bandwidth does not match configured bandwidth (2, expected=0)"));
        EXPECT_TRUE(s.out[0].empty());
        const atsc3_stltp_mod_info i = f.Info();
        EXPECT_EQ(i.tm_data_received, 0);
        EXPECT_EQ(i.bandwidth_code, 0);
        EXPECT_EQ(i.frames_processed, 0);
    }
}

TEST(Atsc3Stltp, OpenRefusesWhatItCannotHold)
{
    Sink s;
    const std::vector<std::function<void(atsc3_stltp_params&)>> bad = {
        [](atsc3_stltp_params& p) { p.nb_outputs = 0; },
        [](atsc3_stltp_params& p) { p.nb_outputs = 3; },
        [](atsc3_stltp_params& p) { p.bandwidth = 3; },
        [](atsc3_stltp_params& p) { p.port_group = 355; },
        [](atsc3_stltp_params& p) { p.port_group = -301; },
        [](atsc3_stltp_params& p) { p.buffer_window = -1; },
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        atsc3_stltp_params p = Params(s);
        bad[i](p);
        EXPECT_EQ(sigmd_mod_open(&atsc3_stltp_modulator, &p), nullptr) << i;
    }
    atsc3_stltp_params p = Params(s);
    p.port_group = 354;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_stltp_modulator, &p);
    ASSERT_NE(h, nullptr);
    sigmd_mod_close(h);
    p = Params(s, 2, 2);
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&atsc3_stltp_modulator, &rate, &p), 0);
    EXPECT_EQ(rate.num, 24 * 384000);
    EXPECT_EQ(sigmd_mod_get_output_count(&atsc3_stltp_modulator, &p), 2);
}

}  // namespace
