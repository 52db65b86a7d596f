// The multi-PLP output channel: runs the software multi-PLP modulator on the host and sends
// its output to a port (T2-MI or I/Q in transport packets to an ASI or IP port, I/Q samples
// to a modulator port), or, attached virtually, to a sink of the caller's without any port.
// The application feeds the modulator's inputs through the input-FIFO operations instead
// of Write.
#pragma once

#include <cstdint>
#include <memory>

#include "KvOutpChannel.h"

namespace Kvapi {

class KvDevice;
class MplpContext;

/// One block of modulator output handed to a sink.
struct MplpOutputMsg
{
    static constexpr int IqInt16 = 0;
    static constexpr int IqFloat32 = 1;
    static constexpr int T2Mi = 2;
    static constexpr int DvbS2L3 = 3;

    int32_t m_Type = 0;
    /// Types 0 and 1: one sample buffer per output, the number of outputs and of samples.
    void* const* m_Buffers = nullptr;
    int32_t m_NumOutputs = 0;
    int32_t m_NumSamples = 0;
    /// Type 2: one 188-byte packet and the superframe count; type 3: data and byte count.
    const uint8_t* m_Data = nullptr;
    int32_t m_Length = 0;
    uint64_t m_Superframe = 0;
};

/// True when the sink took the message; false: offer it again later.
using MplpOutputFunc = bool (*)(void* context, const MplpOutputMsg* msg);

/// DVB-T2 status of one modulator output (GetDvbT2Status).
struct MplpDvbT2Status
{
    int32_t m_NoData = 0;  ///< 1: the last cycle fed the library nothing
    uint64_t m_Counters[4] = {};
    int32_t m_Rate = 0;  ///< the library's T2-MI rate figure x 8
};

/// DVB-C2 and multi-stream DVB-S2 status (GetDvbC2Status, GetDvbS2MisStatus).
struct MplpCountersStatus
{
    int32_t m_NoData = 0;
    uint64_t m_Counters[2] = {};
};

class KvMplpOutpChannel : public KvOutpChannel
{
public:
    /// The serial number of a source device that stands for no device at all.
    static constexpr int64_t kNoDeviceSerial = int64_t(0xFFFFFFFF13579BDFull);

    KvMplpOutpChannel();
    ~KvMplpOutpChannel() override;

    // Own operations; without a context they answer KVAPI_E_NOT_ATTACHED.
    virtual bool IsAttached() const;
    /// Runs the modulator for the caller's sink, without a port; the capabilities are
    /// those the source device offers for software modulation.
    virtual KVAPI_RESULT AttachVirtual(KvDevice* source, MplpOutputFunc sink, void* context);
    virtual KVAPI_RESULT GetFifoFree(int fifo, int& bytes);
    virtual KVAPI_RESULT GetFifoLoad(int fifo, int& bytes);
    virtual KVAPI_RESULT GetFifoSize(int fifo, int& bytes);
    virtual KVAPI_RESULT GetDvbC2Status(void* status);
    virtual KVAPI_RESULT GetDvbS2MisStatus(void* status);
    virtual KVAPI_RESULT GetDvbT2Status(void* output0);
    virtual KVAPI_RESULT GetDvbT2Status(void* output0, void* output1);
    virtual KVAPI_RESULT SetChannelModelling(bool enable, const void* set, int channel);
    /// Seconds in the high word, nanoseconds in the low word.
    virtual KVAPI_RESULT QueueAtsc3Setting(int64_t value);
    virtual KVAPI_RESULT WriteData(int fifo, const uint8_t* data, int length);
    virtual KVAPI_RESULT WritePacket(int fifo, const uint8_t* data, int length);
    /// The time stamp num/den, reduced with the sign on the numerator; den 0 is refused.
    virtual KVAPI_RESULT WritePacket(int fifo, const uint8_t* data, int length, int64_t num,
                                     int64_t den);
    /// Modulation types 9, 11, 37, 52, 56, 69 and 70 with their standard record.
    virtual KVAPI_RESULT SetModControl(int type, const void* record);
    KVAPI_RESULT GetModControl(int& type, int& parXtra0, int& parXtra1, int& parXtra2,
                               const void*& record) override;

    // Overrides of the output channel.
    using KvOutpChannel::GetFifoLoad;
    using KvOutpChannel::GetFifoSize;
    using KvOutpChannel::SetChannelModelling;
    /// The multi-PLP standards' records go to the modulator (types 69, 52, 37, 9, 11, 70
    /// and 56); the others are KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT SetModControl(const KvAtsc3Pars& pars) override;
    KVAPI_RESULT SetModControl(const KvAtsc3StltpPars& pars) override;
    KVAPI_RESULT SetModControl(const KvCmmbPars& pars) override;
    KVAPI_RESULT SetModControl(const KvDrmPars& pars) override;
    KVAPI_RESULT SetModControl(const KvDvbC2Pars& pars) override;
    KVAPI_RESULT SetModControl(KvCidPars& pars) override;
    KVAPI_RESULT SetModControl(const KvDvbS2MisPars& pars) override;
    KVAPI_RESULT SetModControl(const KvDvbS2ModPars& pars) override;
    KVAPI_RESULT SetModControl(const KvDvbTPars& pars) override;
    KVAPI_RESULT SetModControl(const KvDvbT2Pars& pars) override;
    KVAPI_RESULT SetModControl(const KvIqDirectPars& pars) override;
    KVAPI_RESULT SetModControl(const KvIsdbsPars& pars) override;
    KVAPI_RESULT SetModControl(const KvIsdbs3Pars& pars) override;
    KVAPI_RESULT SetModControl(const KvIsdbtPars& pars) override;
    KVAPI_RESULT SetModControl(const KvIsdbTmmPars& pars) override;
    KVAPI_RESULT SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2) override;
    KVAPI_RESULT Attach(KvDevice* device, int port, bool probeOnly = false) override;
    KVAPI_RESULT ClearFifo() override;
    KVAPI_RESULT ClearFlags(int flags) override;
    KVAPI_RESULT Detach(int flags) override;
    KVAPI_RESULT GetDescriptor(HwFunctionDescriptor& descriptor) override;
    KVAPI_RESULT GetExtTsRateBps(int& bps) override;
    KVAPI_RESULT GetFailsafeAlive(bool& alive) override;
    KVAPI_RESULT GetFailsafeConfig(bool& enable, int& timeout) override;
    KVAPI_RESULT GetFifoLoad(int& bytes) override;
    KVAPI_RESULT GetFifoSize(int& bytes) override;
    KVAPI_RESULT GetMaxFifoSize(int& bytes) override;
    KVAPI_RESULT GetDefaultFifoSize(int& bytes) override;
    KVAPI_RESULT GetFlags(int& flags, int& latched) override;
    using KvOutpChannel::GetIoConfig;
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t& par0,
                             int64_t& par1) override;
    KVAPI_RESULT GetSpiClock(int& hz) override;
    KVAPI_RESULT QueryPortState(int& state, int& value) override;
    KVAPI_RESULT GetTsRateBps(int& bps) override;
    KVAPI_RESULT GetTsRateBps(KvFraction& bps) override;
    KVAPI_RESULT GetTxControl(int& state) override;
    KVAPI_RESULT GetTxMode(int& mode, int& stuffing) override;
    KVAPI_RESULT LedControl(int state) override;
    KVAPI_RESULT Reset(int mode) override;
    KVAPI_RESULT SetFailsafeAlive() override;
    KVAPI_RESULT SetFailsafeConfig(bool enable, int timeout) override;
    /// At least 262144 bytes.
    KVAPI_RESULT SetFifoSize(int bytes) override;
    KVAPI_RESULT SetFifoSizeMax() override;
    KVAPI_RESULT SetDefaultFifoSize() override;
    KVAPI_RESULT SetIoConfig(int group, int value, int subValue, int64_t par0,
                             int64_t par1) override;
    KVAPI_RESULT SetSpiClock(int hz) override;
    /// The rate belongs to the modulator: refused.
    KVAPI_RESULT SetTsRateBps(int bps) override;
    KVAPI_RESULT SetTsRateBps(int64_t num, int64_t den) override;
    KVAPI_RESULT SetTsRateRatio(int a, int b) override;
    /// Stops (idle) or starts (hold, send) the modulator and the writer with the port.
    KVAPI_RESULT SetTxControl(int state) override;
    KVAPI_RESULT SetTxMode(int mode, int stuffing) override;
    KVAPI_RESULT SetTxPolarity(int polarity) override;
    /// Data goes through WriteData and WritePacket: refused.
    KVAPI_RESULT Write(const uint8_t* buffer, int count, int high = 0) override;
    KVAPI_RESULT WriteEx(const uint8_t* value, int count, int third) override;

private:
    std::unique_ptr<MplpContext> m_Context;
    bool m_Virtual = false;
};

} // namespace Kvapi
