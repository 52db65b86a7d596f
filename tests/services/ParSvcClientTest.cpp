// The parameter-service client against the stand-in service: attach and its version
// gate, the requests and their bodies, the service's status words, a service closing
// mid-request and one that never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Demod/ParSvcClient.h"
#include "DeviceDescriptor.h"
#include "KvDevice.h"
#include "ParServiceStandIn.h"

namespace Svc = Kvapi::Service;
using KvSim::ParServiceStandIn;

namespace {

// A device that reports itself attached, with a fixed serial number.
class AttachedDevice : public Kvapi::KvDevice
{
public:
    // Passing false gives a device that the proxy must refuse to attach to.
    explicit AttachedDevice(bool attached = true) : m_attached(attached) {}
    bool IsAttached() const override { return m_attached; }
    KVAPI_RESULT GetDescriptor(Kvapi::DeviceDescriptor* d) override
    {
        *d = Kvapi::DeviceDescriptor{};
        // The serial number is larger than 4294967295, so a cut to 32 bits anywhere on the way
        // would show up in the attach request.
        d->m_Serial = 4300012345;
        return KVAPI_OK;
    }

private:
    bool m_attached;
};

// Returns the code of a service exception, or -1000 when the call succeeds. A separate value for
// success is needed because 0 is itself a code the proxy throws.
int32_t ClientCodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Svc::Exc& e) {
        return e.m_Code;
    }
    return -1000;
}

class ParSvcClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char dir[] = "/tmp/kvparsvcXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KVAPI_PIPES_PATH", (m_dir + "/").c_str(), 1);
        ASSERT_TRUE(m_service.Start());
    }
    void TearDown() override
    {
        // The service is stopped before its directory is removed. The error_code form keeps a
        // failed removal from throwing out of the teardown.
        m_service.Stop();
        unsetenv("KVAPI_PIPES_PATH");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // The commands received, once there are `count` of them (a bounded wait: the end
    // word gets no reply to wait for).
    std::vector<int32_t> Commands(size_t count = 0) const
    {
        // Waits at most 400 times 5 ms, about two seconds, and not at all for the default count of
        // 0. On timeout it goes on with what has arrived, and the comparison in the test then
        // fails.
        for (int i = 0; i < 400 && m_service.Requests().size() < count; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<int32_t> out;
        for (const auto& r : m_service.Requests())
            out.push_back(r.command);
        return out;
    }
    std::string m_dir;
    ParServiceStandIn m_service;
    AttachedDevice m_device;
};

} // namespace

// Follows two attach and detach cycles through the recorded commands. Each cycle is 1, 2 for the
// attach and 3, 0 for the detach, where 0 is the end word that gets no reply.
TEST_F(ParSvcClientTest, AttachSendsTheZeroBasedPortAndDetachEndsThePipe)
{
    {
        Svc::Proxy proxy;
        proxy.Attach(m_device, 1, 7, true);
        // A second attach is refused with code 1 and sends nothing, which is why exactly two
        // requests are recorded below.
        EXPECT_EQ(ClientCodeOf([&] { proxy.Attach(m_device, 1, 7, true); }), 1);
        const auto requests = m_service.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].command, 1);
        EXPECT_EQ(requests[0].length, 8u); // empty text
        // Port 1 of the call becomes 0 in the text. Only the start of the body is compared.
        EXPECT_EQ(requests[1].text.rfind(L"<Attach Serial=\"4300012345\" Port=\"0\" Instance=\"0\" "
                                         L"ServiceType=\"7\" Exclusive=\"true\"",
                                         0),
                  0u);
        proxy.Detach();
        proxy.Detach(); // not attached: nothing
        EXPECT_EQ(Commands(4), (std::vector<int32_t>{1, 2, 3, 0}));
        EXPECT_EQ(m_service.Requests()[2].text, Svc::WriteValInt(L"Id", 100));
        // A new attach makes a new client.
        proxy.Attach(m_device, 2, 7, false);
    }
    // The destructor detaches.
    EXPECT_EQ(Commands(8), (std::vector<int32_t>{1, 2, 3, 0, 1, 2, 3, 0}));
    EXPECT_EQ(m_service.Connections(), 2);

    Svc::Proxy proxy;
    // A request without an attach, and an attach to a device that is not attached, both throw code
    // 0, and both do so before any connection is made.
    EXPECT_EQ(ClientCodeOf([&] { proxy.GetParVal(1); }), 0);
    AttachedDevice detached(false);
    EXPECT_EQ(ClientCodeOf([&] { proxy.Attach(detached, 1, 7, true); }), 0);
    EXPECT_EQ(m_service.Connections(), 2); // no pipe touched
}

// Major 3 is refused with 17 while 4 is accepted, also in hexadecimal. An empty major counts as a
// malformed reply and gives 16, not the version code.
TEST_F(ParSvcClientTest, TheMajorVersionGate)
{
    const struct
    {
        const wchar_t* major;
        int32_t code;
    } cases[] = {{L"3", 17}, {L"4", -1000}, {L"0x4", -1000}, {L"", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major);
        m_service.SetMajor(c.major);
        // A fresh proxy for each case keeps one outcome from influencing the next. A refused
        // attach must leave the proxy unattached.
        Svc::Proxy proxy;
        EXPECT_EQ(ClientCodeOf([&] { proxy.Attach(m_device, 1, 0, false); }), c.code);
        EXPECT_EQ(proxy.IsAttached(), c.code == -1000);
    }
}

TEST_F(ParSvcClientTest, RequestsCarryTheirBodiesBothWays)
{
    Svc::ParDesc gain;
    gain.m_ParId = 21;
    gain.m_Name = "Gain";
    gain.m_ValueType = 1;
    gain.m_Min = Svc::ParValue(0.0);
    gain.m_Max = Svc::ParValue(40.0);
    gain.m_Def = Svc::ParValue(10.0);
    // The copy keeps the kind and limits of the first descriptor, so just the id, the name and the
    // enumerated values differ.
    Svc::ParDesc mode = gain;
    mode.m_ParId = 22;
    mode.m_Name = "Mode";
    mode.m_EValDescs = {{0, "auto"}, {1, "manual"}};
    m_service.SetGroup("Tuner", {gain, mode});
    m_service.SetGroup("Demod", {});
    m_service.SetValue(21, Svc::ParValue(12.5));
    // The largest 64-bit value shows that unsigned values cross the pipe without loss.
    m_service.SetValue(23, Svc::ParValue(std::numeric_limits<uint64_t>::max()));

    Svc::Proxy proxy;
    proxy.Attach(m_device, 1, 0, false);
    EXPECT_EQ(proxy.GetParGroups(), (std::vector<std::string>{"Tuner", "Demod"}));
    const auto descs = proxy.GetParDescs("Tuner");
    ASSERT_EQ(descs.size(), 2u);
    EXPECT_EQ(descs[1].m_EValDescs.at(1).m_Idf, "manual");
    EXPECT_EQ(Svc::FindParIdByName(descs, "Mode"), 22);
    // The name is matched with its case, so mode does not find Mode. No match, in a filled list or
    // an empty one, gives code 10.
    EXPECT_EQ(ClientCodeOf([&] { Svc::FindParIdByName(descs, "mode"); }), 10);
    EXPECT_EQ(ClientCodeOf([&] { Svc::FindParIdByName({}, "Mode"); }), 10);
    EXPECT_TRUE(proxy.GetParDescs("Demod").empty());

    EXPECT_EQ(proxy.GetParVal(21).GetDouble(), 12.5);
    // Calls wait for their reply, so the last recorded request belongs to the call just made.
    // Reading names the parameter alone, while setting one also sends the client id 100.
    EXPECT_EQ(m_service.Requests().back().text, Svc::WriteValInt(L"ParId", 21));
    EXPECT_EQ(proxy.GetParVal(23).GetUInt64(), std::numeric_limits<uint64_t>::max());
    proxy.SetParVal(24, Svc::ParValue(true));
    EXPECT_EQ(m_service.Requests().back().text.rfind(L"<SetParVal Id=\"100\" ParId=\"24\" VT=\"4\" VV=\"true\"", 0), 0u);
    EXPECT_TRUE(m_service.Value(24).GetBool());
    proxy.SetParVals({{25, Svc::ParValue(-3)}, {26, Svc::ParValue("x")}});
    EXPECT_EQ(m_service.Value(25).GetInt(), -3);
    EXPECT_EQ(m_service.Value(26).GetString(), "x");
    const auto values = proxy.GetParVals({21, 26});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1].m_Value.GetString(), "x");
    EXPECT_EQ(m_service.Requests().back().text, Svc::WriteIntList(L"ParIds", {21, 26}));
    proxy.Request10();
    EXPECT_EQ(m_service.Requests().back().text, Svc::WriteValInt(L"Id", 100));

    // A value of no kind is refused before anything is sent.
    Svc::ParValue bad(1);
    bad.m_Type = 7;
    // The request count is taken first, to show that the writer's refusal, code 19, comes before
    // anything goes out.
    const size_t before = m_service.Requests().size();
    EXPECT_EQ(ClientCodeOf([&] { proxy.SetParVal(1, bad); }), 19);
    EXPECT_EQ(m_service.Requests().size(), before);
}

// Injects one fault at a time into command 6, the request GetParVal sends, and checks that the
// proxy stays usable after each.
TEST_F(ParSvcClientTest, StatusWordsMalformedRepliesAndAClosedPipe)
{
    Svc::Proxy proxy;
    proxy.Attach(m_device, 1, 0, false);
    m_service.SetValue(1, Svc::ParValue(5));
    // A status other than zero becomes the exception code unchanged. A reply whose text is missing
    // or unterminated gives 12, and a pipe closed before the reply gives 18.
    const struct
    {
        const char* name;
        ParServiceStandIn::Fault fault;
        int32_t status;
        int32_t code;
    } cases[] = {
        {"status 7", ParServiceStandIn::Fault::Status, 7, 7},
        {"unterminated", ParServiceStandIn::Fault::Unterminated, 0, 12},
        {"no text", ParServiceStandIn::Fault::NoText, 0, 12},
        {"closed mid-request", ParServiceStandIn::Fault::DropConnection, 0, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.FailNext(6, c.fault, c.status);
        EXPECT_EQ(ClientCodeOf([&] { proxy.GetParVal(1); }), c.code);
        // The next request goes through, on a new connection after the closed one.
        EXPECT_EQ(proxy.GetParVal(1).GetInt(), 5);
    }
    // One connection comes from the attach and one from the request after the drop. The other
    // faults leave the pipe open.
    EXPECT_EQ(m_service.Connections(), 2);
    // The unknown id is the service's own status.
    EXPECT_EQ(ClientCodeOf([&] { proxy.GetParVal(99); }), 0x20);
    // A failed detach leaves the proxy attached.
    m_service.FailNext(3, ParServiceStandIn::Fault::Status, 9);
    EXPECT_EQ(ClientCodeOf([&] { proxy.Detach(); }), 9);
    EXPECT_TRUE(proxy.IsAttached());
}

// Shows two ways out of a request that gets no reply: the timeout set on the proxy, and a detach
// from another thread. Both end with code 18.
TEST_F(ParSvcClientTest, ASilentServiceIsLeftOnABoundOrWhenTheProxyDetaches)
{
    m_service.SetValue(1, Svc::ParValue(5));
    {
        Svc::Proxy proxy;
        // The bound covers the attach's own exchanges too: wide enough for a loaded
        // sanitizer run.
        proxy.SetReplyTimeout(500);
        proxy.Attach(m_device, 1, 0, false);
        m_service.FailNext(6, ParServiceStandIn::Fault::NoReply);
        EXPECT_EQ(ClientCodeOf([&] { proxy.GetParVal(1); }), 18);
    }
    Svc::Proxy proxy;
    // This proxy sets no timeout of its own, so the detach below is what has to end the request.
    proxy.Attach(m_device, 1, 0, false);
    m_service.FailNext(6, ParServiceStandIn::Fault::NoReply);
    int32_t code = 0;
    // The thread writes the code and the test reads it only after the join, so the two accesses
    // cannot overlap.
    std::thread requester([&] { code = ClientCodeOf([&] { proxy.GetParVal(1); }); });
    for (int i = 0; i < 400 && m_service.Requests().back().command != 6; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = std::chrono::steady_clock::now();
    proxy.Detach();
    requester.join();
    // The wide limit allows for a slow machine while still catching a detach that waits for the
    // reply that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(code, 18);
    EXPECT_FALSE(proxy.IsAttached());
    // The bounded request reconnected once; the aborted one is not reconnected.
    EXPECT_EQ(m_service.Connections(), 3);
}
