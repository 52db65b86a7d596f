// Parameter records of the ATSC 3.0 modulator through check_plp_allocation. The bytes
// fill the fields of a record with up to 4 subframes of up to 4 PLPs (values mostly
// near their valid ranges, so that the layout is reached); a record that passes has its
// L1 signalling written and L1-encoded, whose cell counts must equal the layout's, and,
// when its frame is short, is opened and builds one frame (every assertion of the frame
// builder holds) with input whose lengths come from the rest of the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "atsc3/atsc3_enc_internal.h"
#include "atsc3/atsc3_mod_params.h"
#include "core/sigmd_assert.h"

namespace {

// Input bytes are drawn in a fixed order to fill a parameter record, which the allocation check
// then accepts or refuses. For an accepted record the computed layout is checked, the L1 fields
// are written and encoded, and the cell counts are compared with the layout. If the frame is small
// enough, the modulator is opened and pulls its input through a callback that goes on drawing from
// the same reader. Past the end the reader gives zeros, so a short input still fills the whole
// record.
struct Atsc3FuzzReader {
    const uint8_t* data;
    size_t size, at;
    unsigned Byte() { return at < size ? data[at++] : 0; }
    unsigned Word() { return Byte() << 8 | Byte(); }
    // Mostly inside 0..range, sometimes any byte.
    uint8_t Small(unsigned range)
    {
        // A byte with both top bits set passes unchanged, the others are reduced. For range 2,
        // 0x05 gives 5 % 3 = 2, while 0xC1 gives 193, well outside the range.
        const unsigned b = Byte();
        return static_cast<uint8_t>((b & 0x80) && (b & 0x40) ? b : b % (range + 1));
    }
};

// Built on the first input and kept, so the FEC set-up is done once per process.
atsc3_fec_ctx* g_ctx;

// Input packets of lengths taken from the fuzzer's bytes, negative or too long ones too.
int Atsc3FuzzRead(void* opaque, int, uint8_t* buffer, int capacity, const atsc3_input_time*)
{
    auto* r = static_cast<Atsc3FuzzReader*>(opaque);
    // Without this end the zeros given past the last byte would supply packets for ever.
    if (r->at >= r->size)
        return -1;
    // The result runs from -256 to 65279: a word of 16 gives -240. Only bytes within capacity are
    // written, but the length is returned unclipped, so the caller has to cope with both extremes.
    const int n = static_cast<int>(r->Word()) - 256;
    for (int i = 0; i < n && i < capacity; ++i)
        buffer[i] = static_cast<uint8_t>(i);
    return n;
}

// Bounds the work per input; records with larger frames stop after the L1 checks.
constexpr int kAtsc3FuzzMaxFrame = 400000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_ctx) {
        g_ctx = new atsc3_fec_ctx;
        sigmd_assert(atsc3_fec_ctx_init(g_ctx) == 0);
    }
    Atsc3FuzzReader r{data, size, 0};
    atsc3_mod_params p;
    std::memset(&p, 0, sizeof p);
    // Fields not drawn below keep the modulator's defaults.
    sigmd_mod_default_params(&atsc3_modulator, &p);
    p.nb_outputs = r.Small(2);
    p.bandwidth = r.Small(2);
    p.bootstrap_num_symb = r.Small(16);
    p.frame_length_mode = r.Small(1);
    p.frame_length = static_cast<uint16_t>(r.Word() % 1100);
    p.l1b_version = r.Small(1);
    p.l1d_version = r.Small(2);
    p.num_rf = r.Small(2);
    p.time_info_flag = r.Small(3);
    p.papr = r.Small(3);
    p.l1_basic_mode = r.Small(5);
    p.preamble_fft_size = r.Small(2);
    p.preamble_guard_interval = r.Small(12);
    p.preamble_dx = r.Small(7);
    p.preamble_reduced_carriers = r.Small(5);
    p.l1_detail_fec_type = r.Small(7);
    // Two draws are combined so that the flag is seldom set: with ordinary bytes both must be odd,
    // as with 1 and 3, while 1 and 2 give 0. The other flags drawn this way work alike.
    p.l1_dummy = r.Small(1) & r.Small(1);
    p.l1_detail_reserved_size = static_cast<uint16_t>(r.Word() % 2048);
    p.mimo_scattered_pilot_encoding = r.Small(1) & r.Small(1);
    // The second reduction also catches the unchanged bytes, so the count stays in 1 to 4 and fits
    // the arrays below. 0xC7 is 199, and 199 % 4 + 1 gives 4. The PLP count is formed the same
    // way.
    p.num_subframes = 1 + r.Small(3) % 4;
    atsc3_subframe_params sf[4];
    atsc3_plp_params plps[4][4];
    std::memset(sf, 0, sizeof sf);
    std::memset(plps, 0, sizeof plps);
    // All four subframes and their 16 PLPs are filled even if fewer are used. The fields thus take
    // the same number of bytes for any record, and a given input position belongs to the same
    // field.
    for (int s = 0; s < 4; ++s) {
        atsc3_subframe_params& f = sf[s];
        f.mimo = r.Small(1) & r.Small(1);
        f.mimo_mixed = r.Small(1) & r.Small(1);
        f.miso = r.Small(2);
        f.miso_m = r.Small(4);
        f.fft_size = r.Small(2);
        f.reduced_carriers = r.Small(4);
        f.guard_interval = r.Small(12);
        f.pilot_pattern = r.Small(15);
        f.pilot_boost = r.Small(4);
        f.sbs_first = r.Small(1);
        f.sbs_last = r.Small(1);
        f.num_ofdm_symbols = static_cast<int32_t>(r.Byte() % 80);
        f.num_plps = 1 + r.Small(3) % 4;
        f.plps = plps[s];
        for (int k = 0; k < 4; ++k) {
            atsc3_plp_params& q = plps[s][k];
            // Ids are distinct unless the rare addition applies: in subframe 1 the PLP at k = 2
            // gets 6, or 7 when 1 is added, which clashes with its neighbour.
            q.plp_id = static_cast<uint8_t>(s * 4 + k + (r.Small(1) & r.Small(1)));
            q.plp_layer = r.Small(1) & r.Small(1);
            q.mod = r.Small(5);
            q.coderate = r.Small(11);
            q.outer_code_type = r.Small(2);
            q.inner_code_length = r.Small(1);
            q.plp_mimo = r.Small(1) & r.Small(1);
            q.plp_type = r.Small(1);
            q.num_subslices = static_cast<uint16_t>(1 + r.Small(8));
            q.subslice_interval = r.Word() * 4u;
            q.ti_mode = r.Small(2);
            q.ci_depth = r.Small(3);
            q.ti_extended_interleaving = r.Small(1) & r.Small(1);
            q.hti_inter_subframe = r.Small(1);
            q.hti_num_ti_blocks = static_cast<uint8_t>(1 + r.Small(15));
            q.hti_num_fec_blocks_max = static_cast<uint16_t>(1 + r.Small(40));
            q.hti_num_fec_blocks = static_cast<uint16_t>(1 + r.Small(40));
            q.num_channel_bonded = r.Small(1) & r.Small(1);
            // With an ordinary byte this names one of the four ids of the same subframe, whether
            // or not that PLP is in use or a core layer.
            q.core_layer_plp_id = static_cast<uint8_t>(s * 4 + r.Small(3));
            q.counter_mode = r.Small(1);
            const unsigned sz = r.Word();
            // The top bit selects -1; otherwise the size is a multiple of 8 up to 32767 * 8 =
            // 262136. The start below is formed alike.
            q.plp_size = (sz & 0x8000) ? -1 : static_cast<int32_t>(sz * 8);
            const unsigned st = r.Word();
            q.plp_start = (st & 0x8000) ? -1 : static_cast<int32_t>(st * 8);
        }
    }
    p.subframes = sf;

    atsc3_alloc_info info{};
    atsc3_subframe_alloc sa[4]{};
    atsc3_plp_alloc pa[4][4]{};
    // The check delivers its results through these pointers, so they are linked before the call,
    // and sa and pa can be read directly afterwards.
    for (int s = 0; s < 4; ++s)
        sa[s].plps = pa[s];
    info.subframes = sa;
    atsc3_param_error e{};
    // A refusal is a normal outcome and ends the run.
    if (check_plp_allocation(&info, &e, &p) != 0)
        return 0;

    // The layout holds together.
    for (int s = 0; s < p.num_subframes; ++s) {
        // Only subframes and PLPs counted by the record are looked at; the remaining array entries
        // were filled but are not part of it.
        sigmd_assert(sa[s].capacity >= 0 && sa[s].unallocated >= 0);
        for (int k = 0; k < sf[s].num_plps; ++k)
            sigmd_assert(pa[s][k].size >= 0 && pa[s][k].size <= sa[s].capacity);
    }
    // The L1 fields and their cells, as the frame builder makes them.
    const int l1d_bits = p.l1_dummy ? p.l1_detail_reserved_size : atsc3_l1_detail_size(&p);
    sigmd_assert(l1d_bits / 8 == info.l1_detail_bytes);
    std::vector<atsc3_plp_frame> frames(16);
    // All four entries point at the same frame records, so the L1 writer sees identical values for
    // each subframe.
    std::vector<const atsc3_plp_frame*> per_sf(4, frames.data());
    std::vector<int32_t> sbs_null(4, 0);
    atsc3_frame_values f{};
    f.preamble_symbols = info.preamble_symbols;
    f.l1d_bits = l1d_bits;
    f.l1d_cells = info.l1_detail_cells;
    f.sbs_null_cells = sbs_null.data();
    f.plps = per_sf.data();
    for (auto& fr : frames)
        fr.hti_blocks[0] = fr.hti_blocks[1] = fr.hti_blocks[2] = 1;
    uint8_t basic[25];
    atsc3_l1_basic_bits(basic, &p, &f, g_ctx->crc.get());
    // The extra byte holds a partial last one and keeps the vector from being empty: 1001 bits
    // give 125 + 1 = 126 bytes.
    std::vector<uint8_t> detail(static_cast<size_t>(l1d_bits / 8) + 1);
    if (p.l1_detail_reserved_size > 0 && p.l1_dummy) {
        // Static because the record keeps the pointer after this block ends. 256 bytes are enough,
        // as the reserved size is below 2048 bits, at most 255 whole bytes.
        static uint8_t ones[256];
        std::memset(ones, 0x5A, sizeof ones);
        p.l1_detail_reserved_data = ones;
    }
    atsc3_l1_detail_bits(detail.data(), &p, &f, g_ctx->crc.get());
    std::vector<sigmd_cf32> cells(static_cast<size_t>(info.l1_basic_cells + info.l1_detail_cells));
    // The 200 bits are the 25 bytes of basic. Its cells come first in the vector and the L1-Detail
    // cells follow directly, so the two counts together fill it.
    sigmd_assert(atsc3_l1_encode(g_ctx, basic, 200, 1, p.l1_basic_mode, cells.data()) == info.l1_basic_cells);
    sigmd_assert(atsc3_l1_encode(g_ctx, detail.data(), l1d_bits, 0, p.l1_detail_fec_type,
                                 cells.data() + info.l1_basic_cells) == info.l1_detail_cells);

    if (info.frame_samples > kAtsc3FuzzMaxFrame)
        return 0;
    p.h.output_format = SIGMD_FMT_CF32;
    p.read_input = Atsc3FuzzRead;
    // The reader now stands just after the record's fields, so packet lengths come from the
    // remaining bytes. It must live until the modulator is closed.
    p.read_input_opaque = &r;
    void* m = atsc3_modulator.open(&p);
    // A record that passed the check has to open; a refusal at this point would mean the two
    // disagree.
    sigmd_assert(m != nullptr);
    // No data is passed in, as the modulator fetches its input through read_input.
    sigmd_assert(atsc3_modulator.write(m, 0, nullptr, 0) == 0);
    atsc3_modulator.close(m);
    return 0;
}
