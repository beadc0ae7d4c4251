// The shell's plugin commands, called through the real router and the program's real access
// grant: a fake window host, the recording opener and headless dialogs stand in for the
// desktop, and a small HTTP server on 127.0.0.1 plays the update host.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/context/app_config.hpp"
#include "app/context/permissions.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"
#include "platform/shell/access_authority.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/permission_catalogue.hpp"
#include "platform/shell/plugins/plugins.hpp"
#include "platform/shell/plugins/updater.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window.hpp"
#include "support/time_net.hpp"

namespace tarvex::shell {
namespace {

namespace fs = std::filesystem;
namespace updater = plugins::updater;
using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- The desktop stand-ins ----

class FakeWindow final : public Window {
public:
    FakeWindow(std::string label, WindowState state) : label_(std::move(label)), state_(std::move(state)) {}

    std::string const& label() const override { return label_; }
    // Returns a copy taken under the lock, so the caller gets a snapshot that later operations do
    // not alter. The lock is there because the shell may change the window while the test reads
    // it.
    WindowState state() const override
    {
        std::lock_guard lock(mutex_);
        return state_;
    }
    Result<void> show() override { return record("show", [](WindowState& s) { s.visible = true; }); }
    Result<void> hide() override { return record("hide", [](WindowState& s) { s.visible = false; }); }
    Result<void> set_focus() override { return record("set_focus", [](WindowState& s) { s.focused = true; }); }
    // Closing only clears the visible flag. The object stays alive and the host still finds it, so
    // a test can close the main window and go on calling commands on it.
    Result<void> close() override { return record("close", [](WindowState& s) { s.visible = false; }); }
    Result<void> minimize() override { return record("minimize", [](WindowState& s) { s.minimized = true; }); }
    Result<void> maximize() override { return record("maximize", [](WindowState& s) { s.maximized = true; }); }
    Result<void> unmaximize() override { return record("unmaximize", [](WindowState& s) { s.maximized = false; }); }
    Result<void> toggle_maximize() override
    {
        return record("toggle_maximize", [](WindowState& s) { s.maximized = !s.maximized; });
    }
    Result<void> set_decorations(bool decorated) override
    {
        return record("set_decorations", [decorated](WindowState& s) { s.decorated = decorated; });
    }
    Result<void> start_dragging() override { return record("start_dragging", [](WindowState&) {}); }
    Result<void> start_resize_dragging(std::string_view direction) override
    {
        // The direction becomes part of the recorded name, for example
        // "start_resize_dragging:SouthEast", so a test can check the argument as well as the call.
        return record("start_resize_dragging:" + std::string(direction), [](WindowState&) {});
    }
    // Events go into their own list and leave operations() unchanged. A test can therefore count
    // window operations without emitted events getting in the way.
    void emit(std::string_view event, json const& payload) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }

    std::vector<std::string> operations() const
    {
        std::lock_guard lock(mutex_);
        return operations_;
    }
    std::vector<std::pair<std::string, json>> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Replaces the whole state without recording an operation, so a test can prepare a window and
    // still compare the operation count with an earlier one.
    void set_state(WindowState state)
    {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }

private:
    template <class F>
    Result<void> record(std::string operation, F change)
    {
        // One lock covers both the log entry and the state change, so no reader sees one without
        // the other. The callback runs with the mutex held and must not call a member that locks
        // it again, because std::mutex is not recursive. The result is success whatever the
        // operation.
        std::lock_guard lock(mutex_);
        operations_.push_back(std::move(operation));
        change(state_);
        return {};
    }

    std::string label_;
    mutable std::mutex mutex_;
    WindowState state_;
    std::vector<std::string> operations_;
    std::vector<std::pair<std::string, json>> events_;
};

WindowState main_state()
{
    // Fields not set here keep the defaults of WindowState, and the query test relies on some of
    // them, such as resizable and closable. Inner and outer geometry differ on purpose: the inner
    // area starts at y 40 and is 760 high, the outer one starts at 0 and is 800 high, so a command
    // that mixed them up would give a wrong answer.
    WindowState state;
    state.title = "Tarvex";
    state.visible = true;
    state.focused = true;
    state.maximized = true;
    state.inner_position = {10, 40};
    state.outer_position = {0, 0};
    state.inner_size = {1280, 760};
    state.outer_size = {1280, 800};
    state.scale_factor = 2.0;
    state.theme = Theme::Dark;
    return state;
}

// Two monitors side by side; "main" sits on the left one, "aside" on the right one.
class FakeWindowHost final : public WindowHost {
public:
    FakeWindowHost()
    {
        auto aside = main_state();
        aside.title = "Aside";
        aside.maximized = false;
        // Puts the centre at x 2000 + 400 / 2 = 2200 and y 100 + 300 / 2 = 250. That is inside the
        // right monitor, which spans x from 1920 up to 4480, and outside the left one.
        aside.outer_position = {2000, 100};
        aside.outer_size = {400, 300};
        aside.theme = Theme::Light;
        main_ = std::make_unique<FakeWindow>("main", main_state());
        aside_ = std::make_unique<FakeWindow>("aside", aside);
    }

    // The pointers are borrowed: the host owns both windows and never replaces them, so they hold
    // for the host's lifetime. An unknown label gives null, which the commands are expected to
    // turn into "window `ghost` not found".
    Window* find(std::string_view label) override
    {
        if (label == "main")
            return main_.get();
        if (label == "aside")
            return aside_.get();
        return nullptr;
    }
    std::vector<Window*> windows() override { return {main_.get(), aside_.get()}; }
    std::vector<Monitor> monitors() override { return {left_, right_}; }
    std::optional<Monitor> primary_monitor() override { return left_; }
    PhysicalPosition cursor_position() override { return {321, 123}; }

    FakeWindow& main() { return *main_; }
    FakeWindow& aside() { return *aside_; }

private:
    std::unique_ptr<FakeWindow> main_;
    std::unique_ptr<FakeWindow> aside_;
    Monitor left_{"DP-1", {0, 0}, {1920, 1080}, 1.0};
    // Begins exactly where the left monitor ends, so x 1920 is a boundary case that belongs to
    // this one. Its scale factor differs from the left monitor's to keep the two distinguishable.
    Monitor right_{"HDMI-1", {1920, 0}, {2560, 1440}, 2.0};
};

struct Answer {
    // Starts as false so that the empty answer returned after a timeout counts as a failed call
    // with a null body.
    bool ok = false;
    json body;
};

std::string temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "tarvex-plugins-XXXXXX").string();
    // mkdtemp replaces the trailing X characters inside the buffer it is given, so afterwards the
    // string itself holds the path of the new folder. The folder is not removed automatically;
    // each user of this helper deletes it.
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

// The shell with every plugin command, admitted by the program's real grant.
class PluginShell {
public:
    explicit PluginShell(PluginSettings settings = default_settings())
        : runtime_(std::make_unique<Runtime>(1, 2)),
          host_(std::make_shared<FakeWindowHost>()),
          opener_(std::make_shared<platform::RecordingOpener>()),
          dialogs_(std::make_shared<platform::HeadlessDialogs>())
    {
        AppServices services;
        // The shell gets a plain pointer here, while PluginShell keeps the ownership. runtime_ is
        // the first member declared and so the last one destroyed, which keeps the pointer valid
        // for the app handle and the shell.
        services.runtime = runtime_.get();
        // The fakes are shared, not handed over, so the accessors below show a test the very
        // objects the commands act on.
        services.windows = host_;
        services.opener = opener_;
        services.dialogs = dialogs_;
        // Counts the request instead of restarting the test process. The lambda keeps a pointer to
        // this object, so it must not be called once the object is gone.
        services.restart = [this] { ++restarts_; };
        app_ = std::make_shared<AppHandle>(std::move(services));

        // The grant is built from this same catalogue and the authority holds both, so every
        // granted key is checked against the catalogue it came from.
        auto catalogue = std::make_shared<PermissionCatalogue const>(app::make_permission_catalogue());
        auto grant = app::make_access_grant(*catalogue);
        EXPECT_TRUE(grant.has_value());
        auto authority = std::make_shared<AccessAuthority const>(catalogue, std::move(*grant));
        shell_ = std::make_unique<Shell>(authority, app_);
        register_plugin_commands(*shell_, settings);
    }

    // A destructor body runs before any member is destroyed, so the runtime is shut down while the
    // shell, the app handle and the fakes that its work may use still exist.
    ~PluginShell() { runtime_->shutdown(); }

    static PluginSettings default_settings()
    {
        PluginSettings settings;
        // A pre-release on purpose: the updater tests need versions just below it (0.5.1-rc.9) and
        // just above it (0.5.1). Other tests expect the same text from the compiled-in version and
        // from the stamp in the test binary, so a version change has to update these literals
        // together.
        settings.current_version = "0.5.1-rc.23";
        return settings;
    }

    Answer call(std::string name, json args = json::object(), std::string window = "main")
    {
        // The responder shares ownership of the promise. If the wait below times out and this
        // function returns, a late answer still finds a live promise to fill. A promise takes one
        // value, so a command that answered twice would make set_value throw.
        auto promise = std::make_shared<std::promise<CallAnswer>>();
        auto future = promise->get_future();
        Call call;
        call.name = std::move(name);
        call.args = std::move(args);
        // The caller's window decides whether the command is admitted. It is separate from a
        // "label" argument, which selects the window a command acts on.
        call.source.window_label = window;
        call.source.webview_label = window;
        call.respond = Responder([promise](CallAnswer answer) { promise->set_value(std::move(answer)); });
        shell_->handle(std::move(call));
        // Bounds the wait so that a command which never answers fails its test instead of hanging
        // the whole run.
        if (future.wait_for(tarvex::test::time_net(30s)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within 30 s";
            return {};
        }
        auto answer = future.get();
        // Bodies arrive as JSON text. An error is a JSON string, which is why tests can compare
        // the body of a refused call directly with a message.
        return {answer.ok, json::parse(answer.body)};
    }

    FakeWindowHost& host() { return *host_; }
    platform::RecordingOpener& opener() { return *opener_; }
    platform::HeadlessDialogs& dialogs() { return *dialogs_; }
    int restarts() const { return restarts_; }

private:
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<FakeWindowHost> host_;
    std::shared_ptr<platform::RecordingOpener> opener_;
    std::shared_ptr<platform::HeadlessDialogs> dialogs_;
    std::shared_ptr<AppHandle> app_;
    std::unique_ptr<Shell> shell_;
    // Atomic because the restart callback may run on a different thread from the test that reads
    // the count.
    std::atomic<int> restarts_{0};
};

// ---- Routing and the granted keys ----

TEST(PluginCommands, EveryGrantedKeyReachesAHandler)
{
    PluginShell shell;
    auto catalogue = app::make_permission_catalogue();
    auto grant = app::make_access_grant(catalogue);
    ASSERT_TRUE(grant.has_value());
    // Pins the size of the grant, so a key added or removed by accident shows up here. A
    // deliberate change to the grant has to change this number too.
    ASSERT_EQ(grant->granted.size(), 107u);
    for (auto const& [key, entries] : grant->granted) {
        // The calls carry no arguments, so many commands may refuse them, and that is fine. What
        // must not appear is an error containing "not found", the sign that no handler took the
        // key. Commands with effects do no harm here: the restart is only counted and a closed
        // fake window can still be found.
        auto answer = shell.call(key);
        if (!answer.ok && answer.body.is_string()) {
            EXPECT_EQ(answer.body.get<std::string>().find("not found"), std::string::npos) << key;
        }
    }
}

TEST(PluginCommands, UnsupportedModulesAnswerTheirKey)
{
    PluginShell shell;
    for (std::string key : {"plugin:menu|new", "plugin:tray|set_icon", "plugin:image|from_bytes",
                            "plugin:resources|close", "plugin:webview|get_all_webviews"}) {
        // The argument is well formed for a command that takes a resource id, so the refusal can
        // be seen to depend on the key and not on its arguments.
        auto answer = shell.call(key, {{"rid", 1}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, key + " is not served by this shell");
    }
}

TEST(PluginCommands, RefusedOutsideTheMainWindow)
{
    PluginShell shell;
    // "aside" is the calling window here, not the one to be closed. The call must stop at the
    // access check, and the empty operation list proves that it never got as far as a window.
    auto answer = shell.call("plugin:window|close", json::object(), "aside");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "Command plugin:window|close not allowed by ACL");
    EXPECT_TRUE(shell.host().aside().operations().empty());
}

TEST(PluginCommands, BadArgumentsAnswerTheInvalidArgsText)
{
    PluginShell shell;
    struct Case {
        char const* key;
        json args;
        char const* text;
    };
    // One case for each way an argument can be wrong: missing, a string in place of a list, a
    // negative number for an unsigned one, and a string in place of a number. The text names both
    // the argument and the command, the latter without its "plugin:" prefix.
    Case const cases[] = {
        {"plugin:path|basename", json::object(), "invalid args `path` for command `basename`: command basename missing "
                                                 "required key path"},
        {"plugin:path|join", {{"paths", "a/b"}},
         "invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a sequence"},
        {"plugin:event|unlisten", {{"event", "x"}, {"eventId", -1}},
         "invalid args `eventId` for command `unlisten`: invalid value: integer `-1`, expected u32"},
        {"plugin:updater|download", {{"rid", "1"}},
         "invalid args `rid` for command `download`: invalid type: string \"1\", expected u32"},
    };
    for (auto const& c : cases) {
        auto answer = shell.call(c.key, c.args);
        EXPECT_FALSE(answer.ok) << c.key;
        EXPECT_EQ(answer.body, c.text) << c.key;
    }
}

// ---- window ----

TEST(WindowPlugin, QueriesAnswerTheWindowState)
{
    PluginShell shell;
    struct Case {
        char const* command;
        json expected;
    };
    // Most expected values come from main_state() and the fake host. The comparison is by JSON
    // value, where nlohmann treats an integer and an equal floating-point number as the same, so
    // 321 matches 321.0. The scale factor 2.0 belongs to the window, while the monitor it sits on
    // reports 1.0, which shows that the command reads the window.
    Case const cases[] = {
        {"title", "Tarvex"},
        {"is_maximized", true},
        {"is_minimized", false},
        {"is_visible", true},
        {"is_focused", true},
        {"is_fullscreen", false},
        {"is_decorated", true},
        {"is_resizable", true},
        {"is_closable", true},
        {"is_always_on_top", false},
        {"scale_factor", 2.0},
        {"theme", "dark"},
        {"inner_position", {{"x", 10}, {"y", 40}}},
        {"outer_size", {{"width", 1280}, {"height", 800}}},
        {"inner_size", {{"width", 1280}, {"height", 760}}},
        {"activity_name", nullptr},
        {"get_all_windows", {"main", "aside"}},
        {"cursor_position", {{"x", 321}, {"y", 123}}},
        {"primary_monitor",
         {{"name", "DP-1"}, {"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}},
          {"scaleFactor", 1.0}}},
    };
    for (auto const& c : cases) {
        auto answer = shell.call(std::string("plugin:window|") + c.command);
        EXPECT_TRUE(answer.ok) << c.command << ": " << answer.body;
        EXPECT_EQ(answer.body, c.expected) << c.command;
    }
    auto monitors = shell.call("plugin:window|available_monitors");
    ASSERT_TRUE(monitors.body.is_array());
    EXPECT_EQ(monitors.body.size(), 2u);
}

TEST(WindowPlugin, LabelSelectsTheWindowAndMonitorsFollowPositions)
{
    PluginShell shell;
    // A "label" argument picks another window than the caller's. The calls elsewhere that leave it
    // out act on "main", the calling window.
    EXPECT_EQ(shell.call("plugin:window|title", {{"label", "aside"}}).body, "Aside");
    EXPECT_EQ(shell.call("plugin:window|theme", {{"label", "aside"}}).body, "light");
    // The aside window's centre lies on the right monitor; main's on the left one.
    EXPECT_EQ(shell.call("plugin:window|current_monitor", {{"label", "aside"}}).body.at("name"), "HDMI-1");
    EXPECT_EQ(shell.call("plugin:window|current_monitor").body.at("name"), "DP-1");
    // The left monitor covers x from 0 up to but not including 1920, so this point is the first
    // column of the right one. The fractional y shows that coordinates need not be whole numbers.
    EXPECT_EQ(shell.call("plugin:window|monitor_from_point", {{"x", 1920}, {"y", 5.5}}).body.at("name"), "HDMI-1");
    // A point outside both monitors answers null, whereas the unknown window label below is an
    // error.
    EXPECT_EQ(shell.call("plugin:window|monitor_from_point", {{"x", -1}, {"y", 0}}).body, nullptr);

    auto missing = shell.call("plugin:window|is_visible", {{"label", "ghost"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.body, "window `ghost` not found");
}

TEST(WindowPlugin, OperationsReachTheWindow)
{
    PluginShell shell;
    for (auto const* command : {"minimize", "toggle_maximize", "start_dragging", "close"})
        EXPECT_TRUE(shell.call(std::string("plugin:window|") + command).ok) << command;
    EXPECT_TRUE(shell.call("plugin:window|start_resize_dragging", {{"value", "SouthEast"}}).ok);
    EXPECT_EQ(shell.host().main().operations(),
              (std::vector<std::string>{"minimize", "toggle_maximize", "start_dragging", "close",
                                        "start_resize_dragging:SouthEast"}));

    // "Up" is not an accepted direction. The count staying at 5 shows that the argument is checked
    // before the window is touched.
    auto bad = shell.call("plugin:window|start_resize_dragging", {{"value", "Up"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(shell.host().main().operations().size(), 5u);

    // A window the user cannot resize is not maximized by a double-click on its title bar.
    auto fixed = main_state();
    fixed.resizable = false;
    shell.host().main().set_state(fixed);
    // The call reports success although nothing happens. The count is still the 5 from above,
    // because neither set_state nor the skipped toggle adds an entry.
    EXPECT_TRUE(shell.call("plugin:window|internal_toggle_maximize").ok);
    EXPECT_EQ(shell.host().main().operations().size(), 5u);
}

// ---- event ----

TEST(EventPlugin, EmitReachesEveryWindowAndEmitToOnlyItsTarget)
{
    PluginShell shell;
    EXPECT_TRUE(shell.call("plugin:event|emit", {{"event", "chat:updated"}, {"payload", {{"id", 7}}}}).ok);
    EXPECT_TRUE(shell.call("plugin:event|emit_to", {{"target", "aside"}, {"event", "only-aside"}}).ok);

    auto main_events = shell.host().main().events();
    auto aside_events = shell.host().aside().events();
    ASSERT_EQ(main_events.size(), 1u);
    EXPECT_EQ(main_events[0].first, "chat:updated");
    EXPECT_EQ(main_events[0].second, (json{{"id", 7}}));
    // The aside window receives the broadcast first and the targeted event second, so index 1
    // holds the targeted one. The main window has just the broadcast.
    ASSERT_EQ(aside_events.size(), 2u);
    EXPECT_EQ(aside_events[1].first, "only-aside");
    // An event sent without a payload is delivered with null, not dropped or refused.
    EXPECT_EQ(aside_events[1].second, nullptr);

    auto unknown = shell.call("plugin:event|emit_to", {{"target", "ghost"}, {"event", "x"}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.body, "window `ghost` not found");

    // A name containing a space is refused before delivery, so the main window still holds the
    // single event from the first call.
    auto bad_name = shell.call("plugin:event|emit", {{"event", "has space"}});
    EXPECT_FALSE(bad_name.ok);
    EXPECT_TRUE(shell.host().main().events().size() == 1u);
}

TEST(EventPlugin, ListenAnswersFreshIdsAndUnlistenForgetsThem)
{
    PluginShell shell;
    auto first = shell.call("plugin:event|listen", {{"event", "agent:event"}});
    auto second = shell.call("plugin:event|listen", {{"event", "agent:event"}});
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(first.body.is_number_unsigned());
    // Both listeners name the same event, so the ids have to be distinct per registration and not
    // per event name.
    EXPECT_NE(first.body, second.body);
    EXPECT_TRUE(shell.call("plugin:event|unlisten", {{"event", "agent:event"}, {"eventId", first.body}}).ok);
    // Forgetting it again is harmless.
    EXPECT_TRUE(shell.call("plugin:event|unlisten", {{"event", "agent:event"}, {"eventId", first.body}}).ok);
    EXPECT_FALSE(shell.call("plugin:event|listen", {{"event", ""}}).ok);
}

// ---- dialog ----

TEST(DialogPlugin, MessageAndFileDialogsAnswerWhatTheUserChose)
{
    PluginShell shell;
    // The headless dialog answers with the first button, so the custom label comes back as the
    // result. The call below without buttons answers "OK" in the same way.
    auto message = shell.call("plugin:dialog|message",
                              {{"message", "删除会话？"}, {"title", "Tarvex"}, {"kind", "warning"},
                               {"buttons", {"删除", "取消"}}});
    ASSERT_TRUE(message.ok);
    EXPECT_EQ(message.body, "删除");
    auto shown = shell.dialogs().shown_messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, platform::MessageKind::Warning);
    EXPECT_EQ(shown[0].message, "删除会话？");

    EXPECT_EQ(shell.call("plugin:dialog|message", {{"message", "ok?"}}).body, "OK");
    // An unknown kind is refused instead of falling back to a default one.
    EXPECT_FALSE(shell.call("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}).ok);

    // An answer has to be queued before the command that consumes it. With "multiple" the result
    // is an array; the single choice in the next call comes back as a bare string.
    shell.dialogs().queue_open_answer(std::vector<fs::path>{"/home/u/a.txt", "/home/u/b.txt"});
    auto opened = shell.call("plugin:dialog|open",
                             {{"multiple", true}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}});
    EXPECT_EQ(opened.body, (json{"/home/u/a.txt", "/home/u/b.txt"}));

    shell.dialogs().queue_open_answer(std::vector<fs::path>{"/home/u/only"});
    EXPECT_EQ(shell.call("plugin:dialog|open", {{"directory", true}}).body, "/home/u/only");

    // No answer was queued for this dialog, which plays a user who cancels. That is a successful
    // call with a null body, not an error.
    EXPECT_EQ(shell.call("plugin:dialog|save", {{"defaultPath", "/home/u/x.md"}}).body, nullptr);
    // A filter without its "extensions" list is a malformed argument and is refused.
    EXPECT_FALSE(shell.call("plugin:dialog|open", {{"filters", {{{"name", "Text"}}}}}).ok);
}

// ---- shell, opener, process ----

TEST(ShellPlugin, OpensOnlyWebMailAndPhoneLinks)
{
    PluginShell shell;
    struct Case {
        char const* link;
        bool opened;
    };
    Case const cases[] = {
        {"https://example.com/docs?q=1", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {"mailto:help@example.com", true},
        {"tel:+861012345678", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"ftp://example.com/a", false},
        {"vscode://file/tmp/a", false},
        {"/etc/passwd", false},
        {"-e http://x", false},
        {"https://", false},
        {"http:/example.com", false},
        {"https://exa mple.com", false},
        {"tel:", false},
        {"", false},
    };
    std::vector<std::string> expected;
    for (auto const& c : cases) {
        auto answer = shell.call("plugin:shell|open", {{"path", c.link}});
        EXPECT_EQ(answer.ok, c.opened) << c.link << ": " << answer.body;
        if (c.opened)
            expected.emplace_back(c.link);
    }
    // Comparing the whole list after the loop covers more than the replies do: it shows that no
    // refused link reached the opener and that accepted ones arrived unchanged and in order.
    EXPECT_EQ(shell.opener().opened(), expected);

    auto refused = shell.call("plugin:shell|open", {{"path", "file:///etc/passwd"}});
    EXPECT_EQ(refused.body, "links with the scheme `file` are not opened: only http, https, mailto and tel links "
                            "are allowed");
    // The link itself would be accepted; the request to open it with a named program is what gets
    // it refused.
    EXPECT_FALSE(shell.call("plugin:shell|open", {{"path", "https://example.com"}, {"with", "firefox"}}).ok);
}

TEST(OpenerPlugin, OpensExistingAbsolutePathsOnly)
{
    PluginShell shell;
    auto folder = temp_dir();
    EXPECT_TRUE(shell.call("plugin:opener|open_path", {{"path", folder}}).ok);
    EXPECT_FALSE(shell.call("plugin:opener|open_path", {{"path", "relative/file.txt"}}).ok);
    // The folder exists but the file does not, so an absolute path alone is not enough to be
    // opened.
    EXPECT_FALSE(shell.call("plugin:opener|open_path", {{"path", folder + "/missing.txt"}}).ok);
    EXPECT_EQ(shell.opener().opened(), (std::vector<std::string>{folder}));

    // The same folder opened successfully a moment ago, so the failure below can come only from
    // the opener, and the command has to pass it on to its caller.
    shell.opener().fail_paths(true);
    auto failed = shell.call("plugin:opener|open_path", {{"path", folder}});
    EXPECT_FALSE(failed.ok);
    fs::remove_all(folder);
}

TEST(ProcessPlugin, RestartAnswersThenRestarts)
{
    PluginShell shell;
    auto answer = shell.call("plugin:process|restart");
    EXPECT_TRUE(answer.ok);
    // The count is read without waiting, so the restart has to have been requested by the time
    // call() returns. A value of 2 would mean that one command asked for it twice.
    EXPECT_EQ(shell.restarts(), 1);
}

// ---- app ----

TEST(AppPlugin, AnswersTheProgramsIdentity)
{
    PluginShell shell;
    EXPECT_EQ(shell.call("plugin:app|name").body, "Tarvex");
    EXPECT_EQ(shell.call("plugin:app|identifier").body, "com.tarvex7.desktop");
    EXPECT_EQ(shell.call("plugin:app|version").body, "0.5.1-rc.23");
    EXPECT_EQ(shell.call("plugin:app|tarvex_version").body, "0.5.1-rc.23");
    EXPECT_EQ(shell.call("plugin:app|supports_multiple_windows").body, true);
    // The id is handed back as received in the removal below, so the test depends on its type but
    // not on its value.
    auto id = shell.call("plugin:app|register_listener", {{"event", "back-button"}});
    ASSERT_TRUE(id.body.is_number_unsigned());
    EXPECT_TRUE(shell.call("plugin:app|remove_listener", {{"event", "back-button"}, {"id", id.body}}).ok);
}

// ---- path ----

TEST(PathPlugin, PosixPathArithmetic)
{
    PluginShell shell;
    struct Case {
        char const* command;
        json args;
        json expected;
    };
    // In "/a//b/./c/../d/" the empty part and "." vanish and ".." cancels c, giving "/a/b/d/" with
    // the final slash kept. "a/../../b" becomes "../b", since a relative path may climb above its
    // start, while "/../x" stays at the root. join glues its parts, so "a" and "/b" give "a/b";
    // resolve starts again at each absolute part, so "/a", "/b", "c" give "/b/c". An extension is
    // removed only if a name remains, and a leading dot starts no extension.
    Case const cases[] = {
        {"is_absolute", {{"path", "/a/b"}}, true},
        {"is_absolute", {{"path", "a/b"}}, false},
        {"is_absolute", {{"path", "C:/a"}}, false},
        {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d/"},
        {"normalize", {{"path", "a/../../b"}}, "../b"},
        {"normalize", {{"path", "/../x"}}, "/x"},
        {"normalize", {{"path", ""}}, "."},
        {"normalize", {{"path", "./"}}, "./"},
        {"join", {{"paths", {"/a", "b/../c", "", "d.txt"}}}, "/a/c/d.txt"},
        {"join", {{"paths", json::array()}}, "."},
        {"join", {{"paths", {"a", "/b"}}}, "a/b"},
        {"resolve", {{"paths", {"/srv", "www", "../etc", "x/"}}}, "/srv/etc/x"},
        {"resolve", {{"paths", {"/a", "/b", "c"}}}, "/b/c"},
        {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
        {"dirname", {{"path", "/a/b/"}}, "/a"},
        {"dirname", {{"path", "/a"}}, "/"},
        {"dirname", {{"path", "file"}}, "."},
        {"dirname", {{"path", "/"}}, "/"},
        {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
        {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
        {"basename", {{"path", "/a/b/"}}, "b"},
        {"basename", {{"path", ".txt"}, {"ext", ".txt"}}, ".txt"},
        {"basename", {{"path", "/"}}, ""},
        {"extname", {{"path", "/a/archive.tar.gz"}}, ".gz"},
        {"extname", {{"path", "/a/.bashrc"}}, ""},
        {"extname", {{"path", "/a/name."}}, "."},
        {"extname", {{"path", "/a.d/file"}}, ""},
        {"extname", {{"path", ".."}}, ""},
    };
    for (auto const& c : cases) {
        auto answer = shell.call(std::string("plugin:path|") + c.command, c.args);
        EXPECT_TRUE(answer.ok) << c.command << " " << c.args << ": " << answer.body;
        EXPECT_EQ(answer.body, c.expected) << c.command << " " << c.args;
    }
    // When no part is absolute, resolve starts from the current directory of the process, which is
    // asked for here because it depends on where the tests are run.
    auto cwd = fs::current_path().string();
    EXPECT_EQ(shell.call("plugin:path|resolve", {{"paths", {"x"}}}).body, cwd + "/x");
}

class ScopedEnv {
public:
    // Keeps the pointer to the name and not a copy, so the name must outlive the object, as a
    // string literal does. An empty optional removes the variable for the time being, which is
    // different from setting it to an empty text.
    ScopedEnv(char const* name, std::optional<std::string> value) : name_(name)
    {
        // Remembers whether the variable existed at all, so that the destructor can tell an empty
        // value, which it sets again, from an absent one, which it unsets.
        if (char const* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    char const* name_;
    std::optional<std::string> old_;
};

TEST(PathPlugin, ResolveDirectoryMapsOntoXdgDirectories)
{
    auto home = temp_dir();
    fs::create_directories(home + "/.config");
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before a command reads it. One entry is relative to $HOME and the other is absolute, to
    // cover both forms.
    std::ofstream(home + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
                                                       "XDG_MUSIC_DIR=\"/mnt/music\"\n";
    ScopedEnv home_env("HOME", home);
    // Unset, so the data directory falls back to .local/share under HOME. The cache variable below
    // is set, so its value is used in place of the fallback.
    ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
    ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv cache_env("XDG_CACHE_HOME", "/var/cache/u");
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
    // Created after the environment is prepared and, being the last of these objects, destroyed
    // before it is restored. The environment belongs to the whole process, so it should not change
    // while the shell's threads run.
    PluginShell shell;

    struct Case {
        char const* directory;
        json path;
        json expected; // null: refused
    };
    // The "app" directories add the program's identifier to the base, so "appData" with
    // "tarvex.db" gives HOME/.local/share/com.tarvex7.desktop/tarvex.db. A trailing slash in the
    // given path survives, as "icons/" shows. Each refused case answers with an error, not with a
    // guessed directory.
    Case const cases[] = {
        {"home", nullptr, home},
        {"data", nullptr, home + "/.local/share"},
        {"appData", "tarvex.db", home + "/.local/share/com.tarvex7.desktop/tarvex.db"},
        {"config", nullptr, home + "/.config"},
        {"appCache", "icons/", "/var/cache/u/com.tarvex7.desktop/icons/"},
        {"download", nullptr, home + "/下载"},
        {"audio", nullptr, "/mnt/music"},
        {"executable", nullptr, home + "/.local/bin"},
        {"font", nullptr, home + "/.local/share/fonts"},
        {"document", nullptr, nullptr}, // not named in user-dirs.dirs
        {"runtime", nullptr, nullptr},  // XDG_RUNTIME_DIR unset
        {"Home", nullptr, nullptr},     // names are case-sensitive
    };
    for (auto const& c : cases) {
        json args{{"directory", c.directory}};
        // Leaves the key out when the case has no path, so the commands see a missing argument and
        // not an explicit null.
        if (!c.path.is_null())
            args["path"] = c.path;
        auto answer = shell.call("plugin:path|resolve_directory", args);
        if (c.expected.is_null()) {
            EXPECT_FALSE(answer.ok) << c.directory << ": " << answer.body;
        } else {
            EXPECT_TRUE(answer.ok) << c.directory << ": " << answer.body;
            EXPECT_EQ(answer.body, c.expected) << c.directory;
        }
    }
    fs::remove_all(home);
}

// ---- updater ----

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 with fixed routes. A route can claim
// a longer body than it sends, to play a connection cut mid-download.
class LocalHttpServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        // When empty, the true body size is announced. A larger value makes the client wait for
        // bytes that never come before the connection closes.
        std::optional<std::size_t> declared_length;
    };

    LocalHttpServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0 from the initialiser, so the kernel picks a free one and test programs
        // running side by side do not collide. getsockname then reads back the chosen port for
        // url().
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the socket is listening and the port is known. A client that connects
        // before the thread reaches accept waits in the listen queue.
        thread_ = std::thread([this] { serve(); });
    }

    ~LocalHttpServer()
    {
        // The flag is set first, then the shutdown wakes a thread blocked in accept4, which on
        // Linux fails for a listening socket that was shut down. Joining here, before the members
        // are destroyed, keeps the thread from using the mutex and the maps after their end.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    void route(std::string path, Route route)
    {
        std::lock_guard lock(mutex_);
        // Overwrites an earlier route for the same path, which lets a test publish something else
        // between cases while the server keeps running.
        routes_[std::move(path)] = std::move(route);
    }

    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

    int hits(std::string const& path) const
    {
        std::lock_guard lock(mutex_);
        auto found = hits_.find(path);
        return found == hits_.end() ? 0 : found->second;
    }

private:
    void serve()
    {
        while (!stopping_) {
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept, as caused by the destructor's shutdown, ends the thread.
            if (connection < 0)
                return;
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection)
    {
        std::string request;
        char buffer[4096];
        // A request can arrive in several pieces, so they are collected until the blank line that
        // ends the headers. A client that disconnects earlier gets no answer and is not counted as
        // a hit.
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(count));
        }
        // Cuts out the text between the first two spaces. For "GET /latest.json HTTP/1.1" the
        // first space is at 3, so start is 4, the next space is at 16, and the 12 characters
        // between them are the path.
        auto start = request.find(' ') + 1;
        auto path = request.substr(start, request.find(' ', start) - start);
        Route route{404, "not found", std::nullopt};
        {
            std::lock_guard lock(mutex_);
            // Counted before the route is looked up, so paths that answer 404 have hits too. A
            // test uses this to show that a failing endpoint was really asked.
            ++hits_[path];
            if (auto found = routes_.find(path); found != routes_.end())
                route = found->second;
        }
        auto response = "HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Length: " +
                        std::to_string(route.declared_length.value_or(route.body.size())) +
                        "\r\nConnection: close\r\n\r\n" + route.body;
        ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
};

// A signing key of the tests' own, in the key and signature text formats of the updater.
class SigningKey {
public:
    explicit SigningKey(updater::KeyId key_id) : key_id_(key_id)
    {
        // Each object generates a fresh key pair, and the key id is merely a label given by the
        // caller. Two objects with the same id therefore have different keys, which the impostor
        // case below depends on.
        EVP_PKEY_CTX* context = ::EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        ::EVP_PKEY_keygen_init(context);
        ::EVP_PKEY_keygen(context, &key_);
        ::EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { ::EVP_PKEY_free(key_); }

    std::string public_key_text() const
    {
        // The record is the two-letter tag, 8 bytes of key id and 32 bytes of raw key, 42 bytes in
        // all. The tag here is "Ed", whereas sign() writes "ED".
        std::vector<std::uint8_t> record{'E', 'd'};
        record.insert(record.end(), key_id_.begin(), key_id_.end());
        std::array<std::uint8_t, 32> raw{};
        std::size_t length = raw.size();
        ::EVP_PKEY_get_raw_public_key(key_, raw.data(), &length);
        record.insert(record.end(), raw.begin(), raw.end());
        // Base64 is applied twice: once to the record, which forms the second line, and once to
        // the whole two-line text.
        return base64_encode("untrusted comment: minisign public key: " + updater::key_id_text(key_id_) + "\n" +
                             base64_encode(record) + "\n");
    }

    std::string sign(std::string_view content) const
    {
        // The signature covers the digest of the content, not the content itself, so the updater
        // has to hash a download in the same way to verify it.
        updater::Blake2b hash;
        hash.update(std::span(reinterpret_cast<std::uint8_t const*>(content.data()), content.size()));
        auto digest = hash.finish();
        std::array<std::uint8_t, 64> signature{};
        std::size_t length = signature.size();
        // OpenSSL signs with Ed25519 in a single call and takes no digest name, hence the null
        // arguments below. The hashing has already been done separately above.
        EVP_MD_CTX* context = ::EVP_MD_CTX_new();
        ::EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        ::EVP_DigestSign(context, signature.data(), &length, digest.data(), digest.size());
        ::EVP_MD_CTX_free(context);
        // The capital "D" marks a signature over a digest. With 8 bytes of key id and 64 of
        // signature the record is 74 bytes long.
        std::vector<std::uint8_t> record{'E', 'D'};
        record.insert(record.end(), key_id_.begin(), key_id_.end());
        record.insert(record.end(), signature.begin(), signature.end());
        return base64_encode("untrusted comment: signature from tarvex secret key\n" + base64_encode(record) + "\n");
    }

private:
    updater::KeyId key_id_;
    EVP_PKEY* key_ = nullptr;
};

// Ids are printed with the last byte first, so this one appears in messages as 0807060504030201
// and the other one as 0102030405060708.
constexpr updater::KeyId trusted_id{1, 2, 3, 4, 5, 6, 7, 8};
constexpr updater::KeyId other_id{8, 7, 6, 5, 4, 3, 2, 1};

std::string release_json(std::string const& version, std::string const& url, std::string const& signature)
{
    // The version is written exactly as passed in, including a leading "v". The Windows entry is
    // there to show that the updater picks the entry for its own target, since its address and
    // signature would not work.
    return json{{"version", version},
                {"notes", "修复若干问题"},
                {"pub_date", "2026-12-01T08:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", url}, {"signature", signature}}},
                  {"windows-x86_64", {{"url", "https://example.com/x.msi"}, {"signature", "x"}}}}}}
        .dump();
}

std::string read_file(fs::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// An artefact of `size` filler bytes with the version stamp of `version` in its middle, as a
// build carries it among its constants.
std::string stamped_artefact(std::string_view version, std::size_t size, char filler)
{
    std::string artefact(size, filler);
    auto stamp = std::string(updater::version_stamp_prefix) + std::string(version) + '\0';
    // Replaces as many filler bytes as the stamp is long, so the size stays as requested: with
    // 300,000 bytes the stamp begins at offset 150,000. The size must leave room for the stamp in
    // the second half. The zero byte at its end marks where the version stops.
    artefact.replace(size / 2, stamp.size(), stamp);
    return artefact;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GoogleTest builds a new fixture object for each test, so each one has its own folder,
        // server port and signing key, and nothing carries over between tests.
        folder_ = temp_dir();
        install_path_ = fs::path(folder_) / "app" / "Tarvex.AppImage";
        fs::create_directories(install_path_.parent_path());
        fs::create_directories(fs::path(folder_) / "staging");
        std::ofstream(install_path_) << "old build";
        // Executable permissions are set explicitly so that a test can check that the installed
        // update ends up with the same mode.
        fs::permissions(install_path_, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(folder_); }

    PluginSettings settings(std::vector<std::string> endpoints) const
    {
        PluginSettings settings;
        settings.current_version = "0.5.1-rc.23";
        settings.updater.endpoints = std::move(endpoints);
        settings.updater.pubkey = trusted_.public_key_text();
        // The local server speaks plain http, which the updater would otherwise refuse. The last
        // part of ChannelProblemsAreReported turns this off to check that refusal.
        settings.updater.dangerous_insecure_transport_protocol = true;
        // Fixed to the entry that release_json fills in, so the result does not depend on the
        // machine the tests run on.
        settings.updater.target = "linux-x86_64";
        settings.updater.install_path = install_path_;
        settings.updater.staging_dir = fs::path(folder_) / "staging";
        return settings;
    }

    // Serves a release of `version` whose artefact is `artefact`, signed as `signature`.
    void publish(std::string const& version, std::string const& artefact, std::string const& signature)
    {
        // The version listed in the JSON and the one stamped into the artefact are independent
        // here, which allows an old build to be listed as a newer one.
        server_.route("/artefact", {200, artefact, std::nullopt});
        server_.route("/latest.json", {200, release_json(version, server_.url("/artefact"), signature)});
    }

    std::vector<fs::path> files_in(fs::path const& directory) const
    {
        // Directory order is unspecified, so the result is compared only where at most one file is
        // expected.
        std::vector<fs::path> files;
        for (auto const& entry : fs::directory_iterator(directory))
            files.push_back(entry.path().filename());
        return files;
    }

    std::string folder_;
    fs::path install_path_;
    LocalHttpServer server_;
    SigningKey trusted_{trusted_id};
};

TEST_F(UpdaterTest, NewerVersionIsFoundDownloadedAndInstalledAtomically)
{
    // A release ranks above its own pre-releases, so 0.5.1 is newer than the running 0.5.1-rc.23.
    // The listing writes it as "v0.5.1" while the stamp has no "v", and both forms have to be
    // understood.
    auto artefact = stamped_artefact("0.5.1", 300'000, 'n');
    publish("v0.5.1", artefact, trusted_.sign(artefact));
    // The first endpoint fails; the second answers and wins.
    PluginShell shell(settings({server_.url("/gone.json"), server_.url("/latest.json")}));

    auto check = shell.call("plugin:updater|check");
    ASSERT_TRUE(check.ok) << check.body;
    EXPECT_EQ(check.body.at("version"), "v0.5.1");
    EXPECT_EQ(check.body.at("currentVersion"), "0.5.1-rc.23");
    EXPECT_EQ(check.body.at("body"), "修复若干问题");
    EXPECT_EQ(check.body.at("date"), "2026-12-01T08:00:00Z");
    EXPECT_EQ(server_.hits("/gone.json"), 1);

    // A running copy keeps reading the old file while the new one takes its name.
    int old_fd = ::open(install_path_.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    auto installed = shell.call("plugin:updater|download_and_install", {{"rid", check.body.at("rid")}});
    ASSERT_TRUE(installed.ok) << installed.body;
    EXPECT_EQ(installed.body, nullptr);

    EXPECT_EQ(read_file(install_path_), artefact);
    EXPECT_EQ(fs::status(install_path_).permissions() & fs::perms::all, fs::perms(0755));
    char old_content[16] = {};
    // The buffer has 16 zeroed bytes and "old build" is 9 long, so a count of 9 leaves a
    // terminated string. An update that overwrote the file in place would show the filler bytes
    // here.
    EXPECT_EQ(::pread(old_fd, old_content, sizeof old_content, 0), 9);
    EXPECT_EQ(std::string(old_content), "old build");
    ::close(old_fd);
    // Just the program may remain: a temporary file left beside it, or one left in the staging
    // folder, would fail these two checks.
    EXPECT_EQ(files_in(install_path_.parent_path()), (std::vector<fs::path>{"Tarvex.AppImage"}));
    EXPECT_TRUE(files_in(fs::path(folder_) / "staging").empty());

    // The id stays known after the installation, so a second attempt gets a specific message
    // instead of an unknown-id error.
    auto again = shell.call("plugin:updater|install", {{"rid", check.body.at("rid")}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.body, "the update v0.5.1 is already installed");
}

TEST_F(UpdaterTest, SameOrOlderVersionIsNoUpdate)
{
    // Covers the equal version and three that must not count as newer. rc.9 is below rc.23 because
    // the parts are compared as numbers, although "9" sorts after "23" as text. Build metadata
    // after "+" does not affect the order, so the last one counts as equal.
    for (std::string version : {"0.5.1-rc.23", "0.5.1-rc.9", "0.4.99", "0.5.1-rc.23+build.7"}) {
        publish(version, "x", trusted_.sign("x"));
        PluginShell shell(settings({server_.url("/latest.json")}));
        auto check = shell.call("plugin:updater|check");
        EXPECT_TRUE(check.ok) << version << ": " << check.body;
        EXPECT_EQ(check.body, nullptr) << version;
    }
    // The decision is made from the listing alone. No artefact was fetched, so its content "x",
    // which carries no stamp, never mattered.
    EXPECT_EQ(server_.hits("/artefact"), 0);
}

TEST_F(UpdaterTest, UnverifiableDownloadsAreRefusedAndNothingIsInstalled)
{
    std::string artefact(100'000, 'a');
    // Has the trusted id but its own key pair, so comparing ids cannot reveal it and only the
    // signature check can. The next key has a different id and gets an error that names both ids.
    SigningKey impostor_same_id(trusted_id);
    SigningKey impostor_other_id(other_id);
    struct Case {
        std::string name;
        std::string signature;
        std::optional<std::size_t> declared_length;
        std::string error_part;
    };
    // In the cut-off case the signature is correct for the full artefact and 5,000 extra bytes are
    // announced, so the error must come from the incomplete transfer. The first case signs one
    // byte more than is served.
    std::vector<Case> const cases{
        {"signature over other bytes", trusted_.sign(artefact + "!"), std::nullopt,
         "the update's signature does not match its content"},
        {"signed by another key under the trusted id", impostor_same_id.sign(artefact), std::nullopt,
         "the update's signature does not match its content"},
        {"signed by an untrusted key", impostor_other_id.sign(artefact), std::nullopt,
         "signed with key 0102030405060708, but the updater trusts key 0807060504030201"},
        {"connection cut mid-download", trusted_.sign(artefact), artefact.size() + 5000, "transfer ended early"},
        {"signature not base64", "%%%", std::nullopt, "the update signature is not base64 text"},
    };
    for (auto const& c : cases) {
        server_.route("/latest.json", {200, release_json("1.0.0", server_.url("/artefact"), c.signature)});
        server_.route("/artefact", {200, artefact, c.declared_length});
        PluginShell shell(settings({server_.url("/latest.json")}));
        auto check = shell.call("plugin:updater|check");
        ASSERT_TRUE(check.ok) << c.name << ": " << check.body;
        auto rid = check.body.at("rid");

        auto download = shell.call("plugin:updater|download", {{"rid", rid}});
        EXPECT_FALSE(download.ok) << c.name;
        EXPECT_NE(download.body.get<std::string>().find(c.error_part), std::string::npos)
            << c.name << ": " << download.body;
        // A refused download must leave the update in the state it had before, so installing it is
        // answered as if no download had been tried.
        auto install = shell.call("plugin:updater|install", {{"rid", rid}});
        EXPECT_FALSE(install.ok) << c.name;
        EXPECT_EQ(install.body, "the update 1.0.0 has not been downloaded") << c.name;

        EXPECT_EQ(read_file(install_path_), "old build") << c.name;
        // The rejected or partial file has to be deleted too, not just left uninstalled.
        EXPECT_TRUE(files_in(fs::path(folder_) / "staging").empty()) << c.name;
    }
}

TEST_F(UpdaterTest, AStagedDownloadChangedAfterVerificationIsNotInstalled)
{
    auto artefact = stamped_artefact("1.0.0", 50'000, 'g');
    publish("1.0.0", artefact, trusted_.sign(artefact));
    PluginShell shell(settings({server_.url("/latest.json")}));
    auto rid = shell.call("plugin:updater|check").body.at("rid");
    ASSERT_TRUE(shell.call("plugin:updater|download", {{"rid", rid}}).ok);
    // Downloading again is a no-op once the update waits to be installed.
    ASSERT_TRUE(shell.call("plugin:updater|download", {{"rid", rid}}).ok);
    EXPECT_EQ(server_.hits("/artefact"), 1);

    // The name of the staged file is the updater's own choice, so the test finds it by listing the
    // folder, which must hold exactly one.
    auto staged = files_in(fs::path(folder_) / "staging");
    ASSERT_EQ(staged.size(), 1u);
    // Appends 8 bytes after the signature was checked, so the verified content is still there as a
    // prefix. The install step has to check the file again and cannot rely on the earlier download
    // result.
    std::ofstream(fs::path(folder_) / "staging" / staged[0], std::ios::app) << "tampered";

    auto install = shell.call("plugin:updater|install", {{"rid", rid}});
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.body, "failed to install the update 1.0.0: the downloaded update changed after it was verified");
    EXPECT_EQ(read_file(install_path_), "old build");
    EXPECT_EQ(files_in(install_path_.parent_path()), (std::vector<fs::path>{"Tarvex.AppImage"}));
}

TEST_F(UpdaterTest, AGenuineOldBuildListedAsNewerIsRefused)
{
    // This very test program is a real build: it carries the running version's stamp.
    auto this_build = read_file("/proc/self/exe");
    using namespace std::string_literals;
    // The "s" suffix keeps the zero bytes inside the literal; a plain C string would end at the
    // first one. It holds two false mentions: the prefix with an empty version and the prefix with
    // text that is no version.
    auto const extra_mention = "TARVEX-ARTEFACT-VERSION:\0TARVEX-ARTEFACT-VERSION:not-a-version\0"s;
    struct Case {
        std::string name;
        std::string artefact;
        std::string error;
    };
    std::vector<Case> const cases{
        {"this build again", this_build,
         "the update carries version 0.5.1-rc.23, which is not newer than the running version 0.5.1-rc.23"},
        {"an older build", stamped_artefact("0.4.0", 80'000, 'o'),
         "the update carries version 0.4.0, which is not newer than the running version 0.5.1-rc.23"},
        {"an earlier pre-release", stamped_artefact("0.5.1-rc.9", 80'000, 'p'),
         "the update carries version 0.5.1-rc.9, which is not newer than the running version 0.5.1-rc.23"},
        {"no stamp at all", std::string(80'000, 'u') + extra_mention, "the update carries no version stamp"},
    };
    for (auto const& c : cases) {
        // Signed for real and listed as far newer: only the bytes' own version tells.
        publish("9.9.9", c.artefact, trusted_.sign(c.artefact));
        PluginShell shell(settings({server_.url("/latest.json")}));
        auto check = shell.call("plugin:updater|check");
        ASSERT_TRUE(check.ok) << c.name << ": " << check.body;
        auto rid = check.body.at("rid");

        auto installed = shell.call("plugin:updater|download_and_install", {{"rid", rid}});
        EXPECT_FALSE(installed.ok) << c.name;
        // The message says "failed to download", so the stamp is checked in the download stage and
        // the combined command stops before it installs.
        EXPECT_EQ(installed.body, "failed to download the update 9.9.9: " + c.error) << c.name;
        EXPECT_EQ(read_file(install_path_), "old build") << c.name;
        EXPECT_TRUE(files_in(fs::path(folder_) / "staging").empty()) << c.name;
    }

    // The first valid stamp counts, wherever it sits; mentions of the prefix before it do not.
    using namespace std::string_literals;
    // The leading mention is 25 bytes long, the 24 of the prefix and a zero, and has an empty
    // version. The real stamp follows at offset 25 + 40,000 = 40,025, so the search has to
    // continue past a match that does not parse.
    auto newer = "TARVEX-ARTEFACT-VERSION:\0"s + stamped_artefact("0.6.0", 80'000, 'z');
    publish("0.6.0", newer, trusted_.sign(newer));
    PluginShell shell(settings({server_.url("/latest.json")}));
    auto rid = shell.call("plugin:updater|check").body.at("rid");
    auto installed = shell.call("plugin:updater|download_and_install", {{"rid", rid}});
    ASSERT_TRUE(installed.ok) << installed.body;
    EXPECT_EQ(read_file(install_path_), newer);
}

TEST(UpdaterStamp, TheBuiltProgramCarriesItsOwnVersion)
{
    // Reads the stamp from the linked binary on disk, which shows that it survives the build,
    // while the last check looks at the value in memory, including its closing zero byte.
    auto own = updater::read_artefact_version("/proc/self/exe");
    ASSERT_TRUE(own.has_value()) << format_app_error(own.error());
    EXPECT_EQ(own->to_string(), std::string(app_version));
    EXPECT_EQ(updater::own_version_stamp(),
              std::string(updater::version_stamp_prefix) + std::string(app_version) + '\0');
}

TEST_F(UpdaterTest, ChannelProblemsAreReported)
{
    server_.route("/broken.json", {200, "{not json"});
    server_.route("/no-linux.json", {200, json{{"version", "2.0.0"}, {"platforms", json::object()}}.dump()});
    // Two number parts do not make a valid version, so this entry is rejected like broken JSON.
    server_.route("/bad-version.json", {200, json{{"version", "2.0"}}.dump()});
    // 600 KB, under the size cap, nested 300,000 levels: refused while parsing, not a crash.
    server_.route("/deep.json", {200, R"({"version":"2.0.0","notes":)" + std::string(300000, '[') +
                                          std::string(300000, ']') + "}"});
    struct Case {
        std::vector<std::string> endpoints;
        std::string error_part;
    };
    // With several endpoints the general message comes after all of them have failed. The listing
    // without a Linux entry is valid JSON with a valid version, so it gets a message of its own
    // that names the missing platform.
    std::vector<Case> const cases{
        {{}, "no update endpoints are configured"},
        {{server_.url("/broken.json"), server_.url("/bad-version.json")},
         "could not fetch a valid release JSON from the update endpoints"},
        {{server_.url("/no-linux.json")}, "no entry for the platform `linux-x86_64`"},
        {{server_.url("/deep.json")}, "could not fetch a valid release JSON from the update endpoints"},
    };
    for (auto const& c : cases) {
        PluginShell shell(settings(c.endpoints));
        auto check = shell.call("plugin:updater|check");
        EXPECT_FALSE(check.ok);
        EXPECT_NE(check.body.get<std::string>().find(c.error_part), std::string::npos) << check.body;
    }

    // The shipped configuration allows https only.
    auto https_only = settings({server_.url("/no-linux.json")});
    https_only.updater.dangerous_insecure_transport_protocol = false;
    PluginShell shell(https_only);
    EXPECT_FALSE(shell.call("plugin:updater|check").ok);
    // The single hit comes from the loop above. The count must not rise, which shows that the
    // plain http address is refused before any request is sent.
    EXPECT_EQ(server_.hits("/no-linux.json"), 1);

    // No check in this shell has given out an id, so 99 cannot belong to an update.
    auto unknown = shell.call("plugin:updater|download", {{"rid", 99}});
    EXPECT_EQ(unknown.body, "no update with the resource id 99");
}

TEST(UpdaterKeys, KeyAndSignatureTextsAreReadStrictly)
{
    SigningKey key(trusted_id);
    auto parsed = updater::parse_public_key(key.public_key_text());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->key_id, trusted_id);
    // The comment line has 40 characters of text, 16 of key id and a line break, 57 in all. The
    // 42-byte record takes 56 characters of base64 plus a line break. Together that is 114 bytes,
    // which base64 turns into 114 / 3 * 4 = 152.
    EXPECT_EQ(key.public_key_text().size(), 152u);

    // The shipped key has the same form, and its comment names its id as the updater prints it.
    auto shipped = updater::parse_public_key(app::updater_public_key());
    ASSERT_TRUE(shipped.has_value()) << shipped.error().message();
    EXPECT_EQ(updater::key_id_text(shipped->key_id), "7A31D96366D57694");

    struct Case {
        std::string text;
        char const* error;
    };
    // The cases follow the layers of the format from the outside in: the outer base64, the comment
    // line, the presence of a second line, and the record in that line. Each text passes the
    // checks before the one it is meant to fail, so the messages stay distinct.
    std::vector<Case> const cases{
        {"not base64!", "the updater public key is not base64 text"},
        {base64_encode(std::string_view("RWQBAgMEBQYHCA==\n")), "the updater public key does not begin with a comment line"},
        {base64_encode(std::string_view("untrusted comment: x")), "the updater public key has no second line"},
        {base64_encode(std::string_view("untrusted comment: x\nRWQBAgMEBQYHCA==\n")),
         "the updater public key is not an Ed25519 key record"},
    };
    for (auto const& c : cases) {
        auto refused = updater::parse_public_key(c.text);
        // Must be an assertion that ends the test, because reading the error of a successful
        // result on the next line would not be valid.
        ASSERT_FALSE(refused.has_value()) << c.error;
        EXPECT_EQ(refused.error().message(), c.error);
    }

    // A signature of the whole file ("Ed") instead of its digest ("ED") is not accepted.
    std::vector<std::uint8_t> legacy{'E', 'd'};
    // Fills the record up to the full 2 + 8 + 64 = 74 bytes, so its length is right and the tag is
    // the reason for the refusal.
    legacy.resize(74, 0);
    auto legacy_text = base64_encode("untrusted comment: legacy\n" + base64_encode(legacy) + "\n");
    auto refused = updater::parse_signature(legacy_text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the update signature uses an unsupported algorithm");
}

} // namespace
} // namespace tarvex::shell
