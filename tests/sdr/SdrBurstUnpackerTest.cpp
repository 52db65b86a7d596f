// The burst unpacker on a simulated receive stream: header checks and re-synchronisation,
// the ring's room, bursts that wrap around the DMA buffer, and the three packings.
#include <gtest/gtest.h>

#include <random>

#include "Bb2/KvBb2RxStream.h"
#include "Demod/SdrBurstUnpacker.h"
#include "Demod/SdrHostRing.h"
#include "bb2/Bb2DeviceFixture.h"
#include "support/SdrBurstPacking.h"

using namespace Kvapi;
using KvTest::SdrPackBurst;
using KvTest::SdrUnpacked;

namespace {

using SdrIq = std::vector<std::pair<uint32_t, uint32_t>>;

SdrIq SdrRandomIq(std::mt19937& rng, int n, int width)
{
    SdrIq iq(static_cast<size_t>(n));
    for (auto& [i, q] : iq) {
        const uint32_t a = rng();
        const uint32_t b = rng();
        i = a & ((1u << width) - 1);
        q = b & ((1u << width) - 1);
    }
    return iq;
}

// The two vectors must be different objects, because insert may not take its range from the vector
// it grows.
void SdrAppend(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

class SdrBurstUnpackerTest : public Bb2DeviceTest
{
protected:
    // The block and its stream have to be in the description before Attach, since the tests look
    // the stream up on the attached device by name and owner.
    SdrBurstUnpackerTest()
    {
        m_owner = m_desc.AddBlock("Port1", "IqBurstFifo");
        m_desc.AddStream(m_owner, "RxData", 1);
        m_device = Attach();
    }

    // The stream needs its buffer before it is switched on. The test of an idle stream makes the
    // first two calls itself and leaves out the third.
    void StartStream(int size)
    {
        ASSERT_EQ(m_stream.Init(*m_device, "RxData", m_owner), KVAPI_OK);
        ASSERT_EQ(m_stream.AllocBuffer(size), KVAPI_OK);
        ASSERT_EQ(m_stream.SetRxControl(1), KVAPI_OK);
    }

    // The ring works on memory that m_ringBytes owns. assign may move that memory, so the ring has
    // to be given the pointer again each time.
    void SetRing(int size)
    {
        m_ringBytes.assign(size_t(size), 0);
        m_ring.Reset(m_ringBytes.data(), size);
    }

    // StreamFill returns how much it took; a test that uses this helper has to leave room for the
    // whole block.
    void Produce(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(m_node.StreamFill(m_stream.Stream(), bytes.data(), bytes.size()), bytes.size());
    }

    // ASSERT macros cannot be used in a function that returns a value, hence EXPECT, and a start
    // value of -1 that no good load equals.
    int Load()
    {
        int load = -1;
        EXPECT_EQ(m_stream.GetFifoLoad(&load), KVAPI_OK);
        return load;
    }

    /// Takes everything the ring holds.
    std::vector<uint8_t> Drain()
    {
        std::vector<uint8_t> out;
        uint8_t* read = m_ring.m_Read.load();
        // Counts down from Used() instead of comparing pointers, and goes back to m_Base on
        // reaching m_End. The read pointer is stored once at the end, so the room is given back in
        // one step.
        for (int used = m_ring.Used(); used > 0; --used) {
            out.push_back(*read);
            if (++read == m_ring.m_End)
                read = m_ring.m_Base;
        }
        m_ring.m_Read.store(read);
        return out;
    }

    int m_owner = -1;
    std::unique_ptr<KvBb2Device> m_device;
    KvBb2RxStream m_stream;
    std::vector<uint8_t> m_ringBytes;
    SdrHostRing m_ring;
    SdrBurstUnpacker m_unpacker;
    // A fixed seed makes every run draw the same samples.
    std::mt19937 m_rng{71};
};

} // namespace

TEST_F(SdrBurstUnpackerTest, InitRefusesWidthsAndCountsTheFormatCannotCarry)
{
    StartStream(4096);
    SetRing(4096);
    const struct
    {
        int n;
        int width;
    } bad[] = {{8, 14}, {1, 10}, {2, 12}, {0, 16}, {-8, 16}, {65536, 16}, {8, 0}};
    // Width 14 and 0 are not packings. One pair at 10 bits is 20 bits and two pairs at 12 bits are
    // 48, neither a whole number of 32-bit words. 65536 does not fit a 16-bit count, and zero or
    // negative counts are refused as well.
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::Message() << c.n << " at " << c.width);
        EXPECT_EQ(m_unpacker.Init(&m_stream, &m_ring, c.n, c.width), KVAPI_E_INVALID_ARG);
        EXPECT_EQ(m_unpacker.Transfer(), KVAPI_E_NOT_INITIALIZED);
    }
    EXPECT_EQ(m_unpacker.Init(nullptr, &m_ring, 8, 16), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(m_unpacker.Init(&m_stream, &m_ring, 8, 10), KVAPI_OK);
    EXPECT_EQ(m_unpacker.Transfer(), KVAPI_OK);
    EXPECT_EQ(m_unpacker.Init(&m_stream, &m_ring, 8, 14), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(m_unpacker.Transfer(), KVAPI_E_NOT_INITIALIZED) << "a failed Init forgets the last";

    // A burst is a 16-byte header plus 2 * n * width / 8 bytes: 8192 pairs take 32768 bytes at 16
    // bits, 24576 at 12 and 20480 at 10.
    EXPECT_EQ(SdrBurstUnpacker::BurstBytes(8192, 16), 32784);
    EXPECT_EQ(SdrBurstUnpacker::BurstBytes(8192, 12), 24592);
    EXPECT_EQ(SdrBurstUnpacker::BurstBytes(8192, 10), 20496);
}

TEST_F(SdrBurstUnpackerTest, TwelveBitValuesLandInTheTopBits)
{
    StartStream(4096);
    SetRing(64);
    ASSERT_EQ(m_unpacker.Init(&m_stream, &m_ring, 4, 12), KVAPI_OK);
    // I0 = 0xABC, Q0 = 0x123, then 0x456, 0x789, ... written out by hand.
    const std::vector<uint8_t> burst = {
        0x65, 0x87, 0x9a, 0x78, 12, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x45, 0x23, 0xC1, 0xAB,   // 0xABC12345
        0x0F, 0xED, 0x89, 0x67,   // 0x6789ED0F
        0x01, 0x00, 0xF0, 0xFF};  // 0xFFF00001
    // Each word is stored lowest byte first, but its values are packed from the top bit down and
    // may straddle two words: the third value takes 0x45 from the first word and 0x6 from the
    // second.
    Produce(burst);
    ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
    const std::vector<uint8_t> out = Drain();
    ASSERT_EQ(out.size(), 16u);
    uint16_t v[8];
    std::memcpy(v, out.data(), sizeof v);
    const uint16_t want[8] = {0xABC0, 0x1230, 0x4560, 0x7890, 0xED00, 0xFFF0, 0xF000, 0x0010};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(v[k], want[k]) << k;
    EXPECT_EQ(Load(), 0);
}

TEST_F(SdrBurstUnpackerTest, OnlyBurstsOfItsOwnFormatArriveAndGarbageIsConsumed)
{
    for (int width : {16, 12, 10}) {
        SCOPED_TRACE(width);
        // Transfer takes no arguments and works on the stream and ring given to Init, so they must
        // outlive its use. The stream of one pass ends with that pass, and the next pass calls
        // Init again before Transfer.
        KvBb2RxStream fresh;
        ASSERT_EQ(fresh.Init(*m_device, "RxData", m_owner), KVAPI_OK);
        ASSERT_EQ(fresh.AllocBuffer(8192), KVAPI_OK);
        ASSERT_EQ(fresh.SetRxControl(1), KVAPI_OK);
        SetRing(8192);
        const int n = 16;
        ASSERT_EQ(m_unpacker.Init(&fresh, &m_ring, n, width), KVAPI_OK);

        const SdrIq a = SdrRandomIq(m_rng, n, width), b = SdrRandomIq(m_rng, n, width),
                    c = SdrRandomIq(m_rng, n, width);
        // Any packing other than the one under test: 12 when testing 16, otherwise 16.
        const int otherWidth = width == 16 ? 12 : 16;
        std::vector<uint8_t> bytes(8, 0x11);  // garbage in front
        SdrAppend(bytes, SdrPackBurst(a, width));
        SdrAppend(bytes, SdrPackBurst(c, width, otherWidth, n));  // another width
        SdrAppend(bytes, SdrPackBurst(c, width, width, n + 8));   // another n
        SdrAppend(bytes, {0x65, 0x87, 0x9a, 0x78});               // a lone sync word
        SdrAppend(bytes, SdrPackBurst(b, width));
        const std::vector<uint8_t> partial = SdrPackBurst(c, width);
        // The last word of the burst is held back. Its header is complete and matches, so the
        // unpacker has to wait for the rest and not skip it as garbage. At 16 bits that leaves 80
        // - 4 = 76 bytes.
        const int partialBytes = int(partial.size()) - 4;
        bytes.insert(bytes.end(), partial.begin(), partial.begin() + partialBytes);
        ASSERT_EQ(m_node.StreamFill(fresh.Stream(), bytes.data(), bytes.size()), bytes.size());

        ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
        std::vector<uint8_t> want = SdrUnpacked(a, width);
        SdrAppend(want, SdrUnpacked(b, width));
        EXPECT_EQ(Drain(), want);
        int load = -1;
        ASSERT_EQ(fresh.GetFifoLoad(&load), KVAPI_OK);
        EXPECT_EQ(load, partialBytes) << "the partial burst stays for the next pass";

        ASSERT_EQ(m_node.StreamFill(fresh.Stream(), partial.data() + partialBytes, 4), 4u);
        ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
        EXPECT_EQ(Drain(), SdrUnpacked(c, width));
        ASSERT_EQ(fresh.GetFifoLoad(&load), KVAPI_OK);
        EXPECT_EQ(load, 0);
    }
}

TEST_F(SdrBurstUnpackerTest, ARegionWithoutHeaderIsConsumedUpToItsLastBytes)
{
    StartStream(4096);
    SetRing(4096);
    ASSERT_EQ(m_unpacker.Init(&m_stream, &m_ring, 16, 16), KVAPI_OK);
    // The burst length is 16 + 64 = 80, so 86 bytes are produced: 21 whole words and 2 bytes over.
    // The words are consumed, and the 2 bytes stay because they may be the start of the next word.
    Produce(std::vector<uint8_t>(size_t(m_unpacker.BurstLength()) + 6, 0x33));
    ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
    EXPECT_EQ(Load(), 2);
    EXPECT_EQ(m_ring.Used(), 0);
}

TEST_F(SdrBurstUnpackerTest, MovesABurstOnlyWhenTheRingHasRoomForAllOfIt)
{
    StartStream(4096);
    const int n = 16;
    const SdrIq iq = SdrRandomIq(m_rng, n, 16);
    const std::vector<uint8_t> burst = SdrPackBurst(iq, 16);
    // The unpacked burst takes 4 * n = 64 bytes, and the ring holds Reserve bytes back. With spare
    // 0 it just fits; one byte less and the burst must stay in the stream untouched.
    for (int spare : {0, -1}) {
        SCOPED_TRACE(spare);
        SetRing(4 * n + SdrHostRing::Reserve + spare);
        ASSERT_EQ(m_unpacker.Init(&m_stream, &m_ring, n, 16), KVAPI_OK);
        Produce(burst);
        ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
        if (spare == 0) {
            EXPECT_EQ(Drain(), SdrUnpacked(iq, 16));
            EXPECT_EQ(Load(), 0);
        } else {
            EXPECT_EQ(m_ring.Used(), 0);
            EXPECT_EQ(Load(), int(burst.size())) << "nothing consumed";
            // Nobody took this burst, so the test consumes it itself and leaves the stream empty.
            ASSERT_EQ(m_stream.Advance(int(burst.size())), KVAPI_OK);
        }
    }
}

TEST_F(SdrBurstUnpackerTest, BurstsAcrossTheEndOfBothBuffersArriveWhole)
{
    // Bursts that do not divide the DMA buffer, a ring that does not divide the output:
    // both wrap many times, every burst at a different offset.
    for (int width : {16, 12, 10}) {
        SCOPED_TRACE(width);
        KvBb2RxStream fresh;
        ASSERT_EQ(fresh.Init(*m_device, "RxData", m_owner), KVAPI_OK);
        ASSERT_EQ(fresh.AllocBuffer(4096), KVAPI_OK);
        ASSERT_EQ(fresh.SetRxControl(1), KVAPI_OK);
        const int n = 24;
        // The ring has 312 bytes and a burst unpacks to 96, so at most three fit and the write
        // position shifts from lap to lap. Packed bursts are 112, 88 or 76 bytes long, and none of
        // these divides 4096.
        SetRing(3 * 4 * n + 4 + 20);
        ASSERT_EQ(m_unpacker.Init(&fresh, &m_ring, n, width), KVAPI_OK);

        std::vector<uint8_t> input, want;
        for (int k = 0; k < 300; ++k) {
            const SdrIq iq = SdrRandomIq(m_rng, n, width);
            SdrAppend(input, SdrPackBurst(iq, width));
            SdrAppend(want, SdrUnpacked(iq, width));
            // Garbage of 4 to 20 bytes, in whole words. The four bytes of each word are equal, so
            // it can never look like the sync word.
            if (k % 7 == 3)
                SdrAppend(input, std::vector<uint8_t>(size_t(4 * (k % 5) + 4), uint8_t(k)));
        }
        std::vector<uint8_t> got;
        size_t fed = 0;
        for (int round = 0; round < 10000 && got.size() < want.size(); ++round) {
            // Chunks run from 97 to 941 bytes and ignore word and burst boundaries, so headers and
            // payloads arrive in parts. StreamFill may take less than offered, so fed grows by
            // what it returns. The round limit ends the loop if output stops coming.
            const size_t chunk = std::min<size_t>(input.size() - fed, 97 + size_t(round % 5) * 211);
            fed += m_node.StreamFill(fresh.Stream(), input.data() + fed, chunk);
            ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
            SdrAppend(got, Drain());
        }
        // The last pass, k = 299, adds no garbage, so the input ends with a burst and the final
        // output can appear only after all of it was fed.
        EXPECT_EQ(fed, input.size());
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

TEST_F(SdrBurstUnpackerTest, AnIdleStreamHoldsNothing)
{
    ASSERT_EQ(m_stream.Init(*m_device, "RxData", m_owner), KVAPI_OK);
    ASSERT_EQ(m_stream.AllocBuffer(4096), KVAPI_OK);
    SetRing(4096);
    // The stream has a buffer but was never switched on. Transfer treats that as nothing to do,
    // not as an error.
    ASSERT_EQ(m_unpacker.Init(&m_stream, &m_ring, 16, 16), KVAPI_OK);
    EXPECT_EQ(m_unpacker.Transfer(), KVAPI_OK);
    EXPECT_EQ(m_ring.Used(), 0);
}

TEST_F(SdrBurstUnpackerTest, AHeaderSplitByTheBufferEndAfterGarbageIsKept)
{
    StartStream(4096);
    SetRing(4096);
    ASSERT_EQ(m_unpacker.Init(&m_stream, &m_ring, 16, 16), KVAPI_OK);
    // Moves the read position to 2000 within the 4096-byte buffer: 500 words, all consumed.
    Produce(std::vector<uint8_t>(2000, 0x44));
    ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
    ASSERT_EQ(Load(), 0);
    // Garbage up to the last four bytes of the DMA buffer, where the sync word lands; the
    // format word is already past the wrap.
    const SdrIq iq = SdrRandomIq(m_rng, 16, 16);
    // 2092 more bytes of garbage fill positions 2000 to 4091, so the sync word takes 4092 to 4095
    // and the format word starts at 0.
    std::vector<uint8_t> bytes(4096 - 4 - 2000, 0x44);
    SdrAppend(bytes, SdrPackBurst(iq, 16));
    Produce(bytes);
    ASSERT_EQ(m_unpacker.Transfer(), KVAPI_OK);
    EXPECT_EQ(Drain(), SdrUnpacked(iq, 16));
    EXPECT_EQ(Load(), 0);
}
