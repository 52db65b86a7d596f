/*
 * Derives the capability set of one port from its named traits. Each call looks up all known
 * traits once, then walks a rule table in which a rule grants one capability when any of its terms
 * holds. Terms can refer to I/Q profiles, which need three traits together, or to other rules, so
 * evaluation is recursive and its results are cached for that call. Trait, profile and rule
 * numbers double as array indexes, so the tables and their size constants have to change together.
 */
#include "Bb2/Bb2Traits2Caps.h"

#include <initializer_list>
#include <optional>
#include <vector>

#include "Bb2/KvBb2Description.h"
#include "Caps/CapabilityTable.h"

namespace Kvapi {

// The position of a name is its number in the Trait enumeration below, so both lists need the same
// order; a name inserted in only one of them would make the traits after it answer for their
// neighbours.
const char* const Bb2Traits2Caps::TraitNames[TraitCount] = {
    "RX_ASI",       "RX_ATSC",       "RX_ATSC3",     "RX_AUTO_SPECINV", "RX_AUTO_SYMRATE",
    "RX_BANDWIDTH", "RX_DAB",        "RX_DVBC2",     "RX_DVBCID",       "RX_DVBS",
    "RX_DVBS2",     "RX_DVBS2_MIS",  "RX_DVBT",      "RX_DVBT2",        "RX_HDSDI",
    "RX_IQ",        "RX_ISDBT",      "RX_ISDBT_1_3", "RX_L3MODE",       "RX_MAN_SYMRATE",
    "RX_QAMA",      "RX_QAMB",       "RX_QAMC",      "RX_QUADLINK",     "RX_RFFREQ",
    "RX_SAMPLRATE", "RX_SDSDI",      "RX_TRPMODE",   "RX_TS",           "RX_3GSDI",
    "RX_6GSDI",     "RX_12GSDI",     "TX_ASI",       "TX_HDSDI",        "TX_QUADLINK",
    "TX_SDSDI",     "TX_3GSDI",      "TX_6GSDI",     "TX_12GSDI",
};

namespace {

enum Trait : int {
    RX_ASI, RX_ATSC, RX_ATSC3, RX_AUTO_SPECINV, RX_AUTO_SYMRATE, RX_BANDWIDTH, RX_DAB, RX_DVBC2,
    RX_DVBCID, RX_DVBS, RX_DVBS2, RX_DVBS2_MIS, RX_DVBT, RX_DVBT2, RX_HDSDI, RX_IQ, RX_ISDBT,
    RX_ISDBT_1_3, RX_L3MODE, RX_MAN_SYMRATE, RX_QAMA, RX_QAMB, RX_QAMC, RX_QUADLINK, RX_RFFREQ,
    RX_SAMPLRATE, RX_SDSDI, RX_TRPMODE, RX_TS, RX_3GSDI, RX_6GSDI, RX_12GSDI, TX_ASI, TX_HDSDI,
    TX_QUADLINK, TX_SDSDI, TX_3GSDI, TX_6GSDI, TX_12GSDI,
};

// One term of a predicate: a flag trait, a value a trait holds, an interval one of its
// ranges covers, an I/Q profile or another rule.
struct Term
{
    // The kind decides how the target is read: as an index into the traits for the first three,
    // otherwise into the profiles or the rules. The bounds matter only for Holds and Covers.
    enum Kind { Set, Holds, Covers, Profile, Rule } m_kind;
    int m_target;  ///< trait, profile or rule number
    int64_t m_low = 0;
    int64_t m_high = 0;
};

Term S(int trait) { return {Term::Set, trait}; }
Term P(int profile) { return {Term::Profile, profile}; }
Term R(int rule) { return {Term::Rule, rule}; }
// Equal bounds turn the containment test into a test for one point, so this and Band share one
// path in Evaluation::Holds().
Term Hz(int trait, int64_t value) { return {Term::Holds, trait, value, value}; }
Term Band(int trait, int64_t low, int64_t high) { return {Term::Covers, trait, low, high}; }

constexpr int kProfiles = 13;
// One more than the highest rule number, 41, because it sizes arrays indexed by that number.
constexpr int kRules = 42;  // rule 26 is not used

// Bandwidth, then RX_IQ, then sample rate; every term must hold. P6 is always false.
struct IqProfile
{
    // Has to be tested before the terms: the default terms point at trait 0, RX_ASI, and would
    // otherwise be evaluated as a real condition.
    bool m_never = false;
    Term m_bandwidth{Term::Set, 0};
    Term m_sampleRate{Term::Set, 0};
};

// Profiles with the same limits hold together: P3, P7 and P8 share one window, as do P11 and P12.
// The 9140000 to 9150000 window surrounds the nominal 64/7 MHz, about 9142857.
const IqProfile kIqProfiles[kProfiles] = {
    {false, Hz(RX_BANDWIDTH, 6000000), Band(RX_SAMPLRATE, 7170000, 7180000)},     // P0 ATSC
    {false, Hz(RX_BANDWIDTH, 6000000), Band(RX_SAMPLRATE, 6910000, 6920000)},     // P1 ATSC 3.0
    {false, Hz(RX_BANDWIDTH, 1700000), Band(RX_SAMPLRATE, 7380000, 7390000)},     // P2 DAB
    {false, Hz(RX_BANDWIDTH, 8000000), Band(RX_SAMPLRATE, 9140000, 9150000)},     // P3 DVB-C2
    {false, Hz(RX_BANDWIDTH, 10000000), Hz(RX_SAMPLRATE, 5000000)},               // P4 CID
    {false, Band(RX_BANDWIDTH, 40000000, 45000000), Band(RX_SAMPLRATE, 40000000, 45000000)},
    {true},                                                                       // P6
    {false, Hz(RX_BANDWIDTH, 8000000), Band(RX_SAMPLRATE, 9140000, 9150000)},     // P7 DVB-T
    {false, Hz(RX_BANDWIDTH, 8000000), Band(RX_SAMPLRATE, 9140000, 9150000)},     // P8 DVB-T2
    {false, Hz(RX_BANDWIDTH, 6000000), Band(RX_SAMPLRATE, 6850000, 6860000)},     // P9 ISDB-T
    {false, Hz(RX_BANDWIDTH, 8000000), Band(RX_SAMPLRATE, 10600000, 10700000)},   // P10 QAM-A
    {false, Hz(RX_BANDWIDTH, 6000000), Hz(RX_SAMPLRATE, 8000000)},                // P11 QAM-B
    {false, Hz(RX_BANDWIDTH, 6000000), Hz(RX_SAMPLRATE, 8000000)},                // P12 QAM-C
};

struct CapRule
{
    // Index into the rule cache, so it has to be unique and below kRules; lookups go by this
    // number, not by the row's place in the table.
    int m_number;
    int m_capability;
    bool m_withImplied;  ///< the capability's implied set comes along
    std::vector<Term> m_terms;  ///< any one true is enough
};

const std::vector<CapRule>& CapRules()
{
    // Built on the first call and kept, so the pointers an Evaluation stores into it stay valid.
    // References between rules must not form a loop: rule 10 uses 21, and 21 uses rules made only
    // of flags and profiles.
    static const std::vector<CapRule> rules = {
        {0, CAP_RX_ADV, false, {P(8), P(1)}},
        {1, CAP_RX_ADV_A3, false, {P(1)}},
        {2, CAP_RX_ADV_BASIC, false, {P(0), P(2), P(3), P(5), P(6), P(7), P(10), P(11), P(12)}},
        {3, CAP_RX_ADV_T2, false, {P(8)}},
        {4, CAP_RX_AUTO_SPECINV, false, {S(RX_AUTO_SPECINV)}},
        {5, CAP_RX_AUTO_SYMRATE, false, {S(RX_AUTO_SYMRATE)}},
        {6, CAP_RX_MAN_SYMRATE, false, {S(RX_MAN_SYMRATE), P(0), P(5), P(6), P(10), P(11), P(12)}},
        {7, CAP_LBAND, false, {Band(RX_RFFREQ, 950000000, 2150000000)}},
        {8, CAP_VHF, false, {Band(RX_RFFREQ, 47000000, 300000000)}},
        {9, CAP_UHF, false, {Band(RX_RFFREQ, 300000000, 880000000)}},
        {10, CAP_INPUT, false,
         {R(21), S(RX_ASI), S(RX_SDSDI), S(RX_HDSDI), S(RX_3GSDI), S(RX_6GSDI), S(RX_12GSDI)}},
        {11, CAP_OUTPUT, false,
         {S(TX_ASI), S(TX_SDSDI), S(TX_HDSDI), S(TX_3GSDI), S(TX_6GSDI), S(TX_12GSDI)}},
        {12, CAP_L3MODE, false, {S(RX_L3MODE), P(6)}},
        {13, CAP_MATRIX2, false,
         {S(RX_SDSDI), S(RX_HDSDI), S(RX_3GSDI), S(RX_6GSDI), S(RX_12GSDI), S(TX_SDSDI),
          S(TX_HDSDI), S(TX_3GSDI), S(TX_6GSDI), S(TX_12GSDI)}},
        {14, CAP_QUADLINK, false, {S(RX_QUADLINK), S(TX_QUADLINK)}},
        {15, CAP_TRPMODE, false,
         {S(RX_TRPMODE), P(0), P(3), P(5), P(6), P(7), P(8), P(9), P(10), P(11), P(12)}},
        {16, CAP_TS, false,
         {S(RX_TS), S(TX_ASI), P(0), P(3), P(5), P(6), P(7), P(8), P(9), P(10), P(11), P(12)}},
        {17, CAP_12GSDI, true, {S(RX_12GSDI), S(TX_12GSDI)}},
        {18, CAP_3GSDI, true, {S(RX_3GSDI), S(TX_3GSDI)}},
        {19, CAP_6GSDI, true, {S(RX_6GSDI), S(TX_6GSDI)}},
        {20, CAP_ASI, false, {S(RX_ASI), S(TX_ASI)}},
        {21, CAP_DEMOD, false,
         {R(24), R(25), R(27), R(28), R(30), R(31), R(33), R(34), R(35), R(36), R(38), R(39),
          R(40)}},
        {22, CAP_HDSDI, true, {S(RX_HDSDI), S(TX_HDSDI)}},
        {23, CAP_SDI, true, {S(RX_SDSDI), S(TX_SDSDI)}},
        {24, CAP_RX_ATSC, false, {S(RX_ATSC), P(0)}},
        {25, CAP_RX_ATSC3, false, {S(RX_ATSC3), P(1)}},
        {27, CAP_RX_DAB, false, {S(RX_DAB), P(2)}},
        {28, CAP_RX_DVBC2, false, {S(RX_DVBC2), P(3)}},
        {29, CAP_RX_CID, false, {S(RX_DVBCID), P(4)}},
        {30, CAP_RX_DVBS, false, {S(RX_DVBS), P(5)}},
        {31, CAP_RX_DVBS2, false, {S(RX_DVBS2), P(6)}},
        {32, CAP_RX_DVBS2_MIS, false, {S(RX_DVBS2_MIS), P(6)}},
        {33, CAP_RX_DVBT, false, {S(RX_DVBT), P(7)}},
        {34, CAP_RX_DVBT2, false, {S(RX_DVBT2), P(8)}},
        {35, CAP_RX_IQ, false, {S(RX_IQ)}},
        {36, CAP_RX_ISDBT, false, {S(RX_ISDBT), P(9)}},
        {37, CAP_RX_ISDBT_1_3, false, {S(RX_ISDBT_1_3), P(9)}},
        {38, CAP_RX_QAMA, false, {S(RX_QAMA), P(10)}},
        {39, CAP_RX_QAMB, false, {S(RX_QAMB), P(11)}},
        {40, CAP_RX_QAMC, false, {S(RX_QAMC), P(12)}},
        {41, CAP_RX_T2MI, false, {P(8)}},
    };
    return rules;
}

// One evaluation over one port's traits; a profile or rule is computed at most once.
class Evaluation
{
public:
    Evaluation(int port, const KvBb2Description& description)
    {
        for (int t = 0; t < Bb2Traits2Caps::TraitCount; ++t)
            m_found[t] = description.FindTrait(port, Bb2Traits2Caps::TraitNames[t], &m_traits[t]);
        for (const CapRule& rule : CapRules())
            m_ruleAt[rule.m_number] = &rule;
    }

    KvCaps Caps()
    {
        KvCaps caps;
        for (const CapRule& rule : CapRules())
            if (Rule(rule.m_number))
                caps.OrAssign(RuleCaps(rule));
        return caps;
    }

private:
    // The implied set is an addition: if its lookup fails, the capability itself is still granted.
    static KvCaps RuleCaps(const CapRule& rule)
    {
        KvCaps caps = KvCaps::FromIndex(rule.m_capability);
        KvCaps implied;
        if (rule.m_withImplied &&
            GetImpliedCaps(GetCapabilityNameMap(), rule.m_capability, &implied) == KVAPI_OK)
            caps.OrAssign(implied);
        return caps;
    }

    bool Holds(const Term& term)
    {
        switch (term.m_kind) {
        case Term::Set:
            // Presence is not enough for a flag: a trait of this name that carries a value or
            // ranges does not count.
            return m_found[term.m_target] && m_traits[term.m_target].m_Kind == BB2_TRAIT_NO_VALUE;
        case Term::Holds:
        case Term::Covers:
            // A single value only ever equals; an interval needs one range that holds it.
            return m_found[term.m_target] &&
                   m_traits[term.m_target].ContainsRange(term.m_low, term.m_high);
        case Term::Profile:
            return Profile(term.m_target);
        case Term::Rule:
            return Rule(term.m_target);
        }
        return false;
    }

    bool Profile(int n)
    {
        // An empty optional means not computed yet, which keeps a cached false apart from an
        // unknown result.
        if (!m_profiles[n]) {
            const IqProfile& p = kIqProfiles[n];
            // Bandwidth 8000000 with the RX_IQ flag and a rate range covering 9140000 to 9150000
            // makes P3, P7 and P8 true, which grants CAP_RX_DVBC2, CAP_RX_DVBT and CAP_RX_DVBT2
            // and, through rule 21, also CAP_DEMOD and CAP_INPUT.
            m_profiles[n] = !p.m_never && Holds(p.m_bandwidth) && Holds(S(RX_IQ)) &&
                            Holds(p.m_sampleRate);
        }
        return *m_profiles[n];
    }

    // The result is stored only after the terms are evaluated, so the cache would not stop a rule
    // that reached itself. A number without a rule, such as 26, yields false.
    bool Rule(int n)
    {
        if (!m_rules[n]) {
            bool any = false;
            if (const CapRule* rule = m_ruleAt[n])
                for (const Term& term : rule->m_terms)
                    if ((any = Holds(term)))
                        break;
            m_rules[n] = any;
        }
        return *m_rules[n];
    }

    bool m_found[Bb2Traits2Caps::TraitCount] = {};
    KvBb2TraitValue m_traits[Bb2Traits2Caps::TraitCount];
    const CapRule* m_ruleAt[kRules] = {};
    std::optional<bool> m_profiles[kProfiles];
    std::optional<bool> m_rules[kRules];
};

} // namespace

// The cache lives in a temporary, so nothing carries over between ports or calls, and the
// description is consulted afresh each time.
KvCaps Bb2Traits2Caps::GetPortCaps(int port, const KvBb2Description& description)
{
    return Evaluation(port, description).Caps();
}

} // namespace Kvapi
