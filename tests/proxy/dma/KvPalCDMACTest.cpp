/*
 * Checks the receive and transmit access objects of the DMA controller against a simulated card:
 * ring allocation, offset arithmetic at the wrap, refused arguments, bad driver replies and the
 * run states. A typical test adds a path, allocates a ring, starts it and lets the stream limit
 * decide how far the card moves, then waits for the card's offset before it looks at the host
 * side. Results are checked from both ends, through the access object and through the card's own
 * record. Recorded driver requests show whether a refused call reached the driver.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DmaFixture.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Tx.h"
#include "support/FbCodes.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

constexpr uint32_t kCdmacCode = kvtest::FbCode::CDMAC;

// The flags of the mapping that holds the address, from the process's own map.
std::string VmFlagsAt(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long from = 0, to = 0;
        // Mapping headers start with two hexadecimal addresses joined by a dash; the attribute
        // lines after them do not parse that way. The end address is exclusive, so an address
        // equal to it belongs to a later mapping.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') != 5) {
            inside = at >= from && at < to;
            continue;
        }
        // The flags line follows its header, so the state kept from that header tells whose flags
        // these are. The space added at the end lets a search for " dc " match the last flag as
        // well.
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line.substr(8) + " ";
    }
    return "";
}

class KvPalCDMACTest : public DmaFixture
{
protected:
    /// A ring of 8192 bytes whose card keeps a 4-byte gap.
    template <class T>
    T* Ring(int port = 0)
    {
        SimCdmacConfig config;
        // The reserve is given in bits: 32 bits are 4 bytes, which leaves 8188 usable bytes of
        // 8192.
        config.m_reserveBits = 32;
        KvAf& af = AddDma(port, config);
        T* pal = nullptr;
        EXPECT_EQ(af.GetPal("", &pal), KVAPI_OK);
        EXPECT_EQ(pal->AllocateBuffer(8192), KVAPI_OK);
        return pal;
    }
    int CountCommands(int32_t command) const
    {
        int n = 0;
        for (const SimRequest& r : m_host.Requests()) {
            int32_t c;
            // The command number is taken from byte 16 of the recorded request, copied because the
            // byte buffer promises no alignment for an int32_t. The code is compared as well,
            // since other blocks may use the same number.
            std::memcpy(&c, r.m_in.data() + 16, 4);
            n += r.m_code == kCdmacCode && c == command;
        }
        return n;
    }
    /// The driver answers the next DMA-controller request with this word.
    void NextReplyWord(uint32_t word)
    {
        // The word is captured by value because the fault runs later, when this function has
        // returned. Replies shorter than 4 bytes are left as they are.
        m_host.AddFault(SimFault{.m_code = kCdmacCode, .m_mutateReply = [word](uint8_t* reply, size_t size) {
                                     if (size >= 4)
                                         std::memcpy(reply, &word, 4);
                                 }});
    }
};

} // namespace

// A request is rounded up to whole pages: 5000 bytes become two pages, 8192. The reserve of 4096
// bits is 512 bytes, so the FIFO size is 8192 - 512 = 7680.
TEST_F(KvPalCDMACTest, AllocatesWholePageMultiples)
{
    KvAf& af = AddDma(0);  // page multiple 1, reserve 4096 bits
    KvPalCDMAC_Rx* rx = nullptr;
    ASSERT_EQ(af.GetPal("", &rx), KVAPI_OK);
    EXPECT_EQ(rx->AllocateBuffer(0), KVAPI_E_INVALID_ARG);
    ASSERT_EQ(rx->AllocateBuffer(5000), KVAPI_OK);

    int size = 0, fifo = 0;
    uint8_t* buffer = nullptr;
    EXPECT_EQ(rx->GetBufferSize(&size), KVAPI_OK);
    EXPECT_EQ(rx->GetFifoSize(&fifo), KVAPI_OK);
    EXPECT_EQ(rx->GetBuffer(&buffer), KVAPI_OK);
    EXPECT_EQ(size, 8192);
    EXPECT_EQ(fifo, 7680);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);
    EXPECT_EQ(Card(0).RingAddress(), buffer);
    EXPECT_EQ(Card(0).RingSize(), 8192u);
    EXPECT_EQ(Card(0).Direction(), 0);
    // A child process must not share the pages the card writes into.
    EXPECT_NE(VmFlagsAt(buffer).find(" dc "), std::string::npos) << VmFlagsAt(buffer);

    // A second allocation is refused while a ring exists. Releasing takes the ring from the card,
    // may be repeated without an error, and makes a new allocation possible.
    EXPECT_EQ(rx->AllocateBuffer(4096), KVAPI_E_INIT_ERROR);
    EXPECT_EQ(rx->ReleaseBuffer(), KVAPI_OK);
    EXPECT_EQ(Card(0).RingAddress(), nullptr);
    EXPECT_EQ(rx->GetBufferSize(&size), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(rx->ReleaseBuffer(), KVAPI_OK);
    EXPECT_EQ(rx->AllocateBuffer(4096), KVAPI_OK);
}

// Runs the same 5000-byte allocation against different driver properties. The oversized reserve is
// 8192 * 8 + 8 bits, 8193 bytes, one more than the ring; a page multiple of 2 still gives 8192
// bytes.
TEST_F(KvPalCDMACTest, RefusesSizesTheDriverCannotMean)
{
    const struct
    {
        const char* what;
        int32_t pageMultiple;
        int32_t reserveBits;
        bool canReceive;
        KVAPI_RESULT want;
    } cases[] = {
        {"page multiple 0", 0, 4096, true, KVAPI_E_DEV_DRIVER},
        {"negative page multiple", -2, 4096, true, KVAPI_E_DEV_DRIVER},
        {"reserve larger than the ring", 1, 8192 * 8 + 8, true, KVAPI_E_DEV_DRIVER},
        {"negative reserve", 1, -8, true, KVAPI_E_DEV_DRIVER},
        {"cannot receive", 1, 4096, false, KVAPI_E_NOT_SUPPORTED},
        {"page multiple 2", 2, 4096, true, KVAPI_OK},
    };
    // Each case gets a port of its own, because the properties are fixed when the path is added.
    int port = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimCdmacConfig config;
        config.m_pageMultiple = c.pageMultiple;
        config.m_reserveBits = c.reserveBits;
        config.m_canReceive = c.canReceive;
        KvAf& af = AddDma(port, config);
        KvPalCDMAC_Rx* rx = nullptr;
        ASSERT_EQ(af.GetPal("", &rx), KVAPI_OK);
        EXPECT_EQ(rx->AllocateBuffer(5000), c.want);
        // A refused allocation must leave nothing behind: the card has no ring address, its ring
        // size is 0 and the access object hands out no buffer.
        EXPECT_EQ(Card(port).RingAddress() != nullptr, c.want == KVAPI_OK);
        uint8_t* buffer = nullptr;
        EXPECT_EQ(rx->GetBuffer(&buffer), c.want == KVAPI_OK ? KVAPI_OK : KVAPI_E_NOT_INITIALIZED);
        EXPECT_EQ(Card(port).RingSize(), c.want == KVAPI_OK ? 8192u : 0u);
        ++port;
    }
}

TEST_F(KvPalCDMACTest, ReadsAcrossTheWrap)
{
    KvPalCDMAC_Rx* rx = Ring<KvPalCDMAC_Rx>();
    SimCdmac& card = Card(0);
    // The card may fill 8188 bytes before the 4-byte gap stops it. Skipping them brings the host
    // to the same offset, so the ring is empty 4 bytes before its end.
    card.SetStreamLimit(8192 - 4);
    ASSERT_EQ(rx->SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(card.Mode(), 2);
    ASSERT_TRUE(WaitUntil([&] { return card.CardOffset() == 8192 - 4; }));
    EXPECT_EQ(rx->SkipData(8192 - 4), KVAPI_OK);

    // Eight more bytes: four fill the end of the ring and four its start, so the card's offset is
    // 8196 - 8192 = 4. The load is then 4 - 8188 + 8192 = 8, of which 4 lie before the wrap.
    card.SetStreamLimit(8192 + 4);
    ASSERT_TRUE(WaitUntil([&] { return card.CardOffset() == 4; }));
    int load = 0, contiguous = 0;
    uint8_t* at = rx->GetReadPtr(&load, &contiguous);
    uint8_t* buffer = nullptr;
    rx->GetBuffer(&buffer);
    EXPECT_EQ(at, buffer + 8192 - 4);
    EXPECT_EQ(load, 8);
    EXPECT_EQ(contiguous, 4);

    // Read refuses a destination that is not aligned to 4 bytes, which a plain byte array need not
    // be.
    alignas(4) uint8_t got[8];
    uint8_t want[8];
    SimStreamPattern(8192 - 4, want, 8);
    ASSERT_EQ(rx->Read(got, 8), KVAPI_OK);
    EXPECT_EQ(std::memcmp(got, want, 8), 0);
    int offset = -1;
    EXPECT_EQ(rx->GetReadOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 4);
    EXPECT_EQ(card.HostOffset(), 4u);
    EXPECT_EQ(card.Violations(), 0u);
}

TEST_F(KvPalCDMACTest, RefusedReadsMoveNothing)
{
    KvPalCDMAC_Rx* rx = Ring<KvPalCDMAC_Rx>();
    alignas(4) uint8_t dst[64];
    EXPECT_EQ(rx->Read(dst, 8), KVAPI_E_IDLE);
    Card(0).SetStreamLimit(64);
    ASSERT_EQ(rx->SetRxControl(1), KVAPI_OK);
    ASSERT_TRUE(WaitUntil([&] { return Card(0).CardOffset() == 64; }));

    // Drops the requests made during set-up, so the count of command 11 below covers the refused
    // calls alone.
    m_host.ClearRequests();
    // In turn: not a whole number of words, a misaligned destination, more than the 64 bytes
    // waiting, and negative sizes. Offset 8192 is one past the last byte of the ring and is
    // refused too.
    EXPECT_EQ(rx->Read(dst, 6), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(rx->Read(dst + 1, 8), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(rx->Read(dst, 68), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(rx->Read(dst, -4), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(rx->SkipData(-4), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(rx->SetReadOffset(8192), KVAPI_E_INVALID_ARG);
    EXPECT_EQ(CountCommands(11), 0) << "the read offset moved";
    int load = 0;
    EXPECT_EQ(rx->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 64);

    // Peeking copies the data without consuming it, so the load is 64 before and after.
    EXPECT_EQ(rx->PeekData(dst, 64), KVAPI_OK);
    EXPECT_EQ(rx->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 64);
}

TEST_F(KvPalCDMACTest, DriverOffsetsOutsideTheRingAreDriverErrors)
{
    KvPalCDMAC_Rx* rx = Ring<KvPalCDMAC_Rx>(0);
    Card(0).SetStreamLimit(0);
    ASSERT_EQ(rx->SetRxControl(1), KVAPI_OK);
    alignas(4) uint8_t dst[16];
    int load = -1;
    // 8192 is the first offset outside the ring. The output keeps its -1, so a failed call does
    // not pass on a load computed from a bad offset.
    NextReplyWord(8192);
    EXPECT_EQ(rx->GetFifoLoad(&load), KVAPI_E_DEV_DRIVER);
    EXPECT_EQ(load, -1);
    // As a signed word this is -16, so a check against the upper bound alone would let it through.
    NextReplyWord(0xFFFFFFF0u);
    EXPECT_EQ(rx->Read(dst, 16), KVAPI_E_DEV_DRIVER);
    // A pointer result has no room for an error code, so the same bad offset shows as null.
    NextReplyWord(8192);
    EXPECT_EQ(rx->GetReadPtr(&load), nullptr);

    KvPalCDMAC_Tx* tx = Ring<KvPalCDMAC_Tx>(1);
    ASSERT_EQ(tx->SetTxControl(3), KVAPI_OK);
    m_host.AddFault(SimFault{.m_code = kCdmacCode, .m_mutateReply = [](uint8_t* reply, size_t) {
                                 const uint32_t beyond = 8192;
                                 std::memcpy(reply, &beyond, 4);
                             }});
    // The write fails before anything is queued, which the unchanged write offset of 0 confirms.
    EXPECT_EQ(tx->Write(dst, 16), KVAPI_E_DEV_DRIVER);
    int offset = -1;
    EXPECT_EQ(tx->GetWriteOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 0);
}

TEST_F(KvPalCDMACTest, TransmitRingKeepsFourBytesFree)
{
    KvPalCDMAC_Tx* tx = Ring<KvPalCDMAC_Tx>();
    SimCdmac& card = Card(0);
    card.SetStreamLimit(0);  // the port takes nothing
    ASSERT_EQ(tx->SetTxControl(3), KVAPI_OK);

    std::vector<uint32_t> data(2048, 0xA5A5A5A5u);
    int free = -1, contiguous = -1;
    EXPECT_EQ(tx->GetFreeAndContiguous(&free, &contiguous), KVAPI_OK);
    EXPECT_EQ(free, 8188);  // the usable size: the ring less the reserve
    // A completely full ring would have equal read and write offsets and look empty. That is why
    // 8192 bytes are refused, 8188 fit, and after them not even one word does.
    EXPECT_EQ(tx->Write(data.data(), 8192), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(tx->Write(data.data(), 8192 - 4), KVAPI_OK);
    EXPECT_EQ(tx->Write(data.data(), 4), KVAPI_E_INVALID_SIZE);
    int load = 0;
    EXPECT_EQ(tx->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 8188);
    EXPECT_EQ(card.Violations(), 0u);
    EXPECT_EQ(card.TxMinGap(), 4u);

    // The card takes 1024 bytes; the writer may use exactly those.
    card.SetStreamLimit(1024);
    ASSERT_TRUE(WaitUntil([&] { return card.CardOffset() == 1024; }));
    // 8188 - 1024 = 7164 bytes are still queued, so 8192 - 7164 - 4 = 1024 can be written and 1028
    // cannot.
    EXPECT_EQ(tx->Write(data.data(), 1028), KVAPI_E_INVALID_SIZE);
    EXPECT_EQ(tx->Write(data.data(), 1024), KVAPI_OK);
    EXPECT_EQ(card.Violations(), 0u);
}

TEST_F(KvPalCDMACTest, QueueBeyondTheUsableSizeLeavesNothingFree)
{
    KvAf& af = AddDma(0);  // reserve 4096 bits: 7680 usable bytes of 8192
    KvPalCDMAC_Tx* tx = nullptr;
    ASSERT_EQ(af.GetPal("", &tx), KVAPI_OK);
    ASSERT_EQ(tx->AllocateBuffer(8192), KVAPI_OK);
    Card(0).SetStreamLimit(0);
    ASSERT_EQ(tx->SetTxControl(3), KVAPI_OK);
    std::vector<uint32_t> data(2047, 7);
    // Puts 508 bytes more in the queue than the usable size of 7680. The free space must then stop
    // at 0 instead of going to -508, and the reported load stops at 7680.
    ASSERT_EQ(tx->Write(data.data(), 8188), KVAPI_OK);  // Write keeps only the 4-byte gap

    int free = -1, contiguous = -1, load = -1;
    EXPECT_EQ(tx->GetFreeSpace(&free), KVAPI_OK);
    EXPECT_EQ(free, 0);
    EXPECT_NE(tx->GetWritePtr(&free, &contiguous), nullptr);
    EXPECT_EQ(contiguous, 0);
    EXPECT_EQ(tx->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 7680);
}

// Walks through the transmit states: 1 is idle, 2 hold and 3 send. Offsets and data calls are
// refused in idle, and the DMA mode can be changed in hold but not in send.
TEST_F(KvPalCDMACTest, TransmitStatesKeepOrResetTheRing)
{
    KvPalCDMAC_Tx* tx = Ring<KvPalCDMAC_Tx>();
    SimCdmac& card = Card(0);
    card.SetStreamLimit(0);
    m_host.ClearRequests();
    EXPECT_EQ(tx->CommitData(4), KVAPI_E_IDLE);
    EXPECT_EQ(tx->SetWriteOffset(0), KVAPI_E_IDLE);
    // In idle these calls are refused by the host alone, without a driver request.
    EXPECT_TRUE(m_host.Requests().empty());

    // Leaving idle resets the write offset; hold does not run the block.
    ASSERT_EQ(tx->SetTxControl(2), KVAPI_OK);
    EXPECT_EQ(CountCommands(13), 1);
    EXPECT_EQ(card.Mode(), 0);
    std::vector<uint32_t> data(64, 1);
    ASSERT_EQ(tx->Write(data.data(), 256), KVAPI_OK);
    EXPECT_EQ(tx->ClearFifo(), KVAPI_E_NOT_IDLE);

    // Send after hold resumes where the host was.
    m_host.ClearRequests();
    ASSERT_EQ(tx->SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(card.Mode(), 2);
    EXPECT_EQ(CountCommands(13), 0);
    // The 256 bytes written during hold are still accounted for, and no further write-offset
    // command was sent.
    int offset = 0;
    EXPECT_EQ(tx->GetWriteOffset(&offset), KVAPI_OK);
    EXPECT_EQ(offset, 256);
    EXPECT_EQ(tx->SetDmaMode(1), KVAPI_E_NOT_IDLE);

    // Send to hold sets the block idle and keeps the queued data.
    ASSERT_EQ(tx->SetTxControl(2), KVAPI_OK);
    EXPECT_EQ(card.Mode(), 0);
    EXPECT_EQ(card.HostOffset(), 256u);
    EXPECT_EQ(tx->SetDmaMode(1), KVAPI_OK);
    EXPECT_EQ(card.DmaMode(), 1);

    ASSERT_EQ(tx->SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(tx->GetWritePtr(), nullptr);
    EXPECT_EQ(tx->ClearFifo(), KVAPI_OK);
    EXPECT_EQ(tx->SetTxControl(4), KVAPI_E_INVALID_ARG);

    // Without a ring nothing leaves idle, and nothing is computed on a ring that is gone.
    ASSERT_EQ(tx->SetTxControl(3), KVAPI_OK);
    EXPECT_EQ(tx->ReleaseBuffer(), KVAPI_OK);
    EXPECT_EQ(tx->CommitData(4), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(tx->Write(data.data(), 4), KVAPI_E_NOT_INITIALIZED);
    // Releasing the ring does not change the state, so going back to idle must still work. From
    // idle, hold is then refused for want of a ring.
    EXPECT_EQ(tx->SetTxControl(1), KVAPI_OK);
    EXPECT_EQ(tx->SetTxControl(2), KVAPI_E_NOT_INITIALIZED);
}

TEST_F(KvPalCDMACTest, ReceiveStates)
{
    KvAf& af = AddDma(0);
    KvPalCDMAC_Rx* rx = nullptr;
    ASSERT_EQ(af.GetPal("", &rx), KVAPI_OK);
    // Receiving needs a ring, but asking for idle while already idle succeeds without one.
    EXPECT_EQ(rx->SetRxControl(1), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(rx->SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(rx->AllocateBuffer(4096), KVAPI_OK);

    int32_t a = -1, b = -1;
    KvDmaCounters counters;
    EXPECT_EQ(rx->GetStatus(&a, &b), KVAPI_OK);
    EXPECT_EQ(a, 0);
    // Counters and the read pointer are tied to the receiving state, while GetStatus also answers
    // in idle.
    EXPECT_EQ(rx->GetCounters(&counters), KVAPI_E_IDLE);
    EXPECT_EQ(rx->GetReadPtr(), nullptr);

    ASSERT_EQ(rx->SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(rx->ClearFifo(), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(rx->SetDmaMode(2), KVAPI_E_NOT_IDLE);
    EXPECT_EQ(rx->GetCounters(&counters), KVAPI_OK);
    EXPECT_EQ(rx->SetRxControl(2), KVAPI_E_INVALID_ARG);

    // A ring released while receiving: the data operations refuse instead of reading it.
    EXPECT_EQ(rx->ReleaseBuffer(), KVAPI_OK);
    alignas(4) uint8_t dst[8];
    EXPECT_EQ(rx->Read(dst, 8), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(rx->SkipData(8), KVAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(rx->GetReadPtr(), nullptr);
    // Idle can be reached without a ring, and the DMA mode is accepted again from there.
    EXPECT_EQ(rx->SetRxControl(0), KVAPI_OK);
    EXPECT_EQ(rx->SetDmaMode(2), KVAPI_OK);
}
