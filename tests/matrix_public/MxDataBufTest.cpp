// Frame data buffers: each kind configured from its sources, sizes and layouts, memory
// once, field pairs, line maps and use registration; refusals leave the state alone.
#include <gtest/gtest.h>

#include "KvFrameBufTrPars.h"
#include "KvMxVideoProps.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxRowConfig.h"
#include "MatrixFrameFixture.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

constexpr int kBufVs625 = 89, kBufVs1080i50 = 67, kBufVs2160p50 = 50;

// Holds a buffer's reference for the test.
template <class T>
struct Held
{
    // Passes the arguments to the constructor of T and keeps the one reference a new buffer starts
    // with, which the destructor gives back.
    template <class... A>
    explicit Held(A&&... args) : m_Buf(new T(std::forward<A>(args)...)) {}
    ~Held() { m_Buf->Release(); }
    T* operator->() const { return m_Buf; }
    T& operator*() const { return *m_Buf; }
    T* m_Buf;
};

class MxDataBufTest : public ::testing::Test
{
protected:
    TestFrameCollection m_Collection;
    TestFrame m_Frame{&m_Collection, 0, KvVideoStandard{kBufVs1080i50, 0}, -1};
};

} // namespace

TEST_F(MxDataBufTest, AudioBuffersSizeByCadenceAndTakeMemoryOnce)
{
    const MxFramePropsSdi props(KvVideoStandard{kBufVs1080i50, 0});
    // A buffer has to hold the longest entry of the cadence; at 25 frames a second that is 48000 /
    // 25 = 1920 samples.
    int most = 0;
    for (const MxAudioCadenceEntry& e : props.GetAudioCadence())
        most = std::max(most, e.m_NumSamples);
    ASSERT_EQ(most, 1920);  // 48 kHz at 25 frames a second

    Held<MxDataBufAudio> idle;
    KvMxAudioChannelConfig off;
    off.m_Enable = false;
    off.m_Mode = 2;
    EXPECT_EQ(idle->AllocFromFrame(m_Frame), KVAPI_E_OUT_OF_MEM);  // state 0 asks for nothing
    EXPECT_EQ(idle->m_State, MxDataBuf::kEmpty);
    ASSERT_EQ(idle->Configure(5, off, props), KVAPI_OK);
    EXPECT_EQ(idle->GetSize(), 0);
    EXPECT_EQ(idle->m_pChannel->m_Index, 5);
    EXPECT_EQ(idle->Configure(5, off, props), KVAPI_E_INIT_ERROR);

    KvMxAudioChannel channel;
    channel.m_NumSamples = 9;
    channel.m_Present = true;
    Held<MxDataBufAudio> used(&channel);
    EXPECT_EQ(used->Configure(0, KvMxAudioChannelConfig(), MxFramePropsSdi()), KVAPI_E_NOT_INITIALIZED);
    KvMxAudioChannelConfig out;
    out.m_Mode = 0;
    out.m_Format = 2;
    ASSERT_EQ(used->Configure(2, out, props), KVAPI_OK);
    // Two values for each of the 1920 sample times, four bytes each: 15360 bytes.
    EXPECT_EQ(used->GetSize(), 1920 * 2 * 4);
    EXPECT_EQ(used->m_ChannelCfg.m_Format, 2);
    EXPECT_FALSE(channel.m_Present);
    EXPECT_EQ(channel.m_NumSamples, 0);

    std::vector<int32_t> memory(1920 * 2);
    // Four bytes short of 15360, which is one sample; the refusal leaves both the state and the
    // channel as they were, so allocation can follow.
    EXPECT_EQ(used->SetMemory(reinterpret_cast<uint8_t*>(memory.data()), 1920 * 8 - 4), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(used->m_State, MxDataBuf::kConfigured);
    EXPECT_EQ(channel.m_pSamples, nullptr);
    ASSERT_EQ(used->AllocFromFrame(m_Frame), KVAPI_OK);
    EXPECT_EQ(used->m_State, MxDataBuf::kMemory);
    // The capacity counts 32-bit samples and not bytes: 15360 / 4 = 3840.
    EXPECT_EQ(channel.m_Capacity, 1920 * 2);
    EXPECT_NE(channel.m_pSamples, nullptr);
    EXPECT_EQ(used->AssignMemory(reinterpret_cast<uint8_t*>(memory.data()), 1920 * 8), KVAPI_E_NOT_INITIALIZED);
    EXPECT_NE(channel.m_pSamples, reinterpret_cast<int32_t*>(memory.data()));
    EXPECT_EQ(used->PrepareTransfer(nullptr, true), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(MxDataBufTest, AllocationRoundsAndReportsAnEmptyPool)
{
    Held<MxDataBufRawSdi> raw(nullptr, -1);
    KvMxRawSdiConfig sdi;
    sdi.m_NumLines = 10;
    ASSERT_EQ(raw->ConfigureFromRowConfig(sdi, MxFramePropsSdi(KvVideoStandard{kBufVs625, 0}), 1), KVAPI_OK);
    m_Collection.m_Refuse = true;
    EXPECT_EQ(raw->AllocFromFrame(m_Frame), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(raw->m_State, MxDataBuf::kConfigured);
    m_Collection.m_Refuse = false;
    // 33 bytes are rounded up to the next multiple of 32 before the frame is asked, while 64
    // further down is already one and stays.
    EXPECT_EQ(raw->AllocSizeFromFrame(m_Frame, 33, 32), KVAPI_OK);
    EXPECT_EQ(m_Collection.m_Requests.back(), 64);
    Held<MxDataBufRawSdi> other(nullptr, -1);
    ASSERT_EQ(other->ConfigureFromRowConfig(sdi, MxFramePropsSdi(KvVideoStandard{kBufVs625, 0}), 1), KVAPI_OK);
    EXPECT_EQ(other->AllocSizeFromFrame(m_Frame, 64, 32), KVAPI_OK);
    EXPECT_EQ(m_Collection.m_Requests.back(), 64);
    EXPECT_EQ(Held<MxDataBufAnc>()->MarkAllocated(), KVAPI_OK);
}

TEST_F(MxDataBufTest, RawBuffersFromTheRowConfigurationAndTransferRecords)
{
    const MxFramePropsSdi props(KvVideoStandard{kBufVs625, 0});
    // An alignment of -1 packs the lines without a pitch and rounds only the total: 864 pixels *
    // 625 lines * 20 bits are 1350000 bytes, which become 1350016. With an alignment, each line
    // has its own pitch: format 2 takes 4 bytes a pixel, 864 * 4 = 3456, already a multiple of 64.
    // The buffer alignment does not fall below 32, even when 16 or 1 is asked for.
    const struct { int format; int start, lines, align; int wantPitch; int wantSize; int wantAlign; } cases[] = {
        {1, 1, 625, -1, -1, (1728 / 2 * 625 * 20 + 7) / 8 / 32 * 32 + 32, 32},
        {2, 10, 100, 64, 3456, 3456 * 100, 64},
        {2, 1, 1, 16, 3456, 3456, 32},
        {4, 1, 2, 1, 1728, 3456, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format * 1000 + c.lines);
        Held<MxDataBufRawSdi> raw(nullptr, 2);
        KvMxRawSdiConfig sdi;
        sdi.m_PixelFormat = c.format;
        sdi.m_StartLine = c.start;
        sdi.m_NumLines = c.lines;
        sdi.m_LineAlignment = c.align;
        ASSERT_EQ(raw->ConfigureFromRowConfig(sdi, props, 1), KVAPI_OK);
        EXPECT_EQ(raw->m_pDesc->m_Pitch, c.wantPitch);
        EXPECT_EQ(raw->m_pDesc->m_PixelFormat, c.format);
        EXPECT_EQ(raw->m_pDesc->m_Width, 864);
        EXPECT_EQ(raw->m_pDesc->m_StartLine, c.start);
        EXPECT_EQ(raw->GetSize(), c.wantSize);
        EXPECT_EQ(raw->m_Alignment, c.wantAlign);
        EXPECT_EQ(raw->ConfigureFromRowConfig(sdi, props, 1), KVAPI_E_INIT_ERROR);
        ASSERT_EQ(raw->AllocFromFrame(m_Frame), KVAPI_OK);
        EXPECT_EQ(raw->m_pDesc->m_BufSize, c.wantSize);
        KvFrameBufTrParsRaw pars(0, -1);
        ASSERT_EQ(raw->PrepareTransfer(&pars, false), KVAPI_OK);
        EXPECT_EQ(pars.m_Buffer, raw->m_pDesc->m_pBuf);
        EXPECT_EQ(pars.m_BufSize, c.wantSize);
        KvFrameBufTrParsAnc anc(2, 0);
        EXPECT_EQ(raw->PrepareTransfer(&anc, false), KVAPI_E_INVALID_TYPE);
        EXPECT_EQ(raw->PrepareTransfer(nullptr, false), KVAPI_E_INVALID_TYPE);
    }

    // Formats from the record's order flag and data format; a given size wins.
    const struct { int order, dataFormat, want; } formats[] = {
        {0, 32, 0}, {0, 64, 1}, {0, 128, 2}, {0, 256, 3}, {3, 32, 4}, {1, 64, 5}, {3, 128, 6}, {3, 256, 6},
    };
    // With order flag 0 the data formats 32, 64, 128 and 256 give the pixel formats 0 to 3. A flag
    // of 1 or 3 selects 4 to 6, where 128 and 256 share 6.
    for (const auto& f : formats) {
        Held<MxDataBufRawSdi> raw(nullptr, -1);
        KvFrameBufTrParsRaw pars(f.order, -1);
        pars.Init(0, nullptr, 4096, f.dataFormat, 1, 4);
        ASSERT_EQ(raw->ConfigureFromTransferPars(pars, props, 4), KVAPI_OK);
        EXPECT_EQ(raw->m_pDesc->m_PixelFormat, f.want) << f.order << "," << f.dataFormat;
        EXPECT_EQ(raw->m_pDesc->m_Width, 1728 * 4 / 2);
        EXPECT_EQ(raw->GetSize(), 4096);
    }
    Held<MxDataBufRawSdi> raw(nullptr, -1);
    KvFrameBufTrParsRaw pars(0, -1);
    EXPECT_EQ(raw->ConfigureFromTransferPars(pars, MxFramePropsSdi(), 1), KVAPI_E_NOT_INITIALIZED);
    KvMxRawSdiConfig odd;
    odd.m_PixelFormat = 9;
    // A format that is not known is refused before anything is kept, so the buffer stays empty and
    // the later calls find it unconfigured.
    EXPECT_EQ(raw->ConfigureFromRowConfig(odd, props, 1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(raw->m_State, MxDataBuf::kEmpty);
    EXPECT_EQ(raw->SetMemory(nullptr, 0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(raw->PrepareTransfer(&pars, false), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(MxDataBufTest, VideoBuffersFromTheRowConfiguration)
{
    const MxVidStdPropsSdi std1080(KvVideoStandard{kBufVs1080i50, 0}, -1);
    // One field of 1080 lines has 540. Scaling 2 halves width and height, scaling 3 quarters them:
    // 1920 by 540 becomes 480 by 135. The pitches follow from the formats: 1920 * 2 = 3840 bytes,
    // 1920 * 2.5 = 4800, V210 with 16 bytes for 6 pixels 960 / 6 * 16 = 2560, and 480 * 4 = 1920.
    // Where a line alignment is given, the pitch is already a multiple of it.
    const struct { int format, scaling, lineAlign, bufAlign; int wantWidth, wantLines, wantPitch, wantAlign; } cases[] = {
        {UYVY422_8B, 1, -1, -1, 1920, 540, 3840, 32},
        {UYVY422_10B, 1, 64, -1, 1920, 540, 4800, 64},
        {V210, 2, 128, 4096, 960, 270, 2560, 4096},
        {UYVY422_16B, 3, -1, -1, 480, 135, 1920, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format * 10 + c.scaling);
        KvMxRowConfig row;
        row.m_Enable = true;
        row.m_Video.m_Enable = true;
        row.m_Video.m_PixelFormat = c.format;
        row.m_Video.m_Scaling = c.scaling;
        row.m_Video.m_LineAlignment = c.lineAlign;
        row.m_Video.m_BufAlignment = c.bufAlign;
        // The configuration counts references, so it is made with new and given back with Release.
        // The checks below run after that, so the buffers must not depend on it any more.
        auto* config = new MxRowConfig(row);
        config->Resolve(std1080);
        const KvMxVideoProps piece(std1080, c.format);
        Held<MxDataBufVideo> field1(1, nullptr, -1), field2(2, nullptr, -1);
        ASSERT_EQ(field1->ConfigureFromRowConfig(config->m_Video, piece), KVAPI_OK);
        ASSERT_EQ(field2->ConfigureFromRowConfig(config->m_Video, piece), KVAPI_OK);
        config->Release();
        const KvMxVideoBuf& d = *field1->m_pDesc;
        EXPECT_EQ(d.m_Width, c.wantWidth);
        EXPECT_EQ(d.m_NumLines, c.wantLines);
        EXPECT_EQ(d.m_NumPlanes, 1);
        EXPECT_EQ(d.m_Planes[0].m_Pitch, c.wantPitch);
        EXPECT_EQ(d.m_Planes[0].m_NumLines, c.wantLines);
        EXPECT_EQ(field1->m_Alignment, c.wantAlign);
        EXPECT_EQ(field1->m_SizeClass, 2);
        EXPECT_EQ(field1->GetSize(), field1->GetTotalSize());
        EXPECT_GE(field1->GetSize(), c.wantPitch * c.wantLines);

        ASSERT_EQ(field1->AllocFieldPair(m_Frame, *field2, false), KVAPI_OK);
        // Without interleaving, one block holds field 1 and then field 2, so field 2 starts
        // exactly one buffer size later.
        EXPECT_EQ(field2->m_pDesc->m_Planes[0].m_pBuf, d.m_Planes[0].m_pBuf + field1->GetSize());
        EXPECT_EQ(field1->m_State, MxDataBuf::kMemory);
        EXPECT_EQ(field2->m_State, MxDataBuf::kMemory);
        EXPECT_EQ(int(d.m_LinePtrs.size()), c.wantLines);
        EXPECT_EQ(d.m_LinePtrs[1]->m_pStart - d.m_LinePtrs[0]->m_pStart, c.wantPitch);
        EXPECT_TRUE(MxDataBufVideo::MergeFieldPair(*field1, *field2).m_LinePtrs.size() == size_t(2 * c.wantLines));
    }

    Held<MxDataBufVideo> none(1, nullptr, -1);
    EXPECT_EQ(none->ConfigureFromRowConfig(KvMxVideoConfig(), KvMxFramePieceProps()), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(none->m_State, MxDataBuf::kEmpty);
}

TEST_F(MxDataBufTest, VideoBuffersFromTransferRecords)
{
    const MxVidStdPropsSdi std1080(KvVideoStandard{kBufVs1080i50, 0}, -1);
    const MxVidStdPropsSdi std4k(KvVideoStandard{kBufVs2160p50, 0}, 0);
    ASSERT_TRUE(std4k.IsValid());
    // Selector 0 gives UYVY, 3 gives YUYV and 4 luma alone. The data format sets the depth: 32 for
    // 8 bits, 64 for 10, 128 and 256 for 16; only luma takes 16 bits for 64 as well.
    const struct { int selector, dataFormat, scaling; int want; int wantWidth; int wantLines; } cases[] = {
        {0, 32, 1, UYVY422_8B, 1920, 540}, {0, 64, 2, UYVY422_10B, 960, 270}, {0, 128, 3, UYVY422_16B, 480, 135},
        {3, 32, 1, YUYV422_8B, 1920, 540}, {3, 64, 1, YUYV422_10B, 1920, 540}, {3, 256, 1, YUYV422_16B, 1920, 540},
        {4, 32, 1, Y_8B, 1920, 540}, {4, 64, 1, Y_16B, 1920, 540},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector * 1000 + c.dataFormat);
        KvFrameBufTrParsVideo pars(2, c.scaling, -1, c.selector);
        pars.Init(0, nullptr, 0, c.dataFormat, 584, 540);
        Held<MxDataBufVideo> buf(2, nullptr, -1);
        ASSERT_EQ(buf->ConfigureFromTransferPars(pars, std1080), KVAPI_OK);
        EXPECT_EQ(buf->m_pDesc->m_PixelFormat, c.want);
        EXPECT_EQ(buf->m_pDesc->m_Width, c.wantWidth);
        EXPECT_EQ(buf->m_pDesc->m_NumLines, c.wantLines);
        EXPECT_EQ(buf->m_pDesc->m_Planes[0].m_StartLine, 1);
        EXPECT_EQ(buf->m_SizeClass, 2);
        EXPECT_GT(buf->GetSize(), 0);
    }
    KvFrameBufTrParsVideo pars(1, 1, 7680, 0);
    // Here the record names a pitch and a size. Both are taken as they are, 7680 bytes and 1 <<
    // 20, instead of being worked out.
    pars.Init(0, nullptr, 1 << 20, 128, 42, 1080);
    Held<MxDataBufVideo> link(1, nullptr, 0);
    ASSERT_EQ(link->ConfigureFromTransferPars(pars, std4k), KVAPI_OK);
    EXPECT_EQ(link->m_SizeClass, 3);
    EXPECT_EQ(link->GetSize(), 1 << 20);
    EXPECT_EQ(link->m_pDesc->m_Planes[0].m_Pitch, 7680);
    EXPECT_EQ(link->ConfigureFromTransferPars(pars, std4k), KVAPI_E_INIT_ERROR);
    Held<MxDataBufVideo> bad(1, nullptr, 0);
    EXPECT_EQ(bad->ConfigureFromTransferPars(pars, MxVidStdPropsSdi()), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(MxDataBufTest, FieldPairsShareOneAllocation)
{
    // Makes a configured buffer of 8 pixels by 3 lines, 16 bytes a line, without going through a
    // video standard. A pitch other than 0 replaces the computed one, and the size is worked out
    // again because it depends on the pitch.
    auto make = [](int field, int pitch) {
        auto* buf = new MxDataBufVideo(field, nullptr, -1);
        buf->m_pDesc->m_PixelFormat = UYVY422_8B;
        buf->m_pDesc->m_Width = 8;
        buf->m_pDesc->m_NumLines = 3;
        EXPECT_EQ(buf->ConfigureFromDescriptor(), KVAPI_OK);
        if (pitch != 0)
            buf->m_pDesc->m_Planes[0].m_Pitch = pitch;
        buf->m_Size = buf->GetTotalSize();
        return buf;
    };
    {
        Held<MxDataBufVideo> f1(1, nullptr, -1), f2(2, nullptr, -1);
        // The holder has made a default buffer, which is released and replaced by one from make;
        // the holder then owns that reference.
        f1->Release(), f2->Release();
        f1.m_Buf = make(1, 0);
        f2.m_Buf = make(2, 0);
        // The pair is allocated through field 1, with field 2 as the argument; the other way round
        // is refused.
        EXPECT_EQ(f2->AllocFieldPair(m_Frame, *f1, true), KVAPI_E_INVALID_FIELD);
        ASSERT_EQ(f1->AllocFieldPair(m_Frame, *f2, true), KVAPI_OK);
        const KvMxPlaneBuf& p1 = f1->m_pDesc->m_Planes[0];
        const KvMxPlaneBuf& p2 = f2->m_pDesc->m_Planes[0];
        // Interleaving doubles the pitch from 16 to 32 and starts field 2 one line, 16 bytes,
        // after field 1, so each field steps over the lines of the other.
        EXPECT_EQ(p1.m_Pitch, 32);
        EXPECT_EQ(p2.m_pBuf, p1.m_pBuf + 16);
        EXPECT_EQ(f2->m_pPartner, f1.m_Buf);
        // The partner pointer holds a reference of its own, which keeps field 1 alive as long as
        // field 2 refers to it.
        EXPECT_EQ(f1->GetRefCount(), 2);
        EXPECT_TRUE(f1->m_Interleaved && f2->m_Interleaved);
        // Merging undoes the doubling: six lines at a pitch of 16, taken in turn from field 1 and
        // field 2, lie at 0, 16, 32 up to 80 bytes.
        const KvMxVideoBuf woven = MxDataBufVideo::MergeFieldPair(*f1, *f2);
        EXPECT_EQ(woven.m_NumLines, 6);
        EXPECT_EQ(woven.m_Planes[0].m_Pitch, 16);
        ASSERT_EQ(woven.m_LinePtrs.size(), 6u);
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(woven.m_LinePtrs[size_t(k)]->m_pStart, p1.m_pBuf + 16 * k) << k;
        Held<MxDataBufVideo> f3(2, nullptr, -1), f5(1, nullptr, -1);
        f3->Release(), f5->Release();
        f3.m_Buf = make(2, 0);
        f5.m_Buf = make(1, 0);
        EXPECT_EQ(f3->AllocFieldPair(m_Frame, *f5, true), KVAPI_E_INVALID_FIELD);
        f5->AddRef();
        f3->m_pPartner = f5.m_Buf;  // already paired
        Held<MxDataBufVideo> f6(1, nullptr, -1);
        f6->Release();
        f6.m_Buf = make(1, 0);
        EXPECT_EQ(f6->AllocFieldPair(m_Frame, *f3, false), KVAPI_E_IN_USE);
        EXPECT_EQ(f6->m_State, MxDataBuf::kConfigured);
        Held<MxDataBufVideo> f4(1, nullptr, -1);
        f4->Release();
        f4.m_Buf = make(1, 0);
        EXPECT_EQ(f4->AllocFieldPair(m_Frame, *f2, false), KVAPI_E_NOT_INITIALIZED);  // f2 has memory
        EXPECT_EQ(MxDataBufVideo::MergeFieldPair(*f4, *f2).m_NumLines, 0);
    }
    // Pitches of 1 or less, or different ones, are refused and change nothing.
    for (const auto& pitches : {std::pair{1, 1}, std::pair{16, 32}}) {
        Held<MxDataBufVideo> f1(1, nullptr, -1), f2(2, nullptr, -1);
        f1->Release(), f2->Release();
        f1.m_Buf = make(1, pitches.first);
        f2.m_Buf = make(2, pitches.second);
        // Interleaving needs one common line step for both fields, which 16 and 32 do not have.
        // The refusal leaves the pitch as it was and sets no partner.
        EXPECT_EQ(f1->AllocFieldPair(m_Frame, *f2, true), KVAPI_E_INVALID_BUF);
        EXPECT_EQ(f1->m_pDesc->m_Planes[0].m_Pitch, pitches.first);
        EXPECT_EQ(f2->m_pPartner, nullptr);
        EXPECT_EQ(f1->m_State, MxDataBuf::kConfigured);
    }
}

TEST_F(MxDataBufTest, PlanesWithoutPitchCarryTheContainerOffset)
{
    // UYVY422_10B at 3 pixels: two pixels fill 5 bytes, so every other line starts one
    // container later.
    Held<MxDataBufVideo> buf(1, nullptr, -1);
    buf->m_pDesc->m_PixelFormat = UYVY422_10B;
    buf->m_pDesc->m_Width = 3;
    buf->m_pDesc->m_NumLines = 4;
    ASSERT_EQ(buf->ConfigureFromDescriptor(), KVAPI_OK);
    // A pitch of -1 makes the lines follow each other without padding, even in the middle of a
    // byte group: 12 pixels of 20 bits are 30 bytes, rounded up to 32.
    buf->m_pDesc->m_Planes[0].m_Pitch = -1;
    buf->m_Size = buf->GetTotalSize();
    EXPECT_EQ(buf->GetSize(), 32);  // 12 pixels, 30 bytes
    std::vector<uint8_t> memory(64);
    ASSERT_EQ(buf->SetMemory(memory.data(), 64), KVAPI_OK);
    std::vector<MxVideoLineSegment> seg;
    const struct { int line; int bytes; int offset; } want[] = {{0, 0, 0}, {1, 5, 1}, {2, 15, 0}, {3, 20, 1}};
    for (const auto& w : want) {
        ASSERT_EQ(buf->GetLineSegments(w.line, seg), KVAPI_OK);
        ASSERT_EQ(seg.size(), 1u);
        EXPECT_EQ(seg[0].m_pStart - memory.data(), w.bytes) << w.line;
        EXPECT_EQ(seg[0].m_Offset, w.offset) << w.line;
        EXPECT_EQ(seg[0].m_Width, 3);
    }
    EXPECT_EQ(buf->GetLineSegments(4, seg), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(buf->GetLineSegments(-1, seg), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(buf->SetMemory(memory.data(), 64), KVAPI_E_NOT_INITIALIZED);
    Held<MxDataBufVideo> empty(1, nullptr, -1);
    EXPECT_EQ(empty->GetLineSegments(0, seg), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(MxDataBufTest, AncBuffersSizesTransfersAndLineMaps)
{
    const KvMxVancProps vanc(UYVY422_16B, 1920, 4, 9);
    Held<MxDataBufAnc> anc;
    ASSERT_EQ(anc->ConfigureVanc(vanc, 1), KVAPI_OK);
    EXPECT_EQ(anc->m_AncType, 4);
    EXPECT_EQ(anc->m_NumPlanes, 1);
    EXPECT_EQ(anc->m_NumSymsPerLine, 3840);
    EXPECT_EQ(anc->m_Planes[0].m_Pitch, 7680);
    EXPECT_EQ(anc->GetSize(), 7680 * 4);
    EXPECT_EQ(anc->ConfigureHanc(vanc, 1), KVAPI_E_INIT_ERROR);
    EXPECT_EQ(anc->m_AncType, 4);

    Held<MxDataBufAnc> packed;
    // Takes the line range and the link from the source and lays them out in another pixel format.
    // The 10-bit lines are packed end to end, so the size is that of a single line of 1920 * 4
    // pixels.
    ASSERT_EQ(packed->ConfigureLike(*anc, UYVY422_10B, 0), KVAPI_OK);
    EXPECT_EQ(packed->m_FirstLine, 9);
    EXPECT_EQ(packed->m_LinkIndex, 1);
    EXPECT_EQ(packed->GetSize(), MxUtility::GetLineSize(UYVY422_10B, false, 1920 * 4, 32));
    EXPECT_TRUE(packed->HasSameLayout(*anc));
    Held<MxDataBufAnc> luma;
    ASSERT_EQ(luma->ConfigureLike(*anc, Y_8B, 1, 10, 2), KVAPI_OK);
    EXPECT_EQ(luma->m_NumSymsPerLine, 1920);
    EXPECT_EQ(luma->GetSize(), MxUtility::GetLineSize(Y_8B, false, 1920 * 2 + 4, 32));
    EXPECT_FALSE(luma->HasSameLayout(*anc));
    Held<MxDataBufAnc> unconfigured, copy;
    EXPECT_EQ(copy->ConfigureLike(*unconfigured, 1, 0), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(copy->m_State, MxDataBuf::kEmpty);

    // An output transfer sends only the used symbols: 7 ten-bit symbols are 9 bytes.
    ASSERT_EQ(packed->AllocFromFrame(m_Frame), KVAPI_OK);
    packed->SetUsedSymbols(7);
    EXPECT_EQ(packed->GetUsedSymbols(), 7);
    KvFrameBufTrParsAnc2 pars(4, 0, 0);
    pars.m_DataFormat = 64;
    ASSERT_EQ(packed->PrepareTransfer(&pars, true), KVAPI_OK);
    EXPECT_EQ(pars.m_BufSize, 32);
    EXPECT_EQ(pars.m_Buffer, packed->m_Planes[0].m_pData);
    pars.m_DataFormat = 128;
    // The record's data format sets the symbol size, not the buffer's own 10-bit format: at 128
    // each of the 100 symbols takes two bytes, and 200 is rounded up to 224 = 7 * 32.
    packed->SetUsedSymbols(100);
    ASSERT_EQ(packed->PrepareTransfer(&pars, true), KVAPI_OK);
    EXPECT_EQ(pars.m_BufSize, 224);
    // An input transfer must be ready for a full buffer, so it gets the whole plane whatever the
    // used count says.
    ASSERT_EQ(packed->PrepareTransfer(&pars, false), KVAPI_OK);
    EXPECT_EQ(pars.m_BufSize, packed->m_Planes[0].m_Size);
    KvFrameBufTrParsRaw raw(0, -1);
    EXPECT_EQ(packed->PrepareTransfer(&raw, true), KVAPI_E_INVALID_TYPE);
    EXPECT_EQ(anc->PrepareTransfer(&pars, true), KVAPI_E_NOT_INITIALIZED);
    // A count beyond the buffer is cut to its capacity of 3840 * 4 = 15360 symbols.
    packed->SetUsedSymbols(1 << 30);
    EXPECT_EQ(packed->GetUsedSymbols(), 3840 * 4);

    // Line maps: the pieces number lines 9..10 and 20..21 as 0..3.
    ASSERT_EQ(anc->AllocFromFrame(m_Frame), KVAPI_OK);
    anc->SetUsedSymbols(3840 * 4);
    const std::vector<KvMxFramePieceProps> pieces{KvMxVancProps(UYVY422_16B, 1920, 2, 9),
                                                  KvMxVancProps(UYVY422_16B, 1920, 2, 20)};
    const auto map = anc->GetLineMap(pieces, {9, 21, 30});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(9).m_Line, 0);
    EXPECT_EQ(map.at(21).m_Line, 3);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(map.at(21).m_pLine), anc->m_Planes[0].m_pData + 3 * 7680);
    EXPECT_EQ(map.at(21).m_NumSymbols, 3840);
    EXPECT_FALSE(map.at(21).m_HasData);
    // The pieces together have to cover exactly the four lines of the buffer; three and five both
    // give an empty map instead of a partial one.
    const std::vector<KvMxFramePieceProps> three{KvMxVancProps(UYVY422_16B, 1920, 3, 9)};
    EXPECT_TRUE(anc->GetLineMap(three, {9}).empty());
    const std::vector<KvMxFramePieceProps> five{KvMxVancProps(UYVY422_16B, 1920, 5, 9)};
    EXPECT_TRUE(anc->GetLineMap(five, {9}).empty());
    EXPECT_TRUE(packed->GetLineMap(pieces, {9}).empty());  // 10-bit packed has no line map
}

TEST_F(MxDataBufTest, AncBuffersFromTransferRecords)
{
    const MxFramePropsSdi sd(KvVideoStandard{kBufVs625, 0}), hd(KvVideoStandard{kBufVs1080i50, 0});
    // 625 lines: 1728 symbols a line, 1440 of them video, a 4-symbol SAV. 1080 lines at 50 Hz:
    // 5280 symbols, 3840 video.
    const struct { const MxFramePropsSdi* props; int area, mode, split, format; int wantFormat, wantSyms, wantPlanes; } cases[] = {
        {&sd, 2, 1, 0, 128, UYVY422_16B, 288, 1},
        {&sd, 4, 1, 0, 128, UYVY422_16B, 1444, 1},
        {&sd, 4, 0, 0, 32, UYVY422_16B, 1440, 1},
        {&hd, 4, 0, 1, 128, YUV422P2_16B, 3840, 2},
        {&hd, 2, 0, 1, 64, UYVY422_10B, 1440, 1},
    };
    // Area 2 is the rest of the line beside the video: 1728 - 1440 = 288 and 5280 - 3840 = 1440
    // symbols. Area 4 is the video part, 1440, to which mode 1 adds the 4 symbols of the SAV,
    // 1444. Mode 1 adds nothing in area 2. The split flag gives two planes only in the row with
    // data format 128; at 64 the symbols stay packed in one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area * 1000 + c.format + c.split);
        Held<MxDataBufAnc> anc;
        KvFrameBufTrParsAnc2 pars(c.area, c.mode, uint8_t(c.split));
        pars.Init(0, nullptr, 0, c.format, 7, 3);
        ASSERT_EQ(anc->ConfigureFromTransferPars(pars, *c.props, 2), KVAPI_OK);
        EXPECT_EQ(anc->m_AncType, c.area);
        EXPECT_EQ(anc->m_FirstLine, 7);
        EXPECT_EQ(anc->m_NumLines, 3);
        EXPECT_EQ(anc->m_IncludeSav, c.mode);
        EXPECT_EQ(anc->m_LinkIndex, 2);
        EXPECT_EQ(anc->m_PixelFormat, c.wantFormat);
        EXPECT_EQ(anc->m_NumSymsPerLine, c.wantSyms);
        EXPECT_EQ(anc->m_NumPlanes, c.wantPlanes);
        EXPECT_EQ(anc->GetSize(), anc->GetTotalSize());
        // A lower bound that leaves room for rounding: 1440 symbols on 3 lines at 10 bits need
        // 5400 bytes.
        EXPECT_GE(anc->GetSize(), c.wantSyms * 3 * (c.format == 64 ? 10 : 16) / 8 / c.wantPlanes);
        EXPECT_EQ(anc->ConfigureFromTransferPars(pars, *c.props, 2), KVAPI_E_INIT_ERROR);
    }

    // A positive buffer size from the DMA side wins, the second plane's added.
    KvFrameBufTrParsAnc2 sized(4, 0, 1);
    sized.Init(0, nullptr, 1000, 128, 9, 2);
    sized.m_BufSize2 = 500;
    Held<MxDataBufAnc> given;
    ASSERT_EQ(given->ConfigureFromTransferPars(sized, hd, -1), KVAPI_OK);
    EXPECT_EQ(given->GetSize(), 1500);
    Held<MxDataBufAnc> refused;
    EXPECT_EQ(refused->ConfigureFromTransferPars(sized, MxFramePropsSdi(), -1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(refused->m_State, MxDataBuf::kEmpty);
    EXPECT_EQ(refused->m_AncType, 0);

    // Two planes: the record gets the split flag, both addresses and, for input, both sizes;
    // an output transfer leaves the second size alone.
    Held<MxDataBufAnc> split;
    KvFrameBufTrParsAnc2 pars(4, 0, 1);
    pars.Init(0, nullptr, 0, 128, 9, 2);
    ASSERT_EQ(split->ConfigureFromTransferPars(pars, hd, -1), KVAPI_OK);
    ASSERT_EQ(split->AllocFromFrame(m_Frame), KVAPI_OK);
    // Mode and flag start with the opposite of what the buffer holds, so the checks show that
    // PrepareTransfer writes both.
    KvFrameBufTrParsAnc2 rec(4, 1, 0);
    ASSERT_EQ(split->PrepareTransfer(&rec, false), KVAPI_OK);
    EXPECT_EQ(rec.m_AncMode, 0);
    EXPECT_EQ(rec.m_Flag, 1);
    EXPECT_EQ(rec.m_Buffer, split->m_Planes[0].m_pData);
    EXPECT_EQ(rec.m_Buffer2, split->m_Planes[0].m_pData + split->GetPlaneSize(0));
    EXPECT_EQ(rec.m_BufSize, split->GetPlaneSize(0));
    EXPECT_EQ(rec.m_BufSize2, split->GetPlaneSize(1));
    EXPECT_EQ(rec.m_BufSize + rec.m_BufSize2, split->GetSize());
    split->SetUsedSymbols(3);  // one symbol a plane: 2 bytes, rounded up to 32
    rec.m_BufSize2 = 77;
    ASSERT_EQ(split->PrepareTransfer(&rec, true), KVAPI_OK);
    EXPECT_EQ(rec.m_BufSize, 32);
    EXPECT_EQ(rec.m_BufSize2, 77);

    // One plane clears the split flag and the second address; input sends no second plane.
    Held<MxDataBufAnc> single;
    KvFrameBufTrParsAnc2 one(2, 1, 0);
    one.Init(0, nullptr, 0, 128, 1, 625);
    ASSERT_EQ(single->ConfigureFromTransferPars(one, sd, -1), KVAPI_OK);
    ASSERT_EQ(single->AllocFromFrame(m_Frame), KVAPI_OK);
    // The record still carries the second plane of the split buffer and the 77, so every value
    // left from there has to be overwritten.
    ASSERT_EQ(single->PrepareTransfer(&rec, false), KVAPI_OK);
    EXPECT_EQ(rec.m_AncMode, 1);
    EXPECT_EQ(rec.m_Flag, 0);
    EXPECT_EQ(rec.m_Buffer2, nullptr);
    EXPECT_EQ(rec.m_BufSize, single->GetSize());
    EXPECT_EQ(rec.m_BufSize2, 0);
}

TEST_F(MxDataBufTest, UsesConflictOverWholeBuffers)
{
    Held<MxDataBufVideo> buf(1, nullptr, -1);
    // Kind 0 is accepted but leaves no entry, so it cannot conflict with anything later.
    EXPECT_TRUE(buf->RegisterUse(0, 0, -1));
    EXPECT_TRUE(buf->m_Uses.empty());
    EXPECT_TRUE(buf->RegisterUse(1, 1, 10));
    EXPECT_TRUE(buf->RegisterUse(1, 5, -1));   // kind 1 only conflicts with kind 2
    EXPECT_FALSE(buf->RegisterUse(2, 1, 3));   // an existing use covers all lines
    Held<MxDataBufVideo> other(1, nullptr, -1);
    EXPECT_TRUE(other->RegisterUse(2, 1, 3));
    EXPECT_TRUE(other->RegisterUse(1, 1, 3));
    EXPECT_FALSE(other->RegisterUse(1, 1, -1));
    EXPECT_FALSE(other->RegisterUse(2, 4, -1));
    EXPECT_TRUE(other->RegisterUse(2, 4, 2));
    EXPECT_EQ(other->m_Uses.size(), 3u);
    EXPECT_EQ(other->m_Uses[2].m_FirstLine, 4);
}
