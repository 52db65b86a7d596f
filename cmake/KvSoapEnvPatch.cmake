# The envelope header: every WS-Addressing element written carries mustUnderstand, the
# MessageID too (the toolkit's header leaves it out).
file(READ ${FILE} text)
set(kv_mid "\tif (soap_out__wsa__MessageID(soap, \"wsa:MessageID\"")
string(FIND "${text}" "${kv_mid}" kv_at)
if(kv_at LESS 0)
    message(FATAL_ERROR "KvSoapEnvPatch: the header's MessageID writer was not found")
endif()
string(REPLACE "${kv_mid}" "\tif (a->wsa__MessageID)\n\t\tsoap->mustUnderstand = 1;\n${kv_mid}" text "${text}")
file(WRITE ${FILE} "${text}")
