// A device attached through a USB-to-UART bridge ("/dev/KvaNova<N>"): it reports its AGC
// and temperatures in status lines and takes two attenuation settings. While attached, a
// worker thread owns the serial line; setters record the value the worker sends next.
#pragma once

#include <cstdint>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

class KvaNovaUart;

struct KvaNovaDeviceEntry
{
    int64_t m_Id = -1;  ///< the scan has no source for it
    std::string m_Node;
};

class KvKvaNovaDevice
{
public:
    static constexpr int MaxNodeCount = 50;

    KvKvaNovaDevice();
    virtual ~KvKvaNovaDevice();
    KvKvaNovaDevice(const KvKvaNovaDevice&) = delete;
    KvKvaNovaDevice& operator=(const KvKvaNovaDevice&) = delete;

    /// The nodes that open; *count is the full number. KVAPI_E_NO_DEVICE when none,
    /// KVAPI_E_BUF_TOO_SMALL when more than maxEntries.
    static KVAPI_RESULT Scan(int maxEntries, int* count, KvaNovaDeviceEntry* entries);

    /// The first scanned entry with the identifier; KVAPI_E_NOT_FOUND when none.
    KVAPI_RESULT AttachById(int64_t id);
    KVAPI_RESULT Attach(const KvaNovaDeviceEntry& entry);
    KVAPI_RESULT Detach();
    bool IsAttached() const;

    /// The last reported values; -1 until the first status line after the attach.
    KVAPI_RESULT GetAgc(int* agc);
    KVAPI_RESULT GetTemperature(int* temperature);
    KVAPI_RESULT GetTempDetail(int* detail);
    KVAPI_RESULT GetId(int64_t* id);
    KVAPI_RESULT SetAttnFreq(int value);
    KVAPI_RESULT SetAttnOutput(int value);

private:
    KvaNovaUart* m_Uart = nullptr;
};

} // namespace Kvapi
