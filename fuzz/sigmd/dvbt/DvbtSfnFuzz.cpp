// Megaframe initialisation packets of the DVB-T modulator's single-frequency mode from
// arbitrary bytes: the first byte picks the transmission parameters the packets must
// announce, then each 188 bytes are one input packet, a megaframe boundary passed
// after every ten. Checks that the position stays within the megaframe, that no skip
// count goes negative and that the time stays within its second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dvbt/dvbt_mod.h"
#include "dvbt/dvbt_sfn.h"
#include "FuzzCheck.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    dvbt_mod_params p{};
    sigmd_mod_default_params(&dvbt_modulator, &p);
    p.constellation = data[0] % 3;
    p.code_rate_hp = data[0] / 3 % 5;
    p.guard_interval = data[0] / 15 % 4;
    p.bandwidth = 5 + data[0] / 60 % 4;
    ++data;
    --size;
    dvbt_sfn s;
    sigmd_output_timing timing{};
    dvbt_sfn_init(&s, &timing, &p);
    FuzzCheck(s.megaframe > 0);
    int packets = 0;
    for (size_t at = 0; at + 188 <= size; at += 188) {
        dvbt_sfn_filter(&s, &timing, data + at, 188);
        FuzzCheck(s.packet_index >= 0 && s.packet_index < s.megaframe && s.skip >= 0);
        FuzzCheck(timing.time < timing.modulus);
        if (++packets % 10 == 0)
            dvbt_sfn_megaframe(&s, &timing);
        FuzzCheck(timing.time < timing.modulus);
    }
    return 0;
}
