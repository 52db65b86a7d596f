/*
 * Translates the enumerated fields of the encoder parameters between their numbers and the names
 * that stand for them in XML. The file-local row arrays pair each number with its name, and
 * EncMakeTable wraps an array into an exported table together with its element name and the value
 * given to unrecognised text. EncValueToName and EncNameToValue search whichever table the caller
 * passes, so the caller has to pick the one that fits the codec. All data is constant and the
 * lookups keep no state between calls.
 */
#include "Encoder/EncParsNames.h"

namespace Kvapi {

namespace {

// Takes the array by reference so that N is deduced, and a row added to an array is counted
// without further edits. The result points at the rows instead of copying them, so the array needs
// static storage. With constant arguments the tables below are initialised at compile time and are
// ready for the constructors of other static objects.
template <size_t N>
constexpr EncNameTable EncMakeTable(const wchar_t* element, const EncNameRow (&rows)[N], int32_t def)
{
    return EncNameTable{element, rows, N, def};
}

const EncNameRow kEncVidEncStdRows[] = {
    {0, L"KV_VIDENCSTD_UNKNOWN"}, {1, L"KV_VIDENCSTD_MP2V"}, {2, L"KV_VIDENCSTD_H264"}, {3, L"KV_VIDENCSTD_H265"}};
const EncNameRow kEncAspectRatioRows[] = {
    {0, L"KV_AR_UNKNOWN"}, {1, L"KV_AR_4_3"}, {2, L"KV_AR_16_9"}, {3, L"KV_AR_14_9"}};
const EncNameRow kEncInpLossImageRows[] = {{0, L"IL_BLACKFRAME"}, {1, L"IL_COLORBARS"}};
const EncNameRow kEncUvSamplingRows[] = {{0, L"UV_420"}, {1, L"UV_422"}};
const EncNameRow kEncH264ProfileRows[] = {{0, L"PROFILE_CONSTRAINED_BASE"}, {1, L"PROFILE_MAIN"},
                                          {2, L"PROFILE_HIGH"}, {3, L"PROFILE_AVCI50"}, {4, L"PROFILE_AVCI100"}};
// The numbered levels stop at LEVEL_5 (14). A name such as LEVEL_5_1 has no row and therefore
// reads as the table's default, 15.
const EncNameRow kEncH264LevelRows[] = {
    {0, L"LEVEL_AUTO"}, {1, L"LEVEL_1"},    {2, L"LEVEL_1_1"},  {3, L"LEVEL_1_2"},  {4, L"LEVEL_1_3"},
    {5, L"LEVEL_2"},    {6, L"LEVEL_2_1"},  {7, L"LEVEL_2_2"},  {8, L"LEVEL_3"},    {9, L"LEVEL_3_1"},
    {10, L"LEVEL_3_2"}, {11, L"LEVEL_4"},   {12, L"LEVEL_4_1"}, {13, L"LEVEL_4_2"}, {14, L"LEVEL_5"},
    {15, L"LEVEL_MAIN"}};
const EncNameRow kEncCodingModeRows[] = {{0, L"CM_AUTO"}, {1, L"CM_FRAME"}, {2, L"CM_FIELD"}, {3, L"CM_MBAFF"}};
const EncNameRow kEncMp2VProfileRows[] = {
    {0, L"PROFILE_SIMPLE"}, {1, L"PROFILE_MAIN"}, {2, L"PROFILE_HIGH"}, {3, L"PROFILE_422P"}};
// LEVEL_MAIN is 3 here but 15 among the H.264 levels, so reading with the wrong table gives a
// plausible but different number.
const EncNameRow kEncMp2VLevelRows[] = {
    {0, L"LEVEL_AUTO"}, {1, L"LEVEL_HIGH"}, {2, L"LEVEL_HIGH1440"}, {3, L"LEVEL_MAIN"}};
const EncNameRow kEncIntraVlcFmtRows[] = {{0, L"IV_ALTERNATE"}, {1, L"IV_MPEG1"}};
const EncNameRow kEncQScaleTypeRows[] = {{0, L"QS_LINEAR"}, {1, L"QS_NONLINEAR"}};
const EncNameRow kEncAfdBarModeRows[] = {{0, L"AFDBAR_NONE"}, {1, L"AFDBAR_WHENNEEDED"}, {2, L"AFDBAR_ALWAYS"}};
const EncNameRow kEncCcModeRows[] = {{0, L"CC_DISABLE"},   {1, L"CC_ALL"},       {2, L"CC_608B"},
                                     {3, L"CC_608B_FLD1"}, {4, L"CC_608B_FLD2"}, {5, L"CC_708B"}};
const EncNameRow kEncCcSourceRows[] = {{0, L"CS_NONE"}, {1, L"CS_VANC"}, {2, L"CS_WAVEFORM"}, {3, L"CS_ALL"}};
const EncNameRow kEncVbiFormatRows[] = {{0, L"VBI_MSB"}, {1, L"VBI_LSB"}};
const EncNameRow kEncAudEncStdRows[] = {
    {0, L"KV_AUDENCSTD_UNKNOWN"}, {1, L"KV_AUDENCSTD_AAC"},    {2, L"KV_AUDENCSTD_AC3"},
    {3, L"KV_AUDENCSTD_DOLBY_E"}, {4, L"KV_AUDENCSTD_EAC3"},   {5, L"KV_AUDENCSTD_MP1LII"},
    {6, L"KV_AUDENCSTD_PCM"}};
const EncNameRow kEncAudServiceTypeRows[] = {{0, L"SVC_DUAL_MONO"},
                                             {1, L"SVC_MONO"},
                                             {2, L"SVC_PASSTHROUGH"},
                                             {3, L"SVC_STEREO"},
                                             {4, L"SVC_SURROUND_5_1"}};
const EncNameRow kEncAacContainerFormatRows[] = {{0, L"CF_ADTS"}, {1, L"CF_LATM"}};
const EncNameRow kEncAacProfileRows[] = {{0, L"AAC_LC"}, {1, L"AAC_HE"}, {2, L"AAC_HEv2"}};
const EncNameRow kEncAacVersionRows[] = {{0, L"AAC_MP4"}, {1, L"AAC_MP2"}};

// The numbers have gaps: -1, then 50 to 89, then 1000 to 1002. Lookups therefore compare m_Value
// and never use the value as an index; 50, for instance, sits at index 1.
const EncNameRow kEncVidStdRows[] = {
    {-1, L"KVAPI_VIDSTD_UNKNOWN"},
    {50, L"KVAPI_VIDSTD_2160P50"},
    {51, L"KVAPI_VIDSTD_2160P50B"},
    {52, L"KVAPI_VIDSTD_2160P59_94"},
    {53, L"KVAPI_VIDSTD_2160P59_94B"},
    {54, L"KVAPI_VIDSTD_2160P60"},
    {55, L"KVAPI_VIDSTD_2160P60B"},
    {56, L"KVAPI_VIDSTD_1080P50"},
    {57, L"KVAPI_VIDSTD_1080P50B"},
    {58, L"KVAPI_VIDSTD_1080P59_94"},
    {59, L"KVAPI_VIDSTD_1080P59_94B"},
    {60, L"KVAPI_VIDSTD_1080P60"},
    {61, L"KVAPI_VIDSTD_1080P60B"},
    {62, L"KVAPI_VIDSTD_2160P23_98"},
    {63, L"KVAPI_VIDSTD_2160P24"},
    {64, L"KVAPI_VIDSTD_2160P25"},
    {65, L"KVAPI_VIDSTD_2160P29_97"},
    {66, L"KVAPI_VIDSTD_2160P30"},
    {67, L"KVAPI_VIDSTD_1080I50"},
    {68, L"KVAPI_VIDSTD_1080I59_94"},
    {69, L"KVAPI_VIDSTD_1080I60"},
    {70, L"KVAPI_VIDSTD_1080P23_98"},
    {71, L"KVAPI_VIDSTD_1080P24"},
    {72, L"KVAPI_VIDSTD_1080P25"},
    {73, L"KVAPI_VIDSTD_1080P29_97"},
    {74, L"KVAPI_VIDSTD_1080P30"},
    {75, L"KVAPI_VIDSTD_1080PSF23_98"},
    {76, L"KVAPI_VIDSTD_1080PSF24"},
    {77, L"KVAPI_VIDSTD_1080PSF25"},
    {78, L"KVAPI_VIDSTD_1080PSF29_97"},
    {79, L"KVAPI_VIDSTD_1080PSF30"},
    {80, L"KVAPI_VIDSTD_720P23_98"},
    {81, L"KVAPI_VIDSTD_720P24"},
    {82, L"KVAPI_VIDSTD_720P25"},
    {83, L"KVAPI_VIDSTD_720P29_97"},
    {84, L"KVAPI_VIDSTD_720P30"},
    {85, L"KVAPI_VIDSTD_720P50"},
    {86, L"KVAPI_VIDSTD_720P59_94"},
    {87, L"KVAPI_VIDSTD_720P60"},
    {88, L"KVAPI_VIDSTD_525I59_94"},
    {89, L"KVAPI_VIDSTD_625I50"},
    {1000, L"KVAPI_VIDSTD_480P59_94"},
    {1001, L"KVAPI_VIDSTD_525P59_94"},
    {1002, L"KVAPI_VIDSTD_625P50"},
};

} // namespace

// In each of these tables the last argument is the number of the array's last row, not of an
// unknown row. A misspelt VidEncStd thus reads as KV_VIDENCSTD_H265 (3), not KV_VIDENCSTD_UNKNOWN
// (0). The number is typed by hand, so appending a row does not move the default. The const
// objects are visible to other files only because the header declares them extern.
const EncNameTable kEncVidEncStdNames = EncMakeTable(L"VidEncStd", kEncVidEncStdRows, 3);
const EncNameTable kEncAspectRatioNames = EncMakeTable(L"AspectRatio", kEncAspectRatioRows, 3);
const EncNameTable kEncInpLossImageNames = EncMakeTable(L"InpLossImage", kEncInpLossImageRows, 1);
const EncNameTable kEncUvSamplingNames = EncMakeTable(L"UvSampling", kEncUvSamplingRows, 1);
// Three tables carry the element name Profile and two carry Level, so an element name alone does
// not identify a table.
const EncNameTable kEncH264ProfileNames = EncMakeTable(L"Profile", kEncH264ProfileRows, 4);
const EncNameTable kEncH264LevelNames = EncMakeTable(L"Level", kEncH264LevelRows, 15);
const EncNameTable kEncCodingModeNames = EncMakeTable(L"CodingMode", kEncCodingModeRows, 3);
const EncNameTable kEncMp2VProfileNames = EncMakeTable(L"Profile", kEncMp2VProfileRows, 3);
const EncNameTable kEncMp2VLevelNames = EncMakeTable(L"Level", kEncMp2VLevelRows, 3);
const EncNameTable kEncIntraVlcFmtNames = EncMakeTable(L"IntraVlcFmt", kEncIntraVlcFmtRows, 1);
const EncNameTable kEncQScaleTypeNames = EncMakeTable(L"QScaleType", kEncQScaleTypeRows, 1);
const EncNameTable kEncAfdBarModeNames = EncMakeTable(L"AfdBarMode", kEncAfdBarModeRows, 2);
const EncNameTable kEncCcModeNames = EncMakeTable(L"CcMode", kEncCcModeRows, 5);
const EncNameTable kEncCcSourceNames = EncMakeTable(L"CcSource", kEncCcSourceRows, 3);
const EncNameTable kEncVbiFormatNames = EncMakeTable(L"VbiFormat", kEncVbiFormatRows, 1);
const EncNameTable kEncAudEncStdNames = EncMakeTable(L"AudEncStd", kEncAudEncStdRows, 6);
const EncNameTable kEncAudServiceTypeNames = EncMakeTable(L"AudServiceType", kEncAudServiceTypeRows, 4);
const EncNameTable kEncAacContainerFormatNames = EncMakeTable(L"ContainerFormat", kEncAacContainerFormatRows, 1);
const EncNameTable kEncAacProfileNames = EncMakeTable(L"Profile", kEncAacProfileRows, 2);
const EncNameTable kEncAacVersionNames = EncMakeTable(L"Version", kEncAacVersionRows, 1);
const EncNameTable kEncVidStdNames = EncMakeTable(L"VidStd", kEncVidStdRows, 1002);

// A new table has to be entered here by hand. Without an entry it still works for code that names
// it directly, but code that walks this list misses it.
const EncNameTable* const kEncNameTables[] = {
    &kEncVidEncStdNames,   &kEncAspectRatioNames,    &kEncInpLossImageNames,       &kEncUvSamplingNames,
    &kEncH264ProfileNames, &kEncH264LevelNames,      &kEncCodingModeNames,         &kEncMp2VProfileNames,
    &kEncMp2VLevelNames,   &kEncIntraVlcFmtNames,    &kEncQScaleTypeNames,         &kEncAfdBarModeNames,
    &kEncCcModeNames,      &kEncCcSourceNames,       &kEncVbiFormatNames,          &kEncAudEncStdNames,
    &kEncAudServiceTypeNames, &kEncAacContainerFormatNames, &kEncAacProfileNames,  &kEncAacVersionNames,
    &kEncVidStdNames,
};
// Computed here because the header declares the array without a bound, which leaves sizeof
// unusable for its includers.
const size_t kEncNumNameTables = sizeof(kEncNameTables) / sizeof(kEncNameTables[0]);

std::wstring EncValueToName(const EncNameTable& table, int32_t value)
{
    // The first matching row wins, so numbers must stay unique within a table for a name to be
    // predictable.
    for (size_t i = 0; i < table.m_NumRows; ++i)
        if (table.m_Rows[i].m_Value == value)
            return table.m_Rows[i].m_Name;
    // For example, 9 has no row in kEncCcModeNames and is written as the text 9, which
    // EncNameToValue later turns into 5.
    return std::to_wstring(value);
}

int32_t EncNameToValue(const EncNameTable& table, const std::wstring& text)
{
    // Digits are not parsed as numbers: the text 2 for CcMode matches no name and gives 5, not
    // CC_608B. Surrounding blanks prevent a match as well.
    for (size_t i = 0; i < table.m_NumRows; ++i)
        if (text == table.m_Rows[i].m_Name)
            return table.m_Rows[i].m_Value;
    return table.m_Default;
}

} // namespace Kvapi
