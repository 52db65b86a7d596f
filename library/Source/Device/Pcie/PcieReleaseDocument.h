// The release document in the firmware flash of a PCIe card of the new driver: an XML
// text that describes the programmed firmware package, its versions and variants, and
// the text parsers of its attributes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KvFirmwareReleaseInfo.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Fills the record from a NUL-terminated document in the first length bytes (a negative
/// length is an empty text). KVAPI_E_NOT_FOUND without a terminator or an "FpgaInfo"
/// root, KVAPI_E_INVALID_FORMAT for malformed content; variants read before a malformed
/// one stay in the record.
KVAPI_RESULT ParseReleaseDocument(const char* text, int length, KvFirmwareReleaseInfo* record);

/// "YYYY-MM-DD HH:MM", exactly 16 characters; the separators are not looked at. Fields
/// are written as they are read.
KVAPI_RESULT ParseBuildDate(const std::wstring& text, int32_t* year, int32_t* month,
                            int32_t* day, int32_t* hour, int32_t* minute);
/// The digit after the final "_" of a mnemonic of five characters or more.
KVAPI_RESULT ParseVariantNumber(const std::wstring& mnemonic, int32_t* number);
/// "true", "false" or empty (false).
KVAPI_RESULT ParseBool(const std::wstring& text, bool* value);
/// Empty, or 34 characters kept as they are.
KVAPI_RESULT ParseMd5(const std::wstring& text, std::string* md5);
/// "0x" and pairs of hexadecimal digits.
KVAPI_RESULT ParseHexBytes(const std::wstring& text, std::vector<uint8_t>* bytes);
std::wstring TrimWhiteSpace(const std::wstring& text);
/// Every byte with its bit order reversed.
void ReverseBitsInBytes(std::vector<uint8_t>* bytes);

} // namespace Kvapi
