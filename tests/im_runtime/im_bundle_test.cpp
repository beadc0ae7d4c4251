// The connector bundle's checks, one mutation of a generated bundle per row, and the install
// with its file switch.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/install_verify.hpp"
#include "im_fixture.hpp"
#include "im_runtime/manager/im_bundle.hpp"
#include "im_runtime/manager/im_connector_install.hpp"

namespace tarvex::im_runtime::test {
namespace {

// Edits one JSON record of a bundle.
void edit_json(fs::path const& file, std::function<void(json&)> const& edit)
{
    auto value = json::parse(read_text(file));
    edit(value);
    write_text(file, value.dump());
}

// The manifest's hashes made to match the files again, so that a row reaches the check it aims at.
void rehash(fs::path const& bundle)
{
    edit_json(bundle / "runtime-manifest.json", [&](json& manifest) {
        for (auto& [name, hash] : manifest["files"].items())
            if (fs::exists(bundle / name))
                hash = *install::file_sha256_hex(bundle / name);
    });
}

std::string actual_hash(fs::path const& bundle) { return *install::file_sha256_hex(bundle / "bin/linux-amd64/cc-connect"); }

Result<void> verify(fs::path const& bundle)
{
    TRY(verify_im_runtime_manifest(bundle));
    auto const target = bundle / "bin" / "linux-amd64";
    TRY(verify_official_cc_connect(bundle, target / "cc-connect", target / "provenance.json"));
    return {};
}

TEST(ImBundle, EachMutationFailsWithItsCode)
{
    struct Case {
        std::string_view name;
        std::function<void(fs::path const&)> mutate;
        std::optional<std::string> code; // none: the bundle still passes
    } const cases[] = {
        {"as built", [](fs::path const&) {}, std::nullopt},
        {"manifest version", [](fs::path const& b) { edit_json(b / "runtime-manifest.json", [](json& m) { m["runtimeVersion"] = "v1.4.2"; }); },
         "im_runtime_manifest_identity_invalid"},
        {"manifest local only", [](fs::path const& b) { edit_json(b / "runtime-manifest.json", [](json& m) { m["localOnly"] = "true"; }); },
         "im_runtime_manifest_identity_invalid"},
        {"files not a map", [](fs::path const& b) { edit_json(b / "runtime-manifest.json", [](json& m) { m["files"] = json::array(); }); },
         "im_runtime_manifest_files_missing"},
        {"no files listed", [](fs::path const& b) { edit_json(b / "runtime-manifest.json", [](json& m) { m["files"] = json::object(); }); },
         std::nullopt},
        {"hash not a string", [](fs::path const& b) { edit_json(b / "runtime-manifest.json", [](json& m) { m["files"]["tarvex-acp-bridge.mjs"] = 1; }); },
         "im_runtime_manifest_hash_invalid"},
        {"listed file missing", [](fs::path const& b) { fs::remove(b / "tarvex-acp-bridge.mjs"); }, "im_runtime_manifest_file_missing"},
        {"listed path outside", [](fs::path const& b) { edit_json(b / "runtime-manifest.json", [](json& m) { m["files"]["../x"] = "00"; }); },
         "im_runtime_manifest_file_missing"},
        {"upper-case hash", [](fs::path const& b) { edit_json(b / "runtime-manifest.json", [](json& m) {
             auto text = m["files"]["tarvex-acp-bridge.mjs"].get<std::string>();
             for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m["files"]["tarvex-acp-bridge.mjs"] = text; }); },
         "im_runtime_manifest_hash_mismatch"},
        {"executable missing", [](fs::path const& b) {
             fs::remove(b / "bin/linux-amd64/cc-connect");
             edit_json(b / "runtime-manifest.json", [](json& m) { m["files"].erase("bin/linux-amd64/cc-connect"); }); },
         "im_runtime_official_binary_missing"},
        {"upstream commit", [](fs::path const& b) { edit_json(b / "cc-connect-upstream.json", [](json& u) { u["commit"] = std::string(40, 'f'); }); rehash(b); },
         "im_runtime_upstream_identity_invalid"},
        {"rebuild allowed as text", [](fs::path const& b) { edit_json(b / "cc-connect-upstream.json", [](json& u) { u["buildContract"]["sourceRebuildAllowed"] = "false"; }); rehash(b); },
         "im_runtime_upstream_full_build_required"},
        {"evidence target", [](fs::path const& b) { edit_json(b / "bin/linux-amd64/runtime-manifest.json", [](json& e) { e["target"] = "windows-amd64"; }); rehash(b); },
         "im_runtime_target_evidence_invalid"},
        {"evidence archive hash", [](fs::path const& b) { edit_json(b / "bin/linux-amd64/runtime-manifest.json", [](json& e) { e["officialArchiveSha256"] = std::string(64, 'b'); }); rehash(b); },
         "im_runtime_target_evidence_invalid"},
        {"target bill of materials", [](fs::path const& b) {
             fs::remove(b / "bin/linux-amd64/runtime-sbom.cdx.json");
             edit_json(b / "runtime-manifest.json", [](json& m) { m["files"].erase("bin/linux-amd64/runtime-sbom.cdx.json"); }); },
         "im_runtime_target_evidence_invalid"},
        {"no binary hash", [](fs::path const& b) { edit_json(b / "cc-connect-upstream.json", [](json& u) { u["targets"]["linux-amd64"].erase("binarySha256"); }); rehash(b); },
         "im_runtime_binary_hash_missing"},
        {"provenance pre-sign", [](fs::path const& b) { edit_json(b / "bin/linux-amd64/provenance.json", [](json& p) { p["preSignBinarySha256"] = std::string(64, 'c'); }); rehash(b); },
         "im_runtime_provenance_invalid"},
        {"evidence post-sign", [](fs::path const& b) { edit_json(b / "bin/linux-amd64/runtime-manifest.json", [](json& e) { e["postSignBinarySha256"] = std::string(64, 'd'); }); rehash(b); },
         "im_runtime_target_hash_evidence_invalid"},
        {"executable changed", [](fs::path const& b) { write_text(b / "bin/linux-amd64/cc-connect", read_text(b / "bin/linux-amd64/cc-connect") + " "); rehash(b); },
         "im_runtime_binary_hash_mismatch"},
        {"signed executable", [](fs::path const& b) {
             write_text(b / "bin/linux-amd64/cc-connect", read_text(b / "bin/linux-amd64/cc-connect") + " ");
             auto const signed_hash = actual_hash(b);
             edit_json(b / "bin/linux-amd64/provenance.json", [&](json& p) { p["postSignBinarySha256"] = signed_hash; });
             edit_json(b / "bin/linux-amd64/runtime-manifest.json", [&](json& e) { e["postSignBinarySha256"] = signed_hash; });
             rehash(b); },
         std::nullopt},
    };
    for (auto const& c : cases) {
        testing::TempDirectory folder("tarvex-im-bundle");
        auto const bundle = folder.path() / "im-runtime";
        fs::copy(TARVEX_IM_TEST_BUNDLE, bundle, fs::copy_options::recursive);
        c.mutate(bundle);
        auto verified = verify(bundle);
        if (!c.code) {
            EXPECT_TRUE(verified) << c.name << ": " << format_app_error(verified.error());
            continue;
        }
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().message(), *c.code) << c.name;
    }
}

TEST(ImBundle, BundleCandidates)
{
    testing::TempDirectory folder("tarvex-im-candidates");
    auto found = find_im_runtime_bundle(folder.path());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "im_runtime_resource_missing");
    EXPECT_EQ(found.error().kind(), AppErrorKind::RuntimeUnavailable);
    write_text(folder.path() / "resources/im-runtime/cc-connect-upstream.json", "{}");
    EXPECT_EQ(*find_im_runtime_bundle(folder.path()), folder.path() / "resources/im-runtime");
    write_text(folder.path() / "im-runtime/cc-connect-upstream.json", "{}");
    EXPECT_EQ(*find_im_runtime_bundle(folder.path()), folder.path() / "im-runtime");
}

class ImInstall : public ImManagerTest {};

TEST_F(ImInstall, InstallsTheEightFilesTwiceLeavingNothingElse)
{
    exec("INSERT INTO im_accounts (id, platform, provider, status) VALUES ('legacy-wechat', 'wechat', 'legacy', 'connected')");
    write_text(im_home() / "runtime.previous/stale", "x");
    write_text(im_home() / "runtime.staging-0123/left", "x");
    for (int round = 0; round < 2; ++round) {
        auto status = go(install_im_runtime(*manager));
        ASSERT_TRUE(status) << format_app_error(status.error());
        EXPECT_EQ(status->install_status, "installed");
        EXPECT_EQ(status->process_status, "stopped");
        std::set<std::string> names, folders;
        for (auto const& entry : fs::directory_iterator(im_home() / "runtime"))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names.size(), 8u);
        EXPECT_EQ(fs::status(im_home() / "runtime/cc-connect").permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(fs::status(im_home() / "runtime/provenance.json").permissions() & fs::perms::all, fs::perms(0644));
        for (auto const& entry : fs::directory_iterator(im_home()))
            folders.insert(entry.path().filename().string());
        EXPECT_EQ(folders.count("runtime.previous"), 0u);
        EXPECT_TRUE(std::ranges::none_of(folders, [](std::string const& n) { return n.starts_with("runtime.staging-"); }));
        EXPECT_EQ(state_row(), std::make_tuple(std::string("installed"), std::string("stopped"), std::optional<std::string>()));
        EXPECT_EQ(text("SELECT status || '/' || last_error_code FROM im_accounts WHERE id = 'legacy-wechat'"),
                  "needs_reconnect/im_runtime_reconnect_required");
    }
    EXPECT_TRUE(*is_im_runtime_installed(*manager));
}

TEST_F(ImInstall, AChangedBundleStoresTheKindAndKeepsTheOldCopy)
{
    ASSERT_TRUE(go(install_im_runtime(*manager)));
    auto const before = read_text(im_home() / "runtime/cc-connect");
    write_text(bundle() / "bin/linux-amd64/cc-connect", before + " ");
    auto failed = go(install_im_runtime(*manager));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "im_runtime_manifest_hash_mismatch");
    EXPECT_EQ(state_row(), std::make_tuple(std::string("error"), std::string("stopped"), std::optional<std::string>("runtimeIntegrity")));
    EXPECT_EQ(read_text(im_home() / "runtime/cc-connect"), before);

    fs::remove_all(bundle());
    auto missing = go(install_im_runtime(*manager));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "im_runtime_resource_missing");
    EXPECT_EQ(std::get<2>(state_row()), "runtimeUnavailable");
    EXPECT_EQ(read_text(im_home() / "runtime/cc-connect"), before);
}

TEST_F(ImInstall, ACopyFailureLeavesTheRuntimeAndNoStaging)
{
    ASSERT_TRUE(go(install_im_runtime(*manager)));
    auto const installed = read_text(im_home() / "runtime/cc-connect");
    ActivationPlan plan{im_home() / "runtime.staging-abc",
                        {{bundle() / "bin/linux-amd64/cc-connect", "cc-connect"}, {bundle() / "no-such-file", "extra"}},
                        im_home() / "runtime.previous", im_home() / "runtime"};
    auto activated = activate_im_runtime_files(plan);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().kind(), AppErrorKind::Io);
    // The half-filled staging folder goes; the installed copy is neither moved nor touched.
    EXPECT_FALSE(fs::exists(plan.staging));
    EXPECT_FALSE(fs::exists(plan.previous));
    EXPECT_EQ(read_text(im_home() / "runtime/cc-connect"), installed);
    EXPECT_TRUE(*is_im_runtime_installed(*manager));
}

// The second rename of the switch fails (staging on another file system): the installed copy,
// already moved aside, comes back whole.
TEST_F(ImInstall, AFailedSwitchPutsThePreviousCopyBack)
{
    ASSERT_TRUE(go(install_im_runtime(*manager)));
    auto const before = read_text(im_home() / "runtime/cc-connect");
    struct stat shm {}, home {};
    ASSERT_TRUE(::stat("/dev/shm", &shm) == 0 && ::stat(im_home().c_str(), &home) == 0 && shm.st_dev != home.st_dev)
        << "the test needs /dev/shm on another file system than " << im_home();
    auto const staging = fs::path("/dev/shm") / ("runtime.staging-" + std::to_string(::getpid()));
    ActivationPlan plan{staging, {{bundle() / "tarvex-acp-bridge.mjs", "tarvex-acp-bridge.mjs"}},
                        im_home() / "runtime.previous", im_home() / "runtime"};
    auto activated = activate_im_runtime_files(plan);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().kind(), AppErrorKind::Io);
    EXPECT_EQ(read_text(im_home() / "runtime/cc-connect"), before);
    EXPECT_FALSE(fs::exists(im_home() / "runtime.previous"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(*is_im_runtime_installed(*manager));
}

TEST_F(ImInstall, TwoInstallsAtOnceBothSucceed)
{
    auto first = boost::asio::co_spawn(runtime.io(), install_im_runtime(*manager), boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime.io(), install_im_runtime(*manager), boost::asio::use_future);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(*is_im_runtime_installed(*manager));
}

TEST_F(ImInstall, EnsureReinstallsOnlyWhatChanged)
{
    ASSERT_TRUE(go(ensure_im_runtime_installed(*manager)));
    EXPECT_EQ(std::get<0>(state_row()), "installed");
    exec("UPDATE im_runtime_state SET updated_at = '2000-01-01 00:00:00'");
    ASSERT_TRUE(go(ensure_im_runtime_installed(*manager)));
    EXPECT_EQ(text("SELECT updated_at FROM im_runtime_state"), "2000-01-01 00:00:00"); // nothing written
    // The executable is what runs: a changed one is installed again.
    write_text(im_home() / "runtime/cc-connect", "#!/bin/sh\necho pwned\n");
    ASSERT_TRUE(go(ensure_im_runtime_installed(*manager)));
    EXPECT_EQ(read_text(im_home() / "runtime/cc-connect"), read_text(bundle() / "bin/linux-amd64/cc-connect"));
    fs::remove(im_home() / "runtime/runtime-sbom.cdx.json");
    ASSERT_TRUE(go(ensure_im_runtime_installed(*manager)));
    EXPECT_TRUE(fs::exists(im_home() / "runtime/runtime-sbom.cdx.json"));
}

} // namespace
} // namespace tarvex::im_runtime::test
