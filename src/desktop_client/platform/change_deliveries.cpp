/*
 * Queues what a change notifier's thread owes its handlers and hands it over one item at a time,
 * oldest first. The three adders store the handler, its event and a kind; the root events carry
 * only the folder, in the event's src_path. deliver_one chooses the handler method by kind.
 */
#include "desktop_client/platform/change_deliveries.hpp"

#include <exception>
#include <utility>

#include "desktop_client/util/console.hpp"

namespace desktop_client::platform {

void ChangeDeliveries::created(const std::shared_ptr<ChangeHandler>& handler, FileCreatedEvent event) {
  queue_.push_back({handler, std::move(event), Delivery::Kind::created});
}

void ChangeDeliveries::root_removed(const std::shared_ptr<ChangeHandler>& handler, const std::string& folder) {
  queue_.push_back({handler, FileCreatedEvent{folder, true}, Delivery::Kind::root_removed});
}

void ChangeDeliveries::root_restored(const std::shared_ptr<ChangeHandler>& handler, const std::string& folder) {
  queue_.push_back({handler, FileCreatedEvent{folder, true}, Delivery::Kind::root_restored});
}

// Needs a non-empty queue, since front on an empty deque is undefined. The item is taken out
// before its handler runs, so a handler that throws is not called with it again.
void ChangeDeliveries::deliver_one() {
  Delivery delivery = std::move(queue_.front());
  queue_.pop_front();
  try {
    switch (delivery.kind) {
      case Delivery::Kind::created:
        delivery.handler->on_created(delivery.event);
        break;
      case Delivery::Kind::root_removed:
        delivery.handler->on_root_removed(delivery.event.src_path);
        break;
      case Delivery::Kind::root_restored:
        delivery.handler->on_root_restored(delivery.event.src_path);
        break;
    }
  } catch (const std::exception& e) {
    console_line(std::string("[FileWatcher] 处理文件事件失败: ") + e.what());
  }
}

}  // namespace desktop_client::platform
