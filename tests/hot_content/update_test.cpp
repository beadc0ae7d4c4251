// The update against a local fake update host: where the manifest comes from, its checks, new,
// current and older packages, and a failure part-way that leaves the pointer as it was.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/ids.hpp"
#include "hot_content/fixture.hpp"
#include "hot_content/update.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "support/temp_database.hpp"

namespace tarvex::hot_content {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using python_runtime::testing::FakeHost;
using tarvex::testing::run;
using tarvex::testing::TempDirectory;
using testing::entry_for;
using testing::entry_json;

// Drives hot_content_update end to end: a test puts packages and a manifest on the local host,
// runs the update to completion, then checks the returned result, the files under the data folder
// and the host's hit counts. The constructor points the manifest variable at /latest.json, so a
// test must publish before it can expect success there. offer fills a packages object and publish
// serves it as a manifest; changing that object and publishing again plays the next release.
// Within one test the data folder carries state from update to update.
class HotContentUpdate : public ::testing::Test {
protected:
    // The body runs after the members below are built, so host already has its address here.
    // setenv copies both strings, so the temporaries may die at the end of the statement. The
    // variable belongs to the whole process, which is why the destructor unsets it for later
    // tests.
    HotContentUpdate() { ::setenv(std::string(manifest_variable).c_str(), host.url("/latest.json").c_str(), 1); }
    ~HotContentUpdate() override { ::unsetenv(std::string(manifest_variable).c_str()); }

    // Serves the archive and lists it in `packages` as `name` `version`, bound as given.
    void offer(json& packages, std::string const& archive, std::string const& name, std::string const& version)
    {
        auto path = "/packages/" + name + "-" + version + ".tar.gz";
        host.set(path, {200, archive});
        // The entry is made from the same bytes the host serves, so a test that wants a mismatch
        // alters the entry or the body afterwards. Offering a name again replaces its earlier
        // entry, so one manifest holds one version per name.
        packages[name] = entry_json(entry_for(archive, name, version, host.url(path)));
    }
    // Takes the packages by value and moves only that copy, so the caller's object stays usable
    // for the next offer. The default arguments pass the manifest checks, which lets a test vary
    // one of them alone.
    void publish(json packages, std::string const& min_app_version = "0.5.0", std::string const& channel = "stable",
                 int schema = 1)
    {
        host.set("/latest.json", {200, json{{"schema_version", schema},
                                            {"channel", channel},
                                            {"min_app_version", min_app_version},
                                            {"packages", std::move(packages)}}
                                           .dump()});
    }
    Result<HotContentUpdateResult> update()
    {
        HotContentUpdateSettings settings;
        // The order matters: the first host is asked before the second. Both are bypassed while
        // the manifest variable is set.
        settings.hosts = {host.url("/china"), host.url("/global")};
        return run(runtime, hot_content_update(runtime, data, settings));
    }
    std::string failure()
    {
        // An update that succeeds here marks the test as failed but does not stop it. The empty
        // text returned then keeps error() from being called on a success, and the caller's
        // comparison fails as well.
        auto updated = update();
        EXPECT_FALSE(updated);
        return updated ? std::string() : format_app_error(updated.error());
    }
    static std::vector<std::string> names(std::vector<HotContentPackageStatus> const& list)
    {
        std::vector<std::string> out;
        for (auto const& status : list)
            out.push_back(status.package + "@" + status.version);
        return out;
    }

    // The host runs on this runtime, so the runtime is declared first: members are built in this
    // order and destroyed in reverse. The same holds for dir, from which data is derived.
    Runtime runtime{2, 2};
    FakeHost host{runtime};
    TempDirectory dir;
    fs::path data = dir.path() / "data";
};

TEST_F(HotContentUpdate, TheManifestComesFromTheVariableAloneWhenSet)
{
    // Nothing has been published yet, so the request fails on its status.
    auto text = failure();
    EXPECT_TRUE(text.starts_with("热内容 manifest 下载失败: " + host.url("/latest.json") + ": status failed: ")) << text;
    // "; " joins the failures of successive addresses, so its absence shows that a single address
    // was tried.
    EXPECT_EQ(text.find("; "), std::string::npos) << text;
    EXPECT_EQ(host.hits("/china/hot-content/latest.json") + host.hits("/global/hot-content/latest.json"), 0);

    ::setenv(std::string(manifest_variable).c_str(), "", 1);
    text = failure();
    EXPECT_TRUE(text.starts_with("热内容 manifest 下载失败: : request failed: ")) << text;

    // Unset: the China host, then the global one.
    ::unsetenv(std::string(manifest_variable).c_str());
    text = failure();
    EXPECT_TRUE(text.starts_with("热内容 manifest 下载失败: " + host.url("/china/hot-content/latest.json") +
                                 ": status failed: "))
        << text;
    EXPECT_NE(text.find("; " + host.url("/global/hot-content/latest.json") + ": status failed: "), std::string::npos)
        << text;
    host.set("/global/hot-content/latest.json",
             {200, R"({"schema_version": 1, "channel": "stable", "min_app_version": "0", "packages": {}})"});
    // The China address still fails, so this success shows the fallback to the second host.
    auto updated = update();
    ASSERT_TRUE(updated) << format_app_error(updated.error());
    EXPECT_EQ(updated->channel, "stable");
    // Compared byte for byte: sorted keys, two-space indentation and no newline at the end. The
    // pointer is written even when the manifest lists no packages.
    EXPECT_EQ(testing::read_bytes(data / "hot-content" / "current.json"),
              "{\n  \"channel\": \"stable\",\n  \"packages\": {}\n}");

    host.set("/latest.json", {200, "{\"schema_version\": 1}"});
    ::setenv(std::string(manifest_variable).c_str(), host.url("/latest.json").c_str(), 1);
    // A manifest that arrives but lacks required members is reported under the same download
    // prefix, with the address and "parse failed".
    EXPECT_TRUE(failure().starts_with("热内容 manifest 下载失败: " + host.url("/latest.json") + ": parse failed: "));
}

TEST_F(HotContentUpdate, ManifestChecksInTheirOrder)
{
    struct Case {
        int schema;
        std::string channel;
        std::string min_app_version;
        std::string text; // empty: accepted
    };
    // A refused row may also break later checks, so its text shows which check runs first: row one
    // breaks schema, channel and version, row two the last two, row three the version alone. The
    // remaining rows bracket the running version: 0.5.1-rc.23 and 0.5.0 are accepted, while
    // 0.5.1-rc.24 and 0.5.1 are refused, so a release counts as newer than its own release
    // candidates.
    Case const cases[] = {
        {2, "a b", "9.0.0", "热内容 manifest schema 版本不支持"},
        {1, "a b", "9.0.0", "热内容 channel 不安全"},
        {1, "stable-2", "9.0.0", "热内容需要 Tarvex 9.0.0 或更新版本"},
        {1, "stable-2", "0.5.1", "热内容需要 Tarvex 0.5.1 或更新版本"},
        {1, "stable-2", "0.5.1-rc.24", "热内容需要 Tarvex 0.5.1-rc.24 或更新版本"},
        {1, "stable-2", "0.5.1-rc.23", ""},
        {1, "stable-2", "0.5.0", ""},
    };
    for (auto const& c : cases) {
        publish(json::object(), c.min_app_version, c.channel, c.schema);
        auto updated = update();
        if (c.text.empty())
            EXPECT_TRUE(updated) << c.min_app_version << ": " << format_app_error(updated.error());
        else
            EXPECT_EQ(updated ? std::string() : format_app_error(updated.error()), c.text) << c.min_app_version;
    }
}

TEST_F(HotContentUpdate, NewCurrentAndOlderPackages)
{
    json packages = json::object();
    offer(packages, testing::notes_archive(), "notes", "1.2.3");
    publish(packages);
    auto first = update();
    ASSERT_TRUE(first) << format_app_error(first.error());
    EXPECT_EQ(names(first->installed), std::vector<std::string>{"notes@1.2.3"});
    EXPECT_TRUE(first->skipped.empty());

    offer(packages, testing::tips_archive(), "tips", "1");
    publish(packages);
    auto second = update();
    ASSERT_TRUE(second) << format_app_error(second.error());
    EXPECT_EQ(names(second->installed), std::vector<std::string>{"tips@1"});
    EXPECT_EQ(names(second->skipped), std::vector<std::string>{"notes@1.2.3"});
    // Still one hit after two updates: the current package was skipped without being downloaded
    // again.
    EXPECT_EQ(host.hits("/packages/notes-1.2.3.tar.gz"), 1);
    auto status = read_hot_content_status(data);
    EXPECT_EQ(status.channel, "stable");
    EXPECT_EQ(names(status.packages), (std::vector<std::string>{"notes@1.2.3", "tips@1"}));
    EXPECT_FALSE(fs::exists(data / "hot-content" / "notes-1.2.3.download"));

    // An older signed package is never installed over a newer one.
    json older = json::object();
    offer(older, testing::notes_archive(), "notes", "1.2.2");
    publish(older);
    auto third = update();
    ASSERT_TRUE(third) << format_app_error(third.error());
    EXPECT_TRUE(third->installed.empty());
    EXPECT_FALSE(fs::exists(data / "hot-content" / "installations" / "notes-1.2.2"));
    // No request was made, so the version is compared before any download starts.
    EXPECT_EQ(host.hits("/packages/notes-1.2.2.tar.gz"), 0);
    EXPECT_EQ(read_current_hot_content(data)->packages.at("notes").version, "1.2.3");

    // content.json deleted: the same version is downloaded and installed again.
    fs::remove(data / "hot-content" / "installations" / "notes-1.2.3" / "content.json");
    publish(packages);
    // publish copied its argument, so packages still lists both notes 1.2.3 and tips 1. Notes
    // counts as current only while its content.json exists, not just because the pointer names it.
    auto fourth = update();
    ASSERT_TRUE(fourth) << format_app_error(fourth.error());
    EXPECT_EQ(names(fourth->installed), std::vector<std::string>{"notes@1.2.3"});
    // The third manifest did not list tips, yet it is skipped here as current: a package missing
    // from a manifest keeps its installation.
    EXPECT_EQ(names(fourth->skipped), std::vector<std::string>{"tips@1"});
}

// What an update killed part-way left in the folder, a pointer write's hidden sibling and a
// partial download, goes at the next update; the pointer stands.
TEST_F(HotContentUpdate, WhatAKilledUpdateLeftGoesAtTheNext)
{
    json packages = json::object();
    offer(packages, testing::notes_archive(), "notes", "1.2.3");
    publish(packages);
    ASSERT_TRUE(update());
    auto const root = data / "hot-content";
    auto const pointer = tarvex::testing::read_file(root / "current.json");
    // The last name is an explicit std::string because the braced list needs one element type; a
    // bare literal would not match the two concatenated names. Two pointer siblings are left, so
    // removing just one would show.
    for (auto const& name : {".current.json." + new_uuid_v4() + ".tmp", ".current.json." + new_uuid_v4() + ".tmp",
                             std::string("tips-1.download")})
        tarvex::testing::write_file(root / name, "{");
    // Notes is already current, so the cleanup must happen even when there is nothing to install.
    auto updated = update();
    ASSERT_TRUE(updated) << format_app_error(updated.error());
    EXPECT_EQ(tarvex::testing::entry_names(root), (std::vector<std::string>{"current.json", "installations"}));
    EXPECT_EQ(tarvex::testing::read_file(root / "current.json"), pointer);
}

TEST_F(HotContentUpdate, AFailureInTheSecondPackageKeepsThePointer)
{
    json packages = json::object();
    offer(packages, testing::notes_archive(), "a", "1");
    offer(packages, testing::tips_archive(), "b", "1");
    // Only the hash in the entry changes, and it keeps the length of a hex SHA-256 digest, so the
    // failure comes from comparing digests.
    packages["b"]["sha256"] = std::string(64, '0');
    publish(packages);
    EXPECT_EQ(failure(), "热内容包 SHA256 校验失败");
    // Package a was fully installed before b failed, and its folder stays. The missing pointer
    // shows that current.json is not written package by package.
    EXPECT_TRUE(fs::exists(data / "hot-content" / "installations" / "a-1" / "content.json"));
    EXPECT_FALSE(fs::exists(data / "hot-content" / "current.json"));

    // A package that is not served fails with the downloader's texts.
    packages["b"] = entry_json(entry_for(testing::tips_archive(), "b", "1", host.url("/missing.tar.gz")));
    publish(packages);
    auto text = failure();
    EXPECT_TRUE(text.starts_with("热内容包下载失败 b: " + host.url("/missing.tar.gz") + ": status failed: ")) << text;

    // A body longer than its entry says fails the size check, however much longer: the transfer
    // ends one byte past the size.
    packages["b"] = entry_json(entry_for(testing::tips_archive(), "b", "1", host.url("/packages/b-1.tar.gz")));
    publish(packages);
    // The served bodies are 1, 4 and 262144 bytes too long. All three must give the size message,
    // not the hash message, although their hashes differ from the entry too.
    for (std::size_t extra : {std::size_t{1}, std::size_t{4}, std::size_t{256 * 1024}}) {
        SCOPED_TRACE(extra);
        host.set("/packages/b-1.tar.gz", {200, testing::tips_archive() + std::string(extra, 'x')});
        EXPECT_EQ(failure(), "热内容包大小校验失败");
        EXPECT_FALSE(fs::exists(data / "hot-content" / "current.json"));
    }
}

} // namespace
} // namespace tarvex::hot_content
