/*
 * Turns a toolkit's sandbox flags and path lists into a kernel sandbox for its children, and puts
 * that sandbox into words. Register binds the flags; once they are parsed, MakeToolkitSandbox
 * builds the policy, makes the private directories and has the ruleset prepared. The finished
 * ToolkitSandbox then supplies the children's environment, the sentence for the tool's description
 * and a hint for a failed run. These three come back empty unless active is set.
 */
#include "toolkits/common/sandbox.h"

#include "base/file.h"
#include "base/strings.h"
#include "config/paths.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

// Blank pieces are skipped, so "/srv, ,/opt" gives two paths and an empty flag gives none. The
// first path that fails to expand fails the whole list.
Result<std::vector<std::string>> Paths(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& item : Split(text, ",")) {
    std::string p(TrimSpace(item));
    if (p.empty()) continue;
    out.push_back(TRY(tools::ExpandPath(p)));
  }
  return out;
}

}  // namespace

// The flag set is handed the addresses of these fields, so this object has to stay in place until
// the parse is over.
void SandboxFlags::Register(FlagSet& flags, bool network_default) {
  flags.String("sandbox", &mode, "auto", "kernel sandbox for commands: off, auto or required");
  flags.Bool("network", &network, network_default, "allow network connections inside the sandbox");
  flags.String("sandbox-rw", &read_write, "", "further paths the sandbox lets commands write (comma-separated)");
  flags.String("sandbox-ro", &read_only, "", "further paths the sandbox lets commands read (comma-separated)");
  flags.Bool("sandbox-background", &background, false,
             "let processes a command starts run on after it ends (they end with it by default)");
}

Result<ToolkitSandbox> MakeToolkitSandbox(const std::string& name, const SandboxFlags& flags,
                                          std::vector<std::string> writable, std::vector<std::string> readable,
                                          bool private_home) {
  ToolkitSandbox box;
  box.policy.mode = TRY(sandbox::ParseMode(flags.mode));
  box.policy.network = flags.network;
  box.policy.background = flags.background;
  box.policy.read_only = std::move(readable);
  for (std::string& p : TRY(Paths(flags.read_only))) box.policy.read_only.push_back(std::move(p));
  for (std::string& p : TRY(Paths(flags.read_write))) writable.push_back(std::move(p));
  // The private directories have to join writable before it is moved into the policy below, since
  // Prepare works from the policy. When the sandbox is not active, neither directory is made.
  if (sandbox::Active(box.policy)) {
    std::string base = TRY(config::BaseDataDir());
    std::string root = tools::JoinPath(tools::JoinPath(base, "sandbox"), name);
    box.tmp = tools::JoinPath(root, "tmp");
    TRY(MakeDirs(box.tmp, kPrivateDirMode));
    writable.push_back(box.tmp);
    if (private_home) {
      box.home = tools::JoinPath(root, "home");
      TRY(MakeDirs(box.home, kPrivateDirMode));
      writable.push_back(box.home);
    }
  }
  box.policy.read_write = std::move(writable);
  Result<std::shared_ptr<const sandbox::Ruleset>> ruleset = sandbox::Prepare(box.policy);
  if (!ruleset.ok()) return std::move(ruleset).error().Wrap(name);
  box.ruleset = std::move(ruleset).value();
  // The ruleset decides here, not the Active check above: with a null one Environment returns
  // nothing, even if tmp and home were made.
  box.active = box.ruleset != nullptr;
  return box;
}

std::vector<std::pair<std::string, std::string>> ToolkitSandbox::Environment() const {
  if (!active) return {};
  // Without a private home only TMPDIR is set, which leaves HOME and the XDG variables as the
  // children would otherwise have them.
  if (home.empty()) return {{"TMPDIR", tmp}};
  return {{"HOME", home},
          {"TMPDIR", tmp},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_STATE_HOME", home + "/.local/state"}};
}

std::string ToolkitSandbox::Explain(std::string_view output) const {
  if (!active) return "";
  auto inside = [&](const std::string& path) {
    for (const auto* list : {&policy.read_write, &policy.read_only}) {
      for (const std::string& p : *list) {
        if (tools::IsWithinDir(p, path)) return true;
      }
    }
    return false;
  };
  // Absolute paths as programs quote them in their errors: up to a quote,
  // a blank or a colon.
  for (size_t i = 0; i < output.size(); ++i) {
    // A path starts only where the output does or after a quote or a space, so the slash in
    // "src/main.c" and the second one in "/srv/data" are passed over.
    if (output[i] != '/' || (i > 0 && output[i - 1] != '\'' && output[i - 1] != '"' && output[i - 1] != ' ')) continue;
    size_t end = output.find_first_of("'\" :\n", i);
    std::string path(output.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A missing path would fail without the sandbox too, and one within a listed directory is
    // already open, so neither earns a hint. The first path left over ends the search.
    if (path.size() < 2 || inside(path) || !FileExists(path)) continue;
    return "\n(The sandbox keeps " + path +
           " out of this toolkit's reach; the toolkit's -sandbox-rw option (or "
           "-sandbox-ro) opens it.)";
  }
  return "";
}

std::string ToolkitSandbox::Brief() const {
  if (!active) return "";
  std::vector<std::string> writable;
  for (const std::string& p : policy.read_write) {
    // The private directories are covered by the phrase in parentheses below, so their paths stay
    // out of the list.
    if (p != home && p != tmp) writable.push_back(p);
  }
  std::string text =
      " Runs in a sandbox: files can be written only beneath " + Join(writable, ", ") +
      (home.empty() ? " (and a private temporary directory)" : " (and a private home and temporary directory)") +
      "; system directories are read-only";
  if (!policy.read_only.empty()) text += ", as are " + Join(policy.read_only, ", ");
  text += "; other files, the user's home included, cannot be read";
  text += policy.network ? "" : "; network connections are refused";
  // What this machine cannot enforce is said, not promised.
  if (std::string gaps = sandbox::Gaps(policy); !gaps.empty()) text += " (not enforced here: " + gaps + ")";
  return text + ".";
}

}  // namespace tarnwick::toolkits
