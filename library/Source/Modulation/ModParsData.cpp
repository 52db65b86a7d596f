// The settings block of the modulation parameters: the owned record of the type, the
// predicates on the type code and the validity check of the settings.
#include <new>

#include "Demod/ModcodTable.h"
#include "Modulation/ModPars.h"
#include "Modulation/ModPortLimits.h"

namespace Kvapi {

namespace {

// Owns the standard record of the current modulation type and judges whether the settings fit
// together. A type code maps to a record kind, which selects how a record is copied, built from
// the extra parameters or deleted behind an untyped pointer. SetModControl replaces type and
// record together and resets the rates; the predicates then read the type code, and some of them
// the record too. CheckValidity goes from channel modelling and CID limits to the type's own rules
// and then to SFN, returning the first failure. Pointer and type must agree, because typed access
// casts without a check.
enum class ModRecordKind { None, DvbT, DvbT2, Isdbt, Isdbs, IqDirect, DvbS2, DvbS2Mis, Cmmb, DvbC2, IsdbTmm,
                           Atsc3, Isdbs3, Drm, Atsc3Stltp };

// A further record type needs a case here, in CopyRecord and in DeleteRecord, plus either a
// builder in DefaultRecord or an entry in RecordRequired.
ModRecordKind RecordKindOf(int type)
{
    switch (type) {
    case KVAPI_MOD_DVBT: return ModRecordKind::DvbT;
    case KVAPI_MOD_DVBT2: return ModRecordKind::DvbT2;
    case KVAPI_MOD_ISDBT: return ModRecordKind::Isdbt;
    case KVAPI_MOD_ISDBS: return ModRecordKind::Isdbs;
    case KVAPI_MOD_IQDIRECT: case KVAPI_MOD_IQ_SWMOD: case KVAPI_MOD_IQDIRECT_ALT: return ModRecordKind::IqDirect;
    case KVAPI_MOD_DVBS2_MIS: return ModRecordKind::DvbS2Mis;
    case KVAPI_MOD_CMMB: return ModRecordKind::Cmmb;
    case KVAPI_MOD_DVBC2: return ModRecordKind::DvbC2;
    case KVAPI_MOD_ISDBTMM: return ModRecordKind::IsdbTmm;
    case KVAPI_MOD_ATSC3: return ModRecordKind::Atsc3;
    case KVAPI_MOD_ISDBS3: return ModRecordKind::Isdbs3;
    case KVAPI_MOD_DRM: return ModRecordKind::Drm;
    case KVAPI_MOD_ATSC3_STLTP: return ModRecordKind::Atsc3Stltp;
    default:
        // The S2 and S2X codes are matched as two inclusive ranges that share one record type, so
        // the record's own constellation field, not its C++ type, tells them apart.
        if ((type >= KVAPI_MOD_DVBS2_QPSK && type <= KVAPI_MOD_DVBS2_32APSK) ||
            (type >= KVAPI_MOD_S2X_QPSK_VLSNR && type <= KVAPI_MOD_S2X_256APSK_L))
            return ModRecordKind::DvbS2;
        return ModRecordKind::None;
    }
}

// Lists the types for which DefaultRecord has no builder. Without an entry here, a null record
// would be accepted and the type would be left with no record.
bool RecordRequired(int type)
{
    switch (type) {
    case KVAPI_MOD_DVBT2: case KVAPI_MOD_DVBS2_MIS: case KVAPI_MOD_CMMB: case KVAPI_MOD_DVBC2: case KVAPI_MOD_ISDBTMM: case KVAPI_MOD_ATSC3: case KVAPI_MOD_ISDBS3: case KVAPI_MOD_DRM: case KVAPI_MOD_ATSC3_STLTP: return true;
    default: return false;
    }
}

// Makes a copy by T's copy constructor, so the caller keeps ownership of its own record. The
// source must really be a T, as the cast cannot check it.
template <class T> void* CopyRecordAs(const void* src)
{
    return new T(*static_cast<const T*>(src));
}

void* CopyRecord(ModRecordKind kind, const void* src)
{
    switch (kind) {
    case ModRecordKind::DvbT: return CopyRecordAs<KvDvbTPars>(src);
    case ModRecordKind::DvbT2: return CopyRecordAs<KvDvbT2Pars>(src);
    case ModRecordKind::Isdbt: return CopyRecordAs<KvIsdbtPars>(src);
    case ModRecordKind::Isdbs: return CopyRecordAs<KvIsdbsPars>(src);
    case ModRecordKind::IqDirect: return CopyRecordAs<KvIqDirectPars>(src);
    case ModRecordKind::DvbS2: return CopyRecordAs<KvDvbS2ModPars>(src);
    case ModRecordKind::DvbS2Mis: return CopyRecordAs<KvDvbS2MisPars>(src);
    case ModRecordKind::Cmmb: return CopyRecordAs<KvCmmbPars>(src);
    case ModRecordKind::DvbC2: return CopyRecordAs<KvDvbC2Pars>(src);
    case ModRecordKind::IsdbTmm: return CopyRecordAs<KvIsdbTmmPars>(src);
    case ModRecordKind::Isdbs3: return CopyRecordAs<KvIsdbs3Pars>(src);
    case ModRecordKind::Drm: return CopyRecordAs<KvDrmPars>(src);
    case ModRecordKind::Atsc3Stltp: return CopyRecordAs<KvAtsc3StltpPars>(src);
    case ModRecordKind::Atsc3: return CopyRecordAs<KvAtsc3Pars>(src);
    case ModRecordKind::None: return nullptr;
    }
    return nullptr;
}

// Casts back to the type that CopyRecord or DefaultRecord allocated, because deleting through
// void* is undefined. The kind must therefore be the one the record was created with.
void DeleteRecord(ModRecordKind kind, void* p)
{
    switch (kind) {
    case ModRecordKind::DvbT: delete static_cast<KvDvbTPars*>(p); break;
    case ModRecordKind::DvbT2: delete static_cast<KvDvbT2Pars*>(p); break;
    case ModRecordKind::Isdbt: delete static_cast<KvIsdbtPars*>(p); break;
    case ModRecordKind::Isdbs: delete static_cast<KvIsdbsPars*>(p); break;
    case ModRecordKind::IqDirect: delete static_cast<KvIqDirectPars*>(p); break;
    case ModRecordKind::DvbS2: delete static_cast<KvDvbS2ModPars*>(p); break;
    case ModRecordKind::DvbS2Mis: delete static_cast<KvDvbS2MisPars*>(p); break;
    case ModRecordKind::Cmmb: delete static_cast<KvCmmbPars*>(p); break;
    case ModRecordKind::DvbC2: delete static_cast<KvDvbC2Pars*>(p); break;
    case ModRecordKind::IsdbTmm: delete static_cast<KvIsdbTmmPars*>(p); break;
    case ModRecordKind::Isdbs3: delete static_cast<KvIsdbs3Pars*>(p); break;
    case ModRecordKind::Drm: delete static_cast<KvDrmPars*>(p); break;
    case ModRecordKind::Atsc3Stltp: delete static_cast<KvAtsc3StltpPars*>(p); break;
    case ModRecordKind::Atsc3: delete static_cast<KvAtsc3Pars*>(p); break;
    case ModRecordKind::None: break;
    }
}

/// The record the type builds from its extra parameters when the caller gives none.
void* DefaultRecord(int type, int x0, int x1, int x2)
{
    switch (RecordKindOf(type)) {
    case ModRecordKind::DvbT: {
        auto* t = new KvDvbTPars;
        t->Init();
        // The fields packed into x1 are masked but not shifted, so each keeps its bit position and
        // compares directly with the KVAPI_MOD_DVBT constants.
        t->m_Bandwidth = x1 & KVAPI_MOD_DVBT_BW_MSK;
        t->m_Constellation = x1 & KVAPI_MOD_DVBT_CO_MSK;
        t->m_CodeRate = x0;
        t->m_CodeRateLp = KVAPI_MOD_CR_1_2;
        t->m_GuardInterval = x1 & KVAPI_MOD_DVBT_GU_MSK;
        t->m_Interleaving = x1 & KVAPI_MOD_DVBT_IL_MSK;
        t->m_TransmissionMode = x1 & KVAPI_MOD_DVBT_MD_MSK;
        t->m_Hierarchy = KVAPI_MOD_DVBT_HIER_NONE;
        t->m_CellId = x2;
        t->m_IndicatorsHp = x1 & KVAPI_MOD_DVBT_DVBH_MSK;
        t->m_IndicatorsLp = 0;
        return t;
    }
    case ModRecordKind::DvbS2: {
        auto* s = new KvDvbS2ModPars;
        s->Init();
        // No extra parameter carries a symbol rate, so -1 marks it as unset; SetModControl copies
        // this value to m_SymRate.
        s->m_SymRate = -1;
        s->m_Framing = 0;
        s->m_FramingPar = 2;
        // Constellation, code rate and FEC frame are filled in here so that IsDvbS2X can look the
        // combination up in the modcod table.
        s->m_Constellation = type;
        s->m_CodeRate = x0;
        s->m_Pilots = x1 & KVAPI_MOD_S2_PILOTS_MSK;
        s->m_FecFrame = x1 & KVAPI_MOD_S2_FRM_MSK;
        s->m_RollOff = x1 & KVAPI_MOD_ROLLOFF_MSK;
        s->m_ApskMode = x1 & KVAPI_MOD_S2_APSK_MSK;
        s->m_Option = x1 & KVAPI_MOD_S2_OPTION_MSK;
        s->m_ScramblingCode = x2;
        return s;
    }
    case ModRecordKind::Isdbt: {
        auto* t = new KvIsdbtPars;
        t->m_Multiplex = false;
        t->m_ParXtra0 = x0;
        return t;
    }
    case ModRecordKind::Isdbs: {
        auto* s = new KvIsdbsPars;
        s->Init();
        s->m_CustomTmcc = false;
        // The flag follows the slot-control mode only; the other modes that SetModControl lets
        // through without a record leave it false.
        s->m_AltFlag = (x0 & KVAPI_MOD_ISDBS_MODE_MSK) == KVAPI_MOD_ISDBS_SLOT_CTRL;
        return s;
    }
    case ModRecordKind::IqDirect: {
        auto* q = new KvIqDirectPars;
        q->Init();
        // The extra parameters change meaning with the type: here x0/x1 is the sample rate as a
        // fraction and the mode is fixed at 1, while the other direct-IQ types give the mode in x0
        // and a whole rate in x1. For example, x0 = 1 and x1 = 10000000 mean a rate of 1/10000000
        // here, but mode 1 at 10000000/1 there.
        if (type == KVAPI_MOD_IQ_SWMOD) {
            q->m_SampRateNum = x0;
            q->m_SampRateDen = x1;
            q->m_IqMode = 1;
        } else {
            q->m_SampRateNum = x1;
            q->m_SampRateDen = 1;
            q->m_IqMode = x0;
        }
        q->m_SampleFormat = x2 & KVAPI_MOD_IQ_FMT_MSK;
        q->m_Interpolation = x2 & KVAPI_MOD_IQ_INTERP_MSK;
        return q;
    }
    default:
        return nullptr;
    }
}

} // namespace

ModParsData::ModParsData()
{
    // Runs in the constructor so that the call precedes any validity check made through this
    // block.
    InstallModParsLimitReadersOnce();
}

ModParsData::~ModParsData()
{
    FreeXtraPars();
}

// Must run while m_ModType still names the type the record was made for, since the deleter is
// chosen from it. Clearing the pointer makes a second call, such as the one from the destructor,
// harmless.
void ModParsData::FreeXtraPars()
{
    if (m_pXtraPars != nullptr)
        DeleteRecord(RecordKindOf(m_ModType), m_pXtraPars);
    m_pXtraPars = nullptr;
}

// The old record goes first, because changing m_ModType before freeing would select the wrong
// deleter. On a refusal the new type stays set with a null record and the old rates; RecordMissing
// reports that state and CheckTypeRules refuses it.
KVAPI_RESULT ModParsData::SetModControl(int type, int x0, int x1, int x2, const void* record)
{
    FreeXtraPars();
    m_ModType = type;
    const ModRecordKind kind = RecordKindOf(type);
    if (RecordRequired(type) && record == nullptr)
        return KVAPI_E_INVALID_MODPARS;
    const int isdbsMode = x0 & KVAPI_MOD_ISDBS_MODE_MSK;
    // Without a record only three modes are accepted, the last being the one with all mode bits
    // set. So x0 = -1 passes, as masking it gives the mask itself.
    if (kind == ModRecordKind::Isdbs && record == nullptr && isdbsMode != KVAPI_MOD_ISDBS_TMCC_IN_TS &&
        isdbsMode != KVAPI_MOD_ISDBS_SLOT_CTRL && isdbsMode != KVAPI_MOD_ISDBS_MODE_MSK)
        return KVAPI_E_INVALID_MODPARS;
    // A given record wins and the extra parameters are then ignored. For types with a record
    // m_ParXtra0 to m_ParXtra2 keep their earlier values, so settings of such types must be read
    // from the record.
    if (kind != ModRecordKind::None)
        m_pXtraPars = record != nullptr ? CopyRecord(kind, record) : DefaultRecord(type, x0, x1, x2);
    else {
        m_ParXtra0 = x0;
        m_ParXtra1 = x1;
        m_ParXtra2 = x2;
    }
    m_SymRate = -1;
    m_TsRateNum = -1;
    m_TsRateDen = 1;
    // Types outside this chain keep -1, meaning no default rate. The S2 family takes the rate from
    // its record, which may itself be -1.
    if (type == KVAPI_MOD_ATSC || type == KVAPI_MOD_ATSCMH)
        m_SymRate = 10762238;
    else if (type == KVAPI_MOD_ISDBS)
        m_SymRate = 28860000;
    else if (IsQamType()) {
        // Annex reads m_ParXtra0, so the extra parameters must be stored before this point. Annex
        // B has a default only for 64- and 256-QAM; with any other constellation the rate stays -1
        // and CheckTypeRules refuses the pair.
        if (Annex() == KVAPI_MOD_J83_A)
            m_SymRate = 6875000;
        else if (Annex() == KVAPI_MOD_J83_B && type == KVAPI_MOD_QAM64)
            m_SymRate = 5056941;
        else if (Annex() == KVAPI_MOD_J83_B && type == KVAPI_MOD_QAM256)
            m_SymRate = 5360537;
        else if (Annex() == KVAPI_MOD_J83_C)
            m_SymRate = 5274000;
    } else if (kind == ModRecordKind::DvbS2 && m_pXtraPars != nullptr)
        m_SymRate = Rec<KvDvbS2ModPars>()->m_SymRate;
    return KVAPI_OK;
}

KvFraction ModParsData::TsRate() const
{
    return KvFraction(m_TsRateNum, m_TsRateDen).Normalized();
}

bool ModParsData::IsQamJ83() const
{
    if (!IsQamType())
        return false;
    const int a = Annex();
    // Annexes A and C go with the whole QAM range, annex B only with its two constellations.
    return a == KVAPI_MOD_J83_C || a == KVAPI_MOD_J83_A || (a == KVAPI_MOD_J83_B && IsQamBType());
}

// Decides from the record as well as the type code. The type gives a first answer, and a modcod
// table hit replaces it, so an S2X type code whose record matches an S2 entry starts out as plain
// S2. After that a roll-off of 5, 10 or 15 percent is enough for S2X, and plain S2 still counts as
// S2X with framing 1 or the S2X signalling option.
bool ModParsData::IsDvbS2X() const
{
    if (!IsDvbS2Family() || m_pXtraPars == nullptr)
        return false;
    const KvDvbS2ModPars* r = Rec<KvDvbS2ModPars>();
    bool s2x = IsDvbS2xCode(), s2 = IsDvbS2Code();
    // A field of -1 means not set; without all three, or without a table entry, the answer from
    // the type code stands.
    if (r->m_Constellation != -1 && r->m_CodeRate != -1 && r->m_FecFrame != -1) {
        const int index = LookupModcodIndex(r->m_Constellation, r->m_CodeRate, r->m_FecFrame);
        if (const ModcodEntry* e = GetModcodEntry(index); e != nullptr) {
            s2x = e->m_S2x;
            s2 = !e->m_S2x;
        }
    }
    if (r->m_RollOff == KVAPI_MOD_ROLLOFF_5 || r->m_RollOff == KVAPI_MOD_ROLLOFF_10 ||
        r->m_RollOff == KVAPI_MOD_ROLLOFF_15)
        return true;
    if (s2x)
        return true;
    return s2 && (r->m_Framing == 1 || r->m_Option == KVAPI_MOD_S2_S2XSIGNAL);
}

bool ModParsData::IsDvbS2XFramed() const
{
    // IsDvbS2X is false for a null record, so the order of the two tests protects the access to
    // the record.
    return IsDvbS2X() && Rec<KvDvbS2ModPars>()->m_Framing == 1;
}

bool ModParsData::IsOfdmType() const
{
    switch (m_ModType) {
    case KVAPI_MOD_DVBT: case KVAPI_MOD_DVBT2: case KVAPI_MOD_ISDBT: case KVAPI_MOD_DTMB: case KVAPI_MOD_CMMB: case KVAPI_MOD_T2MI: case KVAPI_MOD_DVBC2: case KVAPI_MOD_DAB: case KVAPI_MOD_ISDBTMM: return true;
    default: return false;
    }
}

bool ModParsData::HasSymbolRate() const
{
    switch (m_ModType) {
    case KVAPI_MOD_DVBS: case KVAPI_MOD_DVBS_ALT: case KVAPI_MOD_ATSC: case KVAPI_MOD_ISDBS: case KVAPI_MOD_DVBS2_QPSK: case KVAPI_MOD_DVBS2_8PSK: case KVAPI_MOD_DVBS2_16APSK: case KVAPI_MOD_DVBS2_32APSK: case KVAPI_MOD_DVBS2: case KVAPI_MOD_ATSCMH: case KVAPI_MOD_DVBS2X: return true;
    // S2X type codes are not listed in the cases; they count only through IsDvbS2X, which needs a
    // record.
    default: return IsDvbS2X() || IsQamJ83();
    }
}

bool ModParsData::RecordMissing() const
{
    return RecordKindOf(m_ModType) != ModRecordKind::None && m_pXtraPars == nullptr;
}

int ModParsData::IqSampleFormat() const
{
    return IsIqDirect() && m_pXtraPars != nullptr ? Rec<KvIqDirectPars>()->m_SampleFormat : -1;
}

// Tells whether the set needs more than one plain transport stream can feed. A missing T2 or C2
// record answers true, whereas a missing DVB-T record answers false.
bool ModParsData::NeedsMultiStreamPath() const
{
    switch (m_ModType) {
    case KVAPI_MOD_DVBS2_MIS: case KVAPI_MOD_ISDBTMM: case KVAPI_MOD_ATSC3: return true;
    case KVAPI_MOD_DVBT: return m_pXtraPars != nullptr && Rec<KvDvbTPars>()->m_Hierarchy != KVAPI_MOD_DVBT_HIER_NONE;
    case KVAPI_MOD_DVBT2: {
        const KvDvbT2Pars* t = Rec<KvDvbT2Pars>();
        if (t == nullptr)
            return true;
        // The simple case is one PLP that carries TS, with no virtual output, T2-MI output or
        // further components. The empty test comes before the access to m_Plps[0], because
        // m_NumPlps is a separate field and need not match the vector.
        return !(t->m_NumPlps == 1 && !t->m_Plps.empty() && !t->m_VirtOutput.m_Enabled &&
                 !t->m_T2MiOutput.m_Enabled && t->m_NumComponents == 0 &&
                 t->m_Plps[0].m_PayloadType == KVAPI_PLP_PAYLOAD_TS);
    }
    case KVAPI_MOD_DVBC2: {
        const KvDvbC2Pars* c = Rec<KvDvbC2Pars>();
        // The tests run left to right, so the first data slice is read only after the record and
        // the slice count have been checked.
        if (c == nullptr || c->m_NumDSlices != 1 || c->m_DSlices[0].m_Plps.size() != 1)
            return true;
        return c->m_NotchFlag;
    }
    default: return false;
    }
}

// --- validity ---------------------------------------------------------------------------

namespace {

bool RollOffS2Basic(int x1)
{
    const int r = x1 & KVAPI_MOD_ROLLOFF_MSK;
    // Zero and the default code both pass as well as the three named roll-offs, so a caller may
    // leave the field empty.
    return r == KVAPI_MOD_ROLLOFF_DEFAULT || r == 0 || r == KVAPI_MOD_ROLLOFF_35 || r == KVAPI_MOD_ROLLOFF_20 ||
           r == KVAPI_MOD_ROLLOFF_25;
}

bool RollOffS2Wide(int x1)
{
    const int r = x1 & KVAPI_MOD_ROLLOFF_MSK;
    return RollOffS2Basic(x1) || r == KVAPI_MOD_ROLLOFF_15 || r == KVAPI_MOD_ROLLOFF_10 || r == KVAPI_MOD_ROLLOFF_5;
}

bool NibbleIn(int word, int shift, int lo, int hi)
{
    // The mask follows the shift, which drops the sign bits a negative word brings in. For
    // 0x20000000 and shift 28 the result is 2; for 0xF0000000 it is 15 and not -1.
    const int v = (word >> shift) & 0xF;
    return v >= lo && v <= hi;
}

} // namespace

KVAPI_RESULT ModParsData::CheckTypeRules() const
{
    const int t = m_ModType;
    // IsDvbS2X accepts a null record, so this can be worked out before the test for a missing one.
    const bool s2Record = (IsDvbS2Code() && !IsDvbS2X()) || IsDvbS2X();
    // A type that needs a record and lost it to a refused SetModControl has nothing to check.
    if (RecordMissing())
        return KVAPI_E_INVALID_MODPARS;
    if (s2Record)
        return Rec<KvDvbS2ModPars>()->CheckValidity();
    switch (t) {
    case KVAPI_MOD_DVBS:
        // The cast turns negative values into large ones, so one comparison covers both ends: the
        // unset value -1 becomes 4294967295 and is refused.
        if (static_cast<uint32_t>(m_ParXtra0) > 6)
            return KVAPI_E_INVALID_RATE;
        return RollOffS2Basic(m_ParXtra1) ? KVAPI_OK : KVAPI_E_INVALID_ROLLOFF;
    case KVAPI_MOD_DVBS_ALT:
        return KVAPI_E_INVALID_MODE;
    case KVAPI_MOD_ATSC:
        // ATSC has this extra test and then shares the tap limit of 2 to 256 with ATSCMH, whose
        // first extra parameter is not tested.
        if (static_cast<uint32_t>(m_ParXtra0) > 1)
            return KVAPI_E_INVALID_CONSTEL;
        [[fallthrough]];
    case KVAPI_MOD_ATSCMH:
        return m_ParXtra1 < 2 || m_ParXtra1 > 256 ? KVAPI_E_INVALID_NUMTAPS : KVAPI_OK;
    case KVAPI_MOD_DVBT: return Rec<KvDvbTPars>()->CheckValidity();
    case KVAPI_MOD_DVBT2: return Rec<KvDvbT2Pars>()->CheckValidity();
    case KVAPI_MOD_ISDBT: {
        // The call needs somewhere to put its reason; only the result code is passed on.
        int reason = 0;
        return Rec<KvIsdbtPars>()->CheckValidity(reason);
    }
    case KVAPI_MOD_ISDBS: return Rec<KvIsdbsPars>()->CheckValidity();
    case KVAPI_MOD_IQDIRECT: case KVAPI_MOD_IQ_SWMOD: case KVAPI_MOD_IQDIRECT_ALT: return Rec<KvIqDirectPars>()->CheckValidity();
    case KVAPI_MOD_DVBS2:
    case KVAPI_MOD_DVBS2X:
        // Only roll-off bits may be set for these two types, and they differ just in the set of
        // roll-offs they accept.
        if ((m_ParXtra1 & ~KVAPI_MOD_ROLLOFF_MSK) != 0)
            return KVAPI_E_INVALID_ARG;
        return (t == KVAPI_MOD_DVBS2 ? RollOffS2Basic(m_ParXtra1) : RollOffS2Wide(m_ParXtra1)) ? KVAPI_OK
                                                                                   : KVAPI_E_INVALID_ROLLOFF;
    case KVAPI_MOD_DVBS2_MIS: return Rec<KvDvbS2MisPars>()->CheckValidity();
    case KVAPI_MOD_DVBC2: return Rec<KvDvbC2Pars>()->CheckValidity();
    case KVAPI_MOD_ISDBTMM: return Rec<KvIsdbTmmPars>()->CheckValidity();
    case KVAPI_MOD_ATSC3: return Rec<KvAtsc3Pars>()->CheckValidity();
    case KVAPI_MOD_ISDBS3: return Rec<KvIsdbs3Pars>()->CheckValidity();
    case KVAPI_MOD_DRM: return Rec<KvDrmPars>()->CheckValidity();
    case KVAPI_MOD_ATSC3_STLTP: return Rec<KvAtsc3StltpPars>()->CheckValidity();
    case KVAPI_MOD_T2MI:
        if (m_ParXtra0 < 1 || m_ParXtra0 > 100000000)
            return KVAPI_E_INVALID_RATE;
        // With the second PID enabled, both PIDs must differ. The value -1 is exempt because all
        // its bits are set: the enable bit would be on and both PID fields equal, so the unset
        // value would be refused.
        if (m_ParXtra1 != -1 && (m_ParXtra1 & KVAPI_MOD_T2MI_PID2_ENA) &&
            ((m_ParXtra1 >> KVAPI_MOD_T2MI_PID2_SHIFT) & KVAPI_MOD_T2MI_PID_MSK) == (m_ParXtra1 & KVAPI_MOD_T2MI_PID_MSK))
            return KVAPI_E_INVALID_ARG;
        if ((m_ParXtra2 & KVAPI_MOD_T2MI_BW_MSK) > KVAPI_MOD_T2_10MHZ && (m_ParXtra2 & KVAPI_MOD_T2MI_BW_MSK) != 15)
            return KVAPI_E_INVALID_BANDWIDTH;
        return KVAPI_OK;
    case KVAPI_MOD_DTMB:
    case KVAPI_MOD_DTMB_SC:
        // Each setting has its own nibble of m_ParXtra0, and zero is refused in each tested one.
        // For example, 0x11111101 passes for both types, while 0x10111101 has 0 at bit 24 and
        // fails only for DTMB_SC, with the pilot error. Bits 4 to 7 are not tested.
        if (!NibbleIn(m_ParXtra0, 0, 1, 4))
            return KVAPI_E_INVALID_BANDWIDTH;
        if (!NibbleIn(m_ParXtra0, 8, 1, 3))
            return KVAPI_E_INVALID_RATE;
        if (!NibbleIn(m_ParXtra0, 12, 1, 5))
            return KVAPI_E_INVALID_CONSTEL;
        if (!NibbleIn(m_ParXtra0, 16, 1, 3))
            return KVAPI_E_INVALID_FHMODE;
        if (!NibbleIn(m_ParXtra0, 20, 1, 3))
            return KVAPI_E_INVALID_INTERLVNG;
        if (t == KVAPI_MOD_DTMB_SC && !NibbleIn(m_ParXtra0, 24, 1, 2))
            return KVAPI_E_INVALID_PILOTS;
        if (!NibbleIn(m_ParXtra0, 28, 1, 2))
            return KVAPI_E_INVALID_USEFRAMENO;
        return KVAPI_OK;
    case KVAPI_MOD_CMMB: {
        const KvCmmbPars* c = Rec<KvCmmbPars>();
        if (c->m_Id1 > 127)
            return KVAPI_E_INVALID_ARG;
        if (static_cast<uint32_t>(c->m_Bandwidth) > 1)
            return KVAPI_E_INVALID_BANDWIDTH;
        // The value -1 is allowed next to real PIDs. The upper limit of 8190 leaves out 8191, the
        // null packet PID of MPEG transport streams.
        if (c->m_Pid < -1 || c->m_Pid > 8190)
            return KVAPI_E_INVALID_ARG;
        if (c->m_TsRate < 1 || c->m_TsRate > 214000000)
            return KVAPI_E_INVALID_RATE;
        if (static_cast<uint32_t>(c->m_Id2) > 255)
            return KVAPI_E_INVALID_ARG;
        return KVAPI_OK;
    }
    default:
        break;
    }
    if (IsQamType()) {
        const int a = Annex();
        if (a == KVAPI_MOD_J83_B && IsQamBType()) {
            // The codes up to J6 are tested as one range and J7 and J8 one by one, so the order of
            // the constants matters for the range.
            const int il = m_ParXtra1;
            if (!((il >= KVAPI_MOD_QAMB_I128_J1_CW0 && il <= KVAPI_MOD_QAMB_I128_J6) || il == KVAPI_MOD_QAMB_I128_J7 ||
                  il == KVAPI_MOD_QAMB_I128_J8))
                return KVAPI_E_INVALID_INTERLVNG;
        } else if (a == KVAPI_MOD_J83_B) {
            return KVAPI_E_INVALID_J83ANNEX;
        }
    }
    return KVAPI_OK;
}

// Allowed mode, offset and time difference depend on each other and on the type. Mode 0 means off
// and skips the rest, so stale offsets do no harm then.
KVAPI_RESULT ModParsData::CheckSfn() const
{
    if (m_SfnMode == 0)
        return KVAPI_OK;
    const int o = m_SfnTimeOffset;
    // As unsigned, a negative difference is above 1000000 and fails the same test; -1 becomes
    // 4294967295.
    const uint32_t d = static_cast<uint32_t>(m_SfnAllowedTimeDiff);
    if (m_ModType == KVAPI_MOD_IQDIRECT) {
        const int fmt = IqSampleFormat();
        // Sample format 2 works with mode 2 only, and mode 2 is accepted nowhere else, since the
        // switch below refuses it.
        if (fmt == 2) {
            if (m_SfnMode != 2)
                return KVAPI_E_SFN_INVALID_MODE;
            if (o != 0)
                return KVAPI_E_SFN_INVALID_OFFSET;
            return d > 1000000 ? KVAPI_E_SFN_INVALID_TIMEDIFF : KVAPI_OK;
        }
        if (m_SfnMode == 4)
            return KVAPI_E_SFN_INVALID_MODE;
        // Mode 5 limits direct IQ to formats 0 and 1, so a missing record, reported as -1, is
        // refused. Modes not settled in this block go on to the general rules.
        if (m_SfnMode == 5) {
            if (fmt != 0 && fmt != 1)
                return KVAPI_E_SFN_INVALID_MODE;
            return o < 0 ? KVAPI_E_SFN_INVALID_OFFSET : KVAPI_OK;
        }
    }
    switch (m_SfnMode) {
    case 1:
        if (o < 0 || o > 999999999)
            return KVAPI_E_SFN_INVALID_OFFSET;
        return d > 1000000 ? KVAPI_E_SFN_INVALID_TIMEDIFF : KVAPI_OK;
    case 3:
    case 4:
        // Modes 3 and 4 are each tied to one type code. Mode 4 with type 9, for instance, compares
        // 9 with 51 and is refused.
        if (m_ModType != (m_SfnMode == 3 ? 9 : 51))
            return KVAPI_E_SFN_INVALID_MODE;
        // The range is as wide as that of mode 1 but centred on zero, so negative offsets are
        // valid here.
        if (o < -500000000 || o > 499999999)
            return KVAPI_E_SFN_INVALID_OFFSET;
        return d > 1000000 ? KVAPI_E_SFN_INVALID_TIMEDIFF : KVAPI_OK;
    case 5:
        // Mode 5 has no upper limit on the offset and does not look at the time difference.
        return o < 0 ? KVAPI_E_SFN_INVALID_OFFSET : KVAPI_OK;
    default:
        return KVAPI_E_SFN_INVALID_MODE;
    }
}

KVAPI_RESULT ModParsData::CheckValidity() const
{
    const int t = m_ModType;
    // Only the switch of channel 0 is consulted; enabling modelling on other channels does not
    // trigger this refusal.
    if (GetCmEnable(0) && (IsDvbS() || IsDvbS2Code() || IsDvbS2X() || t == KVAPI_MOD_DVBS2 || t == KVAPI_MOD_DVBS2X ||
                           t == KVAPI_MOD_ISDBS3 || t == KVAPI_MOD_ISDBS))
        return KVAPI_E_CM_UNSUP;
    if (m_Cid.m_Enable) {
        // Accepts the S2 type codes even without a record, so a missing record is reported by
        // CheckTypeRules and not as a CID error.
        if (!(IsDvbS2Code() || IsDvbS2X()))
            return KVAPI_E_CID_NOT_SUPPORTED;
        if (const KVAPI_RESULT r = m_Cid.CheckValidity(); r != KVAPI_OK)
            return r;
    }
    if (const KVAPI_RESULT r = CheckTypeRules(); r != KVAPI_OK)
        return r;
    // SFN comes last, so its error codes appear only once the type and its record have passed.
    return CheckSfn();
}

} // namespace Kvapi
