#pragma once

#include "Bb2/IKvDal.h"

namespace Kvapi {

class KvBb2Message;

/// Register and bus operations, a whole batch in one request. Each operation's request
/// weight and reply bytes must stay within the limits the device object sets from its bus.
class KvBb2Dal_Brp : public KvDal_Brp
{
public:
    explicit KvBb2Dal_Brp(IXpDriver& driver) : m_driver(driver) {}

    KVAPI_RESULT ExecuteDiscard(const std::vector<KvBb2BrpOp>& ops) override;
    /// Results of kinds 1..5 in batch order. KVAPI_E_NOT_INITIALIZED before the limits are
    /// set; KVAPI_E_NOT_IMPLEMENTED for an unknown kind; KVAPI_E_INVALID for a bus
    /// transfer whose mode and read length do not go together; KVAPI_E_BUF_TOO_SMALL for an
    /// operation beyond the limits. Nothing is sent then.
    KVAPI_RESULT Execute(const std::vector<KvBb2BrpOp>& ops,
                         std::vector<KvBb2BrpResult>& results) override;
    KVAPI_RESULT SetLimits(int replyLimit, int requestLimit) override;
    /// The batch's request as Execute sends it, and the reply bytes it asks for; the same
    /// refusals as Execute, after the limits are set.
    KVAPI_RESULT EncodeBatch(const std::vector<KvBb2BrpOp>& ops, KvBb2Message& message,
                             int64_t* replyBytes) const;

    int ReplyLimit() const { return m_replyLimit; }
    int RequestLimit() const { return m_requestLimit; }

private:
    IXpDriver& m_driver;
    int m_replyLimit = -1;
    int m_requestLimit = -1;
};

} // namespace Kvapi
