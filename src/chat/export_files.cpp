/*
 * Carries generated documents from base64 text in a request to files at paths the user picks.
 * Control enters at save_export_files, which validates the whole batch, then collects one path per
 * document from the dialogs, and then hands the batch to write_export_files. These phases share
 * one vector of targets: the bytes are filled in first and the paths later, matched to the
 * requests by index. A failure travels back as an ExportFailure, which
 * export_failure_to_command_error turns into the client's error code.
 */
#include "chat/export_files.hpp"

#include <cerrno>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/async.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "platform/dialogs.hpp"

namespace tarvex::chat {

namespace {

namespace fs = std::filesystem;

ExportFailure io_failure(int error_number)
{
    return ExportFailure{ExportFailure::Kind::Io, io_error_kind_from_errno(error_number)};
}

ExportFailure invalid_file() { return ExportFailure{ExportFailure::Kind::InvalidFile}; }

} // namespace

bool is_valid_export_name(std::string_view file_name)
{
    auto name = trim_unicode_whitespace(file_name);
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || !is_path_text(name))
        return false;
    auto dot = name.rfind('.');
    // The last dot decides the extension: "a.tar.PDF" counts as pdf, while "report" has no dot and
    // ".pdf" has nothing before it, so both are refused.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    auto extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return false;
    auto const lowered = ascii_lowercase(extension);
    return lowered == "pdf" || lowered == "docx" || lowered == "xlsx" || lowered == "pptx";
}

bool is_safe_export_target(fs::path const& target, std::string_view file_name)
{
    if (!is_valid_export_name(file_name))
        return false;
    // Whole components are compared, so a folder named "a..b" is accepted while "a/../b" is
    // refused.
    for (auto const& component : target)
        if (component == "..")
            return false;
    // A path such as "out/" has no file name, and "out/." ends in the folder itself.
    return target.has_filename() && target.filename() != ".";
}

std::string export_extension(std::string_view file_name)
{
    auto name = trim_unicode_whitespace(file_name);
    auto dot = name.rfind('.');
    // A name without a dot gives an empty string; save_export_files checks the name first, so it
    // does not reach that case.
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

std::optional<std::vector<std::uint8_t>> decode_export_base64(std::string_view text)
{
    auto trimmed = trim_unicode_whitespace(text);
    // Canonical padding: whole groups of four, padding only at the end, from the base64 alphabet.
    if (trimmed.size() % 4 != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        char c = trimmed[i];
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        // An '=' passes only as the last character, or as the one before it when the last is '='
        // too. In "QQ==" both positions 2 and 3 pass; in "Q=Q=" position 1 fails because 1 + 2 is
        // less than 4.
        bool padding = c == '=' && i + 2 >= trimmed.size() &&
                       (i + 1 == trimmed.size() || trimmed[i + 1] == '=');
        if (!alphabet && !padding)
            return std::nullopt;
    }
    auto decoded = base64_decode(trimmed);
    if (!decoded)
        return std::nullopt;
    // Non-canonical trailing bits ("QR==" for "QQ==") would decode to the same bytes: refuse them.
    if (base64_encode(std::span<std::uint8_t const>(*decoded)) != trimmed)
        return std::nullopt;
    return decoded;
}

ClientFaultV1 export_failure_to_command_error(ExportFailure const& failure)
{
    // The starting values already fit both kinds of invalid input, so those cases just break.
    auto code = DesktopErrorCode::File4003;
    std::string_view kind = "validation";
    switch (failure.kind) {
    case ExportFailure::Kind::InvalidFile:
    case ExportFailure::Kind::InvalidRequest: break;
    case ExportFailure::Kind::TargetMissing:
        code = DesktopErrorCode::File4002;
        kind = "io";
        break;
    case ExportFailure::Kind::Io:
        kind = "io";
        // A file or folder that vanished during the write gives the same code as a parent found
        // missing beforehand.
        code = failure.io_kind == IoErrorKind::NotFound           ? DesktopErrorCode::File4002
               : failure.io_kind == IoErrorKind::PermissionDenied ? DesktopErrorCode::File4001
                                                                  : DesktopErrorCode::File4004;
        break;
    }
    return new_command_error(code, export_operation, kind, std::nullopt, std::nullopt, FaultPhase::Command,
                             std::nullopt);
}

std::optional<ExportFailure> write_export_files(std::vector<ExportTarget> const& targets)
{
    std::vector<FileToWrite> files;
    for (auto const& target : targets) {
        struct stat existing {};
        // A failed stat is not an error here, since a new file does not exist yet. stat follows
        // links, so a link to a directory is refused as well.
        if (::stat(target.path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
            return invalid_file();
        auto parent = target.path.parent_path();
        if (!parent.empty()) {
            struct stat folder {};
            if (::stat(parent.c_str(), &folder) != 0) {
                // A missing parent folder has its own kind; other stat errors keep the meaning of
                // errno, which must be read before another call can overwrite it.
                if (errno == ENOENT)
                    return ExportFailure{ExportFailure::Kind::TargetMissing};
                return io_failure(errno);
            }
            if (!S_ISDIR(folder.st_mode))
                return invalid_file();
        }
        // The final rename must not be the step that finds an over-long name: earlier files
        // would already be in place by then.
        auto folder_for_limit = parent.empty() ? fs::path(".") : parent;
        // pathconf gives -1 when there is no fixed limit or it cannot tell, and the check is then
        // skipped. The limit is in bytes: with a limit of 255, 100 three-byte characters plus
        // ".pdf" make 304 and are refused.
        auto name_max = ::pathconf(folder_for_limit.c_str(), _PC_NAME_MAX);
        if (name_max > 0 && target.path.filename().native().size() > static_cast<std::size_t>(name_max))
            return io_failure(ENAMETOOLONG);
        // An exported chat is the user's own: a new file is theirs alone.
        auto const& bytes = target.bytes;
        // The entry only views the bytes, so the targets must stay unchanged until the write below
        // has returned.
        files.push_back({target.path, std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()),
                         private_file_mode});
    }
    // Every target is checked and written beside before the first is replaced. A FIFO, a socket
    // or a device is no file to save into, nor is a link to one, nor another user's link in a
    // shared folder.
    auto written = write_files_atomically(files);
    if (!written) {
        auto const& error = written.error().error;
        // A failure that is not I/O, or that reports invalid input, is blamed on the chosen file;
        // other I/O errors keep their kind for the command error.
        if (error.kind() != AppErrorKind::Io || error.io_kind() == IoErrorKind::InvalidInput)
            return invalid_file();
        return ExportFailure{ExportFailure::Kind::Io, error.io_kind()};
    }
    return std::nullopt;
}

asio::awaitable<std::expected<bool, ExportFailure>>
save_export_files(Runtime& runtime, platform::Dialogs& dialogs, std::vector<ExportRequest> requests)
{
    auto invalid = [](ExportFailure::Kind kind) { return std::unexpected(ExportFailure{kind}); };
    if (requests.empty())
        co_return invalid(ExportFailure::Kind::InvalidRequest);

    std::vector<ExportTarget> targets;
    for (auto const& file : requests) {
        // Names and payloads of the whole batch are checked before the first dialog, so a bad last
        // document does not surface after the user has already picked places for the others.
        if (!is_valid_export_name(file.filename))
            co_return invalid(ExportFailure::Kind::InvalidFile);
        auto bytes = decode_export_base64(file.bytes_base64);
        if (!bytes)
            co_return invalid(ExportFailure::Kind::InvalidRequest);
        // The path stays empty until the dialog loop fills it in. One target is added per request,
        // in order, which is what lets that loop use one index for both vectors.
        targets.push_back({{}, std::move(*bytes)});
    }

    // Nothing is written until every dialog has been answered.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto const& name = requests[i].filename;
        auto extension = export_extension(name);
        auto display = extension;
        for (auto& c : display)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        platform::FileDialog dialog;
        dialog.default_path = std::filesystem::path(name);
        dialog.filters.push_back({display, {extension}});
        // The lambda holds references to the dialog settings in the coroutine frame, which stays
        // alive while this call is awaited. The caller must keep runtime and dialogs alive as
        // well.
        auto chosen = co_await run_blocking(runtime, [&dialogs, &dialog] { return dialogs.save(dialog); });
        // Cancelling any dialog ends the whole export, including documents whose places were
        // already chosen.
        if (!chosen)
            co_return false;
        if (!is_safe_export_target(*chosen, name))
            co_return invalid(ExportFailure::Kind::InvalidFile);
        targets[i].path = std::move(*chosen);
    }

    auto failure = co_await run_blocking(runtime, [&targets] { return write_export_files(targets); });
    if (failure)
        co_return std::unexpected(*failure);
    co_return true;
}

} // namespace tarvex::chat
