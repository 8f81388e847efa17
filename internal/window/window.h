// WebBridge, the window layer: the embedded pages served on a loopback address to a browser
// window in app mode, one bound object whose methods the pages call, named events from the back
// end, and the native dialogs, message box and URL opening the application asks of its window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/window/titlebar.h"

namespace window {

/// The outcome of one page call: a JSON result text, or an error text that rejects the call.
struct CallOutcome {
  bool ok = true;
  std::string json = "null";  // result JSON when ok
  std::string error;          // rejection text when not ok
};

/// The one bound object: its method names and the function that runs a call. `argsJson` is the
/// JSON array of the call's positional arguments.
struct Binding {
  std::vector<std::string> methods;
  std::function<CallOutcome(const std::string& method, const std::string& argsJson)> call;
};

struct FileFilter {
  std::string displayName;
  std::string pattern;  // "*.drom;*.zkproj"
};

/// The native parts of the layer. Each runs on the calling thread and blocks it until done;
/// tests replace them.
struct Native {
  /// Folder dialog; "" when cancelled or failed.
  std::function<std::string(const std::string& startFolder, const std::string& title)> chooseFolder;
  /// Open-file dialog; "" when cancelled or failed.
  std::function<std::string(const std::string& startFolder, const std::string& title,
                            const std::vector<FileFilter>& filters)>
      chooseFile;
  /// Warning message box with one default button; returns when closed.
  std::function<void(const std::string& title, const std::string& message)> warningBox;
  /// Opens a URL that has passed validation in the default browser.
  std::function<void(const std::string& url)> openURL;
  /// Shows the window at the URL: starts the browser in app mode, or prints the URL for a browser
  /// started by someone else. Returns the process id of a browser it started, 0 when none.
  std::function<core::Result<uint32_t>(const std::string& url, const struct Options& options)> openWindow;
  /// Gives the windows of the browser it started (process `pid`) the options' title-bar colours
  /// and keeps them until the returned function is called. Called once, when the first page has
  /// connected: the window is there by then.
  std::function<std::function<void()>(uint32_t pid, const struct Options& options)> keepTitleBars;
};

Native DefaultNative();

class Session;
/// What the hooks receive and the application keeps: every window operation goes through it.
/// Operations on an empty context do nothing.
using Context = std::shared_ptr<Session>;

struct Options {
  std::string title = "Quillmere";
  int width = 1280, height = 820, minWidth = 760, minHeight = 480;
  /// The window's own background, where the pages paint nothing.
  uint8_t backgroundR = 238, backgroundG = 243, backgroundB = 248;
  /// The title-bar colours of the active and of an inactive window.
  TitleBarColours activeTitleBar{0x00507CE8, 0x00FFFFFF, 0x004469C4};
  TitleBarColours inactiveTitleBar{0x00809DD3, 0x00F5FAFF, 0x007E96BE};
  /// The web view data folder: the browser profile, so local storage persists across runs.
  std::string dataFolder;
  /// Preferred loopback port; a free one is taken when it is busy. 0 takes a free one.
  int preferredPort = 47815;
  /// Files served to the pages by path ("index.html", "pages/home.html"); nothing when absent.
  std::function<std::optional<std::string>(const std::string& path)> asset;
  Binding bound;
  std::function<void(const Context&)> onStartup;
  std::function<void(const Context&)> onDomReady;
  std::function<void(const Context&)> onShutdown;
  /// How long the event stream may be gone before the window counts as closed.
  int closedAfterMs = 5000;
  /// How long to wait for the first page to connect before giving up (0: wait for ever).
  int firstConnectTimeoutMs = 120000;
  /// How long a connection may take to send a request's whole head, from its accept or from the
  /// end of its previous answer; past it the connection is closed.
  int headTimeoutMs = 5000;
  Native native;
  /// Called with the port once the server listens (tests).
  std::function<void(int port, const std::string& windowURL)> onListening;
};

/// Opens the window and blocks until it has closed and the shutdown hook has run. Fails when the
/// window cannot be opened.
core::Status Run(Options options);

// Window operations, callable from any thread.
void OpenURL(const Context& ctx, const std::string& url);
void Quit(const Context& ctx);
/// Sends a named event with one JSON value to the pages.
void EmitEvent(const Context& ctx, const std::string& name, const std::string& dataJson);
/// Ends every open event stream as a lost connection would end it. The pages reconnect and get
/// what was sent to them meanwhile (tests cut a stream under an open call with it).
void DropEventStreams(const Context& ctx);
std::string ChooseFolder(const Context& ctx, const std::string& startFolder, const std::string& title);
std::string ChooseFile(const Context& ctx, const std::string& startFolder, const std::string& title,
                       const std::vector<FileFilter>& filters);
void WarningBox(const Context& ctx, const std::string& title, const std::string& message);

/// Whether the text is an absolute http: or https: URL with a host (after trimming).
bool IsOpenableURL(const std::string& url);

/// The MIME type served for a file name.
std::string MimeType(const std::string& path);

}  // namespace window
