/*
 * Checks how embedded audio and ANC packets are turned into channels, status and services. The
 * first tests write subframe words into a prepared frame by hand and run only the audio
 * post-processing. The last one goes the whole way: an output frame is encoded into a HANC buffer,
 * an input frame decodes that same buffer, and post-processing finishes the samples. Parse and
 * build contexts are not created by the frames but lent by small row sides, which must outlive the
 * collections that point to them.
 */
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "Matrix/MxActionAnc.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"

namespace Kvapi::Test {
namespace {

using namespace Hlm1_0;

/// An input side that only lends its parse contexts.
class ContextInput : public IMxInputSide
{
public:
    KVAPI_RESULT BuildFrameTransfers(MxFrameImpl&, const std::vector<MxRowConfig*>&, std::vector<MxAction*>&,
                                     bool) override
    {
        return KVAPI_OK;
    }
    int32_t GetNumDecodeThreads() const override { return 1; }
    KVAPI_RESULT BuildDecodeActions(MxFrameImpl&, MxRowConfig&, std::vector<std::vector<MxAction*>>&) override
    {
        return KVAPI_OK;
    }
    // Hands out the address of the member, so a test can write control packet data into m_States
    // before the action runs and the action sees it.
    std::vector<MxAncParseState>* GetAncParseStates() override { return &m_States; }
    // One context to match the single decode thread reported above.
    std::vector<MxAncParseState> m_States = std::vector<MxAncParseState>(1);
};

// Answers with the same input side for any row index and with no output sides, which is enough for
// frames that only receive.
class ContextRows : public IMxRowSides
{
public:
    IMxInputSide* GetRowInputSide(int32_t) override { return &m_Input; }
    IMxOutputEncode* GetRowOutputEncode(int32_t) override { return nullptr; }
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t) override { return {}; }
    ContextInput m_Input;
};

/// One audio row of a standard, prepared for frame 0.
struct AudioFrame
{
    explicit AudioFrame(int code, int format = 0)
        : m_Props(KvVideoStandard{code, 0}, -1), m_Config(Row(format), m_Props)
    {
        // Gives the context four audio groups before anything runs; the control packet test fills
        // in the first of them.
        m_Rows.m_Input.m_States[0].m_Groups.resize(4);
        MxFrameDesc desc;
        desc.m_Rows = {{m_Config.m_P, 0}};
        desc.m_VidStd = KvVideoStandard{code, 0};
        m_Collection = std::make_unique<MxFrameCollection>(&m_Rows, 2, desc, nullptr);
        m_Collection->Prepare(0, 0);
    }
    // Static because it is called from the constructor's initialiser list, before m_Config exists.
    static KvMxRowConfig Row(int format)
    {
        KvMxRowConfig c;
        c.m_Enable = true;
        c.m_Audio.m_Enable = true;
        c.m_Audio.m_Default.m_Enable = true;
        c.m_Audio.m_Default.m_Format = format;
        return c;
    }
    MxFrameImpl& Frame() { return *m_Collection->m_Frames[0]; }
    KvMxAudioChannel& Channel(int i) { return Frame().m_Audio.m_Channels[size_t(i)]; }
    /// Subframe words carrying the status bits, a block start at the given sample.
    void Fill(int channel, const std::vector<uint8_t>& status, int blockStart, int count, bool flagStarts = true)
    {
        KvMxAudioChannel& c = Channel(channel);
        // In a void helper this assertion leaves Fill only, so the test goes on with the channel
        // untouched.
        ASSERT_GE(c.m_Capacity, count);
        c.m_Present = true;
        c.m_NumSamples = count;
        for (int i = 0; i < count; ++i) {
            // Position within the 192-bit status block. Adding 192 keeps it positive ahead of the
            // block: sample 0 with a start at 10 gives -10, then 182.
            const int bit = ((i - blockStart) % 192 + 192) % 192;
            uint32_t w = 0x00123450u;
            // Status bits are taken from the top of each byte and go into bit 30 of the word. For
            // the byte 0x85 these are positions 0, 5 and 7. Samples ahead of blockStart carry
            // none.
            if (i >= blockStart && (status[size_t(bit / 8)] & (0x80 >> (bit % 8))) != 0)
                w |= 0x40000000u;
            // Bit 3 marks a block start and returns every 192 samples: with a start at 10 and 300
            // samples it is set at 10 and 202.
            if (flagStarts && i >= blockStart && bit == 0)
                w |= 0x8;
            c.m_pSamples[i] = int32_t(w);
        }
    }
    KVAPI_RESULT Run()
    {
        // Each run uses a fresh action, so no Reset is needed between runs.
        MxActionAudioPostProc* a = new MxActionAudioPostProc;
        const KVAPI_RESULT r = a->Execute(Frame(), true);
        EXPECT_EQ(a->m_pDone->WaitTimeout(0), KVAPI_OK);
        a->Release();
        return r;
    }

    // Declared first so that it is destroyed last: the collection keeps working with these sides
    // until it is gone.
    ContextRows m_Rows;
    MxVidStdPropsSdi m_Props;
    HeldRowConfig m_Config;
    std::unique_ptr<MxFrameCollection> m_Collection;
};

// The 24 bytes hold the 192 bits of one block. In byte 0 the values used here differ in 0x40,
// which marks data that is not PCM (0xC5 against 0x85); the upper half of byte 1 is the channel
// mode.
std::vector<uint8_t> Status(uint8_t byte0, uint8_t byte1)
{
    std::vector<uint8_t> s(24, 0);
    s[0] = byte0;
    s[1] = byte1;
    s[2] = 0x2D;
    return s;
}

TEST(MxAudioPostProc, ChannelStatusCapture)
{
    AudioFrame hd(KVAPI_VIDSTD_1080I50);
    const std::vector<uint8_t> st = Status(0x85, 0x20);
    // A complete capture needs 192 samples from the block start, here 10 to 201, which fit into
    // the 300.
    hd.Fill(0, st, 10, 300);               // a block from sample 10
    hd.Fill(1, st, 10, 300, false);        // the pair's odd channel has no flags of its own
    hd.Fill(2, st, 0, 300, false);         // never a block start
    // 400 samples leave room for the restarted capture as well, which runs from 120 to 311.
    hd.Fill(3, st, 50, 400, false);
    hd.Channel(3).m_pSamples[50] |= 0x8;
    hd.Channel(3).m_pSamples[120] |= 0x8;  // a block start inside the capture restarts it
    ASSERT_EQ(hd.Run(), KVAPI_OK);
    EXPECT_TRUE(hd.Channel(0).m_ChanStatus.m_Valid);
    EXPECT_EQ(hd.Channel(0).m_ChanStatus.m_Data[0], 0x85);
    EXPECT_EQ(hd.Channel(0).m_ChanStatus.m_Data[1], 0x20);
    EXPECT_TRUE(hd.Channel(1).m_ChanStatus.m_Valid);
    EXPECT_EQ(hd.Channel(1).m_ChanStatus.m_Data[0], 0x85);
    EXPECT_FALSE(hd.Channel(2).m_ChanStatus.m_Valid);
    // Restarted at 120: bit 0 is the sample's bit, the rest follow the stream from there.
    EXPECT_TRUE(hd.Channel(3).m_ChanStatus.m_Valid);
    // Sample 120 lies 70 bits into the block that began at 50, so the first eight bits captured
    // come from status bytes 8 and 9. Both are zero, hence not 0x85.
    EXPECT_NE(hd.Channel(3).m_ChanStatus.m_Data[0], 0x85);
    // Format 0 keeps PCM channels, converted; a channel without status counts as PCM.
    EXPECT_EQ(uint32_t(hd.Channel(2).m_pSamples[5]), (0x00123450u << 4) & 0xFFFFFF00u);
    EXPECT_EQ(hd.Channel(2).m_NumSamples, 300);

    // SD: the odd channel does not borrow the even channel's block start.
    AudioFrame sd(KVAPI_VIDSTD_625I50);
    sd.Fill(0, st, 10, 300);
    sd.Fill(1, st, 10, 300, false);
    ASSERT_EQ(sd.Run(), KVAPI_OK);
    EXPECT_TRUE(sd.Channel(0).m_ChanStatus.m_Valid);
    EXPECT_FALSE(sd.Channel(1).m_ChanStatus.m_Valid);
}

TEST(MxAudioPostProc, FormatsKeepOrDropByPcm)
{
    const std::vector<uint8_t> pcm = Status(0x85, 0x00), data = Status(0xC5, 0x00);
    // Format 0 keeps only PCM and format 2 only other data, both converted; format 1 keeps either
    // kind as raw words. A dropped channel shows up as zero samples, not as an error.
    const struct { int format; bool nonPcm; bool wantKept; bool wantConverted; } cases[] = {
        {0, false, true, true}, {0, true, false, false}, {2, true, true, true}, {2, false, false, false},
        {1, true, true, false}, {1, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format * 10 + c.nonPcm);
        AudioFrame f(KVAPI_VIDSTD_1080I50, c.format);
        // 200 samples are just enough for one full status block, so the PCM decision rests on a
        // valid status.
        f.Fill(0, c.nonPcm ? data : pcm, 0, 200);
        // Has to be read before Run, which converts the samples in place.
        const int32_t raw = f.Channel(0).m_pSamples[3];
        ASSERT_EQ(f.Run(), KVAPI_OK);
        EXPECT_EQ(f.Channel(0).m_NumSamples, c.wantKept ? 200 : 0);
        if (c.wantKept) {
            EXPECT_EQ(f.Channel(0).m_pSamples[3],
                      c.wantConverted ? int32_t((uint32_t(raw) << 4) & 0xFFFFFF00u) : raw);
        }
    }
}

TEST(MxAudioPostProc, ServicesFromStatusOrControlPackets)
{
    // Status with channel mode 2 (mono): a one-channel service of type 1.
    AudioFrame mono(KVAPI_VIDSTD_1080I50);
    mono.Fill(0, Status(0x85, 0x20), 0, 200);
    mono.Fill(1, Status(0x85, 0x20), 0, 200);
    ASSERT_EQ(mono.Run(), KVAPI_OK);
    const KvMxAudioService& m0 = mono.Frame().m_Audio.m_Services[0];
    EXPECT_EQ(m0.m_Type, 1);
    EXPECT_EQ(m0.m_ChannelIdx, std::vector<int32_t>{0});
    EXPECT_TRUE(m0.m_Complete);
    EXPECT_EQ(m0.m_SampleRate, 48000);
    // The mono mode keeps the pair apart: channel 1 gets a service of its own and is not merged
    // into service 0.
    EXPECT_EQ(mono.Frame().m_Audio.m_Services[1].m_ChannelIdx, std::vector<int32_t>{1});
    EXPECT_EQ(mono.Channel(1).m_ServiceIndex, 1);

    // Neither status nor control packet: stereo pairs at 48 kHz, 24 bits in HD, 20 in SD.
    for (int code : {KVAPI_VIDSTD_1080I50, KVAPI_VIDSTD_625I50}) {
        SCOPED_TRACE(code);
        AudioFrame f(code);
        // Without a block start, and with fewer than 192 samples, no status can be captured, so
        // the defaults have to apply.
        f.Fill(0, Status(0, 0), 0, 100, false);
        f.Fill(1, Status(0, 0), 0, 100, false);
        ASSERT_EQ(f.Run(), KVAPI_OK);
        const KvMxAudioService& s = f.Frame().m_Audio.m_Services[0];
        EXPECT_EQ(s.m_Type, 2);
        EXPECT_EQ(s.m_ChannelIdx, (std::vector<int32_t>{0, 1}));
        // Counted over the whole service: two channels of 100 samples.
        EXPECT_EQ(s.m_NumSamples, 200);
        EXPECT_EQ(s.m_SampleRate, 48000);
        EXPECT_EQ(s.m_SampleSize, code == KVAPI_VIDSTD_625I50 ? 20 : 24);
        EXPECT_TRUE(s.m_Complete);
        // Channels 2.. are not present: no service index.
        EXPECT_EQ(f.Channel(2).m_ServiceIndex, -1);
    }

    // A control packet with three active channels: one service gathers three channels,
    // and takes the packet's rate and audio frame number.
    AudioFrame ctl(KVAPI_VIDSTD_1080I50);
    // The context is filled by hand in place of a decoded control packet, and this has to happen
    // before Run.
    MxAncParseGroup& g = ctl.m_Rows.m_Input.m_States[0].m_Groups[0];
    g.m_ControlSeen = 1;
    // One bit for each channel: 0x7 stands for channels 0, 1 and 2.
    g.m_ActiveChannels = 0x7;
    g.m_SampleRate = 44100;
    g.m_AudioFrameNumber = 1;
    for (int c = 0; c < 3; ++c)
        ctl.Fill(c, Status(0, 0), 0, 50, false);
    ASSERT_EQ(ctl.Run(), KVAPI_OK);
    const KvMxAudioService& s = ctl.Frame().m_Audio.m_Services[0];
    // The type stays 2 although three channels are gathered, so the channel count must be taken
    // from m_ChannelIdx.
    EXPECT_EQ(s.m_Type, 2);
    EXPECT_EQ(s.m_ChannelIdx, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(s.m_SampleRate, 44100);
    EXPECT_EQ(s.m_AudioFrameNumber, 1);
    EXPECT_TRUE(s.m_Complete);
}

TEST(MxAudioPostProc, FailedPrerequisiteClearsTheAudioFlag)
{
    AudioFrame f(KVAPI_VIDSTD_1080I50);
    f.Frame().m_HasAudio = true;
    auto* a = new MxActionAudioPostProc;
    // Execute answers KVAPI_OK although the prerequisite failed; the failure is found in m_Result
    // and in the cleared flag. A caller that checks only the return value would miss it.
    EXPECT_EQ(a->Execute(f.Frame(), false), KVAPI_OK);
    EXPECT_EQ(a->m_Result, KVAPI_E_INVALID_BUF);
    EXPECT_FALSE(f.Frame().m_HasAudio);
    a->Release();
}

} // namespace
} // namespace Kvapi::Test

namespace Kvapi::Test {
namespace {

/// An encode stage that lends its build contexts.
class ContextEncode : public IMxOutputEncode
{
public:
    int32_t GetNumThreads() const override { return 1; }
    std::vector<MxAncBuildState>* GetAncBuildStates() override { return &m_States; }
    std::vector<MxAncBuildState> m_States = std::vector<MxAncBuildState>(1);
};

// The counterpart of ContextRows: it lends an encode stage and no input side, for frames that only
// send.
class SendRows : public IMxRowSides
{
public:
    IMxInputSide* GetRowInputSide(int32_t) override { return nullptr; }
    IMxOutputEncode* GetRowOutputEncode(int32_t) override { return &m_Encode; }
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t) override { return {}; }
    ContextEncode m_Encode;
};

TEST(MxAncActions, EncodedFrameDecodesToItsPacketsAndSamples)
{
    const KvVideoStandard std{KVAPI_VIDSTD_1080I50, 0};
    const MxVidStdPropsSdi props(std, -1);
    KvMxRowConfig out;
    out.m_Enable = true;
    out.m_Audio.m_Enable = true;
    out.m_Audio.m_Default.m_Mode = 0;
    out.m_Audio.m_Default.m_Format = 0;
    out.m_Aux.m_Enable = true;
    out.m_Aux.m_Anc.m_Mode = 0;
    KvMxRowConfig in;
    in.m_Enable = true;
    in.m_Audio.m_Enable = true;
    in.m_Audio.m_Default.m_Enable = true;
    in.m_Audio.m_Default.m_Mode = 0;
    in.m_Aux.m_Enable = true;
    in.m_Aux.m_Anc.m_Enable = true;
    HeldRowConfig outConfig(out, props), inConfig(in, props);
    SendRows sendRows;
    ContextRows recvRows;
    MxFrameDesc od, id;
    od.m_Rows = {{outConfig.m_P, 0}};
    id.m_Rows = {{inConfig.m_P, 1}};
    od.m_VidStd = id.m_VidStd = std;
    MxFrameCollection oc(&sendRows, 2, od, nullptr), ic(&recvRows, 2, id, nullptr);

    const MxFramePropsSdi& geo = props.GetFrameProps();
    // One buffer serves both directions: the encoder allocates and fills it, and the decoder is
    // given the same buffer and parses what is there.
    auto* buf = new MxDataBufAnc;
    ASSERT_EQ(buf->ConfigureHanc(KvMxVancProps(YUV422P2_16B, geo.GetNumSymsHanc(true) / 2, geo.CountLines(), 1), -1),
              KVAPI_OK);
    MxFrameImpl& of = *oc.m_Frames[0];
    MxFrameImpl& inf = *ic.m_Frames[0];
    auto* enc = new MxActionAncEnc(of);
    enc->SetBuffer(buf);
    ASSERT_EQ(enc->AllocBuffer(of), KVAPI_OK);
    MxActionAncDec* dec = MxActionAncDec::Create(inf);
    ASSERT_NE(dec, nullptr);
    dec->SetBufferRegistered(buf);
    // Gives up the creation reference; from here on the buffer is reached only through the two
    // actions.
    MxReleaseRef(buf);
    auto* post = new MxActionAudioPostProc;

    // The values use bits above the low eight, so the comparison with 0x202 further down also
    // shows that those bits survive the round trip.
    uint16_t words[3] = {0x101, 0x202, 0x103};
    int64_t sent = 0;
    for (int64_t frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        oc.Prepare(frame, 0);
        ic.Prepare(frame, 0);
        KvMxAncPacket p;
        p.m_Did = 0x51;
        p.m_Sdid = 0x07;
        p.m_Line = 12;
        p.m_NumWords = 3;
        p.m_pData = words;
        ASSERT_EQ(of.AddAncPacket(p, 2, 2, -1), KVAPI_OK);
        // The sample count is asked of the frame in each pass and not fixed here, since it belongs
        // to the frame number just prepared.
        const int n = of.m_Audio.m_Channels[0].m_NumSamplesFrame;
        for (int c = 0; c < 2; ++c) {
            KvMxAudioChannel& ch = of.m_Audio.m_Channels[size_t(c)];
            ch.m_NumSamples = n;
            ch.m_ChanStatus.m_Valid = true;
            ch.m_ChanStatus.m_Data[0] = 0x85;
            // The value sits in the upper 24 bits because the decoded samples have a clear low
            // byte. It rises by 7 per sample and differs by 1 between the channels, so swaps and
            // gaps are caught: in the first frame, sample 3 of channel 1 is 22 << 8 = 0x1600.
            for (int i = 0; i < n; ++i)
                ch.m_pSamples[i] = int32_t(uint32_t((sent + i) * 7 + c) << 8);
        }
        KvMxAudioService& svc = of.m_Audio.m_Services[0];
        svc.m_Complete = true;
        svc.m_ChannelIdx = {0, 1};
        // Clears the events of the previous frame before the actions are used again.
        enc->Reset();
        dec->Reset();
        EXPECT_EQ(enc->Execute(of, true), KVAPI_OK);
        EXPECT_EQ(dec->Execute(inf, true), KVAPI_OK);
        // Checked apart from the return value, which is KVAPI_OK even when the decoder was told
        // its prerequisite failed.
        EXPECT_EQ(dec->m_Result, KVAPI_OK);
        post->Reset();
        post->m_Prereqs = {dec};
        // WaitPrereqs runs while the argument is evaluated, so post-processing starts only once
        // the decoder's event is set, and it learns whether the decoder succeeded.
        EXPECT_EQ(post->Execute(inf, post->WaitPrereqs()), KVAPI_OK);
        KvMxAncPacket got[4];
        // Goes in as the room in got and comes back as the number of packets found. The filter on
        // 0x51 keeps the audio packets of the same buffer out of it.
        int32_t count = 4;
        ASSERT_EQ(inf.GetAncPackets(0x51, -1, got, count, 2, -1, -1, -1, -1), KVAPI_OK);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(got[0].m_Line, 12);
        EXPECT_EQ(got[0].m_Sdid, 0x07);
        ASSERT_EQ(got[0].m_NumWords, 3);
        EXPECT_EQ(got[0].m_pData[1], 0x202);
        for (int c = 0; c < 2; ++c) {
            const KvMxAudioChannel& ch = inf.m_Audio.m_Channels[size_t(c)];
            EXPECT_TRUE(ch.m_Present);
            EXPECT_TRUE(ch.m_ChanStatus.m_Valid);
            EXPECT_EQ(ch.m_ServiceIndex, 0);
            ASSERT_EQ(ch.m_NumSamples, n);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(uint32_t(ch.m_pSamples[i]), uint32_t((sent + i) * 7 + c) << 8) << i;
        }
        // Moved on only after the comparison, which needs the same starting value as the samples
        // that were sent.
        sent += n;
    }

    // A failed prerequisite clears both frame flags; a frame without contexts is internal.
    inf.m_HasAudio = inf.m_HasAux = true;
    dec->Reset();
    EXPECT_EQ(dec->Execute(inf, false), KVAPI_OK);
    EXPECT_EQ(dec->m_Result, KVAPI_E_INVALID_BUF);
    EXPECT_FALSE(inf.m_HasAudio || inf.m_HasAux);
    enc->Reset();
    // The input frame's sides lend no encode stage, so there is no build context for this run. The
    // event is still set afterwards, which keeps waiting actions from hanging.
    EXPECT_EQ(enc->Execute(inf, true), KVAPI_E_INTERNAL);
    EXPECT_EQ(enc->m_pDone->WaitTimeout(0), KVAPI_OK);
    enc->Release();
    dec->Release();
    post->Release();
}

} // namespace
} // namespace Kvapi::Test
