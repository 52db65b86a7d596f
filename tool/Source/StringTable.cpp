/*
 * Lays out rows of cells as aligned text in three passes. ToString takes the column widths from
 * the ordinary cells, then raises indents where a spanning text would touch what stands before it,
 * then writes the text. The last two passes hand a carry from cell to cell: positive when a text
 * ran past its area, negative when blanks are still owed. Widths are computed anew on each call,
 * but raised indents stay.
 */
#include "StringTable.h"

#include <algorithm>
#include <stdexcept>

namespace Lanthor {

namespace {

// A row may be shorter than the table; what it lacks renders as empty ordinary cells.
const StringTable::Cell& CellAt(const StringTable::Row& row, size_t k)
{
    static const StringTable::Cell kEmpty;
    return k < row.size() ? row[k] : kEmpty;
}

int Length(const std::string& text)
{
    return int(text.size());
}

void Blanks(std::string& out, int n)
{
    if (n > 0)
        out.append(size_t(n), ' ');
}

} // namespace

// The reference holds only until the next AddRow, which may move the rows.
StringTable::Row& StringTable::AddRow()
{
    m_Rows.emplace_back();
    return m_Rows.back();
}

std::string StringTable::PadLeft(const std::string& text, int width)
{
    return Length(text) < width ? std::string(size_t(width - Length(text)), ' ') + text : text;
}

std::string StringTable::PadRight(const std::string& text, int width)
{
    return Length(text) < width ? text + std::string(size_t(width - Length(text)), ' ') : text;
}

// For "abc", '-' and width 10, d = 3 and e = 2 give "--- abc --". Text that doesn't fit is
// returned whole, not cut.
std::string StringTable::Center(const std::string& text, char fill, int width)
{
    const int l = Length(text);
    if (width <= l)
        return text;
    if (width == l + 1)
        return " " + text;
    if (width == l + 2)
        return " " + text + " ";
    const int d = (width - l - 1) / 2;
    const int e = width - l - d - 2;
    return std::string(size_t(d), fill) + " " + text + " " + std::string(size_t(e), fill);
}

// Rounds up when the text fits, which matches Center: l = 3, w = 10 gives 4. For wider text the
// division goes toward zero, so l = 9, w = 6 gives -1.
int StringTable::CenterOffset(int l, int w)
{
    return ((w >= l ? 1 : 0) + w - l) / 2;
}

// The first column's own indent is left out: widths 5 and 4 with a second indent of 2 make 11 for
// a span of 2. Needs the widths from ToString's first pass.
int StringTable::GetCellWidth(const Row& row, int column) const
{
    const int columns = int(m_Columns.size());
    if (column < 0 || column >= columns)
        return 0;
    int width = m_Columns[size_t(column)].width;
    const int span = CellAt(row, size_t(column)).span;
    for (int j = column + 1; j < column + span && j < columns; j++)
        width += m_Columns[size_t(j)].indent + m_Columns[size_t(j)].width;
    return width;
}

std::string StringTable::ToString()
{
    const size_t columns = m_Columns.size();

    for (size_t k = 0; k < columns; k++) {
        int width = 0;
        for (const Row& row : m_Rows)
            if (CellAt(row, k).span == 1)
                width = std::max(width, Length(CellAt(row, k).text));
        m_Columns[k].width = width;
    }

    for (const Row& row : m_Rows) {
        int carry = 0;
        for (size_t k = 0; k < columns; k++) {
            const Cell& cell = CellAt(row, k);
            Column& col = m_Columns[k];
            if (cell.span >= 2) {
                if (cell.text.empty())
                    throw std::logic_error(
                        "Assertion '!CellText.empty()' failed in StringTable::ToString "
                        "(Source//StringTable)");
                const int l = Length(cell.text);
                const int w = GetCellWidth(row, int(k));
                const int off = CenterOffset(l, w);
                // The gap before the text must be at least 1. With indent 2, no carry and offset
                // -2 it is 0, so the indent becomes 0 + 2 + 1 = 3.
                if (col.indent - carry + off < 1)
                    col.indent = carry - off + 1;
                carry = l + off - w;
            } else if (cell.span == 1) {
                carry = cell.text.empty() ? -(col.indent + col.width) : 0;
            }
        }
    }

    std::string out;
    for (const Row& row : m_Rows) {
        int carry = 0;
        for (size_t k = 0; k < columns; k++) {
            const Cell& cell = CellAt(row, k);
            const Column& col = m_Columns[k];
            const int l = Length(cell.text);
            // A hidden cell leaves carry alone. Columns under a spanning cell need one, or their
            // own cells are written too.
            if (cell.span < 0)
                continue;
            if (cell.fill != 0) {
                const int w = GetCellWidth(row, int(k));
                Blanks(out, col.indent - carry);
                // At w = l + 3 the fill would stand on the left only, so blanks are used until
                // both sides get some.
                out += Center(cell.text, l + 3 < w ? cell.fill : ' ', w);
                carry = 0;
            } else if (cell.span >= 2) {
                const int w = GetCellWidth(row, int(k));
                const int off = CenterOffset(l, w);
                Blanks(out, col.indent - carry + off);
                out += cell.text;
                carry = off + l - w;
            } else if (!cell.text.empty()) {
                Blanks(out, col.indent - carry);
                switch (col.alignment) {
                case Left: out += PadRight(cell.text, col.width); break;
                case Right: out += PadLeft(cell.text, col.width); break;
                case Centered: out += Center(cell.text, ' ', col.width); break;
                default: break;
                }
                carry = 0;
            } else {
                // The empty cell's room is written by whatever comes next in the row.
                if (carry < 0)
                    Blanks(out, -carry);
                carry = -(col.indent + col.width);
            }
        }
        // Blanks still owed at the end of a row are dropped.
        out += "\n";
    }
    return out;
}

} // namespace Lanthor
