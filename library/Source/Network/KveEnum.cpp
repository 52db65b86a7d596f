/*
 * Fills a caller's array with the network devices that can be found. Enumerate first asks the
 * local service's list and takes that answer as final; only when the list cannot be opened does it
 * probe each adapter in turn, appending the answers and then removing duplicates. The collection
 * times are process-wide atomics, so a change by the test hook applies to scans on any thread.
 */
#include "Network/KveEnum.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "Network/KveListEnum.h"
#include "Network/KveProbe.h"
#include "Rpc/KveDeviceInfo.h"
#include "Xp/Net/IXpNetwork.h"
#include "Xp/Xp.h"
#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

std::atomic<int> g_kveReceiveTimeoutMs{KveEnum::ReceiveTimeoutMs};
std::atomic<int> g_kveCollectLimitMs{KveEnum::CollectLimitMs};

bool KveSameDevice(const KveDeviceInfo& a, const KveDeviceInfo& b)
{
    // Both addresses must agree, so one MAC address seen under two IP addresses counts as two
    // devices.
    return std::memcmp(a.m_Ip, b.m_Ip, 4) == 0 && std::memcmp(a.m_Mac, b.m_Mac, 6) == 0;
}

} // namespace

void KveEnum::SetCollectTimesForTest(int receiveTimeoutMs, int limitMs)
{
    g_kveReceiveTimeoutMs = receiveTimeoutMs > 0 ? receiveTimeoutMs : ReceiveTimeoutMs;
    g_kveCollectLimitMs = limitMs > 0 ? limitMs : CollectLimitMs;
}

KVAPI_RESULT KveEnum::Scan(KveDeviceInfo* entries, int* count, uint8_t refresh)
{
    // A new object for each scan restarts the message counter at FirstMessageCounter.
    KveEnum enumerator;
    return enumerator.Enumerate(entries, count, refresh) ? KVAPI_OK : KVAPI_E_NOT_FOUND;
}

bool KveEnum::Enumerate(KveDeviceInfo* entries, int* count, uint8_t refresh)
{
    const int capacity = *count;
    *count = 0;
    if (capacity <= 0)
        return true;
    {
        KvapiService::KveListEnum list;
        // An open list that turns out empty still ends the scan with zero devices, without
        // probing.
        if (list.Open(refresh != 0)) {
            list.Rewind();
            int copied = 0;
            while (copied < capacity && list.Next(&entries[copied]))
                copied++;
            list.Close();
            *count = copied;
            return true;
        }
    }

    std::vector<AdapterEntry> adapters(static_cast<size_t>(capacity));
    int listed = 0;
    if (Xp::Instance().EnumAdapters(capacity, &listed, adapters.data()) != KVAPI_OK)
        return false;
    int found = 0;
    for (int i = 0; i < listed; i++) {
        const int room = capacity - found;
        if (room <= 0)
            break;
        uint8_t ip[4];
        std::memcpy(ip, &adapters[static_cast<size_t>(i)].m_Ipv4, 4);
        // In: the room left in the array; out: the records added. An interface whose probe cannot
        // be sent is skipped.
        int written = room;
        if (ProbeInterface(entries + found, &written, ip))
            found += written;
    }
    // The same device answering on two interfaces is listed once; with one interface
    // every answer counts.
    if (listed > 1) {
        for (int i = 0; i < found; i++) {
            // j stays put after a removal because the next record has moved into its place: in A B
            // A C, removing index 2 brings C there, and C is compared next.
            for (int j = i + 1; j < found;) {
                if (KveSameDevice(entries[i], entries[j])) {
                    std::memmove(entries + j, entries + j + 1,
                                 sizeof(KveDeviceInfo) * static_cast<size_t>(found - j - 1));
                    found--;
                } else {
                    j++;
                }
            }
        }
    }
    *count = found;
    return true;
}

bool KveEnum::ProbeInterface(KveDeviceInfo* entries, int* count, const uint8_t* interfaceIp)
{
    KveProbe probe(interfaceIp, g_kveReceiveTimeoutMs);
    char messageId[50];
    MakeMessageId(messageId, sizeof messageId);
    if (probe.Send(messageId) != 0)
        return false;
    const int room = *count;
    int written = 0;
    int socketErrors = 0;
    const uint32_t begin = XpGetTickCount();
    while (written < room) {
        // The unsigned difference survives a tick counter wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        // The limit is tested between receives, so one already waiting can overrun it.
        if (static_cast<int>(XpGetTickCount() - begin) >= g_kveCollectLimitMs)
            break;
        const KveProbe::Answer answer = probe.Receive(&entries[written]);
        if (answer == KveProbe::Answer::Timeout)
            break;
        if (answer == KveProbe::Answer::SocketError) {
            if (++socketErrors >= MaxSocketErrors)
                break;
            continue;
        }
        // Any datagram that arrives ends a run of socket errors. An answer that is not a device
        // leaves written alone, so the next one reuses the same slot.
        socketErrors = 0;
        if (answer == KveProbe::Answer::Device)
            written++;
    }
    *count = written;
    return true;
}

void KveEnum::MakeMessageId(char* buffer, size_t size)
{
    const uint32_t ticks = XpGetTickCount();
    // Ticks 0x00012345 and counter 0xD0 give "2345-0001d0" after the seconds. The counter keeps
    // ids apart when two interfaces are probed within the same tick.
    XpSnprintf(buffer, size, "%08x-%04x-%04x%02x", static_cast<uint32_t>(std::time(nullptr)),
               ticks & 0xFFFFu, ticks >> 16, static_cast<unsigned>(m_MessageCounter));
    m_MessageCounter++;
}

} // namespace Kvapi
