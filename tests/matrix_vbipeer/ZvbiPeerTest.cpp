/*
 * Checks the VBI waveforms that the library generates by having libzvbi slice them back into data.
 * Teletext comes from the ANC builder as 10-bit words and is decoded within a full set of VBI
 * lines; wide screen signalling and captions come from 8-bit sample encoders and are decoded as
 * single lines through ZvbiLineReader. A decoder has to be set up and have its services added
 * before it is given samples.
 */
#include <gtest/gtest.h>

#include <libzvbi.h>

#include <random>
#include <vector>

#include "KvapiVidStd.h"
#include "Matrix/MxActionVbi.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncBuilder.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi::Test {
namespace {

/// A raw decoder for one 720-sample luma line of 625 or 525 lines, the line's first
/// sample at the start of the digital active line.
class ZvbiLineReader
{
public:
    // Add the wanted service here and check m_Services before reading: it holds what the decoder
    // can slice with this sampling setup.
    ZvbiLineReader(bool is625, unsigned services, int line)
    {
        vbi_raw_decoder_init(&m_Rd);
        m_Rd.scanning = is625 ? 625 : 525;
        // Of this planar format the decoder reads the luma plane, one byte per sample.
        m_Rd.sampling_format = VBI_PIXFMT_YUV420;
        m_Rd.sampling_rate = 13500000;
        m_Rd.bytes_per_line = 720;
        // Samples from the sync reference point to the first active sample at 13.5 MHz, which
        // differs between the two line systems.
        m_Rd.offset = is625 ? 132 : 122;
        m_Rd.start[0] = line;
        m_Rd.count[0] = 1;
        // Names the matching line of the second field, 23 to 336 or 21 to 284, though with a count
        // of 0 no samples are expected for it.
        m_Rd.start[1] = is625 ? line + 313 : line + 263;
        m_Rd.count[1] = 0;
        m_Rd.interlaced = FALSE;
        m_Rd.synchronous = TRUE;
        m_Services = vbi_raw_decoder_add_services(&m_Rd, services, 0);
    }
    // Frees what the decoder allocated, which is why copying is deleted.
    ~ZvbiLineReader() { vbi_raw_decoder_destroy(&m_Rd); }
    ZvbiLineReader(const ZvbiLineReader&) = delete;
    ZvbiLineReader& operator=(const ZvbiLineReader&) = delete;

    /// Number of sliced lines; the first one's data.
    int Read(std::vector<uint8_t>& line, vbi_sliced& out)
    {
        vbi_sliced sliced[2] = {};
        const int n = vbi_raw_decode(&m_Rd, line.data(), sliced);
        // With nothing sliced, out keeps the caller's value.
        if (n > 0)
            out = sliced[0];
        return n;
    }

    unsigned m_Services = 0;

private:
    vbi_raw_decoder m_Rd{};
};

TEST(ZvbiPeer, ReadsTheTeletextLineAsTheSame42Bytes)
{
    // The ANC builder's 625-line teletext waveform, 8 bits taken from its 10-bit luma, among
    // black VBI lines: libzvbi takes teletext only over the service's whole line range.
    vbi_raw_decoder rd;
    vbi_raw_decoder_init(&rd);
    rd.scanning = 625;
    rd.sampling_format = VBI_PIXFMT_YUV420;
    rd.sampling_rate = 13500000;
    rd.bytes_per_line = 720;
    rd.offset = 132;
    rd.start[0] = 6;
    rd.count[0] = 17;
    rd.start[1] = 318;
    rd.count[1] = 17;
    rd.interlaced = FALSE;
    rd.synchronous = TRUE;
    const unsigned services = vbi_raw_decoder_add_services(&rd, VBI_SLICED_TELETEXT_B, 0);
    ASSERT_NE(services & VBI_SLICED_TELETEXT_B, 0u);

    const MxFramePropsSdi props(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    MxSdAncBuilder builder(props);
    std::mt19937 rng(653);
    // Constant bytes and an alternating pattern are the extremes for recovering bits; the random
    // payloads follow from a fixed seed, so a failing index can be repeated.
    std::vector<std::vector<uint8_t>> payloads{std::vector<uint8_t>(42, 0x00), std::vector<uint8_t>(42, 0xFF),
                                               std::vector<uint8_t>(42, 0x55)};
    for (int i = 0; i < 40; ++i) {
        std::vector<uint8_t> p(42);
        for (uint8_t& b : p)
            b = uint8_t(rng());
        payloads.push_back(p);
    }
    for (size_t k = 0; k < payloads.size(); ++k) {
        SCOPED_TRACE(k);
        MxTeletextLine t;
        t.m_Line = 7;
        std::copy(payloads[k].begin(), payloads[k].end(), t.m_Data.begin());
        std::vector<MxTeletextLine> list{t};
        MxAncBuildState state;
        state.m_pTeletext = &list;
        state.m_Line = 7;
        std::vector<uint16_t> words(1440, 0);
        uint16_t* cursor = words.data();
        ASSERT_EQ(builder.WriteTeletextLine(cursor, words.data() + words.size(), state), KVAPI_OK);
        // The builder has to fill the line exactly, up to the last word.
        ASSERT_EQ(cursor, words.data() + words.size());
        std::vector<uint8_t> raw(34 * 720, 16);
        for (size_t s = 0; s < 720; ++s)
            raw[720 + s] = uint8_t(words[2 * s + 1] >> 2);  // line 7
        vbi_sliced sliced[34] = {};
        ASSERT_EQ(vbi_raw_decode(&rd, raw.data(), sliced), 1);
        // The teletext constant is a mask of more than one service bit; the id must have no bit
        // outside it.
        EXPECT_EQ(sliced[0].id & VBI_SLICED_TELETEXT_B, sliced[0].id);
        EXPECT_EQ(sliced[0].line, 7u);
        EXPECT_EQ(std::vector<uint8_t>(sliced[0].data, sliced[0].data + 42), payloads[k]);
    }
    vbi_raw_decoder_destroy(&rd);
}

TEST(ZvbiPeer, ReadsTheWssLineAsTheSameBits)
{
    ZvbiLineReader reader(true, VBI_SLICED_WSS_625, 23);
    ASSERT_NE(reader.m_Services & VBI_SLICED_WSS_625, 0u);
    std::mt19937 rng(625);
    std::vector<int> words{0x0000, 0x0008, 0x3FFF, 0x2000, 0x1555, 0x2AAA};
    for (int i = 0; i < 200; ++i)
        words.push_back(int(rng() & 0x3FFF));
    for (int bits : words) {
        SCOPED_TRACE(bits);
        KvMxWss wss;
        wss.m_Type = 1;
        wss.m_Bits = bits;
        wss.m_NumBits = 14;
        std::vector<uint8_t> line(720);
        ASSERT_EQ(Hlm1_0::WssEncodeSamples(wss, line.data(), 720), KVAPI_OK);
        vbi_sliced s{};
        ASSERT_EQ(reader.Read(line, s), 1);
        EXPECT_EQ(s.id, unsigned(VBI_SLICED_WSS_625));
        // The 14 bits come back low byte first: 0x1555 is 0x55 in the first byte and 0x15 in the
        // second.
        EXPECT_EQ(s.data[0] | ((s.data[1] & 0x3F) << 8), bits);
    }
}

TEST(ZvbiPeer, ReadsTheCaptionLineAsTheSameBytes)
{
    ZvbiLineReader reader(false, VBI_SLICED_CAPTION_525, 21);
    ASSERT_NE(reader.m_Services & VBI_SLICED_CAPTION_525, 0u);
    std::mt19937 rng(525);
    // Some pairs, such as 0xFF twice, lack odd parity. They must still come back unchanged, so bit
    // 7 is compared like the others.
    std::vector<std::pair<uint8_t, uint8_t>> pairs{{0x80, 0x80}, {0x94, 0x2C}, {0xC1, 0xC2}, {0xFF, 0xFF}, {0x01, 0x02}};
    for (int i = 0; i < 200; ++i)
        pairs.emplace_back(uint8_t(rng()), uint8_t(rng()));
    for (const auto& [b0, b1] : pairs) {
        SCOPED_TRACE(b0 * 256 + b1);
        KvMxLine21 rec;
        rec.m_Data[0] = b0;
        rec.m_Data[1] = b1;
        rec.m_Valid = true;
        std::vector<uint8_t> line(720);
        ASSERT_EQ(Hlm1_0::Line21EncodeSamples(rec, line.data(), 720), KVAPI_OK);
        vbi_sliced s{};
        ASSERT_EQ(reader.Read(line, s), 1);
        EXPECT_EQ(s.data[0], b0);
        EXPECT_EQ(s.data[1], b1);
    }
}

} // namespace
} // namespace Kvapi::Test
