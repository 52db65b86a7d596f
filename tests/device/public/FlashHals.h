// Card HALs for the firmware tests: device-level registers 16 and 20 reach a simulated
// register flash controller, the HAL's flash requests a simulated SPI flash, and (CfiHal)
// the registers at BridgeBase the bridge of a 16-bit CFI flash (command set 2, two
// 0x10000-byte blocks).
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Device/Kva/KvaDevice.h"
#include "KvDeviceInt.h"
#include "sim/SimCfiBridge.h"
#include "sim/SimRegisterFlash.h"
#include "support/TestKvaHal.h"

namespace fwkit {

using namespace Kvapi;

// Only the requests overridden here are simulated; other registers and calls stay with TestKvaHal.
// The register flash and the SPI flash are separate memories, so writing one does not change the
// other.
class FlashHal : public TestKvaHal
{
public:
    KvSim::SimRegisterFlash m_regFlash{0x20000, 0x8000};
    // It starts fully erased, with every bit set, because FlashWrite can only clear bits.
    std::vector<uint8_t> m_spi = std::vector<uint8_t>(0x40000, 0xFF);
    std::vector<std::pair<int, int>> m_spiWrites;  ///< address, length
    // A test sets this to the result that DeviceExclusiveAccess should give, for instance to
    // refuse access to the flash.
    KVAPI_RESULT m_access = KVAPI_OK;
    int m_accessProbes = 0;

    KVAPI_RESULT ReadRegister(int o, uint32_t* v) override
    {
        return o == 16 || o == 20 ? KVAPI_RESULT(m_regFlash.ReadReg(uint32_t(o), *v)) : TestKvaHal::ReadRegister(o, v);
    }
    KVAPI_RESULT WriteRegister(int o, uint32_t v) override
    {
        return o == 16 || o == 20 ? KVAPI_RESULT(m_regFlash.WriteReg(uint32_t(o), v)) : TestKvaHal::WriteRegister(o, v);
    }
    KVAPI_RESULT DeviceExclusiveAccess(int command, int) override
    {
        // The comparison adds 1 for command 4 and 0 for others. The probe is counted even when
        // m_access makes it fail.
        m_accessProbes += command == 4;
        return m_access;
    }
    KVAPI_RESULT FlashSetWriteProtect(int, uint8_t) override { return KVAPI_OK; }
    // The range must lie within the 0x40000 bytes of m_spi.
    KVAPI_RESULT FlashErase(int, int start, int length) override
    {
        std::fill(m_spi.begin() + start, m_spi.begin() + start + length, 0xFF);
        return KVAPI_OK;
    }
    KVAPI_RESULT FlashGetProperties(int, uint32_t* a, uint32_t* b, uint32_t* c) override
    {
        *a = uint32_t(m_spi.size()), *b = 0x10000, *c = 256;
        return KVAPI_OK;
    }
    KVAPI_RESULT FlashRead(int, uint8_t* buffer, int address, int length) override
    {
        std::copy(m_spi.begin() + address, m_spi.begin() + address + length, buffer);
        return KVAPI_OK;
    }
    KVAPI_RESULT FlashWrite(int, const uint8_t* data, int address, int length) override
    {
        m_spiWrites.push_back({address, length});
        // New data is ANDed in as on real NOR flash: 0xF0 written over 0x0F gives 0x00. Code that
        // forgets to erase first therefore ends up with wrong contents.
        for (int i = 0; i < length; i++)
            m_spi[size_t(address + i)] &= data[i];
        return KVAPI_OK;
    }
};

class HoldingDeviceInt : public KvDeviceInt
{
public:
    // The device is set before the refresh, so the descriptors are read with it in place.
    void Hold(Device* device)
    {
        m_Device = KvRef<Device>(device);
        RefreshDescriptors();
    }
    using KvDeviceInt::ReadVariantRecord;
};

// The static functions are plain callbacks whose context must point to a live Log. Message copies
// the text, so the pointer is needed only during the call.
struct Log
{
    std::vector<std::wstring> messages;
    std::vector<int> progress;
    static void Message(void* c, const wchar_t* t) { static_cast<Log*>(c)->messages.push_back(t); }
    static void Progress(void* c, int v) { static_cast<Log*>(c)->progress.push_back(v); }
};

constexpr uint32_t BridgeBase = 0x200;

/// A card whose registers at 0x200 are the bridge of a 16-bit CFI flash (command set 2,
/// two 0x10000-byte blocks).
class CfiHal : public FlashHal
{
public:
    // The chip must stay declared before the bridge, which is constructed with a reference to it.
    KvSim::SimCfiFlash m_chip{KvSim::SimCfiFlash::Config{}};
    KvSim::SimCfiBridge m_bridge{m_chip, BridgeBase};

    // The bridge is asked first, then FlashHal for registers 16 and 20, and TestKvaHal last.
    KVAPI_RESULT ReadRegister(int o, uint32_t* v) override
    {
        return m_bridge.Owns(uint32_t(o)) ? KVAPI_RESULT(m_bridge.ReadReg(uint32_t(o), *v)) : FlashHal::ReadRegister(o, v);
    }
    KVAPI_RESULT WriteRegister(int o, uint32_t v) override
    {
        return m_bridge.Owns(uint32_t(o)) ? KVAPI_RESULT(m_bridge.WriteReg(uint32_t(o), v)) : FlashHal::WriteRegister(o, v);
    }
    // Masked writes need their own override, or those meant for the bridge would bypass it and end
    // in the base class.
    KVAPI_RESULT WriteRegisterMasked(int o, uint32_t m, int s, uint32_t v) override
    {
        return m_bridge.Owns(uint32_t(o)) ? KVAPI_RESULT(m_bridge.WriteMasked(uint32_t(o), m, s, v))
                                          : FlashHal::WriteRegisterMasked(o, m, s, v);
    }
};

} // namespace fwkit
