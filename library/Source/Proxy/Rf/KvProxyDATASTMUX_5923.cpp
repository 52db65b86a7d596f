/*
 * Reads and sets a two-way selection, with base-class helpers holding both directions to 0 or 1.
 */
#include "Proxy/Rf/KvProxyDATASTMUX_5923.h"

namespace Kvapi {

KVAPI_RESULT KvProxyDATASTMUX_5923::GetSelection(int* selection)
{
    return GetStrict01(IoctlCode, Cmd::GetSelection, selection);
}

KVAPI_RESULT KvProxyDATASTMUX_5923::SetSelection(int selection)
{
    return SetRange(IoctlCode, Cmd::SetSelection, 0, 1, selection);
}

} // namespace Kvapi
