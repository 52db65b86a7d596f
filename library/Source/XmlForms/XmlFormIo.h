// Building and reading the status-record XML forms: one element per record, scalars as
// attributes in a fixed order, nested records and lists as child elements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KvapiResult.h"
#include "Xml/XmlDocument.h"

namespace Kvapi {

/// Each list entry written as a sub-document before the entry written just before it, so
/// the entries stand last first.
constexpr int kXmlFormInsert = kXmlInsertBefore;
constexpr int kXmlFormAppend = 0;

/// One record's element in a document of its own; attributes go to the main element.
class XmlFormWriter
{
public:
    explicit XmlFormWriter(const wchar_t* element);

    void Int(const wchar_t* name, int32_t value);
    void Int64(const wchar_t* name, int64_t value);
    void Unsigned(const wchar_t* name, uint32_t value);
    void Bool(const wchar_t* name, bool value);
    void Double(const wchar_t* name, double value);

    void Add(const wchar_t* element)
    {
        Flush();
        m_doc->AddElement(element);
        m_fresh = true;
        m_written.clear();
    }
    void Into()
    {
        Flush();
        m_doc->IntoElement();
        m_fresh = false;
    }
    void OutOf()
    {
        Flush();
        m_doc->OutOfElement();
        m_fresh = false;
    }
    void AddSubDocument(const std::wstring& text, int mode)
    {
        Flush();
        m_doc->AddSubDocument(text.c_str(), mode);
        m_fresh = false;
    }
    /// Each entry's text from write(entry, text) as a sub-document in the given mode.
    template <class T, class Write>
    void AddEntries(const std::vector<T>& entries, Write write, int mode)
    {
        std::wstring text;
        for (const T& entry : entries) {
            write(entry, text);
            AddSubDocument(text, mode);
        }
    }

    const std::wstring& Text();

private:
    void Set(const wchar_t* name, const wchar_t* value);
    /// Makes the document of the first element if there is none yet and gives the main
    /// element the attributes kept back for it.
    void Flush();
    /// A form of one element with attributes only is written without a document: the
    /// document is made by the first step that needs it.
    std::wstring m_element;
    std::optional<XmlDocument> m_doc;
    std::wstring m_flat;
    /// The main element is one this writer added, and m_written holds the names of the
    /// attributes given to it so far, each ended by a 0.
    bool m_fresh = true;
    std::wstring m_written;
    /// New attributes of the fresh main element not yet in the document, as
    /// XmlDocument::FormatAttribute writes them, and where each of them ends.
    std::wstring m_pending;
    std::vector<size_t> m_pendingEnds;
};

/// Reading one record from a parsed document whose main position is the record's element.
/// Attribute reads fail when the attribute is absent or empty.
class XmlFormReader
{
public:
    explicit XmlFormReader(XmlDocument& doc) : m_doc(doc) {}

    XmlDocument& Doc() { return m_doc; }
    bool Int(const wchar_t* name, int32_t& value) const;
    bool Int64(const wchar_t* name, int64_t& value) const;
    bool Bool(const wchar_t* name, bool& value) const;
    bool Double(const wchar_t* name, double& value) const;
    /// The element found among the siblings after the current one.
    bool Find(const wchar_t* element) { return m_doc.FindElement(element); }
    bool Into() { return m_doc.IntoElement(); }
    bool OutOf() { return m_doc.OutOfElement(); }
    /// Into the current element, then find the container and go into it.
    bool IntoContainer(const wchar_t* container) { return Into() && Find(container) && Into(); }

    /// Every item element after the current position, each read into a temporary item
    /// that starts from T's defaults and appended; the first failing item's result ends
    /// the read (that item is not appended).
    template <class T, class Read>
    KVAPI_RESULT ReadItems(const wchar_t* element, std::vector<T>& items, Read read)
    {
        while (Find(element)) {
            const int32_t parent = m_doc.GetParentPos();
            const int32_t main = m_doc.GetMainPos();
            T item;
            const KVAPI_RESULT r = read(*this, item);
            m_doc.SetPosition(parent, main, 0);
            if (KvapiFailed(r))
                return r;
            items.push_back(std::move(item));
        }
        return KVAPI_OK;
    }
    /// Runs read with the position restored afterwards to the current element.
    template <class Read>
    KVAPI_RESULT ReadHere(Read read)
    {
        const int32_t parent = m_doc.GetParentPos();
        const int32_t main = m_doc.GetMainPos();
        const KVAPI_RESULT r = read(*this);
        m_doc.SetPosition(parent, main, 0);
        return r;
    }

private:
    /// use(text) on the attribute's unescaped value; false when absent or empty.
    template <class Use>
    bool WithValue(const wchar_t* name, Use use) const;
    XmlDocument& m_doc;
};

/// Parses a record's text and finds its element at the top level; false when absent.
bool XmlFormOpen(XmlDocument& doc, const std::wstring& text, const wchar_t* element);

/// Reads a record's element from its own text with read(reader, record): KVAPI_E_INTERNAL
/// when the text has no such element at the top level.
template <class T, class Read>
KVAPI_RESULT XmlFormRead(const std::wstring& text, const wchar_t* element, T& record, Read read)
{
    XmlDocument doc;
    if (!XmlFormOpen(doc, text, element))
        return KVAPI_E_INTERNAL;
    XmlFormReader reader(doc);
    return read(reader, record);
}

} // namespace Kvapi
