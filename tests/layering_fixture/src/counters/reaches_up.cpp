// A counters file that reaches up into the composition root: forbidden.
#include "daemon/wiring.h"
#include "protocol/counter_snapshot.h"
