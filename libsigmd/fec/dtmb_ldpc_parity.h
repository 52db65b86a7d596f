// DTMB LDPC parity kernels, generated from the standard's generator matrices.
#pragma once

#include <cstdint>

/// One 127-bit circulant in a 16-byte slot. The kernels only load, XOR and store whole
/// slots, so any fixed placement of the 127 positions serves as long as the parity lanes
/// and the rotation table share it; the 128th (spare) bit must be 0.
struct alignas(16) dtmb_ldpc_slot {
    uint8_t bytes[16];
};

/// Adds the contribution of information circulant `info_idx` to the parity lanes: for
/// every parity circulant j, lane j ^= XOR of rot[s] over the ones s of the first row of
/// the generator circulant G(info_idx, j).
///
/// `parity`: the c parity lanes (35, 23, 11 for rates 0.4, 0.6, 0.8), read and written.
/// `rot`: 127 slots, rot[s] = the information circulant rotated s positions towards later
/// positions; only read. Both 16-byte aligned. `info_idx`: 0..k-1 (k = 24, 36, 48), not
/// checked. Straight-line code after one indexed jump; no state, re-entrant.
void dtmb_ldpc_parity_r04(dtmb_ldpc_slot* parity, const dtmb_ldpc_slot* rot, int32_t info_idx);
void dtmb_ldpc_parity_r06(dtmb_ldpc_slot* parity, const dtmb_ldpc_slot* rot, int32_t info_idx);
void dtmb_ldpc_parity_r08(dtmb_ldpc_slot* parity, const dtmb_ldpc_slot* rot, int32_t info_idx);

/// The kernels' common form, for a caller's table indexed by code rate.
using dtmb_ldpc_parity_fn = void (*)(dtmb_ldpc_slot* parity, const dtmb_ldpc_slot* rot, int32_t info_idx);
