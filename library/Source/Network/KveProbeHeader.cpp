// The probe's WS-Addressing header, through the toolkit's plugin; the header record is the
// envelope layer's, so this file sees that layer alone.
#include "Network/KveProbeHeader.h"

#include "envH.h"

extern "C" {
int soap_wsa(struct soap* soap, struct soap_plugin* plugin, void* arg);
int soap_wsa_request(struct soap* soap, const char* id, const char* to, const char* action);
int soap_wsa_add_ReplyTo(struct soap* soap, const char* endpoint);
}

namespace Kvapi {

int KveProbeRegisterWsa(struct soap* soap)
{
    return soap_register_plugin(soap, soap_wsa);
}

int KveProbeSetHeader(struct soap* soap, const char* messageId)
{
    if (const int rc = soap_wsa_request(soap, messageId, "urn:schemas-xmlsoap-org:ws:2005:04:discovery",
                                        "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
        rc != SOAP_OK)
        return rc;
    return soap_wsa_add_ReplyTo(soap, "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
}

const char* KveProbeRelatesTo(struct soap* soap)
{
    if (soap->header == nullptr || soap->header->wsa__RelatesTo == nullptr)
        return nullptr;
    return soap->header->wsa__RelatesTo->__item;
}

} // namespace Kvapi
