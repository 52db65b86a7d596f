// Modulator ports of described cards: the type alone gives a card its port, which the
// public channel takes as a modulator output; a mistake on a port line is refused with its
// line; the I/Q sink writes what the card's blocks carry, level and inversion applied; the
// 742's driver drains its ring while the port sends; and the classic 5062's RF block
// answers the commands the library waits on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Device/Kva/KvaHal.h"
#include "Device/Kvu/Kvu742ModControl.h"
#include "Device/Kvu/KvuHal.h"
#include "KvDevice.h"
#include "KvOutpChannel.h"
#include "Modulation/SwModPacker.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"
#include "sim/SimIqSink.h"
#include "sim/SimKvaCard.h"
#include "sim/SimKvaRfSerial.h"
#include "sim/SimUsbDevice.h"

namespace {

using namespace Kvapi;

// The start (hold) gets through where the card's blocks take what the library programs;
// on the classic cards it stops at an output-stage operation the card HAL has no register
// bits for (the 5394's data format, the 5062's level DAC).
TEST(SimModPortTest, TypeAloneGivesAPortThePublicChannelTakesAsModulator)
{
    const struct
    {
        const char* line;
        int type;
        KVAPI_RESULT hold;
    } cases[] = {
        {"pcie 0 type=5807", 5807, KVAPI_OK},
        {"pcie 0 type=5062 subtype=2 serial=5062000002", 5062, KVAPI_OK},
        {"kva 0 type=5394", 5394, KVAPI_E_NOT_SUPPORTED},
        {"kva 0 type=5062 modports=1,2", 5062, KVAPI_E_NOT_SUPPORTED},
        {"usb 0 type=742", 742, KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        KvSim::SimHost host;
        std::string error;
        ASSERT_TRUE(KvSim::BuildSimHost(host, c.line, &error)) << error;
        KvDevice device;
        ASSERT_EQ(device.AttachToType(c.type, 0), KVAPI_OK);
        KvOutpChannel ch;
        ASSERT_EQ(ch.Attach(&device, 1), KVAPI_OK);
        // DVB-T goes to the host's modulation on each of them.
        EXPECT_EQ(ch.SetModControl(9, 1, 4 + 0x30 + 0x400 + 0x2000 + 0x10000, -1), KVAPI_OK);
        EXPECT_EQ(ch.SetTxControl(2), c.hold);
        EXPECT_EQ(ch.Detach(0), KVAPI_OK);
    }
}

TEST(SimModPortTest, MistakesOnAModulatorPortLineAreRefusedWithTheLine)
{
    const struct
    {
        const char* description;
        const char* message;
    } cases[] = {
        {"pcie 0 type=5807\nport pcie0:1 colour=red\n", "line 2: pcie0:1: unknown"},
        {"pcie 0 type=5807\nport pcie0:1 iq=\n", "line 2: pcie0:1:"},
        {"pcie 0 type=5086 ports=2\nport pcie0:1 kind=mod\n", "line 2: pcie0:1: a pcie card of type 5086 has no modulator"},
        {"kva 0 type=2145\nport kva0:1 kind=mod iq=x.iq\n", "line 2: kva0:1: a kva card of type 2145 has no modulator"},
        {"usb 0 type=685\nport usb0:1 kind=mod iq=x.iq\n", "line 2: usb0:1: the usb modulator is port 1 of a 742"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        KvSim::SimHost host;
        std::string error;
        EXPECT_FALSE(KvSim::BuildSimHost(host, c.description, &error));
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

std::vector<int16_t> ReadSamples(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    std::vector<int16_t> out(bytes.size() / 2);
    if (!out.empty())  // a file not made yet reads as empty
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Blocks of a format as the library packs them, and the samples the card's unpacker reads
// from them: each code as the quantiser left it, at 16 bits.
struct PackedBlocks
{
    std::vector<uint8_t> m_stream;
    std::vector<int16_t> m_samples;
};

PackedBlocks Pack(int code, int blocks)
{
    PackedBlocks out;
    SwModFormat f;
    EXPECT_TRUE(SwModPacker::FormatOf(code, f));
    std::vector<int16_t> samples(size_t(2 * f.m_BlockSamples * blocks));
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = int16_t(std::lround(30000 * std::sin(0.001 * double(k * k % 100000))));
    SwModPacker packer;
    EXPECT_EQ(packer.Prepare(code), KVAPI_OK);
    out.m_stream.resize(size_t(f.m_BlockBytes * blocks));
    for (int b = 0; b < blocks; ++b)
        EXPECT_EQ(packer.PackIqBlock(&samples[size_t(2 * f.m_BlockSamples * b)], &out.m_stream[size_t(f.m_BlockBytes * b)],
                                     f.m_BlockSamples, code, false, 0),
                  KVAPI_OK);
    if (f.m_Bits != 16)
        for (int16_t& v : samples)
            v = int16_t(uint16_t(packer.QuantTable()[uint16_t(v)] << (16 - f.m_Bits)));
    out.m_samples = std::move(samples);
    return out;
}

// Blocks the library packs come out of the sink as the card's unpacker reads them: the
// quantised samples, scaled back to 16 bits, the level and inversion applied.
TEST(SimModPortTest, SinkWritesTheUnpackedBlocksWithLevelAndInversion)
{
    const struct
    {
        int code;
        KvSim::SimIqStage stage;
    } cases[] = {
        {8, {0, false, false}},   // 16 bits, I in the upper half
        {10, {6, true, false}},   // 12 bits, 6 dB down, mirrored
        {11, {0, true, false}},   // 10 bits
        {5, {20, false, false}},  // 10 bits, Q first
        {10, {0, false, true}},   // muted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SwModFormat f;
        ASSERT_TRUE(SwModPacker::FormatOf(c.code, f));
        const PackedBlocks packed = Pack(c.code, 3);
        const std::vector<uint8_t>& stream = packed.m_stream;
        std::vector<int16_t> want = packed.m_samples;
        KvSim::SimIqSink::Apply(c.stage, &want);

        const std::string path = testing::TempDir() + "sim_mod_port_" + std::to_string(c.code) + ".iq";
        std::remove(path.c_str());
        {
            KvSim::SimIqSink sink(path, {c.code});
            sink.SetPacked(true);
            sink.SetStage(c.stage);
            // Pieces that end inside blocks and headers.
            for (size_t at = 0; at < stream.size(); at += 1000)
                sink.Take(&stream[at], std::min<size_t>(1000, stream.size() - at));
            EXPECT_EQ(sink.Samples(), uint64_t(3 * f.m_BlockSamples));
            EXPECT_EQ(sink.BadBlocks(), 0u);
        }
        EXPECT_EQ(ReadSamples(path), want);
        std::remove(path.c_str());
    }
}

TEST(SimModPortTest, LevelScalesAndInversionConjugates)
{
    std::vector<int16_t> iq = {10000, -20000, 32767, -32768};
    KvSim::SimIqSink::Apply({20, true, false}, &iq);
    EXPECT_EQ(iq, (std::vector<int16_t>{1000, 2000, 3277, 3277}));
    std::vector<int16_t> loud = {-32768, 100};
    KvSim::SimIqSink::Apply({0, true, false}, &loud);
    EXPECT_EQ(loud, (std::vector<int16_t>{-32768, -100}));
}

// Waits, bounded, for what a thread of the simulator does.
template <class Done>
bool WaitFor(Done done)
{
    for (int k = 0; k < 5000 && !done(); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// The 742's driver drains the transmit ring while the port sends: nothing while it holds,
// all that is queued once it sends, nothing once it stops (the ring keeps it), the rest
// when the ring is withdrawn; a file that closes stops what it started. The file holds the
// blocks unpacked.
TEST(SimModPortTest, UsbTransmitterDrainsTheRingWhileThePortSends)
{
    const std::string path = testing::TempDir() + "sim_mod_port_742.iq";
    std::remove(path.c_str());
    KvSim::SimHost host;
    std::string error;
    ASSERT_TRUE(KvSim::BuildSimHost(host, "usb 0 type=742\nport usb0:1 iq=\"" + path + "\"\n", &error)) << error;
    const auto dev = std::dynamic_pointer_cast<KvSim::SimUsbDevice>(host.FindNode(KvSim::SimUsbDevice::NodePath(0)));
    ASSERT_NE(dev, nullptr);
    KvuHal hal;
    ASSERT_EQ(hal.AttachDevice(0, -1, 0), KVAPI_OK);
    std::unique_ptr<IKvHal> ch;
    ASSERT_EQ(hal.CreateChannelHal(&ch, 0, 0), KVAPI_OK);
    Kvu742ModControl mod(ch.get());
    ASSERT_EQ(mod.Init(Kvu742ModControl::VariantHigh), KVAPI_OK);
    ASSERT_EQ(mod.SetFifoSize(Kvu742ModControl::MinFifoBytes), KVAPI_OK);

    const PackedBlocks packed = Pack(3, 5);  // 12 bits, as the 742 takes them
    const size_t block = packed.m_stream.size() / 5;
    const size_t samples = packed.m_samples.size() / 5 / 2;
    const auto write = [&](int first, int count) {
        return mod.Write(&packed.m_stream[block * size_t(first)], int(block) * count, nullptr);
    };
    const auto written = [&] { return ReadSamples(path).size() / 2; };
    ASSERT_EQ(mod.SetTxControl(2, -1), KVAPI_OK);
    ASSERT_EQ(write(0, 2), KVAPI_OK);
    EXPECT_FALSE(dev->Transmitting(0));
    ASSERT_EQ(mod.SetTxControl(3, -1), KVAPI_OK);
    EXPECT_TRUE(dev->Transmitting(0));
    ASSERT_EQ(write(2, 1), KVAPI_OK);
    EXPECT_TRUE(WaitFor([&] { return written() == 3 * samples; })) << written();
    ASSERT_EQ(mod.SetTxControl(2, -1), KVAPI_OK);
    EXPECT_FALSE(dev->Transmitting(0));
    ASSERT_EQ(write(3, 2), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(mod.GetFifoLoad(load), KVAPI_OK);
    EXPECT_EQ(size_t(load), 2 * block);
    EXPECT_EQ(written(), 3 * samples);
    ASSERT_EQ(mod.SetTxControl(1, -1), KVAPI_OK);
    EXPECT_EQ(ReadSamples(path), packed.m_samples);

    // Sending that another open file asked for ends when that file closes.
    ASSERT_EQ(mod.SetTxControl(2, -1), KVAPI_OK);
    {
        KvuHal second;
        ASSERT_EQ(second.AttachDevice(0, -1, 0), KVAPI_OK);
        std::unique_ptr<IKvHal> other;
        ASSERT_EQ(second.CreateChannelHal(&other, 0, 0), KVAPI_OK);
        ASSERT_EQ(other->SetTxControl(3), KVAPI_OK);
        EXPECT_TRUE(dev->Transmitting(0));
    }
    EXPECT_FALSE(dev->Transmitting(0));
    ASSERT_EQ(mod.SetTxControl(1, -1), KVAPI_OK);
    EXPECT_EQ(ReadSamples(path), packed.m_samples);
    std::remove(path.c_str());
}

// The classic 5062's DAC sits behind its RF block's burst interface and its RF chip behind
// the chip word: each command completes and reports ready again, so the next one the
// library sends does not time out, and the chips keep what was written.
TEST(SimModPortTest, ClassicRfBlockCompletesTheCommandsTheLibraryWaitsOn)
{
    KvSim::SimHost host;
    std::string error;
    ASSERT_TRUE(KvSim::BuildSimHost(host, "kva 0 type=5062 modports=1", &error)) << error;
    const auto card = std::dynamic_pointer_cast<KvSim::SimKvaCard>(host.FindNode(KvSim::SimKvaCard::NodePath(0)));
    ASSERT_NE(card, nullptr);
    KvSim::SimKvaRfSerial* serial = card->RfSerial(0);
    ASSERT_NE(serial, nullptr);
    KvaHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    const uint8_t first[3] = {0x11, 0x22, 0x33}, second[2] = {0x44, 0x55};
    ASSERT_EQ(hal.RfChipWriteBurst(0x30, 3, first), KVAPI_OK);
    ASSERT_EQ(hal.RfChipWriteBurst(0x32, 2, second), KVAPI_OK);
    ASSERT_EQ(hal.RfChipWrite(0x05, 0x5A), KVAPI_OK);
    uint8_t back = 0;
    ASSERT_EQ(hal.RfChipRead(0x05, &back), KVAPI_OK);
    EXPECT_EQ(back, 0x5A);
    ASSERT_EQ(hal.RfChipWriteBurst(0x40, 1, first), KVAPI_OK);
    EXPECT_TRUE(WaitFor([&] { return serial->Commands() == 5; }));
    const struct
    {
        int address;
        uint8_t value;
    } dac[] = {{0x30, 0x11}, {0x31, 0x22}, {0x32, 0x44}, {0x33, 0x55}, {0x40, 0x11}};
    for (const auto& d : dac)
        EXPECT_EQ(serial->DacRegister(d.address), d.value) << d.address;
    ASSERT_EQ(hal.RfChipReset(), KVAPI_OK);
    ASSERT_EQ(hal.RfChipRead(0x05, &back), KVAPI_OK);
    EXPECT_EQ(back, 0);
}

} // namespace
