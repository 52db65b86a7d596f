/*
 * Operates one I/Q modulator port whose samples pass from Write through a DMA ring, a burst FIFO,
 * a FIR filter and a gain stage to the DAC interface. Init claims two application functions,
 * fetches the access pointers from them and programs the start values; Close and a failed Init
 * give the claims back. SetTxControl moves the chain between idle, hold and send through four step
 * methods. The test signals use the last two blocks of the same chain, so m_TestSignal decides
 * whether the steps may touch those blocks and whether sending is allowed.
 */
#include "Device/Dac/IqModChannel_Bb2.h"

#include <cmath>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Dac/IqModChannel.h"
#include "Device/Dac/IqModSteps.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Tx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "Proxy/Rf/KvProxyAD9789ITF.h"
#include "Proxy/Iq/KvProxyIQFIR.h"
#include "Proxy/Iq/KvProxyIQMISC.h"
#include "Proxy/Board/KvProxySPIM.h"
#include "KvChannelCodes.h"

namespace Kvapi {

namespace {

constexpr int kBb2AfDma = 7;
constexpr int kBb2AfIqModChan = 15;
constexpr int kBb2DacMode = 2;
constexpr int kBb2Packing = 13;
constexpr int kBb2MaxFirCoefs = (1 << 30) - 1;
constexpr double kBb2StartRfHz = 374000000.0;
constexpr int64_t kBb2StartRate = 5000000;
constexpr double kBb2TestSignalGainDb = -5.4;

} // namespace

IqModChannel_Bb2::IqModChannel_Bb2(Device* device, int port)
    : m_Port(port)
    , m_Device(device)
{
}

IqModChannel_Bb2::~IqModChannel_Bb2()
{
    // After a failed Init there is nothing to close, because AbortInit has already released the
    // claims.
    if (m_Initialised)
        Close();
}

// Claims both functions or neither. When the second is refused, the DMA claim is given back here,
// since m_ExclAccess is still false and AbortInit would release nothing.
KVAPI_RESULT IqModChannel_Bb2::ClaimAfs()
{
    KvPcieProxyCORE* core = m_Device->GetCoreProxy();
    IQMOD_STEP(m_AfDma.InitUnnamed(kBb2AfDma, core, m_Port - 1));
    IQMOD_STEP(m_AfDma.ExclusiveAccess(1));
    KVAPI_RESULT r = m_AfIqModChan.InitUnnamed(kBb2AfIqModChan, core, m_Port - 1);
    if (!IqModDetail::Failed(r))
        r = m_AfIqModChan.ExclusiveAccess(1);
    if (IqModDetail::Failed(r)) {
        m_AfDma.ExclusiveAccess(2);
        return r;
    }
    m_ExclAccess = true;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::GetPals()
{
    IQMOD_STEP(m_AfDma.GetPal("", &m_TxDma));
    // The DMA is made idle before its ring buffer is allocated.
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_IDLE));
    IQMOD_STEP(m_TxDma->AllocateBuffer(MaxFifoSize));
    IQMOD_STEP(m_AfDma.GetPal("", &m_BurstFifo));
    IQMOD_STEP(m_AfIqModChan.GetPal("", &m_IqFir));
    IQMOD_STEP(m_AfIqModChan.GetPal("", &m_IqMisc));
    IQMOD_STEP(m_AfIqModChan.GetPal("", &m_DacItf));
    // Two SPI masters belong to this function and the name tells them apart: one leads to the DAC,
    // the other to the gain control.
    IQMOD_STEP(m_AfIqModChan.GetPal("RF_DAC", &m_DacSpi));
    IQMOD_STEP(m_AfIqModChan.GetPal("GAIN_CTRL", &m_GainCtrlSpi));
    return KVAPI_OK;
}

// A second call is refused before it touches the running port or its claims.
KVAPI_RESULT IqModChannel_Bb2::Init()
{
    if (m_Initialised)
        return KVAPI_E_INTERNAL;
    if (m_Device == nullptr)
        return KVAPI_E_INVALID_ARG;
    m_ExclAccess = false;
    if (auto r = ClaimAfs(); IqModDetail::Failed(r))
        return AbortInit(r);
    if (auto r = GetPals(); IqModDetail::Failed(r))
        return AbortInit(r);
    if (auto r = m_DacCtrl.Init(nullptr, m_DacSpi, kBb2DacMode); IqModDetail::Failed(r))
        return AbortInit(r);
    if (auto r = m_DacCtrl.SetMode(1, -1, -1); IqModDetail::Failed(r))
        return AbortInit(r);
    m_FifoSize = MaxFifoSize;
    m_TxControl = IqModDetail::kIdle;
    m_OutputOn = false;
    m_TestSignal = false;
    m_SampleRate = KvFraction(kBb2StartRate).Normalized();
    m_RfFreq = kBb2StartRfHz;
    // Set before the start values are written because the setters below refuse to work while
    // Ready() is false. AbortInit takes it back if one of them fails.
    m_Initialised = true;
    if (auto r = EnterIdle(); IqModDetail::Failed(r))
        return AbortInit(r);
    // Mode 1 of group 0 means no test signal, unity gain and both channels muted, so the port
    // starts silent.
    if (auto r = SetTestMode(0, 1); IqModDetail::Failed(r))
        return AbortInit(r);
    if (auto r = SetDigitalGain(0.0); IqModDetail::Failed(r))
        return AbortInit(r);
    const KvFraction rate = m_SampleRate;
    if (auto r = SetSampleRate(&rate); IqModDetail::Failed(r))
        return AbortInit(r);
    if (auto r = SetRfFrequency(m_RfFreq); IqModDetail::Failed(r))
        return AbortInit(r);
    return KVAPI_OK;
}

// Releases in the reverse order of claiming and returns r unchanged. Clearing the flags lets Init
// be called again.
KVAPI_RESULT IqModChannel_Bb2::AbortInit(KVAPI_RESULT r)
{
    if (m_ExclAccess) {
        m_AfIqModChan.ExclusiveAccess(2);
        m_AfDma.ExclusiveAccess(2);
    }
    m_ExclAccess = false;
    m_Initialised = false;
    return r;
}

KVAPI_RESULT IqModChannel_Bb2::Close()
{
    if (m_ExclAccess) {
        // The results are ignored so that the claims are released even when the hardware no longer
        // answers. EnterIdle leaves a running test signal alone; SetTestMode then switches it off
        // and mutes the output.
        EnterIdle();
        SetTestMode(0, 1);
        SetDigitalGain(0.0);
        m_AfIqModChan.ExclusiveAccess(2);
        m_AfDma.ExclusiveAccess(2);
    }
    m_Initialised = false;
    m_ExclAccess = false;
    return KVAPI_OK;
}

// Transmit path

KVAPI_RESULT IqModChannel_Bb2::LeaveIdle()
{
    // The ring is emptied first so that no samples from an earlier run go out. This step ends in
    // hold: the DMA already runs, and the burst FIFO and FIR are in mode 1, not in 2 as when
    // sending.
    IQMOD_STEP(m_TxDma->ClearFifo());
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_SEND));
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(1));
    IQMOD_STEP(m_IqFir->SetOperationalMode(1));
    // A running test signal keeps these two blocks in mode 2, and stopping them here would cut it
    // off.
    if (!m_TestSignal) {
        IQMOD_STEP(m_IqMisc->SetOperationalMode(0));
        IQMOD_STEP(m_DacItf->SetOperationalMode(0));
    }
    return KVAPI_OK;
}

// Test signal and samples share the gain stage and the DAC interface, so sending is refused while
// a test signal is on. The blocks are started from the source towards the DAC.
KVAPI_RESULT IqModChannel_Bb2::StartSending()
{
    if (m_TestSignal)
        return KVAPI_E_INVALID_MODE;
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_SEND));
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(2));
    IQMOD_STEP(m_IqFir->SetOperationalMode(2));
    IQMOD_STEP(m_IqMisc->SetOperationalMode(2));
    IQMOD_STEP(m_DacItf->SetOperationalMode(2));
    IQMOD_STEP(m_BurstFifo->SetFifoConfig(1, 1));
    // Underflows flagged up to this point are dropped, so later ones belong to the running stream.
    IQMOD_STEP(m_BurstFifo->ClearFlags(KVAPI_TX_FLAG_FIFO_UFL));
    return KVAPI_OK;
}

// Works in the reverse order of StartSending: the DAC interface stops first and does not run on
// while the blocks that feed it are being stopped.
KVAPI_RESULT IqModChannel_Bb2::StopSending()
{
    IQMOD_STEP(m_DacItf->SetOperationalMode(0));
    IQMOD_STEP(m_IqMisc->SetOperationalMode(0));
    IQMOD_STEP(m_IqFir->SetOperationalMode(1));
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(1));
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_HOLD));
    return KVAPI_OK;
}

// Changes only the blocks; m_TxControl is the caller's to update. Init and Close use this as well,
// to reach idle from whatever state the hardware is in.
KVAPI_RESULT IqModChannel_Bb2::EnterIdle()
{
    if (!m_TestSignal) {
        IQMOD_STEP(m_DacItf->SetOperationalMode(0));
        IQMOD_STEP(m_IqMisc->SetOperationalMode(0));
    }
    // The FIR goes through mode 0 and is left in mode 1 even in idle, unlike the burst FIFO, which
    // stays in 0.
    IQMOD_STEP(m_IqFir->SetOperationalMode(0));
    IQMOD_STEP(m_IqFir->SetOperationalMode(1));
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(0));
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_IDLE));
    return KVAPI_OK;
}

// Moves between neighbouring states only, so idle to send runs LeaveIdle and then StartSending,
// and send to idle runs StopSending and then EnterIdle.
KVAPI_RESULT IqModChannel_Bb2::SetTxControl(int state, int)
{
    // The range check relies on idle, hold and send being numbered in this order.
    if (state < IqModDetail::kIdle || state > IqModDetail::kSend)
        return KVAPI_E_INVALID_ARG;
    if (state == m_TxControl)
        return KVAPI_OK;
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    if (m_TxControl == IqModDetail::kIdle) {
        IQMOD_STEP(LeaveIdle());
        if (state == IqModDetail::kSend)
            IQMOD_STEP(StartSending());
    } else if (m_TxControl == IqModDetail::kSend) {
        IQMOD_STEP(StopSending());
        if (state == IqModDetail::kIdle)
            IQMOD_STEP(EnterIdle());
    } else if (state == IqModDetail::kSend) {
        IQMOD_STEP(StartSending());
    } else {
        IQMOD_STEP(EnterIdle());
    }
    // Reached only when every step has succeeded. After a failure the old state stays recorded, so
    // the same request is not taken for one already done.
    m_TxControl = state;
    return KVAPI_OK;
}

// The size is only stored: the ring keeps the MaxFifoSize allocated in GetPals, and the value
// serves as the cap in GetFifoLoad. 0 is accepted.
KVAPI_RESULT IqModChannel_Bb2::SetFifoSize(int bytes)
{
    if (bytes > MaxFifoSize || bytes < 0)
        return KVAPI_E_INVALID_SIZE;
    if (m_TxControl != IqModDetail::kIdle)
        return KVAPI_E_NOT_IDLE;
    m_FifoSize = bytes;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::SetTxMode(int, int)
{
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::Reset(int mode)
{
    // The cast turns negative values into large ones, so one comparison leaves only 0 and 1. Both
    // do the same.
    if (unsigned(mode) > 1)
        return KVAPI_E_INVALID_MODE;
    IQMOD_STEP(SetTxControl(IqModDetail::kIdle, -1));
    return ClearFlags(KVAPI_TX_FLAG_FIFO_UFL);
}

KVAPI_RESULT IqModChannel_Bb2::ClearFlags(int flags)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    return m_BurstFifo->ClearFlags(flags);
}

KVAPI_RESULT IqModChannel_Bb2::GetFlags(int& status, int& latched)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    return m_BurstFifo->GetFlags(&status, &latched);
}

KVAPI_RESULT IqModChannel_Bb2::GetTransferSize(int& size)
{
    size = 0;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::GetTxControl(int& state)
{
    state = m_TxControl;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::GetFifoSize(int& bytes)
{
    bytes = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::GetMaxFifoSize(int& bytes)
{
    bytes = MaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::GetFifoLoad(int& bytes)
{
    // In idle the answer is 0 without asking the hardware.
    if (m_TxControl == IqModDetail::kIdle) {
        bytes = 0;
        return KVAPI_OK;
    }
    int burst = 0;
    int ring = 0;
    IQMOD_STEP(m_BurstFifo->GetFifoLoad(&burst));
    IQMOD_STEP(m_TxDma->GetFifoLoad(&ring));
    // Negative loads count as 0 and the sum is formed in 64 bits, so it cannot overflow. With a
    // FIFO size of 1000000, loads of 300000 and 900000 are reported as 1000000.
    const int64_t sum = int64_t(burst > 0 ? burst : 0) + int64_t(ring > 0 ? ring : 0);
    bytes = int(sum < m_FifoSize ? sum : m_FifoSize);
    return KVAPI_OK;
}

// Takes the whole block or nothing: without room for all of it the call fails and the written
// count stays 0. A null pointer is accepted only with length 0.
KVAPI_RESULT IqModChannel_Bb2::Write(const uint8_t* data, int length, int* written)
{
    if (written != nullptr)
        *written = 0;
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_ARG;
    // Leaving idle empties the ring, so data accepted now would be lost.
    if (m_TxControl == IqModDetail::kIdle)
        return KVAPI_E_INTERNAL;
    int free = 0;
    IQMOD_STEP(m_TxDma->GetFreeSpace(&free));
    if (free < length)
        return KVAPI_E_BUF_TOO_LARGE;
    IQMOD_STEP(m_TxDma->Write(data, length));
    if (written != nullptr)
        *written = length;
    return KVAPI_OK;
}

// RF and signal

KVAPI_RESULT IqModChannel_Bb2::GetFirCoefs(IndexedValue* items, int count)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 0 || (items == nullptr && count != 0))
        return KVAPI_E_INVALID_ARG;
    std::vector<int32_t> coefs;
    IQMOD_STEP(m_IqFir->GetCoefficients(count, &coefs));
    // The loop below reads count entries, so a reply of any other size is refused.
    if (coefs.size() != size_t(count))
        return KVAPI_E_DEV_DRIVER;
    for (int i = 0; i < count; ++i)
        items[i] = {i, coefs[size_t(i)]};
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::SetFirCoefs(const IndexedValue* items, int count)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    // A count the vector cannot hold is refused rather than thrown.
    if (count < 0 || count > kBb2MaxFirCoefs || (items == nullptr && count != 0))
        return KVAPI_E_INVALID_ARG;
    uint32_t a = 0;
    uint32_t b = 0;
    IQMOD_STEP(m_IqFir->GetConfig(&a, &b));
    std::vector<int32_t> words(static_cast<size_t>(count));
    // The filter takes the coefficients last first: with three items, items[0] lands in words[2].
    // Only the position in the array counts; the index inside an item is not read.
    for (int i = 0; i < count; ++i)
        words[size_t(count - 1 - i)] = items[i].m_Value;
    const KVAPI_RESULT r = m_IqFir->SetCoefficients(words);
    return IqModDetail::Failed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::GetIqPacking(int& code)
{
    code = kBb2Packing;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::SetIqPacking(int code)
{
    // The packing is fixed, so setting it merely confirms the one supported code.
    return code == kBb2Packing ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT IqModChannel_Bb2::GetIqMute(bool& first, bool& second)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    return m_IqMisc->GetFlags(&first, &second);
}

// The DAC itself is muted only when both channels are. With just one muted, the DAC stays on,
// m_OutputOn is true and the flags passed to SetTestTone make the difference.
KVAPI_RESULT IqModChannel_Bb2::SetIqMute(bool first, bool second)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    m_OutputOn = false;
    if (first && second) {
        IQMOD_STEP(m_DacCtrl.SetMute(0));
    } else {
        m_OutputOn = true;
        IQMOD_STEP(m_DacCtrl.SetMute(1));
    }
    return m_IqMisc->SetTestTone(first, second);
}

bool IqModChannel_Bb2::IsOutputOn()
{
    return m_OutputOn;
}

KVAPI_RESULT IqModChannel_Bb2::GetOutputFlag(bool& flag)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    return m_IqMisc->GetOutputFlag(&flag);
}

KVAPI_RESULT IqModChannel_Bb2::SetOutputFlag(bool flag)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    return m_IqMisc->SetOutputFlag(flag ? 1 : 0);
}

KVAPI_RESULT IqModChannel_Bb2::GetRfFrequency(double& hz)
{
    hz = m_RfFreq;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::SetRfFrequency(double hz)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    IQMOD_STEP(m_DacCtrl.SetNcoFrequency(hz));
    // Stored only after the DAC has accepted it, so GetRfFrequency returns the last frequency that
    // was set successfully.
    m_RfFreq = hz;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::GetSampleRate(KvFraction& rate)
{
    rate = m_SampleRate.Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::SetSampleRate(const KvFraction* rate)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    const int64_t r = rate->Round();
    // Twice the rate goes to the DAC as an int.
    if (rate->m_den == 0 || r < 0 || r > INT32_MAX / 2)
        return KVAPI_E_INVALID_RATE;
    // The DAC gets whole Hz while the exact fraction is stored: for 10000000/3 Hz it receives
    // 6666666. The check above limits r to 1073741823, whose double still fits an int.
    IQMOD_STEP(m_DacCtrl.SetSampleRate(int(2 * r), 1));
    m_SampleRate = rate->Normalized();
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel_Bb2::SetNoise(int, double, double)
{
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT IqModChannel_Bb2::SetDigitalGain(double db)
{
    return m_IqMisc->SetGain(int32_t(std::trunc(std::pow(10.0, db / 20.0) * 65536.0)));
}

KVAPI_RESULT IqModChannel_Bb2::SetTestSignalPath(bool on)
{
    // Switches on towards the DAC and off in the reverse order. The flag follows only when both
    // blocks have answered, because the transmit steps and SetRfMode rely on it.
    if (on) {
        IQMOD_STEP(m_IqMisc->SetOperationalMode(2));
        IQMOD_STEP(m_DacItf->SetOperationalMode(2));
    } else {
        IQMOD_STEP(m_DacItf->SetOperationalMode(0));
        IQMOD_STEP(m_IqMisc->SetOperationalMode(0));
    }
    m_TestSignal = on;
    return KVAPI_OK;
}

// Mode 0 is normal output and mode 1 the same but muted; modes 2 to 4 select output modes 3 to 5
// as test signals. The unsigned cast also refuses negative modes.
KVAPI_RESULT IqModChannel_Bb2::SetRfMode(int mode)
{
    const auto m = unsigned(mode);
    if (m > 4)
        return KVAPI_E_NOT_SUPPORTED;
    if (m <= 1) {
        // The path is closed before the output mode and gain return to normal.
        if (m_TestSignal)
            IQMOD_STEP(SetTestSignalPath(false));
        IQMOD_STEP(m_IqMisc->SetOutputMode(0));
        IQMOD_STEP(SetDigitalGain(0.0));
        return SetIqMute(m == 1, m == 1);
    }
    IQMOD_STEP(m_IqMisc->SetOutputMode(int(m) + 1));
    // The gain is lowered before the path opens, so the test signal does not start at full gain.
    // Changing from one test signal to another leaves the path open.
    IQMOD_STEP(SetDigitalGain(kBb2TestSignalGainDb));
    if (!m_TestSignal)
        IQMOD_STEP(SetTestSignalPath(true));
    return SetIqMute(false, false);
}

KVAPI_RESULT IqModChannel_Bb2::SetTestMode(int group, int mode)
{
    if (group == 0) {
        if (!Ready())
            return KVAPI_E_NOT_INITIALIZED;
        return SetRfMode(mode);
    }
    // Group 256 switches the output flag, on for any mode other than 0.
    if (group == 256) {
        IQMOD_STEP(SetOutputFlag(mode != 0));
        return KVAPI_OK;
    }
    return KVAPI_E_NOT_SUPPORTED;
}

// Splits the setting between two places: the offset goes into the DAC's gain word, and the level
// relative to maxLevel goes to the gain control over SPI. The frequency has no influence here.
KVAPI_RESULT IqModChannel_Bb2::SetOutputLevel(double maxLevel, double level, double offset, double)
{
    if (!Ready())
        return KVAPI_E_NOT_INITIALIZED;
    IQMOD_STEP(m_DacCtrl.SetFullScale(1, 1.0));
    // The offset beyond -3..6 dB moves to the gain-control word, in tenths of a dB.
    int e = 0;
    if (offset > 6)
        e = int(std::trunc(10 * (offset - 6)));
    else if (offset < -3)
        e = int(std::trunc(10 * (offset + 3)));
    // What is left for the DAC lies within the range, apart from less than a tenth of a dB cut off
    // by trunc. An offset of 8 gives e = 20 and a = 6, hence g = 786.
    const double a = offset - e / 10.0;
    int g = int(std::trunc(std::sqrt(std::pow(10.0, (a - 17.48) / 10.0)) * 4347.83 - 373.043 + 0.5));
    g = g < 0 ? 0 : g > 1023 ? 1023 : g;
    IQMOD_STEP(m_DacCtrl.SetGainWord(g));
    // Both terms are in tenths of a dB. With level equal to maxLevel and e = 20 the word is 3527;
    // 10 dB lower with e = 0 it is 2181.
    const double w = std::trunc(4 * ((10 * (level - maxLevel) + e) * 2.80371 + 825.3415104000001 + 0.5));
    // Limited to 12 bits while still a double, since converting an out-of-range double to int is
    // undefined.
    const int word = w < 0 ? 0 : w > 4095 ? 4095 : int(w);
    // The low byte goes first: 3527 is sent as 0xC7, 0x0D.
    const uint8_t bytes[2] = {uint8_t(word & 0xFF), uint8_t(word >> 8)};
    return m_GainCtrlSpi->Write(bytes, 2);
}

KVAPI_RESULT IqModChannel_Bb2::GetTable(int port, int, const char* name, KvTableEntry*& table,
                                        int& capacity, int& count)
{
    // Uses only the device, not the claimed functions, so it works before Init too. The caller's
    // array may be replaced by a larger one.
    return IqModChannel::GetTableOf(m_Device, port, name, table, capacity, count);
}

} // namespace Kvapi
