// The update-manifest reader: the channel JSON, and the signature text it carries.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/shell/plugins/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    namespace updater = tarvex::shell::plugins::updater;
    std::string_view body(reinterpret_cast<char const*>(data), size);
    auto release = updater::parse_release(body, "linux-x86_64");
    if (release && release->platform)
        (void)updater::parse_signature(release->platform->signature);
    (void)updater::parse_signature(body);
    return 0;
}
