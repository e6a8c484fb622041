/*
 * Checks content type detection with tables of inputs and expected types, one for body bytes and
 * one for file names. A separate test fixes the limit on how many bytes are sniffed. The rows are
 * independent of each other, and a failing row prints its input while the rest still run.
 */
#include "lib/http/mime.hpp"

#include <gtest/gtest.h>

namespace corvale::http {
namespace {

TEST(DetectContentType, FollowsTheSniffingTable) {
  // `data` is a std::string so that a row can hold zero bytes, but these survive only when the
  // length is given, as in std::string("OggS\x00", 5). A plain literal ends at its first zero: the
  // UTF-16 big-endian row passes just "\xfe\xff", which is still its whole signature. The MP4 row
  // states a box of 0x18, or 24, bytes, exactly its own length, and matches on the major brand at
  // offset 8.
  const struct {
    std::string data, type;
  } cases[] = {
      {"<!doctype html><html></html>", "text/html; charset=utf-8"},
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {" \n\t<HTML>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<b ", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // "/" does not end a tag name here
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\x00h", "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00", "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"GIF89a....", "image/gif"},
      {"GIF87a", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {std::string("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\x00", 5), "application/ogg"},
      {std::string("\x1a\x45\xdf\xa3", 4), "video/webm"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp41isom",
                   24),
       "video/mp4"},
      {"wOFF....", "font/woff"},
      {"wOF2....", "font/woff2"},
      {std::string("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {std::string("\x1f\x8b\x08", 3), "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("\x00"
                   "asm\x01",
                   5),
       "application/wasm"},
      {"plain text\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
      {"\x01\x02", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  // The 512 letters fill the sniffed range, so the zero byte added next is number 513. If it were
  // looked at, the result would be "application/octet-stream".
  std::string data(512, 'a');
  data += '\x00';
  EXPECT_EQ(DetectContentType(data), "text/plain; charset=utf-8");
}

TEST(TypeByExtension, KnowsTheCommonWebTypes) {
  // Besides plain hits, the rows cover upper-case letters, a path before the name, a name without
  // a dot, an unknown extension and a dot that belongs to the directory. The last three expect an
  // empty type.
  const struct {
    std::string name, type;
  } cases[] = {
      {"a.css", "text/css; charset=utf-8"},
      {"a.JS", "text/javascript; charset=utf-8"},
      {"x/y.html", "text/html; charset=utf-8"},
      {"p.png", "image/png"},
      {"p.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"d.json", "application/json"},
      {"noext", ""},
      {"a.unknownext", ""},
      {"dir.d/file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace corvale::http
