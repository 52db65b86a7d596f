/*
 * Drives the generic sigmd_demod calls with two small classes made of function slots, without any
 * signal processing. The echo class fills the slots for defaults, open, write, close, outputs and
 * plots, while the other one leaves the defaults, output and plot slots empty to show what the
 * generic layer does then. Both open through EchoOpen, so their instances have the same layout and
 * differ in the dc pointer. Opening an instance changes the floating-point control register on
 * x86, so the tests that open one put it back before they end.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "core/owned.h"
#include "core/utils.h"
#include "demod/sigmd_dec.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

// A small class standing in for a standard: it echoes each written block back as
// output 0 and counts samples, the way a real demodulator reports through the header.
namespace {

// The header must come first: the generic layer handles the block as a sigmd_demod_params.
struct echo_params {
    sigmd_demod_params hdr;
    int32_t block_samples;  // the class's own field
};

// Instances are passed around as sigmd_demod_instance, and the tests read dc through that type, so
// dc has to stay the first member.
struct echo_demod {
    const sigmd_demod_class* dc;
    echo_params params;
    int64_t samples;
    int plp_open_count;
};

extern const sigmd_demod_class* const echo_demodulator;

// Sets only the fields that are not zero. The others depend on the caller having cleared the
// block, which SizesDefaultsOpensWritesAndCloses shows by starting from bytes of 0xEE.
void EchoDefaults(void* p)
{
    auto* e = static_cast<echo_params*>(p);
    e->hdr.threads = 1;
    e->hdr.sample_rate = 9142857.0f;
    e->hdr.sample_format = SIGMD_SAMPLE_CF32;
    e->hdr.mer_enable = 1;
    e->block_samples = 64;
}

// Refuses only a wrong format or block size. It does not look at the rate or the thread count, so
// those cases in RefusedParametersGiveNull must be stopped by sigmd_demod_open before it gets
// here.
sigmd_demod_instance* EchoOpen(const sigmd_demod_class* dc, void* p)
{
    auto* e = static_cast<echo_params*>(p);
    if (e->hdr.sample_format != SIGMD_SAMPLE_CF32 || e->block_samples <= 0)
        return nullptr;
    // The counters are not set below, so they depend on this memory being zeroed. EchoClose
    // releases it with the matching sigmd_free.
    auto* s = static_cast<echo_demod*>(sigmd_mallocz(sizeof(echo_demod)));
    if (!s)
        return nullptr;
    s->dc = dc;
    // Copies the block, so the caller's may go after the open. The object behind opaque is still
    // the caller's and must live on.
    s->params = *e;
    return reinterpret_cast<sigmd_demod_instance*>(s);
}

int EchoWrite(sigmd_demod_instance* inst, const void* samples, int length)
{
    auto* s = reinterpret_cast<echo_demod*>(inst);
    // A CF32 sample is two 4-byte floats, so a write of 24 bytes counts as 3.
    s->samples += length / 8;
    if (s->params.hdr.write_cb)
        s->params.hdr.write_cb(s->params.hdr.opaque, 0, static_cast<const uint8_t*>(samples), length, 0, nullptr);
    return sigmd_demod_bytes_taken(length, SIGMD_SAMPLE_CF32);
}

void EchoClose(sigmd_demod_instance* s)
{
    sigmd_free(s);
}

// Hands back the instance itself as the output, a pointer that is not null and needs no
// allocation. The count goes up here and down in EchoPlpClose.
void* EchoPlpOpen(sigmd_demod_instance* inst, int, int, int)
{
    auto* s = reinterpret_cast<echo_demod*>(inst);
    ++s->plp_open_count;
    return s;
}

void EchoPlpClose(sigmd_demod_instance* inst, void*)
{
    --reinterpret_cast<echo_demod*>(inst)->plp_open_count;
}

plot_channel* NoPlot(sigmd_demod_instance*, const plot_request*) { return nullptr; }
void NoPlotClose(sigmd_demod_instance*, plot_channel*) {}

// The slots are filled by position, so their order must follow the struct; a nullptr is a slot the
// class does not have.
const sigmd_demod_class kEchoClass = {
    static_cast<int32_t>(sizeof(echo_params)), EchoDefaults, EchoOpen, EchoWrite, nullptr, EchoClose, nullptr,
    EchoPlpOpen, EchoPlpClose, NoPlot, NoPlotClose,
};
const sigmd_demod_class* const echo_demodulator = &kEchoClass;

using InstancePtr = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

// A second class, so a query can be handed the wrong instance.
const sigmd_demod_class kOtherClass = {
    static_cast<int32_t>(sizeof(echo_params)), nullptr, EchoOpen, EchoWrite, nullptr, EchoClose, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// The class-specific query of the stand-in, starting with the class check.
int64_t echo_demod_get_samples(sigmd_demod_instance* inst)
{
    auto* s1 = reinterpret_cast<echo_demod*>(inst);
    // The death test matches this expression as text, so renaming s1 or echo_demodulator means
    // changing the pattern there too.
    sigmd_assert(s1->dc == echo_demodulator);
    return s1->samples;
}

struct Sink {
    std::vector<uint8_t> bytes;
};

// Collects the echoed bytes and checks the fixed arguments of EchoWrite: output 0, flag 0 and no
// time stamp.
void Collect(void* opaque, int id, const uint8_t* data, int length, int flag, const time_stamp* ts)
{
    EXPECT_EQ(id, 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(ts, nullptr);
    auto* sink = static_cast<Sink*>(opaque);
    sink->bytes.insert(sink->bytes.end(), data, data + length);
}

}  // namespace

// Pins the binary layout of the header. Five 4-byte fields end at 20; with 8-byte pointers opaque
// moves up to 24 for alignment, with 4-byte ones it stays at 20. Four pointers from there give the
// 36 bytes of the 32-bit build, which leaves room for nothing after plot_cb.
TEST(DemodInterfaceTest, HeaderKeepsItsFieldOrder)
{
    EXPECT_EQ(offsetof(sigmd_demod_params, threads), 0u);
    EXPECT_EQ(offsetof(sigmd_demod_params, sample_rate), 4u);
    EXPECT_EQ(offsetof(sigmd_demod_params, sample_format), 8u);
    EXPECT_EQ(offsetof(sigmd_demod_params, if_freq), 12u);
    EXPECT_EQ(offsetof(sigmd_demod_params, mer_enable), 16u);
    EXPECT_EQ(offsetof(sigmd_demod_params, opaque), sizeof(void*) == 4 ? 20u : 24u);
    EXPECT_EQ(offsetof(sigmd_demod_params, plot_cb), offsetof(sigmd_demod_params, opaque) + 3 * sizeof(void*));
#if defined(__i386__)
    EXPECT_EQ(sizeof(sigmd_demod_params), 36u);
#endif
}

TEST(DemodInterfaceTest, SizesDefaultsOpensWritesAndCloses)
{
    const int size = sigmd_demod_get_params_size(echo_demodulator);
    ASSERT_EQ(size, static_cast<int>(sizeof(echo_params)));
    std::vector<uint8_t> block(size, 0xEE);  // garbage the defaults must clear
    sigmd_demod_default_params(echo_demodulator, block.data());
    echo_params p;
    // Copied into a typed struct, as the vector only holds bytes.
    std::memcpy(&p, block.data(), sizeof p);
    EXPECT_EQ(p.hdr.threads, 1);
    EXPECT_EQ(p.hdr.sample_rate, 9142857.0f);
    EXPECT_EQ(p.hdr.if_freq, 0.0f);
    EXPECT_EQ(p.hdr.opaque, nullptr);
    EXPECT_EQ(p.hdr.write_cb, nullptr);
    EXPECT_EQ(p.hdr.plot_cb, nullptr);
    EXPECT_EQ(p.block_samples, 64);

    std::vector<uint8_t> plain(size, 0xEE);
    sigmd_demod_default_params(&kOtherClass, plain.data());  // no defaults slot: all zero
    for (uint8_t b : plain)
        ASSERT_EQ(b, 0);

    Sink sink;
    p.hdr.opaque = &sink;
    p.hdr.write_cb = Collect;
    // The owner closes the instance even when an ASSERT leaves the test early.
    const InstancePtr owner{sigmd_demod_open(echo_demodulator, &p)};
    sigmd_demod_instance* s = owner.get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dc, echo_demodulator);
#if defined(__x86_64__) || defined(__i386__)
    // Opening must have set flush-to-zero (bit 15) and denormals-are-zero (bit 6) with all
    // exceptions masked. The mask drops the low six bits, the sticky exception flags, which depend
    // on earlier arithmetic. The next line restores the default 0x1F80 so that later tests in this
    // process do not run with denormals flushed.
    EXPECT_EQ(_mm_getcsr() & 0xFFC0u, 0x9FC0u);
    _mm_setcsr(0x1F80);
#endif
    const float samples[6] = {1, 2, 3, 4, 5, 6};
    // Six floats are three complex samples; the whole 24 bytes must be taken, counted as 3 and
    // echoed unchanged.
    EXPECT_EQ(sigmd_demod_write(s, samples, sizeof samples), static_cast<int>(sizeof samples));
    EXPECT_EQ(echo_demod_get_samples(s), 3);
    ASSERT_EQ(sink.bytes.size(), sizeof samples);
    EXPECT_EQ(std::memcmp(sink.bytes.data(), samples, sizeof samples), 0);

    void* out = sigmd_demod_plp_open(s, 1, 0, 0);
    EXPECT_NE(out, nullptr);
    sigmd_demod_plp_close(s, out);
    // Back to zero only if the open and the close both reached the class.
    EXPECT_EQ(reinterpret_cast<echo_demod*>(s)->plp_open_count, 0);
    EXPECT_EQ(sigmd_demod_plot_chan_open(s, nullptr), nullptr);
    EXPECT_EQ(sigmd_demod_reserved(s), 0);  // empty slot
}

TEST(DemodInterfaceTest, RefusedParametersGiveNull)
{
    echo_params p;
    sigmd_demod_default_params(echo_demodulator, &p);
    // threads has a default of 1, so only the row about workers needs to give it.
    const struct { const char* what; float rate; int32_t format; int32_t block; int32_t threads = 1; } cases[] = {
        {"zero rate", 0.0f, SIGMD_SAMPLE_CF32, 64},
        {"negative rate", -1.0f, SIGMD_SAMPLE_CF32, 64},
        {"NaN rate", std::numeric_limits<float>::quiet_NaN(), SIGMD_SAMPLE_CF32, 64},
        {"infinite rate", std::numeric_limits<float>::infinity(), SIGMD_SAMPLE_CF32, 64},
        {"tiny rate", 1e-30f, SIGMD_SAMPLE_CF32, 64},
        {"rate beyond any converter", 1e20f, SIGMD_SAMPLE_CF32, 64},
        {"65535 workers", 9142857.0f, SIGMD_SAMPLE_CF32, 64, 65535},
        {"unknown format", 9142857.0f, 3, 64},
        {"class field", 9142857.0f, SIGMD_SAMPLE_CF32, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        echo_params q = p;
        q.hdr.sample_rate = c.rate;
        q.hdr.sample_format = c.format;
        q.block_samples = c.block;
        q.hdr.threads = c.threads;
        // Wrapped in an owner so that an instance opened against expectation is closed and not
        // leaked.
        EXPECT_EQ(InstancePtr(sigmd_demod_open(echo_demodulator, &q)), nullptr);
    }
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(0x1F80);
#endif
}

TEST(DemodInterfaceTest, EmptySlotsGiveNullAndDoNothing)
{
    echo_params p;
    // Defaults come from the echo class because kOtherClass has none: its all-zero block would
    // fail the block size check in EchoOpen.
    sigmd_demod_default_params(echo_demodulator, &p);
    const InstancePtr owner{sigmd_demod_open(&kOtherClass, &p)};
    sigmd_demod_instance* s = owner.get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sigmd_demod_plp_open(s, 0, 0, 0), nullptr);
    sigmd_demod_plp_close(s, nullptr);
    EXPECT_EQ(sigmd_demod_plot_chan_open(s, nullptr), nullptr);
    sigmd_demod_plot_chan_close(s, nullptr);
    EXPECT_EQ(sigmd_demod_reserved(s), 0);
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(0x1F80);
#endif
}

// Gives the echo query an instance of the other class. Its memory layout is the same, so only the
// dc comparison can tell them apart. The pattern also pins the file name and function name printed
// by sigmd_assert.
TEST(DemodInterfaceDeathTest, QueryOnAnotherClassStops)
{
    echo_params p;
    sigmd_demod_default_params(echo_demodulator, &p);
    const InstancePtr s{sigmd_demod_open(&kOtherClass, &p)};
    ASSERT_NE(s, nullptr);
    EXPECT_DEATH(echo_demod_get_samples(s.get()),
                 "DemodInterfaceTest.cpp:[0-9]+: echo_demod_get_samples: Assertion `s1->dc == echo_demodulator' failed");
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(0x1F80);
#endif
}
