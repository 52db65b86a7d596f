/*
 * Answers port-limit queries for given modulation settings, either through a HAL or through a
 * device's property table. Both readers check the settings first and treat the level maximum
 * specially: ModLevelLimitForPars adds a modulation-dependent offset to a base level, and each
 * reader supplies its own way of fetching the base level and the generator property. Other limits
 * go to the plain port query. The two readers reach their callers through a table of function
 * pointers that is installed once.
 */
#include "Modulation/ModPortLimits.h"

#include "Device/Core/Device.h"
#include "Device/Core/DevicePortLimits.h"
#include "Device/Core/ModPropertyTable.h"
#include "Device/Dac/IqModChannel.h"
#include "Device/Hal/IKvHal.h"
#include "Modulation/ModLevelOffset.h"

namespace Kvapi {

namespace {

constexpr int kModLimitLevelMax = 1;

// The level maximum plus the backoff of the settings on the generator design; read is
// (name) -> (result, value).
template <class ReadLevelMax, class Read>
KVAPI_RESULT ModLevelLimitForPars(const ModParsData& settings, int32_t& value, ReadLevelMax readLevelMax,
                                  Read read)
{
    if (const KVAPI_RESULT r = settings.CheckValidity(); r != KVAPI_OK)
        return r;
    const ModPars pars(settings);
    int64_t levelMax = 0;
    if (const KVAPI_RESULT r = readLevelMax(levelMax); r != KVAPI_OK)
        return r;
    // Selects the generator design the offset is computed for; without it no limit is given and
    // value stays unchanged.
    int64_t generator = 0;
    if (const KVAPI_RESULT r = read("MOD_HW_SYM_SAMP_GEN", generator); r != KVAPI_OK)
        return r;
    // An offset of -30 on a maximum of 0 gives -30.
    value = int32_t(ModLevelOffset(pars.m_Data, int(generator)) + levelMax);
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT GetModPortLimitHalForPars(IKvHal* hal, const KvCaps& caps, int portIndex, int id,
                                       const ModParsData& settings, int32_t& value)
{
    if (hal == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (id != kModLimitLevelMax) {
        // The settings do not influence these limits, yet invalid ones still fail the query.
        if (const KVAPI_RESULT r = settings.CheckValidity(); r != KVAPI_OK)
            return r;
        return GetModPortLimitHal(hal, caps, portIndex, id, value);
    }
    auto read = [&](const char* name, int64_t& v) {
        return hal->GetPropertyValue(name, KvHalPropKey{portIndex, -1, -1, 0, 0, -1}, PROP_INT, &v);
    };
    return ModLevelLimitForPars(settings, value, [&](int64_t& v) { return read("MOD_LEVEL_MAX", v); }, read);
}

KVAPI_RESULT GetModPortLimitForPars(const Device* device, const KvCaps& caps, int portIndex, int id,
                                    const ModParsData& settings, int32_t& value)
{
    if (id != kModLimitLevelMax) {
        if (const KVAPI_RESULT r = settings.CheckValidity(); r != KVAPI_OK)
            return r;
        return GetModPortLimit(device, caps, portIndex, id, value);
    }
    auto read = [&](const char* name, int64_t& v) {
        return GetModPropertyValue(device, name, portIndex, -1, -1, 0, 0, -1, v);
    };
    auto levelMax = [&](int64_t& v) {
        // A null device also takes the property path, which keeps TypeNumber from being called on
        // it.
        if (device == nullptr || device->TypeNumber() != 5807)
            return read("MOD_LEVEL_MAX", v);
        // The look-up takes the frequency in MHz: 1300000000 Hz becomes 1300.0.
        const int level = IqModLevelMax(device, portIndex, settings.m_RfFreqHz / 1000000.0, 0);
        // Level and result code share one return value: up to 4095 it is a level, from 4096 on it
        // is a failure code.
        if (level > 4095)
            return KVAPI_RESULT(level);  // the look-up's failure
        v = level;
        return KVAPI_OK;
    };
    return ModLevelLimitForPars(settings, value, levelMax, read);
}

void InstallModParsLimitReadersOnce()
{
    // The table has static storage, so the pointer handed over below stays valid after this
    // function returns.
    static const ModParsLimitReaders kReaders{&GetModPortLimitHalForPars, &GetModPortLimitForPars};
    // The initialiser of a local static runs once, even with concurrent callers, so repeated calls
    // install nothing again. The comma expression merely gives the call a value to store.
    static const bool kInstalled = (InstallModParsLimitReaders(&kReaders), true);
    (void)kInstalled;
}

} // namespace Kvapi
