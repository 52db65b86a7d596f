// The library's wide-character XML document: the whole text in one wide string and an
// index of element records beside it, navigated through a current position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Xml/XmlElementIndex.h"
#include "Xml/XmlSavedPositions.h"
#include "Xml/XmlTokenizer.h"

namespace Kvapi {

/// Document flags.
constexpr uint32_t kXmlDocBomUtf16Le = 1;
constexpr uint32_t kXmlDocBomUtf8 = 4;
constexpr uint32_t kXmlDocIgnoreCase = 8;  ///< names compare without regard to ASCII case
constexpr uint32_t kXmlDocBomUtf16Be = 128;

/// Edit options.
constexpr int kXmlCdataValue = 1;
constexpr int kXmlNoLineBreak = 2;
constexpr int kXmlSpaceBeforeSlash = 4;  ///< <name /> instead of <name/>
constexpr int kXmlKeepReferences = 8;
constexpr int kXmlNoEndTag = 16;
constexpr int kXmlAttributeValue = 256;
constexpr int kXmlReplaceContent = 4096;
constexpr int kXmlInsertBefore = 8192;
constexpr int kXmlAddChild = 16384;

/// Selector bits of XmlDocument::AddResult.
constexpr int kXmlResultCount = 0x1;
constexpr int kXmlResultType = 0x2;
constexpr int kXmlResultN = 0x4;
constexpr int kXmlResultEncoding = 0x8;
constexpr int kXmlResultLength = 0x10;
constexpr int kXmlResultUpdate = 0x20;
constexpr int kXmlResultMsg = 0x40;

/// Not for use from two threads at once, not even for reading: attribute reads keep a cache.
class XmlDocument
{
public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument& other);
    XmlDocument& operator=(const XmlDocument& other);

    // Life cycle
    /// Empty index and saved positions, flags 0; give the document a text before use.
    void InitIndex();
    /// Frees the index, the saved positions and both strings.
    void ReleaseIndex();
    void CopyFrom(const XmlDocument& other);
    /// Replaces the text and parses it; null gives the empty document.
    bool SetDocumentChars(const wchar_t* text);
    bool SetDocument(const std::wstring& text);
    /// As SetDocument, taking the text over instead of copying it.
    bool SetDocument(std::wstring&& text);
    bool IsWellFormed() const;

    const std::wstring& GetDocument() const { return m_text; }
    const std::wstring& GetResultLog() const { return m_resultLog; }
    int32_t GetParentPos() const { return m_parentPos; }
    int32_t GetMainPos() const { return m_mainPos; }
    int32_t GetChildPos() const { return m_childPos; }
    int32_t GetNodeType() const { return m_nodeType; }
    int32_t GetNodeOffset() const { return m_nodeOffset; }
    int32_t GetNodeLength() const { return m_nodeLength; }
    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    const XmlElementRecord& GetRecord(int32_t pos) const { return m_index[pos]; }
    const XmlElementIndex& GetIndex() const { return m_index; }
    int32_t GetNextFreeRecord() const { return m_nextFreeRecord; }

    // Navigation
    bool FindElement(const wchar_t* name = nullptr);
    bool FindChildElement(const wchar_t* name = nullptr);
    bool IntoElement();
    bool OutOfElement();
    void SetPosition(int32_t parent, int32_t main, int32_t child);
    bool SavePosition(const wchar_t* name, int32_t map = 0);
    bool RestorePosition(const wchar_t* name, int32_t map = 0);
    /// The next node of a type in the bit set (0: any) after the current node; its type or 0.
    int32_t FindNode(int32_t types = 0);

    // Reading
    std::wstring GetAttribute(int32_t pos, const wchar_t* name) const;
    /// The value as written, escaped, inside the document's text (valid until the next edit).
    bool GetAttributeText(int32_t pos, const wchar_t* name, const wchar_t*& text, int32_t& length) const;
    std::wstring GetAttributeName(int32_t n) const;
    std::wstring GetData(int32_t pos) const;
    std::wstring GetElementText(int32_t pos) const;
    std::wstring GetSubDocument(int32_t pos) const;
    std::wstring GetTagName() const;
    std::wstring GetElementPath(int32_t pos) const;

    // Parsing and the result log
    bool ParseDocument();
    /// Parses from the cursor to the end of its text under parent; the first element made, or 0.
    /// A tag too long for the index is logged as "tag_too_long"; the caller then drops
    /// the records made.
    int32_t ParseElements(int32_t parent, XmlTokenCursor& cursor);
    static int32_t NextNode(XmlTokenCursor& cursor, XmlNodeInfo& node);
    static bool FindAttribute(XmlTokenCursor& cursor, const wchar_t* name, int32_t number);
    /// Every attribute of the tag from the cursor on, in order, as FindAttribute finds each;
    /// the cursor is left where a search for an absent name leaves it.
    static void ListAttributes(XmlTokenCursor& cursor, std::vector<XmlAttributeEntry>& entries);
    static bool NextName(XmlTokenCursor& cursor);
    static bool TokenEquals(const XmlTokenCursor& cursor, const wchar_t* name);
    /// Appends (or with kXmlResultUpdate updates) one entry of a result log.
    static void AddResult(std::wstring& log, const wchar_t* word, const wchar_t* text = nullptr,
                          int selector = 0, int64_t number = -1, int64_t number2 = -1);
    std::wstring GetResultText() const;
    static std::wstring ResultText(const std::wstring& log);

    // Encodings and files
    /// Code page of an encoding name; 0 for the empty name, -1 when unknown.
    static int32_t EncodingCodePage(const std::wstring& name);
    static std::wstring GetDeclaredEncoding(const std::wstring& text);
    bool Load(const wchar_t* fileName);
    bool Save(const wchar_t* fileName);
    static bool ReadTextFile(const wchar_t* fileName, std::wstring& text, std::wstring& log, uint32_t& flags);
    static bool WriteTextFile(const wchar_t* fileName, const std::wstring& text, std::wstring& log,
                              uint32_t& flags);
    /// The decoding half of ReadTextFile, on the bytes of a whole file; false when the
    /// bytes cannot be decoded at all (the log tells why).
    static bool DecodeFileBytes(const uint8_t* data, size_t size, std::wstring& text, std::wstring& log,
                                uint32_t& flags);

    // Escaping
    static std::wstring EscapeText(const std::wstring& text, int options = 0);
    /// EscapeText of size characters, appended to out.
    static void AppendEscapedText(std::wstring& out, const wchar_t* text, size_t size, int options = 0);
    static std::wstring UnescapeText(const wchar_t* text, int32_t length);
    static std::wstring EncodeCdata(const std::wstring& text);
    static bool NodeText(int32_t nodeType, const std::wstring& value, std::wstring& out);

    // Building
    bool AddElement(const wchar_t* name, const wchar_t* value = nullptr, int options = 0);
    bool AddElementInt(const wchar_t* name, int32_t value, int options = 0);
    bool AddNode(int32_t nodeType, const wchar_t* value, int options = 0);
    bool AddSubDocument(const wchar_t* subDocument, int options = 0);
    bool SetElementContent(const wchar_t* markup);
    bool SetData(int32_t pos, const wchar_t* value, int options = 0);
    bool SetDataInt(int32_t pos, int32_t value);

    // Attributes
    bool SetAttribute(int32_t pos, const wchar_t* name, const wchar_t* value, int options = 0);
    bool SetAttributeInt(int32_t pos, const wchar_t* name, int32_t value, int options = 0);
    bool SetAttributeInt64(int32_t pos, const wchar_t* name, int64_t value, int options = 0);
    bool SetAttributeUInt64(int32_t pos, const wchar_t* name, uint64_t value, int options = 0);
    bool SetAttributeDouble(int32_t pos, const wchar_t* name, double value, int options = 0);
    bool SetAttributeBool(int32_t pos, const wchar_t* name, bool value, int options = 0);
    bool SetAttributeString(int32_t pos, const wchar_t* name, const char* value, int options = 0);
    /// Adds an attribute to element pos without looking for one of the same name: for
    /// writers that know the element has none.
    bool AppendAttribute(int32_t pos, const wchar_t* name, const wchar_t* value);
    /// The text AppendAttribute inserts for name and value (a space first), appended to out;
    /// false for a null or empty name.
    static bool FormatAttribute(const wchar_t* name, const wchar_t* value, std::wstring& out);
    /// Adds attributes in FormatAttribute's form to element pos in one step, as that many
    /// AppendAttribute calls would.
    bool AppendAttributeText(int32_t pos, const std::wstring& attributes);

    // Removing
    bool RemoveElement();
    bool RemoveChildElement();
    bool RemoveNode();

private:
    struct InsertRequest
    {
        int32_t nodeType = kXmlElement;
        int32_t offset = 0;
        int32_t length = 0;
        int options = 0;
        std::wstring nodeText;  ///< InsertNode turns it into the text it inserts
    };
    /// Where an insertion landed in the tree.
    struct InsertPlace
    {
        int32_t parent = 0;
        int32_t after = 0;  ///< sibling element the new node follows, 0: first in the parent
    };

    XmlElementRecord& Rec(int32_t i) { return m_index[i]; }
    const XmlElementRecord& Rec(int32_t i) const { return m_index[i]; }
    bool IsLive(int32_t pos) const
    {
        return pos > 0 && pos < m_nextFreeRecord && !(Rec(pos).flags & kXmlRecDeleted);
    }
    bool HasNonElementNode() const { return m_nodeType != 0 && m_nodeType != kXmlElement; }
    void ClearNode();
    void ClearPositions();
    int32_t NewRecord();
    int32_t TextLength() const { return static_cast<int32_t>(m_text.size()); }
    XmlTokenCursor Cursor(int32_t pos = 0) const { return XmlTokenCursor(m_text.data(), TextLength(), m_flags, pos); }

    /// Tag name of the element whose "<" is at offset start: start and length in the text.
    void TagNameRange(int32_t start, int32_t& nameStart, int32_t& nameLength) const;
    std::wstring TagName(int32_t pos) const;
    /// Whether element pos is named name (argLength its length, 0: any name).
    bool NameMatches(int32_t pos, const wchar_t* name, size_t argLength) const;
    static bool PathIsSearchable(const wchar_t* name);
    int32_t FindSibling(int32_t first, const wchar_t* name) const;
    /// Offset where the content of element pos begins and ends; false when it has no end tag.
    bool ContentRange(int32_t pos, int32_t& begin, int32_t& end) const;
    int32_t WhitespaceRunEnd(int32_t offset) const;

    void Link(int32_t n, int32_t parent, int32_t after);
    int32_t Unlink(int32_t n);
    void MarkSubtreeDeleted(int32_t n);
    void ShiftSubtree(int32_t n, int32_t d);
    /// After an edit inside parent behind sibling after: later records move by d and
    /// every enclosing record grows by d.
    void ShiftOffsets(int32_t parent, int32_t after, int32_t d);
    void ReplaceText(int32_t offset, int32_t removeLength, const std::wstring& insert);
    void CompactSavedPositions();
    void CloseUnended(int32_t parent, const struct XmlOpenElement* open, size_t count, int32_t target,
                      int32_t offset2, const wchar_t* text);

    /// Splices a node in at the current position; fills place and the final offset and length.
    bool InsertNode(InsertRequest& request, InsertPlace& place);
    bool RemoveRecordRange(int32_t pos, bool withWhitespace);
    /// Attribute scan of the tag at start, bounded by the tag's end. Reads go through the
    /// attribute list of the last tag read, kept while that tag's text is unchanged.
    bool FindTagAttribute(int32_t tagStart, int32_t tagEnd, bool processingInstruction, const wchar_t* name,
                          int32_t number, XmlTokenCursor& cursor) const;
    bool ScanTagAttribute(int32_t tagStart, int32_t tagEnd, bool processingInstruction, const wchar_t* name,
                          int32_t number, XmlTokenCursor& cursor) const;
    int32_t NewAttributePlace(int32_t pos, int32_t tagStart, int32_t tagEnd, bool processingInstruction) const;
    int32_t TrimSpaceBefore(int32_t at, int32_t tagStart) const;
    /// Replaces removed characters at offset at of pos's start tag by insert.
    bool SpliceAttribute(int32_t pos, bool processingInstruction, int32_t at, int32_t removed, const std::wstring& insert);
    bool AttributeTarget(int32_t pos, int32_t& tagStart, int32_t& tagEnd, bool& processingInstruction) const;
    /// False, with the parsed records dropped, when the markup holds a tag too long for
    /// the index.
    bool SubParse(const std::wstring& markup, int32_t level, int32_t& scratch, int32_t& firstRecord,
                  bool& wellFormed, uint32_t& scratchFlags);
    void DropRecordsFrom(int32_t first);
    void ClearLoneEndTagFlag(int32_t parent);

    std::wstring m_text;
    /// Counts the changes of m_text: a cache filled at the same count read the same text.
    uint64_t m_textVersion = 0;
    std::wstring m_resultLog;
    bool m_tagTooLong = false;  ///< the last parse met a tag longer than a record holds
    int32_t m_parentPos = 0;
    int32_t m_mainPos = 0;
    int32_t m_childPos = 0;
    int32_t m_nextFreeRecord = 0;
    int32_t m_nodeType = 0;
    int32_t m_nodeOffset = 0;
    int32_t m_nodeLength = 0;
    uint32_t m_flags = 0;
    XmlSavedPositions m_savedPositions;
    XmlElementIndex m_index;

    /// The attributes of the tag read last, valid while the text is unchanged.
    struct AttributeCache
    {
        uint64_t textVersion = 0;
        size_t tagLength = 0;
        int32_t tagStart = -1;
        int32_t scanFrom = 0;
        uint32_t flags = 0;
        std::vector<XmlAttributeEntry> entries;
        XmlTokenCursor end;
    };
    mutable AttributeCache m_attributeCache;
};

} // namespace Kvapi
