/*
 * Packs a list position into a signed text token and reads it back. EncodeCursor lays out version,
 * field, direction, tagged value and id as bytes, appends a keyed sum over the query key and those
 * bytes, and writes it all as unpadded base64url. DecodeCursor takes the same steps backwards and
 * checks the sum before it reads the fields, so a cursor made for another query or with another
 * key fails there. The two functions share one byte layout and must change together.
 */
#include "store/cursor.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstring>

namespace corvale::store {
namespace {

// The first byte of every payload. DecodeCursor refuses any other value, so a changed layout needs
// a new number.
constexpr std::uint8_t kVersion = 1;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// These numbers are stored inside cursors; renumbering them would change how cursors already
// handed out are read.
enum Tag : std::uint8_t { kNull = 0, kInt = 1, kBool = 2, kText = 3, kTime = 4 };

// Lowest byte first, whatever the machine's own order: 258 is written as 2, 1 and six zero bytes.
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads eight bytes without checking, so callers test the length first. The cast to an unsigned
// byte keeps values above 127 from spreading their sign into the higher bits.
std::uint64_t get64(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(in[i])} << (8 * i);
  return v;
}

std::string base64url(std::string_view in) {
  std::string out;
  // The exact length without padding: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<std::uint8_t>(in[i])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(in[i + 1])} << 8) |
                            static_cast<std::uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  const std::size_t rest = in.size() - i;
  // One leftover byte needs two characters and two need three. The unused low bits stay zero,
  // which unbase64url insists on.
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<std::uint8_t>(in[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<std::uint8_t>(in[i + 1])} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Strict: only the alphabet, no padding, no leftover bits.
std::expected<std::string, base::Error> unbase64url(std::string_view in) {
  // A single character left over carries 6 bits, too few for a byte, so no encoded text has such a
  // length.
  if (in.size() % 4 == 1) return std::unexpected(base::Error("invalid cursor"));
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::unexpected(base::Error("invalid cursor"));
    // Bits already written out drift off the top of `acc`; only its lowest `bits` bits still
    // count.
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Here 0, 2 or 4 bits remain, and they must be zero so that each byte string has one accepted
  // spelling: "AA" is a zero byte, while "AB" would decode to the same byte and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(base::Error("invalid cursor"));
  return out;
}

std::uint64_t mac(const CursorKey& key, std::string_view query_key, std::string_view payload) {
  std::string data;
  data.reserve(query_key.size() + payload.size() + 8);
  // The length in front fixes where the query key ends; without it, "ab" with "c" and "a" with
  // "bc" would give the same sum.
  put64(data, query_key.size());
  data.append(query_key).append(payload);
  return SipHash24(key, data);
}

}  // namespace

// SipHash-2-4: two rounds for each 8-byte block and four to finish, working on 64-bit words that
// wrap on overflow.
std::uint64_t SipHash24(const CursorKey& key, std::string_view data) {
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
  };
  const std::uint64_t k0 = load(key.data()), k1 = load(key.data() + 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1,
                v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t m = load(bytes + i);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The final block holds the length modulo 256 in its top byte and the 0 to 7 remaining bytes
  // below it. For 11 bytes, that is one full block above, then three bytes and the number 11 here.
  // It is mixed in even when no bytes remain.
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= std::uint64_t{bytes[i + j]} << (8 * j);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string EncodeCursor(const CursorKey& key, std::string_view query_key, const Position& p) {
  std::string payload;
  payload += static_cast<char>(kVersion);
  payload += static_cast<char>(p.field);
  payload += static_cast<char>(p.descending ? 1 : 0);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          payload += static_cast<char>(kNull);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          payload += static_cast<char>(kInt);
          put64(payload, static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          payload += static_cast<char>(kBool);
          payload += static_cast<char>(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          payload += static_cast<char>(kText);
          // The length goes first, so the text may hold any bytes and the decoder still knows
          // where the id starts.
          put64(payload, v.size());
          payload += v;
        } else {
          payload += static_cast<char>(kTime);
          // Only whole seconds are kept. Rounding goes down even before 1970, so -0.5 s would
          // become -1 and not 0.
          put64(payload,
                static_cast<std::uint64_t>(
                    std::chrono::floor<std::chrono::seconds>(v).time_since_epoch().count()));
        }
      },
      p.value);
  put64(payload, static_cast<std::uint64_t>(p.id));
  // The sum is computed before put64 appends anything, so it covers the payload without itself.
  put64(payload, mac(key, query_key, payload));
  return base64url(payload);
}

std::expected<Position, base::Error> DecodeCursor(const CursorKey& key, std::string_view query_key,
                                                  std::string_view cursor) {
  const base::Error invalid("invalid cursor");
  auto raw = unbase64url(cursor);
  if (!raw) return std::unexpected(raw.error());
  std::string_view in = *raw;
  // version, field, direction, tag, id, mac
  if (in.size() < 4 + 16) return std::unexpected(invalid);
  // The last eight bytes are the sum. The minimum of 20 tested above is what a null value takes:
  // four leading bytes, eight for the id and eight for the sum.
  const std::string_view payload = in.substr(0, in.size() - 8);
  if (get64(in.substr(in.size() - 8)) != mac(key, query_key, payload)) {
    return std::unexpected(invalid);
  }
  // Signed by this client: what follows was written by EncodeCursor, but is read with care all
  // the same.
  if (static_cast<std::uint8_t>(in[0]) != kVersion) return std::unexpected(invalid);
  Position p;
  p.field = static_cast<std::uint8_t>(in[1]);
  p.descending = in[2] != 0;
  const auto tag = static_cast<std::uint8_t>(in[3]);
  // Taken from the payload, not from `in`, so that reading a value cannot run into the sum.
  std::string_view rest = payload.substr(4);
  switch (tag) {
    case kNull:
      break;
    case kInt:
      if (rest.size() < 8) return std::unexpected(invalid);
      p.value = static_cast<std::int64_t>(get64(rest));
      rest.remove_prefix(8);
      break;
    case kBool:
      if (rest.empty()) return std::unexpected(invalid);
      p.value = rest[0] != 0;
      rest.remove_prefix(1);
      break;
    case kText: {
      if (rest.size() < 8) return std::unexpected(invalid);
      const std::uint64_t n = get64(rest);
      rest.remove_prefix(8);
      // Compares the length with what is left instead of adding to it, so a huge number cannot
      // wrap around and pass.
      if (n > rest.size()) return std::unexpected(invalid);
      p.value = std::string(rest.substr(0, n));
      rest.remove_prefix(n);
      break;
    }
    case kTime:
      if (rest.size() < 8) return std::unexpected(invalid);
      p.value = Time(std::chrono::seconds(static_cast<std::int64_t>(get64(rest))));
      rest.remove_prefix(8);
      break;
    default:
      return std::unexpected(invalid);
  }
  // Exactly the id must remain; a byte more or less means the value does not fit its tag.
  if (rest.size() != 8) return std::unexpected(invalid);
  p.id = static_cast<std::int64_t>(get64(rest));
  return p;
}

}  // namespace corvale::store
