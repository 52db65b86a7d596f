// Frame collections and their cache: pools, order of reuse, references, memory, clearing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Matrix/MxDataBuf.h"
#include "Matrix/MxFrameCollCache.h"
#include "MemlessFixture.h"

using namespace Kvapi;
using namespace Kvapi::Test;

namespace {

// Drives a cache of frame collections by itself: a collection goes out through Get and finds its
// own way back when the last reference on it is dropped, so no test hands one back by a call to
// the cache. CacheUnderTest adds the rows and the video standard, the test then calls Init with
// the sizes of the normal and the reserve pool, and ReleaseAll gives up the one reference each
// frame starts with. The two pools are counted together but served separately.
constexpr int kCacheVs625 = 89;

struct CacheUnderTest
{
    explicit CacheUnderTest(const KvMxRowConfig& config, int rows = 1)
    {
        for (int r = 0; r < rows; r++) {
            auto* c = new MxRowConfig(config);
            cache.AddRow(c, r);
            // AddRow has to hold a reference of its own, since the creating one is dropped here.
            c->Release();
        }
        cache.SetVidStdProps(MxVidStdPropsSdi(KvVideoStandard{kCacheVs625, 0}, -1));
    }
    MxFrameCollCache cache;
};

// Drops one reference per frame, so the last frame's release sends the collection back. The loop
// condition reads the collection once more after that, so it must still exist then.
void ReleaseAll(MxFrameCollection* c)
{
    for (size_t i = 0; i < c->GetNumFrames(); i++)
        c->GetFrame(i)->Release();
}

} // namespace

TEST(MxFrameCollCacheTest, CollectionsGoOutAndComeBack)
{
    CacheUnderTest t(MemlessRow(), 2);
    ASSERT_EQ(t.cache.Init(5, 0), KVAPI_OK);
    EXPECT_EQ(t.cache.GetNumCached(), 5);
    EXPECT_EQ(t.cache.GetNumTotal(), 5);
    // Reserve requests do not fall back on the normal pool: five collections are cached, yet none
    // comes out.
    EXPECT_EQ(t.cache.Get(1, 0, MxFrame::kReservePool), nullptr);

    MxFrameCollection* a = t.cache.Get(10, 0, MxFrame::kNormalPool);
    MxFrameCollection* b = t.cache.Get(11, 0, MxFrame::kNormalPool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(t.cache.GetNumCached(), 3);
    ASSERT_EQ(a->GetNumFrames(), 2u);
    EXPECT_EQ(a->GetFrame(1)->m_RowIndex, 1);
    EXPECT_EQ(a->GetFrame(0)->m_FrameNumber, 10);
    EXPECT_TRUE(a->GetFrame(0)->m_DataBuilt);
    EXPECT_TRUE(a->IsInUse());
    EXPECT_EQ(a->GetRefCount(), 2);

    // One release per frame returns it; an extra reference keeps it out.
    b->GetFrame(0)->AddRef();
    ReleaseAll(b);
    EXPECT_TRUE(b->IsInUse());
    // ReleaseRef returns the count before the drop: 2 plus the extra one, less ReleaseAll's 2,
    // leaves 1, and giving up that one ends the use.
    EXPECT_EQ(b->ReleaseRef(), 1);
    EXPECT_FALSE(b->IsInUse());
    ReleaseAll(a);
    EXPECT_EQ(t.cache.GetNumCached(), 5);

    // The status stays; the reset takes the part flags from the configuration again.
    MxFrameCollection* s = t.cache.Get(3, KV_FRMSTATUS_OK + 2, MxFrame::kNormalPool);
    EXPECT_EQ(s->GetFrame(0)->m_Status, KV_FRMSTATUS_OK + 2);
    EXPECT_EQ(s->GetFrame(0)->m_FrameNumber, 3);
    EXPECT_TRUE(s->GetFrame(0)->m_HasVideo);
    ReleaseAll(s);
}

TEST(MxFrameCollCacheTest, EachPoolHandsOutTheOldestReturnedFirst)
{
    CacheUnderTest t(MemlessRow());
    ASSERT_EQ(t.cache.Init(3, 0), KVAPI_OK);
    MxFrameCollection* out[3];
    for (auto& c : out)
        c = t.cache.Get(0, 0, MxFrame::kNormalPool);
    // All three are out, so only the order of return, 2, 0, 1, can decide what Get gives next.
    ReleaseAll(out[2]);
    ReleaseAll(out[0]);
    ReleaseAll(out[1]);
    EXPECT_EQ(t.cache.Get(0, 0, MxFrame::kNormalPool), out[2]);
    EXPECT_EQ(t.cache.Get(0, 0, MxFrame::kNormalPool), out[0]);
    EXPECT_EQ(t.cache.Get(0, 0, MxFrame::kNormalPool), out[1]);
    EXPECT_EQ(t.cache.Get(0, 0, MxFrame::kNormalPool), nullptr);
    for (auto& c : out)
        ReleaseAll(c);
}

TEST(MxFrameCollCacheTest, ReservePoolIsBlack)
{
    KvMxRowConfig config = MemlessRow(0);  // UYVY 8-bit
    CacheUnderTest t(config);
    ASSERT_EQ(t.cache.Init(1, 2), KVAPI_OK);
    EXPECT_EQ(t.cache.GetNumCached(), 3);
    MxFrameCollection* normal = t.cache.Get(0, 0, MxFrame::kNormalPool);
    MxFrameCollection* reserve = t.cache.Get(0, 0, MxFrame::kReservePool);
    MxFrameCollection* reserve2 = t.cache.Get(0, 0, MxFrame::kReservePool);
    ASSERT_NE(reserve, nullptr);
    ASSERT_NE(reserve2, nullptr);
    EXPECT_EQ(t.cache.Get(0, 0, MxFrame::kReservePool), nullptr);
    EXPECT_EQ(normal->GetPoolKind(), MxFrame::kNormalPool);
    EXPECT_EQ(reserve->GetPoolKind(), MxFrame::kReservePool);
    const KvMxVideoBuf& pic = reserve->GetFrame(0)->m_VideoBuf2;
    ASSERT_NE(pic.m_Planes[0].m_pBuf, nullptr);
    // The last row of the picture, where a fill that stops early would show. Pixel 719 ends a
    // 720-pixel line at bytes 1438 and 1439, chroma 0x80 before luma 0x10.
    const uint8_t* line = pic.m_Planes[0].m_pBuf + pic.m_Planes[0].m_Pitch * (pic.m_NumLines - 1);
    EXPECT_EQ(line[0], 0x80);
    EXPECT_EQ(line[1], 0x10);
    EXPECT_EQ(line[2 * 719], 0x80);
    EXPECT_EQ(line[2 * 719 + 1], 0x10);
    ReleaseAll(normal);
    ReleaseAll(reserve);
    ReleaseAll(reserve2);

    // Raw rows get a whole black SDI frame: the first line starts with an EAV.
    KvMxRowConfig raw;
    raw.m_Enable = true;
    raw.m_Raw.m_Enable = true;
    raw.m_Raw.m_Sdi.m_PixelFormat = 2;
    CacheUnderTest r(raw);
    ASSERT_EQ(r.cache.Init(0, 1), KVAPI_OK);
    MxFrameCollection* rc = r.cache.Get(0, 0, MxFrame::kReservePool);
    ASSERT_NE(rc, nullptr);
    const KvMxRawBuf& sdi = rc->GetFrame(0)->m_RawBuf;
    ASSERT_NE(sdi.m_pBuf, nullptr);
    const auto* w = reinterpret_cast<const uint16_t*>(sdi.m_pBuf);
    // 3FF 000 000 opens a timing reference, read here as one 10-bit symbol per 16-bit word.
    EXPECT_EQ(w[0], 0x3FF);
    EXPECT_EQ(w[1], 0x000);
    EXPECT_EQ(w[2], 0x000);
    ReleaseAll(rc);
}

TEST(MxFrameCollCacheTest, MemoryClearAndLimits)
{
    CacheUnderTest t(MemlessRow());
    ASSERT_EQ(t.cache.Init(2, 0), KVAPI_OK);
    MxFrameCollection* c = t.cache.Get(0, 0, MxFrame::kNormalPool);
    const size_t blocks = c->GetNumBlocks();
    EXPECT_GT(blocks, 0u);
    // A zero size or a zero alignment is refused without taking memory, so the block count stays.
    EXPECT_EQ(c->Allocate(0, 32), nullptr);
    EXPECT_EQ(c->Allocate(100, 0), nullptr);
    EXPECT_EQ(c->GetNumBlocks(), blocks);
    void* p = c->Allocate(10000, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    EXPECT_EQ(c->GetNumBlocks(), blocks + 1);

    // Clearing while one is out: it stays usable and comes back on its last release.
    t.cache.Clear();
    EXPECT_EQ(t.cache.GetNumCached(), 0);
    std::vector<uint16_t> words(4, 0x100);
    KvMxAncPacket packet;
    packet.m_Did = 0x41;
    packet.m_Sdid = 1;
    packet.m_Line = 9;
    packet.m_NumWords = 4;
    packet.m_pData = words.data();
    // Storing a packet shows that the frame's memory outlived the Clear.
    EXPECT_EQ(c->GetFrame(0)->AddAncPacket(packet, 2, -1, -1), KVAPI_OK);
    ReleaseAll(c);
    EXPECT_EQ(t.cache.GetNumCached(), 1);

    // One reserve collection on top of the maximum passes the limit, which therefore holds for
    // both pools together. The collection cached before is gone after the throw.
    EXPECT_THROW(t.cache.Init(int32_t(MxFrameCollCache::kMaxCollections), 1), std::length_error);
    EXPECT_EQ(t.cache.GetNumCached(), 0);
    t.cache.Reset();
    EXPECT_EQ(t.cache.GetNumTotal(), 0);
}
