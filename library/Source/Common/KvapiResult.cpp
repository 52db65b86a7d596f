/*
 * Maps a result code to its name through cases generated from KVAPI_RESULT_LIST, with a fallback
 * text.
 */
#include "KvapiResult.h"

const char* KvapiResultName(KVAPI_RESULT code)
{
    switch (code) {
#define KV_RESULT_CASE(name, value) \
    case value:                     \
        return #name;
        KVAPI_RESULT_LIST(KV_RESULT_CASE)
#undef KV_RESULT_CASE
    }
    return "??? UNKNOWN KVAPI_RESULT ???";
}
