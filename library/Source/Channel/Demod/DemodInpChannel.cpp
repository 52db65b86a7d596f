/*
 * Drives one demodulator input port through the HAL: tuning, modulation parameters, blind scans,
 * statistics, stream selection, I2C, LNB and reception. Attach has to run first, because it learns
 * the frequency limits and which hardware blocks exist, and later methods branch on those flags.
 * Requested parameters are validated, then ApplyDemodPars routes them to the software demodulator,
 * the I/Q chain or straight to the HAL, and m_CurrentPars records what was applied. Receive calls
 * prefer the software demodulator while it is active; many then try the L3 path before falling
 * back to the plain port.
 */
#include "Channel/Demod/DemodInpChannel.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "KvPar.h"
#include "KvScanProgress.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvTransmitter.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"

namespace Kvapi {

namespace {

constexpr int kClassicDemodType5248 = 5248;
constexpr int kClassicDemodPort5248 = 2;

// Singles out port 2 of type 5248. ReadPortProperties gives it built-in limits instead of reading
// properties, and Attach connects its demodulator service under port 0.
bool IsFixedLimitPort(int typeNumber, int port)
{
    return typeNumber == kClassicDemodType5248 && port == kClassicDemodPort5248;
}

} // namespace

DemodInpChannel::DemodInpChannel(int port) : NonIpInpChannel(port) {}

DemodInpChannel::~DemodInpChannel()
{
    // Its threads use the HAL: they end before the blocks are turned off.
    m_SwDemod.reset();
    m_L3.reset();
    // Hal() can be null here, for instance when the channel is destroyed without a successful
    // attach, so both uses below test it. The callback is cleared before the exclusive check
    // because a scan can be registered on a non-exclusive channel too, and its events carry a
    // pointer to this object.
    IKvHal* hal = Hal();
    if (hal != nullptr && m_ScanRegistered)
        hal->ClearBlindScanCallback();
    // Block registers are touched only by an exclusive owner. A shared channel leaves the hardware
    // as it is, since another user may still be running on it.
    if (hal == nullptr || !m_Exclusive)
        return;
    if (m_HasSrc)
        hal->SetSrcEnable(0);
    if (m_HasRpm)
        hal->SetRpmEnable(0);
    // The control bit that InitAdc sets last is cleared first here, before the two chip writes.
    if (m_HasAdc) {
        hal->SetAdcCtrlBit0(0);
        hal->AdcChipWrite(110, 0);
        hal->AdcChipWrite(99, 128);
    }
    if (m_HasRxLed)
        hal->RxLedControl(0);
}

// Brings the port up in dependent steps: base attach, properties, service connection, hardware
// blocks, then the software demodulator. A failing step returns its code at once and nothing is
// rolled back here; the destructor later turns blocks off by the m_Has flags, whether or not their
// initialisation was reached.
KVAPI_RESULT DemodInpChannel::Attach(Device* device, bool exclusive)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The IF ADC requirement is known from the port capabilities, so a shared request is refused
    // before the base class attaches. The other blocks become known only once the properties are
    // read, which is why their exclusive checks come later.
    if (device->GetPortCaps(Port()).Has(CAP_IFADC) && !exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (const KVAPI_RESULT r = NonIpInpChannel::Attach(device, exclusive); KvapiFailed(r))
        return r;
    IKvHal* hal = Hal();
    if (const KVAPI_RESULT r = ReadPortProperties(); KvapiFailed(r))
        return r;
    // No modulation has been applied yet. SetRxControl consults m_CurrentPars before starting
    // reception, so it must not hold a stale mode.
    m_CurrentPars.SetModType(KvDemodPars::NoParameters);

    // The service port is normally the channel's own port; the special port 2 of type 5248
    // connects as 0 instead.
    int servicePort = Port();
    if (IsFixedLimitPort(m_Link.m_TypeNumber, Port())) {
        servicePort = 0;
        // Looks at the last five digits of the serial number: one ending in 00999 gets the bit
        // set, one ending in 01000 does not.
        if (device->Serial() % 100000 < 1000)
            hal->SetRxReg4Bit25(1);
    }
    if (const KVAPI_RESULT r = hal->ConnectDemodService(device->Serial(), servicePort,
                                                        m_Link.m_TypeNumber);
        KvapiFailed(r))
        return r;

    if (m_HasRpm) {
        if (!m_Exclusive)
            return KVAPI_E_EXCL_MANDATORY;
        // The calibration table is loaded before the block is set up. ComputeRfLevel uses it to
        // correct raw levels for frequency and temperature.
        m_RfCal = std::make_unique<RfCalTable>();
        if (const KVAPI_RESULT r = m_RfCal->ReadFromVpd(device, 1); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = InitRpm(); KvapiFailed(r))
            return r;
    }
    if (m_HasAdc) {
        if (!m_Exclusive)
            return KVAPI_E_EXCL_MANDATORY;
        if (const KVAPI_RESULT r = InitAdc(); KvapiFailed(r))
            return r;
    }
    if (m_HasIqd) {
        if (!m_Exclusive)
            return KVAPI_E_EXCL_MANDATORY;
        // Filter tables are read once, here. CheckDemodPars and SelectLpf depend on them, and
        // InitBlocks does not reload them after a reset.
        if (const KVAPI_RESULT r = LoadLpfTables(); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = hal->SetIqdCtrlBit0(0); KvapiFailed(r))
            return r;
    }
    if (m_HasSrc) {
        if (!m_Exclusive)
            return KVAPI_E_EXCL_MANDATORY;
        if (const KVAPI_RESULT r = SetSrcRate(kDefaultSrcRate); KvapiFailed(r))
            return r;
    }
    if (HasIqdOrIfAdc()) {
        if (!m_Exclusive)
            return KVAPI_E_EXCL_MANDATORY;
        // Created after the blocks it draws on are initialised. With m_NoSwDemod set, m_SwDemod
        // stays null and SwActive() is false, so calls take the HAL or L3 route.
        if (m_NoSwDemod == 0)
            m_SwDemod = CreateHalSwDemod(hal, m_Link.m_TypeNumber);
    }
    if (m_HasRxLed)
        return hal->RxLedControl(1);
    return KVAPI_OK;
}

// Fills the limits in MHz and the block flags. A limit that cannot be read fails the whole call,
// whereas a block that cannot be read merely counts as absent.
KVAPI_RESULT DemodInpChannel::ReadPortProperties()
{
    IKvHal* hal = Hal();
    KvHalPropKey key;
    key.m_Port = Port();
    if (IsFixedLimitPort(m_Link.m_TypeNumber, Port())) {
        m_FreqAbsMax = m_FreqMax = 860;
        m_FreqAbsMin = m_FreqMin = 50;
    } else {
        const std::pair<const char*, int*> limits[] = {{"MOD_FREQ_ABSMAX", &m_FreqAbsMax},
                                                       {"MOD_FREQ_ABSMIN", &m_FreqAbsMin},
                                                       {"MOD_FREQ_MAX", &m_FreqMax},
                                                       {"MOD_FREQ_MIN", &m_FreqMin}};
        for (const auto& [name, out] : limits) {
            int64_t value = 0;
            if (const KVAPI_RESULT r = hal->GetPropertyValue(name, key, 0, &value);
                KvapiFailed(r))
                return r;
            *out = int(value);
        }
    }
    const std::pair<const char*, bool*> blocks[] = {{"ADC", &m_HasAdc},     {"IQD", &m_HasIqd},
                                                    {"RPM", &m_HasRpm},     {"RXLED", &m_HasRxLed},
                                                    {"SRC", &m_HasSrc},     {"I2C", &m_HasI2c}};
    // Presence is judged by whether the lookup of, say, "REGISTERS_ADC" succeeds; the value it
    // returns is discarded. These flags then steer Attach, InitBlocks, the destructor and the
    // statistics code.
    for (const auto& [block, flag] : blocks) {
        char name[32];
        std::snprintf(name, sizeof name, "REGISTERS_%s", block);
        int64_t value = 0;
        *flag = !KvapiFailed(hal->GetPropertyValue(name, key, 0, &value));
    }
    return KVAPI_OK;
}

// Writes three fields, then disables the block under the I2C lock. It is used both by Attach and
// by InitBlocks after a mode 1 reset, so it repeats the exclusive check itself.
KVAPI_RESULT DemodInpChannel::InitRpm()
{
    IKvHal* hal = Hal();
    if (!m_Exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (const KVAPI_RESULT r = hal->SetRpmField16(6); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->SetRpmField20(4); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->SetRpmField24(7); KvapiFailed(r))
        return r;
    // The lock covers only the enable write. From here on, each exit must release it, including
    // the failure branch below, or later I2C users would be kept out.
    if (const KVAPI_RESULT r = hal->I2cLock(10); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->SetRpmEnable(0); KvapiFailed(r)) {
        hal->I2cUnlock();
        return r;
    }
    // A failing unlock is reported as the result of the whole initialisation.
    return hal->I2cUnlock();
}

KVAPI_RESULT DemodInpChannel::InitAdc()
{
    IKvHal* hal = Hal();
    if (!m_Exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    // The order matters: register 110 is pulsed 1 then 0 first, the parameters follow, and control
    // bit 0 is set only after all of them are in place. Building the array runs nothing; each
    // write happens when the loop calls it, so the first failure stops the remaining ones.
    const std::function<KVAPI_RESULT()> steps[] = {
        [hal] { return hal->AdcChipWrite(110, 1); },
        [hal] { return hal->AdcChipWrite(110, 0); },
        [hal] { return hal->AdcChipWrite(104, 14); },
        [hal] { return hal->SetAdcCtrlBit8(0); },
        [hal] { return hal->SetAdcParam24(22000); },
        [hal] { return hal->SetAdcParam20(0x7FFF); },
        [hal] { return hal->SetAdcParam12Lo(15); },
        [hal] { return hal->SetAdcParam12Hi(1); },
        [hal] { return hal->SetAdcParam16(400000); },
        [hal] { return hal->SetAdcParam32(25); },
        [hal] { return hal->SetAdcParam40(28); },
        [hal] { return hal->SetAdcCtrlBit4(1); },
        [hal] { return hal->SetAdcCtrlBit12(1); },
        [hal] { return hal->SetAdcCtrlBit0(1); },
    };
    for (const auto& step : steps)
        if (const KVAPI_RESULT r = step(); KvapiFailed(r))
            return r;
    return KVAPI_OK;
}

// Puts the blocks back to the settings Attach gave them, for Reset with mode 1. It leaves out what
// survives in this object, namely the calibration and filter tables. SetSrcRate replaces any rate
// set by an earlier ApplyDemodPars with kDefaultSrcRate.
KVAPI_RESULT DemodInpChannel::InitBlocks()
{
    IKvHal* hal = Hal();
    if (m_HasRpm)
        if (const KVAPI_RESULT r = InitRpm(); KvapiFailed(r))
            return r;
    if (m_HasAdc)
        if (const KVAPI_RESULT r = InitAdc(); KvapiFailed(r))
            return r;
    if (m_HasIqd) {
        if (!m_Exclusive)
            return KVAPI_E_EXCL_MANDATORY;
        if (const KVAPI_RESULT r = hal->SetIqdCtrlBit0(0); KvapiFailed(r))
            return r;
    }
    if (m_HasSrc) {
        if (!m_Exclusive)
            return KVAPI_E_EXCL_MANDATORY;
        if (const KVAPI_RESULT r = SetSrcRate(kDefaultSrcRate); KvapiFailed(r))
            return r;
    }
    if (m_HasRxLed)
        return hal->RxLedControl(1);
    return KVAPI_OK;
}

// Reads a property table of unknown length in at most two calls. The first offers room for one
// row; if that is too small, the HAL reports the needed count and the second call offers exactly
// that many. On success rows holds just the rows delivered, possibly none.
KVAPI_RESULT DemodInpChannel::ReadPropertyTable(const char* name,
                                                std::vector<KvTableEntry>* rows)
{
    KvHalPropKey key;
    key.m_Port = Port();
    rows->assign(1, KvTableEntry{});
    int count = 0;
    KVAPI_RESULT r = Hal()->GetTableProperty(key, name, 1, rows->data(), &count);
    if (r == KVAPI_E_BUF_TOO_SMALL) {
        // One row was already offered, so a needed count of 1 or less contradicts the error. The
        // upper bound of 4096 keeps a bad count from causing a huge allocation.
        if (count <= 1 || count > 4096)
            return KVAPI_E_INTERNAL;
        rows->assign(size_t(count), KvTableEntry{});
        r = Hal()->GetTableProperty(key, name, count, rows->data(), &count);
    }
    if (KvapiFailed(r))
        return r;
    // The count comes from outside, so it is checked against the buffer before resize; a larger
    // value would otherwise append empty rows that look like real data.
    if (count < 0 || size_t(count) > rows->size())
        return KVAPI_E_INTERNAL;
    rows->resize(size_t(count));
    return r;
}

// Builds m_Lpf from two levels of tables: one scale table lists the bandwidths, and each bandwidth
// names its own coefficient table. Clearing first keeps a repeated load from duplicating entries.
KVAPI_RESULT DemodInpChannel::LoadLpfTables()
{
    m_Lpf.clear();
    std::vector<KvTableEntry> scales;
    if (const KVAPI_RESULT r = ReadPropertyTable("DEMOD_LPF_SCALEFACTOR", &scales); KvapiFailed(r))
        return r;
    for (const KvTableEntry& row : scales) {
        LpfEntry entry;
        // Word 0 is the bandwidth in Hz and word 2 the scale; coefficient rows carry their value
        // in word 2 as well.
        entry.m_Bandwidth = row.m_word[0];
        entry.m_Scale = row.m_word[2];
        char name[48];
        // The bandwidth forms the property name, so a row with 8000000 leads to
        // "DEMOD_LPF_8000000HZ".
        std::snprintf(name, sizeof name, "DEMOD_LPF_%dHZ", entry.m_Bandwidth);
        std::vector<KvTableEntry> coefs;
        if (const KVAPI_RESULT r = ReadPropertyTable(name, &coefs); KvapiFailed(r))
            return r;
        for (const KvTableEntry& c : coefs)
            entry.m_Coefs.push_back(c.m_word[2]);
        m_Lpf.push_back(std::move(entry));
    }
    return KVAPI_OK;
}

// Programs the rate block with round(rate * 2^31 / kBlockClockHz), so a rate equal to the clock
// gives 2^31 and half the clock gives 2^30. A rate of 0 yields 0 and is refused as invalid.
KVAPI_RESULT DemodInpChannel::SetSrcRate(int64_t rate)
{
    if (rate < 0)
        return KVAPI_E_INVALID_RATE;
    // The quotient is computed with one extra bit; adding 1 and halving then rounds to the nearest
    // step instead of truncating.
    const uint64_t q = uint64_t(rate) * (uint64_t(1) << 32) / uint64_t(kBlockClockHz);
    const uint64_t r = (q + 1) / 2;
    // At twice the block clock the result is 2^32, which no longer fits the 32-bit parameter. This
    // one value selects a bypass instead: the parameter is zeroed and the block switched off.
    if (r == (uint64_t(1) << 32)) {
        if (const KVAPI_RESULT res = Hal()->SetSrcParam16(0); KvapiFailed(res))
            return res;
        return Hal()->SetSrcEnable(0);
    }
    if (r < 1 || r > 0xFFFFFFFFu)
        return KVAPI_E_INVALID_RATE;
    // The parameter is passed as an int holding the same 32 bits, so words from 0x80000000 upwards
    // travel as negative numbers. It is written before the block is enabled, so the block does not
    // start on an old ratio.
    if (const KVAPI_RESULT res = Hal()->SetSrcParam16(int(uint32_t(r))); KvapiFailed(res))
        return res;
    return Hal()->SetSrcEnable(1);
}

// Programs the mixer with round(hz * 2^17 / kBlockClockHz); a quarter of the clock gives 32768.
// Frequencies that round to 0, or that need more than 18 bits, are refused.
KVAPI_RESULT DemodInpChannel::SetIqdNco(int64_t hz)
{
    // Bounds hz so that the multiplication by 2^18 cannot overflow. Negative values stop here too,
    // which catches a tuner word still at its -1 preset.
    if (hz < 0 || hz > std::numeric_limits<int64_t>::max() / (int64_t(1) << 18))
        return KVAPI_E_INVALID_RATE;
    const int64_t q = hz * (int64_t(1) << 18) / kBlockClockHz;
    const int64_t w = (q + 1) / 2;
    if (w < 1 || w > 0x3FFFF)
        return KVAPI_E_INVALID_RATE;
    return Hal()->SetIqdParam4(int(w));
}

// Maps indices 4 to 7 to the limits found at attach, in MHz. Another index is reported as not
// supported and leaves *mhz unchanged.
KVAPI_RESULT DemodInpChannel::GetFrequencyLimit(int index, int* mhz)
{
    if (mhz == nullptr)
        return KVAPI_E_INVALID_ARG;
    switch (index) {
    case 4: *mhz = m_FreqAbsMax; return KVAPI_OK;
    case 5: *mhz = m_FreqAbsMin; return KVAPI_OK;
    case 6: *mhz = m_FreqMax; return KVAPI_OK;
    case 7: *mhz = m_FreqMin; return KVAPI_OK;
    default: return KVAPI_E_NOT_SUPPORTED;
    }
}

// Tests against the absolute limits, not m_FreqMin and m_FreqMax, with both ends included: limits
// of 50 and 860 accept 50000000 up to 860000000 Hz.
KVAPI_RESULT DemodInpChannel::CheckFrequency(int64_t hz) const
{
    // The limits are widened to 64 bits before scaling, because a limit of 2150 MHz would already
    // overflow a 32-bit int once expressed in Hz.
    if (hz < int64_t(m_FreqAbsMin) * 1000000 || hz > int64_t(m_FreqAbsMax) * 1000000)
        return KVAPI_E_INVALID_FREQ;
    return KVAPI_OK;
}

// Maps the modulation type to the receive capability it needs. QAM is decided by annex instead of
// type, so it is handled before the switch. An unlisted type counts as unsupported.
bool DemodInpChannel::IsModTypeSupported(const KvDemodPars& pars) const
{
    const KvCaps& caps = m_Link.m_Caps;
    const int type = pars.GetModType();
    if (pars.IsQam()) {
        switch (pars.GetQamPars()->m_Annex) {
        case 1: return caps.Has(CAP_RX_QAMC);
        case 2: return caps.Has(CAP_RX_QAMA);
        case 3: return caps.Has(CAP_RX_QAMB);
        default: return false;
        }
    }
    switch (type) {
    case 0: return caps.Has(CAP_RX_DVBS);
    case 9: return caps.Has(CAP_RX_DVBT);
    case 10: return caps.Has(CAP_RX_ATSC);
    case 11:
    case 51: return caps.Has(CAP_RX_DVBT2);
    case 12: return caps.Has(CAP_RX_ISDBT);
    case 15:
    case 16: return caps.Has(CAP_RX_IQ);
    case 32:
    case 33:
    case 34:
    case 35:
    case 37: return caps.Has(CAP_RX_DVBS2);
    case 52: return caps.Has(CAP_RX_DVBC2);
    case 53: return caps.Has(CAP_RX_DAB);
    case 69:
    case 72: return caps.Has(CAP_RX_ATSC3);
    // The alias has no capability of its own; CheckDemodPars has already demanded the IQD block
    // and a valid bandwidth for it.
    case KvDemodPars::IqAlias: return true;
    default: return false;
    }
}

// Checks that the parameters are consistent in themselves and that this port's I/Q hardware can
// carry them. It does not look at modulation capabilities, so callers pair it with
// IsModTypeSupported.
KVAPI_RESULT DemodInpChannel::CheckDemodPars(const KvDemodPars& pars) const
{
    if (const KVAPI_RESULT r = pars.CheckValidity(); KvapiFailed(r))
        return r;
    const int type = pars.GetModType();
    if (type == 15 || type == KvDemodPars::IqAlias) {
        if (!m_HasIqd)
            return KVAPI_E_NOT_SUPPORTED;
        const int bw = pars.GetIqPars()->m_Bandwidth;
        bool listed = false;
        for (int allowed : {1700000, 5000000, 6000000, 7000000, 8000000, 10000000})
            listed = listed || bw == allowed;
        // A bandwidth must pass two tests: it is one of the fixed values above, and a filter for
        // it was loaded at attach. This way SelectLpf is not reached with a width that has no
        // table entry.
        bool inTable = false;
        for (const LpfEntry& e : m_Lpf)
            inTable = inTable || e.m_Bandwidth == bw;
        if (!listed || !inTable)
            return KVAPI_E_INVALID_BANDWIDTH;
    } else if (type == 16 && !m_HasIqd) {
        return KVAPI_E_NOT_SUPPORTED;
    }
    return KVAPI_OK;
}

// Loads the filter whose bandwidth matches exactly, scale first and then coefficients. An entry
// without coefficients is passed over, so it ends in KVAPI_E_INVALID_BANDWIDTH just like a missing
// one.
KVAPI_RESULT DemodInpChannel::SelectLpf(int bandwidth)
{
    if (!m_HasIqd)
        return KVAPI_E_NOT_SUPPORTED;
    for (const LpfEntry& e : m_Lpf) {
        if (e.m_Bandwidth != bandwidth || e.m_Coefs.empty())
            continue;
        if (const KVAPI_RESULT r = Hal()->SetIqdParam8(e.m_Scale); KvapiFailed(r))
            return r;
        return Hal()->LoadIqdCoefs(e.m_Coefs.data(), int(e.m_Coefs.size()));
    }
    return KVAPI_E_INVALID_BANDWIDTH;
}

// A frequency of -1 means "keep the current one": SetDemodPars passes it down to change the
// parameters alone, while the Tune methods pass a checked frequency.
KVAPI_RESULT DemodInpChannel::SetOrTune(int64_t hz, const KvDemodPars& pars)
{
    if (hz == -1)
        return Hal()->SetDemodPars(pars);
    return Hal()->TuneWithPars(hz, pars);
}

// The switch behind nearly every routing decision here. Owning a software demodulator is not
// enough; it must also be active, which ApplyDemodPars ends with StopDemod when a mode needs the
// hardware.
bool DemodInpChannel::SwActive() const
{
    return m_SwDemod != nullptr && m_SwDemod->IsSwDemodActive();
}

namespace {

// The I/Q bandwidth of a QAM signal from its occupied width.
KVAPI_RESULT DemodQamBandwidth(const KvDemodPars& pars, int* bandwidth)
{
    // Multiplies the symbol rate by an annex-dependent factor and takes the first listed bandwidth
    // above the result. For annex 2 at 6900000 symbols/s the width is 7935000, so 8 MHz is chosen.
    const KvDemodQamPars& q = *pars.GetQamPars();
    // The width is derived from the symbol rate, so a rate of -1 cannot be used here and is
    // refused.
    if (q.m_SymRate == -1)
        return KVAPI_E_INVALID_SYMRATE;
    double factor = 0;
    switch (q.m_Annex) {
    case 1: factor = 1.13; break;
    case 2: factor = 1.15; break;
    case 3: factor = pars.GetModType() == 6 ? 1.18 : 1.12; break;
    default: return KVAPI_E_INVALID_MODPARS;
    }
    const double width = double(q.m_SymRate) * factor;
    // The limits from 5 MHz upwards sit slightly above the nominal width so that near misses stay
    // in the channel. For annex 3 with factor 1.12, 5360537 symbols/s gives about 6003801, which
    // still selects 6 MHz.
    if (width < 1700000)
        *bandwidth = 1700000;
    else if (width < 5010000)
        *bandwidth = 5000000;
    else if (width < 6010000)
        *bandwidth = 6000000;
    else if (width < 7010000)
        *bandwidth = 7000000;
    else if (width < 8010000)
        *bandwidth = 8000000;
    else if (width < 10100000)
        *bandwidth = 10000000;
    else
        return KVAPI_E_INVALID_MODPARS;
    return KVAPI_OK;
}

// The OFDM rows: bandwidth code -> I/Q bandwidth and sample rate.
struct DemodOfdmRate
{
    int code;
    int bandwidth;
    double sampleRate;
};

// The sample rates are 8/7 of the bandwidth, for example 8 MHz * 8/7 = 9142857.14. The 1.7 MHz row
// in the next table differs: it is four times 131/71 MHz.
constexpr DemodOfdmRate kDemodDvbTRates[] = {{1, 5000000, 5714285.714285715},
                                             {2, 6000000, 6857142.857142857},
                                             {3, 7000000, 8000000},
                                             {4, 8000000, 9142857.142857144}};
constexpr DemodOfdmRate kDemodDvbT2Rates[] = {{0, 1700000, 7380281.690140845},
                                              {1, 5000000, 5714285.714285715},
                                              {2, 6000000, 6857142.857142857},
                                              {3, 7000000, 8000000},
                                              {4, 8000000, 9142857.142857144},
                                              {5, 10000000, 11428571.42857143}};

// Looks a code up in either table; the array reference lets the compiler supply the row count. The
// outputs are written only on a match, so the caller has to test the result before using them.
template <size_t N>
bool DemodFindRate(const DemodOfdmRate (&rows)[N], int code, int* bandwidth, double* rate)
{
    for (const DemodOfdmRate& row : rows)
        if (row.code == code) {
            *bandwidth = row.bandwidth;
            *rate = row.sampleRate;
            return true;
        }
    return false;
}

} // namespace

// Translates modulation parameters into what the receive chain needs: filter bandwidth, sample
// rate and the rate handed to the tuner. It touches no hardware. The front-end rate keeps its
// default of 10000000 except for type 69, whose table replaces it.
KVAPI_RESULT DemodInpChannel::SwFrontEnd(const KvDemodPars& pars, int* bandwidth,
                                         double* sampleRate, int* frontEndRate)
{
    *frontEndRate = 10000000;
    const int type = pars.GetModType();
    if (pars.IsQam()) {
        // QAM samples at 4/3 of the chosen channel bandwidth, not of the signal's own width: an 8
        // MHz channel gives about 10666667 samples/s.
        if (const KVAPI_RESULT r = DemodQamBandwidth(pars, bandwidth); KvapiFailed(r))
            return r;
        *sampleRate = *bandwidth * 4.0 / 3.0;
        return KVAPI_OK;
    }
    switch (type) {
    case 10:
        *bandwidth = 6000000;
        *sampleRate = 7174825;
        return KVAPI_OK;
    case 69: {
        static constexpr int kBw[] = {6000000, 7000000, 8000000};
        static constexpr double kRate[] = {6912000, 8064000, 9216000};
        static constexpr int kFrontEnd[] = {8000000, 10000000, 10000000};
        // The code indexes all three arrays, so the range check must come first. Code 0 yields 6
        // MHz, 6912000 samples/s and a front-end rate of 8000000.
        const int code = pars.GetAtsc3Pars()->m_Bandwidth;
        if (code < 0 || code > 2)
            return KVAPI_E_INVALID_MODPARS;
        *bandwidth = kBw[code];
        *sampleRate = kRate[code];
        *frontEndRate = kFrontEnd[code];
        return KVAPI_OK;
    }
    case 53:
        *bandwidth = 1700000;
        *sampleRate = 7380281.690140845;
        return KVAPI_OK;
    case 52: {
        const int code = pars.GetDvbC2Pars()->m_Bandwidth;
        if (code == 6) {
            *bandwidth = 6000000;
            *sampleRate = 6857142.857142857;
        } else if (code == 8) {
            *bandwidth = 8000000;
            *sampleRate = 9142857.142857144;
        } else {
            return KVAPI_E_INVALID_MODPARS;
        }
        return KVAPI_OK;
    }
    case 0: {
        // The occupied width is taken as 1.35 times the symbol rate: 27500000 symbols/s gives
        // 37125000 Hz and 49500000 samples/s. An unset rate of -1 makes the width negative and is
        // refused.
        const double width = double(pars.GetDvbSPars()->m_SymRate) * 1.35;
        if (width < 0)
            return KVAPI_E_INVALID_MODPARS;
        *bandwidth = int(width);
        *sampleRate = *bandwidth * 4.0 / 3.0;
        return KVAPI_OK;
    }
    case 9:
        return DemodFindRate(kDemodDvbTRates, pars.GetDvbTPars()->m_Bandwidth, bandwidth,
                             sampleRate)
                   ? KVAPI_OK
                   : KVAPI_E_INVALID_MODPARS;
    case 11:
        return DemodFindRate(kDemodDvbT2Rates, pars.GetDvbT2Pars()->m_Bandwidth, bandwidth,
                             sampleRate)
                   ? KVAPI_OK
                   : KVAPI_E_INVALID_MODPARS;
    case 12: {
        const int code = pars.GetIsdbtPars()->m_Bandwidth;
        // Only these four codes are accepted; divided by 16 they become codes 1 to 4 of the DVB-T
        // table, so 32 selects the 6 MHz row. That is why the lookup result need not be tested.
        if (code != 16 && code != 32 && code != 48 && code != 64)
            return KVAPI_E_INVALID_MODPARS;
        DemodFindRate(kDemodDvbTRates, code / 16, bandwidth, sampleRate);
        return KVAPI_OK;
    }
    default:
        return KVAPI_E_INVALID_MODE;
    }
}

// Connects SwFrontEnd's figures to SetSwFrontEnd, which runs the hardware steps and calls back for
// the two that belong to the software demodulator. The lambdas capture by reference, which holds
// because SetSwFrontEnd calls them before it returns and does not keep them.
KVAPI_RESULT DemodInpChannel::ApplySwPars(int64_t hz, const KvDemodPars& pars)
{
    int bandwidth = 0, frontEnd = 0;
    double rate = 0;
    if (const KVAPI_RESULT r = SwFrontEnd(pars, &bandwidth, &rate, &frontEnd); KvapiFailed(r))
        return r;
    return SetSwFrontEnd(
        hz, bandwidth, rate, frontEnd, [&](int64_t f) { return m_SwDemod->Tune(f); },
        [&](bool realIf, double ifFreq, double fs, int32_t div) {
            return m_SwDemod->SetDemodControl(pars, realIf, ifFreq, fs, div);
        });
}

// Prepares the hardware to deliver samples and starts the demodulator last, once the sample stream
// has its final format. Ports with an IQD block get filtered I/Q at the requested rate; ports with
// only an IF ADC get a fixed-rate real IF signal.
KVAPI_RESULT DemodInpChannel::SetSwFrontEnd(int64_t hz, int bandwidth, double rate, int frontEnd,
                                            const std::function<KVAPI_RESULT(int64_t)>& tune,
                                            const std::function<KVAPI_RESULT(bool, double, double, int32_t)>& start)
{
    IKvHal* hal = Hal();
    if (m_HasIqd) {
        // The HAL sees plain I/Q reception in both directions of this path; the real modulation is
        // known only to the software demodulator.
        KvDemodPars iq;
        iq.SetModType(15);
        *iq.GetIqPars() = KvDemodIqPars{bandwidth, 0, int(rate)};
        if (hz != -1)
            if (const KVAPI_RESULT r = tune(hz); KvapiFailed(r))
                return r;
        if (const KVAPI_RESULT r = SetOrTune(hz, iq); KvapiFailed(r))
            return r;
        // The words go both ways. All start at -1, the first two are filled in as the request, and
        // after the call word 2 holds the tuner's IF, which the mixer must match.
        KvDemodSvcConfig tuner;
        for (int32_t& w : tuner.m_Words)
            w = -1;
        tuner.m_Words[0] = 4;
        tuner.m_Words[1] = frontEnd;
        if (const KVAPI_RESULT r = hal->SetDemodSvcConfig(&tuner); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SetIqdNco(tuner.m_Words[2]); KvapiFailed(r))
            return r;
        // The rate block takes whole samples per second, so 9142857.14 is programmed as 9142857,
        // while the demodulator below is given the unrounded double.
        if (const KVAPI_RESULT r = SetSrcRate(int64_t(rate)); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SelectLpf(bandwidth); KvapiFailed(r))
            return r;
        return start(false, 0, rate, int32_t(rate));
    }
    if (!m_Link.m_Caps.Has(CAP_IFADC))
        return KVAPI_E_NOT_SUPPORTED;
    int word = 0;
    // The lowest hex digit follows the codes of kDemodDvbTRates: 1 for 5 MHz up to 4 for 8 MHz. A
    // 1.7 MHz signal shares the 5 MHz word, and 10 MHz has none and is refused.
    switch (bandwidth) {
    case 1700000:
    case 5000000: word = 0xFFFF1; break;
    case 6000000: word = 0xFFFF2; break;
    case 7000000: word = 0xFFFF3; break;
    case 8000000: word = 0xFFFF4; break;
    default: return KVAPI_E_INVALID_BANDWIDTH;
    }
    if (const KVAPI_RESULT r = hal->SetRxIfAdcClock(kDefaultSrcRate); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->SetDemodControl(9, 15, word, -1); KvapiFailed(r))
        return r;
    // Here the samples arrive at the ADC clock itself, so the demodulator is told kDefaultSrcRate
    // instead of the rate derived from the modulation.
    return start(true, 5127117, kDefaultSrcRate, kDefaultSrcRate);
}

// The common end of all parameter changes on checked input. It picks one of four routes: software
// demodulator, direct I/Q, I/Q with explicit tuner settings, or the HAL alone. m_CurrentPars
// changes only after the chosen route has succeeded throughout.
KVAPI_RESULT DemodInpChannel::ApplyDemodPars(int64_t hz, const KvDemodPars& pars)
{
    IKvHal* hal = Hal();
    const int type = pars.GetModType();
    // A running software demodulator is stopped before a mode it does not handle is applied.
    // Otherwise SwActive() would stay true and reads, flags and statistics would keep going to it.
    if (SwActive() && !m_SwDemod->IsSwDemodType(pars))
        if (const KVAPI_RESULT r = m_SwDemod->StopDemod(); KvapiFailed(r))
            return r;
    if (m_SwDemod != nullptr && m_SwDemod->IsSwDemodType(pars)) {
        if (const KVAPI_RESULT r = ApplySwPars(hz, pars); KvapiFailed(r))
            return r;
    } else if (type == KVAPI_MOD_IQDIRECT || type == KvDemodPars::IqAlias) {
        const KvDemodIqPars& iq = *pars.GetIqPars();
        if (const KVAPI_RESULT r = SetOrTune(hz, pars); KvapiFailed(r))
            return r;
        KvDemodSvcConfig tuner;
        for (int32_t& w : tuner.m_Words)
            w = -1;
        // The I/Q type chooses how the tuner is asked: with a non-zero type word 0 is 1 and the
        // signal's own bandwidth is requested, otherwise the pair is 4 and 10000000, as
        // SetSwFrontEnd also uses by default.
        tuner.m_Words[0] = iq.m_IqType != 0 ? 1 : 4;
        tuner.m_Words[1] = iq.m_IqType != 0 ? iq.m_Bandwidth : 10000000;
        if (const KVAPI_RESULT r = hal->SetDemodSvcConfig(&tuner); KvapiFailed(r))
            return r;
        // Word 2 was preset to -1 and is now the tuner's answer. The mixer can therefore be set
        // only after the tuner configuration, and an unanswered word fails as an invalid rate.
        if (const KVAPI_RESULT r = SetIqdNco(tuner.m_Words[2]); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SetSrcRate(iq.m_SampleRate); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SelectLpf(iq.m_Bandwidth); KvapiFailed(r))
            return r;
    } else if (type == KVAPI_MOD_IQ_TUNER) {
        if (!m_HasIqd)
            return KVAPI_E_NOT_SUPPORTED;
        // Works on a copy because the tuner may adjust the settings; the caller's object stays as
        // it was, and the copy becomes m_CurrentPars.
        KvDemodPars applied(pars);
        KvDemodIqTunerPars& t = *applied.GetIqTunerPars();
        if (const KVAPI_RESULT r = SetOrTune(hz, applied); KvapiFailed(r))
            return r;
        KvDemodSvcConfig tuner;
        // The position in this array is the word index, and the read-back array below must keep
        // the same order, or settings would be stored in the wrong fields.
        const int32_t settings[9] = {t.m_TunerStd,  t.m_TunerBandwidth, t.m_IfFrequency,
                                     t.m_LpfCutOff, t.m_LpfOffset,      t.m_HighPass,
                                     t.m_DcNotch,   t.m_IfNotch,        t.m_IfNotch2};
        for (int i = 0; i < 9; i++)
            tuner.m_Words[i] = settings[i];
        if (const KVAPI_RESULT r = hal->SetDemodSvcConfig(&tuner); KvapiFailed(r))
            return r;
        int32_t* back[9] = {&t.m_TunerStd,  &t.m_TunerBandwidth, &t.m_IfFrequency,
                            &t.m_LpfCutOff, &t.m_LpfOffset,      &t.m_HighPass,
                            &t.m_DcNotch,   &t.m_IfNotch,        &t.m_IfNotch2};
        for (int i = 0; i < 9; i++)
            *back[i] = tuner.m_Words[i];
        // A non-negative m_IqFrequency overrides the mixer frequency; a negative one means the IF
        // just read back from the tuner is used.
        const int64_t mixer = t.m_IqFrequency >= 0 ? t.m_IqFrequency : t.m_IfFrequency;
        if (const KVAPI_RESULT r = SetIqdNco(mixer); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SetSrcRate(t.m_SampleRate); KvapiFailed(r))
            return r;
        // Scales the factor so that 1.0 becomes 65535, rounding to nearest; 0.5 gives 32768.
        if (const KVAPI_RESULT r = hal->SetIqdParam8(int(std::floor(t.m_ScaleFactor * 65535 + 0.5)));
            KvapiFailed(r))
            return r;
        // Coefficients become 18-bit two's complement words with 1.0 as 131071. For -0.5 the
        // rounded value is -65535, and the mask turns it into 196609.
        std::vector<int> coefs;
        coefs.reserve(t.m_FilterCoefs.size());
        for (const KvDemodFilterCoef& c : t.m_FilterCoefs)
            coefs.push_back(int(int64_t(std::floor(131071 * c.m_Coef + 0.5)) & 0x3FFFF));
        if (const KVAPI_RESULT r = hal->LoadIqdCoefs(coefs.data(), int(coefs.size()));
            KvapiFailed(r))
            return r;
        m_CurrentPars = applied;
        return KVAPI_OK;
    } else {
        if (const KVAPI_RESULT r = SetOrTune(hz, pars); KvapiFailed(r))
            return r;
    }
    m_CurrentPars = pars;
    return KVAPI_OK;
}

// Converts the legacy type and three-parameter form into KvDemodPars. Ports with I/Q or IF ADC
// hardware need the full route and go through SetDemodPars, which does the checks; other ports
// pass the raw numbers on to the HAL after the same checks.
KVAPI_RESULT DemodInpChannel::SetDemodControl(int modType, int par0, int par1, int par2)
{
    KvDemodPars pars;
    if (const KVAPI_RESULT r = pars.SetModControl(modType, par0, par1, par2); KvapiFailed(r))
        return r;
    if (HasIqdOrIfAdc())
        return SetDemodPars(&pars);
    if (const KVAPI_RESULT r = CheckDemodPars(pars); KvapiFailed(r))
        return r;
    if (!IsModTypeSupported(pars))
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = Hal()->SetDemodControl(modType, par0, par1, par2); KvapiFailed(r))
        return r;
    m_CurrentPars = pars;
    return KVAPI_OK;
}

// Changes the parameters without retuning. Validity is checked before support, so malformed
// parameters report their own error rather than KVAPI_E_NOT_SUPPORTED.
KVAPI_RESULT DemodInpChannel::SetDemodPars(const KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CheckDemodPars(*pars); KvapiFailed(r))
        return r;
    if (!IsModTypeSupported(*pars))
        return KVAPI_E_NOT_SUPPORTED;
    return ApplyDemodPars(-1, *pars);
}

// Tunes with the legacy parameter form, choosing its route as SetDemodControl does. On the
// delegating branch the frequency check is left to the other overload, so a conversion error is
// reported there before a frequency error.
KVAPI_RESULT DemodInpChannel::Tune(int64_t hz, int modType, int par0, int par1, int par2)
{
    KvDemodPars pars;
    if (HasIqdOrIfAdc()) {
        if (const KVAPI_RESULT r = pars.SetModControl(modType, par0, par1, par2); KvapiFailed(r))
            return r;
        return Tune(hz, &pars);
    }
    if (const KVAPI_RESULT r = CheckFrequency(hz); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = pars.SetModControl(modType, par0, par1, par2); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = CheckDemodPars(pars); KvapiFailed(r))
        return r;
    if (!IsModTypeSupported(pars))
        return KVAPI_E_NOT_SUPPORTED;
    if (const KVAPI_RESULT r = Hal()->Tune(hz, modType, par0, par1, par2); KvapiFailed(r))
        return r;
    m_CurrentPars = pars;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::Tune(int64_t hz, const KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // With a non-negative lower limit this also refuses -1, so a tune request cannot be taken for
    // the "keep the frequency" marker in SetOrTune.
    if (const KVAPI_RESULT r = CheckFrequency(hz); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = CheckDemodPars(*pars); KvapiFailed(r))
        return r;
    if (!IsModTypeSupported(*pars))
        return KVAPI_E_NOT_SUPPORTED;
    return ApplyDemodPars(hz, *pars);
}

// Moves the tuner and keeps the current modulation. An active software demodulator is told first,
// and if it refuses, the hardware tuner is not moved.
KVAPI_RESULT DemodInpChannel::SetTunerFrequency(int64_t hz, int tuner)
{
    if (const KVAPI_RESULT r = CheckFrequency(hz); KvapiFailed(r))
        return r;
    if (SwActive())
        if (const KVAPI_RESULT r = m_SwDemod->Tune(hz); KvapiFailed(r))
            return r;
    return Hal()->SetTunerFrequency(hz, tuner);
}

KVAPI_RESULT DemodInpChannel::GetTunerFrequency(int64_t* hz, int)
{
    if (hz == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Hal()->GetTunerFrequency(hz);
}

// Reports the modulation in the legacy form. Ports without IQD get it straight from the HAL. With
// IQD, the three parameters cannot describe the settings fully, so only the type and, for I/Q
// modes, the sample rate in par1 are given; the rest stays -1.
KVAPI_RESULT DemodInpChannel::GetDemodControl(int* modType, int* par0, int* par1, int* par2)
{
    if (modType == nullptr || par0 == nullptr || par1 == nullptr || par2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_HasIqd)
        return Hal()->GetDemodControl(modType, par0, par1, par2);
    if (SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    *modType = *par0 = *par1 = *par2 = -1;
    KvDemodPars pars;
    if (const KVAPI_RESULT r = GetDemodPars(&pars); KvapiFailed(r))
        return r;
    *modType = pars.GetModType();
    if (const KvDemodIqPars* iq = pars.GetIqPars())
        *par1 = iq->m_SampleRate;
    else if (const KvDemodIqTunerPars* t = pars.GetIqTunerPars())
        *par1 = t->m_SampleRate;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::GetDemodPars(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive())
        return m_SwDemod->GetDemodControl(pars);
    if (const KVAPI_RESULT r = Hal()->GetDemodPars(pars); KvapiFailed(r))
        return r;
    // For the two I/Q types the stored set replaces the HAL's answer. It holds the complete
    // request, and for the tuner variant also the values the tuner reported back.
    if (pars->GetModType() == 15 || pars->GetModType() == 16)
        *pars = m_CurrentPars;
    return KVAPI_OK;
}

// This and the following parameter methods exist only on the software demodulator, so activity is
// tested first: an inactive channel answers KVAPI_E_NOT_SUPPORTED even for bad arguments.
KVAPI_RESULT DemodInpChannel::GetPars(int count, KvPar* pars)
{
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    if (count < 0 || (count > 0 && pars == nullptr))
        return KVAPI_E_INVALID_ARG;
    return m_SwDemod->GetPars(count, pars);
}

KVAPI_RESULT DemodInpChannel::GetSupportedPars(int* count, KvPar* pars)
{
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    if (count == nullptr || *count < 0 || (*count > 0 && pars == nullptr))
        return KVAPI_E_INVALID_ARG;
    return m_SwDemod->GetSupportedPars(*count, pars);
}

KVAPI_RESULT DemodInpChannel::SetPars(int count, const KvPar* pars)
{
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    if (count < 0 || (count > 0 && pars == nullptr))
        return KVAPI_E_INVALID_ARG;
    return m_SwDemod->SetPars(count, pars);
}

KVAPI_RESULT DemodInpChannel::SetSpectralInversion(bool on)
{
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->SetSpectralInversion(on ? 1 : 0);
}

// Derives the channel RF level from the uncalibrated level, the tuner temperature and the current
// frequency. The statistic is written only when all three could be read; on failure it is left
// untouched and the error returned.
KVAPI_RESULT DemodInpChannel::ComputeRfLevel(KvStatistic* statistic)
{
    KvStatistic read[2] = {KvStatistic(KVAPI_STAT_RF_LVL_UNCALIB), KvStatistic(KVAPI_STAT_TEMP_TUNER)};
    if (const KVAPI_RESULT r = Hal()->GetStatistics(2, read); KvapiFailed(r))
        return r;
    int level = 0, temperature = 0;
    // The HAL call can succeed as a whole while a single entry failed, so each result is checked
    // before its value is used.
    for (KvStatistic* s : {&read[0], &read[1]}) {
        if (KvapiFailed(s->m_Result))
            return s->m_Result;
    }
    if (const KVAPI_RESULT r = read[0].GetValue(level); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = read[1].GetValue(temperature); KvapiFailed(r))
        return r;
    int64_t hz = 0;
    if (const KVAPI_RESULT r = GetTunerFrequency(&hz, -1); KvapiFailed(r))
        return r;
    const double mhz = double(hz) / 1e6;
    // The offset is removed before correction and 488 is added back afterwards. Outside the narrow
    // band the two cancel when no table is present; at 145.5 MHz a raw 600 without a table becomes
    // 600 - 523 + 488 = 565.
    const int offset = mhz > 144.9 && mhz < 146.0 ? 523 : 488;
    const int corrected =
        (m_RfCal != nullptr ? m_RfCal->Correct(level - offset, uint32_t(hz / 1000000), temperature)
                            : level - offset) +
        488;
    statistic->SetId(KVAPI_STAT_RF_LVL_CHAN);
    statistic->SetValue(corrected);
    statistic->m_Result = KVAPI_OK;
    return KVAPI_OK;
}

// Fetches all entries from the active source, then replaces those that source cannot answer alone.
// An RF level that cannot be obtained fails the whole call, though other entries may already be
// filled.
KVAPI_RESULT DemodInpChannel::GetStatistics(int count, KvStatistic* statistics)
{
    if (count < 0 || (count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (SwActive()) {
        if (const KVAPI_RESULT r = m_SwDemod->GetStatistics(count, statistics); KvapiFailed(r))
            return r;
        for (int i = 0; i < count; i++) {
            KvStatistic& s = statistics[i];
            if (s.m_StatisticId != KVAPI_STAT_RF_LVL_CHAN)
                continue;
            // The channel RF level is a property of the tuner, so even with software demodulation
            // it comes from the hardware: calibrated here when the RPM block exists, otherwise as
            // the HAL gives it.
            const KVAPI_RESULT r = m_HasRpm ? ComputeRfLevel(&s) : Hal()->GetStatistics(1, &s);
            if (KvapiFailed(r))
                return r;
        }
        return KVAPI_OK;
    }
    if (const KVAPI_RESULT r = Hal()->GetStatistics(count, statistics); KvapiFailed(r))
        return r;
    for (int i = 0; i < count; i++) {
        KvStatistic& s = statistics[i];
        if (m_HasRpm && s.m_StatisticId == KVAPI_STAT_RF_LVL_CHAN) {
            if (const KVAPI_RESULT r = ComputeRfLevel(&s); KvapiFailed(r))
                return r;
        } else if (m_HasAdc && s.m_StatisticId == KVAPI_STAT_LOCK && !KvapiFailed(s.m_Result)) {
            // Lock is reported only if the ADC is locked as well. If the entry holds no bool or
            // the ADC status cannot be read, the demodulator's own answer stays.
            bool locked = false;
            int adcLock = 0;
            if (s.GetValue(locked) == KVAPI_OK &&
                !KvapiFailed(Hal()->GetAdcStatusBit0(&adcLock)))
                s.SetValue(locked && adcLock != 0);
        }
    }
    return KVAPI_OK;
}

// Lists the source's statistics and appends the RF level, which ComputeRfLevel or GetStatistics
// supplies on top. A port without RPM and without active software demodulation returns the HAL's
// list unchanged.
KVAPI_RESULT DemodInpChannel::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    if (count == nullptr || *count < 0 || (*count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    const int room = *count;
    const bool sw = SwActive();
    if (const KVAPI_RESULT r = sw ? m_SwDemod->GetSupportedStatistics(*count, statistics)
                                  : Hal()->GetSupportedStatistics(count, statistics);
        KvapiFailed(r))
        return r;
    if (!m_HasRpm && !sw)
        return KVAPI_OK;
    // The count returned by the source is used as an index below, so one outside the caller's
    // array is rejected first.
    if (*count < 0 || *count > room)
        return KVAPI_E_INTERNAL;
    // The extra entry needs a free slot. With room for 5 and 5 filled, *count becomes 6 and the
    // caller is asked to come back with a larger array.
    if (*count >= room) {
        *count += 1;
        return KVAPI_E_BUF_TOO_SMALL;
    }
    statistics[*count] = KvStatistic(KVAPI_STAT_RF_LVL_CHAN);
    *count += 1;
    return KVAPI_OK;
}

namespace {

// What a blind scan collects from the service's progress events (on its event thread).
struct DemodBlindScanCtx
{
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    int m_Capacity = 0;
    int m_Count = 0;
    KvTransmitter* m_Found = nullptr;
    KVAPI_RESULT m_Result = KVAPI_OK;
    bool m_Done = false;
    bool m_Ended = false;  ///< the end or error event came
};

// Stores found channels and signals the waiting BlindScan. The lock is held throughout, so the
// count and the array always agree when the waiter looks.
void DemodOnBlindScanProgress(const void* record, void* opaque)
{
    const auto& progress = *static_cast<const KvBlindScanProgress*>(record);
    auto& ctx = *static_cast<DemodBlindScanCtx*>(opaque);
    std::lock_guard<std::mutex> lock(ctx.m_Lock);
    switch (progress.m_Event) {
    case KVAPI_SCAN_EVENT_STEP:
        if (ctx.m_Done || ctx.m_Ended)
            break;
        // The capacity test precedes the store, so m_Found is not written past its end. It also
        // covers a capacity of 0, where the array may be null.
        if (ctx.m_Count >= ctx.m_Capacity) {
            ctx.m_Result = KVAPI_E_BUF_TOO_SMALL;
            ctx.m_Done = true;
        } else if (progress.m_ChannelFound) {
            // Of the legacy parameters only the type and par2 are kept for the caller.
            int type = -1, par0 = -1, par1 = -1, par2 = -1;
            progress.m_DemodPars.GetModControl(&type, &par0, &par1, &par2);
            ctx.m_Found[ctx.m_Count++] = KvTransmitter{progress.m_FrequencyHz, type, par2};
        }
        break;
    case KVAPI_SCAN_EVENT_CANCELLED:
        if (ctx.m_Result != KVAPI_OK)
            ctx.m_Result = KVAPI_E_CANCELLED;
        ctx.m_Done = ctx.m_Ended = true;
        break;
    case KVAPI_SCAN_EVENT_DONE:
        ctx.m_Result = progress.m_Result;
        ctx.m_Done = ctx.m_Ended = true;
        break;
    // Other events change nothing, so they leave without waking the waiter.
    default:
        return;
    }
    ctx.m_Changed.notify_all();
}

} // namespace

// Turns the event-driven scan into a blocking call: start, wait until done or timed out, cancel,
// wait for the end event, detach the callback, then read the results. The time limit applies to
// each of the two waits, so a call can last about twice m_BlindScanTimeoutMs.
KVAPI_RESULT DemodInpChannel::BlindScan(int capacity, int* found, KvTransmitter* transmitters,
                                        int64_t start, int64_t end, int64_t step)
{
    if (capacity < 0 || found == nullptr || (capacity > 0 && transmitters == nullptr))
        return KVAPI_E_INVALID_ARG;
    IKvHal* hal = Hal();
    DemodBlindScanCtx ctx;
    ctx.m_Capacity = capacity;
    ctx.m_Found = transmitters;
    // The scan is started without preset modulation parameters. Note the argument order: the HAL
    // takes step before start and end, while this method takes it last.
    const KvDemodPars none;
    const KVAPI_RESULT started =
        hal->StartBlindScan(&DemodOnBlindScanProgress, &ctx, none, step, start, end);
    // Without event support, the HAL's own blocking scan does the whole job and the context is not
    // used.
    if (started == KVAPI_E_NOT_SUPPORTED)
        return hal->BlindScan(capacity, found, transmitters, step, start, end);
    // A failed start may still have left the callback registered with the address of ctx, so it is
    // cleared before the frame ends.
    if (KvapiFailed(started)) {
        hal->ClearBlindScanCallback();
        return started;
    }
    // The predicate form of wait_for returns its final value, so false means a real timeout;
    // spurious wake-ups and events that arrived before the wait are both handled.
    const auto wait = [&](std::unique_lock<std::mutex>& lock, bool untilEnd) {
        return ctx.m_Changed.wait_for(lock, std::chrono::milliseconds(m_BlindScanTimeoutMs), [&] {
            return untilEnd ? ctx.m_Ended : ctx.m_Done;
        });
    };
    bool timedOut = false;
    {
        std::unique_lock<std::mutex> lock(ctx.m_Lock);
        timedOut = !wait(lock, false);
        ctx.m_Done = false;
    }
    // The scan stops in the service; unless it was idle already, its end event follows.
    if (CancelBlindScan() != KVAPI_E_IDLE) {
        // Waits on m_Ended instead of m_Done, because a full array also sets m_Done while the
        // service is still scanning. If the end event has already come, this returns at once.
        std::unique_lock<std::mutex> lock(ctx.m_Lock);
        if (!wait(lock, true))
            timedOut = true;
    }
    // No event may reach the context once this frame is gone.
    hal->ClearBlindScanCallback();
    // The results are read under the lock even though the callback is cleared, which makes the
    // event thread's last writes visible here. On a timeout *found still tells how many entries
    // were stored.
    std::lock_guard<std::mutex> lock(ctx.m_Lock);
    *found = ctx.m_Count;
    return timedOut ? KVAPI_E_TIMEOUT : ctx.m_Result;
}

// Adapts the HAL's two-argument callback to the caller's one-argument form. The record is dropped;
// the caller learns only that something happened.
void DemodInpChannel::OnScanProgress(const void*, void* self)
{
    auto* channel = static_cast<DemodInpChannel*>(self);
    if (channel->m_ScanCallback != nullptr)
        channel->m_ScanCallback(channel->m_ScanUser);
}

// Starts a scan that reports through the callback and returns at once. The channel must outlive
// the registration, since `this` is the HAL's context; the destructor clears it.
KVAPI_RESULT DemodInpChannel::StartBlindScan(void (*callback)(void*), void* user,
                                             const KvDemodPars* pars, int64_t start, int64_t end,
                                             int64_t step)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The previous scan's deliveries end before its callback is replaced.
    if (m_ScanRegistered)
        Hal()->ClearBlindScanCallback();
    // The callback data is set before the start, because the first event may arrive before
    // StartBlindScan returns. m_ScanRegistered is set even if the start then fails, so a later
    // scan or the destructor still clears the registration.
    m_ScanCallback = callback;
    m_ScanUser = user;
    m_ScanRegistered = true;
    return Hal()->StartBlindScan(callback != nullptr ? &DemodInpChannel::OnScanProgress : nullptr,
                                 this, *pars, step, start, end);
}

// The receive operations: the software demodulator's FIFO while it is active, else the
// port's.
KVAPI_RESULT DemodInpChannel::ClearFifo()
{
    if (SwActive())
        return m_SwDemod->Reset(0);
    if (L3Active())
        return m_L3->Reset(0);
    return NonIpInpChannel::Reset(0);
}
KVAPI_RESULT DemodInpChannel::SetAntPower(int on) { return Hal()->SetAntPower(on); }
// The software and L3 paths accept any non-negative size, including 0; the plain port applies its
// own rules to buffer and size.
KVAPI_RESULT DemodInpChannel::CheckReadSize(const void* buffer, int bytes)
{
    if (SwActive() || L3Active())
        return bytes < 0 ? KVAPI_E_INVALID_SIZE : KVAPI_OK;
    return NonIpInpChannel::CheckReadSize(buffer, bytes);
}
KVAPI_RESULT DemodInpChannel::ClearFlags(int flags)
{
    if (SwActive())
        return m_SwDemod->ClearFlags(flags);
    if (L3Active())
        return m_L3->ClearFlags(flags);
    return Hal()->RxClearFlags(flags);
}
KVAPI_RESULT DemodInpChannel::GetFifoLoad(int* load)
{
    if (load == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive()) {
        *load = m_SwDemod->GetFifoLoad();
        return KVAPI_OK;
    }
    if (L3Active())
        return m_L3->GetFifoLoad(load);
    return Hal()->GetRxFifoLoad(load);
}
// Both pointers are checked first because the software path dereferences them right away.
KVAPI_RESULT DemodInpChannel::GetFlags(int* flags, int* latched)
{
    if (flags == nullptr || latched == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive())
        return m_SwDemod->GetFlags(*flags, *latched);
    if (L3Active())
        return m_L3->GetFlags(flags, latched);
    return Hal()->GetRxFlags(flags, latched);
}
KVAPI_RESULT DemodInpChannel::GetMaxFifoSize(int* bytes)
{
    if (bytes == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive()) {
        *bytes = m_SwDemod->GetFifoSize();
        return KVAPI_OK;
    }
    if (L3Active())
        return m_L3->GetMaxFifoSize(bytes);
    return Hal()->GetRxMaxFifoSize(bytes);
}
KVAPI_RESULT DemodInpChannel::GetRxControl(int* state)
{
    if (state == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive()) {
        *state = m_SwDemod->GetRxControl();
        return KVAPI_OK;
    }
    if (L3Active())
        return m_L3->GetRxControl(state);
    return Hal()->GetRxControl(state);
}
KVAPI_RESULT DemodInpChannel::GetRxMode(int* mode)
{
    if (mode == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive()) {
        *mode = m_SwDemod->GetRxMode();
        return KVAPI_OK;
    }
    if (L3Active())
        return m_L3->GetRxMode(mode);
    return NonIpInpChannel::GetRxMode(mode);
}
// Only the software branch checks the pointers, since it turns them into references; otherwise
// they are passed on to the base class. The L3 path has no say in this call.
KVAPI_RESULT DemodInpChannel::GetStatus(int* packetSize, int* invalid, int* clock, int* lock,
                                        int* rateOk, int* inversion)
{
    if (SwActive()) {
        if (packetSize == nullptr || invalid == nullptr || clock == nullptr || lock == nullptr ||
            rateOk == nullptr || inversion == nullptr)
            return KVAPI_E_INVALID_ARG;
        return m_SwDemod->GetStatus(*packetSize, *invalid, *clock, *lock, *rateOk, *inversion);
    }
    return NonIpInpChannel::GetStatus(packetSize, invalid, clock, lock, rateOk, inversion);
}
KVAPI_RESULT DemodInpChannel::GetTsRateBps(int* bps)
{
    if (bps == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive())
        return m_SwDemod->GetTsRateBps(*bps);
    return Hal()->GetRxTsRateBps(bps);
}
// Data comes from whichever path is active now, so a SetRxMode or a change of modulation can move
// later reads to a different FIFO.
KVAPI_RESULT DemodInpChannel::Read(uint8_t* buffer, int bytes)
{
    if (SwActive()) {
        if (bytes < 0 || (bytes > 0 && buffer == nullptr))
            return KVAPI_E_INVALID_ARG;
        return m_SwDemod->Read(buffer, bytes);
    }
    if (L3Active())
        return m_L3->Read(buffer, bytes);
    return NonIpInpChannel::Read(buffer, bytes);
}

// Resets the active receive path. Mode 0 stops there, while mode 1 also runs InitBlocks, and only
// if the path reset succeeded. Values above 1 are refused before anything is touched.
KVAPI_RESULT DemodInpChannel::Reset(int mode)
{
    if (mode > 1)
        return KVAPI_E_INVALID_MODE;
    KVAPI_RESULT r;
    if (SwActive())
        r = m_SwDemod->Reset(mode);
    else if (L3Active())
        r = m_L3->Reset(mode);
    else
        r = NonIpInpChannel::Reset(mode);
    if (KvapiFailed(r))
        return r;
    return mode == 1 ? InitBlocks() : r;
}

KVAPI_RESULT DemodInpChannel::SetRxControl(int state)
{
    // Only state 1 depends on the modulation. After Attach m_CurrentPars is NoParameters, so the
    // outcome rests on what was last applied; other states are passed on without this check.
    if (state == 1 && !IsModTypeSupported(m_CurrentPars))
        return KVAPI_E_INVALID_MODTYPE;
    if (SwActive())
        return m_SwDemod->SetRxControl(state);
    if (L3Active())
        return m_L3->SetRxControl(state);
    return Hal()->SetRxControl(state);
}

// Chooses between the L3 path and the plain port by the mode. An active software demodulator keeps
// the mode to itself, so the L3 path is neither created nor dropped in that case.
KVAPI_RESULT DemodInpChannel::SetRxMode(int mode)
{
    if (SwActive())
        return m_SwDemod->SetRxMode(mode);
    if (L3Active()) {
        // The active path sees the new mode first. If it stays active its result stands, even an
        // error; if the mode made it inactive, it is destroyed and the plain port takes the mode
        // over.
        const KVAPI_RESULT r = m_L3->SetRxMode(mode);
        if (m_L3->IsActive())
            return r;
        m_L3.reset();
        return NonIpInpChannel::SetRxMode(mode);
    }
    // A path left inactive by a failed switch serves nothing.
    m_L3.reset();
    // The low five bits select the mode and the higher bits are flags, so 53 (32 + 21) counts as
    // 21. Modes 21 and 22 need the L3 path.
    const int low = mode & 31;
    if (low == 21 || low == 22) {
        KVAPI_RESULT r = KVAPI_OK;
        m_L3 = CreateL3RxPathHal(Hal(), m_Link.m_Caps, m_Link.m_TypeNumber,
                                 m_Link.m_FirmwareVersion, &r);
        // A null path is an error even when the factory reported none; KVAPI_E_OUT_OF_MEM stands
        // in for the missing reason.
        if (m_L3 == nullptr)
            return KvapiFailed(r) ? r : KVAPI_E_OUT_OF_MEM;
        r = m_L3->SetRxMode(mode);
        if (KvapiFailed(r))
            m_L3.reset();
        return r;
    }
    return NonIpInpChannel::SetRxMode(mode);
}

// BlindScan relies on the result: KVAPI_E_IDLE tells it that no scan was running, and so that no
// end event will follow.
KVAPI_RESULT DemodInpChannel::CancelBlindScan() { return Hal()->DemodSvcCommand51(); }
KVAPI_RESULT DemodInpChannel::CancelSpectrumScan() { return Hal()->DemodSvcCommand53(); }
KVAPI_RESULT DemodInpChannel::GetConstellationPoints(int stream, KvConstelPoint* points, int count)
{
    if (count < 0 || (count > 0 && points == nullptr))
        return KVAPI_E_INVALID_ARG;
    return Hal()->GetConstellationPoints(stream, count, points);
}

// Ports with their own I2C block lock only that port, others the device's shared bus. The flag is
// fixed at attach, so lock, unlock, read and write agree on which bus they use.
KVAPI_RESULT DemodInpChannel::I2cLock(int timeoutMs)
{
    return m_HasI2c ? Hal()->I2cLockPort(Port(), timeoutMs) : Hal()->I2cLock(timeoutMs);
}
KVAPI_RESULT DemodInpChannel::I2cUnlock()
{
    return m_HasI2c ? Hal()->I2cUnlockPort(Port()) : Hal()->I2cUnlock();
}
KVAPI_RESULT DemodInpChannel::I2cRead(int address, uint8_t* buffer, int length)
{
    if (length < 0 || (length > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    return m_HasI2c ? Hal()->I2cRead(Port(), address, buffer, length)
                    : Hal()->I2cReadDev(address, buffer, length, -1);
}
KVAPI_RESULT DemodInpChannel::I2cWrite(int address, const uint8_t* data, int length)
{
    if (length < 0 || (length > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    return m_HasI2c ? Hal()->I2cWrite(Port(), address, data, length)
                    : Hal()->I2cWriteDev(address, data, length, -1);
}
// The combined transfer uses the device call on every port, with or without an I2C block of its
// own. Both directions may be empty, but a positive length needs its buffer.
KVAPI_RESULT DemodInpChannel::I2cWriteRead(int writeAddress, const uint8_t* data, int writeLength,
                                           int readAddress, uint8_t* buffer, int readLength)
{
    if (writeLength < 0 || readLength < 0 || (writeLength > 0 && data == nullptr) ||
        (readLength > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    return Hal()->I2cWriteReadDev(writeAddress, data, writeLength, readAddress, buffer,
                                  readLength, -1);
}

KVAPI_RESULT DemodInpChannel::LnbEnable(bool on) { return Hal()->LnbEnable(on ? 1 : 0); }
KVAPI_RESULT DemodInpChannel::LnbEnableTone(bool on) { return Hal()->LnbEnableTone(on ? 1 : 0); }
KVAPI_RESULT DemodInpChannel::LnbGetStatus(LnbStatus* status)
{
    return status == nullptr ? KVAPI_E_INVALID_ARG : Hal()->GetLnbStatus(status);
}
KVAPI_RESULT DemodInpChannel::LnbSendBurst(int burst) { return Hal()->LnbSendBurst(burst); }
// The form without a reply passes null reply pointers, which skips the reply check in the overload
// below.
KVAPI_RESULT DemodInpChannel::LnbSendDiseqcMsg(const uint8_t* message, int length)
{
    return LnbSendDiseqcMsg(message, length, nullptr, nullptr);
}
KVAPI_RESULT DemodInpChannel::LnbSendDiseqcMsg(const uint8_t* message, int length, uint8_t* reply,
                                               int* replyLength)
{
    if (length < 0 || (length > 0 && message == nullptr))
        return KVAPI_E_INVALID_ARG;
    // The HAL takes no reply: a reply asked for cannot be given.
    if (reply != nullptr && replyLength != nullptr && *replyLength > 0)
        return KVAPI_E_NOT_SUPPORTED;
    // Tells the caller that no reply bytes were stored, so a length left from an earlier call is
    // not mistaken for data.
    if (replyLength != nullptr)
        *replyLength = 0;
    return Hal()->LnbSendDiseqcMsg(message, length);
}
KVAPI_RESULT DemodInpChannel::LnbSetVoltage(int level) { return Hal()->LnbSetVoltage(level); }
KVAPI_RESULT DemodInpChannel::SetErrorStatMode(int mode, int) { return Hal()->SetErrorStatMode(mode); }
KVAPI_RESULT DemodInpChannel::SetServiceMode(int mode)
{
    if (mode != 0 && mode != 1)
        return KVAPI_E_INVALID_MODE;
    return Hal()->DemodSvcCommand47(mode);
}
KVAPI_RESULT DemodInpChannel::SetServiceFlag(bool on) { return Hal()->SetServiceFlag(on); }
KVAPI_RESULT DemodInpChannel::SetOnOffOption(int on) { return Hal()->DemodSvcQuery20(on); }
KVAPI_RESULT DemodInpChannel::SetChannelOption(int value) { return Hal()->DemodSvcCommand34(value); }

// Stream selection: the ranges are checked first; without a software demodulator the
// service takes the DVB-C2 and DVB-T2 selections, and the ISDB-T rule remains.
namespace {
// Accepts an id of 0 to 255 or the automatic choice. "None" is valid only where allowNone is set,
// which the callers do for the common PLP, since a stream may have no common part but needs a data
// PLP.
bool PlpInRange(int32_t id, bool allowNone)
{
    return (id >= 0 && id <= 255) || id == KVAPI_STREAMSEL_AUTO || (allowNone && id == KVAPI_STREAMSEL_NONE);
}
} // namespace

namespace {
// Builds a selection for stream 1 of the given type. Callers with further parameters, such as the
// T2-MI selection, fill m_Pars afterwards.
KvStreamSelPars DemodSelOfType(int type)
{
    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = type;
    return sel;
}
} // namespace

// PLP ids run from 0 to 63 here, narrower than PlpInRange allows. The range is checked before
// activity, so a bad id gives KVAPI_E_PLP_ID even when no software demodulator runs.
KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvAtsc3StreamSel& selection)
{
    if (!((selection.m_PlpId >= 0 && selection.m_PlpId <= 63) || selection.m_PlpId == KVAPI_STREAMSEL_AUTO))
        return KVAPI_E_PLP_ID;
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->SelectAtsc3Plp(selection.m_PlpId);
}

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvDabStreamSel& selection)
{
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    // The demodulator takes the selection as six plain words, so their order is part of the
    // interface and must not follow a reordering of the struct.
    const int32_t words[6] = {selection.m_BitRate,   selection.m_ProtectLevel,
                              selection.m_Form,      selection.m_EepOption,
                              selection.m_StartAddress, selection.m_Output};
    return m_SwDemod->SetStreamSelectionType4(words);
}

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvDabEnsembleStreamSel&)
{
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->SetStreamSelectionDab();
}

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvDvbTStreamSel&)
{
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    return m_SwDemod->SetStreamSelection(DemodSelOfType(KVAPI_STREAM_DVBT_TS));
}

// The common PLP may be "none"; the data PLP and the data slice may not. A bad slice has its own
// error code, so the caller can tell which id was wrong.
KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvDvbC2StreamSel& selection)
{
    if (!PlpInRange(selection.m_CommonPlpId, true) || !PlpInRange(selection.m_PlpId, false))
        return KVAPI_E_PLP_ID;
    if (!PlpInRange(selection.m_DSliceId, false))
        return KVAPI_E_DSLICE_ID;
    // Without the software demodulator the service selects.
    if (!SwActive())
        return Hal()->SetDvbC2PlpSelection(selection);
    return m_SwDemod->SelectDvbC2Plp(selection.m_DSliceId, selection.m_PlpId,
                                     selection.m_CommonPlpId, KVAPI_STREAM_DVBC2_PLP);
}

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvDvbT2StreamSel& selection)
{
    if (!PlpInRange(selection.m_CommonPlpId, true) || !PlpInRange(selection.m_PlpId, false))
        return KVAPI_E_PLP_ID;
    if (!SwActive())
        return Hal()->SetDvbT2PlpSelection(selection);
    return m_SwDemod->SelectDvbT2Plp(selection.m_PlpId, selection.m_CommonPlpId, KVAPI_STREAM_DVBT2_PLP);
}

// There is nothing to choose for ISDB-T, so no state is stored: the call only confirms that the
// modulation last applied is ISDB-T. The matching getter answers by the same rule and leaves
// *selection unchanged.
KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvIsdbtStreamSel&)
{
    return m_CurrentPars.IsIsdbt() ? KVAPI_OK : KVAPI_E_INVALID_MODE;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvIsdbtStreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_CurrentPars.IsIsdbt() ? KVAPI_OK : KVAPI_E_INVALID_MODE;
}

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvT2MiStreamSel& selection)
{
    // The PID must fit 13 bits, hence 8191 as the top. m_Second is either -1 or a value from 1 to
    // 72000000, so 0 is refused.
    if (selection.m_Pid < 0 || selection.m_Pid > 8191 ||
        !(selection.m_Second == -1 || (selection.m_Second >= 1 && selection.m_Second <= 72000000)))
        return KVAPI_E_INVALID_ARG;
    if (!SwActive() || !m_Link.m_Caps.Has(CAP_RX_T2MI))
        return KVAPI_E_NOT_SUPPORTED;
    KvStreamSelPars sel = DemodSelOfType(KVAPI_STREAM_T2MI);
    sel.m_Pars[0] = selection.m_Pid;
    sel.m_Pars[1] = selection.m_Second;
    return m_SwDemod->SetStreamSelection(sel);
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvAtsc3StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    // Read into a local first, so the caller's selection keeps its old value if the demodulator
    // reports an error. The other getters that read values from the demodulator do the same.
    int plp = 0;
    if (const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType1(plp); KvapiFailed(r))
        return r;
    selection->m_PlpId = plp;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvDabStreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    int32_t w[6] = {};
    if (const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType4(w); KvapiFailed(r))
        return r;
    *selection = KvDabStreamSel{w[0], w[1], w[2], w[3], w[4], w[5]};
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvDabEnsembleStreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    return SwActive() ? m_SwDemod->GetStreamSelectionType5() : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvDvbTStreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    return SwActive() ? m_SwDemod->GetStreamSelectionType15() : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvT2MiStreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!SwActive())
        return KVAPI_E_NOT_SUPPORTED;
    int pid = 0, second = 0;
    if (const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType25(pid, second); KvapiFailed(r))
        return r;
    selection->m_Pid = pid;
    selection->m_Second = second;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvDvbC2StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive()) {
        int ds = 0, plp = 0, common = 0;
        if (const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType7(ds, plp, common);
            KvapiFailed(r))
            return r;
        *selection = KvDvbC2StreamSel{ds, plp, common};
        return KVAPI_OK;
    }
    // The HAL returns a list although the caller wants one selection: the first entry is handed
    // out, and an empty list is treated as an internal error because front() would have nothing to
    // refer to.
    std::vector<KvDvbC2StreamSel> got;
    if (const KVAPI_RESULT r = Hal()->GetC2PlpSelection(&got); KvapiFailed(r))
        return r;
    if (got.empty())
        return KVAPI_E_INTERNAL;
    *selection = got.front();
    return KVAPI_OK;
}

// Mirrors the DVB-T2 setter: the software demodulator answers while it is active, otherwise the
// HAL's list is asked and its first entry returned.
KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvDvbT2StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (SwActive()) {
        int plp = 0, common = 0;
        if (const KVAPI_RESULT r = m_SwDemod->GetStreamSelectionType16(plp, common);
            KvapiFailed(r))
            return r;
        selection->m_PlpId = plp;
        selection->m_CommonPlpId = common;
        return KVAPI_OK;
    }
    std::vector<KvDvbT2StreamSel> got;
    if (const KVAPI_RESULT r = Hal()->GetT2PlpSelection(&got); KvapiFailed(r))
        return r;
    if (got.empty())
        return KVAPI_E_INTERNAL;
    *selection = got.front();
    return KVAPI_OK;
}

} // namespace Kvapi
