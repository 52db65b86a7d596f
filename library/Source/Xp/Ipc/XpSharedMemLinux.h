#pragma once

#include <cstdint>

#include "Xp/Ipc/IXpSharedMem.h"

namespace Kvapi {

/// A System V shared-memory segment; its key comes from a marker file "/dev/shm/<name>"
/// that lives as long as the creator keeps the segment.
class XpSharedMemLinux : public IXpSharedMem
{
public:
    XpSharedMemLinux() = default;
    ~XpSharedMemLinux() override;
    XpSharedMemLinux(const XpSharedMemLinux&) = delete;
    XpSharedMemLinux& operator=(const XpSharedMemLinux&) = delete;

    KVAPI_RESULT Create(const char* name, size_t size, void** address) override;
    KVAPI_RESULT Open(const char* key, size_t size, void** address, bool readOnly) override;
    KVAPI_RESULT GetKey(char* buffer, size_t size) override;
    void Close() override;
    void* GetAddress() override { return m_address; }

private:
    char m_markerPath[260] = {};
    int32_t m_key = -1;
    int m_shmId = -1;
    void* m_address = nullptr;
};

/// Reads a key text as GetKey writes it: an optional sign and decimal digits within the
/// signed 32-bit range, blanks around allowed. Key 0 is refused: the system would take
/// it for a request of a new private object.
bool XpParseIpcKey(const char* text, int32_t& key);

} // namespace Kvapi
