/*
 * Tests an application function as the owner of its block proxies and of the access objects made
 * from them. Simulated blocks are declared on the card first, InitUnnamed then builds a proxy for
 * each, and GetPal creates access objects on demand and keeps them by key. Exclusive access is
 * judged from the order of requests in the host's log, ownership from the state left in the
 * simulated blocks and from a live-object counter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "support/CoreFixture.h"
#include "support/FbCodes.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Proxy/Af/KvPalCollection.h"
#include "Proxy/Dma/KvProxyBURSTFIFO.h"
#include "Proxy/Dma/KvProxyCDMAC.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Xp.h"
#include "sim/SimCdmac.h"
#include "sim/SimFifoBlocks.h"
#include "sim/SimScriptedBlock.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

constexpr int kAfDma = 7;
constexpr uint32_t kExclusiveCode = KvWire::FbExclusiveAccessCode;

class KvAfTest : public CoreFixture
{
protected:
    /// Five blocks of types with a proxy, on port 0, as one unnamed DMA instance.
    void AddFiveBlocks()
    {
        // The code is what the card lists for the block, and the ioctl is what the simulated block
        // answers to. The order matters: proxies are made in it, and the tests expect requests for
        // Id(0) to Id(4), that is 0x500 to 0x504, in the same sequence.
        const struct
        {
            const char* key;
            int64_t code;
            uint32_t ioctl;
        } blocks[] = {{"BC_CDMAC_0", 4, kvtest::FbCode::CDMAC},
                      {"BC_BURSTFIFO_0", 32, kvtest::FbCode::BURSTFIFO},
                      {"BC_DDRFIFO_0", 52, kvtest::FbCode::DDRFIFO},
                      {"BC_IQSYNC_0", 59, kvtest::FbCode::IQSYNC},
                      {"BC_IQUP_0", 60, kvtest::FbCode::IQUP}};
        std::vector<SimFbDecl> decls;
        for (uint32_t i = 0; i < 5; ++i) {
            m_card.AddBlock(std::make_unique<SimScriptedBlock>(blocks[i].ioctl, Id(i), 0));
            decls.push_back({blocks[i].key, "", blocks[i].code, Id(i)});
        }
        m_card.AddAfInstance("AF_DMA", 0, "", decls);
    }
    static uint32_t Id(uint32_t i) { return 0x500 + i; }

    /// The exclusive-access requests sent since the last clear: {FB id, driver code}.
    std::vector<std::pair<uint32_t, int32_t>> ExclusiveRequests() const
    {
        std::vector<std::pair<uint32_t, int32_t>> out;
        for (const SimRequest& r : m_host.Requests()) {
            if (r.m_code != kExclusiveCode)
                continue;
            uint32_t id;
            int32_t command;
            // The block header starts 8 bytes into the request, which puts the id at 8, the port
            // at 12 and the command at 16.
            std::memcpy(&id, r.m_in.data() + 8, 4);
            std::memcpy(&command, r.m_in.data() + 16, 4);
            out.push_back({id, command});
        }
        return out;
    }

    /// A second open of the node, holding one block.
    std::unique_ptr<IXpDriver> HoldElsewhere(uint32_t fbId)
    {
        // A driver separate from m_core's, so its hold conflicts with the one under test. The
        // caller must keep the returned object for as long as the block is to stay held. The
        // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        std::unique_ptr<IXpDriver> other(Xp::Instance().CreateDriver("/dev/KvPcie"));
        EXPECT_EQ(other->Open("/dev/KvPcie0"), KVAPI_OK);
        EXPECT_EQ(KvFbExclusiveAccess(other.get(), fbId, 0, 1), KVAPI_OK);
        return other;
    }

    KvAf m_af;
};

} // namespace

TEST_F(KvAfTest, FailedAcquireReleasesTheBlocksTakenBefore)
{
    AddFiveBlocks();
    ASSERT_EQ(m_af.InitUnnamed(kAfDma, &m_core, 0), KVAPI_OK);
    ASSERT_EQ(m_af.Proxies().Size(), 5);
    auto other = HoldElsewhere(Id(2));

    m_host.ClearRequests();
    // The log shows driver codes, one less than the codes passed in: acquire 1 is sent as 0,
    // release 2 as 1. The walk stops at Id(2), then releases Id(0) and Id(1) in the order they
    // were taken.
    EXPECT_EQ(m_af.ExclusiveAccess(1), KVAPI_E_IN_USE);
    // Blocks 1 and 2 taken and given back; 4 and 5 never asked; 3 stays with its holder.
    using R = std::vector<std::pair<uint32_t, int32_t>>;
    EXPECT_EQ(ExclusiveRequests(), (R{{Id(0), 0}, {Id(1), 0}, {Id(2), 0}, {Id(0), 1}, {Id(1), 1}}));
    EXPECT_EQ(m_card.Holder(Id(0), 0), nullptr);
    EXPECT_EQ(m_card.Holder(Id(1), 0), nullptr);
    EXPECT_NE(m_card.Holder(Id(2), 0), nullptr);

    // A release reaches every block and reports the first failure.
    m_host.ClearRequests();
    EXPECT_EQ(m_af.ExclusiveAccess(2), KVAPI_E_IN_USE);
    EXPECT_EQ(ExclusiveRequests(),
              (R{{Id(0), 1}, {Id(1), 1}, {Id(2), 1}, {Id(3), 1}, {Id(4), 1}}));

    other->Close();  // its hold ends with the file
    EXPECT_EQ(m_af.ExclusiveAccess(1), KVAPI_OK);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_NE(m_card.Holder(Id(i), 0), nullptr) << i;
    // A check passes on blocks that this same open holds.
    EXPECT_EQ(m_af.ExclusiveAccess(3), KVAPI_OK);
    EXPECT_EQ(m_af.ExclusiveAccess(2), KVAPI_OK);
}

TEST_F(KvAfTest, BlocksWithoutExclusiveAccessCountAsTaken)
{
    AddFiveBlocks();
    ASSERT_EQ(m_af.InitUnnamed(kAfDma, &m_core, 0), KVAPI_OK);
    m_host.AddFault(SimFault{.m_code = kExclusiveCode, .m_status = KvWire::DRV_E_NOT_SUPPORTED, .m_times = -1});
    m_host.ClearRequests();
    // The driver's refusal is not treated as a failure, so the walk goes on through all five
    // blocks and nothing is rolled back.
    EXPECT_EQ(m_af.ExclusiveAccess(1), KVAPI_OK);
    EXPECT_EQ(ExclusiveRequests().size(), 5u);

    // Both neighbours of the valid range 1 to 4 are refused before any block is asked. The error
    // is KVAPI_E_INVALID_ARG here, where a single proxy answers KVAPI_E_NOT_SUPPORTED.
    for (int command : {0, 5}) {
        m_host.ClearRequests();
        EXPECT_EQ(m_af.ExclusiveAccess(command), KVAPI_E_INVALID_ARG);
        EXPECT_TRUE(ExclusiveRequests().empty());
    }
}

TEST_F(KvAfTest, HandsOutEachAccessObjectOnce)
{
    SimDmaChannel dma = m_card.AddDmaChannel(0);
    ASSERT_EQ(m_af.InitUnnamed(kAfDma, &m_core, 0), KVAPI_OK);

    KvPalCDMAC_Rx* rx = nullptr;
    ASSERT_EQ(m_af.GetPal("", &rx), KVAPI_OK);
    ASSERT_NE(rx, nullptr);
    m_host.ClearRequests();
    KvPalCDMAC_Rx* again = nullptr;
    EXPECT_EQ(m_af.GetPal("", &again), KVAPI_OK);
    EXPECT_EQ(again, rx);
    EXPECT_TRUE(m_host.Requests().empty()) << "the version gate was asked again";

    // The same block as the other direction: another kind under the same key.
    KvPalCDMAC_Tx* tx = reinterpret_cast<KvPalCDMAC_Tx*>(1);
    // tx starts as a non-null dummy that is never dereferenced, so the null check after this
    // proves that a failed call overwrites the caller's pointer.
    EXPECT_EQ(m_af.GetPal("", &tx), KVAPI_E_INTERNAL);
    EXPECT_EQ(tx, nullptr);
    KvProxyCDMAC* cdmac = nullptr;
    EXPECT_EQ(m_af.GetPal("", &cdmac), KVAPI_E_INTERNAL);

    // The lookup failure clears rx, but again still points to the access object.
    EXPECT_EQ(m_af.GetPal("other", &rx), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(rx, nullptr);

    // The proxy form finds the proxy part of an access class over the same proxy class.
    KvPalBURSTFIFO_Rx* burst = nullptr;
    ASSERT_EQ(m_af.GetPal("", &burst), KVAPI_OK);
    KvProxyBURSTFIFO* proxy = nullptr;
    ASSERT_EQ(m_af.GetPal("", &proxy), KVAPI_OK);
    EXPECT_EQ(proxy, static_cast<KvProxyBURSTFIFO*>(burst));

    // A copy addresses the application function's block.
    m_host.ClearRequests();
    EXPECT_EQ(proxy->SetOperationalMode(2), KVAPI_OK);
    EXPECT_EQ(dma.m_burstFifo->Mode(), 2);
    // The channel lists its DMA controller first and its burst FIFO second, hence index 1. The
    // proxy handed out is a different object with the same block id, so the mode set through it
    // arrives in the simulated FIFO.
    const KvProxy* original = m_af.Proxies().GetProxy(1);
    EXPECT_EQ(proxy->GetFbId(), original->GetFbId());
    EXPECT_NE(static_cast<const KvProxy*>(proxy), original);
}

TEST_F(KvAfTest, VersionGateRefusesAccessObjects)
{
    m_card.AddDmaChannel(0);
    ASSERT_EQ(m_af.InitUnnamed(kAfDma, &m_core, 0), KVAPI_OK);
    m_card.SetDriverVersion({1, 0, 4, 47});  // the DMA controller needs 1.0.4.48
    KvPalCDMAC_Tx* tx = nullptr;
    EXPECT_EQ(m_af.GetPal("", &tx), KVAPI_E_DRIVER_INCOMP);
    EXPECT_EQ(tx, nullptr);
    // A refused object must leave no entry behind, or a later GetPal could find it under this key.
    EXPECT_EQ(m_af.Pals().FindPal(KvProxyKey{KvProxyType::CDMAC, ""}), nullptr);
}

TEST_F(KvAfTest, InitAgainDeletesWhatTheFirstMade)
{
    SimDmaChannel dma = m_card.AddDmaChannel(0);
    ASSERT_EQ(m_af.InitUnnamed(kAfDma, &m_core, 0), KVAPI_OK);
    KvPalCDMAC_Rx* rx = nullptr;
    ASSERT_EQ(m_af.GetPal("", &rx), KVAPI_OK);
    ASSERT_EQ(rx->AllocateBuffer(4096), KVAPI_OK);
    // Allocating the buffer hands the controller a ring, which makes the access object's
    // destruction visible from the outside: the address becomes null again once the ring is given
    // back.
    EXPECT_NE(dma.m_cdmac->RingAddress(), nullptr);

    // The access object goes first (it gives its ring back), then the proxies.
    ASSERT_EQ(m_af.InitUnnamed(kAfDma, &m_core, 0), KVAPI_OK);
    // From here rx points to a deleted object and must not be used.
    EXPECT_EQ(dma.m_cdmac->RingAddress(), nullptr);
    // Two proxies, not four: the second init replaces the collection instead of adding to it.
    EXPECT_EQ(m_af.Proxies().Size(), 2);
    EXPECT_EQ(m_af.Pals().FindPal(KvProxyKey{KvProxyType::CDMAC, ""}), nullptr);
}

namespace {

int g_palsAlive = 0;

// Counts live instances, so a test can tell deletion from mere removal out of the collection.
class CountedPal : public KvPal
{
public:
    CountedPal() { ++g_palsAlive; }
    ~CountedPal() override { --g_palsAlive; }
};

} // namespace

TEST(KvPalCollectionTest, OwnsWhatItHolds)
{
    // The counter is global and outlives a test run, so it starts from a known value when the test
    // is repeated in one process.
    g_palsAlive = 0;
    const KvProxyKey a{KvProxyType::CDMAC, ""};
    const KvProxyKey b{KvProxyType::CDMAC, "b"};
    {
        KvPalCollection pals;
        EXPECT_EQ(pals.Clear(), KVAPI_OK);
        auto* first = new CountedPal;
        EXPECT_EQ(pals.AddPal(a, first), KVAPI_OK);
        EXPECT_EQ(pals.AddPal(b, new CountedPal), KVAPI_OK);
        EXPECT_EQ(pals.FindPal(a), first);
        EXPECT_EQ(pals.RemovePal(a), KVAPI_OK);
        EXPECT_EQ(pals.FindPal(a), nullptr);
        // RemovePal deleted the first object and left the one under b, whose key differs in the
        // name alone. The end of the scope deletes that one.
        EXPECT_EQ(g_palsAlive, 1);
        EXPECT_EQ(pals.RemovePal(a), KVAPI_OK);  // absent: nothing happens
    }
    EXPECT_EQ(g_palsAlive, 0);
}
