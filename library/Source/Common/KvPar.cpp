/*
 * Holds one demodulator tuning parameter as an id plus a typed value. SetId looks the id up in a
 * constant table and takes the value type from its row, so it has to come before any value is
 * stored; the typed getters and setters then refuse a mismatching type. Names are not stored in
 * the object but looked up again by id. A cleared object has id 0, which no row uses, and
 * therefore neither a name nor a value.
 */
#include "KvPar.h"

namespace Kvapi {

namespace {

// One table row. The strings are literals with static lifetime, so the pointers GetName hands out
// stay valid and must not be freed.
struct TuningParRow
{
    int32_t m_Id;
    int32_t m_ValueType;
    const char* m_Name;
    const char* m_Description;
    const wchar_t* m_WideName;
    const wchar_t* m_WideDescription;
};

// The names and descriptions are the ones applications see, blanks and wording included.
constexpr TuningParRow kTuningParRows[] = {
    {1, KvPar::kInt, "DemodThreads", "Number of threads", L"DemodThreads", L"Number of threads"},
    {2, KvPar::kInt, "LdpcMax", "LDPC maximum", L"LdpcMax", L"LDPC maximum"},
    {3, KvPar::kInt, "LdpcAvg", "LDPC avg Limit", L"LdpcAvg", L"LDPC avg Limit"},
    {4, KvPar::kInt, "NumFfeTaps", "Number of ATSC Feed Forward Equalizer taps", L"NumFfeTaps",
     L"Number of ATSC Feed Forward Equalizer taps"},
    {5, KvPar::kInt, "NumDfeTaps", "Number of ATSC Decision Feedback Equalize taps", L"NumDfeTaps",
     L"Number of ATSC Decision Feedback Equalize taps"},
    {6, KvPar::kInt, "Clock sync delay", "ATSC delay for sample rate offset acquisition",
     L"Clock sync delay", L"ATSC delay for sample rate offset acquisition"},
    {7, KvPar::kBool, "EnaMerMeasurement", "Enable MER calculation", L"EnaMerMeasurement",
     L"Enable MER calculation"},
    {8, KvPar::kBool, "EnaQamSpecInversion", "Enable QAM spectral inversion",
     L"EnaQamSpecInversion", L"Enable QAM spectral inversion"},
};

const TuningParRow* FindTuningPar(int32_t id)
{
    for (const TuningParRow& row : kTuningParRows)
        if (row.m_Id == id)
            return &row;
    return nullptr;
}

} // namespace

KvPar::KvPar(int id)
{
    // The result is dropped: an unknown id leaves the parameter cleared, with type kNoValue.
    SetId(id);
}

void KvPar::Clear()
{
    m_KvapiResult = 0;
    m_ParId = 0;
    // -1 is the reset state of each extra index, since 0 would look like a real one.
    for (int32_t& x : m_IdXtra)
        x = -1;
    m_ValueType = kNoValue;
    m_ValueBits = 0;
}

void KvPar::Assign(const KvPar& other)
{
    // Needed because Clear would wipe the source of a self-assignment before it is read.
    if (this == &other)
        return;
    Clear();
    m_KvapiResult = other.m_KvapiResult;
    m_ValueType = other.m_ValueType;
    m_ParId = other.m_ParId;
    for (int i = 0; i < 4; i++)
        m_IdXtra[i] = other.m_IdXtra[i];
    // Only the member matching the type is copied; the rest stays as Clear left it.
    switch (m_ValueType) {
    case kBool: m_ValueBool = other.m_ValueBool; break;
    case kDouble: m_ValueDouble = other.m_ValueDouble; break;
    case kInt: m_ValueInt = other.m_ValueInt; break;
    default: break;  // no value
    }
}

KVAPI_RESULT KvPar::SetId(int id)
{
    // Clearing comes before the lookup, so the former id, extra indices and value are lost even
    // when the id is not found.
    Clear();
    const TuningParRow* row = FindTuningPar(id);
    if (row == nullptr)
        return KVAPI_E_NOT_FOUND;
    m_ParId = row->m_Id;
    m_ValueType = row->m_ValueType;
    return KVAPI_OK;
}

KVAPI_RESULT KvPar::GetName(const char** name, const char** description) const
{
    const TuningParRow* row = FindTuningPar(m_ParId);
    if (row == nullptr)
        return KVAPI_E_INTERNAL;
    // Either pointer may be null when the caller wants just one of the two strings.
    if (name != nullptr)
        *name = row->m_Name;
    if (description != nullptr)
        *description = row->m_Description;
    return KVAPI_OK;
}

KVAPI_RESULT KvPar::GetName(const wchar_t** name, const wchar_t** description) const
{
    const TuningParRow* row = FindTuningPar(m_ParId);
    if (row == nullptr)
        return KVAPI_E_INTERNAL;
    if (name != nullptr)
        *name = row->m_WideName;
    if (description != nullptr)
        *description = row->m_WideDescription;
    return KVAPI_OK;
}

KVAPI_RESULT KvPar::GetValue(int& value) const
{
    // On a type mismatch the caller's variable is left untouched, and this holds for the other
    // overloads too.
    if (m_ValueType != kInt)
        return KVAPI_E_INVALID_TYPE;
    value = m_ValueInt;
    return KVAPI_OK;
}

KVAPI_RESULT KvPar::GetValue(double& value) const
{
    // An integer parameter can be read as a double, as the widening loses nothing. The reverse is
    // refused by the int overload.
    if (m_ValueType == kInt) {
        value = m_ValueInt;
        return KVAPI_OK;
    }
    if (m_ValueType != kDouble)
        return KVAPI_E_INVALID_TYPE;
    value = m_ValueDouble;
    return KVAPI_OK;
}

KVAPI_RESULT KvPar::GetValue(bool& value) const
{
    if (m_ValueType != kBool)
        return KVAPI_E_INVALID_TYPE;
    value = m_ValueBool;
    return KVAPI_OK;
}

// Follows the parameter's type, not the argument's: on a double parameter, 3 is stored as 3.0. A
// refusal is only returned and leaves m_KvapiResult alone.
KVAPI_RESULT KvPar::SetValue(int value)
{
    if (m_ValueType == kInt)
        m_ValueInt = value;
    else if (m_ValueType == kDouble)
        m_ValueDouble = value;
    else
        return KVAPI_E_INVALID_TYPE;
    return KVAPI_OK;
}

// An integer parameter is refused here, because storing a double in it could drop a fraction.
KVAPI_RESULT KvPar::SetValue(double value)
{
    if (m_ValueType != kDouble)
        return KVAPI_E_INVALID_TYPE;
    m_ValueDouble = value;
    return KVAPI_OK;
}

KVAPI_RESULT KvPar::SetValue(bool value)
{
    if (m_ValueType != kBool)
        return KVAPI_E_INVALID_TYPE;
    m_ValueBool = value;
    return KVAPI_OK;
}

} // namespace Kvapi
