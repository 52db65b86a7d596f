// The stream inject of new-generation devices: host data sent to the port through the DMA
// ring of the port's stream-probe hardware function.
#pragma once

#include <memory>

#include "Channel/Base/OutpChannel.h"

namespace Kvapi {

class KvAf;
class KvPalCDMAC_Tx;

class KvStInjectChannel_Bb2 : public OutpChannel
{
public:
    explicit KvStInjectChannel_Bb2(int port, int bufferSize = 64 * 1024 * 1024);
    ~KvStInjectChannel_Bb2() override;

    KVAPI_RESULT Attach(Device* device) override;
    using OutpChannel::GetFifoLoad;
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetTxControl(int* state) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetTxControl(int state) override;
    using OutpChannel::Write;
    KVAPI_RESULT Write(const uint8_t* buffer, int bytes) override;

private:
    int m_BufferSize;
    bool m_Exclusive = false;
    std::unique_ptr<KvAf> m_Af;
    KvPalCDMAC_Tx* m_DmaTx = nullptr;
    int m_TxControl = KVAPI_TXCTRL_IDLE;
};

} // namespace Kvapi
