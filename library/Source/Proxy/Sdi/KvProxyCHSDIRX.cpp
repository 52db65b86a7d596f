/*
 * Packs the receiver's commands into requests with fixed byte offsets and owns the process's
 * mapping of the receive ring. MapBuffer records a mapping in m_ringAddress and m_ringSize, and
 * Unmap releases it on a successful close, on remapping or on destruction. A null m_ringAddress
 * means that this proxy has nothing to unmap, which is also the case when the driver supplied the
 * address itself.
 */
#include "Proxy/Sdi/KvProxyCHSDIRX.h"

#include <climits>

#include "Proxy/Sdi/KvSdiRate.h"
#include "Xp/Driver/IXpDriver.h"

namespace Kvapi {

// Only the base is copied; the ring fields keep their null defaults, so the destructor of the copy
// cannot unmap the ring of the original.
KvProxyCHSDIRX::KvProxyCHSDIRX(const KvProxyCHSDIRX& other)
    : KvChSdiRxBlock(other)
{
}

KvProxyCHSDIRX::~KvProxyCHSDIRX()
{
    Unmap();
}

// Port 0 maps at 0x10000000 and port 2 at 0x30000000. Widening to 64 bits before the shift matters
// from port 15 on, whose offset 0x100000000 no longer fits 32 bits.
uint64_t KvProxyCHSDIRX::RingOffset(int32_t portIndex)
{
    // Each port's ring has a 256 MiB window of the node; device level (-1) is at 0.
    return uint64_t(int64_t(portIndex) + 1) << 28;
}

// Does nothing without a mapping, so it may be called repeatedly. The fields are cleared even when
// Munmap fails, so the same address is not unmapped a second time.
KVAPI_RESULT KvProxyCHSDIRX::Unmap()
{
    if (m_ringAddress == nullptr)
        return KVAPI_OK;
    const KVAPI_RESULT r = GetDriver() != nullptr ? GetDriver()->Munmap(m_ringSize, m_ringAddress)
                                                  : KVAPI_E_DEV_DRIVER;
    m_ringAddress = nullptr;
    m_ringSize = 0;
    return r;
}

KVAPI_RESULT KvProxyCHSDIRX::SetConfig(const KvChSdiRxConfig& config)
{
    // The request has room for four port words, at bytes 20 to 35; a fifth would run into the
    // configuration words at 36.
    if (config.m_ports.size() > MaxPorts)
        return KVAPI_E_INVALID_ARG;
    if (!KvSdiRateIsValid(config.m_rateCode))
        return KVAPI_E_INVALID_RATE;
    // After the header come the port count at 16, the ports from 20, the seven words at 36 to 63,
    // the rate code at 64 and the two byte flags, each widened to a word, at 68 and 72.
    KvFbRequest request = Request(Cmd::SetConfig, 76);
    request.Put<uint32_t>(16, uint32_t(config.m_ports.size()));
    // The driver counts ports from 0.
    for (size_t i = 0; i < config.m_ports.size(); ++i)
        request.Put<int32_t>(20 + 4 * uint32_t(i), config.m_ports[i] - 1);
    for (uint32_t i = 0; i < 7; ++i)
        request.Put<int32_t>(36 + 4 * i, config.m_words[i]);
    request.Put<int32_t>(64, config.m_rateCode);
    request.Put<uint32_t>(68, config.m_interlaced);
    request.Put<uint32_t>(72, config.m_downscale12gTo3g);
    return Send(IoctlCode, request);
}

KVAPI_RESULT KvProxyCHSDIRX::Close()
{
    KVAPI_RESULT r = Command(IoctlCode, Cmd::Close);
    if (r == KVAPI_OK)
        return Unmap();
    // A refused close leaves the mapping in place; this proxy no longer answers for it.
    m_ringAddress = nullptr;
    m_ringSize = 0;
    return r;
}

KVAPI_RESULT KvProxyCHSDIRX::GetRxInfo(int32_t selector, uint32_t* word, int32_t* value, bool* flag)
{
    if (word == nullptr || value == nullptr || flag == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvFbRequest request = Request(Cmd::GetRxInfo, KvFbRequest::HeaderSize + 4);
    request.Put<int32_t>(16, selector);
    uint8_t reply[12];
    if (auto r = Send(IoctlCode, request, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *word = KvFbGet<uint32_t>(reply, 0);
    *value = KvFbGet<int32_t>(reply, 4);
    *flag = KvFbFlagNonZero(KvFbGet<uint32_t>(reply, 8));
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCHSDIRX::GetWriteOffset(uint32_t* offset)
{
    return QueryWord(IoctlCode, Cmd::GetWriteOffset, offset);
}

KVAPI_RESULT KvProxyCHSDIRX::SetReadOffset(int32_t offset)
{
    return SetWords(IoctlCode, Cmd::SetReadOffset, {uint32_t(offset)});
}

KVAPI_RESULT KvProxyCHSDIRX::GetProperties(int* flags, std::array<int32_t, 4>* words)
{
    if (flags == nullptr || words == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Five words: the flags, then the four values from byte 4. A flag word of 0xF is passed on as
    // 3.
    uint8_t reply[20];
    if (auto r = Query(IoctlCode, Cmd::GetProperties, reply, sizeof reply); r != KVAPI_OK)
        return r;
    *flags = int(KvFbGet<uint32_t>(reply, 0) & PropertyFlagMask);
    for (uint32_t i = 0; i < 4; ++i)
        (*words)[i] = KvFbGet<int32_t>(reply, 4 + 4 * i);
    return KVAPI_OK;
}

KVAPI_RESULT KvProxyCHSDIRX::MapBuffer(uint8_t** address, uint32_t* bufferSize, uint32_t* fifoSize)
{
    if (address == nullptr || bufferSize == nullptr || fifoSize == nullptr)
        return KVAPI_E_INVALID_ARG;
    *address = nullptr;
    *bufferSize = 0;
    *fifoSize = 0;
    uint8_t reply[16];
    if (auto r = Query(IoctlCode, Cmd::MapBuffer, reply, sizeof reply); r != KVAPI_OK)
        return r;
    const uint32_t driverAddress = KvFbGet<uint32_t>(reply, 0);
    const uint32_t size = KvFbGet<uint32_t>(reply, 8);
    const uint32_t fifo = KvFbGet<uint32_t>(reply, 12);
    // The ring is indexed by signed 32-bit offsets, and its usable part lies inside it.
    if (size == 0 || size > uint32_t(INT32_MAX) || fifo > size)
        return KVAPI_E_DEV_DRIVER;
    // An address from the driver is used as it is and not recorded in m_ringAddress, so Unmap does
    // not act on it.
    if (driverAddress != 0) {
        *address = reinterpret_cast<uint8_t*>(uintptr_t(driverAddress));
        *bufferSize = size;
        *fifoSize = fifo;
        return KVAPI_OK;
    }
    if (GetDriver() == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The new mapping is made before the old one is released, so a failed Mmap leaves the earlier
    // ring mapped and still held here.
    void* mapped = nullptr;
    if (auto r = GetDriver()->Mmap(size, &mapped, RingOffset(GetPortIndex())); r != KVAPI_OK)
        return r;
    // A second mapping replaces the first, which would otherwise be lost.
    Unmap();
    m_ringAddress = static_cast<uint8_t*>(mapped);
    m_ringSize = size;
    *address = m_ringAddress;
    *bufferSize = size;
    *fifoSize = fifo;
    return KVAPI_OK;
}

} // namespace Kvapi
