// The channel SDI receiver of the matrix's receive channels: the owner, the receive ring
// that the driver fills and maps into the process, and the video standard it receives.
#pragma once

#include <array>
#include <string>

#include "Proxy/Core/KvPalRing.h"
#include "Proxy/Core/KvPalRxRing.h"
#include "Proxy/Sdi/KvProxyCHSDIRX.h"
#include "Proxy/Sdi/KvRxVidStdInfo.h"

namespace Kvapi {

// The ring is the driver's; the proxy keeps its mapping.
class KvPalCHSDIRX : public KvPalRxRing<KvPalRing<KvProxyCHSDIRX>>
{
public:
    /// std::bad_cast when the proxy is not a KvProxyCHSDIRX.
    explicit KvPalCHSDIRX(KvProxy& proxy) : KvPalRxRing(proxy) {}

    /// An empty owner becomes the process's name, ":" and its id.
    static void FillOwner(std::string& owner);

    /// An empty owner is replaced, in the caller's string; at most 64 characters are sent.
    KVAPI_RESULT Open(bool flag, std::string& owner);
    /// Sets the receiver idle, configures it and maps its ring. The ring size (word 0 of
    /// the configuration) must be positive; a ring that exists is KVAPI_E_INIT_ERROR.
    KVAPI_RESULT AllocateBuffer(const KvChSdiRxConfig& config);
    /// Closes the channel; the ring is gone afterwards and reception stopped.
    KVAPI_RESULT Close();

    /// The fourth word after the flags of the block's properties.
    KVAPI_RESULT GetPropertyWord4(int32_t* word);
    /// KVAPI_E_IDLE while idle.
    KVAPI_RESULT GetRxInfo(int32_t selector, uint32_t* word, int32_t* value, bool* flag);
    KVAPI_RESULT GetVidStdInfo(KvRxVidStdInfo* info, bool singleLinkAdjust);

    /// The receiver's DMA bus width in bits (the fourth property word).
    KVAPI_RESULT GetBusWidth(int* bits) { return GetPropertyWord4(bits); }
    /// The next frame event, waited for at most value milliseconds by the driver: the
    /// 16-bit frame counter, the event kind and the valid-signal flag. KVAPI_E_IDLE while
    /// not receiving.
    KVAPI_RESULT GetFrameStatus(int32_t value, uint16_t* counter, int32_t* kind, bool* valid);
    /// Gives the ring back (the channel is closed with it).
    KVAPI_RESULT ReleaseBuffer() { return Close(); }
};

} // namespace Kvapi
