/*
 * Encodes the text with libqrencode, then walks the module grid row by row, turning each run of
 * dark modules into one rectangle of a single SVG path.
 */
#include "ui/manage/qr.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <memory>

namespace corvale::ui::manage {

std::expected<std::string, base::Error> QrSvg(std::string_view text, int pixels) {
  const std::string input(text);
  // Version 0 lets the library choose the smallest symbol that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!code) return std::unexpected(base::Error("draw a QR code: the text does not fit"));
  const int width = code->width;
  constexpr int kQuiet = 4;
  const int side = width + 2 * kQuiet;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      // The lowest bit of a module's byte tells dark from light; the others describe its role.
      if ((code->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1) != 0) ++run;
      // Seven dark modules from the top left corner give "M4 4h7v1h-7z".
      path += fmt::format("M{} {}h{}v1h-{}z", x + kQuiet, y + kQuiet, run, run);
      x += run;
    }
  }
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"corvale-qr\" width=\"{0}\" "
      "height=\"{0}\" viewBox=\"0 0 {1} {1}\" shape-rendering=\"crispEdges\" role=\"img\" "
      "aria-label=\"QR code\"><rect width=\"{1}\" height=\"{1}\" fill=\"#fff\"/><path "
      "fill=\"#000\" d=\"{2}\"/></svg>",
      pixels, side, path);
}

}  // namespace corvale::ui::manage
