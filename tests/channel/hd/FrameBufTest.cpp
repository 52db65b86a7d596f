// Frame buffers on a simulated classic card: ports 1 (output) and 2 (input) share one
// frame memory of 625i50 frames; the other ports exist to be refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "AncPacket.h"
#include "Channel/Sdi/AncBuilder.h"
#include "Channel/Sdi/FrameBufImpl.h"
#include "Channel/Sdi/FrmBufInpChannel.h"
#include "Channel/Sdi/FrmBufOutpChannel.h"
#include "Channel/Sdi/HdChannelPcie.h"
#include "Channel/Sdi/SdiMatrixImpl.h"
#include "Device/Core/Device.h"
#include "Device/Kva/KvaDevice.h"
#include "KvDevice.h"
#include "KvFrameBuffer.h"
#include "KvFrameBufferInt.h"
#include "KvRef.h"
#include "KvSdiMatrix.h"
#include "KvStatistic.h"
#include "VidStd/MxFramePropsSdi.h"
#include "channel/anc/AncTestSupport.h"
#include "sim/SimFrameMemory.h"
#include "sim/SimHost.h"
#include "sim/SimKvaCard.h"

using namespace Kvapi;

namespace {

using AncTest::KeptBits;
using AncTest::MakePacket;
using AncTest::MakeSamples;

constexpr int kFbOut = 1;         // 1-based ports
constexpr int kFbIn = 2;
constexpr int kFbNoMatrix = 3;    // an input without the matrix capability
constexpr int kFbOddDir = 4;      // IODIR INPUT with another sub-value
constexpr int kFbHdOut = 5;       // an output of another standard
constexpr int kFbFarOut = 7;      // an output of the standard in another pair
// Slots in the card's frame memory. Frames go round the slots modulo 8, which the tag checks below
// rely on.
constexpr int kFbFrames = 8;

// A zeroed buffer aligned to 64 bytes for frame transfers. size is the length asked for; the
// allocation is larger, and its padding is not counted.
struct FbBuf
{
    // The length is rounded up to a multiple of 64, as aligned_alloc wants, with 64 spare bytes on
    // top: n = 100 allocates 128 + 64 = 192.
    explicit FbBuf(size_t n)
        : size(n), p(static_cast<uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64 + 64)))
    {
        std::memset(p.get(), 0, (n + 63) / 64 * 64 + 64);
    }
    // Memory from aligned_alloc has to go back through std::free; the default deleter of
    // unique_ptr would call delete.
    struct Free
    {
        void operator()(uint8_t* q) const { std::free(q); }
    };
    size_t size;
    std::unique_ptr<uint8_t, Free> p;
    uint8_t* data() const { return p.get(); }
    uint16_t* words() const { return reinterpret_cast<uint16_t*>(p.get()); }
};

// Puts an already created Device into a public KvDevice without going through its attach, so the
// tests can use both interfaces on one device.
class FbKvDevice : public KvDevice
{
public:
    void Hold(Device* device)
    {
        device->AddRef();
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
};

// The card's properties, IO configuration and frame memory are set up first and the device is
// created last, so it sees a finished card. m_device is the handle for the internal classes,
// m_public for the public ones; both refer to the same device.
class FrameBufTest : public ::testing::Test
{
protected:
    FrameBufTest() : m_card(KvSim::SimKvaCard::AddTo(m_host, 0, Config())), m_props(KvVideoStandard{KVAPI_VIDSTD_625I50, 0})
    {
        // The serial is above 2147483647, the largest signed 32-bit value, so it is held in 64
        // bits and copied as 8 bytes into the info block.
        const int64_t serial = 2154000777;
        m_card.SetInfo32(16, 2154);
        std::memcpy(m_card.Config().m_info.data() + 40, &serial, 8);
        m_card.SetProperty("REF_CLK_FREQ", -1, 27000000);
        m_card.SetProperty("REF_CLK_SUPPORTS_CNT", -1, 0);
        m_card.SetProperty("PORT_COUNT", -1, 8);
        // -1 addresses the card-wide property beside the 0-based ports 0 to 7. The value counts
        // bits: 256 are the 32 bytes that DmaAlignment() answers in the input test.
        for (int p = -1; p < 8; p++)
            m_card.SetProperty("DMA_MEM_ALIGNMENT", p, 256);
        // One row per port: its direction, whether it has the matrix capability, and its IO
        // configuration strings. The empty sub-value of port 4 is what AttachInput later refuses.
        const struct
        {
            int port;
            bool output, matrix;
            const char* sub;
            const char* ioStd;
            const char* vidStd;
        } ports[] = {
            {kFbOut, true, true, "OUTPUT", "SDI", "625I50"},
            {kFbIn, false, true, "INPUT", "SDI", "625I50"},
            {kFbNoMatrix, false, false, "INPUT", "SDI", "625I50"},
            {kFbOddDir, false, true, "", "SDI", "625I50"},
            {kFbHdOut, true, true, "OUTPUT", "HDSDI", "1080I59_94"},
            {6, false, false, "INPUT", "SDI", "625I50"},
            {kFbFarOut, true, true, "OUTPUT", "SDI", "625I50"},
            {8, false, false, "INPUT", "SDI", "625I50"},
        };
        for (const auto& p : ports) {
            // Ports are 1-based in the table and in the public interface but 0-based on the card:
            // port 1 becomes index 0 with its registers at 0x1000, port 8 becomes index 7 at
            // 0x1700.
            const int i = p.port - 1;
            m_card.SetProperty(p.output ? "REGISTERS_TX" : "REGISTERS_RX", i, 0x1000 + 0x100 * i);
            m_card.SetProperty(p.output ? "CAP_OUTPUT" : "CAP_INPUT", i, 1);
            m_card.SetProperty("CAP_SDI", i, 1);
            for (const char* cap : {"CAP_HDSDI", "CAP_625I50", "CAP_1080I59_94"})
                m_card.SetProperty(cap, i, 1);
            if (p.matrix)
                m_card.SetProperty("CAP_MATRIX", i, 1);
            m_card.SetIoConfig(i, "IODIR", p.output ? "OUTPUT" : "INPUT", p.sub);
            m_card.SetIoConfig(i, "IOSTD", p.ioStd, p.vidStd);
            if (p.output)
                m_card.SetIoConfig(i, "TSRATESEL", "INTTSRATE");
        }
        m_card.AddFrameMemory(0, KVAPI_VIDSTD_625I50, kFbFrames);
        Device* device = nullptr;
        int count = 0, typeCounter = 0;
        EXPECT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &device, 0, 0, -1, 0, &typeCounter,
                                    -1, false),
                  KVAPI_OK);
        m_device = KvRef<Device>(device);
        // EXPECT does not end the constructor, so a failed creation gets here with a null device,
        // which Hold would dereference.
        if (device != nullptr)
            m_public.Hold(device);
    }

    // Static, because it is called in the initializer list to build m_card, before the fixture
    // object is complete.
    static KvSim::SimKvaCardConfig Config()
    {
        KvSim::SimKvaCardConfig config;
        config.m_driverVersion = {4, 21, 0, 7};
        return config;
    }

    KvSim::SimFrameMemory& Memory() { return *m_card.FrameMemory(0); }

    /// An output buffer on port 1 and an input buffer on port 2, both started.
    void AttachPairAndStart()
    {
        // An ASSERT in a helper leaves just the helper, so the tests wrap this call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(m_out.AttachToOutput(&m_public, kFbOut, 0), KVAPI_OK);
        ASSERT_EQ(m_in.AttachToInput(&m_public, kFbIn), KVAPI_OK);
        ASSERT_EQ(m_out.Start(true), KVAPI_OK);
        ASSERT_EQ(m_in.Start(true), KVAPI_OK);
    }

    // The order of the members matters: m_card refers to a card inside m_host and the device works
    // on that card, so the host is built first and destroyed last.
    KvSim::SimHost m_host;
    KvSim::SimKvaCard& m_card;
    KvRef<Device> m_device;
    FbKvDevice m_public;
    MxFramePropsSdi m_props;
    // After the device: the buffers detach first.
    KvFrameBufferInt m_out;
    KvFrameBufferInt m_in;
};

TEST_F(FrameBufTest, PublicObjectChecksBeforeItMakesAnImplementation)
{
    KvFrameBuffer fresh;
    // Detaching an object that has not been attached succeeds here, while FrameBufImpl answers
    // such a call with KVAPI_E_NOT_ATTACHED.
    EXPECT_EQ(fresh.Detach(), KVAPI_OK);
    uint8_t status[24] = {};
    EXPECT_EQ(fresh.SetAudioChannelStatus(0, status, 1, 0x2FF), KVAPI_E_NOT_SUPPORTED);

    KvDevice detached;
    // The answers separate a device that cannot be used, a port number outside 1 to 8, and a port
    // without the wanted direction or capability. Port 3 is an input but lacks the matrix
    // capability, so it gets the same answer as an output port.
    const struct
    {
        KvDevice* device;
        int port;
        bool input;
        KVAPI_RESULT want;
    } cases[] = {
        {nullptr, kFbIn, true, KVAPI_E_DEVICE},
        {&detached, kFbIn, true, KVAPI_E_DEVICE},
        {&m_public, 0, true, KVAPI_E_NO_SUCH_PORT},
        {&m_public, 9, false, KVAPI_E_NO_SUCH_PORT},
        {&m_public, kFbNoMatrix, true, KVAPI_E_NO_KV_INPUT},
        {&m_public, kFbOut, true, KVAPI_E_NO_KV_INPUT},
        {&m_public, kFbIn, false, KVAPI_E_NO_KV_OUTPUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + (c.input ? " input" : " output"));
        KvFrameBuffer fb;
        EXPECT_EQ(c.input ? fb.AttachToInput(c.device, c.port) : fb.AttachToOutput(c.device, c.port, 0),
                  c.want);
    }

    // Statistics: an identifier that is no integer is refused before any call; a PCIe
    // input has none.
    int value = -7;
    // On the same unattached buffer 517 is refused as an argument, while 276 gets as far as the
    // attachment check.
    EXPECT_EQ(m_in.GetStatistic(517, &value), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_in.GetStatistic(276, &value), KVAPI_E_NOT_ATTACHED);
    ASSERT_EQ(m_in.AttachToInput(&m_public, kFbIn), KVAPI_OK);
    EXPECT_EQ(m_in.GetStatistic(276, &value), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(value, -7);
}

TEST_F(FrameBufTest, AttachRulesOfPairDelayAndStandard)
{
    // first brings a fresh buffer into the state needed, and call is the attempt that is judged.
    // Keeping both as functions of the buffer lets the table be built before a buffer exists.
    struct Case
    {
        const char* what;
        std::function<KVAPI_RESULT(FrameBufImpl&)> first;  // null: nothing before
        std::function<KVAPI_RESULT(FrameBufImpl&)> call;
        KVAPI_RESULT want;
    };
    Device* d = m_device.Get();
    const auto input = [d](int port) { return [d, port](FrameBufImpl& f) { return f.AttachInput(d, port, 0); }; };
    const auto output = [d](int port, int delay) {
        return [d, port, delay](FrameBufImpl& f) { return f.AttachOutput(d, port, delay, 0); };
    };
    // A public buffer takes a single direction, and a further output has to match the first in
    // standard and pair. The two plain attaches at the end of the table show that the refusals
    // come from these rules and not from the ports themselves.
    const Case cases[] = {
        {"output beside an input", input(kFbIn), output(kFbOut, 0), KVAPI_E_ATTACHED},
        {"input beside an output", output(kFbOut, 0), input(kFbIn), KVAPI_E_ATTACHED},
        {"second input", input(kFbIn), input(kFbIn), KVAPI_E_ATTACHED},
        {"same output twice", output(kFbOut, 0), output(kFbOut, 0), KVAPI_E_ATTACHED},
        {"delay on a public buffer", nullptr, output(kFbOut, 1), KVAPI_E_INVALID_DELAY},
        {"direction sub-value", nullptr, input(kFbOddDir), KVAPI_E_NO_SUCH_INPUT},
        {"input port as output", nullptr, output(kFbIn, 0), KVAPI_E_NO_SUCH_OUTPUT},
        {"other standard", output(kFbOut, 0), output(kFbHdOut, 0), KVAPI_E_INVALID_VIDSTD},
        {"other pair", output(kFbOut, 0), output(kFbFarOut, 0), KVAPI_E_CONFIG},
        {"output", nullptr, output(kFbOut, 0), KVAPI_OK},
        {"input", nullptr, input(kFbIn), KVAPI_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameBufImpl fb;
        if (c.first) {
            ASSERT_EQ(c.first(fb), KVAPI_OK);
        }
        EXPECT_EQ(c.call(fb), c.want);
    }

    // An attached input: its pair index, one ANC cache, the standard of its port.
    FrameBufImpl in;
    ASSERT_EQ(in.AttachInput(d, kFbIn, 0), KVAPI_OK);
    EXPECT_EQ(in.GetPairIndex(), 1);
    EXPECT_EQ(in.NumAncCaches(), 1);
    EXPECT_EQ(in.GetVideoStandard().m_VidStd, KVAPI_VIDSTD_625I50);
    // An input gets a parser for reading ancillary data but no HANC builder; an attached output
    // has both.
    EXPECT_NE(in.GetParser(), nullptr);
    EXPECT_EQ(in.GetHancBuilder(), nullptr);
    EXPECT_EQ(in.Detach(), KVAPI_OK);
    EXPECT_EQ(in.GetVideoStandard().m_VidStd, -1);
    EXPECT_EQ(in.Detach(), KVAPI_E_NOT_ATTACHED);
}

TEST_F(FrameBufTest, MatrixRowsAreFrameBuffersWithTheMatrixStandard)
{
    KvSdiMatrix matrix;
    int32_t rows = 0;
    ASSERT_EQ(matrix.Attach(&m_public, &rows), KVAPI_OK);
    EXPECT_EQ(rows, 5);
    // The cast reaches the FrameBufImpl behind the row, which has the attach calls with an
    // explicit delay used below.
    auto* row = dynamic_cast<FrameBufImpl*>(matrix.GetRow(0));
    ASSERT_NE(row, nullptr);
    Device* d = m_device.Get();
    // Output delays of a matrix row lie in 3..16.
    for (const int delay : {2, 17})
        EXPECT_EQ(row->AttachOutput(d, kFbOut, delay, 1), KVAPI_E_INVALID_DELAY) << delay;
    ASSERT_EQ(row->AttachInput(d, kFbIn, 1), KVAPI_OK);
    // Unlike the buffers attached with a last argument of 0, a row takes an input and an output
    // together.
    ASSERT_EQ(row->AttachOutput(d, kFbOut, 5, 1), KVAPI_OK);
    // The output delay of 5 frames goes with five ANC caches, where an input alone has one.
    EXPECT_EQ(row->NumAncCaches(), 5);
    int delay = 0;
    ASSERT_EQ(row->GetMinDelay(&delay), KVAPI_OK);
    EXPECT_EQ(delay, 5);
    EXPECT_TRUE(row->HasInput());
    // The first port set the matrix standard; a row refuses another one.
    const KvVideoStandard hd{KVAPI_VIDSTD_1080I59_94, 0};
    EXPECT_EQ(row->SetVideoStandard(hd, true), KVAPI_E_INVALID_VIDSTD);
    EXPECT_EQ(row->GetVideoStandard().m_VidStd, KVAPI_VIDSTD_625I50);
    // Flags belong to the matrix.
    int flags = 0, latched = 0;
    EXPECT_EQ(row->GetFlags(&flags, &latched), KVAPI_E_EMBEDDED);

    // Started with the matrix: input at S + 3, the output of delay 5 at S - 5 + 3; the
    // card keeps the last start of the pair, the output's.
    ASSERT_EQ(row->Start(true, 100, 0, 0, 0), KVAPI_OK);
    EXPECT_EQ(Memory().m_startFrame, 98);
    ASSERT_EQ(row->Start(false, -1, 0, 0, 0), KVAPI_OK);
    ASSERT_EQ(row->Start(true, -1, 0, 0, 0), KVAPI_OK);
    EXPECT_EQ(Memory().m_startFrame, 0);
    ASSERT_EQ(row->Start(false, -1, 0, 0, 0), KVAPI_OK);
}

TEST_F(FrameBufTest, StartOffsetsFrameWindowsAndFrameInfo)
{
    int64_t first = -1, last = -1;
    ASSERT_EQ(m_out.AttachToOutput(&m_public, kFbOut, 0), KVAPI_OK);
    EXPECT_EQ(m_out.GetFrameRange(&first, &last), KVAPI_E_NOT_STARTED);
    ASSERT_EQ(m_out.Start(true, 100, 0, 0), KVAPI_OK);
    EXPECT_EQ(Memory().m_startFrame, 103);
    EXPECT_EQ(m_out.Start(true), KVAPI_E_STARTED);
    ASSERT_EQ(m_out.GetFrameRange(&first, &last), KVAPI_OK);
    // 105 to 111 are seven frames, one less than the 8 slots, and they lie ahead of the card's
    // start at 103. The input further down gets the seven frames up to and including 103 instead.
    EXPECT_EQ(first, 105);
    EXPECT_EQ(last, 111);
    ASSERT_EQ(m_out.GetLastFrame(&last), KVAPI_OK);
    EXPECT_EQ(last, 111);
    KvFrameBufInfo info;
    ASSERT_EQ(m_out.GetBufferInfo(info), KVAPI_OK);
    EXPECT_EQ(info.m_VidStd, KVAPI_VIDSTD_625I50);
    EXPECT_EQ(info.m_NumFrames, kFbFrames);
    // Without an input a frame has no receive mode.
    KvFrameBufFrameInfo frame;
    // Preset to a value the call has to overwrite; a leftover 0 could otherwise pass for an
    // answer.
    frame.m_RxMode = 77;
    ASSERT_EQ(m_out.GetFrameInfo(104, frame), KVAPI_OK);
    EXPECT_EQ(frame.m_RxMode, 0);
    EXPECT_EQ(frame.m_Frame, 104);
    EXPECT_EQ(m_out.Detach(), KVAPI_E_STARTED);
    ASSERT_EQ(m_out.Start(false), KVAPI_OK);

    ASSERT_EQ(m_in.AttachToInput(&m_public, kFbIn), KVAPI_OK);
    EXPECT_EQ(m_in.SetRxMode(0x10010, nullptr), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_in.SetRxMode(0x3, nullptr), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(m_in.Start(true, 100, 0, 0), KVAPI_OK);
    EXPECT_EQ(Memory().m_startFrame, 103);
    ASSERT_EQ(m_in.GetFrameRange(&first, &last), KVAPI_OK);
    EXPECT_EQ(first, 97);
    EXPECT_EQ(last, 103);
    ASSERT_EQ(m_in.GetFrameInfo(101, frame), KVAPI_OK);
    EXPECT_EQ(frame.m_RxMode, 0x10003);
    // Time runs at 54000000 units a second: with 25 frames a second one frame is 2160000 units, so
    // frame 101 is at 218160000.
    EXPECT_EQ(frame.m_Time, 101LL * 54000000 / 25);
    ASSERT_EQ(m_in.Start(false), KVAPI_OK);
    ASSERT_EQ(m_in.Start(true, -1, 0, 0), KVAPI_OK);
    EXPECT_EQ(Memory().m_startFrame, 0);
}

TEST_F(FrameBufTest, TransferChecksInOrder)
{
    ASSERT_NO_FATAL_FAILURE(AttachPairAndStart());
    // A 16-bit line of 1728 symbols is 3456 bytes, so 64 KB holds the few lines a case asks for
    // and the size does not decide the answers in the table.
    FbBuf buf(64 * 1024);
    uint8_t* ok = buf.data();
    // 16 bytes past a 64-byte boundary: a misaligned address inside a buffer that is otherwise
    // fine.
    uint8_t* odd = buf.data() + 16;
    const int lines = m_props.GetNumLines();
    struct Case
    {
        const char* what;
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
    };
    // Builds the parameters when the case runs and picks read or write. The frame buffer is
    // captured by reference and the rest by value, since the locals of this helper are gone by
    // then.
    const auto raw = [&](KvFrameBuffer& fb, bool write, uint8_t* b, int format, int start,
                         int count, int mode, int stride) {
        return [&fb, write, b, format, start, count, mode, stride] {
            KvFrameBufTrParsRaw p(mode, stride);
            p.Init(2, b, 64 * 1024, format, start, count);
            return write ? fb.WriteRaw(p) : fb.ReadRaw(p);
        };
    };
    const auto video = [&](KvFrameBuffer& fb, bool write, int field, int scaling, int option,
                           int format, int start, int count) {
        return [&fb, write, ok, field, scaling, option, format, start, count] {
            KvFrameBufTrParsVideo p(field, scaling, -1, option);
            p.Init(2, ok, 64 * 1024, format, start, count);
            return write ? fb.WriteVideo(p) : fb.ReadVideo(p);
        };
    };
    const auto anc = [&](KvFrameBuffer& fb, bool write, uint8_t* b, int format, int area,
                         int start, int count) {
        return [&fb, write, b, format, area, start, count] {
            KvFrameBufTrParsAnc p(area, 0);
            p.Init(2, b, 64 * 1024, format, start, count);
            return write ? fb.WriteAnc(p) : fb.ReadAnc(p);
        };
    };
    const Case cases[] = {
        {"raw: buffer before format", raw(m_in, false, odd, 7, 1, 1, 0, -1), KVAPI_E_INVALID_BUF},
        {"raw: null buffer", raw(m_in, false, nullptr, 128, 1, 1, 0, -1), KVAPI_E_INVALID_BUF},
        {"raw: format before mode", raw(m_in, false, ok, 7, 1, 1, 1, -1), KVAPI_E_INVALID_FORMAT},
        {"raw: network order without the capability", raw(m_in, false, ok, 256, 1, 1, 0, -1),
         KVAPI_E_INVALID_FORMAT},
        {"raw: mode before stride", raw(m_in, false, ok, 128, 1, 1, 1, 8), KVAPI_E_INVALID_MODE},
        {"raw: stride", raw(m_in, false, ok, 128, 1, 1, 0, 8), KVAPI_E_INVALID_ARG},
        {"raw: line 0", raw(m_in, false, ok, 128, 0, 1, 0, -1), KVAPI_E_INVALID_LINE},
        {"raw: past the frame", raw(m_in, false, ok, 128, lines, 2, 0, -1), KVAPI_E_INVALID_LINE},
        {"raw: on the input of an output buffer", raw(m_out, false, ok, 128, 1, 1, 0, -1),
         KVAPI_E_NOT_ATTACHED},
        {"raw write: on an input buffer", raw(m_in, true, ok, 128, 1, 1, 0, -1), KVAPI_E_NOT_ATTACHED},
        {"video: field before format", video(m_in, false, 3, 1, 0, 7, 1, 1), KVAPI_E_INVALID_FORMAT},
        {"video: field", video(m_in, false, 3, 1, 0, 128, 1, 1), KVAPI_E_INVALID_FIELD},
        {"video: scaling", video(m_in, false, 1, 4, 0, 128, 1, 1), KVAPI_E_INVALID_MODE},
        {"video: option", video(m_in, false, 1, 1, 2, 128, 1, 1), KVAPI_E_INVALID_MODE},
        {"video: scaled part of a field", video(m_in, false, 2, 2, 0, 128, 2, -1), KVAPI_E_INVALID_LINE},
        {"video: past the field", video(m_in, false, 1, 1, 0, 128, 288, 2), KVAPI_E_INVALID_LINE},
        {"video write: field before format", video(m_out, true, 0, 1, 0, 7, 1, 1), KVAPI_E_INVALID_FIELD},
        {"video write: scaling", video(m_out, true, 1, 2, 0, 128, 1, 1), KVAPI_E_INVALID_MODE},
        {"anc: area", anc(m_in, false, ok, 128, 3, 1, 1), KVAPI_E_INVALID_ANC},
        {"anc: vertical area to the end", anc(m_in, false, ok, 128, 4, 1, -1), KVAPI_E_INVALID_LINE},
        {"anc: vertical area over video", anc(m_in, false, ok, 128, 4, 20, 5), KVAPI_E_INVALID_LINE},
        {"anc: vertical area over two fields", anc(m_in, false, ok, 128, 4, 311, 4), KVAPI_E_INVALID_LINE},
        {"anc: null buffer before any size query", anc(m_in, false, nullptr, 128, 2, 1, -1),
         KVAPI_E_INVALID_BUF},
        {"anc write: on an input buffer", anc(m_in, true, ok, 128, 2, 1, 1), KVAPI_E_NOT_ATTACHED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.want);
    }

    // The argument forms give back the resolved count even when the transfer fails after
    // the checks (here: a buffer too small).
    int size = 64, count = -1;
    // 64 bytes cannot hold the frame that a count of -1 asks for; count still comes back as the
    // 625 lines it was resolved to.
    EXPECT_EQ(m_in.ReadRaw(2, ok, &size, 128, 1, &count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, lines);
    // A small ANC buffer: the channel's answer, and the caller's size unchanged.
    KvFrameBufTrParsAnc small(2, 0);
    small.Init(2, ok, 64, 128, 1, -1);
    EXPECT_EQ(m_in.ReadAnc(small), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(small.m_BufSize, 64);
    EXPECT_EQ(small.m_NumLines, lines);
    // Section records: the transfer mode.
    KvFrameBufTrParsSect sect(4);
    sect.Init(2, ok, 64 * 1024, 128, 1, 1, 0, 0, 0);
    EXPECT_EQ(m_in.ReadSect(sect), KVAPI_E_INVALID_TRANSMODE);
    sect.m_Value = -1;
    EXPECT_EQ(m_out.WriteSect(sect), KVAPI_E_INVALID_TRANSMODE);
}

// Writes go through the output buffer and reads through the input buffer, so a match means the
// data passed through the shared frame memory. The checks on Memory() pin down where in the frame
// it landed.
TEST_F(FrameBufTest, LinesVideoAndAncAreasReadBackByteExact)
{
    ASSERT_NO_FATAL_FAILURE(AttachPairAndStart());
    const int spl = m_props.GetNumSymsPerLine();
    const int video = m_props.GetNumSymsVideo();
    const int hanc = m_props.GetNumSymsHanc(true);
    const int field2Lines = m_props.GetNumVideoLines(2);
    // Makes 10-bit values whose start depends on the seed, so the blocks of the test differ. Seed
    // 1 begins with 101, 138, 175 and wraps at 1024: word 25 is 1026 & 0x3FF = 2.
    const auto fill = [](FbBuf& b, size_t words, uint32_t seed) {
        for (size_t i = 0; i < words; i++)
            b.words()[i] = uint16_t((i * 37 + seed * 101) & 0x3FF);
    };

    // Three whole lines.
    {
        FbBuf w(size_t(spl) * 3 * 2), r(size_t(spl) * 3 * 2);
        fill(w, size_t(spl) * 3, 1);
        int size = int(w.size), count = 3;
        ASSERT_EQ(m_out.WriteRaw(4, w.data(), &size, 128, 40, &count), KVAPI_OK);
        size = int(r.size);
        count = 3;
        ASSERT_EQ(m_in.ReadRaw(4, r.data(), &size, 128, 40, &count), KVAPI_OK);
        EXPECT_EQ(std::memcmp(w.data(), r.data(), w.size), 0);
        EXPECT_EQ(Memory().Frame(4)[39 * spl], w.words()[0]);
    }
    // Field 2's active video from its line 1 to the end (count -1).
    {
        const size_t words = size_t(video) * size_t(field2Lines);
        FbBuf w(words * 2), r(words * 2);
        fill(w, words, 2);
        int size = int(w.size), count = -1;
        ASSERT_EQ(m_out.WriteVideo(5, w.data(), &size, 2, 128, 1, &count), KVAPI_OK);
        EXPECT_EQ(count, field2Lines);
        size = int(r.size);
        count = -1;
        ASSERT_EQ(m_in.ReadVideo(5, r.data(), &size, 2, 1, 128, 1, &count), KVAPI_OK);
        EXPECT_EQ(count, field2Lines);
        EXPECT_EQ(std::memcmp(w.data(), r.data(), w.size), 0);
        const int firstLine = m_props.GetFirstVideoLine(2);
        // In a stored line the active video comes last, behind spl - video symbols: with 1728 and
        // 1440 symbols it starts at offset 288.
        EXPECT_EQ(Memory().Frame(5)[size_t(firstLine - 1) * spl + (spl - video)], w.words()[0]);
    }
    // The HANC of every line (count -1), and two vertical ANC lines.
    {
        const size_t words = size_t(hanc) * size_t(m_props.GetNumLines());
        FbBuf w(words * 2), r(words * 2);
        fill(w, words, 3);
        int size = int(w.size);
        // Here the number of lines goes in by value, so the -1 cannot be resolved for the caller;
        // the size that comes back from the read is checked instead.
        ASSERT_EQ(m_out.WriteAnc(6, w.data(), &size, 128, 1, -1, 2, false), KVAPI_OK);
        size = int(r.size);
        ASSERT_EQ(m_in.ReadAnc(6, r.data(), &size, 128, 1, -1, 2, false), KVAPI_OK);
        EXPECT_EQ(size, int(w.size));
        EXPECT_EQ(std::memcmp(w.data(), r.data(), w.size), 0);
    }
    {
        const size_t words = size_t(video) * 2;
        FbBuf w(words * 2), r(words * 2);
        fill(w, words, 4);
        int size = int(w.size);
        ASSERT_EQ(m_out.WriteAnc(6, w.data(), &size, 128, 8, 2, 4, false), KVAPI_OK);
        size = int(r.size);
        ASSERT_EQ(m_in.ReadAnc(6, r.data(), &size, 128, 8, 2, 4, false), KVAPI_OK);
        EXPECT_EQ(std::memcmp(w.data(), r.data(), w.size), 0);
    }
}

TEST_F(FrameBufTest, AudioAndPacketsOfAnOutputFrameComeBackOnTheInput)
{
    ASSERT_NO_FATAL_FAILURE(AttachPairAndStart());
    constexpr int64_t kFrame = 3;
    // The number of samples per channel can vary from frame to frame in a cadence; the remainder
    // picks the entry that belongs to this frame.
    const int perChannel =
        m_props.GetAudioCadence()[kFrame % m_props.GetAudioCadence().size()].m_NumSamples;
    const auto samples = MakeSamples(1, 0x3, perChannel, 17);

    // The size rule of WriteAudio.
    int size = 10;
    // A null buffer with a size that is too small works as a query: the call reports the bytes
    // needed, samples times the 2 channels of mask 0x3 times 3 bytes. With 1920 samples that is
    // 11520.
    EXPECT_EQ(m_out.WriteAudio(kFrame, nullptr, &size, 1, 0x3, 0x1FD), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(size, perChannel * 2 * 3);
    std::vector<uint8_t> in(samples);
    size = int(in.size());
    ASSERT_EQ(m_out.WriteAudio(kFrame, in.data(), &size, 1, 0x3, 0x1FD), KVAPI_OK);
    EXPECT_EQ(size, int(samples.size()));

    AncPacket vanc = MakePacket(0x41, 0x05, 9, {0x101, 0x102, 0x203});
    AncPacket anyLine = MakePacket(0x43, 0x02, -1, {0x200});
    AncPacket gone = MakePacket(0x45, 0x01, 10, {0x101});
    ASSERT_EQ(m_out.AddAncPacket(kFrame, &vanc, 4, -1), KVAPI_OK);
    ASSERT_EQ(m_out.AddAncPacket(kFrame, &anyLine, 4, -1), KVAPI_OK);
    EXPECT_EQ(anyLine.m_Line, 0);
    ASSERT_EQ(m_out.AddAncPacket(kFrame, &gone, 4, -1), KVAPI_OK);
    // Puts the audio and the packets collected for this frame into the frame memory, where the
    // input can read them.
    ASSERT_EQ(m_out.FlushAnc(kFrame), KVAPI_OK);

    // The input reads the frame back.
    std::vector<uint8_t> got(samples.size());
    // The mask goes in as the channels wanted, four here, and comes back as those found, the first
    // two.
    int mask = 0xF;
    size = int(got.size());
    ASSERT_EQ(m_in.ReadAudio(kFrame, got.data(), &size, 1, &mask, 0x1FD), KVAPI_OK);
    EXPECT_EQ(mask, 0x3);
    EXPECT_EQ(size, int(samples.size()));
    EXPECT_EQ(got, KeptBits(samples, 1, false));
    int count = 0;
    // With count 0 and no array the call works as a query: the error says that something matches,
    // and count tells how many.
    EXPECT_EQ(m_in.GetAncPackets(kFrame, 0x41, 0x05, nullptr, &count, 4, -1), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 1);
    AncPacket packets[2];
    count = 2;
    // Area mask 6 is 2 and 4 together, so both areas are searched. The packet lies in area 4,
    // which is why the search of area 2 alone finds nothing further down.
    ASSERT_EQ(m_in.GetAncPackets(kFrame, 0x41, 0x05, packets, &count, 6, -1), KVAPI_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(packets[0].m_Line, 9);
    ASSERT_EQ(packets[0].m_NumWords, 3);
    EXPECT_EQ(packets[0].GetData()[2], 0x203);
    count = 0;
    EXPECT_EQ(m_in.GetAncPackets(kFrame, 0x41, 0x05, nullptr, &count, 2, -1), KVAPI_OK);
    EXPECT_EQ(count, 0);

    // A buffer with both directions (a matrix row) deletes packets of a received frame:
    // mode 1 marks them (flushed again, the packet carries the deleted DID), mode 2 removes
    // them.
    KvSdiMatrix matrix;
    int32_t rows = 0;
    ASSERT_EQ(matrix.Attach(&m_public, &rows), KVAPI_OK);
    auto* row = dynamic_cast<FrameBufImpl*>(matrix.GetRow(0));
    ASSERT_NE(row, nullptr);
    // m_in and m_out are still attached and started; the row uses the same ports and frame memory
    // beside them.
    ASSERT_EQ(row->AttachInput(m_device.Get(), kFbIn, 1), KVAPI_OK);
    ASSERT_EQ(row->AttachOutput(m_device.Get(), kFbOut, 3, 1), KVAPI_OK);
    ASSERT_EQ(row->Start(true, -1, 0, 0, 0), KVAPI_OK);
    ASSERT_EQ(row->DeleteAnc(kFrame, 0x45, 0x01, 1, -1, 4, -1, 2), KVAPI_OK);
    ASSERT_EQ(row->DeleteAnc(kFrame, 0x41, 0x05, 1, -1, 4, -1, 1), KVAPI_OK);
    IAncCache* cache = row->CacheOfFrame(kFrame);
    ASSERT_NE(cache, nullptr);
    ASSERT_EQ(cache->GetToc().FindDid(0x45, 0x01, 4, -1).size(), 1u);
    // Until the flush both packets are still listed in the table of contents, told apart by
    // m_Removed and m_Delete.
    EXPECT_EQ(cache->GetToc().FindDid(0x45, 0x01, 4, -1)[0]->m_Removed, 1);
    ASSERT_EQ(cache->GetToc().FindDid(0x41, 0x05, 4, -1).size(), 1u);
    EXPECT_EQ(cache->GetToc().FindDid(0x41, 0x05, 4, -1)[0]->m_Delete, 1);
    ASSERT_EQ(row->DeleteAudio(kFrame, 0x1FD, 2), KVAPI_OK);
    ASSERT_EQ(row->FlushAnc(kFrame), KVAPI_OK);
    // A second buffer with caches of its own makes the counts below come from the frame memory and
    // not from what the row still holds.
    FrameBufImpl reader;
    ASSERT_EQ(reader.AttachInput(m_device.Get(), kFbIn, 1), KVAPI_OK);
    ASSERT_EQ(reader.Start(true, -1, 0, 0, 0), KVAPI_OK);
    // A marked packet carries DID 0x80 after the flush, so the former 0x41 packet is counted
    // there; the removed 0x45 packet adds nothing to it.
    for (const auto& [did, sdid, want] : {std::tuple{0x41, 0x05, 0}, {0x45, 0x01, 0}, {0x80, -1, 1}}) {
        count = 0;
        // The result is left unchecked, because a match with a count of 0 answers
        // KVAPI_E_BUF_TOO_SMALL; what matters is count.
        reader.GetAncPackets(kFrame, did, sdid, nullptr, &count, 4, -1);
        EXPECT_EQ(count, want) << did;
    }
    mask = 0xF;
    size = int(got.size());
    ASSERT_EQ(reader.ReadAudio(kFrame, got.data(), &size, 1, &mask, 0x1FD), KVAPI_OK);
    EXPECT_EQ(mask, 0);
    ASSERT_EQ(reader.Start(false, -1, 0, 0, 0), KVAPI_OK);
    EXPECT_EQ(row->DeleteAudio(kFrame, 0x1FD, 3), KVAPI_E_INVALID_MODE);
    // The ring's oldest frame is gone once a newer one was loaded.
    ASSERT_EQ(row->LoadAnc(kFrame + 3), KVAPI_OK);
    // The row's output delay is 3, and loading frame 6 has taken the cache that held frame 3.
    EXPECT_EQ(row->LoadAnc(kFrame), KVAPI_E_INVALID_FRAME);
    ASSERT_EQ(row->Start(false, -1, 0, 0, 0), KVAPI_OK);
}

TEST_F(FrameBufTest, AncAndAudioRefusals)
{
    uint8_t data[64] = {};
    int size = int(sizeof data), mask = 1, count = 0;
    AncPacket packet = MakePacket(0x41, 0x05, 9, {0x101});
    // Before the start.
    ASSERT_EQ(m_out.AttachToOutput(&m_public, kFbOut, 0), KVAPI_OK);
    EXPECT_EQ(m_out.WriteAudio(1, data, &size, 0, 1, 0x2FF), KVAPI_E_NOT_STARTED);
    EXPECT_EQ(m_out.FlushAnc(1), KVAPI_E_NOT_STARTED);
    ASSERT_EQ(m_out.Start(true), KVAPI_OK);
    ASSERT_EQ(m_in.AttachToInput(&m_public, kFbIn), KVAPI_OK);
    EXPECT_EQ(m_in.GetAncPackets(1, 0x41, 0x05, nullptr, &count, 4, -1), KVAPI_E_NOT_STARTED);
    ASSERT_EQ(m_in.Start(true), KVAPI_OK);

    struct Case
    {
        const char* what;
        std::function<KVAPI_RESULT()> call;
        KVAPI_RESULT want;
    };
    // Channel masks cover four channels, so 16, the bit of a fifth, is refused. The streams belong
    // to HD, so a packet for stream 1 is refused on this SD buffer.
    const Case cases[] = {
        {"audio format", [&] { return m_out.WriteAudio(1, data, &size, 3, 1, 0x2FF); }, KVAPI_E_INVALID_FORMAT},
        {"audio mask", [&] { return m_out.WriteAudio(1, data, &size, 0, 16, 0x2FF); }, KVAPI_E_INVALID_CHANNEL},
        {"audio group", [&] { return m_out.WriteAudio(1, data, &size, 0, 1, 0x2FE); }, KVAPI_E_INVALID_GROUP},
        {"audio on an input buffer", [&] { return m_in.WriteAudio(1, data, &size, 0, 1, 0x2FF); },
         KVAPI_E_NOT_ATTACHED},
        {"negative frame", [&] { return m_out.WriteAudio(-2, data, &size, 0, 1, 0x2FF); }, KVAPI_E_INVALID_FRAME},
        {"stream on SD", [&] { return m_out.AddAncPacket(1, &packet, 4, 1); }, KVAPI_E_INVALID_STREAM},
        {"packet area", [&] { return m_out.AddAncPacket(1, &packet, 3, -1); }, KVAPI_E_INVALID_ANC},
        {"packet line", [&] {
             // One line past the 625 of the frame. The packet is a local one because AddAncPacket
             // can write its line.
             AncPacket p = MakePacket(0x41, 0x05, 626, {0x101});
             return m_out.AddAncPacket(1, &p, 4, -1);
         }, KVAPI_E_INVALID_LINE},
        {"delete without an input", [&] { return m_out.DeleteAnc(1, 0x41, 5, 1, -1, 4, -1, 1); }, KVAPI_E_NOT_ATTACHED},
        {"read audio: buffer", [&] { return m_in.ReadAudio(1, nullptr, &size, 0, &mask, 0x2FF); }, KVAPI_E_INVALID_BUF},
        {"read audio: mask", [&] {
             // The mask is an in-out argument, so a local one keeps the shared mask at 1 for the
             // other cases.
             int m = 16;
             return m_in.ReadAudio(1, data, &size, 0, &m, 0x2FF);
         }, KVAPI_E_INVALID_CHANNEL},
        {"read audio: group", [&] { return m_in.ReadAudio(1, data, &size, 0, &mask, 0x100); }, KVAPI_E_INVALID_GROUP},
        {"read audio: negative frame", [&] { return m_in.ReadAudio(-1, data, &size, 0, &mask, 0x2FF); },
         KVAPI_E_INVALID_FRAME},
        {"packets: null array", [&] {
             // A count of 1 promises room for a packet, which a null array cannot give; the query
             // form uses 0.
             int n = 1;
             return m_in.GetAncPackets(1, 0x41, 5, nullptr, &n, 4, -1);
         }, KVAPI_E_INVALID_BUF},
        {"packets: area mask", [&] {
             int n = 0;
             return m_in.GetAncPackets(1, 0x41, 5, nullptr, &n, 1, -1);
         }, KVAPI_E_INVALID_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.want);
    }
}

TEST_F(FrameBufTest, IoStandardChangeRebuildsParserAndBuilders)
{
    FrameBufImpl out;
    ASSERT_EQ(out.AttachOutput(m_device.Get(), kFbOut, 0, 0), KVAPI_OK);
    EXPECT_EQ(out.SetIoConfig(IOCONFIG_IODIR, IOCONFIG_OUTPUT, IOCONFIG_OUTPUT, -1, -1),
              KVAPI_E_NOT_SUPPORTED);
    // Kept as a bare address for the comparison after the change of standard; it is not
    // dereferenced.
    const AncParser* parser = out.GetParser();
    ASSERT_NE(parser, nullptr);
    ASSERT_NE(out.GetHancBuilder(), nullptr);
    EXPECT_FALSE(out.GetProps().IsHd());
    // Allowed because the buffer is attached but not started; a change of standard after Start
    // answers KVAPI_E_STARTED.
    ASSERT_EQ(out.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_HDSDI, KVAPI_VIDSTD_1080I59_94, -1, -1),
              KVAPI_OK);
    EXPECT_EQ(out.GetVideoStandard().m_VidStd, KVAPI_VIDSTD_1080I59_94);
    EXPECT_TRUE(out.GetProps().IsHd());
    EXPECT_NE(out.GetParser(), parser);
    KvFrameBufInfo info;
    ASSERT_EQ(out.GetBufferInfo(info), KVAPI_OK);
    EXPECT_EQ(info.m_VidStd, KVAPI_VIDSTD_1080I59_94);
    // The HD standard asks for a stream of 1 or 2.
    ASSERT_EQ(out.Start(true), KVAPI_OK);
    AncPacket packet = MakePacket(0x41, 0x05, 9, {0x101});
    EXPECT_EQ(out.AddAncPacket(1, &packet, 4, -1), KVAPI_E_INVALID_STREAM);
    EXPECT_EQ(out.AddAncPacket(1, &packet, 4, 2), KVAPI_OK);
    EXPECT_EQ(out.SetIoConfig(IOCONFIG_IOSTD, IOCONFIG_SDI, KVAPI_VIDSTD_625I50, -1, -1),
              KVAPI_E_STARTED);
    ASSERT_EQ(out.Start(false), KVAPI_OK);
}

// ---------------------------------------------------------------- frame-buffer channels

// The symbol of active video that tells frames apart.
size_t FbTagIndex(const MxFramePropsSdi& props)
{
    return size_t(29) * size_t(props.GetNumSymsPerLine()) + size_t(props.GetNumSymsPerLine() - props.GetNumSymsVideo()) + 10;
}

// A whole frame as 16-bit symbols: the card's blanking frame with a tag.
std::vector<uint8_t> FbTaggedFrame(KvSim::SimFrameMemory& memory, uint16_t tag)
{
    // Slot 0 is the template, so whatever it holds at the time ends up in the result beside the
    // tag.
    const size_t n = memory.SymbolsPerFrame();
    std::vector<uint16_t> words = memory.Frame(0).Read(0, n);
    words[FbTagIndex(memory.Props())] = tag;
    std::vector<uint8_t> bytes(n * 2);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// Waits up to ms milliseconds for a condition another thread brings about.
bool FbEventually(const std::function<bool()>& done, int ms = 2000)
{
    // ms counts polls with a sleep of 1 ms in between, so the real time can be longer. The call
    // after the loop takes a last look once the final sleep is over.
    for (int i = 0; i < ms; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

TEST(FrmBufGeometry, FrameSizeAndStrideOfEachFormat)
{
    const MxFramePropsSdi sd(KvVideoStandard{KVAPI_VIDSTD_625I50, 0});
    const MxFramePropsSdi hd(KvVideoStandard{KVAPI_VIDSTD_1080I50, 0});
    const int64_t sdSyms = sd.GetNumSymsPerFrame(), hdSyms = hd.GetNumSymsPerFrame();
    const struct
    {
        const MxFramePropsSdi& props;
        int64_t symbols;
        int mode, format, bits;
    } cases[] = {
        {sd, sdSyms, 0x1100, 32, 8},   {sd, sdSyms, 0x5100, 64, 10},
        {sd, sdSyms, 0x9100, 128, 16}, {sd, sdSyms, 0x11100, 256, 10},
        {hd, hdSyms, 0x5100, 64, 10},  {hd, hdSyms, 0x9100, 128, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(FrmBufDataFormat(c.mode), c.format);
        const FrmBufFrameGeometry g = FrmBufGeometry(c.props, c.format);
        // The frame size is rounded up to 64-bit units of 8 bytes, the stride to 256-bit units of
        // 32 bytes. SD in 10 bits has 10800000 bits, which gives 1350000 bytes and a stride of
        // 1350016.
        EXPECT_EQ(g.m_FrameSize, (c.symbols * c.bits + 63) / 64 * 8);
        EXPECT_EQ(g.m_Stride, (c.symbols * c.bits + 255) / 256 * 32);
        EXPECT_GE(g.m_Stride, g.m_FrameSize);
    }
    // 1080i50 in 10 bits: 5280 x 1125 symbols do not fill whole 256-bit units.
    const FrmBufFrameGeometry g = FrmBufGeometry(hd, 64);
    // 59400000 bits are 232031.25 units of 256 bits, so the stride takes 232032 units, 24 bytes
    // more than the frame.
    EXPECT_EQ(g.m_FrameSize, 7425000);
    EXPECT_EQ(g.m_Stride, 7425024);
}

TEST(FrmBufFrameStart, SdSearchSkipsAFrameThatStartsInFieldTwo)
{
    KvSim::SimFrameMemory memory(KVAPI_VIDSTD_625I50, 2);
    const MxFramePropsSdi& props = memory.Props();
    const size_t frame = memory.SymbolsPerFrame(), line = size_t(props.GetNumSymsPerLine());
    // Field 2 of one frame from its first line, then the next frame.
    const size_t from = size_t(props.GetFirstLine(2) - 1) * line;
    std::vector<uint16_t> words = memory.Frame(0).Read(from, frame - from);
    const std::vector<uint16_t> next = memory.Frame(1).Read(0, frame);
    words.insert(words.end(), next.begin(), next.end());
    const int expect = int((frame - from) * 2);
    for (const int format : {128, 32}) {
        SCOPED_TRACE(format);
        std::vector<uint8_t> bytes;
        for (const uint16_t w : words) {
            // 16-bit symbols go low byte first; 8-bit ones are the upper eight of ten bits, so
            // 0x3FF becomes 0xFF. The 8-bit stream is half as long, hence expect / 2.
            if (format == 128) {
                bytes.push_back(uint8_t(w));
                bytes.push_back(uint8_t(w >> 8));
            } else {
                bytes.push_back(uint8_t(w >> 2));
            }
        }
        int state = 0;
        EXPECT_EQ(FrmBufOutpChannel::FindFrameStart(bytes.data(), int(bytes.size()), format, false, state),
                  format == 128 ? expect : expect / 2);
        EXPECT_EQ(state, 0);
        // A frame that starts at its first line is found at once.
        const size_t second = format == 128 ? size_t(expect) : size_t(expect / 2);
        EXPECT_EQ(FrmBufOutpChannel::FindFrameStart(bytes.data() + second, int(bytes.size() - second), format,
                                                    false, state),
                  0);
    }
}

TEST_F(FrameBufTest, SdiInputDeliversFramesInOrderAndOverflowsWhenTheReaderLags)
{
    FrmBufInpChannel in(kFbIn - 1);
    EXPECT_EQ(in.Attach(m_device.Get(), false), KVAPI_E_EXCL_MANDATORY);
    ASSERT_EQ(in.Attach(m_device.Get(), true), KVAPI_OK);
    EXPECT_EQ(in.DataFormat(), 64);
    EXPECT_EQ(in.DmaAlignment(), 32);
    EXPECT_EQ(in.SetRxMode(0x1200), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(in.SetRxMode(0x1009100), KVAPI_E_INVALID_MODE);
    // Mode 0x9100 selects format 128 with 16 bits a symbol, so a frame has two bytes per symbol
    // and a tag can be read as a plain 16-bit word.
    ASSERT_EQ(in.SetRxMode(0x9100), KVAPI_OK);
    const int frameSize = in.FrameSize();
    ASSERT_EQ(frameSize, int(Memory().SymbolsPerFrame() * 2));
    EXPECT_EQ(in.RingSize() % in.FrameStride(), 0);
    int words = 10;
    bool flag = true;
    EXPECT_EQ(in.GetSdiFrameSize(nullptr, &words, &flag), KVAPI_E_BUF_TOO_SMALL);
    // The size is counted in 32-bit words: 2160000 bytes make 540000. The value of 10 above shows
    // that it is also checked on the way in.
    words = frameSize / 4;
    ASSERT_EQ(in.GetSdiFrameSize(nullptr, &words, &flag), KVAPI_OK);
    EXPECT_EQ(words, frameSize / 4);
    EXPECT_FALSE(flag);

    // The slots get the tags 0x100 to 0x107, so a delivered frame tells which slot it came from.
    const size_t tag = FbTagIndex(m_props);
    for (int f = 0; f < kFbFrames; f++)
        Memory().Frame(f).Set(tag, uint16_t(0x100 + f));
    std::vector<uint8_t> got(static_cast<size_t>(frameSize));
    const auto tagOf = [&] { uint16_t t = 0; std::memcpy(&t, got.data() + 2 * tag, 2); return t; };
    ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);
    // The worker starts the card some time after SetRxControl returns, so the test waits before
    // stepping it; the card's mutex is held for each look at the shared state.
    ASSERT_TRUE(FbEventually([&] { std::lock_guard lock(m_card.Mutex()); return Memory().m_running; }));
    // Each step completes a frame; the worker hands them out whole and in order. (A step
    // before its first look at the card only moves where it begins.)
    const auto haveFrame = [&] { int load = 0; in.GetFifoLoad(&load); return load >= frameSize; };
    // The first frame may come from any slot, so the order check begins with the second; slot 7 is
    // followed by slot 0.
    int previous = -1;
    for (int f = 0; f < 3; f++) {
        // Steps are taken until a whole frame is in the FIFO, up to 20, since a single step need
        // not yield one.
        for (int tries = 0; tries < 20 && !haveFrame(); tries++) {
            m_card.StepFrames(0, 1);
            FbEventually(haveFrame, 1000);  // one step at a time, also on a slow build
        }
        ASSERT_EQ(in.Read(got.data(), frameSize), KVAPI_OK);
        if (previous != -1) {
            EXPECT_EQ(tagOf(), 0x100 + (previous + 1) % kFbFrames);
        }
        previous = tagOf() - 0x100;
        bool valid = false;
        int count = frameSize / 4;
        ASSERT_EQ(in.CheckSdiFrame(reinterpret_cast<uint32_t*>(got.data()), 0, &count, &valid), KVAPI_OK);
        EXPECT_TRUE(valid);
    }
    // A frame that fails its check is skipped: the reader gets the one after it.
    const int bad = (previous + 1) % kFbFrames;
    {
        std::lock_guard lock(m_card.Mutex());
        // Overwrites the first symbol, 0x3FF in an intact frame, which is enough to fail the
        // check. With previous = 3 slot 4 is bad and the reader gets tag 0x105.
        Memory().Frame(bad).Set(0, 0);
    }
    for (int tries = 0; tries < 20 && !haveFrame(); tries++) {
        m_card.StepFrames(0, 1);
        FbEventually(haveFrame, 1000);  // one step at a time, also on a slow build
    }
    ASSERT_EQ(in.Read(got.data(), frameSize), KVAPI_OK);
    EXPECT_EQ(tagOf(), 0x100 + (previous + 2) % kFbFrames);
    {
        std::lock_guard lock(m_card.Mutex());
        Memory().Frame(bad).Set(0, 0x3FF);
    }
    int flags = -1, latched = -1;
    ASSERT_EQ(in.GetFlags(&flags, &latched), KVAPI_OK);
    // Skipping a bad frame does not count as an overflow: the bit of value 2 stays clear.
    EXPECT_EQ(latched & 2, 0);
    // The reader stays away while the card runs far ahead: the frames it missed are gone,
    // and what it reads next is one of the newest.
    m_card.StepFrames(0, 43);
    // 43 steps went through the 8 slots more than five times while nothing was read; the worker
    // notices and latches the overflow bit.
    ASSERT_TRUE(FbEventually([&] { in.GetFlags(&flags, &latched); return (latched & 2) != 0; }));
    m_card.StepFrames(0, 1);
    ASSERT_TRUE(FbEventually(haveFrame));
    ASSERT_EQ(in.Read(got.data(), frameSize), KVAPI_OK);
    int64_t counter = 0;
    {
        std::lock_guard lock(m_card.Mutex());
        counter = Memory().Counter();
    }
    // The newest finished frame is one behind the counter, in slot (counter - 1) % 8: a counter of
    // 45 gives slot 4 and tag 0x104.
    EXPECT_EQ(tagOf(), 0x100 + (counter - 1) % kFbFrames);
    ASSERT_EQ(in.ClearFlags(2), KVAPI_OK);
    ASSERT_EQ(in.GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched & 2, 0);

    // A read waiting for data ends when reception stops, and a bad frame restarts it.
    std::thread stopper([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); in.SetRxControl(0); });
    EXPECT_EQ(in.Read(got.data(), frameSize), KVAPI_E_IDLE);
    stopper.join();
    std::memset(got.data(), 0, got.size());
    bool valid = true;
    int count = frameSize / 4;
    ASSERT_EQ(in.CheckSdiFrame(reinterpret_cast<uint32_t*>(got.data()), 0, &count, &valid), KVAPI_OK);
    EXPECT_FALSE(valid);
    EXPECT_EQ(count, 0);
    int control = 0;
    ASSERT_EQ(in.GetRxControl(&control), KVAPI_OK);
    // The stopper had set the control to 0, so the 1 read here was set by the failed frame check.
    EXPECT_EQ(control, 1);
    ASSERT_EQ(in.SetRxControl(0), KVAPI_OK);
}

TEST_F(FrameBufTest, SdiOutputPlaysWrittenFramesThenUnderflowsAndRunsLate)
{
    FrmBufOutpChannel out(kFbOut - 1);
    ASSERT_EQ(out.Attach(m_device.Get()), KVAPI_OK);
    EXPECT_EQ(out.DataFormat(), 128);
    const auto frame0 = FbTaggedFrame(Memory(), 0x100);
    EXPECT_EQ(out.Write(frame0.data(), int(frame0.size())), KVAPI_E_IDLE);
    // A start without frames is refused, yet the channel is left in state 2 and not 1, which is
    // why the FIFO size cannot be set until control goes back to 1.
    EXPECT_EQ(out.SetTxControl(3), KVAPI_E_INSUF_LOAD);
    int state = 0;
    ASSERT_EQ(out.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(out.SetFifoSize(1 << 20), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(out.SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(out.SetFifoSize(0), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(out.SetFifoSize(FrmBufOutpChannel::kFifoMax + 1), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(out.SetTxMode(0x9200, 0), KVAPI_E_INVALID_MODE);
    ASSERT_EQ(out.SetTxControl(2), KVAPI_OK);

    // Nine frames, the first in odd pieces, the first piece shorter than a frame-start
    // pattern.
    int load = -1;
    // One frame more than the card has slots, so the last one shows that a slot is refilled after
    // the start.
    for (int f = 0; f < 9; f++) {
        const auto bytes = FbTaggedFrame(Memory(), uint16_t(0x100 + f));
        if (f == 0) {
            // Six bytes are three 16-bit symbols, not enough to recognize a frame start, so
            // nothing counts as loaded yet. The next pieces begin at offsets 6 and 1007.
            ASSERT_EQ(out.Write(bytes.data(), 6), KVAPI_OK);
            ASSERT_EQ(out.GetFifoLoad(&load), KVAPI_OK);
            EXPECT_EQ(load, 0);
            ASSERT_EQ(out.Write(bytes.data() + 6, 1001), KVAPI_OK);
            ASSERT_EQ(out.Write(bytes.data() + 1007, int(bytes.size()) - 1007), KVAPI_OK);
        } else {
            ASSERT_EQ(out.Write(bytes.data(), int(bytes.size())), KVAPI_OK);
        }
    }
    ASSERT_EQ(out.GetFifoLoad(&load), KVAPI_OK);
    // The load counts stored frames by their stride. In this 16-bit SD format stride and frame
    // size coincide at 2160000 bytes.
    EXPECT_EQ(load, 9 * out.FrameStride());
    int transfers = 0;
    {
        std::lock_guard lock(m_card.Mutex());
        transfers = Memory().m_transfers;
    }
    ASSERT_EQ(out.SetTxControl(3), KVAPI_OK);
    // Frames 0..7 preloaded into slots 0..7, frame 8 into slot 0 once the engine runs:
    // nine transfers. The card moves the words outside its lock, so they are read once
    // the count says the last transfer is done.
    const size_t tag = FbTagIndex(m_props);
    ASSERT_TRUE(FbEventually([&] {
        std::lock_guard lock(m_card.Mutex());
        return Memory().m_transfers >= transfers + kFbFrames + 1;
    }));
    {
        std::lock_guard lock(m_card.Mutex());
        // Frame 8 went to slot 8 % 8 = 0 and replaced the tag 0x100 there.
        EXPECT_EQ(Memory().Frame(0)[tag], 0x108);
        for (int f = 1; f < kFbFrames; f++)
            EXPECT_EQ(Memory().Frame(f)[tag], 0x100 + f) << f;
        EXPECT_EQ(Memory().m_startFrame, 0);
    }
    int flags = -1, latched = -1;
    ASSERT_EQ(out.GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);
    // Nothing more is written while the card plays on past the next frame.
    m_card.StepFrames(0, 12);
    ASSERT_TRUE(FbEventually([&] { out.GetFlags(&flags, &latched); return latched == 0x202; }));
    EXPECT_EQ(flags & 2, 2);
    ASSERT_EQ(out.ClearFlags(0x202), KVAPI_OK);
    ASSERT_EQ(out.SetTxControl(1), KVAPI_OK);
    ASSERT_EQ(out.GetTxControl(&state), KVAPI_OK);
    EXPECT_EQ(state, 1);
}

// ASI on the two frame-buffer ports, cabled: the output frames packets into whole DMA units
// of the port FIFO, the input reads them back by DMA into unaligned buffers through its
// tail buffer, whose size follows the port's DMA alignment.
TEST_F(FrameBufTest, AsiPortsFrameAndReadBackPacketsThroughTheFifo)
{
    // The values are in bits: 32 and 256 bytes. The first is below the 64-byte transfer minimum
    // and the second above it, so both sides of the unit rule are run.
    for (const int alignBits : {256, 2048}) {
        SCOPED_TRACE(alignBits);
        KvSim::SimKvaCard& card = m_card;
        for (int p = -1; p < 2; p++)
            card.SetProperty("DMA_MEM_ALIGNMENT", p, alignBits);
        for (int p = 0; p < 2; p++) {
            card.SetProperty("CAP_ASI", p, 1);
            card.SetIoConfig(p, "IOSTD", "ASI");
        }
        card.Cable(0, 1);
        // The fixture's device was created with the earlier properties, so a second one is made on
        // the reconfigured card for the channels below.
        Device* raw = nullptr;
        int count = 0, typeCounter = 0;
        ASSERT_EQ(KvaDevice::Create(2, 0, 0, &count, nullptr, &raw, 0, 0, -1, 0, &typeCounter,
                                    -1, false),
                  KVAPI_OK);
        KvRef<Device> device(raw);
        FrmBufOutpChannel out(0);
        FrmBufInpChannel in(1);
        ASSERT_EQ(out.Attach(device.Get()), KVAPI_OK);
        ASSERT_EQ(in.Attach(device.Get(), true), KVAPI_OK);
        ASSERT_TRUE(out.IsAsi());
        ASSERT_TRUE(in.IsAsi());
        EXPECT_EQ(in.DmaAlignment(), alignBits / 8);
        EXPECT_EQ(in.SetRxMode(21), KVAPI_E_INVALID_MODE);
        ASSERT_EQ(in.SetRxMode(17), KVAPI_OK);
        EXPECT_EQ(out.SetTxMode(18, 0), KVAPI_E_INVALID_MODE);
        // The card FIFO holds twice the size, lowered to a multiple of 32.
        EXPECT_EQ(out.SetFifoSize(0), KVAPI_E_INVALID_SIZE);
        ASSERT_EQ(out.SetFifoSize(1000), KVAPI_OK);
        // 2 * 1000 = 2000, and the next lower multiple of 32 is 1984.
        EXPECT_EQ(card.AsiFifoSize(0), 1984u);
        ASSERT_EQ(out.SetFifoSize(1 << 20), KVAPI_OK);
        ASSERT_EQ(out.SetTxMode(20, 0), KVAPI_OK);
        EXPECT_EQ(out.Write(nullptr, 0), KVAPI_E_IDLE);
        // The receiver runs before the sender, so the first bytes on the cable are not lost.
        ASSERT_EQ(in.SetRxControl(1), KVAPI_OK);
        ASSERT_EQ(out.SetTxControl(3), KVAPI_OK);

        // Transfers move whole units: 64 bytes, or the alignment when that is larger.
        const int unit = std::max(64, alignBits / 8);
        const auto sentOf = [unit](int framed) { return framed / unit * unit; };
        // Mode 20: three bytes before the first sync are dropped, every 188-byte packet
        // goes out with 16 zero bytes.
        std::vector<uint8_t> stream = {0x11, 0x22, 0x33};
        std::vector<uint8_t> wire;
        // Eleven packets become 11 * 204 = 2244 bytes on the wire. With units of 64 bytes 2240 are
        // sent and 4 stay staged; with units of 256 it is 2048 and 196.
        for (int k = 0; k < 11; k++) {
            std::vector<uint8_t> packet(188);
            packet[0] = 0x47;
            for (int i = 1; i < 188; i++)
                packet[i] = uint8_t(k * 31 + i);
            stream.insert(stream.end(), packet.begin(), packet.end());
            wire.insert(wire.end(), packet.begin(), packet.end());
            wire.insert(wire.end(), 16, 0);
        }
        // In odd pieces: the padding and the packet cut run across calls.
        ASSERT_EQ(out.Write(stream.data(), 100), KVAPI_OK);
        ASSERT_EQ(out.Write(stream.data() + 100, int(stream.size()) - 100), KVAPI_OK);
        const int sent = sentOf(int(wire.size()));
        EXPECT_EQ(out.StagedBytes(), int(wire.size()) - sent);
        int load = 0;
        ASSERT_TRUE(FbEventually([&] { return KvapiSucceeded(in.GetFifoLoad(&load)) && load == sent; }));
        std::vector<uint8_t> got(4096 + 512);
        // Moves up to the next 512-byte boundary, which satisfies both alignments; the vector has
        // 512 spare bytes for it.
        uint8_t* aligned = got.data() + (512 - reinterpret_cast<uintptr_t>(got.data()) % 512) % 512;
        EXPECT_EQ(in.Read(aligned + 5, sent + 1), KVAPI_E_INVALID_SIZE);
        // A buffer 5 bytes past an aligned address: the bulk goes from the next aligned
        // address and moves back, the remainder (more than 128 bytes at the larger
        // alignment) comes by one short transfer whose surplus waits in the tail.
        const int n = 1900, skip = alignBits / 8 - 5;
        // skip is the distance to the next aligned address, 27 or 251 bytes. With units of 64 bulk
        // is 1856 and consumed 1920; with units of 256 they are 1536 and 2048. The surplus over n,
        // 20 or 148 bytes, waits in the tail.
        const int bulk = (n - skip) / unit * unit;
        const int consumed = bulk + (n - bulk + unit - 1) / unit * unit;
        ASSERT_LE(consumed, sent);
        ASSERT_EQ(in.Read(aligned + 5, n), KVAPI_OK);
        EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + n, aligned + 5));
        EXPECT_EQ(in.TailBytes(), consumed - n);
        ASSERT_EQ(in.GetFifoLoad(&load), KVAPI_OK);
        // The load includes the bytes in the tail, so it has dropped by just the n bytes read.
        EXPECT_EQ(load, sent - n);
        ASSERT_EQ(in.Read(aligned, consumed - n), KVAPI_OK);
        EXPECT_TRUE(std::equal(wire.begin() + n, wire.begin() + consumed, aligned));
        // What was sent but not yet fetched is carried over, 320 bytes or none, and comes out
        // ahead of the mode 21 data.
        std::vector<uint8_t> pending(wire.begin() + consumed, wire.begin() + sent);

        // Mode 21: 204-byte packets lose their last 16 bytes (syncs among them do not
        // start a packet). Going idle dropped what was still staged.
        ASSERT_EQ(out.SetTxControl(1), KVAPI_OK);
        ASSERT_EQ(out.SetTxMode(21, 0), KVAPI_OK);
        ASSERT_EQ(out.SetTxControl(3), KVAPI_OK);
        std::vector<uint8_t> input, framed;
        for (int k = 0; k < 4; k++) {
            // Filled with sync bytes and then overwritten from 1 to 187, so byte 0 and the last 16
            // bytes are 0x47.
            std::vector<uint8_t> packet(204, 0x47);
            for (int i = 1; i < 188; i++)
                packet[i] = uint8_t(k * 7 + i);
            input.insert(input.end(), packet.begin(), packet.end());
            framed.insert(framed.end(), packet.begin(), packet.begin() + 188);
        }
        // The cut after 190 bytes falls two bytes into the trailing 16, so the dropping has to
        // continue in the next call.
        ASSERT_EQ(out.Write(input.data(), 190), KVAPI_OK);
        ASSERT_EQ(out.Write(input.data() + 190, int(input.size()) - 190), KVAPI_OK);
        // Four packets frame to 752 bytes, of which 704 or 512 leave in whole units; pending then
        // holds 1024 or 512 bytes.
        pending.insert(pending.end(), framed.begin(), framed.begin() + sentOf(int(framed.size())));
        ASSERT_TRUE(FbEventually([&] { return KvapiSucceeded(in.GetFifoLoad(&load)) && load == int(pending.size()); }));
        ASSERT_EQ(in.Read(aligned, 400), KVAPI_OK);
        EXPECT_TRUE(std::equal(pending.begin(), pending.begin() + 400, aligned));
        // The rest: the tail, then whole units straight from the FIFO.
        const int tail = in.TailBytes();
        ASSERT_EQ(in.Read(aligned, tail), KVAPI_OK);
        ASSERT_EQ(in.GetFifoLoad(&load), KVAPI_OK);
        // The bytes read, the tail and what the FIFO still holds must add up to pending before the
        // rest is read in one go.
        ASSERT_EQ(400 + tail + load, int(pending.size()));
        ASSERT_EQ(in.Read(aligned + tail, load), KVAPI_OK);
        EXPECT_TRUE(std::equal(pending.begin() + 400, pending.end(), aligned));
        EXPECT_EQ(in.TailBytes(), 0);
        ASSERT_EQ(in.Reset(0), KVAPI_OK);
        EXPECT_EQ(in.TailBytes(), 0);
    }
}

} // namespace
