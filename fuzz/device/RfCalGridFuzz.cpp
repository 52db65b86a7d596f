// RF calibration grids are VPD items: the fuzzer's bytes go to both grid readers. What a
// reader accepts writes back to the same header (the level grid to the very same bytes),
// and the lookups on it stay inside its rows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Device/Hal/RfCalGrid.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

constexpr size_t kHeader = 20;

int16_t WordAt(const uint8_t* data, size_t size, size_t at)
{
    return at + 2 <= size ? int16_t(uint16_t(data[at] << 8 | data[at + 1])) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input, so a read past its end is an error of the reader.
    const std::vector<uint8_t> item(data, data + size);
    // Lookup arguments: points of the axes and values in between.
    const int16_t lookups[] = {WordAt(data, size, 6),  WordAt(data, size, 8),
                               WordAt(data, size, 10), WordAt(data, size, 14),
                               WordAt(data, size, 16), int16_t(WordAt(data, size, 10) + 1)};

    RfCalGrid grid;
    const KVAPI_RESULT r = grid.Parse(item.data(), item.size());
    FuzzCheck(r == KVAPI_OK || r == KVAPI_E_EEPROM_FORMAT);
    if (r == KVAPI_OK) {
        size_t points = 0;
        for (const auto& [key, row] : grid.Rows())
            points += row.size();
        FuzzCheck(points == size_t(grid.PointsSet()));
        std::vector<uint8_t> back;
        grid.Serialize(back);
        FuzzCheck(back.size() == kHeader + 2 * points && back.size() <= size);
        FuzzCheck(std::memcmp(back.data(), data, kHeader) == 0);
        for (const int16_t frequency : lookups)
            for (const int16_t key : lookups) {
                int16_t out = 0;
                grid.Interpolate(frequency, key, out);
                grid.GetPoint(frequency, key, out);
                grid.FindKey(frequency, key, key, out);
            }
    }

    RfCalLevelGrid level;
    const KVAPI_RESULT l = level.Parse(item.data(), item.size());
    FuzzCheck(l == KVAPI_OK || l == KVAPI_E_EEPROM_FORMAT);
    if (l == KVAPI_OK) {
        std::vector<uint8_t> back;
        level.Serialize(back);
        FuzzCheck(back == item);
        for (const int16_t frequency : lookups)
            for (const int16_t value : lookups) {
                int16_t out = 0;
                level.CorrectLevel(frequency, value, out);
            }
    }
    return 0;
}
