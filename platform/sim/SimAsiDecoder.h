// The receiving end of an ASI link: decodes 10-bit 8b/10b symbols with the 5b/6b and
// 3b/4b sub-block codes and checks the running disparity. Only K28.5 is a valid special
// character on the link.
#pragma once

#include <cstdint>

namespace KvSim {

class SimAsiDecoder
{
public:
    enum class Kind { Data, Comma, Invalid };

    /// The running disparity is taken from the first symbol.
    void Reset() { m_disparity = -1; }
    /// Decodes one symbol (bit 0 first on the line). Invalid for a code violation or a
    /// symbol of the wrong disparity; the disparity then restarts from the next symbol.
    Kind Decode(uint16_t symbol, uint8_t& byte);
    /// -1 unknown, 0 negative, 1 positive.
    int Disparity() const { return m_disparity; }

private:
    int m_disparity = -1;
};

} // namespace KvSim
