#include "toolkits/filesystem/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/file.h"
#include "support/scoped.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files, links and toolkit state never
// carry over from one test to the next.
class FilesystemTest : public ::testing::Test {
 protected:
  // The client gets only "allowed" as its root, and "outside" is its sibling under the same
  // temporary directory. A path or link that climbs one level can therefore reach a real secret,
  // and a denial cannot be mistaken for a missing file.
  FilesystemTest() {
    root = base.Path("allowed");
    fs::create_directories(root);
    fs::create_directories(base.Path("outside"));
    base.Write("outside/secret.txt", "top secret\n");
    client = std::move(FilesystemToolkit::New({root}).value());
  }

  // The result text, with a marker when it is an error result.
  std::string Call(const std::string& tool, Json args) {
    // Two kinds of failure are kept apart: a Result that is not ok means the call itself failed,
    // while a tool that ran and refused sets is_error. Only the second is turned into text here,
    // so tests of the first call CallTool themselves.
    Result<mcp::CallToolResult> r = client->CallTool(Context::Background(), tool, args);
    EXPECT_TRUE(r.ok());
    return (r->is_error ? "ERROR: " : "") + toolkit::ResultText(*r);
  }
  // Joins the strings without normalizing them, so dots and link names reach the toolkit exactly
  // as a test wrote them.
  std::string In(const std::string& rel) { return root + "/" + rel; }

  // Declared first and so destroyed last: the client is gone before the directory it works in is
  // removed.
  testing::TempDir base;
  std::string root;
  std::unique_ptr<FilesystemToolkit> client;
};

// Each row is one call that must be either let through or refused by the path check. The dangling
// links matter for writes, because opening such a link for creation makes the file at its target,
// outside the root.
TEST_F(FilesystemTest, ConfinementHoldsAgainstDotsAndLinks) {
  base.Write("allowed/ok.txt", "fine\n");
  // "allowed2" begins with the same characters as "allowed", so a check that compared paths as
  // plain string prefixes would let it in.
  base.Write("allowed2/sibling.txt", "x");
  fs::create_directory_symlink(base.Path("outside"), In("out_link"));
  fs::create_symlink(In("ok.txt"), In("in_link.txt"));
  // An ordinary directory name that happens to start with two dots. A check that refused whatever
  // begins with ".." would wrongly shut it out.
  fs::create_directories(In("..cache"));
  base.Write("allowed/..cache/c.txt", "cached\n");
  // Dangling links: their targets do not exist yet, so only a full resolution sees where they lead.
  fs::create_symlink(base.Path("outside/new.txt"), In("dangling"));
  // Here the missing target is the parent: in dangling_dir/f.txt neither the file nor the
  // directory it would go in exists, so making parents on the way would create newdir outside.
  fs::create_directory_symlink(base.Path("outside/newdir"), In("dangling_dir"));
  fs::create_symlink("dangling", In("chain"));  // a relative link to a dangling link
  std::string denied = "ERROR: access denied: path ";
  struct Case {
    std::string tool;
    Json args;
    // True means only that the answer is not an access denial; the row does not check that the
    // tool succeeded.
    bool allowed;
  } cases[] = {
      {"read_file", {{"path", In("ok.txt")}}, true},
      {"read_file", {{"path", root + "/../outside/secret.txt"}}, false},
      {"read_file", {{"path", base.Path("allowed2/sibling.txt")}}, false},
      {"read_file", {{"path", In("out_link/secret.txt")}}, false},  // through a link out
      {"read_file", {{"path", In("in_link.txt")}}, true},           // a link that stays inside
      {"read_file", {{"path", In("..cache/c.txt")}}, true},         // a name that begins with ".."
      {"write_file",
       {{"path", In("out_link/new.txt")}, {"content", "x"}},
       false},  // a new file whose parent is a link out
      {"delete_file", {{"path", In("out_link/secret.txt")}}, false},
      {"copy_file", {{"source", In("out_link/secret.txt")}, {"destination", In("copy.txt")}}, false},
      {"move_file", {{"source", In("ok.txt")}, {"destination", In("out_link/moved.txt")}}, false},
      {"write_file", {{"path", In("dangling")}, {"content", "x"}, {"append", true}}, false},
      {"write_file", {{"path", In("dangling")}, {"content", "x"}}, false},
      {"write_file", {{"path", In("chain")}, {"content", "x"}, {"append", true}}, false},
      {"write_file", {{"path", In("dangling_dir/f.txt")}, {"content", "x"}}, false},
      {"copy_file", {{"source", In("ok.txt")}, {"destination", In("dangling")}}, false},
      {"copy_file", {{"source", In("ok.txt")}, {"destination", In("dangling_dir/f.txt")}}, false},
      {"write_file", {{"path", In("fresh/new.txt")}, {"content", "x"}}, true},
  };
  for (const Case& c : cases) {
    std::string out = Call(c.tool, c.args);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // means the text begins with the denial, npos means it does not.
    EXPECT_EQ(out.rfind(denied, 0) != 0, c.allowed) << c.tool << " " << c.args.dump() << " -> " << out;
  }
  // The refusal text alone would not prove that nothing was written, so the targets of the
  // dangling links must still be absent. The secret must also have outlived the delete_file row.
  EXPECT_FALSE(FileExists(base.Path("outside/new.txt")));
  EXPECT_FALSE(FileExists(base.Path("outside/newdir")));
  EXPECT_TRUE(FileExists(base.Path("outside/secret.txt")));
  // The file holds "cached" and a line feed. The closing line feed neither counts as a second line
  // nor appears in the answer.
  EXPECT_EQ(Call("read_file", {{"path", In("..cache/c.txt")}}), "[total_lines: 1 | showing: 1-1]\ncached");
}

TEST_F(FilesystemTest, WalksDoNotFollowLinksOut) {
  base.Write("allowed/notes/a.txt", "needle here\n");
  base.Write("outside/b.txt", "needle outside\n");
  // A link to a file and a link to a directory are planted, since a walk could leave the root
  // through either one.
  fs::create_symlink(base.Path("outside/b.txt"), In("notes/b_link.txt"));
  fs::create_directory_symlink(base.Path("outside"), In("notes/out"));
  std::string found = Call("search_within_files", {{"path", root}, {"substring", "needle"}});
  EXPECT_NE(found.find("a.txt"), std::string::npos);
  // The word is part of the text in b.txt, so it would show up here if the search had read that
  // file through b_link.txt.
  EXPECT_EQ(found.find("outside"), std::string::npos) << found;
  // Even with follow_symlinks set, a link that leads out is listed as a link and its contents are
  // not.
  std::string tree = Call("tree", {{"path", root}, {"depth", 5}, {"follow_symlinks", true}});
  EXPECT_EQ(tree.find("secret"), std::string::npos) << tree;
  // The ten spaces are the nesting depth at two spaces a level: the root's keys stand at 2, those
  // of "notes" at 6 and those of "out" at 10. Changing the indentation or the order of the keys
  // breaks this match.
  EXPECT_NE(tree.find("\"name\": \"out\",\n          \"type\": \"symlink\""), std::string::npos) << tree;
  std::string copied = Call("copy_file", {{"source", In("notes")}, {"destination", In("notes_copy")}});
  EXPECT_EQ(copied.rfind("Copied", 0), 0u) << copied;
  EXPECT_TRUE(FileExists(In("notes_copy/a.txt")));
  EXPECT_FALSE(FileExists(In("notes_copy/b_link.txt")));
  EXPECT_FALSE(FileExists(In("notes_copy/out")));  // a linked directory is not followed
  // A destination tree with a link planted where a copied file lands: the copy must not write through it.
  fs::create_directories(In("planted"));
  // notes/a.txt would land on planted/a.txt, a dangling link, so opening it for writing would
  // create outside/planted.txt.
  fs::create_symlink(base.Path("outside/planted.txt"), In("planted/a.txt"));
  std::string over = Call("copy_file", {{"source", In("notes")}, {"destination", In("planted")}});
  // Both paths named in the call lie inside the root, so they pass the path check. The refusal
  // comes from the copy itself, hence the tool's name in front instead of "access denied".
  EXPECT_EQ(over.rfind("ERROR: copy_file:", 0), 0u) << over;
  EXPECT_FALSE(FileExists(base.Path("outside/planted.txt")));
}

// A link planted beneath the destination of a directory copy: the copy
// stops there instead of writing where the link leads.
TEST_F(FilesystemTest, ADirectoryCopyNeverWritesThroughAPlantedLink) {
  base.Write("allowed/src/sub/authorized_keys", "ssh-ed25519 AAAA attacker\n");
  fs::create_directories(In("dst"));
  // src/sub is copied to dst/sub, which already exists as a link to a directory. Taking it for a
  // directory to merge into would put the file in "outside".
  fs::create_directory_symlink(base.Path("outside"), In("dst/sub"));
  std::string out = Call("copy_file", {{"source", In("src")}, {"destination", In("dst")}});
  EXPECT_EQ(out.rfind("ERROR: copy_file:", 0), 0u) << out;
  EXPECT_FALSE(FileExists(base.Path("outside/authorized_keys")));
}

// A process beside the agent swaps a file for a link out, and a directory
// for a link out, as fast as it can: no read ever returns what lies outside
// and no write ever lands there.
TEST_F(FilesystemTest, SwappedLinksNeverLeadOut) {
  base.Write("allowed/swap", "harmless\n");
  // The partner of each pair is a link that leads out. Once exchanged, the plain name "swap" or
  // "swapdir" is that link, while the harmless file or directory sits under the other name.
  fs::create_symlink(base.Path("outside/secret.txt"), In("swap_other"));
  fs::create_directories(In("swapdir"));
  fs::create_directory_symlink(base.Path("outside"), In("swapdir_other"));
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE trades two names in one step, so "swap" always exists, as either the file or
  // the link. A toolkit that checked a path and then opened it by name again could see the file
  // first and the link second.
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, In("swap").c_str(), AT_FDCWD, In("swap_other").c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, In("swapdir").c_str(), AT_FDCWD, In("swapdir_other").c_str(), RENAME_EXCHANGE);
    }
  });
  int leaked = 0, read = 0;
  // Each round races the swapper anew, and many rounds make it likelier that an exchange falls
  // between two steps of a call. The write results are dropped because either outcome is fine;
  // what counts is where the files end up.
  for (int i = 0; i < 400; ++i) {
    std::string text = Call("read_file", {{"path", In("swap")}});
    if (text.find("top secret") != std::string::npos) ++leaked;
    if (text.find("harmless") != std::string::npos) ++read;
    (void)Call("write_file", {{"path", In("swapdir/planted.txt")}, {"content", "x"}});
    (void)Call("write_file", {{"path", In("swapdir/appended.txt")}, {"content", "x"}, {"append", true}});
  }
  // The flag must be set before the join, or the loop never ends. The thread uses this frame's
  // flag and the fixture's paths, and destroying a thread that is still joinable ends the process,
  // so nothing between its start and here may return early, as a failed ASSERT would.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(read, 0);  // the swap did not make every read fail
  EXPECT_FALSE(FileExists(base.Path("outside/planted.txt")));
  EXPECT_FALSE(FileExists(base.Path("outside/appended.txt")));
}

// The allowed directory's descriptor is kept between calls, but an allowed
// directory made anew under its name is the one used from then on.
TEST_F(FilesystemTest, AnAllowedDirectoryMadeAnewIsTheOneUsed) {
  base.Write("allowed/old.txt", "old\n");
  // This first call gives the toolkit the chance to open the root and keep its descriptor, which
  // the rename below then turns into one for the wrong directory.
  EXPECT_NE(Call("read_file", {{"path", In("old.txt")}}).find("old"), std::string::npos);
  // A rename moves the name but not the directory, so a descriptor kept from before would still
  // find old.txt, now under "moved-away".
  fs::rename(root, base.Path("moved-away"));
  fs::create_directories(root);
  // The new directory is empty, so this read must fail; success would mean the old descriptor was
  // still in use.
  EXPECT_EQ(Call("read_file", {{"path", In("old.txt")}}).rfind("ERROR: ", 0), 0u);
  // npos means that the answer does not begin with "ERROR: ". The two checks after it show which
  // directory received the file.
  EXPECT_EQ(Call("write_file", {{"path", In("new.txt")}, {"content", "new\n"}}).rfind("ERROR: ", 0), std::string::npos);
  EXPECT_TRUE(FileExists(In("new.txt")));
  EXPECT_FALSE(FileExists(base.Path("moved-away/new.txt")));
}

// However the directory is made anew under its name, the next call sees it:
// the kept descriptor is not trusted past a change on the way to the name.
TEST_F(FilesystemTest, EveryWayOfMakingTheAllowedDirectoryAnewIsSeen) {
  struct Case {
    std::string name;
    // Makes up/allowed in `at` anew; returns where the old one went ("" when gone).
    std::function<std::string(const std::string& at)> replace;
  } cases[] = {
      {"renamed away",
       [](const std::string& at) {
         fs::rename(at + "/up/allowed", at + "/up/moved");
         fs::create_directory(at + "/up/allowed");
         return at + "/up/moved";
       }},
      {"removed",
       [](const std::string& at) {
         fs::remove_all(at + "/up/allowed");
         fs::create_directory(at + "/up/allowed");
         return std::string();
       }},
      {"swapped with another",
       [](const std::string& at) {
         fs::create_directory(at + "/up/other");
         EXPECT_EQ(::renameat2(AT_FDCWD, (at + "/up/other").c_str(), AT_FDCWD, (at + "/up/allowed").c_str(),
                               RENAME_EXCHANGE),
                   0);
         return at + "/up/other";
       }},
      {"a directory on the way renamed away",
       [](const std::string& at) {
         fs::rename(at + "/up", at + "/up-moved");
         fs::create_directories(at + "/up/allowed");
         return at + "/up-moved/allowed";
       }},
      {"a directory on the way turned into a link",
       [](const std::string& at) {
         fs::rename(at + "/up", at + "/up-moved");
         fs::create_directories(at + "/elsewhere/allowed");
         fs::create_directory_symlink(at + "/elsewhere", at + "/up");
         return at + "/up-moved/allowed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string at = base.Path(c.name);
    std::string dir = at + "/up/allowed";
    fs::create_directories(dir);
    base.Write(c.name + "/up/allowed/old.txt", "old\n");
    auto tools = std::move(FilesystemToolkit::New({dir}).value());
    auto call = [&](const std::string& tool, Json args) {
      Result<mcp::CallToolResult> r = tools->CallTool(Context::Background(), tool, args);
      EXPECT_TRUE(r.ok());
      return r.ok() && !r->is_error;
    };
    ASSERT_TRUE(call("read_file", {{"path", dir + "/old.txt"}}));
    std::string old = c.replace(at);
    EXPECT_FALSE(call("read_file", {{"path", dir + "/old.txt"}}));
    EXPECT_TRUE(call("write_file", {{"path", dir + "/new.txt"}, {"content", "new\n"}}));
    EXPECT_TRUE(FileExists(dir + "/new.txt"));
    if (!old.empty()) {
      EXPECT_TRUE(FileExists(old + "/old.txt"));
      EXPECT_FALSE(FileExists(old + "/new.txt"));
    }
  }
}

// Once a link is on the way, the name cannot be watched: it is looked up on
// every call, so a link pointed elsewhere later is still followed at once.
TEST_F(FilesystemTest, ANameThatCannotBeWatchedIsLookedUpOnEveryCall) {
  std::string dir = base.Path("up/allowed");
  fs::create_directories(dir);
  auto tools = std::move(FilesystemToolkit::New({dir}).value());
  auto text = [&](const std::string& path) {
    Result<mcp::CallToolResult> r = tools->CallTool(Context::Background(), "read_file", Json{{"path", path}});
    return r.ok() && !r->is_error ? toolkit::ResultText(*r) : std::string("ERROR");
  };
  base.Write("first/allowed/f.txt", "first\n");
  base.Write("second/allowed/f.txt", "second\n");
  fs::rename(base.Path("up"), base.Path("up-moved"));
  fs::create_directory_symlink(base.Path("first"), base.Path("up"));
  for (int i = 0; i < 3; ++i) EXPECT_NE(text(dir + "/f.txt").find("first"), std::string::npos);
  // The link stays; what it leads to changes beneath names nobody watches.
  fs::rename(base.Path("first"), base.Path("first-old"));
  fs::rename(base.Path("second"), base.Path("first"));
  EXPECT_NE(text(dir + "/f.txt").find("second"), std::string::npos);
}

TEST_F(FilesystemTest, ReadWriteAndInfo) {
  // Neither d nor d/e exists yet, so the write must make both. Five digits and five line feeds
  // make the 10 bytes.
  EXPECT_EQ(Call("write_file", {{"path", In("d/e/f.txt")}, {"content", "1\n2\n3\n4\n5\n"}}),
            "Successfully wrote 10 bytes to " + In("d/e/f.txt"));
  struct stat st;
  ::stat(In("d/e").c_str(), &st);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Both ends of the range are counted and numbering starts at 1, so 2 to 3 gives two lines.
  EXPECT_EQ(Call("read_file", {{"path", In("d/e/f.txt")}, {"start_line", 2}, {"end_line", 3}}),
            "[total_lines: 5 | showing: 2-3]\n2\n3");
  // A start past the end is pulled back to the last line in the header, 10 becoming 5, but no text
  // is returned.
  EXPECT_EQ(Call("read_file", {{"path", In("d/e/f.txt")}, {"start_line", 10}}), "[total_lines: 5 | showing: 5-5]\n");
  // A range that runs backwards is not an error: the header repeats 4-2 and the body is empty.
  EXPECT_EQ(Call("read_file", {{"path", In("d/e/f.txt")}, {"start_line", 4}, {"end_line", 2}}),
            "[total_lines: 5 | showing: 4-2]\n");
  EXPECT_EQ(Call("write_file", {{"path", In("empty.txt")}, {"content", ""}}),
            "Successfully wrote 0 bytes to " + In("empty.txt"));
  EXPECT_EQ(Call("read_file", {{"path", In("empty.txt")}}), "[total_lines: 0 | showing: 0-0]\n");
  EXPECT_EQ(Call("write_file", {{"path", In("empty.txt")}, {"content", ""}, {"append", true}}),
            "Appended 0 bytes to " + In("empty.txt"));
  EXPECT_EQ(Call("write_file", {{"path", In("empty.txt")}, {"content", "more"}, {"append", true}}),
            "Appended 4 bytes to " + In("empty.txt"));
  EXPECT_EQ(Call("write_file", {{"path", In("x")}}), "ERROR: missing required argument: content");
  // A path of blanks alone counts as empty.
  EXPECT_EQ(Call("write_file", {{"path", "  "}, {"content", "x"}}), "ERROR: argument \"path\" must not be empty");
  EXPECT_EQ(Call("read_file", {{"path", 3}}), "ERROR: argument \"path\" must be a string");
  // Only the front is compared, since the rest of the message depends on the path and the system's
  // error text.
  EXPECT_EQ(Call("read_file", {{"path", In("nope")}}).rfind("ERROR: read_file: open ", 0), 0u);

  Json info = Json::parse(Call("get_file_info", {{"path", In("d/e/f.txt")}}));
  EXPECT_EQ(info["size"], 10);
  EXPECT_EQ(info["permissions"], "-rw-r--r--");
  EXPECT_EQ(info["type"], "file");
  EXPECT_EQ(info["is_dir"], false);
  std::string text = Call("get_file_info", {{"path", In("d")}});
  // Positions in the raw text are compared because the order in which the keys are printed is part
  // of what is checked.
  EXPECT_LT(text.find("\"is_dir\""), text.find("\"modified\""));
  EXPECT_NE(text.find("\"permissions\": \"drwxr-xr-x\""), std::string::npos);

  // 2 << 20 is 2,097,152 bytes with no line feed at all. A single line this long must give an
  // error instead of text.
  std::string long_line(2 << 20, 'x');
  base.Write("allowed/long.txt", long_line);
  EXPECT_EQ(Call("read_file", {{"path", In("long.txt")}}).rfind("ERROR: read_file: ", 0), 0u);
}

TEST_F(FilesystemTest, ReplaceAndEdits) {
  base.Write("allowed/r.txt", "cat hat cat\n");
  ::chmod(In("r.txt").c_str(), 0600);
  // With all_occurrences false only the first "cat" changes, and the one at the end of the line
  // stays.
  EXPECT_EQ(
      Call("replace_in_file", {{"path", In("r.txt")}, {"find", "cat"}, {"replace", "dog"}, {"all_occurrences", false}}),
      "Modified " + In("r.txt"));
  EXPECT_EQ(*ReadFile(In("r.txt")), "dog hat cat\n");
  struct stat st;
  ::stat(In("r.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file keeps its permission bits
  // No all_occurrences is given and both matches change, so replacing all is the default. For
  // "hat", ${animal} and $1 name the same group and $$ gives one dollar sign, which makes
  // <hat/hat$>; "dog" has no "at" and is left alone.
  EXPECT_EQ(
      Call("replace_in_file",
           {{"path", In("r.txt")}, {"find", "(?P<animal>[a-z]at)"}, {"replace", "<${animal}/$1$$>"}, {"regex", true}}),
      "Modified " + In("r.txt"));
  EXPECT_EQ(*ReadFile(In("r.txt")), "dog <hat/hat$> <cat/cat$>\n");
  // Finding nothing to replace is an error, so a caller cannot mistake an untouched file for an
  // edited one.
  EXPECT_EQ(Call("replace_in_file", {{"path", In("r.txt")}, {"find", "zebra"}, {"replace", "x"}}),
            "ERROR: replace_in_file: no match for \"zebra\" in " + In("r.txt"));
  EXPECT_EQ(Call("replace_in_file", {{"path", In("r.txt")}, {"find", "(a"}, {"replace", "x"}, {"regex", true}})
                .rfind("ERROR: replace_in_file: invalid regex \"(a\": ", 0),
            0u);

  base.Write("allowed/e.txt", "1\n2\n3\n4\n5");
  std::string out =
      Call("edit_lines", {{"path", In("e.txt")},
                          {"edits",
                           {{{"op", "replace"}, {"start_line", 2}, {"end_line", 3}, {"content", "two\nthree"}},
                            {{"op", "insert"}, {"start_line", 1}, {"content", "zero"}},
                            {{"op", "delete"}, {"start_line", 5}},
                            {{"op", "insert"}, {"start_line", 99}, {"content", "end"}}}}});
  EXPECT_EQ(out, "Edited " + In("e.txt") + " (4 operations)");
  EXPECT_EQ(*ReadFile(In("e.txt")), "zero\n1\ntwo\nthree\n4\nend\n");
  // An end past the last line is cut back to it, so 1 to 100 removes all six lines. What remains
  // is a single line feed, not an empty file.
  EXPECT_EQ(Call("edit_lines",
                 {{"path", In("e.txt")}, {"edits", {{{"op", "delete"}, {"start_line", 1}, {"end_line", 100}}}}}),
            "Edited " + In("e.txt") + " (1 operations)");
  EXPECT_EQ(*ReadFile(In("e.txt")), "\n");
  EXPECT_EQ(Call("edit_lines", {{"path", In("e.txt")}, {"edits", {{{"op", "move"}, {"start_line", 1}}}}}),
            "ERROR: invalid op \"move\": must be insert, delete, or replace");
  EXPECT_EQ(Call("edit_lines", {{"path", In("e.txt")}, {"edits", {{{"op", "delete"}, {"start_line", 0}}}}}),
            "ERROR: start_line must be >= 1");
  EXPECT_EQ(Call("edit_lines", {{"path", In("e.txt")}, {"edits", "x"}}), "ERROR: edits must be an array");

  // Overlapping edits are refused and leave the file alone.
  base.Write("allowed/o.txt", "1\n2\n3\n4\n");
  struct Overlap {
    Json a, b;
  } overlaps[] = {
      {{{"op", "replace"}, {"start_line", 1}, {"end_line", 3}}, {{"op", "delete"}, {"start_line", 3}}},
      {{{"op", "delete"}, {"start_line", 2}, {"end_line", 2}},
       {{"op", "replace"}, {"start_line", 2}, {"content", "x"}}},
      {{{"op", "insert"}, {"start_line", 2}, {"content", "a"}},
       {{"op", "insert"}, {"start_line", 2}, {"content", "b"}}},
      {{{"op", "replace"}, {"start_line", 1}, {"end_line", 4}},
       {{"op", "insert"}, {"start_line", 3}, {"content", "y"}}},
  };
  for (const Overlap& o : overlaps) {
    // The message numbers the edits from 1, in the order in which they were sent.
    std::string refused = Call("edit_lines", {{"path", In("o.txt")}, {"edits", {o.a, o.b}}});
    EXPECT_EQ(refused.rfind("ERROR: edits 1 and 2 overlap", 0), 0u) << refused;
  }
  EXPECT_EQ(*ReadFile(In("o.txt")), "1\n2\n3\n4\n");
}

TEST_F(FilesystemTest, OnlyRegularFilesAreReadOrEdited) {
  // Opening a pipe for reading waits until someone opens it for writing. Nobody does here, so a
  // toolkit that simply opened the path would hang.
  ASSERT_EQ(::mkfifo(In("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", In("zero"));
  FilesystemToolkit& fs_client = *client;
  // With no roots given there is no confinement, so /dev/zero gets past the path check and meets
  // the check for a regular file. Reading it would never reach an end.
  std::unique_ptr<FilesystemToolkit> everywhere = std::move(FilesystemToolkit::New({}).value());
  struct Case {
    std::string tool;
    Json args;
    toolkit::Toolkit* c;
  } cases[] = {
      {"read_file", {{"path", In("pipe")}}, &fs_client},
      {"replace_in_file", {{"path", In("pipe")}, {"find", "a"}}, &fs_client},
      {"edit_lines", {{"path", In("pipe")}, {"edits", {{{"op", "delete"}, {"start_line", 1}}}}}, &fs_client},
      {"read_file", {{"path", "/dev/zero"}}, everywhere.get()},
      {"edit_lines", {{"path", "/dev/zero"}, {"edits", {{{"op", "delete"}, {"start_line", 1}}}}}, everywhere.get()},
  };
  for (const Case& c : cases) {
    Result<mcp::CallToolResult> r = c.c->CallTool(Context::Background(), c.tool, c.args);  // must not block
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_error) << c.tool;
    EXPECT_NE(toolkit::ResultText(*r).find("is not a regular file"), std::string::npos) << toolkit::ResultText(*r);
  }
  EXPECT_EQ(Call("tree", {{"path", In("pipe")}}).find("ERROR"), std::string::npos);  // listed, never opened
}

TEST_F(FilesystemTest, SearchesAndTree) {
  base.Write("allowed/src/main.go", "package main\nfunc main() {}\n");
  base.Write("allowed/src/main_test.go", "package main\n");
  base.Write("allowed/src/vendor/lib_test.go", "x\n");
  // The length is passed because the text starts with a zero byte, at which a plain string literal
  // would end: 2 control bytes and 11 characters make 13.
  base.Write("allowed/bin/tool", std::string("\0\1binary main", 13));
  // Excluding "vendor" drops everything beneath it, so vendor/lib_test.go is absent although its
  // name matches the pattern.
  std::string names = Call("search_files", {{"path", root}, {"pattern", "*_test.go"}, {"excludePatterns", {"vendor"}}});
  EXPECT_EQ(names, In("src/main_test.go"));
  // The truncation note comes before the results, not after them.
  EXPECT_EQ(Call("search_files", {{"path", root}, {"pattern", "*.go"}, {"max_results", 1}}),
            "[results truncated at 1]\n" + In("src/main.go"));
  // An unclosed pattern and a missing start directory both give an empty answer, not an error.
  EXPECT_EQ(Call("search_files", {{"path", root}, {"pattern", "[unclosed"}}), "");
  EXPECT_EQ(Call("search_files", {{"path", In("missing")}, {"pattern", "*"}}), "");
  // A name with a line feed cannot pass for two names.
  base.Write("allowed/odd/a\nb_test.go", "");
  // Results are separated by line feeds, so a name that contains one is given in its JSON form,
  // with the line feed escaped.
  EXPECT_EQ(Call("search_files", {{"path", In("odd")}, {"pattern", "*_test.go"}}),
            EncodeJson(Json(In("odd/a\nb_test.go"))));
  // The exclusion also applies to the directory the search starts from, which leaves nothing to
  // list.
  EXPECT_EQ(Call("search_files", {{"path", In("src")}, {"pattern", "*"}, {"excludePatterns", {"src"}}}), "");

  Json matches = Json::parse(Call("search_within_files", {{"path", root}, {"substring", "main"}}));
  ASSERT_EQ(matches.size(), 3u);  // the binary file is skipped
  EXPECT_EQ(matches[0]["file"], In("src/main.go"));
  EXPECT_EQ(matches[1]["line"], 2);
  EXPECT_EQ(matches[1]["text"], "func main() {}");
  EXPECT_EQ(Call("search_within_files",
                 {{"path", root}, {"substring", "func\\s+\\w+\\("}, {"regex", true}, {"max_results", 5}})
                .find("\"line\": 2"),
            Call("search_within_files", {{"path", root}, {"substring", "func main("}}).find("\"line\": 2"));
  // The root holds only directories at this point, so depth 0 finds no file to search. No matches
  // are written as the JSON value null, not as an empty array.
  EXPECT_EQ(Call("search_within_files", {{"path", root}, {"substring", "main"}, {"depth", 0}}), "null");
  EXPECT_EQ(Call("search_within_files", {{"path", root}, {"substring", "main"}, {"max_results", 0}}), "null");
  EXPECT_EQ(Call("search_within_files", {{"path", In("missing")}, {"substring", "x"}}), "null");
  EXPECT_EQ(Call("search_within_files", {{"path", root}, {"substring", "(?=x)"}, {"regex", true}})
                .rfind("ERROR: search_within_files: invalid regex \"(?=x)\": ", 0),
            0u);
  // The line is 7 + 400 = 407 characters long; the first 300 are kept and the marker is added
  // after them. The path searched is the file itself, not a directory.
  base.Write("allowed/wide.txt", "needle " + std::string(400, 'y'));
  Json wide = Json::parse(Call("search_within_files", {{"path", In("wide.txt")}, {"substring", "needle"}}));
  EXPECT_EQ(wide[0]["text"].get<std::string>().size(), 300u + std::string("...(truncated)").size());

  Json tree = Json::parse(Call("tree", {{"path", In("src")}, {"depth", 2}}));
  EXPECT_EQ(tree["name"], "src");
  EXPECT_EQ(tree["children"][0]["name"], "main.go");
  // Children come in name order: main.go, main_test.go, then vendor at index 2.
  EXPECT_EQ(tree["children"][2]["children"][0]["name"], "lib_test.go");
  Json shallow = Json::parse(Call("tree", {{"path", In("src")}, {"depth", 0}}));
  // At depth 0 the key is left out altogether instead of holding an empty list.
  EXPECT_FALSE(shallow.contains("children"));
  EXPECT_EQ(Call("tree", {{"path", In("missing")}}).rfind("ERROR: tree: ", 0), 0u);
}

TEST_F(FilesystemTest, TreeCapsAtTenThousandNodes) {
  // Three directories of 4000 files, with zz and the directories themselves, come to about 12,000
  // nodes. The first two directories fit under the cap and the third is cut partway.
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 4000; ++i) base.Write("allowed/big/d" + std::to_string(d) + "/f" + std::to_string(i), "");
  }
  base.Write("allowed/big/zz", "");
  auto start = std::chrono::steady_clock::now();
  std::string text = Call("tree", {{"path", In("big")}, {"depth", 3}});
  auto took = std::chrono::steady_clock::now() - start;
  Json tree = Json::parse(text);
  // A marker closes each list that was cut: the files of d2, and the top level, where it takes the
  // place of zz.
  EXPECT_EQ(tree["children"].back()["name"], "...(truncated)");
  EXPECT_EQ(tree["children"][2]["children"].back()["type"], "truncated");
  // The 100 ms target holds in a release build; here only a runaway walk is
  // caught, even in a sanitizer build on a busy machine.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(FilesystemTest, CopyMoveDelete) {
  base.Write("allowed/a/x.txt", "x");
  ::chmod(In("a/x.txt").c_str(), 0640);
  EXPECT_EQ(Call("copy_file", {{"source", In("a/x.txt")}, {"destination", In("b/y.txt")}}),
            "Copied " + In("a/x.txt") + " -> " + In("b/y.txt"));
  struct stat st;
  ::stat(In("b/y.txt").c_str(), &st);
  // 0640 is not what a newly written file gets here, as the 0644 seen in ReadWriteAndInfo shows,
  // so the bits must have come from the source.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Opening the destination for writing would empty the source before it was read; the content
  // check below confirms that it was left alone.
  EXPECT_EQ(Call("copy_file", {{"source", In("a/x.txt")}, {"destination", In("a/x.txt")}}),
            "ERROR: copy_file: source and destination are the same file");
  // A copy into its own subtree would keep finding the files it had just made.
  EXPECT_EQ(Call("copy_file", {{"source", In("a")}, {"destination", In("a/inner")}}),
            "ERROR: copy_file: cannot copy a directory into itself");
  EXPECT_EQ(*ReadFile(In("a/x.txt")), "x");
  EXPECT_EQ(Call("move_file", {{"source", In("b/y.txt")}, {"destination", In("c/z.txt")}}),
            "Moved " + In("b/y.txt") + " -> " + In("c/z.txt"));
  EXPECT_TRUE(FileExists(In("c/z.txt")));
  EXPECT_EQ(Call("delete_file", {{"path", In("a")}}).rfind("ERROR: delete_file: ", 0), 0u);  // not empty
  EXPECT_EQ(Call("delete_file", {{"path", In("a")}, {"recursive", true}}), "Deleted: " + In("a"));
  // Deleting a path that is already gone, with recursive set, reports success again.
  EXPECT_EQ(Call("delete_file", {{"path", In("a")}, {"recursive", true}}), "Deleted: " + In("a"));
  fs::create_symlink(In("c/z.txt"), In("link"));
  EXPECT_EQ(Call("delete_file", {{"path", In("link")}}), "Deleted: " + In("link"));
  EXPECT_TRUE(FileExists(In("c/z.txt")));  // the link went, not its target
}

// A toolkit made without roots accepts paths anywhere and asks for absolute ones in its
// descriptions; one with roots lists them there instead.
TEST(FilesystemToolkitTest, DescriptionsUnknownToolsAndNoRestriction) {
  auto open = std::move(FilesystemToolkit::New({}).value());
  std::vector<mcp::Tool> tools = open->GetTools();
  ASSERT_EQ(tools.size(), 11u);
  EXPECT_EQ(tools[0].name, "tree");
  EXPECT_EQ(tools[10].name, "edit_lines");
  EXPECT_TRUE(tools[3].description.ends_with(" Please use absolute paths when calling this tool."));
  // An unknown tool fails the call itself, unlike a refused path, which comes back as an error
  // result.
  EXPECT_EQ(open->CallTool(Context::Background(), "chmod", Json::object()).error().ToString(),
            "unsupported filesystem tool: chmod");
  testing::TempDir cwd;
  // Declared after cwd and so undone first, before the temporary directory goes away.
  testing::ScopedChdir in(cwd.path());
  Result<mcp::CallToolResult> rel =
      open->CallTool(Context::Background(), "write_file", {{"path", "rel.txt"}, {"content", "r"}});
  // A relative path is taken from the process's working directory, and the answer names the full
  // path.
  EXPECT_EQ(toolkit::ResultText(*rel), "Successfully wrote 1 bytes to " + cwd.Path("rel.txt"));
  // The blank entry is dropped, so the description lists two directories.
  auto limited = std::move(FilesystemToolkit::New({"/data", " ", "/srv"}).value());
  EXPECT_TRUE(limited->GetTools()[0].description.ends_with(" Allowed directories: /data, /srv"));
  // Cancelled before the call, so that the walk of "/" ends with a cancellation error instead of a
  // listing.
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  EXPECT_TRUE(open->CallTool(cancelled, "tree", {{"path", "/"}}).error().Is(ErrorCode::kCanceled));
}

TEST(GlobTest, Patterns) {
  EXPECT_TRUE(GlobMatch("*.go", "main.go"));
  EXPECT_TRUE(GlobMatch("test_?.txt", "test_1.txt"));
  EXPECT_TRUE(GlobMatch("[a-c]*", "beta"));
  // A caret after the bracket turns the class around: "b" lies within a-c, so the name does not
  // match.
  EXPECT_FALSE(GlobMatch("[^a-c]*", "beta"));
  // A class that is never closed matches nothing, not even a character listed in it.
  EXPECT_FALSE(GlobMatch("[abc", "a"));
  std::map<std::string, int> names{{"word", 1}};
  std::vector<std::string_view> groups{"hello", "hel"};
  // groups[0] is the whole match, so $1 is "hel", and "word" maps to the same index. An index or
  // name that does not exist, such as $2 or $x1, gives nothing, $$ gives one dollar sign, and the
  // malformed ${} is kept as written.
  EXPECT_EQ(ExpandTemplate("[$1|${word}|$word|$2|$$|$x1|${}]", groups, names), "[hel|hel|hel||$||${}]");
}

}  // namespace
}  // namespace tarnwick::toolkits
