// The modulation library's parameter blocks of a ModPars: class selection, translation
// of the settings into the blocks, preparation, and every rate derived from them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "Demod/ModcodTable.h"
#include "Modulation/ModPars.h"
#include "Modulation/Atsc3Check.h"
#include "Modulation/ModParsArrays.h"
#include "atsc3/atsc3_mod_params.h"
#include "atsc3/atsc3_stltp.h"
#include "core/sigmd_format.h"
#include "cmmb/cmmb_mod.h"
#include "dab/dab_mod.h"
#include "dtmb/dtmb_mod.h"
#include "dvbc/dvbc_mod.h"
#include "dvbc2/dvbc2_enc.h"
#include "dvbs/dvbs_mod.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_mux.h"
#include "dvbt/dvbt_mod.h"
#include "drm/drm_enc.h"
#include "dvbt2/dvbt2_enc.h"
#include "isdbs/isdbs_enc.h"
#include "isdbs3/isdbs3_enc.h"
#include "isdbt/isdbt_mod.h"
#include "j83b/qamb_mod.h"
#include "mod/iq_mod.h"
#include "mod/multi_mod.h"
#include "mod/sigmd_mod.h"
#include "vsb/vsb_mod.h"

namespace Kvapi {

namespace {

// True for the two classes whose block PrepareLibPars keeps on the heap in m_MainHeapBlock. Other
// classes go into the object's internal area, where their params_size has to fit m_LibParsBuf.
bool IsBigBlockClass(const sigmd_mod_class* cls)
{
    return cls == &dvbt2_modulator || cls == &atsc3_modulator;
}

// Converts a library fraction to the API's type in lowest terms, which keeps the products built on
// it small. It does not test for a zero denominator; the callers here do that first.
KvFraction FracOf(const frac64& f)
{
    return KvFraction(f.num, f.den).Normalized();
}

// Reads the start of an untyped block as the common header. This holds only while each class's
// parameter struct has its sigmd_mod_header as the first member, so a new class must keep that
// layout.
sigmd_mod_header* HeaderOf(ModLibPars& rec)
{
    return static_cast<sigmd_mod_header*>(rec.m_pPars);
}

/// The output format and level of an explicit output; false for a data type it cannot give.
bool VirtOutputFormat(const KvVirtOutputPars& v, bool t2miOut, sigmd_mod_header& h)
{
    // Without an explicit output only the format is set: TS packets for T2-MI output, otherwise
    // 16-bit I/Q. The level stays as LibLevel or the class default left it.
    if (!v.m_Enabled) {
        h.output_format = t2miOut ? SIGMD_FMT_TS188 : SIGMD_FMT_CS16;
        return true;
    }
    // The two I/Q types are accepted with or without T2-MI output, but TS188 needs t2miOut. A
    // refused type returns before the header is touched.
    if (v.m_DataType == KVAPI_VIRTOUT_IQ_INT16)
        h.output_format = SIGMD_FMT_CS16;
    else if (v.m_DataType == KVAPI_VIRTOUT_IQ_FLOAT32)
        h.output_format = SIGMD_FMT_CF32;
    else if (v.m_DataType == KVAPI_VIRTOUT_T2MI_TS188 && t2miOut)
        h.output_format = SIGMD_FMT_TS188;
    else
        return false;
    // The requested gain replaces the device level. TranslateLibPars may still scale it afterwards
    // for the device subtype, and PrepareLibPars for the number of channels.
    h.level = static_cast<float>(v.m_Gain);
    return true;
}

} // namespace

// Maps the modulation type to the library class. Types with a class of their own are matched by
// the switch, and the DVB-S2 and QAM families by predicates in the default branch. On an unknown
// type *cls is left as it was, so callers must test the result before using it.
KVAPI_RESULT ModPars::GetLibClass(const sigmd_mod_class** cls) const
{
    const ModParsData& d = m_Data;
    const sigmd_mod_class* c = nullptr;
    switch (d.m_ModType) {
    case KVAPI_MOD_DVBS: case KVAPI_MOD_DVBS_ALT: c = &dvbs_modulator; break;
    case KVAPI_MOD_DVBT: c = &dvbt_modulator; break;
    case KVAPI_MOD_ATSC: case KVAPI_MOD_ATSCMH: c = &atsc_modulator; break;
    case KVAPI_MOD_DVBT2: case KVAPI_MOD_T2MI: c = &dvbt2_modulator; break;
    case KVAPI_MOD_ISDBT: case KVAPI_MOD_ISDBTMM: c = &isdbt_modulator; break;
    case KVAPI_MOD_IQDIRECT: case KVAPI_MOD_IQ_SWMOD: case KVAPI_MOD_IQDIRECT_ALT: c = &iq_modulator; break;
    case KVAPI_MOD_DVBS2: case KVAPI_MOD_DVBS2X: c = &dvbs2_modulator; break;
    case KVAPI_MOD_DVBS2_MIS: c = &dvbs2_mux_modulator; break;
    case KVAPI_MOD_DAB: c = &dab_modulator; break;
    case KVAPI_MOD_DTMB: case KVAPI_MOD_DTMB_SC: c = &dtmb_modulator; break;
    case KVAPI_MOD_CMMB: c = &cmmb_modulator; break;
    case KVAPI_MOD_ISDBS: c = &isdbs_modulator; break;
    case KVAPI_MOD_ISDBS3: c = &isdbs3_modulator; break;
    case KVAPI_MOD_DRM: c = &drm_modulator; break;
    case KVAPI_MOD_ATSC3: c = &atsc3_modulator; break;
    case KVAPI_MOD_DVBC2: c = &dvbc2_modulator; break;
    case KVAPI_MOD_ATSC3_STLTP: c = &atsc3_stltp_modulator; break;
    default:
        if (d.IsDvbS2Family())
            c = &dvbs2_modulator;
        else if (d.IsQamAorC())
            c = &dvbc_modulator;
        else if (d.IsQamB())
            c = &qamb_modulator;
        break;
    }
    if (c == nullptr)
        return KVAPI_E_INVALID_MODE;
    *cls = c;
    return KVAPI_OK;
}

// Finds the index into m_Arrays by comparing addresses: channel i gives 1 + i, and the main block
// gives 0. Separate slots stop one channel's PLP or stream arrays from overwriting those another
// channel's block points to.
int ModPars::SlotOf(const ModLibPars& rec) const
{
    for (int i = 0; i < kMaxChannels; i++)
        if (&rec == &m_SubChanLibPars[i])
            return 1 + i;
    // Any record that is not an element of m_SubChanLibPars lands here, so a copy of a sub-channel
    // record would be taken for the main one.
    return 0;
}

// --- translation --------------------------------------------------------------------------

namespace {

/// Level of the block for the device group; false keeps the class default.
bool LibLevel(const ModPars& mp, float& level)
{
    const ModParsData& d = mp.m_Data;
    const int t = d.m_ModType, dev = mp.m_HwTypeNumber;
    // Device 5062 belongs to this group only with subtype 2. TranslateLibPars tests the same
    // combination again to scale the level, so the two conditions have to stay in step.
    const bool groupA = dev == 742 || (dev == 5062 && mp.m_HwSubType == 2);
    const bool groupB = dev == 5394 || dev == 5807;
    const bool ab = groupA || groupB;
    const bool dac = mp.m_HwHasAd9789;
    // Chooses in a fixed order: the device group first, then the DAC flag, then the rest. For
    // ATSC, device 5394 gets 13427 even with the DAC; another device gets about 8992.92 with it
    // and 8926.31 without. It returns true so that a case can return it directly.
    auto pick = [&](float fixed, float withDac, float withoutDac) {
        level = ab ? fixed : dac ? withDac : withoutDac;
        return true;
    };
    switch (t) {
    case KVAPI_MOD_ATSC: case KVAPI_MOD_ATSCMH: return pick(13427.0f, 8992.9248046875f, 8926.310546875f);
    case KVAPI_MOD_DTMB_SC: return pick(13473.0f, 8961.078125f, 8989.7236328125f);
    case KVAPI_MOD_DTMB: return pick(9535.0f, 6465.89111328125f, 6508.005859375f);
    case KVAPI_MOD_CMMB: return pick(9635.0f, 6420.0f, 6420.0f);
    case KVAPI_MOD_DAB: case KVAPI_MOD_DRM: return pick(9566.0f, 6320.0f, 6364.0f);
    case KVAPI_MOD_DVBC2: return pick(9590.0f, 5010.2998046875f, 5060.0f);
    // Device 5394 has its own ATSC 3.0 level of 8069, while the other devices in the two groups
    // use 9590.
    case KVAPI_MOD_ATSC3: case KVAPI_MOD_ATSC3_STLTP: return pick(dev == 5394 ? 8069.0f : 9590.0f, 5010.2998046875f, 5060.0f);
    case KVAPI_MOD_DVBT2: return pick(9590.0f, 5005.2001953125f, 5047.0f);
    case KVAPI_MOD_T2MI: return pick(9590.0f, 4971.60009765625f, 5047.0f);
    case KVAPI_MOD_ISDBT: return pick(9553.0f, 6346.748046875f, 6308.60009765625f);
    case KVAPI_MOD_ISDBTMM: return pick(9546.0f, 6346.748046875f, 6308.60009765625f);
    case KVAPI_MOD_DVBT: {
        // The last argument is never used, because this branch is entered only when a group or the
        // DAC applies. The remaining devices take a level per bandwidth from the table below.
        if (ab || dac)
            return pick(9668.5f, 6346.98291015625f, 0.0f);
        static const float kDvbTLevels[4] = {6283.330078125f, 6313.39990234375f, 6345.89990234375f,
                                             6379.27001953125f};
        // A missing record counts as bandwidth code 0 and so fails the range test. Codes 1 to 4
        // select entries 0 to 3, and any other code returns false, which TranslateLibPars reports
        // as an invalid bandwidth for these devices.
        const int bw = d.m_pXtraPars != nullptr ? d.Rec<KvDvbTPars>()->m_Bandwidth : 0;
        if (bw < 1 || bw > 4)
            return false;
        level = kDvbTLevels[bw - 1];
        return true;
    }
    case KVAPI_MOD_DVBS2: case KVAPI_MOD_DVBS2X: return pick(12032.0f, 9028.5f, 9028.5f);
    case KVAPI_MOD_ISDBS3: return pick(13502.0f, 9028.5f, 9028.5f);
    case KVAPI_MOD_DVBS: case KVAPI_MOD_DVBS_ALT: case KVAPI_MOD_ISDBS:
        // Only device 5807 overrides the level for these types. Elsewhere false leaves the level
        // that sigmd_mod_default_params put in the header.
        if (dev != 5807)
            return false;
        level = 13502.0f;
        return true;
    case KVAPI_MOD_IQDIRECT: case KVAPI_MOD_IQ_SWMOD: case KVAPI_MOD_IQDIRECT_ALT:
        level = 1.0f;
        return true;
    case KVAPI_MOD_DVBS2_MIS: return false;
    default: break;
    }
    // The QAM and DVB-S2 family types have no case above. They leave the switch through its
    // default and are told apart by predicates here.
    if (d.IsQamAorC())
        return pick(13503.0f, 9042.0f, d.IsQamA() ? 9042.0f : 8969.0f);
    if (d.IsQamB())
        return pick(13653.0f, 9028.5f, t == KVAPI_MOD_QAM64 ? 8925.2001953125f : 8950.2001953125f);
    if (d.IsDvbS2Family()) {
        // On device 5394, S2X and 32APSK use the lower level of 12032; the other group devices
        // keep 13502. Outside the groups both variants get 9028.5.
        const bool low = dev == 5394 && (d.IsDvbS2X() || t == KVAPI_MOD_DVBS2_32APSK);
        return pick(low ? 12032.0f : 13502.0f, 9028.5f, 9028.5f);
    }
    return false;
}

// Copies one PLP record into the library's form. The index is the PLP's running number over both
// components and ends up in gse_arg. Counts are not checked here; FillDvbT2Component does that
// before the first call.
void FillDvbT2Plp(const KvDvbT2PlpPars& s, bool inBandB, int index, dvbt2_plp_params& q)
{
    q.hem = s.m_Hem ? 1 : 0;
    q.npd = s.m_Npd ? 1 : 0;
    // The ISSY mode is split over two flags: none gives issy 0 and issy_long 0, long gives 1 and
    // 1, and any other mode gives 1 and 0.
    q.issy = s.m_Issy != KVAPI_ISSY_NONE ? 1 : 0;
    q.bufs = s.m_IssyBufs;
    q.ts_delay = s.m_IssyTto;
    q.ts_extra_delay = s.m_IssyOutDelay;
    q.issy_long = s.m_Issy == KVAPI_ISSY_LONG ? 1 : 0;
    q.early_close = 0;
    // The rate is passed as a fraction over 8, so nothing is lost when it does not divide evenly:
    // 8000000 stands for 1000000 and 8000001 keeps its remainder.
    q.plp_rate = {s.m_TsRate, 8};
    q.label_type = 0;
    q.gse_arg = index;
    q.plp_id = s.m_Id;
    q.group_id = s.m_GroupId;
    q.plp_type = s.m_Type;
    q.payload_type = s.m_PayloadType;
    q.cod = s.m_CodeRate;
    q.mod = s.m_Modulation;
    q.rotation = s.m_Rotation ? 1 : 0;
    q.fec_type = s.m_FecType;
    q.time_il_length = s.m_TimeIlLength;
    q.time_il_type = s.m_TimeIlType;
    q.in_band_a = s.m_InBandA ? 1 : 0;
    // In-band B is sent only when the caller allows it, which FillDvbT2Component does for every T2
    // version except 1.1.1.
    q.in_band_b = inBandB && s.m_InBandB ? 1 : 0;
    q.num_other_plps = s.m_NumOtherPlps;
    // Copies the full size of the library's array whatever m_NumOtherPlps says, so the record's
    // array must be at least that large.
    std::memcpy(q.other_plp_ids, s.m_OtherPlpIds, sizeof(q.other_plp_ids));
    q.first_frame_idx = s.m_FirstFrameIdx;
    q.frame_interval = s.m_FrameInterval;
    q.ff_flag = s.m_FfFlag ? 1 : 0;
    q.first_rf_idx = s.m_FirstRfIdx;
    q.num_blocks = s.m_NumBlocks;
    q.muted = 0;
}

/// One component part; false for counts the block cannot hold.
bool FillDvbT2Component(const KvDvbT2ComponentPars& s, bool second, int& running,
                        std::vector<dvbt2_plp_params>& plps, dvbt2_component_params& c)
{
    // Counts are tested before anything is written. They bound the copy into rf_frequency and the
    // PLP loops further down, which have no checks of their own.
    if (!s.PlpCountValid() || s.m_NumRf < 1 || s.m_NumRf > KvDvbT2ComponentPars::kMaxRf)
        return false;
    // All PLPs are tested in a pass of their own, so a bad one is refused while the component
    // block and the PLP vector are still untouched.
    for (int i = 0; i < s.m_NumPlps; i++)
        if (s.m_Plps[i].m_NumOtherPlps < 0 || s.m_Plps[i].m_NumOtherPlps > KvDvbT2PlpPars::kMaxOtherPlps)
            return false;
    c.bandwidth = s.m_Bandwidth;
    c.num_rf = s.m_NumRf;
    c.fft_mode = s.m_FftSize;
    c.miso = s.m_Miso != KVAPI_DVBT2_SISO ? 1 : 0;
    c.guard_interval = s.m_GuardInterval;
    c.papr = s.m_Papr;
    c.bwt_ext = s.m_BwtExt ? 1 : 0;
    c.pilot_pattern = s.m_PilotPattern;
    c.num_t2_frames = s.m_NumT2Frames;
    c.num_data_symbols = s.m_NumDataSymbols;
    c.num_sub_slices = s.m_NumSubslices;
    c.l1_mod = s.m_L1Modulation;
    c.l1_repetition = s.m_L1Repetition ? 1 : 0;
    for (int i = 0; i < s.m_NumRf; i++)
        c.rf_frequency[i] = static_cast<uint32_t>(s.m_RfFrequencies[i]);
    c.current_rf_idx = s.m_CurrentRfIdx;
    // The casts keep the low 16 bits of each id; 65537 would become 1.
    c.cell_id = static_cast<uint16_t>(s.m_CellId);
    c.network_id = static_cast<uint16_t>(s.m_NetworkId);
    c.t2_system_id = static_cast<uint16_t>(s.m_T2SystemId);
    c.fef_s1 = s.m_FefS1;
    c.fef_s2 = s.m_FefS2;
    // A length of 0 is how a disabled FEF is passed on. The other FEF fields are copied in either
    // case.
    c.fef_length = s.m_FefEnable ? s.m_FefLength : 0;
    c.fef_type = s.m_FefType;
    c.fef_interval = s.m_FefInterval;
    c.fef_content = s.m_FefSignal;
    const KvDvbT2PaprPars& pp = s.m_PaprPars;
    // Two booleans become one mode: 0 when tone reservation is off, 1 when it is on, and 2 when it
    // is on with m_TrMode2 set.
    c.tr_mode = pp.m_TrEnabled ? (pp.m_TrMode2 ? 2 : 1) : 0;
    c.tr_level = static_cast<float>(pp.m_TrClipLevel);
    c.tr_count = pp.m_TrNumIterations;
    c.tr_option = pp.m_TrOption;
    c.ace_enable = pp.m_AceEnabled ? 1 : 0;
    // With ACE off its settings are not copied, so the block keeps the class defaults for them.
    // The L1 ACE and transmitter signature settings below follow the same pattern.
    if (pp.m_AceEnabled) {
        c.ace_clip = static_cast<float>(pp.m_AceClipLevel);
        c.ace_gain = static_cast<int32_t>(pp.m_AceGain);
        c.ace_ext = static_cast<float>(pp.m_AceMaxExt);
        c.ace_oversampling = pp.m_AceOversampling;
        c.ace_plp = pp.m_AcePlp;
    }
    c.l1_ext_bits = pp.m_L1ExtLength;
    c.l1_ace = pp.m_L1AceEnabled ? 1 : 0;
    if (pp.m_L1AceEnabled)
        c.l1_ace_max = static_cast<float>(pp.m_L1AceMaxExt);
    c.l1_post_scrambled = pp.m_L1PostScrambled ? 1 : 0;
    c.bias_mode = pp.m_L1BiasBalancing != 0 ? 1 : 0;
    c.bias_cells = pp.m_NumBiasBalCells;
    const KvDvbT2TxSigPars& tx = s.m_TxSig;
    c.txsig_aux = tx.m_AuxEnabled ? 1 : 0;
    if (tx.m_AuxEnabled) {
        c.txsig_p = tx.m_AuxP;
        c.txsig_q = tx.m_AuxQ;
        c.txsig_m = tx.m_AuxR;
        c.txsig_l1_q = tx.m_AuxId;
    }
    c.txsig_fef = tx.m_FefEnabled ? 1 : 0;
    if (tx.m_FefEnabled) {
        c.txsig_fef_a = tx.m_FefPar1;
        c.txsig_fef_b = tx.m_FefPar2;
    }
    c.t2_base_lite = s.m_T2BaseLite ? 1 : 0;
    c.t2_version = s.m_T2Version;
    c.t2_lite = s.m_T2Profile == KVAPI_MOD_T2_PROFILE_LITE ? 1 : 0;
    c.l1_change_counter = s.m_L1ChangeCounter;
    c.num_dummy_aux = s.m_NumAux;
    // Only the second component carries a start offset; the first is forced to 0 whatever its
    // record holds.
    c.component_offset = second ? s.m_ComponentStartTime : 0;
    if (s.m_Rbm.m_Enabled) {
        c.rbm_params.reports = s.m_Rbm.m_StatusReports ? 1 : 0;
        c.rbm_params.period = s.m_Rbm.m_StatusInterval;
    }
    if (s.m_TpWrite.m_Enabled) {
        c.event_opaque = s.m_TpWrite.m_TpWriteOpaque;
        // The cast hides the function's real type from the compiler. The stored callback must
        // therefore have the signature of sigmd_trace_cb, or calling it is undefined.
        c.event_cb = reinterpret_cast<sigmd_trace_cb>(s.m_TpWrite.m_TpWriteData);
    }
    // The vector gets its final size before its address is taken. The block points straight into
    // it, so the vector has to outlive the block and must not be resized while the block is in
    // use.
    plps.assign(static_cast<size_t>(s.m_NumPlps), dvbt2_plp_params{});
    for (int i = 0; i < s.m_NumPlps; i++)
        FillDvbT2Plp(s.m_Plps[i], s.m_T2Version != KVAPI_DVBT2_VERSION_1_1_1, running++, plps[i]);
    c.num_plps = s.m_NumPlps;
    c.plps = plps.data();
    return true;
}

// Builds a complete DVB-T2 block in order: output format, T2-MI settings, PLP input mode, one or
// two components, then the library's check over the result. The PLP arrays live in the slot's
// LibArrays, one vector per component. A failure can leave the block partly filled, so it must not
// be used then.
KVAPI_RESULT TranslateDvbT2(const KvDvbT2Pars* r, dvbt2_params& p, ModPars::LibArrays& arrays)
{
    if (r == nullptr)
        return KVAPI_E_INVALID_PARS;
    const bool t2mi = r->m_T2MiOutput.m_Enabled;
    if (!VirtOutputFormat(r->m_VirtOutput, t2mi, p.h))
        return KVAPI_E_INVALID_PARS;
    if (r->m_NumComponents < 0 || r->m_NumComponents > KvDvbT2Pars::kMaxComponents)
        return KVAPI_E_INVALID_PARS;
    // T2-MI output takes 188-byte packets, so the input format chosen by the common steps is
    // replaced here, even when it was 204.
    if (t2mi) {
        const KvT2MiOutputPars& o = r->m_T2MiOutput;
        p.h.input_format = SIGMD_FMT_TS188;
        p.t2mi_output = 1;
        p.t2mi_ts_type = o.m_TimeStampMode;
        // The 64-bit seconds are split into two 32-bit words: 0x100000002 gives 2 here and 1 in
        // the high word. The high word is shifted out of an unsigned value so that no sign bits
        // come along.
        p.t2mi_ts_seconds = static_cast<uint32_t>(o.m_Seconds);
        p.t2mi_ts_seconds_hi = static_cast<uint32_t>(static_cast<uint64_t>(o.m_Seconds) >> 32);
        p.t2mi_ts_subseconds = static_cast<uint32_t>(o.m_SubSeconds);
        p.t2mi_ts_utco = static_cast<uint32_t>(o.m_Utco);
        p.t2mi_fef_composite = o.m_FefComposite ? 1 : 0;
        p.comp0.t2mi_pid = o.m_Pid;
        p.comp0.t2mi_stream_id = o.m_StreamId;
        p.comp1.t2mi_pid = o.m_Pid2;
        p.comp1.t2mi_stream_id = o.m_StreamId2;
        p.comp0.t2mi_variable_rate = 0;
        // A rate of 0 means the default of 72000000, which over 8 is 9000000. The second
        // component's rate is left at 0.
        p.comp0.t2mi_rate = {o.m_TsRate != 0 ? o.m_TsRate : 72000000, 8};
        p.comp1.t2mi_rate = {0, 8};
    }
    const int m = r->m_Miso;
    // Values outside the enum's range are pulled to its nearest end instead of being refused.
    p.miso_mode = m < KVAPI_DVBT2_SISO ? KVAPI_DVBT2_SISO : m > KVAPI_DVBT2_MISO_BOTH ? KVAPI_DVBT2_MISO_BOTH : m;
    bool buffered = false;
    // One PLP with null packet deletion, a rate of its own or a payload other than TS is enough to
    // switch the whole block to input mode 2. The vector's size is tested as well, because
    // m_NumPlps has not been validated yet at this point.
    for (int i = 0; i < r->m_NumPlps && i < static_cast<int>(r->m_Plps.size()); i++) {
        const KvDvbT2PlpPars& plp = r->m_Plps[i];
        if (plp.m_Npd || plp.m_TsRate != 0 || plp.m_PayloadType != KVAPI_PLP_PAYLOAD_TS)
            buffered = true;
    }
    p.plp_input_mode = buffered ? 2 : 0;
    p.rbm_check = r->m_Rbm.m_Enabled ? 1 : 0;
    // Passed by reference to both component calls, so that PLP numbers stay unique over the whole
    // signal.
    int running = 0;
    if (!FillDvbT2Component(*r, false, running, arrays.m_T2Plps[0], p.comp0))
        return KVAPI_E_INVALID_PARS;
    p.two_components = r->m_NumComponents > 0 ? 1 : 0;
    if (r->m_NumComponents > 0) {
        if (!FillDvbT2Component(r->m_Components[0], true, running, arrays.m_T2Plps[1], p.comp1))
            return KVAPI_E_INVALID_PARS;
    } else {
        // Without a second component its PLP pointer is cleared, so the check below and the
        // modulator find no array there.
        p.comp1.plps = nullptr;
    }
    // The check runs last because it needs both components and their PLP pointers in place. It
    // writes into the block itself; the information it gathers in scratch is dropped.
    dvbt2_param_info scratch{};
    dvbt2_check_params(&scratch, &p, 3);  // fills the TTO delays; the result is the check's business
    return KVAPI_OK;
}

// Builds the multi-stream block in three levels: the block points to the stream array, and each
// stream points to its own MODCOD list. All of them live in the slot's LibArrays and must stay
// unchanged while the library uses the block.
KVAPI_RESULT TranslateDvbS2Mux(const KvDvbS2MisPars* r, dvbs2_mux_params& p, ModPars::LibArrays& arrays)
{
    if (r == nullptr)
        return KVAPI_E_INVALID_PARS;
    // Between 1 and 256 streams are accepted, so the code below can rely on at least one element.
    if (r->m_Streams.empty() || r->m_Streams.size() > 256)
        return KVAPI_E_INVALID_PARS;
    p.symbol_rate = r->m_SymRate;
    p.rolloff = std::max(ConvS2RollOff(r->m_RollOff), 0);  // a code the record's check refuses: 0.35
    p.ext_plh = 0;
    bool s2x = false;
    const size_t n = r->m_Streams.size();
    // Both outer vectors get their full size before the loop. Growing them inside it could move
    // elements that q and mc refer to, and the list addresses already stored in earlier streams.
    arrays.m_MuxStreams.assign(n, dvbs2_mux_stream_params{});
    arrays.m_MuxModcods.assign(n, {});
    for (size_t i = 0; i < n; i++) {
        const KvDvbS2MisStream& s = r->m_Streams[i];
        dvbs2_mux_stream_params& q = arrays.m_MuxStreams[i];
        q.hem = s.m_Hem;
        q.npd = s.m_Npd;
        q.issyi = s.m_IssyMode != KVAPI_ISSY_NONE ? 1 : 0;
        q.bufs = s.m_Bufs;
        q.issy_long = s.m_IssyMode == KVAPI_ISSY_LONG ? 1 : 0;
        q.delay = s.m_Delay;
        q.rate = {s.m_TsRate, 8};
        q.ccm = s.m_Ccm;
        q.isi = s.m_Isi;
        auto& mc = arrays.m_MuxModcods[i];
        for (const KvDvbS2MisModCod& m : s.m_ModCods) {
            const int index = LookupModcodIndex(m.m_Constellation, m.m_CodeRate, m.m_FecFrame);
            // A single MODCOD with an index of 117 or more, in any stream, turns on vlsnr_dummy
            // for the whole multiplex.
            if (index >= 117)
                s2x = true;
            mc.push_back({index, m.m_Pilots ? 1 : 0, m.m_Frames});
        }
        // The count and address are taken only after the list is complete, because push_back may
        // move its storage. An empty list is passed as a null pointer with count 0.
        q.modcod_count = static_cast<int32_t>(mc.size());
        q.modcods = mc.empty() ? nullptr : mc.data();
    }
    p.vlsnr_dummy = s2x ? 1 : 0;
    p.stream_count = static_cast<int32_t>(n);
    p.streams = arrays.m_MuxStreams.data();
    return KVAPI_OK;
}

// The record's block with its arrays, which the slot keeps; the header keeps what the
// common steps set, with the explicit output's format and level.
KVAPI_RESULT TranslateDvbC2(const KvDvbC2Pars* r, dvbc2_params& p, ModPars::LibArrays& arrays)
{
    if (r == nullptr)
        return KVAPI_E_INVALID_PARS;
    // The assignment of the built block below would wipe the header. It is saved in a copy first,
    // and as the output settings go into that copy, a refused record leaves p unchanged.
    sigmd_mod_header h = p.h;
    if (!VirtOutputFormat(r->m_VirtOutput, false, h))
        return KVAPI_E_INVALID_PARS;
    // The block is built on the heap so that its arrays keep their address. Moving the unique_ptr
    // into the slot moves only the pointer, and the addresses copied into p stay valid.
    auto b = std::make_unique<DvbC2Block>();
    if (const KVAPI_RESULT res = BuildDvbC2Block(*r, *b); res != KVAPI_OK)
        return res;
    p = b->p;
    p.h = h;
    arrays.m_DvbC2 = std::move(b);
    return KVAPI_OK;
}

// Translates the ATSC 3.0 record from the frame down through subframes to PLPs. The library block
// holds pointers into the vectors of the slot's LibArrays, which must live as long as the block.
KVAPI_RESULT TranslateAtsc3(const KvAtsc3Pars* r, atsc3_mod_params& p, ModPars::LibArrays& arrays)
{
    if (r == nullptr)
        return KVAPI_E_INVALID_PARS;
    // Counts the library arrays hold; the record's check refuses them earlier.
    if (r->m_NumRf < 0 || r->m_NumRf > KvAtsc3Pars::kMaxBondedBs || r->m_Subframes.size() > 256)
        return KVAPI_E_INVALID_PARS;
    if (!VirtOutputFormat(r->m_VirtOutput, false, p.h))
        return KVAPI_E_INVALID_PARS;
    // The narrowing keeps only the low bits: 300 would become 44 in a byte. Nothing is reported,
    // so values have to be in range before they get here.
    auto u8 = [](int32_t v) { return static_cast<uint8_t>(v); };
    auto u16 = [](int32_t v) { return static_cast<uint16_t>(v); };
    p.nb_outputs = r->m_MimoOutputMode != 0 ? 2 : 1;
    // The meaning is inverted: a set m_OutputFlag clears the restriction to the first output.
    p.bootstrap_first_output_only = r->m_OutputFlag ? 0 : 1;
    p.spectral_inversion = 0;
    p.ea_wake_up = u8(r->m_EasWakeup);
    p.bandwidth = u8(r->m_Bandwidth);
    p.bootstrap_minor_version = u8(r->m_MinorVersion);
    p.mimo_scattered_pilot_encoding = u8(r->m_MimoPilot);
    p.lls_flag = r->m_LlsFlag ? 1 : 0;
    p.l1b_version = u8(r->m_L1BasicVersion);
    p.l1d_version = u8(r->m_L1DetailVersion);
    p.num_rf = u8(r->m_NumRf);
    p.bsid = u16(r->m_BsId);
    for (int i = 0; i < r->m_NumRf; i++)
        p.rf_frequency[i] = u16(r->m_BondedBsId[i]);  // the bonded channels' stream ids
    p.time_info_flag = u8(r->m_TimeInfoFlag);
    p.time_sec = static_cast<uint32_t>(r->m_TimeSeconds);
    p.time_nsec = static_cast<uint32_t>(r->m_TimeNanoseconds);
    p.papr = u8(r->m_Papr);
    p.frame_length_mode = u8(r->m_FrameLengthMode);
    p.frame_length = u16(r->m_FrameLength);
    p.l1_basic_mode = u8(r->m_L1BasicFecMode);
    p.preamble_fft_size = u8(r->m_PreambleFftSize);
    p.preamble_guard_interval = u8(r->m_PreambleGuardInterval);
    p.preamble_dx = u8(r->m_PreamblePilotDx);
    p.preamble_reduced_carriers = u8(r->m_PreambleReducedCarriers);
    p.l1_detail_fec_type = u8(r->m_L1DetailFecMode);
    p.l1_detail_additional_parity_mode = u8(r->m_L1DetailAddParity);
    p.txid_injection_level_code[0] = u8(r->m_TxIdInjectLevelCode);
    p.txid_injection_level_code[1] = u8(r->m_TxIdInjectLevelCodeChan2);
    p.txid_address[0] = u16(r->m_TxIdAddress);
    p.txid_address[1] = u16(r->m_TxIdAddressChan2);

    const size_t n = r->m_Subframes.size();
    // Sized once before the loop, because sf is a reference into this vector and the block later
    // stores its address.
    arrays.m_Atsc3Subframes.assign(n, atsc3_subframe_params{});
    arrays.m_Atsc3Plps.assign(n, {});
    // Numbers the inputs over all subframes without a restart. With two PLPs in the first subframe
    // and three in the second, the ids are 0 and 1, then 2, 3 and 4.
    int running = 0;
    for (size_t s = 0; s < n; s++) {
        const KvAtsc3SubframePars& in = r->m_Subframes[s];
        atsc3_subframe_params& sf = arrays.m_Atsc3Subframes[s];
        sf.mimo = in.m_Mimo ? 1 : 0;
        sf.mimo_mixed = in.m_MimoMixed ? 1 : 0;
        sf.miso = u8(in.m_Miso);
        sf.miso_m = u8(in.m_MisoNumTx);
        sf.miso_index[0] = u8(in.m_MisoTxIndex);
        sf.miso_index[1] = u8(in.m_MisoTxIndexChan2);
        sf.fft_size = u8(in.m_FftSize);
        sf.reduced_carriers = u8(in.m_ReducedCarriers);
        sf.guard_interval = u8(in.m_GuardInterval);
        sf.pilot_pattern = u8(in.m_PilotPattern);
        sf.pilot_boost = u8(in.m_PilotBoost);
        sf.sbs_first = in.m_SbsFirst ? 1 : 0;
        sf.sbs_last = in.m_SbsLast ? 1 : 0;
        sf.frequency_interleaver = in.m_FreqInterleaver ? 1 : 0;
        sf.num_ofdm_symbols = in.m_NumOfdmSymbols;
        std::vector<atsc3_plp_params>& plps = arrays.m_Atsc3Plps[s];
        plps.assign(in.m_Plps.size(), atsc3_plp_params{});
        for (size_t i = 0; i < in.m_Plps.size(); i++) {
            const KvAtsc3PlpPars& a = in.m_Plps[i];
            atsc3_plp_params& b = plps[i];
            b.input_id = running++;
            b.plp_id = u8(a.m_Id);
            b.plp_lls_flag = a.m_LlsFlag ? 1 : 0;
            b.plp_layer = u8(a.m_Layer);
            b.mod = u8(a.m_Modulation);
            b.coderate = u8(a.m_CodeRate);
            b.outer_code_type = u8(a.m_FecOuterCode);
            b.inner_code_length = u8(a.m_FecCodeLength);
            b.plp_mimo = a.m_PlpMimo ? 1 : 0;
            b.plp_mimo_stream_combining = a.m_PlpMimoStreamCombining ? 1 : 0;
            b.plp_mimo_IQ_interleaving = a.m_PlpMimoIqInterleaving ? 1 : 0;
            b.plp_mimo_PH = a.m_PlpMimoPhaseHopping ? 1 : 0;
            b.ldm_injection_level = u8(a.m_LdmInjectLevel);
            b.plp_type = u8(a.m_PlpType);
            b.num_subslices = u16(a.m_NumSubslices);
            b.subslice_interval = static_cast<uint32_t>(a.m_SubsliceInterval);
            b.ti_mode = u8(a.m_TiMode);
            b.ci_depth = u8(a.m_CtiDepth);
            b.ti_extended_interleaving = a.m_TiExtInterleaving ? 1 : 0;
            b.hti_inter_subframe = a.m_HtiInterSubframe ? 1 : 0;
            b.hti_num_ti_blocks = u8(a.m_HtiNumTiBlocks);
            b.hti_num_fec_blocks_max = u16(a.m_HtiNumFecBlocksMax);
            b.hti_cell_interleaver = a.m_HtiCellInterleaver ? 1 : 0;
            b.num_channel_bonded = u8(a.m_NumChannelBonded);
            // All entries are copied whatever m_NumChannelBonded says, so the count alone tells
            // which of them are in use.
            for (int k = 0; k < KvAtsc3PlpPars::kMaxBondedRf; k++)
                b.bonded_rf_id[k] = u8(a.m_BondedRfId[k]);
            b.counter_mode = a.m_CounterMode ? 1 : 0;
            b.core_layer_plp_id = u8(a.m_CoreLayerPlpId);
            b.plp_size = a.m_PlpSize;
            b.hti_num_fec_blocks = u16(a.m_HtiNumFecBlocks);
            b.plp_start = a.m_PlpStart;
        }
        sf.num_plps = static_cast<int32_t>(plps.size());
        // A subframe without PLPs gets a null pointer, since data() of an empty vector need not be
        // null. The same is done for a frame without subframes.
        sf.plps = plps.empty() ? nullptr : plps.data();
    }
    p.num_subframes = static_cast<int32_t>(n);
    p.subframes = n == 0 ? nullptr : arrays.m_Atsc3Subframes.data();
    if (r->m_TpWrite.m_Enabled) {
        p.tap_opaque = r->m_TpWrite.m_TpWriteOpaque;
        p.tap = reinterpret_cast<sigmd_trace_cb>(r->m_TpWrite.m_TpWriteData);
    }
    return KVAPI_OK;
}

// Fills the carrier id part of a DVB-S2 block. When it is disabled only the flag is written and
// the remaining fields keep their defaults.
void FillDvbS2Cid(const KvCidPars& cid, dvbs2_mod_params& p)
{
    p.cid_enable = cid.m_Enable ? 1 : 0;
    if (!cid.m_Enable)
        return;
    p.cid.id_word0 = static_cast<uint32_t>(cid.m_CidWord0);
    p.cid.id_word1 = static_cast<uint32_t>(cid.m_CidWord1);
    int n = 0;
    for (const auto& [id, info] : cid.m_Info) {
        // At most 32 entries are copied, in the container's order. Further ones are dropped
        // without an error, and entry_count holds the number really written.
        if (n == 32)
            break;
        p.cid.entries[n].type = static_cast<uint8_t>(id);
        p.cid.entries[n].value = static_cast<uint32_t>(info);
        n++;
    }
    p.cid.entry_count = n;
}

} // namespace

// Fills the fields that belong to one standard. The branch is chosen by library class, and the
// modulation type decides only where several types share a class. The block must already hold the
// class defaults and the common header fields, since some branches read the header and others
// replace parts of it.
KVAPI_RESULT ModPars::TranslateStandard(ModLibPars& rec, int slot)
{
    ModParsData& d = m_Data;
    const int t = d.m_ModType;
    void* block = rec.m_pPars;
    // The slot's arrays are created on first use and are then shared by later translations of the
    // same record.
    if (!m_Arrays[slot])
        m_Arrays[slot] = std::make_unique<LibArrays>();
    LibArrays& arrays = *m_Arrays[slot];
    if (rec.m_pClass == &dvbs_modulator) {
        static_cast<dvbs_mod_params*>(block)->code_rate = ConvDvbSCodeRate(d.m_ParXtra0);
    } else if (rec.m_pClass == &dvbc_modulator) {
        auto* p = static_cast<dvbc_mod_params*>(block);
        p->qam_mode = ConvQamConstellation(t);
        p->spectral_inversion = 0;
        p->roll_off = d.IsQamA() ? 0.15f : 0.13f;
    } else if (rec.m_pClass == &qamb_modulator) {
        auto* p = static_cast<qamb_mod_params*>(block);
        p->qam_mode = ConvQamBConstellation(t);
        p->interleave_mode = ConvQamBInterleaving(d.m_ParXtra1);
    } else if (rec.m_pClass == &atsc_modulator) {
        auto* p = static_cast<atsc_mod_params*>(block);
        p->vsb_mode = t == KVAPI_MOD_ATSCMH ? 5 : ConvAtscVsbMode(d.m_ParXtra0);
        // Taps apply only when the library does the shaping, so h.shaping must be set before this
        // runs. A count from 2 to 256 is used as given, anything else becomes 64: 100 stays 100
        // and 300 gives 64. Without library shaping the value is 0.
        p->filter_taps = p->h.shaping == 1 ? (d.m_ParXtra1 >= 2 && d.m_ParXtra1 <= 256 ? d.m_ParXtra1 : 64) : 0;
    } else if (rec.m_pClass == &dtmb_modulator) {
        auto* p = static_cast<dtmb_params*>(block);
        const int w = d.m_ParXtra0;
        // The settings word stores each field as a 4-bit number starting at 1, while the library
        // counts from 0. With three choices, 2 becomes 1; both 0, for not set, and 4, beyond the
        // range, become -1.
        auto nibble = [w](int shift, int count) {
            const int v = (w >> shift) & 0xF;
            return v >= 1 && v <= count ? v - 1 : -1;
        };
        p->code_rate = nibble(8, 3);
        p->constellation = nibble(12, 5);
        p->interleaver_mode = nibble(20, 3);
        p->header_mode = nibble(16, 3);
        p->pn_phase_change = nibble(28, 2);
        p->carrier_mode = t == KVAPI_MOD_DTMB ? 1 : 0;
        // The dual pilot field is read only for the single-carrier type; the multi-carrier type
        // keeps the class default.
        if (t == KVAPI_MOD_DTMB_SC)
            p->dual_pilot = nibble(24, 2);
        p->bandwidth = ConvBandwidthMhz(w & KVAPI_MOD_DTMB_BW_MSK);
    } else if (rec.m_pClass == &cmmb_modulator) {
        const KvCmmbPars* r = d.Rec<KvCmmbPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        auto* p = static_cast<cmmb_params*>(block);
        p->bandwidth_mode = ConvCmmbBandwidth(r->m_Bandwidth);
        p->input_rate_num = r->m_TsRate;
        p->input_rate_den = 8;
        p->pid = r->m_Pid;
        p->txid_area = r->m_Id1;
        // Only the low 7 bits of the second id are kept, so 200 would be passed as 72.
        p->txid_local = r->m_Id2 & 0x7F;
    } else if (rec.m_pClass == &dab_modulator) {
        static_cast<dab_mod_params*>(block)->spectral_inversion = 0;
    } else if (rec.m_pClass == &drm_modulator) {
        const KvDrmPars* r = d.Rec<KvDrmPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        auto* p = static_cast<drm_mod_params*>(block);
        p->oversampling = 4;
        p->zero_prefill = 0;
        p->spectral_inversion = 0;
        p->window_len = r->m_Mode != KVAPI_MOD_DRM_MODE_AM ? 4 : 32;
        p->error_opaque = nullptr;
    } else if (rec.m_pClass == &isdbs_modulator) {
        const KvIsdbsPars* r = d.Rec<KvIsdbsPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        auto* p = static_cast<isdbs_mod_params*>(block);
        // A custom TMCC selects input mode 2 and replaces the 204-byte input format, which the
        // common steps set for ISDB-S, by the actual packet size. Without it the input stays at
        // 204 bytes.
        if (r->m_CustomTmcc) {
            p->input_mode = 2;
            p->h.input_format = GetTxPacketSize() == 204 ? SIGMD_FMT_TS204 : SIGMD_FMT_TS188;
            // The single-stream layout the record's check admits: one mode entry over 48 slots.
            p->modulation = r->m_Modes[0].m_ModCode;
            p->ts_id = r->m_TsId & 0xFFFF;
            p->emergency_flag = r->m_TmccWord;
        } else {
            p->input_mode = r->m_AltFlag ? 1 : 0;
        }
        // This is the rate stored so far. When TranslateLibPars then derives one from the TS rate,
        // it writes the field again.
        p->symbol_rate = d.m_SymRate;
    } else if (rec.m_pClass == &isdbs3_modulator) {
        const KvIsdbs3Pars* r = d.Rec<KvIsdbs3Pars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        static_cast<isdbs3_mod_params*>(block)->symbol_rate = r->m_SymRate;
    } else if (rec.m_pClass == &dvbt_modulator) {
        const KvDvbTPars* r = d.Rec<KvDvbTPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        auto* p = static_cast<dvbt_mod_params*>(block);
        p->tx_mode = ConvDvbTMode(r->m_TransmissionMode);
        p->constellation = ConvDvbTConstellation(r->m_Constellation);
        p->hierarchy = ConvDvbTHierarchy(r->m_Hierarchy);
        p->code_rate_hp = ConvDvbTCodeRate(r->m_CodeRate);
        p->code_rate_lp = ConvDvbTCodeRate(r->m_CodeRateLp);
        p->guard_interval = ConvDvbTGuard(r->m_GuardInterval);
        p->indepth_interleaver = ConvDvbTInterleaving(r->m_Interleaving);
        // A negative cell id means none: the flag is cleared, although the number itself is still
        // copied.
        p->cell_id_enabled = r->m_CellId >= 0 ? 1 : 0;
        p->cell_id = r->m_CellId;
        // DVB-H signalling is switched on by the high-priority indicators alone; -1 there turns it
        // off even if the low-priority ones are set.
        p->dvbh_signalling = r->m_IndicatorsHp != -1 ? 1 : 0;
        p->dvbh_bits_hp = ConvDvbTIndicators(r->m_IndicatorsHp);
        p->dvbh_bits_lp = ConvDvbTIndicators(r->m_IndicatorsLp);
        p->spectral_inversion = 0;
        p->zero_prefill = 0;
        p->bandwidth = ConvBandwidthMhz(r->m_Bandwidth);
        p->sfn_sync = d.m_SfnMode == 3 ? 1 : 0;
    } else if (rec.m_pClass == &isdbt_modulator && t == KVAPI_MOD_ISDBT) {
        const KvIsdbtPars* r = d.Rec<KvIsdbtPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        auto* p = static_cast<isdbt_mod_params*>(block);
        // One packed word holds the mode, bandwidth, segment count and sub-channel, so each line
        // here picks its own part out of it.
        const int w = r->m_ParXtra0;
        p->fft_size_index = ConvIsdbtMode(w);
        p->bandwidth = ConvIsdbtBandwidth(w);
        p->spectral_inversion = 0;
        p->subchannel = (w & KVAPI_MOD_ISDBT_SUBCH_MSK) >> KVAPI_MOD_ISDBT_SUBCH_SHIFT;
        p->signal_count = 1;
        p->signal_segments[0] = ConvIsdbtSegments(w);
        // The whole signal is assigned to the first layer, and the other two are emptied so that
        // none of the defaults' segments are counted as well.
        p->layer_config.layer[0].segments = ConvIsdbtSegments(w);
        p->layer_config.layer[1].segments = 0;
        p->layer_config.layer[2].segments = 0;
    } else if (rec.m_pClass == &isdbt_modulator) {
        const KvIsdbTmmPars* r = d.Rec<KvIsdbTmmPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        // Tested first because the count bounds the loop that writes signal_segments.
        if (r->m_NumTs < 1 || r->m_NumTs > KvIsdbTmmPars::kMaxTs)
            return KVAPI_E_INVALID_NUMSEGM;
        auto* p = static_cast<isdbt_mod_params*>(block);
        // Called only for an enabled output, because a disabled one would set CS16 and overwrite
        // the format already chosen by the common steps.
        if (r->m_VirtOutput.m_Enabled && !VirtOutputFormat(r->m_VirtOutput, false, p->h))
            return KVAPI_E_INVALID_PARS;
        // Up to 13 segments in total use index 0, and any larger total uses index 5.
        p->fft_size_index = r->TotalSegments() <= 13 ? 0 : 5;
        // Only 0x10, 0x20, 0x30 and 0x40 are accepted and give 5 to 8; 0x20 becomes 4 + 2 = 6. Any
        // other code leaves the class default.
        if (r->m_Bandwidth >= 0x10 && r->m_Bandwidth <= 0x40 && (r->m_Bandwidth & 0xF) == 0)
            p->bandwidth = 4 + (r->m_Bandwidth >> 4);
        p->subchannel = r->m_SubChannel;
        p->signal_count = r->m_NumTs;
        for (int i = 0; i < r->m_NumTs; i++) {
            const int seg = r->m_Ts[i].m_ParXtra0 & KVAPI_MOD_ISDBT_SEGM_MSK;
            if (seg != KVAPI_MOD_ISDBT_SEGM_1 && seg != KVAPI_MOD_ISDBT_SEGM_3 && seg != KVAPI_MOD_ISDBT_SEGM_13)
                return KVAPI_E_INVALID_NUMSEGM;
            p->signal_segments[i] = seg;
        }
        for (auto& l : p->layer_config.layer)
            l.segments = 0;
    } else if (rec.m_pClass == &dvbt2_modulator && t == KVAPI_MOD_T2MI) {
        auto* p = static_cast<dvbt2_params*>(block);
        p->spectral_inversion = 0;
        p->t2mi_input = 1;
        p->t2mi_input_rate = {d.m_ParXtra0, 8};
        // Code 15 is treated as 8 MHz, and both components get the same bandwidth. GetBandwidth
        // reads the code the same way, so a change here has to be made there too.
        const int code = d.m_ParXtra2 & KVAPI_MOD_T2MI_BW_MSK;
        const int bw = code == 15 ? KVAPI_MOD_T2_8MHZ : code;
        p->comp0.bandwidth = p->comp1.bandwidth = bw;
        p->comp0.t2mi_in_pid = d.m_ParXtra1 == -1 ? -1 : d.m_ParXtra1 & KVAPI_MOD_T2MI_PID_MSK;
        // The value -1 has all its bits set and would look like an enabled second PID, so it must
        // be ruled out before the flag is tested.
        if (d.m_ParXtra1 != -1 && (d.m_ParXtra1 & KVAPI_MOD_T2MI_PID2_ENA)) {
            p->two_components = 1;
            p->comp1.t2mi_in_pid = (d.m_ParXtra1 >> KVAPI_MOD_T2MI_PID2_SHIFT) & KVAPI_MOD_T2MI_PID_MSK;
        }
    } else if (rec.m_pClass == &dvbt2_modulator) {
        return TranslateDvbT2(d.Rec<KvDvbT2Pars>(), *static_cast<dvbt2_params*>(block), arrays);
    } else if (rec.m_pClass == &dvbc2_modulator) {
        return TranslateDvbC2(d.Rec<KvDvbC2Pars>(), *static_cast<dvbc2_params*>(block), arrays);
    } else if (rec.m_pClass == &atsc3_modulator) {
        return TranslateAtsc3(d.Rec<KvAtsc3Pars>(), *static_cast<atsc3_mod_params*>(block), arrays);
    } else if (rec.m_pClass == &atsc3_stltp_modulator) {
        const KvAtsc3StltpPars* r = d.Rec<KvAtsc3StltpPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        auto* p = static_cast<atsc3_stltp_params*>(block);
        p->nb_outputs = 1;
        p->bootstrap_first_output_only = 1;
        p->h.output_format = SIGMD_FMT_CS16;
        p->spectral_inversion = 0;
        p->bandwidth = static_cast<uint8_t>(r->m_Bandwidth);
    } else if (rec.m_pClass == &iq_modulator) {
        const KvIqDirectPars* r = d.Rec<KvIqDirectPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        auto* p = static_cast<iq_mod_params*>(block);
        // The samples are passed on as 16-bit I/Q at unit level, and the record gives their rate
        // as a fraction.
        p->h.output_format = SIGMD_FMT_CS16;
        p->h.level = 1.0f;
        p->input_rate = {r->m_SampRateNum, r->m_SampRateDen};
    } else if (rec.m_pClass == &dvbs2_mux_modulator) {
        return TranslateDvbS2Mux(d.Rec<KvDvbS2MisPars>(), *static_cast<dvbs2_mux_params*>(block), arrays);
    } else if (rec.m_pClass == &dvbs2_modulator) {
        auto* p = static_cast<dvbs2_mod_params*>(block);
        std::memcpy(p->plh_xor_mask, d.m_ModTag, sizeof(p->plh_xor_mask));
        // These two types have no record to read. The symbol rate comes from m_ParXtra0 and the
        // scrambling code from m_ParXtra2, with a negative code replaced by 0. They must return
        // here, before the record below is asked for.
        if (t == KVAPI_MOD_DVBS2 || t == KVAPI_MOD_DVBS2X) {
            p->pl_scrambling_code = d.m_ParXtra2 >= 0 ? d.m_ParXtra2 : 0;
            p->symbol_rate = d.m_ParXtra0;
            p->input_mode = 2;
            p->dummy_pattern = t == KVAPI_MOD_DVBS2X ? 1 : 0;
            p->vlsnr_alt_pls = 0;
            p->cid_enable = 0;
            return KVAPI_OK;
        }
        const KvDvbS2ModPars* r = d.Rec<KvDvbS2ModPars>();
        if (r == nullptr)
            return KVAPI_E_INVALID_PARS;
        p->pl_scrambling_code = r->m_ScramblingCode;
        p->extended_plh = 0;
        p->input_mode = ConvS2Framing(r->m_Framing);
        p->unit_outer_radius = r->m_ApskMode == KVAPI_MOD_S2_APSK_UNITOUTER ? 1 : 0;
        p->dummy_pattern = d.IsDvbS2X() ? 1 : 0;
        p->vlsnr_alt_pls = 0;
        p->modcod = LookupModcodIndex(r->m_Constellation, r->m_CodeRate, r->m_FecFrame);
        p->pilots = ConvS2Pilots(r->m_Pilots);
        p->rolloff = ConvS2RollOff(r->m_RollOff);
        p->gse_label_type = ConvS2FramingPar(r->m_FramingPar);
        FillDvbS2Cid(d.m_Cid, *p);
    }
    return KVAPI_OK;
}

// Fills one record's block, for the main signal or a sub-channel. The order matters: defaults,
// header formats, shaping, level, the standard's own fields, symbol rate, then scaling and rate
// limits. Later steps read or override what earlier ones wrote. For the multi-channel wrapper the
// level, standard and symbol rate steps are skipped.
KVAPI_RESULT ModPars::TranslateLibPars(ModLibPars& rec)
{
    m_Translations++;
    ModParsData& d = m_Data;
    const int t = d.m_ModType;
    const int slot = SlotOf(rec);
    // This resets the block, so anything written to it earlier is lost and all settings must
    // follow this call.
    sigmd_mod_default_params(rec.m_pClass, rec.m_pPars);
    sigmd_mod_header& h = *HeaderOf(rec);
    const bool multi = rec.m_pClass == &multi_modulator;
    const int packet = GetTxPacketSize();

    // Input format
    if (!multi && (t == KVAPI_MOD_DAB || (t >= KVAPI_MOD_ATSC3 && t <= KVAPI_MOD_ATSC3_STLTP)))
        h.input_format = SIGMD_FMT_BYTES;
    else if (!multi && d.IsIqDirect())
        h.input_format = SIGMD_FMT_CS16;
    else if (!multi && (t == KVAPI_MOD_ISDBT || t == KVAPI_MOD_ISDBS || t == KVAPI_MOD_ISDBTMM))
        h.input_format = SIGMD_FMT_TS204;
    else if (packet == 204)
        h.input_format = SIGMD_FMT_TS204;
    else if (packet == 188)
        h.input_format = SIGMD_FMT_TS188;

    // Output format
    if (m_NumChannels > 1 || d.GetCidEnable() || d.m_SfnMode != 0 || !m_HwHasModulator)
        h.output_format = SIGMD_FMT_CS16;
    else if (((t == KVAPI_MOD_DVBS2_QPSK || t == KVAPI_MOD_DVBS2_8PSK) && !d.IsDvbS2X()) || t == KVAPI_MOD_ISDBS)
        h.output_format = SIGMD_FMT_SYM4;
    else if (((t == KVAPI_MOD_DVBS2_16APSK || t == KVAPI_MOD_DVBS2_32APSK) && !d.IsDvbS2X()) || t == KVAPI_MOD_DVBS2 ||
             t == KVAPI_MOD_DVBS2_MIS || t == KVAPI_MOD_DVBS || t == KVAPI_MOD_DVBS_ALT)
        h.output_format = SIGMD_FMT_BYTES;
    else if (d.IsQamJ83() && !d.GetCmEnable(0))
        h.output_format = NeedsRateConversion(KvFraction(-1, 1)) ? SIGMD_FMT_CS16 : SIGMD_FMT_SYMBOL;
    else
        h.output_format = SIGMD_FMT_CS16;

    // The mux gives framed baseband frames for the modulator behind it, never samples.
    if (rec.m_pClass == &dvbs2_mux_modulator)
        h.output_format = SIGMD_FMT_BYTES;

    // Has to be set before TranslateStandard, whose ATSC branch reads it to decide on the filter
    // taps.
    h.shaping = UsesLibShaping() ? 1 : 0;

    if (!multi) {
        float level = 0.0f;
        // False normally means keeping the class default. The exception is DVB-T on a device
        // outside the groups and without the DAC, where it means that the bandwidth code was
        // missing or out of range.
        if (LibLevel(*this, level))
            h.level = level;
        else if (t == KVAPI_MOD_DVBT && m_HwTypeNumber != 742 && m_HwTypeNumber != 5394 && m_HwTypeNumber != 5807 &&
                 !(m_HwTypeNumber == 5062 && m_HwSubType == 2) && !m_HwHasAd9789)
            return KVAPI_E_INVALID_BANDWIDTH;
        if (const KVAPI_RESULT r = TranslateStandard(rec, slot); r != KVAPI_OK)
            return r;
    }

    // Symbol rate from a TS rate
    if (!multi && d.HasSymbolRate()) {
        const KvFraction ts = d.TsRate();
        // Framed S2X carries its symbol rate in its own record, so no rate is derived from the TS
        // rate for it.
        const bool ownRate = d.IsDvbS2XFramed();
        if (ts.m_den != 0 && ts > KvFraction(0, 1) && !ownRate) {
            frac64 spb{0, 1};
            // The library gives symbols per input byte from the block as filled so far, so this
            // must come after TranslateStandard. If the query fails, the stored m_SymRate stays in
            // force.
            if (sigmd_mod_get_symbols_per_unit(rec.m_pClass, &spb, 0, rec.m_pPars) >= 0 && spb.den != 0) {
                // The TS rate counts bits of 188-byte packets, hence the division by 8 and, for
                // 204-byte input, the factor 204/188. At 18800000 bit/s and 4/3 symbols per byte
                // this gives 3133333.3, and with 204-byte packets 3400000.
                KvFraction sym = ts * FracOf(spb) / KvFraction(8, 1);
                if (h.input_format == SIGMD_FMT_TS204)
                    sym = sym * KvFraction(204, 188);
                if (sym.m_den != 0)
                    d.m_SymRate = static_cast<int32_t>(sym.Round());
            }
        }
        const int s = d.m_SymRate;
        // A rate below 1 counts as not set, and the block keeps the rate it already has.
        if (s >= 1) {
            if (rec.m_pClass == &dvbc_modulator)
                static_cast<dvbc_mod_params*>(rec.m_pPars)->symbol_rate = s;
            else if (rec.m_pClass == &qamb_modulator)
                static_cast<qamb_mod_params*>(rec.m_pPars)->symbol_rate = s;
            else if (rec.m_pClass == &dvbs_modulator)
                static_cast<dvbs_mod_params*>(rec.m_pPars)->symbol_rate = s;
            else if (rec.m_pClass == &isdbs_modulator)  // a rate derived just now from the TS rate
                static_cast<isdbs_mod_params*>(rec.m_pPars)->symbol_rate = s;
            else if (rec.m_pClass == &dvbs2_modulator && t != KVAPI_MOD_DVBS2 && t != KVAPI_MOD_DVBS2X)
                static_cast<dvbs2_mod_params*>(rec.m_pPars)->symbol_rate = s;
            else if (rec.m_pClass == &atsc_modulator && s != 10762238) {
                auto* p = static_cast<atsc_mod_params*>(rec.m_pPars);
                p->symbol_rate_num = s;
                p->symbol_rate_den = 1;
            }
        }
    }

    // A factor of about 0.794 lowers the amplitude by 2 dB; a level of 9590 becomes about 7618. As
    // it comes after TranslateStandard, it also applies to a gain requested by an explicit output.
    if (m_HwTypeNumber == 5062 && m_HwSubType == 2)
        h.level *= 0.7943300008773804f;
    // The limit is passed to the library only if the absolute and the current hardware limit agree
    // and are positive. Otherwise the default stays. The lower limit works the same way.
    if (m_SampRateHwAbsMax == m_SampRateHwMax && m_SampRateHwAbsMax > 0)
        h.max_rate = m_SampRateHwAbsMax;
    if (m_SampRateHwAbsMin == m_SampRateHwMin && m_SampRateHwAbsMin > 0)
        h.min_rate = m_SampRateHwAbsMin;
    return KVAPI_OK;
}

// --- preparation ---------------------------------------------------------------------------

KVAPI_RESULT ModPars::PrepareLibPars()
{
    FreeArrays(0);
    // A record the type needs but lost to a refused SetModControl.
    if (m_Data.RecordMissing())
        return KVAPI_E_INVALID_MODPARS;
    // A single channel uses its own class directly, with no multi-channel wrapper around it.
    if (m_NumChannels <= 1) {
        const sigmd_mod_class* cls = nullptr;
        if (const KVAPI_RESULT r = GetLibClass(&cls); r != KVAPI_OK)
            return r;
        m_LibPars.m_pClass = cls;
        if (IsBigBlockClass(cls)) {
            // The block is never smaller than dvbt2_params, even if the class reports less,
            // because TranslateStandard writes through that struct.
            const size_t size = std::max<size_t>(sizeof(dvbt2_params), static_cast<size_t>(cls->params_size));
            // The block only grows and is reused otherwise. Old contents do no harm, since
            // TranslateLibPars starts by setting the defaults.
            if (m_MainHeapBlock.size() < size)
                m_MainHeapBlock.assign(size, 0);
            m_LibPars.m_pPars = m_MainHeapBlock.data();
        } else {
            // The internal area has a fixed size, so a class that needs more is refused before
            // anything is written to it.
            if (static_cast<size_t>(cls->params_size) > sizeof(m_LibParsBuf))
                return KVAPI_E_INTERNAL;
            FreeMainHeapBlock();
            m_LibPars.m_FreqOffset = 0;
            ClearSubChannels();
            m_LibPars.m_pPars = InternalArea();
        }
        return TranslateLibPars(m_LibPars);
    }
    FreeMainHeapBlock();
    m_LibPars.m_pClass = &multi_modulator;
    m_LibPars.m_FreqOffset = 0;
    ClearSubChannels();
    m_LibPars.m_pPars = InternalArea();
    // The wrapper's block is translated first and gets only common header fields here. Its channel
    // list is attached at the end, once all the channels are ready.
    if (const KVAPI_RESULT r = TranslateLibPars(m_LibPars); r != KVAPI_OK)
        return r;
    const sigmd_mod_class* cls = nullptr;
    if (const KVAPI_RESULT r = GetLibClass(&cls); r != KVAPI_OK)
        return r;
    const int n = m_NumChannels;
    // Centres the channels around 0. Four channels spaced 8000000 apart start at -(3 * 8000000 /
    // 2) = -12000000 and continue at -4000000, 4000000 and 12000000.
    int offset = -(((n - 1) * m_ChannelSpacing) / 2);
    for (int i = 0; i < n; i++, offset += m_ChannelSpacing) {
        ModLibPars& sub = m_SubChanLibPars[i];
        sub.m_pClass = cls;
        const size_t size = std::max<size_t>(cls == &dvbt2_modulator ? sizeof(dvbt2_params) : 0,
                                             static_cast<size_t>(cls->params_size > 0 ? cls->params_size : 0));
        // The storage is sized before its address is taken. It must not be resized afterwards,
        // since the channel list built below keeps that address.
        m_SubBlocks[i].assign(size, 0);
        sub.m_pPars = size > 0 ? m_SubBlocks[i].data() : nullptr;
        sub.m_FreqOffset = offset;
        if (sub.m_pPars == nullptr)
            return KVAPI_E_INTERNAL;
        if (const KVAPI_RESULT r = TranslateLibPars(sub); r != KVAPI_OK)
            return r;
        // Divides each amplitude by the square root of the channel count, so that the summed power
        // of independent signals stays that of one. With four channels each level is halved.
        HeaderOf(sub)->level /= std::sqrt(static_cast<float>(n));
    }
    // Translating the wrapper does not create slot 0, because it skips TranslateStandard, so it is
    // made here when absent. The list lives there because the wrapper's block only points to it.
    if (!m_Arrays[0])
        m_Arrays[0] = std::make_unique<LibArrays>();
    auto& channels = m_Arrays[0]->m_Channels;
    channels.clear();
    for (int i = 0; i < n; i++)
        channels.push_back({m_SubChanLibPars[i].m_pClass, m_SubChanLibPars[i].m_pPars,
                            m_SubChanLibPars[i].m_FreqOffset});
    auto* mp = static_cast<multi_mod_params*>(m_LibPars.m_pPars);
    mp->channel_count = n;
    mp->channels = channels.data();
    return KVAPI_OK;
}

// Returns the prepared block and builds it on the first call. After a failure it returns null and
// the ready flag stays clear, so the next call tries again. The getters below rely on this and
// must handle null.
ModLibPars* ModPars::GetLibPars()
{
    if (m_LibParsReady)
        return &m_LibPars;
    if (PrepareLibPars() != KVAPI_OK)
        return nullptr;
    // Must be set before GetTsRate is called, because that calls GetLibPars again. With the flag
    // still clear, the two would call each other without end.
    m_LibParsReady = true;
    if (!m_Data.HasSymbolRate())
        m_LibTsRate = GetTsRate(0).Normalized();
    return &m_LibPars;
}

// Asks the library for the number of input streams; -1 means that the block could not be prepared.
int ModPars::GetLibStreamCount()
{
    ModLibPars* lib = GetLibPars();
    return lib == nullptr ? -1 : sigmd_mod_get_stream_count(lib->m_pClass, lib->m_pPars);
}

int ModPars::GetLibOutputCount()
{
    ModLibPars* lib = GetLibPars();
    return lib == nullptr ? -1 : sigmd_mod_get_output_count(lib->m_pClass, lib->m_pPars);
}

// Gives the library's output sample rate. Failure is reported as 1/0, so callers have to test
// m_den before they round or compare the value.
KvFraction ModPars::GetLibSampleRate()
{
    ModLibPars* lib = GetLibPars();
    frac64 rate{0, 1};
    if (lib == nullptr || sigmd_mod_get_sample_rate(lib->m_pClass, &rate, lib->m_pPars) < 0 || rate.den == 0)
        return KvFraction(1, 0);
    return FracOf(rate);
}

// Returns the channel bandwidth in Hz, taken mostly from the settings without preparing a block.
// Unknown values come back as -1 or -1000000 depending on the type, so callers should test for a
// negative number and not for one fixed value.
int ModPars::GetBandwidth()
{
    const ModParsData& d = m_Data;
    const int t = d.m_ModType;
    // Codes 1 to 4 mean 5 to 8 MHz: code 3 gives (3 + 4) * 1000000 = 7000000.
    auto mhz = [](int code, int unknown) { return code >= 1 && code <= 4 ? (code + 4) * 1000000 : unknown; };
    static const int kT2Bandwidths[6] = {1700000, 5000000, 6000000, 7000000, 8000000, 10000000};
    if (d.IsQamJ83())
        return d.Annex() == KVAPI_MOD_J83_A ? 8000000 : 6000000;
    switch (t) {
    case KVAPI_MOD_DVBT: return d.m_pXtraPars != nullptr ? mhz(d.Rec<KvDvbTPars>()->m_Bandwidth, -1000000) : -1000000;
    case KVAPI_MOD_ATSC: return 6000000;
    case KVAPI_MOD_DVBT2: {
        const int code = d.m_pXtraPars != nullptr ? d.Rec<KvDvbT2Pars>()->m_Bandwidth : -1;
        return code >= 0 && code <= 5 ? kT2Bandwidths[code] : -1;
    }
    case KVAPI_MOD_ISDBT: {
        // The mask isolates bits 4 to 7, so 0x20 gives (4 + 2) * 1000000 = 6000000. A missing
        // record counts as 0 and ends up as unknown.
        const int b = d.m_pXtraPars != nullptr ? d.Rec<KvIsdbtPars>()->m_ParXtra0 & 0xF0 : 0;
        return b >= 0x10 && b <= 0x40 ? (4 + (b >> 4)) * 1000000 : -1000000;
    }
    case KVAPI_MOD_IQDIRECT: case KVAPI_MOD_IQ_SWMOD: case KVAPI_MOD_IQDIRECT_ALT: {
        // Direct I/Q has no channel raster, so the sample rate is given as the bandwidth. This is
        // the one case that needs the prepared block.
        const KvFraction r = GetLibSampleRate();
        return r.m_den == 0 ? -1 : static_cast<int>(r.Round());
    }
    case KVAPI_MOD_DTMB: case KVAPI_MOD_DTMB_SC: return mhz(d.m_ParXtra0 & 0xF, -1000000);
    case KVAPI_MOD_CMMB: {
        const int b = d.m_pXtraPars != nullptr ? d.Rec<KvCmmbPars>()->m_Bandwidth : -1;
        return b == 0 ? 2000000 : b == 1 ? 8000000 : -1;
    }
    case KVAPI_MOD_T2MI: {
        const int code = d.m_ParXtra2 & 0xF;
        return code <= 5 ? kT2Bandwidths[code] : code == 15 ? 8000000 : -1;
    }
    case KVAPI_MOD_DVBC2: {
        const int b = d.m_pXtraPars != nullptr ? d.Rec<KvDvbC2Pars>()->m_Bandwidth : -1;
        return b == 6 ? 6000000 : b == 8 ? 8000000 : -1;
    }
    case KVAPI_MOD_DAB: return 1712000;
    case KVAPI_MOD_ISDBTMM: {
        // The whole value must match here, whereas the ISDB-T case masks the other bits away
        // first.
        const int b = d.m_pXtraPars != nullptr ? d.Rec<KvIsdbTmmPars>()->m_Bandwidth : 0;
        return b == 0x10 || b == 0x20 || b == 0x30 || b == 0x40 ? (4 + (b >> 4)) * 1000000 : -1;
    }
    case KVAPI_MOD_DRM:
        return d.m_pXtraPars != nullptr && d.Rec<KvDrmPars>()->m_Mode == KVAPI_MOD_DRM_MODE_AM ? 20000 : 100000;
    case KVAPI_MOD_ATSC3_STLTP: {
        const int b = d.m_pXtraPars != nullptr ? d.Rec<KvAtsc3StltpPars>()->m_Bandwidth : -1;
        return b >= 0 && b <= 2 ? (6 + b) * 1000000 : -1;
    }
    default: return -1;
    }
}

// Gives the size in bits of one unit of the library's output, or -1 when there is no block or the
// format is out of range.
int ModPars::GetLibOutputUnitBits()
{
    ModLibPars* lib = GetLibPars();
    if (lib == nullptr)
        return -1;
    // Indexed by the output format code, so its order must follow the SIGMD_FMT values. The packet
    // entries are 188 * 8 = 1504 and 204 * 8 = 1632.
    static const int kUnitBits[12] = {-1, 32, 64, 8, 4, 2, 8, 8, 1504, 1632, 16, 32};
    const int f = HeaderOf(*lib)->output_format;
    return f >= 1 && f <= 11 ? kUnitBits[f] : -1;
}

// Gives symbols per bit of the 188-byte transport stream, the ratio that GetSymbolRate and
// GetTsRate use to convert both ways. It changes the prepared block for the length of one query
// and puts it back; -1 means unknown.
KvFraction ModPars::GetSymbolsPerTsBit()
{
    const KvFraction unknown(-1, 1);
    if (!m_Data.HasSymbolRate())
        return unknown;
    ModLibPars* lib = GetLibPars();
    if (lib == nullptr)
        return unknown;
    sigmd_mod_header& h = *HeaderOf(*lib);
    // The ratio does not concern the hardware's rate limits, so these are opened fully for the
    // query. The block is shared with the other getters, so both values are restored before any
    // return.
    const int32_t lo = h.min_rate, hi = h.max_rate;
    h.min_rate = 0;
    h.max_rate = 2147483647;
    int32_t* s2Rate = nullptr;
    const int t = m_Data.m_ModType;
    // A plain DVB-S2 block may still have symbol rate 0, and the query is then made with 1. The
    // pointer also serves as the marker for the reset: it is cleared when a real rate is present,
    // which must not be overwritten with 0.
    if ((t == KVAPI_MOD_DVBS2 || t == KVAPI_MOD_DVBS2X) && lib->m_pClass == &dvbs2_modulator) {
        s2Rate = &static_cast<dvbs2_mod_params*>(lib->m_pPars)->symbol_rate;
        if (*s2Rate != 0)
            s2Rate = nullptr;
        else
            *s2Rate = 1;
    }
    frac64 spb{0, 1};
    const int r = sigmd_mod_get_symbols_per_unit(lib->m_pClass, &spb, 0, lib->m_pPars);
    h.min_rate = lo;
    h.max_rate = hi;
    if (s2Rate != nullptr)
        *s2Rate = 0;
    if (r < 0 || spb.den == 0)
        return unknown;
    // With 4/3 symbols per byte and 204-byte packets the result is 4/3 * 204/188 / 8 = 17/94
    // symbols per TS bit.
    KvFraction a = FracOf(spb);
    if (h.input_format == SIGMD_FMT_TS204)
        a = a * KvFraction(204, 188);
    return (a / KvFraction(8, 1)).Normalized();
}

// Looks for the rate in order: the framed S2X record, m_ParXtra0 for plain DVB-S2 and S2X, the TS
// rate times the symbols per bit, then the stored m_SymRate. A given TS rate therefore wins over a
// stored symbol rate; -1 means unknown.
KvFraction ModPars::GetSymbolRate()
{
    const ModParsData& d = m_Data;
    if (!d.HasSymbolRate())
        return KvFraction(-1, 1);
    if (d.IsDvbS2XFramed())
        return KvFraction(d.Rec<KvDvbS2ModPars>()->m_SymRate, 1);
    if (d.m_ModType == KVAPI_MOD_DVBS2 || d.m_ModType == KVAPI_MOD_DVBS2X)
        return KvFraction(d.m_ParXtra0, 1);
    const KvFraction ts = d.TsRate();
    if (ts.m_den != 0 && !(ts < KvFraction(0, 1)))
        return (ts * GetSymbolsPerTsBit()).Normalized();
    if (d.m_SymRate >= 0)
        return KvFraction(d.m_SymRate, 1);
    return KvFraction(-1, 1);
}

// Gives the TS rate in bits per second for 188-byte packets, or the unscaled library rate for
// direct I/Q. With a symbol rate and no library modulation it is computed from m_SymRate;
// otherwise the library is asked for the given stream. The stream number plays no part in the
// first case.
KvFraction ModPars::GetTsRate(int stream)
{
    const ModParsData& d = m_Data;
    const KvFraction unknown(-1, 1);
    if (d.IsDvbS2XFramed())
        return unknown;
    if (d.HasSymbolRate() && !NeedsLibModulation(unknown)) {
        if (d.m_SymRate == 0)
            return KvFraction(0, 1);
        if (d.m_SymRate > 0) {
            // The inverse of GetSymbolRate: 3400000 symbols per second at 17/94 symbols per bit
            // give 18800000 bit/s. The ratio must be positive, which also rules out the -1 for
            // unknown.
            const KvFraction spb = GetSymbolsPerTsBit();
            if (!(spb > KvFraction(0, 1)))
                return unknown;
            return (KvFraction(d.m_SymRate, 1) / spb).Normalized();
        }
        // Reached when m_SymRate is negative, that is not set. The TS rate from the settings is
        // then used if it is valid.
        const KvFraction ts = d.TsRate();
        return ts.m_den != 0 && !(ts < KvFraction(0, 1)) ? ts : unknown;
    }
    ModLibPars* lib = GetLibPars();
    if (lib == nullptr)
        return unknown;
    frac64 rate{0, 1};
    if (sigmd_mod_get_input_rate(lib->m_pClass, &rate, stream, lib->m_pPars) < 0 || rate.den == 0)
        return unknown;
    // The library counts input bytes. With 204-byte packets 2550000 bytes/s are 20400000 bit/s,
    // and the factor 188/204 brings that to 18800000.
    const KvFraction bytes = FracOf(rate);
    if (d.IsIqDirect())
        return bytes;
    KvFraction bits = bytes * KvFraction(8, 1);
    if (HeaderOf(*lib)->input_format == SIGMD_FMT_TS204)
        bits = bits * KvFraction(188, 204);
    return bits.Normalized();
}

// Converts GetTsRate to bytes. For direct I/Q the rate is multiplied by 4 bytes per sample instead
// of being divided by 8. The unknown value -1 is passed through unscaled, so callers can still
// recognise it.
KvFraction ModPars::GetTsByteRate(int stream)
{
    const KvFraction r = GetTsRate(stream);
    if (r == KvFraction(-1, 1))
        return r;
    return (m_Data.IsIqDirect() ? r * KvFraction(4, 1) : r / KvFraction(8, 1)).Normalized();
}

// Gives the rate at the modulator's output. One channel with a symbol rate, or with direct I/Q and
// a record, is answered from the settings. Every other case asks the library through a scratch
// object instead of this object's own block.
KvFraction ModPars::GetOutputSampleRate()
{
    const ModParsData& d = m_Data;
    if (d.HasSymbolRate() && m_NumChannels == 1)
        return GetSymbolRate();
    if (d.IsIqDirect() && m_NumChannels == 1 && d.m_pXtraPars != nullptr) {
        const KvIqDirectPars* r = d.Rec<KvIqDirectPars>();
        return KvFraction(r->m_SampRateNum, r->m_SampRateDen).Normalized();
    }
    std::unique_ptr<ModPars> s = MakeScratch();
    return s->GetLibSampleRate();
}

// Picks the I/Q transfer format for the hardware from those flagged in m_HwIqFormats. It first
// finds a general choice r, then lets direct I/Q, code 6 and the rate figure override it. The
// result is a format code, or -1 when nothing fits.
int ModPars::SelectHwIqFormat()
{
    const ModParsData& d = m_Data;
    if (!NeedsLibModulation(KvFraction(-1, 1)))
        return 0;
    if (d.m_ModType == KVAPI_MOD_IQDIRECT && d.IqSampleFormat() == 2)
        return 0;
    static const int kFormatBit[12] = {0, 5, -1, 4, 2, 3, 1, -1, 8, -1, 7, 6};  // code -> bit
    // Translates a code to its bit before testing the mask: code 3 is tested at bit 4. Codes
    // without a bit count as not available.
    auto avail = [this](int code) {
        return code >= 0 && code < 12 && kFormatBit[code] >= 0 && (m_HwIqFormats >> kFormatBit[code]) & 1;
    };
    // The list is in order of preference, and the first format the hardware offers wins.
    auto first = [&](std::initializer_list<int> codes) {
        for (int c : codes)
            if (avail(c))
                return c;
        return -1;
    };
    int r = -1;
    // SFN modes other than 0 and 5 try codes 1 and 8 first. If neither is offered, the general
    // order below applies.
    if (d.m_SfnMode != 0 && d.m_SfnMode != 5)
        r = first({1, 8});
    if (r == -1)
        r = avail(0) ? 0 : first({1, 8, 3, 10, 5, 11, 6});
    if (d.IsIqDirect()) {
        // Direct I/Q data already has a sample format, so the choice is limited to codes listed
        // for it. Format 2 returns 0 without a look at the mask, while 0 and 255 leave the choice
        // to the rules below.
        switch (d.IqSampleFormat()) {
        case 2: return 0;
        case 1: return r;
        case 3: return first({3, 10, 4});
        case 4: return first({5, 11, 6});
        case 0: case 255: break;
        default: return -1;
        }
    }
    if (m_HwIqFormats == 1)
        return 0;
    if (avail(6))
        return 6;
    // A negative figure means that none is known, so the general choice stands.
    if (m_HwRateFigure < 0)
        return r;
    std::unique_ptr<ModPars> s = MakeScratch();
    const KvFraction rate = s->GetOutputSampleRate();
    if (rate.m_den == 0)
        return r;
    // The rate is cut to whole megahertz: 9142857 becomes 9, which puts the limits below at 64 * 9
    // = 576 and 48 * 9 = 432.
    const int64_t mhz = rate.Round() / 1000000;
    const int64_t fig = m_HwRateFigure;
    if (fig > 64 * mhz)
        return r;
    // With those limits a figure above 576 keeps r, one of 500 tries code 4 first, and one of 432
    // or less tries code 5 first. When none of the listed codes is offered, r is used after all.
    const int alt = fig <= 48 * mhz ? first({5, 11, 4, 3, 10}) : first({4, 3, 10, 5, 11});
    return alt == -1 ? r : alt;
}

// Sets the data mode and format code for the hardware. On the software path they follow from the
// library's output format, otherwise from the modulation type. Types not handled on the hardware
// path keep -1 and still return KVAPI_OK.
KVAPI_RESULT ModPars::SetHwDataPath(bool useSoftware)
{
    m_HwDataMode = -1;
    m_HwFormatCode = -1;
    m_HwExtra = 0;
    const ModParsData& d = m_Data;
    const int t = d.m_ModType;
    if (useSoftware) {
        ModLibPars* lib = GetLibPars();
        const int f = lib != nullptr ? HeaderOf(*lib)->output_format : -1;
        // Anything but 16-bit I/Q is symbol or byte data for the hardware modulator, which has a
        // mode of its own. Only I/Q data goes on to the choice of a transfer format.
        if (f != SIGMD_FMT_CS16) {
            m_HwDataMode = 3;
            m_HwFormatCode = f == 6 ? 12 : f == 7 ? 11 : 9;
            m_HwExtra = t == KVAPI_MOD_QAM64 ? 4 : 0;
            return KVAPI_OK;
        }
        m_HwDataMode = 1;
        // Several I/Q codes share one hardware format, such as 3 and 10. A result of -1 from the
        // selection ends in the default branch as an internal error.
        switch (SelectHwIqFormat()) {
        case 0: case 6: m_HwFormatCode = 13; break;
        case 1: case 8: m_HwFormatCode = 15; break;
        case 3: case 10: m_HwFormatCode = 16; break;
        case 4: m_HwFormatCode = 14; break;
        case 5: case 11: m_HwFormatCode = 17; break;
        default: return KVAPI_E_INTERNAL;
        }
        return KVAPI_OK;
    }
    if (t == KVAPI_MOD_DVBS) {
        m_HwDataMode = 5;
        m_HwFormatCode = 0;
    } else if (d.IsQamJ83()) {
        m_HwDataMode = 4;
        m_HwFormatCode = t;
    } else if (t == KVAPI_MOD_IQ_SWMOD || t == KVAPI_MOD_IQDIRECT_ALT) {
        m_HwDataMode = 1;
        m_HwFormatCode = 13;
    } else if (t == KVAPI_MOD_IQDIRECT) {
        m_HwDataMode = 1;
        m_HwFormatCode = d.IqSampleFormat() == 2 ? 14 : 13;
    }
    return KVAPI_OK;
}

// Tells whether the software engine is needed at the given rate. The tests run from certain
// exclusions through direct I/Q and library modulation to types that need it on any device. What
// remains depends on whether the device has a modulator of its own.
bool ModPars::UsesSwModEngine(const KvFraction& rate)
{
    const ModParsData& d = m_Data;
    const int t = d.m_ModType;
    if (t == KVAPI_MOD_NONE || t == KVAPI_MOD_IQDIRECT_ALT || (t == KVAPI_MOD_IQDIRECT && d.IqSampleFormat() == 2))
        return false;
    if (t == KVAPI_MOD_IQDIRECT || t == KVAPI_MOD_IQ_SWMOD) {
        // Direct I/Q can bypass the engine only if nothing has to be done to the samples: no
        // channel model, noise, rate conversion or SFN mode other than 0 and 5.
        if (d.GetCmEnable(0) || d.m_CmNoiseEnable || NeedsRateConversion(rate) ||
            (d.m_SfnMode != 0 && d.m_SfnMode != 5))
            return true;
        // Code 0 needs no repacking. Any other result, including -1 for no match, sends the
        // samples through the engine.
        return SelectHwIqFormat() != 0;
    }
    if (NeedsLibModulation(rate))
        return true;
    // The range test depends on the numeric order of the KVAPI_MOD values from DVBS2_QPSK to
    // DVBS2, so a value added between them is included automatically.
    if ((t >= KVAPI_MOD_DVBS2_QPSK && t <= KVAPI_MOD_DVBS2) || t == KVAPI_MOD_DVBS2X || d.IsDvbS2X() || d.IsQamB() ||
        t == KVAPI_MOD_ISDBS3 || t == KVAPI_MOD_ISDBS)
        return true;
    if (m_HwHasModulator)
        return false;
    // Without a hardware modulator the plain QAM types and DVB-S have to be modulated in software
    // as well.
    return (t >= KVAPI_MOD_QAM4 && t <= KVAPI_MOD_QAM256) || t == KVAPI_MOD_DVBS || t == KVAPI_MOD_DVBS_ALT;
}

} // namespace Kvapi
