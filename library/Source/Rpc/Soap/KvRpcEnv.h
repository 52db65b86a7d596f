// The envelope parts every SOAP layer of the library shares (soapcpp2 input): the
// WS-Addressing header and the fault. The toolkit's runtime reaches them through global
// functions, so they are generated once, outside the services' namespaces.
#import "wsa.h"
