#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/records.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tarvex::platform_node_runtime {
namespace {

using nlohmann::json;

json base_manifest() { return test::manifest_json("archive bytes"); }

std::string outcome(std::string const& text) {
    auto manifest = parse_node_runtime_manifest(text, "linux-x64");
    return manifest ? "ok" : manifest.error().code + ": " + manifest.error().message;
}

std::string with(json const& changes) {
    auto manifest = base_manifest();
    manifest.update(changes);
    return manifest.dump();
}

std::string without(std::string const& key) {
    auto manifest = base_manifest();
    manifest.erase(key);
    return manifest.dump();
}

TEST(NodeRuntimeManifest, TestsRunInTheirOrderWithOneCodeEach) {
    struct Case {
        std::string text;
        std::string expected; // the outcome's beginning
    };
    std::string const sha(64, 'a');
    Case const cases[] = {
        {base_manifest().dump(), "ok"},
        {with({{"schemaVersion", 2}, {"target", "win32-x64"}}), "manifest_schema_unsupported"},
        {with({{"schemaVersion", "1"}}), "manifest_invalid"},
        {with({{"schemaVersion", 4294967296ULL}}), "manifest_invalid"},
        {with({{"schemaVersion", 1.5}}), "manifest_invalid"},
        {with({{"target", "linux-x64 "}}), "manifest_target_mismatch"},
        {with({{"runtimeVersion", 24}}), "ok"},
        {with({{"runtimeVersion", " 24.1 "}}), "ok"},
        {with({{"runtimeVersion", "  "}}), "manifest_version_missing"},
        {with({{"runtimeVersion", -1}}),
         "manifest_invalid: Platform Node manifest 无效: runtimeVersion: data did not match any variant of untagged "
         "enum RuntimeVersion"},
        {with({{"runtimeVersion", nullptr}}), "manifest_invalid"},
        {with({{"runtimeVersion", true}}), "manifest_invalid"},
        {with({{"nodeVersion", "   "}}), "manifest_version_missing"},
        {with({{"nodeVersion", " v22 "}}), "ok"},
        {with({{"archiveSha256", std::string(64, 'F')}}), "ok"},
        {with({{"archiveSha256", std::string(63, 'a')}}), "manifest_archive_metadata_invalid"},
        {with({{"archiveSha256", std::string(65, 'a')}}), "manifest_archive_metadata_invalid"},
        {with({{"archiveSha256", "0x" + std::string(62, 'a')}}), "manifest_archive_metadata_invalid"},
        {with({{"archiveSha256", std::string(63, 'a') + "g"}}), "manifest_archive_metadata_invalid"},
        {with({{"archiveSize", 0}}), "manifest_archive_metadata_invalid"},
        {with({{"archiveSize", -1}}), "manifest_invalid"},
        {with({{"nodeExecutable", "bin\\node"}}), "ok"},
        {with({{"nodeExecutable", "bin//./node"}}), "ok"},
        {with({{"nodeExecutable", "./node"}}), "manifest_path_unsafe: Platform Node manifest nodeExecutable 路径不安全"},
        {with({{"nodeExecutable", "..\\node"}}), "manifest_path_unsafe"},
        {with({{"nodeExecutable", "bin/../node"}}), "manifest_path_unsafe"},
        {with({{"nodeExecutable", "C:node"}}), "manifest_path_unsafe"},
        {with({{"nodeExecutable", "/usr/bin/node"}}), "manifest_path_unsafe"},
        {with({{"nodeExecutable", "//server/share/node"}}), "manifest_path_unsafe"},
        {with({{"nodeExecutable", ""}}), "manifest_path_unsafe"},
        {with({{"archive", "../x"}, {"readyMarker", "/x"}}),
         "manifest_path_unsafe: Platform Node manifest archive 路径不安全"},
        {with({{"dependencies", json::object()}}), "manifest_dependency_missing: Platform Node manifest 缺少依赖 pptxgenjs"},
        {with({{"dependencies", {{"pptxgenjs", "1"}, {"react", "  "}}}}),
         "manifest_dependency_missing: Platform Node manifest 缺少依赖 react"},
        {with({{"dependencies",
                {{"pptxgenjs", "1"}, {"React", "1"}, {"react-dom", "1"}, {"react-icons", "1"}, {"sharp", "1"}}}}),
         "manifest_dependency_missing: Platform Node manifest 缺少依赖 react"},
        {with({{"dependencies", json::array()}}), "manifest_invalid"},
        {with({{"dependencies", {{"react", 19}}}}), "manifest_invalid"},
        {with({{"extra", {{"nested", {1, 2}}}}}), "ok"},
        {without("readyMarker"), "manifest_invalid: Platform Node manifest 无效: missing field `readyMarker`"},
        {"\xEF\xBB\xBF" + base_manifest().dump(), "manifest_invalid"},
        {base_manifest().dump() + " \n\t", "ok"},
        {base_manifest().dump() + " x", "manifest_invalid"},
        {"[1]", "manifest_invalid: Platform Node manifest 无效: invalid type: sequence, expected struct "
                "PlatformNodeRuntimeManifest"},
        {R"({"schemaVersion": 1, "schemaVersion": 1})", "manifest_invalid: Platform Node manifest 无效: duplicate field "
                                                       "`schemaVersion`"},
    };
    for (auto const& c : cases) {
        auto const got = outcome(c.text);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.text << "\n got: " << got;
    }
}

TEST(NodeRuntimeManifest, KeepsValuesAsWrittenAndTheLaterOfRepeatedPackages) {
    auto text = with({{"nodeVersion", " v22 "}, {"runtimeVersion", " 24.1 "}});
    auto const at = text.find(R"("dependencies":{)") + 16;
    text.insert(at, R"("sharp":"first",)");
    auto const manifest = parse_node_runtime_manifest(text, "linux-x64");
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->node_version, " v22 ");
    EXPECT_EQ(runtime_version_text(manifest->runtime_version), "24.1");
    EXPECT_EQ(manifest->dependencies.at("sharp"), "0.34.0");
    EXPECT_EQ(runtime_version_text(RuntimeVersion{std::uint64_t{24}}), "24");
}

TEST(NodeRuntimeManifest, UnreadableFileIsMissingWithTheSystemText) {
    auto const root = test::scratch_dir("manifest");
    auto const missing = read_node_runtime_manifest(root, "linux-x64");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (PlatformNodeRuntimeError{"resource_manifest", "manifest_missing",
                                                          "读取 Platform Node manifest 失败: No such file or "
                                                          "directory (os error 2)"}));
    std::filesystem::create_directories(root / "linux-x64" / "platform-node-runtime.json");
    auto const directory = read_node_runtime_manifest(root, "linux-x64");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message, "读取 Platform Node manifest 失败: Is a directory (os error 21)");
    std::filesystem::remove_all(root);
}

TEST(NodeRuntimeFailure, MessageJoinsTheCauseOrStandsAlone) {
    auto const io = node_runtime_io_failure("x_code", "x_step", "上下文", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.message, "上下文: Permission denied (os error 13)");
    EXPECT_EQ(io.step, "x_step");
    EXPECT_EQ(io.code, "x_code");
    EXPECT_EQ(node_runtime_failure("c", "s", "固定消息").message, "固定消息");
    EXPECT_EQ(node_runtime_failure("c", "s", "上下文", "parse fault").message, "上下文: parse fault");
}

} // namespace
} // namespace tarvex::platform_node_runtime
