// A frame collection that hands out plain aligned memory and counts references, and a
// frame over it with the raw vertical-blanking operations of the base class.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "KvMxRowConfig.h"
#include "Matrix/MxFrame.h"

namespace Kvapi::Test {

// Owns what it hands out: the blocks are freed when the collection is destroyed, not when the
// reference count falls, so it has to outlive the buffers that use its memory.
class TestFrameCollection : public IMxFrameCollection
{
public:
    void* Allocate(int32_t size, int32_t alignment) override
    {
        // m_Refuse plays an empty pool. Refused requests are not recorded.
        if (size <= 0 || m_Refuse)
            return nullptr;
        const size_t align = size_t(alignment < 16 ? 16 : alignment);
        // std::aligned_alloc wants a size that is a multiple of the alignment: 33 bytes at 32
        // become 64.
        const size_t bytes = (size_t(size) + align - 1) / align * align;
        void* p = std::aligned_alloc(align, bytes);
        if (p != nullptr)
            m_Blocks.emplace_back(static_cast<uint8_t*>(p));
        // Keeps the size as the caller asked for it, before the rounding above, so tests can check
        // the caller's own rounding.
        m_Requests.push_back(size);
        return p;
    }
    void AddRef() override { m_Refs++; }
    KVAPI_RESULT Prepare(int64_t, int32_t) override { return KVAPI_OK; }
    void Release() override { m_Refs--; }
    int32_t GetRefCount() const override { return m_Refs; }

    struct Free
    {
        // Memory from std::aligned_alloc must go back through std::free; the default deleter would
        // use delete.
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<uint8_t, Free>> m_Blocks;
    std::vector<int32_t> m_Requests;
    int32_t m_Refs = 0;
    bool m_Refuse = false;
};

// The raw-line operations pass straight to the base class's map helpers, while the packet
// operations only refuse, which is enough for the buffer tests.
class TestFrame : public IMxFrame
{
public:
    using IMxFrame::IMxFrame;

    KVAPI_RESULT AddAncPacket(KvMxAncPacket&, int, int, int) override { return KVAPI_E_NOT_SUPPORTED; }
    KVAPI_RESULT DeleteAncPackets(int, int, int, int, int, int, int, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT GetAncPackets(int, int, KvMxAncPacket*, int32_t&, int, int, int, int, int) override
    {
        return KVAPI_E_NOT_SUPPORTED;
    }
    KVAPI_RESULT MarkRawVbiLines(const std::vector<int>& lines) override { return MarkRawVbiLinesOfMap(lines); }
    KVAPI_RESULT GetRawVbiLines(std::vector<MxAncLineInfo*>& out) override
    {
        // Without a row configuration the lines asked for are an empty list.
        static const std::vector<int> kNone;
        return GetRawVbiLinesOfMap(m_pRowConfig != nullptr ? m_pRowConfig->m_Aux.m_RawVbi.m_Lines : kNone, out);
    }
    KVAPI_RESULT GetRawVbiLines(const std::vector<int>& lines, std::vector<MxAncLineInfo*>& out) override
    {
        return GetRawVbiLinesOfMap(lines, out);
    }
    void Reset() override {}
    int GetAudioCadencePos() override { return 0; }
};

class TestCommonData : public MxCommonData
{
public:
    using MxCommonData::MxCommonData;
    void Reset() override {}
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }
};

class TestEncData : public MxEncData
{
public:
    using MxEncData::MxEncData;
    void Reset() override {}
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }
};

class TestDecData : public MxDecData
{
public:
    using MxDecData::MxDecData;
    void Reset() override {}
    KVAPI_RESULT Reserved3() override { return KVAPI_E_NOT_IMPLEMENTED; }
};

} // namespace Kvapi::Test
