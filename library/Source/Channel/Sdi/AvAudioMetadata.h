// The audio metadata an SDI input carries in ancillary data, parsed from the card's ANC
// capture: 32-bit words of three 10-bit ANC words (bits 0-9, 10-19, 20-29).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KvAvInputStatus.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Streams of the metadata packets, by SDID 1 to 9.
constexpr int kAvMetadataStreams = 9;

/// Rebuilds the ANC packets of a capture and appends the user words of each packet with
/// SDID 1 to 9 to that stream (a first user word other than 0 and 0xCF is a header and
/// left out). Only whole 32-bit words are read.
void CollectAvMetadataStreams(const uint8_t* capture, size_t size,
                              std::vector<uint8_t> (&streams)[kAvMetadataStreams]);

/// One stream into a record: the 0xCF 0xFC section, the 0x3F 0xF3 section and the end
/// mark 0x0A 0x0A. KVAPI_E_OUT_OF_SYNC for a missing or short section, a segment that
/// runs past the stream, or no end mark.
KVAPI_RESULT ParseAvMetadataStream(const uint8_t* data, size_t size, KvAudioMetadata* record);

/// Every stream of a capture that parses, in SDID order.
void ParseAvMetadataCapture(const uint8_t* capture, size_t size,
                            std::vector<KvAudioMetadata>* list);

} // namespace Kvapi
