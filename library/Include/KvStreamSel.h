// Which stream of a multi-stream signal a receiver delivers: one record per kind of
// selection. The kinds without parameters only tell the receiver which stream to deliver.
#pragma once

#include <cstdint>
#include <string>

#include "KvapiResult.h"

namespace Kvapi {

/// Stream types (KvStreamSelPars::m_StreamType): what an output stream of a demodulator
/// delivers and how its parameter words read. The demodulator's standard must be the one
/// a type names; the plot types go with any standard and carry the plot's parameters.
enum : int32_t {
    KVAPI_STREAM_ATSC_TS = 0,           ///< ATSC VSB: the transport stream
    KVAPI_STREAM_ATSC3_PLP = 1,         ///< ATSC 3.0: one PLP's link-layer packets (KvAtsc3StreamSel)
    KVAPI_STREAM_ATSC3_BB = 2,          ///< ATSC 3.0: one PLP's baseband packets, as KVAPI_STREAM_ATSC3_PLP
    KVAPI_STREAM_CONSTELLATION = 3,     ///< plot: constellation, four words
    KVAPI_STREAM_DAB_SUBCH = 4,         ///< DAB: one sub-channel (KvDabStreamSel)
    KVAPI_STREAM_DAB_ENSEMBLE = 5,      ///< DAB: the whole ensemble (KvDabEnsembleStreamSel)
    KVAPI_STREAM_DAB_FIC = 6,           ///< DAB: the fast information channel
    KVAPI_STREAM_DVBC2_PLP = 7,         ///< DVB-C2: one PLP's TS (KvDvbC2StreamSel)
    KVAPI_STREAM_DVBC2_BB = 8,          ///< DVB-C2: one PLP's baseband frames, words as KVAPI_STREAM_DVBC2_PLP
    KVAPI_STREAM_DVBC2_GSE = 9,         ///< DVB-C2: one PLP's GSE packets, from the demodulator
    KVAPI_STREAM_DVBC2_BB_GSE = 10,     ///< DVB-C2: one PLP's GSE packets, taken out of its baseband frames
    KVAPI_STREAM_DVBS_TS = 11,          ///< DVB-S: the transport stream
    KVAPI_STREAM_DVBS2_TS = 12,         ///< DVB-S2: one input stream's TS (KvDvbS2StreamSel)
    KVAPI_STREAM_DVBS2_L3 = 13,         ///< DVB-S2: one input stream's L3 frames, words as KVAPI_STREAM_DVBS2_TS
    KVAPI_STREAM_DVBS2_GSE = 14,        ///< DVB-S2: GSE packets taken out of the frames
    KVAPI_STREAM_DVBT_TS = 15,          ///< DVB-T: the transport stream (KvDvbTStreamSel)
    KVAPI_STREAM_DVBT2_PLP = 16,        ///< DVB-T2: one PLP's TS (KvDvbT2StreamSel)
    KVAPI_STREAM_DVBT2_BB = 17,         ///< DVB-T2: one PLP's baseband frames, words as KVAPI_STREAM_DVBT2_PLP
    KVAPI_STREAM_DVBT2_GSE = 18,        ///< DVB-T2: one PLP's GSE packets, from the demodulator
    KVAPI_STREAM_DVBT2_BB_GSE = 19,     ///< DVB-T2: one PLP's GSE packets, taken out of its baseband frames
    KVAPI_STREAM_IMPULSE = 20,          ///< plot: impulse response, two words
    KVAPI_STREAM_ISDBT_TS = 21,         ///< ISDB-T: the transport stream, 204-byte packets (KvIsdbtStreamSel)
    KVAPI_STREAM_MER = 22,              ///< plot: MER over frequency, one word
    KVAPI_STREAM_QAM_TS = 23,           ///< J.83 QAM: the transport stream
    KVAPI_STREAM_SPECTRUM = 24,         ///< plot: spectrum, three words
    KVAPI_STREAM_T2MI = 25,             ///< DVB-T2: the T2-MI stream (KvT2MiStreamSel)
    KVAPI_STREAM_FREQ_AMPLITUDE = 26,   ///< plot: amplitude response, two words
    KVAPI_STREAM_FREQ_PHASE = 27,       ///< plot: phase response, two words
    KVAPI_STREAM_GROUP_DELAY = 28,      ///< plot: group delay, two words
    KVAPI_STREAM_TXID = 29,             ///< plot: transmitter identification, three words
};

/// Special values of the id words of the PLP and input-stream selections.
enum : int32_t {
    KVAPI_STREAMSEL_NONE = -1,  ///< no common PLP; an input stream: the signal's only one
    KVAPI_STREAMSEL_AUTO = -2,  ///< the receiver picks (a PLP: the first the signalling lists)
};

/// One output stream of a demodulator: its number, its stream type and six parameter
/// words read by stream type (the per-kind records below, word by word).
struct KvStreamSelPars
{
    int32_t m_StreamId = 0;
    int32_t m_StreamType = -1;  ///< KVAPI_STREAM_; -1 none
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

/// ATSC 3.0: one PLP (stream type KVAPI_STREAM_ATSC3_PLP).
struct KvAtsc3StreamSel
{
    int32_t m_PlpId = -1;  ///< 0..63, or KVAPI_STREAMSEL_AUTO
};

/// KvDabStreamSel::m_Form: the protection profile.
enum : int32_t {
    KVAPI_DAB_FORM_UEP = 0,  ///< unequal error protection (short form)
    KVAPI_DAB_FORM_EEP = 1,  ///< equal error protection (long form)
};

/// KvDabStreamSel::m_EepOption.
enum : int32_t {
    KVAPI_DAB_EEP_A = 0,  ///< EEP profile set A
    KVAPI_DAB_EEP_B = 1,  ///< EEP profile set B
};

/// KvDabStreamSel::m_Output: what the sub-channel stream delivers.
enum : int32_t {
    KVAPI_DAB_OUT_RAW = 0,          ///< the sub-channel's bytes
    KVAPI_DAB_OUT_AAC = 1,          ///< AAC audio frames taken out of the superframes
    KVAPI_DAB_OUT_DMB_TS = 2,       ///< the DMB transport packets the sub-channel carries
    KVAPI_DAB_OUT_SUPERFRAMES = 3,  ///< whole DAB+ superframes
};

/// DAB: one sub-channel.
struct KvDabStreamSel
{
    int32_t m_BitRate = 0;       ///< kbit/s: UEP 32..384, EEP 8..2048, multiples of 8
    int32_t m_ProtectLevel = 0;  ///< UEP 1..5, EEP 1..4
    int32_t m_Form = KVAPI_DAB_FORM_UEP;      ///< KVAPI_DAB_FORM_
    int32_t m_EepOption = KVAPI_DAB_EEP_A;    ///< KVAPI_DAB_EEP_ (EEP only)
    int32_t m_StartAddress = 0;  ///< capacity units, 0..863
    int32_t m_Output = KVAPI_DAB_OUT_RAW;     ///< KVAPI_DAB_OUT_
};

/// DAB: the whole ensemble.
struct KvDabEnsembleStreamSel
{
};

/// DVB-C2: one PLP of a data slice (stream type KVAPI_STREAM_DVBC2_PLP).
struct KvDvbC2StreamSel
{
    int32_t m_DSliceId = -1;     ///< 0..255, or KVAPI_STREAMSEL_AUTO
    int32_t m_PlpId = -1;        ///< 0..255, or KVAPI_STREAMSEL_AUTO
    int32_t m_CommonPlpId = -1;  ///< 0..255, KVAPI_STREAMSEL_NONE or _AUTO
};

/// DVB-S2: one input stream (stream type KVAPI_STREAM_DVBS2_TS, or _L3 while the receive
/// mode stores L3 frames).
struct KvDvbS2StreamSel
{
    int32_t m_Isi = -1;  ///< 0..255, KVAPI_STREAMSEL_NONE or _AUTO
};

/// DVB-T: the transport stream.
struct KvDvbTStreamSel
{
};

/// DVB-T2: one PLP (stream type KVAPI_STREAM_DVBT2_PLP).
struct KvDvbT2StreamSel
{
    int32_t m_PlpId = -1;        ///< 0..255, or KVAPI_STREAMSEL_AUTO
    int32_t m_CommonPlpId = -1;  ///< 0..255, KVAPI_STREAMSEL_NONE or _AUTO
};

/// ISDB-T: the transport stream.
struct KvIsdbtStreamSel
{
};

/// DVB-T2: the T2-MI stream of a PID (stream type KVAPI_STREAM_T2MI).
struct KvT2MiStreamSel
{
    int32_t m_Pid = -1;    ///< 0..8191
    int32_t m_Second = 0;  ///< the output's TS rate, 1..72000000 bit/s; -1 no rate, no null packets
};

} // namespace Kvapi
