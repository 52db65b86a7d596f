// Lists the network devices: from the local network-device service's list, or, when that
// service cannot be reached, by a WS-Discovery probe out of every multicast interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

struct KveDeviceInfo;

class KveEnum
{
public:
    /// The message counter of a scan's first probe.
    static constexpr int32_t FirstMessageCounter = 0xD0;
    static constexpr int ReceiveTimeoutMs = 1000;
    /// Bounds of one interface's collection: socket errors in a row, and the whole time
    /// (a network that keeps sending invalid datagrams).
    static constexpr int MaxSocketErrors = 16;
    static constexpr int CollectLimitMs = 10000;

    virtual ~KveEnum() = default;

    /// count: the capacity of entries on entry, the records written on return.
    /// KVAPI_E_NOT_FOUND when the host's interfaces cannot be listed.
    static KVAPI_RESULT Scan(KveDeviceInfo* entries, int* count, uint8_t refresh);

    bool Enumerate(KveDeviceInfo* entries, int* count, uint8_t refresh);
    /// False, count unchanged, when the probe cannot be sent.
    bool ProbeInterface(KveDeviceInfo* entries, int* count, const uint8_t* interfaceIp);
    /// "%08x-%04x-%04x%02x": seconds, low and high tick halves, the counter; advances it.
    void MakeMessageId(char* buffer, size_t size);

    /// Tests shorten the collection; 0 restores the production values.
    static void SetCollectTimesForTest(int receiveTimeoutMs, int limitMs);

private:
    int32_t m_MessageCounter = FirstMessageCounter;
};

} // namespace Kvapi
