// The named character references that decoding knows.
#pragma once

#include <cstdint>

namespace Kvapi {

struct XmlCharRef
{
    const wchar_t* name;
    int32_t codePoint;
};

constexpr int kXmlCharRefCount = 253;
constexpr int kXmlCharRefBuckets = 130;
extern const XmlCharRef kXmlCharRefs[kXmlCharRefCount];
/// Entries of bucket b are kXmlCharRefs[start[b]] up to kXmlCharRefs[start[b + 1]].
extern const int16_t kXmlCharRefBucketStart[kXmlCharRefBuckets + 1];

/// Code point of a reference name as written (length characters below 128), 0 when unknown.
/// The exact spelling wins; otherwise the first entry equal without regard to case.
int32_t XmlLookupCharRef(const wchar_t* name, int32_t length);

} // namespace Kvapi
