/*
 * Builds sparse parity-check matrices row by row, flattens them into a compact decoder and runs
 * three reference LDPC decoders on it: float and integer ones that update all rows from one
 * snapshot, and a layered integer one that updates the posterior layer by layer. A matrix is
 * initialised, filled, and passed to ldpc_ref_create, which copies what it needs, so the matrix
 * can be freed afterwards. Each decoder loops over hard decision, syndrome test and message update
 * until the syndrome is zero or the iteration limit is reached. Decoding only reads the decoder
 * record and keeps its work arrays per call; the one shared table is built once.
 */
#include "fec/ldpc_dec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/owned.h"
#include "core/utils.h"

// ---------------------------------------------------------------------------
// Matrix builder

int ldpc_matrix_init(ldpc_matrix* m, int rows, int cols)
{
    *m = ldpc_matrix{0, 0, nullptr, nullptr};
    if (rows < 0 || cols < 0)
        return -1;
    // With zero rows one slot is still requested, so a null pointer can only mean that the
    // allocation failed.
    const size_t n = rows > 0 ? static_cast<size_t>(rows) : 1;
    m->row = static_cast<int32_t**>(sigmd_mallocz(n * sizeof(int32_t*)));
    m->row_len = static_cast<int32_t*>(sigmd_mallocz(n * sizeof(int32_t)));
    if (!m->row || !m->row_len) {
        ldpc_matrix_free(m);
        return -1;
    }
    // The sizes are set only after both allocations succeeded; until then rows is 0, so the
    // cleanup above walks no row pointers.
    m->rows = rows;
    m->cols = cols;
    return 0;
}

// Adds a one at (row, col). Adding an existing entry succeeds and changes nothing, so a row never
// holds a column twice; a duplicate would cancel itself in the syndrome's XOR. Entries keep
// insertion order, which later fixes the order of edges in the decoder. Returns -1 for a position
// outside the matrix or when memory is short.
int ldpc_matrix_add(ldpc_matrix* m, int row, int col)
{
    if (row < 0 || row >= m->rows || col < 0 || col >= m->cols)
        return -1;
    int32_t* r = m->row[row];
    const int len = m->row_len[row];
    for (int i = 0; i < len; ++i)
        if (r[i] == col)
            return 0;
    // The capacity is implied by the length: 4, then the next power of two.
    const bool full = len == 0 || (len >= 4 && (len & (len - 1)) == 0);
    // Growth happens exactly when the array is full: length 0 allocates 4, length 4 moves to 8,
    // lengths 5 to 7 just append, length 8 moves to 16. No capacity field exists, so any other
    // code that changes row_len must keep to this rule.
    if (full) {
        const size_t cap = len ? 2 * static_cast<size_t>(len) : 4;
        auto* grown = static_cast<int32_t*>(sigmd_malloc(cap * sizeof(int32_t)));
        // The old array is still in place here, so a failed growth leaves the row intact.
        if (!grown)
            return -1;
        if (len)
            std::memcpy(grown, r, len * sizeof(int32_t));
        sigmd_free(r);
        m->row[row] = r = grown;
    }
    r[len] = col;
    m->row_len[row] = len + 1;
    return 0;
}

void ldpc_matrix_free(ldpc_matrix* m)
{
    if (m->row)
        for (int i = 0; i < m->rows; ++i)
            sigmd_free(m->row[i]);
    sigmd_free(m->row);
    sigmd_free(m->row_len);
    *m = ldpc_matrix{0, 0, nullptr, nullptr};
}

// Lists for every column of src the rows that hold it. Source rows are visited in ascending order,
// so each row of dst comes out sorted. dst must not be src, because it is initialised before src
// is read, and without being freed first; on failure it is left empty.
int ldpc_matrix_transpose(ldpc_matrix* dst, const ldpc_matrix* src)
{
    if (ldpc_matrix_init(dst, src->cols, src->rows) < 0)
        return -1;
    for (int r = 0; r < src->rows; ++r) {
        for (int i = 0; i < src->row_len[r]; ++i) {
            if (ldpc_matrix_add(dst, src->row[r][i], r) < 0) {
                ldpc_matrix_free(dst);
                return -1;
            }
        }
    }
    return 0;
}

void ldpc_matrix_dump(const ldpc_matrix* m)
{
    for (int r = 0; r < m->rows; ++r) {
        std::printf("%5d: [%2d]", r, m->row_len[r]);
        for (int i = 0; i < m->row_len[r]; ++i)
            std::printf(" %5d", m->row[r][i]);
        std::printf("\n");
    }
}

// ---------------------------------------------------------------------------
// Compact decoder

ldpc_ref_dec* ldpc_ref_create(const ldpc_matrix* m)
{
    // There must be at least one information bit, so square or tall matrices are refused.
    if (m->cols <= m->rows)
        return nullptr;
    long entries = 0;
    for (int r = 0; r < m->rows; ++r) {
        // The row functions and decoders use stack arrays of MAX_ROW_LEN values; this test is what
        // keeps their indexes in bounds.
        if (m->row_len[r] >= MAX_ROW_LEN)
            return nullptr;
        entries += m->row_len[r];
    }
    // The owner frees a half-built decoder on every early return below. The record is zeroed
    // first, so arrays not yet allocated are null when ldpc_ref_free sees them.
    sigmd::COwned<ldpc_ref_dec, &ldpc_ref_free> d{static_cast<ldpc_ref_dec*>(sigmd_mallocz(sizeof(ldpc_ref_dec)))};
    if (!d)
        return nullptr;
    d->n = m->cols;
    d->K = m->cols - m->rows;
    d->rows = m->rows;
    d->entries = static_cast<int32_t>(entries);
    // One row per layer is the starting value; only the layered decoder reads this field.
    d->layer_rows = 1;
    // The extra element gives row_start room for its end marker and keeps the other two requests
    // from being empty.
    d->row_len = static_cast<int32_t*>(sigmd_malloc((m->rows + 1) * sizeof(int32_t)));
    d->row_start = static_cast<int32_t*>(sigmd_malloc((m->rows + 1) * sizeof(int32_t)));
    d->cols = static_cast<int32_t*>(sigmd_malloc((entries + 1) * sizeof(int32_t)));
    if (!d->row_len || !d->row_start || !d->cols)
        return nullptr;
    int32_t at = 0;
    for (int r = 0; r < m->rows; ++r) {
        d->row_len[r] = m->row_len[r];
        d->row_start[r] = at;
        for (int i = 0; i < m->row_len[r]; ++i)
            d->cols[at++] = m->row[r][i];
    }
    // Closing entry: row r occupies row_start[r] up to row_start[r + 1] in cols, and the message
    // arrays of the decoders use the same positions.
    d->row_start[m->rows] = at;
    const float delta = 0.3832258f;
    // Correction c(d) = ln(1 + e^(-d delta)) / delta, rounded, with delta the size of one integer
    // step. For d = 0 it is 0.693 / 0.383 = 1.81, so 2; d = 1 to 4 give 1, and from d = 5 (0.36)
    // on 0, which agrees with kCorrection of the vector kernels. The index reaches 128 because a
    // magnitude of 128 can meet a running value of 0.
    for (int i = 0; i <= 128; ++i)
        d->correction[i] = static_cast<uint8_t>(std::nearbyint(std::log1p(std::exp(-i * delta)) / delta));
    return d.release();
}

void ldpc_ref_free(ldpc_ref_dec* dec)
{
    if (!dec)
        return;
    sigmd_free(dec->row_len);
    sigmd_free(dec->row_start);
    sigmd_free(dec->cols);
    sigmd_free(dec);
}

// Counts the rows whose parity is odd; 0 means the bits form a codeword. bits holds one bit per
// byte, in column order.
int ldpc_ref_syndrome(const ldpc_ref_dec* dec, const uint8_t* bits)
{
    int unsatisfied = 0;
    for (int r = 0; r < dec->rows; ++r) {
        int parity = 0;
        const int32_t* c = dec->cols + dec->row_start[r];
        for (int i = 0; i < dec->row_len[r]; ++i)
            parity ^= bits[c[i]];
        unsatisfied += parity & 1;
    }
    return unsatisfied;
}

namespace {

// A negative value means bit 1; zero decides for 0.
template <class T>
void hard_decide(uint8_t* bits, const T* values, int n)
{
    for (int i = 0; i < n; ++i)
        bits[i] = values[i] < 0 ? 1 : 0;
}

inline int ldpc_dec_sat8(int v)
{
    return std::clamp(v, -128, 127);
}

// ---------------------------------------------------------------------------
// Float decoder

// T[u] = ln(1 + e^(-u 12 / 255)); built once for the process.
float g_log_table[257];
// Guards the table so that decoders starting in several threads build it once and none reads it
// half filled.
std::once_flag g_log_table_once;

void build_log_table()
{
    for (int u = 0; u <= 256; ++u)
        g_log_table[u] = static_cast<float>(std::log1p(std::exp(-u * 12.0 / 255.0)));
}

// ln(1 + e^-x) by linear interpolation of the table; 0 from x = 12 on.
inline float log_term(float x)
{
    // Written as a negation so that a NaN also returns here instead of being converted to an
    // index. Below 12 the position is at most 255, so u + 1 stays within the 257 entries.
    if (!(x < 12.0f))
        return 0.0f;
    const float pos = x * (255.0f / 12.0f);
    const int u = static_cast<int>(pos);
    return g_log_table[u] + (pos - static_cast<float>(u)) * (g_log_table[u + 1] - g_log_table[u]);
}

inline float box_plus(float a, float b)
{
    const float ma = std::fabs(a), mb = std::fabs(b);
    const float mag = std::min(ma, mb) - log_term(std::fabs(ma - mb)) + log_term(ma + mb);
    return ((a < 0) != (b < 0)) ? -mag : mag;
}

// New check-to-variable messages of one row from its variable-to-check values.
void check_row_float(const float* v, float* m, int len)
{
    // A message combines all the other entries of its row; a lone entry has none, so it gets 0,
    // meaning no information.
    if (len < 2) {
        if (len == 1)
            m[0] = 0.0f;
        return;
    }
    // fwd[e] combines entries 0..e and bwd[e] entries e..len-1, so joining fwd[e - 1] with bwd[e +
    // 1] leaves out exactly entry e, without a separate pass over the row for each message.
    float fwd[MAX_ROW_LEN], bwd[MAX_ROW_LEN];
    fwd[0] = v[0];
    for (int e = 1; e < len; ++e)
        fwd[e] = box_plus(fwd[e - 1], v[e]);
    bwd[len - 1] = v[len - 1];
    for (int e = len - 2; e >= 0; --e)
        bwd[e] = box_plus(v[e], bwd[e + 1]);
    m[0] = bwd[1];
    m[len - 1] = fwd[len - 2];
    for (int e = 1; e < len - 1; ++e)
        m[e] = box_plus(fwd[e - 1], bwd[e + 1]);
}

// ---------------------------------------------------------------------------
// Integer check operation: corrected minimum on magnitudes, forward prefix and
// backward suffix; the magnitudes that start either recursion are capped at 31.

struct IntCheck {
    // Borrowed table of the decoder record, with valid indexes 0..128.
    const uint8_t* c;

    // Integer counterpart of box_plus without the term for the sum. 10 and 12 give 10 - c[2] = 9;
    // 1 and 1 would give 1 - 2, so the result is held at 0 to remain a magnitude. It never exceeds
    // the smaller input.
    int plus(int a, int b) const { return std::max(0, std::min(a, b) - c[std::abs(a - b)]); }

    // Worked example for v = 5, -7, 20: the sign parity is negative and the prefixes are 5 and 5 -
    // c[2] = 4, so m[2] = -4. The suffix starts at 20, giving m[1] = +5, then becomes 7, giving
    // m[0] = -7. As both recursions start at 31 or less and never grow, every message lies in
    // -31..31 and fits an int8_t.
    void row(const int* v, int* m, int len) const
    {
        if (len < 2) {
            if (len == 1)
                m[0] = 0;
            return;
        }
        int negative = 0;
        for (int e = 0; e < len; ++e)
            negative ^= v[e] < 0;
        // XOR with the entry's own sign takes it out of the row's parity, leaving the sign product
        // of the other entries.
        auto sign = [&](int mag, int e) { return (negative ^ (v[e] < 0)) ? -mag : mag; };
        int prefix[MAX_ROW_LEN];
        prefix[0] = std::min(std::abs(v[0]), 31);
        for (int e = 1; e <= len - 2; ++e)
            prefix[e] = plus(prefix[e - 1], std::abs(v[e]));
        m[len - 1] = sign(prefix[len - 2], len - 1);
        int suffix = std::min(std::abs(v[len - 1]), 31);
        for (int e = len - 2; e >= 1; --e) {
            // The message must be formed before the suffix takes in entry e, otherwise the entry
            // would feed back into its own message.
            m[e] = sign(plus(prefix[e - 1], suffix), e);
            suffix = plus(suffix, std::abs(v[e]));
        }
        m[0] = sign(suffix, 0);
    }
};

// Zeroed work array, released when the decoder returns. The extra byte avoids an empty request
// when n is 0, and copying is disabled because two owners would free the same block. Callers must
// test p before use.
template <class T>
struct Buffer {
    explicit Buffer(size_t n) : p(static_cast<T*>(sigmd_mallocz(n * sizeof(T) + 1))) {}
    ~Buffer() { sigmd_free(p); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    T* p;
};

// The common end of a decoder that could not get its work arrays.
template <class T>
int out_of_memory(const ldpc_ref_dec* dec, uint8_t* bits, int* iterations, const T* llr)
{
    // The caller still gets defined output: the hard decisions of the channel values.
    hard_decide(bits, llr, dec->n);
    *iterations = 0;
    return -1;
}

} // namespace

// Flooding schedule: all rows read the posterior of the previous iteration, and their new messages
// are summed onto the channel values in a second array. Returns 0 with a codeword in bits, or -1
// with the last hard decisions when the limit is reached or memory is short.
int ldpc_decode_ref_float(const ldpc_ref_dec* dec, uint8_t* bits, int* iterations, const float* llr,
                          int max_iterations)
{
    std::call_once(g_log_table_once, build_log_table);
    Buffer<float> post(dec->n), next(dec->n), msg(dec->entries);
    if (!post.p || !next.p || !msg.p)
        return out_of_memory(dec, bits, iterations, llr);
    std::memcpy(post.p, llr, dec->n * sizeof(float));
    for (int it = 0;; ++it) {
        hard_decide(bits, post.p, dec->n);
        *iterations = it;
        // The test comes before the update, so an input that is already a codeword returns 0 with
        // 0 iterations, and a limit of 0 only checks the channel decisions.
        if (ldpc_ref_syndrome(dec, bits) == 0)
            return 0;
        if (it >= max_iterations)
            return -1;
        std::memcpy(next.p, llr, dec->n * sizeof(float));
        for (int r = 0; r < dec->rows; ++r) {
            const int len = dec->row_len[r];
            const int32_t* c = dec->cols + dec->row_start[r];
            float* m = msg.p + dec->row_start[r];
            float v[MAX_ROW_LEN];
            // Subtracting the row's own previous message keeps it from confirming itself. The
            // messages start at zero, so the first pass uses the plain channel values.
            for (int e = 0; e < len; ++e)
                v[e] = post.p[c[e]] - m[e];
            check_row_float(v, m, len);
            for (int e = 0; e < len; ++e)
                next.p[c[e]] += m[e];
        }
        std::swap(post.p, next.p);
    }
}

int ldpc_decode_ref_int(const ldpc_ref_dec* dec, uint8_t* bits, int* iterations, const int8_t* llr,
                        int max_iterations)
{
    Buffer<int8_t> channel(dec->n), post(dec->n), next(dec->n), msg(dec->entries);
    if (!channel.p || !post.p || !next.p || !msg.p)
        return out_of_memory(dec, bits, iterations, llr);
    // Channel values are limited to -15..15, the range of the vector kernels' clamp, which leaves
    // headroom in 8 bits for the messages added later.
    for (int i = 0; i < dec->n; ++i)
        channel.p[i] = static_cast<int8_t>(std::clamp<int>(llr[i], -15, 15));
    std::memcpy(post.p, channel.p, dec->n);
    const IntCheck check{dec->correction};
    for (int it = 0;; ++it) {
        hard_decide(bits, post.p, dec->n);
        *iterations = it;
        if (ldpc_ref_syndrome(dec, bits) == 0)
            return 0;
        if (it >= max_iterations)
            return -1;
        std::memcpy(next.p, channel.p, dec->n);
        for (int r = 0; r < dec->rows; ++r) {
            const int len = dec->row_len[r];
            const int32_t* c = dec->cols + dec->row_start[r];
            int8_t* m = msg.p + dec->row_start[r];
            int v[MAX_ROW_LEN], mn[MAX_ROW_LEN];
            for (int e = 0; e < len; ++e)
                v[e] = ldpc_dec_sat8(post.p[c[e]] - m[e]);
            check.row(v, mn, len);
            for (int e = 0; e < len; ++e) {
                m[e] = static_cast<int8_t>(mn[e]);
                // Saturation after each addition makes the row order matter: from 120, adding 20
                // and then -20 gives 107, while the reverse order gives 120.
                next.p[c[e]] = static_cast<int8_t>(ldpc_dec_sat8(next.p[c[e]] + mn[e]));
            }
        }
        std::swap(post.p, next.p);
    }
}

// Layered schedule: the posterior is updated in place after each layer, so later layers of the
// same iteration already use the new values. Return values and iteration count follow the other
// decoders.
int ldpc_decode_ref_layered_int(const ldpc_ref_dec* dec, uint8_t* bits, int* iterations, const int8_t* llr,
                                int max_iterations)
{
    Buffer<int8_t> post(dec->n), saved(dec->n), msg(dec->entries), updated(dec->entries);
    Buffer<int32_t> stamp(dec->n);
    if (!post.p || !saved.p || !msg.p || !updated.p || !stamp.p)
        return out_of_memory(dec, bits, iterations, llr);
    for (int i = 0; i < dec->n; ++i) {
        post.p[i] = static_cast<int8_t>(std::clamp<int>(llr[i], -15, 15));
        // Layer numbers start at 0, so -1 marks a column that no layer has written yet.
        stamp.p[i] = -1;
    }
    const IntCheck check{dec->correction};
    // A step of 0 would never leave the row loop, so smaller values count as 1.
    const int layer_rows = std::max(dec->layer_rows, 1);
    int layer_id = 0;
    for (int it = 0;; ++it) {
        hard_decide(bits, post.p, dec->n);
        *iterations = it;
        if (ldpc_ref_syndrome(dec, bits) == 0)
            return 0;
        if (it >= max_iterations)
            return -1;
        // layer_id keeps counting across iterations; restarting it would make stamps of the
        // previous iteration look current. The last layer may be shorter than the others.
        for (int first = 0; first < dec->rows; first += layer_rows, ++layer_id) {
            const int last = std::min(first + layer_rows, dec->rows);
            // Every row of the layer reads the posterior as the layer found it.
            int longest = 0;
            for (int r = first; r < last; ++r) {
                const int len = dec->row_len[r];
                const int32_t* c = dec->cols + dec->row_start[r];
                int8_t* m = msg.p + dec->row_start[r];
                int8_t* u = updated.p + dec->row_start[r];
                int v[MAX_ROW_LEN], mn[MAX_ROW_LEN];
                for (int e = 0; e < len; ++e)
                    v[e] = ldpc_dec_sat8(post.p[c[e]] - m[e]);
                check.row(v, mn, len);
                for (int e = 0; e < len; ++e) {
                    m[e] = static_cast<int8_t>(mn[e]);
                    u[e] = static_cast<int8_t>(ldpc_dec_sat8(v[e] + mn[e]));
                }
                longest = std::max(longest, len);
            }
            // Write back entry by entry: the first update of a column replaces
            // it, each further one adds its change against the layer's start.
            for (int e = 0; e < longest; ++e) {
                // Entry position is the outer loop, so with saturation both the row that replaces
                // a column and the order of additions depend on how the entries are arranged
                // within the rows.
                for (int r = first; r < last; ++r) {
                    if (e >= dec->row_len[r])
                        continue;
                    const int col = dec->cols[dec->row_start[r] + e];
                    const int8_t u = updated.p[dec->row_start[r] + e];
                    if (stamp.p[col] != layer_id) {
                        stamp.p[col] = layer_id;
                        saved.p[col] = post.p[col];
                        post.p[col] = u;
                    } else {
                        // Same formula as accumulate_fn. With a column at 10 and two rows updating
                        // it to 14 and 7, the first write gives 14 and the second adds 7 - 10,
                        // giving 11, so both changes of +4 and -3 count.
                        post.p[col] = static_cast<int8_t>(ldpc_dec_sat8(post.p[col] + ldpc_dec_sat8(u - saved.p[col])));
                    }
                }
            }
        }
    }
}
