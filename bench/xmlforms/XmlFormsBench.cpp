// An ATSC 3.0 layer-1 statistic of 4 subframes with 64 PLPs each: written to its "kvstat"
// text, read back into a statistic, and beside it libxml2 parsing the same text into a
// tree (UTF-8, as it would take it). The read is checked against the record before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <libxml/parser.h>
#include <string>

#include "KvStatistic.h"

using namespace Kvapi;

namespace {

// Fills the record with values that differ from PLP to PLP, so one read back into the wrong place
// shows in the comparison. The last PLP of the last subframe gets size 1000 * 63 + 3 = 63003.
KvStatistic Atsc3Statistic()
{
    KvAtsc3L1Data data;
    // Needs more than 32 bits (2^32 is 4294967296), so the text has to carry a 64-bit number.
    data.m_L1Detail.m_TimeOffset = 5000000000LL;
    for (int s = 0; s < 4; s++) {
        KvAtsc3Subframe sub;
        sub.m_FftSize = s;
        for (int p = 0; p < 64; p++) {
            KvAtsc3Plp plp;
            plp.m_Id = p;
            plp.m_Size = 1000 * p + s;
            // The remainder keeps the index within 0 to 15: PLP 37 puts 37 into element 5.
            plp.m_HtiNumFecBlocks[p % 16] = p;
            sub.m_Plps.push_back(plp);
        }
        data.m_L1Detail.m_Subframes.push_back(sub);
    }
    KvStatistic stat(781);
    stat.SetValue(data);
    return stat;
}

const KvStatistic& Source()
{
    static const KvStatistic stat = Atsc3Statistic();
    return stat;
}

const std::wstring& Text()
{
    // Built on the first call and kept, so the timed loops that call this get a reference and
    // don't pay for the conversion again.
    static const std::wstring text = [] {
        std::wstring t;
        if (Source().ToXml(t) != KVAPI_OK)
            std::abort();
        return t;
    }();
    return text;
}

const std::string& Utf8Text()
{
    // Both iterators must come from one string, which holds because Text() returns a reference to
    // its static. Each wide character is narrowed to one byte, right only while the text stays
    // ASCII.
    static const std::string text(Text().begin(), Text().end());  // ASCII
    return text;
}

void CheckOnce()
{
    // The static initializer runs once per process, although all three benchmarks call this and
    // the library may enter each several times to settle its iteration count.
    static const bool checked = [] {
        KvStatistic back;
        const KvAtsc3L1Data* read = nullptr;
        const KvAtsc3L1Data* written = nullptr;
        Source().GetValue(written);
        // The order matters: the null test comes before the comparison dereferences the pointer.
        if (back.FromXml(Text()) != KVAPI_OK || back.GetValue(read) != KVAPI_OK || read == nullptr
            || !(*read == *written)) {
            std::fprintf(stderr, "the read statistic differs from the written one\n");
            std::abort();
        }
        xmlDocPtr doc = xmlReadMemory(Utf8Text().data(), static_cast<int>(Utf8Text().size()), "a.xml", nullptr, 0);
        if (doc == nullptr)
            std::abort();
        xmlFreeDoc(doc);
        return true;
    }();
    (void)checked;
}

void BM_KvstatWrite(benchmark::State& st)
{
    CheckOnce();
    std::wstring text;
    for (auto _ : st) {
        Source().ToXml(text);
        benchmark::DoNotOptimize(text.data());
    }
    // Counts characters, not the bytes of a wchar_t. The UTF-8 text has the same count, so the
    // three rates compare directly.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(Text().size()));
}

void BM_KvstatRead(benchmark::State& st)
{
    CheckOnce();
    KvStatistic back;
    for (auto _ : st) {
        back.FromXml(Text());
        benchmark::DoNotOptimize(back.m_Value.m_Record);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(Text().size()));
}

void BM_Libxml2Parse(benchmark::State& st)
{
    CheckOnce();
    for (auto _ : st) {
        xmlDocPtr doc = xmlReadMemory(Utf8Text().data(), static_cast<int>(Utf8Text().size()), "a.xml", nullptr, 0);
        benchmark::DoNotOptimize(doc);
        // Freeing the tree is inside the timed loop, so the figure covers building and releasing
        // it; without it each iteration would leak a document.
        xmlFreeDoc(doc);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(Text().size()));
}

BENCHMARK(BM_KvstatWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvstatRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
