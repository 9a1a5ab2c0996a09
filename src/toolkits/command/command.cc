/*
 * Runs programs for the model and reports a run as a JSON record of stdout, stderr, exit code and,
 * where there is one, an error text. Each toolkit's New settles the working directory, builds the
 * sandbox from it and describes its single tool; CallTool then checks the arguments and prepares
 * the process. Both toolkits share the timeout rule, the way the child's environment is made and
 * RunToRecord, which waits for the program. A command refused by the lists is an ordinary record
 * with exit code -1, while arguments of the wrong shape give an error result.
 */
#include "toolkits/command/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/child_env.h"
#include "base/flags.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

constexpr int64_t kDefaultTimeout = 30;
constexpr int64_t kMaxTimeout = 600;  // what the model may ask for; also keeps the deadline from overflowing
// Applies to each stream separately. RunToRecord captures up to this limit and Truncate compares
// the total with it; if the two differed, a cut stream could pass for a whole one.
constexpr size_t kMaxOutputBytes = 1048576;

// Strips the two ends independently, without matching pairs, so a lone quote goes too. Text made
// only of quotes becomes empty.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

// Cleans a path the user or the model typed: blanks and quotes around it, "~".
std::string NormalizePathInput(const std::string& raw) {
  std::string p = TrimQuotes(TrimSpace(raw));
  // Trimmed a second time because the quotes may have enclosed blanks: " ~/work " in quotes loses
  // the quotes first and only then its inner blanks. An empty result is returned as it is, which
  // lets New fall back to its default directory.
  p = std::string(TrimSpace(p));
  if (p.empty()) return p;
  Result<std::string> expanded = tools::ExpandPath(p);
  return expanded.ok() ? *expanded : tools::CleanPath(p);
}

std::string TempDir() {
  // With an error_code the lookup reports failure through ec; the overload without it would throw.
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec ? "/tmp" : tools::CleanPath(dir);
}

// The stream as the record carries it: the first MiB, with the full length noted.
std::string Truncate(const std::string& kept, size_t total) {
  // A total of exactly 1048576 bytes still counts as whole and loses its trailing newlines; from
  // 1048577 on, the kept part stays as captured and gets the note.
  if (total <= kMaxOutputBytes) {
    std::string s = kept;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  return kept + "\n... [truncated, " + std::to_string(total) + " bytes total]";
}

std::string Record(const std::string& out, const std::string& err, int64_t code, const std::string& error) {
  OrderedJson r;
  r["stdout"] = out;
  r["stderr"] = err;
  r["exit_code"] = code;
  // The key is present only when there is something to say, so a program that merely exits with
  // code 2 gives a record without "error".
  if (!error.empty()) r["error"] = error;
  return EncodeJson(r);
}

int64_t TimeoutArg(const Json& args) {
  int64_t t = toolkit::intArgOk(args, "timeout").value_or(kDefaultTimeout);
  // Zero and negative values mean the default, not "no limit": a missing value or 0 gives 30, 45
  // stays 45, and 5000 becomes 600.
  return t > 0 ? std::min(t, kMaxTimeout) : kDefaultTimeout;
}

// Runs the program and builds the record; only a cancellation is an error.
Result<mcp::CallToolResult> RunToRecord(const Context& ctx, SpawnOptions spawn, int64_t timeout_seconds) {
  RunOptions run;
  run.timeout = std::chrono::seconds(timeout_seconds);
  run.max_capture = kMaxOutputBytes;
  Result<RunResult> r = RunProcess(ctx, std::move(spawn), run);
  if (!r.ok()) {
    // The context tells a cancelled call from a program that could not be run; the latter goes to
    // the model as a record.
    if (ctx.Done()) return std::move(r).error();
    return toolkit::textResult(Record("", "", -1, r.error().ToString()));
  }
  std::string out = Truncate(r->out, r->out_total);
  std::string err = Truncate(r->err, r->err_total);
  // Tested before the signal, so that a timed-out run whose status also holds a signal is reported
  // as a timeout. Output captured until then is kept.
  if (r->timed_out) {
    return toolkit::textResult(
        Record(out, err, -1, "command timed out after " + std::to_string(timeout_seconds) + "s"));
  }
  if (r->status.signal != 0) {
    return toolkit::textResult(Record(out, err, -1, "signal: " + std::string(::strsignal(r->status.signal))));
  }
  return toolkit::textResult(Record(out, err, r->status.code, ""));
}

// Comma-separated environment variable names, blanks dropped.
std::vector<std::string> ParseNameList(const std::string& text) {
  // Unlike command names, these keep their case, since environment names are case-sensitive, and
  // repeats are not removed.
  std::vector<std::string> out;
  for (const std::string& item : Split(text, ",")) {
    if (std::string name(TrimSpace(item)); !name.empty()) out.push_back(std::move(name));
  }
  return out;
}

bool IsShellFamily(const std::string& name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh" || name == "ash" ||
         name == "mksh" || name == "busybox";
}

}  // namespace

// Gives the form in which names are compared with the allow and deny lists. Blanks and quotes go
// first, then everything up to the last slash of either kind, then case, then ".exe". Input such
// as "/usr/bin/" or ".exe" ends up empty; parseCommandList drops such a name and CallTool refuses
// it.
std::string normalizeCommandName(const std::string& raw) {
  std::string name(TrimSpace(raw));
  if (name.empty()) return name;
  name = TrimQuotes(name);
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name = ToLower(TrimSpace(name));
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::vector<std::string> parseCommandList(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& item : Split(text, ",")) {
    std::string n = normalizeCommandName(item);
    // The order is kept because New shows these lists to the model. "Git, ls, git.exe" gives git,
    // ls.
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

// Reads the words from the left until one decides: an inline-script option gives true, the script
// file or the end of the options gives false. The name must already be normalised, since the
// comparisons are with bare lower-case names; other programs give false.
bool isDangerousShellMode(const std::string& name, const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (IsShellFamily(name)) {
    // Options come before the script file; any short-option cluster holding
    // "c" makes the next word a script ("-c", "-lc", "-ec", "--login -c").
    size_t start = name == "busybox" ? 1 : 0;  // busybox sh -c ...
    // For busybox the first word names the applet, so the scan starts after it, and only when that
    // applet is a shell: "busybox ls -c" is not a script.
    if (name == "busybox" && (args.empty() || !IsShellFamily(normalizeCommandName(args[0])))) return false;
    for (size_t i = start; i < args.size(); ++i) {
      std::string a(TrimSpace(args[i]));
      // Options end here; a later "-c" would be an argument of the script file.
      if (a == "--") return false;
      if (a.starts_with("--")) {
        if (a == "--rcfile" || a == "--init-file") ++i;  // takes a file name
        continue;
      }
      if ((a.starts_with("-") || a.starts_with("+")) && a.size() > 1) {
        if (a.find('c', 1) != std::string::npos) return true;
        // The option's name is in the next word and must not be taken for the script file. With
        // "-o errexit -c ls" the scan skips errexit and still finds "-c".
        if (a.find('o', 1) != std::string::npos || a.find('O', 1) != std::string::npos) ++i;  // -o option
        continue;
      }
      return false;  // the script file: not inline
    }
    return false;
  }
  if (name == "cmd") {
    for (const std::string& raw : args) {
      std::string a = ToLower(TrimSpace(raw));
      if (a == "/c" || a == "/k" || a.starts_with("/c ") || a.starts_with("/k ")) return true;
      // Other switches are passed over, so "/q /c dir" is still recognised; the first word without
      // a slash ends the search.
      if (!a.starts_with("/")) return false;
    }
    return false;
  }
  if (name == "pwsh" || name == "powershell") {
    for (const std::string& raw : args) {
      std::string a = ToLower(TrimSpace(raw));
      if (a.size() >= 2 && (a[0] == '-' || a[0] == '/')) {
        // Both spellings of the option mark are made one. The rfind calls below ask whether opt is
        // a prefix of the full name, so "/Enc" becomes "-enc" and matches "-encodedcommand".
        std::string opt = "-" + a.substr(1);
        // PowerShell accepts any unambiguous prefix of a parameter name.
        if (std::string("-command").rfind(opt, 0) == 0 || std::string("-encodedcommand").rfind(opt, 0) == 0 ||
            opt == "-ec") {
          return true;
        }
        continue;
      }
      return false;
    }
  }
  return false;
}

Result<std::unique_ptr<CommandToolkit>> CommandToolkit::New(const std::vector<std::string>& args) {
  std::unique_ptr<CommandToolkit> c(new CommandToolkit());  // the constructor is private
  Result<std::string> cwd = tools::CurrentDir();
  // The temporary directory stands in when the current one cannot be determined.
  std::string default_dir = cwd.ok() ? *cwd : TempDir();
  std::string workdir, allow, deny, pass_env;
  FlagSet flags("command");
  flags.String("workdir", &workdir, default_dir, "default working directory");
  flags.String("allow", &allow, "", "allowed command names (comma-separated)");
  flags.String("deny", &deny, "", "denied command names (comma-separated)");
  flags.String("pass-env", &pass_env, "", "further environment variables to pass on to commands (comma-separated)");
  SandboxFlags box;
  box.Register(flags, false);
  Status parsed = flags.Parse(args);
  if (!parsed.ok()) return std::move(parsed).error().Wrap("command client: failed to parse args");
  c->work_dir_ = NormalizePathInput(workdir);
  if (c->work_dir_.empty()) c->work_dir_ = default_dir;
  // Needs the final work_dir_, so it comes after the fallback above, and before the description,
  // which includes the sandbox's Brief().
  c->sandbox_ = TRY(MakeToolkitSandbox("command", box, {c->work_dir_}));
  c->allow_items_ = parseCommandList(allow);
  c->deny_items_ = parseCommandList(deny);
  c->pass_env_ = ParseNameList(pass_env);
  // The vectors keep the order for display; the sets serve the lookups in CallTool.
  c->allow_set_ = std::set<std::string>(c->allow_items_.begin(), c->allow_items_.end());
  c->deny_set_ = std::set<std::string>(c->deny_items_.begin(), c->deny_items_.end());

  std::string description = "Run a command directly (no shell). Supports command whitelist/blacklist restrictions.";
  if (!c->deny_items_.empty()) description += " Denied commands: " + Join(c->deny_items_, ", ") + ".";
  description += c->sandbox_.Brief();
  Json command = toolkit::strProp("Executable name or absolute path, such as ls, pwd.");
  if (!c->allow_items_.empty()) {
    Json allowed = Json::array();
    for (const std::string& n : c->allow_items_) {
      // A name on both lists is left out, since CallTool tests the deny list first: allowing
      // "ls,git" and denying "git" offers only ls. The enum merely guides the model; the decision
      // is made in CallTool.
      if (!c->deny_set_.count(n)) allowed.push_back(n);
    }
    command["enum"] = allowed;
  }
  c->tools_.push_back(
      mcp::Tool{"run_command", description,
                toolkit::objSchema(
                    Json{{"command", command},
                         {"args", toolkit::strArrayProp("Command arguments as an array (no shell quoting needed).")},
                         {"cwd", toolkit::strProp("Optional working directory. Defaults to the configured workdir.")},
                         {"timeout", toolkit::intProp("Execution timeout in seconds. Defaults to 30.")}},
                    {"command"})});
  return c;
}

Result<mcp::CallToolResult> CommandToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name != "run_command") return toolkit::errorResult("unknown tool: " + name);
  std::string command = toolkit::getString(args, "command");
  if (TrimSpace(command).empty()) return toolkit::errorResult("command argument is required");
  std::vector<std::string> argv_rest;
  // A missing "args" and an explicit null both mean no arguments. Elements are not converted, so a
  // number in the array is an error naming its index.
  if (auto it = args.find("args"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return toolkit::errorResult("invalid args: expect array of strings");
    for (size_t i = 0; i < it->size(); ++i) {
      if (!(*it)[i].is_string())
        return toolkit::errorResult("invalid args: args[" + std::to_string(i) + "] is not a string");
      argv_rest.push_back((*it)[i].get<std::string>());
    }
  }
  int64_t timeout = TimeoutArg(args);
  std::string dir = work_dir_;
  // A blank cwd counts as absent and keeps the configured directory.
  if (std::string cwd = toolkit::getString(args, "cwd"); !TrimSpace(cwd).empty()) dir = NormalizePathInput(cwd);
  command = std::string(TrimSpace(command));

  auto refuse = [](const std::string& why) { return toolkit::textResult(Record("", "", -1, why)); };
  // Programs receive their arguments as C strings, which end at the first NUL, so the program
  // would see a shorter word than the one checked here.
  if (command.find('\0') != std::string::npos) return refuse("command contains invalid NUL byte");
  for (size_t i = 0; i < argv_rest.size(); ++i) {
    if (argv_rest[i].find('\0') != std::string::npos)
      return refuse("arg[" + std::to_string(i) + "] contains invalid NUL byte");
  }
  std::string normalized = normalizeCommandName(command);
  if (normalized.empty()) return refuse("invalid command");
  // Deny comes before allow, so a name on both lists is refused.
  if (deny_set_.count(normalized)) return refuse("command is denied by blacklist: " + normalized);
  if (!allow_set_.empty() && !allow_set_.count(normalized)) return refuse("command not in whitelist: " + normalized);
  // Naming a shell in the allow list also permits its inline scripts. Without an allow list, "bash
  // build.sh" may run while "bash -c ..." is refused.
  bool shell_allowed = allow_set_.count(normalized) > 0;
  if (isDangerousShellMode(normalized, argv_rest) && !shell_allowed) {
    return refuse("shell script mode is blocked to reduce command-injection risk");
  }

  SpawnOptions spawn;
  // The word is run as given, with any path it has; the normalised name serves only the checks
  // above.
  spawn.argv.push_back(command);
  spawn.argv.insert(spawn.argv.end(), argv_rest.begin(), argv_rest.end());
  spawn.dir = dir;
  spawn.env = ChildEnviron(EnvPolicy::kAllowList, pass_env_, sandbox_.Environment());
  spawn.sandbox = sandbox_.ruleset;
  return RunToRecord(ctx, std::move(spawn), timeout);
}

Result<std::unique_ptr<NodeJSToolkit>> NodeJSToolkit::New(const std::vector<std::string>& args) {
  std::unique_ptr<NodeJSToolkit> c(new NodeJSToolkit());  // the constructor is private
  std::string dir;
  SandboxFlags box{.mode = "auto"};
  for (const std::string& raw : args) {
    std::string_view a = raw;
    // One dash is dropped, so "--sandbox=" and "-sandbox=" match the same tests below.
    if (a.starts_with("--")) a.remove_prefix(1);
    // Takes everything after the first "=", so the value may itself contain one.
    auto value = [&] { return std::string(a.substr(a.find('=') + 1)); };
    if (a.starts_with("-pass-env=")) {
      c->pass_env_ = ParseNameList(value());
    } else if (a.starts_with("-sandbox=")) {
      box.mode = value();
    } else if (a == "-network" || a == "-network=true") {
      box.network = true;
    } else if (a.starts_with("-sandbox-rw=")) {
      box.read_write = value();
    } else if (a.starts_with("-sandbox-ro=")) {
      box.read_only = value();
    } else if (dir.empty()) {
      // A blank word leaves dir empty, so a later word can still supply the directory; once it is
      // set, further words that match no option are ignored.
      dir = std::string(TrimSpace(raw));
    }
  }
  c->work_dir_ = !dir.empty() ? NormalizePathInput(dir) : TempDir();
  c->sandbox_ = TRY(MakeToolkitSandbox("nodejs", box, {c->work_dir_}));
  c->tools_.push_back(mcp::Tool{
      "run_nodejs", "Run JavaScript code using Node.js. Returns stdout, stderr, and exit code." + c->sandbox_.Brief(),
      toolkit::objSchema(Json{{"code", toolkit::strProp("JavaScript code to execute.")},
                              {"timeout", toolkit::intProp("Execution timeout in seconds. Defaults to 30.")}},
                         {"code"})});
  return c;
}

Result<mcp::CallToolResult> NodeJSToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name != "run_nodejs") return toolkit::errorResult("unknown tool: " + name);
  std::string code = toolkit::getString(args, "code");
  if (code.empty()) return toolkit::errorResult("code argument is required");
  int64_t timeout = TimeoutArg(args);

  std::string path = tools::JoinPath(work_dir_, "mcp-nodejs-" + RandomHex(8) + ".js");
  // O_EXCL makes the open fail if the name exists, even as a link, instead of overwriting
  // something; 0600 leaves the script readable only by its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return toolkit::textResult(
        Record("", "", -1, "failed to create temp file: " + Error::FromErrno(errno, path).ToString()));
  // The script goes away however the run ends.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  size_t written = 0;
  while (written < code.size()) {
    // A write may take only part of the data: if 4096 of 10000 bytes are accepted, the next round
    // continues at offset 4096 with the remaining 5904. An interrupted write is simply repeated.
    ssize_t n = ::write(fd, code.data() + written, code.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return toolkit::textResult(
          Record("", "", -1, "failed to write code: " + Error::FromErrno(errno, path).ToString()));
    }
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  SpawnOptions spawn;
  spawn.argv = {"node", path};
  spawn.dir = work_dir_;
  spawn.env = ChildEnviron(EnvPolicy::kAllowList, pass_env_, sandbox_.Environment());
  spawn.sandbox = sandbox_.ruleset;
  // The result is computed before `remove` is destroyed, so the script stays on disk for the whole
  // run. A failed open returns before that object exists, so a file already bearing the name is
  // not deleted.
  return RunToRecord(ctx, std::move(spawn), timeout);
}

}  // namespace tarnwick::toolkits
