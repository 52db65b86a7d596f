/*
 * Describes the firmware's structures as constant tables and answers questions about them: which
 * fields a structure has, where they sit, and which values they accept. A three-letter id packed
 * into a 32-bit value leads through FindZephonDescr to one shared descriptor object, whose table
 * holds three header fields, then the settable fields, then the status fields. The check functions
 * take a single field's description and a raw value, and pick the comparison by the field's kind.
 * Index conversion and the table sizes both depend on that header, config, status order.
 * ZephonArgIds lists the ids, with their instance indices, that serve as arguments.
 */
#include "Encoder/ZephonStructDescr.h"

#include <cstring>

namespace Kvapi {

// ---- ids

ZephonStructId::ZephonStructId(const char* name, int32_t index) : m_Index(index)
{
    // At most the three letters: the name need not be terminated within them.
    const size_t n = name == nullptr ? 0 : strnlen(name, 3);
    // The first letter goes into the top byte and the lowest byte stays clear, so "AEN" becomes
    // 0x41454E00. ZIdValue packs the same way, and the two must stay in step or the lookup by id
    // misses. A null or empty name adds no letters.
    for (size_t i = 0; i < n; ++i) {
        m_Text[i] = name[i];
        m_Value |= uint32_t(uint8_t(name[i])) << (24 - 8 * i);
    }
}

// Keeps the value whole, but only the upper three bytes become text. A value such as 0x41414301
// therefore reads "AAC", yet does not match that id in FindZephonDescr, which compares all 32
// bits.
ZephonStructId::ZephonStructId(uint32_t value, int32_t index) : m_Value(value), m_Index(index)
{
    for (int i = 0; i < 3; ++i)
        m_Text[i] = char((m_Value >> (24 - 8 * i)) & 0xFF);
}

std::string ZephonStructId::Text() const
{
    if (m_Value == 0)
        return "???";
    // The length is bounded because three letters can fill the text without a terminator; a zero
    // byte among them ends the string early.
    return std::string(m_Text, strnlen(m_Text, 3));
}

// ---- checks

bool ZephonCheckRange(const ZephonFieldDescr& d, uint32_t v)
{
    return d.m_Min <= v && v <= d.m_Max;
}

// The bounds are stored unsigned, so they are cast back before comparing. With limits of -1 and
// 255 the stored minimum is 0xFFFFFFFF, and an unsigned comparison would refuse even 5.
bool ZephonCheckSRange(const ZephonFieldDescr& d, int32_t v)
{
    return int32_t(d.m_Min) <= v && v <= int32_t(d.m_Max);
}

// Linear search that stops at the first match, so order and repeated entries in a list do not
// change the result. A field without a list, or with a count of zero, accepts nothing.
bool ZephonCheckList(const ZephonFieldDescr& d, int32_t v)
{
    for (uint32_t i = 0; i < d.m_NumValues && d.m_Values != nullptr; ++i)
        if (d.m_Values[i] == v)
            return true;
    return false;
}

// The same test as the bool case of ZephonCheckValue, but for a byte and without looking at the
// field's kind. The value must be 0 or 1 and also equal one of the bounds, so bounds of 1 and 1
// would accept only 1.
bool ZephonCheckTwoValues(const ZephonFieldDescr& d, uint8_t v)
{
    return v <= 1 && (v == d.m_Min || v == d.m_Max);
}

// Takes the raw 32 bits and reinterprets them as signed for the signed range and list kinds, so
// 0xFFFFFFFF is tested as -1 there. An unknown kind refuses the value. The read-only flag is not
// consulted: header and status fields accept any value here, so a caller that writes has to look
// at the flags itself.
bool ZephonCheckValue(const ZephonFieldDescr& d, uint32_t v)
{
    switch (d.m_Kind) {
    case ZEPHON_CHECK_RANGE: return ZephonCheckRange(d, v);
    case ZEPHON_CHECK_SRANGE: return ZephonCheckSRange(d, int32_t(v));
    case ZEPHON_CHECK_BOOL: return v <= 1 && (v == d.m_Min || v == d.m_Max);
    case ZEPHON_CHECK_LIST: return ZephonCheckList(d, int32_t(v));
    default: return false;
    }
}

bool ZephonIsBoolField(const ZephonFieldDescr& d)
{
    return d.m_Kind == ZEPHON_CHECK_BOOL;
}

// Tells whether the accepted values can be held in an int32_t. An unsigned range qualifies when
// its maximum has the top bit clear: 2147483647 does, 0xFFFFFFFF turns into -1 and does not. The
// first test relies on the enum order, so a kind inserted between SRANGE and LIST would count as
// signed too.
bool ZephonFitsSigned(const ZephonFieldDescr& d)
{
    return (d.m_Kind >= ZEPHON_CHECK_SRANGE && d.m_Kind <= ZEPHON_CHECK_LIST)
        || (d.m_Kind == ZEPHON_CHECK_RANGE && int32_t(d.m_Max) >= 0);
}

// Not the opposite of ZephonFitsSigned: a list field answers true to both, and so does an unsigned
// range with a maximum below 2^31.
bool ZephonIsUnsignedField(const ZephonFieldDescr& d)
{
    return d.m_Kind == ZEPHON_CHECK_RANGE || d.m_Kind == ZEPHON_CHECK_LIST;
}

// Skips the three header fields and stops before the status fields. For ZephonAudCap, with two
// settable fields, field 3 gives 0, field 4 gives 1, and field 5, a status field, gives -1.
int ZephonStructDescrBase::ToSettableIndex(int fieldIndex) const
{
    return fieldIndex >= 3 && fieldIndex < 3 + GetNumConfigFields() ? fieldIndex - 3 : -1;
}

// Inverse of ToSettableIndex over the settable fields; an index outside them gives -1 as well.
int ZephonStructDescrBase::ToFieldIndex(int settableIndex) const
{
    return settableIndex >= 0 && settableIndex < GetNumConfigFields() ? settableIndex + 3 : -1;
}

// ---- the tables

namespace {

// One of these change classes is or-ed into the flags of a settable field; header and status
// fields carry the read-only flag instead.
constexpr uint32_t kZInit = ZEPHON_FIELD_CHG_INIT;
constexpr uint32_t kZRestart = ZEPHON_FIELD_CHG_RESTART;
constexpr uint32_t kZLive = ZEPHON_FIELD_CHG_LIVE;

constexpr ZephonFieldDescr ZHdr(uint32_t offset)
{
    return {offset, ZEPHON_FIELD_CONFIG | ZEPHON_FIELD_READONLY, ZEPHON_CHECK_RANGE, 0, 0xFFFFFFFFu, 0, nullptr};
}
// The offset counts within the status area, not the configuration, so the same number can occur
// twice in one table: ZStat(4) and the header's ZHdr(4) are different words. The CONFIG or STATUS
// flag tells them apart.
constexpr ZephonFieldDescr ZStat(uint32_t offset)
{
    return {offset, ZEPHON_FIELD_STATUS | ZEPHON_FIELD_READONLY, ZEPHON_CHECK_RANGE, 0, 0xFFFFFFFFu, 0, nullptr};
}
constexpr ZephonFieldDescr ZRange(uint32_t offset, uint32_t lo, uint32_t hi, uint32_t chg)
{
    return {offset, ZEPHON_FIELD_CONFIG | chg, ZEPHON_CHECK_RANGE, lo, hi, 0, nullptr};
}
// The limits are kept as their two's complement bits, which ZephonCheckSRange casts back.
constexpr ZephonFieldDescr ZSigned(uint32_t offset, int32_t lo, int32_t hi, uint32_t chg)
{
    return {offset, ZEPHON_FIELD_CONFIG | chg, ZEPHON_CHECK_SRANGE, uint32_t(lo), uint32_t(hi), 0, nullptr};
}
constexpr ZephonFieldDescr ZBool(uint32_t offset, uint32_t chg)
{
    return {offset, ZEPHON_FIELD_CONFIG | chg, ZEPHON_CHECK_BOOL, 0, 1, 0, nullptr};
}
// The element count comes from the array's type, so a value added to a list is picked up without
// another edit. The description keeps a pointer to the array, which must therefore have static
// storage.
template <size_t N>
constexpr ZephonFieldDescr ZList(uint32_t offset, const int32_t (&values)[N], uint32_t chg)
{
    // An empty range, so that only the list accepts a value.
    return {offset, ZEPHON_FIELD_CONFIG | chg, ZEPHON_CHECK_LIST, 1, 0, uint32_t(N), values};
}

// These three entries have to open each table: the index conversions and the size check in the
// constructors both count on exactly three.
#define ZEPHON_HEADER ZHdr(0), ZHdr(4), ZHdr(8)
#define ZEPHON_HEADER_NAMES "ID", "INDEX", "SIZE"

// Fields and names are paired by position, here and in the tables below. The compiler checks only
// that the counts agree, so a new field needs its name at the same place in the other array.
const ZephonFieldDescr kZAacFields[] = {
    ZEPHON_HEADER,
    ZRange(16, 0, 1, kZRestart), ZRange(20, 0, 2, kZRestart), ZBool(24, kZRestart), ZRange(28, 0, 1, kZRestart),
    ZRange(32, 0, 1, kZRestart),
};
const char* const kZAacNames[] = {ZEPHON_HEADER_NAMES, "CONTAINER", "PROFILE", "CRC_MODE", "ENC_VERSION", "ALG_MODE"};

const ZephonFieldDescr kZAc3Fields[] = {
    ZEPHON_HEADER,
    ZBool(20, kZRestart), ZBool(24, kZRestart), ZBool(28, kZRestart), ZBool(32, kZRestart), ZBool(36, kZRestart),
};
const char* const kZAc3Names[] = {ZEPHON_HEADER_NAMES, "LFE_CHANNEL", "LFE_FILTER", "DYN_RANGE_CTRL1",
                                  "DYN_RANGE_CTRL2", "SURROUND_DELAY"};

const ZephonFieldDescr kZAesFields[] = {ZEPHON_HEADER, ZRange(16, 0, 2, kZRestart)};
const char* const kZAesNames[] = {ZEPHON_HEADER_NAMES, "BITS_PER_SAMP"};

const ZephonFieldDescr kZMpaFields[] = {ZEPHON_HEADER, ZBool(16, kZRestart)};
const char* const kZMpaNames[] = {ZEPHON_HEADER_NAMES, "CRC"};

// Not all neighbouring ranges are alike: offsets 144 and 152 start at 3, while 140 and 148 start
// at 0, so a zeroed structure does not pass this table. The first field, with a minimum of 1,
// refuses 0 as well.
const ZephonFieldDescr kZDmdFields[] = {
    ZEPHON_HEADER,
    ZRange(24, 1, 31, kZInit), ZBool(28, kZInit), ZRange(32, 0, 5, kZInit), ZRange(36, 0, 7, kZInit),
    ZRange(40, 0, 7, kZInit), ZRange(44, 0, 7, kZInit), ZRange(48, 0, 7, kZInit), ZBool(52, kZInit),
    ZBool(56, kZInit), ZBool(60, kZInit), ZBool(64, kZInit), ZRange(68, 0, 3, kZInit), ZRange(72, 0, 1, kZInit),
    ZRange(76, 0, 31, kZInit), ZBool(80, kZInit), ZBool(84, kZInit), ZRange(88, 0, 7, kZInit),
    ZRange(92, 0, 2, kZInit), ZRange(96, 0, 3, kZInit), ZBool(100, kZInit), ZBool(104, kZInit), ZBool(108, kZInit),
    ZRange(128, 0, 3, kZInit), ZRange(132, 0, 3, kZInit), ZRange(136, 0, 3, kZInit), ZRange(140, 0, 8, kZInit),
    ZRange(144, 3, 8, kZInit), ZRange(148, 0, 8, kZInit), ZRange(152, 3, 8, kZInit), ZRange(156, 0, 2, kZInit),
    ZBool(160, kZInit), ZBool(164, kZInit), ZBool(168, kZInit),
};
const char* const kZDmdNames[] = {
    ZEPHON_HEADER_NAMES, "DIALNORM_INIT", "DC_FILTER", "COMP_CHAR", "DCOMP", "D2COMP", "CCOMP", "C2COMP",
    "USE_DEEMPH", "BW_FILT_INUSE", "USE_PHASE90", "X_BS_I2_EX", "HEADPHONE_MODE", "AD_CONV_TYPE", "MIXING_LEVEL",
    "COPYRIGHT_BIT", "ORIGINAL_BS", "BS_MODE", "ROOM_TYPE", "DOLBY_SUR_MODE", "LFE_FILT_INUSE", "X_BS_I1_EX",
    "ADV_DRC_INUSE", "C_MIX_LEVEL", "SUR_MIX_LEVEL", "D_MIX_MODE", "LT_RT_C_MIX_LEVEL", "LT_RT_SUR_MIX_LEVEL",
    "LO_RO_C_MIX_LEVEL", "LO_RO_SUR_MIX_LEVEL", "D_SUR_EX_MODE", "SUR_ATT_ON", "AUD_PROD_INFO_FLAG",
    "LFE_CHANNEL_SWITCH",
};

const int32_t kZAenEncoderTypes[] = {0, 1, 2, 3, 7, 14, 15, 17};
// A list instead of a range because of a gap: 16 is refused although 15, 17 and 18 are accepted.
const int32_t kZAenBitrates[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 15, 18};
// The range at offset 36 runs from 2^30 to 2^31 - 1, so bit 30 is set in every accepted value and
// 0 is refused.
const ZephonFieldDescr kZAenFields[] = {
    ZEPHON_HEADER,
    ZRange(16, 16, 8190, kZInit), ZSigned(20, -1, 255, kZInit), ZList(24, kZAenEncoderTypes, kZInit),
    ZBool(28, kZInit), ZBool(32, kZInit), ZRange(36, 1073741824u, 2147483647u, kZLive),
    ZRange(40, 127, 130, kZLive), ZList(44, kZAenBitrates, kZInit), ZSigned(48, -100, 400, kZLive),
    ZSigned(52, 0, 3, kZInit), ZBool(56, kZInit),
    ZStat(4), ZStat(8),
};
const char* const kZAenNames[] = {ZEPHON_HEADER_NAMES, "PID", "STREAM_ID", "ENCODER_TYPE", "PASS_THROUGH",
                                  "VOLUME_ADJUSTMENT", "ADJUST_MANTISSA", "ADJUST_EXPONENT", "BITRATE",
                                  "AUDIO_DELAY", "STEREO_MODE", "ALIGNED_PES", "NUM_SAMPS", "NUM_FRAMES"};

const ZephonFieldDescr kZAcpFields[] = {
    ZEPHON_HEADER, ZRange(16, 1, 3, kZInit), ZRange(20, 0, 10, kZInit), ZStat(4),
};
const char* const kZAcpNames[] = {ZEPHON_HEADER_NAMES, "SAMP_RATE", "CAP_MODE", "NUM_SAMPS"};

const int32_t kZVcpWidths[] = {720, 1280, 1920};
const int32_t kZVcpHeights[] = {480, 576, 720, 1080};
// Shared by the VCP and VEN tables, as are kZAfdBars and kZPixelDepths, so an edit changes what
// both accept. The -1 matches a raw 0xFFFFFFFF, since lists compare signed values.
const int32_t kZClosedCaps[] = {-1, 0, 1, 3, 5, 6};
const int32_t kZAfdBars[] = {0, 1, 3};
const int32_t kZPixelDepths[] = {0, 2};
// The PTS offset is split over two words: offset 60 takes 0 or 1 and offset 64 any 32-bit value,
// 33 bits together. The low word has the full unsigned range, so ZephonFitsSigned is false for it.
const ZephonFieldDescr kZVcpFields[] = {
    ZEPHON_HEADER,
    ZList(16, kZVcpWidths, kZInit), ZList(20, kZVcpHeights, kZInit), ZRange(24, 0, 8, kZInit),
    ZRange(28, 0, 1, kZInit), ZRange(32, 0, 1, kZInit), ZList(36, kZClosedCaps, kZLive),
    ZList(40, kZAfdBars, kZLive), ZRange(44, 0, 1, kZLive), ZBool(52, kZLive), ZBool(56, kZLive),
    ZRange(60, 0, 1, kZLive), ZRange(64, 0, 4294967295u, kZLive), ZList(68, kZPixelDepths, kZInit),
    ZSigned(84, -1, 2, kZLive),
    ZStat(0), ZStat(4), ZStat(8), ZStat(12), ZStat(16), ZStat(20), ZStat(24), ZStat(28), ZStat(32), ZStat(36),
    ZStat(40), ZStat(44), ZStat(48), ZStat(52), ZStat(56), ZStat(60), ZStat(64), ZStat(68), ZStat(72), ZStat(76),
    ZStat(80), ZStat(84), ZStat(88), ZStat(92),
};
const char* const kZVcpNames[] = {
    ZEPHON_HEADER_NAMES, "WIDTH", "HEIGHT", "FRAME_RATE", "FORMAT", "DITHERMODE", "CLOSED_CAP", "AFDBAR",
    "VBI_CAP_FORMAT", "VIDEO_INDEX_AFD", "VITC", "PTS_OFFSET_H", "PTS_OFFSET_L", "PIXEL_DEPTH", "VBI_SOURCE",
    "CUR_STATUS", "NUM_FRAMES", "CUR_CAPT", "CAPT_PTS_H_0", "CAPT_PTS_H_1", "CAPT_PTS_H_2", "CAPT_PTS_H_3",
    "CAPT_PTS_H_4", "CAPT_PTS_H_5", "CAPT_PTS_H_6", "CAPT_PTS_H_7", "CAPT_PTS_H_8", "CAPT_PTS_H_9",
    "CAPT_PTS_L_0", "CAPT_PTS_L_1", "CAPT_PTS_L_2", "CAPT_PTS_L_3", "CAPT_PTS_L_4", "CAPT_PTS_L_5",
    "CAPT_PTS_L_6", "CAPT_PTS_L_7", "CAPT_PTS_L_8", "CAPT_PTS_L_9", "DELTA_PTS",
};

const int32_t kZHorzRescales[] = {0, 352, 480, 528, 544, 640, 704, 960, 1280, 1440};
// 0, 3 and 4 occur twice; the search returns at the first match, so the repeats have no effect on
// the check.
const int32_t kZVenProfiles[] = {0, 3, 4, 6, 7, 0, 3, 4, 5};
const int32_t kZVenLevels[] = {0, 30, 31, 32, 40, 41, 0, 2, 4, 5, 6, 8};
// A shared list does not mean a shared change class: AFDBAR is a restart field here and a live one
// in the VCP table. The range at offset 148 has equal bounds and accepts only 0.
const ZephonFieldDescr kZVenFields[] = {
    ZEPHON_HEADER,
    ZRange(16, 16, 8190, kZInit), ZSigned(20, -1, 255, kZRestart), ZRange(24, 0, 1, kZInit),
    ZList(28, kZClosedCaps, kZLive), ZRange(36, 0, 2, kZInit), ZRange(40, 0, 3, kZLive),
    ZList(48, kZHorzRescales, kZRestart), ZBool(56, kZRestart), ZBool(88, kZRestart), ZRange(104, 0, 4, kZRestart),
    ZRange(108, 0, 300, kZLive), ZBool(112, kZLive), ZList(124, kZVenProfiles, kZRestart),
    ZList(128, kZVenLevels, kZLive), ZBool(132, kZRestart), ZRange(140, 0, 4, kZRestart), ZRange(144, 0, 3, kZInit),
    ZRange(148, 0, 0, kZRestart), ZRange(152, 256000, 80000000, kZLive), ZRange(156, 256000, 80000000, kZRestart),
    ZRange(164, 1, 51, kZLive), ZRange(168, 0, 255, kZLive), ZRange(184, 0, 1000, kZLive),
    ZList(188, kZAfdBars, kZRestart), ZBool(192, kZRestart), ZList(196, kZPixelDepths, kZInit),
    ZRange(212, 0, 1, kZRestart),
    ZStat(4), ZStat(8), ZStat(12), ZStat(16), ZStat(20), ZStat(24), ZStat(28), ZStat(32),
};
const char* const kZVenNames[] = {
    ZEPHON_HEADER_NAMES, "PID", "STREAM_ID", "ENC_TYPE", "CLOSED_CAP", "CHROMA_SAMPLING", "ASPECT_RATIO",
    "HORZ_RESCALE", "INV_TELECINE_DETECT", "WEIGHTED_PREDICTION", "GOP_STRUCTURE", "GOP_SIZE", "CLOSED_GOP",
    "PROFILE", "LEVEL", "ADAPTIVE_QUANTIZATION", "QUANTIZATION_TABLE", "CODING_MODE", "RATE_CONTROL_MODE",
    "VIDEO_BITRATE", "VBR_MAX_BITRATE", "CVBR_TARGET_QP", "IDR_FREQUENCY", "VBV_MAX_DELAY", "AFDBAR", "VITC",
    "PIXEL_DEPTH", "SYNC_LOSS_IMAGE", "CUR_WIDTH", "CUR_HEIGHT", "NUM_FRAMES", "NUM_BYTES_H", "NUM_BYTES_L",
    "CUR_PROFILE", "CUR_LEVEL", "CUR_FRAMEQP",
};

const ZephonFieldDescr kZH264Fields[] = {
    ZEPHON_HEADER,
    ZBool(20, kZLive), ZBool(24, kZLive), ZRange(56, 0, 1000, kZRestart), ZBool(60, kZLive), ZBool(64, kZRestart),
};
const char* const kZH264Names[] = {ZEPHON_HEADER_NAMES, "TRANSF_8X8", "CABAC", "VBV_DELAY_MAX", "INTRA_SCORE_AVG",
                                   "CHROMA_SCALING_LIST"};

const ZephonFieldDescr kZMp2Fields[] = {
    ZEPHON_HEADER,
    ZRange(16, 0, 4, kZLive), ZRange(20, 0, 1, kZLive), ZRange(24, 0, 1, kZLive), ZBool(28, kZLive),
    ZRange(44, 0, 728, kZRestart), ZBool(48, kZRestart),
};
const char* const kZMp2Names[] = {ZEPHON_HEADER_NAMES, "INTRA_DC_PRECISION", "QSCALE_TYPE", "INTRA_VLC_FMT",
                                  "ALTERNATE_SCAN", "VBV_DELAY_MAX", "LOW_DELAY_FLAG"};

const ZephonFieldDescr kZTmxFields[] = {
    ZEPHON_HEADER,
    ZRange(16, 2500000, 128000000, kZLive), ZRange(20, 1, 100, kZLive), ZRange(36, 0, 65535, kZInit),
    ZStat(4), ZStat(8),
};
const char* const kZTmxNames[] = {ZEPHON_HEADER_NAMES, "BITRATE", "PAT_ITV", "TS_ID", "NUM_PIDS", "NUM_BYTES"};

// The two PIDs have different lower bounds: 0 passes as PCR_PID, but PMT_PID starts at 16.
const ZephonFieldDescr kZTpgFields[] = {
    ZEPHON_HEADER,
    ZRange(20, 16, 8190, kZInit), ZRange(24, 0, 8190, kZInit), ZRange(28, 1, 100, kZLive), ZRange(32, 1, 40, kZLive),
};
const char* const kZTpgNames[] = {ZEPHON_HEADER_NAMES, "PMT_PID", "PCR_PID", "PMT_ITV", "PCR_ITV"};

const int32_t kZSysDelays[] = {150, 200, 350, 650};
const ZephonFieldDescr kZSysFields[] = {
    ZEPHON_HEADER, ZList(16, kZSysDelays, kZInit), ZStat(0), ZStat(4), ZStat(8), ZStat(12),
};
const char* const kZSysNames[] = {ZEPHON_HEADER_NAMES, "DELAY", "CUR_STATUS", "AVAIL_MEM", "ACTUAL_DELAY",
                                  "ERROR_CODE"};

// 1 is missing from the list, so ZephonCheckValue refuses it as a command.
const int32_t kZCnlCommands[] = {0, 2, 3, 4, 5, 6};
const ZephonFieldDescr kZCnlFields[] = {ZEPHON_HEADER, ZList(16, kZCnlCommands, kZLive), ZStat(4)};
const char* const kZCnlNames[] = {ZEPHON_HEADER_NAMES, "COMMAND", "STATE"};

// No settable fields, so ToSettableIndex returns -1 for every index of this structure.
const ZephonFieldDescr kZHw0Fields[] = {ZEPHON_HEADER, ZStat(20), ZStat(24)};
const char* const kZHw0Names[] = {ZEPHON_HEADER_NAMES, "TEMPERATURE1", "TEMPERATURE2"};

const ZephonFieldDescr kZTpdFields[] = {ZEPHON_HEADER, ZStat(4), ZStat(12), ZStat(16)};
const char* const kZTpdNames[] = {ZEPHON_HEADER_NAMES, "PID", "NUM_BYTES", "NUM_FRAMES"};

#undef ZEPHON_HEADER
#undef ZEPHON_HEADER_NAMES

// Takes the arrays by reference to keep their sizes in the types; a missing or surplus name then
// stops the build instead of shifting the lookup.
template <size_t NF, size_t NN>
constexpr int ZCount(const ZephonFieldDescr (&)[NF], const char* const (&)[NN])
{
    static_assert(NF == NN, "one name per field");
    return int(NF);
}

} // namespace

// The two counts are written by hand and checked against the table: for ZephonAudEnc, 3 + 11 + 2
// must equal its 16 entries. Only the sum is checked, so moving a field between config and status
// needs both numbers corrected, and config fields must stay ahead of status fields.
#define ZEPHON_DESCR_CTOR(cls, fields, names, numConfig, numStatus)                                     \
    cls::cls() : ZephonStructDescrTable(fields, names, ZCount(fields, names), numConfig, numStatus)     \
    {                                                                                                  \
        static_assert(3 + (numConfig) + (numStatus) == sizeof(fields) / sizeof(fields[0]), #cls);     \
    }
ZEPHON_DESCR_CTOR(ZephonAacEnc, kZAacFields, kZAacNames, 5, 0)
ZEPHON_DESCR_CTOR(ZephonAc3Enc, kZAc3Fields, kZAc3Names, 5, 0)
ZEPHON_DESCR_CTOR(ZephonAesEnc, kZAesFields, kZAesNames, 1, 0)
ZEPHON_DESCR_CTOR(ZephonAudCap, kZAcpFields, kZAcpNames, 2, 1)
ZEPHON_DESCR_CTOR(ZephonAudEnc, kZAenFields, kZAenNames, 11, 2)
ZEPHON_DESCR_CTOR(ZephonMpaEnc, kZMpaFields, kZMpaNames, 1, 0)
ZEPHON_DESCR_CTOR(ZephonChannel, kZCnlFields, kZCnlNames, 1, 1)
ZEPHON_DESCR_CTOR(ZephonDbyMeta, kZDmdFields, kZDmdNames, 33, 0)
ZEPHON_DESCR_CTOR(ZephonH264Enc, kZH264Fields, kZH264Names, 5, 0)
ZEPHON_DESCR_CTOR(ZephonHardware, kZHw0Fields, kZHw0Names, 0, 2)
ZEPHON_DESCR_CTOR(ZephonMp2vEnc, kZMp2Fields, kZMp2Names, 6, 0)
ZEPHON_DESCR_CTOR(ZephonSystem, kZSysFields, kZSysNames, 1, 4)
ZEPHON_DESCR_CTOR(ZephonTsMux, kZTmxFields, kZTmxNames, 3, 2)
ZEPHON_DESCR_CTOR(ZephonTsPid, kZTpdFields, kZTpdNames, 0, 3)
ZEPHON_DESCR_CTOR(ZephonTsProg, kZTpgFields, kZTpgNames, 4, 0)
ZEPHON_DESCR_CTOR(ZephonVidCap, kZVcpFields, kZVcpNames, 14, 24)
ZEPHON_DESCR_CTOR(ZephonVidEnc, kZVenFields, kZVenNames, 27, 8)
#undef ZEPHON_DESCR_CTOR

namespace {

// Being constexpr, it can supply case labels, and two equal ids in the switch would fail to
// compile.
constexpr uint32_t ZIdValue(const char (&t)[4])
{
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8;
}

} // namespace

// Selects by the id value alone, so all instances of a kind share one descriptor. The objects are
// built on the first call, under the language's thread-safe static initialisation, and live until
// the program ends, so callers may hold the reference. There is no failure result: an unknown id
// yields the "264" descriptor, and a caller that must tell the difference has to compare the id
// itself.
const ZephonStructDescrBase& FindZephonDescr(uint32_t idValue)
{
    static const ZephonAacEnc aac;
    static const ZephonAc3Enc ac3;
    static const ZephonAesEnc aes;
    static const ZephonAudCap acp;
    static const ZephonAudEnc aen;
    static const ZephonMpaEnc mpa;
    static const ZephonChannel cnl;
    static const ZephonDbyMeta dmd;
    static const ZephonH264Enc h264;
    static const ZephonHardware hw0;
    static const ZephonMp2vEnc mp2;
    static const ZephonSystem sys;
    static const ZephonTsMux tmx;
    static const ZephonTsPid tpd;
    static const ZephonTsProg tpg;
    static const ZephonVidCap vcp;
    static const ZephonVidEnc ven;
    switch (idValue) {
    case ZIdValue("AAC"): return aac;
    case ZIdValue("AC3"): return ac3;
    case ZIdValue("AE3"): return aes;
    case ZIdValue("ACP"): return acp;
    case ZIdValue("AEN"): return aen;
    case ZIdValue("MPA"): return mpa;
    case ZIdValue("CNL"): return cnl;
    case ZIdValue("DMD"): return dmd;
    case ZIdValue("HW0"): return hw0;
    case ZIdValue("MP2"): return mp2;
    case ZIdValue("SYS"): return sys;
    case ZIdValue("TMX"): return tmx;
    // The letters T, P and D in the packing of ZIdValue, written out as a number.
    case 0x54504400u: return tpd;
    case ZIdValue("TPG"): return tpg;
    case ZIdValue("VCP"): return vcp;
    case ZIdValue("VEN"): return ven;
    default: return h264;  // "264" and every id of no known kind
    }
}

// Built once, on the first call, and returned by reference. The order is fixed: five kinds with
// eight instances each, so AC3 with index 2 is at position 10, then two ACP, eight AEN and seven
// single structures, 57 ids in all. CNL, HW0 and TPD have descriptors but are not in this list.
const std::vector<ZephonStructId>& ZephonArgIds()
{
    static const std::vector<ZephonStructId> ids = [] {
        std::vector<ZephonStructId> v;
        for (const char* name : {"AAC", "AC3", "AE3", "DMD", "MPA"})
            for (int i = 0; i < 8; ++i)
                v.emplace_back(name, i);
        v.emplace_back("ACP", 0);
        v.emplace_back("ACP", 1);
        for (int i = 0; i < 8; ++i)
            v.emplace_back("AEN", i);
        for (const char* name : {"264", "MP2", "SYS", "TMX", "TPG", "VCP", "VEN"})
            v.emplace_back(name, 0);
        return v;
    }();
    return ids;
}

} // namespace Kvapi
