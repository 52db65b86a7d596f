/*
 * Builds the element index of an XML document from its text. ParseDocument resets record 0, which
 * stands for the document itself, and ParseElements pulls nodes from the tokenizer and links one
 * record per element, using a stack of open elements to find the parent. Siblings form a list in
 * document order: next is 0 at the last one, and prev of the first one points to the last. Markup
 * errors do not stop the scan but set flags on records and add log entries, and CloseUnended
 * rebuilds the links where end tags are absent.
 */
#include "Xml/XmlDocument.h"

#include <vector>

namespace Kvapi {

// Stack entry for an element that still waits for its end tag. The name is kept as offset and
// length into the text, because the cursor's token moves on with the next node.
struct XmlOpenElement
{
    int32_t record;
    int32_t nameStart;
    int32_t nameLength;
};

// Empty text leaves a blank record 0 and adds no entry, while a text without elements, such as a
// lone comment, gets no_root_element. The result log is added to, not cleared.
bool XmlDocument::ParseDocument()
{
    ClearPositions();
    // Saved positions are record numbers, and these are handed out anew from 1.
    m_savedPositions.Clear();
    m_nextFreeRecord = 1;
    // A first guess of one record per 64 characters plus 8: 6400 characters give 108.
    m_index.Reserve(TextLength() / 64 + 8);
    Rec(0) = XmlElementRecord{};
    if (!m_text.empty()) {
        XmlTokenCursor cursor = Cursor(0);
        const int32_t first = ParseElements(0, cursor);
        Rec(0).length = TextLength();
        if (m_tagTooLong) {
            // Records could not say where its tags end, and edits would land in the
            // wrong place: the document is refused and nothing of it is indexed.
            Rec(0).flags |= kXmlRecParseError;
            // ParseElements has linked records by now; dropping the first child and the count
            // together unhooks them.
            Rec(0).firstChild = 0;
            m_nextFreeRecord = 1;
        } else if (first == 0) {
            AddResult(m_resultLog, L"no_root_element");
        } else {
            Rec(0).firstChild = first;
            // This also holds for an unended root that had children: in "<a><b/>" the element b is
            // moved up and becomes a sibling of a.
            if (Rec(first).next != 0)
                AddResult(m_resultLog, L"root_has_sibling");
        }
    }
    ClearPositions();
    return IsWellFormed();
}

// Appends the elements found from the cursor on as children of parent and returns the first new
// record, or 0 if there is none. 0 can mean "no link" because record 0 is the document and is
// nobody's child or sibling.
int32_t XmlDocument::ParseElements(int32_t parent, XmlTokenCursor& cursor)
{
    std::vector<XmlOpenElement> open;
    open.reserve(7);
    const int32_t baseLevel = Rec(parent).Level();
    const bool ignoreCase = cursor.tokenFlags & kXmlDocIgnoreCase;
    int32_t first = 0;
    XmlNodeInfo node;

    auto innermost = [&]() { return open.empty() ? parent : open.back().record; };
    m_tagTooLong = false;
    for (;;) {
        const int32_t type = NextNode(cursor, node);
        if (type == kXmlEndOfText)
            break;
        if ((type == kXmlElement && node.length > kXmlMaxStartTag)
            || (type == kXmlEndTag && node.length > kXmlMaxEndTag)) {
            // Only the first such tag is logged; the scan runs on, and ParseDocument reads the
            // flag afterwards.
            if (!m_tagTooLong)
                AddResult(m_resultLog, L"tag_too_long", nullptr, 0, node.start);
            m_tagTooLong = true;
        }
        if (type == kXmlElement) {
            const int32_t r = NewRecord();  // may move segments: take references after it
            const int32_t up = innermost();
            XmlElementRecord& rec = Rec(r);
            rec = XmlElementRecord{};
            rec.parent = up;
            rec.start = node.start;
            rec.length = node.length;
            rec.SetTagLengths(node.length, 0);
            // The stack holds just the ancestors at this point: with a base level of 0 the root
            // gets 0 and an element inside it 1.
            rec.SetLevel(static_cast<int32_t>(open.size()) + baseLevel);
            XmlElementRecord& parentRec = Rec(up);
            // prev of the first child names the last one, so appending needs no walk. With
            // children 2 and 3, adding 4 sets next of 3 to 4, prev of 4 to 3 and prev of 2 to 4.
            if (parentRec.firstChild != 0) {
                XmlElementRecord& firstChild = Rec(parentRec.firstChild);
                Rec(firstChild.prev).next = r;
                rec.prev = firstChild.prev;
                firstChild.prev = r;
            } else {
                parentRec.firstChild = r;
                // An only child is its own last sibling.
                rec.prev = r;
                rec.flags |= kXmlRecFirstChild;
            }
            // An empty element is complete already and waits for no end tag.
            if (!(node.nodeFlags & kXmlNodeEmpty))
                open.push_back({r, cursor.tokenStart, cursor.TokenLength()});
            if (first == 0)
                first = r;
        } else if (type == kXmlEndTag) {
            const int32_t nameLength = cursor.TokenLength();
            size_t match = open.size();
            // The innermost open element of that name wins. Lengths are compared first because
            // XmlNamesEqual reads nameLength characters on both sides.
            for (size_t i = open.size(); i-- > 0;) {
                if (open[i].nameLength == nameLength
                    && XmlNamesEqual(cursor.text + open[i].nameStart, cursor.text + cursor.tokenStart, nameLength,
                                     ignoreCase)) {
                    match = i;
                    break;
                }
            }
            // No open element has this name: the tag is logged and passed over, and the stack
            // stays as it is.
            if (match == open.size()) {
                Rec(parent).flags |= kXmlRecParseError;
                Rec(innermost()).flags |= kXmlRecContentError;
                AddResult(m_resultLog, L"lone_end_tag", cursor.Token().c_str(), 0, node.start);
                continue;
            }
            XmlElementRecord& rec = Rec(open[match].record);
            // The element now runs through its end tag. In "<a><b></a>" that tag starts at 6 with
            // length 4, so a gets length 10, and b, still above it on the stack, is closed as
            // unended.
            rec.length = node.start + node.length - rec.start;
            rec.SetTagLengths(rec.StartTagLength(), node.length);
            if (match + 1 < open.size())
                CloseUnended(parent, open.data() + match + 1, open.size() - match - 1, open[match].record,
                             node.start + 1, cursor.text);
            open.resize(match);
        } else if (type == kXmlSyntaxError) {
            Rec(parent).flags |= kXmlRecParseError;
            Rec(innermost()).flags |= kXmlRecContentError;
            // Tested before appending, so one batch of entries can carry the log past 1000
            // characters.
            if (m_resultLog.size() < 1000)
                m_resultLog += node.entries;
            // The node is reused and the tokenizer appends to its entries; kept ones would be
            // logged again with the next error.
            node.entries.clear();
        }
        // Text, whitespace, comments, CDATA, instructions and document types get no record.
    }
    // What is still open here never met its end tag, so the text length is logged as the place
    // where one was expected.
    if (!open.empty())
        CloseUnended(parent, open.data(), open.size(), parent, cursor.textLength, cursor.text);
    return first;
}

// Closes open[0..count) (outermost first) as elements without end tag. Their children
// become following siblings of them under target, in document order. All of them are
// closed in one pass, so that every record moves at most once per parse.
void XmlDocument::CloseUnended(int32_t parent, const XmlOpenElement* open, size_t count, int32_t target,
                               int32_t offset2, const wchar_t* text)
{
    Rec(parent).flags |= kXmlRecParseError;
    bool contentError = false;
    // Innermost first, so the log names the deepest element before those around it.
    for (size_t i = count; i-- > 0;) {
        const XmlOpenElement& e = open[i];
        XmlElementRecord& rec = Rec(e.record);
        const std::wstring name(text + e.nameStart, static_cast<size_t>(e.nameLength));
        AddResult(m_resultLog, L"unended_start_tag", name.c_str(), 0, rec.start, offset2);
        rec.length = rec.StartTagLength();
        rec.SetTagLengths(rec.StartTagLength(), 0);
        rec.flags |= kXmlRecUnended;
        // The element is about to lose its children, so the mark for bad content goes to target,
        // which takes them over.
        if (rec.flags & kXmlRecContentError) {
            contentError = true;
            rec.flags &= ~kXmlRecContentError;
        }
    }
    if (contentError)
        Rec(target).flags |= kXmlRecContentError;

    // Each element's children end with the next open element, whose next is still 0.
    const XmlElementRecord& innermost = Rec(open[count - 1].record);
    // The end of the joined chain is the last child of the innermost element, or that element
    // itself if it has none. It must be read now, as the joining below overwrites that prev.
    const int32_t chainEnd = innermost.firstChild != 0 ? Rec(innermost.firstChild).prev : open[count - 1].record;
    // Must come before the joining: once an open element's next leads to its former children, this
    // walk would run on through the deeper levels too.
    for (size_t i = 0; i < count; ++i) {
        for (int32_t c = Rec(open[i].record).firstChild; c != 0; c = Rec(c).next)
            Rec(c).parent = target;
    }
    for (size_t i = 0; i < count; ++i) {
        XmlElementRecord& rec = Rec(open[i].record);
        const int32_t firstChild = rec.firstChild;
        if (firstChild == 0)
            continue;
        // In "<a><b><c/><d></a>" b holds c and d; its next becomes c, so the children of a read b,
        // c, d.
        rec.next = firstChild;
        Rec(firstChild).prev = open[i].record;
        Rec(firstChild).flags &= ~kXmlRecFirstChild;
        rec.firstChild = 0;
    }
    // open[0] is a child of target, so a first child exists. Its prev must name the last sibling
    // again, or the next append would link to the wrong record.
    Rec(Rec(target).firstChild).prev = chainEnd;
}

} // namespace Kvapi
