/*
 * Programs and reads back a flash image through an abstract access object, with text and progress
 * going out through callbacks, and implements a controller that does such work through a control
 * and a data register. Programming first reads the present contents, then erases and rewrites only
 * the sectors that differ from the image, with an optional read-back check. Once the flash has
 * been opened, both image functions make a lock call before they return, on failure as well as on
 * success. The controller passes page data through one shared data register, so the steps of one
 * page operation must not be mixed with those of another.
 */
#include "Device/Firmware/FlashProgrammer.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "Xp/Base/XpFunctions.h"

namespace Kvapi {

namespace {

void Emit(const FlashCallbacks& cb, size_t room, const wchar_t* fmt, va_list args)
{
    if (!cb.message)
        return;
    wchar_t text[128];
    std::vswprintf(text, room, fmt, args);
    cb.message(cb.ctx, text);
}

/// The access probe, then unlocking, then the first message.
KVAPI_RESULT OpenFlash(IFlashAccess& flash, const FlashCallbacks& cb)
{
    if (auto r = flash.CheckAccess(); r != KVAPI_OK)
        return r;
    if (auto r = flash.Unlock(); r != KVAPI_OK) {
        cb.Message(L"Error unlocking EEPROM");
        return r;
    }
    cb.Message(L"Start reading EEPROM data");
    return KVAPI_OK;
}

} // namespace

void FlashCallbacks::Message(const wchar_t* fmt, ...) const
{
    va_list args;
    va_start(args, fmt);
    // The cap of 128 matches the text buffer in Emit; a smaller room limits the message further.
    Emit(*this, room < 128 ? room : 128, fmt, args);
    va_end(args);
}

// Walks the range as runs of differing bytes, so a bad block gives two lines rather than one per
// byte. With differences at offsets 2, 3 and 4 of 8, i is 2 and j stops at 5, and the lines name
// address + 2 and address + 4. A single differing byte gets only the first line.
bool ReportDifferences(const FlashCallbacks& cb, uint32_t address, const uint8_t* got,
                       const uint8_t* want, uint32_t length)
{
    FlashCallbacks wide = cb;
    wide.room = 128;
    bool differs = false;
    for (uint32_t i = 0; i < length;) {
        if (got[i] == want[i]) {
            i++;
            continue;
        }
        uint32_t j = i;
        while (j < length && got[j] != want[j])
            j++;
        differs = true;
        wide.Message(L"Verification failed from address 0x%08X...", address + i);
        if (j - i >= 2 && j < length)
            wide.Message(L"To address 0x%08X.", address + j - 1);
        i = j;
    }
    return differs;
}

// An unknown code yields size 0, which ProgramFlashImage rejects even if the caller ignores the
// result here.
KVAPI_RESULT RegisterFlashGeometry(int code, FlashGeometry& g)
{
    g.pageSize = 256;
    switch (code) {
    case 16: g.size = 0x20000, g.sectorSize = 0x8000; return KVAPI_OK;
    case 32: g.size = 0x80000, g.sectorSize = 0x10000; return KVAPI_OK;
    case 64: g.size = 0x200000, g.sectorSize = 0x10000; return KVAPI_OK;
    case 128: g.size = 0x800000, g.sectorSize = 0x10000; return KVAPI_OK;
    default: g.size = 0, g.sectorSize = 0; return KVAPI_E_NOT_SUPPORTED;
    }
}

// The secondary code counts only when the primary is unusable: 0 and 64 give 64. The value 256 is
// accepted from the primary alone, and RegisterFlashGeometry has no entry for it, so its geometry
// must come from elsewhere. On failure code keeps its old value.
KVAPI_RESULT ChooseFlashCode(int primary, int secondary, int& code)
{
    auto reg = [](int c) { return c == 16 || c == 32 || c == 64 || c == 128; };
    if (reg(primary) || primary == 256)
        code = primary;
    else if (reg(secondary))
        code = secondary;
    else
        return KVAPI_E_NOT_SUPPORTED;
    return KVAPI_OK;
}

KVAPI_RESULT ProgramFlashImage(IFlashAccess& flash, const FlashGeometry& geometry,
                               const uint8_t* image, uint32_t imageSize,
                               const FlashCallbacks& cb, bool verify, int start, int end)
{
    if (imageSize != geometry.size || image == nullptr || geometry.size == 0)
        return KVAPI_E_INVALID_ARG;
    const uint32_t size = geometry.size;
    const uint32_t sectorSize = geometry.sectorSize == 0 ? size : geometry.sectorSize;
    std::vector<uint8_t> readBack, check;
    // Both buffers are obtained before the flash is opened, so running out of memory leaves the
    // device untouched.
    try {
        readBack.resize(size);
        if (verify)
            check.resize(sectorSize);
    } catch (const std::bad_alloc&) {
        return KVAPI_E_OUT_OF_MEM;
    }
    if (auto r = OpenFlash(flash, cb); r != KVAPI_OK)
        return r;
    cb.Progress(start);

    // The largest read the path accepts: halve only on communication errors.
    uint32_t chunk = size;
    // A failed read is retried at the same position with half the size, and the smaller size is
    // kept from then on. Starting at 0x20000 bytes, the last size tried is 128, since the next
    // half, 64, is below 100.
    for (uint32_t pos = 0; pos < size;) {
        const KVAPI_RESULT r = flash.Read(pos, readBack.data() + pos, int(chunk));
        if (r == KVAPI_OK) {
            pos += chunk;
            chunk = std::min(chunk, size - pos);
            continue;
        }
        chunk /= 2;
        if (r == KVAPI_E_COMMUNICATION && chunk >= 100)
            continue;
        // The result of this lock is dropped so that the caller gets the error that ended the job.
        flash.Lock();
        cb.Message(L"Error reading EEPROM data. (ReadBlockSize: %d)", int(chunk));
        return r;
    }

    const uint32_t sectors = size / sectorSize;
    // Progress is summed as a double and cut to int only when reported, so rounding does not build
    // up. From 10 to 90 over 4 sectors, step is 20: 10 for the erase and 10 for the write.
    const double step = double(end - start) / sectors, half = step * 0.5;
    double value = start;
    bool verifyFailed = false;
    for (uint32_t address = 0; address < size; address += sectorSize) {
        const int n = int(address / sectorSize);
        const uint32_t len = std::min(sectorSize, size - address);
        if (std::memcmp(image + address, readBack.data() + address, len) == 0) {
            cb.Message(L"Sector %d contains correct contents; programming skipped", n);
            value += step;
            cb.Progress(int(value));
            continue;
        }
        cb.Message(L"ERASE sector %d", n);
        if (auto r = flash.EraseSector(address, sectorSize); r != KVAPI_OK) {
            flash.Lock();
            cb.Message(L"Erase failure");
            return r;
        }
        value += half;
        cb.Progress(int(value));
        cb.Message(L"REPROGRAM sector %d", n);
        const KVAPI_RESULT r = flash.WriteSector(address, image + address, len, geometry.pageSize);
        if (r != KVAPI_OK) {
            flash.Lock();
            cb.Message(L"Error reprogramming sector");
            return r;
        }
        value += half;
        cb.Progress(int(value));
        if (!verify || !cb.message)
            continue;
        cb.Message(L"Verifying sector %u", unsigned(n));
        flash.Read(address, check.data(), int(len));
        // A mismatch is only remembered here; the remaining sectors are still programmed and the
        // flash is locked before the error is returned.
        if (ReportDifferences(cb, address, check.data(), image + address, len))
            verifyFailed = true;
    }
    if (auto r = flash.Lock(); r != KVAPI_OK) {
        cb.Message(L"Error locking EEPROM");
        return r;
    }
    if (verifyFailed)
        return KVAPI_E_EEPROM_READ;
    cb.Message(L"Finished programming");
    cb.Progress(end);
    return KVAPI_OK;
}

KVAPI_RESULT ReadFlashImage(IFlashAccess& flash, const FlashGeometry& geometry, uint8_t* buffer,
                            uint32_t size, const FlashCallbacks& cb)
{
    if (size > geometry.size)
        return KVAPI_E_INVALID_ARG;
    if (auto r = OpenFlash(flash, cb); r != KVAPI_OK)
        return r;
    if (auto r = flash.Read(0, buffer, int(size)); r != KVAPI_OK) {
        flash.Lock();
        cb.Message(L"Error reading EEPROM data");
        return r;
    }
    // The buffer is already filled at this point, but a failed lock still becomes the result.
    const KVAPI_RESULT r = flash.Lock();
    cb.Message(r == KVAPI_OK ? L"Finished reading" : L"Error locking EEPROM");
    return r;
}

// ---- register flash controller ----

KVAPI_RESULT RegFlashController::FlashCommand(uint32_t address, uint32_t command,
                                              uint32_t timeoutMs)
{
    if (command != CmdErase && command != CmdProgram && command != CmdRead)
        return KVAPI_E_INVALID_ARG;
    uint32_t v = 0;
    if (auto r = m_read(ControlReg, v); r != KVAPI_OK)
        return r;
    // The top four bits, which hold the lock field, are carried over from the register. The
    // address is split: its low 20 bits go to bits 8-27 and the next four to bits 3-6. Address
    // 0x123456 thus adds 0x02345600 and 0x08.
    const uint32_t cmd = (v & 0xF0000080u) | command | (address & 0xFFFFFu) << 8
                       | ((address >> 20) & 0xFu) << 3;
    if (auto r = m_write(ControlReg, cmd); r != KVAPI_OK)
        return r;
    // Completion shows as bit 7 reading clear. A timeout only ends the wait; nothing is written to
    // stop the command.
    const uint32_t t0 = XpGetTickCount();
    while (XpGetTickCount() - t0 < timeoutMs) {
        if (auto r = m_read(ControlReg, v); r != KVAPI_OK)
            return r;
        if (!(v & 0x80))
            return KVAPI_OK;
    }
    return KVAPI_E_TIMEOUT;
}

// Replaces the top four bits and clears the low three, while the address bits stay. With
// 0x52345689 in the register, value 1 writes 0x12345608.
KVAPI_RESULT RegFlashController::WriteLockField(uint32_t value)
{
    uint32_t v = 0;
    if (auto r = m_read(ControlReg, v); r != KVAPI_OK)
        return r;
    // Bit 7 is kept clear so that the write itself starts nothing.
    return m_write(ControlReg, (v & 0x0FFFFF78u) | (value & 0xF) << 28);
}

KVAPI_RESULT RegFlashController::Lock()
{
    return WriteLockField(1);
}

KVAPI_RESULT RegFlashController::Unlock()
{
    // The values must go out in this order, each as its own register write, and the first failure
    // ends the sequence.
    for (uint32_t value : UnlockSequence)
        if (auto r = WriteLockField(value); r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

// Each command covers 256 bytes, fetched as 64 words with the highest byte first, so 0x11223344 is
// stored as 11 22 33 44. The last pass still reads 64 words but stores only what fits: for length
// 300 it keeps 44 bytes.
KVAPI_RESULT RegFlashController::Read(uint32_t address, uint8_t* buffer, int length)
{
    for (int done = 0; done < length; done += 256) {
        if (auto r = FlashCommand(address + uint32_t(done), CmdRead, 110); r != KVAPI_OK)
            return r;
        for (int i = 0; i < 64; i++) {
            uint32_t w = 0;
            if (auto r = m_read(DataReg, w); r != KVAPI_OK)
                return r;
            for (int b = 0; b < 4; b++) {
                const int at = done + i * 4 + b;
                if (at < length)
                    buffer[at] = uint8_t(w >> (24 - 8 * b));
            }
        }
    }
    return KVAPI_OK;
}

// The size is unused because the command carries only an address; how much is erased is up to the
// chip, so the geometry has to match it.
KVAPI_RESULT RegFlashController::EraseSector(uint32_t address, uint32_t)
{
    return FlashCommand(address, CmdErase, 11000);
}

// The data words must be loaded before the program command is given. Only whole words are sent, so
// length has to be a multiple of 4.
KVAPI_RESULT RegFlashController::ProgramPage(uint32_t address, const uint8_t* data,
                                             uint32_t length)
{
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        const uint32_t w = uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16
                         | uint32_t(data[i + 2]) << 8 | data[i + 3];
        if (auto r = m_write(DataReg, w); r != KVAPI_OK)
            return r;  // a page with a lost word is not programmed
    }
    return FlashCommand(address, CmdProgram, 110);
}

// The page size must not be 0, or the offset would never advance. A 0x8000-byte sector with
// 256-byte pages takes 128 program commands, and a failed page leaves the later ones unwritten.
KVAPI_RESULT RegFlashController::WriteSector(uint32_t address, const uint8_t* data, uint32_t size,
                                             uint32_t pageSize)
{
    for (uint32_t off = 0; off < size; off += pageSize)
        if (auto r = ProgramPage(address + off, data + off, std::min(pageSize, size - off));
            r != KVAPI_OK)
            return r;
    return KVAPI_OK;
}

} // namespace Kvapi
