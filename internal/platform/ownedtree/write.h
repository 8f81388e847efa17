// Writing files into a held folder, by handle: the bytes land in the folder that was opened and
// checked, whatever a name on the way says meanwhile. For the trees the program owns and as well
// for a folder it writes into without owning it (a project folder): such a folder is opened once
// as a Tree, checked on its handle, and every file is created relative to the held folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace ownedtree {

/// Where the entry `name` of the held folder leads when it is a link: nothing when it is none or
/// missing, else the target as the system resolves it ("" when it cannot be resolved). A link
/// shows as a reparse point, or (Wine opens a host link to a file, or to an empty folder, as its
/// target and lists it as a plain entry) by a final path other than <folder's final path>\<name>.
core::Result<std::optional<std::string>> LinkTarget(const Folder& dir, std::string_view name);

/// Replaces the file `name` of the held folder whole with `bytes`: they go to a new temporary file
/// of that folder (opened by handle, never in place of anything), checked to lie inside the root,
/// flushed, and the file is moved over the name through its own handle, so a reader sees the old
/// file or the new one and a failed write leaves the old file as it was. A link at the name is
/// refused (nothing is written through it); one put there after that look is replaced as a name,
/// its target untouched. A folder at the name fails. A file another program holds open a moment
/// is tried again for about 0.3 s.
core::Status WriteWhole(const Folder& dir, std::string_view name, std::string_view bytes);

}  // namespace ownedtree
