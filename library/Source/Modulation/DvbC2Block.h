// The modulation library's DVB-C2 parameter block of a record, with the arrays it points
// to: the record's check and the prepared library parameters share it.
#pragma once

#include <cstdint>
#include <vector>

#include "KvModRecords.h"
#include "dvbc2/dvbc2_enc.h"

namespace Kvapi {

struct DvbC2Block
{
    dvbc2_params p{};
    std::vector<dvbc2_dslice_params> slices;
    std::vector<std::vector<dvbc2_plp_params>> plps;
    std::vector<std::vector<std::vector<dvbc2_modcod_entry>>> modcods;
    std::vector<dvbc2_notch_params> notches;
    std::vector<dvbc2_l1_update> updates;
    std::vector<std::vector<dvbc2_l1_update_dslice>> updateSlices;
    std::vector<std::vector<std::vector<int32_t>>> updateFlags;
};

/// Fills the block from the library's defaults and the record. KVAPI_E_INVALID_PARS for
/// counts outside the record's arrays, an output data type the library cannot give or an
/// update entry without one item per data slice; KVAPI_E_NUM_PLP for an item whose PLP
/// bytes do not match its data slice.
KVAPI_RESULT BuildDvbC2Block(const KvDvbC2Pars& r, DvbC2Block& b);

} // namespace Kvapi
