#pragma once

// One folder dialog per window at a time, for every engine. A page can ask for dialogs faster
// than a user can answer them; each waiting ask would hold a bridge worker and stack another
// modal window. A call made while a dialog is up is answered at once as cancelled instead.

#include <atomic>
#include <utility>

namespace desktop_client::platform {

class DialogGate {
 public:
  // Held for as long as the dialog is up; an empty pass means another dialog is up.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->busy_.store(false);
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class DialogGate;
    explicit Pass(DialogGate* gate) : gate_(gate) {}
    DialogGate* gate_;
  };

  // Any thread; never waits.
  [[nodiscard]] Pass try_enter() { return Pass(busy_.exchange(true) ? nullptr : this); }
  bool busy() const { return busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace desktop_client::platform
