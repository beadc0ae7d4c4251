#pragma once
// The records that artifact commands take from the front-end: a new artifact and one binding's
// data. Read like every record of the contract: an object with exactly the listed keys, or the
// positional form holding every value (null for an absent optional one).

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "contracts/generative_ui/document.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "contracts/generative_ui/patch.hpp"

namespace tarvex::contracts::generative_ui {

struct CreateUiArtifactRequestV1 {
    std::string session_id;
    std::optional<std::string> message_id;
    std::optional<std::string> execution_id;
    std::optional<std::string> workflow_id;
    std::string title;
    std::optional<std::string> summary;
    UiArtifactStatus status = UiArtifactStatus::Ready;
    UiDocumentV1 document;
};

struct PutUiArtifactDataRequestV1 {
    std::string artifact_id;
    std::string binding_id;
    nlohmann::json value; // any JSON value; null is a value
};

[[nodiscard]] UiReadResult<CreateUiArtifactRequestV1> read_create_ui_artifact_request(nlohmann::json const& value);
[[nodiscard]] UiReadResult<PutUiArtifactDataRequestV1> read_put_ui_artifact_data_request(nlohmann::json const& value);

} // namespace tarvex::contracts::generative_ui
