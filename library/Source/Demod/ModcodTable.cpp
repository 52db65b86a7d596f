/*
 * Holds a table that maps each MODCOD number to its constellation, code-rate and frame codes, and
 * searches it in both directions. The table is built once by a constexpr constructor: first all
 * slots are marked reserved, then the DVB-S2 runs and the S2X rows overwrite the ones in use.
 * Searches by codes go through LookupModcod, which scans in index order; the checking and
 * index-only forms add their own handling of -1 in front of it. Searches by number go through
 * GetModcodEntry.
 */
#include "Demod/ModcodTable.h"

namespace Kvapi {

namespace {

constexpr int kModcodN = KVAPI_MOD_S2_LONGFRM, kModcodM = KVAPI_MOD_S2_MEDIUMFRM, kModcodS = KVAPI_MOD_S2_SHORTFRM;

struct ModcodTableBuilder
{
    ModcodEntry e[kNumModcods];

    constexpr void Set(int i, int c, int r, int f, bool s2x) { e[i] = {i, c, r, f, s2x}; }

    constexpr ModcodTableBuilder() : e{}
    {
        // Slots that nothing below fills keep -1 and count as reserved, such as 0, 1, 80 and 129
        // to 132. The S2X flag is set from 58 on even for reserved slots.
        for (int i = 0; i < kNumModcods; i++)
            e[i] = {i, -1, -1, -1, i >= 58};
        // DVB-S2: each code rate a normal and a short frame; 9/10 has no short frame.
        struct Run { int first, constellation, n; int rates[11]; };
        // Only the first n rates of a run count. The unused tail of rates is zero-filled, and 0 is
        // itself a rate code in the QPSK run, so it can't serve as an end mark.
        const Run runs[] = {
            {2, KVAPI_MOD_DVBS2_QPSK, 11, {7, 8, 9, 0, 10, 1, 2, 3, 4, 11, 12}},
            {24, KVAPI_MOD_DVBS2_8PSK, 6, {10, 1, 2, 4, 11, 12}},
            {36, KVAPI_MOD_DVBS2_16APSK, 6, {1, 2, 3, 4, 11, 12}},
            {48, KVAPI_MOD_DVBS2_32APSK, 5, {2, 3, 4, 11, 12}},
        };
        for (const Run& run : runs) {
            for (int k = 0; k < run.n; k++) {
                // Each rate takes two slots, normal then short: in the QPSK run k = 1 puts rate
                // code 8 at 4 and 5. For 9/10 the second slot stays reserved, which keeps the
                // numbering of the next run in step.
                const int i = run.first + 2 * k;
                Set(i, run.constellation, run.rates[k], kModcodN, false);
                if (run.rates[k] != KVAPI_MOD_CR_9_10)
                    Set(i + 1, run.constellation, run.rates[k], kModcodS, false);
            }
        }
        // Each row is index, constellation, rate, frame. The numbers skip reserved slots, so the
        // index is written out rather than counted.
        const int s2x[][4] = {
            {58, 32, 20, kModcodN}, {59, 32, 22, kModcodN}, {60, 32, 25, kModcodN},
            {61, 60, 26, kModcodN}, {62, 60, 27, kModcodN}, {63, 33, 29, kModcodN},
            {64, 33, 32, kModcodN}, {65, 33, 34, kModcodN}, {66, 61, 0, kModcodN},
            {67, 61, 24, kModcodN}, {68, 61, 26, kModcodN}, {69, 34, 27, kModcodN},
            {70, 34, 10, kModcodN}, {71, 61, 10, kModcodN}, {72, 34, 28, kModcodN},
            {73, 34, 29, kModcodN}, {74, 61, 1, kModcodN}, {75, 34, 32, kModcodN},
            {76, 34, 34, kModcodN}, {77, 34, 36, kModcodN}, {78, 34, 37, kModcodN},
            {79, 62, 1, kModcodN}, {81, 35, 33, kModcodN}, {82, 35, 35, kModcodN},
            {83, 35, 36, kModcodN}, {84, 64, 33, kModcodN}, {85, 63, 35, kModcodN},
            {87, 63, 36, kModcodN}, {89, 63, 3, kModcodN}, {91, 63, 4, kModcodN},
            {92, 65, 2, kModcodN}, {93, 65, 36, kModcodN}, {94, 67, 30, kModcodN},
            {95, 67, 1, kModcodN}, {96, 67, 31, kModcodN}, {97, 66, 33, kModcodN},
            {98, 67, 35, kModcodN}, {99, 66, 2, kModcodN}, {100, 32, 18, kModcodS},
            {101, 32, 19, kModcodS}, {102, 32, 21, kModcodS}, {103, 32, 23, kModcodS},
            {104, 32, 24, kModcodS}, {105, 32, 33, kModcodS}, {106, 33, 23, kModcodS},
            {107, 33, 24, kModcodS}, {108, 33, 27, kModcodS}, {109, 33, 33, kModcodS},
            {110, 34, 23, kModcodS}, {111, 34, 24, kModcodS}, {112, 34, 27, kModcodS},
            {113, 34, 10, kModcodS}, {114, 34, 33, kModcodS}, {115, 35, 1, kModcodS},
            {116, 35, 33, kModcodS}, {117, 57, 17, kModcodN}, {118, 58, 16, kModcodM},
            {119, 58, 18, kModcodM}, {120, 58, 8, kModcodM}, {121, 59, 16, kModcodS},
            {122, 59, 18, kModcodS}, {126, 58, 16, kModcodS}, {127, 58, 19, kModcodS},
            {128, 58, 8, kModcodS},
        };
        for (const auto& row : s2x)
            Set(row[0], row[1], row[2], row[3], true);
    }
};

// Being constexpr, the table is ready before any dynamic initialiser runs, and a row with an index
// outside the array would not compile.
constexpr ModcodTableBuilder kModcodTable;

} // namespace

const ModcodEntry* GetModcodEntry(int index)
{
    // A negative index turns into a large unsigned value, so one comparison refuses both ends.
    // Reserved slots still give a non-null entry.
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(kNumModcods))
        return nullptr;
    return &kModcodTable.e[index];
}

KVAPI_RESULT LookupModcod(int constellation, int codeRate, int fecFrame, int* index)
{
    bool constellationSeen = false, rateSeen = false;
    for (const ModcodEntry& m : kModcodTable.e) {
        // Reserved slots are skipped, so a constellation of -1 can't match them and ends as
        // KVAPI_E_INVALID_MODTYPE.
        if (m.m_Constellation == -1 || m.m_Constellation != constellation)
            continue;
        constellationSeen = true;
        if (m.m_CodeRate != codeRate)
            continue;
        // Set only within a matching constellation. Constellation 32 with rate 20 exists as a
        // normal frame at 58, so asking for a short frame gives KVAPI_E_FECFRAMESIZE.
        rateSeen = true;
        if (m.m_FecFrame == fecFrame) {
            if (index != nullptr)
                *index = m.m_Index;
            return KVAPI_OK;
        }
    }
    if (index != nullptr)
        *index = -1;
    if (!constellationSeen)
        return KVAPI_E_INVALID_MODTYPE;
    return rateSeen ? KVAPI_E_FECFRAMESIZE : KVAPI_E_INVALID_RATE;
}

KVAPI_RESULT CheckModcod(int constellation, int codeRate, int fecFrame, int* index)
{
    KVAPI_RESULT r = KVAPI_OK;
    // The first -1 in this order decides the code, before the table is consulted: an unknown
    // constellation with rate -1 gives KVAPI_E_INVALID_RATE here, but KVAPI_E_INVALID_MODTYPE from
    // LookupModcod.
    if (constellation == -1)
        r = KVAPI_E_INVALID_MODTYPE;
    else if (codeRate == -1)
        r = KVAPI_E_INVALID_RATE;
    else if (fecFrame == -1)
        r = KVAPI_E_FECFRAMESIZE;
    else
        return LookupModcod(constellation, codeRate, fecFrame, index);
    if (index != nullptr)
        *index = -1;
    return r;
}

int LookupModcodIndex(int constellation, int codeRate, int fecFrame)
{
    if (constellation == -1 || codeRate == -1 || fecFrame == -1)
        return -1;
    int index = -1;
    return LookupModcod(constellation, codeRate, fecFrame, &index) == KVAPI_OK ? index : -1;
}

KVAPI_RESULT GetModTableEntry(int index, int* constellation, int* codeRate, int* fecFrame)
{
    const ModcodEntry* m = GetModcodEntry(index);
    // GetModcodEntry hands out reserved slots too, so they are refused here before the outputs are
    // written.
    if (m == nullptr || m->m_Constellation == -1)
        return KVAPI_E_NOT_FOUND;
    *constellation = m->m_Constellation;
    *codeRate = m->m_CodeRate;
    *fecFrame = m->m_FecFrame;
    return KVAPI_OK;
}

} // namespace Kvapi
