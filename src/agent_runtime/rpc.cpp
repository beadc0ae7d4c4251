#include "agent_runtime/rpc.hpp"

#include <algorithm>
#include <array>

#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::agent_runtime {

namespace {

constexpr std::array<std::string_view, 12> forbidden_secret_names = {
    "token",      "apikey",      "secret",        "cookie",       "password",     "setcookie",
    "credential", "credentials", "accesstoken",   "refreshtoken", "clientsecret", "authorization",
};

bool forbidden_secret_key(std::string_view key)
{
    std::string normalised;
    normalised.reserve(key.size());
    for (char c : key) {
        if (c >= 'A' && c <= 'Z')
            normalised.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            normalised.push_back(c);
    }
    return std::ranges::find(forbidden_secret_names, normalised) != forbidden_secret_names.end();
}

bool blank_text_member(json const& object, char const* name)
{
    auto found = object.find(name);
    return found == object.end() || !found->is_string() || trim_unicode_whitespace(found->get_ref<std::string const&>()).empty();
}

Result<json> parse_line(std::string_view line)
{
    auto parsed = parse_json_text(line, peer_message_options);
    if (!parsed)
        return std::unexpected(AppError::serialization(json_failure_text(parsed.error())));
    return std::move(*parsed);
}

// What a refused line still tells of the request it answers, read without judging the line.
RefusedRpcLine refused_line(std::string_view line, AppError error)
{
    RefusedRpcLine refused{std::move(error), std::nullopt, std::nullopt};
    std::string_view const keys[] = {"type", "id", "command"};
    std::optional<json> found[3];
    find_members_leniently(line, keys, found);
    // An id that is not UTF-8 text names none of the program's requests.
    if (!found[0] || *found[0] != "response" || !found[1] || !found[1]->is_string() ||
        !is_valid_utf8(found[1]->get_ref<std::string const&>()))
        return refused;
    refused.reply_id = found[1]->get<std::string>();
    if (found[2] && found[2]->is_string() && is_valid_utf8(found[2]->get_ref<std::string const&>()))
        refused.command = found[2]->get<std::string>();
    return refused;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    return std::ranges::any_of(prefixes, [text](std::string_view prefix) { return text.starts_with(prefix); });
}

} // namespace

std::string_view rpc_command_type(RuntimeRpcCommandKind kind)
{
    switch (kind) {
    case RuntimeRpcCommandKind::Prompt: return "prompt";
    case RuntimeRpcCommandKind::Steer: return "steer";
    case RuntimeRpcCommandKind::FollowUp: return "follow_up";
    case RuntimeRpcCommandKind::Abort: return "abort";
    case RuntimeRpcCommandKind::GetState: return "get_state";
    }
    return "get_state";
}

json encode_rpc_command(RuntimeRpcCommand const& command)
{
    json object = json::object();
    object["type"] = rpc_command_type(command.kind);
    object["id"] = command.id;
    if (command.kind == RuntimeRpcCommandKind::Prompt || command.kind == RuntimeRpcCommandKind::Steer ||
        command.kind == RuntimeRpcCommandKind::FollowUp)
        object["message"] = command.message;
    return object;
}

Result<std::string> encode_official_rpc_command(json const& command)
{
    if (!command.is_object())
        return std::unexpected(AppError::validation("official Pi RPC command must be a JSON object"));
    if (blank_text_member(command, "type"))
        return std::unexpected(AppError::validation("official Pi RPC command requires non-empty type"));
    if (blank_text_member(command, "id"))
        return std::unexpected(AppError::validation("official Pi RPC command requires non-empty id"));
    TRY(check_forbidden_secret_fields(command));
    std::string frame;
    frame.reserve(128);
    try {
        frame = command.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (json::exception const& error) {
        return std::unexpected(AppError::serialization(error.what()));
    }
    frame.push_back('\n');
    return frame;
}

Result<std::string> encode_rpc_command_line(RuntimeRpcCommand const& command)
{
    return encode_official_rpc_command(encode_rpc_command(command));
}

Result<void> check_forbidden_secret_fields(json const& value)
{
    if (!value.is_object())
        return {};
    // The object keeps its members in byte order of their keys: the first match is the one named.
    for (auto const& [key, member] : value.items()) {
        if (forbidden_secret_key(key))
            return std::unexpected(
                AppError::security_violation("host bridge protocol envelope contains forbidden secret field: " + key));
    }
    return {};
}

std::vector<json> parse_rpc_frame(RpcFrameDecoder& decoder, std::string_view chunk)
{
    decoder.truncated = false;
    decoder.skipped.clear();
    if (decoder.refused)
        return {};
    if (decoder.discarding) {
        decoder.buffer.clear();
        auto end = chunk.find('\n');
        if (end == std::string_view::npos)
            return {};
        decoder.discarding = false;
        chunk.remove_prefix(end + 1);
    }
    std::vector<json> frames;
    auto skip = [&](std::string_view line) {
        decoder.truncated = true;
        decoder.skipped.push_back({frames.size(), std::string(line.substr(0, skipped_frame_head_bytes))});
    };
    // Lines that lie whole in the chunk are parsed where they are; only a line that began in an
    // earlier chunk is completed in the buffer first. A refused line ends the reading: the frames
    // before it stand.
    std::size_t start = 0;
    auto take = [&](std::string_view line) {
        if (line.size() > decoder.max_frame_bytes) {
            skip(line);
            return true;
        }
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            return true;
        auto value = parse_line(line);
        if (value) {
            if (auto checked = check_forbidden_secret_fields(*value); !checked)
                value = std::unexpected(std::move(checked).error());
        }
        if (!value) {
            decoder.refused = refused_line(line, std::move(value).error());
            std::string().swap(decoder.buffer);
            return false;
        }
        frames.push_back(std::move(*value));
        return true;
    };
    if (!decoder.buffer.empty()) {
        auto end = chunk.find('\n');
        auto const piece = chunk.substr(0, end);
        if (decoder.buffer.size() + piece.size() > decoder.max_frame_bytes) {
            // The line is past the limit: only its head is kept, and the buffer that held it goes
            // (grown past the limit, or only cleared, it would keep twice the limit for good).
            auto head = decoder.buffer.substr(0, skipped_frame_head_bytes);
            head.append(piece.substr(0, skipped_frame_head_bytes - head.size()));
            std::string().swap(decoder.buffer);
            skip(head);
            if (end == std::string_view::npos) {
                decoder.discarding = true;
                return frames;
            }
            start = end + 1;
        } else if (end == std::string_view::npos) {
            decoder.buffer.append(chunk);
            return frames;
        }
    }
    if (!decoder.buffer.empty()) {
        auto end = chunk.find('\n');
        decoder.buffer.append(chunk.substr(0, end));
        auto line = std::move(decoder.buffer);
        decoder.buffer.clear();
        if (!take(line))
            return frames;
        start = end + 1;
    }
    while (true) {
        auto end = chunk.find('\n', start);
        if (end == std::string_view::npos)
            break;
        if (!take(chunk.substr(start, end - start)))
            return frames;
        start = end + 1;
    }
    auto rest = chunk.substr(start);
    if (rest.size() > decoder.max_frame_bytes) {
        skip(rest);
        decoder.discarding = true;
    } else {
        decoder.buffer.assign(rest);
    }
    return frames;
}

namespace {

// Reads the top-level text members of a frame's head up to the cut; anything nested is passed
// over, and the cut itself ends the reading as a parse error does.
struct SkippedHeadReader : json::json_sax_t {
    SkippedFrameLabel label;
    int depth = 0;
    std::string member; // the top-level key whose value comes next
    bool in_update = false; // inside the top-level "assistantMessageEvent" object
    std::string update_member; // its key whose value comes next

    bool top_level_value()
    {
        member.clear();
        return true;
    }
    bool null() override { return depth != 1 || top_level_value(); }
    bool boolean(bool) override { return depth != 1 || top_level_value(); }
    bool number_integer(json::number_integer_t) override { return depth != 1 || top_level_value(); }
    bool number_unsigned(json::number_unsigned_t) override { return depth != 1 || top_level_value(); }
    bool number_float(json::number_float_t, json::string_t const&) override { return depth != 1 || top_level_value(); }
    bool binary(json::binary_t&) override { return depth != 1 || top_level_value(); }
    bool string(json::string_t& value) override
    {
        if (depth == 2 && in_update && update_member == "type")
            label.update_type = value;
        if (depth == 2)
            update_member.clear();
        if (depth == 1) {
            if (member == "type")
                label.type = value;
            else if (member == "id")
                label.id = value;
            else if (member == "command")
                label.command = value;
            member.clear();
        }
        return true;
    }
    bool start_object(std::size_t) override
    {
        if (depth == 1)
            in_update = member == "assistantMessageEvent";
        member.clear();
        return ++depth > 0;
    }
    bool key(json::string_t& value) override
    {
        if (depth == 1)
            member = value;
        else if (depth == 2)
            update_member = value;
        return true;
    }
    bool end_object() override
    {
        if (depth == 2)
            in_update = false;
        // The top-level object ended: the line was whole after all, nothing more to read.
        return --depth > 0;
    }
    bool start_array(std::size_t) override
    {
        member.clear();
        // A top-level array carries no members.
        return depth++ > 0;
    }
    bool end_array() override { return --depth > 0; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }
};

} // namespace

SkippedFrameLabel read_skipped_frame_head(std::string_view head)
{
    SkippedHeadReader reader;
    (void)json::sax_parse(head, &reader, json::input_format_t::json, false);
    return std::move(reader.label);
}

RuntimeEventKind classify_runtime_event_type(std::string_view type)
{
    if (type.starts_with("agent_"))
        return RuntimeEventKind::Agent;
    if (type.starts_with("message_"))
        return RuntimeEventKind::Message;
    if (type.starts_with("tool_"))
        return RuntimeEventKind::Tool;
    if (type.starts_with("compaction_"))
        return RuntimeEventKind::Compaction;
    if (starts_with_any(type, {"retry_", "auto_retry_", "summarization_retry_"}))
        return RuntimeEventKind::Retry;
    if (type.starts_with("queue_"))
        return RuntimeEventKind::Queue;
    if (type.starts_with("session_") || type == "thinking_level_changed" || type == "entry_appended")
        return RuntimeEventKind::Session;
    return RuntimeEventKind::Other;
}

Result<RuntimeEventEnvelope> parse_runtime_event_type(json event, std::string event_id, std::string chat_session_id,
                                                      std::string run_id, std::uint64_t sequence,
                                                      std::string emitted_at)
{
    TRY(check_forbidden_secret_fields(event));
    if (!event.is_object() || blank_text_member(event, "type"))
        return std::unexpected(AppError::validation("agent runtime event is missing string type"));
    RuntimeEventEnvelope envelope;
    envelope.event_type = event.at("type").get<std::string>();
    envelope.kind = classify_runtime_event_type(envelope.event_type);
    envelope.event_id = std::move(event_id);
    envelope.chat_session_id = std::move(chat_session_id);
    envelope.run_id = std::move(run_id);
    envelope.emitted_at = std::move(emitted_at);
    envelope.sequence = sequence;
    envelope.payload = std::move(event);
    return envelope;
}

bool is_rpc_reply(json const& frame)
{
    if (!frame.is_object())
        return false;
    auto type = frame.find("type");
    return type != frame.end() && type->is_string() && type->get_ref<std::string const&>() == "response";
}

bool reply_has_id(json const& reply, std::string_view id)
{
    if (!reply.is_object())
        return false;
    auto found = reply.find("id");
    return found != reply.end() && found->is_string() && found->get_ref<std::string const&>() == id;
}

} // namespace tarvex::agent_runtime
