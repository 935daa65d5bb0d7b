/*
 * Keeps a locked list of listeners, hands each event to a copy of it in the order they were added,
 * and wraps events as JSON text.
 */
#include "app/events.h"

namespace qv {

int EventBus::add_listener(EventListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(next_id_, std::move(listener));
  // Ids are not reused after a removal, so a stale id can't remove a newer listener.
  return next_id_++;
}

void EventBus::remove_listener(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void EventBus::emit(std::string_view event, const std::string& payload_json) {
  // Listeners are called outside the lock so that one may add or remove listeners.
  std::vector<std::pair<int, EventListener>> listeners;
  {
    std::lock_guard lock(mutex_);
    // A listener removed after this copy still gets this event.
    listeners = listeners_;
  }
  for (auto& [id, listener] : listeners) listener(event, payload_json);
}

std::string event_envelope(std::string_view event, const std::string& payload_json) {
  JsonWriter w;
  w.begin_object();
  w.key("event");
  w.string(event);
  w.key("payload");
  // Taken with the object still open: the payload is already JSON and is appended unquoted, then
  // closed by hand.
  std::string out = w.take();
  out += payload_json;
  out += '}';
  return out;
}

}  // namespace qv
