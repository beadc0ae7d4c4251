#include "python_runtime/runtime_pointer.hpp"

// States of the root as the next read sees them (C current, P pending, B backup): none; C; C+P
// (applied when P's interpreter exists, else C stays); P; B+P (restore B, then apply P); B+C
// (delete B); B (restore it). "current.json" only ever changes by a rename, so a reader sees the
// old record or the new one, never a part; "pending.json" is written whole by
// write_file_atomically. The switch and its repair are core's pointer switch.
// (1) Only the holder of PythonPointerHold renames the files: an installation across its switch
//     (under python_runtime_lock), a read while nobody else holds it. Two callers whose renames
//     interleave undo each other's switch, and an installation that failed so withdrew its folder
//     while "current.json" already named it.
// (2) A read that cannot take the hold renames nothing and reads "current.json", or while the
//     holder is between its renames the backup that it replaces.

#include <system_error>
#include <vector>

#include "core/archive.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/staged_folder.hpp"
#include "python_runtime/components.hpp"

namespace tarvex::python_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A pointer file is a few dozen bytes; anything much larger is not one.
constexpr std::size_t max_pointer_bytes = 64 << 10;

struct PointerPaths {
    fs::path current, pending, backup;
};

PointerPaths pointer_paths(fs::path const& data_dir)
{
    auto root = python_runtime_root(data_dir);
    return {root / "current.json", root / "pending.json", root / "current.json.replace-backup"};
}

// "Exists": the file system reports metadata for the path (a dangling link counts).
bool path_exists(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool regular_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

ResolvedPythonRuntime resolve(fs::path const& data_dir, CurrentPythonRuntime const& record)
{
    auto installation = path_below(python_runtime_installations_dir(data_dir), record.dir_name);
    return {installation, path_below(installation, record.executable)};
}

bool pointer_paths_safe(CurrentPythonRuntime const& record)
{
    return is_plain_relative_path(record.dir_name) && is_plain_relative_path(record.executable);
}

// What PythonPointerHold holds (1).
std::mutex pointer_files_mutex;

// The pointer file to read, or none: current.json, or while a holder is between its renames (2)
// the backup it replaces; once that goes, the new current.json stands.
Result<std::optional<std::string>> read_pointer_as_it_stands(PointerPaths const& paths, bool settled)
{
    std::vector<fs::path> candidates{paths.current};
    if (!settled)
        candidates.insert(candidates.end(), {paths.backup, paths.current});
    for (auto const& candidate : candidates) {
        if (!path_exists(candidate))
            continue;
        auto bytes = read_regular_file(candidate, max_pointer_bytes);
        if (bytes)
            return std::optional<std::string>(std::move(*bytes));
        // Renamed away between the look and the open: the next candidate is where it went.
        if (settled || bytes.error().io_kind() != IoErrorKind::NotFound)
            return std::unexpected(std::move(bytes).error());
    }
    return std::optional<std::string>();
}

} // namespace

PythonPointerHold PythonPointerHold::wait() { return PythonPointerHold(std::unique_lock(pointer_files_mutex)); }

std::optional<PythonPointerHold> PythonPointerHold::try_take()
{
    std::unique_lock lock(pointer_files_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return std::nullopt;
    return PythonPointerHold(std::move(lock));
}

fs::path path_below(fs::path const& base, std::string_view relative)
{
    auto path = base;
    for (auto const& segment : split_portable_relative_path(relative, LeadingDot::Drop).value_or(std::vector<std::string>{}))
        path /= segment;
    return path;
}

fs::path python_runtime_root(fs::path const& data_dir) { return data_dir / "runtimes" / "python"; }

fs::path python_runtime_installations_dir(fs::path const& data_dir) { return python_runtime_root(data_dir) / "installations"; }

std::string serialize_current_python_runtime(CurrentPythonRuntime const& record)
{
    nlohmann::ordered_json value{{"dir_name", record.dir_name}, {"executable", record.executable}};
    return value.dump(2);
}

TextResult<CurrentPythonRuntime> decode_current_python_runtime(std::string_view text)
{
    auto document = parse_json_document(text);
    if (!document)
        return std::unexpected(document.error().message);
    if (!document->root.is_object())
        return std::unexpected(std::string("invalid type: expected struct CurrentPythonRuntime"));
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    CurrentPythonRuntime record;
    record.dir_name = reader.required<std::string>("dir_name", exact_member<std::string>);
    record.executable = reader.required<std::string>("executable", exact_member<std::string>);
    return reader.finish(std::move(record));
}

Result<bool> recover_pending_python_switch(fs::path const& data_dir, PythonPointerHold const&) // (1)
{
    auto const paths = pointer_paths(data_dir);
    TRY(install::repair_interrupted_switch(paths.current, {paths.backup}));
    if (!path_exists(paths.pending))
        return false;
    auto bytes = read_regular_file(paths.pending, max_pointer_bytes);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto record = decode_current_python_runtime(*bytes);
    if (!record)
        return std::unexpected(AppError::runtime_integrity("Python 运行时待切换指针损坏: " + record.error()));
    if (!pointer_paths_safe(*record))
        return std::unexpected(AppError::runtime_integrity("Python 运行时指针路径不安全"));
    if (!regular_file(resolve(data_dir, *record).executable))
        return false;
    // A failed switch leaves "pending.json" for the next read to try again.
    if (auto switched = install::switch_file_in(paths.pending, paths.current, paths.backup); !switched)
        return std::unexpected(AppError::io_from_errno(switched.error().error.value()));
    return true;
}

CurrentPythonRead read_current_python_runtime(fs::path const& data_dir)
{
    auto held = PythonPointerHold::try_take();
    if (held) {
        if (auto recovered = recover_pending_python_switch(data_dir, *held); !recovered)
            return "Python 运行时待切换指针恢复失败: " + format_app_error(recovered.error());
    }
    auto bytes = read_pointer_as_it_stands(pointer_paths(data_dir), held.has_value());
    held.reset();
    if (!bytes)
        return "Python 运行时指针读取失败: " + bytes.error().message();
    if (!*bytes)
        return NoCurrentPythonRuntime{};
    auto record = decode_current_python_runtime(**bytes);
    if (!record)
        return "Python 运行时指针损坏: " + record.error();
    if (!pointer_paths_safe(*record))
        return std::string("Python 运行时指针路径不安全");
    return resolve(data_dir, *record);
}

std::optional<ResolvedPythonRuntime> find_current_python_executable(fs::path const& data_dir)
{
    auto read = read_current_python_runtime(data_dir);
    if (auto* resolved = std::get_if<ResolvedPythonRuntime>(&read))
        return std::move(*resolved);
    return std::nullopt;
}

} // namespace tarvex::python_runtime
