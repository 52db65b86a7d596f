/*
 * Keeps a demodulation parameter set as a modulation code plus an untyped pointer to a heap record
 * whose type follows from that code. DemodParsKindOf groups the codes that share a record type,
 * and WithDemodRecordType turns a group back into a C++ type, so allocation, copying and deletion
 * agree on it. Code and pointer must therefore change together. CheckValidity tests the record by
 * group, while GetModControl and SetModControl translate some groups to and from a code with three
 * integers. The DVB-S2 record also carries a map of MODCOD entries, edited by the methods at the
 * end.
 */
#include "KvDemodPars.h"

#include <initializer_list>
#include <new>
#include <type_traits>

namespace Kvapi {

namespace {

// None is a set without a record; Refused is a code that DemodParsKindOf does not list. Every
// other value stands for one record type.
enum class DemodParsKind {
    None,
    Refused,
    DvbS,
    Qam,
    DvbT,
    Atsc,
    DvbT2,
    Isdbt,
    Iq,
    IqTuner,
    DvbS2,
    DvbT2Mi,
    DvbC2,
    Dab,
    Atsc3,
};

// A new modulation code must be added here first, since an unlisted one ends as Refused and makes
// AllocPars fail. Codes on the same return share one record layout.
DemodParsKind DemodParsKindOf(int32_t code)
{
    switch (code) {
    case KvDemodPars::NoParameters: return DemodParsKind::None;
    case KVAPI_MOD_DVBS: return DemodParsKind::DvbS;
    case KVAPI_MOD_QAM4: case KVAPI_MOD_QAM16: case KVAPI_MOD_QAM32: case KVAPI_MOD_QAM64: case KVAPI_MOD_QAM128: case KVAPI_MOD_QAM256: case KVAPI_MOD_QAMAUTO: return DemodParsKind::Qam;
    case KVAPI_MOD_DVBT: return DemodParsKind::DvbT;
    case KVAPI_MOD_ATSC: return DemodParsKind::Atsc;
    case KVAPI_MOD_DVBT2: return DemodParsKind::DvbT2;
    case KVAPI_MOD_ISDBT: return DemodParsKind::Isdbt;
    case KVAPI_MOD_IQDIRECT: case KvDemodPars::IqAlias: return DemodParsKind::Iq;
    case KVAPI_MOD_IQ_TUNER: return DemodParsKind::IqTuner;
    case KVAPI_MOD_DVBS2_QPSK: case KVAPI_MOD_DVBS2_8PSK: case KVAPI_MOD_DVBS2_16APSK: case KVAPI_MOD_DVBS2_32APSK: case KVAPI_MOD_DVBS2_MIS:
    case KVAPI_MOD_S2X_8APSK_L: case KVAPI_MOD_S2X_16APSK_L: case KVAPI_MOD_S2X_32APSK_L: case KVAPI_MOD_S2X_64APSK: case KVAPI_MOD_S2X_64APSK_L: case KVAPI_MOD_S2X_128APSK: case KVAPI_MOD_S2X_256APSK: case KVAPI_MOD_S2X_256APSK_L:
        return DemodParsKind::DvbS2;
    case KVAPI_MOD_T2MI: return DemodParsKind::DvbT2Mi;
    case KVAPI_MOD_DVBC2: return DemodParsKind::DvbC2;
    case KVAPI_MOD_DAB: return DemodParsKind::Dab;
    case KVAPI_MOD_ATSC3: case KVAPI_MOD_ATSC3_STLTP: return DemodParsKind::Atsc3;
    default: return DemodParsKind::Refused;
    }
}

// Runs f with a null pointer of the record type of the kind (nothing for None and Refused).
template <class F>
void WithDemodRecordType(DemodParsKind kind, F&& f)
{
    // The pointer carries nothing but a type: callers read it with decltype and must not
    // dereference it. The body of f is compiled for all thirteen record types, so it may use only
    // what they have in common.
    switch (kind) {
    case DemodParsKind::DvbS: f(static_cast<KvDemodDvbSPars*>(nullptr)); break;
    case DemodParsKind::Qam: f(static_cast<KvDemodQamPars*>(nullptr)); break;
    case DemodParsKind::DvbT: f(static_cast<KvDemodDvbTPars*>(nullptr)); break;
    case DemodParsKind::Atsc: f(static_cast<KvDemodAtscPars*>(nullptr)); break;
    case DemodParsKind::DvbT2: f(static_cast<KvDemodDvbT2Pars*>(nullptr)); break;
    case DemodParsKind::Isdbt: f(static_cast<KvDemodIsdbtPars*>(nullptr)); break;
    case DemodParsKind::Iq: f(static_cast<KvDemodIqPars*>(nullptr)); break;
    case DemodParsKind::IqTuner: f(static_cast<KvDemodIqTunerPars*>(nullptr)); break;
    case DemodParsKind::DvbS2: f(static_cast<KvDemodDvbS2Pars*>(nullptr)); break;
    case DemodParsKind::DvbT2Mi: f(static_cast<KvDemodDvbT2MiPars*>(nullptr)); break;
    case DemodParsKind::DvbC2: f(static_cast<KvDemodDvbC2Pars*>(nullptr)); break;
    case DemodParsKind::Dab: f(static_cast<KvDemodDabPars*>(nullptr)); break;
    case DemodParsKind::Atsc3: f(static_cast<KvDemodAtsc3Pars*>(nullptr)); break;
    case DemodParsKind::None:
    case DemodParsKind::Refused: break;
    }
}

bool InDemodSet(int32_t value, std::initializer_list<int32_t> set)
{
    for (int32_t v : set)
        if (v == value)
            return true;
    return false;
}

bool ValidDvbSCodeRate(int32_t cr)
{
    // CheckValidity applies this set to DVB-T as well as DVB-S.
    return InDemodSet(cr, {KVAPI_MOD_CR_1_2, KVAPI_MOD_CR_2_3, KVAPI_MOD_CR_3_4, KVAPI_MOD_CR_5_6, KVAPI_MOD_CR_7_8,
                           KVAPI_MOD_CR_AUTO});
}

bool ValidSpecInv(int32_t inv)
{
    return InDemodSet(inv, {KVAPI_MOD_SPECINV_NORMAL, KVAPI_MOD_SPECINV_INVERTED, KVAPI_MOD_SPECINV_AUTO});
}

// The code rates a MODCOD entry of a modulation type may carry.
KVAPI_RESULT CheckDemodModCod(const KvDemodModCod& key)
{
    auto in = [&](std::initializer_list<int32_t> set) {
        return InDemodSet(key.m_CodeRate, set) ? KVAPI_OK : KVAPI_E_INVALID_RATE;
    };
    // Both ends are included: span(7, 12) yields 7, 8, 9, 10, 11 and 12.
    auto span = [](int32_t from, int32_t to) {
        std::vector<int32_t> v;
        for (int32_t i = from; i <= to; i++)
            v.push_back(i);
        return v;
    };
    // Accepts a rate found in at least one of the lists, which lets the table below mix ranges
    // with single values.
    auto inAny = [&](std::initializer_list<std::vector<int32_t>> lists) {
        for (const auto& list : lists)
            for (int32_t v : list)
                if (v == key.m_CodeRate)
                    return KVAPI_OK;
        return KVAPI_E_INVALID_RATE;
    };
    switch (key.m_ModType) {
    // Rate 5 falls between the first two spans and is refused, while 33 matches the last list. The
    // braced {33} is a vector holding the value 33, not one of 33 elements.
    case KVAPI_MOD_DVBS2_QPSK: return inAny({span(0, 4), span(7, 12), span(18, 25), {33}});
    case KVAPI_MOD_DVBS2_8PSK: return inAny({{1, 2, 4}, span(10, 12), {23, 27, 29}, span(32, 34)});
    case KVAPI_MOD_DVBS2_16APSK: return inAny({span(1, 4), span(10, 12), {23, 24}, span(27, 29), span(32, 34), {36, 37}});
    case KVAPI_MOD_DVBS2_32APSK: return in({1, 2, 3, 4, 11, 12, 33, 35, 36});
    case KVAPI_MOD_S2X_8APSK_L: return in({26, 27});
    case KVAPI_MOD_S2X_16APSK_L: return in({0, 1, 10, 24, 26});
    case KVAPI_MOD_S2X_32APSK_L: return in({1});
    case KVAPI_MOD_S2X_64APSK_L: return in({33});
    case KVAPI_MOD_S2X_128APSK: return in({2, 36});
    case KVAPI_MOD_S2X_256APSK: return in({2, 33});
    case KVAPI_MOD_S2X_256APSK_L: return in({1, 30, 31, 35});
    default: return KVAPI_E_INVALID_MODTYPE;
    }
}

KVAPI_RESULT CheckDvbS2(int32_t code, const KvDemodDvbS2Pars& p)
{
    const bool detect = code == KVAPI_MOD_DVBS2_MIS;  // the form reported while the values are still unknown
    // With the detect code only the automatic value passes. Otherwise the two range tests depend
    // on the numeric order of the rate constants, so renumbering them would change what is
    // accepted.
    const bool rateOk = detect ? p.m_CodeRate == KVAPI_MOD_CR_AUTO
                               : ((p.m_CodeRate >= KVAPI_MOD_CR_1_2 && p.m_CodeRate <= KVAPI_MOD_CR_9_10) ||
                                  p.m_CodeRate == KVAPI_MOD_CR_AUTO ||
                                  (p.m_CodeRate >= KVAPI_MOD_CR_11_45 && p.m_CodeRate <= KVAPI_MOD_CR_77_90));
    if (!rateOk)
        return KVAPI_E_INVALID_RATE;
    if (detect ? p.m_Pilots != KVAPI_MOD_S2_PILOTS_AUTO
               : !InDemodSet(p.m_Pilots, {KVAPI_MOD_S2_NOPILOTS, KVAPI_MOD_S2_PILOTS, KVAPI_MOD_S2_PILOTS_AUTO}))
        return KVAPI_E_INVALID_PILOTS;
    // Unlike rate, pilots and frame size, the spectral inversion follows the same rule in both
    // forms.
    if (!ValidSpecInv(p.m_SpecInv))
        return KVAPI_E_INVALID_MODPARS;
    if (detect ? p.m_FecFrame != KVAPI_MOD_S2_FRM_AUTO
               : !InDemodSet(p.m_FecFrame, {KVAPI_MOD_S2_LONGFRM, KVAPI_MOD_S2_SHORTFRM, KVAPI_MOD_S2_FRM_AUTO}))
        return KVAPI_E_INVALID_MODPARS;
    // -1 is the lowest value let through: -1 and 0 pass, -2 fails.
    if (p.m_SymRate < -1)
        return KVAPI_E_INVALID_SYMRATE;
    if (p.m_Hm < 0)
        return KVAPI_E_INVALID_MODPARS;
    // An empty map passes. Only the keys are examined, not their settings, and the first bad key
    // decides the result.
    for (const auto& entry : p.m_ModCods)
        if (const KVAPI_RESULT r = CheckDemodModCod(entry.first); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

bool ValidIqTunerBandwidth(int32_t std, int32_t bw)
{
    // Bandwidths are in hertz and must match exactly. For example, 7000000 is accepted for
    // standard 4 but for no other.
    switch (std) {
    case 1:
    case 6: return bw == 6000000 || bw == 8000000;
    case 2:
    case 3: return bw == 6000000;
    case 4: return InDemodSet(bw, {1700000, 6000000, 7000000, 8000000, 10000000});
    case 5: return bw == 8000000;
    default: return false;
    }
}

KVAPI_RESULT CheckIqTuner(const KvDemodIqTunerPars& p)
{
    auto within = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    // All six settings accept -1 as their lowest value; the upper ends differ by field and are
    // inclusive.
    if (!within(p.m_DcNotch, -1, 1) || !within(p.m_HighPass, -1, 4) || !within(p.m_IfNotch, -1, 1) ||
        !within(p.m_IfNotch2, -1, 1) || !within(p.m_LpfCutOff, -1, 4) || !within(p.m_LpfOffset, -1, 3))
        return KVAPI_E_INVALID_ARG;
    // Tested before the bandwidth so that an unknown standard, say 9, is reported as a bad mode;
    // ValidIqTunerBandwidth would also return false for it and the caller would see a bandwidth
    // error.
    if (p.m_TunerStd < 1 || p.m_TunerStd > 6)
        return KVAPI_E_INVALID_MODE;
    if (!ValidIqTunerBandwidth(p.m_TunerStd, p.m_TunerBandwidth))
        return KVAPI_E_INVALID_BANDWIDTH;
    // The condition is written as a negated range so that a NaN, for which every comparison is
    // false, is refused too. The scale factor below uses the same form.
    for (const KvDemodFilterCoef& c : p.m_FilterCoefs)
        if (!(c.m_Coef >= -1.0 && c.m_Coef <= 1.0))
            return KVAPI_E_INVALID_ARG;
    if (!(p.m_ScaleFactor >= 0.0 && p.m_ScaleFactor <= 1.0))
        return KVAPI_E_INVALID_ARG;
    return KVAPI_OK;
}

} // namespace

// Assignment reads the current code and may free the current record, so both members must already
// have their empty-set values when the body starts.
KvDemodPars::KvDemodPars(const KvDemodPars& other)
{
    *this = other;
}

KvDemodPars& KvDemodPars::operator=(const KvDemodPars& other)
{
    if (this == &other)
        return *this;
    const DemodParsKind kind = DemodParsKindOf(other.m_ModType);
    // The codes are compared, not the kinds: going from QAM64 to QAM256 replaces the record
    // although its type stays the same.
    if (m_ModType != other.m_ModType) {
        FreePars();
        WithDemodRecordType(kind, [&](auto* type) {
            using T = std::remove_pointer_t<decltype(type)>;
            // This new throws when memory runs out, unlike the one in AllocPars. FreePars has
            // already emptied the set and the code is stored only afterwards, so an exception
            // leaves a consistent set without parameters.
            m_Pars = new T(*static_cast<const T*>(other.m_Pars));
        });
        m_ModType = other.m_ModType;
        return *this;
    }
    // With equal codes the record is overwritten in place, so pointers obtained from the accessors
    // earlier remain valid.
    WithDemodRecordType(kind, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        *static_cast<T*>(m_Pars) = *static_cast<const T*>(other.m_Pars);
    });
    return *this;
}

KvDemodPars::~KvDemodPars()
{
    FreePars();
}

// The record type is worked out from m_ModType, so this must run before the code changes. The cast
// back to the real type makes delete run the right destructor, which matters for records that own
// memory, such as the MODCOD map. Resetting both members makes a second call do nothing.
void KvDemodPars::FreePars()
{
    WithDemodRecordType(DemodParsKindOf(m_ModType), [&](auto* type) {
        delete static_cast<decltype(type)>(m_Pars);
    });
    m_Pars = nullptr;
    m_ModType = NoParameters;
}

KVAPI_RESULT KvDemodPars::AllocPars(int modType)
{
    // The old record goes first, whatever the outcome: a refused code or a lack of memory leaves
    // the set without parameters, not with its former ones.
    FreePars();
    const DemodParsKind kind = DemodParsKindOf(modType);
    if (kind == DemodParsKind::Refused)
        return KVAPI_E_INVALID_MODTYPE;
    // Asking for no parameters succeeds, as FreePars has already produced that state.
    if (kind == DemodParsKind::None)
        return KVAPI_OK;
    WithDemodRecordType(kind, [&](auto* type) {
        m_Pars = new (std::nothrow) std::remove_pointer_t<decltype(type)>();
    });
    if (m_Pars == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // Stored only once the record exists, so the code never names a record that was not allocated.
    m_ModType = modType;
    return KVAPI_OK;
}

KVAPI_RESULT KvDemodPars::SetModType(int modType)
{
    // An unchanged code keeps the current values; calling AllocPars directly would replace them
    // with a new record.
    return modType == m_ModType ? KVAPI_OK : AllocPars(modType);
}

// Kinds with several codes are tested through DemodParsKindOf, those with a single code by direct
// comparison.
bool KvDemodPars::IsDvbS() const { return DemodParsKindOf(m_ModType) == DemodParsKind::DvbS; }
bool KvDemodPars::IsQam() const { return DemodParsKindOf(m_ModType) == DemodParsKind::Qam; }
bool KvDemodPars::IsJ83AnnexAC() const
{
    // IsQam must come first: it guarantees that the record read after it is a QAM record.
    return IsQam() && (GetQamPars()->m_Annex == KVAPI_MOD_J83_C || GetQamPars()->m_Annex == KVAPI_MOD_J83_A);
}
bool KvDemodPars::IsJ83AnnexB() const { return IsQam() && GetQamPars()->m_Annex == KVAPI_MOD_J83_B; }
bool KvDemodPars::IsDvbT() const { return m_ModType == KVAPI_MOD_DVBT; }
bool KvDemodPars::IsAtsc() const { return m_ModType == KVAPI_MOD_ATSC; }
bool KvDemodPars::IsDvbT2() const { return m_ModType == KVAPI_MOD_DVBT2; }
bool KvDemodPars::IsIsdbt() const { return m_ModType == KVAPI_MOD_ISDBT; }
bool KvDemodPars::IsIq() const { return DemodParsKindOf(m_ModType) == DemodParsKind::Iq; }
bool KvDemodPars::IsIqTuner() const { return m_ModType == KVAPI_MOD_IQ_TUNER; }
bool KvDemodPars::IsDvbS2() const { return DemodParsKindOf(m_ModType) == DemodParsKind::DvbS2; }
bool KvDemodPars::IsDvbT2Mi() const { return m_ModType == KVAPI_MOD_T2MI; }
bool KvDemodPars::IsDvbC2() const { return m_ModType == KVAPI_MOD_DVBC2; }
bool KvDemodPars::IsDab() const { return m_ModType == KVAPI_MOD_DAB; }
// This code and the next one share a kind and a record type but have separate tests, so
// GetAtsc3Pars and GetModType72Pars each serve just one of them.
bool KvDemodPars::IsAtsc3() const { return m_ModType == KVAPI_MOD_ATSC3; }
bool KvDemodPars::IsModType72() const { return m_ModType == KVAPI_MOD_ATSC3_STLTP; }

// Defines the plain and the const accessor together. The type and the test in a row must match the
// pairing in WithDemodRecordType, or the untyped pointer would be read as the wrong record.
#define KV_DEMOD_ACCESSOR(Name, Type, Test)                                          \
    Type* KvDemodPars::Name() { return Record<Type>(Test()); }                       \
    const Type* KvDemodPars::Name() const { return Record<Type>(Test()); }
KV_DEMOD_ACCESSOR(GetDvbSPars, KvDemodDvbSPars, IsDvbS)
KV_DEMOD_ACCESSOR(GetQamPars, KvDemodQamPars, IsQam)
KV_DEMOD_ACCESSOR(GetDvbTPars, KvDemodDvbTPars, IsDvbT)
KV_DEMOD_ACCESSOR(GetAtscPars, KvDemodAtscPars, IsAtsc)
KV_DEMOD_ACCESSOR(GetDvbT2Pars, KvDemodDvbT2Pars, IsDvbT2)
KV_DEMOD_ACCESSOR(GetIsdbtPars, KvDemodIsdbtPars, IsIsdbt)
KV_DEMOD_ACCESSOR(GetIqPars, KvDemodIqPars, IsIq)
KV_DEMOD_ACCESSOR(GetIqTunerPars, KvDemodIqTunerPars, IsIqTuner)
KV_DEMOD_ACCESSOR(GetDvbS2Pars, KvDemodDvbS2Pars, IsDvbS2)
KV_DEMOD_ACCESSOR(GetDvbT2MiPars, KvDemodDvbT2MiPars, IsDvbT2Mi)
KV_DEMOD_ACCESSOR(GetDvbC2Pars, KvDemodDvbC2Pars, IsDvbC2)
KV_DEMOD_ACCESSOR(GetDabPars, KvDemodDabPars, IsDab)
KV_DEMOD_ACCESSOR(GetAtsc3Pars, KvDemodAtsc3Pars, IsAtsc3)
KV_DEMOD_ACCESSOR(GetModType72Pars, KvDemodAtsc3Pars, IsModType72)
#undef KV_DEMOD_ACCESSOR

KVAPI_RESULT KvDemodPars::CheckValidity() const
{
    // Each case is entered only for its own kind, which is why the accessor results are
    // dereferenced without a null test. The first failing field decides the error, and a set
    // without parameters counts as an invalid modulation type.
    switch (DemodParsKindOf(m_ModType)) {
    case DemodParsKind::DvbS: {
        const KvDemodDvbSPars& p = *GetDvbSPars();
        if (!ValidDvbSCodeRate(p.m_CodeRate))
            return KVAPI_E_INVALID_RATE;
        if (!ValidSpecInv(p.m_SpecInv))
            return KVAPI_E_INVALID_MODPARS;
        return p.m_SymRate < -1 ? KVAPI_E_INVALID_SYMRATE : KVAPI_OK;
    }
    case DemodParsKind::Qam: {
        const KvDemodQamPars& p = *GetQamPars();
        const bool annexB = p.m_Annex == KVAPI_MOD_J83_B;
        // Annex B is limited to 64-QAM, 256-QAM and automatic: QAM16 with annex B gives the annex
        // error, not a modulation error.
        if (p.m_Annex < KVAPI_MOD_J83_C || p.m_Annex > KVAPI_MOD_J83_B ||
            (annexB && !InDemodSet(m_ModType, {KVAPI_MOD_QAM64, KVAPI_MOD_QAM256, KVAPI_MOD_QAMAUTO})))
            return KVAPI_E_INVALID_J83ANNEX;
        // Interleaving matters for annex B alone; with the other annexes its value is not looked
        // at. The range test relies on the order of the constants from J1_CW0 to J6.
        if (annexB && !(InDemodSet(p.m_Interleaving, {KVAPI_MOD_QAMB_I128_J7, KVAPI_MOD_QAMB_I128_J8, KVAPI_MOD_QAMB_IL_AUTO}) ||
                        (p.m_Interleaving >= KVAPI_MOD_QAMB_I128_J1_CW0 && p.m_Interleaving <= KVAPI_MOD_QAMB_I128_J6)))
            return KVAPI_E_INVALID_INTERLVNG;
        return p.m_SymRate < -1 ? KVAPI_E_INVALID_SYMRATE : KVAPI_OK;
    }
    case DemodParsKind::DvbT: {
        const KvDemodDvbTPars& p = *GetDvbTPars();
        if (!ValidDvbSCodeRate(p.m_CodeRate))
            return KVAPI_E_INVALID_RATE;
        // There is no automatic choice for the bandwidth, unlike the other DVB-T fields checked
        // here.
        if (p.m_Bandwidth < KVAPI_MOD_DVBT_5MHZ || p.m_Bandwidth > KVAPI_MOD_DVBT_8MHZ)
            return KVAPI_E_INVALID_BANDWIDTH;
        if (!InDemodSet(p.m_Constellation,
                        {KVAPI_MOD_DVBT_QPSK, KVAPI_MOD_DVBT_QAM16, KVAPI_MOD_DVBT_QAM64, KVAPI_MOD_DVBT_CO_AUTO}))
            return KVAPI_E_INVALID_CONSTEL;
        if (!InDemodSet(p.m_Guard, {KVAPI_MOD_DVBT_G_1_32, KVAPI_MOD_DVBT_G_1_16, KVAPI_MOD_DVBT_G_1_8,
                                    KVAPI_MOD_DVBT_G_1_4, KVAPI_MOD_DVBT_GU_AUTO}))
            return KVAPI_E_INVALID_GUARD;
        if (!InDemodSet(p.m_Interleaving, {KVAPI_MOD_DVBT_INDEPTH, KVAPI_MOD_DVBT_NATIVE, KVAPI_MOD_DVBT_IL_AUTO}))
            return KVAPI_E_INVALID_INTERLVNG;
        if (!InDemodSet(p.m_TransMode, {KVAPI_MOD_DVBT_2K, KVAPI_MOD_DVBT_8K, KVAPI_MOD_DVBT_4K, KVAPI_MOD_DVBT_MD_AUTO}))
            return KVAPI_E_INVALID_TRANSMODE;
        return KVAPI_OK;
    }
    case DemodParsKind::Atsc:
        return InDemodSet(GetAtscPars()->m_Constellation,
                          {KVAPI_MOD_ATSC_VSB8, KVAPI_MOD_ATSC_VSB16, KVAPI_MOD_ATSC_VSB_AUTO})
                   ? KVAPI_OK
                                                                     : KVAPI_E_INVALID_CONSTEL;
    case DemodParsKind::Dab: return KVAPI_OK;
    case DemodParsKind::DvbT2: {
        const KvDemodDvbT2Pars& p = *GetDvbT2Pars();
        // The unsigned cast lets one comparison cover both ends: -1 turns into 4294967295 and is
        // refused as too large.
        if (static_cast<uint32_t>(p.m_Bandwidth) > KVAPI_MOD_T2_10MHZ)
            return KVAPI_E_INVALID_BANDWIDTH;
        return p.m_Profile == KVAPI_MOD_T2_PROFILE_BASE || p.m_Profile == KVAPI_MOD_T2_PROFILE_LITE
                   ? KVAPI_OK
                   : KVAPI_E_INVALID_T2PROFILE;
    }
    case DemodParsKind::Isdbt: {
        const KvDemodIsdbtPars& p = *GetIsdbtPars();
        if (!InDemodSet(p.m_Bandwidth, {KVAPI_MOD_ISDBT_5MHZ, KVAPI_MOD_ISDBT_6MHZ, KVAPI_MOD_ISDBT_7MHZ,
                                        KVAPI_MOD_ISDBT_8MHZ}))
            return KVAPI_E_INVALID_BANDWIDTH;
        // Accepts 0 to 41; negative values fail through the same unsigned cast.
        if (static_cast<uint32_t>(p.m_SubChannel) > 41)
            return KVAPI_E_INVALID_SUBCH;
        return InDemodSet(p.m_NumSegments, {KVAPI_MOD_ISDBT_SEGM_1, KVAPI_MOD_ISDBT_SEGM_3, KVAPI_MOD_ISDBT_SEGM_13})
                   ? KVAPI_OK
                   : KVAPI_E_INVALID_NUMSEGM;
    }
    case DemodParsKind::Iq: {
        const KvDemodIqPars& p = *GetIqPars();
        if (static_cast<uint32_t>(p.m_IqType) > 1)
            return KVAPI_E_INVALID_ARG;
        // Below 8 MHz only the four listed bandwidths pass, from 8 to 248 MHz every value does:
        // 7500000 is refused, 8500000 accepted. The sample rate is not checked.
        const bool listed = InDemodSet(p.m_Bandwidth, {1700000, 5000000, 6000000, 7000000});
        const bool ranged = p.m_Bandwidth >= 8000000 && p.m_Bandwidth <= 248000000;
        return listed || ranged ? KVAPI_OK : KVAPI_E_INVALID_BANDWIDTH;
    }
    case DemodParsKind::IqTuner: return CheckIqTuner(*GetIqTunerPars());
    case DemodParsKind::DvbS2: return CheckDvbS2(m_ModType, *GetDvbS2Pars());
    case DemodParsKind::DvbT2Mi:
        return static_cast<uint32_t>(GetDvbT2MiPars()->m_Bandwidth) > KVAPI_MOD_T2_10MHZ ? KVAPI_E_INVALID_BANDWIDTH
                                                                         : KVAPI_OK;
    case DemodParsKind::DvbC2: {
        const int32_t bw = GetDvbC2Pars()->m_Bandwidth;
        // The field holds the plain number 6 or 8, not hertz as in the IQ records.
        return bw == 6 || bw == 8 ? KVAPI_OK : KVAPI_E_INVALID_BANDWIDTH;
    }
    case DemodParsKind::Atsc3: {
        // Reads m_Pars directly because this kind covers two codes and neither accessor serves
        // both.
        const auto* p = static_cast<const KvDemodAtsc3Pars*>(m_Pars);
        return static_cast<uint32_t>(p->m_Bandwidth) > 2 ? KVAPI_E_INVALID_BANDWIDTH : KVAPI_OK;
    }
    case DemodParsKind::None:
    case DemodParsKind::Refused: break;
    }
    return KVAPI_E_INVALID_MODTYPE;
}

KVAPI_RESULT KvDemodPars::GetModControl(int* modType, int* parXtra0, int* parXtra1,
                                        int* parXtra2) const
{
    // All four outputs are required, and nothing is written if one is null. After this test the
    // code and three -1 values are stored, so they are there even when an error is returned, and
    // an output that a kind does not use stays -1.
    if (modType == nullptr || parXtra0 == nullptr || parXtra1 == nullptr || parXtra2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    *modType = m_ModType;
    *parXtra0 = *parXtra1 = *parXtra2 = -1;
    switch (DemodParsKindOf(m_ModType)) {
    case DemodParsKind::DvbS: {
        const KvDemodDvbSPars& p = *GetDvbSPars();
        *parXtra0 = p.m_CodeRate;
        *parXtra1 = p.m_SpecInv & KVAPI_MOD_SPECINV_MSK;
        *parXtra2 = p.m_SymRate;
        return KVAPI_OK;
    }
    case DemodParsKind::Qam: {
        const KvDemodQamPars& p = *GetQamPars();
        *parXtra0 = p.m_Annex & KVAPI_MOD_J83_MSK;
        *parXtra1 = p.m_Interleaving;
        *parXtra2 = p.m_SymRate;
        return KVAPI_OK;
    }
    case DemodParsKind::DvbT: {
        // The fields are kept at their bit positions, so they are combined without shifts.
        // SetModControl takes the word apart with the same masks.
        const KvDemodDvbTPars& p = *GetDvbTPars();
        *parXtra0 = p.m_CodeRate;
        *parXtra1 = (p.m_Bandwidth & KVAPI_MOD_DVBT_BW_MSK) | (p.m_Constellation & KVAPI_MOD_DVBT_CO_MSK) |
                    (p.m_Guard & KVAPI_MOD_DVBT_GU_MSK) | (p.m_Interleaving & KVAPI_MOD_DVBT_IL_MSK) |
                    (p.m_TransMode & KVAPI_MOD_DVBT_MD_MSK);
        return KVAPI_OK;
    }
    case DemodParsKind::Atsc: *parXtra0 = GetAtscPars()->m_Constellation & KVAPI_MOD_ATSC_VSB_MSK; return KVAPI_OK;
    // Only the sample rate has a place in this form; the bandwidth and the IQ type are not
    // reported.
    case DemodParsKind::Iq: *parXtra1 = GetIqPars()->m_SampleRate; return KVAPI_OK;
    case DemodParsKind::DvbS2: {
        const KvDemodDvbS2Pars& p = *GetDvbS2Pars();
        *parXtra0 = p.m_CodeRate;
        *parXtra1 = (p.m_FecFrame & KVAPI_MOD_S2_FRM_MSK) | (p.m_Pilots & KVAPI_MOD_S2_PILOTS_MSK) |
                    (p.m_SpecInv & KVAPI_MOD_SPECINV_MSK);
        *parXtra2 = p.m_SymRate;
        return KVAPI_OK;
    }
    case DemodParsKind::DvbT2:
    case DemodParsKind::Isdbt:
    case DemodParsKind::IqTuner:
    case DemodParsKind::DvbC2: return KVAPI_E_NOT_SUPPORTED;
    // An empty set ends here too, although SetModControl accepts the matching code.
    default: return KVAPI_E_INVALID_MODTYPE;
    }
}

KVAPI_RESULT KvDemodPars::SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2)
{
    // With the same code the record is reused, and fields the three integers do not cover keep
    // their values. A failed allocation leaves the set empty.
    if (modType != m_ModType)
        if (const KVAPI_RESULT r = AllocPars(modType); r != KVAPI_OK)
            return r;
    switch (DemodParsKindOf(m_ModType)) {
    case DemodParsKind::None: return KVAPI_OK;
    // Values are stored unchecked here and in the cases below, apart from masking; CheckValidity
    // is the place that rejects bad ones.
    case DemodParsKind::DvbS: {
        KvDemodDvbSPars& p = *GetDvbSPars();
        p.m_CodeRate = parXtra0;
        p.m_SpecInv = parXtra1 & KVAPI_MOD_SPECINV_MSK;
        p.m_SymRate = parXtra2;
        return KVAPI_OK;
    }
    case DemodParsKind::Qam: {
        KvDemodQamPars& p = *GetQamPars();
        p.m_Annex = parXtra0 & KVAPI_MOD_J83_MSK;
        // Only the low four bits are kept, so 0x13 is stored as 3.
        p.m_Interleaving = parXtra1 & 0xF;
        p.m_SymRate = parXtra2;
        return KVAPI_OK;
    }
    case DemodParsKind::DvbT: {
        KvDemodDvbTPars& p = *GetDvbTPars();
        p.m_CodeRate = parXtra0;
        // Each mask picks one field and leaves it at its position, the form CheckValidity compares
        // with the constants.
        p.m_Bandwidth = parXtra1 & KVAPI_MOD_DVBT_BW_MSK;
        p.m_Constellation = parXtra1 & KVAPI_MOD_DVBT_CO_MSK;
        p.m_Guard = parXtra1 & KVAPI_MOD_DVBT_GU_MSK;
        p.m_Interleaving = parXtra1 & KVAPI_MOD_DVBT_IL_MSK;
        p.m_TransMode = parXtra1 & KVAPI_MOD_DVBT_MD_MSK;
        return KVAPI_OK;
    }
    case DemodParsKind::Atsc: GetAtscPars()->m_Constellation = parXtra0 & KVAPI_MOD_ATSC_VSB_MSK; return KVAPI_OK;
    case DemodParsKind::Iq: {
        // The four-value form carries no bandwidth: the set gets the 8 MHz default.
        KvDemodIqPars& p = *GetIqPars();
        // This also overwrites the bandwidth and type of a set that already had this code.
        p.m_Bandwidth = 8000000;
        p.m_IqType = 0;
        p.m_SampleRate = parXtra1;
        return KVAPI_OK;
    }
    case DemodParsKind::DvbS2: {
        KvDemodDvbS2Pars& p = *GetDvbS2Pars();
        p.m_CodeRate = parXtra0;
        p.m_FecFrame = parXtra1 & KVAPI_MOD_S2_FRM_MSK;
        p.m_Pilots = parXtra1 & KVAPI_MOD_S2_PILOTS_MSK;
        p.m_SpecInv = parXtra1 & KVAPI_MOD_SPECINV_MSK;
        p.m_SymRate = parXtra2;
        return KVAPI_OK;
    }
    // The code has been switched by this point, so despite the error the set holds a record of the
    // requested kind.
    case DemodParsKind::DvbT2:
    case DemodParsKind::Isdbt:
    case DemodParsKind::IqTuner:
    case DemodParsKind::DvbC2: return KVAPI_E_NOT_SUPPORTED;
    default: return KVAPI_E_INVALID_MODTYPE;
    }
}

// Replaces an entry with the same key. The key is not checked here; CheckDvbS2 does that for the
// whole map when CheckValidity runs.
KVAPI_RESULT KvDemodDvbS2Pars::SetModCod(KvDemodModCod key, const KvDemodModCodSetting& setting)
{
    m_ModCods[key] = setting;
    return KVAPI_OK;
}

KVAPI_RESULT KvDemodDvbS2Pars::RemoveModCod(int modType, int codeRate)
{
    // erase returns how many entries it removed, so 0 means the pair was not in the map.
    return m_ModCods.erase(KvDemodModCod(modType, codeRate)) != 0 ? KVAPI_OK : KVAPI_E_NOT_FOUND;
}

KVAPI_RESULT KvDemodDvbS2Pars::SetDefaultModCods(int typeNumber)
{
    // The MODCODs of QPSK, 8PSK, 16APSK and 32APSK (types 32 to 35) that this receiver
    // takes, with the signal-to-noise figure each needs.
    static constexpr struct {
        int32_t m_ModType, m_CodeRate, m_Snr;
    } kDemodModCods5581[] = {
        {32, 7, 5},    {32, 8, 5},    {32, 9, 5},    {32, 0, 18},   {32, 10, 30},  {32, 1, 37},
        {32, 2, 46},   {32, 3, 52},   {32, 4, 56},   {32, 11, 64},  {32, 12, 66},  {33, 10, 65},
        {33, 1, 73},   {33, 2, 86},   {33, 4, 101},  {33, 11, 113}, {33, 12, 115}, {34, 1, 104},
        {34, 2, 116},  {34, 3, 123},  {34, 4, 128},  {34, 11, 139}, {34, 12, 141}, {35, 2, 153},
        {35, 3, 167},  {35, 4, 175},  {35, 11, 194}, {35, 12, 202},
    };
    // Tested before the map is cleared, so an unsupported type number leaves the existing entries
    // alone.
    if (typeNumber != 5581)
        return KVAPI_E_NOT_SUPPORTED;
    // The defaults replace the whole map, including entries added through SetModCod; 28 entries
    // remain afterwards, one for each row.
    m_ModCods.clear();
    for (const auto& row : kDemodModCods5581) {
        // Indexing creates the entry, and the reference then fills it in place; setting fields
        // other than these two keep their initial values.
        KvDemodModCodSetting& entry = m_ModCods[KvDemodModCod(row.m_ModType, row.m_CodeRate)];
        entry.m_Enabled = true;
        entry.m_Snr = row.m_Snr;
    }
    return KVAPI_OK;
}

} // namespace Kvapi
