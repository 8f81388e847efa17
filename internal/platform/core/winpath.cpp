#include "internal/platform/core/winpath.h"

#include "internal/platform/core/strutil.h"

namespace winpath {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

size_t VolumeNameLen(std::string_view p) {
  if (p.size() < 2) return 0;
  if (p[1] == ':' && IsLetter(p[0])) return 2;
  const size_t l = p.size();
  // \\host\share: the host must not start with a separator or a dot, the share must follow.
  if (l >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) && p[2] != '.') {
    for (size_t n = 3; n < l - 1; ++n) {
      if (IsSeparator(p[n])) {
        ++n;
        if (!IsSeparator(p[n])) {
          if (p[n] == '.') break;
          for (; n < l; ++n)
            if (IsSeparator(p[n])) break;
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> names;
  std::string cur;
  for (char c : path) {
    if (IsSeparator(c)) {
      if (!cur.empty()) names.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) names.push_back(std::move(cur));
  return names;
}

std::string FromSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string VolumeName(std::string_view path) { return FromSlash(path.substr(0, VolumeNameLen(path))); }

std::string Clean(std::string_view original) {
  const size_t volLen = VolumeNameLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && IsSeparator(original[0]) && IsSeparator(original[1])) return FromSlash(original);
    return std::string(original) + ".";
  }
  const bool rooted = IsSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '\\';
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !IsSeparator(out.back())) out.pop_back();
        // Drop the separator that ended the previous element, except a root one.
        if (out.size() > dotdot && IsSeparator(out.back())) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !IsSeparator(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  return FromSlash(original.substr(0, volLen)) + FromSlash(out);
}

std::string Dir(std::string_view path) {
  const size_t volLen = VolumeNameLen(path);
  size_t i = path.size();
  while (i > volLen && !IsSeparator(path[i - 1])) --i;
  std::string dir = Clean(path.substr(volLen, i - volLen));
  const std::string vol = FromSlash(path.substr(0, volLen));
  if (dir == "." && vol.size() > 2) return vol;
  return vol + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path = path.substr(VolumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // The first non-empty element is taken unchanged.
    } else if (IsSeparator(last)) {
      // Never make a UNC path out of elements that are not one.
      while (!e.empty() && IsSeparator(e.front())) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current folder: no separator.
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return Clean(b);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && !IsSeparator(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) {
  const size_t l = VolumeNameLen(path);
  if (l == 0) return false;
  if (l > 2) return true;  // UNC share
  path = path.substr(l);
  return !path.empty() && IsSeparator(path[0]);
}

std::string ExtendedLength(std::string_view path) {
  // "\\?\" turns off the system's own normalisation (separators, "." and ".."), which Clean does
  // instead; device paths ("\\.\pipe\...") and NT paths are handed on untouched.
  for (std::string_view prefix : {"\\\\?\\", "\\\\.\\", "\\??\\", "//?/", "//./"})
    if (core::HasPrefix(path, prefix)) return std::string(path);
  if (!IsAbs(path)) return std::string(path);
  const std::string clean = Clean(path);
  if (VolumeNameLen(clean) > 2) return "\\\\?\\UNC" + clean.substr(1);  // \\host\share -> \\?\UNC\host\share
  return "\\\\?\\" + clean;
}

bool Equal(std::string_view a, std::string_view b) { return core::EqualFold(Clean(a), Clean(b)); }

bool Within(std::string_view path, std::string_view folder) {
  const std::string p = Clean(path);
  std::string f = Clean(folder);
  if (core::EqualFold(p, f)) return true;
  if (f.empty() || !IsSeparator(f.back())) f += '\\';  // a drive root keeps its own separator
  return p.size() > f.size() && core::EqualFold(std::string_view(p).substr(0, f.size()), f);
}

bool IsDeviceName(std::string_view name) {
  // The system compares the part before the first "." with blanks cut from its end.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = core::ToUpperASCII(stem);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return true;
  if (!core::HasPrefix(upper, "COM") && !core::HasPrefix(upper, "LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // The superscript digits one, two and three in UTF-8.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace winpath
