// The I/Q demodulator channel of a port that also carries a carrier-ID function: the
// channel holds that function ("AF_CIDCHANNEL") and runs its serial input while it
// receives, idle otherwise.
#pragma once

#include <memory>

#include "Channel/Sdr/DemodInpChannelIq_Bb2.h"

namespace Kvapi {

class KvAf;
class KvProxyIOSERIN;

class DemodInpChannelCid_Bb2 : public DemodInpChannelIq_Bb2
{
public:
    static constexpr int kCidAfId = 4;

    explicit DemodInpChannelCid_Bb2(int port);
    ~DemodInpChannelCid_Bb2() override;

protected:
    /// Finds the serial-input block of the carrier-ID function (KVAPI_E_NOT_FOUND without
    /// one, KVAPI_E_INTERNAL for an access object of another class).
    virtual KVAPI_RESULT OpenSerialInput();

    void ReleaseHw() override;
    KVAPI_RESULT AttachHw(Device* device, bool exclusive) override;
    KVAPI_RESULT HwSetRxControl(int control) override;

private:
    std::unique_ptr<KvAf> m_CidAf;
    bool m_CidHeld = false;  // exclusive access taken on m_CidAf
    KvProxyIOSERIN* m_SerialIn = nullptr;
};

} // namespace Kvapi
