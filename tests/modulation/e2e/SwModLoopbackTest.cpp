// The software modulation engine end to end: an indexed TS in, the bytes the port
// received read back by the test's own unpacker, demodulated by the library and compared
// with the library's own output for the same parameters.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "KvModRecords.h"
#include "KvOutpChannel.h"
#include "Modulation/ModOutpChannel.h"
#include "Modulation/ModPars.h"
#include "Modulation/SwModEngine.h"
#include "core/owned.h"
#include "demod/sigmd_dec.h"
#include "dvbc/dvbc_dec.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt2/dvbt2_dec.h"
#include "isdbt/isdbt_dec.h"
#include "mod/sigmd_mod.h"
#include "modulation/SwModTestDevice.h"
#include "modulation/SwModUnpacker.h"
#include "modulation/e2e/SwModLoopParts.h"
#include "device/iqmod/IqModFixture.h"
#include "Device/Dac/IqModChannel_Bb2.h"
#include "Device/Kvu/Kvu742ModControl.h"
#include "device/kvu/UsbFixture.h"
#include "sim/SimCdmac.h"
#include "support/LoopRecords.h"
#include "support/TestHal.h"
#include "support/TsPackets.h"

using namespace Kvapi;

namespace {

// The DVB-T word of these tests (ParXtra1): 8 MHz, QPSK, guard 1/32, native interleaver, 2K.
constexpr int kDvbTWord = KVAPI_MOD_DVBT_8MHZ | KVAPI_MOD_DVBT_QPSK | KVAPI_MOD_DVBT_G_1_32 | KVAPI_MOD_DVBT_NATIVE |
                          KVAPI_MOD_DVBT_2K;

// The hardware type goes in before SetModControl and the format mask after it. The mask's bits are
// not the format codes: the tests here pass 1 << 5 and expect code 1, and pass 1 << 4 and expect
// code 3. The ASSERT returns from this helper only, so after a failed SetModControl the caller
// goes on with the mask not set.
void SwModDvbTPars(ModPars& mp, int hwFormats, int hwType = -1)
{
    mp.m_HwTypeNumber = hwType;
    ASSERT_EQ(mp.SetModControl(KVAPI_MOD_DVBT, KVAPI_MOD_CR_1_2, kDvbTWord, -1, nullptr), KVAPI_OK);
    mp.m_HwIqFormats = hwFormats;
}

/// The library's own output for the same parameters and input.
std::vector<int16_t> SwModReference(int hwFormats, int hwType, const std::vector<uint8_t>& ts)
{
    // Builds a second, independent parameter set through the same helper and runs the modulator
    // directly with it, without an engine or a port. The engine's output can then be compared
    // sample by sample with what the library makes of the same input.
    ModPars mp;
    SwModDvbTPars(mp, hwFormats, hwType);
    ModLibPars* lib = mp.GetLibPars();
    EXPECT_NE(lib, nullptr);
    // Declared before the modulator's owner, so it is destroyed after it: the write callback still
    // has a live target while the modulator is being closed.
    SwModLoopSamples out;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &out;
    h->write_cb = SwModLoopSamples::OnSamples;
    SwModLoopMod mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    EXPECT_TRUE(mod);
    // Feeds at most 40 packets, 7520 bytes, per call, and the min shortens the last one. An input
    // of 100 packets, 18800 bytes, goes in as 7520, 7520 and 3760 bytes.
    for (size_t at = 0; at < ts.size(); at += 188 * 40)
        sigmd_mod_write(mod.get(), 0, ts.data() + at, int(std::min<size_t>(188 * 40, ts.size() - at)));
    return out.iq;
}

/// A classic card's transmit path through its HAL: keeps what it is sent, drains at once
/// while sending.
class SwModLoopHal : public TestHal
{
public:
    // Going to 3 empties the queue count in one step, as if the card had sent all it held; the
    // bytes themselves stay in m_Sent for the checks. Other states leave the count as it is.
    KVAPI_RESULT SetTxControl(int control) override
    {
        std::lock_guard<std::mutex> g(m_TxLock);
        m_TxState = control;
        if (control == 3)
            m_Queued = 0;
        return KVAPI_OK;
    }
    // Takes every write whole and reports the full length, so the caller does not meet a short
    // write here. The bytes are kept in the order they come, whatever the state.
    KVAPI_RESULT TxWrite(const uint8_t* buffer, int length, int* count) override
    {
        std::lock_guard<std::mutex> g(m_TxLock);
        m_Sent.insert(m_Sent.end(), buffer, buffer + length);
        // Outside state 3 the load grows with each write; in state 3 it stays at zero. Two writes
        // of 16384 bytes in hold give a load of 32768, which the change to 3 takes back to 0.
        m_Queued = m_TxState == 3 ? 0 : m_Queued + length;
        if (count != nullptr)
            *count = length;
        return KVAPI_OK;
    }
    // Reports only what is queued, not what was received. Once the card sends this is zero, which
    // lets the wait in SwModLoopRun see the device as empty.
    KVAPI_RESULT GetTxFifoLoad(int* bytes) override
    {
        std::lock_guard<std::mutex> g(m_TxLock);
        *bytes = m_Queued;
        return KVAPI_OK;
    }
    // Keeps just the last mask it was given, so that a test can see which flags were asked to be
    // cleared; -1 has all bits set.
    KVAPI_RESULT TxClearFlags(int flags) override
    {
        m_Cleared = flags;
        return KVAPI_OK;
    }
    // Counts everything accepted, including what was written in hold. SwModLoopRun depends on
    // this: before Send it waits for this count to reach one transfer unit, which a count of
    // drained bytes would not do.
    size_t SentBytes()
    {
        std::lock_guard<std::mutex> g(m_TxLock);
        return m_Sent.size();
    }

    // Guards the bytes, the state and the queue count together, so that the test's polling does
    // not read m_Sent while a write is making it grow.
    std::mutex m_TxLock;
    std::vector<uint8_t> m_Sent;
    int m_TxState = 0;
    int m_Queued = 0;
    int m_Cleared = 0;
};

// Declared ahead because SwModCheckDvbT ends by calling it, while its definition follows further
// down.
void SwModDemodDvbT(const std::vector<int16_t>& wide, const KvFraction& fs, const std::vector<uint8_t>& ts,
                    int frames);

/// The port's bytes: whole blocks of the format, each sample what the library gave for
/// the same input, and the TS back gap-free from the library's demodulator.
void SwModCheckDvbT(const std::vector<uint8_t>& received, int bit, int code, const std::vector<uint8_t>& ts,
                    const KvFraction& fs, int frames, int hwType = -1)
{
    // The bit and the code name the same packing in two ways: bit is the mask handed to the
    // parameters, code is the format the engine chose from it. The code gives the block size,
    // samples per block and bits per component used below.
    const kvtest::SwModTestFormat f = kvtest::SwModTestFormatOf(code);
    ASSERT_EQ(received.size() % size_t(f.blockBytes), 0u);
    std::vector<int> codes;
    for (size_t at = 0; at < received.size(); at += size_t(f.blockBytes)) {
        const kvtest::SwModTestBlock blk = kvtest::SwModTestUnpack(&received[at], code);
        ASSERT_TRUE(blk.syncOk);
        ASSERT_EQ(blk.count, uint32_t(f.blockSamples));
        ASSERT_FALSE(blk.timed);
        for (size_t k = 0; k < blk.i.size(); ++k) {
            codes.push_back(blk.i[k]);
            codes.push_back(blk.q[k]);
        }
    }
    const std::vector<int16_t> ref = SwModReference(bit, hwType, ts);
    // A 2K frame with guard 1/32 has 68 symbols of 2048 + 64 = 2112 samples, with two components
    // each. For 6 frames 0.8 of that is 1378713 components, which leaves room for the tail that
    // stays behind in the buffers.
    ASSERT_GT(codes.size(), size_t(0.8 * frames * 68 * 2112 * 2));
    // The port may have received less than the reference holds, but not more. The loop below
    // indexes the reference by the received count, so this check also keeps it within bounds.
    ASSERT_LE(codes.size(), ref.size());
    // Counts all mismatches instead of stopping at the first, so the message tells a single wrong
    // component from a stream that is shifted or scaled throughout.
    size_t bad = 0;
    for (size_t k = 0; k < codes.size(); ++k)
        bad += codes[k] != kvtest::SwModTestQuantize(ref[k], f.bits);
    EXPECT_EQ(bad, 0u) << "of " << codes.size() << " components";

    // Puts narrower codes back at 16-bit scale for the demodulator: a 12-bit code of 100 becomes
    // 100 * 16 = 1600, and -2048 becomes -32768, which still fits. With 16 bits the factor is 1.
    // Multiplying also keeps negative codes well defined, where shifting them left may not be.
    std::vector<int16_t> wide(codes.size());
    for (size_t k = 0; k < codes.size(); ++k)
        wide[k] = int16_t(codes[k] * (1 << (16 - f.bits)));
    SwModDemodDvbT(wide, fs, ts, frames);
}

/// The library's DVB-T demodulator over 16-bit samples gives the indexed TS back gap-free.
void SwModDemodDvbT(const std::vector<int16_t>& wide, const KvFraction& fs, const std::vector<uint8_t>& ts,
                    int frames)
{
    // Collects packets through the callback while the samples are being written, so it has to
    // outlive the demodulator declared after it.
    SwModLoopPackets got;
    dvbt_demod_params dp{};
    sigmd_demod_default_params(dvbt_demodulator, &dp);
    dp.h.sample_rate = float(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &got;
    dp.h.write_cb = SwModLoopPackets::OnPacket;
    SwModLoopDemod demod(sigmd_demod_open(dvbt_demodulator, &dp));
    ASSERT_TRUE(demod);
    // The stream is opened before the first samples go in. Both this and the demodulator itself
    // are asserted, so a receiver that did not start is not mistaken for one that found no
    // packets.
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
    // The length is in bytes, two for each 16-bit component, not a count of samples.
    sigmd_demod_write(demod.get(), wide.data(), int(wide.size() * 2));
    // QPSK 1/2 in 2K mode carries 63 packets a frame: 1512 carriers * 68 symbols * 1 bit is 12852
    // bytes, or 63 coded packets of 204. Asking for 15 a frame, 90 of about 378 for 6 frames,
    // leaves the receiver time to lock and the tail to be missing.
    SwModExpectRunOf(got, ts, size_t(15 * frames));
}

/// What may stay behind: less than a transfer in the output ring and the largest carry.
constexpr int kSwModLoopTail = 16384 + 4 * 5460;

/// Hold, the input, send, and wait until the port has seen all whole transfers.
template <class Sent>
void SwModLoopRun(SwModEngine& engine, Sent sent, const std::vector<std::vector<uint8_t>>& streams,
                  const std::function<void()>& afterSend = {})
{
    // The order is fixed: hold first, so that the engine takes input and fills the port without
    // sending; then the input of each stream by its index; then Send, once the port holds enough
    // to start from.
    ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
    for (size_t s = 0; s < streams.size(); ++s)
        ASSERT_EQ(engine.Write(streams[s].data(), int(streams[s].size()), int(s)), KVAPI_OK);
    // Waits at most 300 * 10 ms, 3 s, for the first whole transfer unit. The count passed in must
    // therefore include bytes the device holds but has not sent. After a timeout the run goes on
    // to Send, whose result is asserted.
    for (int k = 0; k < 300 && sent() < size_t(engine.TransferUnit()); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(engine.Send(), KVAPI_OK);
    // Runs only once Send has succeeded. The callers use it to let their simulated device start
    // moving bytes; doing so earlier would let data leave during hold.
    if (afterSend)
        afterSend();
    // Done when the input is used up, the device has sent what it got and the count has
    // been still a while.
    size_t seen = 0;
    // Polls every 20 ms for at most 10 s and needs five quiet polls in a row; any change starts
    // the count again. With counts of 100, 200, 200, 200, 200, 200, 200 the value of still goes 0,
    // 0, 1, 2, 3, 4, 5, and the loop ends after the seventh poll.
    for (int k = 0, still = 0; k < 500 && still < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int a, b, d, e;
        engine.GetBufferStatusNow(a, b, d, e);
        const size_t now = sent();
        // The test for a count above zero keeps the loop from ending before anything has arrived.
        // The output ring need not be empty: up to 16384 + 4 * 5460 = 38224 bytes may remain,
        // since a rest smaller than a transfer does not go out. Asking for zero here would run
        // into the timeout.
        still = a == 0 && d == 0 && now == seen && now > 0 && b < kSwModLoopTail ? still + 1 : 0;
        seen = now;
    }
    ASSERT_EQ(engine.Close(), KVAPI_OK);
}

} // namespace

// Each case offers one packing only, so the mask alone decides the format the engine opens with.
// The clock, the port and the engine are made afresh for each case, so no bytes or state carry
// over from the first format to the second.
TEST(SwModLoopbackTest, DvbTThroughThePortComesBackGapFree)
{
    // 16-bit samples unchanged, and 12-bit ones as a plain rounding quantiser gives them.
    const struct { int bit, code; } cases[] = {{1 << 5, 1}, {1 << 4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ModPars mp;
        SwModDvbTPars(mp, c.bit);
        const KvFraction fs = mp.GetLibSampleRate();
        const double frameSeconds = 68.0 * 2112 / fs.ToDouble();
        const int frames = 6;
        // Turns frames into packets: time on air * TS bytes per second / 188. Six frames come to
        // about 378 packets, and the added 1 makes up for the fraction the cast drops.
        const uint32_t count = uint32_t(frames * frameSeconds * mp.GetTsByteRate(0).ToDouble() / 188) + 1;
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(count);

        // The clock and the port are declared before the engine that is given pointers to them, so
        // they are destroyed after it.
        kvtest::SwModTestClock clock;
        kvtest::SwModTestControl port(clock);
        SwModEngine engine;
        ASSERT_EQ(engine.Open(&clock, nullptr, &port, &mp, false, 4 << 20, 4 << 20), KVAPI_OK);
        ASSERT_EQ(engine.IqFormat(), c.code);
        SwModLoopRun(engine, [&] { return port.ReceivedBytes(); }, {ts});

        SwModCheckDvbT(port.received, c.bit, c.code, ts, fs, frames);
    }
}

TEST(SwModLoopbackTest, TwoDvbTChannelsThroughTheHal)
{
    // Two 8 MHz channels 8 MHz apart, each fed as its own stream, to a card without a
    // modulator control; each comes back on its own.
    ModPars mp;
    // The format and the DVB-T settings come first and the two-channel set-up goes on top of them.
    // The sample rate is read only after that, because it has to be the rate of the combined
    // signal.
    SwModDvbTPars(mp, 1 << 5);
    ASSERT_EQ(mp.SetMultiModConfig(2, 8000000), KVAPI_OK);
    const KvFraction fs = mp.GetLibSampleRate();
    // Uses the 64/7 MHz rate of an 8 MHz DVB-T channel instead of fs, because fs here belongs to
    // both channels together. One frame lasts 143616 * 7 / 64000000 s, about 15.7 ms.
    const double frameSeconds = 68.0 * 2112 * 7 / 64000000.0;
    const uint32_t count = uint32_t(6 * frameSeconds * mp.GetTsByteRate(0).ToDouble() / 188) + 1;
    // Keeps the two streams' packet indexes far apart: the first uses 0 up to a few hundred, the
    // second starts at 20000. The index of a received packet then tells which stream it came from.
    constexpr uint32_t kSecondBase = 20000;
    // One buffer covers both ranges, and the streams are cut from its two ends. Both receivers'
    // packets can then be checked against it directly by index, without an offset for the second
    // stream.
    const std::vector<uint8_t> all = kvtest::IndexedPackets(kSecondBase + count);
    const std::vector<std::vector<uint8_t>> streams = {
        std::vector<uint8_t>(all.begin(), all.begin() + 188 * size_t(count)),
        std::vector<uint8_t>(all.begin() + 188 * size_t(kSecondBase), all.end())};

    kvtest::SwModTestClock clock;
    SwModLoopHal hal;
    SwModEngine engine;
    // Here the HAL is passed and the control is null, the other way round from the single-channel
    // test, so the engine's writes, load queries and state changes go through SwModLoopHal.
    ASSERT_EQ(engine.Open(&clock, &hal, nullptr, &mp, true, 4 << 20, 4 << 20), KVAPI_OK);
    ASSERT_EQ(engine.IqFormat(), 1);
    EXPECT_EQ(hal.m_Cleared, -1) << "the card's flags are cleared at open";
    // Two channels are configured, so indexes 0 and 1 exist and 2 is the first one out of range.
    int load = -1;
    EXPECT_EQ(engine.GetFifoLoad(load, 2), KVAPI_E_NUM_CHAN);
    SwModLoopRun(engine, [&] { return hal.SentBytes(); }, streams);
    // SwModLoopRun ends with Close, and that must leave the card in state 1, not still sending.
    EXPECT_EQ(hal.m_TxState, 1);
    ASSERT_EQ(hal.m_Sent.size() % 8176, 0u);
    ASSERT_GT(hal.m_Sent.size(), 8176u * 100);

    // Kept as float because the frequency shift below turns whole sample values into fractions. No
    // scaling is applied; the values stay in the 16-bit range.
    std::vector<float> iq;
    for (size_t at = 0; at < hal.m_Sent.size(); at += 8176) {
        const kvtest::SwModTestBlock blk = kvtest::SwModTestUnpack(&hal.m_Sent[at], 1);
        ASSERT_TRUE(blk.syncOk);
        for (size_t k = 0; k < blk.i.size(); ++k) {
            iq.push_back(float(blk.i[k]));
            iq.push_back(float(blk.q[k]));
        }
    }
    for (const int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        // The channels lie 4 MHz below and above the centre, 8 MHz apart. The step has the
        // opposite sign of the channel's offset: for channel 0 it is +2 pi * 4 MHz / fs per
        // sample, which moves that channel up to zero frequency.
        const double step = -2 * M_PI * (channel == 0 ? -4000000.0 : 4000000.0) / fs.ToDouble();
        std::vector<float> shifted(iq.size());
        double phase = 0;
        for (size_t k = 0; k < iq.size() / 2; ++k) {
            // Multiplies each I/Q pair by a unit vector at the current phase, which is a pure
            // frequency shift and leaves the amplitude alone. The other channel stays in the
            // signal, 8 MHz away, and is left to the demodulator to reject.
            const double c = std::cos(phase), d = std::sin(phase);
            shifted[2 * k] = float(iq[2 * k] * c - iq[2 * k + 1] * d);
            shifted[2 * k + 1] = float(iq[2 * k] * d + iq[2 * k + 1] * c);
            // Wrapping the phase keeps it small over a long run, so the sine and cosine do not
            // lose precision as the sample count grows.
            phase = std::fmod(phase + step, 2 * M_PI);
        }
        SwModLoopPackets got;
        dvbt_demod_params dp{};
        sigmd_demod_default_params(dvbt_demodulator, &dp);
        dp.h.sample_rate = float(fs.ToDouble());
        dp.h.sample_format = SIGMD_SAMPLE_CF32;
        dp.h.opaque = &got;
        dp.h.write_cb = SwModLoopPackets::OnPacket;
        SwModLoopDemod demod(sigmd_demod_open(dvbt_demodulator, &dp));
        ASSERT_TRUE(demod);
        ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
        sigmd_demod_write(demod.get(), shifted.data(), int(shifted.size() * 4));
        uint32_t first = 0;
        // The helper's assertions only return from the helper. Without this wrapper the test would
        // go on after a failure and judge the channel by an index that may not have been set.
        ASSERT_NO_FATAL_FAILURE(SwModExpectRunOf(got, all, 100u, &first));
        // True for both passes only when channel 0 carries indexes below 20000 and channel 1 those
        // from 20000 on, so streams sent on each other's carrier fail here even if their packets
        // are intact.
        EXPECT_EQ(first >= kSecondBase, channel == 1);
    }
}

namespace {

/// The 5807's port: its control drives the simulated card, whose DMA controller hands the
/// bytes it moves to the test.
class SwModCard5807 : public IqModTest::IqModFixture
{
protected:
    // Installs a callback that copies the bytes the controller moves, in order, so m_sent is
    // exactly what left the card. It keeps a pointer to the fixture and appends under the lock,
    // since the test polls the size while transfers run.
    void Collect()
    {
        m_port.m_cdmac->SetTxSink([this](uint64_t, uint8_t* bytes, size_t count) {
            std::lock_guard<std::mutex> g(m_sinkLock);
            m_sent.insert(m_sent.end(), bytes, bytes + count);
        });
    }
    size_t Sent()
    {
        std::lock_guard<std::mutex> g(m_sinkLock);
        return m_sent.size();
    }
    // Guards m_sent. It is not recursive, so a test that holds it to read the bytes must not call
    // Sent() at the same time.
    std::mutex m_sinkLock;
    std::vector<uint8_t> m_sent;
};

} // namespace

TEST_F(SwModCard5807, DvbTThroughTheCardsControl)
{
    auto control = Ready();
    Kvapi::XpSetSleepHook(m_previousSleep);  // the engine's waits are real
    Collect();
    const struct { int bit, code; } cases[] = {{1 << 5, 1}, {1 << 4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The fixture lives through both cases. Without this the second format's blocks would
        // follow the first's in the buffer and be unpacked with the wrong layout.
        m_sent.clear();
        ModPars mp;
        SwModDvbTPars(mp, c.bit, 5807);
        const KvFraction fs = mp.GetLibSampleRate();
        const int frames = 4;
        const double frameSeconds = 68.0 * 2112 / fs.ToDouble();
        const uint32_t count = uint32_t(frames * frameSeconds * mp.GetTsByteRate(0).ToDouble() / 188) + 1;
        const std::vector<uint8_t> ts = kvtest::IndexedPackets(count);
        // The engine is opened with the FIFO size the control reports, not a fixed one, so that it
        // plans with the room this card has.
        int fifo = 0;
        ASSERT_EQ(control->GetFifoSize(fifo), KVAPI_OK);
        SwModEngine engine;
        ASSERT_EQ(engine.Open(nullptr, nullptr, control.get(), &mp, false, 4 << 20, fifo), KVAPI_OK);
        ASSERT_EQ(engine.IqFormat(), c.code);
        // Held on the card until sent: the controller moves nothing before.
        m_port.m_cdmac->Pause(true);
        ASSERT_EQ(engine.EnterHold(), KVAPI_OK);
        ASSERT_EQ(engine.Write(ts.data(), int(ts.size()), 0), KVAPI_OK);
        // The card's own load is polled here, not Sent(): while the controller is paused nothing
        // reaches the sink, so its count would stay at zero however much has been queued.
        int load = 0;
        for (int k = 0; k < 300 && load < engine.TransferUnit(); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            control->GetFifoLoad(load);
        }
        ASSERT_EQ(engine.Send(), KVAPI_OK);
        // Released only after Send has succeeded, so any byte in the sink was moved after the
        // start.
        m_port.m_cdmac->Pause(false);
        // What is on the card reaches the sink later: wait until the sink has been still a while.
        size_t seen = 0;
        for (int k = 0, still = 0; k < 500 && still < 5; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int a, b, d, e;
            engine.GetBufferStatusNow(a, b, d, e);
            const size_t now = Sent();
            still = a == 0 && d == 0 && now == seen && now > 0 && b < kSwModLoopTail ? still + 1 : 0;
            seen = now;
        }
        ASSERT_EQ(engine.Hold(), KVAPI_OK);
        ASSERT_EQ(engine.Close(), KVAPI_OK);
        // Held to the end of the case because the check reads m_sent directly. The wait loop above
        // takes the lock through Sent() and must be done by then.
        std::lock_guard<std::mutex> g(m_sinkLock);
        EXPECT_EQ(m_port.m_cdmac->Violations(), 0u);
        SwModCheckDvbT(m_sent, c.bit, c.code, ts, fs, frames, 5807);
    }
}

namespace {

/// The public channel with its implementation in view.
class SwModLoopPublic : public KvOutpChannel
{
public:
    // Gives null both when there is no implementation and when it is of another type, so a refused
    // attach can be checked with the same call as a successful one.
    ModOutpChannel* Mod() { return dynamic_cast<ModOutpChannel*>(m_Impl.get()); }
};

} // namespace

// The whole road through the public channel: attach, settings, start, the indexed TS in,
// the card's sink read back and demodulated.
TEST_F(SwModCard5807, DvbTThroughThePublicChannel)
{
    // The fixture has already attached the device. The capabilities and the port's configuration
    // are changed first and the device is then detached and attached again, so that the attach and
    // the channel built on it work with the new values.
    m_card.SetProperty("CAP_TX_DVBT", 0, 1);
    m_card.SetProperty("CAP_OUTPUT", 0, 1);
    m_card.SetIoConfig(0, "IOSTD", {"MOD", "", -1, -1});
    m_card.SetIoConfig(0, "TSRATESEL", {"INTTSRATE", "", -1, -1});
    ASSERT_EQ(m_kv.Detach(), KVAPI_OK);
    ASSERT_EQ(m_kv.AttachToSerial(int64_t(IqModTest::Card5807().m_serial)), KVAPI_OK);
    SwModLoopPublic ch;
    ASSERT_EQ(ch.Attach(&m_kv, 1, false), KVAPI_OK);
    ModOutpChannel* mod = ch.Mod();
    ASSERT_NE(mod, nullptr);
    ASSERT_NE(mod->Control(), nullptr);
    EXPECT_EQ(mod->RfPllKind(), 7);
    // 449 is 256 + 128 + 64 + 1, so bits 0, 6, 7 and 8 are offered. Bit 0 is the one for raw
    // samples, which the end of the test expects to be chosen.
    EXPECT_EQ(mod->Pars().m_HwIqFormats, 449);
    Kvapi::XpSetSleepHook(m_previousSleep);
    Collect();

    ASSERT_EQ(ch.SetModControl(KVAPI_MOD_DVBT, KVAPI_MOD_CR_1_2, kDvbTWord, -1), KVAPI_OK);
    ASSERT_EQ(ch.SetRfControl(474000000.0), KVAPI_OK);
    ASSERT_EQ(ch.SetOutputLevel(-300), KVAPI_OK);
    int state = 0;
    // Idle: nothing written, no load.
    EXPECT_EQ(ch.Write(m_sent.data(), 0), KVAPI_E_IDLE);

    // A parameter set apart from the channel's own. It gives the sample rate, the TS rate and
    // later the expected samples, so the channel is measured against something it did not compute
    // itself.
    ModPars ref;
    SwModDvbTPars(ref, 449, 5807);
    const KvFraction fs = ref.GetLibSampleRate();
    const int frames = 4;
    const double frameSeconds = 68.0 * 2112 / fs.ToDouble();
    const uint32_t count = uint32_t(frames * frameSeconds * ref.GetTsByteRate(0).ToDouble() / 188) + 1;
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(count);

    // Paused before hold is entered, so the samples the engine prepares pile up on the card and
    // none reach the sink ahead of the start.
    m_port.m_cdmac->Pause(true);
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(mod->ModPath(), 1);
    ASSERT_TRUE(mod->Engine().IsOpen());
    // Read now because the engine is closed again before the code is checked at the end.
    const int code = mod->Engine().IqFormat();
    int bps = 0;
    ASSERT_EQ(ch.GetTsRateBps(bps), KVAPI_OK);
    EXPECT_EQ(bps, int(ref.GetTsRate(0).Round()));
    // Settings are fixed while the modulator runs.
    EXPECT_EQ(ch.SetModControl(KVAPI_MOD_DVBT, KVAPI_MOD_CR_1_2, KVAPI_MOD_DVBT_8MHZ, -1), KVAPI_E_IDLE);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    int load = 0;
    ASSERT_EQ(ch.GetFifoLoad(load), KVAPI_OK);
    EXPECT_GT(load, 0);
    // Leaves as soon as the card holds a whole transfer unit, and gives up after 3 s. The start
    // that follows needs this load; the load seen through the channel is no substitute, as input
    // still waiting in the engine may count there.
    for (int k = 0; k < 300; ++k) {
        int dev = 0;
        mod->Control()->GetFifoLoad(dev);
        if (dev >= mod->Engine().TransferUnit())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    ASSERT_EQ(ch.GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(state, 3);
    m_port.m_cdmac->Pause(false);
    size_t seen = 0;
    // The same end condition as in SwModLoopRun, written out because the status comes through the
    // channel. The flag must stay true: it shows that the four numbers come from the software
    // engine.
    for (int k = 0, still = 0; k < 500 && still < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int a, b, d, e;
        bool engine = false;
        ASSERT_EQ(mod->GetSwModBufferStatusNow(&engine, &a, &b, &d, &e), KVAPI_OK);
        ASSERT_TRUE(engine);
        const size_t now = Sent();
        still = a == 0 && d == 0 && now == seen && now > 0 && b < kSwModLoopTail ? still + 1 : 0;
        seen = now;
    }
    int flags = 0, latched = 0;
    EXPECT_EQ(ch.GetFlags(flags, latched), KVAPI_OK);
    // Back to hold mutes; idle closes the engine.
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_FALSE(mod->Engine().IsOpen());
    EXPECT_EQ(mod->ModPath(), 0);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);
    std::lock_guard<std::mutex> g(m_sinkLock);
    EXPECT_EQ(m_port.m_cdmac->Violations(), 0u);
    // The 5807's packing set offers raw samples first: the sink holds the library's own
    // 16-bit output, sample for sample.
    ASSERT_EQ(code, 0);
    EXPECT_EQ(code, ref.SelectHwIqFormat());
    // A raw sample is two 16-bit values, so 4 bytes; a rest would mean that a sample was cut in
    // half.
    ASSERT_EQ(m_sent.size() % 4, 0u);
    std::vector<int16_t> got(m_sent.size() / 2);
    // Copied into 16-bit storage instead of casting the byte pointer, which would break the rules
    // on aliasing.
    std::memcpy(got.data(), m_sent.data(), m_sent.size());
    const std::vector<int16_t> expected = SwModReference(449, 5807, ts);
    ASSERT_GT(got.size(), size_t(0.8 * frames * 68 * 2112 * 2));
    // std::equal reads as many reference values as were received, so the reference must be at
    // least that long. The rest of it is the tail that stayed in the engine.
    ASSERT_LE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    SwModDemodDvbT(got, fs, ts, frames);
}

// Attach on the 5807: its control, the table's limits and the initial RF; SFN refused
// where the port or the clock lacks it; a device type without table rows refused.
TEST_F(SwModCard5807, AttachReadsThePortAndRefusesWhatItLacks)
{
    m_card.SetProperty("CAP_TX_DVBT", 0, 1);
    m_card.SetProperty("CAP_OUTPUT", 0, 1);
    m_card.SetProperty("CAP_TX_SFN", 0, 1);
    m_card.SetIoConfig(0, "IOSTD", {"MOD", "", -1, -1});
    m_card.SetIoConfig(0, "TSRATESEL", {"INTTSRATE", "", -1, -1});
    ASSERT_EQ(m_kv.Detach(), KVAPI_OK);
    ASSERT_EQ(m_kv.AttachToSerial(int64_t(IqModTest::Card5807().m_serial)), KVAPI_OK);
    SwModLoopPublic ch;
    ASSERT_EQ(ch.Attach(&m_kv, 1, false), KVAPI_OK);
    ModOutpChannel* mod = ch.Mod();
    ASSERT_NE(mod, nullptr);
    // The 5807's rows of the built-in table: MHz limits, samples/s, 0.1 dB.
    const struct { int id, value; } limits[] = {
        {4, 3275}, {5, 15}, {6, 3225}, {7, 32}, {8, 125000000}, {9, 20000}, {2, 700}, {21, 1300}, {3, 1},
    };
    // The start value -7 occurs nowhere in the table, so a call that reports success without
    // writing its result fails the comparison.
    for (const auto& l : limits) {
        int v = -7;
        EXPECT_EQ(mod->GetModLimit(l.id, &v), KVAPI_OK) << l.id;
        EXPECT_EQ(v, l.value) << l.id;
    }
    int v = 0;
    EXPECT_EQ(mod->GetModLimit(10, &v), KVAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(mod->SymSampGen(), 5807);
    // The carrier starts at the lowest specified frequency; the level range below the maximum.
    double hz = 0;
    int locked = 0;
    ASSERT_EQ(ch.GetRfControl(hz, locked), KVAPI_OK);
    // 32 MHz is the value of limit 7 in the table above, not the lower 15 MHz of limit 5.
    EXPECT_EQ(hz, 32e6);
    EXPECT_EQ(mod->Pars().m_Data.m_OutputLevel, mod->GetMaxOutputLevel(mod->Pars()) - 700);
    // Outside the absolute range nothing changes.
    EXPECT_EQ(ch.SetRfControl(3300e6), KVAPI_E_INVALID_RATE);
    ASSERT_EQ(ch.GetRfControl(hz, locked), KVAPI_OK);
    EXPECT_EQ(hz, 32e6);

    // SFN: the GPS-locked modes need the external RF clock; a failed start stays idle.
    ASSERT_EQ(ch.SetModControl(KVAPI_MOD_DVBT, KVAPI_MOD_CR_1_2, kDvbTWord, -1), KVAPI_OK);
    // The SFN mode is accepted when set and refused only at the start. After the refusal the state
    // must be 1 and the engine closed, so a failed start leaves nothing half open.
    ASSERT_EQ(mod->SetSfnControl(1, 0), KVAPI_OK);
    EXPECT_EQ(ch.SetTxControl(3), KVAPI_E_NO_GPSCLKREF);
    int state = 0;
    ASSERT_EQ(ch.GetTxControl(state), KVAPI_OK);
    EXPECT_EQ(state, 1);
    EXPECT_FALSE(mod->Engine().IsOpen());
    int delay = 0;
    // The channel is idle for both queries of the delay. With SFN on the answer is that it is
    // idle, with SFN off that SFN is disabled, so the mode is judged before the running state.
    EXPECT_EQ(mod->GetSfnDelay(&delay), KVAPI_E_IDLE);
    ASSERT_EQ(mod->SetSfnControl(0, 0), KVAPI_OK);
    EXPECT_EQ(mod->GetSfnDelay(&delay), KVAPI_E_SFN_DISABLED);
    EXPECT_EQ(mod->SetIoConfig(4, 96, -1, -1, -1), KVAPI_E_NOT_SUPPORTED);  // no RFCLKEXT
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);
}

TEST(ModOutpAttach, HalLessTypeWithoutTableRows)
{
    KvSim::SimHost host;
    // Starts from the 5807's configuration and changes only the type, the serial number and the
    // device id. The capabilities and port settings below make it look like a modulator output,
    // which leaves the unknown type as the reason for the refusal.
    KvSim::SimPcieCardConfig c = IqModTest::Card5807();
    c.m_typeNumber = 5899;
    c.m_serial = 5899000001ull;
    c.m_deviceId = 0x5899;
    KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(host, 0, c);
    card.SetProperty("CAP_MOD", 0, 1);
    card.SetProperty("CAP_OUTPUT", 0, 1);
    card.SetIoConfig(0, "IODIR", {"OUTPUT", "", -1, -1});
    card.SetIoConfig(0, "IOSTD", {"MOD", "", -1, -1});
    card.SetIoConfig(0, "TSRATESEL", {"INTTSRATE", "", -1, -1});
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(int64_t(c.m_serial)), KVAPI_OK);
    SwModLoopPublic ch;
    EXPECT_EQ(ch.Attach(&kv, 1, false), KVAPI_E_NOT_FOUND);
    // A refused attach must leave no modulator implementation behind in the public channel.
    EXPECT_EQ(ch.Mod(), nullptr);
}

namespace {

/// The 5062's port: the new generation's control, the same DMA controller model.
class SwModCard5062 : public testing::Test
{
protected:
    // A sleep hook that returns at once. The tests install it only around the control's set-up or
    // the attach and put the former hook back before the engine runs.
    static void NoSleep(unsigned) {}
    void SetUp() override
    {
        KvSim::SimPcieCardConfig c;
        c.m_typeNumber = 5062;
        c.m_subType = 2;
        c.m_serial = 5062000002ull;
        c.m_deviceId = 0x5062;
        c.m_portCount = 1;
        KvSim::SimPcieCard& card = KvSim::SimPcieCard::AddTo(m_host, 0, c);
        m_card = &card;
        m_port = KvSim::SimAddIqMod5062(card, 0, m_log);
        card.SetIoConfig(0, "IODIR", {"OUTPUT", "", -1, -1});
        // The port model and its direction are in place before the attach, so the device finds the
        // port as an output. The sink goes in after that, before any test body runs.
        ASSERT_EQ(m_kv.AttachToSerial(int64_t(c.m_serial)), KVAPI_OK);
        m_port.m_cdmac->SetTxSink([this](uint64_t, uint8_t* bytes, size_t count) {
            std::lock_guard<std::mutex> g(m_sinkLock);
            m_sent.insert(m_sent.end(), bytes, bytes + count);
        });
    }
    size_t Sent()
    {
        std::lock_guard<std::mutex> g(m_sinkLock);
        return m_sent.size();
    }
    std::vector<KvSim::SimIqModCall> m_log;
    KvSim::SimHost m_host;
    KvSim::SimPcieCard* m_card = nullptr;
    KvSim::SimIqMod5807Port m_port;
    Kvapi::KvDevice m_kv;
    std::mutex m_sinkLock;
    std::vector<uint8_t> m_sent;
};

} // namespace

TEST_F(SwModCard5062, QamAnnexAGoesOutAsRawSamples)
{
    // Without these CPU features the test is skipped, not failed, because the samples could not be
    // demodulated for the last check.
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-C demodulator needs AVX2 with FMA";
    const Kvapi::XpSleepHook previous = Kvapi::XpSetSleepHook(&NoSleep);
    Kvapi::IqModChannel_Bb2 control(m_kv.GetDevice(), 1);
    ASSERT_EQ(control.Init(), KVAPI_OK);
    Kvapi::XpSetSleepHook(previous);

    // 64-QAM annex A: shaped and resampled by the library, written as its 16-bit samples.
    auto setup = [](ModPars& mp) {
        // One lambda sets up both the engine's parameters and the reference's further down. A
        // change made here reaches both, which the byte comparison needs.
        mp.m_HwTypeNumber = 5062;
        mp.m_HwSubType = 2;
        mp.m_HwIqFormats = 1;  // format 0 only
        // a DAC that cannot run at the symbol rate: the library resamples
        mp.m_SampRateHwMin = mp.m_SampRateHwAbsMin = 10000000;
        mp.m_SampRateHwMax = mp.m_SampRateHwAbsMax = 200000000;
        mp.m_SampRateSrcMin = 1000000;
        mp.m_SampRateSrcMax = 400000000;
        ASSERT_EQ(mp.SetModControl(KVAPI_MOD_QAM64, KVAPI_MOD_J83_A, 0, -1, nullptr), KVAPI_OK);
    };
    ModPars mp;
    setup(mp);
    // The comparison assumes that the library makes the finished, shaped samples. If shaping were
    // left to the hardware, the receiver at the end would get a different kind of signal.
    ASSERT_TRUE(mp.UsesLibShaping());
    const KvFraction fs = mp.GetLibSampleRate();
    const std::vector<uint8_t> ts = kvtest::IndexedPackets(uint32_t(0.2 * mp.GetTsByteRate(0).ToDouble() / 188));
    int fifo = 0;
    ASSERT_EQ(control.GetFifoSize(fifo), KVAPI_OK);
    SwModEngine engine;
    ASSERT_EQ(engine.Open(nullptr, nullptr, &control, &mp, false, 4 << 20, fifo), KVAPI_OK);
    ASSERT_EQ(engine.IqFormat(), 0);
    // Held on the card until sent.
    m_port.m_cdmac->Pause(true);
    SwModLoopRun(
        engine,
        [&] {
            // Adds what is still on the card to what has left it. During hold only the load grows,
            // so the wait for the first transfer can end although the sink is empty; afterwards
            // the sum goes still when the last bytes have moved.
            int load = 0;
            control.GetFifoLoad(load);
            return size_t(load) + Sent();
        },
        {ts}, [&] { m_port.m_cdmac->Pause(false); });

    // The library's own samples for the same parameters.
    ModPars ref;
    setup(ref);
    ModLibPars* lib = ref.GetLibPars();
    SwModLoopSamples out;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &out;
    h->write_cb = SwModLoopSamples::OnSamples;
    SwModLoopMod mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    for (size_t at = 0; at < ts.size(); at += 188 * 40)
        sigmd_mod_write(mod.get(), 0, ts.data() + at, int(std::min<size_t>(188 * 40, ts.size() - at)));
    std::lock_guard<std::mutex> g(m_sinkLock);
    // At least 0.1 s of samples at 4 bytes each, half of the 0.2 s of TS that went in. The upper
    // bound after it also keeps the memcmp inside the reference.
    ASSERT_GT(m_sent.size(), size_t(0.1 * fs.ToDouble()) * 4);
    ASSERT_LE(m_sent.size(), out.iq.size() * 2);
    EXPECT_EQ(std::memcmp(m_sent.data(), out.iq.data(), m_sent.size()), 0) << "format 0 writes samples unchanged";

    SwModLoopPackets got;
    dvbc_demod_params dp{};
    sigmd_demod_default_params(dvbc_demodulator, &dp);
    dp.h.sample_rate = float(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &got;
    dp.h.write_cb = SwModLoopPackets::OnPacket;
    // The demodulator is given the exact symbol rate of the parameters, while the sample rate is
    // the library's resampled one; the two are not the same here.
    dp.symbol_rate = float(mp.GetSymbolRate().ToDouble());
    dp.roll_off = 0.15f;
    dp.constellation = 2;
    SwModLoopDemod demod(sigmd_demod_open(dvbc_demodulator, &dp));
    ASSERT_TRUE(demod);
    sigmd_demod_write(demod.get(), m_sent.data(), int(m_sent.size()));
    SwModExpectRunOf(got, ts, 200u);
}

namespace {

// Data packets per frame for layers A and B, a little under what the layers carry. Mode 1 has 96
// data carriers and 204 symbols per segment and frame: QPSK 2/3 gives 16 packets of 204 bytes,
// twelve segments of 16-QAM 1/2 give 288. The rest is filled with null packets.
constexpr int kSwModIsdbtPerFrame[2] = {15, 280};

/// Mode 1, guard 1/32, partial reception: layer A one QPSK 2/3 segment, layer B 12
/// segments of 16-QAM 1/2, multiplexed from one TS; and frames + 1 frames of that TS.
void SwModIsdbtSetup(ModPars& mp, std::vector<uint8_t>& ts, int frames)
{
    KvIsdbtPars rec;
    rec.m_Multiplex = rec.m_ParsFilled = true;
    rec.m_Mode = 1;
    rec.m_Guard = 0;
    rec.m_PartialReception = 1;
    rec.m_InfoPacketPid = 0x1FF0;
    rec.m_Layers[0] = {};
    rec.m_Layers[0].m_NumSegments = 1, rec.m_Layers[0].m_Modulation = 1, rec.m_Layers[0].m_CodeRate = 1;
    rec.m_Layers[1].m_NumSegments = 12, rec.m_Layers[1].m_Modulation = 2, rec.m_Layers[1].m_CodeRate = 0;
    rec.m_Layers[0].m_TimeInterleave = rec.m_Layers[1].m_TimeInterleave = 0;
    rec.m_Layers[2].m_NumSegments = 0;
    // Sends PID 0x100 to layer A and PID 0x200 to layer B. The packet generator below and
    // SwModIsdbtCheck use the same two PIDs, so the three places must change together.
    rec.m_PidLayers = {{0x100, 1}, {0x200, 2}};
    rec.m_ParXtra0 = (22 << 12) | 0x120 | 13;
    ASSERT_EQ(mp.SetModControl(KVAPI_MOD_ISDBT, rec.m_ParXtra0, -1, -1, &rec), KVAPI_OK);
    uint32_t next[2] = {};
    // Runs one frame more than asked for, so that the multiplexer has input beyond the last frame
    // of interest. The 1056 packets are the whole TS of a mode 1 frame with guard 1/32, null
    // packets included.
    for (int f = 0; f <= frames; f++)
        for (int i = 0; i < 1056; i++) {
            std::array<uint8_t, 188> p{};
            // Every third slot goes to layer A until its share is used up, the others to layer B,
            // then null packets. In the first frame A takes slots 0, 3 up to 42, B has 28 packets
            // by then and takes slots 43 to 294 as well, and 761 null packets follow. The shares
            // are cumulative, so the indexes run on across frames.
            const int pick = i % 3 == 0 && int(next[0]) < (f + 1) * kSwModIsdbtPerFrame[0] ? 0
                             : int(next[1]) < (f + 1) * kSwModIsdbtPerFrame[1]             ? 1
                                                                                            : -1;
            if (pick < 0) {
                // A null packet: sync byte 0x47, PID 0x1FFF, payload only. It keeps the input at
                // its constant rate and is not counted in either index.
                p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
            } else {
                p = kvtest::PidPacket(pick == 0 ? 0x100 : 0x200, next[pick]++);
            }
            ts.insert(ts.end(), p.begin(), p.end());
        }
}

/// The port's blocks of a format through the library's ISDB-T demodulator: both layers
/// come back in gap-free runs, byte for byte.
void SwModIsdbtCheck(const std::vector<uint8_t>& received, int code, const KvFraction& fs, int frames)
{
    const kvtest::SwModTestFormat f = kvtest::SwModTestFormatOf(code);
    std::vector<int16_t> iq;
    // Goes on only while a whole block is left, so an incomplete block at the end is ignored here
    // instead of being read past its end.
    for (size_t at = 0; at + size_t(f.blockBytes) <= received.size(); at += size_t(f.blockBytes)) {
        const kvtest::SwModTestBlock blk = kvtest::SwModTestUnpack(&received[at], code);
        ASSERT_TRUE(blk.syncOk);
        for (size_t k = 0; k < blk.i.size(); ++k) {
            iq.push_back(int16_t(blk.i[k] * (1 << (16 - f.bits))));
            iq.push_back(int16_t(blk.q[k] * (1 << (16 - f.bits))));
        }
    }
    SwModLoopPackets got;
    isdbt_demod_params dp{};
    sigmd_demod_default_params(isdbt_demodulator, &dp);
    dp.h.sample_rate = float(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &got;
    dp.h.write_cb = SwModLoopPackets::OnPacket;
    SwModLoopDemod demod(sigmd_demod_open(isdbt_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 0, 0, 0));
    sigmd_demod_write(demod.get(), iq.data(), int(iq.size() * 2));
    std::map<int, std::vector<uint32_t>> byPid;
    for (const std::vector<uint8_t>& p : got.packets) {
        ASSERT_EQ(p.size(), 188u);
        // The PID is 13 bits, the low five of byte 1 and all of byte 2; the mask takes off the
        // flag bits above it. Bytes 0x41 and 0x00 give 0x100.
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        // Null packets and those on the information PID set in SwModIsdbtSetup carry no index, so
        // they are left out before the check that only the two data PIDs remain.
        if (pid == 0x1FFF || pid == 0x1FF0)
            continue;
        ASSERT_TRUE(pid == 0x100 || pid == 0x200) << pid;
        // The index is read from the packet, and the packet is built again from it and compared in
        // full. An error in any byte shows up, also one in the index itself, because the rest
        // would then no longer match.
        const uint32_t k = kvtest::PidPacketIndex(p.data());
        const auto want = kvtest::PidPacket(pid, k);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), p.begin())) << pid << " " << k;
        byPid[pid].push_back(k);
    }
    for (const int pid : {0x100, 0x200}) {
        SCOPED_TRACE(pid);
        // A PID that was not received gives an empty run here, and the size check reports it. For
        // 8 frames more than 40 packets of layer A and more than 746 of layer B are needed, a
        // third of what was sent.
        const std::vector<uint32_t>& run = byPid[pid];
        ASSERT_GT(run.size(), size_t((pid == 0x100 ? kSwModIsdbtPerFrame[0] : kSwModIsdbtPerFrame[1]) * frames / 3));
        // The run may start at any index, since the receiver locks some way into the signal, but
        // from there each index must be one more than the last. A lost, repeated or reordered
        // packet fails.
        for (size_t k = 1; k < run.size(); k++)
            ASSERT_EQ(run[k], run[k - 1] + 1) << k;
    }
}

} // namespace

// DVB-T2 with one PLP through the public channel on the 5062: raw samples at the sink, the
// library's own, and the PLP's TS back gap-free.
TEST_F(SwModCard5062, DvbT2OnePlpThroughThePublicChannel)
{
    if (!(sigmd_get_cpu_flags() & SIGMD_CPU_AVX2))
        GTEST_SKIP() << "the DVB-T2 demodulator needs AVX2 with FMA";
    KvSim::SimPcieCard& card = *m_card;
    card.SetProperty("CAP_MOD", 0, 1);
    card.SetProperty("CAP_OUTPUT", 0, 1);
    card.SetProperty("CAP_TX_DVBT2", 0, 1);
    card.SetIoConfig(0, "IOSTD", {"MOD", "", -1, -1});
    card.SetIoConfig(0, "TSRATESEL", {"INTTSRATE", "", -1, -1});
    ASSERT_EQ(m_kv.Detach(), KVAPI_OK);
    ASSERT_EQ(m_kv.AttachToSerial(5062000002ll), KVAPI_OK);
    const Kvapi::XpSleepHook previous = Kvapi::XpSetSleepHook(&NoSleep);
    SwModLoopPublic ch;
    const KVAPI_RESULT attached = ch.Attach(&m_kv, 1, false);
    // The former hook goes back before the result is asserted. An ASSERT in between would leave
    // the test with the no-sleep hook still installed for those that follow.
    Kvapi::XpSetSleepHook(previous);
    ASSERT_EQ(attached, KVAPI_OK);
    ASSERT_NE(ch.Mod(), nullptr);
    ASSERT_NE(ch.Mod()->Control(), nullptr);

    KvDvbT2Pars rec = kvtest::LoopShortT2Record(1, false);
    ASSERT_EQ(rec.CheckValidity(), KVAPI_OK);
    KvDvbT2ParamInfo info{};
    // The record itself supplies the frame length in samples, so the length of the input and the
    // minimum output follow the record if it changes.
    ASSERT_EQ(rec.GetParamInfo(&info), KVAPI_OK);
    ASSERT_EQ(ch.SetModControl(rec), KVAPI_OK);
    ASSERT_EQ(ch.SetRfControl(474000000.0), KVAPI_OK);

    ModPars& mp = ch.Mod()->Pars();
    const KvFraction fs = mp.GetLibSampleRate();
    const double frameSeconds = info.m_FrameSamples / fs.ToDouble();
    const int frames = 8;
    const std::vector<uint8_t> ts =
        kvtest::IndexedPackets(uint32_t(frames * frameSeconds * mp.GetTsRate(0).ToDouble() / 8 / 188) + 1);

    m_port.m_cdmac->Pause(true);
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(ch.Mod()->ModPath(), 1);
    ASSERT_EQ(ch.Mod()->Engine().IqFormat(), 0);
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    for (int k = 0; k < 300; ++k) {
        int dev = 0;
        ch.Mod()->Control()->GetFifoLoad(dev);
        if (dev >= ch.Mod()->Engine().TransferUnit())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    m_port.m_cdmac->Pause(false);
    size_t seen = 0;
    for (int k = 0, still = 0; k < 500 && still < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool engine = false;
        int a, b, d, e;
        ASSERT_EQ(ch.Mod()->GetSwModBufferStatusNow(&engine, &a, &b, &d, &e), KVAPI_OK);
        const size_t now = Sent();
        still = a == 0 && d == 0 && now == seen && now > 0 && b < kSwModLoopTail ? still + 1 : 0;
        seen = now;
    }
    // Goes from sending straight to idle, without the step through hold that the 5807 test takes;
    // the engine must be closed after this as well.
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    EXPECT_FALSE(ch.Mod()->Engine().IsOpen());

    // The library's own samples for the same settings.
    ModPars ref;
    ref.m_HwTypeNumber = 5062;
    ref.m_HwSubType = 2;
    ref.m_HwIqFormats = 1;
    ASSERT_EQ(ref.SetModControl(KVAPI_MOD_DVBT2, -1, -1, -1, &rec), KVAPI_OK);
    ModLibPars* lib = ref.GetLibPars();
    ASSERT_NE(lib, nullptr);
    SwModLoopSamples out;
    auto* h = static_cast<sigmd_mod_header*>(lib->m_pPars);
    h->opaque = &out;
    h->write_cb = SwModLoopSamples::OnSamples;
    SwModLoopMod mod(sigmd_mod_open(lib->m_pClass, lib->m_pPars));
    ASSERT_TRUE(mod);
    // The modulator may take less than it is offered, so the position moves by what was taken and
    // the rest is offered again. A result of zero fails the test, because the loop would otherwise
    // not end.
    for (size_t at = 0; at < ts.size();) {
        const int taken = sigmd_mod_write(mod.get(), 0, ts.data() + at, int(std::min<size_t>(188 * 8, ts.size() - at)));
        ASSERT_GT(taken, 0);
        at += size_t(taken);
    }
    std::lock_guard<std::mutex> g(m_sinkLock);
    // Asks for 0.8 of the 8 frames, 6.4 frames of 4-byte samples. What is missing may still be in
    // the engine, which was closed without flushing a last partial transfer.
    ASSERT_GT(m_sent.size(), size_t(0.8 * frames * info.m_FrameSamples) * 4);
    ASSERT_LE(m_sent.size(), out.iq.size() * 2);
    EXPECT_EQ(std::memcmp(m_sent.data(), out.iq.data(), m_sent.size()), 0);

    SwModLoopPackets got;
    dvbt2_demod_params dp{};
    sigmd_demod_default_params(dvbt2_demodulator, &dp);
    dp.bandwidth = 4;
    dp.h.sample_rate = float(fs.ToDouble());
    dp.h.sample_format = SIGMD_SAMPLE_CS16;
    dp.h.opaque = &got;
    dp.h.write_cb = SwModLoopPackets::OnPacket;
    SwModLoopDemod demod(sigmd_demod_open(dvbt2_demodulator, &dp));
    ASSERT_TRUE(demod);
    ASSERT_TRUE(sigmd_demod_plp_open(demod.get(), 101, 1, 0));
    sigmd_demod_write(demod.get(), m_sent.data(), int(m_sent.size()));
    SwModExpectRunOf(got, ts, 40u);
}

TEST(SwModLoopbackTest, IsdbTMultiplexedOnTheWayIn)
{
    ModPars mp;
    const int frames = 8;
    std::vector<uint8_t> ts;
    SwModIsdbtSetup(mp, ts, frames);
    // The mask is set once the ISDB-T settings are in, as SwModDvbTPars does, and leaves the
    // engine with format code 1, the one SwModIsdbtCheck is given below.
    mp.m_HwIqFormats = 1 << 5;

    kvtest::SwModTestClock clock;
    kvtest::SwModTestControl port(clock);
    SwModEngine engine;
    // The ring expected below is rounded at each step: 5242880 / 188 is 27887 packets, times 204
    // is 5688948 bytes, cut to 1388 pages of 4096 is 5685248, and 8192 more make 5693440.
    ASSERT_EQ(engine.Open(&clock, nullptr, &port, &mp, false, 4 << 20, 4 << 20), KVAPI_OK);
    // 188-byte input becomes 204-byte packets: the ring grows by 204/188.
    EXPECT_EQ(engine.StreamFifoSize(0), (5 << 20) / 188 * 204 / 4096 * 4096 + 8192);
    // Stream 0's multiplexer also dumps what it makes.
    std::FILE* dump = std::tmpfile();
    ASSERT_NE(dump, nullptr);
    engine.SetMuxDumpStream(dump);
    SwModLoopRun(engine, [&] { return port.ReceivedBytes(); }, {ts});
    // The engine must let go of the file before it is read and closed below, or it would keep a
    // pointer to a closed stream.
    engine.SetMuxDumpStream(nullptr);
    int status = -1, latched = -1;
    ASSERT_EQ(engine.GetFlags(status, latched), KVAPI_OK);
    EXPECT_EQ(latched & 0x24, 0) << "the multiplexer saw neither overflow nor sync loss";
    SwModIsdbtCheck(port.received, 1, mp.GetLibSampleRate(), frames);
    // Flushed first and then measured: the position after the last write is the size of the dump.
    // The rewind has to come before the read, which would otherwise start at the end.
    std::fflush(dump);
    const long dumped = std::ftell(dump);
    std::rewind(dump);
    // ftell gives -1 on failure; that becomes an empty buffer here and not a huge size.
    std::vector<uint8_t> packets(size_t(dumped > 0 ? dumped : 0));
    ASSERT_EQ(std::fread(packets.data(), 1, packets.size(), dump), packets.size());
    std::fclose(dump);
    // Whole 204-byte packets, at least half as many as went in (a frame may still be held).
    ASSERT_EQ(packets.size() % 204, 0u);
    // Nine frames of 1056 packets went in, 9504 in all, so at least 4752 must have come out.
    ASSERT_GE(packets.size() / 204, ts.size() / 188 / 2);
    for (size_t at = 0; at < packets.size(); at += 204)
        ASSERT_EQ(packets[at], 0x47) << "packet " << at / 204;
}

namespace {

/// The USB 742: its control writes the engine's blocks into the device's ring, which the
/// test drains as the device would while sending.
class SwModUsb742 : public KvSim::UsbFixture
{
protected:
    SwModUsb742() : UsbFixture(742) {}
    void SetUp() override
    {
        // The registers are prepared before the base SetUp runs, so they already hold these values
        // when it opens the device; the channel is taken only after it.
        m_dev.SetWriteOneToClear(0x1000024, 1);
        m_dev.SetRegister(0x1000024, 1);
        m_dev.SetRegister(0x418, 1);
        m_dev.SetRegister(0x334, 1);
        m_dev.SetRegister(4, 742);
        UsbFixture::SetUp();
        m_ch = Channel(0);
    }
    std::unique_ptr<Kvapi::KvuHal> m_ch;
};

} // namespace

TEST_F(SwModUsb742, IsdbTThroughTheRing)
{
    Kvapi::Kvu742ModControl control(m_ch.get());
    ASSERT_EQ(control.Init(Kvapi::Kvu742ModControl::VariantHigh), KVAPI_OK);
    ASSERT_EQ(control.SetFifoSize(Kvapi::Kvu742ModControl::MinFifoBytes), KVAPI_OK);
    ModPars mp;
    const int frames = 8;
    std::vector<uint8_t> ts;
    SwModIsdbtSetup(mp, ts, frames);
    // The mask comes from the control after Init, so the engine can choose only among packings
    // this variant of the port offers. That is why several codes are accepted below.
    mp.m_HwIqFormats = control.GetModeParam();  // the port's packing mask
    SwModEngine engine;
    ASSERT_EQ(engine.Open(nullptr, nullptr, &control, &mp, false, 4 << 20, Kvapi::Kvu742ModControl::MinFifoBytes),
              KVAPI_OK);
    const int code = engine.IqFormat();
    ASSERT_TRUE(code == 1 || code == 3 || code == 5) << code;
    std::atomic<bool> pumping{false}, stop{false};
    std::mutex sentLock;
    size_t sent = 0;
    // Plays the device's part: every 2 ms it takes up to 1 MiB from the ring, but only once
    // pumping is set. During hold the ring just fills, as it would on a device that is not
    // sending.
    std::thread pump([&] {
        while (!stop.load()) {
            if (pumping.load()) {
                std::lock_guard<std::mutex> g(sentLock);
                sent += m_dev.ConsumeRing(0, 1 << 20);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    SwModLoopRun(
        engine,
        [&] {
            // Ring load plus what the pump has taken. In hold the load alone lets the first wait
            // end; while sending, the sum goes still when the ring is empty and nothing new comes.
            int load = 0;
            control.GetFifoLoad(load);
            std::lock_guard<std::mutex> g(sentLock);
            return size_t(load) + sent;
        },
        {ts}, [&] { pumping = true; });
    // The flag is set before the join, or the thread's loop would not end. The assertions in
    // SwModLoopRun return only from that helper, so this point is reached after a failure too.
    // After the join the transmitted bytes no longer change.
    stop = true;
    pump.join();
    SwModIsdbtCheck(m_dev.m_transmitted[0], code, mp.GetLibSampleRate(), frames);
}

// ISDB-T through the public channel on the 742: attach builds the control from the port's
// power mode, the HAL's properties give the limits, and the ring carries the blocks.
namespace {

/// A 742 with a serial number, found by the device scan.
class SwModUsb742Public : public testing::Test
{
protected:
    static constexpr int64_t kSerial = 742000001;
    static KvSim::SimUsbConfig Config()
    {
        KvSim::SimUsbConfig c;
        c.m_typeNumber = 742;
        // For this type the sum is 512 + 742 % 256 = 512 + 230 = 742, so the id equals the type
        // number.
        c.m_usbDeviceId = uint16_t(0x0200 + 742 % 256);
        c.m_serial = kSerial;
        c.m_driverVersion = {4, 8, 0, 11};
        return c;
    }
    void SetUp() override
    {
        m_dev.SetWriteOneToClear(0x1000024, 1);
        m_dev.SetRegister(0x1000024, 1);
        m_dev.SetRegister(0x418, 1);
        m_dev.SetRegister(0x334, 1);
        m_dev.SetRegister(4, 742);
    }
    // Declared before m_dev, whose initialiser adds the device to this host; members are built in
    // that order.
    KvSim::SimHost m_host;
    KvSim::SimUsbDevice& m_dev = KvSim::SimUsbDevice::AddTo(m_host, 0, Config());
};

} // namespace

TEST_F(SwModUsb742Public, IsdbTThroughThePublicChannel)
{
    const struct { const char* name; int64_t value; } props[] = {
        {"CAP_MOD", 1}, {"CAP_OUTPUT", 1}, {"CAP_TX_ISDBT", 1}, {"MOD_HW_HAS_AD9789", 0},
        {"MOD_HW_HAS_SEL_INTPOL", 0}, {"MOD_HW_HAS_PROG_INTPOL", 0}, {"MOD_HW_HAS_SYMIQ_MAPPING", 0},
        {"MOD_HW_RFPLL", 742}, {"MOD_HW_SYM_SAMP_GEN", 742}, {"MOD_LEVEL_HAS_VGA", 0},
        {"MOD_LEVEL_NUM_ATTN", 1}, {"MOD_HW_SAMP_PACKING", 742}, {"MOD_FREQ_ABSMAX", 2150},
        {"MOD_FREQ_ABSMIN", 40}, {"MOD_FREQ_MAX", 2150}, {"MOD_FREQ_MIN", 47},
        {"MOD_SAMPRATE_HW_ABSMAX", 16000000}, {"MOD_SAMPRATE_HW_ABSMIN", 1000000},
        {"MOD_SAMPRATE_HW_MAX", 16000000}, {"MOD_SAMPRATE_HW_MIN", 1000000},
        {"MOD_SAMPRATE_SRC_ABSMAX", 16000000}, {"MOD_SAMPRATE_SRC_ABSMIN", 1000000},
        {"MOD_SAMPRATE_SRC_MAX", 16000000}, {"MOD_SAMPRATE_SRC_MIN", 1000000},
        {"MOD_LEVEL_MAX", 0}, {"MOD_LEVEL_RANGE", 315}, {"MOD_LEVEL_STEP_SIZE", 1},
    };
    // The properties and the port configuration must be in place before AttachToSerial, since the
    // attach and the channel's limits are built from them.
    for (const auto& p : props)
        m_dev.SetProperty(p.name, 0, p.value);
    m_dev.SetIoConfig(0, "IODIR", "OUTPUT");
    m_dev.SetIoConfig(0, "IOSTD", "MOD");
    m_dev.SetIoConfig(0, "TSRATESEL", "INTTSRATE");
    m_dev.SetIoConfig(0, "PWRMODE", "MODHQ");
    KvDevice kv;
    ASSERT_EQ(kv.AttachToSerial(kSerial), KVAPI_OK);
    SwModLoopPublic ch;
    ASSERT_EQ(ch.Attach(&kv, 1, false), KVAPI_OK);
    ModOutpChannel* mod = ch.Mod();
    ASSERT_NE(mod, nullptr);
    ASSERT_NE(mod->Control(), nullptr);
    EXPECT_EQ(mod->RfPllKind(), 6);
    int limit = 0;
    ASSERT_EQ(mod->GetModLimit(21, &limit), KVAPI_OK);
    EXPECT_EQ(limit, 315);  // no digital range: the level range
    // Set while the channel is idle, before the start opens the engine, and to the same minimum as
    // in the test that uses the control directly.
    ASSERT_EQ(ch.SetFifoSize(Kvapi::Kvu742ModControl::MinFifoBytes), KVAPI_OK);

    ModPars ref;
    const int frames = 8;
    std::vector<uint8_t> ts;
    SwModIsdbtSetup(ref, ts, frames);
    // The channel gets the record out of ref, so the input TS, the channel's settings and the
    // sample rate used for the final check all come from one set-up call.
    ASSERT_EQ(ch.SetModControl(*ref.m_Data.Rec<KvIsdbtPars>()), KVAPI_OK);

    std::atomic<bool> pumping{false}, stop{false};
    std::mutex sentLock;
    size_t sent = 0;
    std::thread pump([&] {
        while (!stop.load()) {
            if (pumping.load()) {
                std::lock_guard<std::mutex> g(sentLock);
                sent += m_dev.ConsumeRing(0, 1 << 20);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The pump ends on every way out of the test.
    struct Joined
    {
        std::atomic<bool>& stop;
        std::thread& pump;
        // An ASSERT returns from the test body at once, and destroying a thread that has not been
        // joined ends the program. This object is declared after the thread and the flags, so it
        // is destroyed first, while they still exist.
        ~Joined()
        {
            stop = true;
            pump.join();
        }
    } joined{stop, pump};
    ASSERT_EQ(ch.SetTxControl(2), KVAPI_OK);
    ASSERT_EQ(mod->ModPath(), 1);
    const int code = mod->Engine().IqFormat();
    ASSERT_TRUE(code == 1 || code == 3 || code == 5) << code;
    ASSERT_EQ(ch.Write(ts.data(), int(ts.size())), KVAPI_OK);
    // The pump is still idle here, so the load can only grow and a whole transfer unit is seen
    // reliably. After 3 s the loop gives up and the start below decides.
    for (int k = 0; k < 300; ++k) {
        int dev = 0;
        mod->Control()->GetFifoLoad(dev);
        if (dev >= mod->Engine().TransferUnit())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ch.SetTxControl(3), KVAPI_OK);
    // Set only after the start was accepted, so nothing leaves the ring during hold.
    pumping = true;
    size_t seen = 0;
    for (int k = 0, still = 0; k < 500 && still < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool engine = false;
        int a, b, d, e;
        ASSERT_EQ(mod->GetSwModBufferStatusNow(&engine, &a, &b, &d, &e), KVAPI_OK);
        size_t now = 0;
        {
            // The lock is held just for the copy; keeping it through the sleep would stop the pump
            // from draining the ring.
            std::lock_guard<std::mutex> g(sentLock);
            now = sent;
        }
        still = a == 0 && d == 0 && now == seen && now > 0 && b < kSwModLoopTail ? still + 1 : 0;
        seen = now;
    }
    ASSERT_EQ(ch.SetTxControl(1), KVAPI_OK);
    ASSERT_EQ(ch.Detach(0), KVAPI_OK);
    // The transmitted bytes belong to the simulated device, so they can still be read after the
    // channel is detached. The format code was saved earlier, while the engine was open.
    SwModIsdbtCheck(m_dev.m_transmitted[0], code, ref.GetLibSampleRate(), frames);
}
