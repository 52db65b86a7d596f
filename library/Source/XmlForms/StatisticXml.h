// The list forms of statistics and stream selections, and the small selection elements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KvStatistic.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

/// The "kvstat" elements of the statistics in order, nothing between them. The first
/// failing statistic empties the text and its result is returned.
KVAPI_RESULT StatisticsToXml(const KvStatistic* statistics, int32_t count, std::wstring& text);

/// The "strselpar" elements in order; the first failure empties the text.
KVAPI_RESULT StreamSelParsListToXml(const std::vector<KvStreamSelPars>& list, std::wstring& text);
/// One entry per top-level "strselpar", each from a fresh record; stops at the first entry
/// the reader refuses, with the entries before it kept.
KVAPI_RESULT StreamSelParsListFromXml(const std::wstring& text, std::vector<KvStreamSelPars>& list);

KVAPI_RESULT Atsc3StreamSelToXml(const KvAtsc3StreamSel& record, std::wstring& text);
KVAPI_RESULT DvbC2StreamSelToXml(const KvDvbC2StreamSel& record, std::wstring& text);
KVAPI_RESULT DvbT2StreamSelToXml(const KvDvbT2StreamSel& record, std::wstring& text);
KVAPI_RESULT DvbS2StreamSelToXml(const KvDvbS2StreamSel& record, std::wstring& text);

/// Readers of the selection elements into their words: one ("pid"), three ("did", "pid",
/// "cid"), two ("pid", "cid") and one ("isi").
KVAPI_RESULT Atsc3SelFromXml(int32_t* words, const std::wstring& text);
KVAPI_RESULT C2SelFromXml(int32_t* words, const std::wstring& text);
KVAPI_RESULT T2SelFromXml(int32_t* words, const std::wstring& text);
KVAPI_RESULT S2SelFromXml(int32_t* words, const std::wstring& text);

} // namespace Kvapi
