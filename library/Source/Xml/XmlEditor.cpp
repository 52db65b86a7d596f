/*
 * Edits the document by splicing characters into the one text string and then correcting the
 * element records, so that offsets and text keep agreeing. An insertion picks a place from the
 * current position, changes the text, shifts the records behind it and only then links the new
 * records, whose offsets are already final. Markup from a caller is first parsed under a scratch
 * record, and its elements are relinked into the tree afterwards. Attribute edits and removals
 * follow the same pattern of one text replacement plus one signed shift. Removed records are
 * flagged as deleted, and the current position moves to what precedes them.
 */
#include "Xml/XmlDocument.h"

#include <algorithm>
#include <charconv>
#include <cwchar>
#include <system_error>

namespace Kvapi {

namespace {

constexpr int kDecimalRoom = 24;  // 20 digits, a sign and the terminator fit

// The digits of value, written backwards from the end of a kDecimalRoom buffer.
const wchar_t* FormatUnsigned(wchar_t* buffer, uint64_t value, bool negative = false)
{
    // The terminator takes the last slot and the digits grow towards the front, so no reversal is
    // needed.
    wchar_t* p = buffer + kDecimalRoom - 1;
    *p = 0;
    // The body runs at least once, so 0 gives "0" instead of an empty string.
    do {
        *--p = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative)
        *--p = L'-';
    // The result points somewhere inside the caller's buffer, not at its start, and is valid only
    // as long as that buffer.
    return p;
}

const wchar_t* FormatSigned(wchar_t* buffer, int64_t value)
{
    // the magnitude of the most negative value fits the unsigned type
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return FormatUnsigned(buffer, magnitude, value < 0);
}

} // namespace

// Tree links

void XmlDocument::Link(int32_t n, int32_t parent, int32_t after)
{
    // Siblings form a list whose last next is 0, while the first child's prev holds the last
    // child. That gives the last child in one step, but it means prev is a true previous sibling
    // only for records that are not first. The caller must have set the record's start and length;
    // only links, level and the first-child flag are written here.
    XmlElementRecord& rec = Rec(n);
    rec.parent = parent;
    rec.SetLevel(parent != 0 ? Rec(parent).Level() + 1 : 0);
    XmlElementRecord& up = Rec(parent);
    if (after != 0) {
        XmlElementRecord& sibling = Rec(after);
        rec.flags &= ~kXmlRecFirstChild;
        rec.next = sibling.next;
        rec.prev = after;
        sibling.next = n;
        // Without a next sibling the new record is the last child, so the first child's prev has
        // to point to it.
        if (rec.next != 0)
            Rec(rec.next).prev = n;
        else
            Rec(up.firstChild).prev = n;
        return;
    }
    rec.flags |= kXmlRecFirstChild;
    if (up.firstChild != 0) {
        XmlElementRecord& oldFirst = Rec(up.firstChild);
        rec.next = up.firstChild;
        // The old first child's prev held the last child, and the new first child takes that over.
        // If the old one was alone its prev was itself, which is still the right last child.
        rec.prev = oldFirst.prev;
        oldFirst.prev = n;
        oldFirst.flags &= ~kXmlRecFirstChild;
    } else {
        rec.next = 0;
        // An only child is its own last child.
        rec.prev = n;
    }
    up.firstChild = n;
}

int32_t XmlDocument::Unlink(int32_t n)
{
    // Takes the record out of its parent's list and deletes it with everything below it. The
    // result is the previous sibling, or 0 when it was first; the callers make that the new
    // current position.
    XmlElementRecord& rec = Rec(n);
    XmlElementRecord& up = Rec(rec.parent);
    int32_t previous = 0;
    if (up.firstChild == n) {
        up.firstChild = rec.next;
        if (rec.next != 0) {
            // The next sibling becomes first and inherits the pointer to the last child. With two
            // children that pointer is the remaining child itself.
            Rec(rec.next).prev = rec.prev;
            Rec(rec.next).flags |= kXmlRecFirstChild;
        }
    } else {
        previous = rec.prev;
        Rec(previous).next = rec.next;
        if (rec.next != 0)
            Rec(rec.next).prev = rec.prev;
        else
            Rec(up.firstChild).prev = rec.prev;
    }
    MarkSubtreeDeleted(n);
    return previous;
}

void XmlDocument::MarkSubtreeDeleted(int32_t n)
{
    // Walks the subtree in document order without recursion or a stack: down through firstChild,
    // then sideways through next, climbing by parent when a level is used up. Deep nesting
    // therefore costs no call stack. The walk ends on coming back to n, so the siblings of n are
    // not touched.
    int32_t r = n;
    for (;;) {
        // The assignment drops the other flags too; the links stay, since the walk still needs
        // them.
        Rec(r).flags = kXmlRecDeleted;
        if (Rec(r).firstChild != 0) {
            r = Rec(r).firstChild;
            continue;
        }
        while (r != n && Rec(r).next == 0)
            r = Rec(r).parent;
        if (r == n)
            return;
        r = Rec(r).next;
    }
}

void XmlDocument::ShiftSubtree(int32_t n, int32_t d)
{
    // The same stackless walk as in MarkSubtreeDeleted. Only starts move: an edit outside the
    // subtree leaves its lengths as they were.
    int32_t r = n;
    for (;;) {
        Rec(r).start += d;
        if (Rec(r).firstChild != 0) {
            r = Rec(r).firstChild;
            continue;
        }
        while (r != n && Rec(r).next == 0)
            r = Rec(r).parent;
        if (r == n)
            return;
        r = Rec(r).next;
    }
}

void XmlDocument::ShiftOffsets(int32_t parent, int32_t after, int32_t d)
{
    if (d == 0)
        return;
    // The record after is not changed itself. A caller that edited inside it has to adjust its
    // length, and the starts of its children, on its own.
    for (int32_t s = after != 0 ? Rec(after).next : Rec(parent).firstChild; s != 0; s = Rec(s).next)
        ShiftSubtree(s, d);
    // Each enclosing record grows by d, and whatever follows it on its own level moves by d.
    // Record 0 stands for the whole document and ends the climb. A negative d shrinks and moves
    // back in the same way.
    for (int32_t p = parent;; p = Rec(p).parent) {
        Rec(p).length += d;
        if (p == 0)
            return;
        for (int32_t s = Rec(p).next; s != 0; s = Rec(s).next)
            ShiftSubtree(s, d);
    }
}

void XmlDocument::ReplaceText(int32_t offset, int32_t removeLength, const std::wstring& insert)
{
    const size_t newLength = m_text.size() - static_cast<size_t>(removeLength) + insert.size();
    if (newLength > m_text.capacity())
        m_text.reserve(std::max(newLength, 2 * m_text.capacity()) + 128);  // doubling: fewer copies
    m_text.replace(static_cast<size_t>(offset), static_cast<size_t>(removeLength), insert);
    // The attribute cache is tied to this count, so an edit of the text that skipped it could
    // leave cached attribute offsets pointing at other characters.
    ++m_textVersion;
}

void XmlDocument::CompactSavedPositions()
{
    // Needed after a removal, since saved positions may still name deleted records. The test
    // passes over 0, which means no element rather than a dead one.
    if (m_savedPositions.Empty())
        return;
    m_savedPositions.Compact([this](int32_t r) { return r != 0 && !IsLive(r); });
}

// Splicing

bool XmlDocument::InsertNode(InsertRequest& request, InsertPlace& place)
{
    // Works in three steps: choose a text offset and the sibling to follow, change the text, shift
    // the records behind it. The new node has no record yet, so the caller creates and links one
    // from request and place. On failure neither text nor records have changed, though
    // request.nodeText may already carry line breaks.
    const int options = request.options;
    const bool before = options & kXmlInsertBefore;
    const bool lineBreaks = !(options & kXmlNoLineBreak);
    int32_t parent;
    int32_t reference;
    bool nodeReference = false;
    if (options & kXmlAddChild) {
        if (m_mainPos == 0)
            return false;
        parent = m_mainPos;
        reference = m_childPos;
    } else {
        parent = m_parentPos;
        reference = m_mainPos;
        nodeReference = HasNonElementNode();
    }
    auto lastChild = [this](int32_t p) { return Rec(p).firstChild != 0 ? Rec(Rec(p).firstChild).prev : 0; };
    // The first child needs its own case, because its prev is the last child and not a previous
    // sibling.
    auto previousSibling = [this](int32_t r) { return Rec(Rec(r).parent).firstChild == r ? 0 : Rec(r).prev; };

    int32_t pos = 0;
    int32_t after = 0;
    bool openParent = false;
    bool emptyParent = false;
    if (nodeReference) {
        pos = before ? m_nodeOffset : m_nodeOffset + m_nodeLength;
        // The current node lies between the main element and the next one, so the new node follows
        // the main element whether it goes before or after that node.
        after = reference;
    } else if (reference != 0) {
        pos = before ? Rec(reference).start : Rec(reference).End();
        after = before ? previousSibling(reference) : reference;
    } else if (parent != 0) {
        int32_t begin, end;
        if (ContentRange(parent, begin, end)) {
            pos = before ? begin : end;
            after = before ? 0 : lastChild(parent);
            emptyParent = begin == end;
        } else {
            // No end tag means there is no content to insert into, so the parent's tag must be
            // opened first.
            openParent = true;
            after = lastChild(parent);
        }
    } else {
        pos = before ? 0 : TextLength();
        after = before ? 0 : lastChild(0);
    }

    // The node's text becomes the inserted text: its line break, and in an empty parent
    // a line break before it.
    const int32_t nodeLength = static_cast<int32_t>(request.nodeText.size());
    const bool prefixed = !openParent && lineBreaks && emptyParent;
    std::wstring& insert = request.nodeText;
    if (prefixed)
        insert.insert(0, L"\r\n");
    if (lineBreaks)
        insert += L"\r\n";
    int32_t nodeStart;
    int32_t delta;
    if (openParent) {
        // <a/> loses its "/", an unended <a> keeps its ">"; the old ">" closes the new end tag.
        XmlElementRecord& up = Rec(parent);
        // The tag must really end in "/>", or in ">" when it is unended, because the splice below
        // reuses those characters.
        const int32_t tagEnd = up.start + up.StartTagLength();
        const bool unended = up.flags & kXmlRecUnended;
        if (tagEnd > TextLength() || tagEnd - up.start < 2 || m_text[tagEnd - 1] != L'>'
            || (!unended && m_text[tagEnd - 2] != L'/'))
            return false;
        const std::wstring name = TagName(parent);
        if (static_cast<int32_t>(name.size()) + 3 > kXmlMaxEndTag)
            return false;  // its end tag would not fit a record
        const std::wstring opening = lineBreaks ? L">\r\n" : L">";
        const int32_t at = unended ? tagEnd - 1 : tagEnd - 2;
        const int32_t removed = unended ? 0 : 1;
        // With line breaks, adding <b/> to <a/> cuts the "/" at offset 2 and inserts 13 - 1 = 12
        // characters there. The parent grows from 4 to 15 characters, the child starts at 2 + 3 =
        // 5, and the parent's tags are now 3 and 4 long.
        ReplaceText(at, removed, opening + insert + L"</" + name);
        delta = static_cast<int32_t>(opening.size() + insert.size() + 2 + name.size()) - removed;
        nodeStart = at + static_cast<int32_t>(opening.size());
        XmlElementRecord& opened = Rec(parent);
        // An end tag is the name plus three characters: "<", "/" and ">".
        opened.SetTagLengths(opened.StartTagLength() - removed, static_cast<int32_t>(name.size()) + 3);
        opened.flags &= ~kXmlRecUnended;
    } else {
        if (lineBreaks)
            pos = WhitespaceRunEnd(pos);
        ReplaceText(pos, 0, insert);
        delta = static_cast<int32_t>(insert.size());
        // The node starts behind the two characters of the leading line break, if there is one.
        nodeStart = pos + (prefixed ? 2 : 0);
    }
    // Has to come before the new record is linked: its offset is already final and would otherwise
    // be shifted a second time.
    ShiftOffsets(parent, after, delta);
    request.offset = nodeStart;
    request.length = nodeLength;
    place.parent = parent;
    place.after = after;
    return true;
}

// Building

bool XmlDocument::AddElement(const wchar_t* name, const wchar_t* value, int options)
{
    // Builds the element's full text first, checks both tag lengths against what a record can
    // hold, and only then lets InsertNode touch the document. For name "ab" and value "x" the text
    // is <ab>x</ab>, with a start tag of 4 and an end tag of 5 characters.
    if (m_nextFreeRecord <= 0 || name == nullptr || *name == 0)
        return false;
    const bool hasValue = value != nullptr && *value != 0;
    // An element without an end tag has nowhere to keep a value.
    if ((options & kXmlNoEndTag) && hasValue)
        return false;
    const size_t tagSize = std::wcslen(name);
    // Checked on the size_t, before the narrowing to 32 bits below.
    if (tagSize > size_t(kXmlMaxStartTag))
        return false;
    const int32_t nameLength = static_cast<int32_t>(tagSize);
    InsertRequest request;
    request.options = options & ~kXmlReplaceContent;
    std::wstring& text = request.nodeText;
    int32_t startTag;
    int32_t endTag = 0;
    uint32_t flags = 0;
    text.reserve(2 * tagSize + 10 + (hasValue ? std::wcslen(value) : 0));  // line breaks included
    text += L'<';
    text.append(name, tagSize);
    if (options & kXmlNoEndTag) {
        text += L'>';
        startTag = nameLength + 2;
        flags = kXmlRecUnended;
    } else if (hasValue) {
        text += L'>';
        if (options & kXmlCdataValue)
            text += EncodeCdata(value);
        else
            AppendEscapedText(text, value, std::wcslen(value), options & kXmlKeepReferences);
        text += L"</";
        text.append(name, tagSize);
        text += L'>';
        startTag = nameLength + 2;
        endTag = nameLength + 3;
    } else {
        text += (options & kXmlSpaceBeforeSlash) ? L" />" : L"/>";
        // At this point the text is the empty-element tag alone, so its size is the start tag's
        // length; the end tag stays 0.
        startTag = static_cast<int32_t>(text.size());
    }
    if (startTag > kXmlMaxStartTag || endTag > kXmlMaxEndTag)
        return false;
    InsertPlace place;
    if (!InsertNode(request, place))
        return false;
    const int32_t r = NewRecord();
    XmlElementRecord& rec = Rec(r);
    // A full reset, so no link or flag from an earlier use of the slot survives.
    rec = XmlElementRecord{};
    rec.start = request.offset;
    rec.length = request.length;
    rec.SetTagLengths(startTag, endTag);
    rec.flags = flags;
    Link(r, place.parent, place.after);
    if (options & kXmlAddChild) {
        // Added as a child, the element becomes the current child and the main element stays;
        // otherwise it becomes the main element, and the old child position no longer applies.
        m_childPos = r;
    } else {
        m_mainPos = r;
        m_childPos = 0;
    }
    m_nodeType = m_mainPos != 0 ? kXmlElement : 0;
    ClearNode();
    return true;
}

bool XmlDocument::AddElementInt(const wchar_t* name, int32_t value, int options)
{
    wchar_t buffer[kDecimalRoom];
    return AddElement(name, FormatSigned(buffer, value), options);
}

bool XmlDocument::AddNode(int32_t nodeType, const wchar_t* value, int options)
{
    if (m_nextFreeRecord <= 0)
        return false;
    InsertRequest request;
    request.nodeType = nodeType;
    if (!NodeText(nodeType, value != nullptr ? value : L"", request.nodeText))
        return false;
    // Only processing instructions, comments and document types may get a line break. Next to text
    // or CDATA it would add characters to the parent's content.
    if (nodeType != kXmlProcessingInstruction && nodeType != kXmlComment && nodeType != kXmlDocumentType)
        options |= kXmlNoLineBreak;
    request.options = options & ~kXmlReplaceContent;
    InsertPlace place;
    if (!InsertNode(request, place))
        return false;
    if (nodeType == kXmlElement) {
        const int32_t r = NewRecord();
        XmlElementRecord& rec = Rec(r);
        rec = XmlElementRecord{};
        rec.start = request.offset;
        rec.length = request.length;
        // The whole text counts as the start tag, with no end tag, as for an empty element.
        rec.SetTagLengths(request.length, 0);
        Link(r, place.parent, place.after);
        if (options & kXmlAddChild) {
            m_childPos = r;
        } else {
            m_mainPos = r;
            m_childPos = 0;
        }
        m_nodeType = kXmlElement;
        ClearNode();
        return true;
    }
    // Other nodes have no record. They are described by offset and length, with the main position
    // on the element before them, or 0 if there is none. With kXmlAddChild the former main element
    // thus becomes the parent.
    m_parentPos = place.parent;
    m_mainPos = place.after;
    m_childPos = 0;
    m_nodeType = nodeType;
    m_nodeOffset = request.offset;
    m_nodeLength = request.length;
    return true;
}

// Parses markup under a scratch record at the given level; the scratch record is
// returned and the parsed records follow it in the index.
bool XmlDocument::SubParse(const std::wstring& markup, int32_t level, int32_t& scratch, int32_t& firstRecord,
                           bool& wellFormed, uint32_t& scratchFlags)
{
    // The scratch record stands in for the parent, so parsing cannot disturb the real tree.
    // Offsets of the parsed records count from the start of markup, and the caller has to move
    // them to where the markup lands.
    scratch = NewRecord();
    Rec(scratch) = XmlElementRecord{};
    Rec(scratch).SetLevel(level);
    XmlTokenCursor cursor(markup.data(), static_cast<int32_t>(markup.size()), m_flags, 0);
    firstRecord = ParseElements(scratch, cursor);
    // Read before the records can be dropped, since dropping overwrites the flags.
    scratchFlags = Rec(scratch).flags;
    wellFormed = !(scratchFlags & kXmlRecParseError);
    if (m_tagTooLong) {
        DropRecordsFrom(scratch);
        return false;
    }
    return true;
}

void XmlDocument::DropRecordsFrom(int32_t first)
{
    // Clears firstChild as well, so nothing can be reached from a dropped record. The numbers are
    // not given back: m_nextFreeRecord stays where it is.
    for (int32_t r = first; r < m_nextFreeRecord; ++r) {
        Rec(r).flags = kXmlRecDeleted;
        Rec(r).firstChild = 0;
    }
}

bool XmlDocument::AddSubDocument(const wchar_t* subDocument, int options)
{
    m_resultLog.clear();
    if (m_nextFreeRecord <= 0 || subDocument == nullptr)
        return false;
    if ((options & kXmlAddChild) && m_mainPos == 0)
        return false;
    const int32_t target = (options & kXmlAddChild) ? m_mainPos : m_parentPos;
    // Copied before any edit, so the argument may even point into this document's own text.
    const std::wstring markup(subDocument);
    int32_t scratch;
    int32_t first;
    bool wellFormed;
    uint32_t scratchFlags;
    // Parsing comes before the insertion, so a tag too long for the index is refused while the
    // text is still unchanged.
    if (!SubParse(markup, target != 0 ? Rec(target).Level() + 1 : 0, scratch, first, wellFormed, scratchFlags))
        return false;
    wellFormed = wellFormed && first != 0;

    InsertRequest request;
    request.options = options & ~kXmlReplaceContent;
    int32_t from = 0;
    if (wellFormed) {
        // The first child's prev is the last top-level element, which gives the end of the range
        // to copy.
        const int32_t last = Rec(Rec(scratch).firstChild).prev;
        from = Rec(first).start;
        // Only the stretch from the first to the last top-level element is taken; a declaration or
        // comments around it are left out. From <?xml?><a/><b/> it starts at 7 and copies 8
        // characters.
        request.nodeText = markup.substr(static_cast<size_t>(from), static_cast<size_t>(Rec(last).End() - from));
    } else {
        // Markup with errors, or without an element, goes in whole and without added line breaks,
        // so its offsets start at 0.
        request.nodeText = markup;
        request.options |= kXmlNoLineBreak;
    }
    InsertPlace place;
    if (!InsertNode(request, place)) {
        // the parent cannot be opened: the parsed records never reach the tree
        DropRecordsFrom(scratch);
        return false;
    }

    // Moves offsets from the markup to the document. With from = 7 and a node placed at 100, delta
    // is 93, and an element found at 11 in the markup ends up at 104.
    const int32_t delta = request.offset - from;
    for (int32_t r = scratch + 1; r < m_nextFreeRecord; ++r)
        Rec(r).start += delta;
    int32_t after = place.after;
    int32_t topLevel = 0;
    for (int32_t r = Rec(scratch).firstChild; r != 0; ++topLevel) {
        // Read first, because Link overwrites next.
        const int32_t next = Rec(r).next;
        Link(r, place.parent, after);
        after = r;
        r = next;
    }
    // The children now belong to the real parent, so the scratch record must not lead to them any
    // more.
    Rec(scratch).firstChild = 0;
    Rec(scratch).flags = kXmlRecDeleted;
    if ((scratchFlags & kXmlRecContentError) && place.parent != 0)
        Rec(place.parent).flags |= kXmlRecContentError;

    if (first != 0) {
        if (options & kXmlAddChild) {
            m_childPos = first;
        } else {
            m_mainPos = first;
            m_childPos = 0;
        }
        m_nodeType = kXmlElement;
        ClearNode();
    }
    // False does not mean that nothing happened: <a/><b/> is inserted in full, yet gives false
    // because it has two top-level elements.
    return wellFormed && topLevel == 1;
}

bool XmlDocument::SetElementContent(const wchar_t* markup)
{
    m_resultLog.clear();
    // Works on the current element only; a current text or comment node is refused.
    if (m_nextFreeRecord <= 0 || m_mainPos == 0 || m_nodeType != kXmlElement)
        return false;
    const int32_t main = m_mainPos;
    XmlElementRecord& rec = Rec(main);
    const int32_t tagEnd = rec.start + rec.StartTagLength();
    int32_t begin = 0, end = 0;
    const bool hasContent = ContentRange(main, begin, end);
    const bool unended = rec.flags & kXmlRecUnended;
    // All reasons to refuse the tag are tested before the old children are deleted, because from
    // there on there is no way back.
    if (!hasContent
        && (tagEnd > TextLength() || tagEnd - rec.start < 2 || m_text[tagEnd - 1] != L'>'
            || (!unended && m_text[tagEnd - 2] != L'/')))
        return false;
    if (!hasContent && static_cast<int32_t>(TagName(main).size()) + 3 > kXmlMaxEndTag)
        return false;  // its end tag would not fit a record

    const std::wstring content = markup != nullptr ? markup : L"";
    int32_t scratch;
    int32_t first;
    bool parsedClean;
    uint32_t scratchFlags;
    if (!SubParse(content, Rec(main).Level() + 1, scratch, first, parsedClean, scratchFlags))
        return false;

    // MarkSubtreeDeleted stays inside the subtree it is given, so it is called for each child in
    // turn.
    for (int32_t c = Rec(main).firstChild; c != 0;) {
        const int32_t next = Rec(c).next;
        MarkSubtreeDeleted(c);
        c = next;
    }
    Rec(main).firstChild = 0;

    int32_t delta;
    int32_t contentStart;
    if (hasContent) {
        ReplaceText(begin, end - begin, content);
        delta = static_cast<int32_t>(content.size()) - (end - begin);
        contentStart = begin;
    } else {
        const std::wstring name = TagName(main);
        const int32_t at = unended ? tagEnd - 1 : tagEnd - 2;
        const int32_t removed = unended ? 0 : 1;
        // For <a/> and content "x" this replaces the "/" at offset 2 by ">x</a", and the old ">"
        // closes the end tag. The length goes from 4 to 8, a delta of 1 + 1 + 3 - 1 = 4, and the
        // content starts at 3.
        ReplaceText(at, removed, L">" + content + L"</" + name);
        delta = static_cast<int32_t>(content.size() + name.size()) + 3 - removed;
        contentStart = at + 1;
        XmlElementRecord& opened = Rec(main);
        opened.SetTagLengths(opened.StartTagLength() - removed, static_cast<int32_t>(name.size()) + 3);
        opened.flags &= ~kXmlRecUnended;
    }
    // ShiftOffsets starts behind main and so grows only the records around it; main's own length
    // is set here.
    Rec(main).length += delta;
    ShiftOffsets(Rec(main).parent, main, delta);

    // The markup went in whole, so its offsets only need the content's start added.
    for (int32_t r = scratch + 1; r < m_nextFreeRecord; ++r)
        Rec(r).start += contentStart;
    int32_t after = 0;
    for (int32_t r = Rec(scratch).firstChild; r != 0;) {
        const int32_t next = Rec(r).next;
        Link(r, main, after);
        after = r;
        r = next;
    }
    Rec(scratch).firstChild = 0;
    Rec(scratch).flags = kXmlRecDeleted;
    // The old content is gone, so the flag depends on the new markup alone and is cleared as well
    // as set.
    if (scratchFlags & kXmlRecContentError)
        Rec(main).flags |= kXmlRecContentError;
    else
        Rec(main).flags &= ~kXmlRecContentError;
    m_childPos = 0;
    CompactSavedPositions();
    // The content has been replaced even when this is false; the result only tells whether the
    // markup parsed without errors.
    return parsedClean;
}

bool XmlDocument::SetData(int32_t pos, const wchar_t* value, int options)
{
    if (m_nextFreeRecord <= 0)
        return false;
    const std::wstring text = value != nullptr ? value : L"";
    // With a node that is not an element current, its text is replaced instead of the element's.
    // This works at the top level too, where the main position and pos may both be 0.
    if (pos == m_mainPos && HasNonElementNode()) {
        std::wstring node;
        if (!NodeText(m_nodeType, text, node))
            return false;
        ReplaceText(m_nodeOffset, m_nodeLength, node);
        // The delta needs the old length, so m_nodeLength is updated only afterwards.
        ShiftOffsets(m_parentPos, m_mainPos, static_cast<int32_t>(node.size()) - m_nodeLength);
        m_nodeLength = static_cast<int32_t>(node.size());
        return true;
    }
    // An element with child elements is refused, since replacing its content would leave their
    // records without text.
    if (!IsLive(pos) || Rec(pos).firstChild != 0)
        return false;
    const std::wstring content = (options & kXmlCdataValue) ? EncodeCdata(text)
                                                             : EscapeText(text, options & kXmlKeepReferences);
    XmlElementRecord& rec = Rec(pos);
    int32_t begin, end;
    int32_t delta;
    if (ContentRange(pos, begin, end)) {
        ReplaceText(begin, end - begin, content);
        // Setting "hello" in <a>old</a> gives 5 - 3 = 2: the element grows by 2 and everything
        // behind it moves by 2.
        delta = static_cast<int32_t>(content.size()) - (end - begin);
    } else {
        const int32_t tagEnd = rec.start + rec.StartTagLength();
        const bool unended = rec.flags & kXmlRecUnended;
        if (tagEnd > TextLength() || tagEnd - rec.start < 2 || m_text[tagEnd - 1] != L'>'
            || (!unended && m_text[tagEnd - 2] != L'/'))
            return false;
        const std::wstring name = TagName(pos);
        if (static_cast<int32_t>(name.size()) + 3 > kXmlMaxEndTag)
            return false;  // its end tag would not fit a record
        const int32_t at = unended ? tagEnd - 1 : tagEnd - 2;
        const int32_t removed = unended ? 0 : 1;
        ReplaceText(at, removed, L">" + content + L"</" + name);
        delta = static_cast<int32_t>(content.size() + name.size()) + 3 - removed;
        XmlElementRecord& opened = Rec(pos);
        opened.SetTagLengths(opened.StartTagLength() - removed, static_cast<int32_t>(name.size()) + 3);
        opened.flags &= ~kXmlRecUnended;
    }
    Rec(pos).length += delta;
    // The content is now nothing but the encoded value, so an earlier error in it no longer
    // exists.
    Rec(pos).flags &= ~kXmlRecContentError;
    ShiftOffsets(Rec(pos).parent, pos, delta);
    return true;
}

bool XmlDocument::SetDataInt(int32_t pos, int32_t value)
{
    wchar_t buffer[kDecimalRoom];
    return SetData(pos, FormatSigned(buffer, value));
}

// Attributes

bool XmlDocument::SetAttribute(int32_t pos, const wchar_t* name, const wchar_t* value, int options)
{
    // Changes the attribute in place when the tag has it, and otherwise adds it. In both cases the
    // new characters are built first and SpliceAttribute does the edit and the bookkeeping. Null
    // as value counts as empty.
    int32_t tagStart, tagEnd;
    bool pi;
    if (m_nextFreeRecord <= 0 || name == nullptr || *name == 0 || !AttributeTarget(pos, tagStart, tagEnd, pi))
        return false;
    if (value == nullptr)
        value = L"";
    const size_t valueLength = std::wcslen(value);
    const int escape = (options & kXmlKeepReferences) | kXmlAttributeValue;
    XmlTokenCursor cursor;
    int32_t at;
    int32_t removed = 0;
    std::wstring insert;
    if (ScanTagAttribute(tagStart, tagEnd, pi, name, 0, cursor)) {
        const int32_t nameStart = cursor.preSpaceStart + cursor.preSpaceLength;
        const bool quoted = cursor.tokenFlags & kXmlTokenQuoted;
        // A value starts at least two characters behind the name's start, after one name character
        // and "=". A token nearer than that is the name itself, perhaps in quotes.
        if (cursor.tokenStart <= nameStart + 1) {
            // written without a value: the value follows the name
            at = cursor.tokenEnd + 1;
            if (quoted && at < tagEnd)
                ++at;  // behind the closing quote of a quoted name
            insert = L"=\"";
        } else {
            // The range includes the old quotes, because the new value brings its own double
            // quotes. In <a b='1'> it runs from 5 to 8, so 3 characters are replaced.
            at = quoted ? cursor.tokenStart - 1 : cursor.tokenStart;
            int32_t end = cursor.tokenEnd + 1;
            // The closing quote is taken only if it matches the opening one, so an unclosed value
            // does not swallow a foreign character.
            if (quoted && end < tagEnd && m_text[end] == m_text[at])
                ++end;
            removed = end - at;
            insert = L"\"";
        }
        AppendEscapedText(insert, value, valueLength, escape);
        insert += L'"';
        return SpliceAttribute(pos, pi, at, removed, insert);
    }
    at = cursor.scanPos < tagEnd ? cursor.scanPos : NewAttributePlace(pos, tagStart, tagEnd, pi);
    const size_t nameLength = std::wcslen(name);
    insert.reserve(nameLength + valueLength + 4);
    insert += L' ';
    insert.append(name, nameLength);
    insert += L"=\"";
    AppendEscapedText(insert, value, valueLength, escape);
    insert += L'"';
    // The inserted text starts with its own space, so it goes directly behind the last character
    // that is not a space.
    return SpliceAttribute(pos, pi, TrimSpaceBefore(at, tagStart), 0, insert);
}

bool XmlDocument::FormatAttribute(const wchar_t* name, const wchar_t* value, std::wstring& out)
{
    if (name == nullptr || *name == 0)
        return false;
    if (value == nullptr)
        value = L"";
    out += L' ';
    out += name;
    out += L"=\"";
    if (std::wcspbrk(value, L"<>&'\"") == nullptr)
        out += value;  // nothing to escape
    else
        out += EscapeText(value, kXmlAttributeValue);
    out += L'"';
    return true;
}

bool XmlDocument::AppendAttribute(int32_t pos, const wchar_t* name, const wchar_t* value)
{
    std::wstring insert;
    insert.reserve((name != nullptr ? std::wcslen(name) : 0) + (value != nullptr ? std::wcslen(value) : 0) + 4);
    // FormatAttribute refuses a null or empty name, and then the document is not touched.
    return FormatAttribute(name, value, insert) && AppendAttributeText(pos, insert);
}

bool XmlDocument::AppendAttributeText(int32_t pos, const std::wstring& attributes)
{
    int32_t tagStart, tagEnd;
    bool pi;
    // Elements only: a processing instruction as target is refused here, unlike in SetAttribute.
    if (m_nextFreeRecord <= 0 || !AttributeTarget(pos, tagStart, tagEnd, pi) || pi)
        return false;
    // For <a b="1" /> the place is the "/" at 9, trimmed back to 8. Adding c="2" there gives <a
    // b="1" c="2" />, with the space before the slash kept.
    const int32_t at = TrimSpaceBefore(NewAttributePlace(pos, tagStart, tagEnd, false), tagStart);
    return SpliceAttribute(pos, false, at, 0, attributes);
}

int32_t XmlDocument::NewAttributePlace(int32_t pos, int32_t tagStart, int32_t tagEnd, bool pi) const
{
    // in front of the tag's terminator, "/>" of an empty element included
    int32_t at = tagEnd - (pi ? 2 : 1);
    // A "/" ends the tag only when the element has no end tag and is not unended; in other tags it
    // may belong to an unquoted value and is left alone.
    if (!pi && Rec(pos).EndTagLength() == 0 && !(Rec(pos).flags & kXmlRecUnended) && at > tagStart
        && m_text[at - 1] == L'/')
        --at;
    return at;
}

int32_t XmlDocument::TrimSpaceBefore(int32_t at, int32_t tagStart) const
{
    // Stops behind the "<" at the latest, so the insertion cannot land in front of the tag.
    while (at > tagStart + 1 && XmlIsSpace(m_text[at - 1]))
        --at;
    return at;
}

bool XmlDocument::SpliceAttribute(int32_t pos, bool pi, int32_t at, int32_t removed, const std::wstring& insert)
{
    // Computed in 64 bits, so a very long insert cannot wrap around and pass the test. Nothing has
    // been changed when this refuses.
    if (!pi && static_cast<int64_t>(Rec(pos).StartTagLength()) + static_cast<int64_t>(insert.size()) - removed
                   > kXmlMaxStartTag)
        return false;  // the start tag would outgrow its record
    ReplaceText(at, removed, insert);
    const int32_t delta = static_cast<int32_t>(insert.size()) - removed;
    if (pi) {
        // A processing instruction has no record of its own; its length lives in the current node,
        // and the records behind it are shifted from the main position.
        m_nodeLength += delta;
        ShiftOffsets(m_parentPos, m_mainPos, delta);
        return true;
    }
    XmlElementRecord& rec = Rec(pos);
    rec.length += delta;
    rec.SetTagLengths(rec.StartTagLength() + delta, rec.EndTagLength());
    // The element's start stays, but its content moves with the longer or shorter start tag.
    // ShiftOffsets leaves pos and its children out, so they are shifted here.
    for (int32_t c = rec.firstChild; c != 0; c = Rec(c).next)
        ShiftSubtree(c, delta);
    ShiftOffsets(rec.parent, pos, delta);
    return true;
}

bool XmlDocument::SetAttributeInt(int32_t pos, const wchar_t* name, int32_t value, int options)
{
    wchar_t buffer[kDecimalRoom];
    return SetAttribute(pos, name, FormatSigned(buffer, value), options);
}

bool XmlDocument::SetAttributeInt64(int32_t pos, const wchar_t* name, int64_t value, int options)
{
    wchar_t buffer[kDecimalRoom];
    return SetAttribute(pos, name, FormatSigned(buffer, value), options);
}

bool XmlDocument::SetAttributeUInt64(int32_t pos, const wchar_t* name, uint64_t value, int options)
{
    wchar_t buffer[kDecimalRoom];
    return SetAttribute(pos, name, FormatUnsigned(buffer, value), options);
}

bool XmlDocument::SetAttributeDouble(int32_t pos, const wchar_t* name, double value, int options)
{
    // printf's %g in the C locale
    char digits[32];
    // Six significant digits: 0.1 stays "0.1", while 1234567 becomes "1.23457e+06", so large or
    // precise values do not read back exactly.
    const std::to_chars_result made =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
    if (made.ec != std::errc())
        return false;
    wchar_t buffer[32];
    const size_t length = static_cast<size_t>(made.ptr - digits);
    // to_chars writes no terminator, and SetAttribute needs a wide string with one.
    std::copy(digits, made.ptr, buffer);
    buffer[length] = 0;
    return SetAttribute(pos, name, buffer, options);
}

bool XmlDocument::SetAttributeBool(int32_t pos, const wchar_t* name, bool value, int options)
{
    return SetAttribute(pos, name, value ? L"true" : L"false", options);
}

bool XmlDocument::SetAttributeString(int32_t pos, const wchar_t* name, const char* value, int options)
{
    std::wstring wide;
    // Null leaves the string empty, so the attribute is still written, with an empty value.
    if (value != nullptr) {
        // One byte, one character: bytes of 128 and more are read as Latin-1.
        for (const char* p = value; *p != 0; ++p)
            wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    }
    return SetAttribute(pos, name, wide.c_str(), options);
}

// Removing

bool XmlDocument::RemoveRecordRange(int32_t pos, bool withWhitespace)
{
    const XmlElementRecord& rec = Rec(pos);
    // Removes only the text and shifts what follows; the record itself stays linked, and the
    // caller has to unlink it. Both ends are worked out before the text changes.
    const int32_t from = rec.start;
    const int32_t to = withWhitespace ? WhitespaceRunEnd(rec.End()) : rec.End();
    // from - to is negative, so later records move back and the enclosing ones shrink.
    ShiftOffsets(rec.parent, pos, from - to);
    ReplaceText(from, to - from, std::wstring());
    return true;
}

bool XmlDocument::RemoveElement()
{
    if (m_nextFreeRecord <= 0 || m_mainPos == 0 || m_nodeType != kXmlElement)
        return false;
    RemoveRecordRange(m_mainPos, true);
    // The previous sibling becomes current, or no element if the first one was removed.
    m_mainPos = Unlink(m_mainPos);
    m_childPos = 0;
    m_nodeType = m_mainPos != 0 ? kXmlElement : 0;
    ClearNode();
    CompactSavedPositions();
    return true;
}

bool XmlDocument::RemoveChildElement()
{
    if (m_nextFreeRecord <= 0 || m_childPos == 0)
        return false;
    RemoveRecordRange(m_childPos, true);
    // The previous child becomes current; main and parent stay as they are.
    m_childPos = Unlink(m_childPos);
    CompactSavedPositions();
    return true;
}

void XmlDocument::ClearLoneEndTagFlag(int32_t parent)
{
    // Rescans the parent's content after a lone end tag was removed, and clears the error flag
    // only if no other stray end tag or syntax error is left. Parent 0 means the whole text.
    int32_t begin = 0, end = TextLength();
    if (parent != 0 && !ContentRange(parent, begin, end)) {
        Rec(parent).flags &= ~kXmlRecContentError;
        return;
    }
    XmlTokenCursor cursor(m_text.data(), end, m_flags, begin);
    XmlNodeInfo node;
    int32_t nextChild = Rec(parent).firstChild;
    for (int32_t type; (type = NextNode(cursor, node)) != kXmlEndOfText;) {
        if (type == kXmlEndTag || type == kXmlSyntaxError)
            return;
        if (type != kXmlElement)
            continue;
        while (nextChild != 0 && Rec(nextChild).start < node.start)
            nextChild = Rec(nextChild).next;
        if (nextChild != 0 && Rec(nextChild).start == node.start) {
            // Jumps over a child that has a record, so its own end tag is not mistaken for a lone
            // one.
            cursor.scanPos = Rec(nextChild).End();
            nextChild = Rec(nextChild).next;
        }
    }
    Rec(parent).flags &= ~kXmlRecContentError;
}

bool XmlDocument::RemoveNode()
{
    if (m_nextFreeRecord <= 0)
        return false;
    const int32_t parent = m_parentPos;
    // Remembered now, because the node type is overwritten before it is needed at the end.
    const bool loneEndTag = m_nodeType == kXmlLoneEndTag;
    int32_t from;
    int32_t previous;
    if (m_nodeType == kXmlElement && m_mainPos != 0) {
        from = Rec(m_mainPos).start;
        // Unlike RemoveElement, this keeps the whitespace behind the element, since it is a node
        // of its own that can be visited.
        RemoveRecordRange(m_mainPos, false);
        previous = Unlink(m_mainPos);
        CompactSavedPositions();
    } else if (HasNonElementNode()) {
        from = m_nodeOffset;
        ShiftOffsets(parent, m_mainPos, -m_nodeLength);
        ReplaceText(m_nodeOffset, m_nodeLength, std::wstring());
        previous = m_mainPos;
    } else {
        return false;
    }

    // The node that now precedes the removed range becomes current.
    int32_t scanFrom = 0;
    // Scanning starts at the nearest known point before the gap: the end of the previous element,
    // the end of the parent's start tag, or the start of the text.
    if (previous != 0) {
        scanFrom = Rec(previous).End();
    } else if (parent != 0) {
        scanFrom = Rec(parent).start + Rec(parent).StartTagLength();
    }
    // The cursor's text ends at the gap, so nothing behind the removed range is read. Removing
    // <b/> from <r><a/>text<b/></r> scans from 7 to 11 and makes the text node current, at offset
    // 7 with length 4.
    XmlTokenCursor cursor(m_text.data(), from, m_flags, std::min(scanFrom, from));
    XmlNodeInfo node;
    XmlNodeInfo last;
    bool found = false;
    for (int32_t type; (type = NextNode(cursor, node)) != kXmlEndOfText;) {
        // Kept apart from node, so the closing call that reports the end of the text cannot
        // disturb the last real node.
        last.type = type;
        last.start = node.start;
        last.length = node.length;
        found = true;
    }
    m_parentPos = parent;
    m_mainPos = previous;
    m_childPos = 0;
    if (found && last.type != kXmlElement) {
        // The scanner's types for a stray end tag and a syntax error are turned into the node
        // types the current position uses.
        m_nodeType = last.type == kXmlEndTag ? kXmlLoneEndTag : last.type == kXmlSyntaxError ? kXmlNodeError : last.type;
        m_nodeOffset = last.start;
        m_nodeLength = last.length;
    } else {
        // With nothing between the previous element and the gap, that element is current; without
        // one there is no current node.
        m_nodeType = previous != 0 ? kXmlElement : 0;
        ClearNode();
    }
    if (loneEndTag)
        ClearLoneEndTagFlag(parent);
    return true;
}

} // namespace Kvapi
