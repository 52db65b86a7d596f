// The XML forms of the structured statistic records. Each writer replaces the text with
// its record's element and answers KVAPI_OK. Each reader takes a reader positioned on the
// record's element (found by name) and answers KVAPI_OK or KVAPI_E_INTERNAL for a missing
// element or attribute, the fields read before it kept.
#pragma once

#include <string>

#include "KvStatisticRecords.h"
#include "KvapiResult.h"
#include "XmlForms/XmlFormIo.h"

namespace Kvapi {

// DVB-T, mode adaptation, FEC blocks, ISDB-T
KVAPI_RESULT DvbTTpsToXml(const KvTpsInfo& record, std::wstring& text);
KVAPI_RESULT T2C2ModeAdaptToXml(const KvModAdaptData& record, std::wstring& text);
KVAPI_RESULT PlpNumBlocksToXml(const KvPlpNumBlocks& record, std::wstring& text);
KVAPI_RESULT IsdbtLayerToXml(const KvIsdbtLayer& record, std::wstring& text);
/// Always three layers, A, B, C.
KVAPI_RESULT IsdbtParsToXml(const KvIsdbtParamData& record, std::wstring& text);

// DVB-C2
KVAPI_RESULT DvbC2PlpSigToXml(const KvC2PlpSig& record, std::wstring& text);
KVAPI_RESULT DvbC2PlpL1Part2ToXml(const KvC2PlpL1P2& record, std::wstring& text);
/// The slice's PLPs stand last first.
KVAPI_RESULT DvbC2DsliceL1Part2ToXml(const KvC2DataSlice& record, std::wstring& text);
/// The data slices stand last first, the notches in order.
KVAPI_RESULT DvbC2L1Part2ToXml(const KvC2L1Part2Data& record, std::wstring& text);
/// The PLPs stand last first.
KVAPI_RESULT DvbC2PlpSigDataToXml(const KvC2PlpSigData& record, std::wstring& text);

// DVB-T2
KVAPI_RESULT DvbT2PlpL1ToXml(const KvT2PlpL1& record, std::wstring& text);
/// The PLPs stand last first, RF channels and auxiliary streams in order.
KVAPI_RESULT DvbT2L1ToXml(const KvT2L1Data& record, std::wstring& text);

// DVB-S2
KVAPI_RESULT DvbS2IsiListToXml(const KvS2IsiList& record, std::wstring& text);
KVAPI_RESULT DvbS2PlsToXml(const KvS2PlsData& record, std::wstring& text);
/// The PLS records stand last first.
KVAPI_RESULT DvbS2IsiSigDataToXml(const KvS2IsiSigData& record, std::wstring& text);

// ATSC 3.0
KVAPI_RESULT Atsc3BootstrapToXml(const KvAtsc3Bootstrap& record, std::wstring& text);
KVAPI_RESULT Atsc3L1BasicToXml(const KvAtsc3L1Basic& record, std::wstring& text);
KVAPI_RESULT Atsc3L1PlpToXml(const KvAtsc3Plp& record, std::wstring& text);
KVAPI_RESULT Atsc3L1SubframeToXml(const KvAtsc3Subframe& record, std::wstring& text);
KVAPI_RESULT Atsc3L1DetailToXml(const KvAtsc3L1Detail& record, std::wstring& text);
KVAPI_RESULT Atsc3L1DataToXml(const KvAtsc3L1Data& record, std::wstring& text);

// Readers on a parsed document
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvTpsInfo& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvModAdaptData& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvPlpNumBlocks& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvIsdbtLayer& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvIsdbtParamData& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2PlpSig& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2PlpL1P2& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2DataSlice& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2L1Part2Data& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvC2PlpSigData& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvT2PlpL1& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvT2L1Data& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvS2IsiList& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvS2PlsData& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvS2IsiSigData& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3Bootstrap& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3L1Basic& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3Plp& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3Subframe& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3L1Detail& record);
KVAPI_RESULT ReadXmlForm(XmlFormReader& in, KvAtsc3L1Data& record);

/// A record's reader on its own text: the element found at the top level first.
template <class T>
KVAPI_RESULT ReadXmlFormText(const std::wstring& text, const wchar_t* element, T& record)
{
    return XmlFormRead(text, element, record,
                       [](XmlFormReader& in, T& r) { return ReadXmlForm(in, r); });
}

} // namespace Kvapi
