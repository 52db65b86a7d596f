// The WS-Addressing header of the discovery probe and of its answers.
#pragma once

struct soap;

namespace Kvapi {

/// Registers the toolkit's WS-Addressing plugin on the context.
int KveProbeRegisterWsa(struct soap* soap);
/// MessageID, To (the discovery URN), Action (Probe) and an anonymous ReplyTo.
int KveProbeSetHeader(struct soap* soap, const char* messageId);
/// The received header's RelatesTo, null when it has none.
const char* KveProbeRelatesTo(struct soap* soap);

} // namespace Kvapi
