// Between the per-kind stream-selection records of the public input channel and the
// general record of new-generation receivers (stream number 0, stream type, payload).
#pragma once

#include <cstring>
#include <type_traits>

#include "Channel/Base/IInpChannel2.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

/// The stream type of each selection kind.
template <class T>
struct StreamSelType;
template <> struct StreamSelType<KvAtsc3StreamSel> { static constexpr int kType = 1; };
template <> struct StreamSelType<KvDabStreamSel> { static constexpr int kType = 4; };
template <> struct StreamSelType<KvDabEnsembleStreamSel> { static constexpr int kType = 5; };
template <> struct StreamSelType<KvDvbC2StreamSel> { static constexpr int kType = 7; };
template <> struct StreamSelType<KvDvbS2StreamSel> { static constexpr int kType = 12; };
template <> struct StreamSelType<KvDvbTStreamSel> { static constexpr int kType = 15; };
template <> struct StreamSelType<KvDvbT2StreamSel> { static constexpr int kType = 16; };
template <> struct StreamSelType<KvIsdbtStreamSel> { static constexpr int kType = 21; };
template <> struct StreamSelType<KvT2MiStreamSel> { static constexpr int kType = 25; };

/// A DVB-S2 selection delivers frames (13) while the receive mode stores L3 frames (21,
/// 22), else the transport stream (12).
inline int DvbS2StreamType(int rxMode)
{
    const int format = rxMode & 0x1F;
    return format == 21 || format == 22 ? 13 : 12;
}

template <class T>
KvStreamSelPars ToStreamSelection(const T& record, int type)
{
    KvStreamSelPars selection;
    selection.m_StreamId = 0;
    selection.m_StreamType = type;
    if constexpr (!std::is_empty_v<T>) {
        static_assert(sizeof(T) <= sizeof(selection.m_Pars));
        std::memcpy(selection.m_Pars, &record, sizeof(T));
    }
    return selection;
}

/// KVAPI_E_INVALID_MODE, the record untouched, for a selection of another kind (the
/// DVB-S2 kind takes types 12 and 13).
template <class T>
KVAPI_RESULT FromStreamSelection(const KvStreamSelPars& selection, T& record)
{
    constexpr int type = StreamSelType<T>::kType;
    if (selection.m_StreamType != type && !(type == 12 && selection.m_StreamType == 13))
        return KVAPI_E_INVALID_MODE;
    if constexpr (!std::is_empty_v<T>)
        std::memcpy(&record, selection.m_Pars, sizeof(T));
    return KVAPI_OK;
}

} // namespace Kvapi
