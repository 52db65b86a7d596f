// Modulator classes for the tests: they stand in for the standards' classes and
// pass what is written straight to their output, in their native format.
#pragma once

#include <cstring>
#include <vector>

#include "core/owned.h"
#include "mod/sigmd_mod.h"

namespace modtest {

struct Params {
    sigmd_mod_header h;
    frac64 rate;       // native sample rate, and symbol rate of the symbol class
    int32_t outputs;   // output signals
    int32_t status;    // a negative value is returned by the rate slots
    int32_t fail_open;
    ofdm_params geometry;
    shaping shape;
    frac64 per_unit;   // native samples per input unit
};

struct Instance {
    void* opaque;
    sigmd_mod_write_cb write_cb;
    int outputs;
};

inline const Params* P(const void* p)
{
    return static_cast<const Params*>(p);
}

inline void Defaults(void* p)
{
    auto* t = static_cast<Params*>(p);
    t->h.input_format = SIGMD_FMT_BYTES;
    t->h.output_format = SIGMD_FMT_CF32;
    t->h.level = 1.0f;
    t->rate = {64000000, 7};
    t->outputs = 1;
    t->geometry = {8192, 256, 0.83f};
    t->shape = {1, 0.15f, 1.0f};
    t->per_unit = {1, 1};
}

inline void* Open(const void* p)
{
    if (P(p)->fail_open)
        return nullptr;
    auto* s = new Instance{P(p)->h.opaque, P(p)->h.write_cb, P(p)->outputs};
    return s;
}

inline int Write(void* instance, int, const void* data, int length)
{
    auto* s = static_cast<Instance*>(instance);
    if (s->outputs == 1) {
        s->write_cb(s->opaque, data, length, nullptr);
    } else {
        std::vector<const void*> items(s->outputs, data);
        s->write_cb(s->opaque, items.data(), length, nullptr);
    }
    return length;
}

inline void Close(void* instance)
{
    delete static_cast<Instance*>(instance);
}

inline int Rate(frac64* out, const void* p)
{
    if (P(p)->status < 0)
        return P(p)->status;
    *out = P(p)->rate;
    return 0;
}

inline int StreamRate(frac64* out, int, const void* p)
{
    *out = P(p)->per_unit;
    return 0;
}

inline int Outputs(const void* p)
{
    return P(p)->outputs;
}

inline void Geometry(const void* p, ofdm_params* out)
{
    *out = P(p)->geometry;
}

inline void Shape(shaping* out, const void* p)
{
    *out = P(p)->shape;
}

/// Complex float samples at its sample rate, with OFDM geometry.
inline const sigmd_mod_class kSampleClass = {
    sizeof(Params), {SIGMD_FMT_BYTES}, {SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    Defaults,       Open,              Write,
    Close,          Rate,              StreamRate,
    nullptr,        nullptr,           Outputs,
    Geometry,       nullptr,           nullptr,
    nullptr,
};

/// Constellation symbols (format 3) at its rate, asking for root-raised-cosine shaping.
inline const sigmd_mod_class kSymbolClass = {
    sizeof(Params), {SIGMD_FMT_BYTES}, {SIGMD_FMT_SYMBOL, SIGMD_FMT_CF32, SIGMD_FMT_CS16},
    Defaults,       Open,              Write,
    Close,          Rate,              StreamRate,
    nullptr,        nullptr,           nullptr,
    nullptr,        nullptr,           Rate,
    Shape,
};

/// Collects what reaches write_cb.
struct Sink {
    std::vector<uint8_t> bytes;
    int calls = 0;

    static void Collect(void* opaque, const void* data, int length, const void*)
    {
        auto* s = static_cast<Sink*>(opaque);
        auto* p = static_cast<const uint8_t*>(data);
        s->bytes.insert(s->bytes.end(), p, p + length);
        ++s->calls;
    }

    template <class T>
    std::vector<T> As() const
    {
        std::vector<T> v(bytes.size() / sizeof(T));
        std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
        return v;
    }
};

inline Params MakeParams(const sigmd_mod_class& cls, Sink* sink)
{
    Params p;
    sigmd_mod_default_params(&cls, &p);
    p.h.opaque = sink;
    p.h.write_cb = Sink::Collect;
    return p;
}

using Handle = sigmd::COwned<sigmd_mod_handle, &sigmd_mod_close>;

}  // namespace modtest
