#pragma once
// The JSON-line channel between the program and a runtime child: commands written to its
// standard input, replies and events read from its standard output. One compact JSON value per
// line, object members in ascending byte order of their keys (nlohmann's default object keeps
// them so), and no top-level member named like a secret in either direction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::agent_runtime {

using json = nlohmann::json;

// The longest line read from a child, counted without its line feed.
inline constexpr std::size_t max_rpc_frame_bytes = 8'388'608;

enum class RuntimeRpcCommandKind { Prompt, Steer, FollowUp, Abort, GetState };

struct RuntimeRpcCommand {
    RuntimeRpcCommandKind kind = RuntimeRpcCommandKind::GetState;
    std::string id;
    std::string message; // prompt, steer and follow_up only (written also when empty)
};

[[nodiscard]] std::string_view rpc_command_type(RuntimeRpcCommandKind kind);

// {"id", "message" (prompt, steer, follow_up), "type"}. Cannot fail.
[[nodiscard]] json encode_rpc_command(RuntimeRpcCommand const& command);
// Checks a command object (non-blank "type" and "id", no secret-named member) and returns its
// frame, line feed included.
[[nodiscard]] Result<std::string> encode_official_rpc_command(json const& command);
[[nodiscard]] Result<std::string> encode_rpc_command_line(RuntimeRpcCommand const& command);

// Fails with securityViolation naming the first top-level key (in byte order) whose letters and
// digits, lower-cased, spell a secret's name. Nested members are not looked at.
[[nodiscard]] Result<void> check_forbidden_secret_fields(json const& value);

// How much of a dropped line is kept: enough for the members the host writes before a frame's
// long ones (a reply's "id" and "type", an event's "type").
inline constexpr std::size_t skipped_frame_head_bytes = 1024;

// A line dropped for its length: its first bytes, and how many of the feed's frames came before it.
struct SkippedRpcFrame {
    std::size_t position = 0;
    std::string head;
};

// A line the decoder refused: why, and the request it answers when its top-level members, read
// leniently, make it a reply ("type" "response") with a text "id".
struct RefusedRpcLine {
    AppError error;
    std::optional<std::string> reply_id;
    std::optional<std::string> command;
};

// The line decoder of one child's standard output. It keeps at most one unfinished line; the
// rest of a line over the limit is dropped as it arrives. A refused line ends its reading.
struct RpcFrameDecoder {
    std::string buffer;
    std::size_t max_frame_bytes = max_rpc_frame_bytes;
    bool discarding = false;
    bool truncated = false;               // the last feed dropped at least one oversized line
    std::vector<SkippedRpcFrame> skipped; // the lines the last feed dropped, in stream order
    std::optional<RefusedRpcLine> refused; // the line that ended the reading, once there is one
};

// The frames that this chunk completed, in stream order, up to a line the decoder refuses: one
// that is not exactly one JSON value (nesting over 128, invalid UTF-8) is refused with
// `serialization`, one with a secret-named member with `securityViolation`. The frames before
// the refused line are returned, its refusal is kept in `decoder.refused`, and nothing after it
// is read, in this chunk or a later one.
[[nodiscard]] std::vector<json> parse_rpc_frame(RpcFrameDecoder& decoder, std::string_view chunk);

// What the head of a dropped line still tells: its top-level "type", "id" and "command" texts
// that lie whole before the cut. A frame whose waiter must not wait for it in vain is known by
// these (an "agent_end", a reply).
struct SkippedFrameLabel {
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::optional<std::string> command;
    std::optional<std::string> update_type; // the "type" of a top-level "assistantMessageEvent" object
};
[[nodiscard]] SkippedFrameLabel read_skipped_frame_head(std::string_view head);

enum class RuntimeEventKind : std::uint8_t { Agent, Message, Tool, Compaction, Retry, Queue, Session, Other };

[[nodiscard]] RuntimeEventKind classify_runtime_event_type(std::string_view type);

// One runtime event as it is broadcast to the process's event subscribers.
struct RuntimeEventEnvelope {
    std::string event_id;
    std::string chat_session_id;
    std::string run_id;
    std::string emitted_at;
    std::string source = "pi";
    std::string event_type;
    json payload;
    std::uint64_t sequence = 0;
    std::uint32_t envelope_version = 1;
    RuntimeEventKind kind = RuntimeEventKind::Other;
    // A "frame_truncated" notice only: what the head of each line it stands for tells, in stream
    // order. Not part of the payload.
    std::vector<SkippedFrameLabel> skipped_frames;
};

[[nodiscard]] Result<RuntimeEventEnvelope> parse_runtime_event_type(json event, std::string event_id,
                                                                   std::string chat_session_id, std::string run_id,
                                                                   std::uint64_t sequence, std::string emitted_at);

// A reply is a frame whose "type" is exactly "response"; every other frame is an event.
[[nodiscard]] bool is_rpc_reply(json const& frame);
// The reply's "id" when it is a text equal to `id`.
[[nodiscard]] bool reply_has_id(json const& reply, std::string_view id);

} // namespace tarvex::agent_runtime
