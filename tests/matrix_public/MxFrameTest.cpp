// The matrix's frame: construction from standards and properties, status setters, line
// access of the decode and encode data, raw vertical-blanking lines and the references it
// holds.
#include <gtest/gtest.h>

#include "KvMxVideoProps.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "MatrixFrameFixture.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

constexpr int kFrameVs625 = 89, kFrameVs1080i50 = 67, kFrameVs1080p50 = 56;

// A video buffer of `lines` lines with memory from the collection.
MxDataBufVideo* FrameVideoBuf(IMxFrame& frame, int field, int lines)
{
    // The descriptor must be filled in before ConfigureFromDescriptor, which lays out the buffer
    // from it, and only then can AllocFromFrame get the memory. UYVY with 8 bits takes two bytes
    // per pixel, so 16 pixels give lines of 32 bytes, the distance the line access test counts on.
    // The caller receives the creation reference.
    auto* buf = new MxDataBufVideo(field, nullptr, -1);
    buf->m_pDesc->m_PixelFormat = UYVY422_8B;
    buf->m_pDesc->m_Width = 16;
    buf->m_pDesc->m_NumLines = lines;
    EXPECT_EQ(buf->ConfigureFromDescriptor(), KVAPI_OK);
    EXPECT_EQ(buf->AllocFromFrame(frame), KVAPI_OK);
    return buf;
}

} // namespace

TEST(MxFrameTest, ConstructsFromStandardsAndProperties)
{
    // Declared ahead of the frames so that it is destroyed after them, since each frame keeps a
    // pointer to it.
    TestFrameCollection collection;
    TestFrame fromStd(&collection, 3, KvVideoStandard{kFrameVs1080i50, 0}, -1);
    EXPECT_EQ(fromStd.m_VidStd.m_VidStd, kFrameVs1080i50);
    EXPECT_EQ(fromStd.m_FrameNumber, -1);
    EXPECT_EQ(fromStd.GetField(), 0);
    EXPECT_EQ(fromStd.m_RowIndex, 3);
    EXPECT_TRUE(fromStd.m_Props.IsValid());
    EXPECT_EQ(fromStd.m_pCollection, &collection);

    // An unknown standard is not carried over: both the number and the variant are normalised, so
    // 1000 with variant 3 arrives in the frame as -1 with variant 0.
    const MxVidStdPropsSdi invalid(KvVideoStandard{1000, 3}, -1);
    TestFrame fromInvalid(&collection, 0, invalid);
    EXPECT_EQ(fromInvalid.m_VidStd.m_VidStd, -1);
    EXPECT_EQ(fromInvalid.m_VidStd.m_Variant, 0);
    TestFrame fromProps(&collection, 0, MxVidStdPropsSdi(KvVideoStandard{kFrameVs625, 0}, -1));
    EXPECT_EQ(fromProps.m_VidStd.m_VidStd, kFrameVs625);

    // References go to the collection; memory comes from it.
    fromStd.AddRef();
    // The count starts at zero, so two AddRef calls read as 2. After one Release the collection
    // itself counts 1, which shows that the frame forwards both calls.
    fromStd.AddRef();
    EXPECT_EQ(fromStd.GetRefCount(), 2);
    fromStd.Release();
    EXPECT_EQ(collection.m_Refs, 1);
    EXPECT_NE(fromStd.Allocate(100, 64), nullptr);
    EXPECT_EQ(collection.m_Requests.back(), 100);

    KvMxData data;
    data.m_FrameNumber = 77;
    data.m_Phase = 1;
    EXPECT_TRUE(data.m_Rows.empty());
    EXPECT_EQ(data.m_FrameNumber, 77);
}

TEST(MxFrameTest, StatusSettersFollowTheRowConfiguration)
{
    TestFrameCollection collection;
    TestFrame frame(&collection, 0, KvVideoStandard{kFrameVs1080i50, 0}, -1);
    KvMxRowConfig config;
    config.m_Enable = true;
    // Weave is set while the video section stays disabled, so that the first status call can show
    // that the weave flag depends on video being enabled as well.
    config.m_Video.m_Weave = true;
    config.m_Audio.m_Enable = true;
    config.m_Raw.m_Enable = true;
    // The creation reference goes to the frame, which releases it when destroyed; the extra AddRef
    // makes the count 2.
    auto* rowConfig = new MxRowConfig(config);
    rowConfig->AddRef();  // the test keeps one to watch the frame's release
    frame.m_pRowConfig = rowConfig;

    frame.SetStatusWithData(KV_FRMSTATUS_LATE);
    EXPECT_EQ(frame.m_Status, KV_FRMSTATUS_LATE);
    EXPECT_FALSE(frame.m_HasVideo);
    EXPECT_FALSE(frame.m_Weave);  // video is off
    EXPECT_TRUE(frame.m_HasAudio);
    EXPECT_TRUE(frame.m_HasRaw);
    EXPECT_FALSE(frame.m_HasAux);
    // The frame shares this object, so changing it in place is enough; the has-flags are only
    // worked out again by the next SetStatusWithData.
    rowConfig->m_Video.m_Enable = true;
    frame.SetStatusWithData(KV_FRMSTATUS_OK);
    EXPECT_TRUE(frame.m_Weave);
    EXPECT_TRUE(frame.m_HasVideo);

    uint8_t byte = 0;
    // A marker address in the first plane shows that SetStatusNoData clears the flags but leaves
    // buffer pointers alone. It is set back to null afterwards because the local byte goes out of
    // scope before the frame does.
    frame.m_VideoBuf1.m_Planes[0].m_pBuf = &byte;
    frame.SetStatusNoData(KV_FRMSTATUS_NO_SIGNAL);
    EXPECT_EQ(frame.m_Status, KV_FRMSTATUS_NO_SIGNAL);
    for (bool on : {frame.m_HasRaw, frame.m_HasVideo, frame.m_Weave, frame.m_HasAudio, frame.m_HasAux})
        EXPECT_FALSE(on);
    EXPECT_EQ(frame.m_VideoBuf1.m_Planes[0].m_pBuf, &byte);
    frame.m_VideoBuf1.m_Planes[0].m_pBuf = nullptr;

    EXPECT_EQ(rowConfig->GetRefCount(), 2);
    {
        // The second frame gets a reference of its own, taking the count to 3; its destructor at
        // the end of the block brings it back to 2.
        TestFrame other(&collection, 1, KvVideoStandard{kFrameVs625, 0}, -1);
        rowConfig->AddRef();
        other.m_pRowConfig = rowConfig;
    }
    EXPECT_EQ(rowConfig->GetRefCount(), 2);
    // Clearing the pointer drops no reference, so the test gives back two: the frame's and its
    // own. With the pointer left in place, the frame's destructor would release the configuration
    // once more.
    frame.m_pRowConfig = nullptr;
    rowConfig->Release();
    rowConfig->Release();
}

TEST(MxFrameTest, LineAccessThroughTheDecodeData)
{
    TestFrameCollection collection;
    TestFrame frame(&collection, 0, KvVideoStandard{kFrameVs1080p50, 0}, -1);
    auto* dec = new TestDecData(&frame);
    frame.AddFrameData(dec);
    EXPECT_EQ(frame.m_pDecData, dec);
    // One element is put in beforehand to show that a failed lookup leaves the vector as it was.
    std::vector<MxVideoLineSegment> out(1);
    EXPECT_EQ(dec->GetFrameLine(0, out), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(dec->GetFieldLine(1, 0, out), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(out.size(), 1u);

    dec->m_pVideo[0] = FrameVideoBuf(frame, 1, 4);
    ASSERT_EQ(dec->GetFrameLine(3, out), KVAPI_OK);
    ASSERT_EQ(out.size(), 1u);
    const uint8_t* line3 = out[0].m_pStart;
    ASSERT_EQ(dec->GetFrameLine(0, out), KVAPI_OK);
    EXPECT_EQ(line3 - out[0].m_pStart, 3 * 32);
    for (int line : {4, 5, 100})
        EXPECT_EQ(dec->GetFrameLine(line, out), KVAPI_E_NOT_FOUND) << line;

    dec->m_pVideo[1] = FrameVideoBuf(frame, 2, 3);
    std::vector<MxVideoLineSegment> field2;
    ASSERT_EQ(dec->GetFieldLine(1, 1, field2), KVAPI_OK);
    ASSERT_EQ(dec->GetFrameLine(5, out), KVAPI_OK);
    EXPECT_EQ(out[0].m_pStart, field2[0].m_pStart);
    EXPECT_EQ(dec->GetFrameLine(7, out), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(dec->GetFieldLine(2, 0, out), KVAPI_E_NOT_FOUND);
}

TEST(MxFrameTest, RawVbiLinesOfTheLineMap)
{
    TestFrameCollection collection;
    TestFrame frame(&collection, 0, KvVideoStandard{kFrameVs625, 0}, -1);
    KvMxRowConfig config;
    config.m_Enable = true;
    config.m_Aux.m_Enable = true;
    config.m_Aux.m_RawVbi.m_Mode = 0;
    config.m_Aux.m_RawVbi.m_Enable = true;
    config.m_Aux.m_RawVbi.m_Lines = {7, 8, 9};
    frame.m_pRowConfig = new MxRowConfig(config);
    // The frame hands out its configuration as const; the cast lets the test switch sections off
    // later without building a new frame.
    auto* rowConfig = const_cast<MxRowConfig*>(static_cast<const MxRowConfig*>(frame.m_pRowConfig));

    std::vector<MxAncLineInfo*> out;
    // The m_DataBuilt check comes first, so even a valid configuration gives
    // KVAPI_E_NOT_INITIALIZED until the flag is set.
    EXPECT_EQ(frame.MarkRawVbiLines({7}), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(frame.GetRawVbiLines(out), KVAPI_E_NOT_INITIALIZED);
    frame.m_DataBuilt = true;
    EXPECT_EQ(frame.MarkRawVbiLines({7}), KVAPI_E_NOT_SUPPORTED);  // no data objects
    auto* common = new TestCommonData(&frame);
    frame.AddFrameData(common);
    frame.AddFrameData(new TestEncData(&frame));
    ASSERT_NE(frame.m_pEncData, nullptr);
    MxAncLineInfo infos[3];
    for (int i = 0; i < 3; i++) {
        infos[i].m_Line = 7 + i;
        common->m_LineMap[7 + i] = &infos[i];
    }

    EXPECT_EQ(frame.MarkRawVbiLines({}), KVAPI_OK);
    EXPECT_EQ(frame.MarkRawVbiLines({7, 20, 9}), KVAPI_E_NOT_FOUND);
    EXPECT_TRUE(infos[0].m_HasData);
    EXPECT_FALSE(infos[1].m_HasData);
    EXPECT_TRUE(infos[2].m_HasData);
    out.push_back(nullptr);  // not emptied first
    ASSERT_EQ(frame.GetRawVbiLines(out), KVAPI_OK);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], &infos[0]);
    EXPECT_EQ(out[2], &infos[2]);
    out.clear();
    // The overload with a list answers in the order of the request, 9 before 7, and skips the
    // unmapped 30 while still returning KVAPI_OK, unlike MarkRawVbiLines.
    ASSERT_EQ(frame.GetRawVbiLines({9, 30, 7}, out), KVAPI_OK);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], &infos[2]);

    // Marking worked in mode 0 and is refused in mode 2, before any line is touched.
    rowConfig->m_Aux.m_RawVbi.m_Mode = 2;
    EXPECT_EQ(frame.MarkRawVbiLines({8}), KVAPI_E_CONFIG);
    EXPECT_FALSE(infos[1].m_HasData);
    rowConfig->m_Aux.m_RawVbi.m_Enable = false;
    EXPECT_EQ(frame.GetRawVbiLines(out), KVAPI_E_CONFIG_AUX_RAWVBI);
    // Both switches are off now, and the error names the outer section, so that one is checked
    // before the raw VBI switch inside it.
    rowConfig->m_Aux.m_Enable = false;
    EXPECT_EQ(frame.GetRawVbiLines(out), KVAPI_E_CONFIG_AUX);

    // This frame has no row configuration, yet the answer is KVAPI_E_NOT_SUPPORTED and not a
    // configuration error.
    TestFrame hd(&collection, 0, KvVideoStandard{kFrameVs1080i50, 0}, -1);
    hd.m_DataBuilt = true;
    EXPECT_EQ(hd.MarkRawVbiLines({7}), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hd.GetRawVbiLines({7}, out), KVAPI_E_NOT_SUPPORTED);
}

TEST(MxFrameTest, FrameDataReleasesItsBuffers)
{
    TestFrameCollection collection;
    auto* video = new MxDataBufVideo(1, nullptr, -1);
    auto* audio = new MxDataBufAudio();
    // The extra references keep both buffers alive after the frame is gone; without them the
    // counts below would be read from deleted objects.
    video->AddRef();
    audio->AddRef();
    {
        TestFrame frame(&collection, 0, KvVideoStandard{kFrameVs625, 0}, -1);
        auto* enc = new TestEncData(&frame);
        enc->m_pLine21[1] = video;
        auto* common = new TestCommonData(&frame);
        common->m_AudioBufs.push_back(audio);
        frame.AddFrameData(enc);
        // From here the frame owns both data objects. Its destructor deletes them, and each one
        // releases its buffers once, taking the counts from 2 to 1.
        frame.AddFrameData(common);
        EXPECT_EQ(video->GetRefCount(), 2);
    }
    EXPECT_EQ(video->GetRefCount(), 1);
    EXPECT_EQ(audio->GetRefCount(), 1);
    video->Release();
    audio->Release();
}
