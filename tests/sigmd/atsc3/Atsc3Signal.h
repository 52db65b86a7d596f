// The ATSC 3.0 modulator as a signal source for the receiver tests: whole frames of
// complex float samples at the modulator's output rate, and a channel of frequency
// offset and white noise.
#pragma once

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "Atsc3Record.h"
#include "atsc3/atsc3_mod_params.h"
#include "core/sigmd_format.h"
#include "dsp/fft.h"

namespace atsc3_test {

struct Signal {
    std::vector<sigmd_cf32> out;
    std::vector<sigmd_cf32> out2;  // the second output of a two-output modulator
    int outputs = 1;
    std::vector<std::vector<sigmd_cf32>> cells;  // each symbol's data cells (stage 8)
    std::vector<std::pair<int, std::vector<uint8_t>>> packets;  // baseband packets (stage 1) by PLP
    uint8_t next = 0;

    static void Tap(void* opaque, int code, int id, const void* data, int count, int kind, float, int)
    {
        auto* s = static_cast<Signal*>(opaque);
        if (code == 8 && kind == 2) {
            const auto* c = static_cast<const sigmd_cf32*>(data);
            s->cells.emplace_back(c, c + count);
        } else if ((code == 1 || code == 0) && kind == 0) {
            // Baseband packets by PLP; input packets as read by 1000 + PLP.
            const auto* b = static_cast<const uint8_t*>(data);
            s->packets.emplace_back(code == 0 ? 1000 + id : id, std::vector<uint8_t>(b, b + count));
        }
    }

    static void Write(void* opaque, const void* data, int length, const void*)
    {
        auto* s = static_cast<Signal*>(opaque);
        if (s->outputs == 2) {
            const auto* const* b = static_cast<const sigmd_cf32* const*>(data);
            s->out.insert(s->out.end(), b[0], b[0] + length / 8);
            s->out2.insert(s->out2.end(), b[1], b[1] + length / 8);
            return;
        }
        const auto* f = static_cast<const sigmd_cf32*>(data);
        s->out.insert(s->out.end(), f, f + length / 8);
    }
    const std::vector<std::vector<uint8_t>>* inputs = nullptr;  // packets to send in turn
    size_t input_at = 0;

    static int Read(void* opaque, int, uint8_t* buffer, int capacity, const atsc3_input_time*)
    {
        auto* s = static_cast<Signal*>(opaque);
        if (s->inputs && !s->inputs->empty()) {
            const std::vector<uint8_t>& p = (*s->inputs)[s->input_at++ % s->inputs->size()];
            const int n = static_cast<int>(p.size()) < capacity ? static_cast<int>(p.size()) : capacity;
            std::memcpy(buffer, p.data(), static_cast<size_t>(n));
            if (n > 4)
                buffer[n - 1] = s->next++;  // each packet its own last byte
            return n;
        }
        const int n = capacity < 188 ? capacity : 188;
        for (int i = 0; i < n; ++i)
            buffer[i] = s->next++;
        return n;
    }
};

/// frames frames of the record's signal (its first output), or an empty vector when the
/// modulator refuses the record; cells, when given, receives every symbol's data cells;
/// second, when given, receives the second output of a two-output record.
inline std::vector<sigmd_cf32> Modulate(Record& r, int frames, std::vector<std::vector<sigmd_cf32>>* cells = nullptr,
                                        std::vector<std::pair<int, std::vector<uint8_t>>>* packets = nullptr,
                                        const std::vector<std::vector<uint8_t>>* inputs = nullptr,
                                        std::vector<sigmd_cf32>* second = nullptr)
{
    Signal s;
    s.inputs = inputs;
    s.outputs = r.p.nb_outputs == 2 ? 2 : 1;
    if (cells || packets) {
        r.p.tap = Signal::Tap;
        r.p.tap_opaque = &s;
    }
    r.p.h.output_format = SIGMD_FMT_CF32;
    r.p.h.opaque = &s;
    r.p.h.write_cb = Signal::Write;
    r.p.read_input = Signal::Read;
    r.p.read_input_opaque = &s;
    sigmd_mod_handle* h = sigmd_mod_open(&atsc3_modulator, &r.p);
    if (!h)
        return {};
    for (int i = 0; i < frames; ++i)
        sigmd_mod_write(h, 0, nullptr, 0);
    sigmd_mod_close(h);
    if (cells)
        *cells = std::move(s.cells);
    if (packets)
        *packets = std::move(s.packets);
    if (second)
        *second = std::move(s.out2);
    return std::move(s.out);
}

/// Frequency offset of f cycles per sample and white noise at snr_db below the mean
/// signal power (no noise when snr_db is above 200).
void Channel(std::vector<sigmd_cf32>& x, double f, double snr_db, unsigned seed);

}  // namespace atsc3_test
