// The viewer's connections: each on a thread of its own, up to a limit, and each
// request held to deadlines for its whole head and its whole body.
//
// cpp-httplib keeps a fixed pool and times out single reads only, so a client that
// sends a byte a second keeps a thread for as long as it likes, and a dozen such
// clients lock the page out. Here a slow client is cut off when its deadline
// passes, and the threads grow with the connections, so the page and its
// long-lived streams always find one while a few hundred slow clients wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace voxelwater::simulator::viewer {

using Clock = std::chrono::steady_clock;

/// How long a connection may take over each part of a request.
struct ConnectionLimits {
  /// An open connection waits this long for a request to begin, then closes.
  std::chrono::milliseconds idle{5000};
  /// From a request's first byte, its request line and headers must be in by then.
  std::chrono::milliseconds head{5000};
  /// The most bytes a request line and its headers may take: cpp-httplib caps each
  /// line, not their number, so a fast client could send gigabytes of headers.
  uint64_t headBytes = 64 << 10;
  /// A body must be in this long after its head, plus bodyBytesPerSecond's share.
  std::chrono::milliseconds body{5000};
  /// The slowest a large body may arrive (an upload over a slow link still does).
  uint64_t bodyBytesPerSecond = 1 << 20;
  /// The longest a single write may wait for the client to take bytes.
  std::chrono::milliseconds write{5000};
  /// Requests one connection may carry before it is closed.
  int requestsPerConnection = 100;
};

/// The most connections served at once: each holds a thread, slow ones until their
/// deadlines; connections beyond it wait for a thread.
inline constexpr size_t MaxConnectionThreads = 512;

/// One connection's socket as cpp-httplib reads and writes it, buffered, with the
/// deadlines of ConnectionLimits; reads fail once a deadline passes, a head grows past
/// its cap, or the server stops.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int _socket, const ConnectionLimits& _limits, const std::atomic<bool>& _stopping);

  /// Waits for the next request's first byte; false when the connection idles out,
  /// closes or the server stops. Starts the head's deadline.
  bool AwaitRequest();
  /// The head is read; the body of _bodyBytes must follow within its deadline.
  void HeadRead(uint64_t _bodyBytes);
  /// The connection closes after this answer (a refused request's body is left unread).
  void CloseAfterAnswer() { closeAfterAnswer_ = true; }
  /// Whether the connection may carry another request.
  bool MayContinue() const { return !closeAfterAnswer_ && bodyLeft_ == 0; }
  /// Stops writing, gives the client a moment to read the answer, and closes.
  void Close();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* _bytes, size_t _size) override;
  ssize_t write(const char* _bytes, size_t _size) override;
  void get_remote_ip_and_port(std::string& _ip, int& _port) const override;
  void get_local_ip_and_port(std::string& _ip, int& _port) const override;
  int socket() const override { return socket_; }

 private:
  /// Waits until the socket is ready for _events, the deadline passes or the server stops.
  bool WaitFor(short _events, Clock::time_point _deadline) const;
  ssize_t Receive(char* _bytes, size_t _size);

  int socket_;
  ConnectionLimits limits_;
  const std::atomic<bool>& stopping_;
  Clock::time_point readDeadline_;
  uint64_t headBytes_ = 0;
  uint64_t bodyLeft_ = 0;
  bool inBody_ = false;
  bool closeAfterAnswer_ = false;
  std::vector<char> buffer_;
  size_t bufferStart_ = 0;
  size_t bufferEnd_ = 0;
};

/// cpp-httplib's task queue as a thread per connection: a new thread whenever no
/// idle one waits, up to MaxConnectionThreads; idle threads are kept for the next.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads() override;
  void enqueue(std::function<void()> _task) override;
  /// Runs what is queued, then joins every thread.
  void shutdown() override;

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace voxelwater::simulator::viewer
