// Parser: builder-then-parser round trips (packets, payload identifier, audio samples,
// control values, VBI lines), cadence tracking, line-structure errors, and the three flag
// searches against each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "../matrix_public/MatrixFrameFixture.h"
#include "KvFrameBufTrPars.h"
#include "KvMxVideoProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Base/XpCpu.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// A repeatable 24-bit value for sample i of channel c, so the receiving side can work out what was
// sent without keeping it. Channel 1, sample 2 gives 2 * 7919 + 1237 + 11 = 17086. Different
// channels get different values, which shows up swapped channels as well as lost samples.
uint32_t RoundTripValue(int c, int64_t i)
{
    return uint32_t(i * 7919 + c * 1237 + 11) & 0xFFFFFF;
}

// One output frame built and one input frame parsed over the same ANC words.
struct RoundTrip
{
    // Standards with codes 50 to 55 and 62 to 66 need a link standard of 0 here; the others are
    // created with -1.
    static int LinkStdOf(int code) { return (code >= 50 && code <= 55) || (code >= 62 && code <= 66) ? 0 : -1; }
    // Sets up both ends for the full channel count of the standard and picks one of three buffer
    // layouts: packed reference mode, HANC or VANC. The argument channels only says how many
    // channels the audio service carries, and 0 switches embedding off.
    RoundTrip(int code, bool hanc, bool refMode, int channels)
        : m_Props(KvVideoStandard{code, 0}, LinkStdOf(code)), m_Out(&m_Collection, 0, m_Props),
          m_In(&m_Collection, 0, m_Props)
    {
        m_Out.AddFrameData(m_OutCommon);
        m_In.AddFrameData(m_InCommon);
        // Packets are added on the output side only, so the input side gets no memory for them.
        m_OutCommon->m_pAncMemory = m_AncWords.data();
        m_OutCommon->m_AncMemorySize = int(m_AncWords.size());
        KvMxRowConfig oc;
        oc.m_Audio.m_Enable = channels > 0;
        oc.m_Aux.m_Enable = true;
        oc.m_Aux.m_VidIndex.m_Mode = 0;
        // The VBI lines are set to the same values for output and input. The parser looks for the
        // services on its configured lines, so changing one side alone would lose them.
        oc.m_Aux.m_VidIndex.m_Line1 = 19;
        oc.m_Aux.m_Vitc.m_Mode = 0;
        oc.m_Aux.m_Vitc.m_Line1 = 9;
        m_OutRow = new MxRowConfig(oc);
        m_OutRow->AddRef();  // the frame's reference
        m_Out.m_pRowConfig = m_OutRow;
        KvMxRowConfig ic;
        ic.m_Aux.m_Enable = true;
        ic.m_Aux.m_Anc.m_Enable = true;
        ic.m_Aux.m_VidIndex.m_Enable = true;
        ic.m_Aux.m_VidIndex.m_Line1 = 19;
        ic.m_Aux.m_Vitc.m_Enable = true;
        ic.m_Aux.m_Vitc.m_Line1 = 9;
        m_InRow = new MxRowConfig(ic);
        m_InRow->AddRef();
        m_In.m_pRowConfig = m_InRow;
        const int n = m_Props.GetFrameProps().GetNumAudioChannels();
        m_OutSamples.assign(size_t(n), std::vector<int32_t>(4000));
        m_InSamples.assign(size_t(n), std::vector<int32_t>(4000));
        // The audio buffers made below keep pointers to these elements. Both vectors get their
        // final size here and must not be resized later.
        m_OutCh.resize(size_t(n));
        m_InCh.resize(size_t(n));
        for (int c = 0; c < n; c++) {
            m_OutCh[size_t(c)].m_Index = m_InCh[size_t(c)].m_Index = c;
            m_OutCh[size_t(c)].m_pSamples = m_OutSamples[size_t(c)].data();
            m_InCh[size_t(c)].m_pSamples = m_InSamples[size_t(c)].data();
            m_OutCh[size_t(c)].m_Capacity = m_InCh[size_t(c)].m_Capacity = 4000;
            auto* o = new MxDataBufAudio(&m_OutCh[size_t(c)]);
            o->m_ChannelCfg.m_Mode = 0;
            o->m_ChannelCfg.m_Format = 0;
            m_OutCommon->m_AudioBufs.push_back(o);
            auto* in = new MxDataBufAudio(&m_InCh[size_t(c)]);
            in->m_ChannelCfg.m_Enable = 1;
            in->m_ChannelCfg.m_Mode = 0;
            m_InCommon->m_AudioBufs.push_back(in);
        }
        // A single service lists the channels 0 to channels - 1 in order.
        KvMxAudioService service;
        service.m_Complete = true;
        for (int c = 0; c < channels; c++)
            service.m_ChannelIdx.push_back(c);
        m_Services.Resize(1);
        m_Services[0] = service;

        const MxFramePropsSdi& geo = m_Props.GetFrameProps();
        const bool hd = !geo.IsSd();
        m_Buf = new MxDataBufAnc();
        if (refMode) {
            // The first argument is 2 for HANC and 4 for VANC, the same numbers that AddPacket and
            // Found take as the space.
            KvFrameBufTrParsAnc2 pars(hanc ? 2 : 4, 1, hd ? 1 : 0);
            pars.Init(0, nullptr, 0, 128, 1, geo.CountLines());
            EXPECT_EQ(m_Buf->ConfigureFromTransferPars(pars, geo, -1), KVAPI_OK);
        } else if (hanc) {
            // The width is given in pairs of symbols, hence the division by 2: a 625-line blanking
            // interval has 288 symbols and a width of 144. HD uses two planes, SD one interleaved
            // plane.
            EXPECT_EQ(m_Buf->ConfigureHanc(KvMxVancProps(hd ? YUV422P2_16B : UYVY422_16B, geo.GetNumSymsHanc(true) / 2,
                                                         geo.CountLines(), 1), -1), KVAPI_OK);
        } else {
            EXPECT_EQ(m_Buf->ConfigureVanc(KvMxVancProps(hd ? YUV422P2_16B : UYVY422_16B, geo.GetNumSymsVideo() / 2,
                                                         20, 5), -1), KVAPI_OK);
        }
        EXPECT_EQ(m_Buf->AllocFromFrame(m_Out), KVAPI_OK);
        m_Builder = MxAncBuilder::Create(geo);
        m_Parser = MxAncParser::Create(geo);
    }
    // Releases what the constructor created. This body runs before the frames and their common
    // data are destroyed, so the lists are cleared to leave no pointers to released buffers in
    // them.
    ~RoundTrip()
    {
        for (auto* list : {&m_OutCommon->m_AudioBufs, &m_InCommon->m_AudioBufs}) {
            for (MxDataBufAudio* b : *list)
                b->Release();
            list->clear();
        }
        m_Buf->Release();
        m_OutRow->Release();
        m_InRow->Release();
    }
    void AddPacket(int did, int sdid, std::vector<uint16_t> data, int line, int space, int stream)
    {
        // Keeps the words alive, since the packet only points to them. Added packets stay in the
        // output list, so each later Frame call sends them again.
        m_Data.push_back(std::move(data));
        KvMxAncPacket p;
        p.m_Did = did;
        p.m_Sdid = sdid;
        p.m_NumWords = int(m_Data.back().size());
        p.m_pData = m_Data.back().data();
        p.m_Line = line;
        ASSERT_EQ(m_OutCommon->m_AncToc[0].AddPacket(p, space, stream, *m_OutCommon), KVAPI_OK);
    }
    // Builds frame `number` with fresh samples and parses it into the input frame.
    KVAPI_RESULT Frame(int64_t number, int channels, bool payloadIds = true)
    {
        // The list of sample counts that repeats over the frames, for example five entries for the
        // 59.94 Hz standards, where a frame does not hold a whole number of samples.
        const auto& cadence = m_Props.GetFrameProps().GetAudioCadence();
        // The size is cast to a signed type to keep the sign of the frame number. A negative
        // number therefore needs a cadence of one entry, where -1 % 1 is 0; with five entries the
        // index would be -1.
        const int pos = int(number % int64_t(cadence.size()));
        for (int c = 0; c < channels; c++) {
            KvMxAudioChannel& ch = m_OutCh[size_t(c)];
            ch.m_NumSamples = cadence[size_t(pos)].m_NumSamples;
            // Continues the value sequence from m_Sent, so a sample lost or repeated between two
            // frames shifts the values that follow. The 24 bits are placed at the top of the
            // 32-bit word.
            for (int i = 0; i < ch.m_NumSamples; i++)
                ch.m_pSamples[i] = int32_t(RoundTripValue(c, m_Sent + i) << 8);
            ch.m_ChanStatus.m_Valid = true;
            ch.m_ChanStatus.m_Data[0] = 0x85;
        }
        // Advances by one frame's count and not by the number of channels, as the channels run in
        // step. A caller that wants the first sample of this frame must read m_Sent before the
        // call.
        m_Sent += channels > 0 ? cadence[size_t(pos)].m_NumSamples : 0;
        m_Out.m_FrameNumber = m_In.m_FrameNumber = number;
        // Packets may have been added in any order, while the build expects them by line.
        m_OutCommon->m_AncToc[0].Sort();
        // The first call configures the state, later calls find it configured. The payloadIds
        // argument therefore has an effect on the first call only.
        KVAPI_RESULT r = m_BuildState.m_Configured
                             ? m_BuildState.BeginFrame(m_Out, m_Buf, &m_OutCommon->m_AncToc[0], &m_OutCommon->m_AudioBufs,
                                                       &m_Services, nullptr)
                             : m_BuildState.Configure(m_Props, m_OutRow, 0, !payloadIds);
        if (KvapiFailed(r))
            return r;
        r = m_BuildState.BeginFrame(m_Out, m_Buf, &m_OutCommon->m_AncToc[0], &m_OutCommon->m_AudioBufs, &m_Services,
                                    nullptr);
        if (KvapiFailed(r))
            return r;
        r = m_Builder->Build(m_BuildState);
        if (KvapiFailed(r))
            return r;
        // Takes away the results of the previous frame, so counts and presence seen after the
        // parse come from this frame.
        for (KvMxAudioChannel& ch : m_InCh) {
            ch.m_NumSamples = 0;
            ch.m_Present = false;
        }
        // Without this, entries would pile up from frame to frame, and a packet sent once per
        // frame would be found more than once.
        m_InCommon->m_AncToc[0].Clear();
        // The parse state is kept from frame to frame on purpose: the cadence lock can only build
        // up over several frames.
        r = m_ParseState.BindFrame(m_In, m_Buf);
        if (KvapiFailed(r))
            return r;
        return m_Parser->Parse(m_ParseState);
    }
    // Copies out the input entries of one space with the given DID, in list order. The result is
    // empty when there is none.
    std::vector<MxAncTocEntry> Found(int space, int did) const
    {
        std::vector<MxAncTocEntry> out;
        for (const MxAncTocEntry& e : m_InCommon->m_AncToc[0].List(space))
            if (e.m_Did == did)
                out.push_back(e);
        return out;
    }

    // The order of these members matters: the frames are built from the properties and the
    // collection, and the common data from the frames, each in the order of declaration.
    MxVidStdPropsSdi m_Props;
    TestFrameCollection m_Collection;
    TestFrame m_Out, m_In;
    TestCommonData* m_OutCommon = new TestCommonData(&m_Out);
    TestCommonData* m_InCommon = new TestCommonData(&m_In);
    std::vector<uint16_t> m_AncWords = std::vector<uint16_t>(8192);
    std::vector<std::vector<uint16_t>> m_Data;
    MxRowConfig* m_OutRow;
    MxRowConfig* m_InRow;
    std::vector<std::vector<int32_t>> m_OutSamples, m_InSamples;
    std::vector<KvMxAudioChannel> m_OutCh, m_InCh;
    KvFixedVector<KvMxAudioService> m_Services;
    MxDataBufAnc* m_Buf;
    std::unique_ptr<MxAncBuilder> m_Builder;
    std::unique_ptr<MxAncParser> m_Parser;
    MxAncBuildState m_BuildState;
    MxAncParseState m_ParseState;
    // Samples sent so far per channel, which is also the index of the next sample in the value
    // sequence.
    int64_t m_Sent = 0;
};

// Checks the parsed samples against the sequence, starting at index first. The loop runs over the
// number of samples received, so a channel that is present but empty would pass; callers compare
// the counts themselves.
void ExpectSamples(const RoundTrip& t, int channels, int64_t first, int bitsKept)
{
    // With 20 bits the lowest four of the 24 are not carried, so they are masked out on both
    // sides. Sent samples start at bit 8 of the word, but parsed ones at bit 4, hence the shift by
    // 4 in the comparison.
    const uint32_t mask = bitsKept == 20 ? 0xFFFFF0u : 0xFFFFFFu;
    for (int c = 0; c < channels; c++) {
        const KvMxAudioChannel& ch = t.m_InCh[size_t(c)];
        ASSERT_TRUE(ch.m_Present) << c;
        for (int i = 0; i < ch.m_NumSamples; i++)
            ASSERT_EQ(uint32_t(ch.m_pSamples[i]) >> 4 & mask, RoundTripValue(c, first + i) & mask) << c << " " << i;
    }
}

TEST(MxAncParserTest, RoundTripsOverConsecutiveFrames)
{
    // SD audio packets carry 20 bits per sample, HD ones 24. Both buffer layouts and standards
    // with one and with several cadence entries are covered.
    const struct { int code; bool ref; int channels; int bits; } cases[] = {
        {KVAPI_VIDSTD_625I50, false, 4, 20},
        {KVAPI_VIDSTD_525I59_94, false, 16, 20},
        {KVAPI_VIDSTD_525I59_94, true, 8, 20},
        {KVAPI_VIDSTD_720P50, false, 16, 24},
        {KVAPI_VIDSTD_1080I50, true, 16, 24},
        {KVAPI_VIDSTD_1080I50, false, 8, 24},
        {KVAPI_VIDSTD_1080P50, false, 16, 24},
        {KVAPI_VIDSTD_1080P59_94, true, 16, 24},
        {KVAPI_VIDSTD_2160P50, false, 32, 24},  // one link of the quad link: 8 groups
    };
    for (const auto& c : cases) {
        // Puts the mode behind the code, because one standard occurs both with and without
        // reference mode.
        SCOPED_TRACE(c.code * 10 + c.ref);
        RoundTrip t(c.code, true, c.ref, c.channels);
        const bool sd = t.m_Props.GetFrameProps().IsSd();
        // SD has a single stream, given as -1. In HD, 2 is Y and 1 is C.
        const int stream = sd ? -1 : 2;
        t.AddPacket(0x61, 0x01, {0x101, 0x202, 0x303}, 12, 2, stream);
        if (!sd)
            t.AddPacket(0x62, 0x07, {0x111}, 13, 2, 1);
        // Two full turns of the cadence plus one frame: 11 frames for a cadence of five, 3 for a
        // cadence of one.
        const int frames = int(t.m_Props.GetFrameProps().GetAudioCadence().size()) * 2 + 1;
        for (int64_t f = 0; f < frames; f++) {
            SCOPED_TRACE(f);
            // Has to be read before Frame, which moves m_Sent on.
            const int64_t first = t.m_Sent;
            ASSERT_EQ(t.Frame(f, c.channels), KVAPI_OK);
            const auto p = t.Found(2, 0x61);
            ASSERT_EQ(p.size(), 1u);
            EXPECT_EQ(p[0].m_Line, 12);
            EXPECT_EQ(p[0].m_Stream, stream);
            // A parsed entry counts the whole packet: 3 flag words, DID, SDID, count, 3 data words
            // and the checksum make 10. The packet that was added counts data words only. Data
            // starts at index 6, so index 7 is the second word, 0x202.
            EXPECT_EQ(p[0].m_NumWords, 10);
            EXPECT_EQ(p[0].m_pPacket[7], 0x202);
            if (!sd) {
                const auto q = t.Found(2, 0x62);
                ASSERT_EQ(q.size(), 1u);
                EXPECT_EQ(q[0].m_Stream, 1);
                EXPECT_EQ(q[0].m_Sdid, 0x07);
            }
            const auto vpid = t.Found(2, 0x41);
            ASSERT_FALSE(vpid.empty());
            ExpectSamples(t, c.channels, first, c.bits);
            const auto& cadence = t.m_Props.GetFrameProps().GetAudioCadence();
            for (int ch = 0; ch < c.channels; ch++)
                ASSERT_EQ(t.m_InCh[size_t(ch)].m_NumSamples, cadence[size_t(f % int64_t(cadence.size()))].m_NumSamples);
            // The group's control values are checked for HD only. All four channels of the group
            // are active, so the mask is 0xF. The audio frame number counts from 1 within the
            // cadence: frame 7 of a five-frame cadence gives 7 % 5 + 1 = 3.
            if (!sd) {
                const MxAncParseGroup& g = t.m_ParseState.m_Groups[0];
                EXPECT_TRUE(g.m_ControlSeen);
                EXPECT_EQ(g.m_ActiveChannels, 0xF);
                EXPECT_EQ(g.m_SampleRate, 48000);
                EXPECT_EQ(g.m_AudioFrameNumber, int(f % int64_t(cadence.size())) + 1);
            }
        }
        // After two turns of the cadence every group is locked.
        EXPECT_TRUE(t.m_ParseState.m_Groups[0].m_CadenceLocked);
    }
}

TEST(MxAncParserTest, LevelBCarriesBothLinksAndFollowsTheIdentifier)
{
    RoundTrip t(KVAPI_VIDSTD_1080P50B, true, false, 32);
    // The input starts with the phase that fits odd frame numbers, so the first three frames need
    // no correction.
    t.m_In.m_LevelBPhase = 2;
    t.AddPacket(0x61, 0x01, {0x101}, 40, 2, 8);  // Y of link B
    // Steps by two to stay on odd numbers, because the expected phase depends on whether the frame
    // number is odd or even.
    for (int64_t f = 1; f <= 5; f += 2) {
        SCOPED_TRACE(f);
        const int64_t first = t.m_Sent;
        ASSERT_EQ(t.Frame(f, 32), KVAPI_OK);
        EXPECT_EQ(t.m_In.m_LevelBPhase, 2);
        ExpectSamples(t, 32, first, 24);
        for (int c = 0; c < 32; c++)
            ASSERT_EQ(t.m_InCh[size_t(c)].m_NumSamples, 960) << c;
        const auto p = t.Found(2, 0x61);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].m_Stream, 8);
        // Groups 0 to 3 belong to link A and 4 to 7 to link B, so group 4 shows that control
        // packets of the second link are read too.
        EXPECT_TRUE(t.m_ParseState.m_Groups[4].m_ControlSeen);
    }
    // The engine counts from minus the delay: frame -1 takes the parity of 1.
    ASSERT_EQ(t.Frame(-1, 32), KVAPI_OK);
    EXPECT_EQ(t.m_In.m_LevelBPhase, 2);
    for (int c = 0; c < 32; c++)
        ASSERT_EQ(t.m_InCh[size_t(c)].m_NumSamples, 960) << c;
    // Link A now on the even lines: the phase changes and the frame's channels are emptied.
    ASSERT_EQ(t.Frame(6, 32), KVAPI_OK);
    EXPECT_EQ(t.m_In.m_LevelBPhase, 1);
    for (int c = 0; c < 32; c++)
        ASSERT_EQ(t.m_InCh[size_t(c)].m_NumSamples, 0) << c;
}

TEST(MxAncParserTest, CadenceUnlocksOnADeviatingCount)
{
    RoundTrip t(KVAPI_VIDSTD_525I59_94, true, false, 4);
    // Ten frames are two turns of the five-frame cadence, enough to reach the lock that is
    // asserted next.
    for (int64_t f = 0; f < 10; f++)
        ASSERT_EQ(t.Frame(f, 4), KVAPI_OK);
    ASSERT_TRUE(t.m_ParseState.m_Groups[0].m_CadenceLocked);
    // Overrides the position that follows from the frame number. Frame 10 is at position 0 of the
    // cadence with 1602 samples, and audio frame number 2 makes the builder send the count of the
    // second position.
    t.m_Services[0].m_AudioFrameNumber = 2;  // 1601 samples where 1602 are due
    ASSERT_EQ(t.Frame(10, 4), KVAPI_OK);
    t.m_Services[0].m_AudioFrameNumber = 0;
    EXPECT_FALSE(t.m_ParseState.m_Groups[0].m_CadenceLocked);
}

TEST(MxAncParserTest, VbiLinesComeBackFromSdVanc)
{
    // VANC layout without audio: the two VBI lines and one packet are the contents to get back.
    RoundTrip t(KVAPI_VIDSTD_625I50, false, false, 0);
    t.m_Out.m_VidIndex1.m_Valid = true;
    t.m_Out.m_VidIndex1.m_Data[3] = 0xA5;
    KvMxTimecode tc;
    tc.m_Hours = 23;
    tc.m_Minutes = 59;
    tc.m_Seconds = 58;
    tc.m_Frames = 24;
    ASSERT_EQ(t.m_Out.m_Vitc1.SetTimecode(tc), KVAPI_OK);
    t.AddPacket(0x45, 0x04, {1, 2}, 10, 4, -1);
    ASSERT_EQ(t.Frame(0, 0), KVAPI_OK);
    EXPECT_TRUE(t.m_In.m_VidIndex1.m_Valid);
    EXPECT_EQ(t.m_In.m_VidIndex1.m_Line, 19);
    EXPECT_EQ(t.m_In.m_VidIndex1.m_Data[3], 0xA5);
    // The byte behind the one that was set must still be 0, which rules out a bit offset in the
    // decoding.
    EXPECT_EQ(t.m_In.m_VidIndex1.m_Data[4], 0);
    ASSERT_TRUE(t.m_In.m_Vitc1.m_Valid);
    EXPECT_EQ(t.m_In.m_Vitc1.m_Line, 9);
    EXPECT_EQ(t.m_In.m_Vitc1.m_Timecode.m_Hours, 23);
    EXPECT_EQ(t.m_In.m_Vitc1.m_Timecode.m_Frames, 24);
    const auto p = t.Found(4, 0x45);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].m_Line, 10);
    // VANC positions count from the start of the active line, so a packet at the very beginning
    // has 0.
    EXPECT_EQ(p[0].m_HorPos, 0);
}

// Hand-made SD HANC line: EAV, packets, blanking, SAV.
std::vector<uint16_t> SdHancLine(const std::vector<std::vector<uint16_t>>& packets, int savShift = 0)
{
    // 288 words of blanking, of which the EAV takes 4 and the SAV 4. The packets together must
    // therefore stay within 280 words, or the SAV would overwrite the last of them.
    std::vector<uint16_t> line(288, 0x200);
    const uint16_t trs[4] = {0x3FF, 0, 0, 0x2D8};
    std::copy(trs, trs + 4, line.begin());
    size_t at = 4;
    for (const auto& p : packets) {
        std::copy(p.begin(), p.end(), line.begin() + long(at));
        at += p.size();
    }
    const uint16_t sav[4] = {0x3FF, 0, 0, 0x2AC};
    std::copy(sav, sav + 4, line.begin() + 284 - savShift);
    // Meant for a shift of 1: the SAV then lies in words 283 to 286, and the last word of the line
    // is blanking instead of the end of the SAV.
    if (savShift > 0)
        line[287] = 0x200;
    return line;
}

TEST(MxAncParserTest, LineStructureErrorsAndFalseFlags)
{
    RoundTrip t(KVAPI_VIDSTD_625I50, true, false, 0);
    // A complete packet with one data word. The next one has no data and the deletion DID 0x80.
    const std::vector<uint16_t> ok{0, 0x3FF, 0x3FF, 0x161, 0x101, 0x101, 0x55, 0x0CC};
    const std::vector<uint16_t> del{0, 0x3FF, 0x3FF, 0x180, 0x101, 0x200, 0x0CC};
    // The count word 0x2FF announces 255 data words. Placed after the first packet and 200
    // blanking words it starts at word 212, and 6 + 255 + 1 words would reach far beyond the 288
    // of the line.
    const std::vector<uint16_t> tooLong{0, 0x3FF, 0x3FF, 0x162, 0x101, 0x2FF, 1, 2, 3};
    MxAncParseState& s = t.m_ParseState;
    ASSERT_EQ(s.BindFrame(t.m_In, t.m_Buf), KVAPI_OK);
    // Even when the line ends in an error, the good packet in front of the fault is recorded. A
    // caller that gets OUT_OF_SYNC must expect entries of that line in the list.
    const struct { std::vector<uint16_t> line; KVAPI_RESULT want; size_t recorded; } cases[] = {
        {SdHancLine({ok, del}), KVAPI_OK, 2},
        {SdHancLine({ok}, 1), KVAPI_E_OUT_OF_SYNC, 1},
        {SdHancLine({ok, std::vector<uint16_t>(200, 0x200), tooLong}), KVAPI_E_OUT_OF_SYNC, 1},
    };
    for (const auto& c : cases) {
        t.m_InCommon->m_AncToc[0].Clear();
        // SD has one interleaved stream, so there is no second pointer. The length is given in
        // symbols.
        EXPECT_EQ(t.m_Parser->ParseLine(s, c.line.data(), nullptr, 288), c.want);
        const auto& list = t.m_InCommon->m_AncToc[0].m_Hanc;
        ASSERT_EQ(list.size(), c.recorded);
        EXPECT_EQ(list[0].m_Did, 0x61);
        // Horizontal positions in HANC go on from the active line: 1440 active symbols, then the 4
        // words of the EAV.
        EXPECT_EQ(list[0].m_HorPos, 1440 + 4);
        if (c.recorded > 1) {
            EXPECT_TRUE(list[1].m_Delete);  // DID 0x80
        }
    }

    // An HD audio packet with DC 23 is a false flag: skipped, the parse goes on.
    RoundTrip hd(KVAPI_VIDSTD_1080I50, true, false, 0);
    ASSERT_EQ(hd.m_ParseState.BindFrame(hd.m_In, hd.m_Buf), KVAPI_OK);
    // 720 words per stream, 1440 symbols for both together, which is the length passed to
    // ParseLine below.
    std::vector<uint16_t> y(720, 0x040), c(720, 0x200);
    const uint16_t eav[8] = {0x3FF, 0, 0, 0x2D8, 0x204, 0x200, 0x200, 0x200};
    std::copy(eav, eav + 8, y.begin());
    std::copy(eav, eav + 8, c.begin());
    const uint16_t sav[4] = {0x3FF, 0, 0, 0x2AC};
    std::copy(sav, sav + 4, y.end() - 4);
    std::copy(sav, sav + 4, c.end() - 4);
    // An HD audio data packet has a fixed count of 24, so 0x17 = 23 cannot be a real one. The
    // packet is still filled up to its announced length of 6 + 23 + 1 = 30 words.
    std::vector<uint16_t> bad{0, 0x3FF, 0x3FF, 0x2E7, 0x101, 0x117};
    bad.resize(6 + 23 + 1, 0x200);
    std::copy(bad.begin(), bad.end(), c.begin() + 8);
    const std::vector<uint16_t> user{0, 0x3FF, 0x3FF, 0x161, 0x101, 0x200, 0x0CC};
    // The user packet follows directly at word 8 + 30 = 38 and must be the only one recorded, on
    // stream 1, which is C.
    std::copy(user.begin(), user.end(), c.begin() + 8 + long(bad.size()));
    EXPECT_EQ(hd.m_Parser->ParseLine(hd.m_ParseState, c.data(), y.data(), 1440), KVAPI_OK);
    const auto& list = hd.m_InCommon->m_AncToc[0].m_Hanc;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_Did, 0x61);
    EXPECT_EQ(list[0].m_Stream, 1);
    EXPECT_EQ(list[0].m_Line, 1);
}

TEST(MxAncParserTest, FlagSearchesAgree)
{
    CpuFeatures cpu;
    GetCpuFeatures(cpu);
    // The AVX2 function must not be called on a processor without it, as its instructions would
    // stop the program. The check is made again before each call below.
    if (!cpu.m_avx2)
        std::printf("the processor has no AVX2: the SSE2 search is compared with the scalar one only\n");
    // A fixed seed makes a failing length and offset come up again in the next run.
    std::mt19937 rng(83);
    // Runs one search over the words and collects the positions of its hits, so that different
    // searches can be compared by their results. It ends at the first call that finds nothing.
    const auto found = [](MxAncFlagSearch search, const std::vector<uint16_t>& v) {
        std::vector<long> at;
        const uint16_t* cur = v.data();
        const uint16_t* end = v.data() + v.size();
        while (cur < end) {
            if (!search(cur, end))
                break;
            at.push_back(cur - v.data());
            // The search leaves the cursor on the flag it found. Without this step the next call
            // would return the same flag for ever.
            cur++;
        }
        return at;
    };
    // Tries each place of the flag in each length from 3 to 79. Searches that compare blocks of
    // words can go wrong where a flag crosses two blocks or lies in the short rest at the end, and
    // these cases are all included.
    for (int len = 3; len < 80; len++)
        for (int offset = 0; offset + 3 <= len; offset++) {
            std::vector<uint16_t> v(static_cast<size_t>(len));
            // The filler runs from 0x010 to 0x3EF, so it can neither start a flag nor complete one
            // by chance.
            for (uint16_t& w : v)
                w = uint16_t(0x010 + rng() % 0x3E0);  // neither zero- nor ones-like
            v[size_t(offset)] = 0;
            v[size_t(offset) + 1] = 0x3FF;
            // The lowest two bits do not count, so any of 0x3FC to 0x3FF must be taken as the
            // third word.
            v[size_t(offset) + 2] = uint16_t(0x3FC + rng() % 4);
            // Where six words fit, about half of the runs get a second flag directly behind the
            // first, so that two flags can fall into one block.
            if (rng() % 2 && offset + 6 <= len) {
                v[size_t(offset) + 3] = 0;
                v[size_t(offset) + 4] = 0x3FE;
                v[size_t(offset) + 5] = 0x3FF;
            }
            // The scalar search is the reference. Its own results are checked against written-out
            // cases in the builder tests.
            const auto scalar = found(&MxAncBuilder::FindNextAncFlag, v);
            ASSERT_EQ(found(&FindNextAncFlagSse2, v), scalar) << len << " " << offset;
            if (cpu.m_avx2) {
                ASSERT_EQ(found(&FindNextAncFlagAvx2, v), scalar) << len << " " << offset;
            }
        }
}

} // namespace
