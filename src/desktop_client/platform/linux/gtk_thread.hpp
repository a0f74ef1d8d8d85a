#pragma once

// Small GLib helpers shared by the Linux facilities.

#include <dlfcn.h>
#include <glib.h>

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "desktop_client/util/console.hpp"

namespace desktop_client::platform::linux_impl {

// Runs task on the thread of the default main context's loop. Always queued as an idle
// source, never run inline (g_main_context_invoke would run it at once when the caller owns
// the context, in the middle of the caller). Sources of one priority run in the order they
// were added. An exception never crosses GLib's C frames: it ends there with one line.
inline void post_to_gtk(std::function<void()> task, const char* log_tag = "[GTK]") {
  struct Posted {
    std::function<void()> task;
    const char* log_tag;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        try {
          posted->task();
        } catch (const std::exception& e) {
          error_line(std::string(posted->log_tag) + " " + e.what());
        } catch (...) {
          error_line(std::string(posted->log_tag) + " unknown failure");
        }
        return G_SOURCE_REMOVE;
      },
      new Posted{std::move(task), log_tag},
      [](gpointer data) { delete static_cast<Posted*>(data); });
}

// Looks a function of a dlopen'ed library up by name; false when it is missing.
template <typename F>
bool look_up(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// The error's message (fallback without one); frees the error.
inline std::string gerror_text(GError* error, const char* fallback) {
  std::string text = (error != nullptr && error->message != nullptr) ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace desktop_client::platform::linux_impl
