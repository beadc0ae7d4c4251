// The dedicated Python: its pointer files, the probe and status over fake interpreters, and the
// installation of the wrap.

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/runtime_install.hpp"
#include "python_runtime/runtime_pointer.hpp"
#include "python_runtime/runtime_probe.hpp"
#include "python_runtime/fake_python.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::python_runtime {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::entry_names;
using tarvex::testing::read_file;
using tarvex::testing::run;
using tarvex::testing::write_file;
using testing::FakePython;
using testing::write_fake_python;

class PythonRuntimeFiles : public ::testing::Test {
protected:
    fs::path root() const { return python_runtime_root(data); }
    void install_folder(std::string const& name)
    {
        write_fake_python(python_runtime_installations_dir(data) / name / "bin" / "python3", {});
    }
    std::string pointer(std::string const& name)
    {
        return serialize_current_python_runtime({name, "bin/python3"});
    }
    // Installations "old" and "new", and the pointer files naming those given.
    void lay_out(std::optional<std::string> const& current, std::optional<std::string> const& pending,
                 std::optional<std::string> const& backup)
    {
        fs::remove_all(data);
        install_folder("old");
        install_folder("new");
        fs::create_directories(root());
        if (current)
            write_file(root() / "current.json", pointer(*current));
        if (pending)
            write_file(root() / "pending.json", pointer(*pending));
        if (backup)
            write_file(root() / "current.json.replace-backup", pointer(*backup));
    }
    // The read resolved the installation named, or none when that is nullptr.
    static void expect_read(CurrentPythonRead const& read, char const* installation, char const* name)
    {
        if (!installation) {
            EXPECT_TRUE(std::holds_alternative<NoCurrentPythonRuntime>(read)) << name;
            return;
        }
        auto* resolved = std::get_if<ResolvedPythonRuntime>(&read);
        ASSERT_NE(resolved, nullptr) << name;
        EXPECT_EQ(resolved->installation_dir.filename(), installation) << name;
        EXPECT_EQ(resolved->executable, resolved->installation_dir / "bin" / "python3") << name;
    }
    std::vector<std::string> files_left() const
    {
        std::vector<std::string> names;
        for (auto const* name : {"current.json", "pending.json", "current.json.replace-backup"})
            if (fs::exists(root() / name))
                names.emplace_back(name);
        return names;
    }

    tarvex::testing::TempDirectory directory;
    fs::path data = directory.path() / "data";
};

// Every state a crash can leave, and what the next read makes of it.
TEST_F(PythonRuntimeFiles, EveryReadSettlesAnInterruptedSwitch)
{
    struct Case {
        char const* name;
        std::optional<std::string> current, pending, backup;
        char const* resolved; // the installation read, or nullptr for none
        std::vector<std::string> left;
        char const* current_after; // the installation current.json names afterwards
    };
    std::vector<Case> const cases{
        {"nothing", {}, {}, {}, nullptr, {}, nullptr},
        {"current", "old", {}, {}, "old", {"current.json"}, "old"},
        {"current and pending", "old", "new", {}, "new", {"current.json"}, "new"},
        {"current and a pending without its folder", "old", "missing", {}, "old", {"current.json", "pending.json"}, "old"},
        {"pending", {}, "new", {}, "new", {"current.json"}, "new"},
        {"backup and pending", {}, "new", "old", "new", {"current.json"}, "new"},
        {"backup and current", "new", {}, "old", "new", {"current.json"}, "new"},
        {"backup", {}, {}, "old", "old", {"current.json"}, "old"},
    };
    for (auto const& c : cases) {
        lay_out(c.current, c.pending, c.backup);
        auto read = read_current_python_runtime(data);
        expect_read(read, c.resolved, c.name);
        EXPECT_EQ(files_left(), c.left) << c.name;
        if (c.current_after) {
            EXPECT_EQ(read_file(root() / "current.json"), pointer(c.current_after)) << c.name;
        }
    }
}

// While an installation holds the pointer files, a read renames nothing and answers the pointer
// as it stands at each moment of the switch.
TEST_F(PythonRuntimeFiles, AReadWhileAnInstallationHoldsTheFilesRenamesNothing)
{
    struct Case {
        char const* name;
        std::optional<std::string> current, pending, backup;
        char const* resolved; // the installation read, or nullptr for none
    };
    std::vector<Case> const cases{
        {"before the switch", "old", "new", {}, "old"},
        {"a first installation before its switch", {}, "new", {}, nullptr},
        {"between the renames", {}, "new", "old", "old"},
        {"before the backup goes", "new", {}, "old", "new"},
    };
    auto const held = PythonPointerHold::wait();
    for (auto const& c : cases) {
        lay_out(c.current, c.pending, c.backup);
        auto const before = files_left();
        CurrentPythonRead read;
        std::thread reader([&] { read = read_current_python_runtime(data); });
        reader.join();
        expect_read(read, c.resolved, c.name);
        EXPECT_EQ(files_left(), before) << c.name;
    }
}

// What killed installations left that no switch uses, a partial download and the hidden sibling
// of a pending pointer's write, goes at the start-up repair; the runtime stays.
TEST_F(PythonRuntimeFiles, TheStartUpRepairRemovesWhatKilledInstallationsLeft)
{
    install_folder("python-3.12.6-linux-x86_64");
    write_file(root() / "current.json", pointer("python-3.12.6-linux-x86_64"));
    auto const installations = python_runtime_installations_dir(data);
    write_file(installations / "python-3.12.7-linux-x86_64.download", "half of a build");
    write_file(root() / (".pending.json." + new_uuid_v4() + ".tmp"), "{");
    ASSERT_TRUE(repair_python_runtime_switch(data).has_value());
    EXPECT_EQ(entry_names(root()), (std::vector<std::string>{"current.json", "installations"}));
    EXPECT_EQ(entry_names(installations), std::vector<std::string>{"python-3.12.6-linux-x86_64"});
}

TEST_F(PythonRuntimeFiles, BrokenPointersAreTextsAndNoneForTheRunners)
{
    struct Case {
        char const* name;
        char const* file;
        std::string text;
        char const* error_start;
    };
    std::vector<Case> const cases{
        {"an empty record", "current.json", "{}", "Python 运行时指针损坏: missing field `dir_name`"},
        {"not JSON", "current.json", "{", "Python 运行时指针损坏: "},
        {"a repeated key", "current.json", R"({"dir_name":"a","dir_name":"b","executable":"x"})", "Python 运行时指针损坏: duplicate field `dir_name`"},
        {"a climbing folder", "current.json", R"({"dir_name":"../x","executable":"bin/python3"})", "Python 运行时指针路径不安全"},
        {"a drive", "current.json", R"({"dir_name":"x","executable":"C:\\python.exe"})", "Python 运行时指针路径不安全"},
        {"a broken pending record", "pending.json", "[]", "Python 运行时待切换指针恢复失败: 运行时完整性检查失败: Python 运行时待切换指针损坏: "},
        {"an unsafe pending record", "pending.json", R"({"dir_name":"/x","executable":"bin/python3"})", "Python 运行时待切换指针恢复失败: 运行时完整性检查失败: Python 运行时指针路径不安全"},
    };
    for (auto const& c : cases) {
        fs::remove_all(data);
        write_file(root() / c.file, c.text);
        auto read = read_current_python_runtime(data);
        auto* error = std::get_if<std::string>(&read);
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_TRUE(error->starts_with(c.error_start)) << c.name << ": " << *error;
        EXPECT_FALSE(find_current_python_executable(data).has_value()) << c.name;
    }
}

ProbeSettings quick_probe(std::vector<PythonCandidate> candidates)
{
    ProbeSettings settings;
    settings.system_candidates = std::move(candidates);
    settings.limit = std::chrono::milliseconds(1500);
    return settings;
}

class PythonProbe : public PythonRuntimeFiles {
protected:
    PythonCandidate fake(std::string const& name, FakePython const& python)
    {
        return {write_fake_python(directory.path() / "bin" / name, python).string(), {}};
    }
    Runtime runtime{2, 2};
};

TEST_F(PythonProbe, OutcomesOfEachKindOfInterpreter)
{
    struct Case {
        char const* name;
        FakePython python;
        bool full_check;
        char const* error; // nullptr: usable
        bool version_ok;
    };
    std::vector<Case> const cases{
        {"too old", {"3.10.9"}, true, "Python 版本过低。", false},
        {"good with pip", {"3.11.2"}, true, nullptr, true},
        {"newer without pip", {"3.12.4", false}, true, "pip 不可用。", true},
        {"two-part version, probed", {"3.11"}, false, "Python 版本格式无法解析。", false},
        {"two-part version, checked", {"3.11"}, true, "Python 版本过低。", false},
        {"a hang", {"3.11.2", true, "sleep 30"}, false, "超时: Python 启动超时", false},
        {"a warning before the JSON", {"3.11.2", true, "echo warning: x; echo '{\"executable\": \"/x\", \"version\": \"3.11.2\"}'; exit 0"},
         false, "Python 探测输出解析失败: ", false},
        {"an interpreter that prints 1 MiB", {"3.11.2", true, "yes | head -c 1048576; exit 0"}, false,
         "Python 探测输出超过 64 KiB，已停止读取", false},
        {"exit 1 with stderr", {"3.11.2", true, "echo '  no module  ' >&2; exit 1"}, false, "Python 启动返回异常: no module", false},
        {"exit 1 without stderr", {"3.11.2", true, "exit 1"}, false, "Python 启动返回异常: 无 stderr", false},
    };
    for (auto const& c : cases) {
        auto candidate = fake(std::string("python-") + std::to_string(&c - cases.data()), c.python);
        auto settings = quick_probe({});
        auto outcome = c.full_check ? run(runtime, check_python_candidate(candidate, "system", settings))
                                    : run(runtime, probe_python_version(candidate, "system", settings));
        if (!c.error)
            EXPECT_FALSE(outcome.error.has_value()) << c.name << ": " << outcome.error.value_or("");
        else
            EXPECT_TRUE(outcome.error && outcome.error->starts_with(c.error)) << c.name << ": " << outcome.error.value_or("none");
        EXPECT_EQ(outcome.version_ok, c.version_ok) << c.name;
        EXPECT_TRUE(outcome.startup_ms.has_value()) << c.name;
        EXPECT_EQ(outcome.source, "system");
    }
}

TEST_F(PythonProbe, StatusFollowsThePointerThenTheSystemCandidates)
{
    auto missing = PythonCandidate{"tarvex-no-such-python", {}};
    auto old = fake("old", {"3.10.9"});
    auto good = fake("good", {"3.11.2"});
    auto no_pip = fake("no-pip", {"3.12.4", false});

    auto ready = run(runtime, probe_python_runtimes(data, quick_probe({missing, old, good})));
    EXPECT_EQ(ready.status, "ready");
    EXPECT_EQ(ready.source, "system");
    EXPECT_EQ(ready.version, "3.11.2");
    EXPECT_EQ(ready.python_path, good.program);
    EXPECT_EQ(ready.target, "linux-x86_64");
    EXPECT_TRUE(ready.checked_at.ends_with("+00:00")) << ready.checked_at;

    auto none = run(runtime, probe_python_runtimes(data, quick_probe({missing, no_pip, no_pip})));
    EXPECT_EQ(none.status, "needs_download");
    EXPECT_EQ(none.source, "none");
    ASSERT_TRUE(none.detail.has_value());
    EXPECT_TRUE(none.detail->starts_with("Python 启动失败: ")) << *none.detail;
    EXPECT_TRUE(none.detail->ends_with("\npip 不可用。\npip 不可用。")) << *none.detail;
    EXPECT_FALSE(none.python_path.has_value());

    // A pointer hides every system Python, even when what it names is broken.
    write_fake_python(python_runtime_installations_dir(data) / "dedicated" / "bin" / "python3", {"3.11.2", false});
    write_file(root() / "current.json", pointer("dedicated"));
    auto broken = run(runtime, probe_python_runtimes(data, quick_probe({good})));
    EXPECT_EQ(broken.status, "broken_managed");
    EXPECT_EQ(broken.source, "managed");
    EXPECT_EQ(broken.detail, "pip 不可用。");
    write_file(root() / "current.json", "{");
    auto undecodable = run(runtime, probe_python_runtimes(data, quick_probe({good})));
    EXPECT_EQ(undecodable.status, "broken_managed");
    EXPECT_FALSE(undecodable.startup_ms.has_value());
    EXPECT_FALSE(undecodable.version.has_value());
}

class RuntimeInstall : public PythonProbe {
protected:
    // Update hosts that refuse connections: no build is on offer, so the machine's python3 is
    // wrapped.
    RuntimeInstallSettings settings(FakePython const& python)
    {
        RuntimeInstallSettings wanted;
        wanted.system_interpreter = write_fake_python(directory.path() / "system" / "python3", python);
        wanted.probe = quick_probe({});
        wanted.hosts = {"http://127.0.0.1:1", "http://127.0.0.1:1"};
        return wanted;
    }
    Result<void> download(RuntimeInstallSettings const& wanted) { return run(runtime, download_python_runtime(runtime, data, wanted)); }
    nlohmann::json current() const { return nlohmann::json::parse(read_file(root() / "current.json")); }
};

TEST_F(RuntimeInstall, WrapsAGoodSystemPythonAndSwitchesToIt)
{
    auto wanted = settings({"3.11.2"});
    auto installed = download(wanted);
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    EXPECT_EQ(read_file(root() / "current.json"),
              R"({
  "dir_name": "python-3.11.2-linux-x86_64",
  "executable": "bin/python3"
})");
    auto installation = python_runtime_installations_dir(data) / "python-3.11.2-linux-x86_64";
    EXPECT_EQ(fs::read_symlink(installation / "bin" / "python3"), fs::canonical(wanted.system_interpreter));
    auto metadata = nlohmann::json::parse(read_file(installation / "runtime.json"));
    EXPECT_EQ(metadata["version"], "3.11.2");
    EXPECT_EQ(metadata["target"], "linux-x86_64");
    EXPECT_EQ(files_left(), std::vector<std::string>{"current.json"});
    EXPECT_FALSE(fs::exists(python_runtime_installations_dir(data) / "python-3.11.2-linux-x86_64.staging"));

    auto status = run(runtime, probe_python_runtimes(data, quick_probe({})));
    EXPECT_EQ(status.status, "managed_ready");
    EXPECT_EQ(status.version, "3.11.2");
    // Again: the same version is replaced in place and stays current.
    ASSERT_TRUE(download(wanted).has_value());
    EXPECT_EQ(current()["dir_name"], "python-3.11.2-linux-x86_64");
    EXPECT_FALSE(fs::exists(python_runtime_installations_dir(data) / "python-3.11.2-linux-x86_64.backup"));
}

// A python3 that fails the check is not wrapped; the error says why nothing was downloaded.
TEST_F(RuntimeInstall, RefusesAPythonThatFailsTheCheck)
{
    struct Case {
        FakePython python;
        char const* name;
    };
    for (auto const& c : std::vector<Case>{{{"3.11.2", false}, "without pip"}, {{"3.10.9"}, "too old"}}) {
        auto installed = download(settings(c.python));
        ASSERT_FALSE(installed.has_value()) << c.name;
        EXPECT_EQ(installed.error().kind(), AppErrorKind::RuntimeDownload);
        EXPECT_EQ(installed.error().message(), "Python 运行时 manifest 下载失败");
        EXPECT_FALSE(fs::exists(root())) << c.name;
    }
}

// A failure at any step leaves the runtime that was current, the same version's folder included.
TEST_F(RuntimeInstall, AFailureAtAnyStepKeepsTheOldRuntime)
{
    auto wanted = settings({"3.11.2"});
    ASSERT_TRUE(download(wanted).has_value());
    auto installation = python_runtime_installations_dir(data) / "python-3.11.2-linux-x86_64";
    write_file(installation / "marker", "old");
    for (auto failing : {RuntimeInstallStep::Staging, RuntimeInstallStep::Metadata, RuntimeInstallStep::Pointer,
                         RuntimeInstallStep::Backup, RuntimeInstallStep::Rename, RuntimeInstallStep::Switch}) {
        auto name = static_cast<int>(failing);
        wanted.before_step = [failing](RuntimeInstallStep step) -> Result<void> {
            if (step == failing)
                return std::unexpected(AppError::io(IoErrorKind::Other, "injected"));
            return {};
        };
        auto installed = download(wanted);
        ASSERT_FALSE(installed.has_value()) << name;
        EXPECT_EQ(installed.error().message(), "injected") << name;
        EXPECT_EQ(read_file(installation / "marker"), "old") << name;
        EXPECT_EQ(current()["dir_name"], "python-3.11.2-linux-x86_64") << name;
        EXPECT_FALSE(fs::exists(python_runtime_installations_dir(data) / "python-3.11.2-linux-x86_64.backup")) << name;
        auto status = run(runtime, probe_python_runtimes(data, quick_probe({})));
        EXPECT_EQ(status.status, "managed_ready") << name;
    }
}

// A reinstall killed between its two renames (the installation moved aside, the new one not yet
// in place) or before its backup went: the next status read puts the installation back and
// answers a working runtime, with no backup left and nothing downloaded. Not while the lock is
// held: an installation under way owns those folders.
TEST_F(RuntimeInstall, AReinstallKilledBetweenItsRenamesIsRepairedBeforeTheStatus)
{
    auto wanted = settings({"3.11.2"});
    ASSERT_TRUE(download(wanted).has_value());
    std::string const name = "python-3.11.2-linux-x86_64";
    for (auto killed_at : {RuntimeInstallStep::Rename, RuntimeInstallStep::Switch}) {
        auto const at = static_cast<int>(killed_at);
        auto const killed = directory.path() / ("killed-" + std::to_string(at));
        // The data directory as a kill at that moment leaves it.
        wanted.before_step = [&](RuntimeInstallStep step) -> Result<void> {
            if (step == killed_at)
                fs::copy(data, killed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            return {};
        };
        ASSERT_TRUE(download(wanted).has_value()) << at;
        auto const installations = python_runtime_installations_dir(killed);
        ASSERT_TRUE(fs::exists(installations / (name + ".backup"))) << at;
        ASSERT_EQ(fs::exists(installations / name), killed_at == RuntimeInstallStep::Switch) << at;

        shell::AppServices services;
        services.runtime = &runtime;
        services.data_dir = killed;
        shell::AppHandle app(std::move(services));
        auto locks = std::make_shared<PythonRuntimeLocks>(runtime);
        ASSERT_TRUE(app.state().manage(locks));
        if (killed_at == RuntimeInstallStep::Rename) {
            auto held = locks->python_runtime_lock.try_lock();
            auto status = run(runtime, get_python_runtime_status(app));
            ASSERT_TRUE(status.has_value()) << at;
            EXPECT_EQ(status->status, "broken_managed") << at;
            EXPECT_TRUE(fs::exists(installations / (name + ".backup"))) << at;
        }
        auto status = run(runtime, get_python_runtime_status(app));
        ASSERT_TRUE(status.has_value()) << at;
        EXPECT_EQ(status->status, "managed_ready") << at << ": " << status->detail.value_or("");
        EXPECT_EQ(status->version, "3.11.2") << at;
        EXPECT_FALSE(fs::exists(installations / (name + ".backup"))) << at;
        EXPECT_EQ(nlohmann::json::parse(read_file(python_runtime_root(killed) / "current.json"))["dir_name"], name) << at;
        EXPECT_FALSE(fs::exists(python_runtime_root(killed) / "pending.json")) << at;
    }
}

// A version becomes the installation's folder name: a character that shows nothing of its own
// (a control, a format character, a line or paragraph separator) or a byte that is no UTF-8 is
// refused before anything is written, as a separator is; other characters beyond ASCII name a
// folder. (The control bytes of ASCII are the download table's rows.)
TEST_F(RuntimeInstall, AVersionWithACharacterThatShowsNothingIsRefused)
{
    auto const interpreter = fs::canonical(write_fake_python(directory.path() / "system" / "python3", {}));
    struct Case {
        char const* name;
        std::string version;
        bool refused;
    };
    std::vector<Case> const cases{
        {"a next line (U+0085)", "3.12\xC2\x85.7", true},
        {"a C1 control (U+009B)", "3.12.7\xC2\x9B", true},
        {"a line separator (U+2028)", "3.12\xE2\x80\xA8.7", true},
        {"a paragraph separator (U+2029)", "3.12.7\xE2\x80\xA9", true},
        {"a right-to-left override (U+202E)", "3.12.\xE2\x80\xAE" "7", true},
        {"a byte-order mark", "\xEF\xBB\xBF" "3.12.7", true},
        {"a zero-width space (U+200B)", "3.12\xE2\x80\x8B.7", true},
        {"a soft hyphen (U+00AD)", "3.12\xC2\xAD.7", true},
        {"an annotation anchor (U+FFF9)", "3.12.7\xEF\xBF\xB9", true},
        {"a tag character (U+E0001)", "3.12.7\xF3\xA0\x80\x81", true},
        {"a byte that is no UTF-8", "3.12.7\xFF", true},
        {"a cut sequence", "3.12.7\xE2\x80", true},
        {"a letter beyond ASCII", "3.12.7-\xC3\xA9", false},
        {"a CJK character", "3.12.7-\xE7\x89\x88", false},
    };
    for (auto const& c : cases) {
        fs::remove_all(data);
        auto installed = install_system_python_runtime(data, c.version, interpreter);
        if (c.refused) {
            ASSERT_FALSE(installed.has_value()) << c.name;
            EXPECT_EQ(installed.error().kind(), AppErrorKind::RuntimeIntegrity) << c.name;
            EXPECT_EQ(installed.error().message(), "Python 运行时指针路径不安全") << c.name;
            EXPECT_FALSE(fs::exists(data)) << c.name;
        } else {
            ASSERT_TRUE(installed.has_value()) << c.name << ": " << format_app_error(installed.error());
            EXPECT_EQ(current()["dir_name"], "python-" + c.version + "-linux-x86_64") << c.name;
        }
    }
}

// The installation's pointer switch and reads released together, round after round: a read that
// meets the switch leaves it to the installation, which stands every time with the folder it
// names in place, and each read answers the runtime from before or after the switch, never none
// or a broken pointer.
TEST_F(RuntimeInstall, AReadThatMeetsTheSwitchLeavesItToTheInstallation)
{
    auto const interpreter = fs::canonical(write_fake_python(directory.path() / "system" / "python3", {}));
    auto const installations = python_runtime_installations_dir(data);
    auto current_name = [&] {
        auto pointer = nlohmann::json::parse(read_file(root() / "current.json"), nullptr, false);
        return pointer.is_object() && pointer.contains("dir_name") ? pointer["dir_name"].get<std::string>()
                                                                   : std::string("<no current.json>");
    };
    struct Case {
        char const* name;
        bool new_version_each_round;
    };
    constexpr int rounds = 150;
    for (auto const& c : {Case{"a reinstall of the same version", false}, Case{"a new version each round", true}}) {
        fs::remove_all(data);
        ASSERT_TRUE(install_system_python_runtime(data, "3.11.0", interpreter).has_value()) << c.name;
        std::vector<std::string> faults;
        for (int round = 1; round <= rounds && faults.size() < 5; ++round) {
            auto const before = current_name();
            auto const version = c.new_version_each_round ? "3.11." + std::to_string(round) : std::string("3.11.0");
            auto const name = "python-" + version + "-linux-x86_64";
            std::barrier together(2);
            bool met = false;
            std::atomic<bool> done = false;
            RuntimeInstallSettings settings;
            settings.before_step = [&](RuntimeInstallStep step) -> Result<void> {
                if (step == RuntimeInstallStep::Switch) {
                    met = true;
                    together.arrive_and_wait();
                }
                return {};
            };
            std::vector<std::string> answers;
            std::thread reader([&] {
                together.arrive_and_wait();
                do {
                    auto read = read_current_python_runtime(data);
                    if (auto* resolved = std::get_if<ResolvedPythonRuntime>(&read))
                        answers.push_back(resolved->installation_dir.filename().string());
                    else if (auto* broken = std::get_if<std::string>(&read))
                        answers.push_back(*broken);
                    else
                        answers.emplace_back("<none>");
                } while (!done);
            });
            auto installed = install_system_python_runtime(data, version, interpreter, settings);
            done = true;
            if (!met)
                together.arrive_and_wait();
            reader.join();
            auto fault = [&](std::string what) { faults.push_back("round " + std::to_string(round) + ": " + what); };
            if (!installed)
                fault("the installation failed: " + format_app_error(installed.error()));
            else if (current_name() != name)
                fault("current.json names " + current_name());
            if (!fs::is_regular_file(installations / current_name() / "bin" / "python3"))
                fault("the folder current.json names is gone");
            if (files_left() != std::vector<std::string>{"current.json"})
                fault("pointer files left: " + std::to_string(files_left().size()));
            for (auto const& answer : answers)
                if (answer != before && answer != name) {
                    fault("a read answered " + answer);
                    break;
                }
        }
        EXPECT_TRUE(faults.empty()) << c.name << ":\n" << ::testing::PrintToString(faults);
    }
}

} // namespace
} // namespace tarvex::python_runtime
