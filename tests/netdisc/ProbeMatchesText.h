// ProbeMatches messages as devices send them, with parts left out or changed on request.
#pragma once

#include <cstdint>
#include <string>

namespace Kvapi::Test {

// Composes one SOAP envelope as a string from the field values. The defaults give a complete
// answer with one match, so a test changes just the field it is about. Text() changes nothing in
// the object, so a test can alter a field and render again. Values go in without XML escaping, so
// a test that needs special characters must escape them itself.
struct ProbeMatchesText
{
    std::string relatesTo;  // empty: no RelatesTo header
    std::string xaddrs = "http://192.168.1.20:8000/kvapi";
    bool withXAddrs = true;
    bool withEndpoint = true;
    bool withMetadataVersion = true;
    bool withDeviceInfo = true;
    // A name that matches none of the eight, such as the empty default, drops nothing.
    std::string dropInfoField;  // one of the eight, left out
    int matches = 1;
    bool reversed = false;      // children of the ProbeMatch in reverse order
    int64_t serial = 4321;
    int32_t typeNumber = 2160;
    // The cast makes this negative, so the Mac element carries a decimal number with a minus sign.
    int64_t mac = static_cast<int64_t>(0xFFFF001122334455ull);  // the top bits mean nothing
    std::string body;           // replaces the body element when set

    std::string Text() const
    {
        std::string info;
        const std::pair<const char*, std::string> fields[] = {
            {"Serial", std::to_string(serial)}, {"TypeNumber", std::to_string(typeNumber)},
            {"FirmwareVersion", "3"},           {"FirmwareVariant", "1"},
            {"Ip", "0"},                        {"Mac", std::to_string(mac)},
            {"OpMode", "2"},                    {"Port", "8000"},
        };
        for (const auto& f : fields)
            if (dropInfoField != f.first)
                info += std::string("<") + f.first + ">" + f.second + "</" + f.first + ">";
        // A part that is switched off stays an empty string, so the loop below can append all five
        // by position without checks.
        std::string parts[5];
        if (withEndpoint)
            parts[0] = "<wsa:EndpointReference><wsa:Address>urn:uuid:1</wsa:Address></wsa:EndpointReference>";
        parts[1] = "<wsd:Types>Kvapi:KVE</wsd:Types>";
        if (withXAddrs)
            parts[2] = "<wsd:XAddrs>" + xaddrs + "</wsd:XAddrs>";
        if (withMetadataVersion)
            parts[3] = "<wsd:MetadataVersion>1</wsd:MetadataVersion>";
        if (withDeviceInfo)
            parts[4] = "<Kvapi:DeviceInfoShort>" + info + "</Kvapi:DeviceInfoShort>";
        std::string match = "<wsd:ProbeMatch>";
        // Reversed, i = 0 takes parts[4], the device info, and i = 4 takes parts[0], the endpoint.
        for (int i = 0; i < 5; i++)
            match += parts[reversed ? 4 - i : i];
        match += "</wsd:ProbeMatch>";
        std::string content;
        // Zero matches give an empty ProbeMatches element; two give the same text twice, serial
        // included.
        for (int i = 0; i < matches; i++)
            content += match;
        std::string header = "<SOAP-ENV:Header><wsa:MessageID>urn:uuid:answer</wsa:MessageID>";
        if (!relatesTo.empty())
            header += "<wsa:RelatesTo>" + relatesTo + "</wsa:RelatesTo>";
        header += "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
                  "</SOAP-ENV:Header>";
        // The namespace macro must expand to a string literal, because it is joined with its
        // neighbours at compile time. A set body replaces the whole ProbeMatches element, so the
        // match fields then have no effect.
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
               " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
               " xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
               " xmlns:Kvapi=\"" KV_SOAP_NS_HOST_TEXT "/ws/v1/kvapi\">"
               + header + "<SOAP-ENV:Body>"
               + (body.empty() ? "<wsd:ProbeMatches>" + content + "</wsd:ProbeMatches>" : body)
               + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    }
};

} // namespace Kvapi::Test
