// The page-message parser: whatever a page posts becomes a call or a refusal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/gtk/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto message = tarvex::gtk::parse_bridge_message(std::string_view(reinterpret_cast<char const*>(data), size));
    if (message)
        (void)tarvex::gtk::answer_script(message->token, message->id, tarvex::shell::CallAnswer::success("null"));
    return 0;
}
