// Whole-code-word drivers around the generated LDPC kernels, the way the DTMB and CMMB
// encoders call them. Shared by the tests and the benchmarks.
#pragma once

#include "fec/cmmb_ldpc_stages.h"
#include "fec/dtmb_ldpc_parity.h"

#include <cstdint>
#include <cstring>

namespace ldpc_drivers {

constexpr int kDtmbCirculant = 127;
constexpr int kDtmbCirculants = 59;

struct DtmbRate {
    const char* name;
    int k;  // information circulants; 59 - k parity circulants
    dtmb_ldpc_parity_fn kernel;
};

inline constexpr DtmbRate kDtmbRates[] = {
    {"r04", 24, dtmb_ldpc_parity_r04},
    {"r06", 36, dtmb_ldpc_parity_r06},
    {"r08", 48, dtmb_ldpc_parity_r08},
};

// Slots use the encoder's placement: read as a little-endian 128-bit number, position m
// of the circulant is bit 127 - m and bit 0 is the spare bit.
inline bool DtmbBit(const dtmb_ldpc_slot& slot, int m)
{
    const int b = 127 - m;
    return (slot.bytes[b / 8] >> (b % 8)) & 1;
}

inline void DtmbSetBit(dtmb_ldpc_slot& slot, int m, bool v)
{
    const int b = 127 - m;
    const auto mask = static_cast<uint8_t>(1u << (b % 8));
    slot.bytes[b / 8] = static_cast<uint8_t>(v ? slot.bytes[b / 8] | mask : slot.bytes[b / 8] & ~mask);
}

// One position towards later positions: every bit moves one place towards bit 1, bit 1
// wraps to bit 127 and the spare bit 0 is cleared.
inline void DtmbRotate(dtmb_ldpc_slot& out, const dtmb_ldpc_slot& in)
{
    uint64_t lo, hi;
    std::memcpy(&lo, in.bytes, 8);
    std::memcpy(&hi, in.bytes + 8, 8);
    const uint64_t wrap = (lo >> 1) & 1;
    const uint64_t nlo = ((lo >> 1) | (hi << 63)) & ~uint64_t{1};
    const uint64_t nhi = (hi >> 1) | (wrap << 63);
    std::memcpy(out.bytes, &nlo, 8);
    std::memcpy(out.bytes + 8, &nhi, 8);
}

inline void DtmbRotations(dtmb_ldpc_slot* rot, const dtmb_ldpc_slot& circulant)
{
    rot[0] = circulant;
    for (int s = 1; s < kDtmbCirculant; ++s)
        DtmbRotate(rot[s], rot[s - 1]);
}

// Parity circulants of k information circulants; rot is the caller's 127-slot table.
inline void DtmbEncode(const DtmbRate& rate, dtmb_ldpc_slot* parity, const dtmb_ldpc_slot* info,
                       dtmb_ldpc_slot* rot)
{
    std::memset(parity, 0, sizeof(dtmb_ldpc_slot) * (kDtmbCirculants - rate.k));
    for (int i = 0; i < rate.k; ++i) {
        DtmbRotations(rot, info[i]);
        rate.kernel(parity, rot, i);
    }
}

constexpr int kCmmbN = 9216;
constexpr int kCmmbHalf = 4608;  // where stage 2's output starts in the scratch area

struct CmmbRate {
    const char* name;
    int info;    // information bits; 9216 - info parity bits
    void (*stage1)(uint8_t*, const uint8_t*);
    void (*stage2)(uint8_t*, const uint8_t*);
    void (*stage3)(uint8_t*, const uint8_t*);
    const uint16_t* columns;
    int parity() const { return kCmmbN - info; }
};

inline constexpr CmmbRate kCmmbRates[] = {
    {"r12", 4608, cmmb_ldpc_r12_stage1, cmmb_ldpc_r12_stage2, cmmb_ldpc_r12_stage3, cmmb_ldpc_r12_columns},
    {"r34", 6912, cmmb_ldpc_r34_stage1, cmmb_ldpc_r34_stage2, cmmb_ldpc_r34_stage3, cmmb_ldpc_r34_columns},
};

// One code word, one bit per byte; scratch is 9216 bytes and need not be cleared.
inline void CmmbEncode(const CmmbRate& rate, uint8_t* codeword, const uint8_t* info, uint8_t* scratch)
{
    rate.stage1(scratch, info);
    rate.stage2(scratch + kCmmbHalf, scratch);
    rate.stage3(codeword, scratch + kCmmbHalf);
    const uint16_t* at = rate.columns + rate.parity();
    for (int i = 0; i < rate.info; ++i)
        codeword[at[i]] = info[i];
}

} // namespace ldpc_drivers
