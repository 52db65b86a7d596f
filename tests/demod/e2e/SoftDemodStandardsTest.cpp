// The default stream of each standard through the software demodulator: a library
// modulator's samples go in through the application sample callback and the modulator's
// input comes out byte-exact after lock, stamped with the stream time.
#include "Demod/SoftDemodulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "../SoftDemodPlayback.h"
#include "../../sigmd/atsc3/Atsc3Record.h"
#include "../../sigmd/atsc3/Atsc3StltpStream.h"
#include "../../sigmd/dvbt2/Dvbt2ModulatorHarness.h"
#include "Modulation/IsdbtMux.h"
#include "Modulation/ModPars.h"
#include "atsc3/atsc3_mod_params.h"
#include "dvbc2/dvbc2_enc.h"
#include "dvbs2/dvbs2_mod.h"
#include "core/utils.h"
#include "demod/sigmd_plot.h"
#include "support/DvbtTestUtil.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

// Collects what the receiver delivers on its data stream. The mutex covers all three fields,
// because a test polls Count while the receiver may still be calling Data. Entry i of blocks and
// entry i of stamps come from the same call, and types stays -1 until a first block arrives.
struct Sink {
    std::mutex m;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::pair<int64_t, int64_t>> stamps;
    int types = -1;
    static void Data(void* opaque, const KvStreamSelPars* sel, const uint8_t* data, int length, int64_t num,
                     int64_t den)
    {
        auto* s = static_cast<Sink*>(opaque);
        std::lock_guard<std::mutex> l(s->m);
        s->types = sel->m_StreamType;
        // The bytes are copied here, so the comparison after the run does not depend on how long
        // the receiver keeps its buffer.
        s->blocks.emplace_back(data, data + length);
        s->stamps.emplace_back(num, den);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m);
        return blocks.size();
    }
};

// Plot items as the caller gets them: the record of the stream and the item's first word.
struct Plots {
    std::mutex m;
    std::vector<std::pair<int, int>> seen;  // stream type, first word
    static void Item(void* opaque, const KvStreamSelPars* sel, const plot_record* item)
    {
        auto* p = static_cast<Plots*>(opaque);
        std::lock_guard<std::mutex> l(p->m);
        p->seen.emplace_back(sel->m_StreamType, item->kind);
    }
};

// The longest run of consecutive indexed packets, each byte-exact, in the blocks.
uint32_t LongestTsRun(const std::vector<std::vector<uint8_t>>& blocks)
{
    std::vector<uint8_t> bytes;
    for (const auto& b : blocks)
        bytes.insert(bytes.end(), b.begin(), b.end());
    // The blocks were joined first, so a packet that straddles two blocks still counts. The walk
    // steps 188 bytes from the very first byte and never searches for a packet start, so the
    // output has to begin on a packet boundary. An incomplete tail is ignored.
    uint32_t best = 0, run = 0, last = 0;
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        const uint8_t* p = &bytes[at];
        const uint32_t i = dvbt_test::IndexOf(p);
        const bool exact = std::memcmp(p, dvbt_test::IndexedPacket(i).data(), 188) == 0;
        // Exact packets 7, 8, 9, 12 give runs of 1, 2, 3, 1. A damaged packet sets the run to 0,
        // and the test for run > 0 keeps its index, which may be garbage, from linking it to the
        // next good packet.
        run = exact && run > 0 && i == last + 1 ? run + 1 : (exact ? 1 : 0);
        last = i;
        best = std::max(best, run);
    }
    return best;
}

// ALP packet k: a single IPv4 packet of 300 to 555 bytes that carries its index.
std::vector<uint8_t> AlpPacket(uint32_t k)
{
    // The length repeats every 256 packets: k = 0 and k = 256 both give 300, k = 255 gives 555.
    // The index bytes, not the length, tell such packets apart.
    const int length = 300 + int(k % 256);
    std::vector<uint8_t> p(size_t(2 + length));
    // A length of at most 555 leaves the top five bits of the first byte zero, which in an ALP
    // header reads as IPv4, single packet, with an 11-bit length. For 300 the two bytes are 0x01
    // and 0x2C.
    p[0] = uint8_t(length >> 8);
    p[1] = uint8_t(length);
    for (int i = 0; i < 4; ++i)
        p[size_t(2 + i)] = uint8_t(k >> (24 - 8 * i));
    // The filler depends on both the index and the position, so shifted bytes or a payload mixed
    // from two packets fail the comparison.
    for (int i = 6; i < 2 + length; ++i)
        p[size_t(i)] = uint8_t(k * 11 + uint32_t(i));
    return p;
}

// Unlike the TS variant this does not join the blocks: each block has to be exactly one whole ALP
// packet, so a split or merged packet breaks the run.
uint32_t LongestAlpRun(const std::vector<std::vector<uint8_t>>& blocks)
{
    uint32_t best = 0, run = 0, last = 0;
    for (const auto& b : blocks) {
        // A block too short to hold an index is taken as k = 0. It still cannot pass as exact,
        // because packet 0 is 302 bytes long with its header.
        const uint32_t k = b.size() >= 6 ? uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5] : 0;
        const bool exact = b == AlpPacket(k);
        run = exact && run > 0 && k == last + 1 ? run + 1 : (exact ? 1 : 0);
        last = k;
        best = std::max(best, run);
    }
    return best;
}

// The modulator that ModPars prepares, writing 16-bit samples at its own rate.
bool PlayModPars(ModPars& mp, double seconds, Playback& out, std::function<void(sigmd_mod_header*)> tweak = {})
{
    // The caller must have set the modulation on mp before this point. An invalid record, missing
    // library parameters or a modulator that does not open each return false, which the table test
    // turns into a failed assertion.
    if (mp.m_Data.CheckValidity() != KVAPI_OK)
        return false;
    ModLibPars* lib = mp.GetLibPars();
    if (lib == nullptr)
        return false;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->output_format = SIGMD_FMT_CS16;
    h->level = 9590.0f;
    h->opaque = &out.samples;
    h->write_cb = PlaybackAppend;
    out.sampleRate = mp.GetLibSampleRate().ToDouble();
    // The tweak runs after the common settings so that it can override them, and before the sample
    // rate is looked at and the modulator opened so that its changes take effect in both.
    if (tweak)
        tweak(h);
    // A sample rate set in the header wins over the rate that mp reports. The DVB-S2 row sets
    // 2500000/1, so the playback is labelled 2.5 MHz; a wrong label would make the demodulator run
    // at the wrong rate.
    if (h->sample_rate.num != 0)
        out.sampleRate = double(h->sample_rate.num) / double(h->sample_rate.den);
    sigmd_mod_handle* mod = sigmd_mod_open(lib->m_pClass, lib->m_pPars);
    if (mod == nullptr)
        return false;
    // A modulator that is full takes part of a block; the rest is offered again.
    const auto packets = uint32_t(seconds * mp.GetTsRate(0).ToDouble() / 8 / 188) + 1;
    // Input goes in whole groups of 64, so the last group may overshoot. At 1504000 bit/s, one
    // second needs 1000 + 1 packets, which takes 16 groups or 1024 packets. The index runs on
    // across groups, which is what LongestTsRun counts.
    for (uint32_t first = 0; first < packets; first += 64) {
        const auto ts = dvbt_test::IndexedStream(first, 64);
        size_t at = 0;
        // The bound of 1000 rounds keeps a modulator that goes on accepting zero bytes from
        // hanging the test.
        for (int round = 0; at < ts.size() && round < 1000; ++round) {
            const int taken = sigmd_mod_write(mod, 0, ts.data() + at, int(ts.size() - at));
            if (taken < 0)
                break;
            at += size_t(taken);
        }
    }
    sigmd_mod_close(mod);
    return true;
}

// ALP packets in, frames of the 6 MHz 8K record out.
struct Atsc3Source {
    uint32_t next = 0;
    std::vector<uint8_t>* samples = nullptr;
    static int Read(void* opaque, int, uint8_t* buffer, int capacity, const atsc3_input_time*)
    {
        auto* s = static_cast<Atsc3Source*>(opaque);
        const std::vector<uint8_t> p = AlpPacket(s->next);
        // A packet that does not fit is refused before the index moves on, so no number is skipped
        // in the sequence.
        if (int(p.size()) > capacity)
            return -1;
        ++s->next;
        std::memcpy(buffer, p.data(), p.size());
        return int(p.size());
    }
};

// Both the source and the record are locals, so the modulator is opened and closed within this
// function; only the samples and their rate leave it.
bool PlayAtsc3(int frames, Playback& out)
{
    atsc3_test::Record r;
    Atsc3Source src;
    r.p.h.output_format = SIGMD_FMT_CS16;
    r.p.h.level = 9590.0f;
    r.p.h.opaque = &out.samples;
    r.p.h.write_cb = PlaybackAppend;
    r.p.read_input = Atsc3Source::Read;
    r.p.read_input_opaque = &src;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    if (h == nullptr)
        return false;
    // The writes carry no data because the modulator pulls its input through read_input; each call
    // just drives it on.
    for (int i = 0; i < frames; ++i)
        sigmd_mod_write(h, 0, nullptr, 0);
    sigmd_mod_close(h);
    // 6912000 is 18 times 384 kHz, the baseband rate of a 6 MHz ATSC 3.0 channel.
    out.sampleRate = 6912000;
    return true;
}

bool HasAvx2()
{
    return (sigmd_get_cpu_flags() & SIGMD_CPU_AVX2) != 0;
}

// Plays the samples, waits until every whole chunk went to the demodulator and the output
// stopped, and reads the stream's rate (and whatever `atEnd` reads) before the stop.
void Receive(SoftDemodulation& sd, PlaybackSource& src, Sink& sink, int stream, int& bitRate,
             const std::function<void()>& atEnd = {})
{
    // Reception is switched on first and the source released after it, so the recording plays from
    // its first sample into a running receiver. A failed ASSERT in this helper leaves only the
    // helper; the calling test carries on with its own checks.
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    src.go = true;
    const uint64_t chunks = src.samples->size() / SoftDemodulation::kChunk;
    // One deadline covers both waits below, so a receiver that stalls ends in failed checks and
    // not in an endless loop.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (sd.NumSamples() < chunks * (SoftDemodulation::kChunk / 4) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t seen = 0;
    // Taking in the last chunk does not mean its output has appeared. The output counts as
    // finished once the number of blocks stays the same for half a second.
    do {
        seen = sink.Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (sink.Count() != seen && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(sd.GetTsRateBps(stream, bitRate), KVAPI_OK);
    if (atEnd)
        atEnd();
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);
}

} // namespace

// Each row supplies a modulator run, a demodulator record, the stream to open and the limits to
// meet, and gets a fresh receiver. A failed EXPECT lets the remaining rows run, while a failed
// ASSERT ends the whole table.
TEST(SoftDemodStandardsTest, DefaultStreamOfEachStandardCarriesTheModulatorInput)
{
    KvDemodPars atsc;
    atsc.SetModType(10);
    KvDemodPars s2;
    s2.SetModType(33);
    // This has to agree with the symbol rate that the DVB-S2 row gives its modulator.
    s2.GetDvbS2Pars()->m_SymRate = 1000000;
    KvDemodPars dvbt;
    dvbt.SetModType(9);
    dvbt.GetDvbTPars()->m_Bandwidth = 4;
    KvDemodPars t2;
    t2.SetModType(11);
    t2.GetDvbT2Pars()->m_Bandwidth = 4;
    KvDemodPars c2;
    c2.SetModType(52);
    c2.GetDvbC2Pars()->m_Bandwidth = 8;
    KvDemodPars a3;
    a3.SetModType(69);

    struct Row {
        const char* what;
        bool needsAvx2;
        // Fills the playback with samples and their rate, and returns false if the modulator
        // refuses the settings.
        std::function<bool(Playback&)> play;
        KvDemodPars pars;
        int streamType;
        bool alp;
        // The run is measured anywhere in the output, so packets lost before lock do not count
        // against it; the limit must stay below what the modulator was fed.
        uint32_t minRun;
        int statId;  // an error rate of the measurement history, of stream key statIndex
        int statIndex;
        // The limit is inclusive. With 0.0 a single counted frame error fails the row, while the
        // limits for bit error rates measured ahead of a decoder leave a little room.
        double maxRate;
        int plotType;  // a plot stream opened beside the data (-1: none)
    };
    const Row rows[] = {
        {"ATSC 8-VSB", true,
         [](Playback& out) {
             ModPars mp;
             mp.m_HwTypeNumber = 5807;
             return mp.SetModControl(10, 0, 64, -1, nullptr) == KVAPI_OK && PlayModPars(mp, 0.5, out);
         },
         atsc, 0, false, 1500, 259, 0, 1e-6, -1},  // BerPreRS
        {"DVB-S2 8PSK 2/3", true,
         [](Playback& out) {
             ModPars mp;
             if (mp.SetModControl(33, 1, 0, 0, nullptr) != KVAPI_OK || mp.SetSymbolRate(1000000) != KVAPI_OK)
                 return false;
             // Shaping at 2500000 samples a second for 1000000 symbols a second gives 2.5 samples
             // per symbol. PlayModPars picks this rate up from the header.
             return PlayModPars(mp, 2.0, out, [](sigmd_mod_header* h) {
                 h->shaping = 1;
                 h->sample_rate = {2500000, 1};
             });
         },
         s2, 12, false, 1000, 278, 0, 0.0, -1},  // FerPostBCH
        {"DVB-T 8 MHz QPSK 1/2", false,
         [](Playback& out) {
             ModPars mp;
             return mp.SetModControl(9, 0, 4 + 0x10 + 0x100 + 0x2000 + 0x10000, -1, nullptr) == KVAPI_OK &&
                    PlayModPars(mp, 0.6, out);
         },
         dvbt, 15, false, 1000, 260, 0, 1e-3, -1},  // BerPreVit
        {"DVB-T2 1K 64-QAM 1/2", false,
         [](Playback& out) {
             KvDvbT2Pars rec;
             rec.Init(1);
             rec.m_NumPlps = 1;
             rec.m_FftSize = 0;  // 1K, guard 1/8, PP3: short frames
             rec.m_GuardInterval = 4;
             rec.m_PilotPattern = 3;
             rec.m_BwtExt = false;
             rec.m_NumDataSymbols = 60;
             rec.m_L1Modulation = 1;
             KvDvbT2PlpPars& plp = rec.m_Plps[0];
             // The PLP id appears three times and must agree: here, in the first parameter of the
             // stream selection, and as the row's statIndex.
             plp.m_Id = 1;
             plp.m_Modulation = 2;
             plp.m_CodeRate = 0;
             plp.m_FecType = 0;
             plp.m_NumBlocks = 5;
             plp.m_TimeIlLength = 1;
             ModPars mp;
             // The record is checked before it reaches the modulator, and the && chain stops at
             // the first refusal, so no samples are made from a half-applied set-up.
             return rec.CheckValidity() == KVAPI_OK && mp.SetModControl(11, -1, -1, -1, &rec) == KVAPI_OK &&
                    PlayModPars(mp, 1.0, out);
         },
         t2, 16, false, 1500, 278, 1, 0.0, -1},  // FerPostBCH of PLP 1
        {"DVB-C2 64-QAM 4/5", false,
         [](Playback& out) {
             KvDvbC2Pars rec;
             rec.m_GuardInterval = 0;
             rec.m_NetworkId = 0x0C02;
             rec.m_SystemId = 0x0098;
             rec.m_C2Bandwidth = 142;
             rec.m_ParB = 1;
             KvDvbC2DSlicePars& slice = rec.m_DSlices[0];
             // Slice id 3 and PLP id 5 are the values that the stream selection below asks for;
             // the PLP id is also the row's statIndex.
             slice.m_Id = 3;
             // A tune position of 71 with offsets of -71 and 71 makes the slice reach from 0 to
             // 142, the whole of the bandwidth set above.
             slice.m_TunePosition = 71;
             slice.m_OffsetLeft = -71;
             slice.m_OffsetRight = 71;
             slice.m_Type = 0;
             KvDvbC2PlpPars plp;
             plp.Init(5);
             plp.m_FecType = 1;
             plp.m_Constellation = 2;
             plp.m_CodeRate = 3;
             slice.m_Plps = {plp};
             ModPars mp;
             return mp.SetModControl(52, -1, -1, -1, &rec) == KVAPI_OK && PlayModPars(mp, 0.9, out);
         },
         c2, 7, false, 3000, 278, 5, 0.0, 22},  // FerPostBCH of PLP 5
        {"ATSC 3.0 256QAM 10/15", false, [](Playback& out) { return PlayAtsc3(16, out); }, a3, 1, true, 2500,
         278, 0, 0.0, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A row that needs AVX2 is passed over without a failure on a machine that lacks it, and
        // the other rows still run.
        if (row.needsAvx2 && !HasAvx2())
            continue;
        Playback play;
        ASSERT_TRUE(row.play(play));
        // Receive waits for whole chunks only, so a recording shorter than one chunk would give it
        // nothing to wait for.
        ASSERT_GT(play.samples.size(), size_t(4 * SoftDemodulation::kChunk));
        Sink sink;
        Plots plots;
        // The source keeps a pointer to the samples, so they must not be resized or moved from
        // here on. The sink, the plots and the source are declared before the receiver, which
        // means they are destroyed after it and its callbacks never meet a dead object.
        PlaybackSource src{&play.samples};
        // Held closed until Receive opens it, so that the streams are open before the first sample
        // arrives.
        src.go = false;
        SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &Sink::Data, &sink, nullptr, nullptr, &Plots::Item,
                            &plots);
        ASSERT_EQ(sd.SetDemodControl(row.pars, false, 0, play.sampleRate, 1), KVAPI_OK);
        if (row.plotType >= 0) {
            KvStreamSelPars plot;
            plot.m_StreamId = 5;
            plot.m_StreamType = row.plotType;
            plot.m_Pars[0] = 1;  // every millisecond
            ASSERT_EQ(sd.OpenStream(plot), KVAPI_OK);
        }
        KvStreamSelPars sel;
        // The same id is passed to Receive, which asks for the rate of this stream.
        sel.m_StreamId = 4;
        sel.m_StreamType = row.streamType;
        // DVB-T2: PLP 1, no common PLP; DVB-C2: data slice 3, PLP 5, no common PLP;
        // ATSC 3.0: PLP 0.
        if (row.streamType == 16) {
            sel.m_Pars[0] = 1;
            sel.m_Pars[1] = -1;
        }
        if (row.streamType == 7) {
            sel.m_Pars[0] = 3;
            sel.m_Pars[1] = 5;
            sel.m_Pars[2] = -1;
        }
        ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
        int bitRate = 0;
        bool locked = false;
        // The starting values are ones that the checks below reject, so the row also fails if
        // Receive returns before it has run the lambda.
        KVAPI_RESULT rateResult = KVAPI_E_INTERNAL;
        double rate = -1;
        // The lambda runs after the output has stopped but before reception is switched off, so
        // the lock and the error rate are those of a live receiver.
        Receive(sd, src, sink, 4, bitRate, [&] {
            locked = sd.IsLocked();
            rateResult = sd.GetErrorRate(row.statIndex, row.statId, rate);
        });
        // The refreshes followed the signal: locked at its end, an error rate over the
        // last seconds of a clean channel.
        EXPECT_TRUE(locked);
        EXPECT_GT(sd.RefreshCount(), 0);
        EXPECT_EQ(rateResult, KVAPI_OK);
        EXPECT_GE(rate, 0.0);
        EXPECT_LE(rate, row.maxRate);

        if (row.plotType >= 0) {
            // The library's plot kind is replaced by the stream type.
            std::lock_guard<std::mutex> l(plots.m);
            ASSERT_FALSE(plots.seen.empty());
            for (const auto& [type, first] : plots.seen) {
                EXPECT_EQ(type, row.plotType);
                EXPECT_EQ(first, row.plotType);
            }
        }
        std::lock_guard<std::mutex> l(sink.m);
        EXPECT_EQ(sink.types, row.streamType);
        // The row's alp flag picks the counter, because ALP output is judged block by block and TS
        // output as one joined byte stream.
        EXPECT_GE(row.alp ? LongestAlpRun(sink.blocks) : LongestTsRun(sink.blocks), row.minRun) << sink.blocks.size() << " blocks";
        if (row.alp)
            continue;  // the ALP output reports no rate
        // Once the rate is known every block is stamped with the stream time at its end.
        ASSERT_GT(bitRate, 0);
        ASSERT_GE(sink.stamps.size(), 100u);
        // The pair of stamps is taken 50 blocks before the end, well after the rate is known. With
        // the minimum of 100 blocks, k is 50, so k + 1 is in range.
        const size_t k = sink.stamps.size() - 50;
        // With this denominator the numerator counts nanoseconds, which the expected step below
        // relies on.
        ASSERT_EQ(sink.stamps[k].second, 1000000000);
        const int64_t step = sink.stamps[k + 1].first - sink.stamps[k].first;
        // A stamp marks the end of its block, so the step from k to k + 1 is the duration of block
        // k + 1. For example, 1880 bytes at 1504000 bit/s last 10000000 ns, and the tolerance is
        // then 10000 + 2 ns.
        const double want = 1e9 * double(sink.blocks[k + 1].size()) * 8 / bitRate;
        EXPECT_NEAR(double(step), want, want * 1e-3 + 2);
    }
}

// The sweep of the transmitter-ID scanner through the receiver: the modulator's address
// gets its level in the table once its window was measured, its neighbours stay far
// below, and addresses of windows not yet reached keep minus infinity.
TEST(SoftDemodStandardsTest, Atsc3TxIdLevelIsInTheScannerTable)
{
    constexpr int kAddress = 6;  // second window, 4 .. 7
    atsc3_test::Record r;
    // The preamble and the subframe get the same FFT size and guard interval values; changing one
    // alone alters the frame that the scanner measures.
    r.p.preamble_fft_size = 2, r.p.preamble_guard_interval = 5, r.p.preamble_dx = 4;
    r.sf[0].fft_size = 2, r.sf[0].guard_interval = 5, r.sf[0].pilot_pattern = 8, r.sf[0].num_ofdm_symbols = 9;
    r.P(0, 0).mod = 0, r.P(0, 0).inner_code_length = 0;
    r.p.txid_injection_level_code[0] = 12;
    r.p.txid_address[0] = kAddress;
    Playback play;
    Atsc3Source in;
    r.p.h.output_format = SIGMD_FMT_CS16;
    r.p.h.level = 9590.0f;
    r.p.h.opaque = &play.samples;
    r.p.h.write_cb = PlaybackAppend;
    r.p.read_input = Atsc3Source::Read;
    r.p.read_input_opaque = &in;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    ASSERT_NE(h, nullptr);
    // The number of frames decides how far the sweep gets: far enough to cover addresses 0 to 7,
    // yet not to the last address, which is checked for being untouched.
    for (int i = 0; i < 12; ++i)
        sigmd_mod_write(h, 0, nullptr, 0);
    sigmd_mod_close(h);

    Sink sink;
    PlaybackSource src{&play.samples};
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &Sink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars a3;
    a3.SetModType(69);
    ASSERT_EQ(sd.SetDemodControl(a3, false, 0, 6912000, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 4;
    sel.m_StreamType = 1;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    int bitRate = 0;
    Receive(sd, src, sink, 4, bitRate);

    std::vector<float> levels;
    int64_t scans = 0;
    // The table is read after Receive has stopped the receiver, so the scanner must keep its
    // levels and its count across the stop.
    sd.TxIdScanner().GetLevels(levels);
    sd.TxIdScanner().GetScanCount(scans);
    ASSERT_EQ(levels.size(), 8192u);
    // Two windows of four addresses per 32K frame, one window a frame.
    EXPECT_GE(scans, 8);
    // The upper bound goes with the last check of the test: the sweep must not have come round to
    // address 8191.
    EXPECT_LT(scans, 8192);
    // In-band share of the chips (85 %), counted in the normalising power.
    const double a2 = 0.85 * std::pow(10.0, -12.0 / 10.0);
    EXPECT_NEAR(levels[kAddress], 10 * std::log10(a2 / (1 + a2)), 1.0);
    for (int a = 0; a < 8; ++a)
        if (a != kAddress) {
            // Addresses 0 to 7 other than the sent one have been measured too, and they must lie
            // more than 8 dB lower, or about -21 dB for the expected level.
            EXPECT_LT(levels[size_t(a)], levels[kAddress] - 8) << a;
        }
    EXPECT_EQ(levels[8191], -std::numeric_limits<float>::infinity());
}

namespace {

// One tunnel packet a call, as a UDP receiver would hand them over.
struct TunnelSource {
    std::vector<std::vector<uint8_t>> packets;
    // The test polls next and sets go while the receiver calls Cb, hence the atomics. The packet
    // list itself has no lock, so it has to be complete before go is set.
    std::atomic<size_t> next{0};
    std::atomic<bool> go{false};
    static void Cb(void* opaque, uint8_t* buffer, int max, int* count)
    {
        auto* s = static_cast<TunnelSource*>(opaque);
        const size_t at = s->next.load();
        *count = 0;
        // A count of 0 means there is nothing to hand over now. A packet larger than the buffer is
        // neither cut nor skipped: next stays on it.
        if (!s->go.load() || at >= s->packets.size() || int(s->packets[at].size()) > max)
            return;
        std::memcpy(buffer, s->packets[at].data(), s->packets[at].size());
        *count = int(s->packets[at].size());
        // Stored only after the copy, so when the test sees next reach the end, the last packet
        // has really been handed over. The separate load and store assume one call at a time.
        s->next = at + 1;
    }
};

} // namespace

TEST(SoftDemodStandardsTest, Type72TurnsTheTunnelIntoTheBasebandPacketsItCarried)
{
    atsc3_test::Record r;
    atsc3_stltp_test::DirectRun d;
    ASSERT_TRUE(d.Run(r, 8));
    atsc3_stltp_test::Tunnel t;
    TunnelSource src;
    // The expected packets and the tunnel both come from the same direct run, so the comparison
    // needs no demodulated signal.
    src.packets = t.Cut(atsc3_stltp_test::InnerPackets(d.frames, atsc3_stltp_test::TmOf(r.p, d)));
    ASSERT_FALSE(src.packets.empty());

    Sink sink;
    SoftDemodulation sd(-1, &TunnelSource::Cb, &src, &Sink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    ASSERT_EQ(pars.SetModType(72), KVAPI_OK);
    ASSERT_TRUE(sd.IsSwDemodType(pars));
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, 6912000, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 9;
    sel.m_StreamType = 2;  // raw baseband packets of PLP 0
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    ASSERT_EQ(sd.SetRxControl(1), KVAPI_OK);
    src.go = true;  // held back until the stream is open and delivers

    std::vector<std::vector<uint8_t>> want;
    // The last frame is left out of the expected list. Writing f + 1 < size also keeps an empty
    // list from wrapping the unsigned subtraction that size - 1 would need.
    for (size_t f = 0; f + 1 < d.frames.size(); ++f)
        for (const auto& b : d.frames[f].bbps)
            want.push_back(b.second);
    // The modulator sends a frame once the next one's preamble came; the ring passes on
    // whole chunks only: wait until the output stops after the tunnel ran dry.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Receive is not used here, because it waits for a number of samples from a PlaybackSource;
    // for a tunnel the sign of the end is that the last packet was taken.
    while (src.next.load() < src.packets.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t seen = 0;
    do {
        seen = sink.Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while ((sink.Count() != seen || seen == 0) && std::chrono::steady_clock::now() < end);
    ASSERT_EQ(sd.SetRxControl(0), KVAPI_OK);
    ASSERT_EQ(sd.StopDemodChecked(), KVAPI_OK);

    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.types, 2);
    ASSERT_GE(sink.blocks.size(), want.size() / 2);
    const auto at = std::find(want.begin(), want.end(), sink.blocks.front());
    ASSERT_NE(at, want.end());
    const size_t off = size_t(at - want.begin());
    // Packets may be lost at the start, but at most a quarter. With 40 expected packets, at least
    // 20 must arrive and the first may be no later than number 10; from there on none may be
    // missing.
    EXPECT_LE(off, want.size() / 4);
    // The loop stops at the end of the expected list, since packets of the left-out last frame may
    // still follow.
    for (size_t i = 0; i < sink.blocks.size() && off + i < want.size(); ++i)
        ASSERT_EQ(sink.blocks[i], want[off + i]) << "block " << i;
}

namespace {

// GSE records for the DVB-S2 modulator: protocol type, a 6-byte label of its own (no
// label re-use), a numbered PDU.
struct GseRecords {
    std::vector<std::vector<uint8_t>> sent;
    static int Read(void* opaque, int, uint8_t* buffer, int capacity, const int64_t*)
    {
        auto* s = static_cast<GseRecords*>(opaque);
        const uint32_t k = uint32_t(s->sent.size());
        // Lengths run from 40 to 1339 and jump about, so packets cross frame borders at varying
        // places: k = 14 gives 40 + 1358 % 1300 = 98. The shortest record still has 32 bytes after
        // the type and the label.
        const int length = 40 + int(k * 97 % 1300);
        // Nothing is recorded for a record that does not fit, so the next call offers the same
        // index again.
        if (length > capacity)
            return 0;
        buffer[0] = 0x08;
        buffer[1] = 0x00;
        buffer[2] = 0x02;
        buffer[3] = 0xA0;
        // The index fills the last four bytes of the label, which makes each label different from
        // the one before. It is repeated as the first four bytes of the PDU.
        for (int i = 0; i < 4; ++i)
            buffer[4 + i] = uint8_t(k >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i)
            buffer[8 + i] = uint8_t(k >> (24 - 8 * i));
        for (int i = 12; i < length; ++i)
            buffer[i] = uint8_t(k * 13 + uint32_t(i));
        s->sent.emplace_back(buffer, buffer + length);
        return length;
    }
};

// A whole GSE packet of a record: start and end set, label type 0, the length of
// what follows the length field.
std::vector<uint8_t> GsePacketOf(const std::vector<uint8_t>& record)
{
    const size_t n = record.size();
    // The length field has 12 bits, its upper four sharing the first byte with the flags, so a
    // record must stay below 4096 bytes. The longest one, 1339 = 0x53B, gives 0xC5 0x3B. The
    // record already has type, label and PDU in packet order and follows unchanged.
    std::vector<uint8_t> p = {uint8_t(0xC0 | (n >> 8)), uint8_t(n)};
    p.insert(p.end(), record.begin(), record.end());
    return p;
}

} // namespace

TEST(SoftDemodStandardsTest, GsePacketsComeBackFromDvbS2Frames)
{
    if (!HasAvx2())
        GTEST_SKIP() << "the DVB-S2 demodulator needs AVX2 with FMA";
    GseRecords records;
    Playback play;
    dvbs2_mod_params p{};
    // The defaults come first, because they would overwrite settings made before them.
    sigmd_mod_default_params(&dvbs2_modulator, &p);
    // the symbol output and input this code reads (the defaults give complex samples)
    p.h.output_format = SIGMD_FMT_SYM4;
    p.h.shaping = 0;
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.level = 9590.0f;
    p.h.shaping = 1;
    p.h.sample_rate = {2500000, 1};
    p.h.opaque = &play.samples;
    p.h.write_cb = PlaybackAppend;
    p.symbol_rate = 1000000;
    p.input_mode = 3;
    p.modcod = 6;  // QPSK 2/3
    p.pilots = 1;
    // Input is pulled through this callback, which is why the writes below pass no data.
    p.data_cb = GseRecords::Read;
    p.data_opaque = &records;
    sigmd_mod_handle* mod = sigmd_mod_open(&dvbs2_modulator, &p);
    ASSERT_NE(mod, nullptr);
    for (int f = 0; f < 60; ++f)
        sigmd_mod_write(mod, 0, nullptr, 0);
    sigmd_mod_close(mod);
    // Must equal the sample rate set in the modulator's header above.
    play.sampleRate = 2500000;

    Sink sink;
    PlaybackSource src{&play.samples};
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &Sink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    pars.SetModType(32);
    pars.GetDvbS2Pars()->m_SymRate = 1000000;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 6;
    sel.m_StreamType = 14;  // switches the demodulator to frame output
    sel.m_Pars[0] = -1;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    int bitRate = 0;
    Receive(sd, src, sink, 6, bitRate);

    std::vector<std::vector<uint8_t>> want;
    for (const auto& r : records.sent)
        want.push_back(GsePacketOf(r));
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.types, 14);
    ASSERT_GE(sink.blocks.size(), 100u);
    // Packets sent before lock are lost, so the first received packet fixes the offset. Every
    // record carries its own index, so the match is unique. If it is number 12, block 1 must be
    // number 13, and so on without a gap to the end.
    const auto at = std::find(want.begin(), want.end(), sink.blocks.front());
    ASSERT_NE(at, want.end());
    const size_t off = size_t(at - want.begin());
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
        // Checked before the access, so surplus output fails the test and does not read past the
        // expected list.
        ASSERT_LT(off + i, want.size());
        ASSERT_EQ(sink.blocks[i], want[off + i]) << "packet " << i;
    }
}

TEST(SoftDemodStandardsTest, GsePacketsComeBackFromDvbC2BasebandFrames)
{
    // One type-2 slice (GSE needs its FECFrame headers) with one 64-QAM 4/5 PLP.
    GseRecords records;
    Playback play;
    dvbc2_plp_params plp{};
    plp.plp_id = 5;
    plp.plp_type = 2;
    plp.payload_type = 2;
    plp.label_type = 0;
    plp.fec_type = 1;
    plp.modulation = 2;
    plp.code_rate = 3;
    plp.psisi_reprocessing = 1;
    // The fields are set by position: slice id 3, tune position 71 and offsets -71 and 71, as in
    // the table test. The last entry points to the PLP, and the parameters point to this slice, so
    // both must outlive the modulator.
    const dvbc2_dslice_params slice{3, 71, -71, 71, 0, 1, 0, 0, 0, 1, &plp};
    dvbc2_params p;
    sigmd_mod_default_params(&dvbc2_modulator, &p);
    p.h.output_format = SIGMD_FMT_CS16;
    p.h.level = 9590.0f;
    p.h.sample_rate = {64000000, 7};
    p.h.opaque = &play.samples;
    p.h.write_cb = PlaybackAppend;
    p.guard_interval = 0;
    p.l1_ti_mode = 1;
    p.network_id = 0x0C02;
    p.c2_system_id = 0x0098;
    p.nb_dslices = 1;
    p.dslices = &slice;
    p.gse_read_opaque = &records;
    p.gse_read_cb = GseRecords::Read;
    ASSERT_EQ(dvbc2_check_params(nullptr, &p), 0);
    sigmd_mod_handle* mod = sigmd_mod_open(&dvbc2_modulator, &p);
    ASSERT_NE(mod, nullptr);
    // The run is measured by the samples produced and not by a number of calls, so the receiver
    // gets 36 whole chunks however much one call yields.
    while (play.samples.size() < size_t(36) * SoftDemodulation::kChunk)
        ASSERT_EQ(sigmd_mod_write(mod, 0, nullptr, 0), 0);
    sigmd_mod_close(mod);
    play.sampleRate = 64e6 / 7;

    Sink sink;
    PlaybackSource src{&play.samples};
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &Sink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    pars.SetModType(52);
    pars.GetDvbC2Pars()->m_Bandwidth = 8;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 8;
    sel.m_StreamType = 10;
    // Slice 3, PLP 5 and no common PLP; the first two must match the ids given to the modulator
    // above.
    sel.m_Pars[0] = 3;
    sel.m_Pars[1] = 5;
    sel.m_Pars[2] = -1;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    int bitRate = 0;
    Receive(sd, src, sink, 8, bitRate);

    std::vector<std::vector<uint8_t>> want;
    for (const auto& r : records.sent)
        want.push_back(GsePacketOf(r));
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.types, 10);
    ASSERT_GE(sink.blocks.size(), 100u);
    const auto at = std::find(want.begin(), want.end(), sink.blocks.front());
    ASSERT_NE(at, want.end());
    const size_t off = size_t(at - want.begin());
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
        ASSERT_LT(off + i, want.size());
        ASSERT_EQ(sink.blocks[i], want[off + i]) << "packet " << i;
    }
}

TEST(SoftDemodStandardsTest, GsePacketsComeBackFromDvbT2BasebandFrames)
{
    // 8 MHz 2K frames, one type-1 GSE PLP (64-QAM, 16K FEC blocks).
    t2mod::Modulator m;
    m.p.h.output_format = SIGMD_FMT_CS16;
    m.p.h.level = 9590.0f;
    m.p.h.sample_rate = {64000000, 7};
    // Without the kept samples there would be nothing to move into the playback below.
    m.keep_samples = true;
    m.p.plp_input_mode = 2;  // a GSE PLP takes buffered input only
    auto& g = m.add_plp(1, 1, 2, 1, 0, 2);
    g.payload_type = 2;
    g.label_type = 0;
    // The number is the key of this PLP's record list: the records are stored under it, and the
    // count of those used is read back under it.
    g.gse_arg = 9;
    GseRecords records;
    for (int i = 0; i < 2000; ++i) {
        // 1400 bytes exceed the longest record of 1339, so Read never refuses one here. It fills
        // the buffer at full size first, and the resize then cuts it to the returned length.
        std::vector<uint8_t> r(1400);
        r.resize(size_t(GseRecords::Read(&records, 0, r.data(), int(r.size()), nullptr)));
        m.gse_records[9].push_back(r);
    }
    ASSERT_EQ(m.open(), 0);
    std::vector<uint32_t> sent;
    m.feed({}, 100, sent);
    ASSERT_GE(m.frames.size(), 100u);
    Playback play;
    // The samples are moved and not copied, so the modulator object no longer holds them. It still
    // has to stay alive, as its record list is needed for the comparison.
    play.samples = std::move(m.samples);
    play.sampleRate = 64e6 / 7;

    Sink sink;
    PlaybackSource src{&play.samples};
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &Sink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    pars.SetModType(11);
    pars.GetDvbT2Pars()->m_Bandwidth = 4;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 3;
    sel.m_StreamType = 19;
    sel.m_Pars[0] = 1;
    sel.m_Pars[1] = -1;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    int bitRate = 0;
    Receive(sd, src, sink, 3, bitRate);

    std::vector<std::vector<uint8_t>> want;
    // Records are queued in advance here, so the expected list ends at the number the modulator
    // took and not at the 2000 that were offered.
    for (size_t i = 0; i < m.gse_next[9]; ++i)
        want.push_back(GsePacketOf(m.gse_records[9][i]));
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.types, 19);
    ASSERT_GE(sink.blocks.size(), 100u);
    const auto at = std::find(want.begin(), want.end(), sink.blocks.front());
    ASSERT_NE(at, want.end());
    const size_t off = size_t(at - want.begin());
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
        ASSERT_LT(off + i, want.size());
        ASSERT_EQ(sink.blocks[i], want[off + i]) << "packet " << i;
    }
}

namespace {

// The multiplexer's broadcast TS into the ISDB-T modulator.
struct IsdbtFeed {
    // Has to be set before the multiplexer is given its first packet, because the callback passes
    // it on unchecked.
    sigmd_mod_handle* mod = nullptr;
    static void ToModulator(void* opaque, const uint8_t* packet, int length)
    {
        sigmd_mod_write(static_cast<IsdbtFeed*>(opaque)->mod, 0, packet, length);
    }
};

} // namespace

TEST(SoftDemodStandardsTest, IsdbtTransportStreamComesOutIn204BytePackets)
{
    // Mode 1, guard 1/32, 13 segments of one 16-QAM 1/2 layer carrying PID 0x100.
    KvIsdbtPars rec;
    rec.m_Multiplex = rec.m_ParsFilled = true;
    rec.m_Mode = 1;
    rec.m_Guard = 0;
    rec.m_PartialReception = 0;
    rec.m_InfoPacketPid = 0x1FF0;
    rec.m_Layers[0] = {};
    // All 13 segments belong to the first layer; the next lines leave the other two empty.
    rec.m_Layers[0].m_NumSegments = 13, rec.m_Layers[0].m_Modulation = 2, rec.m_Layers[0].m_CodeRate = 0;
    rec.m_Layers[1].m_NumSegments = rec.m_Layers[2].m_NumSegments = 0;
    rec.m_PidLayers = {{0x100, 1}};
    rec.m_ParXtra0 = (22 << 12) | 0x120 | 13;
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(12, rec.m_ParXtra0, -1, -1, &rec), KVAPI_OK);
    ModLibPars* lib = mp.GetLibPars();
    ASSERT_NE(lib, nullptr);
    Playback play;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->output_format = SIGMD_FMT_CS16;
    h->level = 9590.0f;
    h->opaque = &play.samples;
    h->write_cb = PlaybackAppend;
    play.sampleRate = mp.GetLibSampleRate().ToDouble();
    IsdbtFeed feed;
    // The modulator is opened before the multiplexer is initialised, so the callback has a valid
    // handle from the start.
    feed.mod = sigmd_mod_open(lib->m_pClass, lib->m_pPars);
    ASSERT_NE(feed.mod, nullptr);
    IsdbtMux mux;
    ASSERT_EQ(mux.Init(&mp, &IsdbtFeed::ToModulator, &feed), KVAPI_OK);
    const int perFrame = mux.PacketsPerFrame();
    uint32_t next = 0;
    for (int f = 0; f < 40; f++) {
        std::vector<uint8_t> ts;
        for (int i = 0; i < perFrame; i++) {
            std::array<uint8_t, 188> p{};
            // The first 280 packets of a frame carry the running index, and null packets fill the
            // rest, so every frame hands the multiplexer exactly perFrame packets. The index runs
            // on from frame to frame.
            if (i < 280)
                p = kvtest::PidPacket(0x100, next++);
            else
                p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
            ts.insert(ts.end(), p.begin(), p.end());
        }
        ASSERT_EQ(mux.Write(ts.data(), int(ts.size())), KVAPI_OK);
    }
    sigmd_mod_close(feed.mod);

    Sink sink;
    PlaybackSource src{&play.samples};
    src.go = false;
    SoftDemodulation sd(-1, &PlaybackSource::Cb, &src, &Sink::Data, &sink, nullptr, nullptr, nullptr, nullptr);
    KvDemodPars pars;
    pars.SetModType(12);
    pars.GetIsdbtPars()->m_Bandwidth = 32;
    pars.GetIsdbtPars()->m_NumSegments = 13;
    ASSERT_EQ(sd.SetDemodControl(pars, false, 0, play.sampleRate, 1), KVAPI_OK);
    KvStreamSelPars sel;
    sel.m_StreamId = 7;
    sel.m_StreamType = 21;
    ASSERT_EQ(sd.OpenStream(sel), KVAPI_OK);
    int bitRate = 0;
    Receive(sd, src, sink, 7, bitRate);

    // Past the nulls and the information packets, a gap-free run of the PID's packets.
    std::lock_guard<std::mutex> l(sink.m);
    EXPECT_EQ(sink.types, 21);
    std::vector<uint32_t> got;
    for (const auto& b : sink.blocks)
        for (size_t at = 0; at + 204 <= b.size(); at += 204) {
            const uint8_t* p = &b[at];
            // The PID is 13 bits: the low five of byte 1 and all of byte 2. Bytes 0x01 and 0x00
            // under the mask give 0x100; the flag bits above are ignored.
            if (((p[1] & 0x1F) << 8 | p[2]) != 0x100)
                continue;
            const uint32_t k = kvtest::PidPacketIndex(p);
            const auto want = kvtest::PidPacket(0x100, k);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), p)) << k;
            got.push_back(k);
        }
    // At least ten frames' worth of the 40 sent must arrive, which leaves room for the time to
    // lock and the undelivered end.
    ASSERT_GT(got.size(), 280u * 10);
    for (size_t k = 1; k < got.size(); k++)
        ASSERT_EQ(got[k], got[k - 1] + 1) << k;
    // The rate of the 204-byte stream is given as that of its 188-byte packets: the
    // multiplexer's packets of a frame of 204 symbols of 2048 + 64 samples.
    const double frameSeconds = 204.0 * 2112 / play.sampleRate;
    // A frame is 204 * 2112 = 430848 samples long. All its packets count towards the rate, nulls
    // included, and the reported value may be off by one part in a thousand.
    const double want = perFrame * 188.0 * 8 / frameSeconds;
    EXPECT_NEAR(bitRate, want, want * 1e-3);
}
