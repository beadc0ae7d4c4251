#pragma once
// Small gzip tar archives made in tests, hostile ones included, and gzip itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::test {

enum class TarKind : std::uint8_t { File, Directory, Symlink, Hardlink, Fifo, CharDevice };

struct TarEntry {
    std::string path;
    TarKind kind = TarKind::File;
    std::string data;
    unsigned perm = 0644;
    std::string link; // target of a symbolic or hard link
};

// The bytes in the gzip format.
[[nodiscard]] std::string gzip_of(std::string_view raw);

// A PAX tar of the entries in order, gzip-compressed.
[[nodiscard]] std::vector<std::byte> make_tar_gz(std::vector<TarEntry> const& entries);

// One raw ustar header for a regular file that declares `declared_size` bytes, followed by no
// data at all: the archive ends inside the entry. Gzip-compressed.
[[nodiscard]] std::vector<std::byte> make_truncated_tar_gz(std::string const& path, std::uint64_t declared_size);

// A gzip tar whose first entry, of type flag `type` (a regular file unless told), is at `path`
// and holds `zeros` zero bytes (a multiple of 512), then the entries of `after`. The zeros are one small gzip member repeated, so neither
// the test nor the disk ever holds them: 16 GiB take about 16 MiB.
[[nodiscard]] std::vector<std::byte> make_tar_gz_hiding_zeros(std::string const& path, std::uint64_t zeros,
                                                              std::vector<TarEntry> const& after, char type = '0');

} // namespace tarvex::test
