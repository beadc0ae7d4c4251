#include "skills/catalog/official_catalog.hpp"

#include <array>
#include <system_error>

#include "core/file_io.hpp"
#include "core/json_read.hpp"

namespace tarvex::skills {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The digest member of a row whose folder has not been measured at its pin yet: it matches no
// extracted folder, so such a skill cannot be installed until tools/official_skill_pins.py has
// filled in the real value.
constexpr std::string_view unpinned = "0000000000000000000000000000000000000000000000000000000000000000";

constexpr std::array<OfficialSkillSourceRow, 3> sources = {{
    {"skywork", "Skywork Skills", "SkyworkAI/Skywork-Skills", "https://github.com/SkyworkAI/Skywork-Skills", "MIT",
     "c8c6aeb742c3d6a2b728992142796702464b6fce",
     "https://github.com/SkyworkAI/Skywork-Skills/commit/c8c6aeb742c3d6a2b728992142796702464b6fce", 185},
    {"claude-office", "Claude Office Skills", "claude-office-skills/skills",
     "https://github.com/claude-office-skills/skills", "MIT", "808a232abfc03ff42994796945075eb836f7830f",
     "https://github.com/claude-office-skills/skills/commit/808a232abfc03ff42994796945075eb836f7830f", 276},
    {"anthropic", "Anthropic Skills", "anthropics/skills", "https://github.com/anthropics/skills", "NOASSERTION",
     "3ebb44771fcce03c278ab1e943788c645ecfcdfc",
     "https://github.com/anthropics/skills/commit/3ebb44771fcce03c278ab1e943788c645ecfcdfc", 158960},
}};

constexpr std::array<OfficialSkillRow, 23> rows = {{
    {"skywork-doc", "Skywork Document", "生成专业文档、PDF、HTML 和 Markdown，并可结合公开搜索补充资料。", "document", "skywork", "skywork-doc", "skywork-doc", unpinned},
    {"skywork-ppt", "Skywork PPT", "从主题生成 PPT、模仿已有 PPT 风格，或按自然语言编辑演示文稿。", "presentation", "skywork", "skywork-ppt", "skywork-ppt", unpinned},
    {"skywork-excel", "Skywork Excel", "创建 Excel 文件、公式、图表，分析已有表格并生成 HTML 分析报告。", "spreadsheet", "skywork", "skywork-excel", "skywork-excel", unpinned},
    {"skywork-search", "Skywork Search", "面向研究、事实核查和内容生成的实时公开搜索 Skill。", "research", "skywork", "skywork-search", "skywork-search", unpinned},
    {"meeting-notes", "Meeting Notes", "整理会议纪要、行动项和后续跟进。", "meeting", "claude-office", "meeting-notes", "meeting-notes", unpinned},
    {"weekly-report", "Weekly Report", "汇总周报、进展、风险和下周计划。", "report", "claude-office", "weekly-report", "weekly-report", unpinned},
    {"report-generator", "Report Generator", "按需求生成结构化工作报告和业务报告。", "report", "claude-office", "report-generator", "report-generator", unpinned},
    {"data-analysis", "Data Analysis", "分析上传数据，提炼结论并生成可读解释。", "analysis", "claude-office", "data-analysis", "data-analysis", unpinned},
    {"deep-research", "Deep Research", "对复杂问题做多来源调研并输出研究报告。", "research", "claude-office", "deep-research", "deep-research", unpinned},
    {"excel-automation", "Excel Automation", "自动化 Excel 清洗、处理、汇总和报表任务。", "spreadsheet", "claude-office", "excel-automation", "excel-automation", unpinned},
    {"xlsx-manipulation", "XLSX Manipulation", "读取、修改和生成 XLSX 工作簿。", "spreadsheet", "claude-office", "xlsx-manipulation", "xlsx-manipulation", unpinned},
    {"pptx-manipulation", "PPTX Manipulation", "创建、编辑和整理 PowerPoint 文件。", "presentation", "claude-office", "pptx-manipulation", "pptx-manipulation", unpinned},
    {"docx-manipulation", "DOCX Manipulation", "创建、编辑和整理 Word 文档。", "document", "claude-office", "docx-manipulation", "docx-manipulation", unpinned},
    {"pdf-extraction", "PDF Extraction", "从 PDF 提取文本、表格和关键内容。", "pdf", "claude-office", "pdf-extraction", "pdf-extraction", unpinned},
    {"pdf-ocr", "PDF OCR", "处理扫描件和图片型 PDF 的文字识别。", "ocr", "claude-office", "pdf-ocr", "pdf-ocr", unpinned},
    {"office-to-md", "Office to Markdown", "将 Office/PDF 内容转换为 Markdown 供后续处理。", "conversion", "claude-office", "office-to-md", "office-to-md", unpinned},
    {"md-to-office", "Markdown to Office", "将 Markdown 内容整理成 Office 文档或演示材料。", "conversion", "claude-office", "md-to-office", "md-to-office", unpinned},
    {"batch-convert", "Batch Convert", "批量转换文档格式。", "batch", "claude-office", "batch-convert", "batch-convert", unpinned},
    {"file-organizer", "File Organizer", "批量整理、分类和重命名文件。", "batch", "claude-office", "file-organizer", "file-organizer", unpinned},
    {"anthropic-docx", "DOCX", "Anthropic 官方 Word 文档处理 Skill。", "document", "anthropic", "skills/docx", "anthropic-docx", unpinned},
    {"anthropic-pptx", "PPTX", "Anthropic 官方 PowerPoint 处理 Skill。", "presentation", "anthropic", "skills/pptx", "anthropic-pptx", unpinned},
    {"anthropic-xlsx", "XLSX", "Anthropic 官方 Excel 处理 Skill。", "spreadsheet", "anthropic", "skills/xlsx", "anthropic-xlsx", unpinned},
    {"anthropic-pdf", "PDF", "Anthropic 官方 PDF 处理 Skill。", "pdf", "anthropic", "skills/pdf", "anthropic-pdf", unpinned},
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
