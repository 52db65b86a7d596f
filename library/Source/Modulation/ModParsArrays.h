// The arrays that the translation allocates inside one prepared library block.
#pragma once

#include <memory>
#include <vector>

#include "atsc3/atsc3_mod_params.h"
#include "dvbs2/dvbs2_mux.h"
#include "dvbt2/dvbt2_enc.h"
#include "mod/multi_mod.h"
#include "Modulation/DvbC2Block.h"
#include "Modulation/ModPars.h"

namespace Kvapi {

// Keeps variable-length library parameters alive in vectors and one unique_ptr, nested vectors
// holding a separate inner list per outer entry, until Clear or destruction releases them.
struct ModPars::LibArrays
{
    std::vector<dvbt2_plp_params> m_T2Plps[2];
    std::vector<dvbs2_mux_stream_params> m_MuxStreams;
    std::vector<std::vector<dvbs2_modcod_entry>> m_MuxModcods;
    std::vector<multi_mod_channel> m_Channels;
    std::vector<atsc3_subframe_params> m_Atsc3Subframes;
    std::vector<std::vector<atsc3_plp_params>> m_Atsc3Plps;
    std::unique_ptr<DvbC2Block> m_DvbC2;

    // Swapping with an empty temporary gives the memory back at once, where clear() would keep the
    // capacity. Pointers to elements are dead afterwards, but the object itself can be filled
    // again.
    void Clear()
    {
        m_DvbC2.reset();
        std::vector<std::vector<atsc3_plp_params>>().swap(m_Atsc3Plps);
        std::vector<atsc3_subframe_params>().swap(m_Atsc3Subframes);
        for (auto& v : m_T2Plps)
            std::vector<dvbt2_plp_params>().swap(v);
        std::vector<dvbs2_mux_stream_params>().swap(m_MuxStreams);
        std::vector<std::vector<dvbs2_modcod_entry>>().swap(m_MuxModcods);
        std::vector<multi_mod_channel>().swap(m_Channels);
    }
};

} // namespace Kvapi
