// 1080-line VANC lines from GStreamer's ancillary encoder, in v210, taken to the 16-bit
// two-plane ANC layout and read by the matrix's HD parser.
#include <gtest/gtest.h>

#include <gst/video/video-anc.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../matrix_public/MatrixFrameFixture.h"
#include "KvMxVideoProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

constexpr int kPeerWidth = 1920;
// v210 packs 48 pixels into 128 bytes and rows are padded to whole blocks. 1920 pixels are exactly
// 40 blocks, 5120 bytes.
constexpr int kPeerStride = (kPeerWidth + 47) / 48 * 128;

// Lets unique_ptr free the C encoder object even when an ASSERT leaves the test early.
struct PeerEncoderFree
{
    void operator()(GstVideoVBIEncoder* e) const { gst_video_vbi_encoder_free(e); }
};

// v210: three 10-bit components per little-endian word, in the order Cb Y Cr Y ...
std::vector<uint16_t> PeerUnpackV210(const uint8_t* line, int n)
{
    std::vector<uint16_t> syms(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, line + i / 3 * 4, 4);
        // Component i is in word i / 3 at bit 10 * (i % 3): component 4 comes from byte offset 4,
        // shifted by 10. The plain copy into w relies on a little-endian host.
        syms[static_cast<size_t>(i)] = static_cast<uint16_t>((w >> (10 * (i % 3))) & 0x3FF);
    }
    return syms;
}

TEST(MxAncGstPeerTest, EncoderPacketsAreFoundByTheHdParser)
{
    struct Packet { uint8_t did, sdid; std::vector<uint8_t> data; };
    std::vector<Packet> packets;
    // Six packets with DIDs 0x41 to 0x46 and 5 to 90 data bytes. All DIDs are below 0x80, so the
    // second identifier is an SDID. With seven extra words each they take 327 words, well within
    // the 1920 luma samples of one line.
    for (int k = 0; k < 6; k++) {
        Packet p{uint8_t(0x41 + k), uint8_t(0x05 + 2 * k), {}};
        for (int i = 0; i < 5 + 17 * k; ++i)
            p.data.push_back(uint8_t(i * 41 + 3 * k + 1));
        packets.push_back(p);
    }
    std::unique_ptr<GstVideoVBIEncoder, PeerEncoderFree> enc(gst_video_vbi_encoder_new(GST_VIDEO_FORMAT_v210, kPeerWidth));
    ASSERT_TRUE(enc);
    // FALSE asks for component-video packets, which open with 000 3FF 3FF. The encoder collects
    // packets until the line is written, so all must be added before that call.
    for (const Packet& p : packets)
        ASSERT_TRUE(gst_video_vbi_encoder_add_ancillary(enc.get(), FALSE, p.did, p.sdid, p.data.data(),
                                                        static_cast<guint>(p.data.size())));
    std::vector<uint8_t> line(kPeerStride, 0);
    gst_video_vbi_encoder_write_line(enc.get(), line.data());
    const std::vector<uint16_t> active = PeerUnpackV210(line.data(), 2 * kPeerWidth);
    std::vector<uint16_t> y, c;
    // Even components are chroma and odd ones luma; the parser takes them as two separate planes.
    for (size_t i = 0; i < active.size(); i += 2) {
        c.push_back(active[i]);
        y.push_back(active[i + 1]);
    }

    TestFrameCollection collection;
    TestFrame frame(&collection, 0, KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1);
    // The tables of contents live in the common data, and the result is read from its first table
    // below.
    frame.AddFrameData(new TestCommonData(&frame));
    KvMxRowConfig config;
    config.m_Aux.m_Enable = true;
    config.m_Aux.m_Anc.m_Enable = true;
    frame.m_pRowConfig = new MxRowConfig(config);  // the frame's reference
    MxDataBufAnc* buf = new MxDataBufAnc();
    // Room for a single line, numbered 9, which matches the line set in the parse state and
    // expected in every entry.
    ASSERT_EQ(buf->ConfigureVanc(KvMxVancProps(YUV422P2_16B, kPeerWidth, 1, 9), -1), KVAPI_OK);
    MxAncParseState state;
    ASSERT_EQ(state.BindFrame(frame, buf), KVAPI_OK);
    state.m_Line = 9;
    const auto parser = MxAncParser::Create(frame.m_Props.GetFrameProps());
    // The length counts the words of both planes together, 3840, not the 1920 in each.
    ASSERT_EQ(parser->ParseLine(state, c.data(), y.data(), 2 * kPeerWidth), KVAPI_OK);

    const auto& found = frame.m_pCommonData->m_AncToc[0].m_Vanc;
    ASSERT_EQ(found.size(), packets.size());
    for (size_t k = 0; k < packets.size(); k++) {
        SCOPED_TRACE(k);
        const MxAncTocEntry& e = found[k];
        EXPECT_EQ(e.m_Did, packets[k].did);
        EXPECT_EQ(e.m_Sdid, packets[k].sdid);
        EXPECT_EQ(e.m_Line, 9);
        ASSERT_EQ(e.m_NumWords, int(packets[k].data.size()) + 7);
        // Data begins at word 6, and the mask drops the two parity bits above each byte.
        for (size_t i = 0; i < packets[k].data.size(); i++)
            ASSERT_EQ(e.m_pPacket[6 + i] & 0xFF, packets[k].data[i]) << i;
    }
    // The entries are read through packet pointers, so the buffer is held until the comparison is
    // done.
    buf->Release();
}

} // namespace
