// Character conversion to wide strings through the C library's converters.
#pragma once

#include <cstddef>
#include <string>

namespace Kvapi {

/// Converts `length` bytes from the named encoding into at most `maxChars` wide
/// characters; the converted characters (what converted before a bad sequence), and an
/// empty text when the converter cannot be opened.
std::wstring XpIconvToWide(const char* fromCode, const void* bytes, size_t length, size_t maxChars);

} // namespace Kvapi
