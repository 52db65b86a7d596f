// ASI and SDI ports of host descriptions: what a card type gives, the mistakes refused
// with their line, and the signals that come from and go to files, seen through the
// library's public objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KvDevice.h"
#include "KvFrameBuffer.h"
#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "sim/SimAsiSdiPorts.h"
#include "support/SlowBuild.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimHostDescription.h"
#include "sim/SimKvaCard.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

// The process id in the name keeps test runs that go on at the same time from sharing files.
std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("simasisdi-" + std::to_string(getpid()) + "-" + name)).string();
}

// Reads the whole file in binary mode and cuts the buffer to the bytes that really arrived, so a
// short read leaves no zero padding that could be taken for data.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::error_code ec;
    std::vector<uint8_t> bytes(size_t(std::filesystem::file_size(path, ec)));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

// 32-byte aligned words, as frame buffers transfer them.
struct AlignedWords
{
    // std::aligned_alloc wants a size that is a multiple of the alignment, so the byte count is
    // rounded up: 10 words are 20 bytes and get 32. m_n keeps the number of words asked for.
    explicit AlignedWords(size_t n) : m_p(static_cast<uint16_t*>(std::aligned_alloc(32, (n * 2 + 31) / 32 * 32))), m_n(n) {}
    ~AlignedWords() { std::free(m_p); }
    // A copy would free the same block a second time.
    AlignedWords(const AlignedWords&) = delete;
    uint16_t* m_p;
    size_t m_n;
};

constexpr int kSymbols16 = 128;  // one 16-bit word per symbol

} // namespace

// Checks what two classic card types provide with no port lines in the description, first on the
// simulated card and then through the public objects that attach to it.
TEST(SimAsiSdiPortsTest, CardTypesGiveTheirPortsAndFrameMemory)
{
    SimHost host;
    std::string error;
    ASSERT_TRUE(BuildSimHost(host, "kva 0 serial=2154000001 type=2154\nkva 1 serial=5043000001 type=5043\n", &error))
        << error;
    auto card = std::dynamic_pointer_cast<SimKvaCard>(host.FindNode(SimKvaCard::NodePath(0)));
    ASSERT_NE(card, nullptr);
    for (int port = 0; port < 8; ++port) {
        SCOPED_TRACE(port);
        // Properties count ports from 0, the public objects from 1. Even indexes are outputs, so
        // public ports 1, 3, 5 and 7 send and 2, 4, 6 and 8 receive.
        EXPECT_EQ(card->FindProperty(port % 2 == 0 ? "CAP_OUTPUT" : "CAP_INPUT", port), 1);
        for (const char* cap : {"CAP_MATRIX", "CAP_SDI", "CAP_HDSDI", "CAP_3GSDI", "CAP_1080P50", "CAP_1080I50"})
            EXPECT_EQ(card->FindProperty(cap, port), 1) << cap;
    }
    // Eight ports share four frame memories, one for each output and the input next to it.
    for (int pair = 0; pair < 4; ++pair) {
        SimFrameMemory* memory = card->FrameMemory(pair);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(memory->Props().GetVidStd().m_VidStd, KVAPI_VIDSTD_1080I50);
        EXPECT_EQ(memory->NumFrames(), 8);
    }
    // The public objects attach as on a real card of the type.
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(2154000001), KVAPI_OK);
    KvFrameBuffer out, in;
    EXPECT_EQ(out.AttachToOutput(&device, 1, 0), KVAPI_OK);
    EXPECT_EQ(in.AttachToInput(&device, 2), KVAPI_OK);
    KvFrameBuffer wrong;
    // Public port 3 is index 2, an output, so attaching it as an input must be refused.
    EXPECT_EQ(wrong.AttachToInput(&device, 3), KVAPI_E_NO_KV_INPUT);
    KvDevice sd;
    ASSERT_EQ(sd.AttachToSerial(5043000001), KVAPI_OK);
    KvFrameBufInfo info;
    KvFrameBuffer sdOut;
    ASSERT_EQ(sdOut.AttachToOutput(&sd, 1, 0), KVAPI_OK);
    ASSERT_EQ(sdOut.GetBufferInfo(info), KVAPI_OK);
    // The 5043 card comes up in 625I50, unlike the 2154 card above with its 1080I50.
    EXPECT_EQ(info.m_VidStd, KVAPI_VIDSTD_625I50);
}

// The sub-type decides whether these cards get ASI or SDI ports. The third card has the same type
// as the second but no sub-type, and its first function must lack CAP_SDI.
TEST(SimAsiSdiPortsTest, FunctionBlockCardTypesGiveTheirPorts)
{
    SimHost host;
    std::string error;
    ASSERT_TRUE(BuildSimHost(host,
                             "pcie 0 serial=5134000001 type=5134 subtype=1\n"
                             "pcie 1 serial=5086200001 type=5086 subtype=1\n"
                             "pcie 2 serial=5086200002 type=5086\n",  // without the sub-type: a plain card
                             &error))
        << error;
    const struct
    {
        int64_t serial;
        int port;
        bool input;
        // CAP_ASI has to come first in the list of an ASI port, because the loop looks at caps[0]
        // to decide whether to attach a channel.
        std::vector<int> caps;
    } cases[] = {
        {5134000001, 1, false, {CAP_ASI, CAP_TS, CAP_OUTPUT}}, {5134000001, 2, true, {CAP_ASI, CAP_TS, CAP_INPUT}},
        {5134000001, 3, false, {CAP_ASI, CAP_OUTPUT}},         {5134000001, 4, true, {CAP_ASI, CAP_INPUT}},
        {5086200001, 1, false, {CAP_SDI, CAP_HDSDI, CAP_3GSDI, CAP_1080I50, CAP_MATRIX2, CAP_OUTPUT}},
        {5086200001, 2, true, {CAP_SDI, CAP_HDSDI, CAP_3GSDI, CAP_1080P50, CAP_MATRIX2, CAP_INPUT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.serial) + ":" + std::to_string(c.port));
        KvDevice device;
        ASSERT_EQ(device.AttachToSerial(c.serial), KVAPI_OK);
        // Function descriptors are indexed from 0, public ports from 1.
        const HwFunctionDescriptor& f = device.HwFuncs()[size_t(c.port - 1)];
        for (const int cap : c.caps)
            EXPECT_TRUE(f.m_Caps.Has(cap)) << cap;
        // ASI ports attach as channels; the memoryless SDI ports serve the matrix.
        if (c.caps[0] == CAP_ASI) {
            KvInpChannel in;
            KvOutpChannel out;
            // Only the channel that suits the direction is attached; the other object stays
            // unused.
            EXPECT_EQ(c.input ? in.Attach(&device, c.port, true) : out.Attach(&device, c.port), KVAPI_OK);
        }
    }
    KvDevice plain;
    ASSERT_EQ(plain.AttachToSerial(5086200002), KVAPI_OK);
    EXPECT_FALSE(plain.HwFuncs()[0].m_Caps.Has(CAP_SDI));
}

// Each case adds lines to a valid card description and compares the complete error text, line
// number included. Changing the wording of a message in the parser therefore means changing it
// here too.
TEST(SimAsiSdiPortsTest, MistakesAreRefusedWithTheirLine)
{
    const std::string card = "kva 0 serial=2145000001 ports=6\n";
    const struct
    {
        const char* lines;
        const char* error;
    } cases[] = {
        {"port kva0:1 kind=asi\n", "line 2: kva0:1: dir=in or dir=out is needed"},
        {"port kva0:1 kind=asi dir=both\n", "line 2: kva0:1: bad value \"both\" for dir (in or out)"},
        {"port kva0:1 kind=asi dir=out loop=yes\n", "line 2: kva0:1: loop= is for an input that reads ts="},
        {"port kva0:1 kind=asi dir=out rate=1000\n", "line 2: kva0:1: rate= is for an input that reads ts="},
        {"port kva0:1 kind=asi dir=in colour=red\n", "line 2: kva0:1: unknown option \"colour\""},
        {"port kva0:1 kind=sdi dir=in std=1080x50\n",
         "line 2: kva0:1: bad value \"1080x50\" for std (a video standard such as 625i50, 1080i50, 1080p50)"},
        {"port kva0:1 kind=sdi dir=in std=1080p50 link=hd\n",
         "line 2: kva0:1: std=1080p50 needs a faster link than link=hd"},
        {"port kva0:1 kind=sdi dir=in std=2160p50\n",
         "line 2: kva0:1: std=2160p50: a classic card carries 2160-line pictures on four 3G links (std=1080p50 on "
         "each port of a quad link)"},
        {"port kva0:1 kind=sdi dir=out std=625i50\nport kva0:2 kind=sdi dir=in std=1080i50\n",
         "line 3: kva0:2: ports 1 and 2 share one frame memory: std=1080i50 differs from the other port's"},
        {"port kva0:1 kind=sdi dir=out frames=4\nport kva0:2 kind=sdi dir=in frames=6\n",
         "line 3: kva0:2: ports 1 and 2 share one frame memory: frames=6 differs from the other port's"},
        {"port kva0:1 kind=asi dir=out\nport kva0:2 kind=asi dir=in\ncable kva0:2 kva0:1\n",
         "line 4: a cable runs from an output to an input: kva0:2 is an input, kva0:1 an output"},
        {"port kva0:1 kind=asi dir=out\nport kva0:3 kind=sdi dir=in\ncable kva0:1 kva0:3\n",
         "line 4: a cable joins ports of one kind: kva0:1 is ASI, kva0:3 SDI"},
        {"port kva0:1 kind=sdi dir=out\nport kva0:4 kind=sdi dir=in std=1080i50\ncable kva0:1 kva0:4\n",
         "line 4: a cable joins ports of one video standard: kva0:1 carries 625I50, kva0:4 1080I50"},
        {"port kva0:1 kind=asi dir=out\nport kva0:2 kind=asi dir=in ts=x.ts\ncable kva0:1 kva0:2\n",
         "line 4: kva0:2 reads its signal from a file; a cable cannot feed it too"},
        {"port kva0:1 kind=asi dir=out\ncable kva0:1 kva0:2\n",
         "line 3: a cable of kva0:1 and kva0:2 joins ASI or SDI ports; kva0:2 is none"},
        {"port kva0:1 kind=asi dir=out\nport kva0:2 kind=asi dir=in\ncable kva0:1 kva0:2 length=3\n",
         "line 4: unknown option \"length\""},
        {"kva 1 serial=2154000001 type=2154\nport kva0:1 kind=sdi dir=out std=1080i50\ncable kva0:1 kva1:2\n",
         "line 4: an SDI cable joins two ports of one card (its frame memories run on one clock)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // A fresh host for each case, so nothing a failed build left behind can affect the next
        // one.
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_FALSE(BuildSimHost(host, card + c.lines, &error));
        EXPECT_EQ(error, c.error);
    }
    // Function-block cards (line 1), and cables between the two kinds (line 2 the card).
    const struct
    {
        const char* lines;
        const char* error;
    } fb[] = {
        {"port pcie0:1 kind=sdi dir=out file=x.sdi\n",
         "line 2: pcie0:1: file= is for SDI ports with frame memory (classic cards); a function-block card has none"},
        {"port pcie0:1 kind=sdi dir=in pace=2\n", "line 2: pcie0:1: pace= is for an output: its transmitter's clock is the link's"},
        {"port pcie0:1 kind=sdi dir=in std=2160p50\n", "line 2: pcie0:1: std=2160p50: the memoryless ports here carry up to 3G"},
        {"port pcie0:1 kind=asi dir=in ts=x.ts packet=200\n", "line 2: pcie0:1: bad value \"200\" for packet (188 or 204)"},
        {"pcie 1 serial=5086200009 type=5086 subtype=1\nport pcie0:1 kind=sdi dir=out std=1080i50\ncable pcie0:1 pcie1:2\n",
         "line 4: an SDI cable of function-block cards joins two ports of one card"},
        {"kva 0 serial=2154000001 type=2154\nport pcie0:1 kind=sdi dir=out std=1080i50\ncable pcie0:1 kva0:2\n",
         "line 4: an SDI cable joins ports of one family of cards"},
    };
    for (const auto& c : fb) {
        SCOPED_TRACE(c.lines);
        SimHost host(SimHost::Detached{});
        std::string error;
        EXPECT_FALSE(BuildSimHost(host, std::string("pcie 0 serial=5086200005 ports=2\n") + c.lines, &error));
        EXPECT_EQ(error, c.error);
    }
}

// A file frame covers the full raster, blanking included, at two bytes per symbol. For 625i50 that
// is 1728 symbols * 625 lines * 2 = 2160000 bytes, for 1080i50 5280 * 1125 * 2 = 11880000. The
// names in the table are in lower and upper case, and both have to be accepted.
TEST(SimAsiSdiPortsTest, SdiFileFramesHoldEverySymbolAsA16BitWord)
{
    const struct
    {
        const char* name;
        int vidStd;
        size_t bytes;
    } cases[] = {
        {"625i50", KVAPI_VIDSTD_625I50, 1728u * 625 * 2},   {"525I59_94", KVAPI_VIDSTD_525I59_94, 1716u * 525 * 2},
        {"1080i50", KVAPI_VIDSTD_1080I50, 5280u * 1125 * 2}, {"720p50", KVAPI_VIDSTD_720P50, 3960u * 750 * 2},
        {"1080p59_94", KVAPI_VIDSTD_1080P59_94, 4400u * 1125 * 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int vidStd = -1;
        std::string ioStd, name;
        ASSERT_TRUE(SimSdiStandard(c.name, &vidStd, &ioStd, &name));
        EXPECT_EQ(vidStd, c.vidStd);
        EXPECT_EQ(SimSdiFileFrameBytes(vidStd), c.bytes);
    }
    int vidStd = -1;
    std::string ioStd, name;
    EXPECT_FALSE(SimSdiStandard("1080i51", &vidStd, &ioStd, &name));
    // An unknown standard has frame size 0, so callers must check for that before dividing by it.
    EXPECT_EQ(SimSdiFileFrameBytes(-1), 0u);
}

// Runs three file-backed ports on one card: an ASI input that loops a transport stream, an SDI
// input fed from a file of three frames, and an SDI output recorded to a file. The SDI ports are 1
// and 4, which belong to different port pairs and so do not share a frame memory.
TEST(SimAsiSdiPortsTest, FilesFeedInputsAndTakeWhatOutputsSend)
{
    const std::string ts = TempPath("in.ts"), fed = TempPath("fed.sdi"), played = TempPath("played.sdi");
    // Three 625i50 frames of 16-bit symbols, each a pattern of its own.
    const size_t frameBytes = SimSdiFileFrameBytes(KVAPI_VIDSTD_625I50), words = frameBytes / 2;
    {
        std::ofstream f(fed, std::ios::binary);
        for (int k = 0; k < 3; ++k)
            for (size_t i = 0; i < words; ++i) {
                // Values stay between 0x040 and 0x3BF, clear of the codes at both ends of the
                // 10-bit range that SDI reserves for timing references. The step of 101 makes the
                // frames differ from the first word on: 0x040, 0x0A5 and 0x10A. Words are written
                // low byte first.
                const uint16_t w = uint16_t(0x040 + (i * 3 + size_t(k) * 101) % 0x380);
                f.put(char(w & 0xFF)).put(char(w >> 8));
            }
        std::ofstream t(ts, std::ios::binary);
        // Ten packets of 188 bytes, each starting with the sync byte 0x47. As 188 is no multiple
        // of 251, the filling shifts from packet to packet, so a lost or repeated packet would be
        // noticed. Both streams close at the end of this block, which puts the data into the files
        // before the host is built.
        for (int i = 0; i < 188 * 10; ++i)
            t.put(char(i % 188 == 0 ? 0x47 : i % 251));
    }
    // A sanitizer converts the frames of the files far slower than a frame time: there the
    // card's clock runs slower.
    const std::string pace = kvtest::kSlowBuild ? " pace=10" : "";
    SimHost host;
    std::string error;
    ASSERT_TRUE(BuildSimHost(host,
                             "kva 0 serial=2145000002 ports=4\n"
                             "port kva0:1 kind=sdi dir=out file=" + played + pace + "\n"
                             "port kva0:4 kind=sdi dir=in file=" + fed + pace + "\n"
                             "port kva0:2 kind=asi dir=in ts=" + ts + " loop=yes\n",
                             &error))
        << error;
    KvDevice device;
    ASSERT_EQ(device.AttachToSerial(2145000002), KVAPI_OK);

    // A looping TS file: the input reads it again and again.
    {
        KvInpChannel in;
        ASSERT_EQ(in.Attach(&device, 2, true), KVAPI_OK);
        // The receive mode is set before reception is switched on.
        ASSERT_EQ(in.SetRxMode(17), KVAPI_OK);
        ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);
        // 25 packets are 4700 bytes, two and a half times the 1880 bytes of the file, so the read
        // succeeds only if the input starts over twice.
        std::vector<uint8_t> got(188 * 25);
        ASSERT_EQ(in.Read(got.data(), int(got.size()), 2000), KVAPI_OK);
        const std::vector<uint8_t> file = ReadAll(ts);
        // Byte 1880 must equal byte 0 again. The comparison also demands that reception begins
        // with the first byte of the file.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], file[i % file.size()]) << i;
    }

    // The fed input captures the file's frames in order; the output's frame goes to its file.
    KvFrameBuffer out, in;
    ASSERT_EQ(out.AttachToOutput(&device, 1, 0), KVAPI_OK);
    ASSERT_EQ(in.AttachToInput(&device, 4), KVAPI_OK);
    ASSERT_EQ(out.Start(true), KVAPI_OK);
    ASSERT_EQ(in.Start(true), KVAPI_OK);
    int64_t first = 0, last = 0;
    // Taken once the output runs; the marked frame is written to last, the newest frame in its
    // range.
    ASSERT_EQ(out.GetFrameRange(&first, &last), KVAPI_OK);
    AlignedWords mark(words);
    // A pattern from 0x200 to 0x2FF that repeats every 256 words, unlike the frames of the fed
    // file, so the recorded frame can be recognized.
    for (size_t i = 0; i < words; ++i)
        mark.m_p[i] = uint16_t(0x200 + i % 0x100);
    // Passed by pointer to WriteRaw and ReadRaw, which is why it is set again before each read
    // below.
    int size = int(frameBytes);
    ASSERT_EQ(out.WriteRaw(last, reinterpret_cast<uint8_t*>(mark.m_p), &size, kSymbols16), KVAPI_OK);
    int64_t inFirst = 0, inLast = -1, started = -1;
    // The newest captured frame at this point; the search for the file's frames begins with the
    // one after it.
    ASSERT_EQ(in.GetFrameRange(&inFirst, &started), KVAPI_OK);
    // Polls the input every 5 ms until its newest frame reaches the number asked for, for at most
    // 10 seconds. inFirst and inLast are captured by reference and keep the last range seen, which
    // the loop over the captured frames uses afterwards. If GetFrameRange fails, the wait ends
    // early and the result rests on the range held then.
    const auto waitFor = [&](int64_t frame) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inLast < frame && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (in.GetFrameRange(&inFirst, &inLast) != KVAPI_OK)
                break;
        }
        return inLast >= frame;
    };
    // Three frames are needed from the file; the fourth leaves room for one that does not match.
    ASSERT_TRUE(waitFor(started + 4));
    // The frames captured since the start are the file's three, in the file's order.
    const std::vector<uint8_t> file = ReadAll(fed);
    int matched = 0;
    // Starts after the frame that was newest at the start, or later if that part has already left
    // the buffer. matched moves on only when a frame equals the next one expected, so a foreign
    // frame in between is skipped, but frames out of order never bring the count to 3.
    for (int64_t f = std::max(inFirst, started + 1); f <= inLast && matched < 3; ++f) {
        AlignedWords got(words);
        size = int(frameBytes);
        ASSERT_EQ(in.ReadRaw(f, reinterpret_cast<uint8_t*>(got.m_p), &size, kSymbols16), KVAPI_OK);
        if (std::memcmp(got.m_p, file.data() + size_t(matched) * frameBytes, frameBytes) == 0)
            ++matched;
    }
    EXPECT_EQ(matched, 3);
    // Once the marked frame has been on air, the output's file holds it.
    ASSERT_TRUE(waitFor(last + 1));
    // Both ports are stopped before the recording is read, so the file is compared after sending
    // has ended.
    out.Start(false);
    in.Start(false);
    const std::vector<uint8_t> recorded = ReadAll(played);
    // The recording must consist of whole frames, which also lets the search below go from frame
    // to frame.
    ASSERT_EQ(recorded.size() % frameBytes, 0u);
    bool found = false;
    // The marked frame may stand anywhere in the file, since the output also sends frames before
    // and after it.
    for (size_t at = 0; at < recorded.size() && !found; at += frameBytes)
        found = std::memcmp(recorded.data() + at, mark.m_p, frameBytes) == 0;
    EXPECT_TRUE(found) << recorded.size() / frameBytes << " frames recorded";
    for (const std::string& p : {ts, fed, played})
        std::remove(p.c_str());
}
