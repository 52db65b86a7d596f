// HD VANC lines against GStreamer's ancillary encoder and parser, through v210.
#include <gtest/gtest.h>

#include <gst/video/video-anc.h>

#include <cstring>
#include <vector>

#include "channel/anc/AncTestSupport.h"

using namespace Kvapi;
using namespace AncTest;

namespace {

// Checks the HD builder and parser against an independent implementation in both directions. In
// one test a line from the builder is packed to v210 and read by GStreamer's parser; in the other
// a line from GStreamer's encoder is unpacked, given a timing reference and read by the HD parser.
// The packing helpers work on the interleaved 10-bit symbols of one 1920-pixel line, which is 3840
// symbols. Both GStreamer objects are held in unique_ptrs with their own deleters.
constexpr int kGstWidth = 1920;
// v210 lines are padded to whole blocks of 48 pixels in 128 bytes. For 1920 pixels that is 40
// blocks or 5120 bytes, which is also 3840 symbols / 3 * 4.
constexpr int kV210Stride = (kGstWidth + 47) / 48 * 128;

// v210 keeps three 10-bit components per little-endian word in the order Cb Y Cr Y ...,
// which is the interleaved C/Y order of the line.
std::vector<uint8_t> PackV210(const uint16_t* syms, int n)
{
    // Zero filling gives defined contents to whatever the n symbols do not reach. The output is
    // one line long, so n must not exceed 3840.
    std::vector<uint8_t> out(kV210Stride, 0);
    for (int i = 0; i + 2 < n + 2 && i < n; i += 3) {
        uint32_t w = syms[i] & 0x3FF;
        // When n is not a multiple of three, the last word is only partly filled and syms must not
        // be read past its end.
        if (i + 1 < n)
            w |= static_cast<uint32_t>(syms[i + 1] & 0x3FF) << 10;
        if (i + 2 < n)
            w |= static_cast<uint32_t>(syms[i + 2] & 0x3FF) << 20;
        std::memcpy(out.data() + i / 3 * 4, &w, 4);
    }
    return out;
}

std::vector<uint16_t> UnpackV210(const uint8_t* line, int n)
{
    std::vector<uint16_t> syms(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, line + i / 3 * 4, 4);
        // Symbol i sits in word i / 3 at bit 10 * (i % 3), so symbol 4 is in the second word,
        // shifted by 10.
        syms[static_cast<size_t>(i)] = static_cast<uint16_t>((w >> (10 * (i % 3))) & 0x3FF);
    }
    return syms;
}

struct GstParserFree
{
    void operator()(GstVideoVBIParser* p) const { gst_video_vbi_parser_free(p); }
};
struct GstEncoderFree
{
    void operator()(GstVideoVBIEncoder* e) const { gst_video_vbi_encoder_free(e); }
};

TEST(AncGstPeerTest, BuilderLineIsReadByTheGstParser)
{
    AncFrameRig rig(KVAPI_VIDSTD_1080I59_94, 4);
    rig.out.SetFrame(0);
    std::vector<uint16_t> words;
    // The odd factor 29 makes the 40 byte values distinct, so swapped or repeated words are
    // noticed. kAncParity turns each byte into its 10-bit word with parity.
    for (int i = 0; i < 40; ++i)
        words.push_back(kAncParity[static_cast<size_t>((i * 29 + 7) & 0xFF)]);
    ASSERT_EQ(rig.out.AddPacket(MakePacket(0x61, 0x01, 9, words), 4, 2), KVAPI_OK);
    // Prepare comes before BuildLines, and GetResult after it.
    ASSERT_EQ(rig.builder->Prepare(0x80), KVAPI_OK);
    ASSERT_EQ(rig.builder->BuildLines(rig.out, 9, 1), KVAPI_OK);
    // The one line built is exactly the active video width in symbols, without a timing reference,
    // which is what GStreamer expects.
    const int n = rig.props.GetNumSymsVideo();
    ASSERT_EQ(rig.builder->GetNumSymbolsWritten(), n);
    uint8_t* buf = nullptr;
    int bytes = 0;
    ASSERT_EQ(rig.builder->GetResult(buf, bytes, 32), KVAPI_OK);
    const auto v210 = PackV210(reinterpret_cast<const uint16_t*>(buf), n);

    std::unique_ptr<GstVideoVBIParser, GstParserFree> parser(
        gst_video_vbi_parser_new(GST_VIDEO_FORMAT_v210, kGstWidth));
    ASSERT_TRUE(parser);
    gst_video_vbi_parser_add_line(parser.get(), v210.data());
    GstVideoAncillary anc;
    ASSERT_EQ(gst_video_vbi_parser_get_ancillary(parser.get(), &anc), GST_VIDEO_VBI_PARSER_RESULT_OK);
    EXPECT_EQ(anc.DID, 0x61);
    EXPECT_EQ(anc.SDID_block_number, 0x01);
    ASSERT_EQ(anc.data_count, words.size());
    // GStreamer returns 8-bit data, so the two parity bits are masked off before comparing.
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(anc.data[i], words[i] & 0xFF) << i;
    // A second packet, or leftovers taken for one, would give another result than DONE.
    EXPECT_EQ(gst_video_vbi_parser_get_ancillary(parser.get(), &anc), GST_VIDEO_VBI_PARSER_RESULT_DONE);
}

TEST(AncGstPeerTest, GstEncoderLineIsFoundByTheHdParser)
{
    std::unique_ptr<GstVideoVBIEncoder, GstEncoderFree> enc(
        gst_video_vbi_encoder_new(GST_VIDEO_FORMAT_v210, kGstWidth));
    ASSERT_TRUE(enc);
    std::vector<uint8_t> data;
    for (int i = 0; i < 23; ++i)
        data.push_back(static_cast<uint8_t>(i * 41 + 3));
    // FALSE asks for component rather than composite packets, so the encoder writes the 000 3FF
    // 3FF header that the HD parser looks for.
    ASSERT_TRUE(gst_video_vbi_encoder_add_ancillary(enc.get(), FALSE, 0x41, 0x05, data.data(),
                                                    static_cast<guint>(data.size())));
    std::vector<uint8_t> line(kV210Stride, 0);
    gst_video_vbi_encoder_write_line(enc.get(), line.data());

    // The card's VANC area: a timing reference in both streams, then the line.
    const MxFramePropsSdi props{KvVideoStandard{KVAPI_VIDSTD_1080I59_94, 0}};
    const uint16_t xyz = static_cast<uint16_t>(props.GetXyzWord(9, false));
    // Both streams carry the reference, so each of its four words appears twice in the interleaved
    // order.
    std::vector<uint16_t> syms = {0x3FF, 0x3FF, 0, 0, 0, 0, xyz, xyz};
    const auto active = UnpackV210(line.data(), kGstWidth * 2);
    syms.insert(syms.end(), active.begin(), active.end());
    AncCacheToc toc;
    HdAncParser parser;
    ASSERT_EQ(parser.Parse(syms.data(), static_cast<int>(syms.size()), 0x80, 4, toc, 9, 0), KVAPI_OK);
    ASSERT_EQ(toc.GetCount(), 1);
    const AncTocEntry& e = toc.GetEntries()[0];
    EXPECT_EQ(e.m_Did, 0x41);
    EXPECT_EQ(e.m_Sdid, 0x05);
    EXPECT_EQ(e.m_Line, 9);
    // 23 data bytes with 6 header words and 1 checksum give 30.
    EXPECT_EQ(e.m_Length, static_cast<int>(data.size()) + 7);
    AncPacket p;
    ASSERT_EQ(AncParser::ExtractPacket(p, e, false), KVAPI_OK);
    ASSERT_EQ(p.m_NumWords, static_cast<int>(data.size()));
    // The checksum over the words as this test reads them.
    const int s2 = e.m_Stream == 2 ? 1 : 0;
    unsigned sum = 0;
    // The sum runs from the DID at word 3 to the last data word, leaving out the ADF, and keeps
    // nine bits.
    for (int i = 3; i < 6 + p.m_NumWords; ++i)
        sum += syms[static_cast<size_t>(2 * (e.m_Offset + i) + s2)] & 0x1FF;
    EXPECT_EQ(p.m_Checksum, static_cast<int>(sum & 0x1FF));
    for (int i = 0; i < p.m_NumWords; ++i) {
        EXPECT_EQ(p.GetData()[i] & 0xFF, data[static_cast<size_t>(i)]) << i;
        // The extracted words keep their parity bits, which must agree with the table.
        EXPECT_EQ(p.GetData()[i], kAncParity[data[static_cast<size_t>(i)]]) << i;
    }
}

} // namespace
