// The "MI" record list: both text variants round trip, and the forms that must be refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Demod/ParSvcBasics.h"
#include "Demod/ParSvcMiInfo.h"

namespace Svc = Kvapi::Service;

namespace {

// Gives the service exception's code, or -1000 if the call returns normally.
int32_t MiCodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Svc::Exc& e) {
        return e.m_Code;
    }
    return -1000;
}

// A record with values that are easy to damage on the way: negative numbers, a byte above 0x7F,
// and an id of 2^47 - 1 that does not fit in 32 bits.
Svc::MiInfo Sample()
{
    Svc::MiInfo r;
    r.m_AM = true;
    r.m_CUOV = true;
    r.m_AI = -1;
    r.m_AMC = 2;
    r.m_TS = 188;
    r.m_OT = "cafe\xE9";
    r.m_IP = "10.0.0.1";
    r.m_PID = -5;
    r.m_ID = 0x7FFFFFFFFFFFll;
    return r;
}

// One "MI" element with every attribute as written, then `change` applied to the text.
std::wstring OneMi(const std::function<void(std::wstring&)>& change)
{
    std::wstring text = Svc::WriteMiInfoList(L"V", {Sample()});
    change(text);
    return text;
}

// Changes the first match only. The check keeps a case from passing on unchanged text if the
// writer's format ever shifts, and it needs a void function because it returns on failure.
void Replace(std::wstring& text, const std::wstring& from, const std::wstring& to)
{
    const size_t at = text.find(from);
    ASSERT_NE(at, std::wstring::npos);
    text.replace(at, from.size(), to);
}

} // namespace

// Sends the same two records through the wide and the narrow form and compares whole lists, so
// each field that takes part in the equality must survive.
TEST(ParSvcMiInfoTest, ListsRoundTripInBothVariants)
{
    // An empty "OT" does not read back, so the second record has one too.
    Svc::MiInfo plain;
    plain.m_OT = "x";
    const std::vector<Svc::MiInfo> list = {Sample(), plain};
    const std::wstring wide = Svc::WriteMiInfoList(L"Mis", list);
    EXPECT_EQ(wide.rfind(L"<Mis Cnt=\"2\">", 0), 0u);
    EXPECT_NE(wide.find(L"<MI AM=\"true\" FT=\"false\" L59=\"false\" L61=\"false\" TT=\"false\" "
                         L"CUOV=\"true\" ID=\"140737488355327\" PID=\"-5\" PPN=\"0\" AI=\"-1\""),
              std::wstring::npos);
    EXPECT_EQ(Svc::ReadMiInfoList(wide, L"Mis"), list);
    EXPECT_EQ(Svc::MiInfoListFromXml(Svc::MiInfoListToXml("V", list)), list);
    // The narrow reader accepts the list under the name V only. Written as W it is refused with
    // 16, whereas completely empty text is a valid empty list.
    EXPECT_EQ(MiCodeOf([&] { Svc::MiInfoListFromXml(Svc::MiInfoListToXml("W", list)); }), 16);
    EXPECT_TRUE(Svc::MiInfoListFromXml("").empty());
    EXPECT_EQ(MiCodeOf([] { Svc::MiInfoListFromXml("<X/>"); }), 16);
}

// Starts from one well-formed record and alters a single attribute each time.
TEST(ParSvcMiInfoTest, AttributesAndCounts)
{
    // IP may be missing and is then empty. OT has to be present and not empty, as the refused
    // cases show.
    auto noIp = Svc::ReadMiInfoList(OneMi([](std::wstring& t) { Replace(t, L" IP=\"10.0.0.1\"", L""); }), L"V");
    EXPECT_EQ(noIp.at(0).m_IP, "");
    EXPECT_TRUE(Svc::ReadMiInfoList(OneMi([](std::wstring& t) { Replace(t, L"CUOV=\"true\"", L"CUOV=\"TRUE\""); }), L"V").at(0).m_CUOV);
    // The number in the record is decimal, so 010 is ten, while the count also accepts
    // hexadecimal. A negative count yields an empty list and leaves the record unread.
    EXPECT_EQ(Svc::ReadMiInfoList(OneMi([](std::wstring& t) { Replace(t, L"AI=\"-1\"", L"AI=\"010\""); }), L"V").at(0).m_AI, 10);
    EXPECT_EQ(Svc::ReadMiInfoList(OneMi([](std::wstring& t) { Replace(t, L"Cnt=\"1\"", L"Cnt=\"0x1\""); }), L"V").size(), 1u);
    EXPECT_TRUE(Svc::ReadMiInfoList(OneMi([](std::wstring& t) { Replace(t, L"Cnt=\"1\"", L"Cnt=\"-1\""); }), L"V").empty());
    // The OT cases rename the attribute or put an empty one before it, and the rest of the old
    // value becomes part of an unused attribute, so the element stays well formed.
    const struct
    {
        const char* name;
        std::wstring from, to;
    } refused[] = {
        {"no OT", L" OT=\"cafe", L" XX=\"cafe"},
        {"empty OT", L"OT=\"cafe", L"OT=\"\" X=\"cafe"},
        {"flag as digit", L"CUOV=\"true\"", L"CUOV=\"1\""},
        {"more than there are", L"Cnt=\"1\"", L"Cnt=\"2\""},
        {"no count", L"Cnt=\"1\"", L"C=\"1\""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        const std::wstring text = OneMi([&](std::wstring& t) { Replace(t, r.from, r.to); });
        EXPECT_EQ(MiCodeOf([&] { Svc::ReadMiInfoList(text, L"V"); }), 16);
    }
}
