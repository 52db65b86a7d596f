// Reference LDPC decoders over an explicit sparse parity-check matrix: a float
// belief-propagation decoder with the exact check operation, and 8-bit flooding
// and layered decoders with the corrected-minimum check operation and the
// quantisation of the S2-family SIMD decoder. They are plain bit-level code, kept
// to verify the SIMD decoder.
//
// Soft values are log-likelihood ratios, positive for bit 0; a hard decision is
// 1 exactly for a negative value.
#pragma once

#include <cstdint>

/// Rows of a reference decoder hold fewer entries than this.
constexpr int MAX_ROW_LEN = 86;

/// Sparse matrix built one entry at a time.
struct ldpc_matrix {
    int32_t rows;
    int32_t cols;
    int32_t** row;     ///< column indices of each row, in the order added
    int32_t* row_len;  ///< entries of each row
};

/// Sets the sizes and allocates empty rows; 0, or -1 (matrix left empty) for a
/// negative size or when memory is short.
int ldpc_matrix_init(ldpc_matrix* m, int rows, int cols);
/// Appends col to the row unless the row holds it already; 0, or -1 for an index
/// outside the matrix or when memory is short.
int ldpc_matrix_add(ldpc_matrix* m, int row, int col);
/// Frees all rows and clears the matrix.
void ldpc_matrix_free(ldpc_matrix* m);
/// dst (not initialised) = the transpose of src; 0, or -1 when memory is short.
int ldpc_matrix_transpose(ldpc_matrix* dst, const ldpc_matrix* src);
/// Prints each row as "%5d: [%2d]" (row, length), " %5d" per column, newline.
void ldpc_matrix_dump(const ldpc_matrix* m);

/// Compact read-only decoder.
struct ldpc_ref_dec {
    int32_t n;        ///< columns (codeword bits)
    int32_t K;        ///< n - rows
    int32_t rows;     ///< parity checks
    int32_t entries;  ///< ones in the matrix
    int32_t* row_len;
    int32_t* row_start;  ///< rows + 1 offsets into cols
    int32_t* cols;       ///< column indices, row after row
    /// c[i] = round(ln(1 + e^(-i D)) / D), D = 0.3832258: {2, 1, 1, 1, 1, 0, ...}
    uint8_t correction[129];
    /// Consecutive rows the layered decoder updates as one layer (1 unless set):
    /// all rows of a layer read the posterior as the layer found it, and a column
    /// the layer reaches more than once receives the sum of the message changes,
    /// in the order of the entries within their rows.
    int32_t layer_rows;
};

/// Decoder of the matrix, or null when memory is short, a row holds
/// MAX_ROW_LEN entries or more, or the matrix has no more columns than rows.
ldpc_ref_dec* ldpc_ref_create(const ldpc_matrix* m);
void ldpc_ref_free(ldpc_ref_dec* dec);

/// Unsatisfied checks of n hard bits (one 0/1 value per byte).
int ldpc_ref_syndrome(const ldpc_ref_dec* dec, const uint8_t* bits);

/// Each decoder writes n hard bits (one per byte) and the iterations run; the
/// check test runs on the posterior at the start of every iteration (iteration 0
/// tests the channel decisions). Returns 0 when every check is satisfied, -1 when
/// max_iterations ran first (or memory was short: then no iteration runs).
int ldpc_decode_ref_float(const ldpc_ref_dec* dec, uint8_t* bits, int* iterations, const float* llr,
                          int max_iterations);
/// Flooding schedule; channel values clamped to -15..+15, 8-bit saturating sums.
int ldpc_decode_ref_int(const ldpc_ref_dec* dec, uint8_t* bits, int* iterations, const int8_t* llr,
                        int max_iterations);
/// Layered schedule over layers of layer_rows rows, otherwise as ldpc_decode_ref_int.
int ldpc_decode_ref_layered_int(const ldpc_ref_dec* dec, uint8_t* bits, int* iterations, const int8_t* llr,
                                int max_iterations);
