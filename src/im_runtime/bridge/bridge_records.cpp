#include "im_runtime/bridge/bridge_records.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/file_io.hpp"
#include "core/json_read.hpp"
#include "core/path_inside.hpp"
#include "core/text.hpp"

namespace tarvex::im_runtime {

namespace fs = std::filesystem;

namespace {

template <class T>
auto member() { return exact_member<T>; }

// One body as one record: a parse failure and a reading failure are both `serialization`.
template <class T, class Read>
Result<T> read_body(std::string_view body, std::string_view record, std::size_t field_count, Read read)
{
    auto document = parse_json_document(body, peer_message_options);
    if (!document)
        return std::unexpected(AppError::serialization(document.error().message));
    JsonStructReader reader(document->root, json::json_pointer(), *document, field_count,
                            {.map = {.record = record}});
    auto value = read(reader);
    auto finished = reader.finish(std::move(value));
    if (!finished)
        return std::unexpected(AppError::serialization(std::move(finished).error()));
    return std::move(*finished);
}

using OptionalText = std::optional<std::string>;

} // namespace

Result<SessionRequest> read_session_request(std::string_view body)
{
    return read_body<SessionRequest>(body, "SessionRequest", 1, [](JsonStructReader& reader) {
        return SessionRequest{reader.defaulted<OptionalText>("sessionId", member<OptionalText>(), std::nullopt)};
    });
}

Result<SessionPromptRequest> read_session_prompt_request(std::string_view body)
{
    return read_body<SessionPromptRequest>(body, "SessionPromptRequest", 3, [](JsonStructReader& reader) {
        SessionPromptRequest request;
        request.session_id = reader.required<std::string>("sessionId", member<std::string>());
        request.prompt = reader.required<std::string>("prompt", member<std::string>());
        request.file_references =
            reader.defaulted<std::vector<std::string>>("fileReferences", member<std::vector<std::string>>());
        return request;
    });
}

Result<SessionCancelRequest> read_session_cancel_request(std::string_view body)
{
    return read_body<SessionCancelRequest>(body, "SessionCancelRequest", 1, [](JsonStructReader& reader) {
        return SessionCancelRequest{reader.required<std::string>("sessionId", member<std::string>())};
    });
}

Result<SessionModeRequest> read_session_mode_request(std::string_view body)
{
    return read_body<SessionModeRequest>(body, "SessionModeRequest", 2, [](JsonStructReader& reader) {
        SessionModeRequest request;
        request.session_id = reader.required<std::string>("sessionId", member<std::string>());
        request.mode_id = reader.required<std::string>("modeId", member<std::string>());
        return request;
    });
}

Result<PermissionResponseRequest> read_permission_response_request(std::string_view body)
{
    return read_body<PermissionResponseRequest>(body, "PermissionResponseRequest", 3, [](JsonStructReader& reader) {
        PermissionResponseRequest request;
        request.id = reader.required<std::string>("id", member<std::string>());
        request.allowed = reader.required<bool>("allowed", member<bool>());
        request.value = reader.defaulted<OptionalText>("value", member<OptionalText>(), std::nullopt);
        return request;
    });
}

Result<EventsRequest> read_events_request(std::string_view body)
{
    return read_body<EventsRequest>(body, "EventsRequest", 3, [](JsonStructReader& reader) {
        EventsRequest request;
        request.session_id = reader.required<std::string>("sessionId", member<std::string>());
        request.execution_id = reader.defaulted<OptionalText>("executionId", member<OptionalText>(), std::nullopt);
        request.after = reader.defaulted<std::uint64_t>("after", member<std::uint64_t>(), 0);
        return request;
    });
}

Result<void> validate_bridge_session_id(std::string_view session_id)
{
    if (session_id.size() > max_bridge_session_id_bytes || trim_unicode_whitespace(session_id).empty())
        return std::unexpected(AppError::invalid_input("im_acp_session_invalid"));
    return {};
}

Result<std::string> validate_bridge_prompt(std::string_view prompt)
{
    auto trimmed = trim_unicode_whitespace(prompt);
    if (trimmed.empty() || trimmed.size() > max_bridge_prompt_bytes)
        return std::unexpected(AppError::invalid_input("im_acp_prompt_invalid"));
    return std::string(trimmed);
}

Result<config::ChatPermissionMode> bridge_mode_of(std::string_view mode_id)
{
    // A remote sender's "default" is the desktop's default mode, as its description promises,
    // not full access.
    if (mode_id == "default")
        return config::ChatPermissionMode::Default;
    if (mode_id == "full_access")
        return config::ChatPermissionMode::FullAccess;
    if (mode_id == "plan")
        return config::ChatPermissionMode::AutoReview;
    return std::unexpected(AppError::invalid_input("im_acp_mode_unsupported"));
}

std::string bridge_attachment_mime_type(fs::path const& path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> types{{
        {"md", "text/plain"},
        {"txt", "text/plain"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"json", "application/json"},
    }};
    auto const name = path.filename().string();
    auto const dot = name.rfind('.');
    // A name that only starts with "." (".env") has no extension.
    if (dot == std::string::npos || dot == 0)
        return "application/octet-stream";
    auto extension = std::string_view(name).substr(dot + 1);
    if (!is_valid_utf8(extension))
        return "application/octet-stream";
    auto lowered = ascii_lowercase(extension);
    for (auto const& [known, type] : types)
        if (lowered == known)
            return std::string(type);
    return "application/octet-stream";
}

Result<agent_runtime::AgentFileReference> prompt_attachment_reference(std::string const& reference,
                                                                      fs::path const& attachment_root)
{
    auto invalid = [] { return std::unexpected(AppError::invalid_input("im_acp_attachment_invalid")); };
    fs::path const path(reference);
    if (reference.empty() || !is_path_text(reference) || !path.is_absolute())
        return invalid();
    // The file itself, links followed: an IM message may name only what the connector wrote
    // into its own data folder, never a file elsewhere on the machine.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(reference.c_str(), nullptr), &std::free);
    if (!resolved)
        return invalid();
    std::error_code error;
    auto root = fs::canonical(attachment_root, error);
    if (error || !path_is_inside(fs::path(resolved.get()), root, FolderItself::Outside))
        return invalid();
    struct stat info {};
    if (::stat(resolved.get(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return invalid();
        return std::unexpected(AppError::io_from_errno(errno));
    }
    if (!S_ISREG(info.st_mode))
        return invalid();
    if (static_cast<std::uintmax_t>(info.st_size) > max_prompt_attachment_bytes)
        return std::unexpected(AppError::invalid_input("im_acp_attachment_too_large"));
    agent_runtime::AgentFileReference file;
    auto const name = path.filename().string();
    file.filename = !name.empty() && is_valid_utf8(name) ? name : "attachment";
    file.path = utf8_lossy(resolved.get());
    file.mime_type = bridge_attachment_mime_type(path);
    return file;
}

Result<std::vector<agent_runtime::AgentFileReference>>
collect_prompt_attachments(std::vector<std::string> const& references, fs::path const& attachment_root)
{
    if (references.size() > max_prompt_attachments)
        return std::unexpected(AppError::invalid_input("im_acp_attachment_limit"));
    std::vector<agent_runtime::AgentFileReference> files;
    files.reserve(references.size());
    for (auto const& reference : references) {
        auto file = TRY(prompt_attachment_reference(reference, attachment_root));
        files.push_back(std::move(file));
    }
    return files;
}

} // namespace tarvex::im_runtime
