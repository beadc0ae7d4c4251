#pragma once
// Checks and the writing step of the export of generated documents. The writing is all or
// nothing: every file goes to a temporary sibling first and is moved into place only when all
// of them were written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/fault.hpp"

namespace tarvex {
class Runtime;
}
namespace tarvex::platform {
class Dialogs;
}

namespace tarvex::chat {

inline constexpr std::string_view export_operation = "file.export.write";

struct ExportFailure {
    enum class Kind : std::uint8_t { InvalidFile, InvalidRequest, TargetMissing, Io };
    Kind kind = Kind::InvalidFile;
    IoErrorKind io_kind = IoErrorKind::Other; // Io only
};

// Trimmed, non-empty, no '/' or '\', and an extension of pdf, docx, xlsx or pptx (any case).
[[nodiscard]] bool is_valid_export_name(std::string_view file_name);
// The name passes, no ".." component, and the path ends in a file name.
[[nodiscard]] bool is_safe_export_target(std::filesystem::path const& target, std::string_view file_name);
// The extension as written in the (trimmed) name, for the dialog's filter.
[[nodiscard]] std::string export_extension(std::string_view file_name);

// Standard base64 with canonical padding, surrounding white space ignored.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_export_base64(std::string_view text);

// TVX-FILE-4003 / 4002 / 4001 / 4004 under "file.export.write"; logs the fault.
[[nodiscard]] ClientFaultV1 export_failure_to_command_error(ExportFailure const& failure);

struct ExportTarget {
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
};

// Checks each target (not a directory; its parent exists and is a directory), writes each to a
// temporary sibling, then renames them all into place. On any failure the temporary files are
// removed and no target has changed. Blocking.
[[nodiscard]] std::optional<ExportFailure> write_export_files(std::vector<ExportTarget> const& targets);

struct ExportRequest {
    std::string filename;
    std::string bytes_base64;
};

// The whole export: checks every name and payload, asks where to save each file (one dialog at
// a time, each answered before the next opens), then writes them all or none. True when
// written; false when the user cancelled a dialog, in which case nothing was written.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, ExportFailure>>
save_export_files(Runtime& runtime, platform::Dialogs& dialogs, std::vector<ExportRequest> requests);

} // namespace tarvex::chat
