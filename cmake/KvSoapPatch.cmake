# Fixed arrays of the generated readers: an item beyond the array's end is an index error
# (the toolkit skips it silently outside strict mode).
file(READ ${FILE} text)
string(REPLACE "\t\tif ((soap->mode & SOAP_C_NOIOB))\n"
    "\t\t{	int kv_next = soap_peek_element(soap);\n\t\t\tif (kv_next == SOAP_OK && !(soap->mode & SOAP_C_NOIOB))\n\t\t\t{	soap->error = SOAP_IOB;\n\t\t\t\treturn NULL;\n\t\t\t}\n\t\t\tsoap->error = SOAP_OK;\n\t\t}\n\t\tif ((soap->mode & SOAP_C_NOIOB))\n"
    text "${text}")
file(WRITE ${FILE} "${text}")
