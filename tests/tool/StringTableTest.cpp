/*
 * Checks how a table of text cells turns into aligned lines of output. A small derived class fills
 * the table: a case lays down its columns first, then its rows, and compares ToString with the
 * exact text, trailing blanks included. The static padding and centring helpers get their own
 * case, because their rounding decides where centred and spanned cells land.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "StringTable.h"

using Lanthor::StringTable;

namespace {

class TestTable : public StringTable
{
public:
    void AddColumn(int alignment, int indent) { m_Columns.push_back({alignment, indent, -1}); }
    Row& Add(std::initializer_list<Cell> cells)
    {
        Row& row = AddRow();
        row.assign(cells);
        return row;
    }
};

StringTable::Cell Text(const char* text) { return {1, 0, text}; }

} // namespace

TEST(StringTableTest, OrdinaryCellsAlignInTheirColumns)
{
    TestTable t;
    t.AddColumn(StringTable::Right, 1);
    t.AddColumn(StringTable::Left, 2);
    t.AddColumn(StringTable::Centered, 2);
    t.AddColumn(StringTable::Left, 2);
    t.Add({Text("#"), Text("Name"), Text("Mid"), Text("Last")});
    t.Add({Text("10"), Text("ab"), Text("x"), Text("")});
    t.Add({Text("9"), Text(""), Text(""), Text("tail")});
    t.Add({Text("7"), Text("long name"), Text(""), Text("")});
    // A blank cell in the middle still takes its place, while a blank last cell adds nothing, not
    // even its indent. Row 7 therefore ends in 5 blanks, the indent 2 and width 3 of the Mid
    // column.
    EXPECT_EQ(t.ToString(),
              "  #  Name       Mid  Last\n"
              " 10  ab          x \n"
              "  9                  tail\n"
              "  7  long name     \n");
    EXPECT_EQ(t.Columns()[1].width, 9);
}

TEST(StringTableTest, CenteringRules)
{
    EXPECT_EQ(StringTable::Center("ab", ' ', 5), "  ab ");
    // The 7 spare places split into 4 left and 3 right; on each side the one next to the text
    // stays blank.
    EXPECT_EQ(StringTable::Center("ab", '-', 9), "--- ab --");
    EXPECT_EQ(StringTable::Center("ab", '-', 2), "ab");
    EXPECT_EQ(StringTable::Center("ab", '-', 3), " ab");
    EXPECT_EQ(StringTable::Center("ab", '-', 4), " ab ");
    // A text longer than its space gives a negative offset, which is the overhang on the left.
    EXPECT_EQ(StringTable::CenterOffset(8, 6), -1);
    EXPECT_EQ(StringTable::CenterOffset(2, 5), 2);
    EXPECT_EQ(StringTable::CenterOffset(3, 5), 1);
    EXPECT_EQ(StringTable::PadLeft("abc", 2), "abc");
    EXPECT_EQ(StringTable::PadRight("a", 3), "a  ");
}

TEST(StringTableTest, FillCellsUseTheirCharacterOnlyWithRoom)
{
    TestTable t;
    t.AddColumn(StringTable::Left, 1);
    t.Add({Text("abcdefgh")});
    t.Add({{1, '=', "ab"}});
    // 3 spare places split 2 and 1, which leaves no '=' for the right side, so both sides stay
    // blank.
    t.Add({{1, '=', "abcde"}});
    EXPECT_EQ(t.ToString(), " abcdefgh\n == ab ==\n   abcde \n");
}

TEST(StringTableTest, SpannedCellRaisesTheIndentAndCarriesItsOverhang)
{
    TestTable t;
    t.AddColumn(StringTable::Left, 0);
    t.AddColumn(StringTable::Left, 1);
    t.AddColumn(StringTable::Left, 3);
    t.Add({{2, 0, "Headline"}, {-1, 0, "hidden"}, Text("z")});
    t.Add({Text("ab"), Text("cde"), Text("z")});
    // Headline has 8 characters over 2 + 1 + 3 = 6 places and hangs over by 1 on each side. The
    // right overhang uses up 1 of the third column's indent of 3, so both z still follow 11
    // characters.
    EXPECT_EQ(t.ToString(),
              " Headline  z\n"
              "  ab cde   z\n");
    EXPECT_EQ(t.Columns()[0].indent, 2) << "one blank in front of the centred text";
}

TEST(StringTableTest, SpannedCellNeedsText)
{
    TestTable t;
    t.AddColumn(StringTable::Left, 1);
    t.AddColumn(StringTable::Left, 1);
    t.Add({{2, 0, ""}, Text("x")});
    EXPECT_THROW(t.ToString(), std::logic_error);
}
