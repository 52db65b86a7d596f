// MD5 digest of a byte buffer as upper-case hexadecimal text (fingerprints of
// images read from a device).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kvapi {

/// The 32-character upper-case hexadecimal MD5 digest of `data`.
std::string Md5HexDigest(const std::vector<uint8_t>& data);

/// Runs the MD5 block function over the whole 64-byte blocks of `data` (`size`
/// is meant to be a multiple of 64; a shorter tail is left alone) and returns the
/// pointer behind the last block processed.
const uint8_t* Md5Transform(uint32_t state[4], const uint8_t* data, size_t size);

} // namespace Kvapi
