/*
 * Runs a channel receiver through its proxy and keeps the local view of the receive ring in step
 * with the driver's. A channel is opened under an owner, then AllocateBuffer makes the ring known
 * to m_ring, and Close drops it again. The frame and receive queries are answered only while
 * receiving, and the remaining calls pass straight to the proxy.
 */
#include "Proxy/Sdi/KvPalCHSDIRX.h"

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

void KvPalCHSDIRX::FillOwner(std::string& owner)
{
    // A process "rx" with id 42 gives "rx:42"; a name that the caller has set is kept.
    if (owner.empty())
        owner = XpGetProcessName() + ":" + std::to_string(XpGetProcessId());
}

KVAPI_RESULT KvPalCHSDIRX::Open(bool flag, std::string& owner)
{
    FillOwner(owner);
    // The proxy rejects names over its limit, so a shortened copy is sent while the caller's
    // string keeps its full length.
    return m_proxy->Open(flag, owner.substr(0, KvProxyCHSDIRX::MaxOwnerLength));
}

KVAPI_RESULT KvPalCHSDIRX::AllocateBuffer(const KvChSdiRxConfig& config)
{
    if (config.m_words[0] <= 0)
        return KVAPI_E_INVALID_ARG;
    // Refused before a command goes out, so the existing ring and its configuration stay as they
    // are.
    if (HasBuffer())
        return KVAPI_E_INIT_ERROR;
    // The steps are not undone on failure: if the mapping fails, the receiver stays idle and
    // configured, but m_ring is not assigned.
    if (auto r = m_proxy->SetOperationalMode(KvOpModeIdle); r != KVAPI_OK)
        return r;
    if (auto r = m_proxy->SetConfig(config); r != KVAPI_OK)
        return r;
    uint8_t* address = nullptr;
    uint32_t bufferSize = 0;
    uint32_t fifoSize = 0;
    if (auto r = m_proxy->MapBuffer(&address, &bufferSize, &fifoSize); r != KVAPI_OK)
        return r;
    // The proxy has checked that both sizes fit the ring's signed offsets.
    m_ring.Assign(address, int32_t(bufferSize), int32_t(fifoSize));
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::Close()
{
    const KVAPI_RESULT r = m_proxy->Close();
    // The proxy has let go of the ring either way; reading it now would fault.
    m_ring.Clear();
    ResetRx();
    return r;
}

KVAPI_RESULT KvPalCHSDIRX::GetPropertyWord4(int32_t* word)
{
    if (word == nullptr)
        return KVAPI_E_INVALID_ARG;
    int flags = 0;
    std::array<int32_t, 4> words{};
    if (auto r = m_proxy->GetProperties(&flags, &words); r != KVAPI_OK)
        return r;
    *word = words[3];
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::GetRxInfo(int32_t selector, uint32_t* word, int32_t* value, bool* flag)
{
    // Tested before the pointers, so an idle receiver gives KVAPI_E_IDLE even when an output is
    // null.
    if (!Receiving())
        return KVAPI_E_IDLE;
    return m_proxy->GetRxInfo(selector, word, value, flag);
}

KVAPI_RESULT KvPalCHSDIRX::GetFrameStatus(int32_t value, uint16_t* counter, int32_t* kind, bool* valid)
{
    if (counter == nullptr || kind == nullptr || valid == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Only the low 16 bits of this word reach the caller: 0x00012345 gives the counter 0x2345.
    uint32_t word = 0;
    if (auto r = GetRxInfo(value, &word, kind, valid); r != KVAPI_OK)
        return r;
    *counter = uint16_t(word);
    return KVAPI_OK;
}

KVAPI_RESULT KvPalCHSDIRX::GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust)
{
    return KvReadRxVidStdInfo(*m_proxy, info, singleLinkAdjust);
}

} // namespace Kvapi
