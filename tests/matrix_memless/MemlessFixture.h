// Row configurations and a frame collection of the memoryless pipeline's tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "Matrix/MxFrameMemless.h"
#include "Matrix/MxRowConfig.h"

namespace Kvapi::Test {

/// An enabled row with video, audio and ANC packets written by the frame.
inline KvMxRowConfig MemlessRow(int pixelFormat = 1)
{
    KvMxRowConfig c;
    c.m_Enable = true;
    c.m_Video.m_Enable = true;
    c.m_Video.m_PixelFormat = pixelFormat;
    c.m_Audio.m_Enable = true;
    c.m_Audio.m_Default.m_Enable = true;
    c.m_Aux.m_Enable = true;
    c.m_Aux.m_DecodeAll = true;
    c.m_Aux.m_Anc.m_Mode = 0;
    return c;
}

/// Memory for one frame outside a cache; a request of a listed size is refused.
class MemlessTestCollection : public IMxFrameCollection
{
public:
    void* Allocate(int32_t size, int32_t alignment) override
    {
        m_Requests.push_back(size);
        for (int32_t refused : m_Refuse)
            if (refused == size)
                return nullptr;
        if (size <= 0 || alignment <= 0)
            return nullptr;
        const size_t align = size_t(alignment < 16 ? 16 : alignment);
        void* p = std::aligned_alloc(align, (size_t(size) + align - 1) / align * align);
        m_Blocks.emplace_back(p);
        return p;
    }
    void AddRef() override { m_Refs++; }
    KVAPI_RESULT Prepare(int64_t, int32_t) override { return KVAPI_OK; }
    void Release() override { m_Refs--; }
    int32_t GetRefCount() const override { return m_Refs; }

    struct Free
    {
        void operator()(void* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<void, Free>> m_Blocks;
    std::vector<int32_t> m_Requests;
    std::vector<int32_t> m_Refuse;
    int32_t m_Refs = 0;
};

/// A frame of the standard over the collection, set up from the configuration.
struct MemlessFrameUnderTest
{
    MemlessFrameUnderTest(const KvMxRowConfig& config, int vidStd, int linkStd = -1,
                          std::vector<int32_t> refuse = {})
    {
        collection.m_Refuse = std::move(refuse);
        frame = std::make_unique<MxFrame>(&collection, 0, MxVidStdPropsSdi(KvVideoStandard{vidStd, 0}, linkStd));
        frame->m_pRowConfig = new MxRowConfig(config);
        setup = MxFrame::SetupFrames({frame.get()});
        frame->SetStatusWithData(0);
        frame->m_FrameNumber = 0;
        frame->Reset();
    }

    MemlessTestCollection collection;
    std::unique_ptr<MxFrame> frame;
    KVAPI_RESULT setup = KVAPI_OK;
};

} // namespace Kvapi::Test
