// The stages of the DVB-T2 modulator class, one source each: the frame schedule with
// its cell allocation and the output loops (dvbt2_enc_frame.cpp), the PLP input paths
// into baseband frames (dvbt2_enc_plp.cpp), the T2-MI output (dvbt2_enc_t2mi_out.cpp)
// and input (dvbt2_enc_t2mi_in.cpp), and the instance, its components and the class
// slots (dvbt2_enc_mod.cpp).
#pragma once

#include <cstdint>

#include "dvbt2/dvbt2_enc_state.h"

namespace t2_enc {

inline constexpr int kDvbt2EncModPlpBits[5] = {1, 2, 4, 6, 8};

inline int64_t pmod(int64_t a, int64_t m)
{
    return ((a % m) + m) % m;
}

inline bool carried(const t2_enc_plp* p, int frame)
{
    return pmod(frame - p->p.first_frame_idx, p->p.frame_interval) == 0;
}

// Position of a frame inside the PLP's interleaving frame.
inline int if_phase(const t2_enc_plp* p, int frame)
{
    return static_cast<int>(pmod((frame - p->p.first_frame_idx) / p->p.frame_interval, p->p_i));
}

inline bool t2mi_out(const t2_enc_component* c)
{
    return c->inst->t2mi_output != 0;
}

inline void event(const t2_enc_component* c, int code, const uint8_t* data, int length)
{
    if (c->c.event_cb)
        c->c.event_cb(c->c.event_opaque, code, 0, data, length, 0, 0.0f, 0);
}

// The frame schedule with its cell allocation and the output loops
void set_static_blocks(t2_enc_component* c);
void mark_plps_in_frame(t2_enc_component* c);
int frames_ready(const t2_enc_component* c);
int allocate_plp_cells(t2_enc_component* c);
void pick_component(t2_enc_instance* s, int* index, int64_t* offset, int64_t* span);
void advance_positions(t2_enc_instance* s, int64_t n);
t2_enc_component* next_component(t2_enc_instance* s);
void frame_output(t2_enc_component* c);
void rbm_frame(t2_enc_component* c);
void release_slot(t2_enc_plp* p);
int output_step(t2_enc_instance* s);
void direct_next_frame(t2_enc_component* c);
void direct_output_loop(t2_enc_instance* s);

// The PLP input paths into baseband frames
int plp_begin_slot(t2_enc_plp* p);
void plp_next_slot(t2_enc_plp* p, bool preroll);
int plp_store_bbframe(t2_enc_plp* p, const uint8_t* frame);
void plp_frame_ready(void* opaque, const uint8_t* frame, int length);
void plp_period(void* opaque);
int plp_ts_packet(void* opaque, int value, const uint8_t* packet);
void tto_issy(void* opaque, uint8_t* out, int length, uint32_t iscr, int64_t fraction, int64_t d);
int gse_read(void* opaque, uint8_t* buffer, int capacity);
void build_in_band(t2_enc_plp* p, uint8_t* buf, int64_t tto, uint32_t iscr);
void plp_modulate_bbframe(t2_enc_plp* p, const uint8_t* frame, bool first);

// The T2-MI output
void t2mi_l1_current(t2_enc_component* c);
int t2mi_output_step(t2_enc_component* c);
int t2mi_output_loop(t2_enc_instance* s);

// The T2-MI input
void in_event(void* opaque, int code, const void* data);
void in_clear(t2_enc_component* c);
void in_packet(void* opaque, const uint8_t* packet, int length);

// The instance, its components and the class slots
void component_release(t2_enc_component* c);
int component_setup(t2_enc_component* c, const dvbt2_component_params& cp);

}  // namespace t2_enc
