// Frame checks of the SDI utility and whole-frame reading on non-IP inputs: fixed frames
// validated as a whole, compressed frames assembled across reads.
#include <gtest/gtest.h>

#include <cstring>

#include "Channel/Base/KvSdiUtility.h"
#include "Channel/Base/NonIpInpChannel.h"
#include "ChannelFixture.h"
#include "SdiFrames.h"

using namespace Kvapi;

namespace {

// Writes the TRS status of the first line's EAV and SAV of a 10-bit 525-line frame.
void SetFirstLine(std::vector<uint8_t>& frame, uint16_t eav, uint16_t sav)
{
    // Symbol 3 of each timing reference is its status word, and the SAV of a 525-line frame starts
    // at symbol 272, as BlackFrame lays it out. The preambles stay intact, so only the status can
    // make validation fail.
    KvSdiSymbolPtr c(frame.data(), 0, 525 * 1716, 10);
    c.WriteSymbol(3, eav);
    c.WriteSymbol(272 + 3, sav);
}

} // namespace

// Starts from black frames that pass and spoils one property at a time, so each error code can be
// tied to a single cause. Size, null buffer and wrong line count leave the data alone; the damaged
// preamble changes it and therefore comes last in the loop.
TEST(KvSdiUtilityTest, ValidateFrameChecksSizeAndTimingReferences)
{
    KvSdiUtility util;
    const struct
    {
        bool m_625;
        int m_Bits;
        uint32_t m_Format;
    } frames[] = {
        {true, 8, KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B},
        {true, 10, KV_SDI_FULL | KV_SDI_625 | KV_SDI_10B},
        {false, 8, KV_SDI_FULL | KV_SDI_525 | KV_SDI_8B},
        {false, 10, KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.m_Format);
        std::vector<uint8_t> frame = BlackFrame(f.m_625, f.m_Bits);
        // Stops the test on a mismatch, since the calls below take the buffer's size as the exact
        // frame size.
        ASSERT_EQ(int(frame.size()), KvSdiFrameBytes(f.m_Format));
        EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), f.m_Format), KVAPI_OK);
        EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()) - 1, f.m_Format),
                  KVAPI_E_INVALID_SIZE);
        EXPECT_EQ(util.ValidateFrame(nullptr, int64_t(frame.size()), f.m_Format),
                  KVAPI_E_INVALID_BUF);
        // The other line count puts the SAV and the last line elsewhere.
        const uint32_t other = f.m_Format ^ (KV_SDI_625 | KV_SDI_525);
        // Holds only for the 625-line frames, whose buffers are larger than a 525-line frame. The
        // smaller ones would fail on size before the timing references matter.
        if (KvSdiFrameBytes(other) <= int(frame.size())) {
            EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), other),
                      KVAPI_E_OUT_OF_SYNC);
        }
        // A broken preamble in the last line.
        const int lines = f.m_625 ? 625 : 525, perLine = f.m_625 ? 1728 : 1716;
        KvSdiSymbolPtr c(frame.data(), 0, lines * perLine, f.m_Bits);
        // The preamble is 0x3FF, 0, 0, and this overwrites the first zero. For 625 lines it is
        // symbol 624 * 1728 + 1 = 1078273.
        c.WriteSymbol((lines - 1) * perLine + 1, 0x3FF);
        EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), f.m_Format),
                  KVAPI_E_OUT_OF_SYNC);
    }
    // 525 * 1716 = 900900 symbols of 10 bits are 9009000 bits, or 281531.25 words; rounded up to
    // 281532 words that makes 1126128 bytes.
    EXPECT_EQ(KvSdiFrameBytes(KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B), 1126128);

    // A 525-line frame starting on an active line fails at the SAV test.
    std::vector<uint8_t> frame = BlackFrame(false, 10);
    const uint32_t f10 = KV_SDI_FULL | KV_SDI_525 | KV_SDI_10B;
    SetFirstLine(frame, 0x274, 0x200);
    EXPECT_EQ(util.ValidateFrame(frame.data(), int64_t(frame.size()), f10), KVAPI_E_OUT_OF_SYNC);

    // Active video: only the preamble counts; 8-bit with a wider sample bit never passes.
    std::vector<uint8_t> act(size_t(KvSdiFrameBytes(KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_8B)), 7);
    // The remaining bytes stay 7, so the pass shows that no further timing reference is asked for.
    act[0] = 0xFF, act[1] = 0, act[2] = 0;
    EXPECT_EQ(util.ValidateFrame(act.data(), int64_t(act.size()),
                                 KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_8B),
              KVAPI_OK);
    act[1] = 1;
    EXPECT_EQ(util.ValidateFrame(act.data(), int64_t(act.size()),
                                 KV_SDI_ACTVID | KV_SDI_625 | KV_SDI_8B),
              KVAPI_E_OUT_OF_SYNC);
    std::vector<uint8_t> black8 = BlackFrame(true, 8);
    // Grown with zeros to the size of the 16-bit format, so that the length is not what makes the
    // call fail.
    black8.resize(size_t(KvSdiFrameBytes(KV_SDI_FULL | KV_SDI_625 | KV_SDI_16B)));
    EXPECT_EQ(util.ValidateFrame(black8.data(), int64_t(black8.size()),
                                 KV_SDI_FULL | KV_SDI_625 | KV_SDI_8B | KV_SDI_10B),
              KVAPI_E_OUT_OF_SYNC);
}

TEST(KvSdiUtilityTest, ValidateByStandardSdAndHdLineNumbers)
{
    std::vector<uint8_t> sd = BlackFrame(true, 10);
    const KvVideoStandard s625{KVAPI_VIDSTD_625I50, 0};
    EXPECT_EQ(ValidateSdiFrameForStandard(sd.data(), int64_t(sd.size()), s625, KV_SDI_10B),
              KVAPI_OK);
    // 625 * 1728 symbols of 10 bits take 1350000 bytes. One byte less is reported as a buffer that
    // is too small, where ValidateFrame answers with an invalid size.
    EXPECT_EQ(ValidateSdiFrameForStandard(sd.data(), 1350000 - 1, s625, KV_SDI_10B),
              KVAPI_E_BUF_TOO_SMALL);
    // The 625-line buffer is long enough for 525 lines, so the mismatch has to be found in the
    // data.
    EXPECT_EQ(ValidateSdiFrameForStandard(sd.data(), int64_t(sd.size()),
                                          KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0}, KV_SDI_10B),
              KVAPI_E_OUT_OF_SYNC);

    // 720p: two interleaved streams, line numbers 1 and 750 at the first and last line.
    const KvVideoStandard hd{KVAPI_VIDSTD_720P50, 0};
    KvVidStdInfo info{};
    ASSERT_EQ(KvapiGetVidStdInfo(hd, &info), KVAPI_OK);
    const int64_t symbols = int64_t(info.m_NumLines) * info.m_NumSymsPerLine;
    std::vector<uint8_t> frame(size_t(symbols * 10 / 8));
    KvSdiSymbolPtr c(frame.data(), 0, int(symbols), 10);
    // Writes the start of a line and its number into both streams; index counts from 0, number
    // from 1. The low seven bits go into the first word and the next four into the second, each
    // shifted by two: 750 gives 0x6E and 5, stored as 0x1B8 and 0x14. All other symbols keep the
    // zeros of the new buffer.
    auto line = [&](int index, int number) {
        const int base = index * info.m_NumSymsPerLine;
        c.WriteSymbol(base, 0x3FF);
        c.WriteSymbol(base + 1, 0x3FF);
        for (int s = 0; s < 2; ++s) {
            c.WriteSymbol(base + 8 + s, uint16_t((number & 0x7F) << 2));
            c.WriteSymbol(base + 10 + s, uint16_t(((number >> 7) & 0xF) << 2));
        }
    };
    line(0, 1);
    line(info.m_NumLines - 1, 750);
    EXPECT_EQ(ValidateSdiFrameForStandard(frame.data(), int64_t(frame.size()), hd, KV_SDI_10B),
              KVAPI_OK);
    // Only the low word differs from before, 0x1B4 in place of 0x1B8, so being off by a single
    // line is enough to fail.
    line(info.m_NumLines - 1, 749);
    EXPECT_EQ(ValidateSdiFrameForStandard(frame.data(), int64_t(frame.size()), hd, KV_SDI_10B),
              KVAPI_E_OUT_OF_SYNC);
}

class SdiFrameReadTest : public ChannelTest
{
protected:
    // Can be called repeatedly in one test: the assignment destroys the previous channel before
    // the new one attaches. A failed ASSERT leaves only this helper, not the test that called it.
    void SdiInput(int std, int sub, int mode)
    {
        Port(0, {CAP_INPUT, CAP_SDI, CAP_SDITIME}, IOCONFIG_INPUT, std, sub);
        Init();
        m_Ch = std::make_unique<NonIpInpChannel>(0);
        ASSERT_EQ(m_Ch->Attach(m_Device, true), KVAPI_OK);
        ASSERT_EQ(m_Ch->SetRxMode(mode), KVAPI_OK);
        // Drops the calls logged during setup, so that a test sees only those it causes itself.
        TakeCalls();
    }
    std::unique_ptr<NonIpInpChannel> m_Ch;
};

TEST_F(SdiFrameReadTest, FrameSizeAndFormatByModeAndStandard)
{
    constexpr int kTs1 = 1 << 24, kTs2 = 1 << 25, k10 = 0x4000;
    const struct
    {
        int m_Std, m_Sub, m_Mode;
        // Size in 32-bit words, with the time stamps included. A full 625-line frame of 8 bits has
        // 1080000 symbols, thus 270000 words; a full 525-line frame of 10 bits needs 281532, and
        // one time stamp makes it 281533. The row without a substandard expects 0x3FFFFFFF plus
        // its time stamp.
        int m_Words;
        bool m_Valid;
        int m_Code;
    } cases[] = {
        {IOCONFIG_SDI, IOCONFIG_625I50, 0x1200 | k10 | kTs2, 259922, true, 8},
        {IOCONFIG_SDI, IOCONFIG_625I50, 0x1100, 270000, true, 8},
        {IOCONFIG_SDI, IOCONFIG_525I59_94, 0x1100 | k10 | kTs1, 281533, true, 16},
        {IOCONFIG_SDI, IOCONFIG_525I59_94, 0x1200, 175807, true, 16},
        {IOCONFIG_SPISDI, IOCONFIG_SPI625I50, 0x1200 | k10, 259920, true, 8},
        {IOCONFIG_SPISDI, IOCONFIG_SPI525I59_94, 0x1100 | k10, 281532, true, 16},
        {IOCONFIG_SDI, -1, 0x1100 | kTs1, 0x3FFFFFFF + 1, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Words);
        SdiInput(c.m_Std, c.m_Sub, c.m_Mode);
        // The size goes in as the room in the buffer and comes back as the frame's size; this
        // value is enough for every row. The flag starts as true, so that the false below must
        // have been written.
        int size = 0x7FFFFFFF;
        bool complete = true;
        ASSERT_EQ(m_Ch->GetSdiFrameSize(nullptr, &size, &complete), KVAPI_OK);
        EXPECT_EQ(size, c.m_Words);
        EXPECT_FALSE(complete);
        size = c.m_Words - 1;
        EXPECT_EQ(m_Ch->GetSdiFrameSize(nullptr, &size, &complete), KVAPI_E_BUF_TOO_SMALL);
        // Starts as the opposite of the expected value, so an output left untouched fails.
        bool valid = !c.m_Valid;
        int code = 0;
        ASSERT_EQ(m_Ch->GetSdiFrameFormat(&valid, &code), KVAPI_OK);
        EXPECT_EQ(valid, c.m_Valid);
        EXPECT_EQ(code, c.m_Code);
    }
    // With 0x2000, the bit the compressed-frame tests set, the code is 4, although the same
    // standard gives 8 in the table.
    SdiInput(IOCONFIG_SDI, IOCONFIG_625I50, 0x1100 | 0x2000);
    bool valid = false;
    int code = 0;
    ASSERT_EQ(m_Ch->GetSdiFrameFormat(&valid, &code), KVAPI_OK);
    EXPECT_EQ(code, 4);
}

TEST_F(SdiFrameReadTest, NotInSdiMode)
{
    // The fixture's channel on the same port is in SDI mode, so the errors below come from the
    // state of the second channel alone.
    SdiInput(IOCONFIG_SDI, IOCONFIG_625I50, 0x1100);
    NonIpInpChannel ch(0);  // no receive mode yet
    int size = 10, count = 0;
    bool done = false, valid = false;
    uint32_t w[4] = {};
    EXPECT_EQ(ch.GetSdiFrameSize(w, &size, &done), KVAPI_E_NOT_SDI_MODE);
    EXPECT_EQ(ch.CheckSdiFrame(w, 0, &count, &done), KVAPI_E_NOT_SDI_MODE);
    EXPECT_EQ(ch.GetSdiFrameFormat(&valid, &size), KVAPI_E_NOT_SDI_MODE);
}

TEST_F(SdiFrameReadTest, FixedFramePassesOrRestartsReception)
{
    SdiInput(IOCONFIG_SDI, IOCONFIG_625I50, 0x1100 | 0x4000 | (1 << 24));
    const std::vector<uint8_t> black = BlackFrame(true, 10);
    // One time stamp word, then 1350000 / 4 = 337500 words of frame; BlackFrame returns whole
    // words, so the division is exact.
    std::vector<uint32_t> buf(1 + black.size() / 4);
    buf[0] = 0x12345678;  // the time stamp
    std::memcpy(buf.data() + 1, black.data(), black.size());
    int count = int(buf.size());
    bool done = false;
    ASSERT_EQ(m_Ch->CheckSdiFrame(buf.data(), 0, &count, &done), KVAPI_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(count, int(buf.size()));
    // A good frame must not touch the port.
    EXPECT_TRUE(TakeCalls().empty());

    // With little-endian packing the first byte holds the low eight bits of the first symbol, so
    // 0x3FF becomes 0x355. The time stamp word in front is left alone.
    reinterpret_cast<uint8_t*>(buf.data() + 1)[0] = 0x55;  // broken first TRS
    // A bad frame is no error for the caller: the call succeeds with a count of 0, so reading
    // starts over with an empty buffer.
    ASSERT_EQ(m_Ch->CheckSdiFrame(buf.data(), 0, &count, &done), KVAPI_OK);
    EXPECT_FALSE(done);
    EXPECT_EQ(count, 0);
    const std::vector<std::string> restart = {"RxReset 0", "RxClearFlags -1", "SetRxControl 1"};
    EXPECT_EQ(TakeCalls(), restart);
}

namespace {

constexpr uint32_t kMarker = 0xABC3FFFF;  // the low 18 bits set

// Frames of varying length: h time stamps, a marker, then payload words that are never
// markers. The expected frames are the marker and payload.
struct CompressedStream
{
    std::vector<uint32_t> m_Words;
    std::vector<std::vector<uint32_t>> m_Frames;

    CompressedStream(int h, int frames)
    {
        // Runs on across the frames, so words that end up in the wrong frame are noticed. Masked
        // to 16 bits, a payload word cannot have all the low 18 bits set.
        uint32_t v = 1;
        for (int f = 0; f < frames; ++f) {
            for (int t = 0; t < h; ++t)
                m_Words.push_back(0x80000000u | uint32_t(f));  // never a marker
            std::vector<uint32_t> frame{kMarker};
            // Gives payloads of 3, 10, 6, 13, 9, 5, 12, 8 and 4 words for nine frames, so the
            // markers fall at changing places within the chunks.
            for (int i = 0; i < 3 + (f * 7) % 11; ++i)
                frame.push_back(v++ & 0xFFFF);
            m_Words.insert(m_Words.end(), frame.begin(), frame.end());
            m_Frames.push_back(frame);
        }
    }
};

} // namespace

TEST_F(SdiFrameReadTest, CompressedFramesAssembleAcrossReads)
{
    for (int h : {0, 1, 2}) {
        const int tsBits = h == 1 ? 1 << 24 : h == 2 ? 1 << 25 : 0;
        for (int chunk = 1; chunk <= 13; ++chunk) {
            SCOPED_TRACE(testing::Message() << "h " << h << " chunk " << chunk);
            SdiInput(IOCONFIG_SDI, IOCONFIG_625I50, 0x1100 | 0x2000 | tsBits);
            const CompressedStream s(h, 9);
            std::vector<std::vector<uint32_t>> got;
            // Words fed so far. The limit of 20 frames in the loop, well above the eight expected,
            // ends it should frames keep coming without input being used.
            size_t in = 0;
            // The public frame read: carried data first, then chunks behind it.
            while (in < s.m_Words.size() && got.size() < 20) {
                std::vector<uint32_t> buf(64);
                int count = int(buf.size());
                bool done = false;
                // Count goes in as the room and comes back as the number of carried words already
                // placed in the buffer. If done is set here, no chunk is read.
                ASSERT_EQ(m_Ch->GetSdiFrameSize(buf.data(), &count, &done), KVAPI_OK);
                while (!done && in < s.m_Words.size()) {
                    const int n = std::min<int>(chunk, int(s.m_Words.size() - in));
                    ASSERT_LE(count + n, int(buf.size()));
                    std::memcpy(buf.data() + count, s.m_Words.data() + in, size_t(n) * 4);
                    in += size_t(n);
                    // Marks where the new words begin, while count covers the carried ones too.
                    // The check rewrites count, so the next chunk goes behind whatever it kept.
                    const int pos = count;
                    count += n;
                    ASSERT_EQ(m_Ch->CheckSdiFrame(buf.data(), pos, &count, &done), KVAPI_OK);
                }
                if (done)
                    got.emplace_back(buf.begin(), buf.begin() + count);
            }
            // Every frame but the last (whose end no marker shows yet) comes out whole.
            ASSERT_EQ(got.size(), s.m_Frames.size() - 1);
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], s.m_Frames[i]) << i;
        }
    }
}

TEST_F(SdiFrameReadTest, CompressedScanEdges)
{
    // With time stamps a marker in the very first word starts nothing; without, it does.
    const uint32_t words[] = {kMarker, 5, kMarker, 6, 7, kMarker, 8};
    int s = 0, e = 0;
    // The start is the index of the opening marker less the time stamps, the end the index of the
    // closing marker itself. Here the markers at 2 and 5 give 2 - 1 = 1 and 5; with two time
    // stamps below, the start is 2 - 2 = 0.
    NonIpInpChannel::ScanFrame(words, 0, 7, 1, false, &s, &e);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(e, 5);
    NonIpInpChannel::ScanFrame(words, 0, 7, 0, false, &s, &e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 2);
    // Two time stamps: a marker one word in has no room for them.
    NonIpInpChannel::ScanFrame(words, 0, 7, 2, false, &s, &e);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 5);
    const uint32_t none[] = {1, 2, 3};
    NonIpInpChannel::ScanFrame(none, 0, 3, 0, false, &s, &e);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(e, -1);

    // Data without markers is dropped, from a read and from the carry buffer.
    SdiInput(IOCONFIG_SDI, IOCONFIG_625I50, 0x1100 | 0x2000);
    uint32_t buf[3] = {1, 2, 3};
    int count = 3;
    bool done = true;
    ASSERT_EQ(m_Ch->CheckSdiFrame(buf, 0, &count, &done), KVAPI_OK);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(done);
}
