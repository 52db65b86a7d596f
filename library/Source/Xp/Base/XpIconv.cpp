/*
 * Runs one iconv pass from the named encoding into a buffer of maxChars wide characters and
 * returns the part that was written.
 */
#include "Xp/Base/XpIconv.h"

#include <iconv.h>

#include <vector>

namespace Kvapi {

std::wstring XpIconvToWide(const char* fromCode, const void* bytes, size_t length, size_t maxChars)
{
    iconv_t cd = iconv_open("WCHAR_T", fromCode);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::vector<wchar_t> out(maxChars);
    char* in = const_cast<char*>(static_cast<const char*>(bytes));
    size_t inLeft = length;
    char* outPtr = reinterpret_cast<char*>(out.data());
    size_t outLeft = maxChars * sizeof(wchar_t);
    // The count comes from outLeft, not from the return value: with 4-byte characters and room for
    // 10, 28 bytes left mean 12 written, so 3 characters.
    iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    const size_t chars = (maxChars * sizeof(wchar_t) - outLeft) / sizeof(wchar_t);
    return std::wstring(out.data(), chars);
}

} // namespace Kvapi
