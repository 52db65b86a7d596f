/*
 * Lists the device nodes and wraps one KvaNovaUart, whose own thread does the serial work. An
 * attach creates that object if needed and opens a node; the getters and setters then work on
 * values stored in it, not on the device itself. A getter therefore returns the last value parsed,
 * and a setter only leaves a request for the thread to send.
 */
#include "KvKvaNovaDevice.h"

#include <memory>
#include <vector>

#include "Device/KvaNova/KvaNovaUart.h"
#include "Xp/Driver/IXpDriver.h"
#include "Xp/Xp.h"

namespace Kvapi {

// count covers nodes beyond the table too: with three nodes and maxEntries 1, one entry is
// written, count becomes 3 and the result is KVAPI_E_BUF_TOO_SMALL.
KVAPI_RESULT KvKvaNovaDevice::Scan(int maxEntries, int* count, KvaNovaDeviceEntry* entries)
{
    if (count == nullptr || maxEntries < 0)
        return KVAPI_E_INVALID_ARG;
    *count = 0;
    std::unique_ptr<IXpDriver> driver(Xp::Instance().CreateDriver(KvaNovaUart::NodePrefix));
    if (driver == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    for (int i = 0; i < MaxNodeCount; i++) {
        std::string path;
        const KVAPI_RESULT r = driver->OpenByIndex(i, true, 0, 0, &path);
        // A node that refuses permission does exist, so it is still counted and listed.
        if (r != KVAPI_OK && r != KVAPI_E_NO_PERMISSION)
            continue;
        if (*count < maxEntries && entries != nullptr)
            entries[*count] = KvaNovaDeviceEntry{-1, path.empty() ? KvaNovaUart::NodePrefix +
                                                                        std::to_string(i)
                                                                  : path};
        ++*count;
        driver->Close();
    }
    if (*count == 0)
        return KVAPI_E_NO_DEVICE;
    return *count > maxEntries ? KVAPI_E_BUF_TOO_SMALL : KVAPI_OK;
}

KvKvaNovaDevice::KvKvaNovaDevice() = default;

KvKvaNovaDevice::~KvKvaNovaDevice()
{
    if (IsAttached())
        Detach();
    delete m_Uart;
}

KVAPI_RESULT KvKvaNovaDevice::AttachById(int64_t id)
{
    if (IsAttached())
        return KVAPI_E_ATTACHED;
    // Scan tries no more than MaxNodeCount nodes, so a table of this size cannot be too small.
    std::vector<KvaNovaDeviceEntry> entries(MaxNodeCount);
    int count = 0;
    const KVAPI_RESULT r = Scan(MaxNodeCount, &count, entries.data());
    if (r == KVAPI_E_NO_DEVICE)
        return r;
    for (int i = 0; i < count && i < MaxNodeCount; i++)
        if (entries[size_t(i)].m_Id == id)
            return Attach(entries[size_t(i)]);
    return KVAPI_E_NOT_FOUND;
}

KVAPI_RESULT KvKvaNovaDevice::Attach(const KvaNovaDeviceEntry& entry)
{
    // The object outlives a detach and is reused by the next attach; the destructor deletes it.
    if (m_Uart == nullptr)
        m_Uart = new KvaNovaUart;
    if (m_Uart->IsAttached())
        return KVAPI_E_ATTACHED;
    return m_Uart->Attach(entry);
}

KVAPI_RESULT KvKvaNovaDevice::Detach()
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    return m_Uart->Detach() == KVAPI_OK ? KVAPI_OK : KVAPI_E_INTERNAL;
}

bool KvKvaNovaDevice::IsAttached() const
{
    return m_Uart != nullptr && m_Uart->IsAttached();
}

namespace {

// uart may be null as long as attached is false, because it is used only after that check. Until a
// status line has been parsed, the value returned is -1.
KVAPI_RESULT GetValue(const KvaNovaUart* uart, bool attached, KvaNovaUart::Value v, int* out)
{
    if (!attached)
        return KVAPI_E_NOT_ATTACHED;
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    *out = uart->Get(v);
    return KVAPI_OK;
}

} // namespace

KVAPI_RESULT KvKvaNovaDevice::GetAgc(int* agc)
{
    return GetValue(m_Uart, IsAttached(), KvaNovaUart::AGC, agc);
}

KVAPI_RESULT KvKvaNovaDevice::GetTemperature(int* temperature)
{
    return GetValue(m_Uart, IsAttached(), KvaNovaUart::TEMP, temperature);
}

KVAPI_RESULT KvKvaNovaDevice::GetTempDetail(int* detail)
{
    return GetValue(m_Uart, IsAttached(), KvaNovaUart::TEMP_DETAIL, detail);
}

KVAPI_RESULT KvKvaNovaDevice::GetId(int64_t* id)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    if (id == nullptr)
        return KVAPI_E_INVALID_ARG;
    *id = m_Uart->Id();
    return KVAPI_OK;
}

KVAPI_RESULT KvKvaNovaDevice::SetAttnFreq(int value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    // KVAPI_OK means stored, not sent. The worker sends a value that differs from the last one
    // sent, so -1 right after an attach sends nothing.
    m_Uart->Set(KvaNovaUart::FREQ_REQUESTED, value);
    return KVAPI_OK;
}

KVAPI_RESULT KvKvaNovaDevice::SetAttnOutput(int value)
{
    if (!IsAttached())
        return KVAPI_E_NOT_ATTACHED;
    m_Uart->Set(KvaNovaUart::OUTPUT_REQUESTED, value);
    return KVAPI_OK;
}

} // namespace Kvapi
