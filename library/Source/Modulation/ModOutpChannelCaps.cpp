// Which modulation types the port of a modulator channel can transmit.
#include "KvModRecords.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

namespace {

// A DVB-T2 record the single-PLP hardware modulator takes: one TS PLP, one component,
// no extension and no T2-MI output.
bool ModOutpIsPlainSinglePlp(const KvDvbT2Pars* r)
{
    if (r == nullptr || r->m_NumPlps != 1 || r->m_Plps.empty())
        return false;
    return r->m_Plps[0].m_PayloadType == 3 && r->m_T2Version == 0 && !r->m_FefEnable &&
           !r->m_T2MiOutput.m_Enabled && r->m_NumComponents == 0;
}

} // namespace

bool ModOutpChannel::IsSfnIqSupported() const
{
    return Cap(CAP_TX_IQ) && (m_ModPars.m_HwIqFormats & 0x1F8) != 0 && Cap(CAP_TX_SFN);
}

bool ModOutpChannel::IsModTypeSupported() const
{
    const ModParsData& d = m_ModPars.m_Data;
    const int t = d.m_ModType;
    const int annex = d.Annex();
    if (m_ModPars.NumChannels() > 1 && !Cap(CAP_TX_SWMC))
        return false;
    struct Row
    {
        bool match;
        int cap;
    };
    const Row rows[] = {
        {t == 48 || t == 49, CAP_TX_DTMB},
        {t == 10, CAP_TX_ATSC},
        {t == 69, CAP_TX_ATSC3},
        {t == 72, CAP_TX_ATSC3},
        {t == 55, CAP_TX_MH},
        {t == 50, CAP_TX_CMMB},
        {t == 53, CAP_TX_DAB},
        {t == 71, CAP_TX_DRM},
        {t == 52, CAP_TX_DVBC2},
        {t == 0 || t == 1, CAP_TX_DVBS},
        {(t == 32 || t == 33) && !d.IsDvbS2X(), CAP_TX_DVBS2},
        {(t == 34 || t == 35) && !d.IsDvbS2X(), CAP_S2APSK},
        {t == 36, CAP_S2APSK},
        {t == 37, CAP_S2APSK},
        {d.IsDvbS2X(), CAP_TX_DVBS2X},
        {t == 68, CAP_TX_DVBS2X},
        {t == 9, CAP_TX_DVBT},
        {t == 11, CAP_TX_DVBT2},
    };
    for (const Row& r : rows)
        if (r.match && Cap(r.cap))
            return true;
    if (t == 78126315 || t == 78126316)
        return true;
    if (t == 15) {
        const auto* iq = d.Rec<KvIqDirectPars>();
        if (iq != nullptr && iq->m_SampleFormat == 2) {
            if (IsSfnIqSupported())
                return true;
        } else if (Cap(CAP_TX_IQ)) {
            return true;
        }
    }
    const bool qam = t >= 3 && t <= 8;
    const Row tail[] = {
        {t == 13, CAP_TX_ISDBS},
        {t == 70, CAP_TX_ISDBS3},
        {t == 12, CAP_TX_ISDBT},
        {t == 56, CAP_TX_ISDBTMM},
        {qam && annex == 2, CAP_TX_QAMA},
        {(t == 6 || t == 8) && annex == 3, CAP_TX_QAMB},
        {qam && annex == 1, CAP_TX_QAMC},
        {t == 51, CAP_TX_DVBT2},
    };
    for (const Row& r : tail)
        if (r.match && Cap(r.cap))
            return true;
    if (t == 11 && Cap(CAP_TX_T2SPLP))
        return ModOutpIsPlainSinglePlp(d.Rec<KvDvbT2Pars>());
    return false;
}

} // namespace Kvapi
