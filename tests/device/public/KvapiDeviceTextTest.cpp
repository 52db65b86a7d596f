/*
 * Checks the texts made from device and hardware function descriptors, which are built by hand so
 * that no card is needed. Pci and Other build a device, and Port wraps one into a hardware
 * function with a port, a class and capabilities. DeviceText and PortText then ask for one kind of
 * text by number. For devices, kind 0 is the model, 1 adds the location and 2 is the grouped
 * serial number; hardware functions have their own numbering.
 */
#include <gtest/gtest.h>

#include <string>

#include "Caps/CapabilityTable.h"
#include "KvapiDeviceText.h"

using namespace Kvapi;

namespace {

// Fields not passed in are zero, so tests that depend on the serial number or the port counts set
// them afterwards.
DeviceDescriptor Pci(int type, int subType, int slot)
{
    DeviceDescriptor d{};
    d.m_Category = KV_CAT_PCI;
    d.m_TypeNumber = type;
    d.m_SubType = subType;
    d.m_PciSlot = slot;
    return d;
}

// The category decides which address appears in the text: the USB address or the IP address. The
// one not given stays zero.
DeviceDescriptor Other(int category, int type, int subType, std::array<uint8_t, 4> ip = {},
                       int usb = 0)
{
    DeviceDescriptor d{};
    d.m_Category = category;
    d.m_TypeNumber = type;
    d.m_SubType = subType;
    d.m_UsbAddress = usb;
    std::copy(ip.begin(), ip.end(), d.m_Ip);
    return d;
}

// The length is what the function is told, while the real buffer has 64 characters, so it must not
// exceed 64. The initial content tells two failures apart: an empty result means a terminator was
// written, "garbage" means the buffer was not touched.
std::string DeviceText(const DeviceDescriptor& d, int kind, int length = 64,
                       KVAPI_RESULT want = KVAPI_OK)
{
    char buffer[64] = "garbage";
    EXPECT_EQ(KvapiDeviceDescText(&d, kind, buffer, length), want);
    return buffer;
}

HwFunctionDescriptor Port(const DeviceDescriptor& d, int port, int portClass,
                          std::initializer_list<int> caps)
{
    HwFunctionDescriptor f{};
    f.m_Device = d;
    f.m_Port = port;
    f.m_PortClass = portClass;
    // Each index is merged into a set that starts out empty, so an empty list gives a port without
    // capabilities.
    for (int c : caps)
        f.m_Caps.OrAssign(KvCaps::FromIndex(c));
    return f;
}

std::string PortText(const HwFunctionDescriptor& f, int kind)
{
    char buffer[64];
    EXPECT_EQ(KvapiHwFuncDescText(&f, kind, buffer, sizeof buffer), KVAPI_OK);
    return buffer;
}

} // namespace

TEST(KvapiDeviceTextTest, ModelAndLocation)
{
    // Sub-types 1 to 26 become the letters A to Z, so 5807 with sub-type 2 reads KVA-5807B, but
    // 5134 with sub-type 1 gets -ASI instead. The location is a slot for PCI, two hex digits for
    // USB (10 gives 0x0A) and a dotted address for network devices. Local network entries have the
    // same text in both forms.
    const struct
    {
        DeviceDescriptor d;
        const char* model;
        const char* located;
    } cases[] = {
        {Pci(5807, 2, 3), "KVA-5807B", "KVA-5807B in slot 3"},
        {Pci(5134, 1, 0), "KVA-5134-ASI", "KVA-5134-ASI in slot 0"},
        {Pci(5134, 2, 0), "KVA-5134B", "KVA-5134B in slot 0"},
        {Other(KV_CAT_USB, 742, 0, {}, 10), "KVU-742", "KVU-742 at 0x0A"},
        {Other(KV_CAT_NW, 8200, 0, {10, 0, 0, 7}), "KVM-8200", "KVM-8200 at 10.0.0.7"},
        {Other(KV_CAT_NW, 8199, 1, {10, 0, 0, 7}), "KVE-8199A", "KVE-8199A at 10.0.0.7"},
        {Other(KV_CAT_LOCAL_NW, 0, 2), "Any-Local-IP", "Any-Local-IP"},
        {Other(KV_CAT_LOCAL_NW, 0, 1, {192, 168, 0, 10}), "Local IP: 192.168.0.10",
         "Local IP: 192.168.0.10"},
        {Other(2, 77, 3), "???C", "???C"},
        // Sub-types without a letter give the name alone.
        {Pci(5807, 26, 3), "KVA-5807Z", "KVA-5807Z in slot 3"},
        {Pci(5807, 27, 3), "KVA-5807", "KVA-5807 in slot 3"},
        {Pci(5807, -1, 3), "KVA-5807", "KVA-5807 in slot 3"},
        {Pci(5807, 0x7FFFFFFF, 3), "KVA-5807", "KVA-5807 in slot 3"},
        {Other(KV_CAT_USB, 742, 0xC0, {}, 10), "KVU-742", "KVU-742 at 0x0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceText(c.d, 0), c.model);
        EXPECT_EQ(DeviceText(c.d, 1), c.located);
    }
    // Length 1 has room for just the terminator, which is enough for an empty text.
    EXPECT_EQ(DeviceText(Pci(5807, 0, 1), 7, 1), "") << "any other kind is the empty text";
}

TEST(KvapiDeviceTextTest, TextMustFitWithItsTerminator)
{
    const DeviceDescriptor d = Pci(5807, 2, 3);  // "KVA-5807B", 9 characters
    // Nine characters and a terminator need exactly 10. With 9 the result is an empty string
    // rather than a shortened name.
    EXPECT_EQ(DeviceText(d, 0, 10), "KVA-5807B");
    EXPECT_EQ(DeviceText(d, 0, 9, KVAPI_E_BUF_TOO_SMALL), "");
    EXPECT_EQ(DeviceText(d, 7, 0, KVAPI_E_BUF_TOO_SMALL), "garbage") << "nothing written";
    char buffer[8];
    EXPECT_EQ(KvapiDeviceDescText(nullptr, 0, buffer, 8), KVAPI_E_INVALID_BUF);
    EXPECT_EQ(KvapiDeviceDescText(&d, 0, nullptr, 8), KVAPI_E_INVALID_BUF);

    wchar_t wide[16];
    // "KVA-5807B in slot 3" has 19 characters and needs room for 20, so 16 is too short; the bare
    // model name below fits.
    EXPECT_EQ(KvapiDeviceDescWText(&d, 1, wide, 16), KVAPI_E_BUF_TOO_SMALL);
    EXPECT_EQ(std::wstring(wide), L"");
    EXPECT_EQ(KvapiDeviceDescWText(&d, 0, wide, 16), KVAPI_OK);
    EXPECT_EQ(std::wstring(wide), L"KVA-5807B");
}

TEST(KvapiDeviceTextTest, GroupedSerialNumber)
{
    DeviceDescriptor d = Pci(5807, 0, 0);
    // The number is padded to ten digits and grouped as 4, 3 and 3, which makes 12 characters and
    // a terminator, hence length 13. Eleven digits or a negative number cannot be shown in this
    // form. The failing cases leave an empty text.
    const struct { int64_t serial; int length; KVAPI_RESULT r; const char* text; } cases[] = {
        {123, 13, KVAPI_OK, "0000.000.123"},
        {5086200015, 13, KVAPI_OK, "5086.200.015"},
        {123, 12, KVAPI_E_INVALID_ARG, ""},
        {12345678901, 20, KVAPI_E_INVALID_ARG, ""},
        {-1, 20, KVAPI_E_INVALID_ARG, ""},
        {5086200015, 5, KVAPI_E_BUF_TOO_SMALL, ""},
    };
    for (const auto& c : cases) {
        d.m_Serial = c.serial;
        EXPECT_EQ(DeviceText(d, 2, c.length, c.r), c.text) << c.serial << " in " << c.length;
    }
    // Kind 6 of a hardware function gives the serial number of its device in the same grouping as
    // kind 2 of a device.
    HwFunctionDescriptor f = Port(d, 1, 1, {});
    f.m_Device.m_Serial = 4711;
    EXPECT_EQ(PortText(f, 6), "0000.004.711");
}

// Kind 1 adds the port number where the model alone would be ambiguous. With a single output, the
// output port goes without it; a second output, a port able to work in both directions or a port
// without a class brings it back. Kind 5 shows the number even for the single output, and kind 2
// shows the location.
TEST(KvapiDeviceTextTest, PortNamesAndWhenThePortIsShown)
{
    DeviceDescriptor d = Pci(2179, 0, 2);
    d.m_NumPorts = 2;
    d.m_NumInputs = 1;
    d.m_NumOutputs = 1;
    const HwFunctionDescriptor out = Port(d, 2, KV_PORT_OUTPUT, {CAP_OUTPUT, CAP_ASI});
    EXPECT_EQ(PortText(out, 1), "KVA-2179");
    EXPECT_EQ(PortText(out, 5), "KVA-2179 port 2");
    EXPECT_EQ(PortText(out, 2), "KVA-2179 in slot 2");
    // Port copied the descriptor into its result, so this change does not reach the function built
    // above and a new one is needed.
    d.m_NumOutputs = 2;
    EXPECT_EQ(PortText(Port(d, 2, KV_PORT_OUTPUT, {CAP_OUTPUT}), 1), "KVA-2179 port 2");
    d.m_NumOutputs = 1;
    EXPECT_EQ(PortText(Port(d, 1, KV_PORT_INPUT, {CAP_INPUT, CAP_OUTPUT}), 1),
              "KVA-2179 port 1");
    EXPECT_EQ(PortText(Port(d, 1, KV_PORT_NONE, {}), 1), "KVA-2179 port 1");

    // In the model name of a modulator, the modulation suffix comes before the sub-type letter:
    // DVB-T and sub-type 1 give "T" and then "A", so 986 reads KVA-986TA.
    EXPECT_EQ(PortText(Port(Pci(934, 0, 0), 1, 2, {CAP_MOD, CAP_TX_DVBS2}), 0), "KVA-934S2");
    EXPECT_EQ(PortText(Port(Pci(986, 1, 0), 1, 2, {CAP_MOD, CAP_TX_DVBT}), 0), "KVA-986TA");
    // Type 8200 reads KVM-8200 as a device but KVE-8200 as this hardware function.
    EXPECT_EQ(PortText(Port(Other(KV_CAT_NW, 8200, 0, {10, 0, 0, 7}), 1, 1, {}), 2),
              "KVE-8200 at 10.0.0.7");
}

TEST(KvapiDeviceTextTest, PortFunctionNames)
{
    const DeviceDescriptor d = Pci(2179, 0, 0);
    // Several capabilities can be set at once, so these rows fix which one wins: monitor over ASI,
    // SDI receive over ASI, IP over modulator. A modulator is named after its standard if that is
    // unambiguous: QAM A with C is still QAM, while DVB-S with DVB-S2 falls back to the general
    // name. An IF ADC reads "ADC" on a demodulator and "IF ADC" alone.
    const struct
    {
        std::initializer_list<int> caps;
        const char* longName;
        const char* shortName;
    } cases[] = {
        {{}, "Not available", "N/A"},
        {{CAP_MONITOR, CAP_ASI}, "ASI Monitor", "ASI Monitor"},
        {{CAP_MONITOR, CAP_ASI, CAP_SDI}, "ASI/SDI Monitor", "ASI/SDI Monitor"},
        {{CAP_MONITOR, CAP_HDMI}, "HDMI Monitor", "HDMI Monitor"},
        {{CAP_MONITOR}, "Monitor", "Monitor"},
        {{CAP_GENREF, CAP_VIRTUAL, CAP_INPUT}, "Internal Reference (Virtual Port)",
         "Internal Reference (Virtual Port)"},
        {{CAP_GENREF}, "Analog Genlock", "Analog Genlock"},
        {{CAP_GENREF, CAP_INPUT, CAP_SDI}, "SDI", "SDI"},  // falls through
        {{CAP_SDIRX, CAP_ASI}, "SDI", "SDI"},
        {{CAP_ASI, CAP_INPUT}, "DVB-ASI", "ASI"},
        {{CAP_ASI, CAP_SDI}, "ASI/SDI", "ASI/SDI"},
        {{CAP_SPI, CAP_SPI625I50}, "SPI/BT656", "SPI/BT656"},
        {{CAP_SPI}, "DVB-SPI", "SPI"},
        {{CAP_IP, CAP_MOD}, "IP", "IP"},
        {{CAP_MOD, CAP_TX_DVBS}, "DVB-S", "DVB-S"},
        {{CAP_MOD, CAP_TX_QAMA, CAP_TX_QAMC}, "QAM", "QAM"},
        {{CAP_MOD, CAP_TX_QAMB, CAP_TX_DVBT}, "Modulator", "MOD"},
        {{CAP_MOD, CAP_TX_DVBS, CAP_TX_DVBS2}, "Modulator", "MOD"},
        {{CAP_DEMOD, CAP_RX_QAMB}, "QAM", "QAM"},
        {{CAP_DEMOD, CAP_RX_DVBS}, "DVB-S", "DVB-S"},
        {{CAP_DEMOD, CAP_RX_QAMA, CAP_RX_ATSC, CAP_IFADC}, "ADC", "ADC"},
        {{CAP_DEMOD, CAP_RX_DVBT}, "Demodulator", "DEMOD"},
        {{CAP_RS422}, "RS-422", "RS-422"},
        {{CAP_IFADC}, "IF ADC", "IF ADC"},
        {{CAP_GPSTIME}, "GPS 10MHz/1pps input", "GPS"},
        {{CAP_PHASENOISE}, "Phase noise emulation", "PN"},
        {{CAP_HDMI}, "HDMI", "HDMI"},
        {{CAP_AVENC}, "Encoder", "ENC"},
        {{CAP_INPUT}, "???", "???"},
    };
    for (const auto& c : cases) {
        // Device, port and class are the same for every row, so the capabilities alone decide the
        // name. Kind 3 is the long form and kind 4 the short one.
        const HwFunctionDescriptor f = Port(d, 1, 1, c.caps);
        EXPECT_EQ(PortText(f, 3), c.longName);
        EXPECT_EQ(PortText(f, 4), c.shortName);
    }
}
