// Parsing and writing a parameter-style document: XmlDocument, libxml2 and pugixml on the
// same bytes, so the ratios read off adjacent lines. XmlDocument builds an element index
// over the text, the other two full DOM trees: the headline rows (Count) give each the
// same whole job, UTF-8 bytes in and the record count out; the Parse rows time the
// structure each builds and say so in their labels, ParseWide from text already decoded
// to wide characters. Every writer's output is parsed back and checked before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "Xml/XmlDocument.h"
#include "Xml/XmlEncoding.h"

using namespace Kvapi;

namespace {

// The largest size registered below, 100 * kMiB = 104857600 bytes plus a little overshoot, still
// fits the int length that xmlReadMemory takes.
constexpr int64_t kMiB = 1 << 20;

// A statistics list as the service messages carry it, grown to at least size bytes.
const std::string& Document(int64_t size)
{
    // Keyed by requested size. References into a std::map survive later insertions, so callers may
    // hold the returned string while other sizes are built.
    static std::map<int64_t, std::string> cache;
    // operator[] inserts an empty string for a new size, and emptiness is what marks a document as
    // not yet built.
    std::string& doc = cache[size];
    if (!doc.empty())
        return doc;
    doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<kvstatlist version=\"2\">\r\n";
    char line[256];
    // The size is tested before each record, so the text passes the request by at most one record
    // plus the closing tag. Record 80 gets id 80 % 79 = 1, i0 80, v 80.125 and text 80.
    for (int i = 0; static_cast<int64_t>(doc.size()) < size; ++i) {
        // Three ten-digit numbers and a two-digit id bring a record to about 155 characters, so
        // line[256] does not truncate it. Lengthening the format needs a new look at that margin.
        std::snprintf(line, sizeof line,
                      "<kvstat id=\"%d\" res=\"0\" tp=\"3\" i0=\"%d\" i1=\"1\">\r\n<val v=\"%d.125\"/>\r\n"
                      "<dss mode=\"a&lt;b\" n=\"7\">text %d &amp; more</dss>\r\n</kvstat>\r\n",
                      i % 79, i, i, i);
        doc += line;
    }
    doc += "</kvstatlist>\r\n";
    return doc;
}

std::wstring Decode(const std::string& bytes)
{
    std::wstring text;
    std::wstring log;
    uint32_t flags = 0;
    // The log and the flags are dropped; callers get just the text.
    XmlDocument::DecodeFileBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text, log, flags);
    return text;
}

int CountOurs(const std::string& bytes)
{
    XmlDocument doc;
    doc.SetDocument(Decode(bytes));
    doc.FindElement(L"kvstatlist");
    // Steps inside the root, so that the finds below run over its children. Each find continues
    // from the previous match, which is what ends the loop.
    doc.IntoElement();
    int n = 0;
    while (doc.FindElement(L"kvstat"))
        ++n;
    return n;
}

int CountLibxml2(const std::string& bytes)
{
    // XML_PARSE_HUGE lifts the parser's built-in limits, which matters for the larger documents.
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8", XML_PARSE_HUGE);
    int n = 0;
    // The line breaks between records come back as text nodes, so only element nodes are added.
    // Names are not compared: this equals the record count because Document puts nothing but
    // kvstat elements directly under the root.
    for (xmlNodePtr c = xmlDocGetRootElement(doc)->children; c != nullptr; c = c->next)
        n += c->type == XML_ELEMENT_NODE;
    xmlFreeDoc(doc);
    return n;
}

int CountPugixml(const std::string& bytes)
{
    pugi::xml_document doc;
    // load_buffer parses a private copy, so the cached document stays unchanged for the next pass.
    // After a failed parse the lookups below yield null nodes and the count is 0.
    doc.load_buffer(bytes.data(), bytes.size());
    int n = 0;
    for (pugi::xml_node c = doc.child("kvstatlist").child("kvstat"); c; c = c.next_sibling("kvstat"))
        ++n;
    return n;
}

// Before timing: all three read the same number of records.
void CheckParsersAgree(int64_t size)
{
    const std::string& bytes = Document(size);
    const int ours = CountOurs(bytes);
    // Zero is refused explicitly, otherwise three parsers that all found nothing would count as
    // agreeing.
    if (ours == 0 || ours != CountLibxml2(bytes) || ours != CountPugixml(bytes)) {
        std::fprintf(stderr, "parsers disagree on %lld bytes\n", static_cast<long long>(size));
        std::abort();
    }
}

// The headline: the same job on each side, bytes to the record count.
void BM_Count(benchmark::State& state, int (*count)(const std::string&), const char* label)
{
    // Runs outside the timed loop, and also builds the document, so the next line is just a cache
    // lookup.
    CheckParsersAgree(state.range(0));
    const std::string& bytes = Document(state.range(0));
    // Each count function creates and destroys its own document, so the time includes teardown as
    // well as parsing.
    for (auto _ : state)
        benchmark::DoNotOptimize(count(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetLabel(label);
}

void BM_ParseWide_XmlDocument(benchmark::State& state)
{
    CheckParsersAgree(state.range(0));
    const std::string& bytes = Document(state.range(0));
    const std::wstring text = Decode(bytes);
    for (auto _ : state) {
        XmlDocument doc;
        benchmark::DoNotOptimize(doc.SetDocument(text));
    }
    // The rate is in UTF-8 bytes although the loop reads wide characters, so this row compares
    // directly with ParseUtf8, whose extra time is the decoding.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetLabel("element index over text already decoded");
}

void BM_ParseUtf8_XmlDocument(benchmark::State& state)
{
    const std::string& bytes = Document(state.range(0));
    for (auto _ : state) {
        XmlDocument doc;
        benchmark::DoNotOptimize(doc.SetDocument(Decode(bytes)));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetLabel("decoding and element index");
}

void BM_ParseUtf8_Libxml2(benchmark::State& state)
{
    const std::string& bytes = Document(state.range(0));
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8", XML_PARSE_HUGE);
        benchmark::DoNotOptimize(doc);
        // Freed inside the loop: trees do not pile up over the iterations, and teardown is timed
        // as it is for the other two, whose destructors run each pass.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetLabel("full DOM tree");
}

void BM_ParseUtf8_Pugixml(benchmark::State& state)
{
    const std::string& bytes = Document(state.range(0));
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetLabel("full DOM tree");
}

// Writing: n records appended in order, then the whole document as UTF-8 bytes. Each
// writer returns the byte count and copies the bytes to keep when given it.
size_t WriteXmlDocument(int64_t n, std::string* keep)
{
    XmlDocument doc;
    doc.AddElement(L"kvstatlist");
    doc.SetAttributeInt(doc.GetMainPos(), L"version", 2);
    doc.IntoElement();
    for (int64_t i = 0; i < n; ++i) {
        doc.AddElement(L"kvstat");
        // Taken while the new kvstat is the main element; both attributes are set through this
        // position before any child is added.
        const int32_t pos = doc.GetMainPos();
        doc.SetAttributeInt(pos, L"id", static_cast<int32_t>(i % 79));
        doc.SetAttributeInt(pos, L"i0", static_cast<int32_t>(i));
        // kXmlAddChild puts val and dss under the current kvstat and leaves the main position
        // there, so the next AddElement makes a sibling record.
        doc.AddElement(L"val", nullptr, kXmlAddChild);
        doc.SetAttributeDouble(doc.GetChildPos(), L"v", static_cast<double>(i) + 0.125);
        doc.AddElement(L"dss", L"text & more", kXmlAddChild);
    }
    XmlTextConverter converter;
    converter.m_fromEncoding = L"UTF-32";
    converter.m_source = doc.GetDocument().data();
    converter.m_sourceLength = static_cast<int32_t>(doc.GetDocument().size());
    // Converts in two passes: with no target the call returns the byte count that sizes the
    // string, then the second call fills it. The source is a pointer into doc's text, so doc must
    // not change in between. Naming it UTF-32 relies on a four-byte wchar_t.
    std::string bytes(static_cast<size_t>(converter.Convert(nullptr, L"UTF-8")), '\0');
    converter.m_targetCapacity = static_cast<int32_t>(bytes.size());
    converter.Convert(bytes.data());
    benchmark::DoNotOptimize(bytes.data());
    if (keep)
        *keep = bytes;
    return bytes.size();
}

size_t WriteLibxml2(int64_t n, std::string* keep)
{
    char number[32];
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "kvstatlist");
    // The document now owns the root and everything added below it, so the one xmlFreeDoc at the
    // end releases the tree.
    xmlDocSetRootElement(doc, root);
    xmlNewProp(root, BAD_CAST "version", BAD_CAST "2");
    for (int64_t i = 0; i < n; ++i) {
        xmlNodePtr stat = xmlNewChild(root, nullptr, BAD_CAST "kvstat", nullptr);
        std::snprintf(number, sizeof number, "%d", static_cast<int>(i % 79));
        // xmlNewProp copies the value, which lets the same buffer serve each number in turn.
        xmlNewProp(stat, BAD_CAST "id", BAD_CAST number);
        std::snprintf(number, sizeof number, "%d", static_cast<int>(i));
        xmlNewProp(stat, BAD_CAST "i0", BAD_CAST number);
        xmlNodePtr val = xmlNewChild(stat, nullptr, BAD_CAST "val", nullptr);
        // %g keeps six significant digits, just enough for 999.125, the largest value in the 1000
        // records that BM_Write checks.
        std::snprintf(number, sizeof number, "%g", static_cast<double>(i) + 0.125);
        xmlNewProp(val, BAD_CAST "v", BAD_CAST number);
        // xmlNewTextChild escapes the ampersand; xmlNewChild would read its content as markup with
        // entity references.
        xmlNewTextChild(stat, nullptr, BAD_CAST "dss", BAD_CAST "text & more");
    }
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
    benchmark::DoNotOptimize(out);
    // The copy must come before xmlFree, since out is a buffer libxml2 allocated for the caller.
    if (keep)
        keep->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
    xmlFree(out);
    xmlFreeDoc(doc);
    return static_cast<size_t>(size);
}

size_t WritePugixml(int64_t n, std::string* keep)
{
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("kvstatlist");
    root.append_attribute("version") = 2;
    for (int64_t i = 0; i < n; ++i) {
        pugi::xml_node stat = root.append_child("kvstat");
        stat.append_attribute("id") = static_cast<int>(i % 79);
        stat.append_attribute("i0") = static_cast<long long>(i);
        stat.append_child("val").append_attribute("v") = static_cast<double>(i) + 0.125;
        stat.append_child("dss").text() = "text & more";
    }
    std::ostringstream out;
    // format_raw writes no indentation or line breaks, so this output is more compact than an
    // indented one.
    doc.save(out, "", pugi::format_raw);
    const std::string bytes = out.str();
    benchmark::DoNotOptimize(bytes.data());
    if (keep)
        *keep = bytes;
    return bytes.size();
}

// The written document read back: every record in order with its attributes and text.
bool WrittenRecordsAreRight(const std::string& bytes, int64_t n)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(bytes.data(), bytes.size()))
        return false;
    const pugi::xml_node root = doc.child("kvstatlist");
    if (root.attribute("version").as_int() != 2)
        return false;
    int64_t i = 0;
    // Walks every child whatever its name, so a stray element fails the check instead of being
    // passed over.
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling(), ++i) {
        // i >= n catches surplus records, and the final i == n catches missing ones. The doubles
        // can be compared exactly because 0.125 is a power of two.
        if (i >= n || std::strcmp(c.name(), "kvstat") != 0 || c.attribute("id").as_int() != i % 79 ||
            c.attribute("i0").as_llong() != i || c.child("val").attribute("v").as_double() != i + 0.125 ||
            std::strcmp(c.child("dss").text().get(), "text & more") != 0)
            return false;
    }
    return i == n;
}

template <size_t (*Write)(int64_t, std::string*)>
void BM_Write(benchmark::State& state)
{
    std::string check;
    // Checks a fixed 1000 records whatever the benchmark's argument, and passes a string to keep;
    // the timed calls pass null and skip that copy.
    Write(1000, &check);
    if (!WrittenRecordsAreRight(check, 1000)) {
        state.SkipWithError("the written document does not read back");
        return;
    }
    size_t written = 0;
    for (auto _ : state)
        written = Write(state.range(0), nullptr);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // The size of the last pass stands for all, as each writes the same records. Bytes differ
    // between writers with their formatting, so items per second is the fairer comparison.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(written));
}

} // namespace

BENCHMARK_CAPTURE(BM_Count, XmlDocument, CountOurs, "element index")->Arg(kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, Libxml2, CountLibxml2, "full DOM tree")->Arg(kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, Pugixml, CountPugixml, "full DOM tree")->Arg(kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWide_XmlDocument)->Arg(kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseUtf8_XmlDocument)->Arg(kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseUtf8_Libxml2)->Arg(kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseUtf8_Pugixml)->Arg(kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)->Unit(benchmark::kMillisecond);
// The arguments here are record counts, not bytes as in the rows above.
BENCHMARK_TEMPLATE(BM_Write, WriteXmlDocument)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write, WriteLibxml2)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Write, WritePugixml)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
