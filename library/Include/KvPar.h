// One tuning parameter of the software demodulator, exchanged with applications: the
// result of the call that filled it, the parameter id from the table of eight, four extra
// indices (-1 unused, never interpreted), the value type and the value.
#pragma once

#include <cstdint>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

struct KvPar
{
    enum : int32_t { kNoValue = 0, kBool = 1, kDouble = 2, kInt = 3 };

    KvPar() = default;
    /// An id outside the table leaves the default record (id 0), reporting nothing.
    explicit KvPar(int id);
    KvPar(const KvPar& other) { Assign(other); }
    KvPar& operator=(const KvPar& other)
    {
        Assign(other);
        return *this;
    }
    virtual ~KvPar() = default;

    /// Copies everything but the value members the value type does not select.
    void Assign(const KvPar& other);
    /// Every field back to the default state.
    void Clear();
    /// Clears, then takes the id and value type of the id's row; KVAPI_E_NOT_FOUND (the
    /// record cleared) for an id outside the table.
    KVAPI_RESULT SetId(int id);
    /// The row's static name and description; KVAPI_E_INTERNAL, outputs untouched, for an
    /// id outside the table.
    KVAPI_RESULT GetName(const char** name, const char** description) const;
    KVAPI_RESULT GetName(const wchar_t** name, const wchar_t** description) const;

    /// A value type that does not fit gives KVAPI_E_INVALID_TYPE, nothing changed. The
    /// double output also reads an int; the int input also sets a double.
    KVAPI_RESULT GetValue(int& value) const;
    KVAPI_RESULT GetValue(double& value) const;
    KVAPI_RESULT GetValue(bool& value) const;
    KVAPI_RESULT SetValue(int value);
    KVAPI_RESULT SetValue(double value);
    KVAPI_RESULT SetValue(bool value);

    /// One "kvpar" element; a value type other than 0 to 3 gives KVAPI_E_INVALID_TYPE, the
    /// text untouched.
    KVAPI_RESULT ToXml(std::wstring& xml) const;
    /// Clears, then reads the first "kvpar" element: KVAPI_E_INTERNAL for a missing element
    /// or a missing or empty attribute (the fields read before it stay).
    KVAPI_RESULT FromXml(const std::wstring& xml);

    KVAPI_RESULT m_KvapiResult = 0;
    int32_t m_ParId = 0;
    int32_t m_IdXtra[4] = {-1, -1, -1, -1};
    int32_t m_ValueType = kNoValue;
    union {
        bool m_ValueBool;
        double m_ValueDouble;
        int m_ValueInt;
        uint64_t m_ValueBits = 0;
    };
};

/// The records' elements one after another; a count below 1 gives the empty text. The
/// first failure empties the text and is returned.
KVAPI_RESULT KvParsToXml(const KvPar* pars, int count, std::wstring& xml);
/// Reads every top-level "kvpar" element. pars not null: the caller's array with room for
/// count records (more elements: KVAPI_E_BUF_TOO_SMALL, count unchanged); pars null: a new
/// array (released with delete[]) is handed back. On a failure count becomes 0 and a new
/// array is released (pars null again); the caller's array keeps what was read.
KVAPI_RESULT KvParsFromXml(const std::wstring& xml, KvPar*& pars, int& count);

} // namespace Kvapi
