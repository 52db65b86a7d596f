#include "Channel/Mplp/MplpContext.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "KvChannelCodes.h"
#include "KvOutpChannel.h"
#include "Xp/Base/XpAlignedAlloc.h"

namespace Kvapi {

namespace {

constexpr int kTxModeIqInTs = 23;
constexpr int64_t kMaxT2MiRate = 72000000;  // a rate must stay below it
constexpr int64_t kPacketsPer10ms = 150400;  // bit/s per 188-byte packet every 10 ms
constexpr int64_t kMinStaging = 376;
constexpr int kStopRetries = 100;  // 10 ms apart

// The whole packets of 10 ms of a stream at rate bit/s, at least two.
int64_t StagingBytes(int64_t rate)
{
    const int64_t packets = rate / kPacketsPer10ms;
    return packets < 2 ? kMinStaging : packets * 188;
}

} // namespace

MplpContext::MplpContext(KvOutpChannel* channel, const HwFunctionDescriptor& port)
    : m_Channel(channel), m_Port(port), m_Caps(port.m_Caps)
{
    IMplpModulation* modulation = GetMplpModulation();
    m_Pars = modulation->CreateModPars();
    m_Modulator = modulation->CreateMplpSwMod();
    m_Gauge = modulation->CreateRateGauge();
    m_Gauge->SetEnabled(false);
    if (channel != nullptr)
        m_Writer = std::make_unique<AsyncWriter>(channel);
}

MplpContext::~MplpContext()
{
    m_Stopping = true;
    // The sinks use the writer and the ring: the modulator's thread must be gone first.
    bool stopped = KvapiSucceeded(m_Modulator->Stop());
    for (int i = 0; !stopped && i < kStopRetries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopped = KvapiSucceeded(m_Modulator->Stop());
    }
    // A modulator that would not stop still calls the sinks: its end ends its thread, so
    // it goes before anything the sinks use.
    if (!stopped)
        m_Modulator.reset();
    m_Writer.reset();
    AlignedFree(m_Stage);
}

KVAPI_RESULT MplpContext::SetModControl(int type, const void* record)
{
    const int deviceType = m_Channel != nullptr ? m_Port.m_Device.m_TypeNumber : -1;
    if (const KVAPI_RESULT r = m_Modulator->SetModControl(type, record, deviceType); KvapiFailed(r))
        return r;
    if (!m_Modulator->CheckCapabilities(m_Caps))
        return KVAPI_E_NOT_SUPPORTED;
    m_Type = type;
    if (m_Channel == nullptr)
        return KVAPI_OK;
    MplpRecordFigures figures;
    if (const KVAPI_RESULT r = GetMplpModulation()->ReadRecord(type, record, &figures); KvapiFailed(r))
        return r;
    m_Figures = figures;
    if (m_Caps.Has(CAP_MOD))
        return SetupIq(type, record);
    const bool tsPort = m_Caps.Has(CAP_ASI) || m_Caps.Has(CAP_IP);
    if (tsPort && type == KVAPI_MOD_DVBT2 && figures.m_T2MiOutput)
        return SetupT2Mi(figures);
    if (tsPort && type == KVAPI_MOD_ATSC3)
        return SetupIqInTs(record, figures);
    return KVAPI_E_NOT_SUPPORTED;
}

KVAPI_RESULT MplpContext::SetupIq(int type, const void* record)
{
    // A hardware modulator takes the samples through the modulator channel's I/Q mode for
    // the software modulator's output, which goes with the modulation it carries.
    if (const KVAPI_RESULT r = m_Pars->SetModControl(type, -1, -1, -1, record); KvapiFailed(r))
        return r;
    KvFraction rate;
    if (const KVAPI_RESULT r = m_Pars->GetLibSampleRate(&rate); KvapiFailed(r))
        return r;
    rate = rate.Normalized();
    rate.LimitPrecision(31);
    KvIqDirectPars iq;  // every field set here: its Init lives above this role
    iq.m_SampRateNum = int32_t(rate.m_num);
    iq.m_SampRateDen = int32_t(rate.m_den);
    iq.m_SampleFormat = 0;
    iq.m_Interpolation = 0;
    iq.m_IqMode = 1;
    iq.m_Xtra0 = KVAPI_MOD_IQ_SWMOD;
    iq.m_Xtra1 = type;
    iq.m_pLinkedPars = m_Pars->Linked();
    if (const KVAPI_RESULT r = m_Channel->KvOutpChannel::SetModControl(iq); KvapiFailed(r))
        return r;
    return m_Modulator->SetOutput(&MplpContext::IqSink, this);
}

KVAPI_RESULT MplpContext::SetupT2Mi(const MplpRecordFigures& figures)
{
    const int64_t rate = figures.m_T2MiRate;
    if (rate < 1 || rate >= kMaxT2MiRate)
        return KVAPI_E_INVALID_RATE;
    // The FIFO check comes before anything changes, so a refused configuration leaves the
    // modulator's output where it was.
    if (const KVAPI_RESULT r = PrepareStaging(StagingBytes(rate)); r != KVAPI_OK)
        return r;
    m_Gauge->Init(int(rate));
    m_Gauge->SetEnabled(figures.m_RateAdaptation);
    if (const KVAPI_RESULT r = m_Channel->KvOutpChannel::SetTsRateBps(int(rate)); KvapiFailed(r))
        return r;
    return m_Modulator->SetOutput(&MplpContext::T2MiSink, this);
}

KVAPI_RESULT MplpContext::SetupIqInTs(const void* record, const MplpRecordFigures& figures)
{
    int frameLength = 0;
    if (const KVAPI_RESULT r = GetMplpModulation()->ComputeAtsc3FrameLength(record, &frameLength);
        KvapiFailed(r))
        return r;
    static constexpr int64_t kSampleRates[] = {6912000, 8064000, 9216000};
    if (figures.m_Bandwidth < 0 || figures.m_Bandwidth > 2)
        return KVAPI_E_INVALID_BANDWIDTH;
    const int64_t sampleRate = kSampleRates[figures.m_Bandwidth];
    const int64_t tsRate = 1504 * sampleRate / 61;  // 61 samples in every 188-byte packet
    if (const KVAPI_RESULT r = PrepareStaging(std::max(StagingBytes(tsRate), kMinStaging));
        r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Packetizer.Init(0, frameLength, kIqPid); r != KVAPI_OK)
        return r;
    if (const KVAPI_RESULT r = m_Channel->KvOutpChannel::SetTsRateBps(int(tsRate)); KvapiFailed(r))
        return r;
    // IP outputs do not know this mode and refuse it; they carry the packets as they are.
    const KVAPI_RESULT r = m_Channel->KvOutpChannel::SetTxMode(kTxModeIqInTs, 0);
    if (KvapiFailed(r) && !m_Caps.Has(CAP_IP))
        return r;
    return m_Modulator->SetOutput(&MplpContext::IqInTsSink, this);
}

KVAPI_RESULT MplpContext::PrepareStaging(int64_t size)
{
    int fifoSize = 0;
    if (const KVAPI_RESULT r = m_Channel->KvOutpChannel::GetFifoSize(fifoSize); KvapiFailed(r))
        return r;
    if (fifoSize < size)
        return KVAPI_E_BUF_TOO_SMALL;
    if (size != m_StageSize) {
        uint8_t* ring = static_cast<uint8_t*>(AlignedAlloc(4096, size_t(size)));
        if (ring == nullptr)
            return KVAPI_E_OUT_OF_MEM;
        AlignedFree(m_Stage);
        m_Stage = ring;
        m_StageSize = size;
    }
    m_StageRead = m_StageWrite = 0;
    return KVAPI_OK;
}

KVAPI_RESULT MplpContext::SetTxControl(int state)
{
    if (state == KVAPI_TXCTRL_IDLE) {
        // The modulator first: its thread runs the sinks that move the staging ring.
        m_Stopping = true;
        if (const KVAPI_RESULT r = m_Modulator->Stop(); KvapiFailed(r))
            return r;
        m_StageRead = m_StageWrite = 0;
        if (m_Writer) {
            m_Writer->Stop();
            m_Writer->Rewind();
        }
        return m_Channel != nullptr ? m_Channel->KvOutpChannel::SetTxControl(KVAPI_TXCTRL_IDLE) : KVAPI_OK;
    }
    if (m_Channel != nullptr) {
        if (const KVAPI_RESULT r = m_Channel->KvOutpChannel::SetTxControl(state); KvapiFailed(r))
            return r;
    }
    if (state != 2 && state != KVAPI_TXCTRL_SEND)
        return KVAPI_OK;
    if (!m_Modulator->CheckCapabilities(m_Caps))
        return KVAPI_E_NOT_SUPPORTED;
    if (m_Writer && !m_Writer->Started()) {
        m_Writer->Rewind();
        if (const KVAPI_RESULT r = m_Writer->Start(); r != KVAPI_OK)
            return r;
    }
    m_Stopping = false;
    return m_Modulator->Start();
}

bool MplpContext::Stage(const uint8_t* data, int64_t bytes)
{
    if (bytes > StageFree())
        return false;  // never part of a packet
    if (bytes <= 0)
        return true;
    const int64_t first = std::min(bytes, m_StageSize - m_StageWrite);
    std::memcpy(m_Stage + m_StageWrite, data, size_t(first));
    std::memcpy(m_Stage, data + first, size_t(bytes - first));
    m_StageWrite = (m_StageWrite + bytes) % m_StageSize;
    return true;
}

bool MplpContext::MakeRoom(int64_t bytes)
{
    // Part of the message is staged already: giving up would have it offered again and
    // its first packets sent twice, so only a stopping channel ends the wait.
    while (StageFree() < bytes) {
        if (Flush())
            return StageFree() >= bytes;
        if (m_Stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool MplpContext::Flush()
{
    int load = 0, size = 0;
    m_Channel->KvOutpChannel::GetFifoLoad(load);
    m_Channel->KvOutpChannel::GetFifoSize(size);
    const int64_t pending = StagePending();
    if (int64_t(size) - load < pending)
        return false;
    // What the port refuses stays staged.
    const int64_t first = std::min(pending, m_StageSize - m_StageRead);
    if (first > 0 && KvapiFailed(m_Channel->KvOutpChannel::Write(m_Stage + m_StageRead, int(first))))
        return false;
    m_StageRead = (m_StageRead + first) % m_StageSize;
    if (pending > first && KvapiFailed(m_Channel->KvOutpChannel::Write(m_Stage, int(pending - first))))
        return false;
    m_StageRead = (m_StageRead + pending - first) % m_StageSize;
    return true;
}

void MplpContext::GaugeRate(int64_t flushed)
{
    if (!m_Gauge->Enabled())
        return;
    m_Gauge->AddBytes(int(flushed));
    int state = 0;
    if (m_Channel->KvOutpChannel::GetTxControl(state) != KVAPI_OK || state != KVAPI_TXCTRL_SEND)
        return;
    // The load and the time it was read at: read again until no tick fell in between.
    int load = 0;
    int64_t before = 0, after = 0;
    for (int i = 0; i < 5; ++i) {
        before = m_Gauge->NowMs();
        m_Channel->KvOutpChannel::GetFifoLoad(load);
        after = m_Gauge->NowMs();
        if (before == after)
            break;
    }
    int rate = 0;
    if (m_Gauge->Update(load, after, &rate))
        m_Channel->KvOutpChannel::SetTsRateBps(rate);
}

bool MplpContext::T2MiSink(void* context, const MplpOutputMsg* msg)
{
    auto* self = static_cast<MplpContext*>(context);
    if (msg->m_Type != MplpOutputMsg::T2Mi || msg->m_Length < 0 || self->m_Stage == nullptr)
        return false;
    if (msg->m_Length >= self->StageFree()) {
        const int64_t pending = self->StagePending();
        if (!self->Flush())
            return false;
        self->GaugeRate(pending);
    }
    return self->Stage(msg->m_Data, msg->m_Length);
}

bool MplpContext::IqInTsSink(void* context, const MplpOutputMsg* msg)
{
    auto* self = static_cast<MplpContext*>(context);
    // Only 16-bit samples become 12-bit codes.
    if (msg->m_Type != MplpOutputMsg::IqInt16 || msg->m_NumOutputs < 1 || msg->m_NumSamples < 0 ||
        self->m_Stage == nullptr)
        return false;
    const int n = msg->m_NumSamples;
    // Refuse a message the port cannot take now, before the packetizer takes samples.
    if (self->m_Packetizer.SamplesToBytes(n) >= self->StageFree() && !self->Flush())
        return false;
    const uint8_t* samples = static_cast<const uint8_t*>(msg->m_Buffers[0]);
    int done = 0;
    while (done < n) {
        int taken = 0;
        const uint8_t* packet = nullptr;
        if (self->m_Packetizer.Packetize(samples + 4 * size_t(done), n - done, &taken, &packet) !=
            KVAPI_OK)
            return false;
        done += taken;
        // A message may outgrow the ring: flush as it fills. Part of it is staged or sent
        // when a stop ends the wait: offered again it would go twice, so it counts as
        // taken and its rest goes with what the stop discards.
        if (packet != nullptr && !(self->MakeRoom(IqTsPacketizer::kPacketSize) &&
                                   self->Stage(packet, IqTsPacketizer::kPacketSize)))
            return self->m_Stopping.load();
    }
    return true;
}

bool MplpContext::IqSink(void* context, const MplpOutputMsg* msg)
{
    auto* self = static_cast<MplpContext*>(context);
    if ((msg->m_Type != MplpOutputMsg::IqInt16 && msg->m_Type != MplpOutputMsg::IqFloat32) ||
        msg->m_NumSamples < 0 || self->m_Writer == nullptr)
        return false;
    int output = 0;
    if (self->m_Type == KVAPI_MOD_ATSC3) {
        const int selection = self->m_Figures.m_OutputSelection;
        if (selection < 0 || selection > 2)
            return false;  // no buffer to pass
        output = selection == 2 ? 1 : 0;
    }
    if (output >= msg->m_NumOutputs)
        return false;
    const int64_t bytes = int64_t(msg->m_NumSamples) * (msg->m_Type == MplpOutputMsg::IqInt16 ? 4 : 8);
    return self->m_Writer->Write(msg->m_Buffers[output], bytes);
}

} // namespace Kvapi
