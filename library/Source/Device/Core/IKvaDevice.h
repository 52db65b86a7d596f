// What the public device asks of a card of either PCI driver (classic and new PCIe): PCI
// identity, genlock, network port speed and link, reference clock and time of day; and the
// classic card's internal operations.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/SecNsTime.h"
#include "KvapiResult.h"

namespace Kvapi {

struct PciIdentity
{
    uint16_t m_DeviceId = 0;
    uint16_t m_VendorId = 0;
    uint16_t m_SubsystemId = 0;
    uint16_t m_SubsystemVendorId = 0;
    int32_t m_PciBus = 0;
    int32_t m_PciSlot = 0;
};

struct GenlockStatusRecord
{
    int32_t m_State = 0;  ///< 1 to 3
    int32_t m_VidStd = 0;
    int32_t m_Word2 = -1;
    int32_t m_Word3 = 0;  ///< left as the caller passed it
    SecNsTime m_Time;
    int32_t m_Last = 0;
};

/// One genlock reference of a card of the new PCIe driver; frequencies in MHz.
struct KvGenlockRef
{
    int32_t m_Id = 0;
    int32_t m_ClockKind = 0;  ///< 0 fractional clock, 1 non-fractional clock
    double m_FreqA = 0;
    double m_FreqB = 0;
    double m_FreqC = 0;
    std::vector<int32_t> m_OutputPorts;  ///< 1-based
};

struct KvTodClockStatus;

class IKvaDevice
{
public:
    virtual ~IKvaDevice() = default;
    virtual KVAPI_RESULT GetPciIds(PciIdentity* ids) = 0;
    virtual KVAPI_RESULT GetGenlockStatus(GenlockStatusRecord* status) = 0;
    virtual KVAPI_RESULT GetNwSpeed(int port, uint8_t* flag, int* speed) = 0;
    /// The link state of a network port (0-based) and whether its link is up.
    virtual KVAPI_RESULT GetNwLinkStatus(int port, int* state, bool* up) = 0;
    virtual KVAPI_RESULT GetRefClkCnt(uint32_t* count) = 0;
    virtual KVAPI_RESULT GetRefClkCnt64(uint64_t* count) = 0;
    virtual KVAPI_RESULT GetTime(SecNsTime* time) = 0;
    virtual KVAPI_RESULT GetTodClockState(KvTodClockStatus* state) = 0;
    virtual KVAPI_RESULT GetGenlockRefFreq(int index, double* mhz) = 0;
    virtual KVAPI_RESULT GetGenlockRefs(std::vector<KvGenlockRef>* refs) = 0;
    virtual KVAPI_RESULT GetLoopStatus(uint8_t* flagA, int* flagB, uint32_t* status) = 0;
    virtual KVAPI_RESULT SetNwSpeed(int port, uint8_t flag, int speed) = 0;
    virtual KVAPI_RESULT SetGenlock(uint8_t enable, int value) = 0;
    virtual KVAPI_RESULT SetGenlockRefFreq(int index, double mhz) = 0;
};

class IKvaDeviceInt
{
public:
    virtual ~IKvaDeviceInt() = default;
    virtual KVAPI_RESULT DevDataRead(int value, uint8_t* buffer, int* length, int extra) = 0;
    virtual KVAPI_RESULT GetRefClkCntAddress(volatile uint32_t** address) = 0;
    virtual KVAPI_RESULT GetDmaRecord(int value, struct KvaDmaRecord* record) = 0;
    virtual KVAPI_RESULT GetBlockTransferStatus(uint32_t* mask) = 0;
    virtual KVAPI_RESULT SetupBlockTransfer(int offset, uint32_t mask, int count) = 0;
    virtual KVAPI_RESULT RunBlockTransfer(int timeoutMs) = 0;
    /// -1 waits without a limit.
    virtual KVAPI_RESULT WaitBlockTransfer(int timeoutMs) = 0;
    virtual KVAPI_RESULT SetPowerMode(uint8_t mode) = 0;
};

} // namespace Kvapi
