#include "agent_control/frames.hpp"

#include <limits>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"

namespace tarvex::agent_control {

namespace {

constexpr std::string_view envelope_keys[] = {"id", "protocolVersion", "capabilityToken", "method", "params"};

std::optional<std::uint32_t> read_version(json const& value)
{
    // Fractions and exponents read as floating point; negatives are refused.
    if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
        return std::nullopt;
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::optional<ControlRequest> from_values(json const& id, json const& version, json const& token,
                                          json const& method, json const* params)
{
    if (!id.is_string() || !token.is_string() || !method.is_string())
        return std::nullopt;
    auto protocol = read_version(version);
    if (!protocol)
        return std::nullopt;
    ControlRequest request;
    request.id = id.get<std::string>();
    request.protocol_version = *protocol;
    request.capability_token = token.get<std::string>();
    request.method = method.get<std::string>();
    request.params = params ? *params : json(nullptr);
    return request;
}

} // namespace

std::optional<ControlRequest> read_control_request(std::string_view frame)
{
    if (!is_valid_utf8(frame))
        return std::nullopt;
    auto parsed = parse_json_document(frame);
    if (!parsed)
        return std::nullopt;
    auto const& root = parsed->root;
    if (root.is_array()) {
        if (root.size() != 4 && root.size() != 5)
            return std::nullopt;
        return from_values(root[0], root[1], root[2], root[3], root.size() == 5 ? &root[4] : nullptr);
    }
    if (!root.is_object())
        return std::nullopt;
    if (root.size() != parsed->root_keys.size())
        return std::nullopt; // a key given twice
    for (auto const& [key, value] : root.items()) {
        bool known = false;
        for (auto name : envelope_keys)
            known = known || key == name;
        if (!known)
            return std::nullopt;
    }
    for (std::size_t i = 0; i < 4; ++i)
        if (!root.contains(std::string(envelope_keys[i])))
            return std::nullopt;
    auto params = root.find("params");
    return from_values(root.at("id"), root.at("protocolVersion"), root.at("capabilityToken"), root.at("method"),
                       params == root.end() ? nullptr : &*params);
}

std::string serialize_control_reply(ControlReply const& reply)
{
    // Written member by member: the declared key order, without copying the result into an
    // ordered value first. A tool's result may hold stored text that is not UTF-8: it costs its
    // own bytes, never the reply.
    auto text = [](json const& value) { return write_json_text(value); };
    std::string out = "{\"id\":" + text(reply.id);
    out += reply.ok ? ",\"ok\":true" : ",\"ok\":false";
    if (reply.result_text) {
        // Room for the rest and the line feed the server adds: one copy of the written result.
        out.reserve(out.size() + reply.result_text->size() + 64);
        out += ",\"result\":";
        out += *reply.result_text;
    } else if (reply.result) {
        out += ",\"result\":" + text(*reply.result);
    }
    if (reply.error)
        out += ",\"error\":" + text(*reply.error);
    out += '}';
    return out;
}

ControlReply invalid_frame_reply() { return ControlReply{"", false, std::nullopt, std::string("invalid_request")}; }

bool truncate_reply_strings(json& value, std::uint64_t& budget)
{
    if (value.is_object() || value.is_array()) {
        bool cut = false;
        for (auto& member : value)
            cut = truncate_reply_strings(member, budget) || cut;
        return cut;
    }
    if (!value.is_string())
        return false;
    auto& text = value.get_ref<std::string&>();
    if (text.empty())
        return false;
    if (budget >= text.size()) {
        budget -= text.size();
        return false;
    }
    if (budget < 16) {
        text = std::string(truncation_marker);
    } else {
        // Whole characters that begin before byte `budget`.
        std::size_t keep = 0;
        while (keep < budget && keep < text.size())
            keep += utf8_sequence_length(text, keep);
        keep = std::min(keep, text.size());
        text.resize(keep);
        text += truncation_marker;
    }
    budget = 0;
    return true;
}

std::optional<std::string> write_control_reply(ControlReply const& reply, std::uint64_t limit)
{
    ControlReply copy = reply;
    if (copy.result_text) {
        // Cutting works on the value; the written form is our own compact JSON.
        copy.result = json::parse(*copy.result_text, nullptr, false);
        copy.result_text.reset();
    }
    if (copy.result) {
        std::uint64_t budget = limit / 2;
        if (truncate_reply_strings(*copy.result, budget)) {
            auto& result = *copy.result;
            if (result.is_object()) {
                auto details = result.find("details");
                if (details == result.end())
                    result["truncated"] = true;
                else if (details->is_object())
                    (*details)["truncated"] = true;
            } else {
                result = json{{"truncated", true}, {"value", std::move(result)}};
            }
        }
    }
    try {
        auto text = serialize_control_reply(copy);
        if (text.size() <= limit)
            return text;
    } catch (json::exception const&) {
        return std::nullopt;
    }
    ControlReply fallback{reply.id, false, json{{"truncated", true}},
                          std::string("control response exceeded the frame budget")};
    try {
        auto text = serialize_control_reply(fallback);
        if (text.size() <= limit)
            return text;
    } catch (json::exception const&) {
    }
    return std::nullopt;
}

} // namespace tarvex::agent_control
