// Equalisation and soft demapping of DVB-T cells (the ISDB-T receiver demaps its
// layers' cells with it too), four cells a vector step: max-log soft values on the Gray
// mappings, limited to -6..+6, negative for bit 0. Every kernel gives
// the same bytes.
#pragma once

#include <cstdint>

#include "dsp/fft.h"

namespace sigmd_detail {

struct dvbt_demap_job {
    int8_t* soft;         // bit plane e of cell i at soft[e * plane + i]
    int plane;
    sigmd_cf32* eq;       // the n equalised cells
    const sigmd_cf32* cells;
    const sigmd_cf32* chan;
    const uint16_t* index;  // cell i is cells[index[i]] with estimate chan[index[i]]
    int n;
    int constellation;  // 0 QPSK, 1 16-QAM, 2 64-QAM
    float weight;       // soft value scale per unit of |H|^2
};

typedef void (*dvbt_demap_fn)(const dvbt_demap_job& job);
void dvbt_demap_plain(const dvbt_demap_job& job);
void dvbt_demap_sse2(const dvbt_demap_job& job);

/// The plain kernel on cells [first, n): the vector kernels finish their tails with it.
void dvbt_demap_tail(const dvbt_demap_job& job, int first);

}  // namespace sigmd_detail
