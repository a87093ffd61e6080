// earbench-serve --export DIR: the page and the test as a static site, for a static host or a
// content-delivery network, with the headers the page needs written for the common hosts and for
// nginx; the page sends its logs to an earbench-serve --logs-only at LOGS_ORIGIN.
#pragma once
#include <string>

#include "site.h"

namespace serve {

// An origin the page may post logs to: http:// or https://, a host (name, IPv4, [IPv6]) and an
// optional port, nothing after.
bool valid_origin(const std::string &origin);

// Writes the site into DIR, which must not exist: built beside it and moved into place, so that a
// failure leaves nothing. false with a one-line reason.
bool export_site(const ServedTest &test, const std::string &assets, const SiteSettings &settings,
                 const std::string &dir, const std::string &logs_origin, std::string &error);

} // namespace serve
