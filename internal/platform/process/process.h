// Starting other programs without flashing console windows, reading their output as text, and
// finding out whether a program runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace process {

/// A prepared child process. The start variants below only add to what is set.
struct Command {
  std::string program;            // path, or a name the system's search resolves
  std::vector<std::string> args;  // passed separately, quoted by the Windows rules where needed
  std::string dir;                // working folder; empty keeps the parent's
  std::optional<std::vector<std::string>> env;  // NAME=value entries; empty keeps the parent's
  uint32_t creationFlags = 0;
  bool hideWindow = false;        // the start-up information asks for SW_HIDE
};

constexpr uint32_t kCreateNoWindow = 0x08000000;
constexpr uint32_t kDetachedProcess = 0x00000008;
constexpr uint32_t kCreateNewProcessGroup = 0x00000200;

/// Hidden main window and no console: every child the user need not see.
void HideWindow(Command* cmd);
/// As HideWindow, detached from this process's console and in a group of its own, so the child
/// keeps running after the program has exited.
void DetachHidden(Command* cmd);
/// A new process group only; the child shows its own windows.
void DetachGUI(Command* cmd);

/// What a child that ended with a non-zero code leaves behind; carried as the payload of the error
/// (core::FindPayload<process::ExitError>). The error's text is "exit status N".
struct ExitError {
  uint32_t code = 0;
  std::string stderrBytes;
};

/// The command line for CreateProcessW. A .cmd or .bat program runs through cmd.exe, which parses
/// the line again: there the script is named by SystemProgramName, every argument is quoted (a
/// trailing run of backslashes doubled, so that the program the script hands %* to reads it
/// unchanged), and an argument that cmd would still read as a command (one holding a double quote,
/// "%", a line break or NUL) is refused. A program path that names a stream of a file is refused.
core::Result<std::string> BuildCommandLine(const Command& cmd);
/// The refusal of a program path or argument that cmd.exe would still read as a command or a
/// variable; compare with Is().
const core::Error& ErrUnsafeBatchArgument();
/// BuildCommandLine with the given cmd.exe for a batch program (BuildCommandLine takes ComSpec's).
core::Result<std::string> CommandLineFor(const Command& cmd, std::string_view cmdExe);
/// The file the system starts for a program path: the path trimmed and cleaned ("." and ".."
/// resolved), with a stream suffix ("::$DATA") and the dots and blanks at the end of its last
/// element taken off, as the system takes them off ("run.bat. ." starts run.bat).
std::string SystemProgramName(std::string_view program);
/// Whether the program runs through cmd.exe: the extension of SystemProgramName is .cmd or .bat in
/// any case.
bool IsBatchFile(std::string_view program);

/// A started child. Owns its handles.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// 0 and null for a child the system started without giving a handle to it (Wine does so for a
  /// program of the host system); Wait then fails at once and Kill does nothing.
  uint32_t Pid() const { return pid_; }
  void* Handle() const { return process_; }
  /// Waits for the end and returns the exit code. An ended context returns its error; the child
  /// keeps running.
  core::Result<uint32_t> Wait(const core::Ctx& ctx = core::Context::Background());
  /// Ends the child at once with the given code.
  void Kill(uint32_t code = 1);

 private:
  friend core::Result<Child> StartWithHandles(const Command&, void*, void*, void*);
  void* process_ = nullptr;
  uint32_t pid_ = 0;
};

/// Starts the child with the given standard handles (inherited; null leaves them unset).
core::Result<Child> StartWithHandles(const Command& cmd, void* stdIn, void* stdOut, void* stdErr);
/// Starts the child with no standard handles of ours.
core::Result<Child> Start(const Command& cmd);

/// What a finished child wrote.
struct Output {
  std::string stdoutBytes;
  std::string stderrBytes;
  uint32_t exitCode = 0;
};
/// Runs the prepared command to its end, reading both streams on their own threads. Fails only
/// when the child cannot start or the context ends (the child is then ended too).
core::Result<Output> Run(const Command& cmd, const core::Ctx& ctx = core::Context::Background());
inline constexpr size_t kNoOutputLimit = static_cast<size_t>(-1);
/// As Run, with standard output and standard error on one pipe: stdoutBytes holds both in the
/// order the child wrote them, stderrBytes stays empty.
/// `started`, when given, is called with the child as soon as it runs (before its end is waited
/// for), so a caller can record it as the one to end on a stop. Of the output only the first
/// `outputLimit` bytes are kept; the rest is read and dropped.
core::Result<Output> RunCombined(const Command& cmd, const core::Ctx& ctx = core::Context::Background(),
                                 const std::function<void(const Child&)>& started = {},
                                 size_t outputLimit = kNoOutputLimit);

/// Runs the program hidden, waits without a time limit, and returns its standard output. A
/// non-zero exit fails with "exit status N" and an ExitError payload holding the code and the
/// standard error, which is never mixed into the output.
core::Result<std::string> OutputHidden(const std::string& program, const std::vector<std::string>& args);

/// Whether any process of the machine runs an executable of that file name (case ignored).
bool IsExecutableRunning(std::string_view imageName);

/// One running process of the machine.
struct ProcessEntry {
  uint32_t pid = 0;
  std::string image;  // the executable's file name, as the system reports it
  /// Start time in 100-ns units since 1601 (FILETIME); 0 when it could not be read.
  uint64_t createdAt = 0;
};
/// The processes running now, whose image name equals `imageName` (case ignored); every process
/// for an empty name.
std::vector<ProcessEntry> ListProcesses(std::string_view imageName = {});
/// The system time now in the units of ProcessEntry::createdAt.
uint64_t SystemTimeNow();
/// Ends the listed process with the code, but only while the id still names that process (same
/// start time): an id reused by another program since the listing is left alone.
core::Status EndProcess(const ProcessEntry& p, uint32_t code = 1);

/// A listed process held open from the moment it was found: its end and exit code can be read
/// even after it has ended, and its id cannot pass to another process meanwhile. Move-only.
class HeldProcess {
 public:
  HeldProcess() = default;
  HeldProcess(HeldProcess&&) noexcept;
  HeldProcess& operator=(HeldProcess&&) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  uint32_t Pid() const { return pid_; }
  /// The exit code once it has ended; nothing while it runs.
  std::optional<uint32_t> ExitCode() const;

 private:
  friend core::Result<HeldProcess> HoldProcess(const ProcessEntry& p);
  void* process_ = nullptr;
  uint32_t pid_ = 0;
};
/// Opens the listed process to follow it. Fails when the system refuses, and when the id names
/// another process than the listed one (a different start time, when the listing has one).
core::Result<HeldProcess> HoldProcess(const ProcessEntry& p);

/// Console output of a child as UTF-8 text: valid UTF-8 as it is, otherwise GB18030, otherwise
/// the bytes with every invalid UTF-8 sequence removed.
std::string DecodeCommandOutput(std::string_view bytes);
/// Appends the UTF-16 of well-formed GB18030 characters to `out` and returns true, or returns
/// false, appending nothing, when the code page refuses any of them.
using CodePageDecoder = std::function<bool(std::string_view bytes, std::wstring& out)>;
/// DecodeCommandOutput over a given code page's decoder (decode_text.cpp, pure code): runs of
/// well-formed characters go to it in one call; a run it refuses goes character by character, so
/// only the refused ones become U+FFFD (the supplementary planes follow their formula instead).
std::string DecodeCommandOutputWith(std::string_view bytes, const CodePageDecoder& decode);

}  // namespace process
