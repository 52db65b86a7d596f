// Between the per-kind stream-selection records of the public input channel and the
// general record of new-generation receivers (stream number 0, stream type, payload).
#pragma once

#include <cstring>
#include <type_traits>

#include "Channel/Base/IInpChannel2.h"
#include "KvChannelCodes.h"
#include "KvStreamSel.h"
#include "KvapiResult.h"

namespace Kvapi {

/// The stream type of each selection kind.
template <class T>
struct StreamSelType;
template <> struct StreamSelType<KvAtsc3StreamSel> { static constexpr int kType = KVAPI_STREAM_ATSC3_PLP; };
template <> struct StreamSelType<KvDabStreamSel> { static constexpr int kType = KVAPI_STREAM_DAB_SUBCH; };
template <> struct StreamSelType<KvDabEnsembleStreamSel> { static constexpr int kType = KVAPI_STREAM_DAB_ENSEMBLE; };
template <> struct StreamSelType<KvDvbC2StreamSel> { static constexpr int kType = KVAPI_STREAM_DVBC2_PLP; };
template <> struct StreamSelType<KvDvbS2StreamSel> { static constexpr int kType = KVAPI_STREAM_DVBS2_TS; };
template <> struct StreamSelType<KvDvbTStreamSel> { static constexpr int kType = KVAPI_STREAM_DVBT_TS; };
template <> struct StreamSelType<KvDvbT2StreamSel> { static constexpr int kType = KVAPI_STREAM_DVBT2_PLP; };
template <> struct StreamSelType<KvIsdbtStreamSel> { static constexpr int kType = KVAPI_STREAM_ISDBT_TS; };
template <> struct StreamSelType<KvT2MiStreamSel> { static constexpr int kType = KVAPI_STREAM_T2MI; };

/// A DVB-S2 selection delivers L3 frames while the receive mode stores them, else the
/// transport stream.
inline int DvbS2StreamType(int rxMode)
{
    const int format = rxMode & KVAPI_RXMODE_MASK;
    return format == KVAPI_RXMODE_STL3 || format == KVAPI_RXMODE_STL3FULL ? KVAPI_STREAM_DVBS2_L3
                                                                          : KVAPI_STREAM_DVBS2_TS;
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
/// DVB-S2 kind takes its TS and L3 types).
template <class T>
KVAPI_RESULT FromStreamSelection(const KvStreamSelPars& selection, T& record)
{
    constexpr int type = StreamSelType<T>::kType;
    if (selection.m_StreamType != type &&
        !(type == KVAPI_STREAM_DVBS2_TS && selection.m_StreamType == KVAPI_STREAM_DVBS2_L3))
        return KVAPI_E_INVALID_MODE;
    if constexpr (!std::is_empty_v<T>)
        std::memcpy(&record, selection.m_Pars, sizeof(T));
    return KVAPI_OK;
}

} // namespace Kvapi
