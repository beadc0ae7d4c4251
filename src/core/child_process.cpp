#include "core/child_process.hpp"

#include <unistd.h>

#include <array>

extern char** environ;

namespace tarvex::child {

namespace {

bool name_matches(std::string_view pattern, std::string_view name)
{
    if (pattern.ends_with('*'))
        return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
}

} // namespace

std::vector<std::string> allow_listed_environment(std::span<std::string_view const> names, char const* const* source)
{
    if (source == nullptr)
        source = environ;
    std::vector<std::string> picked;
    for (auto pattern : names) {
        for (auto entry = source; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos || equals == 0)
                continue;
            auto name = text.substr(0, equals);
            if (!name_matches(pattern, name))
                continue;
            // A name listed twice (or matched by two patterns) is passed once.
            bool taken = false;
            for (auto const& earlier : picked)
                taken = taken || std::string_view(earlier).substr(0, earlier.find('=')) == name;
            if (!taken)
                picked.emplace_back(text);
        }
    }
    return picked;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    while (true) {
        auto colon = search_path.find(':');
        auto directory = search_path.substr(0, colon);
        // An empty or relative entry would make the result depend on the working directory.
        if (directory.starts_with('/')) {
            auto candidate = std::filesystem::path(directory) / name;
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos)
            return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

boost::asio::awaitable<Result<CappedOutput>> read_to_end_capped(Child& process, OutputStream stream, std::size_t limit)
{
    CappedOutput read;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = co_await process.read_some(stream, buffer);
        if (!got)
            co_return std::unexpected(std::move(got).error());
        if (*got == 0)
            co_return read;
        if (read.over_limit)
            continue;
        read.bytes.append(buffer.data(), *got);
        if (read.bytes.size() > limit) {
            read.over_limit = true;
            read.bytes.clear();
        }
    }
}

} // namespace tarvex::child
