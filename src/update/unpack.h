// Unpacking a verified update package (a .tar.gz held in memory) into the
// staging directory. Nothing is ever written through a symbolic link: each directory on
// the way is opened with O_NOFOLLOW and each file is created with O_EXCL, so an entry can
// place nothing outside the staging directory. Links are checked once the whole tree
// exists, since a later entry can change where an earlier link leads.
#pragma once

#include <string_view>

#include "base/result.h"

namespace qv {

// Unpacks `package` into the empty directory open as `root`. Fails on an empty package and
// on any entry that is absolute, climbs out with "..", lies behind a link, is listed twice,
// is a device, pipe or socket, or is a link that leads outside the tree. On failure `root`
// may hold part of the tree; the caller removes it.
Result<void> unpack(int root, std::string_view package);

}  // namespace qv
