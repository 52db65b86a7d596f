// The AV input status and AV output objects: port checks, the back end each creates, the
// status presets and the down-scale flag, forwarding, and the usage guard.
#include <gtest/gtest.h>

#include <thread>

#include "Channel/Sdi/AvInputStatus.h"
#include "Channel/Sdi/AvOutput.h"
#include "KvAvInputStatus.h"
#include "KvAvOutput.h"
#include "PublicChannelFixture.h"
#include "Xp/Base/XpFunctions.h"

using namespace Kvapi;

namespace {

// Back end that logs its calls in the shared Recording and answers with results set there, so a
// test sees what KvAvInputStatus asked for and in which order. Its base gets port 0 whatever was
// requested; the requested port shows in the factory's "create" entry.
class RecordingAvInput : public AvInputStatus
{
public:
    explicit RecordingAvInput(Recording& rec) : AvInputStatus(0), m_Rec(rec) {}
    // Makes visible when the owner lets go of the back end, after a failed attach or at the end of
    // a blocked destructor.
    ~RecordingAvInput() override { m_Rec.m_Calls.push_back("deleted"); }
    // Answered from m_Attach and not logged, so an attach failure is set apart from the result of
    // later calls.
    KVAPI_RESULT Attach(Device*) override { return m_Rec.m_Attach; }
    KVAPI_RESULT GetVidStdInfo(KvAvInputStatusRecord& r, bool downscale) override
    {
        // Copied on entry, so a test can check the presets KvAvInputStatus put into the record
        // before the call.
        m_Seen = r;
        return m_Rec.Log("GetVidStdInfo" + Args({downscale}));
    }
    KVAPI_RESULT GetAvList(std::vector<int32_t>& v) override
    {
        v.assign(3, 9);
        return m_Rec.Log("GetAvList");
    }
    KVAPI_RESULT GetAudioMetadata(std::vector<KvAudioMetadata>& r) override
    {
        r.resize(2);
        return m_Rec.Log("GetAudioMetadata");
    }
    using AvInputStatus::GetIoConfig;
    KVAPI_RESULT GetIoConfig(int group, int& value, int& subValue, int64_t&, int64_t&) override
    {
        value = m_Rec.m_Value;
        subValue = -1;
        return m_Rec.Log("GetIoConfig" + Args({group}));
    }
    KvAvInputStatusRecord m_Seen;

private:
    Recording& m_Rec;
};

// Output counterpart of RecordingAvInput. The getters fill their outputs even when the logged
// result is an error, so a test can check values and result of the same call.
class RecordingAvOutput : public AvOutput
{
public:
    RecordingAvOutput(int port, Recording& rec) : AvOutput(port), m_Rec(rec) {}
    KVAPI_RESULT Attach(Device*, bool exclusive) override
    {
        // m_Port is logged as the factory passed it, which shows the public port 1 arriving here
        // as 0.
        m_Rec.m_Calls.push_back("Attach" + Args({m_Port, exclusive}));
        return m_Rec.m_Attach;
    }
    KVAPI_RESULT SetAvByte6(uint8_t v) override { return m_Rec.Log("SetAvByte6" + Args({v})); }
    KVAPI_RESULT SetAvByte7(uint8_t v) override { return m_Rec.Log("SetAvByte7" + Args({v})); }
    KVAPI_RESULT SetAvByte5(uint8_t v) override { return m_Rec.Log("SetAvByte5" + Args({v})); }
    KVAPI_RESULT GetAvStatus(HdmiStatusRecord& s) override
    {
        s.m_VidStd = 61;
        return m_Rec.Log("GetAvStatus");
    }
    KVAPI_RESULT SetAvValue(int32_t v) override { return m_Rec.Log("SetAvValue" + Args({v})); }
    KVAPI_RESULT SetAvPair(int32_t a, int32_t b) override { return m_Rec.Log("SetAvPair" + Args({a, b})); }
    KVAPI_RESULT GetAvPair(int32_t& a, int32_t& b) override
    {
        a = 1;
        b = 2;
        return m_Rec.Log("GetAvPair");
    }
    KVAPI_RESULT SetAvTriple(int32_t a, int32_t b, int32_t c) override
    {
        return m_Rec.Log("SetAvTriple" + Args({a, b, c}));
    }
    KVAPI_RESULT GetAvTriple(int32_t& a, int32_t& b, int32_t& c) override
    {
        a = 3;
        b = 4;
        c = 5;
        return m_Rec.Log("GetAvTriple");
    }

private:
    Recording& m_Rec;
};

class KvAvTest : public PublicChannelTest
{
protected:
    KvAvTest()
    {
        SetAvInputStatusFactory([this](bool core, int port) {
            m_Rec.m_Calls.push_back("create" + Args({core, port}));
            auto impl = std::make_unique<RecordingAvInput>(m_Rec);
            // Taken before ownership moves to the caller; it dangles once the status object drops
            // its back end, so use it only while that object is attached.
            m_Input = impl.get();
            return std::unique_ptr<AvInputStatus>(std::move(impl));
        });
        SetAvOutputFactory([this](int port) {
            return std::make_unique<RecordingAvOutput>(port, m_Rec);
        });
    }
    ~KvAvTest() override
    {
        // Both factories capture this, so they must not stay installed once the fixture is gone.
        SetAvInputStatusFactory(nullptr);
        SetAvOutputFactory(nullptr);
    }
    RecordingAvInput* m_Input = nullptr;
};

TEST_F(KvAvTest, InputStatusAttachChecksThePort)
{
    // Public ports count from 1, so 0 and 2 are refused here. An empty call list means the port
    // was turned down before a back end was created; when the back end's own attach fails, it is
    // created and then deleted.
    const struct { std::initializer_list<int> caps; int port; KVAPI_RESULT attach, want; std::vector<std::string> calls; } cases[] = {
        {{CAP_INPUT, CAP_HDMI}, 0, KVAPI_OK, KVAPI_E_NO_SUCH_PORT, {}},
        {{CAP_INPUT, CAP_HDMI}, 2, KVAPI_OK, KVAPI_E_NO_SUCH_PORT, {}},
        {{CAP_OUTPUT, CAP_HDMI}, 1, KVAPI_OK, KVAPI_E_NOT_SUPPORTED, {}},
        {{CAP_INPUT, CAP_SDI}, 1, KVAPI_OK, KVAPI_E_NOT_SUPPORTED, {}},
        {{CAP_INTINPUT, CAP_MATRIX2}, 1, KVAPI_OK, KVAPI_OK, {"create 0 0"}},
        {{CAP_INPUT, CAP_SDIRX}, 1, KVAPI_OK_FAILSAFE, KVAPI_OK_FAILSAFE, {"create 0 0"}},
        {{CAP_INPUT, CAP_HDMI}, 1, KVAPI_E_IN_USE, KVAPI_E_IN_USE, {"create 0 0", "deleted"}},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        // Keeps the capabilities of the previous case from deciding this one.
        m_Board->m_Props.clear();
        m_Board->m_IoConfig.clear();
        Card(c.caps);
        // Also drops the "deleted" entry that the previous status object logged when it went out
        // of scope.
        m_Rec.m_Calls.clear();
        m_Rec.m_Attach = c.attach;
        KvAvInputStatus status;
        EXPECT_EQ(status.Attach(&m_KvDevice, c.port), c.want);
        EXPECT_EQ(m_Rec.Take(), c.calls);
        // KVAPI_OK_FAILSAFE counts as success, so the object is attached and refuses a second
        // attach. After a failure it must be left unattached.
        if (!KvapiFailed(c.want))
            EXPECT_EQ(status.Attach(&m_KvDevice, c.port), KVAPI_E_ATTACHED);
        else
            EXPECT_EQ(status.Detach(), KVAPI_E_NOT_ATTACHED);
    }
    KvAvInputStatus status;
    EXPECT_EQ(status.Attach(nullptr, 1), KVAPI_E_DEVICE);
}

TEST_F(KvAvTest, StatusPresetsAndTheDownscaleFlag)
{
    KvAvInputStatusRecord record;
    {
        Card({CAP_INPUT, CAP_HDMI});
        KvAvInputStatus status;
        EXPECT_EQ(status.GetStatus(record), KVAPI_E_NOT_ATTACHED);
        ASSERT_EQ(status.Attach(&m_KvDevice, 1), KVAPI_OK);
        m_Rec.Take();
        // 77 is not among the presets, so a value the caller left in the record would show up in
        // the comparison below.
        std::fill(std::begin(record.m_Values), std::end(record.m_Values), 77);
        EXPECT_EQ(status.GetStatus(record), KVAPI_OK);
        // Without the capability the IO configuration is never read.
        EXPECT_EQ(m_Rec.Take(), std::vector<std::string>{"GetVidStdInfo 0"});
        const int32_t preset[10] = {-1, 0, -1, -1, 0, 0, 0, -1, 0, -1};
        EXPECT_TRUE(std::equal(std::begin(preset), std::end(preset), m_Input->m_Seen.m_Values));
        std::vector<int32_t> detail;
        std::vector<KvAudioMetadata> records;
        EXPECT_EQ(status.GetDetailStatus(detail), KVAPI_OK);
        EXPECT_EQ(detail.size(), 3u);
        EXPECT_EQ(status.GetStatusRecords(records), KVAPI_OK);
        EXPECT_EQ(records.size(), 2u);
        m_Rec.Take();
    }
    m_Board->m_Props.clear();
    Card({CAP_INPUT, CAP_HDMI, CAP_SCALE_12GTO3G});
    KvAvInputStatus status;
    ASSERT_EQ(status.Attach(&m_KvDevice, 1), KVAPI_OK);
    // Drops both the "deleted" of the status object from the block above and the "create" of this
    // one.
    m_Rec.Take();
    // With the capability, group 2 is read first and the flag is 1 only if the value equals
    // IOCONFIG_SCALE_12GTO3G. If that read fails, its error is returned and the video standard is
    // not queried.
    const struct { int value; KVAPI_RESULT result; std::vector<std::string> calls; } cases[] = {
        {IOCONFIG_SCALE_12GTO3G, KVAPI_OK, {"GetIoConfig 2", "GetVidStdInfo 1"}},
        {IOCONFIG_SCALE_12GTO3G + 1, KVAPI_OK, {"GetIoConfig 2", "GetVidStdInfo 0"}},
        {IOCONFIG_SCALE_12GTO3G, KVAPI_E_BUSY, {"GetIoConfig 2"}},
    };
    for (const auto& c : cases) {
        m_Rec.m_Value = c.value;
        m_Rec.m_Result = c.result;
        EXPECT_EQ(status.GetStatus(record), c.result);
        EXPECT_EQ(m_Rec.Take(), c.calls);
    }
}

TEST_F(KvAvTest, OutputAttachAndForwarding)
{
    // Monitor and HDMI capability are both needed; either one alone is refused.
    const struct { std::initializer_list<int> caps; KVAPI_RESULT want; } cases[] = {
        {{CAP_MONITOR, CAP_SDI}, KVAPI_E_NOT_SUPPORTED},
        {{CAP_INPUT, CAP_HDMI}, KVAPI_E_NOT_SUPPORTED},
        {{CAP_MONITOR, CAP_HDMI}, KVAPI_OK},
    };
    for (const auto& c : cases) {
        m_Board->m_Props.clear();
        Card(c.caps, IOCONFIG_OUTPUT);
        KvAvOutput output;
        EXPECT_EQ(output.Attach(&m_KvDevice, 1, true), c.want);
    }
    m_Rec.Take();
    KvAvOutput output;
    int32_t a = 0, b = 0;
    HdmiStatusRecord status;
    EXPECT_EQ(output.SetControlA(1), KVAPI_E_NOT_ATTACHED);
    EXPECT_EQ(output.GetOutputTriple(a, b), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(output.Attach(&m_KvDevice, 1, false), KVAPI_OK);
    // Set after the attach, so that the error returned by each call below can only come from the
    // back end.
    m_Rec.m_Result = KVAPI_E_BUSY;
    EXPECT_EQ(output.SetControlA(1), KVAPI_E_BUSY);
    EXPECT_EQ(output.SetControlB(2), KVAPI_E_BUSY);
    EXPECT_EQ(output.SetControlC(3), KVAPI_E_BUSY);
    EXPECT_EQ(output.GetOutputStatus(status), KVAPI_E_BUSY);
    EXPECT_EQ(output.SetOutputValue(4), KVAPI_E_BUSY);
    EXPECT_EQ(output.SetOutputPair(5, 6), KVAPI_E_BUSY);
    EXPECT_EQ(output.GetOutputPair(a, b), KVAPI_E_BUSY);
    // The public triple has two values: the setter passes 0 as the third, and the getter drops the
    // third one, 5.
    EXPECT_EQ(output.SetOutputTriple(7, 8), KVAPI_E_BUSY);
    EXPECT_EQ(output.GetOutputTriple(a, b), KVAPI_E_BUSY);
    // The pair getter wrote 1 and 2 before; 3 and 4 show that the triple getter ran last and
    // passed its values out despite the error.
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(status.m_VidStd, 61);
    EXPECT_EQ(m_Rec.Take(), (std::vector<std::string>{
                                "Attach 0 0", "SetAvByte6 1", "SetAvByte7 2", "SetAvByte5 3",
                                "GetAvStatus", "SetAvValue 4", "SetAvPair 5 6", "GetAvPair",
                                "SetAvTriple 7 8 0", "GetAvTriple"}));
}

TEST_F(KvAvTest, DetachWaitsForUsersAndTheDestructorOutwaitsATimedOutDetach)
{
    Card({CAP_INPUT, CAP_HDMI});
    auto* status = new KvAvInputStatus;
    ASSERT_EQ(status->Attach(&m_KvDevice, 1), KVAPI_OK);
    // From here the test counts as a user of the object, so Detach runs into its timeout and
    // leaves it attached.
    ASSERT_EQ(status->EnterUse(), KVAPI_OK);
    EXPECT_EQ(status->Detach(), KVAPI_E_TIMEOUT);
    KvAvInputStatusRecord record;
    std::atomic<bool> gone{false};
    // The destructor has to block in this thread until LeaveUse, however long that takes, instead
    // of giving up as Detach did.
    std::thread destroyer([&] {
        delete status;
        gone = true;
    });
    XpSleep(30);
    EXPECT_FALSE(gone);
    // The user still holds the object: its call and its leave must find it there.
    EXPECT_EQ(status->GetStatus(record), KVAPI_OK);
    // Last access to status from this thread; the destructor may finish at once afterwards.
    status->LeaveUse();
    // Joined before the log is read, because "deleted" is written by the other thread.
    destroyer.join();
    EXPECT_EQ(m_Rec.m_Calls.back(), "deleted");
}

} // namespace
