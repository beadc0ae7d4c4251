#include "core/archive.hpp"

#include "core/error.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace tarvex {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string os_error_text(int error_number) { return AppError::io_from_errno(error_number).message(); }

std::string archive_error_text(struct archive* reader) {
    char const* text = archive_error_string(reader);
    return text != nullptr ? std::string{text} : std::string{"unknown archive error"};
}

ArchiveFailure failure(ArchiveFault fault, std::string cause = {}) { return ArchiveFailure{fault, std::move(cause)}; }

// Writes one regular file's data as it streams by; the file must not exist yet.
std::expected<void, ArchiveFailure> write_file_entry(struct archive* reader, struct archive_entry* entry,
                                                     std::filesystem::path const& destination) {
    auto const mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
    int const fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    ScopeGuard close_file{[fd] { ::close(fd); }};
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written_end = 0;
    for (;;) {
        int const status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            return std::unexpected(failure(ArchiveFault::UnpackFailed, archive_error_text(reader)));
        }
        auto const* bytes = static_cast<char const*>(block);
        std::size_t done = 0;
        while (done < size) {
            ssize_t const n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        written_end = offset + static_cast<la_int64_t>(size);
    }
    // A file whose trailing bytes were holes still gets its declared length.
    if (written_end < archive_entry_size(entry) && ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    // The open mode went through the umask; the masked bits are what the entry asked for.
    if (::fchmod(fd, mode) != 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    if (archive_entry_mtime_is_set(entry) != 0) {
        timespec const times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(archive_entry_mtime(entry)), archive_entry_mtime_nsec(entry)}};
        if (::futimens(fd, times) != 0) {
            return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
        }
    }
    close_file.release();
    if (::close(fd) != 0) {
        return std::unexpected(failure(ArchiveFault::UnpackFailed, os_error_text(errno)));
    }
    return {};
}

} // namespace

std::optional<std::vector<std::string>> split_portable_relative_path(std::string_view text, LeadingDot leading_dot) {
    if (!text.empty() && is_separator(text.front())) {
        return std::nullopt;
    }
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        return std::nullopt;
    }
    std::vector<std::string> segments;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        std::string_view const segment = text.substr(start, end - start);
        if (segment == "..") {
            return std::nullopt;
        }
        if (segment == "." && first && leading_dot == LeadingDot::Refuse) {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            segments.emplace_back(segment);
        }
        first = false;
        start = end + 1;
    }
    return segments;
}

bool is_safe_relative_path(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    auto const segments = split_portable_relative_path(text, LeadingDot::Refuse);
    return segments.has_value() && !segments->empty();
}

namespace {

// Where a selected entry's path goes on after the skipped segments and the prefix; none when the
// entry is not selected. Split on "/" only, as tar writes paths; empty and "." segments after the
// first are dropped.
std::optional<std::string_view> selected_rest(std::string_view path, ArchiveSelection const& selection) {
    if (path.starts_with('/')) {
        return std::nullopt;
    }
    std::size_t at = 0;
    std::size_t seen = 0;
    std::size_t const wanted = selection.skip_leading + selection.prefix.size();
    while (seen < wanted) {
        while (at < path.size() && path[at] == '/') {
            ++at;
        }
        if (at >= path.size()) {
            return std::nullopt;
        }
        auto end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view const segment = path.substr(at, end - at);
        at = end;
        if (segment == "." && seen > 0) {
            continue;
        }
        if (seen < selection.skip_leading) {
            bool const drive = segment.size() >= 2 && is_ascii_letter(segment[0]) && segment[1] == ':';
            if (segment == "." || segment == ".." || drive) {
                return std::nullopt;
            }
        } else if (segment != selection.prefix[seen - selection.skip_leading]) {
            return std::nullopt;
        }
        ++seen;
    }
    while (at < path.size() && path[at] == '/') {
        ++at;
    }
    return path.substr(at);
}

// A link target that, read from the link's folder (`folder`, the entry's plain segments), stays
// in it: not rooted, no drive prefix, and only plain names ("." and ".." refused anywhere).
bool link_target_confined(std::string_view target) {
    if (target.empty() || is_separator(target.front())) {
        return false;
    }
    if (target.size() >= 2 && is_ascii_letter(target[0]) && target[1] == ':') {
        return false;
    }
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = start;
        while (end < target.size() && !is_separator(target[end])) {
            ++end;
        }
        std::string_view const segment = target.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

inline constexpr std::size_t file_read_block_bytes = 256 * 1024;

// A symbolic or hard link, whatever the rules make of it.
bool is_link_entry(struct archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr ||
           archive_entry_symlink(entry) != nullptr;
}

// A gzip tar reader over the source `open` attaches to it.
using TarReader = std::unique_ptr<struct archive, int (*)(struct archive*)>;
template <class Open>
std::expected<TarReader, ArchiveFailure> open_tar_gz(Open open) {
    TarReader reader(archive_read_new(), &archive_read_free);
    if (!reader) {
        return std::unexpected(failure(ArchiveFault::EntryInvalid, "cannot allocate the archive reader"));
    }
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (open(reader.get()) != ARCHIVE_OK) {
        return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(reader.get())));
    }
    return reader;
}

// The next entry and its path, checked to be UTF-8; none at the end of the archive.
std::expected<std::optional<std::pair<struct archive_entry*, std::string_view>>, ArchiveFailure>
next_tar_entry(struct archive* reader) {
    struct archive_entry* entry = nullptr;
    int const status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) {
        return std::nullopt;
    }
    if (status != ARCHIVE_OK) {
        // Warnings (an unknown PAX keyword, say) are faults too: nothing half-understood is read.
        return std::unexpected(failure(ArchiveFault::EntryInvalid, archive_error_text(reader)));
    }
    char const* raw_path = archive_entry_pathname(entry);
    std::string_view const path = raw_path != nullptr ? std::string_view{raw_path} : std::string_view{};
    if (raw_path == nullptr || !is_valid_utf8(path)) {
        return std::unexpected(failure(ArchiveFault::PathInvalid, "the entry's path is not valid UTF-8"));
    }
    return std::pair{entry, path};
}

// The steps shared by every form: `open` attaches the source to the reader, `select` answers the
// path under target of an entry to keep, or none to skip it unread.
template <class Open, class Select>
std::expected<std::uint64_t, ArchiveFailure> extract_entries(Open open, std::filesystem::path const& target,
                                                             ArchiveRules const& rules, ArchiveLimits const& limits,
                                                             Select select) {
    auto opened = open_tar_gz(open);
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    struct archive* const reader = opened->get();
    std::unordered_set<std::string> link_keys;

    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    std::uint64_t total = 0;
    std::unordered_set<std::string> keys;
    for (;;) {
        auto next = next_tar_entry(reader);
        if (!next) {
            return std::unexpected(std::move(next).error());
        }
        if (!*next) {
            return entries;
        }
        auto const [entry, path] = **next;
        std::optional<std::string_view> const kept = select(path);
        if (!kept) {
            continue;
        }
        auto const fail = [&](ArchiveFault fault, std::string cause = {}) {
            return std::unexpected(ArchiveFailure{fault, std::move(cause), std::string(path)});
        };
        if (++entries > limits.max_entries) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
        auto const type = archive_entry_filetype(entry);
        bool const is_file = type == AE_IFREG;
        bool const is_directory = type == AE_IFDIR;
        bool const is_link = type == AE_IFLNK && rules.links == ArchiveLinks::ConfinedSymlinks &&
                             archive_entry_hardlink(entry) == nullptr;
        if ((!is_file && !is_directory && !is_link) || archive_entry_hardlink(entry) != nullptr ||
            (!is_link && archive_entry_symlink(entry) != nullptr) || archive_entry_sparse_count(entry) > 0) {
            auto unsafe = fail(ArchiveFault::EntryTypeUnsafe);
            unsafe.error().link = is_link_entry(entry);
            return unsafe;
        }
        auto const segments = split_portable_relative_path(*kept, rules.leading_dot);
        if (!segments) {
            return fail(ArchiveFault::PathTraversal);
        }
        if (segments->empty()) {
            if (is_link) {
                return fail(ArchiveFault::PathTraversal);
            }
            continue; // the target folder itself, which the caller made
        }
        std::string key;
        std::filesystem::path destination = target;
        for (auto const& segment : *segments) {
            if (!key.empty()) {
                // Every folder above the entry must be a real one: a link the archive made
                // could point anywhere its target says, and nothing is written through one.
                if (link_keys.contains(ascii_lowercase(key))) {
                    return fail(ArchiveFault::ThroughLink);
                }
                key += '/';
            }
            key += segment;
            destination /= segment;
        }
        if (!keys.insert(ascii_lowercase(key)).second) {
            return fail(ArchiveFault::DuplicatePath);
        }
        std::error_code ec;
        if (is_link) {
            char const* raw_target = archive_entry_symlink(entry);
            if (raw_target == nullptr || *raw_target == '\0') {
                return fail(ArchiveFault::LinkTargetMissing);
            }
            if (!is_valid_utf8(raw_target) || !link_target_confined(raw_target)) {
                return fail(ArchiveFault::LinkUnsafe);
            }
            std::filesystem::create_directories(destination.parent_path(), ec);
            if (ec) {
                return fail(ArchiveFault::ParentCreateFailed, os_error_text(ec.value()));
            }
            if (::symlink(raw_target, destination.c_str()) != 0) {
                return fail(ArchiveFault::UnpackFailed, os_error_text(errno));
            }
            link_keys.insert(ascii_lowercase(key));
            continue;
        }
        if (is_directory) {
            std::filesystem::create_directories(destination, ec);
            if (ec) {
                return fail(ArchiveFault::DirectoryCreateFailed, os_error_text(ec.value()));
            }
            continue;
        }
        if (++files > limits.max_files) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0) {
            return fail(ArchiveFault::EntrySizeInvalid, "the entry declares no size");
        }
        auto const size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (total > UINT64_MAX - size) {
            return fail(ArchiveFault::SizeOverflow);
        }
        total += size;
        if (total > limits.max_total_bytes) {
            return fail(ArchiveFault::ExtractedSizeExceeded);
        }
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) {
            return fail(ArchiveFault::ParentCreateFailed, os_error_text(ec.value()));
        }
        if (auto written = write_file_entry(reader, entry, destination); !written) {
            return fail(written.error().fault, std::move(written.error().cause));
        }
    }
}

} // namespace

namespace {

auto from_memory(std::span<std::byte const> archive) {
    return [archive](struct archive* reader) { return archive_read_open_memory(reader, archive.data(), archive.size()); };
}

std::optional<std::string_view> every_entry(std::string_view path) { return path; }

} // namespace

std::expected<void, ArchiveFailure> extract_tar_gz(std::span<std::byte const> archive,
                                                   std::filesystem::path const& target, ArchiveLimits const& limits) {
    auto extracted = extract_entries(from_memory(archive), target, ArchiveRules{}, limits, &every_entry);
    if (!extracted) {
        return std::unexpected(std::move(extracted).error());
    }
    return {};
}

std::expected<void, ArchiveFailure> extract_tar_gz_file(std::filesystem::path const& archive,
                                                        std::filesystem::path const& target, ArchiveRules const& rules,
                                                        ArchiveLimits const& limits) {
    auto open = [&archive](struct archive* reader) {
        return archive_read_open_filename(reader, archive.c_str(), file_read_block_bytes);
    };
    auto extracted = extract_entries(open, target, rules, limits, &every_entry);
    if (!extracted) {
        return std::unexpected(std::move(extracted).error());
    }
    return {};
}

std::expected<std::uint64_t, ArchiveFailure> extract_tar_gz_selected(std::span<std::byte const> archive,
                                                                     std::filesystem::path const& target,
                                                                     ArchiveSelection const& selection,
                                                                     ArchiveLimits const& limits) {
    return extract_entries(from_memory(archive), target, ArchiveRules{}, limits,
                           [&selection](std::string_view path) { return selected_rest(path, selection); });
}

std::expected<ArchiveFiles, ArchiveFailure> read_tar_gz_files(std::span<std::byte const> archive, std::size_t skip_leading,
                                                             ArchiveLimits const& limits) {
    auto opened = open_tar_gz(from_memory(archive));
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    struct archive* const reader = opened->get();
    ArchiveSelection const selection{skip_leading, {}};
    ArchiveFiles files;
    std::uint64_t entries = 0;
    std::uint64_t declared_total = 0;
    std::uint64_t inflated_total = 0;
    for (;;) {
        auto next = next_tar_entry(reader);
        if (!next) {
            return std::unexpected(std::move(next).error());
        }
        if (!*next) {
            return files;
        }
        auto const [entry, path] = **next;
        auto const fail = [&](ArchiveFault fault, std::string cause = {}) {
            return std::unexpected(ArchiveFailure{fault, std::move(cause), std::string(path)});
        };
        if (++entries > limits.max_entries) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
        if (is_link_entry(entry)) {
            auto unsafe = fail(ArchiveFault::EntryTypeUnsafe);
            unsafe.error().link = true;
            return unsafe;
        }
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_sparse_count(entry) > 0) {
            continue;
        }
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0) {
            return fail(ArchiveFault::EntrySizeInvalid, "the entry declares no size");
        }
        auto const size = static_cast<std::uint64_t>(archive_entry_size(entry));
        // Counted before the path is looked at: a file whose path is then passed over weighs too.
        if (declared_total > UINT64_MAX - size) {
            return fail(ArchiveFault::SizeOverflow);
        }
        declared_total += size;
        if (declared_total > limits.max_total_bytes) {
            return fail(ArchiveFault::ExtractedSizeExceeded);
        }
        auto const rest = selected_rest(path, selection);
        if (!rest) {
            if (path.starts_with('/')) {
                return fail(ArchiveFault::PathTraversal);
            }
            continue; // nothing left after the skipped segments
        }
        auto const segments = split_portable_relative_path(*rest, LeadingDot::Drop);
        if (!segments) {
            return fail(ArchiveFault::PathTraversal);
        }
        if (segments->empty()) {
            continue;
        }
        std::string key;
        for (auto const& segment : *segments) {
            if (!key.empty()) {
                key += '/';
            }
            key += segment;
        }
        std::string data;
        data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, limits.max_total_bytes)) + 1);
        void const* block = nullptr;
        std::size_t block_size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int const read = archive_read_data_block(reader, &block, &block_size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            if (read != ARCHIVE_OK) {
                return fail(ArchiveFault::UnpackFailed, archive_error_text(reader));
            }
            // The inflated bytes are counted as they come, whatever the header claimed.
            inflated_total += block_size;
            if (data.size() + block_size > size) {
                return fail(ArchiveFault::EntrySizeMismatch);
            }
            if (inflated_total > limits.max_total_bytes) {
                return fail(ArchiveFault::ExtractedSizeExceeded);
            }
            data.append(static_cast<char const*>(block), block_size);
        }
        if (data.size() != size) {
            return fail(ArchiveFault::EntrySizeMismatch);
        }
        files.insert_or_assign(std::move(key), std::move(data));
        if (files.size() > limits.max_files) {
            return fail(ArchiveFault::EntryLimitExceeded);
        }
    }
}

} // namespace tarvex
