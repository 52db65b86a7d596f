// FFmpeg's readvitc filter reads the ANC builder's VITC lines of both families as the same
// time code; it checks each group's sync bits and the CRC.
#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdio>
#include <string>
#include <vector>

#include "../matrix_public/MatrixFrameFixture.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncBuilder.h"
#include "VidStd/MxVidStdPropsSdi.h"

namespace Kvapi::Test {
namespace {

/// The time code readvitc reports for a grey picture whose row 5 is the given luma line;
/// empty when it finds none.
std::string ReadvitcOf(const std::vector<uint8_t>& line, int height, int fps)
{
    AVFilterGraph* graph = avfilter_graph_alloc();
    AVFilterContext* src = nullptr;
    AVFilterContext* sink = nullptr;
    AVFilterContext* vitc = nullptr;
    char args[128];
    // The source's width is the line's own length, so the line fills a row exactly. One time base
    // unit is one frame.
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=gray:time_base=1/%d", int(line.size()), height, fps);
    std::string tc;
    // The chain stops at the first step that fails. The graph owns the filter contexts created in
    // it, so freeing the graph is the whole cleanup, however far the chain got.
    if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&vitc, avfilter_get_by_name("readvitc"), "vitc", nullptr, nullptr, graph) < 0 ||
        avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0 ||
        avfilter_link(src, 0, vitc, 0) < 0 || avfilter_link(vitc, 0, sink, 0) < 0 ||
        avfilter_graph_config(graph, nullptr) < 0) {
        avfilter_graph_free(&graph);
        ADD_FAILURE() << "filter graph";
        return tc;
    }
    AVFrame* in = av_frame_alloc();
    in->format = AV_PIX_FMT_GRAY8;
    in->width = int(line.size());
    in->height = height;
    // Format, width and height must be set before this call, which sizes the buffer from them.
    if (av_frame_get_buffer(in, 32) < 0) {
        av_frame_free(&in);
        avfilter_graph_free(&graph);
        ADD_FAILURE() << "frame buffer";
        return tc;
    }
    // Rows are addressed through linesize, which alignment can make larger than the width. The
    // rows around the line hold 16, video black, so they carry no code of their own.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < in->width; x++)
            in->data[0][y * in->linesize[0] + x] = y == 5 ? line[size_t(x)] : 16;
    AVFrame* out = av_frame_alloc();
    // On success the source takes over the frame's reference and leaves the frame empty; the shell
    // still has to be freed below, as it does when the call fails.
    if (av_buffersrc_add_frame(src, in) >= 0 && av_buffersink_get_frame(sink, out) >= 0) {
        const AVDictionaryEntry* e = av_dict_get(out->metadata, "lavfi.readvitc.tc_str", nullptr, 0);
        // The entry belongs to the output frame's metadata, so its text is copied before that
        // frame is freed.
        if (e != nullptr)
            tc = e->value;
    }
    av_frame_free(&out);
    av_frame_free(&in);
    avfilter_graph_free(&graph);
    return tc;
}

TEST(ReadvitcPeer, ReadsTheVitcLinesOfBothFamiliesAsTheSameTimeCode)
{
    // Frames 24 and 29 are the last of a second at 25 and 30 frames per second, and the all-zero
    // row covers the smallest time code.
    const struct
    {
        int m_VidStd, m_Height, m_Fps;
        int m_H, m_M, m_S, m_F;
        const char* m_Want;
    } cases[] = {
        {KVAPI_VIDSTD_625I50, 576, 25, 10, 20, 30, 12, "10:20:30:12"},
        {KVAPI_VIDSTD_625I50, 576, 25, 23, 59, 59, 24, "23:59:59:24"},
        {KVAPI_VIDSTD_625I50, 576, 25, 0, 0, 0, 0, "00:00:00:00"},
        {KVAPI_VIDSTD_525I59_94, 486, 30, 1, 2, 3, 4, "01:02:03:04"},
        {KVAPI_VIDSTD_525I59_94, 486, 30, 12, 34, 56, 29, "12:34:56:29"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Want);
        const MxFramePropsSdi props(KvVideoStandard{c.m_VidStd, 0});
        MxSdAncBuilder builder(props);
        TestFrameCollection collection;
        TestFrame frame(&collection, 0, KvVideoStandard{c.m_VidStd, 0}, -1);
        MxAncBuildState state;
        state.m_pFrame = &frame;
        KvMxTimecode tc;
        tc.m_Hours = c.m_H;
        tc.m_Minutes = c.m_M;
        tc.m_Seconds = c.m_S;
        tc.m_Frames = c.m_F;
        KvMxVitc vitc;
        ASSERT_EQ(vitc.SetTimecode(tc), KVAPI_OK);
        // A line is 720 chroma and 720 luma words in turn, 1440 in all.
        std::vector<uint16_t> words(1440, 0);
        uint16_t* cursor = words.data();
        ASSERT_EQ(builder.WriteVitcLine(state, cursor, words.data() + words.size(), vitc), KVAPI_OK);
        std::vector<uint8_t> luma(720);
        // Luma sits in the odd words: sample 0 is word 1, sample 719 is word 1439. Dropping two
        // bits turns 10-bit values into 8-bit ones, so 940 becomes 235.
        for (size_t s = 0; s < luma.size(); ++s)
            luma[s] = uint8_t(words[2 * s + 1] >> 2);
        // A mismatch does not end the loop, so the remaining time codes are still tried.
        EXPECT_EQ(ReadvitcOf(luma, c.m_Height, c.m_Fps), c.m_Want);
    }
}

} // namespace
} // namespace Kvapi::Test
