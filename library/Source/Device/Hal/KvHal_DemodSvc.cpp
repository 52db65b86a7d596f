// The demodulation operations: one request of the owned service client each, arguments
// and result passed through unchanged. The HAL's list forms of the C2 and T2 selections
// hold the one selection the service reports; the operations without a request of the
// client answer KVAPI_E_NOT_SUPPORTED.
#include <exception>
#include <new>

#include "Device/Hal/KvHal.h"
#include "KvStreamSel.h"

namespace Kvapi {

// The client builds texts and lists; an exception of its own stops at the HAL boundary.
template <class Request>
KVAPI_RESULT KvHal::Forward(Request&& request)
{
    // The request runs to its end before this returns, so the callers' lambdas can capture
    // arguments and locals by reference. The client's own result code comes back untouched,
    // warnings included. m_DemodSvc is dereferenced without a check and must be set by then.
    try {
        return request(*m_DemodSvc);
    } catch (const std::bad_alloc&) {
        // This handler has to come before the one for std::exception, its base class; the other
        // way round, a lack of memory would be reported as KVAPI_E_INTERNAL.
        return KVAPI_E_OUT_OF_MEM;
    } catch (const std::exception&) {
        return KVAPI_E_INTERNAL;
    }
}

KVAPI_RESULT KvHal::DemodSvcCommand34(int value)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetDemodOption(value); });
}

KVAPI_RESULT KvHal::GetSpectrum(DemodScanCallback callback, void* user, int value,
                                int64_t startHz, int64_t endHz, int64_t stepHz)
{
    // The client takes the step ahead of the start and end, unlike this method. All three are
    // int64_t, so the compiler would accept a wrong order without a word.
    return Forward([&](IDemodSvcClient& c) {
        return c.SpectrumScan(callback, user, value, stepHz, startHz, endHz);
    });
}

KVAPI_RESULT KvHal::DemodSvcCommand51()
{
    // Counterpart of StartBlindScan: it asks the client to cancel the scan.
    return Forward([&](IDemodSvcClient& c) { return c.CancelBlindScan(); });
}

KVAPI_RESULT KvHal::StartBlindScan(DemodScanCallback callback, void* user,
                                   const KvDemodPars& pars, int64_t stepHz, int64_t startHz,
                                   int64_t endHz)
{
    // Here the parameters already stand in the client's order, step first, unlike those of
    // GetSpectrum and StartSpectrumScan.
    return Forward([&](IDemodSvcClient& c) {
        return c.BlindScan(callback, user, pars, stepHz, startHz, endHz);
    });
}

KVAPI_RESULT KvHal::ClearBlindScanCallback()
{
    // The client's call yields no result to pass on, so this bypasses Forward and the answer is
    // KVAPI_OK every time.
    m_DemodSvc->ClearBlindScanCallback();
    return KVAPI_OK;
}

KVAPI_RESULT KvHal::GetConstellationPoints(int streamId, int count, KvConstelPoint* points)
{
    // The client expects count, buffer and then stream, while this method takes the stream first.
    // Both integers are int, so swapping them would still compile.
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetConstellationPoints(count, points, streamId); });
}

KVAPI_RESULT KvHal::GetDemodControl(int* modType, int* par0, int* par1, int* par2)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetDemodControl(modType, par0, par1, par2); });
}

KVAPI_RESULT KvHal::GetDemodPars(KvDemodPars* pars)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetDemodPars(pars); });
}

KVAPI_RESULT KvHal::SetDemodControl(int modType, int par0, int par1, int par2)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.SetDemodControl(modType, par0, par1, par2); });
}

KVAPI_RESULT KvHal::SetDemodPars(const KvDemodPars& pars)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetDemodPars(pars); });
}

KVAPI_RESULT KvHal::DemodSvcQuery20(int value)
{
    // Despite the word Query in the name, this sends a setting to the client and reads nothing
    // back.
    return Forward([&](IDemodSvcClient& c) { return c.SetEqualiserSetting(value); });
}

KVAPI_RESULT KvHal::SetErrorStatMode(int mode)
{
    // The client's second argument is fixed at 0; callers of the HAL cannot choose it.
    return Forward([&](IDemodSvcClient& c) { return c.SetErrorStatMode(mode, 0); });
}

KVAPI_RESULT KvHal::RegisterDemodEvents(uint8_t enable, int64_t context)
{
    (void)enable;
    (void)context;
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetStatistics(int count, KvStatistic* statistics)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetStatistics(count, statistics); });
}

KVAPI_RESULT KvHal::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetSupportedStatistics(count, statistics); });
}

// Attach, then the version check; the first failure is the answer.
KVAPI_RESULT KvHal::ConnectDemodService(int64_t serial, int port, int value)
{
    // All three requests share one Forward call, so an exception in any of them is turned into a
    // result code in the same way.
    return Forward([&](IDemodSvcClient& c) {
        // Results up to 4095 count as success here: 4095 goes on to the next step, 4096 ends the
        // sequence. A warning from Attach is therefore dropped, and on success the caller sees the
        // result of the last step.
        if (const KVAPI_RESULT r = c.Attach(serial, port, value); r > 4095)
            return r;
        int major = 0, minor = 0, revision = 0, build = 0;
        if (const KVAPI_RESULT r = c.GetServiceVersion(&major, &minor, &revision, &build);
            r > 4095)
            return r;
        // The numbers just read go straight back to the client, which alone decides whether that
        // version will do.
        return c.CheckServiceVersion(major, minor, revision, build);
    });
}

KVAPI_RESULT KvHal::LnbSendBurst(int burst)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbSendBurst(burst); });
}

// Sent without room for an answer, as the input channel expects none.
KVAPI_RESULT KvHal::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    // The length must be tested before the cast to unsigned below, which would turn -1 into
    // 4294967295. A length of 0 passes and is left to the client.
    if (length < 0)
        return KVAPI_E_INVALID_ARG;
    int32_t noAnswer = 0;
    return Forward([&](IDemodSvcClient& c) { return c.LnbSendDiseqcMsg(message, static_cast<uint32_t>(length), nullptr, &noAnswer); });
}

KVAPI_RESULT KvHal::LnbEnable(uint8_t enable)
{
    // Any non-zero byte counts as on. LnbEnableTone, by contrast, hands its byte over without
    // reducing it to true or false.
    return Forward([&](IDemodSvcClient& c) { return c.LnbEnable(enable != 0, 0); });
}

KVAPI_RESULT KvHal::GetLnbStatus(LnbStatus* status)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbGetStatus(status); });
}

KVAPI_RESULT KvHal::LnbEnableTone(uint8_t enable)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbEnableTone(enable); });
}

KVAPI_RESULT KvHal::LnbSetVoltage(int level)
{
    return Forward([&](IDemodSvcClient& c) { return c.LnbSetVoltage(level); });
}

KVAPI_RESULT KvHal::GetDemodServiceVersion(int* major, int* minor, int* patch, int* build)
{
    return Forward(
        [&](IDemodSvcClient& c) { return c.GetServiceVersion(major, minor, patch, build); });
}

KVAPI_RESULT KvHal::StartSpectrumScan(DemodScanCallback callback, void* user, int scanType,
                                      int64_t startHz, int64_t endHz, int64_t stepHz)
{
    // Issues the same client request as GetSpectrum, with the same move of the step ahead of the
    // start and end.
    return Forward([&](IDemodSvcClient& c) {
        return c.SpectrumScan(callback, user, scanType, stepHz, startHz, endHz);
    });
}

KVAPI_RESULT KvHal::DemodSvcCommand53()
{
    // Cancels a spectrum scan, whether it was asked for through StartSpectrumScan or GetSpectrum,
    // since both send the same request.
    return Forward([&](IDemodSvcClient& c) { return c.CancelSpectrumScan(); });
}

KVAPI_RESULT KvHal::GetC2PlpSelection(std::vector<KvDvbC2StreamSel>* selections)
{
    if (selections == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The list is touched only on success, when assign replaces whatever it held with exactly one
    // entry. That assignment may allocate, and it sits inside Forward so that a std::bad_alloc
    // becomes KVAPI_E_OUT_OF_MEM.
    return Forward([&](IDemodSvcClient& c) {
        KvDvbC2StreamSel selection;
        const KVAPI_RESULT r = c.GetC2Selection(&selection);
        if (r <= 4095)
            selections->assign(1, selection);
        return r;
    });
}

KVAPI_RESULT KvHal::GetT2PlpSelection(std::vector<KvDvbT2StreamSel>* selections)
{
    if (selections == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Follows the pattern of GetC2PlpSelection: after a failure the caller's list keeps its old
    // entries, so the result code must be checked before the list is used.
    return Forward([&](IDemodSvcClient& c) {
        KvDvbT2StreamSel selection;
        const KVAPI_RESULT r = c.GetT2Selection(&selection);
        if (r <= 4095)
            selections->assign(1, selection);
        return r;
    });
}

KVAPI_RESULT KvHal::DemodSvcListQuery37(std::vector<int32_t>* list)
{
    (void)list;
    // The list is not emptied, so old entries in it must not be taken for an answer.
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::DemodSvcListQuery38(std::vector<int32_t>* list)
{
    (void)list;
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::DemodSvcQuery32(int value)
{
    (void)value;
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT KvHal::GetDemodSvcConfig(KvDemodSvcConfig* config)
{
    return Forward([&](IDemodSvcClient& c) { return c.GetParameterBlock(config); });
}

KVAPI_RESULT KvHal::SetDemodSvcConfig(KvDemodSvcConfig* config)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetParameterBlock(config); });
}

KVAPI_RESULT KvHal::GetTunerFrequency(int64_t* hz)
{
    // The HAL operation has no tuner parameter and passes -1 in its place, whereas
    // SetTunerFrequency lets the caller name the tuner.
    return Forward([&](IDemodSvcClient& c) { return c.GetTunerFrequency(hz, -1); });
}

KVAPI_RESULT KvHal::SetTunerFrequency(int64_t hz, int tunerId)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetTunerFrequency(hz, tunerId); });
}

KVAPI_RESULT KvHal::Tune(int64_t hz, int modType, int par0, int par1, int par2)
{
    // hz must not be negative, because the cast to unsigned would turn -1 Hz into
    // 18446744073709551615.
    return Forward([&](IDemodSvcClient& c) { return c.Tune(static_cast<uint64_t>(hz), modType, par0, par1, par2); });
}

KVAPI_RESULT KvHal::TuneWithPars(int64_t hz, const KvDemodPars& pars)
{
    // Picks the client's other Tune overload, which takes the whole parameter structure in place
    // of a modulation type and three integers.
    return Forward([&](IDemodSvcClient& c) { return c.Tune(hz, pars); });
}

KVAPI_RESULT KvHal::DemodSvcCommand47(int value)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetModeSwitch(value); });
}

KVAPI_RESULT KvHal::SetServiceFlag(bool on)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetEnable(on); });
}

KVAPI_RESULT KvHal::SetDvbC2PlpSelection(const KvDvbC2StreamSel& selection)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetC2Selection(selection); });
}

KVAPI_RESULT KvHal::SetDvbT2PlpSelection(const KvDvbT2StreamSel& selection)
{
    return Forward([&](IDemodSvcClient& c) { return c.SetT2Selection(selection); });
}

} // namespace Kvapi
