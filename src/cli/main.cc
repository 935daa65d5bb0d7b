#include "cli/cli.h"
#include "run.h"

int main(int argc, char** argv) {
  return qv::run([&](qv::Application& app) {
    return qv::cli_main(app, std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  });
}
