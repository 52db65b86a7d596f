// The IP input of a classic card: its parameter checks and buffer sizing, and, inside a
// network namespace whose veth device carries the port's MAC address, the multicast groups
// it joins and leaves and the bytes the card's receive engine puts into the shared ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Channel/Base/ChannelEvents.h"
#include "Channel/Ip/IpInpChannel.h"
#include "Device/Kva/KvaDevice.h"
#include "KvRef.h"
#include "Xp/Wire/KvaRequests.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"
#include "support/TsPackets.h"
#include "support/NetNsSupport.h"

using namespace Kvapi;

namespace {

// MakePortAdapter gives the same six bytes to its device kva, and the simulated card returns them
// as the port's address. The two must stay equal, because they are what ties the port to a network
// device.
const std::vector<uint8_t> kMac{0x02, 0x14, 0xF4, 0x5A, 0x01, 0x02};

// Builds single-stream parameters that the tests then alter one field at a time. The protocol is
// set to automatic here because ParameterChecksInOrder shows values 0 and 1 being refused. Nothing
// bounds the copy into m_Ip, so pass a four-byte IPv4 address.
IpPars Pars(std::initializer_list<uint8_t> group, uint16_t port)
{
    IpPars p;
    std::copy(group.begin(), group.end(), p.m_Ip);
    p.m_Port = port;
    p.m_Pars[KVAPI_IPPAR_PROTOCOL] = KVAPI_IP_PROTO_AUTO;
    return p;
}

TEST(IpRxSizing, FollowsProfileBitRateAndFec)
{
    struct Case
    {
        const char* what;
        // These are inputs, where 0 stands for a value the caller left unset. The sizes in want
        // follow in the order ring, jitter, packets.
        int profile, maxBitrate, tps, standard, mode, fec, rows, cols, fifo;
        IpRxSizes want;
        int wantRows, wantCols;
    };
    // The jitter size is a whole number of datagrams times 1686, with the fraction dropped before
    // multiplying. For SDI with FEC, 270000000 / 11000 * 40 / 1000 gives 981.8, and adding 3758
    // gives 4739 datagrams. The 10 x 10 default for a transport stream adds 2 x (10 + 10 + 100) =
    // 240. The dual row's 2308 and 1282 are what 270 Mbit/s yields over 90 ms and 50 ms. A bit
    // rate of 100 Mbit/s is 12,500,000 B/s, so 40 ms fill a ring of 500000 bytes.
    const Case cases[] = {
        // 1,250,000 B/s over 7 packets a datagram, 40 ms: 37.99 datagrams.
        {"profile 3, TS", 3, 0, 7, 0, 0, 0, 0, 0, 0, {4194036, 37 * 1686, 12}, 0, 0},
        // 375 x 4 by default: 2 x (375 + 4 + 1500) FEC packets.
        {"SDI with default FEC", 0, 0, 7, 88, 0, 1, 0, 0, 0, {4194036, int(int64_t(270000000 / 11000.0 * 40 / 1000 + 3758) * 1686), 3758}, 4, 375},
        {"TS with default FEC", 0, 0, 7, 0, 0, 1, 0, 0, 0, {4194036, int(int64_t(270000000 * 0.125 / 7 * 40 / 188 / 1000 + 240) * 1686), 240}, 10, 10},
        // Dual stream: the window grows by the skew, the packet count follows it.
        {"dual, profile 6", 6, 0, 7, 0, 2, 0, 0, 0, 0, {4194036, 2308 * 1686, 1282}, 0, 0},
        {"bit rate sizes the ring", 0, 100000000, 4, 0, 0, 0, 0, 0, 0, {500000, int(int64_t(100000000 * 0.125 / 4 * 40 / 188 / 1000) * 1686), 12}, 0, 0},
        {"requested FIFO", 0, 100000000, 7, 89, 0, 1, 2, 0, 65536, {65536, int(int64_t(100000000 / 10998.0 * 40 / 1000 + 8) * 1686), 12}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IpPars p = Pars({239, 1, 2, 3}, 5000);
        p.m_ExtraPars[KVAPI_IPPROFILE_PROFILE] = c.profile;
        p.m_ExtraPars[KVAPI_IPPROFILE_MAXBITRATE] = c.maxBitrate;
        p.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = c.standard;
        p.m_Pars[KVAPI_IPPAR_NUMTPPERIP] = c.tps;
        p.m_Pars[KVAPI_IPPAR_MODE] = c.mode;
        p.m_Pars[KVAPI_IPPAR_FECMODE] = c.fec;
        p.m_Pars[KVAPI_IPPAR_FECNUMROWS] = c.rows;
        p.m_Pars[KVAPI_IPPAR_FECNUMCOLS] = c.cols;
        // Starting at -1 proves that both outputs are written, even without FEC, where they become
        // 0. Defaults fill in when both dimensions are 0; the last row asks for 2 rows and 0
        // columns and gets exactly that.
        int rows = -1, cols = -1;
        IpRxFecMatrix(p, &rows, &cols);
        EXPECT_EQ(rows, c.wantRows);
        EXPECT_EQ(cols, c.wantCols);
        // The matrix passed on is the resolved one, not the one in p, so the default dimensions
        // count towards the jitter and packet sizes.
        const IpRxSizes s = IpRxComputeSizes(p, c.fifo, rows, cols, IpRxSizes{});
        EXPECT_EQ(s.m_Ring, c.want.m_Ring);
        EXPECT_EQ(s.m_Jitter, c.want.m_Jitter);
        EXPECT_EQ(s.m_Packets, c.want.m_Packets);
    }
    // An unknown standard keeps what was sized before.
    IpPars p = Pars({239, 1, 2, 3}, 5000);
    p.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = 60;
    // The previous sizes 1, 2, 3 are deliberately unlike any computed result, so finding 2 and 3
    // again shows they were carried over.
    const IpRxSizes s = IpRxComputeSizes(p, 0, 0, 0, IpRxSizes{1, 2, 3});
    EXPECT_EQ(s.m_Jitter, 2);
    EXPECT_EQ(s.m_Packets, 3);
}

// Sizes here count 32-bit words, not bytes: 1,126,128 / 4 = 281532. For standard 89 the frame is
// 337500 words, to which the mode bits add header words: 1 + 8 for the first combination and 2 for
// the second.
TEST(IpRxSizing, SdiFrameReadsCountTheModesHeaderWords)
{
    const struct { int standard, mode; KVAPI_RESULT want; int words; } cases[] = {
        {88, 0, KVAPI_OK, 281532},                     // 1,126,128 bytes
        {89, 0x1000000 | 0x20000, KVAPI_OK, 337500 + 1 + 8},
        {89, 0x2000000, KVAPI_OK, 337500 + 2},
        {60, 0, KVAPI_E_NOT_SUPPORTED, 0},
        {0, 0, KVAPI_E_NOT_SUPPORTED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        // size goes in as the room the caller has and comes back as the words one frame needs.
        // 400000 is larger than any frame in the table, and done starts true so that a false
        // afterwards must have been written by the call.
        int size = 400000;
        bool done = true;
        EXPECT_EQ(IpRxSdiFrameSize(c.standard, c.mode, &size, &done), c.want);
        if (c.want == KVAPI_OK) {
            EXPECT_EQ(size, c.words);
            EXPECT_FALSE(done);
            // One word less than the frame is the tightest failing case, so an off-by-one in the
            // room check would show here.
            size = c.words - 1;
            EXPECT_EQ(IpRxSdiFrameSize(c.standard, c.mode, &size, &done), KVAPI_E_BUF_TOO_SMALL);
        }
    }
}

class IpInpChannelTest : public Kvapi::Test::NetNsTest
{
protected:
    IpInpChannelTest() : m_card(KvSim::SimKvaCard::AddTo(m_host, 0, Config()))
    {
        // The serial number is copied as eight raw bytes at offset 40 of the card's info block, in
        // the byte order of the host. Everything the card reports is set up before
        // KvaDevice::Create, so whatever that call reads is already in place.
        const int64_t serial = 2160000321;
        m_card.SetInfo32(16, 2160);
        std::memcpy(m_card.Config().m_info.data() + 40, &serial, 8);
        m_card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        m_card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_card.SetProperty("PORT_COUNT", -1, 2);
        for (const int port : {0, 1})
            m_card.SetProperty("CAP_IP", port, 1);
        // Port 0 gets the pair capability and port 1 does not. The case "dual on a port without
        // the pair" depends on this difference.
        m_card.SetProperty("CAP_IPPAIR", 0, 1);
        m_card.SetReply(KvWire::KvaNwGroup, KvWire::KvaNwCmd::Mac, kMac);
        SetLink(true);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        EXPECT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter, -1, false),
                  KVAPI_OK);
        m_device = KvRef<Device>(device);
    }

    static KvSim::SimKvaCardConfig Config()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }

    // The first of the four reply bytes carries the link state. A test can change it after Attach:
    // ParameterChecksInOrder takes the link down on an attached channel and the next SetIpPars
    // sees it.
    void SetLink(bool up) { m_card.SetReply(KvWire::KvaNwGroup, KvWire::KvaNwCmd::Link, {uint8_t(up), 0, 0, 0}); }

    /// The veth device of the port, with an IPv4 address.
    void MakePortAdapter()
    {
        // The peer kvb has a different last byte in its address, so kva alone matches the port.
        MakeVethPair("kva", "kvb", "02:14:f4:5a:01:02", "02:14:f4:5a:01:03");
        // A skip inside a helper returns from the helper, not from the test, and
        // ASSERT_NO_FATAL_FAILURE does not stop on it. That is why each caller asks IsSkipped()
        // again.
        if (IsSkipped())
            return;
        ASSERT_TRUE(Ip("addr add 10.77.0.1/24 dev kva"));
    }

    /// Source filters the kernel holds: one line per (group, source).
    static int SourceFilters()
    {
        // The count covers the whole namespace, not one device. If the file cannot be opened the
        // result stays -1, which differs from 0, the count when just the heading is there.
        std::ifstream in("/proc/net/mcfilter");
        std::string line;
        int n = -1;  // the heading
        while (std::getline(in, line))
            n++;
        return n;
    }

    // Declaration order matters: m_card refers to a card that lives in m_host, so the host must be
    // built first. Members go in reverse order, so the device reference is released while host and
    // card still exist.
    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
    KvRef<Device> m_device;
};

TEST_F(IpInpChannelTest, ParameterChecksInOrder)
{
    // An IP input cannot be shared: attaching without exclusive access is refused before any
    // parameters are involved.
    IpInpChannel shared(0);
    EXPECT_EQ(shared.Attach(m_device.Get(), false), KVAPI_E_EXCL_MANDATORY);

    IpInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_device.Get(), true), KVAPI_OK);
    IpInpChannel odd(1);
    ASSERT_EQ(odd.Attach(m_device.Get(), true), KVAPI_OK);
    // Each row spoils good parameters so that one particular check fires. The row for a missing
    // second port passes the mode check, since port 0 has the pair, and fails because m_Port2 is
    // still 0. The VLAN row sets m_Port2 to 5002 to get past that check and reach the stream
    // parameters. No adapter is made in this test, so these errors must come before any need for
    // one.
    const struct
    {
        const char* what;
        void (*change)(IpPars&);
        KVAPI_RESULT want;
        bool onOddPort;
    } cases[] = {
        {"video standard", [](IpPars& p) { p.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD] = 60; }, KVAPI_E_INVALID_VIDSTD, false},
        {"redundant pair", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_MODE] = 1; }, KVAPI_E_INVALID_MODE, false},
        {"dual on a port without the pair", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_MODE] = 2; }, KVAPI_E_INVALID_MODE, true},
        {"flags", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_FLAGS] = 0x02; }, KVAPI_E_INVALID_FLAGS, false},
        {"FEC mode", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_FECMODE] = 2; }, KVAPI_E_INVALID_FECMODE, false},
        {"matrix without FEC", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_FECNUMROWS] = 4; }, KVAPI_E_INVALID_FEC_MATRIX, false},
        {"port 0", [](IpPars& p) { p.m_Port = 0; }, KVAPI_E_INVALID_PORT, false},
        {"UDP", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_PROTOCOL] = 0; }, KVAPI_E_INVALID_PROTOCOL, false},
        {"RTP", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_PROTOCOL] = 1; }, KVAPI_E_INVALID_PROTOCOL, false},
        {"dual without second port", [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_MODE] = 2; }, KVAPI_E_INVALID_PORT, false},
        {"dual with VLAN on one stream",
         [](IpPars& p) { p.m_Pars[KVAPI_IPPAR_MODE] = 2; p.m_Port2 = 5002; p.m_StreamPars[0] = 12; },
         KVAPI_E_INVALID_ARG, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh parameters for each row keep one row's change from leaking into the next.
        IpPars p = Pars({239, 1, 2, 3}, 5000);
        c.change(p);
        EXPECT_EQ((c.onOddPort ? odd : ch).SetIpPars(&p), c.want);
    }
    // With the link down, good parameters get past the checks above and stop at the link. Once
    // reception is on, the same call reports KVAPI_E_IN_USE instead, so the running state is
    // tested before the link.
    SetLink(false);
    const IpPars good = Pars({239, 1, 2, 3}, 5000);
    EXPECT_EQ(ch.SetIpPars(&good), KVAPI_E_NO_LINK);
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.SetIpPars(&good), KVAPI_E_IN_USE);
    EXPECT_EQ(ch.SetFifoSize(1 << 20), KVAPI_E_IN_USE);
    int load = -1;
    EXPECT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

TEST_F(IpInpChannelTest, JoinsAndLeavesAreSeenInTheNamespace)
{
    ASSERT_NO_FATAL_FAILURE(MakePortAdapter());
    if (IsSkipped())
        return;
    {
        IpInpChannel ch(0);
        ASSERT_EQ(ch.Attach(m_device.Get(), true), KVAPI_OK);
        const IpPars first = Pars({239, 1, 2, 3}, 5000);
        ASSERT_EQ(ch.SetIpPars(&first), KVAPI_OK);
        const std::vector<std::string> joined = Groups("kva");
        EXPECT_NE(std::find(joined.begin(), joined.end(), "030201EF"), joined.end());

        // New parameters leave the old group before joining the new one; two filters with
        // one source address join it once.
        IpPars second = Pars({232, 1, 2, 4}, 5000);
        for (int i = 0; i < 2; i++) {
            SrcFltEntry e{};
            const uint8_t source[4] = {10, 77, 0, 2};
            std::memcpy(e.m_Ip, source, 4);
            e.m_Port = uint16_t(6000 + i);
            second.m_SrcFlt.push_back(e);
        }
        ASSERT_EQ(ch.SetIpPars(&second), KVAPI_OK);
        const std::vector<std::string> now = Groups("kva");
        EXPECT_EQ(std::find(now.begin(), now.end(), "030201EF"), now.end());
        EXPECT_NE(std::find(now.begin(), now.end(), "040201E8"), now.end());
        EXPECT_EQ(SourceFilters(), 1);

        // A unicast destination must be an address of the port; it takes no filter.
        IpPars unicast = Pars({10, 77, 0, 9}, 5000);
        EXPECT_EQ(ch.SetIpPars(&unicast), KVAPI_E_INVALID_IP_ADDR);
        unicast.m_Ip[3] = 1;
        unicast.m_SrcFlt = second.m_SrcFlt;
        EXPECT_EQ(ch.SetIpPars(&unicast), KVAPI_E_INVALID_SRCIP_ADDR);
        unicast.m_SrcFlt.clear();
        EXPECT_EQ(ch.SetIpPars(&unicast), KVAPI_OK);
        // Accepting the unicast address also ends the earlier source-specific membership, which
        // takes the kernel's count from 1 to 0.
        EXPECT_EQ(SourceFilters(), 0);
    }
    // The channel has been destroyed with the block above, so this looks for a group that outlived
    // it.
    const std::vector<std::string> after = Groups("kva");
    EXPECT_EQ(std::find(after.begin(), after.end(), "040201E8"), after.end());
}

/// Delivers network events to the subscribed channel from the test's own thread.
class NetworkEvents : public IChannelEventSource
{
public:
    // The object installs itself as the event source, so it must be created before the channel
    // that subscribes and destroyed after it. The test gets this by declaring events ahead of ch.
    NetworkEvents() { SetChannelEventSource(this); }
    ~NetworkEvents() override { SetChannelEventSource(nullptr); }
    KVAPI_RESULT Subscribe(int, Device*, uint32_t, ChannelEventFn fn, void* context,
                           void** handle) override
    {
        // One subscriber is held, and a later one replaces it. The fields are atomic because Post
        // reads them on another thread, but they are stored one after the other, so subscribing
        // must be finished before posting starts.
        m_Fn = fn;
        m_Context = context;
        *handle = this;
        return KVAPI_OK;
    }
    // The callback and context stay stored after this, so Post must have stopped before the
    // channel goes away. The test joins its watcher first.
    KVAPI_RESULT Unsubscribe(void*) override { return KVAPI_OK; }
    // Calls the channel directly on the calling thread and does not check for a missing callback;
    // something must have subscribed already.
    void Post() const { m_Fn.load()(m_Context.load(), kNetworkChangeEvent, 0); }

private:
    std::atomic<ChannelEventFn> m_Fn{nullptr};
    std::atomic<void*> m_Context{nullptr};
};

// The address refresh runs on the event thread while SetIpPars rewrites the same host
// address and parameters: under ThreadSanitizer an unguarded refresh shows as a race.
TEST_F(IpInpChannelTest, AddressRefreshDoesNotRaceNewParameters)
{
    ASSERT_NO_FATAL_FAILURE(MakePortAdapter());
    if (IsSkipped())
        return;
    NetworkEvents events;
    IpInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_device.Get(), true), KVAPI_OK);
    const IpPars groups[2] = {Pars({239, 1, 2, 3}, 5000), Pars({239, 1, 2, 4}, 5000)};
    ASSERT_EQ(ch.SetIpPars(&groups[0]), KVAPI_OK);
    std::atomic<bool> stop{false};
    // Posts without a pause, so that refreshes overlap the parameter changes below as often as
    // possible.
    std::thread watcher([&] {
        while (!stop)
            events.Post();
    });
    // Refusals are counted instead of asserted in the loop: a failing ASSERT would return while
    // watcher is still joinable, and destroying such a thread terminates the program.
    int refused = 0;
    for (int i = 1; i <= 200; i++)
        refused += ch.SetIpPars(&groups[i % 2]) != KVAPI_OK;
    stop = true;
    watcher.join();
    EXPECT_EQ(refused, 0);
    // The last parameters hold: their group is joined, the other one left.
    const std::vector<std::string> joined = Groups("kva");
    EXPECT_NE(std::find(joined.begin(), joined.end(), "030201EF"), joined.end());
    EXPECT_EQ(std::find(joined.begin(), joined.end(), "040201EF"), joined.end());
}

// The card is told the stream's protocol and profile, and reports what it detected.
TEST_F(IpInpChannelTest, ParametersRoundTripThroughTheCard)
{
    ASSERT_NO_FATAL_FAILURE(MakePortAdapter());
    if (IsSkipped())
        return;
    IpInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_device.Get(), true), KVAPI_OK);
    const IpPars pars = Pars({239, 1, 2, 3}, 5000);
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    const int32_t id = m_card.IpRxChannel();
    ASSERT_GE(id, 0);
    auto& channel = m_card.m_ipChannels[id];
    ASSERT_EQ(channel.m_rxPars.size(), 124u);
    uint32_t words[4];
    // The four words lie at bytes 100 to 115 of the 124-byte block. Copying them out avoids an
    // unaligned read from the byte vector.
    std::memcpy(words, channel.m_rxPars.data() + 100, sizeof words);
    EXPECT_EQ(words[0], 2u) << "protocol: the card finds it";
    EXPECT_EQ(int32_t(words[3]), -1) << "transport stream, no video standard";

    // These values are planted on the card after SetIpPars and differ from what was requested, so
    // GetIpPars can return them only by asking the card and not by echoing pars.
    channel.m_protocol = 1;
    channel.m_fecRows = 5;
    channel.m_fecColumns = 10;
    channel.m_tpPerIp = 6;
    IpPars got;
    ASSERT_EQ(ch.GetIpPars(&got), KVAPI_OK);
    EXPECT_EQ(got.m_Pars[KVAPI_IPPAR_PROTOCOL], KVAPI_IP_PROTO_RTP);
    EXPECT_EQ(got.m_Pars[KVAPI_IPPAR_FECNUMROWS], 5);
    EXPECT_EQ(got.m_Pars[KVAPI_IPPAR_FECNUMCOLS], 10);
    EXPECT_EQ(got.m_Pars[KVAPI_IPPAR_NUMTPPERIP], 6);
    // The card was given -1 for no video standard, while the caller gets 0 back, the value it
    // passed in.
    EXPECT_EQ(got.m_ExtraPars[KVAPI_IPPROFILE_VIDEOSTANDARD], 0);
}

TEST_F(IpInpChannelTest, ReadsTheStreamTheCardReceivesOverTheRingEnd)
{
    ASSERT_NO_FATAL_FAILURE(MakePortAdapter());
    if (IsSkipped())
        return;
    IpInpChannel ch(0);
    ASSERT_EQ(ch.Attach(m_device.Get(), true), KVAPI_OK);
    // The size is requested before SetIpPars, whose ring then has exactly these 1880 bytes. Once
    // reception is on, SetFifoSize is refused.
    ASSERT_EQ(ch.SetFifoSize(10 * 188), KVAPI_OK);
    const IpPars pars = Pars({239, 1, 2, 3}, 5000);
    ASSERT_EQ(ch.SetIpPars(&pars), KVAPI_OK);
    const int32_t id = m_card.IpRxChannel();
    ASSERT_GE(id, 0);
    EXPECT_EQ(m_card.IpRxRingSize(id), 10u * 188u);
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);

    // 40 packets are 7520 bytes, four times the ring. Indexed packets make a lost, repeated or
    // misplaced piece visible in the final comparison.
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(40);
    std::vector<uint8_t> got;
    size_t sent = 0;
    // Each turn offers at most 1316 bytes and drains what arrived, so the data fits the 1880-byte
    // ring. The second full chunk starts at 1316 and crosses the end: 564 bytes before it and 752
    // after. sent advances by what the card accepted, not by what was offered.
    while (got.size() < ts.size()) {
        const size_t chunk = std::min<size_t>(7 * 188, ts.size() - sent);
        sent += m_card.IpReceive(id, ts.data() + sent, chunk);
        int load = 0;
        ASSERT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
        ASSERT_LT(load, 10 * 188);
        std::vector<uint8_t> part(static_cast<size_t>(load));
        ASSERT_EQ(ch.Read(part.data(), load), KVAPI_OK);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, ts);
    // All data has been read by now, so asking for four more bytes must fail at once with a load
    // error.
    uint8_t extra[4];
    EXPECT_EQ(ch.Read(extra, 4), KVAPI_E_INSUF_LOAD);
}

} // namespace
