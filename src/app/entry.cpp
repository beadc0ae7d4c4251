#include "app/entry.hpp"

#include <pthread.h>

#include <cstdlib>
#include <future>
#include <iostream>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/assembly.hpp"
#include "app/command_line.hpp"
#include "app/context/assets.hpp"
#include "app/context/context.hpp"
#include "app/instance_lock.hpp"
#include "app/modules.hpp"
#include "app/setup.hpp"
#include "bug_report/bug_reporter.hpp"
#include "bug_report/diagnostics_log.hpp"
#include "bug_report/redaction.hpp"
#include "core/async.hpp"
#include "core/freed_memory.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/paths.hpp"
#include "platform/private_socket.hpp"
#include "platform/process_limits.hpp"
#include "platform/shell/shell.hpp"

namespace tarvex::app {

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;
// Exit waits this long, once the areas have ended, for the page's cut calls to leave.
constexpr std::chrono::seconds commands_end_bound{5};
// And then this long for the runtime's threads, which a command that computes (and never awaits
// the cut) holds until it is done.
constexpr std::chrono::seconds runtime_stop_bound{2};

std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void start_logging(std::shared_ptr<bug_report::DiagnosticsLogWriter> writer,
                   std::shared_ptr<bug_report::BugReporter> reporter)
{
    log::install(log::Filter::from_environment(),
                 {log::make_console_sink(), std::move(writer),
                  std::make_shared<bug_report::BugReportSink>(std::move(reporter))});
    log::info("tarvex", "诊断日志已启用", {{"operation", "desktop.startup.diagnostics"}});
    log::info("tarvex", "Tarvex desktop 启动");
}

// Builds the generated context on a short-lived thread with an 8 MiB stack, then joins it.
std::optional<Result<GeneratedContext>> build_context_on_large_stack(std::shared_ptr<shell::AssetProvider const> assets)
{
    struct Job {
        std::shared_ptr<shell::AssetProvider const> assets;
        std::optional<Result<GeneratedContext>> result;
    } job{std::move(assets), std::nullopt};
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t thread{};
    auto body = [](void* raw) -> void* {
        auto* work = static_cast<Job*>(raw);
        ::pthread_setname_np(::pthread_self(), "tarvex-context");
        work->result = build_generated_context(std::move(work->assets));
        return nullptr;
    };
    int created = ::pthread_create(&thread, &attributes, body, &job);
    ::pthread_attr_destroy(&attributes);
    if (created != 0)
        return std::nullopt;
    ::pthread_join(thread, nullptr);
    return std::move(job.result);
}

} // namespace

int run_app(std::vector<std::string> const& args, EventLoop& loop)
{
    // 1. An area's helper mode (the office PDF plug-in): nothing else of the program starts.
    for (auto const& module : area_modules())
        if (module.helper_mode != nullptr)
            if (auto code = module.helper_mode(args))
                return *code;

    // 2-3. The option and the release-smoke directory.
    auto parsed = parse_start_options(args, environment("TARVEX_DESKTOP_RELEASE_SMOKE_DATA_DIR"));
    if (auto* failure = std::get_if<UsageFailure>(&parsed)) {
        std::cerr << failure->line << '\n';
        return 2;
    }
    auto options = std::get<StartOptions>(std::move(parsed));

    // 4. Single-instance lock, held until the process ends.
    auto locked = acquire_instance_lock(bug_report::diagnostics_log_file_path());
    if (std::holds_alternative<AlreadyRunning>(locked)) {
        std::cerr << already_running_line << '\n';
        return 0;
    }
    if (auto* failure = std::get_if<LockFailure>(&locked)) {
        std::cerr << lock_failure_prefix << failure->reason << '\n';
        return 1;
    }
    auto instance_lock = std::get<InstanceLock>(std::move(locked));

    // 5-8. Bug reporter, diagnostics log, logging pipeline, start-up lines. Every event is
    // redacted before it is written: the slowest patterns compile meanwhile.
    bug_report::prepare_redaction();
    auto reporter = bug_report::create_bug_reporter(std::string(app_version));
    start_logging(bug_report::open_diagnostics_log(), reporter);

    // Descriptors: the soft limit up to the hard one, before anything holds sockets or pipes.
    if (auto raised = platform::raise_descriptor_limit(); !raised)
        log::warn("tarvex::platform", "无法提高文件描述符上限", {{"error", format_app_error(raised.error())}});
    // Socket directories of an earlier run that was killed; the instance lock is held by now.
    if (auto removed = platform::remove_stale_private_sockets(); removed > 0)
        log::info("tarvex::platform", "已清理残留的控制套接字目录", {{"removed", removed}});

    // 10. The generated context, on its own large-stack thread.
    auto context = build_context_on_large_stack(make_embedded_asset_provider());
    if (!context) {
        std::cerr << "unable to create thread with 8MiB stack\n";
        return exit_fatal;
    }
    if (!*context) {
        std::cerr << "the generated application context failed during its creation: "
                  << format_app_error(context->error()) << '\n';
        return exit_fatal;
    }

    // 9, 11 and 12. The shell (plugins, managed state, the command handler), built around the
    // window layer's services; the event loop; the set-up hook once the loop is ready.
    Runtime runtime(0, 0, ThreadStart::TwoCoreUntilStarted);
    SetupInputs setup_inputs{options.runtime_self_check_output, options.release_smoke_data_dir};
    std::optional<AssembledShell> assembled;
    bool reported = false;
    // Ends when set-up does: the exit handling must not run beside a set-up still under way.
    std::promise<void> setup_ended;
    auto setup_end = setup_ended.get_future();
    bool setup_started = false;
    // The children's scratch folders that killed runs left in the temporary folder go beside the
    // first commands, not before them; the exit waits for the sweep it began.
    std::promise<void> scratch_sweep_ended;
    auto scratch_swept = scratch_sweep_ended.get_future();
    LoopCallbacks callbacks{
        [&](shell::AppServices services) -> Result<std::shared_ptr<shell::Shell>> {
            auto built = assemble_shell(std::move(services), **context, reporter);
            if (!built) {
                std::cerr << "Tarvex 构建失败: " << format_app_error(built.error()) << '\n';
                reported = true;
                return std::unexpected(std::move(built).error());
            }
            assembled = std::move(*built);
            return assembled->shell;
        },
        [&](shell::Shell&, LoopCallbacks::SetupDone done) {
            setup_started = true;
            run_setup_hook(assembled->app, std::move(setup_inputs), [&, done = std::move(done)](Result<void> ready) {
                if (!ready) {
                    std::cerr << format_app_error(ready.error()) << '\n';
                    reported = true;
                }
                done(std::move(ready));
                // The first commands run on the threads set-up ran on while the rest start: the
                // held-back threads' starts (dozens on a large machine) would otherwise stand
                // between the end of set-up and the first answer.
                runtime.start_all_threads();
                // Set-up's working memory (schemas, catalogues, the tool registry's documents)
                // is freed by now, but malloc keeps the freed pages of each thread's arena for
                // reuse. They go back once, off the window's thread.
                boost::asio::post(runtime.blocking_pool(), [] { return_freed_memory(); });
                post_blocking(runtime, [ended = std::move(scratch_sweep_ended)]() mutable {
                    (void)platform::sweep_scratch_folders(platform::temporary_dir());
                    ended.set_value();
                });
                setup_ended.set_value();
            });
        },
    };
    auto code = loop.run(runtime, **context, std::move(callbacks));
    if (setup_started)
        setup_end.wait();
    if (assembled) {
        // The page's calls still running are cut first; they leave while the areas end.
        assembled->dispatcher->cut_tasks();
        handle_run_event(*assembled->app, RunEvent::Exit);
        (void)assembled->dispatcher->end_tasks_at_exit(commands_end_bound);
    }
    if (setup_started)
        scratch_swept.wait(); // a sweep the pool dropped unstarted breaks its promise
    if (!code && !reported)
        std::cerr << "Tarvex 构建失败: " << format_app_error(code.error()) << '\n';
    int const status = code ? *code : exit_fatal;
    if (!runtime.shutdown(runtime_stop_bound)) {
        // A command still computes on the runtime's state and would read freed memory in the
        // static destructors: the process ends here without them. Nothing is freed on the way
        // (the areas' state, the runtime's and the statics stay), so a command that ends
        // meanwhile finds what it touches. The areas have ended and the database's every commit
        // is on disk; what stays open the system closes.
        log::warn("tarvex", "退出时仍有命令在计算，进程直接结束");
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::quick_exit(status);
    }
    return status;
}

} // namespace tarvex::app
