// The per-standard queries of the modulation library that the lock state, the
// measurement history and the statistics of the software demodulator use, as one table
// so that tests can answer them from prepared records.
#pragma once

#include "atsc3/atsc3_dec.h"
#include "dab/dab_dec.h"
#include "dvbc/dvbc_dec.h"
#include "dvbc2/dvbc2_dec.h"
#include "dvbs/dvbs_dec.h"
#include "dvbs2/dvbs2_dec.h"
#include "dvbt/dvbt_dec.h"
#include "dvbt2/dvbt2_dec.h"
#include "isdbt/isdbt_dec.h"
#include "j83b/qamb_dec.h"
#include "vsb/atsc_dec.h"

namespace Kvapi {

struct SoftDemodLibQueries {
    void (*m_DvbS)(sigmd_demod_instance*, dvbs_demod_info*) = nullptr;
    void (*m_DvbC)(sigmd_demod_instance*, dvbc_demod_info*) = nullptr;
    void (*m_J83b)(sigmd_demod_instance*, qamb_demod_info*) = nullptr;
    void (*m_DvbT)(sigmd_demod_instance*, dvbt_demod_info*) = nullptr;
    void (*m_Atsc)(sigmd_demod_instance*, atsc_demod_info*) = nullptr;
    void (*m_DvbT2)(sigmd_demod_instance*, dvbt2_demod_info*) = nullptr;
    void (*m_Isdbt)(sigmd_demod_instance*, isdbt_demod_info*) = nullptr;
    void (*m_DvbS2)(sigmd_demod_instance*, dvbs2_demod_info*) = nullptr;
    void (*m_DvbC2)(sigmd_demod_instance*, dvbc2_demod_info*) = nullptr;
    void (*m_Dab)(sigmd_demod_instance*, dab_demod_info*) = nullptr;
    void (*m_Atsc3)(sigmd_demod_instance*, atsc3_demod_info*) = nullptr;
    void (*m_DabSubch)(sigmd_demod_instance*, void* output, dab_subch_info*) = nullptr;
    int (*m_DabTii)(sigmd_demod_instance*, dab_tii_info**) = nullptr;
    int (*m_T2TxSig)(sigmd_demod_instance*, dvbt2_txsig_entry**) = nullptr;
    dvbt2_l1_record* (*m_T2GetL1)(sigmd_demod_instance*) = nullptr;
    void (*m_T2FreeL1)(dvbt2_l1_record*) = nullptr;
    dvbc2_l1_part2* (*m_C2GetL1)(sigmd_demod_instance*) = nullptr;
    void (*m_C2FreeL1)(dvbc2_l1_part2*) = nullptr;
    atsc3_l1_info* (*m_A3GetL1)(sigmd_demod_instance*) = nullptr;
    void (*m_A3FreeL1)(atsc3_l1_info*) = nullptr;
    void (*m_T2Reset)(sigmd_demod_instance*, int flags, int plp) = nullptr;
    void (*m_C2Reset)(sigmd_demod_instance*, int flags, int plp) = nullptr;
    void (*m_A3Reset)(sigmd_demod_instance*, int flags, int plp) = nullptr;
    /// Frees the arrays the queries allocate.
    void (*m_Free)(void*) = nullptr;
};

/// The library's own queries.
const SoftDemodLibQueries& SoftDemodLibraryQueries();

} // namespace Kvapi
