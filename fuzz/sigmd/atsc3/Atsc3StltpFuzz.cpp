// Sequences of tunnel packets through the ATSC 3.0 studio-to-transmitter input: the
// first byte chooses the options (bit 0 parse only, bit 1 two outputs, bit 2 no
// buffer window), then each packet is a length byte pair and that many bytes (the last
// one takes what is left). Every error text must fit its 127 characters; the instance
// must take every packet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "atsc3/atsc3_stltp.h"
#include "core/sigmd_assert.h"

namespace {

void atsc3_fuzz_stltp_error(void*, const char* text) { sigmd_assert(text && std::strlen(text) <= 127); }

void atsc3_fuzz_stltp_out(void*, const void* data, int length, const void*)
{
    sigmd_assert(data && length > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    atsc3_stltp_params p;
    sigmd_mod_default_params(&atsc3_stltp_modulator, &p);
    p.parse_only = data[0] & 1;
    p.nb_outputs = (data[0] & 2) ? 2 : 1;
    p.buffer_window = (data[0] & 4) ? 0 : 2;
    p.h.write_cb = atsc3_fuzz_stltp_out;
    p.error_report = atsc3_fuzz_stltp_error;
    const sigmd_mod_class* cls = &atsc3_stltp_modulator;
    void* s = cls->open(&p);
    if (!s)
        return 0;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (n > size - at)
            n = size - at;
        sigmd_assert(cls->write(s, 0, data + at, static_cast<int>(n)) == static_cast<int>(n));
        at += n;
    }
    cls->close(s);
    return 0;
}
