// Fills of ANC words: every word from the cursor up to end gets the value; the cursor is
// left at end. The forms differ only in block size.
#pragma once

#include <cstdint>

namespace Kvapi {

void FillAncWords(uint16_t*& cursor, const uint16_t* end, uint16_t value);
/// Needs AVX.
void FillAncWordsAvx(uint16_t*& cursor, const uint16_t* end, uint16_t value);

} // namespace Kvapi
