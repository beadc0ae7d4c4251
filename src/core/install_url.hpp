#pragma once
// The address rule of every download and installer: https, or plain http to this machine only
// (tests and local mirrors serve from a loopback address). One meaning for every caller, so that
// an address one installer refuses is never fetched by another.

#include <string_view>

namespace tarvex::install {

// https with a host, or http whose host is a loopback address: "localhost" (any letter case),
// an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1. The authority must end where a path,
// query or fragment begins: "http://127.0.0.1.example" names the host 127.0.0.1.example, which
// is no loopback address, even where a URL parser stops after "127.0.0.1".
[[nodiscard]] bool is_https_or_loopback_http(std::string_view url);

} // namespace tarvex::install
