/*
 * Keeps a list of flags, each with a pointer to a caller's variable, and parses command-line words
 * straight into those variables. Registering a flag sets its variable and records the default as
 * text for Defaults; Parse then finds each name and converts the value according to which of the
 * three pointers is set. The variables must therefore outlive the parsing, and flags must be
 * registered before it. An error ends Parse at once, with values from earlier words already
 * stored.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"

namespace tarnwick {

namespace {

std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt(const std::string& v) {
  int64_t n = 0;
  const char* end = v.data() + v.size();
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  // The whole text must be one number within int64_t: "12x" leaves ptr short of end, and
  // from_chars takes neither a leading blank nor a "+".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string default_value, std::string usage) {
  *target = default_value;
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(default_value), target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  // A false default is kept as empty text, which Defaults does not print; a zero in Int is treated
  // alike.
  flags_.push_back(Flag{std::move(name), std::move(usage), default_value ? "true" : "", nullptr, target});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t default_value, std::string usage) {
  *target = default_value;
  Flag f{std::move(name), std::move(usage), default_value != 0 ? std::to_string(default_value) : "", nullptr, nullptr};
  f.number = target;
  flags_.push_back(std::move(f));
}

// The first flag registered under a name wins. The pointer leads into flags_, so registering
// another flag may invalidate it.
const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Catches "---x" and "-=v", where no usable name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + arg, ErrorCode::kInvalidArgument);
    std::optional<std::string> value;
    // Only the first "=" splits: "-a=b=c" gives a the value "b=c". "-a=" gives an empty value,
    // which is not the same as none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when the lookup fails, so a program may define its own "h" or "help".
      if (name == "h" || name == "help") {
        help_requested_ = true;
        return Error("flag: help requested", ErrorCode::kInvalidArgument);
      }
      return Error("flag provided but not defined: -" + name, ErrorCode::kInvalidArgument);
    }
    if (flag->on != nullptr) {
      // A switch never takes the next word as its value: in "-v false", "false" is the first
      // positional word.
      if (!value) {
        *flag->on = true;
        continue;
      }
      std::optional<bool> b = ParseBool(*value);
      if (!b) {
        return Error("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error",
                     ErrorCode::kInvalidArgument);
      }
      *flag->on = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + name, ErrorCode::kInvalidArgument);
      // The next word is taken whatever it looks like, so "-n -5" gives n the value -5. Advancing
      // i keeps it from being read as a flag.
      value = args[++i];
    }
    if (flag->number != nullptr) {
      std::optional<int64_t> n = ParseInt(*value);
      if (!n) {
        return Error("invalid value " + Quote(*value) + " for flag -" + name + ": parse error",
                     ErrorCode::kInvalidArgument);
      }
      *flag->number = *n;
      continue;
    }
    *flag->text = *value;
  }
  // i stands at the first word not consumed, or at args.size() when all were flags and values.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Ok();
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text != nullptr) out += " string";
    if (f->number != nullptr) out += " int";
    out += "\n    \t" + f->usage;
    if (!f->default_value.empty()) {
      out += " (default " + (f->text != nullptr ? Quote(f->default_value) : f->default_value) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tarnwick
