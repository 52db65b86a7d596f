// The one streaming test that needs a network namespace: the device sits behind a veth in
// a namespace of its own, and nftables drops chosen data packets on their way to the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "Network/KveInpHandler.h"
#include "NetworkTestSupport.h"
#include "VdtpPeer.h"
#include "xp_net/NetNsSupport.h"

namespace Kvapi {
namespace {

class VdtpNamespaceTest : public Test::NetNsTest
{
};

TEST_F(VdtpNamespaceTest, PacketsDroppedOnTheLinkAreRepaired)
{
    if (std::system("nft --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (Debian's nftables) is not installed";
    MakeVethPair("vdtpa", "vdtpb", "02:00:00:00:96:01", "02:00:00:00:96:02");
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_TRUE(Ip("addr add 10.96.0.1/24 dev vdtpa"));

    // The device's namespace belongs to a thread of its own; what it starts stays there.
    std::promise<long> tidReady;
    std::promise<bool> linkMoved, peerReady;
    std::promise<void> done;
    const uint8_t deviceIp[4] = {10, 96, 0, 2};
    std::unique_ptr<KvNetDev::VdtpInputPeer> peer;
    std::thread device([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            tidReady.set_value(-1);
            return;
        }
        tidReady.set_value(syscall(SYS_gettid));
        if (!linkMoved.get_future().get()) {
            peerReady.set_value(false);
            return;
        }
        const bool up = std::system("ip link set lo up && ip addr add 10.96.0.2/24 dev vdtpb"
                                    " && ip link set vdtpb up") == 0;
        if (up)
            peer = std::make_unique<KvNetDev::VdtpInputPeer>(deviceIp, 1);
        peerReady.set_value(up && peer->Ok());
        done.get_future().wait();
        peer.reset();
    });
    const long tid = tidReady.get_future().get();
    if (tid < 0) {
        device.join();
        GTEST_SKIP() << "not permitted to make a second network namespace";
    }
    const bool moved = Ip("link set vdtpb netns " + std::to_string(tid));
    linkMoved.set_value(moved);
    const bool ready = peerReady.get_future().get();
    auto finish = [&] {
        done.set_value();
        device.join();
    };
    if (!moved || !ready) {
        finish();
        FAIL() << "the device's namespace could not be set up";
    }
    ASSERT_TRUE(WaitRunning("vdtpa", true));

    // Drop the first copies of data packets 5 and 9 (payload bytes 4-5; byte 1 bit 0 marks
    // a retransmitted copy, which passes).
    const bool filtered =
        std::system("nft add table ip vdtp && nft add chain ip vdtp in '{ type filter hook input priority 0; }'"
                    " && nft add rule ip vdtp in ip saddr 10.96.0.2 udp sport 7000 @th,79,1 0"
                    " @th,96,16 '{ 5, 9 }' counter drop >/dev/null 2>&1") == 0;
    if (!filtered) {
        finish();
        FAIL() << "the nftables rule could not be set";
    }

    KveInpHandler handler;
    uint8_t local[4] = {};
    int localPort = 0;
    ASSERT_EQ(handler.Attach(deviceIp, 1, 8388608, 100, 200, 16, 100, local, &localPort), KVAPI_OK);
    EXPECT_EQ(local[0], 10);
    peer->SetHost(local, localPort);
    ASSERT_EQ(handler.Start(), KVAPI_OK);
    ASSERT_EQ(handler.SetRxControl(1), KVAPI_OK);
    const auto ts = Kvapi::Test::IndexedTs(256);
    peer->Stream(ts, 5000);
    std::vector<uint8_t> out(ts.size());
    EXPECT_EQ(handler.Read(out.data(), static_cast<int>(out.size()), 10000), KVAPI_OK);
    EXPECT_TRUE(out == ts);
    const auto requests = peer->Requests();
    handler.Detach();
    finish();
    EXPECT_EQ(requests, (std::map<uint16_t, int>{{5, 1}, {9, 1}}));
}

} // namespace
} // namespace Kvapi
