// The release document of the firmware flash: the attribute parsers, the document reader
// and the status a card's firmware gets from its variants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Device/Pcie/PcieFirmwareStatus.h"
#include "Device/Pcie/PcieReleaseDocument.h"
#include "sim/SimPcieFirmware.h"

using namespace Kvapi;

namespace {

// Release documents from the simulator or written out by hand go through the parser, and the tests
// check both the result code and what is left in the record after a failure. Release supplies a
// valid package with two variants, which single tests then alter in one place. Parse passes the
// length including the terminating zero, because the reader requires a terminator within the
// length given. The attribute parsers, the bit reversal and the two status functions are tested
// directly, without a document.
KVAPI_RESULT Parse(const std::string& text, KvFirmwareReleaseInfo* record)
{
    return ParseReleaseDocument(text.c_str(), int(text.size() + 1), record);
}

// The date is one the parser accepts, so a test that expects a refusal has to spoil another field.
KvSim::SimReleaseVariant Variant(const std::string& mnemonic, int version)
{
    KvSim::SimReleaseVariant v;
    v.m_mnemonic = mnemonic;
    v.m_version = version;
    v.m_buildDate = "2024-03-07 09:05";
    return v;
}

// The two variants differ in version and date, so a mix-up between them shows. White space around
// the first description and mixed case in its boot code exercise trimming and hex parsing in the
// same document.
KvSim::SimRelease Release()
{
    KvSim::SimRelease r;
    r.m_mnemonic = "KVA5086";
    r.m_version = 9;
    r.m_buildDate = "2024-03-07 09:05";
    KvSim::SimReleaseVariant a = Variant("KVA5086_1", 9);
    a.m_name = "Two inputs";
    a.m_description = "\n   Two SDI inputs\t \n";
    a.m_address = 0x200000;
    a.m_size = 123456;
    a.m_bootCode = "0x0aFF";
    r.m_variants = {a, Variant("KVA5086_2", 8)};
    r.m_variants[1].m_buildDate = "2023-12-31 23:59";
    return r;
}

} // namespace

TEST(ReleaseDocumentTest, AttributeParsers)
{
    int32_t d[5] = {};
    const auto date = [&](const wchar_t* text) {
        return ParseBuildDate(text, &d[0], &d[1], &d[2], &d[3], &d[4]);
    };
    EXPECT_EQ(date(L"2024-03-07 09:05"), KVAPI_OK);
    EXPECT_EQ(std::vector<int32_t>(d, d + 5), (std::vector<int32_t>{2024, 3, 7, 9, 5}));
    // Other separators are accepted between the fields, here slashes and a "T".
    EXPECT_EQ(date(L"2021/12/31T23:59"), KVAPI_OK);
    EXPECT_EQ(std::vector<int32_t>(d, d + 5), (std::vector<int32_t>{2021, 12, 31, 23, 59}));
    // A one-digit hour, a surplus digit at the end, letters in place of the hour and empty text
    // are each refused.
    for (const wchar_t* bad : {L"2024-03-07 9:05", L"2024-03-07 09:055", L"2024-03-07 xx:05", L""})
        EXPECT_EQ(date(bad), KVAPI_E_INVALID_FORMAT) << bad;

    // The number is a single digit after an underscore, with at least three characters before it:
    // "ABC_7" passes while "AB_7" does not. The number column counts only for rows that succeed.
    const struct
    {
        const wchar_t* mnemonic;
        KVAPI_RESULT result;
        int32_t number;
    } variants[] = {
        {L"ABC_7", KVAPI_OK, 7}, {L"KVA5086_0", KVAPI_OK, 0}, {L"ABCD7", KVAPI_E_INVALID_FORMAT, 0},
        {L"C_7", KVAPI_E_INVALID_FORMAT, 0}, {L"AB_7", KVAPI_E_INVALID_FORMAT, 0}, {L"ABC_x", KVAPI_E_INVALID_FORMAT, 0},
    };
    for (const auto& c : variants) {
        // Starting at -1 tells a parsed 0, as from "KVA5086_0", from a value that was never
        // written.
        int32_t n = -1;
        EXPECT_EQ(ParseVariantNumber(c.mnemonic, &n), c.result) << c.mnemonic;
        if (c.result == KVAPI_OK) {
            EXPECT_EQ(n, c.number);
        }
    }

    // Starts as true so that the false for empty text must have been written by the parser. The
    // words are case-sensitive.
    bool b = true;
    EXPECT_EQ(ParseBool(L"", &b), KVAPI_OK);
    EXPECT_FALSE(b);
    EXPECT_EQ(ParseBool(L"true", &b), KVAPI_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(ParseBool(L"false", &b), KVAPI_OK);
    EXPECT_FALSE(b);
    EXPECT_EQ(ParseBool(L"TRUE", &b), KVAPI_E_INVALID_FORMAT);

    // The initial "x" shows that empty text clears the output and still succeeds. Otherwise "0x"
    // and 32 hex digits are required, and their case is kept; the last text has only 31.
    std::string md5 = "x";
    EXPECT_EQ(ParseMd5(L"", &md5), KVAPI_OK);
    EXPECT_EQ(md5, "");
    EXPECT_EQ(ParseMd5(L"0x0123456789abcdef0123456789ABCDEF", &md5), KVAPI_OK);
    EXPECT_EQ(md5, "0x0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(ParseMd5(L"0x0123456789abcdef0123456789ABCDE", &md5), KVAPI_E_INVALID_FORMAT);

    std::vector<uint8_t> bytes;
    EXPECT_EQ(ParseHexBytes(L"0x0aFF", &bytes), KVAPI_OK);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x0A, 0xFF}));
    // Refused are odd digit counts, a prefix without digits, a wrong prefix, a character that is
    // not hex, and a sign, which strtoul and its kin would accept.
    for (const wchar_t* bad : {L"0x0", L"0x0aF", L"0x", L"1x0a", L"0x0g", L"0x-1"})
        EXPECT_EQ(ParseHexBytes(bad, &bytes), KVAPI_E_INVALID_FORMAT) << bad;

    EXPECT_EQ(TrimWhiteSpace(L" \t\n a b \r\n"), L"a b");
    EXPECT_EQ(TrimWhiteSpace(L"  "), L"");
}

TEST(ReleaseDocumentTest, ReversesTheBitsOfEveryByte)
{
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; i++)
        bytes[size_t(i)] = uint8_t(i);
    std::vector<uint8_t> expected = bytes;
    KvSim::SimReverseBits(&expected);
    ReverseBitsInBytes(&bytes);
    EXPECT_EQ(bytes, expected);
    // Fixed values back up the comparison with the simulator, which would miss an error common to
    // both: 0x0A is 00001010 and reversed 01010000, that is 0x50.
    EXPECT_EQ(bytes[0x01], 0x80);
    EXPECT_EQ(bytes[0x0A], 0x50);
}

TEST(ReleaseDocumentTest, ReadsThePackageAndItsVariants)
{
    KvFirmwareReleaseInfo record;
    ASSERT_EQ(Parse(KvSim::SimReleaseDocument(Release()), &record), KVAPI_OK);
    EXPECT_EQ(record.m_Mnemonic, L"KVA5086");
    EXPECT_EQ(record.m_Version, 9);
    EXPECT_EQ(record.m_BuildYear, 2024);
    EXPECT_EQ(record.m_BuildMinute, 5);
    ASSERT_EQ(record.m_Variants.size(), 2u);
    const KvFirmwareVariantInfo& a = record.m_Variants.at(1);
    EXPECT_EQ(a.m_Mnemonic, L"KVA5086_1");
    EXPECT_EQ(a.m_Version, 9);
    EXPECT_EQ(a.m_Name, L"Two inputs");
    // The line breaks, blanks and tab that Release puts around this text are gone.
    EXPECT_EQ(a.m_Description, L"Two SDI inputs");
    EXPECT_EQ(a.m_Address, 0x200000u);
    EXPECT_EQ(a.m_Size, 123456);
    EXPECT_FALSE(a.m_Compressed);
    EXPECT_EQ(a.m_BootCode, (std::vector<uint8_t>{0x0A, 0xFF}));
    const KvFirmwareVariantInfo& b = record.m_Variants.at(2);
    EXPECT_EQ(b.m_Version, 8);
    EXPECT_EQ(b.m_BuildYear, 2023);
    EXPECT_EQ(b.m_BuildHour, 23);
    EXPECT_EQ(b.m_Description, L"");
}

TEST(ReleaseDocumentTest, RefusesWhatIsNotAPackage)
{
    KvFirmwareReleaseInfo record;
    KvSim::SimRelease r = Release();
    r.m_kind = "VARIANT";
    EXPECT_EQ(Parse(KvSim::SimReleaseDocument(r), &record), KVAPI_E_INVALID_FORMAT);
    // The mnemonic is stored before the kind is refused, while version and variants are not
    // reached. A failed parse can thus leave a partly filled record, so callers must go by the
    // result code.
    EXPECT_EQ(record.m_Mnemonic, L"KVA5086");
    EXPECT_EQ(record.m_Version, 0);
    EXPECT_TRUE(record.m_Variants.empty());

    const std::string good = KvSim::SimReleaseDocument(Release());
    EXPECT_EQ(ParseReleaseDocument(good.c_str(), 0, &record), KVAPI_E_NOT_FOUND);
    // No terminator inside the length given.
    EXPECT_EQ(ParseReleaseDocument(good.c_str(), int(good.size()), &record), KVAPI_E_NOT_FOUND);
    // A different root element counts as no document found, whereas the right root with missing or
    // malformed content is a format error, as the next cases show.
    EXPECT_EQ(Parse("<Other kind=\"PACKAGE\"/>", &record), KVAPI_E_NOT_FOUND);
    EXPECT_EQ(Parse("<FpgaInfo mnem=\"A\" kind=\"PACKAGE\"/>", &record), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(Parse("<FpgaInfo mnem=\"A\" kind=\"PACKAGE\"><Version version=\"x\"/></FpgaInfo>",
                    &record),
              KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(Parse("<FpgaInfo mnem=\"A\" kind=\"PACKAGE\"><Version version=\"3\"/>"
                    "<Variants/></FpgaInfo>",
                    &record),
              KVAPI_E_INVALID_FORMAT);
}

TEST(ReleaseDocumentTest, AVariantThatDoesNotParseEndsTheListAndKeepsTheEarlierOnes)
{
    KvSim::SimRelease r = Release();
    r.m_variants.push_back(Variant("KVA5086_3", 7));
    // One hex digit is not a whole byte, so the third variant fails. The first two stay in the
    // record and the valid fourth is never added, which leaves a size of 2.
    r.m_variants.back().m_bootCode = "0x1";
    r.m_variants.push_back(Variant("KVA5086_4", 7));
    KvFirmwareReleaseInfo record;
    EXPECT_EQ(Parse(KvSim::SimReleaseDocument(r), &record), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(record.m_Variants.size(), 2u);

    // Four characters are too few for a mnemonic with a variant number.
    r = Release();
    r.m_variants.push_back(Variant("AB_2", 7));
    EXPECT_EQ(Parse(KvSim::SimReleaseDocument(r), &record), KVAPI_E_INVALID_FORMAT);
    EXPECT_EQ(record.m_Variants.size(), 2u);

    // A later variant of the same number replaces the earlier one.
    r = Release();
    // Both variants now have number 1, and the prefix need not match the package's mnemonic. The
    // survivor has version 8, from the second entry. The size of 1 also shows that parsing drops
    // the variants the reused record held before.
    r.m_variants[1].m_mnemonic = "OTHER_1";
    ASSERT_EQ(Parse(KvSim::SimReleaseDocument(r), &record), KVAPI_OK);
    ASSERT_EQ(record.m_Variants.size(), 1u);
    EXPECT_EQ(record.m_Variants.at(1).m_Mnemonic, L"OTHER_1");
    EXPECT_EQ(record.m_Variants.at(1).m_Version, 8);

    // Without an image the variant is incomplete.
    const std::string noImage =
        "<FpgaInfo mnem=\"A\" kind=\"PACKAGE\"><Version version=\"3\" build_date=\"\"/><Variants>"
        "<Variant mnem=\"A_1\" version=\"3\" build_date=\"2024-01-01 00:00\"><Name desc=\"n\"/>"
        "<BootCode data=\"0x00\"/></Variant></Variants></FpgaInfo>";
    EXPECT_EQ(Parse(noImage, &record), KVAPI_E_INVALID_FORMAT);
    EXPECT_TRUE(record.m_Variants.empty());
}

// The first table maps the facts of one variant to a status; the second folds several such
// statuses into one for the card.
TEST(ReleaseDocumentTest, FirmwareStatusFromTheVariants)
{
    // last version, flash version, obsolete, date known, same date -> status of the variant.
    const struct
    {
        // A last version of -1 gives -1, and one below the flash version gives 3 even when
        // obsolete. Otherwise the date decides: with equal versions, a known but different date
        // gives 4 and an unknown one 1. Obsolete gives 5 only when the dates are the same.
        VariantFirmwareFacts facts;
        int status;
    } variants[] = {
        {{-1, 5, false, true, true}, -1}, {{5, 5, false, true, true}, 0},
        {{5, 5, false, true, false}, 4},  {{5, 5, false, false, false}, 1},
        {{5, 5, true, true, true}, 5},    {{5, 5, true, true, false}, 4},
        {{6, 5, false, true, true}, 2},   {{6, 5, false, false, false}, 4},
        {{6, 5, true, true, true}, 5},    {{6, 5, true, false, false}, 4},
        {{4, 5, true, true, true}, 3},
    };
    for (size_t i = 0; i < std::size(variants); i++)
        EXPECT_EQ(VariantFirmwareStatus(variants[i].facts), variants[i].status) << "row " << i;

    // Sets of variant statuses -> the card's status, starting up to date.
    const struct
    {
        // The numbers are not ranked by size. From weakest to strongest the rows imply 0, 3, 1, 2,
        // 4, 5, -1, so a new status needs a deliberate place in that order.
        std::vector<int> set;
        int status;
    } sets[] = {
        {{}, 0},        {{0, 0}, 0},    {{0, 3}, 3},     {{3, 1}, 1},     {{1, 2}, 2},
        {{2, 4}, 4},    {{5, 4}, 5},    {{4, 5, 0}, 5},  {{5, -1}, -1},   {{-1, 0, 5}, -1},
    };
    for (const auto& c : sets) {
        // Folds from 0, so an empty set stays 0. For {3, 1} the status goes from 0 to 3 and then
        // to 1; for {5, 4} it stays at 5, because a weaker status doesn't displace a stronger one.
        int status = 0;
        for (int v : c.set)
            status = MergeFirmwareStatus(status, v);
        EXPECT_EQ(status, c.status) << ::testing::PrintToString(c.set);
    }
}
