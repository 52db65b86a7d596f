/*
 * Runs the DVB-T demodulator with two threads on a signal the modulator makes in memory, and
 * checks that the packets come out as gap-free runs. The signal is built once per test and fed in
 * pieces, while the packet callback appends to a Received that must outlive the demodulator. One
 * test closes and reopens the output between pieces of the signal; the other closes the whole
 * demodulator at two points in mid-reception.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/DvbtTestUtil.h"

using namespace dvbt_test;

namespace {

// 2K, 16-QAM, rate 1/2, guard 1/32 at 64/7 MHz, as complex float samples.
std::vector<uint8_t> Signal(int frames)
{
    std::vector<uint8_t> out;
    dvbt_mod_params p{};
    sigmd_mod_default_params(&dvbt_modulator, &p);
    p.h.output_format = SIGMD_FMT_CF32;
    p.h.level = 1.0f;
    p.h.opaque = &out;
    // The opaque pointer is the output vector. The samples are appended to it as raw bytes, so all
    // later sizes and offsets are in bytes, eight per complex sample.
    p.h.write_cb = [](void* o, const void* data, int length, const void*) {
        auto* v = static_cast<std::vector<uint8_t>*>(o);
        const auto* b = static_cast<const uint8_t*>(data);
        v->insert(v->end(), b, b + length);
    };
    p.tx_mode = 0;
    p.constellation = 1;
    p.code_rate_hp = 0;
    ModHandle h(sigmd_mod_open(&dvbt_modulator, &p));
    // A frame has 68 symbols of 2112 samples, which is 2048 plus a guard of 64. The loop below
    // goes on with consecutive packet indices until the callback has gathered that much, so the
    // signal may end a little later.
    const size_t bytes = static_cast<size_t>(frames) * 68 * 2112 * 8;
    for (uint32_t first = 0; out.size() < bytes; first += 32) {
        const auto ts = IndexedStream(first, 32);
        sigmd_mod_write(h.get(), 0, ts.data(), static_cast<int>(ts.size()));
    }
    return out;
}

} // namespace

TEST(DvbtThreadsTest, DecoderThreadDeliversOnTheWritingThreadInOrder)
{
    static const auto signal = Signal(9);
    const size_t frame = 68 * 2112 * 8;
    // Declared before the demodulator and so destroyed after it: the callbacks write here until
    // the demodulator is closed.
    Received r;
    auto p = DemodParams(&r, 64e6f / 7, 2);
    Demod d(sigmd_demod_open(dvbt_demodulator, &p));
    void* out = sigmd_demod_plp_open(d.get(), 1, 0, 0);
    ASSERT_TRUE(out);
    auto feed = [&](size_t from, size_t to) {
        // 80000 bytes are 10000 samples, not a multiple of the 2112 in a symbol, so the pieces end
        // inside symbols.
        for (size_t at = from; at < to; at += 80000) {
            sigmd_demod_write(d.get(), signal.data() + at, static_cast<int>(std::min<size_t>(80000, to - at)));
            dvbt_demod_info info{};
            dvbt_demod_get_info(d.get(), &info);  // counters read while the thread decodes
        }
    };
    feed(0, 4 * frame);
    ExpectRun(r, 100);
    // closing the output stops the thread: nothing arrives until it is opened again
    sigmd_demod_plp_close(d.get(), out);
    const size_t closed = r.packets.size();
    feed(4 * frame, 5 * frame);
    EXPECT_EQ(r.packets.size(), closed);
    ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 2, 0, 0));
    feed(5 * frame, signal.size());
    ASSERT_GT(r.packets.size(), closed + 100);
    Received after;
    // Only what arrived after the reopening is checked as a run, since the packets sent while the
    // output was closed are missing in between.
    after.packets.assign(r.packets.begin() + static_cast<long>(closed), r.packets.end());
    after.flags.assign(r.flags.begin() + static_cast<long>(closed), r.flags.end());
    ExpectRun(after, 100);
    EXPECT_EQ(r.ids.back(), 2);
}

TEST(DvbtThreadsTest, ClosingWhileTheThreadDecodesIsClean)
{
    static const auto signal = Signal(4);
    // cut while acquiring, and while the thread is a symbol behind the demodulator
    const struct {
        // Both values of cut are byte offsets; the second stops three symbols before the end of
        // the signal.
        size_t cut, packets;
    } cases[] = {{signal.size() / 2, 0}, {signal.size() - 8 * 2112 * 3, 100}};
    for (const auto& c : cases) {
        Received r;
        auto p = DemodParams(&r, 64e6f / 7, 2);
        Demod d(sigmd_demod_open(dvbt_demodulator, &p));
        ASSERT_TRUE(sigmd_demod_plp_open(d.get(), 0, 0, 0));
        sigmd_demod_write(d.get(), signal.data(), static_cast<int>(c.cut));
        // Closes the demodulator while r is still alive and before r is examined, so nothing can
        // be added during the check.
        d.reset();
        // what came out before the close is a whole run
        ExpectRun(r, c.packets);
    }
}
