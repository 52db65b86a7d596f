// Which library demodulator a modulation type opens, the words of its parameter block,
// and the parameters the open demodulator reports back.
#include <cstddef>
#include <cstring>

#include "Demod/ModcodTable.h"
#include "Demod/SoftDemodulation.h"
#include "core/utils.h"
#include "dab/dab_dec.h"
#include "demod/sigmd_dec.h"
#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_stltp.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbs/dvbs_dec.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_enc.h"
#include "isdbt/isdbt_dec.h"
#include "j83b/qamb_dec.h"
#include "mod/sigmd_mod.h"
#include "vsb/atsc_dec.h"

namespace Kvapi {

namespace {

// The Loop kinds share the demodulator class of their plain counterpart but also get a library
// modulator, whose output comes back through SoftDemodulation::OnLoopModOutput.
enum class SwDemodKind { None, Atsc, Atsc3, Atsc3Loop, Dab, DvbC, QamB, DvbC2, DvbT2, DvbT2Loop, DvbS, DvbS2, DvbT, Isdbt };

// Maps the numeric modulation type to the kind that drives the other choices in these functions. A
// type without a match gives None, which SwDemodCheckCodes turns into KVAPI_E_INVALID_MODE.
SwDemodKind SwDemodKindOf(const KvDemodPars& p)
{
    const int t = p.GetModType();
    if (t == 10)
        return SwDemodKind::Atsc;
    if (t == 69)
        return SwDemodKind::Atsc3;
    if (t == 72)
        return SwDemodKind::Atsc3Loop;
    if (t == 53)
        return SwDemodKind::Dab;
    // For QAM the type number gives only the constellation; the annex decides the demodulator.
    // Annex 1 and 2 share one, annex 3 has its own, and another value selects none.
    if (p.IsQam()) {
        const int annex = p.GetQamPars()->m_Annex;
        if (annex == 1 || annex == 2)
            return SwDemodKind::DvbC;
        if (annex == 3)
            return SwDemodKind::QamB;
        return SwDemodKind::None;
    }
    if (t == 52)
        return SwDemodKind::DvbC2;
    if (t == 11)
        return SwDemodKind::DvbT2;
    if (t == 51)
        return SwDemodKind::DvbT2Loop;
    if (t == 0)
        return SwDemodKind::DvbS;
    if (p.IsDvbS2())
        return SwDemodKind::DvbS2;
    if (t == 9)
        return SwDemodKind::DvbT;
    if (t == 12)
        return SwDemodKind::Isdbt;
    return SwDemodKind::None;
}

// Also used after opening, to check that the open class still fits the current parameters. The
// null for None must be handled by the caller.
const sigmd_demod_class* SwDemodClassOf(SwDemodKind k)
{
    switch (k) {
    case SwDemodKind::Atsc:
        return atsc_demodulator;
    case SwDemodKind::Atsc3:
    case SwDemodKind::Atsc3Loop:
        return atsc3_demodulator;
    case SwDemodKind::DvbC2:
        return dvbc2_demodulator;
    case SwDemodKind::Dab:
        return dab_demodulator;
    case SwDemodKind::DvbC:
        return dvbc_demodulator;
    case SwDemodKind::QamB:
        return qamb_demodulator;
    case SwDemodKind::DvbT2:
    case SwDemodKind::DvbT2Loop:
        return dvbt2_demodulator;
    case SwDemodKind::DvbS:
        return dvbs_demodulator;
    case SwDemodKind::DvbS2:
        return dvbs2_demodulator;
    case SwDemodKind::DvbT:
        return dvbt_demodulator;
    case SwDemodKind::Isdbt:
        return isdbt_demodulator;
    default:
        return nullptr;
    }
}

// Null for the kinds that demodulate received samples directly; OpenLibDemod takes that as the
// sign to build no modulator.
const sigmd_mod_class* SwDemodLoopClassOf(SwDemodKind k)
{
    if (k == SwDemodKind::DvbT2Loop)
        return &dvbt2_modulator;
    if (k == SwDemodKind::Atsc3Loop)
        return &atsc3_stltp_modulator;
    return nullptr;
}

// The ATSC 3.0 parameter record by its bytes: bandwidth in the first, the ALP option in
// the fifth.
uint8_t SwDemodAtsc3Byte(const KvDemodPars& p, int n)
{
    // Zeroed first, so bytes 5 to 7 read as 0. Valid values of n are 0 to 7; the callers use 0 for
    // the bandwidth and 4 for the ALP option.
    uint8_t rec[8] = {};
    // Type 72 keeps its record under a different accessor from plain ATSC 3.0; both have the same
    // layout, so the rest is shared.
    const KvDemodAtsc3Pars* a = p.GetModType() == 72 ? p.GetModType72Pars() : p.GetAtsc3Pars();
    if (a == nullptr)
        return 0;
    std::memcpy(rec, &a->m_Bandwidth, 4);
    rec[4] = a->m_Ainca ? 1 : 0;
    return rec[n];
}

// The scanner restarts its sweep while the receiver is not locked.
bool SwDemodAtsc3Locked(sigmd_demod_instance* demod)
{
    atsc3_demod_info i{};
    atsc3_demod_get_info(demod, &i);
    // The query allocates the PLP array for the caller, so it has to be freed even though only the
    // lock state is wanted.
    sigmd_free(i.plps);
    return i.lock_state != 0;
}

// The scanner's callback is always DemodAtsc3TxIdScanner::OnResult; the library hands
// its result entries to it as they are.
static_assert(sizeof(atsc3_txid_result) == 8 && offsetof(atsc3_txid_result, level) == 4,
              "the scanner reads 8-byte entries with the level at byte 4");
// Gives the library a function of exactly its own callback type and passes the entries on
// unconverted, which is why their layout is asserted above.
void SwDemodAtsc3TxIdResult(void* scanner, const atsc3_txid_result* entries, int count)
{
    DemodAtsc3TxIdScanner::OnResult(scanner, entries, count);
}

// cb is tested only for null and is not itself passed on: a non-null one installs
// SwDemodAtsc3TxIdResult, a null one installs no callback.
void SwDemodAtsc3SetTxId(sigmd_demod_instance* demod, float threshold, int first, int last, int windows,
                         void* opaque, DemodAtsc3TxIdScanner::ResultCb cb)
{
    atsc3_demod_set_txid(demod, threshold, first, last, windows, opaque, cb ? &SwDemodAtsc3TxIdResult : nullptr);
}

// Standard word n: the n-th 32-bit word after the generic header.
void SwDemodSetWord(uint8_t* block, int n, int32_t v)
{
    // n counts from 1, so word 1 lies directly behind the header and word 3 lies 8 bytes further.
    // Copying bytes avoids needing a struct type or an alignment for the block.
    std::memcpy(block + sizeof(sigmd_demod_params) + 4 * size_t(n - 1), &v, 4);
}

// Same position rule as SwDemodSetWord, but the bits of the float are stored, not a converted
// integer.
void SwDemodSetWordF(uint8_t* block, int n, float v)
{
    std::memcpy(block + sizeof(sigmd_demod_params) + 4 * size_t(n - 1), &v, 4);
}

// Codes the parameter block has no value for are refused before anything opens.
KVAPI_RESULT SwDemodCheckCodes(SwDemodKind k, const KvDemodPars& p)
{
    switch (k) {
    case SwDemodKind::None:
        return KVAPI_E_INVALID_MODE;
    case SwDemodKind::DvbC:
    case SwDemodKind::QamB:
        // -1 stands for no given symbol rate. Both QAM demodulators are handed a definite rate, so
        // it cannot be passed on.
        if (p.GetQamPars()->m_SymRate == -1)
            return KVAPI_E_INVALID_SYMRATE;
        // The annex 3 demodulator has a two-valued type field, filled with 0 for type 6 and 1 for
        // type 8; other QAM types have no value there.
        if (k == SwDemodKind::QamB && p.GetModType() != 6 && p.GetModType() != 8)
            return KVAPI_E_INVALID_MODPARS;
        return KVAPI_OK;
    case SwDemodKind::DvbS: {
        // These are the codes that OpenLibDemod can translate. The check also keeps its
        // seven-entry table in range, as 15 is handled apart and the rest is at most 6.
        const int cr = p.GetDvbSPars()->m_CodeRate;
        return (cr == 0 || cr == 1 || cr == 2 || cr == 4 || cr == 6 || cr == 15) ? KVAPI_OK
                                                                                : KVAPI_E_INVALID_MODPARS;
    }
    case SwDemodKind::DvbT: {
        // OpenLibDemod adds 4 to this code, so the accepted range yields 5 to 8.
        const int bw = p.GetDvbTPars()->m_Bandwidth;
        return (bw >= 1 && bw <= 4) ? KVAPI_OK : KVAPI_E_INVALID_MODPARS;
    }
    default:
        return KVAPI_OK;
    }
}

} // namespace

// Picks the class, fills its parameter block and opens it, then does the same for a loop modulator
// if the kind has one. The codes are checked before anything is allocated or opened. m_Demod is
// overwritten without being closed, so an earlier instance has to be closed by the caller first.
KVAPI_RESULT SoftDemodulation::OpenLibDemod()
{
    // Cleared before the first possible return, so a refused type does not leave the loop
    // modulator of the previous one selected.
    m_LoopModClass = nullptr;
    m_LoopModPars.clear();
    const SwDemodKind kind = SwDemodKindOf(m_DemodPars);
    if (auto r = SwDemodCheckCodes(kind, m_DemodPars); r != KVAPI_OK)
        return r;
    // An override replaces only the class. The kind still comes from the parameters, so the code
    // checks and the block filling below stay the same.
    const sigmd_demod_class* dc = m_ClassOverride ? m_ClassOverride : SwDemodClassOf(kind);
    if (dc == nullptr)
        return KVAPI_E_INVALID_MODE;
    m_LoopModClass = SwDemodLoopClassOf(kind);
    if (m_LoopModClass)
        m_LoopModPars.assign(size_t(m_LoopModClass->params_size), 0);

    // The block is kept across openings of the same class and replaced only when the class
    // changes. Block and m_DemodClass are updated together, so its size belongs to the remembered
    // class.
    if (dc != m_DemodClass || !m_LibPars) {
        const int size = sigmd_demod_get_params_size(dc);
        // The generic header is written below for each class, so a block smaller than that header
        // cannot be used.
        if (size < int(sizeof(sigmd_demod_params)))
            return KVAPI_E_INTERNAL;
        LibBlock block(static_cast<uint8_t*>(sigmd_mallocz(size_t(size))));
        if (!block)
            return KVAPI_E_OUT_OF_MEM;
        m_LibPars = std::move(block);
        m_DemodClass = dc;
    }
    // Runs for a reused block too, otherwise settings of the previous opening would survive in
    // fields that are not set below.
    sigmd_demod_default_params(dc, m_LibPars.get());

    if (m_LoopModClass) {
        uint8_t* mp = m_LoopModPars.data();
        sigmd_mod_default_params(m_LoopModClass, mp);
        auto* mh = reinterpret_cast<sigmd_mod_header*>(mp);
        mh->output_format = 1;
        mh->level = 9590.0f;
        mh->shaping = 0;
        // The library calls back with this pointer, so the object must stay at its address while
        // the modulator is open. The same holds for the demodulator's opaque below.
        mh->opaque = this;
        mh->write_cb = &SoftDemodulation::OnLoopModOutput;
        // Equal limits leave the modulator no choice of rate: it has to produce samples at the
        // very rate the demodulator is told to expect.
        mh->min_rate = int32_t(m_SampleRate);
        mh->max_rate = int32_t(m_SampleRate);
    }

    auto* h = reinterpret_cast<sigmd_demod_params*>(m_LibPars.get());
    // DAB is fixed to one thread whatever the thread setting says.
    h->threads = kind == SwDemodKind::Dab ? 1 : m_ParDemodThreads;
    h->sample_rate = float(m_SampleRate);
    // A real intermediate-frequency input holds one 16-bit value per sample and needs if_freq to
    // be mixed down. Complex input is I/Q pairs already around zero, hence 0.
    h->sample_format = m_RealIf ? SIGMD_SAMPLE_RS16 : SIGMD_SAMPLE_CS16;
    h->if_freq = m_RealIf ? float(m_IfFreq) : 0.0f;
    h->mer_enable = m_ParEnaMer ? 1 : 0;
    h->opaque = this;
    h->write_cb = &SoftDemodulation::OnStreamData;
    h->rate_cb = &SoftDemodulation::OnStreamRate;
    h->plot_cb = &SoftDemodulation::OnPlotData;

    uint8_t* b = m_LibPars.get();
    const KvDemodPars& p = m_DemodPars;
    switch (kind) {
    case SwDemodKind::Atsc: {
        auto* a = reinterpret_cast<atsc_demod_params*>(b);
        a->vsb_mode = 0;
        a->ffe_length = m_ParNumFfeTaps;
        a->dfe_length = m_ParNumDfeTaps;
        a->start_delay_ms = m_ParClkSyncDelay;
        break;
    }
    case SwDemodKind::Atsc3:
    case SwDemodKind::Atsc3Loop: {
        auto* a = reinterpret_cast<atsc3_demod_params*>(b);
        a->bandwidth = SwDemodAtsc3Byte(p, 0);
        a->nb_inputs = 1;
        // ATSC 3.0 has one LDPC limit used for both the signalling and the payload; the average
        // from GetLdpcAvg is not used here.
        a->l1_max_iterations = GetLdpcMax();
        a->plp_max_iterations = GetLdpcMax();
        a->alp_no_signalling_header = SwDemodAtsc3Byte(p, 4);
        if (kind == SwDemodKind::Atsc3Loop) {
            auto* mp = reinterpret_cast<atsc3_stltp_params*>(m_LoopModPars.data());
            mp->h.input_format = 7;
            mp->bandwidth = SwDemodAtsc3Byte(p, 0);
        }
        break;
    }
    case SwDemodKind::Dab:
        reinterpret_cast<dab_demod_params*>(b)->fib_cb = &SoftDemodulation::OnFicData;
        break;
    case SwDemodKind::DvbC: {
        auto* c = reinterpret_cast<dvbc_demod_params*>(b);
        const KvDemodQamPars* q = p.GetQamPars();
        c->symbol_rate = q->m_SymRate;
        // Types 4 to 8 become constellation 0 to 4, for example type 6 gives 2. For another type
        // the library default stays.
        if (p.GetModType() >= 4 && p.GetModType() <= 8)
            c->constellation = p.GetModType() - 4;
        c->roll_off = q->m_Annex == 1 ? 0.18f : 0.15f;
        c->spectral_inversion = m_ParEnaQamSpecInv ? 1 : 0;
        break;
    }
    case SwDemodKind::QamB: {
        auto* c = reinterpret_cast<qamb_demod_params*>(b);
        c->symbol_rate = p.GetQamPars()->m_SymRate;
        c->qam_type = p.GetModType() == 8 ? 1 : 0;
        // The sense is the reverse of the DVB-C case above: with the option enabled this field is
        // 0, there it is 1.
        c->spectral_inversion = m_ParEnaQamSpecInv ? 0 : 1;
        c->interleave_level1 = 0;
        break;
    }
    case SwDemodKind::DvbC2:
        // This block is filled by word position instead of by field name, so the numbers depend on
        // the order of the fields after the generic header and must follow it if the library's
        // layout changes.
        SwDemodSetWord(b, 1, p.GetDvbC2Pars()->m_Bandwidth);
        SwDemodSetWordF(b, 2, float(m_TuneFreq));
        SwDemodSetWord(b, 3, 1);
        SwDemodSetWord(b, 4, GetLdpcMax());
        SwDemodSetWord(b, 5, GetLdpcAvg());
        for (int n : {8, 9, 10, 12})
            SwDemodSetWord(b, n, 0);
        break;
    case SwDemodKind::DvbT2:
    case SwDemodKind::DvbT2Loop: {
        auto* t = reinterpret_cast<dvbt2_demod_params*>(b);
        if (kind == SwDemodKind::DvbT2) {
            // Plain DVB-T2 takes the profile from its parameters; the loop kind has another record
            // and fixes the profile at 0.
            t->bandwidth = p.GetDvbT2Pars()->m_Bandwidth;
            t->profile = p.GetDvbT2Pars()->m_Profile;
        } else {
            t->bandwidth = p.GetDvbT2MiPars()->m_Bandwidth;
            t->profile = 0;
        }
        t->num_rf_inputs = 1;
        // The first value limits the iterations for one block, the second is the budget derived
        // from the average setting.
        t->ldpc_max_its = GetLdpcMax();
        t->ldpc_its_budget = GetLdpcAvg();
        t->chan_est_mode = 4;
        t->freq_interp_type = 1;
        t->cn_disable = 0;
        t->p1_block_mode = 0;
        t->gi_forced = 0;
        t->freq_track_disable = 0;
        t->rate_track_disable = 0;
        t->ref_inputs = 0;
        t->ref_chan_est = 0;
        t->test_payload = 0;
        t->fast_rot_demap = 1;
        t->log_opaque = nullptr;
        t->log_cb = nullptr;
        if (kind == SwDemodKind::DvbT2Loop) {
            // This library's modulator block names its fields; only the input format and
            // the bandwidth of the one component have a counterpart here.
            auto* mp = reinterpret_cast<dvbt2_params*>(m_LoopModPars.data());
            mp->h.input_format = 8;
            auto& c = mp->comp0;
            c.bandwidth = p.GetDvbT2MiPars()->m_Bandwidth;
            // One transport-stream PLP 0 in a 2K frame: the signal only has to come back.
            c.fft_mode = 1;
            c.guard_interval = 1;
            c.pilot_pattern = 4;
            c.bwt_ext = 0;
            // The PLP record lives in a member because the modulator block only points to it, and
            // that pointer is used again when the modulator is opened at the end of this method.
            m_LoopModPlp.assign(sizeof(dvbt2_plp_params), 0);
            auto* plp = reinterpret_cast<dvbt2_plp_params*>(m_LoopModPlp.data());
            plp->plp_id = 0;
            plp->plp_type = 1;
            plp->payload_type = 3;
            plp->mod = 1;
            plp->cod = 0;
            plp->fec_type = 1;
            plp->time_il_length = 1;
            plp->frame_interval = 1;
            c.num_plps = 1;
            c.plps = plp;
            // The class sizes the PLP's FEC blocks only when asked to.
            if (dvbt2_check_params(nullptr, mp, 1) != 0)
                return KVAPI_E_INTERNAL;
        }
        break;
    }
    case SwDemodKind::DvbS: {
        auto* s = reinterpret_cast<dvbs_demod_params*>(b);
        const KvDemodDvbSPars* d = p.GetDvbSPars();
        // 16 is the code for inverted spectrum; GetDemodControl writes the same 16 back.
        s->spectral_inversion = d->m_SpecInv == 16 ? 1 : 0;
        s->symbol_rate = d->m_SymRate;
        // Indexed by the application's code, for example 4 gives 3 and 6 gives 4. The -1 entries
        // at 3 and 5 are never reached, since SwDemodCheckCodes refuses those codes. Code 15 is
        // passed to the library as -1.
        static constexpr int kSwDemodDvbSRate[7] = {0, 1, 2, -1, 3, -1, 4};
        s->code_rate = d->m_CodeRate == 15 ? -1 : kSwDemodDvbSRate[d->m_CodeRate];
        s->ffe_length = 32;
        s->ffe_step = 0.000005f;
        break;
    }
    case SwDemodKind::DvbS2: {
        auto* s = reinterpret_cast<dvbs2_demod_params*>(b);
        const KvDemodDvbS2Pars* d = p.GetDvbS2Pars();
        s->symbol_rate = d->m_SymRate;
        s->spectral_inversion = d->m_SpecInv == 16 ? 1 : 0;
        s->ffe_length = 32;
        s->s2x_pls = 1;
        s->pl_scrambling_code = 0;
        s->ldpc_max_iterations = 10;
        // The output mode is a member rather than a constant, so it has to be set before this
        // method runs to take effect.
        s->output_mode = m_S2OutputMode;
        break;
    }
    case SwDemodKind::DvbT: {
        auto* t = reinterpret_cast<dvbt_demod_params*>(b);
        // Codes 1 to 4 become 5 to 8, so code 4 gives bandwidth 8.
        t->bandwidth = 4 + p.GetDvbTPars()->m_Bandwidth;
        t->reference_mode = 0;
        break;
    }
    case SwDemodKind::Isdbt: {
        auto* t = reinterpret_cast<isdbt_demod_params*>(b);
        const KvDemodIsdbtPars* d = p.GetIsdbtPars();
        // The codes are multiples of 16, so 32 gives 4 + 2 = 6 and 64 gives 8. Another code is not
        // refused; the library default then stays in place.
        if (d->m_Bandwidth == 16 || d->m_Bandwidth == 32 || d->m_Bandwidth == 48 || d->m_Bandwidth == 64)
            t->bandwidth = 4 + d->m_Bandwidth / 16;
        t->subchannel = d->m_SubChannel;
        t->segments = d->m_NumSegments;
        t->ts_204 = 1;
        break;
    }
    default:
        break;
    }

    // The callbacks and all class fields must be in the block by now, as it is what the instance
    // is opened from.
    m_Demod = sigmd_demod_open(dc, m_LibPars.get());
    if (m_Demod == nullptr)
        return KVAPI_E_INTERNAL;
    // Only the streams the application selects are opened.
    sigmd_demod_plp_close(m_Demod, sigmd_demod_default_output(m_Demod));
    if (kind == SwDemodKind::Atsc3 || kind == SwDemodKind::Atsc3Loop) {
        // The sweep asks the receiver for one window of addresses at a time and
        // restarts on loss of lock.
        DemodAtsc3TxIdScanner::Port port;
        // With an overriding class the ATSC 3.0 calls do not fit the instance, so the scanner is
        // started with a port that has no functions set.
        if (m_ClassOverride == nullptr) {
            port.m_SetTxId = &SwDemodAtsc3SetTxId;
            port.m_IsLocked = &SwDemodAtsc3Locked;
        }
        m_TxIdScanner.SetPort(port);
        m_TxIdScanner.Start(m_Demod);
    }
    // Only the library's own DAB instance takes the TII query.
    if (kind == SwDemodKind::Dab && m_ClassOverride == nullptr)
        dab_demod_tii_set(m_Demod, 1, -20.0f, 50);
    if (m_LoopModClass) {
        m_LoopMod = sigmd_mod_open(m_LoopModClass, m_LoopModPars.data());
        if (m_LoopMod == nullptr) {
            sigmd_demod_close(m_Demod);
            m_Demod = nullptr;
            return KVAPI_E_INTERNAL;
        }
    }
    return KVAPI_OK;
}

// Gives the rate offset the open demodulator measures, or 0.0 when nothing is open, there is no
// lock, or the kind has no case below, as with DAB, DVB-C2 and ATSC 3.0. A caller cannot tell
// these from a true offset of zero.
double SoftDemodulation::GetClockOffset()
{
    // The kind comes from the current parameters, which may have changed since the opening; the
    // comparison of classes below catches that.
    const SwDemodKind kind = SwDemodKindOf(m_DemodPars);
    // Only the selected class's own info record can be read.
    if (m_Demod == nullptr || m_DemodClass != SwDemodClassOf(kind) || m_ClassOverride != nullptr)
        return 0.0;
    switch (kind) {
    case SwDemodKind::Atsc: {
        atsc_demod_info i{};
        atsc_demod_get_info(m_Demod, &i);
        // ATSC and DVB-T2 offsets change sign on the way out while the others keep theirs, so the
        // sign has to be looked at separately when a standard is added.
        return i.locked ? -double(i.rate_offset) : 0.0;
    }
    case SwDemodKind::DvbT2:
    case SwDemodKind::DvbT2Loop: {
        dvbt2_demod_info i{};
        dvbt2_demod_get_info(m_Demod, &i);
        // The query allocates the PLP list, which would leak on each call if it were not freed
        // here.
        sigmd_free(i.plps);
        // The first signalling lock is enough for an offset; decoding of the payload is not
        // required.
        return i.l1_pre_lock ? -double(i.rate_offset) : 0.0;
    }
    case SwDemodKind::DvbS: {
        dvbs_demod_info i{};
        dvbs_demod_get_info(m_Demod, &i);
        return i.locked ? double(i.rate_offset) : 0.0;
    }
    case SwDemodKind::DvbS2: {
        dvbs2_demod_info i{};
        dvbs2_demod_get_info(m_Demod, &i);
        return i.locked ? double(i.rate_offset) : 0.0;
    }
    case SwDemodKind::DvbT: {
        dvbt_demod_info i{};
        dvbt_demod_get_info(m_Demod, &i);
        return i.tps_locked ? double(i.rate_offset) : 0.0;
    }
    case SwDemodKind::Isdbt: {
        isdbt_demod_info i{};
        isdbt_demod_get_info(m_Demod, &i);
        return i.tmcc_locked ? double(i.rate_offset) : 0.0;
    }
    case SwDemodKind::DvbC: {
        dvbc_demod_info i{};
        dvbc_demod_get_info(m_Demod, &i);
        return i.locked ? double(i.rate_offset) : 0.0;
    }
    case SwDemodKind::QamB: {
        qamb_demod_info i{};
        qamb_demod_get_info(m_Demod, &i);
        return i.fec_sync ? double(i.rate_offset) : 0.0;
    }
    default:
        return 0.0;
    }
}

// Reports the parameters in use, with what the receiver has detected filled in where the standard
// signals it. Missing lock is not an error: the answer is then the configured values or the codes
// for unknown, and the result is still KVAPI_OK.
KVAPI_RESULT SoftDemodulation::GetDemodControl(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    const SwDemodKind kind = SwDemodKindOf(m_DemodPars);
    // The per-class info query is allowed only if the instance really is of the class that the
    // current parameters call for.
    const bool open = m_Demod != nullptr && m_DemodClass == SwDemodClassOf(kind) && m_ClassOverride == nullptr;
    bool inv = false;
    GetSpectralInversion(inv);
    switch (kind) {
    case SwDemodKind::DvbT: {
        *pars = m_DemodPars;
        // The copy has been made before these early returns, so without lock the caller gets the
        // configured values unchanged.
        dvbt_demod_info i{};
        if (!open)
            return KVAPI_OK;
        dvbt_demod_get_info(m_Demod, &i);
        if (!i.tps_locked)
            return KVAPI_OK;
        // The info record is read as its first twelve 32-bit words, so the indexes below depend on
        // the order of its fields.
        int32_t w[12];
        std::memcpy(w, &i, sizeof(w));
        KvDemodDvbTPars* t = pars->GetDvbTPars();
        static constexpr int kSwDemodCr[5] = {0, 1, 2, 4, 6};
        // Each word is checked before use, and one out of range leaves the configured value of
        // that field. Library code 3 becomes 4 and code 4 becomes 6.
        if (w[7] >= 0 && w[7] <= 4)
            t->m_CodeRate = kSwDemodCr[w[7]];
        // Maps 0, 1 and 2 to 0x10, 0x20 and 0x30. Guard and transmission mode follow the same
        // pattern with steps of 0x100 and 0x10000, so the three codes occupy different digits.
        if (w[6] >= 0 && w[6] <= 2)
            t->m_Constellation = 0x10 * (w[6] + 1);
        if (w[4] >= 0 && w[4] <= 3)
            t->m_Guard = 0x100 * (w[4] + 1);
        t->m_Interleaving = w[9] != 0 ? 4096 : 8192;
        if (w[3] >= 0 && w[3] <= 2)
            t->m_TransMode = 0x10000 * (w[3] + 1);
        return KVAPI_OK;
    }
    case SwDemodKind::QamB: {
        *pars = m_DemodPars;
        KvDemodQamPars* q = pars->GetQamPars();
        // 15 is the answer for an interleaving that is not known; it is replaced only with FEC
        // sync and a mode from 0 to 10, 12 or 14.
        q->m_Interleaving = 15;
        if (open) {
            qamb_demod_info i{};
            qamb_demod_get_info(m_Demod, &i);
            const int m = i.interleave_mode;
            if (i.fec_sync && ((m >= 0 && m <= 10) || m == 12 || m == 14))
                q->m_Interleaving = m;
        }
        return KVAPI_OK;
    }
    case SwDemodKind::DvbS: {
        *pars = m_DemodPars;
        KvDemodDvbSPars* s = pars->GetDvbSPars();
        s->m_SpecInv = inv ? 16 : 0;
        // Unlike DVB-T, the configured code rate is not echoed: without lock the result is 15,
        // even if a fixed rate was requested.
        s->m_CodeRate = 15;
        if (open) {
            dvbs_demod_info i{};
            dvbs_demod_get_info(m_Demod, &i);
            // Reverse of the table used for opening, so a requested 6 goes in as 4 and comes back
            // as 6.
            static constexpr int kSwDemodCrS[5] = {0, 1, 2, 4, 6};
            if (i.locked && i.code_rate >= 0 && i.code_rate <= 4)
                s->m_CodeRate = kSwDemodCrS[i.code_rate];
        }
        return KVAPI_OK;
    }
    case SwDemodKind::DvbS2: {
        // Answers for a signal not yet identified. Lock replaces the pilots with 0 or 1, and the
        // other three change only if the MODCOD is in the table.
        int type = 37;
        int cr = 15;
        int third = 12;
        int pilots = 3;
        if (open) {
            dvbs2_demod_info i{};
            dvbs2_demod_get_info(m_Demod, &i);
            if (i.locked) {
                pilots = i.pilots ? 1 : 0;
                int t = 0, c = 0, f = 0;
                if (GetModTableEntry(i.modcod, &t, &c, &f) == KVAPI_OK) {
                    type = t;
                    cr = c;
                    third = f;
                }
            }
        }
        // Taken from the stored parameters, because this case does not copy them to pars first;
        // each field is written separately below.
        const int32_t symRate = m_DemodPars.GetDvbS2Pars()->m_SymRate;
        // The type must be set before the record is fetched, since it decides which record the
        // parameters hold. The detected type may differ from the configured one.
        pars->SetModType(type);
        KvDemodDvbS2Pars* s = pars->GetDvbS2Pars();
        if (s == nullptr)
            return KVAPI_OK;
        s->m_CodeRate = cr;
        s->m_FecFrame = third;
        s->m_Pilots = pilots;
        s->m_SymRate = symRate;
        s->m_SpecInv = inv ? 16 : 0;
        return KVAPI_OK;
    }
    default:
        *pars = m_DemodPars;
        return KVAPI_OK;
    }
}

} // namespace Kvapi
