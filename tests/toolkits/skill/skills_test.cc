/*
 * Checks which folders the skills toolkit lists as skills and which files it hands out from them.
 * The fixture lays out two root folders in a temporary directory and builds a toolkit over both;
 * the tests then compare the scanned list, the tool schema built from it and the answers of
 * get_skill_content. Some files are added after the toolkit is built, which shows that a call
 * looks at the disk afresh.
 */
#include "toolkits/skill/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/scoped.h"
#include "support/tool_answer.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

using testing::CallTool;
using testing::ToolAnswer;

namespace fs = std::filesystem;

ToolAnswer GetSkill(SkillsToolkit& c, const Json& args) { return CallTool(c, "get_skill_content", args); }

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both roots have a pdf folder. The expected list holds this description, so the earlier root
    // wins.
    dir.Write("one/pdf/SKILL.md", "---\nname: pdf\ndescription: Read PDF files\n---\nUse pdftotext.\n");
    dir.Write("one/pdf/docs/a.md", "more about PDFs\n");
    // Without front matter the skill is still listed, under its folder name and with an empty
    // description.
    dir.Write("one/plain/SKILL.md", "No front matter here.\n");
    dir.Write("one/empty/readme.txt", "no SKILL.md\n");
    dir.Write("two/pdf/SKILL.md", "---\ndescription: the second pdf\n---\n");
    // Text after a closing quote is not valid YAML and the key is repeated, yet the skill is
    // listed with the last value.
    dir.Write("two/zip/SKILL.md", "---\ndescription: \"Zip\" archives\ndescription: later wins\n---\n");
    dir.Write("one/other/SKILL.md", "---\ndescription: other\n---\n");
    dir.Write("outside.txt", "secret\n");
    // The blank entry between the two roots is skipped rather than refused or scanned.
    client = std::move(SkillsToolkit::New({dir.Path("one"), " ", dir.Path("two")}, "").value());
  }
  // Declared before client so that the folder is removed after the toolkit is destroyed.
  testing::TempDir dir;
  std::unique_ptr<SkillsToolkit> client;
};

TEST_F(SkillsTest, ScanAndSchema) {
  std::vector<std::string> names;
  for (const SkillInfo& s : client->skills()) names.push_back(s.name + ":" + s.description);
  EXPECT_EQ(names, (std::vector<std::string>{"other:other", "pdf:Read PDF files", "plain:", "zip:later wins"}));
  Json name = client->GetTools()[0].input_schema["properties"]["name"];
  EXPECT_EQ(name["enum"], (Json{"other", "pdf", "plain", "zip"}));
  EXPECT_EQ(name["description"],
            "Name of the skill to retrieve.  Available skills: [{\"name\":\"other\",\"description\":\"other\"},"
            "{\"name\":\"pdf\",\"description\":\"Read PDF files\"},{\"name\":\"plain\",\"description\":\"\"},"
            "{\"name\":\"zip\",\"description\":\"later wins\"}]");

  testing::TempDir none;
  auto empty = std::move(SkillsToolkit::New({none.path()}, "").value());
  // With no skills the enum is left out altogether, since an empty one would permit no value, and
  // the description loses its list.
  Json plain = empty->GetTools()[0].input_schema["properties"]["name"];
  EXPECT_FALSE(plain.contains("enum"));
  EXPECT_EQ(plain["description"], "Name of the skill to retrieve.");
}

TEST_F(SkillsTest, ReadsOnlyRegularFilesInsideTheFolder) {
  // The name is trimmed before the lookup. Without a filePath the answer is SKILL.md itself, front
  // matter included.
  Json skill = *ParseJson(GetSkill(*client, {{"name", " pdf "}}).text);
  EXPECT_EQ(skill["filePath"], dir.Path("one/pdf/SKILL.md"));
  EXPECT_EQ(skill["fileContent"], "---\nname: pdf\ndescription: Read PDF files\n---\nUse pdftotext.\n");
  EXPECT_EQ((*ParseJson(GetSkill(*client, {{"name", "pdf"}, {"filePath", "docs/a.md"}}).text))["fileContent"],
            "more about PDFs\n");

  // The link's own path is inside the skill folder, so it can be refused only by following where
  // it leads.
  fs::create_symlink(dir.Path("outside.txt"), dir.Path("one/pdf/leak.md"));
  // A plain open of a FIFO for reading blocks until a writer appears, so the file type has to be
  // settled without waiting on it.
  ASSERT_EQ(::mkfifo(dir.Path("one/pdf/pipe").c_str(), 0600), 0);
  // One byte over the limit: 1048576 + 1 = 1048577, the size quoted in the error.
  dir.Write("one/pdf/big.md", std::string(SkillsToolkit::kMaxFileBytes + 1, 'x'));
  // The ../other path names a file that exists and belongs to another skill, so its refusal is
  // about the path and not about a missing file.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"name", ""}}, "name must not be empty"},
      {{{"name", "nope"}}, "skill \"nope\" not found"},
      {{{"name", "pdf"}, {"filePath", "../other/SKILL.md"}},
       "filePath must be relative and inside the skill directory"},
      {{{"name", "pdf"}, {"filePath", "/etc/passwd"}}, "filePath must be relative and inside the skill directory"},
      {{{"name", "pdf"}, {"filePath", "leak.md"}}, "filePath must be relative and inside the skill directory"},
      {{{"name", "pdf"}, {"filePath", "pipe"}}, dir.Path("one/pdf/pipe") + " is not a regular file"},
      {{{"name", "pdf"}, {"filePath", "big.md"}},
       dir.Path("one/pdf/big.md") + " is too large (1048577 bytes, at most 1048576)"},
  };
  for (const Case& c : cases) {
    ToolAnswer a = GetSkill(*client, c.args);
    EXPECT_TRUE(a.is_error) << c.args.dump();
    EXPECT_EQ(a.text, c.error);
  }
  EXPECT_FALSE(client->CallTool(Context::Background(), "other", Json::object()).ok());
}

// A SKILL.md that is a FIFO or leads outside its folder is not listed, and
// the scan does not wait on it.
TEST(SkillsScan, SkipsWhatCannotBeReadSafely) {
  testing::TempDir dir;
  dir.Write("s/ok/SKILL.md", "---\ndescription: fine\n---\n");
  fs::create_directories(dir.Path("s/fifo"));
  ASSERT_EQ(::mkfifo(dir.Path("s/fifo/SKILL.md").c_str(), 0600), 0);
  dir.Write("elsewhere/SKILL.md", "---\ndescription: not mine\n---\n");
  fs::create_directories(dir.Path("s/linked"));
  // The link's target is a well-formed SKILL.md, so its place outside the folder is the sole
  // reason to leave it out.
  fs::create_symlink(dir.Path("elsewhere/SKILL.md"), dir.Path("s/linked/SKILL.md"));
  auto c = std::move(SkillsToolkit::New({dir.Path("s")}, "").value());
  ASSERT_EQ(c->skills().size(), 1u);
  EXPECT_EQ(c->skills()[0].name, "ok");
}

}  // namespace
}  // namespace tarnwick::toolkits
