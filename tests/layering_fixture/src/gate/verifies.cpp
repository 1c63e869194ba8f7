// The gate may include OpenSSL's headers (a prefix entry) but no OS header: one forbidden.
#include <openssl/evp.h>
#include <sys/random.h>
