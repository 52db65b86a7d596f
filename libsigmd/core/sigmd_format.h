// The library's sample and data format codes.
#pragma once

enum {
    SIGMD_FMT_CS16 = 1,    // complex int16, I then Q
    SIGMD_FMT_CF32 = 2,    // complex float
    SIGMD_FMT_SYMBOL = 3,  // one constellation symbol per byte: I index low nibble, Q high
    SIGMD_FMT_SYM4_ATSC = 4,
    SIGMD_FMT_SYM2 = 5,
    SIGMD_FMT_SYM4 = 6,
    SIGMD_FMT_BYTES = 7,
    SIGMD_FMT_TS188 = 8,
    SIGMD_FMT_TS204 = 9,
    SIGMD_FMT_RS16 = 10,  // real int16
    SIGMD_FMT_RF32 = 11,  // real float
};

/// Bits per unit of a format code; 0 for a code that is not a format.
int sigmd_format_bits(int format);
