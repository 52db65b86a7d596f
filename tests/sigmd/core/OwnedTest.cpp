/*
 * Checks the owning wrappers from core/owned.h through end functions that append the id or size of
 * what they end to g_ended. That list is shared, so each test clears it first and then compares
 * both how often and in what order things ended. The expected orders rest on C++ destroying locals
 * in reverse order of declaration.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/owned.h"

namespace {

struct Object {
    int id;
};

std::vector<int> g_ended;

void EndByPointer(Object* p)
{
    g_ended.push_back(p->id);
    delete p;
}

void EndByReference(Object*& p)
{
    g_ended.push_back(p->id);
    delete p;
    p = nullptr;
}

void EndByAddress(Object** p)
{
    g_ended.push_back((*p)->id);
    delete *p;
    *p = nullptr;
}

struct OwnedRecord {
    int* slots;
    int size;
};

void EndOwnedRecord(OwnedRecord* r)
{
    g_ended.push_back(r->size);
    delete[] r->slots;
    *r = OwnedRecord{};
}

struct Slot {
    int value;
    sigmd::COwned<Object, &EndByPointer> part;
};

}  // namespace

TEST(OwnedTest, EveryShapeOfEndRunsOnceOnItsObjectAndNeverOnNull)
{
    g_ended.clear();
    {
        sigmd::COwned<Object, &EndByPointer> a{new Object{1}};
        sigmd::COwned<Object, &EndByReference> b{new Object{2}};
        sigmd::COwned<Object, &EndByAddress> c{new Object{3}};
        sigmd::COwned<Object, &EndByAddress> none;
        sigmd::COwned<Object, &EndByPointer> handed_over{new Object{4}};
        // After release the wrapper owns nothing, so the test deletes object 4 itself and 4 must
        // not appear in the list.
        delete handed_over.release();
        // Replacing the object ends the old one at once, which is why 2 is recorded before the
        // scope closes.
        b.reset(new Object{5});
        EXPECT_EQ(g_ended, (std::vector<int>{2}));
    }
    EXPECT_EQ(g_ended, (std::vector<int>{2, 3, 5, 1}));
}

TEST(OwnedTest, RecordStartsZeroedAndIsEndedOnceWhetherFilledOrNot)
{
    g_ended.clear();
    {
        sigmd::CRecord<OwnedRecord, &EndOwnedRecord> empty;
        EXPECT_EQ(empty->slots, nullptr);
        EXPECT_EQ(empty->size, 0);
        sigmd::CRecord<OwnedRecord, &EndOwnedRecord> filled;
        filled->slots = new int[7];
        filled->size = 7;
    }
    // The record declared last goes first, giving 7, then 0 from the untouched one, whose null
    // slots delete[] ignores.
    EXPECT_EQ(g_ended, (std::vector<int>{7, 0}));
}

TEST(OwnedTest, ArrayElementsStartZeroedAndEndOnceLastFirst)
{
    g_ended.clear();
    {
        sigmd::MadeArray<Slot> slots = sigmd::MakeArray<Slot>(3);
        ASSERT_TRUE(slots);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(slots[i].value, 0);
            EXPECT_FALSE(slots[i].part);
            slots[i].part.reset(new Object{10 + i});
        }
        const sigmd::MadeArray<Slot> none = sigmd::MakeArray<Slot>(0);
        EXPECT_TRUE(none);
        // Moving must hand over the elements without ending them.
        sigmd::MadeArray<Slot> moved = std::move(slots);
        EXPECT_TRUE(g_ended.empty());
    }
    EXPECT_EQ(g_ended, (std::vector<int>{12, 11, 10}));
}
