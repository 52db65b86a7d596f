// The two stages of the ATSC 3.0 record check: the record's own rules, and the names of
// the library's parameters that its allocation check may reject.
#pragma once

#include <string>

#include "KvModRecords.h"

namespace Kvapi {

/// The record's own ranges and relations, in their fixed order. The first failure names
/// its member and leaves the subframe and PLP indexes where it was found.
KVAPI_RESULT Atsc3CheckRecord(const KvAtsc3Pars& pars, std::string& member, int& subframe, int& plp, int& third);

/// A complaint of the library's allocation check: -2 (colliding PLPs) is
/// KVAPI_E_PLP_COLLISION with no name; a known parameter name gives its member and code;
/// an unknown one KVAPI_E_ATTACHED with no name.
KVAPI_RESULT Atsc3MapLibComplaint(int result, const char* param, std::string& member);

} // namespace Kvapi
