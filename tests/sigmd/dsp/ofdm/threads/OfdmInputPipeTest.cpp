// The input stage beside the writing thread, on a thread of its own or on a job queue's
// workers, hands the writing thread the pieces the stage gives inline: same order,
// lengths and samples, whatever the path through the stage.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/job.h"
#include "core/owned.h"
#include "core/sigmd_format.h"
#include "dsp/iftobb.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

using InputPtr = sigmd::COwned<ofdm_input, &ofdm_input_end>;
using PipePtr = sigmd::COwned<ofdm_input_pipe, &ofdm_input_pipe_end>;
using QueuePtr = sigmd::COwned<sigmd_job_queue, &sigmd_job_queue_end>;

struct Pieces {
    int channels = 1;
    std::vector<int> counts;
    std::vector<std::vector<uint8_t>> bytes;  // per piece, every channel's samples
    static void On(void* opaque, const sigmd_cf32* const* ch, int count)
    {
        auto* p = static_cast<Pieces*>(opaque);
        p->counts.push_back(count);
        std::vector<uint8_t> b;
        for (int c = 0; c < p->channels; ++c) {
            const auto* v = reinterpret_cast<const uint8_t*>(ch[c]);
            b.insert(b.end(), v, v + sizeof(sigmd_cf32) * static_cast<size_t>(count));
        }
        p->bytes.push_back(std::move(b));
    }
};

struct PipeCase {
    const char* name;
    int format;
    float in_rate;
    int resample;
    float if_freq;
    int channels;
    int bytes_per_sample;
};

class OfdmInputPipeTest : public ::testing::TestWithParam<PipeCase> {
protected:
    static void CheckAgainstInline(const PipeCase& c, sigmd_job_queue* queue);
};

TEST_P(OfdmInputPipeTest, GivesThePiecesOfTheStageInline)
{
    // no queue: the pipe's thread; else the queue's workers with the writer
    for (const int workers : {-1, 1, 3}) {
        SCOPED_TRACE(workers);
        QueuePtr queue(workers >= 0 ? sigmd_job_queue_init(workers) : nullptr);
        CheckAgainstInline(GetParam(), queue.get());
    }
}

void OfdmInputPipeTest::CheckAgainstInline(const PipeCase& c, sigmd_job_queue* queue)
{
    const float out_rate = 9142857.0f;
    std::mt19937 rng(5);
    const size_t total = 300000;
    std::vector<std::vector<uint8_t>> data(static_cast<size_t>(c.channels));
    for (auto& d : data) {
        d.resize(total * static_cast<size_t>(c.bytes_per_sample));
        for (auto& b : d)
            b = static_cast<uint8_t>(rng() & 0x3F);  // small values, finite floats
        if (c.format == SIGMD_FMT_CF32 || c.format == SIGMD_FMT_RF32)
            for (size_t i = 0; i < d.size(); i += 4) {
                const float v = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 1000.0f;
                std::memcpy(&d[i], &v, 4);
            }
    }
    Pieces inline_out, piped_out;
    inline_out.channels = piped_out.channels = c.channels;
    auto config = [&](Pieces* p) {
        return ofdm_input_config{c.in_rate, c.format, c.channels, c.if_freq, out_rate, c.resample, 0.0f, 1, p,
                                 Pieces::On};
    };
    const ofdm_input_config a = config(&inline_out), b = config(&piped_out);
    InputPtr direct(ofdm_input_init(&a)), staged(ofdm_input_init(&b));
    ASSERT_TRUE(direct && staged);
    PipePtr pipe(ofdm_input_pipe_init(staged.get(), queue));
    ASSERT_TRUE(pipe);
    // uneven writes (one longer than the pipe converts at once), a byte that is no
    // whole sample, and a rate offset per write
    const size_t sizes[] = {70001, 9000, 1, 140000, 33333};
    size_t at = 0;
    for (int i = 0; at < total; ++i) {
        const size_t n = std::min(sizes[i % 5], total - at);
        const float offset = 1e-5f * static_cast<float>(i % 7 - 3);
        const int length = static_cast<int>(n) * c.bytes_per_sample + (i % 3 == 1 && at + n < total ? 1 : 0);
        const void* ch[2] = {};
        for (int k = 0; k < c.channels; ++k)
            ch[k] = data[static_cast<size_t>(k)].data() + at * static_cast<size_t>(c.bytes_per_sample);
        ofdm_input_set_rate_offset(direct.get(), offset);
        ofdm_input_set_rate_offset(staged.get(), offset);
        const int taken = ofdm_input_push(direct.get(), ch, length);
        EXPECT_EQ(ofdm_input_pipe_write(pipe.get(), ch, length), taken);
        // everything the write gave has been passed on when it returns
        ASSERT_EQ(piped_out.counts.size(), inline_out.counts.size()) << "write " << i;
        at += n;
    }
    ASSERT_GT(inline_out.counts.size(), 5u);  // a piece a write at the least
    EXPECT_EQ(piped_out.counts, inline_out.counts);
    for (size_t k = 0; k < inline_out.bytes.size(); ++k)
        ASSERT_EQ(piped_out.bytes[k], inline_out.bytes[k]) << "piece " << k;
}

// A stage that only passes samples on runs inline: the callback sees the caller's own
// samples, a whole write of any length as one piece, with nothing copied or allocated.
TEST(OfdmInputPipePassThroughTest, HandsOnTheCallersSamples)
{
    struct Seen {
        std::vector<const sigmd_cf32*> at;
        std::vector<int> counts;
    } seen;
    const ofdm_input_config config{9142857.0f, SIGMD_FMT_CF32, 1, 0.0f, 9142857.0f, 0, 0.0f, 1, &seen,
                                   [](void* o, const sigmd_cf32* const* ch, int count) {
                                       static_cast<Seen*>(o)->at.push_back(ch[0]);
                                       static_cast<Seen*>(o)->counts.push_back(count);
                                   }};
    InputPtr stage(ofdm_input_init(&config));
    ASSERT_TRUE(stage);
    PipePtr pipe(ofdm_input_pipe_init(stage.get(), nullptr));
    ASSERT_TRUE(pipe);
    std::vector<sigmd_cf32> x(20777, sigmd_cf32{0.5f, -0.25f});
    const void* ch[1] = {x.data()};
    EXPECT_EQ(ofdm_input_pipe_write(pipe.get(), ch, static_cast<int>(sizeof(sigmd_cf32) * x.size())), 20777);
    ASSERT_EQ(seen.counts, std::vector<int>{20777});
    EXPECT_EQ(seen.at[0], x.data());
}

#if defined(__x86_64__) || defined(__i386__)
void ConvertDenormals(int workers);
#endif

// The stage's thread and the queue's workers work in the floating-point mode of the
// writing thread, not of the thread that made them: denormal samples through the
// resampler come out as inline.
TEST(OfdmInputPipeModeTest, ConvertsInTheWritersMode)
{
#if defined(__x86_64__) || defined(__i386__)
    for (const int workers : {-1, 2}) {
        SCOPED_TRACE(workers);
        ConvertDenormals(workers);
    }
#else
    GTEST_SKIP() << "the floating-point mode is set only on x86";
#endif
}

#if defined(__x86_64__) || defined(__i386__)
void ConvertDenormals(int workers)
{
    Pieces inline_out, piped_out;
    auto config = [](Pieces* p) {
        return ofdm_input_config{9142857.0f * 1.1f, SIGMD_FMT_CF32, 1, 0.0f, 9142857.0f, 1, 0.0f, 1, p, Pieces::On};
    };
    const ofdm_input_config a = config(&inline_out), b = config(&piped_out);
    InputPtr direct(ofdm_input_init(&a)), staged(ofdm_input_init(&b));
    ASSERT_TRUE(direct && staged);
    // made where denormals flush to zero, as an opening thread runs
    const unsigned int mode = _mm_getcsr();
    _mm_setcsr(mode | 0x8040);
    QueuePtr queue(workers >= 0 ? sigmd_job_queue_init(workers) : nullptr);
    PipePtr pipe(ofdm_input_pipe_init(staged.get(), queue.get()));
    _mm_setcsr(mode);
    ASSERT_TRUE(pipe);
    std::mt19937 rng(9);
    std::vector<sigmd_cf32> x(20000);
    for (auto& v : x)
        v = {static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-42f,
             static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-42f};
    const void* ch[1] = {x.data()};
    const int length = static_cast<int>(sizeof(sigmd_cf32) * x.size());
    ASSERT_EQ(ofdm_input_pipe_write(pipe.get(), ch, length), ofdm_input_push(direct.get(), ch, length));
    bool nonzero = false;
    for (const auto& b : inline_out.bytes)
        for (const uint8_t v : b)
            nonzero = nonzero || v;
    ASSERT_TRUE(nonzero);
    EXPECT_EQ(piped_out.counts, inline_out.counts);
    EXPECT_TRUE(piped_out.bytes == inline_out.bytes);
}
#endif

const PipeCase kPipeCases[] = {
    // int16 straight into the interpolator
    {"cs16_resampled", SIGMD_FMT_CS16, 9142857.0f * 1.1f, 1, 0.0f, 1, 4},
    // at the working rate: the stage passes each write whole
    {"cf32_passed_through", SIGMD_FMT_CF32, 9142857.0f, 0, 0.0f, 1, 8},
    // a real IF signal through the shift, the decimator and the interpolator
    {"rs16_decimated", SIGMD_FMT_RS16, 9142857.0f * 4.4f, 1, 9e6f, 1, 2},
    // two channels side by side
    {"cf32_two_channels", SIGMD_FMT_CF32, 9142857.0f * 0.9f, 1, 0.0f, 2, 8},
};

INSTANTIATE_TEST_SUITE_P(Cases, OfdmInputPipeTest, ::testing::ValuesIn(kPipeCases),
                         [](const ::testing::TestParamInfo<PipeCase>& i) { return std::string(i.param.name); });

}  // namespace
