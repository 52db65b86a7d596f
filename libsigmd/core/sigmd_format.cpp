/*
 * Maps a format code to its bit width through a bounds-checked table.
 */
#include "core/sigmd_format.h"

int sigmd_format_bits(int format)
{
    static const int bits[12] = {0, 32, 64, 8, 4, 2, 4, 8, 8, 8, 16, 32};
    return format >= 0 && format < 12 ? bits[format] : 0;
}
