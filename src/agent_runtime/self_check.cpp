#include "agent_runtime/self_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_runtime/model_canary.hpp"
#include "agent_runtime/run_context.hpp"
#include "agent_runtime/runtime_readiness.hpp"
#include "config/settings_store.hpp"
#include "core/fault.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/store_files.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"

namespace tarvex::agent_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view self_check_operation = "desktop.runtime_self_check";
constexpr std::string_view managed_model_operation = "desktop.runtime_self_check.managed_model";
constexpr std::string_view startup_target = "tarvex";
// Longer than both canaries together, each bounded by its 75 s deadline.
constexpr std::int64_t smoke_token_lifetime_seconds = 3600;

std::string system_text(std::error_code error) { return error.message(); }

json fault_json(AppError error, std::string_view operation)
{
    return client_fault_value(convert_app_error(std::move(error), operation, std::nullopt, std::nullopt));
}

// The canary twice, the second only after the first passed; the token is cleared whatever the
// outcome.
asio::awaitable<Result<json>> run_canaries(AgentRuntimeService& service, config::SettingsStore* settings,
                                          std::string token)
{
    // The smoke token counts as fresh for the whole check: nothing could renew it.
    if (settings)
        settings->replace_device_token_in_memory(std::move(token), unix_seconds_now() + smoke_token_lifetime_seconds);
    std::string plain_model(canary_model_id);
    std::string plain_level = "off";
    auto plain = co_await run_model_canary(service, std::move(plain_model), std::move(plain_level), false);
    std::optional<Result<ManagedModelCanaryCheck>> reasoning;
    if (plain) {
        std::string reasoning_model(canary_model_id);
        std::string reasoning_level = "high";
        reasoning = co_await run_model_canary(service, std::move(reasoning_model), std::move(reasoning_level), true);
    }
    if (settings)
        settings->replace_device_token_in_memory(std::nullopt);
    if (!plain)
        co_return std::unexpected(std::move(plain).error());
    if (!*reasoning)
        co_return std::unexpected(std::move(*reasoning).error());
    co_return json{{"model", canary_model_id},
                   {"thinkingOff", canary_check_json(*plain)},
                   {"thinkingOn", canary_check_json(**reasoning)}};
}

} // namespace

std::optional<std::string> read_smoke_access_token(char const* value)
{
    if (!value || !is_valid_utf8(value) || trim_unicode_whitespace(value).empty())
        return std::nullopt;
    return std::string(value);
}

json build_self_check_failure_report(std::string_view stage, std::string_view local_status,
                                     std::string_view managed_status, json fault)
{
    return json{{"failureStage", stage},         {"fault", std::move(fault)},
                {"localRuntimeStatus", local_status}, {"managedModelStatus", managed_status},
                {"ok", false},                   {"schemaVersion", 2}};
}

json build_self_check_success_report(json runtime_state, std::optional<json> managed_model)
{
    bool const ran = managed_model.has_value();
    return json{{"managedModel", ran ? std::move(*managed_model) : json(nullptr)},
                {"managedModelStatus", ran ? "passed" : "skipped_no_access_token"},
                {"ok", true},
                {"runtime", std::move(runtime_state)},
                {"schemaVersion", 2}};
}

Result<void> write_self_check_report(fs::path const& path, json const& report)
{
    // A path that is only a root has no parent to write beside.
    std::optional<fs::path> parent;
    if (path.has_relative_path())
        parent = path.parent_path();
    // A path that ends in '/' names a folder and no file: refused before any folder of it is made.
    if (parent && names_folder(path.native()))
        return std::unexpected(AppError::invalid_input("环境检查输出文件名非法"));
    // The user named the path: its folders are made, and its file refused, as any write of a
    // user's path would (never one of the program's own store files).
    if (parent) {
        if (auto made = create_user_folder(*parent); !made)
            return std::unexpected(AppError::io(made.error().io_kind(), "创建环境检查输出目录失败: " + made.error().message()));
    }
    TRY(refuse_store_file(path));
    std::string text;
    try {
        // nlohmann::json keeps its keys sorted by bytes at every level.
        text = report.dump(2);
    } catch (std::exception const& thrown) {
        return std::unexpected(AppError::serialization(std::string("序列化环境检查报告失败: ") + thrown.what()));
    }
    if (!parent)
        return std::unexpected(AppError::invalid_input("环境检查输出路径缺少父目录"));
    auto const name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::unexpected(AppError::invalid_input("环境检查输出文件名非法"));
    // Only a regular file is replaced (a link the user laid leads to the file it ends at); a FIFO,
    // a socket or a device standing at the path is refused before anything is written.
    auto target = file_to_replace(path);
    if (!target)
        return std::unexpected(AppError::io(target.error().io_kind(), "提交环境检查报告失败: " + target.error().message()));
    auto const temporary = target->parent_path() / ("." + target->filename().string() + "." + std::to_string(::getpid()) + ".tmp");

    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file_mode);
    auto discard = [&](AppError failure) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(failure));
    };
    // The caller reads errno as the argument, before the clean-up can change it.
    auto system_failure = [&](std::string_view what, int number) {
        return discard(AppError::io(io_error_kind_from_errno(number),
                                    std::string(what) + system_text({number, std::generic_category()})));
    };
    if (fd < 0)
        return system_failure("创建环境检查临时报告失败: ", errno);
    if (auto written = write_all(fd, text); !written)
        return discard(AppError::io(written.error().io_kind(), "写入环境检查临时报告失败: " + written.error().message()));
    if (::fsync(fd) != 0)
        return system_failure("同步环境检查临时报告失败: ", errno);
    if (::rename(temporary.c_str(), target->c_str()) != 0)
        return system_failure("提交环境检查报告失败: ", errno);
    ::close(fd);
    return {};
}

asio::awaitable<int> run_runtime_self_check(AgentRuntimeService& service, config::SettingsStore* settings,
                                            fs::path report_path, std::optional<std::string> access_token)
{
    json report;
    auto prepared = co_await prepare_runtime(service);
    if (!prepared) {
        report = build_self_check_failure_report("local_runtime_prepare", "failed", "not_run",
                                                 fault_json(std::move(prepared).error(), self_check_operation));
    } else if (!access_token) {
        report = build_self_check_success_report(json(serialize_runtime_state(*prepared)), std::nullopt);
    } else {
        auto checked = co_await run_canaries(service, settings, std::move(*access_token));
        if (checked)
            report = build_self_check_success_report(json(serialize_runtime_state(*prepared)), std::move(*checked));
        else
            report = build_self_check_failure_report("managed_model_canary", "passed", "failed",
                                                     fault_json(std::move(checked).error(), managed_model_operation));
    }
    bool const ok = report.at("ok").get<bool>();
    auto written = write_self_check_report(report_path, report);
    if (!written) {
        log::error(startup_target, "Agent runtime 检查报告写入失败",
                   {{"operation", "desktop.runtime_self_check.write"},
                    {"source_kind", "ioWrite"},
                    {"error", written.error().message()}});
        co_return self_check_failed_exit;
    }
    co_return ok ? self_check_passed_exit : self_check_failed_exit;
}

} // namespace tarvex::agent_runtime
