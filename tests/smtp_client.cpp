/*
 * Speaks SMTP over one loopback socket, in clear text until StartTls swaps in a TLS layer on the
 * same descriptor. Send and Read pick the layer by whether tls_ is set, so the commands above them
 * don't care which is in use. Replies are cut out of buffer_, which keeps bytes that arrived
 * beyond the reply just returned. A refusal by the server comes back as a reply; a lost
 * connection, a timeout or a failed handshake throws SmtpError.
 */
#include "tests/smtp_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/base64.hpp"
#include "tests/process.hpp"

namespace corvale::testing {

// Owns both OpenSSL objects, so a throw halfway through StartTls still frees whatever was made by
// then.
struct SmtpSession::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

SmtpSession::SmtpSession(int port, double timeout) : timeout_ms_(static_cast<int>(timeout * 1000)) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) {
    throw SmtpError("smtp 127.0.0.1:" + std::to_string(port) +
                    ": connect: " + std::strerror(errno));
  }
  // The server speaks first in SMTP: the greeting must be taken off the stream here, or it would
  // be read as the reply to the first command.
  greeting_ = Read();
}

SmtpSession::~SmtpSession() {
  // The TLS objects go while the descriptor they use is still open. SSL_set_fd does not hand over
  // ownership, so the socket is closed here.
  tls_.reset();
  if (fd_ >= 0) close(fd_);
}

bool SmtpSession::tls() const { return tls_ != nullptr; }

void SmtpSession::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = 0;
    if (tls_) {
      n = SSL_write(tls_->ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole test process.
      n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    }
    if (n <= 0) throw SmtpError("smtp: the server closed the connection while sending");
    sent += static_cast<std::size_t>(n);
  }
}

SmtpReply SmtpSession::Read() {
  SmtpReply reply;
  // One deadline for the whole reply: further lines or fragments do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (true) {
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (!reply.text.empty()) reply.text += "\n";
      reply.text += line;
      // A "-" after the code means more lines follow. "250-SIZE" then "250 OK" gives the text
      // "250-SIZE\n250 OK" and the code 250, taken from the last line; a last line shorter than
      // three characters gives 0.
      if (line.size() < 4 || line[3] != '-') {
        reply.code = line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
        return reply;
      }
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0)
      throw SmtpError("smtp: no reply within " + std::to_string(timeout_ms_ / 1000) +
                      " seconds after: " + reply.text);
    char chunk[4096];
    ssize_t n = 0;
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could wait
    // for data that is in hand.
    if (tls_ && SSL_pending(tls_->ssl) > 0) {
      n = SSL_read(tls_->ssl, chunk, sizeof chunk);
    } else {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // give up.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      n = tls_ ? SSL_read(tls_->ssl, chunk, sizeof chunk) : recv(fd_, chunk, sizeof chunk, 0);
    }
    if (n <= 0) throw SmtpError("smtp: the server closed the connection after: " + reply.text);
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

SmtpReply SmtpSession::Command(const std::string& line) {
  Send(line + "\r\n");
  return Read();
}

SmtpReply SmtpSession::StartTls() {
  SmtpReply reply = Command("STARTTLS");
  if (reply.code != 220) return reply;
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (tls->ctx == nullptr) throw SmtpError("smtp: SSL_CTX_new failed");
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_NONE, nullptr);
  tls->ssl = SSL_new(tls->ctx);
  SSL_set_fd(tls->ssl, fd_);
  if (SSL_connect(tls->ssl) != 1) {
    char why[256];
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    throw SmtpError(std::string("smtp: TLS handshake: ") + why);
  }
  // Set only after a successful handshake, since this is what switches Send and Read to TLS.
  tls_ = std::move(tls);
  // Drops clear text that came in before the handshake, so it cannot pass for a reply received
  // under TLS.
  buffer_.clear();
  return reply;
}

SmtpReply SmtpSession::AuthPlain(const std::string& user, const std::string& password) {
  // The first field, the authorization identity, is left empty: user "a" and password "b" make the
  // bytes NUL a NUL b, sent as "AGEAYg==".
  return Command("AUTH PLAIN " + EncodeBase64(std::string(1, '\0') + user + '\0' + password));
}

SmtpReply SmtpSession::Data(const std::string& message) {
  SmtpReply go = Command("DATA");
  if (go.code != 354) return go;
  std::string body;
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A leading dot is doubled so that a line "." inside the message does not end it: "a\n.b" goes
    // out as "a", "..b" and the final ".".
    if (line.starts_with('.')) body += '.';
    body += line + "\r\n";
    at = end + 1;
  }
  Send(body + ".\r\n");
  return Read();
}

Delivery SendMessage(int port, const std::string& from, const std::vector<std::string>& to,
                     const std::string& message, bool utf8) {
  SmtpSession s(port);
  Delivery d;
  const SmtpReply ehlo = s.Ehlo();
  if (!ehlo.ok()) throw SmtpError("smtp: EHLO refused: " + ehlo.text);
  d.mail = s.Command("MAIL FROM:<" + from + "> SIZE=" + std::to_string(message.size()) +
                     (utf8 ? " SMTPUTF8" : ""));
  bool any = false;
  // Goes on after a refused MAIL or RCPT, so d.rcpt has one reply per recipient, in the order of
  // `to`.
  for (const std::string& rcpt : to) {
    d.rcpt.push_back(s.Command("RCPT TO:<" + rcpt + ">"));
    any = any || d.rcpt.back().ok();
  }
  if (d.mail.ok() && any) d.data = s.Data(message);
  s.Command("QUIT");
  return d;
}

std::string MakeMessage(const std::string& from, const std::string& to, const std::string& id,
                        std::size_t size) {
  std::string m = "From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + id +
                  "\r\nMessage-ID: <" + id +
                  "@corvale.test>\r\nDate: Thu, 1 Jan 2026 00:00:00 +0000\r\n\r\n";
  const std::string line = "This is the message " + id + ", line ";
  // Whole lines are added until `size` is reached, so the result may run over by part of a line; a
  // `size` below that of the headers gives an empty body.
  for (int n = 0; m.size() < size; ++n) m += line + std::to_string(n) + ".\r\n";
  return m;
}

}  // namespace corvale::testing
