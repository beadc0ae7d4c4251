#include "skills/procedural/skill_proposal.hpp"

#include <algorithm>
#include <ranges>
#include <system_error>

#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;
using nlohmann::json;
using Pointer = json::json_pointer;

namespace {

inline constexpr std::size_t max_idempotency_key_chars = 160;
inline constexpr std::string_view default_skill_body = "## Instructions\n- Follow this workflow safely.";

// A member reader: its text goes into the request's failure text.
TextResult<SkillCandidateOperation> operation_member(json const& value, Pointer const&,
                                                     JsonDocument const&)
{
    return deserialize_skill_candidate_operation(value);
}

// A line break in a front-matter value would start a key of its own (an injected "name:"), so
// each one becomes a blank.
std::string single_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const c = utf8_char_at(text, at);
        if (c.value == '\r' || c.value == '\n' || c.value == 0x85 || c.value == 0x2028 || c.value == 0x2029)
            out.push_back(' ');
        else
            out.append(text.substr(at, c.length));
        at += c.length;
    }
    return out;
}

bool lies_in(fs::path const& folder, fs::path const& base)
{
    auto const inner = folder.lexically_normal();
    auto const outer = base.lexically_normal();
    auto outer_it = outer.begin();
    for (auto inner_it = inner.begin(); outer_it != outer.end(); ++inner_it, ++outer_it) {
        if (inner_it == inner.end())
            return false;
        // A trailing separator of the base reads as an empty last component.
        if (outer_it->empty())
            return true;
        if (*inner_it != *outer_it)
            return false;
    }
    return true;
}

bool exists_without_following(fs::path const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle)
{
    if (needle.empty())
        return utf8_char_count(text) + 1;
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

Result<std::string> prepared_path(std::string_view path)
{
    auto validated = validate_skill_relative_path(path);
    if (!validated)
        return std::unexpected(std::move(validated).error());
    auto key = validated->string();
    std::ranges::replace(key, '\\', '/');
    return key;
}

// The operation applied to the proposed tree, with the operation's own checks.
Result<void> apply_operation(SkillManageRequest const& request, SkillFileTree& tree)
{
    auto const path_or_skill_md = [&]() { return prepared_path(request.path.value_or("SKILL.md")); };
    switch (request.operation) {
    case SkillCandidateOperation::Create:
        tree["SKILL.md"] = build_skill_md_template(request.name.value_or(request.skill), request.description.value_or(""),
                                                   request.content ? std::optional<std::string_view>(*request.content)
                                                                   : std::nullopt);
        return {};
    case SkillCandidateOperation::WriteFile:
    case SkillCandidateOperation::Edit: {
        auto key = path_or_skill_md();
        if (!key)
            return std::unexpected(std::move(key).error());
        if (!request.content)
            return std::unexpected(AppError::invalid_input("edit/write_file 需要 content。"));
        if (request.operation == SkillCandidateOperation::Edit && !tree.contains(*key))
            return std::unexpected(AppError::invalid_input("edit 只能编辑已有文件：" + *key));
        tree[*key] = *request.content;
        return {};
    }
    case SkillCandidateOperation::Patch: {
        auto key = path_or_skill_md();
        if (!key)
            return std::unexpected(std::move(key).error());
        if (!request.old_text)
            return std::unexpected(AppError::invalid_input("patch 需要 oldText。"));
        if (!request.new_text)
            return std::unexpected(AppError::invalid_input("patch 需要 newText。"));
        auto const found = tree.find(*key);
        if (found == tree.end())
            return std::unexpected(AppError::invalid_input("Skill 文件不存在：" + *key));
        auto const count = count_occurrences(found->second, *request.old_text);
        if (count != 1)
            return std::unexpected(AppError::invalid_input("oldText 必须且只能匹配一次，当前匹配 " + std::to_string(count) + " 次。"));
        if (request.old_text->empty()) {
            found->second = *request.new_text;
            return {};
        }
        auto const at = found->second.find(*request.old_text);
        found->second.replace(at, request.old_text->size(), *request.new_text);
        return {};
    }
    case SkillCandidateOperation::Delete:
        tree.clear();
        return {};
    case SkillCandidateOperation::RemoveFile: {
        if (!request.path)
            return std::unexpected(AppError::invalid_input("remove_file 需要 path。"));
        auto key = prepared_path(*request.path);
        if (!key)
            return std::unexpected(std::move(key).error());
        if (*key == "SKILL.md")
            return std::unexpected(AppError::invalid_input("不能用 remove_file 删除 SKILL.md；请使用 delete 删除整个 Skill。"));
        if (tree.erase(*key) == 0)
            return std::unexpected(AppError::invalid_input("Skill 文件不存在：" + *key));
        return {};
    }
    }
    return {};
}

} // namespace

TextResult<SkillManageRequest> read_skill_manage_request(json const& value, Pointer const& where,
                                                         JsonDocument const& document)
{
    JsonStructReader reader(value, where, document, 13, {.map = {.record = "SkillManageRequest"}});
    SkillManageRequest request;
    request.operation = reader.required<SkillCandidateOperation>("operation", operation_member);
    request.skill = reader.required<std::string>("skill", exact_member<std::string>);
    request.name = reader.optional<std::string>("name", exact_member<std::string>);
    request.description = reader.optional<std::string>("description", exact_member<std::string>);
    request.path = reader.optional<std::string>("path", exact_member<std::string>);
    request.content = reader.optional<std::string>("content", exact_member<std::string>);
    request.old_text = reader.optional<std::string>("oldText", exact_member<std::string>);
    request.new_text = reader.optional<std::string>("newText", exact_member<std::string>);
    request.idempotency_key = reader.required<std::string>("idempotencyKey", exact_member<std::string>);
    request.expected_revision = reader.optional<std::string>("expectedRevision", exact_member<std::string>);
    request.session_id = reader.optional<std::string>("sessionId", exact_member<std::string>);
    request.message_id = reader.optional<std::string>("messageId", exact_member<std::string>);
    request.reason = reader.required<std::string>("reason", exact_member<std::string>);
    return reader.finish(std::move(request));
}

Result<SkillManageRequest> parse_skill_manage_arguments(std::string_view arguments)
{
    constexpr std::string_view prefix = "skill_manage 参数无效: ";
    auto document = parse_json_document(arguments);
    if (!document)
        return std::unexpected(AppError::invalid_input(std::string(prefix) + document.error().message));
    auto request = read_skill_manage_request(document->root, Pointer(), *document);
    if (!request)
        return std::unexpected(AppError::invalid_input(std::string(prefix) + request.error()));
    return std::move(*request);
}

std::string sha256_hex(std::string_view text)
{
    auto const digest = sha256(text);
    return hex_lower(digest);
}

std::string skill_idempotency_lease_id(std::string_view idempotency_key)
{
    return "idempotency-" + sha256_hex(idempotency_key);
}

std::string build_skill_md_template(std::string_view name, std::string_view description,
                                    std::optional<std::string_view> content)
{
    if (content && trim_unicode_whitespace(*content).starts_with("---"))
        return std::string(*content);
    auto const body = trim_unicode_whitespace(content.value_or(default_skill_body));
    return "---\nname: " + single_line(name) + "\ndescription: " + single_line(description) + "\n---\n" +
           std::string(body) + "\n";
}

Result<SkillCandidate> propose_skill_candidate(ProceduralSkillStore const& store, SkillManageRequest request)
{
    auto const key_text = trim_unicode_whitespace(request.idempotency_key);
    if (key_text.empty() || utf8_char_count(request.idempotency_key) > max_idempotency_key_chars)
        return std::unexpected(AppError::invalid_input("idempotencyKey 不能为空且不得超过 160 个字符。"));
    if (trim_unicode_whitespace(request.reason).empty())
        return std::unexpected(AppError::invalid_input("Skill 候选必须说明变更原因。"));

    auto lease = acquire_skill_lease(store.review_dir, skill_idempotency_lease_id(request.idempotency_key));
    if (!lease)
        return std::unexpected(std::move(lease).error());

    KnownSkillCandidates known(store.review_dir);
    auto earlier = known.with_key(request.idempotency_key);
    if (!earlier)
        return std::unexpected(std::move(earlier).error());
    if (*earlier) {
        if (auto recorded = append_skill_audit_event(store.review_dir, **earlier, "proposal", "agent"); !recorded)
            return std::unexpected(std::move(recorded).error());
        return **earlier;
    }

    std::string folder_name;
    SkillOrigin origin = SkillOrigin::AgentCreated;
    SkillFileTree current;
    std::optional<std::string> base_revision;
    if (request.operation != SkillCandidateOperation::Create) {
        auto located = locate_skill(store, request.skill);
        if (!located)
            return std::unexpected(std::move(located).error());
        folder_name = located->folder.filename().string();
        if (!is_valid_utf8(folder_name))
            return std::unexpected(AppError::invalid_input("Skill 目录名无效。"));
        origin = read_skill_metadata(located->folder, located->tree).origin;
        if (origin == SkillOrigin::Official || origin == SkillOrigin::ExternalInstalled)
            return std::unexpected(AppError::validation("官方或外部安装的 Skill 默认禁止 Agent 直接覆盖；请复制为用户 Skill 后再修改。"));
        if (!lies_in(located->folder, store.skills_dir))
            return std::unexpected(AppError::validation("该 Skill 不在 Agent 可提案的可写目录。"));
        auto unmanaged = skill_tree_has_unmanaged_entries(located->folder);
        if (!unmanaged)
            return std::unexpected(std::move(unmanaged).error());
        if (*unmanaged)
            return std::unexpected(AppError::validation(std::string(
                "该 Skill 含有托管范围外的文件；请先将支持文件整理到 references/、templates/ 或 scripts/。")));
        current = std::move(located->tree);
        base_revision = skill_tree_revision(current);
    } else {
        auto derived = derive_skill_folder_name(request.skill);
        if (!derived)
            return std::unexpected(std::move(derived).error());
        folder_name = std::move(*derived);
        // The folder drops what it cannot hold; the name the agent gave is held to the rule.
        if (auto named = normalize_skill_name(request.skill); !named)
            return std::unexpected(std::move(named).error());
        if (exists_without_following(store.skills_dir / folder_name))
            return std::unexpected(AppError::validation("Skill 已存在：" + folder_name));
        auto pending = known.pending_of(folder_name);
        if (!pending)
            return std::unexpected(std::move(pending).error());
        if (*pending)
            return **pending;
    }

    if (request.expected_revision && (!base_revision || *request.expected_revision != *base_revision))
        return std::unexpected(AppError::validation("Skill revision 已变化，请重新读取后再生成候选。"));

    auto proposed = current;
    if (auto applied = apply_operation(request, proposed); !applied)
        return std::unexpected(std::move(applied).error());
    if (request.operation == SkillCandidateOperation::Create)
        if (auto named = checked_skill_name(proposed, folder_name); !named)
            return std::unexpected(std::move(named).error());

    std::vector<SkillValidationEvidence> evidence;
    if (request.operation == SkillCandidateOperation::Delete)
        evidence.push_back({"delete_scope", true, "删除范围仅包含所选 Skill 目录"});
    else
        evidence = validate_skill_structure(proposed);
    if (!std::ranges::all_of(evidence, &SkillValidationEvidence::passed))
        return std::unexpected(AppError::validation("Skill 候选未通过本地结构校验。"));

    auto changes = compute_skill_file_changes(current, proposed);
    if (changes.empty())
        return std::unexpected(AppError::validation("Skill 候选没有产生任何变更。"));

    SkillCandidate candidate;
    if (auto const md = proposed.find("SKILL.md"); md != proposed.end())
        candidate.skill_name = skill_md_name(md->second, folder_name);
    else if (auto const old_md = current.find("SKILL.md"); old_md != current.end())
        candidate.skill_name = skill_md_name(old_md->second, folder_name);
    else
        candidate.skill_name = folder_name;
    candidate.id = new_uuid_v4();
    candidate.idempotency_key = std::move(request.idempotency_key);
    candidate.status = SkillCandidateStatus::Pending;
    candidate.operation = request.operation;
    candidate.skill_folder = std::move(folder_name);
    candidate.origin = origin;
    candidate.base_revision = std::move(base_revision);
    if (!proposed.empty())
        candidate.proposed_revision = skill_tree_revision(proposed);
    candidate.diff = join_skill_diffs(changes);
    candidate.changes = std::move(changes);
    candidate.source = {"agent", std::move(request.session_id), std::move(request.message_id),
                        std::move(request.reason)};
    candidate.validation_evidence = std::move(evidence);
    candidate.rollback_point = "skill://rollback/" + candidate.id;
    candidate.rollback_files = std::move(current);
    candidate.created_at_ms = unix_millis_now();

    if (auto written = write_skill_candidate(store.review_dir, candidate); !written)
        return std::unexpected(std::move(written).error());
    if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "proposal", "agent"); !recorded)
        return std::unexpected(std::move(recorded).error());
    return candidate;
}

Result<void> KnownSkillCandidates::load()
{
    if (loaded_)
        return {};
    auto stored = load_skill_candidates(review_dir_);
    if (!stored)
        return std::unexpected(std::move(stored).error());
    candidates_ = std::move(*stored);
    for (std::size_t at = 0; at < candidates_.size(); ++at) {
        auto const& candidate = candidates_[at];
        by_key_.try_emplace(candidate.idempotency_key, at);
        if (candidate.status == SkillCandidateStatus::Pending)
            pending_by_folder_.try_emplace(candidate.skill_folder, at);
    }
    loaded_ = true;
    return {};
}

Result<SkillCandidate const*> KnownSkillCandidates::with_key(std::string_view idempotency_key)
{
    if (auto loaded = load(); !loaded)
        return std::unexpected(std::move(loaded).error());
    auto const found = by_key_.find(idempotency_key);
    return found == by_key_.end() ? nullptr : &candidates_[found->second];
}

Result<SkillCandidate const*> KnownSkillCandidates::pending_of(std::string_view folder)
{
    if (auto loaded = load(); !loaded)
        return std::unexpected(std::move(loaded).error());
    auto const found = pending_by_folder_.find(folder);
    return found == pending_by_folder_.end() ? nullptr : &candidates_[found->second];
}

void KnownSkillCandidates::add(SkillCandidate candidate)
{
    // Not yet loaded, the next look-up reads the folder, which holds the written file.
    if (!loaded_)
        return;
    // A later candidate comes after those loaded and never takes a key or folder they hold.
    auto const at = candidates_.size();
    by_key_.try_emplace(candidate.idempotency_key, at);
    if (candidate.status == SkillCandidateStatus::Pending)
        pending_by_folder_.try_emplace(candidate.skill_folder, at);
    candidates_.push_back(std::move(candidate));
}

Result<std::optional<ExternalSkillProposal>> propose_external_skill(ProceduralSkillStore const& store,
                                                                    KnownSkillCandidates& known,
                                                                    ExternalSkill const& skill)
{
    auto lease = acquire_skill_lease(store.review_dir, skill_idempotency_lease_id(skill.idempotency_key));
    if (!lease)
        return std::unexpected(std::move(lease).error());
    auto earlier = known.with_key(skill.idempotency_key);
    if (!earlier)
        return std::unexpected(std::move(earlier).error());
    if (*earlier) {
        if (auto recorded = append_skill_audit_event(store.review_dir, **earlier, "proposal", skill.actor); !recorded)
            return std::unexpected(std::move(recorded).error());
        return ExternalSkillProposal{**earlier, false};
    }
    struct stat info {};
    if (::stat((store.skills_dir / skill.folder).c_str(), &info) == 0)
        return std::nullopt;
    auto pending = known.pending_of(skill.folder);
    if (!pending)
        return std::unexpected(std::move(pending).error());
    if (*pending)
        return ExternalSkillProposal{**pending, false};

    auto evidence = validate_skill_structure(skill.tree);
    if (!std::ranges::all_of(evidence, &SkillValidationEvidence::passed))
        return std::unexpected(AppError::validation(skill.invalid_failure));
    SkillCandidate candidate;
    candidate.id = new_uuid_v4();
    candidate.idempotency_key = skill.idempotency_key;
    candidate.status = SkillCandidateStatus::Pending;
    candidate.operation = SkillCandidateOperation::Create;
    candidate.skill_folder = skill.folder;
    if (auto const md = skill.tree.find("SKILL.md"); md != skill.tree.end())
        candidate.skill_name = skill_md_name(md->second, skill.folder);
    else
        candidate.skill_name = skill.folder;
    candidate.origin = SkillOrigin::ExternalInstalled;
    candidate.proposed_revision = skill_tree_revision(skill.tree);
    candidate.changes = compute_skill_file_changes({}, skill.tree);
    candidate.diff = join_skill_diffs(candidate.changes);
    candidate.source = {skill.actor, std::nullopt, std::nullopt, skill.reason};
    candidate.validation_evidence = std::move(evidence);
    candidate.rollback_point = "skill://rollback/" + candidate.id;
    candidate.created_at_ms = unix_millis_now();
    if (auto written = write_skill_candidate(store.review_dir, candidate); !written)
        return std::unexpected(std::move(written).error());
    known.add(candidate);
    if (auto recorded = append_skill_audit_event(store.review_dir, candidate, "proposal", skill.actor); !recorded)
        return std::unexpected(std::move(recorded).error());
    return ExternalSkillProposal{std::move(candidate), true};
}

} // namespace tarvex::skills
