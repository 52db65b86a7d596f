// The HAL of a classic card made of several sub-devices, each a card-driver node of its
// own: one KvaHal per sub-device behind one card port map. Operations go to the sub-device
// that owns the port concerned, to the first sub-device, or to all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Device/Hal/IKvaHal.h"
#include "Device/Hal/KvHal.h"
#include "Device/Kva/KvaHal.h"
#include "Device/Kva/KvaMultiHalRoutes.h"

namespace Kvapi {

class KvaMultiHal : public KvHal, public IKvaHal
{
public:
    /// Sub-device indices and card ports a driver may report; more is a driver fault.
    static constexpr int MaxSubDevices = 50;
    static constexpr int MaxCardPorts = 1024;

    /// Where a card port lives: its sub-device and its 0-based port there.
    struct PortRoute
    {
        int32_t m_SubDvcIndex = 0;
        int32_t m_SubDvcPort = 0;
    };

    KvaMultiHal() = default;
    ~KvaMultiHal() override;
    KvaMultiHal(const KvaMultiHal&) = delete;
    KvaMultiHal& operator=(const KvaMultiHal&) = delete;

    /// Attaches one KvaHal per node (the card's first sub-device first) and builds the
    /// card's port map from the first sub-device's "SUBDVC_PORT_MAP".
    KVAPI_RESULT AttachSubDevices(const std::vector<int>& nodes);

    const std::vector<PortRoute>& PortMap() const { return m_PortMap; }
    /// The sub-device HAL at an index; null where the sub-device is missing.
    IKvHal* SubDevice(int index) const;
    int OwnPort() const { return m_OwnPort; }
    int CardTypeNumber() const { return m_CardType; }

    // IKvHal and IKvHalInt.
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags) override;
    KVAPI_RESULT DetachDevice() override;
    KVAPI_RESULT GetDeviceNodeNames(std::vector<std::string>* names) override;
    KVAPI_RESULT I2cLock(int timeoutMs) override;
    KVAPI_RESULT I2cUnlock() override;
    KVAPI_RESULT GetIoConfig(IoConfigRecord* records, int count) override;
    KVAPI_RESULT SetIoConfig(const IoConfigRecord* records, int count) override;
    KVAPI_RESULT GetPropertyValue(const char* name, const KvHalPropKey& key, int kind,
                                  int64_t* value) override;
    KVAPI_RESULT GetPropertyStr(const char* name, const KvHalPropKey& key, char* buffer,
                                int* length) override;
    KVAPI_RESULT GetTableProperty(const KvHalPropKey& key, const char* name, int capacity,
                                  KvTableEntry* entries, int* count) override;
    int GetVpdMaxItemSize() override;
    int GetVpdMaxLongItemSize() override;
    KVAPI_RESULT RegisterEvents(int mask) override;
    KVAPI_RESULT UnregisterEvents() override;
    /// One per sub-device index; a missing sub-device answers KVAPI_E_NO_SUCH_DEVICE.
    int NumEventChannels() override { return static_cast<int>(m_Subs.size()); }
    KVAPI_RESULT ExclusiveAccess(int kind, int value) override;

    // Forwarded to one sub-device, one table per route.
#define KVA_MULTI_DECLARE(name, params, ...) KVAPI_RESULT name params override;
    KVA_MULTI_OWN_PORT_OPS(KVA_MULTI_DECLARE)
    KVA_MULTI_FIRST_OPS(KVA_MULTI_DECLARE)
    KVA_MULTI_PORT_OPS(KVA_MULTI_DECLARE)
    KVA_MULTI_FAILSAFE_PORT_OPS(KVA_MULTI_DECLARE)
    KVA_MULTI_REQUEST_OPS(KVA_MULTI_DECLARE)
    KVA_MULTI_SUB_DEVICE_OPS(KVA_MULTI_DECLARE)
#undef KVA_MULTI_DECLARE

    // IKvHal: requests go to the sub-device their tag names (the wait to the first).
    KVAPI_RESULT DecodeEventRequest(IXpAsyncIoCtl* request, int* type, int* value,
                                    int* extra) override;
    KVAPI_RESULT WaitAnyAsyncRequest(const std::vector<IXpAsyncIoCtl*>& requests,
                                     int* index) override;
    // IKvHal: refused here although the base builds them from the own port's registers;
    // every other operation the card lacks keeps the base's refusal.
    KVAPI_RESULT GetModReg32Bit0(int* value) override;
    KVAPI_RESULT SetModReg32Bit0(int value) override;

    // IKvaHal.
    KVAPI_RESULT GetNumSubDevices(int* count) override;
    KVAPI_RESULT AllSubDevicesPresent(int* present) override;
    KVAPI_RESULT ClearCounterRegister() override;
    KVAPI_RESULT GetSecondDriverVersion(int* major, int* minor, int* patch,
                                        int* build) override;
    KVAPI_RESULT GetPortTiming(KvaPortTiming* timing) override;
    KVAPI_RESULT SetPortTiming(const KvaPortTiming& timing) override;
    KVAPI_RESULT SetDevValue() override;
    KVAPI_RESULT SetDevValuePort(int port) override;
    KVAPI_RESULT GetDmaByteCount(uint32_t* count) override;
    KVAPI_RESULT PortStdAccess(int kind, int value) override;
    KVAPI_RESULT GetPortStd(int* vidStd) override;
    KVAPI_RESULT SetPortStd(int vidStd) override;
    KVAPI_RESULT GetPortStdValue(uint32_t* value) override;
    KVAPI_RESULT SetPortStdValue(int value) override;
    KVAPI_RESULT GetPortModes(int port, std::vector<int>* modes) override;
    KVAPI_RESULT SetPortModes(int port, const std::vector<int>& modes) override;
    KVAPI_RESULT GetPortTable(int port, std::vector<KvaPortTableEntry>* table) override;
    KVAPI_RESULT DmaQuery(int port, uint8_t out[8], int value) override;
    KVAPI_RESULT DmaSetValueE(int value) override;
    KVAPI_RESULT ReadDeviceLog(int value, uint8_t* buffer, int bufferSize,
                               int* length) override;
    KVAPI_RESULT SetTxSyncMode(const std::vector<int>& ports, int mode) override;

private:
    KVAPI_RESULT Attached() const;
    KVAPI_RESULT First(KvaHal** sub) const;
    /// A card port (-1: the first sub-device) to its sub-device and sub-device port.
    KVAPI_RESULT Route(int port, KvaHal** sub, int* subPort) const;
    KVAPI_RESULT OwnPort(KvaHal** sub) const;
    /// An operation on the first sub-device, or on the one the own port selects.
    template <typename Op>
    KVAPI_RESULT OnFirst(Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = First(&sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    template <typename Op>
    KVAPI_RESULT OnOwnPort(Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = OwnPort(&sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    /// An operation on the sub-device a request record's tag names.
    template <typename Op>
    KVAPI_RESULT OnRequest(const IXpAsyncIoCtl* request, KVAPI_RESULT missing, Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = RequestSubDevice(request, missing, &sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    /// An operation on a card port argument's sub-device, given its port there.
    template <typename Op>
    KVAPI_RESULT OnPort(int port, Op op) const
    {
        KvaHal* sub = nullptr;
        int subPort = -1;
        const KVAPI_RESULT r = Route(port, &sub, &subPort);
        return r != KVAPI_OK ? r : op(*sub, subPort);
    }
    /// An operation on the sub-device an index argument names; -1 means 0 unless strict.
    template <typename Op>
    KVAPI_RESULT OnSubDevice(int index, bool strict, Op op) const
    {
        KvaHal* sub = nullptr;
        const KVAPI_RESULT r = SubDeviceArgument(index, strict, &sub);
        return r != KVAPI_OK ? r : op(*sub);
    }
    /// An operation on the sub-device of a card port's failsafe, given its own port.
    template <typename Op>
    KVAPI_RESULT OnFailsafePort(int port, Op op) const
    {
        KvaHal* sub = nullptr;
        int subPort = -1;
        const KVAPI_RESULT r = FailsafePort(port, &sub, &subPort);
        return r != KVAPI_OK ? r : op(*sub, subPort);
    }
    /// A card port argument, or the own port's sub-device for -1.
    KVAPI_RESULT FailsafePort(int port, KvaHal** sub, int* subPort) const;
    /// A sub-device index argument; -1 means 0 unless strict.
    KVAPI_RESULT SubDeviceArgument(int index, bool strict, KvaHal** sub) const;
    /// The sub-device a request record names by its tag.
    KVAPI_RESULT RequestSubDevice(const IXpAsyncIoCtl* request, KVAPI_RESULT missing,
                                  KvaHal** sub) const;
    /// The 0-based card port of a sub-device's port; -1 when the card has none.
    int CardPort(int subDvcIndex, int subDvcPort) const;
    KvHalPropKey PortKey(const KvHalPropKey& key) const;

    std::vector<std::unique_ptr<KvaHal>> m_Subs;
    std::vector<PortRoute> m_PortMap;
    int32_t m_CardType = -1;
    int32_t m_OwnPort = -1;
};

} // namespace Kvapi
