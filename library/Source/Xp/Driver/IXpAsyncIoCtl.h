// One ioctl that a thread waits for until the driver node becomes readable.
#pragma once

#include <cstdint>
#include <vector>

#include "Xp/Base/IInterface.h"

namespace Kvapi {

/// The owner sets the code and fills the input; the wait performs the ioctl with the
/// output as reply room and leaves the driver status or errno in m_status.
class IXpAsyncIoCtl : public IInterface
{
public:
    int32_t m_tag = -1;     ///< free for the owner
    uint32_t m_code = 0;    ///< ioctl request code
    int32_t m_status = 0;   ///< driver status or errno of the completed ioctl

    /// The array's data (null when empty); its size in bytes through the pointer.
    void* GetInputBuffer(uint32_t* size);
    void* GetOutputBuffer(uint32_t* size);
    /// Growing appends zero bytes, shrinking cuts.
    void ResizeInput(uint32_t size) { m_input.resize(size); }
    void ResizeOutput(uint32_t size) { m_output.resize(size); }

private:
    std::vector<uint8_t> m_input;
    std::vector<uint8_t> m_output;
};

inline void* IXpAsyncIoCtl::GetInputBuffer(uint32_t* size)
{
    if (size != nullptr)
        *size = static_cast<uint32_t>(m_input.size());
    return m_input.empty() ? nullptr : m_input.data();
}

inline void* IXpAsyncIoCtl::GetOutputBuffer(uint32_t* size)
{
    if (size != nullptr)
        *size = static_cast<uint32_t>(m_output.size());
    return m_output.empty() ? nullptr : m_output.data();
}

} // namespace Kvapi
