#pragma once
// A raw loopback client for the headless host's tests: sends exactly the bytes given and reads
// whatever comes back, telling an orderly close from a reset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace veldrin::headless::rawclient {

class Raw {
 public:
  enum class End { Open, Closed, Reset };

  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

  // Everything until the server closes, within `limit`; `end` tells how it ended.
  std::string Read(std::chrono::milliseconds limit, End& end) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    end = End::Open;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        end = End::Closed;
        return out;
      }
      if (n < 0) {
        end = End::Reset;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Same, where only whether it closed (either way) matters.
  std::string ReadAll(std::chrono::milliseconds limit, bool* closed = nullptr) {
    End end;
    std::string out = Read(limit, end);
    if (closed) *closed = end != End::Open;
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The body of a whole answer ("" when there is no blank line).
inline std::string BodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// One header's value ("" when absent); the name as the server writes it.
inline std::string HeaderOf(const std::string& answer, std::string_view name) {
  std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  std::string key = "\r\n" + std::string(name) + ": ";
  auto at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace veldrin::headless::rawclient
