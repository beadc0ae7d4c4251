#include "skills/procedural/skill_metadata.hpp"

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "skills/procedural/skill_files.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view skill_origin_text(SkillOrigin origin)
{
    switch (origin) {
    case SkillOrigin::Official:
        return "official";
    case SkillOrigin::UserCreated:
        return "user_created";
    case SkillOrigin::AgentCreated:
        return "agent_created";
    case SkillOrigin::ExternalInstalled:
        return "external_installed";
    }
    return "user_created";
}

std::optional<SkillOrigin> parse_skill_origin(std::string_view text)
{
    for (auto origin : {SkillOrigin::Official, SkillOrigin::UserCreated, SkillOrigin::AgentCreated,
                        SkillOrigin::ExternalInstalled})
        if (skill_origin_text(origin) == text)
            return origin;
    return std::nullopt;
}

std::string skill_tree_revision(SkillFileTree const& tree)
{
    Sha256Stream hash;
    for (auto const& [key, text] : tree) {
        hash.update(key);
        hash.update(std::string_view("\0", 1));
        hash.update(text);
        hash.update(std::string_view("\xFF", 1));
    }
    return hash.finish_hex();
}

std::string skill_metadata_text(SkillMetadata const& metadata)
{
    nlohmann::ordered_json record;
    record["origin"] = skill_origin_text(metadata.origin);
    record["revision"] = metadata.revision;
    record["createdAtMs"] = metadata.created_at_ms;
    record["updatedAtMs"] = metadata.updated_at_ms;
    return record.dump(2);
}

std::optional<SkillMetadata> parse_skill_metadata(std::string_view bytes)
{
    auto parsed = parse_json_document(bytes);
    if (!parsed)
        return std::nullopt;
    // A member reader in the record reader's form; any failure makes the metadata unreadable.
    auto read_origin = [](json const& value, auto&&...) -> TextResult<SkillOrigin> {
        if (!value.is_string())
            return std::unexpected(invalid_type_text(value, "a string"));
        if (auto origin = parse_skill_origin(value.get_ref<std::string const&>()))
            return *origin;
        return std::unexpected(std::string("unknown variant"));
    };
    JsonStructReader reader(parsed->root, json::json_pointer(), *parsed, 4, {.map = {.record = "SkillMetadata"}});
    SkillMetadata metadata;
    metadata.origin = reader.required<SkillOrigin>("origin", read_origin);
    metadata.revision = reader.required<std::string>("revision", exact_member<std::string>);
    metadata.created_at_ms = reader.required<std::int64_t>("createdAtMs", exact_member<std::int64_t>);
    metadata.updated_at_ms = reader.required<std::int64_t>("updatedAtMs", exact_member<std::int64_t>);
    auto read = reader.finish(std::move(metadata));
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

SkillMetadata read_skill_metadata(fs::path const& folder, SkillFileTree const& tree)
{
    SkillMetadata fallback{SkillOrigin::UserCreated, skill_tree_revision(tree), 0, 0};
    auto bytes = read_regular_file(folder / skill_metadata_file_name, max_skill_file_bytes);
    if (!bytes)
        return fallback;
    auto stored = parse_skill_metadata(*bytes);
    return stored ? *stored : fallback;
}

Result<void> write_skill_metadata(fs::path const& folder, SkillOrigin origin, SkillClock clock)
{
    auto tree = load_skill_tree(folder);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    auto const existing = read_skill_metadata(folder, *tree);
    auto const now = clock();
    SkillMetadata record{origin, skill_tree_revision(*tree), existing.created_at_ms > 0 ? existing.created_at_ms : now,
                         now};
    return atomic_replace_skill_file(folder, folder / skill_metadata_file_name, skill_metadata_text(record));
}

} // namespace tarvex::skills
