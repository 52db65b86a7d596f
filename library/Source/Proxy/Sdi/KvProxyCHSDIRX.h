// Channel SDI receiver that writes received frames into a receive ring the driver maps
// into the process.
#pragma once

#include <array>
#include <vector>

#include "Proxy/Sdi/KvChSdiRxBlock.h"

namespace Kvapi {

/// How the channel receiver is to receive.
struct KvChSdiRxConfig
{
    /// Physical port numbers (from 1) of the links, at most four.
    std::vector<int32_t> m_ports;
    /// Word 0 is the ring size in bytes; the others are the frame timing and geometry the
    /// receiver writes by.
    std::array<int32_t, 7> m_words{};
    /// Link-rate code 0 to 4.
    int32_t m_rateCode = 0;
    uint8_t m_interlaced = 0;
    uint8_t m_downscale12gTo3g = 0;
};

class KvProxyCHSDIRX : public KvChSdiRxBlock<KvProxyType::CHSDIRX>
{
public:
    static constexpr size_t MaxPorts = 4;
    /// Capability bits of GetProperties that are passed on.
    static constexpr int PropertyFlagMask = 3;

    using KvChSdiRxBlock::KvChSdiRxBlock;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CHSDIRX::Command;
    /// A copy addresses the same block but does not take over the ring mapping, which
    /// stays with the proxy that made it.
    KvProxyCHSDIRX(const KvProxyCHSDIRX& other);
    KvProxyCHSDIRX& operator=(const KvProxyCHSDIRX&) = delete;
    /// Unmaps a ring that this proxy still holds.
    ~KvProxyCHSDIRX() override;

    /// More than four ports is KVAPI_E_INVALID_ARG, a rate code outside 0 to 4
    /// KVAPI_E_INVALID_RATE.
    KVAPI_RESULT SetConfig(const KvChSdiRxConfig& config);
    /// Closes the channel and unmaps the ring this proxy mapped.
    KVAPI_RESULT Close();
    KVAPI_RESULT GetRxInfo(int32_t selector, uint32_t* word, int32_t* value, bool* flag);
    /// The driver's write offset in the ring.
    KVAPI_RESULT GetWriteOffset(uint32_t* offset);
    /// The host's read offset in the ring.
    KVAPI_RESULT SetReadOffset(int32_t offset);
    /// Bits 0 and 1 of the flag word, then four words.
    KVAPI_RESULT GetProperties(int* flags, std::array<int32_t, 4>* words);
    /// Detection flags 1 to 3.
    KVAPI_RESULT GetStatus(KvSdiRxStatus* status) { return ReadStatus(Cmd::GetStatus, status); }
    /// The ring as the process sees it: the driver's address, or, when it gives none, a
    /// mapping of the node at the port's offset that this proxy keeps until Close. The
    /// outputs are all 0 on failure.
    KVAPI_RESULT MapBuffer(uint8_t** address, uint32_t* bufferSize, uint32_t* fifoSize);

    /// The node offset at which the ring of a port is mapped.
    static uint64_t RingOffset(int32_t portIndex);

protected:
    // The receive ring that this block's own commands map: none at creation.
    uint8_t* m_ringAddress = nullptr;
    uint32_t m_ringSize = 0;

private:
    KVAPI_RESULT Unmap();
};

} // namespace Kvapi
