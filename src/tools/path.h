// Path helpers: the user's home directory, lexical cleaning and "~" expansion.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::tools {

// $HOME, else the password database entry of the current user.
Result<std::string> HomeDir();
Result<std::string> CurrentDir();

// The shortest lexically equal path: repeated and trailing slashes, "." and
// resolvable ".." components removed; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans; an absolute second part does not replace the first.
std::string JoinPath(std::string_view a, std::string_view b);
bool IsAbsolutePath(std::string_view path);
// Everything up to the last "/", cleaned ("." for a bare name).
std::string DirName(std::string_view path);
// The last component ("." for "", "/" for "/").
std::string BaseName(std::string_view path);

// True when path is dir or lies below it, comparing whole components of the
// cleaned paths ("/a/b" is within "/a"; "/a/..b" too; "/ab" is not).
bool IsWithinDir(std::string_view dir, std::string_view path);
// The same for two paths already clean, as CleanPath, JoinPath and
// ExpandPath give them, which are not cleaned again.
bool IsWithinCleanDir(std::string_view dir, std::string_view path);

// Trims white space, replaces "~" or a leading "~/" (or "~\") by the home
// directory, and makes the result absolute against the working directory, cleaned.
Result<std::string> ExpandPath(std::string_view path);

}  // namespace tarnwick::tools
