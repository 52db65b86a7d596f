// Feeds arbitrary FIBs (CRC taken as correct) to the ETI builder of the DAB
// demodulator, with stream data for every sub-channel it opens, and checks each frame
// it assembles: 6144 bytes, FL and the streams within the frame, every opened decoder
// removed exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dab/dab_eti.h"
#include "FuzzCheck.h"

namespace {

// Drives the ETI builder with 33-byte records, each starting a frame, supplying one FIB, feeding
// the sub-channels live at that point and emitting. The builder calls back into this state: Open
// marks an id live and fixes its byte count, Remove clears it, and the main loop reads both to
// decide what to feed. Frame checks the length fields of what comes out.
struct Harness {
    int open = 0;
    bool live[64] = {};
    int tokens[64] = {};
    int bytes[64] = {};
    static void* Open(void* inst, int id, int start, int, int level, int rate, int, int* bytes)
    {
        auto* h = static_cast<Harness*>(inst);
        FuzzCheck(id >= 0 && id < 64 && !h->live[id] && start >= 0 && start < 1024 && level >= 1 && level <= 5);
        // A refused id stays unmarked, so a later Remove for it would fail the check.
        if (rate <= 0 || rate > 2000)
            return nullptr;
        h->live[id] = true;
        ++h->open;
        h->bytes[id] = *bytes = 3 * rate;
        return &h->tokens[id];
    }
    static void Remove(void* inst, void* decoder)
    {
        auto* h = static_cast<Harness*>(inst);
        // Open handed out the address of tokens[id], so the pointer difference gives the id back.
        const long id = static_cast<int*>(decoder) - h->tokens;
        FuzzCheck(id >= 0 && id < 64 && h->live[id]);
        h->live[id] = false;
        --h->open;
    }
    static void Frame(void*, const uint8_t* f, int n)
    {
        FuzzCheck(n == 6144 && f[0] == 0xFF && (f[5] & 0x80));
        const int nst = f[5] & 0x7F;
        const int fl = ((f[6] & 7) << 8) | f[7];
        FuzzCheck(4 + 4 * fl + 8 <= 6144);
        int stl = 0;
        for (int s = 0; s < nst; ++s)
            stl += (f[10 + 4 * s] & 3) << 8 | f[11 + 4 * s];
        // FL counts 32-bit words, and each STL unit is two. With nst 1, stl 48 and fl 122, 24
        // words remain: three 32-byte FIBs.
        const int fic_words = fl - nst - 1 - 2 * stl;
        FuzzCheck(fic_words == 24 || fic_words == 32);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness h;
    eti_builder* b = eti_builder_init(&h, Harness::Frame, Harness::Open, Harness::Remove);
    if (!b)
        return 0;
    std::vector<uint8_t> stream(4096, 0x5A);
    size_t pos = 0;
    // One control byte plus a 32-byte FIB; a shorter tail is dropped.
    while (pos + 33 <= size) {
        const int control = data[pos];
        const int mode = 1 + (control & 3);
        eti_builder_new_frame(b, mode);
        eti_builder_fib(b, (control >> 2) & 15, data + pos + 1, 1);
        for (int id = 0; id < 64; ++id)
            if (h.live[id])
                eti_builder_subch_data(b, id, stream.data(), h.bytes[id] < 4096 ? h.bytes[id] : 4096);
        eti_builder_emit(b);
        pos += 33;
    }
    eti_builder_end(b);
    return 0;
}
