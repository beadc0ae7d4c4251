/*
 * Deletes two fixed folders under the data directory and lists those that went, stopping at the
 * first deletion that fails.
 */
#include "python_runtime/retired_memory.hpp"

#include <fmt/format.h>

namespace tarvex::python_runtime {

namespace fs = std::filesystem;

Result<std::vector<fs::path>> remove_retired_memory_ai_data(fs::path const& data_dir)
{
    std::vector<fs::path> removed;
    for (auto const& relative : {fs::path("runtimes") / "python" / "components" / "memory-ai", fs::path("memory-ai")}) {
        auto directory = data_dir / relative;
        std::error_code error;
        // Only a real directory inside the data directory is removed, never what a link points to.
        auto status = fs::symlink_status(directory, error);
        // A missing folder is skipped, not an error, so a repeated run gives an empty list.
        if (error || !fs::is_directory(status))
            continue;
        fs::remove_all(directory, error);
        // When the second folder fails, the first stays deleted and the caller gets the error
        // without the list.
        if (error)
            return std::unexpected(AppError::io(io_error_kind_from_errno(error.value()),
                                                fmt::format("{} (os error {})", error.message(), error.value())));
        removed.push_back(directory);
    }
    return removed;
}

} // namespace tarvex::python_runtime
