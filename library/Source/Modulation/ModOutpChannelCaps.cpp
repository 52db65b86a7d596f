// Which modulation types the port of a modulator channel can transmit.
#include "KvModRecords.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

namespace {

// A DVB-T2 record the single-PLP hardware modulator takes: one TS PLP, one component,
// no extension and no T2-MI output.
bool ModOutpIsPlainSinglePlp(const KvDvbT2Pars* r)
{
    // The emptiness test is separate from the count because m_NumPlps is a plain field: a record
    // that says 1 but has an empty m_Plps would otherwise be indexed out of range below.
    if (r == nullptr || r->m_NumPlps != 1 || r->m_Plps.empty())
        return false;
    return r->m_Plps[0].m_PayloadType == KVAPI_PLP_PAYLOAD_TS && r->m_T2Version == KVAPI_DVBT2_VERSION_1_1_1 &&
           !r->m_FefEnable &&
           !r->m_T2MiOutput.m_Enabled && r->m_NumComponents == 0;
}

} // namespace

bool ModOutpChannel::IsSfnIqSupported() const
{
    // The mask 0x1F8 covers bits 3 to 8 of m_HwIqFormats. One of them is enough, but both
    // capabilities are needed as well.
    return Cap(CAP_TX_IQ) && (m_ModPars.m_HwIqFormats & 0x1F8) != 0 && Cap(CAP_TX_SFN);
}

bool ModOutpChannel::IsModTypeSupported() const
{
    const ModParsData& d = m_ModPars.m_Data;
    const int t = d.m_ModType;
    const int annex = d.Annex();
    // More than one channel needs its own capability whatever the type, so this refusal comes
    // before the type rows.
    if (m_ModPars.NumChannels() > 1 && !Cap(CAP_TX_SWMC))
        return false;
    struct Row
    {
        bool match;
        int cap;
    };
    // A row that matches without its capability does not end the search. DVB-T2 on a port lacking
    // CAP_TX_DVBT2, for example, runs on to the single-PLP test at the end.
    const Row rows[] = {
        {t == KVAPI_MOD_DTMB || t == KVAPI_MOD_DTMB_SC, CAP_TX_DTMB},
        {t == KVAPI_MOD_ATSC, CAP_TX_ATSC},
        {t == KVAPI_MOD_ATSC3, CAP_TX_ATSC3},
        {t == KVAPI_MOD_ATSC3_STLTP, CAP_TX_ATSC3},
        {t == KVAPI_MOD_ATSCMH, CAP_TX_MH},
        {t == KVAPI_MOD_CMMB, CAP_TX_CMMB},
        {t == KVAPI_MOD_DAB, CAP_TX_DAB},
        {t == KVAPI_MOD_DRM, CAP_TX_DRM},
        {t == KVAPI_MOD_DVBC2, CAP_TX_DVBC2},
        {t == KVAPI_MOD_DVBS || t == KVAPI_MOD_DVBS_ALT, CAP_TX_DVBS},
        {(t == KVAPI_MOD_DVBS2_QPSK || t == KVAPI_MOD_DVBS2_8PSK) && !d.IsDvbS2X(), CAP_TX_DVBS2},
        {(t == KVAPI_MOD_DVBS2_16APSK || t == KVAPI_MOD_DVBS2_32APSK) && !d.IsDvbS2X(), CAP_S2APSK},
        {t == KVAPI_MOD_DVBS2, CAP_S2APSK},
        {t == KVAPI_MOD_DVBS2_MIS, CAP_S2APSK},
        {d.IsDvbS2X(), CAP_TX_DVBS2X},
        {t == KVAPI_MOD_DVBS2X, CAP_TX_DVBS2X},
        {t == KVAPI_MOD_DVBT, CAP_TX_DVBT},
        {t == KVAPI_MOD_DVBT2, CAP_TX_DVBT2},
    };
    for (const Row& r : rows)
        if (r.match && Cap(r.cap))
            return true;
    if (t == KVAPI_MOD_IQ_SWMOD || t == KVAPI_MOD_IQDIRECT_ALT)
        return true;
    if (t == KVAPI_MOD_IQDIRECT) {
        const auto* iq = d.Rec<KvIqDirectPars>();
        // Sample format 2 needs the stricter SFN IQ test. A null record takes the else branch and
        // needs just CAP_TX_IQ.
        if (iq != nullptr && iq->m_SampleFormat == 2) {
            if (IsSfnIqSupported())
                return true;
        } else if (Cap(CAP_TX_IQ)) {
            return true;
        }
    }
    const bool qam = d.IsQamType();
    // The QAM rows test the annex too, so a port may take one annex and refuse another.
    const Row tail[] = {
        {t == KVAPI_MOD_ISDBS, CAP_TX_ISDBS},
        {t == KVAPI_MOD_ISDBS3, CAP_TX_ISDBS3},
        {t == KVAPI_MOD_ISDBT, CAP_TX_ISDBT},
        {t == KVAPI_MOD_ISDBTMM, CAP_TX_ISDBTMM},
        {qam && annex == KVAPI_MOD_J83_A, CAP_TX_QAMA},
        {d.IsQamBType() && annex == KVAPI_MOD_J83_B, CAP_TX_QAMB},
        {qam && annex == KVAPI_MOD_J83_C, CAP_TX_QAMC},
        {t == KVAPI_MOD_T2MI, CAP_TX_DVBT2},
    };
    for (const Row& r : tail)
        if (r.match && Cap(r.cap))
            return true;
    // Reached for DVB-T2 when the full capability is absent; the record's contents then decide.
    if (t == KVAPI_MOD_DVBT2 && Cap(CAP_TX_T2SPLP))
        return ModOutpIsPlainSinglePlp(d.Rec<KvDvbT2Pars>());
    return false;
}

} // namespace Kvapi
