// Events the shell broadcasts to whoever listens: the window's page, the command line.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace qv {

// Receives (event name, JSON payload). Called on the thread of the command that emits.
using EventListener = std::function<void(std::string_view event, const std::string& payload)>;

class EventBus {
 public:
  // Returns an id for remove_listener.
  int add_listener(EventListener listener);
  void remove_listener(int id);

  void emit(std::string_view event, const std::string& payload_json);

  template <class T>
  void emit_value(std::string_view event, const T& payload) {
    emit(event, to_json(payload));
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, EventListener>> listeners_;
  int next_id_ = 1;
};

// {"event":...,"payload":...}: how an event travels as one JSON value.
std::string event_envelope(std::string_view event, const std::string& payload_json);

}  // namespace qv
