// The USB HD channel on a simulated USB device whose driver side of the receive ring is
// fed from test-built streams.
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/AncParser.h"
#include "Channel/Sdi/FrameBufImpl.h"
#include "Channel/Sdi/HdChannelUsb.h"
#include "Channel/Sdi/HdChannelUsbMx.h"
#include "Channel/Sdi/IAncCache.h"
#include "Device/Core/Device.h"
#include "Device/Hal/KvHostClock.h"
#include "Device/Kvu/KvuHal.h"
#include "KvFrameBufTrPars.h"
#include "KvRef.h"
#include "KvStatistic.h"
#include "VidStd/MxFramePropsSdi.h"
#include "sim/SimHost.h"
#include "sim/SimUsbDevice.h"
#include "sim/SimUsbRing.h"
#include "support/UsbHdStream.h"

namespace Kvapi {
namespace {

using KvSim::SimUsbDevice;
using KvTest::UsbSourceFrame;
using KvTest::UsbStreamWriter;

// The ring's slot count depends on this size. With the block capped at 24 MiB, a 20-byte header
// and 8 extra bytes per slot, (25165824 - 20) / 65544 gives 383, rounded down to a multiple of
// eight: 376 slots. The overflow test writes 400 slots' worth and needs that to stay above the
// count.
constexpr int kUsbTestSlotBytes = 64 * 1024;

// A USB device object over the simulated device's HAL.
class UsbTestDevice : public Device
{
public:
    explicit UsbTestDevice(IKvHal* hal) : Device(1, hal, nullptr)
    {
        // One port is what makes an Attach to port 2 fail with KVAPI_E_NO_SUCH_PORT, and the type
        // number matches the one Open gives the simulated device.
        m_FirmwareStatus = -1;
        m_PortCount = 1;
        m_TypeNumber = 786;
    }
    // A frame buffer's own device object: a second one over a HAL of its own.
    KVAPI_RESULT CreateChannelDevice(Device** device, uint8_t) override
    {
        // The HAL stays in the unique_ptr until it has attached, so a failed attach frees it and
        // leaves *device untouched. On success release() hands it to the new device object.
        auto hal = std::make_unique<KvuHal>();
        if (const KVAPI_RESULT r = hal->AttachDevice(0, -1, 0); KvapiFailed(r))
            return r;
        *device = new UsbTestDevice(hal.release());
        return KVAPI_OK;
    }
    KVAPI_RESULT ReadDescriptor() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT RebootDevice(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT InitVpd(int, uint8_t, int) override { return KVAPI_E_NOT_SUPPORTED; }
};

MxFramePropsSdi PropsOf(int code)
{
    // Just the standard's code is set; the other fields of the standard keep their defaults.
    KvVideoStandard s;
    s.m_VidStd = code;
    return MxFramePropsSdi(s);
}

// Random 10-bit symbols everywhere (no 0x3FF/0x000 that could look like ANC).
void FillRandom(UsbSourceFrame& f, uint32_t seed)
{
    std::mt19937 rng(seed);
    // The range is 0x040 to 0x3BF, since the remainder is at most 0x37F. Read back in 8 bits that
    // is 0x10 to 0xEF. The generator is seeded by the caller, so a failing picture can be made
    // again.
    for (auto& s : f.m_Symbols)
        s = uint16_t(0x040 + rng() % 0x380);
}

// Runs a channel's receive thread against a simulated device. The test thread builds stream bytes,
// writes them into the ring as the driver would, and then polls the channel's counters, because
// reception happens on the other thread. The helpers use ASSERT macros, and a failed ASSERT leaves
// the helper, not the calling test.
class HdChannelUsbTest : public ::testing::Test
{
protected:
    // May be called again within one test to change the video standard; the earlier set of objects
    // is then taken down first.
    void Open(int code, bool matrix = false)
    {
        // The channel goes first because its thread still uses the device and the ring, then the
        // feed, which refers to the simulated device, and the host last. The host is reset before
        // the new one is made, so that two hosts do not exist at once.
        m_channel.reset();
        m_feed.reset();
        m_device = KvRef<Device>();
        m_host.reset();
        m_host = std::make_unique<KvSim::SimHost>();
        m_midStream = false;
        m_props = PropsOf(code);
        KvSim::SimUsbConfig config;
        config.m_typeNumber = 786;
        m_sim = &SimUsbDevice::AddTo(*m_host, 0, config);
        // Has to be set before a channel starts, since Start lays out the ring from the slot size.
        m_sim->m_ringSlotSize = kUsbTestSlotBytes;
        m_sim->m_streamSequence = 0;
        auto hal = std::make_unique<KvuHal>();
        ASSERT_EQ(hal->AttachDevice(0, -1, 0), KVAPI_OK);
        m_device = KvRef<Device>(new UsbTestDevice(hal.release()));
        // Both kinds are kept through an HdChannelUsb pointer, so the fixture's helpers work on
        // the matrix channel as well.
        if (matrix)
            m_channel = std::make_unique<HdChannelUsbMx>(m_props);
        else
            m_channel = std::make_unique<HdChannelUsb>(m_props);
        m_feed = std::make_unique<KvSim::SimUsbRingFeed>(*m_sim, 0);
    }
    void TearDown() override
    {
        // Same order as in Open. Clearing the clock source here, not in the test that installs a
        // fake one, also covers a test that leaves early on a failed ASSERT; otherwise later tests
        // would run on a frozen clock.
        m_channel.reset();
        m_feed.reset();
        m_device = KvRef<Device>();
        m_host.reset();
        KvSetHostClockSource(nullptr);
    }
    // Ring mode 1 fills the frame slots in turn. With 0 the slot of the next frame comes from
    // SetNextFrame. The matrix channel refuses mode 1, so its tests call Attach and Start
    // themselves.
    void AttachAndStart(int64_t frame = 0, uint8_t ringMode = 1)
    {
        ASSERT_EQ(m_channel->Attach(m_device.Get(), 1, 0, -1, 0), KVAPI_OK);
        ASSERT_EQ(m_channel->Start(frame, ringMode, 0, 0, 0, 0, 0), KVAPI_OK);
        WaitStream();
    }
    // Until the thread has asked the device for a stream.
    void WaitStream()
    {
        // Start returns before the channel's thread has made its stream request, so the request is
        // polled for, with 2000 sleeps of a millisecond as the limit.
        for (int i = 0; i < 2000 && m_sim->StreamKind(0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(m_sim->StreamKind(0), 0);
    }
    // Feeds the bytes and waits until the thread has freed every slot.
    void Feed(const std::vector<uint8_t>& bytes, uint32_t chunk = kUsbTestSlotBytes)
    {
        // Write takes as much as the free slots hold and returns that count, so the loop goes on
        // from the offset reached. Streams larger than the ring pass through this way, as long as
        // the thread keeps freeing slots.
        size_t done = 0;
        for (int i = 0; i < 20000 && done < bytes.size(); ++i) {
            done += m_feed->Write(bytes.data() + done, bytes.size() - done, chunk);
            if (done < bytes.size())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(done, bytes.size());
        // Written is not yet consumed: the slots also have to be given back before the caller
        // looks at what the thread made of the bytes.
        for (int i = 0; i < 5000 && !m_feed->Drained(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(m_feed->Drained());
    }
    void WaitFrames(int64_t n)
    {
        // The count is of ended frames, so a frame whose closing marker has not arrived is not in
        // it. A count already past n returns at once.
        int64_t cur = 0;
        for (int i = 0; i < 3000; ++i) {
            m_channel->GetCurFrame(&cur);
            if (cur >= n)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(cur, n);
    }
    // Frames ended by a marker; a stream that goes on after an earlier one leaves out its
    // first marker (the earlier one's last marker is it).
    std::vector<uint8_t> Stream(UsbSourceFrame& src, int kind, int frames, uint8_t seq0 = 1)
    {
        // The writer appends to s by reference, so s can be trimmed after the last marker is
        // written. Sequence numbers run from seq0 and wrap at 256 through the cast.
        std::vector<uint8_t> s;
        UsbStreamWriter w(s);
        for (int i = 0; i < frames; ++i)
            w.Frame(src, kind, uint8_t(seq0 + i));
        w.End();
        // Four bytes are one marker word. The flag changes when a stream is built, not when it is
        // fed, so streams have to be fed in the order they were built.
        if (m_midStream)
            s.erase(s.begin(), s.begin() + 4);
        m_midStream = true;
        return s;
    }
    int64_t SyncErrors()
    {
        // Stays 0 when the statistic cannot be read, which the waiting loop treats as no error
        // yet.
        int64_t n = 0;
        m_channel->GetStatistic(KVAPI_STAT_SYNTAX_ERR_CNT, &n);
        return n;
    }
    void WaitSyncErrors(int64_t n)
    {
        // The loop ends at n or more, but the check is for exactly n, so a single fault that is
        // counted twice fails the test.
        for (int i = 0; i < 3000 && SyncErrors() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(SyncErrors(), n);
        // The thread restarts the run: the index back at -1, a stream asked for again.
        for (int i = 0; i < 3000 && !(m_feed->RunPending() && m_sim->StreamKind(0) != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A restarted run looks for a first marker again, so the next stream built must keep its
        // own.
        m_midStream = false;
    }

    std::unique_ptr<KvSim::SimHost> m_host;
    // True once a stream has been built whose closing marker also opens the next frame.
    bool m_midStream = false;
    // Points into m_host's simulated device, so it is usable just as long as that host lives.
    SimUsbDevice* m_sim = nullptr;
    MxFramePropsSdi m_props;
    KvRef<Device> m_device;
    std::unique_ptr<HdChannelUsb> m_channel;
    std::unique_ptr<KvSim::SimUsbRingFeed> m_feed;
};

// The source's active video in a format: 8-bit bytes, 16-bit words or packed 10-bit.
std::vector<uint8_t> ExpectedVideo(const UsbSourceFrame& src, int firstRow, int rows, int fmt)
{
    // Symbols, not pixels: a 625-line SD row has 1440 of them, luma and chroma interleaved.
    const int v = src.m_Props.GetNumSymsVideo();
    std::vector<uint16_t> sym;
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < v; ++i)
            sym.push_back(src.VideoSymbol(firstRow + r, i));
    std::vector<uint8_t> out;
    if (fmt == 32) {
        // The 8-bit form drops the two low bits: 0x3BF becomes 0xEF.
        for (uint16_t s : sym)
            out.push_back(uint8_t(s >> 2));
    } else if (fmt == 128) {
        out.resize(sym.size() * 2);
        std::memcpy(out.data(), sym.data(), out.size());
    } else {
        // The packer writes whole 32-bit words, so its buffer is rounded up, and the result is
        // then cut to the bytes that carry symbols. Eight SD rows are 11520 symbols, 115200 bits,
        // 14400 bytes.
        std::vector<uint32_t> packed((sym.size() * 10 + 31) / 32);
        Pack16To10(packed.data(), sym.data(), int(sym.size()));
        out.resize(sym.size() * 10 / 8);
        std::memcpy(out.data(), packed.data(), out.size());
    }
    return out;
}

// One read to try: the standard, the kind of frame sent, the format asked for (32 is 8-bit, 64
// packed 10-bit, 128 16-bit words), the scaling (1 full size, 2 half, 3 quarter) and the result
// the read must give.
struct VideoCase
{
    int m_Code;
    int m_Kind;
    int m_Format;
    int m_Scaling;
    KVAPI_RESULT m_Result;
};

// Field 2's first rows of every kind read back as the source, or the kind's refusal.
TEST_F(HdChannelUsbTest, ReadVideoOfEveryKindReproducesTheSource)
{
    // Rows of one standard stand together because the channel is reopened just when the standard
    // changes. The scaled reads that succeed are all 8-bit, and scaling kind 3 in format 64 is
    // refused. Kind 9, whose slot is already half size, is refused at full size but can be read at
    // quarter size.
    const VideoCase cases[] = {
        {KVAPI_VIDSTD_625I50, 3, 32, 1, KVAPI_OK},   {KVAPI_VIDSTD_625I50, 3, 64, 1, KVAPI_OK},
        {KVAPI_VIDSTD_625I50, 3, 128, 1, KVAPI_OK},  {KVAPI_VIDSTD_625I50, 7, 64, 1, KVAPI_OK},
        {KVAPI_VIDSTD_625I50, 2, 128, 1, KVAPI_OK},  {KVAPI_VIDSTD_625I50, 15, 32, 1, KVAPI_OK},
        {KVAPI_VIDSTD_625I50, 15, 64, 1, KVAPI_E_UNSUP_FORMAT},
        {KVAPI_VIDSTD_625I50, 4, 32, 1, KVAPI_OK},   {KVAPI_VIDSTD_625I50, 8, 128, 1, KVAPI_E_INVALID_ARG},
        {KVAPI_VIDSTD_625I50, 4, 32, 2, KVAPI_OK},   {KVAPI_VIDSTD_625I50, 5, 32, 2, KVAPI_OK},
        {KVAPI_VIDSTD_625I50, 9, 32, 1, KVAPI_E_UNSUP_FORMAT},
        {KVAPI_VIDSTD_625I50, 9, 32, 3, KVAPI_OK},   {KVAPI_VIDSTD_625I50, 6, 32, 3, KVAPI_OK},
        {KVAPI_VIDSTD_625I50, 10, 32, 2, KVAPI_E_UNSUP_FORMAT},
        {KVAPI_VIDSTD_625I50, 3, 64, 2, KVAPI_E_INVALID_ARG},
        {KVAPI_VIDSTD_625I50, 1, 32, 1, KVAPI_E_UNSUP_FORMAT},
        {KVAPI_VIDSTD_1080I59_94, 3, 64, 1, KVAPI_OK},
        {KVAPI_VIDSTD_720P59_94, 4, 32, 3, KVAPI_OK},
    };
    // Matches no row's code, so the first row opens the channel.
    int openCode = -1;
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m_Code << " kind " << c.m_Kind << " fmt " << c.m_Format
                                        << " scaling " << c.m_Scaling);
        if (c.m_Code != openCode) {
            Open(c.m_Code);
            AttachAndStart();
            openCode = c.m_Code;
        }
        UsbSourceFrame src(m_props);
        FillRandom(src, uint32_t(c.m_Kind * 31 + c.m_Format));
        int64_t before = 0;
        // The count of ended frames is also the index of the next one: with none received it is 0,
        // and the frame fed now becomes frame 0. The numbering runs on over the rows that share a
        // channel.
        m_channel->GetCurFrame(&before);
        Feed(Stream(src, c.m_Kind, 1));
        WaitFrames(before + 1);

        // Reading field 2 where there is one checks that the channel finds the second field's
        // place in the slot; a progressive standard has just field 1.
        const int field = m_props.IsInterlaced() ? 2 : 1;
        const int first = m_props.GetFirstVideoLine(field);
        const int lines = 8;
        KvFrameBufTrParsVideo pars(field, c.m_Scaling, -1, 0);
        // Two bytes per symbol covers the widest format, and the 64 spare bytes leave room for
        // sizes rounded up to 32-byte units.
        std::vector<uint8_t> buf(size_t(m_props.GetNumSymsVideo()) * lines * 2 + 64, 0xEE);
        pars.Init(before, buf.data(), int(buf.size()), c.m_Format, first, lines);
        ASSERT_EQ(m_channel->ReadVideo(pars, -1), c.m_Result);
        if (c.m_Result != KVAPI_OK)
            continue;
        // VideoSymbol counts rows through both fields, field 1 first, so field 2 begins after
        // field 1's lines.
        const int row0 = field == 2 ? m_props.GetNumVideoLines(1) : 0;
        std::vector<uint8_t> want;
        if (c.m_Scaling == 1) {
            want = ExpectedVideo(src, row0, lines, c.m_Format);
        } else {
            // Scaling shrinks both directions, so the byte count falls by the square: eight SD
            // rows of 11520 bytes become 2880 at half size and 720 at quarter size.
            const int s = c.m_Scaling == 2 ? 2 : 4;
            const int v = m_props.GetNumSymsVideo();
            const auto full = ExpectedVideo(src, row0, lines, 32);
            want.resize(full.size() / size_t(s * s));
            // A half-size slot is scaled once more by two for a quarter.
            if (s == 4 && (c.m_Kind == 5 || c.m_Kind == 9)) {
                // Two steps by two need not round like one step by four, so the expected picture
                // takes the same path as the channel's. The second call gets the already halved
                // line count and widths.
                std::vector<uint8_t> half(full.size() / 4);
                Downscale8(half.data(), full.data(), 2, lines, v, v);
                Downscale8(want.data(), half.data(), 2, lines / 2, v / 2, v / 2);
            } else {
                Downscale8(want.data(), full.data(), s, lines, v, v);
            }
        }
        // The returned size may exceed the picture, because sizes are whole 32-byte units: 720
        // bytes take 736.
        ASSERT_GE(pars.m_BufSize, int(want.size()));
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(want.size())), want);
    }
}

// A kind-3 SD frame rebuilt as whole lines: TRS, the HANC packets where the slot holds
// them, blanking, and the video; HD lines carry their line numbers.
TEST_F(HdChannelUsbTest, ReadLinesRebuildsLinesOfKind3AndCopiesKind2)
{
    for (int code : {KVAPI_VIDSTD_625I50, KVAPI_VIDSTD_1080I59_94}) {
        SCOPED_TRACE(code);
        Open(code);
        AttachAndStart();
        const bool hd = m_props.IsHd();
        UsbSourceFrame src(m_props);
        FillRandom(src, 5);
        // Three rows below the top of field 1, so a line offset mistaken by the channel shows up
        // as other video.
        const int line = m_props.GetFirstVideoLine(1) + 3;
        // The low byte of the sixth word, 0x102, is the count of user words, here 2. With the
        // three start words, two identifiers, the count itself and the closing word the packet is
        // 2 + 7 = 9 words.
        const std::vector<uint16_t> packet{0x000, 0x3FF, 0x3FF, 0x141, 0x101, 0x102, 0x2AA, 0x155, 0x1EA};
        src.m_HancY[size_t(line)] = packet;
        src.m_HancC[size_t(line)] = packet;
        Feed(Stream(src, 3, 1));
        WaitFrames(1);

        const int spl = m_props.GetNumSymsPerLine();
        std::vector<uint16_t> out(size_t(spl) * 2);
        KvFrameBufTrParsRaw raw(0, -1);
        raw.Init(0, reinterpret_cast<uint8_t*>(out.data()), int(out.size() * 2), 128, line, 2);
        ASSERT_EQ(m_channel->ReadLines(raw, -1), KVAPI_OK);
        // Each line is laid out as EAV, HANC, SAV and active video. The argument of GetNumSymsHanc
        // says whether the two timing references are counted in.
        const int eav = m_props.GetNumSymsEav();
        const int hanc = m_props.GetNumSymsHanc(false);
        if (hd) {
            // HD interleaves two streams, so each timing word appears twice in a row.
            const std::vector<uint16_t> trs{0x3FF, 0x3FF, 0, 0, 0, 0};
            EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + 6), trs);
            const uint16_t ln0 = uint16_t(((line & 0x7F) << 2) | ((line & 0x40) ? 0 : 0x200));
            const uint16_t ln1 = uint16_t((((line >> 7) & 0xF) << 2) | 0x200);
            EXPECT_EQ(out[8], ln0);
            EXPECT_EQ(out[9], ln0);
            EXPECT_EQ(out[10], ln1);
            EXPECT_EQ(out[11], ln1);
            // An HD line carries its CRC words here; a rebuilt line has them as zero.
            for (int i = 12; i < 16; ++i)
                EXPECT_EQ(out[size_t(i)], 0);
            // HD sections are dropped: the HANC is blanking.
            EXPECT_EQ(out[size_t(eav)], 0x200);
            EXPECT_EQ(out[size_t(eav + 1)], 0x040);
        } else {
            EXPECT_EQ(out[0], 0x3FF);
            EXPECT_EQ(out[3], uint16_t(m_props.GetXyzWord(line, true)));
            EXPECT_EQ(std::vector<uint16_t>(out.begin() + eav, out.begin() + eav + ptrdiff_t(packet.size())),
                      packet);
            // Blanking alternates by position in the HANC and does not start over after a packet,
            // so its first word here is that of index 9.
            EXPECT_EQ(out[size_t(eav) + packet.size()], SdiBlank10(int(packet.size())));
            EXPECT_EQ(out[size_t(eav + hanc + 3)], uint16_t(m_props.GetXyzWord(line, false)));
            // The next line's HANC is all blanking.
            EXPECT_EQ(out[size_t(spl + eav)], 0x200);
        }
        // With the timing references counted in, the HANC width is the offset of the first active
        // symbol.
        const int act = m_props.GetNumSymsHanc(true);
        const int row = line - m_props.GetFirstVideoLine(1);
        for (int i = 0; i < 32; ++i)
            ASSERT_EQ(out[size_t(act + i)], src.VideoSymbol(row, i)) << i;

        // Whole lines of kind 2 in 8 bits; another format refused.
        Feed(Stream(src, 2, 1, 9));
        WaitFrames(2);
        std::vector<uint8_t> b(size_t(spl) * 2);
        raw.Init(1, b.data(), int(b.size()), 32, 5, 1);
        ASSERT_EQ(m_channel->ReadLines(raw, -1), KVAPI_OK);
        // Kind 2 keeps the full line, so the expected value is the source symbol itself, timing
        // words and HANC included.
        for (int i = 0; i < spl; ++i)
            ASSERT_EQ(b[size_t(i)], src.At(5, i) >> 2) << i;
        raw.Init(1, b.data(), int(b.size()), 256, 5, 1);
        EXPECT_EQ(m_channel->ReadLines(raw, -1), KVAPI_E_INVALID_ARG);
        // The HANC area of a whole frame in 16 bits: EAV, HANC and SAV of each line.
        const int width = m_props.GetNumSymsHanc(true);
        std::vector<uint16_t> h(size_t(width) * 2 + 32);
        KvFrameBufTrParsAnc2 anc(2, 0, 0);
        anc.Init(1, reinterpret_cast<uint8_t*>(h.data()), int(h.size() * 2), 128, 7, 2);
        ASSERT_EQ(m_channel->ReadAncArea(anc, -1), KVAPI_OK);
        for (int i = 0; i < width; ++i) {
            ASSERT_EQ(h[size_t(i)], src.At(7, i)) << i;
            // The second line follows the first with no padding between them.
            ASSERT_EQ(h[size_t(width + i)], src.At(8, i)) << i;
        }
        // A raw video frame carries no ANC area.
        Feed(Stream(src, 7, 1, 10));
        WaitFrames(3);
        anc.Init(2, reinterpret_cast<uint8_t*>(h.data()), int(h.size() * 2), 128, 7, 2);
        EXPECT_EQ(m_channel->ReadAncArea(anc, -1), KVAPI_E_UNSUP_FORMAT);
    }
}

// SD ANC packets, with audio from the SD builder, sit in the slot's cache.
TEST_F(HdChannelUsbTest, SdAncOfTheStreamIsInTheSlotCache)
{
    Open(KVAPI_VIDSTD_625I50);
    AttachAndStart();
    UsbSourceFrame src(m_props);
    FillRandom(src, 9);

    AncCachePcie built(m_props);
    built.SetFrame(0);
    // Sizes the sample block for one frame: two channels, as in the mask 0x3, with three bytes a
    // sample.
    const int perChannel = m_props.GetAudioCadence()[0].m_NumSamples;
    std::vector<uint8_t> samples(size_t(perChannel) * 2 * 3);
    std::mt19937 rng(4);
    for (auto& b : samples)
        b = uint8_t(rng());
    ASSERT_EQ(built.AddAudio(0x2FF, 0x3, samples.data(), perChannel, 1), KVAPI_OK);
    auto builder = AncBuilder::Create(m_props, 2);
    ASSERT_EQ(builder->Prepare(0x80), KVAPI_OK);
    ASSERT_EQ(builder->BuildFrame(built, false, 0, KvVideoStandard{}, -1), KVAPI_OK);
    uint8_t* area = nullptr;
    int bytes = 0;
    ASSERT_EQ(builder->GetResult(area, bytes, 32), KVAPI_OK);
    const auto* words = reinterpret_cast<const uint16_t*>(area);
    // Symbols per line in the builder's output. Each line starts with its EAV, which the packet
    // scan below has to skip.
    const int width = builder->GetNumSymbolsWritten() / m_props.GetNumLines();
    const int eav = m_props.GetNumSymsEav();
    for (int line = 1; line <= m_props.GetNumLines(); ++line) {
        const uint16_t* h = words + size_t(line - 1) * size_t(width) + size_t(eav);
        std::vector<uint16_t> pk;
        // Packets lie back to back from the start of the HANC, so the scan ends at the first place
        // without a start sequence. The bound of six words keeps h[i + 5] inside the HANC space. A
        // count word with low byte 0x24, for example, means 36 + 7 = 43 words.
        for (int i = 0; i + 6 <= m_props.GetNumSymsHanc(false) && h[i] == 0 && h[i + 1] == 0x3FF;) {
            const int len = (h[i + 5] & 0xFF) + 7;
            pk.insert(pk.end(), h + i, h + i + len);
            i += len;
        }
        src.m_HancY[size_t(line)] = pk;
    }
    // The low bytes of the identifiers, 0x61 and 0x01, are what the search in the cache's table
    // goes by further down.
    src.m_VancY[10] = {0x000, 0x3FF, 0x3FF, 0x161, 0x101, 0x101, 0x2AA, 0x10B};
    Feed(Stream(src, 1, 1));
    WaitFrames(1);

    ASSERT_TRUE(m_channel->HasAncData(0));
    // With eight slots -8 would come out as slot 0 under a plain remainder, and slot 0 does hold
    // data, so negative indexes have to be refused before that.
    EXPECT_FALSE(m_channel->HasAncData(-8));
    EXPECT_EQ(m_channel->GetAncCache(-1), nullptr);
    AncCacheUsb* cache = m_channel->GetAncCache(0);
    ASSERT_NE(cache, nullptr);
    cache->SetFrame(0);
    EXPECT_EQ(cache->Load(m_channel.get(), nullptr), KVAPI_OK);
    // The cache object belongs to the slot, but Load succeeds just for the frame the slot holds.
    // Setting frame 1 makes it fail, and frame 0 has to be set again before the audio is read.
    cache->SetFrame(1);
    EXPECT_EQ(cache->Load(m_channel.get(), nullptr), KVAPI_E_NO_ANC_DATA);
    cache->SetFrame(0);
    std::vector<uint8_t> got(samples.size() + 64);
    // Both are in and out: the room and the channels wanted go in, the bytes and the channels
    // found come back.
    int size = int(got.size()), mask = 0x3;
    ASSERT_EQ(cache->GetAudio(nullptr, got.data(), size, 1, mask, 0x2FF), KVAPI_OK);
    EXPECT_EQ(mask, 0x3);
    ASSERT_EQ(size, int(samples.size()));
    // SD keeps 20 bits of a 24-bit sample.
    for (size_t i = 0; i < samples.size(); i += 3) {
        // Samples are stored low byte first, so the four lost bits are the low half of the first
        // byte: 0xAB is compared as 0xA0.
        ASSERT_EQ(got[i] & 0xF0, samples[i] & 0xF0) << i;
        ASSERT_EQ(got[i + 1], samples[i + 1]) << i;
        ASSERT_EQ(got[i + 2], samples[i + 2]) << i;
    }
    EXPECT_EQ(cache->GetToc().FindDid(0x61, 0x01, 4, -1).size(), 1u);
    EXPECT_EQ(cache->AddPacket(AncPacket(), 2, -1), KVAPI_E_NOT_SUPPORTED);

    // The HANC area rebuilt from the cache in 16 bits equals the builder's own.
    KvFrameBufTrParsAnc2 anc(2, 0, 0);
    std::vector<uint8_t> out(size_t(bytes) + 64);
    anc.Init(0, out.data(), int(out.size()), 128, 1, m_props.GetNumLines());
    ASSERT_EQ(m_channel->ReadAncArea(anc, -1), KVAPI_OK);
    // Compares lines x width words of two bytes and leaves out the spare bytes at the end of the
    // buffer.
    EXPECT_EQ(std::memcmp(out.data(), area, size_t(m_props.GetNumLines()) * size_t(width) * 2), 0);
}

// Each fault is counted and the stream resumes on the next frame; a packet that runs past
// the line's HANC space is one of them, not a write past it.
TEST_F(HdChannelUsbTest, StreamFaultsAreCountedAndTheNextFrameIsReceived)
{
    Open(KVAPI_VIDSTD_625I50);
    AttachAndStart();
    UsbSourceFrame src(m_props);
    FillRandom(src, 3);
    UsbSourceFrame longPacket(m_props);
    // A count of 0xFF makes a packet of 255 + 7 = 262 words. One fits in the 280 words of HANC on
    // a 625-line row, a second right behind it does not, so the overrun begins inside the second
    // packet.
    std::vector<uint16_t> p{0x000, 0x3FF, 0x3FF, 0x141, 0x101, 0xFF};
    p.resize(p.size() + 256, 0x100);
    longPacket.m_HancY[20] = p;
    longPacket.m_HancY[20].insert(longPacket.m_HancY[20].end(), p.begin(), p.end());
    // A broken second frame: how the writer is to spoil it, and the source it is taken from.
    struct Fault
    {
        const char* m_Name;
        KvTest::UsbStreamOptions m_Options;
        UsbSourceFrame* m_Frame;
    };
    const Fault faults[] = {
        {"kind 11", {11, 0, false}, &src},
        {"wrong line header", {-1, 7, false}, &src},
        {"missing start word", {-1, 0, true}, &src},
        {"packet past the HANC space", {}, &longPacket},
    };
    // Running totals over the rounds. Each round adds one error and three good frames, one before
    // the fault and two after, which makes 12 frames at the end.
    int64_t frames = 0;
    int64_t errors = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.m_Name);
        std::vector<uint8_t> s;
        UsbStreamWriter w(s);
        // Words before the first marker and a repeated marker are skipped.
        if (!m_midStream) {
            w.Word(0x12345678);
            w.Word(KvWire::kUsbStreamMarker);
        }
        // The good frame is completed by the marker that opens the broken one, so it still counts.
        w.Frame(src, 1, 1);
        w.Frame(*f.m_Frame, 1, 2, f.m_Options);
        if (m_midStream)
            s.erase(s.begin(), s.begin() + 4);
        // Small chunks spread a frame over many slots, so the parser has to carry its state from
        // one slot to the next.
        Feed(s, 4096);
        WaitSyncErrors(++errors);
        ++frames;
        int flags = 0, latched = 0;
        ASSERT_EQ(m_channel->GetFlags(&flags, &latched), KVAPI_OK);
        // Bit 0x200 shows the sync error. The current flags drop it once good frames arrive, while
        // the latched copy holds it until ClearFlags.
        EXPECT_EQ(flags, 0x200);
        EXPECT_EQ(latched, 0x200);
        Feed(Stream(src, 1, 2, 3), 4096);
        frames += 2;
        WaitFrames(frames);
        ASSERT_EQ(m_channel->GetFlags(&flags, &latched), KVAPI_OK);
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(latched, 0x200);
        ASSERT_EQ(m_channel->ClearFlags(0x200), KVAPI_OK);
        ASSERT_EQ(m_channel->GetFlags(&flags, &latched), KVAPI_OK);
        EXPECT_EQ(latched, 0);
    }
    int64_t cur = 0;
    m_channel->GetCurFrame(&cur);
    EXPECT_EQ(cur, frames);
}

// Slot lengths beyond the slot and a first-slot index outside the ring.
TEST_F(HdChannelUsbTest, RingWordsOutsideTheRingAreParseErrors)
{
    Open(KVAPI_VIDSTD_625I50);
    AttachAndStart();
    UsbSourceFrame src(m_props);
    // A length one 32-bit word beyond the slot; it stays in force until ForceLength(0).
    m_feed->ForceLength(kUsbTestSlotBytes + 4);
    // Written straight to the feed, since Feed would insist on a ring drained in order, and this
    // run is to be abandoned.
    m_feed->Write(Stream(src, 1, 1), 1024);
    WaitSyncErrors(1);
    m_feed->ForceLength(0);
    // The restarted run waits for the driver's index; a faulty one answers 1 << 30.
    m_feed->ForceFirstSlot(1u << 30);
    WaitSyncErrors(2);
}

TEST_F(HdChannelUsbTest, OverflowRestartsTheStreamAndCallsTheCallbackWithNull)
{
    Open(KVAPI_VIDSTD_625I50);
    // State shared with the callback on the channel's thread. The byte list is compared after Feed
    // has seen the ring drained; the other two are atomics because both threads use them while
    // running.
    struct Seen
    {
        std::vector<uint8_t> m_Bytes;
        std::atomic<int> m_Nulls{0};
        std::atomic<bool> m_Block{false};
    } seen;
    // Installed before the start, so the very first chunk already goes to it.
    ASSERT_EQ(m_channel->SetDataCallback(
                  [](const uint8_t* chunk, int length, void* context) {
                      auto* s = static_cast<Seen*>(context);
                      while (s->m_Block)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      if (chunk == nullptr)
                          ++s->m_Nulls;
                      else
                          s->m_Bytes.insert(s->m_Bytes.end(), chunk, chunk + length);
                  },
                  &seen),
              KVAPI_OK);
    AttachAndStart();
    UsbSourceFrame src(m_props);
    const auto stream = Stream(src, 1, 2);
    Feed(stream, 1000);
    // With a callback set the bytes are handed on unchanged, markers included, and are not parsed:
    // no ANC data appears and the frame count stays 0.
    EXPECT_EQ(seen.m_Bytes, stream);
    EXPECT_FALSE(m_channel->HasAncData(0));
    int64_t cur = 0;
    m_channel->GetCurFrame(&cur);
    EXPECT_EQ(cur, 0);
    // The thread is held in the callback while the driver finds no free slot.
    seen.m_Block = true;
    // 400 slots' worth of zeros against a ring of 376. With the thread held nothing is freed, so
    // the write has to fall short.
    std::vector<uint8_t> lots(size_t(kUsbTestSlotBytes) * 400);
    EXPECT_LT(m_feed->Write(lots, kUsbTestSlotBytes), lots.size());
    EXPECT_TRUE(m_feed->Overflowed());
    seen.m_Block = false;
    // The thread notices the overflow once it is let go. It is reported three ways: one call with
    // null, the latched bit 0x100 and the statistic.
    for (int i = 0; i < 3000 && seen.m_Nulls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(seen.m_Nulls, 1);
    int flags = 0, latched = 0;
    ASSERT_EQ(m_channel->GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched & 0x100, 0x100);
    int64_t overflows = 0;
    ASSERT_EQ(m_channel->GetStatistic(KVAPI_STAT_OVERFLOW_ERR_CNT, &overflows), KVAPI_OK);
    EXPECT_EQ(overflows, 1);
}

// A thread that does not apply a mode within a second: SetRxMode gives up, without
// keeping Stop out.
TEST_F(HdChannelUsbTest, SetRxModeGivesUpAfterASecond)
{
    Open(KVAPI_VIDSTD_625I50);
    // Static because the callback has no captures and is given no context. They are set again for
    // each run, since statics keep their values when the test is repeated in one process.
    static std::atomic<bool> hold{true}, entered{false};
    hold = true;
    entered = false;
    // Whatever fails below, the thread is let go before the channel stops.
    struct LetGo
    {
        // Runs when the test's scope ends, which is before TearDown destroys the channel and has
        // to wait for its thread.
        ~LetGo() { hold = false; }
    } letGo;
    ASSERT_EQ(m_channel->SetDataCallback(
                  [](const uint8_t*, int, void*) {
                      entered = true;
                      while (hold)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  },
                  nullptr),
              KVAPI_OK);
    AttachAndStart();
    UsbSourceFrame src(m_props);
    // Not through Feed, which would wait in vain for slots the held thread cannot free.
    m_feed->Write(Stream(src, 1, 1), 4096);
    for (int i = 0; i < 2000 && !entered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The mode is requested after the thread is known to be inside the callback; otherwise it
    // might still apply the mode in time.
    ASSERT_TRUE(entered);
    int64_t sw = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m_channel->SetRxMode(0x10004, &sw), KVAPI_E_TIMEOUT);
    // Leaves 50 ms of tolerance below the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950));
    hold = false;
    EXPECT_EQ(m_channel->Stop(), KVAPI_OK);
}

TEST_F(HdChannelUsbTest, StartRefusalsAndStopUnsharesTheRing)
{
    Open(KVAPI_VIDSTD_625I50);
    EXPECT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(m_channel->Attach(m_device.Get(), 1, 0, -1, 0), KVAPI_OK);
    EXPECT_EQ(m_channel->Start(0, 0, 1, 0, 0, 0, 0), KVAPI_E_NOT_SUPPORTED);
    // Entry -1 is the device's own status and entry 0 that of the port. Each refusal must leave
    // the channel attached and able to start, and nothing shared with the driver, as the empty
    // buffer list below checks.
    m_sim->m_portStatus[-1] = 4;
    EXPECT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_E_NOT_USB3);
    m_sim->m_portStatus[-1] = 0;
    m_sim->m_portStatus[0] = 0x10000;
    EXPECT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_E_INSUF_BW);
    m_sim->m_portStatus[0] = 0;
    EXPECT_TRUE(m_sim->m_dmaBuffers.empty());
    ASSERT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_OK);
    EXPECT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_E_STARTED);
    ASSERT_EQ(m_sim->m_dmaBuffers.count(0), 1u);
    // The block: 24 MiB at most, slots a multiple of eight, word 8.
    const auto [address, size] = m_sim->m_dmaBuffers[0];
    // In the simulation the shared address is a pointer of this process, so the ring header can be
    // read directly.
    const auto* ring = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(address));
    EXPECT_EQ(ring[0], size);
    EXPECT_EQ(ring[2], 8u);
    EXPECT_EQ(ring[3] % 8, 0u);
    // The same sum as the channel's layout: a 20-byte header and 8 bytes beside each slot, which
    // gives 376 slots of 64 KiB.
    EXPECT_EQ(ring[3], (24u * 1024 * 1024 - 20) / (kUsbTestSlotBytes + 8) / 8 * 8);
    EXPECT_EQ(address % 4096, 0u);
    ASSERT_EQ(m_channel->Stop(), KVAPI_OK);
    EXPECT_TRUE(m_sim->m_dmaBuffers.empty());
    EXPECT_EQ(m_channel->Stop(), KVAPI_E_NOT_STARTED);
    EXPECT_EQ(m_sim->StreamKind(0), 0);
}

// Mode switch frame from the device's sequence, Resync and the frame waits.
TEST_F(HdChannelUsbTest, ModeSwitchResyncAndWaits)
{
    Open(KVAPI_VIDSTD_625I50);
    int64_t sw = 0;
    // Before a stream runs the mode is just kept for the start. There is no frame at which it
    // switches, hence -1.
    ASSERT_EQ(m_channel->SetRxMode(0x10001, &sw), KVAPI_OK);
    EXPECT_EQ(sw, -1);
    AttachAndStart(0, 1);
    EXPECT_EQ(m_sim->StreamKind(0), 1);
    UsbSourceFrame src(m_props);
    // Sequences 40, 41 and 42 become frames 0, 1 and 2.
    Feed(Stream(src, 1, 3, 40));
    WaitFrames(3);
    int64_t first = 0, last = 0;
    EXPECT_EQ(m_channel->GetFrameRange(&first, &last), KVAPI_E_TIMEOUT);
    // Last header 42 at frame 2; the device answers sequence 45.
    m_sim->m_streamSequence = 45;
    ASSERT_EQ(m_channel->SetRxMode(0x10003, &sw), KVAPI_OK);
    // The device is three frames ahead of the last header, 45 - 42, so the new mode begins at
    // frame 2 + 3 = 5.
    EXPECT_EQ(sw, 2 + 3);
    EXPECT_EQ(m_sim->StreamKind(0), 3);

    ASSERT_EQ(m_channel->Resync(), KVAPI_OK);
    Feed(Stream(src, 3, 2, 43));
    // Five frames have been received by now, but Resync made one slot be filled twice, so the
    // count stops at 4.
    WaitFrames(4);
    int64_t cur = 0;
    m_channel->GetCurFrame(&cur);
    EXPECT_EQ(cur, 4);  // the first of the two filled the same slot again
    int notReady = 0, mode = 0;
    int64_t t1 = 0, t2 = 0;
    ASSERT_EQ(m_channel->GetFrameInfo(3, &notReady, &mode, &t1, &t2), KVAPI_OK);
    EXPECT_EQ(notReady, 0);
    EXPECT_EQ(mode, 0x10003);
    ASSERT_EQ(m_channel->GetFrameInfo(4, &notReady, &mode, &t1, &t2), KVAPI_OK);
    // The count is 4, so frame 3 is the last complete one and frame 4 is still to come.
    EXPECT_EQ(notReady, 1);
    EXPECT_EQ(m_channel->GetFrameInfo(-1, &notReady, &mode, &t1, &t2), KVAPI_E_INVALID_FRAME);

    // Starting from the current count means nothing is new, so the wait has to run out.
    int64_t seen = cur, slot = -1;
    int value = 0;
    EXPECT_EQ(m_channel->WaitFrame(&slot, &t1, &t2, &seen, &value), KVAPI_E_TIMEOUT);
    // A frame from another thread ends the wait (made again when a loaded machine delays
    // the frame past one wait).
    const auto next = Stream(src, 1, 1, 45);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Feed(next);
    });
    KVAPI_RESULT waited = KVAPI_E_TIMEOUT;
    for (int i = 0; i < 50 && waited == KVAPI_E_TIMEOUT; ++i)
        waited = m_channel->WaitFrame(&slot, &t1, &t2, &seen, &value);
    EXPECT_EQ(waited, KVAPI_OK);
    late.join();
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(slot, 0);  // ring mode keeps the slot of Start
}

TEST_F(HdChannelUsbTest, DirectedSlotsAndFrameRange)
{
    Open(KVAPI_VIDSTD_625I50);
    AttachAndStart(0, 0);
    UsbSourceFrame src(m_props);
    // Named before the first frame, but that frame already has the slot given to Start. The 5
    // takes effect for the second frame and the 6 below would for the third, which is why the
    // slots seen are 0 and then 5.
    m_channel->SetNextFrame(5);
    // The frame but its last marker now; the marker, which completes it, from a thread.
    auto stream = Stream(src, 1, 1);
    // A frame is complete when the next marker arrives, so holding back the last four bytes
    // decides when the waiting call is released.
    const std::vector<uint8_t> marker(stream.end() - 4, stream.end());
    stream.resize(stream.size() - 4);
    Feed(stream);
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Feed(marker);
    });
    int64_t first = -1, last = -1;
    // Made again while a loaded machine has not completed the frame within one wait.
    KVAPI_RESULT range = KVAPI_E_TIMEOUT;
    int64_t cur = 0;
    for (int i = 0; i < 50 && range == KVAPI_E_TIMEOUT && cur == 0; ++i) {
        range = m_channel->GetFrameRange(&first, &last);
        m_channel->GetCurFrame(&cur);
    }
    EXPECT_EQ(range, KVAPI_OK);
    feeder.join();
    EXPECT_EQ(last, 0);
    EXPECT_EQ(first, 0);
    // Nothing has been seen yet, so the frame that is already complete satisfies the wait.
    int64_t seen = -1, slot = -1, t1 = 0, t2 = 0;
    int value = 0;
    ASSERT_EQ(m_channel->WaitFrame(&slot, &t1, &t2, &seen, &value), KVAPI_OK);
    EXPECT_EQ(slot, 0);
    m_channel->SetNextFrame(6);
    Feed(Stream(src, 1, 1, 2));
    WaitFrames(2);
    ASSERT_EQ(m_channel->WaitFrame(&slot, &t1, &t2, &seen, &value), KVAPI_OK);
    EXPECT_EQ(slot, 5);
    EXPECT_TRUE(m_channel->HasAncData(5));
    EXPECT_GE(t2, t1);
    // A port status of 0x20000 is reported by the wait as a halted matrix; it is cleared again for
    // the teardown.
    m_sim->m_portStatus[0] = 0x20000;
    EXPECT_EQ(m_channel->GetFrameRange(&first, &last), KVAPI_E_MATRIX_HALTED);
    m_sim->m_portStatus[0] = 0;
}

// Readers of a slot the thread refills get the whole frame or KVAPI_E_INVALID_FRAME.
TEST_F(HdChannelUsbTest, ReadWhileRefillingGetsAWholeFrameOrNone)
{
    Open(KVAPI_VIDSTD_625I50);
    AttachAndStart(0, 1);
    UsbSourceFrame a(m_props), b(m_props);
    // In 8 bits a whole frame of this source reads as 0x40 throughout, and one of the other source
    // as 0x80.
    for (auto& s : a.m_Symbols)
        s = 0x100;
    for (auto& s : b.m_Symbols)
        s = 0x200;
    std::atomic<bool> done{false};
    // Frames of all 0x100 and all 0x200 in turn; the slot of frame 0 is refilled twice.
    const auto firstA = Stream(a, 8, 1);
    const auto nextB = Stream(b, 8, 1);
    const auto nextA = Stream(a, 8, 1);
    std::thread feeder([&] {
        // Eight slots and 17 frames put frames 0, 8 and 16 into slot 0.
        for (int i = 0; i < 17; ++i)
            Feed(i == 0 ? firstA : i % 2 ? nextB : nextA, 16 * 1024);
        done = true;
    });
    int whole = 0;
    const int vsyms = m_props.GetNumSymsVideo();
    // One field of 288 rows, one byte per symbol.
    std::vector<uint8_t> buf(size_t(vsyms) * 288);
    while (!done) {
        KvFrameBufTrParsVideo pars(1, 1, -1, 0);
        pars.Init(0, buf.data(), int(buf.size()), 32, m_props.GetFirstVideoLine(1), 288);
        const KVAPI_RESULT r = m_channel->ReadVideo(pars, -1);
        if (r == KVAPI_OK) {
            ++whole;
            ASSERT_TRUE(std::all_of(buf.begin(), buf.end(), [&](uint8_t v) { return v == buf[0]; }));
        } else {
            // Also the answer expected before the first frame has arrived, as the reading starts
            // at once.
            ASSERT_EQ(r, KVAPI_E_INVALID_FRAME);
        }
    }
    feeder.join();
    // Without this the test would pass even if each read had been refused.
    EXPECT_GT(whole, 0);
}

TEST_F(HdChannelUsbTest, AttachAndUnsupportedOperations)
{
    Open(KVAPI_VIDSTD_625I50);
    // Default properties without a video standard, which Attach has to refuse.
    const MxFramePropsSdi none;
    HdChannelUsb noStd(none);
    EXPECT_EQ(noStd.Attach(m_device.Get(), 1, 0, -1, 0), KVAPI_E_NO_VIDSTD);
    EXPECT_EQ(m_channel->Attach(m_device.Get(), 2, 0, -1, 0), KVAPI_E_NO_SUCH_PORT);
    int flags = 0;
    EXPECT_EQ(m_channel->GetFlags(&flags, nullptr), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(m_channel->ClearFlags(0x300), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(m_channel->Attach(m_device.Get(), 1, 0, -1, 0), KVAPI_OK);
    EXPECT_EQ(m_channel->GetNumFrames(), 8);
    KvFrameBufTrParsVideo v(1, 1, -1, 0);
    EXPECT_EQ(m_channel->WriteVideo(v, -1), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(m_channel->SetPortMapping(), KVAPI_E_NOT_IMPLEMENTED);
    uint8_t byte = 0;
    // The claimed size is far larger than the one byte behind it, so the frame index must be
    // refused before anything is written. The next two calls use frame 0 and fail on the buffer
    // instead.
    v.Init(-1, &byte, 1 << 20, 32, 23, 1);
    EXPECT_EQ(m_channel->ReadVideo(v, -1), KVAPI_E_INVALID_FRAME);
    v.Init(0, nullptr, 0, 32, 23, 1);
    EXPECT_EQ(m_channel->ReadVideo(v, -1), KVAPI_E_INVALID_BUF);
    v.Init(0, &byte, 1, 32, 23, 1);
    EXPECT_EQ(m_channel->ReadVideo(v, -1), KVAPI_E_BUF_TOO_SMALL);
    // After a refusal for size the caller's value is kept, not replaced by the size needed.
    EXPECT_EQ(v.m_BufSize, 1);
    // Sizes: whole 32-byte units of the format's bits.
    int size = 0;
    KvFrameBufTrParsRaw raw(0, -1);
    raw.Init(0, nullptr, 0, 64, 1, 3);
    ASSERT_EQ(m_channel->GetLinesSize(raw, &size), KVAPI_OK);
    // Three lines of 1728 symbols at 10 bits are 6480 bytes, or 202.5 units of 32, rounded up to
    // 203.
    EXPECT_EQ(size, 6496);  // 51840 bits
    KvFrameBufTrParsAnc2 anc(2, 1, 0);
    EXPECT_EQ(m_channel->GetAncAreaSize(anc, &size), KVAPI_E_INTERNAL);
    KvFrameBufTrParsVideo half(1, 2, -1, 0);
    half.Init(0, nullptr, 0, 32, 23, 10);
    ASSERT_EQ(m_channel->GetVideoSize(half, &size), KVAPI_OK);
    // Ten lines at half size leave 5 x 720 = 3600 bytes, rounded up to 113 units of 32.
    EXPECT_EQ(size, 3616);  // 5 lines of 720 bytes
}

// Set by the test and read on the channel's thread, hence atomic. Time stands still between the
// steps, which makes the expected end times exact.
std::atomic<int64_t> g_UsbTestClock{0};

int64_t UsbTestClock()
{
    return g_UsbTestClock.load();
}

// 25 frames per second: period 2,160,000 ticks, 2,160,043 with the 20 ppm margin.
TEST_F(HdChannelUsbTest, MatrixEndTimesFollowTheSmoothingRule)
{
    Open(KVAPI_VIDSTD_625I50, true);
    ASSERT_EQ(m_channel->Attach(m_device.Get(), 1, 0, -1, 0), KVAPI_OK);
    EXPECT_EQ(m_channel->Start(0, 1, 0, 0, 0, 0, 0), KVAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_OK);
    EXPECT_EQ(m_channel->GetFramePeriod(), 2160000);
    WaitStream();
    // Installed once the stream has been requested. The waiting helpers count sleeps and do not
    // read this clock, so they still run out when it stands still.
    KvSetHostClockSource(&UsbTestClock);
    UsbSourceFrame src(m_props);
    // A frame's header sequence, the clock while it is received, and the end time the channel must
    // report.
    struct Step
    {
        uint8_t m_Seq;
        int64_t m_Clock;
        int64_t m_End;
    };
    // A tick is 1/54000 ms, so 270000 ticks are 5 ms. Step one ends at 730000. Step two is
    // measured 41 ms later, 2214000 ticks, more than the 2160043 allowed, so it is held to
    // 2890043. Step three, 2000000 ticks on, is under the limit and taken as measured. Step four
    // skips a sequence and starts over at 6730000.
    const Step steps[] = {
        {17, 1000000, 1000000 - 270000},             // first header: a discontinuity
        {18, 730000 + 41 * 54000, 730000 + 2160043},  // late: start + period x 1.00002
        {19, 2890043 + 2000000, 2890043 + 2000000},   // on time: measured
        {21, 7000000, 7000000 - 270000},              // 19 to 21: 5 ms early
    };
    int64_t start = 0, seen = -1;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        g_UsbTestClock = steps[i].m_Clock;
        // Names the slot for the frame after the one fed now, so step 1 finds the 3 that was named
        // in step 0.
        m_channel->SetNextFrame(i + 3);
        Feed(Stream(src, 1, 1, steps[i].m_Seq));
        WaitFrames(i + 1);
        int64_t slot = -1, t1 = 0, t2 = 0;
        int value = 0;
        ASSERT_EQ(m_channel->WaitFrame(&slot, &t1, &t2, &seen, &value), KVAPI_OK);
        // The first frame went to the slot of Start, each next one to the slot named.
        EXPECT_EQ(slot, i == 0 ? 0 : i + 2);
        // Frames join without gaps: each begins at the end time of the one before, also over a
        // discontinuity, and the first begins at 0.
        EXPECT_EQ(t1, start);
        EXPECT_EQ(t2, steps[i].m_End);
        start = t2;
    }
    EXPECT_EQ(m_channel->Resync(), KVAPI_E_NOT_IMPLEMENTED);
}

// Raw ANC words of an HD line whose C stream ends two words before Y, read split and
// padded; an SD line read whole, with its VANC blanked to the active width.
TEST_F(HdChannelUsbTest, MatrixAncReadsPerLineStreams)
{
    Open(KVAPI_VIDSTD_1080I59_94, true);
    ASSERT_EQ(m_channel->Attach(m_device.Get(), 1, 0, -1, 0), KVAPI_OK);
    ASSERT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_OK);
    WaitStream();
    UsbSourceFrame src(m_props);
    const int line = 9;
    // On this line C is two words short and gets two 0x200 words; on the next Y is two short and
    // gets two 0x040 words. Both streams so keep the same length per line.
    src.m_HancY[line] = {0x101, 0x102, 0x103, 0x104, 0x105, 0x106};
    src.m_HancC[line] = {0x201, 0x202, 0x203, 0x204};
    src.m_HancY[line + 1] = {0x111};
    src.m_HancC[line + 1] = {0x211, 0x212, 0x213};
    m_channel->SetNextFrame(1);
    Feed(Stream(src, 1, 1));
    WaitFrames(1);

    std::vector<uint16_t> y(64, 0xEEEE), c(64, 0xEEEE);
    KvFrameBufTrParsAnc2 pars(2, 0, 1);
    pars.Init(0, reinterpret_cast<uint8_t*>(y.data()), 128, 128, line, 2);
    // Asks for Y and C in separate buffers; the second buffer and its size are for C.
    pars.m_Flag2 = 1;
    pars.m_Buffer2 = reinterpret_cast<uint8_t*>(c.data());
    pars.m_BufSize2 = 128;
    ASSERT_EQ(m_channel->ReadAncArea(pars, -1), KVAPI_OK);
    const uint16_t e9 = uint16_t(m_props.GetXyzWord(line, true)), s9 = uint16_t(m_props.GetXyzWord(line, false));
    const uint16_t e10 = uint16_t(m_props.GetXyzWord(line + 1, true)), s10 = uint16_t(m_props.GetXyzWord(line + 1, false));
    // Both lines are below 64, so the 0x40 bit is clear and bit 9 is set: 0x224 and 0x228. The
    // upper bits of the number are zero, which leaves 0x200 for the second word.
    const uint16_t ln9 = uint16_t((line << 2) | 0x200), ln1 = 0x200;
    const uint16_t ln10 = uint16_t(((line + 1) << 2) | 0x200);
    // Per line and stream: four EAV words, two line-number words, two words of 0x100, the payload
    // and four SAV words, then four words of 0x3FF at the very end. That is 18 + 15 + 4 = 37
    // words, so 74 bytes come back as the size.
    const std::vector<uint16_t> wantY{0x3FF, 0, 0, e9, ln9, ln1, 0x100, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106,
                                      0x3FF, 0, 0, s9,
                                      0x3FF, 0, 0, e10, ln10, ln1, 0x100, 0x100, 0x111, 0x040, 0x040, 0x3FF, 0, 0, s10,
                                      0x3FF, 0x3FF, 0x3FF, 0x3FF};
    const std::vector<uint16_t> wantC{0x3FF, 0, 0, e9, ln9, ln1, 0x100, 0x100, 0x201, 0x202, 0x203, 0x204, 0x200, 0x200,
                                      0x3FF, 0, 0, s9,
                                      0x3FF, 0, 0, e10, ln10, ln1, 0x100, 0x100, 0x211, 0x212, 0x213, 0x3FF, 0, 0, s10,
                                      0x3FF, 0x3FF, 0x3FF, 0x3FF};
    EXPECT_EQ(pars.m_BufSize, int(wantY.size() * 2));
    EXPECT_EQ(pars.m_BufSize2, int(wantC.size() * 2));
    EXPECT_EQ(std::vector<uint16_t>(y.begin(), y.begin() + ptrdiff_t(wantY.size())), wantY);
    EXPECT_EQ(std::vector<uint16_t>(c.begin(), c.begin() + ptrdiff_t(wantC.size())), wantC);

    // The parameters varied against the read that has just worked, which had area 2, TRS 1, split
    // 1 and 128 bytes for C.
    struct Refusal
    {
        int m_Area, m_Trs, m_Split, m_Size2;
        KVAPI_RESULT m_Result;
    };
    // In turn: a C buffer smaller than the Y buffer, a split without TRS, a split of the VANC, and
    // an HD read that does not split.
    for (const Refusal r : {Refusal{2, 1, 1, 64, KVAPI_E_INTERNAL}, Refusal{2, 0, 1, 128, KVAPI_E_NOT_SUPPORTED},
                            Refusal{4, 1, 1, 128, KVAPI_E_NOT_SUPPORTED}, Refusal{2, 1, 0, 0, KVAPI_E_INVALID_BUF}}) {
        KvFrameBufTrParsAnc2 bad(r.m_Area, 0, uint8_t(r.m_Trs));
        bad.Init(0, reinterpret_cast<uint8_t*>(y.data()), 128, 128, line, 2);
        bad.m_Flag2 = r.m_Split;
        bad.m_Buffer2 = reinterpret_cast<uint8_t*>(c.data());
        bad.m_BufSize2 = r.m_Size2;
        EXPECT_EQ(m_channel->ReadAncArea(bad, -1), r.m_Result) << r.m_Area << r.m_Trs << r.m_Split;
    }
    // 60 bytes for each stream, against the 74 that the two lines need.
    pars.Init(0, reinterpret_cast<uint8_t*>(y.data()), 60, 128, line, 2);
    pars.m_BufSize2 = 60;
    EXPECT_EQ(m_channel->ReadAncArea(pars, -1), KVAPI_E_BUF_TOO_SMALL);
    // Matrix sizes: (HANC with TRS) x lines + 8, half per stream, 10-bit.
    int size = 0;
    pars.Init(0, nullptr, 0, 64, 1, 2);
    pars.m_Flag2 = 1;
    ASSERT_EQ(m_channel->GetAncAreaSize(pars, &size), KVAPI_OK);
    // 560 x 2 + 8 = 1128 words, 564 for each stream, 705 bytes in 10 bits, rounded up to 736.
    EXPECT_EQ(size, ((560 * 2 + 8) / 2 * 10 / 8 + 31) / 32 * 32);
    EXPECT_EQ(pars.m_BufSize2, size);
    // Only whole 10-bit frames give lines.
    KvFrameBufTrParsRaw raw(0, -1);
    std::vector<uint8_t> b(8192);
    raw.Init(0, b.data(), int(b.size()), 64, 1, 1);
    EXPECT_EQ(m_channel->ReadLines(raw, -1), KVAPI_E_UNSUP_FORMAT);

    // SD: one stream with TRS around each line; the VANC blanked to the active width.
    Open(KVAPI_VIDSTD_625I50, true);
    ASSERT_EQ(m_channel->Attach(m_device.Get(), 1, 0, -1, 0), KVAPI_OK);
    ASSERT_EQ(m_channel->Start(0, 0, 0, 0, 0, 0, 0), KVAPI_OK);
    WaitStream();
    UsbSourceFrame sd(m_props);
    sd.m_HancY[3] = {0x000, 0x3FF, 0x3FF, 0x180};
    sd.m_VancY[12] = {0x123, 0x124, 0x125};
    m_channel->SetNextFrame(1);
    Feed(Stream(sd, 1, 1));
    WaitFrames(1);
    KvFrameBufTrParsAnc2 h(2, 0, 1);
    h.Init(0, reinterpret_cast<uint8_t*>(y.data()), 128, 128, 3, 1);
    ASSERT_EQ(m_channel->ReadAncArea(h, -1), KVAPI_OK);
    // SD has no line-number words: 4 + 4 + 4 words for the line and four of 0x3FF at the end make
    // 16 words, 32 bytes.
    const std::vector<uint16_t> wantSd{0x3FF, 0, 0, uint16_t(m_props.GetXyzWord(3, true)), 0x000, 0x3FF, 0x3FF, 0x180,
                                       0x3FF, 0, 0, uint16_t(m_props.GetXyzWord(3, false)), 0x3FF, 0x3FF, 0x3FF, 0x3FF};
    EXPECT_EQ(h.m_BufSize, 32);
    EXPECT_EQ(std::vector<uint16_t>(y.begin(), y.begin() + 16), wantSd);
    h.m_Flag2 = 1;
    EXPECT_EQ(m_channel->ReadAncArea(h, -1), KVAPI_E_INVALID_BUF);
    // Filled with zeros, which are not a blanking value, so the check of the last word shows that
    // the blanking reaches the end of the row.
    std::vector<uint16_t> v(1440, 0);
    KvFrameBufTrParsAnc2 va(4, 0, 0);
    va.Init(0, reinterpret_cast<uint8_t*>(v.data()), int(v.size() * 2), 128, 12, 1);
    ASSERT_EQ(m_channel->ReadAncArea(va, -1), KVAPI_OK);
    EXPECT_EQ(v[0], 0x123);
    EXPECT_EQ(v[2], 0x125);
    // Blanking follows the position in the row: odd positions get 0x040 and even ones 0x200, also
    // straight after the three source words.
    EXPECT_EQ(v[3], 0x040);
    EXPECT_EQ(v[4], 0x200);
    EXPECT_EQ(v[1439], 0x040);
}

} // namespace
// A frame buffer on the USB input hands out the channel's sync-error and overflow counts
// as the SDI syntax-error (276) and overflow (277) statistics; any other statistic is
// refused row by row.
TEST_F(HdChannelUsbTest, FrameBufferStatisticsCountTheUsbInputFaults)
{
    Open(KVAPI_VIDSTD_625I50);
    // AttachInput is told no video standard, so the simulated port is set up as a 625I50 input
    // first.
    m_sim->SetIoConfig(0, "IODIR", "INPUT", "INPUT");
    m_sim->SetIoConfig(0, "IOSTD", "SDI", "625I50");
    // The frame buffer brings its own channel. From here on m_channel is null, so the helpers that
    // use it, such as WaitFrames and WaitSyncErrors, cannot be called.
    m_channel.reset();
    // A local object, so it is gone before TearDown releases the device and the host, also after a
    // failed ASSERT.
    FrameBufImpl fb;
    KvStatistic row(KVAPI_STAT_OVERFLOW_ERR_CNT);
    EXPECT_EQ(fb.GetStatistics(1, &row), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(fb.AttachInput(m_device.Get(), 1, 1), KVAPI_OK);
    // The channel belongs to the frame buffer; the pointer is not used after Detach.
    auto* usb = dynamic_cast<HdChannelUsb*>(fb.GetInput());
    ASSERT_NE(usb, nullptr);
    ASSERT_EQ(fb.Start(true, -1, 0, 0, 0), KVAPI_OK);
    WaitStream();
    // One frame whose kind the stream does not know: one sync error, no overflow.
    UsbSourceFrame src(m_props);
    // Written by hand because Stream has no way to pass the options that spoil a frame.
    std::vector<uint8_t> s;
    UsbStreamWriter w(s);
    w.Frame(src, 1, 1);
    w.Frame(src, 1, 2, {11, 0, false});
    Feed(s, 4096);
    int64_t errors = 0;
    for (int i = 0; i < 3000 && errors < 1; ++i) {
        usb->GetStatistic(KVAPI_STAT_SYNTAX_ERR_CNT, &errors);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(errors, 1);
    KvStatistic asked[3] = {KvStatistic(KVAPI_STAT_SYNTAX_ERR_CNT),
                            KvStatistic(KVAPI_STAT_OVERFLOW_ERR_CNT), KvStatistic(5)};
    // A value left in the row beforehand must be overwritten by the count.
    asked[0].SetValue(-7);
    // The call as a whole succeeds although the third row is refused; each row carries its own
    // result.
    ASSERT_EQ(fb.GetStatistics(3, asked), KVAPI_OK);
    EXPECT_EQ(asked[0].m_Result, KVAPI_OK);
    EXPECT_EQ(asked[0].m_Value.m_Int, 1);
    EXPECT_EQ(asked[1].m_Result, KVAPI_OK);
    EXPECT_EQ(asked[1].m_Value.m_Int, 0);
    EXPECT_EQ(asked[2].m_Result, KVAPI_E_NOT_SUPPORTED);
    int value = -1;
    ASSERT_EQ(fb.GetStatistic(KVAPI_STAT_SYNTAX_ERR_CNT, &value), KVAPI_OK);
    EXPECT_EQ(value, 1);
    // A null array is an error when rows are asked for, but a request for zero rows is valid and
    // does nothing.
    EXPECT_EQ(fb.GetStatistics(1, nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(fb.GetStatistics(0, nullptr), KVAPI_OK);
    // A first argument of false stops the input; it is stopped before it is detached.
    ASSERT_EQ(fb.Start(false, -1, 0, 0, 0), KVAPI_OK);
    EXPECT_EQ(fb.Detach(), KVAPI_OK);
}

} // namespace Kvapi
