// Modulator ports of described cards: the type alone gives a card its port, which the
// public channel takes as a modulator output; a mistake on a port line is refused with its
// line; and the I/Q sink writes what the card's blocks carry, level and inversion applied.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KvDevice.h"
#include "KvOutpChannel.h"
#include "Modulation/SwModPacker.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"
#include "sim/SimIqSink.h"

namespace {

using namespace Kvapi;

TEST(SimModPortTest, TypeAloneGivesAPortThePublicChannelTakesAsModulator)
{
    const struct
    {
        const char* line;
        int type;
    } cases[] = {
        {"pcie 0 type=5807", 5807},
        {"pcie 0 type=5062 subtype=2 serial=5062000002", 5062},
        {"kva 0 type=5394", 5394},
        {"kva 0 type=5062 modports=1,2", 5062},
        {"usb 0 type=742", 742},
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
        {"usb 0 type=742\nport usb0:1 iq=x.iq\n", "line 2: usb0:1: a 742 port writes no I/Q file"},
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
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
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
        std::vector<int16_t> samples(size_t(2 * f.m_BlockSamples) * 3);
        for (size_t k = 0; k < samples.size(); ++k)
            samples[k] = int16_t(std::lround(30000 * std::sin(0.001 * double(k * k % 100000))));
        SwModPacker packer;
        ASSERT_EQ(packer.Prepare(c.code), KVAPI_OK);
        std::vector<uint8_t> stream(size_t(f.m_BlockBytes) * 3);
        for (int b = 0; b < 3; ++b)
            ASSERT_EQ(packer.PackIqBlock(&samples[size_t(2 * f.m_BlockSamples * b)], &stream[size_t(f.m_BlockBytes * b)],
                                         f.m_BlockSamples, c.code, false, 0),
                      KVAPI_OK);
        // What the card sends: each code as the quantiser left it, at 16 bits.
        std::vector<int16_t> want = samples;
        if (f.m_Bits != 16)
            for (int16_t& v : want)
                v = int16_t(uint16_t(packer.QuantTable()[uint16_t(v)] << (16 - f.m_Bits)));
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

} // namespace
