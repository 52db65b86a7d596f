// Internal extensions of the public channels, for the maker's own tools: register and
// loop-back access, a write that another thread can cancel, the impairment emulation of
// the IP outputs, raw transmission on network outputs, and the section record of a frame
// transfer.
#pragma once

#include <cstdint>

#include "KvInpChannel.h"
#include "KvOutpChannel.h"
#include "KvapiResult.h"

namespace Kvapi {

/// Register and loop-back access of an input channel. The usage guard is not entered.
class KvInpChannelInt : public KvInpChannel
{
public:
    KVAPI_RESULT ReadRegister(int offset, uint32_t& value);
    KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t& value);
    KVAPI_RESULT WriteRegister(int offset, uint32_t value);
    KVAPI_RESULT WriteRegisterField(int offset, uint32_t mask, int shift, uint32_t value);
    KVAPI_RESULT SetLoopBackMode(int on);
    KVAPI_RESULT WriteLoopBackData(const uint8_t* data, int length);
};

class KvOutpChannelInt : public KvOutpChannel
{
public:
    /// Writes in chunks of at most the FIFO size while there is room, holding the
    /// implementation's lock; a set cancel flag (another thread's) ends it with
    /// KVAPI_E_CANCELLED, the bytes written so far staying in the FIFO. A null flag is the
    /// ordinary Write.
    virtual KVAPI_RESULT WriteCancellable(const uint8_t* data, int length,
                                          const volatile uint8_t* cancel);
    virtual KVAPI_RESULT ReadLoopBackData(uint8_t* buffer, int length);
    /// A random delay of up to maxMs (shaped by the exponent) per packet.
    virtual KVAPI_RESULT SetTxJitter(int maxMs, int exponent);
    virtual KVAPI_RESULT SetLoopBackMode(int on);
    /// Every n-th media, row-FEC and column-FEC packet is dropped (0: none).
    virtual KVAPI_RESULT SetTxPacketDrop(int media, int rowFec, int columnFec);
    virtual KVAPI_RESULT ReadRegister(int offset, uint32_t& value);
    virtual KVAPI_RESULT ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t& value);
    virtual KVAPI_RESULT WriteRegister(int offset, uint32_t value);
    virtual KVAPI_RESULT WriteRegisterField(int offset, uint32_t mask, int shift, uint32_t value);

    // Modulator-internal operations; KVAPI_E_NOT_SUPPORTED on other outputs.
    /// As SetTxControl, without programming a change to send and without the send flush.
    virtual KVAPI_RESULT SetTxControlNoFlush(int state);
    virtual KVAPI_RESULT IqModQuery(int a, int b, int c);
    /// The low byte of value is used.
    virtual KVAPI_RESULT IqModSetData(const uint8_t* data, int value);
    virtual KVAPI_RESULT GetHwInfo(int selector, int& value);
    virtual KVAPI_RESULT SetAttenuators2(int first, int second);
    /// count values (at most 5; missing ones -1).
    virtual KVAPI_RESULT SetAttenuators(int count, const int* values);
    virtual KVAPI_RESULT SetIqCorrection(bool enable, int a, int b, int c, int d);
    /// mode -2 chooses the DAC mode for the frequency.
    virtual KVAPI_RESULT SetRfControlInt(int64_t hz, int mode);
    virtual KVAPI_RESULT IqModExchange(int a, int b, int c);
    virtual KVAPI_RESULT SetHwSelect(bool flag, int value);
};

/// Raw transmission on an output of a network-capable IP port.
class NwOutpChannelInt : public KvOutpChannel
{
public:
    /// Switches the port option off first when this object switched it on.
    KVAPI_RESULT Detach(int flags) override;
    KVAPI_RESULT SetPortOption(bool on);
    /// One complete transmit entry (descriptor and frame) into the FIFO.
    KVAPI_RESULT WriteRawFrame(const uint8_t* entry, int count);
    /// One frame sent at once, outside the FIFO.
    KVAPI_RESULT SendRawPacket(const uint8_t* frame, int count);
    /// The data cut into entries of at most 1400 bytes, each with a transmit time one
    /// datagram interval at the channel's rate after the one before; KVAPI_E_NO_TSRATE at
    /// rate 0.
    KVAPI_RESULT WriteRawData(const uint8_t* data, int length);
    KVAPI_RESULT SendRawData(const uint8_t* data, int length);

private:
    KVAPI_RESULT RawData(const uint8_t* data, int length, bool fifo);

    bool m_PortOption = false;
    uint32_t m_TxTime = 0;  ///< reference-clock ticks of the next raw entry
};

/// Transfer parameters of a section of a frame.
class KvFrameBufTrParsSect
{
public:
    explicit KvFrameBufTrParsSect(int value) : m_Value(value) {}
    virtual ~KvFrameBufTrParsSect() = default;
    /// The format words arrive as the frame-transfer record takes them: third, first,
    /// second.
    KVAPI_RESULT Init(int64_t frame, uint8_t* buffer, int size, int format3, int format1,
                      int format2, int a, int b, int c);

    int64_t m_Frame = 0;
    uint8_t* m_Buffer = nullptr;
    int m_BufSize = 0;
    int m_Format[3] = {};
    int m_Extra[3] = {};
    int m_Value;
};

} // namespace Kvapi
