#include "plugin_install/plugin_preflight.hpp"

// The dry run takes no lock and changes nothing that lasts: its one write is its own scratch
// folder, private to the user, made under a fresh name that must not exist yet (a folder someone
// prepared under that name is not written into), and removed before the answer whatever the
// validation gave.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <system_error>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/error_retell.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "plugin_market/repository_archive.hpp"

namespace tarvex::plugin_install {

namespace fs = std::filesystem;
using namespace plugin_market;
using namespace installed_plugins;

namespace {

constexpr std::chrono::milliseconds preflight_time_limit{90'000};
constexpr std::string_view scratch_prefix = "tarvex-plugin-preflight-";
constexpr std::size_t shown_commit_length = 12;

using Failure = std::unexpected<AppError>;

fs::path temporary_folder()
{
    if (char const* set = std::getenv("TMPDIR"); set != nullptr && *set != '\0')
        return set;
    return "/tmp";
}

// The validation in the scratch folder and the folder's removal, on the blocking pool.
struct ScratchOutcome {
    Result<std::vector<PluginOwnedFile>> files;
    std::optional<std::string> job_failure;
};

ScratchOutcome validate_in_scratch(std::shared_ptr<std::string const> const& archive, PluginMarketEntry const& entry,
                                   fs::path const& scratch)
{
    ScratchOutcome outcome{Failure(AppError::internal(std::string())), std::nullopt};
    try {
        auto const bytes = std::as_bytes(std::span(archive->data(), archive->size()));
        outcome.files = market_result(validate_plugin_archive(bytes, entry, scratch), &AppError::validation);
    } catch (std::exception const& thrown) {
        outcome.job_failure = thrown.what();
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return outcome;
}

} // namespace

boost::asio::awaitable<Result<PluginReadiness>> preflight_plugin(PluginInstallContext context,
                                                                PluginPreflightRequest request)
{
    auto entry = CO_TRY(market_result(find_plugin_market_entry(context.app_data_dir, request.plugin_id, context.skill_name),
                                      &AppError::invalid_input));
    if (entry.installation_policy == "NOT_AVAILABLE")
        co_return PluginReadiness{PluginReadinessStatus::Blocked, {"上游市场禁止安装此插件。"}};
    if (entry.readiness.status == PluginReadinessStatus::Blocked)
        co_return entry.readiness;

    // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
    RepositoryArchiveSource archive_source{context.code_hosting_api_base, entry.source.repository};
    auto downloading = download_plugin_repository_archive(*context.runtime, std::move(archive_source),
                                                          entry.source.commit, preflight_time_limit);
    auto downloaded = co_await std::move(downloading);
    auto archive_bytes = CO_TRY(market_result(std::move(downloaded), &AppError::cloud_api));
    auto const archive = std::make_shared<std::string const>(std::move(archive_bytes));

    auto const parent = temporary_folder();
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        co_return Failure(with_message_prefix("创建插件预检目录失败: ", AppError::io_from_errno(error.value())));
    auto const scratch = parent / (std::string(scratch_prefix) + new_uuid_v4());
    if (::mkdir(scratch.c_str(), private_directory_mode) != 0)
        co_return Failure(with_message_prefix("创建插件预检目录失败: ", AppError::io_from_errno(errno)));

    auto job = [archive, job_entry = entry, scratch] { return validate_in_scratch(archive, job_entry, scratch); };
    auto validated = co_await run_blocking(*context.runtime, std::move(job));
    if (validated.job_failure)
        co_return Failure(AppError::internal("插件解包任务失败: " + *validated.job_failure));
    if (!validated.files)
        co_return Failure(std::move(validated.files).error());

    auto readiness = std::move(entry.readiness);
    auto const& commit = entry.source.commit;
    readiness.messages.push_back("已验证 " + std::to_string(validated.files->size()) + " 个文件，来源固定到 " +
                                 commit.substr(0, shown_commit_length) + "。");
    co_return readiness;
}

} // namespace tarvex::plugin_install
