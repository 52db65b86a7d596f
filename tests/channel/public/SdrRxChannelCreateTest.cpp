// SDR receive channel creation on new-generation devices: the order of the port checks,
// probing against attaching, and the interface's not-implemented defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Caps/CapabilityTable.h"
#include "Channel/Sdr/SdrRxChannelCreate.h"

using namespace Kvapi;

namespace {

// Runs CreateSdrRxChannel with a factory that supplies a recording channel, and compares the
// result, the logged calls and whether a channel was handed out. The channel is made inside the
// call under test, out of the test's reach, so its log and its scripted answer live at file scope;
// the log also has to outlast the channel to show its deletion. The fixture resets both and
// installs the factory, and the table test sets the answer before each creation.
std::vector<std::string> g_Log;
// Returned by both Attach and ProbePort, so that a row can check that creation passes the
// channel's result on unchanged.
KVAPI_RESULT g_Answer = KVAPI_OK;

// Records Attach and ProbePort; the other operations are not what creation calls.
class RecordingSdrChannel : public IInpChannel2
{
public:
    // Shows when creation drops the channel, which the rows expect after a probe with either
    // result and after a failed attach.
    ~RecordingSdrChannel() override { g_Log.push_back("deleted"); }
    KvCaps GetCaps() override { return {}; }
    // The error in this and the other stubs is one that no row expects, so a stray call whose
    // result is passed on gives a wrong answer.
    KVAPI_RESULT CheckReadSize(const void*, int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT ClearFifo() override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT ClearFlags(int) override { return KVAPI_E_INTERNAL; }
    KvBb2Device* GetDevice() override { return nullptr; }
    bool IsExclusive() override { return false; }
    KVAPI_RESULT GetFifoLoad(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetFlags(int*, int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetIoConfig(IoConfigRecord*, int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetMaxFifoSize(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetRxControl(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetRxMode(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetStatus(int*, int*, int*, int*, int*, int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT GetTsRateBps(int*) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT Attach(KvBb2Device*, int port, bool exclusive) override
    {
        g_Log.push_back("Attach " + std::to_string(port) + " " + std::to_string(exclusive));
        return g_Answer;
    }
    KVAPI_RESULT CheckNotRemoved() override { return KVAPI_OK; }
    KVAPI_RESULT LedControl(int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT Read(uint8_t*, int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT ProbePort(KvBb2Device*, int port) override
    {
        g_Log.push_back("ProbePort " + std::to_string(port));
        return g_Answer;
    }
    KVAPI_RESULT Reset(int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT SetIoConfig(const std::vector<IoConfigRecord>&) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT SetRxControl(int) override { return KVAPI_E_INTERNAL; }
    KVAPI_RESULT SetRxMode(int) override { return KVAPI_E_INTERNAL; }
};

// Joins the single capabilities by OR, so order and duplicates do not matter.
KvCaps CapsOf(std::initializer_list<int> indices)
{
    KvCaps c;
    for (int i : indices)
        c = KvCaps::Or(c, KvCaps::FromIndex(i));
    return c;
}

class SdrRxChannelCreateTest : public ::testing::Test
{
protected:
    SdrRxChannelCreateTest()
    {
        g_Log.clear();
        g_Answer = KVAPI_OK;
        SetSdrRxChannelFactory([] { return std::make_unique<RecordingSdrChannel>(); });
    }
    // Takes the recording factory out again, so tests outside this fixture do not get recording
    // channels.
    ~SdrRxChannelCreateTest() override { SetSdrRxChannelFactory(nullptr); }
};

} // namespace

// Each row fails at one check or gets through to the channel, and an empty log proves that no
// channel was made and no direction read. A port with both input and output has its direction read
// only when probing; attaching succeeds even with the direction at output. An IP port passes the
// probe without any channel.
TEST_F(SdrRxChannelCreateTest, ChecksInOrderThenProbesOrAttaches)
{
    const struct
    {
        const char* m_Name;
        // The arrays behind these lists live as long as the table they initialise; a row copied
        // elsewhere would not extend them.
        std::initializer_list<int> m_Caps;
        bool m_Exclusive, m_Probe;
        int m_IoDir;  ///< what the IO-direction read answers (-1: the read fails)
        KVAPI_RESULT m_Answer;
        KVAPI_RESULT m_Want;
        std::vector<std::string> m_Log;
        // True only for a successful attach; a successful probe reports its result and leaves the
        // pointer null.
        bool m_Kept;
    } cases[] = {
        {"ip shared", {CAP_IP, CAP_DEMOD}, false, true, 0, KVAPI_OK, KVAPI_E_EXCL_MANDATORY, {}, false},
        {"no input", {CAP_OUTPUT, CAP_DEMOD}, true, false, 0, KVAPI_OK, KVAPI_E_NO_KV_INPUT, {}, false},
        {"ip probe", {CAP_IP}, true, true, 0, KVAPI_OK, KVAPI_OK, {}, false},
        {"bidir output probe", {CAP_INPUT, CAP_OUTPUT, CAP_DEMOD}, true, true, IOCONFIG_OUTPUT,
         KVAPI_OK, KVAPI_E_NO_KV_INPUT, {"read"}, false},
        {"bidir read fails", {CAP_INPUT, CAP_OUTPUT, CAP_DEMOD}, true, true, -1, KVAPI_OK,
         KVAPI_E_NOT_FOUND, {"read"}, false},
        {"bidir attach reads nothing", {CAP_INPUT, CAP_OUTPUT, CAP_DEMOD}, true, false,
         IOCONFIG_OUTPUT, KVAPI_OK, KVAPI_OK, {"Attach 3 1"}, true},
        {"no demod", {CAP_INPUT}, true, false, 0, KVAPI_OK, KVAPI_E_NOT_SUPPORTED, {}, false},
        {"probe", {CAP_INPUT, CAP_DEMOD}, false, true, 0, KVAPI_E_IN_USE, KVAPI_E_IN_USE,
         {"ProbePort 3", "deleted"}, false},
        {"probe ok", {CAP_INPUT, CAP_DEMOD}, false, true, 0, KVAPI_OK, KVAPI_OK,
         {"ProbePort 3", "deleted"}, false},
        {"attach fails", {CAP_INPUT, CAP_DEMOD}, false, false, 0, KVAPI_E_INIT_ERROR,
         KVAPI_E_INIT_ERROR, {"Attach 3 0", "deleted"}, false},
        {"attach", {CAP_INPUT, CAP_DEMOD}, false, false, 0, KVAPI_OK, KVAPI_OK, {"Attach 3 0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_Name);
        // Also removes the "deleted" entry of a kept channel, which is destroyed at the end of its
        // pass, after the log was compared.
        g_Log.clear();
        g_Answer = c.m_Answer;
        std::unique_ptr<IInpChannel2> ch;
        // Stands for the device's configuration read, which lets the device pointer be null. The
        // request must name port 3 and the direction group, and a failed read leaves the value
        // alone.
        const auto read = [&](IoConfigRecord& rec) {
            g_Log.push_back("read");
            EXPECT_EQ(rec.m_Port, 3);
            EXPECT_EQ(rec.m_Group, IOCONFIG_IODIR);
            if (c.m_IoDir < 0)
                return KVAPI_E_NOT_FOUND;
            rec.m_Value = c.m_IoDir;
            return KVAPI_OK;
        };
        EXPECT_EQ(CreateSdrRxChannel(nullptr, 3, CapsOf(c.m_Caps), read, c.m_Exclusive, c.m_Probe,
                                     &ch),
                  c.m_Want);
        EXPECT_EQ(g_Log, c.m_Log);
        EXPECT_EQ(ch != nullptr, c.m_Kept);
    }
}

TEST_F(SdrRxChannelCreateTest, PendingReceiverAndInterfaceDefaultsAreNotImplemented)
{
    // Without the factory, creation would turn to the installed creator, so that one is removed
    // too.
    SetSdrRxChannelFactory(nullptr);
    // Every program keeps the demodulator channels' receiver in place.
    const SdrRxChannelCreator installed = InstallSdrRxChannelCreator(nullptr);
    // An expectation that does not stop the test, so the creator is put back below even if this
    // fails.
    EXPECT_NE(installed, nullptr);
    std::unique_ptr<IInpChannel2> ch;
    const auto read = [](IoConfigRecord&) { return KVAPI_OK; };
    // These capabilities pass every port check, so the error can only come from having nothing
    // that makes a channel.
    EXPECT_EQ(CreateSdrRxChannel(nullptr, 1, CapsOf({CAP_INPUT, CAP_DEMOD}), read, true, false, &ch),
              KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(CreateSdrRxChannel(nullptr, 1, CapsOf({CAP_INPUT, CAP_DEMOD}), read, true, true, &ch),
              KVAPI_E_NOT_IMPLEMENTED);
    // The form without capabilities and read function needs a real device, so null is refused as
    // an argument.
    EXPECT_EQ(CreateSdrRxChannel(nullptr, 1, true, false, &ch), KVAPI_E_INVALID_ARG);
    // The creator is shared by the whole program, and later tests rely on finding it.
    InstallSdrRxChannelCreator(installed);

    // The class does not override the operations called below, so the interface's own defaults
    // answer.
    RecordingSdrChannel r;
    int a = 0, b = 0;
    int64_t n = 0;
    bool flag = false;
    uint32_t w[2] = {};
    // Wrapping the calls gives different signatures one type, so a single loop checks them; the
    // printed index tells which one failed.
    const std::function<KVAPI_RESULT()> defaults[] = {
        [&] { return r.DetectIoStd(&a, &b); },
        [&] { return r.CheckSdiFrame(w, 0, &a, &flag); },
        [&] { return r.GetSdiFrameSize(w, &a, &flag); },
        [&] { return r.GetReceiveByteCount(&n); },
        [&] { return r.PolarityControl(1); },
        [&] { return r.SetFifoSize(1); },
        [&] { return r.CancelScan(); },
        [&] { return r.QueryDemodState(&a); },
        [&] { return r.GetTunerFrequency(&n); },
        [&] { return r.LnbEnable(true); },
        [&] { return r.LnbSetVoltage(1); },
        [&] { return r.SetAntPower(1); },
        [&] { return r.SetTunerFrequency(1); },
        [&] { return r.SetStreamOption(1, 2); },
        [&] { return r.Tune(1, nullptr); },
    };
    for (size_t i = 0; i < std::size(defaults); ++i)
        EXPECT_EQ(defaults[i](), KVAPI_E_NOT_IMPLEMENTED) << i;
}
