#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "DabTestUtil.h"
#include "dab/dab_eti.h"

using namespace dab_test;

namespace {

struct Opened {
    int id, start, long_form, level, rate, option;
};

struct Harness {
    std::vector<Opened> opened;
    std::vector<int> removed;  // ids
    std::vector<std::vector<uint8_t>> frames;
    std::map<void*, int> ids;
    int tokens[64] = {};
    sigmd::COwned<eti_builder, &eti_builder_end> b;

    Harness() : b(eti_builder_init(this, Frame, Open, Remove)) {}

    static void Frame(void* inst, const uint8_t* f, int n)
    {
        static_cast<Harness*>(inst)->frames.emplace_back(f, f + n);
    }
    static void* Open(void* inst, int id, int start, int long_form, int level, int rate, int option, int* bytes)
    {
        auto* h = static_cast<Harness*>(inst);
        h->opened.push_back({id, start, long_form, level, rate, option});
        *bytes = 3 * rate;  // what the decoders deliver per CIF
        return &h->tokens[id];
    }
    static void Remove(void* inst, void* decoder)
    {
        auto* h = static_cast<Harness*>(inst);
        h->removed.push_back(static_cast<int>(static_cast<int*>(decoder) - h->tokens));
    }
    // One frame of mode with FIB 0 carrying figs (the others empty), then a CIF per
    // CIF of the frame with every open stream's data.
    void Frame(int mode, const std::vector<std::vector<uint8_t>>& figs, const std::vector<std::pair<int, int>>& data = {})
    {
        eti_builder_new_frame(b.get(), mode);
        const int fibs = mode == 3 ? 4 : mode == 1 ? 12 : mode == 4 ? 6 : 3;
        for (int i = 0; i < fibs; ++i) {
            const auto fib = Fib(i == 0 ? figs : std::vector<std::vector<uint8_t>>{});
            eti_builder_fib(b.get(), i, fib.data(), 1);
        }
        const int cifs = mode == 1 ? 4 : mode == 4 ? 2 : 1;
        for (int c = 0; c < cifs; ++c) {
            for (auto [id, bytes] : data) {
                std::vector<uint8_t> d(static_cast<size_t>(bytes), static_cast<uint8_t>(id));
                eti_builder_subch_data(b.get(), id, d.data(), bytes);
            }
            eti_builder_emit(b.get());
        }
    }
};

std::vector<uint8_t> LongForm(int id, int start, int option, int level, int size)
{
    return {static_cast<uint8_t>(id << 2 | start >> 8), static_cast<uint8_t>(start),
            static_cast<uint8_t>(0x80 | option << 4 | level << 2 | size >> 8), static_cast<uint8_t>(size)};
}

std::vector<uint8_t> Fig01Of(const std::vector<std::vector<uint8_t>>& entries, int drop_tail = 0)
{
    std::vector<uint8_t> f = {0x00, 0x01};
    for (const auto& e : entries)
        f.insert(f.end(), e.begin(), e.end());
    f.resize(f.size() - static_cast<size_t>(drop_tail));
    f[0] = static_cast<uint8_t>(f.size() - 1);
    return f;
}

}  // namespace

TEST(DabEtiBuilder, CifCounterFromFig00)
{
    struct Case {
        int high, low;
        bool used;
    };
    for (const Case& c : {Case{19, 249, true}, Case{20, 0, false}, Case{0, 250, false}, Case{3, 10, true}}) {
        Harness h;
        const std::vector<uint8_t> fig = {0x05, 0x00, 0x4F, 0xFF, static_cast<uint8_t>(c.high), static_cast<uint8_t>(c.low)};
        h.Frame(2, {fig});
        ASSERT_EQ(h.frames.size(), 1u);
        const auto& f = h.frames[0];
        const int count = c.high * 250 + c.low;
        EXPECT_EQ(f[4], c.used ? count % 250 : 0) << count;
        EXPECT_EQ(f[6] >> 5, c.used ? count & 7 : 0) << count;
        // no stream: FIC only
        EXPECT_EQ(f[5], 0x80);
        EXPECT_EQ(((f[6] & 7) << 8) | f[7], 1 + 8 * 3);
        EXPECT_EQ((f[6] >> 3) & 3, 2);
    }
    // in mode I the count of a FIG in CIF 2's FIBs dates CIF 0 two earlier
    Harness h;
    eti_builder_new_frame(h.b.get(), 1);
    const auto fib = Fib({{0x05, 0x00, 0x4F, 0xFF, 0x00, 0x0A}});
    eti_builder_fib(h.b.get(), 6, fib.data(), 1);
    eti_builder_emit(h.b.get());
    EXPECT_EQ(h.frames[0][4], 8);
}

// Long and short forms: bit rates and levels handed to the decoder, stream lengths
// from the decoder's output; a size that gives no whole bit rate, option C and the
// other table are not opened; a long form cut short ends the FIG.
TEST(DabEtiBuilder, SubchannelOrganisation)
{
    Harness h;
    h.Frame(2, {Fig01Of({LongForm(1, 0, 0, 0, 12), LongForm(2, 12, 1, 0, 27), {3 << 2, 39, 14}, LongForm(4, 100, 0, 0, 13),
                         LongForm(5, 200, 2, 0, 12), {6 << 2, 250, 0x40 | 14}})});
    ASSERT_EQ(h.opened.size(), 3u);
    EXPECT_EQ(h.opened[0].rate, 8);   // EEP 1-A, 12 CU
    EXPECT_EQ(h.opened[0].level, 1);
    EXPECT_EQ(h.opened[1].rate, 32);  // EEP 1-B, 27 CU
    EXPECT_EQ(h.opened[1].option, 1);
    EXPECT_EQ(h.opened[2].rate, 64);  // table index 14: 64 kbit/s level 5
    EXPECT_EQ(h.opened[2].level, 5);
    EXPECT_EQ(h.opened[2].long_form, 0);
    h.Frame(2, {Fig01Of({LongForm(1, 0, 0, 0, 12), LongForm(2, 12, 1, 0, 27), {3 << 2, 39, 14}})}, {{1, 24}, {2, 96}, {3, 192}});
    const auto& f = h.frames.back();
    ASSERT_EQ(f[5], 0x83);
    // STL 3, 12 and 24 as the decoders deliver; TPL of the long and short forms
    std::map<int, std::pair<int, int>> stc;
    for (int s = 0; s < 3; ++s)
        stc[f[8 + 4 * s] >> 2] = {f[10 + 4 * s] >> 2, (f[10 + 4 * s] & 3) << 8 | f[11 + 4 * s]};
    EXPECT_EQ(stc[1], std::make_pair(0x20, 3));
    EXPECT_EQ(stc[2], std::make_pair(0x24, 12));
    EXPECT_EQ(stc[3], std::make_pair(0x14, 24));
    EXPECT_EQ(((f[6] & 7) << 8) | f[7], 3 + 1 + 24 + 2 * (3 + 12 + 24));
    EXPECT_TRUE(h.removed.empty());
    // a long-form entry with three bytes left ends the FIG
    Harness cut;
    cut.Frame(2, {Fig01Of({LongForm(1, 0, 0, 0, 12), LongForm(2, 12, 0, 0, 12)}, 1)});
    EXPECT_EQ(cut.opened.size(), 1u);
    // a changed announcement replaces the decoder
    h.Frame(2, {Fig01Of({LongForm(1, 0, 0, 1, 8)})});
    ASSERT_EQ(h.removed.size(), 1u);
    EXPECT_EQ(h.removed[0], 1);
    EXPECT_EQ(h.opened.back().level, 2);
}

// A slot announced every frame keeps its decoder; in mode I it goes after 13 frames
// (50 CIFs) without an announcement.
TEST(DabEtiBuilder, SlotsTimeOut)
{
    Harness h;
    const auto fig = Fig01Of({LongForm(7, 0, 0, 2, 6 * 8)});
    for (int f = 0; f < 20; ++f)
        h.Frame(1, {fig});
    EXPECT_EQ(h.opened.size(), 1u);
    EXPECT_TRUE(h.removed.empty());
    for (int f = 0; f < 12; ++f)
        h.Frame(1, {});
    EXPECT_TRUE(h.removed.empty());
    h.Frame(1, {});
    ASSERT_EQ(h.removed.size(), 1u);
    EXPECT_EQ(h.removed[0], 7);
}

// Streams that would overflow the frame are left out; FL stays within it.
TEST(DabEtiBuilder, StreamsThatDoNotFitAreLeftOut)
{
    Harness h;
    std::vector<std::vector<uint8_t>> entries;
    std::vector<std::pair<int, int>> data;
    // six EEP 4-A sub-channels of 384 kbit/s (192 CU, 1152 bytes each)
    for (int id = 0; id < 6; ++id) {
        entries.push_back(LongForm(id, 0, 0, 3, 192));
        data.push_back({id, 1152});
    }
    h.Frame(2, {Fig01Of({entries[0], entries[1], entries[2]}), Fig01Of({entries[3], entries[4], entries[5]})});
    EXPECT_EQ(h.opened.size(), 6u);
    h.Frame(2, {}, data);
    const auto& f = h.frames.back();
    const int nst = f[5] & 0x7F;
    EXPECT_EQ(nst, 5);
    const int fl = ((f[6] & 7) << 8) | f[7];
    EXPECT_EQ(fl, nst + 1 + 24 + 2 * 144 * nst);
    EXPECT_LE(4 + 4 * fl + 8, 6144);
    // the frame still ends with EOF, TIST and padding in place
    const size_t end = 8 + 4 * static_cast<size_t>(nst) + 4 + 96 + 1152 * static_cast<size_t>(nst);
    EXPECT_EQ(dab_crc16(f.data() + 8 + 4 * nst + 4, static_cast<int>(end - (8 + 4 * nst + 4))),
              (uint32_t(f[end]) << 8) | f[end + 1]);
    for (size_t i = end + 4; i < end + 8; ++i)
        EXPECT_EQ(f[i], 0xFF);
}
