/*
 * Turns a shared secret and a counter into a short decimal code, and checks a given code against
 * the counters near a given step. HotpCode writes the counter as eight bytes, has detail::Hmac
 * sign them and cuts the result to digits; MatchTotp calls it for each candidate step. Hmac sends
 * SHA-1 to the local Sha1 class and the SHA-2 hashes to libsodium. Nothing is remembered between
 * calls, so the caller has to keep the last step accepted and pass it in.
 */
#include "lib/auth/totp.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "lib/auth/sodium.hpp"

namespace corvale::auth {

namespace {

// SHA-1 (FIPS 180-4), which libsodium lacks: only ever used inside HMAC here, where its
// collisions do not matter.
class Sha1 {
 public:
  void Update(std::span<const unsigned char> data) {
    for (unsigned char b : data) {
      block_[fill_++] = b;
      // Compress sets fill_ back to 0, so between calls fill_ is below 64 and the next write to
      // block_ stays in range.
      if (fill_ == 64) Compress();
    }
    length_ += data.size();
  }
  std::array<unsigned char, 20> Finish() {
    const std::uint64_t bits = length_ * 8;
    block_[fill_++] = 0x80;
    // The final block ends with the eight-byte bit length. A 55-byte message plus its 0x80 marker
    // takes 56 bytes and fits; a 56-byte one takes 57, so the length moves to a further block.
    if (fill_ > 56) {
      while (fill_ < 64) block_[fill_++] = 0;
      Compress();
    }
    while (fill_ < 56) block_[fill_++] = 0;
    for (int i = 7; i >= 0; --i) block_[fill_++] = static_cast<unsigned char>(bits >> (i * 8));
    Compress();
    std::array<unsigned char, 20> out{};
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 4; ++j)
        out[i * 4 + j] = static_cast<unsigned char>(h_[i] >> (24 - j * 8));
    }
    return out;
  }

 private:
  static std::uint32_t Rotl(std::uint32_t x, int n) { return x << n | x >> (32 - n); }
  void Compress() {
    std::array<std::uint32_t, 80> w{};
    for (int i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{block_[i * 4]} << 24 | std::uint32_t{block_[i * 4 + 1]} << 16 |
             std::uint32_t{block_[i * 4 + 2]} << 8 | block_[i * 4 + 3];
    }
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f = 0, k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and t was computed from all five old values.
      e = d, d = c, c = Rotl(b, 30), b = a, a = t;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
    fill_ = 0;
  }

  std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<unsigned char, 64> block_{};
  std::size_t fill_ = 0;
  std::uint64_t length_ = 0;
};

std::vector<unsigned char> HmacSha1(std::span<const unsigned char> key,
                                    std::span<const unsigned char> message) {
  std::array<unsigned char, 64> k{};
  // Keys up to 64 bytes are used as they are with zeros behind; the empty case skips memcpy, whose
  // source pointer could be null.
  if (key.size() > k.size()) {
    Sha1 h;
    h.Update(key);
    const auto digest = h.Finish();
    std::memcpy(k.data(), digest.data(), digest.size());
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<unsigned char, 64> pad{};
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = k[i] ^ 0x36;
  Sha1 inner;
  inner.Update(pad);
  inner.Update(message);
  const auto inner_digest = inner.Finish();
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = k[i] ^ 0x5c;
  Sha1 outer;
  outer.Update(pad);
  outer.Update(inner_digest);
  const auto out = outer.Finish();
  sodium_memzero(k.data(), k.size());
  sodium_memzero(pad.data(), pad.size());
  return {out.begin(), out.end()};
}

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

void PercentEncode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // As unsigned char, bytes over 0x7F still give an index of 0 to 15. A ':' inside a name becomes
  // "%3A", so it cannot be taken for the label's separator.
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
}

}  // namespace

namespace detail {

std::vector<unsigned char> Hmac(TotpHash hash, std::span<const unsigned char> key,
                                std::span<const unsigned char> message) {
  detail::StartSodium();
  switch (hash) {
    case TotpHash::kSha1:
      return HmacSha1(key, message);
    case TotpHash::kSha256: {
      std::vector<unsigned char> out(crypto_auth_hmacsha256_BYTES);
      crypto_auth_hmacsha256_state st;
      crypto_auth_hmacsha256_init(&st, key.data(), key.size());
      crypto_auth_hmacsha256_update(&st, message.data(), message.size());
      crypto_auth_hmacsha256_final(&st, out.data());
      return out;
    }
    case TotpHash::kSha512: {
      std::vector<unsigned char> out(crypto_auth_hmacsha512_BYTES);
      crypto_auth_hmacsha512_state st;
      crypto_auth_hmacsha512_init(&st, key.data(), key.size());
      crypto_auth_hmacsha512_update(&st, message.data(), message.size());
      crypto_auth_hmacsha512_final(&st, out.data());
      return out;
    }
  }
  throw std::invalid_argument("unknown hash");
}

}  // namespace detail

std::int64_t TotpStep(std::chrono::sys_seconds t) {
  const auto seconds = t.time_since_epoch().count();
  // Division cuts towards zero, so a negative time is negated, rounded up and negated back: -31
  // gives -((31 + 29) / 30) = -2.
  return seconds >= 0 ? seconds / kTotpStepSeconds
                      : -((-seconds + kTotpStepSeconds - 1) / kTotpStepSeconds);
}

std::string HotpCode(std::span<const unsigned char> secret, std::uint64_t counter, int digits,
                     TotpHash hash) {
  if (digits < 1 || digits > 10) throw std::invalid_argument("a code has 1 to 10 digits");
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter);
  const auto mac = detail::Hmac(hash, secret, message);
  // The low four bits of the last byte choose where to read, so offset + 3 is at most 18 and fits
  // even SHA-1's 20 bytes. Masking the top bit leaves at most 2147483647, hence the limit of 10
  // digits.
  const std::size_t offset = mac.back() & 0x0f;
  std::uint64_t value = (std::uint64_t{mac[offset]} & 0x7f) << 24 |
                        std::uint64_t{mac[offset + 1]} << 16 | std::uint64_t{mac[offset + 2]} << 8 |
                        mac[offset + 3];
  std::string code(static_cast<std::size_t>(digits), '0');
  // Written from the right, so surplus high digits drop off: with six digits 1234567890 gives
  // "567890" and 42 gives "000042".
  for (int i = digits - 1; i >= 0; --i, value /= 10) code[i] = static_cast<char>('0' + value % 10);
  return code;
}

std::optional<std::int64_t> MatchTotp(std::span<const unsigned char> secret, std::string_view code,
                                      std::int64_t step, std::int64_t after, int window) {
  bool well_formed = code.size() == static_cast<std::size_t>(kTotpDigits);
  for (char ch : code) well_formed = well_formed && ch >= '0' && ch <= '9';
  // Six zeros stand in for a malformed code so that the loop below still compares equal lengths;
  // well_formed keeps them from matching.
  std::string given(kTotpDigits, '0');
  if (well_formed) given.assign(code);
  std::optional<std::int64_t> found;
  for (std::int64_t s = step - window; s <= step + window; ++s) {
    // Cast to unsigned, a negative step would become a huge counter.
    if (s < 0) continue;
    const std::string expected = HotpCode(secret, static_cast<std::uint64_t>(s));
    const bool same = sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
    // The loop goes on after a match, and !found keeps the lowest step. With step 100, window 1
    // and after 100, only 101 can be returned.
    if (same && well_formed && s > after && !found) found = s;
  }
  return found;
}

std::vector<unsigned char> NewTotpSecret() {
  detail::StartSodium();
  std::vector<unsigned char> secret(kTotpSecretBytes);
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

std::string Base32(std::span<const unsigned char> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = buffer << 8 | b;
    bits += 8;
    while (bits >= 5) {
      // At most 12 bits are still unwritten here; older ones may fall off the top of buffer. "f"
      // (0x66) gives 01100, M, and leaves 110, padded below to 11000, Y.
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::vector<unsigned char>> FromBase32(std::string_view text) {
  std::vector<unsigned char> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=' || ch == ' ') continue;
    const char upper = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    const auto at = kBase32.find(upper);
    if (at == std::string_view::npos) return std::nullopt;
    buffer = buffer << 5 | static_cast<std::uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
      bits -= 8;
    }
    // Drops the bits already written out; otherwise the check after the loop would see finished
    // bytes and refuse valid text.
    buffer &= (1u << bits) - 1;
  }
  if (buffer != 0) return std::nullopt;
  return out;
}

std::string TotpUri(std::string_view issuer, std::string_view account,
                    std::span<const unsigned char> secret) {
  std::string uri = "otpauth://totp/";
  PercentEncode(uri, issuer);
  uri += ':';
  PercentEncode(uri, account);
  uri += "?secret=" + Base32(secret) + "&issuer=";
  PercentEncode(uri, issuer);
  // These repeat kTotpDigits, kTotpStepSeconds and HotpCode's default hash as text, so a change
  // there needs one here.
  uri += "&algorithm=SHA1&digits=6&period=30";
  return uri;
}

}  // namespace corvale::auth
