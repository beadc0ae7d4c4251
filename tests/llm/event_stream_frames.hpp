#pragma once
// Writes AWS event-stream frames as Bedrock sends them (string headers only), for fakes and
// benchmarks.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/chat_client/event_stream.hpp"

namespace tarvex::testing {

inline void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline std::string event_stream_frame(std::vector<std::pair<std::string, std::string>> const& headers,
                                      std::string_view payload)
{
    std::string encoded_headers;
    for (auto const& [name, value] : headers) {
        encoded_headers.push_back(static_cast<char>(name.size()));
        encoded_headers += name;
        encoded_headers.push_back(7);
        encoded_headers.push_back(static_cast<char>((value.size() >> 8) & 0xFF));
        encoded_headers.push_back(static_cast<char>(value.size() & 0xFF));
        encoded_headers += value;
    }
    std::string frame;
    put_u32(frame, static_cast<std::uint32_t>(16 + encoded_headers.size() + payload.size()));
    put_u32(frame, static_cast<std::uint32_t>(encoded_headers.size()));
    put_u32(frame, llm::chat_client::event_stream_crc(frame));
    frame += encoded_headers;
    frame += payload;
    put_u32(frame, llm::chat_client::event_stream_crc(frame));
    return frame;
}

// A Bedrock event: message type "event", its event type and a JSON payload.
inline std::string bedrock_event(std::string event_type, std::string_view payload)
{
    return event_stream_frame(
        {{":event-type", std::move(event_type)}, {":content-type", "application/json"}, {":message-type", "event"}},
        payload);
}

} // namespace tarvex::testing
