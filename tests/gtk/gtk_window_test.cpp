// The real window under a private Xvfb server: the entry page loads through the program's own
// scheme, its module script reaches a command through the page bridge, answers and events come
// back to the page, and closing the window ends the loop. Plus the bridge's pure parts.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "app/context/assets.hpp"
#include "dispatch/dispatcher.hpp"
#include "core/runtime.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/gtk_app.hpp"
#include "platform/opener.hpp"
#include "platform/shell/access_authority.hpp"
#include "platform/shell/shell.hpp"
#include "support/file_mode.hpp"
#include "support/time_net.hpp"
#include "support/xvfb.hpp"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Starts Xvfb on a display it picks itself (-displayfd) for the whole test program. A missing
// or failing Xvfb fails the tests: they must not pass by skipping the window.
class XvfbEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        auto display = xvfb_.start();
        ASSERT_TRUE(display) << "Xvfb did not start (is the xvfb package installed?)";

        auto const home = std::filesystem::temp_directory_path() / ("tarvex-gtk-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        home_ = home;
        ::setenv("DISPLAY", display->c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        // A runtime folder of its own beside the display: a keyring daemon or bus that an earlier
        // run left in a shared one would take this run's calls.
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    }

    void TearDown() override
    {
        xvfb_.stop();
        std::error_code ignored;
        if (!home_.empty())
            std::filesystem::remove_all(home_, ignored);
    }

private:
    testing::PrivateXvfb xvfb_;
    std::filesystem::path home_;
};

auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

dispatch::Outcome show_main_window(dispatch::CommandContext& context)
{
    auto* window = context.app().windows().find("main");
    if (!window)
        return std::unexpected(dispatch::CommandError::text("no window main"));
    if (!window->show() || !window->set_focus())
        return std::unexpected(dispatch::CommandError::text("showing failed"));
    return nullptr;
}

boost::asio::awaitable<dispatch::Outcome> test_echo(dispatch::CommandContext& context)
{
    auto text = context.arg<std::string>("text");
    if (!text)
        co_return std::unexpected(text.error());
    co_return nlohmann::json{{"echo", *text}};
}

boost::asio::awaitable<dispatch::Outcome> test_fail(dispatch::CommandContext&)
{
    co_return std::unexpected(new_client_fault(DesktopErrorCode::Core9001));
}

// Emits from a runtime thread: the window must carry the event over to the GTK thread.
boost::asio::awaitable<dispatch::Outcome> test_emit(dispatch::CommandContext& context)
{
    context.app().emit("test:event", {{"n", 7}, {"text", "事件"}});
    co_return nullptr;
}

// State that set-up builds and a command needs.
struct SetupMark {
    int value = 0;
};

dispatch::Outcome test_setup_mark(dispatch::CommandContext& context)
{
    auto mark = context.app().state().get<SetupMark>();
    return mark ? nlohmann::json(mark->value) : nlohmann::json("no set-up state");
}

constexpr dispatch::CommandEntry test_commands[] = {
    {"show_main_window", dispatch::ImmediateHandler{&show_main_window}},
    {"test_setup_mark", dispatch::ImmediateHandler{&test_setup_mark}},
    {"test_echo", dispatch::TaskHandler{&test_echo}},
    {"test_fail", dispatch::TaskHandler{&test_fail}},
    {"test_emit", dispatch::TaskHandler{&test_emit}},
};

constexpr std::string_view test_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'";

// Polls until the condition holds or the deadline, stretched by the time scale, passes.
bool eventually(std::function<bool()> const& condition, std::chrono::seconds deadline = 30s)
{
    auto const until = std::chrono::steady_clock::now() + tarvex::test::time_net(deadline);
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

using WindowWork = std::function<void(gtk::GtkWindowHost&, shell::AppHandle&)>;

// Runs the real loop with the real shell and dispatcher; the driver runs on its own thread once
// the loop is ready and must end the loop (closing the window or calling exit). A set-up, when
// given, runs on a thread of its own beside the driver, as the program's runs on its runtime,
// and set-up ends when it returns.
Result<int> run_window(std::shared_ptr<shell::AssetProvider const> assets, WindowWork driver, WindowWork setup = {})
{
    Runtime runtime(2, 1);
    gtk::WindowHostConfig config;
    config.assets = std::move(assets);
    config.content_security_policy = std::string(test_policy);

    std::shared_ptr<shell::AppHandle> app;
    std::shared_ptr<gtk::GtkWindowHost> host;
    std::thread driving;
    std::thread setting_up;

    gtk::GtkAppParts parts;
    parts.services.runtime = &runtime;
    parts.services.opener = std::make_shared<platform::RecordingOpener>();
    parts.build_shell = [&](shell::AppServices const& services) -> Result<std::shared_ptr<shell::Shell>> {
        app = std::make_shared<shell::AppHandle>(services);
        host = std::dynamic_pointer_cast<gtk::GtkWindowHost>(services.windows);
        auto authority = std::make_shared<shell::AccessAuthority const>(nullptr, shell::AccessGrant{});
        auto shell = std::make_shared<shell::Shell>(authority, app);
        auto dispatcher = std::make_shared<dispatch::Dispatcher>(dispatch::CommandTable::build(test_commands).value(), app);
        shell->set_command_handler([dispatcher](shell::Call& call) { return dispatcher->dispatch(call); });
        return shell;
    };
    parts.on_ready = [&](shell::Shell&, gtk::GtkAppParts::SetupDone done) {
        driving = std::thread([&] {
            driver(*host, *app);
            // Whatever the driver did, the loop must end; a second exit is ignored.
            app->exit(3);
        });
        if (!setup) {
            done({});
            return;
        }
        setting_up = std::thread([&, done = std::move(done)] {
            setup(*host, *app);
            done({});
        });
    };
    auto result = gtk::run_gtk_app(std::move(config), std::move(parts));
    if (driving.joinable())
        driving.join();
    if (setting_up.joinable())
        setting_up.join();
    runtime.shutdown();
    return result;
}

std::string title_of(gtk::GtkWindowHost& host) { return host.page_title("main").value_or(""); }

TEST(GtkWindow, EntryPageShowsTheWindowAndCallsAndEventsRoundTrip)
{
    nlohmann::json report;
    bool shown = false;
    bool closed_by_window = false;
    auto result = run_window(app::make_embedded_asset_provider(), [&](gtk::GtkWindowHost& host, shell::AppHandle&) {
        auto* window = host.find("main");
        ASSERT_NE(window, nullptr);
        auto const created = window->state();
        EXPECT_FALSE(created.visible) << "the main window starts hidden";
        EXPECT_EQ(created.title, "Tarvex");

        // The entry page's module script reports its first render through the bridge.
        shown = eventually([&] { return window->state().visible; });
        ASSERT_TRUE(shown) << "show_main_window never arrived; page title: " << title_of(host);
        EXPECT_THAT(title_of(host), ::testing::StartsWith("Tarvex · "));

        host.run_script("main", R"JS((async () => {
  const bridge = window.__TARVEX__;
  const result = {};
  result.echo = await bridge.invoke("test_echo", { text: "你好 \u2028 \"quoted\"" });
  try { await bridge.invoke("no_such_command", {}); } catch (error) { result.missing = error; }
  try { await bridge.invoke("test_fail", {}); } catch (error) { result.failed = error; }
  try { await bridge.invoke("test_echo", {}); } catch (error) { result.badArgs = error; }
  // Half of a surrogate pair: JSON.stringify writes a lone "\\ud83c" escape.
  result.cut = await bridge.invoke("test_echo", { text: "x" + "\u{1F389}".slice(0, 1) });
  const event = new Promise((resolve) => {
    const stop = bridge.listen("test:event", (message) => { stop(); resolve(message); });
  });
  await bridge.invoke("test_emit", {});
  result.event = await event;
  document.title = "done:" + JSON.stringify(result);
})().catch((error) => { document.title = "error:" + String(error); });)JS");

        ASSERT_TRUE(eventually([&] {
            auto title = title_of(host);
            return title.starts_with("done:") || title.starts_with("error:");
        })) << title_of(host);
        auto const title = title_of(host);
        ASSERT_TRUE(title.starts_with("done:")) << title;
        report = nlohmann::json::parse(title.substr(5), nullptr, false);

        ASSERT_TRUE(window->close().has_value());
        closed_by_window = eventually([&] { return host.find("main") == nullptr; }, 10s);
    });

    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(closed_by_window);
    EXPECT_EQ(*result, 0) << "closing the main window ends the program with 0";

    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_EQ(report["echo"], (nlohmann::json{{"echo", "你好 \u2028 \"quoted\""}}));
    EXPECT_EQ(report["missing"], "Command no_such_command not found");
    // A failure record reaches the page's catch as an object, not as text.
    ASSERT_TRUE(report["failed"].is_object()) << report["failed"].dump();
    EXPECT_EQ(report["failed"]["code"], "TVX-CORE-9001");
    EXPECT_THAT(report["badArgs"].get<std::string>(), ::testing::HasSubstr("invalid args `text` for command `test_echo`"));
    EXPECT_EQ(report["event"], (nlohmann::json{{"event", "test:event"}, {"payload", {{"n", 7}, {"text", "事件"}}}}));
    EXPECT_EQ(report["cut"], (nlohmann::json{{"echo", "x\uFFFD"}}));
}

// The boot screen's Chinese labels use the font embedded with the program, whatever fonts the
// machine has: when the page shows its window, the face has loaded and renders the labels.
TEST(GtkWindow, FirstScreenHasItsEmbeddedChineseFontLoaded)
{
    nlohmann::json report;
    auto result = run_window(app::make_embedded_asset_provider(), [&](gtk::GtkWindowHost& host, shell::AppHandle& app) {
        auto* window = host.find("main");
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(eventually([&] { return window->state().visible; })) << title_of(host);
        // Read at once, without waiting for anything: this is the first screen as shown.
        host.run_script("main", R"JS((() => {
  const faces = [...document.fonts].filter((face) => face.family.replace(/["']/g, "") === "Noto Sans SC");
  const label = document.querySelector("#boot-fallback-card h1");
  document.title = "fonts:" + JSON.stringify({
    faces: faces.map((face) => face.status),
    check: document.fonts.check('16px "Noto Sans SC"', label.textContent),
    label: label.textContent,
  });
})();)JS");
        ASSERT_TRUE(eventually([&] { return title_of(host).starts_with("fonts:"); })) << title_of(host);
        report = nlohmann::json::parse(title_of(host).substr(6), nullptr, false);
        app.exit(0);
    });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_EQ(report["label"], "登录");
    EXPECT_EQ(report["faces"], nlohmann::json::array({"loaded"}));
    EXPECT_EQ(report["check"], true);
}

// Pages of the test's own, by key.
class TestPages final : public shell::AssetProvider {
public:
    explicit TestPages(std::map<std::string, std::string, std::less<>> pages) : pages_(std::move(pages)) {}

    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override
    {
        auto found = pages_.find(key);
        if (found == pages_.end())
            return std::nullopt;
        return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
    }
    std::vector<shell::HashSource> hash_sources(std::string_view) const override { return {}; }
    void iterate(std::function<void(std::string_view, std::span<std::uint8_t const>)> const&) const override {}

private:
    std::map<std::string, std::string, std::less<>> pages_;
};

// The served policy is enforced by the web view, and a page under another scheme gets no bridge.
std::shared_ptr<shell::AssetProvider const> policy_pages()
{
    return std::make_shared<TestPages>(std::map<std::string, std::string, std::less<>>{
        {"/index.html", "<!doctype html><html><head><title>start</title>"
                        "<script nonce=\"__TARVEX_SCRIPT_NONCE__\">window.nonced = true;</script>"
                        "<script>window.unlisted = true;</script>"
                        "<script type=\"module\" src=\"/assets/check.js\"></script></head><body></body></html>"},
        {"/assets/check.js", "document.title = 'nonced=' + (window.nonced === true)"
                             " + ' unlisted=' + (window.unlisted === true)"
                             " + ' bridge=' + (typeof window.__TARVEX__);"},
    });
}

// A page whose script calls a command as soon as it runs.
std::shared_ptr<shell::AssetProvider const> early_call_page()
{
    return std::make_shared<TestPages>(std::map<std::string, std::string, std::less<>>{
        {"/index.html", "<!doctype html><html><head><title>start</title>"
                        "<script type=\"module\" src=\"/assets/early.js\"></script></head><body></body></html>"},
        {"/assets/early.js", "document.title = 'calling';"
                             "window.__TARVEX__.invoke('test_setup_mark', {}).then("
                             "  (value) => { document.title = 'answered:' + JSON.stringify(value); },"
                             "  (error) => { document.title = 'failed:' + JSON.stringify(error); });"},
    });
}

// The page loads while set-up runs: a call it makes meanwhile is answered once set-up has ended,
// with the state set-up built, never before.
TEST(GtkWindow, CallsMadeDuringSetUpAreAnsweredAfterIt)
{
    bool page_ran_during_setup = false;
    std::string title_at_setup_end;
    std::string answer;
    auto result = run_window(
        early_call_page(),
        [&](gtk::GtkWindowHost& host, shell::AppHandle& app) {
            eventually([&] {
                auto title = title_of(host);
                return title.starts_with("answered:") || title.starts_with("failed:");
            });
            answer = title_of(host);
            app.exit(0);
        },
        [&](gtk::GtkWindowHost& host, shell::AppHandle& app) {
            page_ran_during_setup = eventually([&] {
                auto title = title_of(host);
                return title == "calling" || title.starts_with("answered:") || title.starts_with("failed:");
            });
            // Long enough for an answer that did not wait to have reached the page.
            std::this_thread::sleep_for(500ms);
            title_at_setup_end = title_of(host);
            ASSERT_TRUE(app.state().manage(std::make_shared<SetupMark>(SetupMark{42})));
        });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(page_ran_during_setup) << "the page did not load while set-up ran";
    EXPECT_EQ(title_at_setup_end, "calling") << "a call was answered before set-up ended";
    EXPECT_EQ(answer, "answered:42");
}

// A session logout or a service manager ends the program with these signals: the loop ends as
// when the window closes (code 0), so the program's exit handling runs after it.
TEST(GtkWindow, EndingSignalsEndTheLoopAsClosingTheWindowDoes)
{
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signal_number));
        auto result = run_window(app::make_embedded_asset_provider(), [signal_number](gtk::GtkWindowHost&,
                                                                                       shell::AppHandle&) {
            ::kill(::getpid(), signal_number);
            // The driver's own exit comes later and is ignored once the signal ended the loop; a
            // loaded machine may take seconds to run the loop's signal source.
            std::this_thread::sleep_for(5000ms);
        });
        ASSERT_TRUE(result) << format_app_error(result.error());
        EXPECT_EQ(*result, 0);
    }
}

// The main window is created hidden: its first screen is pending until it is shown.
TEST(GtkWindow, TheFirstScreenIsPendingUntilTheMainWindowIsShown)
{
    bool pending_while_hidden = false;
    bool pending_once_shown = true;
    auto result = run_window(policy_pages(), [&](gtk::GtkWindowHost& host, shell::AppHandle& app) {
        auto* window = host.find("main");
        ASSERT_NE(window, nullptr);
        pending_while_hidden = host.first_screen_pending();
        ASSERT_TRUE(window->show().has_value());
        eventually([&] { return !host.first_screen_pending(); }, 10s);
        pending_once_shown = host.first_screen_pending();
        app.exit(0);
    });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(pending_while_hidden);
    EXPECT_FALSE(pending_once_shown);
}

TEST(GtkWindow, ServedPolicyAdmitsNoncedScriptsOnly)
{
    std::string title;
    auto result = run_window(policy_pages(), [&](gtk::GtkWindowHost& host, shell::AppHandle& app) {
        eventually([&] { return title_of(host).starts_with("nonced="); });
        title = title_of(host);
        app.exit(0);
    });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(title, "nonced=true unlisted=false bridge=object");
}

// The web view's storage and caches are the user's alone: WebKit's folders in the XDG data and
// cache homes are made 0700 before the view starts, whatever the umask.
TEST(GtkWindow, WebDataFoldersArePrivateWhateverTheUmask)
{
    std::vector<std::filesystem::path> const homes = {std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CACHE_HOME")};
    for (auto const& home : homes)
        std::filesystem::remove_all(home);
    mode_t const saved = ::umask(0);
    auto result = run_window(policy_pages(), [&](gtk::GtkWindowHost& host, shell::AppHandle& app) {
        eventually([&] { return title_of(host).starts_with("nonced="); });
        app.exit(0);
    });
    ::umask(saved);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // WebKit names its folders after the program (GTK's program name: the executable's).
    for (auto const& home : homes) {
        auto const folder = home / program_invocation_short_name;
        EXPECT_EQ(testing::mode_of(folder), 0700u) << folder;
        EXPECT_FALSE(std::filesystem::is_empty(folder)) << folder << " is the web view's own";
    }
}

TEST(PageBridge, MessagesAreReadStrictly)
{
    auto call = gtk::parse_bridge_message(R"({"token":"t1","id":4,"cmd":"get_settings","args":{"a":1}})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->token, "t1");
    EXPECT_EQ(call->id, 4u);
    EXPECT_EQ(call->cmd, "get_settings");
    EXPECT_EQ(std::get<nlohmann::json>(call->args), (nlohmann::json{{"a", 1}}));

    auto bytes = gtk::parse_bridge_message(R"({"token":"t","id":1,"cmd":"upload","bytes":"AAEC/w=="})");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::get<shell::RawBytes>(bytes->args), (shell::RawBytes{0, 1, 2, 255}));

    for (auto text : {R"(not json)", R"([1])", R"({"id":1,"cmd":"x"})", R"({"token":"t","id":-1,"cmd":"x"})",
                      R"({"token":"t","id":1.5,"cmd":"x"})", R"({"token":"t","id":1,"cmd":7})",
                      R"({"token":"t","id":1,"cmd":"x","bytes":"***"})"})
        EXPECT_FALSE(gtk::parse_bridge_message(text).has_value()) << text;
}

TEST(PageBridge, EveryMessageWithACallIdCanBeAnswered)
{
    auto cut = gtk::parse_bridge_message(R"({"token":"t","id":2,"cmd":"x","args":{"text":"a\ud83c","k\udf89":1}})");
    ASSERT_TRUE(cut.has_value()) << cut.error().message();
    EXPECT_EQ(std::get<nlohmann::json>(cut->args), (nlohmann::json{{"text", "a\uFFFD"}, {"k\uFFFD", 1}}));

    struct Case {
        std::string text;
        bool answerable;
    };
    std::vector<Case> const cases{
        {R"({"token":"t","id":3,"cmd":7})", true},
        {R"({"token":"t","id":3,"cmd":"x","bytes":"***"})", true},
        {R"({"token":"t","id":3,"cmd":"x","bytes":5})", true},
        {R"({"token":"t","id":-3,"cmd":"x"})", false},
        {R"({"id":3,"cmd":"x"})", false},
        // Nesting is refused while parsing, not a crash, and the call it carries is answered all
        // the same, its address found leniently, before or after what cannot be read.
        {R"({"token":"t","cmd":"x","args":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"id":3})",
         true},
        {R"({"token":"t","id":-3,"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
        {R"({"id":3,"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}", false},
    };
    for (auto const& c : cases) {
        auto read = gtk::read_bridge_message(c.text);
        EXPECT_FALSE(read.message.has_value()) << c.text.substr(0, 60);
        ASSERT_EQ(read.reply_to.has_value(), c.answerable) << c.text.substr(0, 60);
        if (c.answerable) {
            EXPECT_EQ(read.reply_to->token, "t");
            EXPECT_EQ(read.reply_to->id, 3u);
        }
    }
    auto deep = gtk::read_bridge_message(cases[5].text);
    EXPECT_EQ(deep.message.error().message(), "bridge message is not JSON: arrays and objects nested deeper than 128 levels");
    EXPECT_EQ(gtk::read_bridge_message("[1]").message.error().message(), "bridge message is not a JSON object");
}

TEST(PageBridge, OnlyTheProgramsOwnSchemeIsLocal)
{
    EXPECT_EQ(gtk::page_origin("tarvex://localhost/index.html"), shell::CallOrigin::Local);
    EXPECT_EQ(gtk::page_origin("TARVEX://localhost/"), shell::CallOrigin::Local);
    for (auto uri : {"http://127.0.0.1:1420/", "https://example.com/tarvex://x", "tarvexx://localhost/", "about:blank", ""})
        EXPECT_EQ(gtk::page_origin(uri), shell::CallOrigin::Remote) << uri;
}

TEST(PageBridge, AnswersReachThePageAsDataNotCode)
{
    auto const answer = shell::CallAnswer::failure_text("\"); alert(1); (\"\u2028</script>");
    auto const script = gtk::answer_script("tok", 9, answer);
    // Only ASCII, and the answer is one string literal that parses back to the answer's text.
    EXPECT_TRUE(std::ranges::all_of(script, [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    std::string_view const head = "window.__TARVEX__ && window.__TARVEX__._answer(\"tok\", 9, false, ";
    ASSERT_TRUE(script.starts_with(head)) << script;
    ASSERT_TRUE(script.ends_with(");")) << script;
    auto const literal = script.substr(head.size(), script.size() - head.size() - 2);
    auto const parsed = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << literal;
    EXPECT_EQ(parsed.get<std::string>(), answer.body);
}

} // namespace
} // namespace tarvex
