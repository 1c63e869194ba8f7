/* top_processes.c: the five processes busiest on CPU over one second, with their owners,
 * through the C API of libtessary-client.
 *   cc top_processes.c $(pkg-config --cflags --libs tessary-client) -o top_processes */
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <tessary/client.h>

/* Process names are chosen by whoever runs the process: control bytes, a newline or an
 * escape sequence among them, are written as '?' so that a name cannot move the terminal
 * or start a line of its own. */
static void print_name(const char* name) {
  for (const unsigned char* c = (const unsigned char*)name; *c != '\0'; ++c) {
    putchar(*c < 0x20 || *c == 0x7f ? '?' : *c);
  }
  putchar('\n');
}

static int fail(tessary_error* error) {
  fprintf(stderr, "top_processes: %s\n", tessary_error_message(error));
  tessary_error_free(error);
  return 1;
}

/* Highest CPU first; a rate without a CPU figure last. */
static int busier(const void* left, const void* right) {
  const tessary_rate* a = *(const tessary_rate* const*)left;
  const tessary_rate* b = *(const tessary_rate* const*)right;
  double x = (a->present & TESSARY_HAS_CPU) ? a->cpu_percent : -1;
  double y = (b->present & TESSARY_HAS_CPU) ? b->cpu_percent : -1;
  return (x < y) - (x > y);
}

static void owner_name(const tessary_rate* rate, char* out, size_t size) {
  const struct passwd* account;
  if (!(rate->present & TESSARY_HAS_OWNER)) {
    snprintf(out, size, "?");
  } else if ((account = getpwuid(rate->owner_uid)) != NULL) {
    snprintf(out, size, "%s", account->pw_name);
  } else {
    snprintf(out, size, "%u", (unsigned)rate->owner_uid);
  }
}

int main(void) {
  tessary_client* client = NULL;
  tessary_counters *first = NULL, *second = NULL;
  tessary_rates* rates = NULL;
  tessary_error* error;

  if ((error = tessary_connect(TESSARY_DEFAULT_TIMEOUT, &client)) != NULL) return fail(error);
  error = tessary_get_counters(client, TESSARY_DEFAULT_TIMEOUT, &first);
  if (error == NULL) {
    sleep(1);
    error = tessary_get_counters(client, TESSARY_DEFAULT_TIMEOUT, &second);
  }
  if (error == NULL) error = tessary_compute_rates(first, second, &rates);
  tessary_counters_free(first);
  tessary_counters_free(second);
  tessary_disconnect(client);
  if (error != NULL) return fail(error);

  size_t count = tessary_rates_count(rates);
  const tessary_rate** order = malloc((count ? count : 1) * sizeof *order);
  if (order == NULL) {
    tessary_rates_free(rates);
    return 1;
  }
  for (size_t i = 0; i < count; ++i) order[i] = tessary_rates_get(rates, i);
  qsort(order, count, sizeof *order, busier);

  printf("%7s %-12s %6s %12s  %s\n", "PID", "USER", "CPU%", "FOOTPRINT", "NAME");
  for (size_t i = 0; i < count && i < 5; ++i) {
    const tessary_rate* rate = order[i];
    char owner[64];
    owner_name(rate, owner, sizeof owner);
    printf("%7d %-12s %6.1f %12llu  ", (int)rate->pid, owner,
           (rate->present & TESSARY_HAS_CPU) ? rate->cpu_percent : 0.0,
           (unsigned long long)rate->footprint_bytes);
    print_name(rate->executable_name != NULL ? rate->executable_name : rate->name);
  }
  free(order);
  tessary_rates_free(rates);
  return 0;
}
