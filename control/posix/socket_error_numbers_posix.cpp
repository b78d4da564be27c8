// On POSIX the socket error numbers are Windows' numbers mapped from errno:
// lines for the operator tell the system's text without them.
#include "control/ServerErrors.h"

bool SocketErrorNumbersInMessages() { return false; }
