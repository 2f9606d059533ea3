// Preloaded into both programs of the start-up benchmark (LD_PRELOAD), so each is timed the same
// way from inside: at the first load-finished of any web view it writes
// "load-finished <CLOCK_MONOTONIC ns>\n" to the descriptor named by ZORV_BENCH_REPORT_FD.
#include <glib-object.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static int report_fd = -1;

static gboolean on_load_changed(GSignalInvocationHint* hint, guint count, const GValue* values,
                                gpointer unused) {
  (void)hint, (void)unused;
  if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  int length = snprintf(line, sizeof line, "load-finished %lld\n",
                        (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  if (write(report_fd, line, (size_t)length) != length) perror("load hook");
  return FALSE;  // the first load only
}

// Runs on the main loop's first turn, before the program's own idle work, once the toolkit is up.
static gboolean install(gpointer unused) {
  (void)unused;
  gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
                             on_load_changed, NULL, NULL);
  g_type_class_unref(view_class);
  return G_SOURCE_REMOVE;
}

__attribute__((constructor)) static void start(void) {
  const char* fd = getenv("ZORV_BENCH_REPORT_FD");
  if (!fd) return;
  report_fd = atoi(fd);
  // The web view's helper processes inherit the environment: only this process reports.
  unsetenv("ZORV_BENCH_REPORT_FD");
  unsetenv("LD_PRELOAD");
  g_idle_add_full(G_PRIORITY_HIGH, install, NULL, NULL);
}
