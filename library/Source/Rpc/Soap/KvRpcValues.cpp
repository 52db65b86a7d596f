// Readers and writers of the numbers of the device services. Devices send what the older
// toolkit read: an empty integer is 0 outside strict mode, an xsd:long or xsd:double is the
// number at the start of its text, other integers allow blanks around the digits only. An
// xsi:type may name the member's own type or a narrower one of the same kind.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "KvApiSoapH.h"

namespace {

// The four white space characters of XML, compared directly so that the answer does not depend on
// the C locale.
bool KvRpcIsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The digits between leading and trailing blanks, copied into a bounded buffer; false when
// the text is too long to be a number.
bool KvRpcTrimmed(const char* s, char* out, size_t room)
{
    // A null text counts as empty, so the caller's rule for empty text decides the result.
    if (!s)
        s = "";
    while (KvRpcIsBlank(*s))
        ++s;
    size_t n = strlen(s);
    while (n > 0 && KvRpcIsBlank(s[n - 1]))
        --n;
    // One byte is kept for the terminator: a 64 byte buffer takes at most 63 characters, leading
    // zeros included. On false the buffer is left unwritten and must not be read.
    if (n >= room)
        return false;
    memcpy(out, s, n);
    out[n] = 0;
    return true;
}

// Checks the xsi:type of the element just opened against a list that ends with nullptr. An element
// without the attribute has an empty soap->type and is accepted.
bool KvRpcTypeAccepted(struct soap* soap, const char* const* names)
{
    if (!*soap->type)
        return true;
    // soap_match_tag returns 0 on a match, hence the negation.
    for (; *names; ++names)
        if (!soap_match_tag(soap, soap->type, *names))
            return true;
    return false;
}

// Signed and unsigned types are kept apart, so an xsd:unsignedByte is refused for an int member.
// The list only admits the type name; the value is checked against the member's range, so 300
// marked as xsd:byte still reads as the int 300.
const char* const kKvRpcIntTypes[] = {"xsd:int", "xsd:short", "xsd:byte", nullptr};
const char* const kKvRpcUIntTypes[] = {"xsd:unsignedInt", "xsd:unsignedShort", "xsd:unsignedByte", nullptr};
const char* const kKvRpcULongTypes[] = {"xsd:unsignedLong", "xsd:unsignedInt", "xsd:unsignedShort",
                                        "xsd:unsignedByte", nullptr};
const char* const kKvRpcLongTypes[] = {"xsd:long", "xsd:int", "xsd:short", "xsd:byte", nullptr};
// No integer type is listed, so a double member marked as xsd:int is refused.
const char* const kKvRpcDoubleTypes[] = {"xsd:double", "xsd:float", "xsd:decimal", nullptr};
const char* const kKvRpcUShortTypes[] = {"xsd:unsignedShort", "xsd:unsignedByte", nullptr};
const char* const kKvRpcUByteTypes[] = {"xsd:unsignedByte", nullptr};

// Signed integers: base 10, blanks around, nothing else; empty is 0 unless strict.
int KvRpcParseSigned(struct soap* soap, const char* text, long long lo, long long hi, long long* v)
{
    char buf[64];
    *v = 0;
    if (!KvRpcTrimmed(text, buf, sizeof buf))
        return SOAP_TYPE;
    // Blank text ends here because strtoll would report it as no digits at all; *v is already 0
    // for the lenient case.
    if (!*buf)
        return (soap->mode & SOAP_XML_STRICT) ? SOAP_TYPE : SOAP_OK;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const long long n = strtoll(buf, &end, 10);
    // *end catches anything after the digits, as in "12abc" or "12 3". The bounds catch what fits
    // long long but not the member: for an int, 2147483648 parses and is then refused as above
    // INT_MAX. *v stays 0 on failure.
    if (end == buf || *end || errno == ERANGE || n < lo || n > hi)
        return SOAP_TYPE;
    *v = n;
    return SOAP_OK;
}

// Works like KvRpcParseSigned but needs only an upper bound, because a minus sign is refused
// before the conversion.
int KvRpcParseUnsigned(struct soap* soap, const char* text, unsigned long long hi, unsigned long long* v)
{
    char buf[64];
    *v = 0;
    if (!KvRpcTrimmed(text, buf, sizeof buf))
        return SOAP_TYPE;
    if (!*buf)
        return (soap->mode & SOAP_XML_STRICT) ? SOAP_TYPE : SOAP_OK;
    // The sign alone decides, so "-0" is refused too, while "+5" passes.
    if (*buf == '-')
        return SOAP_TYPE;  // strtoull would wrap it
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(buf, &end, 10);
    // ERANGE must be tested on its own: on overflow strtoull returns ULLONG_MAX, which n > hi
    // would let through when hi is that same value.
    if (end == buf || *end || errno == ERANGE || n > hi)
        return SOAP_TYPE;
    *v = n;
    return SOAP_OK;
}

// xsd:long: the decimal number at the start of the text.
int KvRpcParseLong(const char* text, LONG64* v)
{
    *v = 0;
    if (!text)
        return SOAP_TYPE;
    while (KvRpcIsBlank(*text))
        ++text;
    char* end = nullptr;
    errno = 0;
    const long long n = strtoll(text, &end, 10);
    // Text after the digits is left unchecked, so "12.7" gives 12. Without digits end stays at
    // text and the result is SOAP_TYPE.
    if (end == text || errno == ERANGE)
        return SOAP_TYPE;
    *v = n;
    return SOAP_OK;
}

int KvRpcParseDouble(const char* text, double* v)
{
    *v = 0;
    if (!text)
        return SOAP_TYPE;
    while (KvRpcIsBlank(*text))
        ++text;
    // The special words are matched before the digit test below, which would refuse them. They are
    // case sensitive prefixes, so text after them is ignored as it is after a number.
    if (!strncmp(text, "INF", 3) || !strncmp(text, "+INF", 4)) {
        *v = HUGE_VAL;
        return SOAP_OK;
    }
    if (!strncmp(text, "-INF", 4)) {
        *v = -HUGE_VAL;
        return SOAP_OK;
    }
    if (!strncmp(text, "NaN", 3)) {
        *v = NAN;
        return SOAP_OK;
    }
    // Only decimal forms: strtod alone would take hexadecimal and "inf" words too.
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    // After an optional sign there must be a digit, or a point followed by a digit: ".5" and "-.5"
    // pass, while ".", "nan" and empty text are refused.
    if (!((*p >= '0' && *p <= '9') || (*p == '.' && p[1] >= '0' && p[1] <= '9')))
        return SOAP_TYPE;
    // "0x1F" gives 0, because a decimal reading stops at the x; strtod would return 31.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        *v = 0;  // the number at the start is the zero
        return SOAP_OK;
    }
    char* end = nullptr;
    *v = strtod(text, &end);
    // Overflow is not an error here: "1e999" gives HUGE_VAL with SOAP_OK.
    return end == text ? SOAP_TYPE : SOAP_OK;
}

// One element holding a number: begin, type check, text, end.
template <class T, class Parse>
T* KvRpcReadNumber(struct soap* soap, const char* tag, T* a, const char* const* types, Parse parse)
{
    if (soap_element_begin_in(soap, tag, 0, nullptr))
        return nullptr;
    // Has to follow soap_element_begin_in, which reads the attributes and fills soap->type. A
    // refused type leaves the caller's value untouched.
    if (!KvRpcTypeAccepted(soap, types)) {
        soap->error = SOAP_TYPE;
        return nullptr;
    }
    // Memory taken here belongs to the soap context and is released with it; the caller must not
    // free it.
    if (!a)
        a = static_cast<T*>(soap_malloc(soap, sizeof(T)));
    if (!a)
        return nullptr;
    *a = T();
    // soap->body is 0 for an element such as <x/>, which has neither text nor an end tag. The
    // parser then gets "" and applies its own rule for empty text, and the end tag is skipped
    // below.
    const char* text = soap->body ? soap_value(soap) : "";
    if (!text)
        return nullptr;
    // The parser returns a code and does not touch soap->error, so it is stored here for the
    // caller who sees the null. The value is 0 by then.
    if (int err = parse(text, a)) {
        soap->error = err;
        return nullptr;
    }
    if (soap->body && soap_element_end_in(soap, tag))
        return nullptr;
    return a;
}

template <class T>
T* KvRpcReadSigned(struct soap* soap, const char* tag, T* a, const char* const* types, long long lo, long long hi)
{
    // Parses in the widest type and narrows afterwards. The cast loses nothing as long as lo and
    // hi lie within the limits of T; on failure v is 0.
    return KvRpcReadNumber(soap, tag, a, types, [&](const char* text, T* out) {
        long long v = 0;
        const int err = KvRpcParseSigned(soap, text, lo, hi, &v);
        *out = static_cast<T>(v);
        return err;
    });
}

template <class T>
T* KvRpcReadUnsigned(struct soap* soap, const char* tag, T* a, const char* const* types, unsigned long long hi)
{
    return KvRpcReadNumber(soap, tag, a, types, [&](const char* text, T* out) {
        unsigned long long v = 0;
        const int err = KvRpcParseUnsigned(soap, text, hi, &v);
        *out = static_cast<T>(v);
        return err;
    });
}

} // namespace

// The runtime needs a global table; every context of the library sets its own.
SOAP_NMAC struct Namespace namespaces[] = {{nullptr, nullptr, nullptr, nullptr}};

// These defaults equal what KvRpcParseSigned and KvRpcParseUnsigned store for empty text outside
// strict mode.
void soap_default_xsd__int(struct soap*, int* a) { *a = 0; }
void soap_default_xsd__unsignedInt(struct soap*, unsigned int* a) { *a = 0; }
void soap_default_xsd__unsignedLong(struct soap*, unsigned long* a) { *a = 0; }
void soap_default_xsd__long(struct soap*, LONG64* a) { *a = 0; }
void soap_default_xsd__double(struct soap*, double* a) { *a = 0; }
void soap_default_xsd__unsignedByte(struct soap*, unsigned char* a) { *a = 0; }
void soap_default_xsd__unsignedShort(struct soap*, unsigned short* a) { *a = 0; }

// The writers leave the formatting to the gSOAP runtime; only reading has rules of its own here.
int soap_out_xsd__int(struct soap* soap, const char* tag, int id, const int* a, const char* type)
{
    return soap_outint(soap, tag, id, a, type, 0);
}
int soap_out_xsd__unsignedInt(struct soap* soap, const char* tag, int id, const unsigned int* a, const char* type)
{
    return soap_outunsignedInt(soap, tag, id, a, type, 0);
}
int soap_out_xsd__unsignedLong(struct soap* soap, const char* tag, int id, const unsigned long* a, const char* type)
{
    return soap_outunsignedLong(soap, tag, id, a, type, 0);
}
int soap_out_xsd__long(struct soap* soap, const char* tag, int id, const LONG64* a, const char* type)
{
    return soap_outLONG64(soap, tag, id, a, type, 0);
}
int soap_out_xsd__double(struct soap* soap, const char* tag, int id, const double* a, const char* type)
{
    return soap_outdouble(soap, tag, id, a, type, 0);
}
int soap_out_xsd__unsignedByte(struct soap* soap, const char* tag, int id, const unsigned char* a, const char* type)
{
    return soap_outunsignedByte(soap, tag, id, a, type, 0);
}
int soap_out_xsd__unsignedShort(struct soap* soap, const char* tag, int id, const unsigned short* a, const char* type)
{
    return soap_outunsignedShort(soap, tag, id, a, type, 0);
}

// The unnamed last parameter is ignored in these readers; the accepted types come from the lists
// above.
int* soap_in_xsd__int(struct soap* soap, const char* tag, int* a, const char*)
{
    return KvRpcReadSigned(soap, tag, a, kKvRpcIntTypes, INT_MIN, INT_MAX);
}
unsigned int* soap_in_xsd__unsignedInt(struct soap* soap, const char* tag, unsigned int* a, const char*)
{
    return KvRpcReadUnsigned(soap, tag, a, kKvRpcUIntTypes, UINT_MAX);
}
unsigned long* soap_in_xsd__unsignedLong(struct soap* soap, const char* tag, unsigned long* a, const char*)
{
    // ULONG_MAX follows the platform: 4294967296 is refused where unsigned long has 32 bits, as on
    // Windows, and read where it has 64.
    return KvRpcReadUnsigned(soap, tag, a, kKvRpcULongTypes, ULONG_MAX);
}
unsigned char* soap_in_xsd__unsignedByte(struct soap* soap, const char* tag, unsigned char* a, const char*)
{
    // The bound makes 256 an error instead of letting the cast wrap it to 0.
    return KvRpcReadUnsigned(soap, tag, a, kKvRpcUByteTypes, UCHAR_MAX);
}
unsigned short* soap_in_xsd__unsignedShort(struct soap* soap, const char* tag, unsigned short* a, const char*)
{
    return KvRpcReadUnsigned(soap, tag, a, kKvRpcUShortTypes, USHRT_MAX);
}
// Goes straight to KvRpcReadNumber, since its parser takes neither bounds nor the strict mode
// flag.
LONG64* soap_in_xsd__long(struct soap* soap, const char* tag, LONG64* a, const char*)
{
    return KvRpcReadNumber(soap, tag, a, kKvRpcLongTypes, [](const char* text, LONG64* out) {
        return KvRpcParseLong(text, out);
    });
}
double* soap_in_xsd__double(struct soap* soap, const char* tag, double* a, const char*)
{
    return KvRpcReadNumber(soap, tag, a, kKvRpcDoubleTypes, [](const char* text, double* out) {
        return KvRpcParseDouble(text, out);
    });
}
