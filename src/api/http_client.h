// The HTTP seam as the backend API client names it: the program's one transfer seam
// (transfer/http_client.h). The product's client is transfer::CurlHTTPClient; tests substitute
// their own.
#pragma once

#include "transfer/http_client.h"

namespace tavik::api {

using transfer::Headers;
using transfer::HTTPClient;
using transfer::HTTPRequest;
using transfer::HTTPResponse;

}  // namespace tavik::api
