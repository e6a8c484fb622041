// A kept-alive HTTP/1.1 connection to a server on the loopback, speaking just enough of the
// protocol for the benchmarks that load `corvale ui`: a request goes out as given, its answer
// comes back with a Content-Length body or a chunked one (decoded), whole or piece by piece.
// Failures throw std::runtime_error. Header-only: shared by the bench programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvale::bench {

class Http {
 public:
  // `from`: the loopback address to connect from (0: any), so that clients count as different
  // addresses for the sign-in throttle. `receive_buffer`: the socket's receive buffer in bytes
  // (0: the system's), small for a client that takes its answers slowly.
  explicit Http(int port, int from = 0, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from > 0) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(0x7f000100u + static_cast<std::uint32_t>(from));  // 127.0.1.N
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;
  ~Http() { ::close(fd_); }

  // Sends the request and returns the whole answer: its head (through the empty line) and its
  // body, decoded when it came in chunks.
  std::string Call(const std::string& request) {
    std::string body;
    std::string head = Call(request, [&](std::string_view piece) { body.append(piece); });
    return head + body;
  }

  // Sends the request, hands each piece of the answer's body to `take` as it arrives, and
  // returns the head. A client that reads slowly sleeps in `take`.
  std::string Call(const std::string& request, const std::function<void(std::string_view)>& take) {
    Send(request);
    const std::size_t end = Fill("\r\n\r\n");
    std::string head = in_.substr(0, end + 4);
    in_.erase(0, end + 4);
    if (Field(head, "transfer-encoding") == "chunked") {
      while (true) {
        const std::size_t line = Fill("\r\n");
        const std::size_t size = std::stoul(in_.substr(0, line), nullptr, 16);
        in_.erase(0, line + 2);
        if (size == 0) {
          in_.erase(0, Fill("\r\n") + 2);  // no trailer fields
          return head;
        }
        for (std::size_t left = size; left > 0;) {
          if (in_.empty()) Receive();
          const std::size_t n = std::min(left, in_.size());
          take(std::string_view(in_).substr(0, n));
          in_.erase(0, n);
          left -= n;
        }
        Fill("\r\n");
        in_.erase(0, 2);
      }
    }
    const std::string length = Field(head, "content-length");
    for (std::size_t left = length.empty() ? 0 : std::stoul(length); left > 0;) {
      if (in_.empty()) Receive();
      const std::size_t n = std::min(left, in_.size());
      take(std::string_view(in_).substr(0, n));
      in_.erase(0, n);
      left -= n;
    }
    return head;
  }

  // The value of the header field `name` (lower case) in `head`, or "".
  static std::string Field(const std::string& head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
      const std::size_t start = at + 2;
      const std::size_t stop = head.find("\r\n", start);
      const std::string_view line = std::string_view(head).substr(start, stop - start);
      const std::size_t colon = line.find(':');
      if (colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i) {
          const char c = line[i];
          same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == name[i];
        }
        if (same) {
          std::string_view v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          return std::string(v);
        }
      }
      at = stop;
    }
    return {};
  }

 private:
  void Send(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
  }
  void Receive() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("recv");
    in_.append(buf, static_cast<std::size_t>(n));
  }
  // Reads until `mark` is in what came in; its position.
  std::size_t Fill(std::string_view mark) {
    while (true) {
      const std::size_t at = in_.find(mark);
      if (at != std::string::npos) return at;
      Receive();
    }
  }

  int fd_;
  std::string in_;  // received and not yet taken
};

// `in` in base64 with padding, for HTTP Basic credentials.
inline std::string Base64(std::string_view in) {
  static constexpr char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (const unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kTable[(v >> bits) & 63];
    }
  }
  if (bits > 0) out += kTable[(v << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// The text between the first `before` in `text` and the next `end` after it, or "".
inline std::string Between(const std::string& text, const std::string& before, char end) {
  const auto at = text.find(before);
  if (at == std::string::npos) return {};
  const auto start = at + before.size();
  return text.substr(start, text.find(end, start) - start);
}

// A GET of `target` with the header line `auth` (or "").
inline std::string Get(const std::string& target, const std::string& auth) {
  return "GET " + target + " HTTP/1.1\r\nHost: b\r\n" + auth + "\r\n\r\n";
}

// A POST of `body` of the Content-Type `type` to `target`, with the header line `auth`.
inline std::string Post(const std::string& target, const std::string& auth, const std::string& type,
                        const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: b\r\n" + auth + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The Cookie header line of a session of `username`, signed in through the form of `corvale ui`
// at `port`; throws when the sign-in is refused.
inline std::string SignIn(int port, const std::string& username = "root",
                          const std::string& password = "root-pass-123") {
  Http h(port);
  const std::string form = h.Call(Get("/login", ""));
  const std::string cookie = Between(form, "Set-Cookie: corvale_form=", ';');
  const std::string csrf = Between(form, "name=\"csrf\" value=\"", '"');
  const std::string answer =
      h.Call(Post("/login", "Cookie: corvale_form=" + cookie, "application/x-www-form-urlencoded",
                  "csrf=" + csrf + "&username=" + username + "&password=" + password));
  if (!answer.starts_with("HTTP/1.1 303"))
    throw std::runtime_error("sign in: " + answer.substr(0, 300));
  return "Cookie: corvale_session=" + Between(answer, "Set-Cookie: corvale_session=", ';');
}

}  // namespace corvale::bench
