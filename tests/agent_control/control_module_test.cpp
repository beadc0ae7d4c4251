// The runtime host's control module on the managed Node against a real server: the launched
// child's pid reaches the server right after the spawn, the module takes the channel's settings
// out of its environment, reads and changes a credential under a lease, calls host tools (one
// after the user's approval) and relays the project-trust question.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "agent_control/control_fixture.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace tarvex::agent_control::test {
namespace {

// Picks the first option offered and keeps the list for the test to inspect. An empty list makes
// at(0) throw.
class AnsweringPrompter final : public ProjectTrustPrompter {
public:
    Task<ProjectTrustAnswer> prompt_project_trust(ProjectTrustUiPrompt prompt) override
    {
        options = prompt.options;
        co_return ProjectTrustAnswer{false, prompt.options.at(0), std::nullopt};
    }
    std::vector<std::string> options;
};

// Starts node with the script, the channel's settings handed on descriptor 3 as the program hands
// them, and any further variables; gives the child's pid and the read end of its standard output
// (and of its standard error).
std::pair<pid_t, int> spawn_node(std::string const& endpoint, std::string const& token,
                                 std::vector<std::string> arguments = {TARVEX_TEST_CHECK_SCRIPT, TARVEX_TEST_RESOURCES},
                                 std::vector<std::string> env_text = {}, int* error_output = nullptr)
{
    int out[2], err[2];
    // Close-on-exec drops the pipes' original descriptors in the child, while the copies made by
    // dup2 lose the flag. Node thus starts with the ends placed on 1, 2 and 3 and no stray write
    // end that would hold back the end of a stream.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    int handed[2];
    EXPECT_EQ(::pipe2(handed, O_CLOEXEC), 0);
    auto const settings = json{{"endpoint", endpoint}, {"token", token}}.dump();
    // Written before the child exists: the few bytes fit in the pipe's buffer, so the write
    // doesn't wait for a reader. Closing the write end afterwards lets the child read to the end
    // of the stream.
    EXPECT_EQ(::write(handed[1], settings.data(), settings.size()), static_cast<ssize_t>(settings.size()));
    ::close(handed[1]);
    // The number must match the one in TARVEX_AGENT_CONTROL_FD below. The environment carries only
    // this number, not the token.
    posix_spawn_file_actions_adddup2(&actions, handed[0], 3);
    env_text.push_back("TARVEX_AGENT_CONTROL_FD=3");
    env_text.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> env;
    // The pointers are taken once env_text has its last item; a later push_back could move the
    // strings and leave them dangling.
    for (auto& item : env_text)
        env.push_back(item.data());
    env.push_back(nullptr);
    std::string node = TARVEX_TEST_NODE;
    std::vector<char*> argv{node.data()};
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so zero is the success value and errno isn't
    // consulted. The environment is the list built here, with nothing inherited from the test
    // process.
    EXPECT_EQ(::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    // The parent's copies of the child's ends go now. With its own write end still open, a reader
    // would not see the stream end when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(handed[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A caller that passes error_output owns that descriptor and has to close it, as it does the
    // returned one; read_all does so for either.
    if (error_output)
        *error_output = err[0];
    else
        ::close(err[0]);
    return {pid, out[0]};
}

// Collects output until the stream ends, an error occurs or the total wait runs out, and closes
// the descriptor in each case. Text cut off by the deadline is returned like complete text, so the
// caller judges it by the exit status or the content.
std::string read_all(int descriptor, std::chrono::seconds wait)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + tarvex::test::time_net(wait);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{descriptor, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[4096];
        auto n = ::read(descriptor, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(descriptor);
    return text;
}

TEST_F(ControlServerTest, TheHostControlModuleReadsCallsAndAsks)
{
    // The map is filled without its mutex because no server is running yet.
    credentials->stored[CredentialRoute{"openai", "acc-1"}] = json{{"type", "api_key"}, {"key", "sk-test"}};
    auto read_notes = catalog_entry("read_notes");
    auto wipe = catalog_entry("wipe_disk");
    wipe.action_class = "irreversible";
    auto hidden = catalog_entry("not_now");
    // This entry is in the catalog but must be missing from the tools the module reports below.
    hidden.availability = "disabled";
    tools->catalog = {{read_notes, false}, {wipe, false}, {hidden, false}};
    // The refusal hangs on the approval flag alone, so wipe_disk can succeed only if the flag
    // reaches the adapter as true. Other tools echo their name and text: read_notes with "hi"
    // gives "read_notes: hi".
    tools->executor = [](std::string name, std::string, json arguments, bool approved) -> Task<json> {
        if (name == "wipe_disk" && !approved)
            co_return std::unexpected(AppError::security_violation("host tool requires explicit user approval"));
        co_return json{{"result", {{"content", {{{"type", "text"}, {"text", name + ": " + arguments.value("text", "")}}}},
                                   {"details", {{"toolName", name}}},
                                   {"isError", false}}}};
    };
    auto prompter = std::make_shared<AnsweringPrompter>();
    // Started directly, not through start(), which would announce this process's pid; here the
    // client is the child.
    auto started = start_control_server(runtime, ControlServerConfig{new_control_pipe_name(), token, control_frame_limit},
                                        ControlHandlers{credentials, tools, prompter});
    ASSERT_TRUE(started);
    auto [pid, output] = spawn_node(started->endpoint(), token);
    // The pid is known only after the spawn, so the child may already be running when the server
    // learns it.
    started->set_client_pid(pid);
    // Output is drained before waitpid; a child blocked on a full pipe would otherwise never exit.
    auto text = read_all(output, std::chrono::seconds(60));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked before parsing, so that a failed script shows its output instead of a JSON
    // exception.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    auto seen = json::parse(text);

    EXPECT_EQ(seen["childSees"], (json{nullptr, false})) << "a tool's child finds neither the token nor its descriptor";
    EXPECT_EQ(seen["read"], (json{{"type", "api_key"}, {"key", "sk-test"}}));
    EXPECT_EQ(seen["modified"], (json{{"type", "api_key"}, {"key", "rotated"}}));
    CredentialRoute const route{"openai", "acc-1"};
    // Looks in the adapter's own map, so the change is known to have been committed and not merely
    // reported back by the module.
    EXPECT_EQ(credentials->stored[route]["key"], "rotated");
    // json::array is spelled out because braces around a single object may be taken for the object
    // itself.
    EXPECT_EQ(seen["listed"], (json::array({{{"providerId", "openai"}, {"type", "api_key"}}})));
    EXPECT_TRUE(seen["unrouted"].is_null());
    EXPECT_EQ(seen["tools"], (json{"read_notes", "wipe_disk"}));
    EXPECT_EQ(seen["called"]["content"], (json::array({{{"type", "text"}, {"text", "read_notes: hi"}}})));
    EXPECT_EQ(seen["approval"], "ran");
    EXPECT_EQ(seen["trust"], (json{{"trusted", "yes"}}));
    // The prompter saw two options; the answer was the first of them.
    EXPECT_EQ(prompter->options.size(), 2u);
}

TEST_F(ControlServerTest, TheRealHostConnectsBeforeItServes)
{
    tools->catalog = {{catalog_entry("read_notes"), false}};
    auto started = start_control_server(runtime, ControlServerConfig{new_control_pipe_name(), token, control_frame_limit},
                                        handlers());
    ASSERT_TRUE(started);
    auto scratch = fs::temp_directory_path() / ("tarvex-control-host-" + std::to_string(::getpid()));
    // Only the working folder is created here; the data folder is just named to the host.
    fs::create_directories(scratch / "cwd");
    int error_output = -1;
    // HOME and both folders point into the scratch directory, which keeps the user's own settings
    // out of the run and lets one removal clear up.
    auto [pid, output] = spawn_node(started->endpoint(), token, {std::string(TARVEX_TEST_HOST_DIR) + "/host.mjs"},
                                    {"TARVEX_AGENT_CWD=" + (scratch / "cwd").string(),
                                     "TARVEX_AGENT_DATA_DIR=" + (scratch / "data").string(), "HOME=" + scratch.string()},
                                    &error_output);
    started->set_client_pid(pid);
    // list_calls is atomic because the server's side raises it while this thread polls. The first
    // listing shows that the host connected and was let through.
    tarvex::testing::eventually([&] { return tools->list_calls.load() != 0; }, std::chrono::milliseconds(50));
    EXPECT_GE(tools->list_calls.load(), 1) << "the host lists the host tools before the agent loads";
    // Both files are read while the process lives, since they are of no use once it has been
    // killed and reaped.
    for (auto const* part : {"environ", "cmdline"}) {
        auto const text = tarvex::testing::proc_file(pid, part);
        EXPECT_EQ(text.find(token), std::string::npos) << "the control token is readable in /proc/<host>/" << part;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(output);
    // Read after the kill: with the host's write end gone, the read stops at the end of the
    // stream, and the two seconds matter only if another process still holds it.
    auto diagnostics = read_all(error_output, std::chrono::seconds(2));
    EXPECT_EQ(diagnostics.find("control channel unavailable"), std::string::npos) << diagnostics;
    fs::remove_all(scratch);
}

} // namespace
} // namespace tarvex::agent_control::test
