// Init of the 5807 I/Q modulator control: properties, the six application functions and
// their fifteen access objects, the transmit path's start state, the DAC, the board IO,
// the power coefficients and the RF calibration.
#include <cstdio>
#include <cstring>

#include "Device/Core/Device.h"
#include "Device/Core/ModPropertyTable.h"
#include "Device/Dac/IqModChannel.h"
#include "Device/Dac/IqModSteps.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Tx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Proxy/Dma/KvPalDDRFIFO_Tx.h"
#include "Proxy/Rf/KvProxyATTNCTRL_5807.h"
#include "Proxy/Dma/KvProxyDATACDC.h"
#include "Proxy/Rf/KvProxyIO_5807.h"
#include "Proxy/Iq/KvProxyIQFIR.h"
#include "Proxy/Iq/KvProxyIQJESD.h"
#include "Proxy/Iq/KvProxyIQMISC.h"
#include "Proxy/Iq/KvProxyIQNOISE.h"
#include "Proxy/Iq/KvProxyIQSYNC.h"
#include "Proxy/Iq/KvProxyIQUNPCK.h"
#include "Proxy/Iq/KvProxyIQUP.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr int kIqModAfIqModChan = 15;
constexpr int kIqModAfSfnCtrl = 25;
constexpr int kIqModAfAttnCtrl = 32;
constexpr int kIqModAfIo = 33;
constexpr int kIqModAfSpim = 26;
constexpr int kIqModAfDma = 7;
constexpr int32_t kIqModStartFirScale = 28000;
constexpr double kIqModDefaultSccPwr = 29.189443;
constexpr double kIqModDefaultIccPwr = -69.331528;

} // namespace

// Runs in a fixed order: properties, claims, access pointers, start state, DAC, board IO,
// calibration. A failed property read can return directly because nothing is claimed yet; from
// CreateAfs on, a failure has to go through FailInit.
KVAPI_RESULT IqModChannel::Init()
{
    int64_t v = 0;
    const int portIndex = m_Port - 1;
    IQMOD_STEP(GetModPropertyValue(m_Device, "MOD_SFN_HW_DELAY", portIndex, -1, -1, 0, 0, -1, v));
    // Only the low 32 bits count, taken as signed, so a property of 0xFFFFFFFF becomes -1 ps.
    m_SfnHwDelay = int64_t(int32_t(v));
    IQMOD_STEP(GetModPropertyValue(m_Device, "MOD_SFN_FW_DELAY", portIndex, -1, -1, 0, 0, -1, v));
    m_SfnFwDelay = int64_t(int32_t(v));
    IQMOD_STEP(GetModPropertyValue(m_Device, "MOD_LEVEL_RANGE", portIndex, -1, -1, 0, 0, -1, v));
    m_LevelRange = int32_t(v);
    // The defaults come before the EEPROM reads, so they stand when a stored coefficient is
    // missing or malformed.
    m_SccPwr = kIqModDefaultSccPwr;
    m_IccPwr = kIqModDefaultIccPwr;

    if (auto r = CreateAfs(); IqModDetail::Failed(r))
        return FailInit(r);
    if (auto r = GetPals(); IqModDetail::Failed(r))
        return FailInit(r);
    if (auto r = StartState(); IqModDetail::Failed(r))
        return FailInit(r);

    // A DAC or IO answer other than KVAPI_OK, even a success code, leaves no DAC control.
    m_DacCtrl = std::make_unique<Ad9163Ctrl>();
    // Needs m_Io and m_DacSpi, which are null until GetPals has run.
    const KVAPI_RESULT dac = m_DacCtrl->Init(m_Io, m_DacSpi, 28, 8);
    if (dac != KVAPI_OK)
        m_DacCtrl.reset();
    if (IqModDetail::Failed(dac))
        return FailInit(dac);
    // This answer is also the result of a completed Init, so a success code other than KVAPI_OK
    // still reaches the caller.
    const KVAPI_RESULT status = m_Io->SetOutput(0, 1);
    if (status != KVAPI_OK)
        m_DacCtrl.reset();
    if (IqModDetail::Failed(status))
        return FailInit(status);

    // The result is dropped on purpose: without stored coefficients the defaults set above stay in
    // use and Init goes on.
    ReadPowerCoefs();
    m_OutputOn = false;
    // A missing calibration does not fail Init. The flag stays false and the FIR keeps the scale
    // of 28000 from StartState.
    m_RfCalValid = LoadRfCal() == KVAPI_OK;
    if (!m_RfCalValid)
        return status;
    // The cast through uint16_t keeps the scale within 0..65535: a word of 0x9000 gives 36864, not
    // a negative number.
    if (auto r = m_IqFir->SetScale(int32_t(uint16_t(m_RfCalLoss.Word4()))); IqModDetail::Failed(r))
        return FailInit(r);
    return status;
}

// Drops the access pointers together with the application functions they were fetched from, and
// hands r back unchanged so that callers can return it directly.
KVAPI_RESULT IqModChannel::FailInit(KVAPI_RESULT r)
{
    ReleaseAfs();
    ClearPals();
    return r;
}

// Each object is stored in its member before it is initialised and claimed. When a later row
// fails, the earlier claims are therefore still reachable for ReleaseAfs.
KVAPI_RESULT IqModChannel::CreateAfs()
{
    if (m_Device == nullptr)
        return KVAPI_E_INVALID_ARG;
    struct AfRow
    {
        std::unique_ptr<KvAf>* m_Member;
        int m_Id;
        const char* m_Name;
    };
    const AfRow rows[] = {
        {&m_AfIqModChan, kIqModAfIqModChan, ""}, {&m_AfSfnCtrl, kIqModAfSfnCtrl, ""},
        {&m_AfAttnCtrl, kIqModAfAttnCtrl, ""},   {&m_AfIo, kIqModAfIo, ""},
        {&m_AfDacSpi, kIqModAfSpim, "DAC_CTRL"}, {&m_AfDma, kIqModAfDma, ""},
    };
    for (const AfRow& row : rows) {
        *row.m_Member = std::make_unique<KvAf>();
        // Ports count from 1 and the proxy's index from 0, so port 1 asks for index 0.
        IQMOD_STEP((*row.m_Member)->Init(row.m_Id, row.m_Name, m_Device->GetCoreProxy(), m_Port - 1));
        IQMOD_STEP((*row.m_Member)->ExclusiveAccess(1));
    }
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::GetPals()
{
    // Clearing first means that a failure part way leaves null, not an old pointer, in the members
    // not yet reached.
    ClearPals();
    IQMOD_STEP(m_AfIqModChan->GetPal("", &m_IqFir));
    IQMOD_STEP(m_AfIqModChan->GetPal("", &m_IqJesd));
    IQMOD_STEP(m_AfIqModChan->GetPal("", &m_IqMisc));
    IQMOD_STEP(m_AfIqModChan->GetPal("", &m_IqNoise));
    IQMOD_STEP(m_AfIqModChan->GetPal("IQ_DATA_PATH", &m_IqDataPath));
    IQMOD_STEP(m_AfIqModChan->GetPal("", &m_IqUnpck));
    IQMOD_STEP(m_AfIqModChan->GetPal("", &m_IqUp));
    IQMOD_STEP(m_AfSfnCtrl->GetPal("", &m_IqSync));
    IQMOD_STEP(m_AfSfnCtrl->GetPal("TIME_STAMP", &m_TimeStamp));
    IQMOD_STEP(m_AfIo->GetPal("", &m_Io));
    IQMOD_STEP(m_AfAttnCtrl->GetPal("", &m_AttnCtrl));
    IQMOD_STEP(m_AfDacSpi->GetPal("", &m_DacSpi));
    IQMOD_STEP(m_AfDma->GetPal("", &m_TxDma));
    IQMOD_STEP(m_AfDma->GetPal("", &m_DdrFifo));
    IQMOD_STEP(m_AfDma->GetPal("", &m_BurstFifo));
    return KVAPI_OK;
}

// Needs all the pointers from GetPals. Blocks are put in mode 0 before their settings are written,
// and the first failing step ends the sequence.
KVAPI_RESULT IqModChannel::StartState()
{
    IQMOD_STEP(m_IqJesd->SetOperationalMode(0));
    IQMOD_STEP(m_IqSync->SetOperationalMode(0));
    IQMOD_STEP(m_IqUp->SetOperationalMode(0));
    IQMOD_STEP(m_IqUp->SetConfig({int32_t(0x80000000u), 1, 0}));
    IQMOD_STEP(m_IqMisc->SetOperationalMode(0));
    // UnityGain is 65536, a factor of 1.0 with 16 fraction bits.
    IQMOD_STEP(m_IqMisc->SetGain(UnityGain));
    IQMOD_STEP(SetOutputFlag(false));
    IQMOD_STEP(m_IqFir->SetOperationalMode(0));
    IQMOD_STEP(m_IqFir->SetScale(kIqModStartFirScale));
    IQMOD_STEP(m_IqDataPath->SetOperationalMode(0));
    IQMOD_STEP(m_IqUnpck->SetOperationalMode(0));
    IQMOD_STEP(m_TimeStamp->SetOperationalMode(0));
    // Takes the present status words for bits 0x1 and 0x2 as references, so that GetSfnStatus
    // reports only changes from here on.
    IQMOD_STEP(ClearSfnFlags(3));
    // The ring is 0x4000000 bytes, or 64 MiB, the same as MaxFifoSize. It is allocated before the
    // DMA is set idle and emptied.
    IQMOD_STEP(m_TxDma->AllocateBuffer(RingSize));
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_IDLE));
    IQMOD_STEP(m_TxDma->ClearFifo());
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(0));
    IQMOD_STEP(m_DdrFifo->SetOperationalMode(0));
    return KVAPI_OK;
}

// Reads one stored double in two calls, the first without a buffer to learn the size. The keyword
// ends in the port number counted from 1, so port 2 reads "SCC_PWR_P2".
KVAPI_RESULT IqModChannel::ReadPowerCoef(const char* stem, double& out)
{
    char keyword[32];
    std::snprintf(keyword, sizeof keyword, "%s%d", stem, m_Port);
    int length = 0;
    IQMOD_STEP(m_Device->VpdRead(keyword, nullptr, &length));
    if (length != int(sizeof(double)))
        return KVAPI_E_EEPROM_FORMAT;
    uint8_t bytes[sizeof(double)] = {};
    IQMOD_STEP(m_Device->VpdRead(keyword, bytes, &length));
    // The second call may change the length too, so it is checked again. The output is written
    // only after this, which keeps the caller's default on every failure.
    if (length != int(sizeof(double)))
        return KVAPI_E_EEPROM_FORMAT;
    // The item is a little-endian IEEE 754 double; this library runs little-endian only.
    std::memcpy(&out, bytes, sizeof out);
    return KVAPI_OK;
}

// If the first read fails, the second is not tried and both defaults stay.
KVAPI_RESULT IqModChannel::ReadPowerCoefs()
{
    IQMOD_STEP(ReadPowerCoef("SCC_PWR_P", m_SccPwr));
    IQMOD_STEP(ReadPowerCoef("ICC_PWR_P", m_IccPwr));
    return KVAPI_OK;
}

// Both grids must load with exactly KVAPI_OK. The loss grid may already be filled when the second
// read fails, so m_RfCalValid has to be tested before either grid is used.
KVAPI_RESULT IqModChannel::LoadRfCal()
{
    if (auto r = m_RfCalLoss.ReadFromVpd(m_Device, m_Port, "RFCAL_LOSS"); r != KVAPI_OK)
        return r;
    return m_RfCalAttn.ReadFromVpd(m_Device, m_Port, "RFCAL_ATTN");
}

} // namespace Kvapi
