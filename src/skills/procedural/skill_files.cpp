#include "skills/procedural/skill_files.hpp"

#include "skills/skill_front_matter.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include "core/archive.hpp"
#include "core/crypto.hpp"
#include "core/error_retell.hpp"
#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ingest/text_decode.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tarvex::skills::procedural";

bool exists_following_links(fs::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

} // namespace

AppError skill_file_failure(std::string_view prefix, int code)
{
    return skill_file_failure(prefix, std::error_code(code, std::generic_category()));
}

AppError skill_file_failure(std::string_view prefix, std::error_code const& error)
{
    return AppError::io(io_error_kind_from_errno(error.value()), std::string(prefix) + ": " + error.message());
}

// ---- origin, time, revision, metadata ----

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
    auto read_origin = [](json const& value, auto&&...) -> std::expected<SkillOrigin, std::string> {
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
    return atomic_replace_skill_file(folder / skill_metadata_file_name, skill_metadata_text(record));
}

// ---- crash-safe replace ----

Result<void> atomic_replace_skill_file(fs::path const& target, std::string_view bytes)
{
    auto const parent = target.parent_path();
    if (parent.empty())
        return std::unexpected(AppError::invalid_input("目标路径没有父目录。"));
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return std::unexpected(skill_file_failure("创建目录失败", error));
    auto const name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::unexpected(AppError::invalid_input("目标文件名必须是 UTF-8。"));

    // A backup left by a replace that stopped half-way (kept for files written before renames
    // replaced atomically here): it is the target's content when the target is gone.
    auto const backup = parent / ("." + name + ".replace-backup");
    if (exists_following_links(backup)) {
        if (!exists_following_links(target)) {
            if (::rename(backup.c_str(), target.c_str()) != 0)
                return std::unexpected(skill_file_failure("恢复替换备份失败", errno));
        } else if (::unlink(backup.c_str()) != 0) {
            return std::unexpected(skill_file_failure("清理旧替换备份失败", errno));
        }
    }

    auto const temporary = parent / (".tmp-" + new_uuid_v4());
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid())
        return std::unexpected(skill_file_failure("创建临时文件失败", errno));
    if (auto written = write_all(file.get(), bytes); !written)
        return std::unexpected(with_message_prefix("写入临时文件失败: ", written.error()));
    if (::fsync(file.get()) != 0)
        return std::unexpected(skill_file_failure("写入临时文件失败", errno));
    ::close(file.release());
    // POSIX rename replaces the target atomically, so no old copy needs keeping.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return std::unexpected(skill_file_failure("原子替换失败", errno));
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        ::fsync(folder.get());
    return {};
}

// ---- relative paths ----

Result<fs::path> validate_skill_relative_path(std::string_view path)
{
    auto const not_relative = [] { return std::unexpected(AppError::security_violation("Skill 文件路径必须是相对路径。")); };
    if (trim(path).empty())
        return not_relative();
    auto const is_separator = [](char c) { return c == '/' || c == '\\'; };
    auto const is_drive = [](std::string_view text) {
        return text.size() >= 2 && text[1] == ':' &&
               ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    };
    // Absolute: a drive followed by a root, or a network prefix.
    if ((is_drive(path) && path.size() >= 3 && is_separator(path[2])) ||
        (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])))
        return not_relative();

    auto const unsafe = [] { return std::unexpected(AppError::security_violation("Skill 文件路径包含不安全的路径片段。")); };
    auto const segments = split_portable_relative_path(path, LeadingDot::Refuse);
    // A drive names another root wherever it stands, not only first.
    if (!segments || std::ranges::any_of(*segments, is_drive))
        return unsafe();
    if (segments->size() == 1 && segments->front() == "SKILL.md")
        return fs::path(std::string(path));
    if (!segments->empty() && (segments->front() == "references" || segments->front() == "templates" ||
                               segments->front() == "scripts"))
        return fs::path(std::string(path));
    return std::unexpected(AppError::security_violation("Skill 支持文件只能位于 references/、templates/ 或 scripts/。"));
}

// ---- SKILL.md ----

namespace {

std::string lf_normalised(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

ParsedSkillMd parse_skill_md(std::string_view text, std::string_view fallback_name)
{
    // The agent's tools drop a byte-order mark too; both must name a skill alike.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    auto const normalised = lf_normalised(text);
    std::string_view const whole(normalised);
    auto front_matter = read_skill_front_matter(whole);
    return ParsedSkillMd{front_matter.name.value_or(std::string(fallback_name)), front_matter.description.value_or(""),
                         std::string(trim(front_matter.body))};
}

std::string skill_md_name(std::string_view text, std::string_view fallback_name)
{
    return parse_skill_md(text, fallback_name).name;
}

std::optional<std::string> skill_name_from_tree(std::optional<std::string> preferred, SkillFileTree const& tree,
                                                std::string_view fallback_name)
{
    if (preferred)
        return preferred;
    if (auto const found = tree.find("SKILL.md"); found != tree.end())
        return skill_md_name(found->second, fallback_name);
    return std::nullopt;
}

// ---- the tree reader ----

namespace {

struct TreeWalk {
    fs::path root;
    SkillFileTree tree;
    std::uint64_t total = 0;
};

// Folders and files are opened relative to their parent's descriptor without following links, so
// a component swapped for a link while the walk runs is refused rather than read through.
Result<void> scan_level(TreeWalk& walk, int folder_fd, std::string const& relative)
{
    int const listing_fd = ::dup(folder_fd);
    if (listing_fd < 0)
        return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        auto const code = errno;
        ::close(listing_fd);
        return std::unexpected(skill_file_failure("读取 Skill 目录失败", code));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> const closer(listing, ::closedir);
    ::rewinddir(listing);
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                return std::unexpected(skill_file_failure("读取 Skill 条目失败", errno));
            return {};
        }
        std::string const name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        auto const entry_relative = relative.empty() ? name : relative + "/" + name;
        auto const full_path = [&] { return utf8_lossy((walk.root / entry_relative).string()); };
        struct stat info {};
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(skill_file_failure("读取 Skill 文件属性失败", errno));
        if (S_ISLNK(info.st_mode))
            return std::unexpected(AppError::security_violation("Skill 不允许符号链接：" + full_path()));
        if (S_ISDIR(info.st_mode)) {
            FileDescriptor child(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return std::unexpected(AppError::security_violation("Skill 不允许符号链接：" + full_path()));
                return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
            }
            if (auto scanned = scan_level(walk, child.get(), entry_relative); !scanned)
                return scanned;
            continue;
        }
        // A FIFO, socket or device would block the read or never end.
        if (!S_ISREG(info.st_mode))
            return std::unexpected(AppError::security_violation("Skill 不允许特殊文件：" + full_path()));
        auto const size = static_cast<std::uint64_t>(info.st_size);
        if (size > max_skill_file_bytes || walk.tree.size() >= max_skill_files)
            return std::unexpected(AppError::validation("Skill 文件数量或单文件大小超过上限。"));
        walk.total = walk.total > std::numeric_limits<std::uint64_t>::max() - size
                         ? std::numeric_limits<std::uint64_t>::max()
                         : walk.total + size;
        if (walk.total > max_skill_tree_bytes)
            return std::unexpected(AppError::validation("Skill 总大小超过 20 MB。"));
        if (!is_valid_utf8(entry_relative))
            return std::unexpected(AppError::validation("Skill 路径必须是 UTF-8。"));
        if (entry_relative == skill_metadata_file_name)
            continue;
        if (!validate_skill_relative_path(entry_relative))
            continue;

        FileDescriptor file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) {
            if (errno == ELOOP)
                return std::unexpected(AppError::security_violation("Skill 不允许符号链接：" + full_path()));
            return std::unexpected(skill_file_failure("读取 Skill 文件失败", errno));
        }
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0)
            return std::unexpected(skill_file_failure("读取 Skill 文件失败", errno));
        if (!S_ISREG(opened.st_mode))
            return std::unexpected(AppError::security_violation("Skill 不允许特殊文件：" + full_path()));
        // Read through the descriptor, one byte past the limit whatever the listing said.
        // The buffer starts at the listed size and grows only for a file that grew since.
        constexpr std::size_t read_limit = max_skill_file_bytes + 1;
        std::string bytes;
        bytes.resize(std::min<std::size_t>(read_limit, static_cast<std::size_t>(opened.st_size) + 1));
        std::size_t filled = 0;
        for (;;) {
            if (filled == bytes.size()) {
                if (bytes.size() >= read_limit)
                    break;
                bytes.resize(std::min(read_limit, bytes.size() * 2));
            }
            auto const got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(skill_file_failure("读取 Skill 文件失败", errno));
            }
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        if (filled > max_skill_file_bytes)
            return std::unexpected(AppError::validation("Skill 文件数量或单文件大小超过上限。"));
        bytes.resize(filled);

        std::string text;
        if (is_valid_utf8(bytes)) {
            text = std::move(bytes);
        } else {
            auto decoded = ingest::decode_text_bytes(bytes);
            std::size_t characters = 0;
            std::size_t suspicious = 0;
            for (std::size_t at = 0; at < decoded.text.size();) {
                auto const c = utf8_char_at(decoded.text, at);
                at += c.length;
                ++characters;
                if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F) || c.value == 0xFFFD)
                    ++suspicious;
            }
            if (characters > 0 && suspicious * 10 > characters) {
                log::warn(log_target, "Skill 文件不是文本(疑似二进制)，已跳过该文件", {{"path", full_path()}});
                continue;
            }
            text = std::move(decoded.text);
        }
        auto key = entry_relative;
        std::ranges::replace(key, '\\', '/');
        walk.tree.insert_or_assign(std::move(key), std::move(text));
    }
}

} // namespace

Result<SkillFileTree> load_skill_tree(fs::path const& folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return SkillFileTree{};
    FileDescriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
    TreeWalk walk{folder, {}, 0};
    if (auto scanned = scan_level(walk, root.get(), ""); !scanned)
        return std::unexpected(std::move(scanned).error());
    return std::move(walk.tree);
}

Result<bool> skill_tree_has_unmanaged_entries(fs::path const& folder)
{
    std::error_code error;
    if (!fs::exists(folder, error))
        return false;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        auto const current = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator entries(current, error);
        if (error)
            return std::unexpected(skill_file_failure("读取 Skill 目录失败", error));
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error)
                return std::unexpected(skill_file_failure("读取 Skill 条目失败", error));
            auto const status = entries->symlink_status(error);
            if (error)
                return std::unexpected(skill_file_failure("读取 Skill 文件属性失败", error));
            if (fs::is_symlink(status))
                return true;
            if (fs::is_directory(status)) {
                pending.push_back(entries->path());
                continue;
            }
            auto const relative = entries->path().lexically_relative(folder).string();
            if (relative.empty() || relative.starts_with(".."))
                return std::unexpected(AppError::security_violation("Skill 路径越界。"));
            if (!is_valid_utf8(relative))
                return std::unexpected(AppError::validation("Skill 路径必须是 UTF-8。"));
            if (relative == skill_metadata_file_name)
                continue;
            if (!validate_skill_relative_path(relative))
                return true;
        }
        if (error)
            return std::unexpected(skill_file_failure("读取 Skill 条目失败", error));
    }
    return false;
}

std::vector<SkillValidationEvidence> validate_skill_structure(SkillFileTree const& tree)
{
    std::vector<SkillValidationEvidence> evidence;
    auto const skill_md = tree.find("SKILL.md");
    evidence.push_back({"skill_md_present", skill_md != tree.end() && !trim(skill_md->second).empty(),
                        "Skill 必须包含非空 SKILL.md"});
    bool safe = std::ranges::all_of(tree, [](auto const& entry) {
        return validate_skill_relative_path(entry.first).has_value();
    });
    evidence.push_back({"safe_paths", safe, "所有文件均限制在 SKILL.md、references/、templates/、scripts/"});
    evidence.push_back({"unique_paths", true, "Skill 文件路径无重复"});
    if (skill_md != tree.end()) {
        auto const parsed = parse_skill_md(skill_md->second, "");
        evidence.push_back({"metadata_and_body", !trim(parsed.name).empty() && !trim(parsed.body).empty(),
                            "SKILL.md 包含名称与可加载正文"});
    }
    return evidence;
}

// ---- active skills ----

Result<std::vector<ActiveSkill>> scan_active_skills(ProceduralSkillStore const& store)
{
    std::map<std::string, fs::path> folders;
    for (auto const& root : store.roots) {
        std::error_code error;
        fs::directory_iterator entries(root, error);
        if (error)
            continue;
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error)
                return std::unexpected(skill_file_failure("读取 Skill 目录失败", error));
            std::error_code status_error;
            auto const status = entries->symlink_status(status_error);
            if (status_error || !fs::is_directory(status))
                continue;
            auto name = utf8_lossy(entries->path().filename().string());
            // Staging and restore folders are not skills, even while they hold a SKILL.md.
            if (name.starts_with('.'))
                continue;
            folders.insert_or_assign(std::move(name), entries->path());
        }
        if (error)
            return std::unexpected(skill_file_failure("读取 Skill 目录失败", error));
    }
    std::vector<ActiveSkill> skills;
    for (auto& [name, folder] : folders) {
        auto tree = load_skill_tree(folder);
        if (!tree || !tree->contains("SKILL.md"))
            continue;
        skills.push_back({std::move(folder), std::move(*tree)});
    }
    return skills;
}

Result<ActiveSkill> locate_skill(ProceduralSkillStore const& store, std::string_view wanted)
{
    auto scanned = scan_active_skills(store);
    if (!scanned)
        return std::unexpected(std::move(scanned).error());
    struct Named {
        std::string folder_name;
        std::string skill_name;
    };
    std::vector<Named> named;
    for (auto const& skill : *scanned) {
        auto folder_name = skill.folder.filename().string();
        if (!is_valid_utf8(folder_name))
            folder_name.clear();
        auto skill_name = skill_md_name(skill.tree.at("SKILL.md"), folder_name);
        named.push_back({std::move(folder_name), std::move(skill_name)});
    }
    std::ranges::stable_sort(named, {}, &Named::skill_name);
    auto const hit =
        std::ranges::find_if(named, [&](Named const& n) { return n.folder_name == wanted || n.skill_name == wanted; });
    if (hit == named.end())
        return std::unexpected(AppError::validation("未找到 Skill：" + std::string(wanted)));
    for (auto root = store.roots.rbegin(); root != store.roots.rend(); ++root) {
        auto const folder = *root / hit->folder_name;
        std::error_code error;
        if (!fs::is_directory(folder, error))
            continue;
        auto tree = load_skill_tree(folder);
        if (!tree)
            return std::unexpected(std::move(tree).error());
        return ActiveSkill{folder, std::move(*tree)};
    }
    return std::unexpected(AppError::validation("Skill 目录不可用：" + hit->folder_name));
}

Result<void> write_skill_tree(fs::path const& folder, SkillFileTree const& tree)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(skill_file_failure("创建 Skill staging 目录失败", error));
    for (auto const& [key, text] : tree) {
        auto relative = validate_skill_relative_path(key);
        if (!relative)
            return std::unexpected(std::move(relative).error());
        auto const target = folder / *relative;
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), error);
            if (error)
                return std::unexpected(skill_file_failure("创建 Skill 子目录失败", error));
        }
        FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!file.valid())
            return std::unexpected(skill_file_failure("写入 Skill staging 失败", errno));
        if (auto written = write_all(file.get(), text); !written)
            return std::unexpected(with_message_prefix("写入 Skill staging 失败: ", written.error()));
    }
    return {};
}

Result<std::string> derive_skill_folder_name(std::string_view name)
{
    auto const trimmed = trim(name);
    if (trimmed.empty() || utf8_char_count(trimmed) > 80)
        return std::unexpected(AppError::validation("Skill 名称不能为空且不得超过 80 个字符。"));
    std::string folder;
    for (char const c : trimmed) {
        if (c >= 'A' && c <= 'Z')
            folder.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            folder.push_back(c);
        else if ((c == ' ' || c == '-' || c == '_') && !folder.empty() && folder.back() != '-')
            folder.push_back('-');
        // Every other byte (punctuation, other white space, any part of a non-ASCII character)
        // is dropped.
    }
    while (!folder.empty() && folder.back() == '-')
        folder.pop_back();
    if (folder.empty())
        return std::unexpected(AppError::validation("Skill 名称无法生成安全目录名。"));
    return folder;
}

namespace {

bool alphabetic_or_numeric(char32_t c)
{
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

} // namespace

std::string sanitize_skill_folder_name(std::string_view name)
{
    auto const trimmed = trim_unicode_whitespace(name);
    std::string out;
    bool separated = false;
    for (std::size_t at = 0; at < trimmed.size();) {
        auto const c = utf8_char_at(trimmed, at);
        auto const bytes = trimmed.substr(at, c.length);
        at += c.length;
        if (c.value < 0x80 && std::isalnum(static_cast<unsigned char>(c.value))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c.value))));
            separated = false;
        } else if (c.value == U' ' || c.value == U'-' || c.value == U'_' || is_unicode_whitespace(c.value)) {
            if (!separated)
                out.push_back('-');
            separated = true;
        } else if (c.valid && alphabetic_or_numeric(c.value)) {
            out += bytes;
            separated = false;
        }
    }
    std::string_view kept = out;
    while (kept.starts_with('-'))
        kept.remove_prefix(1);
    while (kept.ends_with('-'))
        kept.remove_suffix(1);
    if (kept.empty())
        return "skill";
    return std::string(utf8_prefix(kept, max_sanitized_folder_chars));
}

bool is_skill_folder_name_of_ours(std::string_view name)
{
    if (auto derived = derive_skill_folder_name(name); derived && *derived == name)
        return true;
    if (name.empty() || !is_valid_utf8(name))
        return false;
    // A name cut at the length limit may end in the hyphen that stood before the cut; every
    // other output of the sanitizer is its own sanitized form.
    auto body = name;
    if (body.ends_with('-') && utf8_char_count(body) == max_sanitized_folder_chars)
        body.remove_suffix(1);
    return !body.empty() && sanitize_skill_folder_name(body) == body;
}

// ---- leases ----

bool is_valid_skill_lease_id(std::string_view lease_id)
{
    return !lease_id.empty() && lease_id.size() <= 96 && std::ranges::all_of(lease_id, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

SkillLeaseGuard::~SkillLeaseGuard() { release(); }

void SkillLeaseGuard::release()
{
    if (file_.empty())
        return;
    std::error_code ignored;
    fs::remove(file_, ignored);
    file_.clear();
}

void release_skill_lease(SkillLeaseGuard& guard) { guard.release(); }

std::int64_t skill_lease_held_since(fs::path const& file)
{
    auto text = read_regular_file(file, 64);
    if (!text)
        return 0;
    auto digits = trim(*text);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::int64_t parsed = 0;
    auto const [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || code != std::errc() || end != digits.data() + digits.size())
        return 0;
    return parsed;
}

bool skill_lease_abandoned(fs::path const& file, std::int64_t now)
{
    auto const held_since = skill_lease_held_since(file);
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, held_since, &age))
        age = held_since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return age > skill_lease_ttl_ms;
}

Result<SkillLeaseGuard> acquire_skill_lease(fs::path const& review_dir, std::string_view lease_id,
                                                 SkillClock clock)
{
    if (!is_valid_skill_lease_id(lease_id))
        return std::unexpected(AppError::validation("Skill lease ID 无效。"));
    auto const leases = review_dir / "leases";
    std::error_code error;
    fs::create_directories(leases, error);
    if (error)
        return std::unexpected(skill_file_failure("创建审批 lease 目录失败", error));
    auto const file = leases / (std::string(lease_id) + ".lease");
    auto const now = clock();
    if (exists_following_links(file)) {
        if (skill_lease_abandoned(file, now) && ::unlink(file.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(skill_file_failure("回收过期 lease 失败", errno));
    }
    auto const busy = [] { return std::unexpected(AppError::validation("该 Skill 候选正在由另一任务处理。")); };
    FileDescriptor lease(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!lease.valid())
        return busy();
    // A half-written file stays: its text is no time, so the next taker reclaims it.
    if (!write_all(lease.get(), std::to_string(std::max<std::int64_t>(now, 0))))
        return busy();
    return SkillLeaseGuard(file);
}

} // namespace tarvex::skills
