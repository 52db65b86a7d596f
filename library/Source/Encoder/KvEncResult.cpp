/*
 * Turns an encoder result code into its enumerator's name, or into a fixed text when unlisted.
 */
#include "KvEncResult.h"

namespace Kvapi {

const char* KvEncResultName(int code)
{
    switch (code) {
#define KV_ENC_RESULT_CASE(name, value) \
    case value:                         \
        return #name;
        KVENC_RESULT_LIST(KV_ENC_RESULT_CASE)
#undef KV_ENC_RESULT_CASE
    }
    return "??? UNKNOWN KVENC_RESULT ???";
}

} // namespace Kvapi
