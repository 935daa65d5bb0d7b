/*
 * Turns a path into its link-free form only if it may be played. The name is checked before the
 * file system is asked anything, and the first failed check supplies the error text.
 */
#include "media/media_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "media/media_types.h"
#include "os/fs.h"

namespace qv {

Result<std::string> resolve_media_file(const std::string& path) {
  // c_str() would end at the NUL, so the checked name and the resolved one could differ.
  if (!is_usable_path(path)) return fail("its name holds a NUL byte");
  if (!media_mime_type(path)) return fail("it is not a media file");
  // Given a null buffer, realpath allocates the result, hence the free after copying.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(errno == ENOENT ? "it does not exist" : os_error_text(errno));
  std::string real = resolved;
  std::free(resolved);
  // Only a link can end at a name other than the one given.
  if (!media_mime_type(real)) return fail("it links to " + real + ", which is not a media file");
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (S_ISREG(info.st_mode)) return real;
  if (S_ISDIR(info.st_mode)) return fail("it is a folder");
  if (S_ISFIFO(info.st_mode)) return fail("it is a named pipe");
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return fail("it is a device");
  return fail("it is not a regular file");
}

}  // namespace qv
