// The Python runtime and pack commands end to end: the system Python's status, the dedicated
// runtime's installation and pointer repair, and pack updates from a fake update host.

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto.hpp"
#include "e2e/process_runner.hpp"
#include "python_runtime/fake_python.hpp"
#include "python_runtime/fake_update_host.hpp"
#include "python_runtime/signing.hpp"
#include "support/tar_fixture.hpp"

namespace tarvex::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using python_runtime::testing::FakeHost;
using python_runtime::testing::TestSigner;
using test::TarEntry;
using test::TarKind;

// Runs the Python runtime and pack commands in fresh processes against a fake update host, with a
// data folder that survives from one run to the next. A test puts a manifest on the host, runs a
// command, and compares the answer with the pointer, the records and the folders on disk, and with
// the number of requests the host counted. Interrupted installations are staged by renaming files
// between runs, so the next run has to repair them. Files are compared as whole text, and one that
// cannot be opened reads as empty.
std::string read_text(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Matches do not overlap, since the search resumes after the whole needle: "aa" is found twice in
// "aaaa", not three times. The needle must not be empty, or the search would never move forward.
std::size_t count_of(std::string const& text, std::string const& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Debian's python3 alone: the machine's other interpreters stay out of the search path.
std::map<std::string, std::string> const system_path{{"PATH", "/usr/bin:/bin"}};

// The update hosts offer a build for another platform only: Debian's python3 is wrapped.
TEST(PythonRuntimeCommands, StatusDownloadAndPointerRepair)
{
    TempDir dir;
    Runtime runtime{2, 2};
    // The host is built on the runtime, so it is declared after it and destroyed before it.
    FakeHost host{runtime};
    // The manifest is valid to read but lists Windows alone, so a linux-x86_64 target finds no
    // archive in it and the zip's hash and size never come into play.
    host.set("/latest.json", {200, json{{"version", "3.12.7"},
                                        {"min_app_version", "0.5.0"},
                                        {"platforms",
                                         {{"windows-x86_64",
                                           {{"url", host.url("/python.zip")}, {"sha256", std::string(64, '0')},
                                            {"size", 1}, {"executable", "python.exe"}, {"signature", nullptr}}}}}}
                                       .dump()});
    auto env = system_path;
    env["TARVEX_PYTHON_RUNTIME_MANIFEST"] = host.url("/latest.json");
    auto data = dir.path() / "data";
    auto root = data / "runtimes" / "python";
    // The download is asked for twice to show that repeating it over a finished installation gives
    // the same answer as the first time.
    auto run = invoke(data, {command("python_runtime_check"), command("python_runtime_download"),
                             command("python_runtime_download")},
                      env);
    ASSERT_EQ(run.answers.size(), 3u) << run.err;
    auto const& checked = run.answers[0].at("ok");
    EXPECT_EQ(checked.at("status"), "ready");
    EXPECT_EQ(checked.at("source"), "system");
    EXPECT_EQ(checked.at("version"), "3.11.2");
    EXPECT_EQ(checked.at("detail"), nullptr);
    EXPECT_EQ(checked.at("python_path"), nullptr);
    EXPECT_EQ(checked.at("target"), "linux-x86_64");
    // The number of fields is pinned, so a field added to the status answer or dropped from it
    // fails here even if the values above still match.
    EXPECT_EQ(checked.size(), 11u);
    for (std::size_t index : {1u, 2u}) {
        auto const& downloaded = run.answers[index].at("ok");
        EXPECT_EQ(downloaded.at("status"), "managed_ready") << index;
        EXPECT_EQ(downloaded.at("source"), "managed");
        EXPECT_EQ(downloaded.at("version"), "3.11.2");
        EXPECT_EQ(downloaded.at("python_path"), nullptr);
    }
    // The pointer holds a folder name and a path relative to it, not an absolute path. Here they
    // lead to installations/python-3.11.2-linux-x86_64/bin/python3 under the root.
    EXPECT_EQ(json::parse(read_text(root / "current.json")),
              json({{"dir_name", "python-3.11.2-linux-x86_64"}, {"executable", "bin/python3"}}));
    // A finished installation leaves neither its pending record nor its staging folder behind; the
    // repairs further down treat those as signs of an interrupted one.
    EXPECT_FALSE(fs::exists(root / "pending.json"));
    EXPECT_FALSE(fs::exists(root / "installations" / "python-3.11.staging"));
    // Two manifest reads in total, as many as there were downloads.
    EXPECT_EQ(host.hits("/latest.json"), 2);
    EXPECT_EQ(host.hits("/python.zip"), 0);

    // A broken pointer is a broken dedicated runtime.
    auto const good_pointer = read_text(root / "current.json");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the program starts. The content is valid JSON but has neither of the pointer's two
    // fields.
    std::ofstream(root / "current.json") << "{}";
    auto broken = invoke(data, {command("python_runtime_get_status")}, system_path);
    ASSERT_EQ(broken.answers.size(), 1u) << broken.err;
    EXPECT_EQ(broken.answers[0].at("err").at("code"), "TVX-RUNTIME-3003");

    // A switch cut short: the backup and the pending record, no current pointer.
    fs::rename(root / "current.json", root / "current.json.replace-backup");
    // The backup is the "{}" file written above, while the pending record holds the good pointer.
    // As the good pointer is expected back, the repair must finish the switch from the pending
    // record and not restore the backup.
    std::ofstream(root / "pending.json") << good_pointer;
    // This environment names no manifest, so the repair has to work from what is on disk.
    auto repaired = invoke(data, {command("python_runtime_get_status")}, system_path);
    ASSERT_EQ(repaired.answers.size(), 1u) << repaired.err;
    EXPECT_EQ(repaired.answers[0].at("ok").at("status"), "managed_ready");
    EXPECT_EQ(read_text(root / "current.json"), good_pointer);
    EXPECT_FALSE(fs::exists(root / "pending.json"));
    EXPECT_FALSE(fs::exists(root / "current.json.replace-backup"));

    // A reinstall killed between its folder renames: the installation moved aside, the new one
    // staged, its pointer pending. The next run puts the installation back; nothing is fetched.
    auto const installation = root / "installations" / "python-3.11.2-linux-x86_64";
    auto const backup = root / "installations" / "python-3.11.2-linux-x86_64.backup";
    fs::rename(installation, backup);
    // With copy_symlinks, links in the installation stay links in the staged copy; without it they
    // would be followed and their targets copied.
    fs::copy(backup, root / "installations" / "python-3.11.staging",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Unlike in the earlier case, current.json is still in place here, but the folder it names has
    // been moved aside.
    std::ofstream(root / "pending.json") << good_pointer;
    auto killed = invoke(data, {command("python_runtime_get_status")}, system_path);
    ASSERT_EQ(killed.answers.size(), 1u) << killed.err;
    EXPECT_EQ(killed.answers[0].at("ok").at("status"), "managed_ready") << killed.answers[0];
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(read_text(root / "current.json"), good_pointer);
    EXPECT_FALSE(fs::exists(root / "pending.json"));
    EXPECT_EQ(host.hits("/latest.json"), 2);
}

// A build for this platform on offer: downloaded, checked by its signature, unpacked and made
// current; a forged one is refused and the installed one stays.
TEST(PythonRuntimeCommands, DownloadsTheBuildOnOffer)
{
    TempDir dir;
    Runtime runtime{2, 2};
    FakeHost host{runtime};
    TestSigner signer;
    // The packed interpreter is a script made with the version that the first offer announces.
    auto const script = python_runtime::testing::fake_python_script({"3.12.7"});
    auto const bytes = test::make_tar_gz({{"python/bin/python3", TarKind::File, script, 0755},
                                          {"python/bin/python", TarKind::Symlink, "", 0777, "python3"}});
    std::string const archive(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    // The same archive is served under whatever version is asked for, and its hash and size are
    // computed from those bytes. They therefore match in every offer, which leaves the signature
    // and the serving as the things a refusal can come from.
    auto offer = [&](std::string const& version, std::string const& signature) {
        host.set("/python-" + version + ".tar.gz", {200, archive});
        json platform{{"url", host.url("/python-" + version + ".tar.gz")},
                      {"sha256", hex_lower(sha256(archive))},
                      {"size", archive.size()},
                      {"executable", "python/bin/python3"},
                      {"signature", signature}};
        // In semantic versioning 0.5.1-rc.23 comes before 0.5.1. The program can therefore meet
        // this minimum and still be too old for the pack that PackUpdates offers with a minimum of
        // 0.5.1.
        host.set("/latest.json", {200, json{{"version", version},
                                            {"min_app_version", "0.5.1-rc.23"},
                                            {"platforms", {{"linux-x86_64", platform}}}}
                                           .dump()});
    };
    auto env = system_path;
    env["TARVEX_PYTHON_RUNTIME_MANIFEST"] = host.url("/latest.json");
    auto data = dir.path() / "data";
    auto root = data / "runtimes" / "python";

    offer("3.12.7", signer.manifest_signature(archive));
    auto installed = invoke(data, {command("python_runtime_download")}, env);
    ASSERT_EQ(installed.answers.size(), 1u) << installed.err;
    auto const& status = installed.answers[0].at("ok");
    EXPECT_EQ(status.at("status"), "managed_ready") << installed.answers[0];
    EXPECT_EQ(status.at("source"), "managed");
    EXPECT_EQ(status.at("version"), "3.12.7");
    EXPECT_EQ(status.at("target"), "linux-x86_64");
    // Kept as raw text, so that the refusals below can be shown to leave the file unchanged to the
    // byte.
    auto const pointer = read_text(root / "current.json");
    EXPECT_EQ(json::parse(pointer), json({{"dir_name", "python-3.12.7-linux-x86_64"}, {"executable", "python/bin/python3"}}));
    // The installation's own record carries the hash of the downloaded archive, not one of the
    // unpacked files.
    EXPECT_EQ(json::parse(read_text(root / "installations" / "python-3.12.7-linux-x86_64" / "runtime.json")),
              json({{"version", "3.12.7"}, {"target", "linux-x86_64"}, {"executable", "python/bin/python3"},
                    {"sha256", hex_lower(sha256(archive))}}));
    EXPECT_EQ(host.hits("/python-3.12.7.tar.gz"), 1);

    // The fault names the kind (a refused check, a failed download); the log keeps the text.
    struct Case {
        char const* name;
        std::string signature;
        // False means that the manifest still offers the archive but its path answers 404.
        bool served;
        char const* code;
    };
    // The forged signature comes from the same signer over other bytes, so it is well formed and
    // fails only when checked against the archive. A signature of blanks must count as none. The
    // last case is signed correctly, so its different code can come only from the download.
    std::vector<Case> const cases{
        {"a forged signature", signer.manifest_signature("other bytes"), true, "TVX-RUNTIME-3003"},
        {"no signature", "  ", true, "TVX-RUNTIME-3003"},
        {"nothing to download", signer.manifest_signature(archive), false, "TVX-RUNTIME-3002"},
    };
    for (auto const& c : cases) {
        offer("3.12.8", c.signature);
        // Must follow the offer, which has just set this path to serve the archive.
        if (!c.served)
            host.set("/python-3.12.8.tar.gz", {404, ""});
        auto refused = invoke(data, {command("python_runtime_download")}, env);
        ASSERT_EQ(refused.answers.size(), 1u) << refused.err;
        auto const& fault = refused.answers[0].at("err");
        EXPECT_EQ(fault.at("code"), c.code) << c.name << ": " << fault;
        EXPECT_EQ(read_text(root / "current.json"), pointer) << c.name;
        // The version has its own folder name, so a missing folder shows that the refused build
        // was not put in place beside the installed one.
        EXPECT_FALSE(fs::exists(root / "installations" / "python-3.12.8-linux-x86_64")) << c.name;
    }

}

// One host, one signer and one data folder serve all the updates of a test. A new offer replaces
// the manifest, and the next update starts the program again on the state the previous one left.
class PackUpdates : public ::testing::Test {
protected:
    static std::string pack_of(std::vector<TarEntry> const& entries)
    {
        // The length is passed along with the pointer because compressed data may contain zero
        // bytes, at which a plain C string would end.
        auto bytes = test::make_tar_gz(entries);
        return {reinterpret_cast<char const*>(bytes.data()), bytes.size()};
    }
    // Offers `version` of doc-ai; the signature covers `signed_bytes` (the pack unless given).
    void offer(std::string const& version, std::string const& min_app_version, std::string const& pack,
               std::optional<std::string> signed_bytes = std::nullopt, bool serve = true)
    {
        auto path = "/packs/doc-ai-" + version + ".tar.gz";
        if (serve)
            host.set(path, {200, pack});
        // Hash and size describe the pack as offered, even when signed_bytes is given, so a forged
        // offer differs from a good one in its signature alone.
        json platform{{"url", host.url(path)},
                      {"sha256", hex_lower(sha256(pack))},
                      {"signature", signer.manifest_signature(signed_bytes.value_or(pack))},
                      {"size", pack.size()}};
        host.set("/manifest.json",
                 {200, json{{"components", {{"doc-ai", {{"version", version}, {"min_app_version", min_app_version},
                                                        {"platforms", {{"linux-x86_64", platform}}}}}}}}.dump()});
    }
    // Returns the whole answer, so callers can compare either its "ok" or its "err" side. If the
    // program gave no answer, a failure is recorded and a null value comes back, which spares an
    // access past the end.
    json update(std::string const& name = "plugin_update_markitdown")
    {
        auto run = invoke(data, {command(name)}, {{"TARVEX_PYTHON_COMPONENT_MANIFEST", host.url("/manifest.json")}});
        EXPECT_EQ(run.answers.size(), 1u) << run.err;
        return run.answers.empty() ? json() : run.answers[0];
    }
    std::string log_text() const { return read_text(data / "logs" / "tarvex-diagnostics.log"); }

    Runtime runtime{2, 2};
    FakeHost host{runtime};
    TestSigner signer;
    TempDir dir;
    // Initialised from dir, so it must stay declared after it: members are built in the order of
    // their declaration.
    fs::path data = dir.path() / "data";
    std::string const good = pack_of({{"python/tarvex_doc_ai/__init__.py", TarKind::File, "x = 1\n"}});
};

// The steps form one sequence and cannot be reordered: the refusals are checked against the pack
// installed at the start, and the log counts against what earlier runs have written.
TEST_F(PackUpdates, InstallRefuseAndReport)
{
    // The same pack is refused with a minimum of 0.5.1 and accepted with 0.5.0, so the program's
    // own version lies from 0.5.0 up to but not including 0.5.1.
    offer("1.0.0", "0.5.1", good);
    EXPECT_EQ(update(), json({{"err", "doc-ai 组件需要 Tarvex 0.5.1 或更新版本"}}));
    offer("1.0.0", "0.5.0", good);
    EXPECT_EQ(update(), json({{"ok", {{"component", "doc-ai"}, {"version", "1.0.0"}, {"target", "linux-x86_64"},
                                      {"installed", true}}}}));
    // The log holds each event's message as many times as the one completion so far shows.
    auto const per_event = count_of(log_text(), "诊断下载候选完成");
    // With zero here, the later check for started_before + per_event would hold even if no new
    // event had been logged.
    ASSERT_GT(per_event, 0u);
    // An up-to-date pack is a success that installs nothing: "ok" with installed false, and the
    // host still counts one download.
    EXPECT_EQ(update().at("ok").at("installed"), false);
    EXPECT_EQ(host.hits("/packs/doc-ai-1.0.0.tar.gz"), 1);
    // An installation killed between its folder renames: the next run puts the pack back, and
    // nothing is fetched again.
    auto const folder = data / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64";
    // The folder name has no dot, so replace_extension appends to it: linux-x86_64 becomes
    // linux-x86_64.backup. It changes the path it is called on, hence the copy.
    fs::rename(folder, fs::path(folder).replace_extension("backup"));
    EXPECT_EQ(update().at("ok").at("installed"), false);
    EXPECT_EQ(host.hits("/packs/doc-ai-1.0.0.tar.gz"), 1);
    EXPECT_FALSE(fs::exists(fs::path(folder).replace_extension("backup")));
    auto record = data / "runtimes" / "python" / "components" / "doc-ai" / "linux-x86_64" / "component.json";
    auto const installed = read_text(record);

    // The first entry is acceptable and the second climbs out of the folder, so one bad path must
    // be enough to refuse the whole pack.
    offer("1.0.1", "0.5.0", pack_of({{"python/a.py", TarKind::File, "1"}, {"../x", TarKind::File, "1"}}));
    EXPECT_EQ(update(), json({{"err", "Python 组件包包含不安全路径"}}));
    // The hard link points at a file of the same pack and is still refused: the entry's type
    // decides, not its target.
    offer("1.0.1", "0.5.0",
          pack_of({{"python/a.py", TarKind::File, "1"}, {"python/b.py", TarKind::Hardlink, "", 0644, "python/a.py"}}));
    EXPECT_EQ(update(), json({{"err", "Python 组件包包含不安全文件类型"}}));
    // The added byte gives a pack unlike the installed one, yet its hash and size match the
    // manifest, so the update gets as far as the signature.
    offer("1.0.1", "0.5.0", good + std::string(1, '\0'), std::string("other bytes"));
    auto forged = update();
    EXPECT_TRUE(forged.at("err").get<std::string>().starts_with("Python 组件签名校验失败: ")) << forged;
    // After three refusals the installed pack's record is still the same text.
    EXPECT_EQ(read_text(record), installed);

    // The log grows across runs, so the counts are taken just before the update and only the
    // increase is judged. If one event shows its message twice, per_event is 2 and a single new
    // start adds 2.
    auto const started_before = count_of(log_text(), "诊断下载候选开始");
    auto const completed_before = count_of(log_text(), "诊断下载候选完成");
    offer("1.0.1", "0.5.0", good, std::nullopt, false);
    auto missing = update();
    // Only the beginning is compared, as far as the host's address; the rest of the text is left
    // open.
    EXPECT_TRUE(missing.at("err").get<std::string>().starts_with("doc-ai 组件下载失败: " + host.url("/"))) << missing;
    EXPECT_EQ(count_of(log_text(), "诊断下载候选开始"), started_before + per_event);
    EXPECT_EQ(count_of(log_text(), "诊断下载候选完成"), completed_before);
    EXPECT_EQ(read_text(record), installed);

    // The OCR pack is not offered: its command answers the installer's text.
    EXPECT_EQ(update("plugin_update_paddleocr"), json({{"err", "Python 组件 manifest 缺少 doc-ai-ocr"}}));
}

} // namespace
} // namespace tarvex::testing
