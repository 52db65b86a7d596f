// Operations of the own port's sub-device: receive and transmit, failsafe, shared DMA
// buffers and the register blocks.
#include "Device/Kva/KvaMultiHal.h"

namespace Kvapi {

// Forwards receive, transmit, failsafe, DMA buffer and register operations of a multi-sub-device
// card to the one KvaHal that serves the card's own port. Each method wraps the matching KvaHal
// call in a lambda and hands it to OnOwnPort, which resolves the sub-device first and runs the
// lambda only if that succeeds. A routing error is returned as it is, and otherwise the caller
// gets the sub-device's own result. Nothing is cached here: the sub-device is looked up anew on
// every call, from the state that attaching and port selection left in the object.
KVAPI_RESULT KvaMultiHal::RxRead(uint8_t* buffer, int length, int* count)
{
    // Capturing by reference is sound because OnOwnPort runs the lambda before it returns. An
    // operation that was stored and run later would refer to parameters that no longer exist. If
    // routing fails, count is left unwritten, so the result must be checked before count is used.
    return OnOwnPort([&](KvaHal& sub) { return sub.RxRead(buffer, length, count); });
}

KVAPI_RESULT KvaMultiHal::RxClearFlags(int flags)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.RxClearFlags(flags); });
}

KVAPI_RESULT KvaMultiHal::SetRxInvert(int mode)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetRxInvert(mode); });
}

KVAPI_RESULT KvaMultiHal::GetRxFlags(int* flags, int* latched)
{
    // Both pointers go straight to the sub-device. After a routing error neither has been written,
    // so the caller's variables keep their earlier contents.
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxFlags(flags, latched); });
}

KVAPI_RESULT KvaMultiHal::RxLedControl(int state)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.RxLedControl(state); });
}

KVAPI_RESULT KvaMultiHal::RxReset(int kind)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.RxReset(kind); });
}

KVAPI_RESULT KvaMultiHal::GetRxStatusEx(int* packetSize, int* secondSize, int* clock)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxStatusEx(packetSize, secondSize, clock); });
}

KVAPI_RESULT KvaMultiHal::GetRxTsRateBps(int* bps)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxTsRateBps(bps); });
}

KVAPI_RESULT KvaMultiHal::GetRxViolCount(int* count)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetRxViolCount(count); });
}

KVAPI_RESULT KvaMultiHal::TxClearFlags(int flags)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.TxClearFlags(flags); });
}

KVAPI_RESULT KvaMultiHal::GetTxPacketOverhead(int* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetTxPacketOverhead(value); });
}

KVAPI_RESULT KvaMultiHal::GetExtClkFreq(int* hz)
{
    // Asks the own port's sub-device, unlike GetRefClkCnt and GetRefClkCnt64, which the route
    // tables send to the card's first sub-device. The two kinds of clock query can therefore be
    // answered by different sub-devices.
    return OnOwnPort([&](KvaHal& sub) { return sub.GetExtClkFreq(hz); });
}

KVAPI_RESULT KvaMultiHal::GetTxFlags(int* flags, int* latched)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetTxFlags(flags, latched); });
}

KVAPI_RESULT KvaMultiHal::GetTxReg44(uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetTxReg44(value); });
}

KVAPI_RESULT KvaMultiHal::SetTxReg44(uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetTxReg44(value); });
}

KVAPI_RESULT KvaMultiHal::SetTxReg4Bit17(int value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetTxReg4Bit17(value); });
}

KVAPI_RESULT KvaMultiHal::TxReset(int kind)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.TxReset(kind); });
}

KVAPI_RESULT KvaMultiHal::TxWrite(const uint8_t* buffer, int length, int* count)
{
    // The data pointer is passed on without a copy or a length check at this level, so the limits
    // on length and the meaning of count are those of the sub-device's TxWrite.
    return OnOwnPort([&](KvaHal& sub) { return sub.TxWrite(buffer, length, count); });
}

KVAPI_RESULT KvaMultiHal::SetTxLoopback(uint8_t on)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetTxLoopback(on); });
}

// Takes no port and so concerns the own port's sub-device. SetFailsafeAlivePort is the variant for
// a given card port, and it falls back to the own port's sub-device for -1.
KVAPI_RESULT KvaMultiHal::SetFailsafeAlive()
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetFailsafeAlive(); });
}

KVAPI_RESULT KvaMultiHal::SetFailsafeConfig(uint8_t enable, int timeout)
{
    // No port number is passed along. By contrast, for a card port whose PortRoute is {1, 2},
    // SetFailsafeConfigPort addresses sub-device 1 and passes it port 2 as the first argument.
    return OnOwnPort([&](KvaHal& sub) { return sub.SetFailsafeConfig(enable, timeout); });
}

KVAPI_RESULT KvaMultiHal::GetFailsafeInfo(uint8_t* enable, int* timeout, uint8_t* alive)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.GetFailsafeInfo(enable, timeout, alive); });
}

KVAPI_RESULT KvaMultiHal::SetDmaOwner(int kind, int value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.SetDmaOwner(kind, value); });
}

// The channel is passed as given and is not translated through the card port map, so it is a
// number in the sub-device's terms. Creating, starting, stopping and releasing a buffer each
// resolve the sub-device separately, and they reach the same one only while the own port and the
// port map stay unchanged.
KVAPI_RESULT KvaMultiHal::DmaBufferCreate(int mode, int channel, int kind, int size, void* buffer)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.DmaBufferCreate(mode, channel, kind, size, buffer);
    });
}

KVAPI_RESULT KvaMultiHal::DmaBufferRelease(int channel, int kind)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaBufferRelease(channel, kind); });
}

KVAPI_RESULT KvaMultiHal::DmaBufferStart(int unused, int value, int size)
{
    // The first argument is forwarded despite its name, which keeps the call identical to the
    // sub-device's signature.
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaBufferStart(unused, value, size); });
}

KVAPI_RESULT KvaMultiHal::DmaBufferStop(int unused, int value, int size)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.DmaBufferStop(unused, value, size); });
}

// The offset is relative to the own port's sub-device. To read the same register on a chosen
// sub-device, ReadSubDvcRegister takes an index and calls that KvaHal's ReadRegister directly,
// without passing through here.
KVAPI_RESULT KvaMultiHal::ReadRegister(int offset, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.ReadRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::ReadRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) {
        // Mask and shift are handed over uninterpreted; extracting the field is left to the
        // sub-device.
        return sub.ReadRegisterField(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteRegister(int offset, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.WriteRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::WriteRegisterMasked(int offset, uint32_t mask, int shift, uint32_t value)
{
    // Sent as one masked call rather than a separate read and write from here, so how the other
    // bits are preserved is decided in the sub-device's KvaHal.
    return OnOwnPort([&](KvaHal& sub) {
        return sub.WriteRegisterMasked(offset, mask, shift, value);
    });
}

// This block and the Mod, Rf, Rx and Tx blocks below have no counterpart in the table of
// operations that take a sub-device index; these methods follow the own port alone.
KVAPI_RESULT KvaMultiHal::ReadGpsRegister(int offset, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.ReadGpsRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::ReadGpsRegisterField(int offset, uint32_t mask, int shift,
                                               uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.ReadGpsRegisterField(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteGpsRegister(int offset, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.WriteGpsRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::WriteGpsRegisterMasked(int offset, uint32_t mask, int shift,
                                                 uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.WriteGpsRegisterMasked(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::ReadModRegister(int offset, uint32_t* value)
{
    // Plain access to this block is forwarded, whereas GetModReg32Bit0 and SetModReg32Bit0 have
    // overrides of their own outside the route tables.
    return OnOwnPort([&](KvaHal& sub) { return sub.ReadModRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::ReadModRegisterField(int offset, uint32_t mask, int shift,
                                               uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.ReadModRegisterField(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteModRegister(int offset, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.WriteModRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::WriteModRegisterMasked(int offset, uint32_t mask, int shift,
                                                 uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.WriteModRegisterMasked(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::ReadRfRegister(int offset, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.ReadRfRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::ReadRfRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.ReadRfRegisterField(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteRfRegister(int offset, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.WriteRfRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::WriteRfRegisterMasked(int offset, uint32_t mask, int shift,
                                                uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.WriteRfRegisterMasked(offset, mask, shift, value);
    });
}

// The signature has to match its row in KVA_MULTI_OWN_PORT_OPS, since the class declaration is
// generated from that row; a parameter change must be made in both places.
KVAPI_RESULT KvaMultiHal::ReadRxRegister(int offset, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.ReadRxRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::ReadRxRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.ReadRxRegisterField(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteRxRegister(int offset, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.WriteRxRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::WriteRxRegisterMasked(int offset, uint32_t mask, int shift,
                                                uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.WriteRxRegisterMasked(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::ReadTxRegister(int offset, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.ReadTxRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::ReadTxRegisterField(int offset, uint32_t mask, int shift, uint32_t* value)
{
    return OnOwnPort([&](KvaHal& sub) {
        return sub.ReadTxRegisterField(offset, mask, shift, value);
    });
}

KVAPI_RESULT KvaMultiHal::WriteTxRegister(int offset, uint32_t value)
{
    return OnOwnPort([&](KvaHal& sub) { return sub.WriteTxRegister(offset, value); });
}

KVAPI_RESULT KvaMultiHal::WriteTxRegisterMasked(int offset, uint32_t mask, int shift,
                                                uint32_t value)
{
    // As with the other masked writes, value and shift go on unchanged, so the caller must supply
    // them in the form the sub-device's method expects.
    return OnOwnPort([&](KvaHal& sub) {
        return sub.WriteTxRegisterMasked(offset, mask, shift, value);
    });
}

} // namespace Kvapi
