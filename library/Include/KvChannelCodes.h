// The codes of the channels' status and control words: the flags GetFlags reports and
// ClearFlags clears, the receive and transmit control states, and the receive and
// transmit modes (SetRxMode, SetTxMode) with their packet formats and option bits.
#pragma once

#include <cstdint>

namespace Kvapi {

// ---------------------------------------------------------------------------------------
// Flags: GetFlags gives the current word and the latched word, in which a flag stays set
// until ClearFlags clears it.

enum : int {
    KVAPI_RX_FLAG_OVFL = 0x02,         ///< inputs: the FIFO overflowed, data were lost
    KVAPI_RX_FLAG_SYNCERR = 0x04,      ///< inputs: a packet or frame arrived out of sync
    KVAPI_RX_FLAG_DEVOVFL = 0x100,     ///< software demodulation: the device's buffer overflowed
    KVAPI_RX_FLAG_RINGFULL = 0x400,    ///< software demodulation: the host's sample ring was full
    KVAPI_TX_FLAG_FIFO_UFL = 0x02,     ///< outputs: the FIFO ran empty while sending
    KVAPI_TX_FLAG_SYNCERR = 0x04,      ///< outputs: data without packet sync were dropped
    KVAPI_TX_FLAG_SENDFAIL = 0x40,     ///< IP outputs: a datagram could not be sent
    KVAPI_TX_FLAG_FRAMESTATUS = 0x200, ///< SDI outputs of new-generation devices: a frame reported a fault
};

// ---------------------------------------------------------------------------------------
// Control states: SetRxControl / GetRxControl, SetTxControl / GetTxControl.

enum : int {
    KVAPI_RXCTRL_IDLE = 0,  ///< inputs: not receiving
    KVAPI_RXCTRL_RCV = 1,   ///< inputs: receiving into the FIFO
    KVAPI_TXCTRL_IDLE = 1,  ///< outputs: stopped; Write is refused
    KVAPI_TXCTRL_HOLD = 2,  ///< outputs: data accepted into the FIFO, nothing sent
    KVAPI_TXCTRL_SEND = 3,  ///< outputs: sending
};

// ---------------------------------------------------------------------------------------
// Receive modes: the packet format in the low five bits, or'ed with the option bits;
// SDI modes carry KVAPI_RXMODE_SDI and their own bits instead.

enum : int {
    KVAPI_RXMODE_MASK = 0x1F,            ///< the bits of the packet format
    KVAPI_RXMODE_ST188 = 17,             ///< 188-byte packets
    KVAPI_RXMODE_ST204 = 18,             ///< 204-byte packets (188-byte ones zero-padded)
    KVAPI_RXMODE_STMP2 = 19,             ///< packets as received, 188 or 204 bytes
    KVAPI_RXMODE_STRAW = 20,             ///< the raw stream, no packet alignment
    KVAPI_RXMODE_STL3 = 21,              ///< L3 frames of the selected stream
    KVAPI_RXMODE_STL3FULL = 22,          ///< L3 frames of the selected stream, dummy records for lost ones
    KVAPI_RXMODE_RAWASI = 24,            ///< raw ASI symbols (classic ports with RAWASI)
    KVAPI_RXMODE_STTRP = 25,             ///< 204-byte packets followed by a 4-byte trailer
    KVAPI_RXMODE_STL3ALL = 26,           ///< every L3 frame, with dummy records for lost ones
    KVAPI_RXMODE_GSE = 27,               ///< GSE packets of the selected stream
    KVAPI_RXMODE_TIMESTAMP32 = 0x1000000, ///< option: a 4-byte 54 MHz time stamp before each packet or frame
    KVAPI_RXMODE_TIMESTAMP64 = 0x2000000, ///< option: two time-stamp words before each SDI frame
    KVAPI_RXMODE_RXTIME = 0x4000000,     ///< option: the 8-byte receive time before each packet
    KVAPI_RXMODE_SDI = 0x1000,           ///< an SDI mode
    KVAPI_RXMODE_SDI_FULL = 0x1100,      ///< SDI: whole frames
    KVAPI_RXMODE_SDI_ACTVID = 0x1200,    ///< SDI: active video only
    KVAPI_RXMODE_SDI_HUFFMAN = 0x2000,   ///< SDI option: compressed data
    KVAPI_RXMODE_SDI_10B = 0x4000,       ///< SDI option: 10-bit samples
    KVAPI_RXMODE_SDI_16B = 0x8000,       ///< SDI option: one sample per 16-bit word
    KVAPI_RXMODE_SDI_NBO = 0x10000,      ///< SDI option: network byte order
    KVAPI_RXMODE_SDI_HEADER = 0x20000,   ///< SDI option: a 32-byte header block before each frame
};

// ---------------------------------------------------------------------------------------
// Transmit modes: the packet format in the low five bits; SDI modes use the bits of the
// receive modes.

enum : int {
    KVAPI_TXMODE_MASK = 0x1F,       ///< the bits of the packet format
    KVAPI_TXMODE_188 = 17,         ///< 188-byte packets
    KVAPI_TXMODE_192 = 18,         ///< non-IP outputs: 192-byte packets
    KVAPI_TXMODE_204 = 19,         ///< 204-byte packets
    KVAPI_TXMODE_ADD16 = 20,       ///< IP outputs: 188-byte packets written, 204 sent; others: 204
    KVAPI_TXMODE_MIN16 = 21,       ///< IP outputs: 204-byte packets written, 188 sent; others: 204
    KVAPI_TXMODE_RAWETH = 22,      ///< IP outputs: raw Ethernet frames
    KVAPI_TXMODE_ST2022_6 = KVAPI_RXMODE_SDI_FULL | KVAPI_RXMODE_SDI_10B,  ///< IP outputs: SDI over IP (SMPTE ST 2022-6)
};

} // namespace Kvapi
