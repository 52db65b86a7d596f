// The demodulation-service requests that carry XML texts, and the one-value documents
// they are built from.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sstream>
#include <vector>

#include "Device/Hal/DemodSvcClient.h"
#include "KvConstelPoint.h"
#include "KvDemodPars.h"
#include "KvLnbStatus.h"
#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "Xml/XmlDocument.h"
#include "Xp/Base/XpFunctions.h"
#include "XmlForms/StatisticXml.h"

namespace Kvapi {

namespace {

// Turns typed arguments into small XML documents, sends them as 32-bit characters behind a command
// word, and parses the XML that comes back. TextRequest serves commands answered by a bare result;
// TextReply and TextRequestReply share TextReplyTo, which checks and unpacks a text reply. Result
// codes up to 4095 let an operation continue, while higher ones end it. The two scans only start
// here: their progress arrives over the event pipe, so that must be connected first, and
// ScanRequest keeps the callback that will receive it.
constexpr int32_t kDemodCmdGetDemodPars = 35;
constexpr int32_t kDemodCmdSetDemodPars = 36;
constexpr int32_t kDemodCmdTuneWithPars = 37;
constexpr int32_t kDemodCmdGetStatistics = 38;
constexpr int32_t kDemodCmdGetC2Selection = 39;
constexpr int32_t kDemodCmdSetC2Selection = 40;
constexpr int32_t kDemodCmdGetT2Selection = 41;
constexpr int32_t kDemodCmdSetT2Selection = 42;
constexpr int32_t kDemodCmdSetEqualiserSetting = 43;
constexpr int32_t kDemodCmdGetTunerFrequency = 45;
constexpr int32_t kDemodCmdSetTunerFrequency = 46;
constexpr int32_t kDemodCmdSetEnable = 49;
constexpr int32_t kDemodCmdBlindScan = 50;
constexpr int32_t kDemodCmdSpectrumScan = 52;
constexpr int32_t kDemodCmdGetSupportedStatistics = 54;
constexpr int32_t kDemodCmdGetAttribute = 55;
constexpr int32_t kDemodCmdGetConstellationPoints = 56;
constexpr int32_t kDemodCmdSetStreamSelection = 57;
constexpr int32_t kDemodCmdSetStreamId = 58;
constexpr int32_t kDemodCmdGetStreamSelections = 59;
constexpr int32_t kDemodCmdGetS2Selection = 60;
constexpr int32_t kDemodCmdSetS2Selection = 61;
constexpr int32_t kDemodCmdConfigureTunerFlagged = 62;
constexpr int32_t kDemodCmdConfigureTuner = 63;
constexpr int32_t kDemodCmdLnbEnable = 64;
constexpr int32_t kDemodCmdLnbGetStatus = 65;

// The command word, one 32-bit unit per character (whatever the width of wchar_t) and a
// closing zero word.
void DemodTextRequest(int32_t command, const std::wstring& text, std::vector<uint32_t>& request)
{
    // Two extra words, for the command and the closing zero: command 45 with the text AB becomes
    // 45, 'A', 'B', 0, which is 16 bytes.
    request.resize(text.size() + 2);
    request[0] = static_cast<uint32_t>(command);
    if constexpr (sizeof(wchar_t) == 4)
        std::memcpy(request.data() + 1, text.data(), 4 * text.size());
    else
        for (size_t i = 0; i < text.size(); i++)
            request[i + 1] = static_cast<uint32_t>(text[i]);
    request.back() = 0;
}

// The copy avoids any demand on alignment; the caller must have checked that four bytes exist at
// the offset.
int32_t DemodTextWordAt(const void* reply, size_t offset)
{
    int32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(reply) + offset, sizeof w);
    return w;
}

// The document of one element with `content`, as an empty document holds it after the
// element has been added.
KVAPI_RESULT DemodValueDocument(const std::wstring& name, const std::wstring& content,
                                std::wstring& out)
{
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocumentChars(nullptr);
    doc.AddElement(name.c_str(), content.c_str(), 0);
    // The text is copied out while the index still exists; ReleaseIndex pairs with InitIndex.
    out = doc.GetDocument();
    doc.ReleaseIndex();
    return KVAPI_OK;
}

template <class T>
KVAPI_RESULT DemodStreamedDocument(const std::wstring& name, T value, std::wstring& out)
{
    std::wostringstream text;
    text << value;
    return DemodValueDocument(name, text.str(), out);
}

// Returns the document by value, so that callers can join several with + into one request text.
std::wstring DemodIntDoc(const wchar_t* name, int32_t value)
{
    std::wstring out;
    WriteXmlIntElement(name, value, out);
    return out;
}

std::wstring DemodInt64Doc(const wchar_t* name, int64_t value)
{
    std::wstring out;
    WriteXmlInt64Element(name, value, out);
    return out;
}

} // namespace

KVAPI_RESULT WriteXmlIntElement(const std::wstring& name, int32_t value, std::wstring& out)
{
    return DemodStreamedDocument(name, value, out);
}

// int64_t is long on some platforms and long long on others; the cast settles on one stream type
// for all.
KVAPI_RESULT WriteXmlInt64Element(const std::wstring& name, int64_t value, std::wstring& out)
{
    return DemodStreamedDocument(name, static_cast<long long>(value), out);
}

// The stream's default format keeps six significant digits, so 0.1234567 is written as 0.123457.
KVAPI_RESULT WriteXmlDoubleElement(const std::wstring& name, double value, std::wstring& out)
{
    return DemodStreamedDocument(name, value, out);
}

// Each byte becomes one character of the same value, without decoding. The step through unsigned
// char matters for bytes above 127: 0xE9 becomes 0x00E9 and not a sign-extended value.
KVAPI_RESULT WriteXmlTextElement(const std::wstring& name, const std::string& value,
                                 std::wstring& out)
{
    std::wstring wide;
    for (const char c : value)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return DemodValueDocument(name, wide, out);
}

// Writes *value only when the element exists and has content; otherwise the caller's value stays
// and KVAPI_E_INTERNAL is returned. Content that is not a number is not reported separately.
KVAPI_RESULT DemodSvcClient::ReadXmlInt64Element(const std::wstring& text,
                                                 const std::wstring& name, int64_t* value)
{
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocument(text);
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    if (doc.FindElement(name.c_str())) {
        const std::wstring content = doc.GetElementText(doc.GetMainPos());
        if (!content.empty()) {
            *value = XpWStrToInt64(content.c_str());
            result = KVAPI_OK;
        }
    }
    doc.ReleaseIndex();
    return result;
}

KVAPI_RESULT DemodSvcClient::TextRequest(int32_t command, const std::wstring& text)
{
    std::vector<uint32_t> request;
    DemodTextRequest(command, text, request);
    // The length is in bytes, hence 4 per word. The 8-byte reply has room for the result word but
    // no text.
    return FixedRequest(request.data(), static_cast<int>(4 * request.size()), 8);
}

// Sends the bare command word, without even a closing zero, for queries that need no arguments.
KVAPI_RESULT DemodSvcClient::TextReply(int32_t command, std::wstring* text)
{
    return TextReplyTo(&command, sizeof command, text);
}

KVAPI_RESULT DemodSvcClient::TextRequestReply(int32_t command, const std::wstring& text,
                                              std::wstring* reply, KVAPI_RESULT* serviceResult)
{
    std::vector<uint32_t> request;
    DemodTextRequest(command, text, request);
    return TextReplyTo(request.data(), static_cast<int>(4 * request.size()), reply, serviceResult);
}

// Returns KVAPI_OK once a well-formed text has been stored. A service code of 4095 or less is then
// available only through serviceResult, which may be null. On failure neither text nor
// serviceResult is written, and a malformed reply gives KVAPI_E_INTERNAL.
KVAPI_RESULT DemodSvcClient::TextReplyTo(const void* request, int length, std::wstring* text,
                                         KVAPI_RESULT* serviceResult)
{
    void* reply = nullptr;
    unsigned received = 0;
    KVAPI_RESULT result = KVAPI_E_INTERNAL;
    if (Transact(request, length, &reply, &received) && received >= 8) {
        const KVAPI_RESULT word = DemodTextWordAt(reply, 4);
        // Tested before the text checks, so an error reply may consist of just 8 bytes and still
        // deliver its code.
        if (word > 4095) {
            // A text needs at least its closing zero, whole words and a zero at the end. The last
            // condition also guarantees that the search below finds an end.
            result = word;
        } else if (received >= 12 && received % 4 == 0 && DemodTextWordAt(reply, received - 4) == 0) {
            // The text runs to the first zero word.
            const uint8_t* words = static_cast<const uint8_t*>(reply) + 8;
            // Counts the closing zero too: a reply of 20 bytes holding 'O', 'K', 0 gives 3 units
            // and n becomes 2. A reply of 12 bytes gives an empty text.
            const size_t units = (received - 8) / 4;
            size_t n = 0;
            if constexpr (sizeof(wchar_t) == 4) {
                // the reply's words lie on a 4-byte boundary (a malloc'd block, 8 bytes in)
                const wchar_t* units32 = reinterpret_cast<const wchar_t*>(words);
                const wchar_t* end = std::wmemchr(units32, 0, units);
                n = end != nullptr ? size_t(end - units32) : units;
                text->assign(units32, n);
            } else {
                // Where wchar_t is narrower than 32 bits, the words are read and narrowed one at a
                // time.
                while (n < units && DemodTextWordAt(words, 4 * n) != 0)
                    n++;
                text->resize(n);
                for (size_t i = 0; i < n; i++)
                    (*text)[i] = static_cast<wchar_t>(static_cast<uint32_t>(DemodTextWordAt(words, 4 * i)));
            }
            if (serviceResult != nullptr)
                *serviceResult = word;
            result = KVAPI_OK;
        }
    }
    std::free(reply);
    return result;
}

KVAPI_RESULT DemodSvcClient::SetDemodPars(const KvDemodPars& pars)
{
    // Converted before anything is sent, so parameters that cannot be written as XML never reach
    // the service.
    std::wstring xml;
    if (const KVAPI_RESULT r = pars.ToXml(xml); r > 4095)
        return r;
    return TextRequest(kDemodCmdSetDemodPars, xml);
}

KVAPI_RESULT DemodSvcClient::GetDemodPars(KvDemodPars* pars)
{
    if (pars == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring xml;
    if (const KVAPI_RESULT r = TextReply(kDemodCmdGetDemodPars, &xml); r != KVAPI_OK)
        return r;
    return pars->FromXml(xml);
}

// The array is input and output: its entries are written into the request and then filled from the
// reply, which must hold exactly count of them.
KVAPI_RESULT DemodSvcClient::GetStatistics(int32_t count, KvStatistic* statistics)
{
    if (count < 0 || (statistics == nullptr && count > 0))
        return KVAPI_E_INVALID_ARG;
    std::wstring xml;
    if (const KVAPI_RESULT r = StatisticsToXml(statistics, count, xml); r > 4095)
        return r;
    std::wstring reply;
    if (const KVAPI_RESULT r = TextRequestReply(kDemodCmdGetStatistics, xml, &reply); r != KVAPI_OK)
        return r;
    // With no entries asked for there is no array to parse into, so the reply is only searched for
    // an entry; finding one means that the caller's room of zero is too small.
    if (count == 0)
        return reply.find(L"kvstat") == std::wstring::npos ? KVAPI_OK : KVAPI_E_BUF_TOO_SMALL;
    // Goes in as the size of the array and comes back as the number of entries read, which the
    // last line compares with count.
    int read = count;
    KvStatistic* array = statistics;
    const KVAPI_RESULT r = KvStatistic::ListFromXml(reply, array, read);
    if (r > 4095)
        return r;
    return read != count ? KVAPI_E_INTERNAL : r;
}

KVAPI_RESULT DemodSvcClient::SetStreamSelection(const KvStreamSelPars& selection)
{
    std::wstring xml;
    if (const KVAPI_RESULT r = selection.ToXml(xml); r > 4095)
        return r;
    return TextRequest(kDemodCmdSetStreamSelection, xml);
}

KVAPI_RESULT DemodSvcClient::GetStreamSelections(std::vector<KvStreamSelPars>* selections)
{
    if (selections == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring xml;
    if (const KVAPI_RESULT r = TextReply(kDemodCmdGetStreamSelections, &xml); r != KVAPI_OK)
        return r;
    // Cleared only after a reply has arrived, so a failed exchange leaves the caller's list as it
    // was.
    selections->clear();
    return StreamSelParsListFromXml(xml, *selections);
}

KVAPI_RESULT DemodSvcClient::GetC2Selection(KvDvbC2StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring xml;
    if (const KVAPI_RESULT r = TextReply(kDemodCmdGetC2Selection, &xml); r != KVAPI_OK)
        return r;
    // Starts from the caller's values, so a word the parser does not set goes back unchanged. The
    // order must match the one C2SelFromXml uses, and the words are written back even when it
    // reports an error.
    int32_t words[3] = {selection->m_DSliceId, selection->m_PlpId, selection->m_CommonPlpId};
    const KVAPI_RESULT r = C2SelFromXml(words, xml);
    selection->m_DSliceId = words[0];
    selection->m_PlpId = words[1];
    selection->m_CommonPlpId = words[2];
    return r;
}

KVAPI_RESULT DemodSvcClient::GetT2Selection(KvDvbT2StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring xml;
    if (const KVAPI_RESULT r = TextReply(kDemodCmdGetT2Selection, &xml); r != KVAPI_OK)
        return r;
    // Same scheme as for C2, with two words: the PLP first, then the common PLP.
    int32_t words[2] = {selection->m_PlpId, selection->m_CommonPlpId};
    const KVAPI_RESULT r = T2SelFromXml(words, xml);
    selection->m_PlpId = words[0];
    selection->m_CommonPlpId = words[1];
    return r;
}

KVAPI_RESULT DemodSvcClient::GetS2Selection(KvDvbS2StreamSel* selection)
{
    if (selection == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring xml;
    if (const KVAPI_RESULT r = TextReply(kDemodCmdGetS2Selection, &xml); r != KVAPI_OK)
        return r;
    // An array of one, because the parser takes a pointer to words like its C2 and T2
    // counterparts.
    int32_t words[1] = {selection->m_Isi};
    const KVAPI_RESULT r = S2SelFromXml(words, xml);
    selection->m_Isi = words[0];
    return r;
}

KVAPI_RESULT DemodSvcClient::SetC2Selection(const KvDvbC2StreamSel& selection)
{
    std::wstring xml;
    // Codes up to 4095 from the conversion are not passed on; the caller then sees only the
    // outcome of the request.
    if (const KVAPI_RESULT r = DvbC2StreamSelToXml(selection, xml); r > 4095)
        return r;
    return TextRequest(kDemodCmdSetC2Selection, xml);
}

KVAPI_RESULT DemodSvcClient::SetT2Selection(const KvDvbT2StreamSel& selection)
{
    std::wstring xml;
    if (const KVAPI_RESULT r = DvbT2StreamSelToXml(selection, xml); r > 4095)
        return r;
    return TextRequest(kDemodCmdSetT2Selection, xml);
}

KVAPI_RESULT DemodSvcClient::SetS2Selection(const KvDvbS2StreamSel& selection)
{
    std::wstring xml;
    if (const KVAPI_RESULT r = DvbS2StreamSelToXml(selection, xml); r > 4095)
        return r;
    return TextRequest(kDemodCmdSetS2Selection, xml);
}

KVAPI_RESULT DemodSvcClient::SetStreamId(int32_t streamId)
{
    return TextRequest(kDemodCmdSetStreamId, DemodIntDoc(L"StreamId", streamId));
}

KVAPI_RESULT DemodSvcClient::SetEqualiserSetting(int32_t setting)
{
    return TextRequest(kDemodCmdSetEqualiserSetting, DemodIntDoc(L"EqualiserSetting", setting));
}

KVAPI_RESULT DemodSvcClient::SetEnable(bool enable)
{
    return TextRequest(kDemodCmdSetEnable, DemodIntDoc(L"Enable", enable ? 1 : 0));
}

KVAPI_RESULT DemodSvcClient::LnbEnable(bool enable, int32_t power)
{
    // The text is two one-element documents in a row, Enable and then Power, with no element
    // around them.
    return TextRequest(kDemodCmdLnbEnable,
                       DemodIntDoc(L"Enable", enable ? 1 : 0) + DemodIntDoc(L"Power", power));
}

KVAPI_RESULT DemodSvcClient::Tune(int64_t frequencyHz, const KvDemodPars& pars)
{
    std::wstring xml;
    if (const KVAPI_RESULT r = pars.ToXml(xml); r > 4095)
        return r;
    // The frequency element comes first and the parameter XML is appended as it is; BlindScan puts
    // its frequencies after the parameters instead.
    return TextRequest(kDemodCmdTuneWithPars, DemodInt64Doc(L"FreqHz", frequencyHz) + xml);
}

KVAPI_RESULT DemodSvcClient::SetTunerFrequency(int64_t frequencyHz, int32_t tunerId)
{
    return TextRequest(kDemodCmdSetTunerFrequency,
                       DemodInt64Doc(L"FreqHz", frequencyHz) + DemodIntDoc(L"TunerId", tunerId));
}

KVAPI_RESULT DemodSvcClient::GetTunerFrequency(int64_t* frequencyHz, int32_t tunerId)
{
    if (frequencyHz == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring reply;
    if (const KVAPI_RESULT r = TextRequestReply(kDemodCmdGetTunerFrequency,
                                                DemodIntDoc(L"TunerId", tunerId), &reply);
        r != KVAPI_OK)
        return r;
    // *frequencyHz is written only if the reply has a non-empty FreqHz, so the caller's value
    // survives any failure.
    return ReadXmlInt64Element(reply, L"FreqHz", frequencyHz);
}

// Sends the wanted settings as five elements and returns the rate the service reports in FeRate.
// The flag alters only the command number; text and reply are handled alike for both.
KVAPI_RESULT DemodSvcClient::ConfigureTuner(int64_t frequencyHz, int32_t tunerBandwidth,
                                            int32_t tunerStandard, int32_t iqBandwidth,
                                            int32_t iqSampleRate, int32_t* frontEndRate, bool flag)
{
    if (frontEndRate == nullptr)
        return KVAPI_E_INVALID_ARG;
    const std::wstring text = DemodInt64Doc(L"FreqHz", frequencyHz)
                              + DemodIntDoc(L"TunBw", tunerBandwidth)
                              + DemodIntDoc(L"TunStd", tunerStandard)
                              + DemodIntDoc(L"IqBw", iqBandwidth) + DemodIntDoc(L"IqSr", iqSampleRate);
    std::wstring reply;
    if (const KVAPI_RESULT r = TextRequestReply(
            flag ? kDemodCmdConfigureTunerFlagged : kDemodCmdConfigureTuner, text, &reply);
        r != KVAPI_OK)
        return r;
    return ReadXmlIntElement(reply, L"FeRate", frontEndRate);
}

KVAPI_RESULT DemodSvcClient::GetAttribute(int32_t attributeId, int32_t* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring reply;
    // The port is the client's own, so a caller names only the attribute.
    if (const KVAPI_RESULT r = TextRequestReply(
            kDemodCmdGetAttribute,
            DemodIntDoc(L"Port", m_Port) + DemodIntDoc(L"AttributeId", attributeId), &reply);
        r != KVAPI_OK)
        return r;
    return ReadXmlIntElement(reply, L"Value", value);
}

// MaxPower and ExtPower are required and ErrorFlags is optional. The fields are filled one after
// another, so after an error status may be partly updated.
KVAPI_RESULT DemodSvcClient::LnbGetStatus(LnbStatus* status)
{
    if (status == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring reply;
    if (const KVAPI_RESULT r = TextReply(kDemodCmdLnbGetStatus, &reply); r != KVAPI_OK)
        return r;
    if (ReadXmlIntElement(reply, L"MaxPower", &status->m_MaxPower) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    int extPower = 0;
    if (ReadXmlIntElement(reply, L"ExtPower", &extPower) != KVAPI_OK)
        return KVAPI_E_INTERNAL;
    status->m_ExtPower = extPower != 0;
    // Set to zero first, so that a reply without ErrorFlags does not leave flags from an earlier
    // call.
    status->m_ErrorFlags = 0;
    ReadXmlIntElement(reply, L"ErrorFlags", &status->m_ErrorFlags);
    return KVAPI_OK;
}

// Succeeds only if the reply holds exactly numPoints points; points already written stay in the
// array when the count turns out wrong.
KVAPI_RESULT DemodSvcClient::GetConstellationPoints(int32_t numPoints, KvConstelPoint* points,
                                                    int32_t streamId)
{
    if (numPoints < 0 || (points == nullptr && numPoints > 0))
        return KVAPI_E_INVALID_ARG;
    std::wstring reply;
    KVAPI_RESULT serviceResult = KVAPI_OK;
    if (const KVAPI_RESULT r = TextRequestReply(
            kDemodCmdGetConstellationPoints,
            DemodIntDoc(L"NumPoints", numPoints) + DemodIntDoc(L"StreamId", streamId), &reply,
            &serviceResult);
        r != KVAPI_OK)
        return r;
    XmlDocument doc;
    doc.InitIndex();
    doc.SetDocument(reply);
    int32_t counter = 0;
    // With the right number of points the caller gets the service's own code, which can be a
    // non-zero one up to 4095.
    KVAPI_RESULT result = serviceResult;
    while (doc.FindElement(L"KvConstPoint")) {
        // Tested before the write, which keeps it inside the array: for numPoints 2 a third point
        // ends the loop with an error. For numPoints 0 the first point does so before points,
        // which may then be null, is used.
        if (counter == numPoints) {
            result = KVAPI_E_INTERNAL;
            break;
        }
        const int32_t pos = doc.GetMainPos();
        points[counter].m_X = XpWStrToInt(doc.GetAttribute(pos, L"X").c_str());
        points[counter].m_Y = XpWStrToInt(doc.GetAttribute(pos, L"Y").c_str());
        counter++;
    }
    if (counter < numPoints)
        result = KVAPI_E_INTERNAL;
    doc.ReleaseIndex();
    return result;
}

// *count goes to the service in the request and, on success, comes back as the number of entries
// read. A null statistics asks for the number alone.
KVAPI_RESULT DemodSvcClient::GetSupportedStatistics(int32_t* count, KvStatistic* statistics)
{
    if (count == nullptr)
        return KVAPI_E_INVALID_ARG;
    std::wstring reply;
    if (const KVAPI_RESULT r = TextRequestReply(kDemodCmdGetSupportedStatistics,
                                                DemodIntDoc(L"Count", *count), &reply);
        r != KVAPI_OK)
        return r;
    if (statistics == nullptr) {
        // Only the number reaches the caller; the reader's array is ours to free.
        KvStatistic* array = nullptr;
        int read = 0;
        const KVAPI_RESULT r = KvStatistic::ListFromXml(reply, array, read);
        // Takes ownership before the result is tested, so the array is freed on the error path as
        // well.
        const std::unique_ptr<KvStatistic[]> owner(array);
        if (r > 4095)
            return r;
        *count = read;
        return r;
    }
    // Passes the caller's array size to the reader through a local copy, so *count is untouched if
    // parsing fails.
    int read = *count;
    KvStatistic* array = statistics;
    const KVAPI_RESULT r = KvStatistic::ListFromXml(reply, array, read);
    if (r > 4095)
        return r;
    *count = read;
    return r;
}

// Returns once the service has answered the start request; progress then reaches callback on the
// event thread as type 2 messages.
KVAPI_RESULT DemodSvcClient::BlindScan(DemodScanCallback callback, void* user,
                                       const KvDemodPars& pars, int64_t stepHz, int64_t startHz,
                                       int64_t endHz)
{
    // Without a connected event pipe no progress could arrive, so the scan is refused before
    // anything is sent.
    if (m_EvPipe.load() == nullptr)
        return KVAPI_E_INTERNAL;
    std::wstring xml;
    if (const KVAPI_RESULT r = pars.ToXml(xml); r > 4095)
        return r;
    const std::wstring text = xml + DemodInt64Doc(L"StartFreqHz", startHz)
                              + DemodInt64Doc(L"FreqHzSteps", stepHz)
                              + DemodInt64Doc(L"EndFreqHz", endHz);
    return ScanRequest(kDemodCmdBlindScan, text, callback, user, true);
}

// Takes no demodulation parameters, only a scan type ahead of the frequency range. Progress
// arrives as type 3 messages and uses a callback slot separate from the blind scan's.
KVAPI_RESULT DemodSvcClient::SpectrumScan(DemodScanCallback callback, void* user, int32_t scanType,
                                          int64_t stepHz, int64_t startHz, int64_t endHz)
{
    if (m_EvPipe.load() == nullptr)
        return KVAPI_E_INTERNAL;
    const std::wstring text = DemodIntDoc(L"ScanType", scanType)
                              + DemodInt64Doc(L"StartFreqHz", startHz)
                              + DemodInt64Doc(L"FreqHzSteps", stepHz)
                              + DemodInt64Doc(L"EndFreqHz", endHz);
    return ScanRequest(kDemodCmdSpectrumScan, text, callback, user, false);
}

// Each kind of scan has one slot: an accepted request replaces its callback, and a refused one
// empties it, so a callback from an earlier scan of that kind is dropped too.
KVAPI_RESULT DemodSvcClient::ScanRequest(int32_t command, const std::wstring& text,
                                         DemodScanCallback callback, void* user, bool blind)
{
    const KVAPI_RESULT result = TextRequest(command, text);
    if (result <= 4095)
        SetScanCallback(blind, callback, user);
    else
        SetScanCallback(blind, nullptr, nullptr);
    // Informational codes up to 4095 are folded into KVAPI_OK, so callers may compare with that
    // alone.
    return result <= 4095 ? KVAPI_OK : result;
}

} // namespace Kvapi
