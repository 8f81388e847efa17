/*
 * Serves published files, the manifest and test-defined answers through a single handler
 * registered for every path. A request is first offered to the hooks in order; if none answers,
 * the manifest is tried, then the published files, then a 404, and the request is logged with its
 * status. One mutex guards the files, hooks, manifest and log, because requests run on server
 * threads while a test changes that state from its own. Content can therefore be changed while the
 * server is listening.
 */
#include "tests/fakes/updateserver/update_server.h"

#include <winsock2.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "internal/platform/core/strutil.h"
#include "internal/platform/download/sha256.h"
#include "tests/fakes/loopback.h"

namespace fakes {

std::string UpdateRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return "";
}

struct UpdateServer::Impl {
  LoopbackServer loopback;

  mutable std::mutex mu;
  struct File {
    std::string bytes, contentType;
  };
  std::map<std::string, File> files;
  std::vector<std::pair<int, UpdateHook>> hooks;
  // Ids start at 1 and are not reused, so a stale id cannot remove a later hook.
  int nextHook = 1;
  nlohmann::ordered_json manifest;
  ManifestMode manifestMode = ManifestMode::On;
  std::vector<UpdateRequest> requests;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    UpdateRequest r;
    r.method = req.method;
    r.path = req.path;
    // The query is cut from the raw target, so its escapes stay as sent: "/x?a=%20" gives "a=%20".
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;

    std::vector<UpdateHook> hs;
    {
      std::lock_guard lock(mu);
      // The hooks are copied so that they run without the lock. A hook may then call Put or
      // Requests, which take the same non-recursive mutex. It also means a request already under
      // way can still call a hook after RemoveHook has returned.
      for (const auto& [id, h] : hooks) hs.push_back(h);
    }
    std::optional<UpdateAnswer> answer;
    for (const auto& h : hs)
      if ((answer = h(r))) break;

    if (answer) {
      if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
      res.status = answer->status;
      for (const auto& [k, v] : answer->headers) res.set_header(k, v);
      if (answer->chunked || answer->chunkBytes > 0 || answer->afterChunk) {
        // The library asks for the body after this handler has returned, when the local answer is
        // gone, so the writer shares ownership of its own copy.
        auto body = std::make_shared<std::string>(answer->body);
        // Without a piece size the whole body is one piece; the minimum of 1 keeps the piece size
        // above zero for an empty body.
        const size_t piece = answer->chunkBytes > 0 ? answer->chunkBytes : std::max<size_t>(body->size(), 1);
        auto after = answer->afterChunk;
        const bool chunked = answer->chunked;
        // Writes one piece per call and leaves it to the library to call again with the next
        // offset. Ten bytes in pieces of 4 go out at offsets 0, 4 and 8, and the callback gets 4,
        // 8 and 10. A failed write returns false, which ends the transfer without a callback for
        // that piece.
        auto write = [body, piece, after, chunked](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            if (chunked) sink.done();
            return true;
          }
          const size_t n = std::min(piece, body->size() - offset);
          if (!sink.write(body->data() + offset, n)) return false;
          if (after) after(offset + n);
          // A chunked body has no announced length, so done() is what tells the library it is
          // complete.
          if (chunked && offset + n >= body->size()) sink.done();
          return true;
        };
        if (answer->chunked) {
          // The library counts what went out and hands it in as the offset.
          res.set_chunked_content_provider(answer->contentType,
                                           [write](size_t offset, httplib::DataSink& sink) { return write(offset, sink); });
        } else {
          res.set_content_provider(body->size(), answer->contentType,
                                   [write](size_t offset, size_t, httplib::DataSink& sink) { return write(offset, sink); });
        }
      } else {
        res.set_content(answer->body, answer->contentType);
      }
    } else {
      std::lock_guard lock(mu);
      // Tested before the published files, so a file put at the manifest's path is not served in
      // any mode; only a hook can replace the manifest.
      if (r.path == kManifestPath && manifestMode != ManifestMode::On) {
        if (manifestMode == ManifestMode::Off) {
          res.status = 404;
          res.set_content("404 page not found\n", "text/plain");
        } else {
          res.status = 200;
          // The text breaks off inside the array, so it arrives with status 200 but fails to
          // parse.
          res.set_content("{\"schema\": 1, \"artifacts\": [", "application/json");
        }
      } else if (r.path == kManifestPath) {
        res.set_content(manifest.dump(2), "application/json");
      } else if (auto it = files.find(r.path); it != files.end()) {
        // The library answers a Range header from the content itself (206 or 416) when the status
        // is left unset.
        res.set_content(it->second.bytes, it->second.contentType);
      } else {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain");
      }
    }
    // A status of -1 is the library's mark for unset, left so for the manifest and published
    // files. The log entry derives it instead: 206 when the request named ranges, otherwise 200.
    r.status = res.status == -1 ? (req.ranges.empty() ? 200 : 206) : res.status;
    std::lock_guard lock(mu);
    // Logged before the body goes out but after any delay, so a test blocking in afterChunk
    // already finds the request in the log.
    requests.push_back(std::move(r));
  }
};

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {
  impl_->manifest = {{"schema", 1},
                     {"generatedAt", "2026-01-01T00:00:00Z"},
                     {"artifacts", nlohmann::ordered_json::array()},
                     {"extensions", nlohmann::ordered_json::array()},
                     {"applications", nlohmann::ordered_json::array()}};
  auto& svr = impl_->loopback.server();
  // Raises the limit for request bodies to 64 MiB.
  svr.set_payload_max_length(64u << 20);
  Impl* impl = impl_.get();
  const auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->Handle(req, res); };
  // The library also routes HEAD requests to Get handlers, so HEAD needs no line of its own.
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  svr.Options(".*", handler);
}

// The handlers hold a bare pointer to the Impl, so the server is stopped before the member is
// destroyed.
UpdateServer::~UpdateServer() { Stop(); }

bool UpdateServer::Start(int port) { return impl_->loopback.Start(port); }
void UpdateServer::Stop() { impl_->loopback.Stop(); }
int UpdateServer::Port() const { return impl_->loopback.Port(); }
std::string UpdateServer::URL() const { return impl_->loopback.URL(); }

void UpdateServer::Put(const std::string& path, std::string bytes, std::string contentType) {
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = Impl::File{std::move(bytes), std::move(contentType)};
}

void UpdateServer::PutWithSidecar(const std::string& path, std::string bytes) {
  // Without a "/" find_last_of gives npos, and adding 1 wraps to 0, so the whole path becomes the
  // name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const std::string digest = SHA256Hex(bytes);
  Put(path, std::move(bytes));
  Put(path + ".sha256", digest + "  " + name + "\n", "text/plain");
}

void UpdateServer::Remove(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->files.erase(path);
}

bool UpdateServer::Has(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return impl_->files.count(path) > 0;
}

int UpdateServer::AddHook(UpdateHook hook) {
  std::lock_guard lock(impl_->mu);
  const int id = impl_->nextHook++;
  impl_->hooks.emplace_back(id, std::move(hook));
  return id;
}

void UpdateServer::RemoveHook(int id) {
  std::lock_guard lock(impl_->mu);
  // An unknown id matches nothing and is ignored.
  std::erase_if(impl_->hooks, [id](const auto& h) { return h.first == id; });
}

int UpdateServer::Override(const std::string& path, UpdateAnswer answer) {
  // The hook owns its copy of the answer and returns a fresh copy for each match. As the first
  // hook to answer wins, a second override of the same path takes effect only once the earlier one
  // is removed.
  return AddHook([path, answer = std::move(answer)](const UpdateRequest& r) -> std::optional<UpdateAnswer> {
    if (r.path == path) return answer;
    return std::nullopt;
  });
}

void UpdateServer::EditManifest(const std::function<void(nlohmann::ordered_json&)>& edit) {
  std::lock_guard lock(impl_->mu);
  // Runs with the lock held, so the callback must not call other methods that take it, such as Put
  // or Manifest; that would lock the mutex twice.
  edit(impl_->manifest);
}

nlohmann::ordered_json UpdateServer::Manifest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->manifest;
}

void UpdateServer::SetManifestMode(ManifestMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->manifestMode = mode;
}

std::vector<UpdateRequest> UpdateServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller can walk it while further requests arrive.
  return impl_->requests;
}

std::vector<UpdateRequest> UpdateServer::RequestsFor(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<UpdateRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void UpdateServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::string UpdateServer::SHA256Hex(const std::string& bytes) {
  download::sha256Hasher h;
  h.Update(bytes.data(), bytes.size());
  return h.HexDigest();
}

}  // namespace fakes
