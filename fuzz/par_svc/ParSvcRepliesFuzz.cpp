// The parameter-service client's reply readers over a reply whose bytes are the input: the
// reply's text, then the value and list readers over it. Their only failure is a thrown
// Service::Exc; nothing may read past the reply or the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Demod/ParSvcBasics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Svc = Kvapi::Service;
    std::wstring text;
    try {
        text = Svc::ReplyText(static_cast<int32_t>(size), data);
    } catch (const Svc::Exc&) {
        return 0;
    }
    const wchar_t* tags[] = {L"Val", L"L", L"X"};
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
    }
    return 0;
}
