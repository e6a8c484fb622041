// Messages per second through a private Postfix and Dovecot's LMTP, configured from the files
// corvale serves (`sql`), or from the same files with Postfix's hash: tables and Dovecot's
// passwd-file made from the same mailboxes (`hash`): the fastest look-ups the two programs have.
// bench/mailhost.sh runs it; see there.
//
// Usage: mail_host_bench MODE FILES MAILBOXES MAIL_ROOT MESSAGES TARGETS
//   MODE       sql or hash
//   FILES      the directory of the downloaded files
//   MAILBOXES  for hash: every mailbox, a line each: address TAB maildir TAB password hash TAB
//              quota; and every domain as a line "@DOMAIN"
//   MAIL_ROOT  mail.root of the files
//   MESSAGES   how many messages of 4 KB to send
//   TARGETS    a file of the addresses to send to, one a line (round robin)
// Prints "MODE: N messages in S s: R messages/s".
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/mail_daemons.hpp"
#include "tests/process.hpp"
#include "tests/smtp_client.hpp"

namespace t = corvale::testing;
namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void Postmap(const t::PrivatePostfix& p, const std::string& name, const std::string& text) {
  const std::string path = p.Write(name, text);
  const t::Outcome o =
      t::run({.args = {"-c", p.config_dir(), "hash:" + path}, .program = "/usr/sbin/postmap"});
  if (o.status != 0) throw t::DaemonError("postmap " + path + ": " + o.err);
  const group* g = getgrnam("postfix");
  if (g != nullptr) chown((path + ".db").c_str(), 0, g->gr_gid);
  chmod((path + ".db").c_str(), 0640);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: mail_host_bench sql|hash FILES MAILBOXES MAIL_ROOT MESSAGES TARGETS\n";
    return 2;
  }
  const std::string mode = argv[1], files = argv[2], mailboxes = argv[3], root = argv[4];
  const int messages = std::stoi(argv[5]);
  const std::vector<std::string> targets = Lines(Read(argv[6]));
  try {
    const group* mail = getgrnam("mail");
    t::PrivatePostfix postfix;
    t::PrivateDovecot dovecot(
        {.mail_root = root, .uid = 5000, .gid = mail == nullptr ? 8u : mail->gr_gid});
    const auto file = [&](const std::string& name) { return Read(files + "/" + name); };
    std::string main_cf = file("main.cf");
    std::string conf = file("99-corvale.conf");
    dovecot.Write("dovecot-sql.conf.ext", file("dovecot-sql.conf.ext"));
    const std::string dict =
        dovecot.Write("dovecot-dict-sql.conf.ext", file("dovecot-dict-sql.conf.ext"));
    if (const group* g = getgrnam("dovecot"); g != nullptr) chown(dict.c_str(), 0, g->gr_gid);
    chmod(dict.c_str(), 0640);
    if (mode == "sql") {
      for (const auto& entry : fs::directory_iterator(files)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".cf") && name != "main.cf" && name != "master.cf")
          postfix.Write(name, Read(entry.path()));
      }
      main_cf = Replaced(main_cf, "/etc/postfix/corvale/", postfix.config_dir() + "/");
    } else {
      // The same mailboxes in the fastest tables: hash: for Postfix, passwd-file for Dovecot.
      std::string domains, maps, senders, passwd;
      for (const std::string& line : Lines(Read(mailboxes))) {
        if (line.starts_with("@")) {
          domains += line.substr(1) + " ok\n";
          continue;
        }
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, '\t');) f.push_back(cell);
        const std::string& address = f.at(0);
        const std::string domain = address.substr(address.find('@') + 1);
        const std::string local = address.substr(0, address.find('@'));
        maps += address + " " + f.at(1) + "\n";
        senders += address + " " + address + "\n";
        passwd += address + ":" + f.at(2) + ":5000:" + std::to_string(dovecot.gid()) + "::" + root +
                  "/" + domain + "/" + local + "::userdb_mail=maildir:" + root + "/" + f.at(1) +
                  " userdb_quota_rule=*:bytes=" + f.at(3) + "\n";
      }
      postfix.Write("main.cf", "");  // postmap reads one before Start writes the real one
      Postmap(postfix, "domains", domains);
      Postmap(postfix, "maps", maps);
      Postmap(postfix, "senders", senders);
      Postmap(postfix, "empty", "");
      const std::string d = postfix.config_dir() + "/";
      std::string out;
      for (const std::string& line : Lines(main_cf)) {
        const auto key = line.substr(0, line.find(' '));
        if (key == "virtual_mailbox_domains") {
          out += key + " = hash:" + d + "domains\n";
        } else if (key == "virtual_mailbox_maps") {
          out += key + " = hash:" + d + "maps\n";
        } else if (key == "smtpd_sender_login_maps") {
          out += key + " = hash:" + d + "senders\n";
        } else if (key == "recipient_canonical_maps" || key == "transport_maps" ||
                   key == "relay_domains") {
          out += key + " = hash:" + d + "empty\n";
        } else if (key == "virtual_uid_maps" || key == "virtual_gid_maps") {
          out += key + " = static:5000\n";
        } else {
          out += line + "\n";
        }
      }
      main_cf = out;
      const std::string users = dovecot.Write("users", passwd);
      if (const group* g = getgrnam("dovecot"); g != nullptr) chown(users.c_str(), 0, g->gr_gid);
      chmod(users.c_str(), 0640);
      conf = Replaced(conf, "  driver = sql\n  args = /etc/dovecot/dovecot-sql.conf.ext",
                      "  driver = passwd-file\n  args = username_format=%u " + users);
    }
    postfix.Start(main_cf, file("master.cf"));
    conf = Replaced(Replaced(conf, "/etc/dovecot/", dovecot.dir() + "/"), "/var/spool/postfix",
                    postfix.queue_dir());
    dovecot.Start(conf, "protocols = imap lmtp\n");

    const std::string body = t::MakeMessage("bench@elsewhere.test", "you", "bench", 4096);
    const char* sessions_env = std::getenv("SESSIONS");
    const int kSessions = sessions_env != nullptr ? std::atoi(sessions_env) : 8;
    std::atomic<int> next{0}, refused{0};
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSessions; ++s) {
      senders.emplace_back([&] {
        try {
          // Without the look-up indexes a reply takes its time.
          t::SmtpSession smtp(postfix.smtp_port(), 300);
          smtp.Ehlo();
          for (int i = next++; i < messages; i = next++) {
            const std::string& to = targets[static_cast<std::size_t>(i) % targets.size()];
            const bool ok =
                smtp.Command("MAIL FROM:<bench@elsewhere.test> SIZE=" + std::to_string(body.size()))
                    .ok() &&
                smtp.Command("RCPT TO:<" + to + ">").ok() && smtp.Data(body).ok();
            if (!ok) {
              ++refused;
              smtp.Command("RSET");
            }
          }
          smtp.Command("QUIT");
        } catch (const std::exception& e) {
          std::cerr << "a session failed: " << e.what() << "\n";
          refused += messages;
        }
      });
    }
    for (auto& th : senders) th.join();
    const double accepted =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (refused > 0) {
      std::cerr << mode << ": " << refused << " messages refused\n" << postfix.Log();
      return 1;
    }
    // Done when Postfix has logged every delivery.
    std::size_t sent = 0;
    while ((sent = Count(postfix.Log(), "status=sent")) < static_cast<std::size_t>(messages)) {
      if (Count(postfix.Log(), "status=deferred") + Count(postfix.Log(), "status=bounced") > 0) {
        std::cerr << mode << ": a delivery failed\n" << postfix.Log() << dovecot.Log();
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %d messages in %.2f s: %.1f messages/s (all accepted after %.2f s)\n",
                mode.c_str(), messages, seconds, messages / seconds, accepted);
  } catch (const std::exception& e) {
    std::cerr << mode << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
