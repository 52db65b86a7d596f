/*
 * Drives a modulator output port through one of three routes: a modulation control object made for
 * some device types, the HAL, or the base channel. Attach picks the route, reads the device's
 * properties, limits and compensation tables into members and puts the RF stage in a starting
 * state; the later queries answer largely from those members. Where a software modulation engine
 * is in use, OnEnginePath steers the flag and FIFO calls towards it. The order inside Attach
 * matters, because later steps use the control object, the capabilities and the limits set by
 * earlier ones.
 */
#include "Modulation/ModOutpChannel.h"

#include <cstdio>
#include <new>

#include "Device/Core/Device.h"
#include "Device/Core/ModPropertyTable.h"
#include "Device/Dac/IqModChannel.h"
#include "Device/Dac/IqModChannel_Bb2.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvaHal.h"
#include "Device/Hal/IModControl.h"
#include "Device/Hal/RfCalTable.h"
#include "Device/Kvu/Kvu742ModControl.h"
#include "IoConfigRecord.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

namespace Kvapi {

namespace {

// Type numbers outside the list give kind 0.
int ModOutpRfPllKindOf(int64_t value)
{
    switch (value) {
    case 934: return 1;
    case 986: return 2;
    case 972: return 3;
    case 5238: return 4;
    case 5394: return 5;
    case 742: return 6;
    case 5807: return 7;
    default: return 0;
    }
}

// A packing that is not listed falls back to 1, the same value Attach sets before it reads the
// property.
int ModOutpIqFormatsOf(int64_t packing)
{
    switch (packing) {
    case 10: return 2;
    case 12: return 5;
    case 742: return 8;
    case 5394: return 57;
    case 5807: return 449;
    default: return 1;
    }
}

// A first guess of a table's size; a read that reports more grows once to that count.
constexpr int kModOutpTableFirstCapacity = 32;
// Bounds what a reported count can make ReadPropertyTable allocate; above it the read ends with
// KVAPI_E_BUF_TOO_SMALL.
constexpr int kModOutpTableMaxCapacity = 1 << 16;

} // namespace

// Replaces the earlier points. Of each entry, word 0 is the frequency and word 2 the compensation
// value, the same layout ReadCompTables fills in for curves from the VPD.
void FreqCompTable::Set(const KvTableEntry* entries, int count, int offset)
{
    m_Points.clear();
    for (int i = 0; i < count; ++i)
        m_Points.push_back({entries[i].m_word[0], entries[i].m_word[2]});
    m_Offset = offset;
}

OutpChannel* CreateModOutpChannel(int port) { return new (std::nothrow) ModOutpChannel(port); }

ModOutpChannel::ModOutpChannel(int port) : NonIpOutpChannel(port)
{
    m_TxControl = KVAPI_TXCTRL_IDLE;
    m_HwSampleRate = m_HwSampleRate.Normalized();
}

ModOutpChannel::~ModOutpChannel()
{
    // The engine's threads use the control and the HAL: they end first.
    if (m_SwMod.IsOpen())
        m_SwMod.Abort();
    m_CompTables.clear();
    m_RollOffFilters.clear();
    m_TableBuf.clear();
    // Counterpart of the EnableModulator(1) in Attach; it comes after the engine has stopped,
    // while the HAL can still be reached.
    if (IKvHal* hal = Hal(); hal != nullptr)
        hal->EnableModulator(0);
    // Both are plain pointers to the object m_ModControl owns, so they are cleared before it is
    // destroyed.
    m_IqMod = nullptr;
    m_Kvu742 = nullptr;
    m_ModControl.reset();
    m_MainCompTable.m_Points.clear();
}

int ModOutpChannel::FreqLimit(int id) const
{
    switch (id) {
    case KVAPI_MODLIMIT_FREQ_ABS_MAX: return m_FreqAbsMax;
    case KVAPI_MODLIMIT_FREQ_ABS_MIN: return m_FreqAbsMin;
    case KVAPI_MODLIMIT_FREQ_MAX: return m_FreqMax;
    case KVAPI_MODLIMIT_FREQ_MIN: return m_FreqMin;
    default: return -1;
    }
}

// Asks the HAL when there is one and the device otherwise. With neither, the result is
// KVAPI_E_NOT_ATTACHED and value is left alone.
KVAPI_RESULT ModOutpChannel::GetModProperty(const char* name, int64_t& value)
{
    if (IKvHal* hal = Hal(); hal != nullptr)
        return hal->GetPropertyValue(name, KvHalPropKey{Port(), -1, -1, 0, 0, -1}, PROP_INT, &value);
    if (GetDevice() == nullptr)
        return KVAPI_E_NOT_ATTACHED;
    return GetModPropertyValue(GetDevice(), name, Port(), -1, -1, 0, 0, -1, value);
}

// Takes the same choice of HAL or device as GetModProperty; the link's capabilities take part in
// the lookup.
KVAPI_RESULT ModOutpChannel::ReadPortLimit(int id, int32_t& value)
{
    if (IKvHal* hal = Hal(); hal != nullptr)
        return GetModPortLimitHal(hal, m_Link.m_Caps, Port(), id, value);
    return GetModPortLimit(GetDevice(), m_Link.m_Caps, Port(), id, value);
}

// Leaves the entries in m_TableBuf, which the next read overwrites, so callers copy what they need
// first. On failure count is 0.
KVAPI_RESULT ModOutpChannel::ReadPropertyTable(const char* name, int& count)
{
    count = 0;
    m_TableBuf.assign(kModOutpTableFirstCapacity, KvTableEntry{});
    // Over the HAL a table of 50 entries takes two passes: the first offers 32 and learns the
    // count, the second offers 50. A table that has grown again by then is reported as too small.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int capacity = int(m_TableBuf.size());
        int reported = 0;
        // Stays the result when there is neither a HAL nor a control object.
        KVAPI_RESULT r = KVAPI_E_NOT_SUPPORTED;
        if (IKvHal* hal = Hal(); hal != nullptr) {
            r = hal->GetTableProperty(KvHalPropKey{Port(), -1, -1, 0, 0, -1}, name, capacity,
                                      m_TableBuf.data(), &reported);
        } else if (m_ModControl) {
            // The control's read may hand back a larger array of its own.
            int cap = capacity;
            KvTableEntry* raw = new KvTableEntry[size_t(cap)]();
            KvTableEntry* given = raw;
            // The control counts ports from 1, while Port() counts from 0.
            r = m_ModControl->GetTable(Port() + 1, -1, name, given, cap, reported);
            // Takes ownership of whatever array the pointer refers to after the call, so it is
            // freed on each way out of this branch. This route returns in the first pass and does
            // not use the retry.
            std::unique_ptr<KvTableEntry[]> owned(given);
            if (KvapiSucceeded(r) && reported >= 0 && reported <= cap) {
                m_TableBuf.assign(owned.get(), owned.get() + reported);
                count = reported;
                return r;
            }
            // Success with a count outside the array's range is treated as a driver error and
            // nothing is copied.
            if (KvapiSucceeded(r))
                return KVAPI_E_DEV_DRIVER;
            return r;
        }
        if (r == KVAPI_E_BUF_TOO_SMALL && attempt == 0 && reported > capacity &&
            reported <= kModOutpTableMaxCapacity) {
            m_TableBuf.assign(size_t(reported), KvTableEntry{});
            continue;
        }
        if (KvapiFailed(r))
            return r;
        // A reply that claims more than the buffer holds is not read past the buffer.
        if (reported < 0 || reported > capacity)
            return KVAPI_E_DEV_DRIVER;
        count = reported;
        return r;
    }
    return KVAPI_E_BUF_TOO_SMALL;
}

// Returns KVAPI_OK even when reads fail: a table that could not be read just has no points. On the
// routes without VPD data, m_CompTables ends up with at least one element.
KVAPI_RESULT ModOutpChannel::ReadCompTables()
{
    const int type = m_Link.m_TypeNumber;
    m_CompTables.clear();
    m_MainCompTable = FreqCompTable{};
    int count = 0;
    if (type == 5394) {
        RfCalTable cal;
        cal.Reset();
        if (KvapiSucceeded(cal.ReadFromVpd(GetDevice(), Port() + 1))) {
            const int curves = cal.GetRowCount();
            const int n = cal.GetPointCount();
            for (int k = 0; k < curves; ++k) {
                std::vector<KvTableEntry> e(size_t(n), KvTableEntry{});
                int sum = 0;
                for (int i = 0; i < n; ++i) {
                    // The stored values are signed steps from point to point, so they are summed:
                    // steps 3, -1, 2 give 30, 20, 40 after the factor 10.
                    sum += int8_t(cal.GetValue(uint8_t(k), uint16_t(i)));
                    e[size_t(i)].m_word[0] = cal.m_FreqStart + cal.m_FreqStep * i;
                    e[size_t(i)].m_word[2] = sum * 10;
                }
                // The key is read as a signed 16-bit number; -60 becomes an offset of -600.
                const int offset = 10 * int16_t(cal.GetRowKey(uint8_t(k)));
                // Row 0 becomes the main table, so row k lands in m_CompTables[k - 1].
                if (k == 0) {
                    m_MainCompTable.Set(e.data(), n, offset);
                } else {
                    m_CompTables.emplace_back();
                    m_CompTables.back().Set(e.data(), n, offset);
                }
            }
            return KVAPI_OK;
        }
        // Without a readable VPD calibration, two property tables take over, with fixed offsets in
        // place of the row keys.
        m_CompTables.resize(1);
        if (KvapiSucceeded(ReadPropertyTable("MOD_FREQ_COMP_MONITOR", count)))
            m_MainCompTable.Set(m_TableBuf.data(), count, -4000);
        if (KvapiSucceeded(ReadPropertyTable("MOD_FREQ_COMP_MAIN", count)))
            m_CompTables[0].Set(m_TableBuf.data(), count, -600);
        return KVAPI_OK;
    }
    int tables = 0;
    // The offsets are copied out first because the reads in the loop below reuse m_TableBuf.
    std::vector<int> offsets;
    if (KvapiSucceeded(ReadPropertyTable("MOD_FREQ_COMP_TABLES", tables)) && tables > 0) {
        for (int i = 0; i < tables; ++i)
            offsets.push_back(m_TableBuf[size_t(i)].m_word[2]);
        m_CompTables.resize(size_t(tables));
        for (int i = 0; i < tables; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "MOD_FREQ_COMP%02d", i);
            // Set here as well, so that a table whose read fails still carries its offset.
            m_CompTables[size_t(i)].m_Offset = offsets[size_t(i)];
            if (KvapiSucceeded(ReadPropertyTable(name, count)))
                m_CompTables[size_t(i)].Set(m_TableBuf.data(), count, offsets[size_t(i)]);
        }
        return KVAPI_OK;
    }
    m_CompTables.resize(1);
    if (KvapiSucceeded(ReadPropertyTable("MOD_FREQ_COMP", count)))
        m_CompTables[0].Set(m_TableBuf.data(), count, 0);
    return KVAPI_OK;
}

// Builds up the channel in dependent steps and returns at the first required read or write that
// fails. Optional values, such as the digital level range and the clock selection, have fallbacks
// instead.
KVAPI_RESULT ModOutpChannel::Attach(Device* device)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A 5394 is driven through its HAL throughout; without one it cannot be served.
    if (device->TypeNumber() == 5394 && device->GetHal() == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    if (IKvHal* hal = device->GetHal(); hal != nullptr)
        hal->EnableModulator(1);
    if (const KVAPI_RESULT r = NonIpOutpChannel::Attach(device); KvapiFailed(r))
        return r;
    const int type = m_Link.m_TypeNumber;
    // Subtype 2 of the 5062 gets its own control class and shares several flags below with the
    // 5807.
    m_Is5062Bb2 = type == 5062 && device->SubType() == 2;

    if (m_Is5062Bb2 || type == 5807) {
        std::unique_ptr<IModControl> c;
        if (m_Is5062Bb2) {
            c = std::make_unique<IqModChannel_Bb2>(device, Port() + 1);
        } else {
            auto iq = std::make_unique<IqModChannel>(device, Port() + 1);
            m_IqMod = iq.get();
            c = std::move(iq);
        }
        if (const KVAPI_RESULT r = c->Init(); KvapiFailed(r)) {
            // The control is destroyed on this return, so the pointer taken from it must not
            // remain.
            m_IqMod = nullptr;
            return r;
        }
        m_ModControl = std::move(c);
    } else if (type == 742) {
        int power = -1;
        // The control's Init needs the configured power mode, so it is read first.
        if (const KVAPI_RESULT r = GetIoConfig(3 /* PWRMODE */, &power, nullptr, nullptr, nullptr);
            KvapiFailed(r))
            return r;
        auto c = std::make_unique<Kvu742ModControl>(Hal());
        if (const KVAPI_RESULT r = c->Init(power); KvapiFailed(r))
            return r;
        // The typed pointer is kept beside the owning one because Attach later calls methods
        // specific to this class.
        m_Kvu742 = c.get();
        m_ModControl = std::move(c);
    }

    // With a core proxy and no control object, GetFifoSize reports 0 and HwSetFifoSize does
    // nothing until this is set, so it comes before the default FIFO size.
    m_Attached = true;
    Reset(0);
    SetDefaultFifoSize();

    int64_t v = 0;
    if (const KVAPI_RESULT r = GetModProperty("MOD_HW_HAS_AD9789", v); KvapiFailed(r))
        return r;
    m_HasAd9789 = v != 0;
    m_ModPars.m_HwHasAd9789 = m_HasAd9789;
    m_ModPars.m_HwHasRollOff = Cap(CAP_ROLLOFF);
    m_ModPars.m_HwTypeNumber = type;
    m_ModPars.m_HwSubType = device->SubType();
    m_ModPars.m_HwFlag1 = !(type == 742 || type == 5807 || m_Is5062Bb2);
    m_UseAd9129 = m_HasHwSelect = m_CalFromVpd = type == 5394;
    m_IqCapable = type == 5394 || type == 5807 || m_Is5062Bb2;
    m_FwVariant1Level = type == 5394 && m_Link.m_FirmwareVariant == 1;
    m_ModPars.m_HwFlag2 = !(type == 5807 || m_Is5062Bb2 || m_FwVariant1Level);
    // With firmware variant 1, ports after the first are served only if they have CAP_TX_HW8CH.
    if (m_FwVariant1Level && Port() > 0 && !Cap(CAP_TX_HW8CH))
        return KVAPI_E_NOT_SUPPORTED;

    struct
    {
        const char* name;
        bool* flag;
    } const flags[] = {{"MOD_HW_HAS_SEL_INTPOL", &m_HasSelIntpol},
                       {"MOD_HW_HAS_PROG_INTPOL", &m_HasProgIntpol},
                       {"MOD_HW_HAS_SYMIQ_MAPPING", &m_HasSymIqMapping}};
    // These properties are required; even a flag that would be false must be readable.
    for (const auto& f : flags) {
        if (const KVAPI_RESULT r = GetModProperty(f.name, v); KvapiFailed(r))
            return r;
        *f.flag = v != 0;
    }
    m_RfPllKind = 0;
    if (const KVAPI_RESULT r = GetModProperty("MOD_HW_RFPLL", v); KvapiFailed(r))
        return r;
    m_RfPllKind = ModOutpRfPllKindOf(v);
    m_SymSampGen = 0;
    if (const KVAPI_RESULT r = GetModProperty("MOD_HW_SYM_SAMP_GEN", v); KvapiFailed(r))
        return r;
    m_SymSampGen = int32_t(v);
    if (const KVAPI_RESULT r = GetModProperty("MOD_LEVEL_HAS_VGA", v); KvapiFailed(r))
        return r;
    m_HasVga = v != 0;
    m_OneAttn = m_TwoAttn = m_ThreeAttn = false;
    if (const KVAPI_RESULT r = GetModProperty("MOD_LEVEL_NUM_ATTN", v); KvapiFailed(r))
        return r;
    // At most one of the three is true; a count such as 0 or 4 leaves them all false.
    m_OneAttn = v == 1;
    m_TwoAttn = v == 2;
    m_ThreeAttn = v == 3;
    m_ModPars.m_HwIqFormats = 1;
    if (const KVAPI_RESULT r = GetModProperty("MOD_HW_SAMP_PACKING", v); KvapiFailed(r))
        return r;
    m_ModPars.m_HwIqFormats = ModOutpIqFormatsOf(v);
    // On a 742 the control's mode decides these three, so this must follow the assignments from
    // capabilities, type and packing above.
    if (m_Kvu742 != nullptr) {
        m_ModPars.m_HwHasRollOff = m_Kvu742->HasRollOff();
        m_IqCapable = m_Kvu742->IsMode2Or3();
        m_ModPars.m_HwIqFormats = m_Kvu742->GetModeParam();
    }
    m_HasAdjLevel = Cap(CAP_ADJLVL);

    // Needs the control object in place, since ReadPropertyTable goes through it when there is no
    // HAL.
    ReadCompTables();

    m_FreqAbsMax = m_FreqAbsMin = m_FreqMax = m_FreqMin = 0;
    struct
    {
        int id;
        int32_t* to;
    } const limits[] = {{4, &m_FreqAbsMax},
                        {5, &m_FreqAbsMin},
                        {6, &m_FreqMax},
                        {7, &m_FreqMin},
                        {8, &m_ModPars.m_SampRateHwAbsMax},
                        {9, &m_ModPars.m_SampRateHwAbsMin},
                        {11, &m_ModPars.m_SampRateHwMax},
                        {12, &m_ModPars.m_SampRateHwMin}};
    // Every limit in this list is required; one failed read ends the attach.
    for (const auto& l : limits)
        if (const KVAPI_RESULT r = ReadPortLimit(l.id, *l.to); KvapiFailed(r))
            return r;

    // Remains -1 unless the link is of category 0 and the attribute can be read.
    m_ModPars.m_HwRateFigure = -1;
    int figure = -1;
    if (m_Link.m_Category == 0 && KvapiSucceeded(device->GetDeviceAttribute(19, &figure)))
        m_ModPars.m_HwRateFigure = figure;

    const struct
    {
        int id;
        int32_t* to;
    } more[] = {{13, &m_ModPars.m_SampRateSrcAbsMax}, {14, &m_ModPars.m_SampRateSrcAbsMin},
                {15, &m_ModPars.m_SampRateSrcMax},    {16, &m_ModPars.m_SampRateSrcMin},
                {1, &m_ModPars.m_LevelMax},           {2, &m_ModPars.m_LevelRange}};
    for (const auto& l : more)
        if (const KVAPI_RESULT r = ReadPortLimit(l.id, *l.to); KvapiFailed(r))
            return r;
    // Falls back to the ordinary level range, which the loop above must have read already.
    if (KvapiFailed(ReadPortLimit(21, m_ModPars.m_LevelRangeDigital)))
        m_ModPars.m_LevelRangeDigital = m_ModPars.m_LevelRange;
    if (const KVAPI_RESULT r = ReadPortLimit(3, m_ModPars.m_LevelStepSize); KvapiFailed(r))
        return r;

    // The internal clock is the default. It also stays in force when the port can take an external
    // clock but its selection cannot be read.
    m_RfClkSel = IOCONFIG_RFCLKINT;
    if (Cap(CAP_RFCLKEXT)) {
        int sel = -1;
        if (KvapiSucceeded(device->GetIoConfigValue(Port(), IOCONFIG_RFCLKSEL, &sel)))
            m_RfClkSel = sel;
    }

    if (m_HasAd9789 && Hal() != nullptr)
        m_Ad9789.Init(Hal(), nullptr, m_SymSampGen == 50622 ? 1 : 0);

    if (type == 5394 && Hal() != nullptr) {
        // The DAC is started when it reports its error state; then the modulator's select,
        // counter and control fields.
        m_Ad9129.SetHal(Hal());
        int state = 0;
        if (const KVAPI_RESULT r = m_Ad9129.GetStatus(state); KvapiFailed(r))
            return r;
        // A state of 0 skips Init, so a DAC that reports no error is not started again.
        if (state != 0)
            if (const KVAPI_RESULT r = m_Ad9129.Init(); KvapiFailed(r))
                return r;
        if (const KVAPI_RESULT r = Hal()->SetModReg84Hi(0, 0); KvapiFailed(r))
            return r;
        // Only a HAL that also implements IKvaHal has this counter; for others the step is skipped
        // without an error.
        if (auto* kva = dynamic_cast<IKvaHal*>(Hal()); kva != nullptr)
            if (const KVAPI_RESULT r = kva->ClearCounterRegister(); KvapiFailed(r))
                return r;
        if (const KVAPI_RESULT r = Hal()->SetModReg84Lo(16); KvapiFailed(r))
            return r;
    }

    if (const KVAPI_RESULT r = LoadFilterTables(); KvapiFailed(r))
        return r;
    // Starts at the lowest regular frequency, scaled by a million: a limit of 47 becomes
    // 47000000.0. The frequency limits must have been read by now.
    SetRfControl(double(m_FreqMin) * 1000000.0);
    SetRfMode(1);
    // Starts at the bottom of the level range: the highest level for the current settings minus
    // the range.
    m_ModPars.m_Data.m_OutputLevel = GetMaxOutputLevel(m_ModPars) - m_ModPars.m_LevelRange;
    SetSnr(0, 0);
    // clear alone would keep the allocation; shrink_to_fit asks for it to be released.
    m_TableBuf.clear();
    m_TableBuf.shrink_to_fit();
    return KVAPI_OK;
}

// A non-zero m_ModPath is a settled choice, with 1 meaning the engine. While it is 0 the answer
// follows the modulation parameters, and is false as long as no modulation type is set.
bool ModOutpChannel::OnEnginePath()
{
    if (m_ModPath != 0)
        return m_ModPath == 1;
    return m_ModPars.m_Data.IsModTypeSet() && m_ModPars.UsesSwModEngine(KvFraction(-1, 1));
}

// Accepts nothing but the RF clock selection, and only on ports with CAP_RFCLKEXT.
KVAPI_RESULT ModOutpChannel::SetIoConfig(int group, int value, int subValue, int64_t par0,
                                         int64_t par1)
{
    if (!Cap(CAP_RFCLKEXT) || group != IOCONFIG_RFCLKSEL)
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = NonIpOutpChannel::SetIoConfig(group, value, subValue, par0, par1);
        KvapiFailed(r))
        return r;
    // Updated after the base class has accepted the value, so a refused setting leaves the old
    // selection in place.
    m_RfClkSel = value;
    return KVAPI_OK;
}

// Clears at the hardware only, through the control object if there is one.
KVAPI_RESULT ModOutpChannel::HwClearFlags(int flags)
{
    if (m_ModControl)
        return m_ModControl->ClearFlags(flags);
    return NonIpOutpChannel::ClearFlags(flags);
}

// Clears both the engine's flags and the hardware's, whereas GetFlags reads the engine alone while
// it is open. The result is that of the hardware.
KVAPI_RESULT ModOutpChannel::ClearFlags(int flags)
{
    if (OnEnginePath() && m_SwMod.IsOpen())
        m_SwMod.ClearFlags(flags);
    return HwClearFlags(flags);
}

// The value is the control object's transfer size; channels without a control do not support the
// call.
KVAPI_RESULT ModOutpChannel::GetTxHalValue(int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_ModControl)
        return m_ModControl->GetTransferSize(*value);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT ModOutpChannel::GetFifoSize(int* bytes)
{
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    *bytes = 0;
    if (m_ModControl)
        return m_ModControl->GetFifoSize(*bytes);
    // A proxied channel that is not attached yet answers 0 with success instead of asking the base
    // class.
    if (HasCoreProxy() && !m_Attached)
        return KVAPI_OK;
    return NonIpOutpChannel::GetFifoSize(bytes);
}

KVAPI_RESULT ModOutpChannel::GetMaxFifoSize(int* bytes)
{
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    *bytes = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT ModOutpChannel::GetDefaultFifoSize(int* bytes)
{
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    const KVAPI_RESULT r = GetFifoSize(bytes);
    // The default is capped at 16 MiB: a 64 MiB FIFO gives 16777216, an 8 MiB one its full size.
    if (*bytes > 16777216)
        *bytes = 16777216;
    return r;
}

// Asks a single source, in the order engine, control object, base channel; flags of different
// sources are not combined.
KVAPI_RESULT ModOutpChannel::GetFlags(int* status, int* latched)
{
    if (status == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (OnEnginePath() && m_SwMod.IsOpen())
        return m_SwMod.GetFlags(*status, *latched);
    if (m_ModControl)
        return m_ModControl->GetFlags(*status, *latched);
    return NonIpOutpChannel::GetFlags(status, latched);
}

KVAPI_RESULT ModOutpChannel::HwSetFifoSize(int bytes)
{
    if (m_ModControl)
        return m_ModControl->SetFifoSize(bytes);
    if (HasCoreProxy() && !m_Attached)
        return KVAPI_OK;
    return NonIpOutpChannel::SetFifoSize(bytes);
}

KVAPI_RESULT ModOutpChannel::SetFifoSize(int bytes)
{
    // The size can change only while the channel is idle.
    if (!IsIdle())
        return KVAPI_E_IDLE;
    if (bytes == m_FifoSize)
        return KVAPI_OK;
    m_FifoSize = bytes;
    // On the engine path the size is just stored, and the hardware FIFO is not touched here.
    if (OnEnginePath())
        return KVAPI_OK;
    return HwSetFifoSize(bytes);
}

KVAPI_RESULT ModOutpChannel::SetTsRateRatio(int a, int b)
{
    // Channels with a control object refuse the ratio; the others leave it to the base class.
    if (m_ModControl)
        return KVAPI_E_NOT_SUPPORTED;
    return NonIpOutpChannel::SetTsRateRatio(a, b);
}

// Answers from the values Attach stored, without a hardware read. An unknown id leaves *value
// unchanged.
KVAPI_RESULT ModOutpChannel::GetModLimit(int id, int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    const ModPars& p = m_ModPars;
    switch (id) {
    case KVAPI_MODLIMIT_LEVEL_MAX: *value = p.m_LevelMax; return KVAPI_OK;
    case KVAPI_MODLIMIT_LEVEL_RANGE: *value = p.m_LevelRange; return KVAPI_OK;
    case KVAPI_MODLIMIT_LEVEL_STEP: *value = p.m_LevelStepSize; return KVAPI_OK;
    case KVAPI_MODLIMIT_FREQ_ABS_MAX: case KVAPI_MODLIMIT_FREQ_ABS_MIN:
    case KVAPI_MODLIMIT_FREQ_MAX: case KVAPI_MODLIMIT_FREQ_MIN: *value = FreqLimit(id); return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_HW_ABS_MAX: *value = p.m_SampRateHwAbsMax; return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_HW_ABS_MIN: *value = p.m_SampRateHwAbsMin; return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_HW_MAX: *value = p.m_SampRateHwMax; return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_HW_MIN: *value = p.m_SampRateHwMin; return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_SRC_ABS_MAX: *value = p.m_SampRateSrcAbsMax; return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_SRC_ABS_MIN: *value = p.m_SampRateSrcAbsMin; return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_SRC_MAX: *value = p.m_SampRateSrcMax; return KVAPI_OK;
    case KVAPI_MODLIMIT_SAMPRATE_SRC_MIN: *value = p.m_SampRateSrcMin; return KVAPI_OK;
    case KVAPI_MODLIMIT_LEVEL_RANGE_DIGITAL: *value = p.m_LevelRangeDigital; return KVAPI_OK;
    default: return KVAPI_E_NOT_SUPPORTED;
    }
}

// Only the highest level depends on the given parameters; other ids get the same answer as from
// GetModLimit, though invalid parameters are refused for them too.
KVAPI_RESULT ModOutpChannel::GetModLimitForPars(int id, const ModParsData& pars, int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = pars.CheckValidity(); KvapiFailed(r))
        return r;
    if (id != KVAPI_MODLIMIT_LEVEL_MAX)
        return GetModLimit(id, value);
    // Works on a temporary so the channel's own settings stay as they are. The hardware type,
    // subtype and highest level are copied in because pars holds only modulation settings.
    ModPars temp(pars);
    temp.m_HwTypeNumber = m_ModPars.m_HwTypeNumber;
    temp.m_HwSubType = m_ModPars.m_HwSubType;
    temp.m_LevelMax = m_ModPars.m_LevelMax;
    *value = GetMaxOutputLevel(temp);
    return KVAPI_OK;
}

} // namespace Kvapi
