// A driver for parallel NOR flash chips that describe themselves with CFI query data.
// It knows nothing of the device carrying the chip: all traffic goes through two bus
// callbacks that read and write consecutive bus words at a word address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "KvapiResult.h"

namespace Kvapi {

/// Reads or writes `bytes` (whole bus words) from word address `wordAddr` on.
using CfiReadFn = KVAPI_RESULT (*)(uint32_t wordAddr, uint8_t* buf, uint32_t bytes, void* ctx);
using CfiWriteFn = KVAPI_RESULT (*)(uint32_t wordAddr, const uint8_t* data, uint32_t bytes,
                                    void* ctx);

/// The caller's bus: width in bytes (1, 2 or 4), callbacks and their context.
class CfiBus
{
public:
    CfiBus(int width, CfiReadFn read, CfiWriteFn write, void* ctx);

    int Width() const { return m_width; }
    uint32_t Ones() const;
    KVAPI_RESULT ReadWords(uint32_t wordAddr, uint32_t* words, uint32_t count);
    KVAPI_RESULT ReadWord(uint32_t wordAddr, uint32_t& word) { return ReadWords(wordAddr, &word, 1); }
    KVAPI_RESULT WriteWords(uint32_t wordAddr, const uint32_t* words, uint32_t count);
    KVAPI_RESULT WriteWord(uint32_t wordAddr, uint32_t word) { return WriteWords(wordAddr, &word, 1); }
    /// Writes raw bytes (a whole number of words) as they are.
    KVAPI_RESULT WriteBytes(uint32_t wordAddr, const uint8_t* data, uint32_t bytes);

    KVAPI_RESULT ReadArray() { return WriteWord(0, 0xFF); }
    /// Enters query mode and checks the "QRY" signature.
    KVAPI_RESULT QueryCheck();

private:
    KVAPI_RESULT Grow(size_t bytes);

    int m_width;
    CfiReadFn m_read;
    CfiWriteFn m_write;
    void* m_ctx;
    std::vector<uint8_t> m_scratch;
};

struct CfiQueryInfo
{
    uint16_t primaryCmdSet = 0;
    uint16_t primaryTable = 0;
    uint16_t altCmdSet = 0;
    uint16_t altTable = 0;
    uint8_t timing[12] = {};  // words 0x1B-0x26
};

struct CfiRegion
{
    uint32_t blockCount = 0;
    uint32_t blockSize = 0;
};

struct CfiGeometry
{
    uint32_t writeBufferSize = 0;
    uint32_t deviceSize = 0;
    uint32_t minBlockSize = 0;
    uint32_t maxBlockSize = 0;
    int32_t maxBufferWriteMs = -1;
    int32_t maxBlockEraseMs = -1;
    int32_t maxChipEraseMs = -1;
    uint32_t sizeExp = 0;
    uint32_t interfaceCode = 0;
    uint32_t writeBufferExp = 0;
    std::vector<CfiRegion> regions;
};

struct CfiSector
{
    enum : uint32_t { Erased = 1, Locked = 2, LockedDown = 4 };
    uint32_t startWord = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

struct CfiInfo
{
    uint32_t deviceSize = 0;
    uint32_t maxBlockSize = 0;
    uint32_t minBlockSize = 0;
    uint32_t interfaceCode = 0;
};

/// The command set of one chip; created by CfiProtocol::Identify.
class CfiWriteProtocol
{
public:
    explicit CfiWriteProtocol(const CfiBus& bus) : m_bus(bus) {}
    virtual ~CfiWriteProtocol() = default;

    virtual KVAPI_RESULT Init();
    virtual KVAPI_RESULT EraseChip() = 0;
    KVAPI_RESULT EraseRange(uint32_t byteAddr, uint32_t length);
    KVAPI_RESULT Program(uint32_t byteAddr, const uint8_t* data, uint32_t length);
    virtual int CommandSet() const = 0;
    virtual KVAPI_RESULT EraseSector(size_t index) = 0;

    const std::vector<CfiSector>& Sectors() const { return m_sectors; }
    const CfiGeometry& Geometry() const { return m_geometry; }
    bool HasExtendedTable() const { return m_query.primaryTable != 0; }

protected:
    /// Programs `bytes` (whole words) at `wordAddr` inside sector `index`.
    virtual KVAPI_RESULT ProgramPart(size_t index, uint32_t wordAddr, const uint8_t* data,
                                     uint32_t bytes) = 0;
    /// Reads the words of the extended table that follow its header.
    virtual KVAPI_RESULT ReadExtended(uint32_t wordAddr) = 0;
    /// Sectors of the range [byteAddr, byteAddr + length); false when outside.
    KVAPI_RESULT MapRange(uint32_t byteAddr, uint32_t length, size_t& first, size_t& last) const;
    KVAPI_RESULT CheckReady() const;
    /// The sector of an index for EraseSector: KVAPI_E_NOT_INITIALIZED / KVAPI_E_INVALID_ARG.
    KVAPI_RESULT SectorAt(size_t index, CfiSector*& sector);
    /// Milliseconds to wait for a limit of the query data; a fixed bound when it gives none.
    static uint32_t Bound(int32_t ms);

    CfiBus m_bus;
    CfiQueryInfo m_query;
    CfiGeometry m_geometry;
    std::vector<CfiSector> m_sectors;
    uint32_t m_extVersion = 0;
};

/// The front of the driver: identifies the chip and runs its command set.
class CfiProtocol
{
public:
    CfiProtocol(int width, CfiReadFn read, CfiWriteFn write, void* ctx);
    ~CfiProtocol();

    KVAPI_RESULT Identify();
    KVAPI_RESULT GetInfo(CfiInfo* info);
    KVAPI_RESULT EraseChip();
    KVAPI_RESULT Erase(uint32_t byteAddr, uint32_t length);
    KVAPI_RESULT Program(uint32_t byteAddr, const uint8_t* data, uint32_t length);

    /// The command set's object once identified, else null.
    CfiWriteProtocol* Protocol() const { return m_protocol.get(); }

private:
    KVAPI_RESULT DoIdentify();
    template <class Op> KVAPI_RESULT Run(Op op);

    CfiBus m_bus;
    std::unique_ptr<CfiWriteProtocol> m_protocol;
};

/// Reads the 20 query words at 0x13 (query mode must be on).
KVAPI_RESULT CfiReadQueryInfo(CfiBus& bus, CfiQueryInfo& info);

} // namespace Kvapi
