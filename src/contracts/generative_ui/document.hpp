#pragma once
// The generative-UI document: a tree of nodes, each one of 23 component kinds with its props
// record, plus the data bindings the components name. Plain values owned by their parent;
// copies are deep. Reading (document_read.hpp) checks the form only; the validator
// (document_check.hpp) judges identifiers, limits and references.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace tarvex::contracts::generative_ui {

enum class UiGap : std::uint8_t { Small, Medium, Large };
enum class UiDirection : std::uint8_t { Vertical, Horizontal };
enum class UiTextTone : std::uint8_t { Primary, Muted, Success, Warning, Danger };
enum class UiTextStyle : std::uint8_t { Body, Heading, Caption };
enum class UiKpiTone : std::uint8_t { Neutral, Positive, Negative, Warning };
enum class UiChartVariant : std::uint8_t { Line, Bar, Area };
enum class UiColumnAlign : std::uint8_t { Start, Center, End };
enum class UiRiskSeverity : std::uint8_t { Low, Medium, High, Critical };
enum class UiStepStatus : std::uint8_t { Pending, Running, Completed, Failed, WaitingApproval };
enum class UiInputType : std::uint8_t { Text, Number, Date };
enum class UiActionStyle : std::uint8_t { Primary, Secondary, Destructive };
enum class DataSensitivity : std::uint8_t { Public, Private, Restricted };

struct GridProps {
    std::uint8_t columns = 0;
    UiGap gap = UiGap::Medium;
    bool operator==(GridProps const&) const = default;
};
struct StackProps {
    UiDirection direction = UiDirection::Vertical;
    UiGap gap = UiGap::Medium;
    bool operator==(StackProps const&) const = default;
};
struct TabsProps {
    std::vector<std::string> labels;
    std::uint64_t default_index = 0;
    bool operator==(TabsProps const&) const = default;
};
struct TextProps {
    std::string text;
    UiTextTone tone = UiTextTone::Primary;
    UiTextStyle style = UiTextStyle::Body;
    bool operator==(TextProps const&) const = default;
};
struct KpiProps {
    std::string label;
    std::string value;
    std::optional<std::string> change;
    UiKpiTone tone = UiKpiTone::Neutral;
    bool operator==(KpiProps const&) const = default;
};
struct ChartSeries {
    std::string key;
    std::string label;
    std::optional<std::string> color;
    bool operator==(ChartSeries const&) const = default;
};
struct ChartProps {
    std::string title;
    std::string binding_id;
    std::string x_key;
    std::vector<ChartSeries> series;
    UiChartVariant variant = UiChartVariant::Line;
    bool operator==(ChartProps const&) const = default;
};
struct TableColumn {
    std::string key;
    std::string label;
    UiColumnAlign align = UiColumnAlign::Start;
    bool operator==(TableColumn const&) const = default;
};
struct TableProps {
    std::optional<std::string> title;
    std::string binding_id;
    std::vector<TableColumn> columns;
    std::uint16_t page_size = 20;
    bool operator==(TableProps const&) const = default;
};
struct SelectOption {
    std::string value;
    std::string label;
    bool operator==(SelectOption const&) const = default;
};
struct FilterProps {
    std::string label;
    std::string binding_id;
    std::string field;
    std::vector<SelectOption> options;
    bool operator==(FilterProps const&) const = default;
};
struct ExceptionListProps {
    std::string title;
    std::string binding_id;
    std::string empty_text;
    bool operator==(ExceptionListProps const&) const = default;
};
struct SummaryProps {
    std::string title;
    std::string body;
    bool operator==(SummaryProps const&) const = default;
};
struct RiskCardProps {
    std::string title;
    std::string detail;
    UiRiskSeverity severity = UiRiskSeverity::Medium;
    std::optional<std::string> evidence_ref;
    bool operator==(RiskCardProps const&) const = default;
};
struct ComparisonProps {
    std::string title;
    std::string binding_id;
    std::string left_label;
    std::string right_label;
    bool operator==(ComparisonProps const&) const = default;
};
// Four kinds share this shape but stay distinct records: the node's kind alone tells them apart.
struct EvidenceViewerProps {
    std::string title;
    std::string binding_id;
    bool operator==(EvidenceViewerProps const&) const = default;
};
struct DocumentPreviewProps {
    std::string title;
    std::string binding_id;
    bool operator==(DocumentPreviewProps const&) const = default;
};
struct ProgressProps {
    std::string label;
    std::uint8_t value = 0;
    std::optional<std::string> detail;
    bool operator==(ProgressProps const&) const = default;
};
struct TimelineProps {
    std::string title;
    std::string binding_id;
    bool operator==(TimelineProps const&) const = default;
};
struct StepDetailProps {
    std::string title;
    std::string detail;
    UiStepStatus status = UiStepStatus::Pending;
    bool operator==(StepDetailProps const&) const = default;
};
struct ApprovalCardProps {
    std::string title;
    std::string detail;
    std::string action_id;
    bool operator==(ApprovalCardProps const&) const = default;
};
struct ArtifactGalleryProps {
    std::string title;
    std::string binding_id;
    bool operator==(ArtifactGalleryProps const&) const = default;
};
struct FormProps {
    std::optional<std::string> title;
    std::string action_id;
    std::string submit_label;
    bool operator==(FormProps const&) const = default;
};
struct InputProps {
    std::string name;
    std::string label;
    std::optional<std::string> placeholder;
    UiInputType input_type = UiInputType::Text;
    bool required = false;
    bool operator==(InputProps const&) const = default;
};
struct SelectProps {
    std::string name;
    std::string label;
    std::vector<SelectOption> options;
    bool required = false;
    bool operator==(SelectProps const&) const = default;
};

struct UiActionV1 {
    std::string id;
    std::string label;
    std::string capability_id;
    std::optional<std::string> capability_version; // left out of the written form when none
    std::optional<std::string> schema_hash;        // likewise
    UiActionStyle style = UiActionStyle::Primary;
    bool requires_confirmation = false;
    bool operator==(UiActionV1 const&) const = default;
};
struct ActionBarProps {
    std::vector<UiActionV1> actions;
    bool operator==(ActionBarProps const&) const = default;
};

// The component kinds in declaration order: the variant index is the kind, and the order is the
// one in which messages list the kinds.
enum class UiComponentKind : std::uint8_t {
    Grid, Stack, Tabs, Text, Kpi, Chart, Table, Filter, ExceptionList, Summary, RiskCard, Comparison,
    EvidenceViewer, DocumentPreview, Progress, Timeline, StepDetail, ApprovalCard, ArtifactGallery, Form,
    Input, Select, ActionBar,
};
using UiComponentV1 =
    std::variant<GridProps, StackProps, TabsProps, TextProps, KpiProps, ChartProps, TableProps, FilterProps,
                 ExceptionListProps, SummaryProps, RiskCardProps, ComparisonProps, EvidenceViewerProps,
                 DocumentPreviewProps, ProgressProps, TimelineProps, StepDetailProps, ApprovalCardProps,
                 ArtifactGalleryProps, FormProps, InputProps, SelectProps, ActionBarProps>;
inline constexpr std::size_t ui_component_kind_count = std::variant_size_v<UiComponentV1>;

[[nodiscard]] inline UiComponentKind component_kind(UiComponentV1 const& component)
{
    return static_cast<UiComponentKind>(component.index());
}

struct UiNodeV1 {
    std::string id;
    UiComponentV1 component;
    std::vector<UiNodeV1> children;
    bool operator==(UiNodeV1 const&) const = default;
};

struct DataBindingV1 {
    std::string id;
    std::optional<nlohmann::json> schema; // null on the wire means none
    DataSensitivity sensitivity = DataSensitivity::Public;
    std::string data_ref;
    bool operator==(DataBindingV1 const&) const = default;
};

struct UiDocumentV1 {
    UiNodeV1 root;
    std::vector<DataBindingV1> bindings;
    bool operator==(UiDocumentV1 const&) const = default;
};

// The binding a node names: present for the nine data-bound kinds only.
[[nodiscard]] std::optional<std::string_view> node_binding_reference(UiNodeV1 const& node);
// The wire name of a kind ("grid", "action_bar").
[[nodiscard]] std::string_view component_wire_name(UiComponentKind kind);

} // namespace tarvex::contracts::generative_ui
