#include "lib/http/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

namespace corvale::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The parser of Beast with our request as its target: fields and body go straight into it.
class RequestParser::Impl : public bhttp::basic_parser<true> {
 public:
  Request request;
  int reject_status = 0;  // set by the callbacks when they refuse the request
  const BodyPolicy* policy = nullptr;
  std::uint64_t max_body = 0;
  bool keep_body = true;
  std::uint64_t body_seen = 0;
  bool skipped_empty_line = false;  // the one empty line allowed before the request line
  std::string_view input;           // the bytes of the put() under way

 private:
  // Whether the field whose name the parser hands over goes on over a continuation line (a line
  // that starts with a space or a tab). The parser joins such lines into one value; they are
  // refused instead, since a server or proxy in front may read them differently. The name
  // points into `input`, and the parser has looked at the byte after the field's last line end
  // before it hands the field over, so the byte after the first line end is there to read.
  // A name found elsewhere counts as folded: the check fails closed.
  bool IsFolded(beast::string_view name) const {
    const char* const begin = input.data();
    const char* const end = begin + input.size();
    const std::less<const char*> before;
    if (before(name.data(), begin) || !before(name.data(), end)) return true;
    const char* const cr = std::find(name.data(), end, '\r');
    return end - cr > 2 && (cr[2] == ' ' || cr[2] == '\t');
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    if (version / 10 != 1) {
      reject_status = 505;
      ec = bhttp::error::bad_version;
      return;
    }
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    request.version = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (IsFolded(name)) {
      ec = bhttp::error::bad_value;
      return;
    }
    // Fields of a chunked body's trailer come after the checks of the head (and after what the
    // handlers take as the request's own fields); they are dropped, so no trailer can add a
    // Host, a credential or a cookie.
    if (is_header_done()) return;
    request.headers.Add(std::string_view(name.data(), name.size()),
                        std::string_view(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code& ec) override {
    const Headers& h = request.headers;
    // A request must name its host exactly once (HTTP/1.1), and may not frame its body in two
    // ways at once: both are classic ways to smuggle one request inside another.
    if ((request.version >= 11 && !h.Has("Host")) || h.Count("Host") > 1 ||
        (h.Has("Transfer-Encoding") && h.Has("Content-Length"))) {
      ec = bhttp::error::bad_field;
      return;
    }
    // HTTP/1.0 has no transfer codings: a sender that uses one anyway frames its body in a way
    // that a 1.0 intermediary reads differently, so the framing cannot be trusted.
    if (h.Has("Transfer-Encoding") && (request.version < 11 || !chunked())) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    if (!ParseTarget(request.method, request.target, request.path, request.raw_query)) {
      ec = bhttp::error::bad_target;
      return;
    }
    request.keep_alive = keep_alive();
    const auto length = content_length();
    if (policy != nullptr && *policy && (chunked() || (length && *length > 0))) {
      const BodyPlan plan = (*policy)(request);
      keep_body = plan.keep;
      max_body = plan.limit;
    }
    if (length && *length > max_body) {
      reject_status = 413;
      ec = bhttp::error::body_limit;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (keep_body && length && *length <= (1u << 20)) {
      request.body.reserve(static_cast<std::size_t>(*length));
    }
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    TakeBody(body, ec);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    TakeBody(body, ec);
    return body.size();
  }

  // Keeps the body bytes, or drops them when nobody reads the body: its memory never grows.
  void TakeBody(beast::string_view body, beast::error_code& ec) {
    body_seen += body.size();
    if (body_seen > max_body) {
      reject_status = 413;
      ec = bhttp::error::body_limit;
      return;
    }
    if (keep_body) request.body.append(body.data(), body.size());
  }

  void on_finish_impl(beast::error_code&) override {}
};

namespace {

// Whether the request line ends in a well-formed version ("HTTP/2.0"), so a refusal is about the
// version and not about a malformed line.
bool NamesAVersion(std::string_view data) {
  std::string_view line = data.substr(0, data.find("\r\n"));
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  line.remove_prefix(space + 1);
  return line.size() == 8 && line.starts_with("HTTP/") && line[5] >= '0' && line[5] <= '9' &&
         line[6] == '.' && line[7] >= '0' && line[7] <= '9';
}

}  // namespace

RequestParser::RequestParser(std::uint64_t max_body_size, std::size_t max_head_size,
                             BodyPolicy policy)
    : max_body_size_(max_body_size), max_head_size_(max_head_size), policy_(std::move(policy)) {
  Take();
}

RequestParser::~RequestParser() = default;

bool RequestParser::HeaderDone() const { return impl_->is_header_done(); }

const Request& RequestParser::Current() const { return impl_->request; }

bool RequestParser::ExpectsContinue() const {
  return impl_->is_header_done() && impl_->request.version >= 11 &&
         EqualFold(impl_->request.headers.Get("Expect"), "100-continue");
}

void RequestParser::Fail(int status) {
  state_ = State::kError;
  error_status_ = status;
}

std::size_t RequestParser::Put(std::string_view data) {
  if (state_ != State::kNeedMore) return 0;
  std::size_t consumed = 0;
  // A client may send an empty line before a request line (some send one after a body); one is
  // skipped, as HTTP/1.1 advises. Line ends are CRLF here as everywhere else in the head.
  if (!impl_->got_some() && !impl_->skipped_empty_line) {
    if (data == "\r") return 0;  // the line feed may still come
    if (data.starts_with("\r\n")) {
      impl_->skipped_empty_line = true;
      consumed = 2;
      data.remove_prefix(2);
    }
  }
  while (!data.empty() && !impl_->is_done()) {
    const bool had_header = impl_->is_header_done();
    beast::error_code ec;
    impl_->input = data;
    const std::size_t n = impl_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
    if (!had_header) {
      // The parser may take the head in more than one call; keep all of it, and nothing of the
      // body should it have gone on into that.
      std::string& head = impl_->request.raw_head;
      head.append(data.data(), n);
      if (impl_->is_header_done()) {
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
          head.resize(end + 4);
        }
      }
    }
    consumed += n;
    data.remove_prefix(n);
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (impl_->reject_status != 0) {
        Fail(impl_->reject_status);
      } else if (ec == bhttp::error::bad_version) {
        Fail(NamesAVersion(data) ? 505 : 400);
      } else if (ec == bhttp::error::header_limit) {
        Fail(431);
      } else if (ec == bhttp::error::body_limit) {
        Fail(413);
      } else {
        Fail(400);
      }
      return consumed;
    }
    if (n == 0) break;
  }
  if (impl_->is_done()) state_ = State::kDone;
  return consumed;
}

Request RequestParser::Take() {
  Request out;
  if (impl_) out = std::move(impl_->request);
  impl_ = std::make_unique<Impl>();
  impl_->header_limit(static_cast<std::uint32_t>(max_head_size_));
  // The limits of the body are ours (they may depend on the route), so Beast's is lifted.
  impl_->body_limit(std::numeric_limits<std::uint64_t>::max());
  impl_->policy = &policy_;
  impl_->max_body = max_body_size_;
  state_ = State::kNeedMore;
  error_status_ = 0;
  return out;
}

}  // namespace corvale::http
