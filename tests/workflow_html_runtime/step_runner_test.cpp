// Steps of exported packages in the real Python: results, failures of the step itself, the
// time limit with the whole tree ended, output caps, the environment, and every refusal of a
// package that is not exactly what was exported.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "workflow_html_runtime/runtime_fixture.hpp"

namespace tarvex::workflow_html_runtime::testing {
namespace {

std::string failure_text(Result<WorkflowHtmlStepResult> const& ran)
{
    return ran ? "ok: " + ran->output.dump() : format_app_error(ran.error());
}

class WorkflowHtmlStepTest : public RuntimeFixture {};

// Whether the process has ended (gone, or a zombie awaiting a reaper that no longer runs)
// within about two seconds.
bool ends_soon(int pid)
{
    auto state_of = [pid] { return tarvex::testing::process_state(pid); };
    return tarvex::testing::eventually([&] { return state_of() == 'X' || state_of() == 'Z'; });
}

TEST_F(WorkflowHtmlStepTest, ARegisteredStepRunsWithItsInput)
{
    auto package = export_package("def run(p):\n    return {'b': 1, 'a': p, 'z': '中文'}\n", {make_step("s1", "run")});
    auto ran = run_step(package, "s1", json{{"k", 1}});
    ASSERT_TRUE(ran) << failure_text(ran);
    EXPECT_EQ(ran->workflow_id, package.result.workflow_id);
    EXPECT_EQ(ran->step_id, "s1");
    EXPECT_EQ(ran->user_name, "U");
    EXPECT_EQ(ran->output, json::parse(R"({"a":{"k":1},"b":1,"z":"中文"})"));
    EXPECT_TRUE(ran->executed_at.ends_with("+00:00")) << ran->executed_at;
    auto body = step_result_value(*ran);
    EXPECT_EQ(body.at("success"), true);
    EXPECT_TRUE(body.at("error").is_null());

    // Without input the function gets None.
    auto none = run_step(package, "s1");
    ASSERT_TRUE(none) << failure_text(none);
    EXPECT_TRUE(none->output.at("a").is_null());
}

// What the export writes, the runner reads back, whatever the user named the package and its
// step: CJK, mixed scripts, blanks, an emoji, and a name past the folder name's cut.
TEST_F(WorkflowHtmlStepTest, APackageOfAnyNameRunsItsStep)
{
    std::string longest;
    for (int i = 0; i < 80; ++i)
        longest += "长";
    for (std::string const name : {"周报", "Weekly 周报 v2", "数据 分析", "🚀 发布", longest.c_str()}) {
        SCOPED_TRACE(name);
        auto step = make_step("s1", "run");
        step.user_name = name;
        step.description = name;
        step.action_label = name;
        auto package = export_package("def run(p):\n    return p\n", {step}, name);
        auto ran = run_step(package, "s1", json{{"名", name}});
        ASSERT_TRUE(ran) << failure_text(ran);
        EXPECT_EQ(ran->user_name, name);
        EXPECT_EQ(ran->output, json({{"名", name}}));
    }
}

TEST_F(WorkflowHtmlStepTest, FailuresOfTheStepItself)
{
    auto package = export_package(R"(import os
def progress(p):
    print("working...")
    return 1
def silent(p):
    os._exit(0)
def boom(p):
    raise ValueError("boom")
def big(p):
    return "x" * p
def environment(p):
    return {k: os.environ.get(k) for k in ("SECRET_X", "PYTHONNOUSERSITE", "PYTHONIOENCODING")}
def length(p):
    return len(p)
)",
                                  {make_step("progress", "progress"), make_step("silent", "silent"), make_step("boom", "boom"),
                                   make_step("big", "big"), make_step("environment", "environment"),
                                   make_step("length", "length")});
    auto progress = run_step(package, "progress");
    ASSERT_FALSE(progress);
    EXPECT_EQ(progress.error().kind(), AppErrorKind::Serialization);
    auto silent = run_step(package, "silent");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), AppErrorKind::Serialization);

    auto boom = run_step(package, "boom");
    ASSERT_FALSE(boom);
    auto text = format_app_error(boom.error());
    EXPECT_TRUE(text.starts_with("节点执行错误: boom — Traceback (most recent call last):")) << text;
    EXPECT_TRUE(text.ends_with("ValueError: boom")) << text;

    // Output is drained while the step runs; past 8 MiB the step fails.
    auto five = run_step(package, "big", 5 << 20);
    ASSERT_TRUE(five) << failure_text(five);
    EXPECT_EQ(five->output.get<std::string>().size(), 5U << 20);
    auto nine = run_step(package, "big", 9 << 20);
    EXPECT_EQ(failure_text(nine), "Python 工作流输出超过 8 MiB");

    auto one_mib = run_step(package, "length", std::string(1 << 20, 'y'));
    ASSERT_TRUE(one_mib) << failure_text(one_mib);
    EXPECT_EQ(one_mib->output, 1 << 20);

    ::setenv("SECRET_X", "leaked", 1);
    auto environment = run_step(package, "environment");
    ::unsetenv("SECRET_X");
    ASSERT_TRUE(environment) << failure_text(environment);
    EXPECT_EQ(environment->output, json::parse(R"({"SECRET_X":null,"PYTHONNOUSERSITE":"1","PYTHONIOENCODING":"utf-8"})"));
}

class WorkflowHtmlShortLimitTest : public RuntimeFixture {
protected:
    WorkflowHtmlShortLimitTest() { step_timeout = 2s; }
};

TEST_F(WorkflowHtmlShortLimitTest, APastTheLimitStepEndsWithItsWholeTree)
{
    auto pid_file = data / "grandchild.pid";
    auto package = export_package("import subprocess, sys, time\n"
                                  "def run(p):\n"
                                  "    child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
                                  "    open(p, 'w').write(str(child.pid))\n"
                                  "    time.sleep(60)\n",
                                  {make_step("s", "run")});
    auto started = std::chrono::steady_clock::now();
    auto ran = run_step(package, "s", pid_file.string());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failure_text(ran), "超时: Python 工作流执行超时");
    EXPECT_LT(took, tarvex::test::time_net(10s));
    auto pid = std::stoi(tarvex::testing::read_file(pid_file));
    EXPECT_TRUE(ends_soon(pid)) << tarvex::testing::process_state(pid);
}

// A step that leaves children behind answers when it returns, and they end with it: one holds
// the step's output open, one left its session.
TEST_F(WorkflowHtmlStepTest, WhatAStepLeftEndsWhenItReturnsAndItsAnswerComesAtOnce)
{
    auto pid_file = data / "children.pid";
    auto package = export_package("import subprocess\n"
                                  "def run(p):\n"
                                  "    held = subprocess.Popen(['sleep', '600'])\n"
                                  "    away = subprocess.Popen(['sleep', '601'], start_new_session=True,\n"
                                  "                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                                  "    open(p, 'w').write('%d %d' % (held.pid, away.pid))\n"
                                  "    return 1\n",
                                  {make_step("s", "run")});
    auto started = std::chrono::steady_clock::now();
    auto ran = run_step(package, "s", pid_file.string());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(ran) << failure_text(ran);
    EXPECT_EQ(ran->output, json(1));
    EXPECT_LT(took, tarvex::test::time_net(5s)) << "the answer waited for a child that held the step's output";
    std::istringstream pids(tarvex::testing::read_file(pid_file));
    for (auto const* which : {"the child holding the output", "the child in its own session"}) {
        int pid = 0;
        ASSERT_TRUE(pids >> pid) << which;
        EXPECT_TRUE(ends_soon(pid)) << which << " outlived the step";
    }
}

// A stand-in interpreter: the launcher's arguments mean nothing to it.
void replace_interpreter(fs::path const& data, std::string const& script)
{
    auto path = data / "runtimes" / "python" / "installations" / "py" / "bin" / "python3";
    fs::remove(path);
    tarvex::testing::write_file(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
}

// The output is read while the input is written: a step that writes more than a pipe holds to
// standard error before it reads, and one that exits without reading.
TEST_F(WorkflowHtmlStepTest, OutputIsReadWhileTheInputIsWritten)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s", "run")});
    auto const big_input = std::string(1 << 20, 'y');
    replace_interpreter(data, "head -c 1048576 /dev/zero | tr '\\0' e >&2\ncat >/dev/null\necho 7\n");
    auto chatty = run_step(package, "s", big_input);
    ASSERT_TRUE(chatty) << failure_text(chatty);
    EXPECT_EQ(chatty->output, 7);

    // The write fails and standard error is shown.
    replace_interpreter(data, "echo gone >&2\nexit 3\n");
    auto text = failure_text(run_step(package, "s", big_input));
    EXPECT_TRUE(text.starts_with("节点执行错误: s — ")) << text;
    EXPECT_TRUE(text.ends_with("gone")) << text;
}

TEST_F(WorkflowHtmlShortLimitTest, TheLimitCoversWriting)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s", "run")});
    auto const big_input = std::string(1 << 20, 'y');

    // Never reads its input: ended at the limit, not waited for while writing.
    replace_interpreter(data, "exec sleep 60\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_text(run_step(package, "s", big_input)), "超时: Python 工作流执行超时");
    EXPECT_LT(std::chrono::steady_clock::now() - started, tarvex::test::time_net(10s));
}

TEST_F(WorkflowHtmlStepTest, RefusalsOfPackagesThatAreNotWhatWasExported)
{
    auto source = std::string("def run(p):\n    return 1\n");
    auto package = export_package(source, {make_step("s1", "run")});
    auto other = export_package(source, {make_step("s1", "run")});
    auto folder = fs::path(package.result.package_dir);

    EXPECT_EQ(failure_text(run_step(package, "s1", nullptr, other.token)), "安全沙箱违规: 工作流包 token 不匹配");
    EXPECT_EQ(failure_text(run_step(package, "S1")), "非法输入: 未找到要执行的工作流步骤");
    EXPECT_EQ(failure_text(run_step(package, " s1")), "非法输入: 未找到要执行的工作流步骤");

    // Before the token matched, whatever is wrong with the folder is the token's refusal: a
    // missing folder, one outside the packages folder (even a copy holding the right token),
    // through "..", a link inside that leads out, a folder without a readable manifest.
    auto outside = data / "outside";
    fs::copy(folder, outside, fs::copy_options::recursive);
    fs::create_directory_symlink(outside, data / "workflow-html-packages" / "link");
    auto const packages = data / "workflow-html-packages";
    fs::create_directory(packages / "empty");
    fs::create_directory(packages / "garbage");
    tarvex::testing::write_file(packages / "garbage" / "manifest.json", "{not json");
    for (std::string const& dir :
         std::vector<std::string>{"/nonexistent/dir", outside.string(), "/tmp", "/etc", folder.string() + "/..",
                                  (packages / "link").string(), (packages / "empty").string(),
                                  (packages / "garbage").string()})
        EXPECT_EQ(failure_text(run_step(package, "s1", nullptr, std::nullopt, dir)),
                  "安全沙箱违规: 工作流包 token 不匹配")
            << dir;
    // The same folder named another way is the same package.
    auto other_form = (data / "workflow-html-packages" / ".." / "workflow-html-packages" / folder.filename()).string();
    EXPECT_EQ(failure_text(run_step(package, "s1", nullptr, std::nullopt, other_form)), "ok: 1");

    // The Python file: edited, replaced by a link out of the folder, deleted.
    auto python = folder / "workflow.py";
    tarvex::testing::write_file(python, source + "# more\n");
    EXPECT_EQ(failure_text(run_step(package, "s1")), "安全沙箱违规: 工作流包未登记，不能从外部 HTML 执行");
    tarvex::testing::write_file(outside / "workflow.py", source);
    fs::remove(python);
    fs::create_symlink(outside / "workflow.py", python);
    EXPECT_EQ(failure_text(run_step(package, "s1")), "安全沙箱违规: Python 文件路径不安全");
    fs::remove(python);
    EXPECT_EQ(failure_text(run_step(package, "s1")), "非法输入: 工作流 Python 文件不存在");

    // A manifest edit of a known value unregisters; a path out of the folder is refused first.
    auto manifest_path = fs::path(other.result.manifest_path);
    auto manifest = json::parse(tarvex::testing::read_file(manifest_path));
    // The right hash in upper case passes the manifest's checks and fails the token's.
    auto upper = manifest;
    auto hash = upper["package_token_sha256"].get<std::string>();
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    upper["package_token_sha256"] = hash;
    tarvex::testing::write_file(manifest_path, upper.dump());
    EXPECT_EQ(failure_text(run_step(other, "s1")), "安全沙箱违规: 工作流包 token 不匹配");
    manifest["summary"] = "changed";
    tarvex::testing::write_file(manifest_path, manifest.dump());
    EXPECT_EQ(failure_text(run_step(other, "s1")), "安全沙箱违规: 工作流包未登记，不能从外部 HTML 执行");
    manifest["python_file"] = "../b.py";
    tarvex::testing::write_file(manifest_path, manifest.dump());
    EXPECT_EQ(failure_text(run_step(other, "s1")), "安全沙箱违规: Python 文件路径不安全");
}

TEST_F(WorkflowHtmlStepTest, WithoutTheDedicatedPythonNothingRuns)
{
    auto package = export_package("def run(p):\n    return 1\n", {make_step("s1", "run")});
    fs::remove(data / "runtimes" / "python" / "current.json");
    EXPECT_EQ(failure_text(run_step(package, "s1")), "Tarvex 专用 Python Runtime 未安装，无法执行 HTML 工作流");
}

TEST(WorkflowHtmlExecuteRequest, RequiredKeysAndInput)
{
    auto read = read_execute_request(R"({"package_dir":"d","package_token":"t","step_id":"s","input":{"a":1},"x":2})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->input, json({{"a", 1}}));
    EXPECT_TRUE(read_execute_request(R"({"package_dir":"d","package_token":"t","step_id":"s"})")->input.is_null());
    // The page's script cuts a text inside an emoji as JSON.stringify writes it: its half reads as U+FFFD.
    auto cut = read_execute_request(R"({"package_dir":"d","package_token":"t","step_id":"s","input":"today \ud83d"})");
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->input, "today \uFFFD");
    for (std::string_view bad : {R"({"package_dir":"d","step_id":"s"})", R"({"package_dir":"d","package_token":"t","step_id":1})",
                                 R"({"package_dir":"d","package_token":"t","step_id":"s"} {})", "[]", ""})
        EXPECT_FALSE(read_execute_request(bad)) << bad;
}

} // namespace
} // namespace tarvex::workflow_html_runtime::testing
