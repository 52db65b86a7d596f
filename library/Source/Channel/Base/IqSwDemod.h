// The software demodulator as the demodulator channels use it: it reads the samples from
// the channel's receive path (or a classic card's receive channel) and offers the
// demodulated transport stream. It lives in a role above the channels, which puts its
// creation functions here before main runs; without them the channels demodulate nothing
// themselves.
#pragma once

#include <cstdint>
#include <memory>

#include "KvDemodPars.h"
#include "KvPar.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

class IKvHal;
class IqDemodRxChannel;

class IqSwDemod
{
public:
    virtual ~IqSwDemod() = default;

    /// The current parameters are of a standard it demodulates.
    virtual bool IsSwDemodActive() const = 0;
    virtual bool IsSwDemodType(const KvDemodPars& pars) const = 0;

    virtual KVAPI_RESULT SetDemodControl(const KvDemodPars& pars, bool realIf, double ifFreq, double sampleRate,
                                         int32_t srcRateDiv) = 0;
    virtual KVAPI_RESULT GetDemodControl(KvDemodPars* pars) = 0;
    virtual KVAPI_RESULT Tune(int64_t frequencyHz) = 0;
    virtual KVAPI_RESULT StopDemod() = 0;

    virtual KVAPI_RESULT SetRxControl(int control) = 0;
    virtual KVAPI_RESULT SetRxMode(int mode) = 0;
    virtual KVAPI_RESULT SetSpectralInversion(int value) = 0;
    virtual KVAPI_RESULT Read(uint8_t* buffer, int length) = 0;
    virtual int GetFifoLoad() const = 0;
    virtual int GetFifoSize() const = 0;
    virtual KVAPI_RESULT GetFlags(int& flags, int& latched) const = 0;
    virtual KVAPI_RESULT ClearFlags(int mask) = 0;
    virtual KVAPI_RESULT Reset(int mode) = 0;
    virtual KVAPI_RESULT GetTsRateBps(int& bitRate) = 0;
    virtual KVAPI_RESULT GetStatus(int& packetMode, int& second, int& carrier, int& fourth, int& lock,
                                   int& sixth) = 0;

    virtual KVAPI_RESULT GetPars(int count, KvPar* pars) = 0;
    virtual KVAPI_RESULT SetPars(int count, const KvPar* pars) = 0;
    virtual KVAPI_RESULT GetSupportedPars(int& count, KvPar* pars) = 0;
    virtual KVAPI_RESULT GetStatistics(int count, KvStatistic* stats) = 0;
    virtual KVAPI_RESULT GetSupportedStatistics(int& count, KvStatistic* stats) = 0;

    /// Stream 1 by stream type (1 ATSC 3.0, 7 DVB-C2, 15 DVB-T, 16 DVB-T2, ...).
    virtual KVAPI_RESULT SetStreamSelection(const KvStreamSelPars& sel) = 0;
    virtual KVAPI_RESULT GetStreamSelectionType1(int& plp) = 0;
    virtual KVAPI_RESULT GetStreamSelectionType7(int& dslice, int& plp, int& commonPlp) = 0;
    virtual KVAPI_RESULT GetStreamSelectionType15() = 0;
    virtual KVAPI_RESULT GetStreamSelectionType16(int& plp, int& commonPlp) = 0;
    virtual KVAPI_RESULT GetStreamSelectionType4(int32_t (&pars)[6]) = 0;
    virtual KVAPI_RESULT GetStreamSelectionType5() = 0;
    virtual KVAPI_RESULT GetStreamSelectionType25(int& pid, int& second) = 0;
    virtual KVAPI_RESULT SetStreamSelectionType4(const int32_t (&pars)[6]) = 0;
    virtual KVAPI_RESULT SetStreamSelectionDab() = 0;
    virtual KVAPI_RESULT SelectAtsc3Plp(int plp) = 0;
    virtual KVAPI_RESULT SelectDvbC2Plp(int dslice, int plp, int commonPlp, int type) = 0;
    virtual KVAPI_RESULT SelectDvbT2Plp(int plp, int commonPlp, int type) = 0;
    virtual int GetRxControl() const = 0;
    virtual int GetRxMode() const = 0;
};

/// The demodulator over a receive path; null when none can be made.
using IqSwDemodCreator = std::unique_ptr<IqSwDemod> (*)(IqDemodRxChannel* path);
void InstallIqSwDemodCreator(IqSwDemodCreator creator);
/// Null without an installed creator.
std::unique_ptr<IqSwDemod> CreateIqSwDemod(IqDemodRxChannel* path);

/// The demodulator over a classic card's receive channel (the HAL's receive operations),
/// for a device type number; null when none can be made.
using HalSwDemodCreator = std::unique_ptr<IqSwDemod> (*)(IKvHal* hal, int typeNumber);
void InstallHalSwDemodCreator(HalSwDemodCreator creator);
/// Null without an installed creator.
std::unique_ptr<IqSwDemod> CreateHalSwDemod(IKvHal* hal, int typeNumber);

} // namespace Kvapi
