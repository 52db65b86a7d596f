/*
 * Answers questions about a whole card, such as versions, the device record and the driver name,
 * and passes asynchronous requests on to the driver. The instance methods reach the card through
 * the inherited m_driver handle and return KVAPI_E_DEV_DRIVER while it is null. Both version
 * queries share QueryVersion, and the version gate compares its result with a minimum from a
 * table. GetDeviceInfo decodes the common part of the reply and leaves the rest to
 * StoreDeviceInfo, reached through the two virtual setters. The static methods open and close a
 * CORE of their own.
 */
#include "Proxy/Core/KvPcieProxyCORE.h"

#include "Proxy/Core/KvPcieDeviceInfo.h"
#include "Proxy/Core/KvFbRequest.h"
#include "Proxy/Core/KvProxy.h"
#include "Xp/Driver/IXpDriver.h"

namespace Kvapi {

namespace {

// The 50 equals GetMaxDeviceCount in the header; keep the two in step.
constexpr DriverDescriptor kDescriptor{KvWire::FbNodePrefix, 50};

// Device-level queries address FB id 0 with no command.
KvFbRequest DeviceRequest()
{
    // Port and command are both -1, and the size is the bare header, so no argument follows it.
    return KvFbRequest(0, -1, -1, KvFbRequest::HeaderSize);
}

} // namespace

const DriverDescriptor* KvPcieProxyCORE::GetDriverDescriptor() const
{
    return &kDescriptor;
}

// The caller owns the returned object; CreateCoreProxy puts it into a unique_ptr at once.
KvProxyCORE* KvPcieProxyCORE::NewInstance() const
{
    return new KvPcieProxyCORE();
}

// The new CORE is built in a local and moved to *out as the last step, so a failure after the
// reset leaves *out empty and destroys the half-built object.
KVAPI_RESULT KvPcieProxyCORE::CreateCoreProxy(std::unique_ptr<KvPcieProxyCORE>* out,
                                              uint8_t flag)
{
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    out->reset();
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    std::unique_ptr<KvProxyCORE> made(NewInstance());
    // NewInstance is virtual and returns the base type. This check makes the static_cast below
    // valid; on a mismatch, made still owns the object and frees it.
    if (dynamic_cast<KvPcieProxyCORE*>(made.get()) == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    std::unique_ptr<KvPcieProxyCORE> core(static_cast<KvPcieProxyCORE*>(made.release()));
    // The clone must be in place before CreateSubProxies, because proxies keep a plain pointer to
    // the driver of their CORE. Any non-zero flag is passed as true.
    core->m_driver.reset(m_driver->Clone(flag != 0));
    if (core->m_driver == nullptr)
        return KVAPI_E_OUT_OF_RESOURCES;
    if (auto r = core->CreateSubProxies(); r != KVAPI_OK)
        return r;
    *out = std::move(core);
    return KVAPI_OK;
}

KVAPI_RESULT KvPcieProxyCORE::QueryVersion(uint32_t code, DriverVersion* out)
{
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    *out = DriverVersion{};
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    KvFbRequest request = DeviceRequest();
    // Four 32-bit words, 4 * 4 = 16 bytes, read below at offsets 0, 4, 8 and 12.
    uint8_t reply[16];
    uint32_t replySize = sizeof reply;
    if (auto r = m_driver->IoCtl(code, request.Data(), request.Size(), reply, &replySize, nullptr);
        r != KVAPI_OK)
        return r;
    out->m_major = KvFbGet<int32_t>(reply, 0);
    out->m_minor = KvFbGet<int32_t>(reply, 4);
    out->m_bugfix = KvFbGet<int32_t>(reply, 8);
    out->m_build = KvFbGet<int32_t>(reply, 12);
    return KVAPI_OK;
}

KVAPI_RESULT KvPcieProxyCORE::GetDriverVersion(DriverVersion* out)
{
    return QueryVersion(DriverVersionCode, out);
}

KVAPI_RESULT KvPcieProxyCORE::GetNwDriverVersion(DriverVersion* out)
{
    return QueryVersion(NwDriverVersionCode, out);
}

// Nothing is written to the record until one of the two requests has succeeded.
KVAPI_RESULT KvPcieProxyCORE::GetDeviceInfo(KvDeviceInfoBase* out)
{
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    // The cast gives null for a null out as well as for another record type, so one check covers
    // both.
    auto* info = dynamic_cast<KvPcieDeviceInfo*>(out);
    if (info == nullptr)
        return KVAPI_E_INVALID_ARG;
    KvDeviceInfoReply reply{};
    uint32_t replySize = KvDeviceInfoReply::Size;
    KvFbRequest request = DeviceRequest();
    bool newerForm = true;
    if (m_driver->IoCtl(DeviceInfoExCode, request.Data(), request.Size(), reply.m_bytes,
                        &replySize, nullptr) != KVAPI_OK) {
        // Any failure of the newer request leads here, whatever its code; the caller sees only the
        // error of the older one.
        newerForm = false;
        KvFbRequest older = DeviceRequest();
        if (auto r = m_driver->IoCtl(DeviceInfoCode, older.Data(), older.Size(), reply.m_bytes,
                                     &replySize, nullptr);
            r != KVAPI_OK)
            return r;
    }
    const uint8_t* b = reply.m_bytes;
    info->m_TypeNumber = KvFbGet<int32_t>(b, 0);
    info->m_SubType = KvFbGet<int32_t>(b, 4);
    info->m_Reserved24 = KvFbGet<int32_t>(b, 8);
    // Bytes 12 to 15 are skipped; the 64-bit serial starts at 16.
    info->m_Serial = KvFbGet<uint64_t>(b, 16);
    info->m_Revision = KvFbGet<int32_t>(b, 24);
    info->m_FirmwareVersion = KvFbGet<int32_t>(b, 28);
    info->m_FirmwareVariant = KvFbGet<int32_t>(b, 32);
    info->m_NewestFirmwareVersion = KvFbGet<int32_t>(b, 36);
    const uint32_t state = KvFbGet<uint32_t>(b, 40);
    // The comparison is unsigned, so a reply word of 0xFFFFFFFF is above 5 and becomes -1, while 3
    // stays 3.
    info->m_FirmwareStatus = state <= 5 ? int32_t(state) : -1;
    // The fields get narrower here: one 16-bit word at 44, single bytes at 46 to 49, then 16-bit
    // ids from 50 to 57.
    info->m_Word48 = KvFbGet<uint16_t>(b, 44);
    info->m_Byte52 = b[46];
    info->m_Byte56 = b[47];
    info->m_Byte60 = b[48];
    info->m_Byte64 = b[49];
    info->m_VendorId = KvFbGet<uint16_t>(b, 50);
    info->m_DeviceId = KvFbGet<uint16_t>(b, 52);
    info->m_SubSystemId = KvFbGet<uint16_t>(b, 54);
    info->m_SubVendorId = KvFbGet<uint16_t>(b, 56);
    // The setters fill the remaining fields, from offset 60 on; newerForm decides whether the last
    // extension word is read.
    return newerForm ? SetDeviceInfoEx(reply, info) : SetDeviceInfo(reply, info);
}

KVAPI_RESULT KvPcieProxyCORE::StoreDeviceInfo(const KvDeviceInfoReply& reply,
                                              KvDeviceInfoBase* info, bool newerForm)
{
    // The setters are public and take the base type, so the record is checked again even though
    // GetDeviceInfo has already done so.
    auto* pcie = dynamic_cast<KvPcieDeviceInfo*>(info);
    if (pcie == nullptr)
        return KVAPI_E_INVALID_ARG;
    pcie->m_PciBus = KvFbGet<int32_t>(reply.m_bytes, 60);
    pcie->m_PciSlot = KvFbGet<int32_t>(reply.m_bytes, 64);
    // Six words at 68, 72 and so on up to 68 + 4 * 5 = 88, which puts the seventh at 92.
    for (int i = 0; i < 6; ++i)
        pcie->m_Ext[i] = KvFbGet<int32_t>(reply.m_bytes, uint32_t(68 + 4 * i));
    // The older form stores 0 so that a reused record does not keep the value of an earlier call.
    pcie->m_Ext[6] = newerForm ? KvFbGet<int32_t>(reply.m_bytes, 92) : 0;
    return KVAPI_OK;
}

KVAPI_RESULT KvPcieProxyCORE::SetDeviceInfo(KvDeviceInfoReply reply, KvDeviceInfoBase* info)
{
    return StoreDeviceInfo(reply, info, false);
}

KVAPI_RESULT KvPcieProxyCORE::SetDeviceInfoEx(KvDeviceInfoReply reply, KvDeviceInfoBase* info)
{
    return StoreDeviceInfo(reply, info, true);
}

KVAPI_RESULT KvPcieProxyCORE::ExclusiveAccess(int command, int portIndex)
{
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (command < 1 || command > 4)
        return KVAPI_E_NOT_SUPPORTED;
    return KvFbExclusiveAccess(m_driver.get(), 0, portIndex, uint32_t(command));
}

KVAPI_RESULT KvPcieProxyCORE::GetDriverName(std::string* out)
{
    if (m_driver == nullptr)
        return KVAPI_E_DEV_DRIVER;
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    return m_driver->GetName(*out);
}

// This and the next three methods hand the caller's request to the driver and return its answer.
// The CORE keeps no list of started requests, so the caller has to track them for cancelling and
// waiting.
KVAPI_RESULT KvPcieProxyCORE::StartAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_driver != nullptr ? m_driver->StartAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvPcieProxyCORE::CancelAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_driver != nullptr ? m_driver->CancelAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvPcieProxyCORE::WaitAsyncIoCtl(IXpAsyncIoCtl* request)
{
    return m_driver != nullptr ? m_driver->WaitAsyncIoCtl(request) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvPcieProxyCORE::WaitAnyAsyncIoCtl(const std::vector<IXpAsyncIoCtl*>& requests,
                                                int* index)
{
    return m_driver != nullptr ? m_driver->WaitAsyncIoCtls(requests, index) : KVAPI_E_DEV_DRIVER;
}

KVAPI_RESULT KvPcieProxyCORE::GetDriverVersionOfDevice(int index, DriverVersion* out)
{
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    *out = DriverVersion{};
    KvPcieProxyCORE core;
    if (auto r = core.Open(index, true); r != KVAPI_OK)
        return r;
    // The result is held so that Close also runs after a failed query.
    const KVAPI_RESULT r = core.GetDriverVersion(out);
    core.Close();
    return r;
}

KVAPI_RESULT KvPcieProxyCORE::GetNwDriverVersionOfDevice(int index, DriverVersion* out)
{
    if (out == nullptr)
        return KVAPI_E_INVALID_ARG;
    *out = DriverVersion{};
    KvPcieProxyCORE core;
    if (auto r = core.Open(index, true); r != KVAPI_OK)
        return r;
    const KVAPI_RESULT r = core.GetNwDriverVersion(out);
    core.Close();
    return r;
}

KVAPI_RESULT KvPcieProxyCORE::CheckDriverVersion(const DriverVersion& minimum)
{
    // The answer is false in this class, but the method is virtual: a derived CORE that returns
    // true is refused without asking the driver.
    if (HasIncompatibleDriver())
        return KVAPI_E_DRIVER_INCOMP;
    DriverVersion version;
    // Only results from 0x1000 up are returned as they are. A smaller failure code goes on to the
    // comparison with the preset version, as QueryVersion fills in the words only on success.
    if (auto r = GetDriverVersion(&version); r >= 0x1000)
        return r;
    return DriverVersionAtLeast(version, minimum) ? KVAPI_OK : KVAPI_E_DRIVER_INCOMP;
}

KVAPI_RESULT KvPcieProxyCORE::CheckProxyDriverVersion(int fbType)
{
    const ProxyVersionRow* row = FindProxyVersionRow(fbType);
    if (row == nullptr)
        return KVAPI_E_NOT_SUPPORTED;
    return CheckDriverVersion(row->m_minimum);
}

} // namespace Kvapi
