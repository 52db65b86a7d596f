#include "fec/ldpc_code.h"

#include "fec/dvbs2fec_enc.h"

int ldpc_code_check(const ldpc_code* code)
{
    if (!code || !code->table)
        return -1;
    const int q = code->q, q2 = code->q2, q1 = q - q2;
    const int info_groups = code->groups - q;
    // 16-bit addresses reach 360 x 182 parity bits; 0xFFFF stays a row end.
    if (q < 1 || q > 182 || q1 < 1 || info_groups < 1)
        return -1;
    if (code->bch_code >= S2_BCH_CODE_COUNT)
        return -1;
    const s2_bch_code& bch = s2_bch_codes[code->bch_code];
    const long k = 360L * info_groups;
    if (k <= bch.parity_bits || k > (1L << bch.m) - 1)
        return -1;
    if (code->class_count < 1 || code->class_count > LDPC_MAX_DEGREE_CLASSES)
        return -1;

    // The rows the table must hold: one per information group, and in a
    // second-part code one more per first-part parity group (the last class).
    const int row_end = q2 > 0 ? 1 : 0;
    long rows = 0, entries = 0;
    for (int c = 0; c < code->class_count; ++c) {
        rows += code->classes[c].groups;
        entries += static_cast<long>(code->classes[c].groups) * (code->classes[c].degree + row_end);
    }
    const ldpc_degree_class& last = code->classes[code->class_count - 1];
    if (rows != info_groups + (q2 > 0 ? q1 : 0) || entries != code->table_len)
        return -1;
    if (q2 > 0 && last.groups != q1)
        return -1;

    const long parity_bits = 360L * q, first_part = 360L * q1;
    const uint16_t* x = code->table;
    for (int c = 0; c < code->class_count; ++c) {
        const bool parity_rows = q2 > 0 && c == code->class_count - 1;
        for (int g = 0; g < code->classes[c].groups; ++g) {
            for (int d = 0; d < code->classes[c].degree; ++d, ++x) {
                if (*x >= parity_bits)  // LDPC_ROW_END included
                    return -1;
                if (parity_rows && *x < first_part)
                    return -1;
            }
            if (row_end && *x++ != LDPC_ROW_END)
                return -1;
        }
    }
    return 0;
}
