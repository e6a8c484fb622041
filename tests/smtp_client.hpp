// An SMTP client for the mail tests: the test speaks SMTP itself (EHLO, STARTTLS, AUTH PLAIN,
// MAIL, RCPT, DATA) so that each reply of the server, and the step that gave it, can be checked.
// TLS through OpenSSL, without checking the server's certificate (the tests make their own).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvale::testing {

// The server went away or did not answer in time.
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SmtpReply {
  int code = 0;
  std::string text;  // every line of the reply, joined by "\n", codes included
  bool ok() const { return code >= 200 && code < 400; }
};

class SmtpSession {
 public:
  // Connects to 127.0.0.1:`port` and reads the greeting. Throws SmtpError when nothing answers;
  // each reply is waited for `timeout` seconds at most.
  explicit SmtpSession(int port, double timeout = 10);
  ~SmtpSession();
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  const SmtpReply& greeting() const { return greeting_; }
  // Sends `line` and CRLF, returns the reply.
  SmtpReply Command(const std::string& line);
  // EHLO; the reply's text lists the extensions.
  SmtpReply Ehlo(const std::string& name = "client.test") { return Command("EHLO " + name); }
  // STARTTLS and the TLS handshake; the reply to STARTTLS (a failed handshake throws).
  SmtpReply StartTls();
  bool tls() const;
  // AUTH PLAIN with the credentials in the command.
  SmtpReply AuthPlain(const std::string& user, const std::string& password);
  // DATA, then `message` (LF or CRLF line ends, dot-stuffed here) and the final dot: the reply
  // to the dot, or the refusal of DATA itself.
  SmtpReply Data(const std::string& message);

 private:
  SmtpReply Read();
  void Send(const std::string& bytes);
  struct Tls;
  int fd_ = -1;
  int timeout_ms_;
  std::unique_ptr<Tls> tls_;
  std::string buffer_;
  SmtpReply greeting_;
};

// What one message's SMTP transaction was answered, step by step: MAIL, each RCPT, DATA (code 0
// where the step was not reached: DATA is sent only when a recipient was accepted).
struct Delivery {
  SmtpReply mail;
  std::vector<SmtpReply> rcpt;
  SmtpReply data;
};

// One message over a fresh session on `port`: EHLO, MAIL FROM (with SIZE= the message's size, as
// a real MTA sends it, and SMTPUTF8 when `utf8`), a RCPT for each of `to`, DATA, QUIT.
Delivery SendMessage(int port, const std::string& from, const std::vector<std::string>& to,
                     const std::string& message, bool utf8 = false);

// A message of about `size` bytes with a Message-ID of `id` and a body of lines that say `id`.
std::string MakeMessage(const std::string& from, const std::string& to, const std::string& id,
                        std::size_t size);

}  // namespace corvale::testing
