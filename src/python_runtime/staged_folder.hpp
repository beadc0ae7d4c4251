#pragma once
// A folder replaced whole: filled under a staging name, then swapped in by renames, the live one
// kept under a backup name until the replacement stands. The runtime installations and the
// component packs are replaced this way, so a failure at any step leaves the previous folder.

#include <filesystem>
#include <functional>

#include "core/result.hpp"

namespace tarvex::python_runtime {

class StagedFolder {
public:
    StagedFolder(std::filesystem::path live, std::filesystem::path staging, std::filesystem::path backup)
        : live_(std::move(live)), staging_(std::move(staging)), backup_(std::move(backup))
    {
    }

    // Makes the staging folder anew (a leftover of an interrupted run goes) and fills it; a
    // failed fill removes it again.
    [[nodiscard]] Result<void> prepare(std::function<Result<void>(std::filesystem::path const& staging)> const& fill);
    // Moves the live folder, when there is one, to the backup name (a leftover backup goes).
    [[nodiscard]] Result<void> move_aside();
    // Renames staging to the live name; a failure removes staging and puts the backup back.
    [[nodiscard]] Result<void> swap_in();
    // The replacement stands: the backup goes.
    void commit();
    // The replacement is withdrawn: what stands under the live name goes, the backup comes back.
    void roll_back();

private:
    std::filesystem::path live_, staging_, backup_;
    bool has_backup_ = false;
};

} // namespace tarvex::python_runtime
