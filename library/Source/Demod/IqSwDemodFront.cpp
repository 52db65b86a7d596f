// The I/Q demodulator channel's software demodulator: a BasicSwDemod over the channel's
// receive path, put in place for the channel before main runs.
#include <memory>

#include "Channel/Base/IqSwDemod.h"
#include "Demod/BasicSwDemod.h"

namespace Kvapi {

namespace {

// The class adds no state or checks of its own: every override hands its arguments to m_Demod in
// the same order and returns the answer unchanged, so range checks and error codes come from
// there. A method added to IqSwDemod as pure virtual needs a matching line here, or make_unique in
// the two factories no longer compiles.
class IqSwDemodFront final : public IqSwDemod
{
public:
    // Serves the channel case: there is no HAL, the type number is -1 and the receive path is the
    // third argument. The pointer is passed on unchecked, and this class does not delete it.
    explicit IqSwDemodFront(IqDemodRxChannel* path) : m_Demod(nullptr, -1, path, nullptr) {}
    // Serves the HAL case, the reverse of the other constructor: HAL and type number are given and
    // the receive path is null.
    IqSwDemodFront(IKvHal* hal, int typeNumber) : m_Demod(hal, typeNumber, nullptr, nullptr) {}

    bool IsSwDemodActive() const override { return m_Demod.IsSwDemodActive(); }
    bool IsSwDemodType(const KvDemodPars& pars) const override { return m_Demod.IsSwDemodType(pars); }
    // ifFreq and sampleRate are neighbouring doubles, so a swapped pair would still compile; keep
    // the order when changing the signature.
    KVAPI_RESULT SetDemodControl(const KvDemodPars& pars, bool realIf, double ifFreq, double sampleRate,
                                 int32_t srcRateDiv) override
    {
        return m_Demod.SetDemodControl(pars, realIf, ifFreq, sampleRate, srcRateDiv);
    }
    KVAPI_RESULT GetDemodControl(KvDemodPars* pars) override { return m_Demod.GetDemodControl(pars); }
    KVAPI_RESULT Tune(int64_t frequencyHz) override { return m_Demod.Tune(frequencyHz); }
    KVAPI_RESULT StopDemod() override { return m_Demod.StopDemod(); }
    KVAPI_RESULT SetRxControl(int control) override { return m_Demod.SetRxControl(control); }
    KVAPI_RESULT SetRxMode(int mode) override { return m_Demod.SetRxMode(mode); }
    KVAPI_RESULT SetSpectralInversion(int value) override { return m_Demod.SetSpectralInversion(value); }
    KVAPI_RESULT Read(uint8_t* buffer, int length) override { return m_Demod.Read(buffer, length); }
    int GetFifoLoad() const override { return m_Demod.GetFifoLoad(); }
    int GetFifoSize() const override { return m_Demod.GetFifoSize(); }
    KVAPI_RESULT GetFlags(int& flags, int& latched) const override { return m_Demod.GetFlags(flags, latched); }
    KVAPI_RESULT ClearFlags(int mask) override { return m_Demod.ClearFlags(mask); }
    KVAPI_RESULT Reset(int mode) override { return m_Demod.Reset(mode); }
    KVAPI_RESULT GetTsRateBps(int& bitRate) override { return m_Demod.GetTsRateBps(bitRate); }
    // All six outputs are int references, so the compiler cannot catch a mix-up; only their
    // position tells them apart.
    KVAPI_RESULT GetStatus(int& packetMode, int& second, int& carrier, int& fourth, int& lock,
                           int& sixth) override
    {
        return m_Demod.GetStatus(packetMode, second, carrier, fourth, lock, sixth);
    }
    KVAPI_RESULT GetPars(int count, KvPar* pars) override { return m_Demod.GetPars(count, pars); }
    KVAPI_RESULT SetPars(int count, const KvPar* pars) override { return m_Demod.SetPars(count, pars); }
    KVAPI_RESULT GetSupportedPars(int& count, KvPar* pars) override { return m_Demod.GetSupportedPars(count, pars); }
    KVAPI_RESULT GetStatistics(int count, KvStatistic* stats) override { return m_Demod.GetStatistics(count, stats); }
    KVAPI_RESULT GetSupportedStatistics(int& count, KvStatistic* stats) override
    {
        return m_Demod.GetSupportedStatistics(count, stats);
    }
    KVAPI_RESULT SetStreamSelection(const KvStreamSelPars& sel) override { return m_Demod.SetStreamSelection(sel); }
    KVAPI_RESULT GetStreamSelectionType1(int& plp) override { return m_Demod.GetStreamSelectionType1(plp); }
    KVAPI_RESULT GetStreamSelectionType7(int& dslice, int& plp, int& commonPlp) override
    {
        return m_Demod.GetStreamSelectionType7(dslice, plp, commonPlp);
    }
    KVAPI_RESULT GetStreamSelectionType15() override { return m_Demod.GetStreamSelectionType15(); }
    KVAPI_RESULT GetStreamSelectionType16(int& plp, int& commonPlp) override
    {
        return m_Demod.GetStreamSelectionType16(plp, commonPlp);
    }
    // The reference to an array of six carries the length in its type, so an array of another size
    // does not compile and no count is needed.
    KVAPI_RESULT GetStreamSelectionType4(int32_t (&pars)[6]) override
    {
        return m_Demod.GetStreamSelectionType4(pars);
    }
    KVAPI_RESULT GetStreamSelectionType5() override { return m_Demod.GetStreamSelectionType5(); }
    KVAPI_RESULT GetStreamSelectionType25(int& pid, int& second) override
    {
        return m_Demod.GetStreamSelectionType25(pid, second);
    }
    KVAPI_RESULT SetStreamSelectionType4(const int32_t (&pars)[6]) override
    {
        return m_Demod.SetStreamSelectionType4(pars);
    }
    KVAPI_RESULT SetStreamSelectionDab() override { return m_Demod.SetStreamSelectionDab(); }
    KVAPI_RESULT SelectAtsc3Plp(int plp) override { return m_Demod.SelectAtsc3Plp(plp); }
    KVAPI_RESULT SelectDvbC2Plp(int dslice, int plp, int commonPlp, int type) override
    {
        return m_Demod.SelectDvbC2Plp(dslice, plp, commonPlp, type);
    }
    KVAPI_RESULT SelectDvbT2Plp(int plp, int commonPlp, int type) override
    {
        return m_Demod.SelectDvbT2Plp(plp, commonPlp, type);
    }
    int GetRxControl() const override { return m_Demod.GetRxControl(); }
    int GetRxMode() const override { return m_Demod.GetRxMode(); }

private:
    // Held by value, so it is built and destroyed together with the front. The const overrides can
    // call only its const methods.
    BasicSwDemod m_Demod;
};

// The signature must fit the creator pointer that InstallIqSwDemodCreator takes. The caller owns
// the returned object.
std::unique_ptr<IqSwDemod> MakeIqSwDemodFront(IqDemodRxChannel* path)
{
    return std::make_unique<IqSwDemodFront>(path);
}

std::unique_ptr<IqSwDemod> MakeHalSwDemodFront(IKvHal* hal, int typeNumber)
{
    return std::make_unique<IqSwDemodFront>(hal, typeNumber);
}

// The initialiser is there for its side effects: the comma operator runs both installs from left
// to right and then yields true. The order against static objects in other source files is not
// fixed, so their constructors must not count on the creators being installed.
const bool g_IqSwDemodInPlace = (InstallIqSwDemodCreator(&MakeIqSwDemodFront),
                                 InstallHalSwDemodCreator(&MakeHalSwDemodFront), true);

} // namespace

} // namespace Kvapi

// The link step asks for this name (library/CMakeLists.txt), so every program keeps it.
extern "C" {
// A const array at namespace scope has internal linkage in C++, so this extern declaration has to
// come first to make the name visible to the linker.
extern const char kvapi_iq_sw_demod_in_place[];
const char kvapi_iq_sw_demod_in_place[] = "I/Q software demodulator";
}
