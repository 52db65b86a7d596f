// A grid of text cells rendered as plain text with aligned columns. Column widths come
// from the cell texts when the table is rendered; a cell may span several columns (its
// text centred over them) or carry a fill character (its text centred between runs of it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Lanthor {

class StringTable
{
public:
    struct Cell
    {
        /// 1 ordinary; 2 or more spans the following columns; 0 renders like 1 but does not
        /// count for column widths; negative hides the cell.
        int32_t span = 1;
        char fill = 0;  ///< 0 for none
        std::string text;
    };
    using Row = std::vector<Cell>;

    enum Alignment : int32_t { Centered = 0, Left = 1, Right = 2 };
    struct Column
    {
        int32_t alignment;  ///< any other value writes no text for the column
        int32_t indent;     ///< blanks before the content; rendering may raise it
        int32_t width;      ///< set by rendering
    };

    virtual ~StringTable() = default;

    /// The whole table, each row ended by "\n". Updates the column widths and may raise
    /// indents so that spanned texts keep a blank in front; throws std::logic_error for a
    /// spanned cell without text.
    std::string ToString();
    Row& AddRow();

    static std::string PadLeft(const std::string& text, int width);
    static std::string PadRight(const std::string& text, int width);
    /// The text centred in width between runs of fill, with one blank on either side;
    /// an odd excess goes to the left.
    static std::string Center(const std::string& text, char fill, int width);
    /// Where a text of length l starts when centred in an area of width w; negative when
    /// the text is wider.
    static int CenterOffset(int l, int w);
    /// The column's width; a spanning cell adds the indent and width of each column it covers.
    int GetCellWidth(const Row& row, int column) const;

    const std::vector<Row>& Rows() const { return m_Rows; }
    const std::vector<Column>& Columns() const { return m_Columns; }

protected:
    std::vector<Row> m_Rows;
    std::vector<Column> m_Columns;
};

} // namespace Lanthor
