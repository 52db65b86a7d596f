// Transmit and receive FIFOs looped back on one simulated card's network port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "AvFifoCardFixture.h"
#include "AvFifo/St2022.h"
#include "AvFifo/St2110Anc.h"
#include "AvFifo/St2110Audio.h"
#include "AvFifo/St2110Video.h"

using namespace Kvapi;
using namespace Kvapi::AvFifo;

namespace {

using namespace Kvapi::AvFifoTest;

// Returns what the command writes to its standard output, read until the pipe closes. The exit
// status is dropped, and a command that could not be started gives an empty string, so callers
// have to judge the text.
std::string AvRun(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

// Walks through the states a FIFO passes before it runs: detached, attached, configured, and with
// IP parameters. Each state refuses what belongs to a later one with its own message. No namespace
// is needed, because the one Start that gets past these checks meets a link that is down.
TEST_F(AvFifoCardTest, UsageRulesBeforeStart)
{
    TxFifo tx;
    RxFifo rx;
    KvDevice detached;
    const RawPars raw{0, 1000000};
    struct Case { const char* what; std::function<void()> op; const char* text; };
    const Case detachedCases[] = {
        {"tx attach", [&] { tx.Attach(&detached, 1); }, "TxFifo::Attach: Device object must be attached"},
        {"rx attach", [&] { rx.Attach(&detached, 1); }, "RxFifo::Attach: Device object must be attached"},
        {"tx configure", [&] { tx.Configure(raw); }, "TxFifo not attached"},
        {"rx ip", [&] { rx.SetIpPars(Group()); }, "RxFifo not attached"},
        {"tx start", [&] { tx.Start(); }, "TxFifo not attached"},
        {"rx video", [&] { rx.IsVideoPipe(); }, "RxFifo not attached"},
        {"tx video", [&] { tx.IsVideoPipe(); }, "TxFifo must be started before the pipe type is known"},
        {"tx pool", [&] { tx.GetFrameFromMemPool(10); }, "Configure the TxFifo before calling GetFrameFromMemPool"},
        {"tx write", [&] { tx.Write(nullptr); }, "TxFifo not started"},
        {"rx read", [&] { rx.Read(); }, "RxFifo is empty"},
        {"rx release", [&] { rx.ReleaseFrame(nullptr); }, "Configure the RxFifo before starting"},
        {"tx size", [&] { tx.SetSharedBufferSize(5000); },
         "SetSharedBufferSize(): Size must be a multiple of the page size (4096)"},
    };
    // AvMessage gives "(no error)" when nothing is thrown, so an operation that wrongly succeeds
    // also shows up as a difference in the text.
    for (const Case& c : detachedCases)
        EXPECT_EQ(AvMessage(c.op), c.text) << c.what;
    // What needs no attachment works without one.
    tx.SetMaxSize(2);
    // The receive side takes a size that is no multiple of 4096, while the transmit side refused
    // the same 5000 above.
    rx.SetSharedBufferSize(5000);
    tx.Clear();
    EXPECT_EQ(tx.GetMaxSize(), 2);
    EXPECT_EQ(rx.GetSharedBufferSize(), 5000);
    // Without a device the status is 4, the same code as for a disconnected cable, and nothing is
    // thrown.
    EXPECT_EQ(tx.GetLinkStatus(), 4);
    const RxFifoStats zero = rx.GetStatistics();
    EXPECT_EQ(zero.NumFramesDelivered + zero.NumBadPackets + zero.NumPipeResyncs, 0);

    tx.Attach(&m_Device, 1);
    rx.Attach(&m_Device, 1, 2);
    const Case attachedCases[] = {
        {"tx start", [&] { tx.Start(); }, "Configure the TxFifo before starting"},
        {"rx video", [&] { rx.IsVideoPipe(); }, "RxFifo must be started before the pipe type is known"},
        {"tx payload type", [&] { IpPars p = Group(); p.RtpPayloadType = 128; tx.SetIpPars(p); },
         "Invalid RtpPayloadType. Range: 0..127"},
        {"tx port", [&] { IpPars p = Group(); p.DstPort = -1; tx.SetIpPars(p); }, "Invalid Port. Range: 0..65535"},
        {"tx bad rate", [&] { tx.Configure(RawPars{0, 0}); }, "Invalid MaxRate: 0. Expected: > 0"},
    };
    for (const Case& c : attachedCases)
        EXPECT_EQ(AvMessage(c.op), c.text) << c.what;
    tx.Configure(raw);
    rx.Configure(raw);
    // Missing IP parameters are reported only once the FIFO is attached and configured, so this is
    // the last of the preconditions.
    EXPECT_EQ(AvMessage([&] { tx.Start(); }), "Set IP parameters before starting the TxFifo");
    EXPECT_EQ(AvMessage([&] { rx.Start(); }), "Set IP parameters before starting the RxFifo");
    RxFifo video;
    video.Attach(&m_Device, 1, 1);
    // A third Attach argument of 1 settles the pipe type at once. With the 2 used for rx above,
    // the same question was refused before the start.
    EXPECT_TRUE(video.IsVideoPipe());

    // A link that is down: Start answers false and the status says why.
    tx.SetIpPars(Group());
    m_Nw->SetLinkState(6);
    EXPECT_FALSE(tx.Start());
    EXPECT_EQ(tx.GetLinkStatus(), 4);
    EXPECT_TRUE(m_Nw->PipeIds().empty());
    m_Nw->SetLinkState(1);
    // The status follows the link when asked. It returns to 0 without another Start, so the failed
    // attempt has left nothing behind.
    EXPECT_EQ(tx.GetLinkStatus(), 0);
}

// Sends three frames, checks each Ethernet frame byte by byte, then feeds the same frames back as
// received records and compares the payloads. Both RTP settings run on one card, which grants a
// single raw transmit pipe, so the second pass can start only if the first gave its pipe back.
TEST_F(AvFifoCardTest, RawFramesLoopBackWithAndWithoutRtp)
{
    // Namespace() has already marked the test as skipped when it returns false, so all that is
    // left is to leave.
    if (!Namespace())
        return;
    for (const int noRtp : {0, 1}) {
        SCOPED_TRACE(noRtp);
        const RawPars raw{noRtp, 2000000};
        TxFifo tx;
        RxFifo rx;
        tx.Attach(&m_Device, 1);
        rx.Attach(&m_Device, 1);
        tx.Configure(raw);
        rx.Configure(raw);
        tx.SetIpPars(Group());
        rx.SetIpPars(Group());
        ASSERT_TRUE(tx.Start());
        ASSERT_TRUE(rx.Start());
        // The destination is a multicast group, so starting the receiver must also join it; Stop
        // has to undo that below.
        EXPECT_TRUE(rx.GetImpl().MulticastJoined());

        // The largest size depends on RTP: 1440 bytes plus its 12-byte header, or 1452 without it,
        // fill the same UDP payload. One byte covers the other end of the range.
        const int sizes[3] = {100, 1, noRtp ? 1452 : 1440};
        std::vector<std::vector<uint8_t>> payloads;
        for (int i = 0; i < 3; i++) {
            FrameImpl* f = tx.GetFrameFromMemPool(sizes[i]);
            for (int k = 0; k < sizes[i]; k++)
                f->GetBuffer()[k] = uint8_t(k * 7 + i);
            f->m_ValidBytes = sizes[i];
            f->m_RtpTimestamp = 0x11223344u + uint32_t(i);
            f->m_Time.Set(200, 1000000u * uint32_t(i + 1));
            // Copied before Write, because the FIFO owns the frame afterwards and may put it back
            // into its pool for reuse.
            payloads.emplace_back(f->GetBuffer(), f->GetBuffer() + sizes[i]);
            tx.Write(f);
        }
        const std::vector<KvSim::SimNwTxFrame> sent = Sent(3);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(tx.GetNumFramesSent(), 3);
        // The transmit pipe's number is expected as the SSRC in the RTP header, so it is looked up
        // while the pipe exists.
        const int32_t ssrc = PipeOfKind(kAvTxRawKind);
        for (size_t i = 0; i < 3; i++) {
            const std::vector<uint8_t>& e = sent[i].m_frame;
            // A multicast MAC is the fixed prefix 01:00:5E followed by the low 23 bits of the
            // group address.
            const uint8_t mac[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
            EXPECT_EQ(std::memcmp(e.data(), mac, 6), 0);
            EXPECT_EQ(AvGet16(e, 12), 0x0800);
            EXPECT_EQ(e[22], 5);  // TTL
            // Group() does not set Tos, so this is the default that IpPars brings along.
            EXPECT_EQ(e[15], 136);
            const uint8_t src[4] = {10, 77, 0, 1};
            EXPECT_EQ(std::memcmp(&e[26], src, 4), 0);
            EXPECT_EQ(AvGet16(e, 36), 5000);
            const size_t rtp = noRtp ? 0 : 12;
            // The UDP length includes its own 8 bytes: 8 + 12 + 100 = 120 for the first frame with
            // RTP.
            EXPECT_EQ(AvGet16(e, 38), 8 + rtp + size_t(sizes[i]));
            // Transmit time: the frame's, less the lead.
            EXPECT_EQ(sent[i].m_seconds, 200u);
            // The card is told to send 14800 ns ahead of the frame's time: the first frame, set to
            // 1000000 ns, goes out at 985200.
            EXPECT_EQ(sent[i].m_nanoseconds, 1000000u * uint32_t(i + 1) - 14800u);
            if (!noRtp) {
                EXPECT_EQ(e[42], 0x80);
                EXPECT_EQ(e[43], 98);
                // Sequence numbers count from 0 after every Start.
                EXPECT_EQ(AvGet16(e, 44), uint16_t(i));
                EXPECT_EQ(AvGet16(e, 46) << 16 | AvGet16(e, 48), int32_t(0x11223344 + i));
                EXPECT_EQ(uint32_t(AvGet16(e, 50) << 16 | AvGet16(e, 52)), uint32_t(ssrc));
            }
            // The payload begins after 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP, which make
            // 42, plus the RTP header if there is one.
            EXPECT_EQ(std::vector<uint8_t>(e.begin() + 42 + long(rtp), e.end()), payloads[i]);
        }
        // The records are stamped with 300 s while the frames were sent at 200 s, so the check
        // below proves that a received frame's time comes from the record.
        for (size_t i = 0; i < 3; i++)
            ASSERT_NO_FATAL_FAILURE(Receive(AvRecordOf(sent[i].m_frame, 300, uint32_t(i))));
        for (size_t i = 0; i < 3; i++) {
            FrameImpl* f = ReadOne(rx);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(f->GetBuffer(), f->GetBuffer() + f->m_ValidBytes), payloads[i]);
            EXPECT_EQ(f->m_Time.m_seconds, 300u);
            // Without an RTP header there is no timestamp to carry over, so the field is not
            // checked.
            if (!noRtp) {
                EXPECT_EQ(f->m_RtpTimestamp, 0x11223344u + i);
            }
            rx.ReleaseFrame(f);
        }
        EXPECT_EQ(rx.GetStatistics().NumFramesDelivered, 3);
        const auto t0 = std::chrono::steady_clock::now();
        rx.Stop();
        tx.Stop();
        // Stopping both FIFOs has to take less than 1.5 s in total, even though the receiver has
        // nothing left to read.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
        EXPECT_FALSE(rx.GetImpl().MulticastJoined());
        EXPECT_TRUE(m_Nw->PipeIds().empty());
    }
}

TEST_F(AvFifoCardTest, StartedRulesAndFailuresReleaseThePipe)
{
    if (!Namespace())
        return;
    const RawPars raw{0, 1000000};
    TxFifo tx;
    tx.Attach(&m_Device, 1);
    tx.Configure(raw);
    tx.SetIpPars(Group());
    ASSERT_TRUE(tx.Start());
    // The pipe type was left open at Attach and is known now that the FIFO has started as a raw
    // one.
    EXPECT_FALSE(tx.IsVideoPipe());

    // Only one transmit pipe of this kind: the second FIFO finds none, and takes it once
    // the first lets go.
    TxFifo other;
    other.Attach(&m_Device, 1);
    other.Configure(raw);
    other.SetIpPars(Group());
    // The refused FIFO must remain stopped but keep its settings, since it is started again below
    // without being configured anew.
    EXPECT_EQ(AvMessage([&] { other.Start(); }), "The requested hardware pipe is not available");
    EXPECT_FALSE(other.IsStarted());

    // A configuration operation on a started FIFO stops it first.
    EXPECT_EQ(AvMessage([&] { tx.Configure(raw); }), "Configure() not allowed: TxFifo already started");
    // The refused Configure has stopped tx and released its pipe, which is why other can start on
    // the next line.
    EXPECT_FALSE(tx.IsStarted());
    EXPECT_TRUE(other.Start());
    other.Stop();

    // Configuration and IP parameters outlive a stop, so the FIFO starts again without being set
    // up once more.
    ASSERT_TRUE(tx.Start());
    tx.Stop();
    tx.SetMaxSize(0);
    ASSERT_TRUE(tx.Start());
    FrameImpl* f = tx.GetFrameFromMemPool(10);
    // With a maximum of 0 the first Write already overflows, so the message does not depend on how
    // quickly the queue is emptied.
    EXPECT_EQ(AvMessage([&] { tx.Write(f); }), "TxFifo overflow");

    // The card reports an invalid transmit time.
    m_Nw->SetPipeStatus(PipeOfKind(kAvTxRawKind), 2, 0, 0x100);
    // Asking for the link status also reads the pipe's state. The reported error becomes a
    // SchedulingError, and the FIFO is stopped and its pipe released before the exception reaches
    // the caller.
    EXPECT_THROW(tx.GetLinkStatus(), SchedulingError);
    EXPECT_FALSE(tx.IsStarted());
    EXPECT_TRUE(m_Nw->PipeIds().empty());

    // A started FIFO that goes away stops first.
    {
        // The receiver is never stopped explicitly: leaving this scope must release its pipe
        // through the destructor alone.
        RxFifo rx;
        rx.Attach(&m_Device, 1);
        rx.Configure(raw);
        rx.SetIpPars(Group());
        ASSERT_TRUE(rx.Start());
        EXPECT_FALSE(m_Nw->PipeIds().empty());
    }
    EXPECT_TRUE(m_Nw->PipeIds().empty());
}

TEST_F(AvFifoCardTest, ReceiveChecksItsSourceFilters)
{
    if (!Namespace())
        return;
    RxFifo rx;
    rx.Attach(&m_Device, 1);
    rx.Configure(RawPars{0, 1000000});
    IpPars p = Group();
    // Four default filters are one more than the limit, and the count is what is complained about.
    // With two filters, changing one address byte of the second is enough to break the rule that
    // they name the same source.
    p.SrcFilters.resize(4);
    rx.SetIpPars(p);
    EXPECT_EQ(AvMessage([&] { rx.Start(); }),
              "Too much source filters specified. The maximum number of source filters is 3");
    EXPECT_TRUE(m_Nw->PipeIds().empty());
    p.SrcFilters.resize(2);
    p.SrcFilters[1].Ip[0] = 10;
    rx.SetIpPars(p);
    EXPECT_EQ(AvMessage([&] { rx.Start(); }), "All source filter addresses must be identical");
    // Neither refusal may leave a pipe behind, and the same FIFO has to start once its filters are
    // corrected.
    EXPECT_TRUE(m_Nw->PipeIds().empty());

    // One source with a port and one with any port: the filter has the one port.
    p.SrcFilters[0].Ip[0] = 10;
    p.SrcFilters[0].Port = 6000;
    rx.SetIpPars(p);
    ASSERT_TRUE(rx.Start());
    KvSim::SimNwPipe pipe;
    ASSERT_TRUE(m_Nw->GetPipe(PipeOfKind(kAvRxRawKind), &pipe));
    EXPECT_EQ(pipe.m_ipPars.size(), 56u);
}

// Drives the reader around a ring of one page with records whose positions are known in advance:
// first some that end exactly at the ring's end, then one that wraps, then one with a damaged
// start and one with a wrong UDP length. Each record is read before the next is placed, so the
// offsets depend only on the record sizes.
TEST_F(AvFifoCardTest, ReaderWrapsFitsAndResynchronises)
{
    if (!Namespace())
        return;
    RxFifo rx;
    rx.Attach(&m_Device, 1, 0, 1);
    // RTP is off, so the payload follows the UDP header directly and can be compared as a whole.
    rx.Configure(RawPars{1, 1000000});
    rx.SetSharedBufferSize(4096);
    rx.SetMaxSize(16);
    rx.SetIpPars(Group());
    ASSERT_TRUE(rx.Start());
    KvSim::SimNwPipe pipe;
    ASSERT_TRUE(m_Nw->GetPipe(PipeOfKind(kAvRxRawKind), &pipe));
    ASSERT_EQ(pipe.m_ringSize, 4096u);
    int index = 0;
    // Records of payload bytes that name their index.
    auto record = [&](size_t payload) {
        KvSim::SimDatagram d;
        // The payload is filled with the record's number, which tells expectFrame that it got the
        // right record and not merely one of the right size.
        d.m_payload.assign(payload, uint8_t(index));
        d.m_seconds = 1;
        d.m_nanoseconds = uint32_t(index);
        index++;
        return KvSim::SimNwRxRecord(d);
    };
    // A failed assertion in here leaves only the lambda, so the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    auto expectFrame = [&](int which, size_t payload) {
        FrameImpl* f = ReadOne(rx);
        ASSERT_NE(f, nullptr) << which;
        EXPECT_EQ(f->m_ValidBytes, int(payload)) << which;
        EXPECT_EQ(std::vector<uint8_t>(f->GetBuffer(), f->GetBuffer() + f->m_ValidBytes),
                  std::vector<uint8_t>(payload, uint8_t(which)))
            << which;
        rx.ReleaseFrame(f);
    };
    // 1024-byte records (payload 1024 - 18 - 42 - 4) fit the ring exactly: the fourth
    // ends at its end and the fifth starts at its start.
    const size_t fits = 1024 - 18 - 42 - 4;
    ASSERT_EQ(record(fits).size(), 1024u);
    // The size check above has used up number 0, so counting starts over to match the loop.
    index = 0;
    for (int i = 0; i < 5; i++) {
        ASSERT_NO_FATAL_FAILURE(Receive(record(fits)));
        ASSERT_NO_FATAL_FAILURE(expectFrame(i, fits));
    }
    // 1360-byte records from offset 1024: the third wraps around the end.
    const size_t wraps = 1360 - 18 - 42 - 4;
    // The records start at 1024, 2384 and 3744. The third has 352 bytes before the ring's end and
    // 1008 at its beginning, and the fourth follows from 1008.
    for (int i = 5; i < 9; i++) {
        ASSERT_NO_FATAL_FAILURE(Receive(record(wraps)));
        ASSERT_NO_FATAL_FAILURE(expectFrame(i, wraps));
    }
    // A record with a bad start: the reader moves to the card's write offset.
    std::vector<uint8_t> bad = record(100);
    // Clearing the first byte damages the marker by which the reader recognises a record. This
    // record was number 9, so the next good one is number 10.
    bad[0] = 0;
    ASSERT_NO_FATAL_FAILURE(Receive(bad));
    // The jump must be over before another record arrives: the reader goes to the card's write
    // offset and would pass over a record that had already been placed.
    EXPECT_TRUE(AvWaitFor([&] { return rx.GetStatistics().NumPipeResyncs == 1; }));
    ASSERT_NO_FATAL_FAILURE(Receive(record(100)));
    ASSERT_NO_FATAL_FAILURE(expectFrame(10, 100));
    // A short packet is counted, not delivered.
    KvSim::SimDatagram tiny;
    std::vector<uint8_t> shortRecord = KvSim::SimNwRxRecord(tiny);
    // The low byte of the UDP length, which lies 5 bytes into the UDP header after 14 bytes of
    // Ethernet and 20 of IPv4.
    shortRecord[KvWire::NwRecordHeaderBytes + 14 + 20 + 5] = 200;  // UDP length beyond the packet
    ASSERT_NO_FATAL_FAILURE(Receive(shortRecord));
    EXPECT_TRUE(AvWaitFor([&] { return rx.GetStatistics().NumBadPackets == 1; }));
    // Records 0 to 8 and 10 make ten; the damaged one and the short one are not among them.
    EXPECT_EQ(rx.GetStatistics().NumFramesDelivered, 10);
    EXPECT_EQ(rx.GetLinkStatus(), 0);
}

// In both modes a frame that finds the queue full is refused and counted. Only mode 1 also raises
// an OverflowError from GetLinkStatus, and raising it clears the condition.
TEST_F(AvFifoCardTest, OverflowIsReportedOnceInModeOne)
{
    if (!Namespace())
        return;
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        RxFifo rx;
        rx.Attach(&m_Device, 1, 0, mode);
        rx.Configure(RawPars{1, 1000000});
        // Room for one frame: the first record fills the queue and the second must be refused, as
        // nothing is read in between.
        rx.SetMaxSize(1);
        rx.SetIpPars(Group());
        ASSERT_TRUE(rx.Start());
        KvSim::SimDatagram d;
        d.m_payload.assign(20, 1);
        ASSERT_NO_FATAL_FAILURE(Receive(KvSim::SimNwRxRecord(d)));
        ASSERT_NO_FATAL_FAILURE(Receive(KvSim::SimNwRxRecord(d)));
        EXPECT_TRUE(AvWaitFor([&] { return rx.GetStatistics().NumFramesRefused == 1; }));
        EXPECT_EQ(rx.GetLoad(), 1);
        if (mode == 1) {
            EXPECT_THROW(rx.GetLinkStatus(), OverflowError);
        }
        // In mode 1 this is the second call after a single overflow, so it must no longer throw.
        EXPECT_EQ(rx.GetLinkStatus(), 0);
        rx.Stop();
        rx.Detach();
    }
}

// What a receive data format makes of a frame sent in 8-bit or 10-bit host packing.
std::vector<uint8_t> AvVideoExpected(const std::vector<uint8_t>& sent, bool tenBit, int format, int32_t capacity)
{
    std::vector<uint8_t> out;
    if (!tenBit && format == 4) {
        // The planes are placed by the buffer's capacity, not by the bytes sent, so a buffer
        // larger than the frame has gaps between them, which are expected to be zero. Of every 4
        // bytes, the second and fourth go to the first plane, the first to the plane at 2q and the
        // third to the one at 3q.
        const size_t q = size_t(capacity) / 4;
        out.assign(size_t(capacity), 0);
        for (size_t g = 0; g * 4 < sent.size(); g++) {
            out[2 * g] = sent[4 * g + 1];
            out[2 * g + 1] = sent[4 * g + 3];
            out[2 * q + g] = sent[4 * g];
            out[3 * q + g] = sent[4 * g + 2];
        }
        return out;
    }
    // 8-bit frames in the other formats, and 10-bit frames in format 2, come back in the packing
    // they were sent in.
    if (!tenBit || format == 2)
        return sent;
    for (size_t g = 0; g + 5 <= sent.size(); g += 5) {
        // Five bytes, read as a little-endian 40-bit number, hold four 10-bit samples with the
        // first in the lowest bits.
        uint64_t v = 0;
        for (int i = 0; i < 5; i++)
            v |= uint64_t(sent[g + size_t(i)]) << (8 * i);
        const uint32_t s[4] = {uint32_t(v) & 0x3FF, uint32_t(v >> 10) & 0x3FF, uint32_t(v >> 20) & 0x3FF,
                               uint32_t(v >> 30) & 0x3FF};
        if (format == 3) {
            // Format 3 drops the two lowest bits of each sample, so five bytes become four: 0x3FF
            // turns into 0xFF.
            for (const uint32_t x : s)
                out.push_back(uint8_t(x >> 2));
            continue;
        }
        // The remaining case reverses the order: the first sample takes the highest bits and the
        // highest byte comes first. A first sample of 0x3FF followed by zeros is FF 03 00 00 00 in
        // the source and FF C0 00 00 00 here.
        const uint64_t w = uint64_t(s[0]) << 30 | uint64_t(s[1]) << 20 | uint64_t(s[2]) << 10 | s[3];
        for (int i = 4; i >= 0; i--)
            out.push_back(uint8_t(w >> (8 * i)));
    }
    return out;
}

// Sends a few frames per case, checks the timing and RTP fields of every packet, and feeds the
// packets to a receiver that may convert the pixels. AvVideoExpected works out separately what
// that conversion should give.
TEST_F(AvFifoCardTest, VideoLoopsBackInEveryFormat)
{
    if (!Namespace())
        return;
    struct Case
    {
        const char* name;
        int frameFormat, width, rows, scan, rxFormat;
        bool oneRow;
        int packing, sender;
    };
    const Case cases[] = {
        {"8-bit as sent", 0, 96, 12, 0, 0, false, 0, 0},
        {"10-bit to host", 1, 96, 12, 0, 2, false, 0, 0},
        {"10-bit as sent", 1, 96, 12, 0, 1, false, 0, 0},
        {"10-bit to 8-bit", 1, 96, 12, 0, 3, false, 0, 0},
        {"8-bit planes", 0, 96, 12, 0, 4, false, 0, 0},
        {"row per packet, gapped", 0, 720, 8, 0, 0, true, 0, 1},
        {"fields, block packing", 0, 720, 9, 1, 0, false, 1, 0},
        {"segments, 10-bit", 1, 720, 9, 2, 2, false, 0, 0},
        {"576 rows, 10-bit", 1, 720, 576, 0, 2, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoTxFmtPars f;
        f.FrameFormat = c.frameFormat;
        f.Width = c.width;
        f.NumRows = c.rows;
        f.Rate = {50, 1};
        f.ScanType = c.scan;
        f.OneRowPerPacket = c.oneRow;
        f.PackingMode = c.packing;
        f.SenderType = c.sender;
        TxFifo tx;
        RxFifo rx;
        tx.Attach(&m_Device, 1);
        rx.Attach(&m_Device, 1);
        tx.Configure(f);
        rx.Configure(VideoRxPars{c.rxFormat});
        tx.SetIpPars(Group());
        rx.SetIpPars(Group());
        ASSERT_TRUE(tx.Start());
        ASSERT_TRUE(rx.Start());
        EXPECT_TRUE(tx.IsVideoPipe());
        EXPECT_TRUE(rx.IsVideoPipe());
        // The pacing figures are known only to the video interface behind the FIFO, so the test
        // takes them from there to compute the expected send times.
        auto* video = dynamic_cast<St2110::VideoTx*>(tx.GetImpl().Interface());
        ASSERT_NE(video, nullptr);

        const bool halves = c.scan != 0;
        // Two pixels take 5 bytes in 10-bit and 4 bytes in 8-bit: a row of 720 pixels is 1800 or
        // 1440 bytes.
        const int rowBytes = c.frameFormat == 1 ? c.width * 5 / 2 : c.width * 2;
        const int count = halves ? 4 : 3;
        std::vector<std::vector<uint8_t>> sources;
        for (int i = 0; i < count; i++) {
            // Fields and segments are written as separate frames. With an odd row count the first
            // half has the extra row: 9 rows become 5 and 4.
            const int rows = !halves ? c.rows : i % 2 == 0 ? (c.rows + 1) / 2 : c.rows / 2;
            FrameImpl* fr = tx.GetFrameFromMemPool(rows * rowBytes);
            // k * 13 alone repeats every 256 bytes. The k / 251 term breaks that period, so data
            // that ends up in the wrong place is noticed.
            for (int k = 0; k < rows * rowBytes; k++)
                fr->GetBuffer()[k] = uint8_t(k * 13 + i * 5 + k / 251);
            fr->m_ValidBytes = rows * rowBytes;
            fr->m_FieldFlag = halves ? i % 2 : 0;
            fr->m_RtpTimestamp = 1000u * uint32_t(i + 1);
            fr->m_Time.Set(50, 20000000u * uint32_t(i + 1));
            sources.emplace_back(fr->GetBuffer(), fr->GetBuffer() + rows * rowBytes);
            tx.Write(fr);
        }
        // The packets are taken from the card while waiting, because a ring that is never emptied
        // could keep the later frames from being sent.
        const std::vector<KvSim::SimNwTxFrame> sent = SendAll(tx, count, kAvTxVideoKind);
        ASSERT_FALSE(sent.empty());
        // Packets of a frame: paced from the frame time, the last one marked.
        const int64_t trs = video->TrsPs();
        const int32_t rxPipe = PipeOfKind(kAvRxVideoKind);
        size_t k = 0;
        int frameIndex = 0;
        for (size_t n = 0; n < sent.size(); n++, k++) {
            const std::vector<uint8_t>& e = sent[n].m_frame;
            const uint64_t at = uint64_t(sent[n].m_seconds) * 1000000000ull + sent[n].m_nanoseconds;
            // The expected time is the frame's own, 50 s plus 20 ms per frame, then the
            // interface's offset, then k packet intervals, less the lead of 14800 ns. The interval
            // is in picoseconds and is divided only after the multiplication, so no rounding error
            // builds up across a frame.
            const uint64_t expect = 50000000000ull + 20000000ull * uint64_t(frameIndex + 1) +
                                    uint64_t(video->TrOffset()) + k * uint64_t(trs) / 1000 - 14800;
            EXPECT_EQ(at, expect) << n;
            const uint32_t ts = uint32_t(AvGet16(e, 46)) << 16 | AvGet16(e, 48);
            // The two segments of a frame share the first one's timestamp: frame 1 is expected to
            // carry 1000 although 2000 was set. Fields, in contrast, keep their own.
            const uint32_t wantTs = c.scan == 2 && frameIndex % 2 == 1 ? 1000u * uint32_t(frameIndex)
                                                                       : 1000u * uint32_t(frameIndex + 1);
            EXPECT_EQ(ts, wantTs) << n;
            // The sequence number runs on across frame boundaries, so it is compared with n and
            // not with k.
            EXPECT_EQ(AvGet16(e, 44), uint16_t(n));
            if ((e[43] & 0x80) != 0) {
                frameIndex++;
                // The marker ends a frame. The loop increment that follows turns this value into 0
                // for the next frame's first packet.
                k = size_t(-1);
            }
            ASSERT_NO_FATAL_FAILURE(ReceiveOn(rxPipe, AvRecordOf(e, 60, uint32_t(n))));
        }
        EXPECT_EQ(frameIndex, count);
        // The first frame teaches the receiver the geometry.
        for (int i = 1; i < count; i++) {
            // Reading starts at source 1, as the frame used to learn the geometry is not
            // delivered. That is also why the statistics below expect one frame fewer than were
            // sent.
            FrameImpl* got = ReadOne(rx);
            ASSERT_NE(got, nullptr) << i;
            const std::vector<uint8_t> want = AvVideoExpected(sources[size_t(i)], c.frameFormat == 1, c.rxFormat,
                                                              got->GetBufferSize());
            // Planar output is spread over the whole buffer, so all of it is compared; the other
            // formats are compared up to the valid bytes.
            const size_t n = c.rxFormat == 4 ? size_t(got->GetBufferSize()) : size_t(got->m_ValidBytes);
            EXPECT_EQ(std::vector<uint8_t>(got->GetBuffer(), got->GetBuffer() + n), want) << i;
            EXPECT_EQ(got->m_FieldFlag, halves ? i % 2 : 0);
            const int rows = !halves ? c.rows : i % 2 == 0 ? (c.rows + 1) / 2 : c.rows / 2;
            EXPECT_EQ(got->GetNumRows(), rows);
            rx.ReleaseFrame(got);
        }
        const RxFifoStats st = rx.GetStatistics();
        EXPECT_EQ(st.NumFramesDelivered, count - 1);
        // The frame spent on learning must not show up as an error, an incomplete frame or a gap
        // either.
        EXPECT_EQ(st.NumBadPackets + st.NumFramesFormatError + st.NumFramesIncomplete + st.NumSeqGaps, 0);
    }
}

TEST_F(AvFifoCardTest, AWrongFrameSizeIsRefusedAndCounted)
{
    if (!Namespace())
        return;
    VideoTxFmtPars f;
    f.Width = 96;
    f.NumRows = 4;
    f.Rate = {25, 1};
    TxFifo tx;
    tx.Attach(&m_Device, 1);
    tx.Configure(f);
    tx.SetIpPars(Group());
    ASSERT_TRUE(tx.Start());
    // 100 bytes cannot be four rows of 96 pixels, so the frame has to be refused when the FIFO
    // comes to send it; Write itself accepts it.
    FrameImpl* fr = tx.GetFrameFromMemPool(100);
    fr->m_ValidBytes = 100;
    tx.Write(fr);
    ASSERT_TRUE(AvWaitFor([&] { return tx.GetImpl().FramesRefused() == 1; }));
    EXPECT_EQ(tx.GetNumFramesSent(), 0);
    EXPECT_TRUE(m_Nw->ConsumeFrames(PipeOfKind(kAvTxVideoKind), 1u << 20).empty());
    // The refused frame is back in the pool, not lost.
    EXPECT_EQ(tx.GetFrameFromMemPool(100), fr);

    // Five packets of 1600 bytes never fit a ring of one page: refused, not retried.
    tx.Stop();
    f.Width = 720;
    tx.Configure(f);
    tx.SetSharedBufferSize(4096);
    ASSERT_TRUE(tx.Start());
    // This time the size matches the format, 4 rows of 1440 bytes, so only the ring's 4096 bytes
    // stand in the way.
    FrameImpl* big = tx.GetFrameFromMemPool(4 * 1440);
    big->m_ValidBytes = 4 * 1440;
    tx.Write(big);
    // The count goes on from the first refusal: stopping and configuring again do not reset it.
    ASSERT_TRUE(AvWaitFor([&] { return tx.GetImpl().FramesRefused() == 2; }));
    EXPECT_EQ(tx.GetNumFramesSent(), 0);
}

// The payload limit is tested on both sides: 241 samples of 2 channels at 3 bytes are 1446 bytes
// and are refused, while 240 samples are exactly 1440 and pass.
TEST(AvFifoAudioTx, RefusesWhatItCannotPacketise)
{
    struct Case { AudioPars pars; const char* text; };
    const Case cases[] = {
        {{0, 2, 0, 48000}, "Invalid NumSamplesPerIpPacket: 0. Expected: > 0"},
        {{0, -1, 48, 48000}, "Invalid NumChannels: -1. Expected: > 0"},
        {{0, 2, 48, 0}, "Invalid SampleRate: 0. Expected: > 0"},
        {{3, 2, 48, 48000}, "Invalid or unsupported audio format"},
        {{1, 2, 241, 48000},
         "The calculated payload size (1446 bytes) exceeds the maximum allowed payload size (1440 bytes). This is "
         "due to the specified number of samples per IP packet (241) being too large for the number of channels (2."},
        {{1, 2, 240, 48000}, "(no error)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AvMessage([&] { St2110::AudioTx tx(c.pars, 1, 0); }), c.text);
    // 8 channels x 48 samples x 3 bytes.
    EXPECT_EQ(St2110::AudioTx(AudioPars{1, 8, 48, 48000}, 1, 0).PayloadSize(), 1152);
    // 80 ms of 16-bit stereo; format 2 sizes by its packet rate.
    EXPECT_EQ(St2110::AudioTx(AudioPars{0, 2, 48, 48000}, 1, 0).GetDefaultSharedBufferSize(), 16384 + 4096);
    // 192000 / 48 gives 4000 packets a second, each reckoned at 1600 bytes. 80 ms of that is
    // 512000 bytes, exactly 125 pages, and one more page is added. The stereo case above needs
    // 15360 bytes, rounded up to 16384 before the extra page.
    EXPECT_EQ(St2110::AudioTx(AudioPars{2, 2, 48, 192000}, 1, 0).GetDefaultSharedBufferSize(),
              (int(0.08 * 4000 * 1600) + 4095) / 4096 * 4096 + 4096);
}

// Frames are cut into packets of a fixed sample count without regard to where a frame ends, so
// what is left of one frame opens the first packet of the next. The test compares the joined
// stream, not single frames.
TEST_F(AvFifoCardTest, AudioLoopsBackWithCarryOver)
{
    if (!Namespace())
        return;
    struct Case { int format, channels, samples; };
    const Case cases[] = {{0, 2, 48}, {0, 8, 6}, {1, 2, 6}, {1, 8, 48}};
    // Together 148 samples: 3 packets of 48 or 24 packets of 6, and 4 samples left over in either
    // case.
    const int frameSamples[3] = {41, 30, 77};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << "/" << c.channels << "/" << c.samples);
        const AudioPars pars{c.format, c.channels, c.samples, 48000};
        TxFifo tx;
        RxFifo rx;
        tx.Attach(&m_Device, 1);
        rx.Attach(&m_Device, 1);
        tx.Configure(pars);
        rx.Configure(pars);
        // All the packets are handed in before the first is read, up to 24 of them, so the queue
        // must have room for them.
        rx.SetMaxSize(64);
        tx.SetIpPars(Group());
        rx.SetIpPars(Group());
        ASSERT_TRUE(tx.Start());
        ASSERT_TRUE(rx.Start());
        const int sampleBytes = (c.format == 0 ? 2 : 3) * c.channels;
        std::vector<uint8_t> stream;
        for (int i = 0; i < 3; i++) {
            const int bytes = frameSamples[i] * sampleBytes;
            FrameImpl* f = tx.GetFrameFromMemPool(bytes);
            for (int k = 0; k < bytes; k++)
                f->GetBuffer()[k] = uint8_t(stream.size() + size_t(k) * 3);
            f->m_ValidBytes = bytes;
            f->m_RtpTimestamp = 5000u + 1000u * uint32_t(i);  // only the first is used: carry-over follows
            f->m_Time.Set(10, 0);
            stream.insert(stream.end(), f->GetBuffer(), f->GetBuffer() + bytes);
            tx.Write(f);
        }
        // A frame counts as sent once its bytes are taken over, even if the last of them still
        // wait for a full packet.
        ASSERT_TRUE(AvWaitFor([&] { return tx.GetNumFramesSent() == 3; }));
        const size_t payload = size_t(sampleBytes * c.samples);
        const size_t packets = stream.size() / payload;
        const std::vector<KvSim::SimNwTxFrame> sent = Sent(packets);
        ASSERT_EQ(sent.size(), packets);
        // 48 samples last 1000000 ns and 6 last 125000, both exact, so the truncation loses
        // nothing.
        const uint64_t intervalNs = uint64_t(c.samples) * 1000000000ull / 48000;
        for (size_t j = 0; j < packets; j++) {
            const std::vector<uint8_t>& e = sent[j].m_frame;
            EXPECT_EQ(uint32_t(AvGet16(e, 46)) << 16 | AvGet16(e, 48), 5000u + uint32_t(j) * uint32_t(c.samples));
            // The three frames have the same time, so from the second packet on the send time must
            // come from the sample count and not from the frame.
            EXPECT_EQ(uint64_t(sent[j].m_seconds) * 1000000000ull + sent[j].m_nanoseconds,
                      10000000000ull + j * intervalNs - 14800);
            ASSERT_NO_FATAL_FAILURE(Receive(AvRecordOf(e, 11, uint32_t(j))));
        }
        std::vector<uint8_t> got;
        for (size_t j = 0; j < packets; j++) {
            FrameImpl* f = ReadOne(rx);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->m_ValidBytes, int(payload));
            EXPECT_EQ(f->m_RtpTimestamp, 5000u + uint32_t(j) * uint32_t(c.samples));
            got.insert(got.end(), f->GetBuffer(), f->GetBuffer() + f->m_ValidBytes);
            rx.ReleaseFrame(f);
        }
        EXPECT_EQ(got, std::vector<uint8_t>(stream.begin(), stream.begin() + long(packets * payload)));
        auto* audio = dynamic_cast<St2110::AudioTx*>(tx.GetImpl().Interface());
        ASSERT_NE(audio, nullptr);
        // The interface still holds the 4 samples that filled no packet, for example 16 bytes in
        // 16-bit stereo.
        EXPECT_EQ(size_t(audio->CarryBytes()), stream.size() - packets * payload);
    }
}

TEST_F(AvFifoCardTest, AudioFormatTwoSendsFramesAsTheyAre)
{
    if (!Namespace())
        return;
    TxFifo tx;
    tx.Attach(&m_Device, 1);
    tx.Configure(AudioPars{2, 2, 48, 48000});
    tx.SetIpPars(Group());
    ASSERT_TRUE(tx.Start());
    // In format 2 a frame becomes one packet whatever sample count is configured. 1440 bytes is
    // the most that fits, so 1441 is refused while the two before it go out.
    for (const int bytes : {100, 1440, 1441}) {
        FrameImpl* f = tx.GetFrameFromMemPool(bytes);
        std::memset(f->GetBuffer(), bytes & 0xFF, size_t(bytes));
        f->m_ValidBytes = bytes;
        tx.Write(f);
    }
    ASSERT_TRUE(AvWaitFor([&] { return tx.GetNumFramesSent() == 2 && tx.GetImpl().FramesRefused() == 1; }));
    const std::vector<KvSim::SimNwTxFrame> sent = Sent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].m_frame.size(), 42u + 12 + 100);
    EXPECT_EQ(sent[1].m_frame.size(), 42u + 12 + 1440);
}

/// An ANC packet (8-byte header) with data count dc and its words padded to 32 bits.
std::vector<uint8_t> AvAncPacket(int dc, uint8_t fill)
{
    // After the 8-byte header come 10 bits per data word and 8 more, rounded up to 32-bit words.
    // The quotient plus one does that, except where the bits divide evenly, which happens when dc
    // leaves 12 modulo 16: dc 12 gives 128 bits and 4 words, dc 0 gives 1 word.
    const int words = (10 * dc + 8) / 32 + ((dc & 0xF) == 12 ? 0 : 1);
    std::vector<uint8_t> p(size_t(8 + 4 * words), fill);
    // The data count crosses a byte boundary: its top two bits are the lowest of byte 6 and its
    // low six bits the highest of byte 7. For 100 that is 1 and 36. The neighbouring bits keep the
    // filling.
    p[6] = uint8_t((p[6] & ~3) | (dc >> 6 & 3));
    p[7] = uint8_t(dc << 2 | (p[7] & 3));
    return p;
}

TEST(AvFifoAnc, CountsPacketsUpToTheEmptyOne)
{
    bool end = false;
    std::vector<uint8_t> frame = AvAncPacket(12, 0x10);
    EXPECT_EQ(frame.size(), 24u);  // 10 x 12 + 8 = 128 bits exactly
    const std::vector<uint8_t> second = AvAncPacket(255, 0x20);
    frame.insert(frame.end(), second.begin(), second.end());
    EXPECT_EQ(St2110::AncPacketCount(frame.data(), int(frame.size()), &end), 2);
    EXPECT_FALSE(end);
    // Eight zero bytes are an empty packet. It is not counted, but it reports the end of the
    // frame.
    frame.insert(frame.end(), 8, 0);
    EXPECT_EQ(St2110::AncPacketCount(frame.data(), int(frame.size()), &end), 2);
    EXPECT_TRUE(end);
}

// Runs through each data count from 0 to 255, so that every padding length occurs. Odd counts
// carry an explicit empty packet at the end, and the test follows what that does to the marker,
// the header fields and the data delivered.
TEST_F(AvFifoCardTest, AncLoopsBackForEveryDataCount)
{
    if (!Namespace())
        return;
    TxFifo tx;
    RxFifo rx;
    tx.Attach(&m_Device, 1);
    rx.Attach(&m_Device, 1);
    // There is no configure record for ANC: the interfaces are installed directly.
    tx.GetImpl().Configure([] { return std::make_unique<St2110::AncTx>(AncPars{1}, 1, 0); });
    rx.GetImpl().Configure([] { return std::make_unique<St2110::AncRx>(1, 0); });
    // All 256 frames are handed in before any is read, so the receive queue must hold them.
    rx.SetMaxSize(300);
    tx.SetIpPars(Group());
    rx.SetIpPars(Group());
    ASSERT_TRUE(tx.Start());
    ASSERT_TRUE(rx.Start());
    std::vector<std::vector<uint8_t>> frames;
    for (int dc = 0; dc <= 255; dc++) {
        // Data count 0 alone is the empty packet that ends a frame: sent marked.
        std::vector<uint8_t> data = AvAncPacket(dc, uint8_t(dc));
        if (dc % 2 == 1)
            data.insert(data.end(), 8, 0);
        FrameImpl* f = tx.GetFrameFromMemPool(int(data.size()));
        std::memcpy(f->GetBuffer(), data.data(), data.size());
        f->m_ValidBytes = int(data.size());
        f->m_FieldFlag = dc % 3 == 0 ? 1 : 0;
        f->m_RtpTimestamp = uint32_t(dc);
        frames.push_back(data);
        // A refused Write leaves the frame with the caller, so the same frame is offered again
        // until the sender has made room.
        while (true) {
            try {
                tx.Write(f);
                break;
            } catch (const UsageError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // queue full
            }
        }
        // Waits after every 64 frames, for instance for 64 sent at dc 63, so a stalled sender is
        // noticed early.
        if (dc % 64 == 63) {
            ASSERT_TRUE(AvWaitFor([&] { return tx.GetNumFramesSent() == dc + 1; }));
        }
    }
    const std::vector<KvSim::SimNwTxFrame> sent = Sent(256);
    ASSERT_EQ(sent.size(), 256u);
    for (size_t dc = 0; dc < 256; dc++) {
        const std::vector<uint8_t>& e = sent[dc].m_frame;
        // The marker is expected where the frame ends in an empty packet: at dc 0, which is
        // nothing else, and at the odd counts.
        const bool end = dc == 0 || dc % 2 == 1;
        EXPECT_EQ((e[43] & 0x80) != 0, end) << dc;
        // The length includes the empty packet at the end: dc 1 has 12 bytes of its own and 8
        // zeros, so 20. Only the count next to it leaves that packet out.
        EXPECT_EQ(AvGet16(e, 56), frames[dc].size()) << dc;  // Length
        EXPECT_EQ(e[58], dc == 0 ? 0 : 1) << dc;             // ANC_Count
        // The top two bits carry the field: 0x80 for a field flag of 0 and 0xC0 for 1.
        EXPECT_EQ(e[59] & 0xC0, dc % 3 == 0 ? 0xC0 : 0x80) << dc;
        ASSERT_NO_FATAL_FAILURE(Receive(AvRecordOf(e, 1, uint32_t(dc))));
    }
    for (size_t dc = 0; dc < 256; dc++) {
        FrameImpl* f = ReadOne(rx);
        ASSERT_NE(f, nullptr) << dc;
        std::vector<uint8_t> want = frames[dc];
        // The closing packet that was sent is kept and another one is added, so dc 1 comes back as
        // 28 bytes.
        if (dc == 0 || dc % 2 == 1)
            want.insert(want.end(), 8, 0);  // the receiver appends the empty packet
        EXPECT_EQ(std::vector<uint8_t>(f->GetBuffer(), f->GetBuffer() + f->m_ValidBytes), want) << dc;
        EXPECT_EQ(f->m_FieldFlag, dc % 3 == 0 ? 1 : 0);
        EXPECT_EQ(f->m_RtpTimestamp, uint32_t(dc));
        rx.ReleaseFrame(f);
    }
}

TEST(AvFifoSt2022, RefusesWhatItCannotSend)
{
    struct Case { St2022TxPars pars; const char* text; };
    // The third value is the FEC mode, followed by the column length and the row length, and the
    // last is the ST 2022-7 mode. With FEC on, a row length alone is enough, but a column length
    // needs one beside it.
    const Case cases[] = {
        {{89, -1, 0, 0, 0, 0, 1}, "Invalid ST2022_7 mode"},
        {{62, -1, 0, 0, 0, 0, 0}, "Unsupported video standard"},
        {{90, -1, 0, 0, 0, 0, 0}, "Unsupported video standard"},
        {{89, -1, 1, 0, 0, 0, 0}, "Invalid FEC MATRIX"},
        {{89, -1, 1, 4, 0, 0, 0}, "Invalid FEC MATRIX"},  // columns without a row length
        {{89, -1, 1, -1, 8, 0, 0}, "Invalid FEC MATRIX"},
        {{89, -1, 1, 0, 8, 0, 0}, "(no error)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AvMessage([&] { St2022::St2022Tx tx(c.pars, 1, 0); }), c.text) << c.pars.VideoStandard;
    EXPECT_EQ(AvMessage([&] { St2022::St2022Rx rx(St2022RxPars{0, 1}, 1, 0); }), "Unsupported SMPTE 2022-7 mode");
    // 1080i59.94: frames at 30000/1001, paced over the packets of a frame.
    St2022::St2022Tx hd(St2022TxPars{68, -1, 0, 0, 0, 0, 0}, 1, 0);
    // Rounded up: a last packet that is only partly filled still counts as one of 1376 bytes.
    EXPECT_EQ(hd.MediaPackets(), (hd.FrameBytes() + 1375) / 1376);
    // A frame lasts 1001/30000 s. Expressed in picoseconds and divided by the packets of a frame,
    // this is the interval between two packets.
    EXPECT_EQ(hd.TrsPs(), 1001ll * 1000000000000ll / (int64_t(hd.MediaPackets()) * 30000));
    EXPECT_EQ(St2022::StandardOfHeader(0, 0x21, 0x11), 58);
    // The same two codes mean a different standard when the first argument is 1, and a code that
    // is not known gives -1.
    EXPECT_EQ(St2022::StandardOfHeader(1, 0x21, 0x11), 59);
    EXPECT_EQ(St2022::StandardOfHeader(0, 0x22, 0x18), 77);
    EXPECT_EQ(St2022::StandardOfHeader(0, 0x30, 0x11), 86);
    EXPECT_EQ(St2022::StandardOfHeader(0, 0x40, 0x11), -1);
}

// Sends whole frames with and without FEC. In the FEC cases the stream is damaged on its way back,
// and the first frame must still arrive complete.
TEST_F(AvFifoCardTest, St2022FramesLoopBackWholeWithAndWithoutFec)
{
    if (!Namespace())
        return;
    struct Case { int standard, fecMode, l, d; bool lose; };
    const Case cases[] = {
        {89, 0, 0, 0, false}, {88, 0, 0, 0, false}, {86, 0, 0, 0, false},
        {89, 2, 8, 0, true}, {89, 2, 8, 4, true}, {89, 1, 5, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.standard << " L" << c.l << " D" << c.d);
        TxFifo tx;
        RxFifo rx;
        tx.Attach(&m_Device, 1);
        rx.Attach(&m_Device, 1);
        tx.Configure(St2022TxPars{c.standard, -1, c.fecMode, c.d, c.l, 0, 0});
        rx.Configure(St2022RxPars{c.fecMode, 0});
        tx.SetIpPars(Group());
        rx.SetIpPars(Group());
        ASSERT_TRUE(tx.Start());
        ASSERT_TRUE(rx.Start());
        auto* sdi = dynamic_cast<St2022::St2022Tx*>(tx.GetImpl().Interface());
        ASSERT_NE(sdi, nullptr);
        const int bytes = sdi->FrameBytes();
        // With FEC the receive engine holds the newest packets back until later ones
        // come: a second frame pushes the first one out.
        const int count = c.fecMode != 0 ? 2 : 1;
        std::vector<std::vector<uint8_t>> sources;
        for (int i = 0; i < count; i++) {
            FrameImpl* f = tx.GetFrameFromMemPool(bytes);
            for (int k = 0; k < bytes; k++)
                f->GetBuffer()[k] = uint8_t(k * 29 + i * 7 + k / 1000);
            f->m_ValidBytes = bytes;
            f->m_Time.Set(70, 0);
            sources.emplace_back(f->GetBuffer(), f->GetBuffer() + bytes);
            tx.Write(f);
        }
        const std::vector<KvSim::SimNwTxFrame> sent = SendAll(tx, count, kAvTxVideoKind);
        size_t media = 0, fec = 0;
        for (const KvSim::SimNwTxFrame& e : sent) {
            const int port = AvGet16(e.m_frame, 36);
            if (port == 5000)
                media++;
            else
                fec++;
            // Media packets go to the configured port, and FEC packets to the ports 2 and 4 above
            // it, which may appear only when FEC is on.
            EXPECT_TRUE(port == 5000 || (c.fecMode != 0 && (port == 5002 || (port == 5004 && c.l != 0))));
            // The mask removes the marker bit. The media packets have the payload type set by
            // Group(), the FEC packets the next number.
            EXPECT_EQ(e.m_frame[43] & 0x7F, port == 5000 ? 98 : 99);
        }
        EXPECT_EQ(media, size_t(count) * size_t(sdi->MediaPackets()));
        EXPECT_EQ(fec > 0, c.fecMode != 0);
        // With FEC one media packet is lost and two are swapped; the engine restores both.
        std::vector<const KvSim::SimNwTxFrame*> order;
        for (const KvSim::SimNwTxFrame& e : sent)
            order.push_back(&e);
        if (c.lose) {
            size_t seen = 0;
            // Removes the 100th media packet. Afterwards n points at the packet that followed it,
            // so the swap exchanges two neighbours a little further on. The loop has to end here,
            // as the list has changed under its index.
            for (size_t n = 0; n < order.size(); n++)
                if (AvGet16(order[n]->m_frame, 36) == 5000 && ++seen == 100) {
                    order.erase(order.begin() + long(n));
                    std::swap(order[n + 3], order[n + 4]);
                    break;
                }
        }
        const int32_t rxPipe = PipeOfKind(kAvRxVideoKind);
        for (size_t n = 0; n < order.size(); n++)
            ASSERT_NO_FATAL_FAILURE(ReceiveOn(rxPipe, AvRecordOf(order[n]->m_frame, 80, uint32_t(n))));
        FrameImpl* f = ReadOne(rx);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->m_ValidBytes, bytes);
        // 525 lines: the last 3 bytes only pad the words to whole groups.
        const long words = bytes - (c.standard == 88 ? 3 : 0);
        // Finds the first differing byte, so a failure reports an offset and does not print two
        // complete frames.
        const auto diff = std::mismatch(sources[0].begin(), sources[0].begin() + words, f->GetBuffer());
        EXPECT_EQ(diff.first - sources[0].begin(), words);
        rx.ReleaseFrame(f);
        // At least one, because the second frame of the FEC cases may or may not be complete by
        // now.
        EXPECT_GE(rx.GetStatistics().NumFramesDelivered, 1);
        EXPECT_EQ(rx.GetStatistics().NumBadPackets, 0);
    }
}

TEST_F(AvFifoCardTest, DestinationMacAndNetworkChanges)
{
    if (!Namespace())
        return;
    // No host at the other end answers here, so the address is entered by hand and the sender must
    // take it from the host's neighbour table.
    ASSERT_TRUE(Ip("neigh add 10.77.0.9 lladdr 02:aa:bb:cc:dd:ee dev kva nud permanent"));
    const uint8_t neighbour[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    auto sendOne = [&](TxFifo& tx) {
        FrameImpl* f = tx.GetFrameFromMemPool(10);
        f->m_ValidBytes = 10;
        tx.Write(f);
        const std::vector<KvSim::SimNwTxFrame> sent = Sent(1);
        // An empty vector means that no packet came in time; callers check the size before they
        // look into it.
        return sent.empty() ? std::vector<uint8_t>() : sent[0].m_frame;
    };
    struct Case { const char* name; uint8_t dst[4]; uint8_t gateway[4]; bool starts; };
    const Case cases[] = {
        {"on the link", {10, 77, 0, 9}, {0, 0, 0, 0}, true},
        {"through the given gateway", {10, 99, 0, 1}, {10, 77, 0, 9}, true},
        {"no route", {10, 99, 0, 1}, {0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TxFifo tx;
        tx.Attach(&m_Device, 1);
        tx.Configure(RawPars{0, 1000000});
        IpPars p = Group();
        std::memcpy(p.DstIp, c.dst, 4);
        std::memcpy(p.Gateway, c.gateway, 4);
        tx.SetIpPars(p);
        ASSERT_EQ(tx.Start(), c.starts);
        if (!c.starts) {
            // A destination without a route makes Start return false, and status 1 is the one for
            // an unresolved MAC address. No pipe may be left allocated.
            EXPECT_EQ(tx.GetLinkStatus(), 1);
            EXPECT_TRUE(m_Nw->PipeIds().empty());
            continue;
        }
        const std::vector<uint8_t> e = sendOne(tx);
        ASSERT_GE(e.size(), 42u);
        // Behind a gateway the two destinations differ: the frame goes to the gateway's MAC, while
        // the IP header keeps the final address.
        EXPECT_EQ(std::memcmp(e.data(), neighbour, 6), 0);
        EXPECT_EQ(std::memcmp(&e[30], c.dst, 4), 0);
    }

    // A new address of the adapter reaches the next packets' headers: the host's address
    // event goes through the event registry's network watcher to the FIFO.
    TxFifo tx;
    tx.Attach(&m_Device, 1);
    tx.Configure(RawPars{0, 1000000});
    tx.SetIpPars(Group());
    ASSERT_TRUE(tx.Start());
    const uint8_t before[4] = {10, 77, 0, 1}, after[4] = {10, 77, 0, 5};
    std::vector<uint8_t> e = sendOne(tx);
    ASSERT_GE(e.size(), 42u);
    EXPECT_EQ(std::memcmp(&e[26], before, 4), 0);
    ASSERT_TRUE(Ip("addr del 10.77.0.1/24 dev kva"));
    ASSERT_TRUE(Ip("addr add 10.77.0.5/24 dev kva"));
    // The change arrives through an event, and packets sent before it still have the old source
    // address. So a new packet is sent on each try until one shows the new address.
    EXPECT_TRUE(AvWaitFor([&] {
        e = sendOne(tx);
        return e.size() >= 42 && std::memcmp(&e[26], after, 4) == 0;
    }, 10000));
    ASSERT_GE(e.size(), 42u);
    EXPECT_EQ(std::memcmp(&e[26], after, 4), 0);
}

// Here the MAC has to be asked for on the wire. The other veth end moves into a second network
// namespace, where the kernel answers the requests, directly, as a gateway, and over IPv6.
TEST_F(AvFifoCardTest, MacResolvedByArpAndNeighbourDiscovery)
{
    if (!Namespace())
        return;
    // The veth's other end in a namespace of its own, held by a sleeping child, answers
    // ARP and neighbour solicitations.
    const std::string pidText = AvRun("unshare -n sleep 60 >/dev/null 2>&1 & echo $!");
    // The child's output goes to /dev/null, so only the echoed process number reaches the pipe,
    // and AvRun need not wait for the sleep to end. Text without a number becomes 0, and the test
    // is skipped.
    const int peer = std::atoi(pidText.c_str());
    if (peer <= 0)
        GTEST_SKIP() << "could not start a process in a second network namespace";
    struct KillPeer
    {
        int pid;
        // Ends the child however the test is left, including by a failed assertion that returns
        // early.
        ~KillPeer() { kill(pid, SIGTERM); }
    } killPeer{peer};
    const std::string in = "nsenter -t " + std::to_string(peer) + " -n ip ";
    // The child is in its namespace only once unshare has made it: moving the veth end
    // before that would leave it here.
    const auto netns = [](const std::string& pid) {
        // With an error code a link that cannot be read gives an empty string and no exception,
        // and the loop below simply tries again.
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + pid + "/ns/net", ec).string();
    };
    ASSERT_TRUE(AvWaitFor([&] {
        const std::string child = netns(std::to_string(peer));
        // The link's text identifies the namespace, so a text other than this process's own shows
        // that the child has got its new one.
        return !child.empty() && child != netns("self");
    }));
    ASSERT_TRUE(AvWaitFor([&] { return Ip("link set kvb netns " + std::to_string(peer)); }));
    ASSERT_EQ(std::system((in + "addr add 10.77.0.20/24 dev kvb && " + in + "-6 addr add fd00::20/64 dev kvb nodad && " +
                           in + "link set kvb up").c_str()),
              0);
    // The automatic link-local address is removed and one with nodad added, so that the sender has
    // a source address it can use at once.
    ASSERT_TRUE(Ip("-6 addr flush dev kva scope link"));
    ASSERT_TRUE(Ip("-6 addr add fd00::1/64 dev kva nodad"));
    ASSERT_TRUE(Ip("route add 10.99.0.0/16 via 10.77.0.20 dev kva"));
    // The far end has just been brought up, and the link must be running before Start can resolve
    // anything over it.
    ASSERT_TRUE(WaitRunning("kva", true));
    const uint8_t peerMac[6] = {0x02, 0x14, 0xF4, 0x5A, 0x81, 0x03};
    struct Case { const char* name; bool ipv6; const char* dst; };
    const Case cases[] = {
        {"ARP on the link", false, "10.77.0.20"},
        {"ARP for the routing table's gateway", false, "10.99.0.1"},
        {"neighbour discovery", true, "fd00::20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IpPars p = Group();
        p.IpVersion = c.ipv6 ? 1 : 0;
        // Writes 4 or 16 bytes in network order over the group address that Group() put there.
        ASSERT_EQ(inet_pton(c.ipv6 ? AF_INET6 : AF_INET, c.dst, p.DstIp), 1);
        TxFifo tx;
        tx.Attach(&m_Device, 1);
        tx.Configure(RawPars{0, 1000000});
        tx.SetIpPars(p);
        ASSERT_TRUE(tx.Start());
        FrameImpl* f = tx.GetFrameFromMemPool(10);
        f->m_ValidBytes = 10;
        tx.Write(f);
        const std::vector<KvSim::SimNwTxFrame> sent = Sent(1);
        ASSERT_EQ(sent.size(), 1u);
        // The same MAC is expected in all three cases, as the gateway in the routing table is the
        // peer as well.
        EXPECT_EQ(std::memcmp(sent[0].m_frame.data(), peerMac, 6), 0);
        // The destination address is 16 bytes into an IPv4 header and 24 into an IPv6 one; with 14
        // bytes of Ethernet that is 30 and 38.
        EXPECT_EQ(std::memcmp(&sent[0].m_frame[c.ipv6 ? 38 : 30], p.DstIp, c.ipv6 ? 16 : 4), 0);
    }
}

// The IPv6 counterpart of the raw loopback: checks the header fields that differ from IPv4, then
// lets the receiver find the payload behind the longer header.
TEST_F(AvFifoCardTest, Ipv6StreamsCarryTrafficClassAndHopLimit)
{
    if (!Namespace())
        return;
    // Without the link-local address, which stays tentative for a while.
    ASSERT_TRUE(Ip("-6 addr flush dev kva scope link"));
    ASSERT_TRUE(Ip("-6 addr add fd00::1/64 dev kva nodad"));
    IpPars p = Group();
    p.IpVersion = 1;
    const uint8_t group[16] = {0xFF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3};
    std::memcpy(p.DstIp, group, 16);
    p.Tos = 0xB8;
    p.Ttl = 7;
    p.VlanPriority = 0;
    TxFifo tx;
    RxFifo rx;
    tx.Attach(&m_Device, 1);
    rx.Attach(&m_Device, 1);
    tx.Configure(RawPars{0, 1000000});
    rx.Configure(RawPars{0, 1000000});
    tx.SetIpPars(p);
    rx.SetIpPars(p);
    ASSERT_TRUE(tx.Start());
    ASSERT_TRUE(rx.Start());
    FrameImpl* f = tx.GetFrameFromMemPool(64);
    for (int i = 0; i < 64; i++)
        f->GetBuffer()[i] = uint8_t(i);
    f->m_ValidBytes = 64;
    tx.Write(f);
    const std::vector<KvSim::SimNwTxFrame> sent = Sent(1);
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& e = sent[0].m_frame;
    // For IPv6 multicast the MAC is 33:33 followed by the last four bytes of the group address.
    const uint8_t mac[6] = {0x33, 0x33, 0, 1, 0, 3};
    EXPECT_EQ(std::memcmp(e.data(), mac, 6), 0);
    EXPECT_EQ(AvGet16(e, 12), 0x86DD);
    EXPECT_EQ(e[14], 0x6B);  // version 6, traffic class 0xB8
    EXPECT_EQ(e[15], 0x80);
    // Unlike the IPv4 total length, this one leaves out the IP header: UDP, RTP and 64 payload
    // bytes give 84.
    EXPECT_EQ(AvGet16(e, 18), 8 + 12 + 64);
    EXPECT_EQ(e[20], 17);
    EXPECT_EQ(e[21], 7);
    const uint8_t local[16] = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The source is the address added above, the only one left after the link-local address was
    // removed.
    EXPECT_EQ(std::memcmp(&e[22], local, 16), 0);
    EXPECT_EQ(std::memcmp(&e[38], group, 16), 0);
    EXPECT_EQ(AvGet16(e, 56), 5000);
    ASSERT_NO_FATAL_FAILURE(Receive(AvRecordOf(e, 2, 0)));
    FrameImpl* got = ReadOne(rx);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->m_ValidBytes, 64);
    // 14 bytes of Ethernet, 40 of IPv6 and 8 of UDP make 62, and the RTP header adds 12.
    EXPECT_EQ(std::memcmp(got->GetBuffer(), e.data() + 62 + 12, 64), 0);
    rx.ReleaseFrame(got);
}

} // namespace
