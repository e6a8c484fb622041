// QR codes drawn as SVG: the modules come from libqrencode, the drawing is ours, so that a page
// shows the code without any outside service and without script or style attributes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

// An <svg> element showing `text` as a QR code (error correction level M, byte mode) with the
// four-module quiet zone around it, drawn `pixels` wide and high; one path for all dark
// modules, run by run. Fails when `text` does not fit in a QR code.
std::expected<std::string, base::Error> QrSvg(std::string_view text, int pixels = 240);

}  // namespace corvale::ui::manage
