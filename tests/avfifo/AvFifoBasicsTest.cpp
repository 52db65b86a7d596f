// The parts of the media FIFOs that need no card: frame pools and queues, the time
// conversions, the link texts and network-status mapping, and the packet headers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "AvFifo.h"
#include "AvFifo/FifoSupport.h"
#include "AvFifo/St2110Raw.h"
#include "AvFifo/TxFifoImpl.h"
#include "KvDevice.h"

using namespace Kvapi;
using namespace Kvapi::AvFifo;

namespace {

// One frame serves the three Take calls, so a and b are only other names for c by the end. The
// pool counts frames it created apart from frames that are free, and Return has to recognise both
// a frame that is already free and one it never made.
TEST(AvFifoFramePool, ReusesFramesAndRefusesForeignOnes)
{
    FramePool pool(64, 16);
    FrameImpl* a = pool.Take(1000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->GetBuffer()) % 64, 0u);
    // The storage has to exceed the capacity by both constructor arguments: 1000 + 64 + 16 = 1080
    // bytes. The slack lets the buffer start be moved up to a 64-byte boundary without losing
    // capacity.
    EXPECT_GE(a->m_Storage.size(), size_t(1000 + 64 + 16));
    EXPECT_EQ(a->GetNumRows(), -1);
    const uint8_t* storage = a->m_Storage.data();
    pool.Return(a);
    // Same capacity: the same frame with the same storage.
    FrameImpl* b = pool.Take(1000);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->m_Storage.data(), storage);
    pool.Return(b);
    // New capacity: the free frame is resized.
    FrameImpl* c = pool.Take(5000);
    EXPECT_EQ(c, a);
    EXPECT_EQ(c->GetBufferSize(), 5000);
    EXPECT_GE(c->m_Storage.size(), size_t(5000 + 64 + 16));
    EXPECT_EQ(pool.FrameCount(), 1u);

    pool.Return(c);
    EXPECT_THROW(pool.Return(c), UsageError);  // already back
    FrameImpl stranger;
    EXPECT_THROW(pool.Return(&stranger), UsageError);
    // The two refused returns must not have added anything to the free list.
    EXPECT_EQ(pool.FreeCount(), 1u);
}

// The quarter is truncated: 1443 / 4 = 360. The planes take two quarters, one and one, so they
// start at 0, 720 and 1080 and end at 1440, leaving the last 3 bytes outside them.
TEST(AvFifoFramePool, PlanesSplitTheCapacity)
{
    FramePool pool(1, 0);
    FrameImpl* f = pool.Take(1443);  // q = 360
    const FrameImpl::Planes p = f->GetPlanes();
    EXPECT_EQ(p.m_Plane[0], f->GetBuffer());
    EXPECT_EQ(p.m_Plane[1], f->GetBuffer() + 720);
    EXPECT_EQ(p.m_Plane[2], f->GetBuffer() + 1080);
    EXPECT_EQ(p.m_Size[0], 720);
    EXPECT_EQ(p.m_Size[2], 360);
}

// A new queue holds four frames, so the fifth push is refused. The refusal sets a flag that
// survives a Pop and is cleared by the first TakeOverflow. With a maximum of 0 even a queue that
// has had a frame taken out refuses, and Clear drops both the remaining frames and the flag.
TEST(AvFifoFrameQueue, RefusesAtItsMaximumAndLatchesTheOverflow)
{
    FrameQueue q;
    FrameImpl f[5];
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(q.Push(&f[i]));
    EXPECT_FALSE(q.Push(&f[4]));
    EXPECT_EQ(q.Size(), 4);
    EXPECT_EQ(q.Pop(), &f[0]);
    EXPECT_TRUE(q.TakeOverflow());
    EXPECT_FALSE(q.TakeOverflow());
    q.SetMaxSize(0);
    EXPECT_FALSE(q.Push(&f[4]));
    q.Clear();
    EXPECT_TRUE(q.Empty());
    EXPECT_FALSE(q.TakeOverflow());
    EXPECT_EQ(q.Pop(), nullptr);
}

SecNsTime AvNs(uint64_t ns)
{
    SecNsTime t;
    t.SetNsUnsigned(ns);
    return t;
}

TEST(AvFifoTime, RtpTimestampsRoundTripAcrossTheWrap)
{
    EXPECT_EQ(TimeToRtpTimestamp90kHz(AvNs(1000000000ull)), 90000u);
    // The 90 kHz offset rounds a time 3/8 of a tick before a tick up to it.
    EXPECT_EQ(TimeToRtpTimestamp90kHz(AvNs(9723)), 1u);
    // At 90 kHz 9723 ns is 0.87507 of a tick and 9722 ns is 0.87498, so the result steps from 0 to
    // 1 at 7/8 of a tick.
    EXPECT_EQ(TimeToRtpTimestamp90kHz(AvNs(9722)), 0u);
    EXPECT_EQ(TimeToRtpTimestamp27MHz(AvNs(1000)), 27u);

    struct Case { uint32_t rate; };
    for (const Case c : {Case{90000}, Case{27000000}, Case{48000}}) {
        // Exact ticks 3 before and 5 after the first 32-bit wrap.
        const uint64_t cycle = 1ull << 32;
        for (const int64_t k : {int64_t(-3), int64_t(5)}) {
            // Rounded up, because a truncated time could lie just before the tick and convert to
            // the one below. At 48 kHz tick 1 is 20833.3 ns, so 20834 is used.
            const uint64_t tick = cycle + uint64_t(k);
            // The first nanosecond at or after the tick.
            const uint64_t ns = (tick * 1000000000ull + c.rate - 1) / c.rate;
            const uint32_t ts = TimeToRtpTimestamp(AvNs(ns), c.rate);
            EXPECT_EQ(ts, uint32_t(tick)) << c.rate << " " << k;
            // A reference on the other side of the wrap finds the same time.
            for (const int64_t shift : {int64_t(-2000000), int64_t(2000000)}) {
                // 2 ms is 96 ticks at 48 kHz and more at the higher rates, so it outweighs the 3
                // or 5 ticks to the wrap. One of the two references therefore lies in the other
                // 32-bit cycle, and the conversion must choose the cycle nearest to the reference.
                const SecNsTime back = RtpTimestampToTime(ts, AvNs(uint64_t(int64_t(ns) + shift)), c.rate);
                // Whole cycles and the cycle's part, each quotient truncated.
                const unsigned __int128 cycles = tick >> 32;
                const uint64_t expect =
                    uint64_t(cycles * cycle * 1000000000ull / c.rate) + uint64_t(uint32_t(tick)) * 1000000000ull / c.rate;
                EXPECT_EQ(back.ToNs(), expect) << c.rate << " " << k << " " << shift;
            }
        }
    }
    const SecNsTime near = AvNs(47722000000000ull);  // a little past 2^32 / 90000 s
    // 47722 s is 4294980000 ticks, which is 12704 past 2^32. A small value shows that the
    // timestamp has wrapped.
    const uint32_t small = TimeToRtpTimestamp90kHz(near);
    EXPECT_LT(small, 100000u);
    const SecNsTime back = RtpTimestampToTime90kHz(small, near.AddNs(1000000));
    // One 90 kHz tick lasts 11111.1 ns, so the time may come back wrong by at most one tick,
    // rounded up.
    EXPECT_LE(uint64_t(std::llabs(back.DiffNs(near))), 11112u);
}

// 1.019999999 s is just under 25.5 ticks of 40 ms and goes down to tick 25, while 1.02 s is
// exactly 25.5 and goes up to 26. At 60000/1001 a tick lasts about 16.68 ms, so 8 ms past tick 60
// is still less than half way and goes back to it.
TEST(AvFifoTime, AlignsToTheNearestTick)
{
    // 25 Hz: 40 ms ticks, half up.
    EXPECT_EQ(AlignTimeToRate(AvNs(1019999999), 25).ToNs(), 1000000000ull);
    EXPECT_EQ(AlignTimeToRate(AvNs(1020000000), 25).ToNs(), 1040000000ull);
    // 60000/1001 Hz: tick 60 is 1.001 s.
    EXPECT_EQ(AlignTimeToRate(AvNs(1001000000 + 8000000), 60000, 1001).ToNs(), 1001000000ull);
    EXPECT_THROW(AlignTimeToRate(AvNs(1), 0), std::invalid_argument);
}

TEST(AvFifoText, LinkStatusAndDriverErrorTexts)
{
    EXPECT_EQ(LinkStatusToString(0), "IP link is up and functioning correctly");
    EXPECT_EQ(LinkStatusToString(1), "Failed to resolve the destination MAC address");
    EXPECT_EQ(LinkStatusToString(2), "Network link is down");
    EXPECT_EQ(LinkStatusToString(3), "Failed to register multicast address");
    EXPECT_EQ(LinkStatusToString(4), "Network cable is disconnected or unplugged");
    EXPECT_EQ(LinkStatusToString(5), "Unknown link status");
    EXPECT_EQ(LinkStatusToString(-1), "Unknown link status");
    // The numeric result is turned into its symbolic name and appended in brackets, so callers
    // pass only the message.
    EXPECT_STREQ(DriverError("KvPcie: Attaching to pipe failed", 4098).what(),
                 "KvPcie: Attaching to pipe failed [KVAPI_E_DEV_DRIVER]");
}

// A device whose network status the test scripts.
class AvScriptedDevice : public KvDevice
{
public:
    // Keeps the arguments of the latest call, so the test can see how CheckNetworkStatus
    // translated its own.
    KVAPI_RESULT GetNetworkStatus(int port, bool ipv4, bool ipv6, int vlanId) override
    {
        m_Port = port;
        m_Ipv4 = ipv4;
        m_Ipv6 = ipv6;
        m_Vlan = vlanId;
        return m_Result;
    }
    KVAPI_RESULT m_Result = KVAPI_OK;
    int m_Port = 0, m_Vlan = 0;
    bool m_Ipv4 = false, m_Ipv6 = false;
};

TEST(AvFifoNetworkStatus, MapsEveryDeviceResult)
{
    struct Case { KVAPI_RESULT result; int status; const char* text; };
    const Case cases[] = {
        {KVAPI_OK, 0, nullptr},
        {KVAPI_E_NO_LINK, 4, nullptr},
        {0x111B, 2, nullptr},
        {KVAPI_E_DEV_DRIVER, -1, "Failed to get the network operational status. Check the KvPcie driver. [KVAPI_E_DEV_DRIVER]"},
        {KVAPI_E_NW_DRIVER, -1, "Network card not operational. Check the network driver. [KVAPI_E_NW_DRIVER]"},
        {KVAPI_E_BIND, -1, "Network card is not yet ready to operate. [KVAPI_E_BIND]"},
        {KVAPI_E_NWAP_DRIVER, -1, "Network card for the selected VLAN not operational. Check the VLAN network driver. [KVAPI_E_NWAP_DRIVER]"},
        {KVAPI_E_VLAN_NOT_FOUND, -1, "Network card for the selected VLAN not operational. Check the VLAN network driver. [KVAPI_E_VLAN_NOT_FOUND]"},
        {KVAPI_E_NO_ADAPTER_IP_ADDR, -1, "Network card does not have an IP address. [KVAPI_E_NO_ADAPTER_IP_ADDR]"},
        {KVAPI_E_NOT_SUPPORTED, -1, "Network card not operational. [KVAPI_E_NOT_SUPPORTED]"},
    };
    AvScriptedDevice device;
    for (const Case& c : cases) {
        device.m_Result = c.result;
        // A null text marks results that come back as a link status; the others must throw with
        // the full text.
        if (c.text == nullptr) {
            EXPECT_EQ(CheckNetworkStatus(device, 2, 1, 7), c.status) << c.result;
            continue;
        }
        try {
            CheckNetworkStatus(device, 2, 0, 7);
            ADD_FAILURE() << "no error for " << c.result;
        } catch (const DriverError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // These are the arguments of the last table entry, which passed 0 as the third argument: that
    // must ask for IPv4 and not IPv6.
    EXPECT_EQ(device.m_Port, 2);
    EXPECT_TRUE(device.m_Ipv4);
    EXPECT_FALSE(device.m_Ipv6);
    EXPECT_EQ(device.m_Vlan, 7);
    // Running out of memory or resources becomes std::bad_alloc, not a DriverError.
    for (const KVAPI_RESULT r : {KVAPI_E_OUT_OF_MEM, KVAPI_E_OUT_OF_RESOURCES}) {
        device.m_Result = r;
        EXPECT_THROW(CheckNetworkStatus(device, 1, 0, 0), std::bad_alloc);
    }
}

uint16_t AvBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

TEST(AvFifoHeaders, FillDescriptorEthernetIpAndUdp)
{
    TxFifo::Impl fifo;
    const uint8_t mac[6] = {2, 0x14, 0xF4, 0x5A, 1, 2};
    std::memcpy(fifo.m_Mac, mac, 6);
    fifo.m_AlignUnit = 64;
    fifo.m_Ip.DstPort = 65535;
    fifo.m_Ip.VlanPriority = 5;  // VLAN 0 with a priority still gets a tag
    fifo.m_Ip.Tos = 0xB8;
    fifo.m_Ip.Ttl = 9;
    const uint8_t dst[4] = {239, 1, 2, 3};
    std::memcpy(fifo.m_Ip.DstIp, dst, 4);
    int header = 0;
    // With a null buffer only the header size is worked out: 18 bytes in front of the frame, 14
    // Ethernet, 4 VLAN tag, 20 IPv4 and 8 UDP make 64.
    fifo.BuildHeaders(header, nullptr, 0, 0);
    EXPECT_EQ(header, 64);

    // The 0xAA filling makes the zero checks below meaningful: those bytes must really be written.
    std::vector<uint8_t> p(1600, 0xAA);
    const int rtp = 1400 - 64;
    fifo.BuildHeaders(header, p.data(), rtp, 4);
    EXPECT_EQ(AvBe16(p.data()), 0xEEEE);
    // The field counts 8-byte units whatever the alignment: 1408 / 8 = 176.
    EXPECT_EQ(p[2], 176);  // 1400 bytes in whole 64-byte units: 1408
    // A little-endian word with two fields: the low 11 bits hold the length without the 18 leading
    // bytes, 1382, and the top 5 bits an offset in 4-byte units, 48 / 4 = 12.
    const uint16_t word = uint16_t(p[3] | p[4] << 8);
    EXPECT_EQ(word & 0x7FF, 1400 - 18);
    EXPECT_EQ((word >> 11) * 4, 36 + 12);  // the IPv4 source address
    EXPECT_EQ(p[5] * 4, 56);               // the UDP header
    EXPECT_EQ(p[6], 3);
    for (int i = 7; i < 18; i++)
        EXPECT_EQ(p[size_t(i)], 0) << i;
    EXPECT_EQ(std::memcmp(&p[24], mac, 6), 0);
    EXPECT_EQ(AvBe16(&p[30]), 0x8100);
    // The priority sits in the top three bits of the tag, and the VLAN number below it stays 0.
    EXPECT_EQ(AvBe16(&p[32]), 5 << 13);
    EXPECT_EQ(AvBe16(&p[34]), 0x0800);
    EXPECT_EQ(p[36], 0x45);
    EXPECT_EQ(p[37], 0xB8);
    // The IPv4 total length counts its own 20 bytes, 8 of UDP and the 1336 that follow.
    EXPECT_EQ(AvBe16(&p[38]), rtp + 28);
    EXPECT_EQ(AvBe16(&p[42]), 0x4000);
    EXPECT_EQ(p[44], 9);
    EXPECT_EQ(p[45], 17);
    EXPECT_EQ(std::memcmp(&p[52], dst, 4), 0);
    EXPECT_EQ(AvBe16(&p[58]), 3);  // 65535 + 4 wraps
    EXPECT_EQ(AvBe16(&p[60]), rtp + 8);
    EXPECT_EQ(AvBe16(&p[62]), 0);
    // The identification counter moves per packet.
    const uint16_t id = AvBe16(&p[40]);
    fifo.BuildHeaders(header, p.data(), rtp, 0);
    // The cast lets the comparison hold when the counter goes from 65535 to 0.
    EXPECT_EQ(AvBe16(&p[40]), uint16_t(id + 1));

    // IPv6 without VLAN: traffic class split over the first two bytes.
    fifo.m_Ip.IpVersion = 1;
    fifo.m_Ip.VlanPriority = 0;
    fifo.m_AlignUnit = 8;
    // Without the tag the IP header starts at 32, and 40 bytes of IPv6 and 8 of UDP bring the
    // headers to 80. The source address is then at 40 and the UDP header at 72.
    fifo.BuildHeaders(header, p.data(), 100, 2);
    EXPECT_EQ(header, 80);
    EXPECT_EQ(p[6], 5);
    EXPECT_EQ(AvBe16(&p[30]), 0x86DD);
    // Version 6 fills the high half of the first byte; 0xB8 is split into 0xB after it and 0x8 at
    // the top of the next.
    EXPECT_EQ(p[32], 0x6B);
    EXPECT_EQ(p[33], 0x80);
    EXPECT_EQ(AvBe16(&p[36]), 108);
    EXPECT_EQ(p[39], 9);
    EXPECT_EQ(((p[3] | p[4] << 8) >> 11) * 4, 40);
    EXPECT_EQ(p[5] * 4, 72);
    // 180 bytes round up to 23 units of 8, which is 184 bytes.
    EXPECT_EQ(p[2], (80 + 100 + 7) / 8);
}

TEST(AvFifoRaw, ChecksTheRateAndSizesTheBuffer)
{
    try {
        St2110::RawTx bad(RawPars{0, 0}, 1, 0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid MaxRate: 0. Expected: > 0");
    }
    EXPECT_THROW(St2110::RawRx(RawPars{1, -5}, 1, 0), std::invalid_argument);
    // 86016 is 21 whole pages of 4096 bytes. The receiver below must arrive at the same size from
    // its own parameters.
    EXPECT_EQ(St2110::RawSharedBufferSize(1000000), 86016);
    St2110::RawRx rx(RawPars{0, 1000000}, 1, 0);
    EXPECT_EQ(rx.GetDefaultSharedBufferSize(), 86016);
}

} // namespace
