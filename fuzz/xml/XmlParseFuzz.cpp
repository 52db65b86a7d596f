// Feeds arbitrary bytes through encoding detection, decoding and the forgiving parser,
// then walks, reads and edits the result. The index must always describe the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Xml/XmlDocument.h"
#include "Xml/XmlEncoding.h"
#include "FuzzCheck.h"

using namespace Kvapi;

namespace {

// Every live element lies inside its parent, starts with "<", and is linked both ways.
void CheckTree(const XmlDocument& doc, int32_t parent, int depth)
{
    const std::wstring& text = doc.GetDocument();
    const XmlElementRecord& up = doc.GetRecord(parent);
    int32_t last = 0;
    int count = 0;
    for (int32_t c = up.firstChild; c != 0; c = doc.GetRecord(c).next) {
        const XmlElementRecord& rec = doc.GetRecord(c);
        // Index 0 ends a sibling list; the count stops the loop should the next links form a
        // cycle.
        FuzzCheck(c < doc.GetNextFreeRecord() && ++count < 1000000);
        FuzzCheck(!(rec.flags & kXmlRecDeleted) && rec.parent == parent);
        FuzzCheck(rec.start >= 0 && rec.length > 0 && rec.End() <= static_cast<int32_t>(text.size()));
        FuzzCheck(text[static_cast<size_t>(rec.start)] == L'<');
        // Parent 0 stands for the document itself, so its children are held only to the bounds of
        // the text.
        FuzzCheck(parent == 0 || (rec.start >= up.start && rec.End() <= up.End()));
        if (c != up.firstChild)
            FuzzCheck(rec.prev == last);
        // Limits the recursion on deeply nested input; elements below that depth go unchecked.
        if (depth < 200)
            CheckTree(doc, c, depth + 1);
        last = c;
    }
    // The first child's prev leads to the last sibling instead of 0, which is why the loop leaves
    // it out. With children A, B, C, A.prev is C.
    if (up.firstChild != 0)
        FuzzCheck(doc.GetRecord(up.firstChild).prev == last);
}

// Visits at most 64 nodes per level and enters elements down to depth 8, which bounds the work on
// large or deeply nested documents.
void Walk(XmlDocument& doc, int depth)
{
    for (int steps = 0; steps < 64; ++steps) {
        const int32_t type = doc.FindNode();
        if (type == 0)
            return;
        const int32_t main = doc.GetMainPos();
        doc.GetTagName();
        doc.GetElementText(main);
        doc.GetAttributeName(0);
        doc.GetAttribute(main, L"a");
        if (type == kXmlElement) {
            doc.GetData(main);
            doc.GetSubDocument(main);
            doc.GetElementPath(main);
            if (depth < 8 && doc.IntoElement()) {
                Walk(doc, depth + 1);
                // Pairs with IntoElement, so that this level's next FindNode carries on among its
                // own nodes.
                doc.OutOfElement();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The shift binds first: inputs of up to 65536 bytes pass.
    if (size > 1 << 16)
        return 0;
    std::wstring text;
    std::wstring log;
    uint32_t flags = 0;
    if (!XmlDocument::DecodeFileBytes(data, size, text, log, flags))
        return 0;
    XmlDocument::ResultText(log);

    XmlDocument doc;
    doc.SetDocument(text);
    CheckTree(doc, 0, 0);
    doc.GetResultText();
    XmlDocument::GetDeclaredEncoding(text);
    Walk(doc, 0);

    // Edits at whatever position the walk left, then at the first element.
    doc.SetPosition(0, 0, 0);
    if (doc.FindElement(nullptr)) {
        // The value holds markup characters, which would upset the tag if written unescaped.
        doc.SetAttribute(doc.GetMainPos(), L"k", L"v<&\"");
        doc.AddElement(L"n", L"x & y", kXmlAddChild);
        // The first 64 characters of the input may end inside a tag, so the inserted fragment can
        // be malformed.
        doc.AddSubDocument(text.substr(0, 64).c_str(), kXmlAddChild);
        doc.SetPosition(0, 0, 0);
        doc.FindElement(nullptr);
        if (doc.FindNode() != 0)
            doc.RemoveNode();
        // The edits change the length of the text, so the stored offsets must have moved with it.
        CheckTree(doc, 0, 0);
        doc.SetPosition(0, 0, 0);
        if (doc.FindElement(nullptr)) {
            // The second half of the input becomes the content: 10 characters give the last 5, and
            // an empty text gives an empty string.
            doc.SetElementContent(text.substr(text.size() / 2).c_str());
            CheckTree(doc, 0, 0);
            doc.RemoveElement();
        }
    }
    // Outside the block above, so a document in which no element was found is edited too.
    doc.AddElement(L"tail", L"1");
    CheckTree(doc, 0, 0);

    // Back to bytes in the built-in encodings.
    XmlTextConverter converter;
    converter.m_fromEncoding = L"UTF-32";
    // Points into the document's own text, so the document must not be edited until the last
    // Convert.
    converter.m_source = doc.GetDocument().data();
    converter.m_sourceLength = static_cast<int32_t>(doc.GetDocument().size());
    // The call without a buffer returns the size needed; the second one fills a buffer of that
    // size.
    std::string bytes(static_cast<size_t>(converter.Convert(nullptr, L"UTF-8")), '\0');
    converter.m_targetCapacity = static_cast<int32_t>(bytes.size());
    converter.Convert(bytes.data());
    return 0;
}
