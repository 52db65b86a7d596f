#pragma once

#include "Bb2/IKvDal.h"

namespace Kvapi {

/// VPD by keyword and raw. Keyword and data lengths travel in one byte: longer ones are
/// refused with KVAPI_E_INVALID_ARG rather than cut.
class KvBb2Dal_Vpd : public KvDal_Vpd
{
public:
    static constexpr size_t MaxLength = 255;

    explicit KvBb2Dal_Vpd(IXpDriver& driver) : m_driver(driver) {}

    /// The driver's section byte of the public section flags.
    static uint8_t SectionByte(int sections);

    KVAPI_RESULT Delete(int sections, const std::string& keyword) override;
    /// maxLength 0..255, or -1; a reply claiming more than maxLength bytes gives
    /// KVAPI_E_DEV_DRIVER with the data untouched.
    KVAPI_RESULT Read(int sections, const std::string& keyword, std::vector<uint8_t>& data,
                      int maxLength) override;
    KVAPI_RESULT Write(int sections, const std::string& keyword,
                       const std::vector<uint8_t>& data) override;
    KVAPI_RESULT ReadRaw(std::vector<uint8_t>& data, int offset, int length) override;
    KVAPI_RESULT WriteRaw(const std::vector<uint8_t>& data, int offset) override;

private:
    IXpDriver& m_driver;
};

} // namespace Kvapi
