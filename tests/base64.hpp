// Base64 in the standard alphabet with padding, as HTTP Basic credentials and the browser's
// DevTools protocol carry bytes.
#pragma once

#include <string>
#include <string_view>

namespace corvale::testing {

// `in` in base64 with padding.
std::string EncodeBase64(std::string_view in);
// The bytes of `in`; characters outside the alphabet (padding, line breaks) are passed over.
std::string DecodeBase64(std::string_view in);

}  // namespace corvale::testing
