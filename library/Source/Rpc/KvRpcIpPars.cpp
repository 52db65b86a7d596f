/*
 * Copies IP parameters field by field between the library's record and the SOAP record. ToWire and
 * FromWire mirror each other and share one word order, so a change in one needs the same change in
 * the other.
 */
#include "Rpc/KvRpcIpPars.h"

#include <cstring>

#include "KvapiIpPars.h"
#include "KvApiSoapH.h"

namespace Kvapi::KvRpcIpPars {

namespace {
constexpr int kRpcIpParsFirstWord = KVAPI_IPPAR_TIMETOLIVE;
// The copies index w[0] to w[7] from the first word; renumbering that moves the flags off offset 7
// stops the build instead of shifting fields.
static_assert(KVAPI_IPPAR_FLAGS - KVAPI_IPPAR_TIMETOLIVE == 7, "eight words, TTL to flags");
} // namespace

void ToWire(const IpParsFixed& pars, KvApiSoap::Kvapi__KvTsIpPars& wire)
{
    memcpy(wire.m_Ip, pars.m_Ip, 4);
    wire.m_Port = pars.m_Port;
    memcpy(wire.m_SrcFltIp, pars.m_SrcFltIp, 4);
    wire.m_SrcFltPort = pars.m_SrcFltPort;
    const int32_t* w = pars.m_Pars + kRpcIpParsFirstWord;
    wire.m_MulticastTtl = w[0];
    wire.m_NumTpPerIp = w[1];
    wire.m_Protocol = w[2];
    wire.m_DiffServ = w[3];
    wire.m_FecMode = w[4];
    wire.m_FecNumRows = w[5];
    wire.m_FecNumCols = w[6];
    wire.m_Flags = w[7];
}

// Words of pars outside these eight keep the caller's values.
void FromWire(const KvApiSoap::Kvapi__KvTsIpPars& wire, IpParsFixed& pars)
{
    memcpy(pars.m_Ip, wire.m_Ip, 4);
    pars.m_Port = wire.m_Port;
    memcpy(pars.m_SrcFltIp, wire.m_SrcFltIp, 4);
    pars.m_SrcFltPort = wire.m_SrcFltPort;
    int32_t* w = pars.m_Pars + kRpcIpParsFirstWord;
    w[0] = wire.m_MulticastTtl;
    w[1] = wire.m_NumTpPerIp;
    w[2] = wire.m_Protocol;
    w[3] = wire.m_DiffServ;
    w[4] = wire.m_FecMode;
    w[5] = wire.m_FecNumRows;
    w[6] = wire.m_FecNumCols;
    w[7] = wire.m_Flags;
}

} // namespace Kvapi::KvRpcIpPars
