// Logic that includes an OS header instead of going through src/platform: forbidden.
#include <unistd.h>

#include <vector>
