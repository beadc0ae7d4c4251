#include "skills/catalog/official_catalog.hpp"

#include <array>
#include <system_error>

#include "core/file_io.hpp"
#include "core/json_read.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The digest tools/official_skill_pins.py writes for a row it cannot measure at its pin: it
// matches no extracted folder, so such a skill cannot be installed.
constexpr std::string_view unpinned = "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::array<OfficialSkillSourceRow, 3> sources = {{
    {"skywork", "Skywork Skills", "SkyworkAI/Skywork-Skills", "https://github.com/SkyworkAI/Skywork-Skills", "MIT",
     "c8c6aeb742c3d6a2b728992142796702464b6fce",
     "https://github.com/SkyworkAI/Skywork-Skills/commit/c8c6aeb742c3d6a2b728992142796702464b6fce", 185},
    {"claude-office", "Claude Office Skills", "claude-office-skills/skills",
     "https://github.com/claude-office-skills/skills", "MIT", "9c4c7d5cd2813a8936bf2c9fdb174ea883b85a11",
     "https://github.com/claude-office-skills/skills/commit/9c4c7d5cd2813a8936bf2c9fdb174ea883b85a11", 276},
    {"anthropic", "Anthropic Skills", "anthropics/skills", "https://github.com/anthropics/skills", "NOASSERTION",
     "4e6907a33c3c0c9ce7c1836980546aaba78a34b5",
     "https://github.com/anthropics/skills/commit/4e6907a33c3c0c9ce7c1836980546aaba78a34b5", 158960},
}};

constexpr std::array<OfficialSkillRow, 23> rows = {{
    {"skywork-doc", "Skywork Document", "生成专业文档、PDF、HTML 和 Markdown，并可结合公开搜索补充资料。", "document", "skywork", "skywork-doc", "skywork-doc", "ad1a3d412f8d07b0ac2fee527197624a565581ef517aa5f6cfdc5c1f93d148cf"},
    {"skywork-ppt", "Skywork PPT", "从主题生成 PPT、模仿已有 PPT 风格，或按自然语言编辑演示文稿。", "presentation", "skywork", "skywork-ppt", "skywork-ppt", "286a0256a784f437a8b38e307a68df732c21c6fbe6e32d63a3cf7957c4f68105"},
    {"skywork-excel", "Skywork Excel", "创建 Excel 文件、公式、图表，分析已有表格并生成 HTML 分析报告。", "spreadsheet", "skywork", "skywork-excel", "skywork-excel", "3700157c8b79cf9b031b903ee3dff06bd1874834f6912061f0f36a4d7d3dbf94"},
    {"skywork-search", "Skywork Search", "面向研究、事实核查和内容生成的实时公开搜索 Skill。", "research", "skywork", "skywork-search", "skywork-search", "7aa010f2fd798c824f451e591b1108eee1bea8b74ab72747e476cc77130bc806"},
    {"meeting-notes", "Meeting Notes", "整理会议纪要、行动项和后续跟进。", "meeting", "claude-office", "meeting-notes", "meeting-notes", "9c331a1c7b3d246a6616d40d21e5e17a5ff3de2cd1782ecdfccdf8115143df12"},
    {"weekly-report", "Weekly Report", "汇总周报、进展、风险和下周计划。", "report", "claude-office", "weekly-report", "weekly-report", "917586ddf27d28528080c221e80b8accfefc40fefedb78eff439bfa95dd62a7e"},
    {"report-generator", "Report Generator", "按需求生成结构化工作报告和业务报告。", "report", "claude-office", "report-generator", "report-generator", "a8bdc9d3d874e03328cd6a67997c6ab258bcdac9d8aa7e1d09c895755a62eed6"},
    {"data-analysis", "Data Analysis", "分析上传数据，提炼结论并生成可读解释。", "analysis", "claude-office", "data-analysis", "data-analysis", "b8e3d60e77617146e89c64922669981610830c2b7e87fc57e8af826af32907d3"},
    {"deep-research", "Deep Research", "对复杂问题做多来源调研并输出研究报告。", "research", "claude-office", "deep-research", "deep-research", "3111941348e9251722520182a69bdfea4ad907096fb8b5e83b437e83aca1f2f8"},
    {"excel-automation", "Excel Automation", "自动化 Excel 清洗、处理、汇总和报表任务。", "spreadsheet", "claude-office", "excel-automation", "excel-automation", "71a07fa5d526297d22f583a55cabd6f8d9e1dce604a7d3c7a11a050411c004b6"},
    {"xlsx-manipulation", "XLSX Manipulation", "读取、修改和生成 XLSX 工作簿。", "spreadsheet", "claude-office", "xlsx-manipulation", "xlsx-manipulation", "a93c663011e2514e541b6199da3c4610d3c6afe1f8a77f8fd5fc24528cf1ec51"},
    {"pptx-manipulation", "PPTX Manipulation", "创建、编辑和整理 PowerPoint 文件。", "presentation", "claude-office", "pptx-manipulation", "pptx-manipulation", "00c09cb964e3daaa0f1f2b0ad909d2376d2480a31a2fbdb9eaafc1a11a68a938"},
    {"docx-manipulation", "DOCX Manipulation", "创建、编辑和整理 Word 文档。", "document", "claude-office", "docx-manipulation", "docx-manipulation", "e36c32d98a058fda89944ab24b3df5ea3a330ab35495a85f898c2735d315284c"},
    {"pdf-extraction", "PDF Extraction", "从 PDF 提取文本、表格和关键内容。", "pdf", "claude-office", "pdf-extraction", "pdf-extraction", "72227a797463cceffbe6e0fecb74f4902269f1469ed4062142629ebfee621e0b"},
    {"pdf-ocr", "PDF OCR", "处理扫描件和图片型 PDF 的文字识别。", "ocr", "claude-office", "pdf-ocr", "pdf-ocr", "c6e89e1a1e0d2bb3c0315d5986f540354c745fef9f9f80b562c1d0f32e626eee"},
    {"office-to-md", "Office to Markdown", "将 Office/PDF 内容转换为 Markdown 供后续处理。", "conversion", "claude-office", "office-to-md", "office-to-md", "93b1582951a1c302a18565e8d773d0a701b54ae831e4427c8f531de589f1eb35"},
    {"md-to-office", "Markdown to Office", "将 Markdown 内容整理成 Office 文档或演示材料。", "conversion", "claude-office", "md-to-office", "md-to-office", "2bdc634f43c3a6645ffe092c8a382611fcba4367d98b1b9eda5bc7dfbac92850"},
    {"batch-convert", "Batch Convert", "批量转换文档格式。", "batch", "claude-office", "batch-convert", "batch-convert", "2f1733ff6f007f27b9283c3ef72baa9cfc25ce5d4a01ffba2d0cb31f62eef6ff"},
    {"file-organizer", "File Organizer", "批量整理、分类和重命名文件。", "batch", "claude-office", "file-organizer", "file-organizer", "0c6d27d5d297bcf5e19b227df9beed80ed90301de9bb420c41732c8ad316ce97"},
    {"anthropic-docx", "DOCX", "Anthropic 官方 Word 文档处理 Skill。", "document", "anthropic", "skills/docx", "anthropic-docx", "bad2ef8742a1933fc1f9bbd45f3ecd2df7beb5598f2d979935a937b9851125bf"},
    {"anthropic-pptx", "PPTX", "Anthropic 官方 PowerPoint 处理 Skill。", "presentation", "anthropic", "skills/pptx", "anthropic-pptx", "125c2d36c6ef89dbe0c6fd5631c1952e5de3638d14235cc7f2978bb83d0011ab"},
    {"anthropic-xlsx", "XLSX", "Anthropic 官方 Excel 处理 Skill。", "spreadsheet", "anthropic", "skills/xlsx", "anthropic-xlsx", "2a9fa2f26da75d68f0bc4a6fec06ae880245095a9375ccf2a3dafbf47a6f9b29"},
    {"anthropic-pdf", "PDF", "Anthropic 官方 PDF 处理 Skill。", "pdf", "anthropic", "skills/pdf", "anthropic-pdf", "cc6d82868c1739ca90ea66fe98da7d1c5eefbc1654233f5e063e800531a1890a"},
}};

nlohmann::ordered_json source_json(OfficialSkillSourceRow const& source)
{
    nlohmann::ordered_json out;
    out["id"] = source.id;
    out["name"] = source.name;
    out["repository"] = source.repository;
    out["url"] = source.url;
    out["license"] = source.license;
    out["stars"] = source.stars;
    out["commit"] = source.commit;
    out["commitUrl"] = source.commit_url;
    return out;
}

// A provenance file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_provenance_bytes = 64 * 1024;

} // namespace

OfficialSkillCatalog official_skill_catalog() { return {rows, sources}; }

OfficialSkillRow const* find_official_skill(OfficialSkillCatalog const& catalog, std::string_view id)
{
    for (auto const& row : catalog.rows)
        if (row.id == id)
            return &row;
    return nullptr;
}

OfficialSkillSourceRow const* find_official_skill_source(OfficialSkillCatalog const& catalog, std::string_view id)
{
    for (auto const& source : catalog.sources)
        if (source.id == id)
            return &source;
    return nullptr;
}

std::string official_skill_provenance_text(OfficialSkillProvenance const& provenance)
{
    nlohmann::ordered_json out;
    out["skillId"] = provenance.skill_id;
    out["repository"] = provenance.repository;
    out["commit"] = provenance.commit;
    out["path"] = provenance.path;
    return out.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<OfficialSkillProvenance> parse_official_skill_provenance(std::string_view bytes)
{
    auto parsed = parse_json_document(bytes);
    if (!parsed || !parsed->root.is_object())
        return std::nullopt;
    JsonRecordReader reader(parsed->root, json::json_pointer(), *parsed, {.record = "OfficialSkillProvenance"});
    OfficialSkillProvenance out;
    out.skill_id = reader.required<std::string>("skillId", exact_member<std::string>);
    out.repository = reader.required<std::string>("repository", exact_member<std::string>);
    out.commit = reader.required<std::string>("commit", exact_member<std::string>);
    out.path = reader.required<std::string>("path", exact_member<std::string>);
    if (reader.error())
        return std::nullopt;
    return out;
}

bool official_skill_provenance_matches(fs::path const& folder, OfficialSkillRow const& row,
                                       OfficialSkillSourceRow const& source)
{
    auto bytes = read_regular_file(folder / official_provenance_file_name, max_provenance_bytes);
    if (!bytes)
        return false;
    auto provenance = parse_official_skill_provenance(*bytes);
    return provenance && provenance->skill_id == row.id && provenance->repository == source.repository &&
           provenance->commit == source.commit && provenance->path == row.path;
}

nlohmann::ordered_json list_official_skill_catalog(OfficialSkillCatalog const& catalog, fs::path const& skills_root)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto const& row : catalog.rows) {
        auto const* source = find_official_skill_source(catalog, row.source);
        if (!source)
            continue;
        nlohmann::ordered_json entry;
        entry["id"] = row.id;
        entry["name"] = row.name;
        entry["description"] = row.description;
        entry["category"] = row.category;
        entry["path"] = row.path;
        entry["installed"] = official_skill_provenance_matches(skills_root / row.folder, row, *source);
        entry["source"] = source_json(*source);
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace tarvex::skills
