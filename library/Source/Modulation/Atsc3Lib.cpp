// The ATSC 3.0 record and the modulation library: the library's allocation check, the
// frame and PLP layout, and the record rebuilt from a library block.
#include <vector>

#include "KvFraction.h"
#include "KvModRecords.h"
#include "Modulation/Atsc3Check.h"
#include "Modulation/ModPars.h"
#include "atsc3/atsc3_mod_params.h"

namespace Kvapi {

namespace {

/// A scratch set of modulation settings of type 69 with this record; its prepared block.
const atsc3_mod_params* Atsc3Prepare(ModPars& scratch, const KvAtsc3Pars& rec)
{
    if (scratch.SetModControl(KVAPI_MOD_ATSC3, -1, -1, -1, &rec) != KVAPI_OK)
        return nullptr;
    ModLibPars* lib = scratch.GetLibPars();
    // The cast below is unchecked, so the class pointer is compared first to make sure the block
    // is an ATSC 3.0 one. The block is reached through scratch, so a caller keeps scratch alive
    // for as long as it uses the pointer.
    if (lib == nullptr || lib->m_pClass != &atsc3_modulator)
        return nullptr;
    return static_cast<const atsc3_mod_params*>(lib->m_pPars);
}

// Multiplies as fractions and rounds once at the end. A fraction of 0/0, which the zeroed
// allocation records start with, is read as 0/1 and gives 0; a zero denominator that remains after
// normalising gives 0 too. With a scale of 8, 1000/3 becomes 8000/3 before rounding.
int32_t Atsc3Rounded(const frac64& f, int64_t scale)
{
    const KvFraction r = (KvFraction(f.num, f.den == 0 && f.num == 0 ? 1 : f.den) * KvFraction(scale, 1)).Normalized();
    if (r.m_den == 0)
        return 0;
    return static_cast<int32_t>(r.Round());
}

} // namespace

// Runs the record's own rules first, because only a record that passes them is turned into a
// library block. Atsc3CheckRecord has set the indexes to -1 by then and they stay so on success; a
// library complaint replaces them with the library's own.
KVAPI_RESULT KvAtsc3Pars::CheckValidityEx(std::string& member, int& subframe, int& plp, int& third) const
{
    if (const KVAPI_RESULT r = Atsc3CheckRecord(*this, member, subframe, plp, third); r != KVAPI_OK)
        return r;
    ModPars scratch;
    const atsc3_mod_params* block = Atsc3Prepare(scratch, *this);
    if (block == nullptr)
        return KVAPI_E_INVALID_PARS;
    atsc3_param_error err{-1, -1, -1, {}};
    // The null first argument asks for no layout, as only the verdict is wanted here;
    // ComputePlpLayout passes a record to fill.
    const int result = check_plp_allocation(nullptr, &err, block);
    if (result == 0)
        return KVAPI_OK;
    subframe = err.subframe;
    plp = err.plp;
    third = err.plp2;
    // Ends the name within its buffer, since Atsc3MapLibComplaint compares it with strcmp.
    err.name[sizeof(err.name) - 1] = '\0';
    return Atsc3MapLibComplaint(result, err.name, member);
}

// The shorter overloads call one another and drop one more output each time; this one drops the
// member name. Whichever is called, the whole check runs.
KVAPI_RESULT KvAtsc3Pars::CheckValidity(int& subframe, int& plp, int& third) const
{
    std::string member;
    return CheckValidityEx(member, subframe, plp, third);
}

KVAPI_RESULT KvAtsc3Pars::CheckValidity(int& subframe, int& plp) const
{
    int third = -1;
    return CheckValidity(subframe, plp, third);
}

KVAPI_RESULT KvAtsc3Pars::CheckValidity() const
{
    int subframe = -1, plp = -1;
    return CheckValidity(subframe, plp);
}

// Checks the record, builds a second library block and runs the allocation check again, this time
// with room for its results. The block used by CheckValidity went away with that call's scratch
// settings. Nothing is written to layout until the library has succeeded, so a failure leaves the
// caller's layout as it was.
KVAPI_RESULT KvAtsc3Pars::ComputePlpLayout(Atsc3FrameLayout& layout) const
{
    int subframe = -1, plp = -1, third = -1;
    if (const KVAPI_RESULT r = CheckValidity(subframe, plp, third); r != KVAPI_OK)
        return r;
    ModPars scratch;
    const atsc3_mod_params* block = Atsc3Prepare(scratch, *this);
    if (block == nullptr)
        return KVAPI_E_INVALID_PARS;
    const size_t n = static_cast<size_t>(block->num_subframes);
    std::vector<atsc3_subframe_alloc> subframes(n, atsc3_subframe_alloc{});
    // The library fills the PLP results through plain pointers into these vectors. Each inner
    // vector gets its final size before its address is taken; growing it afterwards would leave
    // the pointer dangling.
    std::vector<std::vector<atsc3_plp_alloc>> plps(n);
    for (size_t s = 0; s < n; s++) {
        plps[s].assign(static_cast<size_t>(block->subframes[s].num_plps), atsc3_plp_alloc{});
        subframes[s].plps = plps[s].data();
    }
    atsc3_alloc_info info{};
    info.subframes = subframes.data();
    atsc3_param_error err{-1, -1, -1, {}};
    if (check_plp_allocation(&info, &err, block) < 0)
        return KVAPI_E_ATTACHED;

    // The order here is the index order of m_Frame, so readers of the layout depend on it.
    const int32_t frame[8] = {info.l1_basic_cells,       info.l1_detail_cells, info.l1_detail_bytes,
                              info.preamble_symbols,     info.preamble_first_cells,
                              info.preamble_cells,       info.preamble_plp_cells, info.frame_samples};
    for (int i = 0; i < 8; i++)
        layout.m_Frame[i] = frame[i];
    layout.m_Subframes.clear();
    for (size_t s = 0; s < n; s++) {
        const atsc3_subframe_alloc& a = subframes[s];
        Atsc3FrameLayout::Subframe out{{a.capacity, a.unallocated, a.data_cells, a.sbs_data_cells}, {}};
        // bytes_per_sec is scaled by 8 and so lands in the layout as bits per second.
        for (const atsc3_plp_alloc& p : plps[s])
            out.m_Plps.push_back({{Atsc3Rounded(p.fec_blocks_per_sec, 1), Atsc3Rounded(p.bytes_per_sec, 8), p.size,
                                   p.start, p.fec_block_cells, p.ti_memory}});
        layout.m_Subframes.push_back(std::move(out));
    }
    return KVAPI_OK;
}

// Resets the record, refuses counts it cannot hold, copies the block and then checks the result as
// a whole. After an early refusal the record holds the defaults of Init; if the check at the end
// fails, it keeps the copied values.
KVAPI_RESULT KvAtsc3Pars::FromLibPars(const atsc3_mod_params* lib)
{
    Init();
    if (lib == nullptr)
        return KVAPI_E_INVALID_PARS;
    // Counts beyond what the record and the check can hold are refused before use.
    if (lib->num_rf > kMaxBondedBs || lib->num_subframes < 0 || lib->num_subframes > 256 ||
        (lib->num_subframes > 0 && lib->subframes == nullptr))
        return KVAPI_E_INVALID_PARS;
    // Goes over the subframes before the first value is copied, so a bad count in the last one
    // does not leave a half-filled record.
    for (int s = 0; s < lib->num_subframes; s++) {
        const atsc3_subframe_params& sf = lib->subframes[s];
        if (sf.num_plps < 0 || sf.num_plps > 64 || (sf.num_plps > 0 && sf.plps == nullptr))
            return KVAPI_E_INVALID_PARS;
        // The bonded RF ids have the bound of the bonded BS ids.
        for (int i = 0; i < sf.num_plps; i++)
            if (sf.plps[i].num_channel_bonded > kMaxBondedBs)
                return KVAPI_E_INVALID_PARS;
    }
    // One output maps to mode 0 and any other number to 3. The record check then accepts 0 only
    // without MIMO and 3 only with MIMO or mixed subframes.
    m_MimoOutputMode = lib->nb_outputs == 1 ? 0 : 3;
    m_OutputFlag = lib->bootstrap_first_output_only == 0;
    m_EasWakeup = lib->ea_wake_up;
    m_Bandwidth = lib->bandwidth;
    m_MinorVersion = lib->bootstrap_minor_version;
    m_MimoPilot = lib->mimo_scattered_pilot_encoding;
    m_LlsFlag = lib->lls_flag != 0;
    m_L1BasicVersion = lib->l1b_version;
    m_L1DetailVersion = lib->l1d_version;
    m_NumRf = lib->num_rf;
    m_BsId = lib->bsid;
    for (int i = 0; i < m_NumRf; i++)
        m_BondedBsId[i] = lib->rf_frequency[i];
    m_TimeInfoFlag = lib->time_info_flag;
    m_TimeSeconds = static_cast<int32_t>(lib->time_sec);
    m_TimeNanoseconds = static_cast<int32_t>(lib->time_nsec);
    m_Papr = lib->papr;
    m_FrameLengthMode = lib->frame_length_mode;
    m_FrameLength = lib->frame_length;
    m_L1BasicFecMode = lib->l1_basic_mode;
    m_PreambleFftSize = lib->preamble_fft_size;
    m_PreambleGuardInterval = lib->preamble_guard_interval;
    m_PreamblePilotDx = lib->preamble_dx;
    m_PreambleReducedCarriers = lib->preamble_reduced_carriers;
    m_L1DetailFecMode = lib->l1_detail_fec_type;
    m_L1DetailAddParity = lib->l1_detail_additional_parity_mode;
    m_TxIdInjectLevelCode = lib->txid_injection_level_code[0];
    m_TxIdInjectLevelCodeChan2 = lib->txid_injection_level_code[1];
    m_TxIdAddress = lib->txid_address[0];
    m_TxIdAddressChan2 = lib->txid_address[1];

    m_Subframes.resize(static_cast<size_t>(lib->num_subframes));
    int total = 0;
    for (int s = 0; s < lib->num_subframes; s++) {
        const atsc3_subframe_params& in = lib->subframes[s];
        KvAtsc3SubframePars& sf = m_Subframes[static_cast<size_t>(s)];
        sf.Init();
        sf.m_Mimo = in.mimo != 0;
        sf.m_MimoMixed = in.mimo_mixed != 0;
        sf.m_Miso = in.miso;
        sf.m_MisoNumTx = in.miso_m;
        sf.m_MisoTxIndex = in.miso_index[0];
        sf.m_MisoTxIndexChan2 = in.miso_index[1];
        sf.m_FftSize = in.fft_size;
        sf.m_ReducedCarriers = in.reduced_carriers;
        sf.m_GuardInterval = in.guard_interval;
        sf.m_PilotPattern = in.pilot_pattern;
        sf.m_PilotBoost = in.pilot_boost;
        sf.m_SbsFirst = in.sbs_first != 0;
        sf.m_SbsLast = in.sbs_last != 0;
        sf.m_FreqInterleaver = in.frequency_interleaver != 0;
        sf.m_NumOfdmSymbols = in.num_ofdm_symbols;
        sf.m_Plps.resize(static_cast<size_t>(in.num_plps));
        for (int i = 0; i < in.num_plps; i++) {
            const atsc3_plp_params& b = in.plps[i];
            KvAtsc3PlpPars& a = sf.m_Plps[static_cast<size_t>(i)];
            a.InitWithId(b.plp_id);
            a.m_LlsFlag = b.plp_lls_flag != 0;
            a.m_Layer = b.plp_layer;
            a.m_Modulation = b.mod;
            a.m_CodeRate = b.coderate;
            a.m_FecOuterCode = b.outer_code_type;
            a.m_FecCodeLength = b.inner_code_length;
            a.m_PlpMimo = b.plp_mimo != 0;
            a.m_PlpMimoStreamCombining = b.plp_mimo_stream_combining != 0;
            a.m_PlpMimoIqInterleaving = b.plp_mimo_IQ_interleaving != 0;
            a.m_PlpMimoPhaseHopping = b.plp_mimo_PH != 0;
            a.m_LdmInjectLevel = b.ldm_injection_level;
            a.m_PlpType = b.plp_type;
            a.m_NumSubslices = b.num_subslices;
            a.m_SubsliceInterval = static_cast<int32_t>(b.subslice_interval);
            a.m_TiMode = b.ti_mode;
            a.m_CtiDepth = b.ci_depth;
            a.m_TiExtInterleaving = b.ti_extended_interleaving != 0;
            a.m_HtiInterSubframe = b.hti_inter_subframe != 0;
            a.m_HtiNumTiBlocks = b.hti_num_ti_blocks;
            a.m_HtiNumFecBlocksMax = b.hti_num_fec_blocks_max;
            a.m_HtiCellInterleaver = b.hti_cell_interleaver != 0;
            a.m_NumChannelBonded = b.num_channel_bonded;
            // Copies the full array whatever the count is; IsEqual looks at the used entries only.
            for (int k = 0; k < KvAtsc3PlpPars::kMaxBondedRf; k++)
                a.m_BondedRfId[k] = b.bonded_rf_id[k];
            a.m_CounterMode = b.counter_mode != 0;
            a.m_CoreLayerPlpId = b.core_layer_plp_id;
            a.m_PlpSize = b.plp_size;
            a.m_HtiNumFecBlocks = b.hti_num_fec_blocks;
            a.m_PlpStart = b.plp_start;
        }
        total += in.num_plps;
    }
    // Asks for one input per PLP, added up over the subframes and capped at the size of the input
    // array: 2 subframes of 3 PLPs ask for 6.
    m_NumPlpInputs = total > kMaxPlpInputs ? kMaxPlpInputs : total;
    return CheckValidity();
}

// A block that cannot be converted or fails the check returns its code and leaves out untouched.
KVAPI_RESULT Atsc3LibParsToXml(const atsc3_mod_params* lib, std::wstring& out)
{
    KvAtsc3Pars rec;
    if (const KVAPI_RESULT r = rec.FromLibPars(lib); r != KVAPI_OK)
        return r;
    return rec.ToXml(out);
}

} // namespace Kvapi
