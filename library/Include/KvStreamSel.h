// Which stream of a multi-stream signal a receiver delivers: one record per kind of
// selection. The kinds without parameters only tell the receiver which stream to deliver.
#pragma once

#include <cstdint>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

/// One output stream of a demodulator: its number, its stream type and six parameter
/// words read by stream type (the per-kind records below, word by word).
struct KvStreamSelPars
{
    int32_t m_StreamId = 0;
    int32_t m_StreamType = -1;
    int32_t m_Pars[6] = {};

    /// Equal when the stream types are equal and so are the words the type uses; the
    /// stream id is not compared. Types below 0, above 29 and 2 are never equal.
    bool operator==(const KvStreamSelPars& other) const;
    bool operator!=(const KvStreamSelPars& other) const { return !(*this == other); }

    /// One "strselpar" element; KVAPI_E_NOT_IMPLEMENTED for a stream type without a form
    /// of its parameters (text unchanged).
    KVAPI_RESULT ToXml(std::wstring& text) const;
    /// Reads one "strselpar" element; the parameter words of types without parameters
    /// are left as they are.
    KVAPI_RESULT FromXml(const std::wstring& text);
};

/// ATSC 3.0: one PLP.
struct KvAtsc3StreamSel
{
    int32_t m_PlpId = -1;
};

/// DAB: one sub-channel. Bit rate in kbit/s, protection level, form (0 UEP, 1 EEP), EEP
/// option, start address in capacity units, output (0 raw, 1 AAC, 2 raw with library
/// flag, 3 superframes).
struct KvDabStreamSel
{
    int32_t m_BitRate = 0;
    int32_t m_ProtectLevel = 0;
    int32_t m_Form = 0;
    int32_t m_EepOption = 0;
    int32_t m_StartAddress = 0;
    int32_t m_Output = 0;
};

/// DAB: the whole ensemble.
struct KvDabEnsembleStreamSel
{
};

/// DVB-C2: one PLP of a data slice; common PLP -1 for none.
struct KvDvbC2StreamSel
{
    int32_t m_DSliceId = -1;
    int32_t m_PlpId = -1;
    int32_t m_CommonPlpId = -1;
};

/// DVB-S2: one input stream (0 to 255, or -1 / -2).
struct KvDvbS2StreamSel
{
    int32_t m_Isi = -1;
};

/// DVB-T: the transport stream.
struct KvDvbTStreamSel
{
};

/// DVB-T2: one PLP; common PLP -1 for none.
struct KvDvbT2StreamSel
{
    int32_t m_PlpId = -1;
    int32_t m_CommonPlpId = -1;
};

/// ISDB-T: the transport stream.
struct KvIsdbtStreamSel
{
};

/// DVB-T2: the T2-MI stream of a PID; second word as the receiver takes it.
struct KvT2MiStreamSel
{
    int32_t m_Pid = -1;
    int32_t m_Second = 0;
};

} // namespace Kvapi
