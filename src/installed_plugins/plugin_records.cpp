#include "installed_plugins/plugin_records.hpp"

#include <algorithm>

#include "core/ordered_json.hpp"
#include "core/json_value.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "core/unicode_case.hpp"

namespace tarvex::installed_plugins {

namespace {

template <class T>
using ReadText = TextResult<T>; // the readers' texts, quoted whole by their callers

constexpr std::array<std::string_view, 3> readiness_status_names = {"ready", "needs_action", "blocked"};
constexpr std::array<std::string_view, 4> transport_names = {"stdio", "sse", "streamable_http", "http"};

std::string one_of_text(std::string_view found, std::span<std::string_view const> names)
{
    std::string text = "unknown variant `" + std::string(found) + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "`" : ", `") + std::string(names[i]) + "`";
    return text;
}

// An enumeration travels as its text, or as the one-member object {"text": null}.
template <class E>
ReadText<E> read_enumeration(json const& value, std::span<std::string_view const> names, std::string_view expected)
{
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        text = value.begin().key();
    } else {
        return std::unexpected(invalid_type_text(value, expected));
    }
    auto found = std::find(names.begin(), names.end(), text);
    if (found == names.end())
        return std::unexpected(one_of_text(text, names));
    return static_cast<E>(found - names.begin());
}

template <class T, class F>
auto list_of(F read_one)
{
    return [read_one](json const& value, RecordPointer const& where, JsonDocument const& document) -> ReadText<std::vector<T>> {
        if (!value.is_array())
            return std::unexpected(invalid_type_text(value, "a sequence"));
        std::vector<T> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            auto one = read_one(value[i], where / i, document);
            if (!one)
                return std::unexpected(std::move(one).error());
            out.push_back(std::move(*one));
        }
        return out;
    };
}

template <class V>
ReadText<std::map<std::string, V>> read_map(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "a map"));
    std::map<std::string, V> out;
    for (auto const& [key, member] : value.items()) {
        auto read = read_json<V>(member);
        if (!read)
            return std::unexpected(std::move(read).error());
        out.emplace(key, std::move(*read));
    }
    return out;
}

template <class V>
auto map_member()
{
    return [](json const& value, RecordPointer const&, JsonDocument const&) { return read_map<V>(value); };
}

auto const text = exact_member<std::string>;
auto const flag = exact_member<bool>;
auto const texts = exact_member<std::vector<std::string>>;

ReadText<PluginComponentKind> kind_member(json const& value, RecordPointer const&, JsonDocument const&)
{
    return read_enumeration<PluginComponentKind>(value, plugin_component_kind_names, "a plugin component kind");
}

ReadText<PluginReadinessStatus> status_member(json const& value, RecordPointer const&, JsonDocument const&)
{
    return read_enumeration<PluginReadinessStatus>(value, readiness_status_names, "a readiness status");
}

ReadText<PluginOwnedFile> read_owned_file(json const& value, RecordPointer const& where, JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 3, {.map = {.record = "PluginOwnedFile"}});
    PluginOwnedFile file;
    file.path = reader.required<std::string>("path", text);
    file.sha256 = reader.required<std::string>("sha256", text);
    file.bytes = reader.required<std::uint64_t>("bytes", exact_member<std::uint64_t>);
    return reader.finish(std::move(file));
}

ordered_json texts_json(std::vector<std::string> const& values)
{
    ordered_json out = ordered_json::array();
    for (auto const& value : values)
        out.push_back(value);
    return out;
}

template <class T>
ordered_json records_json(std::vector<T> const& values)
{
    ordered_json out = ordered_json::array();
    for (auto const& value : values)
        out.push_back(to_json(value));
    return out;
}

template <class V>
ordered_json map_json(std::map<std::string, V> const& values)
{
    ordered_json out = ordered_json::object();
    for (auto const& [key, value] : values) // std::map: ascending key bytes, each key once
        append_new_member(out, key, value);
    return out;
}

} // namespace

std::string_view write_plugin_component_kind(PluginComponentKind kind)
{
    return plugin_component_kind_names[static_cast<std::size_t>(kind)];
}

TextResult<PluginComponentKind> read_plugin_component_kind(std::string_view text)
{
    return read_enumeration<PluginComponentKind>(json(std::string(text)), plugin_component_kind_names, "");
}

std::string_view plugin_readiness_status_text(PluginReadinessStatus status)
{
    return readiness_status_names[static_cast<std::size_t>(status)];
}

bool PluginInstallLock::has_component(PluginComponentKind kind) const
{
    return std::any_of(components.begin(), components.end(), [kind](auto const& c) { return c.kind == kind; });
}

bool PluginMarketEntry::has_component(PluginComponentKind kind) const
{
    return std::any_of(components.begin(), components.end(), [kind](auto const& c) { return c.kind == kind; });
}

ordered_json to_json(PluginComponent const& component)
{
    ordered_json out;
    out["kind"] = write_plugin_component_kind(component.kind);
    out["path"] = component.path;
    out["count"] = component.count;
    out["enabled"] = component.enabled;
    return out;
}

ordered_json to_json(PluginSource const& source)
{
    ordered_json out;
    out["marketplace"] = source.marketplace;
    out["repository"] = source.repository;
    out["repositoryUrl"] = source.repository_url;
    out["commit"] = source.commit;
    out["pluginPath"] = source.plugin_path;
    out["official"] = source.official;
    return out;
}

ordered_json write_plugin_readiness(PluginReadiness const& readiness)
{
    ordered_json out;
    out["status"] = plugin_readiness_status_text(readiness.status);
    out["messages"] = texts_json(readiness.messages);
    return out;
}

ordered_json to_json(PluginOwnedFile const& file)
{
    ordered_json out;
    out["path"] = file.path;
    out["sha256"] = file.sha256;
    out["bytes"] = file.bytes;
    return out;
}

ordered_json to_json(PluginInstallLock const& lock)
{
    ordered_json out;
    out["schemaVersion"] = lock.schema_version;
    out["pluginId"] = lock.plugin_id;
    out["name"] = lock.name;
    out["version"] = lock.version;
    out["enabled"] = lock.enabled;
    out["installedAt"] = lock.installed_at;
    out["updatedAt"] = lock.updated_at;
    out["source"] = to_json(lock.source);
    out["installationPolicy"] = lock.installation_policy;
    out["authenticationPolicy"] = lock.authentication_policy;
    out["components"] = records_json(lock.components);
    out["componentStates"] = map_json(lock.component_states);
    out["mcpServerIds"] = map_json(lock.mcp_server_ids);
    out["contentHash"] = lock.content_hash;
    out["files"] = records_json(lock.files);
    return out;
}

ordered_json to_json(PluginMarketEntry const& entry)
{
    ordered_json out;
    out["id"] = entry.id;
    out["name"] = entry.name;
    out["displayName"] = entry.display_name;
    out["version"] = entry.version;
    out["description"] = entry.description;
    out["author"] = entry.author;
    out["license"] = entry.license;
    out["category"] = entry.category;
    out["homepage"] = text_or_null<ordered_json>(entry.homepage);
    out["repository"] = entry.repository;
    out["defaultPrompts"] = texts_json(entry.default_prompts);
    out["logo"] = text_or_null<ordered_json>(entry.logo);
    out["components"] = records_json(entry.components);
    out["skillNames"] = texts_json(entry.skill_names);
    out["mcpNames"] = texts_json(entry.mcp_names);
    out["contentHash"] = entry.content_hash;
    out["source"] = to_json(entry.source);
    out["installationPolicy"] = entry.installation_policy;
    out["authenticationPolicy"] = entry.authentication_policy;
    out["installed"] = entry.installed;
    out["enabled"] = entry.enabled;
    out["updateAvailable"] = entry.update_available;
    out["removedUpstream"] = entry.removed_upstream;
    out["installedVersion"] = text_or_null<ordered_json>(entry.installed_version);
    out["installedCommit"] = text_or_null<ordered_json>(entry.installed_commit);
    out["updateNotes"] = texts_json(entry.update_notes);
    out["readiness"] = write_plugin_readiness(entry.readiness);
    return out;
}

ordered_json serialize_mcp_config_file_server(McpConfigFileServer const& server)
{
    ordered_json out;
    out["command"] = text_or_null<ordered_json>(server.command);
    out["args"] = texts_json(server.args);
    out["env"] = map_json(server.env);
    out["url"] = text_or_null<ordered_json>(server.url);
    out["transport"] = server.transport ? ordered_json(transport_names[static_cast<std::size_t>(*server.transport)])
                                        : ordered_json(nullptr);
    out["headers"] = map_json(server.headers);
    out["autoConnect"] = server.auto_connect ? ordered_json(*server.auto_connect) : ordered_json(nullptr);
    return out;
}

TextResult<PluginComponent> read_plugin_component(json const& value, RecordPointer const& where,
                                                  JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 4, {.map = {.record = "PluginComponent"}});
    PluginComponent component;
    component.kind = reader.required<PluginComponentKind>("kind", kind_member);
    component.path = reader.required<std::string>("path", text);
    component.count = reader.required<std::uint64_t>("count", exact_member<std::uint64_t>);
    component.enabled = reader.defaulted<bool>("enabled", flag, false);
    return reader.finish(std::move(component));
}

TextResult<PluginSource> read_plugin_source(json const& value, RecordPointer const& where,
                                            JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 6, {.map = {.record = "PluginSource"}});
    PluginSource source;
    source.marketplace = reader.required<std::string>("marketplace", text);
    source.repository = reader.required<std::string>("repository", text);
    source.repository_url = reader.required<std::string>("repositoryUrl", text);
    source.commit = reader.required<std::string>("commit", text);
    source.plugin_path = reader.required<std::string>("pluginPath", text);
    source.official = reader.required<bool>("official", flag);
    return reader.finish(std::move(source));
}

TextResult<PluginReadiness> read_plugin_readiness(json const& value, RecordPointer const& where,
                                                  JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 2, {.map = {.record = "PluginReadiness"}});
    PluginReadiness readiness;
    readiness.status = reader.required<PluginReadinessStatus>("status", status_member);
    readiness.messages = reader.required<std::vector<std::string>>("messages", texts);
    return reader.finish(std::move(readiness));
}

TextResult<PluginInstallLock> read_plugin_install_lock_value(json const& value, RecordPointer const& where,
                                                             JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 15,
                            {.map = {.record = "PluginInstallLock"}, .too_long = JsonPositionalReader::TooLong::NamesRecord});
    PluginInstallLock lock;
    lock.schema_version = reader.required<std::uint32_t>("schemaVersion", exact_member<std::uint32_t>);
    lock.plugin_id = reader.required<std::string>("pluginId", text);
    lock.name = reader.required<std::string>("name", text);
    lock.version = reader.required<std::string>("version", text);
    lock.enabled = reader.required<bool>("enabled", flag);
    lock.installed_at = reader.required<std::string>("installedAt", text);
    lock.updated_at = reader.required<std::string>("updatedAt", text);
    lock.source = reader.required<PluginSource>("source", read_plugin_source);
    lock.installation_policy = reader.defaulted<std::string>("installationPolicy", text);
    lock.authentication_policy = reader.defaulted<std::string>("authenticationPolicy", text);
    lock.components = reader.required<std::vector<PluginComponent>>("components", list_of<PluginComponent>(read_plugin_component));
    lock.component_states = reader.defaulted<std::map<std::string, bool>>("componentStates", map_member<bool>());
    lock.mcp_server_ids = reader.defaulted<std::map<std::string, std::string>>("mcpServerIds", map_member<std::string>());
    lock.content_hash = reader.defaulted<std::string>("contentHash", text);
    lock.files = reader.required<std::vector<PluginOwnedFile>>("files", list_of<PluginOwnedFile>(read_owned_file));
    return reader.finish(std::move(lock));
}

TextResult<PluginMarketEntry> read_plugin_market_entry(json const& value, RecordPointer const& where,
                                                       JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, plugin_market_entry_key_count,
                            {.map = {.record = "PluginMarketEntry"}});
    PluginMarketEntry entry;
    entry.id = reader.required<std::string>("id", text);
    entry.name = reader.required<std::string>("name", text);
    entry.display_name = reader.required<std::string>("displayName", text);
    entry.version = reader.required<std::string>("version", text);
    entry.description = reader.required<std::string>("description", text);
    entry.author = reader.required<std::string>("author", text);
    entry.license = reader.required<std::string>("license", text);
    entry.category = reader.required<std::string>("category", text);
    entry.homepage = reader.optional<std::string>("homepage", text);
    entry.repository = reader.required<std::string>("repository", text);
    entry.default_prompts = reader.required<std::vector<std::string>>("defaultPrompts", texts);
    entry.logo = reader.optional<std::string>("logo", text);
    entry.components = reader.required<std::vector<PluginComponent>>("components", list_of<PluginComponent>(read_plugin_component));
    entry.skill_names = reader.defaulted<std::vector<std::string>>("skillNames", texts);
    entry.mcp_names = reader.defaulted<std::vector<std::string>>("mcpNames", texts);
    entry.content_hash = reader.defaulted<std::string>("contentHash", text);
    entry.source = reader.required<PluginSource>("source", read_plugin_source);
    entry.installation_policy = reader.required<std::string>("installationPolicy", text);
    entry.authentication_policy = reader.required<std::string>("authenticationPolicy", text);
    entry.installed = reader.required<bool>("installed", flag);
    entry.enabled = reader.required<bool>("enabled", flag);
    entry.update_available = reader.required<bool>("updateAvailable", flag);
    entry.removed_upstream = reader.required<bool>("removedUpstream", flag);
    entry.installed_version = reader.optional<std::string>("installedVersion", text);
    entry.installed_commit = reader.optional<std::string>("installedCommit", text);
    entry.update_notes = reader.defaulted<std::vector<std::string>>("updateNotes", texts);
    entry.readiness = reader.required<PluginReadiness>("readiness", read_plugin_readiness);
    return reader.finish(std::move(entry));
}

TextResult<PluginInstallRequest> read_plugin_install_request(json const& value)
{
    JsonStructReader reader(value, 2, {.map = {.record = "PluginInstallRequest"}});
    PluginInstallRequest request;
    request.plugin_id = reader.required<std::string>("pluginId", text);
    request.acknowledge_risks = reader.defaulted<bool>("acknowledgeRisks", flag, false);
    return reader.finish(std::move(request));
}

TextResult<PluginPreflightRequest> read_plugin_preflight_request(json const& value)
{
    JsonStructReader reader(value, 1, {.map = {.record = "PluginPreflightRequest"}});
    PluginPreflightRequest request;
    request.plugin_id = reader.required<std::string>("pluginId", text);
    return reader.finish(std::move(request));
}

TextResult<PluginComponentStateRequest> read_plugin_component_state_request(json const& value)
{
    JsonStructReader reader(value, 4, {.map = {.record = "PluginComponentStateRequest"}});
    PluginComponentStateRequest request;
    request.plugin_id = reader.required<std::string>("pluginId", text);
    request.kind = reader.required<PluginComponentKind>("kind", kind_member);
    request.path = reader.required<std::string>("path", text);
    request.enabled = reader.required<bool>("enabled", flag);
    return reader.finish(std::move(request));
}

TextResult<PluginInstallLock> parse_plugin_install_lock(std::string_view text_in)
{
    auto document = parse_json_document(text_in);
    if (!document)
        return std::unexpected(document.error().message);
    return read_plugin_install_lock_value(document->root, RecordPointer(), *document);
}

std::string component_state_key(PluginComponentKind kind, std::string_view path)
{
    auto name = std::string(write_plugin_component_kind(kind));
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return unicode_lowercase(name + ":" + std::string(path));
}

bool component_enabled(PluginInstallLock const& lock, PluginComponent const& component)
{
    if (!lock.enabled)
        return false;
    auto found = lock.component_states.find(component_state_key(component.kind, component.path));
    return found == lock.component_states.end() || found->second;
}

std::string utc_now_rfc3339() { return rfc3339_utc_now(UtcDesignator::ZeroOffset); }

} // namespace tarvex::installed_plugins
