#pragma once
// The HTML workflow runtime: a loopback HTTP server that exported pages, opened from disk in a
// browser, call to see that the program runs (GET /health) and to run one step of a package
// (POST /api/execute). It lives as long as the program and keeps the state that the status and
// export commands read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "workflow_html_runtime/step_runner.hpp"

namespace tarvex {
class Runtime;
class AsyncMutex;
}

namespace tarvex::workflow_html_runtime {

inline constexpr std::uint16_t default_runtime_port = 38417;
inline constexpr std::string_view runtime_port_variable = "TARVEX_WORKFLOW_HTML_RUNTIME_PORT";
inline constexpr std::string_view runtime_host = "127.0.0.1";
// Steps running at once across all packages; a permit is held only while a step runs.
inline constexpr std::size_t step_permits = 8;
inline constexpr std::size_t request_body_limit = 1 << 20;

// The port rule: the whole text as an unsigned 16-bit decimal (one leading "+" allowed);
// anything else, or none, is the default port.
[[nodiscard]] std::uint16_t parse_runtime_port(std::optional<std::string_view> text);
// The rule applied to the environment variable.
[[nodiscard]] std::uint16_t workflow_html_runtime_port();

[[nodiscard]] std::string runtime_base_url(std::uint16_t port);

struct WorkflowHtmlRuntimeOptions {
    std::uint16_t port = default_runtime_port; // 0: an ephemeral port
    // The whole request, head and body.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
    StepRunOptions step;
};

struct WorkflowHtmlRuntimeStatus {
    bool available = false;
    std::string host;
    std::uint16_t port = 0;
    std::string base_url;
    std::optional<std::string> error;
};

class WorkflowHtmlRuntime {
public:
    // Binds 127.0.0.1 and starts serving. other "HTML 工作流 Runtime 端口 N 绑定失败（可能已被其他
    // 实例占用）: ..." when the port cannot be bound.
    [[nodiscard]] static Result<std::shared_ptr<WorkflowHtmlRuntime>>
    serve(Runtime& runtime, std::filesystem::path data_dir, WorkflowHtmlRuntimeOptions options = {});
    ~WorkflowHtmlRuntime();
    WorkflowHtmlRuntime(WorkflowHtmlRuntime const&) = delete;
    WorkflowHtmlRuntime& operator=(WorkflowHtmlRuntime const&) = delete;

    [[nodiscard]] std::string_view host() const { return runtime_host; }
    // The bound port (the ephemeral one when 0 was asked).
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string base_url() const { return runtime_base_url(port()); }
    [[nodiscard]] std::filesystem::path const& data_dir() const;
    [[nodiscard]] WorkflowHtmlRuntimeStatus status() const;
    // Held around every change of the package registry.
    [[nodiscard]] AsyncMutex& registry_lock();
    // Stops listening; safe more than once.
    void stop();

    struct State;

private:
    explicit WorkflowHtmlRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace tarvex::workflow_html_runtime
