// Interpolation, roll-off and low-pass filter tables, the roll-off choice at start, the
// hardware data path and the symbol mapper's constellation table.
#include <cmath>
#include <cstdio>

#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IModControl.h"
#include "KvModRecords.h"
#include "Modulation/ModConstellations.h"
#include "Modulation/ModOutpChannel.h"

namespace Kvapi {

namespace {

// Serves both as the size of the point buffer and as the capacity given to the table builders, so
// the two cannot drift apart.
constexpr int kModOutpMapperCapacity = 280;

// A table record as a filter item: word 0 the tap, word 2 the coefficient.
std::vector<IndexedValue> ModOutpItemsOf(const std::vector<KvTableEntry>& records, int count)
{
    std::vector<IndexedValue> items;
    // Bounded by the buffer as well as by count, so a count larger than the records held cannot
    // read past the end.
    for (int i = 0; i < count && i < int(records.size()); ++i)
        items.push_back({records[size_t(i)].m_word[0], records[size_t(i)].m_word[2]});
    return items;
}

} // namespace

KVAPI_RESULT ModOutpChannel::LoadFilter(int n, const std::vector<IndexedValue>& items)
{
    // The port's control gets tap and value pairs and no filter number. The HAL gets the number
    // but only the values, so there the order of the items stands for the taps.
    if (m_ModControl)
        return m_ModControl->SetFirCoefs(items.data(), int(items.size()));
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    std::vector<int> coefs;
    for (const IndexedValue& v : items)
        coefs.push_back(v.m_Value);
    return Hal()->LoadFilter(n, coefs.data(), int(coefs.size()));
}

KVAPI_RESULT ModOutpChannel::LoadFilterTables()
{
    int count = 0;
    if (m_HasProgIntpol) {
        // Each table passes through the shared m_TableBuf and must be loaded before the next read
        // replaces it. The first failure ends the whole load.
        for (int n = 1; n <= 6; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "MOD_INTPOL_FILTER%d", n);
            if (const KVAPI_RESULT r = ReadPropertyTable(name, count); KvapiFailed(r))
                return r;
            if (const KVAPI_RESULT r = LoadFilter(n, ModOutpItemsOf(m_TableBuf, count)); KvapiFailed(r))
                return r;
        }
    }
    // Cleared first so that a repeated call keeps no table from the earlier one; the lambda then
    // stores a table only when its read succeeds.
    m_RollOffFilters.clear();
    auto read = [&](int code, const char* name) {
        const KVAPI_RESULT r = ReadPropertyTable(name, count);
        if (KvapiSucceeded(r))
            m_RollOffFilters[code] = ModOutpItemsOf(m_TableBuf, count);
        return r;
    };
    if (Cap(CAP_ROLLOFF)) {
        struct Row
        {
            bool when;
            int code;
            const char* name;
        };
        // The codes are the keys ProgramRollOffFilter later looks up. Code 2 stands in two rows,
        // for DTMB and DVB-S2X; with both capabilities the same table is read twice and the second
        // read replaces the first.
        const Row rows[] = {
            {true, 0, "MOD_ROLLOFF_NONE"},
            {Cap(CAP_TX_ATSC) || Cap(CAP_TX_MH), 4, "MOD_ROLLOFF_11_5PCT"},
            {Cap(CAP_TX_DTMB), 2, "MOD_ROLLOFF_5PCT"},
            {Cap(CAP_TX_QAMA), 7, "MOD_ROLLOFF_15PCT"},
            {Cap(CAP_TX_QAMB), 5, "MOD_ROLLOFF_12PCT"},
            {Cap(CAP_TX_QAMB), 8, "MOD_ROLLOFF_18PCT"},
            {Cap(CAP_TX_QAMC), 6, "MOD_ROLLOFF_13PCT"},
            {Cap(CAP_TX_DVBS2), 9, "MOD_ROLLOFF_20PCT"},
            {Cap(CAP_TX_DVBS2), 10, "MOD_ROLLOFF_25PCT"},
            {Cap(CAP_TX_DVBS2X), 2, "MOD_ROLLOFF_5PCT"},
            {Cap(CAP_TX_DVBS2X), 3, "MOD_ROLLOFF_10PCT"},
            {Cap(CAP_TX_DVBS) || Cap(CAP_TX_DVBS2), 11, "MOD_ROLLOFF_35PCT"},
            {Cap(CAP_TX_ISDBS3), 1, "MOD_ROLLOFF_3PCT"},
        };
        // A table that a capability calls for is mandatory: a failed read ends the load with its
        // error.
        for (const Row& row : rows)
            if (row.when)
                if (const KVAPI_RESULT r = read(row.code, row.name); KvapiFailed(r))
                    return r;
    }
    if (m_IqCapable) {
        const char* const lowpass[] = {"MOD_LOWPASS_0_614", "MOD_LOWPASS_0_686", "MOD_LOWPASS_0_754",
                                       "MOD_LOWPASS_0_833", "MOD_LOWPASS_0_850"};
        // The low-pass tables are optional alternatives. The first one that reads is kept under
        // its code, 12 to 16, and the rest are not tried; if none reads, the load still succeeds.
        for (int i = 0; i < 5; ++i)
            if (KvapiSucceeded(read(12 + i, lowpass[i])))
                break;
    }
    m_TableBuf.clear();
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::ProgramRollOffFilter()
{
    const ModParsData& d = m_ModPars.m_Data;
    // With neither hardware roll-off nor IQ capability there is no table to load, so this branch
    // checks that the settings ask for what the port can do, or passes a QAM choice on to the DAC
    // or the HAL.
    if (!m_ModPars.m_HwHasRollOff && !m_IqCapable) {
        const int code = m_ModPars.GetFilterType(false);
        const int t = d.m_ModType;
        // Code 11 is the key of the 35 percent table, the one roll-off accepted for these types
        // here.
        if (d.IsDvbS() || (t >= 32 && t <= 36) || d.IsDvbS2xCode() || t == 68)
            return code == 11 ? KVAPI_OK : KVAPI_E_UNSUP_ROLLOFF;
        if (d.IsIqDirect())
            return code == 0 ? KVAPI_OK : KVAPI_E_UNSUP_ROLLOFF;
        const int mode = m_ModPars.m_HwDataMode;
        if (d.IsQamJ83() && (mode == 3 || mode == 4)) {
            if (m_HasAd9789 && !m_ModControl)
                return m_Ad9789.SetRollOff(m_ModPars.GetQamFilterType());
            if (Hal() == nullptr)
                return KVAPI_E_NOT_SUPPORTED;
            return Hal()->SetRollOff(m_ModPars.GetQamFilterType());
        }
        return KVAPI_OK;
    }
    if (d.GetCustomRollOffEnable()) {
        std::vector<IndexedValue> items;
        for (const KvRollOffCoef& c : d.m_CustomRollOffCoefs) {
            // Scales to units of 1/1024 and rounds half away from zero, since the cast truncates:
            // 0.25 gives 256, and -0.3 gives -307.2, then -307.7, then -307.
            const double v = c.m_Coef * 1024;
            items.push_back({c.m_Tap, int32_t(v >= 0 ? v + 0.5 : v - 0.5)});
        }
        return LoadFilter(0, items);
    }
    // A port that offers no filter table at all has no shaping filter to load.
    if (m_RollOffFilters.empty() && !Cap(CAP_ROLLOFF))
        return KVAPI_OK;
    // When UsesLibShaping holds, code 0 selects the MOD_ROLLOFF_NONE table whatever roll-off the
    // settings ask for.
    const int code = m_ModPars.UsesLibShaping() ? 0 : m_ModPars.GetFilterType(m_IqCapable);
    const auto it = m_RollOffFilters.find(code);
    // A roll-off whose table was not loaded is refused, and the filter in the port stays as it
    // was.
    if (it == m_RollOffFilters.end())
        return KVAPI_E_UNSUP_ROLLOFF;
    return LoadFilter(0, it->second);
}

void ModOutpChannel::MapperGain(double& gain, bool& invert) const
{
    const ModParsData& d = m_ModPars.m_Data;
    const int type = m_Link.m_TypeNumber;
    const bool groupA = type == 5394 || type == 742;
    // True for types 34 and 35 outside DVB-S2X when the top two bits of the low byte of m_ParXtra1
    // are binary 10. ProgramDataPath repeats this test to choose the table, so the two must change
    // together.
    const bool apsk = (d.m_ModType == 34 || d.m_ModType == 35) && !d.IsDvbS2X() && (d.m_ParXtra1 & 0xC0) == 0x80;
    struct Row
    {
        int t;
        double a, other, on742;
    };
    // Columns are the type, the gain on a 5394 or 742, the gain on other devices, and a further
    // factor for the 742. Type 4 gives 0.387 on a 5394, 0.387 * 5 = 1.935 on a 742 and 0.205
    // elsewhere.
    static const Row kRows[] = {{0, 0.53, 0.455, 1},   {4, 0.387, 0.205, 5},  {5, 0.47, 0.205, 3},
                                {6, 0.441, 0.205, 1},  {7, 0.501, 0.205, 1.4}, {8, 0.473, 0.205, 1},
                                {13, 0.412, 0.205, 1}, {32, 0.415, 0.2, 1},   {33, 0.415, 0.2, 1},
                                {34, 0.464, 0.23, 1},  {35, 0.461, 0.26, 1.15}, {36, 0.461, 0.26, 1}};
    // A type without a row keeps a gain of 1.
    gain = 1.0;
    double on742 = 1;
    for (const Row& r : kRows)
        if (r.t == d.m_ModType) {
            gain = groupA ? r.a : r.other;
            on742 = r.on742;
        }
    if (d.m_ModType == 34 && !apsk)
        gain *= 1.14;
    // Type 0 is inverted on devices other than the 5394 and 742, the remaining types on the 5394
    // alone. The 742 starts uninverted and is flipped below for QAM annex A or C.
    if (type == 742) {
        gain *= on742;
        invert = false;
    } else if (d.m_ModType == 0) {
        invert = type != 5394;
    } else {
        invert = type == 5394;
    }
    if (type == 742 && d.m_ModType >= 3 && d.m_ModType <= 8 && d.IsQamAorC())
        invert = !invert;
}

KVAPI_RESULT ModOutpChannel::LoadShapingFilter(int format, int extra, double gain, bool invert, bool apsk)
{
    std::vector<ModPointPair> points(kModOutpMapperCapacity);
    // Holds the capacity on the way into a builder and is then used as the number of points to
    // load.
    int count = kModOutpMapperCapacity;
    KVAPI_RESULT r = KVAPI_OK;
    // Formats 3 to 8 become 1 to 6 for BuildQamTable. Formats 13 to 17 have no points, yet an
    // empty table is still sent.
    if (format == 0)
        r = BuildQpskTable(points.data(), count, gain, invert);
    else if (format >= 3 && format <= 8)
        r = BuildQamTable(format - 2, points.data(), count, gain, invert);
    else if (format == 9 || format == 10)
        r = BuildLevelPairTable(extra, points.data(), count, gain, invert);
    else if (format == 11)
        r = BuildS2ConstellationTable(points.data(), count, gain, invert, apsk ? 1 : 0);
    else if (format == 12)
        r = BuildS2FirstPointsTable(points.data(), count, gain, invert);
    else if (format >= 13 && format <= 17)
        count = 0;
    else
        return KVAPI_E_INTERNAL;
    if (KvapiFailed(r))
        return r;
    if (m_ModControl) {
        std::vector<IndexedValue> items;
        for (int i = 0; i < count; ++i)
            items.push_back({points[size_t(i)].m_First, points[size_t(i)].m_Second});
        return m_ModControl->SetUnpackTable(items.data(), count);
    }
    if (Hal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    // The HAL takes the pairs interleaved in one array, while the count passed with it is in
    // pairs, half the array's length.
    std::vector<int> flat;
    for (int i = 0; i < count; ++i) {
        flat.push_back(points[size_t(i)].m_First);
        flat.push_back(points[size_t(i)].m_Second);
    }
    return Hal()->LoadShapingFilter(flat.data(), count);
}

KVAPI_RESULT ModOutpChannel::ProgramDataPathHal(bool skipExtra)
{
    IKvHal* hal = Hal();
    if (hal == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    const int mode = m_ModPars.m_HwDataMode;
    // The extra value is sent for mode 3 unless the caller skips it, as ProgramDataPath does after
    // handing it to the constellation table.
    if (mode == 3 && !skipExtra)
        if (const KVAPI_RESULT r = hal->SetDataPathExtra(m_ModPars.m_HwExtra); KvapiFailed(r))
            return r;
    if (const KVAPI_RESULT r = hal->SetDataFormat(m_ModPars.m_HwFormatCode); KvapiFailed(r))
        return r;
    // A generator of 934 or 5238 leaves the output stage mode untouched; kinds other than these
    // and 5394 get mode 7.
    if (m_SymSampGen == 5394) {
        if (const KVAPI_RESULT r = hal->SetOutputStageMode(0); KvapiFailed(r))
            return r;
    } else if (m_SymSampGen != 934 && m_SymSampGen != 5238) {
        if (const KVAPI_RESULT r = hal->SetOutputStageMode(7); KvapiFailed(r))
            return r;
    }
    if (mode == 5)
        return hal->SetParXtra(m_ModPars.m_Data.m_ParXtra0);
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::ProgramDataPath()
{
    const int mode = m_ModPars.m_HwDataMode;
    // An AD9789 without a port control takes the whole setting itself, so no constellation table
    // is loaded for it.
    if (m_HasAd9789 && !m_ModControl)
        return m_Ad9789.SetMode(mode, m_ModPars.m_HwFormatCode, m_ModPars.m_HwExtra);
    if (!m_HasSymIqMapping || mode == 1) {
        if (m_ModControl)
            return m_ModControl->SetIqPacking(m_ModPars.m_HwFormatCode);
        return ProgramDataPathHal(false);
    }
    double gain = 1.0;
    bool invert = false;
    MapperGain(gain, invert);
    // This changes the stored settings, not a copy, so later readers see 10 too. The table is the
    // same for 9 and 10, but the port is then told 10.
    if (m_ModPars.m_HwFormatCode == 9)
        m_ModPars.m_HwFormatCode = 10;
    const ModParsData& d = m_ModPars.m_Data;
    const bool apsk = (d.m_ModType == 34 || d.m_ModType == 35) && !d.IsDvbS2X() && (d.m_ParXtra1 & 0xC0) == 0x80;
    // The table goes in before the format is set, and a failure here leaves the format
    // unprogrammed.
    if (const KVAPI_RESULT r = LoadShapingFilter(m_ModPars.m_HwFormatCode, m_ModPars.m_HwExtra, gain, invert, apsk);
        KvapiFailed(r))
        return r;
    if (m_ModControl)
        return m_ModControl->SetIqPacking(m_ModPars.m_HwFormatCode);
    return ProgramDataPathHal(true);
}

} // namespace Kvapi
