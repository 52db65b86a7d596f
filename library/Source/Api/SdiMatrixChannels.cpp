// The SDI receive and transmit implementations of the new-generation ASI/SDI channels run a
// matrix process, which lies above the channels: their makers are put in place before main
// runs.
#include <new>

#include "Channel/Asi/AsiSdiInpChannel_Bb2.h"
#include "Channel/Asi/AsiSdiOutpChannel_Bb2.h"
#include "Matrix/Channels/SdiRxImpl_Bb2.h"
#include "Matrix/Channels/SdiTxImpl_Bb2.h"

namespace Kvapi {

namespace {

AsiSdiRxImpl_Bb2* MakeSdiRxImpl(Device* device, int port, KvPcieProxyCORE* core)
{
    return new (std::nothrow) SdiRxImpl_Bb2(device, port, core);
}

AsiSdiTxImpl_Bb2* MakeSdiTxImpl(Device* device, int port, KvPcieProxyCORE* core)
{
    return new (std::nothrow) SdiTxImpl_Bb2(device, port, core);
}

const bool g_SdiImplsInPlace = (AsiSdiInpChannel_Bb2::InstallSdiRxImplCreator(&MakeSdiRxImpl),
                                AsiSdiOutpChannel_Bb2::InstallSdiTxImplCreator(&MakeSdiTxImpl), true);

} // namespace

} // namespace Kvapi

// The link step asks for this name (library/CMakeLists.txt), so every program keeps it.
extern "C" {
extern const char kvapi_sdi_channels_in_place[];
const char kvapi_sdi_channels_in_place[] = "new-generation SDI channels";
}
