/*
 * Pushes 16 MiB through a 64 KiB host ring, once from the card and once to it, and compares the
 * data with a pattern computed from the stream position. Both tests add a DMA path, fetch its
 * access object, allocate the ring and start it, in that order. The loops then move chunks of
 * changing size and wait for the card when the ring runs empty or full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "DmaFixture.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

constexpr int kStream = 16 << 20;
// Transfer sizes that do not divide the ring, so the wrap falls anywhere.
constexpr int kChunks[] = {4, 1020, 4096, 12288, 65532, 20000};

class DmaRingTransferTest : public DmaFixture
{
protected:
    SimCdmacConfig SmallRing()
    {
        SimCdmacConfig config;
        config.m_fifoSize = 16 * 1024;
        return config;
    }
};

} // namespace

TEST_F(DmaRingTransferTest, ReceivedStreamArrivesIntact)
{
    KvAf& af = AddDma(0, SmallRing());
    KvPalCDMAC_Rx* rx = nullptr;
    ASSERT_EQ(af.GetPal("", &rx), KVAPI_OK);
    ASSERT_EQ(rx->AllocateBuffer(64 * 1024), KVAPI_OK);
    ASSERT_EQ(rx->SetRxControl(1), KVAPI_OK);

    std::vector<uint32_t> got(65536 / 4);
    std::vector<uint8_t> want(65536);
    int received = 0;
    int wraps = 0;
    size_t next = 0;
    while (received < kStream) {
        int load = 0;
        int contiguous = 0;
        if (rx->GetReadPtr(&load, &contiguous) == nullptr) {
            ADD_FAILURE() << "no read pointer while receiving";
            break;
        }
        // Read refuses sizes that are not whole words, so the clamped size is rounded down: chunk
        // 4096 with 1022 bytes waiting gives 1020.
        const int n = std::min({kChunks[next % std::size(kChunks)], load, kStream - received}) & ~3;
        if (n == 0) {
            ASSERT_TRUE(WaitUntil([&] { return rx->GetFifoLoad(&load) != KVAPI_OK || load > 0; }));
            continue;
        }
        // A read longer than the contiguous part continues at the start of the ring. The stream
        // makes 256 laps, so well over 100 of these are expected.
        wraps += n > contiguous;
        ASSERT_EQ(rx->Read(got.data(), n), KVAPI_OK);
        SimStreamPattern(uint64_t(received), want.data(), size_t(n));
        ASSERT_EQ(std::memcmp(got.data(), want.data(), size_t(n)), 0) << "at stream byte " << received;
        received += n;
        ++next;
    }
    EXPECT_EQ(received, kStream);
    EXPECT_GT(wraps, 100);
    EXPECT_EQ(Card(0).Violations(), 0u);
    EXPECT_EQ(rx->SetRxControl(0), KVAPI_OK);
}

TEST_F(DmaRingTransferTest, TransmitterNeverOverrunsTheCard)
{
    KvAf& af = AddDma(0, SmallRing());
    SimCdmac& card = Card(0);
    std::atomic<uint64_t> mismatches{0};
    std::atomic<uint64_t> taken{0};
    card.SetTxSink([&](uint64_t offset, uint8_t* bytes, size_t count) {
        std::vector<uint8_t> want(count);
        SimStreamPattern(offset, want.data(), count);
        if (std::memcmp(bytes, want.data(), count) != 0)
            ++mismatches;
        // Added after the comparison, so once the total reaches kStream the mismatches are
        // complete too.
        taken += count;
    });
    KvPalCDMAC_Tx* tx = nullptr;
    ASSERT_EQ(af.GetPal("", &tx), KVAPI_OK);
    ASSERT_EQ(tx->AllocateBuffer(64 * 1024), KVAPI_OK);
    ASSERT_EQ(tx->SetTxControl(3), KVAPI_OK);
    int usable = 0;
    ASSERT_EQ(tx->GetFifoSize(&usable), KVAPI_OK);

    std::vector<uint32_t> block(65536 / 4);
    int sent = 0;
    size_t next = 0;
    while (sent < kStream) {
        const int n = std::min(kChunks[next % std::size(kChunks)], kStream - sent);
        SimStreamPattern(uint64_t(sent), reinterpret_cast<uint8_t*>(block.data()), size_t(n));
        KVAPI_RESULT r;
        // There are six chunk sizes, so the parity is tied to them: Write gets 4, 4096 and 65532,
        // the write pointer 1020, 12288 and 20000.
        if (next % 2 == 0) {
            r = tx->Write(block.data(), n);
        } else {
            // Through the write pointer: as much as fits before the wrap, then commit.
            int free = 0, contiguous = 0;
            uint8_t* at = tx->GetWritePtr(&free, &contiguous);
            ASSERT_NE(at, nullptr);
            // Stays 4 bytes short of the contiguous room: 600 contiguous bytes take 596 of a
            // 1020-byte chunk.
            const int now = std::min(n, contiguous - 4) & ~3;
            if (now <= 0) {
                // No whole word fits before the wrap: waiting would not change that, so this
                // piece goes through Write, which wraps.
                r = tx->Write(block.data(), n);
            } else {
                std::memcpy(at, block.data(), size_t(now));
                r = tx->CommitData(now);
                if (r == KVAPI_OK) {
                    // Advances by what was committed, not by n; the next block is generated from
                    // the new position, so a shortened chunk leaves no hole.
                    sent += now;
                    ++next;
                    continue;
                }
            }
        }
        if (r == KVAPI_E_INVALID_SIZE) {  // not enough room yet: wait for the card
            int free = 0;
            // Free space never exceeds the usable size. For n = 65532 the wait would otherwise ask
            // for 65536 bytes and time out.
            const int enough = std::min(n + 4, usable);
            ASSERT_TRUE(WaitUntil([&] { return tx->GetFreeSpace(&free) != KVAPI_OK || free >= enough; }));
            continue;
        }
        ASSERT_EQ(r, KVAPI_OK);
        sent += n;
        ++next;
    }
    // A successful write has merely queued the data, so the totals are checked after the card has
    // taken the last byte.
    ASSERT_TRUE(WaitUntil([&] { return taken.load() == uint64_t(kStream); })) << taken.load();
    EXPECT_EQ(mismatches.load(), 0u);
    EXPECT_EQ(card.Violations(), 0u);
    EXPECT_GE(card.TxMinGap(), 4u);
    EXPECT_EQ(tx->SetTxControl(1), KVAPI_OK);
}
