// An application over a temporary data directory, and a blocking way to call commands.
#pragma once

#include <future>
#include <string>

#include "application.h"
#include "test_support.h"

namespace qv::testing {

class AppFixture {
 public:
  AppFixture() : app_(AppConfig{DataDir(temp_ / "data"), std::nullopt}) {}

  Application& app() { return app_; }
  std::filesystem::path data() const { return temp_.path() / "data"; }
  const TempDir& temp() const { return temp_; }

  // Calls the command and waits for its reply, whether it runs sync or async.
  Reply call(std::string_view command, std::string args = "{}") {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    app_.invoke(command, std::move(args), [&](Reply reply) { promise.set_value(std::move(reply)); });
    return future.get();
  }

 private:
  TempDir temp_;
  Application app_;
};

}  // namespace qv::testing
