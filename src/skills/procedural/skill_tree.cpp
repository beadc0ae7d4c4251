#include "skills/procedural/skill_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error_retell.hpp"
#include "core/file_descriptor.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "ingest/text_decode.hpp"
#include "skills/procedural/skill_files.hpp"
#include "skills/procedural/skill_md.hpp"
#include "skills/procedural/skill_metadata.hpp"
#include "skills/procedural/skill_paths.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tarvex::skills::procedural";

struct TreeWalk {
    fs::path root;
    SkillTreeReading reading = SkillTreeReading::Store;
    SkillFolderFileVisit const& visit;
    SkillTreeFolderEntered const* entered = nullptr;
    std::size_t files = 0; // every regular file met, whatever the visit makes of it
    std::uint64_t total = 0;
    std::set<std::pair<dev_t, ino_t>> entered_folders; // as a run reads the tree: each folder once
};

// One folder of the walk: the names it held when it was entered, the next one to take, its
// identity, how long the relative path was before its name, and, for a folder a link led to,
// the folder the link lies in, to go back to (its ".." is another).
struct Folder {
    std::vector<std::string> names;
    std::size_t next = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t relative_length = 0;
    FileDescriptor linked_from;
};

Result<Folder> list_folder(int folder_fd, std::size_t relative_length)
{
    Folder folder;
    folder.relative_length = relative_length;
    struct stat info {};
    if (::fstat(folder_fd, &info) != 0)
        return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
    folder.device = info.st_dev;
    folder.inode = info.st_ino;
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
            return folder;
        }
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..")
            folder.names.emplace_back(name);
    }
}

// The tree's own reading of one file the walk met: a managed path's text, decoded; others left out.
Result<void> read_tree_file(fs::path const& root, SkillFileTree& tree, SkillFolderFile const& met)
{
    auto const full_path = [&] { return utf8_lossy((root / met.relative).string()); };
    int const no_follow = met.linked ? 0 : O_NOFOLLOW;
    if (met.size > max_skill_file_bytes)
        return std::unexpected(AppError::validation("Skill 文件数量或单文件大小超过上限。"));
    if (!is_valid_utf8(met.relative))
        return std::unexpected(AppError::validation("Skill 路径必须是 UTF-8。"));
    if (met.relative == skill_metadata_file_name)
        return {};
    if (!validate_skill_relative_path(met.relative))
        return {};

    FileDescriptor file(::openat(met.folder_fd, met.name, O_RDONLY | no_follow | O_NONBLOCK | O_CLOEXEC));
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
            return {};
        }
        text = std::move(decoded.text);
    }
    std::string key(met.relative);
    std::ranges::replace(key, '\\', '/');
    tree.insert_or_assign(std::move(key), std::move(text));
    return {};
}

// Folders and files are opened relative to their parent's descriptor without following links, so
// a component swapped for a link while the walk runs is refused rather than read through. The
// walk keeps its own stack of folders and holds one open folder at a time, going back up through
// ".." to the folder it came from (checked by identity): a tree nested thousands deep costs
// memory in its size, never the call stack or a descriptor per level. Read as a run reads it, a
// link is followed instead: the folder it lies in stays open until the walk comes back from the
// folder it leads to, and a folder met twice (a link to a folder above it) ends the walk.
Result<void> scan_tree(TreeWalk& walk, FileDescriptor root)
{
    bool const as_the_run_reads = walk.reading == SkillTreeReading::AsTheRunReads;
    FileDescriptor current = std::move(root);
    std::vector<Folder> folders;
    folders.push_back(TRY(list_folder(current.get(), 0)));
    walk.entered_folders.emplace(folders.back().device, folders.back().inode);
    std::string relative; // of the folder at the top of the stack
    while (!folders.empty()) {
        if (folders.back().next == folders.back().names.size()) {
            relative.resize(folders.back().relative_length);
            auto linked_from = std::move(folders.back().linked_from);
            folders.pop_back();
            if (folders.empty())
                break;
            if (linked_from.valid()) {
                current = std::move(linked_from);
                continue;
            }
            FileDescriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!parent.valid())
                return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
            struct stat info {};
            if (::fstat(parent.get(), &info) != 0)
                return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
            // The folder was moved while the walk was below it.
            if (info.st_dev != folders.back().device || info.st_ino != folders.back().inode)
                return std::unexpected(skill_file_failure("读取 Skill 目录失败", ENOENT));
            current = std::move(parent);
            continue;
        }
        auto& folder = folders.back();
        std::string const name = std::move(folder.names[folder.next++]);
        int const folder_fd = current.get();
        // The entry's path grows the folder's in place, so a deep walk copies no path per entry.
        std::size_t const folder_length = relative.size();
        if (!relative.empty())
            relative += '/';
        relative += name;
        bool entered = false;
        ScopeGuard const restore([&] {
            if (!entered)
                relative.resize(folder_length);
        });
        auto const& entry_relative = relative;
        auto const full_path = [&] { return utf8_lossy((walk.root / entry_relative).string()); };
        struct stat info {};
        if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(skill_file_failure("读取 Skill 文件属性失败", errno));
        bool const linked = S_ISLNK(info.st_mode);
        if (linked && !as_the_run_reads)
            return std::unexpected(AppError::security_violation("Skill 不允许符号链接：" + full_path()));
        // A link that leads nowhere holds nothing a run could read.
        if (linked && ::fstatat(folder_fd, name.c_str(), &info, 0) != 0)
            continue;
        int const no_follow = linked ? 0 : O_NOFOLLOW;
        if (S_ISDIR(info.st_mode)) {
            FileDescriptor child(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC));
            if (!child.valid()) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return std::unexpected(AppError::security_violation("Skill 不允许符号链接：" + full_path()));
                return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
            }
            auto listed = TRY(list_folder(child.get(), folder_length));
            if (as_the_run_reads && !walk.entered_folders.emplace(listed.device, listed.inode).second)
                return std::unexpected(AppError::validation("Skill 目录链接成环：" + full_path()));
            if (linked) {
                listed.linked_from = FileDescriptor(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
                if (!listed.linked_from.valid())
                    return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
            }
            folders.push_back(std::move(listed));
            current = std::move(child);
            entered = true;
            if (walk.entered && *walk.entered)
                (*walk.entered)(relative);
            continue;
        }
        // A FIFO, socket or device would block the read or never end; a run reads none of them.
        if (!S_ISREG(info.st_mode)) {
            if (as_the_run_reads)
                continue;
            return std::unexpected(AppError::security_violation("Skill 不允许特殊文件：" + full_path()));
        }
        // Every regular file counts, kept or not, so a folder is taken or refused whatever order
        // its file system lists the names in.
        auto const size = static_cast<std::uint64_t>(info.st_size);
        if (++walk.files > max_skill_files)
            return std::unexpected(AppError::validation("Skill 文件数量或单文件大小超过上限。"));
        walk.total = walk.total > std::numeric_limits<std::uint64_t>::max() - size
                         ? std::numeric_limits<std::uint64_t>::max()
                         : walk.total + size;
        if (walk.total > max_skill_tree_bytes)
            return std::unexpected(AppError::validation("Skill 总大小超过 20 MB。"));
        TRY(walk.visit(SkillFolderFile{entry_relative, folder_fd, name.c_str(), size, linked}));
    }
    return {};
}

// A missing folder walks as an empty one.
Result<void> walk_folder(fs::path const& folder, SkillTreeReading reading, SkillFolderFileVisit const& visit,
                         SkillTreeFolderEntered const* entered)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return {};
    FileDescriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return std::unexpected(skill_file_failure("读取 Skill 目录失败", errno));
    TreeWalk walk{.root = folder, .reading = reading, .visit = visit, .entered = entered};
    return scan_tree(walk, std::move(root));
}

} // namespace

Result<SkillFileTree> load_skill_tree(fs::path const& folder) { return load_skill_tree(folder, {}); }

Result<SkillFileTree> load_skill_tree(fs::path const& folder, SkillTreeReading reading)
{
    return load_skill_tree(folder, {}, reading);
}

Result<SkillFileTree> load_skill_tree(fs::path const& folder, SkillTreeFolderEntered const& entered)
{
    return load_skill_tree(folder, entered, SkillTreeReading::Store);
}

Result<SkillFileTree> load_skill_tree(fs::path const& folder, SkillTreeFolderEntered const& entered,
                                      SkillTreeReading reading)
{
    SkillFileTree tree;
    SkillFolderFileVisit const read = [&](SkillFolderFile const& met) { return read_tree_file(folder, tree, met); };
    TRY(walk_folder(folder, reading, read, &entered));
    return tree;
}

Result<void> walk_skill_folder(fs::path const& folder, SkillTreeReading reading, SkillFolderFileVisit const& visit)
{
    return walk_folder(folder, reading, visit, nullptr);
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
    evidence.push_back({"skill_md_present", skill_md != tree.end() && !trim_unicode_whitespace(skill_md->second).empty(),
                        "Skill 必须包含非空 SKILL.md"});
    bool safe = std::ranges::all_of(tree, [](auto const& entry) {
        return validate_skill_relative_path(entry.first).has_value();
    });
    evidence.push_back({"safe_paths", safe, "所有文件均限制在 SKILL.md、references/、templates/、scripts/"});
    evidence.push_back({"unique_paths", true, "Skill 文件路径无重复"});
    if (skill_md != tree.end()) {
        auto const parsed = parse_skill_md(skill_md->second, "");
        evidence.push_back({"metadata_and_body", !trim_unicode_whitespace(parsed.name).empty() && !trim_unicode_whitespace(parsed.body).empty(),
                            "SKILL.md 包含名称与可加载正文"});
    }
    return evidence;
}

namespace {

// A write that failed on a name the target refuses (too long for it, not in its encoding, one
// name both a file and a folder of the tree) is a refusal of the tree, not a failure of the system.
AppError tree_write_failure(std::string_view prefix, int code)
{
    auto failure = skill_file_failure(prefix, code);
    switch (code) {
    case ENAMETOOLONG:
    case EILSEQ:
    case EINVAL:
    case ENOTDIR:
    case EISDIR:
    case EEXIST: return AppError::validation(failure.message());
    default: return failure;
    }
}

} // namespace

Result<void> write_skill_tree(fs::path const& folder, SkillFileTree const& tree)
{
    // Its folders may end in a folder the user named (an export): none is writable by others.
    // The folder's parents are the store's own (an export's target is made before).
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error)
        return std::unexpected(skill_file_failure("创建 Skill staging 目录失败", error));
    if (::mkdir(folder.c_str(), 0755) != 0) {
        auto const code = errno;
        struct stat info {};
        if (code != EEXIST)
            return std::unexpected(skill_file_failure("创建 Skill staging 目录失败", code));
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return std::unexpected(skill_file_failure("创建 Skill staging 目录失败", ENOTDIR));
    }
    for (auto const& [key, text] : tree) {
        auto relative = validate_skill_relative_path(key);
        if (!relative)
            return std::unexpected(std::move(relative).error());
        auto const target = folder / *relative;
        if (relative->has_parent_path()) {
            error = create_folders_below(folder, relative->parent_path());
            if (error)
                return std::unexpected(tree_write_failure("创建 Skill 子目录失败", error.value()));
        }
        FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!file.valid())
            return std::unexpected(tree_write_failure("写入 Skill staging 失败", errno));
        if (auto written = write_all(file.get(), text); !written)
            return std::unexpected(with_message_prefix("写入 Skill staging 失败: ", written.error()));
    }
    return {};
}

} // namespace tarvex::skills
