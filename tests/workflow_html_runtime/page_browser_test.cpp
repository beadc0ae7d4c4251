// The exported workflow page in the real headless browser, driven over its debugging pipe by
// drive_page.py: it connects to the runtime, runs a step, tells a stopped runtime and a refused
// token, shows a step name as text, and reaches no address but the runtime's.

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "runtime_fixture.hpp"
#include "support/capture_bounds.hpp"

namespace tarvex::workflow_html_runtime::testing {
namespace {

fs::path const headless_shell = "/usr/bin/chromium-headless-shell";

class WorkflowPageInBrowser : public RuntimeFixture {
protected:
    // What the page showed, as the driver printed it.
    json open(fs::path const& page, bool click)
    {
        child::ChildSpec child_spec;
        child_spec.program = "/usr/bin/python3";
        child_spec.arguments = {TARVEX_PAGE_DRIVER, headless_shell.string(), "file://" + page.string()};
        // The browser's profile lies in the driver's own folder, which goes with its whole tree,
        // and its home is the test's.
        child_spec.scratch = child::Scratch::OwnFolder;
        child_spec.environment = {"HOME=" + (data / "home").string()};
        if (click)
            child_spec.arguments.push_back("--click");
        // The browser's sandbox refuses root; the program itself never starts a browser this way.
        if (::geteuid() == 0)
            child_spec.arguments.push_back("--no-sandbox");
        auto ran = run_on(runtime, platform::run_captured(std::move(child_spec), 90s, tarvex::testing::ample_capture));
        EXPECT_TRUE(ran && ran->status.code == 0) << (ran ? ran->standard_error : format_app_error(ran.error()));
        if (!ran)
            return json::object();
        auto found = json::parse(ran->standard_output, nullptr, false);
        EXPECT_TRUE(found.is_object()) << ran->standard_output << ran->standard_error;
        return found.is_object() ? found : json::object();
    }
    void SetUp() override
    {
        RuntimeFixture::SetUp();
        ASSERT_TRUE(fs::exists(headless_shell)) << "install chromium-headless-shell (scripts/bootstrap.sh)";
    }
};

std::string const connected = "已连接本机 Tarvex Runtime，可以执行这个工作流。";

TEST_F(WorkflowPageInBrowser, ThePageRunsItsStepThroughTheRuntimeAndNothingElse)
{
    auto step = make_step("s1", "run");
    step.user_name = "<img src=x onerror=\"window.__planted=1\">";
    auto package = export_package("def run(p):\n    return {'answer': 42}\n", {step});
    auto shown = open(package.result.html_path, true);
    EXPECT_EQ(shown.value("status", ""), connected);
    auto result = json::parse(shown.value("result", ""), nullptr, false);
    ASSERT_TRUE(result.is_object()) << shown;
    EXPECT_NE(result.dump().find(R"({"answer":42})"), std::string::npos) << result;
    EXPECT_EQ(shown.value("title", ""), "步骤 1：<img src=x onerror=\"window.__planted=1\">");
    EXPECT_EQ(shown.value("images", -1), 0);
    EXPECT_EQ(shown.value("planted_script_ran", true), false);
    EXPECT_EQ(shown.value("other_fetch", ""), "refused");
    EXPECT_EQ(shown.value("other_reached", true), false) << "the page's connect-src names the runtime alone";
}

TEST_F(WorkflowPageInBrowser, AChangedTokenIsRefusedByTheRuntime)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    auto page = tarvex::testing::read_file(package.result.html_path);
    auto const at = page.find(package.token);
    ASSERT_NE(at, std::string::npos);
    page.replace(at, package.token.size(), std::string(package.token.size(), '0'));
    auto const changed = data / "changed.html";
    tarvex::testing::write_file(changed, page);
    auto shown = open(changed, true);
    EXPECT_EQ(shown.value("status", ""), connected);
    auto refusal = json::parse(shown.value("result", ""), nullptr, false);
    ASSERT_TRUE(refusal.is_object()) << shown;
    EXPECT_EQ(refusal, (json{{"error", "Runtime token 不匹配"}, {"success", false}}));
}

TEST_F(WorkflowPageInBrowser, AStoppedRuntimeIsToldOnThePage)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    server->stop();
    auto shown = open(package.result.html_path, false);
    EXPECT_TRUE(shown.value("status", "").starts_with("未连接本机 Tarvex Runtime。")) << shown;
}

} // namespace
} // namespace tarvex::workflow_html_runtime::testing
