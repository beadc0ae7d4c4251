// Export: folder names, the manifest it fills, the page's escaping and its policy, and the fault
// codes of failed exports.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/crypto.hpp"
#include "workflow_html_runtime/registry.hpp"
#include "workflow_html_runtime/runtime_fixture.hpp"

namespace tarvex::workflow_html_runtime::testing {
namespace {

TEST(WorkflowHtmlSlug, NamesBecomeFolderNames)
{
    struct Case {
        std::string name, slug;
    };
    std::vector<Case> cases = {
        {"周报工作流", "workflow"},
        {" My Report (final) ", "my-report--final"},
        {std::string(60, 'A'), std::string(48, 'a')},
        {"a_b-C", "a_b-c"},
        {"--x--", "x"},
        {"", "workflow"},
        {"Ünï 1", "n--1"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(workflow_html_slug(c.name), c.slug) << c.name;
}

TEST(WorkflowHtmlPage, TextsAreEscapedForTheirPlace)
{
    EXPECT_EQ(escape_html(R"(a&b<c>"d"'e&amp;)"), "a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&amp;amp;");
    EXPECT_EQ(escape_json_for_script("\"</script>&\xE2\x80\xA8\xE2\x80\xA9\""),
              "\"\\u003c/script\\u003e\\u0026\\u2028\\u2029\"");

    WorkflowHtmlManifest manifest;
    manifest.id = "i";
    manifest.name = "A & <B> @SUMMARY@";
    manifest.version = "v";
    manifest.package_token_sha256 = std::string(64, 'a');
    auto step = make_step("s", "run");
    step.description = "</script><script>alert(1)</script>";
    manifest.steps.push_back(step);
    auto page = render_workflow_html_page(manifest, "/d/\"x\"", "tok", "http://127.0.0.1:1");
    EXPECT_NE(page.find("<title>A &amp; &lt;B&gt; @SUMMARY@</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>A &amp; &lt;B&gt; @SUMMARY@</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>" + std::string(default_page_summary) + "</p>"), std::string::npos);
    EXPECT_NE(page.find(R"(\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e)"), std::string::npos);
    EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
    EXPECT_NE(page.find(R"(const packageDir = "/d/\"x\"";)"), std::string::npos);
    EXPECT_NE(page.find(R"(const packageToken = "tok";)"), std::string::npos);
    EXPECT_NE(page.find("connect-src http://127.0.0.1:1\""), std::string::npos);

    manifest.summary = "";
    EXPECT_NE(render_workflow_html_page(manifest, "/d", "t", "u").find("<p></p>"), std::string::npos);
}

class WorkflowHtmlExportTest : public RuntimeFixture {};

TEST_F(WorkflowHtmlExportTest, WritesThePackagePrivatelyAndRegistersIt)
{
    auto exported = export_package("def run(p):\n    return p\n", {make_step("s1", "run")}, " My Report (final) ");
    auto const& result = exported.result;
    auto folder = fs::path(result.package_dir);
    EXPECT_EQ(folder, data / "workflow-html-packages" / ("my-report--final-" + result.workflow_id));
    EXPECT_EQ(result.html_path, (folder / "workflow.html").string());
    EXPECT_EQ(result.manifest_path, (folder / "manifest.json").string());
    EXPECT_EQ(tarvex::testing::read_file(folder / "workflow.py"), "def run(p):\n    return p\n");

    auto manifest = read_workflow_html_manifest(tarvex::testing::read_file(folder / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, "0.1.0");
    EXPECT_FALSE(manifest->summary);
    EXPECT_EQ(exported.token.size(), 64U);
    EXPECT_EQ(manifest->package_token_sha256, hex_lower(sha256(exported.token)));
    EXPECT_EQ(serialize_workflow_html_manifest_file(*manifest), tarvex::testing::read_file(folder / "manifest.json"));

    for (auto const& file : {folder / "workflow.py", folder / "manifest.json", folder / "workflow.html",
                             workflow_html_registry_path(data)}) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0600U) << file;
    }
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    // A second export of the same request: its own folder, id, token and entry.
    auto second = export_package("def run(p):\n    return p\n", {make_step("s1", "run")}, " My Report (final) ");
    EXPECT_NE(second.result.package_dir, result.package_dir);
    EXPECT_NE(second.token, exported.token);
    auto registry = read_workflow_html_registry(data);
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->packages.size(), 2U);
    EXPECT_EQ(registry->packages[0].workflow_id, result.workflow_id);
    EXPECT_EQ(registry->packages[0].python_sha256, hex_lower(sha256("def run(p):\n    return p\n")));
}

TEST_F(WorkflowHtmlExportTest, VersionAndSummaryAsGiven)
{
    WorkflowHtmlPackageExportRequest request;
    request.name = "n";
    request.version = "";
    request.summary = "";
    request.python_source = "";
    request.steps = {make_step("s", "run")};
    auto exported = run_on(runtime, export_workflow_html_package(*server, request));
    ASSERT_TRUE(exported);
    auto manifest = read_workflow_html_manifest(tarvex::testing::read_file(exported->manifest_path));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, "");
    EXPECT_EQ(manifest->summary, "");
}

TEST_F(WorkflowHtmlExportTest, AFailedValidationLeavesAnEmptyFolderAndTheRegistryAlone)
{
    WorkflowHtmlPackageExportRequest request;
    request.name = "n";
    request.python_source = "";
    auto exported = run_on(runtime, export_workflow_html_package(*server, request));
    ASSERT_FALSE(exported);
    EXPECT_EQ(format_app_error(exported.error()), "非法输入: 工作流至少需要一个用户命名步骤");
    EXPECT_FALSE(fs::exists(workflow_html_registry_path(data)));
    auto folders = std::distance(fs::directory_iterator(data / "workflow-html-packages"), fs::directory_iterator());
    EXPECT_EQ(folders, 1);

    // A damaged registry: the package is written but not registered, the file kept.
    tarvex::testing::write_file(workflow_html_registry_path(data), "{");
    request.steps = {make_step("s", "run")};
    auto unregistered = run_on(runtime, export_workflow_html_package(*server, request));
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().kind(), AppErrorKind::Serialization);
    EXPECT_EQ(tarvex::testing::read_file(workflow_html_registry_path(data)), "{");
}

TEST(WorkflowHtmlExportRequest, ReadsExactTypes)
{
    auto read = read_export_request(json::parse(
        R"({"name":"n","version":null,"python_source":"","steps":[{"id":"s","user_name":"u","action_label":"a","python_entry":"r"}],"x":1})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->version);
    EXPECT_FALSE(read_export_request(json::parse(R"({"name":1,"python_source":"","steps":[]})")));
    EXPECT_FALSE(read_export_request(json::parse(R"({"name":"n","steps":[]})")));
    EXPECT_FALSE(read_export_request(json::parse(R"({"name":"n","python_source":"","steps":[{"id":"s"}]})")));
}

} // namespace
} // namespace tarvex::workflow_html_runtime::testing

namespace tarvex::workflow_html_runtime {
namespace {

TEST(WorkflowHtmlExportFaults, CodesByKindAndSystemError)
{
    struct Case {
        AppError error;
        std::string_view code;
    };
    std::vector<Case> cases = {
        {AppError::invalid_input("x"), "TVX-FILE-4003"},
        {AppError::validation("x"), "TVX-FILE-4003"},
        {AppError::io_from_errno(ENOENT), "TVX-FILE-4002"},
        {AppError::io_from_errno(EACCES), "TVX-FILE-4001"},
        {AppError::io_from_errno(EPERM), "TVX-FILE-4001"},
        {AppError::security_violation("x"), "TVX-FILE-4001"},
        {AppError::io_from_errno(ENOSPC), "TVX-FILE-4004"},
        {AppError::serialization("x"), "TVX-FILE-4004"},
        {AppError::other("x"), "TVX-FILE-4004"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(desktop_error_code_text(export_fault_code(c.error)), c.code) << format_app_error(c.error);
}

} // namespace
} // namespace tarvex::workflow_html_runtime
