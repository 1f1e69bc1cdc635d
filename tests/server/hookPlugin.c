/* A plug-in for the service's start-up tests: its on_start_server hook appends HOOK_NAME and a
 * line break to the file named by the environment variable VCLIENT_TEST_HOOK_LOG. Built as
 * "a" and "b" (they succeed) and "fail" (the hook reports a failure after writing its line).
 */
#include <stdio.h>
#include <stdlib.h>

#include "vclient/lib/plugin/vclientPlugin.h"

int on_start_server(const vclient_host* host, vclient_call* call) {
  const char* path = getenv("VCLIENT_TEST_HOOK_LOG");
  if (path) {
    FILE* out = fopen(path, "a");
    if (out) {
      fprintf(out, "%s\n", HOOK_NAME);
      fclose(out);
    }
  }
#ifdef HOOK_FAILS
  host->set_error(call, "the hook refused to start");
  return 1;
#else
  (void)host;
  (void)call;
  return 0;
#endif
}
