// Writes the page's typed API and the render manifest's JSON Schema in its two forms:
//   page_api OUT_DIR  ->  OUT_DIR/qv.d.ts, OUT_DIR/render-manifest.schema.json,
//                         OUT_DIR/render-manifest.strict.schema.json
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/commands.h"
#include "bridge/page_api.h"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps newlines as given on every platform, and trunc replaces an earlier run's
  // file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below catches a failed open, write or flush alike.
  out.close();
  if (!out) {
    std::fprintf(stderr, "page_api: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_api OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  // The error_code overload doesn't throw; if the directory can't be made, the first write_file
  // fails to open its file and reports it.
  std::filesystem::create_directories(dir, ec);
  // The && chain stops at the first failure, leaving files already written in place.
  const bool ok = write_file(dir / "qv.d.ts",
                             qv::api::typescript_api(qv::command_table(), qv::event_table())) &&
                  write_file(dir / "render-manifest.schema.json",
                             qv::api::render_manifest_schema(qv::api::SchemaForm::loose)) &&
                  write_file(dir / "render-manifest.strict.schema.json",
                             qv::api::render_manifest_schema(qv::api::SchemaForm::strict));
  // 1 means a failed write, 2 above a wrong argument count.
  return ok ? 0 : 1;
}
