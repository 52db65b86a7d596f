/*
 * Checks the range table, which is read from item 48 of the device and answers queries by number,
 * name and revision. Load is given the revision, and Find then searches the stored rows for the
 * first that applies. The lazy wrapper postpones the read to the first query, keeps a table that
 * loaded and tries again after a failure. Requests recorded by the simulated host show how often
 * the item was read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Bb2/KvBb2Dal.h"
#include "Bb2/KvBb2RangeTable.h"
#include "sim/SimBb2Device.h"
#include "sim/SimHost.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

class KvBb2RangeTableTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(m_dal.OpenByIndex(0, true), KVAPI_OK); }

    void Serve(std::vector<KvBb2RangeEntry> ranges)
    {
        SimBb2Desc d;
        d.m_Ranges = std::move(ranges);
        m_node.SetDescription(d);
    }

    /// Reads of item 48 the device has seen (each read asks its size first).
    int RangeItemReads() const
    {
        int n = 0;
        // The length test comes before the two byte tests, which index into the request. A read
        // adds one to the count even when its first request fails, so failed reads can be counted
        // too.
        for (const SimRequest& r : m_host.Requests())
            n += r.m_code == SimBb2Device::DeviceCode && r.m_in.size() == 5 && r.m_in[0] == 0x04 &&
                 r.m_in[1] == 48;
        return n;
    }

    SimHost m_host;
    SimBb2Device& m_node = SimBb2Device::AddTo(m_host, 0);
    KvBb2Dal m_dal;
};

} // namespace

TEST_F(KvBb2RangeTableTest, FirstEntryThatAppliesToTheRevisionWins)
{
    // The third value is the lowest revision a row applies to; a row with -2 is out of reach even
    // for revision 100. For N under 0, revision 5 meets both rows and gets the first, 3 just meets
    // the minimum of 3, and 2 falls through to the second row, whose minimum is -1.
    const std::vector<KvBb2RangeEntry> ranges = {
        {0, "N", 3, {{10, 20}}},
        {0, "N", -1, {{0, 5}}},
        {0, "Late", 7, {{1, 1}}},
        {0, "Never", -2, {{1, 1}}},
        {1, "N", 0, {{-5, 5}, {100, 200}}},
    };
    Serve(ranges);
    const struct { int selector; const char* name; int ns; bool found; int position; } cases[] = {
        {5, "N", 0, true, 0},
        {3, "N", 0, true, 0},
        {2, "N", 0, true, 1},
        {5, "Late", 0, false, 0},
        {7, "Late", 0, true, 2},
        {100, "Never", 0, false, 0},
        {0, "N", 1, true, 4},
        {-1, "N", 1, false, 0},  // a revision below every minimum
        {5, "n", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.selector) + " " + c.name);
        KvBb2RangeTable table;
        ASSERT_EQ(table.Load(m_dal, c.selector), KVAPI_OK);
        EXPECT_TRUE(table.m_Loaded);
        // Rows that do not apply to the revision are stored too; the choice is made in Find.
        EXPECT_EQ(table.m_Table, ranges);
        KvBb2RangeEntry entry;
        ASSERT_EQ(table.Find(c.ns, c.name, &entry), c.found);
        if (c.found) {
            EXPECT_EQ(entry, ranges[size_t(c.position)]);
        }
    }
}

TEST_F(KvBb2RangeTableTest, MalformedItemOrFailedRead)
{
    m_node.SetItem(48, ListItem(48, {{0x00, 'N', 0, 0x7F, 0x03, 0x01}}));  // 3 ranges, 1 byte
    KvBb2RangeTable table;
    EXPECT_EQ(table.Load(m_dal, 5), KVAPI_E_INVALID_FORMAT);
    EXPECT_FALSE(table.m_Loaded);
    m_host.FailNextIoctlStatus(KvWire::DRV_E_TIMEOUT);
    EXPECT_EQ(table.Load(m_dal, 5), KVAPI_E_TIMEOUT);
    EXPECT_FALSE(table.m_Loaded);

    // An empty item is a valid table without rows, so it loads and the lookup just misses.
    m_node.SetItem(48, {});
    KvBb2RangeTable absent;
    EXPECT_EQ(absent.Load(m_dal, 5), KVAPI_OK);
    EXPECT_TRUE(absent.m_Loaded);
    EXPECT_FALSE(absent.Find(0, "N", nullptr));
}

TEST_F(KvBb2RangeTableTest, LazyTableLoadsOnceAndRetriesAfterAFailure)
{
    Serve({{0, "RX_RFFREQ", -1, {{50000000, 860000000}}}});
    KvBb2LazyRangeTable lazy;
    KvBb2RangeEntry entry;

    m_host.FailNextIoctlStatus(KvWire::DRV_E_TIMEOUT);
    // The caller sees a missing range rather than the timeout, and the table stays unloaded so
    // that the next query reads again.
    EXPECT_EQ(lazy.GetRange(m_dal, 3, 0, "RX_RFFREQ", &entry), KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(lazy.Table().m_Loaded);

    ASSERT_EQ(lazy.GetRange(m_dal, 3, 0, "RX_RFFREQ", &entry), KVAPI_OK);
    EXPECT_EQ(entry.m_Ranges[0].m_High, 860000000);
    EXPECT_EQ(lazy.GetRange(m_dal, 3, 0, "Other", &entry), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(RangeItemReads(), 2);  // the failed read and the one that loaded

    // Loaded once: a changed item is not read again, also not by a copy.
    Serve({});
    // The copy takes over the loaded table; otherwise its query would read the emptied item and
    // find nothing.
    KvBb2LazyRangeTable copy(lazy);
    EXPECT_EQ(copy.GetRange(m_dal, 3, 0, "RX_RFFREQ", &entry), KVAPI_OK);
    EXPECT_EQ(lazy.GetRange(m_dal, 3, 0, "RX_RFFREQ", &entry), KVAPI_OK);
    EXPECT_EQ(RangeItemReads(), 2);
}

TEST_F(KvBb2RangeTableTest, ConcurrentFirstQueriesLoadOnce)
{
    Serve({{0, "N", -1, {{1, 2}}}});
    KvBb2LazyRangeTable lazy;
    // A slow driver keeps the first load open while the others arrive.
    m_host.AddFault(SimFault{.m_code = SimBb2Device::DeviceCode, .m_delayMs = 50});
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            KvBb2RangeEntry entry;
            found += lazy.GetRange(m_dal, 0, 0, "N", &entry) == KVAPI_OK && entry.m_Ranges.size() == 1;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(found.load(), 8);
    // Eight queries share one read, so the late threads must wait for the first load instead of
    // starting their own.
    EXPECT_EQ(RangeItemReads(), 1);
}
