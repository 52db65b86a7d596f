// The vital-product-data store of a device: items by keyword and the raw area.
#pragma once

#include "Proxy/Core/KvProxyBase.h"

namespace Kvapi {

class KvProxyCORE_VPD : public KvProxyBase<KvProxyType::CORE_VPD>
{
public:
    using KvProxyBase::KvProxyBase;
    /// The command numbers of the type.
    using Cmd = KvWire::FbCmd::CORE_VPD::Command;
    static constexpr uint32_t IoctlCode = KvProxyTypeCode(KvProxyType::CORE_VPD);
    static constexpr size_t MaxKeywordLength = 15;
    /// Largest item; a length query asks for this much.
    static constexpr uint32_t MaxItemSize = 0xFFFF;

    KVAPI_RESULT EraseSections(int sections, int flags);
    KVAPI_RESULT GetProperties(int32_t values[6]);
    /// *size is the buffer's size; 0 asks for the item's length only. On success *size is
    /// the item's length.
    KVAPI_RESULT ReadItem(int sections, const char* keyword, uint8_t* buffer, int* size,
                          int portIndex);
    KVAPI_RESULT WriteItem(int sections, const char* keyword, const uint8_t* data, int length,
                           int flags, int portIndex);
    KVAPI_RESULT DeleteItem(int sections, const char* keyword, int flags, int portIndex);
    /// Reads exactly *size bytes from the offset of the raw area (sections must be 0).
    KVAPI_RESULT ReadRaw(int sections, uint8_t* buffer, int offset, int* size, int portIndex);
    KVAPI_RESULT WriteRaw(int sections, const uint8_t* data, int offset, int size, int portIndex);

    /// Bits 0 and 1 exchanged, the others dropped: the driver's order of the write flags.
    static int32_t SwapFlags(int flags) { return ((flags & 1) << 1) | ((flags >> 1) & 1); }

private:
    KVAPI_RESULT CheckItemArgs(int sections, const char* keyword, int portIndex) const;
    void PutItemHeader(KvFbRequest& request, int sections, const char* keyword) const;
};

} // namespace Kvapi
