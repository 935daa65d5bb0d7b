// Saves two large documents in turn under one library key until it is killed.
// Usage: store_writer DATA_DIR KEY
#include <cstdio>
#include <string>

#include "project/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  qv::DataDir data_dir{std::filesystem::path(argv[1])};
  const std::string docs[] = {std::string(2 << 20, 'a') + "|A", std::string(2 << 20, 'b') + "|B"};
  for (unsigned i = 0;; ++i) {
    auto saved = qv::library_write(data_dir, argv[2], docs[i % 2]);
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::puts("saving");
      std::fflush(stdout);
    }
  }
}
