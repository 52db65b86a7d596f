// The work of KvRxTestUsb: the port's data bridge, burst FIFO, test-mode selector and
// constant-rate source, and its "RxData" stream read raw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Bb2/KvBb2DalRecords.h"
#include "Bb2/KvBb2RxStream.h"
#include "Demod/Bb2FwBlock.h"
#include "KvChannelCodes.h"
#include "KvapiResult.h"

namespace Kvapi {

class IDevice2;

/// Operations other than Init answer KVAPI_E_NOT_INITIALIZED before Init.
class RxTestUsb
{
public:
    static constexpr int DefaultBufferSize = 67108864;

    RxTestUsb() = default;
    virtual ~RxTestUsb();
    RxTestUsb(const RxTestUsb&) = delete;
    RxTestUsb& operator=(const RxTestUsb&) = delete;

    /// Works on a clone of the device. A failure leaves nothing claimed.
    KVAPI_RESULT Init(IDevice2* device, int port, const std::string& functionName, int bufferSize);
    KVAPI_RESULT Exit();
    KVAPI_RESULT SetRate(int64_t rate);
    KVAPI_RESULT SetRxControl(int rxControl);
    KVAPI_RESULT Read(char* buffer, int length);
    KVAPI_RESULT GetFifoLoad(int& load);
    KVAPI_RESULT GetBufferSize(int& size) const;
    /// The outputs stay as they were when the read fails.
    KVAPI_RESULT GetFlags(int& flags, int& latched);
    KVAPI_RESULT ClearFlags(int flags);
    bool IsStreamFlagged();
    bool IsInitialised() const { return m_Initialised; }

    /// The query of SdrRxFwItf::ControlIqDemodRx.
    static KVAPI_RESULT ProbeIqDemodRx(IDevice2* device, int port);

private:
    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    void ParkBlocks();
    KVAPI_RESULT Release(KVAPI_RESULT result);
    KVAPI_RESULT RunBatch(const std::vector<KvBb2BrpOp>& batch) const;
    KVAPI_RESULT ReadOvfCount(int& count) const;

    bool m_Initialised = false;
    bool m_Claimed = false;
    bool m_OvfLatched = false;
    int m_RxControl = KVAPI_RXCTRL_IDLE;
    int m_OvfCount = 0;
    int m_BufferSize = 0;
    int64_t m_TestRate = -1;
    std::unique_ptr<IDevice2> m_Device;
    int m_FunctionIndex = -1;
    uint32_t m_Capability = 0;
    uint32_t m_SourceWidth = 0;
    uint32_t m_SourceClock = 0;
    Bb2FwBlock<FwBlockDataBridge> m_Fx3DataBridgeIn;
    Bb2FwBlock<FwBlockBurstFifo> m_BurstFifo;
    Bb2FwBlock<FwBlockSwitch> m_TestModeSelect;
    Bb2FwBlock<FwBlockConstSource> m_ConstRateSource;
    std::unique_ptr<KvBb2RxStream> m_RxStream;
};

} // namespace Kvapi
