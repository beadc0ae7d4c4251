/*
 * Exercises the managed Node installation end to end on real files in a scratch directory: layout
 * check, marker and pointer, PATH and child environment, reports, archive verification and
 * extraction. The first fixture writes unpacked layouts straight to disk, so pointer rules can be
 * tested without an archive. The second writes an archive with a manifest computed from its bytes,
 * then runs verification before extraction, because extraction consumes the verified value.
 * Activation comes last: it writes the marker and the pointer by which a later extraction finds
 * the same directory again. Expected codes, messages and file texts are compared literally, so
 * rewording one breaks a test here.
 */
#include "platform_node_runtime/environment.hpp"
#include "platform_node_runtime/installation.hpp"
#include "platform_node_runtime/manifest.hpp"
#include "platform_node_runtime/report.hpp"
#include "fixture.hpp"
#include "support/odd_archives.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <regex>

namespace tarvex::platform_node_runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Goes through the real parser, so a test holds the same normalized value as production code
// would. The error text is read only when the expectation fails, since a successful result has
// none.
PlatformNodeRuntimeManifest manifest_of(json const& value) {
    auto manifest = parse_node_runtime_manifest(value.dump(), "linux-x64");
    EXPECT_TRUE(manifest) << manifest.error().message;
    return *manifest;
}

// Writes the layout of the fixture entries straight to disk.
void write_layout(fs::path const& dir) {
    // Permissions of the entries are not applied here, so bin/node is written as an ordinary file.
    // The layout check must therefore accept a node without its executable bit; the mode is tested
    // on extracted archives instead.
    for (auto const& entry : test::layout_entries()) {
        if (entry.kind == test::TarKind::Directory) {
            fs::create_directories(dir / entry.path);
        } else {
            test::write_text(dir / entry.path, entry.data);
        }
    }
}

// Gives each test an empty directory and a valid manifest with no archive behind it. The digest is
// that of the literal text "archive", which suffices because these tests compare digests as text
// and do not open an archive.
class NodeInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::scratch_dir("install");
        // The JSON is kept beside the parsed manifest so that a test can change one key and parse
        // again, as the activation test does with the digest.
        manifest_json_ = test::manifest_json("archive");
        manifest_ = manifest_of(manifest_json_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    json manifest_json_;
    PlatformNodeRuntimeManifest manifest_;
};

// Each case damages a complete layout in one way and expects the code and message of the first
// item found missing. The order of the checks is thus part of the contract: with everything gone,
// the node executable is named, not the npm files or the packages.
TEST_F(NodeInstallation, LayoutNamesTheFirstMissingItem) {
    struct Case {
        char const* name;
        // A plain function pointer is enough because the lambdas below capture nothing; each gets
        // the installation directory as its argument.
        void (*spoil)(fs::path const&);
        // An empty code means that the layout must be accepted, in which case the message is not
        // looked at.
        std::string code;
        std::string message;
    };
    Case const cases[] = {
        {"complete", [](fs::path const&) {}, "", ""},
        {"everything missing", [](fs::path const& d) { fs::remove_all(d); },
         "node_executable_missing", "Platform Node runtime 缺少 Node executable"},
        {"npx", [](fs::path const& d) { fs::remove(d / "node_modules/npm/bin/npx-cli.js"); }, "npx_cli_missing",
         "Platform Node runtime 缺少 npx CLI"},
        {"launcher", [](fs::path const& d) { fs::remove(d / "bin/npm"); }, "npm_launcher_missing",
         "Platform Node runtime 缺少 managed npm launcher"},
        {"node_modules as a link",
         [](fs::path const& d) {
             // The link leads to the complete, renamed tree, so a check that followed links would
             // find every package. Expecting node_modules_missing pins down that the folder itself
             // must be a real directory.
             fs::rename(d / "node_modules", d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "node_modules");
         },
         "node_modules_missing", "Platform Node runtime 缺少 node_modules"},
        {"package.json as a directory",
         [](fs::path const& d) {
             // The name still exists afterwards, so this case fails if the check asks merely for
             // existence and not for a regular file.
             fs::remove(d / "package.json");
             fs::create_directory(d / "package.json");
         },
         "package_json_missing", "Platform Node runtime 缺少 package.json"},
        {"licence", [](fs::path const& d) { fs::remove(d / "LICENSE"); }, "node_license_missing",
         "Platform Node runtime 缺少 Node LICENSE"},
        {"react and sharp",
         [](fs::path const& d) {
             // Two packages go missing at once, and the message must name react, which comes
             // before sharp in the manifest's dependencies.
             fs::remove_all(d / "node_modules/react");
             fs::remove_all(d / "node_modules/sharp");
         },
         "dependency_missing", "Platform Node runtime 缺少依赖 react"},
        {"sharp as a file",
         [](fs::path const& d) {
             // The directory has to go first, as a file cannot be created over it. An empty file
             // of that name must count as a missing package.
             fs::remove_all(d / "node_modules/sharp");
             test::write_text(d / "node_modules/sharp", "");
         },
         "dependency_missing", "Platform Node runtime 缺少依赖 sharp"},
        {"node as a link",
         [](fs::path const& d) {
             // The target remains a regular file with the right content, so the refusal can come
             // only from bin/node being a link.
             fs::rename(d / "bin/node", d / "bin/real-node");
             fs::create_symlink(d / "bin/real-node", d / "bin/node");
         },
         "node_executable_missing", "Platform Node runtime 缺少 Node executable"},
    };
    for (auto const& c : cases) {
        auto const install = dir_ / "case";
        // Starts each case from a clean tree; otherwise the leftovers of an earlier case, such as
        // the "elsewhere" folder or a link, would still be there when the layout is written again.
        fs::remove_all(install);
        write_layout(install);
        c.spoil(install);
        auto const checked = check_node_runtime_layout(install, manifest_);
        if (c.code.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().code, c.code) << c.name;
            EXPECT_EQ(checked.error().message, c.message) << c.name;
        }
    }
}

// Follows one installation through the three origins. Extracted writes marker and pointer,
// Existing writes the pointer and keeps the marker, CurrentPointer writes neither file.
TEST_F(NodeInstallation, ActivationWritesMarkerAndPointerInTheirExactForm) {
    auto upper = manifest_json_;
    // An upper-case digest shows where its spelling is kept and where it is folded: the directory
    // name takes its first twelve characters as given, AAAAAAAAAAAA, while marker and pointer
    // below hold 64 lower-case letters.
    upper["archiveSha256"] = std::string(64, 'A');
    auto const manifest = manifest_of(upper);
    auto const runtime_root = dir_ / "platform-node-runtime";
    auto const install = runtime_root / "installations" / installation_dir_name(manifest, "22.0.0");
    EXPECT_EQ(install.filename(), "node-22.0.0-linux-x64-AAAAAAAAAAAA");
    write_layout(install);

    auto activated = write_node_runtime_pointer(
        runtime_root, NodeRuntimeInstallation{manifest, "22.0.0", install, NodeInstallationOrigin::Extracted});
    ASSERT_TRUE(activated) << activated.error().message;
    // The returned value describes the state after activation, so its origin changes from
    // Extracted to CurrentPointer.
    EXPECT_EQ(activated->origin, NodeInstallationOrigin::CurrentPointer);

    auto const marker = test::read_text(install / ".tarvex-ready.json");
    // The match covers the whole text, so key order, two-space indent and the absence of a final
    // newline are all fixed. The time may have no fraction or one of 3, 6 or 9 digits, and its
    // offset is written as +00:00 rather than Z.
    std::regex const marker_form(R"(\{
  "schemaVersion": 1,
  "runtimeVersion": "22\.0\.0",
  "target": "linux-x64",
  "archiveSha256": "a{64}",
  "nodeVersion": "v22\.0\.0",
  "checkedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"
\})");
    EXPECT_TRUE(std::regex_match(marker, marker_form)) << marker;
    EXPECT_EQ(test::read_text(runtime_root / "current.json"), "{\n  \"dirName\": \"node-22.0.0-linux-x64-AAAAAAAAAAAA\",\n"
                                                              "  \"runtimeVersion\": \"22.0.0\",\n  \"target\": \"linux-x64\",\n"
                                                              "  \"archiveSha256\": \"" +
                                                                  std::string(64, 'a') + "\"\n}");
    // The pointer's folder must hold no entry starting with ".current-" once activation has
    // returned.
    for (auto const& item : fs::directory_iterator(runtime_root)) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".current-")) << item.path();
    }
    // The result has two levels: the outer one tells whether reading worked, the inner one whether
    // a usable installation was found. Both are checked, here and in the next test.
    auto const found = read_node_current_pointer(runtime_root, manifest);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::optional<fs::path>(install));

    // A second installation activated as Existing: only the pointer changes, backup gone.
    auto const other = runtime_root / "installations" / "other";
    write_layout(other);
    // The marker must be in place beforehand, because activation as Existing does not write one
    // and the pointer is followed only to a directory with a matching marker. The copy matches
    // since both directories belong to the same manifest.
    fs::copy_file(install / ".tarvex-ready.json", other / ".tarvex-ready.json");
    auto const marker_before = test::read_text(other / ".tarvex-ready.json");
    ASSERT_TRUE(write_node_runtime_pointer(
        runtime_root, NodeRuntimeInstallation{manifest, "22.0.0", other, NodeInstallationOrigin::Existing}));
    EXPECT_EQ(test::read_text(other / ".tarvex-ready.json"), marker_before);
    EXPECT_EQ(*read_node_current_pointer(runtime_root, manifest), std::optional<fs::path>(other));
    // Counting the entries catches any leftover, whatever its name.
    EXPECT_EQ(std::distance(fs::directory_iterator(runtime_root), fs::directory_iterator()), 2) << "current.json and installations";

    // CurrentPointer writes nothing.
    auto const before = fs::last_write_time(runtime_root / "current.json");
    // The installation passed in is the first one, while the pointer on disk names the other. The
    // origin alone must suppress the write, even though the contents would differ.
    ASSERT_TRUE(write_node_runtime_pointer(
        runtime_root, NodeRuntimeInstallation{manifest, "22.0.0", install, NodeInstallationOrigin::CurrentPointer}));
    EXPECT_EQ(fs::last_write_time(runtime_root / "current.json"), before);
}

// Varies one side at a time from a valid pair of files. A mismatch is reported as "nothing found",
// not as an error, so that the caller can go on to another source; an error is kept for a pointer
// that cannot be read.
TEST_F(NodeInstallation, PointerAndMarkerAreTrustedOnlyWhenEverythingMatches) {
    auto const runtime_root = dir_ / "root";
    auto const install = runtime_root / "installations" / "good";
    write_layout(install);
    // The valid marker is deliberately loose in two places: blanks around the node version are
    // ignored, and checkedAt need not be a time at all. The digest must equal the manifest's.
    json const marker = {{"schemaVersion", 1},         {"runtimeVersion", "22.0.0"},
                         {"target", "linux-x64"},     {"archiveSha256", manifest_.archive_sha256},
                         {"nodeVersion", " v22.0.0 "}, {"checkedAt", "anything"}};
    json const pointer = {{"dirName", "good"},
                          {"runtimeVersion", "22.0.0"},
                          {"target", "linux-x64"},
                          {"archiveSha256", manifest_.archive_sha256}};
    // Replaces or adds keys but cannot remove one, which is why the cases with missing keys write
    // their JSON separately.
    auto edit = [](json value, json const& changes) {
        value.update(changes);
        return value.dump(2);
    };
    struct Case {
        char const* name;
        std::string marker;
        std::string pointer;
        bool found;
    };
    // Text is compared exactly apart from the node version: "V22.0.0" fails because just a
    // lower-case v is stripped, and an upper-case digest in the pointer fails although a manifest
    // may carry one. Unknown keys are accepted in both files.
    Case const cases[] = {
        {"valid", marker.dump(2), pointer.dump(2), true},
        {"extra keys", edit(marker, {{"more", 1}}), edit(pointer, {{"more", {1}}}), true},
        {"marker schema 2", edit(marker, {{"schemaVersion", 2}}), pointer.dump(2), false},
        {"marker schema as text", edit(marker, {{"schemaVersion", "1"}}), pointer.dump(2), false},
        {"marker version V", edit(marker, {{"nodeVersion", "V22.0.0"}}), pointer.dump(2), false},
        {"marker other digest", edit(marker, {{"archiveSha256", std::string(64, 'b')}}), pointer.dump(2), false},
        {"marker cut short", marker.dump(2).substr(0, 40), pointer.dump(2), false},
        {"pointer upper digest", marker.dump(2), edit(pointer, {{"archiveSha256", std::string(64, 'A')}}), false},
        {"pointer parent", marker.dump(2), edit(pointer, {{"dirName", "../good"}}), false},
        {"pointer absolute", marker.dump(2), edit(pointer, {{"dirName", "/good"}}), false},
        {"pointer dot", marker.dump(2), edit(pointer, {{"dirName", "./good"}}), false},
        {"pointer empty", marker.dump(2), edit(pointer, {{"dirName", ""}}), false},
        {"pointer missing dir", marker.dump(2), edit(pointer, {{"dirName", "gone"}}), false},
        {"pointer missing key", marker.dump(2), json{{"dirName", "good"}}.dump(), false},
        {"pointer trailing text", marker.dump(2), pointer.dump(2) + "x", false},
        {"pointer duplicate key", marker.dump(2), R"({"dirName":"good","dirName":"good"})", false},
        {"pointer other runtime", marker.dump(2), edit(pointer, {{"runtimeVersion", "23"}}), false},
    };
    for (auto const& c : cases) {
        // Both files are rewritten for each case, so a damaged marker does not carry over into the
        // pointer cases that follow.
        test::write_text(install / ".tarvex-ready.json", c.marker);
        test::write_text(runtime_root / "current.json", c.pointer);
        auto const found = read_node_current_pointer(runtime_root, manifest_);
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->has_value(), c.found) << c.name;
    }

    // A nested name with "\" names a directory below "installations".
    auto const nested = runtime_root / "installations" / "a" / "b";
    write_layout(nested);
    test::write_text(nested / ".tarvex-ready.json", marker.dump());
    // The C++ literal holds one backslash, and dump() escapes it again for JSON. The name read
    // back is a\b, which must resolve to the directories a and then b.
    test::write_text(runtime_root / "current.json", edit(pointer, {{"dirName", "a\\b"}}));
    EXPECT_EQ(*read_node_current_pointer(runtime_root, manifest_), std::optional<fs::path>(nested));

    // No pointer is nothing; a directory in its place is a failure.
    fs::remove(runtime_root / "current.json");
    EXPECT_EQ(*read_node_current_pointer(runtime_root, manifest_), std::nullopt);
    // Opening a directory for reading succeeds on Linux and the read then fails with error 21,
    // which gives the exact message expected below.
    fs::create_directory(runtime_root / "current.json");
    auto const unreadable = read_node_current_pointer(runtime_root, manifest_);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code, "current_pointer_unreadable");
    EXPECT_EQ(unreadable.error().message, "读取 Platform Node current pointer 失败: Is a directory (os error 21)");
}

// Outer whitespace is trimmed first, then a single v is removed, and nothing is trimmed after
// that: "v 22" becomes " 22" with its blank, and "vv1" keeps its second v.
TEST(NodeRuntimeVersion, NormalizesOneLowerCaseV) {
    EXPECT_EQ(normalize_node_version(" v22.1.0\n"), "22.1.0");
    EXPECT_EQ(normalize_node_version("V22.1.0"), "V22.1.0");
    EXPECT_EQ(normalize_node_version("v 22"), " 22");
    EXPECT_EQ(normalize_node_version("vv1"), "v1");
}

// Checks how PATH is built from the runtime's two folders and the inherited value. Entries are
// compared after tidying slashes and "." parts but with letter case intact, and the first of
// several equal ones stays.
TEST(NodeRuntimeEnvironment, PathPutsTheRuntimeFirstAndDropsRepeats) {
    fs::path const dir = "/data/inst";
    fs::path const node = "/data/inst/bin/node";
    fs::path const modules = "/data/inst/node_modules";
    std::string const front = "/data/inst/bin:/data/inst/node_modules/.bin";
    struct Case {
        std::optional<std::string_view> inherited;
        std::string expected;
    };
    // An unset PATH adds nothing, while an empty one counts as a single empty entry and leaves a
    // trailing colon. In "/usr/bin::/bin:" the entries are /usr/bin, empty, /bin and empty; the
    // second empty one is a repeat, so the result ends in "/usr/bin::/bin".
    Case const cases[] = {
        {std::nullopt, front},
        {"/usr/bin:/bin", front + ":/usr/bin:/bin"},
        {"/data/inst/bin/:/data//inst/./bin:/Data/inst/bin", front + ":/Data/inst/bin"},
        {"/usr/bin:/bin:/usr/bin", front + ":/usr/bin:/bin"},
        {"/usr/bin::/bin:", front + ":/usr/bin::/bin"},
        {"", front + ":"},
        {"/usr/bin:/data/inst/node_modules/.bin/", front + ":/usr/bin"},
    };
    for (auto const& c : cases) {
        auto const env = node_runtime_env(dir, node, modules, c.inherited);
        EXPECT_EQ(env.at("PATH"), c.expected) << c.inherited.value_or("<unset>");
        // PATH, NODE_PATH and the two TARVEX_ variables; the inherited value must not add a
        // further key.
        EXPECT_EQ(env.size(), 4U);
    }
    auto const env = node_runtime_env(dir, node, modules, std::optional<std::string_view>("/usr/bin"));
    EXPECT_EQ(env.at("NODE_PATH"), "/data/inst/node_modules");
    EXPECT_EQ(env.at("TARVEX_PLATFORM_NODE_RUNTIME_DIR"), "/data/inst");
    EXPECT_EQ(env.at("TARVEX_PLATFORM_NODE_EXECUTABLE"), "/data/inst/bin/node");
    // A bare executable name: the installation directory leads.
    EXPECT_EQ(node_runtime_env(dir, "node", modules, std::optional<std::string_view>()).at("PATH"),
              "/data/inst:/data/inst/node_modules/.bin");
    // An entry holding ":" cannot be joined: the node directory alone.
    EXPECT_EQ(node_runtime_env("/a:b", "/a:b/bin/node", "/a:b/node_modules", std::optional<std::string_view>("/usr/bin"))
                  .at("PATH"),
              "/a:b/bin");
}

// Of the source, LANG and HOME pass and GITHUB_TOKEN does not. PATH and NODE_PATH come from the
// runtime's entries, not from the source values of the same name.
TEST(NodeRuntimeEnvironment, ChildSeesTheAllowListAndTheRuntimeEntriesOnly) {
    // Shaped like the process environment: NAME=value strings closed by a null pointer, which
    // marks the end of the list.
    char const* source[] = {"PATH=/usr/bin", "HOME=/home/u", "GITHUB_TOKEN=secret", "NODE_PATH=/elsewhere",
                            "LANG=C.UTF-8", nullptr};
    std::map<std::string, std::string> const env = {{"NODE_PATH", "/i/node_modules"}, {"PATH", "/i/bin:/usr/bin"}};
    // The order is checked too. LANG precedes HOME although the source has them the other way
    // round, and the runtime's entries follow in the key order of the map.
    auto const child = node_child_environment(env, source);
    EXPECT_EQ(child, (std::vector<std::string>{"LANG=C.UTF-8", "HOME=/home/u", "NODE_PATH=/i/node_modules",
                                               "PATH=/i/bin:/usr/bin"}));
}

TEST(NodeRuntimeReport, PreparationAndReuseStepsInOrder) {
    // The blanks around the version tell the two reports apart: reuse repeats the manifest's text
    // unchanged, whereas the self-check report shows the version handed to it.
    auto const manifest = manifest_of([] {
        auto value = test::manifest_json("a");
        value["nodeVersion"] = " v22.0.0 ";
        return value;
    }());
    auto const reuse = build_node_reuse_report(manifest, "22.0.0");
    std::vector<std::string> ids;
    for (auto const& step : reuse.steps) {
        ids.push_back(step.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"resource_manifest", "runtime_layout", "ready_marker"}));
    EXPECT_EQ(reuse.node_version, " v22.0.0 ");
    // Reuse is given no npm version, so the field stays empty instead of holding a guess.
    EXPECT_EQ(reuse.npm_version, std::nullopt);
    EXPECT_EQ(reuse.summary, "Tarvex 内置 Node runtime 已从已验证版本快速复用。");
    EXPECT_TRUE(reuse.checked_at.ends_with("+00:00"));

    auto const prepared = build_node_self_check_report(
        NodeRuntimeInstallation{manifest, "22.0.0", "/x", NodeInstallationOrigin::Extracted}, "v22.0.0", "10.9.0");
    // The list is shared by both halves; without clearing it the three reuse steps would stand
    // before the nine expected ones.
    ids.clear();
    for (auto const& step : prepared.steps) {
        ids.push_back(step.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"resource_manifest", "archive_integrity", "safe_extraction",
                                             "ready_marker", "node_version", "npm_cli", "npm_launcher",
                                             "dependencies", "sharp_native"}));
    EXPECT_EQ(prepared.node_version, "v22.0.0");
    EXPECT_EQ(prepared.npm_version, "10.9.0");
    EXPECT_EQ(prepared.summary, "Tarvex 内置 Platform Node runtime 已准备好。");
}

// Sets up the archive tests with resources and installed data in separate subfolders, so that a
// loop can delete "data" between cases and keep the resources.
class NodeArchive : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::scratch_dir("archive"); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path resources() const { return dir_ / "resources"; }
    fs::path runtime_root() const { return dir_ / "data" / "platform-node-runtime"; }

    // Writes archive and manifest, verifies, then extracts. As the manifest is computed from the
    // same bytes, even a malformed set of entries gets past verification, and the error returned
    // is the one from extraction. A verification error would be passed on unchanged.
    std::expected<NodeRuntimeInstallation, PlatformNodeRuntimeError> prepare(std::vector<test::TarEntry> const& entries) {
        test::install_resources(resources(), entries);
        auto verified = verify_node_runtime_archive(resources(), "linux-x64");
        if (!verified) {
            return std::unexpected(verified.error());
        }
        return extract_node_runtime_archive(runtime_root(), std::move(*verified));
    }
    // Counts entries of any name, so a half-written directory would show up as well as a finished
    // one. A missing folder counts as zero, because iterating over it would throw.
    std::size_t installation_count() const {
        auto const dir = runtime_root() / "installations";
        return fs::exists(dir) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
    }

    fs::path dir_;
};

TEST_F(NodeArchive, VerificationChecksSizeThenDigest) {
    auto const manifest = test::install_resources(resources(), test::layout_entries());
    auto const archive_path = resources() / "linux-x64" / "runtime.tar.gz";
    auto bytes = test::read_text(archive_path);
    EXPECT_TRUE(verify_node_runtime_archive(resources(), "linux-x64"));

    auto upper = manifest;
    // Digits are unchanged by toupper, so just the letters of the hex digest differ. The cast to
    // unsigned char is needed because toupper is undefined for negative values other than EOF.
    upper["archiveSha256"] = [&] {
        auto digest = manifest["archiveSha256"].get<std::string>();
        for (auto& c : digest) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return digest;
    }();
    test::write_text(resources() / "linux-x64" / "platform-node-runtime.json", upper.dump());
    EXPECT_TRUE(verify_node_runtime_archive(resources(), "linux-x64"));

    // The shortened file has a wrong digest too, so getting archive_size_mismatch proves that the
    // size is compared first.
    test::write_text(archive_path, bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(verify_node_runtime_archive(resources(), "linux-x64").error().code, "archive_size_mismatch");
    // Flipping one bit keeps the full length, since the shortening above worked on a copy. The
    // size now agrees and the digest alone can fail.
    bytes[bytes.size() / 2] ^= 1;
    test::write_text(archive_path, bytes);
    EXPECT_EQ(verify_node_runtime_archive(resources(), "linux-x64").error().code, "archive_sha256_mismatch");
    fs::remove(archive_path);
    auto const missing = verify_node_runtime_archive(resources(), "linux-x64");
    EXPECT_EQ(missing.error().code, "archive_missing");
    EXPECT_EQ(missing.error().step, "archive_integrity");
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)"));
}

TEST_F(NodeArchive, FreshExtractionIsExecutableAndWithoutSetIdBits) {
    auto entries = test::layout_entries();
    // Entry 0 is bin/node. The leading 4 is the set-user-ID bit, which must be gone from the
    // extracted file while 0755 stays.
    entries[0].perm = 04755;
    auto const installation = prepare(entries);
    ASSERT_TRUE(installation) << installation.error().message;
    EXPECT_EQ(installation->origin, NodeInstallationOrigin::Extracted);
    // The 22 characters cover the name up to and including the dash before the digest; the rest
    // depends on the archive's bytes.
    EXPECT_EQ(installation->directory.filename().string().substr(0, 22), "node-22.0.0-linux-x64-");
    struct stat info {};
    ASSERT_EQ(::stat((installation->directory / "bin/node").c_str(), &info), 0);
    // The mask 07777 keeps the set-ID and sticky bits in the comparison; with 0777 a surviving
    // 04755 would look the same as 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755U);
}

// Every refusal must name its step and code and leave no installation folder. The checks see a
// backslash as a separator and ignore letter case, so "bin\node" repeats bin/node and "license"
// repeats LICENSE.
TEST_F(NodeArchive, HostileArchivesLeaveNoDirectoryBehind) {
    // The extra entry goes last, behind a complete layout, so the archive is refused for that
    // entry alone and not for a missing file.
    auto with_extra = [](test::TarEntry entry) {
        auto entries = test::layout_entries();
        entries.push_back(std::move(entry));
        return entries;
    };
    struct Case {
        char const* name;
        std::vector<test::TarEntry> entries;
        std::string step;
        std::string code;
    };
    // Two cases fail after the per-entry checks, as their steps show: a directory in the marker's
    // place is reported under ready_marker, and an archive without entries fails for want of the
    // node executable.
    std::vector<Case> const cases = {
        {"parent", with_extra({.path = "../escape", .data = "x"}), "safe_extraction", "archive_path_traversal"},
        {"absolute", with_extra({.path = "/escape", .data = "x"}), "safe_extraction", "archive_path_traversal"},
        {"backslash parent", with_extra({.path = "..\\escape", .data = "x"}), "safe_extraction",
         "archive_path_traversal"},
        {"symlink", with_extra({.path = "link", .kind = test::TarKind::Symlink, .link = "/"}), "safe_extraction",
         "archive_entry_type_unsafe"},
        {"hardlink", with_extra({.path = "hard", .kind = test::TarKind::Hardlink, .link = "LICENSE"}),
         "safe_extraction", "archive_entry_type_unsafe"},
        {"fifo", with_extra({.path = "fifo", .kind = test::TarKind::Fifo}), "safe_extraction",
         "archive_entry_type_unsafe"},
        {"device", with_extra({.path = "dev", .kind = test::TarKind::CharDevice}), "safe_extraction",
         "archive_entry_type_unsafe"},
        {"case duplicate", with_extra({.path = "license", .data = "x"}), "safe_extraction", "archive_duplicate_path"},
        {"separator duplicate", with_extra({.path = "bin\\node", .data = "x"}), "safe_extraction",
         "archive_duplicate_path"},
        {"file under a file", with_extra({.path = "LICENSE/x", .data = "x"}), "safe_extraction",
         "archive_directory_create_failed"},
        {"marker directory", with_extra({.path = ".tarvex-ready.json/", .kind = test::TarKind::Directory}),
         "ready_marker", "ready_marker_type_invalid"},
        {"empty archive", {}, "node_executable", "node_executable_missing"},
    };
    for (auto const& c : cases) {
        // Clears what an earlier case may have left, so the count below speaks for the present
        // case.
        fs::remove_all(dir_ / "data");
        auto const result = prepare(c.entries);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().step, c.step) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name << ": " << result.error().message;
        EXPECT_EQ(installation_count(), 0U) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "escape")) << c.name;
        EXPECT_FALSE(fs::exists(dir_ / "data" / "escape")) << c.name;
    }
}

// The archive table of every installer, as the Node runtime's extraction reads it: its keys
// ignore letter case, as on the platform its archives are made for.
TEST_F(NodeArchive, OddArchivesAsTheRuntimesTableSays) {
    std::vector<std::pair<std::string, std::string>> base;
    // The base list holds just path and content, so a package folder cannot be given as such. Its
    // path ends in "/", and adding package.json makes a file such as
    // node_modules/react/package.json that brings the folder into being.
    for (auto const& entry : test::layout_entries())
        if (entry.kind == test::TarKind::File)
            base.emplace_back(entry.path, entry.data);
        else
            base.emplace_back(entry.path + "package.json", "{}");
    std::string const type = "archive_entry_type_unsafe";
    std::string const repeated = "archive_duplicate_path";
    std::string const name = "archive_path_invalid";
    // A value is the error code expected from extraction; nullopt means that the archive must be
    // accepted and its files found on disk.
    std::map<std::string, std::optional<std::string>> const refusal = {
        {"contiguous", type}, {"dump-directory", type}, {"old-gnu-names", type}, {"unknown-flag", type},
        {"global-header", type}, {"global-header-at-end", type}, {"top-global-header", type},
        {"pax-utf8-name", std::nullopt}, {"gnu-utf8-name", std::nullopt}, {"gnu-raw-name", name},
        {"pax-raw-name", name}, {"letter-case", repeated}, {"repeated-path", repeated}, {"directories", std::nullopt},
        {"symlink", type}, {"hardlink", type}, {"fifo", type}, {"gnu-tar-sparse", type},
        {"gnu-tar-long-name", std::nullopt}, {"gnu-tar-pax-name", std::nullopt},
        {"pax-unicode-forms", std::nullopt}, {"gnu-tar-long-link", type}, {"gnu-tar-volume", type},
        {"plain-tar", "archive_entry_invalid"}, {"gzip-trailing-garbage", "archive_entry_invalid"},
    };
    for (auto const& row : tarvex::test::odd_archive_rows()) {
        // Stops with a readable message when the shared table gains a row that has no outcome
        // here; the at() further down would throw instead.
        ASSERT_TRUE(refusal.contains(row.name)) << row.name << ": every row has its outcome here";
        fs::remove_all(dir_ / "data");
        auto const archive = test::as_string(tarvex::test::make_odd_archive(row.name, "", base));
        test::write_text(resources() / "linux-x64" / "runtime.tar.gz", archive);
        // Size and digest are taken from the odd bytes themselves, so verification passes even for
        // a plain tar and the outcome is left to extraction.
        test::write_text(resources() / "linux-x64" / "platform-node-runtime.json", test::manifest_json(archive).dump(2));
        auto verified = verify_node_runtime_archive(resources(), "linux-x64");
        ASSERT_TRUE(verified) << row.name << ": " << verified.error().message;
        auto const installation = extract_node_runtime_archive(runtime_root(), std::move(*verified));
        // The condition asks whether the optional holds a code, not whether the code is empty.
        if (auto const& code = refusal.at(row.name)) {
            EXPECT_FALSE(installation) << row.name << " (" << row.holds << ")";
            if (!installation) {
                EXPECT_EQ(installation.error().code, *code) << row.name << ": " << installation.error().message;
            }
            EXPECT_EQ(installation_count(), 0U) << row.name;
            continue;
        }
        EXPECT_TRUE(installation) << row.name << " (" << row.holds << "): " << installation.error().message;
        // The expectation above does not end the test, so a failed row is skipped here before its
        // directory is used, and the other rows still run.
        if (!installation)
            continue;
        auto const files = tarvex::test::regular_files_below(installation->directory);
        for (auto const& [path, data] : row.files) {
            // Asks for the listed files and their content; other files, such as those of the base
            // layout, do not matter. contains() comes first because at() throws for an absent
            // path.
            EXPECT_TRUE(files.contains(path) && files.at(path) == data) << row.name << ": " << path;
        }
        // Folders without files need their own check, as a listing of regular files cannot show
        // them.
        for (auto const& folder : row.empty_folders)
            EXPECT_TRUE(fs::is_directory(installation->directory / folder)) << row.name << ": " << folder;
    }
}

TEST_F(NodeArchive, NotGzipAndTooLargeAreRefusedBeforeWriting) {
    struct Case {
        std::string bytes;
        std::string code;
    };
    // The second archive declares 2147483649 bytes, one more than 2 GiB, but is cut short, so the
    // test need not carry that much data. The 64-bit operand keeps the shift by 31 from
    // overflowing an int.
    Case const cases[] = {
        {"not a gzip stream at all", "archive_entry_invalid"},
        {test::as_string(tarvex::test::make_truncated_tar_gz("big", (std::uint64_t{1} << 31) + 1)),
         "archive_extracted_size_exceeded"},
    };
    for (auto const& c : cases) {
        fs::remove_all(dir_ / "data");
        auto manifest = test::manifest_json(c.bytes);
        test::write_text(resources() / "linux-x64" / "runtime.tar.gz", c.bytes);
        test::write_text(resources() / "linux-x64" / "platform-node-runtime.json", manifest.dump());
        auto verified = verify_node_runtime_archive(resources(), "linux-x64");
        ASSERT_TRUE(verified);
        auto const result = extract_node_runtime_archive(runtime_root(), std::move(*verified));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(installation_count(), 0U);
    }
}

// Walks through the places an installation can come from, in sequence: fresh extraction beside an
// unusable directory, reuse through the pointer, and reuse by directory name once the pointer is
// gone. Each stage relies on the disk state left by the one before.
TEST_F(NodeArchive, ShippedMarkerIsDeletedAndOriginsFollowTheDisk) {
    auto entries = test::layout_entries();
    // As a regular file the marker is dropped and extraction goes on, unlike the directory of the
    // same name in the refusal table.
    entries.push_back({.path = ".tarvex-ready.json", .data = "{\"forged\": true}"});
    test::install_resources(resources(), entries);
    // Extraction takes the verified archive by move, so each attempt needs a new one.
    auto verify = [&] {
        auto verified = verify_node_runtime_archive(resources(), "linux-x64");
        EXPECT_TRUE(verified);
        return std::move(*verified);
    };
    // An invalid entry at the installation path is left alone; a repair directory is used.
    auto const name = installation_dir_name(verify().manifest, "22.0.0");
    auto const installations = runtime_root() / "installations";
    fs::create_directories(installations / name);
    // One stray file makes the directory exist without being a valid installation. It must
    // survive, as the check for "half" below shows.
    test::write_text(installations / name / "half", "x");

    auto first = extract_node_runtime_archive(runtime_root(), verify());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->origin, NodeInstallationOrigin::Extracted);
    // The suffix has the form of a version 4 UUID, so a repair directory does not collide with the
    // occupied name.
    EXPECT_TRUE(std::regex_match(first->directory.filename().string(),
                                 std::regex(name + "-repair-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_FALSE(fs::exists(first->directory / ".tarvex-ready.json")) << "the shipped marker is never trusted";
    EXPECT_TRUE(fs::exists(installations / name / "half"));

    // Activated, it is found through the pointer next time; with the pointer gone, as Existing.
    ASSERT_TRUE(write_node_runtime_pointer(runtime_root(), *first));
    // The activation just before wrote the marker as well as the pointer; both are needed for this
    // call to return the first directory instead of unpacking again.
    auto again = extract_node_runtime_archive(runtime_root(), verify());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->origin, NodeInstallationOrigin::CurrentPointer);
    EXPECT_EQ(again->directory, first->directory);

    fs::remove_all(installations / name);
    // The plain name must be free before the rename. The marker moves along with the directory, so
    // it remains valid there, and removing the pointer next leaves the name as the way to find it.
    fs::rename(first->directory, installations / name);
    fs::remove(runtime_root() / "current.json");
    auto existing = extract_node_runtime_archive(runtime_root(), verify());
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->origin, NodeInstallationOrigin::Existing);
    EXPECT_EQ(existing->directory, installations / name);
    // One directory in total: neither of the two reuses unpacked another copy.
    EXPECT_EQ(installation_count(), 1U);
}

} // namespace
} // namespace tarvex::platform_node_runtime
