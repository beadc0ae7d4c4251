#pragma once
// An installed program as the end-to-end tests lay it out around a stand-in runtime host:
// tarvex-invoke placed beside the stand-in host script, office skills, a stand-in managed Node
// that hands the host script to the machine's Node, and the keeper.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/process_runner.hpp"
#include "platform_node_runtime/fixture.hpp"

namespace tarvex::testing {

// `host_sources` holds the stand-in host's scripts, `app_dir` the built keeper; gives the
// program's path. The host takes its behaviour from fake-host.json in the agent runtime's data
// folder.
inline std::filesystem::path place_invoke_beside_stand_in_host(std::filesystem::path const& program_dir,
                                                               std::filesystem::path const& host_sources,
                                                               std::filesystem::path const& app_dir)
{
    namespace fs = std::filesystem;
    auto const write = [](fs::path const& file, std::string const& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    };
    fs::create_directories(program_dir);
    auto program = program_dir / "tarvex-invoke";
    place_program(tarvex_invoke_binary(), program);
    auto const runtime = program_dir / "agent-runtime";
    fs::create_directories(runtime);
    fs::copy_file(host_sources / "fake_host.mjs", runtime / "host.mjs");
    fs::copy_file(host_sources / "fake_host_input.mjs", runtime / "fake_host_input.mjs");
    write(runtime / "runtime-manifest.json", R"({"version":"0.82.1"})");
    for (auto const* name : {"docx", "xlsx", "pptx", "pdf"})
        write(program_dir / "office-skills" / name / "SKILL.md", std::string("---\nname: ") + name + "\ndescription: the office " + name + "\n---\nx");
    namespace node = platform_node_runtime::test;
    node::install_resources(program_dir / "platform-node-runtime", node::layout_entries(node::host_running_node_script));
    fs::create_symlink(app_dir / "tarvex-keeper", program_dir / "tarvex-keeper");
    return program;
}

// A home and XDG folders of their own under `root`, made here, as the environment of a run: the
// user's own are never touched.
inline std::map<std::string, std::string> private_user_folders(std::filesystem::path const& root)
{
    namespace fs = std::filesystem;
    for (auto const* name : {"home", "xdg/data", "xdg/state", "xdg/config", "xdg/cache", "xdg/run"})
        fs::create_directories(root / name);
    fs::permissions(root / "xdg/run", fs::perms::owner_all, fs::perm_options::replace);
    return {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "xdg/data").string()},
            {"XDG_STATE_HOME", (root / "xdg/state").string()},
            {"XDG_CONFIG_HOME", (root / "xdg/config").string()},
            {"XDG_CACHE_HOME", (root / "xdg/cache").string()},
            {"XDG_RUNTIME_DIR", (root / "xdg/run").string()}};
}

} // namespace tarvex::testing
