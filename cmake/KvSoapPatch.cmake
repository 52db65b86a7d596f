# Fixed arrays of the generated readers: an item beyond the array's end is an index error
# (the toolkit skips it silently outside strict mode).
file(READ ${FILE} text)
string(REPLACE "\t\tif ((soap->mode & SOAP_C_NOIOB))\n"
    "\t\t{	int kv_next = soap_peek_element(soap);\n\t\t\tif (kv_next == SOAP_OK && !(soap->mode & SOAP_C_NOIOB))\n\t\t\t{	soap->error = SOAP_IOB;\n\t\t\t\treturn NULL;\n\t\t\t}\n\t\t\tsoap->error = SOAP_OK;\n\t\t}\n\t\tif ((soap->mode & SOAP_C_NOIOB))\n"
    text "${text}")
# The shared byte buffer and the item arrays: a null pointer writes no element at all (the
# toolkit writes an empty one); a set pointer with no items still writes the empty element.
foreach(kv_type Kvapi__Buffer Kvapi__KvTransmitterAr Kvapi__KvConstelPointAr Kvapi__KvStatisticAr)
    string(REPLACE
        "soap_out_${kv_type}(struct soap *soap, const char *tag, int id, const struct ${kv_type} *a, const char *type)\n{\n"
        "soap_out_${kv_type}(struct soap *soap, const char *tag, int id, const struct ${kv_type} *a, const char *type)\n{\n\tif (!a->__ptr)\n\t\treturn SOAP_OK;\n"
        text "${text}")
endforeach()
file(WRITE ${FILE} "${text}")
