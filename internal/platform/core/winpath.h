// Windows path helpers, lexical only (nothing is looked up on disk): both separators are
// accepted, results use backslashes, drive letters and UNC shares form the volume name.
// Pure code: no Windows headers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace winpath {

bool IsSeparator(char c);
/// "C:" or "\\host\share" at the start of the path; empty otherwise.
std::string VolumeName(std::string_view path);
/// The shortest equivalent path: separators normalised to "\", "." and ".." resolved lexically,
/// repeated and trailing separators removed. The empty path gives ".".
std::string Clean(std::string_view path);
/// All but the last element, cleaned.
std::string Dir(std::string_view path);
/// The last element; trailing separators ignored. "." for the empty path.
std::string Base(std::string_view path);
/// The elements joined with one separator between them, empty elements skipped, then cleaned.
std::string Join(std::initializer_list<std::string_view> elems);
template <class... T>
std::string Join(const T&... elems) {
  return Join({std::string_view(elems)...});
}
/// The extension of the last element, with its dot; empty when there is none.
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
/// Whether two paths name the same place, compared cleaned and without regard to case.
bool Equal(std::string_view a, std::string_view b);
/// Whether `path` is `folder` or lies below it, compared cleaned and without regard to case. The
/// texts alone are compared: resolve both first (osutil::FinalPath) where another spelling of one
/// folder (a short name, a link) must count as that folder.
bool Within(std::string_view path, std::string_view folder);
/// Whether the system opens a device for a file name (one element of a path) in every folder:
/// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9 (these two also with the
/// superscript digits 1, 2 and 3), in any case, alone or before an extension, blanks between the
/// two ignored ("nul", "Com1.txt", "CON .log").
bool IsDeviceName(std::string_view name);
/// The path with every "/" turned into "\".
std::string FromSlash(std::string_view path);
/// The form in which a path goes to the system's file functions: an absolute path cleaned and
/// prefixed with "\\?\" ("\\?\UNC\host\share\..." for a share), so that it may be longer than
/// 260 characters; a relative path, and one that already carries a "\\?\" or "\\.\" prefix, as
/// it is. Use it through core::FilePathW for every file-system call.
std::string ExtendedLength(std::string_view path);

}  // namespace winpath
