// Stand-ins until the modulation channels build the multi-PLP modulator, its parameter
// model, the rate gauge and the ATSC 3.0 layout: every operation answers
// KVAPI_E_NOT_IMPLEMENTED (or refuses), so a multi-PLP channel attaches but cannot be
// configured. Replace this file with the real provider.
#include "Channel/Mplp/MplpModulation.h"

namespace Kvapi {

namespace {

// Holds no state, so a refused SetModControl leaves nothing behind, and GetLibSampleRate returns
// its error without writing the caller's fraction.
class PendingModPars : public IMplpModPars
{
public:
    KVAPI_RESULT SetModControl(int, int, int, int, const void*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetLibSampleRate(KvFraction*) override { return KVAPI_E_NOT_IMPLEMENTED; }
};

class PendingMplpSwMod : public MplpSwMod
{
public:
    KVAPI_RESULT SetModControl(int, const void*, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetModControl(int*, const void**) override { return KVAPI_E_NOT_IMPLEMENTED; }
    // The return type has no room for an error code, so the refusal is false for whatever
    // capabilities are asked.
    bool CheckCapabilities(const KvCaps&) override { return false; }
    KVAPI_RESULT SetOutput(MplpOutputFunc, void*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Start() override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT Stop() override { return KVAPI_OK; }  // never started
    KVAPI_RESULT GetFifoFree(int, int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetFifoLoad(int, int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetFifoSize(int, int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetDvbC2Status(void*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetDvbS2MisStatus(void*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT GetDvbT2Status(void*, void*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT SetChannelModelling(bool, const void*, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT QueueAtsc3Setting(int32_t, int32_t) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT WriteData(int, const uint8_t*, int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT WritePacket(int, const uint8_t*, int, const KvFraction&) override
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
    KVAPI_RESULT ClearIsdbTmmMuxFlags(int) override { return KVAPI_E_NOT_IMPLEMENTED; }
    // Zeroes both outputs before the error return, so a caller that looks at them despite the
    // failure sees no flags. Both pointers must therefore be valid, whereas the FIFO getters above
    // leave their outputs untouched.
    KVAPI_RESULT GetIsdbTmmMuxStatus(int* flags, int* latched) override
    {
        *flags = *latched = 0;
        return KVAPI_E_NOT_IMPLEMENTED;
    }
};

// Remembers only the enable switch. NowMs stays at 0, so no time ever passes between two calls,
// and Update returns false without writing its output.
class PendingRateGauge : public IMplpRateGauge
{
public:
    void Init(int) override {}
    void SetEnabled(bool enabled) override { m_Enabled = enabled; }
    bool Enabled() const override { return m_Enabled; }
    void AddBytes(int) override {}
    int64_t NowMs() override { return 0; }
    bool Update(int, int64_t, int*) override { return false; }

private:
    bool m_Enabled = false;
};

// The Create methods succeed and hand the caller a new object it owns; the refusal comes only when
// that object is used.
class PendingMplpModulation : public IMplpModulation
{
public:
    std::unique_ptr<IMplpModPars> CreateModPars() override { return std::make_unique<PendingModPars>(); }
    std::unique_ptr<MplpSwMod> CreateMplpSwMod() override { return std::make_unique<PendingMplpSwMod>(); }
    std::unique_ptr<IMplpRateGauge> CreateRateGauge() override
    {
        return std::make_unique<PendingRateGauge>();
    }
    KVAPI_RESULT ComputeAtsc3FrameLength(const void*, int*) override { return KVAPI_E_NOT_IMPLEMENTED; }
    KVAPI_RESULT ReadRecord(int, const void*, MplpRecordFigures*) override
    {
        return KVAPI_E_NOT_IMPLEMENTED;
    }
};

PendingMplpModulation g_Pending;
// Starts at the built-in provider and goes back to it for null, so GetMplpModulation does not
// return null.
IMplpModulation* g_Installed = &g_Pending;

} // namespace

IMplpModulation* GetMplpModulation()
{
    return g_Installed;
}

// Stores the pointer without taking ownership, so the provider must outlive its installation. The
// previous provider is returned, with null in place of the built-in one, and that result can be
// passed back to restore it: installing A first returns null, and a later call with null returns A
// and brings the built-in one back.
IMplpModulation* SetMplpModulation(IMplpModulation* modulation)
{
    IMplpModulation* old = g_Installed;
    g_Installed = modulation != nullptr ? modulation : &g_Pending;
    return old == &g_Pending ? nullptr : old;
}

} // namespace Kvapi
