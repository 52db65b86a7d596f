/*
 * Tests the ATSC 3.0 parameter record from its defaults to the library block built from it. Most
 * tests start from the same two-subframe record, change a few fields and compare the outcome.
 * Validity has two stages: Atsc3CheckRecord applies the record's own rules, and CheckValidityEx
 * stops at the same refusals before it lets the library check the allocation. Through ModPars the
 * record becomes an atsc3_mod_params block, which is read back, turned into XML and used to
 * recompute the PLP layout independently.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KvModRecords.h"
#include "Modulation/Atsc3Check.h"
#include "Modulation/ModPars.h"
#include "atsc3/atsc3_mod_params.h"
#include "core/sigmd_format.h"

using namespace Kvapi;

namespace {

/// Two subframes of 3 and 2 PLPs, fed by one ALP input.
KvAtsc3Pars Atsc3TwoSubframes()
{
    // InitSinglePlp supplies subframe 0 with PLP id 0 and an input count of 1. The ids then run on
    // across the subframes, 0 to 2 and 3 to 4, so the PLP at subframe 1, index 1 has id 4. The
    // expected indexes in the tables below are positions, not these ids.
    KvAtsc3Pars p;
    p.InitSinglePlp();
    p.m_Subframes[0].m_Plps.emplace_back(1);
    p.m_Subframes[0].m_Plps.emplace_back(2);
    p.m_Subframes.emplace_back();
    p.m_Subframes[1].m_Plps.emplace_back(3);
    p.m_Subframes[1].m_Plps.emplace_back(4);
    return p;
}

} // namespace

// Looks at the record in three states: freshly constructed, after InitSinglePlp, and after Init on
// a record that was filled and changed.
TEST(KvAtsc3ParsTest, DefaultsAndInit)
{
    KvAtsc3Pars p;
    EXPECT_TRUE(p.m_Subframes.empty());
    EXPECT_EQ(p.m_NumPlpInputs, 0);
    // Entry 63 is looked at because its FIFO index must equal its own position, which a plain zero
    // fill would not give.
    EXPECT_EQ(p.m_PlpInputs[63].m_FifoIdx, 63);
    EXPECT_EQ(p.m_PlpInputs[63].m_DataType, 3);
    EXPECT_EQ(p.m_PreambleGuardInterval, KVAPI_ATSC3_GI_5_1024);
    EXPECT_EQ(p.m_FrameLengthMode, KVAPI_ATSC3_ALIGN_SYMBOL);
    EXPECT_TRUE(p.m_OutputFlag);
    // Nothing uninitialised reaches a library block.
    for (int v : p.m_BondedBsId)
        EXPECT_EQ(v, 0);
    EXPECT_EQ(p.m_TpWrite.m_TpWriteOpaque, nullptr);

    p.InitSinglePlp();
    ASSERT_EQ(p.m_Subframes.size(), 1u);
    ASSERT_EQ(p.m_Subframes[0].m_Plps.size(), 1u);
    const KvAtsc3PlpPars& plp = p.m_Subframes[0].m_Plps[0];
    EXPECT_EQ(plp.m_Id, 0);
    EXPECT_EQ(plp.m_Modulation, KVAPI_ATSC3_QPSK);
    EXPECT_EQ(plp.m_CodeRate, KVAPI_ATSC3_COD_9_15);
    EXPECT_EQ(plp.m_FecCodeLength, KVAPI_ATSC3_LDPC_64K);
    EXPECT_EQ(plp.m_FecOuterCode, KVAPI_ATSC3_OUTER_BCH);
    EXPECT_EQ(p.m_NumPlpInputs, 1);
    EXPECT_EQ(p.m_Subframes[0].m_PilotPattern, KVAPI_ATSC3_PP_3_4);
    EXPECT_TRUE(p.m_Subframes[0].m_SbsLast);

    // Constructing from an id sets that id and leaves size and start at -1, the value that also
    // reaches the library block when no size is given.
    KvAtsc3PlpPars withId(17);
    EXPECT_EQ(withId.m_Id, 17);
    EXPECT_EQ(withId.m_PlpSize, -1);
    EXPECT_EQ(withId.m_PlpStart, -1);

    // Init empties the subframes and keeps their storage.
    KvAtsc3Pars many = Atsc3TwoSubframes();
    // Taken before Init, so the check below can tell emptied storage from storage that was
    // released and allocated anew.
    const size_t capacity = many.m_Subframes.capacity();
    many.m_Bandwidth = KVAPI_ATSC3_8MHZ;
    many.m_NumPlpInputs = 5;
    many.Init();
    EXPECT_TRUE(many.m_Subframes.empty());
    EXPECT_EQ(many.m_Subframes.capacity(), capacity);
    EXPECT_EQ(many.m_Bandwidth, KVAPI_ATSC3_6MHZ);
    // Needs its own check: equality ignores the input count, so the comparison with a fresh record
    // would pass even with 5 left in place.
    EXPECT_EQ(many.m_NumPlpInputs, 0);
    EXPECT_EQ(many, KvAtsc3Pars());
}

// Changes one copy of the base record per row and compares it with the base. The rows expected
// equal mark what equality leaves out: the PLP inputs and their count, the virtual output, the
// write hook, and bonded RF ids past the PLP's count.
TEST(KvAtsc3ParsTest, Equality)
{
    const KvAtsc3Pars base = Atsc3TwoSubframes();
    struct Case
    {
        const char* what;
        std::function<void(KvAtsc3Pars&)> change;
        bool equal;
    };
    const Case cases[] = {
        {"same", [](KvAtsc3Pars&) {}, true},
        {"bonded id beyond m_NumRf", [](KvAtsc3Pars& p) { p.m_NumRf = 2; p.m_BondedBsId[2] = 9; }, false},
        {"bonded id within m_NumRf", [](KvAtsc3Pars& p) { p.m_NumRf = 2; p.m_BondedBsId[1] = 9; }, false},
        {"bonded RF id beyond the count", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Plps[0].m_BondedRfId[3] = 5; }, true},
        {"bonded RF id within the count",
         [](KvAtsc3Pars& p) {
             // The count is raised first so that index 0 is in use; without it the changed id
             // would be ignored, as in the row before.
             p.m_Subframes[1].m_Plps[0].m_NumChannelBonded = 1;
             p.m_Subframes[1].m_Plps[0].m_BondedRfId[0] = 5;
         },
         false},
        {"PLP inputs and their count", [](KvAtsc3Pars& p) { p.m_NumPlpInputs = 4; p.m_PlpInputs[0].m_DataType = 0; }, true},
        {"virtual output", [](KvAtsc3Pars& p) { p.m_VirtOutput.m_Enabled = true; }, true},
        {"write hook", [](KvAtsc3Pars& p) { p.m_TpWrite.m_Enabled = true; }, true},
        {"PLP order", [](KvAtsc3Pars& p) { std::swap(p.m_Subframes[0].m_Plps[0], p.m_Subframes[0].m_Plps[2]); }, false},
        {"subframe order", [](KvAtsc3Pars& p) { std::swap(p.m_Subframes[0], p.m_Subframes[1]); }, false},
        {"PLP field", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Plps[1].m_CounterMode = true; }, false},
        {"subframe field", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_MisoTxIndexChan2 = 1; }, false},
        {"output mode", [](KvAtsc3Pars& p) { p.m_MimoOutputMode = 1; }, false},
        {"output flag", [](KvAtsc3Pars& p) { p.m_OutputFlag = false; }, false},
        {"BS id", [](KvAtsc3Pars& p) { p.m_BsId = 1; }, false},
        {"one PLP fewer", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Plps.pop_back(); }, false},
        // A count beyond the array is compared over the array, never past it.
        {"huge counts", [](KvAtsc3Pars& p) { p.m_NumRf = 1000; p.m_Subframes[0].m_Plps[0].m_NumChannelBonded = 1000; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvAtsc3Pars other = base;
        c.change(other);
        // Both operators are asked, so that they cannot drift apart.
        EXPECT_EQ(other == base, c.equal);
        EXPECT_EQ(other != base, !c.equal);
    }
    // Here the two counts match, so they give no difference by themselves and the id arrays have
    // to be compared. The result must be equal, with the walk bounded by the array and not by
    // 1000.
    KvAtsc3Pars a = base, b = base;
    a.m_NumRf = b.m_NumRf = 1000;
    EXPECT_EQ(a, b);
}

// The record's own rules: member, subframe, PLP and third index, code.
TEST(KvAtsc3ParsTest, RecordRules)
{
    // The member and the two indexes are what the check must report. An index of -1 means the rule
    // is not tied to a subframe or PLP; an accepted record reports an empty member and -1 twice.
    struct Case
    {
        const char* what;
        std::function<void(KvAtsc3Pars&)> change;
        const char* member;
        int subframe, plp;
        KVAPI_RESULT code;
    };
    // The explicit reference return matters: without it the lambda would return a copy and the
    // rows would edit that instead of the record. Rows capture this helper by reference, so it has
    // to outlive the table.
    auto plp = [](KvAtsc3Pars& p, int s, int i) -> KvAtsc3PlpPars& { return p.m_Subframes[s].m_Plps[i]; };
    // Rules that depend on another field come with a counterpart row. A bonded BS id of -1, for
    // instance, is refused at index 1 when m_NumRf is 2 and accepted when it is 1. When adding a
    // row, keep the rest of the record valid, since the check reports a single member and an
    // earlier rule would hide the one meant.
    const Case cases[] = {
        {"valid", [](KvAtsc3Pars&) {}, "", -1, -1, KVAPI_OK},
        {"bandwidth 3", [](KvAtsc3Pars& p) { p.m_Bandwidth = 3; }, "m_Bandwidth", -1, -1, KVAPI_E_INVALID_BANDWIDTH},
        {"negative bandwidth", [](KvAtsc3Pars& p) { p.m_Bandwidth = -1; }, "m_Bandwidth", -1, -1, KVAPI_E_INVALID_BANDWIDTH},
        {"minor version 8", [](KvAtsc3Pars& p) { p.m_MinorVersion = 8; }, "m_MinorVersion", -1, -1, KVAPI_E_INVALID_VERSION},
        {"EAS 4", [](KvAtsc3Pars& p) { p.m_EasWakeup = 4; }, "m_EasWakeup", -1, -1, KVAPI_E_INVALID_EAS},
        {"L1-Basic FEC 0", [](KvAtsc3Pars& p) { p.m_L1BasicFecMode = 0; }, "m_L1BasicFecMode", -1, -1, KVAPI_E_INVALID_FECMODE},
        {"preamble GI 0", [](KvAtsc3Pars& p) { p.m_PreambleGuardInterval = 0; }, "m_PreambleGuardInterval", -1, -1, KVAPI_E_INVALID_GUARD},
        {"preamble Dx 8", [](KvAtsc3Pars& p) { p.m_PreamblePilotDx = 8; }, "m_PreamblePilotDx", -1, -1, KVAPI_E_PILOT_PATTERN},
        {"L1-Detail FEC 8", [](KvAtsc3Pars& p) { p.m_L1DetailFecMode = 8; }, "m_L1DetailFecMode", -1, -1, KVAPI_E_INVALID_FECMODE},
        {"parity 3", [](KvAtsc3Pars& p) { p.m_L1DetailAddParity = 3; }, "m_L1DetailAddParity", -1, -1, KVAPI_E_INVALID_PARITY},
        {"L1-Basic version 2", [](KvAtsc3Pars& p) { p.m_L1BasicVersion = 2; }, "m_L1BasicVersion", -1, -1, KVAPI_E_INVALID_VERSION},
        {"eight RF", [](KvAtsc3Pars& p) { p.m_NumRf = 8; }, "m_NumRf", -1, -1, KVAPI_E_INVALID_FREQ},
        {"BS id 65536", [](KvAtsc3Pars& p) { p.m_BsId = 65536; }, "m_BsId", -1, -1, KVAPI_E_INVALID_BSID},
        {"bonded BS id in use", [](KvAtsc3Pars& p) { p.m_NumRf = 2; p.m_BondedBsId[1] = -1; }, "m_BondedBsId", -1, -1, KVAPI_E_INVALID_BSID},
        {"bonded BS id unused", [](KvAtsc3Pars& p) { p.m_NumRf = 1; p.m_BondedBsId[1] = -1; }, "", -1, -1, KVAPI_OK},
        {"time flag 4", [](KvAtsc3Pars& p) { p.m_TimeInfoFlag = 4; }, "m_TimeInfoFlag", -1, -1, KVAPI_E_INVALID_TIME},
        {"PAPR 4", [](KvAtsc3Pars& p) { p.m_Papr = 4; }, "m_Papr", -1, -1, KVAPI_E_INVALID_PAPR},
        {"TxID level 14", [](KvAtsc3Pars& p) { p.m_TxIdInjectLevelCode = 14; }, "m_TxIdInjectLevelCode", -1, -1, KVAPI_E_INVALID_TXID_INJ},
        {"TxID address 8192", [](KvAtsc3Pars& p) { p.m_TxIdAddress = 8192; }, "m_TxIdAddress", -1, -1, KVAPI_E_INVALID_TXID},
        {"second TxID address", [](KvAtsc3Pars& p) { p.m_TxIdAddressChan2 = 8192; }, "m_TxIdAddressChan2", -1, -1, KVAPI_E_INVALID_TXID},
        {"frame mode 2", [](KvAtsc3Pars& p) { p.m_FrameLengthMode = 2; }, "m_FrameLengthMode", -1, -1, KVAPI_E_INVALID_FRAMEMODE},
        {"symbol aligned, length 5", [](KvAtsc3Pars& p) { p.m_FrameLength = 5; }, "m_FrameLength", -1, -1, KVAPI_E_INVALID_FRAMEMODE},
        {"time aligned, length 10", [](KvAtsc3Pars& p) { p.m_FrameLengthMode = 0; p.m_FrameLength = 10; }, "", -1, -1, KVAPI_OK},
        {"time aligned, length 1001", [](KvAtsc3Pars& p) { p.m_FrameLengthMode = 0; p.m_FrameLength = 1001; }, "m_FrameLength", -1, -1, KVAPI_E_INVALID_FRAMEMODE},
        {"257 subframes", [](KvAtsc3Pars& p) { p.m_Subframes.resize(257); }, "m_Subframes", -1, -1, KVAPI_E_NUM_SUBFRAMES},
        {"no subframes", [](KvAtsc3Pars& p) { p.m_Subframes.clear(); }, "m_Subframes", -1, -1, KVAPI_E_NUM_SUBFRAMES},
        {"subframe without PLPs", [](KvAtsc3Pars& p) { p.m_Subframes.emplace_back(); }, "m_Plps", 2, -1, KVAPI_E_NUM_PLP},
        {"MIMO and mixed", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Mimo = p.m_Subframes[1].m_MimoMixed = true; }, "m_Miso", 1, -1, KVAPI_E_INVALID_MIMO},
        {"MISO 3", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_Miso = 3; }, "m_Miso", 0, -1, KVAPI_E_INVALID_MISO},
        {"MISO with 5 transmitters", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_Miso = 1; p.m_Subframes[0].m_MisoNumTx = 5; }, "m_MisoNumTx", 0, -1, KVAPI_E_INVALID_MISO},
        {"MISO index at the count", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_Miso = 1; p.m_Subframes[0].m_MisoTxIndex = 2; }, "m_MisoTxIndex", 0, -1, KVAPI_E_INVALID_MISO},
        {"MISO off ignores the indexes", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_MisoNumTx = 9; p.m_Subframes[0].m_MisoTxIndex = 9; }, "", -1, -1, KVAPI_OK},
        {"second MISO index", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Miso = 2; p.m_Subframes[1].m_MisoTxIndexChan2 = -1; }, "m_MisoTxIndexChan2", 1, -1, KVAPI_E_INVALID_MISO},
        {"FFT 3", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_FftSize = 3; }, "m_FftSize", 1, -1, KVAPI_E_INVALID_FFTMODE},
        {"pilot pattern 16", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_PilotPattern = 16; }, "m_PilotPattern", 0, -1, KVAPI_E_PILOT_PATTERN},
        {"pilot boost 5", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_PilotBoost = 5; }, "m_PilotBoost", 0, -1, KVAPI_E_PILOT_BOOST},
        {"3 symbols", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_NumOfdmSymbols = 3; }, "m_NumOfdmSymbols", 1, -1, KVAPI_E_NUM_SYMBOLS},
        {"PLP id 64", [&](KvAtsc3Pars& p) { plp(p, 1, 1).m_Id = 64; }, "m_Id", 1, 1, KVAPI_E_PLP_ID},
        {"modulation 6", [&](KvAtsc3Pars& p) { plp(p, 0, 1).m_Modulation = 6; }, "m_Modulation", 0, 1, KVAPI_E_INVALID_CONSTEL},
        {"code rate 12", [&](KvAtsc3Pars& p) { plp(p, 0, 2).m_CodeRate = 12; }, "m_CodeRate", 0, 2, KVAPI_E_INVALID_CODERATE},
        {"outer code 3", [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_FecOuterCode = 3; }, "m_FecOuterCode", 0, 0, KVAPI_E_INVALID_FECTYPE},
        {"LDM level 31", [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_LdmInjectLevel = 31; }, "m_LdmInjectLevel", 0, 0, KVAPI_E_INVALID_LDM_LEVEL},
        {"dispersed core without subslices", [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_PlpType = 1; }, "m_NumSubslices", 0, 0, KVAPI_E_NUM_SUBSLICES},
        {"dispersed core without interval",
         [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_PlpType = 1; plp(p, 0, 0).m_NumSubslices = 16384; }, "m_SubsliceInterval", 0, 0, KVAPI_E_SUBSLICE_INTERVAL},
        {"dispersed enhanced needs no subslices",
         [&](KvAtsc3Pars& p) { plp(p, 0, 1).m_PlpType = 1; plp(p, 0, 1).m_Layer = 1; }, "", -1, -1, KVAPI_OK},
        {"TI mode 3", [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_TiMode = 3; }, "m_TiMode", 0, 0, KVAPI_E_INVALID_TIME_IL},
        {"CTI depth 4", [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_CtiDepth = 4; }, "m_CtiDepth", 0, 0, KVAPI_E_INVALID_TIME_IL},
        {"HTI without blocks", [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_TiMode = 2; }, "m_HtiNumTiBlocks", 0, 0, KVAPI_E_INVALID_HTI_PARS},
        {"HTI without FEC blocks max",
         [&](KvAtsc3Pars& p) { plp(p, 0, 0).m_TiMode = 2; plp(p, 0, 0).m_HtiNumTiBlocks = 16; }, "m_HtiNumFecBlocksMax", 0, 0, KVAPI_E_INVALID_HTI_PARS},
        {"HTI without FEC blocks",
         [&](KvAtsc3Pars& p) {
             // The three HTI rows each satisfy one more field than the row before: first none,
             // then the TI block count, then also the FEC block maximum. This last one therefore
             // reaches m_HtiNumFecBlocks, which is left at its default.
             plp(p, 0, 0).m_TiMode = 2;
             plp(p, 0, 0).m_HtiNumTiBlocks = 1;
             plp(p, 0, 0).m_HtiNumFecBlocksMax = 4096;
         },
         "m_HtiNumFecBlocks", 0, 0, KVAPI_E_INVALID_HTI_PARS},
        {"inter-subframe without HTI", [&](KvAtsc3Pars& p) { plp(p, 1, 0).m_HtiInterSubframe = true; }, "m_HtiInterSubframe", 1, 0, KVAPI_E_INVALID_HTI_PARS},
        {"cell interleaver without HTI", [&](KvAtsc3Pars& p) { plp(p, 1, 0).m_HtiCellInterleaver = true; }, "m_HtiCellInterleaver", 1, 0, KVAPI_E_INVALID_HTI_PARS},
        {"bonded ids beyond the count",
         [&](KvAtsc3Pars& p) {
             // The RF count has to be 2 as well, since a PLP may not bond more channels than there
             // are RF ones. Ids 3 and 5 are in use and accepted; 99 sits at index 2, past the
             // count of 2, and is not judged.
             p.m_NumRf = 2;
             plp(p, 0, 0).m_NumChannelBonded = 2;
             plp(p, 0, 0).m_BondedRfId[0] = 3;
             plp(p, 0, 0).m_BondedRfId[1] = 5;
             plp(p, 0, 0).m_BondedRfId[2] = 99;
         },
         "", -1, -1, KVAPI_OK},
        {"bonded id 9",
         [&](KvAtsc3Pars& p) {
             // The same setup as the row above, with the out-of-range id now at index 1, inside
             // the count, so it is refused.
             p.m_NumRf = 2;
             plp(p, 0, 0).m_NumChannelBonded = 2;
             plp(p, 0, 0).m_BondedRfId[0] = 3;
             plp(p, 0, 0).m_BondedRfId[1] = 9;
         },
         "m_BondedRfId", 0, 0, KVAPI_E_INVALID_BONDING},
        {"more bonded than RF", [&](KvAtsc3Pars& p) { p.m_NumRf = 2; plp(p, 0, 0).m_NumChannelBonded = 3; }, "m_NumChannelBonded", 0, 0, KVAPI_E_INVALID_BONDING},
        {"core PLP id 64", [&](KvAtsc3Pars& p) { plp(p, 1, 0).m_CoreLayerPlpId = 64; }, "m_CoreLayerPlpId", 1, 0, KVAPI_E_PLP_ID},
        {"enhanced PLP on an enhanced one",
         [&](KvAtsc3Pars& p) {
             // PLP 1 may be an enhanced one with its core reference left alone, as the dispersed
             // enhanced row shows. PLP 2 then refers to id 1, which is no longer a core PLP, so
             // the refusal names index 2.
             plp(p, 0, 1).m_Layer = 1;
             plp(p, 0, 2).m_Layer = 1;
             plp(p, 0, 2).m_CoreLayerPlpId = 1;
         },
         "m_CoreLayerPlpId", 0, 2, KVAPI_E_INVALID_PLP_REF},
        {"enhanced PLP on a core one", [&](KvAtsc3Pars& p) { plp(p, 0, 2).m_Layer = 1; plp(p, 0, 2).m_CoreLayerPlpId = 1; }, "", -1, -1, KVAPI_OK},
        {"enhanced PLP on another subframe's core",
         [&](KvAtsc3Pars& p) { plp(p, 1, 1).m_Layer = 1; plp(p, 1, 1).m_CoreLayerPlpId = 0; }, "m_CoreLayerPlpId", 1, 1, KVAPI_E_INVALID_PLP_REF},
        {"mixed subframe, L1-Detail version 1",
         [](KvAtsc3Pars& p) { p.m_Subframes[0].m_MimoMixed = true; p.m_L1DetailVersion = 1; }, "m_L1DetailVersion", -1, -1, KVAPI_E_INVALID_VERSION},
        {"mixed subframe, L1-Basic version 0",
         [](KvAtsc3Pars& p) { p.m_Subframes[0].m_MimoMixed = true; p.m_L1DetailVersion = 2; }, "m_L1BasicVersion", -1, -1, KVAPI_E_INVALID_VERSION},
        {"mixed subframe needs an output mode",
         [](KvAtsc3Pars& p) {
             // Continues the two rows above: a mixed subframe first fails on the L1-Detail
             // version, then on the L1-Basic version. With both raised, the output mode is the
             // next thing refused.
             p.m_Subframes[0].m_MimoMixed = true;
             p.m_L1DetailVersion = 2;
             p.m_L1BasicVersion = 1;
         },
         "m_MimoOutputMode", -1, -1, KVAPI_E_INVALID_MIMO},
        {"MIMO pilot without MIMO", [](KvAtsc3Pars& p) { p.m_MimoPilot = 1; }, "m_MimoPilot", -1, -1, KVAPI_E_INVALID_PILOTS},
        {"MIMO pilot with MIMO",
         [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Mimo = true; p.m_MimoPilot = 1; p.m_MimoOutputMode = 3; }, "", -1, -1, KVAPI_OK},
        {"MIMO pilot 2", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Mimo = true; p.m_MimoPilot = 2; }, "m_MimoPilot", -1, -1, KVAPI_E_INVALID_PILOTS},
        {"MIMO PLP in a mixed subframe needs an output mode",
         [&](KvAtsc3Pars& p) {
             // Both L1 versions are set as a mixed subframe needs, so that the refusal comes from
             // output mode 4 and not from a version.
             p.m_Subframes[1].m_MimoMixed = true;
             plp(p, 1, 0).m_PlpMimo = true;
             p.m_L1DetailVersion = 2;
             p.m_L1BasicVersion = 1;
             p.m_MimoOutputMode = 4;
         },
         "m_MimoOutputMode", -1, -1, KVAPI_E_INVALID_MIMO},
        {"no MIMO, output mode 1", [](KvAtsc3Pars& p) { p.m_MimoOutputMode = 1; }, "m_MimoOutputMode", -1, -1, KVAPI_E_INVALID_MIMO},
        {"80 PLPs",
         [](KvAtsc3Pars& p) {
             // Two subframes of 40 PLPs make 80. The ids run from 0 to 39 in each, below the
             // refused 64, so the total is what fails. It belongs to no single field or subframe,
             // hence the empty member and both indexes at -1.
             p.m_Subframes.resize(2);
             // Taken by reference, as the PLP lists are replaced in the record itself.
             for (auto& sf : p.m_Subframes) {
                 sf.m_Plps.clear();
                 for (int i = 0; i < 40; i++)
                     sf.m_Plps.emplace_back(i);
             }
         },
         "", -1, -1, KVAPI_E_NUM_PLP},
        {"no PLP input", [](KvAtsc3Pars& p) { p.m_NumPlpInputs = 0; }, "m_NumPlpInputs", -1, -1, static_cast<KVAPI_RESULT>(4341)},
        {"more inputs than PLPs", [](KvAtsc3Pars& p) { p.m_NumPlpInputs = 6; }, "m_NumPlpInputs", -1, -1, static_cast<KVAPI_RESULT>(4341)},
        {"TS input", [](KvAtsc3Pars& p) { p.m_NumPlpInputs = 5; p.m_PlpInputs[4].m_DataType = 0; }, "m_DataType", -1, -1, KVAPI_E_INVALID_INP_TYPE},
        {"unused TS input", [](KvAtsc3Pars& p) { p.m_PlpInputs[4].m_DataType = 0; }, "", -1, -1, KVAPI_OK},
        {"split input", [](KvAtsc3Pars& p) { p.m_PlpInputs[0].m_BigTsSplit.m_Enabled = true; }, "m_BigTsSplit", -1, -1, KVAPI_E_INVALID_MODPARS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvAtsc3Pars p = Atsc3TwoSubframes();
        c.change(p);
        // The outputs start with values no row expects, so a check that returns without writing
        // them fails here, also for accepted records.
        std::string member = "stale";
        int subframe = 7, plpIndex = 7, third = 7;
        EXPECT_EQ(Atsc3CheckRecord(p, member, subframe, plpIndex, third), c.code);
        EXPECT_EQ(member, c.member);
        EXPECT_EQ(subframe, c.subframe);
        EXPECT_EQ(plpIndex, c.plp);
        // None of the record's own rules has a third index to report.
        EXPECT_EQ(third, -1);
        if (c.code != KVAPI_OK) {
            // The public check stops at the same rule, before the library is asked.
            std::string name;
            // Accepted records are left out here because CheckValidityEx would go on to the
            // library, whose verdict LibraryCheck covers.
            EXPECT_EQ(p.CheckValidityEx(name, subframe, plpIndex, third), c.code);
            EXPECT_EQ(name, c.member);
        }
    }
}

// The library's complaints: parameter names to members and codes.
TEST(KvAtsc3ParsTest, LibraryComplaints)
{
    // A result of 0 is no complaint, and -2 is a collision whatever the parameter name. Otherwise
    // the name leads to a member: txid_address becomes m_TxIdAddress. Some names have no member
    // and come back converted with a leading question mark and an internal error. Names that fit
    // no parameter, such as plps[3], and a null name leave the member empty and give
    // KVAPI_E_ATTACHED.
    const struct
    {
        int result;
        const char* param;
        const char* member;
        KVAPI_RESULT code;
    } cases[] = {
        {0, nullptr, "", KVAPI_OK},
        {-2, "plp_size", "", KVAPI_E_PLP_COLLISION},
        {-1, "read_data_plp_opaque", "?m_ReadDataPlpOpaque", KVAPI_E_INTERNAL},
        {-1, "plp_id", "m_Id", KVAPI_E_PLP_ID},
        {-1, "mimo", "m_Miso", KVAPI_E_INVALID_MIMO},
        {-1, "miso_index", "m_MisoTxIndex", KVAPI_E_INVALID_MISO},
        {-1, "bootstrap_minor_version", "m_MinorVersion", KVAPI_E_INTERNAL},
        {-1, "bootstrap_custom_data_len", "?m_BootstrapCustomDataLen", KVAPI_E_INTERNAL},
        {-1, "frame_length", "m_FrameLength", KVAPI_E_INVALID_FRAMELENGTH},
        {-1, "preamble", "m_PreambleXxxx", KVAPI_E_PREAMBLE_PAR_COMBI},
        {-1, "txid_address", "m_TxIdAddress", KVAPI_E_INVALID_TXID},
        {-3, "bonded_bsid", "m_BondedBsId", KVAPI_E_INVALID_BONDING},
        {-1, "plps[3]", "", KVAPI_E_ATTACHED},
        {-1, "Bandwidth", "", KVAPI_E_ATTACHED},
        {-1, nullptr, "", KVAPI_E_ATTACHED},
    };
    for (const auto& c : cases) {
        // A null name is one of the rows, so it is replaced by text for the trace.
        SCOPED_TRACE(c.param != nullptr ? c.param : "null");
        std::string member = "stale";
        EXPECT_EQ(Atsc3MapLibComplaint(c.result, c.param, member), c.code);
        EXPECT_EQ(member, c.member);
    }
}

// The record travels with the settings: copied in, compared, checked as type 69.
TEST(KvAtsc3ParsTest, InModulationSettings)
{
    KvAtsc3Pars p = Atsc3TwoSubframes();
    ModPars mp;
    ASSERT_EQ(mp.SetModControl(69, -1, -1, -1, &p), KVAPI_OK);
    // Done after the record was handed over: the settings must still hold two PLPs there, which
    // shows that the nested lists were copied and not shared.
    p.m_Subframes[1].m_Plps.clear();
    const auto* copy = mp.m_Data.Rec<KvAtsc3Pars>();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->m_Subframes[1].m_Plps.size(), 2u);
    EXPECT_EQ(*copy, Atsc3TwoSubframes());

    KvAtsc3Pars bad = Atsc3TwoSubframes();
    bad.m_Bandwidth = 5;
    // Setting a record does not judge its values. The bad bandwidth is stored and shows up when
    // the settings are checked.
    ASSERT_EQ(mp.SetModControl(69, -1, -1, -1, &bad), KVAPI_OK);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_INVALID_BANDWIDTH);
    // A null record is refused at once, and it also leaves the settings invalid: the next check no
    // longer gives the bandwidth code of the record set before.
    EXPECT_EQ(mp.SetModControl(69, -1, -1, -1, nullptr), KVAPI_E_INVALID_MODPARS);
    EXPECT_EQ(mp.m_Data.CheckValidity(), KVAPI_E_INVALID_MODPARS);
}

namespace {

// Stores the record in mp and returns the library block that mp provides for it, or null if the
// record is not taken or no block can be made. The block is reached through mp, so mp has to stay
// alive and keep this record for as long as the result is read.
const atsc3_mod_params* Atsc3Block(ModPars& mp, const KvAtsc3Pars& p)
{
    if (mp.SetModControl(69, -1, -1, -1, &p) != KVAPI_OK || mp.GetLibPars() == nullptr)
        return nullptr;
    return static_cast<const atsc3_mod_params*>(mp.GetLibPars()->m_pPars);
}

} // namespace

// Records the record's own rules accept and the library's allocation check refuses.
TEST(KvAtsc3ParsTest, LibraryCheck)
{
    // Both starting records have to pass the library's check as well; otherwise a refusal below
    // could not be put down to the change made in its row.
    EXPECT_EQ(Atsc3TwoSubframes().CheckValidity(), KVAPI_OK);
    KvAtsc3Pars single;
    single.InitSinglePlp();
    EXPECT_EQ(single.CheckValidity(), KVAPI_OK);

    struct Case
    {
        const char* what;
        std::function<void(KvAtsc3Pars&)> change;
        const char* member;
        int subframe, plp;
        KVAPI_RESULT code;
    };
    // In the first row id 1 is already used in subframe 0, and it is the second use, at subframe
    // 1, index 1, that gets reported.
    const Case cases[] = {
        {"PLP id used twice", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Plps[1].m_Id = 1; }, "m_Id", 1, 1, KVAPI_E_PLP_ID},
        {"16K code with 1024-QAM",
         [](KvAtsc3Pars& p) {
             // Of the two fields involved, the report names the modulation and not the code
             // length.
             p.m_Subframes[0].m_Plps[2].m_FecCodeLength = KVAPI_ATSC3_LDPC_16K;
             p.m_Subframes[0].m_Plps[2].m_Modulation = KVAPI_ATSC3_QAM1024;
         },
         "m_Modulation", 0, 2, KVAPI_E_INVALID_CONSTEL},
        {"guard interval too long for 8K", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_GuardInterval = KVAPI_ATSC3_GI_12_4864; },
         "m_GuardInterval", 1, -1, KVAPI_E_INVALID_GUARD},
        {"fewer symbols than four pilot periods", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_NumOfdmSymbols = 8; },
         "m_NumOfdmSymbols", 0, -1, KVAPI_E_NUM_SYMBOLS},
        {"unused bonded RF id", [](KvAtsc3Pars& p) { p.m_Subframes[1].m_Plps[0].m_BondedRfId[0] = 1; }, "m_BondedRfId", 1, 0,
         KVAPI_E_INVALID_BONDING},
        {"MIMO on one output", [](KvAtsc3Pars& p) { p.m_Subframes[0].m_Mimo = true; p.m_MimoOutputMode = 0; }, "m_MimoOutputMode", -1, -1,
         KVAPI_E_INVALID_MIMO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvAtsc3Pars p = Atsc3TwoSubframes();
        c.change(p);
        std::string member;
        int subframe = 7, plp = 7, third = 7;
        // The indexes reported by the library must arrive as positions in the record, with -1
        // where the complaint is about a subframe or the whole record.
        EXPECT_EQ(p.CheckValidityEx(member, subframe, plp, third), c.code);
        EXPECT_EQ(member, c.member);
        EXPECT_EQ(subframe, c.subframe);
        EXPECT_EQ(plp, c.plp);
    }

    // Two core PLPs placed on the same cells collide; the library names both.
    KvAtsc3Pars col = Atsc3TwoSubframes();
    // Starts become 0, 1000 and 50 with 100 cells each. PLP 0 covers cells 0 to 99 and PLP 2
    // covers 50 to 149, so those two share cells 50 to 99, while PLP 1 at 1000 is clear of both.
    for (int i = 0; i < 3; i++) {
        col.m_Subframes[0].m_Plps[i].m_PlpStart = i == 2 ? 50 : i * 1000;
        col.m_Subframes[0].m_Plps[i].m_PlpSize = 100;
    }
    std::string member = "stale";
    int subframe = 7, plp = 7, third = 7;
    EXPECT_EQ(col.CheckValidityEx(member, subframe, plp, third), KVAPI_E_PLP_COLLISION);
    EXPECT_EQ(member, "");
    EXPECT_EQ(subframe, 0);
    EXPECT_EQ(plp, 0);
    // For a collision the third index carries the other PLP, and the member stays empty because no
    // single field is to blame.
    EXPECT_EQ(third, 2);
}

// Follows one record into the block and back, then two variants for MIMO and an explicit output,
// then blocks with impossible counts, and last the XML form. The variants use ModPars objects of
// their own because the first block is still read at the end.
TEST(KvAtsc3ParsTest, LibraryBlock)
{
    KvAtsc3Pars p = Atsc3TwoSubframes();
    p.m_NumRf = 2;
    p.m_BondedBsId[0] = 5;
    p.m_BondedBsId[1] = 6;
    // Lies past m_NumRf on purpose; the block must not carry it.
    p.m_BondedBsId[2] = 7;
    p.m_BsId = 0x1234;
    p.m_Subframes[1].m_MisoTxIndexChan2 = 1;
    p.m_Subframes[1].m_Plps[1].m_CounterMode = true;
    p.m_Subframes[1].m_Plps[1].m_NumChannelBonded = 2;
    p.m_Subframes[1].m_Plps[1].m_BondedRfId[1] = 2;
    p.m_TxIdAddressChan2 = 77;
    ModPars mp;
    const atsc3_mod_params* b = Atsc3Block(mp, p);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->h.input_format, SIGMD_FMT_BYTES);
    EXPECT_EQ(b->h.output_format, SIGMD_FMT_CS16);
    EXPECT_EQ(b->nb_outputs, 1);
    EXPECT_EQ(b->bootstrap_first_output_only, 0);
    EXPECT_EQ(b->num_rf, 2);
    EXPECT_EQ(b->bsid, 0x1234);
    // The bonded BS ids travel in the block's rf_frequency array, while bsid holds the record's
    // own m_BsId.
    EXPECT_EQ(b->rf_frequency[0], 5);
    EXPECT_EQ(b->rf_frequency[1], 6);
    EXPECT_EQ(b->rf_frequency[2], 0);  // only the first m_NumRf
    EXPECT_EQ(b->txid_address[1], 77);
    ASSERT_EQ(b->num_subframes, 2);
    ASSERT_EQ(b->subframes[0].num_plps, 3);
    ASSERT_EQ(b->subframes[1].num_plps, 2);
    // Input ids count through the subframes without restarting: 0, 1, 2 in the first and 3, 4 in
    // the second.
    int running = 0;
    for (int s = 0; s < 2; s++)
        for (int i = 0; i < b->subframes[s].num_plps; i++)
            EXPECT_EQ(b->subframes[s].plps[i].input_id, running++);
    EXPECT_EQ(b->subframes[1].plps[1].plp_id, 4);
    EXPECT_EQ(b->subframes[1].miso_index[1], 1);
    EXPECT_EQ(b->subframes[1].plps[1].counter_mode, 1);
    EXPECT_EQ(b->subframes[1].plps[1].bonded_rf_id[1], 2);
    // The unset size passes through as it is.
    EXPECT_EQ(b->subframes[0].plps[0].plp_size, -1);

    // The record comes back from the block (every field the block carries).
    KvAtsc3Pars back;
    EXPECT_EQ(back.FromLibPars(b), KVAPI_OK);
    // p still has 7 at index 2 of its bonded BS ids and the block does not, so this also relies on
    // equality ignoring ids past m_NumRf.
    EXPECT_EQ(back, p);
    // p itself had an input count of 1. Reading a block sets it to the number of PLPs, 3 + 2, and
    // equality would not notice a wrong value.
    EXPECT_EQ(back.m_NumPlpInputs, 5);
    EXPECT_EQ(back.m_Subframes[1].m_Plps[1].m_BondedRfId[1], 2);

    // MIMO output: two outputs, read back as mode 3; the inverted output flag.
    KvAtsc3Pars mimo = Atsc3TwoSubframes();
    mimo.m_Subframes[0].m_Mimo = true;
    // The block records that there are two outputs, not which mode asked for them, so mode 1 comes
    // back as 3.
    mimo.m_MimoOutputMode = 1;
    mimo.m_OutputFlag = false;
    ModPars mm;
    const atsc3_mod_params* bm = Atsc3Block(mm, mimo);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->nb_outputs, 2);
    // The flag is inverted on the way: a false m_OutputFlag gives 1 here, while the first block,
    // with its default of true, has 0.
    EXPECT_EQ(bm->bootstrap_first_output_only, 1);
    KvAtsc3Pars mback;
    mback.FromLibPars(bm);
    EXPECT_EQ(mback.m_MimoOutputMode, 3);
    EXPECT_FALSE(mback.m_OutputFlag);

    // An explicit output: float IQ at its gain; a data type it cannot give fails.
    KvAtsc3Pars vo = Atsc3TwoSubframes();
    vo.m_VirtOutput.m_Enabled = true;
    vo.m_VirtOutput.m_DataType = 1;
    vo.m_VirtOutput.m_Gain = 0.5;
    ModPars mv;
    const atsc3_mod_params* bv = Atsc3Block(mv, vo);
    ASSERT_NE(bv, nullptr);
    // Without the explicit output the first block used CS16; data type 1 selects float samples,
    // and the gain lands in the header's level.
    EXPECT_EQ(bv->h.output_format, SIGMD_FMT_CF32);
    EXPECT_FLOAT_EQ(bv->h.level, 0.5f);
    vo.m_VirtOutput.m_DataType = 2;
    // The data type is not judged when the record is set; the failure comes when the block is
    // prepared. From here on mv holds a different record, so bv is no longer read.
    ASSERT_EQ(mv.SetModControl(69, -1, -1, -1, &vo), KVAPI_OK);
    EXPECT_EQ(mv.PrepareLibPars(), KVAPI_E_INVALID_PARS);

    // Counts a block can carry but the record cannot hold are refused, nothing written past.
    atsc3_mod_params bad = *b;
    // The copy is shallow: it shares its subframes with b, and just the count in the copy is
    // altered.
    bad.num_rf = 8;
    KvAtsc3Pars r;
    EXPECT_EQ(r.FromLibPars(&bad), KVAPI_E_INVALID_PARS);
    bad.num_rf = 255;
    EXPECT_EQ(r.FromLibPars(&bad), KVAPI_E_INVALID_PARS);
    std::wstring text = L"kept";
    EXPECT_EQ(Atsc3LibParsToXml(&bad, text), KVAPI_E_INVALID_PARS);
    // A refused conversion must leave the caller's text as it was.
    EXPECT_EQ(text, L"kept");
    // The same bound for a PLP's bonded RF ids: 8 and 255 are refused before the record's
    // check (which would answer its bonding code).
    bad = *b;
    // The block is const, so changing a PLP takes copies of the subframe array and of subframe 1's
    // PLPs, with the pointers redirected to them. Subframe 0 still points at b's PLPs. Both
    // vectors have to keep their size and outlive the loop below, since the block holds plain
    // pointers into them.
    std::vector<atsc3_subframe_params> sfs(b->subframes, b->subframes + b->num_subframes);
    std::vector<atsc3_plp_params> plps(sfs[1].plps, sfs[1].plps + sfs[1].num_plps);
    sfs[1].plps = plps.data();
    bad.subframes = sfs.data();
    // The RF count is 2, so bonding 2 is valid. A count of 3 can still be held by the record and
    // is left to its bonding rule, whereas 8 and 255 are refused as unusable block contents.
    const struct { int count; KVAPI_RESULT want; } bonded[] = {
        {2, KVAPI_OK}, {3, KVAPI_E_INVALID_BONDING}, {8, KVAPI_E_INVALID_PARS}, {255, KVAPI_E_INVALID_PARS}};
    for (const auto& c : bonded) {
        SCOPED_TRACE(c.count);
        plps[1].num_channel_bonded = static_cast<uint8_t>(c.count);
        EXPECT_EQ(r.FromLibPars(&bad), c.want);
    }
    bad = *b;
    // The array behind the pointer has 2 entries, so the count has to be refused before any
    // subframe past them is read. The assignment above has already put b's own subframes back.
    bad.num_subframes = 100000;
    EXPECT_EQ(r.FromLibPars(&bad), KVAPI_E_INVALID_PARS);
    EXPECT_EQ(r.FromLibPars(nullptr), KVAPI_E_INVALID_PARS);

    // The block's XML form reads back to the record.
    ASSERT_EQ(Atsc3LibParsToXml(b, text), KVAPI_OK);
    KvAtsc3Pars fromXml;
    ASSERT_EQ(fromXml.FromXml(text), KVAPI_OK);
    // The expected record is the plain fixture and not p: values set on p at the top, such as
    // m_BsId 0x1234, do not come back through the XML form.
    KvAtsc3Pars plain = Atsc3TwoSubframes();
    plain.m_NumPlpInputs = 5;
    EXPECT_EQ(fromXml, plain);
    // Checked directly because equality leaves the input count out, so setting it on the expected
    // record proves nothing by itself.
    EXPECT_EQ(fromXml.m_NumPlpInputs, 5);
}

// The layout is the library's allocation in the record's order of figures.
TEST(KvAtsc3ParsTest, PlpLayout)
{
    KvAtsc3Pars p = Atsc3TwoSubframes();
    // The length has to go with the mode: a symbol-aligned frame is refused when it has a length
    // of 5, while a time-aligned one accepts values such as 10.
    p.m_FrameLengthMode = KVAPI_ATSC3_ALIGN_TIME;
    p.m_FrameLength = 100;
    p.m_Subframes[0].m_Plps[1].m_Modulation = KVAPI_ATSC3_QAM64;
    p.m_Subframes[1].m_NumOfdmSymbols = 40;
    // Equal sizes also make the rate comparison at the end fair, as the PLPs then differ in
    // modulation and not in cells.
    for (auto& sf : p.m_Subframes)
        for (auto& plp : sf.m_Plps)
            plp.m_PlpSize = 2000;  // placed one after the other
    Atsc3FrameLayout layout;
    // Starts with nine stale subframes; the computation has to bring the list to the record's two.
    layout.m_Subframes.resize(9);
    ASSERT_EQ(p.ComputePlpLayout(layout), KVAPI_OK);

    ModPars mp;
    const atsc3_mod_params* b = Atsc3Block(mp, p);
    ASSERT_NE(b, nullptr);
    // The library writes its results into arrays the caller provides, so they are sized to the
    // record, two subframes with 3 and 2 PLPs, and linked up before the call.
    std::vector<atsc3_subframe_alloc> sf(2);
    std::vector<atsc3_plp_alloc> plps[2] = {std::vector<atsc3_plp_alloc>(3), std::vector<atsc3_plp_alloc>(2)};
    for (int s = 0; s < 2; s++)
        sf[s].plps = plps[s].data();
    atsc3_alloc_info info{};
    info.subframes = sf.data();
    // Asks the library directly, on a block made from the same record, so the layout is compared
    // with figures that did not pass through ComputePlpLayout.
    ASSERT_EQ(check_plp_allocation(&info, nullptr, b), 0);

    EXPECT_EQ(layout.m_Frame[3], info.preamble_symbols);
    EXPECT_LE(layout.m_Frame[3], 8);
    EXPECT_EQ(layout.m_Frame[7], info.frame_samples);
    EXPECT_EQ(layout.m_Frame[0], info.l1_basic_cells);
    ASSERT_EQ(layout.m_Subframes.size(), 2u);
    for (int s = 0; s < 2; s++) {
        SCOPED_TRACE(s);
        const auto& ls = layout.m_Subframes[s];
        EXPECT_EQ(ls.m_Figures[0], sf[s].capacity);
        EXPECT_EQ(ls.m_Figures[1], sf[s].unallocated);
        EXPECT_EQ(ls.m_Figures[2], sf[s].data_cells);
        EXPECT_EQ(ls.m_Figures[3], sf[s].sbs_data_cells);
        ASSERT_EQ(ls.m_Plps.size(), plps[s].size());
        for (size_t i = 0; i < plps[s].size(); i++) {
            const atsc3_plp_alloc& a = plps[s][i];
            const auto& f = ls.m_Plps[i].m_Figures;
            EXPECT_EQ(f[0], KvFraction(a.fec_blocks_per_sec.num, a.fec_blocks_per_sec.den).Normalized().Round());
            // The library gives bytes as a fraction. Multiplying by 8 before rounding keeps the
            // error below one bit: 1001/3 bytes are 8008/3, about 2669 bits, while rounding to 334
            // bytes first would give 2672.
            EXPECT_EQ(f[1], KvFraction(a.bytes_per_sec.num * 8, a.bytes_per_sec.den).Normalized().Round());
            EXPECT_GT(f[1], 0);
            EXPECT_EQ(f[2], a.size);
            EXPECT_EQ(f[3], a.start);
            EXPECT_EQ(f[4], a.fec_block_cells);
            EXPECT_EQ(f[5], a.ti_memory);
        }
    }
    // 64-QAM carries more than QPSK on the same cells.
    EXPECT_GT(layout.m_Subframes[0].m_Plps[1].m_Figures[1], layout.m_Subframes[0].m_Plps[0].m_Figures[1]);
    // PLP 0 starts the subframe with 2000 cells, so PLP 1 begins at cell 2000.
    EXPECT_EQ(layout.m_Subframes[0].m_Plps[1].m_Figures[3], 2000);

    // A record the check refuses gives the check's code and leaves the layout alone.
    p.m_Bandwidth = 4;
    EXPECT_EQ(p.ComputePlpLayout(layout), KVAPI_E_INVALID_BANDWIDTH);
    // Still the two subframes of the successful run.
    EXPECT_EQ(layout.m_Subframes.size(), 2u);
}
