// ETI frames from a received DAB ensemble: the sub-channel organisation and the CIF
// counter come from the FIC; decoders for the announced sub-channels are created and
// removed through the demodulator's callbacks, and each decoded CIF becomes one
// 6144-byte frame.
#pragma once

#include <cstdint>

#include "core/owned.h"

typedef void (*eti_frame_cb)(void* instance, const uint8_t* frame, int length);
/// Creates a decoder for a sub-channel: (instance, SubChId, start, long form, level,
/// bit rate, option); returns it, or null. *bytes_out gets its bytes per CIF.
typedef void* (*eti_subch_open_cb)(void* instance, int id, int start, int long_form, int level, int bit_rate,
                                   int option, int* bytes_out);
typedef void (*eti_subch_remove_cb)(void* instance, void* decoder);

struct eti_slot {
    eti_slot* next;
    int32_t active;
    void* decoder;
    int32_t id;
    int32_t start;
    int32_t long_form;
    int32_t stl;
    sigmd::COwned<uint8_t[], &sigmd_free> data;
    int32_t present;
    int32_t level;
    int32_t table_switch;
    int32_t table_index;
    int32_t option;
    int32_t size;
    int32_t timeout;
};

struct eti_builder {
    void* instance;
    eti_frame_cb frame_cb;
    eti_subch_open_cb open_cb;
    eti_subch_remove_cb remove_cb;
    uint8_t fibs[12 * 32];
    uint8_t frame[6144];
    int32_t mid;
    int32_t fibs_per_cif;
    int32_t cifs_per_frame;
    int32_t fsync;
    int32_t fct;
    int32_t fp;
    int32_t cif;
    eti_slot* active;
    eti_slot slots[64];
};

eti_builder* eti_builder_init(void* instance, eti_frame_cb frame_cb, eti_subch_open_cb open_cb,
                              eti_subch_remove_cb remove_cb);
/// Frees the builder and its buffers; the decoders stay with the demodulator.
void eti_builder_end(eti_builder* b);
/// Start of a transmission frame's FIC of mode 1..4; ages the slots.
void eti_builder_new_frame(eti_builder* b, int mode);
/// FIB number index (0..11) of the frame, parsed when its CRC is correct.
void eti_builder_fib(eti_builder* b, int index, const uint8_t* fib, int crc_ok);
/// A sub-channel's decoded bytes of the current CIF (length as its decoder gives).
void eti_builder_subch_data(eti_builder* b, int id, const uint8_t* data, int length);
/// Assembles and delivers the frame of the current CIF.
void eti_builder_emit(eti_builder* b);
