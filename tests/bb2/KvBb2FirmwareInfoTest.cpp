/*
 * Checks how a firmware record is filled, by letting a simulated device serve chosen bytes and
 * comparing what the record then holds. Tests put a description or raw items on the device before
 * they call Load. Items 0 to 3 carry the words, the two blocks and the history, and the malformed
 * cases replace one of them at a time. The last test takes the same items from a sub-device's list
 * entry.
 */
#include <gtest/gtest.h>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2FirmwareInfo.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Builds a description that loads without error, for tests to change in part. The six words all
// differ and include a negative and a zero, so swapped or unsigned reads show.
SimBb2Desc FirmwareDesc()
{
    SimBb2Desc d;
    d.m_FirmwareWords = {11, -12, 7, 6, 8, 0};
    d.m_Block1 = {3, "one", "Release 7", "three", {"a", "b"}};
    d.m_Block2 = {4, false, "text A", false, "text B", {"x"}};
    d.m_History = {
        {6, "2018-11-30 23:59", {}},
        {7, "2019-03-07 14:05 (build 12)", {{0, "fix", "n1"}, {2, "", ""}}},
    };
    return d;
}

class KvBb2FirmwareInfoTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(m_dal.OpenByIndex(0, true), KVAPI_OK); }

    KVAPI_RESULT Load(const SimBb2Desc& desc)
    {
        m_node.SetDescription(desc);
        // A fresh record keeps results of an earlier Load in the same test from satisfying the
        // checks.
        m_info = KvBb2FirmwareInfo{};
        return m_info.Load(m_dal);
    }

    SimHost m_host;
    SimBb2Device& m_node = SimBb2Device::AddTo(m_host, 0);
    KvBb2Dal m_dal;
    KvBb2FirmwareInfo m_info;
};

} // namespace

TEST_F(KvBb2FirmwareInfoTest, LoadsWordsTextsAndHistory)
{
    const SimBb2Desc d = FirmwareDesc();
    ASSERT_EQ(Load(d), KVAPI_OK);
    EXPECT_TRUE(m_info.m_Loaded);
    EXPECT_EQ(std::vector<int>(m_info.m_Words, m_info.m_Words + 6), (std::vector<int>{11, -12, 7, 6, 8, 0}));
    EXPECT_EQ(m_info.m_Block1, d.m_Block1);
    EXPECT_EQ(m_info.m_Block2, d.m_Block2);
    ASSERT_EQ(m_info.m_History.size(), 2u);
    const KvBb2FirmwareHistoryEntry& e = m_info.m_History[1];
    // The second entry of the description is also second in the record, so order is kept. Its date
    // carries text after the minute, which the parsing ignores.
    EXPECT_EQ(e.m_FirmwareVersion, 7);
    EXPECT_EQ((std::vector<int>{e.m_Year, e.m_Month, e.m_Day, e.m_Hour, e.m_Minute}),
              (std::vector<int>{2019, 3, 7, 14, 5}));
    EXPECT_EQ(e.m_Notes, d.m_History[1].m_Notes);
    EXPECT_EQ(m_info.m_History[0].m_Minute, 59);
}

TEST_F(KvBb2FirmwareInfoTest, FlaggedFieldsOfTheSecondBlockAreAbsent)
{
    SimBb2Desc d = FirmwareDesc();
    // With both flags set the two texts are left out of the item, and the empty list adds not even
    // a count.
    d.m_Block2 = {9, true, "", true, "", {}};
    ASSERT_EQ(Load(d), KVAPI_OK);
    EXPECT_EQ(m_info.m_Block2.m_Word, 9);
    EXPECT_TRUE(m_info.m_Block2.m_FlagA);
    EXPECT_TRUE(m_info.m_Block2.m_FlagB);
    EXPECT_EQ(m_info.m_Block2.m_TextA, "");
    EXPECT_TRUE(m_info.m_Block2.m_Texts.empty());
    // The word and two flag bytes are all the item holds.
    Bytes item;
    PutVarint(item, 9);
    item.push_back(1);
    item.push_back(1);
    EXPECT_EQ(d.Items()[2], item);
}

TEST_F(KvBb2FirmwareInfoTest, BuildDatesAreReadByPosition)
{
    // Year, month, day, hour and minute are taken from offsets 0, 5, 8, 11 and 14. The characters
    // between them are not checked, so 2019/03/07T14h05 gives the same numbers as the dashed form,
    // and seconds after the sixteenth character are ignored. The x at offset 6 falls inside the
    // month and is refused.
    const struct { const char* date; KVAPI_RESULT result; int year, month, day, hour, minute; } cases[] = {
        {"2019-03-07 14:05", KVAPI_OK, 2019, 3, 7, 14, 5},
        {"2019/03/07T14h05", KVAPI_OK, 2019, 3, 7, 14, 5},
        {"2020-12-31 00:00:59", KVAPI_OK, 2020, 12, 31, 0, 0},
        {"2019-03-07 14:0", KVAPI_E_INVALID_FORMAT, 0, 0, 0, 0, 0},  // 15 characters
        {"", KVAPI_E_INVALID_FORMAT, 0, 0, 0, 0, 0},
        {"2019-0x-07 14:05", KVAPI_E_INVALID_FORMAT, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        SimBb2Desc d = FirmwareDesc();
        d.m_History = {{7, c.date, {}}};
        ASSERT_EQ(Load(d), c.result);
        EXPECT_EQ(m_info.m_Loaded, c.result == KVAPI_OK);
        if (c.result != KVAPI_OK)
            continue;
        const KvBb2FirmwareHistoryEntry& e = m_info.m_History[0];
        EXPECT_EQ((std::vector<int>{e.m_Year, e.m_Month, e.m_Day, e.m_Hour, e.m_Minute}),
                  (std::vector<int>{c.year, c.month, c.day, c.hour, c.minute}));
    }
}

TEST_F(KvBb2FirmwareInfoTest, MalformedItemsFailTheLoad)
{
    SimBb2Desc d = FirmwareDesc();
    // The base description uses note kinds 0 and 2; kind 3 is refused. The history is item 3, so
    // the words and the first block are already stored when this fails.
    d.m_History[1].m_Notes[0].m_Kind = 3;
    ASSERT_EQ(Load(d), KVAPI_E_INVALID_FORMAT);
    EXPECT_FALSE(m_info.m_Loaded);
    // What came before the failure stays.
    EXPECT_EQ(m_info.m_Words[2], 7);
    EXPECT_EQ(m_info.m_Block1.m_Text2, "Release 7");

    const struct { int item; Bytes bytes; } cases[] = {
        {0, {0x01, 0x02}},                           // five words missing
        {0, {0, 0, 0, 0, 0, 0xF3, 0xFF, 0xFF, 0xFF, 0xFF}},  // a word beyond 32 bits
        {1, {0x01, 'a', 0, 'b', 0, 'c', 0, 0x7F}},   // a negative text count
        {1, {0x01, 'a', 0, 'b', 0, 'c', 0, 0x05, 'x', 0}},  // more texts than bytes
        {2, {0x01, 0x02}},                           // flag byte 2
        {3, {0x7F}},                                 // a negative history count
        {3, {0xF0, 0x00, 0x10, 0x00, 0x00}},         // a million entries in no bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        m_node.SetDescription(FirmwareDesc());
        // Set after the full description, so the other items stay well formed and the error must
        // come from this one.
        m_node.SetItem(c.item, c.bytes);
        KvBb2FirmwareInfo info;
        EXPECT_EQ(info.Load(m_dal), KVAPI_E_INVALID_FORMAT);
        EXPECT_FALSE(info.m_Loaded);
    }

    // A driver failure is reported with its own code, not as the format error used for bad items.
    m_host.FailNextIoctlStatus(KvWire::DRV_E_NOT_SUPPORTED);
    EXPECT_EQ(m_info.Load(m_dal), KVAPI_E_NOT_SUPPORTED);
}

TEST_F(KvBb2FirmwareInfoTest, EmptyItemsAreSkipped)
{
    // Zero bytes count as an absent item and load successfully, whereas the two bytes given for
    // item 0 in the malformed cases are an error.
    m_node.SetItem(0, {});
    KvBb2FirmwareInfo info;
    ASSERT_EQ(info.Load(m_dal), KVAPI_OK);  // nothing at all to read
    EXPECT_TRUE(info.m_Loaded);
    EXPECT_TRUE(info.m_History.empty());
}

TEST_F(KvBb2FirmwareInfoTest, SubDeviceInformationComesFromItsBlock)
{
    SimBb2Desc sub = FirmwareDesc();
    sub.m_FirmwareWords[2] = 9;
    sub.m_History = {{9, "2021-06-01 08:00", {}}};
    std::map<int, Bytes> items = sub.Items();
    const Bytes block = SubDeviceBlock({{0, items[0]}, {1, items[1]}, {2, items[2]}, {3, items[3]}});
    m_node.AddListEntry({2178, 0, 0, 0, 0, 0, 0});
    m_node.AddListEntry({2178, 0, 1, 0, 0, 0, 0}, block);
    m_node.AddListEntry({2178, 0, 2, 0, 0, 0, 0},
                        SubDeviceBlock({{0, items[0]}, {1, items[1]}, {3, items[3]}}));

    KvBb2FirmwareInfo info;
    ASSERT_EQ(info.LoadSubDevice(m_dal, 2178, 0, 1), KVAPI_OK);
    EXPECT_EQ(info.m_Words[2], 9);
    ASSERT_EQ(info.m_History.size(), 1u);
    EXPECT_EQ(info.m_History[0].m_Year, 2021);

    // A block without item 2 fails although the others are there.
    KvBb2FirmwareInfo partial;
    // Unlike an empty item on the device, an item left out of the block is an error.
    EXPECT_EQ(partial.LoadSubDevice(m_dal, 2178, 0, 2), KVAPI_E_INVALID_FORMAT);
    EXPECT_FALSE(partial.m_Loaded);

    // No such sub-device: the record stays as it was.
    KvBb2FirmwareInfo untouched = info;
    EXPECT_EQ(untouched.LoadSubDevice(m_dal, 2178, 0, 5), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(untouched.m_Words[2], 9);
    EXPECT_EQ(untouched.m_History, info.m_History);
    EXPECT_EQ(untouched.LoadSubDevice(m_dal, 2178, 1, 1), KVAPI_E_NOT_FOUND);

    m_host.FailNextIoctlStatus(KvWire::DRV_E_TIMEOUT);
    EXPECT_EQ(untouched.LoadSubDevice(m_dal, 2178, 0, 1), KVAPI_E_TIMEOUT);
}
