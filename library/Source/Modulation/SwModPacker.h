// IQ sample formats of the modulator ports fed by host modulation: quantisation of the
// library's 16-bit components and packing into the device's blocks.
#pragma once

#include <cstdint>
#include <memory>

#include "KvapiResult.h"

namespace Kvapi {

/// One row of the format table (codes 0..12).
struct SwModFormat
{
    int32_t m_Bits = 0;          ///< bits per component
    int32_t m_BlockBytes = 0;
    int32_t m_BlockSamples = 0;
    int32_t m_HeaderBytes = 0;
};

/// The table by code; the card's unpacker reads the same blocks (the simulator's too).
inline constexpr SwModFormat kSwModFormats[13] = {
    {16, 4, 1, 0},       {16, 8176, 2040, 16}, {14, 8192, 2336, 16}, {12, 8176, 2720, 16},
    {12, 16384, 5460, 4}, {10, 8176, 3264, 16}, {10, 8192, 3276, 2},  {8, 8192, 4088, 16},
    {16, 8176, 2040, 16}, {14, 8192, 2336, 16}, {12, 8176, 2720, 16}, {10, 8176, 3264, 16},
    {8, 8192, 4088, 16},
};

class SwModPacker
{
public:
    static constexpr uint32_t kSyncWord = 0x789A8765;
    static constexpr uint16_t kSyncWord16 = 0x789B;
    static constexpr int kNumFormats = 13;

    SwModPacker();
    SwModPacker(const SwModPacker&) = delete;
    SwModPacker& operator=(const SwModPacker&) = delete;

    /// False for codes outside 0..12.
    static bool FormatOf(int code, SwModFormat& format);
    /// Fills the table of 65536 entries for the format; KVAPI_E_INTERNAL above 12.
    static KVAPI_RESULT BuildQuantTable(uint16_t* table, int code);

    /// Builds the table of the format into this packer.
    KVAPI_RESULT Prepare(int code);
    /// Packs count samples (16-bit I, 16-bit Q pairs) into dst: the header, then the
    /// payload. KVAPI_E_INVALID_ARG for format 0, codes above 12 or a count the format
    /// cannot pack.
    KVAPI_RESULT PackIqBlock(const int16_t* samples, uint8_t* dst, int count, int code, bool timed,
                             uint32_t emissionNs) const;
    const uint16_t* QuantTable() const { return m_Quant.get(); }

private:
    std::unique_ptr<uint16_t[]> m_Quant;
};

} // namespace Kvapi
