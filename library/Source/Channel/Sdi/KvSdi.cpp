/*
 * Passes each call and its arguments straight to the one KvSdiUtility it owns and hands the result
 * back unchanged. GetFrameToc, ExtractAudio and ExtractVideoField receive no frame, so what they
 * return depends on what the utility holds from call to call. Callers who share a KvSdi therefore
 * share that state as well.
 */
#include "Channel/Sdi/KvSdi.h"

namespace Kvapi {

KvSdi::KvSdi() : m_Utility(std::make_unique<KvSdiUtility>(false)) {}

KvSdi::~KvSdi() = default;

KVAPI_RESULT KvSdi::MakeBlackFrame(uint8_t* buffer, int* capacity, uint32_t format)
{
    // The constructor sets m_Utility, but it is protected, so a derived class can release it. In
    // that case the call returns KVAPI_E_INTERNAL and leaves buffer and capacity untouched; the
    // methods below follow the same pattern.
    return m_Utility ? m_Utility->MakeBlackFrame(buffer, capacity, format) : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvSdi::ConvertFrameFormat(const uint8_t* in, int* inSize, uint32_t inFormat,
                                       uint8_t* out, int* capacity, uint32_t outFormat)
{
    return m_Utility ? m_Utility->ConvertFrameFormat(in, inSize, inFormat, out, capacity, outFormat)
                     : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvSdi::BuildFrameToc(const uint8_t* frame, int size, uint32_t format, int mask,
                                  const KvSdiTocEntry** entries, int* count)
{
    return m_Utility ? m_Utility->BuildFrameToc(frame, size, format, mask, entries, count)
                     : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvSdi::GetFrameToc(const KvSdiTocEntry** entries, int* count)
{
    return m_Utility ? m_Utility->GetFrameToc(entries, count) : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvSdi::ExtractAncPacket(const KvSdiTocEntry* entry, uint16_t* out, int* capacity)
{
    return m_Utility ? m_Utility->ExtractAncPacket(entry, out, capacity) : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvSdi::ExtractAudio(int did, int* channelMask, int16_t* out, int* capacity)
{
    return m_Utility ? m_Utility->ExtractAudio(did, channelMask, out, capacity) : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvSdi::ExtractVideoLine(const KvSdiTocEntry* entry, uint16_t* out, int* capacity)
{
    return m_Utility ? m_Utility->ExtractVideoLine(entry, out, capacity) : KVAPI_E_INTERNAL;
}

KVAPI_RESULT KvSdi::ExtractVideoField(uint16_t* out, int* capacity, int field, int stride)
{
    return m_Utility ? m_Utility->ExtractVideoField(out, capacity, field, stride)
                     : KVAPI_E_INTERNAL;
}

} // namespace Kvapi
