// The free functions of the media FIFOs and the network check both FIFOs start with.
#include <new>
#include <stdexcept>

#include "AvFifo.h"
#include "AvFifo/FifoSupport.h"
#include "Common/UInt128.h"
#include "KvDevice.h"

namespace Kvapi::AvFifo {

namespace {

constexpr uint64_t kAvFifoNsPerSecond = 1000000000ull;
constexpr uint64_t kAvFifoRtpCycle = 1ull << 32;

} // namespace

// Turns a time into clock ticks and keeps the low 32 bits, so the result wraps; at 90 kHz that
// happens about every 47,721 seconds.
uint32_t TimeToRtpTimestamp(const SecNsTime& time, uint32_t clockRate)
{
    // Adding half of the divisor rounds to the nearest tick. At 90 kHz the smaller addend rounds
    // up only from 0.875 of a tick: 10,000 ns is 0.9 ticks and gives 1, 9,000 ns is 0.81 and gives
    // 0.
    const UInt128 half = clockRate == 90000 ? 125000000ull : 500000000ull;
    const UInt128 ticks = (UInt128(time.ToNs()) * UInt128(clockRate) + half) / UInt128(kAvFifoNsPerSecond);
    return uint32_t(ticks.Lower());
}

uint32_t TimeToRtpTimestamp90kHz(const SecNsTime& time) { return TimeToRtpTimestamp(time, 90000); }

uint32_t TimeToRtpTimestamp27MHz(const SecNsTime& time) { return TimeToRtpTimestamp(time, 27000000); }

SecNsTime RtpTimestampToTime(uint32_t timestamp, const SecNsTime& reference, uint32_t clockRate)
{
    if (clockRate == 0)
        throw std::invalid_argument("RtpTimestampToTime(): clock rate must be greater than 0");
    const UInt128 r = clockRate;
    // The timestamp lacks the number of wraps, so that is taken from the reference. If the two lie
    // more than half a cycle apart, a wrap fell between them: with a reference at tick 10,
    // timestamp 0xFFFFFFF0 belongs to the cycle before.
    int64_t cycles =
        int64_t((UInt128(reference.ToNs()) * r / (UInt128(kAvFifoNsPerSecond) * UInt128(kAvFifoRtpCycle))).Lower());
    const int64_t diff = int64_t(timestamp) - int64_t(TimeToRtpTimestamp(reference, clockRate));
    if (diff > 0x7FFFFFFF)
        cycles--;
    else if (diff < -0x7FFFFFFF)
        cycles++;
    // This fits in 64 bits, as the product stays below 2^32 times 10^9.
    const uint64_t inCycle = uint64_t(timestamp) * kAvFifoNsPerSecond / clockRate;
    SecNsTime out;
    // A timestamp from before the first cycle gives a negative time, counted back from zero.
    if (cycles < 0) {
        const uint64_t cycleNs = (UInt128(kAvFifoRtpCycle) * UInt128(kAvFifoNsPerSecond) / r).Lower();
        out.SetNs(int64_t(inCycle) - int64_t(cycleNs));
        return out;
    }
    const UInt128 base = UInt128(uint64_t(cycles)) * UInt128(kAvFifoRtpCycle) * UInt128(kAvFifoNsPerSecond) / r;
    const UInt128 total = base + UInt128(inCycle);
    out.SetNsUnsigned(total.Upper() != 0 ? SecNsTime::kMaxNs : total.Lower());
    return out;
}

SecNsTime RtpTimestampToTime90kHz(uint32_t timestamp, const SecNsTime& reference)
{
    return RtpTimestampToTime(timestamp, reference, 90000);
}

SecNsTime AlignTimeToRate(const SecNsTime& time, uint32_t num, uint32_t den)
{
    if (num == 0 || den == 0)
        throw std::invalid_argument("AlignTimeToRate(): rate must be greater than 0");
    const UInt128 n = num, d = den, s = kAvFifoNsPerSecond;
    // Finds the nearest whole period k, then converts k back to nanoseconds with rounding. At
    // 30000/1001, a time of 100,000,000 ns gives k = 3 and comes out as 100,100,000 ns.
    const UInt128 k = (UInt128(time.ToNs()) * n + d * s / UInt128(2u)) / (d * s);
    const UInt128 ns = (k * s * d + n / UInt128(2u)) / n;
    SecNsTime out;
    out.SetNsUnsigned(ns.Lower());
    return out;
}

std::string LinkStatusToString(int linkStatus)
{
    switch (linkStatus) {
    case 0: return "IP link is up and functioning correctly";
    case 1: return "Failed to resolve the destination MAC address";
    case 2: return "Network link is down";
    case 3: return "Failed to register multicast address";
    case 4: return "Network cable is disconnected or unplugged";
    default: return "Unknown link status";
    }
}

// Link conditions come back as a status, while other failures throw: std::bad_alloc for memory or
// resources, DriverError for the rest. An ipVersion other than 0 or 1 sets neither protocol flag.
int CheckNetworkStatus(KvDevice& device, int port, int ipVersion, int vlanId)
{
    const KVAPI_RESULT r = device.GetNetworkStatus(port, ipVersion == 0, ipVersion == 1, vlanId);
    switch (r) {
    case KVAPI_OK: return kLinkUp;
    case KVAPI_E_NO_LINK: return kLinkNoCable;
    case kNetworkLinkDownResult: return kLinkDown;
    case KVAPI_E_DEV_DRIVER:
        throw DriverError("Failed to get the network operational status. Check the KvPcie driver.", r);
    case KVAPI_E_OUT_OF_MEM:
    case KVAPI_E_OUT_OF_RESOURCES: throw std::bad_alloc();
    case KVAPI_E_NW_DRIVER: throw DriverError("Network card not operational. Check the network driver.", r);
    case KVAPI_E_BIND: throw DriverError("Network card is not yet ready to operate.", r);
    case KVAPI_E_NWAP_DRIVER:
    case KVAPI_E_VLAN_NOT_FOUND:
        throw DriverError("Network card for the selected VLAN not operational. Check the VLAN network driver.", r);
    case KVAPI_E_NO_ADAPTER_IP_ADDR: throw DriverError("Network card does not have an IP address.", r);
    default: throw DriverError("Network card not operational.", r);
    }
}

} // namespace Kvapi::AvFifo
