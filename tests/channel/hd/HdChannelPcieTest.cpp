// The PCIe HD channel on a simulated classic card whose ports 1 and 2 (an output and an
// input) share one frame memory of 625i50 frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Caps/IoConfigTable.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Device/Core/Device.h"
#include "Device/Hal/IKvaHal.h"
#include "Device/Kva/KvaDevice.h"
#include "KvChannelInt.h"
#include "KvFrameBufTrPars.h"
#include "KvRef.h"
#include "VidStd/MxFramePropsSdi.h"
#include "Xp/Wire/KvaRequests.h"
#include "channel/anc/AncTestSupport.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

using namespace Kvapi;
namespace W = KvWire;

namespace {

// Drives an output and an input PCIe HD channel against a simulated card and checks what they
// return, what they send to the driver and what ends up in frame memory. The fixture describes the
// card through its properties, creates a device object on it and records the driver requests,
// which two helpers search by command. Because both channels share one frame memory, what goes in
// through the output can be read back through the input. Tests that count requests clear the
// record just before the call they examine. The last test sends built ancillary data and audio
// along the same path and loads it into a cache.
constexpr int kOutPort = 1;  // 1-based, as the channel counts
constexpr int kInPort = 2;
// Tests depend on this number: the round trip uses frames 3 to 7, and the expected frame windows
// of seven frames assume a memory of eight.
constexpr int kFrames = 8;
// Sizes the channels report are rounded up to this, so a line of 2160 packed bytes is reported as
// 2176.
constexpr int kAlignBytes = 32;
constexpr int kInRx = 0x1200;  // the input's receive block in the card's window

// A host buffer on a 64-byte boundary, zeroed.
struct HostBuf
{
    // The length is rounded up to a multiple of 64, as aligned_alloc expects, and 64 spare bytes
    // are added: n = 100 allocates 128 + 64 = 192. The size field keeps the 100 asked for, so
    // tests can pass it on as the buffer length.
    explicit HostBuf(size_t n)
        : size(n), p(static_cast<uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64 + 64)))
    {
        std::memset(p.get(), 0, (n + 63) / 64 * 64 + 64);
    }
    // Memory from aligned_alloc has to go back through free; unique_ptr would call delete by
    // default.
    struct Free
    {
        void operator()(uint8_t* q) const { std::free(q); }
    };
    size_t size;
    std::unique_ptr<uint8_t, Free> p;
    uint8_t* data() const { return p.get(); }
};

// A device object with what a test sets and no HAL.
class ScriptedDevice : public Device
{
public:
    // Sets the two values that the early checks of Attach depend on. In the cases below a firmware
    // status of -1 passes and 5 counts as obsolete.
    ScriptedDevice(int category, int firmwareStatus, int ports) : Device(category, nullptr, nullptr)
    {
        m_FirmwareStatus = firmwareStatus;
        m_PortCount = ports;
    }
    // Every override refuses, so an Attach that gets past the category, firmware and port checks
    // on this device still fails with KVAPI_E_NOT_SUPPORTED.
    KVAPI_RESULT CreateChannelDevice(Device**, uint8_t) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT ReadDescriptor() override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT RebootDevice(int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT InitVpd(int, uint8_t, int) override { return KVAPI_E_NOT_SUPPORTED; }
};

// Each test gets a new host, card and device, so frame contents, port claims and recorded requests
// do not carry over from one test to the next.
class HdChannelPcieTest : public ::testing::Test
{
protected:
    HdChannelPcieTest() : m_card(KvSim::SimKvaCard::AddTo(m_host, 0, Config())), m_props(KvVideoStandard{KVAPI_VIDSTD_625I50, 0})
    {
        const int64_t serial = 2154000321;
        // The attach test expects this number back from GetTypeNumber.
        m_card.SetInfo32(16, 2154);
        std::memcpy(m_card.Config().m_info.data() + 40, &serial, 8);
        m_card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        m_card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_card.SetProperty("PORT_COUNT", -1, 4);
        // The alignment is given in bits, 8 * 32 = 256, for index -1 and for each of the four
        // ports. Ports count from 0 in card properties, so index 1 here is port 2 of the channels.
        for (const int port : {-1, 0, 1, 2, 3})
            m_card.SetProperty("DMA_MEM_ALIGNMENT", port, 8 * kAlignBytes);
        m_card.SetProperty("CAP_OUTPUT", 0, 1);
        m_card.SetProperty("CAP_GENLOCKED", 0, 1);
        m_card.SetProperty("CAP_INPUT", 1, 1);
        m_card.SetProperty("REGISTERS_RX", 1, kInRx);
        // A genlock reference on port 4: a genlocked output reads its timing.
        m_card.SetProperty("CAP_GENREF", 3, 1);
        m_card.SetIoConfig(3, "GENREF", "TRUE");
        m_card.AddFrameMemory(0, KVAPI_VIDSTD_625I50, kFrames);
        // Ports 3 and 4 share a memory of two 1080i59.94 frames.
        m_card.SetProperty("CAP_OUTPUT", 2, 1);
        m_card.SetProperty("CAP_INPUT", 3, 1);
        m_card.AddFrameMemory(1, KVAPI_VIDSTD_1080I59_94, 2);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        // A gtest ASSERT returns from its function and cannot be used in a constructor. A failure
        // here therefore leaves the device null and the constructor goes on, which is why
        // AttachBoth and the attach test check the pointer first.
        EXPECT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter,
                                    -1, false),
                  KVAPI_OK);
        m_device = KvRef<Device>(device);
        // Recording starts only after the device exists, so the requests of its creation stay out
        // of the counts.
        m_host.SetRecording(true);
    }

    static KvSim::SimKvaCardConfig Config()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }

    KvSim::SimFrameMemory& Memory() { return *m_card.FrameMemory(0); }

    // The arguments after the port are the buffer index, the output delay and a flag that is 0 for
    // an exclusive claim. The ASSERTs leave only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void AttachBoth()
    {
        ASSERT_NE(m_device.Get(), nullptr);
        ASSERT_EQ(m_out.Attach(m_device.Get(), kOutPort, 0, 2, 0), KVAPI_OK);
        ASSERT_EQ(m_in.Attach(m_device.Get(), kInPort, 0, 7, 0), KVAPI_OK);
    }

    /// DMA-group requests of one command since the last ClearRequests, request bytes
    /// after the size header.
    std::vector<std::vector<uint8_t>> DmaSent(uint32_t command) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& r : m_host.Requests()) {
            // The size header fills bytes 0 to 7 and the command bytes 8 to 11. Requests of other
            // groups, and ones too short to look at, are passed over.
            if (uint32_t(r.m_code) != W::KvaDma || r.m_in.size() < 16)
                continue;
            uint32_t c = 0;
            std::memcpy(&c, r.m_in.data() + 8, 4);
            if (c == command)
                out.emplace_back(r.m_in.begin() + 8, r.m_in.end());
        }
        return out;
    }
    // Counts instead of copying, because the tests only ask whether and how often a port command
    // was sent.
    int PortRequests(uint32_t command) const
    {
        int n = 0;
        for (const auto& r : m_host.Requests()) {
            uint32_t c = 0;
            if (uint32_t(r.m_code) == W::KvaPort && r.m_in.size() >= 12)
                std::memcpy(&c, r.m_in.data() + 8, 4);
            n += uint32_t(r.m_code) == W::KvaPort && c == command ? 1 : 0;
        }
        return n;
    }

    int HancSymbols() const { return m_props.GetNumSymsHanc(true); }

    // The order of these members matters. The card is a reference obtained from the host, and
    // destruction runs backwards, so the channels go before the device and the device before the
    // host.
    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
    KvRef<Device> m_device;
    MxFramePropsSdi m_props;
    HdChannelPcie m_out{true};
    HdChannelPcie m_in{false};
};

TEST_F(HdChannelPcieTest, AttachChecksInOrderAndTakesWhatItNeeds)
{
    ASSERT_NE(m_device.Get(), nullptr);
    // Category 1 stands for the USB family and 0 for the classic cards this channel accepts. The
    // three devices differ in just what each case needs to fail at its own check.
    KvRef<Device> usb(new ScriptedDevice(1, -1, 4));
    KvRef<Device> obsolete(new ScriptedDevice(0, 5, 4));
    KvRef<Device> noHal(new ScriptedDevice(0, -1, 4));
    const struct
    {
        const char* m_what;
        Device* m_device;
        int m_port;
        KVAPI_RESULT m_result;
    } cases[] = {
        {"no device", nullptr, 1, KVAPI_E_DEVICE},
        {"USB family", usb.Get(), 1, KVAPI_E_DEVICE},
        // Firmware before the port: port 9 is never looked at.
        {"obsolete firmware", obsolete.Get(), 9, KVAPI_E_OBSOLETE_FW},
        {"port 0", m_device.Get(), 0, KVAPI_E_NO_SUCH_PORT},
        {"port above the count", m_device.Get(), 5, KVAPI_E_NO_SUCH_PORT},
        {"no HAL to make the channel HAL", noHal.Get(), 1, KVAPI_E_NOT_SUPPORTED},
    };
    // A new channel is used for each case, so that a failure cannot hide behind state left by the
    // one before. After a failed attach the channel must look as if it had never been given a
    // device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_what);
        HdChannelPcie channel(false);
        EXPECT_EQ(channel.Attach(c.m_device, c.m_port, 0, 3, 0), c.m_result);
        EXPECT_FALSE(channel.IsAttached());
        EXPECT_EQ(channel.GetDevice(), nullptr);
    }
    // Every reference a failed attach took is given back.
    EXPECT_EQ(noHal->AddRef(), 2);
    noHal->Release();

    m_host.ClearRequests();
    // Buffer index 1 and delay 7 are chosen to be distinguishable. The index must reach the frame
    // memory, while the delay means nothing to an input, which reports -1.
    ASSERT_EQ(m_in.Attach(m_device.Get(), kInPort, 1, 7, 0), KVAPI_OK);
    EXPECT_TRUE(m_in.IsAttached());
    EXPECT_EQ(m_in.GetPort(), kInPort);
    EXPECT_EQ(m_in.GetDevice(), m_device.Get());
    EXPECT_EQ(m_in.GetOutputDelay(), -1);
    EXPECT_EQ(m_in.GetBufferIndex(), 1);
    EXPECT_TRUE(m_in.IsExclusiveClaimed());
    EXPECT_TRUE(m_in.GetPortCaps().Has(CAP_INPUT));
    EXPECT_EQ(m_in.GetTypeNumber(), 2154);
    EXPECT_EQ(m_in.GetCategory(), 0);
    // Prepare: the buffer index, and no genlock for an input.
    EXPECT_EQ(Memory().m_bufferIndex, 1);
    EXPECT_EQ(PortRequests(W::KvaPortCmd::GetTiming), 0);
    // The second attach asks for buffer index 0. It must be refused before anything changes, so
    // the index stays 1.
    EXPECT_EQ(m_in.Attach(m_device.Get(), kInPort, 0, 7, 0), KVAPI_E_ATTACHED);
    EXPECT_EQ(m_in.GetBufferIndex(), 1);

    // A claim of the port through another device object fails and leaves that channel
    // attached, unclaimed.
    Device* second = nullptr;
    // Opens the same card again as a separate device object, which shows that the claim is tied to
    // the card's port and not to the device object it was made through.
    int count = 0, typeCounter = 0;
    ASSERT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &second, 0, 0, -1, 0, &typeCounter, -1,
                                false),
              KVAPI_OK);
    KvRef<Device> other(second);
    HdChannelPcie rival(false);
    EXPECT_EQ(rival.Attach(other.Get(), kInPort, 0, 0, 0), KVAPI_E_IN_USE);
    EXPECT_TRUE(rival.IsAttached());
    EXPECT_FALSE(rival.IsExclusiveClaimed());
    // A failed claim still leaves something to detach, so this returns KVAPI_OK and not
    // KVAPI_E_NOT_ATTACHED.
    EXPECT_EQ(rival.Detach(), KVAPI_OK);
    HdChannelPcie shared(false);
    // The last argument is 1, which attaches without claiming, so it succeeds even though m_in
    // holds the port exclusively.
    EXPECT_EQ(shared.Attach(other.Get(), kInPort, 0, 0, 1), KVAPI_OK);
    EXPECT_FALSE(shared.IsExclusiveClaimed());

    // The genlocked output reads the genlock reference's timing in Prepare.
    m_host.ClearRequests();
    ASSERT_EQ(m_out.Attach(m_device.Get(), kOutPort, 0, 2, 0), KVAPI_OK);
    EXPECT_EQ(m_out.GetOutputDelay(), 2);
    // One timing request, against none for the input above: only the genlocked output needs the
    // reference.
    EXPECT_EQ(PortRequests(W::KvaPortCmd::GetTiming), 1);

    // Detach gives the claim back.
    EXPECT_EQ(m_in.Detach(), KVAPI_OK);
    EXPECT_EQ(m_in.Detach(), KVAPI_E_NOT_ATTACHED);
    EXPECT_FALSE(m_in.IsAttached());
    EXPECT_EQ(m_in.GetDevice(), nullptr);
    // The channel named shared is still attached to this port, but as it holds no claim it does
    // not stop this exclusive one.
    HdChannelPcie next(false);
    EXPECT_EQ(next.Attach(other.Get(), kInPort, 0, 0, 0), KVAPI_OK);
    EXPECT_TRUE(next.IsExclusiveClaimed());
}

TEST_F(HdChannelPcieTest, OperationsNeedAnAttachedChannel)
{
    HdChannelPcie channel(false);
    KvFrameBufTrParsAnc2 anc(2, 1, 0);
    KvFrameBufTrParsRaw raw(0, -1);
    KvFrameBufTrParsVideo video(1, 1, -1, 0);
    KvFrameBufTrParsSect sect(0);
    IoConfigRecord io;
    int64_t v = 0;
    int a = 0, b = 0;
    // The calls are wrapped in lambdas so that one loop can check them all. They share the
    // parameter objects by reference, which works because an unattached channel refuses each call.
    const std::function<KVAPI_RESULT()> calls[] = {
        [&] { return channel.ReadAncArea(anc, -1); }, [&] { return channel.WriteAncArea(anc, -1); },
        [&] { return channel.ReadLines(raw, -1); },   [&] { return channel.WriteVideo(video, -1); },
        [&] { return channel.ReadByMode(sect, -1); }, [&] { return channel.GetCurFrame(&v); },
        [&] { return channel.GetFlags(&a, &b); },     [&] { return channel.ClearFlags(1); },
        [&] { return channel.Resync(); },             [&] { return channel.SetIoConfig(io); },
        [&] { return channel.Start(0, 0, 0, 0, 0, 0, 0); },
        [&] { return channel.SetNextFrame(3); },      [&] { return channel.Stop(); },
        [&] { return channel.Detach(); },
    };
    // The index goes into the trace, so a failure names the entry of the table that caused it.
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](), KVAPI_E_NOT_ATTACHED);
    }
    EXPECT_EQ(channel.SetPortMapping(), KVAPI_E_INTERNAL);  // no port yet
    // Receive mode is the channel's own: no hardware, no attachment needed.
    EXPECT_EQ(channel.SetRxMode(5, &v), KVAPI_OK);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(channel.GetRxMode(), 5);
}

TEST_F(HdChannelPcieTest, PortControls)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    // Resync clears bit 0 of the receive block's word 4 and nothing else.
    m_card.Reg(kInRx + 4) = 0x13;
    EXPECT_EQ(m_in.Resync(), KVAPI_OK);
    EXPECT_EQ(m_card.Reg(kInRx + 4), 0x12u);
    // Both start at -1, so a call that left them untouched would give a sum of -2 instead of 0.
    int flags = -1, latched = -1;
    EXPECT_EQ(m_in.GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(flags + latched, 0);

    // IO configuration: a group, a valid choice, and the capabilities the choice needs.
    const IoConfigNameMap& names = GetIoConfigNameMap();
    // Group and value numbers are looked up by name, so the test does not depend on their position
    // in the table.
    const int iodir = names.Find("IODIR"), input = names.Find("INPUT"), output = names.Find("OUTPUT");
    ASSERT_GE(iodir, 0);
    const struct
    {
        const char* m_what;
        HdChannelPcie* m_channel;
        int m_group, m_value, m_subValue;
        KVAPI_RESULT m_result;
    } cases[] = {
        {"no group", &m_in, -1, input, input, KVAPI_E_NOT_SUPPORTED},
        {"value outside the group", &m_in, iodir, iodir, -1, KVAPI_E_INVALID_ARG},
        {"a capability the port lacks", &m_in, iodir, output, output, KVAPI_E_NOT_SUPPORTED},
        {"input on the input", &m_in, iodir, input, input, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_what);
        // The record of writes is emptied for each case, so its size afterwards tells whether this
        // call reached the card. A refused configuration must write nothing.
        m_card.m_ioConfigWrites.clear();
        // The record starts with port 7, which is neither channel's port. A successful call has to
        // overwrite it with the channel's own.
        IoConfigRecord record{7, c.m_group, c.m_value, c.m_subValue, -1, -1};
        EXPECT_EQ(c.m_channel->SetIoConfig(record), c.m_result);
        ASSERT_EQ(m_card.m_ioConfigWrites.size(), c.m_result == KVAPI_OK ? 1u : 0u);
        if (c.m_result != KVAPI_OK)
            continue;
        EXPECT_EQ(record.m_Port, kInPort);  // the channel's own port
        // The channel counts ports from 1 and the card from 0, so port 2 arrives as 1.
        EXPECT_EQ(m_card.m_ioConfigWrites[0].m_port, kInPort - 1);
        EXPECT_EQ(m_card.m_ioConfigWrites[0].m_group, "IODIR");
    }
}

TEST_F(HdChannelPcieTest, EveryTransferKindSendsItsRequest)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    // One buffer of 1 MiB serves all rows, as the contents are never compared here.
    HostBuf buf(1 << 20);
    struct Row
    {
        const char* m_what;
        std::function<KVAPI_RESULT()> m_call;
        // The driver descriptor: type, unit, flag, mode, order, kind and word 9 codes;
        // word 0, 2 and 3.
        uint32_t m_type, m_unit, m_flag, m_mode, m_order, m_kind, m_word9;
        uint64_t m_frame;
        uint32_t m_start, m_lines;
    };
    // The arguments of Init are the frame, buffer, buffer size, symbol format, first line and
    // number of lines. Each object gets its own frame and line numbers, so a descriptor filled
    // from the wrong field would not match.
    KvFrameBufTrParsAnc2 hanc(2, 1, 0), vanc(4, 3, 0), other(7, 2, 0);
    hanc.Init(5, buf.data(), int(buf.size), 0x80, 1, 625);
    vanc.Init(6, buf.data(), int(buf.size), 0x40, 7, 16);
    other.Init(7, buf.data(), int(buf.size), 0x20, 1, 1);
    KvFrameBufTrParsVideo video(1, 2, -1, 4);
    video.Init(8, buf.data(), int(buf.size), 0x100, 23, 100);
    KvFrameBufTrParsRaw lines(0, 3456);
    lines.Init(9, buf.data(), int(buf.size), 0x80, 3, 2);
    // By-mode: the added words (first, second, third) = (-1, 0, 1), then the mode.
    std::vector<std::unique_ptr<KvFrameBufTrParsSect>> sect;
    for (int mode = 0; mode < 4; ++mode) {
        sect.push_back(std::make_unique<KvFrameBufTrParsSect>(mode));
        sect.back()->Init(10 + mode, buf.data(), int(buf.size), 0x20, 11, 4, -1, 0, 1);
    }
    // The format picks the unit code: 0x20 gives 0, 0x40 gives 1, 0x80 gives 2 and 0x100 gives 3.
    // The ninth word is 0xFFFFFFFF, a -1, except for the lines row, which passes 3456. By-mode 0,
    // 1, 2 and 3 become the types 1, 2, 7 and 4.
    const Row rows[] = {
        {"HANC area", [&] { return m_in.ReadAncArea(hanc, -1); }, 1, 2, 0, 0, 0, 2, 0xFFFFFFFF, 5, 1, 625},
        {"VANC area", [&] { return m_in.ReadAncArea(vanc, 44); }, 2, 1, 0, 0, 0, 6, 0xFFFFFFFF, 6, 7, 16},
        {"other ANC area", [&] { return m_out.WriteAncArea(other, -1); }, 0, 0, 0, 0, 0, 1, 0xFFFFFFFF, 7, 1, 1},
        {"video", [&] { return m_in.ReadVideo(video, -1); }, 2, 3, 1, 0, 1, 0, 0xFFFFFFFF, 8, 23, 100},
        {"lines", [&] { return m_out.WriteLines(lines, -1); }, 7, 2, 0, 0, 0, 0, 3456, 9, 3, 2},
        {"by mode 0", [&] { return m_in.ReadByMode(*sect[0], -1); }, 1, 0, 0, 0, 0, 0, 0xFFFFFFFF, 10, 11, 4},
        {"by mode 1", [&] { return m_in.ReadByMode(*sect[1], -1); }, 2, 0, 0, 0, 0, 0, 0xFFFFFFFF, 11, 11, 4},
        {"by mode 2", [&] { return m_out.WriteByMode(*sect[2], -1); }, 7, 0, 0, 0, 0, 0, 0xFFFFFFFF, 12, 11, 4},
        {"by mode 3", [&] { return m_out.WriteByMode(*sect[3], -1); }, 4, 0, 0, 0, 0, 0, 0xFFFFFFFF, 13, 11, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.m_what);
        m_host.ClearRequests();
        // The result is left out on purpose of the checks: this loop is about the descriptor in
        // the Prepare request, which goes out before it is known whether the transfer succeeds.
        row.m_call();
        const auto sent = DmaSent(W::KvaDmaCmd::Prepare);
        ASSERT_EQ(sent.size(), 1u);
        W::KvaDmaDesc d;
        // The bytes start with the request head, so the descriptor begins sizeof(KvaHead) further
        // on.
        std::memcpy(&d, sent[0].data() + sizeof(W::KvaHead), sizeof d);
        EXPECT_EQ(d.m_type, row.m_type);
        EXPECT_EQ(+d.m_unitCode, row.m_unit);
        EXPECT_EQ(+d.m_flag, row.m_flag);
        EXPECT_EQ(d.m_mode, row.m_mode);
        EXPECT_EQ(+d.m_orderCode, row.m_order);
        EXPECT_EQ(d.m_kind, row.m_kind);
        EXPECT_EQ(d.m_word9, row.m_word9);
        EXPECT_EQ(d.m_word0, row.m_frame);
        EXPECT_EQ(d.m_word2, row.m_start);
        EXPECT_EQ(d.m_word3, row.m_lines);
    }
    // The transfer itself: the same descriptor, the caller word beside it, the host
    // buffer as the address.
    m_host.ClearRequests();
    // An ANC transfer writes the size it needed back into m_BufSize, so the full buffer size is
    // restored before the object is used again.
    vanc.m_BufSize = int(buf.size);
    ASSERT_EQ(m_in.ReadAncArea(vanc, 44), KVAPI_OK);
    const auto chunks = DmaSent(W::KvaDmaCmd::ReadChunk);
    ASSERT_EQ(chunks.size(), 1u);
    W::KvaDmaChunkRequest chunk;
    std::memcpy(&chunk, chunks[0].data(), sizeof chunk);
    // 44 is the second argument of ReadAncArea, passed through unchanged.
    EXPECT_EQ(chunk.m_extra, 44u);
    EXPECT_EQ(chunk.m_cardOffset, uint64_t(reinterpret_cast<uintptr_t>(buf.data())));
    EXPECT_EQ(chunk.m_desc.m_kind, 6u);
    EXPECT_EQ(chunk.m_desc.m_word0, 6u);
}

TEST_F(HdChannelPcieTest, SizeRules)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    // The HANC of all 625 lines in 16-bit words is a multiple of 32 bytes; one line of
    // 1728 symbols in 10-bit packing (2160 bytes) is not.
    const int hancBytes = 2 * HancSymbols() * 625;
    ASSERT_EQ(hancBytes % 32, 0);
    HostBuf buf(4 << 20);

    KvFrameBufTrParsAnc2 anc(2, 1, 0);
    // A null buffer with size 0 asks for the size: the call succeeds, moves nothing and stores the
    // size in m_BufSize. A null buffer with any other size, as a few lines below, is an error.
    anc.Init(0, nullptr, 0, 0x80, 1, 625);
    int size = -1;
    EXPECT_EQ(m_in.GetAncAreaSize(anc, &size), KVAPI_OK);
    EXPECT_EQ(size, hancBytes);
    EXPECT_EQ(m_in.ReadAncArea(anc, -1), KVAPI_OK);  // size query
    EXPECT_EQ(anc.m_BufSize, hancBytes);
    anc.m_BufSize = 64;
    EXPECT_EQ(m_in.ReadAncArea(anc, -1), KVAPI_E_INVALID_BUF);
    // One byte short is refused, but the needed size is written back, so the same object succeeds
    // when simply passed again.
    anc.Init(0, buf.data(), hancBytes - 1, 0x80, 1, 625);
    EXPECT_EQ(m_in.ReadAncArea(anc, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(anc.m_BufSize, hancBytes);  // written back
    EXPECT_EQ(m_in.ReadAncArea(anc, -1), KVAPI_OK);
    EXPECT_EQ(anc.m_BufSize, hancBytes);
    // A nonzero third argument is refused by both the size query and the read, and the query sets
    // the size to 0 instead of leaving the old value.
    KvFrameBufTrParsAnc2 flagged(2, 1, 1);
    EXPECT_EQ(m_in.GetAncAreaSize(flagged, &size), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(m_in.ReadAncArea(flagged, -1), KVAPI_E_NOT_SUPPORTED);
    // A size query the card refuses ends the ANC transfer too.
    KvFrameBufTrParsAnc2 other(7, 1, 0);
    other.Init(0, nullptr, 0, 0x80, 1, 625);
    EXPECT_EQ(m_in.ReadAncArea(other, -1), KVAPI_E_NOT_SUPPORTED);

    KvFrameBufTrParsRaw line(0, -1);
    // 1728 symbols of 10 bits are 2160 bytes, rounded up to 68 * 32 = 2176. A buffer of 2175 would
    // hold the data itself, yet it is refused because the rounded size counts.
    line.Init(0, buf.data(), 2175, 0x40, 1, 1);
    EXPECT_EQ(m_in.GetLinesSize(line, &size), KVAPI_OK);
    EXPECT_EQ(size, 2176);
    EXPECT_EQ(m_in.ReadLines(line, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(line.m_BufSize, 2175);  // left as it was
    line.m_BufSize = 4096;
    EXPECT_EQ(m_in.ReadLines(line, -1), KVAPI_OK);
    EXPECT_EQ(line.m_BufSize, 2176);  // 2160 moved, reported rounded
    line.m_Buffer = nullptr;
    EXPECT_EQ(m_in.ReadLines(line, -1), KVAPI_E_INVALID_BUF);

    KvFrameBufTrParsVideo video(1, 1, -1, 0);
    video.Init(0, buf.data(), 0, 0x20, 23, 288);
    EXPECT_EQ(m_in.GetVideoSize(video, &size), KVAPI_OK);
    // One byte for each of 1440 symbols on 288 lines is 414720, which is 12960 * 32, so no
    // rounding shows. Like the line transfer, video leaves a too small m_BufSize unchanged.
    EXPECT_EQ(size, 1440 * 288);
    video.m_BufSize = size - 1;
    EXPECT_EQ(m_in.ReadVideo(video, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(video.m_BufSize, size - 1);

    KvFrameBufTrParsSect sect(2);
    sect.Init(0, buf.data(), 100, 0x20, 1, 2, -1, 0, 1);
    EXPECT_EQ(m_in.ReadByMode(sect, -1), KVAPI_E_BUF_TOO_SMALL);
    // Two whole lines of 1728 8-bit symbols. By-mode transfers behave like ANC here and report the
    // needed size when the buffer is too small.
    EXPECT_EQ(sect.m_BufSize, 2 * 1728);  // written back

    // Writes with an ANC mode word may be shorter than the area, never longer.
    KvFrameBufTrParsAnc2 w(2, 1, 0);
    // The extra 32 bytes keep the length aligned, so the refusal can only come from exceeding the
    // area.
    w.Init(0, buf.data(), hancBytes + 32, 0x80, 1, 625);
    EXPECT_EQ(m_out.WriteAncArea(w, -1), KVAPI_E_BUF_TOO_LARGE);
    // The HANC of a single line, although the parameters name 625. The size is accepted and not
    // replaced by that of the full area.
    w.m_BufSize = 2 * HancSymbols();
    EXPECT_EQ(m_out.WriteAncArea(w, -1), KVAPI_OK);
    EXPECT_EQ(w.m_BufSize, 2 * HancSymbols());
    // A length off the card's DMA alignment, or a buffer off it, is refused by the HAL.
    w.m_BufSize = 2 * HancSymbols() + 16;
    EXPECT_EQ(m_out.WriteAncArea(w, -1), KVAPI_E_INVALID_SIZE);
    // The buffer starts on a 64-byte boundary, so 16 bytes further on it is off the card's 32.
    anc.Init(0, buf.data() + 16, hancBytes, 0x80, 1, 625);
    EXPECT_EQ(m_in.ReadAncArea(anc, -1), KVAPI_E_INVALID_BUF);

    // Direction: reads on the output, writes on the input.
    anc.Init(0, buf.data(), hancBytes, 0x80, 1, 625);
    EXPECT_EQ(m_out.ReadAncArea(anc, -1), KVAPI_E_INTERNAL);
    // The line object still has its null buffer, yet the answer is KVAPI_E_INTERNAL and not
    // KVAPI_E_INVALID_BUF: the direction is checked first.
    EXPECT_EQ(m_in.WriteLines(line, -1), KVAPI_E_INTERNAL);
}

TEST_F(HdChannelPcieTest, DriverSizeAnswers)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    // Replaces the first four bytes of a DMA reply, where the driver puts the size. The value is
    // captured by copy because the fault is used after this lambda has returned.
    auto answerSize = [this](uint32_t bytes) {
        m_host.AddFault({.m_code = W::KvaDma, .m_mutateReply = [bytes](uint8_t* reply, size_t n) {
                             if (n >= 4)
                                 std::memcpy(reply, &bytes, 4);
                         }});
    };
    // 1 MiB above the largest single transfer, so the limit is passed while the host buffer is
    // still big enough for the whole size.
    constexpr int kBig = HdChannelPcie::kMaxTransferBytes + 1024 * 1024;
    HostBuf buf(size_t(kBig) + 64);
    KvFrameBufTrParsRaw lines(0, -1);
    const struct
    {
        uint32_t m_answer;
        KVAPI_RESULT m_result;
        int m_size;      // the size query's answer
        int m_asked;     // bytes the transfer asks the card for, -1 for no transfer
    } cases[] = {
        {0, KVAPI_OK, 0, 0},
        {100, KVAPI_OK, 128, 128},
        {uint32_t(kBig), KVAPI_OK, kBig, HdChannelPcie::kMaxTransferBytes},
        {0x80000000u, KVAPI_E_INVALID_SIZE, 0, -1},  // negative
        {0x7FFFFFF0u, KVAPI_E_INVALID_SIZE, 0, -1},  // no room to round up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m_answer);
        int size = -1;
        // Set up again for each case, because a successful read replaces m_BufSize.
        lines.Init(0, buf.data(), kBig, 0x80, 1, 625);
        answerSize(c.m_answer);
        EXPECT_EQ(m_in.GetLinesSize(lines, &size), c.m_result);
        EXPECT_EQ(size, c.m_size);
        m_host.ClearRequests();
        // The read makes its own size query, so it needs a changed reply of its own.
        answerSize(c.m_answer);
        EXPECT_EQ(m_in.ReadLines(lines, -1), c.m_result);
        const auto chunks = DmaSent(W::KvaDmaCmd::ReadChunk);
        // A size of 0 still sends one request, of length 0, whereas a rejected size must stop
        // before any data request.
        ASSERT_EQ(chunks.size(), c.m_asked < 0 ? 0u : 1u);
        if (c.m_asked < 0)
            continue;
        W::KvaDmaChunkRequest chunk;
        std::memcpy(&chunk, chunks[0].data(), sizeof chunk);
        EXPECT_EQ(chunk.m_length, uint32_t(c.m_asked));
    }
}

// Symbols of a test pattern in a format: 8-bit bytes, 16-bit words below 1024, or
// packed bytes of whole symbols.
std::vector<uint8_t> Pattern(size_t bytes, int format, uint32_t seed)
{
    std::vector<uint8_t> v(bytes);
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run. Bits 16
    // to 23 are used because the lowest bits of such a generator repeat after a few steps.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 16);
        // Odd bytes are the high halves of little-endian 16-bit words, and keeping two bits of
        // them limits each word to 10 bits. The other formats use every bit of every byte.
        if (format == 0x80 && i % 2 == 1)
            v[i] &= 0x03;
    }
    return v;
}

int FormatBytes(int format, int symbols)
{
    // Both 10-bit packings take the last branch, which rounds up to whole bytes: 3 symbols are 30
    // bits and need 4 bytes.
    return format == 0x20 ? symbols : format == 0x80 ? 2 * symbols : (10 * symbols + 7) / 8;
}

TEST_F(HdChannelPcieTest, WrittenThroughTheOutputReadsBackThroughTheInput)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    const int spl = m_props.GetNumSymsPerLine();
    const int video = m_props.GetNumSymsVideo();
    const int sav = m_props.GetNumSymsSav();
    // Areas of a few lines whose symbol counts are multiples of 4, so that packed bytes
    // hold whole symbols.
    const struct
    {
        const char* m_what;
        int m_kind;  // 0 lines, 1 video, 2 HANC, 3 VANC
        int m_start, m_lines, m_symbolsPerLine;
    } areas[] = {
        {"lines", 0, 5, 3, spl},
        {"video", 1, 30, 4, video},
        {"HANC", 2, 300, 2, HancSymbols()},
        {"VANC", 3, 8, 2, sav + video},
    };
    int seed = 1;
    for (const auto& area : areas)
        for (const int format : {0x20, 0x40, 0x80, 0x100}) {
            SCOPED_TRACE(std::string(area.m_what) + " format " + std::to_string(format));
            const int raw = FormatBytes(format, area.m_symbolsPerLine * area.m_lines);
            // Three lines in 10-bit packing are 6480 bytes and round up to 6496. Both buffers
            // start zeroed, so the 16 bytes of padding can be compared along with the data.
            const int rounded = (raw + 31) / 32 * 32;
            // The braces matter: with parentheses the compiler would read this as the declaration
            // of two functions.
            HostBuf out{size_t(rounded)}, in{size_t(rounded)};
            // The seed changes on every pass, so data left in the memory by an earlier pass cannot
            // pass for the new pattern.
            const auto pattern = Pattern(size_t(raw), format, uint32_t(seed++));
            std::memcpy(out.data(), pattern.data(), pattern.size());
            // Gives frames 3 to 7, all within the eight of the memory. The seed has already been
            // raised here, so the first pass uses 3 + 2 = 5.
            const int64_t frame = 3 + seed % 5;
            KVAPI_RESULT w = KVAPI_E_INTERNAL, r = KVAPI_E_INTERNAL;
            int got = -1;
            if (area.m_kind == 0) {
                KvFrameBufTrParsRaw pw(0, -1), pr(0, -1);
                pw.Init(frame, out.data(), rounded, format, area.m_start, area.m_lines);
                pr.Init(frame, in.data(), rounded, format, area.m_start, area.m_lines);
                w = m_out.WriteLines(pw, -1);
                r = m_in.ReadLines(pr, -1);
                got = pr.m_BufSize;
            } else if (area.m_kind == 1) {
                KvFrameBufTrParsVideo pw(1, 1, -1, 0), pr(1, 1, -1, 0);
                pw.Init(frame, out.data(), rounded, format, area.m_start, area.m_lines);
                pr.Init(frame, in.data(), rounded, format, area.m_start, area.m_lines);
                w = m_out.WriteVideo(pw, -1);
                r = m_in.ReadVideo(pr, -1);
                got = pr.m_BufSize;
            } else {
                const int ancArea = area.m_kind == 2 ? 2 : 4;
                // A nonzero ANC mode word tells vertical ANC from video.
                KvFrameBufTrParsAnc2 pw(ancArea, 3, 0), pr(ancArea, 3, 0);
                pw.Init(frame, out.data(), rounded, format, area.m_start, area.m_lines);
                pr.Init(frame, in.data(), rounded, format, area.m_start, area.m_lines);
                w = m_out.WriteAncArea(pw, -1);
                r = m_in.ReadAncArea(pr, -1);
                got = pr.m_BufSize;
            }
            ASSERT_EQ(w, KVAPI_OK);
            ASSERT_EQ(r, KVAPI_OK);
            // The read reports the rounded size, not the raw number of bytes.
            EXPECT_EQ(got, rounded);
            EXPECT_EQ(std::memcmp(in.data(), out.data(), size_t(rounded)), 0);
        }
    // The line before the first one written keeps its blanking and timing reference.
    const KvSim::SimFrameSymbols frame4 = Memory().Frame(4);
    EXPECT_EQ(frame4[3 * spl], 0x3FF);
    EXPECT_EQ(frame4[3 * spl + 1], 0);
}

TEST_F(HdChannelPcieTest, SymbolFormatsAndScaling)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    // Four symbols at the start of line 1 of frame 0, in each format.
    const uint16_t symbols[4] = {0x3FF, 0x000, 0x155, 0x2AA};
    // Written straight into the simulated memory, so the reads below are checked without relying
    // on the output channel.
    Memory().Frame(0).Write(0, symbols, 4);
    const struct
    {
        int m_format;
        std::vector<uint8_t> m_bytes;
    } formats[] = {
        {0x20, {0xFF, 0x00, 0x55, 0xAA}},
        {0x40, {0xFF, 0x03, 0x50, 0x95, 0xAA}},  // least significant bit first
        {0x80, {0xFF, 0x03, 0x00, 0x00, 0x55, 0x01, 0xAA, 0x02}},
        {0x100, {0xFF, 0xC0, 0x05, 0x56, 0xAA}},  // most significant bit first
    };
    HostBuf buf(8192);
    for (const auto& f : formats) {
        SCOPED_TRACE(f.m_format);
        KvFrameBufTrParsRaw pars(0, -1);
        pars.Init(0, buf.data(), 8192, f.m_format, 1, 1);
        ASSERT_EQ(m_in.ReadLines(pars, -1), KVAPI_OK);
        EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + f.m_bytes.size()), f.m_bytes);
    }

    // Half and quarter size: every second (fourth) line and every second (fourth) group of
    // four symbols of the active video.
    const int video = m_props.GetNumSymsVideo();
    std::vector<uint16_t> written(size_t(video) * 8);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = uint16_t((i * 7 + 3) & 0x3FF);
    HostBuf wbuf(written.size() * 2);
    std::memcpy(wbuf.data(), written.data(), written.size() * 2);
    KvFrameBufTrParsVideo w(1, 1, -1, 0);
    w.Init(2, wbuf.data(), int(wbuf.size), 0x80, 40, 8);
    ASSERT_EQ(m_out.WriteVideo(w, -1), KVAPI_OK);
    for (const int scaling : {2, 3}) {
        SCOPED_TRACE(scaling);
        // Scaling codes 2 and 3 mean steps of 2 and 4, so the code cannot be used as the step
        // itself.
        const int step = scaling == 2 ? 2 : 4;
        std::vector<uint16_t> expected;
        // Builds the expected picture from the full one. With step 2 and 1440 symbols a line, 4 of
        // 8 lines and 180 of 360 groups remain, 2880 symbols or 5760 bytes; with step 4 there are
        // 720 symbols or 1440 bytes.
        for (int line = 0; line < 8; line += step)
            for (int g = 0; g < video; g += 4 * step)
                expected.insert(expected.end(), written.begin() + line * video + g,
                                written.begin() + line * video + g + 4);
        KvFrameBufTrParsVideo r(1, scaling, -1, 0);
        r.Init(2, buf.data(), 0, 0x80, 40, 8);
        int size = 0;
        ASSERT_EQ(m_in.GetVideoSize(r, &size), KVAPI_OK);
        EXPECT_EQ(size, int(expected.size() * 2 + 31) / 32 * 32);
        r.m_BufSize = size;
        ASSERT_EQ(m_in.ReadVideo(r, -1), KVAPI_OK);
        EXPECT_EQ(std::memcmp(buf.data(), expected.data(), expected.size() * 2), 0);
        // The card does not scale what it is given.
        KvFrameBufTrParsVideo ws(1, scaling, -1, 0);
        ws.Init(2, wbuf.data(), size, 0x80, 40, 8);
        EXPECT_EQ(m_out.WriteVideo(ws, -1), KVAPI_E_NOT_SUPPORTED);
    }
    // A stride places each line at its own offset.
    KvFrameBufTrParsVideo strided(1, 1, 4096, 0);
    strided.Init(2, buf.data(), 8192, 0x80, 40, 2);
    ASSERT_EQ(m_in.ReadVideo(strided, -1), KVAPI_OK);
    EXPECT_EQ(strided.m_BufSize, 8192);
    EXPECT_EQ(std::memcmp(buf.data() + 4096, written.data() + video, size_t(video) * 2), 0);
}

// Whole lines in both 10-bit packings against a bit-by-bit packing of the same symbols:
// the fast packing paths and the bit stream carried across the lines of one request.
TEST_F(HdChannelPcieTest, TenBitLinesAreOneBitStream)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    const int lines = 3;
    const size_t n = size_t(Memory().SymbolsPerLine()) * lines;
    std::vector<uint16_t> symbols(n);
    for (size_t i = 0; i < n; ++i)
        symbols[i] = uint16_t((i * 37 + 11) & 0x3FF);
    Memory().Frame(0).Write(0, symbols.data(), n);
    // The expected bytes are built from what the memory holds after the write, not from the input
    // vector.
    const std::vector<uint16_t> frame = Memory().Frame(0).Read(0, n);
    for (const bool lsbFirst : {true, false}) {
        SCOPED_TRACE(lsbFirst);
        std::vector<uint8_t> expected((n * 10 + 7) / 8, 0);
        for (size_t bit = 0; bit < n * 10; ++bit) {
            // Bit 10 is the first bit of the second symbol. Least significant first, it is that
            // symbol's bit 0 and goes to bit 2 of byte 1; most significant first, it is bit 9 and
            // goes to bit 5 of the same byte.
            const int v = frame[bit / 10] >> (lsbFirst ? bit % 10 : 9 - bit % 10) & 1;
            expected[bit / 8] |= uint8_t(v << (lsbFirst ? bit % 8 : 7 - bit % 8));
        }
        HostBuf buf(8192);
        KvFrameBufTrParsRaw pars(0, -1);
        pars.Init(0, buf.data(), 8192, lsbFirst ? 0x40 : 0x100, 1, lines);
        ASSERT_EQ(m_in.ReadLines(pars, -1), KVAPI_OK);
        EXPECT_EQ(std::vector<uint8_t>(buf.data(), buf.data() + expected.size()), expected);
    }
}

TEST_F(HdChannelPcieTest, FrameWindowsCounterAndWait)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    EXPECT_EQ(m_in.GetNumFrames(), kFrames);
    KvVideoStandard standard;
    ASSERT_EQ(m_in.DetectVidStd(&standard), KVAPI_OK);
    EXPECT_EQ(standard.m_VidStd, KVAPI_VIDSTD_625I50);

    // Frame 100 lies far beyond the eight stored frames, so the numbers checked below are running
    // counts and not positions in the memory.
    ASSERT_EQ(m_out.Start(100, 0, 1, 11, 12, 13, 1), KVAPI_OK);
    EXPECT_TRUE(Memory().m_running);
    EXPECT_EQ(Memory().m_startFrame, 100);
    EXPECT_EQ(Memory().m_startFlags, 7u);
    EXPECT_EQ(Memory().m_startWords[2], 11);  // the driver takes them as (B, C, A)
    int64_t first = 0, last = 0, current = 0;
    ASSERT_EQ(m_in.GetCurFrame(&current), KVAPI_OK);
    EXPECT_EQ(current, 100);
    ASSERT_EQ(m_in.GetFrameRange(&first, &last), KVAPI_OK);
    // With frame 100 current, the input may read back to 94. The output window starts two frames
    // ahead, at 102, and ends at 100 + 8 = 108. Both hold seven frames, one fewer than the memory.
    EXPECT_EQ(first, 94);
    EXPECT_EQ(last, 100);
    ASSERT_EQ(m_out.GetFrameRange(&first, &last), KVAPI_OK);
    EXPECT_EQ(first, 102);
    EXPECT_EQ(last, 108);
    // The driver's frame number bounds the window arithmetic.
    for (const int64_t bad : {INT64_MAX - 3, INT64_MIN + 2}) {
        SCOPED_TRACE(bad);
        m_host.AddFault({.m_code = W::KvaDma, .m_mutateReply = [bad](uint8_t* reply, size_t n) {
                             if (n >= 8)
                                 std::memcpy(reply, &bad, 8);
                         }});
        EXPECT_EQ(m_in.GetFrameRange(&first, &last), KVAPI_E_DEV_DRIVER);
    }
    ASSERT_EQ(m_out.SetNextFrame(103), KVAPI_OK);
    EXPECT_EQ(Memory().m_nextFrame, 103);

    int notReady = -1, mode = 0;
    int64_t t1 = 0, t2 = 0;
    // The frame number does not fit in 32 bits. A frame at 25 a second lasts 54000000 / 25 =
    // 2160000 ticks, and the product in the check, 2.7e17, still fits in 64 bits.
    ASSERT_EQ(m_in.GetFrameInfo(5000000000LL, &notReady, &mode, &t1, &t2), KVAPI_OK);
    EXPECT_EQ(notReady, 0);
    EXPECT_EQ(mode, 0x10003);
    EXPECT_EQ(t1, 5000000000LL * 54000000 / 25);  // a 64-bit frame number, 54 MHz ticks
    EXPECT_EQ(t2 - t1, 54000000 / 25);

    // Nothing newer than the last frame seen: the driver gives up after 100 ms.
    int64_t frame = -1, seen = 100;
    int missed = -1;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(m_in.WaitFrame(&frame, &t1, &t2, &seen, &missed), KVAPI_E_TIMEOUT);
    // 90 instead of 100 leaves some room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(90));
    EXPECT_EQ(seen, 100);
    // A frame that arrives while the channel waits ends the wait. The step comes once the
    // card sees the wait; a wait that timed out before (a loaded machine) is made again.
    std::thread stepper([this] {
        for (;;) {
            {
                // The card's mutex is held for both the check and the step, so the waiter cannot
                // leave between them. It is released before the sleep to let the channel's
                // requests through.
                std::lock_guard lock(m_card.Mutex());
                if (Memory().Waiting() > 0) {
                    Memory().Step(2);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    KVAPI_RESULT waited = KVAPI_E_TIMEOUT;
    for (int tries = 0; tries < 50 && waited == KVAPI_E_TIMEOUT; ++tries)
        waited = m_in.WaitFrame(&frame, &t1, &t2, &seen, &missed);
    // Joined before any check that could leave the test, since destroying a thread that is still
    // joinable ends the program.
    stepper.join();
    EXPECT_EQ(waited, KVAPI_OK);
    // The step of 2 goes from 100 to 102, so frame 101 was never seen and counts as one missed.
    EXPECT_EQ(frame, 102);
    EXPECT_EQ(seen, 102);
    EXPECT_EQ(missed, 1);
    EXPECT_EQ(t2 - t1, 54000000 / 25);

    // Paced by the clock, the counter runs at the frame rate.
    {
        std::lock_guard lock(m_card.Mutex());
        Memory().SetPaced(true);
    }
    seen = 102;
    waited = KVAPI_E_TIMEOUT;
    for (int tries = 0; tries < 50 && waited == KVAPI_E_TIMEOUT; ++tries)
        waited = m_in.WaitFrame(&frame, &t1, &t2, &seen, &missed);
    EXPECT_EQ(waited, KVAPI_OK);
    // Only a lower bound, because the clock may have moved on by more than one frame before the
    // wait returned.
    EXPECT_GT(frame, 102);
    ASSERT_EQ(m_out.Stop(), KVAPI_OK);
    EXPECT_FALSE(Memory().m_running);

    // A card HAL of one port has no register block to map.
    EXPECT_EQ(m_in.SetPortMapping(), KVAPI_E_NOT_SUPPORTED);
    m_host.ClearRequests();
    // The mode is kept in the channel, as for an unattached one, so no request may reach the
    // driver.
    EXPECT_EQ(m_in.SetRxMode(0x20001, &frame), KVAPI_OK);
    EXPECT_EQ(frame, -1);
    EXPECT_TRUE(m_host.Requests().empty());
}

// Writes a frame the builders made through the output, loads it through the input.
void LoadThroughTheChannels(int vidStd, HdChannelPcie& out, HdChannelPcie& in)
{
    using namespace AncTest;
    AncFrameRig rig(vidStd);
    const bool hd = rig.props.IsHd();
    // HD lines carry separate streams, so the packet is put in one of them and must be found
    // there; for SD the value is -1.
    const int stream = hd ? 2 : -1;
    constexpr int64_t kFrame = 5;
    rig.out.SetFrame(kFrame);
    // The number of audio samples depends on the frame's place in the cadence. At 48 kHz it is
    // 1920 for every frame at 25 a second, but averages 1601.6 at 29.97, so the count varies from
    // frame to frame.
    const int perChannel =
        rig.props.GetAudioCadence()[kFrame % rig.props.GetAudioCadence().size()].m_NumSamples;
    const auto samples = MakeSamples(0, 0x3, perChannel, 91);
    ASSERT_EQ(rig.out.AddAudio(0x1FB, 0x3, samples.data(), perChannel, 0), KVAPI_OK);
    ASSERT_EQ(rig.out.AddPacket(MakePacket(0x41, 0x05, 12, {0x101, 0x102, 0x203}), 4, stream), KVAPI_OK);

    // Runs one builder over the cache and copies the symbols out, taking the length from the
    // symbols written and not from the byte count. It returns a value, so it can use only EXPECT
    // and not ASSERT.
    auto area = [](AncBuilder& builder, IAncCache& cache) {
        EXPECT_EQ(builder.Prepare(0x80), KVAPI_OK);
        EXPECT_EQ(builder.BuildFrame(cache, false, 0, KvVideoStandard{}, 0), KVAPI_OK);
        uint8_t* b = nullptr;
        int bytes = 0;
        EXPECT_EQ(builder.GetResult(b, bytes, 32), KVAPI_OK);
        const auto* s = reinterpret_cast<const uint16_t*>(b);
        return std::vector<uint16_t>(s, s + builder.GetNumSymbolsWritten());
    };
    const auto hanc = area(*rig.builder, rig.out);
    auto vancBuilder = AncBuilder::Create(rig.props, 4);
    const auto vanc = area(*vancBuilder, rig.out);

    // The HANC of every line in one write.
    const int lines = rig.props.GetNumLines();
    ASSERT_EQ(hanc.size(), size_t(rig.props.GetNumSymsHanc(true)) * size_t(lines));
    HostBuf hbuf(hanc.size() * 2);
    std::memcpy(hbuf.data(), hanc.data(), hanc.size() * 2);
    KvFrameBufTrParsAnc2 hw(2, 0, 0);
    hw.Init(kFrame, hbuf.data(), int(hbuf.size), 0x80, 1, lines);
    ASSERT_EQ(out.WriteAncArea(hw, -1), KVAPI_OK);
    // The active area of each blanking line as video.
    const int video = rig.props.GetNumSymsVideo();
    // The vertical builder's output holds only the blanking lines, one after the other. This index
    // counts those, while the loop variable counts all lines of the frame.
    int index = 0;
    HostBuf vbuf(size_t(video) * 2);
    for (int line = 1; line <= lines; ++line) {
        if (!rig.props.IsVbiLine(line))
            continue;
        // Stops before the copy if the builder made fewer lines than the standard has blanking
        // lines, as the copy would read past the vector.
        ASSERT_LE(size_t(index + 1) * size_t(video), vanc.size());
        std::memcpy(vbuf.data(), vanc.data() + size_t(index++) * size_t(video), size_t(video) * 2);
        KvFrameBufTrParsVideo vw(1, 1, -1, 0);
        vw.Init(kFrame, vbuf.data(), int(vbuf.size), 0x80, line, 1);
        ASSERT_EQ(out.WriteVideo(vw, -1), KVAPI_OK);
    }

    AncCachePcie cache(rig.props);
    cache.SetFrame(kFrame);
    ASSERT_EQ(cache.Load(&in, rig.parser.get()), KVAPI_OK);
    std::vector<uint8_t> got(samples.size());
    // All four channels are asked for. The mask comes back as 0x3, the two that were actually
    // embedded.
    int size = int(got.size()), mask = 0xF;
    ASSERT_EQ(cache.GetAudio(rig.parser.get(), got.data(), size, 0, mask, 0x1FB), KVAPI_OK);
    EXPECT_EQ(mask, 0x3);
    EXPECT_EQ(got, samples);
    const auto& packets = cache.GetToc().FindDid(0x41, 0x05, 4, stream);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->m_Line, 12);

    // Another frame of the memory holds none of it.
    AncCachePcie other(rig.props);
    // Consecutive frame numbers must fall in different stored frames, even in the memory of ports
    // 3 and 4 that has only two.
    other.SetFrame(kFrame + 1);
    ASSERT_EQ(other.Load(&in, rig.parser.get()), KVAPI_OK);
    EXPECT_TRUE(other.GetToc().FindDid(0x41, 0x05, 4, stream).empty());
}

TEST_F(HdChannelPcieTest, CacheLoadsAFrameTheBuildersWroteThroughTheOutput)
{
    ASSERT_NO_FATAL_FAILURE(AttachBoth());
    {
        SCOPED_TRACE("625i50");
        LoadThroughTheChannels(KVAPI_VIDSTD_625I50, m_out, m_in);
    }
    // The second run needs its own pair of channels on ports 3 and 4, because the memory behind
    // m_out and m_in holds 625i50 frames.
    HdChannelPcie outHd(true), inHd(false);
    ASSERT_EQ(outHd.Attach(m_device.Get(), 3, 1, 0, 0), KVAPI_OK);
    ASSERT_EQ(inHd.Attach(m_device.Get(), 4, 1, 0, 0), KVAPI_OK);
    SCOPED_TRACE("1080i59.94");
    LoadThroughTheChannels(KVAPI_VIDSTD_1080I59_94, outHd, inHd);
}

} // namespace
