/*
 * Checks the IP parameter record, locates the payload in RTP datagrams and runs a channel's single
 * worker thread. Start clears the stop flag and launches the routine, which polls that flag; Stop
 * raises it, joins and frees the thread, so a later Start is possible.
 */
#include "Channel/Nic/NicWorker.h"

#include "Channel/Base/IpTxFormat.h"
#include "KvapiIpPars.h"
#include "Xp/Xp.h"

namespace Kvapi {

KVAPI_RESULT NicCheckIpPars(const IpPars& pars)
{
    if (pars.m_Pars[KVAPI_IPPAR_FECMODE] != 0)
        return KVAPI_E_INVALID_ARG;
    if (pars.m_Pars[KVAPI_IPPAR_MODE] == KVAPI_IP_MODE_PAIR)
        return KVAPI_E_INVALID_MODE;
    // A negative word is no flag this channel knows either.
    if (uint32_t(pars.Flags()) > 1)
        return KVAPI_E_INVALID_FLAGS;
    return KVAPI_OK;
}

int NicRtp::PayloadOffset(const uint8_t* d, int length)
{
    if (length < IpTx::kRtp || (d[0] >> 6) != 2 || (d[1] & 0x7F) != IpTx::kPtTs)
        return -1;
    // The low four bits of the first byte count 4-byte CSRC entries. With 0x92 as first byte and
    // an extension of 3 words, the offset is 12 + 8 = 20, then 20 + 4 + 12 = 36.
    int offset = IpTx::kRtp + 4 * (d[0] & 0x0F);
    if (d[0] & 0x10) {
        // The extension's own 4-byte header carries its length in 32-bit words.
        if (offset + 4 > length)
            return -1;
        offset += 4 + 4 * (d[offset + 2] << 8 | d[offset + 3]);
    }
    return offset <= length ? offset : -1;
}

KVAPI_RESULT NicWorker::Start(IXpThread::ThreadFunction routine, void* arg)
{
    if (m_Thread != nullptr)
        return KVAPI_E_IN_USE;
    m_Thread = Xp::Instance().CreateThread();
    if (m_Thread == nullptr)
        return KVAPI_E_OUT_OF_MEM;
    // Cleared before the launch, or a restarted routine would still see the previous stop request.
    m_Stop.store(false, std::memory_order_release);
    if (const KVAPI_RESULT r = m_Thread->Start(routine, arg); KvapiFailed(r)) {
        m_Thread.reset();
        return r;
    }
    return KVAPI_OK;
}

KVAPI_RESULT NicWorker::Stop()
{
    if (m_Thread == nullptr)
        return KVAPI_OK;
    m_Stop.store(true, std::memory_order_release);
    const KVAPI_RESULT r = m_Thread->Join();
    m_Thread.reset();
    return r;
}

} // namespace Kvapi
