// The fake update server: the maker's update server as the program sees it, on 127.0.0.1, for
// tests (in-process, any port) and for `make run` and the page tests (the standalone program on
// the build's fixed port).
//
// The core here serves published files (with byte ranges), the software source manifest that the
// areas fill in, per-path answer overrides and a log of every request. Each area of the server
// (application update, software folder, extension mirror, chip tool, client configuration) is a
// module of its own beside this file that publishes through this interface, with a demo set-up
// that the standalone program calls (demo.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

/// One request as the server saw it.
struct UpdateRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // the status answered

  /// The first header of that name (ignoring case), "" when absent.
  std::string Header(const std::string& name) const;
};

/// An answer that replaces what the server would give for a path.
struct UpdateAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  /// Held back this long before the answer is written.
  std::chrono::milliseconds delay{0};
  /// Sent without a Content-Length (chunked transfer encoding).
  bool chunked = false;
  /// Written in pieces of this many bytes (0: all at once), with afterChunk called after each
  /// piece with the bytes sent so far; a test may block in it to look at the client mid-transfer.
  size_t chunkBytes = 0;
  std::function<void(size_t sent)> afterChunk;
};

/// Decides the answer of a request; nothing lets the published file (or 404) answer.
using UpdateHook = std::function<std::optional<UpdateAnswer>(const UpdateRequest&)>;

/// How the software source manifest is published.
enum class ManifestMode { On, Off /* 404 */, Invalid /* not JSON */ };

class UpdateServer {
 public:
  /// The folder every software file lives in, and the manifest's address below it.
  static constexpr const char* kSoftwareDir = "/download/software/";
  static constexpr const char* kManifestPath = "/download/software/software-sources.manifest.json";

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  /// Listens on 127.0.0.1; port 0 takes a free one. Returns false when the port cannot be bound.
  bool Start(int port = 0);
  void Stop();
  int Port() const;
  /// "http://127.0.0.1:PORT", no final "/".
  std::string URL() const;

  /// Publishes bytes at an absolute path ("/download/software/x.zip"); GET answers them with
  /// ranges, HEAD with their length. Publishing again replaces them.
  void Put(const std::string& path, std::string bytes, std::string contentType = "application/octet-stream");
  /// Publishes the file and, beside it, "<path>.sha256" holding "<digest>  <name>\n".
  void PutWithSidecar(const std::string& path, std::string bytes);
  void Remove(const std::string& path);
  bool Has(const std::string& path) const;

  /// Hooks are asked in the order added (the first that answers wins) before the published files.
  /// Returns an id for RemoveHook.
  int AddHook(UpdateHook hook);
  void RemoveHook(int id);
  /// Answers every request of this exact path with `answer` (a hook added for it).
  int Override(const std::string& path, UpdateAnswer answer);

  /// The software source manifest that the areas fill in, served at kManifestPath. Edit it under
  /// the lock through this call; the default has schema 1 and empty lists.
  void EditManifest(const std::function<void(nlohmann::ordered_json&)>& edit);
  nlohmann::ordered_json Manifest() const;
  void SetManifestMode(ManifestMode mode);

  /// Every request so far, in arrival order.
  std::vector<UpdateRequest> Requests() const;
  /// The requests of one path.
  std::vector<UpdateRequest> RequestsFor(const std::string& path) const;
  void ClearRequests();

  /// SHA-256 of bytes as 64 lower-case hex digits.
  static std::string SHA256Hex(const std::string& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Publishes every area's demo content (the standalone program and the page tests use it). Call it
/// once the server listens: the published addresses name its port.
void PublishUpdateServerDemo(UpdateServer& server);

}  // namespace fakes
