// The name tables of the enumerated fields of the encoder parameters, as their XML form
// writes and reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kvapi {

struct EncNameRow
{
    int32_t m_Value;
    const wchar_t* m_Name;
};

struct EncNameTable
{
    const wchar_t* m_Element;  ///< the element the table serves
    const EncNameRow* m_Rows;
    size_t m_NumRows;
    int32_t m_Default;         ///< what a text that is none of the names reads as
};

extern const EncNameTable kEncVidEncStdNames;
extern const EncNameTable kEncAspectRatioNames;
extern const EncNameTable kEncInpLossImageNames;
extern const EncNameTable kEncUvSamplingNames;
extern const EncNameTable kEncH264ProfileNames;
extern const EncNameTable kEncH264LevelNames;
extern const EncNameTable kEncCodingModeNames;
extern const EncNameTable kEncMp2VProfileNames;
extern const EncNameTable kEncMp2VLevelNames;
extern const EncNameTable kEncIntraVlcFmtNames;
extern const EncNameTable kEncQScaleTypeNames;
extern const EncNameTable kEncAfdBarModeNames;
extern const EncNameTable kEncCcModeNames;
extern const EncNameTable kEncCcSourceNames;
extern const EncNameTable kEncVbiFormatNames;
extern const EncNameTable kEncAudEncStdNames;
extern const EncNameTable kEncAudServiceTypeNames;
extern const EncNameTable kEncAacContainerFormatNames;
extern const EncNameTable kEncAacProfileNames;
extern const EncNameTable kEncAacVersionNames;
extern const EncNameTable kEncVidStdNames;

/// All 21 tables.
extern const EncNameTable* const kEncNameTables[];
extern const size_t kEncNumNameTables;

/// The name of the value's row; a value without a row is written as its decimal number,
/// which reads back as the table's default.
std::wstring EncValueToName(const EncNameTable& table, int32_t value);
/// Exact, case-sensitive comparison with the names; the default when none matches.
int32_t EncNameToValue(const EncNameTable& table, const std::wstring& text);

} // namespace Kvapi
