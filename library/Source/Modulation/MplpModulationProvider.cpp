/*
 * Supplies the multi-PLP code with its modulation services through abstract interfaces, so that
 * code needs none of the concrete classes. A single provider object creates adapters for
 * parameters, software modulator and rate gauge; each adapter owns its concrete object and
 * forwards calls to it. The provider also reads figures straight out of standard records. Records
 * and status blocks cross the interface as untyped pointers, so the type number or the method
 * called has to match what the pointer refers to.
 */
#include "Modulation/MplpModulationProvider.h"

#include "Modulation/ModPars.h"
#include "Modulation/MplpSwMod.h"
#include "Modulation/SwModRateGauge.h"

namespace Kvapi {

namespace {

class MplpModParsAdapter : public IMplpModPars
{
public:
    KVAPI_RESULT SetModControl(int type, int x0, int x1, int x2, const void* record) override
    {
        return m_Pars.SetModControl(type, x0, x1, x2, record);
    }
    KVAPI_RESULT GetLibSampleRate(KvFraction* rate) override
    {
        const KvFraction r = m_Pars.GetLibSampleRate();
        // A zero denominator means there is no rate; it becomes an error here and the caller's
        // fraction stays untouched.
        if (r.m_den == 0)
            return KVAPI_E_INVALID_PARS;
        *rate = r;
        return KVAPI_OK;
    }
    // The pointer refers to the adapter's own member, so it must not be deleted or used after the
    // adapter is gone.
    const ModPars* Linked() const override { return &m_Pars; }

private:
    ModPars m_Pars;
};

// Forwards to an owned MplpSwMod and casts untyped pointers back to their concrete types. Null is
// refused here for the C2 and S2 status blocks and the channel-modelling set; elsewhere arguments
// pass on unchanged.
class MplpSwModAdapter : public IMplpSwMod
{
public:
    KVAPI_RESULT SetModControl(int type, const void* record, int deviceType) override
    {
        return m_Mod.SetModControl(type, record, deviceType);
    }
    KVAPI_RESULT GetModControl(int* type, const void** record) override { return m_Mod.GetModControl(type, record); }
    bool CheckCapabilities(const KvCaps& caps) override { return m_Mod.CheckCapabilities(caps); }
    KVAPI_RESULT SetOutput(MplpOutputFunc sink, void* context) override { return m_Mod.SetOutput(sink, context); }
    KVAPI_RESULT Start() override { return m_Mod.Start(); }
    KVAPI_RESULT Stop() override { return m_Mod.Stop(); }
    KVAPI_RESULT GetFifoFree(int fifo, int* bytes) override { return m_Mod.GetFifoFree(fifo, bytes); }
    KVAPI_RESULT GetFifoLoad(int fifo, int* bytes) override { return m_Mod.GetFifoLoad(fifo, bytes); }
    KVAPI_RESULT GetFifoSize(int fifo, int* bytes) override { return m_Mod.GetFifoSize(fifo, bytes); }
    KVAPI_RESULT GetDvbC2Status(void* status) override
    {
        return status == nullptr ? KVAPI_E_INVALID_ARG
                                 : m_Mod.GetDvbC2Status(static_cast<MplpCountersStatus*>(status));
    }
    KVAPI_RESULT GetDvbS2MisStatus(void* status) override
    {
        return status == nullptr ? KVAPI_E_INVALID_ARG
                                 : m_Mod.GetDvbS2MisStatus(static_cast<MplpCountersStatus*>(status));
    }
    KVAPI_RESULT GetDvbT2Status(void* output0, void* output1) override
    {
        // Both pointers go on as given, null included, unlike in the two status calls above.
        return m_Mod.GetDvbT2Status(static_cast<MplpDvbT2Status*>(output0), static_cast<MplpDvbT2Status*>(output1));
    }
    KVAPI_RESULT SetChannelModelling(bool enable, const void* set, int channel) override
    {
        // The set is passed by reference, so null has to be caught before the dereference, even
        // when modelling is being switched off.
        return set == nullptr ? KVAPI_E_INVALID_ARG
                              : m_Mod.SetChannelModelling(enable, *static_cast<const KvCmPars*>(set), channel);
    }
    KVAPI_RESULT QueueAtsc3Setting(int32_t seconds, int32_t nanoseconds) override
    {
        return m_Mod.QueueAtsc3Setting(seconds, nanoseconds);
    }
    KVAPI_RESULT WriteData(int fifo, const uint8_t* data, int length) override
    {
        return m_Mod.WriteData(fifo, data, length);
    }
    KVAPI_RESULT WritePacket(int fifo, const uint8_t* data, int length, const KvFraction& timeStamp) override
    {
        return m_Mod.WritePacket(fifo, data, length, timeStamp);
    }
    KVAPI_RESULT ClearIsdbTmmMuxFlags(int flags) override { return m_Mod.ClearIsdbTmmMuxFlags(flags); }
    KVAPI_RESULT GetIsdbTmmMuxStatus(int* flags, int* latched) override
    {
        return m_Mod.GetIsdbTmmMuxStatus(flags, latched);
    }

private:
    MplpSwMod m_Mod;
};

// Keeps a separate gauge per adapter, so the measurements of different users do not mix.
class MplpRateGaugeAdapter : public IMplpRateGauge
{
public:
    void Init(int nominalRate) override { m_Gauge.Init(nominalRate); }
    void SetEnabled(bool enabled) override { m_Gauge.SetEnabled(enabled); }
    bool Enabled() const override { return m_Gauge.Enabled(); }
    void AddBytes(int bytes) override { m_Gauge.AddBytes(bytes); }
    int64_t NowMs() override { return m_Gauge.NowMs(); }
    bool Update(int load, int64_t timeMs, int* rate) override { return m_Gauge.Update(load, timeMs, rate); }

private:
    SwModRateGauge m_Gauge;
};

// Holds no data of its own; every create call returns a new object that belongs to the caller.
class SwMplpModulationProvider : public IMplpModulation
{
public:
    std::unique_ptr<IMplpModPars> CreateModPars() override { return std::make_unique<MplpModParsAdapter>(); }
    std::unique_ptr<IMplpSwMod> CreateMplpSwMod() override { return std::make_unique<MplpSwModAdapter>(); }
    std::unique_ptr<IMplpRateGauge> CreateRateGauge() override { return std::make_unique<MplpRateGaugeAdapter>(); }

    KVAPI_RESULT ComputeAtsc3FrameLength(const void* record, int* samples) override
    {
        if (record == nullptr || samples == nullptr)
            return KVAPI_E_INVALID_ARG;
        // The layout is computed into a local, so samples is written only on success.
        Atsc3FrameLayout layout;
        if (const KVAPI_RESULT r = static_cast<const KvAtsc3Pars*>(record)->ComputePlpLayout(layout); r != KVAPI_OK)
            return r;
        *samples = layout.m_Frame[7];  // the frame's samples
        return KVAPI_OK;
    }

    // Copies the figures a caller needs out of a record. The type number alone selects the cast,
    // so it has to describe the record actually passed.
    KVAPI_RESULT ReadRecord(int type, const void* record, MplpRecordFigures* f) override
    {
        if (record == nullptr || f == nullptr)
            return KVAPI_E_INVALID_ARG;
        *f = MplpRecordFigures{};
        // The figures were reset just before, so fields a type does not set keep their defaults,
        // and an unknown type leaves only defaults behind.
        switch (type) {
        case 11: {
            const auto& r = *static_cast<const KvDvbT2Pars*>(record);
            f->m_T2MiOutput = r.m_T2MiOutput.m_Enabled;
            f->m_T2MiRate = r.m_T2MiOutput.m_TsRate;
            f->m_RateAdaptation = r.m_RateAdaptation;
            // One component is enough to ask for a second output; 0 components leave the flag
            // false.
            f->m_SecondOutput = r.m_NumComponents > 0;
            return KVAPI_OK;
        }
        case 69: {
            const auto& r = *static_cast<const KvAtsc3Pars*>(record);
            f->m_Bandwidth = r.m_Bandwidth;
            f->m_OutputSelection = r.m_MimoOutputMode;
            return KVAPI_OK;
        }
        case 56: f->m_Segments = static_cast<const KvIsdbTmmPars*>(record)->TotalSegments(); return KVAPI_OK;
        // These types are valid but have no figures to add, so success with defaults is the full
        // answer.
        case 9: case 37: case 52: case 70: return KVAPI_OK;
        default: return KVAPI_E_INVALID_MODPARS;
        }
    }
};

} // namespace

IMplpModulation* SwMplpModulation()
{
    // Created on the first call and shared by all callers for the rest of the program; the
    // returned pointer must not be deleted.
    static SwMplpModulationProvider provider;
    return &provider;
}

} // namespace Kvapi
