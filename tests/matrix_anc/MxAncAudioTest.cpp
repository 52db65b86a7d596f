// Embedded audio: the sample schedule on the video clock, SD packets decoded by the test's
// own ST 272 reading, HD packets with their ECC against a polynomial division, control
// packets, silent and idle channels, and the guards on channel memory.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <vector>

#include "../matrix_public/MatrixFrameFixture.h"
#include "KvMxVideoProps.h"
#include "KvapiVidStd.h"
#include "Matrix/MxAncBuilder.h"
#include "Matrix/MxAncToc.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxVidStdPropsSdi.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// 24-bit test value of sample i of channel c.
uint32_t AudioValue(int c, int i)
{
    // The mask makes the ramp wrap, for channel 0 from i = 1360 on (1360 * 12345 + 5 = 16789205,
    // above 0xFFFFFF), so the top bits get exercised as well.
    return uint32_t(i * 12345 + c * 777 + 5) & 0xFFFFFF;
}

// A frame with audio channel buffers, one service and a HANC buffer, built with audio on.
struct AudioRig
{
    // channels lists what the service carries; numChannels is how many channel buffers the frame
    // offers, which may be fewer than a group of four needs.
    AudioRig(int code, std::vector<int> channels, int numChannels = 16)
        : m_Props(KvVideoStandard{code, 0}), m_Frame(&m_Collection, 0, KvVideoStandard{code, 0}, -1)
    {
        m_Frame.AddFrameData(m_Common);
        m_Config.m_Audio.m_Enable = true;
        m_Row = new MxRowConfig(m_Config);
        m_Row->AddRef();  // the frame's reference
        m_Frame.m_pRowConfig = m_Row;
        // Sized once and not changed afterwards: the audio buffers are given the addresses of
        // these elements.
        m_Channels.resize(size_t(numChannels));
        m_Samples.resize(size_t(numChannels), std::vector<int32_t>(4000));
        for (int c = 0; c < numChannels; c++) {
            KvMxAudioChannel& ch = m_Channels[size_t(c)];
            ch.m_Index = c;
            ch.m_pSamples = m_Samples[size_t(c)].data();
            // Matches the 4000 entries of m_Samples and leaves room above the 1920 samples of a
            // frame.
            ch.m_Capacity = 4000;
            auto* buf = new MxDataBufAudio(&ch);
            buf->m_ChannelCfg.m_Mode = 0;
            buf->m_ChannelCfg.m_Format = 0;
            m_Common->m_AudioBufs.push_back(buf);
        }
        KvMxAudioService service;
        service.m_Complete = true;
        service.m_ChannelIdx = channels;
        m_Services.Resize(1);
        m_Services[0] = service;
        // 48000 / 25 = 1920 samples fill one frame at 25 frames per second.
        for (int c : channels)
            Fill(c, 1920);
    }
    // Build must have run by now, since m_Buf is created there and released here without a test.
    ~AudioRig()
    {
        for (MxDataBufAudio* b : m_Common->m_AudioBufs)
            b->Release();
        // Leaves the frame data without pointers to the buffers just released.
        m_Common->m_AudioBufs.clear();
        m_Buf->Release();
        m_Row->Release();
    }
    void Fill(int c, int n)
    {
        KvMxAudioChannel& ch = m_Channels[size_t(c)];
        // The 24-bit value sits in the upper bits of the 32-bit sample. The 0x5A below it must not
        // show up in any packet.
        for (int i = 0; i < n; i++)
            ch.m_pSamples[i] = int32_t(AudioValue(c, i) << 8 | 0x5A);  // low byte ignored
        // Replaces the count, so a second Fill with a smaller n shortens the channel although
        // older samples remain behind it.
        ch.m_NumSamples = n;
        ch.m_ChanStatus.m_Valid = true;
        ch.m_ChanStatus.m_Data[0] = 0x85;
    }
    // One frame into HANC lines of fixed pitch (two planes in HD).
    KVAPI_RESULT Build(int64_t frameNumber)
    {
        m_Frame.m_FrameNumber = frameNumber;
        // Buffer and builder are made for the first frame and kept. m_State lives on as well,
        // which lets the block numbers run on from frame to frame.
        if (m_Buf == nullptr) {
            m_Buf = new MxDataBufAnc();
            const bool hd = !m_Props.GetFrameProps().IsSd();
            const int width = m_Props.GetFrameProps().GetNumSymsHanc(true) / 2;
            EXPECT_EQ(m_Buf->ConfigureHanc(KvMxVancProps(hd ? YUV422P2_16B : UYVY422_16B, width,
                                                        m_Props.GetFrameProps().CountLines(), 1), -1), KVAPI_OK);
            EXPECT_EQ(m_Buf->AllocFromFrame(m_Frame), KVAPI_OK);
            m_Builder = MxAncBuilder::Create(m_Props.GetFrameProps());
        }
        const KVAPI_RESULT r = m_State.BeginFrame(m_Frame, m_Buf, &m_Common->m_AncToc[0], &m_Common->m_AudioBufs,
                                                  &m_Services, nullptr);
        if (KvapiFailed(r))
            return r;
        return m_Builder->Build(m_State);
    }
    // In HD, stream 0 is luma with the control packets and stream 1 chroma with the audio. SD has
    // stream 0 alone.
    const uint16_t* Stream(int s) const { return reinterpret_cast<const uint16_t*>(m_Buf->m_Planes[s].m_pData); }
    // Words of one line within one plane, which is also the distance between lines in Stream.
    int PerLine() const { return m_Buf->m_NumSymsPerLine / m_Buf->m_NumPlanes; }

    // Members are built in this order: the collection before the frame that points to it, and the
    // frame before the common data that is given its address.
    MxVidStdPropsSdi m_Props;
    TestFrameCollection m_Collection;
    TestFrame m_Frame;
    TestCommonData* m_Common = new TestCommonData(&m_Frame);
    KvMxRowConfig m_Config;
    MxRowConfig* m_Row;
    std::vector<KvMxAudioChannel> m_Channels;
    std::vector<std::vector<int32_t>> m_Samples;
    KvFixedVector<KvMxAudioService> m_Services;
    MxDataBufAnc* m_Buf = nullptr;
    std::unique_ptr<MxAncBuilder> m_Builder;
    MxAncBuildState m_State;
};

// Packets of one DID found in a line, each as its words.
std::vector<std::vector<uint16_t>> PacketsOf(const uint16_t* line, int words, int did)
{
    std::vector<std::vector<uint16_t>> out;
    const uint16_t* cur = line;
    const uint16_t* end = line + words;
    while (cur < end) {
        // The search moves cur itself. When it finds nothing short of the end, cur must still be
        // stepped on, or the loop would not finish.
        if (!MxAncBuilder::FindNextAncFlag(cur, end)) {
            if (cur < end)
                cur++;
            continue;
        }
        // The shortest packet has 7 words: three for the flag, then DID, block number, data count
        // and checksum.
        if (end - cur < 7)
            break;
        // The low 8 bits hold the data count; the parity bits above them are masked off.
        const int n = (cur[5] & 0xFF) + 7;
        if ((cur[3] & 0xFF) == did)
            out.emplace_back(cur, cur + std::min<int64_t>(n, end - cur));
        // Steps over the flag only, so a second flag inside the packet's data would be found too.
        // A packet that overruns the line was copied up to the line's end, and the size checks of
        // the callers expose it.
        cur += 3;
    }
    return out;
}

TEST(MxAncAudioTest, ScheduleFollowsTheVideoClock)
{
    const struct { int code; int clocksPerLine; double clocksPerSample, offset; int line1; } cases[] = {
        {KVAPI_VIDSTD_625I50, 864, 281.25, 280.25, 3},
        {KVAPI_VIDSTD_1080I50, 2640, 1546.875, 1545.875, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const MxVidStdPropsSdi props(KvVideoStandard{c.code, 0});
        MxAncBuildState s;
        ASSERT_EQ(s.Configure(props, nullptr, 0, true), KVAPI_OK);
        MxAncAudioGroupState& g = s.m_AudioGroups[0];
        // Clocks per sample are the luma clock over 48 kHz: 13500000 / 48000 = 281.25 and 74250000
        // / 48000 = 1546.875. A line of 864 clocks has room for 3 whole sample periods, one of
        // 2640 clocks for 1, as in line1.
        EXPECT_EQ(g.m_ClocksPerLine, c.clocksPerLine);
        EXPECT_DOUBLE_EQ(g.m_ClocksPerSample, c.clocksPerSample);
        EXPECT_DOUBLE_EQ(g.m_StartOffset, c.offset);
        // Set by hand so that StartFrame works from a known place in the cadence.
        g.m_CadencePos = 1;
        g.StartFrame(1, props.GetFrameProps());
        EXPECT_EQ(g.m_SamplesLeft, 1920);
        EXPECT_EQ(MxAncBuilder::SamplesForLine(g, props.GetFrameProps()), c.line1);
    }
}

TEST(MxAncAudioTest, SdPacketsCarryTwentyBitsOfEverySampleAndRunTheBlockNumber)
{
    AudioRig rig(KVAPI_VIDSTD_625I50, {0, 1, 2, 3});
    ASSERT_EQ(rig.Build(0), KVAPI_OK);
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<int> dbns;
    int firstLineSets = -1;
    for (int line = 1; line <= 625; line++) {
        // Lines count from 1 and are 288 words apart: (864 - 720) * 2 blanking words in 625-line
        // SD.
        const auto packets = PacketsOf(rig.Stream(0) + (line - 1) * 288, 288, 0xFF);
        if (line == 7 || line == 320) {
            EXPECT_TRUE(packets.empty()) << line;  // the line after a switching line
        }
        for (const auto& p : packets) {
            // DID 0xFF has eight set bits, so parity bit 8 is 0 and bit 9, its inverse, is 1.
            ASSERT_EQ(p[3], 0x2FF);
            dbns.push_back(p[4] & 0xFF);
            // A set is one sample for each of four channels at three words each, 12 words in all.
            const int sets = (p[5] & 0xFF) / 12;
            ASSERT_GE(sets, 1);
            ASSERT_LE(sets, 4);
            ASSERT_EQ(int(p.size()), 7 + 12 * sets);
            // 0x224 carries the count 0x24 = 36, which is 3 sets of 12.
            if (line == 1 && firstLineSets < 0) {
                firstLineSets = sets;
                EXPECT_EQ(p[5], 0x224);
            }
            for (int set = 0; set < sets; set++) {
                // Block starts every 192 samples; the flag accumulates into channels 1 and 3.
                const int blockStart = got[0].size() % 192 == 0 ? 1 : 0;
                // blockStart was taken before channel 0 grew, so the four channels of a set are
                // held to the same flag.
                for (int k = 0; k < 4; k++) {
                    const uint16_t* w = &p[size_t(6 + set * 12 + k * 3)];
                    for (int part = 0; part < 3; part++)
                        ASSERT_EQ((w[part] >> 9 & 1), ((w[part] >> 8 & 1) ^ 1));
                    // Nine bits from each word form 27: bit 0 block start, bits 1 and 2 the
                    // channel, bits 3 to 22 the audio, then the status bits and parity in bit 26.
                    const uint32_t word = uint32_t(w[0] & 0x1FF) | uint32_t(w[1] & 0x1FF) << 9 | uint32_t(w[2] & 0x1FF) << 18;
                    ASSERT_EQ(std::popcount(word) % 2, 0);
                    ASSERT_EQ(int(word >> 1 & 3), k);
                    ASSERT_EQ(int(word & 1), blockStart) << line;
                    got[size_t(k)].push_back(word >> 3 & 0xFFFFF);
                }
            }
        }
    }
    EXPECT_EQ(firstLineSets, 3);
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(got[size_t(k)].size(), 1920u);
        // SD packets drop the lowest 4 of the 24 bits.
        for (int i = 0; i < 1920; i++)
            ASSERT_EQ(got[size_t(k)][size_t(i)], AudioValue(k, i) >> 4) << k << " " << i;
    }
    // Block numbers run 1..255 and wrap to 1.
    ASSERT_GT(dbns.size(), 300u);
    EXPECT_EQ(dbns[0], 1);
    for (size_t i = 1; i < dbns.size(); i++)
        ASSERT_EQ(dbns[i], dbns[i - 1] == 255 ? 1 : dbns[i - 1] + 1) << i;
    // The next frame goes on counting.
    const int last = dbns.back();
    ASSERT_EQ(rig.Build(1), KVAPI_OK);
    const auto next = PacketsOf(rig.Stream(0), 288, 0xFF);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next[0][4] & 0xFF, last == 255 ? 1 : last + 1);
}

// The test's own ECC: per bit position, remainder of M(x) x^6 by x^6+x^5+x^3+x^2+x+1.
std::vector<uint16_t> EccByDivision(const uint16_t* words)
{
    // One entry per ECC word, 8 bits each and without parity. Bits 8 and 9 of the input words do
    // not enter.
    std::vector<uint16_t> ecc(6, 0);
    for (int bit = 0; bit < 8; bit++) {
        uint64_t m = 0;
        // Word 0 is the highest power, x^23, and word 23 the lowest.
        for (int i = 0; i < 24; i++)
            m |= uint64_t(words[i] >> bit & 1) << (23 - i);
        m <<= 6;
        // Long division from x^29 down to x^6. 0x6F is binary 1101111, the polynomial above; what
        // stays in bits 0 to 5 is the remainder.
        for (int d = 29; d >= 6; d--)
            if (m >> d & 1)
                m ^= uint64_t(0x6F) << (d - 6);
        // The x^5 coefficient goes to ECC word 0 and the constant term to word 5.
        for (int k = 0; k < 6; k++)
            ecc[size_t(k)] |= uint16_t((m >> (5 - k) & 1) << bit);
    }
    return ecc;
}

TEST(MxAncAudioTest, HdPacketWorkedExampleAndEccForms)
{
    const MxVidStdPropsSdi props(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    MxHdAncBuilder b(props.GetFrameProps());
    MxAncBuildState s;
    ASSERT_EQ(s.Configure(props, nullptr, 0, true), KVAPI_OK);
    MxAncAudioGroupState& g = s.m_AudioGroups[0];
    // With the line ending at clock 2640, a sample due at clock 0 lies right at its start, so both
    // clock words carry 0.
    g.m_NextClock = 0;
    g.m_EolClock = 2640;
    uint16_t w[31] = {};
    uint16_t* cur = w;
    b.WriteAudioPacket(cur, s, g);
    // The 31 words are flag (3), DID, block number, count 0x18 = 24, two clock words, four words
    // for each of four channels, six ECC words and the checksum. No channel has data, so each
    // sends the idle sample.
    const std::vector<uint16_t> want{0x000, 0x3FF, 0x3FF, 0x2E7, 0x101, 0x218, 0x200, 0x200,
                                     0x200, 0x200, 0x200, 0x290, 0x200, 0x200, 0x200, 0x290,
                                     0x200, 0x200, 0x200, 0x290, 0x200, 0x200, 0x200, 0x290,
                                     0x2FF, 0x101, 0x1E6, 0x26F, 0x2FF, 0x176, 0x0CC};
    EXPECT_EQ(std::vector<uint16_t>(w, w + 31), want);
    EXPECT_EQ(g.m_Dbn, 2);
    // Clock phase 100 on its own line; phase 0x123 carried from the line before.
    g.m_NextClock = 2640 + 100;
    g.m_EolClock = 2 * 2640;
    cur = w;
    b.WriteAudioPacket(cur, s, g);
    EXPECT_EQ(w[6], 0x164);
    EXPECT_EQ(w[7], 0x200);
    // Clock 291 lies before the line's start at 2640, so it belongs to the previous line. Its low
    // byte 0x23 goes into word 6; word 7 holds the upper part 0x1 plus bit 4, which marks the
    // carried sample.
    g.m_NextClock = 0x123;
    cur = w;
    b.WriteAudioPacket(cur, s, g);
    EXPECT_EQ(w[6], 0x123);
    EXPECT_EQ(w[7], 0x211);

    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(82);
    for (int n = 0; n < 200; n++) {
        uint16_t words[24];
        // Ten random bits per word: the result must not depend on bits 8 and 9, which the division
        // ignores.
        for (uint16_t& x : words)
            x = uint16_t(rng() & 0x3FF);
        const uint64_t reg = MxAncBuilder::ComputeAudioEcc(words, words + 24);
        const auto div = EccByDivision(words);
        // The register packs the six ECC words one per byte, word 0 lowest.
        for (int k = 0; k < 6; k++)
            ASSERT_EQ(uint16_t(reg >> (8 * k) & 0xFF), div[size_t(k)]) << n << " " << k;
    }
    EXPECT_EQ(MxAncBuilder::ComputeAudioEcc(w, w), 0u);
}

TEST(MxAncAudioTest, HdFrameDataControlSilenceAndIdleSamples)
{
    // Channels 2 and 3 belong to the same group of four but not to the service, so they are sent
    // as silence.
    AudioRig rig(KVAPI_VIDSTD_1080I50, {0, 1});
    rig.Fill(1, 100);  // runs out after 100 samples
    ASSERT_EQ(rig.Build(0), KVAPI_OK);
    const int per = rig.PerLine();
    std::vector<std::vector<uint32_t>> got(4);
    int controls = 0;
    for (int line = 1; line <= 1125; line++) {
        SCOPED_TRACE(line);
        const auto ctl = PacketsOf(rig.Stream(0) + (line - 1) * per, per, 0xE3);
        if (line == 9 || line == 571) {
            ASSERT_EQ(ctl.size(), 1u);
            // After the header come the frame number 0x201, the rate word 0x200 and the active
            // channels 0x203, with bits 0 and 1 set for channels 0 and 1.
            EXPECT_EQ(ctl[0], (std::vector<uint16_t>{0x000, 0x3FF, 0x3FF, 0x1E3, 0x200, 0x10B, 0x201, 0x200, 0x203,
                                                     0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x0CC}));
            controls++;
        } else {
            ASSERT_TRUE(ctl.empty());
        }
        EXPECT_TRUE(PacketsOf(rig.Stream(0) + (line - 1) * per, per, 0xE7).empty());  // no audio on Y
        for (const auto& p : PacketsOf(rig.Stream(1) + (line - 1) * per, per, 0xE7)) {
            ASSERT_EQ(p.size(), 31u);
            std::vector<uint16_t> ecc;
            for (int k = 24; k < 30; k++) {
                ASSERT_EQ(p[size_t(k)], MxAncWords::ParityWord(p[size_t(k)]));
                ecc.push_back(p[size_t(k)] & 0xFF);
            }
            // The ECC covers words 0 to 23, flag and header included.
            ASSERT_EQ(ecc, EccByDivision(p.data()));
            for (int k = 0; k < 4; k++) {
                uint32_t a = 0;
                // Puts the sample together from the low 8 bits of four words, lowest first.
                for (int b = 0; b < 4; b++)
                    a |= uint32_t(p[size_t(8 + 4 * k + b)] & 0xFF) << (8 * b);
                got[size_t(k)].push_back(a);
            }
        }
    }
    EXPECT_EQ(controls, 2);
    ASSERT_EQ(got[0].size(), 1920u);
    for (int i = 0; i < 1920; i++) {
        const uint32_t a0 = got[0][size_t(i)];
        // Unlike SD, the full 24 bits travel, in bits 4 to 27.
        ASSERT_EQ(a0 >> 4 & 0xFFFFFF, AudioValue(0, i)) << i;
        // Parity runs over bits 4 to 31; the block flag and its neighbours in bits 0 to 3 are left
        // out.
        ASSERT_EQ(std::popcount(a0 & 0xFFFFFFF0u) % 2, 0);
        ASSERT_EQ(a0 & 8, i % 192 == 0 ? 8u : 0u);  // block start on channel 0 ...
        ASSERT_EQ(got[1][size_t(i)] & 8, 0u);  // ... not on channel 1
        if (i >= 100) {
            ASSERT_EQ(got[1][size_t(i)], 0x90000000u) << i;  // the idle sample 0x200 0x200 0x200 0x290
        }
        // The mask keeps the audio and bit 28, which marks the sample as not valid. The three bits
        // above are not compared.
        ASSERT_EQ(got[2][size_t(i)] & 0x1FFFFFF0u, 1u << 28) << i;  // silence marked not valid
    }
    // The silent channels' buffers got zeros, the count and a default channel status.
    const KvMxAudioChannel& silent = rig.m_Channels[3];
    EXPECT_EQ(silent.m_NumSamples, 1920);
    EXPECT_EQ(silent.m_pSamples[0], 0);
    ASSERT_TRUE(silent.m_ChanStatus.m_Valid);
    int32_t rate = 0, size = 0, aux = -1;
    bool pcm = false;
    EXPECT_EQ(silent.m_ChanStatus.GetSampleRate(rate), KVAPI_OK);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(silent.m_ChanStatus.GetWordLength(size, aux), KVAPI_OK);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(silent.m_ChanStatus.IsPcm(pcm), KVAPI_OK);
    EXPECT_TRUE(pcm);
    EXPECT_EQ(silent.m_ChanStatus.m_Data[0] & 0x80, 0x80);
    // The last of the 24 status bytes is the checksum over the 23 before it.
    EXPECT_EQ(silent.m_ChanStatus.m_Data[23], MxUtility::Crc8(silent.m_ChanStatus.m_Data, 23));
}

TEST(MxAncAudioTest, ControlRatesAesWordsAndChannelGuards)
{
    // A rate without its own RATE word is sent with the 48 kHz word, the packet complete.
    const struct { int rate; uint16_t word; } rates[] = {{48000, 0x200}, {44100, 0x202}, {32000, 0x204}, {96000, 0x208}, {22050, 0x200}};
    for (const auto& r : rates) {
        AudioRig rig(KVAPI_VIDSTD_1080I50, {4, 5, 6, 7});
        rig.m_Services[0].m_SampleRate = r.rate;
        ASSERT_EQ(rig.Build(7), KVAPI_OK);
        const auto ctl = PacketsOf(rig.Stream(0) + 8 * rig.PerLine(), rig.PerLine(), 0xE2);
        ASSERT_EQ(ctl.size(), 1u) << r.rate;
        ASSERT_EQ(ctl[0].size(), 18u);
        EXPECT_EQ(ctl[0][7], r.word);
        // Four channels in service set the four lowest bits, 0x0F.
        EXPECT_EQ(ctl[0][8], 0x20F);
        EXPECT_EQ(ctl[0][17], 0x0CC);
    }

    // AES words of format 1 go out unchanged; a frame number picks the cadence position.
    AudioRig aes(KVAPI_VIDSTD_1080I50, {0});
    std::mt19937 rng(3);
    for (int i = 0; i < 1920; i++)
        aes.m_Samples[0][size_t(i)] = int32_t(rng());
    // The format is set on the channel and on its buffer's configuration, so that the two agree.
    aes.m_Channels[0].m_Format = 1;
    aes.m_Common->m_AudioBufs[0]->m_ChannelCfg.m_Format = 1;
    ASSERT_EQ(aes.Build(0), KVAPI_OK);
    const auto p = PacketsOf(aes.Stream(1), aes.PerLine(), 0xE7);
    ASSERT_FALSE(p.empty());
    uint32_t a = 0;
    for (int b = 0; b < 4; b++)
        a |= uint32_t(p[0][size_t(8 + b)] & 0xFF) << (8 * b);
    // The whole 32-bit word is compared, so flags, status and parity must pass through as they
    // were supplied.
    EXPECT_EQ(a, uint32_t(aes.m_Samples[0][0]));

    // Channel memory guards: a count past the capacity is capped, absurd reserves refused.
    const MxFramePropsSdi props(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    MxSdAncBuilder b(props);
    std::vector<int32_t> samples(8, 0x12345600);
    KvMxAudioChannel ch;
    ch.m_Index = 0;
    ch.m_pSamples = samples.data();
    ch.m_Capacity = 8;
    // 1048576 samples are claimed for an array of 8. The state must take over just 8, or the
    // encoder would read past the array.
    ch.m_NumSamples = 1 << 20;
    MxAudioChannelEmbedState es;
    ASSERT_EQ(b.EncodeChannel(ch, es, false), KVAPI_OK);
    EXPECT_EQ(es.m_Remaining, 8);
    EXPECT_EQ(es.m_Own.size(), 8u);
    EXPECT_EQ(es.m_StatusPos, 8);
    EXPECT_EQ(es.Reserve(536870912), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(es.Reserve(-1), KVAPI_E_OUT_OF_MEM);
    // Only the capacity changes; the count of 1 << 20 lies far below it. The array still has 8
    // entries, so the refusal has to come before the samples are read.
    ch.m_Capacity = 600000000;
    EXPECT_EQ(b.EncodeChannel(ch, es, false), KVAPI_E_OUT_OF_MEM);

    // A silent channel whose buffer the frame lacks stays idle.
    AudioRig few(KVAPI_VIDSTD_625I50, {0}, 2);
    ASSERT_EQ(few.Build(0), KVAPI_OK);
    const auto sd = PacketsOf(few.Stream(0), 288, 0xFF);
    ASSERT_FALSE(sd.empty());
    // Skips the 6 header words and the three words each of channels 0 to 2.
    const uint16_t* ch3 = &sd[0][6 + 9];
    const uint32_t idle = uint32_t(ch3[0] & 0x1FF) | uint32_t(ch3[1] & 0x1FF) << 9 | uint32_t(ch3[2] & 0x1FF) << 18;
    // Parity in bit 26, the not-valid mark in bit 23 and channel number 3 in bits 1 and 2. The
    // audio is 0, and the block-start bit stays clear even in the first set.
    EXPECT_EQ(idle, 1u << 26 | 1u << 23 | 3u << 1);
}

} // namespace
