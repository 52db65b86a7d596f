// The receive data path on a simulated card: request order of open, start, stop and close
// with and without each IQ block, claims after failures, the down-conversion ratio, the
// claim probe and the data read from the ring.
#include "Channel/Sdr/IqDemodRxChannel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <chrono>
#include <random>
#include <thread>

#include "support/FbCodes.h"
#include "support/L3Streams.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "Xp/Wire/FbTypes.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimIqDemodRx.h"
#include "sim/SimPcieCard.h"
#include "support/TestDevice.h"

using namespace Kvapi;
using KvSim::SimIqDemodRx;

namespace {

constexpr int kPortIndex = 0;
constexpr int kPort = kPortIndex + 1;
// With port index 0 these two ids come out as 0x101 and 0x102. Steps and AnyHeld use them to tell
// the DMA group from the IQ group.
constexpr uint32_t kCdmacId = 0x100 + 16 * kPortIndex + 1;
constexpr uint32_t kBurstId = kCdmacId + 1;

// Test fixture holding one simulated host and card, the blocks of one port and a device opened on
// it. A second, separately opened core can hold a group of the same port to play a competing
// owner.
class Card
{
public:
    explicit Card(unsigned iqBlocks, bool dma = true)
    {
        // With dma false, m_dma keeps its empty value and the port has no DMA blocks, which is
        // what the not-found case of the open test needs.
        if (dma)
            m_dma = m_card.AddDmaChannel(kPortIndex);
        m_iq = KvSim::SimAddIqDemodRx(m_card, kPortIndex, iqBlocks);
        auto* core = new KvPcieProxyCORE;
        // EXPECT and not ASSERT: the fatal GoogleTest macros contain a return statement and cannot
        // be used in a constructor.
        EXPECT_EQ(core->Open(0, true), KVAPI_OK);
        m_device = new TestDevice(nullptr, core);
    }
    ~Card()
    {
        // The competing owner lets go first, so its claim does not outlive the test. The call does
        // nothing if no one else held a group or the test has released it already.
        ReleaseElsewhere();
        m_device->Release();
    }

    // What the path asked of its blocks, as "block:command" (exclusive access as
    // "claim:group:command", once per group).
    std::vector<std::string> Steps()
    {
        // Reading the log also empties it, so a call reports just what was sent since the previous
        // one. Tests call it and ignore the result to drop requests they do not care about.
        std::vector<std::string> out;
        for (const KvSim::SimRequest& r : m_host.Requests()) {
            // The block id is taken from bytes 8 to 11 and the command from bytes 16 to 19, so a
            // shorter request has no command to read.
            if (r.m_in.size() < 20)
                continue;
            uint32_t id, cmd;
            std::memcpy(&id, r.m_in.data() + 8, 4);
            std::memcpy(&cmd, r.m_in.data() + 16, 4);
            std::string s;
            if (r.m_code == KvWire::FbExclusiveAccessCode) {
                // A claim is sorted by id alone: an id other than the two DMA ids counts as the IQ
                // group.
                const bool dma = id == kCdmacId || id == kBurstId;
                s = std::string("claim:") + (dma ? "dma:" : "iq:") + std::to_string(cmd);
                // The blocks of a group are claimed one by one. Two acquire requests in a row for
                // 0x101 and 0x102 both give "claim:dma:0" and leave one entry; just neighbours are
                // merged, so a second claim later in the sequence would still show.
                if (!out.empty() && out.back() == s)
                    continue;
            } else {
                s = Label(r.m_code, id, cmd);
            }
            if (!s.empty())
                out.push_back(s);
        }
        m_host.ClearRequests();
        return out;
    }

    // Whether any block of the port is held by anyone.
    bool AnyHeld() const
    {
        for (uint32_t id : {kCdmacId, kBurstId})
            if (m_card.Holder(id, kPortIndex) != nullptr)
                return true;
        for (auto b : {SimIqDemodRx::DownConverter, SimIqDemodRx::IqCoupler, SimIqDemodRx::RawAdcCoupler,
                       SimIqDemodRx::RawAdcSelector, SimIqDemodRx::IqInverter})
            if (m_card.Holder(SimIqDemodRx::FbId(kPortIndex, b), kPortIndex) != nullptr)
                return true;
        return false;
    }

    // Another owner (another open of the driver) claims a group of the port.
    KVAPI_RESULT HoldElsewhere(int afId)
    {
        // The core and the AF are kept in members because the claim has to last beyond this call,
        // until ReleaseElsewhere.
        m_otherCore = std::make_unique<KvPcieProxyCORE>();
        if (auto r = m_otherCore->Open(0, true); r != KVAPI_OK)
            return r;
        m_otherAf = std::make_unique<KvAf>();
        if (auto r = m_otherAf->InitUnnamed(afId, m_otherCore.get(), kPortIndex); r != KVAPI_OK)
            return r;
        // At this interface 1 acquires and 2 releases, while the requests on the wire that Steps
        // reports carry 0 and 1.
        return m_otherAf->ExclusiveAccess(1);
    }
    void ReleaseElsewhere()
    {
        // Gives up the claim, then drops the AF before the core, since the AF was initialised with
        // a plain pointer to that core. Both pointers end up null, so a second call, as from the
        // destructor, is harmless.
        if (m_otherAf)
            m_otherAf->ExclusiveAccess(2);
        m_otherAf.reset();
        m_otherCore.reset();
    }

    KvSim::SimHost m_host;
    // A reference into m_host, so m_host has to be declared before it.
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0);
    KvSim::SimDmaChannel m_dma{};
    SimIqDemodRx m_iq;
    TestDevice* m_device = nullptr;
    std::unique_ptr<KvPcieProxyCORE> m_otherCore;
    std::unique_ptr<KvAf> m_otherAf;

private:
    static std::string Label(unsigned long code, uint32_t id, uint32_t cmd)
    {
        using namespace KvWire::FbCmd;
        if (code == kvtest::FbCode::CDMAC && id == kCdmacId) {
            if (cmd == CDMAC::ClearFifo)
                return "cdmac:clear";
            if (cmd == CDMAC::SetOperationalMode)
                return "cdmac:mode";
            // An empty label makes Steps leave the request out. Further controller and FIFO
            // commands may therefore be sent without breaking the expected sequences.
            return "";
        }
        if (code == kvtest::FbCode::BURSTFIFO && id == kBurstId) {
            if (cmd == BURSTFIFO::SetOperationalMode)
                return "burst:mode";
            if (cmd == BURSTFIFO::GetEventCount)
                return "burst:events";
            return "";
        }
        // One row per IQ block with its mode command and, if it has one, a second command. The
        // label is built from both names, so the inverter gives "inv:mode" or "inv:inv". The
        // couplers have -1 and an empty name, as they have no second command to look for.
        const struct {
            SimIqDemodRx::Block block;
            const char* name;
            int32_t mode;
            int32_t other;
            const char* otherName;
        } rows[] = {
            {SimIqDemodRx::DownConverter, "down", IQDOWNSRC::SetOperationalMode, IQDOWNSRC::SetConfig, "cfg"},
            {SimIqDemodRx::IqCoupler, "iqc", DATAC::SetOperationalMode, -1, ""},
            {SimIqDemodRx::RawAdcCoupler, "rawc", DATAC::SetOperationalMode, -1, ""},
            {SimIqDemodRx::RawAdcSelector, "sel", SWITCH::SetOperationalMode, SWITCH::SetPosition, "pos"},
            {SimIqDemodRx::IqInverter, "inv", IQINV::SetOperationalMode, IQINV::SetInversion, "inv"},
        };
        for (const auto& row : rows) {
            if (id != SimIqDemodRx::FbId(kPortIndex, row.block))
                continue;
            if (int32_t(cmd) == row.mode)
                return std::string(row.name) + ":mode";
            if (int32_t(cmd) == row.other)
                return std::string(row.name) + ":" + row.otherName;
            // Unlike for the DMA blocks, an unknown command to an IQ block stays visible, so an
            // unexpected request makes the comparison fail and shows its number.
            return std::string(row.name) + ":?" + std::to_string(cmd);
        }
        return "";
    }
};

// The full sequences with every block; a path without a block leaves its steps out.
std::vector<std::string> Without(std::vector<std::string> steps, unsigned blocks)
{
    const struct {
        SimIqDemodRx::Block block;
        const char* prefix;
    } names[] = {{SimIqDemodRx::DownConverter, "down:"}, {SimIqDemodRx::IqCoupler, "iqc:"},
                 {SimIqDemodRx::RawAdcCoupler, "rawc:"}, {SimIqDemodRx::RawAdcSelector, "sel:"},
                 {SimIqDemodRx::IqInverter, "inv:"}};
    // rfind with position 0 tests for a prefix. Without the selector, for example, kOpen loses
    // "sel:mode" and kStart loses both "sel:pos" and "sel:mode".
    for (const auto& n : names)
        if ((blocks & n.block) == 0)
            std::erase_if(steps, [&](const std::string& s) { return s.rfind(n.prefix, 0) == 0; });
    // The IQ claim is one entry for the whole group, so it stays as long as one block is left and
    // goes only when the port has none.
    if (blocks == 0)
        std::erase_if(steps, [](const std::string& s) { return s.rfind("claim:iq", 0) == 0; });
    return steps;
}

// Exclusive access on the wire: 0 acquire, 1 release. The buffer allocation sets the
// controller idle.
const std::vector<std::string> kOpen = {"claim:dma:0", "claim:iq:0", "cdmac:mode", "rawc:mode",  "iqc:mode",
                                        "inv:mode",    "down:mode",  "sel:mode",   "burst:mode", "burst:events"};
// The FIFO is cleared and the settings are sent before a block is set running. The mode steps then
// go from the DMA end of the path towards the couplers, so what receives the data runs before what
// delivers it.
const std::vector<std::string> kStart = {"cdmac:clear", "burst:events", "sel:pos",   "down:cfg",  "inv:inv",
                                         "cdmac:mode",  "burst:mode",   "sel:mode",  "down:mode", "inv:mode",
                                         "iqc:mode",    "rawc:mode"};
// The exact reverse of the mode steps in kStart: the couplers are halted first and the DMA
// controller last.
const std::vector<std::string> kStop = {"rawc:mode", "iqc:mode",   "inv:mode",  "down:mode",
                                        "sel:mode",  "burst:mode", "cdmac:mode"};
// Closing a stopped path idles its blocks once more, except the DMA controller, and then releases
// the IQ group before the DMA group, the reverse of the claims in kOpen.
const std::vector<std::string> kCloseIdle = {"rawc:mode", "iqc:mode",   "inv:mode",   "down:mode",
                                             "sel:mode",  "burst:mode", "claim:iq:1", "claim:dma:1"};

// Polls once a millisecond for up to ten seconds. The condition is tested before the clock, so one
// that holds at once succeeds without sleeping; false means the time ran out and is left to the
// caller to report.
template <class Pred>
bool WaitFor(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(IqDemodRxChannelTest, RequestOrderWithAndWithoutEachIqBlock)
{
    // Every block, no block, and then five masks with one block missing from each. A new card per
    // mask keeps the request logs and claims apart.
    const unsigned masks[] = {SimIqDemodRx::All,
                              0,
                              SimIqDemodRx::All & ~SimIqDemodRx::DownConverter,
                              SimIqDemodRx::All & ~SimIqDemodRx::IqCoupler,
                              SimIqDemodRx::All & ~SimIqDemodRx::RawAdcCoupler,
                              SimIqDemodRx::All & ~SimIqDemodRx::RawAdcSelector,
                              SimIqDemodRx::All & ~SimIqDemodRx::IqInverter};
    for (unsigned mask : masks) {
        SCOPED_TRACE(mask);
        Card card(mask);
        IqDemodRxChannel path;
        ASSERT_EQ(path.Open(card.m_device, kPort, true, 256 * 1024), KVAPI_OK);
        EXPECT_EQ(card.Steps(), Without(kOpen, mask));
        ASSERT_EQ(path.SetRxControl(1), KVAPI_OK);
        EXPECT_EQ(card.Steps(), Without(kStart, mask));
        EXPECT_EQ(path.SetRxControl(1), KVAPI_OK);  // running already: nothing sent
        EXPECT_TRUE(card.Steps().empty());
        ASSERT_EQ(path.SetRxControl(0), KVAPI_OK);
        EXPECT_EQ(card.Steps(), Without(kStop, mask));
        EXPECT_EQ(path.Close(), KVAPI_OK);
        EXPECT_EQ(card.Steps(), Without(kCloseIdle, mask));
        EXPECT_FALSE(card.AnyHeld());
    }
}

TEST(IqDemodRxChannelTest, StateAndArgumentChecks)
{
    Card card(SimIqDemodRx::All);
    IqDemodRxChannel path;
    int v = 0;
    EXPECT_EQ(path.SetRxControl(1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(path.GetFifoLoad(&v), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(path.SetRateNumerator(2), KVAPI_E_NOT_INITIALIZED);
    // The null result is all that counts here, so the same variable can serve for both outputs.
    EXPECT_EQ(path.GetReadPtr(&v, &v), nullptr);
    // Exclusive access is mandatory for this path; asking for a shared open is refused and must
    // leave no block claimed.
    EXPECT_EQ(path.Open(card.m_device, kPort, false, 65536), KVAPI_E_EXCL_MANDATORY);
    EXPECT_FALSE(card.AnyHeld());
    ASSERT_EQ(path.Open(card.m_device, kPort, true, 65536), KVAPI_OK);
    // A second open is refused and leaves the first one usable, as the buffer size read next
    // shows.
    EXPECT_EQ(path.Open(card.m_device, kPort, true, 65536), KVAPI_E_INIT_ERROR);
    EXPECT_EQ(path.GetBufferSize(&v), KVAPI_OK);
    EXPECT_EQ(v, 65536);
    uint32_t buf[4];
    EXPECT_EQ(path.Read(buf, 16), KVAPI_E_IDLE);
    EXPECT_EQ(path.SetRxControl(2), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(path.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(path.SetRateNumerator(1), KVAPI_OK);  // unchanged
    EXPECT_EQ(path.SetRateNumerator(2), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(path.SetRateDenominator(3), KVAPI_E_NOT_IDLE);
    // Drops the requests of the start, so that the inversion request is the only one compared
    // below. Inversion may change while running, unlike the rate, and a repeated value sends
    // nothing.
    card.Steps();
    EXPECT_EQ(path.SetIqInversion(1), KVAPI_OK);
    EXPECT_EQ(card.Steps(), std::vector<std::string>{"inv:inv"});
    EXPECT_EQ(path.SetIqInversion(1), KVAPI_OK);
    EXPECT_TRUE(card.Steps().empty());
    ASSERT_EQ(path.SetRxControl(0), KVAPI_OK);
    // A numerator of 0 is accepted while idle and refused only by the start, which leaves the
    // state at 0.
    EXPECT_EQ(path.SetRateNumerator(0), KVAPI_OK);
    EXPECT_EQ(path.SetRxControl(1), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(path.RxState(), 0u);
    // Rate and inversion survive a close and a new open.
    EXPECT_EQ(path.Close(), KVAPI_OK);
    EXPECT_EQ(path.GetBufferSize(&v), KVAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(path.Open(card.m_device, kPort, true, 65536), KVAPI_OK);
    // The same refusal on a fresh open shows that the numerator of 0 was kept.
    EXPECT_EQ(path.SetRxControl(1), KVAPI_E_INVALID_PARS);
}

TEST(IqDemodRxChannelTest, RatioReachesTheDownConverter)
{
    {
        // Without a down-converter the rate is not looked at.
        Card bare(0);
        IqDemodRxChannel plain;
        ASSERT_EQ(plain.Open(bare.m_device, kPort, true, 65536), KVAPI_OK);
        ASSERT_EQ(plain.SetRateNumerator(0), KVAPI_OK);
        ASSERT_EQ(plain.SetRateDenominator(0), KVAPI_OK);
        EXPECT_EQ(plain.SetRxControl(1), KVAPI_OK);
    }
    // The ratio is num/den as a 32-bit binary fraction, rounded to nearest. 3/6 gives 0x80000000,
    // and 2/3 gives 0xAAAAAAAA.AA, which rounds up to 0xAAAAAAAB. Equal values such as 7/7 set the
    // bypass with a ratio of 0.
    const struct {
        int32_t num, den;
        uint32_t bypass, ratio;
    } cases[] = {
        {3, 6, 0, 0x80000000u},  {7, 7, 1, 0},           {1, 3, 0, 0x55555555u},
        {2, 3, 0, 0xAAAAAAABu},  {3, 2, 0, 0x80000000u},  // above 1: the low 32 bits
    };
    Card card(SimIqDemodRx::All);
    IqDemodRxChannel path;
    ASSERT_EQ(path.Open(card.m_device, kPort, true, 65536), KVAPI_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
        ASSERT_EQ(path.SetRateNumerator(c.num), KVAPI_OK);
        ASSERT_EQ(path.SetRateDenominator(c.den), KVAPI_OK);
        card.m_host.ClearRequests();
        ASSERT_EQ(path.SetRxControl(1), KVAPI_OK);
        // Without this flag the test would pass if no configuration request were sent, since the
        // checks sit inside the filter.
        bool seen = false;
        for (const auto& r : card.m_host.Requests()) {
            uint32_t id, cmd, w[2];
            std::memcpy(&id, r.m_in.data() + 8, 4);
            std::memcpy(&cmd, r.m_in.data() + 16, 4);
            if (r.m_code != kvtest::FbCode::IQDOWNSRC || cmd != KvWire::FbCmd::IQDOWNSRC::SetConfig)
                continue;
            std::memcpy(w, r.m_in.data() + 24, 8);
            // Only the low byte of the first word is compared; the other three are left open.
            EXPECT_EQ(w[0] & 0xFF, c.bypass);
            EXPECT_EQ(w[1], c.ratio);
            seen = true;
        }
        EXPECT_TRUE(seen);
        // The rate can be changed only while idle, so the path is stopped before the next case.
        ASSERT_EQ(path.SetRxControl(0), KVAPI_OK);
    }
}

TEST(IqDemodRxChannelTest, FailedStartStopsWhatItStartedAndClosedPathStaysStill)
{
    Card card(SimIqDemodRx::All);
    IqDemodRxChannel path;
    ASSERT_EQ(path.Open(card.m_device, kPort, true, 65536), KVAPI_OK);
    // The first coupler request of a start is the IQ coupler's run step, after the DMA's.
    card.m_host.AddFault(KvSim::SimFault{.m_code = kvtest::FbCode::DATAC, .m_errno = EIO});
    // Drops the requests of the open. The fault is added after that open because opening addresses
    // the couplers too and would have run into it.
    card.Steps();
    EXPECT_TRUE(KvapiFailed(path.SetRxControl(1)));
    EXPECT_EQ(path.RxState(), 0u);
    // Up to the failing step, then everything back to idle, the DMA last.
    std::vector<std::string> want(kStart.begin(), std::find(kStart.begin(), kStart.end(), "iqc:mode") + 1);
    // The first eleven steps of kStart, the failing one included, followed by all seven of kStop.
    // The raw-ADC coupler is idled as well, although its run step was not reached.
    want.insert(want.end(), kStop.begin(), kStop.end());
    EXPECT_EQ(card.Steps(), want);

    EXPECT_EQ(path.Close(), KVAPI_OK);
    card.Steps();
    EXPECT_EQ(path.Start(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_TRUE(card.Steps().empty());
}

TEST(IqDemodRxChannelTest, FailedOpenLeavesNothingClaimed)
{
    struct Case {
        const char* what;
        int heldElsewhere;  // AF id another owner holds, or 0
        uint32_t faultCode;  // ioctl code of the block whose first request fails, or 0
        KVAPI_RESULT want;  // KVAPI_OK: any failure
    };
    // Claims travel under their own request code, so a fault on a block's code leaves them alone
    // and hits its first ordinary request. The open then fails with groups already claimed and has
    // to give them back. For the coupler code that is the raw-ADC coupler, which kOpen addresses
    // before the IQ coupler.
    const Case cases[] = {
        {"DMA group held elsewhere", IqDemodRxChannel::kDmaAfId, 0, KVAPI_E_IN_USE},
        {"IQ group held elsewhere", IqDemodRxChannel::kIqAfId, 0, KVAPI_E_IN_USE},
        {"DMA buffer refused", 0, kvtest::FbCode::CDMAC, KVAPI_OK},
        {"burst FIFO fails", 0, kvtest::FbCode::BURSTFIFO, KVAPI_OK},
        {"IQ inverter fails", 0, kvtest::FbCode::IQINV, KVAPI_OK},
        {"raw-ADC coupler fails", 0, kvtest::FbCode::DATAC, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Card card(SimIqDemodRx::All);
        if (c.heldElsewhere != 0) {
            ASSERT_EQ(card.HoldElsewhere(c.heldElsewhere), KVAPI_OK);
        }
        if (c.faultCode != 0)
            card.m_host.AddFault(
                KvSim::SimFault{.m_code = c.faultCode, .m_errno = EIO});
        IqDemodRxChannel path;
        const KVAPI_RESULT r = path.Open(card.m_device, kPort, true, 65536);
        EXPECT_TRUE(KvapiFailed(r)) << r;
        if (c.want != KVAPI_OK) {
            EXPECT_EQ(r, c.want);
        }
        EXPECT_FALSE(path.IsOpen());
        // The other owner must let go first, or AnyHeld would see its claim and not one left
        // behind by the failed open.
        card.ReleaseElsewhere();
        EXPECT_FALSE(card.AnyHeld());
    }
    // A port without its DMA blocks.
    Card noDma(SimIqDemodRx::All, false);
    IqDemodRxChannel path;
    EXPECT_EQ(path.Open(noDma.m_device, kPort, true, 65536), KVAPI_E_NOT_FOUND);
    EXPECT_FALSE(noDma.AnyHeld());
}

TEST(IqDemodRxChannelTest, CreateChannelAfProbesWithoutClaiming)
{
    {
        // Open accepts a port without the IQ group; the probe does not.
        Card bare(0);
        EXPECT_EQ(CreateChannelAf(bare.m_device, kPort), KVAPI_E_NOT_FOUND);
    }
    Card card(SimIqDemodRx::All);
    EXPECT_EQ(CreateChannelAf(card.m_device, kPort), KVAPI_OK);
    EXPECT_FALSE(card.AnyHeld());
    // Held by an open path of another owner.
    auto* core = new KvPcieProxyCORE;
    ASSERT_EQ(core->Open(0, true), KVAPI_OK);
    // A second device with its own core counts as a different owner to the driver.
    TestDevice* other = new TestDevice(nullptr, core);
    {
        // The scope ends the path without an explicit Close; its destructor has to release the
        // blocks for the probe after it to succeed.
        IqDemodRxChannel path;
        ASSERT_EQ(path.Open(other, kPort, true, 65536), KVAPI_OK);
        EXPECT_EQ(CreateChannelAf(card.m_device, kPort), KVAPI_E_IN_USE);
    }
    EXPECT_EQ(CreateChannelAf(card.m_device, kPort), KVAPI_OK);
    other->Release();
}

TEST(IqDemodRxChannelTest, DataReadAndSkippedByteExact)
{
    // An L3 stream with 8-byte prefixes, played by the port.
    std::mt19937 rng(3);
    l3test::Bytes stream;
    for (int i = 0; i < 200; ++i) {
        l3test::BbHeader h;
        // The field length is in bits: 100 to 2099 whole bytes. With 200 records this makes some
        // 220 KB on average, so the 64 KB ring wraps several times.
        h.dfl = 8 * static_cast<int>(100 + rng() % 2000);
        l3test::Bytes bb = l3test::MakeBbHeader(h);
        for (int k = 0; k < h.dfl / 8; ++k)
            bb.push_back(static_cast<uint8_t>(rng()));
        const l3test::Bytes r = l3test::MakeRecord(8, 8, static_cast<uint8_t>(i), bb, i, i * 1000);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    // Cuts the stream to a multiple of 4, since the reads below are rounded down to whole 32-bit
    // words and could not fetch an odd tail.
    stream.resize(stream.size() & ~size_t{3});
    Card card(SimIqDemodRx::All);
    // The source keeps a reference to the stream, which is declared before the card and so
    // outlives it. Offsets past the end give zeros.
    card.m_dma.m_cdmac->SetRxSource([&](uint64_t offset, uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i)
            b[i] = offset + i < stream.size() ? stream[offset + i] : 0;
    });
    card.m_dma.m_cdmac->SetStreamLimit(stream.size());
    IqDemodRxChannel path;
    ASSERT_EQ(path.Open(card.m_device, kPort, true, 64 * 1024), KVAPI_OK);
    ASSERT_EQ(path.SetRxControl(1), KVAPI_OK);
    l3test::Bytes got;
    // Switches between the copying Read and direct access through GetReadPtr and SkipData, so both
    // have to advance the same read position.
    bool useRead = true;
    while (got.size() < stream.size()) {
        int load = 0;
        ASSERT_TRUE(WaitFor([&] { return path.GetFifoLoad(&load) == KVAPI_OK && load > 0; })) << got.size();
        if (useRead) {
            // At most 12000 bytes, in whole words. If fewer than 4 are waiting, the loop tries
            // again with the same method.
            const int n = std::min(load, 12000) & ~3;
            if (n == 0)
                continue;
            std::vector<uint8_t> buf(n);
            ASSERT_EQ(path.Read(buf.data(), n), KVAPI_OK);
            got.insert(got.end(), buf.begin(), buf.end());
        } else {
            int contiguous = 0;
            // Near the end of the ring less may be contiguous than is loaded, so just that part is
            // copied and skipped; the rest follows on a later pass. The copy comes before
            // SkipData, which gives the space back for new data.
            const uint8_t* p = path.GetReadPtr(&load, &contiguous);
            ASSERT_NE(p, nullptr);
            got.insert(got.end(), p, p + contiguous);
            ASSERT_EQ(path.SkipData(contiguous), KVAPI_OK);
        }
        useRead = !useRead;
    }
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
}
