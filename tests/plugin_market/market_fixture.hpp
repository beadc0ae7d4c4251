#pragma once
// A small upstream plugin repository (two marketplace files, three plugins: one ready, one that
// needs action, one blocked), as archive entries, and a fake code-hosting service that serves
// its commit lookup, its archive and its raw files, recording every request.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/market_settings.hpp"
#include "installed_plugins/plugin_records.hpp"
#include "support/fake_cloud.hpp"
#include "support/tar_fixture.hpp"

namespace tarvex::testing {

inline constexpr std::string_view fixture_commit = "0123456789abcdef0123456789abcdef01234567";
inline constexpr std::string_view fixture_png = "\x89PNG\r\n\x1a\n-fixture-png";

// A plugin's manifest: its name, display name, extra members (ending in ",") and its logo
// "./icon.png" or "./icon.svg".
inline std::string fixture_manifest(std::string const& name, std::string const& display, std::string const& extra,
                                    std::string_view logo_extension)
{
    return R"({"name":")" + name + R"(","version":"1.0.0","description":"the )" + name +
           R"( plugin","author":{"name":"Acme"},)" + extra + R"("interface":{"displayName":")" + display +
           R"(","shortDescription":"","category":"Tools","defaultPrompt":["a","b","c","d"],"logo":"./icon.)" +
           std::string(logo_extension) + R"("}})";
}

// A marketplace line listing the plugin folder "./plugins/<name>".
inline std::string fixture_listing(std::string const& name)
{
    return R"({"name":")" + name + R"(","source":{"source":"local","path":"./plugins/)" + name +
           R"("},"policy":{"installation":"AVAILABLE","authentication":"ON_USE"},"category":""})";
}

// The repository's files by repository-relative path.
inline std::map<std::string, std::string> fixture_repository_files()
{
    auto manifest = [](std::string name, std::string display, std::string extra) {
        return fixture_manifest(name, display, extra, name == "ready" ? "png" : "svg");
    };
    auto listed = [](std::string name) { return fixture_listing(name); };
    return {
        {".agents/plugins/marketplace.json",
         R"({"name":"official","plugins":[)" + listed("ready") + "," + listed("needs") + "," + listed("blocked") + "]}"},
        {".agents/plugins/api_marketplace.json", R"({"name":"api","plugins":[)" + listed("ready") + "]}"},
        {"plugins/ready/.codex-plugin/plugin.json", manifest("ready", "Ready Tools", R"("license":"MIT",)")},
        {"plugins/ready/skills/write/SKILL.md", "---\nname: write\n---\nWrite."},
        {"plugins/ready/icon.png", std::string(fixture_png)},
        {"plugins/ready/README.md", "# Ready"},
        {"plugins/needs/.codex-plugin/plugin.json", manifest("needs", "Needs Setup", "")},
        {"plugins/needs/commands/run.md", "run"},
        {"plugins/needs/icon.svg", "<svg><SCRIPT>alert(1)</SCRIPT></svg>"},
        {"plugins/blocked/.codex-plugin/plugin.json", manifest("blocked", "Blocked App", R"("license":"MIT",)")},
        {"plugins/blocked/.app.json", "{}"},
        {"plugins/blocked/skills/b/SKILL.md", "---\nname: b\n---\nB."},
        {"plugins/blocked/icon.svg", "<svg onload =\"x()\"></svg>"},
    };
}

// The install lock of a market entry as the installer writes it, enabled.
inline installed_plugins::PluginInstallLock fixture_install_lock(installed_plugins::PluginMarketEntry const& entry)
{
    installed_plugins::PluginInstallLock lock;
    lock.plugin_id = entry.id;
    lock.name = entry.name;
    lock.version = entry.version;
    lock.enabled = true;
    lock.installed_at = lock.updated_at = "2026-12-19T10:00:00+00:00";
    lock.source = entry.source;
    lock.authentication_policy = entry.authentication_policy;
    lock.components = entry.components;
    lock.content_hash = entry.content_hash;
    return lock;
}

// `extra` entries follow the files, their paths below the same top folder.
inline std::vector<std::byte> fixture_archive(std::map<std::string, std::string> const& files,
                                              std::vector<test::TarEntry> extra = {})
{
    std::vector<test::TarEntry> entries{{.path = "acme-plugins-0123456/", .kind = test::TarKind::Directory}};
    for (auto const& [path, data] : files)
        entries.push_back({.path = "acme-plugins-0123456/" + path, .data = data});
    for (auto& entry : extra) {
        entry.path = "acme-plugins-0123456/" + entry.path;
        entries.push_back(std::move(entry));
    }
    return test::make_tar_gz(entries);
}

// The fixture's repository as the service would deliver it, with a symbolic link or a hard link in
// another plugin's folder than the one installed.
inline CloudAnswer repository_with_a_link_elsewhere(test::TarKind kind)
{
    auto const bytes = fixture_archive(fixture_repository_files(), {{.path = "plugins/other/link", .kind = kind, .link = "README.md"}});
    return {200, std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), {}, {}, "application/gzip"};
}

// The fake service. The lookup answers the commit with the ETag "\"e1\"", and 304 to a request
// that sends it back when `not_modified` is set; `lookup_status` and `archive` override answers.
class FakeCodeHost {
public:
    FakeCodeHost()
        : files_(fixture_repository_files()), cloud_([this](CloudRequest const& request) { return answer(request); })
    {
    }

    [[nodiscard]] config::MarketSettings settings() const
    {
        config::MarketSettings settings;
        settings.plugin_repository = "acme/plugins";
        settings.plugin_repository_url = "https://example.test/acme/plugins";
        settings.code_hosting_api_base = cloud_.base();
        settings.code_hosting_raw_base = cloud_.base() + "/raw";
        return settings;
    }
    [[nodiscard]] FakeCloud& cloud() { return cloud_; }
    [[nodiscard]] std::size_t lookups() const { return cloud_.count("/repos/acme/plugins/commits/main"); }
    [[nodiscard]] std::size_t downloads() const { return cloud_.count("/repos/acme/plugins/tarball/"); }

    void set(std::function<void(FakeCodeHost&)> change)
    {
        std::lock_guard lock(mutex_);
        change(*this);
    }

    // Back to the fixture's own answers.
    void reset()
    {
        files_ = fixture_repository_files();
        commit = std::string(fixture_commit);
        date = "2026-12-01T00:00:00Z";
        not_modified = always_not_modified = false;
        lookup_status = 200;
        failing_lookups = 0;
        lookup_body.reset();
        etag = "\"e1\"";
        archive.reset();
        raw.clear();
    }

    std::map<std::string, std::string> files_;
    std::string commit = std::string(fixture_commit);
    std::optional<std::string> date = "2026-12-01T00:00:00Z";
    bool not_modified = false;
    bool always_not_modified = false;
    int lookup_status = 200;
    int failing_lookups = 0; // so many lookups answer 500 first
    std::optional<std::string> lookup_body;
    std::optional<std::string> etag = "\"e1\"";
    std::optional<CloudAnswer> archive;
    std::map<std::string, CloudAnswer> raw; // by path below the plugin folder's commit, overriding files

private:
    CloudAnswer answer(CloudRequest const& request)
    {
        std::lock_guard lock(mutex_);
        auto const& target = request.target;
        if (target == "/repos/acme/plugins/commits/main") {
            if (failing_lookups > 0) {
                --failing_lookups;
                return {500, "{}"};
            }
            if (lookup_status != 200)
                return {lookup_status, "{}"};
            if (always_not_modified || (not_modified && etag && request.header("if-none-match") == *etag))
                return {304, ""};
            nlohmann::json body{{"sha", commit}, {"commit", {{"committer", {{"date", date ? nlohmann::json(*date) : nlohmann::json()}}}}}};
            CloudAnswer out{200, lookup_body.value_or(body.dump())};
            if (etag)
                out.headers.push_back("ETag: " + *etag);
            return out;
        }
        if (target.starts_with("/repos/acme/plugins/tarball/")) {
            if (archive)
                return *archive;
            auto bytes = fixture_archive(files_);
            return {200, std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size()), {}, {},
                    "application/gzip"};
        }
        auto const raw_prefix = "/raw/acme/plugins/" + commit + "/";
        if (target.starts_with(raw_prefix)) {
            auto path = target.substr(raw_prefix.size());
            if (auto found = raw.find(path); found != raw.end())
                return found->second;
            if (auto found = files_.find(path); found != files_.end())
                return {200, found->second, {}, {}, "application/octet-stream"};
        }
        return {404, "not found"};
    }

    mutable std::mutex mutex_;
    FakeCloud cloud_;
};

} // namespace tarvex::testing
