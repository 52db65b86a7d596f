// Probes that derive modulation parameters from the input before modulation starts:
// the TS rate of a CMMB multiplex and the robustness mode and bandwidth of a DRM one.
#include <cstdint>

#include "KvModRecords.h"
#include "cmmb/cmmb_mod.h"
#include "core/sigmd_format.h"
#include "drm/drm_enc.h"
#include "mod/sigmd_mod.h"

namespace Kvapi {

KVAPI_RESULT CmmbMeasureTsRate(KvCmmbPars* rec, const uint8_t data[], int32_t len)
{
    if (rec == nullptr || (data == nullptr && len > 0))
        return KVAPI_E_INVALID_ARG;
    // Also catches a zero or negative length, and guarantees that the bytes at 0 and 188 exist
    // before they are read.
    if (len < 3000000)
        return KVAPI_E_INSUF_LOAD;
    if (data[0] != 0x47 || data[188] != 0x47)
        return KVAPI_E_INVALID_TSTYPE;
    frac64 frame{0, 1};
    if (cmmb_find_frame_length(&frame, SIGMD_FMT_TS188, data, len) != 0 || frame.den <= 0)
        return KVAPI_E_INVALID_TSTYPE;
    // Turns the measured length from bytes into bits and drops any fraction: 1000000/1 gives
    // 8000000. The record is written only here, so a failed probe leaves it unchanged.
    rec->m_TsRate = static_cast<int32_t>(frame.num * 8 / frame.den);
    return KVAPI_OK;
}

namespace {

// The probe needs only what the modulator learns from its input, so the samples it produces are
// dropped.
void DrmProbeDiscard(void*, const void*, int, const void*) {}

// Closes the modulator on each of the early returns of DrmParseMdi.
struct DrmProbeHandle
{
    sigmd_mod_handle* h;
    ~DrmProbeHandle() { sigmd_mod_close(h); }
};

// Big-endian length in bytes 2 to 5; the caller makes sure that at least 11 bytes are left.
uint32_t DrmAfLength(const uint8_t* p)
{
    return static_cast<uint32_t>(p[2]) << 24 | static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 8 |
           p[5];
}

} // namespace

// KVAPI_OK means only that the probe ran; callers must look at m_Found to learn whether parameters
// were recognised.
KVAPI_RESULT DrmParseMdi(const uint8_t data[], int32_t len, DrmMdiInfo* out)
{
    if (out == nullptr || (data == nullptr && len > 0))
        return KVAPI_E_INVALID_ARG;
    out->m_Found = false;
    drm_mod_params p{};
    sigmd_mod_default_params(&drm_modulator, &p);
    p.h.write_cb = DrmProbeDiscard;
    p.oversampling = 4;
    DrmProbeHandle mod{sigmd_mod_open(&drm_modulator, &p)};
    if (mod.h == nullptr)
        return KVAPI_E_INVALID_STREAM;

    // Every packet takes L + 12 bytes; the sums are 64-bit so that no length wraps.
    int64_t at = 0;
    int written = 0;
    while (len - at > 10 && written >= 0) {
        const uint8_t* pkt = data + at;
        const int64_t remaining = len - at;
        const uint32_t payload = DrmAfLength(pkt);
        // Passes on only complete packets of this type. A payload of 100 takes 10 header bytes,
        // 100 of payload and 2 of CRC, so 112 must remain. The test also keeps the length within
        // int for the cast below.
        if (pkt[0] == 'A' && pkt[1] == 'F' && pkt[9] == 'T' && static_cast<int64_t>(payload) + 11 < remaining)
            written = sigmd_mod_write(mod.h, 0, pkt + 10, static_cast<int>(payload));
        // Packets that were not passed on are stepped over by their length field too.
        at += static_cast<int64_t>(payload) + 12;
    }
    if (written < 0)
        return KVAPI_OK;

    drm_info info{};
    if (drm_mod_get_info(mod.h, &info) < 0 || !info.valid)
        return KVAPI_OK;
    out->m_Found = true;
    if (info.robustness_mode > 4)
        return KVAPI_E_INVALID_STREAM;
    out->m_Robustness = out->m_Robustness2 = info.robustness_mode;
    out->m_Info4 = info.msc_mode;
    out->m_Info5 = info.sdc_mode;
    // Mode 4 has one fixed bandwidth of 100 kHz, so the occupancy index is not consulted. For
    // modes 0 to 3 it selects from the table, index 3 giving 10000 Hz.
    if (info.robustness_mode == 4) {
        out->m_Bandwidth = 100000;
        return KVAPI_OK;
    }
    static constexpr int32_t kDrmOccupancyHz[6] = {4500, 5000, 9000, 10000, 18000, 20000};
    if (info.spectrum_occupancy > 5)
        return KVAPI_E_INVALID_STREAM;
    out->m_Bandwidth = kDrmOccupancyHz[info.spectrum_occupancy];
    return KVAPI_OK;
}

} // namespace Kvapi
