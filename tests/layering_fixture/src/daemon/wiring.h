// The composition root may include the Linux layer.
#include "platform/linux/linux_clock.h"
