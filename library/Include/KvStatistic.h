// One measurement or status item of a receiver, named by its statistic id: the result of
// obtaining it, the id, up to four extra indices (a PLP, a sub-channel; -1 unused), the
// value type from the statistic table and the value. Value types 1 to 3 (bool, double,
// int) are held here; 4 to 21 are structured records that the statistic owns, created by
// the first SetValue (or the XML reader) and copied deeply with the statistic.
#pragma once

#include <cstdint>
#include <string>

#include "KvStatisticRecords.h"
#include "KvapiResult.h"

namespace Kvapi {

struct KvStatistic
{
    enum : int32_t { kNoValue = 0, kBool = 1, kDouble = 2, kInt = 3 };

    KvStatistic() = default;
    /// SetId's failure is dropped: an id without a row gives an empty statistic.
    explicit KvStatistic(int32_t id);
    virtual ~KvStatistic();
    /// Deep copies: the target gets a record of its own (none when the source has none).
    KvStatistic(const KvStatistic& other);
    KvStatistic& operator=(const KvStatistic& other);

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
    /// Structured values: the owned record's address (null before any value), valid until
    /// the statistic changes.
    KVAPI_RESULT GetValue(const KvC2L1Part2Data*& value) const;
    KVAPI_RESULT GetValue(const KvC2PlpSigData*& value) const;
    KVAPI_RESULT GetValue(const KvT2L1Data*& value) const;
    KVAPI_RESULT GetValue(const KvIsdbtParamData*& value) const;
    KVAPI_RESULT GetValue(const KvLdpcStats*& value) const;
    KVAPI_RESULT GetValue(const KvModAdaptData*& value) const;
    KVAPI_RESULT GetValue(const KvModAdaptStats*& value) const;
    KVAPI_RESULT GetValue(const KvPlpNumBlocks*& value) const;
    KVAPI_RESULT GetValue(const KvVitDecStats*& value) const;
    KVAPI_RESULT GetValue(const KvDabEnsembleInfo*& value) const;
    KVAPI_RESULT GetValue(const KvRsDecStats*& value) const;
    KVAPI_RESULT GetValue(const KvTpsInfo*& value) const;
    KVAPI_RESULT GetValue(const KvDabTiiList*& value) const;
    KVAPI_RESULT GetValue(const KvAtsc3L1Data*& value) const;
    KVAPI_RESULT GetValue(const KvT2TxIdList*& value) const;
    KVAPI_RESULT GetValue(const KvAtsc3TxIdInfo*& value) const;
    KVAPI_RESULT GetValue(const KvS2IsiList*& value) const;
    KVAPI_RESULT GetValue(const KvS2IsiSigData*& value) const;
    /// Another value type: m_Result becomes KVAPI_E_INVALID_TYPE and is returned, the
    /// value stays.
    KVAPI_RESULT SetValue(bool value);
    KVAPI_RESULT SetValue(double value);
    KVAPI_RESULT SetValue(int value);
    /// Structured values: copied into the owned record, which the first call creates and
    /// later calls reuse (its lists replaced).
    KVAPI_RESULT SetValue(const KvC2L1Part2Data& value);
    KVAPI_RESULT SetValue(const KvC2PlpSigData& value);
    KVAPI_RESULT SetValue(const KvT2L1Data& value);
    KVAPI_RESULT SetValue(const KvIsdbtParamData& value);
    KVAPI_RESULT SetValue(const KvLdpcStats& value);
    KVAPI_RESULT SetValue(const KvModAdaptData& value);
    KVAPI_RESULT SetValue(const KvModAdaptStats& value);
    KVAPI_RESULT SetValue(const KvPlpNumBlocks& value);
    KVAPI_RESULT SetValue(const KvVitDecStats& value);
    KVAPI_RESULT SetValue(const KvDabEnsembleInfo& value);
    KVAPI_RESULT SetValue(const KvRsDecStats& value);
    KVAPI_RESULT SetValue(const KvTpsInfo& value);
    KVAPI_RESULT SetValue(const KvDabTiiList& value);
    KVAPI_RESULT SetValue(const KvAtsc3L1Data& value);
    KVAPI_RESULT SetValue(const KvT2TxIdList& value);
    KVAPI_RESULT SetValue(const KvAtsc3TxIdInfo& value);
    KVAPI_RESULT SetValue(const KvS2IsiList& value);
    KVAPI_RESULT SetValue(const KvS2IsiSigData& value);
    /// Back to the default state, id and value type included; the record is destroyed.
    void FreeValue();
    /// The value type of the id's row; kNoValue without a row.
    static int32_t ValueTypeOf(int32_t id);

    /// One "kvstat" element. KVAPI_E_NOT_SUPPORTED for value types 8, 10 and 19,
    /// KVAPI_E_INVALID_TYPE for 12, 13, 14, 16, 18 and outside 0 to 21; text unchanged then.
    KVAPI_RESULT ToXml(std::wstring& text) const;
    /// Reads one "kvstat" element (the statistic is freed first). KVAPI_E_INTERNAL for a
    /// missing element or attribute, the fields read before it kept.
    KVAPI_RESULT FromXml(const std::wstring& text);
    /// Reads a sequence of "kvstat" elements. With a null array one of the right size is
    /// allocated (new[]; null again after an error); with the caller's array,
    /// KVAPI_E_BUF_TOO_SMALL when it holds fewer than the text. After an error the count
    /// is 0.
    static KVAPI_RESULT ListFromXml(const std::wstring& text, KvStatistic*& array, int& count);

    int32_t m_Result = KVAPI_OK;
    int32_t m_StatisticId = 0;
    int32_t m_IdXtra[4] = {-1, -1, -1, -1};
    int32_t m_ValueType = kNoValue;
    union
    {
        double m_Double = 0.0;
        bool m_Bool;
        int32_t m_Int;
        void* m_Record;  ///< owned, of the record type of m_ValueType
    } m_Value;

private:
    void CopyFrom(const KvStatistic& other);
    template <class T>
    KVAPI_RESULT GetRecord(const T*& value) const;
    template <class T>
    KVAPI_RESULT SetRecord(const T& value);
};

} // namespace Kvapi
