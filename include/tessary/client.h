/* tessary/client.h: the C API of libtessary-client, the client library of the Tessary helper.
 *
 * The helper is a root service that gives an unprivileged app the measurements only root may
 * take: per-process counters (CPU, memory footprint, disk, GPU), the energy impact of each
 * process, and the CPU temperature. It admits only a signed client running as installed
 * (see the app developer's guide, /usr/share/doc/libtessary-client-dev/app-developer-guide.md).
 *
 * Conventions:
 *  - Every call that can fail returns a tessary_error*: NULL on success, else an error that
 *    the caller frees with tessary_error_free. Out-parameters are written only on success.
 *  - Records (tessary_process, tessary_rate, ...) are owned by the set they came from and
 *    live until that set is freed. The library allocates every record; new fields are only
 *    ever added at the end of a record, so read them through the pointers given.
 *  - A field of a record that the service may leave absent has a TESSARY_HAS_* bit in the
 *    record's `present`; a string that may be absent is NULL then. Strings are UTF-8.
 *  - Timeouts are in milliseconds; TESSARY_DEFAULT_TIMEOUT (0) takes the call's default:
 *    connect 6 s, version 5 s, the measurements and uninstall 10 s.
 *  - Thread safety: one tessary_client may be used by several threads at once; its calls
 *    block their own thread only. tessary_disconnect must not race with other calls on the
 *    same client. Sets and errors are immutable and may be read and freed from any thread.
 *  - No call throws, aborts or writes to the standard streams.
 */
#ifndef TESSARY_CLIENT_H
#define TESSARY_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks what the library exports; everything else in it stays hidden. */
#if defined(__GNUC__)
#define TESSARY_API __attribute__((visibility("default")))
#else
#define TESSARY_API
#endif

#define TESSARY_CLIENT_VERSION_MAJOR 1
#define TESSARY_CLIENT_VERSION_MINOR 0
#define TESSARY_CLIENT_VERSION_PATCH 0

/* The library's version, "1.0.0"; the service's protocol version is tessary_get_version. */
TESSARY_API const char* tessary_library_version(void);

#define TESSARY_DEFAULT_TIMEOUT 0

/* ---- Errors */

typedef enum tessary_error_kind {
  TESSARY_ERROR_NO_SERVICE = 1,       /* nothing to connect to: the service is not running */
  TESSARY_ERROR_NOT_ADMITTED = 2,     /* the service closed the connection: this program is not
                                         a signed client installed setgid tessary-client */
  TESSARY_ERROR_TIMED_OUT = 3,        /* no answer within the timeout; the client stays usable */
  TESSARY_ERROR_NO_DATA = 4,          /* the service answered with nothing (its measurement failed) */
  TESSARY_ERROR_CONNECTION_LOST = 5,  /* the service closed the connection during a call */
  TESSARY_ERROR_PROTOCOL = 6,         /* a reply this library cannot read: another version? */
  TESSARY_ERROR_DECLINED = 7,         /* the service refused: an uninstall by a non-administrator */
  TESSARY_ERROR_INVALID_ARGUMENT = 8, /* a NULL where a value is needed, a negative timeout */
  TESSARY_ERROR_NO_RESOURCES = 9      /* no memory or thread for the call */
} tessary_error_kind;

typedef struct tessary_error tessary_error;

TESSARY_API tessary_error_kind tessary_error_get_kind(const tessary_error* error);
/* A sentence for people, e.g. "no service at /run/K3XV8R1TQ9.tessary.helper (no socket
 * there)" or "not admitted by the service"; valid until the error is freed. */
TESSARY_API const char* tessary_error_message(const tessary_error* error);
/* NULL is allowed. */
TESSARY_API void tessary_error_free(tessary_error* error);

/* ---- The connection */

typedef struct tessary_client tessary_client;

/* Connects to the installed service, /run/K3XV8R1TQ9.tessary.helper, and completes its
 * admission within `timeout_ms`. Run setgid as installed, the process's environment cannot
 * name another socket. */
TESSARY_API tessary_error* tessary_connect(int timeout_ms, tessary_client** client);
/* Closes the connection. NULL is allowed. */
TESSARY_API void tessary_disconnect(tessary_client* client);

/* The service's protocol version (7). */
TESSARY_API tessary_error* tessary_get_version(tessary_client* client, int timeout_ms, int64_t* version);

/* Asks the service to remove itself: NULL when it did; TESSARY_ERROR_DECLINED when the
 * caller is neither root nor a member of its administrators' group (sudo by default), or
 * when a removal failed (then its log says why). */
TESSARY_API tessary_error* tessary_uninstall(tessary_client* client, int timeout_ms);

/* ---- Counters: per process, totals since it started */

#define TESSARY_HAS_OWNER ((uint32_t)1 << 0)
#define TESSARY_HAS_CPU ((uint32_t)1 << 1)
#define TESSARY_HAS_FOOTPRINT ((uint32_t)1 << 2)
#define TESSARY_HAS_DISK ((uint32_t)1 << 3)
#define TESSARY_HAS_GPU ((uint32_t)1 << 4)
#define TESSARY_HAS_ENERGY_IMPACT ((uint32_t)1 << 5)
#define TESSARY_HAS_SECONDS ((uint32_t)1 << 6)
#define TESSARY_HAS_CPU_TEMPERATURE ((uint32_t)1 << 7)
#define TESSARY_HAS_AVERAGED ((uint32_t)1 << 8)
#define TESSARY_HAS_GPU_TEMPERATURE ((uint32_t)1 << 9)
#define TESSARY_HAS_BATTERY_TEMPERATURE ((uint32_t)1 << 10)
#define TESSARY_HAS_MEGAHERTZ ((uint32_t)1 << 11)

typedef struct tessary_process {
  int32_t pid;
  uint32_t owner_uid;          /* effective uid (TESSARY_HAS_OWNER; absent once the process ended) */
  uint64_t start_ns;           /* start, boot-clock nanoseconds: with pid, names one instance */
  const char* name;            /* never NULL, may be empty */
  const char* executable_name; /* the executable's file name where it extends a cut name, or NULL */
  uint64_t cpu_nanoseconds;    /* user plus system CPU time (TESSARY_HAS_CPU) */
  uint64_t footprint_bytes;    /* anonymous resident plus swapped out, now (TESSARY_HAS_FOOTPRINT) */
  uint64_t disk_bytes;         /* read plus written to storage (TESSARY_HAS_DISK) */
  uint64_t gpu_nanoseconds;    /* GPU time (TESSARY_HAS_GPU) */
  uint32_t present;
} tessary_process;

typedef struct tessary_counters tessary_counters;

/* One snapshot of the processes the caller may see: the system's accounts' and their own. */
TESSARY_API tessary_error* tessary_get_counters(tessary_client* client, int timeout_ms, tessary_counters** counters);
/* A snapshot from the bytes of a "counters" reply (e.g. `tessary counters --raw`); the
 * owners are looked up as for tessary_get_counters. */
TESSARY_API tessary_error* tessary_counters_decode(const void* bytes, size_t size, tessary_counters** counters);
/* When the sample was taken, boot-clock nanoseconds. */
TESSARY_API uint64_t tessary_counters_time_ns(const tessary_counters* counters);
TESSARY_API size_t tessary_counters_count(const tessary_counters* counters);
/* NULL when index >= count. */
TESSARY_API const tessary_process* tessary_counters_get(const tessary_counters* counters, size_t index);
TESSARY_API void tessary_counters_free(tessary_counters* counters);

/* ---- Rates: from two snapshots of the same process instances */

typedef struct tessary_rate {
  int32_t pid;
  uint32_t owner_uid; /* TESSARY_HAS_OWNER */
  uint64_t start_ns;
  const char* name;
  const char* executable_name;        /* or NULL */
  double cpu_percent;                 /* 100 = one core busy (TESSARY_HAS_CPU) */
  uint64_t footprint_bytes;           /* the later snapshot's (TESSARY_HAS_FOOTPRINT) */
  double disk_bytes_per_second;       /* TESSARY_HAS_DISK */
  double gpu_milliseconds_per_second; /* TESSARY_HAS_GPU */
  uint32_t present;
} tessary_rate;

typedef struct tessary_rates tessary_rates;

/* One rate per instance (same pid and start) in both snapshots, in the later one's order. A
 * counter absent from either, or one that went backwards, gives an absent rate. An empty set
 * when `later` was not taken after `earlier`. */
TESSARY_API tessary_error* tessary_compute_rates(const tessary_counters* earlier, const tessary_counters* later,
                                                 tessary_rates** rates);
TESSARY_API size_t tessary_rates_count(const tessary_rates* rates);
TESSARY_API const tessary_rate* tessary_rates_get(const tessary_rates* rates, size_t index);
TESSARY_API void tessary_rates_free(tessary_rates* rates);

/* ---- Energy impact, averaged over the service's sampler reports of up to the last minute */

typedef struct tessary_energy_process {
  int32_t pid;
  const char* name;
  double energy_impact; /* per second (TESSARY_HAS_ENERGY_IMPACT) */
  uint32_t present;
} tessary_energy_process;

typedef struct tessary_energy tessary_energy;

/* `frequent` nonzero also has the sampler report every 5 s or so while such requests keep
 * coming at least every 3 s (the same average, sampled more often). */
TESSARY_API tessary_error* tessary_get_energy(tessary_client* client, int frequent, int timeout_ms,
                                              tessary_energy** energy);
/* 0 before the sampler's first report, which comes a few seconds after the first request. */
TESSARY_API int tessary_energy_has_report(const tessary_energy* energy);
/* The window the average covers, in seconds: 1 and *seconds written when the report has one. */
TESSARY_API int tessary_energy_seconds(const tessary_energy* energy, double* seconds);
TESSARY_API size_t tessary_energy_count(const tessary_energy* energy);
TESSARY_API const tessary_energy_process* tessary_energy_get(const tessary_energy* energy, size_t index);
TESSARY_API void tessary_energy_free(tessary_energy* energy);

/* ---- Hardware */

typedef struct tessary_cluster_frequency {
  const char* name;
  double megahertz; /* TESSARY_HAS_MEGAHERTZ */
  uint32_t present;
} tessary_cluster_frequency;

typedef struct tessary_hardware {
  double cpu_temperature_celsius;     /* TESSARY_HAS_CPU_TEMPERATURE: the machine has a sensor */
  int cpu_temperature_proximity;      /* nonzero: from the proximity sensor rather than the die */
  int cpu_temperature_averaged;       /* TESSARY_HAS_AVERAGED */
  double gpu_temperature_celsius;     /* TESSARY_HAS_GPU_TEMPERATURE */
  double battery_temperature_celsius; /* TESSARY_HAS_BATTERY_TEMPERATURE */
  size_t frequency_count;             /* see tessary_hardware_frequency */
  uint32_t present;
} tessary_hardware;

TESSARY_API tessary_error* tessary_get_hardware(tessary_client* client, int timeout_ms, tessary_hardware** hardware);
TESSARY_API const tessary_cluster_frequency* tessary_hardware_frequency(const tessary_hardware* hardware, size_t index);
TESSARY_API void tessary_hardware_free(tessary_hardware* hardware);

#ifdef __cplusplus
}
#endif

#endif /* TESSARY_CLIENT_H */
