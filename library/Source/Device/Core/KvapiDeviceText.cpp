/*
 * Turns device and hardware-function descriptors into display text: model name, location, port
 * function or serial number, chosen by a kind number. The exported functions check their pointers,
 * empty the caller's buffer and build a string from the helpers, which CopyOut or SerialText then
 * puts in the buffer. The wide-character functions run the narrow ones on a temporary buffer
 * through Widened, so both forms share the same kinds, limits and result codes. No state is kept
 * between calls.
 */
#include "KvapiDeviceText.h"
#include "Caps/CapabilityTable.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>


namespace Kvapi {

namespace {

std::string DottedIp(const uint8_t ip[4])
{
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
           "." + std::to_string(ip[3]);
}

// Builds prefix, type number, optional suffix and sub-type letter, in that order; type 100 with
// sub-type 3 on PCI gives "KVA-100C". The capabilities count only when hwFunction is true, which
// is why the device-level callers can pass an empty set.
std::string Model(const DeviceDescriptor& d, bool hwFunction, const KvCaps& caps)
{
    if (d.m_Category == KV_CAT_LOCAL_NW)
        return d.m_SubType == 2 ? "Any-Local-IP" : "Local IP: " + DottedIp(d.m_Ip);
    // Must come before the switch: this name is complete, and the general path would end it with
    // the letter A instead of "-ASI".
    if (d.m_TypeNumber == 5134 && d.m_SubType == 1)
        return "KVA-5134-ASI";
    std::string text;
    switch (d.m_Category) {
    case KV_CAT_PCI:
        text = "KVA-" + std::to_string(d.m_TypeNumber);
        if (hwFunction && d.m_TypeNumber == 934 && caps.Has(CAP_TX_DVBS2))
            text += "S2";
        else if (hwFunction && d.m_TypeNumber == 986 && caps.Has(CAP_TX_DVBT))
            text += "T";
        break;
    case KV_CAT_USB:
        text = "KVU-" + std::to_string(d.m_TypeNumber);
        break;
    case KV_CAT_NW:
        // Only a device description uses the "KVM-" prefix, from type 8200 up; a hardware function
        // of the same type reads "KVE-8200".
        text = (!hwFunction && d.m_TypeNumber > 8199 ? "KVM-" : "KVE-") +
               std::to_string(d.m_TypeNumber);
        break;
    default:
        text = "???";
        break;
    }
    // The sub-type comes from the driver: only 1 to 26 name a letter.
    if (d.m_SubType >= 1 && d.m_SubType <= 26)
        text += static_cast<char>('A' + d.m_SubType - 1);
    return text;
}

std::string Location(const DeviceDescriptor& d)
{
    char hex[16];
    switch (d.m_Category) {
    case KV_CAT_PCI:
        return " in slot " + std::to_string(d.m_PciSlot);
    case KV_CAT_USB:
        // At least two digits, so address 10 gives "0A"; even a full 32-bit value needs eight
        // digits and the terminator, well within the buffer.
        std::snprintf(hex, sizeof hex, "%02X", unsigned(d.m_UsbAddress));
        return std::string(" at 0x") + hex;
    case KV_CAT_NW:
        return " at " + DottedIp(d.m_Ip);
    default:
        return "";
    }
}

// Decides whether kind 1 needs the port number to be unambiguous. Bit 0 of the port class compares
// against the number of inputs, bit 1 against the outputs, and a class of zero against all ports.
// A class 1 port on a device with one input and four outputs needs no number, unless the port
// itself can be both input and output.
bool PortTellsApart(const HwFunctionDescriptor& f)
{
    const int flags = f.m_PortClass;
    return (flags == 0 && f.m_Device.m_NumPorts > 1) ||
           ((flags & 1) != 0 && f.m_Device.m_NumInputs > 1) ||
           ((flags & 2) != 0 && f.m_Device.m_NumOutputs > 1) ||
           (f.m_Caps.Has(CAP_INPUT) && f.m_Caps.Has(CAP_OUTPUT));
}

bool HasAny(const KvCaps& c, std::initializer_list<int> indices)
{
    for (int i : indices)
        if (c.Has(i))
            return true;
    return false;
}

// The first match wins, so the order of the tests is part of the result: special roles such as
// monitor and genlock come before the plain interfaces, which come before modulator, demodulator
// and the rest. Where no short form exists, shortName changes nothing.
std::string PortFunction(const KvCaps& c, bool shortName)
{
    const KvCaps asi = KvCaps::FromIndex(CAP_ASI);
    const KvCaps sdi = KvCaps::FromIndex(CAP_SDI);
    // Masking leaves just the ASI and SDI bits, so the three comparisons below ignore whatever
    // else the port can do.
    const KvCaps asiSdi = KvCaps::And(c, KvCaps::Or(asi, sdi));
    const bool asiOnly = KvCaps::Equals(asiSdi, asi);
    const bool sdiOnly = KvCaps::Equals(asiSdi, sdi);
    const bool both = KvCaps::Equals(asiSdi, KvCaps::Or(asi, sdi));
    auto name = [shortName](const char* longText, const char* shortText) {
        return std::string(shortName ? shortText : longText);
    };

    if (c.IsEmpty())
        return name("Not available", "N/A");
    if (c.Has(CAP_MONITOR)) {
        if (asiOnly)
            return "ASI Monitor";
        if (both)
            return "ASI/SDI Monitor";
        if (c.Has(CAP_HDMI))
            return "HDMI Monitor";
        return "Monitor";
    }
    if (c.Has(CAP_GENREF) && c.Has(CAP_VIRTUAL))
        return "Internal Reference (Virtual Port)";
    if (c.Has(CAP_GENREF) && !HasAny(c, {CAP_INPUT, CAP_OUTPUT, CAP_IP}))
        return "Analog Genlock";
    // Tested before ASI, so a port with both CAP_ASI and CAP_SDIRX reads "SDI".
    if (sdiOnly || c.Has(CAP_SDIRX))
        return "SDI";
    if (asiOnly)
        return name("DVB-ASI", "ASI");
    if (both)
        return "ASI/SDI";
    if (c.Has(CAP_SPI))
        return HasAny(c, {CAP_SPI625I50, CAP_SPI525I59_94}) ? "SPI/BT656"
                                                                  : name("DVB-SPI", "SPI");
    if (c.Has(CAP_IP))
        return "IP";
    if (c.Has(CAP_MOD)) {
        if (c.Has(CAP_TX_DVBS) && !c.Has(CAP_TX_DVBS2))
            return "DVB-S";
        const bool qam = HasAny(c, {CAP_TX_QAMA, CAP_TX_QAMB, CAP_TX_QAMC});
        // A port is named after QAM only if it offers none of these standards; QAM together with
        // DVB-T, for example, ends as the general modulator name.
        const bool other = HasAny(c, {CAP_TX_ATSC, CAP_TX_DTMB, CAP_TX_DVBT,
                                      CAP_TX_ISDBT, CAP_TX_MH});
        if (qam && !other)
            return "QAM";
        return name("Modulator", "MOD");
    }
    if (c.Has(CAP_DEMOD)) {
        const bool qam = HasAny(c, {CAP_RX_QAMA, CAP_RX_QAMB, CAP_RX_QAMC});
        const bool other = HasAny(c, {CAP_RX_ATSC, CAP_RX_DTMB, CAP_RX_DVBT,
                                      CAP_RX_ISDBT, CAP_RX_MH});
        if (qam && !other)
            return "QAM";
        // Unlike in the modulator branch, DVB-S is ruled out here as soon as the port also
        // receives QAM.
        if (!qam && c.Has(CAP_RX_DVBS) && !c.Has(CAP_RX_DVBS2))
            return "DVB-S";
        return c.Has(CAP_IFADC) ? "ADC" : name("Demodulator", "DEMOD");
    }
    if (c.Has(CAP_RS422))
        return "RS-422";
    if (c.Has(CAP_IFADC))
        return "IF ADC";
    if (c.Has(CAP_GPSTIME))
        return name("GPS 10MHz/1pps input", "GPS");
    if (c.Has(CAP_PHASENOISE))
        return name("Phase noise emulation", "PN");
    if (c.Has(CAP_HDMI))
        return "HDMI";
    if (c.Has(CAP_AVENC))
        return name("Encoder", "ENC");
    return "???";
}

// All or nothing: text that does not fit is not cut short, and the buffer stays as it was. The
// strict comparison keeps room for the terminator, so "SDI" needs a length of 4. A negative length
// counts as zero, which nothing fits.
KVAPI_RESULT CopyOut(const std::string& text, char* buffer, int length)
{
    if (text.size() < size_t(length > 0 ? length : 0)) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return KVAPI_OK;
    }
    return KVAPI_E_BUF_TOO_SMALL;
}

// The serial number as ten digits grouped 4-3-3, written over the buffer from its end.
KVAPI_RESULT SerialText(int64_t serial, char* buffer, int length)
{
    if (serial < 0)
        return KVAPI_E_INVALID_ARG;
    if (const KVAPI_RESULT r = CopyOut(std::to_string(serial), buffer, length); r != KVAPI_OK)
        return r;
    const size_t digits = std::strlen(buffer);
    // The grouped form takes 12 characters and a terminator, so a length of 13 is the least that
    // works, even for a short serial.
    if (digits > 10 || length <= 12) {
        buffer[0] = '\0';
        return KVAPI_E_INVALID_ARG;
    }
    buffer[12] = '\0';
    // Working from the end is what lets source and target share the buffer: a digit is read before
    // its place is overwritten. Serial 42 becomes "0000.000.042", with zeros once the digits run
    // out.
    size_t from = digits;
    for (int to = 11; to >= 0; to--)
        buffer[to] = to == 4 || to == 8 ? '.' : from > 0 ? buffer[--from] : '0';
    return KVAPI_OK;
}

template <class Text>
KVAPI_RESULT Widened(Text narrow, wchar_t* buffer, int length)
{
    if (buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    // One element at least, as an empty vector may give a null data pointer, which the narrow
    // function would report as a bad buffer instead of one that is too small.
    std::vector<char> temp(size_t(length > 0 ? length : 1), '\0');
    const KVAPI_RESULT r = narrow(temp.data());
    if (length > 0)
        buffer[0] = L'\0';
    // The cast through unsigned char keeps bytes above 127 from turning into negative values. On
    // failure the caller is left with an empty string.
    if (r == KVAPI_OK)
        for (int i = 0; i < length; i++)
            if ((buffer[i] = wchar_t(static_cast<unsigned char>(temp[size_t(i)]))) == L'\0')
                break;
    return r;
}

} // namespace

KVAPI_RESULT KvapiDeviceDescText(const DeviceDescriptor* d, int kind, char* buffer, int length)
{
    if (d == nullptr || buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (length > 0)
        buffer[0] = '\0';
    switch (kind) {
    case 0: return CopyOut(Model(*d, false, KvCaps()), buffer, length);
    case 1: return CopyOut(Model(*d, false, KvCaps()) + Location(*d), buffer, length);
    case 2: return SerialText(d->m_Serial, buffer, length);
    // An unknown kind is no error: it yields an empty string, given room for the terminator.
    default: return CopyOut("", buffer, length);
    }
}

KVAPI_RESULT KvapiHwFuncDescText(const HwFunctionDescriptor* f, int kind, char* buffer,
                                 int length)
{
    if (f == nullptr || buffer == nullptr)
        return KVAPI_E_INVALID_BUF;
    if (length > 0)
        buffer[0] = '\0';
    const DeviceDescriptor& d = f->m_Device;
    const std::string port = " port " + std::to_string(f->m_Port);
    switch (kind) {
    case 0: return CopyOut(Model(d, true, f->m_Caps), buffer, length);
    case 1:
        return CopyOut(Model(d, true, f->m_Caps) + (PortTellsApart(*f) ? port : ""), buffer,
                       length);
    case 2: return CopyOut(Model(d, true, f->m_Caps) + Location(d), buffer, length);
    case 3: return CopyOut(PortFunction(f->m_Caps, false), buffer, length);
    case 4: return CopyOut(PortFunction(f->m_Caps, true), buffer, length);
    case 5: return CopyOut(Model(d, true, f->m_Caps) + port, buffer, length);
    case 6: return SerialText(d.m_Serial, buffer, length);
    default: return CopyOut("", buffer, length);
    }
}

KVAPI_RESULT KvapiDeviceDescWText(const DeviceDescriptor* d, int kind, wchar_t* buffer,
                                  int length)
{
    if (d == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Widened([&](char* temp) { return KvapiDeviceDescText(d, kind, temp, length); }, buffer,
                   length);
}

KVAPI_RESULT KvapiHwFuncDescWText(const HwFunctionDescriptor* f, int kind, wchar_t* buffer,
                                  int length)
{
    if (f == nullptr)
        return KVAPI_E_INVALID_BUF;
    return Widened([&](char* temp) { return KvapiHwFuncDescText(f, kind, temp, length); }, buffer,
                   length);
}

} // namespace Kvapi
