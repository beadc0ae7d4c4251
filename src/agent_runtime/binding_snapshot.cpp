/*
 * Computes the resource snapshot of a binding: the folders and tool sources the runtime gets, with
 * one SHA-256 fed along the way. stage_resource_snapshot drives it all, from the manifest and
 * package generation through plugins and skills to tool nodes, and finishes the hash before naming
 * the snapshot. The order of the feeds is part of the result, so moving one changes the hash even
 * when the inputs are the same. A failing step returns its error and no partial snapshot.
 */
#include "agent_runtime/binding_snapshot.hpp"

#include "agent_runtime/binding_prerequisites.hpp"
#include "agent_runtime/binding_skills.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "installed_plugins/agent_plugin_snapshot.hpp"
#include "installed_plugins/plugin_locks.hpp"
#include "skills/skill_dirs.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace tarvex::agent_runtime {
namespace fs = std::filesystem;
namespace {

// The length is given because a string_view made from the literal alone would stop at the zero
// byte and be empty.
constexpr std::string_view zero{"\0", 1};

// Closes both parts with a zero byte, so the entry that follows cannot run into the text.
void feed_labelled(Sha256Stream& hash, std::string_view label, std::string_view text)
{
    hash.update(label);
    hash.update(zero);
    hash.update(text);
    hash.update(zero);
}

// nlohmann's compact writer escapes exactly as the stream needs: quote, backslash, the five
// short controls, other controls as lower-case \u00xx, everything else unchanged.
std::string json_text(nlohmann::json const& value)
{
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw in the middle of the hash.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Written by hand so the keys keep this order. Prompts "a" and "b" without recent prompts give
// [{"prompt":"a"},{"prompt":"b"}], and an empty list gives [].
std::string examples_json(std::vector<tools::ToolDirectIntentExampleV1> const& examples)
{
    std::string out = "[";
    for (std::size_t i = 0; i < examples.size(); ++i) {
        if (i > 0)
            out += ',';
        out += "{\"prompt\":" + json_text(examples[i].prompt);
        if (!examples[i].recent_user_prompts.empty())
            out += ",\"recentUserPrompts\":" + json_text(examples[i].recent_user_prompts);
        out += '}';
    }
    return out + "]";
}

std::string availability_json(tools::CapabilityAvailabilityV1 const& availability)
{
    std::string out = "{\"status\":" + json_text(std::string(tools::capability_availability_text(availability.kind)));
    // The reason is hashed only when the tool is not available, so a reason left on an available
    // one does not change the snapshot.
    if (availability.kind != tools::CapabilityAvailabilityKind::Available)
        out += ",\"reason\":" + json_text(availability.reason);
    return out + "}";
}

Result<std::string> read_whole_file(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected(AppError::io_from_errno(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // An empty file sets the fail bit on buffer, not the bad bit on in, so it comes back as an
    // empty string rather than an error.
    if (in.bad())
        return std::unexpected(AppError::io_from_errno(errno));
    return buffer.str();
}

// Keeps the first of equal paths and the order of the rest: a, b, a becomes a, b.
void remove_repeated_paths(std::vector<fs::path>& paths)
{
    std::set<fs::path> seen; // compared component by component
    std::vector<fs::path> kept;
    for (auto& path : paths)
        if (seen.insert(path).second)
            kept.push_back(std::move(path));
    paths = std::move(kept);
}

} // namespace

std::string snapshot_id_of(std::string const& snapshot_sha256) { return "snapshot:" + snapshot_sha256.substr(0, 12); }

Result<PreferredPlugins> classify_preferred_plugin_ids(std::vector<std::string> const& ids)
{
    PreferredPlugins out;
    for (auto const& id : ids) {
        // Only the first colon splits, so "mcp:a:b" has the namespace "mcp" and the value "a:b".
        auto colon = id.find(':');
        if (colon == std::string::npos)
            return std::unexpected(
                AppError::invalid_input("Agent plugin ids must use bundle:, mcp:, or skill: namespaces"));
        auto space = std::string_view(id).substr(0, colon);
        auto value = id.substr(colon + 1);
        // Trimming serves only this test; a value with other text keeps its outer spaces when it
        // is stored.
        if (trim_unicode_whitespace(value).empty())
            return std::unexpected(AppError::invalid_input("Agent plugin id is empty"));
        // The prefix is put back because these values join the preferred tool sources, while skill
        // and bundle values are stored bare.
        if (space == "mcp")
            out.mcp_tool_sources.insert("mcp:" + value);
        else if (space == "skill")
            out.skill_selections.push_back(std::move(value));
        else if (space == "bundle")
            out.bundle_ids.push_back(std::move(value));
        else
            return std::unexpected(AppError::invalid_input("unsupported Agent plugin namespace"));
    }
    return out;
}

void hash_tool_capability(Sha256Stream& hash, tools::ExecutableToolNodeV1 const& node)
{
    hash.update("tool-capability");
    hash.update(zero);
    for (auto const* text : {&node.capability_id, &node.capability_version, &node.schema_hash}) {
        hash.update(*text);
        hash.update(zero);
    }
    // A missing snippet is written as null and an empty one as "", so the two hash differently.
    // JSON also escapes control characters, so no zero byte inside the text can pass for a
    // separator.
    hash.update(node.prompt_snippet ? json_text(*node.prompt_snippet) : std::string("null"));
    hash.update(zero);
    hash.update(json_text(node.prompt_guidelines));
    hash.update(zero);
    hash.update(examples_json(node.direct_intent_examples));
    hash.update(zero);
    hash.update(availability_json(node.availability));
}

Result<ResourceSnapshot> stage_resource_snapshot(SnapshotSources const& sources,
                                                 std::vector<std::string> const& preferred_plugin_ids)
{
    if (!sources.app_data_dir)
        return std::unexpected(AppError::config("plugin data directory is unavailable"));
    auto const& app_data_dir = *sources.app_data_dir;
    auto resource_dir = TRY(resolve_agent_runtime_resource_dir(sources.resource_dir));
    auto manifest = TRY(read_whole_file(resource_dir / "runtime-manifest.json"));

    Sha256Stream hash;
    hash.update("tarvex-agent-resource-snapshot-v1");
    hash.update(zero);
    hash.update(manifest);
    hash.update("pi-package-generation");
    hash.update(zero);
    // A fixed byte order and width make the number hash alike on any machine. A raised generation
    // gives a new hash even when the manifest is unchanged.
    hash.update_u64_le(sources.package_generation);

    auto preferred = TRY(classify_preferred_plugin_ids(preferred_plugin_ids));

    auto auto_ids = select_auto_snapshot_plugins(installed_plugins::list_installed_plugin_locks(app_data_dir));
    auto automatic = installed_plugins::build_agent_plugin_snapshot(app_data_dir, auto_ids);
    if (!automatic)
        return std::unexpected(AppError::runtime_integrity(automatic.error().message()));
    std::set<std::string> automatic_ids;
    for (auto const& entry : automatic->plugins)
        automatic_ids.insert(entry.plugin_id);
    // A preferred bundle counts only when the automatic snapshot holds it; another id is dropped
    // without an error, though it is still hashed below.
    std::vector<std::string> kept_bundles;
    for (auto const& id : preferred.bundle_ids)
        if (automatic_ids.contains(id))
            kept_bundles.push_back(id);
    // This second snapshot serves only for its tool sources; folders and digest come from the
    // automatic one.
    auto selected = installed_plugins::build_agent_plugin_snapshot(app_data_dir, kept_bundles);
    if (!selected)
        return std::unexpected(AppError::runtime_integrity(selected.error().message()));

    ResourceSnapshot snapshot;
    // The ids are hashed as given and in the given order, including those that match no bundle or
    // skill.
    for (auto const& id : preferred_plugin_ids)
        feed_labelled(hash, "preferred-plugin", id);

    // The folders the user's listing searches, in its order, the plugins' skills read from their
    // projection (a selected bundle is among the automatic ones): the run is handed the one copy
    // of each name the listing shows, never a second copy of a name for the runtime to choose.
    auto plugin_skill_dirs = automatic->skill_paths;
    // unique drops only equal neighbours, so the sort must come first.
    std::sort(plugin_skill_dirs.begin(), plugin_skill_dirs.end());
    plugin_skill_dirs.erase(std::unique(plugin_skill_dirs.begin(), plugin_skill_dirs.end()), plugin_skill_dirs.end());
    auto roots = skills::skills_root_dirs(sources.resource_dir, sources.home_dir, app_data_dir, std::move(plugin_skill_dirs));
    if (sources.profile_skills_dir)
        roots.push_back(*sources.profile_skills_dir);
    auto installed = skills::discover_installed_skills(roots);
    auto office = skills::office_skill_dirs_in(skills::office_skills_resource_dir(sources.resource_dir));
    if (office) {
        // An office skill whose name a later folder's copy takes is not the run's.
        std::erase_if(*office, [&installed](fs::path const& folder) {
            // equivalent compares the folders themselves, not their spelling, so a path through a
            // link still matches. On an error it yields false, which counts as no match.
            return std::ranges::none_of(installed, [&folder](skills::DiscoveredSkill const& skill) {
                std::error_code error;
                return fs::equivalent(skill.path, folder, error);
            });
        });
    }
    TRY(stage_skill_directories(hash, snapshot.skill_dirs, office, preferred.skill_selections, installed));
    // A skill both selected and installed was added twice. The first place stays, and offering
    // then treats each path once.
    remove_repeated_paths(snapshot.skill_dirs);
    // Offering feeds nothing to the hash: the digests above describe the skills' own folders, not
    // the copies that may replace them.
    TRY(offer_skill_directories(snapshot.skill_dirs, installed, offered_skills_dir(app_data_dir)));

    snapshot.preferred_tool_sources = std::move(preferred.mcp_tool_sources);
    snapshot.preferred_tool_sources.insert(selected->mcp_sources.begin(), selected->mcp_sources.end());
    snapshot.preferred_tool_sources.insert("mcp_install");
    // Hashed only after all three kinds of source are in, so the hash covers the whole set.
    for (auto const& source : snapshot.preferred_tool_sources)
        feed_labelled(hash, "preferred-tool-source", source);

    auto nodes = TRY(sources.list_tool_nodes());
    for (auto const& node : nodes)
        hash_tool_capability(hash, node);
    hash.update(automatic->digest);

    // finish_hex ends the stream, so every feed has to stand above this line; the id below is cut
    // from this value.
    snapshot.snapshot_sha256 = hash.finish_hex();
    snapshot.snapshot_id = snapshot_id_of(snapshot.snapshot_sha256);
    snapshot.extension_dirs = automatic->extension_paths;
    snapshot.prompt_dirs = automatic->prompt_paths;
    snapshot.theme_dirs = automatic->theme_paths;
    return snapshot;
}

} // namespace tarvex::agent_runtime
