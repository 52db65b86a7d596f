/*
 * Checks the ATSC 3.0 encoder's baseband packets and L1 signalling by reading the produced bytes
 * back with small parsers. In the packet tests a Source pulls input through FeedRead from its
 * Feed, and Parse splits each finished packet into pointer, extension and payload to compare with
 * what the Feed handed out. In the L1 tests an L1Record holds a configuration with its per-frame
 * values, the encoder writes the bits, and a Reader takes them off in field order. The Reader
 * keeps one running position, so a single wrong width shifts the fields after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_mod_params.h"
#include "fec/crc.h"
#include "Atsc3TestUtil.h"

namespace {

// ---- Baseband packets ------------------------------------------------------------

struct Feed {
    std::deque<std::vector<uint8_t>> packets;
    std::vector<uint8_t> sent;  // bytes of every packet handed out, in order
    int result_override = 0;    // non-zero: returned instead of data
    int calls = 0;
    int taps = 0;
};

// Input callback: hands out the front packet whole and returns its length, or -1 when there is
// nothing to give. The handed-out bytes are also appended to sent, which the reassembly test
// compares with the payloads.
int FeedRead(void* opaque, int, uint8_t* buf, int capacity, const atsc3_input_time*)
{
    auto* f = static_cast<Feed*>(opaque);
    ++f->calls;
    // The override comes before the queue and leaves buf untouched, so a test can return a length
    // with no data behind it.
    if (f->result_override)
        return f->result_override;
    if (f->packets.empty())
        return -1;
    std::vector<uint8_t> p = f->packets.front();
    // An oversized packet stays in the queue, so later calls meet it again and also return -1.
    if (static_cast<int>(p.size()) > capacity)
        return -1;
    f->packets.pop_front();
    std::memcpy(buf, p.data(), p.size());
    f->sent.insert(f->sent.end(), p.begin(), p.end());
    return static_cast<int>(p.size());
}

// Counts only code 0 taps, which the tests expect once per input packet accepted.
void FeedTap(void* opaque, int code, int, const void*, int, int, float, int)
{
    if (code == 0)
        ++static_cast<Feed*>(opaque)->taps;
}

// A receiver's reading of one packet: pointer, counter (or -1), payload bytes.
struct Parsed {
    int pointer;
    int counter = -1;
    bool padding = false;
    std::vector<uint8_t> payload;
};

// Decodes the header the way the tests expect it: one byte for pointers up to 127, otherwise a
// 13-bit pointer in two bytes, followed by an optional extension. The extension length is taken as
// it stands, so b must hold a whole packet of len bytes.
Parsed Parse(const uint8_t* b, int len)
{
    Parsed p{};
    int i;
    if (!(b[0] & 0x80)) {
        p.pointer = b[0];
        i = 1;
    } else {
        // The low seven pointer bits come first and the high six sit above the two extension bits.
        // For 0xFF 0xFE that is 127 + (63 << 7) = 8191, with extension form 2.
        p.pointer = (b[0] & 0x7F) | ((b[1] >> 2) << 7);
        const int ofi = b[1] & 3;
        i = 2;
        int type = -1, ext = 0;
        if (ofi == 1) {
            // Short form: three bits of type and five of length in one byte, so at most 31
            // extension bytes.
            type = b[2] >> 5, ext = b[2] & 0x1F, i = 3;
        } else if (ofi == 2) {
            // Long form: the length grows to 13 bits, low five first. A length of 1730 is stored
            // as 2 in b[2] and 54 in b[3], since 54 * 32 + 2 = 1730.
            type = b[2] >> 5, ext = (b[2] & 0x1F) | (b[3] << 5), i = 4;
        }
        // The counter takes the first two extension bytes, high byte first; whatever follows it in
        // the extension is filler that is not checked here.
        if (type == 0 && ext >= 2)
            p.counter = (b[i] << 8) | b[i + 1];
        if (type == 7) {
            p.padding = true;
            for (int k = 0; k < ext; ++k)
                EXPECT_EQ(b[i + k], 0);
        }
        // The length excludes the extension's own header bytes, which i has already passed, so
        // this lands on the first payload byte.
        i += ext;
    }
    p.payload.assign(b + i, b + len);
    return p;
}

// Ties one packet source to its own Feed. The source keeps the address of the feed member, so a
// Source has to stay where it was built; a copy would still read from the old feed and end the
// same state twice.
struct Source {
    atsc3_bbp_source s;
    Feed feed;
    explicit Source(const atsc3_plp_params& plp, int length)
    {
        EXPECT_EQ(atsc3_bbp_init(&s, &plp, 3, length), 0);
        s.read_input = FeedRead;
        s.read_opaque = &feed;
        s.tap = FeedTap;
        s.tap_opaque = &feed;
    }
    ~Source() { atsc3_bbp_end(&s); }
    std::vector<uint8_t> Next()
    {
        // Prefilled with 0xAA so that bytes the encoder leaves unwritten do not pass for zero
        // padding.
        std::vector<uint8_t> b(static_cast<size_t>(s.length), 0xAA);
        atsc3_bbp_next(&s, b.data(), s.length);
        return b;
    }
};

// Everything not named here stays zero, which includes the packet selection fields that one test
// sets afterwards.
atsc3_plp_params PlpOf(int counter, int raw)
{
    atsc3_plp_params p{};
    p.counter_mode = static_cast<uint8_t>(counter);
    p.raw_bbframe_input = static_cast<uint8_t>(raw);
    return p;
}

// With no input the packet is a four-byte header and an extension filling the rest: 1734 - 4 =
// 1730 bytes. The counter still advances on such packets.
TEST(Atsc3BasebandPackets, WithoutInputEveryPacketIsPadding)
{
    for (int counter = 0; counter < 2; ++counter) {
        Source src(PlpOf(counter, 0), 1734);
        for (int k = 0; k < 3; ++k) {
            const std::vector<uint8_t> b = src.Next();
            EXPECT_EQ(b[0], 0xFF);
            EXPECT_EQ(b[1], 0xFE);  // pointer 8191, long extension
            EXPECT_EQ(b[2] & 0x1F, (1734 - 4) & 0x1F);
            EXPECT_EQ(b[3], (1734 - 4) >> 5);
            const Parsed p = Parse(b.data(), 1734);
            EXPECT_EQ(p.pointer, 8191);
            EXPECT_TRUE(p.payload.empty());
            EXPECT_EQ(p.counter, counter ? k : -1);
            // With a counter the extension carries the counter's type instead of the padding type,
            // so type 7 is expected only without one.
            if (!counter) {
                EXPECT_EQ(b[2] >> 5, 7);
            }
        }
    }
}

// Input packets of assorted sizes come back, in order, from the payloads; each
// pointer marks where the first packet starting in the payload begins.
TEST(Atsc3BasebandPackets, SplitPacketsReassemble)
{
    // The sizes cover several packets in one payload, packets that nearly fill one, one-byte
    // packets, and one that runs across dozens of payloads. They add up to 67635 bytes.
    const int sizes[] = {100, 3000, 5, 1700, 1728, 200, 60000, 1, 1, 900};
    for (int counter = 0; counter < 2; ++counter) {
        Source src(PlpOf(counter, 0), 1734);
        std::vector<size_t> starts;
        size_t total = 0;
        uint8_t v = 1;
        for (int n : sizes) {
            std::vector<uint8_t> pk(static_cast<size_t>(n));
            // The values run on across packet borders and wrap at 256, so a lost, repeated or
            // swapped byte shows in the final comparison.
            for (auto& x : pk)
                x = v++;
            // Start positions are offsets in the joined stream, the same scale on which the
            // pointers are checked below.
            starts.push_back(total);
            total += pk.size();
            src.feed.packets.push_back(pk);
        }
        std::vector<uint8_t> stream;
        // About 40 packets of some 1730 payload bytes carry the input; the limit of 60 ends the
        // loop if the encoder stops making progress.
        for (int k = 0; k < 60 && stream.size() < total; ++k) {
            const std::vector<uint8_t> b = src.Next();
            const Parsed p = Parse(b.data(), 1734);
            if (p.pointer != 8191) {
                // The pointer counts from the start of this payload. Without a counter the first
                // payload takes 1733 bytes, 100 and then 1633 of the 3000; the next starts with
                // the remaining 1367, so its pointer leads to 1733 + 1367 = 3100, the third start.
                const size_t at = stream.size() + static_cast<size_t>(p.pointer);
                EXPECT_NE(std::find(starts.begin(), starts.end(), at), starts.end()) << "packet " << k;
            } else if (!p.payload.empty()) {
                // No packet starts here: the payload continues the one before.
                const size_t end = stream.size() + p.payload.size();
                for (size_t st : starts)
                    EXPECT_FALSE(st >= stream.size() && st < end && st != 0) << "packet " << k;
            }
            if (counter) {
                EXPECT_EQ(p.counter, k);
            }
            stream.insert(stream.end(), p.payload.begin(), p.payload.end());
        }
        // Comparing with sent checks the content and the order; the size check after it confirms
        // that the whole queue was consumed.
        EXPECT_EQ(stream, src.feed.sent);
        EXPECT_EQ(stream.size(), total);
        // One tap per input packet, however many payloads it was split over.
        EXPECT_EQ(src.feed.taps, 10);
    }
}

// A payload that input cannot fill is made up in the header, so the data still ends at the
// packet's last byte and the pointer stays 0.
TEST(Atsc3BasebandPackets, ShortInputIsPaddedAtTheFront)
{
    struct Case {
        int counter, size;
    };
    // Payload 1734 - pad: pads of 2, 3, 34, 35 without counter; 5, 34, 35 with it.
    const Case cases[] = {{0, 1732}, {0, 1731}, {0, 1700}, {0, 1699}, {1, 1729}, {1, 1700}, {1, 1699}};
    // Each size sits at a change of header form. Without a counter, 2 spare bytes are a long
    // pointer alone, 3 add an empty short extension, 34 = 2 + 1 + 31 is the longest short form and
    // 35 = 2 + 2 + 31 needs the long one. With a counter, 5 = 2 + 1 + 2 holds just the counter.
    for (const Case& c : cases) {
        Source src(PlpOf(c.counter, 0), 1734);
        std::vector<uint8_t> pk(static_cast<size_t>(c.size), 0x5A);
        src.feed.packets.push_back(pk);
        const std::vector<uint8_t> b = src.Next();
        const Parsed p = Parse(b.data(), 1734);
        EXPECT_EQ(p.pointer, 0) << c.size;
        EXPECT_EQ(p.payload, pk) << c.size;
        if (c.counter) {
            EXPECT_EQ(p.counter, 0);
        } else {
            // Two spare bytes are absorbed by the longer pointer field, so 1732 is the one size
            // here without a padding extension.
            EXPECT_EQ(p.padding, c.size != 1732) << c.size;
        }
    }
    // A packet pending from the previous one and then nothing: pointer 8191.
    Source src(PlpOf(0, 0), 1734);
    src.feed.packets.push_back(std::vector<uint8_t>(2000, 7));
    src.Next();
    const std::vector<uint8_t> b = src.Next();
    const Parsed p = Parse(b.data(), 1734);
    EXPECT_EQ(p.pointer, 8191);
    // The first packet takes a one-byte header and 1733 bytes, leaving 267 for the second. No
    // packet starts there, hence the pointer 8191 although there is payload.
    EXPECT_EQ(p.payload.size(), 2000u - 1733u);
}

// With period 4, one packet kept and start 2, the counters seen are 2, 6 and 10. The counter thus
// numbers the skipped packets too, while Next returns only the kept ones.
TEST(Atsc3BasebandPackets, SelectionKeepsOnePacketInFour)
{
    atsc3_plp_params plp = PlpOf(1, 0);
    plp.bbframe_select_period = 4;
    plp.bbframe_select_num = 1;
    plp.bbframe_select_start = 2;
    Source src(plp, 500);
    for (int k = 0; k < 3; ++k) {
        const std::vector<uint8_t> b = src.Next();
        EXPECT_EQ(Parse(b.data(), 500).counter, 2 + 4 * k);
    }
}

// In raw mode the input is the finished packet: it is copied without a header and filled with
// zeros at the end, here 10 bytes. Results that are no usable length must give a plain padding
// packet instead.
TEST(Atsc3BasebandPackets, RawInputAndReadResultsThatAreNoData)
{
    Source src(PlpOf(0, 1), 300);
    src.feed.packets.push_back(std::vector<uint8_t>(290, 0x33));
    std::vector<uint8_t> b = src.Next();
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 290, [](uint8_t x) { return x == 0x33; }));
    EXPECT_TRUE(std::all_of(b.begin() + 290, b.end(), [](uint8_t x) { return x == 0; }));
    // 300 - 4 = 296 extension bytes: 296 & 0x1F is 8, which under type 7 gives 0xE8, and 296 >> 5
    // is 9.
    const uint8_t padding[4] = {0xFF, 0xFE, static_cast<uint8_t>(0xE0 | (296 & 0x1F)), 296 >> 5};
    // Covers an error, an empty read, one byte more than the packet holds, and a huge length.
    for (int bad : {-1, 0, 301, 1 << 30}) {
        src.feed.result_override = bad;
        b = src.Next();
        EXPECT_EQ(std::memcmp(b.data(), padding, 4), 0) << bad;
        EXPECT_TRUE(std::all_of(b.begin() + 4, b.end(), [](uint8_t x) { return x == 0; })) << bad;
    }
    // Normal mode: a result above the buffer is no data either, never a length.
    Source norm(PlpOf(0, 0), 300);
    // One more than the input buffer can hold, the smallest result that must be rejected here.
    norm.feed.result_override = ATSC3_INPUT_BUFFER + 1;
    b = norm.Next();
    EXPECT_EQ(Parse(b.data(), 300).pointer, 8191);
    // A rejected read must not be reported to the tap as an input packet.
    EXPECT_EQ(norm.feed.taps, 0);
}

// ---- L1 signalling ---------------------------------------------------------------

struct Reader {
    const uint8_t* b;
    int pos = 0;
    int limit;
    // Reads n bits, most significant first, and moves on. Passing limit is recorded as a test
    // failure; limit is in bits and the callers set it to leave out the CRC.
    uint64_t get(int n)
    {
        EXPECT_LE(pos + n, limit);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((b[pos >> 3] >> (7 - (pos & 7))) & 1u);
        return v;
    }
};

// Two subframes whose four PLPs between them take the different branches of L1-Detail. The
// parameters hold pointers into the vectors here, so the record must not be copied, and a vector
// that changes has to be attached again.
struct L1Record {
    atsc3_mod_params p{};
    std::vector<atsc3_subframe_params> sf;
    std::vector<std::vector<atsc3_plp_params>> plps;
    std::vector<std::vector<atsc3_plp_frame>> frames;
    std::vector<const atsc3_plp_frame*> frame_ptrs;
    std::vector<int32_t> sbs_null;

    L1Record()
    {
        sigmd_mod_default_params(&atsc3_modulator, &p);
        p.preamble_guard_interval = 1, p.preamble_dx = 5;
        p.l1b_version = 1, p.l1d_version = 2, p.nb_outputs = 2;
        p.num_rf = 1, p.rf_frequency[0] = 0xBEEF, p.bsid = 0x1234, p.time_info_flag = 3;
        p.papr = 1, p.lls_flag = 1;
        sf.resize(2);
        for (auto& f : sf) {
            f = atsc3_subframe_params{};
            f.guard_interval = 3, f.pilot_pattern = 4, f.num_ofdm_symbols = 30, f.frequency_interleaver = 1;
        }
        sf[1].fft_size = 1, sf[1].sbs_last = 1, sf[1].mimo_mixed = 1, sf[1].pilot_boost = 3;
        plps.resize(2);
        atsc3_plp_params a{};
        a.mod = 2, a.coderate = 7, a.inner_code_length = 1, a.plp_size = -1, a.plp_start = -1;
        a.num_subslices = 1, a.subslice_interval = 1;
        atsc3_plp_params cti = a, hti = a, ldm = a, disp = a;
        // A convolutional interleaver PLP with channel bonding. Modulation 0 matters: only then is
        // the extended interleaving bit signalled.
        cti.plp_id = 1, cti.ti_mode = 1, cti.ci_depth = 2, cti.mod = 0, cti.ti_extended_interleaving = 1;
        cti.num_channel_bonded = 1, cti.bonded_rf_id[0] = 0, cti.bonded_rf_id[1] = 1;
        // The enhanced layer on top of PLP 1; its own ti_mode stays 0, but the signalling follows
        // its core PLP.
        ldm.plp_id = 2, ldm.plp_layer = 1, ldm.core_layer_plp_id = 1, ldm.ldm_injection_level = 9;
        // A hybrid interleaver PLP across subframes with three blocks, so three block counts are
        // signalled. It is also the MIMO PLP that the version 2 fields describe.
        hti.plp_id = 3, hti.ti_mode = 2, hti.hti_inter_subframe = 1, hti.hti_num_ti_blocks = 3;
        hti.hti_num_fec_blocks_max = 10, hti.hti_num_fec_blocks = 4, hti.hti_cell_interleaver = 1, hti.plp_mimo = 1;
        hti.plp_mimo_PH = 1;
        // A dispersed PLP without time interleaving but with an outer code, which brings in the
        // subslice fields and the start of a FEC block.
        disp.plp_id = 4, disp.plp_type = 1, disp.num_subslices = 5, disp.subslice_interval = 7777, disp.outer_code_type = 1;
        plps[0] = {cti, ldm};
        plps[1] = {hti, disp};
        for (size_t s = 0; s < 2; ++s) {
            sf[s].num_plps = static_cast<int32_t>(plps[s].size());
            sf[s].plps = plps[s].data();
        }
        p.num_subframes = 2;
        p.subframes = sf.data();
        frames = {{{100, 2000, 32767, 123456, 77, {}}, {150, 1000, 32767, 5, 0, {}}},
                  {{0, 3000, 32767, 0, 0, {4, 2, 1}}, {9000, 4000, 321, 0, 0, {}}}};
        frame_ptrs = {frames[0].data(), frames[1].data()};
        sbs_null = {0, 1234};
    }
    // Builds the frame values from the current parameters. The L1-Detail size is computed here, so
    // call it after changing p; the pointers are valid only while this record lives.
    atsc3_frame_values Values()
    {
        atsc3_frame_values f{};
        // Three whole milliseconds at 6.912 MHz and 17 samples more, so the time offset read back
        // is 17.
        f.samples = 6912 * 3 + 17;
        f.preamble_symbols = 3;
        f.l1d_bits = atsc3_l1_detail_size(&p);
        f.l1d_cells = 4321;
        f.time_sec = 1700000000u;
        f.time_nsec = 987654321u;
        f.sbs_null_cells = sbs_null.data();
        f.plps = frame_ptrs.data();
        return f;
    }
};

// Runs both frame length modes, since they share the same 23 bits: 10 + 13 in one mode and 16 + 7
// in the other. The fields after them must therefore sit at the same positions.
TEST(Atsc3L1, BasicFieldsParseToTheConfiguredValues)
{
    L1Record r;
    crc_engine* crc = atsc3_crc32_init();
    ASSERT_NE(crc, nullptr);
    for (int mode = 0; mode < 2; ++mode) {
        r.p.frame_length_mode = static_cast<uint8_t>(mode);
        r.p.frame_length = mode ? 0 : 40;
        atsc3_frame_values f = r.Values();
        f.excess = 55;
        uint8_t b[25];
        atsc3_l1_basic_bits(b, &r.p, &f, crc);
        // Running the CRC over the data and its own appended value leaves zero, so this one check
        // covers all 25 bytes.
        EXPECT_EQ(Crc32(b, 25), 0u);
        Reader rd{b, 0, 200};
        EXPECT_EQ(rd.get(3), 1u);  // version
        EXPECT_EQ(rd.get(1), 0u);  // mimo_sp_encoding
        EXPECT_EQ(rd.get(1), 1u);  // lls_flag
        EXPECT_EQ(rd.get(2), 3u);  // time_info_flag
        EXPECT_EQ(rd.get(1), 0u);  // return_channel_flag
        EXPECT_EQ(rd.get(2), 1u);  // papr_reduction
        EXPECT_EQ(rd.get(1), static_cast<uint64_t>(mode));
        if (mode == 0) {
            EXPECT_EQ(rd.get(10), 40u);
            EXPECT_EQ(rd.get(13), 55u);
        } else {
            EXPECT_EQ(rd.get(16), static_cast<uint64_t>(f.samples % 6912));  // 6.912 MHz: 6912 per ms
            EXPECT_EQ(rd.get(7), 0u);
        }
        EXPECT_EQ(rd.get(8), 1u);  // num_subframes - 1
        EXPECT_EQ(rd.get(3), 2u);  // preamble_num_symbols - 1
        EXPECT_EQ(rd.get(3), 0u);
        EXPECT_EQ(rd.get(2), 0u);
        // The size is signalled in bytes, while l1d_bits counts bits.
        EXPECT_EQ(rd.get(13), static_cast<uint64_t>(f.l1d_bits / 8));
        EXPECT_EQ(rd.get(3), 0u);  // L1-Detail FEC type 1, signalled - 1
        EXPECT_EQ(rd.get(2), 0u);
        EXPECT_EQ(rd.get(19), 4321u);
        EXPECT_EQ(rd.get(1), 0u);   // mimo
        EXPECT_EQ(rd.get(2), 0u);   // miso
        EXPECT_EQ(rd.get(2), 0u);   // fft
        EXPECT_EQ(rd.get(3), 0u);   // Cred
        EXPECT_EQ(rd.get(4), 3u);   // guard
        EXPECT_EQ(rd.get(11), 29u); // symbols - 1
        EXPECT_EQ(rd.get(5), 4u);   // pattern
        EXPECT_EQ(rd.get(3), 0u);   // boost
        EXPECT_EQ(rd.get(1), 0u);
        EXPECT_EQ(rd.get(1), 0u);
        EXPECT_EQ(rd.get(1), 0u);   // first_sub_mimo_mixed (version 1)
        for (int i = 0; i < 47; ++i)
            EXPECT_EQ(rd.get(1), 1u);  // reserved: the default all-one bytes
        // 168 bits of fields and 32 of CRC make the 200 bits of L1-Basic; stopping exactly here
        // shows that the widths above add up.
        EXPECT_EQ(rd.pos, 168);
    }
    // Dummy L1: all zeros.
    r.p.l1_dummy = 1;
    atsc3_frame_values f = r.Values();
    uint8_t b[25];
    atsc3_l1_basic_bits(b, &r.p, &f, crc);
    EXPECT_TRUE(std::all_of(b, b + 25, [](uint8_t x) { return x == 0; }));
    crc_end(crc);
}

// Walks L1-Detail in signalling order, taking the same conditional branches from the configuration
// that the encoder must take.
TEST(Atsc3L1, DetailFieldsParseToTheConfiguredValues)
{
    L1Record r;
    crc_engine* crc = atsc3_crc32_init();
    atsc3_frame_values f = r.Values();
    ASSERT_GT(f.l1d_bits, 168);
    std::vector<uint8_t> b(static_cast<size_t>(f.l1d_bits / 8));
    atsc3_l1_detail_bits(b.data(), &r.p, &f, crc);
    EXPECT_EQ(Crc32(b.data(), static_cast<int>(b.size())), 0u);
    Reader rd{b.data(), 0, f.l1d_bits - 32};
    EXPECT_EQ(rd.get(4), 2u);
    EXPECT_EQ(rd.get(3), 1u);
    EXPECT_EQ(rd.get(16), 0xBEEFu);
    EXPECT_EQ(rd.get(3), 0u);
    EXPECT_EQ(rd.get(32), 1700000000u);
    // The nanoseconds go out as three groups of 10 bits: 987654321 becomes 987 ms, 654 us and 321
    // ns.
    EXPECT_EQ(rd.get(10), 987u);
    EXPECT_EQ(rd.get(10), 654u);
    EXPECT_EQ(rd.get(10), 321u);
    for (int s = 0; s < 2; ++s) {
        const atsc3_subframe_params& sf = r.sf[static_cast<size_t>(s)];
        // The first subframe's waveform fields are carried in L1-Basic, so only the second one has
        // them here.
        if (s == 1) {
            EXPECT_EQ(rd.get(1), 0u);
            EXPECT_EQ(rd.get(2), 0u);
            EXPECT_EQ(rd.get(2), 1u);
            EXPECT_EQ(rd.get(3), 0u);
            EXPECT_EQ(rd.get(4), 3u);
            EXPECT_EQ(rd.get(11), 29u);
            EXPECT_EQ(rd.get(5), 4u);
            EXPECT_EQ(rd.get(3), 3u);
            EXPECT_EQ(rd.get(1), 0u);
            EXPECT_EQ(rd.get(1), 1u);
        }
        EXPECT_EQ(rd.get(1), 0u);  // subframe_multiplex
        EXPECT_EQ(rd.get(1), 1u);  // frequency_interleaver
        // The null cell count is present only when a subframe has a boundary symbol; here that is
        // the second, with 1234.
        if (sf.sbs_first || sf.sbs_last) {
            EXPECT_EQ(rd.get(13), 1234u);
        }
        EXPECT_EQ(rd.get(6), 1u);
        for (int k = 0; k < 2; ++k) {
            const atsc3_plp_params& q = r.plps[static_cast<size_t>(s)][static_cast<size_t>(k)];
            const atsc3_plp_frame& fr = r.frames[static_cast<size_t>(s)][static_cast<size_t>(k)];
            EXPECT_EQ(rd.get(6), q.plp_id);
            EXPECT_EQ(rd.get(1), q.plp_lls_flag);
            EXPECT_EQ(rd.get(2), q.plp_layer);
            EXPECT_EQ(rd.get(24), static_cast<uint64_t>(fr.start));
            EXPECT_EQ(rd.get(24), static_cast<uint64_t>(fr.size));
            EXPECT_EQ(rd.get(2), 0u);
            // Outer and inner code share one number: the plain PLPs give 0 * 2 + 1 = 1 and the one
            // with an outer code 1 * 2 + 1 = 3.
            EXPECT_EQ(rd.get(4), 2u * q.outer_code_type + q.inner_code_length);
            EXPECT_EQ(rd.get(4), q.mod);
            EXPECT_EQ(rd.get(4), q.coderate);
            const int ti = q.plp_layer ? 1 : q.ti_mode;  // the enhanced PLP's core is CTI
            EXPECT_EQ(rd.get(2), static_cast<uint64_t>(ti));
            if (ti == 0) {
                EXPECT_EQ(rd.get(15), fr.fec_block_start);
            }
            if (ti == 1) {
                EXPECT_EQ(rd.get(22), static_cast<uint64_t>(fr.cti_fec_block_start));
            }
            const uint64_t bonded = rd.get(3);
            EXPECT_EQ(bonded, q.num_channel_bonded);
            if (bonded) {
                EXPECT_EQ(rd.get(2), 0u);
                // The count is one less than the number of channels, so the value 1 is followed by
                // two RF numbers.
                for (uint64_t i = 0; i <= bonded; ++i)
                    EXPECT_EQ(rd.get(3), q.bonded_rf_id[i]);
            }
            // An enhanced PLP ends with its injection level; type, subslices and interleaver
            // settings are left to the core PLP.
            if (q.plp_layer == 1) {
                EXPECT_EQ(rd.get(5), 9u);
                continue;
            }
            const uint64_t type = rd.get(1);
            EXPECT_EQ(type, q.plp_type);
            if (type) {
                EXPECT_EQ(rd.get(14), q.num_subslices - 1u);
                EXPECT_EQ(rd.get(24), q.subslice_interval);
            }
            if (q.ti_mode && q.mod == 0) {
                EXPECT_EQ(rd.get(1), q.ti_extended_interleaving);
            }
            if (q.ti_mode == 1) {
                EXPECT_EQ(rd.get(3), q.ci_depth);
                EXPECT_EQ(rd.get(11), fr.cti_start_row);
            } else if (q.ti_mode == 2) {
                EXPECT_EQ(rd.get(1), 1u);
                EXPECT_EQ(rd.get(4), 2u);
                EXPECT_EQ(rd.get(12), 9u);
                // The counts are signalled less one: 4, 2 and 1 blocks are read as 3, 1 and 0.
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(rd.get(12), fr.hti_blocks[i] - 1u);
                EXPECT_EQ(rd.get(1), 1u);
            }
        }
    }
    EXPECT_EQ(rd.get(16), 0x1234u);
    // Version 2: subframe 1's mimo_mixed, then per PLP plp_mimo and its three bits.
    EXPECT_EQ(rd.get(1), 1u);
    EXPECT_EQ(rd.get(1), 1u);  // HTI PLP is MIMO
    EXPECT_EQ(rd.get(3), 1u);  // stream combining 0, IQ 0, PH 1
    EXPECT_EQ(rd.get(1), 0u);
    // Then one-bits to the CRC.
    while (rd.pos < f.l1d_bits - 32)
        EXPECT_EQ(rd.get(1), 1u);

    // Short fields are padded to 168 bits; dummy L1 is the reserved bits alone.
    L1Record small;
    // Cuts the record down to one subframe with one plain PLP, without time or RF entries, so that
    // the fields need fewer than 168 bits.
    small.p.num_subframes = 1;
    small.p.time_info_flag = 0;
    small.p.num_rf = 0;
    small.p.l1d_version = 0;
    small.plps[0].resize(1);
    small.plps[0][0].ti_mode = 0;
    small.plps[0][0].num_channel_bonded = 0;
    small.sf[0].num_plps = 1;
    small.sf[0].plps = small.plps[0].data();
    // 168 padded bits and 32 of CRC give 200.
    EXPECT_EQ(atsc3_l1_detail_size(&small.p), 200);
    const uint8_t reserved[3] = {0x12, 0x34, 0x56};
    small.p.l1_dummy = 1;
    small.p.l1_detail_reserved_size = 24;
    small.p.l1_detail_reserved_data = reserved;
    atsc3_frame_values g = small.Values();
    // Replaces the size from Values so that it matches the three-byte buffer; there is no room for
    // a CRC in this form.
    g.l1d_bits = 24;
    uint8_t d[3];
    atsc3_l1_detail_bits(d, &small.p, &g, crc);
    EXPECT_EQ(std::memcmp(d, reserved, 3), 0);
    crc_end(crc);
}

}  // namespace
