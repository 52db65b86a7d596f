// Channel classes whose work belongs to other parts of the library and is not built yet:
// frame buffer, ASI/SDI, IP, NIC and demodulator inputs; frame buffer, ASI/SDI, IP, NIC,
// modulator and phase-noise outputs. Each answers KVAPI_E_NOT_IMPLEMENTED to Attach, so
// the public channels refuse such ports cleanly. The real classes replace these one by one.
#pragma once

#include <atomic>

#include "Channel/InpChannel.h"
#include "Channel/OutpChannel.h"

namespace Kvapi {

/// The input base with an attach that is not built yet.
class PendingInpChannel : public InpChannel
{
public:
    using InpChannel::InpChannel;
    KVAPI_RESULT Attach(Device*, bool) override { return KVAPI_E_NOT_IMPLEMENTED; }
};

/// The output base with an attach that is not built yet.
class PendingOutpChannel : public OutpChannel
{
public:
    using OutpChannel::OutpChannel;
    KVAPI_RESULT Attach(Device*) override { return KVAPI_E_NOT_IMPLEMENTED; }
};

class FrmBufInpChannel : public PendingInpChannel { using PendingInpChannel::PendingInpChannel; };
class AsiSdiInpChannel : public PendingInpChannel { using PendingInpChannel::PendingInpChannel; };
class AsiSdiInpChannel_Bb2 : public PendingInpChannel { using PendingInpChannel::PendingInpChannel; };
class NicInpChannel : public PendingInpChannel { using PendingInpChannel::PendingInpChannel; };
class IpInpChannel : public PendingInpChannel { using PendingInpChannel::PendingInpChannel; };
class IpInpChannel_Bb2 : public PendingInpChannel { using PendingInpChannel::PendingInpChannel; };
class DemodInpChannel : public PendingInpChannel { using PendingInpChannel::PendingInpChannel; };

/// The demodulator input of a device with a function-block core; null when the port has
/// none (nothing is made until the demodulator channels are built).
InpChannel* CreateDemodInpChannel_Bb2(Device* device, int port);

class FrmBufOutpChannel : public PendingOutpChannel { using PendingOutpChannel::PendingOutpChannel; };
class AsiSdiOutpChannel : public PendingOutpChannel { using PendingOutpChannel::PendingOutpChannel; };
class AsiSdiOutpChannel_Bb2 : public PendingOutpChannel { using PendingOutpChannel::PendingOutpChannel; };
class NicOutpChannel : public PendingOutpChannel { using PendingOutpChannel::PendingOutpChannel; };
class ModOutpChannel : public PendingOutpChannel { using PendingOutpChannel::PendingOutpChannel; };
class PhaseNoiseChannel : public PendingOutpChannel { using PendingOutpChannel::PendingOutpChannel; };

/// The IP outputs stop blocking work once the public channel's detaching flag is set.
class IpOutpChannel : public PendingOutpChannel
{
public:
    IpOutpChannel(int port, const std::atomic<bool>* detaching)
        : PendingOutpChannel(port), m_Detaching(detaching)
    {
    }

protected:
    const std::atomic<bool>* m_Detaching;
};

class IpOutpChannel_Bb2 : public IpOutpChannel { using IpOutpChannel::IpOutpChannel; };

} // namespace Kvapi
