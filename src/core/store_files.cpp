/*
 * Keeps a process-wide list of files that writes must not touch and checks write targets against
 * it. A KeptStoreFiles holds only an id; its paths sit in one mutex-guarded register, added by the
 * constructor and erased by release. The refuse_store_file functions compare a target with that
 * register by device and inode, looked up at each call. kept_store_files_entry and
 * keep_store_files_of_list carry the list to a child process and register it there.
 */
#include "core/store_files.hpp"

#include <mutex>
#include <utility>

#include "core/text.hpp"

namespace tarvex {

namespace {

namespace fs = std::filesystem;

struct Kept {
    std::uint64_t id;
    fs::path file;
};

struct Register {
    std::mutex mutex;
    std::vector<Kept> files;
    // Ids start at 1 because a KeptStoreFiles with id 0 holds nothing.
    std::uint64_t next_id = 1;
};

Register& kept_files()
{
    static Register kept;
    return kept;
}

bool same_file(struct stat const& one, struct stat const& other)
{
    // Inode numbers are unique only within one device, so both must match.
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

} // namespace

KeptStoreFiles::KeptStoreFiles(std::vector<fs::path> files)
{
    auto& kept = kept_files();
    std::lock_guard lock(kept.mutex);
    id_ = kept.next_id++;
    for (auto& file : files)
        kept.files.push_back({id_, std::move(file)});
}

// The entries stay registered under the same id. The moved-from object drops to 0, so its
// destructor erases nothing.
KeptStoreFiles::KeptStoreFiles(KeptStoreFiles&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

KeptStoreFiles& KeptStoreFiles::operator=(KeptStoreFiles&& other) noexcept
{
    if (this != &other) {
        // Entries held so far must go first: once id_ is overwritten, nothing could find them
        // again.
        release();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

KeptStoreFiles::~KeptStoreFiles() { release(); }

void KeptStoreFiles::release()
{
    if (id_ == 0)
        return;
    auto& kept = kept_files();
    std::lock_guard lock(kept.mutex);
    std::erase_if(kept.files, [this](Kept const& file) { return file.id == id_; });
    id_ = 0;
}

std::string kept_store_files_entry()
{
    std::string entry = std::string(kept_store_files_variable) + "=";
    auto& kept = kept_files();
    std::lock_guard lock(kept.mutex);
    bool first = true;
    for (auto const& store : kept.files) {
        std::error_code error;
        // The child may run in another working directory, where a relative path would name another
        // file.
        auto const absolute = fs::absolute(store.file, error);
        if (!first)
            entry += ':';
        first = false;
        // A ":" inside a path becomes "%3A", so a bare ":" in the list can only be the separator.
        entry += percent_encode((error ? store.file : absolute).native(), "/");
    }
    return entry;
}

KeptStoreFiles keep_store_files_of_list(std::string_view list)
{
    std::vector<fs::path> files;
    while (!list.empty()) {
        auto const end = list.find(':');
        auto const item = list.substr(0, end);
        if (!item.empty())
            files.emplace_back(percent_decode(item));
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return files.empty() ? KeptStoreFiles() : KeptStoreFiles(std::move(files));
}

Result<void> refuse_store_file(struct stat const& folder, std::string_view name, struct stat const* file)
{
    auto& kept = kept_files();
    std::lock_guard lock(kept.mutex);
    for (auto const& store : kept.files) {
        // Looked up afresh: SQLite removes and makes its files beside the database as it runs.
        struct stat found {};
        // The name is compared within its folder, so a file that does not exist yet is matched
        // too.
        bool const same_name = store.file.filename() == name &&
                               ::stat(store.file.parent_path().c_str(), &found) == 0 && same_file(found, folder);
        bool const same_content = file != nullptr && ::stat(store.file.c_str(), &found) == 0 && same_file(found, *file);
        if (same_name || same_content)
            return std::unexpected(AppError::io(IoErrorKind::PermissionDenied, std::string(store_file_refused)));
    }
    return {};
}

Result<void> refuse_store_file(fs::path const& path)
{
    auto folder_path = path.parent_path();
    // A bare name such as "out.db" has an empty parent, and stat of "" would fail and skip the
    // check.
    if (folder_path.empty())
        folder_path = ".";
    struct stat folder {};
    if (::stat(folder_path.c_str(), &folder) != 0)
        return {}; // no folder, no file of it to keep: the write itself answers
    struct stat file {};
    bool const exists = ::stat(path.c_str(), &file) == 0;
    return refuse_store_file(folder, path.filename().native(), exists ? &file : nullptr);
}

} // namespace tarvex
