#include "Xp/Base/StrHashDjb2.h"

namespace Kvapi {

uint32_t StrHashDjb2(const char* text)
{
    uint32_t h = 5381;
    if (text == nullptr)
        return h;
    for (; *text != '\0'; ++text)  // signed characters: bytes above 0x7F subtract
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*text)));
    return h;
}

} // namespace Kvapi
