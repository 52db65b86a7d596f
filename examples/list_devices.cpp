// Lists every device of the host with its ports and what each port can do.
//   scripts/simrun examples/hosts/every_family.host build-examples/list_devices
#include <Kvapi.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Kvapi;

// Scans for devices in two calls, then attaches to each by serial number, gets its ports with the
// same count-then-fill pair and prints them. The first failure ends the run with exit code 1, so
// later devices go unlisted.
int main()
{
    // A first call with no room counts the devices; the second fills the descriptors.
    int count = 0;
    KVAPI_RESULT r = KvapiDeviceScan(0, &count, nullptr, true, 0);
    // Too small a buffer is the expected answer to a call that offers room for zero, so it passes
    // like OK.
    if (r != KVAPI_OK && r != KVAPI_E_BUF_TOO_SMALL) {
        std::fprintf(stderr, "scan: %s\n", KvapiResultName(r));
        return 1;
    }
    std::vector<DeviceDescriptor> devices(static_cast<size_t>(count));
    if ((r = KvapiDeviceScan(count, &count, devices.data(), true, 1)) != KVAPI_OK) {
        std::fprintf(stderr, "scan: %s\n", KvapiResultName(r));
        return 1;
    }
    std::printf("%d device(s)\n", count);
    for (const DeviceDescriptor& d : devices) {
        // Declared inside the loop, so each pass attaches a fresh object.
        KvDevice device;
        if ((r = device.AttachToSerial(d.m_Serial)) != KVAPI_OK) {
            // The cast makes the argument match %lld whatever integer type the serial has.
            std::fprintf(stderr, "attach %lld: %s\n", static_cast<long long>(d.m_Serial), KvapiResultName(r));
            return 1;
        }
        int ports = 0;
        device.GetHwFuncDescs(0, &ports, nullptr);
        std::vector<HwFunctionDescriptor> functions(static_cast<size_t>(ports));
        if ((r = device.GetHwFuncDescs(ports, &ports, functions.data())) != KVAPI_OK) {
            std::fprintf(stderr, "ports of %lld: %s\n", static_cast<long long>(d.m_Serial), KvapiResultName(r));
            return 1;
        }
        std::printf("type %d serial %lld: %d port(s)\n", d.m_TypeNumber, static_cast<long long>(d.m_Serial),
                    ports);
        for (const HwFunctionDescriptor& f : functions) {
            // Line breaks in the text become spaces, so each port keeps to one output line: "A\nB"
            // prints as "A B".
            std::string caps = f.m_Caps.ToString();
            for (char& c : caps)
                if (c == '\n')
                    c = ' ';
            std::printf("  port %d: %s\n", f.m_Port, caps.c_str());
        }
        device.Detach();
    }
    return 0;
}
