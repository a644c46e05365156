// Another room's internal header is not found from outside the room.
#include "serving/detail/tls_handshake.h"
