#pragma once
// A folder replaced whole: filled under a staging name, then switched in by renames, the live one
// kept under a backup name until the replacement stands. Every installer switches its folders
// this way, and the pointer files that name a folder by the same two renames, so a failure at any
// step leaves the previous folder or pointer, and the repair of a switch a crash interrupted is
// one function.
//
// (1) No rename replaces what stands at its target: a folder that appeared meanwhile is neither
//     lost nor merged, and the rename fails instead.
// (2) A failed fill or a failed rename leaves the live folder as it was, or puts it back.
// (3) A switch that stood removes its backup; a withdrawn one removes its staging folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/result.hpp"

namespace tarvex::install {

class StagedFolder {
public:
    StagedFolder(std::filesystem::path live, std::filesystem::path staging, std::filesystem::path backup)
        : live_(std::move(live)), staging_(std::move(staging)), backup_(std::move(backup))
    {
    }

    // Makes the staging folder anew (a leftover of an interrupted run goes) and fills it; a
    // failed fill removes it again. An installer that fills its staging folder across awaits
    // makes it itself and starts with move_aside.
    [[nodiscard]] Result<void> prepare(std::function<Result<void>(std::filesystem::path const& staging)> const& fill);
    // Removes a leftover backup, then moves the live folder, when there is one, to the backup name.
    [[nodiscard]] Result<void> move_aside();
    // Renames staging to the live name; a failure removes staging and puts the backup back (2).
    [[nodiscard]] Result<void> swap_in();
    // The replacement stands: the backup goes. A backup that could not be removed is the error;
    // the switch stands all the same, and the next repair of the folder removes it (3).
    [[nodiscard]] Result<void> commit();
    // The replacement is withdrawn: the staging folder goes; where a backup was made, what this
    // switch put under the live name goes and the backup comes back.
    void roll_back();

private:
    std::filesystem::path live_, staging_, backup_;
    bool has_backup_ = false;
    bool swapped_ = false;
};

// A pointer file replaced whole: the complete file `staged` takes the live name, the live one
// kept under `backup` until the new one stands. Unlike a folder's, these renames replace what
// stands at their target. A crash between the two renames leaves the backup and no live file;
// repair_interrupted_switch puts the backup back. A failure leaves `staged` where it is, for the
// caller to keep or remove.
// Two callers may not switch the same pointer at once, nor may one repair it while another
// switches it: their renames interleave, one moving aside or putting back a file over what the
// other just switched in, and each answers as if it were alone (a switch that failed though its
// pointer stands, one that succeeded though the old pointer came back). The callers serialise
// them; a reader that finds a switch under way renames nothing.
enum class FileSwitchStep : std::uint8_t { MoveAside, SwapIn, RemoveBackup };
struct FileSwitchFailure {
    FileSwitchStep step;
    bool replacing; // a live file stood: a failed SwapIn put it back
    std::error_code error;
};
// RemoveBackup fails after the switch stood; the next repair removes the backup.
[[nodiscard]] std::expected<void, FileSwitchFailure> switch_file_in(std::filesystem::path const& staged,
                                                                    std::filesystem::path const& live,
                                                                    std::filesystem::path const& backup);

// The entries of `folder` named `prefix`, a UUID and `suffix`: the backups of a switch that names
// each backup afresh, for the repair.
[[nodiscard]] std::vector<std::filesystem::path> entries_named_by_uuid(std::filesystem::path const& folder,
                                                                       std::string_view prefix,
                                                                       std::string_view suffix = {});

// Removes the temporaries that killed switches and writes left in `folder`: every entry named
// `prefix`, a UUID and `suffix` (a folder with what it holds). Each such name is made afresh by
// the one switch that uses it, so run it only where no switch of the folder is under way (under
// the folder's lock, or at start before anything can take it). How many went.
std::size_t remove_entries_named_by_uuid(std::filesystem::path const& folder, std::string_view prefix,
                                         std::string_view suffix);

// What a repair did to one live folder's switches.
struct SwitchRepair {
    std::optional<std::filesystem::path> restored; // the backup renamed back to the live name
    std::vector<std::filesystem::path> removed;     // backups a finished or repaired switch left
};

// Sets right what interrupted switches of `live` (a folder or a pointer file) left behind, its
// backups named by the caller (a name with nothing behind it is passed over): when the live entry
// is missing (a crash between the two renames), the backup changed last comes back; then every
// other backup is removed, as is every backup beside a live entry (a crash while a finished
// switch removed it). A failed rename back is the error, and nothing is removed then. Run only
// where no switch of it is under way (the installer's lock, or at start before anything can
// take it).
[[nodiscard]] Result<SwitchRepair> repair_interrupted_switch(std::filesystem::path const& live,
                                                            std::vector<std::filesystem::path> backups);

// The same for every switch in `folder` whose entry keeps one backup beside it, named the entry's
// name and `backup_suffix` ("<name>.backup"): each is repaired against its entry. The first
// failure is the error; the others are still repaired.
[[nodiscard]] Result<void> repair_interrupted_switches(std::filesystem::path const& folder,
                                                       std::string_view backup_suffix);

// A hidden work folder of one write, named `start`, `middle` and a new UUID, directly in its
// place. It is locked (an flock on the folder) before any sweep can take it and for as long as
// its owner holds it, so sweep_staging_folders removes only what a killed write left. Its owner
// renames it into place, or drops it, which removes it. A child's scratch folder in the system's
// temporary folder is one too, never moved in (platform::make_scratch_folder).
class StagingFolder {
public:
    // Makes a new empty folder, `mode` (0755 for a folder that goes into place) less the umask.
    [[nodiscard]] static Result<StagingFolder> make(std::filesystem::path const& place, std::string_view start,
                                                    std::string_view middle = {}, unsigned mode = 0755);
    // Takes the folder `entry` out of its place under a new staging name in the same folder, by
    // one rename that replaces nothing, locked before the rename: for a removal that a failure
    // can undo (move_to the old name).
    [[nodiscard]] static Result<StagingFolder> move_aside(std::filesystem::path const& entry, std::string_view start,
                                                          std::string_view middle = {});

    StagingFolder(StagingFolder&& other) noexcept;
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(StagingFolder const&) = delete;
    ~StagingFolder();

    [[nodiscard]] std::filesystem::path const& path() const { return path_; }
    // Renames the folder to `target`, replacing nothing (EEXIST when something stands there):
    // 0, or the errno and the folder stays staged. Once in place it is no longer removed.
    [[nodiscard]] int move_to(std::filesystem::path const& target);
    // Removes the folder and what it holds, still locked; the error of the removal. What a
    // failed removal left stays staged, for the next sweep.
    [[nodiscard]] std::error_code remove();

private:
    StagingFolder(std::filesystem::path path, FileDescriptor lock) : path_(std::move(path)), lock_(std::move(lock)) {}

    std::filesystem::path path_;
    FileDescriptor lock_; // empty once moved in or removed
};

namespace detail {
// Where set, called in the moment between a staging folder's making and its lock, with its place:
// the tests' way to run a sweep just then.
inline void (*between_staging_make_and_lock)(std::filesystem::path const& place) = nullptr;
} // namespace detail

// Removes the staging folders in `place` whose names begin with `start` and end with a UUID that
// no write holds: what killed writes left. A folder of another user (the temporary folder is
// everyone's), a link and a file of such a name stay. Run it where the place is next written, and
// at start. How many went.
std::size_t sweep_staging_folders(std::filesystem::path const& place, std::string_view start);

} // namespace tarvex::install
