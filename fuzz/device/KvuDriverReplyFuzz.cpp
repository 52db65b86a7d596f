// The USB driver's answers are outside input: the simulated device answers each request,
// then the fuzzer's bytes overwrite the reply. The HAL must refuse what does not fit and
// never copy more than the caller's room or the reply holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Device/Kvu/KvuHal.h"
#include "IoConfigRecord.h"
#include "Proxy/Core/KvProxyCORE_PROPS.h"
#include "Xp/Driver/IXpAsyncIoCtl.h"
#include "Xp/Xp.h"
#include "sim/SimHost.h"
#include "support/FuzzReplies.h"
#include "sim/SimUsbDevice.h"

using namespace Kvapi;
using namespace KvSim;

namespace {

struct KvuFuzzDevice
{
    KvuFuzzDevice()
    {
        host.SetRecording(false);
        dev.SetProperty("CAP_X", -1, 1);
        dev.SetText("NAME", -1, "usb");
        dev.SetTable("T", -1, {{1, 2, 3, 4}, {5, 6, 7, 8}});
        dev.SetIoConfig(0, "IODIR", "INPUT", "INPUT");
        // Without an attached HAL nothing below reaches a decoder.
        if (hal.AttachDevice(0, -1, 0) != KVAPI_OK)
            std::abort();
    }
    SimHost host;
    SimUsbDevice& dev = SimUsbDevice::AddTo(host, 0);
    KvuHal hal;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static KvuFuzzDevice c;
    if (size < 2)
        return 0;
    const uint8_t op = data[0];
    const uint8_t arg = data[1];
    const std::vector<uint8_t> reply(data + 2, data + size);
    kvtest::AnswerEveryRequestWith(c.host, reply);

    if (op % 10 == 8) {
        kvtest::DecodeEventReply(c.hal, reply);
        c.host.ClearFaults();
        return 0;
    }

    switch (op % 10) {
    case 0: {
        uint8_t info[256];
        c.hal.GetDeviceInfo(info);
        int subType = 0;
        c.hal.GetSubType(&subType);
        break;
    }
    case 1: {
        KvHalPropKey key;
        int64_t value = 0;
        c.hal.GetPropertyValue("CAP_X", key, arg % 12, &value);
        break;
    }
    case 2: {
        KvHalPropKey key;
        char text[64];
        const int room = 1 + arg % int(sizeof text);
        int length = room;
        if (c.hal.GetPropertyStr("NAME", key, text, &length) == KVAPI_OK &&
            (length < 0 || length >= room || std::strlen(text) != size_t(length)))
            std::abort();
        break;
    }
    case 3: {
        KvHalPropKey key;
        const int capacity = arg % 16;
        std::vector<KvTableEntry> entries(static_cast<size_t>(capacity));
        int count = 0;
        if (c.hal.GetTableProperty(key, "T", capacity, entries.data(), &count) == KVAPI_OK &&
            (count < 0 || count > capacity))
            std::abort();
        break;
    }
    case 4: {
        // Length 0 asks for the length only; otherwise the buffer holds exactly arg bytes.
        std::vector<uint8_t> buffer(arg);
        int length = arg;
        const KVAPI_RESULT r = c.hal.VpdRead(1, "SN", buffer.empty() ? nullptr : buffer.data(),
                                             &length, -1);
        if (r == KVAPI_OK && arg != 0 && (length < 0 || length > arg))
            std::abort();
        break;
    }
    case 5: {
        std::vector<IoConfigRecord> records(1 + arg % 2);
        for (size_t i = 0; i < records.size(); ++i)
            records[i] = IoConfigRecord{int32_t(i + 1), IOCONFIG_IODIR, -1, -1, -1, -1};
        c.hal.GetIoConfig(records.data(), int(records.size()));
        break;
    }
    case 6: {
        KvVideoStandard standard;
        c.hal.GetPortVidStd(arg % 2, &standard);
        int degrees = 0;
        c.hal.GetTemperature(arg % 3, &degrees);
        break;
    }
    case 9: {
        // Attach reads the register bases, the sensor count and type and the device info.
        KvuHal fresh;
        if (fresh.AttachDevice(0, -1, 0) == KVAPI_OK)
            for (int sensor = 0; sensor < 4; ++sensor) {
                int degrees = 0;
                fresh.GetTemperature(sensor, &degrees);
            }
        break;
    }
    default: {
        std::vector<uint8_t> buffer(1 + arg);
        c.hal.I2cRead(-1, 0x50, buffer.data(), int(buffer.size()));
        int flags = 0, latched = 0;
        c.hal.GetRxFlags(&flags, &latched);
        break;
    }
    }
    c.host.ClearFaults();
    return 0;
}
