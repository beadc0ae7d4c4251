#include "support/tar_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarvex::test {

namespace {

la_ssize_t append_bytes(struct archive*, void* client, void const* buffer, std::size_t length) {
    auto* out = static_cast<std::vector<std::byte>*>(client);
    auto const* bytes = static_cast<std::byte const*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
}

void check(int status, struct archive* writer) {
    if (status < ARCHIVE_WARN) {
        throw std::runtime_error(archive_error_string(writer));
    }
}

} // namespace

namespace {

std::string gzip_at(std::string_view raw, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&stream, raw.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

std::string gzip_of(std::string_view raw) { return gzip_at(raw, Z_BEST_SPEED); }

std::vector<std::byte> make_tar_gz(std::vector<TarEntry> const& entries) {
    std::vector<std::byte> out;
    struct archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    check(archive_write_open(writer, &out, nullptr, append_bytes, nullptr), writer);
    for (auto const& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.perm);
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
        case TarKind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
            break;
        case TarKind::Directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case TarKind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.link.c_str());
            break;
        case TarKind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.link.c_str());
            break;
        case TarKind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        case TarKind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        check(archive_write_header(writer, entry), writer);
        if (item.kind == TarKind::File && !item.data.empty()) {
            archive_write_data(writer, item.data.data(), item.data.size());
        }
        archive_entry_free(entry);
    }
    check(archive_write_close(writer), writer);
    archive_write_free(writer);
    return out;
}

namespace {

// One raw ustar header of a regular file.
std::string file_header(std::string const& path, std::uint64_t declared_size, char type = '0') {
    std::string header(512, '\0');
    std::memcpy(header.data(), path.data(), std::min<std::size_t>(path.size(), 99));
    std::snprintf(header.data() + 100, 8, "%07o", 0644U);
    std::snprintf(header.data() + 108, 8, "%07o", 0U);
    std::snprintf(header.data() + 116, 8, "%07o", 0U);
    std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(declared_size));
    std::snprintf(header.data() + 136, 12, "%011o", 1700000000U);
    header[156] = type;
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : header) {
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    return header;
}

} // namespace

std::vector<std::byte> make_truncated_tar_gz(std::string const& path, std::uint64_t declared_size) {
    auto const packed = gzip_of(file_header(path, declared_size));
    auto const* bytes = reinterpret_cast<std::byte const*>(packed.data());
    return {bytes, bytes + packed.size()};
}

std::vector<std::byte> make_tar_gz_hiding_zeros(std::string const& path, std::uint64_t zeros,
                                                std::vector<TarEntry> const& after, char type) {
    if (zeros % 512 != 0) {
        throw std::invalid_argument("the zeros fill whole tar blocks");
    }
    // A gzip stream may hold many members, each decoding to what follows the one before.
    auto const header = gzip_of(file_header(path, zeros, type));
    std::vector<std::byte> out(reinterpret_cast<std::byte const*>(header.data()),
                               reinterpret_cast<std::byte const*>(header.data()) + header.size());
    constexpr std::uint64_t piece = std::uint64_t{64} << 20;
    auto const zeros_member = [](std::uint64_t count) {
        // Compressed hard: zeros shrink to about a thousandth.
        auto const member = gzip_at(std::string(static_cast<std::size_t>(count), '\0'), Z_BEST_COMPRESSION);
        auto const* bytes = reinterpret_cast<std::byte const*>(member.data());
        return std::vector<std::byte>(bytes, bytes + member.size());
    };
    auto const whole = zeros_member(std::min(zeros, piece));
    for (std::uint64_t left = zeros; left >= piece; left -= piece) {
        out.insert(out.end(), whole.begin(), whole.end());
    }
    if (zeros % piece != 0) {
        auto const rest = zeros_member(zeros % piece);
        out.insert(out.end(), rest.begin(), rest.end());
    }
    auto const tail = make_tar_gz(after);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

} // namespace tarvex::test
