/*
 * Tests the path from the block list a card reports to the proxy objects built from it.
 * CreateAfProxies finds the application function's instance by port and name, walks its blocks,
 * turns each code into a proxy type and has the factory make the object. The tests declare
 * instances on the simulated card, or overwrite single properties to make a read fail, and then
 * inspect the collection. The last test covers the code mapping and the factory without a card.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/CoreFixture.h"
#include "Proxy/Af/KvAfUtility.h"
#include "Proxy/Asi/KvProxyASITXG.h"
#include "Proxy/Af/KvProxyCollection.h"
#include "Proxy/KvProxyFactory.h"
#include "Proxy/Board/KvProxySENSTEMP.h"
#include "Proxy/Board/KvProxySPIMF.h"
#include "Proxy/Core/KvProxyType.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// Ids of application functions. The card lists the same functions by name: 7 is declared below as
// AF_DMA, 2 as AF_ASISDIRX and 12 as AF_I2CM.
constexpr int kFactoryAfDma = 7;
constexpr int kAfAsiSdiRx = 2;
constexpr int kAfI2cm = 12;

class KvProxyFactoryTest : public CoreFixture
{
protected:
    KVAPI_RESULT Create(int afId, const std::string& name, int port)
    {
        // The utility lives for this call alone, while the proxies stay in m_proxies and use the
        // driver of m_core.
        KvAfUtility utility(&m_core);
        return utility.CreateAfProxies(afId, name, port, m_proxies);
    }
    // Runs before the base fixture is torn down, so the proxies are gone before the core whose
    // driver they use. A test that calls Create twice has to delete the first set itself.
    ~KvProxyFactoryTest() override { m_proxies.DeleteAll(); }

    KvProxyCollection m_proxies;
};

} // namespace

TEST_F(KvProxyFactoryTest, MakesTheSupportedBlocksInListedOrder)
{
    // Three of the six blocks cannot be turned into a proxy. They are skipped without failing the
    // call, so the result is 0x201, 0x203 and 0x206, with no gaps in the index.
    m_card.AddAfInstance("AF_DMA", 1, "",
                         {{"BC_ASITXG_1", "tx", 2, 0x201},
                          {"DF_SERDES_1", "", 9, 0x202},      // known to the driver, no proxy
                          {"BC_SPIMF_1", "flash", 24, 0x203},
                          {"XX_ASITXG_1", "", 2, 0x204},      // neither code space
                          {"BC_FUTURE_1", "", 999, 0x205},    // a code the library does not know
                          {"DF_SENSTEMP_1", "temp", 22, 0x206}});
    ASSERT_EQ(Create(kFactoryAfDma, "", 1), KVAPI_OK);

    ASSERT_EQ(m_proxies.Size(), 3);
    const struct
    {
        KvProxyType type;
        const char* name;
        uint32_t id;
    } want[] = {{KvProxyType::ASITXG, "tx", 0x201}, {KvProxyType::SPIMF, "flash", 0x203},
                {KvProxyType::SENSTEMP, "temp", 0x206}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const KvProxy* p = m_proxies.GetProxy(i);
        EXPECT_EQ(m_proxies.GetKeyType(i), want[i].type);
        EXPECT_EQ(m_proxies.GetKeyName(i), want[i].name);
        EXPECT_EQ(p->GetType(), want[i].type);
        EXPECT_EQ(p->GetFbName(), want[i].name);
        EXPECT_EQ(p->GetFbId(), want[i].id);
        EXPECT_EQ(p->GetPortIndex(), 1);
        EXPECT_EQ(p->GetDriver(), m_core.GetDriver());
    }
    // GetType alone would not show that the factory picked the right class, so the dynamic type is
    // checked as well.
    EXPECT_NE(dynamic_cast<KvProxyASITXG*>(m_proxies.GetProxy(0)), nullptr);
    EXPECT_NE(dynamic_cast<KvProxySPIMF*>(m_proxies.GetProxy(1)), nullptr);
    EXPECT_NE(dynamic_cast<KvProxySENSTEMP*>(m_proxies.GetProxy(2)), nullptr);
}

TEST_F(KvProxyFactoryTest, SelectsTheInstanceByItsExactName)
{
    // Both instances belong to one function on one port and differ in name. The first lookup has
    // to pass over 0x301 and take 0x302, although it is declared second.
    m_card.AddAfInstance("AF_ASISDIRX", 0, "main", {{"BC_IOSERIN_A", "", 39, 0x301}});
    m_card.AddAfInstance("AF_ASISDIRX", 0, "", {{"BC_IOSERIN_B", "", 39, 0x302}});

    ASSERT_EQ(Create(kAfAsiSdiRx, "", 0), KVAPI_OK);
    ASSERT_EQ(m_proxies.Size(), 1);
    EXPECT_EQ(m_proxies.GetProxy(0)->GetFbId(), 0x302u);
    m_proxies.DeleteAll();  // creation empties the collection without deleting

    ASSERT_EQ(Create(kAfAsiSdiRx, "main", 0), KVAPI_OK);
    EXPECT_EQ(m_proxies.GetProxy(0)->GetFbId(), 0x301u);
    m_proxies.DeleteAll();
    // Names compare byte for byte: the walk runs past the last instance.
    EXPECT_EQ(Create(kAfAsiSdiRx, "MAIN", 0), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(m_proxies.Size(), 0);
    EXPECT_EQ(Create(kAfAsiSdiRx, "main", 1), KVAPI_E_NOT_FOUND);  // another port
}

TEST_F(KvProxyFactoryTest, EmptyInstancesOldDriversAndListingFailures)
{
    m_card.AddAfInstance("AF_I2CM", -1, "", {});
    // An instance without blocks is a success with no proxies, unlike a missing instance, which
    // gives KVAPI_E_NOT_FOUND.
    EXPECT_EQ(Create(kAfI2cm, "", -1), KVAPI_OK);
    EXPECT_EQ(m_proxies.Size(), 0);

    // A collection handed in is emptied, not deleted from: its proxies stay the caller's.
    KvProxyASITXG mine(nullptr, "", 0, 1);
    // mine is on the stack, so deleting it would be an error. Create must also drop it from the
    // collection, or the fixture's destructor would delete it later.
    m_proxies.Add(KvProxyKey{KvProxyType::ASITXG, ""}, &mine);
    m_card.SetDriverVersion({1, 0, 5, 49});  // the DMA function needs 1.0.5.50
    // This test has added no AF_DMA instance yet, and still the answer is the version error: the
    // version is checked before the instance is looked up. The collection is emptied on this path
    // too.
    EXPECT_EQ(Create(kFactoryAfDma, "", 0), KVAPI_E_DRIVER_INCOMP);
    EXPECT_EQ(m_proxies.Size(), 0);
    m_card.SetDriverVersion({1, 0, 5, 50});

    // The second key cannot be read: the first block's proxy is deleted again.
    m_card.AddAfInstance("AF_DMA", 0, "", {{"BC_ASITXG_0", "", 2, 0x401}});
    // In this property name, 1 is the instance and 2 the block within it. The value of 120
    // characters is too long for the reader, so the walk fails after the proxy for 0x401 has been
    // made.
    m_card.SetStringProperty("AF_DMA#1.2", 0, std::string(120, 'K'));
    EXPECT_EQ(Create(kFactoryAfDma, "", 0), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(m_proxies.Size(), 0);
}

TEST_F(KvProxyFactoryTest, ListsInstanceNames)
{
    KvAfUtility utility(&m_core);
    // The old entry shows that the list is replaced, not appended to. Function 27 is the one
    // declared below as AF_SPIMF; with no instance of it, the call succeeds with an empty list.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(utility.GetAfInstanceNames(27, -1, &names), KVAPI_OK);
    EXPECT_TRUE(names.empty());

    m_card.AddAfInstance("AF_SPIMF", -1, "fpga", {});
    m_card.AddAfInstance("AF_SPIMF", -1, "", {});
    EXPECT_EQ(utility.GetAfInstanceNames(27, -1, &names), KVAPI_OK);
    EXPECT_EQ(names, (std::vector<std::string>{"fpga", ""}));

    // Any failure but the end of the list is reported with the names found so far.
    m_card.SetStringProperty("AF_SPIMF#3", -1, std::string(120, 'n'));
    EXPECT_EQ(utility.GetAfInstanceNames(27, -1, &names), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(names.size(), 2u);
}

TEST(KvProxyFactoryCodesTest, EveryTypeHasOneCodeInOneSpace)
{
    // BC 22 and DF 22 are different blocks, as are BC and DF 592307.
    const struct
    {
        // Selects the code space. The same number can mean something else in the other space: 24
        // is SPIMF in BC and unsupported in DF, where SPIMF has code 62.
        bool bc;
        int code;
        KvProxyType want;
    } cases[] = {
        {true, 22, KvProxyType::SPIM},        {false, 22, KvProxyType::SENSTEMP},
        {true, 24, KvProxyType::SPIMF},       {false, 62, KvProxyType::SPIMF},
        {true, 592307, KvProxyType::IQPWR_5923}, {false, 592307, KvProxyType::S2CRDEMOD_5923},
        {false, 7, KvProxyType::None},        {false, 9, KvProxyType::None},
        {false, 24, KvProxyType::None},       {true, 0, KvProxyType::None},
        {false, 0, KvProxyType::None},        {true, 1, KvProxyType::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Starts as a real type that no case expects, so the check fails if a refused code leaves
        // the output untouched instead of setting None.
        KvProxyType type = KvProxyType::ASIRX;
        const KVAPI_RESULT r = c.bc ? KvProxyFactory::BcCodeToProxyType(c.code, type)
                                    : KvProxyFactory::DfCodeToProxyType(c.code, type);
        EXPECT_EQ(type, c.want);
        EXPECT_EQ(r, c.want == KvProxyType::None ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK);
    }

    // Every type the factory makes is reachable from some code, and what it makes is of
    // that type.
    std::set<KvProxyType> reachable;
    auto probe = [&](int from, int to) {
        // Both ends are included, and each number is tried in both spaces. Types with two codes,
        // such as SPIMF with BC 24 and DF 62, collapse into one entry of the set.
        for (int code = from; code <= to; ++code) {
            KvProxyType type;
            if (KvProxyFactory::BcCodeToProxyType(code, type) == KVAPI_OK)
                reachable.insert(type);
            if (KvProxyFactory::DfCodeToProxyType(code, type) == KVAPI_OK)
                reachable.insert(type);
        }
    };
    // Codes outside these three ranges are not probed. A type whose code lies elsewhere needs a
    // range of its own here, or the loop below reports it as unreachable.
    probe(0, 100);
    probe(580700, 580710);
    probe(592300, 592320);
    for (const KvProxyTypeInfo& row : KvProxyTypeRows) {
        // Types below 7 are left out of the reachability check.
        if (int(row.m_type) < 7)
            continue;
        SCOPED_TRACE(row.m_name);
        EXPECT_EQ(reachable.count(row.m_type), 1u);
        // NewProxy returns a raw pointer that the caller owns. The null driver is enough, because
        // only the type and name are read back.
        std::unique_ptr<KvProxy> p(KvProxyFactory::NewProxy(row.m_type, nullptr, "n", 3, 9));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetType(), row.m_type);
        EXPECT_EQ(p->GetFbName(), "n");
    }
    // The loop proves that each row from 7 on can be reached; the exact count also catches a
    // reachable type that has no such row.
    EXPECT_EQ(reachable.size(), 75u);
    EXPECT_EQ(KvProxyFactory::NewProxy(KvProxyType::CORE_PROPS, nullptr, "", -1, 0), nullptr);
    EXPECT_EQ(KvProxyFactory::NewProxy(KvProxyType(31), nullptr, "", -1, 0), nullptr);
}
