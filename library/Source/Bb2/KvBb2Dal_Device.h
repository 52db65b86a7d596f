#pragma once

#include "Bb2/IKvDal.h"

namespace Kvapi {

class KvBb2Dal_Device : public KvDal_Device
{
public:
    /// Sent with every exclusive-access request so the driver can tell the library's claims.
    static constexpr int64_t RequesterKey = 0x4B76426232414343;  // "KvBb2ACC"
    static constexpr int MaxLedEntries = 16;

    explicit KvBb2Dal_Device(IXpDriver& driver) : m_driver(driver) {}

    KVAPI_RESULT GetDeviceList(std::vector<KvBb2DeviceListEntry>& list) override;
    /// The category becomes 1 only for a device on USB; any other category gives
    /// KVAPI_E_DEV_DRIVER with the fields up to the firmware version filled.
    KVAPI_RESULT GetDeviceInfo(KvBb2DeviceInfo& info) override;
    KVAPI_RESULT GetTemperatureInfo(KvBb2TemperatureInfo& info) override;
    KVAPI_RESULT ReleaseExclusiveAccess(int blockInstance) override;
    KVAPI_RESULT ExclusiveAccess(int subCommand, int blockInstance) override;
    KVAPI_RESULT ReadItem(int item, std::vector<uint8_t>& bytes) override;
    KVAPI_RESULT ReadSubDeviceBlock(const KvBb2DeviceListEntry& entry,
                                    std::vector<uint8_t>& bytes) override;
    /// More than 16 entries: KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SetLeds(const std::vector<KvBb2LedEntry>& entries) override;
    KVAPI_RESULT SendCommand11(int value) override;

private:
    IXpDriver& m_driver;
};

} // namespace Kvapi
