/* The server component of a local in-process back-end start.
 *
 * A shared library ("libkestrune_server.so" on Linux, "kestrune_server.dll" on Windows)
 * found on the component lookup list, installation folder first. It hosts the back-end web
 * application inside the client's process. The client loads it once and calls its entry
 * point on a background thread of its own.
 */
#ifndef KESTRUNE_SERVER_COMPONENT_ABI_H
#define KESTRUNE_SERVER_COMPONENT_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRUNE_SERVER_RUN_SYMBOL "kestrune_server_run"
#define KESTRUNE_SERVER_STOP_SYMBOL "kestrune_server_stop"
#define KESTRUNE_SERVER_RUN_NOTIFY_SYMBOL "kestrune_server_run_notify"
#define KESTRUNE_SERVER_SETTINGS_SYMBOL "kestrune_server_settings"

/* Hosts the named web application (e.g. "kestrune_backend.app:app") on host:port and blocks
 * until the server ends. reload: nonzero asks for automatic reloading. log_level: e.g.
 * "info". Returns 0 when the server ended normally; otherwise nonzero, with a UTF-8 message
 * saying what failed written into error_buffer (always NUL-terminated when
 * error_buffer_size > 0). All texts are UTF-8. */
typedef int (*kestrune_server_run_fn)(const char* app, const char* host, int port, int reload,
                                      const char* log_level, char* error_buffer,
                                      size_t error_buffer_size);

/* Told once, from any thread, that the server accepts connections. */
typedef void (*kestrune_server_listening_fn)(void* context);

/* Optional: kestrune_server_run that also calls on_listening(context) once, as soon as the
 * server accepts connections on host:port (the system may queue them before the server
 * serves). Never called when the server does not get that far. A client that finds this
 * entry point prefers it, so its first readiness check does not come too early. */
typedef int (*kestrune_server_run_notify_fn)(const char* app, const char* host, int port,
                                             int reload, const char* log_level,
                                             kestrune_server_listening_fn on_listening,
                                             void* context, char* error_buffer,
                                             size_t error_buffer_size);

/* Optional: settings that the client keeps out of its process environment, because every
 * program it starts would inherit them, such as the model service's key "DASHSCOPE_API_KEY".
 * Called before each run with count NAME/VALUE pairs of UTF-8 texts (count may be 0), valid
 * only during the call: the component copies what it needs and keeps it out of the process
 * environment too. A component without this entry point gets none of them. */
typedef void (*kestrune_server_settings_fn)(const char* const* names, const char* const* values,
                                            size_t count);

/* Optional: asks every server that kestrune_server_run started to end; returns at once. */
typedef void (*kestrune_server_stop_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
