// The stream probe of new-generation devices: the port's data handed to the host through
// the DMA ring of the port's stream-probe hardware function.
#pragma once

#include <memory>

#include "Channel/Base/InpChannel.h"

namespace Kvapi {

class KvAf;
class KvPalCDMAC_Rx;
class KvProxyBURSTFIFO;

class KvStProbeChannel_Bb2 : public InpChannel
{
public:
    /// The stream-probe hardware function.
    static constexpr int kAfId = 6;

    explicit KvStProbeChannel_Bb2(int port, int bufferSize = 64 * 1024 * 1024);
    ~KvStProbeChannel_Bb2() override;

    KVAPI_RESULT DetectIoStd(int*, int*) override { return KVAPI_E_NOT_SUPPORTED; }
    /// Only with exclusive access; holds one device reference while attached.
    KVAPI_RESULT Attach(Device* device, bool exclusive) override;
    KVAPI_RESULT SetLoopBackMode(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT CheckReadSize(const void* buffer, int bytes) override;
    KVAPI_RESULT GetFifoLoad(int* bytes) override;
    KVAPI_RESULT GetSdiFrameSize(uint32_t*, int*, bool*) override;
    KVAPI_RESULT GetRxControl(int* state) override;
    KVAPI_RESULT Read(uint8_t* buffer, int bytes) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetRxControl(int state) override;

private:
    void Detach();

    int m_BufferSize;
    bool m_Exclusive = false;
    std::unique_ptr<KvAf> m_Af;
    KvPalCDMAC_Rx* m_DmaRx = nullptr;
    KvProxyBURSTFIFO* m_BurstFifo = nullptr;
    std::atomic<int> m_RxControl{0};
};

} // namespace Kvapi
