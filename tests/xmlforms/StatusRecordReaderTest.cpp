// The readers on text from outside: missing elements and attributes, containers present,
// empty or absent, fixed arrays too short or too long, children out of order, numbers with
// trailing text, and the value types without a form.
#include <gtest/gtest.h>

#include "KvStatistic.h"
#include "XmlFormsTestUtil.h"

using namespace Kvapi;
using namespace Kvapi::XmlFormsTest;

namespace {

// A complete L1-pre element in which bl, the last attribute, is 7 while most others are 0. Finding
// 7 in m_T2BaseLite afterwards shows that the element was reached and read to its end.
const wchar_t* const kT2Pre =
    L"<t2l1pre vld=\"1\" st=\"0\" bwx=\"0\" s1=\"0\" s2=\"0\" l1rep=\"0\" gu=\"0\" pr=\"0\" mod=\"0\" cr=\"0\" "
    L"fec=\"0\" psz=\"0\" isz=\"0\" pp=\"0\" txa=\"0\" cid=\"0\" nw=\"0\" t2=\"0\" nf=\"0\" ns=\"0\" rg=\"0\" "
    L"px=\"0\" nr=\"0\" cri=\"0\" vs=\"0\" sm=\"0\" bl=\"7\"/>";
const wchar_t* const kT2P1 = L"<t2p1 vld=\"1\" fft=\"3\" mis=\"0\" fef=\"0\" prof=\"0\"/>";
// Only the opening tag, so that each case can add its own lists, leave one out, and close the
// element itself.
const wchar_t* const kT2PostOpen = L"<t2l1post vld=\"1\" nss=\"1\" np=\"1\" na=\"0\" ft=\"0\" fl=\"0\" fi=\"0\">";
const wchar_t* const kT2Plp =
    L"<plpl1 pid=\"4\" pt=\"0\" pl=\"0\" ff=\"0\" fri=\"0\" ffi=\"0\" gid=\"0\" cr=\"0\" mod=\"0\" rot=\"0\" "
    L"fec=\"0\" nb=\"0\" fi=\"0\" til=\"0\" tit=\"0\" af=\"0\" bf=\"0\" r1=\"0\" pm=\"0\" sf=\"0\" spf=\"0\"/>";

TEST(StatisticReaderTest, KvstatCases)
{
    // The tag is left open on purpose: each case adds the value type, possibly a value attribute,
    // and the end of the element.
    const std::wstring head = L"<kvstat res=\"0\" sid=\"5\" xid0=\"1\" xid1=\"2\" xid2=\"3\" xid3=\"4\" ";
    const struct { std::wstring text; KVAPI_RESULT want; int32_t valueType; } cases[] = {
        {head + L"vt=\"15\"/>", KVAPI_OK, 15},                       // no record, no error
        {head + L"vt=\"22\"/>", KVAPI_E_INVALID_TYPE, 22},
        {head + L"vt=\"-1\"/>", KVAPI_E_INVALID_TYPE, -1},
        {head + L"vt=\"16\"/>", KVAPI_E_INVALID_TYPE, 16},
        {head + L"vt=\"18\"/>", KVAPI_E_INVALID_TYPE, 18},
        {head + L"vt=\"8\"/>", KVAPI_E_NOT_SUPPORTED, 8},
        {head + L"vt=\"13\"/>", KVAPI_E_NOT_SUPPORTED, 13},
        {head + L"vt=\"19\"/>", KVAPI_E_NOT_SUPPORTED, 19},
        {head + L"vt=\"2\" dbl=\"abc\"/>", KVAPI_OK, 2},             // no digits: 0.0
        {head + L"vt=\"3\"/>", KVAPI_E_INTERNAL, 3},                 // value missing
        {head + L"vt=\"3\" int=\"\"/>", KVAPI_E_INTERNAL, 3},        // empty counts as missing
        {head + L"vt=\"6\"><t2datal1/></kvstat>", KVAPI_E_INTERNAL, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        auto s = std::make_unique<KvStatistic>(3);
        // An earlier integer value is in place before each reading, so the reader must replace an
        // existing state and cannot rely on a new statistic.
        s->SetValue(9);
        EXPECT_EQ(s->FromXml(c.text), c.want);
        // The id and the extra ids come before the value type in the reading order, so they are
        // stored even in the cases that end in an error.
        EXPECT_EQ(s->m_StatisticId, 5);
        EXPECT_EQ(s->m_IdXtra[3], 4);
        // The number from the text is kept even when it is refused, for example 22. A value type
        // found after a failed read therefore does not mean that a matching value exists.
        EXPECT_EQ(s->m_ValueType, c.valueType);
        s.reset();  // whatever was read, destroying the statistic frees only what it owns
    }

    KvStatistic s;
    // An empty res counts as missing, like the empty int in the table, and ends the reading at the
    // first attribute.
    EXPECT_EQ(s.FromXml(L"<kvstat res=\"\" sid=\"5\"/>"), KVAPI_E_INTERNAL);
    // Attributes are read in a fixed order and stored one by one. Here xid2 is absent, so res,
    // sid, xid0 and xid1 are kept, while xid2 stays at its default of -1.
    EXPECT_EQ(s.FromXml(L"<kvstat res=\"7\" sid=\"5\" xid0=\"1\" xid1=\"2\" vt=\"3\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(s.m_Result, 7);
    EXPECT_EQ(s.m_IdXtra[1], 2);
    EXPECT_EQ(s.m_IdXtra[2], -1);  // not reached
    // The id was 5 after the reading before this. It is 0 now because the old contents are cleared
    // even when no kvstat element is found, so a failed read does not preserve the previous value.
    EXPECT_EQ(s.FromXml(L"<other/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(s.m_StatisticId, 0);
    // This number equals the unset marker, yet it must be accepted. Whether an attribute is
    // missing has to be decided from the text and not from the converted number.
    ASSERT_EQ(s.FromXml(head + L"vt=\"3\" int=\"-2147483648\"/>"), KVAPI_OK);
    int value = 0;
    EXPECT_EQ(s.GetValue(value), KVAPI_OK);
    EXPECT_EQ(value, INT32_MIN);
    // The conversion stops at the first character that is not a digit, so 12abc is read as 12
    // without an error.
    ASSERT_EQ(s.FromXml(head + L"vt=\"3\" int=\"12abc\"/>"), KVAPI_OK);
    s.GetValue(value);
    EXPECT_EQ(value, 12);

    // the partly read record stays with the statistic
    ASSERT_EQ(s.FromXml(head + L"vt=\"6\"><t2datal1>" + kT2P1 + L"</t2datal1></kvstat>"), KVAPI_E_INTERNAL);
    const KvT2L1Data* t2 = nullptr;
    s.GetValue(t2);
    ASSERT_NE(t2, nullptr);
    EXPECT_EQ(t2->m_P1.m_FftSize, 3);
}

// The array argument works in two ways: a non-null pointer is the caller's own array with count as
// its capacity, and a null pointer asks for a new array that the caller must delete[].
TEST(StatisticReaderTest, ListIntoTheCallersOrANewArray)
{
    const std::wstring one = L"<kvstat res=\"0\" sid=\"3\" xid0=\"-1\" xid1=\"-1\" xid2=\"-1\" xid3=\"-1\" vt=\"3\" int=\"1\"/>";
    const std::wstring bad = L"<kvstat res=\"0\" sid=\"3\"/>";
    const std::wstring three = one + one + one;

    KvStatistic two[2];
    KvStatistic* array = two;
    int count = 2;
    // Three elements do not fit into two places, and this is noticed before anything is stored.
    // The count stays at the capacity of 2, so the caller does not learn from it how many places
    // are needed.
    EXPECT_EQ(KvStatistic::ListFromXml(three, array, count), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(two[0].m_StatisticId, 0);  // nothing changed

    array = nullptr;
    count = 0;
    ASSERT_EQ(KvStatistic::ListFromXml(three, array, count), KVAPI_OK);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(array[2].m_StatisticId, 3);
    delete[] array;

    array = nullptr;
    // Text without elements is a valid empty list. The array is still allocated, with length zero,
    // and has to be released like a longer one.
    ASSERT_EQ(KvStatistic::ListFromXml(L"", array, count), KVAPI_OK);
    EXPECT_NE(array, nullptr);
    EXPECT_EQ(count, 0);
    delete[] array;

    array = nullptr;
    count = 5;
    // The second element fails after the first was read. The new array is not handed out: the
    // pointer stays null, so there is nothing to release, and the old count of 5 becomes 0.
    EXPECT_EQ(KvStatistic::ListFromXml(one + bad + one, array, count), KVAPI_E_INTERNAL);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0);

    KvStatistic mine[4];
    array = mine;
    count = 4;
    // With the caller's own array the pointer stays and the count becomes 0, but the elements read
    // so far are not undone. After an error the contents must be treated as undefined by the
    // count.
    EXPECT_EQ(KvStatistic::ListFromXml(one + bad, array, count), KVAPI_E_INTERNAL);
    EXPECT_EQ(array, mine);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(mine[0].m_StatisticId, 3);  // read before the failure
}

TEST(DvbT2ReaderTest, Cases)
{
    const std::wstring post = std::wstring(kT2PostOpen) + L"<rfs><rf rfi=\"0\" frq=\"474000000\"/></rfs><plps>" + kT2Plp
                              + L"</plps><auxs/></t2l1post>";
    // The last three fields describe what is left in the record after the reading, in failing
    // cases too: the sizes of the RF and PLP lists, and the last L1-pre value, which remains unset
    // if that group was not reached.
    struct Case { std::wstring text; KVAPI_RESULT want; size_t rfs; size_t plps; int32_t baseLite; };
    // The groups are searched forward only, each from the end of the one before. An unknown
    // element in between does no harm, but a group standing ahead of its turn is passed over and
    // then counts as missing.
    const Case cases[] = {
        {L"<t2datal1>" + std::wstring(kT2P1) + kT2Pre + post + L"</t2datal1>", KVAPI_OK, 1, 1, 7},
        // another element between the groups is skipped
        {L"<t2datal1>" + std::wstring(kT2P1) + L"<x/>" + kT2Pre + post + L"</t2datal1>", KVAPI_OK, 1, 1, 7},
        // out of order: P1 and L1-pre are read, L1-post is not found after them
        {L"<t2datal1>" + post + kT2P1 + kT2Pre + L"</t2datal1>", KVAPI_E_INTERNAL, 0, 0, 7},
        // no "auxs": the RF and PLP lists are filled before the failure
        {L"<t2datal1>" + std::wstring(kT2P1) + kT2Pre + kT2PostOpen + L"<rfs><rf rfi=\"0\" frq=\"1\"/></rfs><plps>" + kT2Plp
             + L"</plps></t2l1post></t2datal1>",
         KVAPI_E_INTERNAL, 1, 1, 7},
        // an RF entry without "frq"
        {L"<t2datal1>" + std::wstring(kT2P1) + kT2Pre + kT2PostOpen + L"<rfs><rf rfi=\"0\"/></rfs><plps/><auxs/></t2l1post></t2datal1>",
         KVAPI_E_INTERNAL, 0, 0, 7},
        {L"<t2datal1>" + std::wstring(kT2P1) + L"</t2datal1>", KVAPI_E_INTERNAL, 0, 0, kKvUnset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        KvT2L1Data r;
        r.m_L1Post.m_Auxs.resize(3);  // emptied by the reader
        EXPECT_EQ(r.FromXml(c.text), c.want);
        EXPECT_EQ(r.m_P1.m_FftSize, 3);
        EXPECT_EQ(r.m_L1Pre.m_T2BaseLite, c.baseLite);
        EXPECT_EQ(r.m_L1Post.m_Rfs.size(), c.rfs);
        EXPECT_EQ(r.m_L1Post.m_Plps.size(), c.plps);
        // The last case fails before L1-post is looked for and still ends with an empty list, so
        // the lists are cleared before the groups are read and not when their own element is
        // found.
        EXPECT_TRUE(r.m_L1Post.m_Auxs.empty());
    }
}

TEST(DvbC2ReaderTest, Cases)
{
    // The nd count says 2 while the cases hold no complete slice or just one, and nn says 0 even
    // where notches follow. The lists are filled from the elements present and not checked against
    // these counts.
    const std::wstring head = L"<c2l1p2 nw=\"1\" c2=\"2\" sf=\"3\" bw=\"4\" gu=\"5\" fl=\"6\" ch=\"7\" nn=\"0\" rt=\"8\" nd=\"2\">";
    const std::wstring slice = L"<dsl1p2 did=\"1\" tu=\"0\" ol=\"0\" or=\"0\" ti=\"0\" dt=\"0\" fhd=\"0\" cc=\"0\" ln=\"0\" np=\"0\"><plps/></dsl1p2>";
    // A slice without the ln attribute. An entry joins the list only once it has been read
    // completely, so after a good slice and this one the list has size 1.
    const std::wstring noLn = L"<dsl1p2 did=\"2\" tu=\"0\" ol=\"0\" or=\"0\" ti=\"0\" dt=\"0\" fhd=\"0\" cc=\"0\" np=\"0\"><plps/></dsl1p2>";
    struct Case { std::wstring text; KVAPI_RESULT want; size_t slices; size_t notches; };
    const Case cases[] = {
        {head + L"<dss/><nos/></c2l1p2>", KVAPI_OK, 0, 0},
        {head + L"<dss/></c2l1p2>", KVAPI_E_INTERNAL, 0, 0},             // "nn" 0 does not excuse "nos"
        {head + L"<nos/><dss/></c2l1p2>", KVAPI_E_INTERNAL, 0, 0},       // "nos" must follow "dss"
        {head + L"<dss>" + slice + noLn + L"</dss><nos/></c2l1p2>", KVAPI_E_INTERNAL, 1, 0},
        {head + L"<dss>" + slice + L"</dss><nos><no nos=\"10\" now=\"4\"/><no nos=\"20\"/></nos></c2l1p2>",
         KVAPI_E_INTERNAL, 1, 1},
        {head + L"<dss>" + slice + L"<dsl1p2 did=\"3\" tu=\"0\" ol=\"0\" or=\"0\" ti=\"0\" dt=\"0\" fhd=\"0\" cc=\"0\" ln=\"0\" np=\"0\"/></dss><nos/></c2l1p2>",
         KVAPI_E_INTERNAL, 1, 0},                                          // a slice without "plps"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        KvC2L1Part2Data r;
        EXPECT_EQ(r.FromXml(c.text), c.want);
        // The attributes of the outer element are stored before its lists are read, so these two
        // values are the same in the failing cases.
        EXPECT_EQ(r.m_ReservedTone, 8);
        EXPECT_EQ(r.m_NumDSlice, 2);
        EXPECT_EQ(r.m_DSlices.size(), c.slices);
        EXPECT_EQ(r.m_Notches.size(), c.notches);
        if (c.notches > 0) {
            EXPECT_EQ(r.m_Notches[0].m_Start, 10);
            EXPECT_EQ(r.m_Notches[0].m_Width, 4);
        }
    }

    // a second reading leaves only the second text's items
    KvC2PlpSigData sig;
    const std::wstring plp = L"<c2ps pid=\"1\" fec=\"0\" mod=\"0\" cr=\"0\" hc=\"0\"/>";
    ASSERT_EQ(sig.FromXml(L"<c2psd np=\"2\"><plps>" + plp + plp + L"</plps></c2psd>"), KVAPI_OK);
    ASSERT_EQ(sig.FromXml(L"<c2psd np=\"1\"><plps>" + plp + L"</plps></c2psd>"), KVAPI_OK);
    EXPECT_EQ(sig.m_Plps.size(), 1u);
    // A count of zero does not make the list element optional: plps may be empty but must be
    // there. The count itself is stored before the search for it fails.
    EXPECT_EQ(sig.FromXml(L"<c2psd np=\"0\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(sig.m_NumPlp, 0);
}

TEST(IsdbtAndS2ReaderTest, Cases)
{
    const std::wstring layer = L"<isdbtlay segm=\"1\" mod=\"2\" cr=\"3\" ti=\"4\"/>";
    const std::wstring head = L"<isdbtpars bt=\"0\" tm=\"3\" gi=\"2\" prx=\"1\">";
    KvIsdbtParamData one;
    // The layer array has three fixed places. With a single layer in the text the reading
    // succeeds, and the other two places keep the unset marker.
    ASSERT_EQ(one.FromXml(head + L"<layers>" + layer + L"</layers></isdbtpars>"), KVAPI_OK);
    EXPECT_EQ(one.m_Layers[0].m_TimeInterleaving, 4);
    EXPECT_EQ(one.m_Layers[1].m_Segments, kKvUnset);
    EXPECT_EQ(one.m_Layers[2].m_Mod, kKvUnset);
    KvIsdbtParamData four;
    const std::wstring fourth = L"<isdbtlay segm=\"9\" mod=\"9\" cr=\"9\" ti=\"9\"/>";
    // The fourth layer has 9 in all its attributes, so any trace of it would show. The last place
    // must still hold the 1 of the third layer.
    ASSERT_EQ(four.FromXml(head + L"<layers>" + layer + layer + layer + fourth + L"</layers></isdbtpars>"), KVAPI_OK);
    EXPECT_EQ(four.m_Layers[2].m_Segments, 1);
    KvIsdbtParamData none;
    // The layers element itself is required, even though fewer than three layers are accepted. The
    // attributes of the outer element are stored before this is found out.
    EXPECT_EQ(none.FromXml(head + L"</isdbtpars>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(none.m_PartialReception, 1);
    EXPECT_EQ(none.FromXml(head + L"<layers><isdbtlay segm=\"1\"/></layers></isdbtpars>"), KVAPI_E_INTERNAL);

    KvS2IsiList isis;
    // The old entry shows that the reader clears the list first. Without that, 9 would survive the
    // empty text below.
    isis.push_back(9);
    ASSERT_EQ(isis.FromXml(L"<s2Isi/>"), KVAPI_OK);
    EXPECT_TRUE(isis.empty());
    // The reading stops at the entry without an id: 4 has been added, and 5 is not reached. The
    // part read so far stays in the list.
    EXPECT_EQ(isis.FromXml(L"<s2Isi><s2IsiIds id=\"4\"/><s2IsiIds/><s2IsiIds id=\"5\"/></s2Isi>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(isis, (std::vector<int32_t>{4}));

    KvS2IsiSigData sig;
    // The element has both attributes but no list element inside. The reading fails, yet the two
    // attributes are already in the record.
    EXPECT_EQ(sig.FromXml(L"<s2isidata id=\"3\" fcnt=\"77\"/>"), KVAPI_E_INTERNAL);
    EXPECT_EQ(sig.m_Isi, 3);
    EXPECT_EQ(sig.m_FrameCount, 77);
}

TEST(Atsc3ReaderTest, Cases)
{
    // Writes n elements whose attribute counts up from 0, so the value found in an array place
    // equals its index. With eight elements, place 7 must hold 7.
    auto items = [](const wchar_t* name, const wchar_t* attribute, int n) {
        std::wstring text;
        for (int i = 0; i < n; i++)
            text += std::wstring(L"<") + name + L" " + attribute + L"=\"" + std::to_wstring(i) + L"\"/>";
        return text;
    };
    const std::wstring plpHead =
        L"<atsc3l1plp id=\"1\" lls=\"1\" ly=\"0\" strt=\"0\" sz=\"0\" st=\"0\" fcl=\"0\" foc=\"0\" mod=\"0\" cr=\"0\" "
        L"tm=\"0\" ffs=\"0\" cffs=\"0\" ncb=\"0\" cbf=\"0\" pt=\"0\" nss=\"0\" ssi=\"0\" tei=\"0\" cd=\"0\" csr=\"0\" "
        L"his=\"0\" hntb=\"0\" hfbm=\"0\" hci=\"0\" lil=\"5\">";
    // Lets each case choose the lengths of the two lists on their own. The arrays they fill have 8
    // and 16 places, and unlike the layers above, these must be filled completely.
    auto plp = [&](int brfids, int hnfblks) {
        return plpHead + L"<brfids>" + items(L"brfid", L"br", brfids) + L"</brfids><hnfblks>"
               + items(L"hnfblk", L"hnfb", hnfblks) + L"</hnfblks></atsc3l1plp>";
    };
    // The two numbers are the expected contents of the last place in each array, which is set only
    // if the list was long enough and the reading got that far.
    struct Case { std::wstring text; KVAPI_RESULT want; int32_t lastBr; int32_t lastHnfb; };
    const Case plpCases[] = {
        {plp(8, 16), KVAPI_OK, 7, 15},
        {plp(9, 17), KVAPI_OK, 7, 15},                  // extra items are ignored
        {plp(7, 16), KVAPI_E_INTERNAL, kKvUnset, kKvUnset},
        {plp(8, 15), KVAPI_E_INTERNAL, 7, kKvUnset},     // attributes and RF ids stored before
    };
    // With 7 RF ids the reading ends before the second list, so both last places stay unset. With
    // 15 block counts the RF ids are complete, and only the second array is left unset at its end.
    for (const Case& c : plpCases) {
        SCOPED_TRACE(Narrow(c.text));
        KvAtsc3Plp p;
        EXPECT_EQ(p.FromXml(c.text), c.want);
        EXPECT_EQ(p.m_LdmInjectionLevel, 5);
        EXPECT_EQ(p.m_BondedRfIds[7], c.lastBr);
        EXPECT_EQ(p.m_HtiNumFecBlocks[15], c.lastHnfb);
    }

    // The text stops inside the quotes of the aot attribute. Each case supplies the number and the
    // closing quote, then the lists.
    const std::wstring detailHead = L"<atsc3l1detail ver=\"0\" nrf=\"0\" bs=\"-1\" tms=\"0\" tmm=\"0\" tmu=\"0\" tmn=\"0\" aot=\"";
    KvAtsc3L1Detail d;
    // Seven ids are needed and six are given, so the reading fails although the subframe element
    // that follows is acceptable.
    EXPECT_EQ(d.FromXml(detailHead + L"0\"><bsids>" + items(L"bsid", L"bbs", 6) + L"</bsids><atsc3sf/></atsc3l1detail>"),
              KVAPI_E_INTERNAL);
    ASSERT_EQ(d.FromXml(detailHead + L"-1\"><bsids>" + items(L"bsid", L"bbs", 7) + L"</bsids><atsc3sf/></atsc3l1detail>"),
              KVAPI_OK);
    EXPECT_EQ(d.m_TimeOffset, -1);
    EXPECT_EQ(d.m_BondedBsids[6], 6);
    // 4294967296 is 2 to the power of 32. Read as a 32-bit number it could not be represented, so
    // this value and the -1 before it check both the width and the sign of the offset.
    ASSERT_EQ(d.FromXml(detailHead + L"4294967296\"><bsids>" + items(L"bsid", L"bbs", 7)
                        + L"</bsids><atsc3sf><atsc3l1subfd mim=\"1\" mis=\"0\" fs=\"0\" rc=\"0\" gi=\"0\" nos=\"0\" "
                          L"pp=\"0\" pb=\"0\" sf=\"0\" sl=\"0\" mp=\"0\" fi=\"0\" snc=\"0\"><atsc3plps/></atsc3l1subfd>"
                          L"</atsc3sf></atsc3l1detail>"),
              KVAPI_OK);
    EXPECT_EQ(d.m_TimeOffset, 4294967296LL);
    ASSERT_EQ(d.m_Subframes.size(), 1u);
    EXPECT_TRUE(d.m_Subframes[0].m_Mimo);
    EXPECT_TRUE(d.m_Subframes[0].m_Plps.empty());
    // The subframe element is missing here, which is an error, while the empty one in the second
    // reading was accepted as a list without entries.
    EXPECT_EQ(d.FromXml(detailHead + L"0\"><bsids>" + items(L"bsid", L"bbs", 7) + L"</bsids></atsc3l1detail>"),
              KVAPI_E_INTERNAL);

    // The forward search also applies between the two outermost groups, so swapping them is an
    // error and not merely an unusual order.
    KvAtsc3L1Data data;
    EXPECT_EQ(data.FromXml(L"<atsc3l1><atsc3l1basic/><atsc3bootstrap mv=\"1\" ns=\"0\" ewu=\"0\" mtn=\"0\" sbw=\"0\" "
                           L"bc=\"0\" pas=\"0\" lbf=\"0\" pls=\"0\" pgi=\"0\" pp=\"0\"/></atsc3l1>"),
              KVAPI_E_INTERNAL);
    EXPECT_EQ(data.m_Bootstrap.m_MinorVersion, 1);  // read, but the L1-basic before it is not found after it
}

} // namespace
