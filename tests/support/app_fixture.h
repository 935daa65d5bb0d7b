// An application over a temporary data directory, and a blocking way to call commands.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "app/application.h"
#include "support/test_support.h"

namespace qv::testing {

// Calls the command; the future holds its reply, whether it runs sync or async.
inline std::future<Reply> invoke_async(Application& app, std::string_view command,
                                       std::string args = "{}") {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  app.invoke(command, std::move(args),
             [promise](Reply reply) { promise->set_value(std::move(reply)); });
  return future;
}

// Calls the command and waits for its reply.
inline Reply invoke_and_wait(Application& app, std::string_view command, std::string args = "{}") {
  return invoke_async(app, command, std::move(args)).get();
}

class AppFixture {
 public:
  AppFixture() : app_(AppConfig{DataDir(temp_ / "data"), std::nullopt}) {}

  Application& app() { return app_; }
  std::filesystem::path data() const { return temp_.path() / "data"; }
  const TempDir& temp() const { return temp_; }

  // Calls the command and waits for its reply, whether it runs sync or async.
  Reply call(std::string_view command, std::string args = "{}") {
    return invoke_and_wait(app_, command, std::move(args));
  }

 private:
  TempDir temp_;
  Application app_;
};

}  // namespace qv::testing
