// The demodulation parameter set: a modulation type code and the record of that code's
// parameters, owned by the set and copied deeply with it. Demodulators take it to tune,
// report it back, check it before use and convert it to and from the older four-value
// form (modulation type and three extra parameters). Its wide-character XML form
// ("KvDemodPars") travels to the demodulation service and back. The demodulation types
// are modulation type codes (KVAPI_MOD_, KvModTypes.h): the records below say which codes
// each serves; KVAPI_MOD_IQ_TUNER and KVAPI_MOD_QAMAUTO are demodulation types only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KvDemodModCod.h"
#include "KvModTypes.h"
#include "KvapiResult.h"

namespace Kvapi {

/// DVB-S (type 0).
struct KvDemodDvbSPars
{
    int32_t m_CodeRate = 0;  ///< "cr", KVAPI_MOD_CR_
    int32_t m_SpecInv = 0;   ///< "inv", KVAPI_MOD_SPECINV_
    int32_t m_SymRate = 0;   ///< "symb", symbols per second; -1 not given
};

/// QAM, J.83 annexes A, B and C (types 3 to 8 and 54).
struct KvDemodQamPars
{
    int32_t m_Annex = 0;         ///< "anx": KVAPI_MOD_J83_C, _A or _B
    int32_t m_Interleaving = 0;  ///< "il", KVAPI_MOD_QAMB_, used with annex B only
    int32_t m_SymRate = 0;       ///< "symb"
};

/// DVB-T (type 9): each field keeps its value in its own nibble of the packed word.
struct KvDemodDvbTPars
{
    int32_t m_CodeRate = 0;       ///< "cr", KVAPI_MOD_CR_
    int32_t m_Bandwidth = 0;      ///< "bw": KVAPI_MOD_DVBT_5MHZ to _8MHZ
    int32_t m_Constellation = 0;  ///< "co", KVAPI_MOD_DVBT_QPSK to _QAM64 or _CO_AUTO
    int32_t m_Guard = 0;          ///< "gu", KVAPI_MOD_DVBT_G_1_32 to _G_1_4 or _GU_AUTO
    int32_t m_Interleaving = 0;   ///< "il", KVAPI_MOD_DVBT_INDEPTH, _NATIVE or _IL_AUTO
    int32_t m_TransMode = 0;      ///< "mode", KVAPI_MOD_DVBT_2K, _8K, _4K or _MD_AUTO
};

/// ATSC 8-VSB (type 10).
struct KvDemodAtscPars
{
    int32_t m_Constellation = 0;  ///< "co": KVAPI_MOD_ATSC_VSB8, _VSB16 or _VSB_AUTO
};

/// DVB-T2 (type 11).
struct KvDemodDvbT2Pars
{
    int32_t m_Bandwidth = 0;  ///< "bw": KVAPI_MOD_T2_1_7MHZ to _10MHZ
    int32_t m_Profile = 0;    ///< "prof": KVAPI_MOD_T2_PROFILE_BASE or _LITE
};

/// ISDB-T (type 12).
struct KvDemodIsdbtPars
{
    int32_t m_Bandwidth = 0;     ///< "bw": KVAPI_MOD_ISDBT_5MHZ to _8MHZ (16 to 64)
    int32_t m_SubChannel = 22;   ///< 0 to 41; not carried in the XML form
    int32_t m_NumSegments = 0;   ///< "nbseg": KVAPI_MOD_ISDBT_SEGM_1, _3 or _13
};

/// I/Q samples (types 15 and 78126315).
struct KvDemodIqPars
{
    int32_t m_Bandwidth = 0;   ///< "bw" in Hz
    /// "iqdt": 0 tunes with tuner standard 4 at 10 MHz, 1 with standard 1 at m_Bandwidth
    /// (KvDemodIqTunerPars::m_TunerStd).
    int32_t m_IqType = 0;
    int32_t m_SampleRate = 0;  ///< "samp"
};

/// One coefficient of the I/Q filter list.
struct KvDemodFilterCoef
{
    int32_t m_Index = 0;  ///< "idx"
    double m_Coef = 0;    ///< "coef", -1 to 1

    bool operator==(const KvDemodFilterCoef&) const = default;
};

/// I/Q samples with tuner and filter settings (type 16). In the tuner settings -1 lets the
/// demodulation service choose.
struct KvDemodIqTunerPars
{
    int32_t m_IqFrequency = 0;                    ///< "iqfr"
    std::vector<KvDemodFilterCoef> m_FilterCoefs; ///< "Flt", in order
    double m_ScaleFactor = 0;                     ///< "sf", 0 to 1
    int32_t m_SampleRate = 0;                     ///< "samp"
    /// "std": 1 to 6, each with its bandwidths: 1 and 6 6 or 8 MHz, 2 and 3 6 MHz, 4 1.7,
    /// 6, 7, 8 or 10 MHz, 5 8 MHz.
    int32_t m_TunerStd = 0;
    int32_t m_TunerBandwidth = 0;                 ///< "bw" in Hz, allowed per standard
    int32_t m_IfFrequency = 0;                    ///< "if"
    int32_t m_LpfCutOff = 0;                      ///< "lpfcu": -1 to 4
    int32_t m_LpfOffset = 0;                      ///< "lpfof": -1 to 3
    int32_t m_HighPass = 0;                       ///< "hp": -1 to 4
    int32_t m_DcNotch = 0;                        ///< "dcn": -1 to 1
    int32_t m_IfNotch = 0;                        ///< "ifn": -1 to 1
    int32_t m_IfNotch2 = 0;                       ///< "ifn2r": -1 to 1
};

/// The settings of one DVB-S2 MODCOD.
struct KvDemodModCodSetting
{
    bool m_Enabled = false;  ///< "ena"
    int32_t m_Snr = 0;       ///< "snr", in the demodulation service's unit

    bool operator==(const KvDemodModCodSetting&) const = default;
};

/// DVB-S2 and S2X family (types 32 to 35, 37 and 60 to 67).
struct KvDemodDvbS2Pars
{
    using ModCodMap = std::map<KvDemodModCod, KvDemodModCodSetting>;

    int32_t m_CodeRate = 0;  ///< "cr", KVAPI_MOD_CR_
    int32_t m_Pilots = 0;    ///< "plt", KVAPI_MOD_S2_PILOTS_ values
    int32_t m_SpecInv = 0;   ///< "inv", KVAPI_MOD_SPECINV_
    int32_t m_FecFrame = 0;  ///< "fec", KVAPI_MOD_S2_ frame values
    int32_t m_SymRate = 0;   ///< "symb"; -1 not given
    bool m_Am = false;       ///< "am"; its meaning belongs to the receiver
    int32_t m_Hm = 5;        ///< "hm", 0 or more; its meaning belongs to the receiver
    ModCodMap m_ModCods;     ///< "Mcs", in key order

    /// Inserts the entry or overwrites both its members; any key is taken.
    KVAPI_RESULT SetModCod(KvDemodModCod key, const KvDemodModCodSetting& setting);
    /// The built-in table of a device type: only 5581 has one (KVAPI_E_NOT_SUPPORTED, the
    /// set unchanged, for any other); it replaces every entry.
    KVAPI_RESULT SetDefaultModCods(int typeNumber);
    /// KVAPI_E_NOT_FOUND when the set has no such entry.
    KVAPI_RESULT RemoveModCod(int modType, int codeRate);
};

/// The second DVB-T2 code (type 51); only the bandwidth is checked.
struct KvDemodDvbT2MiPars
{
    int32_t m_Bandwidth = 0;  ///< KVAPI_MOD_T2_1_7MHZ to _10MHZ as for DVB-T2
    bool m_Flag = false;
    int32_t m_Word0 = -1;
    int32_t m_Word1 = -1;
};

/// DVB-C2 (type 52).
struct KvDemodDvbC2Pars
{
    int32_t m_Bandwidth = 0;  ///< "bw": 6 or 8 (MHz)
    bool m_Sl1p2 = false;     ///< "sl1p2"
};

/// DAB (type 53) has no parameters.
struct KvDemodDabPars
{
};

/// ATSC 3.0 (types 69 and 72).
struct KvDemodAtsc3Pars
{
    int32_t m_Bandwidth = 0;  ///< "bw": KVAPI_ATSC3_6MHZ, _7MHZ or _8MHZ (0, 1, 2)
    bool m_Ainca = false;     ///< "ainca"
};

class KvDemodPars
{
public:
    static constexpr int32_t NoParameters = KVAPI_MOD_NONE;
    /// The second code of the I/Q type 15.
    static constexpr int32_t IqAlias = KVAPI_MOD_IQ_SWMOD;

    KvDemodPars() = default;
    KvDemodPars(const KvDemodPars& other);
    KvDemodPars& operator=(const KvDemodPars& other);
    ~KvDemodPars();

    int32_t GetModType() const { return m_ModType; }

    bool IsDvbS() const;
    bool IsQam() const;
    bool IsJ83AnnexAC() const;  ///< QAM with annex 1 or 2
    bool IsJ83AnnexB() const;   ///< QAM with annex 3
    bool IsDvbT() const;
    bool IsAtsc() const;
    bool IsDvbT2() const;
    bool IsIsdbt() const;
    bool IsIq() const;
    bool IsIqTuner() const;
    bool IsDvbS2() const;
    bool IsDvbT2Mi() const;
    bool IsDvbC2() const;
    bool IsDab() const;
    bool IsAtsc3() const;
    bool IsModType72() const;

    /// The record, or null when the code belongs to another kind.
    KvDemodDvbSPars* GetDvbSPars();
    KvDemodQamPars* GetQamPars();
    KvDemodDvbTPars* GetDvbTPars();
    KvDemodAtscPars* GetAtscPars();
    KvDemodDvbT2Pars* GetDvbT2Pars();
    KvDemodIsdbtPars* GetIsdbtPars();
    KvDemodIqPars* GetIqPars();
    KvDemodIqTunerPars* GetIqTunerPars();
    KvDemodDvbS2Pars* GetDvbS2Pars();
    KvDemodDvbT2MiPars* GetDvbT2MiPars();
    KvDemodDvbC2Pars* GetDvbC2Pars();
    KvDemodDabPars* GetDabPars();
    KvDemodAtsc3Pars* GetAtsc3Pars();
    KvDemodAtsc3Pars* GetModType72Pars();
    const KvDemodDvbSPars* GetDvbSPars() const;
    const KvDemodQamPars* GetQamPars() const;
    const KvDemodDvbTPars* GetDvbTPars() const;
    const KvDemodAtscPars* GetAtscPars() const;
    const KvDemodDvbT2Pars* GetDvbT2Pars() const;
    const KvDemodIsdbtPars* GetIsdbtPars() const;
    const KvDemodIqPars* GetIqPars() const;
    const KvDemodIqTunerPars* GetIqTunerPars() const;
    const KvDemodDvbS2Pars* GetDvbS2Pars() const;
    const KvDemodDvbT2MiPars* GetDvbT2MiPars() const;
    const KvDemodDvbC2Pars* GetDvbC2Pars() const;
    const KvDemodDabPars* GetDabPars() const;
    const KvDemodAtsc3Pars* GetAtsc3Pars() const;
    const KvDemodAtsc3Pars* GetModType72Pars() const;

    /// Deletes the record; code -1.
    void FreePars();
    /// A fresh record with its start values for the code (none for -1);
    /// KVAPI_E_INVALID_MODTYPE, the set left empty, for a code that is no demodulation type.
    KVAPI_RESULT AllocPars(int modType);
    /// Nothing when the code is unchanged (the record keeps its values), else AllocPars.
    KVAPI_RESULT SetModType(int modType);
    /// KVAPI_OK, or the first failing check's code for this kind.
    KVAPI_RESULT CheckValidity() const;

    /// The four-value form; kinds without one give KVAPI_E_NOT_SUPPORTED (DVB-T2, ISDB-T,
    /// I/Q with tuner, DVB-C2) or KVAPI_E_INVALID_MODTYPE, the extra values -1. Neither
    /// direction validates.
    KVAPI_RESULT GetModControl(int* modType, int* parXtra0, int* parXtra1, int* parXtra2) const;
    /// Switches to the code's record first when the code differs; kinds without the form
    /// keep the fresh record with its start values.
    KVAPI_RESULT SetModControl(int modType, int parXtra0, int parXtra1, int parXtra2);

    /// The "KvDemodPars" element; the text is replaced only on success (codes without a
    /// form: KVAPI_E_INVALID_MODTYPE; no memory: KVAPI_E_OUT_OF_MEM).
    KVAPI_RESULT ToXml(std::wstring& xml) const;
    /// Empties the set, then reads one "KvDemodPars" element: KVAPI_E_INTERNAL for a
    /// missing element or attribute (what was read stays); no validation.
    KVAPI_RESULT FromXml(const std::wstring& xml);

private:
    template <class T>
    T* Record(bool kind) const
    {
        return kind ? static_cast<T*>(m_Pars) : nullptr;
    }

    int32_t m_ModType = NoParameters;
    void* m_Pars = nullptr;  ///< the record of m_ModType's kind, owned; null for -1
};

} // namespace Kvapi
