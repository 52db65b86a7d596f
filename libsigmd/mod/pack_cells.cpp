#include "mod/pack_cells.h"

namespace {

// A byte's bits spread to the positions of plane 0 in 8 cells of B bits: bit 7 - t
// goes to bit B t from the top of a 96-bit word held as {first 64 bits, next 32}.
template <int B>
struct Spread {
    uint64_t hi[256];
    uint64_t lo[256];
    constexpr Spread() : hi(), lo()
    {
        for (int v = 0; v < 256; ++v)
            for (int t = 0; t < 8; ++t)
                if ((v >> (7 - t)) & 1) {
                    const int pos = B * t;  // from the top
                    if (pos < 64)
                        hi[v] |= uint64_t(1) << (63 - pos);
                    else
                        lo[v] |= uint64_t(1) << (127 - pos);
                }
    }
};

template <int B>
constexpr Spread<B> kPackCellsSpread{};

// Plane k lands k bits below plane 0: one lookup, shift and OR per plane.
template <int B>
void pack(uint8_t* out, const uint8_t* planes, int n)
{
    const Spread<B>& s = kPackCellsSpread<B>;
    for (int i = 0; i < n; ++i) {
        uint64_t hi = 0, lo = 0;
        for (int k = 0; k < B; ++k) {
            const uint8_t v = planes[k * n + i];
            hi |= s.hi[v] >> k;
            lo |= (s.lo[v] >> k) | (k ? s.hi[v] << (64 - k) : 0);
        }
        for (int j = 0; j < B && j < 8; ++j)
            out[j] = static_cast<uint8_t>(hi >> (56 - 8 * j));
        for (int j = 8; j < B; ++j)
            out[j] = static_cast<uint8_t>(lo >> (120 - 8 * j));
        out += B;
    }
}

}  // namespace

void pack_cells_bits(uint8_t* out, const uint8_t* planes, int b, int n)
{
    switch (b) {
    case 2:
        return pack<2>(out, planes, n);
    case 4:
        return pack<4>(out, planes, n);
    case 6:
        return pack<6>(out, planes, n);
    case 8:
        return pack<8>(out, planes, n);
    case 10:
        return pack<10>(out, planes, n);
    case 12:
        return pack<12>(out, planes, n);
    default:
        return;
    }
}
