/*
 * Decides which git subcommands, flags and verbs may run, vets branch names, and cuts long diffs
 * into chunks. Three constant tables drive the first part: SubcommandAccess tells whether a
 * subcommand counts as read or write, then CheckArguments tests its flags and its verb.
 * CheckArguments does not refuse a subcommand for being unknown or needing write access, so
 * SubcommandAccess has to be consulted as well. The diff splitter is independent of the tables and
 * returns pieces which, joined in order, give back the input.
 */
#include "toolkits/git/git_policy.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"

namespace tarnwick::toolkits::git {

namespace {

using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// An empty list means the subcommand is allowed but takes no flags. "tag" is here and in the write
// table with different flags, so the order in which lookups try the two tables matters.
const Table& ReadOnlySubcommands() {
  static const Table t = {
      {"describe", {}},
      {"var", {}},
      {"version", {}},
      {"rev-parse", {"--abbrev-ref", "--short", "--git-dir", "--is-inside-work-tree", "--show-toplevel"}},
      {"rev-list", {"--count", "--all", "--max-count"}},
      {"ls-files", {"--others", "--modified", "--deleted", "--ignored", "--cached", "-z", "-s"}},
      {"ls-remote", {"--heads", "--tags"}},
      {"shortlog", {"-sn", "--numbered", "--summary", "-e"}},
      {"reflog", {"--all", "--count"}},
      {"blame", {"-L", "-w", "-C", "-M", "-l", "-s", "--show-email"}},
      {"archive", {"--format", "--prefix", "--remote"}},
      {"cherry", {"-v", "--abbrev"}},
      {"for-each-ref", {"--format", "--sort", "--count"}},
      {"show-ref", {"--heads", "--tags", "--verify"}},
      {"cat-file", {"-p", "-t", "-s", "--batch", "--batch-check", "-e"}},
      {"grep", {"-n", "-i", "-l", "-w", "-v", "-c", "--count", "-E"}},
      {"name-rev", {"--tags", "--all"}},
      {"merge-base", {"--is-ancestor", "--all"}},
      {"count-objects", {"-v", "-H"}},
      {"verify-commit", {"--raw"}},
      {"verify-tag", {"--raw"}},
      {"remote", {"-v", "--verbose"}},
      {"tag", {"-l", "--list", "-n"}},
  };
  return t;
}

// The lists also hold plain words, which play no part in the flag check.
const Table& WriteSubcommands() {
  static const Table t = {
      {"init", {}},
      {"config", {"--get", "--list", "--local"}},
      {"stash",
       {"list", "pop", "drop", "show", "apply", "branch", "push", "clear", "--keep-index", "--include-untracked"}},
      {"bisect", {"start", "good", "bad", "skip", "reset", "visualize", "replay", "log", "terms", "run"}},
      {"submodule", {"status", "init", "update", "deinit", "add", "summary", "sync", "foreach"}},
      {"cherry-pick", {"--abort", "--continue", "--skip", "--no-commit", "-x", "-e"}},
      {"mv", {"-f", "-k", "-n"}},
      {"notes", {"add", "remove", "show", "list", "copy", "append", "-m", "-f", "--ref"}},
      {"symbolic-ref", {"--delete", "-d", "--short", "--no-recurse"}},
      {"update-ref", {"--delete", "-d", "--no-deref", "--create-reflog"}},
      {"worktree", {"add", "list", "remove", "prune", "lock", "unlock", "move", "repair"}},
      {"rebase", {"--abort", "--continue", "--skip", "--interactive", "--onto"}},
      {"pull", {"--rebase", "--no-rebase", "--ff-only", "--no-ff", "--no-commit"}},
      {"merge", {"--ff-only", "--no-ff", "--squash", "--abort", "--continue", "--no-commit", "--no-edit"}},
      {"clean", {"-n", "-f", "-d", "-x", "--dry-run"}},
      {"reset", {"--hard", "--soft", "--mixed", "--keep"}},
      {"checkout", {"-b", "-B", "--", "--detach", "--orphan"}},
      {"branch", {"-d", "-D", "-l", "--list", "--all", "-v", "-m", "-M", "--set-upstream-to"}},
      {"tag", {"-a", "-m", "-d", "-f", "-l", "--list", "-n"}},
      {"fetch", {"--all", "--prune", "--tags", "--dry-run", "--depth", "--no-tags"}},
  };
  return t;
}

// The verbs (first positional argument) of the subcommands that take one.
// "submodule foreach" and "bisect run" are left out: they run a shell
// command the model wrote.
const Table& SubcommandVerbs() {
  // A subcommand absent from this table gets no verb check, while one with an empty list, such as
  // "config", accepts no positional first argument.
  static const Table t = {
      {"config", {}},
      {"stash", {"list", "pop", "drop", "show", "apply", "branch", "push", "clear", "store", "create"}},
      {"remote", {"add", "remove", "rename", "set-url", "get-url", "show", "prune", "update"}},
      {"worktree", {"add", "list", "remove", "prune", "lock", "unlock", "move", "repair"}},
      {"submodule", {"status", "init", "update", "deinit", "add", "summary", "sync", "absorbgitdirs"}},
      {"bisect", {"start", "good", "bad", "skip", "reset", "visualize", "replay", "log", "terms"}},
      {"notes", {"add", "remove", "show", "list", "copy", "append", "edit", "prune"}},
  };
  return t;
}

// Lets FirstPositional step over a flag's value. Without "-m" here, "notes -m text add" would have
// "text" checked as the verb in place of "add".
bool TakesValue(std::string_view flag) {
  return flag == "-m" || flag == "-L" || flag == "-C" || flag == "-M" || flag == "--ref";
}

// Null means the key is absent, which callers must tell apart from an empty list. The table's
// transparent comparator allows the lookup without building a string, and the pointer stays valid
// because the tables are static.
const std::vector<std::string>* Find(const Table& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

bool Contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// With write access the write table wins, so "tag" may take "-d"; without it the read table wins
// and "-d" is refused. A write-only subcommand gets its write flags even under read-only access,
// since refusing it for lack of access is left to SubcommandAccess. An unknown one gets an empty
// list.
const std::vector<std::string>& AllowedFlags(std::string_view sub, bool write_access) {
  static const std::vector<std::string> none;
  const std::vector<std::string>* write = Find(WriteSubcommands(), sub);
  const std::vector<std::string>* read = Find(ReadOnlySubcommands(), sub);
  if (write_access && write != nullptr) return *write;
  if (read != nullptr) return *read;
  if (!write_access && write != nullptr) return *write;
  return none;
}

// The index of the first positional argument, skipping leading flags and
// the values of the flags that take one; args.size() when there is none.
size_t FirstPositional(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) i += TakesValue(args[i]) ? 2 : 1;
  // A value flag in last place steps past the end: for {"-m"} i becomes 2, and the clamp brings it
  // back to 1, so callers can compare with args.size().
  return std::min(i, args.size());
}

Status CheckVerb(std::string_view sub, const std::vector<std::string>& args, bool write_access) {
  const std::vector<std::string>* verbs = Find(SubcommandVerbs(), sub);
  if (verbs == nullptr) return Ok();
  std::vector<std::string> allowed;
  if (write_access) {
    allowed = *verbs;
  } else if (const std::vector<std::string>* read = Find(ReadOnlySubcommands(), sub)) {
    // Under read-only access a verb passes only if the read table also lists it as a plain word.
    // The read entry for "remote" holds flags alone, so "remote -v" passes and "remote show" does
    // not.
    for (const std::string& v : *verbs) {
      if (Contains(*read, v)) allowed.push_back(v);
    }
  }
  std::sort(allowed.begin(), allowed.end());
  size_t pos = FirstPositional(args);
  if (pos == args.size()) {
    // No verb was given. A flag on its own is enough, as is having no verbs to choose from;
    // otherwise a bare "stash" with write access is refused with the list of verbs.
    bool any_flag = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("-"); });
    if (any_flag || allowed.empty()) return Ok();
    return Error("subcommand " + Quote(sub) + " requires a verb argument (one of: " + Join(allowed, ", ") + ")");
  }
  if (Contains(allowed, args[pos])) return Ok();
  if (allowed.empty()) return Error("subcommand " + Quote(sub) + " does not allow any verb under read-only access");
  return Error("invalid verb " + Quote(args[pos]) + " for " + Quote(sub) + " (allowed: " + Join(allowed, ", ") + ")");
}

}  // namespace

// The write table is tried first only with write access, so "tag" is kWrite with it and kRead
// without. A write-only subcommand is still reported as kWrite under read-only access, which lets
// the caller tell it from an unknown one (kNone).
Access SubcommandAccess(std::string_view sub, bool write_access) {
  bool write = Find(WriteSubcommands(), sub) != nullptr;
  if (write_access && write) return Access::kWrite;
  if (Find(ReadOnlySubcommands(), sub) != nullptr) return Access::kRead;
  if (write) return Access::kWrite;
  return Access::kNone;
}

std::vector<std::string> AllowedSubcommands(bool write_access) {
  // The set sorts the names and keeps "tag", found in both tables, from appearing twice.
  std::set<std::string> names;
  for (const auto& [name, flags] : ReadOnlySubcommands()) names.insert(name);
  if (write_access) {
    for (const auto& [name, flags] : WriteSubcommands()) names.insert(name);
  }
  return {names.begin(), names.end()};
}

Status CheckArguments(std::string_view sub, const std::vector<std::string>& args, bool write_access) {
  const std::vector<std::string>& flags = AllowedFlags(sub, write_access);
  for (const std::string& a : args) {
    // The whole argument must equal a listed flag: "--max-count" followed by "5" passes,
    // "--max-count=5" does not. A value that starts with a dash is tested as a flag too.
    if (a.starts_with("-") && !Contains(flags, a)) {
      return Error("invalid argument " + Quote(a) + ": flags are not allowed for " + Quote(sub) +
                   " (or not in the allowed list)");
    }
  }
  return CheckVerb(sub, args, write_access);
}

// Returns indices into args, not the paths themselves. For {"add", "../wt", "main"} the result is
// {1}; for {"move", "a", "b"} it is {1, 2}. Verbs without path arguments, such as "list", give an
// empty result.
std::vector<size_t> PathArguments(std::string_view sub, const std::vector<std::string>& args) {
  std::vector<size_t> out;
  if (sub != "worktree") return out;
  size_t verb = FirstPositional(args);
  if (verb >= args.size()) return out;
  std::vector<size_t> rest;
  for (size_t i = verb + 1; i < args.size(); ++i) {
    if (!args[i].starts_with("-")) rest.push_back(i);
  }
  const std::string& v = args[verb];
  if (v == "add") {
    if (!rest.empty()) out.push_back(rest[0]);  // the second is a commit
  } else if (v == "move" || v == "remove" || v == "repair" || v == "lock" || v == "unlock") {
    out = rest;
  }
  return out;
}

bool IsValidBranchName(std::string_view name) {
  if (name.empty() || name == "HEAD" || name == "@") return false;
  // A leading dash would read as an option, and a leading plus marks a forced update in a refspec.
  if (name.front() == '-' || name.front() == '+' || name.front() == '/' || name.back() == '/' || name.back() == '.') {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos) {
    return false;
  }
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are not negative and caught
  // by the control character test. The colon is refused because it separates the two sides of a
  // refspec.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\') {
      return false;
    }
  }
  // The dot and ".lock" rules hold for each path component, so "a.lock/b" and "a/.b" fail as well.
  for (std::string_view part : Split(name, "/")) {
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
  }
  return true;
}

namespace {

// Appends text to chunks, each at most target bytes, cutting at line
// breaks and, inside a longer line, before a UTF-8 continuation byte never.
void SplitLong(std::string_view text, size_t target, std::vector<std::string>& chunks, std::string& current) {
  while (!text.empty()) {
    size_t line_end = text.find('\n');
    size_t line_len = line_end == std::string_view::npos ? text.size() : line_end + 1;
    std::string_view line = text.substr(0, line_len);
    text.remove_prefix(line_len);
    // Flushing first keeps the order: a line longer than target always finds current empty, so its
    // pieces follow the text before it.
    if (!current.empty() && current.size() + line.size() > target)
      chunks.push_back(std::move(current)), current.clear();
    // With target 10, a 25-byte ASCII line gives two chunks of 10 and leaves 5 bytes in current
    // for later text to join. target must be above zero, or the loop would not advance.
    while (line.size() > target) {
      size_t cut = target;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      // Reached when the bytes back to the start are all continuation bytes, which is not valid
      // UTF-8; cutting at target keeps the loop moving.
      if (cut == 0) cut = target;
      chunks.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    current.append(line);
  }
}

}  // namespace

std::vector<std::string> SplitDiffChunks(std::string_view diff, size_t target) {
  // An empty diff also returns here, as one empty chunk.
  if (diff.size() <= target) return {std::string(diff)};
  // Units: a file header with its first hunk, or one further hunk.
  std::vector<std::string_view> units;
  size_t start = 0;
  bool header_open = false;  // the current unit began at "diff " and has no hunk yet
  for (size_t pos = 0; pos < diff.size();) {
    size_t end = diff.find('\n', pos);
    end = end == std::string_view::npos ? diff.size() : end + 1;
    std::string_view line = diff.substr(pos, end - pos);
    bool file = line.starts_with("diff ");
    bool hunk = line.starts_with("@@");
    // The first hunk stays with its file header because header_open is still set; later hunks
    // start units of their own. Text before the first "diff " line becomes a separate unit.
    // Content lines in a diff start with a space, plus or minus, so they do not match either
    // prefix.
    if ((file || (hunk && !header_open)) && pos > start) {
      units.push_back(diff.substr(start, pos - start));
      start = pos;
    }
    if (file) header_open = true;
    if (hunk) header_open = false;
    pos = end;
  }
  if (start < diff.size()) units.push_back(diff.substr(start));

  std::vector<std::string> chunks;
  std::string current;
  for (std::string_view unit : units) {
    // Units are packed greedily: with target 10000, units of 6000, 3000 and 4000 bytes give chunks
    // of 9000 and 4000.
    if (!current.empty() && current.size() + unit.size() > target) {
      chunks.push_back(std::move(current));
      current.clear();
    }
    if (unit.size() <= target) {
      current.append(unit);
    } else {
      // current is empty here, as the check above has flushed it. The tail that SplitLong leaves
      // in it can share a chunk with the next unit.
      SplitLong(unit, target, chunks, current);
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace tarnwick::toolkits::git
