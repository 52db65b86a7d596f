// The engine's DMA sides on a simulated classic card of eight matrix ports: ports 1 and 2
// share a 1080i50 frame memory, port 4 has a 625i50 one, ports 5 to 8 are the four links of a quad-link port (two
// pairs of 1080p50 frame memory). Port 3 lacks the matrix capability.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <functional>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Channel/Sdi/HdChannelPcie.h"
#include "Device/Core/Device.h"
#include "Device/Kva/KvaDevice.h"
#include "KvFrameBufTrPars.h"
#include "KvMxFrame.h"
#include "KvMxFramePieceProps.h"
#include "KvRef.h"
#include "Matrix/MxAction.h"
#include "Matrix/MxAncBuildState.h"
#include "Matrix/MxAncParser.h"
#include "Matrix/MxDataBuf.h"
#include "Matrix/MxDmaProcess.h"
#include "Matrix/MxEngineThreads.h"
#include "Matrix/MxFrameImplData.h"
#include "Matrix/MxInpDma.h"
#include "Matrix/MxProcessImpl.h"
#include "Matrix/MxRowConfig.h"
#include "Matrix/MxUtility.h"
#include "VidStd/MxFramePropsSdi.h"
#include "VidStd/MxVidStdPropsSdi.h"
#include "VidStd/SdiVideoProps.h"
#include "Xp/Wire/KvaRequests.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

using namespace Kvapi;
using namespace Kvapi::Hlm1_0;

namespace {

class MessageSink : public IMxEngine
{
public:
    void PostControlMessage(const MxControlMsg& message) override
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Messages.push_back(message);
    }
    const KvMxProcessOptions& GetProcessOptions() const override { return m_Options; }
    std::vector<MxControlMsg> Messages()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Messages;
    }

    KvMxProcessOptions m_Options;
    std::mutex m_Lock;
    std::vector<MxControlMsg> m_Messages;
};

// One line per transfer: kind, field or area, link, first frame line + count, data format.
std::vector<std::string> DescribeTransfers(const std::vector<MxAction*>& actions)
{
    std::vector<std::string> out;
    for (const MxAction* a : actions) {
        const auto* dma = dynamic_cast<const MxActionDma*>(a);
        if (dma == nullptr || dma->m_pTrPars == nullptr) {
            out.push_back("?");
            continue;
        }
        const KvFrameBufTrPars& p = *dma->m_pTrPars;
        std::string s;
        if (const auto* v = dynamic_cast<const KvFrameBufTrParsVideo*>(&p))
            s = "V" + std::to_string(v->m_Field);
        else if (const auto* n = dynamic_cast<const KvFrameBufTrParsAnc2*>(&p))
            s = "A" + std::to_string(n->m_AncArea);
        else
            s = "R";
        s += " k" + std::to_string(dma->m_Link) + " " + std::to_string(p.m_StartLine) + "+" +
             std::to_string(p.m_NumLines) + " d" + std::to_string(p.m_DataFormat);
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> OnlyVideo(const std::vector<std::string>& all)
{
    std::vector<std::string> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [](const std::string& s) { return s[0] == 'V'; });
    return out;
}

struct MxE2eLoopCase;

class MxDmaSideTest : public ::testing::Test
{
protected:
    MxDmaSideTest() : MxDmaSideTest(false) {}
    /// everyPort: every port is a matrix port of both directions (for quad links on all
    /// four pairs).
    explicit MxDmaSideTest(bool everyPort) : m_card(KvSim::SimKvaCard::AddTo(m_host, 0, Config()))
    {
        const int64_t serial = 2154000777;
        m_card.SetInfo32(16, 2154);
        std::memcpy(m_card.Config().m_info.data() + 40, &serial, 8);
        m_card.SetProperty("REF_CLK_FREQ", -1, 54000000);
        m_card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_card.SetProperty("PORT_COUNT", -1, 8);
        for (int port = -1; port < 8; ++port)
            m_card.SetProperty("DMA_MEM_ALIGNMENT", port, 32);
        for (int port = 0; port < 8; ++port) {
            m_card.SetProperty(port % 2 == 0 ? "CAP_OUTPUT" : "CAP_INPUT", port, 1);
            if (everyPort)
                m_card.SetProperty(port % 2 == 0 ? "CAP_INPUT" : "CAP_OUTPUT", port, 1);
            if (port != 2 || everyPort)
                m_card.SetProperty("CAP_MATRIX2", port, 1);
            for (const char* cap : {"CAP_SDI", "CAP_HDSDI", "CAP_3GSDI", "CAP_1080I50", "CAP_1080P50", "CAP_1080P50B",
                                    "CAP_625I50", "CAP_525I59_94"})
                m_card.SetProperty(cap, port, 1);
            m_card.SetIoConfig(port, "IOSTD", "HDSDI", "1080I50");
        }
        m_card.AddFrameMemory(0, KVAPI_VIDSTD_1080I50, 8);
        m_card.SetProperty("CAP_OUTPUT", 3, 1);
        m_card.AddFrameMemory(1, KVAPI_VIDSTD_625I50, 4);
        m_card.AddFrameMemory(2, KVAPI_VIDSTD_1080P50, 4);
        m_card.AddFrameMemory(3, KVAPI_VIDSTD_1080P50, 4);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        EXPECT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter, -1, false),
                  KVAPI_OK);
        m_device = KvRef<Device>(device);
    }

    static KvSim::SimKvaCardConfig Config()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }

    MxPortData Ports(const std::vector<int>& ports, int vidStd = -1, int linkStd = -1)
    {
        MxPortData p;
        for (const int port : ports) {
            MxPhysPort e;
            e.m_Device = m_device;
            e.m_Port = port;
            e.m_Value1 = port * 10;
            p.m_Ports.push_back(e);
        }
        p.m_VidStd = KvVideoStandard{vidStd, 0};
        p.m_LinkStd = linkStd;
        return p;
    }

    /// One end-to-end loop-back on real threads (the table of the end-to-end test).
    void RunLoopBack(const MxE2eLoopCase& c);

    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
    KvRef<Device> m_device;
};

TEST_F(MxDmaSideTest, AttachSetsDirectionChecksMatrixAndCleansUpOnFailure)
{
    ASSERT_NE(m_device.Get(), nullptr);
    EXPECT_EQ(MxDmaProcess::GetMatrixPortIndex(*m_device, 1), 0);
    EXPECT_EQ(MxDmaProcess::GetMatrixPortIndex(*m_device, 3), -1);
    // Ports 1, 2 and 4 are the first three MATRIX2 ports.
    EXPECT_EQ(MxDmaProcess::GetMatrixPortIndex(*m_device, 4), 2);
    EXPECT_EQ(MxDmaProcess::GetMatrixPortIndex(*m_device, 9), -1);

    MxOutpDma out;
    EXPECT_EQ(out.GetMaxPortValue(), -1);
    ASSERT_EQ(out.AttachPorts(Ports({1}), -1), KVAPI_OK);
    EXPECT_EQ(out.GetNumChannels(), 1u);
    EXPECT_EQ((m_card.m_ioConfig[{0, "IODIR"}].first), "OUTPUT");
    auto* channel = dynamic_cast<HdChannelPcie*>(out.GetChannel(0));
    ASSERT_NE(channel, nullptr);
    EXPECT_TRUE(channel->IsOutput());
    EXPECT_EQ(channel->GetBufferIndex(), 0);
    EXPECT_EQ(out.GetMaxPortValue(), 10);
    EXPECT_EQ(out.GetNumFrameBufs(), 8);
    EXPECT_EQ(out.AttachPorts(Ports({4}), -1), KVAPI_E_ATTACHED);
    EXPECT_EQ(out.GetNumChannels(), 1u);
    EXPECT_EQ(out.GetPortData().m_Ports[0].m_Port, 1);
    out.Reset();
    EXPECT_EQ(m_card.ClaimHolder(KvWire::KvaPort, 0), nullptr);

    // The second port lacks MATRIX2: the first port's channel goes again, nothing claimed.
    MxOutpDma failing;
    EXPECT_EQ(failing.AttachPorts(Ports({1, 3}), -1), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(failing.GetNumChannels(), 0u);
    EXPECT_TRUE(failing.GetPortData().m_Ports.empty());
    EXPECT_EQ(m_card.ClaimHolder(KvWire::KvaPort, 0), nullptr);

    // Explicit matrix port index.
    MxOutpDma indexed;
    ASSERT_EQ(indexed.AttachPorts(Ports({4}), 5), KVAPI_OK);
    EXPECT_EQ(dynamic_cast<HdChannelPcie*>(indexed.GetChannel(0))->GetBufferIndex(), 5);
}

TEST_F(MxDmaSideTest, PrepareVidStdReadsOrSetsThePorts)
{
    MxOutpDma single;
    ASSERT_EQ(single.AttachPorts(Ports({1}), -1), KVAPI_OK);
    EXPECT_EQ(single.PrepareVidStd(), KVAPI_OK);
    EXPECT_EQ(single.GetVidStd().m_VidStd, KVAPI_VIDSTD_1080I50);
    EXPECT_EQ(single.GetLinkStd(), -1);

    m_card.m_ioConfigWrites.clear();
    EXPECT_EQ(single.SetVidStd(KvVideoStandard{KVAPI_VIDSTD_1080P50, 0}), KVAPI_OK);
    EXPECT_EQ((m_card.m_ioConfig[{0, "IOSTD"}]), (std::pair<std::string, std::string>{"3GSDI", "1080P50"}));

    // Four 3G links cannot tell the picture's standard from one port.
    MxOutpDma quad;
    ASSERT_EQ(quad.AttachPorts(Ports({5, 7}, -1, KVAPI_VIDLNK_4K_SMPTE425), -1), KVAPI_OK);
    EXPECT_EQ(quad.PrepareVidStd(), KVAPI_E_NO_VIDSTD);
}

TEST_F(MxDmaSideTest, OutputRowConfigRules)
{
    MxOutpDma out;
    ASSERT_EQ(out.AttachPorts(Ports({1}), -1), KVAPI_OK);
    ASSERT_EQ(out.PrepareVidStd(), KVAPI_OK);
    auto video = [](int pf) {
        KvMxRowConfig c;
        c.m_Enable = true;
        c.m_Video.m_Enable = true;
        c.m_Video.m_PixelFormat = pf;
        return c;
    };
    struct Case
    {
        const char* m_What;
        KvMxRowConfig m_Config;
        KVAPI_RESULT m_Result;
    };
    std::vector<Case> cases;
    cases.push_back({"disabled", KvMxRowConfig{}, KVAPI_E_NOT_SUPPORTED});
    {
        KvMxRowConfig c = video(1);
        c.m_Raw.m_Enable = true;
        cases.push_back({"raw with video", c, KVAPI_E_CONFIG});
    }
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Raw.m_Enable = true;
        cases.push_back({"raw", c, KVAPI_OK});
        c.m_Raw.m_Sdi.m_PixelFormat = 0;
        cases.push_back({"raw 8-bit", c, KVAPI_E_CONFIG});
        c.m_Raw.m_Sdi.m_PixelFormat = 1;
        c.m_Raw.m_Sdi.m_StartLine = 1100;
        c.m_Raw.m_Sdi.m_NumLines = 26;
        cases.push_back({"raw last line", c, KVAPI_OK});
        c.m_Raw.m_Sdi.m_NumLines = 27;
        cases.push_back({"raw past the frame", c, KVAPI_E_CONFIG});
        c.m_Raw.m_Sdi.m_NumLines = -1;
        c.m_Raw.m_Sdi.m_LineAlignment = 3;
        cases.push_back({"raw alignment", c, KVAPI_E_CONFIG});
    }
    cases.push_back({"10-bit video", video(1), KVAPI_OK});
    cases.push_back({"luma only", video(7), KVAPI_E_CONFIG});
    cases.push_back({"network order", video(3), KVAPI_E_CONFIG});
    cases.push_back({"pixel format 17", video(17), KVAPI_E_CONFIG});
    {
        KvMxRowConfig c = video(1);
        c.m_Video.m_Scaling = 2;
        cases.push_back({"scaled output", c, KVAPI_E_CONFIG});
        c = video(1);
        c.m_Video.m_StartLine1 = 540;
        c.m_Video.m_NumLines1 = 1;
        cases.push_back({"last active line", c, KVAPI_OK});
        c.m_Video.m_StartLine1 = 541;
        cases.push_back({"past the active lines", c, KVAPI_E_CONFIG});
        c = video(1);
        c.m_Video.m_BufAlignment = 8192;
        cases.push_back({"buffer alignment", c, KVAPI_E_CONFIG});
    }
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Audio.m_Enable = true;
        cases.push_back({"default audio", c, KVAPI_OK});
        c.m_Audio.m_Channels = {{16, false, false, 1, 0}};
        cases.push_back({"channel 16 of 16", c, KVAPI_E_CONFIG});
        c.m_Audio.m_Channels = {{3, false, false, 1, 0}, {3, false, false, 1, 0}};
        cases.push_back({"a channel twice", c, KVAPI_E_CONFIG});
        c.m_Audio.m_Channels = {{1, false, false, 1, 0}, {2, false, false, 0, 0}};
        cases.push_back({"a group of mixed modes", c, KVAPI_E_CONFIG});
        c.m_Audio.m_Channels = {{0, false, false, 0, 0}, {1, false, false, 0, 0}, {2, false, false, 0, 0},
                                {3, false, false, 0, 0}};
        cases.push_back({"a group in mode 0", c, KVAPI_OK});
        c.m_Audio.m_Channels = {{5, true, false, 2, 3}};
        cases.push_back({"format 3", c, KVAPI_E_CONFIG});
        c.m_Audio.m_Channels = {{5, false, false, 3, 0}};
        cases.push_back({"mode 3", c, KVAPI_E_CONFIG});
    }
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Aux.m_Enable = true;
        cases.push_back({"aux", c, KVAPI_OK});
        c.m_Aux.m_Vpid = {{1, 2}, {3, 4}};
        cases.push_back({"two payload ids for one link", c, KVAPI_E_CONFIG});
        c.m_Aux.m_Vpid = {{1, 2}};
        c.m_Aux.m_VidIndex.m_Mode = 0;
        c.m_Aux.m_VidIndex.m_Line1 = 10;
        c.m_Aux.m_VidIndex.m_Line2 = 572;
        cases.push_back({"video index in blanking", c, KVAPI_OK});
        c.m_Aux.m_VidIndex.m_Line2 = 10;
        cases.push_back({"video index line of the other field", c, KVAPI_E_CONFIG});
        c.m_Aux.m_VidIndex.m_Line2 = -1;
        c.m_Aux.m_Vitc.m_Mode = 0;
        c.m_Aux.m_Vitc.m_Line1 = 30;
        cases.push_back({"time code in the picture", c, KVAPI_E_CONFIG});
        c.m_Aux.m_Vitc.m_Mode = 3;
        cases.push_back({"time code mode 3", c, KVAPI_E_CONFIG});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_What);
        EXPECT_EQ(out.CheckRowConfig(c.m_Config), c.m_Result);
    }
}

struct TransferCase
{
    const char* m_What;
    int m_VidStd;
    int m_LinkStd;
    KvMxRowConfig m_Config;
    bool m_Whole;
    bool m_VideoOnly;
    std::vector<std::string> m_Expected;
};

KvMxRowConfig VideoRow(int pf, int start1 = 1, int count1 = -1)
{
    KvMxRowConfig c;
    c.m_Enable = c.m_Video.m_Enable = true;
    c.m_Video.m_PixelFormat = pf;
    c.m_Video.m_StartLine1 = start1;
    c.m_Video.m_NumLines1 = count1;
    return c;
}

const std::vector<std::string> kAnc1080i = {"A4 k0 1+20 d128",  "A4 k0 561+3 d128", "A4 k0 564+20 d128",
                                            "A4 k0 1124+2 d128", "A2 k0 1+1125 d128"};

TEST_F(MxDmaSideTest, OutputTransfersSingleLink)
{
    MxOutpDma hd, sd;
    ASSERT_EQ(hd.AttachPorts(Ports({1}), -1), KVAPI_OK);
    ASSERT_EQ(sd.AttachPorts(Ports({4}), -1), KVAPI_OK);
    std::vector<TransferCase> cases;
    cases.push_back({"10-bit picture", KVAPI_VIDSTD_1080I50, -1, VideoRow(1), false, false,
                     {"V1 k0 21+540 d64", "V2 k0 584+540 d64"}});
    cases.push_back({"16-bit 4:2:2 goes as 10-bit", KVAPI_VIDSTD_1080I50, -1, VideoRow(2), false, false,
                     {"V1 k0 21+540 d64", "V2 k0 584+540 d64"}});
    {
        TransferCase c{"part of field 1, whole frame", KVAPI_VIDSTD_1080I50, -1, VideoRow(0, 11, 100), true, false,
                       {"V1 k0 21+10 d32", "V1 k0 131+430 d32", "V1 k0 31+100 d32", "V2 k0 584+540 d32"}};
        c.m_Expected.insert(c.m_Expected.end(), kAnc1080i.begin(), kAnc1080i.end());
        cases.push_back(c);
    }
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Audio.m_Enable = true;
        cases.push_back({"audio only", KVAPI_VIDSTD_1080I50, -1, c, false, false, kAnc1080i});
        c.m_Audio.m_Enable = false;
        c.m_Aux.m_Enable = true;
        c.m_Aux.m_Anc.m_Mode = 2;
        cases.push_back({"aux passing everything", KVAPI_VIDSTD_1080I50, -1, c, false, false, {}});
        c.m_Aux.m_Vitc.m_Mode = 1;
        cases.push_back({"time code inserted", KVAPI_VIDSTD_1080I50, -1, c, false, false, kAnc1080i});
    }
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Raw.m_Enable = true;
        cases.push_back({"raw frame", KVAPI_VIDSTD_1080I50, -1, c, false, false, {"R k0 1+1125 d64"}});
        c.m_Raw.m_Sdi.m_StartLine = 100;
        c.m_Raw.m_Sdi.m_NumLines = 10;
        cases.push_back({"raw lines, whole frame", KVAPI_VIDSTD_1080I50, -1, c, true, false,
                         {"R k0 1+99 d64", "R k0 110+1016 d64", "R k0 100+10 d64"}});
    }
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Aux.m_Enable = true;
        c.m_Aux.m_Anc.m_Mode = 2;
        c.m_Aux.m_Wss.m_Mode = 0;
        cases.push_back({"WSS lines", KVAPI_VIDSTD_625I50, -1, c, false, true, {"V1 k0 23+1 d32", "V2 k0 336+1 d32"}});
    }
    for (TransferCase& c : cases) {
        SCOPED_TRACE(c.m_What);
        MxFrameImpl frame(nullptr, nullptr, 0, KvVideoStandard{c.m_VidStd, 0}, c.m_LinkStd);
        MxRowConfig* config = new MxRowConfig(c.m_Config);
        std::vector<MxAction*> actions;
        MxOutpDma& out = c.m_VidStd == KVAPI_VIDSTD_625I50 ? sd : hd;
        EXPECT_EQ(out.BuildFrameTransfers(frame, *config, actions, c.m_Whole, {}), KVAPI_OK);
        std::vector<std::string> got = DescribeTransfers(actions);
        EXPECT_EQ(c.m_VideoOnly ? OnlyVideo(got) : got, c.m_Expected);
        for (MxAction* a : actions) {
            if (auto* dma = dynamic_cast<MxActionDma*>(a)) {
                EXPECT_EQ(dma->m_pTrPars->m_BufSize % 32, 0);
                EXPECT_GT(dma->m_pTrPars->m_BufSize, 0);
                EXPECT_NE(dma->m_pBuf, nullptr);
            }
            a->Release();
        }
        config->Release();
    }
}

TEST_F(MxDmaSideTest, OutputTransfersFourLinks)
{
    MxOutpDma out;
    ASSERT_EQ(out.AttachPorts(Ports({5, 6, 7, 8}), -1), KVAPI_OK);
    auto each = [](const std::string& tail) {
        std::vector<std::string> v;
        for (int k = 0; k < 4; ++k)
            v.push_back("V1 k" + std::to_string(k) + " " + tail);
        return v;
    };
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<TransferCase> cases;
    cases.push_back({"interleave, whole picture", KVAPI_VIDSTD_2160P50, 0, VideoRow(1), false, false, each("42+1080 d64")});
    cases.push_back({"square division, whole picture", KVAPI_VIDSTD_2160P50, 1, VideoRow(1), false, false,
                     each("42+1080 d64")});
    cases.push_back({"16-bit on 3G links is 10-bit", KVAPI_VIDSTD_2160P50, 0, VideoRow(2), false, false,
                     each("42+1080 d64")});
    cases.push_back({"16-bit on HD links", KVAPI_VIDSTD_2160P30, 0, VideoRow(2), false, false, each("42+1080 d128")});
    cases.push_back({"interleave, lines 101..300 of a whole frame", KVAPI_VIDSTD_2160P50, 0, VideoRow(1, 101, 200), true,
                     true, join(join(each("42+50 d32"), each("192+930 d32")), each("92+100 d64"))});
    cases.push_back({"square division, lines 541..1620 of a whole frame", KVAPI_VIDSTD_2160P50, 1,
                     VideoRow(1, 541, 1080), true, true,
                     {"V1 k0 42+540 d32", "V1 k1 42+540 d32", "V1 k2 582+540 d32", "V1 k3 582+540 d32",
                      "V1 k0 582+540 d64", "V1 k1 582+540 d64", "V1 k2 42+540 d64", "V1 k3 42+540 d64"}});
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Audio.m_Enable = true;
        std::vector<std::string> anc;
        for (int k = 0; k < 4; ++k) {
            const std::string ks = " k" + std::to_string(k) + " ";
            anc.push_back("A4" + ks + "1+41 d128");
            anc.push_back("A4" + ks + "1122+4 d128");
            anc.push_back("A2" + ks + "1+1125 d64");
        }
        cases.push_back({"audio on every link", KVAPI_VIDSTD_2160P50, 0, c, false, false, anc});
        c.m_Audio.m_Enable = false;
        c.m_Raw.m_Enable = true;
        cases.push_back({"raw on every link", KVAPI_VIDSTD_2160P50, 0, c, false, false,
                         {"R k0 1+1125 d64", "R k1 1+1125 d64", "R k2 1+1125 d64", "R k3 1+1125 d64"}});
        cases.push_back({"raw of a square division", KVAPI_VIDSTD_2160P50, 1, c, false, false, {"R k0 1+1125 d64"}});
    }
    for (TransferCase& c : cases) {
        SCOPED_TRACE(c.m_What);
        MxFrameImpl frame(nullptr, nullptr, 0, KvVideoStandard{c.m_VidStd, 0}, c.m_LinkStd);
        MxRowConfig* config = new MxRowConfig(c.m_Config);
        std::vector<MxAction*> actions;
        EXPECT_EQ(out.BuildFrameTransfers(frame, *config, actions, c.m_Whole, {}), KVAPI_OK);
        std::vector<std::string> got = DescribeTransfers(actions);
        EXPECT_EQ(c.m_VideoOnly ? OnlyVideo(got) : got, c.m_Expected);
        for (MxAction* a : actions)
            a->Release();
        config->Release();
    }
}

TEST_F(MxDmaSideTest, OutputStartAndOneMessagePerFrame)
{
    MessageSink sink;
    sink.m_Options.m_DmaThreads.m_Policy = 0;
    sink.m_Options.m_DmaThreads.m_Priority = 0;
    MxOutpDma out;
    out.SetProcess(&sink, 3);
    ASSERT_EQ(out.AttachPorts(Ports({5, 6, 7, 8}, KVAPI_VIDSTD_2160P50, KVAPI_VIDLNK_4K_SMPTE425), -1), KVAPI_OK);
    std::vector<std::pair<uint32_t, uint32_t>> ids = {{1, 2}};
    ASSERT_EQ(out.Start(3, ids, false), KVAPI_OK);
    ASSERT_EQ(ids.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const KvVideoStandard s{KVAPI_VIDSTD_2160P50, 0};
        EXPECT_EQ(ids[size_t(i)].first, ComputeSdiPayloadId(s, 0, i, false));
        EXPECT_EQ(ids[size_t(i)].second, ComputeSdiPayloadId(s, 0, i, true));
    }
    EXPECT_NE(ids[0].first, ids[1].first);
    // Ports 7 and 8 share the last memory: link 3 started last, on buffer 3 with its pair.
    const KvSim::SimFrameMemory& last = *m_card.FrameMemory(3);
    EXPECT_TRUE(last.m_running);
    EXPECT_EQ(last.m_startFrame, 3);
    EXPECT_EQ(last.m_startFlags, 3u);  // no first flag, several channels, no last flag
    EXPECT_EQ(last.m_startWords[0], int32_t(ids[3].first));
    EXPECT_EQ(last.m_startWords[1], int32_t(ids[3].second));
    EXPECT_EQ(last.m_startWords[2], 0);  // the port entry's value 2
    EXPECT_EQ(out.GetNumDmaThreads(), 4u);

    // A frame with one transfer per link; none has memory, so each fails, the frame is
    // marked and still completes once.
    MxFrameImpl frame(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_2160P50, 0}, 0);
    MxRowConfig* config = new MxRowConfig(VideoRow(1));
    auto* data = new MxDmaData(&frame);
    EXPECT_EQ(out.BuildFrameTransfers(frame, *config, data->m_Actions, false, {}), KVAPI_OK);
    EXPECT_EQ(data->m_Actions.size(), 4u);
    frame.m_OutputDma.push_back(data);
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(out.StartTransfer(2, frame), KVAPI_OK);
        for (int wait = 0; wait < 200 && sink.Messages().size() < size_t(n); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(sink.Messages().size(), size_t(n));
        EXPECT_EQ(sink.Messages().back().m_Type, MxControlMsg::kOutpDmaDone);
        EXPECT_EQ(sink.Messages().back().m_Index, 3);
    }
    EXPECT_EQ(frame.m_Status, KV_FRMSTATUS_ERROR_INTERNAL);
    const auto* pars = static_cast<MxActionDma*>(data->m_Actions[0])->m_pTrPars.get();
    EXPECT_EQ(pars->m_Frame, 2);
    EXPECT_EQ(out.StopThreads(), KVAPI_OK);
    EXPECT_EQ(out.GetNumDmaThreads(), 0u);
    config->Release();
}

} // namespace

namespace {

TEST_F(MxDmaSideTest, InputRowConfigRulesAndReceiveModes)
{
    MxPreProcess in;
    ASSERT_EQ(in.AttachPorts(Ports({2}), -1), KVAPI_OK);
    EXPECT_EQ((m_card.m_ioConfig[{1, "IODIR"}].first), "INPUT");
    EXPECT_EQ(in.GetFrameProps()->GetVidStd().m_VidStd, KVAPI_VIDSTD_1080I50);
    ASSERT_EQ(in.SetVidStd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}), KVAPI_OK);
    EXPECT_TRUE(in.HasPorts(Ports({2})));
    EXPECT_FALSE(in.HasPorts(Ports({1})));
    auto* channel = dynamic_cast<HdChannelPcie*>(in.GetChannel(0));
    ASSERT_NE(channel, nullptr);
    EXPECT_FALSE(channel->IsOutput());
    struct Case
    {
        const char* m_What;
        KvMxRowConfig m_Config;
        KVAPI_RESULT m_Result;
        int m_RxMode;  // -1: left as it was
    };
    std::vector<Case> cases;
    cases.push_back({"disabled", KvMxRowConfig{}, KVAPI_E_NOT_SUPPORTED, -1});
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Raw.m_Enable = true;
        cases.push_back({"raw", c, KVAPI_OK, MxPreProcess::kRxRaw});
    }
    cases.push_back({"10-bit video", VideoRow(1), KVAPI_OK, MxPreProcess::kRxVideo});
    cases.push_back({"8-bit video", VideoRow(0), KVAPI_OK, MxPreProcess::kRxVideo8});
    cases.push_back({"luma", VideoRow(7), KVAPI_OK, MxPreProcess::kRxVideo8});
    cases.push_back({"network order", VideoRow(3), KVAPI_E_CONFIG, -1});
    {
        KvMxRowConfig c = VideoRow(2);
        c.m_Audio.m_Enable = true;
        cases.push_back({"16-bit video with audio", c, KVAPI_OK, MxPreProcess::kRxVideoAnc});
        c = VideoRow(0);
        c.m_Aux.m_Enable = c.m_Aux.m_Vitc.m_Enable = true;
        cases.push_back({"8-bit video with time code", c, KVAPI_OK, MxPreProcess::kRxVideo8Anc});
        c = VideoRow(1);
        c.m_Video.m_Scaling = 2;
        cases.push_back({"half size of the whole field", c, KVAPI_OK, MxPreProcess::kRxVideo});
        c.m_Video.m_StartLine1 = 2;
        cases.push_back({"half size of part of a field", c, KVAPI_E_CONFIG, -1});
        c = VideoRow(1);
        c.m_Video.m_Scaling = 4;
        cases.push_back({"scaling 4", c, KVAPI_E_CONFIG, -1});
    }
    {
        KvMxRowConfig c;
        c.m_Enable = c.m_Aux.m_Enable = c.m_Aux.m_Anc.m_Enable = true;
        cases.push_back({"ANC only", c, KVAPI_OK, MxPreProcess::kRxVideo8Anc});
        c.m_Aux.m_RawVbi.m_Mode = 3;
        cases.push_back({"raw VBI mode 3", c, KVAPI_E_CONFIG, -1});
        c.m_Aux.m_RawVbi.m_Mode = 2;
        c.m_Aux.m_VidIndex.m_Enable = true;
        c.m_Aux.m_VidIndex.m_Line1 = 100;
        cases.push_back({"video index in the picture", c, KVAPI_E_CONFIG, -1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_What);
        channel->SetRxMode(-1, nullptr);
        EXPECT_EQ(in.CheckRowConfig(c.m_Config), c.m_Result);
        if (c.m_RxMode != -1) {
            EXPECT_EQ(channel->GetRxMode(), c.m_RxMode);
        }
    }
}

TEST_F(MxDmaSideTest, InputTransfersMergeTheRows)
{
    MxPreProcess hd, sd, quad;
    ASSERT_EQ(hd.AttachPorts(Ports({2}), -1), KVAPI_OK);
    ASSERT_EQ(sd.AttachPorts(Ports({4}), -1), KVAPI_OK);
    ASSERT_EQ(quad.AttachPorts(Ports({5, 6, 7, 8}), -1), KVAPI_OK);
    struct Case
    {
        const char* m_What;
        int m_VidStd;
        int m_LinkStd;
        std::vector<KvMxRowConfig> m_Rows;
        bool m_Whole;
        std::vector<std::string> m_Expected;
    };
    KvMxRowConfig audio;
    audio.m_Enable = audio.m_Audio.m_Enable = true;
    KvMxRowConfig line21;
    line21.m_Enable = line21.m_Aux.m_Enable = line21.m_Aux.m_Line21.m_Enable = true;
    line21.m_Aux.m_Anc.m_Mode = 2;
    KvMxRowConfig raw;
    raw.m_Enable = raw.m_Raw.m_Enable = true;
    raw.m_Raw.m_Sdi.m_PixelFormat = 2;
    raw.m_Raw.m_Sdi.m_StartLine = 10;
    raw.m_Raw.m_Sdi.m_NumLines = 5;
    std::vector<Case> cases;
    cases.push_back({"8-bit picture", KVAPI_VIDSTD_1080I50, -1, {VideoRow(0)}, false,
                     {"V1 k0 21+540 d32", "V2 k0 584+540 d32"}});
    cases.push_back({"two rows: picture and audio", KVAPI_VIDSTD_1080I50, -1, {VideoRow(0, 1, 100), audio}, false,
                     {"V1 k0 21+100 d32", "V2 k0 584+540 d32", "A4 k0 1+20 d128", "A4 k0 561+3 d128",
                      "A4 k0 564+20 d128", "A4 k0 1124+2 d128", "A2 k0 1+1125 d128"}});
    cases.push_back({"part of a whole 8-bit frame goes as 10-bit", KVAPI_VIDSTD_1080I50, -1, {VideoRow(0, 1, 100)},
                     true,
                     {"V1 k0 21+540 d64", "V2 k0 584+540 d64", "A4 k0 1+20 d128", "A4 k0 561+3 d128",
                      "A4 k0 564+20 d128", "A4 k0 1124+2 d128", "A2 k0 1+1125 d128"}});
    cases.push_back({"raw lines", KVAPI_VIDSTD_1080I50, -1, {raw}, false, {"R k0 10+5 d128"}});
    cases.push_back({"raw with audio takes the whole frame", KVAPI_VIDSTD_1080I50, -1, {raw, audio}, false,
                     {"R k0 1+1125 d64"}});
    cases.push_back({"quad-link picture", KVAPI_VIDSTD_2160P50, 0, {VideoRow(1)}, false,
                     {"V1 k0 42+1080 d64", "V1 k1 42+1080 d64", "V1 k2 42+1080 d64", "V1 k3 42+1080 d64"}});
    cases.push_back({"square division, bottom half", KVAPI_VIDSTD_2160P50, 1, {VideoRow(1, 1081, 1080)}, false,
                     {"V1 k2 42+1080 d64", "V1 k3 42+1080 d64"}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.m_What);
        MxFrameImpl frame(nullptr, nullptr, 0, KvVideoStandard{c.m_VidStd, 0}, c.m_LinkStd);
        std::vector<MxRowConfig*> rows;
        for (const KvMxRowConfig& r : c.m_Rows)
            rows.push_back(new MxRowConfig(r));
        std::vector<MxAction*> actions;
        MxPreProcess& in = c.m_LinkStd != -1 ? quad : c.m_VidStd == KVAPI_VIDSTD_625I50 ? sd : hd;
        EXPECT_EQ(in.BuildFrameTransfers(frame, rows, actions, c.m_Whole), KVAPI_OK);
        EXPECT_EQ(DescribeTransfers(actions), c.m_Expected);
        for (MxAction* a : actions)
            a->Release();
        for (MxRowConfig* r : rows)
            r->Release();
    }
    // Line-21 only, without a picture, on a 525-line input: two 8-bit luma lines a field.
    {
        MxFrameImpl frame(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_525I59_94, 0}, -1);
        const MxFramePropsSdi& geo = frame.m_Props.GetFrameProps();
        std::vector<MxRowConfig*> rows = {new MxRowConfig(line21)};
        std::vector<MxAction*> actions;
        m_card.AddFrameMemory(1, KVAPI_VIDSTD_525I59_94, 4);
        EXPECT_EQ(sd.BuildFrameTransfers(frame, rows, actions, false), KVAPI_OK);
        const std::vector<std::string> expected = {
            "V1 k0 " + std::to_string(geo.GetFirstVideoLine(1)) + "+2 d32",
            "V2 k0 " + std::to_string(geo.GetFirstVideoLine(2)) + "+2 d32"};
        EXPECT_EQ(DescribeTransfers(actions), expected);
        ASSERT_EQ(actions.size(), 2u);
        EXPECT_EQ(static_cast<MxActionDma*>(actions[0])->m_pTrPars->m_Kind, KvFrameBufTrPars::kVideo);
        EXPECT_EQ(static_cast<KvFrameBufTrParsVideo*>(static_cast<MxActionDma*>(actions[0])->m_pTrPars.get())->m_VideoOption, 1);
        for (MxAction* a : actions)
            a->Release();
        rows[0]->Release();
    }
}

} // namespace

namespace {

TEST_F(MxDmaSideTest, EmptyFrameBufferIsBlackWithoutAnc)
{
    MxOutpDma out;
    ASSERT_EQ(out.AttachPorts(Ports({1}), -1), KVAPI_OK);
    ASSERT_EQ(out.PrepareVidStd(), KVAPI_OK);
    KvSim::SimFrameMemory& memory = *m_card.FrameMemory(0);
    const size_t symbols = memory.SymbolsPerFrame();
    memory.Frame(7).Fill(0, symbols, uint16_t(0x155));
    memory.Frame(6).Fill(0, symbols, uint16_t(0x155));
    ASSERT_EQ(out.InitEmptyFrameBuffer(7), KVAPI_OK);

    const MxFramePropsSdi& geo = memory.Props();
    const int spl = memory.SymbolsPerLine();
    const int videoAt = geo.GetNumSymsEav() + geo.GetNumSymsHanc(false) + geo.GetNumSymsSav();
    const std::vector<uint16_t> frame = memory.Frame(7).Read();
    int dirty = 0, notBlack = 0, packets = 0;
    for (int line = 1; line <= geo.GetNumLines(); ++line) {
        const uint16_t* l = frame.data() + size_t(line - 1) * size_t(spl);
        for (int i = 0; i < spl; ++i)
            dirty += l[i] == 0x155 ? 1 : 0;
        for (int i = geo.GetNumSymsEav(); i + 2 < spl; ++i)
            packets += l[i] == 0 && l[i + 1] == 0x3FF && l[i + 2] == 0x3FF && i != videoAt - geo.GetNumSymsSav() ? 1 : 0;
        if (geo.IsVideoLine(line))
            for (int i = videoAt; i < spl; ++i)
                notBlack += l[i] != ((i - videoAt) % 2 == 0 ? 0x200 : 0x040) ? 1 : 0;
    }
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(notBlack, 0);
    EXPECT_EQ(packets, 0);
    // Only the named buffer is written.
    const std::vector<uint16_t> other = memory.Frame(6).Read(0, symbols);
    EXPECT_EQ(std::count(other.begin(), other.end(), uint16_t(0x155)), std::ptrdiff_t(symbols));
}

} // namespace

namespace {

// Memory for every transfer buffer of a list, 32-byte aligned, kept by the test.
std::vector<std::vector<uint8_t>> MxDmaSideGiveMemory(const std::vector<MxAction*>& actions)
{
    std::vector<std::vector<uint8_t>> blocks;
    for (MxAction* a : actions) {
        blocks.emplace_back(size_t(a->m_pBuf->GetSize()) + 32);
        uint8_t* p = blocks.back().data();
        p += (32 - reinterpret_cast<uintptr_t>(p) % 32) % 32;
        EXPECT_EQ(a->m_pBuf->SetMemory(p, a->m_pBuf->GetSize()), KVAPI_OK);
    }
    return blocks;
}

TEST_F(MxDmaSideTest, VideoOutThroughTheDmaThreadsAndBackThroughTheInput)
{
    MessageSink sink;
    sink.m_Options.m_DmaThreads.m_Policy = 0;
    sink.m_Options.m_DmaThreads.m_Priority = 0;
    MxOutpDma out;
    MxPreProcess in;
    out.SetProcess(&sink, 0);
    ASSERT_EQ(out.AttachPorts(Ports({1}, KVAPI_VIDSTD_1080I50), -1), KVAPI_OK);
    ASSERT_EQ(in.AttachPorts(Ports({2}, KVAPI_VIDSTD_1080I50), -1), KVAPI_OK);
    MxRowConfig* config = new MxRowConfig(VideoRow(1));

    MxFrameImpl sent(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1);
    auto* outData = new MxDmaData(&sent);
    ASSERT_EQ(out.BuildFrameTransfers(sent, *config, outData->m_Actions, false, {}), KVAPI_OK);
    sent.m_OutputDma.push_back(outData);
    const auto outMemory = MxDmaSideGiveMemory(outData->m_Actions);
    uint32_t seed = 12345;
    for (MxAction* a : outData->m_Actions) {
        auto* v = static_cast<MxDataBufVideo*>(a->m_pBuf);
        uint8_t* p = v->m_pDesc->m_Planes[0].m_pBuf;
        for (int i = 0; i < a->m_pBuf->GetSize(); ++i) {
            seed = seed * 1103515245u + 12345u;
            p[i] = uint8_t(seed >> 16);
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    ASSERT_EQ(out.Start(0, ids, false), KVAPI_OK);
    ASSERT_EQ(out.StartTransfer(5, sent), KVAPI_OK);
    for (int wait = 0; wait < 2000 && sink.Messages().empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sent.m_Status, KV_FRMSTATUS_OK);
    EXPECT_EQ(out.StopThreads(), KVAPI_OK);

    // The input shares the pair's frame memory: buffer 5 holds what was sent.
    MxFrameImpl got(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1);
    std::vector<MxRowConfig*> rows = {config};
    std::vector<MxAction*> inActions;
    ASSERT_EQ(in.BuildFrameTransfers(got, rows, inActions, false), KVAPI_OK);
    ASSERT_EQ(inActions.size(), outData->m_Actions.size());
    const auto inMemory = MxDmaSideGiveMemory(inActions);
    for (MxAction* a : inActions)
        static_cast<MxActionDma*>(a)->SetFrameNumber(5);
    EXPECT_EQ(RunDmaActions(inActions, *in.GetChannel(0), 0), KVAPI_OK);
    for (size_t i = 0; i < inActions.size(); ++i) {
        SCOPED_TRACE(i);
        const auto* a = static_cast<MxDataBufVideo*>(outData->m_Actions[i]->m_pBuf);
        const auto* b = static_cast<MxDataBufVideo*>(inActions[i]->m_pBuf);
        ASSERT_EQ(a->GetSize(), b->GetSize());
        const int lineBytes = 1920 * 2 * 10 / 8;
        const int bytes = lineBytes * 540;
        ASSERT_LE(bytes, a->GetSize());
        EXPECT_EQ(std::memcmp(a->m_pDesc->m_Planes[0].m_pBuf, b->m_pDesc->m_Planes[0].m_pBuf, size_t(bytes)), 0);
    }
    for (MxAction* a : inActions)
        a->Release();
    config->Release();
}

} // namespace

namespace {

// The collection's view of one input row on a side.
class MxDmaSideRows : public IMxRowSides
{
public:
    explicit MxDmaSideRows(MxPreProcess* input) : m_pInput(input) {}
    IMxInputSide* GetRowInputSide(int32_t) override { return m_pInput; }
    IMxOutputEncode* GetRowOutputEncode(int32_t) override { return nullptr; }
    std::vector<IMxOutputSide*> GetRowOutputSides(int32_t) override { return {}; }
    MxPreProcess* m_pInput;
};

std::string MxDmaSideKinds(const std::vector<MxAction*>& list)
{
    static const char* kNames[] = {"ancdec", "audio", "ancenc", "dma", "tf", "init", "split", "combine",
                                   "splitraw", "combineraw", "wssdec", "wssenc", "l21dec", "l21enc"};
    std::string s;
    for (const MxAction* a : list)
        s += std::string(s.empty() ? "" : " ") + kNames[a->m_Kind];
    return s;
}

TEST_F(MxDmaSideTest, InputDecodeGraphs)
{
    MxPreProcess hd, sd, quad;
    ASSERT_EQ(hd.AttachPorts(Ports({2}), -1), KVAPI_OK);
    ASSERT_EQ(sd.AttachPorts(Ports({4}), -1), KVAPI_OK);
    ASSERT_EQ(quad.AttachPorts(Ports({5, 6, 7, 8}), -1), KVAPI_OK);
    KvMxRowConfig videoAudio = VideoRow(1);
    videoAudio.m_Audio.m_Enable = true;
    KvMxRowConfig wss;
    wss.m_Enable = wss.m_Aux.m_Enable = wss.m_Aux.m_Wss.m_Enable = true;
    wss.m_Aux.m_Anc.m_Enable = true;
    KvMxRowConfig raw;
    raw.m_Enable = raw.m_Raw.m_Enable = true;
    const struct
    {
        const char* m_What;
        MxPreProcess* m_Side;
        int m_VidStd;
        int m_LinkStd;
        KvMxRowConfig m_Config;
        std::string m_Graph;
    } cases[] = {
        // Video into the frame's fields, then five ANC areas each transformed and
        // decoded, the audio last after every decoder.
        {"1080i50 video and audio", &hd, KVAPI_VIDSTD_1080I50, -1, videoAudio,
         "tf tf tf ancdec tf ancdec tf ancdec tf ancdec tf ancdec audio"},
        // WSS is decoded from the first active line of each field, which a luma transfer
        // fetches; the frame has no picture.
        {"625i50 WSS", &sd, KVAPI_VIDSTD_625I50, -1, wss,
         "tf wssdec tf wssdec tf ancdec tf ancdec tf ancdec tf ancdec tf ancdec"},
        {"1080i50 raw", &hd, KVAPI_VIDSTD_1080I50, -1, raw, "tf"},
        {"2160p50 quad-link video", &quad, KVAPI_VIDSTD_2160P50, 0, VideoRow(1), "combine"},
        {"2160p50 quad-link raw", &quad, KVAPI_VIDSTD_2160P50, 0, raw, "combineraw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_What);
        MxDmaSideRows rows(c.m_Side);
        MxRowConfig* config = new MxRowConfig(c.m_Config);
        config->Resolve(MxVidStdPropsSdi(KvVideoStandard{c.m_VidStd, 0}, c.m_LinkStd));
        MxFrameDesc desc;
        desc.m_Rows = {{config, 0}};
        desc.m_VidStd = KvVideoStandard{c.m_VidStd, 0};
        desc.m_LinkStd = c.m_LinkStd;
        auto collection = std::make_unique<MxFrameCollection>(&rows, 0, desc, nullptr);
        ASSERT_EQ(collection->m_Frames.size(), 1u);
        MxFrameImpl& frame = *collection->m_Frames[0];
        auto* dec = dynamic_cast<MxFrameImpl::DecData*>(frame.m_pDecData);
        ASSERT_NE(dec, nullptr);
        ASSERT_EQ(dec->m_ActionLists.size(), 1u);
        EXPECT_EQ(MxDmaSideKinds(dec->m_ActionLists[0]), c.m_Graph);
        // Every action after the transfers waits for something.
        for (const MxAction* a : dec->m_ActionLists[0])
            EXPECT_FALSE(a->m_Prereqs.empty());
        collection.reset();
        config->Release();
    }
}

TEST_F(MxDmaSideTest, WorkersReportOnceAndCompleteAtExit)
{
    MessageSink sink;
    MxPreProcess in;
    in.SetProcess(&sink, 2);
    MxFrameImpl frame(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1);
    // A stopped worker that was handed a frame marks it and still reports.
    MxThreadInpDecode worker(&sink, &in, 0);
    worker.SetWork(&frame);
    worker.OnThreadExit();
    EXPECT_EQ(frame.m_Status, KV_FRMSTATUS_ERROR_INTERNAL);
    // Not handed anything: nothing happens.
    frame.m_Status = KV_FRMSTATUS_OK;
    worker.OnThreadExit();
    EXPECT_EQ(frame.m_Status, KV_FRMSTATUS_OK);

    MxOutpEncode encode;
    encode.SetProcess(&sink, 5);
    sink.m_Options.m_ProcThreads.m_Policy = 0;
    sink.m_Options.m_ProcThreads.m_Priority = 0;
    ASSERT_EQ(encode.StartThreads(2), KVAPI_OK);
    EXPECT_EQ(encode.GetNumRunning(), 2u);
    for (int n = 1; n <= 3; ++n) {
        encode.StartEncode(frame);
        for (int wait = 0; wait < 200 && sink.Messages().size() < size_t(n); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(sink.Messages().size(), size_t(n));
        EXPECT_EQ(sink.Messages().back().m_Type, MxControlMsg::kEncodeDone);
        EXPECT_EQ(sink.Messages().back().m_Index, 5);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encode.StopThreads(), KVAPI_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(MxChooseNumWorkers(KvMxThreadSettings{}, KVAPI_VIDSTD_2160P50), 3);
    EXPECT_EQ(MxChooseNumWorkers(KvMxThreadSettings{}, KVAPI_VIDSTD_1080P60), 2);
    EXPECT_EQ(MxChooseNumWorkers(KvMxThreadSettings{}, KVAPI_VIDSTD_1080I50), 1);
    KvMxThreadSettings many;
    many.m_Cpus = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(MxChooseNumWorkers(many, KVAPI_VIDSTD_2160P50), 8);
    EXPECT_EQ(MxChooseNumWorkers(many, KVAPI_VIDSTD_1080P50), 2);
}

TEST_F(MxDmaSideTest, WorkerZeroRemakesTheAncStatesForEachNewGeometry)
{
    MessageSink sink;
    MxPreProcess in;
    in.SetProcess(&sink, 0);
    std::vector<MxAncParseState>& parse = *in.GetAncParseStates();
    // Left configured by an earlier run at 625 lines: an HD run would look for SD audio.
    ASSERT_EQ(parse[0].Configure(MxFramePropsSdi(KvVideoStandard{KVAPI_VIDSTD_625I50, 0}), KvMxRowConfig(), 0),
              KVAPI_OK);
    MxFrameImpl hd(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_1080I50, 0}, -1);
    MxFrameImpl uhd(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_2160P50, 0}, 1);
    for (MxFrameImpl* f : {&hd, &uhd})
        f->m_DataBuilt = true;
    MxThreadInpDecode decode0(&sink, &in, 0), decode1(&sink, &in, 1);
    auto run = [](auto& worker, MxFrameImpl& f) {
        worker.SetWork(&f);
        worker.RunOnce();
    };
    run(decode1, hd);  // not the worker of the ANC decoders
    EXPECT_TRUE(parse[0].m_Configured);
    run(decode0, hd);
    ASSERT_EQ(in.GetAncParseStates()->size(), 1u);
    EXPECT_FALSE((*in.GetAncParseStates())[0].m_Configured);
    (*in.GetAncParseStates())[0].m_Configured = 1;  // as its first frame leaves it
    run(decode0, hd);
    EXPECT_TRUE((*in.GetAncParseStates())[0].m_Configured) << "the same geometry keeps its states";
    run(decode0, uhd);
    EXPECT_EQ(in.GetAncParseStates()->size(), 4u);

    MxOutpEncode encode;
    encode.SetProcess(&sink, 1);
    MxThreadOutpEncode encode0(&sink, &encode, 0), encode1(&sink, &encode, 1);
    run(encode1, uhd);
    EXPECT_EQ(encode.GetAncBuildStates(), nullptr);
    run(encode0, uhd);
    ASSERT_NE(encode.GetAncBuildStates(), nullptr);
    ASSERT_EQ(encode.GetAncBuildStates()->size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const MxAncBuildState& st = (*encode.GetAncBuildStates())[size_t(i)];
        EXPECT_TRUE(st.m_Configured) << i;
        EXPECT_EQ(st.m_Link, i);
        EXPECT_EQ(st.m_Props.GetVidStd().m_VidStd, uhd.m_Props.GetFrameProps().GetVidStd().m_VidStd);
    }
    (*encode.GetAncBuildStates())[0].m_NumLeftOut = 7;
    run(encode0, uhd);
    EXPECT_EQ((*encode.GetAncBuildStates())[0].m_NumLeftOut, 7) << "the same geometry keeps its states";
    run(encode0, hd);
    ASSERT_EQ(encode.GetAncBuildStates()->size(), 1u);
    EXPECT_EQ((*encode.GetAncBuildStates())[0].m_Props.GetVidStd().m_VidStd, KVAPI_VIDSTD_1080I50);
    EXPECT_EQ((*encode.GetAncBuildStates())[0].m_AudioGroups.size(), 4u);
}

} // namespace

namespace {

// Waits until the sink holds n messages or three seconds went by.
bool MxDmaSideAwait(MessageSink& sink, size_t n)
{
    for (int wait = 0; wait < 600 && sink.Messages().size() < n; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sink.Messages().size() >= n;
}

// Waits until the last message has the type, at most three seconds.
bool MxDmaSideAwaitLast(MessageSink& sink, int32_t type)
{
    for (int wait = 0; wait < 600; ++wait) {
        const std::vector<MxControlMsg> got = sink.Messages();
        if (!got.empty() && got.back().m_Type == type)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

KvMxThreadSettings MxDmaSidePlainThreads()
{
    KvMxThreadSettings s;
    s.m_Policy = 0;
    s.m_Priority = 0;
    return s;
}

TEST_F(MxDmaSideTest, InputInterruptsTimingSignalAndStandard)
{
    MessageSink sink;
    MxPreProcess in;
    ASSERT_EQ(in.AttachPorts(Ports({2}), -1), KVAPI_OK);
    KvSim::SimFrameMemory& memory = *m_card.FrameMemory(0);
    MxThreadInpInt thread(&sink, 4);
    EXPECT_EQ(thread.GetName(), "MX Input interrupt");
    thread.SetChannels({in.GetChannel(0)});
    ASSERT_EQ(thread.Start(MxDmaSidePlainThreads()), KVAPI_OK);
    EXPECT_EQ(thread.GetConfiguredVidStd().m_VidStd, KVAPI_VIDSTD_1080I50);
    EXPECT_EQ(thread.GetNominalPeriodUs(), 40000);
    // The card's current frame comes at once.
    ASSERT_TRUE(MxDmaSideAwait(sink, 1));
    EXPECT_EQ(sink.Messages()[0].m_Type, MxControlMsg::kInputFrame);
    EXPECT_EQ(sink.Messages()[0].m_Index, 4);
    EXPECT_EQ(sink.Messages()[0].m_Frame, 0);
    EXPECT_EQ(sink.Messages()[0].m_Advanced, 1);
    // A skipped interrupt: two frames advanced.
    m_card.StepFrames(0, 2);
    ASSERT_TRUE(MxDmaSideAwait(sink, 2));
    EXPECT_EQ(sink.Messages()[1].m_Frame, 2);
    EXPECT_EQ(sink.Messages()[1].m_Advanced, 2);
    EXPECT_EQ(sink.Messages()[1].m_Time, 2 * 2160000);

    // Frames 2 % slower than the standard: after ten intervals the mismatch starts a
    // detection, which confirms the standard; every frame is still reported.
    for (int i = 0; i < 12; ++i) {
        m_card.StepFrames(0, 1);
        ASSERT_TRUE(MxDmaSideAwait(sink, size_t(3 + i)));
    }
    sink.m_Messages.erase(sink.m_Messages.begin() + 2, sink.m_Messages.end());
    {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        memory.m_ticksPerFrame = 2203200;
    }
    for (int i = 0; i < 14; ++i) {
        m_card.StepFrames(0, 1);
        ASSERT_TRUE(MxDmaSideAwait(sink, size_t(3 + i)));
    }
    EXPECT_EQ(thread.GetState(), KV_FRMSTATUS_OK);
    const size_t framesSoFar = sink.Messages().size();

    // Another standard arrives: reported once, no frames while it lasts.
    {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        memory.m_detectedVidStd = KVAPI_VIDSTD_1080I59_94;
    }
    for (int i = 0; i < 4; ++i) {
        m_card.StepFrames(0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(MxDmaSideAwaitLast(sink, MxControlMsg::kInputWrongVidStd));
    m_card.StepFrames(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Frames may still come while the detection runs; after its answer none does.
    std::vector<MxControlMsg> got = sink.Messages();
    ASSERT_GT(got.size(), framesSoFar);
    EXPECT_EQ(got.back().m_Type, MxControlMsg::kInputWrongVidStd);
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const MxControlMsg& m) { return m.m_Type == MxControlMsg::kInputWrongVidStd; }),
              1);
    EXPECT_EQ(thread.GetState(), KV_FRMSTATUS_WRONG_VIDSTD);
    const size_t beforeLoss = got.size();

    // The signal goes: the waits time out, no signal is reported once however long.
    {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        memory.m_detectedVidStd = -1;
    }
    ASSERT_TRUE(MxDmaSideAwaitLast(sink, MxControlMsg::kInputNoSignal));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    got = sink.Messages();
    ASSERT_EQ(got.size(), beforeLoss + 1);
    EXPECT_EQ(got.back().m_Type, MxControlMsg::kInputNoSignal);

    // The right signal again: frames come, and a later loss is reported again.
    {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        memory.m_detectedVidStd.reset();
        memory.m_ticksPerFrame = 0;
    }
    for (int i = 0; i < 20 && sink.Messages().back().m_Type != MxControlMsg::kInputFrame; ++i) {
        m_card.StepFrames(0, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(sink.Messages().back().m_Type, MxControlMsg::kInputFrame);
    {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        memory.m_detectedVidStd = -1;
    }
    EXPECT_TRUE(MxDmaSideAwaitLast(sink, MxControlMsg::kInputNoSignal));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thread.Stop(), KVAPI_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST_F(MxDmaSideTest, LinksOutOfStep)
{
    // Links 1 and 2 share one memory, links 3 and 4 the other, which lags.
    MxPreProcess in;
    ASSERT_EQ(in.AttachPorts(Ports({5, 6, 7, 8}), -1), KVAPI_OK);
    const struct
    {
        int64_t m_Lag;
        bool m_Reported;
    } inputCases[] = {{50, true}, {-80, true}, {150, false}, {-101, false}};
    for (const auto& c : inputCases) {
        SCOPED_TRACE(c.m_Lag);
        MessageSink sink;
        m_card.FrameMemory(3)->m_tickOffset = c.m_Lag;
        MxThreadInpInt thread(&sink, 0);
        thread.SetChannels({in.GetChannel(0), in.GetChannel(1), in.GetChannel(2), in.GetChannel(3)});
        ASSERT_EQ(thread.Start(MxDmaSidePlainThreads()), KVAPI_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        m_card.StepFrames(3, 1);
        m_card.StepFrames(2, 1);
        if (c.m_Reported)
            EXPECT_TRUE(MxDmaSideAwait(sink, 2));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        thread.Stop();
        const std::vector<MxControlMsg> got = sink.Messages();
        EXPECT_EQ(got.size(), c.m_Reported ? 2u : 0u);
        for (const MxControlMsg& m : got)
            EXPECT_EQ(m.m_Type, MxControlMsg::kInputFrame);
    }

    // Output links 30 ticks apart are reported with the in-step flag clear.
    MxOutpDma out;
    ASSERT_EQ(out.AttachPorts(Ports({5, 6, 7, 8}), -1), KVAPI_OK);
    for (const int64_t lag : {0, 30}) {
        SCOPED_TRACE(lag);
        MessageSink sink;
        m_card.FrameMemory(3)->m_tickOffset = lag;
        MxThreadOutpInt thread(&sink);
        thread.SetChannels({out.GetChannel(0), out.GetChannel(1), out.GetChannel(2), out.GetChannel(3)});
        ASSERT_EQ(thread.Start(MxDmaSidePlainThreads()), KVAPI_OK);
        ASSERT_TRUE(MxDmaSideAwait(sink, 1));
        thread.Stop();
        const MxControlMsg m = sink.Messages()[0];
        EXPECT_EQ(m.m_Type, MxControlMsg::kOutputFrame);
        EXPECT_EQ(m.m_InSync, lag == 0);
    }
}

} // namespace

namespace {

TEST_F(MxDmaSideTest, ProcessAttachesRowsToSides)
{
    MxProcessImpl p;
    MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
    MxPortData out1 = Ports({1}, KVAPI_VIDSTD_1080I50);
    MxPortData none;
    MxPortData noMatrix = Ports({3});
    MxPortData beyond = Ports({9});
    MxPortData twoNoStd = Ports({5, 7});
    EXPECT_EQ(p.AttachRowToInput(0, none), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(p.AttachRowToInput(0, noMatrix), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(p.AttachRowToInput(0, beyond), KVAPI_E_INVALID_PORT);
    EXPECT_EQ(p.AttachRowToInput(0, twoNoStd), KVAPI_E_NO_VIDSTD);
    EXPECT_EQ(p.AttachRowToInput(0, out1), KVAPI_E_NO_KV_INPUT);
    EXPECT_EQ(p.AttachRowToOutput(0, in2, 0), KVAPI_E_NO_KV_OUTPUT);
    EXPECT_EQ(p.GetNumInputs(), 0);
    EXPECT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_E_NOT_ATTACHED);

    // Two rows on equal input ports share one input side.
    ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
    EXPECT_EQ(p.AttachRowToInput(0, in2), KVAPI_E_ATTACHED);
    ASSERT_EQ(p.AttachRowToInput(1, in2), KVAPI_OK);
    EXPECT_EQ(p.GetNumInputs(), 1);
    EXPECT_EQ(p.GetRowInputIndex(1), 0);
    EXPECT_EQ(p.GetRowInputSide(1), static_cast<IMxInputSide*>(&p.GetInputSide(0)));
    ASSERT_EQ(p.AttachRowToOutput(1, out1, 3), KVAPI_OK);
    EXPECT_EQ(p.GetNumOutputs(), 1);
    EXPECT_EQ(p.GetNumOutputRows(), 1);
    EXPECT_EQ(p.GetOutputDelay(0), 3);
    EXPECT_EQ(p.GetRowOutputSides(1).size(), 1u);
    EXPECT_EQ(p.GetRowOutputEncode(0), nullptr);
    EXPECT_NE(p.GetRowOutputEncode(1), nullptr);

    // A row is configured after it is attached.
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
    EXPECT_EQ(p.AttachRowToInput(0, in2), KVAPI_E_ATTACHED);
    MxPortData in4 = Ports({4}, KVAPI_VIDSTD_625I50);
    EXPECT_EQ(p.AttachRowToOutput(0, in4, 0), KVAPI_E_CONFIG);
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(0)), KVAPI_OK);
    EXPECT_EQ(p.GetRowConfig(0)->m_Video.m_PixelFormat, 0);

    // The standard goes to the input and every output of the row.
    ASSERT_EQ(p.SetRowVidStd(1, KvVideoStandard{KVAPI_VIDSTD_1080P50, 0}), KVAPI_OK);
    EXPECT_EQ(p.GetInputSide(0).GetVidStd().m_VidStd, KVAPI_VIDSTD_1080P50);
    EXPECT_EQ(p.GetOutputSide(0).GetVidStd().m_VidStd, KVAPI_VIDSTD_1080P50);
    EXPECT_EQ(p.SetRowVidStd(5, KvVideoStandard{KVAPI_VIDSTD_1080P50, 0}), KVAPI_E_NOT_ATTACHED);

    int delay = 0;
    double frames = 0;
    ASSERT_EQ(p.GetMinDelay(delay, frames), KVAPI_OK);
    EXPECT_EQ(delay, 7);
    EXPECT_EQ(frames, 1.0);
    ASSERT_EQ(p.GetMinDelayWithMargin(delay, frames), KVAPI_OK);
    EXPECT_EQ(delay, 8);
    EXPECT_EQ(p.SetDelay(1), KVAPI_E_INVALID_DELAY);
    EXPECT_EQ(p.SetDelay(2), KVAPI_OK);
    EXPECT_EQ(p.SetNumPhases(3), KVAPI_OK);
    ASSERT_EQ(p.GetMinDelay(delay, frames), KVAPI_OK);
    EXPECT_EQ(delay, 9);
    EXPECT_EQ(frames, 3.0);

    auto callback = [](KvMxData*, void*) {};
    EXPECT_EQ(p.AddCallback(nullptr, nullptr), KVAPI_E_INVALID_ARG);
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(p.AddCallback(callback, nullptr), KVAPI_OK);
    EXPECT_EQ(p.AddCallback(callback, nullptr), KVAPI_E_OUT_OF_RESOURCES);
    // Row 1 has no configuration.
    EXPECT_EQ(p.Start(), KVAPI_E_CONFIG);
    EXPECT_FALSE(p.IsStarted());
    EXPECT_EQ(p.Reserved6(), KVAPI_E_NOT_SUPPORTED);

    // Reset gives everything back.
    EXPECT_EQ(p.Reset(), KVAPI_OK);
    EXPECT_EQ(p.GetNumInputs(), 0);
    EXPECT_EQ(p.GetNumOutputs(), 0);
    EXPECT_EQ(p.GetNumCallbacks(), 0u);
    EXPECT_EQ(p.GetRowConfig(0), nullptr);
    EXPECT_EQ(p.GetInputSide(0).GetNumChannels(), 0u);
    EXPECT_EQ(m_card.ClaimHolder(KvWire::KvaPort, 1), nullptr);
    ASSERT_EQ(p.GetMinDelay(delay, frames), KVAPI_OK);
    EXPECT_EQ(delay, 2);
    // The port can be attached again.
    EXPECT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
}

TEST_F(MxDmaSideTest, ProcessOutputsAreNeverShared)
{
    // Every attach to an output takes a side of its own, also for the same port; the
    // 17th is refused and changes nothing.
    MxProcessImpl p;
    MxPortData out1 = Ports({1}, KVAPI_VIDSTD_1080I50);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(p.AttachRowToOutput(i % 2, out1, i), KVAPI_OK) << i;
    EXPECT_EQ(p.GetNumOutputs(), 16);
    EXPECT_EQ(p.GetNumOutputRows(), 2);
    EXPECT_EQ(p.GetRowOutputIndices(1), (std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15}));
    EXPECT_EQ(p.GetOutputSide(15).GetOutputIndex(), 7);
    EXPECT_EQ(p.AttachRowToOutput(2, out1, 0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(p.GetNumOutputs(), 16);
    EXPECT_EQ(p.GetNumOutputRows(), 2);
}

TEST_F(MxDmaSideTest, ProcessCollectionPools)
{
    MxProcessImpl p;
    MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
    ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
    auto make = [&](int version, int kind = 2) {
        MxFrameDesc desc;
        desc.m_Rows = {{const_cast<MxRowConfig*>(p.GetRowConfig(0)), 0}};
        desc.m_VidStd = KvVideoStandard{KVAPI_VIDSTD_1080I50, 0};
        desc.m_Version = version;
        return new MxFrameCollection(&p, kind, desc, &p);
    };
    p.ReturnFrameCollection(make(0));
    EXPECT_EQ(p.GetNumPooled(0, 2), 1);
    // Of an old run: deleted.
    p.SetRunGeneration(0, 1);
    p.ReturnFrameCollection(make(0));
    EXPECT_EQ(p.GetNumPooled(0, 2), 1);
    for (int i = 0; i < 6; ++i)
        p.ReturnFrameCollection(make(1));
    EXPECT_EQ(p.GetNumPooled(0, 2), 5);
    MxFrameCollection* c = p.TakeFrameCollection(0, 42, 2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->m_Frames[0]->m_FrameNumber, 42);
    EXPECT_EQ(p.GetNumPooled(0, 2), 4);
    p.ReturnFrameCollection(c);

    // An empty pool: the wait ends when a collection of its kind comes back...
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.ReturnFrameCollection(make(1, 1));
    });
    MxFrameCollection* back = p.TakeFrameCollection(0, 7, 1);
    giver.join();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->m_Kind, 1);
    p.ReturnFrameCollection(back);
    // ... and gives up once the process stops.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.Stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.TakeFrameCollection(0, 8, 0), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    stopper.join();
    // Nothing is left queued for the next run.
    EXPECT_TRUE(p.TakeControlMessages().empty());
}

} // namespace

namespace {

TEST_F(MxDmaSideTest, ProcessProfilingReportOfTwoRows)
{
    // Row 0 takes an input, row 1 that input and an output.
    MxProcessImpl p;
    MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
    MxPortData out1 = Ports({1}, KVAPI_VIDSTD_1080I50);
    ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToInput(1, in2), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToOutput(1, out1, 0), KVAPI_OK);
    ASSERT_EQ(p.SetNumPhases(2), KVAPI_OK);
    ASSERT_EQ(p.SetDelay(9), KVAPI_OK);
    const MxProfilingView view = p.GetProfilingView();
    ASSERT_EQ(view.m_Rows.size(), 2u);
    EXPECT_TRUE(view.m_Rows[0].m_Input.has_value());
    EXPECT_EQ(view.m_Rows[0].m_Encode, nullptr);
    EXPECT_EQ(view.m_Rows[1].m_Input->m_Dma, view.m_Rows[0].m_Input->m_Dma);
    EXPECT_NE(view.m_Rows[1].m_Encode, nullptr);
    EXPECT_EQ(view.m_Rows[1].m_Outputs.size(), 1u);
    EXPECT_EQ(view.m_Phases.size(), 2u);
    const std::string text = FormatProfilingInfo(view);
    // The shared input is listed under both rows; only row 2 encodes and sends.
    const std::string golden =
        "\n"
        "===================================================================================================\n"
        "== Profiling Info. NOTE: time unit is ms, unless specified otherwise\n"
        "==\n"
        "== Config: #rows=2, #phases=2, delay=9\n"
        "\n"
        " row    phase     avg     (+idle)     max     (+idle)     min     (+idle)     tot       #frames    \n"
        "  1    IN-DMA     0.00                0.00                0.00               0.00s        1..0     \n"
        "  1    DECODE     0.00                0.00                0.00               0.00s        1..0     \n"
        "\n"
        "  2    IN-DMA     0.00                0.00                0.00               0.00s        1..0     \n"
        "  2    DECODE     0.00                0.00                0.00               0.00s        1..0     \n"
        "  2    ENCODE     0.00                0.00                0.00               0.00s        1..0     \n"
        "  2    OUT-DMA    0.00                0.00                0.00               0.00s        1..0     \n"
        "\n"
        "  -    PHASE-0    0.00                0.00                0.00               0.00s        1..0     \n"
        "  -    PHASE-1    0.00                0.00                0.00               0.00s        1..0     \n"
        "\n"
        "===================================================================================================\n"
        "\n";
    EXPECT_EQ(text, golden);
}

} // namespace

namespace {

TEST_F(MxDmaSideTest, EmptyFrameBufferOfA12gPortIsWrittenAt3g)
{
    // Port 5 runs 12G-SDI with a 2160p50 picture; its memory holds 1080p50 frames.
    m_card.SetIoConfig(4, "IOSTD", "12GSDI", "2160P50");
    MxOutpDma out;
    ASSERT_EQ(out.AttachPorts(Ports({5}, KVAPI_VIDSTD_2160P50, KVAPI_VIDLNK_4K_SMPTE2082), -1), KVAPI_OK);
    KvSim::SimFrameMemory& memory = *m_card.FrameMemory(2);
    memory.Frame(3).Fill(0, memory.SymbolsPerFrame(), uint16_t(0x155));
    m_card.m_ioConfigWrites.clear();
    // What the port runs while the first transfer is answered.
    std::pair<std::string, std::string> during;
    m_host.AddFault(KvSim::SimFault{.m_code = KvWire::KvaDma,
                                    .m_mutateReply = [&](uint8_t*, size_t) { during = m_card.m_ioConfig[{4, "IOSTD"}]; }});
    ASSERT_EQ(out.InitEmptyFrameBuffer(3), KVAPI_OK);
    EXPECT_EQ(during, (std::pair<std::string, std::string>{"3GSDI", "1080P50"}));
    const std::vector<uint16_t> written = memory.Frame(3).Read(0, memory.SymbolsPerFrame());
    EXPECT_EQ(std::count(written.begin(), written.end(), uint16_t(0x155)), 0);
    // Switched for the writes, then back.
    ASSERT_EQ(m_card.m_ioConfigWrites.size(), 2u);
    EXPECT_EQ(m_card.m_ioConfigWrites[0].m_group, "IOSTD");
    EXPECT_EQ((m_card.m_ioConfig[{4, "IOSTD"}]), (std::pair<std::string, std::string>{"12GSDI", "2160P50"}));

    // A write that fails: the port still gets its standard back, and the error comes out.
    m_card.SetIoConfig(4, "IOSTD", "12GSDI", "2160P50");
    m_card.m_ioConfigWrites.clear();
    m_host.AddFault(KvSim::SimFault{.m_code = KvWire::KvaDma, .m_status = 4});
    EXPECT_NE(out.InitEmptyFrameBuffer(3), KVAPI_OK);
    EXPECT_EQ(m_card.m_ioConfigWrites.size(), 2u);
    EXPECT_EQ((m_card.m_ioConfig[{4, "IOSTD"}]), (std::pair<std::string, std::string>{"12GSDI", "2160P50"}));

    // A 12G port with a picture of one link is refused before anything is written.
    MxOutpDma single;
    ASSERT_EQ(single.AttachPorts(Ports({7}, KVAPI_VIDSTD_1080P50), -1), KVAPI_OK);
    m_card.SetIoConfig(6, "IOSTD", "12GSDI", "2160P50");
    m_card.m_ioConfigWrites.clear();
    EXPECT_EQ(single.InitEmptyFrameBuffer(0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(m_card.m_ioConfigWrites.empty());
}

} // namespace

namespace {

TEST_F(MxDmaSideTest, FourLinksOutThroughTheDmaThreadsAndBack)
{
    // Four pairs of 1080p50 memory: the output on ports 1, 4, 5, 7 and the input on 2, 4,
    // 6, 8 see the same four links (port 3 has no matrix, so port 4 serves both sides).
    m_card.AddFrameMemory(0, KVAPI_VIDSTD_1080P50, 4);
    m_card.AddFrameMemory(1, KVAPI_VIDSTD_1080P50, 4);
    for (const int linkStd : {KVAPI_VIDLNK_4K_SMPTE425, KVAPI_VIDLNK_4K_SMPTE425B}) {
        SCOPED_TRACE(linkStd);
        MessageSink sink;
        sink.m_Options.m_DmaThreads.m_Policy = 0;
        sink.m_Options.m_DmaThreads.m_Priority = 0;
        MxOutpDma out;
        MxPreProcess in;
        out.SetProcess(&sink, 1);
        ASSERT_EQ(out.AttachPorts(Ports({1, 4, 5, 7}, KVAPI_VIDSTD_2160P50, linkStd), -1), KVAPI_OK);
        ASSERT_EQ(in.AttachPorts(Ports({2, 4, 6, 8}, KVAPI_VIDSTD_2160P50, linkStd), -1), KVAPI_OK);
        // A few lines across the links: interleaved lines 101..116 give each link 8 lines;
        // the square-division lines 1075..1086 end the top links and start the bottom ones.
        MxRowConfig* config = new MxRowConfig(linkStd == KVAPI_VIDLNK_4K_SMPTE425 ? VideoRow(1, 101, 16)
                                                                                   : VideoRow(1, 1075, 12));
        MxFrameImpl sent(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_2160P50, 0}, linkStd);
        auto* outData = new MxDmaData(&sent);
        ASSERT_EQ(out.BuildFrameTransfers(sent, *config, outData->m_Actions, false, {}), KVAPI_OK);
        sent.m_OutputDma.push_back(outData);
        ASSERT_EQ(outData->m_Actions.size(), 4u);
        const auto outMemory = MxDmaSideGiveMemory(outData->m_Actions);
        // Each link its own bytes.
        for (size_t k = 0; k < 4; ++k) {
            auto* v = static_cast<MxDataBufVideo*>(outData->m_Actions[k]->m_pBuf);
            uint8_t* p = v->m_pDesc->m_Planes[0].m_pBuf;
            for (int i = 0; i < v->GetSize(); ++i)
                p[i] = uint8_t(i * 7 + int(k) * 61 + (i >> 11));
        }
        std::vector<std::pair<uint32_t, uint32_t>> ids;
        ASSERT_EQ(out.Start(0, ids, false), KVAPI_OK);
        ASSERT_EQ(out.StartTransfer(2, sent), KVAPI_OK);
        for (int wait = 0; wait < 2000 && sink.Messages().empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(sink.Messages().size(), 1u);
        EXPECT_EQ(sink.Messages()[0].m_Type, MxControlMsg::kOutpDmaDone);
        EXPECT_EQ(sent.m_Status, KV_FRMSTATUS_OK);
        out.StopThreads();

        MxFrameImpl got(nullptr, nullptr, 0, KvVideoStandard{KVAPI_VIDSTD_2160P50, 0}, linkStd);
        std::vector<MxRowConfig*> rows = {config};
        std::vector<MxAction*> inActions;
        ASSERT_EQ(in.BuildFrameTransfers(got, rows, inActions, false), KVAPI_OK);
        ASSERT_EQ(inActions.size(), 4u);
        const auto inMemory = MxDmaSideGiveMemory(inActions);
        for (MxAction* a : inActions)
            static_cast<MxActionDma*>(a)->SetFrameNumber(2);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(RunDmaActions(inActions, *in.GetChannel(size_t(k)), k), KVAPI_OK);
        for (size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            const int lines = static_cast<MxActionDma*>(inActions[k])->m_pTrPars->m_NumLines;
            EXPECT_EQ(lines, linkStd == KVAPI_VIDLNK_4K_SMPTE425 ? 8 : 6);
            const size_t bytes = size_t(1920 * 2 * 10 / 8) * size_t(lines);
            EXPECT_EQ(static_cast<MxActionDma*>(inActions[k])->m_Link, int(k));
            const auto* a = static_cast<MxDataBufVideo*>(outData->m_Actions[k]->m_pBuf);
            const auto* b = static_cast<MxDataBufVideo*>(inActions[k]->m_pBuf);
            ASSERT_LE(bytes, size_t(b->GetSize()));
            EXPECT_EQ(std::memcmp(a->m_pDesc->m_Planes[0].m_pBuf, b->m_pDesc->m_Planes[0].m_pBuf, bytes), 0);
        }
        for (MxAction* a : inActions)
            a->Release();
        config->Release();
    }
}

} // namespace

namespace {

KvMxProcessOptions StartOptions()
{
    KvMxProcessOptions o;
    o.m_DmaThreads.m_Policy = o.m_ProcThreads.m_Policy = o.m_CbThreads.m_Policy = 0;
    o.m_DmaThreads.m_Priority = o.m_ProcThreads.m_Priority = o.m_CbThreads.m_Priority = 0;
    return o;
}

void StartNoOp(KvMxData*, void*) {}

TEST_F(MxDmaSideTest, StartChecksInTheirOrder)
{
    struct Case
    {
        const char* m_Name;
        std::function<void(MxProcessImpl&)> m_Setup;
        KVAPI_RESULT m_Expected;
    };
    const std::vector<Case> cases = {
        {"no row", [](MxProcessImpl&) {}, KVAPI_E_NOT_ATTACHED},
        {"row without configuration",
         [&](MxProcessImpl& p) {
             MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
             ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
         },
         KVAPI_E_CONFIG},
        {"output of another standard",
         [&](MxProcessImpl& p) {
             MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
             MxPortData out1 = Ports({1}, KVAPI_VIDSTD_625I50);
             ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
             ASSERT_EQ(p.AttachRowToOutput(0, out1, 0), KVAPI_OK);
             ASSERT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
         },
         KVAPI_E_INVALID_VIDSTD},
        {"25 frames in, 50 out",
         [&](MxProcessImpl& p) {
             MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
             MxPortData out5 = Ports({5}, KVAPI_VIDSTD_1080P50);
             ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
             ASSERT_EQ(p.AttachRowToOutput(1, out5, 0), KVAPI_OK);
             ASSERT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
             ASSERT_EQ(p.SetRowConfig(1, VideoRow(1)), KVAPI_OK);
         },
         KVAPI_E_FRAMERATE_MISMATCH},
        {"delay below the minimum of 7",
         [&](MxProcessImpl& p) {
             MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
             MxPortData out1 = Ports({1}, KVAPI_VIDSTD_1080I50);
             ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
             ASSERT_EQ(p.AttachRowToOutput(0, out1, 0), KVAPI_OK);
             ASSERT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
             ASSERT_EQ(p.SetDelay(5), KVAPI_OK);
         },
         KVAPI_E_INVALID_DELAY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_Name);
        MxProcessImpl p;
        p.SetProcessOptions(StartOptions());
        c.m_Setup(p);
        EXPECT_EQ(p.Start(), c.m_Expected);
        EXPECT_FALSE(p.IsStarted());
        EXPECT_FALSE(p.IsControlThreadRunning());
    }
}

TEST_F(MxDmaSideTest, StartPlanRunsAndStopsWithinABound)
{
    MxProcessImpl p;
    p.SetProcessOptions(StartOptions());
    MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
    MxPortData out1 = Ports({1}, KVAPI_VIDSTD_1080I50);
    ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToOutput(0, out1, 0), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
    ASSERT_EQ(p.AddCallback(StartNoOp, nullptr), KVAPI_OK);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run == 1) {
            // A stop left queued (by a start that failed early) does not end the next run.
            MxControlMsg stale;
            stale.m_Type = MxControlMsg::kStop;
            p.PostControlMessage(stale);
        }
        ASSERT_EQ(p.Start(), KVAPI_OK);
        EXPECT_TRUE(p.IsStarted());
        EXPECT_EQ(p.Start(), KVAPI_E_STARTED);
        const MxControlPlan& plan = p.GetPlan();
        EXPECT_EQ(plan.m_Delay, 8);  // no delay set: the minimum + 1
        EXPECT_EQ(plan.m_LateMargin, 3);
        EXPECT_EQ(plan.m_FramePeriod, 2160000);  // 25 frames a second
        EXPECT_EQ(plan.m_TwentyLines, 2160000 * 20 / 1125);
        EXPECT_EQ(plan.m_InputClockDelay, 540000);
        EXPECT_EQ(plan.m_RefOutput, 0);
        EXPECT_EQ(plan.m_RefInput, -1);
        ASSERT_EQ(plan.m_Inputs.size(), 1u);
        // Ports 1 and 2 share a frame memory of 8 frames: 8 - 7 < 0 + 8, so frames copy.
        EXPECT_EQ(plan.m_Inputs[0].m_SharedOutput, 0);
        EXPECT_EQ(plan.m_Inputs[0].m_NumBufs, 8);
        EXPECT_TRUE(p.GetInputCopyFlag(0));
        EXPECT_FALSE(plan.m_Inputs[0].m_NoOutput);
        EXPECT_TRUE(p.IsControlThreadRunning());
        EXPECT_EQ(p.GetUserProcess().GetThreadNames(), std::vector<std::string>{"MX CbThread 0.0"});
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_NE(p.GetControlCore(), nullptr);
        // Still running after a shutdown's stops could have ended (they take up to a second).
        for (int waited = 0; run == 1 && waited < 1500 && p.GetControlCore()->IsRunning(); waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(p.GetControlCore()->IsRunning());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(p.Stop(), KVAPI_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_FALSE(p.IsControlThreadRunning());
        EXPECT_FALSE(p.GetUserProcess().IsStarted());
        EXPECT_EQ(p.GetInputSide(0).GetNumDmaThreads(), 0u);
        EXPECT_EQ(p.GetEncoder(0).GetNumRunning(), 0u);
        ASSERT_NE(p.GetControlCore(), nullptr);
        for (const int32_t st : p.GetControlCore()->m_InputsState[0].m_BufIdxUsed)
            EXPECT_TRUE(st == 0 || st == 1 || st == 4 || st == 6) << st;
    }

    // Only outputs: the one with the higher port value is the clock; only inputs: an input.
    MxProcessImpl outs;
    outs.SetProcessOptions(StartOptions());
    MxPortData out5 = Ports({5}, KVAPI_VIDSTD_1080P50);
    MxPortData out7 = Ports({7}, KVAPI_VIDSTD_1080P50);
    ASSERT_EQ(outs.AttachRowToOutput(0, out5, 0), KVAPI_OK);
    ASSERT_EQ(outs.AttachRowToOutput(1, out7, 0), KVAPI_OK);
    ASSERT_EQ(outs.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
    ASSERT_EQ(outs.SetRowConfig(1, VideoRow(1)), KVAPI_OK);
    ASSERT_EQ(outs.AddCallback(StartNoOp, nullptr), KVAPI_OK);
    ASSERT_EQ(outs.Start(), KVAPI_OK);
    EXPECT_EQ(outs.GetPlan().m_RefOutput, 1);
    EXPECT_EQ(outs.GetPlan().m_FramePeriod, 1080000);
    EXPECT_EQ(outs.GetPlan().m_TwentyLines, 0);
    EXPECT_EQ(outs.GetPlan().m_LateMargin, 3);
    EXPECT_EQ(outs.Stop(), KVAPI_OK);

    MxProcessImpl ins;
    ins.SetProcessOptions(StartOptions());
    MxPortData in6 = Ports({6}, KVAPI_VIDSTD_1080P50);
    MxPortData in8 = Ports({8}, KVAPI_VIDSTD_1080P50);
    ASSERT_EQ(ins.AttachRowToInput(0, in6), KVAPI_OK);
    ASSERT_EQ(ins.AttachRowToInput(1, in8), KVAPI_OK);
    ASSERT_EQ(ins.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
    ASSERT_EQ(ins.SetRowConfig(1, VideoRow(1)), KVAPI_OK);
    ASSERT_EQ(ins.AddCallback(StartNoOp, nullptr), KVAPI_OK);
    ASSERT_EQ(ins.Start(), KVAPI_OK);
    EXPECT_EQ(ins.GetPlan().m_RefOutput, -1);
    EXPECT_EQ(ins.GetPlan().m_RefInput, 1);
    EXPECT_EQ(ins.GetPlan().m_LateMargin, 1);
    EXPECT_TRUE(ins.GetPlan().m_Inputs[0].m_NoOutput);
    EXPECT_EQ(ins.Stop(), KVAPI_OK);
}

TEST_F(MxDmaSideTest, OutputsShareTheFrameMemoryOfAnInputLinkByLink)
{
    const struct
    {
        std::vector<int> m_Out, m_In;
        bool m_Shares;
    } cases[] = {
        {{1}, {2}, true},
        {{5}, {8}, false},
        {{1, 3, 5, 7}, {2, 4, 6, 8}, true},
        {{1, 3, 5, 7}, {2, 4, 8, 6}, false},  // links 3 and 4 on other pairs
        {{1, 3, 5, 7}, {2}, false},
        {{}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.m_Out) + " " + ::testing::PrintToString(c.m_In));
        EXPECT_EQ(MxProcessImpl::SharesFrameMemory(Ports(c.m_Out), Ports(c.m_In)), c.m_Shares);
    }
}

TEST_F(MxDmaSideTest, StartThatFailsUndoesItsThreads)
{
    MxProcessImpl p;
    p.SetProcessOptions(StartOptions());
    // Two rows on one input: the input side refuses to start with more than one row.
    MxPortData in2 = Ports({2}, KVAPI_VIDSTD_1080I50);
    ASSERT_EQ(p.AttachRowToInput(0, in2), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToInput(1, in2), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(1, VideoRow(1)), KVAPI_OK);
    ASSERT_EQ(p.AddCallback(StartNoOp, nullptr), KVAPI_OK);
    EXPECT_EQ(p.Start(), KVAPI_E_NOT_SUPPORTED);
    EXPECT_FALSE(p.IsStarted());
    EXPECT_FALSE(p.IsControlThreadRunning());
    EXPECT_FALSE(p.GetUserProcess().IsStarted());
    EXPECT_EQ(p.GetInputSide(0).GetNumDmaThreads(), 0u);
    // Without callbacks the callback stage refuses: the input threads started before it go.
    MxProcessImpl q;
    q.SetProcessOptions(StartOptions());
    ASSERT_EQ(q.AttachRowToInput(0, in2), KVAPI_OK);
    ASSERT_EQ(q.SetRowConfig(0, VideoRow(1)), KVAPI_OK);
    EXPECT_EQ(q.Start(), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(q.GetInputSide(0).GetNumDmaThreads(), 0u);
    EXPECT_FALSE(q.IsControlThreadRunning());
    // The next start works.
    ASSERT_EQ(q.AddCallback(StartNoOp, nullptr), KVAPI_OK);
    ASSERT_EQ(q.Start(), KVAPI_OK);
    EXPECT_TRUE(q.IsControlThreadRunning());
    EXPECT_EQ(q.Stop(), KVAPI_OK);
}

} // namespace

namespace {

struct LoopRecord
{
    int64_t m_Frame;
    int m_InStatus;
    int m_InValue;
    bool m_HasVideo;
    int m_NumSkipped;
};

/// What one loop-back carries besides video: the row settings and, per frame, what the
/// output row's callback writes and whether the input row's frame holds it (a value 20..219,
/// the one its picture carries).
struct MxE2eCarrier
{
    std::function<void(KvMxRowConfig& out, KvMxRowConfig& in)> m_Configure;
    std::function<void(KvMxFrame& out, int value)> m_Write;
    std::function<bool(KvMxFrame& in, int value)> m_Check;
    /// The value an input row's frame carries when the row has no picture (-1 none, -2 a
    /// frame that does not hold it whole); unset: the picture's.
    std::function<int(KvMxFrame& in)> m_Read;
    /// Picture lines (from 1, in each field) that carry a waveform instead of the picture.
    std::vector<int> m_VbiLines;
};

struct LoopProbe
{
    std::mutex m_Lock;
    const MxE2eCarrier* m_pCarrier = nullptr;
    std::vector<LoopRecord> m_Records;
    /// The callback of this record (counted from 1) sleeps that long.
    size_t m_StallAt = 0;
    std::chrono::milliseconds m_Stall{0};
};

/// Bytes of a plane's line that come back through the card.
size_t MxE2eLineBytes(const KvMxVideoBuf& buf, int plane)
{
    const bool planar = buf.m_NumPlanes > 1;
    return size_t(MxUtility::GetLineSize(buf.m_PixelFormat, planar && plane > 0, buf.m_Width, -1));
}

/// One value over a line, as the pixel format holds 8 of its bits: bytes of 8-bit formats
/// (and of the packed 10-bit stream), the top eight bits of each 10-bit V210 sample or
/// 16-bit word.
void MxE2eFillLine(uint8_t* line, size_t bytes, int pf, int value)
{
    if (pf == V210) {
        const uint32_t x = uint32_t(value) << 2, w = x | x << 10 | x << 20;
        for (size_t b = 0; b + 4 <= bytes; b += 4)
            std::memcpy(line + b, &w, 4);
    } else if (pf == UYVY422_16B) {
        const uint16_t w = uint16_t(value << 2);
        for (size_t b = 0; b + 2 <= bytes; b += 2)
            std::memcpy(line + b, &w, 2);
    } else {
        std::memset(line, value, bytes);
    }
}

int MxE2eLineValue(const uint8_t* line, size_t bytes, int pf)
{
    int value = line[0];
    if (pf == V210) {
        uint32_t w;
        std::memcpy(&w, line, 4);
        value = int((w & 0x3FF) >> 2);
    } else if (pf == UYVY422_16B) {
        uint16_t w;
        std::memcpy(&w, line, 2);
        value = w >> 2;
    }
    std::vector<uint8_t> want(bytes);
    MxE2eFillLine(want.data(), bytes, pf, value);
    return std::memcmp(want.data(), line, bytes) == 0 ? value : -2;
}

/// Every line of every plane of both fields (when present).
void MxE2eWriteVideo(KvMxFrame& f, int value)
{
    for (KvMxVideoBuf* buf : {&f.m_VideoBuf1, &f.m_VideoBuf2})
        for (int p = 0; p < buf->m_NumPlanes; ++p) {
            const KvMxPlaneBuf& pl = buf->m_Planes[p];
            if (pl.m_pBuf == nullptr || pl.m_Pitch <= 0)
                continue;
            for (int l = 0; l < pl.m_NumLines; ++l)
                MxE2eFillLine(pl.m_pBuf + size_t(l) * size_t(pl.m_Pitch), MxE2eLineBytes(*buf, p), buf->m_PixelFormat, value);
        }
}

int MxE2eReadVideo(KvMxFrame& f, const std::vector<int>& skip)
{
    int value = -1;
    for (KvMxVideoBuf* buf : {&f.m_VideoBuf1, &f.m_VideoBuf2})
        for (int p = 0; p < buf->m_NumPlanes; ++p) {
            const KvMxPlaneBuf& pl = buf->m_Planes[p];
            if (pl.m_pBuf == nullptr || pl.m_Pitch <= 0)
                continue;
            for (int l = 0; l < pl.m_NumLines; ++l) {
                if (std::find(skip.begin(), skip.end(), l + 1) != skip.end())
                    continue;
                const int v = MxE2eLineValue(pl.m_pBuf + size_t(l) * size_t(pl.m_Pitch), MxE2eLineBytes(*buf, p),
                                             buf->m_PixelFormat);
                if (v < 0 || (value >= 0 && v != value))
                    return -2;
                value = v;
            }
        }
    return value;
}

/// A sample of the given width, left-aligned in 32 bits: the value in its top eight bits,
/// then the sample's index and the channel.
int32_t MxE2eSample(int value, int i, int c, int bits)
{
    const uint32_t low = uint32_t(i) << 4 | uint32_t(c);
    const uint32_t s = uint32_t(value) << (bits - 8) | (low & ((1u << (bits - 8)) - 1));
    return int32_t(s << (32 - bits));
}

/// Every channel of the row, embedded on the way out and extracted on the way in, each
/// sample compared.
[[maybe_unused]] MxE2eCarrier MxE2eAudio(int channels, int bits)
{
    MxE2eCarrier a;
    a.m_Configure = [](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Audio.m_Enable = true;
        out.m_Audio.m_Default.m_Enable = true;
        out.m_Audio.m_Default.m_Mode = 0;
        out.m_Audio.m_Default.m_Format = 0;
        in.m_Audio = out.m_Audio;
    };
    a.m_Write = [channels, bits](KvMxFrame& f, int value) {
        for (int c = 0; c < channels && size_t(c) < f.m_Audio.m_Channels.size(); ++c) {
            KvMxAudioChannel& ch = f.m_Audio.m_Channels[size_t(c)];
            const int n = std::min(ch.m_NumSamplesFrame, ch.m_Capacity);
            ch.m_NumSamples = std::max(n, 0);
            ch.m_ChanStatus.m_Valid = true;
            ch.m_ChanStatus.m_Data[0] = 0x85;
            for (int i = 0; i < n; ++i)
                ch.m_pSamples[i] = MxE2eSample(value, i, c, bits);
        }
        for (size_t k = 0; k < f.m_Audio.m_Services.size() && int(2 * k + 1) < channels; ++k) {
            f.m_Audio.m_Services[k].m_Complete = true;
            f.m_Audio.m_Services[k].m_ChannelIdx = {int32_t(2 * k), int32_t(2 * k + 1)};
        }
    };
    a.m_Check = [channels, bits](KvMxFrame& f, int value) {
        if (f.m_Audio.m_Channels.size() < size_t(channels))
            return false;
        for (int c = 0; c < channels; ++c) {
            const KvMxAudioChannel& ch = f.m_Audio.m_Channels[size_t(c)];
            if (!ch.m_Present || ch.m_NumSamples <= 0 || ch.m_NumSamples != ch.m_NumSamplesFrame
                || ch.m_pSamples == nullptr || ch.m_Format != 0)
                return false;
            for (int i = 0; i < ch.m_NumSamples; ++i)
                if (ch.m_pSamples[i] != MxE2eSample(value, i, c, bits))
                    return false;
        }
        return true;
    };
    return a;
}

/// Symbol i of a line of 10-bit symbols packed least significant bit first.
uint16_t Get10(const uint8_t* line, size_t i)
{
    uint32_t w = 0;
    std::memcpy(&w, line + i * 10 / 8, 2);
    return uint16_t(w >> (i * 10 % 8) & 0x3FF);
}

void Set10(uint8_t* line, size_t i, uint16_t v)
{
    uint32_t w = 0;
    std::memcpy(&w, line + i * 10 / 8, 2);
    const unsigned shift = unsigned(i * 10 % 8);
    w = (w & ~(0x3FFu << shift)) | uint32_t(v & 0x3FF) << shift;
    std::memcpy(line + i * 10 / 8, &w, 2);
}

/// Raw 10-bit lines of the whole frame in place of the picture: the standard's black frame
/// with its timing references and blanking, every active-video symbol holding the value;
/// the input's lines must come back symbol for symbol.
[[maybe_unused]] MxE2eCarrier MxE2eRawLines(int vidStd)
{
    const MxFramePropsSdi props(KvVideoStandard{vidStd, 0});
    const size_t perLine = size_t(props.GetNumSymsPerLine()), active = size_t(props.GetNumSymsVideo());
    const size_t lineBytes = perLine * 10 / 8, activeAt = (perLine - active) * 10 / 8, lines = size_t(props.GetNumLines());
    auto black = std::make_shared<std::vector<uint8_t>>(lineBytes * lines);
    KvMxRawBuf gen;
    gen.m_pBuf = black->data();
    gen.m_BufSize = int32_t(black->size());
    gen.m_PixelFormat = UYVY422_10B;
    EXPECT_EQ(gen.Generate(KV_MXCOLOUR_BLACK, KvVideoStandard{vidStd, 0}, -1), KVAPI_OK);
    // Line l (from 1) of the frame carrying the value: four symbols in five bytes.
    const auto line = [=](size_t l, int value, uint8_t* to) {
        std::memcpy(to, black->data() + (l - 1) * lineBytes, lineBytes);
        const uint64_t s = uint64_t(value) << 2, group = s | s << 10 | s << 20 | s << 30;
        for (size_t b = activeAt; b + 5 <= lineBytes; b += 5)
            std::memcpy(to + b, &group, 5);
    };
    const auto pitch = [lineBytes](const KvMxRawBuf& r) { return r.m_Pitch > 0 ? size_t(r.m_Pitch) : lineBytes; };
    const size_t hancStep = props.IsSd() ? 1 : 2, hancLuma = size_t(props.GetNumSymsEav()) + hancStep - 1;
    MxE2eCarrier a;
    a.m_Configure = [](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Video.m_Enable = false;
        out.m_Raw.m_Enable = true;
        out.m_Raw.m_Sdi.m_PixelFormat = 1;
        in.m_Video = out.m_Video;
        in.m_Raw = out.m_Raw;
    };
    a.m_Write = [=](KvMxFrame& f, int value) {
        const KvMxRawBuf& r = f.m_RawBuf;
        if (!f.m_HasRaw || r.m_pBuf == nullptr)
            return;
        for (int l = 0; l < r.m_NumLines && size_t(r.m_StartLine + l) <= lines; ++l)
            line(size_t(r.m_StartLine + l), value, r.m_pBuf + size_t(l) * pitch(r));
    };
    a.m_Read = [=](KvMxFrame& f) {
        const KvMxRawBuf& r = f.m_RawBuf;
        if (!f.m_HasRaw || r.m_pBuf == nullptr || r.m_PixelFormat != 1 || r.m_StartLine < 1 ||
            size_t(r.m_StartLine + r.m_NumLines - 1) != lines)
            return -2;
        const int value = Get10(r.m_pBuf, activeAt * 8 / 10) >> 2;
        std::vector<uint8_t> want(lineBytes);
        for (int l = 0; l < r.m_NumLines; ++l) {
            line(size_t(r.m_StartLine + l), value, want.data());
            const uint8_t* got = r.m_pBuf + size_t(l) * pitch(r);
            if (std::memcmp(want.data(), got, lineBytes) == 0)
                continue;
            // Three lines after a switching line the port puts its payload identifier
            // packet (DID 0x41, SDID 0x01) first in the luma stream's horizontal ANC.
            const int n = r.m_StartLine + l;
            if (!props.IsSwitchingLine(n - 3))
                return value == 0x200 >> 2 ? -1 : -2;
            std::vector<uint8_t> patched(got, got + lineBytes);
            const uint16_t header[5] = {0x000, 0x3FF, 0x3FF, 0x41, 0x01};
            for (size_t j = 0; j < 11; ++j) {
                const size_t at = hancLuma + j * hancStep;
                if (j < 5 && (j < 3 ? Get10(patched.data(), at) : Get10(patched.data(), at) & 0xFF) != header[j])
                    return -2;
                Set10(patched.data(), at, Get10(want.data(), at));
            }
            if (std::memcmp(want.data(), patched.data(), lineBytes) != 0)
                return -2;
        }
        return value;
    };
    return a;
}

/// A picture of 16-bit words whose every symbol differs with its line and place (so that a
/// link carrying the wrong part of the picture shows), the value in its first symbol.
uint16_t MxE2eSpatialWord(int value, int line, size_t x)
{
    return uint16_t(4 + (size_t(value) * 4 + size_t(line) * 7 + x * 3) % 1016);
}

[[maybe_unused]] MxE2eCarrier MxE2eSpatialVideo16()
{
    const auto each = [](KvMxFrame& f, const std::function<bool(int line, uint16_t* words, size_t n)>& fn) {
        const KvMxPlaneBuf& pl = f.m_VideoBuf1.m_Planes[0];
        if (f.m_VideoBuf1.m_PixelFormat != UYVY422_16B || pl.m_pBuf == nullptr || pl.m_Pitch <= 0)
            return false;
        const size_t n = MxE2eLineBytes(f.m_VideoBuf1, 0) / 2;
        for (int l = 0; l < pl.m_NumLines; ++l)
            if (!fn(l, reinterpret_cast<uint16_t*>(pl.m_pBuf + size_t(l) * size_t(pl.m_Pitch)), n))
                return false;
        return true;
    };
    MxE2eCarrier a;
    a.m_Write = [each](KvMxFrame& f, int value) {
        each(f, [value](int line, uint16_t* w, size_t n) {
            for (size_t x = 0; x < n; ++x)
                w[x] = MxE2eSpatialWord(value, line, x);
            return true;
        });
    };
    a.m_Read = [each](KvMxFrame& f) {
        const uint16_t* first = reinterpret_cast<const uint16_t*>(f.m_VideoBuf1.m_Planes[0].m_pBuf);
        if (first == nullptr)
            return -2;
        const int value = (first[0] - 4) / 4;
        if (value < 20 || value >= 220)
            return -1;
        const bool whole = each(f, [value](int line, uint16_t* w, size_t n) {
            for (size_t x = 0; x < n; ++x)
                if (w[x] != MxE2eSpatialWord(value, line, x))
                    return false;
            return true;
        });
        return whole ? value : -2;
    };
    return a;
}

/// A user packet the output row's callback inserts: ANC type (2 HANC, 4 VANC), line, stream.
struct MxE2ePacketPlace
{
    int m_Type, m_Line, m_Stream;
};

/// An 8-bit value as a 10-bit ANC word: bit 8 makes the nine bits even, bit 9 is its inverse.
uint16_t MxE2eAncWord(unsigned b)
{
    b &= 0xFF;
    return uint16_t(b | (std::popcount(b) % 2 != 0 ? 0x100 : 0x200));
}

/// The user words of packet k of a frame: their count and values follow the frame's value.
std::vector<uint16_t> MxE2ePacketWords(int value, size_t k)
{
    std::vector<uint16_t> w(size_t(1 + (value + 37 * int(k)) % 60));
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = MxE2eAncWord(unsigned(value + 31 * int(k) + int(i)));
    return w;
}

/// User packets (DID 0x51, SDID the packet's index) at the given places; the input gets each
/// back once, with its line, stream and words.
[[maybe_unused]] MxE2eCarrier MxE2ePackets(std::vector<MxE2ePacketPlace> places)
{
    MxE2eCarrier a;
    a.m_Configure = [](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Aux.m_Enable = in.m_Aux.m_Enable = true;
        out.m_Aux.m_Anc.m_Mode = 0;
        in.m_Aux.m_Anc.m_Enable = true;
    };
    a.m_Write = [places](KvMxFrame& f, int value) {
        for (size_t k = 0; k < places.size(); ++k) {
            std::vector<uint16_t> words = MxE2ePacketWords(value, k);
            KvMxAncPacket p;
            p.m_Did = 0x51;
            p.m_Sdid = int32_t(k);
            p.m_NumWords = int32_t(words.size());
            p.m_pData = words.data();
            p.m_Line = places[k].m_Line;
            EXPECT_EQ(f.AddAncPacket(p, places[k].m_Type, places[k].m_Stream, -1), KVAPI_OK) << k;
        }
    };
    a.m_Check = [places](KvMxFrame& f, int value) {
        KvMxAncPacket got[16];
        int32_t count = 16;
        if (f.GetAncPackets(0x51, -1, got, count, 2 | 4, -1, -1, -1, -1) != KVAPI_OK || size_t(count) != places.size())
            return false;
        std::vector<bool> seen(places.size(), false);
        for (int j = 0; j < count; ++j) {
            const KvMxAncPacket& p = got[j];
            const size_t k = size_t(p.m_Sdid);
            if (p.m_Did != 0x51 || k >= places.size() || seen[k] || p.m_Line != places[k].m_Line ||
                (places[k].m_Stream != -1 && p.m_Stream != places[k].m_Stream))
                return false;
            seen[k] = true;
            const std::vector<uint16_t> want = MxE2ePacketWords(value, k);
            if (p.m_NumWords != int32_t(want.size()) || p.m_pData == nullptr ||
                !std::equal(want.begin(), want.end(), p.m_pData))
                return false;
            // The engine writes the fixed checksum word, it computes none.
            if (p.m_Checksum != 0x0CC)
                return false;
        }
        return true;
    };
    return a;
}

/// A time code of each field that follows the frame's value; the 25-frame family has no
/// drop-frame flag.
KvMxTimecode MxE2eTimecode(int value, int field, bool family30)
{
    KvMxTimecode t;
    t.m_Hours = value % 24;
    t.m_Minutes = value % 60;
    t.m_Seconds = (7 * value) % 60;
    t.m_Frames = value % (family30 ? 30 : 25);
    t.m_DropFrame = family30 ? (value / 2) % 2 : 0;
    t.m_ColourFrame = value % 2;
    t.m_FieldMark = field;
    t.m_Bgf = value % 8;
    t.m_UserBits = uint32_t(value) * 0x01020304u ^ (field != 0 ? 0xFFFFFFFFu : 0u);
    return t;
}

/// VITC on the given lines of both fields (525 lines: the 30-frame family).
[[maybe_unused]] MxE2eCarrier MxE2eVitc(int line1, int line2, bool family30)
{
    MxE2eCarrier a;
    a.m_Configure = [line1, line2](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Aux.m_Enable = in.m_Aux.m_Enable = true;
        out.m_Aux.m_Vitc.m_Mode = 0;
        in.m_Aux.m_Vitc.m_Enable = true;
        out.m_Aux.m_Vitc.m_Line1 = in.m_Aux.m_Vitc.m_Line1 = line1;
        out.m_Aux.m_Vitc.m_Line2 = in.m_Aux.m_Vitc.m_Line2 = line2;
    };
    a.m_Write = [family30](KvMxFrame& f, int value) {
        EXPECT_EQ(f.m_Vitc1.SetTimecode(MxE2eTimecode(value, 0, family30)), KVAPI_OK);
        EXPECT_EQ(f.m_Vitc2.SetTimecode(MxE2eTimecode(value, 1, family30)), KVAPI_OK);
    };
    a.m_Check = [family30](KvMxFrame& f, int value) {
        for (int field = 0; field < 2; ++field) {
            KvMxTimecode t;
            if ((field == 0 ? f.m_Vitc1 : f.m_Vitc2).GetTimecode(t) != KVAPI_OK)
                return false;
            const KvMxTimecode w = MxE2eTimecode(value, field, family30);
            if (t.m_Hours != w.m_Hours || t.m_Minutes != w.m_Minutes || t.m_Seconds != w.m_Seconds ||
                t.m_Frames != w.m_Frames || t.m_DropFrame != w.m_DropFrame || t.m_ColourFrame != w.m_ColourFrame ||
                t.m_FieldMark != w.m_FieldMark || t.m_Bgf != w.m_Bgf || t.m_UserBits != w.m_UserBits)
                return false;
        }
        return true;
    };
    return a;
}

/// 14 WSS bits of each field, in the first picture line of both.
[[maybe_unused]] MxE2eCarrier MxE2eWss()
{
    MxE2eCarrier a;
    const auto bits = [](int value, int field) { return (value | (value * 37 & 0x3F) << 8) ^ (field != 0 ? 0x3FFF : 0); };
    a.m_Configure = [](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Aux.m_Enable = in.m_Aux.m_Enable = true;
        out.m_Aux.m_Wss.m_Mode = 0;
        in.m_Aux.m_Wss.m_Enable = true;
    };
    a.m_Write = [bits](KvMxFrame& f, int value) {
        for (int field = 0; field < 2; ++field) {
            KvMxWss& w = field == 0 ? f.m_Wss1 : f.m_Wss2;
            w.m_Type = 1;
            w.m_Bits = bits(value, field);
            w.m_NumBits = 14;
        }
    };
    a.m_Check = [bits](KvMxFrame& f, int value) {
        for (int field = 0; field < 2; ++field) {
            const KvMxWss& w = field == 0 ? f.m_Wss1 : f.m_Wss2;
            if (w.m_Type != 1 || w.m_NumBits != 14 || w.m_Bits != bits(value, field))
                return false;
        }
        return true;
    };
    a.m_VbiLines = {1};
    return a;
}

/// Two caption bytes of each field (odd parity in bit 7), in the second picture line of both.
[[maybe_unused]] MxE2eCarrier MxE2eLine21()
{
    MxE2eCarrier a;
    const auto byte = [](int v) {
        const unsigned b = unsigned(v) & 0x7F;
        return uint8_t(b | (std::popcount(b) % 2 == 0 ? 0x80 : 0));
    };
    a.m_Configure = [](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Aux.m_Enable = in.m_Aux.m_Enable = true;
        out.m_Aux.m_Line21.m_Mode = 0;
        in.m_Aux.m_Line21.m_Enable = true;
    };
    a.m_Write = [byte](KvMxFrame& f, int value) {
        for (int field = 0; field < 2; ++field) {
            KvMxLine21& l = field == 0 ? f.m_Line21_1 : f.m_Line21_2;
            l.m_Data[0] = byte(value + field);
            l.m_Data[1] = byte(value >> 1 ^ 0x55);
            l.m_Valid = true;
        }
    };
    a.m_Check = [byte](KvMxFrame& f, int value) {
        for (int field = 0; field < 2; ++field) {
            const KvMxLine21& l = field == 0 ? f.m_Line21_1 : f.m_Line21_2;
            if (!l.m_Valid || l.m_Data[0] != byte(value + field) || l.m_Data[1] != byte(value >> 1 ^ 0x55))
                return false;
        }
        return true;
    };
    a.m_VbiLines = {2};
    return a;
}

/// Video index data of each field on the given lines: all 90 bytes follow the value.
[[maybe_unused]] MxE2eCarrier MxE2eVidIndex(int line1, int line2)
{
    MxE2eCarrier a;
    a.m_Configure = [line1, line2](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Aux.m_Enable = in.m_Aux.m_Enable = true;
        out.m_Aux.m_VidIndex.m_Mode = 0;
        in.m_Aux.m_VidIndex.m_Enable = true;
        out.m_Aux.m_VidIndex.m_Line1 = in.m_Aux.m_VidIndex.m_Line1 = line1;
        out.m_Aux.m_VidIndex.m_Line2 = in.m_Aux.m_VidIndex.m_Line2 = line2;
    };
    a.m_Write = [](KvMxFrame& f, int value) {
        for (int field = 0; field < 2; ++field) {
            KvMxVidIndex& x = field == 0 ? f.m_VidIndex1 : f.m_VidIndex2;
            for (int i = 0; i < 90; ++i)
                x.m_Data[i] = uint8_t(value * 3 + 11 * i + 101 * field);
            x.m_Valid = true;
        }
    };
    a.m_Check = [](KvMxFrame& f, int value) {
        for (int field = 0; field < 2; ++field) {
            const KvMxVidIndex& x = field == 0 ? f.m_VidIndex1 : f.m_VidIndex2;
            if (!x.m_Valid)
                return false;
            for (int i = 0; i < 90; ++i)
                if (x.m_Data[i] != uint8_t(value * 3 + 11 * i + 101 * field))
                    return false;
        }
        return true;
    };
    return a;
}

/// The payload identifier the output row names for its link: the card sends it in the
/// Y stream's (2) horizontal ANC of the given lines (DID 0x41, SDID 0x01, the first byte
/// first, its checksum computed).
[[maybe_unused]] MxE2eCarrier MxE2ePayloadId(uint32_t id, std::vector<int> lines)
{
    MxE2eCarrier a;
    a.m_Configure = [id](KvMxRowConfig& out, KvMxRowConfig& in) {
        out.m_Aux.m_Enable = in.m_Aux.m_Enable = true;
        out.m_Aux.m_Vpid = {{id, id}};
        in.m_Aux.m_Anc.m_Enable = true;
    };
    a.m_Check = [id, lines](KvMxFrame& f, int) {
        KvMxAncPacket got[4];
        int32_t count = 4;
        if (f.GetAncPackets(0x41, 0x01, got, count, 2, -1, -1, -1, -1) != KVAPI_OK || size_t(count) != lines.size())
            return false;
        for (int j = 0; j < count; ++j) {
            const KvMxAncPacket& p = got[j];
            if (p.m_NumWords != 4 || p.m_pData == nullptr || p.m_Line != lines[size_t(j)] || p.m_Stream != 2)
                return false;
            unsigned sum = (MxE2eAncWord(0x41) & 0x1FF) + (MxE2eAncWord(0x01) & 0x1FF) + (MxE2eAncWord(4) & 0x1FF);
            for (int b = 0; b < 4; ++b) {
                if (p.m_pData[b] != MxE2eAncWord(id >> (8 * b)))
                    return false;
                sum += p.m_pData[b] & 0x1FF;
            }
            sum &= 0x1FF;
            if (unsigned(p.m_Checksum) != (sum | ((~sum & 0x100) << 1)))
                return false;
        }
        return true;
    };
    return a;
}

/// All of the carriers at once.
[[maybe_unused]] MxE2eCarrier MxE2eAll(std::vector<MxE2eCarrier> parts)
{
    MxE2eCarrier a;
    a.m_Configure = [parts](KvMxRowConfig& out, KvMxRowConfig& in) {
        for (const MxE2eCarrier& c : parts)
            if (c.m_Configure)
                c.m_Configure(out, in);
    };
    a.m_Write = [parts](KvMxFrame& f, int value) {
        for (const MxE2eCarrier& c : parts)
            if (c.m_Write)
                c.m_Write(f, value);
    };
    a.m_Check = [parts](KvMxFrame& f, int value) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const MxE2eCarrier& c) { return !c.m_Check || c.m_Check(f, value); });
    };
    for (const MxE2eCarrier& c : parts)
        if (c.m_Read)
            a.m_Read = c.m_Read;
    for (const MxE2eCarrier& c : parts)
        a.m_VbiLines.insert(a.m_VbiLines.end(), c.m_VbiLines.begin(), c.m_VbiLines.end());
    return a;
}

/// Writes the value into the output row's frame and reads the input row's.
void LoopCallback(KvMxData* data, void* opaque)
{
    auto* probe = static_cast<LoopProbe*>(opaque);
    if (data->m_Rows.size() < 2)
        return;
    KvMxFrame* out = data->m_Rows[0].m_pFrame;
    KvMxFrame* in = data->m_Rows[1].m_pFrame;
    LoopRecord rec{data->m_FrameNumber, in != nullptr ? in->m_Status : -1, -1, false, data->m_NumSkipped};
    const int value = 20 + int(data->m_FrameNumber % 200);
    const MxE2eCarrier* carrier = probe->m_pCarrier;
    if (out != nullptr) {
        MxE2eWriteVideo(*out, value);
        if (carrier != nullptr && carrier->m_Write)
            carrier->m_Write(*out, value);
    }
    if (in != nullptr && (in->m_VideoBuf1.m_Planes[0].m_pBuf != nullptr || (carrier != nullptr && carrier->m_Read))) {
        rec.m_HasVideo = true;
        rec.m_InValue = carrier != nullptr && carrier->m_Read
                            ? carrier->m_Read(*in)
                            : MxE2eReadVideo(*in, carrier != nullptr ? carrier->m_VbiLines : std::vector<int>{});
        // Blank pictures before the first one comes back carry no value and no data.
        if (rec.m_InValue >= 20 && carrier != nullptr && carrier->m_Check && !carrier->m_Check(*in, rec.m_InValue))
            rec.m_InValue = -2;
    }
    std::chrono::milliseconds stall{0};
    {
        std::lock_guard<std::mutex> g(probe->m_Lock);
        probe->m_Records.push_back(rec);
        if (probe->m_Records.size() == probe->m_StallAt)
            stall = probe->m_Stall;
    }
    std::this_thread::sleep_for(stall);
}

#if defined(__SANITIZE_ADDRESS__)
#define KV_MX_E2E_SLOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_MX_E2E_SLOW 1
#endif
#endif
#ifdef KV_MX_E2E_SLOW
// Sanitizer builds: the card's clock runs slower still, for longer.
constexpr double kMxE2eClockScale = 32;
constexpr int kMxE2eRunMs = 14000;
constexpr double kMxE2eSlowdown = 4;
#else
constexpr double kMxE2eClockScale = 8;
constexpr int kMxE2eRunMs = 4000;
constexpr double kMxE2eSlowdown = 1;
#endif

struct MxE2eLoopCase
{
    const char* m_Name;
    int m_VidStd;
    int m_OutPort, m_InPort;  ///< 1-based; pairs of frame memory (port - 1) / 2
    int m_Lines;              ///< of each field's picture; -1 all
    double m_ClockScale;
    int m_RunMs;
    int m_PixelFormat = UYVY422_8B;
    /// The callback of this frame (counted from 1) stalls three frame periods more than the
    /// engine's delay; 0 none.
    size_t m_StallAt = 0;
    MxE2eCarrier m_Carrier = {};
    /// A quad link (-1 none): the ports m_OutPort + 2k and m_InPort + 2k (k = 0..3), cabled
    /// link by link, each link a 1080p50 frame memory on the card's one clock.
    int m_LinkStd = -1;
    /// The first of m_Lines picture lines (from 1).
    int m_FirstLine = 1;
};

TEST_F(MxDmaSideTest, E2eLoopBackVideoThroughRealThreads)
{
    // An output port cabled to an input port, 16 frames of memory each, one clock for both,
    // slowed so that the card model keeps up on a loaded machine.
    // Under the sanitizers each row takes its 30 frames at a slowed clock: there the rows
    // keep each path once (whole progressive frames, whole interlaced frames on one pair,
    // 16 lines with the stall), and the release tests run every row.
    const std::vector<MxE2eLoopCase> cases = {
#ifndef KV_MX_E2E_SLOW
        {"1080p50, 16 lines", KVAPI_VIDSTD_1080P50, 5, 8, 16, kMxE2eClockScale, kMxE2eRunMs},
#endif
        {"1080p50, whole frames", KVAPI_VIDSTD_1080P50, 5, 8, -1, 8 * kMxE2eSlowdown, int(4000 * kMxE2eSlowdown)},
#ifndef KV_MX_E2E_SLOW
        {"1080i50, whole frames", KVAPI_VIDSTD_1080I50, 5, 8, -1, 8 * kMxE2eSlowdown, int(4000 * kMxE2eSlowdown)},
#endif
        // Both ports on one pair's frame memory, the output of a row without input: play-out
        // and capture must not pick the same device buffer.
        {"1080i50, one pair", KVAPI_VIDSTD_1080I50, 1, 2, -1, 4 * kMxE2eSlowdown, int(2000 * kMxE2eSlowdown)},
        // The callback stalls: the engine recovers fast, the rows stay aligned.
        {"1080p50, 16 lines, a stalled callback", KVAPI_VIDSTD_1080P50, 5, 8, 16, kMxE2eClockScale / 2, kMxE2eRunMs / 2,
         UYVY422_8B, 20},
#ifndef KV_MX_E2E_SLOW
        // Other standards and sample formats, whole frames, shorter runs (the conversions
        // they add run under the sanitizers in the scripted tests).
        {"625i50, UYVY 8-bit", KVAPI_VIDSTD_625I50, 5, 8, -1, 4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown)},
        {"525i59.94, planar 8-bit", KVAPI_VIDSTD_525I59_94, 5, 8, -1, 4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown),
         YUV422P_8B},
        {"1080i50, V210", KVAPI_VIDSTD_1080I50, 5, 8, -1, 4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown), V210},
        // 16 channels of audio, every sample compared: 20 bits in SD, 24 in HD.
        {"625i50, UYVY 8-bit, 16 channels", KVAPI_VIDSTD_625I50, 5, 8, -1, 4 * kMxE2eSlowdown,
         int(1000 * kMxE2eSlowdown), UYVY422_8B, 0, MxE2eAudio(16, 20)},
        {"1080i50, V210, 16 channels", KVAPI_VIDSTD_1080I50, 5, 8, -1, 4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown),
         V210, 0, MxE2eAudio(16, 24)},
        {"1080i50, UYVY 16-bit", KVAPI_VIDSTD_1080I50, 5, 8, -1, 4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown),
         UYVY422_16B},
        // Whole raw frames each way and every line compared: a slower clock.
        {"1080i50, raw 10-bit lines", KVAPI_VIDSTD_1080I50, 5, 8, -1, 8 * kMxE2eSlowdown, int(2000 * kMxE2eSlowdown),
         UYVY422_8B, 0, MxE2eRawLines(KVAPI_VIDSTD_1080I50)},
#endif
    };
    for (const MxE2eLoopCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        RunLoopBack(c);
        if (HasFatalFailure())
            return;
    }
}

#ifndef KV_MX_E2E_SLOW
TEST_F(MxDmaSideTest, E2eLoopBackCarriesAncillaryAndVbiData)
{
    // Beside the picture, each frame's packets, time codes, VBI data and audio come back with
    // it, field by field (release tests only, as the other standards above).
    const std::vector<MxE2eLoopCase> cases = {
        {"625i50, UYVY 8-bit, WSS, VITC, 16 channels, user packets", KVAPI_VIDSTD_625I50, 5, 8, -1,
         4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown), UYVY422_8B, 0,
         MxE2eAll({MxE2eWss(), MxE2eVitc(19, 332, false), MxE2eAudio(16, 20),
                   MxE2ePackets({{4, 12, -1}, {4, 325, -1}, {2, 100, -1}, {2, 400, -1}})})},
        {"525i59.94, planar 8-bit, line 21, video index, VITC", KVAPI_VIDSTD_525I59_94, 5, 8, -1,
         4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown), YUV422P_8B, 0,
         MxE2eAll({MxE2eLine21(), MxE2eVidIndex(11, 274), MxE2eVitc(14, 277, true)})},
        {"1080i50, V210, 16 channels, user packets, payload identifier", KVAPI_VIDSTD_1080I50, 5, 8, -1,
         4 * kMxE2eSlowdown, int(1000 * kMxE2eSlowdown), V210, 0,
         MxE2eAll({MxE2eAudio(16, 24), MxE2ePayloadId(0x01C90585u, {10, 572}),
                   MxE2ePackets({{4, 12, 1}, {4, 575, 2}, {2, 100, 1}, {2, 700, 2}})})},
    };
    for (const MxE2eLoopCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        RunLoopBack(c);
        if (HasFatalFailure())
            return;
    }
}
#endif

class MxQuadLoopTest : public MxDmaSideTest
{
protected:
    MxQuadLoopTest() : MxDmaSideTest(true) {}

    static constexpr int kQuadFirstLine = 1069, kQuadLines = 24;

    /// After a square-division run of the spatial picture: at the last tick every link puts
    /// on air its quadrant of one frame (links 1 to 4: top left, top right, bottom left,
    /// bottom right), each of the row's lines it holds as the picture has it.
    void ExpectQuadrantsOnTheLinks()
    {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        size_t ticks = SIZE_MAX;
        for (int k = 0; k < 4; ++k)
            ticks = std::min(ticks, m_card.FrameMemory(k)->Played(0).size());
        ASSERT_GT(ticks, 0u);
        std::vector<int> values;
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            KvSim::SimFrameMemory& link = *m_card.FrameMemory(k);
            const int buffer = link.Played(0)[ticks - 1];
            ASSERT_GE(buffer, 0);
            const MxFramePropsSdi& props = link.Props();
            const size_t perLine = size_t(props.GetNumSymsPerLine()), active = size_t(props.GetNumSymsVideo());
            const int y0 = k / 2 * 1080;
            const size_t x0 = size_t(k % 2) * active;
            KvSim::SimFrameSymbols frame = link.Frame(buffer);
            const auto at = [&](int j, size_t x) {
                return frame[size_t(props.GetFirstVideoLine(1) - 1 + j) * perLine + perLine - active + x];
            };
            // The link's lines of the row, and the row's line (from 0) of each.
            const int first = std::max(kQuadFirstLine - 1 - y0, 0);
            const int last = std::min(kQuadFirstLine - 1 + kQuadLines - y0, 1080) - 1;
            ASSERT_LE(first, last);
            const auto rowLine = [&](int j) { return y0 + j - (kQuadFirstLine - 1); };
            // The value whose picture has this first symbol at this place.
            const int v =
                int((at(first, 0) + 2032 - 4 - (size_t(rowLine(first)) * 7 + x0 * 3) % 1016) % 1016) / 4;
            values.push_back(v);
            for (int j = first; j <= last; ++j)
                for (size_t x = 0; x < active; ++x)
                    if (at(j, x) != MxE2eSpatialWord(v, rowLine(j), x0 + x)) {
                        ADD_FAILURE() << "line " << j << " symbol " << x;
                        return;
                    }
        }
        EXPECT_EQ(std::count(values.begin(), values.end(), values[0]), 4) << values[0] << values[1] << values[2] << values[3];
        EXPECT_GE(values[0], 20);
    }
};

#ifndef KV_MX_E2E_SLOW
TEST_F(MxQuadLoopTest, E2eLoopBackOfFourLinks)
{
    // 2160p50 out on ports 1, 3, 5, 7, cabled link by link to 2, 4, 6, 8, 16-bit words that
    // differ at every place of the picture and 16 channels on every link, at a slowed clock
    // (release tests only: four links of 1080p50 a frame). The picture's 24 lines around its
    // middle reach every link in both divisions (whole 16-bit 4K pictures would take
    // gigabytes of frames).
    const std::vector<MxE2eLoopCase> cases = {
        {"2160p50, square division, UYVY 16-bit, audio on every link", KVAPI_VIDSTD_2160P50, 1, 2, kQuadLines,
         16 * kMxE2eSlowdown, int(2000 * kMxE2eSlowdown), UYVY422_16B, 0,
         MxE2eAll({MxE2eSpatialVideo16(), MxE2eAudio(16, 24)}), KVAPI_VIDLNK_4K_SMPTE425B, kQuadFirstLine},
        {"2160p50, 2SI, UYVY 16-bit, audio on every link", KVAPI_VIDSTD_2160P50, 1, 2, kQuadLines,
         16 * kMxE2eSlowdown, int(2000 * kMxE2eSlowdown), UYVY422_16B, 0,
         MxE2eAll({MxE2eSpatialVideo16(), MxE2eAudio(16, 24)}), KVAPI_VIDLNK_4K_SMPTE425, kQuadFirstLine},
    };
    for (const MxE2eLoopCase& c : cases) {
        SCOPED_TRACE(c.m_Name);
        RunLoopBack(c);
        if (HasFatalFailure())
            return;
        if (c.m_LinkStd == KVAPI_VIDLNK_4K_SMPTE425B)
            ExpectQuadrantsOnTheLinks();
    }
}
#endif

#ifndef KV_MX_E2E_SLOW
TEST_F(MxQuadLoopTest, E2eLateLinkOfAQuadLinkDropsItsFramesAndRecovers)
{
    // A running 2160p50 loop-back (16 lines, links on ports 1/2, 3/4, 5/6, 7/8): the input
    // link on port 4 then reports its frames 150 ticks late, more than the links may be
    // apart. Those frames are not taken: the row gets fillers while the lag lasts, and
    // captured pictures again once it is gone.
    std::vector<int> outList, inList;
    for (int pair = 0; pair < 4; ++pair) {
        m_card.AddFrameMemory(pair, KVAPI_VIDSTD_1080P50, 16);
        if (pair > 0)
            m_card.FrameMemory(pair)->RunOnClockOf(*m_card.FrameMemory(0));
        m_card.Cable(2 * pair, 2 * pair + 1);
        outList.push_back(2 * pair + 1);
        inList.push_back(2 * pair + 2);
    }
    m_card.FrameMemory(0)->m_clockScale = kMxE2eClockScale / 2;
    m_card.FrameMemory(0)->SetPaced(true);
    LoopProbe probe;
    MxProcessImpl p;
    p.SetProcessOptions(StartOptions());
    MxPortData out = Ports(outList, KVAPI_VIDSTD_2160P50, KVAPI_VIDLNK_4K_SMPTE425);
    MxPortData in = Ports(inList, KVAPI_VIDSTD_2160P50, KVAPI_VIDLNK_4K_SMPTE425);
    ASSERT_EQ(p.AttachRowToOutput(0, out, 0), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToInput(1, in), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(UYVY422_8B, 1, 16)), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(1, VideoRow(UYVY422_8B, 1, 16)), KVAPI_OK);
    ASSERT_EQ(p.AddCallback(LoopCallback, &probe), KVAPI_OK);
    ASSERT_EQ(p.Start(), KVAPI_OK);
    // Waits (bounded) for three more frames since the call that match: captured pictures
    // with status OK, or frames without one.
    const auto await = [&probe](bool picture, int count) {
        size_t from = 0;
        {
            std::lock_guard<std::mutex> g(probe.m_Lock);
            from = probe.m_Records.size();
        }
        for (int waited = 0; waited < 30000; waited += 20) {
            {
                std::lock_guard<std::mutex> g(probe.m_Lock);
                int seen = 0;
                for (size_t i = from; i < probe.m_Records.size(); ++i)
                    seen += picture ? probe.m_Records[i].m_InStatus == KV_FRMSTATUS_OK && probe.m_Records[i].m_InValue >= 20
                                    : probe.m_Records[i].m_InStatus != KV_FRMSTATUS_OK;
                if (seen >= count)
                    return std::optional<size_t>(from);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::optional<size_t>();
    };
    const auto lag = [this](int64_t ticks) {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        m_card.FrameMemory(1)->m_sideTickOffset[1] = ticks;
    };
    EXPECT_TRUE(await(true, 3).has_value());
    lag(150);
    const std::optional<size_t> lateFrom = await(false, 3);
    lag(0);
    // (The output may still hold a picture for a few frames while it catches up.)
    const std::optional<size_t> backFrom = await(true, 12);
    EXPECT_EQ(p.Stop(), KVAPI_OK);
    ASSERT_TRUE(lateFrom.has_value());
    ASSERT_TRUE(backFrom.has_value());
    std::lock_guard<std::mutex> g(probe.m_Lock);
    ASSERT_GT(probe.m_Records.size(), *backFrom);
    for (size_t i = 1; i < probe.m_Records.size(); ++i)
        EXPECT_GT(probe.m_Records[i].m_Frame, probe.m_Records[i - 1].m_Frame);
    std::string seen;
    for (const LoopRecord& r : probe.m_Records)
        seen += " " + std::to_string(r.m_Frame) + ":" + std::to_string(r.m_InStatus) + "/" + std::to_string(r.m_InValue);
    SCOPED_TRACE("frame:status/value" + seen);
    // The late link's frames are dropped: the first gap is filled with a copy of the frame
    // before (DUPLICATE), the rest come late without a picture.
    int dropped = 0;
    for (size_t i = 1; i < probe.m_Records.size(); ++i) {
        const LoopRecord& r = probe.m_Records[i];
        if (r.m_InStatus == KV_FRMSTATUS_DUPLICATE)
            EXPECT_EQ(r.m_InValue, probe.m_Records[i - 1].m_InValue) << r.m_Frame;
        else if (r.m_InStatus != KV_FRMSTATUS_OK) {
            EXPECT_EQ(r.m_InStatus, KV_FRMSTATUS_LATE) << r.m_Frame;
            EXPECT_LT(r.m_InValue, 20) << r.m_Frame;
            dropped += i >= *lateFrom && i < *backFrom;
        }
    }
    EXPECT_GE(dropped, 2);
    // Once the link is in step again, the frames are captures of the output's again, in
    // order: the last six in a row, frame n carrying what was written into n - d.
    ASSERT_GE(probe.m_Records.size(), *backFrom + 6);
    const LoopRecord& last = probe.m_Records.back();
    const int64_t d = last.m_Frame - (last.m_InValue - 20);
    for (size_t i = probe.m_Records.size() - 6; i < probe.m_Records.size(); ++i) {
        const LoopRecord& r = probe.m_Records[i];
        EXPECT_EQ(r.m_InStatus, KV_FRMSTATUS_OK) << r.m_Frame;
        EXPECT_EQ(r.m_Frame, probe.m_Records[i - 1].m_Frame + 1);
        EXPECT_EQ(r.m_InValue, 20 + int((r.m_Frame - d) % 200)) << r.m_Frame;
    }
}
#endif

void MxDmaSideTest::RunLoopBack(const MxE2eLoopCase& c)
{
    const int outPair = (c.m_OutPort - 1) / 2, inPair = (c.m_InPort - 1) / 2;
    const int links = c.m_LinkStd >= 0 ? 4 : 1;
    ASSERT_TRUE(links == 1 || c.m_VidStd == KVAPI_VIDSTD_2160P50);
    const int linkVidStd = links == 4 ? KVAPI_VIDSTD_1080P50 : c.m_VidStd;
    std::vector<int> outList, inList, pairs;
    for (int k = 0; k < links; ++k) {
        outList.push_back(c.m_OutPort + 2 * k);
        inList.push_back(c.m_InPort + 2 * k);
        for (const int pair : {(outList.back() - 1) / 2, (inList.back() - 1) / 2})
            if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) {
                pairs.push_back(pair);
                m_card.AddFrameMemory(pair, linkVidStd, 16);
            }
    }
    for (const int pair : pairs)
        if (pair != outPair)
            m_card.FrameMemory(pair)->RunOnClockOf(*m_card.FrameMemory(outPair));
    for (int k = 0; k < links; ++k)
        m_card.Cable(outList[size_t(k)] - 1, inList[size_t(k)] - 1);
    for (const int pair : pairs) {
        m_card.FrameMemory(pair)->m_clockScale = c.m_ClockScale;
        m_card.FrameMemory(pair)->SetPaced(true);
    }
    LoopProbe probe;
    const MxFramePropsSdi props(KvVideoStandard{c.m_VidStd, 0});
    const double periodMs = 1000.0 * c.m_ClockScale * double(props.GetFrameRateDen()) / double(props.GetFrameRateNum());
    int64_t fastRecoveries = 0, missedClocks = 0;
    {
        MxProcessImpl p;
        p.SetProcessOptions(StartOptions());
        MxPortData outPorts = Ports(outList, c.m_VidStd, c.m_LinkStd);
        MxPortData inPorts = Ports(inList, c.m_VidStd, c.m_LinkStd);
        ASSERT_EQ(p.AttachRowToOutput(0, outPorts, 0), KVAPI_OK);
        ASSERT_EQ(p.AttachRowToInput(1, inPorts), KVAPI_OK);
        KvMxRowConfig outConfig = VideoRow(c.m_PixelFormat, c.m_FirstLine, c.m_Lines);
        KvMxRowConfig inConfig = VideoRow(c.m_PixelFormat, c.m_FirstLine, c.m_Lines);
        if (c.m_Carrier.m_Configure)
            c.m_Carrier.m_Configure(outConfig, inConfig);
        ASSERT_EQ(p.SetRowConfig(0, outConfig), KVAPI_OK);
        ASSERT_EQ(p.SetRowConfig(1, inConfig), KVAPI_OK);
        probe.m_pCarrier = &c.m_Carrier;
        ASSERT_EQ(p.AddCallback(LoopCallback, &probe), KVAPI_OK);
        ASSERT_EQ(p.Start(), KVAPI_OK);
        {
            // Three periods beyond the engine's delay: more than its frames in flight can cover.
            std::lock_guard<std::mutex> g(probe.m_Lock);
            probe.m_StallAt = c.m_StallAt;
            probe.m_Stall = std::chrono::milliseconds(int64_t(periodMs * double(p.GetPlan().m_Delay + 3)));
        }
        if (outPair == inPair) {
            EXPECT_EQ(p.GetPlan().m_Inputs[0].m_SharedOutput, 0);
            EXPECT_EQ(p.GetPlan().m_OutputPorts[0].m_SharedInput, 0);
        }
        // At least the run's time, and until 30 frames came back, 24 of them carrying the
        // output's pictures (a loaded machine starts slowly), at most ten times as long.
        const auto began = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto ran = std::chrono::steady_clock::now() - began;
            std::lock_guard<std::mutex> g(probe.m_Lock);
            const auto pictures = std::count_if(probe.m_Records.begin(), probe.m_Records.end(),
                                                [](const LoopRecord& r) { return r.m_InValue >= 20; });
            if ((ran >= std::chrono::milliseconds(c.m_RunMs) && probe.m_Records.size() >= 30 && pictures >= 24) ||
                ran >= std::chrono::milliseconds(10 * c.m_RunMs))
                break;
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(p.Stop(), KVAPI_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
        EXPECT_FALSE(p.IsControlThreadRunning());
        EXPECT_EQ(p.GetInputSide(0).GetNumDmaThreads(), 0u);
        EXPECT_EQ(p.GetOutputSide(0).GetNumDmaThreads(), 0u);
        for (const int32_t st : p.GetControlCore()->m_InputsState[0].m_BufIdxUsed)
            EXPECT_TRUE(st == 0 || st == 1 || st == 4 || st == 6) << st;
        EXPECT_TRUE(p.GetControlCore()->m_BadStateReports.empty());
        fastRecoveries = p.GetControlCore()->m_NumFastRecoveries;
        missedClocks = p.GetControlCore()->m_NumMissedClocks;
    }
    // Ticks at which the output kept showing the picture of the tick before (it was late):
    // the input then captures that picture again.
    int held = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        const std::vector<int> played = m_card.FrameMemory(outPair)->Played((c.m_OutPort - 1) % 2);
        for (size_t i = 1; i < played.size(); ++i)
            held += played[i] == played[i - 1] && played[i] != 15 ? 1 : 0;
    }
    std::lock_guard<std::mutex> g(probe.m_Lock);
    ASSERT_GT(probe.m_Records.size(), 15u);
    // Once the output's first picture is back, frame numbers rise, and frame n carries, byte
    // for byte, what the output row's callback wrote into frame n - d. A loaded machine may
    // make the engine miss a tick now and then: the frame is then late (or a number is
    // skipped) and d is measured again from the next frame on time; at most three such
    // hiccups (a run of late frames, at most six, is one), and at least ten frames on time
    // that match. A picture that repeats the frame before is no fresh frame of the output:
    // only the output's own lateness (the card held its picture) may explain it, and d is
    // measured again after it.
    size_t first = 0;
    while (first < probe.m_Records.size() && probe.m_Records[first].m_InValue < 20)
        ++first;
    ASSERT_LT(first + 10, probe.m_Records.size()) << [&probe] {
        std::string seen;
        for (size_t i = 0; i < probe.m_Records.size() && i < 40; ++i)
            seen += " " + std::to_string(probe.m_Records[i].m_Frame) + ":" + std::to_string(probe.m_Records[i].m_InStatus) +
                    "/" + std::to_string(probe.m_Records[i].m_InValue);
        return "frame:status/value" + seen;
    }();
    int64_t d = probe.m_Records[first].m_Frame - (probe.m_Records[first].m_InValue - 20);
    EXPECT_GT(d, 0);
    int hiccups = 0, matched = 0, repeats = 0, lateRun = 0;
    int64_t missedLeft = missedClocks;
    bool remeasure = false;
    // (Before that, while the first frames are set up, a late frame may be made up.)
    for (size_t i = 1; i < probe.m_Records.size(); ++i) {
        const LoopRecord& r = probe.m_Records[i];
        SCOPED_TRACE(r.m_Frame);
        EXPECT_GT(r.m_Frame, probe.m_Records[i - 1].m_Frame);
        if (i <= first)
            continue;
        if (r.m_Frame != probe.m_Records[i - 1].m_Frame + 1 || r.m_InStatus != KV_FRMSTATUS_OK) {
            // A late input gets a copy of its frame before as a filler (DUPLICATE).
            EXPECT_TRUE(r.m_InStatus == KV_FRMSTATUS_OK || r.m_InStatus == KV_FRMSTATUS_LATE ||
                        r.m_InStatus == KV_FRMSTATUS_DUPLICATE)
                << r.m_InStatus;
            // One stall of the machine makes a run of such frames: one hiccup, a few frames long.
            hiccups += lateRun == 0 ? 1 : 0;
            ++lateRun;
            EXPECT_LE(lateRun, 6);
            remeasure = true;
            continue;
        }
        lateRun = 0;
        if (r.m_InValue == probe.m_Records[i - 1].m_InValue) {
            // (A picture named just after its tick goes on air one tick late: d grows by one.)
            ++repeats;
            remeasure = true;
            continue;
        }
        if (remeasure && r.m_InValue >= 20) {
            d = r.m_Frame - (r.m_InValue - 20);
            remeasure = false;
            EXPECT_GT(d, 0);
            continue;
        }
        const int want = 20 + int((r.m_Frame - d) % 200);
        const int ahead = ((r.m_InValue - want) % 200 + 200) % 200;
        if (r.m_InValue >= 20 && ahead >= 1 && (ahead <= 3 || ahead <= missedLeft)) {
            // The output, late, dropped a picture or two to catch up (the first frame back
            // may already be such a late one): a hiccup of the output side, d shrinks.
            // More at once only after as many clock ticks the engine missed: the numbers
            // jumped over them, and the pictures in flight came back under the new ones.
            if (ahead > 3)
                missedLeft -= ahead;
            ++hiccups;
            d = r.m_Frame - (r.m_InValue - 20);
            EXPECT_GT(d, 0);
            continue;
        }
        EXPECT_EQ(r.m_InValue, want);

        ++matched;
    }
    EXPECT_LE(hiccups, 3);
    EXPECT_GE(matched, 10);
    EXPECT_LE(repeats, held);
    if (c.m_StallAt > 0) {
        // Frames dropped while the callback stalled are counted as skipped, none comes twice.
        // The numbers also jump over clock ticks the engine missed, which are not skipped
        // frames.
        EXPECT_GE(fastRecoveries, 1);
        int64_t dropped = 0, unexplained = 0;
        for (size_t i = 1; i < probe.m_Records.size(); ++i) {
            const int64_t jumped = probe.m_Records[i].m_Frame - probe.m_Records[i - 1].m_Frame - 1;
            EXPECT_LE(probe.m_Records[i].m_NumSkipped, jumped);
            dropped += probe.m_Records[i].m_NumSkipped;
            unexplained += jumped - probe.m_Records[i].m_NumSkipped;
        }
        EXPECT_LE(unexplained, missedClocks);
        EXPECT_GE(dropped, 2);
    }

    // Every port is free again: a second process attaches the same ports.
    MxProcessImpl again;
    MxPortData outPorts = Ports(outList, c.m_VidStd, c.m_LinkStd);
    MxPortData inPorts = Ports(inList, c.m_VidStd, c.m_LinkStd);
    EXPECT_EQ(again.AttachRowToOutput(0, outPorts, 0), KVAPI_OK);
    EXPECT_EQ(again.AttachRowToInput(1, inPorts), KVAPI_OK);
}

TEST_F(MxDmaSideTest, E2eLoopBackLosesTheSignalAndSeesAnotherStandard)
{
    // A running loop-back (ports 5 to 8): the input then gets another standard (its timing
    // and what the port detects), then the cable is pulled, then all is as it was. Frames
    // keep coming, in order, with the matching status.
    m_card.AddFrameMemory(2, KVAPI_VIDSTD_1080P50, 16);
    m_card.AddFrameMemory(3, KVAPI_VIDSTD_1080P50, 16);
    m_card.Cable(4, 7);
    m_card.FrameMemory(2)->m_clockScale = kMxE2eClockScale / 2;
    m_card.FrameMemory(2)->SetPaced(true);
    LoopProbe probe;
    MxProcessImpl p;
    p.SetProcessOptions(StartOptions());
    MxPortData out5 = Ports({5}, KVAPI_VIDSTD_1080P50);
    MxPortData in8 = Ports({8}, KVAPI_VIDSTD_1080P50);
    ASSERT_EQ(p.AttachRowToOutput(0, out5, 0), KVAPI_OK);
    ASSERT_EQ(p.AttachRowToInput(1, in8), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(0, 1, 16)), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(1, VideoRow(0, 1, 16)), KVAPI_OK);
    ASSERT_EQ(p.AddCallback(LoopCallback, &probe), KVAPI_OK);
    ASSERT_EQ(p.Start(), KVAPI_OK);
    // Waits (bounded) until three more frames of the status arrived since the call.
    const auto await = [&probe](int status, bool picture) {
        size_t from = 0;
        {
            std::lock_guard<std::mutex> g(probe.m_Lock);
            from = probe.m_Records.size();
        }
        for (int waited = 0; waited < int(30000 * kMxE2eSlowdown); waited += 20) {
            {
                std::lock_guard<std::mutex> g(probe.m_Lock);
                int seen = 0;
                for (size_t i = from; i < probe.m_Records.size(); ++i)
                    seen += probe.m_Records[i].m_InStatus == status && (!picture || probe.m_Records[i].m_InValue >= 20);
                if (seen >= 3)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    const auto input = [this](std::optional<int> vidStd, int64_t ticksPerFrame, bool cable) {
        std::lock_guard<std::recursive_mutex> lock(m_card.Mutex());
        KvSim::SimFrameMemory& in = *m_card.FrameMemory(3);
        in.m_detectedVidStd = vidStd;
        in.m_ticksPerFrame = ticksPerFrame;
        if (cable)
            in.CableFrom(*m_card.FrameMemory(2), 0, 1);
        else
            in.Unplug(1);
    };
    EXPECT_TRUE(await(KV_FRMSTATUS_OK, true));
    input(KVAPI_VIDSTD_1080I50, 2160000, true);
    EXPECT_TRUE(await(KV_FRMSTATUS_WRONG_VIDSTD, false));
    input(-1, 0, false);
    EXPECT_TRUE(await(KV_FRMSTATUS_NO_SIGNAL, false));
    input(std::nullopt, 0, true);
    EXPECT_TRUE(await(KV_FRMSTATUS_OK, true));
    EXPECT_EQ(p.Stop(), KVAPI_OK);
    std::lock_guard<std::mutex> g(probe.m_Lock);
    for (size_t i = 1; i < probe.m_Records.size(); ++i)
        EXPECT_GT(probe.m_Records[i].m_Frame, probe.m_Records[i - 1].m_Frame);
    // Substitutes carry no captured picture.
    for (const LoopRecord& r : probe.m_Records) {
        if (r.m_InStatus == KV_FRMSTATUS_WRONG_VIDSTD || r.m_InStatus == KV_FRMSTATUS_NO_SIGNAL) {
            EXPECT_LT(r.m_InValue, 20) << r.m_Frame;
        }
    }
}

/// Runs the card's reference clock along a paced frame memory's counter while it lives.
class RefClockPump
{
public:
    RefClockPump(KvSim::SimKvaCard& card, KvSim::SimFrameMemory& memory, int64_t ticksPerFrame)
        : m_Thread([this, &card, &memory, ticksPerFrame] {
              while (!m_Stop.load()) {
                  card.SetRefClock(uint64_t(memory.Counter() * ticksPerFrame));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~RefClockPump()
    {
        m_Stop.store(true);
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

struct StatusProbe
{
    std::mutex m_Lock;
    std::vector<std::pair<int64_t, int>> m_Frames;
};

void StatusCallback(KvMxData* data, void* opaque)
{
    auto* probe = static_cast<StatusProbe*>(opaque);
    std::lock_guard<std::mutex> g(probe->m_Lock);
    probe->m_Frames.emplace_back(data->m_FrameNumber,
                                 data->m_Rows.size() > 0 && data->m_Rows[0].m_pFrame != nullptr ? data->m_Rows[0].m_pFrame->m_Status : -1);
}

TEST_F(MxDmaSideTest, E2eSilentInputRunsOnFakeTicksWithNoSignal)
{
    // Pair 2 plays out on port 5 to port 8 (pair 3); its port 6 has no cable: no signal.
    m_card.AddFrameMemory(2, KVAPI_VIDSTD_1080P50, 16);
    m_card.AddFrameMemory(3, KVAPI_VIDSTD_1080P50, 16);
    m_card.Cable(4, 7);
    m_card.FrameMemory(2)->m_detectedVidStd = -1;
    m_card.FrameMemory(2)->m_clockScale = kMxE2eClockScale / 2;
    m_card.FrameMemory(2)->SetPaced(true);
    RefClockPump pump(m_card, *m_card.FrameMemory(2), 1080000);
    StatusProbe probe;
    MxProcessImpl p;
    p.SetProcessOptions(StartOptions());
    MxPortData in6 = Ports({6}, KVAPI_VIDSTD_1080P50);
    ASSERT_EQ(p.AttachRowToInput(0, in6), KVAPI_OK);
    ASSERT_EQ(p.SetRowConfig(0, VideoRow(0, 1, 16)), KVAPI_OK);
    ASSERT_EQ(p.AddCallback(StatusCallback, &probe), KVAPI_OK);
    ASSERT_EQ(p.Start(), KVAPI_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(kMxE2eRunMs * 5 / 8));
    EXPECT_EQ(p.Stop(), KVAPI_OK);
    std::lock_guard<std::mutex> g(probe.m_Lock);
    ASSERT_GT(probe.m_Frames.size(), 10u);
    for (size_t i = 1; i < probe.m_Frames.size(); ++i)
        EXPECT_GT(probe.m_Frames[i].first, probe.m_Frames[i - 1].first);
    // Made-up frames throughout, marked as without signal once the input said so.
    EXPECT_EQ(probe.m_Frames.back().second, KV_FRMSTATUS_NO_SIGNAL);
    for (const auto& [frame, status] : probe.m_Frames)
        EXPECT_TRUE(status == KV_FRMSTATUS_LATE || status == KV_FRMSTATUS_NO_SIGNAL) << frame << ": " << status;
}

} // namespace

namespace {

// Bit by bit, as the card lays the symbols out: 10-bit least significant bit first (unit 1)
// or most significant first (unit 3), 8-bit the top eight bits, 16-bit one word each.
std::vector<uint8_t> SimRefPack(const std::vector<uint16_t>& s, uint32_t unit)
{
    std::vector<uint8_t> out;
    if (unit == 0 || unit == 2) {
        for (uint16_t v : s)
            if (unit == 0) {
                out.push_back(uint8_t(v >> 2));
            } else {
                out.push_back(uint8_t(v & 0xFF));
                out.push_back(uint8_t((v >> 8) & 0x3));
            }
        return out;
    }
    out.assign((10 * s.size() + 7) / 8, 0);
    for (size_t i = 0; i < s.size(); ++i)
        for (int b = 0; b < 10; ++b)
            if ((s[i] >> (unit == 1 ? b : 9 - b)) & 1) {
                const size_t at = 10 * i + size_t(b);
                out[at / 8] |= uint8_t(unit == 1 ? 1u << (at % 8) : 0x80u >> (at % 8));
            }
    return out;
}

struct SimChunkCase
{
    const char* m_Name;
    uint32_t m_Type, m_Kind, m_Order, m_Stride;
    int m_Start, m_Count;
};

TEST(SimFrameMemoryTest, ACableFromAnotherPairRunsOnOneClock)
{
    // The input's ticks are the output's, stepped or paced.
    KvSim::SimFrameMemory out(KVAPI_VIDSTD_1080P50, 4), in(KVAPI_VIDSTD_1080P50, 4);
    in.CableFrom(out, 0, 1);
    out.Step(3);
    EXPECT_EQ(in.Counter(), 3);
    in.Step(5);
    EXPECT_EQ(in.Counter(), 3);
    out.m_clockScale = 0.05;
    out.SetPaced(true);
    in.SetPaced(true);
    for (int i = 0; i < 200; ++i) {
        const int64_t a = out.Counter(), b = in.Counter(), c = out.Counter();
        ASSERT_TRUE(a <= b && b <= c) << a << " " << b << " " << c;
    }
}

TEST(SimFrameMemoryTest, PackedSymbolsChangeOnlyWhereWritten)
{
    // Ranges from every place in a group of four symbols (five bytes), against a plain copy of
    // both frames: a write changes its own symbols only, also at the end of frame 0 beside
    // frame 1; ranges past the end are clipped.
    KvSim::SimFrameMemory memory(KVAPI_VIDSTD_625I50, 2);
    ASSERT_TRUE(memory.IsValid());
    const size_t n = memory.SymbolsPerFrame();
    std::vector<uint16_t> want[2] = {memory.Frame(0).Read(), memory.Frame(1).Read()};
    ASSERT_EQ(want[0].size(), n);
    EXPECT_EQ(want[0][0], 0x3FF);  // the first EAV
    uint16_t value = 1;
    const struct
    {
        size_t m_First, m_Count;
    } ranges[] = {{0, 1},  {1, 1},  {2, 3},   {3, 5},      {5, 16},   {6, 23},    {7, 24},
                  {9, 25}, {13, 40}, {101, 999}, {n - 3, 3}, {n - 5, 10}, {n + 2, 4}};
    for (int f = 0; f < 2; ++f)
        for (const auto& r : ranges) {
            SCOPED_TRACE(std::to_string(f) + ": " + std::to_string(r.m_First) + "+" + std::to_string(r.m_Count));
            std::vector<uint16_t> s(r.m_Count);
            for (uint16_t& v : s)
                v = value = uint16_t((value * 37 + 11) & 0x3FF);
            memory.Frame(f).Write(r.m_First, s.data(), s.size());
            for (size_t i = 0; i < s.size() && r.m_First + i < n; ++i)
                want[f][r.m_First + i] = s[i];
            EXPECT_EQ(memory.Frame(0).Read(), want[0]);
            EXPECT_EQ(memory.Frame(1).Read(), want[1]);
        }
    // A fill from inside a group; one symbol keeps its low ten bits.
    memory.Frame(1).Fill(3, 9, 0x2AA);
    std::fill_n(want[1].begin() + 3, 9, uint16_t(0x2AA));
    memory.Frame(1).Set(6, 0xFC01);
    want[1][6] = 0x001;
    EXPECT_EQ(memory.Frame(1)[6], 0x001);
    EXPECT_EQ(memory.Frame(1).Read(), want[1]);
    EXPECT_EQ(memory.Frame(0).Read(), want[0]);
    // Frame numbers wrap onto the slots.
    EXPECT_EQ(memory.Frame(3).Read(), want[1]);
    EXPECT_EQ(memory.Frame(-2).Read(), want[0]);
}

TEST(SimFrameMemoryTest, ChunkTransfersPackUnpackAndPadAsTheCardDoes)
{
    // Random symbols in frame 1 of a 1080i50 memory, read in every unit and layout and
    // compared with a bit-by-bit reference, then written back into frame 2.
    KvSim::SimFrameMemory memory(KVAPI_VIDSTD_1080I50, 4);
    ASSERT_TRUE(memory.IsValid());
    const size_t spl = size_t(memory.SymbolsPerLine());
    const auto& props = memory.Props();
    const size_t eav = size_t(props.GetNumSymsEav()), sav = size_t(props.GetNumSymsSav());
    const size_t hanc = size_t(props.GetNumSymsHanc(false)), video = size_t(props.GetNumSymsVideo());
    uint32_t seed = 7;
    for (size_t i = 0; i < memory.SymbolsPerFrame(); ++i) {
        seed = seed * 1103515245u + 12345u;
        memory.Frame(1).Set(i, uint16_t((seed >> 12) & 0x3FF));
    }
    const std::vector<uint16_t> stored = memory.Frame(1).Read();
    const uint16_t* src = stored.data();
    const std::vector<SimChunkCase> cases = {
        {"whole lines packed", 7, 0, 0, 0xFFFFFFFF, 20, 3},
        {"video with a stride", 2, 0, 0, 6000, 41, 2},
        {"video every other line", 2, 0, 1, 0xFFFFFFFF, 41, 5},
        {"video every fourth symbol group", 2, 0, 2, 0xFFFFFFFF, 41, 8},
        {"HANC with both references", 1, 1, 0, 0, 1, 2},
        {"VANC behind the SAV", 2, 1, 0, 0, 9, 2},
    };
    std::recursive_mutex lock;
    for (const SimChunkCase& c : cases)
        for (uint32_t unit = 0; unit <= 3; ++unit)
            for (const bool partial : {false, true}) {
                SCOPED_TRACE(std::string(c.m_Name) + " unit " + std::to_string(unit) + (partial ? " partial" : ""));
                const bool packed = c.m_Stride == 0xFFFFFFFF || c.m_Kind != 0 || c.m_Type == 1;
                if (unit == 2 && !packed && c.m_Stride < 2 * video)
                    continue;
                // What the card should send: the selected symbols of each line.
                const int step = 1 << c.m_Order;
                std::vector<std::vector<uint16_t>> lines;
                for (int line = c.m_Start; line < c.m_Start + c.m_Count; line += step) {
                    const uint16_t* l = src + size_t(line - 1) * spl;
                    std::vector<uint16_t> s;
                    if (c.m_Type == 7) {
                        s.assign(l, l + spl);
                    } else if (c.m_Type == 1) {
                        s.assign(l, l + eav + hanc + sav);
                    } else if (c.m_Kind != 0) {
                        s.assign(l + eav + hanc, l + spl);
                    } else {
                        for (size_t g = 0; g + 4 <= video; g += 4 * size_t(step))
                            s.insert(s.end(), l + eav + hanc + sav + g, l + eav + hanc + sav + g + 4);
                    }
                    lines.push_back(s);
                }
                std::vector<uint8_t> want;
                if (packed) {
                    std::vector<uint16_t> all;
                    for (const auto& s : lines)
                        all.insert(all.end(), s.begin(), s.end());
                    want = SimRefPack(all, unit);
                } else {
                    for (const auto& s : lines) {
                        std::vector<uint8_t> b = SimRefPack(s, unit);
                        b.resize(c.m_Stride, 0);
                        want.insert(want.end(), b.begin(), b.end());
                    }
                }
                KvWire::KvaDmaChunkRequest request{};
                request.m_head.m_command = KvWire::KvaDmaCmd::ReadChunk;
                request.m_desc.m_word0 = 1;
                request.m_desc.m_word2 = uint32_t(c.m_Start);
                request.m_desc.m_word3 = uint32_t(c.m_Count);
                request.m_desc.m_type = c.m_Type;
                request.m_desc.m_unitCode = uint8_t(unit);
                request.m_desc.m_orderCode = uint8_t(c.m_Order);
                request.m_desc.m_kind = c.m_Kind;
                request.m_desc.m_word9 = c.m_Stride;
                // A partial transfer ends 7 bytes short, inside a symbol of the 10-bit units.
                const size_t n = partial ? want.size() - 7 : want.size();
                std::vector<uint8_t> got(want.size() + 16, 0xEE);
                request.m_cardOffset = uint64_t(uintptr_t(got.data()));
                request.m_length = uint32_t(n);
                uint8_t reply[8] = {};
                lock.lock();
                ASSERT_EQ(memory.Answer(lock, reinterpret_cast<const uint8_t*>(&request), sizeof request, reply,
                                        sizeof reply, 0),
                          0);
                lock.unlock();
                uint32_t moved = 0;
                std::memcpy(&moved, reply, 4);
                EXPECT_EQ(moved, n);
                EXPECT_TRUE(std::equal(want.begin(), want.begin() + std::ptrdiff_t(n), got.begin()));
                EXPECT_EQ(got[n], 0xEE);
                if (step != 1)
                    continue;
                // Back into frame 2: the same symbols land where they came from; of a partial
                // transfer only the whole symbols sent.
                if (c.m_Type == 1 && c.m_Kind == 2)
                    continue;
                memory.Frame(2).Fill(0, memory.SymbolsPerFrame(), uint16_t(0x155));
                request.m_head.m_command = KvWire::KvaDmaCmd::WriteChunk;
                request.m_desc.m_word0 = 2;
                lock.lock();
                ASSERT_EQ(memory.Answer(lock, reinterpret_cast<const uint8_t*>(&request), sizeof request, reply,
                                        sizeof reply, 0),
                          0);
                lock.unlock();
                const size_t first = c.m_Type == 2 ? (c.m_Kind != 0 ? eav + hanc : eav + hanc + sav) : 0;
                const std::vector<uint16_t> back = memory.Frame(2).Read();
                size_t symbolsLeft = packed ? (unit == 0 ? n : unit == 2 ? n / 2 : 8 * n / 10) : SIZE_MAX;
                for (size_t k = 0; k < lines.size(); ++k) {
                    const size_t at = size_t(c.m_Start - 1 + int(k)) * spl + first;
                    size_t whole = lines[k].size();
                    if (packed) {
                        whole = std::min(whole, symbolsLeft);
                        symbolsLeft -= whole;
                    } else if (partial && k + 1 == lines.size()) {
                        const size_t bytes = n - k * c.m_Stride;
                        whole = std::min(whole, unit == 0 ? bytes : unit == 2 ? bytes / 2 : 8 * bytes / 10);
                    }
                    // 8-bit transfers keep the top eight bits.
                    const uint16_t mask = unit == 0 ? 0x3FC : 0x3FF;
                    EXPECT_TRUE(std::equal(src + at, src + at + whole, back.data() + at,
                                           [mask](uint16_t a, uint16_t b) { return (a & mask) == b; }))
                        << "line " << k;
                    if (whole < lines[k].size()) {
                        EXPECT_EQ(back[at + whole], 0x155) << "line " << k;
                    }
                }
            }
}

} // namespace
