#include "workflow_html_runtime/package_format.hpp"

#include <system_error>

#include "core/crypto.hpp"
#include "core/json_canonical.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

namespace tarvex::workflow_html_runtime {

namespace {

using nlohmann::json;

bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_step_id(std::string_view id)
{
    if (id.empty())
        return false;
    for (char c : id)
        if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-')
            return false;
    return true;
}

bool valid_python_entry(std::string_view entry)
{
    if (entry.empty() || (!ascii_letter(entry[0]) && entry[0] != '_'))
        return false;
    for (char c : entry.substr(1))
        if (!ascii_letter(c) && !ascii_digit(c) && c != '_')
            return false;
    return true;
}

TextResult<WorkflowHtmlStep> read_step(json const& value, json::json_pointer const& where,
                                       JsonDocument const& document)
{
    if (!value.is_object())
        return std::unexpected(invalid_type_text(value, "struct WorkflowHtmlStep"));
    JsonRecordReader reader(value, where, document);
    WorkflowHtmlStep step;
    step.id = reader.required<std::string>("id", exact_member<std::string>);
    step.user_name = reader.required<std::string>("user_name", exact_member<std::string>);
    step.description = reader.optional<std::string>("description", exact_member<std::string>);
    step.action_label = reader.required<std::string>("action_label", exact_member<std::string>);
    step.python_entry = reader.required<std::string>("python_entry", exact_member<std::string>);
    if (auto const* schema = reader.find("input_schema"))
        step.input_schema = *schema;
    return reader.finish(std::move(step));
}

TextResult<std::vector<WorkflowHtmlStep>> read_steps(json const& value, json::json_pointer const& where,
                                                     JsonDocument const& document)
{
    if (!value.is_array())
        return std::unexpected(invalid_type_text(value, "a sequence"));
    std::vector<WorkflowHtmlStep> steps;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto step = read_step(value[i], where / i, document);
        if (!step)
            return std::unexpected(std::move(step).error());
        steps.push_back(std::move(*step));
    }
    return steps;
}

// One walk for both forms: `indent` empty writes the compact form. Object members of a free
// value come out in ascending byte order (nlohmann keeps them so); leaves are written as the
// canonical text writes them, so a number reads back and writes again to the same text.
class ManifestWriter {
public:
    explicit ManifestWriter(std::string_view indent) : indent_(indent) {}

    std::string write(WorkflowHtmlManifest const& manifest)
    {
        open('{');
        member("id", [&] { string(manifest.id); });
        member("name", [&] { string(manifest.name); });
        member("version", [&] { string(manifest.version); });
        member("summary", [&] { optional_string(manifest.summary); });
        member("python_file", [&] { string(manifest.python_file); });
        member("package_token_sha256", [&] { string(manifest.package_token_sha256); });
        member("steps", [&] {
            open('[');
            for (auto const& step : manifest.steps) {
                element();
                write_step(step);
            }
            close(']', manifest.steps.empty());
        });
        close('}', false);
        return std::move(out_);
    }

private:
    void write_step(WorkflowHtmlStep const& step)
    {
        open('{');
        member("id", [&] { string(step.id); });
        member("user_name", [&] { string(step.user_name); });
        member("description", [&] { optional_string(step.description); });
        member("action_label", [&] { string(step.action_label); });
        member("python_entry", [&] { string(step.python_entry); });
        member("input_schema", [&] { value(step.input_schema); });
        close('}', false);
    }

    void value(json const& item)
    {
        if (item.is_object()) {
            open('{');
            for (auto const& [key, inner] : item.items())
                member(key, [&] { value(inner); });
            close('}', item.empty());
        } else if (item.is_array()) {
            open('[');
            for (auto const& inner : item) {
                element();
                value(inner);
            }
            close(']', item.empty());
        } else {
            append_canonical_json(out_, item);
        }
    }

    void string(std::string_view text) { append_canonical_string(out_, text); }
    void optional_string(std::optional<std::string> const& text)
    {
        if (text)
            string(*text);
        else
            out_ += "null";
    }

    void open(char bracket)
    {
        out_ += bracket;
        ++depth_;
        first_ = true;
    }
    void close(char bracket, bool empty)
    {
        --depth_;
        if (!empty)
            line();
        out_ += bracket;
        first_ = false;
    }
    void element()
    {
        if (!first_)
            out_ += ',';
        first_ = false;
        line();
    }
    template <class F>
    void member(std::string_view key, F write_value)
    {
        element();
        string(key);
        out_ += indent_.empty() ? ":" : ": ";
        write_value();
    }
    void line()
    {
        if (indent_.empty())
            return;
        out_ += '\n';
        for (int i = 0; i < depth_; ++i)
            out_ += indent_;
    }

    std::string_view indent_;
    std::string out_;
    int depth_ = 0;
    bool first_ = true;
};

} // namespace

TextResult<WorkflowHtmlStep> read_workflow_html_step(json const& value)
{
    JsonDocument none;
    return read_step(value, json::json_pointer(), none);
}

TextResult<std::vector<WorkflowHtmlStep>> read_workflow_html_steps(json const& value)
{
    JsonDocument none;
    return read_steps(value, json::json_pointer(), none);
}

Result<WorkflowHtmlManifest> read_workflow_html_manifest(std::string_view bytes)
{
    auto parsed = parse_json_document(bytes);
    if (!parsed)
        return std::unexpected(AppError::serialization(std::move(parsed).error().message));
    auto const& root = parsed->root;
    if (!root.is_object())
        return std::unexpected(AppError::serialization(invalid_type_text(root, "struct WorkflowHtmlManifest")));
    JsonRecordReader reader(root, json::json_pointer(), *parsed);
    WorkflowHtmlManifest manifest;
    manifest.id = reader.required<std::string>("id", exact_member<std::string>);
    manifest.name = reader.required<std::string>("name", exact_member<std::string>);
    manifest.version = reader.required<std::string>("version", exact_member<std::string>);
    manifest.summary = reader.optional<std::string>("summary", exact_member<std::string>);
    if (auto const* file = reader.find("python_file")) {
        auto text = read_json<std::string>(*file);
        if (!text)
            reader.fail("python_file: " + text.error());
        else
            manifest.python_file = std::move(*text);
    }
    manifest.package_token_sha256 = reader.required<std::string>("package_token_sha256", exact_member<std::string>);
    manifest.steps = reader.required<std::vector<WorkflowHtmlStep>>("steps", read_steps);
    auto read = reader.finish(std::move(manifest));
    if (!read)
        return std::unexpected(AppError::serialization(std::move(read).error()));
    return std::move(*read);
}

bool is_safe_workflow_python_path(std::string_view text)
{
    if (text.size() < 3 || !text.ends_with(".py"))
        return false;
    // A leading separator is a root, or with two of them a network share.
    if (text.front() == '/' || text.front() == '\\')
        return false;
    bool first = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = text.size();
        auto component = text.substr(start, end - start);
        start = end + 1;
        // Empty components between repeated separators, and "." further on, are skipped as path
        // parsing skips them.
        if (component.empty() || (component == "." && !first))
            continue;
        if (component == "." || component == "..")
            return false;
        // "C:" opens a drive-relative or drive-absolute path.
        if (first && component.size() >= 2 && ascii_letter(component[0]) && component[1] == ':')
            return false;
        first = false;
    }
    return true;
}

Result<void> validate_workflow_html_manifest(WorkflowHtmlManifest const& manifest)
{
    if (blank(manifest.id))
        return std::unexpected(AppError::invalid_input("工作流 id 不能为空"));
    if (blank(manifest.name))
        return std::unexpected(AppError::invalid_input("工作流名称不能为空"));
    if (manifest.package_token_sha256.size() != 64)
        return std::unexpected(AppError::invalid_input("工作流包 token hash 不合法"));
    if (!is_safe_workflow_python_path(manifest.python_file))
        return std::unexpected(AppError::security_violation("Python 文件路径不安全"));
    if (manifest.steps.empty())
        return std::unexpected(AppError::invalid_input("工作流至少需要一个用户命名步骤"));
    for (auto const& step : manifest.steps) {
        if (!valid_step_id(step.id))
            return std::unexpected(AppError::invalid_input("步骤 id 只能使用字母、数字、下划线和短横线"));
        if (blank(step.user_name))
            return std::unexpected(AppError::invalid_input("每个步骤都必须有用户命名"));
        if (blank(step.action_label))
            return std::unexpected(AppError::invalid_input("每个步骤都必须有按钮文案"));
        if (!valid_python_entry(step.python_entry))
            return std::unexpected(AppError::invalid_input("Python 入口函数名不合法"));
    }
    return {};
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string serialize_workflow_html_manifest_compact(WorkflowHtmlManifest const& manifest)
{
    return ManifestWriter("").write(manifest);
}

std::string serialize_workflow_html_manifest_file(WorkflowHtmlManifest const& manifest)
{
    return ManifestWriter("  ").write(manifest);
}

std::string workflow_html_manifest_sha256(WorkflowHtmlManifest const& manifest)
{
    return sha256_hex(serialize_workflow_html_manifest_compact(manifest));
}

std::string workflow_html_package_dir_key(std::filesystem::path const& directory)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(directory, error);
    return utf8_lossy(error ? directory.string() : canonical.string());
}

} // namespace tarvex::workflow_html_runtime
