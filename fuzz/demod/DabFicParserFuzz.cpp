// 30-byte FIBs of any content into the FIC parser, with a FIB index cycling 0..2 so the
// ageing passes run too; the database is read back after every FIB.
#include <cstddef>
#include <cstdint>

#include "Demod/DabFicParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Kvapi::DabFicParser parser;
    Kvapi::DabFicParser::EnsembleInfo info;
    int index = 0;
    for (size_t at = 0; at + 30 <= size; at += 30) {
        parser.ParseFib(data + at, 0, index);
        index = (index + 1) % 3;
        parser.GetInfo(info);
    }
    return 0;
}
