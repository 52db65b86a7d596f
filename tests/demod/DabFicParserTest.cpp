#include "Demod/DabFicParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Kvapi;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fig(int type, const Bytes& data)
{
    Bytes f = {uint8_t(type << 5 | int(data.size()))};
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// FIGs packed into one 30-byte FIB, the rest end marker and padding.
Bytes Fib(const std::vector<Bytes>& figs)
{
    Bytes fib;
    for (const Bytes& f : figs)
        fib.insert(fib.end(), f.begin(), f.end());
    EXPECT_LE(fib.size(), 30u);
    fib.resize(30, 0xFF);
    return fib;
}

Bytes Label16(const Bytes& text, uint8_t pad = ' ')
{
    Bytes l = text;
    l.resize(16, pad);
    return l;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A FIG 1: identifier fields, the 16 label bytes, the character flag field.
Bytes LabelFig(const Bytes& head, const Bytes& label)
{
    return Fig(1, Concat({head, label, {0xFF, 0x00}}));
}

Bytes Text(const char* s)
{
    return Bytes(s, s + std::char_traits<char>::length(s));
}

void Feed(DabFicParser& p, const std::vector<Bytes>& fibs)
{
    for (size_t i = 0; i < fibs.size(); ++i)
        p.ParseFib(fibs[i].data(), 0, int(i % 3));
}

} // namespace

TEST(DabFicParserTest, FibsBuildTheEnsembleDatabase)
{
    DabFicParser p;
    const std::vector<Bytes> fibs = {
        // FIG 0/0 of length 6 is ignored, then one of length 5; FIG 0/9.
        Fib({Fig(0, {0x00, 0xE1, 0x23, 0x00, 0x00, 0x00}), Fig(0, {0x00, 0xE1, 0x23, 0x02, 0x05}),
             Fig(0, {0x09, 0x80 | 0x20 | 0x02, 0xE0, 0x01})}),
        // FIG 0/1: SubChId 1 short form (table index 8), SubChId 2 long form EEP-A level 2 (3-A),
        // 96 CU; a long-form entry with only 3 bytes left ends the FIG.
        Fib({Fig(0, {0x01, 0x04, 0x00, 0x08, 0x08, 0x40, 0x80 | 0x08, 0x60, 0x0C, 0x00, 0x80})}),
        // FIG 0/2 16-bit: SId 0xE123, CAId 2, two components: audio on SubChId 1 (ASCTy 63, primary),
        // packet data SCId 0x123.
        Fib({Fig(0, {0x02, 0xE1, 0x23, 0x22, 0x3F, 0x06, 0xC4, 0x8C})}),
        // FIG 0/2 32-bit: SId 0xE2345678, local, one data component on SubChId 2.
        Fib({Fig(0, {0x22, 0xE2, 0x34, 0x56, 0x78, 0x81, 0x45, 0x08})}),
        // FIG 0/5 short (SubChId 1, language 0x09), long (SCId 0x123, language 0x0F); FIG 0/14.
        Fib({Fig(0, {0x05, 0x01, 0x09, 0x81, 0x23, 0x0F}), Fig(0, {0x0E, 0x09})}),
        Fib({LabelFig({0x00, 0xE1, 0x23}, Label16(Text("ENSEMBLE")))}),
        Fib({LabelFig({0x01, 0xE1, 0x23}, Label16(Text("Radio \x80")))}),
        // Character set 15 (UTF-8) on the 32-bit service.
        Fib({LabelFig({0xF5, 0xE2, 0x34, 0x56, 0x78}, Label16(Text("Daten \xC3\xA4")))}),
        // Component label, set 6 (UTF-16), SCIdS 1 of the 16-bit service.
        Fib({LabelFig({0x64, 0x01, 0xE1, 0x23},
                      {0x00, 'P', 0x00, 'k', 0x00, 't', 0x01, 0x5B, 0x00, ' ', 0x00, ' ', 0x00, ' ', 0x00, ' '})}),
    };
    Feed(p, fibs);
    EXPECT_EQ(p.EId(), 0xE123);
    EXPECT_EQ(p.CifCount(), 2 * 250 + 5);

    DabFicParser::EnsembleInfo info;
    info.m_Mode = 1;
    p.GetInfo(info);
    EXPECT_EQ(info.m_Mode, 1);  // not the parser's field
    EXPECT_EQ(info.m_Country, 14);
    EXPECT_EQ(info.m_Reference, 0x123);
    EXPECT_EQ(info.m_Ecc, 0xE0);
    EXPECT_EQ(info.m_Iti, 1);
    EXPECT_EQ(info.m_Lto, -2);
    EXPECT_EQ(info.m_ExtFlag, 1);
    EXPECT_EQ(info.m_Label, L"ENSEMBLE");

    ASSERT_EQ(info.m_SubChannels.size(), 2u);
    const auto& uep = info.m_SubChannels.at(1);
    EXPECT_EQ(uep.m_Size, 42);  // table index 8
    EXPECT_EQ(uep.m_Level, 2);
    EXPECT_EQ(uep.m_BitRate, 48);
    EXPECT_EQ(uep.m_Option, -1);
    EXPECT_FALSE(uep.m_Eep);
    EXPECT_EQ(uep.m_FecScheme, -1);
    EXPECT_EQ(uep.m_TableIndex, 8);
    const auto& eep = info.m_SubChannels.at(2);
    EXPECT_TRUE(eep.m_Eep);
    EXPECT_EQ(eep.m_Level, 3);
    EXPECT_EQ(eep.m_Size, 96);
    EXPECT_EQ(eep.m_BitRate, 128);
    EXPECT_EQ(eep.m_Start, 0x40);
    EXPECT_EQ(eep.m_FecScheme, 1);
    EXPECT_EQ(eep.m_TableIndex, -1);

    ASSERT_EQ(info.m_Services.size(), 2u);
    const auto& s16 = info.m_Services[0];
    EXPECT_EQ(s16.m_Country, 14);
    EXPECT_EQ(s16.m_Ecc, -1);
    EXPECT_EQ(s16.m_Reference, 0x123);
    EXPECT_EQ(s16.m_CaId, 2);
    EXPECT_EQ(s16.m_Label, L"Radio \u00E1");  // EBU Latin 0x80
    ASSERT_EQ(s16.m_Components.size(), 2u);
    EXPECT_EQ(s16.m_Components[0].m_TmId, 0);
    EXPECT_EQ(s16.m_Components[0].m_AscTy, 63);
    EXPECT_EQ(s16.m_Components[0].m_SubChId, 1);
    EXPECT_TRUE(s16.m_Components[0].m_Primary);
    EXPECT_EQ(s16.m_Components[0].m_Language, 9);
    EXPECT_EQ(s16.m_Components[1].m_TmId, 3);
    EXPECT_EQ(s16.m_Components[1].m_ScId, 0x123);
    EXPECT_EQ(s16.m_Components[1].m_Language, 15);
    EXPECT_EQ(s16.m_Components[1].m_Label, L"Pkt\u015B");
    const auto& s32 = info.m_Services[1];
    EXPECT_EQ(s32.m_Ecc, 0xE2);
    EXPECT_EQ(s32.m_Country, 3);
    EXPECT_EQ(s32.m_Reference, 0x45678);
    EXPECT_TRUE(s32.m_Local);
    EXPECT_EQ(s32.m_Label, L"Daten \u00E4");
    ASSERT_EQ(s32.m_Components.size(), 1u);
    EXPECT_EQ(s32.m_Components[0].m_TmId, 1);
    EXPECT_EQ(s32.m_Components[0].m_DscTy, 5);
    EXPECT_EQ(s32.m_Components[0].m_SubChId, 2);
}

TEST(DabFicParserTest, LabelsByCharacterSet)
{
    const Bytes utf16Padded = {0x00, 'A', 0x00, 'B', 0x00, ' ', 0x00, ' ', 0x00, ' ', 0x00, ' ', 0x00, ' ', 0x00, ' '};
    const struct {
        const char* what;
        int set;
        Bytes bytes;
        std::wstring want;
    } cases[] = {
        {"inner spaces stay", 0, Label16(Text("  Two  words")), L"  Two  words"},
        {"EBU Latin upper half", 0, Label16({0x8B, 0x80, 'x'}), L"\u00C7\u00E1x"},
        {"UTF-8", 15, Label16(Text("\xE2\x82\xAC 5")), L"\u20AC 5"},
        {"UTF-16 trailing spaces", 6, utf16Padded, L"AB"},
        {"set 1", 1, Label16(Text("Latin 2")), L""},
        {"set 14", 14, Label16(Text("Greek")), L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DabFicParser::ConvertLabel(c.set, c.bytes.data()), c.want);
    }
}

TEST(DabFicParserTest, EntriesExpireAfterTheirAge)
{
    DabFicParser p;
    const Bytes service = Fib({Fig(0, {0x02, 0xE1, 0x23, 0x00}),
                               LabelFig({0x01, 0xE1, 0x23}, Label16(Text("Gone")))});
    const Bytes empty = Fib({});
    p.ParseFib(service.data(), 0, 0);  // counter 1
    int serviceGone = -1, labelGone = -1;
    for (int group = 2; group <= 500 && labelGone < 0; ++group) {
        p.ParseFib(empty.data(), 0, 0);
        p.ParseFib(empty.data(), 0, 1);
        if (serviceGone < 0 && p.Services().empty())
            serviceGone = group;
        if (labelGone < 0 && p.ServiceLabels().empty())
            labelGone = group;
    }
    // Ageing runs at multiples of 8: more than 40 (410) groups old means 48 (416) here.
    EXPECT_EQ(serviceGone, 48);
    EXPECT_EQ(labelGone, 416);
    EXPECT_GE(serviceGone - 1, 41);
    EXPECT_LE(serviceGone - 1, 48);
    p.Reset();
    EXPECT_EQ(p.Counter(), 0);
}

TEST(DabFicParserTest, FigLengthsNeverLeaveTheFib)
{
    DabFicParser p;
    // A FIG 0/1 long-form entry after a short one, cut so that only 3 bytes remain.
    Bytes fib = Fib({Fig(0, {0x01, 0x04, 0x00, 0x08, 0x08, 0x40, 0x80})});
    p.ParseFib(fib.data(), 0, 0);
    ASSERT_EQ(p.SubChannels().size(), 1u);
    EXPECT_EQ(p.SubChannels()[0].m_SubChId, 1);
    // A FIG that claims to run past byte 30 ends the walk; the FIG before it counts.
    Bytes over = Fib({Fig(0, {0x00, 0xE4, 0x56, 0x00, 0x01})});
    over[6] = 0x1F;  // FIG 0 of 31 bytes from byte 6
    over[7] = 0x00;
    p.ParseFib(over.data(), 0, 0);
    EXPECT_EQ(p.EId(), 0xE456);
    // A label FIG of the wrong length is ignored.
    Bytes shortLabel = Fib({LabelFig({0x01, 0xE1, 0x23}, Bytes(15, 'x'))});
    p.ParseFib(shortLabel.data(), 0, 0);
    EXPECT_TRUE(p.ServiceLabels().empty());
}
