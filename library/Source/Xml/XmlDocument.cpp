/*
 * Keeps an XML text together with an index of its elements, and moves a current position through
 * them. Records refer to one another by number, with 0 serving both as the document itself and as
 * "none" in links. The position is a parent, main and child record, plus a type and text range
 * when it rests on something other than an element. The Find, Into and Out methods move it, while
 * the readers cut their results out of the text by the offsets in the records. Code that changes
 * the text must also advance m_textVersion, because the attribute cache is keyed on it.
 */
#include "Xml/XmlDocument.h"

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

namespace Kvapi {

namespace {

// The terminating zero counts as a non-name character, which is what stops ReadPathName at the end
// of the string.
bool IsPathNameChar(wchar_t c)
{
    return c != 0 && c != L'/' && c != L'[' && c != L']' && c != L'@' && c != L'=' && c != L'"' && c != L'\''
           && !XmlIsSpace(c);
}

// Moves the caller's pointer past the name and fails on an empty one, so "a//b" and "a/" are
// refused.
bool ReadPathName(const wchar_t*& p)
{
    const wchar_t* begin = p;
    while (IsPathNameChar(*p))
        ++p;
    return p != begin;
}

} // namespace

XmlDocument::XmlDocument()
{
    InitIndex();
    SetDocumentChars(nullptr);
}

XmlDocument::~XmlDocument()
{
    ReleaseIndex();
}

XmlDocument::XmlDocument(const XmlDocument& other)
{
    // The plain fields need defined values before CopyFrom runs.
    InitIndex();
    CopyFrom(other);
}

XmlDocument& XmlDocument::operator=(const XmlDocument& other)
{
    CopyFrom(other);
    return *this;
}

// Also zeroes the document flags, which ReleaseIndex leaves alone.
void XmlDocument::InitIndex()
{
    m_index.Clear();
    m_savedPositions.Clear();
    m_nextFreeRecord = 0;
    m_flags = 0;
    ClearPositions();
}

void XmlDocument::ReleaseIndex()
{
    m_savedPositions.Clear();
    m_index.Clear();
    m_nextFreeRecord = 0;
    ClearPositions();
    // Swapping with a temporary gives the buffer back, whereas clear() may keep the capacity.
    std::wstring().swap(m_text);
    ++m_textVersion;
    std::wstring().swap(m_resultLog);
}

void XmlDocument::CopyFrom(const XmlDocument& other)
{
    // Copying onto itself would clear the index below before its records were read.
    if (this == &other)
        return;
    m_text = other.m_text;
    // This object's own counter moves on instead of taking the other's value, which might match a
    // stale entry in this object's attribute cache.
    ++m_textVersion;
    m_resultLog = other.m_resultLog;
    m_parentPos = other.m_parentPos;
    m_mainPos = other.m_mainPos;
    m_childPos = other.m_childPos;
    m_nodeType = other.m_nodeType;
    m_nodeOffset = other.m_nodeOffset;
    m_nodeLength = other.m_nodeLength;
    m_flags = other.m_flags;
    m_savedPositions = other.m_savedPositions;
    m_index.Clear();
    m_nextFreeRecord = other.m_nextFreeRecord;
    // Records keep their numbers in the copy, so the positions and saved positions copied above
    // still point at the right elements.
    m_index.Reserve(std::max(other.m_nextFreeRecord, 8));
    for (int32_t i = 0; i < other.m_nextFreeRecord; ++i)
        m_index[i] = other.m_index[i];
}

bool XmlDocument::SetDocumentChars(const wchar_t* text)
{
    m_resultLog.clear();
    if (text == nullptr) {
        std::wstring().swap(m_text);
        m_index.Clear();
    } else {
        m_text = text;
    }
    ++m_textVersion;
    return ParseDocument();
}

bool XmlDocument::SetDocument(const std::wstring& text)
{
    m_resultLog.clear();
    m_text = text;
    ++m_textVersion;
    return ParseDocument();
}

bool XmlDocument::SetDocument(std::wstring&& text)
{
    m_resultLog.clear();
    m_text = std::move(text);
    ++m_textVersion;
    return ParseDocument();
}

// Needs a document record without a parse error and exactly one top-level element: "<a/><b/>"
// fails because the first element has a next sibling.
bool XmlDocument::IsWellFormed() const
{
    if (m_nextFreeRecord <= 0)
        return false;
    const XmlElementRecord& doc = Rec(0);
    return !(doc.flags & kXmlRecParseError) && doc.firstChild != 0 && Rec(doc.firstChild).next == 0;
}

void XmlDocument::ClearNode()
{
    m_nodeOffset = 0;
    m_nodeLength = 0;
}

void XmlDocument::ClearPositions()
{
    m_parentPos = 0;
    m_mainPos = 0;
    m_childPos = 0;
    m_nodeType = 0;
    ClearNode();
}

int32_t XmlDocument::NewRecord()
{
    // Grows by half with a minimum of 8, so an empty index goes to 8, then 12, then 18. The new
    // record's fields are not set here.
    if (m_nextFreeRecord >= m_index.Size())
        m_index.Grow(std::max(m_index.Size() + m_index.Size() / 2, 8));
    return m_nextFreeRecord++;
}

void XmlDocument::TagNameRange(int32_t start, int32_t& nameStart, int32_t& nameLength) const
{
    // Skips the "<". When no name follows, the result is an empty range at the scan position, so
    // callers can still cut a substring from it.
    XmlTokenCursor cursor = Cursor(start + 1);
    if (NextName(cursor)) {
        nameStart = cursor.tokenStart;
        nameLength = cursor.TokenLength();
    } else {
        nameStart = cursor.scanPos;
        nameLength = 0;
    }
}

std::wstring XmlDocument::TagName(int32_t pos) const
{
    int32_t nameStart;
    int32_t nameLength;
    TagNameRange(Rec(pos).start, nameStart, nameLength);
    return m_text.substr(static_cast<size_t>(nameStart), static_cast<size_t>(nameLength));
}

// Compares the element's name with the leading name of a path, so "item[2]" matches an item
// element but "items" does not. An empty or null argument matches any element.
bool XmlDocument::NameMatches(int32_t pos, const wchar_t* name, size_t argLength) const
{
    if (argLength == 0)
        return true;
    int32_t nameStart;
    int32_t nameLength;
    TagNameRange(Rec(pos).start, nameStart, nameLength);
    // Guarantees that name[nameLength] below is at worst the terminating zero.
    if (argLength < static_cast<size_t>(nameLength))
        return false;
    if (!XmlNamesEqual(m_text.data() + nameStart, name, nameLength, m_flags & kXmlDocIgnoreCase))
        return false;
    const wchar_t next = name[nameLength];
    return next == 0 || next == L' ' || next == L'=' || next == L'/' || next == L'[' || next == L']';
}

// A name argument is a path: steps split by "/", each a name with at most one bracketed
// predicate, the last one possibly "@name". Only the leading name takes part in matching;
// an absolute path finds nothing.
bool XmlDocument::PathIsSearchable(const wchar_t* name)
{
    if (name == nullptr || *name == 0)
        return true;
    const wchar_t* p = name;
    if (*p == L'/')
        return false;
    for (;;) {
        // An attribute step must be the last one: "a/@b" passes, "@b/a" does not.
        if (*p == L'@') {
            ++p;
            return ReadPathName(p) && *p == 0;
        }
        if (!ReadPathName(p))
            return false;
        if (*p == L'[') {
            ++p;
            // A predicate is a number, an attribute with an optional value, or a child name. It is
            // checked for form here; the search itself ignores it.
            if (*p >= L'0' && *p <= L'9') {
                while (*p >= L'0' && *p <= L'9')
                    ++p;
            } else if (*p == L'@') {
                ++p;
                if (!ReadPathName(p))
                    return false;
                if (*p == L'=') {
                    ++p;
                    if (*p == L'"' || *p == L'\'') {
                        // A quoted value runs to its matching quote, so it may contain "]" or "/",
                        // as in "a[@b='x]']/c".
                        const wchar_t quote = *p++;
                        while (*p != 0 && *p != quote)
                            ++p;
                        if (*p != quote)
                            return false;
                        ++p;
                    } else {
                        while (*p != 0 && *p != L']')
                            ++p;
                    }
                }
            } else if (!ReadPathName(p)) {
                return false;
            }
            if (*p != L']')
                return false;
            ++p;
        }
        if (*p == 0)
            return true;
        if (*p != L'/')
            return false;
        ++p;
    }
}

// Starts with the given record itself and follows the sibling links until 0, so callers pass the
// record after the current one to move on.
int32_t XmlDocument::FindSibling(int32_t first, const wchar_t* name) const
{
    const size_t argLength = name != nullptr ? std::wcslen(name) : 0;
    for (int32_t r = first; r != 0; r = Rec(r).next) {
        if (NameMatches(r, name, argLength))
            return r;
    }
    return 0;
}

// Gives the text between start and end tag: for "<a>bc</a>" at offset 0 that is 3 to 5. An element
// without an end tag has no content range, and one that does not fit the text is refused.
bool XmlDocument::ContentRange(int32_t pos, int32_t& begin, int32_t& end) const
{
    const XmlElementRecord& rec = Rec(pos);
    if (rec.EndTagLength() == 0)
        return false;
    begin = rec.start + rec.StartTagLength();
    end = rec.End() - rec.EndTagLength();
    return begin >= 0 && begin <= end && end <= TextLength();
}

int32_t XmlDocument::WhitespaceRunEnd(int32_t offset) const
{
    int32_t p = offset;
    while (p < TextLength() && XmlIsSpace(m_text[p]))
        ++p;
    // The run counts only if it reaches the next tag or the end of the text; blanks that lead into
    // character data leave the offset unchanged.
    return (p == TextLength() || m_text[p] == L'<') ? p : offset;
}

// Navigation

bool XmlDocument::FindElement(const wchar_t* name)
{
    if (m_nextFreeRecord <= 0 || !PathIsSearchable(name))
        return false;
    // Continues after the current element, or begins with the parent's first child when there is
    // none, so repeated calls walk the siblings. A failed search leaves the position as it was.
    const int32_t first = m_mainPos != 0 ? Rec(m_mainPos).next : Rec(m_parentPos).firstChild;
    const int32_t found = FindSibling(first, name);
    if (found == 0)
        return false;
    m_mainPos = found;
    m_parentPos = Rec(found).parent;
    m_childPos = 0;
    m_nodeType = kXmlElement;
    ClearNode();
    return true;
}

bool XmlDocument::FindChildElement(const wchar_t* name)
{
    if (m_nextFreeRecord <= 0 || !PathIsSearchable(name))
        return false;
    // The FindElement call below may move the position, so it is saved to be put back if no child
    // is found.
    const int32_t parent = m_parentPos, main = m_mainPos, child = m_childPos, type = m_nodeType;
    const int32_t offset = m_nodeOffset, length = m_nodeLength;
    // Without a current element, the first one at this level becomes the parent of the search.
    if (m_mainPos == 0 && !FindElement(nullptr))
        return false;
    const int32_t first = m_childPos != 0 ? Rec(m_childPos).next : Rec(m_mainPos).firstChild;
    const int32_t found = FindSibling(first, name);
    if (found == 0) {
        m_parentPos = parent, m_mainPos = main, m_childPos = child, m_nodeType = type;
        m_nodeOffset = offset, m_nodeLength = length;
        return false;
    }
    m_childPos = found;
    // Main and parent are derived from the found record, which keeps the three levels consistent.
    m_mainPos = Rec(found).parent;
    m_parentPos = Rec(m_mainPos).parent;
    m_nodeType = m_mainPos != 0 ? kXmlElement : 0;
    ClearNode();
    return true;
}

// Shifts the position one level down: a current child becomes the main element. Without one, main
// is 0 and the next FindElement starts at the first child.
bool XmlDocument::IntoElement()
{
    if (m_mainPos == 0 || m_nodeType != kXmlElement)
        return false;
    m_parentPos = m_mainPos;
    m_mainPos = m_childPos;
    m_childPos = 0;
    m_nodeType = m_mainPos != 0 ? kXmlElement : 0;
    ClearNode();
    return true;
}

bool XmlDocument::OutOfElement()
{
    if (m_parentPos == 0)
        return false;
    // The element being left becomes the current child, so a following FindChildElement goes on
    // with its next sibling.
    m_childPos = m_mainPos;
    m_mainPos = m_parentPos;
    m_parentPos = Rec(m_parentPos).parent;
    m_nodeType = kXmlElement;
    ClearNode();
    return true;
}

// Takes the three records as given, without checking that they belong together; that is up to the
// caller.
void XmlDocument::SetPosition(int32_t parent, int32_t main, int32_t child)
{
    m_parentPos = parent;
    m_mainPos = main;
    m_childPos = child;
    m_nodeType = main != 0 ? kXmlElement : 0;
    ClearNode();
}

bool XmlDocument::SavePosition(const wchar_t* name, int32_t map)
{
    if (name == nullptr || map < 0)
        return false;
    XmlSavedPositionMap& target = m_savedPositions.Map(map);
    // Saves the deepest record that is set, since the levels above it follow from the parent
    // links. The text range of a non-element node is not kept.
    if (m_childPos != 0)
        target.Save(name, m_childPos, kXmlSavedChild);
    else if (m_mainPos != 0)
        target.Save(name, m_mainPos, kXmlSavedMain);
    else
        target.Save(name, m_parentPos, 0);
    return true;
}

bool XmlDocument::RestorePosition(const wchar_t* name, int32_t map)
{
    if (name == nullptr)
        return false;
    const XmlSavedPositionMap* source = m_savedPositions.FindMap(map);
    const XmlSavedEntry* entry = source != nullptr ? source->Find(name) : nullptr;
    // Position 0, the document level, is accepted as it stands; another record must still be live.
    // This is tested before anything moves, so a failure keeps the current position.
    if (entry == nullptr || (entry->position != 0 && !IsLive(entry->position)))
        return false;
    if (entry->flags & kXmlSavedChild) {
        m_childPos = entry->position;
        m_mainPos = Rec(m_childPos).parent;
        m_parentPos = Rec(m_mainPos).parent;
    } else if (entry->flags & kXmlSavedMain) {
        m_mainPos = entry->position;
        m_parentPos = Rec(m_mainPos).parent;
        m_childPos = 0;
    } else {
        m_parentPos = entry->position;
        m_mainPos = 0;
        m_childPos = 0;
    }
    m_nodeType = m_mainPos != 0 ? kXmlElement : 0;
    ClearNode();
    return true;
}

// Steps to the next node of a wanted type at the current level and returns its type, or 0 with the
// position unchanged. A mask of 0 accepts every type.
int32_t XmlDocument::FindNode(int32_t types)
{
    if (m_nextFreeRecord <= 0)
        return 0;
    const int32_t parent = m_parentPos;
    int32_t from;
    int32_t lastElement = 0;
    // The scan resumes after the current node, else after the current element, else at the start
    // of the parent's content, else at the start of the text.
    if (HasNonElementNode()) {
        from = m_nodeOffset + m_nodeLength;
        lastElement = m_mainPos;
    } else if (m_mainPos != 0) {
        from = Rec(m_mainPos).End();
        lastElement = m_mainPos;
    } else if (parent != 0) {
        int32_t end;
        if (!ContentRange(parent, from, end) || from == end)
            return 0;
    } else {
        from = 0;
    }
    const XmlElementRecord& up = Rec(parent);
    // Meeting the end tag at this offset ends the search; -1 matches no node, so such a scan runs
    // to the end of the text.
    const int32_t parentEndTag = parent != 0 && up.EndTagLength() > 0 ? up.End() - up.EndTagLength() : -1;
    int32_t nextChild = lastElement != 0 ? Rec(lastElement).next : up.firstChild;
    auto wanted = [types](int32_t kind) { return types == 0 || (types & kind) != 0; };

    XmlTokenCursor cursor = Cursor(from);
    XmlNodeInfo node;
    for (;;) {
        const int32_t type = NextNode(cursor, node);
        if (type == kXmlEndOfText || (type == kXmlEndTag && node.start == parentEndTag))
            return 0;
        if (type == kXmlElement) {
            // Keeps the sibling list in step with the text scan by dropping records that start
            // before the tag just read.
            while (nextChild != 0 && Rec(nextChild).start < node.start)
                nextChild = Rec(nextChild).next;
            // A start tag without a record at this level is passed over.
            if (nextChild == 0 || Rec(nextChild).start != node.start)
                continue;
            const int32_t element = nextChild;
            if (wanted(kXmlElement)) {
                m_parentPos = parent;
                m_mainPos = element;
                m_childPos = 0;
                m_nodeType = kXmlElement;
                ClearNode();
                return kXmlElement;
            }
            lastElement = element;
            // Jumps over the whole element, so that nodes inside it are not reported as its
            // siblings.
            cursor.scanPos = Rec(element).End();
            nextChild = Rec(element).next;
            continue;
        }
        // An end tag that is not the parent's closes nothing at this level and is reported as a
        // lone one.
        const int32_t kind = type == kXmlEndTag ? kXmlLoneEndTag : type == kXmlSyntaxError ? kXmlNodeError : type;
        if (!wanted(kind))
            continue;
        m_parentPos = parent;
        // The preceding element stays the main one, so a later FindElement continues with the
        // sibling after it.
        m_mainPos = lastElement;
        m_childPos = 0;
        m_nodeType = kind;
        m_nodeOffset = node.start;
        m_nodeLength = node.length;
        return kind;
    }
}

// Reading

bool XmlDocument::AttributeTarget(int32_t pos, int32_t& tagStart, int32_t& tagEnd, bool& processingInstruction) const
{
    // An element can be read by record number while the position rests on an element; a processing
    // instruction has no record and is reached below through the current node's range.
    if (pos != 0 && m_nodeType == kXmlElement && IsLive(pos)) {
        tagStart = Rec(pos).start;
        tagEnd = std::min(tagStart + Rec(pos).StartTagLength(), TextLength());
        processingInstruction = false;
        return true;
    }
    if (pos == m_mainPos && m_nodeType == kXmlProcessingInstruction) {
        tagStart = m_nodeOffset;
        tagEnd = m_nodeOffset + m_nodeLength;
        processingInstruction = true;
        return true;
    }
    return false;
}

bool XmlDocument::ScanTagAttribute(int32_t tagStart, int32_t tagEnd, bool processingInstruction, const wchar_t* name,
                                   int32_t number, XmlTokenCursor& cursor) const
{
    // The scan starts behind "<", or behind "<?" for a processing instruction.
    cursor = XmlTokenCursor(m_text.data(), tagEnd, m_flags, tagStart + (processingInstruction ? 2 : 1));
    return FindAttribute(cursor, name, number);
}

bool XmlDocument::FindTagAttribute(int32_t tagStart, int32_t tagEnd, bool processingInstruction, const wchar_t* name,
                                   int32_t number, XmlTokenCursor& cursor) const
{
    // A reversed range would wrap in the unsigned length below, so it bypasses the cache.
    if (tagEnd < tagStart)
        return ScanTagAttribute(tagStart, tagEnd, processingInstruction, name, number, cursor);
    // Holds the attribute list of one tag, so reading several attributes of the same element scans
    // the tag once.
    AttributeCache& cache = m_attributeCache;
    const int32_t scanFrom = tagStart + (processingInstruction ? 2 : 1);
    const size_t tagLength = static_cast<size_t>(tagEnd - tagStart);
    // The version covers changes of the text, the flags those of the parsing mode; the remaining
    // fields identify the tag.
    const bool valid = cache.textVersion == m_textVersion && cache.tagStart == tagStart
                       && cache.scanFrom == scanFrom && cache.flags == m_flags && cache.tagLength == tagLength;
    if (!valid) {
        cache.textVersion = m_textVersion;
        cache.tagLength = tagLength;
        cache.tagStart = tagStart;
        cache.scanFrom = scanFrom;
        cache.flags = m_flags;
        cache.end = XmlTokenCursor(m_text.data(), tagEnd, m_flags, scanFrom);
        ListAttributes(cache.end, cache.entries);
    }
    const wchar_t* text = m_text.data();
    const size_t nameLength = name != nullptr ? std::wcslen(name) : 0;
    for (size_t i = 0; i < cache.entries.size(); ++i) {
        const XmlAttributeEntry& e = cache.entries[i];
        // With a name the first match wins; without one, number is a zero-based index.
        const bool match = name != nullptr
                               ? XmlAttributeNameMatches(text, e.nameStart, e.nameLength, e.nameFlags, name, nameLength)
                               : static_cast<int64_t>(i) == number;
        if (match) {
            cursor = e.found;
            cursor.text = text;
            return true;
        }
    }
    // On failure the caller gets the cursor as the listing left it, after the scan of the tag.
    cursor = cache.end;
    cursor.text = text;
    return false;
}

bool XmlDocument::GetAttributeText(int32_t pos, const wchar_t* name, const wchar_t*& text, int32_t& length) const
{
    int32_t tagStart, tagEnd;
    bool pi;
    XmlTokenCursor cursor;
    if (name == nullptr || !AttributeTarget(pos, tagStart, tagEnd, pi)
        || !FindTagAttribute(tagStart, tagEnd, pi, name, 0, cursor))
        return false;
    // Points straight into the document text, still escaped, so the result holds only until the
    // text changes.
    text = m_text.data() + cursor.tokenStart;
    length = std::max(cursor.TokenLength(), 0);
    return true;
}

std::wstring XmlDocument::GetAttribute(int32_t pos, const wchar_t* name) const
{
    const wchar_t* text;
    int32_t length;
    // A missing attribute and an empty one both give an empty string; GetAttributeText tells them
    // apart.
    return GetAttributeText(pos, name, text, length) ? UnescapeText(text, length) : std::wstring();
}

std::wstring XmlDocument::GetAttributeName(int32_t n) const
{
    int32_t tagStart, tagEnd;
    bool pi;
    XmlTokenCursor cursor;
    if (!AttributeTarget(m_mainPos, tagStart, tagEnd, pi) || !FindTagAttribute(tagStart, tagEnd, pi, nullptr, n, cursor))
        return std::wstring();
    // The cursor rests on the value, but it remembers the blanks before the attribute, and the
    // name begins where they end.
    int32_t p = cursor.preSpaceStart + cursor.preSpaceLength;
    int32_t end = p;
    if (m_text[p] == L'"' || m_text[p] == L'\'') {
        const wchar_t quote = m_text[p++];
        for (end = p; end < tagEnd && m_text[end] != quote; ++end) {
        }
    } else {
        while (end < tagEnd && !XmlIsSpace(m_text[end]) && m_text[end] != L'=' && m_text[end] != L'>'
               && m_text[end] != L'/' && m_text[end] != L'?')
            ++end;
    }
    return m_text.substr(static_cast<size_t>(p), static_cast<size_t>(end - p));
}

// Returns the content as it stands in the text, with nested tags and references left in place.
std::wstring XmlDocument::GetData(int32_t pos) const
{
    int32_t begin, end;
    if (!IsLive(pos) || !ContentRange(pos, begin, end))
        return std::wstring();
    return m_text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::wstring XmlDocument::GetElementText(int32_t pos) const
{
    if (pos == m_mainPos && HasNonElementNode()) {
        const wchar_t* node = m_text.data() + m_nodeOffset;
        // Cuts the opening and closing delimiters off a node: "<!--x-->" has 8 characters, and 4
        // and 3 removed leave "x". A node shorter than its delimiters gives an empty string.
        auto inner = [&](int32_t open, int32_t close) {
            return m_nodeLength >= open + close ? std::wstring(node + open, static_cast<size_t>(m_nodeLength - open - close))
                                                : std::wstring();
        };
        switch (m_nodeType) {
        case kXmlComment:
            return inner(4, 3);
        case kXmlProcessingInstruction:
            return inner(2, 2);
        case kXmlCdata:
            return inner(9, 3);
        case kXmlText:
            return UnescapeText(node, m_nodeLength);
        case kXmlLoneEndTag:
            return inner(2, 1);
        case kXmlWhitespace:
        case kXmlDocumentType:
            return std::wstring(node, static_cast<size_t>(m_nodeLength));
        default:
            return std::wstring();
        }
    }
    int32_t begin, end;
    if (!IsLive(pos) || !ContentRange(pos, begin, end) || begin == end)
        return std::wstring();
    const wchar_t* content = m_text.data() + begin;
    // Without a "<" the content is plain text and needs no node scan; blanks alone are returned
    // too.
    if (std::find(content, content + (end - begin), L'<') == content + (end - begin))
        return UnescapeText(content, end - begin);

    // Joins the text and CDATA pieces. Child elements are not jumped over as in FindNode, so
    // "<a>x<b>y</b></a>" gives "xy", while comments and whitespace-only nodes add nothing.
    std::wstring result;
    XmlTokenCursor cursor(m_text.data(), end, m_flags, begin);
    XmlNodeInfo node;
    for (int32_t type; (type = NextNode(cursor, node)) != kXmlEndOfText;) {
        // CDATA content is taken literally, without unescaping; 12 is the length of its two
        // delimiters, 9 + 3.
        if (type == kXmlText)
            result += UnescapeText(m_text.data() + node.start, node.length);
        else if (type == kXmlCdata && node.length >= 12)
            result.append(m_text, static_cast<size_t>(node.start + 9), static_cast<size_t>(node.length - 12));
    }
    return result;
}

std::wstring XmlDocument::GetSubDocument(int32_t pos) const
{
    if (!IsLive(pos))
        return std::wstring();
    const XmlElementRecord& rec = Rec(pos);
    // Blanks after the element go with it when nothing but blanks lies before the next tag or the
    // end of the text.
    const int32_t end = WhitespaceRunEnd(rec.End());
    return m_text.substr(static_cast<size_t>(rec.start), static_cast<size_t>(end - rec.start));
}

std::wstring XmlDocument::GetTagName() const
{
    // Reads the given number of names from an offset and returns the last, bounded by the end of
    // the current node.
    auto nameAt = [this](int32_t offset, int tokens) {
        XmlTokenCursor cursor(m_text.data(), m_nodeOffset + m_nodeLength, m_flags, offset);
        for (int i = 0; i < tokens; ++i) {
            if (!NextName(cursor))
                return std::wstring();
        }
        return cursor.Token();
    };
    switch (m_nodeType) {
    case kXmlElement:
        return m_mainPos != 0 ? TagName(m_mainPos) : std::wstring();
    case kXmlText:
    case kXmlWhitespace:
        return L"#text";
    case kXmlCdata:
        return L"#cdata-section";
    case kXmlComment:
        return L"#comment";
    case kXmlProcessingInstruction:
    case kXmlLoneEndTag:
        return nameAt(m_nodeOffset + 2, 1);
    case kXmlDocumentType:
        // The first name after "<!" is the DOCTYPE keyword, so the second is the one wanted:
        // "html" for "<!DOCTYPE html>".
        return nameAt(m_nodeOffset + 2, 2);
    default:
        return std::wstring();
    }
}

std::wstring XmlDocument::GetElementPath(int32_t pos) const
{
    if (!IsLive(pos))
        return std::wstring();
    // Parent links lead upwards, so the chain is collected from the element to the top and then
    // read backwards.
    std::vector<int32_t> chain;
    for (int32_t r = pos; r != 0; r = Rec(r).parent)
        chain.push_back(r);
    std::wstring path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const std::wstring name = TagName(*it);
        // Counts siblings of the same name up to and including this element, following the
        // document's case rule.
        int32_t k = 0;
        for (int32_t s = Rec(Rec(*it).parent).firstChild; s != 0; s = Rec(s).next) {
            if (TagName(s).size() == name.size()
                && XmlNamesEqual(TagName(s).data(), name.data(), static_cast<int32_t>(name.size()),
                                 m_flags & kXmlDocIgnoreCase))
                ++k;
            if (s == *it)
                break;
        }
        path += L'/';
        path += name;
        // The first of its name gets no number, even if others follow: the second b in a is
        // "/a/b[2]", the first "/a/b". The leading slash makes the path absolute, which
        // PathIsSearchable refuses.
        if (k > 1)
            path += L'[' + std::to_wstring(k) + L']';
    }
    return path;
}

} // namespace Kvapi
