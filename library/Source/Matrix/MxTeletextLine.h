// One 625-line teletext line of a frame: its line number and the 42 bytes after the
// clock run-in and framing code.
#pragma once

#include <array>
#include <cstdint>

namespace Kvapi {

struct MxTeletextLine
{
    int32_t m_Line = -1;
    std::array<uint8_t, 42> m_Data{};
};

} // namespace Kvapi
