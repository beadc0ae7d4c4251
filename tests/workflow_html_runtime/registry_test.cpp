// The package registry: a missing file, replaced entries, a damaged file left alone, and
// registrations that run at once losing nothing while readers always find a whole file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/files.hpp"
#include "workflow_html_runtime/registry.hpp"
#include "workflow_html_runtime/runtime_fixture.hpp"

namespace tarvex::workflow_html_runtime::testing {
namespace {

class WorkflowHtmlRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = fs::temp_directory_path() / ("tarvex-registry-" + new_uuid_v4());
        fs::create_directories(data);
    }
    void TearDown() override { fs::remove_all(data); }

    WorkflowHtmlManifest manifest(std::string id)
    {
        WorkflowHtmlManifest value;
        value.id = std::move(id);
        value.name = "n";
        value.version = "v";
        value.package_token_sha256 = std::string(64, 'a');
        value.steps.push_back(make_step("s", "run"));
        return value;
    }

    fs::path data;
};

TEST_F(WorkflowHtmlRegistryTest, MissingFileIsEmptyAndEntriesOfTheSameFolderAreReplaced)
{
    auto empty = read_workflow_html_registry(data);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->packages.empty());

    auto folder = data / "pkg";
    fs::create_directories(folder);
    auto key = workflow_html_package_dir_key(folder);
    WorkflowHtmlPackageRegistry two;
    two.packages = {{"a", key, "d1", "p"}, {"other", "/elsewhere", "d2", "p"}, {"b", key, "d3", std::nullopt}};
    tarvex::testing::write_file(workflow_html_registry_path(data), serialize_workflow_html_registry(two));
    ASSERT_TRUE(register_workflow_html_package(data, folder, manifest("new"), "py"));

    auto read = read_workflow_html_registry(data);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->packages.size(), 2U);
    EXPECT_EQ(read->packages[0].workflow_id, "other");
    EXPECT_EQ(read->packages[1].workflow_id, "new");
    EXPECT_EQ(read->packages[1].package_dir, key);
    EXPECT_EQ(read->packages[1].manifest_sha256, workflow_html_manifest_sha256(manifest("new")));
    EXPECT_EQ(read->packages[1].python_sha256, "py");
    auto text = tarvex::testing::read_file(workflow_html_registry_path(data));
    EXPECT_TRUE(text.starts_with("{\n  \"packages\": [\n    {\n      \"workflow_id\": \"other\",")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
}

TEST_F(WorkflowHtmlRegistryTest, ADamagedFileIsRefusedAndKept)
{
    for (std::string_view damaged : {"{", R"({"packages":[{"workflow_id":"a","package_dir":"b"}]})",
                                     R"({"packages":[],"packages":[]})", R"({"packages":[]} x)", "[]"}) {
        tarvex::testing::write_file(workflow_html_registry_path(data), damaged);
        auto registered = register_workflow_html_package(data, data, manifest("x"), "py");
        ASSERT_FALSE(registered) << damaged;
        EXPECT_EQ(registered.error().kind(), AppErrorKind::Serialization) << damaged;
        EXPECT_EQ(tarvex::testing::read_file(workflow_html_registry_path(data)), damaged);
    }
}

// A registry that cannot be read is unknown, not empty: registration fails and writes nothing
// over it, so no entry it may hold is dropped.
TEST_F(WorkflowHtmlRegistryTest, AnUnreadableFileIsRefusedAndKept)
{
    auto const path = workflow_html_registry_path(data);
    struct Case {
        char const* name;
        std::function<void()> lay;
    };
    Case const cases[] = {
        {"a folder", [&] { tarvex::testing::write_file(path / "packages.json", "{}"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (auto const& c : cases) {
        fs::remove_all(path);
        fs::create_directories(path.parent_path());
        c.lay();
        auto const kind = fs::symlink_status(path).type();
        auto read = read_workflow_html_registry(data);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind(), AppErrorKind::Io) << c.name;
        auto registered = register_workflow_html_package(data, data, manifest("x"), "py");
        ASSERT_FALSE(registered) << c.name;
        EXPECT_EQ(registered.error().kind(), AppErrorKind::Io) << c.name;
        EXPECT_EQ(fs::symlink_status(path).type(), kind) << c.name;
        if (kind == fs::file_type::directory) {
            EXPECT_EQ(tarvex::testing::read_file(path / "packages.json"), "{}");
        }
    }
}

class WorkflowHtmlConcurrentExportTest : public RuntimeFixture {};

TEST_F(WorkflowHtmlConcurrentExportTest, TwentyExportsAtOnceGiveTwentyEntriesWhileReadersAlwaysParse)
{
    // Some registry to replace from the start, so that a reader can meet a half-written one.
    export_package("def run(p):\n    return 1\n", {make_step("s", "run")});
    std::atomic<bool> writing{true};
    std::atomic<int> unreadable{0};
    std::thread reader([&] {
        while (writing.load())
            if (!read_workflow_html_registry(data))
                unreadable.fetch_add(1);
    });
    std::vector<std::future<bool>> done;
    for (int i = 0; i < 20; ++i) {
        WorkflowHtmlPackageExportRequest request;
        request.name = "p" + std::to_string(i);
        request.python_source = std::string(4096, '#');
        request.steps = {make_step("s", "run")};
        auto exporting = [](WorkflowHtmlRuntime& runtime, WorkflowHtmlPackageExportRequest request) -> asio::awaitable<bool> {
            auto exported = co_await export_workflow_html_package(runtime, std::move(request));
            co_return exported.has_value();
        };
        std::promise<bool> promise;
        done.push_back(promise.get_future());
        asio::co_spawn(runtime.io(), exporting(*server, std::move(request)),
                       [promise = std::move(promise)](std::exception_ptr, bool ok) mutable { promise.set_value(ok); });
    }
    for (auto& one : done)
        EXPECT_TRUE(one.get());
    writing.store(false);
    reader.join();
    EXPECT_EQ(unreadable.load(), 0);
    auto read = read_workflow_html_registry(data);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->packages.size(), 21U);
}

} // namespace
} // namespace tarvex::workflow_html_runtime::testing
