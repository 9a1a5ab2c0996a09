/*
 * Drives the memory toolkit mostly through its tools, as a model would, and checks the answer
 * texts and JSON word for word. The fixture opens a database in a temporary directory; its helpers
 * write entries straight to the store and read them back through the tree tool. Plain tests cover
 * the path functions, the store's files and the default directory. Ids count up from 1 in a fresh
 * database, so tests that name an id depend on the order of their earlier writes.
 */
#include "toolkits/memory/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "support/scoped.h"
#include "support/tool_answer.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

using testing::CallTool;
using testing::ToolAnswer;

using memory::NormalizePath;
using memory::PathAt;
using memory::PathDepth;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { client = std::move(MemoryToolkit::New({dir.Path("mem")}, "", "bot").value()); }
  // Writes through the store rather than the tool, so tree tests don't depend on memory_update.
  // The content is derived from the title, and a failed write ends the test at value().
  int64_t Create(const std::string& title, const std::string& path) {
    return client->store().Write(title, "content of " + title, path).value();
  }
  // An answer that isn't JSON becomes a null value here, so it shows up as a mismatch in the
  // caller's comparison.
  Json Tree(Json args) { return ParseJson(CallTool(*client, "memory_tree", args).text).value_or(Json()); }
  // Folders get a trailing "/", so one list of strings checks both order and kind: the folder
  // "/project" reads "/project/", the entry "/other" stays as it is.
  std::vector<std::string> Paths(const Json& nodes) {
    std::vector<std::string> out;
    for (const Json& n : nodes) out.push_back(n["path"].get<std::string>() + (n["is_leaf"] ? "" : "/"));
    return out;
  }

  // Declared before client, so it is destroyed after it: the toolkit goes first, while its
  // directory is still there.
  testing::TempDir dir;
  std::unique_ptr<MemoryToolkit> client;
};

TEST(MemoryPaths, NormalizeDepthAndFolders) {
  struct Case {
    std::string in, normalized;
    int depth;
  } cases[] = {
      {" project/db/ ", "/project/db", 2},
      {"/project/db", "/project/db", 2},
      {"", "/", 0},
      {"/", "/", 0},
      {"//", "/", 0},
      {"a", "/a", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.in), c.normalized) << c.in;
    // Depth is taken from the normalized path, so "//" first becomes "/" and then counts 0
    // segments.
    EXPECT_EQ(PathDepth(NormalizePath(c.in)), c.depth) << c.in;
  }
  // PathAt keeps the first n segments: 2 of "/a/b/c" leaves "/a/b", 0 leaves the root, and a
  // number beyond the depth returns the whole path.
  EXPECT_EQ(PathAt("/a/b/c", 2), "/a/b");
  EXPECT_EQ(PathAt("/a/b/c", 0), "/");
  EXPECT_EQ(PathAt("/a/b/c", 5), "/a/b/c");
}

TEST_F(MemoryTest, CreateReadUpdateMoveDelete) {
  // With no id the call creates an entry, and the loosely written path is stored in normalized
  // form.
  ToolAnswer created =
      CallTool(*client, "memory_update", {{"title", "DB"}, {"content", "We chose SQLite."}, {"path", "project/db/ "}});
  EXPECT_EQ(created.text, "Memory entry created with id 1.");
  Json entry = *ParseJson(CallTool(*client, "memory_get", {{"id", 1.9}}).text);  // truncated to 1
  EXPECT_EQ(entry["Path"], "/project/db");
  EXPECT_EQ(entry["Title"], "DB");
  EXPECT_EQ(entry["Content"], "We chose SQLite.");
  EXPECT_EQ(entry["CreatedAt"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS

  // A JSON null is a field left out: it neither blanks the title nor moves the entry.
  EXPECT_EQ(CallTool(*client, "memory_update", {{"id", 1}, {"title", nullptr}, {"path", nullptr}, {"content", "v2"}}).text,
            "Memory entry 1 updated.");
  entry = *ParseJson(CallTool(*client, "memory_get", {{"id", 1}}).text);
  EXPECT_EQ(entry["Title"], "DB");
  EXPECT_EQ(entry["Path"], "/project/db");
  EXPECT_EQ(entry["Content"], "v2");
  EXPECT_EQ(CallTool(*client, "memory_update", {{"id", 1}, {"path", "/archive"}}).text, "Memory entry 1 updated.");
  EXPECT_EQ((*ParseJson(CallTool(*client, "memory_get", {{"id", 1}}).text))["Path"], "/archive");

  // An id given as text is no id: the call creates.
  EXPECT_EQ(CallTool(*client, "memory_update", {{"id", "1"}, {"title", "t"}, {"content", "c"}}).text,
            "Memory entry created with id 2.");
  // The error rows below rely on this state: entry 1 still exists, entry 2 is gone.
  EXPECT_EQ(CallTool(*client, "memory_delete", {{"id", 2}}).text, "Memory entry 2 deleted.");

  struct Case {
    std::string tool;
    Json args;
    std::string error;
  } errors[] = {
      {"memory_update", {{"id", 1}}, "nothing to update"},
      {"memory_update", {{"id", 1}, {"title", "  "}}, "title must not be empty"},
      {"memory_update", {{"id", 1}, {"title", 5}}, "title must not be empty"},  // not text: empty text
      {"memory_update", {{"title", nullptr}, {"content", "c"}}, "title must not be empty"},
      {"memory_update", {{"title", "t"}}, "content must not be empty"},
      {"memory_update", {{"id", 99}, {"content", "x"}}, "memory entry not found: 99"},
      {"memory_delete", {{"id", 2}}, "memory entry not found: 2"},
      {"memory_delete", {{"id", "2"}}, "id must be a valid integer"},
      {"memory_get", Json::object(), "id must be a valid integer"},
      {"memory_get", {{"id", 7}}, "memory entry not found: 7"},
  };
  // Refusals arrive as an answer marked is_error, so the model can read the text.
  for (const Case& c : errors) {
    ToolAnswer a = CallTool(*client, c.tool, c.args);
    EXPECT_TRUE(a.is_error) << c.args.dump();
    EXPECT_EQ(a.text, c.error) << c.args.dump();
  }
  // An unknown tool name, by contrast, fails the Result itself.
  EXPECT_FALSE(client->CallTool(Context::Background(), "memory_list", Json::object()).ok());
}

TEST_F(MemoryTest, TreeFoldsDeepLevelsIntoFolders) {
  Create("root note", "/");
  Create("db", "/project/db");
  // Four segments deep, one more than the default depth of 3, so it appears as the folder
  // "/project/api/v1/" and not under its own path.
  Create("api", "/project/api/v1/deep");
  Create("other", "/other");
  Json all = Tree(Json::object());
  EXPECT_EQ(Paths(all),
            (std::vector<std::string>{"/", "/other", "/project/", "/project/api/", "/project/api/v1/", "/project/db"}));
  EXPECT_EQ(all[2]["count"], 2);
  EXPECT_EQ(all[2]["depth"], 1);
  EXPECT_EQ(all[5]["depth"], 2);
  EXPECT_EQ(all[5]["title"], "db");
  // A folder stands for a level of the path, not for a stored entry, so it has no id.
  EXPECT_FALSE(all[2].contains("id"));
  EXPECT_EQ(Tree({{"depth", 0}}), all);  // below 1 means 3
  EXPECT_EQ(Paths(Tree({{"depth", 1}})), (std::vector<std::string>{"/", "/other", "/project/"}));
  // With a prefix, depth is counted from the prefix: "/project/db" has depth 2 in the full tree
  // and 1 here.
  Json project = Tree({{"prefix", "project"}, {"depth", 1}});
  EXPECT_EQ(Paths(project), (std::vector<std::string>{"/project/api/", "/project/db"}));
  EXPECT_EQ(project[1]["depth"], 1);
  EXPECT_EQ(CallTool(*client, "memory_tree", {{"prefix", "/none"}}).text, "[]");
}

// The prefix is compared byte for byte: no letter case folding, and "_" and
// "%" are plain characters, not wildcards.
TEST_F(MemoryTest, TreePrefixIsExact) {
  Create("exact", "/Pro");
  Create("below", "/Pro/x");
  Create("lower", "/pro/x");
  Create("upper", "/PRO/x");
  Create("longer", "/project");
  // "-" sorts before "/", so this path falls between "/Pro" and "/Pro/x" and a plain range over
  // the two would catch it.
  Create("sibling", "/Pro-x");
  Create("underscore", "/a_b/x");
  // A LIKE pattern "/a_b" would take the "x" for "_"; likewise "/100%/x" would match "/1000/x"
  // below.
  Create("wild", "/axb/x");
  Create("percent", "/100%/x");
  Create("percent-like", "/1000/x");
  EXPECT_EQ(Paths(Tree({{"prefix", "/Pro"}})), (std::vector<std::string>{"/Pro", "/Pro/x"}));
  EXPECT_EQ(Paths(Tree({{"prefix", "/a_b"}})), (std::vector<std::string>{"/a_b/x"}));
  EXPECT_EQ(Paths(Tree({{"prefix", "/100%"}})), (std::vector<std::string>{"/100%/x"}));
}

TEST_F(MemoryTest, TreeQueryUsesThePathIndex) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(client->store().path().c_str(), &db), SQLITE_OK);
  // The parameters stay unbound, since EXPLAIN QUERY PLAN describes the query without running it.
  // Column 3 of its rows holds the readable detail.
  sqlite::Stmt plan = sqlite::Prepare(db,
                                      "EXPLAIN QUERY PLAN SELECT id, path, title, updated_at FROM memories "
                                      "WHERE path >= ?1 AND path < ?2 AND (path = ?1 OR path >= ?3) ORDER BY path")
                          .value();
  std::string detail;
  while (sqlite3_step(plan.get()) == SQLITE_ROW) detail += sqlite::ColumnText(plan.get(), 3) + "\n";
  // Finalized before the close, because sqlite3_close refuses a connection that still has
  // statements.
  plan.reset();
  sqlite3_close(db);
  EXPECT_NE(detail.find("USING INDEX idx_memories_path"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;  // the index gives the order too
}

TEST_F(MemoryTest, LongTreesAreCutWithANote) {
  // Many entries may share one path, and each is a node of its own: 500 + 20 gives the 520 in the
  // note.
  for (size_t i = 0; i < MemoryToolkit::kMaxTreeNodes + 20; ++i) Create("n" + std::to_string(i), "/many");
  ToolAnswer a = CallTool(*client, "memory_tree", Json::object());
  EXPECT_FALSE(a.is_error);
  size_t note = a.text.find("\n[20 more of 520 nodes not shown: pass a deeper prefix or a smaller depth");
  ASSERT_NE(note, std::string::npos) << a.text.substr(a.text.size() - 200);
  // The text before the note must still be a complete JSON array, cut between nodes and not inside
  // one.
  EXPECT_EQ(ParseJson(a.text.substr(0, note)).value().size(), MemoryToolkit::kMaxTreeNodes);
}

TEST(MemoryStore, FileNamesModesAndReopening) {
  testing::TempDir dir;
  std::string mem = dir.Path("data/memories");
  {
    // A name with no characters usable in the file name falls back to "agent". The block ends the
    // store's life before the file is opened again.
    auto store = std::move(memory::Store::New(mem, "日本").value());
    EXPECT_EQ(store->path(), mem + "/agent-memory.db");
    ASSERT_TRUE(store->Write("kept", "across restarts", "/x").ok());
  }
  struct stat st;
  // Both the directory and the database are open to their owner alone; the mask drops the file
  // type bits from st_mode.
  ASSERT_EQ(::stat(mem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((mem + "/agent-memory.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An empty name also falls back to "agent", so this opens the same file and finds entry 1.
  auto again = std::move(memory::Store::New(mem, "").value());
  EXPECT_EQ(again->Get(1)->title, "kept");
  EXPECT_EQ(memory::Store::New(" ", "a").error().ToString(), "memory directory must not be empty");
  EXPECT_EQ(std::move(memory::Store::New(mem, "My Agent!").value())->path(), mem + "/My_Agent-memory.db");
}

TEST(MemoryClientDir, DefaultsBesideTheConfiguration) {
  testing::TempDir dir;
  // A blank directory argument counts as not given, whereas Store::New itself refuses one.
  auto c = std::move(MemoryToolkit::New({"  "}, dir.path(), "a").value());
  EXPECT_EQ(c->store().path(), dir.path() + "/memories/a-memory.db");
}

}  // namespace
}  // namespace tarnwick::toolkits
