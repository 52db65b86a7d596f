// The modulation type codes, one numbering for modulators and demodulators, and the fields
// of the three extra parameters (ParXtra0, ParXtra1, ParXtra2) that each type takes in
// SetModControl, SetDemodControl and Tune. The standard records that carry the same
// settings (KvDvbTPars, KvDvbS2ModPars, KvDemodDvbTPars, ...) use the same values; each
// field keeps its value in the bits of its mask, so the fields of one word are or-ed.
#pragma once

#include <cstdint>

namespace Kvapi {

// ---------------------------------------------------------------------------------------
// Modulation types

enum : int32_t {
    KVAPI_MOD_NONE = -1,                  ///< no modulation set
    KVAPI_MOD_DVBS = 0,                   ///< DVB-S, QPSK; code rate in ParXtra0, roll-off in ParXtra1
    KVAPI_MOD_DVBS_ALT = 1,               ///< the second DVB-S code; the modulators refuse it
    KVAPI_MOD_QAM4 = 3,                   ///< J.83 4-QAM; annex in ParXtra0
    KVAPI_MOD_QAM16 = 4,                  ///< J.83 16-QAM; annex in ParXtra0
    KVAPI_MOD_QAM32 = 5,                  ///< J.83 32-QAM; annex in ParXtra0
    KVAPI_MOD_QAM64 = 6,                  ///< J.83 64-QAM; annex (B too) in ParXtra0
    KVAPI_MOD_QAM128 = 7,                 ///< J.83 128-QAM; annex in ParXtra0
    KVAPI_MOD_QAM256 = 8,                 ///< J.83 256-QAM; annex (B too) in ParXtra0
    KVAPI_MOD_DVBT = 9,                   ///< DVB-T (record KvDvbTPars, or the extra parameters)
    KVAPI_MOD_ATSC = 10,                  ///< ATSC VSB
    KVAPI_MOD_DVBT2 = 11,                 ///< DVB-T2 (record KvDvbT2Pars)
    KVAPI_MOD_ISDBT = 12,                 ///< ISDB-T (record KvIsdbtPars, or ParXtra0)
    KVAPI_MOD_ISDBS = 13,                 ///< ISDB-S (record KvIsdbsPars, or ParXtra0)
    KVAPI_MOD_IQDIRECT = 15,              ///< I/Q samples (record KvIqDirectPars, or the extra parameters)
    KVAPI_MOD_IQ_TUNER = 16,              ///< demodulators: I/Q samples with tuner and filter settings
    KVAPI_MOD_DVBS2_QPSK = 32,            ///< DVB-S2 QPSK (record KvDvbS2ModPars, or the extra parameters)
    KVAPI_MOD_DVBS2_8PSK = 33,            ///< DVB-S2 8PSK
    KVAPI_MOD_DVBS2_16APSK = 34,          ///< DVB-S2 16APSK
    KVAPI_MOD_DVBS2_32APSK = 35,          ///< DVB-S2 32APSK
    KVAPI_MOD_DVBS2 = 36,                 ///< DVB-S2 without a record; symbol rate in ParXtra0
    KVAPI_MOD_DVBS2_MIS = 37,             ///< multi-stream DVB-S2 (record KvDvbS2MisPars)
    KVAPI_MOD_DTMB = 48,                  ///< DTMB, 3780 carriers; fields in ParXtra0
    KVAPI_MOD_DTMB_SC = 49,               ///< DTMB, single carrier; fields in ParXtra0
    KVAPI_MOD_CMMB = 50,                  ///< CMMB (record KvCmmbPars)
    KVAPI_MOD_T2MI = 51,                  ///< DVB-T2 from a T2-MI stream; fields in the extra parameters
    KVAPI_MOD_DVBC2 = 52,                 ///< DVB-C2 (record KvDvbC2Pars)
    KVAPI_MOD_DAB = 53,                   ///< DAB
    KVAPI_MOD_QAMAUTO = 54,               ///< demodulators: J.83 QAM of any constellation
    KVAPI_MOD_ATSCMH = 55,                ///< ATSC-M/H
    KVAPI_MOD_ISDBTMM = 56,               ///< ISDB-Tmm (record KvIsdbTmmPars)
    KVAPI_MOD_S2X_QPSK_VLSNR = 57,        ///< DVB-S2X QPSK for very low SNR
    KVAPI_MOD_S2X_BPSK = 58,              ///< DVB-S2X pi/2-BPSK
    KVAPI_MOD_S2X_BPSK_SPREAD = 59,       ///< DVB-S2X pi/2-BPSK, spread
    KVAPI_MOD_S2X_8APSK_L = 60,           ///< DVB-S2X 8APSK-L
    KVAPI_MOD_S2X_16APSK_L = 61,          ///< DVB-S2X 16APSK-L
    KVAPI_MOD_S2X_32APSK_L = 62,          ///< DVB-S2X 32APSK-L
    KVAPI_MOD_S2X_64APSK = 63,            ///< DVB-S2X 64APSK
    KVAPI_MOD_S2X_64APSK_L = 64,          ///< DVB-S2X 64APSK-L
    KVAPI_MOD_S2X_128APSK = 65,           ///< DVB-S2X 128APSK
    KVAPI_MOD_S2X_256APSK = 66,           ///< DVB-S2X 256APSK
    KVAPI_MOD_S2X_256APSK_L = 67,         ///< DVB-S2X 256APSK-L
    KVAPI_MOD_DVBS2X = 68,                ///< DVB-S2X without a record; symbol rate in ParXtra0
    KVAPI_MOD_ATSC3 = 69,                 ///< ATSC 3.0 (record KvAtsc3Pars)
    KVAPI_MOD_ISDBS3 = 70,                ///< ISDB-S3 (record KvIsdbs3Pars)
    KVAPI_MOD_DRM = 71,                   ///< DRM (record KvDrmPars)
    KVAPI_MOD_ATSC3_STLTP = 72,           ///< ATSC 3.0 from an STLTP stream (record KvAtsc3StltpPars)
    KVAPI_MOD_IQ_SWMOD = 78126315,        ///< I/Q samples of the software modulator; rate ParXtra0/ParXtra1
    KVAPI_MOD_IQDIRECT_ALT = 78126316,    ///< I/Q samples, fields as KVAPI_MOD_IQDIRECT
};

// ---------------------------------------------------------------------------------------
// Code rates: ParXtra0 of DVB-S, DVB-T and the DVB-S2 family, the records' code-rate
// fields and the MODCOD keys.

enum : int32_t {
    KVAPI_MOD_CR_1_2 = 0,     ///< rate 1/2
    KVAPI_MOD_CR_2_3 = 1,     ///< rate 2/3
    KVAPI_MOD_CR_3_4 = 2,     ///< rate 3/4
    KVAPI_MOD_CR_4_5 = 3,     ///< rate 4/5
    KVAPI_MOD_CR_5_6 = 4,     ///< rate 5/6
    KVAPI_MOD_CR_7_8 = 6,     ///< rate 7/8
    KVAPI_MOD_CR_1_4 = 7,     ///< rate 1/4
    KVAPI_MOD_CR_1_3 = 8,     ///< rate 1/3
    KVAPI_MOD_CR_2_5 = 9,     ///< rate 2/5
    KVAPI_MOD_CR_3_5 = 10,    ///< rate 3/5
    KVAPI_MOD_CR_8_9 = 11,    ///< rate 8/9
    KVAPI_MOD_CR_9_10 = 12,   ///< rate 9/10
    KVAPI_MOD_CR_AUTO = 15,   ///< demodulators: detect the rate; records: not set
    KVAPI_MOD_CR_1_5 = 16,    ///< rate 1/5 (DVB-S2X)
    KVAPI_MOD_CR_2_9 = 17,    ///< rate 2/9 (DVB-S2X)
    KVAPI_MOD_CR_11_45 = 18,  ///< rate 11/45 (DVB-S2X)
    KVAPI_MOD_CR_4_15 = 19,   ///< rate 4/15 (DVB-S2X)
    KVAPI_MOD_CR_13_45 = 20,  ///< rate 13/45 (DVB-S2X)
    KVAPI_MOD_CR_14_45 = 21,  ///< rate 14/45 (DVB-S2X)
    KVAPI_MOD_CR_9_20 = 22,   ///< rate 9/20 (DVB-S2X)
    KVAPI_MOD_CR_7_15 = 23,   ///< rate 7/15 (DVB-S2X)
    KVAPI_MOD_CR_8_15 = 24,   ///< rate 8/15 (DVB-S2X)
    KVAPI_MOD_CR_11_20 = 25,  ///< rate 11/20 (DVB-S2X)
    KVAPI_MOD_CR_5_9 = 26,    ///< rate 5/9 (DVB-S2X)
    KVAPI_MOD_CR_26_45 = 27,  ///< rate 26/45 (DVB-S2X)
    KVAPI_MOD_CR_28_45 = 28,  ///< rate 28/45 (DVB-S2X)
    KVAPI_MOD_CR_23_36 = 29,  ///< rate 23/36 (DVB-S2X)
    KVAPI_MOD_CR_29_45 = 30,  ///< rate 29/45 (DVB-S2X)
    KVAPI_MOD_CR_31_45 = 31,  ///< rate 31/45 (DVB-S2X)
    KVAPI_MOD_CR_25_36 = 32,  ///< rate 25/36 (DVB-S2X)
    KVAPI_MOD_CR_32_45 = 33,  ///< rate 32/45 (DVB-S2X)
    KVAPI_MOD_CR_13_18 = 34,  ///< rate 13/18 (DVB-S2X)
    KVAPI_MOD_CR_11_15 = 35,  ///< rate 11/15 (DVB-S2X)
    KVAPI_MOD_CR_7_9 = 36,    ///< rate 7/9 (DVB-S2X)
    KVAPI_MOD_CR_77_90 = 37,  ///< rate 77/90 (DVB-S2X)
};

// ---------------------------------------------------------------------------------------
// Spectral inversion (demodulators): ParXtra1 of DVB-S and the DVB-S2 family.

enum : int32_t {
    KVAPI_MOD_SPECINV_NORMAL = 0,       ///< spectrum not inverted
    KVAPI_MOD_SPECINV_INVERTED = 0x10,  ///< spectrum inverted
    KVAPI_MOD_SPECINV_AUTO = 0x30,      ///< the receiver finds out
    KVAPI_MOD_SPECINV_MSK = 0x30,       ///< the field's bits
};

// ---------------------------------------------------------------------------------------
// Roll-off: ParXtra1 of DVB-S and of the two DVB-S2 types without a record, and
// KvDvbS2ModPars::m_RollOff. 0 and the default give 0.35; DVB-S takes 0.35, 0.25 and 0.20.

enum : int32_t {
    KVAPI_MOD_ROLLOFF_5 = 0x300,          ///< 0.05 (DVB-S2X)
    KVAPI_MOD_ROLLOFF_10 = 0x400,         ///< 0.10 (DVB-S2X)
    KVAPI_MOD_ROLLOFF_15 = 0x500,         ///< 0.15 (DVB-S2X)
    KVAPI_MOD_ROLLOFF_20 = 0x600,         ///< 0.20
    KVAPI_MOD_ROLLOFF_25 = 0x700,         ///< 0.25
    KVAPI_MOD_ROLLOFF_35 = 0x800,         ///< 0.35
    KVAPI_MOD_ROLLOFF_DEFAULT = 0xFF00,   ///< the standard's default, 0.35
    KVAPI_MOD_ROLLOFF_MSK = 0xFF00,       ///< the field's bits
};

// ---------------------------------------------------------------------------------------
// J.83 QAM (types 3 to 8 and 54): ParXtra0 the annex; ParXtra1 the annex-B interleaver;
// ParXtra2 (demodulators) the symbol rate.

enum : int32_t {
    KVAPI_MOD_J83_C = 1,     ///< annex C
    KVAPI_MOD_J83_A = 2,     ///< annex A (DVB-C)
    KVAPI_MOD_J83_B = 3,     ///< annex B (64- and 256-QAM only)
    KVAPI_MOD_J83_MSK = 0xF, ///< the field's bits
};

/// Annex-B interleaver: the control word, with I taps of depth J.
enum : int32_t {
    KVAPI_MOD_QAMB_I128_J1_CW0 = 0,  ///< I = 128, J = 1 (control word 0)
    KVAPI_MOD_QAMB_I128_J1 = 1,      ///< I = 128, J = 1
    KVAPI_MOD_QAMB_I128_J2 = 2,      ///< I = 128, J = 2
    KVAPI_MOD_QAMB_I64_J2 = 3,       ///< I = 64, J = 2
    KVAPI_MOD_QAMB_I128_J3 = 4,      ///< I = 128, J = 3
    KVAPI_MOD_QAMB_I32_J4 = 5,       ///< I = 32, J = 4
    KVAPI_MOD_QAMB_I128_J4 = 6,      ///< I = 128, J = 4
    KVAPI_MOD_QAMB_I16_J8 = 7,       ///< I = 16, J = 8
    KVAPI_MOD_QAMB_I128_J5 = 8,      ///< I = 128, J = 5
    KVAPI_MOD_QAMB_I8_J16 = 9,       ///< I = 8, J = 16
    KVAPI_MOD_QAMB_I128_J6 = 10,     ///< I = 128, J = 6
    KVAPI_MOD_QAMB_I128_J7 = 12,     ///< I = 128, J = 7
    KVAPI_MOD_QAMB_I128_J8 = 14,     ///< I = 128, J = 8
    KVAPI_MOD_QAMB_IL_AUTO = 15,     ///< demodulators: the receiver finds out
};

// ---------------------------------------------------------------------------------------
// ATSC VSB (type 10): ParXtra0 the VSB mode; ParXtra1 the taps of the shaping filter, 2..256.

enum : int32_t {
    KVAPI_MOD_ATSC_VSB8 = 0,     ///< 8-VSB
    KVAPI_MOD_ATSC_VSB16 = 1,    ///< 16-VSB
    KVAPI_MOD_ATSC_VSB_AUTO = 3, ///< demodulators: the receiver finds out
    KVAPI_MOD_ATSC_VSB_MSK = 3,  ///< the field's bits
};

// ---------------------------------------------------------------------------------------
// DVB-T (type 9): ParXtra0 the code rate (KVAPI_MOD_CR_); ParXtra1 the fields below;
// ParXtra2 the cell id (-1 none, else 0..0xFFFF). KvDvbTPars and KvDemodDvbTPars hold the
// same values field by field; the _AUTO values are the demodulators' "find out".

enum : int32_t {
    KVAPI_MOD_DVBT_5MHZ = 0x1,            ///< bandwidth 5 MHz
    KVAPI_MOD_DVBT_6MHZ = 0x2,            ///< bandwidth 6 MHz
    KVAPI_MOD_DVBT_7MHZ = 0x3,            ///< bandwidth 7 MHz
    KVAPI_MOD_DVBT_8MHZ = 0x4,            ///< bandwidth 8 MHz
    KVAPI_MOD_DVBT_BW_MSK = 0xF,          ///< bandwidth bits
    KVAPI_MOD_DVBT_QPSK = 0x10,           ///< constellation QPSK
    KVAPI_MOD_DVBT_QAM16 = 0x20,          ///< constellation 16-QAM
    KVAPI_MOD_DVBT_QAM64 = 0x30,          ///< constellation 64-QAM
    KVAPI_MOD_DVBT_CO_AUTO = 0xF0,        ///< constellation: find out
    KVAPI_MOD_DVBT_CO_MSK = 0xF0,         ///< constellation bits
    KVAPI_MOD_DVBT_G_1_32 = 0x100,        ///< guard interval 1/32
    KVAPI_MOD_DVBT_G_1_16 = 0x200,        ///< guard interval 1/16
    KVAPI_MOD_DVBT_G_1_8 = 0x300,         ///< guard interval 1/8
    KVAPI_MOD_DVBT_G_1_4 = 0x400,         ///< guard interval 1/4
    KVAPI_MOD_DVBT_GU_AUTO = 0xF00,       ///< guard interval: find out
    KVAPI_MOD_DVBT_GU_MSK = 0xF00,        ///< guard-interval bits
    KVAPI_MOD_DVBT_INDEPTH = 0x1000,      ///< in-depth interleaver (2K and 8K only)
    KVAPI_MOD_DVBT_NATIVE = 0x2000,       ///< native interleaver
    KVAPI_MOD_DVBT_IL_AUTO = 0xF000,      ///< interleaver: find out
    KVAPI_MOD_DVBT_IL_MSK = 0xF000,       ///< interleaver bits
    KVAPI_MOD_DVBT_2K = 0x10000,          ///< transmission mode 2K
    KVAPI_MOD_DVBT_8K = 0x20000,          ///< transmission mode 8K
    KVAPI_MOD_DVBT_4K = 0x30000,          ///< transmission mode 4K
    KVAPI_MOD_DVBT_MD_AUTO = 0xF0000,     ///< transmission mode: find out
    KVAPI_MOD_DVBT_MD_MSK = 0xF0000,      ///< transmission-mode bits
    KVAPI_MOD_DVBT_TIMESLICE = 0x100000,  ///< DVB-H signalling: time slicing
    KVAPI_MOD_DVBT_MPEFEC = 0x200000,     ///< DVB-H signalling: MPE-FEC
    KVAPI_MOD_DVBT_DVBH_MSK = 0x300000,   ///< DVB-H signalling bits (also KvDvbTPars::m_IndicatorsHp/Lp)
};

/// KvDvbTPars::m_Hierarchy.
enum : int32_t {
    KVAPI_MOD_DVBT_HIER_NONE = 0,          ///< no hierarchy
    KVAPI_MOD_DVBT_HIER_ALPHA1 = 0x1000000, ///< hierarchical, alpha 1
    KVAPI_MOD_DVBT_HIER_ALPHA2 = 0x2000000, ///< hierarchical, alpha 2
    KVAPI_MOD_DVBT_HIER_ALPHA4 = 0x3000000, ///< hierarchical, alpha 4
    KVAPI_MOD_DVBT_HIER_MSK = 0x3000000,    ///< hierarchy bits
};

// ---------------------------------------------------------------------------------------
// DVB-S2 family (types 32 to 37, 57 to 68): ParXtra0 the code rate (KVAPI_MOD_CR_), or
// the symbol rate for types 36 and 68; ParXtra1 the fields below and the roll-off
// (KVAPI_MOD_ROLLOFF_); ParXtra2 the physical-layer scrambling code (demodulators: the
// symbol rate). KvDvbS2ModPars and KvDemodDvbS2Pars hold the same values.

enum : int32_t {
    KVAPI_MOD_S2_NOPILOTS = 0,           ///< no pilots
    KVAPI_MOD_S2_PILOTS = 1,             ///< pilots
    KVAPI_MOD_S2_PILOTS_AUTO = 3,        ///< demodulators: find out
    KVAPI_MOD_S2_PILOTS_MSK = 3,         ///< pilot bits
    KVAPI_MOD_S2_LONGFRM = 0,            ///< normal FEC frame, 64800 bits
    KVAPI_MOD_S2_MEDIUMFRM = 4,          ///< medium FEC frame, 32400 bits
    KVAPI_MOD_S2_SHORTFRM = 8,           ///< short FEC frame, 16200 bits
    KVAPI_MOD_S2_FRM_AUTO = 12,          ///< demodulators: find out; records: not set
    KVAPI_MOD_S2_FRM_MSK = 0xC,          ///< FEC-frame bits
    KVAPI_MOD_S2_APSK_NORMAL = 0x40,     ///< APSK rings as the standard scales them (0 is the same)
    KVAPI_MOD_S2_APSK_UNITOUTER = 0x80,  ///< 16APSK and 32APSK with the outer ring at radius 1
    KVAPI_MOD_S2_APSK_MSK = 0xC0,        ///< APSK-mode bits
    KVAPI_MOD_S2_S2XSIGNAL = 0x10000,    ///< a DVB-S2 MODCOD sent as DVB-S2X (KvDvbS2ModPars::m_Option)
    KVAPI_MOD_S2_OPTION_MSK = 0x30000,   ///< option bits
};

// ---------------------------------------------------------------------------------------
// ISDB-T (type 12): ParXtra0, also KvIsdbtPars::m_ParXtra0. KvDemodIsdbtPars takes the
// bandwidth and segment values.

enum : int32_t {
    KVAPI_MOD_ISDBT_SEGM_1 = 1,           ///< one segment
    KVAPI_MOD_ISDBT_SEGM_3 = 3,           ///< three segments
    KVAPI_MOD_ISDBT_SEGM_13 = 13,         ///< thirteen segments
    KVAPI_MOD_ISDBT_SEGM_MSK = 0xF,       ///< segment bits
    KVAPI_MOD_ISDBT_5MHZ = 0x10,          ///< bandwidth 5 MHz
    KVAPI_MOD_ISDBT_6MHZ = 0x20,          ///< bandwidth 6 MHz
    KVAPI_MOD_ISDBT_7MHZ = 0x30,          ///< bandwidth 7 MHz
    KVAPI_MOD_ISDBT_8MHZ = 0x40,          ///< bandwidth 8 MHz
    KVAPI_MOD_ISDBT_BW_MSK = 0xF0,        ///< bandwidth bits
    KVAPI_MOD_ISDBT_FFT_2048 = 0x100,     ///< output rate of a 2048-point mode-1 FFT (the signal's own)
    KVAPI_MOD_ISDBT_FFT_1024 = 0x200,     ///< output rate of a 1024-point mode-1 FFT
    KVAPI_MOD_ISDBT_FFT_512 = 0x300,      ///< output rate of a 512-point mode-1 FFT
    KVAPI_MOD_ISDBT_FFT_256 = 0x400,      ///< output rate of a 256-point mode-1 FFT
    KVAPI_MOD_ISDBT_FFT_1728 = 0x500,     ///< output rate of a 1728-point mode-1 FFT
    KVAPI_MOD_ISDBT_FFT_4320 = 0x600,     ///< output rate of a 4320-point mode-1 FFT
    KVAPI_MOD_ISDBT_FFT_MSK = 0xF00,      ///< FFT-size bits
    KVAPI_MOD_ISDBT_SUBCH_SHIFT = 12,     ///< position of the sub-channel, 0..41 (22 the centre)
    KVAPI_MOD_ISDBT_SUBCH_MSK = 0x3F000,  ///< sub-channel bits
};

// ---------------------------------------------------------------------------------------
// ISDB-S (type 13) without a record: ParXtra0.

enum : int32_t {
    KVAPI_MOD_ISDBS_TMCC_IN_TS = 0,   ///< the packets' first bytes carry the TMCC information
    KVAPI_MOD_ISDBS_SLOT_CTRL = 1,    ///< slot control bytes carry it
    KVAPI_MOD_ISDBS_MODE_MSK = 7,     ///< mode bits (7 is taken as 0)
};

// ---------------------------------------------------------------------------------------
// I/Q samples (types 15 and 78126316): ParXtra0 the I/Q mode (0..2), ParXtra1 the sample
// rate in Hz, ParXtra2 the fields below (also KvIqDirectPars).

enum : int32_t {
    KVAPI_MOD_IQ_FMT_MSK = 0xFF,         ///< sample format, 0..4 or 255
    KVAPI_MOD_IQ_INTERP_MSK = 0xFF00,    ///< interpolation filter: 0, 0x100, 0x300..0xD00 or 0xFF00
};

// ---------------------------------------------------------------------------------------
// DTMB (types 48 and 49): ParXtra0, one field per nibble.

enum : int32_t {
    KVAPI_MOD_DTMB_5MHZ = 0x1,               ///< bandwidth 5 MHz
    KVAPI_MOD_DTMB_6MHZ = 0x2,               ///< bandwidth 6 MHz
    KVAPI_MOD_DTMB_7MHZ = 0x3,               ///< bandwidth 7 MHz
    KVAPI_MOD_DTMB_8MHZ = 0x4,               ///< bandwidth 8 MHz
    KVAPI_MOD_DTMB_BW_MSK = 0xF,             ///< bandwidth bits
    KVAPI_MOD_DTMB_0_4 = 0x100,              ///< code rate 0.4
    KVAPI_MOD_DTMB_0_6 = 0x200,              ///< code rate 0.6
    KVAPI_MOD_DTMB_0_8 = 0x300,              ///< code rate 0.8
    KVAPI_MOD_DTMB_RATE_MSK = 0xF00,         ///< code-rate bits
    KVAPI_MOD_DTMB_QAM4NR = 0x1000,          ///< constellation 4-QAM-NR
    KVAPI_MOD_DTMB_QAM4 = 0x2000,            ///< constellation 4-QAM
    KVAPI_MOD_DTMB_QAM16 = 0x3000,           ///< constellation 16-QAM
    KVAPI_MOD_DTMB_QAM32 = 0x4000,           ///< constellation 32-QAM
    KVAPI_MOD_DTMB_QAM64 = 0x5000,           ///< constellation 64-QAM
    KVAPI_MOD_DTMB_CO_MSK = 0xF000,          ///< constellation bits
    KVAPI_MOD_DTMB_PN420 = 0x10000,          ///< frame header PN420
    KVAPI_MOD_DTMB_PN595 = 0x20000,          ///< frame header PN595
    KVAPI_MOD_DTMB_PN945 = 0x30000,          ///< frame header PN945
    KVAPI_MOD_DTMB_FRM_MSK = 0xF0000,        ///< frame-header bits
    KVAPI_MOD_DTMB_IL_240 = 0x100000,        ///< time interleaver M = 240
    KVAPI_MOD_DTMB_IL_720 = 0x200000,        ///< time interleaver M = 720
    KVAPI_MOD_DTMB_IL_NONE = 0x300000,       ///< no time interleaver
    KVAPI_MOD_DTMB_IL_MSK = 0xF00000,        ///< interleaver bits
    KVAPI_MOD_DTMB_NO_PILOTS = 0x1000000,    ///< single carrier without pilots
    KVAPI_MOD_DTMB_PILOTS = 0x2000000,       ///< single carrier with the dual pilots
    KVAPI_MOD_DTMB_PILOTS_MSK = 0xF000000,   ///< pilot bits (single carrier only)
    KVAPI_MOD_DTMB_PN_FIXED = 0x10000000,    ///< frame-header phase the same in every frame
    KVAPI_MOD_DTMB_PN_VARIABLE = 0x20000000, ///< frame-header phase changes from frame to frame
};
/// The bits of the frame-header phase field (the top nibble).
inline constexpr int32_t KVAPI_MOD_DTMB_PN_MSK = static_cast<int32_t>(0xF0000000u);

// ---------------------------------------------------------------------------------------
// DVB-T2: the bandwidth codes of KvDemodDvbT2Pars, KvDemodDvbT2MiPars and of ParXtra2 of
// the T2-MI type (51), whose ParXtra0 is the T2-MI TS rate in bit/s and ParXtra1 the PIDs.

enum : int32_t {
    KVAPI_MOD_T2_1_7MHZ = 0,                 ///< bandwidth 1.7 MHz
    KVAPI_MOD_T2_5MHZ = 1,                   ///< bandwidth 5 MHz
    KVAPI_MOD_T2_6MHZ = 2,                   ///< bandwidth 6 MHz
    KVAPI_MOD_T2_7MHZ = 3,                   ///< bandwidth 7 MHz
    KVAPI_MOD_T2_8MHZ = 4,                   ///< bandwidth 8 MHz (15 in the T2-MI type is the same)
    KVAPI_MOD_T2_10MHZ = 5,                  ///< bandwidth 10 MHz
    KVAPI_MOD_T2MI_BW_MSK = 0xF,             ///< bandwidth bits of the T2-MI type's ParXtra2
    KVAPI_MOD_T2MI_PID_MSK = 0x1FFF,         ///< ParXtra1: PID of the T2-MI stream (-1 for the word: none)
    KVAPI_MOD_T2MI_PID2_SHIFT = 16,          ///< ParXtra1: position of the second T2-MI PID
    KVAPI_MOD_T2MI_PID2_ENA = 0x20000000,    ///< ParXtra1: the second T2-MI PID is given
    KVAPI_MOD_T2_PROFILE_BASE = 0,           ///< KvDemodDvbT2Pars::m_Profile: T2-base
    KVAPI_MOD_T2_PROFILE_LITE = 1,           ///< KvDemodDvbT2Pars::m_Profile: T2-lite
};

// ---------------------------------------------------------------------------------------
// CMMB and DRM records.

enum : int32_t {
    KVAPI_MOD_CMMB_2MHZ = 0,       ///< KvCmmbPars::m_Bandwidth: 2 MHz
    KVAPI_MOD_CMMB_8MHZ = 1,       ///< KvCmmbPars::m_Bandwidth: 8 MHz
    KVAPI_MOD_DRM_MODE_AM = 0,     ///< KvDrmPars::m_Mode: bandwidth 4500 to 20000 Hz (0: the default)
    KVAPI_MOD_DRM_MODE_PLUS = 1,   ///< KvDrmPars::m_Mode: bandwidth 100000 Hz (0: the default)
};

// ---------------------------------------------------------------------------------------
// The limits KvOutpChannel::GetModLimit and GetModLimitForPars read.

enum : int32_t {
    KVAPI_MODLIMIT_LEVEL_MAX = 1,             ///< highest output level, in 0.1 dBm
    KVAPI_MODLIMIT_LEVEL_RANGE = 2,           ///< range of the output level, in 0.1 dB
    KVAPI_MODLIMIT_LEVEL_STEP = 3,            ///< step of the output level, in 0.1 dB
    KVAPI_MODLIMIT_FREQ_ABS_MAX = 4,          ///< highest frequency the hardware reaches, in MHz
    KVAPI_MODLIMIT_FREQ_ABS_MIN = 5,          ///< lowest frequency the hardware reaches, in MHz
    KVAPI_MODLIMIT_FREQ_MAX = 6,              ///< highest frequency within specification, in MHz
    KVAPI_MODLIMIT_FREQ_MIN = 7,              ///< lowest frequency within specification, in MHz
    KVAPI_MODLIMIT_SAMPRATE_HW_ABS_MAX = 8,   ///< highest sample rate of the hardware, in Hz
    KVAPI_MODLIMIT_SAMPRATE_HW_ABS_MIN = 9,   ///< lowest sample rate of the hardware, in Hz
    KVAPI_MODLIMIT_SAMPRATE_HW_MAX = 11,      ///< highest sample rate within specification, in Hz
    KVAPI_MODLIMIT_SAMPRATE_HW_MIN = 12,      ///< lowest sample rate within specification, in Hz
    KVAPI_MODLIMIT_SAMPRATE_SRC_ABS_MAX = 13, ///< highest sample rate of the source, in Hz
    KVAPI_MODLIMIT_SAMPRATE_SRC_ABS_MIN = 14, ///< lowest sample rate of the source, in Hz
    KVAPI_MODLIMIT_SAMPRATE_SRC_MAX = 15,     ///< highest source sample rate within specification, in Hz
    KVAPI_MODLIMIT_SAMPRATE_SRC_MIN = 16,     ///< lowest source sample rate within specification, in Hz
    KVAPI_MODLIMIT_LEVEL_RANGE_DIGITAL = 21,  ///< range of the digital output level, in 0.1 dB
};

} // namespace Kvapi
