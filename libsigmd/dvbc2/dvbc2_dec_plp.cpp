/*
 * Turns the cells of one C2 FECFrame into descrambled bytes. The type, modulation and code rate
 * numbers select an LDPC code and a cell count; c2_fecframe_decode then runs demapping, bit
 * deinterleaving, FEC decoding and the PRBS XOR in that order. It returns -2 before touching any
 * output when those numbers have no code, cell count or bit tables.
 */
#include <cstring>
#include <vector>

#include "dvbc2/dvbc2_dec.h"
#include "dvbc2/dvbc2_tables.h"
#include "fec/dvbs2fec_dec.h"
#include "fec/dvbs2fec_enc.h"
#include "mod/t2_bit_interleave.h"

namespace {

// Row by fec_type, column by plp_cod - 1: fec_type 1 with plp_cod 3 picks entry 7.
constexpr int kC2DecCodeIndex[2][5] = {{16, 17, 18, 19, 20}, {22, 6, 7, 8, 10}};

using C2Demapper = void (*)(int8_t*, const sigmd_cf32*, const float*, int);
// Indexed by plp_mod; the null at 0 is not reached because c2_fecframe_cells gives 0 for it.
constexpr C2Demapper kC2Demappers[8] = {nullptr,       demap_qam16,   demap_qam64,  demap_qam256,
                                        demap_qam1024, demap_qam4096, demap_qam16k, demap_qam64k};

}  // namespace

const ldpc_code* c2_plp_code(int fec_type, int plp_cod)
{
    if (fec_type < 0 || fec_type > 1 || plp_cod < 1 || plp_cod > 5)
        return nullptr;
    return &dvbs2_ldpc_codes[kC2DecCodeIndex[fec_type][plp_cod - 1]];
}

int c2_fecframe_cells(int fec_type, int plp_mod)
{
    if (fec_type < 0 || fec_type > 1 || plp_mod < 1 || plp_mod > 7)
        return 0;
    // Rounded up: 16200 bits at plp_mod 7, 16 per cell, need 1013 cells, whose 16208 bits run 8
    // past the codeword.
    const int n = fec_type ? 64800 : 16200, bpc = 2 * plp_mod + 2;
    return (n + bpc - 1) / bpc;
}

int c2_fecframe_decode(uint8_t* frame, int* iterations, const sigmd_cf32* cells, const float* weights, int fec_type,
                       int plp_mod, int plp_cod, dvbs2_fec_dec* dec, int max_its, const uint8_t* bb_prbs,
                       int* bit_errors)
{
    const ldpc_code* code = c2_plp_code(fec_type, plp_cod);
    const int ncells = c2_fecframe_cells(fec_type, plp_mod);
    int columns;
    const int *twist, *demux;
    if (!code || ncells == 0 || dvbc2_bit_tables(&columns, &twist, &demux, plp_mod, fec_type, plp_cod) != 0)
        return -2;
    const int bpc = 2 * plp_mod + 2;
    int n_bytes;
    const int k_bch = dvbs2_fec_get_sizes(&n_bytes, nullptr, code);
    const int rows = (8 * n_bytes + columns - 1) / columns;
    // the last row may hold cell-word bits beyond the codeword
    std::vector<int8_t> soft(static_cast<size_t>(rows) * columns + static_cast<size_t>(bpc), 0);
    kC2Demappers[plp_mod](soft.data(), cells, weights, ncells);
    std::vector<int8_t> code_soft(static_cast<size_t>(rows) * columns);
    bit_deinterleave(code_soft.data(), soft.data(), columns, n_bytes, twist, demux);
    int its = 0;
    const int res = dvbs2_fec_decode(dec, frame, &its, code_soft.data(), max_its, twist ? 1 : 0);
    if (iterations)
        *iterations = its;
    // Has to come before the XOR below, while frame and code_soft are both still scrambled.
    if (bit_errors)
        *bit_errors = count_llr_bit_errors(frame, code_soft.data(), k_bch / 8);
    for (int i = 0; i < k_bch / 8; ++i)
        frame[i] ^= bb_prbs[i];
    return res;
}
