#include "workflow_html_runtime/package_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "core/async_mutex.hpp"
#include "core/crypto.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "workflow_html_runtime/registry.hpp"
#include "workflow_html_runtime/runtime_server.hpp"

namespace tarvex::workflow_html_runtime {

namespace asio = boost::asio;

namespace {

using nlohmann::json;

constexpr std::size_t slug_length = 48;
constexpr std::size_t package_token_bytes = 32;

// The page. Every text of the manifest reaches it as text content or a DOM property, never as
// markup; the policy lets it talk to the runtime and nothing else.
constexpr std::string_view page_head = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src @CONNECT@">
<title>@TITLE@</title>
<style>
:root { color-scheme: light; font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif; }
body { margin: 0; background: #f7f5ef; color: #22201c; }
main { max-width: 980px; margin: 0 auto; padding: 32px 20px; }
.status, .step { background: #fffdf7; border: 1px solid #ddd7ca; border-radius: 8px; padding: 14px 16px; }
.status { margin: 16px 0; }
.steps { display: grid; gap: 12px; }
fieldset { border: 1px solid #ddd7ca; border-radius: 8px; margin: 8px 0; }
label { display: block; margin: 6px 0; }
button { background: #22201c; color: #fff; font-weight: 700; border: 0; border-radius: 8px; min-height: 38px; padding: 0 16px; cursor: pointer; }
button:disabled { opacity: 0.55; cursor: wait; }
pre { background: #efebe0; padding: 10px; border-radius: 8px; white-space: pre-wrap; word-break: break-word; }
</style>
</head>
<body>
<main>
<header>
<h1>@TITLE@</h1>
<p>@SUMMARY@</p>
</header>
<div id="runtime-status" class="status">正在连接本机 Tarvex Runtime...</div>
<section id="steps" class="steps"></section>
</main>
<script>
)";

constexpr std::string_view page_script = R"(const statusEl = document.getElementById("runtime-status");
const stepsEl = document.getElementById("steps");

function renderInputs(step, card) {
  const schema = step.input_schema;
  const properties = schema && typeof schema === "object" ? schema.properties : undefined;
  if (!properties || typeof properties !== "object" || Object.keys(properties).length === 0) {
    return;
  }
  const fieldset = document.createElement("fieldset");
  const legend = document.createElement("legend");
  legend.textContent = "步骤输入";
  fieldset.appendChild(legend);
  for (const key of Object.keys(properties)) {
    const property = properties[key] || {};
    const label = document.createElement("label");
    label.appendChild(document.createTextNode(key));
    const input = document.createElement("input");
    input.dataset.inputKey = key;
    if (property.type === "number") {
      input.type = "number";
    } else if (property.type === "boolean") {
      input.type = "checkbox";
    } else {
      input.type = "text";
    }
    if (input.type !== "checkbox" && property.default !== undefined && property.default !== null) {
      input.value = String(property.default);
    }
    label.appendChild(input);
    fieldset.appendChild(label);
  }
  card.appendChild(fieldset);
}

function collectInputs(card) {
  const values = {};
  for (const input of card.querySelectorAll("input[data-input-key]")) {
    const key = input.dataset.inputKey;
    if (input.type === "checkbox") {
      values[key] = input.checked;
    } else if (input.type === "number") {
      values[key] = input.value === "" ? null : Number(input.value);
    } else {
      values[key] = input.value;
    }
  }
  return values;
}

function renderSteps() {
  stepsEl.textContent = "";
  manifest.steps.forEach((step, index) => {
    const card = document.createElement("article");
    card.className = "step";
    const title = document.createElement("h2");
    title.textContent = "步骤 " + (index + 1) + "：" + (step.user_name || "");
    card.appendChild(title);
    const description = document.createElement("p");
    description.textContent = step.description || "这个步骤会调用 Tarvex 托管的后端能力。";
    card.appendChild(description);
    renderInputs(step, card);
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = step.action_label || "执行这一步";
    card.appendChild(button);
    const result = document.createElement("pre");
    result.hidden = true;
    card.appendChild(result);
    button.addEventListener("click", async () => {
      button.disabled = true;
      result.hidden = false;
      result.textContent = "正在执行...";
      try {
        const response = await fetch(runtimeBaseUrl + "/api/execute", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-TARVEX-Workflow-Token": packageToken },
          body: JSON.stringify({ package_dir: packageDir, package_token: packageToken, step_id: step.id, input: collectInputs(card) }),
        });
        const body = await response.json();
        result.textContent = JSON.stringify(body, null, 2);
      } catch (error) {
        result.textContent = "无法连接 Tarvex Runtime。请先启动 Tarvex，再重新打开这个 HTML。\n\n" + String(error);
      } finally {
        button.disabled = false;
      }
    });
    stepsEl.appendChild(card);
  });
}

async function checkRuntime() {
  try {
    const response = await fetch(runtimeBaseUrl + "/health");
    statusEl.textContent = response.ok
      ? "已连接本机 Tarvex Runtime，可以执行这个工作流。"
      : "未连接本机 Tarvex Runtime。请先启动 Tarvex，再使用这个 HTML 执行工作流。";
  } catch (error) {
    statusEl.textContent = "未连接本机 Tarvex Runtime。请先启动 Tarvex，再使用这个 HTML 执行工作流。";
  }
}

renderSteps();
checkRuntime();
</script>
</body>
</html>
)";

// Values are inserted in one pass over the template, so a value holding a marker's text stays
// as written.
std::string fill_template(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values)
{
    std::string filled;
    filled.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (auto const& [marker, value] : values) {
            if (text.substr(at).starts_with(marker)) {
                filled += value;
                at += marker.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            filled.push_back(text[at++]);
    }
    return filled;
}

std::string script_string(std::string_view text)
{
    std::string quoted;
    append_canonical_string(quoted, text);
    return escape_json_for_script(quoted);
}

Result<void> write_private_file(std::filesystem::path const& path, std::string_view bytes)
{
    auto fd = TRY(open_private_file(path, O_WRONLY | O_TRUNC));
    ScopeGuard close_file([fd] { ::close(fd); });
    return write_all(fd, bytes);
}

} // namespace

TextResult<WorkflowHtmlPackageExportRequest> read_export_request(json const& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct WorkflowHtmlPackageExportRequest"));
    JsonRecordReader reader(value);
    WorkflowHtmlPackageExportRequest request;
    request.name = reader.required<std::string>("name", exact_member<std::string>);
    request.version = reader.optional<std::string>("version", exact_member<std::string>);
    request.summary = reader.optional<std::string>("summary", exact_member<std::string>);
    request.python_source = reader.required<std::string>("python_source", exact_member<std::string>);
    request.steps = reader.required<std::vector<WorkflowHtmlStep>>(
        "steps", [](json const& steps, json::json_pointer const&, JsonDocument const&) { return read_workflow_html_steps(steps); });
    return reader.finish(std::move(request));
}

nlohmann::ordered_json export_result_value(WorkflowHtmlPackageExportResult const& result)
{
    nlohmann::ordered_json value;
    value["workflow_id"] = result.workflow_id;
    value["package_dir"] = result.package_dir;
    value["html_path"] = result.html_path;
    value["manifest_path"] = result.manifest_path;
    return value;
}

std::string workflow_html_slug(std::string_view name)
{
    std::string slug;
    for (std::size_t at = 0; at < name.size(); at += utf8_sequence_length(name, at)) {
        char c = name[at];
        if (c >= 'A' && c <= 'Z')
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            slug.push_back(c);
        else
            slug.push_back('-');
    }
    auto first = slug.find_first_not_of('-');
    if (first == std::string::npos)
        return "workflow";
    slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
    slug.resize(std::min(slug.size(), slug_length));
    return slug;
}

std::string escape_html(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
        }
    }
    return escaped;
}

std::string escape_json_for_script(std::string_view json_text)
{
    std::string escaped;
    escaped.reserve(json_text.size());
    for (std::size_t at = 0; at < json_text.size(); ++at) {
        char c = json_text[at];
        auto rest = json_text.substr(at);
        if (c == '<')
            escaped += "\\u003c";
        else if (c == '>')
            escaped += "\\u003e";
        else if (c == '&')
            escaped += "\\u0026";
        else if (rest.starts_with("\xE2\x80\xA8")) {
            escaped += "\\u2028";
            at += 2;
        } else if (rest.starts_with("\xE2\x80\xA9")) {
            escaped += "\\u2029";
            at += 2;
        } else
            escaped.push_back(c);
    }
    return escaped;
}

std::string render_workflow_html_page(WorkflowHtmlManifest const& manifest, std::string_view package_dir,
                                      std::string_view package_token, std::string_view runtime_base_url)
{
    auto page = fill_template(page_head, {{"@CONNECT@", escape_html(runtime_base_url)},
                                          {"@TITLE@", escape_html(manifest.name)},
                                          {"@SUMMARY@", escape_html(manifest.summary.value_or(std::string(default_page_summary)))}});
    page += "const manifest = " + escape_json_for_script(serialize_workflow_html_manifest_compact(manifest)) + ";\n";
    page += "const packageDir = " + script_string(package_dir) + ";\n";
    page += "const packageToken = " + script_string(package_token) + ";\n";
    page += "const runtimeBaseUrl = " + script_string(runtime_base_url) + ";\n";
    page += page_script;
    return page;
}

std::string new_package_token()
{
    std::array<std::uint8_t, package_token_bytes> bytes{};
    fill_random(bytes.data(), bytes.size());
    return hex_lower(bytes);
}

DesktopErrorCode export_fault_code(AppError const& error)
{
    switch (error.kind()) {
    case AppErrorKind::InvalidInput:
    case AppErrorKind::Validation:
        return DesktopErrorCode::File4003;
    case AppErrorKind::SecurityViolation:
        return DesktopErrorCode::File4001;
    case AppErrorKind::Io:
        if (error.io_kind() == IoErrorKind::NotFound)
            return DesktopErrorCode::File4002;
        if (error.io_kind() == IoErrorKind::PermissionDenied)
            return DesktopErrorCode::File4001;
        return DesktopErrorCode::File4004;
    default:
        return DesktopErrorCode::File4004;
    }
}

asio::awaitable<Result<WorkflowHtmlPackageExportResult>> export_workflow_html_package(WorkflowHtmlRuntime& runtime,
                                                                                      WorkflowHtmlPackageExportRequest request)
{
    auto id = new_uuid_v4();
    auto const& data_dir = runtime.data_dir();
    auto token = new_package_token();
    auto folder = data_dir / "workflow-html-packages" / (workflow_html_slug(request.name) + "-" + id);
    auto created = ensure_private_directory(folder);
    CO_TRY(created);

    WorkflowHtmlManifest manifest;
    manifest.id = id;
    manifest.name = std::move(request.name);
    manifest.version = request.version.value_or(std::string(default_package_version));
    manifest.summary = std::move(request.summary);
    manifest.python_file = std::string(default_python_file);
    manifest.package_token_sha256 = sha256_hex(token);
    manifest.steps = std::move(request.steps);
    auto valid = validate_workflow_html_manifest(manifest);
    CO_TRY(valid);

    auto python_path = folder / default_python_file;
    auto manifest_path = folder / "manifest.json";
    auto html_path = folder / "workflow.html";
    auto python_written = write_private_file(python_path, request.python_source);
    CO_TRY(python_written);
    auto manifest_written = write_private_file(manifest_path, serialize_workflow_html_manifest_file(manifest));
    CO_TRY(manifest_written);
    auto folder_text = utf8_lossy(folder.string());
    auto page = render_workflow_html_page(manifest, folder_text, token, runtime.base_url());
    auto page_written = write_private_file(html_path, page);
    CO_TRY(page_written);

    auto locking = co_await runtime.registry_lock().lock();
    auto guard = CO_TRY(std::move(locking));
    auto registered = register_workflow_html_package(data_dir, folder, manifest, sha256_hex(request.python_source));
    guard.unlock();
    CO_TRY(registered);
    co_return WorkflowHtmlPackageExportResult{id, folder_text, utf8_lossy(html_path.string()),
                                              utf8_lossy(manifest_path.string())};
}

} // namespace tarvex::workflow_html_runtime
