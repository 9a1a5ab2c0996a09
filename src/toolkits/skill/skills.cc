/*
 * Finds skill folders once, at construction, and serves their files to the model through one tool.
 * New scans the directories in order, keeps the folders with a usable SKILL.md, and writes their
 * names and descriptions into the tool's schema. GetSkillContent accepts only names from that
 * scan, yet reads the file afresh on each call, so edited content shows at once while a new folder
 * or description does not. The same folder check guards the scan and the reads.
 */
#include "toolkits/skill/skills.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"
#include "toolkit/args.h"
#include "toolkits/common/dirs.h"
#include "toolkits/common/path_guard.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Inside the folder as written and with every link resolved.
bool InsideFolder(const std::string& folder, const std::string& path) {
  // Each test catches what the other misses. A link notes.md pointing to /etc/hosts is inside as
  // written but not once resolved. The folder is resolved too, since it may itself be reached
  // through a link and would then never match a resolved path.
  return tools::IsWithinDir(folder, path) && tools::IsWithinDir(ResolveLinks(folder), ResolveLinks(path));
}

}  // namespace

Result<std::string> ParseSkillDescription(const std::string& path) {
  std::string text = TRY(ReadRegularFile(path, SkillsToolkit::kMaxFileBytes));
  std::vector<std::string> lines = Split(text, "\n");
  // Covers the whole file, not just the front matter: one overlong line in the body makes the
  // description fail, and New then skips the skill.
  for (const std::string& line : lines) {
    if (line.size() > kMaxLine) return Error(path + ": a line is longer than 64 KiB");
  }
  if (lines.empty() || TrimSpace(lines[0]) != "---") return std::string();
  std::string description;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Lets files with CRLF line ends work: Split cuts at "\n" and leaves the "\r" behind.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (TrimSpace(line) == "---") break;
    // 12 is the length of "description:", so "description: Draws charts" yields "Draws charts".
    // The key must start the line, quotes are kept as written, and a repeated key overrides the
    // earlier one.
    if (line.starts_with("description:")) description = std::string(TrimSpace(line.substr(12)));
  }
  return description;
}

Result<std::unique_ptr<SkillsToolkit>> SkillsToolkit::New(const std::vector<std::string>& args,
                                                          const std::string& config_dir) {
  std::unique_ptr<SkillsToolkit> c(new SkillsToolkit());
  c->dirs_ = TRY(ToolkitDirs(args, config_dir, "skills"));
  std::set<std::string> taken;
  for (const std::string& dir : c->dirs_) {
    for (const std::string& name : SortedSubdirectories(dir)) {
      // The first directory to offer a name wins. A name is marked as taken only after its
      // SKILL.md has been read, so a broken folder does not hide a good one of the same name in a
      // later directory.
      if (taken.count(name)) continue;
      std::string file = tools::JoinPath(tools::JoinPath(dir, name), "SKILL.md");
      if (!FileExists(file) || !InsideFolder(tools::DirName(file), file)) continue;
      Result<std::string> description = ParseSkillDescription(file);
      if (!description.ok()) continue;
      taken.insert(name);
      c->skills_.push_back(SkillInfo{name, *description, file});
    }
  }
  Json name = Json{{"type", "string"}, {"description", "Name of the skill to retrieve."}};
  // With no skills the enum is left out, as an empty one would admit no value.
  if (!c->skills_.empty()) {
    OrderedJson infos = OrderedJson::array();
    Json names = Json::array();
    for (const SkillInfo& s : c->skills_) {
      infos.push_back(OrderedJson{{"name", s.name}, {"description", s.description}});
      names.push_back(s.name);
    }
    name["description"] = "Name of the skill to retrieve.  Available skills: " + EncodeJson(infos);
    name["enum"] = names;
  }
  c->tools_.push_back(mcp::Tool{
      "get_skill_content",
      "Get the content of a skill file. By default reads SKILL.md; use 'filePath' to read another file inside the "
      "skill directory.",
      Json{{"type", "object"},
           {"properties",
            {{"name", name},
             {"filePath",
              {{"type", "string"},
               {"description",
                "Optional relative path of a file inside the skill directory to read "
                "instead of SKILL.md (e.g. \"examples/demo.go\")."}}}}},
           {"required", {"name"}},
           {"additionalProperties", false}}});
  return c;
}

Result<mcp::CallToolResult> SkillsToolkit::CallTool(const Context&, const std::string& name, const Json& args) {
  if (name == "get_skill_content") return GetSkillContent(args);
  return Error("unsupported skills tool: " + name);
}

mcp::CallToolResult SkillsToolkit::GetSkillContent(const Json& args) {
  std::string name(TrimSpace(toolkit::getString(args, "name")));
  if (name.empty()) return toolkit::errorResult("name must not be empty");
  // The name is looked up, never joined into a path, so "../other" is simply not found.
  auto skill = std::find_if(skills_.begin(), skills_.end(), [&](const SkillInfo& s) { return s.name == name; });
  if (skill == skills_.end()) return toolkit::errorResult("skill " + Quote(name) + " not found");
  std::string folder = tools::DirName(skill->file_path);
  std::string target = skill->file_path;
  std::string relative(TrimSpace(toolkit::getString(args, "filePath")));
  if (!relative.empty()) {
    // Cleaned before the check, so that ".." is judged by where it leads: in /s/pdf, "a/../b.md"
    // becomes /s/pdf/b.md and passes, while "../x" becomes /s/x and is refused.
    target = tools::CleanPath(tools::JoinPath(folder, relative));
  }
  // An absolute path is refused by its own test, whatever the join made of it. SKILL.md is checked
  // again here too, as it may have become a link since the scan.
  if (relative.starts_with("/") || !InsideFolder(folder, target)) {
    return toolkit::errorResult("filePath must be relative and inside the skill directory");
  }
  Result<std::string> content = ReadRegularFile(target, kMaxFileBytes);
  if (!content.ok()) return toolkit::errorResult(content.error().ToString());
  OrderedJson file;
  file["filePath"] = target;
  // An empty file is answered with its path alone, without "fileContent".
  if (!content->empty()) file["fileContent"] = *content;
  return toolkit::jsonResult(file);
}

}  // namespace tarnwick::toolkits
