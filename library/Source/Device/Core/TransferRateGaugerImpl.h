// The transfer-rate gauge of one port: the port's DMA test path at full rate and the
// device's DMA accumulator, read continuously by a measurement thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Device/Pcie/DmaRateAnalyzer_Bb2.h"
#include "Device/Pcie/DmaRateTestChannel_Bb2.h"
#include "Device/Core/TransferRateData.h"
#include "KvapiResult.h"

namespace Kvapi {

class Device;
class IXpThread;

class TransferRateGaugerImpl
{
public:
    /// A read window stays below this many ns.
    static constexpr int64_t MaxWindowNs = 100000000;

    /// Takes a reference on the device.
    TransferRateGaugerImpl(Device* device, int portIndex);
    virtual ~TransferRateGaugerImpl();
    TransferRateGaugerImpl(const TransferRateGaugerImpl&) = delete;
    TransferRateGaugerImpl& operator=(const TransferRateGaugerImpl&) = delete;

    KVAPI_RESULT Init(bool testAccess);
    KVAPI_RESULT Start();
    /// Joins the measurement thread.
    KVAPI_RESULT Stop();
    /// Bit/s.
    KVAPI_RESULT GetRate(int64_t& rate);

    /// The sample period (ns) that lets one sample cover at most a 32nd of the FIFO at
    /// the port's line rate, and the samples per read.
    KVAPI_RESULT ComputeSampling(int32_t& periodNs, int32_t& count);

private:
    static void RunThread(void* self);
    void Run();

    Device* m_Device;
    int32_t m_PortIndex;
    std::unique_ptr<IXpThread> m_Thread;
    std::atomic<bool> m_Stopped{true};
    bool m_TestAccess = false;
    bool m_Initialized = false;
    TransferRateData m_Data;
    DmaRateTestChannel_Bb2 m_Channel;
    DmaRateAnalyzer_Bb2 m_Analyzer;
};

} // namespace Kvapi
