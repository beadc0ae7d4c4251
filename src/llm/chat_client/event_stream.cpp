#include "llm/chat_client/event_stream.hpp"

#include <zlib.h>

namespace tarvex::llm::chat_client {

namespace {

std::uint32_t read_u32(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

AppError frame_error(std::string_view what)
{
    return AppError::other("event stream: " + std::string(what));
}

// The fixed sizes of the header value types 0 to 9; -1 marks the types with a 16-bit length.
constexpr int value_sizes[] = {0, 0, 1, 2, 4, 8, -1, -1, 8, 16};
using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers, or what is wrong with them.
std::expected<Headers, std::string_view> decode_headers(std::string_view bytes)
{
    Headers headers;
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto name_length = static_cast<unsigned char>(bytes[at++]);
        if (name_length == 0 || at + name_length + 1 > bytes.size())
            return std::unexpected(std::string_view("malformed header"));
        std::string name(bytes.substr(at, name_length));
        at += name_length;
        auto type = static_cast<std::uint8_t>(bytes[at++]);
        if (type >= std::size(value_sizes))
            return std::unexpected(std::string_view("unknown header value type"));
        std::size_t length = 0;
        if (value_sizes[type] < 0) {
            if (at + 2 > bytes.size())
                return std::unexpected(std::string_view("malformed header"));
            length = read_u16(bytes, at);
            at += 2;
        } else {
            length = static_cast<std::size_t>(value_sizes[type]);
        }
        if (at + length > bytes.size())
            return std::unexpected(std::string_view("malformed header"));
        std::string value(bytes.substr(at, length));
        at += length;
        // The two truth-value types carry no bytes: their type is the value.
        if (type <= 1)
            value = type == 0 ? "true" : "false";
        headers.emplace_back(std::move(name), std::move(value));
    }
    return headers;
}

} // namespace

std::uint32_t event_stream_crc(std::string_view bytes)
{
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::optional<std::string_view> EventStreamMessage::header(std::string_view name) const
{
    for (auto const& [key, value] : headers)
        if (key == name)
            return std::string_view(value);
    return std::nullopt;
}

Result<void> EventStreamDecoder::feed(std::string_view piece, std::vector<EventStreamMessage>& out)
{
    if (failed_)
        return std::unexpected(frame_error("stream already failed"));
    pending_.append(piece);
    std::size_t consumed = 0;
    auto fail = [&](std::string_view what) -> Result<void> {
        failed_ = true;
        pending_.clear();
        return std::unexpected(frame_error(what));
    };
    while (pending_.size() - consumed >= 12) {
        std::string_view frame(pending_.data() + consumed, pending_.size() - consumed);
        auto total = read_u32(frame, 0);
        auto headers_length = read_u32(frame, 4);
        if (event_stream_crc(frame.substr(0, 8)) != read_u32(frame, 8))
            return fail("prelude checksum mismatch");
        if (total < event_stream_overhead || total > max_event_stream_message_bytes ||
            headers_length > total - event_stream_overhead)
            return fail("frame length out of bounds");
        if (frame.size() < total)
            break;
        if (event_stream_crc(frame.substr(0, total - 4)) != read_u32(frame, total - 4))
            return fail("message checksum mismatch");
        auto headers = decode_headers(frame.substr(12, headers_length));
        if (!headers)
            return fail(headers.error());
        EventStreamMessage message;
        message.headers = std::move(*headers);
        auto payload_length = total - event_stream_overhead - headers_length;
        message.payload = std::string(frame.substr(12 + headers_length, payload_length));
        out.push_back(std::move(message));
        consumed += total;
    }
    pending_.erase(0, consumed);
    return {};
}

Result<void> EventStreamDecoder::finish() const
{
    if (failed_)
        return std::unexpected(frame_error("stream already failed"));
    if (!pending_.empty())
        return std::unexpected(frame_error("truncated frame at the end of the stream"));
    return {};
}

} // namespace tarvex::llm::chat_client
