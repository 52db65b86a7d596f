// A process with one memoryless input row whose source is a paced simulated channel
// receiver: the card, the source's lines and the callback that logs what the row gets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Matrix/MxChannelMemlessRx.h"
#include "Matrix/MxPreProcessMemless.h"
#include "Matrix/MxProcessMemless.h"
#include "MemlessFixture.h"
#include "VidStd/MxCodedFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "Xp/Wire/MxRxFrameHeader.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"

namespace Kvapi::Test {

inline constexpr uint32_t kE2eRxBlockId = 0x330;
inline constexpr int kE2eAncVanc = 4;  // the VANC bit of an ANC type mask
inline constexpr int32_t kE2eRxRun = 2;  // the receiver's operational mode while it receives
// The card's clock runs slower than real time, so that a loaded machine (or a sanitized
// build, several times slower) converts each frame within its period; the frames stay closer
// together than the stage's 100 ms event wait. A quad link's whole 2160-line frame gets more.
inline constexpr double kE2ePeriodNs = 80e6;
inline constexpr double kE2eQuadLinkPeriodNs = 90e6;

// Symbols of one value, 10 bits each from bit 0 on, into an area that is still zero: four
// of them fill five bytes, so the bytes repeat every five (a 4K frame has some 27 million
// symbols).
inline void E2ePack10(uint8_t* out, int symbols, uint16_t value)
{
    uint8_t group[5] = {};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                group[(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
    const size_t whole = size_t(symbols / 4) * 5;
    if (whole > 0)
        std::memcpy(out, group, 5);
    for (size_t done = 5; done < whole; done *= 2)
        std::memcpy(out + done, out, std::min(done, whole - done));
    for (int i = symbols / 4 * 4; i < symbols; ++i)
        for (int b = 0; b < 10; ++b)
            if ((value >> b) & 1)
                out[size_t(i * 10 + b) / 8] |= uint8_t(1u << ((i * 10 + b) % 8));
}

inline uint16_t E2eLineValue(int line)
{
    return uint16_t(64 + 4 * (line % 200));
}

struct RxSeenFrame
{
    int64_t m_Number;
    int32_t m_Status;
    bool m_VideoOk;
    KvMxWss m_Wss[2];
    KvMxLine21 m_Line21[2];
    std::vector<std::vector<int32_t>> m_Audio;  // the samples of channels 0 to 3
};

struct RxCallbackLog
{
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<RxSeenFrame> m_Frames;
    // Field 1's (or the frame's) first and last picture line and the picture width.
    int m_First = 21, m_Last = 560, m_Width = 1920;
    /// Runs on the callback thread with every frame, before it is logged.
    std::function<void(const KvMxFrame&)> m_OnFrame;

    bool WaitFor(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] { return m_Frames.size() >= n; });
    }

    // Until one of the last `last` frames came converted.
    bool WaitForConvertedAmongLast(size_t last, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] {
            return m_Frames.size() >= last &&
                   std::any_of(m_Frames.end() - std::ptrdiff_t(last), m_Frames.end(),
                               [](const RxSeenFrame& f) { return f.m_VideoOk; });
        });
    }

    // Until at least `frames` frames have come, `converted` of them converted: a loaded
    // machine may hand some over late.
    bool WaitForConverted(size_t frames, int converted, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_Mutex);
        return m_Cv.wait_for(lock, limit, [&] {
            return m_Frames.size() >= frames &&
                   std::count_if(m_Frames.begin(), m_Frames.end(), [](const RxSeenFrame& f) { return f.m_VideoOk; }) >=
                       converted;
        });
    }
};

// The first and last picture rows of field 1 hold the values of their SDI lines.
inline bool E2eVideoMatches(const KvMxFrame& f, const RxCallbackLog& log)
{
    const KvMxPlaneBuf& p = f.m_VideoBuf1.m_Planes[0];
    if (p.m_pBuf == nullptr || p.m_Pitch <= 0)
        return false;
    const uint8_t first = uint8_t(E2eLineValue(log.m_First) >> 2), last = uint8_t(E2eLineValue(log.m_Last) >> 2);
    const size_t lastRow = size_t(log.m_Last - log.m_First) * size_t(p.m_Pitch);
    for (int i = 0; i < 2 * log.m_Width; ++i)
        if (p.m_pBuf[i] != first || p.m_pBuf[lastRow + size_t(i)] != last)
            return false;
    return true;
}

inline void E2eCallback(KvMxData* data, void* opaque)
{
    auto* log = static_cast<RxCallbackLog*>(opaque);
    if (data->m_Rows.size() == 0 || data->m_Rows[0].m_pFrame == nullptr)
        return;
    const KvMxFrame& f = *data->m_Rows[0].m_pFrame;
    if (log->m_OnFrame)
        log->m_OnFrame(f);
    const bool ok = f.m_Status == KV_FRMSTATUS_OK && E2eVideoMatches(f, *log);
    std::lock_guard lock(log->m_Mutex);
    std::vector<std::vector<int32_t>> audio;
    for (size_t c = 0; c < 4 && c < f.m_Audio.m_Channels.size(); ++c) {
        const KvMxAudioChannel& ch = f.m_Audio.m_Channels[c];
        audio.emplace_back(ch.m_pSamples, ch.m_pSamples + (ch.m_pSamples != nullptr ? std::max(0, ch.m_NumSamples) : 0));
    }
    log->m_Frames.push_back({data->m_FrameNumber, f.m_Status, ok, {f.m_Wss1, f.m_Wss2}, {f.m_Line21_1, f.m_Line21_2},
                             std::move(audio)});
    log->m_Cv.notify_all();
}

class MxPreProcessMemlessTest : public ::testing::Test
{
protected:
    void SetUp() override { Use(67); }

    /// The card's port carries the standard; the source's lines are built for it.
    /// A 2160-line standard uses the quad link of ports 1 to 4 (link standard 0), the
    /// slaves with their physical-layer receivers.
    void Use(int vidStd)
    {
        m_VidStd = vidStd;
        m_LinkStd = vidStd == 50 ? 0 : -1;
        const int ports = m_LinkStd == -1 ? 1 : 4;
        KvSim::SimPcieCardConfig config;
        config.m_portCount = ports;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        for (int port = 0; port < ports; ++port) {
            for (const char* cap : {"INPUT", "OUTPUT", "SDI", "HDSDI", "3GSDI", "1080I50", "1080P50", "1080P50B", "625I50",
                                    "525I59_94", "2160P50", "MATRIX2"})
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
            m_Card->SetIoConfig(port, "IODIR", {"INPUT", "INPUT", -1});
            if (port > 0) {
                const uint32_t id = 0x480 + uint32_t(port);
                m_Card->AddBlock(std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRxPhy, id, port));
                m_Card->AddAfInstance("AF_ASISDIRX", port, "", {{"DF_CHSDIRXPHYONLY_1", "", 56, id}});
            }
        }
        if (ports == 4)
            m_Card->SetProperty("CAP_QUADLINK", 0, 1);
        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kE2eRxBlockId, 0,
                                              ports == 4 ? 256u << 20 : 64u << 20)));
        m_Card->AddAfInstance("AF_ASISDIRX", 0, "", {{"DF_CHSDIRX_1", "", 55, kE2eRxBlockId}});
        m_Rx->SetProperties({0, 0, 0, 0, 128});
        int count = 0, typeCounter = 0;
        ASSERT_EQ(PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter,
                                     int64_t(config.m_serial), false),
                  KVAPI_OK);
        const MxVidStdPropsSdi props(KvVideoStandard{vidStd, 0}, m_LinkStd);
        ASSERT_EQ(MxChannelMemlessRx::BuildRxLineLayout(props, 128, m_Layout), KVAPI_OK);
        const MxCodedFramePropsSdi fp(props);
        m_Log.m_First = fp.GetFirstVideoLine(1);
        m_Log.m_Last = fp.GetLastVideoLine(1);
        m_Log.m_Width = fp.GetNumSymsVideo() / 2;
        const auto rate = props.GetFrameRate();
        m_PeriodNs = uint64_t(rate.second) * 1000000000ull / uint64_t(rate.first);
        const MxSdiLineLayout& l = m_Layout.m_Line;
        std::vector<uint8_t> lines(size_t(m_Layout.m_Lines) * size_t(l.m_Stride), 0);
        for (int n = 1; n <= m_Layout.m_Lines; ++n) {
            uint8_t* at = lines.data() + size_t(n - 1) * size_t(l.m_Stride);
            E2ePack10(at, l.m_HancSyms0, 0x200);
            E2ePack10(at + l.m_HancBytes0, l.m_HancSyms1, 0x200);
            E2ePack10(at + l.m_HancBytes0 + l.m_HancBytes1, l.m_VideoSyms, E2eLineValue(n));
        }
        m_SharedLines = std::make_shared<const std::vector<uint8_t>>(std::move(lines));
    }

    void TearDown() override
    {
        m_Rx->StopFrames();
        m_Process.reset();
        if (m_Device != nullptr)
            m_Device->Release();
    }

    MxPortData Port()
    {
        MxPortData data;
        for (int p = 1; p <= (m_LinkStd == -1 ? 1 : 4); ++p) {
            m_Device->AddRef();
            MxPhysPort entry;
            entry.m_Device = KvRef<Device>(m_Device);
            entry.m_Port = p;
            data.m_Ports.push_back(std::move(entry));
        }
        data.m_VidStd = KvVideoStandard{m_VidStd, 0};
        data.m_LinkStd = m_LinkStd;
        return data;
    }

    /// Frames of 1080i50 numbered from a first sequence number; tweak changes one.
    void StartSource(uint16_t firstSeq, std::function<bool(uint64_t, KvSim::SimRxFrame&)> tweak = nullptr)
    {
        m_Rx->StartFrames(
            [this, firstSeq, tweak](uint64_t index, KvSim::SimRxFrame& f) {
                const auto h = KvWire::MakeMxRxFrameHeader(m_LinkStd != -1, uint16_t(firstSeq + index), index * m_PeriodNs);
                f.m_header.assign(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h);
                f.m_sharedLines = m_SharedLines;
                return tweak ? tweak(index, f) : true;
            },
            m_PeriodNs, PaceScale());
    }

    /// The slowed card clock: a frame every 80 ms, a quad link's every 90 ms, never faster
    /// than the standard's own rate.
    double PaceScale() const
    {
        const double period = double(m_PeriodNs);
        return std::max(1.0, (m_LinkStd != -1 ? kE2eQuadLinkPeriodNs : kE2ePeriodNs) / period);
    }

    void StartProcess()
    {
        m_Process = std::make_unique<MxProcessMemless>();
        MxPortData port = Port();
        ASSERT_EQ(m_Process->AttachRowToInput(0, port), KVAPI_OK);
        ASSERT_EQ(m_Process->SetRowConfig(0, m_RowConfig), KVAPI_OK);
        ASSERT_EQ(m_Process->AddCallback(E2eCallback, &m_Log), KVAPI_OK);
        ASSERT_EQ(m_Process->Start(), KVAPI_OK);
    }

    MxPreProcessMemless* Stage() { return dynamic_cast<MxPreProcessMemless*>(m_Process->GetInputStageOfRow(0)); }

    /// 10-bit words from a byte of source line n on (the area is cleared first).
    void PutSourceWords(std::vector<uint8_t>& lines, int n, size_t offset, const std::vector<uint16_t>& words) const
    {
        uint8_t* at = lines.data() + size_t(n - 1) * size_t(m_Layout.m_Line.m_Stride) + offset;
        std::memset(at, 0, (words.size() * 10 + 7) / 8);
        for (size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 10; ++b)
                if ((words[i] >> b) & 1)
                    at[(i * 10 + size_t(b)) / 8] |= uint8_t(1u << ((i * 10 + size_t(b)) % 8));
    }

    /// The picture of source line n: 8-bit luma samples, chroma at black level.
    void SetSourceLuma(int n, const uint8_t* luma, int samples)
    {
        std::vector<uint8_t> lines(*m_SharedLines);
        const MxSdiLineLayout& l = m_Layout.m_Line;
        std::vector<uint16_t> words(size_t(std::min(l.m_VideoSyms, 2 * samples)));
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = i % 2 == 0 ? uint16_t(0x200) : uint16_t(luma[i / 2] << 2);
        PutSourceWords(lines, n, size_t(l.m_HancBytes0 + l.m_HancBytes1), words);
        m_SharedLines = std::make_shared<const std::vector<uint8_t>>(std::move(lines));
    }

    KvMxRowConfig m_RowConfig = MemlessRow(UYVY422_8B);
    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    Device* m_Device = nullptr;
    int m_VidStd = 67;
    int m_LinkStd = -1;
    uint64_t m_PeriodNs = 40000000;
    MxRxLayout m_Layout;
    std::shared_ptr<const std::vector<uint8_t>> m_SharedLines;
    RxCallbackLog m_Log;
    std::unique_ptr<MxProcessMemless> m_Process;
};

} // namespace Kvapi::Test
