// What the git toolkit lets the model run: the subcommands of git_other with
// their flag and verb allow-lists, branch names fit to push, and the split
// of a large diff into chunks. Pure functions, so each rule is tested alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::toolkits::git {

enum class Access { kNone = 0, kRead = 1, kWrite = 2 };

// The level git_other needs for a subcommand: kWrite for a write subcommand
// (or for one that is both, with write access on), kRead for a read-only
// one, kNone for anything else.
Access SubcommandAccess(std::string_view subcommand, bool write_access);

// The subcommands git_other offers, sorted by byte value.
std::vector<std::string> AllowedSubcommands(bool write_access);

// The flag check, then the verb check, of git_other's arguments. Verbs that
// make git run a shell command (submodule foreach, bisect run) are never
// allowed.
Status CheckArguments(std::string_view subcommand, const std::vector<std::string>& args, bool write_access);

// The indexes of the arguments that name a directory git would create,
// move or delete (the paths of worktree add, move, remove, repair, lock and
// unlock); they must lie inside a configured repository.
std::vector<size_t> PathArguments(std::string_view subcommand, const std::vector<std::string>& args);

// A name "git check-ref-format --branch" accepts, besides which it may not
// begin with "-" or "+" (a push would read those as options or a forced
// update) nor be "HEAD".
bool IsValidBranchName(std::string_view name);

// Splits a diff into chunks of at most target bytes. Chunks break between
// hunks (a file's header stays with its first hunk) and take as many whole
// hunks as fit; a hunk larger than target is split at line breaks, and a
// line longer than target at a UTF-8 character boundary. A diff of at most
// target bytes is one chunk.
std::vector<std::string> SplitDiffChunks(std::string_view diff, size_t target);

}  // namespace tarnwick::toolkits::git
