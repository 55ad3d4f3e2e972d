// HTTP status codes as text: the number and its standard reason phrase, "503 Service Unavailable".
#pragma once

#include <string>

namespace orvane {

// "<code> <reason>", with "<unknown status code>" as the reason for codes without one.
std::string http_status_text(long code);

}  // namespace orvane
