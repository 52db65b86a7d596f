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

// Collects what the modulator sends through its two callbacks. The same object serves as opaque
// pointer for both, so it must outlive the handle it was given to.
struct Sink {
    Bytes out[2];
    // Tells Write how to read its data pointer, so it has to equal nb_outputs of the open handle.
    // Params sets both together; change them together too.
    int outputs = 1;
    std::vector<std::string> errors;
    // With one output, data is the sample buffer itself. With two, it is an array of buffer
    // pointers, and length counts the bytes in each buffer, not their sum.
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
        // The text is copied into a string, so the list does not depend on how long the caller
        // keeps its buffer.
        static_cast<Sink*>(opaque)->errors.emplace_back(text);
    }
    // Compares whole texts, not parts of them, so the numbers in an expected message have to match
    // as well.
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
    // Fills the uninitialised record first. Done after the assignments below, it could overwrite
    // them.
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
    // Stays null when open refuses the parameters. Tests that go on to use it check it or rely on
    // parameters known to open.
    sigmd_mod_handle* h = nullptr;
    // Most callers hand in a temporary from Params, so the pointer given to open is good only
    // while this constructor runs.
    explicit Fed(const atsc3_stltp_params& p) : h(sigmd_mod_open(&atsc3_stltp_modulator, &p)) {}
    ~Fed()
    {
        if (h)
            sigmd_mod_close(h);
    }
    // A copy would close the same handle a second time.
    Fed(const Fed&) = delete;
    // A packet the modulator drops must still be accepted in full: the malformed streams go
    // through here too, and a return other than the packet size fails the test. The assertion
    // leaves Feed at the first such packet, but the calling test carries on.
    void Feed(const std::vector<Bytes>& tunnel)
    {
        for (const Bytes& t : tunnel)
            ASSERT_EQ(sigmd_mod_write(h, 0, t.data(), static_cast<int>(t.size())), static_cast<int>(t.size()));
    }
    atsc3_stltp_mod_info Info() const
    {
        // Starting from -1 makes a query that fills nothing in show up, since the tests expect
        // values of 0 or more.
        atsc3_stltp_mod_info i{-1, -1, -1};
        atsc3_stltp_mod_get_info(h, &i);
        return i;
    }
};

// Joins output o of the first n frames. There is no bounds check, so n must not exceed
// frames.size().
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
    // Applied to the direct modulator's record before its run; the tunnel side sees the effect
    // through the stream built from that run.
    std::function<void(Record&)> change;
    // Applied to the tunnel modulator's parameters after Params has filled them, for settings that
    // have to be given on both sides.
    std::function<void(atsc3_stltp_params&)> stltp;
};

TEST(Atsc3Stltp, OutputEqualsDirectModulator)
{
    const EqualCase cases[] = {
        {"one output, tunnel packets ending inside inner packets", 1, 1000, false, [](Record&) {},
         [](atsc3_stltp_params&) {}},
        {"two outputs with MISO, several inner packets a tunnel packet, padding and extensions", 2, 30000, true,
         [](Record& r) {
             // MISO and transmitter identification are set on this side alone, so the outputs can
             // agree only if the tunnel stream carries them across.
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
             // The minor version is not repeated in the tunnel parameters below, unlike the seed
             // and the custom data, so it has to arrive with the stream.
             r.p.bootstrap_minor_version = 8;
             r.p.bootstrap_pn_seed = 0x1234;
             r.p.bootstrap_custom_data_enable = 1;
             r.p.bootstrap_custom_data[0] = 0x15, r.p.bootstrap_custom_data_len[0] = 6;
             r.p.bootstrap_custom_data[1] = 0x3, r.p.bootstrap_custom_data_len[1] = 2;
             r.p.bootstrap_custom_data[2] = 0x7F, r.p.bootstrap_custom_data_len[2] = 8;
         },
         [](atsc3_stltp_params& p) {
             // Overrides the 0 that Params was given. Left at 0, the signalled bandwidth of 1
             // would not match and the timing data would be refused.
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
        // Taken after the run, because the values are drawn from the direct run as well as from
        // its parameters.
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
        // The message is evaluated only when the check fails, which is when the list holds an
        // element for front() to return.
        EXPECT_TRUE(s.errors.empty()) << c.what << ": " << s.errors.front();
        // The last frame waits for a successor that never comes.
        for (int o = 0; o < c.outputs; ++o) {
            const Bytes want = Concat(d.frames, 3, o);
            // Without this check, two empty outputs would compare equal and the case would pass
            // with nothing modulated.
            ASSERT_FALSE(want.empty()) << c.what;
            // Comparing sizes first tells a missing or extra frame apart from wrong samples.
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
    // The two records differ in symbol count and code rate, so frames from a builder still set up
    // for the first one would not match those of the second.
    b.sf[0].num_ofdm_symbols = 24;
    b.P(0, 0).coderate = 6;
    DirectRun da, db;
    ASSERT_TRUE(da.Run(a, 2));
    ASSERT_TRUE(db.Run(b, 3));
    std::vector<DirectFrame> all = da.frames;
    all.insert(all.end(), db.frames.begin(), db.frames.end());
    std::vector<Inner> in = InnerPackets({da.frames}, TmOf(a.p, da), 1000);
    // The second run starts at 1200, after the first run's 1000, so the two read as one stream
    // moving forward in time.
    std::vector<Inner> in2 = InnerPackets({db.frames}, TmOf(b.p, db), 1200);
    in.insert(in.end(), in2.begin(), in2.end());
    Sink s;
    Fed f(Params(s));
    Tunnel t;
    f.Feed(t.Cut(in));
    EXPECT_TRUE(s.errors.empty());
    // Two frames of the first run and three of the second make five. The last one has no
    // successor, so four are expected: two from each record.
    const Bytes want = Concat(all, 4, 0);
    // Makes sure the expected bytes reach past the change and include frames of the second record.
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
        // The handle is configured for bandwidth 0 while the stream signals 2. With parse_only set
        // the signalled value is taken over without an error, and two of the three frames count as
        // processed although no samples are written.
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
        // The same packets without parse_only: the mismatch makes the timing data unacceptable, so
        // the info keeps the configured 0, and without timing data no frame is modulated.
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
    // Each entry spoils one field of an otherwise good record, so a refusal can be put down to
    // that field.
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
    // The highest group accepted: 355 is refused above, so the pair pins the upper limit.
    p.port_group = 354;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_stltp_modulator, &p);
    ASSERT_NE(h, nullptr);
    sigmd_mod_close(h);
    // Sample rate and output count are asked of the class and a parameter record, with no handle
    // open. Bandwidth code 2 gives 24 x 384000 = 9216000.
    p = Params(s, 2, 2);
    frac64 rate{};
    ASSERT_EQ(sigmd_mod_get_sample_rate(&atsc3_stltp_modulator, &rate, &p), 0);
    EXPECT_EQ(rate.num, 24 * 384000);
    EXPECT_EQ(sigmd_mod_get_output_count(&atsc3_stltp_modulator, &p), 2);
}


// The base stream of the error cases: three frames of the default record.
struct Base {
    // The copy constructor below does not copy this member, so a copied Base holds a fresh default
    // record. Take frames and timing values from d and tm instead.
    Record r;
    DirectRun d;
    TmValues tm;
    std::vector<Inner> in;
    Base()
    {
        // An EXPECT, since gtest's ASSERT macros return a value expression and cannot be used in a
        // constructor.
        EXPECT_TRUE(d.Run(r, 3));
        tm = TmOf(r.p, d);
        in = InnerPackets(d.frames, tm);
    }
    // The same run without running it again: the direct modulator sends the same frames
    // for the same record each time.
    Base(const Base& run) : d(run.d), tm(run.tm), in(run.in) {}
    // Index of frame f's T&M packet; its preamble follows, then its baseband packets.
    size_t Tm(int f) const
    {
        // Starts at -1 so that the first stream 65 packet counts as frame 0. The count moves on
        // only for such packets, because && skips the increment for the others.
        int seen = -1;
        for (size_t i = 0; i < in.size(); ++i)
            if (in[i].stream == 65 && ++seen == f)
                return i;
        // No such frame. The result is one past the end, so callers that index with it or add to
        // it need a frame that is really in the list.
        return in.size();
    }
    // Holds while each frame is stored as T&M packet, preamble, baseband packets. A case that
    // reorders or inserts packets has to take its indices beforehand.
    size_t Bbp(int f) const { return Tm(f) + 2; }
    // Counted from the direct run and not from the packet list, so edits to the list leave it
    // unchanged.
    int BbpCount(int f) const { return static_cast<int>(d.frames[static_cast<size_t>(f)].bbps.size()); }
};

// Replaces the two CRC bytes at the end after a payload was altered, so that the packet passes the
// CRC check and reaches the check behind it. The buffer must hold at least those two bytes, or the
// size would wrap round.
void Recrc(Bytes& b)
{
    b.resize(b.size() - 2);
    AppendCrc16(b);
}

// The three hooks run in this order, each on the result of the step before: packet fields, then
// the written bytes, then the tunnel packets cut from them. An empty hook is skipped.
struct ErrorCase {
    std::string text;
    std::function<void(Base&)> inner;                 // on the inner packets
    std::function<void(std::vector<Bytes>&)> raw;     // on the written inner packets
    std::function<void(std::vector<Bytes>&, Tunnel&)> tunnel;  // on the tunnel packets
};


// Each case malforms one item at one layer: its text is reported, and a good stream
// written after it is modulated.
TEST(Atsc3Stltp, MalformedItemsAreReportedAndDropped)
{
    // Supplies the lengths and indices for the cases and is copied for each of them. It must stay
    // unaltered itself.
    Base probe;
    // Two cases shorten the first baseband packet of frame 1 by 10 bytes and look for different
    // texts. The following full packet is measured against the short one, giving bbp_len with
    // bbp_len - 10 expected; the short one is also measured against the configured length, giving
    // the reverse.
    const int bbp_len = static_cast<int>(probe.d.frames[1].bbps[0].second.size());
    // Repeating one packet makes the count n1 + 1; moving the frame's packets ahead of its
    // preamble makes it 0.
    const int n1 = probe.BbpCount(1);
    // Length of the whole inner packet with its headers. One case lowers the UDP length in bytes
    // 24 and 25 by 4. If the low byte wraps, the high byte gives up one: 2 - 4 becomes 254, which
    // is at least 252, so byte 24 is decremented.
    const int raw_bbp = static_cast<int>(InnerBytes(probe.in[probe.Bbp(0)], 0).size());
    // The preamble payload is this plus 4 bytes. Raising its length field by 6 makes the expected
    // size l1_n + 10. A low byte that ends below 6 has wrapped, as in 252 + 6 giving 2, so the
    // carry goes into the high byte.
    const int l1_n = static_cast<int>(probe.d.frames[1].l1b.size() + probe.d.frames[1].l1d.size());
    // Changes values and writes the payload anew, so that the length and CRC fit and the value
    // itself is what gets refused. It works on a copy, because b.tm is needed intact for the good
    // stream that follows.
    auto tm_at = [](int f, std::function<void(TmValues&)> g) {
        return [f, g](Base& b) {
            TmValues t = b.tm;
            g(t);
            b.in[b.Tm(f)].payload = TmPayload(t);
        };
    };
    // Edits the written payload of frame 1, leaving the CRC stale unless the case renews it. In
    // the overrun case with 12 zero bytes, the CRC brings the size to 14, which is what p[1]
    // states, so length and CRC pass and the parser runs out of data.
    auto tm_bytes = [](std::function<void(Bytes&)> g) {
        return [g](Base& b) { g(b.in[b.Tm(1)].payload); };
    };
    // Alters copies of the two L1 parts and wraps them again, leaving the frames intact for the
    // later good stream. The basic part has 25 bytes, so a detail part cut to 20 gives the 45 in
    // the text, and one of 8200 gives 8225.
    auto pre_at = [](std::function<void(Bytes&, Bytes&)> g) {
        return [g](Base& b) {
            Bytes l1b = b.d.frames[1].l1b, l1d = b.d.frames[1].l1d;
            g(l1b, l1d);
            b.in[b.Tm(1) + 1].payload = PreamblePayload(l1b, l1d);
        };
    };
    auto pre_bytes = [](std::function<void(Bytes&)> g) {
        return [g](Base& b) { g(b.in[b.Tm(1) + 1].payload); };
    };
    // The raw list is written one for one from the inner packets, so an index found in probe also
    // fits here.
    auto raw_at = [](size_t i, std::function<void(Bytes&)> g) {
        return [i, g](std::vector<Bytes>& raw) { g(raw[i]); };
    };
    auto tun_at = [](size_t i, std::function<void(Bytes&)> g) {
        return [i, g](std::vector<Bytes>& t, Tunnel&) { g(t[i]); };
    };
    const size_t tm1 = probe.Tm(1);
    const std::vector<ErrorCase> cases = {
        // Tunnel layer.
        {"CTP: short packet: len=8", {}, {},
         [](std::vector<Bytes>& t, Tunnel&) { t.insert(t.begin() + 1, Bytes(8, 0x80)); }},
        {"CTP: short packet: len=20", {}, {}, tun_at(1, [](Bytes& b) { b[0] |= 0x10, b[14] = 0, b[15] = 9, b.resize(20); })},
        {"CTP: invalid RTP version", {}, {}, tun_at(1, [](Bytes& b) { b[0] = static_cast<uint8_t>((b[0] & 0x3F) | 0x40); })},
        {"CTP: CCSRC_count must be 0", {}, {}, tun_at(1, [](Bytes& b) { b[0] |= 1; })},
        {"CTP: unexpected payload type (0x60)", {}, {}, tun_at(1, [](Bytes& b) { b[1] = (b[1] & 0x80) | 0x60; })},
        {"CTP: invalid padding length (200)", {}, {}, tun_at(1, [](Bytes& b) { b.resize(16), b[0] |= 0x20, b[15] = 200; })},
        {"CTP: 2 lost packet(s)", {}, {}, [](std::vector<Bytes>& t, Tunnel&) { t.erase(t.begin() + 2, t.begin() + 4); }},
        {"CTP: inconsistent UDP packet length (" + std::to_string(raw_bbp) + ", expected=" +
             std::to_string(raw_bbp - 4) + ")",
         {}, raw_at(probe.Bbp(0), [](Bytes& b) { b[25] = static_cast<uint8_t>(b[25] - 4); if (b[25] >= 252) --b[24]; }), {}},
        {"CTP: packet too long (no marker)", {}, {},
         [](std::vector<Bytes>& t, Tunnel& tu) {
             Bytes head(100, 0);
             // Bytes 24 and 25 hold the UDP length: 0xFFEB is 65515, and with the 20-byte IPv4
             // header it makes 65535, the largest IPv4 packet. The announced end is thus out of
             // reach when the collected data becomes too long.
             head[24] = 0xFF, head[25] = 0xEB;
             t.push_back(tu.Packet(true, 0, head));
             for (int i = 0; i < 70; ++i)
                 t.push_back(tu.Packet(false, 0, Bytes(1000, 0)));
         }},
        {"CTP: packet too long (flush)", {}, {},
         [](std::vector<Bytes>& t, Tunnel& tu) {
             Bytes head(100, 0);
             head[24] = 0xFF, head[25] = 0xEB;
             t.push_back(tu.Packet(true, 0, head));
             // The head and 64 packets come to 100 + 64 x 1000 = 64100 bytes. The marked packet
             // after them adds the 1000 bytes ahead of its offset, so the excess appears when the
             // pending packet is finished and not while unmarked ones are gathered.
             for (int i = 0; i < 64; ++i)
                 t.push_back(tu.Packet(false, 0, Bytes(1000, 0)));
             t.push_back(tu.Packet(true, 1000, Bytes(1000, 0)));
         }},
        {"CTP: udp packet too short (15)", {}, {},
         [](std::vector<Bytes>& t, Tunnel& tu) {
             t.push_back(tu.Packet(true, 0, Bytes(10, 0x45)));
             // Offset 5 means that the first five bytes still belong to the packet begun before:
             // 10 + 5 = 15, the length in the text.
             t.push_back(tu.Packet(true, 5, Bytes(5, 0)));
         }},
        // Inner IPv4/UDP/RTP.
        {"short packet: len=30", {},
         [](std::vector<Bytes>& raw) {
             Bytes b(30, 0);
             // The UDP length of 10 plus the 20-byte IP header equals the 30 bytes present, so the
             // tunnel layer finds nothing inconsistent. The packet is still shorter than the 20 +
             // 8 + 12 bytes of IPv4, UDP and RTP headers.
             b[0] = 0x45, b[22] = 30064 >> 8, b[23] = 30064 & 0xFF, b[25] = 10;
             raw.insert(raw.begin() + 3, b);
         },
         {}},
        {"invalid IP header", {}, raw_at(3, [](Bytes& b) { b[0] = 0x46; }), {}},
        {"invalid RTP version", {}, raw_at(3, [](Bytes& b) { b[28] = 0x40 | (b[28] & 0x3F); }), {}},
        {"CCSRC_count must be 0", {}, raw_at(3, [](Bytes& b) { b[28] |= 2; }), {}},
        {"packet segmentation is not supported", {}, raw_at(3, [](Bytes& b) { b[29] &= 0x7F; }), {}},
        {"invalid padding length (200)", {}, raw_at(tm1, [](Bytes& b) { b[28] |= 0x20, b.back() = 200; }), {}},
        // Timing and management data.
        {"invalid payload type for T&M data (0x4b)", [](Base& b) { b.in[b.Tm(1)].pt = 75; }, {}, {}},
        {"T&M data: packet is too short", tm_bytes([](Bytes& p) { p = {0, 4, 0, 0}; }), {}, {}},
        {"T&M data: inconsistent packet length (" + std::to_string(TmPayload(probe.tm).size() + 1) + ", expected=" +
             std::to_string(TmPayload(probe.tm).size()) + ")",
         tm_bytes([](Bytes& p) { ++p[1]; }), {}, {}},
        {"T&M data: invalid CRC", tm_bytes([](Bytes& p) { p[5] ^= 1; }), {}, {}},
        {"T&M data: buffer overrun", tm_bytes([](Bytes& p) { p.assign(12, 0), p[1] = 14, AppendCrc16(p); }), {}, {}},
        {"T&M data: unsupported version (1)", tm_bytes([](Bytes& p) { p[2] = 0x10, Recrc(p); }), {}, {}},
        {"T&M data: bootstrap_major (1) != 0 is not supported", tm_bytes([](Bytes& p) { p[4] |= 0x10, Recrc(p); }), {}, {}},
        {"T&M data: signalled bandwidth does not match configured bandwidth (1, expected=0)",
         tm_at(1, [](TmValues& t) { t.bandwidth = 1; }), {}, {}},
        {"T&M data: invalid preamble_structure (160)", tm_at(1, [](TmValues& t) { t.preamble_structure = 160; }), {}, {}},
        {"T&M data: miso_filt_code_index (2) must be <= num_miso_filt_codes (1)",
         tm_at(1, [](TmValues& t) { t.num_miso = 1, t.miso_index[0] = 2; }), {}, {}},
        {"T&M data: buffer overrun", tm_bytes([](Bytes& p) { PutBits(p, 70, 6, 3), Recrc(p); }), {}, {}},
        {"T&M data: buffer overrun", tm_at(1, [](TmValues& t) { t.extra = 1; }), {}, {}},
        // Preamble and L1.
        {"invalid payload type for preamble (0x4e)", [](Base& b) { b.in[b.Tm(1) + 1].pt = 78; }, {}, {}},
        {"preamble is too short (3 bytes)", pre_bytes([](Bytes& p) { p = {0, 1, 2}; }), {}, {}},
        {"preamble is too short (" + std::to_string(l1_n + 4) + " bytes, expected=" + std::to_string(l1_n + 10) + ")",
         pre_bytes([](Bytes& p) { p[1] = static_cast<uint8_t>(p[1] + 6); if (p[1] < 6) ++p[0]; }), {}, {}},
        {"L1 data is too short (45 bytes)", pre_at([](Bytes&, Bytes& d) { d.resize(20); }), {}, {}},
        {"L1 data is too large (8225 bytes)", pre_at([](Bytes&, Bytes& d) { d.resize(8200, 0xFF); }), {}, {}},
        {"preamble: invalid CRC", pre_bytes([](Bytes& p) { p[10] ^= 1; }), {}, {}},
        {"invalid L1 basic content", pre_at([](Bytes& b, Bytes&) { PutBits(b, 95, 4, 0); }), {}, {}},
        {"L1 detail error", pre_at([](Bytes&, Bytes& d) { PutBits(d, 71, 2, 1); }), {}, {}},
        {"L1 detail overrun error",
         pre_at([](Bytes&, Bytes& d) { std::fill(d.begin(), d.end(), 0), PutBits(d, 8, 6, 63); }), {}, {}},
        {"inconsistent L1 basic and L1 detail versions (0 2)", pre_at([](Bytes&, Bytes& d) { PutBits(d, 0, 4, 2); }),
         {}, {}},
        {"two outputs expected when mimo=1", pre_at([](Bytes& b, Bytes&) { PutBits(b, 87, 1, 1); }), {}, {}},
        {"two outputs expected when mimo_mixed=1",
         [](Base& b) {
             // Frame 1's preamble from a run with a mixed-MIMO subframe on two outputs.
             Record m;
             // Two outputs are set on this record alone. The handle under test keeps the single
             // output from Params, so it cannot accept the preamble.
             m.p.nb_outputs = 2;
             m.p.l1b_version = 1;
             m.p.l1d_version = 2;
             m.sf[0].mimo_mixed = 1;
             DirectRun md;
             // A failure here leaves this lambda, not the test, which would go on with the
             // unaltered preamble.
             ASSERT_TRUE(md.Run(m, 1));
             b.in[b.Tm(1) + 1].payload = PreamblePayload(md.frames[0].l1b, md.frames[0].l1d);
         },
         {}, {}},
        {"invalid frame configuration (plp_size)", pre_at([](Bytes&, Bytes& d) { PutBits(d, 47, 24, 0xFFFFFF); }), {},
         {}},
        // Baseband packets and the frame store.
        {"PLP #0: inconsistent bbframe length (" + std::to_string(bbp_len) + ", expected=" +
             std::to_string(bbp_len - 10) + ")",
         [](Base& b) { b.in[b.Bbp(1)].payload.resize(b.in[b.Bbp(1)].payload.size() - 10); }, {}, {}},
        {"PLP #0: invalid bbframe length (" + std::to_string(bbp_len - 10) + ", expected=" + std::to_string(bbp_len) +
             ")",
         [](Base& b) { b.in[b.Bbp(1)].payload.resize(b.in[b.Bbp(1)].payload.size() - 10); }, {}, {}},
        {"PLP #0: invalid bbframe count (" + std::to_string(n1 + 1) + ", expected=" + std::to_string(n1) + ")",
         [](Base& b) { b.in.insert(b.in.begin() + static_cast<std::ptrdiff_t>(b.Bbp(1)), b.in[b.Bbp(1)]); }, {}, {}},
        {"PLP #0: invalid bbframe count (0, expected=" + std::to_string(n1) + ")",
         [](Base& b) {
             // Frame 1's packets ahead of its T&M data and preamble.
             const size_t t = b.Tm(1), e = b.Tm(2);
             // Copied before the erase, which removes the originals. The erased range lies behind
             // t, so t is still the right place to insert them.
             std::vector<Inner> pk(b.in.begin() + static_cast<std::ptrdiff_t>(t + 2),
                                   b.in.begin() + static_cast<std::ptrdiff_t>(e));
             b.in.erase(b.in.begin() + static_cast<std::ptrdiff_t>(t + 2), b.in.begin() + static_cast<std::ptrdiff_t>(e));
             b.in.insert(b.in.begin() + static_cast<std::ptrdiff_t>(t), pk.begin(), pk.end());
         },
         {}, {}},
        {"removed buffered frame timestamp=0x000003e8",
         [](Base& b) {
             // Preambles only: no frame can be modulated.
             const Inner pre = b.in[1];
             b.in.clear();
             // The timestamps run from 1000 to 1033, one per preamble. The text names the oldest,
             // 1000 = 0x3e8.
             for (uint32_t i = 0; i < 34; ++i) {
                 b.in.push_back(pre);
                 b.in.back().ts = 1000 + i;
             }
         },
         {}, {}},
    };
    for (const ErrorCase& c : cases) {
        Base b(probe);
        if (c.inner)
            c.inner(b);
        std::vector<Bytes> raw;
        for (const Inner& i : b.in)
            raw.push_back(InnerBytes(i, 0));
        if (c.raw)
            c.raw(raw);
        // Kept for the whole case: the tunnel hook may append packets of its own, and the good
        // stream below is cut by the same object so that the tunnel goes on.
        Tunnel t;
        std::vector<Bytes> tunnel = t.CutBytes(raw);
        if (c.tunnel)
            c.tunnel(tunnel, t);
        Sink s;
        Fed f(Params(s));
        f.Feed(tunnel);
        // Other errors may stand beside the expected one, since one bad packet can lead to further
        // reports.
        EXPECT_TRUE(s.Has(c.text)) << c.text << (s.errors.empty() ? std::string(" (no error)") : " got " + s.errors.front());
        // Good frames of the malformed stream may already have been modulated, so the count is
        // compared with this value and not with 0.
        const int64_t before = f.Info().frames_processed;
        // A good stream after it, far enough on to clear the store.
        f.Feed(t.Cut(InnerPackets(b.d.frames, b.tm, 900000)));
        // Three good frames give two, as the last one waits. Anything left over from the malformed
        // stream must not add to the count.
        EXPECT_EQ(f.Info().frames_processed, before + 2) << c.text;
    }
}

// The three values of the info query through real streams.
TEST(Atsc3Stltp, InfoQueryFollowsTheStream)
{
    Base b;
    // Makes a new Tunnel per call, so it suits handles that are fed once. The two-part case below
    // keeps its own Tunnel, because a jump in the tunnel numbering would be reported as lost
    // packets.
    auto feed = [&](Fed& f, const std::vector<Inner>& in) {
        Tunnel t;
        f.Feed(t.Cut(in));
    };
    {
        // After open; preambles and packets without T&M data.
        Sink s;
        // Configured with bandwidth 1 and fed nothing, which shows that the query returns the
        // configured code until timing data arrives.
        Fed f(Params(s, 1, 1));
        atsc3_stltp_mod_info i = f.Info();
        EXPECT_EQ(i.tm_data_received, 0);
        EXPECT_EQ(i.bandwidth_code, 1);
        EXPECT_EQ(i.frames_processed, 0);
        std::vector<Inner> in;
        for (const Inner& x : b.in)
            if (x.stream != 65)
                in.push_back(x);
        Fed g(Params(s));
        feed(g, in);
        i = g.Info();
        EXPECT_EQ(i.tm_data_received, 0);
        EXPECT_EQ(i.frames_processed, 0);
    }
    {
        // One complete frame, then the next frame's preamble. A packet to a port of no
        // stream completes the last one in the tunnel.
        Sink s;
        Fed f(Params(s));
        const Inner filler{70, 0x50, 0, Bytes(10, 0)};
        const size_t t1 = b.Tm(1);
        std::vector<Inner> first(b.in.begin(), b.in.begin() + static_cast<std::ptrdiff_t>(t1));
        first.push_back(filler);
        Tunnel t;
        f.Feed(t.Cut(first));
        atsc3_stltp_mod_info i = f.Info();
        EXPECT_EQ(i.tm_data_received, 1);
        // The frame is complete but has no successor yet, so it is still held.
        EXPECT_EQ(i.frames_processed, 0);
        // Sends the next frame's preamble without its T&M packet: the preamble alone is enough to
        // release the frame before it.
        f.Feed(t.Cut({b.in[t1 + 1], filler}));
        i = f.Info();
        EXPECT_EQ(i.frames_processed, 1);
        EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    }
    // T&M data that fails its checks: (parse_only, payload change, bandwidth code, flag).
    struct TmRow {
        const char* what;
        bool parse_only;
        std::function<void(Bytes&)> change;
        // A bandwidth is taken over before the later fields are checked, so the row with structure
        // 160 ends with code 2 but flag 0. Code 3, which open refuses as a parameter, is taken
        // from the stream under parse_only.
        int bandwidth, flag;
    };
    const TmRow rows[] = {
        {"wrong CRC", true, [](Bytes& p) { p[6] ^= 0x40; }, 0, 0},
        {"inconsistent length", true, [](Bytes& p) { ++p[1]; }, 0, 0},
        {"version 1", true, [](Bytes& p) { p[2] = 0x10, Recrc(p); }, 0, 0},
        {"bandwidth 2, then preamble_structure 160, with parse_only", true,
         [](Bytes& p) { PutBits(p, 45, 2, 2), PutBits(p, 54, 8, 160), Recrc(p); }, 2, 0},
        {"bandwidth 3 with parse_only", true, [](Bytes& p) { PutBits(p, 45, 2, 3), Recrc(p); }, 3, 1},
        {"bandwidth 2 without parse_only", false, [](Bytes& p) { PutBits(p, 45, 2, 2), Recrc(p); }, 0, 0},
    };
    for (const TmRow& row : rows) {
        Sink s;
        atsc3_stltp_params p = Params(s);
        p.parse_only = row.parse_only ? 1 : 0;
        Fed f(p);
        // The second packet goes to a port of no stream and serves to complete the T&M packet in
        // the tunnel.
        std::vector<Inner> in = {b.in[0], Inner{70, 0x50, 0, Bytes(10, 0)}};
        row.change(in[0].payload);
        feed(f, in);
        const atsc3_stltp_mod_info i = f.Info();
        EXPECT_EQ(i.bandwidth_code, row.bandwidth) << row.what;
        EXPECT_EQ(i.tm_data_received, row.flag) << row.what;
        EXPECT_EQ(i.frames_processed, 0) << row.what;
    }
    {
        // A handle of another class: the record keeps what the caller put in it.
        Record r;
        sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
        ASSERT_NE(h, nullptr);
        // Three different values, so that a field overwritten or swapped by the query would be
        // noticed.
        atsc3_stltp_mod_info i{7, 8, 9};
        atsc3_stltp_mod_get_info(h, &i);
        EXPECT_EQ(i.tm_data_received, 7);
        EXPECT_EQ(i.bandwidth_code, 8);
        EXPECT_EQ(i.frames_processed, 9);
        sigmd_mod_close(h);
    }
}

// A timestamp 3000 ticks on from the only buffered frame lies outside a window of
// 2 x 1024 ticks and drops it; without a window it stays and is modulated.
TEST(Atsc3Stltp, TimestampsOutsideTheWindowClearTheStore)
{
    Base b;
    std::vector<Inner> in;
    const uint32_t ts[3] = {1000, 4000, 4100};
    for (int f = 0; f < 3; ++f)
        for (size_t i = b.Tm(f); i < (f == 2 ? b.in.size() : b.Tm(f + 1)); ++i) {
            in.push_back(b.in[i]);
            // A frame's packets share one timestamp; the gaps between frames become 3000 and 100
            // ticks.
            in.back().ts = ts[f];
        }
    const struct {
        int window;
        int64_t processed;
    } rows[] = {{2, 1}, {0, 2}, {3, 2}};
    // Window 2 spans 2048 ticks, less than 3000, so the first frame is dropped and just the second
    // is modulated. Window 3 spans 3072 and keeps it, giving 2, as does 0, which sets no limit.
    // The third frame waits in each row.
    for (const auto& row : rows) {
        Sink s;
        atsc3_stltp_params p = Params(s);
        p.buffer_window = row.window;
        Fed f(p);
        Tunnel t;
        f.Feed(t.Cut(in));
        EXPECT_EQ(f.Info().frames_processed, row.processed) << row.window;
    }
}

}  // namespace
