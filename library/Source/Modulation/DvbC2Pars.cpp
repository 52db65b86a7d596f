// The DVB-C2 records, their equality and the check against the modulation library's
// DVB-C2 parameter check.
#include <cstring>
#include <memory>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/DvbC2Block.h"
#include "core/sigmd_format.h"
#include "dvbc2/dvbc2_enc.h"

namespace Kvapi {

// Two entries match when these four fields agree. KvDvbC2PlpPars::operator== reaches this through
// its m_ModCods vector, so it decides element by element, and order matters: the same entries in
// another order make the PLPs differ.
bool KvDvbC2ModCod::operator==(const KvDvbC2ModCod& o) const
{
    return m_FecType == o.m_FecType && m_Constellation == o.m_Constellation && m_CodeRate == o.m_CodeRate &&
           m_ExtraFecFrames == o.m_ExtraFecFrames;
}

// Assigning a default-constructed record resets each field to its declared default, including the
// m_ModCods list, so the id has to be set after that and not before. A field added to the struct
// with a default is reset here without further work.
void KvDvbC2PlpPars::Init(int plpId)
{
    *this = KvDvbC2PlpPars();
    m_Id = plpId;
}

// Compares the cheap scalar fields and the list first, then the two ids whose meaning depends on
// m_PsiSiReprocessing.
bool KvDvbC2PlpPars::operator==(const KvDvbC2PlpPars& o) const
{
    if (m_Ccm != o.m_Ccm || m_Hem != o.m_Hem || m_Npd != o.m_Npd || m_Issy != o.m_Issy || m_ValueE != o.m_ValueE ||
        m_ValueF != o.m_ValueF || m_TsRate != o.m_TsRate || m_GseLabel != o.m_GseLabel || m_Id != o.m_Id ||
        m_Bundled != o.m_Bundled || m_Type != o.m_Type || m_PayloadType != o.m_PayloadType ||
        m_GroupId != o.m_GroupId || m_FecType != o.m_FecType || m_CodeRate != o.m_CodeRate ||
        m_Constellation != o.m_Constellation || m_ExtraFecFrames != o.m_ExtraFecFrames ||
        m_PsiSiReprocessing != o.m_PsiSiReprocessing || m_ModCods != o.m_ModCods)
        return false;
    // The two ids count only while reprocessing is off. The flag was found equal above, so testing
    // it on this side covers both: with reprocessing on, ids 1 and 2 still compare equal, with it
    // off they do not.
    if (!m_PsiSiReprocessing && (m_TsId != o.m_TsId || m_OnwId != o.m_OnwId))
        return false;
    return m_RateExempt == o.m_RateExempt;
}

// Gives the slice its id and a full-width position, and leaves it without PLPs, so a caller has to
// add these itself.
void KvDvbC2DSlicePars::Init(int id)
{
    m_Id = id;
    // The offsets are relative to the tune position: 142 - 142 = 0 and 142 + 142 = 284, so the
    // default slice spans exactly the 284 that KvDvbC2Pars::Init puts in m_C2Bandwidth. Change
    // these values together.
    m_TunePosition = 142;
    m_OffsetLeft = -142;
    m_OffsetRight = 142;
    m_TiDepth = KVAPI_DVBC2_TI_NONE;
    m_Type = KVAPI_DVBC2_DSLICE_TYPE2;
    m_FecHdrType = KVAPI_DVBC2_FECHDR_ROBUST;
    m_ConstConf = true;
    m_LeftNotch = false;
    m_Plps.clear();
}

// m_Plps compares by length first and then in order with the PLP's own operator==, so the id rule
// described there applies here too.
bool KvDvbC2DSlicePars::operator==(const KvDvbC2DSlicePars& o) const
{
    return m_Id == o.m_Id && m_TunePosition == o.m_TunePosition && m_OffsetLeft == o.m_OffsetLeft &&
           m_OffsetRight == o.m_OffsetRight && m_TiDepth == o.m_TiDepth && m_Type == o.m_Type &&
           m_FecHdrType == o.m_FecHdrType && m_ConstConf == o.m_ConstConf && m_LeftNotch == o.m_LeftNotch &&
           m_Plps == o.m_Plps;
}

// With the function switched off on both sides the remaining values have no effect, so leftovers
// in them do not make two records differ.
bool KvDvbC2PaprPars::operator==(const KvDvbC2PaprPars& o) const
{
    if (m_Enabled != o.m_Enabled)
        return false;
    return !m_Enabled || (m_ClipFactor == o.m_ClipFactor && m_Iterations == o.m_Iterations);
}

// The edges repeat the default offsets of KvDvbC2DSlicePars::Init. m_PlpBytes starts empty, which
// fits a slice without PLPs; BuildDvbC2Block rejects the entry once the slice has PLPs and the
// bytes have not been added.
void KvDvbC2SliceConfigEntry::Init()
{
    m_Enabled = true;
    m_LeftEdge = -142;
    m_RightEdge = 142;
    m_PlpBytes.clear();
}

bool KvDvbC2SliceConfigEntry::operator==(const KvDvbC2SliceConfigEntry& o) const
{
    return m_Enabled == o.m_Enabled && m_LeftEdge == o.m_LeftEdge && m_RightEdge == o.m_RightEdge &&
           m_PlpBytes == o.m_PlpBytes;
}

// An initialised update has no entries, while BuildDvbC2Block demands one for each data slice in
// use. The caller must therefore fill m_Entries before the record can pass the check.
void KvDvbC2SliceConfig::Init()
{
    m_Frames = 0;
    m_Entries.clear();
    m_Flag = false;
}

bool KvDvbC2SliceConfig::operator==(const KvDvbC2SliceConfig& o) const
{
    return m_Frames == o.m_Frames && m_Entries == o.m_Entries && m_Flag == o.m_Flag;
}

// Produces a record with one data slice and one TS188 input, but without PLPs, notches or L1
// updates.
void KvDvbC2Pars::Init()
{
    m_Bandwidth = 8;
    m_NetworkId = 0;
    m_SystemId = 0;
    m_StartFrequency = 217824;
    m_C2Bandwidth = 284;
    m_GuardInterval = KVAPI_DVBC2_GI_1_64;
    m_ReservedTones = false;
    m_SecondFlag = false;
    m_ParA = 0;
    m_ParB = 0;
    m_NumDSlices = 1;
    // The whole array is initialised, not just the slice in use, so raising m_NumDSlices later
    // exposes slices with distinct ids. They share the same tune position and offsets, however,
    // and need their own before use.
    for (int i = 0; i < kMaxDSlices; i++)
        m_DSlices[i].Init(i);
    m_NumNotches = 0;
    for (KvDvbC2NotchPars& n : m_Notches)
        n.Init();
    m_NumPlpInputs = 1;
    for (int i = 0; i < kMaxPlpInputs; i++)
        m_PlpInputs[i].Init(i, KVAPI_PLPIN_TS188);
    m_PaprPars.Init();
    m_VirtOutput.Init();
    m_TpWrite.Init();
    m_WindowStart = 0;
    m_WindowWidth = 0;
    for (KvDvbC2SliceConfig& c : m_SliceConfigs)
        c.Init();
    m_SliceConfigs.clear();
    m_ParC = 0;
    m_NotchFlag = false;
    m_ParD = 0;
}

// Guards the fixed arrays: a count equal to the array size is accepted, a negative or larger one
// is not. Equality, the block builder and the validity check rely on this before they index.
bool KvDvbC2Pars::CountsValid() const
{
    return m_NumDSlices >= 0 && m_NumDSlices <= kMaxDSlices && m_NumNotches >= 0 && m_NumNotches <= kMaxNotches &&
           m_NumPlpInputs >= 0 && m_NumPlpInputs <= kMaxPlpInputs;
}

// Compares the scalars and counts first, then the array items up to those counts, so stale items
// beyond a count are ignored. A record with a count out of range is not even equal to itself.
bool KvDvbC2Pars::operator==(const KvDvbC2Pars& o) const
{
    if (m_Bandwidth != o.m_Bandwidth || m_NetworkId != o.m_NetworkId || m_SystemId != o.m_SystemId ||
        m_StartFrequency != o.m_StartFrequency || m_C2Bandwidth != o.m_C2Bandwidth ||
        m_GuardInterval != o.m_GuardInterval || m_ReservedTones != o.m_ReservedTones ||
        m_SecondFlag != o.m_SecondFlag || m_ParA != o.m_ParA || m_ParB != o.m_ParB ||
        m_NumDSlices != o.m_NumDSlices || m_NumNotches != o.m_NumNotches || m_NumPlpInputs != o.m_NumPlpInputs)
        return false;
    // Counts beyond the arrays never compare equal, so nothing is read past them.
    if (!CountsValid())
        return false;
    // The counts were found equal above, so the range check on this record holds for the other one
    // as well.
    for (int i = 0; i < m_NumDSlices; i++)
        if (m_DSlices[i] != o.m_DSlices[i])
            return false;
    for (int i = 0; i < m_NumNotches; i++)
        if (m_Notches[i] != o.m_Notches[i])
            return false;
    for (int i = 0; i < m_NumPlpInputs; i++)
        if (!m_PlpInputs[i].IsEqual(o.m_PlpInputs[i]))
            return false;
    return m_PaprPars == o.m_PaprPars && m_VirtOutput.IsEqual(o.m_VirtOutput) && m_TpWrite.IsEqual(o.m_TpWrite) &&
           m_WindowStart == o.m_WindowStart && m_WindowWidth == o.m_WindowWidth &&
           m_SliceConfigs == o.m_SliceConfigs && m_ParC == o.m_ParC && m_NotchFlag == o.m_NotchFlag &&
           m_ParD == o.m_ParD;
}

// Flattens the record into plain structs linked by raw pointers into the vectors of b. The block
// must outlive the use of b.p, and a copy of it would still point into the original's arrays.
// After an error the block is only partly filled and must not be used.
KVAPI_RESULT BuildDvbC2Block(const KvDvbC2Pars& r, DvbC2Block& b)
{
    if (!r.CountsValid())
        return KVAPI_E_INVALID_PARS;
    dvbc2_params& p = b.p;
    // Zeroing comes before the defaults, so a field the library's default function leaves alone is
    // zero; swapping the two calls would wipe the defaults.
    std::memset(&p, 0, sizeof(p));
    dvbc2_default_params(&p);
    // While the virtual output is off, the library's default output format and level stay in
    // place.
    if (r.m_VirtOutput.m_Enabled) {
        const int32_t type = r.m_VirtOutput.m_DataType;
        if (type != KVAPI_VIRTOUT_IQ_INT16 && type != KVAPI_VIRTOUT_IQ_FLOAT32)
            return KVAPI_E_INVALID_PARS;
        p.h.output_format = type == KVAPI_VIRTOUT_IQ_INT16 ? SIGMD_FMT_CS16 : SIGMD_FMT_CF32;
        p.h.level = static_cast<float>(r.m_VirtOutput.m_Gain);
    }
    if (r.m_TpWrite.m_Enabled) {
        p.trace_opaque = r.m_TpWrite.m_TpWriteOpaque;
        // The cast switches off type checking, so the function stored in the record must really
        // have the signature of sigmd_trace_cb.
        p.trace_cb = reinterpret_cast<sigmd_trace_cb>(r.m_TpWrite.m_TpWriteData);
    }
    p.window_offset = r.m_WindowStart;
    p.window_width = r.m_WindowWidth;
    p.bandwidth_mhz = r.m_Bandwidth;
    // The ids are cut to their low 16 bits, for example 0x12345 becomes 0x2345. No error is raised
    // for the lost bits.
    p.network_id = static_cast<uint16_t>(r.m_NetworkId);
    p.c2_system_id = static_cast<uint16_t>(r.m_SystemId);
    p.start_frequency = r.m_StartFrequency;
    p.c2_bandwidth = r.m_C2Bandwidth;
    p.guard_interval = r.m_GuardInterval;
    p.nb_dslices = r.m_NumDSlices;
    p.nb_notches = r.m_NumNotches;
    p.reserved_tones = r.m_ReservedTones ? 1 : 0;
    p.l1_tail_flag = r.m_SecondFlag ? 1 : 0;
    p.l1_tail_value = r.m_ParA;
    p.l1_ti_mode = r.m_ParB;
    p.change_counter_init = r.m_ParC;
    p.notch_edge_mode = r.m_NotchFlag ? 1 : 0;
    p.guard_window = r.m_ParD;
    p.tr_enable = r.m_PaprPars.m_Enabled ? 1 : 0;
    // Clip factor and iteration count are taken over only when enabled; otherwise the library's
    // defaults remain.
    if (r.m_PaprPars.m_Enabled) {
        p.tr_clip = static_cast<float>(r.m_PaprPars.m_ClipFactor);
        p.tr_iterations = r.m_PaprPars.m_Iterations;
    }

    const size_t ns = static_cast<size_t>(r.m_NumDSlices);
    // The outer vectors get their final size before a pointer into them is taken. Growing one of
    // them later could move its elements and leave dangling pointers in b.p.
    b.slices.assign(ns, dvbc2_dslice_params{});
    b.plps.assign(ns, {});
    b.modcods.assign(ns, {});
    int running = 0;
    for (size_t s = 0; s < ns; s++) {
        const KvDvbC2DSlicePars& ds = r.m_DSlices[s];
        if (ds.m_Plps.size() > 255)
            return KVAPI_E_INVALID_PARS;
        dvbc2_dslice_params& d = b.slices[s];
        d.dslice_id = ds.m_Id;
        d.tune_pos = ds.m_TunePosition;
        d.offset_left = ds.m_OffsetLeft;
        d.offset_right = ds.m_OffsetRight;
        d.ti_depth = ds.m_TiDepth;
        d.dslice_type = ds.m_Type;
        d.fec_header_type = ds.m_FecHdrType;
        d.const_conf = ds.m_ConstConf ? 1 : 0;
        d.left_notch = ds.m_LeftNotch ? 1 : 0;
        d.nb_plps = static_cast<int32_t>(ds.m_Plps.size());
        b.plps[s].assign(ds.m_Plps.size(), dvbc2_plp_params{});
        b.modcods[s].assign(ds.m_Plps.size(), {});
        for (size_t k = 0; k < ds.m_Plps.size(); k++) {
            const KvDvbC2PlpPars& src = ds.m_Plps[k];
            dvbc2_plp_params& q = b.plps[s][k];
            q.ccm = src.m_Ccm;
            q.hem = src.m_Hem ? 1 : 0;
            q.npd = src.m_Npd ? 1 : 0;
            // The three-way ISSY choice becomes two flags: none gives issyi 0 and issy_long 0,
            // long gives 1 and 1, and a remaining mode gives 1 and 0.
            q.issyi = src.m_Issy != KVAPI_ISSY_NONE ? 1 : 0;
            q.bufs = src.m_ValueE;
            q.issy_long = src.m_Issy == KVAPI_ISSY_LONG ? 1 : 0;
            q.ts_delay = src.m_ValueF;
            q.ts_rate = {src.m_TsRate, 8};
            // The counter runs on across the slices, so tags are unique in the whole block: slices
            // with 2 and 3 PLPs get 0, 1 and then 2, 3, 4.
            q.gse_stream_tag = running++;
            q.label_type = src.m_GseLabel;
            q.plp_id = src.m_Id;
            q.plp_bundled = src.m_Bundled ? 1 : 0;
            q.plp_type = src.m_Type;
            q.payload_type = src.m_PayloadType;
            q.group_id = src.m_GroupId;
            q.fec_type = src.m_FecType;
            q.modulation = src.m_Constellation;
            q.code_rate = src.m_CodeRate;
            q.extra_frames = src.m_ExtraFecFrames;
            auto& mc = b.modcods[s][k];
            for (const KvDvbC2ModCod& m : src.m_ModCods)
                mc.push_back({m.m_FecType, m.m_Constellation, m.m_CodeRate, m.m_ExtraFecFrames, m.m_Repetitions});
            q.nb_modcods = static_cast<int32_t>(mc.size());
            // The pointer is taken after the last push_back, because growth can move the storage.
            // An empty list is passed as null together with a count of 0.
            q.modcods = mc.empty() ? nullptr : mc.data();
            q.psisi_reprocessing = src.m_PsiSiReprocessing ? 1 : 0;
            q.transport_stream_id = static_cast<uint16_t>(src.m_TsId);
            q.original_network_id = static_cast<uint16_t>(src.m_OnwId);
            q.plp_no_data = src.m_RateExempt ? 1 : 0;
        }
        d.plps = b.plps[s].empty() ? nullptr : b.plps[s].data();
    }
    p.dslices = b.slices.empty() ? nullptr : b.slices.data();

    // Notches are appended, unlike the lists filled with assign, so b must arrive with an empty
    // notch list, as the new block in DvbC2CheckBlock does.
    for (int i = 0; i < r.m_NumNotches; i++)
        b.notches.push_back({r.m_Notches[i].m_Start, r.m_Notches[i].m_Width});
    p.notches = b.notches.empty() ? nullptr : b.notches.data();

    const size_t nu = r.m_SliceConfigs.size();
    b.updates.assign(nu, dvbc2_l1_update{});
    b.updateSlices.assign(nu, {});
    b.updateFlags.assign(nu, {});
    for (size_t u = 0; u < nu; u++) {
        const KvDvbC2SliceConfig& cfg = r.m_SliceConfigs[u];
        // Entries are matched to data slices by index, so the numbers must agree: two slices and
        // three entries are refused rather than cut.
        if (cfg.m_Entries.size() != ns)
            return KVAPI_E_INVALID_PARS;
        b.updateSlices[u].assign(ns, dvbc2_l1_update_dslice{});
        b.updateFlags[u].assign(ns, {});
        for (size_t s = 0; s < ns; s++) {
            const KvDvbC2SliceConfigEntry& e = cfg.m_Entries[s];
            // There must be one byte for each PLP of the slice with the same index; a slice
            // without PLPs needs an empty list.
            if (e.m_PlpBytes.size() != r.m_DSlices[s].m_Plps.size())
                return KVAPI_E_NUM_PLP;
            auto& flags = b.updateFlags[u][s];
            // Copied one by one because the library wants 32-bit flags while the record keeps
            // bytes.
            for (uint8_t v : e.m_PlpBytes)
                flags.push_back(v);
            b.updateSlices[u][s] = {e.m_Enabled ? 1 : 0, e.m_LeftEdge, e.m_RightEdge,
                                    flags.empty() ? nullptr : flags.data()};
        }
        b.updates[u] = {cfg.m_Frames, b.updateSlices[u].empty() ? nullptr : b.updateSlices[u].data(),
                        cfg.m_Flag ? 1 : 0};
    }
    p.nb_l1_updates = static_cast<int32_t>(nu);
    p.l1_updates = nu == 0 ? nullptr : b.updates.data();
    return KVAPI_OK;
}

namespace {

// Maps the library's result to the API's codes. Only -2 needs the record, to tell which window
// value was wrong; unlisted codes become KVAPI_E_INVALID_PARS.
KVAPI_RESULT DvbC2CheckCode(int code, const KvDvbC2Pars& r)
{
    switch (code) {
    case 0: return KVAPI_OK;
    case -3: return KVAPI_E_INVALID_START_FREQ;
    case -4: return KVAPI_E_DSLICE_TUNE_POS;
    case -5: return KVAPI_E_DSLICE_OFFSETS;
    case -6: return KVAPI_E_DSLICE_OVERLAP;
    case -7: return KVAPI_E_NOTCH_OFFSETS;
    case -8: return KVAPI_E_PLP_ID;
    case -9: return KVAPI_E_PLP_BUNDLED;
    case -10: return KVAPI_E_BROADBAND_NOTCH;
    case -11: return KVAPI_E_L1_PART2_TOO_LONG;
    case -12: return KVAPI_E_DSLICE_T1_NDP;
    case -13: return KVAPI_E_DSLICE_T1_TSRATE;
    case -14: return KVAPI_E_INVALID_RATE;
    case -2: {
        // With C2 bandwidth 284 the limit w is 24 * 284 = 6816 for guard interval 1/128 and 12 *
        // 284 = 3408 otherwise. At 3408, a start of 3500 gives KVAPI_E_INVALID_FREQ, while start
        // 3000 with width 500 ends at 3500 and gives KVAPI_E_INVALID_BANDWIDTH.
        const int64_t dx = r.m_GuardInterval == KVAPI_DVBC2_GI_1_128 ? 24 : 12;
        const int64_t w = dx * r.m_C2Bandwidth;
        if (w < r.m_WindowStart)
            return KVAPI_E_INVALID_FREQ;
        // A start above 0 needs a width other than 0. The sum is formed in 64 bits so that two
        // large 32-bit values cannot overflow.
        if ((r.m_WindowStart > 0 && r.m_WindowWidth == 0) || w < int64_t(r.m_WindowStart) + r.m_WindowWidth)
            return KVAPI_E_INVALID_BANDWIDTH;
        return KVAPI_E_INVALID_PARS;
    }
    default: return KVAPI_E_INVALID_PARS;
    }
}

// Builds a temporary block, which lives until the library's check has returned, and translates the
// result. A build failure is reported as KVAPI_E_INVALID_PARS whichever code the builder gave.
// info may be null when just the verdict is wanted, as in CheckValidity.
KVAPI_RESULT DvbC2CheckBlock(const KvDvbC2Pars& r, dvbc2_check_info* info)
{
    auto b = std::make_unique<DvbC2Block>();
    if (BuildDvbC2Block(r, *b) != KVAPI_OK)
        return KVAPI_E_INVALID_PARS;
    return DvbC2CheckCode(dvbc2_check_params(info, &b->p), r);
}

} // namespace

// Runs the library's check first and then the rules on rates and input types that are tested here
// on the record itself. The first failure decides the code returned.
KVAPI_RESULT KvDvbC2Pars::CheckValidity() const
{
    // With counts out of range this loop is skipped instead of reading past the array; the block
    // check below then rejects the record, which also keeps the later loops within bounds.
    if (CountsValid())
        for (int i = 0; i < m_NumPlpInputs; i++)
            if (!m_PlpInputs[i].m_BigTsSplit.SdtLoopLengthValid())
                return KVAPI_E_INVALID_PARS;
    if (const KVAPI_RESULT res = DvbC2CheckBlock(*this, nullptr); res != KVAPI_OK)
        return res;
    for (int s = 0; s < m_NumDSlices; s++) {
        const auto& plps = m_DSlices[s].m_Plps;
        for (const KvDvbC2PlpPars& plp : plps) {
            if (plp.m_PayloadType != KVAPI_PLP_PAYLOAD_TS || plp.m_TsRate > 0 || plp.m_RateExempt)
                continue;
            // A TS PLP with rate 0 that is not exempt passes only if it is alone in its slice and
            // uses neither NPD nor ISSY. Two such PLPs in one slice give KVAPI_E_NO_TSRATE.
            if (plps.size() != 1 || plp.m_Npd || plp.m_Issy != KVAPI_ISSY_NONE)
                return KVAPI_E_NO_TSRATE;
            break;
        }
    }
    for (int s = 0; s < m_NumDSlices; s++) {
        const auto& plps = m_DSlices[s].m_Plps;
        if (plps.empty())
            continue;
        if (m_NumPlpInputs < 1)
            return KVAPI_E_NUM_PLP;
        // The first input is checked against the PLPs of all slices, so TS and GSE PLPs cannot be
        // mixed in one record: whichever type that input has, one of the two fails.
        const KvPlpInputPars& in = m_PlpInputs[0];
        for (const KvDvbC2PlpPars& plp : plps) {
            if (plp.m_PayloadType == KVAPI_PLP_PAYLOAD_TS && in.m_DataType != KVAPI_PLPIN_TS188 &&
                in.m_DataType != KVAPI_PLPIN_TS204)
                return KVAPI_E_INVALID_INP_TYPE;
            if (plp.m_PayloadType == KVAPI_PLP_PAYLOAD_GSE) {
                if (in.m_DataType != KVAPI_PLPIN_GSE)
                    return KVAPI_E_INVALID_INP_TYPE;
                if (in.m_BigTsSplit.m_Enabled)
                    return KVAPI_E_NOT_SUPPORTED;
            }
        }
    }
    return KVAPI_OK;
}

// Validates first, then runs the library's check again with an output struct. The result goes
// through a local copy, so the caller's info is untouched on an error.
KVAPI_RESULT KvDvbC2Pars::GetParamInfo(KvDvbC2ParamInfo* info) const
{
    if (const KVAPI_RESULT r = CheckValidity(); r != KVAPI_OK)
        return r;
    // memcpy needs equal sizes. The assert catches a size change in either struct, but not
    // reordered fields of the same size, so keep the layouts in step by hand.
    static_assert(sizeof(KvDvbC2ParamInfo) == sizeof(dvbc2_check_info));
    dvbc2_check_info out{};
    if (DvbC2CheckBlock(*this, &out) != KVAPI_OK)
        return KVAPI_E_INVALID_PARS;
    std::memcpy(info, &out, sizeof(out));
    return KVAPI_OK;
}

} // namespace Kvapi
