#pragma once
// The UI composer: the command's source stage and draft, and the background task that asks the
// model for a document, checks it against the document rules and the capabilities, and stores
// the artifact as "ready" or "failed" with an audit row and the event "ui-artifact:changed".
// The task is detached and owns its inputs; nothing waits for it and nothing cancels it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contracts/generative_ui/patch.hpp"
#include "contracts/ui_artifact_writes.hpp"
#include "core/json.hpp"
#include "generative_ui/artifacts.hpp"
#include "generative_ui/capabilities.hpp"

namespace tarvex::llm {
class LlmClient;
struct LlmChatRequest;
} // namespace tarvex::llm

namespace tarvex::generative_ui {

using contracts::generative_ui::UiArtifactStatus;
using contracts::generative_ui::UiDocumentV1;

// A front-end event: its name and payload. Failures to deliver are the sink's own business.
using UiEventSink = std::function<void(std::string_view event, nlohmann::json const& payload)>;

struct UiComposeSource {
    std::string session_id;
    std::string message_id;
    std::optional<std::string> execution_id;
    std::string task_summary; // redacted, at most 4000 characters
};

struct ComposerServices {
    std::shared_ptr<storage::StorageEngine> storage;
    std::shared_ptr<llm::LlmClient> llm;
    std::shared_ptr<UiCapabilityRegistry> registry;
    UiEventSink emit;
};

inline constexpr std::size_t composer_summary_chars = 4000;
inline constexpr std::size_t composer_title_chars = 160;
inline constexpr std::string_view composer_draft_body = "正在准备专用工作台";
inline constexpr std::string_view composer_failed_body = "工作台生成失败，原始任务结果仍可正常使用";

// One summary node "root" titled "Tarvex Workspace" with the body; no bindings.
[[nodiscard]] UiDocumentV1 composer_placeholder_document(std::string body);

// The artifact write: the document checked and hashed, the title trimmed and cut to 160 chars.
[[nodiscard]] Result<contracts::UpsertUiArtifact>
build_composer_artifact(std::string artifact_id, Owner owner, UiComposeSource const& source, std::string_view title,
                        std::optional<std::string> summary, UiArtifactStatus status, std::int64_t sequence,
                        UiDocumentV1 const& document);

// One six-key object per available capability, in list order.
[[nodiscard]] std::vector<nlohmann::json> build_host_action_catalog(std::vector<tools::ExecutableToolNodeV1> const& records);

// Every action_bar action must name a capability of the records (unavailable ones included) by
// exactly its version and schema hash.
[[nodiscard]] Result<void> check_action_capability_bindings(UiDocumentV1 const& document,
                                                            std::vector<tools::ExecutableToolNodeV1> const& records);

// The one request of a composition: two messages, JSON object output, temperature 0, 6000 tokens.
[[nodiscard]] llm::LlmChatRequest composer_request(std::string user_message);

// The task body: every outcome goes to the artifact, the audit log, the event and the log.
[[nodiscard]] boost::asio::awaitable<void> compose_ui_for_message(ComposerServices services, std::string artifact_id,
                                                                  Owner owner, UiComposeSource source);

[[nodiscard]] boost::asio::awaitable<void> report_ui_composer_failure(ComposerServices const& services,
                                                                      std::string artifact_id, Owner owner,
                                                                      UiComposeSource const& source,
                                                                      std::string_view code);

// ---- the command ----

struct UiComposeForMessageRequestV1 {
    std::string session_id;
    std::string message_id;
};

struct UiComposeForMessageResponseV1 {
    bool eligible = false;
    std::string reason;
    std::optional<UiArtifactV1> artifact;
};

// {"eligible", "reason", "artifact"} in this order; artifact null when none.
[[nodiscard]] std::string write_compose_response(UiComposeForMessageResponseV1 const& response);

// The message's metadata as one JSON value, or none for absent or unreadable text.
[[nodiscard]] std::optional<nlohmann::json> parse_message_metadata(std::optional<std::string> const& metadata);
// "execution_id" decides when it is a key (a string gives it, anything else none); else "executionId".
[[nodiscard]] std::optional<std::string> execution_id_from_metadata(std::optional<nlohmann::json> const& metadata);

// The message text trimmed, redacted, then cut to its first 4000 characters.
[[nodiscard]] std::string composer_task_summary(std::string_view content);

// Starts the composer task for a stored draft.
using ComposerScheduler = std::function<void(std::string artifact_id, Owner owner, UiComposeSource source)>;

// Finds the message and its run, and for an ended run stores the draft, schedules the task
// (also when the read-back fails, so no draft is left without its task) and answers the draft.
[[nodiscard]] boost::asio::awaitable<UiOutcome<UiComposeForMessageResponseV1>>
compose_for_message(std::shared_ptr<storage::StorageEngine> storage, UiComposeForMessageRequestV1 request, Owner owner,
                    ComposerScheduler schedule);

} // namespace tarvex::generative_ui
