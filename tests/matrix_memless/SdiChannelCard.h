// A simulated new-generation card for the SDI channels: port 0 transmits (SDI formatter
// and the ASI blocks), port 1 receives (channel receiver, SDI receiver for the status, ASI
// receiver), the output cabled to the input; and whole frames as the channels carry them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KvMxFrame.h"
#include "Channel/Sdi/KvSdiSymbolPtr.h"
#include "Device/Core/Device.h"
#include "Device/Pcie/PcieDevice.h"
#include "Proxy/Core/KvProxyType.h"
#include "VidStd/MxFramePropsSdi.h"
#include "sim/SimAsiRx.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"
#include "sim/SimSdiRx.h"
#include "sim/SimSdiTx.h"

namespace Kvapi::Test {

// The bits read below tell the modes apart: 0x4000 selects 10-bit symbols, 0x8000 16-bit, neither
// of them 8-bit, and 0x10000 adds network order. So 0x15100 is 0x5100 in network order, also with
// 10 bits.
constexpr int kSdiMode10 = 0x5100, kSdiMode8 = 0x1100, kSdiMode16 = 0x9100, kSdiModeNbo = 0x15100;

/// One whole frame of the standard in the channels' mode, padded to 64 bits: black with a
/// run of picture symbols that names the frame.
inline std::vector<uint8_t> MakeSdiChannelFrame(int vidStd, int mode, int id)
{
    const MxFramePropsSdi props(KvVideoStandard{vidStd, 0});
    const int64_t perLine = props.GetNumSymsPerLine();
    const int64_t n = props.GetNumLines() * perLine;
    // The picture is built with one 16-bit word per symbol and packed to the mode's width only at
    // the end, so the marking below is the same for all modes.
    std::vector<uint16_t> syms(static_cast<size_t>(n));
    KvMxRawBuf raw;
    raw.m_pBuf = reinterpret_cast<uint8_t*>(syms.data());
    raw.m_BufSize = int32_t(n * 2);
    raw.m_PixelFormat = UYVY422_16B;
    // An empty vector signals failure, so callers have to check for it before using the data.
    if (raw.Generate(KV_MXCOLOUR_BLACK, KvVideoStandard{vidStd, 0}, -1) != KVAPI_OK)
        return {};
    // With 1728 symbols per line (625I50) this is 172800 + 728 = 173528. The run of 900 symbols
    // ends 100 before the line does, so it stays clear of the next line's start. A line needs at
    // least 1000 symbols for this to hold.
    const int64_t at = 100 * perLine + perLine - 1000;  // in the picture of line 101
    for (int i = 0; i < 900; ++i)
        syms[size_t(at + i)] = uint16_t(0x040 + (id * 37 + i * 5) % 0x380);
    const int bits = (mode & 0x4000) ? 10 : (mode & 0x8000) ? 16 : 8;
    // Rounds up to whole 64-bit words, with zeros in the padding. For 525I59_94 in 10 bits, 900900
    // symbols take 1,126,125 bytes, which become 1,126,128; 625I50 fills 1,350,000 bytes exactly.
    std::vector<uint8_t> out(size_t((n * bits + 63) / 64 * 8), 0);
    KvSdiSymbolPtr p(out.data(), 0, int32_t(n), bits, 0, (mode & 0x10000) ? KvSdiSymbolPtr::kNetworkOrder : 0);
    for (int64_t i = 0; i < n; ++i)
        p.WriteSymbol(int(i), syms[size_t(i)]);
    return out;
}

// Holds the simulated hardware and the device opened on it. The constructor sets up properties,
// blocks and cabling first and creates the device last, so that the device meets a complete card.
struct SdiChannelCard
{
    // The transmit blocks use this id and the four after it, 0x610 to 0x614. Each id appears twice
    // in the constructor, at its block and in the function's member list, and the two have to
    // agree.
    static constexpr uint32_t kTxFmtId = 0x610;
    static constexpr uint32_t kRxChId = 0x630;
    static constexpr uint32_t kRxSdiId = 0x631;
    static constexpr uint32_t kRxAsiId = 0x632;

    /// m_Device stays null when the device cannot be made.
    explicit SdiChannelCard(uint64_t serial)
    {
        KvSim::SimPcieCardConfig config;
        config.m_portCount = 2;
        config.m_serial = serial;
        m_Card = &KvSim::SimPcieCard::AddTo(m_Host, 0, config);
        // Both ports get the same standards and defaults; only the direction set after the loop
        // makes port 0 an output and port 1 an input.
        for (int port = 0; port < 2; ++port) {
            for (const char* cap : {"ASI", "SDI", "HDSDI", "3GSDI", "625I50", "525I59_94", "720P50", "1080P50",
                                    "MATRIX2", "SCALE_12GTO3G"})
                m_Card->SetProperty(std::string("CAP_") + cap, port, 1);
            m_Card->SetIoConfig(port, "FAILSAFE", {"FALSE", "", -1});
            m_Card->SetIoConfig(port, "GENREF", {"FALSE", "", -1});
            m_Card->SetIoConfig(port, "IODOWNSCALE", {"FALSE", "", -1});
            m_Card->SetIoConfig(port, "IOSTD", {"SDI", "625I50", -1});
        }
        m_Card->SetProperty("CAP_OUTPUT", 0, 1);
        m_Card->SetIoConfig(0, "IODIR", {"OUTPUT", "OUTPUT", -1});
        m_Card->SetProperty("CAP_INPUT", 1, 1);
        m_Card->SetIoConfig(1, "IODIR", {"INPUT", "INPUT", -1});
        KvSim::SimCdmacConfig dma;
        dma.m_fifoSize = 64 * 1024;
        m_Dma = m_Card->AddDmaChannel(0, dma);
        // The card takes ownership of the block, and m_Tx is only a view of it. The DMA channel
        // has to exist before this, as the formatter is built on its controller.
        m_Tx = static_cast<KvSim::SimSdiTx*>(
            &m_Card->AddBlock(std::make_unique<KvSim::SimSdiTx>(*m_Card, kTxFmtId, 0, *m_Dma.m_cdmac)));
        m_Card->AddModelBlock(KvProxyType::SDITXP, 0, kTxFmtId + 1);
        m_Card->AddBlock(std::make_unique<KvSim::SimSdiTxPhy>(*m_Tx, kTxFmtId + 2, 0));
        m_Card->AddModelBlock(KvProxyType::ASITXG, 0, kTxFmtId + 3);
        m_Card->AddModelBlock(KvProxyType::ASITXSER, 0, kTxFmtId + 4);
        m_Card->AddAfInstance("AF_ASISDITX", 0, "",
                              {{"BC_SDITXF_1", "", 17, kTxFmtId},
                               {"BC_SDITXP_1", "", 18, kTxFmtId + 1},
                               {"DF_SDITXPHY_1", "", 20, kTxFmtId + 2},
                               {"BC_ASITXG_1", "", 2, kTxFmtId + 3},
                               {"BC_ASITXSER_1", "", 3, kTxFmtId + 4}});
        m_Rx = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::ChSdiRx, kRxChId, 1, 64u << 20)));
        // A second receiver on the same port, separate from the one that carries the frames. Tests
        // set its measurements with SetStatus to choose what signal is detected.
        m_Status = static_cast<KvSim::SimSdiRx*>(&m_Card->AddBlock(
            std::make_unique<KvSim::SimSdiRx>(*m_Card, KvSim::SimSdiRx::Kind::SdiRx, kRxSdiId, 1, 8192)));
        m_AsiRx = static_cast<KvSim::SimAsiRx*>(&m_Card->AddBlock(std::make_unique<KvSim::SimAsiRx>(kRxAsiId, 1)));
        m_Card->AddAfInstance("AF_ASISDIRX", 1, "",
                              {{"DF_CHSDIRX_1", "", 55, kRxChId},
                               {"DF_SDIRX_1", "", 19, kRxSdiId},
                               {"DF_ASIRX_1", "", 8, kRxAsiId}});
        m_RxDma = m_Card->AddDmaChannel(1);
        // This DMA channel is connected to the ASI receiver only.
        m_AsiRx->ConnectDma(*m_RxDma.m_cdmac);
        m_Rx->SetProperties({0, 0, 0, 0, 256});
        // The cable ends at the channel receiver; m_Status is not connected by it.
        m_Tx->Cable(*m_Rx);
        int count = 0, typeCounter = 0;
        // Takes the same serial as the card's configuration. On failure the pointer is reset, so
        // that the destructor releases nothing.
        if (PcieDevice::Create(1, 0, 0, &count, nullptr, &m_Device, -1, -1, -1, 0, &typeCounter, int64_t(serial),
                               false) != KVAPI_OK)
            m_Device = nullptr;
    }
    ~SdiChannelCard()
    {
        // The destructor body runs before the members are destroyed, so the device is released
        // while the simulated host still exists.
        if (m_Device != nullptr)
            m_Device->Release();
    }
    // A copy would hold the same m_Device pointer and release it a second time.
    SdiChannelCard(const SdiChannelCard&) = delete;
    SdiChannelCard& operator=(const SdiChannelCard&) = delete;

    // Replaces the 625I50 default the constructor gave the port.
    void SetStandard(int port, const char* value, const char* sub) { m_Card->SetIoConfig(port, "IOSTD", {value, sub, -1}); }

    KvSim::SimHost m_Host;
    KvSim::SimPcieCard* m_Card = nullptr;
    KvSim::SimDmaChannel m_Dma{}, m_RxDma{};
    KvSim::SimSdiTx* m_Tx = nullptr;
    KvSim::SimSdiRx* m_Rx = nullptr;
    KvSim::SimSdiRx* m_Status = nullptr;
    KvSim::SimAsiRx* m_AsiRx = nullptr;
    Device* m_Device = nullptr;
};

} // namespace Kvapi::Test
