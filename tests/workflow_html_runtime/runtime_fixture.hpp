#pragma once
// A data directory with the dedicated Python (a link to the system's python3 behind the runtime
// pointer), a runtime on an ephemeral port, and packages exported into it.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>

#include "core/async.hpp"
#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "support/files.hpp"
#include "workflow_html_runtime/package_export.hpp"
#include "workflow_html_runtime/runtime_server.hpp"

namespace tarvex::workflow_html_runtime::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task)
{
    std::promise<T> done;
    auto answer = done.get_future();
    asio::co_spawn(runtime.io(), std::move(task), [&done](std::exception_ptr thrown, T value) {
        if (thrown)
            done.set_exception(thrown);
        else
            done.set_value(std::move(value));
    });
    return answer.get();
}

inline void install_python_pointer(fs::path const& data)
{
    auto root = data / "runtimes" / "python";
    tarvex::testing::write_file(root / "current.json", R"({"dir_name":"py","executable":"bin/python3"})");
    fs::create_directories(root / "installations" / "py" / "bin");
    fs::create_symlink("/usr/bin/python3", root / "installations" / "py" / "bin" / "python3");
}

inline WorkflowHtmlStep make_step(std::string id, std::string entry)
{
    WorkflowHtmlStep step;
    step.id = std::move(id);
    step.user_name = "U";
    step.action_label = "Go";
    step.python_entry = std::move(entry);
    return step;
}

struct Exported {
    WorkflowHtmlPackageExportResult result;
    std::string token;
};

// The package token as the page holds it.
inline std::string page_token(fs::path const& html)
{
    auto page = tarvex::testing::read_file(html);
    auto marker = std::string("const packageToken = \"");
    auto at = page.find(marker);
    if (at == std::string::npos)
        return {};
    at += marker.size();
    return page.substr(at, page.find('"', at) - at);
}

class RuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = fs::temp_directory_path() / ("tarvex-html-" + new_uuid_v4());
        fs::create_directories(data);
        install_python_pointer(data);
        WorkflowHtmlRuntimeOptions options;
        options.port = 0;
        options.read_timeout = read_timeout;
        options.step.timeout = step_timeout;
        auto served = WorkflowHtmlRuntime::serve(runtime, data, options);
        ASSERT_TRUE(served) << served.error().message();
        server = std::move(*served);
    }

    void TearDown() override
    {
        if (server)
            server->stop();
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }

    Exported export_package(std::string source, std::vector<WorkflowHtmlStep> steps, std::string name = "Pkg")
    {
        WorkflowHtmlPackageExportRequest request;
        request.name = std::move(name);
        request.python_source = std::move(source);
        request.steps = std::move(steps);
        auto exported = run_on(runtime, export_workflow_html_package(*server, std::move(request)));
        EXPECT_TRUE(exported) << (exported ? "" : format_app_error(exported.error()));
        if (!exported)
            return {};
        auto token = page_token(exported->html_path);
        return {std::move(*exported), std::move(token)};
    }

    Result<WorkflowHtmlStepResult> run_step(Exported const& package, std::string step_id, json input = nullptr,
                                            std::optional<std::string> token = std::nullopt,
                                            std::optional<std::string> package_dir = std::nullopt)
    {
        WorkflowHtmlExecuteRequest request{package_dir.value_or(package.result.package_dir), "x", std::move(step_id),
                                           std::move(input)};
        StepRunOptions options;
        options.timeout = step_timeout;
        return run_on(runtime, run_workflow_html_step(data, std::move(request), token.value_or(package.token), options));
    }

    // The program's own limits: a step's interpreter may take seconds to start on a loaded machine.
    std::chrono::milliseconds read_timeout = WorkflowHtmlRuntimeOptions{}.read_timeout;
    std::chrono::milliseconds step_timeout = StepRunOptions{}.timeout;
    Runtime runtime{2, 2};
    fs::path data;
    std::shared_ptr<WorkflowHtmlRuntime> server;
};

} // namespace tarvex::workflow_html_runtime::testing
