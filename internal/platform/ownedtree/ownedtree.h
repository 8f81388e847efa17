// A folder tree the program owns (the install root, an uninstall stage, VS Code's profiles folder,
// the toolchain, a copy's two folders) and the one way to remove, replace, write or copy inside it.
//
// A check of a path by its text, or once by its final path, says nothing about the moment after:
// another process of the same user can rename a folder away and put a link in its place while a
// walk runs through it by name. So the tree is changed by handle. Its root is resolved once; each
// folder below is opened relative to the folder handle above it without following a link
// (FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS), checked on that handle (no reparse
// point, final path inside the root's final path) and held without FILE_SHARE_DELETE while its
// children are listed, removed or copied, so it cannot be renamed or swapped meanwhile. A link is
// removed as a link and what lies behind it is never touched; a file with more than one hard link
// loses only our name, and its attributes (read-only) stay as they are, for they belong to the
// file and not to the name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/fileio.h"
#include "internal/platform/core/unique.h"

namespace ownedtree {

/// What an open entry is, read from its handle.
struct EntryInfo {
  bool isDir = false;
  bool isLink = false;  // a reparse point (symbolic link, junction, a host link under Wine)
  uint32_t links = 1;   // hard links of a file
  uint32_t attributes = 0;
  int64_t size = 0;
  int64_t modTime = 0;  // last write time in 100-nanosecond units since 1601 UTC
};

/// A file below a root, held open by handle (never reached through a link).
class File {
 public:
  File() = default;
  HANDLE Handle() const { return h_.get(); }
  /// The path as reached from the root (for messages) and as the system resolves it.
  const std::string& Path() const { return path_; }
  const std::string& FinalPath() const { return final_; }
  const EntryInfo& Info() const { return info_; }

 private:
  friend class Folder;
  core::UniqueFile h_;
  std::string path_, final_;
  EntryInfo info_;
};

/// How a file below a folder is opened.
enum class FileAccess {
  Read,       // an existing file, for reading (GENERIC_READ, shared for reading only)
  CreateNew,  // a new file that must not exist yet (no link or file is ever opened in its place)
};

/// A folder below a root (or the root itself), held open by handle without FILE_SHARE_DELETE, so
/// neither it nor a folder above it that is held as well can be renamed or swapped for a link
/// while the walk is inside (nor removed: let go of a folder before removing it). Every method
/// works relative to the handle: a name is one entry of this folder, never a path.
class Folder {
 public:
  Folder() = default;
  HANDLE Handle() const { return h_.get(); }
  const std::string& Path() const { return path_; }
  const std::string& FinalPath() const { return final_; }
  /// The root's final path that every folder below is checked against.
  const std::string& RootFinalPath() const { return rootFinal_; }

  /// The folder's entries without "." and "..", sorted by name, listed through the held handle.
  core::Result<std::vector<core::DirEntry>> List() const;
  /// What the entry `name` is, seen as itself (a link is not followed); IsNotFound when missing.
  core::Result<EntryInfo> Stat(std::string_view name) const;
  /// Opens the child folder `name`: refused when it is a link or its final path lies outside the
  /// root's (the messages say which).
  core::Result<Folder> OpenFolder(std::string_view name) const;
  /// Opens the child file `name` without following a link: refused when it is a link, a folder,
  /// or lies outside the root.
  core::Result<File> OpenFile(std::string_view name, FileAccess access = FileAccess::Read) const;
  /// Creates the child folder `name` (an existing folder is opened as OpenFolder does) and returns
  /// it held.
  core::Result<Folder> MakeFolder(std::string_view name) const;
  /// Removes the entry `name` and everything below it: a link (to a folder or file) is removed as a
  /// link, a folder is emptied by handle first, a file with several hard links loses only this
  /// name. A missing entry is success. Removes what it can and returns the first failure.
  core::Status Remove(std::string_view name) const;
  /// Removes this folder itself when it is empty; a folder with anything in it stays, with an error
  /// saying so. A folder held without the right to delete it (every one but a removable root) is
  /// let go and opened once more with that right, and goes only while it is still the folder that
  /// was held and nobody else holds it; afterwards this object holds nothing.
  core::Status RemoveSelfIfEmpty() const;
  /// Moves the entry `from` of this folder to the name `to` in the folder `dest` (this one or
  /// another of the same root), in one step; an existing entry at `to` is never replaced. Refused,
  /// and nothing moves, when `from` is a link or either folder is no longer where it was reached.
  core::Status Move(std::string_view from, const Folder& dest, std::string_view to) const;

  /// Where the entry `name` leads when it is a link: nothing when it is none or missing, else the
  /// target as the system resolves it ("" when it cannot be resolved). A link shows as a reparse
  /// point, or (Wine opens a host link to a file, or to an empty folder, as its target and lists it
  /// as a plain entry) by a final path other than <this folder's final path>\<name>: the look the
  /// removal walk makes at every entry before it removes one.
  core::Result<std::optional<std::string>> LinkTarget(std::string_view name) const;
  /// Replaces the file `name` of this folder whole with `bytes`: they go to a new temporary file
  /// made by handle in this folder (never in place of anything), written and flushed, checked once
  /// more to be this folder's own entry inside the root while this folder is still where its path
  /// leads (Unchanged), and the file is renamed over the name through its own handle, so a reader
  /// sees the old file or the new one and a failed write leaves the old file as it was. A link at
  /// the name is refused (nothing is written through it); one put there after that look is
  /// replaced as a name, its target untouched. A folder at the name fails it. A file another
  /// program holds open a moment is tried again for about 0.3 s.
  core::Status WriteReplacing(std::string_view name, std::string_view bytes) const;
  /// As WriteReplacing, with what the new file holds written by `write` through its handle (for
  /// contents that are read as they are written). With `overReadOnly`, a read-only file at the name
  /// that has no other names is replaced as well: its read-only state is then that name's own.
  core::Status WriteReplacing(std::string_view name, const std::function<core::Status(HANDLE file)>& write,
                              bool overReadOnly) const;
  /// Whether this folder is still the one its path leads to, with no link on the way from the
  /// root: on Windows a held folder cannot be renamed, but Wine lets the host rename one past the
  /// handles of this process, and then a name below it leads elsewhere. For work that goes by path
  /// (another program, an extraction), asked just before it.
  core::Status Unchanged() const;

 private:
  friend class Tree;
  core::UniqueFile h_;
  std::string path_, final_, rootFinal_;
};

/// A tree the program owns, its root resolved once.
class Tree {
 public:
  /// Opens the root folder `root`. A root that is a link is refused with an error for which
  /// IsRootLink holds (RemoveRootLink takes only the link); a missing root gives IsNotFound.
  /// `removable`: the root is held with the right to remove it (RootFolder().RemoveSelfIfEmpty),
  /// where no other process holds it without sharing that (a process's working folder does);
  /// without it, the root is held so that another process may still open it, as its working
  /// folder for one.
  static core::Result<Tree> Open(std::string_view root, bool removable = false);

  const std::string& Root() const { return root_.Path(); }
  const std::string& FinalRoot() const { return root_.FinalPath(); }
  const Folder& RootFolder() const { return root_; }

  /// Opens the folder at `rel` below the root ("" the root itself; '\\' or '/' between the names):
  /// each name is opened relative to the folder above and checked, so a link anywhere on the way
  /// ends it there with an error naming that link. No '.', '..' or ':' in a name.
  core::Result<Folder> OpenFolder(std::string_view rel) const;
  /// Removes the entry at `rel` below the root with everything below it (Folder::Remove); a
  /// missing entry, or a missing folder on the way, is success. A link on the way is refused.
  core::Status Remove(std::string_view rel) const;
  /// Whether anything (a file, folder or link) is at `rel`, looked at from the held folders: a link
  /// on the way counts as present, for the caller has to say why it stays.
  core::Result<bool> Present(std::string_view rel) const;
  /// The path below the root that `path` names (by its text, case-insensitive, after both are made
  /// absolute), "" for the root itself; refused when `path` lies outside the root.
  core::Result<std::string> Relative(std::string_view path) const;

 private:
  Folder root_;
};

/// An entry a removal left as it is for a reason that trying again does not change, and that the
/// user may have to act on.
struct Kept {
  enum class Why {
    ReadOnlyWithOtherNames,  // a read-only file with other names (hard links): its state is the file's
    LeadsElsewhere,          // a link the system shows as what it leads to (Wine's host links)
  };
  Why why = Why::LeadsElsewhere;
  std::string path;     // the entry, as reached from the root
  std::string leadsTo;  // LeadsElsewhere: where the system resolves it ("" when it gave nothing)
};
/// The entry the error says was kept, or null when it says nothing of the kind.
const Kept* KeptEntry(const core::Error& e);

/// Whether the error says that a root was a link (Tree::Open).
bool IsRootLink(const core::Error& e);
/// Whether the error says that a folder of the walk was renamed or replaced by a link while the
/// walk was inside it: trying again would only meet the same change.
bool IsChanged(const core::Error& e);

/// Removes the link `path` itself (never what it leads to); a path that is no link is refused.
core::Status RemoveRootLink(std::string_view path);

/// The simple case: removes `path` with everything below it as a tree of its own. A missing path
/// (and "") is success; a `path` that is a link loses only the link. Used for the program's own
/// scratch folders and files, which the caller made itself.
core::Status RemoveAll(std::string_view path);

/// What a rename by handle does with an entry already at the new name.
enum class AtNewName {
  Kept,      // never replaced: the rename fails, with ERROR_ALREADY_EXISTS as its cause
  Replaced,  // a file there is replaced as an entry; one another program holds open a moment is tried again
};
/// Gives the open entry `h` (reached as `shown`) the name `to` in the held folder `dest` through its
/// own handle, in one step: what takes the name is what the caller opened and checked, whatever a
/// name on the way says meanwhile. For the type's own moves, writes and copies, which check the
/// entry and both folders before.
core::Status RenameByHandle(HANDLE h, std::string_view shown, const Folder& dest, std::string_view to, AtNewName existing);

/// Whether the final path `path` is `root` or lies inside it (case-insensitive, whole names).
bool FinalInside(std::string_view path, std::string_view root);

}  // namespace ownedtree
