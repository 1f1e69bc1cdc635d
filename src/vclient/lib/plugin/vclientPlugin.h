/* The C interface between the backup client and its plug-ins.
 *
 * A plug-in is a folder under "plugins" in the client's data directory that holds a shared
 * library named "MainModule.so". The client opens that library once per plug-in manager and,
 * every time it loads the plug-ins, calls the library's optional `plugin_load`. The four hooks
 * are optional as well; each is looked up by name in the library itself, so a plug-in defines
 * any subset of them:
 *
 *   on_start_server   once when the local service starts, before it listens
 *   on_start_backup   at the start of every backup or calculation run (run context)
 *   on_file           for every file item of a run (file item and run context)
 *   on_stop_backup    at the end of every backup or calculation run (run context)
 *
 * Every function returns 0 on success. Any other value is a failure: it ends the current round
 * of hooks and is raised as an error in the client, with the message passed to `set_error`
 * when there is one. Hooks run on the client thread that iterates the plug-ins, one call at a
 * time. Code written in C++ must not let an exception leave a hook.
 */
#ifndef VCLIENT_PLUGIN_H
#define VCLIENT_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

#define VCLIENT_PLUGIN_ABI 1

/* One call of a hook; valid until the hook returns. */
typedef struct vclient_call vclient_call;

/* The services the client offers to a hook. */
typedef struct vclient_host {
  unsigned abi; /* VCLIENT_PLUGIN_ABI */

  /* The file item's field `key` ("path": the item's path, "bpath": its backup path, "type":
   * "File", "Dir" or "Link"): a text as it is, any other value as JSON text. NULL outside
   * `on_file` or when the item has no such field. The text stays valid until the hook returns. */
  const char* (*file_get)(vclient_call* call, const char* key);

  /* The run context's entry `key` as JSON text; NULL when the hook has no run context or the
   * entry does not exist. The text stays valid until the hook returns. */
  const char* (*context_get)(vclient_call* call, const char* key);

  /* Sets the run context's entry `key` to the value of the JSON text `json`. Returns 0, or -1
   * when the hook has no run context or `json` is not JSON. */
  int (*context_set)(vclient_call* call, const char* key, const char* json);

  /* The message of the failure that the hook is about to return (copied). */
  void (*set_error)(vclient_call* call, const char* message);
} vclient_host;

/* The signature shared by `plugin_load` and the four hooks. */
typedef int (*vclient_plugin_fn)(const vclient_host* host, vclient_call* call);

#ifdef __cplusplus
}
#endif

#endif /* VCLIENT_PLUGIN_H */
