/*
 * Runs one I/Q modulator output by switching a chain of hardware blocks between idle, hold and
 * send, and by turning rate, frequency and level requests into block settings. Write puts samples
 * into the DMA ring, and GetFifoLoad adds up what waits there and in the two FIFOs behind it.
 * m_TxControl holds the state and decides whether writing and test-signal changes are allowed.
 * While m_TestSignal is set, the transitions leave alone the blocks that the test signal keeps
 * running. Levels are split between three step attenuators and a digital gain that takes up the
 * remainder.
 */
#include "Device/Dac/IqModChannel.h"

#include "Device/Dac/IqModSteps.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Core/ModPropertyTable.h"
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

using IqModDetail::kHold;
using IqModDetail::kIdle;
using IqModDetail::kSend;

constexpr int kIqModMaxAttenStep = 63;
constexpr int kIqModCalHeadroom = 904;  // 0.01 dB
constexpr int kIqModFirstPacking = 13;
constexpr int kIqModLastPacking = 17;
// Four bytes for each coefficient then total at most 0xFFFFFFFC, which still fits 32 unsigned
// bits.
constexpr int kIqModMaxFirCoefs = (1 << 30) - 1;

// trunc(10^(dB / 20) x 65536), the I/Q block's 16.16 gain word.
int32_t IqModGainWord(double db)
{
    // 0 dB gives 65536 and -6 dB gives 32845; truncation keeps the word at or just below the exact
    // ratio.
    return int32_t(std::trunc(std::pow(10.0, db / 20.0) * 65536.0));
}

} // namespace

IqModChannel::IqModChannel(Device* device, int port)
    : m_Port(port)
    , m_Device(device)
{
}

IqModChannel::~IqModChannel()
{
    // The controller goes first, ahead of the SPI and I/O blocks it works through. The blocks are
    // then idled while their pointers still stand, and the AFs and pointers go last.
    m_DacCtrl.reset();
    if (m_TxDma != nullptr)
        m_TxDma->ReleaseBuffer();
    // Idle every block that was obtained; results do not matter on the way out.
    if (m_DdrFifo != nullptr)
        m_DdrFifo->SetOperationalMode(0);
    if (m_BurstFifo != nullptr)
        m_BurstFifo->SetOperationalMode(0);
    if (m_IqFir != nullptr)
        m_IqFir->SetOperationalMode(0);
    if (m_IqJesd != nullptr)
        m_IqJesd->SetOperationalMode(0);
    if (m_IqMisc != nullptr)
        m_IqMisc->SetOperationalMode(0);
    if (m_IqNoise != nullptr)
        m_IqNoise->SetOperationalMode(0);
    if (m_IqDataPath != nullptr)
        m_IqDataPath->SetOperationalMode(0);
    if (m_IqUnpck != nullptr)
        m_IqUnpck->SetOperationalMode(0);
    if (m_IqUp != nullptr)
        m_IqUp->SetOperationalMode(0);
    if (m_IqSync != nullptr)
        m_IqSync->SetOperationalMode(0);
    if (m_TimeStamp != nullptr)
        m_TimeStamp->SetOperationalMode(0);
    ReleaseAfs();
    ClearPals();
    m_RfCalAttn.Clear();
    m_RfCalLoss.Clear();
}

// Gives up the AFs one by one and skips those that are null, so a partly set-up channel can be
// released and a second call does nothing.
void IqModChannel::ReleaseAfs()
{
    for (std::unique_ptr<KvAf>* af :
         {&m_AfIqModChan, &m_AfSfnCtrl, &m_AfAttnCtrl, &m_AfIo, &m_AfDacSpi, &m_AfDma}) {
        if (*af == nullptr)
            continue;
        // The call with 2 is made unless the one with 4 answers KVAPI_E_EXCL_ACCESS_REQD. Its
        // result is dropped, so one failure does not keep the remaining AFs from being released.
        if ((*af)->ExclusiveAccess(4) != KVAPI_E_EXCL_ACCESS_REQD)
            (*af)->ExclusiveAccess(2);
        af->reset();
    }
}

// Once the pointers are null, the checks at the head of the public methods answer
// KVAPI_E_NOT_INITIALIZED instead of reaching a released block.
void IqModChannel::ClearPals()
{
    m_IqFir = nullptr;
    m_IqJesd = nullptr;
    m_IqMisc = nullptr;
    m_IqNoise = nullptr;
    m_IqDataPath = nullptr;
    m_IqUnpck = nullptr;
    m_IqUp = nullptr;
    m_IqSync = nullptr;
    m_TimeStamp = nullptr;
    m_Io = nullptr;
    m_AttnCtrl = nullptr;
    m_DacSpi = nullptr;
    m_TxDma = nullptr;
    m_DdrFifo = nullptr;
    m_BurstFifo = nullptr;
}

// Transmit path

KVAPI_RESULT IqModChannel::ClearFlags(int flags)
{
    if (m_BurstFifo == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_BurstFifo->ClearFlags(flags);
}

KVAPI_RESULT IqModChannel::GetTransferSize(int& size)
{
    size = 0;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::GetTxControl(int& state)
{
    state = m_TxControl;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::GetFifoSize(int& bytes)
{
    bytes = m_FifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::GetMaxFifoSize(int& bytes)
{
    bytes = MaxFifoSize;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::GetFlags(int& status, int& latched)
{
    if (m_BurstFifo == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_BurstFifo->GetFlags(&status, &latched);
}

KVAPI_RESULT IqModChannel::SetFifoSize(int bytes)
{
    if (bytes > MaxFifoSize || bytes < 0)
        return KVAPI_E_INVALID_SIZE;
    // Only the number is stored. It takes effect as the upper bound of what GetFifoLoad reports,
    // so no hardware access is needed and the size can change in any state.
    m_FifoSize = bytes;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::SetTxMode(int, int)
{
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::Reset(int mode)
{
    // The unsigned cast turns negative modes into large values, so one comparison rejects them
    // too. Modes 0 and 1 act alike.
    if (unsigned(mode) > 1)
        return KVAPI_E_INVALID_MODE;
    IQMOD_STEP(SetTxControl(kIdle, -1));
    // HoldToIdle clears this flag as well, but SetTxControl returns early when the channel is
    // already idle, and then this is the call that clears it.
    return ClearFlags(KVAPI_TX_FLAG_FIFO_UFL);
}

// Walks between the states one neighbour at a time, so idle to send passes through hold. Each
// transition stores its new state after its last step; if the second leg fails, the channel stays
// in hold. Only the DMA pointer is checked here, so the other blocks have to be obtained along
// with it.
KVAPI_RESULT IqModChannel::SetTxControl(int state, int)
{
    if (state < kIdle || state > kSend)
        return KVAPI_E_INVALID_ARG;
    if (state == m_TxControl)
        return KVAPI_OK;
    if (m_TxDma == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    KVAPI_RESULT r = KVAPI_OK;
    if (m_TxControl == kIdle) {
        r = IdleToHold();
        if (state == kSend && !IqModDetail::Failed(r))
            r = HoldToSend();
    } else if (m_TxControl == kSend) {
        r = SendToHold();
        if (state == kIdle && !IqModDetail::Failed(r))
            r = HoldToIdle();
    } else {
        r = state == kSend ? HoldToSend() : HoldToIdle();
    }
    return IqModDetail::Failed(r) ? r : KVAPI_OK;
}

// Empties the ring before the DMA starts, then opens the FIFOs so that data can be written ahead
// of sending. With a test signal on, the sync block already runs in mode 2 and must not be pulled
// back to 1.
KVAPI_RESULT IqModChannel::IdleToHold()
{
    IQMOD_STEP(m_TxDma->ClearFifo());
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_SEND));
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(1));
    IQMOD_STEP(m_DdrFifo->SetOperationalMode(2));
    if (!m_TestSignal)
        IQMOD_STEP(m_IqSync->SetOperationalMode(1));
    m_TxControl = kHold;
    return KVAPI_OK;
}

// Starts the JESD block before the rest of the chain and the sync block after it. The underflow
// flag is cleared at the very end, so an underflow latched before or during the start is not
// reported as one of the running stream.
KVAPI_RESULT IqModChannel::HoldToSend()
{
    IQMOD_STEP(m_IqJesd->SetOperationalMode(2));
    IQMOD_STEP(m_TxDma->ClearFlags());
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(2));
    IQMOD_STEP(m_DdrFifo->SetOperationalMode(2));
    IQMOD_STEP(m_IqUnpck->SetOperationalMode(2));
    IQMOD_STEP(m_IqDataPath->SetOperationalMode(2));
    IQMOD_STEP(m_TimeStamp->SetOperationalMode(2));
    IQMOD_STEP(m_IqFir->SetOperationalMode(2));
    IQMOD_STEP(m_IqMisc->SetOperationalMode(2));
    IQMOD_STEP(m_IqUp->SetOperationalMode(2));
    IQMOD_STEP(m_IqSync->SetOperationalMode(2));
    IQMOD_STEP(m_BurstFifo->SetFifoConfig(1, 1));
    IQMOD_STEP(m_BurstFifo->ClearFlags(KVAPI_TX_FLAG_FIFO_UFL));
    m_TxControl = kSend;
    return KVAPI_OK;
}

// Stops the chain from the output side back to the unpacker. The JESD, sync, up and misc blocks
// are left running when they carry the test signal. Nothing clears the ring on this path; that is
// done in the transitions from and to idle.
KVAPI_RESULT IqModChannel::SendToHold()
{
    if (!m_TestSignal) {
        IQMOD_STEP(m_IqSync->SetOperationalMode(1));
        IQMOD_STEP(m_IqUp->SetOperationalMode(0));
        IQMOD_STEP(m_IqMisc->SetOperationalMode(0));
    }
    IQMOD_STEP(m_IqFir->SetOperationalMode(0));
    IQMOD_STEP(m_TimeStamp->SetOperationalMode(0));
    IQMOD_STEP(m_IqDataPath->SetOperationalMode(0));
    IQMOD_STEP(m_IqUnpck->SetOperationalMode(0));
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(1));
    IQMOD_STEP(m_DdrFifo->SetOperationalMode(2));
    if (!m_TestSignal)
        IQMOD_STEP(m_IqJesd->SetOperationalMode(0));
    m_TxControl = kHold;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::HoldToIdle()
{
    if (!m_TestSignal)
        IQMOD_STEP(m_IqSync->SetOperationalMode(0));
    IQMOD_STEP(m_BurstFifo->SetOperationalMode(0));
    IQMOD_STEP(m_DdrFifo->SetOperationalMode(0));
    // The DMA is idled before its ring is emptied, the reverse of IdleToHold, and the FIFOs behind
    // it are already stopped by then.
    IQMOD_STEP(m_TxDma->SetTxControl(KVAPI_TXCTRL_IDLE));
    IQMOD_STEP(m_TxDma->ClearFifo());
    IQMOD_STEP(m_BurstFifo->ClearFlags(KVAPI_TX_FLAG_FIFO_UFL));
    m_TxControl = kIdle;
    return KVAPI_OK;
}

// Takes the whole buffer or nothing: with 4096 bytes free, 8192 bytes give KVAPI_E_BUF_TOO_LARGE
// and a written count of 0. The channel must be in hold or send, because going from idle to hold
// empties the ring.
KVAPI_RESULT IqModChannel::Write(const uint8_t* data, int length, int* written)
{
    if (written != nullptr)
        *written = 0;
    if (data == nullptr && length != 0)
        return KVAPI_E_INVALID_ARG;
    if (m_TxControl == kIdle)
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

KVAPI_RESULT IqModChannel::GetFifoLoad(int& bytes)
{
    if (m_TxControl == kIdle) {
        bytes = 0;
        return KVAPI_OK;
    }
    int32_t ddr = 0;
    int burst = 0;
    int ring = 0;
    IQMOD_STEP(m_DdrFifo->GetFifoLoad(&ddr));
    IQMOD_STEP(m_BurstFifo->GetFifoLoad(&burst));
    IQMOD_STEP(m_TxDma->GetFifoLoad(&ring));
    // Block replies are not trusted: a negative part counts as empty, the sum is capped.
    int64_t sum = 0;
    for (const int64_t part : {int64_t(ddr), int64_t(burst), int64_t(ring)})
        sum += part > 0 ? part : 0;
    // The cap also makes the cast to int fit. Replies of 1000, -1 and 500 sum to 1500, and a FIFO
    // size of 1200 turns that into 1200.
    bytes = int(sum < m_FifoSize ? sum : m_FifoSize);
    return KVAPI_OK;
}

// RF and signal

KVAPI_RESULT IqModChannel::GetFirCoefs(IndexedValue* items, int count)
{
    if (m_IqFir == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 0 || (items == nullptr && count != 0))
        return KVAPI_E_INVALID_ARG;
    std::vector<int32_t> coefs;
    IQMOD_STEP(m_IqFir->GetCoefficients(count, &coefs));
    // A reply of another length is treated as a driver error, since the loop below reads exactly
    // count entries.
    if (coefs.size() != size_t(count))
        return KVAPI_E_DEV_DRIVER;
    for (int i = 0; i < count; ++i)
        items[i] = {i, coefs[size_t(i)]};
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::SetFirCoefs(const IndexedValue* items, int count)
{
    if (m_IqFir == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (count < 0 || count > kIqModMaxFirCoefs || (items == nullptr && count != 0))
        return KVAPI_E_INVALID_ARG;
    uint32_t a = 0;
    uint32_t b = 0;
    IQMOD_STEP(m_IqFir->GetConfig(&a, &b));
    // The block takes the coefficients last item first.
    std::vector<int32_t> words(static_cast<size_t>(count));
    // Position in the array decides the order, and m_Value is the one field read: values 10, 20,
    // 30 go out as 30, 20, 10.
    for (int i = 0; i < count; ++i)
        words[size_t(count - 1 - i)] = items[i].m_Value;
    const KVAPI_RESULT r = m_IqFir->SetCoefficients(words);
    return IqModDetail::Failed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT IqModChannel::GetIqPacking(int& code)
{
    code = m_IqPacking;
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::SetIqPacking(int code)
{
    if (code < kIqModFirstPacking || code > kIqModLastPacking)
        return KVAPI_E_INTERNAL;
    if (m_IqUnpck == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // Code 13 selects pack mode 0, and 14 to 17 share mode 1. The code is remembered only if the
    // block accepts it, so GetIqPacking keeps reporting the last one that worked.
    const KVAPI_RESULT r = m_IqUnpck->SetPackMode(code == kIqModFirstPacking ? 0 : 1);
    if (!IqModDetail::Failed(r))
        m_IqPacking = code;
    return r;
}

KVAPI_RESULT IqModChannel::GetIqMute(bool& first, bool& second)
{
    if (m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_IqMisc->GetFlags(&first, &second);
}

// Both flags together mean a full mute: the attenuators go to their maximum before the output is
// switched off. A single flag leaves the output on and reaches only the misc block. The
// attenuators are not restored on unmuting, so a level call has to set them again.
KVAPI_RESULT IqModChannel::SetIqMute(bool first, bool second)
{
    if (m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    m_OutputOn = false;
    if (first && second) {
        IQMOD_STEP(m_AttnCtrl->SetAttenuators(kIqModMaxAttenStep, kIqModMaxAttenStep, kIqModMaxAttenStep));
        IQMOD_STEP(m_Io->SetOutput(0, 0));
    } else {
        m_OutputOn = true;
        IQMOD_STEP(m_Io->SetOutput(0, 1));
    }
    return m_IqMisc->SetTestTone(first, second);
}

KVAPI_RESULT IqModChannel::GetOutputFlag(bool& flag)
{
    if (m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    bool held = false;
    const KVAPI_RESULT r = m_IqMisc->GetOutputFlag(&held);
    if (r == KVAPI_OK)
        flag = !held;  // the block keeps it inverted
    return r;
}

KVAPI_RESULT IqModChannel::SetOutputFlag(bool flag)
{
    if (m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    return m_IqMisc->SetOutputFlag(flag ? 0 : 1);
}

bool IqModChannel::IsOutputOn()
{
    return m_OutputOn;
}

KVAPI_RESULT IqModChannel::GetRfFrequency(double& hz)
{
    if (m_DacCtrl == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    uint64_t f = 0;
    const KVAPI_RESULT r = m_DacCtrl->GetNcoFrequency(f);
    hz = double(int64_t(f));
    return r;
}

KVAPI_RESULT IqModChannel::SetRfFrequency(double hz)
{
    if (m_DacCtrl == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // Outside 0 .. 2^63 the conversion to an integer is undefined.
    if (!(hz >= 0.0 && hz < 9.2e18))
        return KVAPI_E_INVALID_ARG;
    // The fraction of a hertz is dropped, so 0.5 becomes 0, which the DAC controller rejects with
    // KVAPI_E_INVALID_ARG.
    return m_DacCtrl->SetNcoFrequency(uint64_t(int64_t(std::trunc(hz))));
}

KVAPI_RESULT IqModChannel::GetSampleRate(KvFraction& rate)
{
    rate = m_SampleRate.Normalized();
    return KVAPI_OK;
}

// Expresses rate / 250 MHz as a multiple of 2^-31, split into a whole part and an exact remaining
// fraction so that no rounding error builds up. Doubled, 10 MHz gives 2/25 x 2^31 = 171798691 and
// 21/25.
IqModNcoIncrement IqModChannel::ComputeNcoIncrement(KvFraction rate, bool doubled)
{
    rate.LimitPrecision(32);
    KvFraction x = rate / KvFraction(250000000);
    if (doubled)
        x = KvFraction(x.m_num * 2, x.m_den).Normalized();
    x.LimitPrecision(32);
    x = (x * KvFraction(int64_t(1) << 31)).Normalized();
    const int64_t n = x.m_den != 0 ? x.m_num / x.m_den : 0;
    x = x - KvFraction(n);
    x.LimitPrecision(32);
    return {uint32_t(n), uint32_t(x.m_num), uint32_t(x.m_den)};
}

KVAPI_RESULT IqModChannel::SetSampleRate(const KvFraction* rate)
{
    if (rate == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (m_IqUp == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    // The doubled increment must fit 32 bits: 0 <= rate < 250 MHz.
    const KvFraction r = rate->Normalized();
    if (r.m_den == 0 || r.m_num < 0 || !(r < KvFraction(250000000)))
        return KVAPI_E_INVALID_RATE;
    int mode = 0;
    // The block is put in mode 0 while its increment changes and then returned to the mode it had.
    // If a step in between fails, it stays in mode 0 and m_SampleRate keeps the old rate.
    IQMOD_STEP(m_IqUp->GetOperationalMode(&mode));
    IQMOD_STEP(m_IqUp->SetOperationalMode(0));
    const IqModNcoIncrement inc = ComputeNcoIncrement(r, true);
    IQMOD_STEP(m_IqUp->SetConfig({int32_t(inc.m_Integer), int32_t(inc.m_FracNum), int32_t(inc.m_FracDen)}));
    IQMOD_STEP(m_IqUp->SetOperationalMode(mode));
    m_SampleRate = r;
    return KVAPI_OK;
}

// Splits an attenuation in 0.01 dB into 0.5 dB steps, again returned in 0.01 dB. Up to 35 steps
// are shared by the first two attenuators, up to 98 the third takes the excess, and beyond that it
// is full and the others share the rest. 3000 is 60 steps: 17, 18 and 25, or 850, 900 and 1250. A
// remainder below 50 is dropped.
IqModAttenSteps IqModChannel::SplitAttenuation(int a)
{
    const int c = a / 50;
    IqModAttenSteps s;
    if (c <= 35) {
        s.m_First = a / 100;
        s.m_Second = c - s.m_First;
    } else if (c > 98) {
        s.m_Third = 63;
        s.m_First = (c - 63) / 2;
        s.m_Second = c - 63 - s.m_First;
    } else {
        s.m_First = 17;
        s.m_Second = 18;
        s.m_Third = c - 35;
    }
    s.m_First *= 50;
    s.m_Second *= 50;
    s.m_Third *= 50;
    return s;
}

int IqModLevelMaxForFreq(const Device* device, int portIndex, double freqMhz)
{
    int64_t v = 0;
    const KVAPI_RESULT r = GetModPropertyValue(device, "MOD_LEVEL_MAX", portIndex, -1, -1, 0, 0, -1, v);
    // The error code takes the place of the level, in the same int. SetOutputLevel tells them
    // apart by treating values above 4095 as errors.
    if (r != KVAPI_OK)
        return int(r);
    // The table value is in 0.1 dB, so 70 lowers the maximum by 7 dB above 1000 MHz.
    return int(v) - (freqMhz > 1000.0 ? 70 : 0);
}

int IqModLevelMax(const Device* device, int portIndex, double freqMhz, unsigned selector)
{
    return selector <= 1 ? IqModLevelMaxForFreq(device, portIndex, freqMhz) : 0;
}

int IqModChannel::GetLevelMax(double freqMhz, unsigned selector)
{
    // The 5807 alone gets the frequency-dependent maximum; other devices use the table value as it
    // is. Ports count from 1 here and from 0 in the table.
    if (m_Device != nullptr && m_Device->TypeNumber() == 5807)
        return IqModLevelMax(m_Device, m_Port - 1, freqMhz, selector);
    int64_t v = 0;
    const KVAPI_RESULT r = GetModPropertyValue(m_Device, "MOD_LEVEL_MAX", m_Port - 1, -1, -1, 0, 0, -1, v);
    return r != KVAPI_OK ? int(r) : int(v);
}

KVAPI_RESULT IqModChannel::GetIoStatusFlag(int& flag)
{
    if (m_Io == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    bool set = false;
    const KVAPI_RESULT r = m_Io->GetStatusFlag(&set);
    if (r == KVAPI_OK)
        flag = set ? 1 : 0;
    return r;
}

// Sets the level by calculation alone, in 0.01 dB, for use without calibration data. With maxLevel
// 0 and level -10, n is 34 and d is 1736, so r is -36: the attenuators get 17, 17 and 0, and the
// gain word for -0.36 dB is 62875.
KVAPI_RESULT IqModChannel::SetOutputLevelUncal(double maxLevel, double level)
{
    const int l = int(std::trunc(level * 100));
    const int m = int(std::trunc(maxLevel * 100));
    // Positive levels round up to the next 0.5 dB once they are 0.1 dB past a step, so 105 gives
    // 100 and 125 gives 150. Negative ones round toward zero, so -125 gives -100.
    const int lr = l > 0 ? 50 * ((l + 40) / 50) : 50 * (l / 50);
    int n = 14 - (m / 50 + lr / 50);
    if (n > 3 * kIqModMaxAttenStep)
        n = 3 * kIqModMaxAttenStep;
    const int d = m - l + 736;
    int r = 50 * n - d;
    // Removes steps until the remainder is zero or negative, so the digital gain can only
    // attenuate and not push the signal above full scale.
    while (r > 0) {
        --n;
        r -= 50;
    }
    IqModAttenSteps s;
    // No attenuation is left to remove, so all steps stay at 0 and the gain at unity.
    if (n < 0) {
        r = 0;
    } else if (n <= 35) {
        s = {n / 2, n - n / 2, 0};
    } else if (n > 98) {
        s = {(n - 63) / 2, (n - 63) - (n - 63) / 2, 63};
    } else {
        s = {17, 18, n - 35};
    }
    IQMOD_STEP(m_AttnCtrl->SetAttenuators(s.m_First, s.m_Second, s.m_Third));
    const int32_t gain = r == 0 ? UnityGain : IqModGainWord(r / 100.0);
    return m_IqMisc->SetGain(gain);
}

// Uses the calibration tables when they are valid. The target attenuation is looked up backwards
// to find a setting, the setting is split over the attenuators, and the table is read forwards to
// learn what it really gives. The difference goes into the digital gain: a target of 1976 with
// 1950 achieved leaves 26, or -0.26 dB, for a word of 63603.
KVAPI_RESULT IqModChannel::SetOutputLevel(double maxLevel, double level, double, double freqMhz)
{
    if (m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (!m_RfCalValid)
        return SetOutputLevelUncal(maxLevel, level);
    const int maxP = GetLevelMax(freqMhz, 0);
    if (maxP > 4095)
        return KVAPI_RESULT(maxP);
    int base = 0;
    int headroom = 0;
    // The test signal is levelled without the offset to the port's maximum and without the
    // headroom, so both stay 0.
    if (!m_TestSignal) {
        base = int(std::trunc((maxLevel - maxP / 10.0) * 100));
        headroom = kIqModCalHeadroom;
    }
    const auto key = int16_t(int(std::trunc(freqMhz)));
    int16_t loss = 0;
    IQMOD_STEP(m_RfCalLoss.Interpolate(key, 0, loss));
    int target = base - int(std::trunc(level * 100)) - headroom - loss;
    // A level above what the output can reach is cut to no attenuation instead of failing.
    if (target < 0)
        target = 0;
    int16_t setting = 0;
    IQMOD_STEP(m_RfCalAttn.FindKey(key, int16_t(target), int16_t(m_LevelRange * 10), setting));
    const IqModAttenSteps s = SplitAttenuation(setting);
    // Checked before the steps are cut to the proxy's bytes.
    for (const int step : {s.m_First / 50, s.m_Second / 50, s.m_Third / 50})
        if (step < 0 || step > kIqModMaxAttenStep)
            return KVAPI_E_INVALID_ARG;
    IQMOD_STEP(m_AttnCtrl->SetAttenuators(s.m_First / 50, s.m_Second / 50, s.m_Third / 50));
    int16_t actual = 0;
    // Setting 0 counts as exactly 0 dB, without consulting the table.
    if (setting != 0)
        IQMOD_STEP(m_RfCalAttn.Interpolate(key, setting, actual));
    const int residual = target - actual;
    return m_IqMisc->SetGain(IqModGainWord(-residual / 100.0));
}

KVAPI_RESULT IqModChannel::SetRawLevelSettings(int kind, const RawLevelSettings* s)
{
    if (kind != IModControl::RawLevelKind || s == nullptr)
        return KVAPI_E_INVALID_ARG;
    // All steps are checked before the first write, so a bad one leaves the output as it was. The
    // full-scale value is checked by the DAC controller, which is why that call comes before the
    // gain and the attenuators.
    for (const uint32_t step : s->m_AttenSteps)
        if (step > uint32_t(kIqModMaxAttenStep))
            return KVAPI_E_INVALID_ARG;
    if (m_DacCtrl == nullptr || m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    IQMOD_STEP(m_DacCtrl->SetFullScaleCurrent(s->m_DacFullScale));
    IQMOD_STEP(m_IqMisc->SetGain(s->m_DigitalGain));
    IQMOD_STEP(m_AttnCtrl->SetAttenuators(int(s->m_AttenSteps[0]), int(s->m_AttenSteps[1]),
                                          int(s->m_AttenSteps[2])));
    return KVAPI_OK;
}

// Switches the output blocks on for an internal signal without the FIFOs, in hold or idle only.
// From idle the sync block first passes through mode 1, which it already has in hold. Switching
// off puts it back in mode 1 if the channel still holds, because IdleToHold may have skipped that
// step.
KVAPI_RESULT IqModChannel::SetTestSignalPath(bool on)
{
    if (m_TxControl == kSend)
        return KVAPI_E_IDLE;
    if (on) {
        if (m_TxControl == kIdle)
            IQMOD_STEP(m_IqSync->SetOperationalMode(1));
        IQMOD_STEP(m_IqJesd->SetOperationalMode(2));
        IQMOD_STEP(m_IqMisc->SetOperationalMode(2));
        IQMOD_STEP(m_IqUp->SetOperationalMode(2));
        IQMOD_STEP(m_IqSync->SetOperationalMode(2));
        m_TestSignal = true;
    } else {
        IQMOD_STEP(m_IqSync->SetOperationalMode(0));
        IQMOD_STEP(m_IqUp->SetOperationalMode(0));
        IQMOD_STEP(m_IqMisc->SetOperationalMode(0));
        IQMOD_STEP(m_IqJesd->SetOperationalMode(0));
        if (m_TxControl == kHold)
            IQMOD_STEP(m_IqSync->SetOperationalMode(1));
        m_TestSignal = false;
    }
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::SetTestMode(int group, int mode)
{
    if (group == 256) {
        IQMOD_STEP(SetOutputFlag(mode != 0));
        return KVAPI_OK;
    }
    if (group != 0)
        return KVAPI_E_NOT_SUPPORTED;
    if (m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    const bool needPath = mode >= 2 && mode <= 4;
    // The path is switched only when it has to change. SetTestSignalPath refuses while sending, so
    // modes 0 and 1 stay usable there.
    if (m_TestSignal != needPath)
        IQMOD_STEP(SetTestSignalPath(needPath));
    // Indexed by mode: 2 to 4 become output modes 3 to 5, while 0 and 1 share output mode 0 and
    // differ in the mute below.
    static constexpr int kOutputModes[] = {0, 0, 3, 4, 5};
    if (mode < 0 || mode > 4)
        return KVAPI_E_NOT_SUPPORTED;
    IQMOD_STEP(m_IqMisc->SetOutputMode(kOutputModes[mode]));
    const bool mute = mode == 1;
    return SetIqMute(mute, mute);
}

KVAPI_RESULT IqModChannel::SetNoise(int mode, double level, double offset)
{
    if (m_IqMisc == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    if (mode == 0) {
        IQMOD_STEP(m_IqMisc->SetNoiseLevel(0));
        return m_IqNoise->SetOperationalMode(0);
    }
    double x = level - offset - 3.7;
    // Written as a negation so that NaN becomes 0 too. The amplitude therefore stays at or below
    // NoiseFullScale; level 30 and offset 6.3 give x = 20, one tenth of it.
    if (!(x > 0))
        x = 0;
    const auto amplitude = int32_t(std::trunc(KvProxyIQMISC::NoiseFullScale / std::pow(10.0, x / 20.0)));
    // The amplitude is in place before the noise block starts, and when switching off it goes to 0
    // before the block stops.
    IQMOD_STEP(m_IqMisc->SetNoiseLevel(amplitude));
    return m_IqNoise->SetOperationalMode(2);
}

} // namespace Kvapi
