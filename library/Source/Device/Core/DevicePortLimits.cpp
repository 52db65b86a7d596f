/*
 * Answers queries for a port's frequency and sample-rate limits, where an integer id picks the
 * limit. Some ids map straight to a named HAL property; the other queries are handed to
 * GetModPortLimitHal or GetModPortLimit. The variants that take modulation parameters call through
 * a reader table held in one atomic pointer shared by all devices, so InstallModParsLimitReaders
 * has to run before them. Until then they answer KVAPI_E_NOT_IMPLEMENTED.
 */
#include "Device/Core/DevicePortLimits.h"

#include <atomic>

#include "Device/Core/Device.h"
#include "Device/Core/ModPropertyTable.h"
#include "Device/Hal/IKvHal.h"

namespace Kvapi {

KVAPI_RESULT GetPortFreqAttribute(IKvHal* hal, int port, int id, int* value)
{
    static const char* const kNames[] = {"MOD_FREQ_ABSMAX", "MOD_FREQ_ABSMIN", "MOD_FREQ_MAX",
                                         "MOD_FREQ_MIN"};
    // The range check also guards the table index: id 4 reads entry 0, MOD_FREQ_ABSMAX, and id 7
    // reads entry 3, MOD_FREQ_MIN.
    if (id < 4 || id > 7)
        return KVAPI_E_NOT_SUPPORTED;
    int64_t v = 0;
    const KVAPI_RESULT r =
        hal->GetPropertyValue(kNames[id - 4], KvHalPropKey{port, -1, -1, 0, 0, -1}, PROP_INT, &v);
    if (KvapiSucceeded(r))
        *value = int(v);
    return r;
}

// A modulator port of a HAL: its limits through the HAL's properties.
KVAPI_RESULT GetModSampleRateLimits(IKvHal* hal, int port, const KvCaps& caps, int id, int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // The caller's value seeds v, and v is written back whatever the result, so *value must be
    // initialised before the call.
    int32_t v = *value;
    const KVAPI_RESULT r = GetModPortLimitHal(hal, caps, port, id, v);
    *value = v;
    return r;
}

// A modulator port without a HAL: its limits from the built-in property table.
KVAPI_RESULT GetModFreqLevelLimits(Device* device, int port, const KvCaps& caps, int id, int* value)
{
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t v = *value;
    const KVAPI_RESULT r = GetModPortLimit(device, caps, port, id, v);
    *value = v;
    return r;
}

// A phase-noise port: its sample-rate limits through the HAL's plain property names.
KVAPI_RESULT GetPhaseNoiseSampleRateLimits(IKvHal* hal, int port, int id, int* value)
{
    static const struct
    {
        int id;
        const char* name;
    } kPhaseNoiseRateNames[] = {{8, "MOD_SAMPRATE_HW_ABSMAX"},  {9, "MOD_SAMPRATE_HW_ABSMIN"},
                                {11, "MOD_SAMPRATE_HW_MAX"},    {12, "MOD_SAMPRATE_HW_MIN"},
                                {13, "MOD_SAMPRATE_SRC_ABSMAX"}, {14, "MOD_SAMPRATE_SRC_ABSMIN"},
                                {15, "MOD_SAMPRATE_SRC_MAX"},   {16, "MOD_SAMPRATE_SRC_MIN"}};
    if (value == nullptr)
        return KVAPI_E_INVALID_ARG;
    // Id 10 has no entry, so like any other unlisted id it ends in KVAPI_E_NOT_SUPPORTED.
    for (const auto& n : kPhaseNoiseRateNames) {
        if (n.id != id)
            continue;
        if (hal == nullptr)
            return KVAPI_E_NOT_SUPPORTED;
        int64_t v = 0;
        const KVAPI_RESULT r =
            hal->GetPropertyValue(n.name, KvHalPropKey{port, -1, -1, 0, 0, -1}, PROP_INT, &v);
        // Keeps the low 32 bits of the 64-bit answer; on failure the caller's value stays as it
        // was.
        if (KvapiSucceeded(r))
            *value = int32_t(uint32_t(uint64_t(v)));
        return r;
    }
    return KVAPI_E_NOT_SUPPORTED;
}

namespace {

std::atomic<const ModParsLimitReaders*> g_ModParsLimitReaders{nullptr};

} // namespace

void InstallModParsLimitReaders(const ModParsLimitReaders* readers)
{
    // The release store pairs with the acquire loads below, so a reader that sees the pointer also
    // sees the table filled in before it. Only the pointer is kept: the table must outlive its
    // use, and null uninstalls it.
    g_ModParsLimitReaders.store(readers, std::memory_order_release);
}

KVAPI_RESULT GetModSampleRateLimitsForPars(Device* device, int port, int id,
                                           const ModParsData* pars, int* value)
{
    const ModParsLimitReaders* readers = g_ModParsLimitReaders.load(std::memory_order_acquire);
    // Tested before the arguments, so a null argument also gives KVAPI_E_NOT_IMPLEMENTED while no
    // table is installed.
    if (readers == nullptr)
        return KVAPI_E_NOT_IMPLEMENTED;
    if (device == nullptr || pars == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t v = *value;
    const KVAPI_RESULT r =
        readers->m_ThroughHal(device->GetHal(), device->GetPortCaps(port), port, id, *pars, v);
    *value = v;
    return r;
}

KVAPI_RESULT GetModFreqLimitsForPars(Device* device, int port, int id, const ModParsData* pars,
                                     int* value)
{
    const ModParsLimitReaders* readers = g_ModParsLimitReaders.load(std::memory_order_acquire);
    if (readers == nullptr)
        return KVAPI_E_NOT_IMPLEMENTED;
    if (device == nullptr || pars == nullptr || value == nullptr)
        return KVAPI_E_INVALID_ARG;
    int32_t v = *value;
    // This reader gets the device itself, where the sample-rate variant passes on the device's
    // HAL.
    const KVAPI_RESULT r =
        readers->m_FromTable(device, device->GetPortCaps(port), port, id, *pars, v);
    *value = v;
    return r;
}

} // namespace Kvapi
