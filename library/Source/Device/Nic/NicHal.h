// The HAL of a local network adapter used as a device: a UDP socket bound to the adapter,
// through which the adapter's input and output channels receive and send.
#pragma once

#include <cstdint>
#include <memory>

#include "Device/Hal/KvHal.h"
#include "KvapiIpPars.h"
#include "Xp/Net/IXpSocket.h"

namespace Kvapi {


/// The identity of one adapter, or of the pseudo adapter "Any local NIC".
struct NicInfo
{
    int32_t m_TypeNumber = 0;
    int32_t m_Flags = 0;  ///< 2 for the pseudo adapter
    uint64_t m_Serial = 0;
    uint8_t m_Ipv4[4] = {};
    uint8_t m_Ipv6[3][16] = {};
    uint8_t m_Mac[6] = {};
    int32_t m_AdapterIndex = 0;
};

/// The serial number of an adapter: its MAC as a 48-bit number plus 2^62, XOR the name's
/// hash shifted by 24.
uint64_t NicSerialFromHash(uint32_t hash, const uint8_t mac[6]);
uint64_t NicSerialFromMac(const char* adapterName, const uint8_t mac[6]);

class INicHal
{
public:
    virtual ~INicHal() = default;
    virtual KVAPI_RESULT JoinMulticast(const IpPars& pars) = 0;
    virtual KVAPI_RESULT LeaveMulticast(const IpPars& pars) = 0;
    virtual KVAPI_RESULT GetNicInfo(NicInfo* info) = 0;
    virtual KVAPI_RESULT OpenTxSocket(int channel, const IpPars& pars) = 0;
    /// *count is the datagram's length; 0 when nothing came within the time-out.
    virtual KVAPI_RESULT Receive(uint8_t* buffer, int length, int* count, int timeoutMs) = 0;
    virtual KVAPI_RESULT Send(const uint8_t* buffer, int length, int timeoutMs) = 0;
};

class NicHal : public KvHal, public INicHal
{
public:
    static constexpr int32_t TypeNumber = 858;
    static constexpr const char* PseudoAdapterName = "Any local NIC";

    NicHal() = default;
    explicit NicHal(const NicInfo& info) : m_Info(info) {}
    ~NicHal() override;

    // IKvHal
    KVAPI_RESULT CreateChannelHal(std::unique_ptr<IKvHal>* hal, int port, uint8_t flags) override;
    /// The adapter-th Ethernet adapter that is not one of the maker's own devices; the
    /// pseudo adapter comes after the real ones.
    KVAPI_RESULT AttachDevice(int adapter, int port, uint8_t flags) override;
    KVAPI_RESULT DetachDevice() override;
    KVAPI_RESULT GetRefClkCnt(uint32_t* count) override;
    KVAPI_RESULT GetRefClkCnt64(uint64_t* count) override;
    KVAPI_RESULT GetPropertyValue(const char* name, const KvHalPropKey& key, int valueKind,
                                  int64_t* value) override;
    int GetVpdMaxItemSize() override { return 0; }
    int GetVpdMaxLongItemSize() override { return 0; }
    KVAPI_RESULT GetSpectrum(DemodScanCallback callback, void* user, int value, int64_t startHz,
                             int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT DemodSvcCommand51() override;
    KVAPI_RESULT StartBlindScan(DemodScanCallback callback, void* user, const KvDemodPars& pars,
                                int64_t stepHz, int64_t startHz, int64_t endHz) override;
    KVAPI_RESULT DemodSvcQuery20(int value) override;
    KVAPI_RESULT StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                   int64_t startHz, int64_t endHz, int64_t stepHz) override;
    KVAPI_RESULT DemodSvcCommand53() override;
    KVAPI_RESULT GetModReg32Bit0(int* value) override;
    KVAPI_RESULT SetModReg32Bit0(int value) override;
    KVAPI_RESULT GetModReg84Lo(int* value) override;
    KVAPI_RESULT SetModReg84Lo(int value) override;
    /// The six bytes of the adapter's MAC; port 0 only.
    KVAPI_RESULT GetMacAddress(int port, uint8_t* mac) override;
    /// Opens the receive socket, bound to the group for a multicast address.
    KVAPI_RESULT IpRxSetIpPars(int channel, const IpPars& pars) override;

    // INicHal
    KVAPI_RESULT JoinMulticast(const IpPars& pars) override;
    KVAPI_RESULT LeaveMulticast(const IpPars& pars) override;
    KVAPI_RESULT GetNicInfo(NicInfo* info) override;
    KVAPI_RESULT OpenTxSocket(int channel, const IpPars& pars) override;
    KVAPI_RESULT Receive(uint8_t* buffer, int length, int* count, int timeoutMs) override;
    KVAPI_RESULT Send(const uint8_t* buffer, int length, int timeoutMs) override;

    /// KVAPI_E_INTERNAL while a socket is open.
    KVAPI_RESULT CheckNoSocket() const;
    /// Whether any adapter with an address of the family has its link up.
    KVAPI_RESULT FindLinkedAdapter(bool ipv6, const IpPars& pars);

private:
    /// A new UDP socket of the family with address reuse on, replacing any open one.
    KVAPI_RESULT OpenSocket(bool ipv6);
    void CloseSocket();

    std::unique_ptr<IXpSocket> m_Socket;
    NicInfo m_Info;
};

} // namespace Kvapi
