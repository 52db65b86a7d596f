// One measurement or status item of a receiver, named by its statistic id: the result of
// obtaining it, the id, up to four extra indices (a PLP, a sub-channel; -1 unused), the
// value type from the statistic table and the value. Value types 1 to 3 (bool, double,
// int) are held here; 4 to 21 are structured records, which come with the demodulation
// service's records: such a statistic carries its type but no record yet.
#pragma once

#include <cstdint>

#include "KvapiResult.h"

namespace Kvapi {

struct KvStatistic
{
    enum : int32_t { kNoValue = 0, kBool = 1, kDouble = 2, kInt = 3 };

    KvStatistic() = default;
    /// SetId's failure is dropped: an id without a row gives an empty statistic.
    explicit KvStatistic(int32_t id);
    virtual ~KvStatistic() = default;
    KvStatistic(const KvStatistic&) = default;
    KvStatistic& operator=(const KvStatistic&) = default;

    /// Id and value type of the id's row, the value cleared; KVAPI_E_NOT_FOUND (and the
    /// default state) for an id without a row, 0 included.
    KVAPI_RESULT SetId(int32_t id);
    /// The row's short and long name; KVAPI_E_INTERNAL, outputs untouched, without a row.
    KVAPI_RESULT GetName(const char** shortName, const char** longName) const;
    KVAPI_RESULT GetName(const wchar_t** shortName, const wchar_t** longName) const;
    /// KVAPI_E_INVALID_TYPE for another value type; else the value and m_Result.
    KVAPI_RESULT GetValue(bool& value) const;
    KVAPI_RESULT GetValue(double& value) const;
    KVAPI_RESULT GetValue(int& value) const;
    /// Another value type: m_Result becomes KVAPI_E_INVALID_TYPE and is returned, the
    /// value stays.
    KVAPI_RESULT SetValue(bool value);
    KVAPI_RESULT SetValue(double value);
    KVAPI_RESULT SetValue(int value);
    /// Back to the default state, id and value type included.
    void FreeValue();
    /// The value type of the id's row; kNoValue without a row.
    static int32_t ValueTypeOf(int32_t id);

    int32_t m_Result = KVAPI_OK;
    int32_t m_StatisticId = 0;
    int32_t m_IdXtra[4] = {-1, -1, -1, -1};
    int32_t m_ValueType = kNoValue;
    union
    {
        double m_Double = 0.0;
        bool m_Bool;
        int32_t m_Int;
    } m_Value;
};

} // namespace Kvapi
