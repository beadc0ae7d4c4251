#include "agent_runtime/session_requests.hpp"

#include "agent_runtime/binding_records.hpp"

#include <array>

namespace tarvex {
namespace {

using namespace agent_runtime;

// Reads the keyed or the positional form of one record; `fields` reads the fields in declared
// order, one call each for both forms. The text is JsonRead's, as its callers give it.
template <class Record, std::size_t N, class Fields>
TextResult<Record> read_request(json const& value, std::string_view record, std::array<std::string_view, N> const& keys,
                                Fields fields)
{
    JsonStructReader reader(value, N, {.map = agent_request_rules(record, keys)});
    Record out;
    fields(reader, out);
    return reader.finish(std::move(out));
}

template <class T>
T required_field(JsonStructReader& reader, std::string_view key)
{
    return reader.required<T>(key, json_member_reader<T>());
}
template <class T>
std::optional<T> optional_field(JsonStructReader& reader, std::string_view key)
{
    return reader.optional<T>(key, json_member_reader<T>());
}

constexpr std::array<std::string_view, 2> entry_keys{"sessionId", "entryId"};
constexpr std::array<std::string_view, 2> name_keys{"sessionId", "name"};
constexpr std::array<std::string_view, 2> switch_keys{"sessionId", "targetSessionId"};
constexpr std::array<std::string_view, 2> compaction_keys{"sessionId", "instructions"};
constexpr std::array<std::string_view, 2> auto_retry_keys{"sessionId", "enabled"};
constexpr std::array<std::string_view, 2> thinking_keys{"sessionId", "level"};
constexpr std::array<std::string_view, 2> queue_keys{"executionId", "message"};
// Both spellings of the provider are known; the positional form has three places.
constexpr std::array<std::string_view, 4> install_keys{"source", "scope", "trustConfirmed", "sessionId"};
constexpr std::array<std::string_view, 2> mutation_keys{"packageId", "sessionId"};
constexpr std::array<std::string_view, 3> package_state_keys{"packageId", "sessionId", "enabled"};

// A package scope travels as its word, or as the one-key map of the JSON reader's enumerations.
// A member reader: the request's reader quotes its text under the member's name.
TextResult<std::string> read_package_scope(json const& value)
{
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return std::unexpected(invalid_type_text(value, "string or map"));
    }
    if (name != "user" && name != "project")
        return std::unexpected("unknown variant `" + name + "`, expected `user` or `project`");
    return name;
}

std::string scope_field(JsonStructReader& reader, std::string_view key)
{
    return reader.required<std::string>(key, [](json const& value, auto const&, auto const&) {
        return read_package_scope(value);
    });
}

constexpr std::array<std::string_view, 4> model_keys{"sessionId", "provider", "providerId", "modelId"};

} // namespace

TextResult<AgentSessionEntryRequest> JsonRead<AgentSessionEntryRequest>::read(json const& value)
{
    return read_request<AgentSessionEntryRequest>(value, "AgentSessionEntryRequest", entry_keys,
                                                  [](auto& reader, AgentSessionEntryRequest& out) {
                                                      out.session_id = required_field<std::string>(reader, "sessionId");
                                                      out.entry_id = required_field<std::string>(reader, "entryId");
                                                  });
}

TextResult<AgentSessionCloneRequest> JsonRead<AgentSessionCloneRequest>::read(json const& value)
{
    return read_request<AgentSessionCloneRequest>(value, "AgentSessionCloneRequest", entry_keys,
                                                  [](auto& reader, AgentSessionCloneRequest& out) {
                                                      out.session_id = required_field<std::string>(reader, "sessionId");
                                                      out.entry_id = optional_field<std::string>(reader, "entryId");
                                                  });
}

TextResult<AgentSessionNameRequest> JsonRead<AgentSessionNameRequest>::read(json const& value)
{
    return read_request<AgentSessionNameRequest>(value, "AgentSessionNameRequest", name_keys,
                                                 [](auto& reader, AgentSessionNameRequest& out) {
                                                     out.session_id = required_field<std::string>(reader, "sessionId");
                                                     out.name = required_field<std::string>(reader, "name");
                                                 });
}

TextResult<AgentSessionSwitchRequest> JsonRead<AgentSessionSwitchRequest>::read(json const& value)
{
    return read_request<AgentSessionSwitchRequest>(
        value, "AgentSessionSwitchRequest", switch_keys, [](auto& reader, AgentSessionSwitchRequest& out) {
            out.session_id = required_field<std::string>(reader, "sessionId");
            out.target_session_id = required_field<std::string>(reader, "targetSessionId");
        });
}

TextResult<AgentCompactionRequest> JsonRead<AgentCompactionRequest>::read(json const& value)
{
    return read_request<AgentCompactionRequest>(value, "AgentCompactionRequest", compaction_keys,
                                                [](auto& reader, AgentCompactionRequest& out) {
                                                    out.session_id = required_field<std::string>(reader, "sessionId");
                                                    out.instructions = optional_field<std::string>(reader, "instructions");
                                                });
}

TextResult<AgentAutoRetryRequest> JsonRead<AgentAutoRetryRequest>::read(json const& value)
{
    return read_request<AgentAutoRetryRequest>(value, "AgentAutoRetryRequest", auto_retry_keys,
                                               [](auto& reader, AgentAutoRetryRequest& out) {
                                                   out.session_id = required_field<std::string>(reader, "sessionId");
                                                   out.enabled = required_field<bool>(reader, "enabled");
                                               });
}

TextResult<AgentModelRequest> JsonRead<AgentModelRequest>::read(json const& value)
{
    // The positional form has three places; the keyed one either spelling of the provider.
    JsonStructReader reader(value, 3, {.map = agent_request_rules("AgentModelRequest", model_keys)});
    AgentModelRequest out;
    out.session_id = required_field<std::string>(reader, "sessionId");
    bool const short_key = value.is_object() && value.contains("provider");
    bool const long_key = value.is_object() && value.contains("providerId");
    if (short_key && long_key)
        reader.fail("duplicate field `provider`");
    out.provider = required_field<std::string>(reader, long_key && !short_key ? "providerId" : "provider");
    out.model_id = required_field<std::string>(reader, "modelId");
    return reader.finish(std::move(out));
}

TextResult<AgentThinkingLevelRequest> JsonRead<AgentThinkingLevelRequest>::read(json const& value)
{
    return read_request<AgentThinkingLevelRequest>(value, "AgentThinkingLevelRequest", thinking_keys,
                                                   [](auto& reader, AgentThinkingLevelRequest& out) {
                                                       out.session_id = required_field<std::string>(reader, "sessionId");
                                                       out.level = required_field<std::string>(reader, "level");
                                                   });
}

TextResult<AgentQueueMessageRequest> JsonRead<AgentQueueMessageRequest>::read(json const& value)
{
    return read_request<AgentQueueMessageRequest>(value, "AgentQueueMessageRequest", queue_keys,
                                                  [](auto& reader, AgentQueueMessageRequest& out) {
                                                      out.execution_id = required_field<std::string>(reader, "executionId");
                                                      out.message = required_field<std::string>(reader, "message");
                                                  });
}

} // namespace tarvex

namespace tarvex {

TextResult<agent_runtime::AgentPackageInstallRequest>
JsonRead<agent_runtime::AgentPackageInstallRequest>::read(json const& value)
{
    using agent_runtime::AgentPackageInstallRequest;
    return read_request<AgentPackageInstallRequest>(
        value, "AgentPackageInstallRequest", install_keys, [](auto& reader, AgentPackageInstallRequest& out) {
            out.source = required_field<std::string>(reader, "source");
            out.scope = scope_field(reader, "scope");
            out.trust_confirmed = required_field<bool>(reader, "trustConfirmed");
            out.session_id = optional_field<std::string>(reader, "sessionId");
        });
}

TextResult<agent_runtime::AgentPackageMutationRequest>
JsonRead<agent_runtime::AgentPackageMutationRequest>::read(json const& value)
{
    using agent_runtime::AgentPackageMutationRequest;
    return read_request<AgentPackageMutationRequest>(
        value, "AgentPackageMutationRequest", mutation_keys, [](auto& reader, AgentPackageMutationRequest& out) {
            out.package_id = required_field<std::string>(reader, "packageId");
            out.session_id = optional_field<std::string>(reader, "sessionId");
        });
}

TextResult<agent_runtime::AgentPackageStateRequest>
JsonRead<agent_runtime::AgentPackageStateRequest>::read(json const& value)
{
    using agent_runtime::AgentPackageStateRequest;
    return read_request<AgentPackageStateRequest>(
        value, "AgentPackageStateRequest", package_state_keys, [](auto& reader, AgentPackageStateRequest& out) {
            out.package_id = required_field<std::string>(reader, "packageId");
            out.session_id = optional_field<std::string>(reader, "sessionId");
            out.enabled = required_field<bool>(reader, "enabled");
        });
}

} // namespace tarvex
