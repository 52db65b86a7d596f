// The codes the DVB-S2 modulator, its mux and its receiver take and report. A MODCOD
// number (0..132, dvbs2_tables.h) names a frame type everywhere: DVB-S2 MODCOD x 2 +
// short-frame flag for 2..57, then the DVB-S2X and VL-SNR rows.
#pragma once

#include <cstdint>

/// Landmarks of the MODCOD numbering.
enum dvbs2_modcod_number : int32_t {
    DVBS2_MODCOD_DUMMY = 0,          ///< dummy frame: no data, refused as a data MODCOD
    DVBS2_MODCOD_S2_FIRST = 2,       ///< QPSK 1/4, 64800 bits; the DVB-S2 rows run to 57
    DVBS2_MODCOD_QPSK_2_5 = 6,       ///< QPSK 2/5, 64800 bits: the modulator's default
    DVBS2_MODCOD_S2X_FIRST = 58,     ///< the DVB-S2X rows run to 116
    DVBS2_MODCOD_VLSNR_FIRST = 117,  ///< the VL-SNR rows run to 128
    DVBS2_MODCOD_VLSNR_DUMMY = 129,  ///< VL-SNR dummy frame: refused as a data MODCOD
    DVBS2_MODCOD_LAST = 132,
};

/// Roll-off of the shaping, as the baseband header signals it.
enum dvbs2_rolloff : int32_t {
    DVBS2_ROLLOFF_35 = 0,  ///< 0.35
    DVBS2_ROLLOFF_25 = 1,  ///< 0.25
    DVBS2_ROLLOFF_20 = 2,  ///< 0.20
    DVBS2_ROLLOFF_15 = 3,  ///< 0.15
    DVBS2_ROLLOFF_10 = 4,  ///< 0.10
    DVBS2_ROLLOFF_05 = 5,  ///< 0.05
};

/// What the modulator's input stream 0 carries.
enum dvbs2_input_mode : int32_t {
    DVBS2_INPUT_TS = 0,         ///< transport packets (input format 8 or 9), every frame of modcod
    DVBS2_INPUT_FRAMED2 = 1,    ///< framed baseband frames with a 2-byte prefix (sync, MODCOD byte)
    DVBS2_INPUT_FRAMED4 = 2,    ///< framed baseband frames with a 4-byte prefix and frame counter (the mux's output)
    DVBS2_INPUT_GSE = 3,        ///< GSE records pulled through data_cb; no input stream
};

/// GSE label of the modulator's GSE input.
enum dvbs2_gse_label : int32_t {
    DVBS2_GSE_LABEL_6 = 0,  ///< 6-byte label
    DVBS2_GSE_LABEL_3 = 1,  ///< 3-byte label
    DVBS2_GSE_LABEL_NONE = 2,
};

/// What the receiver delivers on output 0.
enum dvbs2_output_mode : int32_t {
    DVBS2_OUTPUT_TS = 0,   ///< transport packets
    DVBS2_OUTPUT_RAW = 2,  ///< raw baseband-frame records (see dvbs2_dec.h)
};
