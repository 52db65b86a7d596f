// Table properties of a 5807 modulator port, access to its DAC's SPI master by name and the
// port check made before a control is built.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Device/Core/Device.h"
#include "Device/Dac/IqModChannel.h"
#include "Device/Dac/IqModSteps.h"
#include "Proxy/Af/KvAf.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Proxy/Board/KvProxySPIM.h"

namespace Kvapi {

namespace {

constexpr size_t kIqModMaxTableName = 49;
constexpr int kIqModAfDmaId = 7;
constexpr KVAPI_RESULT kIqModUnknownResource = KVAPI_RESULT(0xFFFFFFFFu);

} // namespace

KVAPI_RESULT IqModChannel::GetTable(int port, int, const char* name, KvTableEntry*& table,
                                    int& capacity, int& count)
{
    return GetTableOf(m_Device, port, name, table, capacity, count);
}

KVAPI_RESULT IqModChannel::GetTableOf(Device* device, int portIndex, const char* name,
                                      KvTableEntry*& table, int& capacity, int& count)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    // A name the property command refuses reports no size to grow to: answer before the
    // caller's array is touched.
    if (std::strlen(name) > kIqModMaxTableName)
        return KVAPI_E_BUF_TOO_SMALL;
    KvProxyCORE_PROPS* props =
        device != nullptr && device->GetCoreProxy() != nullptr ? device->GetCoreProxy()->GetProps() : nullptr;
    if (props == nullptr)
        return KVAPI_E_DEV_DRIVER;
    const IqModTableReader read = [&](int cap, std::vector<KvTableEntry>& entries, int& reported) {
        return props->GetTableProperty(name, portIndex, KvPropertyQualifiers{}, cap, &entries, &reported);
    };
    return ReadTable(read, table, capacity, count);
}

KVAPI_RESULT IqModChannel::ReadTable(const IqModTableReader& read, KvTableEntry*& table, int& capacity,
                                     int& count)
{
    if (table == nullptr)
        capacity = 1;
    std::vector<KvTableEntry> entries;
    int reported = 0;
    KVAPI_RESULT r = read(capacity, entries, reported);
    if (r == KVAPI_E_BUF_TOO_SMALL) {
        if (reported < 0)
            return KVAPI_E_DEV_DRIVER;
        // The caller handed the array over; it is replaced by one of the reported size.
        std::unique_ptr<KvTableEntry[]> old(table);
        table = nullptr;
        capacity = reported;
        entries.clear();
        r = read(capacity, entries, reported);
    }
    if (r != KVAPI_OK)
        return r;
    // A reply that disagrees with itself or with the room asked for is not copied.
    if (reported < 0 || size_t(reported) != entries.size() || reported > capacity)
        return KVAPI_E_DEV_DRIVER;
    count = reported;
    if (table == nullptr) {
        auto fresh = std::make_unique<KvTableEntry[]>(size_t(count));
        table = fresh.release();  // owned by the caller from here
        capacity = count;
    }
    std::copy(entries.begin(), entries.end(), table);
    return KVAPI_OK;
}

KVAPI_RESULT IqModChannel::DacExclusiveAccess(const char* name, bool acquire)
{
    if (name == nullptr)
        return KVAPI_E_INVALID_ARG;
    if (std::strcmp(name, "DAC_CTRL") != 0)
        return kIqModUnknownResource;
    if (m_DacSpi == nullptr)
        return KVAPI_E_NOT_INITIALIZED;
    const KVAPI_RESULT r = m_DacSpi->ExclusiveAccess(acquire ? 1 : 2);
    // A refused acquisition is reported; a release answers OK whatever the driver said.
    return acquire && IqModDetail::Failed(r) ? r : KVAPI_OK;
}

KVAPI_RESULT IqModChannel::IsSupportedOnPort(Device* device, int portIndex)
{
    if (device == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvAf dma;
    IQMOD_STEP(dma.InitUnnamed(kIqModAfDmaId, device->GetCoreProxy(), portIndex));
    IQMOD_STEP(dma.ExclusiveAccess(3));
    return KVAPI_OK;
}

} // namespace Kvapi
