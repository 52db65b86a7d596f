/*
 * Exercises the transmit control of a type 742 device against a simulated USB device, from
 * claiming the board to streaming data. The fixture seeds the registers, opens channel 0 and
 * builds the control on that channel's HAL; a test then calls the control and checks what reached
 * the device, such as register writes, driver values and the shared ring. SetTxControl with 2 or 3
 * builds the ring from the size given to SetFifoSize, Write advances its write position, the
 * simulated device advances the read position, and SetTxControl(1) releases the ring.
 */
#include <cstring>
#include <random>
#include <vector>

#include "Device/Kvu/Kvu742ModControl.h"
#include "UsbFixture.h"

namespace KvSim {
namespace {

using namespace Kvapi;

// The ring's data area is this size plus 4 bytes, because a write must leave 4 bytes free between
// the write and read positions.
constexpr int kFifo = Kvu742ModControl::MinFifoBytes;
// With the '^' variant sending in mode 3, 30 MHz is refused and 60 MHz accepted.
const KvFraction k30M(30000000);
const KvFraction k60M(60000000);

class Kvu742ModControlTest : public UsbFixture
{
protected:
    Kvu742ModControlTest() : UsbFixture(742) {}

    void SetUp() override
    {
        // The 742's map: in-use flag cleared by writing one, PLL lock, filter ready,
        // board type and the loaded mode.
        m_dev.SetWriteOneToClear(0x1000024, 1);
        m_dev.SetRegister(0x1000024, 1);
        m_dev.SetRegister(0x418, 1);
        m_dev.SetRegister(0x334, 1);
        m_dev.SetRegister(4, 742);
        // The registers are seeded before the base set-up and before the channel is opened, so
        // both meet a board that is ready.
        UsbFixture::SetUp();
        m_ch = Channel(0);
        m_mod = std::make_unique<Kvu742ModControl>(m_ch.get());
    }

    void TearDown() override
    {
        // The control was given a bare pointer to the channel's HAL, so it has to go while that
        // HAL still exists.
        m_mod.reset();
    }

    uint32_t* RingWords() const
    {
        // The simulated device records the ring's address as a number in this same process, so the
        // test can read and even rewrite the header words the control uses. Without a registered
        // buffer the result is null.
        const auto it = m_dev.m_dmaBuffers.find(0);
        return it == m_dev.m_dmaBuffers.end()
                   ? nullptr
                   : reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(it->second.first));
    }

    std::unique_ptr<KvuHal> m_ch;
    std::unique_ptr<Kvu742ModControl> m_mod;
};

TEST_F(Kvu742ModControlTest, InitClaimsTheDeviceThroughTheInUseFlag)
{
    ASSERT_EQ(m_mod->Init('^'), KVAPI_OK);
    // Claiming writes a one to the flag, which the write-one-to-clear set-up turns into 0.
    EXPECT_EQ(m_dev.Register(0x1000024), 0u);
    EXPECT_EQ(m_dev.m_driverValue, 1 << 16);
    int control = 0;
    ASSERT_EQ(m_mod->GetTxControl(control), KVAPI_OK);
    EXPECT_EQ(control, 1);

    // A flag that stays set: another user holds the device.
    m_dev.SetWriteOneToClear(0x1000024, 0);
    m_dev.SetRegister(0x1000024, 1);
    Kvu742ModControl other(m_ch.get());
    EXPECT_EQ(other.Init('^'), KVAPI_E_ATTACHED);
}

TEST_F(Kvu742ModControlTest, ModeChoiceOnBothVariants)
{
    // At ratio 1, mode 2 reaches 4.6 GHz / 24 / 4 = 47916666.7, so 47916667 is just too fast and
    // moves to mode 3. At 46 MHz the current mode stays, whether 2 or 3, while 40 MHz pulls mode 3
    // down to 2. With '_' the argument 0x105 leads to mode 5 whatever the rate, and the unknown
    // variant 'x' leaves the mode as it was.
    const struct
    {
        int variant;
        int from;
        int64_t rate;
        int arg;
        KVAPI_RESULT result;
        int mode;
    } cases[] = {
        {'^', 3, 46000000, 0, KVAPI_OK, 3}, {'^', 2, 46000000, 0, KVAPI_OK, 2},
        {'^', 3, 40000000, 0, KVAPI_OK, 2}, {'^', 2, 40000000, 0, KVAPI_OK, 2},
        {'^', 2, 47916667, 0, KVAPI_OK, 3}, {'_', 3, 40000000, 0x105, KVAPI_OK, 5},
        {'x', 3, 40000000, 0, KVAPI_E_INVALID_MODE, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << char(c.variant) << " from " << c.from << " at " << c.rate);
        Kvu742ModControl mod(m_ch.get());
        // Each case builds a new control on the same board, so the in-use flag is put back to
        // clear before the next claim.
        m_dev.SetRegister(0x1000024, 0);
        ASSERT_EQ(mod.Init(c.variant), KVAPI_OK);
        ASSERT_EQ(mod.SetMode(c.from), KVAPI_OK);
        EXPECT_EQ(mod.SelectMode(c.arg, KvFraction(c.rate)), c.result);
        int mode = -1;
        ASSERT_EQ(mod.GetMode(&mode), KVAPI_OK);
        EXPECT_EQ(mode, c.mode);
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(m_dev.m_driverValue, c.mode);
        }
    }
}

TEST_F(Kvu742ModControlTest, DacBringUpOrderAndNoActionWhenTheBoardAgrees)
{
    ASSERT_EQ(m_mod->Init('^'), KVAPI_OK);
    // Drops the writes made by Init, so that the list compared below starts with SelectMode.
    m_dev.m_writes.clear();
    ASSERT_EQ(m_mod->SelectMode(0, KvFraction(40000000)), KVAPI_OK);
    // The sequence is compared as a whole, so order and repeats count. Register 0x424 has to be 1
    // while 0x414 is changed, and back at 0 before the DAC registers follow.
    std::vector<std::pair<uint32_t, uint32_t>> want = {{0x424, 1}, {0x414, 46}, {0x424, 0}};
    for (auto [reg, value] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0x00, 0x0C}, {0x00, 0x04}, {0x01, 0xFC}, {0x01, 0xF4}, {0x01, 0xF0}, {0x02, 0x62},
             {0x03, 0x1D}, {0x04, 0xC2}, {0x05, 0x34}, {0x01, 0xF1}, {0x06, 0x01}, {0x07, 0x00},
             {0x50, 0x00}, {0x51, 0x01}, {0x00, 0x00}, {0x01, 0xFD}, {0x01, 0xF1}, {0x01, 0xF1},
             {0x56, 0x00}})
        want.emplace_back(Max5868Control::ChipBase + reg, value);
    want.insert(want.end(), {{12, 1}, {0x36C, 23197}, {0x368, 0}});
    EXPECT_EQ(m_dev.m_writes, want);

    // Same mode on the board and in the object: nothing is sent.
    m_dev.SetRegister(8, 2 << 8);
    m_dev.m_writes.clear();
    ASSERT_EQ(m_mod->SelectMode(0, KvFraction(40000000)), KVAPI_OK);
    EXPECT_TRUE(m_dev.m_writes.empty());

    // A PLL that never locks.
    m_dev.SetRegister(0x418, 0);
    EXPECT_EQ(m_mod->ReinitDac('_'), KVAPI_E_INIT_ERROR);
    // The '_' variant's value 42, against 46 for '^', is written before the wait for the lock, so
    // it stays in the register although the call fails.
    EXPECT_EQ(m_dev.Register(0x414), 42u);
}

TEST_F(Kvu742ModControlTest, RingSetUpAndRelease)
{
    ASSERT_EQ(m_mod->Init('^'), KVAPI_OK);
    ASSERT_EQ(m_mod->SetFifoSize(kFifo), KVAPI_OK);
    int v = -1;
    ASSERT_EQ(m_mod->GetTransferSize(v), KVAPI_OK);
    // Without a ring there is no block size to report, and the call still succeeds with 0.
    EXPECT_EQ(v, 0);
    ASSERT_EQ(m_mod->SetTxControl(2, -1), KVAPI_OK);
    ASSERT_EQ(m_dev.m_dmaBuffers.count(0), 1u);
    // 24 bytes of header, the FIFO size and the 4 spare bytes make kFifo + 28.
    EXPECT_EQ(m_dev.m_dmaBuffers[0].second, uint32_t(kFifo + 28));
    EXPECT_EQ(m_dev.m_dmaBuffers[0].first % 4096, 0u);
    const uint32_t* header = RingWords();
    // The header words are the read position, the write position, the offset of the data area, its
    // length, the block count and the block size.
    EXPECT_EQ(std::vector<uint32_t>(header, header + 6),
              (std::vector<uint32_t>{0, 0, 24, uint32_t(kFifo) + 4, 8, 0x40000}));
    ASSERT_EQ(m_mod->GetTransferSize(v), KVAPI_OK);
    EXPECT_EQ(v, 262144);
    // The size is fixed while a ring exists; even -1, which is accepted later on when idle, is
    // refused here.
    EXPECT_EQ(m_mod->SetFifoSize(-1), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(m_mod->SetTxControl(3, -1), KVAPI_OK);
    EXPECT_EQ(m_dev.m_txControls.back(), std::make_pair(0, 3));
    ASSERT_EQ(m_mod->SetTxControl(1, -1), KVAPI_OK);
    // Control 1 is sent to the driver as 0, and the ring is released with it.
    EXPECT_EQ(m_dev.m_txControls.back(), std::make_pair(0, 0));
    EXPECT_TRUE(m_dev.m_dmaBuffers.empty());
    EXPECT_EQ(m_mod->Ring(), nullptr);
    ASSERT_EQ(m_mod->GetFifoLoad(v), KVAPI_OK);
    EXPECT_EQ(v, 0);

    // The rate given at the start sizes the blocks: 1048576 gets none, 4194304 gets three of
    // 279552 bytes. The highest rate ends at the same eight blocks of 0x40000 as -1, together
    // 0x200000 bytes.
    const struct
    {
        int rate;
        uint32_t count, size;
    } blocks[] = {{1048576, 0, 0}, {4194304, 3, 279552}, {-1, 8, 0x40000}, {0x7D000000, 8, 0x40000}};
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.rate);
        ASSERT_EQ(m_mod->SetTxControl(2, b.rate), KVAPI_OK);
        EXPECT_EQ(RingWords()[4], b.count);
        EXPECT_EQ(RingWords()[5], b.size);
        ASSERT_EQ(m_mod->SetTxControl(1, -1), KVAPI_OK);
    }

    // The order of the rows matters: -1 picks the largest size, the two refused sizes must leave
    // it in place, and the smallest size is then accepted.
    const struct
    {
        int bytes;
        KVAPI_RESULT result;
        int size;
    } sizes[] = {{-1, KVAPI_OK, 0x1000000}, {0x1FFFFF, KVAPI_E_INVALID_SIZE, 0x1000000},
                 {0x1000001, KVAPI_E_INVALID_SIZE, 0x1000000}, {0x200000, KVAPI_OK, 0x200000}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.bytes);
        EXPECT_EQ(m_mod->SetFifoSize(s.bytes), s.result);
        ASSERT_EQ(m_mod->GetFifoSize(v), KVAPI_OK);
        EXPECT_EQ(v, s.size);
    }
}

// On a HAL that refuses transmit control 3, the ring set up for the start is released.
TEST(Kvu742ModControlRefusal, RefusedStartReleasesTheRing)
{
    SimHost host;
    SimUsbDevice& dev = SimUsbDevice::AddTo(host, 0);  // no transmit block: control 3 fails
    KvuHal hal;
    ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
    Kvu742ModControl mod(&hal);
    ASSERT_EQ(mod.SetFifoSize(kFifo), KVAPI_OK);
    // The ring is built before the HAL is asked for control 3, so a refusal has to undo it and put
    // the control back to 1.
    EXPECT_EQ(mod.SetTxControl(3, -1), KVAPI_E_NOT_SUPPORTED);
    int control = 0;
    ASSERT_EQ(mod.GetTxControl(control), KVAPI_OK);
    EXPECT_EQ(control, 1);
    EXPECT_TRUE(dev.m_dmaBuffers.empty());
    EXPECT_EQ(mod.Ring(), nullptr);
    int count = 5;
    // Writing without a ring fails and also sets the count to 0, replacing the 5 put there
    // beforehand.
    EXPECT_EQ(mod.Write(reinterpret_cast<const uint8_t*>("abc"), 3, &count), KVAPI_E_INTERNAL);
    EXPECT_EQ(count, 0);
}

TEST_F(Kvu742ModControlTest, WritePositionsWrapAtTheRingsEnd)
{
    ASSERT_EQ(m_mod->SetFifoSize(kFifo), KVAPI_OK);
    ASSERT_EQ(m_mod->SetTxControl(2, -1), KVAPI_OK);
    uint32_t* header = RingWords();
    // Positions run from 0 to n - 1. Free space is the distance from write to read position less
    // 4: with r = 100 and w = 50 that is 46, so 46 bytes fit and 47 do not.
    const uint32_t n = kFifo + 4;
    std::vector<uint8_t> data(64);
    // Byte i holds i + 1, so a value found in the ring tells which source byte landed there.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i + 1);
    const struct
    {
        const char* name;
        uint32_t r, w;
        int length;
        KVAPI_RESULT result;
        uint32_t wAfter;
    } cases[] = {
        {"exactly the free space", 100, 50, 46, KVAPI_OK, 96},
        {"one byte more", 100, 50, 47, KVAPI_E_BUF_TOO_LARGE, 50},
        {"split over the end", 10, uint32_t(kFifo), 8, KVAPI_OK, 4},
        {"ending at the end", 10, n - 16, 16, KVAPI_OK, 0},
        {"negative", 0, 0, -1, KVAPI_E_INVALID_ARG, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting both positions by hand puts the ring into the wanted state without streaming up
        // to it.
        header[0] = c.r;
        header[1] = c.w;
        // Starting from -1 shows that Write sets the count on refusal too.
        int count = -1;
        EXPECT_EQ(m_mod->Write(data.data(), c.length, &count), c.result);
        EXPECT_EQ(header[1], c.wAfter);
        EXPECT_EQ(count, c.result == KVAPI_OK ? c.length : 0);
    }
    const uint8_t* area = reinterpret_cast<const uint8_t*>(header) + 24;
    // The split write: 4 bytes at the end, 4 at the start.
    header[0] = 10;
    header[1] = kFifo;
    ASSERT_EQ(m_mod->Write(data.data(), 8, nullptr), KVAPI_OK);
    EXPECT_EQ(area[kFifo + 3], 4);
    EXPECT_EQ(area[0], 5);
    EXPECT_EQ(area[3], 8);
    int load = 0;
    ASSERT_EQ(m_mod->GetFifoLoad(load), KVAPI_OK);
    // The write position is now 4 and the read position 10, so the load is 4 - 10 + n = n - 6.
    EXPECT_EQ(load, int(n) - 6);
}

TEST_F(Kvu742ModControlTest, RandomStreamArrivesByteExactAcrossWraps)
{
    ASSERT_EQ(m_mod->Init('^'), KVAPI_OK);
    ASSERT_EQ(m_mod->SetFifoSize(kFifo), KVAPI_OK);
    ASSERT_EQ(m_mod->SetTxControl(3, -1), KVAPI_OK);
    // A fixed seed makes chunk sizes and data repeat from run to run.
    std::mt19937 random(2024);
    // Twelve ring sizes and an odd remainder force many wraps and an end that falls on no round
    // boundary.
    std::vector<uint8_t> stream(12 * kFifo + 12345);
    for (auto& b : stream)
        b = uint8_t(random());
    size_t sent = 0;
    int refusals = 0;
    while (sent < stream.size()) {
        const int chunk = int(std::min<size_t>(random() % 300000 + 1, stream.size() - sent));
        int count = 0;
        const KVAPI_RESULT r = m_mod->Write(stream.data() + sent, chunk, &count);
        // A refused write stores nothing, so the same stream position is tried again, with a new
        // chunk size, once the device has taken at least one byte.
        if (r == KVAPI_E_BUF_TOO_LARGE) {
            ++refusals;
            m_dev.ConsumeRing(0, random() % 400000 + 1);
            continue;
        }
        ASSERT_EQ(r, KVAPI_OK);
        ASSERT_EQ(count, chunk);
        sent += size_t(chunk);
        if (random() % 3 == 0)
            m_dev.ConsumeRing(0, random() % 400000);
    }
    // Drains what is still in the ring in steps of 1 MiB until the device finds nothing more.
    while (m_dev.ConsumeRing(0, 1 << 20) != 0) {
    }
    // Makes sure the run did meet a full ring; otherwise the retry path would not have been
    // tested.
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(m_dev.m_transmitted[0].size(), stream.size());
    EXPECT_TRUE(m_dev.m_transmitted[0] == stream);
}

TEST_F(Kvu742ModControlTest, BlockOperationsThroughTheControl)
{
    ASSERT_EQ(m_mod->Init('^'), KVAPI_OK);
    // Coefficients already written are not written again.
    const IndexedValue coefs[2] = {{0, 5}, {1, -5}};
    // The number of requests to the host stands in for register writes: it stays the same for
    // equal coefficients and grows when one of them changes.
    m_host.ClearRequests();
    ASSERT_EQ(m_mod->SetFirCoefs(coefs, 2), KVAPI_OK);
    const size_t once = m_host.Requests().size();
    ASSERT_EQ(m_mod->SetFirCoefs(coefs, 2), KVAPI_OK);
    EXPECT_EQ(m_host.Requests().size(), once);
    const IndexedValue other[2] = {{0, 5}, {1, -6}};
    ASSERT_EQ(m_mod->SetFirCoefs(other, 2), KVAPI_OK);
    EXPECT_GT(m_host.Requests().size(), once);

    // The first row leaves 10 - 4 - 3 = 3, written as 6 because the register counts in halves. The
    // second would be -2 and is held at 0.
    const struct
    {
        double level, b, c, attenuation;
    } levels[] = {{10, 4, 3, 3}, {5, 4, 3, 0}};
    for (const auto& l : levels) {
        ASSERT_EQ(m_mod->SetOutputLevel(l.level, l.b, l.c, 474.0), KVAPI_OK);
        EXPECT_EQ(m_dev.Register(0x404), uint32_t(2 * l.attenuation));
    }

    m_dev.SetWriteOneToClear(0x208, 1);
    m_dev.SetRegister(0x208, 1);
    int flags = 0, latched = 0;
    ASSERT_EQ(m_mod->GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched, 2);
    ASSERT_EQ(m_mod->ClearFlags(1), KVAPI_OK);  // all latched flags, the block's only with bit 1
    // With the source register at 0, a flag read afterwards could come from the latch alone.
    m_dev.SetRegister(0x208, 0);
    ASSERT_EQ(m_mod->GetFlags(flags, latched), KVAPI_OK);
    EXPECT_EQ(latched, 0);

    // Sample rate: 4.6 GHz / 24 / ratio / 4 in mode 2.
    m_dev.SetRegister(0x414, 46);
    ASSERT_EQ(m_mod->SetMode(2), KVAPI_OK);
    // The ratio here is about 1.597, from 191.67 MHz / 4 / 30 MHz, and the rate read back may
    // differ by its rounding.
    ASSERT_EQ(m_mod->SetSampleRate(&k30M), KVAPI_OK);
    KvFraction rate;
    ASSERT_EQ(m_mod->GetSampleRate(rate), KVAPI_OK);
    EXPECT_NEAR(rate.ToDouble(), 30000000.0, 1.0);

    ASSERT_EQ(m_mod->SetTestMode(0, 1), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(0x364) >> 1 & 3, 3u);
    EXPECT_EQ(m_mod->SetTestMode(0, 5), KVAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(m_mod->SetTestMode(0, 4), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(0x324), 5u);
    // This call sets bit 0 of 0x364, apart from bits 1 and 2, which the first test mode call
    // filled with 3.
    ASSERT_EQ(m_mod->SetTestMode(256, 1), KVAPI_OK);
    EXPECT_EQ(m_dev.Register(0x364) & 1, 1u);
}

TEST_F(Kvu742ModControlTest, SampleRateMustSuitTheModeWhileSendingOnTheHighVariant)
{
    m_dev.SetRegister(0x414, 46);
    ASSERT_EQ(m_mod->Init('^'), KVAPI_OK);
    ASSERT_EQ(m_mod->SetMode(3), KVAPI_OK);
    ASSERT_EQ(m_mod->SetFifoSize(kFifo), KVAPI_OK);
    ASSERT_EQ(m_mod->SetTxControl(3, -1), KVAPI_OK);
    // While sending, the mode cannot be changed to suit a new rate, so a rate too low for mode 3
    // is refused until the control is idle.
    EXPECT_EQ(m_mod->SetSampleRate(&k30M), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(m_mod->SetSampleRate(&k60M), KVAPI_OK);
    Kvu742ModControl low(m_ch.get());
    m_dev.SetRegister(0x1000024, 0);
    ASSERT_EQ(low.Init('_'), KVAPI_OK);
    ASSERT_EQ(low.SetMode(3), KVAPI_OK);
    ASSERT_EQ(low.SetFifoSize(kFifo), KVAPI_OK);
    ASSERT_EQ(low.SetTxControl(3, -1), KVAPI_OK);
    // The same rate, mode and control pass with '_', which shows that the check depends on the
    // variant.
    EXPECT_EQ(low.SetSampleRate(&k30M), KVAPI_OK);
}

TEST_F(Kvu742ModControlTest, SlotsWithoutUsbHardwareAnswerThroughTheInterface)
{
    ASSERT_EQ(m_mod->Init('^'), KVAPI_OK);
    IModControl& control = *m_mod;
    EXPECT_EQ(control.Reserved44(), KVAPI_E_NOT_IMPLEMENTED);
    EXPECT_EQ(control.Init(), KVAPI_E_NOT_SUPPORTED);  // the owner claims it with the variant
    EXPECT_EQ(control.ApplySfnDelay(0), KVAPI_E_NOT_SUPPORTED);
    EXPECT_TRUE(control.IsOutputOn());
    int bytes = 0;
    ASSERT_EQ(control.GetMaxFifoSize(bytes), KVAPI_OK);
    EXPECT_EQ(bytes, Kvu742ModControl::MaxFifoBytes);
}

} // namespace
} // namespace KvSim
