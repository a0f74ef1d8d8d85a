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

/* Hosts the named web application (e.g. "kestrune_backend.app:app") on host:port and blocks
 * until the server ends. reload: nonzero asks for automatic reloading. log_level: e.g.
 * "info". Returns 0 when the server ended normally; otherwise nonzero, with a UTF-8 message
 * saying what failed written into error_buffer (always NUL-terminated when
 * error_buffer_size > 0). All texts are UTF-8. */
typedef int (*kestrune_server_run_fn)(const char* app, const char* host, int port, int reload,
                                      const char* log_level, char* error_buffer,
                                      size_t error_buffer_size);

/* Optional: asks every server that kestrune_server_run started to end; returns at once. */
typedef void (*kestrune_server_stop_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
