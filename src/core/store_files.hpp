#pragma once
// The program's own store files: its database with the files SQLite keeps beside it, and its
// instance lock. A write to a path the user names (a backup, an export, an office output) that
// ends at one of them would destroy the store, so core's writes refuse one while it is kept.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tarvex {

// While it lives, the files named are kept from core's writes (`write_file_atomically` and its
// kin, `write_new_file`): judged by identity, the folder's device and inode with the name and,
// for a file that exists, the file's own device and inode, so that the user's link to one or
// another hard link of it is refused too. A kept file need not exist: a name SQLite makes later
// (the journal) is kept as well.
class KeptStoreFiles {
public:
    KeptStoreFiles() = default;
    explicit KeptStoreFiles(std::vector<std::filesystem::path> files);
    KeptStoreFiles(KeptStoreFiles&& other) noexcept;
    KeptStoreFiles& operator=(KeptStoreFiles&& other) noexcept;
    KeptStoreFiles(KeptStoreFiles const&) = delete;
    KeptStoreFiles& operator=(KeptStoreFiles const&) = delete;
    ~KeptStoreFiles();

private:
    void release();
    std::uint64_t id_ = 0;
};

// A child of this program that writes a path the user names (the PDF exporter, which the office
// tool starts) is a process of its own: it learns the kept files from this variable of its
// environment, set by the parent. Not a secret, so the environment serves, and it passes
// through the tool in between. Its value is a list: each kept path made absolute and
// percent-encoded (so that any byte of a path survives), joined by ":".
inline constexpr std::string_view kept_store_files_variable = "TARVEX_KEPT_STORE_FILES";
// "TARVEX_KEPT_STORE_FILES=<list>" of every file kept now, for a child's environment.
[[nodiscard]] std::string kept_store_files_entry();
// Keeps the files such a list names while the result lives; an empty list keeps none.
[[nodiscard]] KeptStoreFiles keep_store_files_of_list(std::string_view list);

// The answer of a write that would replace or make a kept file: io PermissionDenied.
inline constexpr std::string_view store_file_refused = "a file of the program's own store";

// Refuses the entry `name` in the folder `folder` (as fstat gave it), and the file `file` stands
// for when it exists (nullptr when the name is free).
[[nodiscard]] Result<void> refuse_store_file(struct stat const& folder, std::string_view name,
                                             struct stat const* file);
// The same for `path`, its folder reached through its links.
[[nodiscard]] Result<void> refuse_store_file(std::filesystem::path const& path);

} // namespace tarvex
