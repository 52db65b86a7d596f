// Generated release documents read by the library and by libxml2 give the same record.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <random>
#include <string>

#include "Device/Pcie/PcieReleaseDocument.h"
#include "sim/SimPcieFirmware.h"

using namespace Kvapi;

namespace {

// Random releases are rendered to XML by the simulator, read once by ParseReleaseDocument and once
// by walking a libxml2 tree, and the two records are compared field by field. The tree walk
// repeats the library's conventions on trimming, hex bytes and repeated variant numbers, so a
// change to one of those must be made on both sides. It borrows ParseBuildDate from the library,
// so only the date text is found independently. Strings are widened byte by byte, which is right
// for ASCII text.
std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// An absent attribute reads as an empty string. xmlGetProp returns an allocated copy, so it is
// freed here once the text is in the std::string.
std::string Prop(xmlNode* node, const char* name)
{
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// Looks at direct children only and returns the first match, or nullptr when there is none. The
// type test passes over the text nodes that libxml2 keeps for white space between elements.
xmlNode* Child(xmlNode* parent, const char* name)
{
    for (xmlNode* n = parent->children; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == name)
            return n;
    return nullptr;
}

std::string Text(xmlNode* node)
{
    xmlChar* v = xmlNodeGetContent(node);
    std::string s = reinterpret_cast<const char*>(v);
    xmlFree(v);
    const size_t first = s.find_first_not_of(" \t\r\n");
    const size_t last = s.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

// The record as libxml2 reads the same document, the variant fields taken alike.
KvFirmwareReleaseInfo ReadWithLibXml2(const std::string& text)
{
    KvFirmwareReleaseInfo record;
    xmlDoc* doc = xmlReadMemory(text.data(), int(text.size()), "release.xml", nullptr, 0);
    // This is EXPECT and not ASSERT because ASSERT macros return without a value, which a function
    // returning a record can't do.
    EXPECT_NE(doc, nullptr);
    if (doc == nullptr)
        return record;
    xmlNode* root = xmlDocGetRootElement(doc);
    record.m_Mnemonic = Wide(Prop(root, "mnem"));
    xmlNode* version = Child(root, "Version");
    record.m_Version = std::atoi(Prop(version, "version").c_str());
    ParseBuildDate(Wide(Prop(version, "build_date")), &record.m_BuildYear, &record.m_BuildMonth,
                   &record.m_BuildDay, &record.m_BuildHour, &record.m_BuildMinute);
    for (xmlNode* n = Child(root, "Variants")->children; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        KvFirmwareVariantInfo v;
        v.m_Mnemonic = Wide(Prop(n, "mnem"));
        // The number is the last character of the mnemonic, a single digit: "KVA5086_1" gives 1.
        v.m_Number = v.m_Mnemonic.back() - L'0';
        v.m_Version = std::atoi(Prop(n, "version").c_str());
        ParseBuildDate(Wide(Prop(n, "build_date")), &v.m_BuildYear, &v.m_BuildMonth,
                       &v.m_BuildDay, &v.m_BuildHour, &v.m_BuildMinute);
        v.m_Name = Wide(Prop(Child(n, "Name"), "desc"));
        if (xmlNode* d = Child(n, "Description"))
            v.m_Description = Wide(Text(d));
        xmlNode* image = Child(n, "Image");
        v.m_Address = uint32_t(std::strtoul(Prop(image, "address").c_str(), nullptr, 16));
        v.m_Size = std::atoi(Prop(image, "size").c_str());
        v.m_Compressed = Prop(image, "compressed") == "true";
        v.m_Md5 = Prop(image, "md5_hash");
        const std::string code = Prop(Child(n, "BootCode"), "data");
        // Starts behind the "0x" and takes two digits at a time: "0x0aFF" gives 0x0A and 0xFF. An
        // empty attribute gives no bytes.
        for (size_t i = 2; i + 1 < code.size(); i += 2)
            v.m_BootCode.push_back(uint8_t(std::strtoul(code.substr(i, 2).c_str(), nullptr, 16)));
        // Assignment lets a later variant replace an earlier one of the same number, as the
        // library does.
        record.m_Variants[v.m_Number] = v;
    }
    xmlFreeDoc(doc);
    return record;
}

void ExpectSame(const KvFirmwareReleaseInfo& a, const KvFirmwareReleaseInfo& b)
{
    EXPECT_EQ(a.m_Mnemonic, b.m_Mnemonic);
    EXPECT_EQ(a.m_Version, b.m_Version);
    EXPECT_EQ(a.m_BuildYear, b.m_BuildYear);
    EXPECT_EQ(a.m_BuildMonth, b.m_BuildMonth);
    EXPECT_EQ(a.m_BuildDay, b.m_BuildDay);
    EXPECT_EQ(a.m_BuildHour, b.m_BuildHour);
    EXPECT_EQ(a.m_BuildMinute, b.m_BuildMinute);
    // Stops before the lookups by number below, as at() throws for a variant that the other record
    // lacks.
    ASSERT_EQ(a.m_Variants.size(), b.m_Variants.size());
    for (const auto& [n, v] : a.m_Variants) {
        SCOPED_TRACE(n);
        const KvFirmwareVariantInfo& w = b.m_Variants.at(n);
        EXPECT_EQ(v.m_Mnemonic, w.m_Mnemonic);
        EXPECT_EQ(v.m_Version, w.m_Version);
        EXPECT_EQ(v.m_BuildYear, w.m_BuildYear);
        EXPECT_EQ(v.m_BuildDay, w.m_BuildDay);
        EXPECT_EQ(v.m_BuildMinute, w.m_BuildMinute);
        EXPECT_EQ(v.m_Name, w.m_Name);
        EXPECT_EQ(v.m_Description, w.m_Description);
        EXPECT_EQ(v.m_Address, w.m_Address);
        EXPECT_EQ(v.m_Size, w.m_Size);
        EXPECT_EQ(v.m_Compressed, w.m_Compressed);
        EXPECT_EQ(v.m_Md5, w.m_Md5);
        EXPECT_EQ(v.m_BootCode, w.m_BootCode);
    }
}

// Days stop at 28 so that the date exists in every month. The zero padding matters, because
// ParseBuildDate refuses a one-digit hour such as "9:05".
std::string Date(std::mt19937& rng)
{
    char text[32];
    const auto u = [&rng](unsigned m) { return unsigned(rng() % m); };
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", 2000 + u(40), 1 + u(12),
                  1 + u(28), u(24), u(60));
    return text;
}

} // namespace

TEST(LibXml2AgreementTest, GeneratedDocumentsReadAlike)
{
    // The fixed seed lets a failing round be run again.
    std::mt19937 rng(26);
    // Two names hold XML entities, so the readers must also agree on decoding them.
    const char* const names[] = {"Two inputs", "ASI &amp; SDI", "Quad &lt;12G&gt;", "x"};
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        KvSim::SimRelease r;
        r.m_mnemonic = "KVA" + std::to_string(5000 + rng() % 1000);
        r.m_version = int(rng() % 100);
        r.m_buildDate = Date(rng);
        const int variants = 1 + int(rng() % 5);  // an empty list is refused
        for (int i = 0; i < variants; i++) {
            KvSim::SimReleaseVariant v;
            // The digit may repeat within one release, which exercises the replacement of variants
            // with equal numbers.
            v.m_mnemonic = r.m_mnemonic + "_" + std::to_string(rng() % 10);
            v.m_version = int(rng() % 100);
            v.m_buildDate = Date(rng);
            v.m_name = names[rng() % std::size(names)];
            v.m_description = rng() % 2 != 0 ? "  line one\n  line " + std::to_string(i) + " " : "";
            v.m_address = uint32_t(rng());
            v.m_size = int(rng() % 0x7FFFFFFF);
            std::string code = "0x";
            // Draws one to eight bytes; at least one is needed because "0x" without digits is
            // refused.
            for (unsigned n = 1 + rng() % 8; n-- > 0;) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02x", unsigned(rng() % 256));
                code += pair;
            }
            v.m_bootCode = code;
            r.m_variants.push_back(v);
        }
        const std::string text = KvSim::SimReleaseDocument(r);
        KvFirmwareReleaseInfo ours;
        // The length counts the terminating zero, without which the document is not found.
        ASSERT_EQ(ParseReleaseDocument(text.c_str(), int(text.size() + 1), &ours), KVAPI_OK) << text;
        ExpectSame(ours, ReadWithLibXml2(text));
    }
}
