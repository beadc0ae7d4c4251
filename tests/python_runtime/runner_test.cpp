// The component runner over a pack laid out by hand: whole outputs, exit codes as results.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "platform/shell/app_handle.hpp"
#include "python_runtime/components.hpp"
#include "support/files.hpp"
#include "support/temp_database.hpp"

namespace tarvex::python_runtime {
namespace {

namespace fs = std::filesystem;
using tarvex::testing::run;
using tarvex::testing::write_file;

class ComponentRunner : public ::testing::Test {
protected:
    ComponentRunner()
    {
        auto root = data / "runtimes" / "python";
        fs::create_directories(root / "installations" / "py" / "bin");
        fs::create_symlink("/usr/bin/python3", root / "installations" / "py" / "bin" / "python3");
        write_file(root / "current.json", R"({"dir_name": "py", "executable": "bin/python3"})");
        auto pack = data / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64";
        write_file(pack / "component.json",
                   nlohmann::json{{"component", "doc-ai"}, {"version", "1"}, {"target", "linux-x86_64"},
                                  {"python_path", "python"}, {"module", "runner_fixture"}, {"sha256", "00"},
                                  {"signature", "c2ln"}}
                       .dump());
        // "big" writes 3 MiB to each stream; "fail" writes to standard error and exits 3.
        write_file(pack / "python" / "runner_fixture.py", R"(import sys
if sys.argv[1] == "big":
    sys.stdout.write("o" * (3 << 20))
    sys.stderr.write("e" * (3 << 20))
else:
    sys.stderr.write("broken input\n")
    sys.exit(3)
)");
        shell::AppServices services;
        services.runtime = &runtime;
        services.data_dir = data;
        app = std::make_shared<shell::AppHandle>(std::move(services));
    }

    Runtime runtime{2, 2};
    tarvex::testing::TempDirectory directory;
    fs::path data = directory.path() / "data";
    std::shared_ptr<shell::AppHandle> app;
};

TEST_F(ComponentRunner, LargeOutputsAndFailedExitsAreResults)
{
    auto big = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", "big", "x"));
    ASSERT_TRUE(big.has_value()) << big.error().message();
    EXPECT_TRUE(big->success);
    EXPECT_EQ(big->stdout_bytes.size(), std::size_t{3} << 20);
    EXPECT_EQ(big->stderr_bytes.size(), std::size_t{3} << 20);

    auto failed = run(runtime, run_python_component(*app, "doc-ai", "doc-ai", "fail", "x"));
    ASSERT_TRUE(failed.has_value()) << failed.error().message();
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->stderr_bytes, "broken input\n");

    auto missing = run(runtime, run_python_component(*app, "doc-ai-ocr", "doc-ai-ocr", "health", "health"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "doc-ai-ocr 组件未安装，请先更新组件");
}

} // namespace
} // namespace tarvex::python_runtime
