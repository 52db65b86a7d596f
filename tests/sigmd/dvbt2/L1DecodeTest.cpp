/*
 * Checks the decoding of DVB-T2 L1 signalling by writing bit streams from the library's field
 * tables and decoding them into parameter records. PreBytes builds the fixed L1-pre part and
 * Post_::Bits the variable L1-post part, both from maps of field number to value. Decode then runs
 * the two decoders in order on one record, because L1-post is interpreted with values taken from
 * L1-pre, such as the version and the number of frames. The base helpers give a valid
 * configuration, and the tests change single fields to see what is accepted, refused or left
 * unset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/utils.h"
#include "dvbt2/dvbt2_l1_decode.h"
#include "dvbt2/dvbt2_tables.h"

namespace {

// Field numbers (1-based) of the L1 tables, in transmission order.
enum Pre {
    // The order carries meaning: PreBytes pairs number i + 1 with table row i, so a name inserted
    // or removed here shifts all later fields. The last one is 27, the loop count there.
    kType = 1, kBwtExt, kS1, kS2, kRepetition, kGuard, kPapr, kL1Mod, kL1Cod, kL1Fec, kPostSize, kPostInfoSize,
    kPilot, kTxId, kCellId, kNetworkId, kSystemId, kNumFrames, kNumSymbols, kRegen, kPostExt, kNumRf, kCurrentRf,
    kVersion, kScrambled, kBaseLite, kPreReserved,
};
// Numbered like the rows of dvbt2_l1_post_config_fields, ending at 34, the bound of the loops in
// Post_::Bits.
enum Post {
    kSubSlices = 1, kNumPlp, kNumAux, kAuxRfu, kRfIdx, kFrequency, kFefType, kFefLength, kFefInterval, kPlpId,
    kPlpType, kPayload, kFfFlag, kFirstRf, kFirstFrame, kGroup, kCod, kMod, kRotation, kFecType, kBlocks,
    kFrameInterval, kTiLength, kTiType, kInBandA, kInBandB, kReserved1, kPlpMode, kStatic, kStaticPadding,
    kFefMsb, kReserved2, kAuxType, kAuxConf,
};

using Fields = std::map<int, uint32_t>;

// 21 L1-pre bytes written from the L1-pre field table.
std::vector<uint8_t> PreBytes(const Fields& f)
{
    std::vector<uint8_t> out(21);
    for (int i = 0; i < 27; ++i) {
        const auto it = f.find(i + 1);
        // The table gives each field its own start bit, so pos is set afresh for each one and the
        // advance made by put_bits is not used. A field missing from the map is written as 0.
        int pos = dvbt2_l1_pre_fields[i][0];
        put_bits(out.data(), &pos, dvbt2_l1_pre_fields[i][1], it == f.end() ? 0 : it->second);
    }
    return out;
}

// A configurable L1-post written from its field table: loops of class 1 per RF,
// 2 once with FEF, 3 per PLP, 4 per auxiliary stream.
struct Post_ {
    // Holds the fields sent once, which lie both before and after the loops: FEF_LENGTH_MSB
    // follows the PLP loop but is set here too.
    Fields once;
    std::vector<Fields> rf, plp, aux;
    Fields fef;
    bool has_fef = false;

    std::vector<uint8_t> Bits(int* length) const
    {
        std::vector<uint8_t> out(1200);
        int pos = 0;
        // Absent fields still take up their width as zeros, since leaving them out would shift
        // everything behind them.
        const auto write = [&](int field, const Fields& f) {
            const auto it = f.find(field);
            put_bits(out.data(), &pos, dvbt2_l1_post_config_fields[field - 1][0], it == f.end() ? 0 : it->second);
        };
        // Walks the table in runs of equal class. A run is repeated as a whole for each element,
        // so PLP 1 is written completely before PLP 2 starts.
        for (int i = 0; i < 34;) {
            const int cls = dvbt2_l1_post_config_fields[i][1];
            int end = i;
            while (end < 34 && dvbt2_l1_post_config_fields[end][1] == cls)
                ++end;
            const std::vector<Fields>* loop = cls == 1 ? &rf : cls == 3 ? &plp : cls == 4 ? &aux : nullptr;
            if (cls == 0) {
                for (int k = i; k < end; ++k)
                    write(k + 1, once);
            } else if (cls == 2) {
                // Without FEF the run takes no bits at all, unlike a field that is merely absent
                // from its map.
                if (has_fef)
                    for (int k = i; k < end; ++k)
                        write(k + 1, fef);
            } else {
                for (const Fields& f : *loop)
                    for (int k = i; k < end; ++k)
                        write(k + 1, f);
            }
            i = end;
        }
        *length = pos;
        return out;
    }
};

Fields BasePre()
{
    // S2 0b1011 is FFT field 5 (32K) with the FEF bit set. NUM_RF 7 differs from the one RF that
    // Decode sets by default, which shows whose value is kept, and version 2 is needed for the
    // last two flags to be read.
    return {{kBwtExt, 1},     {kS1, 0},          {kS2, 0b1011},     {kRepetition, 1}, {kGuard, 5},
            {kPapr, 2},       {kL1Mod, 2},       {kPilot, 6},       {kCellId, 0xBEEF}, {kNetworkId, 0x1234},
            {kSystemId, 0x8001}, {kNumFrames, 4}, {kNumSymbols, 0xABC}, {kNumRf, 7},   {kVersion, 2},
            {kScrambled, 1}, {kBaseLite, 1}};
}

// A valid 64800-bit 256-QAM type-1 PLP.
Fields BasePlp(int id)
{
    // The values satisfy each other: first frame 1 is below frame interval 2, and 2 divides the 4
    // frames of BasePre. TIME_IL_TYPE is absent and therefore 0, so the interleaving length of 3
    // is not held against the frame count.
    return {{kPlpId, static_cast<uint32_t>(id)}, {kPlpType, 1}, {kPayload, 3}, {kFirstFrame, 1}, {kGroup, 7},
            {kCod, 3}, {kMod, 3}, {kRotation, 1}, {kFecType, 1}, {kBlocks, 300}, {kFrameInterval, 2},
            {kTiLength, 3}, {kInBandA, 1}, {kInBandB, 1}, {kPlpMode, 2}, {kStatic, 1}, {kStaticPadding, 1}};
}

// Owns the PLP array that the decoder attaches to c and frees it on destruction. A copy would free
// the same array twice, so the helpers pass it by reference.
struct Decoded {
    dvbt2_component_params c{};
    dvbt2_l1_extra extra{};
    int result = 0;
    ~Decoded() { sigmd_free(c.plps); }
};

// Decodes into a record prepared as the callers do: zeroed, num_rf set.
void Decode(Decoded& d, const Fields& pre, const Post_& post, int num_rf = 1, int length_delta = 0)
{
    // Has to be set before L1-post is decoded, as the number of RF loops comes from the record and
    // not from the NUM_RF field.
    d.c.num_rf = num_rf;
    const auto pre_bytes = PreBytes(pre);
    dvbt2_l1_pre_decode(&d.c, pre_bytes.data());
    int length;
    const auto bits = post.Bits(&length);
    // length_delta changes only the stated length, not the bits, and the FEF flag comes from the
    // post description, not from S2.
    d.result = dvbt2_l1_post_config_decode(&d.c, &d.extra, bits.data(), length + length_delta, post.has_fef);
}

// NUM_AUX is absent and so 0, which matches the empty aux list. The counts in once must agree with
// the vector sizes, or the length check refuses the stream.
Post_ OnePlp(const Fields& plp)
{
    Post_ p;
    p.once = {{kSubSlices, 1}, {kNumPlp, 1}};
    p.rf = {{{kFrequency, 474000000}}};
    p.plp = {plp};
    return p;
}

TEST(L1DecodeTest, PreFieldsDecode)
{
    Decoded d;
    Decode(d, BasePre(), OnePlp(BasePlp(1)));
    const dvbt2_component_params& c = d.c;
    EXPECT_EQ(c.bwt_ext, 1);
    EXPECT_EQ(c.t2_lite, 0);
    EXPECT_EQ(c.miso, 0);
    EXPECT_EQ(c.fft_mode, 5);       // S2 field 1: 32K
    EXPECT_EQ(c.fef_length, 0);     // S2 bit 0 set, but no FEF loop was decoded
    EXPECT_EQ(c.l1_repetition, 1);
    EXPECT_EQ(c.guard_interval, 5);  // field 5 = 19/128
    EXPECT_EQ(c.papr, 2);
    EXPECT_EQ(c.l1_mod, 2);
    EXPECT_EQ(c.pilot_pattern, 7);
    EXPECT_EQ(c.cell_id, 0xBEEF);
    EXPECT_EQ(c.network_id, 0x1234);
    EXPECT_EQ(c.t2_system_id, 0x8001);
    EXPECT_EQ(c.num_t2_frames, 4);
    EXPECT_EQ(c.num_data_symbols, 0xABC);
    EXPECT_EQ(c.t2_version, 2);
    EXPECT_EQ(c.l1_post_scrambled, 1);
    EXPECT_EQ(c.t2_base_lite, 1);
    EXPECT_EQ(c.num_rf, 1);  // NUM_RF is the caller's
    EXPECT_EQ(d.result, 0);

    // Every guard field and the FFT field of both profiles.
    const int guards[7] = {1, 2, 4, 6, 0, 5, 3};
    // Field values are not the codes used in the record: field 3 becomes code 6 and field 4
    // becomes code 0.
    for (int g = 0; g < 7; ++g) {
        Fields f = BasePre();
        f[kGuard] = static_cast<uint32_t>(g);
        dvbt2_component_params r{};
        dvbt2_l1_pre_decode(&r, PreBytes(f).data());
        EXPECT_EQ(r.guard_interval, guards[g]) << g;
    }
    // Expected FFT code per S2 field, for T2-base and T2-Lite. Two fields can share a size, as 1
    // and 6 both give 8K (code 3), and -1 marks fields with no size in T2-Lite.
    const int base[8] = {1, 3, 2, 0, 4, 5, 3, 5}, lite[8] = {1, 3, 2, 4, 4, -1, 3, -1};
    for (int s1 : {0, 1, 3, 4})
        for (int f1 = 0; f1 < 8; ++f1) {
            Fields f = BasePre();
            f[kS1] = static_cast<uint32_t>(s1);
            // The FFT field sits above the FEF bit, so the shift by one leaves that bit 0.
            f[kS2] = static_cast<uint32_t>(f1 << 1);
            dvbt2_component_params r{};
            dvbt2_l1_pre_decode(&r, PreBytes(f).data());
            const int want = s1 < 2 ? base[f1] : lite[f1];
            SCOPED_TRACE(::testing::Message() << s1 << " " << f1);
            EXPECT_EQ(r.t2_lite, s1 >= 3 ? 1 : 0);
            EXPECT_EQ(r.miso, s1 < 2 ? s1 : s1 - 3);
            if (want < 0) {
                EXPECT_EQ(r.cell_id, 0);  // no FFT size: nothing after S2 decoded
                EXPECT_EQ(r.l1_repetition, 0);
            } else {
                EXPECT_EQ(r.fft_mode, want);
                EXPECT_EQ(r.cell_id, 0xBEEF);
            }
        }
}

TEST(L1DecodeTest, PreDecodeStopsAtUnknownValues)
{
    // These S1 values must leave the whole record untouched. BasePre sets BWT_EXT, which is sent
    // before S1, so even that may not be stored before S1 is known to be valid.
    for (int s1 : {2, 5, 7}) {
        Fields f = BasePre();
        f[kS1] = static_cast<uint32_t>(s1);
        dvbt2_component_params r{};
        dvbt2_l1_pre_decode(&r, PreBytes(f).data());
        const dvbt2_component_params zero{};
        EXPECT_EQ(0, std::memcmp(&r, &zero, sizeof r)) << s1;
    }
    Fields f = BasePre();
    // Guard field 7 has no code, and decoding stops there: FFT size and repetition, which come
    // earlier, are kept, while PAPR and the cell id stay 0 although BasePre sets both.
    f[kGuard] = 7;
    dvbt2_component_params r{};
    dvbt2_l1_pre_decode(&r, PreBytes(f).data());
    EXPECT_EQ(r.fft_mode, 5);
    EXPECT_EQ(r.l1_repetition, 1);
    EXPECT_EQ(r.papr, 0);
    EXPECT_EQ(r.cell_id, 0);
    // T2_VERSION 1: the two flags stay 0 whatever the bits say.
    f = BasePre();
    // BasePre sets both flag bits, so a sum of 0 shows that the version decides and not the bits.
    f[kVersion] = 1;
    dvbt2_component_params v{};
    dvbt2_l1_pre_decode(&v, PreBytes(f).data());
    EXPECT_EQ(v.t2_version, 1);
    EXPECT_EQ(v.l1_post_scrambled + v.t2_base_lite, 0);
}

TEST(L1DecodeTest, PostLengthMustMatchTheLoops)
{
    // One RF, no FEF, one PLP, no auxiliary stream: 191 bits exactly.
    Fields pre = BasePre();
    pre[kS2] = 0b0010;  // no FEF
    int length;
    OnePlp(BasePlp(1)).Bits(&length);
    ASSERT_EQ(length, 191);
    // One bit too few and one too many are both refused; the decoder wants the exact length, not a
    // minimum.
    for (int delta : {-1, 0, 1}) {
        Decoded d;
        Decode(d, pre, OnePlp(BasePlp(1)), 1, delta);
        EXPECT_EQ(d.result, delta == 0 ? 0 : -1) << delta;
    }
    Decoded tiny;
    tiny.c.num_rf = 1;
    const uint8_t zeros[8] = {};
    EXPECT_EQ(dvbt2_l1_post_config_decode(&tiny.c, &tiny.extra, zeros, 34, 0), -1);
    EXPECT_EQ(dvbt2_l1_post_config_decode(&tiny.c, &tiny.extra, zeros, 35, 0), -1);  // 35 bits say 0 PLPs: 101
    // Eight RF loops need at least 8 * 32 = 256 bits for their frequencies alone, so 136 must be
    // refused by length before any loop is read; zeros holds just 64 bits.
    tiny.c.num_rf = 8;
    EXPECT_EQ(dvbt2_l1_post_config_decode(&tiny.c, &tiny.extra, zeros, 136, 1), -1);
}

TEST(L1DecodeTest, PostDecodesEveryLoop)
{
    Fields pre = BasePre();
    pre[kS1] = 3;  // T2-Lite
    pre[kS2] = 0b0011;  // 8K, FEF
    // Six frames suit all the intervals below: the FEF interval 3 and the frame interval 2 divide
    // 6, and the first PLP spreads 3 interleaving units over 3 * 2 = 6 frames.
    pre[kNumFrames] = 6;
    Post_ post;
    post.has_fef = true;
    post.once = {{kSubSlices, 2}, {kNumPlp, 3}, {kNumAux, 2}, {kAuxRfu, 0xA5}, {kFefMsb, 3}};
    // The all-ones frequency needs the full 32 bits and would turn negative in a signed field.
    post.rf = {{{kRfIdx, 0}, {kFrequency, 474000000}}, {{kRfIdx, 1}, {kFrequency, 0xFFFFFFFF}}};
    // All 22 low bits are set, so FEF_LENGTH_MSB 3 brings the length to 0xC00000 + 0x3FFFFF =
    // 0xFFFFFF.
    post.fef = {{kFefType, 9}, {kFefLength, 0x3FFFFF}, {kFefInterval, 3}};
    Fields a = BasePlp(10), b = BasePlp(20), c = BasePlp(30);
    a[kPlpType] = 0, a[kTiType] = 1, a[kTiLength] = 3, a[kFrameInterval] = 2, a[kFirstRf] = 1;
    // Rate 7 is paired with the 16K FEC type, and its QPSK block of 8100 cells divides by the 2
    // sub-slices, so this PLP remains valid.
    b[kPlpType] = 2, b[kMod] = 0, b[kFecType] = 0, b[kCod] = 7, b[kTiType] = 0, b[kTiLength] = 0, b[kFfFlag] = 1;
    b[kPlpMode] = 1, b[kInBandB] = 0;
    post.plp = {a, b, c};
    post.aux = {{{kAuxType, 15}, {kAuxConf, 0xFFFFFFF}}, {{kAuxType, 0}, {kAuxConf, 0x1234567}}};
    Decoded d;
    Decode(d, pre, post, 2);
    ASSERT_EQ(d.result, 0);
    const dvbt2_component_params& r = d.c;
    EXPECT_EQ(r.t2_lite, 1);
    EXPECT_EQ(r.fft_mode, 3);
    EXPECT_EQ(r.num_sub_slices, 2);
    EXPECT_EQ(r.rf_frequency[0], 474000000u);
    EXPECT_EQ(r.rf_frequency[1], 0xFFFFFFFFu);
    EXPECT_EQ(r.fef_type, 9);
    EXPECT_EQ(r.fef_length, 0xFFFFFF);  // FEF_LENGTH_MSB as bits 22..23
    EXPECT_EQ(r.fef_interval, 3);
    ASSERT_EQ(r.num_plps, 3);
    const dvbt2_plp_params& pa = r.plps[0];
    EXPECT_EQ(pa.plp_id, 10);
    EXPECT_EQ(pa.plp_type, 0);
    EXPECT_EQ(pa.payload_type, 3);
    EXPECT_EQ(pa.first_rf_idx, 1);
    EXPECT_EQ(pa.first_frame_idx, 1);
    EXPECT_EQ(pa.group_id, 7);
    EXPECT_EQ(pa.cod, 3);
    EXPECT_EQ(pa.mod, 4);  // field + 1
    EXPECT_EQ(pa.rotation, 1);
    EXPECT_EQ(pa.fec_type, 1);
    EXPECT_EQ(pa.num_blocks, 300);
    EXPECT_EQ(pa.frame_interval, 2);
    EXPECT_EQ(pa.time_il_length, 3);
    EXPECT_EQ(pa.time_il_type, 1);
    EXPECT_EQ(pa.in_band_a, 1);
    EXPECT_EQ(pa.in_band_b, 1);
    const dvbt2_plp_params& pb = r.plps[1];
    EXPECT_EQ(pb.plp_type, 2);
    EXPECT_EQ(pb.mod, 1);
    EXPECT_EQ(pb.cod, 7);
    EXPECT_EQ(pb.ff_flag, 1);
    EXPECT_EQ(pb.in_band_b, 0);
    EXPECT_EQ(r.plps[2].plp_id, 30);
    EXPECT_EQ(d.extra.num_aux, 2);
    EXPECT_EQ(d.extra.aux_config_rfu, 0xA5);
    EXPECT_EQ(d.extra.aux[0].type, 15);
    EXPECT_EQ(d.extra.aux[0].private_conf, 0xFFFFFFF);
    EXPECT_EQ(d.extra.aux[1].private_conf, 0x1234567);
    EXPECT_EQ(d.extra.plp[0].plp_mode, 2);
    EXPECT_EQ(d.extra.plp[1].plp_mode, 1);
    EXPECT_EQ(d.extra.plp[2].static_flag, 1);
    EXPECT_EQ(d.extra.plp[2].static_padding_flag, 1);

    // T2-base ignores FEF_LENGTH_MSB; T2_VERSION 0 reads neither IN_BAND_B_FLAG nor
    // the PLP flags.
    pre[kS1] = 0;
    pre[kVersion] = 0;
    Decoded v0;
    Decode(v0, pre, post, 2);
    ASSERT_EQ(v0.result, 0);
    EXPECT_EQ(v0.c.fef_length, 0x3FFFFF);
    EXPECT_EQ(v0.c.plps[0].in_band_b, 0);
    EXPECT_EQ(v0.extra.plp[0].plp_mode + v0.extra.plp[0].static_flag + v0.extra.plp[0].static_padding_flag, 0);
    EXPECT_EQ(v0.c.plps[0].in_band_a, 1);
    // The last auxiliary value still comes out right, so fields that version 0 does not read are
    // skipped over with their full width.
    EXPECT_EQ(v0.extra.aux[1].private_conf, 0x1234567);
}

TEST(L1DecodeTest, EachPlpRuleDecidesValidity)
{
    // NUM_T2_FRAMES 4; the base PLP is valid; each row changes it.
    const struct {
        const char* what;
        // Interleaving type 1 multiplies its length by the frame interval: 3 * 2 = 6 exceeds the 4
        // frames, 2 * 2 = 4 fits. The length must also divide the block: 64800 / 8 = 8100 cells
        // divide by 2, but 16200 / 8 = 2025 do not.
        Fields change;
        // A type 2 PLP must split evenly over its sub-slices: a 16K QPSK block has 8100 cells,
        // which divide by 2 but not by 8. The first RF index is held against num_rf only when
        // there is more than one RF.
        int num_rf, sub_slices;
        bool valid;
    } rows[] = {
        {"base", {}, 1, 1, true},
        {"type 3", {{kPlpType, 3}}, 1, 1, false},
        {"modulation 4", {{kMod, 4}}, 1, 1, false},
        {"FEC type 2", {{kFecType, 2}}, 1, 1, false},
        {"64K rate 6", {{kCod, 6}}, 1, 1, false},
        {"16K rate 6", {{kCod, 6}, {kFecType, 0}}, 1, 1, true},
        {"16K rate 7", {{kCod, 7}, {kFecType, 0}}, 1, 1, true},
        {"frame interval 0", {{kFrameInterval, 0}}, 1, 1, false},
        {"frame interval 3 of 4 frames", {{kFrameInterval, 3}}, 1, 1, false},
        {"frame interval not above first frame", {{kFrameInterval, 2}, {kFirstFrame, 2}}, 1, 1, false},
        {"first RF beyond two RFs", {{kFirstRf, 2}}, 2, 1, false},
        {"first RF with one RF", {{kFirstRf, 5}}, 1, 1, true},
        {"TI type 1 length 0", {{kTiType, 1}, {kTiLength, 0}}, 1, 1, false},
        {"TI type 1 length 3 of 2 frames", {{kTiType, 1}, {kTiLength, 3}}, 1, 1, false},
        {"TI type 1 length 2", {{kTiType, 1}, {kTiLength, 2}}, 1, 1, true},
        {"type 2 QPSK 16K, 2 sub-slices", {{kPlpType, 2}, {kMod, 0}, {kFecType, 0}, {kCod, 0}}, 1, 2, true},
        {"type 2 QPSK 16K, 8 sub-slices", {{kPlpType, 2}, {kMod, 0}, {kFecType, 0}, {kCod, 0}}, 1, 8, false},
        {"type 2, no sub-slice", {{kPlpType, 2}}, 1, 0, false},
        {"TI type 1 length 2, 16K 256-QAM (2025 cells)", {{kTiType, 1}, {kTiLength, 2}, {kFecType, 0}, {kCod, 0}}, 1, 1, false},
        {"TI type 0, 16K 256-QAM", {{kFecType, 0}, {kCod, 0}}, 1, 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Starting from a fresh valid PLP keeps the rows independent, so a refusal comes from that
        // row's change alone.
        Fields plp = BasePlp(1);
        for (const auto& [k, v] : row.change)
            plp[k] = v;
        Post_ post = OnePlp(plp);
        post.once[kSubSlices] = static_cast<uint32_t>(row.sub_slices);
        // Added RF entries are empty and written as zeros. They keep the bit length in step with
        // num_rf; otherwise a two-RF row would fail on its length and not on the PLP rule.
        post.rf.resize(static_cast<size_t>(row.num_rf));
        Fields pre = BasePre();
        pre[kS2] = 0b1010;  // 32K, no FEF
        Decoded d;
        Decode(d, pre, post, row.num_rf);
        EXPECT_EQ(d.result, row.valid ? 0 : -1);
        ASSERT_EQ(d.c.num_plps, 1);  // the records stay for the caller to free
        ASSERT_NE(d.c.plps, nullptr);
    }
    // The FEF interval must divide NUM_T2_FRAMES.
    for (uint32_t interval : {0u, 3u, 2u}) {
        // BasePre has 4 frames: 4 % 3 leaves 1 and is refused, 4 % 2 leaves 0 and passes, and
        // interval 0 has to be refused without dividing by it.
        Post_ post = OnePlp(BasePlp(1));
        post.has_fef = true;
        post.fef = {{kFefLength, 1000}, {kFefInterval, interval}};
        Decoded d;
        Decode(d, BasePre(), post);
        EXPECT_EQ(d.result, interval == 2 ? 0 : -1) << interval;
    }
}

} // namespace
