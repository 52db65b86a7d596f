// The HAL base's demodulation operations: one request of its service client each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DemodServiceStandIn.h"
#include "RecordingDemodSvc.h"
#include "support/TestHal.h"

using Kvapi::KvHal;
using Call = RecordingDemodSvc;

namespace {

struct HalWithClient
{
    HalWithClient()
    {
        auto client = std::make_unique<RecordingDemodSvc>();
        m_Client = client.get();
        m_Hal = std::make_unique<TestHal>(std::move(client));
    }
    RecordingDemodSvc* m_Client;
    std::unique_ptr<TestHal> m_Hal;
};

void Progress(const void*, void*) {}

} // namespace

TEST(KvHalDemodSvcTest, EachOperationForwardsItsArgumentsAndResult)
{
    int a = 0, b = 0, c = 0, d = 0;
    int64_t hz = 0;
    void* user = &hz;
    const uint8_t message[3] = {1, 2, 3};
    Kvapi::KvConstelPoint* points = reinterpret_cast<Kvapi::KvConstelPoint*>(&a);
    Kvapi::KvDemodPars* pars = reinterpret_cast<Kvapi::KvDemodPars*>(&b);
    Kvapi::KvStatistic* stats = reinterpret_cast<Kvapi::KvStatistic*>(&c);
    Kvapi::LnbStatus* lnb = reinterpret_cast<Kvapi::LnbStatus*>(&d);
    Kvapi::KvDemodSvcConfig config;
    const Kvapi::KvDvbC2StreamSel c2{};
    const Kvapi::KvDvbT2StreamSel t2{};
    const struct
    {
        std::function<KVAPI_RESULT(KvHal&)> m_Op;
        std::string m_Request;
    } cases[] = {
        {[](KvHal& h) { return h.DemodSvcCommand34(7); }, Call::Call("SetDemodOption", 7)},
        {[&](KvHal& h) { return h.GetSpectrum(&Progress, user, 3, 100, 200, 5); },
         Call::Call("SpectrumScan", &Progress, user, 3, 5, 100, 200)},
        {[](KvHal& h) { return h.DemodSvcCommand51(); }, Call::Call("CancelBlindScan")},
        {[&](KvHal& h) { return h.StartBlindScan(&Progress, user, *pars, 8, 100, 200); },
         Call::Call("BlindScan", &Progress, user, pars, 8, 100, 200)},
        {[&](KvHal& h) { return h.GetConstellationPoints(2, 64, points); },
         Call::Call("GetConstellationPoints", 64, points, 2)},
        {[&](KvHal& h) { return h.GetDemodControl(&a, &b, &c, &d); },
         Call::Call("GetDemodControl", &a, &b, &c, &d)},
        {[&](KvHal& h) { return h.GetDemodPars(pars); }, Call::Call("GetDemodPars", pars)},
        {[](KvHal& h) { return h.SetDemodControl(1, 2, 3, 4); },
         Call::Call("SetDemodControl", 1, 2, 3, 4)},
        {[&](KvHal& h) { return h.SetDemodPars(*pars); }, Call::Call("SetDemodPars", pars)},
        {[](KvHal& h) { return h.DemodSvcQuery20(-3); }, Call::Call("SetEqualiserSetting", -3)},
        {[](KvHal& h) { return h.SetErrorStatMode(2); }, Call::Call("SetErrorStatMode", 2, 0)},
        {[&](KvHal& h) { return h.GetStatistics(5, stats); },
         Call::Call("GetStatistics", 5, stats)},
        {[&](KvHal& h) { return h.GetSupportedStatistics(&a, stats); },
         Call::Call("GetSupportedStatistics", &a, stats)},
        {[](KvHal& h) { return h.LnbSendBurst(1); }, Call::Call("LnbSendBurst", 1)},
        {[&](KvHal& h) { return h.LnbSendDiseqcMsg(message, 3); },
         Call::Call("LnbSendDiseqcMsg", &message[0], 3u, static_cast<uint8_t*>(nullptr), 0)},
        {[](KvHal& h) { return h.LnbEnable(1); }, Call::Call("LnbEnable", true, 0)},
        {[&](KvHal& h) { return h.GetLnbStatus(lnb); }, Call::Call("LnbGetStatus", lnb)},
        {[](KvHal& h) { return h.LnbEnableTone(0); }, Call::Call("LnbEnableTone", 0)},
        {[](KvHal& h) { return h.LnbSetVoltage(18); }, Call::Call("LnbSetVoltage", 18)},
        {[&](KvHal& h) { return h.GetDemodServiceVersion(&a, &b, &c, &d); },
         Call::Call("GetServiceVersion", &a, &b, &c, &d)},
        {[&](KvHal& h) { return h.StartSpectrumScan(&Progress, user, 2, 10, 20, 1); },
         Call::Call("SpectrumScan", &Progress, user, 2, 1, 10, 20)},
        {[](KvHal& h) { return h.DemodSvcCommand53(); }, Call::Call("CancelSpectrumScan")},
        {[&](KvHal& h) { return h.GetDemodSvcConfig(&config); }, Call::Call("GetParameterBlock", &config)},
        {[&](KvHal& h) { return h.SetDemodSvcConfig(&config); }, Call::Call("SetParameterBlock", &config)},
        {[&](KvHal& h) { return h.GetTunerFrequency(&hz); }, Call::Call("GetTunerFrequency", &hz, -1)},
        {[](KvHal& h) { return h.SetTunerFrequency(474000000, -1); },
         Call::Call("SetTunerFrequency", int64_t(474000000), -1)},
        {[](KvHal& h) { return h.Tune(5000000000, 3, 4, 5, 6); },
         Call::Call("Tune", uint64_t(5000000000), 3, 4, 5, 6)},
        {[&](KvHal& h) { return h.TuneWithPars(8, *pars); }, Call::Call("Tune", 8, pars)},
        {[](KvHal& h) { return h.DemodSvcCommand47(1); }, Call::Call("SetModeSwitch", 1)},
        {[](KvHal& h) { return h.SetServiceFlag(true); }, Call::Call("SetEnable", true)},
        {[&](KvHal& h) { return h.SetDvbC2PlpSelection(c2); }, Call::Call("SetC2Selection", &c2)},
        {[&](KvHal& h) { return h.SetDvbT2PlpSelection(t2); }, Call::Call("SetT2Selection", &t2)},
    };
    ASSERT_EQ(std::size(cases), 32u);
    KVAPI_RESULT result = KVAPI_E_NO_LOCK;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Request);
        HalWithClient x;
        x.m_Client->m_Result = result;
        EXPECT_EQ(c.m_Op(*x.m_Hal), result);
        EXPECT_EQ(x.m_Client->m_Calls, std::vector<std::string>{c.m_Request});
        EXPECT_TRUE(x.m_Hal->m_Log.empty());
        result = result == KVAPI_E_NO_LOCK ? KVAPI_OK_PENDING : KVAPI_E_NO_LOCK;
    }
}

// Operations the client has no request for reach no client at all.
TEST(KvHalDemodSvcTest, OperationsWithoutARequestAnswerNotSupported)
{
    std::vector<int32_t> list = {5};
    const std::function<KVAPI_RESULT(KvHal&)> ops[] = {
        [](KvHal& h) { return h.RegisterDemodEvents(1, 0x123456789); },
        [&](KvHal& h) { return h.DemodSvcListQuery37(&list); },
        [&](KvHal& h) { return h.DemodSvcListQuery38(&list); },
        [](KvHal& h) { return h.DemodSvcQuery32(9); },
    };
    for (const auto& op : ops) {
        HalWithClient x;
        EXPECT_EQ(op(*x.m_Hal), KVAPI_E_NOT_SUPPORTED);
        EXPECT_TRUE(x.m_Client->m_Calls.empty());
    }
    EXPECT_EQ(list, std::vector<int32_t>{5});
}

// The HAL's list forms carry the one selection the client reads; an error leaves the
// list as it was.
TEST(KvHalDemodSvcTest, SelectionListsHoldTheClientsSelection)
{
    for (const KVAPI_RESULT result : {KVAPI_OK, KVAPI_E_NO_LOCK}) {
        HalWithClient x;
        x.m_Client->m_Result = result;
        std::vector<Kvapi::KvDvbC2StreamSel> c2(3);
        std::vector<Kvapi::KvDvbT2StreamSel> t2(2);
        EXPECT_EQ(x.m_Hal->GetC2PlpSelection(&c2), result);
        EXPECT_EQ(x.m_Hal->GetT2PlpSelection(&t2), result);
        EXPECT_EQ(c2.size(), result == KVAPI_OK ? 1u : 3u);
        EXPECT_EQ(t2.size(), result == KVAPI_OK ? 1u : 2u);
        ASSERT_EQ(x.m_Client->m_Calls.size(), 2u);
        EXPECT_EQ(x.m_Client->m_Calls[0].rfind("GetC2Selection ", 0), 0u);
        EXPECT_EQ(x.m_Client->m_Calls[1].rfind("GetT2Selection ", 0), 0u);
    }
}

TEST(KvHalDemodSvcTest, ConnectAttachesThenChecksTheServiceVersion)
{
    const std::string attach = Call::Call("Attach", int64_t(5086200015), 2, 940);
    const struct
    {
        const char* m_Name;
        std::vector<std::string> m_FailOn;
        int m_Version[4];
        KVAPI_RESULT m_Result;
        size_t m_Calls;
    } cases[] = {
        {"attach fails", {"Attach"}, {5, 1, 3, 0}, KVAPI_E_NO_LOCK, 1},
        {"version fails", {"GetServiceVersion"}, {5, 1, 3, 0}, KVAPI_E_NO_LOCK, 2},
        {"check fails", {"CheckServiceVersion"}, {5, 1, 3, 0}, KVAPI_E_NO_LOCK, 3},
        {"all pass", {"none"}, {6, 0, 0, 17}, KVAPI_OK, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        HalWithClient x;
        x.m_Client->m_Result = KVAPI_E_NO_LOCK;
        x.m_Client->m_FailOn = c.m_FailOn;
        std::copy(std::begin(c.m_Version), std::end(c.m_Version), x.m_Client->m_Version);
        EXPECT_EQ(x.m_Hal->ConnectDemodService(5086200015, 2, 940), c.m_Result);
        const std::vector<std::string>& calls = x.m_Client->m_Calls;
        ASSERT_EQ(calls.size(), c.m_Calls);
        EXPECT_EQ(calls[0], attach);
        if (c.m_Calls > 1) {
            EXPECT_EQ(calls[1].rfind("GetServiceVersion ", 0), 0u) << calls[1];
        }
        if (c.m_Calls > 2) {
            EXPECT_EQ(calls[2], Call::Call("CheckServiceVersion", c.m_Version[0],
                                           c.m_Version[1], c.m_Version[2], c.m_Version[3]));
        }
    }
}

TEST(KvHalDemodSvcTest, ConnectChecksZerosWhenTheServiceGivesNoNumbers)
{
    // A version request that succeeds without writing leaves the four numbers at 0.
    class SilentVersion : public RecordingDemodSvc
    {
    public:
        KVAPI_RESULT GetServiceVersion(int*, int*, int*, int*) override { return KVAPI_OK; }
    };
    auto client = std::make_unique<SilentVersion>();
    RecordingDemodSvc* seen = client.get();
    TestHal hal(std::move(client));
    EXPECT_EQ(hal.ConnectDemodService(1, 0, 0), KVAPI_OK);
    ASSERT_EQ(seen->m_Calls.size(), 2u);
    EXPECT_EQ(seen->m_Calls[1], Call::Call("CheckServiceVersion", 0, 0, 0, 0));
}

TEST(KvHalDemodSvcTest, NoExceptionLeavesAForward)
{
    HalWithClient x;
    x.m_Client->m_ThrowBadAlloc = true;
    EXPECT_EQ(x.m_Hal->DemodSvcCommand34(1), KVAPI_E_OUT_OF_MEM);
    EXPECT_EQ(x.m_Hal->ConnectDemodService(1, 0, 0), KVAPI_E_OUT_OF_MEM);

    class Throwing : public RecordingDemodSvc
    {
    public:
        KVAPI_RESULT CancelBlindScan() override { throw std::runtime_error("broken"); }
    };
    TestHal hal(std::make_unique<Throwing>());
    EXPECT_EQ(hal.DemodSvcCommand51(), KVAPI_E_INTERNAL);
}

TEST(KvHalDemodSvcTest, TheLibrarysClientReachesTheService)
{
    char dir[] = "/tmp/kvhalsvcXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("KVAPI_PIPES_PATH", (std::string(dir) + "/").c_str(), 1);
    {
        TestHal noService; // owns the library's own client
        EXPECT_EQ(noService.ConnectDemodService(5086200015, 0, 940), KVAPI_E_CONNECT_TO_SERVICE);

        KvSim::DemodServiceStandIn service;
        ASSERT_TRUE(service.Start());
        service.SetVersion(5, 1, 2, 77); // too old for the gate
        TestHal old;
        EXPECT_EQ(old.ConnectDemodService(5086200015, 0, 940), KVAPI_E_SERVICE_INCOMP);

        service.SetVersion(5, 4, 0, 1);
        TestHal hal;
        EXPECT_EQ(hal.ConnectDemodService(5086200015, 1, 940), KVAPI_OK);
        int major = -1, minor = -1, patch = -1, build = -1;
        EXPECT_EQ(hal.GetDemodServiceVersion(&major, &minor, &patch, &build), KVAPI_OK);
        EXPECT_EQ(std::vector<int>({major, minor, patch, build}), std::vector<int>({5, 4, 0, 1}));
        EXPECT_EQ(hal.DemodSvcCommand34(1), KVAPI_OK);
        EXPECT_EQ(hal.Tune(5'000'000'000, 8, 1, 2, 3), KVAPI_OK);
        // Forwards of each wire shape: text requests and replies, the parameter block,
        // DiSEqC without an answer, the selection list of one.
        EXPECT_EQ(hal.SetTunerFrequency(4'500'000'001, 2), KVAPI_OK);
        int64_t hz = 0;
        EXPECT_EQ(hal.GetTunerFrequency(&hz), KVAPI_OK);
        EXPECT_EQ(hz, 4'500'000'001);
        Kvapi::KvDemodSvcConfig config;
        config.m_Words[8] = 9;
        EXPECT_EQ(hal.SetDemodSvcConfig(&config), KVAPI_OK);
        Kvapi::KvDemodSvcConfig read;
        EXPECT_EQ(hal.GetDemodSvcConfig(&read), KVAPI_OK);
        EXPECT_EQ(read.m_Words[8], 9);
        const uint8_t diseqc[3] = {0xE0, 0x10, 0x38};
        EXPECT_EQ(hal.LnbSendDiseqcMsg(diseqc, 3), KVAPI_OK);
        EXPECT_EQ(hal.SetDvbC2PlpSelection(Kvapi::KvDvbC2StreamSel{1, 2, 3}), KVAPI_OK);
        std::vector<Kvapi::KvDvbC2StreamSel> c2;
        EXPECT_EQ(hal.GetC2PlpSelection(&c2), KVAPI_OK);
        ASSERT_EQ(c2.size(), 1u);
        EXPECT_EQ(c2[0].m_PlpId, 2);
        EXPECT_EQ(hal.SetErrorStatMode(3), KVAPI_OK);
        EXPECT_EQ(hal.LnbEnable(1), KVAPI_OK);
        EXPECT_EQ(hal.DemodSvcQuery20(-4), KVAPI_OK);

        // Everything landed on the HAL's own port (index 1), not on the refused one's.
        const auto port = service.State({5086200015, 2});
        ASSERT_TRUE(port.has_value());
        EXPECT_EQ(port->option, 1);
        EXPECT_EQ(port->tunedHz, 5'000'000'000u);
        EXPECT_EQ(port->control[0], 8);
        EXPECT_EQ(port->tunerId, 2);
        EXPECT_EQ(port->lastDiseqc, std::vector<uint8_t>(diseqc, diseqc + 3));
        EXPECT_EQ(std::vector<int32_t>(port->errorStat, port->errorStat + 2), (std::vector<int32_t>{3, 0}));
        EXPECT_EQ(port->lnbEnable, 1);
        EXPECT_EQ(port->lnbPower, 0);
        EXPECT_EQ(port->equaliser, -4);
        const auto other = service.State({5086200015, 1});
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->tunedHz, 0u);
    }
    unsetenv("KVAPI_PIPES_PATH");
    std::filesystem::remove_all(dir);
}
