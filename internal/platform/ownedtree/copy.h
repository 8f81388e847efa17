// Copying between two trees the program owns, by handle: what is read is what the source tree
// holds and what is written lands in the target tree, whatever a name on the way says meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/ownedtree/ownedtree.h"

namespace ownedtree {

/// Copies into the folder `to` what it lacks of the folder `from`, with everything below, walking
/// in name order with each folder made before what it holds; a file or link already at a name of
/// `to` stays as it is. Each folder is held while its entries are copied and each file is read
/// through its own handle, both checked to lie inside their tree; each file is written under a
/// temporary name, checked to lie inside the target tree, and moved into place whole through its
/// handle, never over an entry that appeared meanwhile, so a failed copy leaves no short file
/// under a real name. Links in the source are neither followed nor copied; a link (or a folder
/// outside the tree) met at either side fails the copy there. The first failure ends the copy;
/// what was copied stays.
core::Status CopyMissing(const Folder& from, const Folder& to);

/// The bytes of the file `name` of the held folder, read through its own handle (OpenFile: never
/// through a link, and only inside the tree); IsNotFound when there is none.
core::Result<std::string> ReadWhole(const Folder& dir, std::string_view name);

}  // namespace ownedtree
