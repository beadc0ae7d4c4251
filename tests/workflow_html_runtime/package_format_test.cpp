// The manifest: its path rule, step rules, the order of its checks, both JSON forms byte for
// byte, and what the digest depends on.

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "workflow_html_runtime/package_format.hpp"

namespace tarvex::workflow_html_runtime {
namespace {

using nlohmann::json;

std::string const token_hash(64, 'a');

WorkflowHtmlManifest valid_manifest()
{
    WorkflowHtmlManifest manifest;
    manifest.id = "pkg-1";
    manifest.name = "Report";
    manifest.version = "1.0";
    manifest.package_token_sha256 = token_hash;
    WorkflowHtmlStep step;
    step.id = "s1";
    step.user_name = "U";
    step.action_label = "Go";
    step.python_entry = "run";
    manifest.steps.push_back(step);
    return manifest;
}

std::string failure_of(WorkflowHtmlManifest const& manifest)
{
    auto checked = validate_workflow_html_manifest(manifest);
    return checked ? std::string("ok") : format_app_error(checked.error());
}

TEST(WorkflowHtmlPathRule, PlainRelativePythonFilesOnly)
{
    for (std::string_view good : {"workflow.py", "scripts/run.py", "scripts\\run.py", "a//b.py", "a/./b.py", ".py"})
        EXPECT_TRUE(is_safe_workflow_python_path(good)) << good;
    for (std::string_view bad : {"./workflow.py", "a/../b.py", "../b.py", "C:\\pkg\\run.py", "\\run.py", "/run.py",
                                 "C:run.py", "\\\\server\\share\\run.py", "//server/share/run.py", "run.PY", "run.py/",
                                 "run.pyc", "", "py"})
        EXPECT_FALSE(is_safe_workflow_python_path(bad)) << bad;

    auto manifest = valid_manifest();
    manifest.python_file = "../b.py";
    EXPECT_EQ(failure_of(manifest), "安全沙箱违规: Python 文件路径不安全");
}

TEST(WorkflowHtmlValidation, StepIdsEntriesAndBlankTexts)
{
    struct Case {
        std::string id, user_name, action_label, entry, expected;
    };
    std::string const ideographic = "\u3000\u3000";
    std::vector<Case> cases = {
        {"step-1_A", "U", "Go", "_run", "ok"},
        {"s", "U", "Go", "run2", "ok"},
        {"s", "U", "Go", "class", "ok"},
        {"a b", "U", "Go", "run", "非法输入: 步骤 id 只能使用字母、数字、下划线和短横线"},
        {" a", "U", "Go", "run", "非法输入: 步骤 id 只能使用字母、数字、下划线和短横线"},
        {"步骤", "U", "Go", "run", "非法输入: 步骤 id 只能使用字母、数字、下划线和短横线"},
        {"", "U", "Go", "run", "非法输入: 步骤 id 只能使用字母、数字、下划线和短横线"},
        {"s", ideographic, "Go", "run", "非法输入: 每个步骤都必须有用户命名"},
        {"s", "U", ideographic, "run", "非法输入: 每个步骤都必须有按钮文案"},
        {"s", "U", "Go", "2run", "非法输入: Python 入口函数名不合法"},
        {"s", "U", "Go", "run-x", "非法输入: Python 入口函数名不合法"},
        {"s", "U", "Go", "run.x", "非法输入: Python 入口函数名不合法"},
        {"s", "U", "Go", " run", "非法输入: Python 入口函数名不合法"},
        {"s", "U", "Go", "运行", "非法输入: Python 入口函数名不合法"},
        // Only the first failing check of a step is reported.
        {"a b", "", "Go", "run", "非法输入: 步骤 id 只能使用字母、数字、下划线和短横线"},
    };
    for (auto const& c : cases) {
        auto manifest = valid_manifest();
        manifest.steps[0].id = c.id;
        manifest.steps[0].user_name = c.user_name;
        manifest.steps[0].action_label = c.action_label;
        manifest.steps[0].python_entry = c.entry;
        EXPECT_EQ(failure_of(manifest), c.expected) << c.id << " / " << c.entry;
    }
}

TEST(WorkflowHtmlValidation, ManifestChecksRunInOrder)
{
    auto blank_id = valid_manifest();
    blank_id.id = "\u3000";
    blank_id.steps.clear();
    EXPECT_EQ(failure_of(blank_id), "非法输入: 工作流 id 不能为空");

    auto no_steps = valid_manifest();
    no_steps.steps.clear();
    EXPECT_EQ(failure_of(no_steps), "非法输入: 工作流至少需要一个用户命名步骤");

    for (std::size_t length : {63U, 65U}) {
        auto manifest = valid_manifest();
        manifest.package_token_sha256 = std::string(length, 'a');
        EXPECT_EQ(failure_of(manifest), "非法输入: 工作流包 token hash 不合法") << length;
    }
    // Only the length is checked here; the characters are compared with the token's hash later.
    auto upper = valid_manifest();
    upper.package_token_sha256 = std::string(64, 'A');
    EXPECT_EQ(failure_of(upper), "ok");
}

// One fixture in both forms: declaration order, nulls written, schema members sorted, strings
// escaped only where they must be.
constexpr std::string_view fixture_text = R"({
  "steps": [{"python_entry": "run", "input_schema": {"type": "object", "properties": {"b": {"type": "number", "default": 1.5}, "a": {}}, "list": [], "n": 100}, "id": "s1", "user_name": "甲\"\n", "action_label": "Go", "unknown": 1}],
  "name": "Report </script>",
  "version": "1.0",
  "id": "pkg-1",
  "package_token_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "extra": {"x": 1}
})";

TEST(WorkflowHtmlForms, BothFormsByteForByte)
{
    auto manifest = read_workflow_html_manifest(fixture_text);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->python_file, "workflow.py");
    EXPECT_EQ(serialize_workflow_html_manifest_compact(*manifest),
              R"({"id":"pkg-1","name":"Report </script>","version":"1.0","summary":null,"python_file":"workflow.py",)"
              R"("package_token_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","steps":[{"id":"s1",)"
              R"("user_name":"甲\"\n","description":null,"action_label":"Go","python_entry":"run","input_schema":)"
              R"({"list":[],"n":100,"properties":{"a":{},"b":{"default":1.5,"type":"number"}},"type":"object"}}]})");
    EXPECT_EQ(serialize_workflow_html_manifest_file(*manifest), R"({
  "id": "pkg-1",
  "name": "Report </script>",
  "version": "1.0",
  "summary": null,
  "python_file": "workflow.py",
  "package_token_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "steps": [
    {
      "id": "s1",
      "user_name": "甲\"\n",
      "description": null,
      "action_label": "Go",
      "python_entry": "run",
      "input_schema": {
        "list": [],
        "n": 100,
        "properties": {
          "a": {},
          "b": {
            "default": 1.5,
            "type": "number"
          }
        },
        "type": "object"
      }
    }
  ]
})");
    // The file form reads back to the same manifest.
    auto again = read_workflow_html_manifest(serialize_workflow_html_manifest_file(*manifest));
    ASSERT_TRUE(again);
    EXPECT_EQ(serialize_workflow_html_manifest_compact(*again), serialize_workflow_html_manifest_compact(*manifest));
}

TEST(WorkflowHtmlForms, DigestFollowsKnownValuesOnly)
{
    auto base = read_workflow_html_manifest(fixture_text);
    ASSERT_TRUE(base);
    auto digest = workflow_html_manifest_sha256(*base);
    EXPECT_EQ(digest.size(), 64U);

    // Re-indented, reordered, an unknown key more: the same digest.
    auto file_form = serialize_workflow_html_manifest_file(*base);
    auto reordered = json::parse(file_form);
    reordered["another"] = "x";
    for (auto const& text : {file_form, reordered.dump(7), reordered.dump()}) {
        auto read = read_workflow_html_manifest(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(workflow_html_manifest_sha256(*read), digest);
    }
    auto changed = *base;
    changed.summary = "";
    EXPECT_NE(workflow_html_manifest_sha256(changed), digest);
    changed = *base;
    changed.steps[0].description = "d";
    EXPECT_NE(workflow_html_manifest_sha256(changed), digest);
}

TEST(WorkflowHtmlForms, InputSchemaAbsentNullAndOptionalKeys)
{
    auto read = [](std::string_view step_extra, std::string_view manifest_extra = "") {
        return read_workflow_html_manifest(std::string(R"({"id":"i","name":"n","version":"v",)") + std::string(manifest_extra) +
                                           R"("package_token_sha256":"h","steps":[{"id":"s","user_name":"u","action_label":"a","python_entry":"r")" +
                                           std::string(step_extra) + "}]}");
    };
    auto absent = read("");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->steps[0].input_schema, json({{"type", "object"}}));
    auto null_schema = read(R"(,"input_schema":null)", R"("summary":null,)");
    ASSERT_TRUE(null_schema);
    EXPECT_TRUE(null_schema->steps[0].input_schema.is_null());
    EXPECT_FALSE(null_schema->summary);
    EXPECT_NE(serialize_workflow_html_manifest_compact(*null_schema).find(R"("input_schema":null)"), std::string::npos);

    auto no_version = read_workflow_html_manifest(R"({"id":"i","name":"n","package_token_sha256":"h","steps":[]})");
    ASSERT_FALSE(no_version);
    EXPECT_EQ(no_version.error().kind(), AppErrorKind::Serialization);
    EXPECT_NE(no_version.error().message().find("version"), std::string::npos);
    auto repeated = read_workflow_html_manifest(R"({"id":"i","id":"j","name":"n","version":"v","package_token_sha256":"h","steps":[]})");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().message().find("duplicate field `id`"), std::string::npos);
    auto wrong_type = read(R"(,"description":5)");
    ASSERT_FALSE(wrong_type);
    auto trailing = read_workflow_html_manifest(std::string(fixture_text) + " x");
    EXPECT_FALSE(trailing);
}

TEST(WorkflowHtmlDirKey, LinksAndRelativePartsResolve)
{
    tarvex::testing::TempDirectory folder("tarvex-dirkey-test");
    auto const& root = folder.path();
    std::filesystem::create_directories(root / "real");
    std::filesystem::create_directory_symlink(root / "real", root / "link");
    auto key = workflow_html_package_dir_key(root / "real");
    EXPECT_EQ(workflow_html_package_dir_key(root / "link"), key);
    EXPECT_EQ(workflow_html_package_dir_key(root / "real" / ".." / "real"), key);
    EXPECT_EQ(workflow_html_package_dir_key(root / "missing"), (root / "missing").string());
}

} // namespace
} // namespace tarvex::workflow_html_runtime
