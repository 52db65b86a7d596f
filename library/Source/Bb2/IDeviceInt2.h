// The internal interface of a new-generation device object: firmware variants, register
// and I2C access, exclusive access and the VPD sections, raw VPD and its reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KvapiResult.h"
#include "Xp/Base/IInterface.h"

namespace Kvapi {

struct KvBb2FirmwareInfo;

/// A register field: the register's address and the field's bits.
struct KvBb2AddressMask
{
    int m_Address = 0;
    int m_Mask = 0;
};

class IDeviceInt2 : public IInterface
{
public:
    virtual KVAPI_RESULT GetFirmwareText(std::string& text) = 0;
    virtual KVAPI_RESULT GetFirmwareInfo(int variant, KvBb2FirmwareInfo* info) = 0;
    virtual KVAPI_RESULT GetFirmwareVariants(std::vector<int>& variants) = 0;
    virtual KVAPI_RESULT SwitchFirmwareVariant(int variant) = 0;
    // Register and field lists go to the driver as one batch each; the out lists are
    // written only on success.
    virtual KVAPI_RESULT ReadFields(const std::vector<KvBb2AddressMask>& fields,
                                    std::vector<uint32_t>& values) = 0;
    virtual KVAPI_RESULT WriteFields(const std::vector<KvBb2AddressMask>& fields,
                                     const std::vector<uint32_t>& values) = 0;
    virtual KVAPI_RESULT ReadRegisters(const std::vector<int>& addresses,
                                       std::vector<uint32_t>& values) = 0;
    virtual KVAPI_RESULT WriteRegisters(const std::vector<int>& addresses,
                                        const std::vector<uint32_t>& values) = 0;
    virtual KVAPI_RESULT I2cRead(int address, int length, std::vector<uint8_t>& data) = 0;
    virtual KVAPI_RESULT I2cWrite(int address, const std::vector<uint8_t>& data) = 0;
    virtual KVAPI_RESULT I2cWriteRead(int address, const std::vector<uint8_t>& data, int length,
                                      std::vector<uint8_t>& read) = 0;
    virtual KVAPI_RESULT ExclusiveAccess(bool acquire) = 0;
    virtual KVAPI_RESULT VpdDeleteRo(const std::string& keyword) = 0;
    /// typeNumber: -1 or the device's own.
    virtual KVAPI_RESULT VpdReset(int typeNumber) = 0;
    /// Area 0 by absolute offset, 16 from the end of the RW section.
    virtual KVAPI_RESULT VpdReadRaw(int area, std::vector<uint8_t>& data, int offset,
                                    int length) = 0;
    virtual KVAPI_RESULT VpdWriteRoStr(const std::string& keyword, const std::string& text,
                                       bool flag) = 0;
    virtual KVAPI_RESULT VpdWriteRo(const std::string& keyword, const std::vector<uint8_t>& data,
                                    bool flag) = 0;
    virtual KVAPI_RESULT VpdWriteRaw(int area, const std::vector<uint8_t>& data, int offset) = 0;
    /// Sections 2 (RO), 4 (RW) or 6 (both).
    virtual KVAPI_RESULT VpdReadSection(int sections, const std::string& keyword,
                                        std::vector<uint8_t>& data) = 0;
    virtual KVAPI_RESULT VpdWriteSection(int sections, const std::string& keyword,
                                         const std::vector<uint8_t>& data, int mode) = 0;
};

} // namespace Kvapi
