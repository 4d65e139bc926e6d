/*
 * Carries HTTP connections over plain sockets with a time limit on every wait, and runs queued
 * tasks on a pool of threads that grows on demand. For each request, AwaitRequest resets the
 * counters and starts the head's deadline, and HeadRead switches to the body's. Reads and writes
 * wait through WaitFor, which also gives up once the server is stopping. Close comes last, as it
 * gives up the socket.
 */
#include "simulator/viewer/viewer_connections.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace voxelwater::simulator::viewer {

namespace {

/// How often a wait looks whether the server stops.
constexpr std::chrono::milliseconds StopPoll{100};
/// What a closing connection still reads and drops, so that closing with the
/// client's unread bytes does not reset the connection before it reads the answer.
constexpr std::chrono::milliseconds Linger{1000};
constexpr size_t LingerBytes = size_t{1} << 20;
constexpr size_t BufferBytes = 4096;

// The numeric flags avoid a name lookup, which could block. On failure the outputs keep their
// values.
void NumericName(const sockaddr_storage& _address, socklen_t _length, std::string& _ip, int& _port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&_address), _length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    _ip = host;
    _port = std::atoi(service);
  }
}

}  // namespace

ConnectionStream::ConnectionStream(int _socket, const ConnectionLimits& _limits, const std::atomic<bool>& _stopping)
    : socket_(_socket), limits_(_limits), stopping_(_stopping), buffer_(BufferBytes) {}

// Polls in slices of at most StopPoll, so 250 ms left becomes waits of about 100, 100 and 50, with
// the stop flag checked before each. An error or hang-up on the socket also counts as ready,
// leaving the following recv or send to report it.
bool ConnectionStream::WaitFor(short _events, Clock::time_point _deadline) const {
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{socket_, _events, 0};
    int ready = poll(&entry, 1, static_cast<int>(std::min(left, StopPoll).count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool ConnectionStream::AwaitRequest() {
  inBody_ = false;
  headBytes_ = 0;
  bodyLeft_ = 0;
  // Bytes of a next request may already sit in the buffer, where poll cannot see them, so waiting
  // then could time out wrongly.
  if (bufferStart_ == bufferEnd_ && !WaitFor(POLLIN, Clock::now() + limits_.idle)) return false;
  // One fixed deadline covers the whole head, so a client sending a byte at a time gains no extra
  // time.
  readDeadline_ = Clock::now() + limits_.head;
  return true;
}

void ConnectionStream::HeadRead(uint64_t _bodyBytes) {
  inBody_ = true;
  bodyLeft_ = _bodyBytes;
  // The allowance grows with the stated size, in whole seconds: at 1000 bytes per second, 2500
  // bytes add 2 seconds. The rate must not be zero.
  readDeadline_ = Clock::now() + limits_.body +
                  std::chrono::seconds(static_cast<int64_t>(_bodyBytes / limits_.bodyBytesPerSecond));
}

ssize_t ConnectionStream::Receive(char* _bytes, size_t _size) {
  for (;;) {
    if (!WaitFor(POLLIN, readDeadline_)) return -1;
    ssize_t got = recv(socket_, _bytes, _size, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool ConnectionStream::is_readable() const { return bufferStart_ < bufferEnd_ || WaitFor(POLLIN, readDeadline_); }

bool ConnectionStream::is_writable() const { return WaitFor(POLLOUT, Clock::now() + limits_.write); }

ssize_t ConnectionStream::read(char* _bytes, size_t _size) {
  if (!inBody_ && headBytes_ >= limits_.headBytes) return -1;
  size_t given = 0;
  // Large reads go straight to the caller's memory, but only with an empty buffer, since buffered
  // bytes come first in the stream.
  if (bufferStart_ == bufferEnd_ && _size >= buffer_.size()) {
    ssize_t got = Receive(_bytes, _size);
    if (got <= 0) return got;
    given = static_cast<size_t>(got);
  } else {
    if (bufferStart_ == bufferEnd_) {
      ssize_t got = Receive(buffer_.data(), buffer_.size());
      if (got <= 0) return got;
      bufferStart_ = 0;
      bufferEnd_ = static_cast<size_t>(got);
    }
    given = std::min(_size, bufferEnd_ - bufferStart_);
    std::memcpy(_bytes, buffer_.data() + bufferStart_, given);
    bufferStart_ += given;
  }
  // The buffer may hold bytes past the body, so the subtraction is clamped to keep the unsigned
  // count from wrapping.
  if (inBody_)
    bodyLeft_ -= std::min<uint64_t>(given, bodyLeft_);
  else
    headBytes_ += given;
  return static_cast<ssize_t>(given);
}

// May send only part and return that count. The deadline starts anew with each wait, so it limits
// a stall and not the whole answer. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE, which by default ends the process.
ssize_t ConnectionStream::write(const char* _bytes, size_t _size) {
  for (;;) {
    if (!WaitFor(POLLOUT, Clock::now() + limits_.write)) return -1;
    ssize_t sent = send(socket_, _bytes, _size, MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& _ip, int& _port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    NumericName(address, length, _ip, _port);
}

void ConnectionStream::get_local_ip_and_port(std::string& _ip, int& _port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    NumericName(address, length, _ip, _port);
}

void ConnectionStream::Close() {
  // Ends only the sending side, so the client sees the answer finish while its remaining bytes are
  // still drained.
  shutdown(socket_, SHUT_WR);
  Clock::time_point until = Clock::now() + Linger;
  char dropped[BufferBytes];
  for (size_t total = 0; total < LingerBytes && WaitFor(POLLIN, until);) {
    ssize_t got = recv(socket_, dropped, sizeof dropped, 0);
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  close(socket_);
}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

void ConnectionThreads::enqueue(std::function<void()> _task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(_task));
  // A woken thread counts as idle until it takes its task, so the comparison is with all queued
  // tasks: one idle thread and two tasks start another.
  if (idle_ < tasks_.size() && threads_.size() < MaxConnectionThreads) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the task waits for a running one.
    }
  }
  wake_.notify_one();
}

void ConnectionThreads::shutdown() {
  {
    // Setting the flag under the mutex keeps a worker from missing it between its test and its
    // sleep. The lock is released before joining because workers need it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

void ConnectionThreads::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    // Reached with an empty queue only when stopping, so tasks already queued still run before the
    // threads end.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    // Tasks run unlocked, so others can be queued and started meanwhile.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace voxelwater::simulator::viewer
