// On Windows the socket error numbers are the system's own (WSAECONNRESET
// is 10054), so lines for the operator keep them.
#include "control/ServerErrors.h"

bool SocketErrorNumbersInMessages() { return true; }
