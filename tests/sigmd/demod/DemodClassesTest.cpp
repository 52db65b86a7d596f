// Every receiver class against the generic contract: opened from its defaults and fed
// its own modulator's default signal it delivers the stream on output 0, and the same
// mistake gets the same answer everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../dab/DabTestUtil.h"
#include "atsc3/atsc3_dec.h"
#include "atsc3/atsc3_mod_params.h"
#include "core/owned.h"
#include "dab/dab_dec.h"
#include "dab/dab_mod.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc/dvbc_mod.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_enc.h"
#include "dvbs/dvbs_dec.h"
#include "dvbs/dvbs_mod.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt/dvbt_mod.h"
#include "dvbt2/dvbt2_dec.h"
#include "dvbt2/dvbt2_enc.h"
#include "isdbt/isdbt_dec.h"
#include "isdbt/isdbt_mod.h"
#include "j83b/qamb_dec.h"
#include "j83b/qamb_mod.h"
#include "mod/sigmd_mod.h"
#include "vsb/atsc_dec.h"
#include "vsb/vsb_mod.h"

namespace {

// How a modulator gets its input: a write of 100 transport packets, a write of one ETI frame, or
// an empty SIGMD_STREAM_RUN write that lets it pull data through read_input.
enum class Feed { Packets, Eti, Run };

// One row per standard. The number of writes differs because each has to give its receiver enough
// signal to deliver something.
struct Pair {
    const char* name;
    const sigmd_demod_class* rx;
    const sigmd_mod_class* tx;
    Feed feed;
    int writes;  // modulator writes of 100 packets, ETI frames or runs
    void (*spoil)(void* block);  // puts one field the class itself checks out of range
    const char* field;           // the name the refusal gives it
};

// Views a raw parameter block as the class's own struct. Nothing checks the type, so P must belong
// to the class whose defaults filled the block.
template <class P>
P& As(void* block)
{
    return *static_cast<P*>(block);
}

// The order matters: ChosenOutputsReplaceTheDefaultOne picks its row by index.
const Pair kPairs[] = {
    {"atsc3", atsc3_demodulator, &atsc3_modulator, Feed::Run, 12,
     [](void* b) { As<atsc3_demod_params>(b).nb_inputs = 3; }, "nb_inputs"},
    // DAB has no field of its own to refuse: a rate its input stage cannot bring down
    {"dab", dab_demodulator, &dab_modulator, Feed::Eti, 64, [](void* b) { As<dab_demod_params>(b).h.sample_rate = 5e9f; },
     "h.sample_rate"},
    {"dvbc", dvbc_demodulator, &dvbc_modulator, Feed::Packets, 40,
     [](void* b) { As<dvbc_demod_params>(b).constellation = 5; }, "constellation"},
    {"dvbc2", dvbc2_demodulator, &dvbc2_modulator, Feed::Packets, 300,
     [](void* b) { As<dvbc2_demod_params>(b).first_bin = 0; }, "first_bin"},
    {"dvbs", dvbs_demodulator, &dvbs_modulator, Feed::Packets, 40,
     [](void* b) { As<dvbs_demod_params>(b).code_rate = 5; }, "code_rate"},
    {"dvbs2", dvbs2_demodulator, &dvbs2_modulator, Feed::Packets, 40,
     [](void* b) { As<dvbs2_demod_params>(b).output_mode = 1; }, "output_mode"},
    {"dvbt", dvbt_demodulator, &dvbt_modulator, Feed::Packets, 150,
     [](void* b) { As<dvbt_demod_params>(b).reference_mode = 1; }, "reference_mode"},
    {"dvbt2", dvbt2_demodulator, &dvbt2_modulator, Feed::Packets, 1500,
     [](void* b) { As<dvbt2_demod_params>(b).chan_est_mode = 2; }, "chan_est_mode"},
    {"isdbt", isdbt_demodulator, &isdbt_modulator, Feed::Packets, 400,
     [](void* b) { As<isdbt_demod_params>(b).segments = 5; }, "segments"},
    {"qamb", qamb_demodulator, &qamb_modulator, Feed::Packets, 40,
     [](void* b) { As<qamb_demod_params>(b).qam_type = 2; }, "qam_type"},
    {"atsc", atsc_demodulator, &atsc_modulator, Feed::Packets, 40,
     [](void* b) { As<atsc_demod_params>(b).vsb_mode = 5; }, "vsb_mode"},
};

using ModHandle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;
using Demod = sigmd::COwned<sigmd_demod_instance, &sigmd_demod_close>;

// Makes 100 transport packets on PID 0x100, numbered from first. Calls with first = 0, 100, 200
// and so on give one unbroken stream.
std::vector<uint8_t> Packets(int first)
{
    std::vector<uint8_t> ts(100 * 188);
    for (int i = 0; i < 100; ++i) {
        uint8_t* p = &ts[static_cast<size_t>(i) * 188];
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        // Payload only, with the continuity counter in the low four bits. It runs on across calls:
        // packet 99 has 99 & 15 = 3 and packet 100, the first of the next call, has 4.
        p[3] = static_cast<uint8_t>(0x10 | ((first + i) & 15));
        // The payload starts at a value that moves with the packet number, so neighbouring packets
        // differ.
        for (int k = 4; k < 188; ++k)
            p[k] = static_cast<uint8_t>(first + i + k);
    }
    return ts;
}

// A mode I ETI frame whose FIC announces the ensemble and no sub-channel.
std::vector<uint8_t> Eti(int count)
{
    std::vector<uint8_t> fic;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> fib = dab_test::Fib({dab_test::Fig00(count)});
        fic.insert(fic.end(), fib.begin(), fib.end());
    }
    // The second argument cycles through 0 to 7 while count itself runs on; the empty list is the
    // absence of sub-channels.
    return dab_test::EtiFrame(1, count % 8, fic, {}, count);
}

// The modulator's default signal, from a little input.
std::vector<uint8_t> DefaultSignal(const Pair& c, int* format)
{
    // Parameter structs differ by class, so the block is raw bytes of the size the class reports.
    // The common header sits at its front, which is what makes the cast below work.
    std::vector<uint8_t> p(static_cast<size_t>(sigmd_mod_get_params_size(c.tx)));
    sigmd_mod_default_params(c.tx, p.data());
    auto* h = reinterpret_cast<sigmd_mod_header*>(p.data());
    std::vector<uint8_t> signal;
    // The modulator writes through this pointer, so signal is declared before the handle and
    // outlives it.
    h->opaque = &signal;
    if (c.tx == &atsc3_modulator) {
        // ALP packets for the PLP: IPv4, a single packet of 200 bytes each
        auto* a = reinterpret_cast<atsc3_mod_params*>(p.data());
        // A captureless lambda, as the field is a plain function pointer. Each call supplies one
        // 202-byte packet, 2 bytes of header and 200 of payload, or -1 if the buffer cannot hold
        // it whole.
        a->read_input = [](void*, int, uint8_t* buffer, int capacity, const atsc3_input_time*) {
            if (capacity < 202)
                return -1;
            // The first byte holds the packet type and the top three bits of the length. Both are
            // zero here, since IPv4 is type 0 and a length of 200 fits in the second byte.
            buffer[0] = 0x00;
            buffer[1] = 200;
            for (int i = 0; i < 200; ++i)
                buffer[2 + i] = static_cast<uint8_t>(i);
            return 202;
        };
    }
    h->write_cb = [](void* o, const void* data, int length, const void*) {
        auto* s = static_cast<std::vector<uint8_t>*>(o);
        const auto* b = static_cast<const uint8_t*>(data);
        s->insert(s->end(), b, b + length);
    };
    *format = h->output_format;
    ModHandle m(sigmd_mod_open(c.tx, p.data()));
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // empty result then stops the caller at its own ASSERT_FALSE(signal.empty()).
    EXPECT_TRUE(m) << sigmd_last_error()->text;
    if (!m)
        return {};
    for (int i = 0; i < c.writes; ++i) {
        if (c.feed == Feed::Run) {
            sigmd_mod_write(m.get(), SIGMD_STREAM_RUN, nullptr, 0);
            continue;
        }
        // Packet numbers go on from write to write (0, 100, 200), as does the ETI frame count, so
        // the receiver sees a continuous stream.
        const std::vector<uint8_t> in = c.feed == Feed::Eti ? Eti(i) : Packets(100 * i);
        EXPECT_EQ(sigmd_mod_write(m.get(), 0, in.data(), static_cast<int>(in.size())), static_cast<int>(in.size()));
    }
    sigmd_mod_flush(m.get());
    return signal;
}

// What a receiver delivered, summed over its callbacks. ids lists each output id once, in order of
// first appearance, so comparing it with {0} also shows that no other output delivered.
struct Output {
    std::vector<int> ids;
    int64_t bytes = 0;
    int64_t sync_bytes = 0;  // 188-byte packets starting with 0x47
};

void OnWrite(void* opaque, int id, const uint8_t* data, int length, int, const time_stamp*)
{
    auto* o = static_cast<Output*>(opaque);
    if (std::find(o->ids.begin(), o->ids.end(), id) == o->ids.end())
        o->ids.push_back(id);
    o->bytes += length;
    // Only a callback with exactly one packet counts. A delivery of 376 bytes would add to bytes
    // and leave sync_bytes alone.
    if (length == 188 && data[0] == 0x47)
        o->sync_bytes += length;
}

// Fills p with the class's defaults, sets only the sample format and the callback, and opens a
// receiver. The receiver reports into *out, so out must outlive it; both callers declare it first.
Demod OpenDefault(const sigmd_demod_class* dc, std::vector<uint8_t>& p, Output* out, int format)
{
    p.assign(static_cast<size_t>(sigmd_demod_get_params_size(dc)), 0);
    sigmd_demod_default_params(dc, p.data());
    auto* h = reinterpret_cast<sigmd_demod_params*>(p.data());
    h->sample_format = format;  // the modulator's output format code names the same samples
    h->opaque = out;
    h->write_cb = OnWrite;
    return Demod(sigmd_demod_open(dc, p.data()));
}

// Writes the signal in pieces of 65536 bytes, the last one shorter. The loop moves on by the full
// piece whatever number was returned, which relies on each piece being whole samples; 65536 is
// 8192 CF32 samples of 8 bytes. This function shares its name with the enum above, and
// Feed::Packets still finds the enum because a name before :: is looked up as a type or namespace.
void Feed(sigmd_demod_instance* s, const std::vector<uint8_t>& signal)
{
    for (size_t at = 0; at < signal.size(); at += 1 << 16)
        ASSERT_GE(sigmd_demod_write(s, signal.data() + at, static_cast<int>(std::min<size_t>(1 << 16, signal.size() - at))), 0);
}

}  // namespace

// Runs each row from modulator to receiver with defaults at both ends, except for the sample
// format, which is taken from the modulator.
TEST(DemodClassesTest, EveryReceiverDeliversItsModulatorsDefaultSignalOnOutputZero)
{
    for (const Pair& c : kPairs) {
        SCOPED_TRACE(c.name);
        int format = 0;
        const std::vector<uint8_t> signal = DefaultSignal(c, &format);
        ASSERT_FALSE(signal.empty());
        Output out;
        std::vector<uint8_t> p;
        Demod s = OpenDefault(c.rx, p, &out, format);
        ASSERT_TRUE(s) << sigmd_last_error()->field << ": " << sigmd_last_error()->text;
        Feed(s.get(), signal);
        EXPECT_GT(out.bytes, 0);
        EXPECT_EQ(out.ids, std::vector<int>{0});
        // Only these rows were fed 188-byte packets, so only here can packets with a 0x47 sync
        // byte be expected back.
        if (c.feed == Feed::Packets) {
            EXPECT_GT(out.sync_bytes, 0);
        }
    }
}

// The caller who opens an output gets that one only; closing the default one leaves none.
TEST(DemodClassesTest, ChosenOutputsReplaceTheDefaultOne)
{
    // Counted from zero: a row added before dvbt in kPairs would make this pick another standard.
    const Pair& c = kPairs[6];  // DVB-T
    int format = 0;
    const std::vector<uint8_t> signal = DefaultSignal(c, &format);
    {
        Output out;
        std::vector<uint8_t> p;
        Demod s = OpenDefault(c.rx, p, &out, format);
        ASSERT_TRUE(s);
        ASSERT_NE(sigmd_demod_default_output(s.get()), nullptr);
        // Opening an output under id 7 takes the default one away. The null default below and the
        // single id 7 after feeding show it from both sides.
        ASSERT_NE(sigmd_demod_plp_open(s.get(), 7, 0, 0), nullptr);
        EXPECT_EQ(sigmd_demod_default_output(s.get()), nullptr);
        Feed(s.get(), signal);
        EXPECT_EQ(out.ids, std::vector<int>{7});
    }
    {
        Output out;
        std::vector<uint8_t> p;
        Demod s = OpenDefault(c.rx, p, &out, format);
        ASSERT_TRUE(s);
        // No other output was opened, so with the default closed the same signal must give zero
        // bytes.
        sigmd_demod_plp_close(s.get(), sigmd_demod_default_output(s.get()));
        Feed(s.get(), signal);
        EXPECT_EQ(out.bytes, 0);
    }
}

// For each class, first three wrong header fields and one wrong field of its own, then the write,
// output and close calls on a receiver that did open. Besides the null result, the refusals are
// compared by error code and field name, so renaming a field in the library's message breaks this
// test.
TEST(DemodClassesTest, TheSameMistakeGetsTheSameAnswerInEveryReceiver)
{
    for (const Pair& c : kPairs) {
        SCOPED_TRACE(c.name);
        // p stays a valid default block; the wrong values go into copies of it, and the receiver
        // further down is opened from p itself.
        std::vector<uint8_t> p(static_cast<size_t>(sigmd_demod_get_params_size(c.rx)));
        sigmd_demod_default_params(c.rx, p.data());
        auto* h = reinterpret_cast<sigmd_demod_params*>(p.data());

        const struct {
            const char* what;
            void (*spoil)(sigmd_demod_params*);
            const char* field;
        } bad[] = {
            {"no sample rate", [](sigmd_demod_params* x) { x->sample_rate = 0; }, "h.sample_rate"},
            {"an unknown format", [](sigmd_demod_params* x) { x->sample_format = 3; }, "h.sample_format"},
            {"too many threads", [](sigmd_demod_params* x) { x->threads = 100000; }, "h.threads"},
        };
        for (const auto& b : bad) {
            SCOPED_TRACE(b.what);
            // A new copy for each case, so that one field at a time is wrong and the reported name
            // cannot come from an earlier case.
            std::vector<uint8_t> q = p;
            b.spoil(reinterpret_cast<sigmd_demod_params*>(q.data()));
            EXPECT_EQ(sigmd_demod_open(c.rx, q.data()), nullptr);
            EXPECT_EQ(sigmd_last_error()->code, SIGMD_E_PARAM);
            EXPECT_STREQ(sigmd_last_error()->field, b.field);
        }
        {
            SCOPED_TRACE("a field of the class's own");
            std::vector<uint8_t> q = p;
            // Here the row's own function spoils the block, and the text must not be empty as
            // well.
            c.spoil(q.data());
            EXPECT_EQ(sigmd_demod_open(c.rx, q.data()), nullptr);
            EXPECT_EQ(sigmd_last_error()->code, SIGMD_E_PARAM);
            EXPECT_STREQ(sigmd_last_error()->field, c.field);
            EXPECT_STRNE(sigmd_last_error()->text, "");
        }

        // Without write_cb a receiver works and delivers nothing.
        h->write_cb = nullptr;
        Demod s(sigmd_demod_open(c.rx, p.data()));
        ASSERT_TRUE(s);
        // 32768 bytes is a whole number of samples, for example 4096 of 8 bytes, so the first
        // write must be taken in full.
        std::vector<uint8_t> zeros(1 << 15);
        // every class takes the whole samples and says so in bytes; a trailing partial
        // sample is left for the next write
        const int size = sigmd_demod_sample_bytes(h->sample_format);
        // The partial-sample check below needs this: with one-byte samples the extra byte would be
        // a whole sample.
        ASSERT_GT(size, 1);
        EXPECT_EQ(sigmd_demod_write(s.get(), zeros.data(), static_cast<int>(zeros.size())),
                  static_cast<int>(zeros.size()));
        // With 8-byte samples this offers 25 bytes and 24 are taken.
        EXPECT_EQ(sigmd_demod_write(s.get(), zeros.data(), 3 * size + 1), 3 * size);
        // An empty write is no error and returns 0. A negative length, null data and a null
        // instance each have a fixed error code.
        EXPECT_EQ(sigmd_demod_write(s.get(), zeros.data(), 0), 0);
        EXPECT_EQ(sigmd_demod_write(s.get(), zeros.data(), -8), SIGMD_E_LENGTH);
        EXPECT_EQ(sigmd_demod_write(s.get(), nullptr, 8), SIGMD_E_NULL);
        EXPECT_EQ(sigmd_demod_write(nullptr, zeros.data(), 8), SIGMD_E_NULL);
        // Holds only for classes that leave this slot empty; the others take the call and are not
        // tested here.
        if (!c.rx->write_bytes) {
            EXPECT_EQ(sigmd_demod_write_bytes(s.get(), zeros.data(), 8), SIGMD_E_UNSUPPORTED);
        }
        // PLP numbers out of range at both ends give no output. The error code is read after the
        // second call only.
        EXPECT_EQ(sigmd_demod_plp_open(s.get(), 1, 100000, 0), nullptr);
        EXPECT_EQ(sigmd_demod_plp_open(s.get(), 1, -1, 0), nullptr);
        EXPECT_NE(sigmd_last_error()->code, SIGMD_OK);
        sigmd_demod_plp_close(s.get(), nullptr);
    }
    // Closing null does nothing, for an output above as for an instance here. Opening with a null
    // class reports SIGMD_E_NULL, not the SIGMD_E_PARAM of a bad field.
    sigmd_demod_close(nullptr);
    EXPECT_EQ(sigmd_demod_open(nullptr, nullptr), nullptr);
    EXPECT_EQ(sigmd_last_error()->code, SIGMD_E_NULL);
}
