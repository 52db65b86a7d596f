/*
 * Drives the three receiver access classes of one SDI input against simulated blocks, checking
 * results both at the caller's side and in the block. The fixture puts the blocks on a simulated
 * card, announces them as one application function and lets that function hand out the access
 * objects. Standard detection runs on all three receivers with the same status words. The ring
 * tests follow the data: the block writes into its memory, the channel receiver reads it through a
 * mapping and moves the read offset. A ring has to be allocated before reception is switched on,
 * and closed before another is allocated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "support/CoreFixture.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Sdi/KvPalCHSDIRX.h"
#include "Proxy/Sdi/KvPalCHSDIRXPHYONLY.h"
#include "Proxy/Sdi/KvPalSDIRX.h"
#include "Xp/Base/XpFunctions.h"
#include "sim/SimSdiRx.h"

using namespace Kvapi;
using namespace KvSim;

namespace Kvapi {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of the record. The stream belongs to the test framework, hence the return to decimal after the
// payload identifier.
void PrintTo(const KvRxVidStdInfo& i, std::ostream* os)
{
    *os << "{" << i.m_vidStd << "," << i.m_linkStd << "," << i.m_linkIndex << " ch " << i.m_channel << " vpid "
        << std::hex << i.m_vpid << std::dec << " mode " << i.m_streamMode << " det " << i.m_detVidStd << ","
        << i.m_detLinkStd << "," << i.m_detLinkIndex << "}";
}

} // namespace Kvapi

namespace {

// Has to select the function that SetUp announces as AF_ASISDIRX, both at the first initialization
// and when a test initializes it again.
constexpr int kAfAsiSdiRx = 2;

// mincore fails for an address range that is not mapped, which makes it a probe that does not
// touch the memory. It also fails for an address that is not page-aligned, so pass the start of a
// mapping.
bool IsMapped(const void* address)
{
    unsigned char page = 0;
    return ::mincore(const_cast<void*>(address), 1, &page) == 0;
}

// The counter is a byte and wraps after 255: Bytes(4000, 7) starts at 7 and reaches 0 again at
// index 249.
std::vector<uint8_t> Bytes(size_t count, uint8_t first)
{
    std::vector<uint8_t> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}


// The three receivers of one SDI input on port 1, announced as one application function.
class SdiRxAccessTest : public CoreFixture
{
protected:
    static constexpr int kPort = 1;

    // The blocks and the announcement come before InitUnnamed, which looks for them on the card.
    // The identifiers 0x201 to 0x203 tie each announced entry to its block and must agree in both
    // places. A failed assertion here keeps the test body from running with null access pointers.
    void SetUp() override
    {
        CoreFixture::SetUp();
        m_rx = Add(SimSdiRx::Kind::SdiRx, 0x201);
        m_channel = Add(SimSdiRx::Kind::ChSdiRx, 0x202);
        m_phy = Add(SimSdiRx::Kind::ChSdiRxPhy, 0x203);
        m_card.AddAfInstance("AF_ASISDIRX", kPort, "",
                             {{"DF_SDIRX_1", "", 19, 0x201}, {"DF_CHSDIRX_1", "", 55, 0x202},
                              {"DF_CHSDIRXPHYONLY_1", "", 56, 0x203}});
        ASSERT_EQ(m_af.InitUnnamed(kAfAsiSdiRx, &m_core, kPort), KVAPI_OK);
        ASSERT_EQ(m_af.GetPal("", &m_palRx), KVAPI_OK);
        ASSERT_EQ(m_af.GetPal("", &m_palChannel), KVAPI_OK);
        ASSERT_EQ(m_af.GetPal("", &m_palPhy), KVAPI_OK);
    }

    SimSdiRx* Add(SimSdiRx::Kind kind, uint32_t id)
    {
        // The card takes ownership and the result is a plain view of the block. The cast relies on
        // AddBlock returning the very block it was handed.
        return static_cast<SimSdiRx*>(&m_card.AddBlock(std::make_unique<SimSdiRx>(m_card, kind, id, kPort, 8192)));
    }

    static KvChSdiRxConfig Config(int32_t ringSize)
    {
        KvChSdiRxConfig c;
        c.m_ports = {2};
        // The first word is the ring size in bytes; 1440, 3840 and 1125 are the same geometry that
        // the status rows use.
        c.m_words = {ringSize, 10000, 200, 4, 1440, 3840, 1125};
        c.m_rateCode = 2;
        return c;
    }

    /// A ring of 8192 bytes, receiving.
    void StartReceiving()
    {
        ASSERT_EQ(m_palChannel->AllocateBuffer(Config(8192)), KVAPI_OK);
        // The order is fixed: without an allocated buffer this call answers
        // KVAPI_E_NOT_INITIALIZED.
        ASSERT_EQ(m_palChannel->SetRxControl(KvPalCHSDIRX::RxReceive), KVAPI_OK);
    }

    // Lets a test prove that a refused call did not get as far as the driver.
    size_t CountRequests() const { return m_host.Requests().size(); }

    SimSdiRx* m_rx = nullptr;
    SimSdiRx* m_channel = nullptr;
    SimSdiRx* m_phy = nullptr;
    KvAf m_af;  // goes before the card it maps
    KvPalSDIRX* m_palRx = nullptr;
    KvPalCHSDIRX* m_palChannel = nullptr;
    KvPalCHSDIRXPHYONLY* m_palPhy = nullptr;
};

} // namespace

// Each receiver reports the standard its measurement matches, whatever its kind.
TEST_F(SdiRxAccessTest, ReportsTheDetectedStandard)
{
    // The frame period is in nanoseconds: 1000000000 / 20000000 is 50 frames per second.
    constexpr uint32_t kPeriod50 = 20000000;
    // The channel sits in the top two bits, and 2 shifted by 30 does not fit a signed int, hence
    // the unsigned literal. The expected rows cast the word back explicitly, since a braced list
    // would reject the narrowing.
    constexpr uint32_t kQuadLinkCh2 = 0x97 | 9 << 8 | 1 << 14 | 2u << 30;  // 2160p50, link on channel 2
    constexpr uint32_t kDualStream = 0x89 | 9 << 8 | 1 << 14 | 1 << 23;    // 1080p50, stream mode 2
    // Values that no row produces tell written fields from kept ones. Without lock the first seven
    // are reset, while 11, 12 and 13 survive.
    const KvRxVidStdInfo earlier{7, 7, 7, 7, 7, 7, 7, 11, 12, 13};
    // Standard 56 is 1080p50 and 50 is 2160p50. With equal geometry and period and no payload
    // identifier, rate code 2 gives 56 and rate code 4 gives 50. Adjusting turns the leading
    // fields into the standard of the link, 56, and leaves 50 in the detected fields at the end.
    // The period 20408163 is 49 frames per second, which matches nothing, so a locked signal can
    // still report -1.
    const struct
    {
        const char* what;
        SimSdiRxStatus status;
        bool adjust;
        KvRxVidStdInfo want;
    } cases[] = {
        {"no lock: flag 3 clear, the detected fields kept",
         {1, 1, 1, 0, 1440, 3840, 1125, 0, 0, kDualStream, kPeriod50, 2}, true,
         {-1, 0, -1, -1, 0, 0, 0, 11, 12, 13}},
        {"no lock: flag 1 clear", {1, 0, 1, 1, 1440, 3840, 1125, 0, 0, 0, kPeriod50, 2}, false,
         {-1, 0, -1, -1, 0, 0, 0, 11, 12, 13}},
        {"1080p50 without payload identifier", {0, 1, 0, 1, 1440, 3840, 1125, 0, 0, 0, kPeriod50, 2}, true,
         {56, 0, -1, -1, 0, 0, 0, 56, 0, -1}},
        {"525i59.94", {0, 1, 0, 1, 276, 1440, 262, 263, 0, 0, 33366700, 0}, false,
         {88, 0, -1, -1, 0, 0, 0, 88, 0, -1}},
        {"2160p50 on one 12G link", {0, 1, 0, 1, 1440, 3840, 1125, 0, 0, 0, kPeriod50, 4}, false,
         {50, 0, 3, -1, 0, 0, 0, 50, 0, 3}},
        {"2160p50 on one 12G link, adjusted to its link", {0, 1, 0, 1, 1440, 3840, 1125, 0, 0, 0, kPeriod50, 4},
         true, {56, 0, -1, -1, 0, 0, 0, 50, 0, 3}},
        {"a quad link is not adjusted", {0, 1, 0, 1, 1440, 3840, 1125, 0, 0, kQuadLinkCh2, kPeriod50, 2}, true,
         {50, 0, 0, 3, int32_t(kQuadLinkCh2), 0, 1, 50, 0, 0}},
        {"stream mode of the payload identifier", {0, 1, 0, 1, 1440, 3840, 1125, 0, 0, kDualStream, kPeriod50, 2},
         false, {56, 0, -1, 1, int32_t(kDualStream), 0, 2, 56, 0, -1}},
        {"locked on a rate no standard has", {0, 1, 0, 1, 1440, 3840, 1125, 0, 0, 0, 20408163, 2}, false,
         {-1, 0, -1, -1, 0, 0, 0, -1, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (SimSdiRx* block : {m_rx, m_channel, m_phy})
            block->SetStatus(c.status);
        // Each receiver starts from a fresh copy, so neither an earlier row nor another receiver
        // can supply a field.
        KvRxVidStdInfo rx = earlier, channel = earlier, phy = earlier;
        EXPECT_EQ(m_palRx->GetVidStdInfo(&rx, c.adjust), KVAPI_OK);
        EXPECT_EQ(m_palChannel->GetVidStdInfo(&channel, c.adjust), KVAPI_OK);
        EXPECT_EQ(m_palPhy->GetVidStdInfo(&phy, c.adjust), KVAPI_OK);
        EXPECT_EQ(rx, c.want);
        EXPECT_EQ(channel, c.want);
        EXPECT_EQ(phy, c.want);
    }
}

TEST_F(SdiRxAccessTest, AFailedStatusReadLeavesTheRecord)
{
    // Ten different values make a change to any single field visible.
    KvRxVidStdInfo info{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const KvRxVidStdInfo before = info;
    m_host.AddFault(SimFault{.m_code = SimSdiRx::SdiRxCode, .m_errno = EIO});
    EXPECT_EQ(m_palRx->GetVidStdInfo(&info, false), KVAPI_E_COMMUNICATION);
    EXPECT_EQ(info, before);
}

TEST_F(SdiRxAccessTest, ReceiverCommandsReachTheBlock)
{
    int value = -1;
    EXPECT_EQ(m_palRx->SetRateCode(3), KVAPI_OK);
    // Looking into the block as well as reading back catches a setter and a getter that are wrong
    // in the same way.
    EXPECT_EQ(m_rx->RateCode(), 3);
    ASSERT_EQ(m_palRx->GetRateCode3(&value), KVAPI_OK);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(m_palRx->SetOperationalMode(KvOpModeRun), KVAPI_OK);
    ASSERT_EQ(m_palRx->GetOperationalMode(&value), KVAPI_OK);
    EXPECT_EQ(value, KvOpModeRun);
}

TEST_F(SdiRxAccessTest, OpenNamesTheOwner)
{
    std::string owner;
    // An empty owner is filled in for the caller with the process name and process number, joined
    // by a colon. The block holds 64 characters of it, so a long process name is compared by its
    // start.
    ASSERT_EQ(m_palChannel->Open(true, owner), KVAPI_OK);
    EXPECT_EQ(owner, XpGetProcessName() + ":" + std::to_string(XpGetProcessId()));
    EXPECT_EQ(m_channel->Owner(), owner.substr(0, 64));
    EXPECT_EQ(m_channel->OpenFlag(), 1u);
    ASSERT_EQ(m_palChannel->Close(), KVAPI_OK);
    EXPECT_FALSE(m_channel->IsOpen());

    std::string longOwner(70, 'w');
    // The x is the 64th character and thus the last one kept; cutting one character too early
    // would lose it. The caller's string stays at 70 characters, so the cut is made on a copy.
    longOwner[63] = 'x';
    ASSERT_EQ(m_palChannel->Open(false, longOwner), KVAPI_OK);
    EXPECT_EQ(longOwner.size(), 70u);
    EXPECT_EQ(m_channel->Owner(), longOwner.substr(0, 64));

    std::string phyOwner;
    ASSERT_EQ(m_palPhy->Open(false, phyOwner), KVAPI_OK);
    // Both access objects live in this process, so the physical layer's default owner is the name
    // the channel got above.
    EXPECT_EQ(m_phy->Owner(), owner.substr(0, 64));
    EXPECT_EQ(m_palPhy->Close(), KVAPI_OK);
    EXPECT_FALSE(m_phy->IsOpen());
}

// The receive ring is the block's own memory, mapped at the port's offset of the node.
TEST_F(SdiRxAccessTest, MapsTheReceiveRing)
{
    uint8_t* buffer = nullptr;
    EXPECT_EQ(m_palChannel->GetBuffer(&buffer), KVAPI_E_NOT_INITIALIZED);
    m_host.ClearRequests();
    // A ring of no bytes is turned down before anything is sent, as the request count shows.
    EXPECT_EQ(m_palChannel->AllocateBuffer(Config(0)), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(CountRequests(), 0u);

    // A status of zeros means no lock, so the allocation below does not depend on a signal.
    m_channel->SetStatus({});
    ASSERT_EQ(m_palChannel->AllocateBuffer(Config(8192)), KVAPI_OK);
    EXPECT_EQ(m_channel->RingSize(), 8192u);
    ASSERT_EQ(m_palChannel->GetBuffer(&buffer), KVAPI_OK);
    int size = 0, fifo = 0;
    EXPECT_EQ(m_palChannel->GetBufferSize(&size), KVAPI_OK);
    EXPECT_EQ(m_palChannel->GetFifoSize(&fifo), KVAPI_OK);
    EXPECT_EQ(size, 8192);
    // Not all of the ring can be filled; the usable size is smaller by the block's Gap.
    EXPECT_EQ(fifo, 8192 - int(SimSdiRx::Gap));
    // The last four bytes, 8188 to 8191, are written on the block's side and read through the
    // mapping, which shows shared memory up to the very end.
    std::memcpy(m_channel->RingView() + 8188, "edge", 4);
    EXPECT_EQ(std::memcmp(buffer + 8188, "edge", 4), 0);

    // A second allocation is refused while a ring is held. Close ends the mapping, so a pointer
    // obtained earlier must not be used after it.
    EXPECT_EQ(m_palChannel->AllocateBuffer(Config(8192)), KVAPI_E_INIT_ERROR);
    ASSERT_EQ(m_palChannel->Close(), KVAPI_OK);
    EXPECT_EQ(m_palChannel->GetBuffer(&buffer), KVAPI_E_NOT_INITIALIZED);
    EXPECT_FALSE(IsMapped(buffer));

    ASSERT_EQ(m_palChannel->AllocateBuffer(Config(4096)), KVAPI_OK);
    ASSERT_EQ(m_palChannel->GetBuffer(&buffer), KVAPI_OK);
    EXPECT_TRUE(IsMapped(buffer));
    // This time there is no Close: initializing the function again has to release the mapping by
    // itself. The access pointers of the fixture are not used after this.
    m_af.Init(kAfAsiSdiRx, "", &m_core, kPort);  // the old proxies go, and their mapping
    EXPECT_FALSE(IsMapped(buffer));
}

TEST_F(SdiRxAccessTest, ReadsAcrossTheEndOfTheRing)
{
    StartReceiving();
    EXPECT_EQ(m_channel->Mode(), KvOpModeRun);
    const std::vector<uint8_t> first = Bytes(6000, 0);
    ASSERT_TRUE(m_channel->Receive(first.data(), first.size()));
    std::vector<uint8_t> got(6000);
    ASSERT_EQ(m_palChannel->Read(got.data(), 4000), KVAPI_OK);
    ASSERT_EQ(m_palChannel->Read(got.data() + 4000, 2000), KVAPI_OK);
    EXPECT_EQ(got, first);

    // The read offset is 6000 here, so the block writes 8192 - 6000 = 2192 bytes up to the end and
    // 1808 from the start.
    const std::vector<uint8_t> second = Bytes(4000, 7);  // 2192 bytes to the end, the rest from the start
    ASSERT_TRUE(m_channel->Receive(second.data(), second.size()));
    int load = 0, contiguous = 0;
    uint8_t* at = m_palChannel->GetReadPtr(&load, &contiguous);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(load, 4000);
    // A caller working directly on the pointer may take just this many bytes before going back to
    // the start of the ring, although the load is larger.
    EXPECT_EQ(contiguous, 8192 - 6000);
    EXPECT_EQ(at[0], 7);
    got.assign(4000, 0);
    // Peeking joins both parts but leaves the read offset, so the Read after it gets the same
    // bytes again.
    ASSERT_EQ(m_palChannel->PeekData(got.data(), 4000), KVAPI_OK);
    EXPECT_EQ(got, second);
    ASSERT_EQ(m_palChannel->Read(got.data(), 4000), KVAPI_OK);
    EXPECT_EQ(got, second);
    EXPECT_EQ(m_channel->ReadOffset(), (6000u + 4000u) % 8192u);
    ASSERT_EQ(m_palChannel->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);

    const std::vector<uint8_t> third = Bytes(64, 1);
    ASSERT_TRUE(m_channel->Receive(third.data(), third.size()));
    EXPECT_EQ(m_palChannel->SkipData(60), KVAPI_OK);
    int offset = 0;
    ASSERT_EQ(m_palChannel->GetReadOffset(&offset), KVAPI_OK);
    // 10060 wraps to 1868, and 4 of the 64 bytes stay unread.
    EXPECT_EQ(offset, int((10000 + 60) % 8192));
    EXPECT_EQ(m_channel->Violations(), 0u);
}

TEST_F(SdiRxAccessTest, RefusesBadReadsAndBadDriverOffsets)
{
    // The alignment makes dst valid for the size checks and dst + 1 certain to be misaligned.
    alignas(4) uint8_t dst[64] = {};
    EXPECT_EQ(m_palChannel->PeekData(dst, 4), KVAPI_E_IDLE);
    uint32_t word = 0;
    int32_t value = 0;
    bool flag = false;
    EXPECT_EQ(m_palChannel->GetRxInfo(1, &word, &value, &flag), KVAPI_E_IDLE);
    EXPECT_EQ(m_palChannel->SetRxControl(KvPalCHSDIRX::RxReceive), KVAPI_E_NOT_INITIALIZED);

    StartReceiving();
    const std::vector<uint8_t> data = Bytes(16, 0);
    ASSERT_TRUE(m_channel->Receive(data.data(), data.size()));
    // With 16 bytes waiting, 6 is not a multiple of four, 20 is more than there is and -4 is
    // negative.
    EXPECT_EQ(m_palChannel->PeekData(dst, 6), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_palChannel->PeekData(dst, 20), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_palChannel->PeekData(dst, -4), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(m_palChannel->PeekData(dst + 1, 4), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(m_palChannel->SkipData(-4), KVAPI_E_INVALID_SIZE);
    // Offsets run from 0 to 8191, so the ring size itself is the first one refused, and the
    // block's offset does not move.
    EXPECT_EQ(m_palChannel->SetReadOffset(8192), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_channel->ReadOffset(), 0u);

    m_channel->SetRxInfo(0xABCD, -3, 1);
    ASSERT_EQ(m_palChannel->GetRxInfo(5, &word, &value, &flag), KVAPI_OK);
    EXPECT_EQ(m_channel->LastRxInfoSelector(), 5);
    EXPECT_EQ(word, 0xABCDu);
    EXPECT_EQ(value, -3);
    EXPECT_TRUE(flag);
    m_channel->SetProperties({3, 10, 20, 30, 40});
    ASSERT_EQ(m_palChannel->GetPropertyWord4(&value), KVAPI_OK);
    EXPECT_EQ(value, 40);

    // A driver whose write offset lies outside the ring would send the reads off it.
    m_host.AddFault(SimFault{.m_code = SimSdiRx::ChSdiRxCode, .m_mutateReply = [](uint8_t* reply, size_t size) {
                                 const uint32_t beyond = 8192;
                                 // The fault sees replies as raw bytes, so it changes just those
                                 // of four bytes, the size of the write offset. 8192 is the first
                                 // value outside the ring.
                                 if (size == 4)
                                     std::memcpy(reply, &beyond, 4);
                             }});
    int load = -1;
    EXPECT_EQ(m_palChannel->GetFifoLoad(&load), KVAPI_E_DEV_DRIVER);
    // The output keeps its old value when the driver's answer is rejected.
    EXPECT_EQ(load, -1);
}

TEST_F(SdiRxAccessTest, PhysicalLayerConfigureSetsIdleFirst)
{
    ASSERT_EQ(m_palPhy->SetOperationalMode(KvOpModeRun), KVAPI_OK);
    ASSERT_EQ(m_palPhy->Configure(3), KVAPI_OK);
    EXPECT_EQ(m_phy->Mode(), KvOpModeIdle);
    EXPECT_EQ(m_phy->RateCode(), 3);

    ASSERT_EQ(m_palPhy->SetOperationalMode(KvOpModeRun), KVAPI_OK);
    int mode = -1;
    ASSERT_EQ(m_palPhy->GetOperationalMode(&mode), KVAPI_OK);
    EXPECT_EQ(mode, KvOpModeRun);
    // The receiver goes idle before the rate is refused, so a failed Configure leaves it idle with
    // the earlier rate 3. A caller that wants to go on receiving has to set run again.
    EXPECT_EQ(m_palPhy->Configure(5), KVAPI_E_INVALID_RATE);
    EXPECT_EQ(m_phy->Mode(), KvOpModeIdle);
    EXPECT_EQ(m_phy->RateCode(), 3);
}
