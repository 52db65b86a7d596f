// Kernels of the S2-family layered LDPC decoder; not part of the public interface.
//
// Every 360-value vector (a column group, a message vector, a gathered row entry)
// lives in a slot of kSlot bytes: the 360 values, a copy of the first kCopy values
// behind them (so a rotated read never wraps), padding. Vector kernels process 368
// (16-lane) or 384 (32-lane) values of a slot; values past 360 carry no meaning.
#pragma once

#include <cstdint>

namespace sigmd_ldpc {

constexpr int kSlot = 416;
constexpr int kCopy = 32;
constexpr int kLanes = 360;
/// Most circulants a row of the decoder may hold.
constexpr int kMaxRowLen = 86;

/// One row of len circulants. Entry e reads its column group at columns +
/// offset[e] rotated by shift[e] (lane j takes position (j + shift) mod 360; the
/// group's copy region valid) and its messages from slot e of messages; the
/// updated column values go, in lane order, to slot e of out, the new messages
/// back to their slots.
using check_fn = void (*)(int8_t* out, int8_t* messages, int len, const int8_t* columns, const int32_t* offset,
                          const int32_t* shift);
/// dst[(j + shift) mod 360] = src[j]; rewrites src's copy region first and leaves
/// dst's valid.
using scatter_fn = void (*)(int8_t* dst, int8_t* src, int shift);
/// column = sat8(column + sat8(updated - saved)), then column's copy region.
using accumulate_fn = void (*)(int8_t* column, const int8_t* updated, const int8_t* saved);
/// Clamps the values of a slot to -15..+15 in place.
using clamp_fn = void (*)(int8_t* slot);
/// 360 sign bits of a slot into 45 bytes, most significant bit first (1 = negative).
using hard_fn = void (*)(uint8_t* out, const int8_t* slot);

struct kernel_set {
    const char* name;
    check_fn check[kMaxRowLen + 1];  // by row length
    scatter_fn scatter;
    accumulate_fn accumulate;
    clamp_fn clamp;
    hard_fn hard;
};

/// Corrected-minimum table, c(d) for d = 0..15 (and 0 beyond).
constexpr int8_t kCorrection[16] = {2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

/// The check operation on one lane: in[e] and msg[e] at stride apart; writes the
/// new column values to in and the new messages to msg.
void check_lane(int8_t* in, int8_t* msg, int len, int stride);

void kernels_portable(kernel_set* k);
#if defined(__x86_64__) || defined(__i386__)
void kernels_sse2(kernel_set* k);
void kernels_ssse3(kernel_set* k);
void kernels_avx2(kernel_set* k);
#endif

}  // namespace sigmd_ldpc
