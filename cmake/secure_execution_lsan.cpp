// Linked into every signed client of an ASan build only. LeakSanitizer examines the process
// from a helper thread through ptrace-like access, which the kernel denies to a process in
// secure-execution mode (the installed client is setgid, hence not dumpable): it would end
// each such run with a fatal error instead of the client's own status. Leak checking stays on
// wherever the client runs as an ordinary process.
#include <sys/auxv.h>

extern "C" int __lsan_is_turned_off() { return getauxval(AT_SECURE) != 0 ? 1 : 0; }
