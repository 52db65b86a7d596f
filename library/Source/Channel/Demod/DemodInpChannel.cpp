#include "Channel/Demod/DemodInpChannel.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>

#include "Device/Core/Device.h"
#include "Device/Hal/IKvHal.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvTransmitter.h"
#include "Proxy/KvProxyCORE_PROPS.h"

namespace Kvapi {

namespace {

constexpr int kClassicDemodType5248 = 5248;
constexpr int kClassicDemodPort5248 = 2;
constexpr int kStatRfLevel = 5;
constexpr int kStatRfLevelUncalib = 7;
constexpr int kStatTunerTemp = 9;
constexpr int kStatLock = 512;

bool IsFixedLimitPort(int typeNumber, int port)
{
    return typeNumber == kClassicDemodType5248 && port == kClassicDemodPort5248;
}

} // namespace

DemodInpChannel::DemodInpChannel(int port) : NonIpInpChannel(port) {}

DemodInpChannel::~DemodInpChannel()
{
    IKvHal* hal = Hal();
    if (hal == nullptr || !m_Exclusive)
        return;
    if (m_HasSrc)
        hal->SetSrcEnable(0);
    if (m_HasRpm)
        hal->SetRpmEnable(0);
    if (m_HasAdc) {
        hal->SetAdcCtrlBit0(0);
        hal->AdcChipWrite(110, 0);
        hal->AdcChipWrite(99, 128);
    }
    if (m_HasRxLed)
        hal->RxLedControl(0);
}

KVAPI_RESULT DemodInpChannel::Attach(Device* device, bool exclusive)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (device->GetPortCaps(Port()).Has(CAP_IFADC) && !exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (const KVAPI_RESULT r = NonIpInpChannel::Attach(device, exclusive); KvapiFailed(r))
        return r;
    IKvHal* hal = Hal();
    if (const KVAPI_RESULT r = ReadPortProperties(); KvapiFailed(r))
        return r;
    m_CurrentPars.SetModType(KvDemodPars::NoParameters);

    int servicePort = Port();
    if (IsFixedLimitPort(m_Link.m_TypeNumber, Port())) {
        servicePort = 0;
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
    if (HasIqdOrIfAdc() && !m_Exclusive)
        return KVAPI_E_EXCL_MANDATORY;
    if (m_HasRxLed)
        return hal->RxLedControl(1);
    return KVAPI_OK;
}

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
    for (const auto& [block, flag] : blocks) {
        char name[32];
        std::snprintf(name, sizeof name, "REGISTERS_%s", block);
        int64_t value = 0;
        *flag = !KvapiFailed(hal->GetPropertyValue(name, key, 0, &value));
    }
    return KVAPI_OK;
}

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
    if (const KVAPI_RESULT r = hal->I2cLock(10); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = hal->SetRpmEnable(0); KvapiFailed(r)) {
        hal->I2cUnlock();
        return r;
    }
    return hal->I2cUnlock();
}

KVAPI_RESULT DemodInpChannel::InitAdc()
{
    IKvHal* hal = Hal();
    if (!m_Exclusive)
        return KVAPI_E_EXCL_MANDATORY;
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

KVAPI_RESULT DemodInpChannel::ReadPropertyTable(const char* name,
                                                std::vector<KvTableEntry>* rows)
{
    KvHalPropKey key;
    key.m_Port = Port();
    rows->assign(1, KvTableEntry{});
    int count = 0;
    KVAPI_RESULT r = Hal()->GetTableProperty(key, name, 1, rows->data(), &count);
    if (r == KVAPI_E_BUF_TOO_SMALL) {
        if (count <= 1 || count > 4096)
            return KVAPI_E_INTERNAL;
        rows->assign(size_t(count), KvTableEntry{});
        r = Hal()->GetTableProperty(key, name, count, rows->data(), &count);
    }
    if (KvapiFailed(r))
        return r;
    if (count < 0 || size_t(count) > rows->size())
        return KVAPI_E_INTERNAL;
    rows->resize(size_t(count));
    return r;
}

KVAPI_RESULT DemodInpChannel::LoadLpfTables()
{
    m_Lpf.clear();
    std::vector<KvTableEntry> scales;
    if (const KVAPI_RESULT r = ReadPropertyTable("DEMOD_LPF_SCALEFACTOR", &scales); KvapiFailed(r))
        return r;
    for (const KvTableEntry& row : scales) {
        LpfEntry entry;
        entry.m_Bandwidth = row.m_word[0];
        entry.m_Scale = row.m_word[2];
        char name[48];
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

KVAPI_RESULT DemodInpChannel::SetSrcRate(int64_t rate)
{
    if (rate < 0)
        return KVAPI_E_INVALID_RATE;
    const uint64_t q = uint64_t(rate) * (uint64_t(1) << 32) / uint64_t(kBlockClockHz);
    const uint64_t r = (q + 1) / 2;
    if (r == (uint64_t(1) << 32)) {
        if (const KVAPI_RESULT res = Hal()->SetSrcParam16(0); KvapiFailed(res))
            return res;
        return Hal()->SetSrcEnable(0);
    }
    if (r < 1 || r > 0xFFFFFFFFu)
        return KVAPI_E_INVALID_RATE;
    if (const KVAPI_RESULT res = Hal()->SetSrcParam16(int(uint32_t(r))); KvapiFailed(res))
        return res;
    return Hal()->SetSrcEnable(1);
}

KVAPI_RESULT DemodInpChannel::SetIqdNco(int64_t hz)
{
    if (hz < 0 || hz > std::numeric_limits<int64_t>::max() / (int64_t(1) << 18))
        return KVAPI_E_INVALID_RATE;
    const int64_t q = hz * (int64_t(1) << 18) / kBlockClockHz;
    const int64_t w = (q + 1) / 2;
    if (w < 1 || w > 0x3FFFF)
        return KVAPI_E_INVALID_RATE;
    return Hal()->SetIqdParam4(int(w));
}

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

KVAPI_RESULT DemodInpChannel::CheckFrequency(int64_t hz) const
{
    if (hz < int64_t(m_FreqAbsMin) * 1000000 || hz > int64_t(m_FreqAbsMax) * 1000000)
        return KVAPI_E_INVALID_FREQ;
    return KVAPI_OK;
}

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
    case KvDemodPars::IqAlias: return true;
    default: return false;
    }
}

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

KVAPI_RESULT DemodInpChannel::SetOrTune(int64_t hz, const KvDemodPars& pars)
{
    if (hz == -1)
        return Hal()->SetDemodPars(pars);
    return Hal()->TuneWithPars(hz, pars);
}

KVAPI_RESULT DemodInpChannel::ApplyDemodPars(int64_t hz, const KvDemodPars& pars)
{
    IKvHal* hal = Hal();
    const int type = pars.GetModType();
    if (type == 15 || type == KvDemodPars::IqAlias) {
        const KvDemodIqPars& iq = *pars.GetIqPars();
        if (const KVAPI_RESULT r = SetOrTune(hz, pars); KvapiFailed(r))
            return r;
        KvDemodSvcConfig tuner;
        for (int32_t& w : tuner.m_Words)
            w = -1;
        tuner.m_Words[0] = iq.m_IqType != 0 ? 1 : 4;
        tuner.m_Words[1] = iq.m_IqType != 0 ? iq.m_Bandwidth : 10000000;
        if (const KVAPI_RESULT r = hal->SetDemodSvcConfig(&tuner); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SetIqdNco(tuner.m_Words[2]); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SetSrcRate(iq.m_SampleRate); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SelectLpf(iq.m_Bandwidth); KvapiFailed(r))
            return r;
    } else if (type == 16) {
        if (!m_HasIqd)
            return KVAPI_E_NOT_SUPPORTED;
        KvDemodPars applied(pars);
        KvDemodIqTunerPars& t = *applied.GetIqTunerPars();
        if (const KVAPI_RESULT r = SetOrTune(hz, applied); KvapiFailed(r))
            return r;
        KvDemodSvcConfig tuner;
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
        const int64_t mixer = t.m_IqFrequency >= 0 ? t.m_IqFrequency : t.m_IfFrequency;
        if (const KVAPI_RESULT r = SetIqdNco(mixer); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = SetSrcRate(t.m_SampleRate); KvapiFailed(r))
            return r;
        if (const KVAPI_RESULT r = hal->SetIqdParam8(int(std::floor(t.m_ScaleFactor * 65535 + 0.5)));
            KvapiFailed(r))
            return r;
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
    if (const KVAPI_RESULT r = CheckFrequency(hz); KvapiFailed(r))
        return r;
    if (const KVAPI_RESULT r = CheckDemodPars(*pars); KvapiFailed(r))
        return r;
    if (!IsModTypeSupported(*pars))
        return KVAPI_E_NOT_SUPPORTED;
    return ApplyDemodPars(hz, *pars);
}

KVAPI_RESULT DemodInpChannel::SetTunerFrequency(int64_t hz, int tuner)
{
    if (const KVAPI_RESULT r = CheckFrequency(hz); KvapiFailed(r))
        return r;
    return Hal()->SetTunerFrequency(hz, tuner);
}

KVAPI_RESULT DemodInpChannel::GetTunerFrequency(int64_t* hz, int)
{
    if (hz == nullptr)
        return KVAPI_E_INVALID_ARG;
    return Hal()->GetTunerFrequency(hz);
}

KVAPI_RESULT DemodInpChannel::GetDemodControl(int* modType, int* par0, int* par1, int* par2)
{
    if (modType == nullptr || par0 == nullptr || par1 == nullptr || par2 == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!m_HasIqd)
        return Hal()->GetDemodControl(modType, par0, par1, par2);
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
    if (const KVAPI_RESULT r = Hal()->GetDemodPars(pars); KvapiFailed(r))
        return r;
    if (pars->GetModType() == 15 || pars->GetModType() == 16)
        *pars = m_CurrentPars;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::ComputeRfLevel(KvStatistic* statistic)
{
    KvStatistic read[2] = {KvStatistic(kStatRfLevelUncalib), KvStatistic(kStatTunerTemp)};
    if (const KVAPI_RESULT r = Hal()->GetStatistics(2, read); KvapiFailed(r))
        return r;
    int level = 0, temperature = 0;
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
    const int offset = mhz > 144.9 && mhz < 146.0 ? 523 : 488;
    const int corrected =
        (m_RfCal != nullptr ? m_RfCal->Correct(level - offset, uint32_t(hz / 1000000), temperature)
                            : level - offset) +
        488;
    statistic->SetId(kStatRfLevel);
    statistic->SetValue(corrected);
    statistic->m_Result = KVAPI_OK;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::GetStatistics(int count, KvStatistic* statistics)
{
    if (count < 0 || (count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = Hal()->GetStatistics(count, statistics); KvapiFailed(r))
        return r;
    for (int i = 0; i < count; i++) {
        KvStatistic& s = statistics[i];
        if (m_HasRpm && s.m_StatisticId == kStatRfLevel) {
            if (const KVAPI_RESULT r = ComputeRfLevel(&s); KvapiFailed(r))
                return r;
        } else if (m_HasAdc && s.m_StatisticId == kStatLock && !KvapiFailed(s.m_Result)) {
            bool locked = false;
            int adcLock = 0;
            if (s.GetValue(locked) == KVAPI_OK &&
                !KvapiFailed(Hal()->GetAdcStatusBit0(&adcLock)))
                s.SetValue(locked && adcLock != 0);
        }
    }
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::GetSupportedStatistics(int* count, KvStatistic* statistics)
{
    if (count == nullptr || *count < 0 || (*count > 0 && statistics == nullptr))
        return KVAPI_E_INVALID_ARG;
    const int room = *count;
    if (const KVAPI_RESULT r = Hal()->GetSupportedStatistics(count, statistics); KvapiFailed(r))
        return r;
    if (!m_HasRpm)
        return KVAPI_OK;
    if (*count < 0 || *count > room)
        return KVAPI_E_INTERNAL;
    if (*count >= room) {
        *count += 1;
        return KVAPI_E_BUF_TOO_SMALL;
    }
    statistics[*count] = KvStatistic(kStatRfLevel);
    *count += 1;
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::BlindScan(int capacity, int* found, KvTransmitter* transmitters,
                                        int64_t step, int64_t start, int64_t end)
{
    if (capacity < 0 || found == nullptr || (capacity > 0 && transmitters == nullptr))
        return KVAPI_E_INVALID_ARG;
    return Hal()->BlindScan(capacity, found, transmitters, step, start, end);
}

// The receive operations on the hardware path.
KVAPI_RESULT DemodInpChannel::ClearFifo() { return NonIpInpChannel::Reset(0); }
KVAPI_RESULT DemodInpChannel::SetAntPower(int on) { return Hal()->SetAntPower(on); }
KVAPI_RESULT DemodInpChannel::CheckReadSize(const void* buffer, int bytes)
{
    return NonIpInpChannel::CheckReadSize(buffer, bytes);
}
KVAPI_RESULT DemodInpChannel::ClearFlags(int flags) { return Hal()->RxClearFlags(flags); }
KVAPI_RESULT DemodInpChannel::GetFifoLoad(int* load)
{
    return load == nullptr ? KVAPI_E_INVALID_ARG : Hal()->GetRxFifoLoad(load);
}
KVAPI_RESULT DemodInpChannel::GetFlags(int* flags, int* latched)
{
    return flags == nullptr || latched == nullptr ? KVAPI_E_INVALID_ARG
                                                  : Hal()->GetRxFlags(flags, latched);
}
KVAPI_RESULT DemodInpChannel::GetMaxFifoSize(int* bytes)
{
    return bytes == nullptr ? KVAPI_E_INVALID_ARG : Hal()->GetRxMaxFifoSize(bytes);
}
KVAPI_RESULT DemodInpChannel::GetRxControl(int* state)
{
    return state == nullptr ? KVAPI_E_INVALID_ARG : Hal()->GetRxControl(state);
}
KVAPI_RESULT DemodInpChannel::GetTsRateBps(int* bps)
{
    return bps == nullptr ? KVAPI_E_INVALID_ARG : Hal()->GetRxTsRateBps(bps);
}

KVAPI_RESULT DemodInpChannel::Reset(int mode)
{
    if (mode > 1)
        return KVAPI_E_INVALID_MODE;
    if (const KVAPI_RESULT r = NonIpInpChannel::Reset(mode); KvapiFailed(r))
        return r;
    return mode == 1 ? InitBlocks() : KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::SetRxControl(int state)
{
    if (state == 1 && !IsModTypeSupported(m_CurrentPars))
        return KVAPI_E_INVALID_MODTYPE;
    return Hal()->SetRxControl(state);
}

KVAPI_RESULT DemodInpChannel::CancelBlindScan() { return Hal()->DemodSvcCommand51(); }
KVAPI_RESULT DemodInpChannel::CancelSpectrumScan() { return Hal()->DemodSvcCommand53(); }
KVAPI_RESULT DemodInpChannel::GetConstellationPoints(int stream, KvConstelPoint* points, int count)
{
    if (count < 0 || (count > 0 && points == nullptr))
        return KVAPI_E_INVALID_ARG;
    return Hal()->GetConstellationPoints(stream, count, points);
}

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

// Stream selection: the ranges are checked first; without a software demodulator only the
// HAL's PLP read-backs and the ISDB-T rule remain.
namespace {
bool PlpInRange(int32_t id, bool allowNone)
{
    return (id >= 0 && id <= 255) || id == -2 || (allowNone && id == -1);
}
} // namespace

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvAtsc3StreamSel& selection)
{
    if (!((selection.m_PlpId >= 0 && selection.m_PlpId <= 63) || selection.m_PlpId == -2))
        return KVAPI_E_PLP_ID;
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvDvbC2StreamSel& selection)
{
    if (!PlpInRange(selection.m_CommonPlpId, true) || !PlpInRange(selection.m_PlpId, false))
        return KVAPI_E_PLP_ID;
    if (!PlpInRange(selection.m_DSliceId, false))
        return KVAPI_E_DSLICE_ID;
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel::SetStreamSelection(const KvDvbT2StreamSel& selection)
{
    if (!PlpInRange(selection.m_CommonPlpId, true) || !PlpInRange(selection.m_PlpId, false))
        return KVAPI_E_PLP_ID;
    return KVAPI_E_NOT_SUPPORTED;
}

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
    if (selection.m_Pid < 0 || selection.m_Pid > 8191 ||
        !(selection.m_Second == -1 || (selection.m_Second >= 1 && selection.m_Second <= 72000000)))
        return KVAPI_E_INVALID_ARG;
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvDvbC2StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::vector<KvDvbC2StreamSel> got;
    if (const KVAPI_RESULT r = Hal()->GetC2PlpSelection(&got); KvapiFailed(r))
        return r;
    if (got.empty())
        return KVAPI_E_INTERNAL;
    *selection = got.front();
    return KVAPI_OK;
}

KVAPI_RESULT DemodInpChannel::GetStreamSelection(KvDvbT2StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::vector<KvDvbT2StreamSel> got;
    if (const KVAPI_RESULT r = Hal()->GetT2PlpSelection(&got); KvapiFailed(r))
        return r;
    if (got.empty())
        return KVAPI_E_INTERNAL;
    *selection = got.front();
    return KVAPI_OK;
}

} // namespace Kvapi
