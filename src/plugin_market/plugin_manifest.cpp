#include "plugin_market/plugin_manifest.hpp"

#include <algorithm>

#include "installed_plugins/plugin_paths.hpp"

namespace tarvex::plugin_market {

using namespace installed_plugins;

namespace {

template <class T>
using ReadText = TextResult<T>; // the JSON reader's texts, quoted whole by the market

auto const text = exact_member<std::string>;

JsonRecordRules rules(std::string_view record)
{
    return {.record = record, .order = JsonRecordRules::Order::TypeErrorsBeforeMissing, .member_text = &member_reason_only};
}

ReadText<json> any_value(json const& value, json::json_pointer const&, JsonDocument const&) { return value; }

ReadText<StringOrStrings> string_or_strings(json const& value, json::json_pointer const&, JsonDocument const&)
{
    if (value.is_string())
        return StringOrStrings(value.get<std::string>());
    if (value.is_array() && std::all_of(value.begin(), value.end(), [](json const& item) { return item.is_string(); }))
        return StringOrStrings(value.get<std::vector<std::string>>());
    if (value.is_null())
        return StringOrStrings();
    return std::unexpected(std::string("data did not match any variant of untagged enum StringOrStrings"));
}

ReadText<ManifestAuthor> read_author(json const& value, json::json_pointer const&, JsonDocument const&)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct ManifestAuthor"));
    JsonRecordReader reader(value, rules("ManifestAuthor"));
    ManifestAuthor author;
    author.name = reader.required<std::string>("name", text);
    return reader.finish(std::move(author));
}

ReadText<ManifestInterface> read_interface(json const& value, json::json_pointer const&, JsonDocument const&)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct ManifestInterface"));
    JsonRecordReader reader(value, rules("ManifestInterface"));
    ManifestInterface out;
    out.display_name = reader.required<std::string>("displayName", text);
    out.short_description = reader.required<std::string>("shortDescription", text);
    out.category = reader.required<std::string>("category", text);
    out.default_prompt = reader.optional<StringOrStrings>("defaultPrompt", string_or_strings).value_or(StringOrStrings());
    out.logo = reader.optional<std::string>("logo", text);
    return reader.finish(std::move(out));
}

std::string trim_trailing_slashes(std::string_view path)
{
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return std::string(path);
}

std::uint64_t count_under(RepositoryFiles const& files, std::string const& prefix)
{
    std::uint64_t count = 0;
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it)
        ++count;
    return count;
}

} // namespace

TextResult<PluginManifest> read_plugin_manifest(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct PluginManifest"));
    JsonRecordReader reader(value, rules("PluginManifest"));
    PluginManifest manifest;
    manifest.name = reader.required<std::string>("name", text);
    manifest.version = reader.required<std::string>("version", text);
    manifest.description = reader.required<std::string>("description", text);
    manifest.author = reader.required<ManifestAuthor>("author", read_author);
    manifest.homepage = reader.optional<std::string>("homepage", text);
    manifest.repository = reader.optional<std::string>("repository", text);
    manifest.license = reader.optional<std::string>("license", text);
    manifest.skills = reader.optional<std::string>("skills", text);
    manifest.hooks = reader.optional<json>("hooks", any_value);
    manifest.mcp_servers = reader.optional<json>("mcpServers", any_value);
    manifest.apps = reader.optional<std::string>("apps", text);
    manifest.interface = reader.required<ManifestInterface>("interface", read_interface);
    return reader.finish(std::move(manifest));
}

std::vector<PluginComponent> discover_plugin_components(RepositoryFiles const& files, std::string_view plugin_path,
                                                        PluginManifest const& manifest)
{
    auto const folder = trim_trailing_slashes(plugin_path);
    using enum PluginComponentKind;
    std::pair<PluginComponentKind, std::string> const candidates[] = {
        {Skill, manifest.skills.value_or("./skills/")},
        {Extension, "./extensions/"},
        {Prompt, "./prompts/"},
        {Theme, "./themes/"},
        {App, manifest.apps.value_or("./.app.json")},
        {Agent, "./agents/"},
        {Command, "./commands/"},
        {Hook, "./hooks.json"},
        {Script, "./scripts/"},
        {Asset, "./assets/"},
    };
    std::vector<PluginComponent> found;
    for (auto const& [kind, path] : candidates) {
        auto normalized = normalize_plugin_relative_path(path);
        if (!normalized)
            continue;
        std::replace(normalized->begin(), normalized->end(), '\\', '/');
        auto joined = folder + "/" + *normalized;
        std::uint64_t count = files.contains(joined) ? 1 : count_under(files, trim_trailing_slashes(joined) + "/");
        if (count > 0)
            found.push_back({kind, path, count, false});
    }
    if (manifest.mcp_servers || files.contains(folder + "/.mcp.json"))
        found.push_back({Mcp, "./.mcp.json", 1, false});
    bool const hook_found = std::any_of(found.begin(), found.end(), [](auto const& c) { return c.kind == Hook; });
    if (manifest.hooks && !hook_found)
        found.push_back({Hook, "./hooks.json", 1, false});
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.kind < b.kind; });
    return found;
}

} // namespace tarvex::plugin_market
