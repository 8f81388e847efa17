/*
 * Opens addresses the way a browser would, as plain GETs whose redirects are followed by hand, so
 * that the last address requested can be recorded. Open reserves a slot, a thread fills it through
 * Visit, and WaitVisit waits on the condition variable for that slot. The mutex guards the shared
 * lists but is not held during the requests.
 */
#include "tests/fakes/aiplatform/browser.h"

#include "internal/platform/core/url.h"
#include "internal/platform/httpclient/httpclient.h"

namespace fakes {
namespace {

// A Location header resolved against the address it answered (absolute, or a path on its host).
std::string Resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto u = core::ParseURL(base);
  if (!u) return location;
  // A missing leading slash is added, so "cb" resolves from the host's root as "/cb".
  return u->Origin() + (location.empty() || location[0] != '/' ? "/" : "") + location;
}

}  // namespace

FakeBrowser::~FakeBrowser() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without the lock: each visit thread needs mu_ to store its result, so holding it here
  // would deadlock.
  for (auto& t : threads) t.join();
}

std::function<void(const std::string&)> FakeBrowser::Opener() {
  return [this](const std::string& url) { Open(url); };
}

void FakeBrowser::Open(const std::string& url) {
  std::lock_guard lock(mu_);
  // The slot is fixed before the thread starts, so visits that end out of order still match
  // opened_.
  const size_t n = visits_.size();
  opened_.push_back(url);
  visits_.emplace_back();
  threads_.emplace_back([this, url, n] {
    BrowserVisit v = Visit(url);
    std::lock_guard lock(mu_);
    visits_[n] = std::move(v);
    done_.notify_all();
  });
}

BrowserVisit FakeBrowser::Visit(const std::string& url, std::chrono::milliseconds limit) {
  BrowserVisit v;
  v.opened = url;
  httpclient::Options o;
  o.timeout = limit;
  o.connectTimeout = limit;
  o.headerTimeout = limit;
  o.followRedirects = false;
  const httpclient::Client client(o);
  std::string next = url;
  // Hop 0 is the address itself, which leaves ten redirects; an eleventh redirect ends in the
  // error below.
  for (int hop = 0; hop <= 10; ++hop) {
    v.finalURL = next;
    auto resp = client.Get(core::Context::Background(), next);
    if (!resp) {
      v.error = resp.error().Text();
      return v;
    }
    const int st = resp->StatusCode();
    if (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) {
      next = Resolve(next, resp->HeaderValue("Location"));
      continue;
    }
    v.status = st;
    v.contentType = resp->HeaderValue("Content-Type");
    auto body = resp->ReadAll();
    if (body) v.body = *body;
    else v.error = body.error().Text();
    return v;
  }
  v.error = "too many redirects";
  return v;
}

std::optional<BrowserVisit> FakeBrowser::WaitVisit(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!done_.wait_for(lock, limit, [&] { return n < visits_.size() && visits_[n].has_value(); })) return std::nullopt;
  return visits_[n];
}

std::vector<std::string> FakeBrowser::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace fakes
