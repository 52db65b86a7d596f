// Loading a frame's HANC and VANC through a channel whose frame memory holds what the
// builders wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "AncTestSupport.h"
#include "Channel/Sdi/HdChannel.h"
#include "KvFrameBufTrPars.h"

using namespace Kvapi;
using namespace AncTest;

namespace {

// One frame: the HANC of every line and the active area of every blanking line, served
// as the card does: sizes rounded up to 32 bytes, a timing reference before each VANC line.
class AncFrameMemoryChannel : public HdChannel
{
public:
    // Keeps a reference to the frame properties, so the object passed in has to outlive the
    // channel. Apart from ReadAncArea the overrides are stubs, and a load that strayed into one
    // returning KVAPI_E_NOT_SUPPORTED would get that error.
    explicit AncFrameMemoryChannel(const MxFramePropsSdi& props) : HdChannel(false), m_Props(props) {}

    // The cache only reads ANC areas.
    KVAPI_RESULT WriteAncArea(KvFrameBufTrParsAnc2&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Attach(Device*, int, int, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ClearFlags(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Prepare(Device*, int, int, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DetectVidStd(KvVideoStandard*) override { return KVAPI_E_NOT_SUPPORTED; }
    int GetNumFrames() override { return 0; }
    KVAPI_RESULT GetCurFrame(int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFlags(int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFrameInfo(int64_t, int*, int*, int64_t*, int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetPortStatus(HdPortStatus*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetVideoSize(KvFrameBufTrParsVideo&, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetAncAreaSize(KvFrameBufTrParsAnc2&, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetLinesSize(KvFrameBufTrParsRaw&, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReadLines(KvFrameBufTrParsRaw&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReadByMode(KvFrameBufTrParsSect&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReadVideo(KvFrameBufTrParsVideo&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Resync() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetPortMapping() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetIoConfig(IoConfigRecord&) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetRxMode(int, int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Start(int64_t, uint8_t, uint8_t, int, int, int, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT SetNextFrame(int64_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Stop() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT GetFrameRange(int64_t*, int64_t*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WaitFrame(int64_t*, int64_t*, int64_t*, int64_t*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WriteByMode(KvFrameBufTrParsSect&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WriteLines(KvFrameBufTrParsRaw&, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT WriteVideo(KvFrameBufTrParsVideo&, int) override { return KVAPI_E_NOT_SUPPORTED; }

    // Works in two steps: a call without a buffer only reports the size, and a call with one
    // copies the data. The area is put together before that split, so both steps work from the
    // same byte count.
    KVAPI_RESULT ReadAncArea(KvFrameBufTrParsAnc2& pars, int callerWord) override
    {
        // Counted before the checks, so size queries and refused calls are included. An unchanged
        // count therefore means that the channel was not asked at all.
        ++m_Calls;
        // An error set by the test wins over the argument check. With none set, arguments other
        // than a caller word of -1 and format 0x80, the format the builders were prepared with,
        // show up as KVAPI_E_INTERNAL.
        if (callerWord != -1 || pars.m_DataFormat != 0x80 || m_Fail != KVAPI_OK)
            return m_Fail != KVAPI_OK ? m_Fail : KVAPI_E_INTERNAL;
        std::vector<uint16_t> area;
        const bool hd = m_Props.IsHd();
        for (int line = pars.m_StartLine; line < pars.m_StartLine + pars.m_NumLines; ++line) {
            if (pars.m_AncArea == 2) {
                const int spl = m_Props.GetNumSymsHanc(true);
                area.insert(area.end(), m_Hanc.begin() + (line - 1) * spl,
                            m_Hanc.begin() + line * spl);
                continue;
            }
            // Builds the SAV that comes before the active part of a line. HD carries it once per
            // stream, interleaved, so each of the four words appears twice.
            const uint16_t xyz = static_cast<uint16_t>(m_Props.GetXyzWord(line, false));
            const std::vector<uint16_t> trs = hd ? std::vector<uint16_t>{0x3FF, 0x3FF, 0, 0, 0, 0, xyz, xyz}
                                                 : std::vector<uint16_t>{0x3FF, 0, 0, xyz};
            area.insert(area.end(), trs.begin(), trs.end());
            int index = 0;
            for (int l = 1; l < line; ++l)
                index += m_Props.IsVbiLine(l) ? 1 : 0;
            const int n = m_Props.GetNumSymsVideo();
            area.insert(area.end(), m_Vanc.begin() + index * n, m_Vanc.begin() + (index + 1) * n);
        }
        // Two bytes per symbol, rounded up to 32: 100 symbols are 200 bytes and are served as 224.
        const int bytes = (static_cast<int>(area.size()) * 2 + 31) / 32 * 32;
        if (!pars.m_Buffer) {
            // The test can put a false size here. The read below still compares the buffer with
            // the true size, so an answer that is too low ends in KVAPI_E_BUF_TOO_SMALL and not in
            // a write past the buffer.
            pars.m_BufSize = m_SizeAnswer.value_or(bytes);
            return KVAPI_OK;
        }
        if (pars.m_BufSize < bytes) {
            pars.m_BufSize = bytes;
            return KVAPI_E_BUF_TOO_SMALL;
        }
        // Clears the full rounded size before copying, so the padding after the last symbol is
        // zero.
        std::memset(pars.m_Buffer, 0, static_cast<size_t>(bytes));
        std::memcpy(pars.m_Buffer, area.data(), area.size() * 2);
        pars.m_BufSize = bytes;
        return KVAPI_OK;
    }

    const MxFramePropsSdi& m_Props;
    std::vector<uint16_t> m_Hanc;
    // GetNumSymsVideo() symbols for each blanking line in line order, without timing references;
    // ReadAncArea puts those in front.
    std::vector<uint16_t> m_Vanc;
    // Any value other than KVAPI_OK is returned by all reads until the test resets it.
    KVAPI_RESULT m_Fail = KVAPI_OK;
    // While empty, a size query gets the true size.
    std::optional<int> m_SizeAnswer;
    int m_Calls = 0;
};

// Builds with fill, so that lines have the fixed length by which ReadAncArea finds them. The copy
// is cut to the symbols written, which drops the padding GetResult adds for its 32-byte rounding,
// and it stays valid when the builder is used again or destroyed.
std::vector<uint16_t> BuildArea(AncBuilder& builder, IAncCache& cache)
{
    EXPECT_EQ(builder.Prepare(0x80), KVAPI_OK);
    EXPECT_EQ(builder.BuildFrame(cache, false, 0, KvVideoStandard{}, 0), KVAPI_OK);
    uint8_t* buf = nullptr;
    int bytes = 0;
    EXPECT_EQ(builder.GetResult(buf, bytes, 32), KVAPI_OK);
    const uint16_t* s = reinterpret_cast<const uint16_t*>(buf);
    return std::vector<uint16_t>(s, s + builder.GetNumSymbolsWritten());
}

// Sends audio and two VANC packets through builders, channel, cache and parser, and expects the
// same data at the end. SD and HD are both run because they differ in the number of streams and in
// the timing references.
TEST(AncCacheLoadTest, LoadsHancAndBothFieldsOfVanc)
{
    for (int vidStd : {KVAPI_VIDSTD_625I50, KVAPI_VIDSTD_1080I59_94}) {
        SCOPED_TRACE(vidStd);
        AncFrameRig rig(vidStd);
        const bool hd = rig.props.IsHd();
        rig.out.SetFrame(3);
        // The number of samples per frame can vary in a repeating cycle, so the entry for frame 3
        // is taken modulo the cycle length. With exactly that many samples the frame carries all
        // of them, and the comparison at the end can demand equality.
        const int perChannel = rig.props.GetAudioCadence()[3 % rig.props.GetAudioCadence().size()].m_NumSamples;
        const auto samples = MakeSamples(0, 0x3, perChannel, 77);
        ASSERT_EQ(rig.out.AddAudio(0x1FB, 0x3, samples.data(), perChannel, 0), KVAPI_OK);
        // A VANC packet in each field.
        ASSERT_EQ(rig.out.AddPacket(MakePacket(0x62, 0x02, 10, {0x101, 0x102}), 4, hd ? 2 : -1), KVAPI_OK);
        ASSERT_EQ(rig.out.AddPacket(MakePacket(0x63, 0x02, rig.props.GetFirstLine(2) + 5, {0x103}), 4,
                                    hd ? 1 : -1),
                  KVAPI_OK);
        AncFrameMemoryChannel channel(rig.props);
        channel.m_Hanc = BuildArea(*rig.builder, rig.out);
        // The rig's own builder writes the HANC, so area 4 needs a second one. Both read from the
        // same cache, and each takes the part that belongs to its area.
        auto vanc = AncBuilder::Create(rig.props, 4);
        channel.m_Vanc = BuildArea(*vanc, rig.out);

        AncCachePcie cache(rig.props);
        // A new cache has no frame number yet, and loading is refused until SetFrame has been
        // called. The null channel is tried only after that, so the two refusals cannot be
        // confused.
        EXPECT_EQ(cache.Load(&channel, rig.parser.get()), KVAPI_E_NO_FRAME);
        cache.SetFrame(3);
        EXPECT_EQ(cache.Load(nullptr, rig.parser.get()), KVAPI_E_INTERNAL);
        ASSERT_EQ(cache.Load(&channel, rig.parser.get()), KVAPI_OK);
        EXPECT_TRUE(cache.IsHancLoaded() && cache.IsVancLoaded());

        std::vector<uint8_t> got(samples.size());
        // All four channels are asked for, and the mask comes back with the two that the frame
        // contains.
        int size = static_cast<int>(got.size()), mask = 0xF;
        ASSERT_EQ(cache.GetAudio(rig.parser.get(), got.data(), size, 0, mask, 0x1FB), KVAPI_OK);
        EXPECT_EQ(mask, 0x3);
        EXPECT_EQ(got, samples);
        const auto& p1 = cache.GetToc().FindDid(0x62, 0x02, 4, hd ? 2 : -1);
        ASSERT_EQ(p1.size(), 1u);
        EXPECT_EQ(p1[0]->m_Line, 10);
        const auto& p2 = cache.GetToc().FindDid(0x63, 0x02, 4, hd ? 1 : -1);
        ASSERT_EQ(p2.size(), 1u);
        EXPECT_EQ(p2[0]->m_Line, rig.props.GetFirstLine(2) + 5);

        // Loaded once per frame number.
        const int calls = channel.m_Calls;
        ASSERT_EQ(cache.Load(&channel, rig.parser.get()), KVAPI_OK);
        EXPECT_EQ(channel.m_Calls, calls);
    }
}

// Uses one cache for a row of failures and then a good load. Since the frame number does not
// change, the last step also shows that a failed load is not remembered as done and can simply be
// repeated.
TEST(AncCacheLoadTest, ChannelFailuresAndSizeAnswers)
{
    AncFrameRig rig(KVAPI_VIDSTD_525I59_94);
    AncFrameMemoryChannel channel(rig.props);
    // Nothing has been queued in rig.out; the test needs areas of the right length, not packets.
    channel.m_Hanc = BuildArea(*rig.builder, rig.out);
    auto vanc = AncBuilder::Create(rig.props, 4);
    channel.m_Vanc = BuildArea(*vanc, rig.out);
    AncCachePcie cache(rig.props);
    cache.SetFrame(0);

    channel.m_Fail = KVAPI_E_NOT_ATTACHED;
    EXPECT_EQ(cache.Load(&channel, rig.parser.get()), KVAPI_E_NOT_ATTACHED);
    EXPECT_FALSE(cache.IsHancLoaded());
    channel.m_Fail = KVAPI_OK;
    // One size is negative and the other just above the limit. Both are multiples of 32, so it is
    // the range and not the rounding that gets them refused.
    for (int answer : {-32, AncCachePcie::kMaxAreaBytes + 32}) {
        SCOPED_TRACE(answer);
        channel.m_SizeAnswer = answer;
        EXPECT_EQ(cache.Load(&channel, rig.parser.get()), KVAPI_E_INVALID_SIZE);
        EXPECT_FALSE(cache.IsHancLoaded());
    }
    // Too small a size answer: the read itself is refused and nothing is loaded.
    channel.m_SizeAnswer = 64;
    EXPECT_EQ(cache.Load(&channel, rig.parser.get()), KVAPI_E_BUF_TOO_SMALL);
    // Goes back to reporting the true size, so that the next load can succeed.
    channel.m_SizeAnswer.reset();
    EXPECT_EQ(cache.Load(&channel, rig.parser.get()), KVAPI_OK);
    EXPECT_TRUE(cache.IsHancLoaded() && cache.IsVancLoaded());
}

} // namespace
