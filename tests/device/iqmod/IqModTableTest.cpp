/*
 * Covers the parts of the modulator code that answer questions about a port: property tables,
 * exclusive access and port limits. Tables are read through GetTable from the simulated card, and
 * through ReadTable from scripted replies that a well-behaved card would not give. Access is
 * tested by letting a second open file compete for the same blocks. Limits come from the built-in
 * table or from a TestHal with chosen properties, and the tests for given settings add the level
 * backoff. Output variables start at marker values such as -7, so a refusal that writes to them is
 * noticed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Core/ModPropertyTable.h"
#include "Modulation/ModPortLimits.h"
#include "IqModFixture.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Proxy/Dma/KvProxyCDMAC.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "support/TestHal.h"

using Kvapi::IqModChannel;
using Kvapi::KvTableEntry;
using namespace IqModTest;

namespace {

// Word 1 of row i is 10 * i, which the GetTable test uses to check the content and order of the
// rows.
std::vector<std::array<int32_t, 4>> TableOf(int n)
{
    std::vector<std::array<int32_t, 4>> t;
    for (int i = 0; i < n; ++i)
        t.push_back({i, 10 * i, -i, 7});
    return t;
}

class IqModTableTest : public IqModFixture
{
};

TEST_F(IqModTableTest, GetTableGrowsTheCallersArrayOnce)
{
    m_card.SetTableProperty("T5", 0, TableOf(5));
    m_card.SetTableProperty("T3", 0, TableOf(3));
    m_card.SetTableProperty("T1", 0, TableOf(1));
    m_card.SetTableProperty("T0", 0, {});
    auto c = Ready();
    // An array that is large enough is kept with its capacity: three rows into 8 leave 8. Three
    // rows into 2 must come back in another array with capacity 3. An empty table still yields a
    // non-null array, since the pointer must differ from the null passed in.
    const struct
    {
        const char* m_name;
        int m_callerCapacity;  // 0: no array
        int m_wantCapacity, m_wantCount;
        bool m_sameArray;
    } cases[] = {
        {"T5", 0, 5, 5, false}, {"T1", 0, 1, 1, false}, {"T0", 0, 0, 0, false},
        {"T3", 8, 8, 3, true},  {"T3", 2, 3, 3, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.m_name << " into " << k.m_callerCapacity);
        KvTableEntry* given = k.m_callerCapacity != 0 ? new KvTableEntry[size_t(k.m_callerCapacity)] : nullptr;
        KvTableEntry* table = given;
        int capacity = k.m_callerCapacity;
        int count = -1;
        m_host.ClearRequests();
        ASSERT_EQ(c->GetTable(0, 0, k.m_name, table, capacity, count), KVAPI_OK);
        // Takes over whichever array came back, the caller's or a new one, so GetTable has to
        // allocate with new[].
        std::unique_ptr<KvTableEntry[]> owned(table);
        EXPECT_EQ(capacity, k.m_wantCapacity);
        EXPECT_EQ(count, k.m_wantCount);
        EXPECT_EQ(table == given, k.m_sameArray);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(table[i].m_word[1], 10 * i);
    }
    // Refusals before the caller's array is touched.
    KvTableEntry* table = nullptr;
    // The capacity of 9 is a marker: a name that is too long must be refused without changing it.
    int capacity = 9, count = -1;
    EXPECT_EQ(c->GetTable(0, 0, std::string(50, 'N').c_str(), table, capacity, count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(capacity, 9);
    EXPECT_EQ(c->GetTable(0, 0, "ABSENT", table, capacity, count), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(table, nullptr);
}

TEST_F(IqModTableTest, ReadTableChecksTheReplies)
{
    // A table that grows between the two requests, a count the entries do not match.
    struct Reply
    {
        KVAPI_RESULT m_result;
        int m_count;
        size_t m_entries;
    };
    // In the first case the reader asks for 1 entry, is told 4, asks again and is told 6. It must
    // then give up with the size error. A negative size, or a count that the request or the
    // entries cannot support, is reported as a driver error.
    const struct
    {
        const char* m_name;
        std::vector<Reply> m_replies;
        KVAPI_RESULT m_want;
    } cases[] = {
        {"grows between requests", {{KVAPI_E_BUF_TOO_SMALL, 4, 0}, {KVAPI_E_BUF_TOO_SMALL, 6, 0}}, KVAPI_E_BUF_TOO_SMALL},
        {"count without entries", {{KVAPI_OK, 1, 0}}, KVAPI_E_DEV_DRIVER},
        {"negative size", {{KVAPI_E_BUF_TOO_SMALL, -3, 0}}, KVAPI_E_DEV_DRIVER},
        {"more than asked", {{KVAPI_E_BUF_TOO_SMALL, 2, 0}, {KVAPI_OK, 3, 3}}, KVAPI_E_DEV_DRIVER},
        {"after the retry", {{KVAPI_E_BUF_TOO_SMALL, 2, 0}, {KVAPI_OK, 2, 2}}, KVAPI_OK},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.m_name);
        size_t next = 0;
        std::vector<int> asked;
        // Plays back the scripted replies and records the capacities asked for. Using at() makes a
        // request beyond the script throw.
        const Kvapi::IqModTableReader read = [&](int cap, std::vector<KvTableEntry>& e, int& n) {
            asked.push_back(cap);
            const Reply& r = k.m_replies.at(next++);
            e.assign(r.m_entries, KvTableEntry{{1, 2, 3, 4}});
            n = r.m_count;
            return r.m_result;
        };
        KvTableEntry* table = nullptr;
        int capacity = 0, count = -1;
        EXPECT_EQ(IqModChannel::ReadTable(read, table, capacity, count), k.m_want);
        std::unique_ptr<KvTableEntry[]> owned(table);
        // Equality also proves that a bad first reply is not followed by another request, as in
        // the cases with a single reply.
        EXPECT_EQ(next, k.m_replies.size()) << "at most one retry";
        EXPECT_EQ(asked.front(), 1);
        // An array is handed out on success alone; each failing case must leave the pointer null.
        EXPECT_EQ(table != nullptr, k.m_want == KVAPI_OK);
    }
}

TEST_F(IqModTableTest, DacAccessByNameAndThePortCheck)
{
    auto c = Ready();
    // The name is compared with its case, so the lower-case spelling is unknown.
    EXPECT_EQ(c->DacExclusiveAccess("dac_ctrl", true), KVAPI_RESULT(0xFFFFFFFFu));
    EXPECT_EQ(c->DacExclusiveAccess(nullptr, true), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(c->DacExclusiveAccess("DAC_CTRL", false), KVAPI_OK);
    EXPECT_FALSE(Held("SPIM"));

    // A second open file plays the other user. With its proxies, ExclusiveAccess(1) takes the
    // block and ExclusiveAccess(2) gives it back.
    Kvapi::KvPcieProxyCORE other;
    ASSERT_EQ(other.Open(0, true), KVAPI_OK);
    Kvapi::KvProxySPIM spi(other.GetDriver(), "DAC_CTRL", 0, m_port.Block("SPIM").FbId());
    ASSERT_EQ(spi.ExclusiveAccess(1), KVAPI_OK);
    EXPECT_EQ(c->DacExclusiveAccess("DAC_CTRL", true), KVAPI_E_IN_USE) << "the refusal is reported";
    ASSERT_EQ(spi.ExclusiveAccess(2), KVAPI_OK);
    EXPECT_EQ(c->DacExclusiveAccess("DAC_CTRL", true), KVAPI_OK);
    EXPECT_TRUE(Held("SPIM"));

    // The port check: refused while another user holds the DMA path.
    c.reset();
    EXPECT_EQ(IqModChannel::IsSupportedOnPort(Dev(), 0), KVAPI_OK);
    Kvapi::KvProxyCDMAC dma(other.GetDriver(), "", 0, m_port.Block("CDMAC").FbId());
    ASSERT_EQ(dma.ExclusiveAccess(1), KVAPI_OK);
    EXPECT_EQ(IqModChannel::IsSupportedOnPort(Dev(), 0), KVAPI_E_IN_USE);
    ASSERT_EQ(dma.ExclusiveAccess(2), KVAPI_OK);
    EXPECT_EQ(IqModChannel::IsSupportedOnPort(Dev(), 1), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(IqModChannel::IsSupportedOnPort(nullptr, 0), KVAPI_E_INVALID_ARG);
}

TEST_F(IqModTableTest, PortLimitsFromTheTableAndFromAHal)
{
    const Kvapi::KvCaps none;
    // Unsupported ids expect -7, the value v had before the call, so the output must stay
    // untouched.
    const struct
    {
        int m_id;
        KVAPI_RESULT m_want;
        int32_t m_value;
    } table[] = {
        {1, KVAPI_OK, -20},       {2, KVAPI_OK, 700},         {3, KVAPI_OK, 1},
        {4, KVAPI_OK, 3275},      {7, KVAPI_OK, 32},          {8, KVAPI_OK, 125000000},
        {16, KVAPI_OK, 100000},   {21, KVAPI_OK, 1300},       {10, KVAPI_E_NOT_SUPPORTED, -7},
        {17, KVAPI_E_NOT_SUPPORTED, -7}, {0, KVAPI_E_NOT_SUPPORTED, -7},
    };
    for (const auto& k : table) {
        SCOPED_TRACE(k.m_id);
        int32_t v = -7;
        EXPECT_EQ(Kvapi::GetModPortLimit(Dev(), none, 0, k.m_id, v), k.m_want);
        EXPECT_EQ(v, k.m_value);
    }
    int32_t v = -7;
    EXPECT_EQ(Kvapi::GetModPortLimit(Dev(), none, 1, 1, v), KVAPI_E_NOT_FOUND) << "port 1 only";

    // The device's attribute query of a modulator port without a HAL answers from the table.
    int attr = 0;
    // The device query counts ports from 1, unlike the zero-based index of GetModPortLimit.
    ASSERT_EQ(m_kv.GetAttribute(1, 6, attr), KVAPI_OK);
    EXPECT_EQ(attr, 3225);
    EXPECT_EQ(m_kv.GetAttribute(1, 10, attr), KVAPI_E_NOT_SUPPORTED);
    // The unsupported id must leave the value of the previous query in place.
    EXPECT_EQ(attr, 3225);

    // With the 16 MHz capability, id 8 reads the specific property and gets 16000000; without it,
    // the plain one gives 9000000. Id 21 tries the digital range first and falls back to the plain
    // range when that is absent.
    TestHal hal;
    hal.m_Properties["MOD_SAMPRATE_HW_ABSMAX_TX_16MHZ"] = {KVAPI_OK, 16000000};
    hal.m_Properties["MOD_SAMPRATE_HW_ABSMAX"] = {KVAPI_OK, 9000000};
    hal.m_Properties["MOD_LEVEL_RANGE"] = {KVAPI_OK, 310};
    Kvapi::KvCaps tx16 = Kvapi::KvCaps::FromIndex(Kvapi::CAP_TX_16MHZ);
    ASSERT_EQ(Kvapi::GetModPortLimitHal(&hal, tx16, 0, 8, v), KVAPI_OK);
    EXPECT_EQ(v, 16000000);
    ASSERT_EQ(Kvapi::GetModPortLimitHal(&hal, none, 0, 8, v), KVAPI_OK);
    EXPECT_EQ(v, 9000000);
    ASSERT_EQ(Kvapi::GetModPortLimitHal(&hal, tx16, 0, 21, v), KVAPI_OK);
    EXPECT_EQ(v, 310) << "no digital range: the plain one";
    // The exact list of reads shows that the plain sample rate property is not queried once the 16
    // MHz one has answered.
    EXPECT_EQ(hal.m_PropertyReads, (std::vector<std::string>{"MOD_SAMPRATE_HW_ABSMAX_TX_16MHZ", "MOD_SAMPRATE_HW_ABSMAX",
                                                             "MOD_LEVEL_RANGE_DIGITAL", "MOD_LEVEL_RANGE"}));
    v = -7;
    EXPECT_EQ(Kvapi::GetModPortLimitHal(&hal, tx16, 0, 4, v), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(v, -7);
}

TEST_F(IqModTableTest, DeviceAttributeForSettingsReachesTheReaders)
{
    // The public query of a modulator port for given settings answers what the table's
    // reader answers for the same settings: the level maximum with its backoff, other
    // limits the port's own, invalid settings their check's code.
    Kvapi::ModParsData atsc;
    atsc.m_ModType = 10;
    atsc.m_ParXtra0 = 0;
    atsc.m_ParXtra1 = 64;
    ASSERT_EQ(atsc.CheckValidity(), KVAPI_OK);
    const Kvapi::KvCaps caps = Dev()->GetPortCaps(0);
    // Id 10 is not supported by the table. Both outputs start at -7, so the comparison also holds
    // for ids that leave them unwritten.
    for (int id : {1, 2, 4, 10}) {
        SCOPED_TRACE(id);
        int32_t want = -7;
        const KVAPI_RESULT wantResult = Kvapi::GetModPortLimitForPars(Dev(), caps, 0, id, atsc, want);
        int attr = -7;
        EXPECT_EQ(m_kv.GetAttributeForModPars(1, id, &atsc, attr), wantResult);
        EXPECT_EQ(attr, want);
    }
    Kvapi::ModParsData bad;
    bad.m_ModType = 11;  // DVB-T2 without its record
    int attr = -7;
    EXPECT_EQ(m_kv.GetAttributeForModPars(1, 1, &bad, attr), bad.CheckValidity());
    EXPECT_EQ(m_kv.GetAttributeForModPars(1, 1, nullptr, attr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(attr, -7);
}

// Needs no card: the limits are computed from the properties placed in the TestHal.
TEST(ModPortLimitsForPars, LevelMaximumTakesTheBackoffOfTheSettings)
{
    TestHal hal;
    hal.m_Properties["MOD_LEVEL_MAX"] = {KVAPI_OK, -30};
    hal.m_Properties["MOD_HW_SYM_SAMP_GEN"] = {KVAPI_OK, 5238};
    hal.m_Properties["MOD_LEVEL_RANGE"] = {KVAPI_OK, 310};
    const Kvapi::KvCaps none;
    // Levels are in tenths of a dB, so the maximum of -30 less a backoff of 50 gives -80. The
    // range of 310 passes through without a backoff.
    const struct
    {
        int m_type, m_x0, m_x1, m_id;
        KVAPI_RESULT m_want;
        int32_t m_value;
    } cases[] = {
        {10, 0, 64, 1, KVAPI_OK, -80},        // ATSC on 5238: 5 dB below -3 dBm
        {10, 0, 64, 2, KVAPI_OK, 310},        // other limits are the port's own
        {10, 0, 64, 10, KVAPI_E_NOT_SUPPORTED, 7},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.m_type << " id " << k.m_id);
        Kvapi::ModParsData d;
        d.m_ModType = k.m_type;
        d.m_ParXtra0 = k.m_x0;
        d.m_ParXtra1 = k.m_x1;
        ASSERT_EQ(d.CheckValidity(), KVAPI_OK);
        int32_t v = 7;
        EXPECT_EQ(Kvapi::GetModPortLimitHalForPars(&hal, none, 0, k.m_id, d, v), k.m_want);
        EXPECT_EQ(v, k.m_value);
    }
    Kvapi::ModParsData bad;
    bad.m_ModType = 11;  // a DVB-T2 type without its record
    int32_t v = 7;
    const KVAPI_RESULT check = bad.CheckValidity();
    // Ensures the settings really are invalid; otherwise the comparison below could pass with two
    // successes.
    ASSERT_NE(check, KVAPI_OK);
    EXPECT_EQ(Kvapi::GetModPortLimitHalForPars(&hal, none, 0, 1, bad, v), check);
    EXPECT_EQ(v, 7);
    // Without this property the level maximum must fail with not found instead of returning -30
    // without its backoff.
    hal.m_Properties.erase("MOD_HW_SYM_SAMP_GEN");
    Kvapi::ModParsData atsc;
    atsc.m_ModType = 10;
    atsc.m_ParXtra0 = 0;
    atsc.m_ParXtra1 = 64;
    EXPECT_EQ(Kvapi::GetModPortLimitHalForPars(&hal, none, 0, 1, atsc, v), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(v, 7);
}

} // namespace
