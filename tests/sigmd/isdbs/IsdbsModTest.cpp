/*
 * Feeds generated packet streams to the modulator and collects the frames it hands to the write
 * callback. Most of the streaming tests then decode those frames with a test receiver and compare
 * packets, TMCC fields and error counts with what was sent. A test adjusts the parameters that
 * SetUp prepared, opens the modulator, writes a stream, and reads back the captured output, the
 * skipped byte count or the mode info. The slot table reaches the modulator in one of three ways:
 * in packet sync bytes (mode 0), in control bytes after each packet (mode 1) or from the
 * parameters (mode 2). Further tests check table validation, refused parameters and rates without
 * streaming. Random generators have fixed seeds, so failures repeat.
 */
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "IsdbsReceiver.h"
#include "isdbs/isdbs_enc.h"
#include "mod/sigmd_mod.h"

namespace {

using Packet = std::array<uint8_t, 188>;

// Up to four runs of slots in a frame: count[e] slots use mode code[e]. Code 15 ends the list, and
// the tables here fill 48 slots in total.
struct Table {
    int code[4];
    int count[4];
};

// Active slots of a table, in slot order.
std::vector<bool> active_slots(const Table& t)
{
    // Indexed by code: of each kPeriod slots the first kActive carry a packet. Code 6 sends 7 of
    // 8, code 1 sends 1 of 4, code 7 sends each slot. Codes must be 1 to 7, or 15 to stop; code 0
    // would divide by zero.
    static const int kActive[8] = {0, 1, 1, 2, 3, 5, 7, 1};
    static const int kPeriod[8] = {0, 4, 2, 3, 4, 6, 8, 1};
    // The pattern restarts at each entry, since i counts from the entry's own first slot. For
    // codes 6, 4, 2, 1 over 16, 12, 12, 8 slots the active counts are 14 + 9 + 6 + 2 = 31 of 48.
    std::vector<bool> out;
    for (int e = 0; e < 4 && t.code[e] != 15; ++e)
        for (int i = 0; i < t.count[e]; ++i)
            out.push_back(i % kPeriod[t.code[e]] < kActive[t.code[e]]);
    return out;
}

Packet random_packet(std::mt19937& rng)
{
    Packet p;
    for (auto& b : p)
        b = static_cast<uint8_t>(rng());
    // The transport stream sync byte. Received packets are compared over all 188 bytes, so the
    // expected copy needs it too.
    p[0] = 0x47;
    return p;
}

// Owns the parameters, the open handle and the captured output of one modulator run. Tests that
// loop over cases rerun SetUp and TearDown by hand, and must themselves clear the captured output
// where they look at it and null the handle.
class IsdbsModTest : public ::testing::Test {
protected:
    // Resets the parameters but not m_handle, m_out or m_lengths, so a second call within one test
    // leaves the earlier output in place.
    void SetUp() override
    {
        // Must come first: it fills the whole parameter block, and the lines below override single
        // fields.
        sigmd_mod_default_params(&isdbs_modulator, &m_params);
        // the symbol output and input this code reads (the defaults give complex samples)
        m_params.h.input_format = SIGMD_FMT_TS204;
        m_params.h.output_format = SIGMD_FMT_SYM4;
        m_params.h.level = 0.0f;
        m_params.input_mode = 0;
        m_params.modulation = 0;
        m_params.ts_id = 0;
        // The callback is a lambda without captures, so that it converts to a plain function
        // pointer; it finds the fixture through this pointer.
        m_params.h.opaque = this;
        m_params.h.write_cb = [](void* o, const void* data, int length, const void*) {
            auto* self = static_cast<IsdbsModTest*>(o);
            const auto* b = static_cast<const uint8_t*>(data);
            // One entry per callback, which lets tests check that each call delivers exactly one
            // frame.
            self->m_lengths.push_back(length);
            self->m_out.insert(self->m_out.end(), b, b + length);
        };
    }

    bool open()
    {
        m_handle = sigmd_mod_open(&isdbs_modulator, &m_params);
        return m_handle != nullptr;
    }

    void TearDown() override
    {
        // The handle is not nulled here. gtest calls TearDown once more after the test body, so a
        // test that calls it by hand must set m_handle to nullptr or the handle is closed twice.
        if (m_handle)
            sigmd_mod_close(m_handle);
    }

    void write(const std::vector<uint8_t>& bytes)
    {
        // The modulator has to accept the whole buffer in one call. A failed ASSERT leaves this
        // helper but not the calling test.
        ASSERT_EQ(sigmd_mod_write(m_handle, 0, bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }

    // Input bytes of stream 0 that the modulator passed over without sending them, as the tests
    // below count them.
    uint64_t skipped() { return isdbs_modulator.input_count(m_handle->instance, 0); }

    // Frames of the output, as unit symbols.
    IsdbsReceiver receiver(float noise_sigma = 0.0f)
    {
        // The branch follows the output format still held in m_params, so call this before
        // changing the parameters of the run.
        IsdbsReceiver rx;
        const int f = m_params.h.output_format;
        if (f == SIGMD_FMT_SYM4) {
            // A frame is 39936 symbols of 4 bits, or 19968 bytes. An incomplete frame at the end
            // is left out.
            for (size_t at = 0; at + 19968 <= m_out.size(); at += 19968)
                rx.add_packed_frame(&m_out[at]);
            return rx;
        }
        std::vector<std::complex<float>> samples;
        if (f == SIGMD_FMT_CF32) {
            // Eight bytes per complex sample, two floats. Copying avoids reading floats through a
            // byte pointer.
            samples.resize(m_out.size() / 8);
            std::memcpy(samples.data(), m_out.data(), samples.size() * 8);
        } else {
            std::vector<int16_t> v(m_out.size() / 2);
            std::memcpy(v.data(), m_out.data(), v.size() * 2);
            for (size_t i = 0; i + 1 < v.size(); i += 2)
                samples.emplace_back(static_cast<float>(v[i]), static_cast<float>(v[i + 1]));
        }
        isdbs_add_noise(samples, m_params.h.level, noise_sigma, 7);
        // Shaped output has 4 samples for 3 symbols. The 1000 symbols of slack keep a last frame
        // that is slightly short: 24 frames with 48 samples missing give 958428 symbols, which
        // alone would round down to 23 frames.
        const size_t frames = m_params.h.shaping ? (samples.size() * 3 / 4 + 1000) / 39936 : samples.size() / 39936;
        std::vector<std::complex<float>> symbols =
            m_params.h.shaping ? isdbs_matched_filter(samples, frames * 39936) : samples;
        for (size_t fr = 0; fr < frames; ++fr)
            rx.add_frame(&symbols[fr * 39936]);
        return rx;
    }

    // A mode-1 superframe: every slot gets a packet; returns the packets that the
    // active slots send.
    std::vector<Packet> mode1_superframe(std::vector<uint8_t>& stream, const Table& t, std::mt19937& rng,
                                         const std::vector<uint16_t>& slot_ids, int emergency)
    {
        // The same slot pattern holds for all 8 frames of the superframe.
        const std::vector<bool> active = active_slots(t);
        std::vector<Packet> sent;
        for (int f = 0; f < 8; ++f) {
            for (int s = 0; s < 48; ++s) {
                const Packet p = random_packet(rng);
                // A 204-byte input slot: 188 packet bytes, then 16 bytes of which 188 to 195 carry
                // control data and the rest stay zero.
                std::array<uint8_t, 204> q{};
                std::memcpy(q.data(), p.data(), 188);
                if (f == 0 && s == 0) {
                    // The low two bits mark the superframe start and bit 3 is the emergency flag,
                    // so emergency 1 gives 0x0B. Other slots keep 0 here.
                    q[188] = static_cast<uint8_t>(0x03 | emergency << 3);
                    uint64_t bits = 0;
                    // Packs four 10-bit entries, a 4-bit code above a 6-bit count, into 40 bits
                    // with entry 0 on top. Code 7 over 40 slots becomes 0x1E8.
                    for (int e = 0; e < 4; ++e)
                        bits = bits << 10 | static_cast<uint64_t>(t.code[e]) << 6 | static_cast<uint64_t>(t.count[e]);
                    // Most significant byte first, with shifts 32, 24, 16, 8 and 0, into bytes 189
                    // to 193.
                    for (int i = 0; i < 5; ++i)
                        q[189 + i] = static_cast<uint8_t>(bits >> (32 - 8 * i));
                }
                // The slot's TS id, high byte first, repeated in each of the 8 frames; a change
                // after frame 0 makes the modulator lose lock.
                q[194] = static_cast<uint8_t>(slot_ids[s] >> 8);
                q[195] = static_cast<uint8_t>(slot_ids[s]);
                // Inactive slots are written to the input too, but are left out of the returned
                // list because the modulator must drop them.
                stream.insert(stream.end(), q.begin(), q.end());
                if (active[s])
                    sent.push_back(p);
            }
        }
        return sent;
    }

    isdbs_mod_params m_params{};
    // Null means there is nothing to close.
    sigmd_mod_handle* m_handle = nullptr;
    std::vector<uint8_t> m_out;
    std::vector<int> m_lengths;
};

// Compares the first sent.size() received superframes with the expected ones; further received
// ones are ignored, so callers drop from sent what they do not want compared.
void expect_superframes(const std::vector<IsdbsRxSuperframe>& rx, const std::vector<std::vector<Packet>>& sent)
{
    ASSERT_GE(rx.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(rx[i].tmcc.rs_ok);
        EXPECT_EQ(rx[i].header_errors, 0);
        EXPECT_EQ(rx[i].burst_errors, 0);
        EXPECT_EQ(rx[i].rs_failures, 0);
        // Has to be an ASSERT, because the loop below indexes both lists with the same k.
        ASSERT_EQ(rx[i].packets.size(), sent[i].size());
        // Mismatches are counted so that a broken superframe reports one number instead of
        // hundreds of failures.
        int wrong = 0;
        for (size_t k = 0; k < sent[i].size(); ++k)
            wrong += rx[i].packets[k] != sent[i][k];
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(IsdbsModTest, ModeTwoDecodesEveryTransmissionMode)
{
    for (int code = 1; code <= 7; ++code) {
        SCOPED_TRACE(code);
        // gtest has already run SetUp once; each pass needs fresh parameters because the previous
        // pass changed them.
        SetUp();
        m_out.clear();
        m_lengths.clear();
        m_params.input_mode = 2;
        m_params.modulation = code;
        m_params.ts_id = 0x1234;
        m_params.emergency_flag = code & 1;
        // One code runs with 188-byte packets, so both input sizes are covered.
        m_params.h.input_format = code == 3 ? SIGMD_FMT_TS188 : SIGMD_FMT_TS204;
        ASSERT_TRUE(open());
        const Table t{{code, 15, 15, 15}, {48, 0, 0, 0}};
        // In mode 2 the input holds packets for active slots alone, without filler for the others.
        // Code 1 needs 12 * 8 = 96 packets per superframe, code 7 needs 384.
        int per_sf = 0;
        for (bool a : active_slots(t))
            per_sf += a ? 8 : 0;
        std::mt19937 rng(code);
        std::vector<std::vector<Packet>> sent(3);
        std::vector<uint8_t> stream;
        for (auto& sf : sent)
            for (int i = 0; i < per_sf; ++i) {
                sf.push_back(random_packet(rng));
                stream.insert(stream.end(), sf.back().begin(), sf.back().end());
                if (m_params.h.input_format == SIGMD_FMT_TS204)
                    stream.insert(stream.end(), 16, 0xEE);  // the 16 extra bytes are not sent
            }
        write(stream);
        // Three superframes of 8 frames, one callback each.
        ASSERT_EQ(m_lengths.size(), 24u);
        for (int len : m_lengths)
            EXPECT_EQ(len, 19968);
        // The third superframe is sent but not compared.
        sent.pop_back();
        const auto rx = receiver().decode();
        expect_superframes(rx, sent);
        EXPECT_EQ(rx[0].tmcc.codes[0], code);
        EXPECT_EQ(rx[0].tmcc.counts[0], 48);
        EXPECT_EQ(rx[0].tmcc.ts_ids[0], 0x1234);
        EXPECT_EQ(rx[0].tmcc.ts_ids[1], 0xFFFF);
        EXPECT_EQ(rx[0].tmcc.emergency, code & 1);
        TearDown();
        // Keeps gtest's own TearDown from closing the handle again.
        m_handle = nullptr;
    }
}

// Mixed tables through the slot control bytes, every slot numbered by its TS id.
const Table kMixedTables[] = {
    {{7, 3, 2, 15}, {40, 6, 2, 0}},
    {{6, 4, 2, 1}, {16, 12, 12, 8}},
    {{5, 3, 15, 15}, {24, 24, 0, 0}},
};

TEST_F(IsdbsModTest, ModeOneMixedTablesDecodeCleanAndWithNoise)
{
    const struct {
        int format;
        float sigma;
    } cases[] = {{SIGMD_FMT_SYM4, 0.0f}, {SIGMD_FMT_CF32, 0.2f}};  // the noise at 11 dB Es/N0
    for (const auto& c : cases) {
        for (const Table& t : kMixedTables) {
            SCOPED_TRACE(testing::Message() << c.format << " " << t.code[0]);
            SetUp();
            m_out.clear();
            m_lengths.clear();
            m_params.input_mode = 1;
            m_params.h.output_format = c.format;
            m_params.h.level = 1.0f;
            // Without shaping there is one sample per symbol, and receiver() skips the matched
            // filter.
            m_params.h.shaping = 0;
            ASSERT_TRUE(open());
            std::mt19937 rng(t.code[0]);
            // Three ids, 0x100 to 0x102, take turns over the slots. Slot 4 therefore has relative
            // number 4 % 3 = 1 and slot 5 has 2, and the fourth id entry must read as unused,
            // 0xFFFF.
            std::vector<uint16_t> ids(48);
            for (int s = 0; s < 48; ++s)
                ids[s] = static_cast<uint16_t>(0x100 + s % 3);
            std::vector<uint8_t> stream;
            std::vector<std::vector<Packet>> sent;
            for (int i = 0; i < 3; ++i)
                sent.push_back(mode1_superframe(stream, t, rng, ids, 1));
            write(stream);
            // The stream starts on a superframe boundary, so mode 1 locks at the first byte and
            // passes over nothing.
            EXPECT_EQ(skipped(), 0u);
            isdbs_mod_info info;
            ASSERT_EQ(isdbs_mod_get_info(m_handle, &info), 0);
            EXPECT_EQ(info.valid, 1);
            EXPECT_EQ(info.codes[0], t.code[0]);
            EXPECT_EQ(info.counts[1], t.count[1]);
            EXPECT_EQ(info.ts_ids[2], 0x102);
            EXPECT_EQ(info.ts_ids[3], 0xFFFF);
            EXPECT_EQ(info.relative_ts[4], 1);
            sent.pop_back();
            const auto rx = receiver(c.sigma).decode();
            expect_superframes(rx, sent);
            EXPECT_EQ(rx[0].tmcc.relative_ts[5], 2);
            EXPECT_EQ(rx[0].tmcc.ts_ids[1], 0x101);
            EXPECT_EQ(rx[0].tmcc.emergency, 1);
            TearDown();
            m_handle = nullptr;
        }
    }
}

TEST_F(IsdbsModTest, ShapedIntegerOutputDecodesAfterMatchedFilter)
{
    m_params.input_mode = 2;
    // Code 7 leaves no slot inactive, hence 48 * 8 = 384 packets per superframe below.
    m_params.modulation = 7;
    m_params.h.output_format = SIGMD_FMT_CS16;
    m_params.h.level = 8000.0f;
    ASSERT_TRUE(open());
    std::mt19937 rng(3);
    std::vector<std::vector<Packet>> sent(3);
    std::vector<uint8_t> stream;
    for (auto& sf : sent)
        for (int i = 0; i < 384; ++i) {
            sf.push_back(random_packet(rng));
            stream.insert(stream.end(), sf.back().begin(), sf.back().end());
            stream.insert(stream.end(), 16, 0);
        }
    write(stream);
    ASSERT_EQ(m_lengths.size(), 24u);
    // Each complex sample takes 4 bytes, two 16-bit integers. The total should be 24 * 39936 * 4 /
    // 3 = 1277952, give or take 48.
    size_t samples = 0;
    for (int len : m_lengths)
        samples += static_cast<size_t>(len) / 4;
    EXPECT_NEAR(static_cast<double>(samples), 24 * 39936 * 4.0 / 3.0, 48.0);
    // The filter starts ahead of the first symbols: the first frame's header is cut.
    const auto rx = receiver().decode();
    ASSERT_EQ(rx.size(), 3u);
    // The middle superframe alone is compared; the first has the cut header.
    expect_superframes({rx[1]}, {sent[1]});
}

// Mode 0: frame headers in the first bytes of the first 12 packets of each frame.
struct Mode0Stream {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<Packet>> superframes;  // packets as sent: first byte 0x47
};

// Builds the 48 TMCC bytes that the mode 0 headers carry: 5 + 40 + 144 + 128 + 1 = 318 bits of
// fields, then ones up to 384.
std::array<uint8_t, 48> mode0_tmcc(const Table& t)
{
    std::array<uint8_t, 48> info{};
    int pos = 0;
    // Appends the low n bits of v, highest first. Bits are ORed in, so info must start zeroed.
    // put(5, 3) followed by code 5 in 4 bits makes the first byte 00011010, or 0x1A.
    auto put = [&](int n, unsigned v) {
        for (int i = n - 1; i >= 0; --i, ++pos)
            info[pos >> 3] |= static_cast<uint8_t>(((v >> i) & 1) << (7 - (pos & 7)));
    };
    put(5, 3);
    for (int e = 0; e < 4; ++e) {
        put(4, static_cast<unsigned>(t.code[e]));
        put(6, static_cast<unsigned>(t.count[e]));
    }
    // Slots alternate between relative numbers 0 and 1, which refer to the first two ids written
    // next, 0x0400 and 0x0401.
    for (int s = 0; s < 48; ++s)
        put(3, static_cast<unsigned>(s % 2));
    for (int i = 0; i < 8; ++i)
        put(16, i < 2 ? 0x0400u + static_cast<unsigned>(i) : 0xFFFFu);
    put(1, 0);
    while (pos < 384)
        put(1, 1);
    return info;
}

Mode0Stream mode0_stream(const Table& t, int superframes, std::mt19937& rng)
{
    Mode0Stream m;
    const auto info = mode0_tmcc(t);
    const std::vector<bool> active = active_slots(t);
    for (int sf = 0; sf < superframes; ++sf) {
        m.superframes.emplace_back();
        for (int f = 0; f < 8; ++f) {
            // One header byte for each of the first 12 packets of a frame: two fixed bytes, 8 TMCC
            // bytes and a two-byte mark.
            uint8_t h[12] = {0x1B, 0x95};
            // Frames 0 to 5 carry the 48 TMCC bytes in pieces of 8; frames 6 and 7 carry zeros.
            for (int i = 0; i < 8; ++i)
                h[2 + i] = f < 6 ? info[8 * f + i] : 0;
            // The mark tells frame 0 from the other frames, which use its bitwise complement: 0xA3
            // becomes 0x5C and 0x40 becomes 0xBF.
            h[10] = f == 0 ? 0xA3 : 0x5C;
            h[11] = f == 0 ? 0x40 : 0xBF;
            for (int s = 0; s < 48; ++s) {
                Packet p = random_packet(rng);
                // The copy is taken before the header byte replaces the sync byte, because the
                // modulator is expected to send 0x47 again.
                if (active[s])
                    m.superframes.back().push_back(p);
                if (s < 12)
                    p[0] = h[s];
                m.bytes.insert(m.bytes.end(), p.begin(), p.end());
                m.bytes.insert(m.bytes.end(), 16, 0x55);
            }
        }
    }
    return m;
}

TEST_F(IsdbsModTest, ModeZeroLocksCollectsHeadersAndDecodes)
{
    const Table t = kMixedTables[1];
    ASSERT_TRUE(open());
    std::mt19937 rng(11);
    Mode0Stream m = mode0_stream(t, 5, rng);
    for (uint8_t b : mode0_tmcc(t))
        ASSERT_NE(b, 0x47);  // header bytes must not look like sync bytes here
    // Leading bytes without any 0x47, to be passed over before the first packet.
    std::vector<uint8_t> stream(100, 0x00);
    stream.insert(stream.end(), m.bytes.begin(), m.bytes.end());
    isdbs_mod_info info;
    // Stops after two of the five superframes, the stretch used up by searching and collecting, so
    // the state before any output can be checked.
    write(std::vector<uint8_t>(stream.begin(), stream.begin() + 100 + 2 * 384 * 204));
    ASSERT_EQ(isdbs_mod_get_info(m_handle, &info), 0);
    EXPECT_EQ(info.valid, 0);
    // Passed over up to the third sync byte in a row, then headers searched, aligned
    // and collected over the first two superframes.
    EXPECT_EQ(skipped(), 100u + 768u * 204u);
    EXPECT_TRUE(m_out.empty());
    write(std::vector<uint8_t>(stream.begin() + 100 + 2 * 384 * 204, stream.end()));
    ASSERT_EQ(isdbs_mod_get_info(m_handle, &info), 0);
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.codes[3], 1);
    EXPECT_EQ(info.ts_ids[1], 0x0401);
    EXPECT_EQ(info.relative_ts[1], 1);
    // Five superframes less the first two leave three, of 8 frames each.
    EXPECT_EQ(m_lengths.size(), 24u);
    const auto rx = receiver().decode();
    ASSERT_EQ(rx.size(), 3u);
    expect_superframes(rx, {m.superframes[2], m.superframes[3]});
    EXPECT_EQ(std::memcmp(rx[0].tmcc.bytes, mode0_tmcc(t).data(), 48), 0);
}

TEST_F(IsdbsModTest, ModeZeroBadHeaderReturnsToSearching)
{
    const Table t = kMixedTables[2];
    ASSERT_TRUE(open());
    std::mt19937 rng(12);
    Mode0Stream m = mode0_stream(t, 6, rng);
    // Superframe 2 loses its W2; its headers are checked two superframes later.
    m.bytes[2 * 384 * 204 + 10 * 204] = 0x00;
    // Superframes 0 and 1 go to the first lock, 2 and 3 are sent as 16 frames, and 4 and 5 are
    // passed over, which accounts for all six.
    write(m.bytes);
    EXPECT_EQ(m_lengths.size(), 16u);
    isdbs_mod_info info;
    ASSERT_EQ(isdbs_mod_get_info(m_handle, &info), 0);
    EXPECT_EQ(info.valid, 0);
    // Searched again from superframe 4, collected over superframe 5.
    EXPECT_EQ(skipped(), 768u * 204u + 2u * 384u * 204u);
}

TEST_F(IsdbsModTest, ModeTwoSkipsBytesBetweenPackets)
{
    m_params.input_mode = 2;
    m_params.modulation = 7;
    m_params.h.input_format = SIGMD_FMT_TS188;
    ASSERT_TRUE(open());
    std::mt19937 rng(4);
    std::vector<std::vector<Packet>> sent(2);
    std::vector<uint8_t> stream;
    for (auto& sf : sent)
        for (int i = 0; i < 384; ++i) {
            sf.push_back(random_packet(rng));
            stream.insert(stream.end(), sf.back().begin(), sf.back().end());
            // Three stray bytes per superframe, none equal to 0x47; two superframes make the 6
            // skipped bytes.
            if (i == 100)
                stream.insert(stream.end(), {0x00, 0x12, 0x34});
        }
    write(stream);
    EXPECT_EQ(skipped(), 6u);
    sent.pop_back();
    expect_superframes(receiver().decode(), sent);
}

TEST_F(IsdbsModTest, ModeZeroKeepsLockForNineteenMissesNotTwenty)
{
    const Table t = kMixedTables[2];
    for (int misses : {19, 20}) {
        SCOPED_TRACE(misses);
        SetUp();
        ASSERT_TRUE(open());
        std::mt19937 rng(5);
        Mode0Stream m = mode0_stream(t, 4, rng);
        // Frame 0 of superframe 3: its 12 header packets and then packets 12.. without sync.
        const size_t frame = (3 * 8) * 48 * 204;
        // The 12 header packets already lack a sync byte, so 7 more are cleared for 19 misses in a
        // row and 8 more for 20.
        for (int s = 12; s < misses; ++s)
            m.bytes[frame + static_cast<size_t>(s) * 204] = 0x00;
        write(m.bytes);
        for (uint8_t b : mode0_tmcc(t))
            ASSERT_NE(b, 0x47);
        // The two superframes spent on locking. The count stays there while lock is held and grows
        // once it is lost.
        const uint64_t before_locked = 768u * 204u;  // as the test above, without the garbage
        if (misses == 19)
            EXPECT_EQ(skipped(), before_locked);
        else
            EXPECT_GT(skipped(), before_locked);
        TearDown();
        m_handle = nullptr;
    }
}

TEST_F(IsdbsModTest, ModeOneLosesLockAndCountsTheSuperframeSoFar)
{
    const Table t{{4, 15, 15, 15}, {48, 0, 0, 0}};
    const struct {
        const char* what;
        int frame, slot;
        int fault;  // 0 control bits, 1 id 0xFFFF, 2 other id, 3 ninth id, 4 bad table, 5 no start
    } cases[] = {
        {"start bits mid superframe", 2, 5, 0},
        {"id 0xFFFF in frame 0", 0, 3, 1},
        {"id changes after frame 0", 1, 0, 2},
        {"ninth distinct id", 0, 8, 3},
        {"invalid table", 0, 0, 4},
        {"superframe start missing", 0, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m_out.clear();
        m_params.input_mode = 1;
        ASSERT_TRUE(open());
        std::mt19937 rng(1);
        std::vector<uint16_t> ids(48, 0x0007);
        std::vector<uint8_t> good;
        // A good superframe first, so that each fault hits a modulator that is already locked and
        // sending.
        mode1_superframe(good, t, rng, ids, 0);
        write(good);
        ASSERT_EQ(m_out.size(), 8u * 19968u);
        std::vector<uint16_t> bad_ids = ids;
        if (c.fault == 3)
            for (int s = 0; s < 48; ++s)
                bad_ids[s] = static_cast<uint16_t>(s);
        std::vector<uint8_t> bad;
        mode1_superframe(bad, t, rng, bad_ids, 0);
        uint8_t* q = &bad[static_cast<size_t>(48 * c.frame + c.slot) * 204];
        switch (c.fault) {
        // Start bits in a slot other than the first of frame 0.
        case 0: q[188] = 0x03; break;
        case 1: q[194] = q[195] = 0xFF; break;
        // Changes id 0x0007 to 0x0006 at the first slot of frame 1, against the id that frame 0
        // gave for that slot.
        case 2: q[195] ^= 1; break;
        // The count's low two bits sit in the next byte and are already zero for 48, so the entry
        // reads as code 3, count 0.
        case 4: q[189] = 0x30; break;  // code 3 over 0 slots
        case 5: q[188] = 0; break;
        default: break;
        }
        // Input up to and including the faulty slot. For frame 2, slot 5 that is 102 * 204 = 20808
        // bytes, all counted as skipped, though the fault shows up in the last slot alone.
        const size_t upto = static_cast<size_t>(48 * c.frame + c.slot + 1) * 204;
        write(std::vector<uint8_t>(bad.begin(), bad.begin() + static_cast<long>(upto)));
        EXPECT_EQ(skipped(), upto);
        isdbs_mod_info info;
        ASSERT_EQ(isdbs_mod_get_info(m_handle, &info), 0);
        EXPECT_EQ(info.valid, 0);
        write(std::vector<uint8_t>(bad.begin() + static_cast<long>(upto), bad.end()));
        // The rest holds no superframe start, so lock cannot return and the whole superframe ends
        // up counted.
        EXPECT_EQ(skipped(), 384u * 204u);
        // A good superframe locks again.
        std::vector<uint8_t> again;
        mode1_superframe(again, t, rng, ids, 0);
        write(again);
        // The good superframes before and after give 8 frames each; the faulty one gives no
        // output, not even for its frames ahead of the fault.
        EXPECT_EQ(m_out.size(), 16u * 19968u);
        TearDown();
        m_handle = nullptr;
    }
}

TEST_F(IsdbsModTest, ModeTablesAreCheckedAsTransmitted)
{
    // Apart from the all-empty table and the 44-slot one, the counts add up to 48, so each refusal
    // there comes from another rule than the total.
    const struct {
        isdbs_mode_table t;
        int want;
    } cases[] = {
        {{0, {{7, 40}, {3, 6}, {2, 2}, {15, 0}}}, 0},
        {{0, {{3, 6}, {7, 42}, {15, 0}, {15, 0}}}, -1},   // codes not decreasing
        {{0, {{7, 47}, {1, 1}, {15, 0}, {15, 0}}}, -1},   // BPSK count not a multiple of 4
        {{0, {{6, 8}, {6, 40}, {15, 0}, {15, 0}}}, -1},   // code repeated
        {{0, {{15, 0}, {7, 48}, {15, 0}, {15, 0}}}, -1},  // empty entry first
        {{0, {{15, 0}, {15, 0}, {15, 0}, {15, 0}}}, -1},
        {{0, {{7, 44}, {15, 0}, {15, 0}, {15, 0}}}, -1},  // 44 slots
        {{0, {{8, 48}, {15, 0}, {15, 0}, {15, 0}}}, -1},
        {{0, {{7, 48}, {1, 0}, {15, 0}, {15, 0}}}, -1},
        {{0, {{1, 48}, {15, 0}, {15, 0}, {15, 0}}}, 0},
    };
    for (const auto& c : cases) {
        // Shows the first entry as one number, 740 for code 7 over 40 slots. Both tables that
        // begin with an empty entry show 1500.
        SCOPED_TRACE(c.t.entry[0].code * 100 + c.t.entry[0].count);
        EXPECT_EQ(isdbs_check_mode_table(&c.t), c.want);
    }
}

TEST_F(IsdbsModTest, OpenRefusesInvalidParameters)
{
    const struct {
        const char* what;
        void (*change)(isdbs_mod_params&);
    } cases[] = {
        {"output format 3", [](isdbs_mod_params& p) { p.h.output_format = SIGMD_FMT_SYMBOL; }},
        {"input mode 3", [](isdbs_mod_params& p) { p.input_mode = 3; }},
        {"mode 1 with 188-byte input", [](isdbs_mod_params& p) {
             p.input_mode = 1;
             p.h.input_format = SIGMD_FMT_TS188;
         }},
        {"mode 2 modulation 0", [](isdbs_mod_params& p) { p.input_mode = 2; }},
        {"mode 2 modulation 8", [](isdbs_mod_params& p) {
             p.input_mode = 2;
             p.modulation = 8;
         }},
        {"mode 2 id 0xFFFF", [](isdbs_mod_params& p) {
             p.input_mode = 2;
             p.modulation = 2;
             p.ts_id = 0xFFFF;
         }},
        {"mode 2 emergency 2", [](isdbs_mod_params& p) {
             p.input_mode = 2;
             p.modulation = 2;
             p.emergency_flag = 2;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes a copy of the SetUp parameters, so the cases do not affect one
        // another. Modulation is 0 there, which is why one case sets the input mode alone.
        isdbs_mod_params p = m_params;
        c.change(p);
        EXPECT_EQ(isdbs_modulator.open(&p), nullptr);
    }
    // The counterpart to the refusals: mode 2 with a valid modulation opens, so mode 2 itself is
    // not what was refused.
    isdbs_mod_params p = m_params;
    p.input_mode = 2;
    p.modulation = 2;
    void* ok = isdbs_modulator.open(&p);
    EXPECT_NE(ok, nullptr);
    // This instance was opened directly and is not in m_handle, so TearDown would not close it.
    isdbs_modulator.close(ok);
}

TEST_F(IsdbsModTest, RatesFollowTheTableAndShaping)
{
    frac64 r;
    m_params.input_mode = 2;
    m_params.modulation = 2;
    m_params.h.input_format = SIGMD_FMT_TS188;
    ASSERT_EQ(isdbs_modulator.stream_rate(&r, 0, &m_params), 0);
    // The rate is output symbols per input byte. Code 2 fills 24 of 48 slots, so 24 * 188 bytes
    // make 39936 symbols. Cross-multiplying avoids depending on how the fraction is reduced.
    EXPECT_EQ(r.num * 24 * 188, r.den * 39936);
    ASSERT_EQ(isdbs_modulator.sample_rate(&r, &m_params), 0);
    EXPECT_EQ(r.num, 28860000);
    EXPECT_EQ(r.den, 1);
    m_params.h.output_format = SIGMD_FMT_CF32;
    m_params.input_mode = 0;
    m_params.h.input_format = SIGMD_FMT_TS204;
    ASSERT_EQ(isdbs_modulator.stream_rate(&r, 0, &m_params), 0);
    // Mode 0 input includes the inactive slots, so all 48 * 204 bytes of a frame count; shaping
    // adds the factor 4 / 3.
    EXPECT_EQ(r.num * 3 * 48 * 204, r.den * 39936 * 4);
    ASSERT_EQ(isdbs_modulator.sample_rate(&r, &m_params), 0);
    // Shaped output runs at 28860000 * 4 / 3 = 38480000 samples per second, while the symbol rate
    // checked below stays at 28860000.
    EXPECT_EQ(r.num * 3, r.den * 4 * 28860000);
    ofdm_params o;
    sigmd_mod_get_ofdm_params(&isdbs_modulator, &o, &m_params);
    EXPECT_FLOAT_EQ(o.bw_ratio, 0.75f);
    ASSERT_EQ(isdbs_modulator.symbol_rate(&r, &m_params), 0);
    EXPECT_EQ(r.num, 28860000);
}

TEST_F(IsdbsModTest, InfoQueryRefusesAnotherClass)
{
    // A zeroed handle does not belong to this modulator class, so the query has to fail rather
    // than read its instance.
    sigmd_mod_handle other{};
    isdbs_mod_info info;
    EXPECT_EQ(isdbs_mod_get_info(&other, &info), -1);
}

} // namespace
