/* A plug-in for the plug-in manager's tests, built in several variants:
 *   TEST_PLUGIN_FULL      plugin_load and the four hooks; on_file counts files in the context
 *   TEST_PLUGIN_ONFILE    on_file only
 *   TEST_PLUGIN_FAILING   on_start_backup fails without a message, on_file with one
 *   TEST_PLUGIN_LOADFAIL  plugin_load fails
 * Every call is appended to a trace that the tests read with test_plugin_trace().
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vclient/lib/plugin/vclientPlugin.h"

static char trace[16384];

static void note(const char* text) {
  if (strlen(trace) + strlen(text) + 2 >= sizeof trace) return;
  if (trace[0]) strcat(trace, ";");
  strcat(trace, text);
}

static __attribute__((unused)) const char* or_none(const char* text) { return text ? text : "none"; }

const char* test_plugin_trace(void) { return trace; }

#if defined(TEST_PLUGIN_FULL) || defined(TEST_PLUGIN_LOADFAIL)
int plugin_load(const vclient_host* host, vclient_call* call) {
  note("load");
#ifdef TEST_PLUGIN_LOADFAIL
  host->set_error(call, "not today");
  return 1;
#else
  (void)host;
  (void)call;
  return 0;
#endif
}
#endif

#if defined(TEST_PLUGIN_FULL) || defined(TEST_PLUGIN_FAILING)
int on_start_server(const vclient_host* host, vclient_call* call) {
  char line[256];
  snprintf(line, sizeof line, "start_server(%s)", or_none(host->context_get(call, "jobid")));
  note(line);
  return 0;
}

int on_start_backup(const vclient_host* host, vclient_call* call) {
  char line[256];
  snprintf(line, sizeof line, "start_backup(%s)", or_none(host->context_get(call, "jobid")));
  note(line);
#ifdef TEST_PLUGIN_FAILING
  return 2;
#else
  return 0;
#endif
}

int on_stop_backup(const vclient_host* host, vclient_call* call) {
  char line[256];
  snprintf(line, sizeof line, "stop_backup(%s)", or_none(host->context_get(call, "jobid")));
  note(line);
  return 0;
}
#endif

#if defined(TEST_PLUGIN_FULL) || defined(TEST_PLUGIN_ONFILE) || defined(TEST_PLUGIN_FAILING)
int on_file(const vclient_host* host, vclient_call* call) {
  char line[512];
  snprintf(line, sizeof line, "file(%s,%s,%s)", or_none(host->file_get(call, "path")),
           or_none(host->file_get(call, "type")), or_none(host->context_get(call, "jobid")));
  note(line);
#ifdef TEST_PLUGIN_FAILING
  snprintf(line, sizeof line, "refused %s", or_none(host->file_get(call, "path")));
  host->set_error(call, line);
  return 3;
#else
  const char* seen = host->context_get(call, "files_seen");
  char count[32];
  snprintf(count, sizeof count, "%d", seen ? atoi(seen) + 1 : 1);
  return host->context_set(call, "files_seen", count);
#endif
}
#endif
