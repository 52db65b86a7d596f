// The firmware side of the SDR receive path of a new-generation USB receiver port: claims
// the port's receive driver function, programs the blocks of the receive chain, runs the
// port's "RxData" stream and turns the packed I/Q bursts that arrive there into 16-bit I/Q
// pairs in a host ring for its reader.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Bb2/KvBb2DalRecords.h"
#include "Bb2/KvBb2RxStream.h"
#include "Demod/Bb2FwBlock.h"
#include "Demod/SdrBurstUnpacker.h"
#include "Demod/SdrHostRing.h"
#include "KvChannelCodes.h"
#include "KvapiResult.h"

namespace Kvapi {

class IDevice2;

/// Operations other than Init answer KVAPI_E_NOT_INITIALIZED before Init. Only the transfer
/// of bursts into the host ring is locked; callers serialise everything else.
class SdrRxFwItf
{
public:
    static constexpr int SamplesPerBurst = 8192;
    static constexpr int DefaultBufferSize = 134217728;

    SdrRxFwItf();
    virtual ~SdrRxFwItf();
    SdrRxFwItf(const SdrRxFwItf&) = delete;
    SdrRxFwItf& operator=(const SdrRxFwItf&) = delete;

    /// port: the port's block instance in the description. usb false: KVAPI_E_EXCL_MANDATORY.
    /// A failure leaves nothing claimed and the blocks parked.
    KVAPI_RESULT Init(IDevice2* device, int port, bool usb, int bufferSize);
    KVAPI_RESULT Exit();

    /// 0 idle, 1 receive.
    KVAPI_RESULT SetRxControl(int rxControl);
    /// Samples per second; a new value only while idle.
    KVAPI_RESULT SetSampleRate(int rate);
    KVAPI_RESULT SetOutputRate(int rate);
    KVAPI_RESULT GetBufferSize(int& size) const;
    /// Moves the whole bursts that arrived into the host ring; the bytes it holds.
    KVAPI_RESULT GetFifoLoad(int& load);
    /// length bytes of 16-bit I/Q pairs; KVAPI_E_INVALID_BUF and nothing consumed when
    /// fewer are buffered.
    KVAPI_RESULT Read(char* buffer, int length);
    /// Receive-FIFO overflow: 2 when the firmware's counter moved since the last look.
    KVAPI_RESULT GetFlags(int& flags, int& latched);
    KVAPI_RESULT ClearFlags(int flags);
    KVAPI_RESULT SetSpectralInversion(int invert);
    KVAPI_RESULT GetSpectralInversion(bool& invert) const;

    /// Whether the port's "IqDemodRx" function could be claimed: KVAPI_E_ALREADY_EXCL_ACCESS
    /// when someone holds it.
    static KVAPI_RESULT ControlIqDemodRx(IDevice2* device, int port);

    /// 16 below 50 Msps, 12 below 66 Msps, 10 above.
    static int PackingWidth(int sampleRate);

private:
    struct AlignedFreer
    {
        void operator()(uint8_t* block) const;
    };

    KVAPI_RESULT Start();
    KVAPI_RESULT Stop();
    void ParkBlocks();
    KVAPI_RESULT Release(KVAPI_RESULT result);
    KVAPI_RESULT RunBatch(const std::vector<KvBb2BrpOp>& batch) const;
    KVAPI_RESULT ReadOvfCount(int& count) const;
    void ResetRing();

    bool m_Initialised = false;
    bool m_Claimed = false;
    bool m_OvfLatched = false;
    int m_RxControl = KVAPI_RXCTRL_IDLE;
    int m_OvfCount = 0;
    int m_BufferSize = 0;
    int m_SampleRate = 1;
    int m_OutputRate = 1;
    uint8_t m_SpectralInv = 0;
    IDevice2* m_Device = nullptr;
    int m_FunctionIndex = -1;
    Bb2FwBlock<FwBlockDataBridge> m_Fx3DataBridgeIn;
    Bb2FwBlock<FwBlockBurstFifo> m_IqBurstFifo;
    Bb2FwBlock<FwBlockIqPacker> m_IqPacker;
    Bb2FwBlock<FwBlockSwitch> m_RawAdcSelect;
    Bb2FwBlock<FwBlockCoupler> m_RawAdcCoupler;
    Bb2FwBlock<FwBlockDownsampler> m_IqDownsampler;
    Bb2FwBlock<FwBlockIqInvert> m_IqInvert;
    Bb2FwBlock<FwBlockCoupler> m_IqCoupler;
    Bb2FwBlock<FwBlockSwitch> m_TestModeSelect;
    Bb2FwBlock<FwBlockConstSource> m_ConstRateSource;
    KvBb2RxStream m_RxStream;  ///< one for the object's life: the unpacker keeps its address
    SdrBurstUnpacker m_Unpacker;
    SdrHostRing m_HostRing;
    std::unique_ptr<uint8_t, AlignedFreer> m_RingMemory;
    int m_RingCapacity = 0;
};

} // namespace Kvapi
