#include "python_runtime/runtime_install.hpp"

// An installation, in order: the staging folder "<name>.staging" is made anew and filled (the
// link, runtime.json); "pending.json" is written whole; a live folder of the same name moves to
// "<name>.backup"; staging is renamed in; the pointer switch runs; the backup goes. A failure
// after the backup was made renames it back, so "current.json" never names a missing or
// half-made folder. Older installations of other versions stay. The caller holds
// python_runtime_lock.

#include <system_error>

#include "core/async.hpp"
#include "core/file_io.hpp"
#include "core/install_verify.hpp"
#include "core/json.hpp"
#include "core/staged_folder.hpp"
#include "python_runtime/components.hpp"
#include "python_runtime/runtime_pointer.hpp"

namespace tarvex::python_runtime {

namespace fs = std::filesystem;

namespace {

AppError io_error(std::error_code const& error) { return AppError::io_from_errno(error.value()); }

Result<void> step(RuntimeInstallSettings const& settings, RuntimeInstallStep which)
{
    if (settings.before_step)
        return settings.before_step(which);
    return {};
}

Result<void> fill_staging(fs::path const& staging, std::string const& version, fs::path const& interpreter,
                          RuntimeInstallSettings const& settings)
{
    TRY(step(settings, RuntimeInstallStep::Staging));
    std::error_code error;
    fs::create_directories(staging / "bin", error);
    if (error)
        return std::unexpected(io_error(error));
    fs::create_symlink(interpreter, staging / wrapped_executable, error);
    if (error)
        return std::unexpected(io_error(error));
    if (!fs::is_regular_file(staging / wrapped_executable, error))
        return std::unexpected(AppError::runtime_integrity("Python 运行时包缺少可执行文件: " + std::string(wrapped_executable)));
    TRY(step(settings, RuntimeInstallStep::Metadata));
    // runtime.json records what was wrapped.
    auto digest = TRY(install::file_sha256_hex(interpreter));
    nlohmann::ordered_json metadata{{"version", version},
                                    {"target", python_target},
                                    {"executable", wrapped_executable},
                                    {"sha256", digest}};
    TRY(write_file_atomically(staging / "runtime.json", metadata.dump(2)));
    return {};
}

} // namespace

std::string python_installation_name(std::string_view version)
{
    return "python-" + std::string(version) + "-" + std::string(python_target);
}

Result<void> install_python_runtime(fs::path const& data_dir, std::string const& version, fs::path const& interpreter,
                                    RuntimeInstallSettings const& settings)
{
    auto const name = python_installation_name(version);
    if (!is_plain_relative_path(name))
        return std::unexpected(AppError::runtime_integrity("Python 运行时可执行路径不安全"));
    auto const installations = python_runtime_installations_dir(data_dir);
    auto const installation = installations / name;
    // The whole name gains the suffix: an extension rule would give 3.11.2 and 3.11.4 one folder.
    auto const staging = installations / (name + ".staging");
    auto const backup = installations / (name + ".backup");

    install::StagedFolder folder(installation, staging, backup);
    TRY(folder.prepare([&](fs::path const& into) { return fill_staging(into, version, interpreter, settings); }));

    std::error_code error;
    fs::create_directories(python_runtime_root(data_dir), error);
    if (error)
        return std::unexpected(io_error(error));
    TRY(step(settings, RuntimeInstallStep::Pointer));
    auto pending = serialize_current_python_runtime({name, std::string(wrapped_executable)});
    TRY(write_file_atomically(python_runtime_root(data_dir) / "pending.json", pending));

    // A reinstall of the same version keeps the live folder aside until the switch is done.
    auto withdrawn = [&folder](AppError failure) -> Result<void> {
        folder.roll_back();
        return std::unexpected(std::move(failure));
    };
    if (auto aside = step(settings, RuntimeInstallStep::Backup); !aside)
        return withdrawn(aside.error());
    TRY(folder.move_aside());
    if (auto rename = step(settings, RuntimeInstallStep::Rename); !rename)
        return withdrawn(rename.error());
    TRY(folder.swap_in());
    if (auto switching = step(settings, RuntimeInstallStep::Switch); !switching)
        return withdrawn(switching.error());
    auto applied = recover_pending_python_switch(data_dir);
    if (!applied)
        return withdrawn(applied.error());
    if (!*applied)
        return withdrawn(AppError::runtime_integrity("Python 运行时切换指针未完成"));
    // A backup that stays behind is no reason to fail: the next installation removes it.
    (void)folder.commit();
    return {};
}

asio::awaitable<Result<void>> download_python_runtime(fs::path data_dir, RuntimeInstallSettings settings)
{
    // g++ 12 destroys temporaries of a co_await expression twice: every argument is a local.
    PythonCandidate system{settings.system_interpreter.string(), {}};
    std::string source = "system";
    auto probe = settings.probe;
    auto checked = co_await check_python_candidate(std::move(system), std::move(source), std::move(probe));
    if (checked.error || !checked.version)
        co_return std::unexpected(AppError::runtime_download(checked.error.value_or("Python 版本格式无法解析。")));
    std::error_code error;
    auto interpreter = fs::canonical(settings.system_interpreter, error);
    if (error)
        co_return std::unexpected(io_error(error));
    co_return install_python_runtime(data_dir, *checked.version, interpreter, settings);
}

} // namespace tarvex::python_runtime
