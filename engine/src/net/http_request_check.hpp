// What a request must satisfy before anything is sent: an http or https URL that parses as
// given (no guessed scheme, no file:, no other protocol), and header lines without CR, LF or NUL
// (which would end the line and start headers of the caller's choosing). A refused request is
// wrong in itself, so sending it again cannot help.
#pragma once

#include <string_view>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace orvane {

// Fails with "error sending request for url (<url>): <reason>".
Status check_http_request(const HttpRequest& request);

// The scheme rule alone, for `url`; fails with the same text.
Status check_http_url(std::string_view url);

}  // namespace orvane
