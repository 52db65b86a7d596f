/*
 * Checks how an ATSC 3.0 parameter record is written to XML and read back. Atsc3RichRecord fills a
 * record with unusual values. Atsc3CarriedOnly turns such a record into what a read should return,
 * since the XML form leaves some fields out. The round-trip test compares the two. The other tests
 * feed in codes without a name and hand-written documents wrapped by Atsc3Doc. Reads start from
 * the rich record where leftovers matter, so a field that FromXml fails to reset shows up as a
 * wrong value.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "KvModRecords.h"

using namespace Kvapi;

namespace {

// The reader answers KVAPI_E_XML_ELEM when this element is missing, so the test documents need it
// even when the case is about something else.
constexpr const wchar_t* kAtsc3XmlVirtOut = L"<VirtOutput><Enabled>false</Enabled></VirtOutput>";

// Puts the body inside the root element, with the output element last. Passing false for virtOut
// leaves that element out and so builds the document for the "no VirtOutput" case.
std::wstring Atsc3Doc(const std::wstring& body, bool virtOut = true)
{
    return L"<KvAtsc3Pars>" + body + (virtOut ? kAtsc3XmlVirtOut : L"") + L"</KvAtsc3Pars>";
}

/// A record with every carried field off its default, and uncarried fields set as well.
KvAtsc3Pars Atsc3RichRecord()
{
    KvAtsc3Pars p;
    p.Init();
    p.m_Bandwidth = KVAPI_ATSC3_8MHZ;
    p.m_MinorVersion = 3;
    p.m_EasWakeup = 2;
    p.m_PreambleFftSize = KVAPI_ATSC3_FFT_32K;
    p.m_PreambleGuardInterval = KVAPI_ATSC3_GI_12_4864;
    p.m_PreamblePilotDx = KVAPI_ATSC3_PP_DX_32;
    p.m_PreambleReducedCarriers = 4;
    p.m_L1BasicFecMode = 5;
    p.m_L1DetailFecMode = 7;
    p.m_L1DetailAddParity = 2;
    p.m_TimeInfoFlag = KVAPI_ATSC3_TIME_NS;
    // A negative number checks that the sign survives the trip through text.
    p.m_TimeSeconds = -7;
    p.m_TimeNanoseconds = 999999999;
    p.m_LlsFlag = true;
    p.m_Papr = KVAPI_ATSC3_PAPR_ACE_TR;
    p.m_FrameLengthMode = KVAPI_ATSC3_ALIGN_TIME;
    p.m_FrameLength = 1000;
    // Not carried.
    p.m_L1DetailVersion = 2;
    p.m_L1BasicVersion = 1;
    p.m_TxIdAddress = 100;
    p.m_MimoPilot = 1;
    p.m_NumRf = 2;
    p.m_BondedBsId[0] = 4;
    p.m_BsId = 77;
    p.m_MimoOutputMode = 3;
    p.m_OutputFlag = false;

    // Subframe 0 gets three PLPs with ids 0, 1 and 2, and subframe 1 gets two with ids 10 and 11.
    // The differing counts and ids reveal a PLP that is read into the wrong subframe.
    for (int s = 0; s < 2; s++) {
        KvAtsc3SubframePars sf;
        sf.m_Miso = s == 0 ? KVAPI_ATSC3_MISO_256 : KVAPI_ATSC3_MISO_NONE;
        sf.m_MisoNumTx = 4;
        sf.m_MisoTxIndex = 3;
        sf.m_FftSize = KVAPI_ATSC3_FFT_16K;
        sf.m_ReducedCarriers = 2;
        sf.m_GuardInterval = s == 0 ? KVAPI_ATSC3_GI_12_4864 : KVAPI_ATSC3_GI_1_192;
        sf.m_PilotPattern = s == 0 ? KVAPI_ATSC3_PP_32_4 : KVAPI_ATSC3_PP_3_2;
        sf.m_PilotBoost = 1;
        sf.m_SbsFirst = true;
        sf.m_SbsLast = false;
        sf.m_NumOfdmSymbols = 2048;
        sf.m_FreqInterleaver = true;
        sf.m_Mimo = true;                // not carried
        sf.m_MisoTxIndexChan2 = 1;       // not carried
        for (int i = 0; i < 3 - s; i++) {
            KvAtsc3PlpPars plp(10 * s + i);
            plp.m_LlsFlag = i == 0;
            plp.m_Layer = i == 2 ? KVAPI_ATSC3_LAYER_ENHANCED : KVAPI_ATSC3_LAYER_CORE;
            // Subtracting i gives neighbouring codes, so the PLPs of one subframe exercise several
            // names of the modulation, code rate and outer code lists.
            plp.m_Modulation = KVAPI_ATSC3_QAM4096 - i;
            plp.m_CodeRate = KVAPI_ATSC3_COD_13_15 - i;
            plp.m_FecCodeLength = KVAPI_ATSC3_LDPC_16K;
            plp.m_FecOuterCode = KVAPI_ATSC3_OUTER_NONE - i;
            plp.m_TiMode = KVAPI_ATSC3_TIMODE_HTI;
            plp.m_CtiDepth = KVAPI_ATSC3_CTIDEPTH_1024;
            plp.m_TiExtInterleaving = true;
            plp.m_LdmInjectLevel = 30;
            plp.m_PlpType = KVAPI_ATSC3_PLPTYPE_DISP;
            plp.m_NumSubslices = 16384;
            plp.m_SubsliceInterval = 16777215;
            plp.m_HtiInterSubframe = true;
            plp.m_HtiNumTiBlocks = 16;
            plp.m_HtiNumFecBlocksMax = 4096;
            plp.m_HtiCellInterleaver = true;
            plp.m_CoreLayerPlpId = 63;
            plp.m_PlpSize = 12345;
            plp.m_HtiNumFecBlocks = 17;
            plp.m_PlpStart = 99;
            plp.m_CounterMode = true;  // not carried
            plp.m_PlpMimo = true;      // not carried
            plp.m_NumChannelBonded = 1;
            plp.m_BondedRfId[0] = 6;
            sf.m_Plps.push_back(plp);
        }
        p.m_Subframes.push_back(sf);
    }
    // This count decides how many inputs are written. Input 0 keeps its defaults, input 1 changes
    // its plain fields and input 2 carries a filled split, so the three differ from one another.
    p.m_NumPlpInputs = 3;
    p.m_PlpInputs[1].m_FifoIdx = 9;
    p.m_PlpInputs[1].m_DataType = 0;
    KvBigTsSplitPars& split = p.m_PlpInputs[2].m_BigTsSplit;
    split.m_Enabled = true;
    split.m_Pids = {0x100, 0x101};
    // Byte 1 is left as the constructor made it, between two bytes that are set. The 0xFF has its
    // top bit set, which would expose a sign error in the conversion.
    split.m_SdtLoopDataLength = 3;
    split.m_SdtLoopData[0] = 0x48;
    split.m_SdtLoopData[2] = 0xFF;
    p.m_VirtOutput.m_Enabled = true;
    p.m_VirtOutput.m_DataType = 1;
    p.m_VirtOutput.m_Gain = 0.25;
    return p;
}

/// What a read gives back: the uncarried fields at their defaults.
KvAtsc3Pars Atsc3CarriedOnly(const KvAtsc3Pars& in)
{
    KvAtsc3Pars p = in;
    // The reset values come from a default-constructed record instead of literals, so the
    // expectation follows the constructor if a default changes. A field newly added to the XML
    // form must be taken out of this list, or the round trip fails.
    const KvAtsc3Pars d;
    p.m_L1DetailVersion = d.m_L1DetailVersion;
    p.m_L1BasicVersion = d.m_L1BasicVersion;
    p.m_TxIdInjectLevelCode = d.m_TxIdInjectLevelCode;
    p.m_TxIdAddress = d.m_TxIdAddress;
    p.m_TxIdInjectLevelCodeChan2 = d.m_TxIdInjectLevelCodeChan2;
    p.m_TxIdAddressChan2 = d.m_TxIdAddressChan2;
    p.m_MimoPilot = d.m_MimoPilot;
    p.m_NumRf = d.m_NumRf;
    p.m_BsId = d.m_BsId;
    p.m_MimoOutputMode = d.m_MimoOutputMode;
    p.m_OutputFlag = d.m_OutputFlag;
    for (KvAtsc3SubframePars& sf : p.m_Subframes) {
        sf.m_Mimo = sf.m_MimoMixed = false;
        sf.m_MisoTxIndexChan2 = 0;
        for (KvAtsc3PlpPars& plp : sf.m_Plps) {
            const KvAtsc3PlpPars dp;
            plp.m_CounterMode = plp.m_PlpMimo = plp.m_PlpMimoStreamCombining = false;
            plp.m_PlpMimoIqInterleaving = plp.m_PlpMimoPhaseHopping = false;
            // The bonding entries themselves stay as in the input, because the record's equality
            // does not look at them. The count is reset here and the round-trip test checks it
            // separately.
            plp.m_NumChannelBonded = dp.m_NumChannelBonded;
        }
    }
    return p;
}

// Compares the whole input array and not just the part in use, so inputs beyond m_NumPlpInputs
// have to match as well. Leftovers from the record that was read into are caught this way.
void ExpectSameInputs(const KvAtsc3Pars& a, const KvAtsc3Pars& b)
{
    EXPECT_EQ(a.m_NumPlpInputs, b.m_NumPlpInputs);
    for (int i = 0; i < KvAtsc3Pars::kMaxPlpInputs; i++) {
        EXPECT_TRUE(a.m_PlpInputs[i] == b.m_PlpInputs[i]) << "input " << i;
        EXPECT_EQ(a.m_PlpInputs[i].m_BigTsSplit.m_Pids, b.m_PlpInputs[i].m_BigTsSplit.m_Pids) << "input " << i;
    }
    EXPECT_TRUE(a.m_VirtOutput == b.m_VirtOutput);
}

#ifdef KV_XMLLINT
// Writes the text to a temporary file, runs the tool named by KV_XMLLINT on it and takes exit
// status 0 as well-formed. If no temporary file can be made the result is false, so the calling
// expectation fails instead of passing unchecked.
bool Atsc3WellFormedForXmllint(const std::wstring& text)
{
    char name[] = "/tmp/kv_atsc3_xml_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    // mkstemp both creates and opens the file. Only the name is needed from here on, because the
    // stream below opens it again.
    close(fd);
    {
        // The inner block ends the stream's life before the command runs. Without it the text
        // could still sit in the buffer and the tool would see a short or empty file.
        std::ofstream out(name);
        for (wchar_t c : text)
            out.put(static_cast<char>(c));  // the texts here are ASCII
    }
    const std::string cmd = std::string(KV_XMLLINT) + " --noout " + name + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    std::remove(name);
    return rc == 0;
}
#endif

} // namespace

// Writes three records, reads each text into a record full of other values, and compares the
// result with the carried part of the original. The end of the test looks at the text itself, to
// pin down the names used for codes.
TEST(Atsc3XmlTest, RoundTrips)
{
    KvAtsc3Pars single;
    single.InitSinglePlp();
    KvAtsc3Pars empty;
    const struct
    {
        const char* what;
        KvAtsc3Pars rec;
    } cases[] = {{"single PLP", single}, {"rich", Atsc3RichRecord()}, {"empty", empty}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring text;
        ASSERT_EQ(c.rec.ToXml(text), KVAPI_OK);
        KvAtsc3Pars back = Atsc3RichRecord();  // every field is overwritten or reset
        ASSERT_EQ(back.FromXml(text), KVAPI_OK);
        const KvAtsc3Pars want = Atsc3CarriedOnly(c.rec);
        EXPECT_TRUE(back == want);
        // The equality leaves out bonding entries and inputs: compare them too.
        for (size_t s = 0; s < want.m_Subframes.size() && s < back.m_Subframes.size(); s++)
            for (size_t i = 0; i < want.m_Subframes[s].m_Plps.size() && i < back.m_Subframes[s].m_Plps.size(); i++)
                EXPECT_EQ(back.m_Subframes[s].m_Plps[i].m_NumChannelBonded, 0);
        ExpectSameInputs(back, want);
        // The list elements appear exactly when the record has something to list. VirtOutput is
        // expected in all three texts, since a document without it cannot be read back.
        EXPECT_EQ(text.find(L"<Subframes>") != std::wstring::npos, !c.rec.m_Subframes.empty());
        EXPECT_EQ(text.find(L"<PlpInputs>") != std::wstring::npos, c.rec.m_NumPlpInputs > 0);
        EXPECT_NE(text.find(L"<VirtOutput>"), std::wstring::npos);
#ifdef KV_XMLLINT
        EXPECT_TRUE(Atsc3WellFormedForXmllint(text)) << std::string(text.begin(), text.end());
#endif
    }
    std::wstring text;
    ASSERT_EQ(Atsc3RichRecord().ToXml(text), KVAPI_OK);
    EXPECT_NE(text.find(L"<CodeRate>KVAPI_ATSC3_COD_13_15</CodeRate>"), std::wstring::npos);
    EXPECT_NE(text.find(L"<PilotPattern>KVAPI_ATSC3_PP_32_4</PilotPattern>"), std::wstring::npos);
    EXPECT_NE(text.find(L"<Bandwidth>KVAPI_ATSC3_8MHZ</Bandwidth>"), std::wstring::npos);
    // The rich record sets m_BsId to 77, so a missing element here means that the writer leaves
    // the field out, not that it skipped a default.
    EXPECT_EQ(text.find(L"<BsId>"), std::wstring::npos);
}

// Unlisted codes are handled in two ways. A bandwidth of 9, a layer of 5 or a MISO code of -3 is
// written without an error and comes back as a listed code, while other fields make ToXml fail.
TEST(Atsc3XmlTest, WritingUnlistedCodes)
{
    KvAtsc3Pars p;
    p.InitSinglePlp();
    p.m_Bandwidth = 9;
    p.m_Subframes[0].m_Plps[0].m_Layer = 5;
    p.m_Subframes[0].m_Miso = -3;
    std::wstring text;
    ASSERT_EQ(p.ToXml(text), KVAPI_OK);
    KvAtsc3Pars back;
    ASSERT_EQ(back.FromXml(text), KVAPI_OK);
    EXPECT_EQ(back.m_Bandwidth, KVAPI_ATSC3_6MHZ);
    EXPECT_EQ(back.m_Subframes[0].m_Plps[0].m_Layer, KVAPI_ATSC3_LAYER_ENHANCED);
    EXPECT_EQ(back.m_Subframes[0].m_Miso, KVAPI_ATSC3_MISO_NONE);

    // A code the form has no name for is refused, with nothing written.
    const std::function<void(KvAtsc3Pars&)> unnamed[] = {
        [](KvAtsc3Pars& r) { r.m_Subframes[0].m_Plps[0].m_CodeRate = 12; },
        [](KvAtsc3Pars& r) { r.m_Subframes[0].m_GuardInterval = 0; },
        [](KvAtsc3Pars& r) { r.m_Papr = 4; },
        [](KvAtsc3Pars& r) { r.m_PreamblePilotDx = -1; },
    };
    // A fresh valid record for each change leaves the one edited field as the sole reason for the
    // refusal.
    for (const auto& change : unnamed) {
        KvAtsc3Pars r;
        r.InitSinglePlp();
        change(r);
        // Old content in the string makes the check below meaningful: an empty string afterwards
        // shows that ToXml cleared it on failure.
        text = L"old";
        EXPECT_EQ(r.ToXml(text), KVAPI_E_INVALID_ARG);
        EXPECT_TRUE(text.empty());
    }

    // More than 64 inputs in use: only the 64 the record holds are written.
    KvAtsc3Pars many;
    many.InitSinglePlp();
    // The record has room for 64 inputs, so a count of 1000 must not lead the writer past the end
    // of the array. The read then counts 64 elements.
    many.m_NumPlpInputs = 1000;
    ASSERT_EQ(many.ToXml(text), KVAPI_OK);
    ASSERT_EQ(back.FromXml(text), KVAPI_OK);
    EXPECT_EQ(back.m_NumPlpInputs, 64);
}

// Runs hand-written documents through FromXml and checks the result code along with the fields
// each document is about.
TEST(Atsc3XmlTest, ReadingRules)
{
    const std::wstring plp = L"<Plps><Id>5</Id></Plps>";
    // One document with its expected result. The expect function may be null when the result code
    // is all that matters.
    struct Case
    {
        const char* what;
        std::wstring text;
        KVAPI_RESULT code;
        std::function<void(const KvAtsc3Pars&)> expect;
    };
    // Several cases show that odd text does not fail the read: a misspelt bandwidth reads as code
    // 2, and "12x" reads as the number 12.
    const Case cases[] = {
        {"minimal", Atsc3Doc(L""), KVAPI_OK,
         [](const KvAtsc3Pars& p) {
             // The record held two subframes and three inputs before the read, so these checks
             // prove that a document without them empties both.
             EXPECT_TRUE(p.m_Subframes.empty());
             EXPECT_EQ(p.m_NumPlpInputs, 0);
         }},
        {"7 MHz", Atsc3Doc(L"<Bandwidth>KVAPI_ATSC3_7MHZ</Bandwidth>"), KVAPI_OK,
         [](const KvAtsc3Pars& p) { EXPECT_EQ(p.m_Bandwidth, 1); }},
        {"8 MHz", Atsc3Doc(L"<Bandwidth>KVAPI_ATSC3_8MHZ</Bandwidth>"), KVAPI_OK,
         [](const KvAtsc3Pars& p) { EXPECT_EQ(p.m_Bandwidth, 2); }},
        {"misspelt bandwidth", Atsc3Doc(L"<Bandwidth>KVAPI_ATSC3_6MHz</Bandwidth>"), KVAPI_OK,
         [](const KvAtsc3Pars& p) { EXPECT_EQ(p.m_Bandwidth, 2); }},
        {"unprefixed modulation",
         Atsc3Doc(L"<Subframes><Plps><Modulation>QAM256</Modulation></Plps><Plps><Modulation>KVAPI_ATSC3_QAM256</Modulation></Plps></Subframes>"),
         KVAPI_OK,
         [](const KvAtsc3Pars& p) {
             ASSERT_EQ(p.m_Subframes.size(), 1u);
             ASSERT_EQ(p.m_Subframes[0].m_Plps.size(), 2u);
             // A name without its prefix is not recognised. The read still succeeds and gives
             // KVAPI_ATSC3_QAM4096, while the second PLP shows that the full name is understood.
             EXPECT_EQ(p.m_Subframes[0].m_Plps[0].m_Modulation, KVAPI_ATSC3_QAM4096);
             EXPECT_EQ(p.m_Subframes[0].m_Plps[1].m_Modulation, KVAPI_ATSC3_QAM256);
         }},
        {"layer and type texts",
         Atsc3Doc(L"<Subframes><Plps><Layer>0</Layer><PlpType>0</PlpType></Plps>"
                  L"<Plps><Layer>1</Layer><PlpType>1</PlpType></Plps>"
                  L"<Plps><Layer>KVAPI_ATSC3_LAYER_CORE</Layer><PlpType>KVAPI_ATSC3_PLPTYPE_DISP</PlpType></Plps></Subframes>"),
         KVAPI_OK,
         [](const KvAtsc3Pars& p) {
             // Layer and type may be given as a digit or as a name. Using at(0) throws if the
             // subframe is missing, which the test framework reports as a failure, where plain
             // indexing would be undefined.
             ASSERT_EQ(p.m_Subframes.at(0).m_Plps.size(), 3u);
             const auto& l = p.m_Subframes[0].m_Plps;
             EXPECT_EQ(l[0].m_Layer, 0);
             EXPECT_EQ(l[0].m_PlpType, 0);
             EXPECT_EQ(l[1].m_Layer, 1);
             EXPECT_EQ(l[1].m_PlpType, 1);
             EXPECT_EQ(l[2].m_Layer, 0);
             EXPECT_EQ(l[2].m_PlpType, 1);
             EXPECT_EQ(l[0].m_Id, 0);  // no "Id": the default
         }},
        {"flag texts",
         Atsc3Doc(L"<LlsFlag>0</LlsFlag><Subframes><SbsFirst>1</SbsFirst><SbsLast>false</SbsLast>"
                  L"<FreqInterleaver></FreqInterleaver></Subframes>"),
         KVAPI_OK,
         [](const KvAtsc3Pars& p) {
             EXPECT_FALSE(p.m_LlsFlag);
             EXPECT_TRUE(p.m_Subframes.at(0).m_SbsFirst);
             EXPECT_FALSE(p.m_Subframes[0].m_SbsLast);
             // An element without any text gives true here, unlike the texts "0" and "false".
             EXPECT_TRUE(p.m_Subframes[0].m_FreqInterleaver);
         }},
        {"true flag", Atsc3Doc(L"<LlsFlag>true</LlsFlag>"), KVAPI_OK, [](const KvAtsc3Pars& p) { EXPECT_TRUE(p.m_LlsFlag); }},
        {"out of order", Atsc3Doc(L"<MinorVersion>5</MinorVersion><Bandwidth>KVAPI_ATSC3_7MHZ</Bandwidth><EasWakeup>3</EasWakeup>"),
         KVAPI_OK,
         [](const KvAtsc3Pars& p) {
             // Order matters. MinorVersion stands before Bandwidth, so it is passed over and the
             // field is 0 instead of 5. EasWakeup comes after Bandwidth and is still read.
             EXPECT_EQ(p.m_Bandwidth, 1);
             EXPECT_EQ(p.m_MinorVersion, 0);
             EXPECT_EQ(p.m_EasWakeup, 3);
         }},
        {"unknown elements skipped", Atsc3Doc(L"<Foo>1</Foo><FrameLength>12x</FrameLength>"), KVAPI_OK,
         [](const KvAtsc3Pars& p) { EXPECT_EQ(p.m_FrameLength, 12); }},
        {"subframe without PLPs", Atsc3Doc(L"<Subframes><NumOfdmSymbols>9</NumOfdmSymbols></Subframes><Subframes>" + plp + L"</Subframes>"),
         KVAPI_OK,
         [](const KvAtsc3Pars& p) {
             // A subframe without PLPs is kept as an empty one. The PLP with id 5 must land in the
             // second subframe and not slide into the first.
             ASSERT_EQ(p.m_Subframes.size(), 2u);
             EXPECT_TRUE(p.m_Subframes[0].m_Plps.empty());
             EXPECT_EQ(p.m_Subframes[0].m_NumOfdmSymbols, 9);
             ASSERT_EQ(p.m_Subframes[1].m_Plps.size(), 1u);
             EXPECT_EQ(p.m_Subframes[1].m_Plps[0].m_Id, 5);
         }},
        {"three inputs",
         Atsc3Doc(L"<PlpInputs><FifoIdx>7</FifoIdx><BigTsSplit><Enabled>false</Enabled></BigTsSplit></PlpInputs>"
                  L"<PlpInputs><FifoIdx>8</FifoIdx><BigTsSplit><Enabled>false</Enabled></BigTsSplit></PlpInputs>"
                  L"<PlpInputs><FifoIdx>9</FifoIdx><BigTsSplit><Enabled>false</Enabled></BigTsSplit></PlpInputs>"),
         KVAPI_OK,
         [](const KvAtsc3Pars& p) {
             EXPECT_EQ(p.m_NumPlpInputs, 3);
             EXPECT_EQ(p.m_PlpInputs[0].m_FifoIdx, 7);
             EXPECT_EQ(p.m_PlpInputs[2].m_FifoIdx, 9);
             // Input 3 lies beyond the last one given, so it shows the defaults of an unused
             // input.
             EXPECT_EQ(p.m_PlpInputs[3].m_FifoIdx, 3);
             EXPECT_EQ(p.m_PlpInputs[3].m_DataType, 3);
         }},
        {"no VirtOutput", Atsc3Doc(L"<Bandwidth>KVAPI_ATSC3_7MHZ</Bandwidth>", false), KVAPI_E_XML_ELEM,
         [](const KvAtsc3Pars& p) { EXPECT_EQ(p.m_Bandwidth, 1); }},
        {"input without its split", Atsc3Doc(L"<PlpInputs><FifoIdx>7</FifoIdx></PlpInputs>"), KVAPI_E_XML_ELEM, nullptr},
        {"not well-formed", L"<KvAtsc3Pars><Bandwidth>KVAPI_ATSC3_7MHZ</Bandwidth>", KVAPI_E_XML_SYNTAX,
         [](const KvAtsc3Pars& p) { EXPECT_EQ(p.m_Bandwidth, 0); }},
        {"other root", L"<KvAtsc3Parameters/>", KVAPI_E_XML_ELEM, nullptr},
    };
    // The expect functions run after refused reads too. With VirtOutput missing, the bandwidth
    // read before the error stays at 1. After a syntax error it is the default 0, neither the
    // document's 1 nor the 2 held before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KvAtsc3Pars p = Atsc3RichRecord();
        EXPECT_EQ(p.FromXml(c.text), c.code);
        if (c.expect)
            c.expect(p);
    }

    // 64 inputs are read; a 65th is refused.
    std::wstring inputs;
    // FIFO indexes run from 100 to 163, so the last input can be told from its default. An empty
    // BigTsSplit element is enough to satisfy the reader, whereas leaving it out is refused above.
    for (int i = 0; i < 64; i++)
        inputs += L"<PlpInputs><FifoIdx>" + std::to_wstring(i + 100) + L"</FifoIdx><BigTsSplit/></PlpInputs>";
    KvAtsc3Pars p;
    ASSERT_EQ(p.FromXml(Atsc3Doc(inputs)), KVAPI_OK);
    EXPECT_EQ(p.m_NumPlpInputs, 64);
    EXPECT_EQ(p.m_PlpInputs[63].m_FifoIdx, 163);
    inputs += L"<PlpInputs><FifoIdx>1</FifoIdx><BigTsSplit/></PlpInputs>";
    EXPECT_EQ(p.FromXml(Atsc3Doc(inputs)), KVAPI_E_XML_ELEM);
}
