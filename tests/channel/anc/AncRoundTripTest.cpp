// Frames built from a cache parse back to the same packets and de-embed to the same
// samples, over a whole audio sequence.
#include <gtest/gtest.h>

#include <map>

#include "AncTestSupport.h"
#include "VidStd/SdiVideoProps.h"

using namespace Kvapi;
using namespace AncTest;

namespace {

// Builds every frame of an audio cadence from an outgoing cache, parses the symbols into an
// incoming one and compares both the recovered data and the placement of the packets. Each
// parameter set fixes the standard, the number of audio groups, the sample format, the channel
// mask and the payload identifier mode. Per frame, audio and two plain packets are queued, the
// frame is built and parsed, and then samples, line positions and counters are checked. Block
// numbers and sample indices live outside the frame loop, because continuity from one frame to the
// next is part of what is tested.
struct RoundTripCase
{
    int vidStd;
    int numGroups;
    // A sample takes format + 2 bytes, so 0, 1 and 2 stand for two, three and four bytes.
    int format;
    // Bit 0 is the first channel of a group, and the same mask applies to each group sent.
    int mask;
    // Identifier packets are expected from mode 2 up. From 3 up, mode - 3 is also passed to
    // ComputeSdiPayloadId.
    int payloadIdMode;
};

// Indexed by group like kGroupDid, these are the low bytes of the DIDs given to AddAudio. The HD
// tables follow the same group order.
constexpr int kSdDataDid[4] = {0xFF, 0xFD, 0xFB, 0xF9};
constexpr int kHdDataDid[4] = {0xE7, 0xE6, 0xE5, 0xE4};
constexpr int kHdCtrlDid[4] = {0xE3, 0xE2, 0xE1, 0xE0};

class AncRoundTripTest : public ::testing::TestWithParam<RoundTripCase>
{
};

TEST_P(AncRoundTripTest, PacketsAndAudioSurviveAWholeSequence)
{
    const RoundTripCase c = GetParam();
    AncFrameRig rig(c.vidStd);
    const bool hd = rig.props.IsHd();
    // HD audio data travels in stream 1, the C samples, while control packets and payload
    // identifiers are looked up in stream 2, the Y samples. SD has a single stream and is queried
    // with -1.
    const int dataStream = hd ? 1 : -1;
    const auto& cadence = rig.props.GetAudioCadence();
    const int lines = rig.props.CountLines();
    // One frame beyond the cadence makes its first step come round again, so the wrap is covered
    // too.
    const int frames = static_cast<int>(cadence.size()) + 1;
    const std::vector<uint16_t> type2Words = {0x201, 0x102, 0x203, 0x104, 0x155};
    const std::vector<uint16_t> type1Words = {0x1AA, 0x255};

    // Starting from 0 makes 1 the block number expected in the very first packet.
    int lastDbn[4] = {0, 0, 0, 0};
    // Global sample index of the next sample and where channel 1 carried Z.
    int64_t sampleIndex[4] = {};
    std::vector<int64_t> zAt[4];

    for (int f = 0; f < frames; ++f) {
        SCOPED_TRACE(f);
        // The sample count varies from frame to frame for 59.94 Hz standards and must match the
        // cadence step of frame f.
        const int perChannel = cadence[static_cast<size_t>(f) % cadence.size()].m_NumSamples;
        rig.out.SetFrame(f);
        std::vector<uint8_t> sent[4];
        for (int g = 0; g < c.numGroups; ++g) {
            // f * 4 + g is different for each frame and group, so samples from the wrong group or
            // an earlier frame would show up as a mismatch.
            sent[g] = MakeSamples(c.format, c.mask, perChannel, static_cast<uint32_t>(f * 4 + g));
            ASSERT_EQ(rig.out.AddAudio(kGroupDid[g], c.mask, sent[g].data(), perChannel, c.format),
                      KVAPI_OK);
        }
        // DIDs below 0x80 are type 2 and have a real SDID. For the type-1 DID 0x90 below, that
        // word is a data block number.
        ASSERT_EQ(rig.out.AddPacket(MakePacket(0x50, 0x07, 12, type2Words), 2, hd ? 2 : -1), KVAPI_OK);
        ASSERT_EQ(rig.out.AddPacket(MakePacket(0x90, 3 + f, 300, type1Words), 2, hd ? 1 : -1),
                  KVAPI_OK);
        ASSERT_EQ(rig.BuildAndParse(f, c.payloadIdMode), KVAPI_OK);

        // Samples.
        for (int g = 0; g < c.numGroups; ++g) {
            // The spare 64 bytes make the buffer larger than needed, so the size check depends on
            // what GetAudio reports and not on the capacity passed in.
            std::vector<uint8_t> got(sent[g].size() + 64);
            int size = static_cast<int>(got.size());
            // All four channels are requested, and the call narrows the mask to those the packets
            // carry.
            int mask = 0xF;
            ASSERT_EQ(rig.in.GetAudio(rig.parser.get(), got.data(), size, c.format, mask,
                                      kGroupDid[g]),
                      KVAPI_OK);
            EXPECT_EQ(mask, c.mask);
            ASSERT_EQ(size, static_cast<int>(sent[g].size()));
            got.resize(static_cast<size_t>(size));
            // Embedding drops low bits in some formats, so the comparison is with the bits that
            // survive.
            EXPECT_EQ(got, KeptBits(sent[g], c.format, hd)) << "group " << g;
        }

        // Per-line counts, the line after a switching line, DBN and AES3 counters.
        for (int g = 0; g < c.numGroups; ++g) {
            const int did = hd ? kHdDataDid[g] : kSdDataDid[g];
            int total = 0;
            for (const AncTocEntry* e : rig.in.GetToc().FindDid(did, 0, 2, dataStream)) {
                EXPECT_FALSE(rig.props.IsSwitchingLine(e->m_Line - 1)) << "line " << e->m_Line;
                // Block numbers run from 1 to 255 and skip 0, so 255 is followed by 1. The
                // sequence carries on across frames.
                const int expectDbn = lastDbn[g] == 255 ? 1 : lastDbn[g] + 1;
                EXPECT_EQ(e->m_Sdid, expectDbn);
                lastDbn[g] = e->m_Sdid;
                const auto w = rig.EntryWords(*e);
                // An HD packet holds one sample of each channel. An SD packet holds several sample
                // frames of four slots with three words each, so a length of 31 gives (31 - 7) /
                // 12 = 2.
                const int framesIn = hd ? 1 : (e->m_Length - 7) / 12;
                for (int k = 0; k < framesIn; ++k) {
                    // Z marks the start of an AES3 block. In HD it is bit 3 of channel 1's first
                    // word, after the two clock words; in SD it is bit 0 of a sample frame's first
                    // word.
                    const bool z = hd ? (w[6 + 2] & 0x08) != 0 : (w[6 + 12 * k] & 0x01) != 0;
                    if (z)
                        zAt[g].push_back(sampleIndex[g]);
                    ++sampleIndex[g];
                }
                total += framesIn;
            }
            // However the packets are spread over the lines, together they must hold exactly the
            // frame's samples.
            EXPECT_EQ(total, perChannel) << "group " << g;
        }

        // Queued packets: the type-2 one by its SDID, the type-1 one under any SDID.
        const auto& t2 = rig.in.GetToc().FindDid(0x50, 0x07, 2, hd ? 2 : -1);
        ASSERT_EQ(t2.size(), 1u);
        EXPECT_EQ(t2[0]->m_Line, 12);
        AncPacket got;
        ASSERT_EQ(AncParser::ExtractPacket(got, *t2[0], false), KVAPI_OK);
        EXPECT_EQ(std::vector<uint16_t>(got.GetData(), got.GetData() + got.m_NumWords), type2Words);
        const auto& t1 = rig.in.GetToc().FindDid(0x90, 0x77, 2, hd ? 1 : -1);
        ASSERT_EQ(t1.size(), 1u);
        EXPECT_EQ(t1[0]->m_Sdid, 3 + f);
        EXPECT_EQ(t1[0]->m_Line, 300);

        // Payload identifiers.
        const uint32_t id = ComputeSdiPayloadId(rig.props.GetVidStd(), 0,
                                                c.payloadIdMode >= 3 ? c.payloadIdMode - 3 : 0,
                                                false);
        const auto& pids = rig.in.GetToc().FindDid(0x41, 0x01, 2, hd ? 2 : -1);
        std::vector<int> pidLines;
        for (const AncTocEntry* e : pids) {
            pidLines.push_back(e->m_Line);
            const auto w = rig.EntryWords(*e);
            ASSERT_EQ(w.size(), 11u);
            // The identifier goes out lowest byte first, and the 11 words are 6 header words,
            // these 4 bytes and the checksum.
            for (int b = 0; b < 4; ++b)
                EXPECT_EQ(w[6 + b] & 0xFF, (id >> (8 * b)) & 0xFF);
        }
        std::vector<int> wantPid;
        if (c.payloadIdMode > 1)
            for (int line = 4; line <= lines; ++line)
                if (rig.props.IsSwitchingLine(line - 3))
                    wantPid.push_back(line);
        EXPECT_EQ(pidLines, wantPid);

        // HD control packets two lines after each switching line; SD has none.
        for (int g = 0; g < 4; ++g) {
            const auto& ctrl = rig.in.GetToc().FindDid(kHdCtrlDid[g], 0, 2, 2);
            // A control packet for a group that was not sent, or on an SD standard, would be an
            // error.
            if (!hd || g >= c.numGroups) {
                EXPECT_TRUE(ctrl.empty());
                continue;
            }
            ASSERT_EQ(static_cast<int>(ctrl.size()), rig.props.GetNumSwitchingLines());
            for (const AncTocEntry* e : ctrl) {
                EXPECT_TRUE(rig.props.IsSwitchingLine(e->m_Line - 2));
                const auto w = rig.EntryWords(*e);
                // The audio frame number counts from 1 to the cadence length and then restarts:
                // with five steps, frame 4 carries 5 and frame 5 carries 1.
                EXPECT_EQ(w[6] & 0xFF, f % static_cast<int>(cadence.size()) + 1);
                EXPECT_EQ(w[8] & 0xFF, c.mask);
            }
        }
    }
    // Channel 1's AES3 frame counter starts a block every 192 samples, across frames.
    for (int g = 0; g < c.numGroups; ++g) {
        // The Z bits were read from channel 1's slot, so they mean something only if that channel
        // is in the mask.
        if (!(c.mask & 1))
            continue;
        ASSERT_FALSE(zAt[g].empty());
        // Blocks must start at samples 0, 192, 384 and so on. A counter restarted at a frame
        // boundary would break the sequence.
        for (size_t i = 0; i < zAt[g].size(); ++i)
            EXPECT_EQ(zAt[g][i], static_cast<int64_t>(i) * 192);
    }
}

// Between them the cases cover all three formats on both SD and HD, one to four groups, and
// payload modes 0 to 3.
INSTANTIATE_TEST_SUITE_P(
    Standards, AncRoundTripTest,
    ::testing::Values(RoundTripCase{KVAPI_VIDSTD_525I59_94, 1, 0, 0x1, 0},
                      RoundTripCase{KVAPI_VIDSTD_525I59_94, 2, 1, 0x5, 2},
                      RoundTripCase{KVAPI_VIDSTD_525I59_94, 4, 2, 0xF, 3},
                      RoundTripCase{KVAPI_VIDSTD_625I50, 3, 0, 0xF, 1},
                      RoundTripCase{KVAPI_VIDSTD_1080I59_94, 1, 0, 0x1, 1},
                      RoundTripCase{KVAPI_VIDSTD_1080I59_94, 4, 1, 0xF, 2},
                      RoundTripCase{KVAPI_VIDSTD_1080I59_94, 2, 2, 0x5, 3}));

} // namespace
