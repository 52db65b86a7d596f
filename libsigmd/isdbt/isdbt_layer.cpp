/*
 * Turns the transport packets of one layer into the cells of successive OFDM symbols.
 * isdbt_layer_encode appends a packet's coded bytes to the coded buffer and isdbt_layer_cells
 * takes one symbol's bytes from its front, so the two meet only in that buffer and its count,
 * fill. The caller encodes until isdbt_layer_full holds, then takes a symbol; both calls assert
 * this order.
 */
#include "isdbt/isdbt_layer.h"

#include <cstring>

#include "core/sigmd_assert.h"
#include "core/utils.h"
#include "isdbt/isdbt_tables.h"

namespace {

// Running sums of the constellation sizes: 4 QPSK points, then 16 of 16QAM, so 64QAM starts at 20.
constexpr uint8_t kTableOffset[4] = {0, 0, 4, 20};

void fill(uint8_t* out, const uint8_t* prbs, int n, int zero)
{
    if (zero)
        std::memset(out, 0, static_cast<size_t>(n));
    else
        isdbt_copy_prbs(out, prbs, n);
}

}  // namespace

int isdbt_bits_per_cell(int modulation)
{
    return modulation <= 1 ? 2 : modulation == 2 ? 4 : 6;
}

int isdbt_layer_init(isdbt_layer* l, const isdbt_layer_params* p, int tsps_per_frame, int mode,
                     const uint8_t* prbs, int zero_prefill)
{
    sigmd_assert(p->segments > 0 && tsps_per_frame >= 12 && mode >= 1 && mode <= 3);
    *l = isdbt_layer{};
    l->segments = p->segments;
    l->modulation = p->modulation;
    l->code_rate = p->code_rate;
    l->interleave = p->interleave;
    l->mode = mode;
    l->tsps_per_frame = tsps_per_frame;
    const int bits = isdbt_bits_per_cell(p->modulation);
    // 96 carriers per segment in mode 1 give 12 bytes per bit of the cell. 13 segments of 64QAM in
    // mode 3 make 13 x 48 x 6 = 3744 bytes.
    l->bytes_per_symbol = p->segments * (12 << (mode - 1)) * bits;
    l->cells_per_symbol = p->segments * (96 << (mode - 1));

    // The byte interleaver itself delays by 11 packets; this ring supplies the rest of the frame,
    // and 12 packets per frame is the least that leaves it a slot.
    const int delay_bytes = (tsps_per_frame - 11) * 204;
    l->conv.reset(conv_enc_init(p->code_rate));
    l->coded.reset(static_cast<uint8_t*>(sigmd_malloc(ISDBT_CODED_BYTES)));
    l->delay.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(delay_bytes))));

    // Class j delays by I x (5 j mod 96) + adj symbols, which makes the longest delay
    // whole frames; a class holds c cells per symbol.
    const int c = p->segments << (mode - 1);
    int total = 0;
    if (p->interleave) {
        // Mode 3 with code 2: depth 2, longest delay 95 x 2 = 190 symbols, adj 14, together 204.
        const int depth = 1 << (p->interleave + 2 - mode);
        const int adj = 203 - (95 * depth + 203) % 204;
        for (int j = 0; j < 96; ++j) {
            l->ti_start[j] = total;
            l->ti_length[j] = c * (depth * (5 * j % 96) + adj);
            total += l->ti_length[j];
        }
        l->ti_memory.reset(static_cast<uint8_t*>(sigmd_malloc(static_cast<size_t>(total))));
    }
    if (!l->conv || !l->coded || !l->delay || (p->interleave && !l->ti_memory)) {
        isdbt_layer_release(l);
        return -1;
    }

    fill(l->delay.get(), prbs, delay_bytes, zero_prefill);
    fill(l->interleaver.memory, prbs, DVB_INTERLEAVER_MEMORY, zero_prefill);
    // Two symbols of prefill stay ahead of the packets, because the bit delays in
    // isdbt_layer_cells read beyond the symbol being taken.
    l->fill = 2 * l->bytes_per_symbol;
    fill(l->coded.get(), prbs, l->fill, zero_prefill);
    if (total) {
        fill(l->ti_memory.get(), prbs, total, zero_prefill);
        // Arbitrary bytes would index outside the layer's constellation, so they are cut to one
        // cell's bits and offset; 16QAM lands in 4..19.
        const uint8_t mask = static_cast<uint8_t>((1 << bits) - 1);
        for (int i = 0; i < total; ++i)
            l->ti_memory[i] = zero_prefill ? 0 : static_cast<uint8_t>(kTableOffset[p->modulation] + (l->ti_memory[i] & mask));
    }
    return 0;
}

void isdbt_layer_release(isdbt_layer* l)
{
    *l = isdbt_layer{};
}

void isdbt_layer_encode(isdbt_layer* l, const rs_codec* rs, const uint8_t* prbs, const uint8_t* tsp)
{
    sigmd_assert(!isdbt_layer_full(l));
    uint8_t packet[204];
    std::memcpy(packet, tsp, 188);
    rs_encode(rs, packet + 188, packet, 188);

    // The dispersal restarts with every frame of the layer and skips the sync bytes.
    const uint8_t* seq = prbs + l->counter * 204 % ISDBT_PRBS_PERIOD;
    for (int i = 1; i < 204; ++i)
        packet[i] ^= seq[i - 1];
    if (++l->counter == l->tsps_per_frame)
        l->counter = 0;

    // The byte after the sync goes through the undelayed branch, the sync through the
    // last one; with the delay line every packet comes out one frame later.
    uint8_t block[204];
    std::memcpy(block, packet + 1, 203);
    block[203] = 0x47;
    // The slot's old block must be copied out before the new one overwrites it; it was stored Nf -
    // 11 packets ago.
    uint8_t* slot = l->delay.get() + l->ring * 204;
    std::memcpy(packet, slot, 204);
    dvb_conv_interleave(&l->interleaver, slot, block);
    if (++l->ring == l->tsps_per_frame - 11)
        l->ring = 0;

    l->fill += conv_encode(l->conv.get(), l->coded.get() + l->fill, packet, 1632);
}

void isdbt_layer_cells(isdbt_layer* l, uint8_t* cells)
{
    sigmd_assert(isdbt_layer_full(l));
    const int bits = isdbt_bits_per_cell(l->modulation);
    const int* delay = isdbt_bit_delay[l->modulation];
    const uint8_t offset = kTableOffset[l->modulation];
    const uint8_t* coded = l->coded.get();
    for (int n = 0; n < l->cells_per_symbol; ++n) {
        int v = 0;
        for (int i = 0; i < bits; ++i) {
            // Bit i of cell n comes from the cell delay[i] places later; bytes are read from the
            // top bit down and the first bit ends up highest in v.
            const int at = (n + delay[i]) * bits + i;
            v = v << 1 | (coded[at >> 3] >> (7 - (at & 7)) & 1);
        }
        cells[n] = static_cast<uint8_t>(offset + v);
    }
    l->fill -= l->bytes_per_symbol;
    std::memmove(l->coded.get(), l->coded.get() + l->bytes_per_symbol, static_cast<size_t>(l->fill));

    if (!l->interleave)
        return;
    const int c = l->segments << (l->mode - 1);
    for (int j = 0; j < 96; ++j) {
        if (!l->ti_length[j])
            continue;
        // Class j owns cells j, j + 96, and so on. Swapping them with the oldest c cells of its
        // ring delays them by ti_length[j] / c symbols.
        uint8_t* mem = l->ti_memory.get() + l->ti_start[j] + l->ti_position[j];
        for (int k = 0; k < c; ++k) {
            const uint8_t t = mem[k];
            mem[k] = cells[j + 96 * k];
            cells[j + 96 * k] = t;
        }
        // ti_length is a multiple of c, so the position meets the end exactly.
        l->ti_position[j] += c;
        if (l->ti_position[j] == l->ti_length[j])
            l->ti_position[j] = 0;
    }
}
