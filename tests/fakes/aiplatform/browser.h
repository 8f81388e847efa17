// Stands in for the user's browser in sign-in and report tests: an address handed to it is opened
// on a thread of its own and followed through its redirects (to the loopback callback of a
// sign-in), and every visit is kept for the test to look at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct BrowserVisit {
  /// The address handed to the browser.
  std::string opened;
  /// The last address requested (after the redirects) and its answer.
  std::string finalURL;
  int status = 0;
  std::string contentType;
  std::string body;
  /// Why the visit failed, "" when it got an answer.
  std::string error;
};

class FakeBrowser {
 public:
  FakeBrowser() = default;
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  /// A function to hand over as the "open in the browser" collaborator.
  std::function<void(const std::string&)> Opener();
  /// Opens the address in the background.
  void Open(const std::string& url);
  /// Opens the address and waits for the answer (following redirects, at most 10), each request
  /// given up after `limit` (its connection and its header wait too).
  static BrowserVisit Visit(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(60));

  /// The n-th visit (0-based) once it has ended; nothing when it has not within the limit.
  std::optional<BrowserVisit> WaitVisit(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// The addresses handed over so far.
  std::vector<std::string> Opened() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::vector<std::string> opened_;
  std::vector<std::optional<BrowserVisit>> visits_;
  std::vector<std::thread> threads_;
};

}  // namespace fakes
