#pragma once
// The records that artifact commands take from the front-end: a new artifact and one binding's
// data. Read like every record of the contract: an object with exactly the listed keys, or the
// positional form holding every value (null for an absent optional one).

#include <optional>
#include <string>

#include "contracts/generative_ui/document.hpp"
#include "contracts/generative_ui/document_format.hpp"
#include "contracts/generative_ui/patch.hpp"
#include "core/json.hpp"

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

namespace tarvex::contracts::generative_ui {

// What the composer's model answers. Absent `summary` and `document` read as none; in the
// positional form all four values stand, null for none.
struct UiComposerOutputV1 {
    bool eligible = false;
    std::string title;
    std::optional<std::string> summary;
    std::optional<UiDocumentV1> document;
};

// From the model's text: only JSON whitespace may surround the one object. A failure names what
// was wrong and where: line and column for malformed text, the JSON pointer for a wrong shape.
[[nodiscard]] UiReadResult<UiComposerOutputV1> read_ui_composer_output_text(std::string_view text);

} // namespace tarvex::contracts::generative_ui
