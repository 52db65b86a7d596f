// Checks a port of a new-generation device and makes its SDR receive channel. The channel
// itself comes from the demodulator channels, which install its creator before main runs;
// a test may put a factory of its own in front. Without either the pending receiver
// answers KVAPI_E_NOT_IMPLEMENTED to Attach and ProbePort.
#pragma once

#include <functional>
#include <memory>

#include "Channel/Base/IInpChannel2.h"

namespace Kvapi {

class KvBb2Device;

using SdrRxChannelFactory = std::function<std::unique_ptr<IInpChannel2>()>;

using SdrRxChannelCreator = std::unique_ptr<IInpChannel2> (*)();

/// Null restores the installed channel.
void SetSdrRxChannelFactory(SdrRxChannelFactory factory);
/// The demodulator channels' creator; null restores the pending receiver. Answers the
/// creator it replaces.
SdrRxChannelCreator InstallSdrRxChannelCreator(SdrRxChannelCreator creator);

/// Port number from 1. On success without probeOnly the channel holds the new, attached
/// receiver; in every other case it is left empty.
KVAPI_RESULT CreateSdrRxChannel(KvBb2Device* device, int port, bool exclusive, bool probeOnly,
                                std::unique_ptr<IInpChannel2>* channel);

/// The checks and creation over the port's capabilities and its IO-direction reader.
KVAPI_RESULT CreateSdrRxChannel(KvBb2Device* device, int port, const KvCaps& caps,
                                const std::function<KVAPI_RESULT(IoConfigRecord&)>& readIoConfig,
                                bool exclusive, bool probeOnly,
                                std::unique_ptr<IInpChannel2>* channel);

} // namespace Kvapi
