// The parameter-service client's reply readers over a reply whose bytes are the input: the
// reply's text, then the value, list, "ParDesc", "MI" and value-attribute readers over it. Their only failure is a thrown
// Service::Exc; nothing may read past the reply or the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <stdexcept>

#include "Demod/ParSvcBodies.h"
#include "Demod/ParSvcMiInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Svc = Kvapi::Service;
    std::wstring text;
    try {
        text = Svc::ReplyText(static_cast<int32_t>(size), data);
    } catch (const Svc::Exc&) {
        return 0;
    }
    const wchar_t* tags[] = {L"ParVal", L"L", L"ParDescs"};
    for (const wchar_t* tag : tags) {
        try {
            Svc::ReadValInt(text, tag);
        } catch (const Svc::Exc&) {
        }
        try {
            Svc::ReadValInt64(text, tag);
        } catch (const Svc::Exc&) {
        }
        try {
            Svc::ReadValString(text, tag);
        } catch (const Svc::Exc&) {
        }
        try {
            Svc::ReadStringList(text, tag);
        } catch (const Svc::Exc&) {
        }
        try {
            Svc::ReadIntList(text, tag);
        } catch (const Svc::Exc&) {
        }
        // The unsigned reader's own exceptions are the only others allowed.
        try {
            Svc::ReadParValue(text, tag, false);
            Svc::ReadParValue(text, tag, true);
        } catch (const Svc::Exc&) {
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
        try {
            Svc::ReadParIdValList(text, tag);
            Svc::ReadParStrValList(text, tag);
        } catch (const Svc::Exc&) {
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
        try {
            Svc::ReadMiInfoList(text, tag);
        } catch (const Svc::Exc&) {
        }
        try {
            Svc::ReadParDescList(text, tag);
        } catch (const Svc::Exc&) {
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
    }
    return 0;
}
