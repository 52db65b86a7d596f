// The memoryless frame: ANC operations and their refusals, raw vertical-blanking lines,
// cadence positions, reset, and the buffers its data objects set up per standard.
#include <gtest/gtest.h>

#include <vector>

#include "KvMxAncPacket.h"
#include "Matrix/MxDataBuf.h"
#include "MemlessFixture.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Checks memoryless frames through their calls and their internal tables: what the set-up builds
// for a standard and a row configuration, and how the calls answer afterwards.
// MemlessFrameUnderTest does the set-up and keeps its result in setup. Packets go into a store
// inside the frame, are counted or listed by GetAncPackets, marked by DeleteAncPackets and dropped
// by Reset. Reset also derives the audio counts from the frame number, which has to be set before
// it runs. The expected size of the packet store is computed from the frame's own properties.
constexpr int kVs625 = 89, kVs525 = 88, kVs1080i50 = 67, kVs1080p50B = 57, kVs2160p50 = 50;

// The packet only points at the storage, which must outlive it, and the next call with the same
// vector overwrites it. Zero or fewer words still get one element, so the pointer stays valid
// while the count is passed on unchanged.
KvMxAncPacket MemlessPacket(int did, int sdid, int line, int words, std::vector<uint16_t>& storage)
{
    storage.assign(size_t(words > 0 ? words : 1), 0x155);
    KvMxAncPacket p;
    p.m_Did = did;
    p.m_Sdid = sdid;
    p.m_Line = line;
    p.m_NumWords = words;
    p.m_pData = storage.data();
    return p;
}

} // namespace

TEST(MxFrameMemlessTest, AncOperationsRefuseBadArguments)
{
    // Three shapes of signal: the SD frame refuses a stream or link number, the Level B frame
    // needs a stream when adding, and the 2160-line frame needs a link as well.
    MemlessFrameUnderTest sd(MemlessRow(), kVs625);
    MemlessFrameUnderTest levelB(MemlessRow(), kVs1080p50B);
    MemlessFrameUnderTest quad(MemlessRow(), kVs2160p50, 0);
    ASSERT_EQ(sd.setup, KVAPI_OK);
    ASSERT_EQ(levelB.setup, KVAPI_OK);
    ASSERT_EQ(quad.setup, KVAPI_OK);
    std::vector<uint16_t> words;

    struct AddCase
    {
        MxFrame* frame;
        int space, line, numWords, stream, link;
        KVAPI_RESULT expected;
    };
    const AddCase adds[] = {
        {sd.frame.get(), 3, 10, 4, -1, -1, KVAPI_E_INVALID_ANC},
        {sd.frame.get(), 2, 0, 4, -1, -1, KVAPI_E_INVALID_LINE},
        {sd.frame.get(), 2, 626, 4, -1, -1, KVAPI_E_INVALID_LINE},
        {sd.frame.get(), 2, 625, 255, -1, -1, KVAPI_OK},
        {sd.frame.get(), 2, 10, 256, -1, -1, KVAPI_E_INVALID_SIZE},
        {sd.frame.get(), 2, 10, 4, 1, -1, KVAPI_E_INVALID_STREAM},
        {sd.frame.get(), 4, 10, 4, -1, 1, KVAPI_E_INVALID_LINK},
        {levelB.frame.get(), 2, 10, 4, 8, -1, KVAPI_OK},
        {levelB.frame.get(), 2, 10, 4, 3, -1, KVAPI_E_INVALID_STREAM},
        {levelB.frame.get(), 2, 10, 4, -1, -1, KVAPI_E_INVALID_STREAM},
        {quad.frame.get(), 2, 10, 4, 1, -1, KVAPI_E_INVALID_LINK},
        {quad.frame.get(), 2, 10, 4, 1, 3, KVAPI_OK},
        {quad.frame.get(), 2, 10, 4, 1, 4, KVAPI_E_INVALID_LINK},
    };
    for (const AddCase& c : adds) {
        KvMxAncPacket p = MemlessPacket(0x41, 5, c.line, c.numWords, words);
        EXPECT_EQ(c.frame->AddAncPacket(p, c.space, c.stream, c.link), c.expected)
            << "space " << c.space << " line " << c.line << " words " << c.numWords << " stream "
            << c.stream << " link " << c.link;
    }

    struct DeleteCase
    {
        MxFrame* frame;
        int did, sdid, first, num, space, stream, mode, link;
        KVAPI_RESULT expected;
    };
    // A line count of -1 is accepted, while 0 is refused. Starting at 620, 7 lines end at 620 + 7
    // - 1 = 626, one past the frame. Unlike adding, deleting on the four-link frame accepts link
    // -1.
    const DeleteCase deletes[] = {
        {sd.frame.get(), -1, 5, 1, -1, 2, -1, 1, -1, KVAPI_E_INVALID_ARG},
        {sd.frame.get(), 0x41, 256, 1, -1, 2, -1, 1, -1, KVAPI_E_INVALID_ARG},
        {sd.frame.get(), 0x41, 5, 1, -1, 1, -1, 1, -1, KVAPI_E_INVALID_ANC},
        {sd.frame.get(), 0x41, 5, 1, -1, 2, -1, 3, -1, KVAPI_E_INVALID_MODE},
        {sd.frame.get(), 0x41, 5, 620, 7, 2, -1, 1, -1, KVAPI_E_INVALID_LINE},
        {sd.frame.get(), 0x41, 5, 1, 0, 2, -1, 1, -1, KVAPI_E_INVALID_LINE},
        {levelB.frame.get(), 0x41, 5, 1, -1, 2, 8, 2, -1, KVAPI_OK},
        {levelB.frame.get(), 0x41, 5, 1, -1, 2, 3, 2, -1, KVAPI_E_INVALID_STREAM},
        {quad.frame.get(), 0x41, 5, 1, -1, 2, 1, 1, -1, KVAPI_OK},
        {quad.frame.get(), 0x41, 5, 1, -1, 2, 1, 1, 4, KVAPI_E_INVALID_LINK},
    };
    for (const DeleteCase& c : deletes)
        EXPECT_EQ(c.frame->DeleteAncPackets(c.did, c.sdid, c.first, c.num, c.space, c.stream, c.mode, c.link),
                  c.expected)
            << "did " << c.did << " first " << c.first << " mode " << c.mode << " stream " << c.stream;

    int32_t count = 0;
    // Without an array the call only counts, but it still checks its arguments. A DID of -1
    // selects any, and -2 is refused.
    EXPECT_EQ(sd.frame->GetAncPackets(-1, -1, nullptr, count, 8, -1, -1, -1, -1), KVAPI_E_INVALID_ANC);
    EXPECT_EQ(sd.frame->GetAncPackets(-2, -1, nullptr, count, 2, -1, -1, -1, -1), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(sd.frame->GetAncPackets(-1, -1, nullptr, count, 2, 1, -1, -1, -1), KVAPI_E_INVALID_STREAM);
    EXPECT_EQ(sd.frame->GetAncPackets(-1, -1, nullptr, count, 2, -1, -1, 600, 30), KVAPI_E_INVALID_LINE);
    EXPECT_EQ(levelB.frame->GetAncPackets(-1, -1, nullptr, count, 2, 0x13, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(levelB.frame->GetAncPackets(-1, -1, nullptr, count, 2, 0x10, -1, -1, -1), KVAPI_E_INVALID_STREAM);
    EXPECT_EQ(quad.frame->GetAncPackets(-1, -1, nullptr, count, 6, 1, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(count, 0);  // sub-image 0 holds nothing; the packet went to sub-image 3
    // The packet was added with link 3, and the deletion above with link -1 left it countable.
    EXPECT_EQ(quad.frame->GetAncPackets(-1, -1, nullptr, count, 6, 1, 3, -1, -1), KVAPI_OK);
    EXPECT_EQ(count, 1);

    // The configuration decides first: no auxiliary data, or packets not written by the frame.
    KvMxRowConfig noEncode = MemlessRow();
    noEncode.m_Aux.m_Anc.m_Mode = 1;
    noEncode.m_Aux.m_DecodeAll = false;
    MemlessFrameUnderTest reading(noEncode, kVs625);
    KvMxAncPacket p = MemlessPacket(0x41, 5, 10, 4, words);
    EXPECT_EQ(reading.frame->AddAncPacket(p, 2, -1, -1), KVAPI_E_CONFIG);
    EXPECT_EQ(reading.frame->GetAncPackets(-1, -1, nullptr, count, 2, -1, -1, -1, -1), KVAPI_E_CONFIG);
    KvMxRowConfig decodingConfig = noEncode;
    decodingConfig.m_Aux.m_Anc.m_Enable = true;
    MemlessFrameUnderTest decoding(decodingConfig, kVs625);
    EXPECT_EQ(decoding.frame->GetAncPackets(-1, -1, nullptr, count, 2, -1, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(decoding.frame->DeleteAncPackets(0x41, 5, 1, -1, 2, -1, 1, -1), KVAPI_E_CONFIG);
}

TEST(MxFrameMemlessTest, GetAncPacketsCountsAndRefusesAFullArray)
{
    MemlessFrameUnderTest f(MemlessRow(), kVs1080i50);
    ASSERT_EQ(f.setup, KVAPI_OK);
    std::vector<uint16_t> words;
    for (int line : {10, 20}) {
        KvMxAncPacket p = MemlessPacket(0x61, 1, line, 3, words);
        ASSERT_EQ(f.frame->AddAncPacket(p, 2, 2, -1), KVAPI_OK);
    }
    KvMxAncPacket v = MemlessPacket(0x41, 7, 15, 2, words);
    ASSERT_EQ(f.frame->AddAncPacket(v, 4, 1, -1), KVAPI_OK);

    int32_t count = 0;
    EXPECT_EQ(f.frame->GetAncPackets(-1, -1, nullptr, count, 6, -1, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(count, 3);
    // When only counting, the incoming count is ignored and overwritten, and space 0 selects
    // nothing without being an error.
    count = 5;
    EXPECT_EQ(f.frame->GetAncPackets(-1, -1, nullptr, count, 0, -1, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(count, 0);

    KvMxAncPacket out[3];
    // With an array, count is its capacity on the way in and the number of entries filled on the
    // way out.
    count = 3;
    ASSERT_EQ(f.frame->GetAncPackets(-1, -1, out, count, 6, -1, -1, -1, -1), KVAPI_OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(out[0].m_Line, 10);
    EXPECT_EQ(out[1].m_Line, 20);
    EXPECT_EQ(out[2].m_Did, 0x41);
    EXPECT_EQ(out[2].m_NumWords, 2);
    ASSERT_NE(out[2].m_pData, nullptr);
    EXPECT_EQ(out[2].m_pData[0] & 0x3FF, 0x155);  // points into the frame's store

    // The horizontal packets fill the array: the vertical one does not fit.
    count = 2;
    EXPECT_EQ(f.frame->GetAncPackets(-1, -1, out, count, 6, -1, -1, -1, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 2);
    // Two horizontal packets do not fit one entry, and none is reported. After a failure the count
    // covers just the tables that fitted whole, 2 above and 0 here.
    count = 1;
    EXPECT_EQ(f.frame->GetAncPackets(-1, -1, out, count, 2, -1, -1, -1, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 0);
    // Line range and stream mask select.
    count = 3;
    EXPECT_EQ(f.frame->GetAncPackets(-1, -1, out, count, 6, 2, -1, 15, 10), KVAPI_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(out[0].m_Line, 20);

    // Deleting marks; a reset empties the tables.
    EXPECT_EQ(f.frame->DeleteAncPackets(0x61, 1, 1, 15, 2, 2, 2, -1), KVAPI_OK);
    EXPECT_EQ(f.frame->m_pCommonData->m_AncToc[0].m_Hanc[0].m_Delete + f.frame->m_pCommonData->m_AncToc[0].m_Hanc[1].m_Delete
                  + f.frame->m_pCommonData->m_AncToc[0].m_Hanc[0].m_MarkDelete
                  + f.frame->m_pCommonData->m_AncToc[0].m_Hanc[1].m_MarkDelete,
              1);
    f.frame->Reset();
    count = 0;
    EXPECT_EQ(f.frame->GetAncPackets(-1, -1, nullptr, count, 6, -1, -1, -1, -1), KVAPI_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(f.frame->m_pCommonData->m_AncWritePos, 0);
}

TEST(MxFrameMemlessTest, CadencePositionAndReset)
{
    MemlessFrameUnderTest ntsc(MemlessRow(), kVs525);
    MemlessFrameUnderTest pal(MemlessRow(), kVs625);
    ASSERT_EQ(ntsc.setup, KVAPI_OK);
    const size_t entries = ntsc.frame->m_Props.GetFrameProps().GetAudioCadence().size();
    // At 30000/1001 frames a second 48 kHz audio has 1601.6 samples a frame, which comes out whole
    // only after five frames, 8008 samples.
    ASSERT_EQ(entries, 5u);
    // The position is the magnitude of the frame number modulo 5, plus 1: -1 gives 1 + 1 = 2, not
    // 5. INT64_MIN has no positive counterpart in 64 bits; its magnitude ends in 8, so 3 + 1 = 4.
    const std::pair<int64_t, int> ntscCases[] = {{0, 1}, {4, 5}, {5, 1}, {-1, 2}, {INT64_MIN, 4}};
    for (const auto& c : ntscCases) {
        ntsc.frame->m_FrameNumber = c.first;
        EXPECT_EQ(ntsc.frame->GetAudioCadencePos(), c.second) << c.first;
    }
    pal.frame->m_FrameNumber = 7;
    EXPECT_EQ(pal.frame->GetAudioCadencePos(), 1);
    // No cadence for invalid properties: position 1, and the reset reads nothing from it.
    MemlessTestCollection none;
    MxFrame invalid(&none, 0, MxVidStdPropsSdi(KvVideoStandard{1000, 0}, -1));
    invalid.m_FrameNumber = 3;
    EXPECT_EQ(invalid.GetAudioCadencePos(), 1);
    invalid.Reset();

    // Per-channel expected counts follow the cadence.
    ntsc.frame->m_FrameNumber = 1;
    ntsc.frame->Reset();
    const auto& cadence = ntsc.frame->m_Props.GetFrameProps().GetAudioCadence();
    ASSERT_FALSE(ntsc.frame->m_Audio.m_Channels.empty());
    EXPECT_EQ(ntsc.frame->m_Audio.m_Channels[0].m_NumSamplesFrame, cadence[1].m_NumSamples);
    EXPECT_EQ(ntsc.frame->m_Audio.m_Services[0].m_AudioFrameNumber, 2);

    // DisableParts clears the flags; the next reset takes them from the configuration.
    pal.frame->m_Inserted = true;
    pal.frame->SetPresentationTime(SecNsTime().FromNs(1000000000));
    EXPECT_EQ(pal.frame->m_PresentationTime.m_Ticks, 54000000);
    pal.frame->SetStatusNoData(KV_FRMSTATUS_OK + 1);
    EXPECT_FALSE(pal.frame->m_HasVideo);
    EXPECT_FALSE(pal.frame->m_HasAux);
    pal.frame->Reset();
    EXPECT_TRUE(pal.frame->m_HasVideo);
    EXPECT_TRUE(pal.frame->m_HasAudio);
    EXPECT_TRUE(pal.frame->m_HasAux);
    EXPECT_FALSE(pal.frame->m_HasRaw);
    EXPECT_FALSE(pal.frame->m_Inserted);
    EXPECT_FALSE(pal.frame->m_PresentationTime.m_Valid);
}

TEST(MxFrameMemlessTest, DataSetUpPerStandard)
{
    struct Case
    {
        int vidStd, linkStd, subImages;
        bool weave;
    };
    const Case cases[] = {{kVs625, -1, 1, false}, {kVs1080i50, -1, 1, true}, {kVs1080p50B, -1, 1, false},
                          {kVs2160p50, 0, 4, false}};
    for (const Case& c : cases) {
        KvMxRowConfig config = MemlessRow();
        config.m_Video.m_Weave = c.weave;
        MemlessFrameUnderTest f(config, c.vidStd, c.linkStd);
        SCOPED_TRACE(c.vidStd);
        ASSERT_EQ(f.setup, KVAPI_OK);
        MxFrame& frame = *f.frame;
        EXPECT_TRUE(frame.m_DataBuilt);
        const MxFramePropsSdi& fp = frame.m_Props.GetFrameProps();
        ASSERT_NE(frame.m_pCommonData, nullptr);
        ASSERT_NE(frame.m_pDecData, nullptr);
        ASSERT_NE(frame.m_pEncData, nullptr);
        EXPECT_EQ(int(frame.m_Audio.m_Channels.size()), fp.GetNumAudioChannels() * c.subImages);
        EXPECT_EQ(frame.m_pCommonData->m_AudioBufs.size(), frame.m_Audio.m_Channels.size());
        EXPECT_GT(frame.m_Audio.m_Channels[0].m_Capacity, 0);
        // One horizontal blanking stretch for each line plus the picture width for each
        // vertical-blanking line, in 16-bit words, once per sub-image. Casting first keeps the
        // products in 64 bits.
        const int64_t storeWords =
            (int64_t(fp.GetNumLines()) * fp.GetNumSymsHanc(false) + int64_t(fp.GetNumVbiLines(3)) * fp.GetNumSymsVideo())
            * c.subImages;
        EXPECT_EQ(frame.m_pCommonData->m_AncMemorySize, storeWords);
        const int ancFormat = fp.IsSd() ? UYVY422_16B : YUV422P2_16B;
        for (int j = 0; j < 4; j++) {
            const bool present = j < c.subImages;
            ASSERT_EQ(frame.m_pDecData->m_pAnc[j] != nullptr, present) << j;
            ASSERT_EQ(frame.m_pEncData->m_pAnc[j] != nullptr, present) << j;
            ASSERT_EQ(frame.m_pDecData->m_pAnc2[j] != nullptr, present) << j;
            if (!present)
                continue;
            const auto& decHanc = static_cast<const MxDataBufAnc&>(*frame.m_pDecData->m_pAnc[j]);
            const auto& encHanc = static_cast<const MxDataBufAnc&>(*frame.m_pEncData->m_pAnc[j]);
            const auto& encVanc = static_cast<const MxDataBufAnc&>(*frame.m_pEncData->m_pAnc2[j]);
            const auto& decVanc = static_cast<const MxDataBufAnc&>(*frame.m_pDecData->m_pAnc2[j]);
            EXPECT_EQ(decHanc.m_PixelFormat, ancFormat);
            EXPECT_EQ(decHanc.m_NumLines, fp.GetNumLines());
            EXPECT_EQ(decHanc.m_LinkIndex, j);
            EXPECT_EQ(decHanc.m_State, MxDataBuf::kMemory);
            // Decoding gets a buffer for every line, whereas one line does for the encode side
            // here; with raw VBI lines configured its vertical buffer covers all of them, as
            // RawVbiLineMapOf525 checks.
            EXPECT_EQ(encHanc.m_NumLines, 1);
            EXPECT_EQ(encVanc.m_NumLines, 1);
            EXPECT_EQ(decVanc.m_NumLines, fp.GetNumVbiLines(3));
        }
        // Encoding shares the decode side's pictures.
        EXPECT_EQ(frame.m_pEncData->m_pVideo[0], frame.m_pDecData->m_pVideo[0]);
        EXPECT_EQ(frame.m_pEncData->m_pVideo[1], frame.m_pDecData->m_pVideo[1]);
        // One reference each for decode and encode data (field 1 of a pair also has its partner's).
        const MxDataBufVideo* last = frame.m_pDecData->m_pVideo[fp.IsInterlaced() ? 1 : 0];
        EXPECT_EQ(last->GetRefCount(), 2);
        EXPECT_EQ(frame.m_pDecData->m_pVideo[1] != nullptr, fp.IsInterlaced());
        EXPECT_EQ(frame.m_Weave, c.weave);
        EXPECT_EQ(frame.m_VideoBuf1.m_NumLines, frame.m_Props.GetVideoProps(1).GetNumLines(1));
        if (c.weave) {
            // Weaving puts both fields of 540 lines into one picture of 1080 that starts where
            // field 1 does.
            EXPECT_EQ(frame.m_VideoBufFrame.m_NumLines, 1080);
            EXPECT_EQ(frame.m_VideoBufFrame.m_Planes[0].m_pBuf, frame.m_VideoBuf1.m_Planes[0].m_pBuf);
        }
        EXPECT_EQ(frame.m_pDecData->m_pWss[0] != nullptr, c.vidStd == kVs625);
        EXPECT_EQ(frame.m_pEncData->m_pWss[0], nullptr);  // WSS mode 2
    }
}

TEST(MxFrameMemlessTest, RawVbiLineMapOf525)
{
    KvMxRowConfig config = MemlessRow();
    config.m_Aux.m_RawVbi.m_Enable = true;
    config.m_Aux.m_RawVbi.m_Mode = 0;
    config.m_Aux.m_RawVbi.m_Lines = {14, 15, 277, 30};  // 30: inside field 1's picture
    config.m_Aux.m_Line21.m_Mode = 0;
    MemlessFrameUnderTest f(config, kVs525);
    ASSERT_EQ(f.setup, KVAPI_OK);
    MxFrame& frame = *f.frame;
    ASSERT_TRUE(frame.m_Props.GetFrameProps().IsVideoLine(30));
    ASSERT_EQ(frame.m_pCommonData->m_LineMap.size(), 4u);
    for (int line : config.m_Aux.m_RawVbi.m_Lines)
        ASSERT_NE(frame.m_pCommonData->m_LineMap.at(line)->m_pLine, nullptr) << line;
    // The picture line lies in a buffer of its own, shared by decode and encode data.
    ASSERT_NE(frame.m_pDecData->m_pFurther, nullptr);
    EXPECT_EQ(frame.m_pEncData->m_pFurther, frame.m_pDecData->m_pFurther);
    const auto& encVanc = static_cast<const MxDataBufAnc&>(*frame.m_pEncData->m_pAnc2[0]);
    EXPECT_EQ(encVanc.m_NumLines, frame.m_Props.GetFrameProps().GetNumVbiLines(3));
    EXPECT_NE(frame.m_pDecData->m_pLine21[0], nullptr);
    EXPECT_NE(frame.m_pEncData->m_pLine21[1], nullptr);
    EXPECT_EQ(frame.m_pDecData->m_pLine21[0]->m_IsLine21, 1);

    EXPECT_EQ(frame.MarkRawVbiLines({}), KVAPI_OK);
    EXPECT_EQ(frame.MarkRawVbiLines({15, 16}), KVAPI_E_NOT_FOUND);
    std::vector<MxAncLineInfo*> out(1, nullptr);
    EXPECT_EQ(frame.GetRawVbiLines(out), KVAPI_OK);
    ASSERT_EQ(out.size(), 2u);  // appended behind the entry already there
    EXPECT_EQ(out[1], frame.m_pCommonData->m_LineMap.at(15));
    frame.Reset();
    out.clear();
    // Reset took the marks away: asking for mapped but unmarked lines succeeds and adds nothing.
    EXPECT_EQ(frame.GetRawVbiLines({14, 15}, out), KVAPI_OK);
    EXPECT_TRUE(out.empty());

    MemlessFrameUnderTest hd(config, kVs1080i50);
    // The same configuration on an HD standard: raw VBI lines are refused outright, even for a
    // line in the list.
    EXPECT_EQ(hd.frame->MarkRawVbiLines({15}), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(hd.frame->GetRawVbiLines(out), KVAPI_E_NOT_SUPPORTED);
}

TEST(MxFrameMemlessTest, FailedAllocations)
{
    // Without the packet store the frame still sets up and adding answers "too large".
    MemlessFrameUnderTest probe(MemlessRow(), kVs625);
    const MxFramePropsSdi& fp = probe.frame->m_Props.GetFrameProps();
    const int32_t storeBytes =
        2 * (fp.GetNumLines() * fp.GetNumSymsHanc(false) + fp.GetNumVbiLines(3) * fp.GetNumSymsVideo());
    MemlessFrameUnderTest noStore(MemlessRow(), kVs625, -1, {storeBytes});
    ASSERT_EQ(noStore.setup, KVAPI_OK);
    EXPECT_EQ(noStore.frame->m_pCommonData->m_AncMemorySize, 0);
    std::vector<uint16_t> words;
    KvMxAncPacket p = MemlessPacket(0x41, 5, 10, 4, words);
    EXPECT_EQ(noStore.frame->AddAncPacket(p, 2, -1, -1), KVAPI_E_BUF_TOO_LARGE);

    // Without memory for an audio channel the set-up fails and the frame stays uninitialised.
    const int32_t audioBytes = probe.frame->m_pCommonData->m_AudioBufs[0]->m_Size;
    MemlessFrameUnderTest noAudio(MemlessRow(), kVs625, -1, {audioBytes});
    EXPECT_EQ(noAudio.setup, KVAPI_E_OUT_OF_MEM);
    EXPECT_FALSE(noAudio.frame->m_DataBuilt);
    // A frame that was set up accepts an empty list; here the missing set-up is noticed first.
    EXPECT_EQ(noAudio.frame->MarkRawVbiLines({}), KVAPI_E_NOT_INITIALIZED);
}
