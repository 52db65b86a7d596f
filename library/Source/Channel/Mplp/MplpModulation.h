// What the multi-PLP output channel uses of the modulation side: the parameter model, the
// software multi-PLP modulator, the T2-MI rate gauge, the ATSC 3.0 frame layout and the few
// figures of a standard record the channel acts on. The modulation channels put the real
// provider in place before main; tests install scripted ones over it.
#pragma once

#include <cstdint>
#include <memory>

#include "KvCaps.h"
#include "KvFraction.h"
#include "KvModRecords.h"
#include "KvMplpOutpChannel.h"
#include "KvapiResult.h"

namespace Kvapi {

class IMplpModPars
{
public:
    virtual ~IMplpModPars() = default;
    virtual KVAPI_RESULT SetModControl(int type, int parXtra0, int parXtra1, int parXtra2,
                                       const void* record) = 0;
    virtual KVAPI_RESULT GetLibSampleRate(KvFraction* rate) = 0;
    /// The parameter set itself, for a modulator port's I/Q record (null where there is none).
    virtual const ModPars* Linked() const = 0;
};

class IMplpSwMod
{
public:
    /// Ends the modulator's thread, also one that Stop could not end.
    virtual ~IMplpSwMod() = default;
    /// KVAPI_E_NOT_IDLE while running. deviceType is the port's type number, -1 without.
    virtual KVAPI_RESULT SetModControl(int type, const void* record, int deviceType) = 0;
    virtual KVAPI_RESULT GetModControl(int* type, const void** record) = 0;
    /// Whether the port allows the configured type.
    virtual bool CheckCapabilities(const KvCaps& caps) = 0;
    /// Only while idle.
    virtual KVAPI_RESULT SetOutput(MplpOutputFunc sink, void* context) = 0;
    virtual KVAPI_RESULT Start() = 0;
    virtual KVAPI_RESULT Stop() = 0;
    virtual KVAPI_RESULT GetFifoFree(int fifo, int* bytes) = 0;
    virtual KVAPI_RESULT GetFifoLoad(int fifo, int* bytes) = 0;
    virtual KVAPI_RESULT GetFifoSize(int fifo, int* bytes) = 0;
    /// The status records of the standards, owned by the modulation side.
    virtual KVAPI_RESULT GetDvbC2Status(void* status) = 0;
    virtual KVAPI_RESULT GetDvbS2MisStatus(void* status) = 0;
    virtual KVAPI_RESULT GetDvbT2Status(void* output0, void* output1) = 0;
    virtual KVAPI_RESULT SetChannelModelling(bool enable, const void* set, int channel) = 0;
    virtual KVAPI_RESULT QueueAtsc3Setting(int32_t seconds, int32_t nanoseconds) = 0;
    virtual KVAPI_RESULT WriteData(int fifo, const uint8_t* data, int length) = 0;
    virtual KVAPI_RESULT WritePacket(int fifo, const uint8_t* data, int length,
                                     const KvFraction& timeStamp) = 0;
    virtual KVAPI_RESULT ClearIsdbTmmMuxFlags(int flags) = 0;
    virtual KVAPI_RESULT GetIsdbTmmMuxStatus(int* flags, int* latched) = 0;
};

/// Keeps a T2-MI output's TS rate in step with the device that plays it out.
class IMplpRateGauge
{
public:
    virtual ~IMplpRateGauge() = default;
    virtual void Init(int nominalRate) = 0;
    virtual void SetEnabled(bool enabled) = 0;
    virtual bool Enabled() const = 0;
    virtual void AddBytes(int bytes) = 0;
    virtual int64_t NowMs() = 0;
    /// True when the output is to be programmed with rate.
    virtual bool Update(int load, int64_t timeMs, int* rate) = 0;
};

/// The figures of a standard record the multi-PLP channel acts on.
struct MplpRecordFigures
{
    // DVB-T2
    bool m_T2MiOutput = false;
    int64_t m_T2MiRate = 0;  ///< bit/s
    bool m_RateAdaptation = false;
    bool m_SecondOutput = false;
    // ATSC 3.0: bandwidth code (0 6 MHz, 1 7 MHz, 2 8 MHz) and output selection
    int m_Bandwidth = 0;
    int m_OutputSelection = 0;
    // ISDB-Tmm segment figure; multi-stream DVB-S2's own I/Q packet size
    int m_Segments = 0;
    int m_IqPacketSize = 0;
};

/// Makes the modulation objects of one multi-PLP channel.
class IMplpModulation
{
public:
    virtual ~IMplpModulation() = default;
    virtual std::unique_ptr<IMplpModPars> CreateModPars() = 0;
    virtual std::unique_ptr<IMplpSwMod> CreateMplpSwMod() = 0;
    virtual std::unique_ptr<IMplpRateGauge> CreateRateGauge() = 0;
    /// The frame length in samples of an ATSC 3.0 record's PLP layout.
    virtual KVAPI_RESULT ComputeAtsc3FrameLength(const void* record, int* samples) = 0;
    virtual KVAPI_RESULT ReadRecord(int type, const void* record, MplpRecordFigures* figures) = 0;
};

/// The installed provider; the default one unless a test installed another.
IMplpModulation* GetMplpModulation();
/// Installs a provider that outlives every channel made with it; null puts the default one
/// back. Answers the one it replaces (null for the default one).
IMplpModulation* SetMplpModulation(IMplpModulation* modulation);
/// The provider that null stands for; set once, before main.
void SetDefaultMplpModulation(IMplpModulation* modulation);

} // namespace Kvapi
