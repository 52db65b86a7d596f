/*
 * Tests aligned blocks cut from a larger raw allocation whose address is stored in the word before
 * the block.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <malloc.h>

#include "Xp/Base/XpAlignedAlloc.h"

using namespace Kvapi;

TEST(XpAlignedAllocTest, BlockIsAlignedAndInsideItsAllocation)
{
    const struct
    {
        size_t alignment;
        size_t size;
    } cases[] = {{64, 1000}, {4, 0}, {1, 1}, {2, 3}, {16, 17}, {4096, 8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alignment << "/" << c.size);
        void* block = AlignedAlloc(c.alignment, c.size);
        ASSERT_NE(block, nullptr);
        const auto start = reinterpret_cast<uintptr_t>(block);
        EXPECT_EQ(start % c.alignment, 0u);

        void* raw;
        // Copied with memcpy because at alignments 1 and 2 this word may itself be unaligned.
        std::memcpy(&raw, static_cast<char*>(block) - sizeof raw, sizeof raw);
        const auto rawStart = reinterpret_cast<uintptr_t>(raw);
        ASSERT_LE(rawStart + sizeof raw, start);
        // The offset of the block plus its size must fit into what malloc gave.
        EXPECT_LE(start - rawStart + c.size, malloc_usable_size(raw));
        std::memset(block, 0x5A, c.size);  // the whole block is ours
        AlignedFree(block);
    }
    AlignedFree(nullptr);
}

// With 8-byte pointers, SIZE_MAX - 70 plus 64 plus 8 wraps round to 1. Unless that is refused, a
// tiny allocation would pass for a huge block.
TEST(XpAlignedAllocTest, RefusesBadAlignmentAndOverflowingSize)
{
    const struct
    {
        size_t alignment;
        size_t size;
    } cases[] = {
        {0, 16}, {3, 16}, {48, 16},                             // not a power of two
        {64, SIZE_MAX}, {64, SIZE_MAX - 70}, {1, SIZE_MAX - 6}, // size + alignment + word wraps
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alignment << "/" << c.size);
        EXPECT_EQ(AlignedAlloc(c.alignment, c.size), nullptr);
    }
}
