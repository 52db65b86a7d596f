// A library modulator's samples played through the application sample callback into the
// software demodulator; the stream that comes out must be the modulator's input.
#include "Demod/SoftDemodulation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "SoftDemodPlayback.h"
#include "support/DvbtTestUtil.h"

using namespace Kvapi;

namespace {

// Data is called by the demodulator while the test thread polls Size, so both take the mutex. Each
// call adds one entry to stamps and one to lengths, which keeps the same index in both for the
// same block.
struct StreamSink {
    std::mutex m;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<int64_t, int64_t>> stamps;
    std::vector<int> lengths;
    int types = -1;
    static void Data(void* opaque, const KvStreamSelPars* sel, const uint8_t* data, int length, int64_t num,
                     int64_t den)
    {
        auto* s = static_cast<StreamSink*>(opaque);
        std::lock_guard<std::mutex> l(s->m);
        s->types = sel->m_StreamType;
        s->bytes.insert(s->bytes.end(), data, data + length);
        s->stamps.emplace_back(num, den);
        s->lengths.push_back(length);
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes.size();
    }
};

// The longest run of consecutive indexed packets, each byte-exact.
uint32_t LongestRun(const std::vector<uint8_t>& bytes)
{
    uint32_t best = 0, run = 0, last = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const uint8_t* p = &bytes[at];
        const uint32_t i = dvbt_test::IndexOf(p);
        const bool exact = std::memcmp(p, dvbt_test::IndexedPacket(i).data(), 188) == 0;
        // Indices 5, 6, 7, 9, 10 give runs 1, 2, 3, 1, 2 and a best of 3. A damaged packet sets
        // the run to 0, and the next exact one starts again at 1 whatever its index.
        run = exact && run > 0 && i == last + 1 ? run + 1 : (exact ? 1 : 0);
        last = i;
        best = std::max(best, run);
    }
    return best;
}

} // namespace

TEST(SoftDemodLoopbackTest, DvbcThroughTheSampleCallbackGivesTheTransportStreamBack)
{
    const Playback play = DvbcPlayback(6000);
    ASSERT_FALSE(play.samples.empty());
    StreamSink sink;
    PlaybackSource src{&play.samples};
    // Holds the samples back until the stream is open and reception is on, so the signal's start
    // is not played to a receiver that is still being set up.
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &StreamSink::Data, &sink, nullptr, nullptr, nullptr,
                        nullptr);
    KvDemodPars pars;
    pars.SetModType(6);  // 64-QAM
    pars.GetQamPars()->m_Annex = 2;
    pars.GetQamPars()->m_SymRate = play.symbolRate;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);

    KvStreamSelPars sel;
    sel.m_StreamId = 1;
    sel.m_StreamType = 23;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    src.go = true;
    // The ring keeps what is not a whole chunk; every whole one goes to the demodulator,
    // whose own threads may still hold the last of it: wait until the output stops.
    const uint64_t chunks = play.samples.size() / SoftDemodulation::kChunk;
    // The limit only keeps the test from hanging; running into it is not itself a failure, the
    // checks on the output decide.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // kChunk is in bytes and a complex 16-bit sample takes 4 of them, hence the division to
    // compare with NumSamples.
    while (sd.NumSamples() < chunks * (SoftDemodulation::kChunk / 4) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t seen = 0;
    // Output counts as finished when two readings 500 ms apart are equal.
    do {
        seen = sink.Size();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (sink.Size() != seen);
    int bitRate = 0;
    EXPECT_EQ(sd.GetTsRateBps(1, bitRate), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);

    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.types, 23);
    // A quarter of the 6000 packets sent must arrive in one unbroken run, which leaves room for
    // those lost before lock.
    EXPECT_GE(LongestRun(sink.bytes), 1500u);
    // 64-QAM at the symbol rate: 188/204 of 6 bits a symbol.
    const double rate = 6.0 * play.symbolRate / 8 * 188 / 204;
    // rate is in bytes per second, the reported value in bits. At 1 Msymbol/s, for example, rate
    // would be about 691176 and the expected report about 5529412, with 100 ppm allowed.
    EXPECT_NEAR(bitRate, rate * 8, rate * 8 * 1e-4);
    // After the first rate report every block is stamped with the stream time at its end.
    ASSERT_GE(sink.stamps.size(), 100u);
    // Fifty blocks from the end lies well after the first rate report, and k + 1 is still a valid
    // index.
    const size_t k = sink.stamps.size() - 50;
    ASSERT_EQ(sink.stamps[k].second, 1000000000);
    const int64_t step = sink.stamps[k + 1].first - sink.stamps[k].first;
    // Stamps mark block ends, so the step from k to k + 1 is the duration of block k + 1 and needs
    // that block's length. The numerators count nanoseconds; a 188-byte block at 1 Msymbol/s would
    // last 272000 of them.
    EXPECT_NEAR(double(step), 1e9 * sink.lengths[k + 1] / rate, 2.0);
}

namespace {

// Transport stream for the loopback modulator, handed out in the callback's pieces.
struct TsSource {
    std::vector<uint8_t> ts;
    std::atomic<size_t> pos{0};
    std::atomic<bool> stalled{false};
    static void Cb(void* opaque, uint8_t* buffer, int max, int* count)
    {
        auto* s = static_cast<TsSource*>(opaque);
        const size_t at = s->pos.load();
        // Gives the smaller of the space offered and what remains, so the last piece may be short
        // and later calls report 0 bytes.
        const size_t n = s->stalled.load() ? 0 : std::min(size_t(max), s->ts.size() - at);
        std::memcpy(buffer, s->ts.data() + at, n);
        s->pos = at + n;
        *count = int(n);
    }
};

} // namespace

// Here the callback supplies transport stream packets instead of samples, and a modulator inside
// the loopback turns them into the signal to be demodulated.
TEST(SoftDemodLoopbackTest, Type51CarriesTheTransportStreamThroughTheLoopbackModulator)
{
    TsSource src;
    src.ts = dvbt_test::IndexedStream(0, 30000);
    StreamSink sink;
    SoftDemodulation sd(-1, &TsSource::Cb, &src, &StreamSink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(51), KVAPI_OK);
    pars.GetDvbT2MiPars()->m_Bandwidth = 4;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, 64e6 / 7, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 2;
    sel.m_StreamType = 16;
    sel.m_Pars[1] = -1;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits for an amount of output instead of the end of input: 8000 packets of the 30000
    // available, of which 5000 must form one run.
    while (sink.Size() < 8000 * 188 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_GE(LongestRun(sink.bytes), 5000u);
}

TEST(SoftDemodLoopbackTest, DvbsReportsTheCodeRateItFoundOnceLocked)
{
    const Playback play = DvbsPlayback(2600, 3);  // 5/6
    ASSERT_FALSE(play.samples.empty());
    StreamSink sink;
    PlaybackSource src{&play.samples};
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &StreamSink::Data, &sink, nullptr, nullptr, nullptr,
                        nullptr);
    KvDemodPars pars;
    pars.SetModType(0);
    pars.GetDvbSPars()->m_CodeRate = 15;  // search
    pars.GetDvbSPars()->m_SymRate = play.symbolRate;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 3;
    sel.m_StreamType = 11;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    KvDemodPars got;
    ASSERT_EQ(sd.GetDemodControl(&got), KVAPI_OK);
    // Before lock the query returns the requested search value; the same call after playback
    // returns the rate that was found.
    EXPECT_EQ(got.GetDvbSPars()->m_CodeRate, 15);  // not locked yet
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    src.go = true;
    const uint64_t chunks = play.samples.size() / SoftDemodulation::kChunk;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sd.NumSamples() < chunks * (SoftDemodulation::kChunk / 4) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // As in the DVB-C test, the demodulator may still hold data after its last chunk was counted,
    // so the output has to settle before the result is read.
    size_t seen = 0;
    do {
        seen = sink.Size();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (sink.Size() != seen);
    ASSERT_EQ(sd.GetDemodControl(&got), KVAPI_OK);
    EXPECT_EQ(got.GetModType(), 0);
    // The demodulator's parameters number code rates differently from the modulator's: 5/6 is 3 in
    // DvbsPlayback above and 4 here.
    EXPECT_EQ(got.GetDvbSPars()->m_CodeRate, 4);
    EXPECT_EQ(got.GetDvbSPars()->m_SymRate, 1000000);
    ASSERT_EQ(sd.Reset(1), KVAPI_OK);
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.types, 11);
    EXPECT_GE(LongestRun(sink.bytes), 800u);
}
