// Frame audio: sample transfer between interleaved buffers and the channels, channel-status
// composition and its fields, and the status-word view.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/crc.h>
}

#include "KvMxAudio.h"
#include "Matrix/MxAudioStatusWordParser.h"
#include "Matrix/MxUtility.h"

using namespace Kvapi;

namespace {

// A frame's audio with `channels` channels, each with its own memory.
struct AudioFixture
{
    // Each channel points at its own block in m_Memory, so those vectors must not be resized while
    // m_Data is in use. The blocks start as 0x5A5A5A5A, which makes a sample that was never
    // written recognizable.
    explicit AudioFixture(int channels, int capacity = 2000, int perFrame = 1920)
        : m_Memory(size_t(channels), std::vector<int32_t>(size_t(capacity), 0x5A5A5A5A))
    {
        m_Data.m_Channels.Resize(size_t(channels));
        for (int i = 0; i < channels; i++) {
            KvMxAudioChannel& c = m_Data.m_Channels[size_t(i)];
            c.m_Index = i;
            c.m_pSamples = m_Memory[size_t(i)].data();
            c.m_Capacity = capacity;
            c.m_NumSamplesFrame = perFrame;
        }
    }

    KvMxAudioData m_Data;
    std::vector<std::vector<int32_t>> m_Memory;
};

// Makes a service that counts as complete and covers the given channels in that order. Type, rate
// and sample size keep their defaults, which the channel-status test relies on being valid.
KvMxAudioService Service(std::vector<int32_t> channels)
{
    KvMxAudioService s;
    s.m_Complete = true;
    s.m_ChannelIdx = std::move(channels);
    return s;
}

} // namespace

// Writes random bytes through a service, checks the samples in each channel, then reads them back
// and expects the same bytes. The {3, 1, 2} case shows that a buffer slot follows the service's
// channel list and not the channel number: slot 0 belongs to channel 3.
TEST(KvMxAudioTest, WritesAndReadsBackOverServices)
{
    const struct { std::vector<int32_t> channels; int bits; int capacity; int perFrame; } cases[] = {
        {{0}, 16, 2000, 1920},
        {{0, 1}, 24, 2000, 1602},
        {{3, 1, 2}, 32, 2000, 1601},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 24, 1920, 1920},
        {{4, 5}, 16, 800, 700},   // capacity below the buffer's samples per channel
    };
    std::mt19937 rng(82);
    for (size_t ci = 0; ci < std::size(cases); ci++) {
        const auto& c = cases[ci];
        SCOPED_TRACE(ci);
        AudioFixture f(16, c.capacity, c.perFrame);
        const KvMxAudioService service = Service(c.channels);
        const int n = int(c.channels.size()), bytes = c.bits / 8;
        // A null buffer together with a count of 0 is a size query. It succeeds and returns the
        // samples a frame needs over all channels, for example 2 * 1602 = 3204.
        int32_t count = 0;
        ASSERT_EQ(f.m_Data.WriteSamples(service, nullptr, count, c.bits), KVAPI_OK);
        ASSERT_EQ(count, n * c.perFrame);
        // One more sample per channel than the frame needs, and a guard after the buffer.
        const int given = count + n;
        std::vector<uint8_t> in(size_t(given * bytes) + 8);
        for (auto& b : in)
            b = uint8_t(rng());
        int32_t written = given;
        ASSERT_EQ(f.m_Data.WriteSamples(service, in.data(), written, c.bits), KVAPI_OK);
        // A channel takes what is offered up to its capacity. The 16-channel case offers 1921
        // samples per channel and stores 1920; the case with 1602 per frame stores 1603, one more
        // than the frame needs.
        const int perChannel = std::min(given / n, c.capacity);
        EXPECT_EQ(written, n * perChannel);
        for (int j = 0; j < n; j++) {
            const KvMxAudioChannel& ch = f.m_Data.m_Channels[size_t(c.channels[size_t(j)])];
            EXPECT_EQ(ch.m_NumSamples, perChannel);
            for (int i : {0, 1, perChannel - 1}) {
                uint32_t v = 0;
                for (int b = 0; b < bytes; b++)
                    v |= uint32_t(in[size_t((i * n + j) * bytes + b)]) << (8 * b);
                // Buffer samples are little-endian and land in the top bits of the 32-bit sample.
                // A 16-bit 0x1234 is stored as 0x12340000, and 32-bit samples are not shifted.
                EXPECT_EQ(uint32_t(ch.m_pSamples[i]), v << (32 - c.bits)) << j << "," << i;
            }
            // When the channel is full there is no sample after the last one, so looking at it
            // would read past the vector.
            if (perChannel < c.capacity) {
                EXPECT_EQ(ch.m_pSamples[perChannel], 0x5A5A5A5A);  // nothing beyond
            }
        }

        // Reading counts only channels marked present, so the test marks them before it asks for
        // the size.
        for (int32_t k : c.channels)
            f.m_Data.m_Channels[size_t(k)].m_Present = true;
        std::vector<uint8_t> out(size_t(n * perChannel * bytes) + 8, 0xEE);
        int32_t readCount = 0;
        ASSERT_EQ(f.m_Data.ReadSamples(service, nullptr, readCount, c.bits), KVAPI_OK);
        EXPECT_EQ(readCount, n * perChannel);
        readCount = n * perChannel;
        ASSERT_EQ(f.m_Data.ReadSamples(service, out.data(), readCount, c.bits), KVAPI_OK);
        EXPECT_EQ(std::memcmp(out.data(), in.data(), size_t(n * perChannel * bytes)), 0);
        // The first byte after the samples must keep its fill value, which shows that the read
        // stopped at the count it was given.
        EXPECT_EQ(out[size_t(n * perChannel * bytes)], 0xEE);
    }
}

// Channels of unequal length are read as one rectangular block: the longest sets the length and
// the shorter ones are filled with zeros. Here lengths 3 and 1 need 2 * 3 = 6 samples, or 18 bytes
// at 24 bits.
TEST(KvMxAudioTest, ReadPadsShortChannelsAndRefusesSmallBuffers)
{
    AudioFixture f(4);
    const KvMxAudioService service = Service({0, 1});
    int32_t count = 0;
    EXPECT_EQ(f.m_Data.ReadSamples(service, nullptr, count, 24), KVAPI_OK);
    EXPECT_EQ(count, 0);  // no present channel

    f.m_Data.m_Channels[0].m_Present = f.m_Data.m_Channels[1].m_Present = true;
    f.m_Data.m_Channels[0].m_NumSamples = 3;
    f.m_Data.m_Channels[1].m_NumSamples = 1;
    for (int i = 0; i < 3; i++)
        f.m_Data.m_Channels[0].m_pSamples[i] = int32_t(uint32_t(0x112233 + i) << 8);
    f.m_Data.m_Channels[1].m_pSamples[0] = int32_t(0xAABBCC00u);
    std::vector<uint8_t> out(18, 0xEE);
    // One sample short of the 6 needed. The call must fail without touching the buffer and put 6
    // in count, so the same variable serves for the retry.
    count = 5;
    EXPECT_EQ(f.m_Data.ReadSamples(service, out.data(), count, 24), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(out[0], 0xEE);
    ASSERT_EQ(f.m_Data.ReadSamples(service, out.data(), count, 24), KVAPI_OK);
    // Interleaved by sample time, lowest byte first: 0x112233 from channel 0, 0xAABBCC from
    // channel 1, then channel 0 alone with three zero bytes after each of its samples.
    const std::vector<uint8_t> want{0x33, 0x22, 0x11, 0xCC, 0xBB, 0xAA, 0x34, 0x22, 0x11, 0, 0, 0,
                                    0x35, 0x22, 0x11, 0, 0, 0};
    EXPECT_EQ(out, want);
}

TEST(KvMxAudioTest, TransferArgumentsAreCheckedBeforeAnythingMoves)
{
    AudioFixture f(4);
    int16_t samples[8] = {};
    // Each case breaks one argument. A null buffer with a count, or a buffer with a count of 0, is
    // neither a transfer nor a size query. Channel 4 is the first index past the fixture's four. A
    // service without channels succeeds with nothing to do.
    const struct { KvMxAudioService service; const void* buffer; int32_t count; int bits; KVAPI_RESULT want; } cases[] = {
        {KvMxAudioService(), samples, 8, 16, KVAPI_E_INVALID_ARG},
        {Service({0}), nullptr, 4, 16, KVAPI_E_INVALID_BUF},
        {Service({0}), samples, 0, 16, KVAPI_E_INVALID_BUF},
        {Service({0}), samples, 8, 20, KVAPI_E_INVALID_SIZE},
        {Service({4}), samples, 8, 16, KVAPI_E_INVALID_CHANNEL},
        {Service({0, -1}), samples, 8, 16, KVAPI_E_INVALID_CHANNEL},
        {Service({0}), samples, 8, 16, KVAPI_E_BUF_TOO_SMALL},
        {Service({}), samples, 8, 16, KVAPI_OK},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        int32_t count = c.count;
        EXPECT_EQ(f.m_Data.WriteSamples(c.service, c.buffer, count, c.bits), c.want) << i;
        int32_t readCount = c.count;
        // The small-buffer case applies to writing only: a write needs the 1920 samples of a
        // frame, whereas a read needs what the present channels hold, and none is present here.
        if (c.want != KVAPI_E_BUF_TOO_SMALL) {
            EXPECT_EQ(f.m_Data.ReadSamples(c.service, const_cast<void*>(c.buffer), readCount, c.bits), c.want) << i;
        }
    }
    int32_t count = 8;
    ASSERT_EQ(f.m_Data.WriteSamples(Service({0}), samples, count, 16), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 1920);
    // Channel 0 was also the valid first entry of the {0, -1} case. Finding it untouched shows
    // that the whole channel list is checked before the first sample is stored.
    EXPECT_EQ(f.m_Data.m_Channels[0].m_NumSamples, 0);
    EXPECT_EQ(f.m_Data.m_Channels[0].m_pSamples[0], 0x5A5A5A5A);
}

TEST(KvMxAudioTest, ComposesChannelStatusPerServiceType)
{
    // The low two bits of b0 give the rate: 1 for 48000, 2 for 44100, 3 for 32000. Bit 0x40 marks
    // non-PCM, so 0xC1 is 0x80 | 0x40 | 0x01. b1 follows the service type, and types 3 and 4 leave
    // b2 at 0 whatever the sample size.
    const struct { int type; int rate; bool nonPcm; int size; KVAPI_RESULT want; uint8_t b0, b1, b2; } cases[] = {
        {2, 48000, false, 24, KVAPI_OK, 0x81, 0x10, 0x34},
        {0, 44100, false, 20, KVAPI_OK, 0x82, 0x00, 0x14},
        {1, 32000, false, 16, KVAPI_OK, 0x83, 0x20, 0x10},
        {3, 48000, true, 24, KVAPI_OK, 0xC1, 0x40, 0x00},
        {4, 48000, false, 12, KVAPI_OK, 0x81, 0x40, 0x00},
        {2, 96000, false, 24, KVAPI_E_INVALID_RATE, 0, 0, 0},
        {5, 48000, false, 24, KVAPI_E_INVALID_TYPE, 0, 0, 0},
        {-1, 48000, false, 24, KVAPI_E_INVALID_TYPE, 0, 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        AudioFixture f(4);
        KvMxAudioService s = Service({1, 2});
        s.m_Type = c.type;
        s.m_SampleRate = c.rate;
        s.m_NonPcm = c.nonPcm;
        s.m_SampleSize = c.size;
        EXPECT_EQ(f.m_Data.SetChannelStatus(s), c.want);
        const KvMxAudioChannelStatus& st = f.m_Data.m_Channels[1].m_ChanStatus;
        EXPECT_EQ(st.m_Valid, c.want == KVAPI_OK);
        // Takes effect only in the failing cases, where the service's second channel must not
        // become valid either.
        EXPECT_FALSE(f.m_Data.m_Channels[2].m_ChanStatus.m_Valid && c.want != KVAPI_OK);
        if (c.want != KVAPI_OK)
            continue;
        // The unary plus turns the byte into an int, so a failure prints a number and not a
        // character.
        EXPECT_EQ(+st.m_Data[0], +c.b0);
        EXPECT_EQ(+st.m_Data[1], +c.b1);
        EXPECT_EQ(+st.m_Data[2], +c.b2);
        // The last of the 24 bytes is a CRC over the 23 before it, so it has to be computed after
        // all other fields are set.
        EXPECT_EQ(+st.m_Data[23], MxUtility::Crc8(st.m_Data, 23));
        EXPECT_EQ(std::memcmp(st.m_Data, f.m_Data.m_Channels[2].m_ChanStatus.m_Data, 24), 0);
        int32_t rate = 0;
        EXPECT_EQ(st.GetSampleRate(rate), KVAPI_OK);
        EXPECT_EQ(rate, c.rate);
        bool pcm = false;
        EXPECT_EQ(st.IsPcm(pcm), KVAPI_OK);
        EXPECT_EQ(pcm, !c.nonPcm);
    }

    // A bad index stops the walk; the channels before it keep their status.
    AudioFixture f(4);
    KvMxAudioService s = Service({0, 9, 1});
    EXPECT_EQ(f.m_Data.SetChannelStatus(s), KVAPI_E_INVALID_CHANNEL);
    EXPECT_TRUE(f.m_Data.m_Channels[0].m_ChanStatus.m_Valid);
    EXPECT_FALSE(f.m_Data.m_Channels[1].m_ChanStatus.m_Valid);
    EXPECT_EQ(f.m_Data.SetChannelStatus(Service({})), KVAPI_OK);

    // UpdateChannelStatus walks the complete services only and stops at the first error.
    f.m_Data.m_Services.Resize(3);
    f.m_Data.m_Services[0] = Service({2});
    f.m_Data.m_Services[1] = Service({3});
    f.m_Data.m_Services[1].m_Complete = false;
    f.m_Data.m_Services[1].m_SampleRate = 1;
    f.m_Data.m_Services[2] = Service({1});
    // This rate cannot be composed, so the walk fails at the last service, after channel 2 has
    // already received its status.
    f.m_Data.m_Services[2].m_SampleRate = 8000;
    EXPECT_EQ(f.m_Data.UpdateChannelStatus(), KVAPI_E_INVALID_RATE);
    EXPECT_TRUE(f.m_Data.m_Channels[2].m_ChanStatus.m_Valid);
    EXPECT_FALSE(f.m_Data.m_Channels[3].m_ChanStatus.m_Valid);
}

// The length code sits in bits 5-2 of byte 2: 24 bits without aux is 0x34, which is code 13. The
// round trip is not exact for 16 bits with 4 aux bits, which is stored as 0x30 like 20 with 4 and
// reads back as 20 and 4.
TEST(KvMxAudioTest, WordLengthsRoundTrip)
{
    const struct { int size, aux; KVAPI_RESULT want; uint8_t byte2; int readSize, readAux; } cases[] = {
        {24, 0, KVAPI_OK, 0x34, 24, 0}, {20, 4, KVAPI_OK, 0x30, 20, 4}, {20, 0, KVAPI_OK, 0x14, 20, 0},
        {16, 0, KVAPI_OK, 0x10, 16, 0}, {16, 4, KVAPI_OK, 0x30, 20, 4}, {21, 0, KVAPI_OK, 0x2C, 21, 0},
        {15, 0, KVAPI_E_INVALID_ARG, 0x03, 0, 0}, {22, 4, KVAPI_E_INVALID_ARG, 0x03, 0, 0},
        {16, 2, KVAPI_E_INVALID_ARG, 0x03, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size * 10 + c.aux);
        KvMxAudioChannelStatus st;
        int32_t size = 0, aux = 0;
        // The getter refuses a status that is not marked valid, which is why the test sets m_Valid
        // by hand before it reads the length back.
        EXPECT_EQ(st.GetWordLength(size, aux), KVAPI_E_NOT_INITIALIZED);
        st.m_Data[2] = 0x03;  // bits 1-0 are kept
        EXPECT_EQ(st.SetWordLength(c.size, c.aux), c.want);
        if (c.want != KVAPI_OK) {
            // A refused size leaves the byte exactly as it was.
            EXPECT_EQ(+st.m_Data[2], 0x03);
            continue;
        }
        EXPECT_EQ(+st.m_Data[2], c.byte2 | 0x03);
        st.m_Valid = true;
        ASSERT_EQ(st.GetWordLength(size, aux), KVAPI_OK);
        EXPECT_EQ(size, c.readSize);
        EXPECT_EQ(aux, c.readAux);
    }
    KvMxAudioChannelStatus other;
    other.m_Valid = true;
    other.m_Data[2] = 0x1C;  // code 7 reads as 20 bits
    int32_t size = 0, aux = 0;
    ASSERT_EQ(other.GetWordLength(size, aux), KVAPI_OK);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(aux, 0);
    EXPECT_EQ(other.SetPcm(false), KVAPI_OK);
    EXPECT_EQ(+other.m_Data[0], 0x40);
    EXPECT_TRUE(other.m_Valid);
}

// Checks that the parser finds the rate in two places. The low bits of byte 0 win when they are
// set; when they are 0, the code in bits 4-1 of byte 4 decides. The extended rate looks at byte 4
// alone, so 0x01 with 0x18 reads as 48000 and as 192000.
TEST(KvMxAudioTest, StatusWordParserRatesAndCrc)
{
    const struct { uint8_t b0, b4; int rate, extended; } reads[] = {
        {0x01, 0x18, 48000, 192000}, {0x00, 0x18, 192000, 192000}, {0x00, 0x06, 48000, 48000},
        {0x02, 0x00, 44100, 48000}, {0x03, 0x1E, 32000, -1}, {0x00, 0x12, 22050, 22050},
        {0x00, 0x0A, 88200, 88200}, {0x00, 0x1A, 176400, 176400},
    };
    for (const auto& r : reads) {
        uint8_t block[24] = {};
        block[0] = r.b0;
        block[4] = r.b4;
        MxAudioStatusWordParser p;
        p.SetBlock(block);
        EXPECT_EQ(p.GetSampleRate(), r.rate) << +r.b0 << "," << +r.b4;
        EXPECT_EQ(p.GetExtendedSampleRate(), r.extended);
    }
    // A rate that byte 0 can express goes there and leaves byte 4 alone: 44100 turns 0x03 into
    // 0x02 and keeps 0x18. Other rates clear the low bits of byte 0 and use byte 4, whose outer
    // bits survive, as in 0x81 becoming 0x91. The unsupported 8000 clears both codes and then
    // reads as 48000.
    const struct { uint8_t b0, b4; int rate; uint8_t wantB0, wantB4; int reads; } writes[] = {
        {0x80, 0x00, 96000, 0x80, 0x08, 96000}, {0x03, 0x18, 44100, 0x02, 0x18, 44100},
        {0x01, 0x08, 8000, 0x00, 0x00, 48000}, {0x00, 0x81, 24000, 0x00, 0x91, 24000},
        {0x00, 0x00, -1, 0x00, 0x1E, -1},
    };
    for (const auto& w : writes) {
        KvMxAudioChannelStatus st;
        st.m_Data[0] = w.b0;
        st.m_Data[4] = w.b4;
        // The parser works on the status itself, so the new rate shows up in st.m_Data and st has
        // to outlive the parser.
        MxAudioStatusWordParser p(st);
        p.SetSampleRate(w.rate);
        EXPECT_EQ(+st.m_Data[0], +w.wantB0) << w.rate;
        EXPECT_EQ(+st.m_Data[4], +w.wantB4) << w.rate;
        EXPECT_EQ(p.GetSampleRate(), w.reads) << w.rate;
    }

    uint8_t zeros[24] = {};
    MxAudioStatusWordParser zero;
    zero.SetBlock(zeros);
    // A CRC started from 0 would stay 0 over zero bytes, so 0x0D shows that the start value is not
    // 0.
    EXPECT_EQ(zero.ComputeCrc(), 0x0D);

    // Against FFmpeg's EBU CRC-8 (polynomial 0x1D, bytes most significant bit first).
    const AVCRC* ebu = av_crc_get_table(AV_CRC_8_EBU);
    ASSERT_NE(ebu, nullptr);
    std::mt19937 rng(2482);
    for (int round = 0; round < 200; round++) {
        KvMxAudioChannelStatus st;
        for (uint8_t& b : st.m_Data)
            b = uint8_t(rng());
        MxAudioStatusWordParser p(st);
        // Only 23 bytes go into the reference. Byte 23, the place of the CRC itself, holds a
        // random value here and must not influence the result. The start value is 0xFF.
        EXPECT_EQ(p.ComputeCrc(), int(av_crc(ebu, 0xFF, st.m_Data, 23))) << round;
    }
}
