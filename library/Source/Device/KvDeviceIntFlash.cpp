// KvDeviceInt's firmware-flash operations: the register flash controller at device level
// and the SPI flash function block, and whole-image programming over either.
#include <algorithm>
#include <string>

#include "Device/Core/Device.h"
#include "Device/Firmware/FlashProgrammer.h"
#include "Device/Hal/IKvHal.h"
#include "Device/Hal/IKvaHal.h"
#include "KvDeviceInt.h"
#include "Proxy/Board/KvProxySPIMF.h"

namespace Kvapi {

namespace {

// Builds a controller that reaches the registers through dev. The callbacks keep references to dev
// and device, so it must not outlive them; the methods here use it as a temporary within one
// statement.
RegFlashController Controller(KvDeviceInt& dev, Device& device)
{
    return RegFlashController(
        [&dev](uint32_t a, uint32_t& v) { return dev.ReadRegister(a, v, -1); },
        [&dev](uint32_t a, uint32_t v) { return dev.WriteRegister(a, v, -1); },
        [&device]() -> KVAPI_RESULT {
            // A device of this category passes without asking the HAL. Others need exclusive
            // access from it, and with no HAL the request is not supported.
            if (device.Category() == KV_CAT_NW)
                return KVAPI_OK;
            IKvHal* hal = device.GetHal();
            return hal ? hal->DeviceExclusiveAccess(4, 0) : KVAPI_E_NOT_SUPPORTED;
        });
}

// The flash of one port and name as ProgramFlash sees it.
class DeviceFlash : public IFlashAccess
{
public:
    // Passes the requests of ProgramFlashImage and ReadFlashImage back to the KvDeviceInt methods,
    // with port and name fixed. function is worked out once by the caller and must agree with
    // UsesFlashFunction for that port and name.
    DeviceFlash(KvDeviceInt& dev, int port, const std::string& name, bool function)
        : m_dev(dev), m_port(port), m_name(name), m_function(function)
    {}
    KVAPI_RESULT CheckAccess() override { return m_dev.CheckFlashAccess(m_port, m_name); }
    KVAPI_RESULT Unlock() override { return m_dev.UnlockFlash(m_port, m_name); }
    KVAPI_RESULT Lock() override { return m_dev.LockFlash(m_port, m_name); }
    KVAPI_RESULT Read(uint32_t address, uint8_t* buffer, int length) override
    {
        return m_dev.ReadFlash(m_port, m_name, buffer, address, length);
    }
    KVAPI_RESULT EraseSector(uint32_t address, uint32_t size) override
    {
        return m_dev.EraseFlashSector(m_port, m_name, address, size);
    }
    KVAPI_RESULT WriteSector(uint32_t address, const uint8_t* data, uint32_t size,
                             uint32_t pageSize) override
    {
        if (m_function)
            return m_dev.FlashFunctionWrite(m_port, m_name, address, int(size), data);
        // The register controller is fed page by page, the last one shortened: 600 bytes with
        // pages of 256 go out as 256, 256 and 88. pageSize must not be zero or the loop would
        // never advance; FlashOf refuses such a geometry.
        for (uint32_t off = 0; off < size; off += pageSize)
            if (auto r = m_dev.ProgramFlashPage(m_port, m_name, address + off,
                                                int(std::min(pageSize, size - off)), data + off);
                r != KVAPI_OK)
                return r;
        return KVAPI_OK;
    }

private:
    KvDeviceInt& m_dev;
    int m_port;
    // Only a reference, so the caller's string must live as long as this object.
    const std::string& m_name;
    bool m_function;
};

} // namespace

// ---- register controller or function block ----

KVAPI_RESULT KvDeviceInt::FlashCommand(uint32_t address, int command, int timeoutMs)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    // A negative timeout becomes zero before the cast, since -1 would otherwise turn into about
    // 4.29 billion ms.
    return Controller(*this, *m_Device).FlashCommand(address, uint32_t(command),
                                                     uint32_t(std::max(timeoutMs, 0)));
}

// The function block needs no access request here, so it succeeds at once. Anything else is the
// register controller, which belongs to the device itself and is accepted only as port -1.
KVAPI_RESULT KvDeviceInt::CheckFlashAccess(int port, const std::string& name)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (UsesFlashFunction(port, name))
        return KVAPI_OK;
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    return Controller(*this, *m_Device).CheckAccess();
}

KVAPI_RESULT KvDeviceInt::CheckFlashAccess(int port)
{
    return CheckFlashAccess(port, std::string());
}

KVAPI_RESULT KvDeviceInt::EraseFlashSector(int port, const std::string& name, uint32_t address,
                                           uint32_t size)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (UsesFlashFunction(port, name))
        return FlashFunctionErase(port, name, address, size);
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    return Controller(*this, *m_Device).EraseSector(address, size);
}

KVAPI_RESULT KvDeviceInt::ReadFlash(int port, const std::string& name, uint8_t* buffer,
                                    uint32_t address, int length)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (UsesFlashFunction(port, name))
        return FlashFunctionRead(port, name, address, length, buffer);
    // Checked only for the register path, as FlashFunctionRead does its own check of buffer and
    // length.
    if (length > 0 && buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Controller(*this, *m_Device).Read(address, buffer, length);
}

KVAPI_RESULT KvDeviceInt::ProgramFlashPage(int port, const std::string& name, uint32_t address,
                                           int length, const uint8_t* data)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (UsesFlashFunction(port, name))
        return FlashFunctionWrite(port, name, address, length, data);
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    // The sign is tested before the cast to uint32_t, where -1 would become 4294967295 bytes.
    if (length < 0 || (length > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    return Controller(*this, *m_Device).ProgramPage(address, data, uint32_t(length));
}

KVAPI_RESULT KvDeviceInt::LockFlash(int port, const std::string& name)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    // For the function block, write protection takes the role of the lock: it is switched on here
    // and off in UnlockFlash.
    if (UsesFlashFunction(port, name))
        return FlashFunctionSetWriteProtect(port, name, true);
    if (port != -1)
        return KVAPI_E_NOT_SUPPORTED;
    return Controller(*this, *m_Device).Lock();
}

KVAPI_RESULT KvDeviceInt::UnlockFlash(int port, const std::string& name)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    if (UsesFlashFunction(port, name))
        return FlashFunctionSetWriteProtect(port, name, false);
    return Controller(*this, *m_Device).Unlock();
}

// ---- the function block's six requests ----

namespace {

/// The card HAL's flash requests, or else the SPI flash function block of the name.
struct FlashTarget
{
    // After FindTarget succeeds exactly one of the two is set, and callers test hal to choose.
    // Nothing here frees either object.
    IKvaHal* hal = nullptr;
    KvProxySPIMF* block = nullptr;
};

KVAPI_RESULT FindTarget(Device& device, const std::string& name, FlashTarget& t)
{
    // A HAL that implements IKvaHal wins over the named block. dynamic_cast of a null pointer
    // yields null, so a device without a HAL simply goes on to the lookup by name.
    t.hal = dynamic_cast<IKvaHal*>(device.GetHal());
    if (t.hal != nullptr)
        return KVAPI_OK;
    t.block = dynamic_cast<KvProxySPIMF*>(device.GetFlashProxy(name));
    return t.block ? KVAPI_OK : KVAPI_E_NOT_SUPPORTED;
}

} // namespace

// Opens each FlashFunction method: it declares t and returns from the enclosing method on failure.
// It expects a parameter called name, spans several statements and therefore cannot be the body of
// an unbraced if; the final return takes its semicolon from the place of use.
#define KV_FLASH_TARGET(t)                                                                       \
    if (auto r = CheckClassic(); r != KVAPI_OK)                                                  \
        return r;                                                                                \
    FlashTarget t;                                                                               \
    if (auto r = FindTarget(*m_Device, name, t); r != KVAPI_OK)                                  \
        return r

// port matters only to the HAL; the function block has already been selected by name. The same
// holds for the other requests below.
KVAPI_RESULT KvDeviceInt::FlashFunctionErase(int port, const std::string& name, uint32_t start,
                                             uint32_t length)
{
    KV_FLASH_TARGET(t);
    return t.hal ? t.hal->FlashErase(port, int(start), int(length)) : t.block->Erase(start, length);
}

KVAPI_RESULT KvDeviceInt::FlashFunctionExclusiveAccess(int port, const std::string& name,
                                                       bool acquire)
{
    KV_FLASH_TARGET(t);
    // Acquire is 1 and release is 2 for both targets, unlike the HAL's write protection, where off
    // is 0.
    return t.hal ? t.hal->FlashAccess(port, acquire ? 1 : 2) : t.block->ExclusiveAccess(acquire ? 1 : 2);
}

KVAPI_RESULT KvDeviceInt::FlashFunctionRead(int port, const std::string& name, uint32_t address,
                                            int length, uint8_t* buffer)
{
    KV_FLASH_TARGET(t);
    // Tested after the target lookup, so a device without either target reports that first. A null
    // buffer is accepted for length zero.
    if (length < 0 || (length > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    if (t.hal)
        return t.hal->FlashRead(port, buffer, int(address), length);
    int got = 0;
    if (auto r = t.block->Read(address, buffer, length, &got); r != KVAPI_OK)
        return r;
    // The block reports how many bytes it delivered, so a read of 256 that yields 200 is an error
    // even though the request succeeded. The HAL call gives no count to compare.
    return got == length ? KVAPI_OK : KVAPI_E_COMMUNICATION;
}

KVAPI_RESULT KvDeviceInt::FlashFunctionSetWriteProtect(int port, const std::string& name,
                                                       bool protect)
{
    KV_FLASH_TARGET(t);
    return t.hal ? t.hal->FlashSetWriteProtect(port, protect ? 1 : 0) : t.block->SetWriteProtect(protect);
}

KVAPI_RESULT KvDeviceInt::FlashFunctionWrite(int port, const std::string& name, uint32_t address,
                                             int length, const uint8_t* data)
{
    KV_FLASH_TARGET(t);
    if (length < 0 || (length > 0 && data == nullptr))
        return KVAPI_E_INVALID_ARG;
    return t.hal ? t.hal->FlashWrite(port, data, int(address), length) : t.block->Write(address, data, length);
}

KVAPI_RESULT KvDeviceInt::FlashFunctionGetProperties(int port, const std::string& name, int& size,
                                                     int& sectorSize, int& pageSize)
{
    KV_FLASH_TARGET(t);
    if (t.hal) {
        // The HAL fills unsigned values while the caller's are int; going through locals also
        // leaves the caller's variables unchanged if the request fails.
        uint32_t a = 0, b = 0, c = 0;
        if (auto r = t.hal->FlashGetProperties(port, &a, &b, &c); r != KVAPI_OK)
            return r;
        size = int(a), sectorSize = int(b), pageSize = int(c);
        return KVAPI_OK;
    }
    int32_t w4 = 0, w3 = 0, w2 = 0;
    if (auto r = t.block->GetProperties(&w4, &w3, &w2); r != KVAPI_OK)
        return r;
    size = w4, sectorSize = w3, pageSize = w2;
    return KVAPI_OK;
}

#undef KV_FLASH_TARGET

// ---- geometry and whole images ----

KVAPI_RESULT KvDeviceInt::GetFlashProperties(int port, const std::string& name, int code,
                                             int& size, int& sectorSize, int& pageSize)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    // Only this code asks the flash itself for its geometry. Other codes are looked up by
    // RegisterFlashGeometry, for which port and name play no part.
    if (code == KV_PROGITF_SPIMF)
        return FlashFunctionGetProperties(port, name, size, sectorSize, pageSize);
    FlashGeometry g;
    const KVAPI_RESULT r = RegisterFlashGeometry(code, g);
    // Assigned even when the lookup failed, so callers have to check the result before using these
    // values.
    size = int(g.size), sectorSize = int(g.sectorSize), pageSize = int(g.pageSize);
    return r;
}

KVAPI_RESULT KvDeviceInt::GetFlashProperties(int port, int code, int& size, int& sectorSize,
                                             int& pageSize)
{
    return GetFlashProperties(port, std::string(), code, size, sectorSize, pageSize);
}

KVAPI_RESULT KvDeviceInt::GetFlashProperties(int port, int code, int& size, int& sectorSize)
{
    int pageSize = 0;
    return GetFlashProperties(port, std::string(), code, size, sectorSize, pageSize);
}

namespace {

/// The code and geometry ProgramFlash and ReadFlashContents work with.
KVAPI_RESULT FlashOf(KvDeviceInt& dev, int port, const std::string& name, FlashGeometry& g)
{
    int primary = 0, secondary = 0, code = 0;
    if (auto r = dev.GetProgrammingItf(port, name, primary, secondary); r != KVAPI_OK)
        return r;
    // A device may name two programming interfaces; ChooseFlashCode settles on the one code whose
    // geometry is used, or fails.
    if (auto r = ChooseFlashCode(primary, secondary, code); r != KVAPI_OK)
        return r;
    int size = 0, sector = 0, page = 0;
    if (auto r = dev.GetFlashProperties(port, name, code, size, sector, page); r != KVAPI_OK)
        return r;
    // The values come back signed and are converted below, so negatives have to be refused first.
    // A sector size of zero is let through, but a page size of zero is not, as page is the step in
    // WriteSector.
    if (size <= 0 || sector < 0 || page <= 0)
        return KVAPI_E_INTERNAL;
    g = {uint32_t(size), uint32_t(sector), uint32_t(page)};
    return KVAPI_OK;
}

} // namespace

// Gathers what ProgramFlashImage needs, namely geometry, adapter and callbacks, and leaves the
// work on the image to it; its flash requests come back to this class through DeviceFlash.
KVAPI_RESULT KvDeviceInt::ProgramFlash(int port, const std::string& name, const uint8_t* image,
                                       int size, void* ctx, KvFlashMessageFn message,
                                       KvFlashProgressFn progress, bool verify, int start, int end)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    const FlashCallbacks cb{ctx, message, progress};
    cb.Progress(start);
    FlashGeometry g;
    if (auto r = FlashOf(*this, port, name, g); r != KVAPI_OK)
        return r;
    if (size < 0)
        return KVAPI_E_INVALID_ARG;
    // flash refers to name and this object, which both outlast the call below. UsesFlashFunction
    // decides here between whole-sector and page writes.
    DeviceFlash flash(*this, port, name, UsesFlashFunction(port, name));
    return ProgramFlashImage(flash, g, image, uint32_t(size), cb, verify, start, end);
}

KVAPI_RESULT KvDeviceInt::ProgramFlash(int port, const uint8_t* image, int size, void* ctx,
                                       KvFlashMessageFn message, KvFlashProgressFn progress,
                                       bool verify, int start, int end)
{
    return ProgramFlash(port, std::string(), image, size, ctx, message, progress, verify, start, end);
}

KVAPI_RESULT KvDeviceInt::ProgramFlash(const uint8_t* image, int size, void* ctx,
                                       KvFlashMessageFn message, KvFlashProgressFn progress,
                                       bool verify, int start, int end)
{
    return ProgramFlash(-1, std::string(), image, size, ctx, message, progress, verify, start, end);
}

KVAPI_RESULT KvDeviceInt::ReadFlashContents(int port, const std::string& name, uint8_t* buffer,
                                            int size, void* ctx, KvFlashMessageFn message)
{
    if (auto r = CheckClassic(); r != KVAPI_OK)
        return r;
    FlashGeometry g;
    if (auto r = FlashOf(*this, port, name, g); r != KVAPI_OK)
        return r;
    // Rejects a negative size before the cast below, while a null buffer is fine for size zero.
    if (size < 0 || (size > 0 && buffer == nullptr))
        return KVAPI_E_INVALID_ARG;
    DeviceFlash flash(*this, port, name, UsesFlashFunction(port, name));
    return ReadFlashImage(flash, g, buffer, uint32_t(size), FlashCallbacks{ctx, message, nullptr});
}

KVAPI_RESULT KvDeviceInt::ReadFlashContents(int port, uint8_t* buffer, int size, void* ctx,
                                            KvFlashMessageFn message)
{
    return ReadFlashContents(port, std::string(), buffer, size, ctx, message);
}

KVAPI_RESULT KvDeviceInt::ReadFlashContents(uint8_t* buffer, int size, void* ctx,
                                            KvFlashMessageFn message)
{
    return ReadFlashContents(-1, std::string(), buffer, size, ctx, message);
}

} // namespace Kvapi
