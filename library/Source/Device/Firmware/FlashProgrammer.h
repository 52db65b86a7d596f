// Reprogramming a firmware flash sector by sector: the flash is read back whole first, so
// sectors that already hold the image are neither erased nor written. The flash is reached
// through IFlashAccess: the register flash controller (RegFlashController) or the SPI
// flash function block of a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "KvDeviceInt.h"
#include "KvapiResult.h"

namespace Kvapi {

struct FlashGeometry
{
    uint32_t size = 0;
    uint32_t sectorSize = 0;
    uint32_t pageSize = 256;
};

/// Geometry of a register flash by programming-interface code (16, 32, 64, 128);
/// KVAPI_E_NOT_SUPPORTED with size and sector size 0 for any other code.
KVAPI_RESULT RegisterFlashGeometry(int code, FlashGeometry& geometry);

/// The code to program through: the primary when 16, 32, 64, 128 or 256, else the
/// secondary when 16, 32, 64 or 128; KVAPI_E_NOT_SUPPORTED otherwise.
KVAPI_RESULT ChooseFlashCode(int primary, int secondary, int& code);

class IFlashAccess
{
public:
    virtual ~IFlashAccess() = default;
    virtual KVAPI_RESULT CheckAccess() = 0;
    virtual KVAPI_RESULT Unlock() = 0;
    virtual KVAPI_RESULT Lock() = 0;
    virtual KVAPI_RESULT Read(uint32_t address, uint8_t* buffer, int length) = 0;
    virtual KVAPI_RESULT EraseSector(uint32_t address, uint32_t size) = 0;
    /// Writes one sector: page by page, or in one write on a flash function block.
    virtual KVAPI_RESULT WriteSector(uint32_t address, const uint8_t* data, uint32_t size,
                                     uint32_t pageSize) = 0;
};

struct FlashCallbacks
{
    void* ctx = nullptr;
    KvFlashMessageFn message = nullptr;
    KvFlashProgressFn progress = nullptr;
    size_t room = 100;  ///< wide characters a message may take, with its end

    void Message(const wchar_t* fmt, ...) const;
    void Progress(int value) const
    {
        if (progress)
            progress(ctx, value);
    }
};

/// Reports each run of bytes where `got` differs from `want` (`length` bytes at flash address
/// `address`); true when any differs.
bool ReportDifferences(const FlashCallbacks& cb, uint32_t address, const uint8_t* got,
                       const uint8_t* want, uint32_t length);

/// Writes a whole image (its size must be the flash size) with progress from start to end;
/// the caller reports the first progress(start) before it looks up the flash.
/// A difference found by verification is reported as a message and as KVAPI_E_EEPROM_READ.
KVAPI_RESULT ProgramFlashImage(IFlashAccess& flash, const FlashGeometry& geometry,
                               const uint8_t* image, uint32_t imageSize,
                               const FlashCallbacks& cb, bool verify, int start, int end);

/// Reads `size` bytes from the start of the flash.
KVAPI_RESULT ReadFlashImage(IFlashAccess& flash, const FlashGeometry& geometry, uint8_t* buffer,
                            uint32_t size, const FlashCallbacks& cb);

/// The register flash controller: control register 16, data register 20, device level.
class RegFlashController : public IFlashAccess
{
public:
    using ReadReg = std::function<KVAPI_RESULT(uint32_t address, uint32_t& value)>;
    using WriteReg = std::function<KVAPI_RESULT(uint32_t address, uint32_t value)>;
    using Probe = std::function<KVAPI_RESULT()>;

    /// The lock-field values that unlock the controller, written in turn.
    static constexpr uint32_t UnlockSequence[5] = {0x5, 0xA, 0x3, 0xC, 0x6};
    static constexpr uint32_t ControlReg = 16, DataReg = 20;
    enum Command : uint32_t { CmdErase = 1, CmdProgram = 2, CmdRead = 4 };

    RegFlashController(ReadReg read, WriteReg write, Probe probe)
        : m_read(std::move(read)), m_write(std::move(write)), m_probe(std::move(probe))
    {}

    /// Runs a command at an address and waits for the busy bit to clear.
    KVAPI_RESULT FlashCommand(uint32_t address, uint32_t command, uint32_t timeoutMs);

    KVAPI_RESULT CheckAccess() override { return m_probe ? m_probe() : KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT Unlock() override;
    KVAPI_RESULT Lock() override;
    KVAPI_RESULT Read(uint32_t address, uint8_t* buffer, int length) override;
    KVAPI_RESULT EraseSector(uint32_t address, uint32_t size) override;
    KVAPI_RESULT WriteSector(uint32_t address, const uint8_t* data, uint32_t size,
                             uint32_t pageSize) override;
    /// One page: its whole words to the data register, then the program command.
    KVAPI_RESULT ProgramPage(uint32_t address, const uint8_t* data, uint32_t length);

private:
    KVAPI_RESULT WriteLockField(uint32_t value);

    ReadReg m_read;
    WriteReg m_write;
    Probe m_probe;
};

} // namespace Kvapi
