// Command-line flags in the conventional single-program syntax: "-name" or
// "--name", a value as the next word or after "=", a switch by its bare name
// (or "=true"/"=false"). Parsing stops at the first word that is not a flag
// ("-" alone is a word) or after "--"; the rest are the positional words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a flag; its target gets the default at once.
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);
  void Int(std::string name, int64_t* target, int64_t default_value, std::string usage);

  // Errors read "flag provided but not defined: -x", "flag needs an
  // argument: -x", "invalid boolean value \"v\" for -x: parse error" or
  // "bad flag syntax: ---x". "-h" and "-help", when not defined, stop
  // parsing with help_requested() set and the error "flag: help requested".
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return args_; }
  bool help_requested() const { return help_requested_; }

  // The listing of every flag in alphabetical order: "  -name kind", then the
  // usage on an indented line with a non-empty default after it.
  std::string Defaults() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_value;
    std::string* text = nullptr;
    bool* on = nullptr;
    int64_t* number = nullptr;
  };
  const Flag* Find(const std::string& name) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
  bool help_requested_ = false;
};

}  // namespace tarnwick
