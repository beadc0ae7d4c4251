#include "platform_node_runtime/self_check.hpp"

#include "bug_report/redaction.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "core/json_read.hpp"
#include "platform_node_runtime/json_members.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/installation.hpp"

namespace tarvex::platform_node_runtime {

namespace fs = std::filesystem;

std::string_view const node_dependency_probe_script = R"JS("use strict";
const fail = (error) => {
  process.stderr.write((error && error.stack ? error.stack : String(error)) + "\n");
  process.exitCode = 1;
};
try {
  const fs = require("fs");
  const path = require("path");
  const modulesDir = process.env.TARVEX_PLATFORM_NODE_MODULES || "";
  const rawExpected = process.env.TARVEX_AGENT_EXPECTED_NODE_DEPS;
  const expected = rawExpected ? JSON.parse(rawExpected) : {};
  for (const name of ["pptxgenjs", "react", "react-dom", "react-icons", "sharp"]) {
    if (!Object.prototype.hasOwnProperty.call(expected, name)) {
      throw new Error("missing expected dependency " + name);
    }
    const manifest = JSON.parse(fs.readFileSync(path.join(modulesDir, name, "package.json"), "utf8"));
    if (String(manifest.version) !== String(expected[name])) {
      throw new Error("dependency version mismatch for " + name);
    }
    require(name);
  }
  const sharp = require("sharp");
  sharp(Buffer.from([255, 0, 0, 255]), { raw: { width: 1, height: 1, channels: 4 } })
    .png()
    .toBuffer()
    .then((png) => {
      if (png.length < 8 || png[0] !== 0x89 || png[1] !== 0x50 || png[2] !== 0x4e || png[3] !== 0x47) {
        throw new Error("sharp did not produce a PNG");
      }
      process.stdout.write(JSON.stringify({ ok: true, sharpPngBytes: png.length }) + "\n");
    })
    .catch(fail);
} catch (error) {
  fail(error);
}
)JS";

namespace {

constexpr std::size_t summary_chars = 2000;

struct ProbeOutput {
    bool ok = false;
    std::uint64_t sharp_png_bytes = 0;
};

JsonReadResult<ProbeOutput> parse_probe_output(std::string_view line) {
    auto document = parse_json_document(line);
    if (!document) {
        return std::unexpected(document.error().message);
    }
    if (!document->root.is_object()) {
        return std::unexpected(invalid_type_text(document->root, "struct DependencyProbeOutput"));
    }
    JsonRecordReader reader(document->root, json::json_pointer(), *document);
    ProbeOutput output;
    output.ok = reader.required<bool>("ok", exact_member<bool>);
    output.sharp_png_bytes = reader.required<std::uint64_t>("sharpPngBytes", exact_member<std::uint64_t>);
    return reader.finish(output);
}

// The last line that is not blank, of the trimmed output.
std::string_view last_result_line(std::string_view output) {
    auto text = trim_unicode_whitespace(output);
    while (!text.empty()) {
        auto const start = text.rfind('\n');
        auto line = start == std::string_view::npos ? text : text.substr(start + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!trim_unicode_whitespace(line).empty()) {
            return line;
        }
        text = start == std::string_view::npos ? std::string_view{} : text.substr(0, start);
    }
    return {};
}

std::string quoted_stream(std::string_view bytes) {
    auto summary = summarize_node_output(bytes);
    return summary.empty() ? std::string("<empty>") : summary;
}

// A check prints a version or a short list; its output is parsed whole, so it is held only up
// to this.
constexpr platform::CaptureBounds node_check_bounds{1 << 20, 64 << 10};

asio::awaitable<std::expected<std::string, PlatformNodeRuntimeError>>
run_node_check_command(fs::path const& node, std::vector<std::string> const& arguments, fs::path const& directory,
                       std::map<std::string, std::string> const& env, std::string_view step,
                       std::chrono::milliseconds timeout) {
    if (!node.is_absolute()) {
        co_return std::unexpected(
            node_runtime_failure("node_path_not_absolute", step, "Platform Node executable 必须是绝对路径"));
    }
    child::ChildSpec child_spec;
    child_spec.program = node;
    child_spec.arguments = arguments;
    child_spec.environment = node_child_environment(env);
    child_spec.working_directory = directory;
    auto ran = co_await platform::run_captured(std::move(child_spec), timeout, node_check_bounds);
    if (!ran) {
        if (ran.error().kind() == AppErrorKind::Timeout) {
            co_return std::unexpected(node_runtime_failure("node_process_timeout", step, "内置 Node 自检超时"));
        }
        co_return std::unexpected(
            node_runtime_failure("node_process_start_failed", step, "内置 Node 启动失败", ran.error().message()));
    }
    if (ran->output_over) {
        co_return std::unexpected(node_runtime_failure(
            "node_process_output_too_large", step,
            "内置 Node 自检输出超过 " + std::to_string(node_check_bounds.output >> 20) + " MiB，已停止读取"));
    }
    if (!ran->status.success()) {
        std::string exit = ran->status.code ? "Some(" + std::to_string(*ran->status.code) + ")" : "None";
        co_return std::unexpected(node_runtime_failure(
            "node_process_failed", step,
            "内置 Node 自检失败 (exit=" + exit + ", stdout=" + quoted_stream(ran->standard_output) +
                ", stderr=" + quoted_stream(ran->standard_error) + ")"));
    }
    co_return std::string(trim_unicode_whitespace(utf8_lossy(ran->standard_output)));
}

} // namespace

std::string summarize_node_output(std::string_view bytes) {
    auto const text = utf8_lossy(bytes);
    return bug_report::redact_text(trim_unicode_whitespace(utf8_prefix(text, summary_chars)));
}

asio::awaitable<std::expected<NodeSelfCheckVersions, PlatformNodeRuntimeError>>
self_check_platform_node_runtime(PlatformNodeRuntimeManifest const& manifest, fs::path const& directory,
                                 NodeSelfCheckOptions options) {
    auto const node = directory / manifest.node_executable;
    auto const npm_cli = directory / manifest.npm_cli_path;
    auto const modules = directory / manifest.node_modules_path;
    auto const env = node_runtime_env(directory, node, modules);
    auto const timeout = options.child_timeout;

    // Arguments live in locals: g++ 12 mishandles temporaries inside a co_await expression.
    std::vector<std::string> const version_arguments{"--version"};
    auto node_version =
        co_await run_node_check_command(node, version_arguments, directory, env, "node_version", timeout);
    if (!node_version) {
        co_return std::unexpected(std::move(node_version).error());
    }
    if (normalize_node_version(*node_version) != normalize_node_version(manifest.node_version)) {
        co_return std::unexpected(
            node_runtime_failure("node_version_mismatch", "node_version", "内置 Node 版本与 manifest 不一致"));
    }

    std::vector<std::string> const npm_arguments{npm_cli.string(), "--version"};
    auto npm_version = co_await run_node_check_command(node, npm_arguments, directory, env, "npm_cli", timeout);
    if (!npm_version) {
        co_return std::unexpected(std::move(npm_version).error());
    }
    if (npm_version->empty()) {
        co_return std::unexpected(node_runtime_failure("npm_version_missing", "npm_cli", "内置 npm CLI 没有返回版本"));
    }

    auto probe_env = env;
    probe_env["TARVEX_AGENT_EXPECTED_NODE_DEPS"] = nlohmann::json(manifest.dependencies).dump();
    probe_env["TARVEX_PLATFORM_NODE_MODULES"] = utf8_lossy(modules.native());
    std::vector<std::string> const probe_arguments{"-e", std::string(node_dependency_probe_script)};
    auto probe =
        co_await run_node_check_command(node, probe_arguments, directory, probe_env, "dependencies", timeout);
    if (!probe) {
        co_return std::unexpected(std::move(probe).error());
    }
    auto const output = parse_probe_output(last_result_line(*probe));
    if (!output) {
        co_return std::unexpected(node_runtime_failure("dependency_probe_output_invalid", "dependencies",
                                                       "Platform Node 依赖自检输出无效", output.error()));
    }
    if (!output->ok || output->sharp_png_bytes < 8) {
        co_return std::unexpected(
            node_runtime_failure("sharp_native_smoke_failed", "sharp_native", "sharp 1x1 raw-to-PNG 原生自检失败"));
    }
    co_return NodeSelfCheckVersions{std::move(*node_version), std::move(*npm_version)};
}

} // namespace tarvex::platform_node_runtime
