#pragma once
// A dedicated Python runtime laid out under a data directory (the machine's python3 behind the
// pointer files) and doc-ai packs whose module does what the test planned: each command word
// ("markitdown", "paddleocr") prints what plan.json beside the module asks. The runner passes
// only the core allow-list of variables, so the plan is a file rather than the environment.

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/files.hpp"

namespace tarvex::testing {

inline constexpr char const* system_python = "/usr/bin/python3";

// Every run is logged (word and argument) in runs.log beside the module. A plan entry may hold
// "stdout" (text), "stdout_hex" (bytes), "repeat" (stdout written that many times), "stderr",
// "exit", "sleep" (seconds, before printing) and "child_pid_file" (a sleeping child started
// first, its pid written there).
inline constexpr std::string_view fake_doc_ai_module = R"(import binascii, json, os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
word, argument = sys.argv[1], sys.argv[2]
with open(os.path.join(here, "runs.log"), "a") as log:
    log.write(word + " " + argument + "\n")
try:
    with open(os.path.join(here, "plan.json")) as planned:
        plan = json.load(planned).get(word, {})
except FileNotFoundError:
    plan = {}
if "child_pid_file" in plan:
    child = subprocess.Popen(["/bin/sleep", "600"])
    with open(plan["child_pid_file"], "w") as pid_file:
        pid_file.write(str(child.pid))
time.sleep(plan.get("sleep", 0))
sys.stderr.write(plan.get("stderr", ""))
sys.stderr.flush()
chunk = binascii.unhexlify(plan["stdout_hex"]) if "stdout_hex" in plan else plan.get("stdout", "").encode()
try:
    for _ in range(plan.get("repeat", 1)):
        sys.stdout.buffer.write(chunk)
    sys.stdout.flush()
except BrokenPipeError:
    pass
sys.exit(plan.get("exit", 0))
)";

inline std::filesystem::path python_components_dir(std::filesystem::path const& data_dir)
{
    return data_dir / "runtimes" / "python" / "components";
}

inline std::filesystem::path fake_doc_ai_module_dir(std::filesystem::path const& data_dir, std::string const& id)
{
    return python_components_dir(data_dir) / id / "linux-x86_64" / "python" / "tarvex_doc_ai";
}

// "current.json" naming a link to the machine's python3, as the runtime's wrap makes it.
inline void lay_out_dedicated_python(std::filesystem::path const& data_dir)
{
    auto const root = data_dir / "runtimes" / "python";
    std::filesystem::create_directories(root / "installations" / "py" / "bin");
    std::filesystem::create_symlink(system_python, root / "installations" / "py" / "bin" / "python3");
    write_file(root / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
}

inline void install_fake_doc_ai_pack(std::filesystem::path const& data_dir, std::string const& id)
{
    auto const directory = python_components_dir(data_dir) / id / "linux-x86_64";
    write_file(directory / "component.json",
               nlohmann::json{{"component", id},       {"version", "1.0.0"},   {"target", "linux-x86_64"},
                              {"python_path", "python"}, {"module", "tarvex_doc_ai"}, {"sha256", "00"},
                              {"signature", "c2ln"}}
                   .dump());
    write_file(fake_doc_ai_module_dir(data_dir, id) / "__init__.py", "");
    write_file(fake_doc_ai_module_dir(data_dir, id) / "__main__.py", fake_doc_ai_module);
}

// The runtime and both packs, "doc-ai" and "doc-ai-ocr".
inline void lay_out_fake_doc_ai(std::filesystem::path const& data_dir)
{
    lay_out_dedicated_python(data_dir);
    install_fake_doc_ai_pack(data_dir, "doc-ai");
    install_fake_doc_ai_pack(data_dir, "doc-ai-ocr");
}

inline void plan_fake_doc_ai(std::filesystem::path const& data_dir, std::string const& id, nlohmann::json const& plan)
{
    write_file(fake_doc_ai_module_dir(data_dir, id) / "plan.json", plan.dump());
}

inline std::string fake_doc_ai_runs(std::filesystem::path const& data_dir, std::string const& id)
{
    return read_file(fake_doc_ai_module_dir(data_dir, id) / "runs.log");
}

} // namespace tarvex::testing
