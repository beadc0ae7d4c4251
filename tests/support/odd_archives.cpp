#include "support/odd_archives.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tarvex::test {

std::span<OddArchiveRow const> odd_archive_rows()
{
    static std::vector<OddArchiveRow> const rows = {
        {"contiguous", "a contiguous file (type \"7\")", {}},
        {"dump-directory", "a GNU dump directory (type \"D\")", {}},
        {"old-gnu-names", "an old GNU names script (type \"N\")", {}},
        {"unknown-flag", "an entry of an unknown type \"Z\"", {}},
        {"global-header", "a PAX global header (type \"g\") inside the folder, then a file", {{"after.py", "a"}}},
        {"global-header-at-end", "a PAX global header inside the folder as the archive's last record", {}},
        {"top-global-header", "a PAX global header at the archive's top, then a file", {{"f.py", "f"}}},
        {"pax-utf8-name", "a PAX name beyond ASCII", {{"données/é.py", "é"}}},
        {"gnu-utf8-name", "a GNU name beyond ASCII", {{"données/é.py", "é"}}},
        {"gnu-raw-name", "a GNU name that is not UTF-8", {}},
        {"pax-raw-name", "a PAX name that is not UTF-8 (hdrcharset=BINARY)", {}},
        {"letter-case", "A.py beside a.py", {{"A.py", "upper"}, {"a.py", "lower"}}},
        {"repeated-path", "x.py twice", {{"x.py", "second"}}},
        {"directories", "empty directory entries beside a file", {{"d/f.py", "f"}}, {"empty", "d/e"}},
        {"symlink", "a symbolic link to a file beside it", {{"f.py", "f"}}},
        {"hardlink", "a hard link to a file beside it", {{"f.py", "f"}}},
        {"fifo", "a FIFO", {}},
        {"gnu-tar-sparse", "a sparse file by GNU tar (type \"S\")", {}},
        {"gnu-tar-long-name", "a long name by GNU tar (an \"L\" record)", {{"long/" + std::string(120, 'n') + ".py", "l"}}},
        {"gnu-tar-pax-name", "a name beyond ASCII by GNU tar in PAX format", {{"données/é.py", "é"}}},
        {"pax-unicode-forms", "\"é\" composed and decomposed, two PAX names",
         {{"\u00e9.py", "composed"}, {"e\u0301.py", "decomposed"}}},
        {"gnu-tar-long-link", "a symbolic link whose long target is a \"K\" record, by GNU tar",
         {{std::string(120, 'n') + ".py", "l"}}},
        {"gnu-tar-volume", "a volume header (type \"V\") by GNU tar, then a file", {{"f.py", "f"}}},
        {"plain-tar", "a tar archive without gzip", {}},
        {"gzip-trailing-garbage", "a gzip tar archive with bytes after the gzip stream", {}},
    };
    return rows;
}

std::vector<std::byte> make_odd_archive(std::string_view row, std::string_view prefix,
                                        std::vector<std::pair<std::string, std::string>> const& base)
{
    auto const out = std::filesystem::temp_directory_path() /
                     ("tarvex-odd-" + std::to_string(::getpid()) + "-" + std::string(row) + ".tar.gz");
    // Every argument single-quoted for the shell, so any text passes as it stands.
    auto quoted = [](std::string_view text) {
        std::string words = "'";
        for (char c : text)
            words += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return words + "'";
    };
    std::string command = "python3 " + quoted(TARVEX_ODD_ARCHIVE_SCRIPT) + " " + quoted(row) + " " + quoted(prefix) + " " +
                          quoted(out.string());
    for (auto const& [path, text] : base)
        command += " " + quoted(path + "=" + text);
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("odd_archive.py failed for " + std::string(row));
    std::ifstream in(out, std::ios::binary);
    std::string const bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(out);
    auto const* data = reinterpret_cast<std::byte const*>(bytes.data());
    return {data, data + bytes.size()};
}

std::map<std::string, std::string> regular_files_below(std::filesystem::path const& folder,
                                                       std::vector<std::string> const& skip)
{
    std::map<std::string, std::string> found;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file() || it->is_symlink())
            continue;
        auto const relative = it->path().lexically_relative(folder).generic_string();
        if (std::find(skip.begin(), skip.end(), relative) != skip.end())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        found[relative] = std::string{std::istreambuf_iterator<char>(in), {}};
    }
    return found;
}

} // namespace tarvex::test
