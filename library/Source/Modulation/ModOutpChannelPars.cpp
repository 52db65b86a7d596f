// Modulation parameter operations of the modulator channel: stored in its ModPars and
// programmed at the next start.
#include "Device/Core/Device.h"
#include "KvModRecords.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

// Checks modulation settings and stores them in m_ModPars, from which a start takes them. The
// record-specific setters all come through here: they pick the type code, mostly leave the extra
// values at -1 and pass their record along. The type can change only while idle, and a refused one
// is wiped again. Channel modelling can also be altered on a running channel, under the software
// modulator's lock and followed by a notice to it, but not switched on or off there.
KVAPI_RESULT ModOutpChannel::SetModControlWithPars(int type, int xtra0, int xtra1, int xtra2,
                                                   const void* record)
{
    if (!IsIdle())
        return KVAPI_E_IDLE;
    if (const KVAPI_RESULT r = m_ModPars.SetModControl(type, xtra0, xtra1, xtra2, record);
        KvapiFailed(r)) {
        // No half-set type stays behind for a reader to meet without its record; a type
        // only the multi-PLP road takes is refused as such.
        m_ModPars.SetModControl(-1, -1, -1, -1, nullptr);
        return type == 37 || type == 56 || type == 69 ? KVAPI_E_NOT_SUPPORTED : r;
    }
    // Judged after storing, because the tests look at the stored parameters. An unsupported type
    // or one needing the multi-stream path is therefore cleared again below.
    if (IsModTypeSupported() && !m_ModPars.m_Data.NeedsMultiStreamPath())
        return KVAPI_OK;
    m_ModPars.SetModControl(-1, -1, -1, -1, nullptr);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT ModOutpChannel::SetModControl(int type, int xtra0, int xtra1, int xtra2)
{
    return SetModControlWithPars(type, xtra0, xtra1, xtra2, nullptr);
}

KVAPI_RESULT ModOutpChannel::SetModControlIsdbs(const KvIsdbsPars& p)
{
    return SetModControlWithPars(KVAPI_MOD_ISDBS, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlIsdbs3(const KvIsdbs3Pars& p)
{
    return SetModControlWithPars(KVAPI_MOD_ISDBS3, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlIsdbt(const KvIsdbtPars& p)
{
    // Unlike its neighbours, this one also hands over the first extra value, taken from the
    // record.
    return SetModControlWithPars(KVAPI_MOD_ISDBT, p.m_ParXtra0, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlType72(const KvAtsc3StltpPars& p)
{
    return SetModControlWithPars(KVAPI_MOD_ATSC3_STLTP, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlCmmb(const KvCmmbPars& p)
{
    return SetModControlWithPars(KVAPI_MOD_CMMB, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlDrm(const KvDrmPars& p)
{
    return SetModControlWithPars(KVAPI_MOD_DRM, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlDvbC2(const KvDvbC2Pars& p)
{
    return SetModControlWithPars(KVAPI_MOD_DVBC2, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlDvbS2Mis(const KvDvbS2MisPars& p)
{
    return SetModControlWithPars(KVAPI_MOD_DVBS2_MIS, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlDvbS2(const KvDvbS2ModPars& p)
{
    // The record names its type by its constellation code; plain QPSK otherwise.
    const int c = p.m_Constellation;
    // A constellation of 60 is used as the type itself, while 40 lies outside both ranges and
    // becomes 32.
    const bool code = (c >= 32 && c <= 35) || (c >= 57 && c <= 68);
    return SetModControlWithPars(code ? c : 32, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlDvbT(const KvDvbTPars& p)
{
    return SetModControlWithPars(KVAPI_MOD_DVBT, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlDvbT2(const KvDvbT2Pars& p)
{
    return SetModControlWithPars(KVAPI_MOD_DVBT2, -1, -1, -1, &p);
}
KVAPI_RESULT ModOutpChannel::SetModControlIq(const KvIqDirectPars& p)
{
    return SetModControlWithPars(p.m_Xtra0 == KVAPI_MOD_IQ_SWMOD ? KVAPI_MOD_IQ_SWMOD : KVAPI_MOD_IQDIRECT, -1, -1, -1, &p);
}

// The record is optional for the caller. If wanted, it is written even when the call fails, and is
// null unless m_ModPars supplied a pointer.
KVAPI_RESULT ModOutpChannel::GetModControl(int* type, int* xtra0, int* xtra1, int* xtra2,
                                           const void** record)
{
    void* rec = nullptr;
    const KVAPI_RESULT r = m_ModPars.GetModControl(type, xtra0, xtra1, xtra2, &rec);
    if (record != nullptr)
        *record = rec;
    return KvapiFailed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::SetCidPars(KvCidPars& cid)
{
    if (!IsIdle())
        return KVAPI_E_IDLE;
    // Switching the carrier ID off is accepted without the capability; only enabling needs it.
    if (!Cap(CAP_DVBCID) && cid.m_Enable)
        return KVAPI_E_CID_NOT_SUPPORTED;
    if (!cid.m_WordsGiven) {
        if (GetDevice() == nullptr)
            return KVAPI_E_NOT_ATTACHED;
        uint32_t words[2] = {0, 0};
        if (const KVAPI_RESULT r = GetDevice()->GetDefaultCarrierId(Port(), words); KvapiFailed(r))
            return r;
        // The default words are written into the caller's structure, with the first one going to
        // m_CidWord1 and the second to m_CidWord0.
        cid.m_CidWord1 = int32_t(words[0]);
        cid.m_CidWord0 = int32_t(words[1]);
    }
    if (const KVAPI_RESULT r = m_ModPars.SetCidPars(cid); KvapiFailed(r))
        return r;
    return KVAPI_OK;
}

// Only the channel count, 1 to 4, is checked here; the spacing is left to m_ModPars.
KVAPI_RESULT ModOutpChannel::SetMultiModConfig(int channels, int spacing)
{
    if (channels < 1 || channels > 4)
        return KVAPI_E_NUM_CHAN;
    return m_ModPars.SetMultiModConfig(channels, spacing);
}

// Reads exactly 12 bytes, so tag must point to at least that many. It is no C string: zero bytes
// are copied like others and no terminator is added.
KVAPI_RESULT ModOutpChannel::SetModTag(const uint8_t* tag)
{
    if (tag == nullptr)
        return KVAPI_E_INVALID_ARG;
    char copy[12];
    for (int i = 0; i < 12; ++i)
        copy[i] = char(tag[i]);
    m_ModPars.SetModTag(copy);
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::SetChannelModelling(bool enable, const KvCmPars& set)
{
    if (!Cap(CAP_CM))
        return KVAPI_E_NOT_SUPPORTED;
    if (IsIdle()) {
        const KVAPI_RESULT r = m_ModPars.SetChannelModelling(enable, set, 0);
        return KvapiFailed(r) ? r : KVAPI_OK;
    }
    // On a running channel the settings can be replaced but the on/off state must stay. Asking for
    // off when it is already off succeeds without doing anything.
    if (enable != m_ModPars.m_Data.GetCmEnable(0))
        return KVAPI_E_NOT_IDLE;
    if (!enable)
        return KVAPI_OK;
    // The swap happens under the lock so that the running modulator does not meet half-replaced
    // settings. The notice follows only when they were accepted.
    const KVAPI_RESULT r = m_SwMod.WithCmLock([&] { return m_ModPars.SetChannelModelling(true, set, 0); });
    if (KvapiFailed(r))
        return r;
    m_SwMod.ChannelModellingChanged();
    return KVAPI_OK;
}

// Follows the same idle and running rules as SetChannelModelling. SetSnr relies on it and passes a
// refusal on to its own caller.
KVAPI_RESULT ModOutpChannel::SetChannelModellingNoise(bool enable, double db)
{
    if (!Cap(CAP_CM))
        return KVAPI_E_NOT_SUPPORTED;
    if (IsIdle()) {
        const KVAPI_RESULT r = m_ModPars.SetCmNoise(enable, db);
        return KvapiFailed(r) ? r : KVAPI_OK;
    }
    if (enable != m_ModPars.m_Data.GetCmNoiseEnable())
        return KVAPI_E_NOT_IDLE;
    if (!enable)
        return KVAPI_OK;
    const KVAPI_RESULT r = m_SwMod.WithCmLock([&] { return m_ModPars.SetCmNoise(true, db); });
    if (KvapiFailed(r))
        return r;
    m_SwMod.ChannelModellingChanged();
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::SetCustomRollOff(bool enable, const std::vector<KvRollOffCoef>& coefs)
{
    // Without the capability there is no custom filter to turn off, so disabling succeeds and only
    // enabling is refused.
    if (!Cap(CAP_ROLLOFF))
        return enable ? KVAPI_E_NOT_SUPPORTED : KVAPI_OK;
    // The size limit holds even when disabling.
    if (coefs.size() > size_t(ModParsData::kMaxRollOffCoefs))
        return KVAPI_E_INVALID_ROLLOFF;
    if (const KVAPI_RESULT r = m_ModPars.SetCustomRollOff(enable, coefs); KvapiFailed(r))
        return r;
    // The shaping filters are reprogrammed at the next start.
    return KVAPI_OK;
}

// The stream is only passed on and not closed here; the same goes for SetSwModOption.
KVAPI_RESULT ModOutpChannel::SetChannelOption(std::FILE* dump)
{
    m_SwMod.SetDumpSink(dump);
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::SetSwModOption(std::FILE* dump)
{
    m_SwMod.SetMuxDumpStream(dump);
    return KVAPI_OK;
}

} // namespace Kvapi
