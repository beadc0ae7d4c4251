#pragma once
// A resource folder holding the fake office tool with its licence and a manifest that pins it,
// an added project, and the runtime and application handle the office runtime runs on.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "office_tool_files.hpp"
#include "platform/shell/app_handle.hpp"
#include "project_context/project_permissions.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::office_runtime::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvex::testing::read_file;
using tarvex::testing::run;
using tarvex::testing::TempDirectory;
using tarvex::testing::write_file;

class OfficeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(project);
        ASSERT_TRUE(projects.add_root(project));
        canonical_project = fs::canonical(project);
        ::setenv("XDG_CACHE_HOME", (directory.path() / "cache").c_str(), 1);
    }

    // The tool, its licence and manifest under <resources>/office-runtime; `change` edits the
    // manifest before it is written.
    void install(std::function<void(json&)> const& change = {})
    {
        auto const bytes = read_file(fake_tool_source());
        fs::create_directories(tool.parent_path());
        write_file(tool, bytes);
        fs::permissions(tool, fs::perms::owner_all);
        write_file(runtime_root / "LICENSE.Slatework", license);
        auto manifest = manifest_for(bytes, license);
        if (change)
            change(manifest);
        write_file(runtime_root / "linux-x64" / "office-runtime.json", manifest.dump());
    }
    // Switches the fake reads from "switches.json" beside it.
    void switches(json const& values) { write_file(tool.parent_path() / "switches.json", values.dump()); }
    // How often the fake ran since the log began.
    std::size_t tool_runs() const
    {
        auto text = read_file(log);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    TempDirectory directory{"tarvex-office"};
    Runtime runtime{2, 2};
    fs::path resources = directory.path() / "resources";
    fs::path runtime_root = resources / "office-runtime";
    fs::path tool = runtime_root / "linux-x64" / "bin" / "slatework";
    fs::path log = directory.path() / "tool-log.jsonl";
    fs::path project = directory.path() / "project";
    fs::path canonical_project;
    std::string license = "Apache License 2.0 text\n";
    project_context::LocalProjectPermissionState projects;
    shell::AppHandle app{shell::AppServices{.runtime = &runtime, .data_dir = directory.path() / "data",
                                            .resource_dir = resources}};
};

} // namespace tarvex::office_runtime::testing
