// Errors as values: a text, an optional operating-system code, and the cause it wraps.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace core {

enum class OsCodeKind : uint8_t { None, Win32, HResult, NtStatus };

/// One error of the program. `text` is the whole message as a user or log reads it, including the
/// text of the cause when the error wraps one (put where the wrapping message's format places it).
/// Copyable; the cause chain is shared.
struct Error {
  std::string text;
  OsCodeKind osKind = OsCodeKind::None;
  uint32_t os = 0;
  /// Identity of a sentinel error; Is() matches it through the chain. Zero for ordinary errors.
  const void* sentinel = nullptr;
  std::shared_ptr<const Error> cause;
  /// Data that travels with the error without being part of its text (for example the exit code
  /// and standard error of a child that failed). Read it with FindPayload.
  std::any payload;

  const std::string& Text() const { return text; }
  /// True when this error or any error it wraps is `target`: the same sentinel, or the same
  /// operating-system code of the same family.
  bool Is(const Error& target) const;
  /// The innermost error of the chain.
  const Error& Root() const;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

/// A plain error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error{fmt::format(f, std::forward<Args>(args)...)};
}
inline Error NewError(std::string text) { return Error{std::move(text)}; }

/// An error that wraps `cause`. The cause's text fills the last placeholder of the format, so
/// Wrapf(err, "save settings {}: {}", path) reads "save settings X: <cause text>". The operating-
/// system code of the cause is kept for callers that test it.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args..., const std::string&> f, Args&&... args) {
  Error e;
  // The format was checked where it was written; the cause's text is its last argument.
  e.text = fmt::vformat(fmt::string_view(f), fmt::make_format_args(args..., cause.text));
  e.osKind = cause.osKind;
  e.os = cause.os;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

/// The first payload of type T in the chain, or null.
template <class T>
const T* FindPayload(const Error& e) {
  for (const Error* x = &e; x != nullptr; x = x->cause.get())
    if (const T* p = std::any_cast<T>(&x->payload)) return p;
  return nullptr;
}

/// An error that wraps `cause` with a text given whole (the cause's text is not added).
Error WrapText(Error cause, std::string text);

/// A sentinel error: compare with Is(). Define each once, as a function-local static or an inline
/// variable, so its identity is unique.
Error MakeSentinel(std::string text, const void* identity);

/// An error carrying a Win32 code, with the given text (callers usually pass SysErrorText(code)).
Error OsError(OsCodeKind kind, uint32_t code, std::string text);

}  // namespace core
