// Local programs that open many connections to a loopback listener at once and send their
// requests slowly, in part or not at all: what the program's listeners must bear.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testutil {

/// One of `count` slots of a range of loopback ports that test programs share across the whole
/// machine, held by this process until it ends and by no other process of any run beside it
/// (another checkout's tests run under another Wine server, whose process ids overlap ours): the
/// slot's port `portOf(slot)` bound and kept, which the system gives back when the process ends,
/// however it ends. The search starts
/// at `hint`; the same `name` gives the slot this process took first. -1 when every slot is held.
int HoldLoopbackSlot(const std::string& name, int count, int hint, const std::function<int(int slot)>& portOf);

class LocalClients {
 public:
  /// Opens `n` connections to 127.0.0.1:`port` at once, fewer when the system runs out of sockets
  /// first (then a few more are closed again, so the listener is left some), and sends each one
  /// `first(i)` as soon as it is connected (nothing when `first` is empty or gives "").
  LocalClients(int port, int n, const std::function<std::string(int i)>& first = nullptr);
  ~LocalClients();
  LocalClients(const LocalClients&) = delete;
  LocalClients& operator=(const LocalClients&) = delete;

  /// The connections opened, and of them those that were connected.
  int Opened() const { return static_cast<int>(socks_.size()); }
  int Connected() const { return connected_; }
  /// Sends `text` on every connection still open; those that can take no more are left out.
  void Send(const std::string& text);
  /// The connections still open as far as the listener lets on: one it has closed (or answered
  /// and closed) reads its end and counts no more.
  int StillOpen();
  /// What the listener has sent on the connection, as far as StillOpen has read it.
  const std::string& Received(int i) const { return received_[static_cast<size_t>(i)]; }

 private:
  std::vector<unsigned long long> socks_;  // SOCKET; INVALID_SOCKET once closed
  std::vector<std::string> received_;
  int connected_ = 0;
};

}  // namespace testutil
