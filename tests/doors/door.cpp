// Another room's door compiles with nothing but the doors on the include path.
#include "ca_client/ca_client.h"
#include "serving/serving.h"
