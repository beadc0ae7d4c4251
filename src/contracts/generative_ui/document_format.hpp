#pragma once
// Reading and writing the records of a generative-UI document.
//
// Readers are strict: unknown, repeated and missing keys fail; a default fills only an absent
// key; enumerations are exact wire strings (or a map with that single key and a null value);
// records other than a node may be given positionally. The first failure ends the read and is
// the one message returned; no partial record is kept. From text a failure ends with " at " and
// the JSON pointer of the value it concerns.
//
// The writer gives the canonical compact text: every key in declaration order with defaults
// filled in, an absent optional value as null (an action's capabilityVersion and schemaHash are
// left out instead), a binding's schema with its members sorted at every depth. Reading the
// written text and writing it again gives the same bytes; the size limit and the document hash
// are taken over them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "contracts/generative_ui/document.hpp"
#include "contracts/generative_ui/read_tree.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace tarvex::contracts::generative_ui {

// A reader's result: the failure is the reader's text, which callers quote whole (a stored
// document's serialization error, a request's invalid-argument answer).
template <class T>
using UiReadResult = TextResult<T>;

[[nodiscard]] UiReadResult<UiDocumentV1> read_ui_document_text(std::string_view text);
[[nodiscard]] UiReadResult<UiDocumentV1> read_ui_document(nlohmann::json const& value);
[[nodiscard]] UiReadResult<UiDocumentV1> read_ui_document(UiReadValue const& value, UiReadSource source);

// `deserialize_ui_node`: one node with its whole subtree.
[[nodiscard]] UiReadResult<UiNodeV1> read_ui_node_text(std::string_view text);
[[nodiscard]] UiReadResult<UiNodeV1> read_ui_node(nlohmann::json const& value);
[[nodiscard]] UiReadResult<UiNodeV1> read_ui_node(UiReadValue const& value, UiReadSource source);

[[nodiscard]] UiReadResult<DataBindingV1> read_data_binding_text(std::string_view text);
[[nodiscard]] UiReadResult<DataBindingV1> read_data_binding(nlohmann::json const& value);
[[nodiscard]] UiReadResult<DataBindingV1> read_data_binding(UiReadValue const& value, UiReadSource source);

[[nodiscard]] UiReadResult<UiActionV1> read_ui_action_text(std::string_view text);
[[nodiscard]] UiReadResult<UiActionV1> read_ui_action(nlohmann::json const& value);

enum class DataBindingField : std::uint8_t { Id, Schema, Sensitivity, DataRef };
// The binding field a key names, or the unknown-field message listing the four keys.
[[nodiscard]] UiReadResult<DataBindingField> visit_data_binding_field(std::string_view key);

void append_ui_document(std::string& out, UiDocumentV1 const& document);
[[nodiscard]] std::string write_ui_document(UiDocumentV1 const& document);
void append_ui_node(std::string& out, UiNodeV1 const& node);
void append_data_binding(std::string& out, DataBindingV1 const& binding);
void append_ui_action(std::string& out, UiActionV1 const& action);

// Messages of the readers, shared with the patch records.
[[nodiscard]] std::string unknown_variant_text(std::string_view value, std::span<std::string_view const> names);

} // namespace tarvex::contracts::generative_ui
