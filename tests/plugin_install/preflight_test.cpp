// The preflight's answers: blocked without a download, the readiness with the verification of a
// dry run, and a scratch folder that never outlives the call.

#include <cstdlib>

#include "install_fixture.hpp"
#include "plugin_install/plugin_preflight.hpp"

namespace tarvex::plugin_install {
namespace {

// Points TMPDIR at a folder of the test's own for the length of each test, so the scratch folders
// a preflight makes land where scratch_folders() can count them. The tests change the stored
// entries or the fake host, call preflight(), and then compare the answer, the host's download
// count and what is left on disk.
class Preflight : public InstallFixture {
protected:
    void SetUp() override
    {
        // Copied into a string at once, since the setenv below may invalidate the pointer getenv
        // gave. An unset variable leaves the optional empty, which TearDown tells apart from one
        // set to "".
        if (char const* saved = std::getenv("TMPDIR"))
            saved_tmpdir_ = saved;
        // Must exist before scratch_folders() runs: directory_iterator throws on a missing folder.
        fs::create_directories(scratch_parent());
        ::setenv("TMPDIR", scratch_parent().c_str(), 1);
        InstallFixture::SetUp();
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so without this a later test would inherit
        // a TMPDIR inside this test's folder.
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    fs::path scratch_parent() const { return temp_.path() / "tmp"; }
    Result<installed_plugins::PluginReadiness> preflight(std::string reference)
    {
        return testing::run(runtime_, preflight_plugin(context(), {std::move(reference)}));
    }
    std::size_t scratch_folders() const
    {
        // Counts by name prefix, so other things put under TMPDIR do not disturb the result.
        std::size_t count = 0;
        for (auto const& item : fs::directory_iterator(scratch_parent()))
            count += item.path().filename().string().starts_with("tarvex-plugin-preflight-") ? 1 : 0;
        return count;
    }

    std::optional<std::string> saved_tmpdir_;
};

TEST_F(Preflight, AnUpstreamBlockOrABlockedReadinessAnswersWithoutADownload)
{
    auto const blocked = plugin_market::find_plugin_market_entry(data(), "blocked@official");
    ASSERT_TRUE(blocked);
    // Changes the policy and leaves the stored readiness alone, so the Blocked answer below can
    // come from the policy word and nothing else.
    edit_entry(ready_id, [](auto& entry) { entry.installation_policy = "NOT_AVAILABLE"; });
    edit_entry("needs@official", [](auto& entry) { entry.installation_policy = "not_available"; });

    auto upstream = preflight(std::string(ready_id));
    ASSERT_TRUE(upstream) << upstream.error().message();
    EXPECT_EQ(*upstream, (installed_plugins::PluginReadiness{PluginReadinessStatus::Blocked, {"上游市场禁止安装此插件。"}}));
    auto readiness = preflight("blocked@official");
    ASSERT_TRUE(readiness) << readiness.error().message();
    EXPECT_EQ(*readiness, blocked->readiness);
    EXPECT_EQ(host_.downloads(), 1u); // the sync's only

    // Only the exact word blocks.
    auto other_case = preflight("needs@official");
    ASSERT_TRUE(other_case) << other_case.error().message();
    // The lower-case policy let the call go on to fetch the archive: one download from the sync
    // and one from here.
    EXPECT_EQ(host_.downloads(), 2u);
}

TEST_F(Preflight, TheDryRunAddsTheVerifiedFileCountAndThePinnedCommit)
{
    auto const needs = plugin_market::find_plugin_market_entry(data(), "needs@official");
    ASSERT_TRUE(needs);
    // A plugin that needs action is not blocked, so the call below goes as far as the download.
    ASSERT_EQ(needs->readiness.status, PluginReadinessStatus::NeedsAction);
    // Found by its name as by its id.
    auto answered = preflight("needs");
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->status, PluginReadinessStatus::NeedsAction);
    auto messages = needs->readiness.messages;
    // Its manifest, command and icon, and the compatibility descriptor written for it.
    messages.push_back("已验证 4 个文件，来源固定到 0123456789ab。");
    EXPECT_EQ(answered->messages, messages);

    // The fake serves its archive for any commit, so a made-up one works. Seven characters are
    // fewer than the twelve shown above, and the message must give them whole. The five files are
    // the plugin's four and the descriptor.
    edit_entry(ready_id, [](auto& entry) { entry.source.commit = "abc1234"; });
    auto short_commit = preflight(std::string(ready_id));
    ASSERT_TRUE(short_commit) << short_commit.error().message();
    EXPECT_EQ(short_commit->status, PluginReadinessStatus::Ready);
    EXPECT_EQ(short_commit->messages.back(), "已验证 5 个文件，来源固定到 abc1234。");
    EXPECT_EQ(host_.cloud().count("/repos/acme/plugins/tarball/abc1234"), 1u);

    // Counted after two successful runs, so success must clean up as failure does.
    EXPECT_EQ(scratch_folders(), 0u);
    EXPECT_FALSE(fs::exists(plugins())); // a dry run installs nothing
}

TEST_F(Preflight, AFailedValidationLeavesNoScratchFolder)
{
    // Removed after the sync: the stored entry still says ready, and the fault shows up once the
    // downloaded archive is validated, when a scratch folder may already exist.
    host_.set([](auto& host) { host.files_.erase("plugins/ready/.codex-plugin/plugin.json"); });
    auto failed = preflight(std::string(ready_id));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "插件缺少 .codex-plugin/plugin.json");
    EXPECT_EQ(scratch_folders(), 0u);

    auto missing = preflight("nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "插件市场没有找到 nothing");
}

// The dry run validates as the install does: a link anywhere in the repository refuses the plugin.
TEST_F(Preflight, ALinkInAnotherPluginsFolderRefusesThePlugin)
{
    for (auto kind : {test::TarKind::Symlink, test::TarKind::Hardlink}) {
        // A set archive is served instead of one built from files_, so each round replaces the
        // link of the round before.
        host_.set([kind](auto& host) { host.archive = testing::repository_with_a_link_elsewhere(kind); });
        auto refused = preflight(std::string(ready_id));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "插件包含符号链接或硬链接");
        EXPECT_EQ(scratch_folders(), 0u);
    }
}

TEST_F(Preflight, AScratchFolderThatCannotBeMadeFailsTheCall)
{
    // A regular file cannot hold a folder, so making the scratch folder below it must fail. The
    // rest of the message is the system's own text, hence the comparison by its beginning.
    testing::write_file(temp_.path() / "not-a-folder", "x");
    ::setenv("TMPDIR", (temp_.path() / "not-a-folder").c_str(), 1);
    auto failed = preflight(std::string(ready_id));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("创建插件预检目录失败: ")) << failed.error().message();
}

} // namespace
} // namespace tarvex::plugin_install
