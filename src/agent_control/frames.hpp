#pragma once
// Control frames: one line of UTF-8 JSON each way. The request envelope, its strict reader, the
// reply envelope as written, and the fitting of a reply into the frame limit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/cut_note.hpp"
#include "core/json.hpp"

namespace tarvex::agent_control {

using nlohmann::json;

struct ControlRequest {
    std::string id;
    std::uint32_t protocol_version = 0;
    std::string capability_token;
    std::string method;
    json params; // null when absent
};

// A result already written as compact JSON, shared by every reply that carries it (the tool
// catalogue, kept until the registry changes).
using SerializedResult = std::shared_ptr<std::string const>;
// What a method answers: a value, or a value already written.
using ControlResult = std::variant<json, SerializedResult>;

struct ControlReply {
    std::string id;
    bool ok = false;
    std::optional<json> result;
    std::optional<std::string> error;
    SerializedResult result_text; // written in place of `result` when set
};

// An object of exactly the five keys (none repeated, "params" optional) or an array of four or
// five values in that order; nothing but white space after it. None when the frame is invalid.
[[nodiscard]] std::optional<ControlRequest> read_control_request(std::string_view frame);

// Compact JSON, keys "id", "ok", "result"?, "error"?.
[[nodiscard]] std::string serialize_control_reply(ControlReply const& reply);
// {"id":"","ok":false,"error":"invalid_request"}
[[nodiscard]] ControlReply invalid_frame_reply();

// How a result came out of fit_reply_result.
enum class ResultFit { Whole, Cut, TooLarge };
// Fits the value into `max_bytes` of written JSON, keeping its shape. Strings under a "details"
// member (the copy the model does not read) go first, then the others, an image's data last;
// within each, the longest are cut to one common length and end with a note of how long they
// were, and a string of a few hundred bytes is never cut. When that is not enough, the longest
// arrays lose their last elements (each keeps its first), with a note among strings or content
// items. Object members are never left out: TooLarge when even that does not fit.
[[nodiscard]] ResultFit fit_reply_result(json& value, std::uint64_t max_bytes);
// A reply longer than the limit cut down (fit_reply_result, marked "truncated"), else the fallback
// reply; none when even the fallback does not fit. It takes the reply and cuts it in place.
[[nodiscard]] std::optional<std::string> write_control_reply(ControlReply reply, std::uint64_t limit);

// How the note of a cut text begins (after it: "K of N bytes are shown; ...]"): core's note on a
// line of its own.
inline constexpr std::string_view cut_note_opening = "\n\xE2\x80\xA6[truncated: the first ";
static_assert(cut_note_opening.substr(1) == cut_note_start);

} // namespace tarvex::agent_control
