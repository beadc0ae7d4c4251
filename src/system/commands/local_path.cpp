/*
 * Turns a path typed as text into an accepted path or one of a few failure kinds, and turns those
 * kinds into the faults a client receives. The check asks the file system through stat, first with
 * the text as given and then, if nothing is there, with its percent escapes decoded. Separately,
 * editor links are built from a scheme, a path and an optional position, with the list of schemes
 * read from the environment. No state is kept between calls.
 */
#include "system/commands/local_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/file_io.hpp"
#include "core/text.hpp"

namespace tarvex::system::commands {

namespace fs = std::filesystem;

namespace {

LocalPathFailure failure_from_errno(int error_number)
{
    switch (error_number) {
    case ENOENT:
        return LocalPathFailure::IoNotFound;
    case EACCES:
    case EPERM:
        return LocalPathFailure::IoPermissionDenied;
    default:
        return LocalPathFailure::Validation;
    }
}

// stat(2) follows links, as opening does.
std::expected<AcceptedPath, int> read_metadata(std::string const& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(errno);
    // Anything that exists is accepted, a directory too; the flag tells whether it is a regular
    // file.
    return AcceptedPath{fs::path(path), S_ISREG(info.st_mode)};
}

} // namespace

std::expected<AcceptedPath, LocalPathFailure> check_local_path(std::string_view text)
{
    // A NUL byte would end the path early for the system: what is checked must be what opens.
    auto named = user_path(text, PathUse::Read);
    if (!named)
        return std::unexpected(LocalPathFailure::Validation);
    auto const path = std::move(*named).native();
    if (path.empty() || !fs::path(path).is_absolute())
        return std::unexpected(LocalPathFailure::Validation);
    auto typed = read_metadata(path);
    if (typed)
        return *typed;
    // The literal name wins: a file really called "/tmp/a%20b" is found above, and only when it is
    // absent is "/tmp/a b" tried. Other errors, such as a denied folder, are reported without a
    // second attempt.
    if (typed.error() == ENOENT && path.find('%') != std::string::npos) {
        auto decoded = utf8_lossy(percent_decode(path));
        if (decoded == path)
            return std::unexpected(LocalPathFailure::IoNotFound);
        // Decoding can bring in bytes the typed text did not contain, such as a NUL from %00, so
        // the result is checked again before stat sees it.
        if (!is_path_text(decoded))
            return std::unexpected(LocalPathFailure::Validation);
        auto second = read_metadata(decoded);
        if (second)
            return *second;
        return std::unexpected(failure_from_errno(second.error()));
    }
    return std::unexpected(failure_from_errno(typed.error()));
}

std::vector<std::string> read_local_reference_schemes()
{
    std::vector<std::string> defaults{"cursor", "vscode", "vscode-insiders"};
    char const* value = std::getenv("TARVEX_LOCAL_REFERENCE_SCHEMES");
    if (value == nullptr || !is_valid_utf8(value))
        return defaults;
    std::vector<std::string> schemes;
    std::string_view rest(value);
    while (true) {
        auto comma = rest.find(',');
        // Without a further comma the count is npos, which takes the whole remainder as the last
        // piece.
        auto piece = trim_unicode_whitespace(rest.substr(0, comma));
        if (!piece.empty())
            schemes.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    // A value of only commas and blanks counts as unset.
    return schemes.empty() ? defaults : schemes;
}

std::string build_local_reference_url(std::string_view scheme, std::string_view path, std::optional<std::uint32_t> line,
                                      std::uint32_t column)
{
    std::string url(scheme);
    url += "://file";
    // Path separators and a drive colon stay readable in the editor's link.
    url += percent_encode(path, "/:\\");
    if (line)
        url += ":" + std::to_string(*line) + ":" + std::to_string(column);
    return url;
}

ClientFaultV1 local_path_fault(LocalPathFailure failure, std::string_view operation)
{
    switch (failure) {
    case LocalPathFailure::Validation:
        return command_fault(DesktopErrorCode::File4003, operation, "validation");
    case LocalPathFailure::IoNotFound:
        return command_fault(DesktopErrorCode::File4002, operation, "ioNotFound");
    case LocalPathFailure::IoPermissionDenied:
        return command_fault(DesktopErrorCode::File4001, operation, "ioPermissionDenied");
    case LocalPathFailure::Opener:
        return command_fault(DesktopErrorCode::File4001, operation, "opener");
    }
    return command_fault(DesktopErrorCode::File4003, operation, "validation");
}

} // namespace tarvex::system::commands
