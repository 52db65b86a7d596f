// Every modulator class against the generic contract: its defaults open and give
// output from a little input, and the same mistake gets the same answer everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "atsc3/atsc3_mod_params.h"
#include "atsc3/atsc3_stltp.h"
#include "cmmb/cmmb_mod.h"
#include "core/owned.h"
#include "dab/dab_mod.h"
#include "drm/drm_enc.h"
#include "dtmb/dtmb_mod.h"
#include "dvbc/dvbc_mod.h"
#include "dvbc2/dvbc2_enc.h"
#include "dvbs/dvbs_mod.h"
#include "dvbs2/dvbs2_mod.h"
#include "dvbs2/dvbs2_mux.h"
#include "dvbt/dvbt_mod.h"
#include "dvbt2/dvbt2_enc.h"
#include "isdbs/isdbs_enc.h"
#include "isdbs3/isdbs3_enc.h"
#include "isdbt/isdbt_mod.h"
#include "j83b/qamb_mod.h"
#include "mod/iq_mod.h"
#include "mod/multi_mod.h"
#include "mod/sigmd_mod.h"
#include "vsb/vsb_mod.h"

namespace {

// What a class is fed to show that it produces output.
enum class Feed {
    Packets,  // transport packets of its input format
    Samples,  // complex int16 samples
    Run,      // nothing: its input comes through callbacks, writes of 0 bytes run it
    Framed,   // a framed byte stream (ETI, DRM frames, ISDB-S3 units, tunnel packets):
              // its own tests build one; here it only has to take the bytes
};

// One row of the class table. The parameter block is passed as void*, so that one function pointer
// type fits the lambdas of all the classes.
struct ModClass {
    const char* name;
    const sigmd_mod_class* cls;
    Feed feed;
    // 0 means that no output is expected. One write is still made, to see that the bytes are
    // taken.
    int writes;  // calls of 100 packets (or 0-byte runs) that give output
    void (*spoil)(void* block);  // puts one of the class's own fields out of range
    const char* field;           // the name the refusal gives it
};

// The cast is unchecked: P must be the parameter type of the class whose defaults filled the
// block.
template <class P>
P& As(void* block)
{
    return *static_cast<P*>(block);
}

// The tests that loop over the classes work from this table, so a new class gets the common checks
// by adding a row. The class must open from its defaults, which is why CMMB is tested separately.
// The write counts differ widely, from 1 up to 400 calls of 100 packets for dvbt2.
const ModClass kClasses[] = {
    {"atsc3", &atsc3_modulator, Feed::Run, 2, [](void* b) { As<atsc3_mod_params>(b).l1_basic_mode = 0; },
     "l1_basic_mode"},
    {"atsc3_stltp", &atsc3_stltp_modulator, Feed::Framed, 0,
     [](void* b) { As<atsc3_stltp_params>(b).port_group = 400; }, "port_group"},
    {"dab", &dab_modulator, Feed::Framed, 0,
     [](void* b) {
         // Two fields are changed here, and the refusal must name the comb and not the switch.
         As<dab_mod_params>(b).tii_enabled = 1;
         As<dab_mod_params>(b).tii_comb = 24;
     },
     "tii_comb"},
    {"drm", &drm_modulator, Feed::Framed, 0, [](void* b) { As<drm_mod_params>(b).oversampling = 0; }, "oversampling"},
    {"dtmb", &dtmb_modulator, Feed::Packets, 5, [](void* b) { As<dtmb_params>(b).header_mode = 3; }, "header_mode"},
    {"dvbc", &dvbc_modulator, Feed::Packets, 1, [](void* b) { As<dvbc_mod_params>(b).qam_mode = 5; }, "qam_mode"},
    // a field the check's catch-all result covers
    {"dvbc2", &dvbc2_modulator, Feed::Packets, 20, [](void* b) { As<dvbc2_params>(b).l1_ti_mode = 4; }, "l1_ti_mode"},
    {"dvbs", &dvbs_modulator, Feed::Packets, 1, [](void* b) { As<dvbs_mod_params>(b).code_rate = 5; }, "code_rate"},
    {"dvbs2", &dvbs2_modulator, Feed::Packets, 1, [](void* b) { As<dvbs2_mod_params>(b).rolloff = 6; }, "rolloff"},
    {"dvbs2_mux", &dvbs2_mux_modulator, Feed::Packets, 1, [](void* b) { As<dvbs2_mux_params>(b).rolloff = 6; },
     "rolloff"},
    {"dvbt", &dvbt_modulator, Feed::Packets, 1, [](void* b) { As<dvbt_mod_params>(b).constellation = 3; },
     "constellation"},
    {"dvbt2", &dvbt2_modulator, Feed::Packets, 400, [](void* b) { As<dvbt2_params>(b).comp0.l1_mod = 4; },
     "comp0.l1_mod"},
    {"isdbs", &isdbs_modulator, Feed::Packets, 5, [](void* b) { As<isdbs_mod_params>(b).modulation = 8; },
     "modulation"},
    {"isdbs3", &isdbs3_modulator, Feed::Framed, 0, [](void* b) { As<isdbs3_mod_params>(b).symbol_rate = 0; },
     "symbol_rate"},
    {"isdbt", &isdbt_modulator, Feed::Packets, 10,
     [](void* b) { As<isdbt_mod_params>(b).layer_config.layer[0].code_rate = 5; }, "layer_config.layer[0].code_rate"},
    {"qamb", &qamb_modulator, Feed::Packets, 1, [](void* b) { As<qamb_mod_params>(b).interleave_mode = 11; },
     "interleave_mode"},
    {"iq", &iq_modulator, Feed::Samples, 1, [](void* b) { As<iq_mod_params>(b).input_rate = {0, 1}; }, "input_rate"},
    {"multi", &multi_modulator, Feed::Samples, 20, [](void* b) { As<multi_mod_params>(b).channel_count = 0; },
     "channel_count"},
    {"atsc", &atsc_modulator, Feed::Packets, 1, [](void* b) { As<atsc_mod_params>(b).vsb_mode = 6; }, "vsb_mode"},
};

// Holds a parameter block as raw bytes, because its type and size are known only through the
// class. The accessor relies on each block beginning with the common header. Copying a Block
// copies the bytes, so a test can spoil a copy and keep the good one.
struct Block {
    std::vector<uint8_t> bytes;
    sigmd_mod_header* h() { return reinterpret_cast<sigmd_mod_header*>(bytes.data()); }
};

Block Defaults(const sigmd_mod_class* cls, int64_t* delivered)
{
    Block b;
    // The bytes are filled with 0xA5 first, so that a field the defaults fail to set holds an
    // obvious wrong value and not a lucky zero.
    b.bytes.assign(static_cast<size_t>(sigmd_mod_get_params_size(cls)), 0xA5);
    sigmd_mod_default_params(cls, b.bytes.data());
    // The callback adds up the delivered bytes through this pointer, so the counter must outlive
    // the handle that is opened from the block.
    b.h()->opaque = delivered;
    b.h()->write_cb = [](void* opaque, const void*, int length, const void*) {
        *static_cast<int64_t*>(opaque) += length;
    };
    return b;
}

// 100 null-PID-free packets of the format (188 or 204 bytes) with a counting payload.
std::vector<uint8_t> Packets(int format)
{
    const size_t size = format == SIGMD_FMT_TS204 ? 204 : 188;
    // The vector starts at zero. In 204-byte packets the last 16 bytes stay that way, as only the
    // first 188 are written.
    std::vector<uint8_t> ts(100 * size);
    for (size_t i = 0; i < 100; ++i) {
        uint8_t* p = &ts[i * size];
        // Header of a transport packet: sync byte 0x47, then PID 0x0100. The fourth byte marks
        // payload only and carries the 4-bit continuity counter, so packet 17 gets 0x11.
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = static_cast<uint8_t>(0x10 | (i & 15));
        // The sum wraps to one byte: packet 99 at position 187 gives 286, stored as 30.
        for (size_t k = 4; k < 188; ++k)
            p[k] = static_cast<uint8_t>(i + k);
    }
    return ts;
}

using Handle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

}  // namespace

TEST(ModClassesTest, EveryClassOpensFromItsDefaultsAndModulates)
{
    for (const ModClass& c : kClasses) {
        SCOPED_TRACE(c.name);
        // Counted afresh for each class, so output of an earlier one cannot satisfy the check at
        // the end.
        int64_t delivered = 0;
        Block b = Defaults(c.cls, &delivered);
        Handle h(sigmd_mod_open(c.cls, b.bytes.data()));
        ASSERT_TRUE(h) << sigmd_last_error()->field << ": " << sigmd_last_error()->text;
        const int streams = sigmd_mod_get_stream_count(c.cls, b.bytes.data());
        std::vector<uint8_t> input;
        // Framed classes also get plain packets. They carry no valid frames for those classes, so
        // only their acceptance is checked.
        if (c.feed == Feed::Packets || c.feed == Feed::Framed)
            input = Packets(b.h()->input_format);
        else if (c.feed == Feed::Samples)
            input.assign(4 * 20000, 0x10);
        // At least one round is run, even for rows that expect no output.
        for (int i = 0; i < std::max(c.writes, 1); ++i) {
            // Callback-driven classes have no input streams, so they are run with an empty write,
            // which must not return an error.
            if (c.feed == Feed::Run) {
                EXPECT_EQ(streams, 0);
                EXPECT_GE(sigmd_mod_write(h.get(), SIGMD_STREAM_RUN, nullptr, 0), 0);
                continue;
            }
            // Each round feeds every stream once with the same buffer, so no stream gets more than
            // one write ahead of another.
            ASSERT_GE(streams, 1);
            for (int s = 0; s < streams; ++s)
                EXPECT_EQ(sigmd_mod_write(h.get(), s, input.data(), static_cast<int>(input.size())),
                          static_cast<int>(input.size()));
        }
        if (c.writes > 0) {
            EXPECT_GT(delivered, 0);
        }
    }
}

// CMMB lacks tables of the standard: its open says so instead of failing silently, after
// the checks of the fields it can make.
TEST(ModClassesTest, AClassThatCannotBeBuiltSaysWhy)
{
    int64_t delivered = 0;
    Block b = Defaults(&cmmb_modulator, &delivered);
    // The untouched defaults pass the parameter checks, so the refusal comes from the build step
    // and has its own code.
    EXPECT_EQ(sigmd_mod_open(&cmmb_modulator, b.bytes.data()), nullptr);
    EXPECT_EQ(sigmd_last_error()->code, SIGMD_E_NOT_BUILT);
    EXPECT_STRNE(sigmd_last_error()->text, "");
    // A PID has 13 bits, so 8192 is one past the largest. The code changes to SIGMD_E_PARAM, which
    // shows that the fields are checked before the class reports that it cannot be built.
    As<cmmb_params>(b.bytes.data()).pid = 8192;
    EXPECT_EQ(sigmd_mod_open(&cmmb_modulator, b.bytes.data()), nullptr);
    EXPECT_EQ(sigmd_last_error()->code, SIGMD_E_PARAM);
    EXPECT_STREQ(sigmd_last_error()->field, "pid");
}

// A field of the class's own out of range: the refusal names it, whichever part of the
// class (its rate slots, its open, its check) finds it.
TEST(ModClassesTest, EveryClassNamesTheFieldItRefuses)
{
    for (const ModClass& c : kClasses) {
        SCOPED_TRACE(c.name);
        int64_t delivered = 0;
        Block b = Defaults(c.cls, &delivered);
        c.spoil(b.bytes.data());
        Handle h(sigmd_mod_open(c.cls, b.bytes.data()));
        EXPECT_FALSE(h);
        // SIGMD_E_PARAM, or the check result of DVB-T2 and DVB-C2
        EXPECT_LT(sigmd_last_error()->code, 0);
        // Running out of memory on an absurd value would also refuse the open, so that code is
        // ruled out. The refusal has to come from a check of the field.
        EXPECT_NE(sigmd_last_error()->code, SIGMD_E_NO_MEMORY);
        // The whole path is compared, including nesting and index, as in
        // layer_config.layer[0].code_rate.
        EXPECT_STREQ(sigmd_last_error()->field, c.field);
        EXPECT_STRNE(sigmd_last_error()->text, "");
    }
}

TEST(ModClassesTest, TheSameMistakeGetsTheSameAnswerInEveryClass)
{
    for (const ModClass& c : kClasses) {
        SCOPED_TRACE(c.name);
        int64_t delivered = 0;
        Block b = Defaults(c.cls, &delivered);

        // Each mistake is made in its own copy, so b stays valid for the open that must succeed
        // below.
        Block no_cb = b;
        no_cb.h()->write_cb = nullptr;
        EXPECT_EQ(sigmd_mod_open(c.cls, no_cb.bytes.data()), nullptr);
        EXPECT_EQ(sigmd_last_error()->code, SIGMD_E_PARAM);
        EXPECT_STREQ(sigmd_last_error()->field, "h.write_cb");

        Block bad_format = b;
        bad_format.h()->input_format = 99;
        EXPECT_EQ(sigmd_mod_open(c.cls, bad_format.bytes.data()), nullptr);
        EXPECT_STREQ(sigmd_last_error()->field, "h.input_format");

        Handle h(sigmd_mod_open(c.cls, b.bytes.data()));
        ASSERT_TRUE(h);
        // The two refusals before left an error behind, and a successful open has to clear it.
        EXPECT_EQ(sigmd_last_error()->code, SIGMD_OK);
        const int streams = sigmd_mod_get_stream_count(c.cls, b.bytes.data());
        const uint8_t byte = 0x47;
        const struct {
            const char* what;
            int stream;
            const void* data;
            int length;
            int want;
        } writes[] = {
            {"a stream past the last", std::max(streams, 1), &byte, 1, SIGMD_E_STREAM},
            {"a negative stream", -2, &byte, 1, SIGMD_E_STREAM},
            {"a negative length", 0, &byte, -1, SIGMD_E_LENGTH},
            {"null data", 0, nullptr, 1, SIGMD_E_NULL},
        };
        for (const auto& w : writes) {
            SCOPED_TRACE(w.what);
            EXPECT_EQ(sigmd_mod_write(h.get(), w.stream, w.data, w.length), w.want);
            EXPECT_EQ(sigmd_last_error()->code, w.want);
        }
        EXPECT_EQ(sigmd_mod_write(nullptr, 0, &byte, 1), SIGMD_E_NULL);
        const int run = sigmd_mod_write(h.get(), SIGMD_STREAM_RUN, nullptr, 0);
        // A run may have nothing to do yet, so SIGMD_E_AGAIN is as good an answer as success.
        EXPECT_TRUE(run >= 0 || run == SIGMD_E_AGAIN) << run;
    }
    // Closing a null handle must do nothing, so callers can close without a check.
    sigmd_mod_close(nullptr);
    EXPECT_EQ(sigmd_mod_open(nullptr, nullptr), nullptr);
    EXPECT_EQ(sigmd_last_error()->code, SIGMD_E_NULL);
}

TEST(ModClassesTest, TheLastErrorBelongsToTheThread)
{
    int64_t delivered = 0;
    Block b = Defaults(&dvbt_modulator, &delivered);
    b.h()->write_cb = nullptr;
    EXPECT_EQ(sigmd_mod_open(&dvbt_modulator, b.bytes.data()), nullptr);
    std::string other;
    // The text is copied inside the thread, because the record belongs to that thread and may end
    // with it. The join comes before other is read.
    std::thread([&] { other = sigmd_last_error()->field; }).join();
    EXPECT_EQ(other, "");
    // Reading the error in the other thread must leave this thread's record as it was.
    EXPECT_STREQ(sigmd_last_error()->field, "h.write_cb");
    sigmd_clear_error();
    EXPECT_EQ(sigmd_last_error()->code, 0);
}
