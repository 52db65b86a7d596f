// The demodulator operations of the layer-3, transport-packet and packet-stream channels:
// each checks, asks the demodulation service and keeps the current parameters and the
// open-stream list in step with what the service accepted.
#include "Channel/Base/DemodInpChannel_Bb2.h"

#include "KvStatistic.h"
#include "Xp/Threads/IXpCritSec.h"

namespace Kvapi {

namespace {

// Turns demodulator operations into calls on the service client, after checks on attachment,
// access, arguments and ranges. The client is used only behind CheckAttached or, for blind scans,
// a null test, so a new operation needs one of them first. Parameter changes end in SetDemodPars
// or in the Tune that takes KvDemodPars, which record the set the service accepted; the modType
// forms only build such a set and pass it on. OpenStream and CloseStream change the service and
// reread m_OpenStreams under one hold of the callback lock.
bool DemodSelIdInRange(int32_t id, bool allowNone)
{
    // Besides the special values, 0 to 255 pass: 255 is accepted, 256 is not. KVAPI_STREAMSEL_NONE
    // passes only where the caller allows it.
    return id == KVAPI_STREAMSEL_AUTO || (allowNone && id == KVAPI_STREAMSEL_NONE) || (id >= 0 && id <= 255);
}

} // namespace

KVAPI_RESULT DemodInpChannel_Bb2::GetStatus(int* packetSize, int* invalidBytes, int* clockDetect,
                                            int* fourth, int* rateOk, int* sixth)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    if (packetSize == nullptr || invalidBytes == nullptr || clockDetect == nullptr ||
        fourth == nullptr || rateOk == nullptr || sixth == nullptr)
        return KVAPI_E_INVALID_ARG;
    *fourth = -1;
    *sixth = -1;
    *packetSize = *invalidBytes = *clockDetect = *rateOk = 0;
    KvStatistic lock(KVAPI_STAT_LOCK);
    if (const KVAPI_RESULT r = m_Client->GetStatistics(1, &lock); r != KVAPI_OK)
        return r;
    bool locked = false;
    // A lock statistic that carries its own error or cannot be read as a bool counts as not
    // locked: the call still succeeds, with the zeros and the two -1 values set above.
    if (lock.m_Result != 0 || lock.GetValue(locked) != KVAPI_OK)
        return KVAPI_OK;
    // The outputs are derived from the lock alone: locked gives 2, 1 and 1 here while invalidBytes
    // stays 0, and unlocked leaves all four at 0.
    if (locked) {
        *packetSize = 2;
        *clockDetect = 1;
        *rateOk = 1;
    }
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::BlindScan(int, int*, KvTransmitter*, int64_t, int64_t, int64_t)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel_Bb2::StartBlindScan(void (*callback)(void*), void* user,
                                                 const KvDemodPars* pars, int64_t startHz,
                                                 int64_t endHz, int64_t stepHz)
{
    // Only the client's presence is tested here, not CheckAttached, so a missing client answers
    // KVAPI_E_NOT_SUPPORTED rather than the not-attached code.
    if (m_Client == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Stored before the scan starts, because progress may arrive on the service's event thread
    // before BlindScan returns.
    m_ScanCallback = callback;
    m_ScanUser = user;
    // The client takes the step before the start and end frequencies, unlike this method. Without
    // a caller callback no progress function is passed at all. The raw this pointer means the
    // channel must outlive the scan.
    return m_Client->BlindScan(callback != nullptr ? &DemodInpChannel_Bb2::OnScanProgress : nullptr,
                               this, *pars, stepHz, startHz, endHz);
}

// Recovers the channel from the pointer StartBlindScan handed over and calls the caller's function
// with its own user pointer. The progress data is dropped, since the caller's callback has no
// parameter for it.
void DemodInpChannel_Bb2::OnScanProgress(const void*, void* self)
{
    auto* channel = static_cast<DemodInpChannel_Bb2*>(self);
    if (channel->m_ScanCallback != nullptr)
        channel->m_ScanCallback(channel->m_ScanUser);
}

KVAPI_RESULT DemodInpChannel_Bb2::CancelBlindScan()
{
    if (m_Client == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return m_Client->CancelBlindScan();
}

KVAPI_RESULT DemodInpChannel_Bb2::GetConstellationPoints(int streamId, KvConstelPoint* points,
                                                         int count)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    // The client expects count, points, stream id, the reverse of this method's order.
    return m_Client->GetConstellationPoints(count, points, streamId);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetDemodControl(int* modType, int* xtra0, int* xtra1, int* xtra2)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (modType == nullptr || xtra0 == nullptr || xtra1 == nullptr || xtra2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!IsVirtualPort())
        return m_Client->GetDemodControl(modType, xtra0, xtra1, xtra2);
    *modType = *xtra0 = *xtra1 = *xtra2 = -1;
    // A virtual port has no modulation control to ask for, so the answer is built from the full
    // parameters. I/Q at 8,000,000 samples per second gives the modulation type, then -1, 8000000
    // and -1; if GetDemodPars fails, all four outputs stay -1.
    KvDemodPars pars;
    if (const KVAPI_RESULT r = GetDemodPars(&pars); r != KVAPI_OK)
        return r;
    *modType = pars.GetModType();
    if (pars.IsIq() && pars.GetIqPars() != nullptr)
        *xtra1 = pars.GetIqPars()->m_SampleRate;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::GetDemodPars(KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Read from the service rather than from m_CurrentPars, so the answer does not depend on what
    // this channel last stored.
    return m_Client->GetDemodPars(pars);
}

// The tuning parameters belong to the software demodulators, which these channels lack.
KVAPI_RESULT DemodInpChannel_Bb2::GetPars(int, KvPar*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel_Bb2::GetSupportedPars(int*, KvPar*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel_Bb2::SetPars(int, const KvPar*)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel_Bb2::GetStatistics(int count, KvStatistic* statistics)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->GetStatistics(count, statistics);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->GetSupportedStatistics(count, statistics);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetStreamSelection(KvAtsc3StreamSel* selection)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::vector<KvStreamSelPars> open;
    if (const KVAPI_RESULT r = m_Client->GetStreamSelections(&open); r != KVAPI_OK)
        return r;
    // The first ATSC 3.0 PLP stream in the service's list wins, and m_Pars[0] holds its PLP id, as
    // SetStreamSelection writes it. With no such stream the selection is left untouched and the
    // result is KVAPI_E_INVALID_MODE.
    for (const KvStreamSelPars& s : open)
        if (s.m_StreamType == KVAPI_STREAM_ATSC3_PLP) {
            selection->m_PlpId = s.m_Pars[0];
            return KVAPI_OK;
        }
    return KVAPI_E_INVALID_MODE;
}

KVAPI_RESULT DemodInpChannel_Bb2::GetStreamSelection(KvDvbC2StreamSel* selection)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->GetC2Selection(selection);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetStreamSelection(KvDvbT2StreamSel* selection)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->GetT2Selection(selection);
}

KVAPI_RESULT DemodInpChannel_Bb2::GetStreamSelection(KvIsdbtStreamSel*)
{
    if (IsVirtualPort())
        return KVAPI_E_NOT_SUPPORTED;
    return m_CurrentPars.IsIsdbt() ? KVAPI_OK : KVAPI_E_INVALID_MODE;
}

KVAPI_RESULT DemodInpChannel_Bb2::SetDemodControl(int modType, int xtra0, int xtra1, int xtra2)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    KvDemodPars pars;
    // The conversion runs before the virtual-port test, so bad control values are reported by
    // their own code even on a virtual port.
    if (const KVAPI_RESULT r = pars.SetModControl(modType, xtra0, xtra1, xtra2); r != KVAPI_OK)
        return r;
    if (IsVirtualPort())
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = SetDemodPars(&pars);
    // Results that KvapiFailed does not count as failures are reduced to KVAPI_OK, so callers of
    // this form see either success or a real error.
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel_Bb2::SetDemodPars(const KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Validity is tested before support: a malformed set returns its specific error, and a
    // well-formed one this channel cannot receive returns KVAPI_E_NOT_SUPPORTED. Neither reaches
    // the service.
    if (const KVAPI_RESULT r = CheckDemodPars(*pars); r != KVAPI_OK)
        return r;
    if (!IsDemodParsSupported(*pars))
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = m_Client->SetDemodPars(*pars);
    // Stored only once the service has accepted the set, so a refusal keeps the former parameters.
    // Go through StoreCurrentPars rather than assigning m_CurrentPars, because a variant may
    // override it to take its worker's lock.
    if (r == KVAPI_OK)
        StoreCurrentPars(*pars);
    return r;
}

KVAPI_RESULT DemodInpChannel_Bb2::SetErrorStatMode(int mode, int argument)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->SetErrorStatMode(mode, argument);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetStreamSelection(const KvAtsc3StreamSel& selection)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    // Tested after the virtual-port check, so a virtual port without exclusive access answers
    // KVAPI_E_NOT_SUPPORTED, not KVAPI_E_EXCL_ACCESS_REQD.
    if (!IsExclusive())
        return KVAPI_E_EXCL_ACCESS_REQD;
    // PLP ids 0 to 63 and the special value -2 pass; -1 and 64 give KVAPI_E_PLP_ID.
    if (selection.m_PlpId != -2 && (selection.m_PlpId < 0 || selection.m_PlpId > 63))
        return KVAPI_E_PLP_ID;
    m_Client->SetStreamId(1);  // closes stream 1; its answer does not matter
    KvStreamSelPars stream;
    // The selection always goes to stream number 1, the one just closed, so a new PLP replaces the
    // former one instead of opening beside it.
    stream.m_StreamId = 1;
    stream.m_StreamType = KVAPI_STREAM_ATSC3_PLP;
    stream.m_Pars[0] = selection.m_PlpId;
    return m_Client->SetStreamSelection(stream);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetStreamSelection(const KvDvbC2StreamSel& selection)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    if (!IsExclusive())
        return KVAPI_E_EXCL_ACCESS_REQD;
    // Only the common PLP may be absent; the data PLP must be automatic or 0 to 255. PLP ids are
    // tested before the data slice, so KVAPI_E_PLP_ID wins when both are wrong.
    if (!DemodSelIdInRange(selection.m_CommonPlpId, true) || !DemodSelIdInRange(selection.m_PlpId, false))
        return KVAPI_E_PLP_ID;
    if (!DemodSelIdInRange(selection.m_DSliceId, false))
        return KVAPI_E_DSLICE_ID;
    return m_Client->SetC2Selection(selection);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetStreamSelection(const KvDvbT2StreamSel& selection)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    if (!IsExclusive())
        return KVAPI_E_EXCL_ACCESS_REQD;
    if (!DemodSelIdInRange(selection.m_CommonPlpId, true) || !DemodSelIdInRange(selection.m_PlpId, false))
        return KVAPI_E_PLP_ID;
    return m_Client->SetT2Selection(selection);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetServiceFlag(bool flag)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    return m_Client->SetEnable(flag);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetServiceMode(int mode)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    // The cast rejects negatives with the same comparison: -1 becomes a huge unsigned value, so
    // only 0 and 1 pass.
    if (unsigned(mode) > 1)
        return KVAPI_E_INVALID_MODE;
    return m_Client->SetModeSwitch(mode);
}

KVAPI_RESULT DemodInpChannel_Bb2::SetTunerFrequency(int64_t frequencyHz, int tunerId)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = CheckTunerFrequency(frequencyHz); r != KVAPI_OK)
        return r;
    return m_Client->SetTunerFrequency(frequencyHz, tunerId);
}

KVAPI_RESULT DemodInpChannel_Bb2::Tune(int64_t frequencyHz, int modType, int xtra0, int xtra1,
                                       int xtra2)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    KvDemodPars pars;
    if (const KVAPI_RESULT r = pars.SetModControl(modType, xtra0, xtra1, xtra2); r != KVAPI_OK)
        return r;
    // The overload checks the frequency and the parameters and stores them on success. It would
    // accept a virtual port, which is why this form refuses one itself, above.
    return Tune(frequencyHz, &pars);
}

KVAPI_RESULT DemodInpChannel_Bb2::Tune(int64_t frequencyHz, const KvDemodPars* pars)
{
    if (const KVAPI_RESULT r = CheckAttached(false, false); r != KVAPI_OK)
        return r;
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Frequency and parameters are both checked before the single service call, so a bad value in
    // either changes neither the service nor m_CurrentPars.
    if (const KVAPI_RESULT r = CheckTunerFrequency(frequencyHz); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = CheckDemodPars(*pars); r != KVAPI_OK)
        return r;
    if (!IsDemodParsSupported(*pars))
        return KVAPI_E_NOT_SUPPORTED;
    const KVAPI_RESULT r = m_Client->Tune(frequencyHz, *pars);
    if (r == KVAPI_OK)
        StoreCurrentPars(*pars);
    return r;
}

void DemodInpChannel_Bb2::RefreshOpenStreams()
{
    // Read into a local list first, so a failed query leaves m_OpenStreams as it was instead of
    // empty or half filled.
    std::vector<KvStreamSelPars> fresh;
    if (m_Client->GetStreamSelections(&fresh) == KVAPI_OK)
        m_OpenStreams = std::move(fresh);
}

KVAPI_RESULT DemodInpChannel_Bb2::CloseStream(int streamNumber)
{
    // The lock is released by hand, so every path must run down to Unlock; an early return would
    // leave it held. It covers the service call and the refresh together, so no other holder of
    // the lock sees the list between the two.
    m_CallbackLock->Lock();
    KVAPI_RESULT r = CheckAttached(true, true);
    if (r == KVAPI_OK) {
        r = m_Client->SetStreamId(streamNumber);
        if (r == KVAPI_OK)
            RefreshOpenStreams();
    }
    m_CallbackLock->Unlock();
    return r;
}

KVAPI_RESULT DemodInpChannel_Bb2::GetOpenStreams(std::vector<KvStreamSelPars>* streams)
{
    if (const KVAPI_RESULT r = CheckAttached(false, true); r != KVAPI_OK)
        return r;
    if (streams == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Asks the service directly and leaves m_OpenStreams alone, so the callback lock is not
    // needed.
    return m_Client->GetStreamSelections(streams);
}

KVAPI_RESULT DemodInpChannel_Bb2::OpenStream(const KvStreamSelPars& stream)
{
    m_CallbackLock->Lock();
    KVAPI_RESULT r = CheckAttached(true, true);
    if (r == KVAPI_OK) {
        r = m_Client->SetStreamSelection(stream);
        // The list is reread rather than appended to, so it shows the streams as the service
        // reports them; a refused stream leaves it unchanged.
        if (r == KVAPI_OK)
            RefreshOpenStreams();
    }
    m_CallbackLock->Unlock();
    return r;
}

} // namespace Kvapi
