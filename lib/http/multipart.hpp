// Multipart form data: the parts of a "multipart/form-data" request body, as a browser sends a
// form with a file field. Each part has its field name, the file name when it is a file, its
// own content type and its bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace corvale::http {

struct Request;

struct FormPart {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // set for a file field
  std::string content_type;             // "text/plain" when the part names none
  std::string data;
};

// Whether the request's body is multipart form data (its Content-Type says so).
bool IsMultipart(const Request& request);

// The parts of the request's multipart body, in order. Fails with a clear error for a body that
// is not multipart form data, has no boundary, is cut short, or whose parts together hold more
// than `max_memory` bytes.
std::expected<std::vector<FormPart>, base::Error> MultipartOf(const Request& request,
                                                              std::size_t max_memory);

// The same for a body and the value of its Content-Type header.
std::expected<std::vector<FormPart>, base::Error> ParseMultipart(std::string_view content_type,
                                                                 std::string_view body,
                                                                 std::size_t max_memory);

}  // namespace corvale::http
