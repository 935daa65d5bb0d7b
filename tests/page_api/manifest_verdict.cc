// The shell's own verdict on render manifests: reads one JSON text a line from the file
// named and prints, a line each, "accept" or "reject <the decoder's error text>".
#include <cstdio>
#include <fstream>
#include <string>

#include "bridge/manifest_json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manifest_verdict CASES_FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "manifest_verdict: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string line;
  while (std::getline(in, line)) {
    auto manifest = qv::decode_manifest(line);
    if (manifest) {
      std::printf("accept\n");
    } else {
      std::printf("reject %s\n", manifest.error().c_str());
    }
  }
  return 0;
}
