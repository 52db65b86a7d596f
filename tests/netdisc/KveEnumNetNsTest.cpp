// Discovery in a network namespace of the test's own: veth interfaces and a WS-Discovery
// responder on 239.255.255.250:3702. Skips where namespaces are not allowed; the build
// machine's own networks are never probed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "NetDevFixtureDir.h"
#include "Network/KveEnum.h"
#include "ProbeMatchesText.h"
#include "Rpc/KveDeviceInfo.h"
#include "support/NetNsSupport.h"

namespace Kvapi::Test {
namespace {

// Answers every probe that reaches it with the texts the test scripts (given the probe's
// MessageID), and keeps the probes it received.
class DiscoveryResponder
{
public:
    using Script = std::function<std::vector<std::string>(const std::string& messageId)>;

    // Call it once, after the interfaces exist: each is found by its own address. A false return
    // leaves any opened socket to the destructor.
    bool Start(const std::vector<std::string>& interfaces, Script script)
    {
        m_script = std::move(script);
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        // Has to come before bind to have an effect on sharing the port.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(3702);
        // A failed socket call is caught here too; setsockopt on -1 merely returns an error.
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            return false;
        for (const auto& itf : interfaces) {
            ip_mreq req{};
            inet_pton(AF_INET, "239.255.255.250", &req.imr_multiaddr);
            inet_pton(AF_INET, itf.c_str(), &req.imr_interface);
            // A membership covers one interface only, so a probe sent out of an interface left off
            // the list would not arrive.
            if (setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0)
                return false;
        }
        // Started last, when the script is stored and the socket is bound and joined, so a probe
        // sent after Start returns waits in the socket even if the thread has not run yet.
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    // The order matters: the flag ends both loops in Run, the join waits for the thread, and only
    // then is the descriptor it uses closed.
    ~DiscoveryResponder()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    // Set it before the scan. Run looks at the flag after sending the scripted answers, so the
    // valid answer still goes out ahead of the junk.
    void Flood() { m_flood = true; }
    // Returns a copy made under the lock, as the responder thread may still be appending.
    std::vector<std::string> Probes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_probes;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 20 ms timeout lets the loop see m_stop when no probe comes; without it the
            // destructor's join could wait for ever.
            if (poll(&p, 1, 20) <= 0)
                continue;
            // Larger than the biggest UDP datagram, so a probe is not cut.
            char buffer[65536];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0)
                continue;
            const std::string probe(buffer, static_cast<size_t>(n));
            {
                // The probe is stored before it is answered, so a scan that has received an answer
                // finds its probe in Probes(). The lock is released before the script runs and the
                // sends begin.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_probes.push_back(probe);
            }
            for (const auto& answer : m_script(MessageId(probe)))
                sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            // A network that keeps sending invalid datagrams, until the test ends.
            while (m_flood && !m_stop) {
                // The length sent leaves out the terminating zero. The thread stays in this loop,
                // so later probes are neither stored nor answered.
                const char junk[] = "<not-a-message/>";
                sendto(m_fd, junk, sizeof junk - 1, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                // A 0.2 ms pause is far below the 200 ms gap that would end a collection.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    // Takes the text between the first '>' after "MessageID" and the next '<':
    // "<wsa:MessageID>ab-d0</wsa:MessageID>" gives "ab-d0". A find that starts at npos returns
    // npos, so one check after the three searches covers a miss in any of them and gives an empty
    // id.
    static std::string MessageId(const std::string& probe)
    {
        const size_t open = probe.find("MessageID");
        const size_t begin = probe.find('>', open);
        const size_t end = probe.find('<', begin);
        if (open == std::string::npos || begin == std::string::npos || end == std::string::npos)
            return {};
        return probe.substr(begin + 1, end - begin - 1);
    }

    int m_fd = -1;
    Script m_script;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_flood{false};
    // Guards m_probes; mutable so that the const Probes() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_probes;
};

class KveEnumNetNsTest : public NetNsTest
{
protected:
    void SetUp() override
    {
        NetNsTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it is checked again here
        // before the fixture changes anything.
        if (IsSkipped())
            return;
        // No service: discovery probes.
        m_pipes.Make();
        // 200 ms without a datagram ends a collection, and 3000 ms bounds the whole of it.
        KveEnum::SetCollectTimesForTest(200, 3000);
    }
    void TearDown() override
    {
        // The times are static and would otherwise carry over into the next test.
        KveEnum::SetCollectTimesForTest(0, 0);
        m_pipes.Remove();
        NetNsTest::TearDown();
    }
    // A veth pair whose first end has the address; the second end stays without one, so
    // only the first is a multicast interface of the host.
    static bool MakeInterface(const std::string& name, const std::string& address)
    {
        // "p0" makes p0a and p0b. Both ends are brought up because a veth end has no carrier while
        // its peer is down. The first command that fails stops the chain.
        return Ip("link add " + name + "a type veth peer name " + name + "b")
               && Ip("link set " + name + "a up") && Ip("link set " + name + "b up")
               && Ip("addr add " + address + "/24 dev " + name + "a");
    }
    static std::string Answer(int64_t serial, const std::string& relatesTo, const std::string& xaddrs)
    {
        ProbeMatchesText m;
        m.serial = serial;
        m.relatesTo = relatesTo;
        m.xaddrs = xaddrs;
        // Gives each serial its own address: serial 7 yields 0x001122330007.
        m.mac = 0x001122330000 + serial;
        return m.Text();
    }
    // The count goes in as the table's capacity and comes back as the number of records, to which
    // the vector is then cut. The result code is optional, for tests that look only at the
    // records.
    std::vector<KveDeviceInfo> Scan(int capacity, KVAPI_RESULT* result = nullptr)
    {
        std::vector<KveDeviceInfo> entries(static_cast<size_t>(capacity));
        int count = capacity;
        const KVAPI_RESULT r = KveEnum::Scan(entries.data(), &count, 0);
        if (result != nullptr)
            *result = r;
        entries.resize(static_cast<size_t>(count));
        return entries;
    }

    PipeDirectory m_pipes;
};

// With a single interface, two identical answers stay two records; duplicates are dropped only in
// the test with two interfaces below.
TEST_F(KveEnumNetNsTest, OneInterfaceKeepsADuplicateAndSendsAStrictProbe)
{
    ASSERT_TRUE(MakeInterface("p0", "10.9.0.1"));
    DiscoveryResponder responder;
    ASSERT_TRUE(responder.Start({"10.9.0.1"}, [](const std::string& id) {
        const std::string a = Answer(7, id, "http://10.9.0.50:8000/x");
        return std::vector<std::string>{a, a};
    }));
    // Starts as an error, so KVAPI_OK can only come from the scan.
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    const auto found = Scan(8, &result);
    EXPECT_EQ(result, KVAPI_OK);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].m_Serial, 7);
    const uint8_t ip[4] = {10, 9, 0, 50};
    EXPECT_EQ(std::memcmp(found[1].m_Ip, ip, 4), 0);

    const auto probes = responder.Probes();
    ASSERT_EQ(probes.size(), 1u);
    const std::string& p = probes[0];
    EXPECT_NE(p.find("d0</wsa:MessageID>"), std::string::npos) << p;
    EXPECT_NE(p.find(">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"), std::string::npos);
    EXPECT_NE(p.find(">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"), std::string::npos);
    EXPECT_NE(p.find("<wsa:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:Address>"),
              std::string::npos);
    EXPECT_NE(p.find("<wsd:Types>Kvapi:KVE</wsd:Types>"), std::string::npos);
    size_t understood = 0;
    // Moving on by one character from each hit counts every occurrence.
    for (size_t at = p.find("mustUnderstand=\"true\""); at != std::string::npos;
         at = p.find("mustUnderstand=\"true\"", at + 1))
        understood++;
    // ReplyTo, To and Action; the envelope layer's header writes MessageID without it.
    EXPECT_EQ(understood, 3u) << p;
    EXPECT_LT(p.find("wsa:MessageID"), p.find("wsa:ReplyTo"));
    EXPECT_LT(p.find("wsa:ReplyTo"), p.find("wsa:To>"));
    EXPECT_LT(p.find("wsa:To>"), p.find("wsa:Action"));
}

// The responder sends its three answers to each of two probes, six datagrams in all. Serial 7
// relates to the probe's own id and 8 to none, and both are kept once; 9 names a different id and
// is dropped.
TEST_F(KveEnumNetNsTest, TwoInterfacesOneDeviceGiveOneRecord)
{
    ASSERT_TRUE(MakeInterface("p0", "10.9.0.1"));
    ASSERT_TRUE(MakeInterface("p1", "10.9.1.1"));
    DiscoveryResponder responder;
    ASSERT_TRUE(responder.Start({"10.9.0.1", "10.9.1.1"}, [](const std::string& id) {
        return std::vector<std::string>{Answer(7, id, "http://10.9.0.50:8000"),
                                        Answer(8, "", "http://10.9.0.51:8000"),
                                        Answer(9, "someone-else", "http://10.9.0.52:8000")};
    }));
    const auto found = Scan(8);
    ASSERT_EQ(found.size(), 2u);  // 7 and 8 once each; 9 answered another probe
    EXPECT_EQ(found[0].m_Serial, 7);
    EXPECT_EQ(found[1].m_Serial, 8);
    const auto probes = responder.Probes();
    ASSERT_EQ(probes.size(), 2u);
    // The two comparisons must differ, so exactly one probe carries d0. Which of them arrives
    // first is left open.
    EXPECT_NE(probes[0].find("d0</wsa:MessageID>") == std::string::npos,
              probes[1].find("d0</wsa:MessageID>") == std::string::npos);
    EXPECT_TRUE(probes[0].find("d1</wsa:MessageID>") != std::string::npos
                || probes[1].find("d1</wsa:MessageID>") != std::string::npos);
}

TEST_F(KveEnumNetNsTest, AFullTableStopsProbing)
{
    ASSERT_TRUE(MakeInterface("p0", "10.9.0.1"));
    ASSERT_TRUE(MakeInterface("p1", "10.9.1.1"));
    DiscoveryResponder responder;
    ASSERT_TRUE(responder.Start({"10.9.0.1", "10.9.1.1"}, [](const std::string& id) {
        return std::vector<std::string>{Answer(1, id, "http://10.9.0.50:8000"),
                                        Answer(2, id, "http://10.9.0.51:8000"),
                                        Answer(3, id, "http://10.9.0.52:8000")};
    }));
    // Two slots: the first interface fills them, the second is not probed.
    const auto found = Scan(2);
    ASSERT_EQ(found.size(), 2u);
    // Records fill the table in order of arrival, so serial 3 is the one left out.
    EXPECT_EQ(found[1].m_Serial, 2);
    EXPECT_EQ(responder.Probes().size(), 1u);
}

TEST_F(KveEnumNetNsTest, AFloodOfInvalidDatagramsIsBounded)
{
    ASSERT_TRUE(MakeInterface("p0", "10.9.0.1"));
    // Shortens the fixture's 3000 ms bound, so the 3 s limit checked below leaves ample room for a
    // slow machine.
    KveEnum::SetCollectTimesForTest(200, 500);
    DiscoveryResponder responder;
    ASSERT_TRUE(responder.Start({"10.9.0.1"}, [](const std::string& id) {
        return std::vector<std::string>{Answer(1, id, "http://10.9.0.50:8000")};
    }));
    responder.Flood();
    const auto begin = std::chrono::steady_clock::now();
    const auto found = Scan(4);
    // Never a gap of 200 ms: only the bound on the whole collection ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].m_Serial, 1);
}

// The responder is ready to answer, so an empty probe list shows that the scan sent nothing, not
// that nobody listened.
TEST_F(KveEnumNetNsTest, TheServiceListIsUsedWithoutProbing)
{
    ASSERT_TRUE(MakeInterface("p0", "10.9.0.1"));
    DiscoveryResponder responder;
    ASSERT_TRUE(responder.Start({"10.9.0.1"}, [](const std::string& id) {
        return std::vector<std::string>{Answer(1, id, "http://10.9.0.50:8000")};
    }));
    KvSim::NetDevServiceStandIn service;
    ASSERT_TRUE(service.Start());
    std::vector<KveDeviceInfo> listed(3);
    for (size_t i = 0; i < listed.size(); i++)
        listed[i].m_Serial = 500 + static_cast<int64_t>(i);
    service.SetDevices(listed);
    // Serials 500 to 502 are listed and two slots are given, which leaves 500 and 501.
    auto found = Scan(2);  // longer than the table: cut
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].m_Serial, 501);
    // An empty list is still an answer from the service: the scan returns no records and does not
    // fall back to probing.
    service.SetDevices({});
    found = Scan(8);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(responder.Probes().empty());
    service.Stop();
}

} // namespace
} // namespace Kvapi::Test
