#pragma once
// The AWS event-stream binary framing (Bedrock's streamed answers), fed piece by piece as a body
// arrives. Each message: total length and headers length (32-bit big-endian), the CRC-32 of those
// eight bytes, the headers, the payload, and the CRC-32 of everything before it. A checksum that
// does not match, a length out of bounds, a malformed header or a frame cut off at the end of the
// body is an error; nothing after an error is decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tarvex::llm::chat_client {

// One message of the stream. Header values of the string type are kept as text; values of the
// other types are kept as their raw bytes (none of Bedrock's headers that we read uses them).
struct EventStreamMessage {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;

    // The value of a header, when present.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// A frame's fixed parts: prelude (12 bytes) and message CRC (4 bytes).
inline constexpr std::size_t event_stream_overhead = 16;
// Bedrock sends payloads of at most 16 MiB plus headers of at most 128 KiB.
inline constexpr std::uint32_t max_event_stream_message_bytes = (16u << 20) + (128u << 10) + 16;

class EventStreamDecoder {
public:
    // Appends the messages this piece completes; an error ends the stream.
    [[nodiscard]] Result<void> feed(std::string_view piece, std::vector<EventStreamMessage>& out);
    // The end of the body: bytes of an unfinished frame are an error.
    [[nodiscard]] Result<void> finish() const;

private:
    std::string pending_;
    bool failed_ = false;
};

// The CRC-32 (IEEE, as zlib computes it) the frames carry.
[[nodiscard]] std::uint32_t event_stream_crc(std::string_view bytes);

} // namespace tarvex::llm::chat_client
