// The data randomiser of the ATSC systems: the bytes of a 16-bit generator, added to
// the data.
#pragma once

#include <cstdint>

/// n bytes of the data randomiser from its field-start state.
void vsb_randomizer_table(uint8_t* buffer, int n);
