#pragma once
// The MIME type an asset of the application protocol is served with. The build's embed tool
// decides it for every embedded asset with this same function, so that serving one needs no
// look at its bytes; anything else is decided when it is served.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::shell {

// The MIME type of an asset: from its leading bytes where they identify a binary format,
// else from the key's extension.
[[nodiscard]] std::string asset_content_type(std::string_view key, std::span<std::uint8_t const> bytes);

} // namespace tarvex::shell
