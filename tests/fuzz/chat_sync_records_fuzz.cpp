// The chat-sync record reader: a cloud snapshot is read whole or refused, and what was read
// writes back out.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/chat_sync_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto snapshot = tarvex::chat::parse_remote_snapshot(std::string_view(reinterpret_cast<char const*>(data), size));
    if (snapshot)
        (void)tarvex::chat::write_compact(tarvex::chat::to_json(*snapshot));
    return 0;
}
