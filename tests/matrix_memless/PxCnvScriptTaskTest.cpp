// Conversion tasks of the memoryless stages: slices sized per frame, runs over the filled
// slices only, dummy lines left out of the counts, and a reset that forgets every slice.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Matrix/MxLinePlan.h"
#include "Matrix/PixelConversions/PxCnvScriptGen.h"
#include "Matrix/PxCnvScriptTask.h"

namespace Kvapi::Test {
namespace {

using PixelConversions::PxCnvScript;
using PixelConversions::PxCnvScriptGen;

constexpr int kTaskWidth = 16;  // pixels: 32 symbols per line

// Lines of 10-bit symbols packed as one little-endian bit stream, every symbol of a line
// the same value.
std::vector<uint8_t> PackedLine10(int symbols, uint16_t value)
{
    std::vector<uint8_t> out(size_t(symbols) * 10 / 8 + 8, 0);
    for (int i = 0; i < symbols; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                out[size_t(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
    return out;
}

std::unique_ptr<PxCnvScript> TenTo8Script()
{
    auto script = std::make_unique<PxCnvScript>();
    const KvMxFramePieceProps src(KvMxFramePieceProps::PIECE_VIDEO, UYVY422_10B, kTaskWidth, 8, 1);
    const KvMxFramePieceProps dst(KvMxFramePieceProps::PIECE_VIDEO, UYVY422_8B, kTaskWidth, 8, 1);
    EXPECT_EQ(PxCnvScriptGen().Generate(src, dst, *script), KVAPI_OK);
    return script;
}

// A task whose lines per run and line group are chosen by the test.
class ShapedTask : public PxCnvStageTask
{
public:
    ShapedTask(int linesPerRun, int group) : PxCnvStageTask(3, nullptr, true)
    {
        m_SourceLinesPerRun = linesPerRun;
        m_LineGroup = group;
    }
};

TEST(PxCnvScriptTaskTest, SlicesHoldWholeLineGroups)
{
    const struct
    {
        int perRun, group, maxLines, slices;
    } cases[] = {{1, 1, 256, 256}, {2, 2, 256, 128}, {3, 2, 256, 84}, {4, 1, 256, 64}, {3, 4, 8, 0}};
    for (const auto& c : cases) {
        ShapedTask task(c.perRun, c.group);
        ASSERT_EQ(task.InitSlices(nullptr, nullptr, c.maxLines, true), KVAPI_OK);
        EXPECT_EQ(task.GetNumSlices(), c.slices) << c.perRun << "/" << c.group;
        if (c.slices > 0) {
            EXPECT_EQ(task.Slice(0).m_Lines.size(), size_t(c.perRun));
        }
    }
    // Without a script: no pieces, no lines per run, group 1, and nothing to run.
    PxCnvStageTask bare(1, nullptr, true);
    ASSERT_EQ(bare.InitSlices(nullptr, nullptr, 256, false), KVAPI_OK);
    EXPECT_EQ(bare.GetNumSlices(), 0);
    EXPECT_EQ(bare.GetSdiLinesPerRun(), 0);
    EXPECT_EQ(bare.Run().first.m_NumSrcLines, 0);
    EXPECT_EQ(bare.Run().second, &bare);
}

TEST(PxCnvScriptTaskTest, RunsTheFilledSlicesAndCountsRealLinesOnly)
{
    PxCnvStageTask task(3, TenTo8Script(), true);
    ASSERT_NE(task.GetScript(), nullptr);
    ASSERT_EQ(task.InitSlices(nullptr, nullptr, 256, false), KVAPI_OK);
    ASSERT_EQ(task.GetSdiLinesPerRun(), 1);
    ASSERT_EQ(task.GetNumSlices(), 256);
    ASSERT_EQ(task.GetScratchLines().size(), 1u);
    EXPECT_EQ(task.GetScratchLines()[0].size(), size_t(2 * kTaskWidth));

    const PxCnvScriptTask::Result none = task.Run();
    EXPECT_EQ(none.first.m_NumSrcLines, 0);
    EXPECT_EQ(none.first.m_NumDstLines, 0);
    EXPECT_EQ(none.second, &task);

    const uint16_t values[] = {0x3FC, 0x200, 0x004};
    std::vector<std::vector<uint8_t>> src, dst;
    MxLinePlanEntry entry;
    for (uint16_t v : values) {
        src.push_back(PackedLine10(2 * kTaskWidth, v));
        dst.emplace_back(size_t(2 * kTaskWidth), uint8_t(0x55));
    }
    for (int i = 0; i < 3; ++i) {
        PxCnvSlice& s = task.Slice(i);
        s.m_Lines[0] = &entry;
        s.m_Buffers.m_Src[0].m_NumLines = 1;
        s.m_Buffers.m_Src[0].m_Lines[0] = src[size_t(i)].data();
        s.m_Buffers.m_Dst[0].m_NumLines = 1;
        s.m_Buffers.m_Dst[0].m_Lines[0] = dst[size_t(i)].data();
    }
    task.Slice(2).m_DummySource = 1;  // a repeated line: converted, not counted
    // A slice beyond the used ones is filled but must not run.
    std::vector<uint8_t> untouched(size_t(2 * kTaskWidth), uint8_t(0x55));
    task.Slice(3).m_Buffers.m_Src[0].m_NumLines = 1;
    task.Slice(3).m_Buffers.m_Src[0].m_Lines[0] = src[0].data();
    task.Slice(3).m_Buffers.m_Dst[0].m_NumLines = 1;
    task.Slice(3).m_Buffers.m_Dst[0].m_Lines[0] = untouched.data();
    for (int i = 0; i < 3; ++i)
        task.CommitSlice();

    const PxCnvScriptTask::Result r = task.Run();
    EXPECT_EQ(r.first.m_NumSrcLines, 2);
    EXPECT_EQ(r.first.m_NumDstLines, 3);
    for (int i = 0; i < 3; ++i)
        for (uint8_t b : dst[size_t(i)])
            ASSERT_EQ(b, uint8_t(values[i] >> 2)) << "line " << i;
    for (uint8_t b : untouched)
        ASSERT_EQ(b, 0x55);

    task.Reset();
    EXPECT_EQ(task.GetUsedSlices(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(task.Slice(i).m_Buffers.m_Src[0].m_NumLines, 0) << i;
        EXPECT_EQ(task.Slice(i).m_Buffers.m_Dst[0].m_NumLines, 0) << i;
        EXPECT_EQ(task.Slice(i).m_Lines[0], nullptr) << i;
        EXPECT_EQ(task.Slice(i).m_DummySource, 0) << i;
    }
    EXPECT_EQ(task.Slice(0).m_Buffers.m_Src[0].m_NumSymbols, 2 * kTaskWidth);
}

} // namespace
} // namespace Kvapi::Test
