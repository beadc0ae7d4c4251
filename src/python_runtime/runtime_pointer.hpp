#pragma once
// The pointer files of the dedicated Python: "current.json" names the installation in use,
// "pending.json" one waiting to be switched in, "current.json.replace-backup" the previous
// pointer during a switch. A read first settles an interrupted switch, unless an installation
// is switching them now.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"

namespace tarvex::python_runtime {

// {"dir_name", "executable"}: an installation folder under root/"installations" and the
// interpreter's path inside it.
struct CurrentPythonRuntime {
    std::string dir_name;
    std::string executable;
};

struct ResolvedPythonRuntime {
    std::filesystem::path installation_dir;
    std::filesystem::path executable;
};

// data directory/"runtimes"/"python" and its "installations".
[[nodiscard]] std::filesystem::path python_runtime_root(std::filesystem::path const& data_dir);
[[nodiscard]] std::filesystem::path python_runtime_installations_dir(std::filesystem::path const& data_dir);

// `base` joined with a checked relative path whose components "/" and "\" both separate, as the
// manifest and the pointer files write them.
[[nodiscard]] std::filesystem::path path_below(std::filesystem::path const& base, std::string_view relative);

// Two-space indented JSON, no trailing newline.
[[nodiscard]] std::string serialize_current_python_runtime(CurrentPythonRuntime const& record);
// Strict: both members, exact strings, no repeated key; the failure is the decoder's text, quoted
// whole in the pointer's failure ("Python 运行时指针损坏: ...").
[[nodiscard]] TextResult<CurrentPythonRuntime> decode_current_python_runtime(std::string_view text);

// The right to settle and switch the pointer files, one holder at a time in the program (one for
// every data directory: a program has one). An installation holds it from writing "pending.json"
// to the end of its switch; a read takes it only when it is free and otherwise settles nothing,
// so that no read's renames meet an installation's.
class PythonPointerHold {
public:
    // Waits while a read settles the files (a few file operations).
    [[nodiscard]] static PythonPointerHold wait();
    // None while an installation or another read holds it.
    [[nodiscard]] static std::optional<PythonPointerHold> try_take();

private:
    explicit PythonPointerHold(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
};

// Repairs a half-done switch, then applies a waiting "pending.json" whose interpreter exists:
// true when one was switched in now. io errors for file operations; runtimeIntegrity
// "Python 运行时待切换指针损坏: ..." or "Python 运行时指针路径不安全" for the pending record.
[[nodiscard]] Result<bool> recover_pending_python_switch(std::filesystem::path const& data_dir,
                                                         PythonPointerHold const& held);

// None (no "current.json"), the resolved runtime, or the error text of a broken pointer. The
// installation and its interpreter are not checked here. A read that finds the files held reads
// the pointer as it stands: "current.json", or the backup a switch between its renames keeps.
struct NoCurrentPythonRuntime {};
using CurrentPythonRead = std::variant<NoCurrentPythonRuntime, ResolvedPythonRuntime, std::string>;
[[nodiscard]] CurrentPythonRead read_current_python_runtime(std::filesystem::path const& data_dir);

// The same, every failure none.
[[nodiscard]] std::optional<ResolvedPythonRuntime> find_current_python_executable(std::filesystem::path const& data_dir);

} // namespace tarvex::python_runtime
