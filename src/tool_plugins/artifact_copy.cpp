#include "tool_plugins/artifact_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "office_runtime/path_policy.hpp"
#include "office_runtime/office_command_line.hpp"

namespace tarvex::tool_plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Numbered names tried before a random one.
constexpr int max_numbered_candidates = 10000;

json const* string_member(json const& arguments, char const* key)
{
    if (!arguments.is_object())
        return nullptr;
    auto found = arguments.find(key);
    return found != arguments.end() && found->is_string() ? &*found : nullptr;
}

Result<std::string> artifact_id(json const& arguments, char const* key, std::string_view fallback)
{
    auto const* value = string_member(arguments, key);
    auto trimmed = trim_unicode_whitespace(value ? std::string_view(value->get_ref<std::string const&>()) : fallback);
    if (trimmed.empty())
        return std::unexpected(AppError::invalid_input(std::string(key) + " 不能为空"));
    return sanitize_artifact_id(trimmed);
}

struct Source {
    std::string bytes;                     // a text or a JSON value
    std::optional<OpenedRegularFile> file; // a project's file, copied as it is read
    std::string default_name;
};

Result<Source> read_source(project_context::LocalProjectPermissionState const& projects, json const& arguments)
{
    if (auto const* source_path = string_member(arguments, "sourcePath")) {
        auto authorised = TRY(office_runtime::resolve_path_in_projects(
            projects, trim_unicode_whitespace(source_path->get_ref<std::string const&>())));
        auto name = authorised.filename().string();
        if (name.empty() || !is_valid_utf8(name))
            name = "artifact.bin";
        // Opened once without waiting and judged as opened: a FIFO or a device is refused.
        auto file = TRY(open_regular_file(authorised, std::numeric_limits<std::uint64_t>::max()));
        return Source{{}, std::move(file), std::move(name)};
    }
    if (auto const* content = string_member(arguments, "content"))
        return Source{content->get<std::string>(), std::nullopt, "artifact.txt"};
    if (arguments.is_object())
        if (auto value = arguments.find("json"); value != arguments.end()) {
            try {
                return Source{value->dump(2), std::nullopt, "artifact.json"};
            } catch (json::exception const& error) {
                return std::unexpected(AppError::serialization(error.what()));
            }
        }
    return std::unexpected(AppError::invalid_input("缺少 sourcePath、content 或 json"));
}

Result<std::string> checked_file_name(json const& arguments, std::string default_name)
{
    std::string name = std::move(default_name);
    if (auto const* given = string_member(arguments, "fileName"))
        if (auto trimmed = trim_unicode_whitespace(given->get_ref<std::string const&>()); !trimmed.empty())
            name = std::string(trimmed);
    auto component = office_runtime::final_path_component(name);
    // The system would end the name at a NUL and write another file than the one answered.
    if (!component || !is_system_text(name))
        return std::unexpected(AppError::invalid_input("产物文件名不合法"));
    if (*component != name || trim_unicode_whitespace(*component).empty())
        return std::unexpected(AppError::security_violation("产物文件名不能包含路径"));
    return name;
}

// Creates the file only when nothing is at the path, a link included; none when something is.
Result<std::optional<int>> create_exclusive(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file_mode);
    if (fd >= 0)
        return std::optional<int>(fd);
    if (errno == EEXIST)
        return std::optional<int>();
    return std::unexpected(AppError::io_from_errno(errno));
}

// The first free name of name, stem-1.ext, stem-2.ext, ..., then stem-<uuid>.ext; the file is
// created as it is chosen, so two calls never take the same one.
Result<std::pair<std::string, int>> create_target(fs::path const& directory, std::string const& name)
{
    if (auto fd = TRY(create_exclusive(directory / name)))
        return std::pair(name, *fd);
    auto dot = name.rfind('.');
    bool const has_extension = dot != std::string::npos && dot != 0;
    std::string const stem = has_extension ? name.substr(0, dot) : name;
    std::string const extension = has_extension ? name.substr(dot) : std::string();
    for (int n = 1; n <= max_numbered_candidates; ++n) {
        auto candidate = stem + "-" + std::to_string(n) + extension;
        if (auto fd = TRY(create_exclusive(directory / candidate)))
            return std::pair(candidate, *fd);
    }
    auto candidate = stem + "-" + new_uuid_v4() + extension;
    if (auto fd = TRY(create_exclusive(directory / candidate)))
        return std::pair(candidate, *fd);
    return std::unexpected(AppError::io_from_errno(EEXIST));
}

struct Copied {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// A project's file goes over in pieces, hashed on the way, so that a large one never sits in
// memory whole; at most the size it had when it was opened is copied.
Result<Copied> write_source(Source const& source, int fd)
{
    Sha256Stream hash;
    if (!source.file) {
        TRY(write_all(fd, source.bytes));
        hash.update(source.bytes);
        return Copied{source.bytes.size(), hash.finish_hex()};
    }
    std::array<char, 64 * 1024> buffer{};
    Copied copied;
    for (auto left = source.file->size; left > 0;) {
        auto const got = ::read(source.file->fd.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(AppError::io_from_errno(errno));
        if (got == 0)
            break;
        std::string_view const piece(buffer.data(), static_cast<std::size_t>(got));
        TRY(write_all(fd, piece));
        hash.update(piece);
        copied.bytes += piece.size();
        left -= piece.size();
    }
    copied.sha256 = hash.finish_hex();
    return copied;
}

} // namespace

std::string sanitize_artifact_id(std::string_view id)
{
    std::string sanitised;
    for (std::size_t at = 0; at < id.size();) {
        auto lead = static_cast<unsigned char>(id[at]);
        bool const kept = (lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z') || (lead >= '0' && lead <= '9') ||
                          lead == '-';
        sanitised += kept ? static_cast<char>(lead) : '_';
        at += utf8_sequence_length(id, at); // a multi-byte character counts once
    }
    return sanitised;
}

std::string content_sha256_hex(std::string_view bytes)
{
    auto digest = sha256(bytes);
    return hex_lower(digest);
}

Result<json> write_artifact_copy(fs::path const& data_directory,
                                 project_context::LocalProjectPermissionState const& projects, json const& arguments)
{
    auto workflow = TRY(artifact_id(arguments, "workflowId", "ad-hoc-workflow"));
    auto execution = TRY(artifact_id(arguments, "executionId", "manual-run"));
    auto source = TRY(read_source(projects, arguments));
    auto name = TRY(checked_file_name(arguments, std::move(source.default_name)));

    auto relative = fs::path("workflows") / workflow / "runs" / execution / "artifacts";
    auto directory = data_directory / relative;
    TRY(ensure_private_directory(directory));
    auto [file_name, fd] = TRY(create_target(directory, name));
    ScopeGuard close_file([fd] { ::close(fd); });
    auto copied = write_source(source, fd);
    if (!copied) {
        // A copy cut short is no copy: its name is left free.
        ::unlink((directory / file_name).c_str());
        return std::unexpected(std::move(copied).error());
    }

    auto const* source_step = string_member(arguments, "sourceStep");
    return json{{"artifactRef", (relative / file_name).string()},
                {"path", (directory / file_name).string()},
                {"fileName", file_name},
                {"bytes", copied->bytes},
                {"sha256", copied->sha256},
                {"sourceStep", source_step ? *source_step : json(nullptr)}};
}

} // namespace tarvex::tool_plugins
