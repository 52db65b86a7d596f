// One ancillary-data packet outside a symbol stream.
#pragma once

#include <cstdint>
#include <memory>

namespace Kvapi {

class AncPacket
{
public:
    AncPacket() = default;
    AncPacket(const AncPacket& other) { CopyFrom(other); }
    AncPacket& operator=(const AncPacket& other)
    {
        if (this != &other)
            CopyFrom(other);
        return *this;
    }
    virtual ~AncPacket() = default;

    /// DID, SDID, checksum and line, and the source's counted words when it has an array.
    void CopyFrom(const AncPacket& other);
    /// Room for n words (the array is reused when large enough); DID, SDID and line back
    /// to -1, count 0; with a source the n words are copied and counted.
    void SetData(const uint16_t* words, int n);
    /// SetData without a source: the caller fills the words and the count.
    void Resize(int n) { SetData(nullptr, n); }
    void Clear();

    const uint16_t* GetData() const { return m_Data.get(); }
    uint16_t* GetData() { return m_Data.get(); }
    int GetCapacity() const { return m_Capacity; }

    int32_t m_Did = -1;
    /// For a DID with bit 7 set, the data block number.
    int32_t m_Sdid = -1;
    int32_t m_NumWords = 0;
    /// 9-bit checksum of a packet read from a stream; builders compute their own.
    int32_t m_Checksum = 0;
    int32_t m_Line = -1;

private:
    std::unique_ptr<uint16_t[]> m_Data;
    int32_t m_Capacity = 0;
};

} // namespace Kvapi
