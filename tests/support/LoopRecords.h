// Parameter records shared by the modulation tests.
#pragma once

#include "KvModRecords.h"

namespace kvtest {

/// Two 8K subframes of 20 symbols; three PLPs over them, each a whole number of FEC
/// blocks a frame (QPSK and 16-QAM on 16200-bit codes), counter mode so every baseband
/// packet has the header the rate assumes.
inline Kvapi::KvAtsc3Pars LoopThreePlpAtsc3Record()
{
    using namespace Kvapi;
    KvAtsc3Pars r;
    r.InitSinglePlp();
    r.m_PreambleGuardInterval = KVAPI_ATSC3_GI_1_192;
    r.m_PreamblePilotDx = KVAPI_ATSC3_PP_DX_16;
    r.m_Subframes.emplace_back();
    for (KvAtsc3SubframePars& sf : r.m_Subframes) {
        sf.m_GuardInterval = KVAPI_ATSC3_GI_1_192;
        sf.m_PilotPattern = KVAPI_ATSC3_PP_16_2;
        sf.m_PilotBoost = 0;
        sf.m_SbsLast = false;
        sf.m_NumOfdmSymbols = 20;
        sf.m_FreqInterleaver = true;
    }
    r.m_Subframes[0].m_Plps.emplace_back(1);
    r.m_Subframes[1].m_Plps = {KvAtsc3PlpPars(2)};
    const struct
    {
        int modulation, code, blocks;
    } plps[3] = {{KVAPI_ATSC3_QPSK, KVAPI_ATSC3_COD_6_15, 3},
                 {KVAPI_ATSC3_QAM16, KVAPI_ATSC3_COD_8_15, 5},
                 {KVAPI_ATSC3_QAM16, KVAPI_ATSC3_COD_7_15, 10}};
    int k = 0;
    for (KvAtsc3SubframePars& sf : r.m_Subframes)
        for (KvAtsc3PlpPars& p : sf.m_Plps) {
            p.m_Modulation = plps[k].modulation;
            p.m_CodeRate = plps[k].code;
            p.m_FecCodeLength = KVAPI_ATSC3_LDPC_16K;
            p.m_CounterMode = true;
            p.m_PlpSize = plps[k].blocks * 16200 / (p.m_Modulation == KVAPI_ATSC3_QPSK ? 2 : 4);
            k++;
        }
    r.m_NumPlpInputs = 3;
    return r;
}

/// 1K frames of 60 symbols (guard 1/8, PP3) with `plps` PLPs (ids 1, 2, ...), QPSK 1/2, five
/// 16K blocks each; with `inputs` one TS input per PLP.
inline Kvapi::KvDvbT2Pars LoopShortT2Record(int plps, bool inputs)
{
    using namespace Kvapi;
    KvDvbT2Pars rec;
    rec.Init(plps);
    rec.m_NumPlps = plps;
    rec.m_FftSize = 0;  // 1K, guard 1/8, PP3: a short frame
    rec.m_GuardInterval = 4;
    rec.m_PilotPattern = 3;
    rec.m_BwtExt = false;
    rec.m_NumDataSymbols = 60;
    rec.m_L1Modulation = 1;
    for (int i = 0; i < plps; i++) {
        KvDvbT2PlpPars& p = rec.m_Plps[size_t(i)];
        p.m_Id = 1 + i;
        p.m_Modulation = 2;
        p.m_CodeRate = 0;
        p.m_FecType = 0;
        p.m_NumBlocks = 5;
        p.m_TimeIlLength = 1;
        if (inputs)
            rec.m_PlpInputs[size_t(i)].Init(i, 0);
    }
    return rec;
}

/// Two PLPs of the short record, one TS input per PLP.
inline Kvapi::KvDvbT2Pars LoopTwoPlpT2Record()
{
    return LoopShortT2Record(2, true);
}

/// A C2 system one L1 block wide (the 4K receiver sees all of it), guard 0, with data
/// slice 0 (id 3) across the whole block; the slice's type and PLPs are the caller's.
inline Kvapi::KvDvbC2Pars LoopOneBlockC2Record()
{
    Kvapi::KvDvbC2Pars rec;
    rec.m_GuardInterval = 0;
    rec.m_NetworkId = 0x0C02;
    rec.m_SystemId = 0x0098;
    rec.m_C2Bandwidth = 142;
    rec.m_ParB = 1;
    Kvapi::KvDvbC2DSlicePars& slice = rec.m_DSlices[0];
    slice.m_Id = 3;
    slice.m_TunePosition = 71;
    slice.m_OffsetLeft = -71;
    slice.m_OffsetRight = 71;
    return rec;
}

} // namespace kvtest
