// L3 input channels: the new-generation one on a simulated card whose receive DMA plays an
// L3 stream with 8-byte time prefixes, the classic one over a HAL that plays records with
// 4-byte prefixes. Every receive mode's records, their sizes and times, dummy records,
// stream selection, empty frames, flags after a resync and the refusals.
#include "Channel/L3/L3InpChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <thread>

#include "support/TestHal.h"
#include "support/KvaCardFixture.h"
#include "support/L3Streams.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Dma/KvPalBURSTFIFO_Rx.h"
#include "Proxy/Dma/KvPalCDMAC_Rx.h"
#include "Proxy/Core/KvPcieProxyCORE.h"
#include "sim/SimCdmac.h"
#include "sim/SimHost.h"
#include "sim/SimPcieCard.h"

using namespace Kvapi;
using namespace l3test;

namespace {

constexpr uint32_t kFrameStepNs = 2000000;  // 2 ms between frames

// An 8PSK 9/10 frame (7274 bytes with padding) at time i x 2 ms.
Bytes Record8(int i, const Bytes& bbframe, uint8_t counter, uint8_t signalling = SignallingOfKey(68))
{
    // Frame times start at 1 s so that both halves of the prefix get used. For i = 3 this gives
    // 1006000000 ns, stored as 1 s and 6000000 ns.
    const uint64_t ns = 1000000000ull + uint64_t(i) * kFrameStepNs;
    const int kbch = 7274;
    // Padding goes to frames with a data field that falls short of the full size. A header-only
    // frame of 10 bytes gets none, and neither does a signalling value below 8. A 3010-byte frame
    // (10 header, 3000 data) gets 4264 bytes.
    const size_t pad = bbframe.size() > 10 && int(bbframe.size()) < kbch && signalling >= 8
                           ? size_t(kbch) - bbframe.size()
                           : 0;
    return MakeRecord(8, signalling, counter, bbframe, uint32_t(ns / 1000000000), uint32_t(ns % 1000000000), pad);
}

// Turns the 8-byte prefix of seconds and nanoseconds into 54 MHz ticks, the unit of the 4-byte
// stamps the channel writes. 1 s and 2000000 ns give 54000000 + 108000 = 54108000. The 64-bit sum
// is cut to 32 bits, so the value wraps after about 79.5 s.
uint32_t Ticks(const Bytes& record)
{
    uint32_t s, n;
    std::memcpy(&s, record.data(), 4);
    std::memcpy(&n, record.data() + 4, 4);
    return uint32_t(uint64_t(s) * 54000000u + uint64_t(n) * 54u / 1000u);
}

class Bb2Fixture
{
public:
    // Builds the path from simulated card to channel, bottom up: stream source, core, function,
    // the two DMA objects, the DMA buffer and then the channel. Each step uses what the one before
    // set up. The channel is left in its default mode and not started, so a test can still pick a
    // mode.
    explicit Bb2Fixture(Bytes stream) : m_stream(std::move(stream))
    {
        // Rounds the stream up to whole 4-byte words with zeros, for example 7286 bytes to 7288.
        // This comes before the stream limit is set, because the limit is taken from the rounded
        // size.
        m_stream.resize((m_stream.size() + 3) & ~size_t{3}, 0);
        m_dma = m_card.AddDmaChannel(0);
        // The source works by offset and keeps no position of its own. Past the end it yields
        // zeros. It reads m_stream through this, so the fixture must stay where it was built.
        m_dma.m_cdmac->SetRxSource([this](uint64_t offset, uint8_t* b, size_t n) {
            for (size_t i = 0; i < n; ++i)
                b[i] = offset + i < m_stream.size() ? m_stream[offset + i] : 0;
        });
        m_dma.m_cdmac->SetStreamLimit(m_stream.size());
        EXPECT_EQ(m_core.Open(0, true), KVAPI_OK);
        EXPECT_EQ(m_af.InitUnnamed(7, &m_core, 0), KVAPI_OK);
        EXPECT_EQ(m_af.GetPal("", &m_cdmac), KVAPI_OK);
        EXPECT_EQ(m_af.GetPal("", &m_burst), KVAPI_OK);
        EXPECT_EQ(m_cdmac->AllocateBuffer(1 << 20), KVAPI_OK);
        // Starts as an error, so a Create that never writes its result fails the next check.
        KVAPI_RESULT r = KVAPI_E_INTERNAL;
        m_channel = L3InpChannel_Bb2::Create(m_cdmac, m_burst, 0, 0, KvCaps{}, true, &r);
        EXPECT_EQ(r, KVAPI_OK);
    }
    // The channel works on the DMA objects obtained from m_af, so it has to go while those, the
    // core and the simulated host still exist.
    ~Bb2Fixture() { m_channel.reset(); }

    // Starts, waits until the ring holds `bytes` (bounded) and reads them.
    Bytes Receive(size_t bytes)
    {
        // Mode and stream number must be chosen before this call, because a started channel
        // refuses a mode change.
        EXPECT_EQ(m_channel->SetRxControl(1), KVAPI_OK);
        int load = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Nothing is read while waiting, so the whole expected output must fit in the ring at
        // once. The 20 s limit turns a channel that delivers too little into a failed check below,
        // not a hang.
        while (m_channel->GetFifoLoad(&load) == KVAPI_OK && size_t(load) < bytes &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Let the stream run out: nothing more may arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The load is asked for again after the pause, so surplus bytes show up as a wrong count
        // and not just missing ones.
        EXPECT_EQ(m_channel->GetFifoLoad(&load), KVAPI_OK);
        EXPECT_EQ(size_t(load), bytes);
        // Never asks for more than the ring holds, since such a read is refused. After a shortfall
        // the result is shorter than asked for, which is why callers check its size before they
        // index into it.
        Bytes out(std::min(size_t(load), bytes));
        EXPECT_EQ(m_channel->Read(out.data(), int(out.size())), KVAPI_OK);
        return out;
    }

    Bytes m_stream;
    KvSim::SimHost m_host;
    // Refers to a card that belongs to m_host, so m_host has to be declared first.
    KvSim::SimPcieCard& m_card = KvSim::SimPcieCard::AddTo(m_host, 0);
    KvSim::SimDmaChannel m_dma{};
    KvPcieProxyCORE m_core;
    KvAf m_af;
    KvPalCDMAC_Rx* m_cdmac = nullptr;
    KvPalBURSTFIFO_Rx* m_burst = nullptr;
    std::unique_ptr<L3InpChannel_Bb2> m_channel;
};

// A transport stream in frames with 3000-byte data fields (padded to the full frame).
struct TsInput {
    TsStream ts;
    Bytes stream;
    // One entry per frame, in stream order: the frame's time in 54 MHz ticks, as a stamped record
    // should show it.
    std::vector<uint32_t> times;
};

// The fixed seed makes each call return the same stream, so the modes can be compared on equal
// input. The frame counter rises by one per frame and leaves no gap.
TsInput MakeTsInput()
{
    std::mt19937 rng(5);
    TsInput in;
    in.ts = MakeTsStream(rng, 160, false, 0);
    int i = 0;
    for (const Bytes& f : CutTsFrames(in.ts, {3000}, 0xF0)) {
        const Bytes r = Record8(i, f, uint8_t(i));
        in.times.push_back(Ticks(r));
        in.stream.insert(in.stream.end(), r.begin(), r.end());
        ++i;
    }
    return in;
}

} // namespace

TEST(L3InpChannelBb2Test, TransportModesGiveRecordsOfTheirSize)
{
    const TsInput in = MakeTsInput();
    const size_t packets = in.ts.expected.size();
    // The sizes add up from parts: 188 packet bytes, 16 zero bytes in the 204-byte forms, a 4-byte
    // trailer and a 4-byte time in front. Mode 0x1000019 has them all: 4 + 188 + 16 + 4 = 212. The
    // bit 0x1000000 asks for the time, and the low bits are the plain mode, so 0x1000019 is mode
    // 25 with times.
    const struct {
        int mode;
        size_t record;
        size_t packetAt;  // where the 188 packet bytes start in a record
        bool stamped;
        bool trailer;
    } cases[] = {
        {17, 188, 0, false, false},       {18, 204, 0, false, false},         {19, 188, 0, false, false},
        {20, 188, 0, false, false},       {0x1000011, 192, 4, true, false},   {0x1000012, 208, 4, true, false},
        {25, 208, 0, false, true},        {0x1000019, 212, 4, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new fixture for each mode plays the stream again from its start.
        Bb2Fixture fx(in.stream);
        ASSERT_EQ(fx.m_channel->SetRxMode(c.mode), KVAPI_OK);
        const Bytes out = fx.Receive(packets * c.record);
        ASSERT_EQ(out.size(), packets * c.record);
        uint32_t lastTime = 0;
        for (size_t k = 0; k < packets; ++k) {
            const uint8_t* rec = out.data() + k * c.record;
            ASSERT_TRUE(std::equal(rec + c.packetAt, rec + c.packetAt + 188, in.ts.expected[k].begin())) << k;
            // At least 204 bytes from the packet start means that the 16 bytes after the packet
            // are present. They must be zero, as the frames carry nothing to fill them with.
            if (c.record - c.packetAt >= 204) {
                EXPECT_TRUE(std::all_of(rec + c.packetAt + 188, rec + c.packetAt + 204, [](uint8_t b) { return b == 0; }));
            }
            // The trailer is a fixed 'X', the packet length and the packet's index with its low
            // byte first. Packet 130 ends in 130, 0.
            if (c.trailer) {
                const uint8_t* t = rec + c.packetAt + 204;
                EXPECT_EQ(t[0], 'X');
                EXPECT_EQ(t[1], 188);
                EXPECT_EQ(t[2], uint8_t(k));
                EXPECT_EQ(t[3], uint8_t(k >> 8));
            }
            // The difference is taken as signed, so the order check also holds across a wrap of
            // the 32-bit time: going from 0xFFFFFFF0 to 5 counts as +21.
            if (c.stamped) {
                uint32_t time;
                std::memcpy(&time, rec, 4);
                // The first packet carries its frame's time; later ones never go back.
                if (k == 0) {
                    EXPECT_EQ(time, in.times[0]);
                } else {
                    EXPECT_GE(int32_t(time - lastTime), 0);
                }
                lastTime = time;
            }
        }
    }
}

TEST(L3InpChannelBb2Test, RateIsMeasuredFromTheFrames)
{
    const TsInput in = MakeTsInput();
    Bb2Fixture fx(in.stream);
    // No mode is set, so the channel runs in its default, mode 17, whose records are 188 bytes.
    // The data itself is dropped. The call is here to push all frames through the channel before
    // the rate is asked for.
    fx.Receive(in.ts.expected.size() * 188);
    int64_t bps = 0;
    ASSERT_EQ(fx.m_channel->GetTsRateBps(&bps), KVAPI_OK);
    // About 3000 data bytes of packets every 2 ms.
    EXPECT_NEAR(double(bps), 3000 * 8 / 0.002, 3000 * 8 / 0.002 * 0.1);
}

namespace {

// Frames of the frame modes: single stream, streams 5 and 7, an empty one, and a counter
// gap of two dummy frames before frame 6.
struct FrameInput {
    Bytes stream;
    // Each record still has its 8-byte time and its padding. The tests derive from it what a given
    // mode should write.
    std::vector<Bytes> records;  // as sent
    std::vector<int> stream_ids; // -1 single stream, -2 empty
};

// Frames 1 and 5 belong to stream 5, frames 2, 6 and 10 to stream 7, frame 9 is empty and the
// other six are single stream. Counters run from 0 to 5, then from 8 to 13, because 6 and 7 stand
// for the dropped dummies.
FrameInput MakeFrameInput()
{
    std::mt19937 rng(9);
    FrameInput in;
    uint8_t counter = 0;
    for (int i = 0; i < 12; ++i) {
        BbHeader h;
        int id = -1;
        if (i % 4 == 1) {
            h.matype1 = 0xD0;  // transport, multiple streams
            h.matype2 = 5;
            id = 5;
        } else if (i % 4 == 2) {
            h.matype1 = 0xD0;
            h.matype2 = 7;
            id = 7;
        }
        // The length is held in bits. The data field is 500 to 2499 whole bytes, well below a full
        // frame, so these frames get padding that some modes must strip and others must keep.
        h.dfl = 8 * int(500 + rng() % 2000);
        Bytes bb = MakeBbHeader(h);
        // Masking with 0x7F keeps the top bit clear, so no data byte can equal 0xB8, the byte an
        // L3 header starts with. A search for the next frame therefore cannot stop inside the
        // data.
        for (int k = 0; k < h.dfl / 8; ++k)
            bb.push_back(uint8_t(rng() & 0x7F));
        // The replacement comes after the random data is drawn, so the later frames stay the same
        // with or without it. The empty frame is an all-zero header with data length 0, and it
        // still uses up a counter value.
        if (i == 9) {
            bb.assign(10, 0);  // empty frame
            id = -2;
        }
        if (i == 6)
            counter += 2;  // two dummy frames dropped
        // Frame i is sent at its slot, the dummies take their own time.
        const double symbolRate = 27.5e6;
        const double frameSeconds = 21690 / symbolRate;  // 8PSK normal, no pilots
        // A frame lasts 21690 symbols, about 788.7 µs, and a dummy 3330 symbols, about 121.1 µs.
        // From frame 6 on the times are shifted by two dummies, about 242.2 µs, so that the time
        // gap matches the counter gap.
        const double t = 1 + i * frameSeconds + (i >= 6 ? 2 * 3330 / symbolRate : 0);
        const uint32_t s = uint32_t(t), ns = uint32_t((t - s) * 1e9);
        const size_t pad = id == -2 ? 0 : size_t(7274) - bb.size();
        const Bytes r = MakeRecord(8, SignallingOfKey(68), counter++, bb, s, ns, pad);
        in.records.push_back(r);
        in.stream_ids.push_back(id);
        in.stream.insert(in.stream.end(), r.begin(), r.end());
    }
    return in;
}

// Cuts a record back to its 8-byte time, 4-byte L3 header, 10-byte baseband header and data. The
// data length is a big-endian bit count, rounded up to bytes: 16000 bits make a record of 22 +
// 2000 = 2022 bytes.
Bytes Unpadded(const Bytes& r)
{
    const int dfl = (r[8 + 8] << 8) | r[8 + 9];
    return Bytes(r.begin(), r.begin() + 8 + 14 + (dfl + 7) / 8);
}

} // namespace

TEST(L3InpChannelBb2Test, FrameModesSelectStreamsAndWriteDummyRecords)
{
    const FrameInput in = MakeFrameInput();
    struct Case {
        int mode;
        int streamId;
    };
    // Mode 21 writes the chosen frames without padding, and 22 (0x16) adds dummy records for
    // counter gaps. Mode 26 (0x1A) keeps the padding, the empty frame and the frames of each
    // stream, so its stream number plays no part in the expected output.
    const Case cases[] = {{21, -1}, {21, 5}, {22, -1}, {0x1000016, -1}, {26, 0}, {0x100001A, 0}};
    // u: ticks of a dummy frame at 27.5 Msym/s.
    const uint32_t u = uint32_t(3330 / 27.5e6 * 54e6);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode << std::dec << " stream " << c.streamId);
        Bytes want;
        const bool stamped = (c.mode & 0x1000000) != 0;
        const int low = c.mode & 31;
        const Bytes* prev = nullptr;
        for (size_t i = 0; i < in.records.size(); ++i) {
            const Bytes& r = in.records[i];
            const int id = in.stream_ids[i];
            const bool empty = id == -2;
            // Single-stream frames pass whatever stream number is set. With number 5 the expected
            // output is the six single-stream frames plus frames 1 and 5, eight in all.
            if (low != 26 && (empty || !(id == -1 || id == c.streamId || c.streamId == -1)))
                continue;
            // The gap is counted from the last frame written, modulo 256, so a frame left out
            // counts as a dummy too. Frame 6 (counter 8) follows frame 5 (counter 5), giving two
            // dummies. In mode 22 the skipped empty frame 9 adds one more before frame 10. The
            // first frame has no predecessor and gets none.
            if (low != 21 && prev != nullptr) {
                // Every counter step the frames before did not fill is a dummy frame here.
                const uint8_t k = uint8_t(r[8 + 3] - (*prev)[8 + 3] - 1);
                for (uint8_t j = 0; j < k; ++j) {
                    if (stamped) {
                        // Dummies are spaced from the time of the frame before: u is 6538 after
                        // truncation, so the first lies 6538 ticks after that frame and the second
                        // 13076.
                        const uint32_t t = Ticks(*prev) + u * (j + 1u);
                        want.insert(want.end(), reinterpret_cast<const uint8_t*>(&t),
                                    reinterpret_cast<const uint8_t*>(&t) + 4);
                    }
                    // A dummy is 14 bytes: an L3 header with signalling 0 and the next counter
                    // value, then ten zero bytes where the baseband header would be.
                    const Bytes d = {0xB8, 0, 0, uint8_t((*prev)[8 + 3] + 1 + j), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                    want.insert(want.end(), d.begin(), d.end());
                }
            }
            prev = &r;
            const Bytes body = low == 26 ? r : Unpadded(r);
            if (stamped) {
                const uint32_t ticks = Ticks(r);
                want.insert(want.end(), reinterpret_cast<const uint8_t*>(&ticks),
                            reinterpret_cast<const uint8_t*>(&ticks) + 4);
            }
            // The 8-byte time of the input is left out in each mode. A stamped mode has put its
            // 4-byte tick value there instead.
            want.insert(want.end(), body.begin() + 8, body.end());
        }
        Bb2Fixture fx(in.stream);
        ASSERT_EQ(fx.m_channel->SetRxMode(c.mode), KVAPI_OK);
        ASSERT_EQ(fx.m_channel->SetStreamId(c.streamId), KVAPI_OK);
        const Bytes got = fx.Receive(want.size());
        ASSERT_EQ(got.size(), want.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of bytes. The size
        // was checked just before.
        EXPECT_TRUE(got == want);
    }
}

TEST(L3InpChannelBb2Test, GseModeWritesTaggedPackets)
{
    std::mt19937 rng(4);
    std::vector<Bytes> packets;
    Bytes all;
    for (int i = 0; i < 30; ++i) {
        const uint8_t label[6] = {1, 2, 3, 4, 5, uint8_t(i)};
        // The label's last byte and the payload both carry the packet's number, so a lost, swapped
        // or badly joined packet shows up in the comparison.
        packets.push_back(MakeGsePacket(0x86DD, label, Bytes(20 + rng() % 900, uint8_t(i))));
        all.insert(all.end(), packets.back().begin(), packets.back().end());
    }
    // High-efficiency frames of 2000 bytes, each starting a packet at its SYNCD.
    Bytes stream;
    std::vector<uint32_t> times;
    size_t at = 0, next = 0;
    // Offsets of the packets in the joined bytes. They are needed because the frames cut the
    // packets at arbitrary places.
    std::vector<size_t> starts;
    for (const Bytes& p : packets) {
        starts.push_back(next);
        next += p.size();
    }
    next = 0;
    for (int i = 0; at < all.size(); ++i) {
        const size_t n = std::min<size_t>(2000, all.size() - at);
        // Moves on to the first packet that starts at or after this frame's data. Since next never
        // goes back, one pass over the packets is enough.
        while (next < starts.size() && starts[next] < at)
            ++next;
        BbHeader h;
        h.matype1 = 0xB0;
        h.upl = 0;
        h.dfl = int(n * 8);
        // SYNCD is the distance in bits from the start of the data field to the first packet
        // starting in it. With at = 2000 and a start at 2300 it is 8 x 300 = 2400. 0xFFFF says
        // that no packet starts in this frame.
        h.syncd = next < starts.size() && starts[next] < at + n ? int(8 * (starts[next] - at)) : 0xFFFF;
        h.mode = 1;
        Bytes bb = MakeBbHeader(h);
        bb.insert(bb.end(), all.begin() + long(at), all.begin() + long(at + n));
        const Bytes r = Record8(i, bb, uint8_t(i));
        times.push_back(Ticks(r));
        stream.insert(stream.end(), r.begin(), r.end());
        at += n;
    }
    // 0x100001B is mode 27 with the time bit. Both give records of the same size, because the
    // 16-byte head has a place for the time either way, left at 0 in plain mode 27.
    for (int mode : {27, 0x100001B}) {
        SCOPED_TRACE(mode);
        size_t total = 0;
        for (const Bytes& p : packets)
            total += 16 + p.size();
        Bb2Fixture fx(stream);
        ASSERT_EQ(fx.m_channel->SetRxMode(mode), KVAPI_OK);
        const Bytes got = fx.Receive(total);
        ASSERT_EQ(got.size(), total);
        size_t pos = 0;
        for (const Bytes& p : packets) {
            uint32_t head[4];
            std::memcpy(head, got.data() + pos, 16);
            EXPECT_EQ(head[0], 0x50455347u);
            EXPECT_EQ(head[1], p.size());
            if (mode == 27) {
                EXPECT_EQ(head[2], 0u);
            } else {
                // The time must be that of some frame. The check leaves open which frame's time
                // goes with a packet that spans two.
                EXPECT_NE(std::find(times.begin(), times.end(), head[2]), times.end());
            }
            EXPECT_EQ(head[3], 0u);
            EXPECT_TRUE(std::equal(p.begin(), p.end(), got.begin() + long(pos) + 16));
            // Records follow each other without any filler, so a wrong length in one would make
            // the next head fail.
            pos += 16 + p.size();
        }
    }
}

TEST(L3InpChannelBb2Test, SyncLossIsFlaggedAndFramesResume)
{
    FrameInput in = MakeFrameInput();
    // Garbage between frames 3 and 4.
    Bytes stream;
    // The 999 bytes are not a multiple of 4, so the frames after them also change their position
    // within a 4-byte word. The channel has to find the next header at any byte offset.
    for (size_t i = 0; i < in.records.size(); ++i) {
        if (i == 4)
            stream.insert(stream.end(), 999, 0x11);
        stream.insert(stream.end(), in.records[i].begin(), in.records[i].end());
    }
    Bytes want;
    // All the frames with data are expected, frame 4 right after the garbage included: losing sync
    // may not cost a real frame.
    for (size_t i = 0; i < in.records.size(); ++i)
        if (in.stream_ids[i] != -2) {
            const Bytes u = Unpadded(in.records[i]);
            want.insert(want.end(), u.begin() + 8, u.end());
        }
    Bb2Fixture fx(stream);
    ASSERT_EQ(fx.m_channel->SetRxMode(21), KVAPI_OK);
    ASSERT_EQ(fx.m_channel->SetStreamId(-1), KVAPI_OK);
    const Bytes got = fx.Receive(want.size());
    EXPECT_TRUE(got == want);
    int flags = 0, latched = 0;
    ASSERT_EQ(fx.m_channel->GetFlags(&flags, &latched), KVAPI_OK);
    // The current flag describes the state now, while the latched one remembers the loss until
    // ClearFlags.
    EXPECT_EQ(flags & L3InpChannel::kSyncError, 0);  // back in sync
    EXPECT_NE(latched & L3InpChannel::kSyncError, 0);
    ASSERT_EQ(fx.m_channel->ClearFlags(L3InpChannel::kSyncError), KVAPI_OK);
    ASSERT_EQ(fx.m_channel->GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_EQ(latched & L3InpChannel::kSyncError, 0);
}

TEST(L3InpChannelBb2Test, RefusalsAndLimits)
{
    Bb2Fixture fx(MakeTsInput().stream);
    L3InpChannel& ch = *fx.m_channel;
    int v = 0;
    ASSERT_EQ(ch.GetMaxFifoSize(&v), KVAPI_OK);
    // This is 8 MiB less one 4-byte word: 8388608 - 4.
    EXPECT_EQ(v, 8388604);
    ASSERT_EQ(ch.GetRxMode(&v), KVAPI_OK);
    EXPECT_EQ(v, 17);
    uint8_t buf[200];
    EXPECT_EQ(ch.Read(buf, 100), KVAPI_E_IDLE);
    // Mode 20 exists but not with the time bit (0x1000014), and the extra bits 0x2000000 and 0x20
    // are refused even on top of a valid mode.
    for (int bad : {23, 24, 28, 0x1000014, 0x1000017, 0x2000011, 0x1000011 | 0x20})
        EXPECT_EQ(ch.SetRxMode(bad), KVAPI_E_NOT_SUPPORTED) << std::hex << bad;
    ASSERT_EQ(ch.SetRxControl(1), KVAPI_OK);
    EXPECT_EQ(ch.SetRxMode(21), KVAPI_E_NOT_IDLE);
    ASSERT_EQ(ch.GetFifoLoad(&v), KVAPI_OK);
    std::vector<uint8_t> more(size_t(v) + 4);
    EXPECT_EQ(ch.Read(more.data(), v + 4), KVAPI_E_INTERNAL);
    // Reset also stops the channel: the control falls back to 0 and reads report idle again.
    ASSERT_EQ(ch.Reset(0), KVAPI_OK);
    ASSERT_EQ(ch.GetRxControl(&v), KVAPI_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ch.Read(buf, 4), KVAPI_E_IDLE);

    // A channel made without initialising serves no mode.
    KVAPI_RESULT r = KVAPI_E_INTERNAL;
    // The false leaves the channel without initialisation. Create itself still succeeds, and it is
    // the later calls that refuse.
    auto inactive = L3InpChannel_Bb2::Create(fx.m_cdmac, fx.m_burst, 0, 0, KvCaps{}, false, &r);
    ASSERT_EQ(r, KVAPI_OK);
    int64_t bps = 0;
    EXPECT_EQ(inactive->GetFifoLoad(&v), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->GetFlags(&v, &v), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->ClearFlags(2), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->GetMaxFifoSize(&v), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->SetRxControl(1), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->SetRxMode(17), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->Read(buf, 4), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->Reset(0), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->GetTsRateBps(&bps), KVAPI_E_INVALID_MODE);
    EXPECT_EQ(inactive->SetStreamId(1), KVAPI_E_INVALID_MODE);
}

namespace {

// A classic receive channel that plays L3 records with 4-byte prefixes.
class L3Hal : public TestHal
{
public:
    explicit L3Hal(Bytes stream) : m_stream(std::move(stream)) {}

    // Hands out the smallest of what was asked for, what is left and the planned read size. Each
    // call uses up one planned size, even if it returned fewer bytes. At the end of the stream it
    // returns OK with a count of 0.
    KVAPI_RESULT RxRead(uint8_t* buffer, int length, int* count) override
    {
        const size_t n = std::min({size_t(length), m_stream.size() - m_at, NextRead()});
        std::memcpy(buffer, m_stream.data() + m_at, n);
        m_at += n;
        *count = int(n);
        if (!m_reads.empty())
            m_reads.pop_front();
        return KVAPI_OK;
    }
    // The level is rounded down to whole words, so one to three leftover bytes would read as 0 and
    // never be fetched. Streams for this HAL must therefore be a multiple of 4 long.
    KVAPI_RESULT GetRxFifoLoad(int* bytes) override
    {
        // A small FIFO: the channel reads in several steps.
        *bytes = int(std::min<size_t>(m_stream.size() - m_at, NextRead()) & ~size_t{3});
        return KVAPI_OK;
    }
    size_t NextRead() const { return m_reads.empty() ? 5000 : m_reads.front(); }
    KVAPI_RESULT SetRxControl(int control) override
    {
        m_control = control;
        return KVAPI_OK;
    }
    KVAPI_RESULT GetRxControl(int* control) override
    {
        *control = m_control;
        return KVAPI_OK;
    }
    KVAPI_RESULT SetRxMode(int mode) override
    {
        m_mode = mode;
        return KVAPI_OK;
    }
    KVAPI_RESULT RxClearFlags(int flags) override
    {
        m_cleared.push_back(flags);
        return KVAPI_OK;
    }
    // Current flags are 5 and latched 4, so a channel that passed the HAL's values on unchanged
    // would be caught by the checks for 1 and 0.
    KVAPI_RESULT GetRxFlags(int* flags, int* latched) override
    {
        *flags = 4 | 1;  // the HAL's own sync bit is replaced by the channel's
        *latched = 4;
        return KVAPI_OK;
    }
    KVAPI_RESULT RxReset(int) override { return KVAPI_OK; }

    Bytes m_stream;
    std::deque<size_t> m_reads;  ///< the sizes of the first reads, then 5000 each
    size_t m_at = 0;
    int m_control = 0;
    int m_mode = -1;
    std::vector<int> m_cleared;
};

// The record has no padding and is 18 + dataBytes long: 4 for the time, 4 for the L3 header and 10
// for the baseband header. As in the frame tests, the data never contains 0xB8.
Bytes Record4(uint32_t ticks, uint8_t counter, size_t dataBytes, std::mt19937& rng)
{
    BbHeader h;
    h.dfl = int(dataBytes * 8);
    Bytes bb = MakeBbHeader(h);
    for (size_t k = 0; k < dataBytes; ++k)
        bb.push_back(uint8_t(rng() & 0x7F));
    return MakeRecord(4, SignallingOfKey(68), counter, bb, ticks);
}

KvCaps CapsWith(int cap)
{
    KvCaps c{};
    c = KvCaps::Or(c, KvCaps::FromIndex(cap));
    return c;
}

} // namespace

TEST(L3InpChannelHalTest, NoRingNoChannel)
{
    struct FailRing {
        // The member is initialised before the constructor body replaces the allocator, so the old
        // one is what gets saved. The destructor puts it back even when an assertion leaves the
        // test early, which matters as the allocator is shared by all channels.
        L3InpChannel::RingAllocator saved = L3InpChannel::s_ringAllocator;
        FailRing() { L3InpChannel::s_ringAllocator = [](size_t, size_t) -> void* { return nullptr; }; }
        ~FailRing() { L3InpChannel::s_ringAllocator = saved; }
    } fail;
    L3Hal hal({});
    KVAPI_RESULT r = KVAPI_OK;
    EXPECT_EQ(L3InpChannel_Hal::Create(&hal, CapsWith(CAP_RX_DVBS2), 5581, 7, &r), nullptr);
    EXPECT_EQ(r, KVAPI_E_OUT_OF_MEM);
    r = KVAPI_OK;
    // Even with null DMA objects the expected result is that of the failed ring allocation.
    EXPECT_EQ(L3InpChannel_Bb2::Create(nullptr, nullptr, 0, 0, KvCaps{}, true, &r), nullptr);
    EXPECT_EQ(r, KVAPI_E_OUT_OF_MEM);
}

TEST(L3InpChannelHalTest, ModesAndRefusals)
{
    L3Hal hal({});
    KVAPI_RESULT r = KVAPI_E_INTERNAL;
    auto ch = L3InpChannel_Hal::Create(&hal, CapsWith(CAP_RX_DVBS2), 2139, 3, &r);
    ASSERT_EQ(r, KVAPI_OK);
    // Creating the channel clears the HAL's flags once, with all bits set in the mask.
    EXPECT_EQ(hal.m_cleared, std::vector<int>{-1});
    int v = 0;
    EXPECT_EQ(ch->GetFifoLoad(&v), KVAPI_E_INVALID_MODE);  // no L3 mode yet
    int64_t bps;
    EXPECT_EQ(ch->GetTsRateBps(&bps), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(ch->SetRxMode(21 | 0x2000000), KVAPI_E_NOT_SUPPORTED);
    ASSERT_EQ(ch->SetRxMode(22), KVAPI_OK);
    // The HAL is given mode 21 with the time bit (0x15 is 21) although 22 was asked for. It
    // delivers stamped frames, and the channel makes the dummies and drops the times itself.
    EXPECT_EQ(hal.m_mode, 0x1000015);
    ASSERT_EQ(ch->GetFifoLoad(&v), KVAPI_OK);
    // A mode of another kind hands the port back: inactive, and OK.
    EXPECT_EQ(ch->SetRxMode(17), KVAPI_OK);
    EXPECT_EQ(ch->GetFifoLoad(&v), KVAPI_E_INVALID_MODE);
    // Sets the HAL's state directly, as if the port had been started elsewhere. The channel must
    // look at that state before changing modes.
    hal.m_control = 1;
    EXPECT_EQ(ch->SetRxMode(21), KVAPI_E_NOT_IDLE);
    hal.m_control = 0;
    {
        L3Hal asi({});
        auto asiCh = L3InpChannel_Hal::Create(&asi, CapsWith(CAP_ASI), 2139, 3, &r);
        ASSERT_EQ(asiCh->SetRxMode(21), KVAPI_OK);
        // On a port with just the ASI capability the same mode 21 reaches the HAL as mode 20. With
        // no capability at all it is refused.
        EXPECT_EQ(asi.m_mode, 20);
        L3Hal none({});
        auto noneCh = L3InpChannel_Hal::Create(&none, KvCaps{}, 2139, 3, &r);
        EXPECT_EQ(noneCh->SetRxMode(21), KVAPI_E_NOT_SUPPORTED);
    }
}

namespace {

// 8PSK 9/10 frames at 27.5 Msym/s with 4-byte time prefixes; two dummy frames (counters 5
// and 6, and their time) are missing before frame 5. Records of whole 4-byte words: the
// receive channel hands out nothing less.
const double kFrameTicks = 21690 / 27.5e6 * 54e6, kDummyTicks = 3330 / 27.5e6 * 54e6;

std::vector<Bytes> HalRecords()
{
    std::mt19937 rng(2);
    std::vector<Bytes> records;
    for (int i = 0; i < 10; ++i) {
        const uint32_t t = uint32_t(5000 + i * kFrameTicks + (i >= 5 ? 2 * kDummyTicks : 0));
        // The data length 302 + 4n makes the record 320 + 4n bytes, a whole number of words.
        // Record 5 carries counter 7 and time 231034, that is 5000 + 5 x 42591.27 + 2 x 6538.91
        // cut to an integer.
        records.push_back(Record4(t, uint8_t(i >= 5 ? i + 2 : i), 302 + 4 * (rng() % 750), rng));
    }
    return records;
}

// Builds the output the channel should give for these records. With rewrite the counters run on
// from 0 without the gap, and without stamped the 4-byte time is left out.
Bytes HalExpected(const std::vector<Bytes>& records, bool rewrite, bool stamped, bool dummies)
{
    Bytes want;
    uint8_t counter = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        Bytes rec = records[i];
        if (rewrite)
            rec[4 + 3] = counter++;
        // The place of the gap is fixed here to match HalRecords. The dummy times are based on
        // record 4, at 175365, which gives 181903 and 188441.
        if (dummies && i == 5) {
            for (int k = 0; k < 2; ++k) {
                uint32_t t;
                std::memcpy(&t, records[4].data(), 4);
                t += uint32_t(kDummyTicks) * uint32_t(k + 1);
                if (stamped) {
                    uint8_t tb[4];
                    std::memcpy(tb, &t, 4);
                    want.insert(want.end(), tb, tb + 4);
                }
                const Bytes d = {0xB8, 0, 0, uint8_t(5 + k), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
                want.insert(want.end(), d.begin(), d.end());
            }
        }
        want.insert(want.end(), rec.begin() + (stamped ? 0 : 4), rec.end());
    }
    return want;
}

// Queries the receive channel many times, then reads all it holds.
Bytes DrainHal(L3InpChannel& ch)
{
    int load = 0;
    // The load query is what makes the channel fetch from the HAL, so repeating it pulls in the
    // whole stream. Ten records come to at most 33160 bytes, far less than 100 reads can bring.
    // The last load is the one read.
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(ch.GetFifoLoad(&load), KVAPI_OK);
    Bytes got(static_cast<size_t>(load));
    EXPECT_EQ(ch.Read(got.data(), load), KVAPI_OK);
    return got;
}

} // namespace

TEST(L3InpChannelHalTest, RecordsWithRewrittenCountersTimesAndDummies)
{
    const std::vector<Bytes> records = HalRecords();
    Bytes stream;
    for (const Bytes& r : records)
        stream.insert(stream.end(), r.begin(), r.end());
    // Type 5581 with firmware 7 is the case where the channel numbers the frames itself. That
    // hides the gap, so even mode 22 (0x16) writes no dummies. With firmware 6, or with type 2139,
    // the received counters stay and the two dummies appear.
    const struct {
        int type, firmware, mode;
        bool rewrite, stamped, dummies;
    } cases[] = {
        {5581, 7, 21, true, false, false},       // the channel counts: no gap left
        {5581, 7, 0x1000016, true, true, false},  // nor dummies
        {5581, 6, 0x1000016, false, true, true},
        {2139, 7, 22, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " fw " << c.firmware << " mode " << std::hex << c.mode);
        L3Hal hal(stream);
        KVAPI_RESULT r;
        auto ch = L3InpChannel_Hal::Create(&hal, CapsWith(CAP_RX_DVBS2), c.type, c.firmware, &r);
        ASSERT_EQ(ch->SetRxMode(c.mode), KVAPI_OK);
        ASSERT_EQ(ch->SetRxControl(1), KVAPI_OK);
        const Bytes want = HalExpected(records, c.rewrite, c.stamped, c.dummies);
        const Bytes got = DrainHal(*ch);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        int flags, latched;
        ASSERT_EQ(ch->GetFlags(&flags, &latched), KVAPI_OK);
        EXPECT_EQ(flags, 1);  // the HAL's sync bit gone, the channel's own clear
        EXPECT_EQ(latched, 0);
        uint8_t b[8];
        // Everything was drained before, so asking for 8 bytes exceeds the load and must fail.
        EXPECT_EQ(ch->Read(b, 8), KVAPI_E_INTERNAL);
    }
}

// The records a query reads are in the load it reports, not only in the next one's.
TEST(L3InpChannelHalTest, LoadCountsTheRecordsReadByThatQuery)
{
    const std::vector<Bytes> records = HalRecords();
    Bytes stream = records[0];
    stream.insert(stream.end(), records[1].begin(), records[1].end());
    L3Hal hal(stream);
    // Each planned read delivers exactly one record. A single load query must therefore keep
    // fetching until the HAL is empty to report both.
    hal.m_reads = {records[0].size(), records[1].size()};
    KVAPI_RESULT r;
    auto ch = L3InpChannel_Hal::Create(&hal, CapsWith(CAP_RX_DVBS2), 2139, 7, &r);
    ASSERT_EQ(ch->SetRxMode(21), KVAPI_OK);
    ASSERT_EQ(ch->SetRxControl(1), KVAPI_OK);
    int load = -1;
    ASSERT_EQ(ch->GetFifoLoad(&load), KVAPI_OK);
    const Bytes both = HalExpected({records[0], records[1]}, false, false, false);
    EXPECT_EQ(size_t(load), both.size());
    Bytes got(both.size());
    ASSERT_EQ(ch->Read(got.data(), int(got.size())), KVAPI_OK);
    EXPECT_TRUE(got == both);
    ASSERT_EQ(ch->GetFifoLoad(&load), KVAPI_OK);
    EXPECT_EQ(load, 0);
}

TEST(L3InpChannelHalTest, FrameStartingAtTheEndOfAReadAfterGarbageComesOutWhole)
{
    const std::vector<Bytes> records = HalRecords();
    // The first read ends in garbage and the first 8 bytes of the second record, too few
    // for a header.
    const size_t garbage = 100 + (4 - (records[0].size() + 108) % 4) % 4;
    Bytes stream = records[0];
    stream.insert(stream.end(), garbage, 0x11);
    stream.insert(stream.end(), records[1].begin(), records[1].end());
    stream.insert(stream.end(), records[2].begin(), records[2].end());
    L3Hal hal(stream);
    // The read ends 8 bytes into the second record, after its 4-byte time and 4-byte L3 header but
    // before the baseband header. The channel must keep those bytes while it searches for sync and
    // join them to the next read.
    hal.m_reads = {records[0].size() + garbage + 8};
    KVAPI_RESULT r;
    auto ch = L3InpChannel_Hal::Create(&hal, CapsWith(CAP_RX_DVBS2), 2139, 7, &r);
    // Mode 22 makes a loss visible twice: if the second record were dropped, its bytes would be
    // missing and a dummy would stand in its place.
    ASSERT_EQ(ch->SetRxMode(22), KVAPI_OK);
    ASSERT_EQ(ch->SetRxControl(1), KVAPI_OK);
    const Bytes got = DrainHal(*ch);
    const Bytes want = HalExpected({records[0], records[1], records[2]}, false, false, false);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    int flags, latched;
    ASSERT_EQ(ch->GetFlags(&flags, &latched), KVAPI_OK);
    EXPECT_NE(latched & L3InpChannel::kSyncError, 0);
}

// The same records through the classic card's receive channel: DMA reads of the port's
// source, FIFO level and FIFO word from the receive registers.
class L3InpChannelKvaTest : public KvaTest::KvaCardTest
{
};

TEST_F(L3InpChannelKvaTest, RecordsThroughTheSimulatedCard)
{
    const std::vector<Bytes> records = HalRecords();
    Bytes stream;
    for (const Bytes& r : records)
        stream.insert(stream.end(), r.begin(), r.end());
    size_t at = 0;
    // DMA blocks and single FIFO words both draw from this one position, so the bytes keep their
    // order however the channel splits its reads. Past the end it fills with zeros, and the
    // position stops at the stream's size.
    auto take = [&](uint8_t* b, size_t n) {
        for (size_t i = 0; i < n; ++i)
            b[i] = at + i < stream.size() ? stream[at + i] : 0;
        at = std::min(stream.size(), at + n);
    };
    m_card.SetRxSource(0, [&](uint64_t, uint8_t* b, size_t n) { take(b, n); });
    for (bool stamped : {false, true}) {
        SCOPED_TRACE(stamped);
        // Both passes share the stream, so the position goes back to the start before the new HAL
        // is used.
        at = 0;
        KvaTest::ReactiveKvaHal hal;
        ASSERT_EQ(hal.AttachDevice(0, 0, 0), KVAPI_OK);
        // Answers two receive registers and returns false for the others. The level is worked out
        // at each read, so it falls by 4 with each FIFO word and by the block size with each DMA
        // transfer.
        hal.m_rxRead = [&](int offset, uint32_t* value) {
            if (offset == 24) {  // FIFO level: what the port has not delivered yet
                *value = uint32_t(stream.size() - at);
                return true;
            }
            if (offset == 64) {  // FIFO word
                take(reinterpret_cast<uint8_t*>(value), 4);
                return true;
            }
            return false;
        };
        KVAPI_RESULT r;
        auto ch = L3InpChannel_Hal::Create(&hal, CapsWith(CAP_RX_DVBS2), 5581, 7, &r);
        ASSERT_EQ(ch->SetRxMode(stamped ? 0x1000015 : 21), KVAPI_OK);
        ASSERT_EQ(ch->SetRxControl(1), KVAPI_OK);
        const Bytes got = DrainHal(*ch);
        // Type 5581 with firmware 7 renumbers the frames, so the expected output has rewritten
        // counters and no dummies.
        EXPECT_TRUE(got == HalExpected(records, true, stamped, false)) << got.size();
        EXPECT_EQ(ch->SetRxControl(0), KVAPI_OK);  // the port's control register stays
    }
}
