/*
 * Fills a table from endpoint words to small constructors, each of which turns the options of one
 * configured toolkit into arguments and hands them to that toolkit's own New. Filling the table
 * builds no toolkit; that happens when an entry is called. Entries that need the host capture it
 * by value, so the reference passed in need not outlive the call. The factory keeps one such table
 * and forwards its calls to it.
 */
#include "toolkits/builtin.h"

#include "toolkits/command/command.h"
#include "toolkits/console/console.h"
#include "toolkits/contact/contact.h"
#include "toolkits/email/email.h"
#include "toolkits/external/external.h"
#include "toolkits/feishu/toolkit.h"
#include "toolkits/filesystem/filesystem.h"
#include "toolkits/git/git.h"
#include "toolkits/memory/memory.h"
#include "toolkits/qq/qq.h"
#include "toolkits/skill/skills.h"
#include "toolkits/subagent/subagent.h"
#include "toolkits/time/time.h"
#include "toolkits/web/web.h"
#include "toolkits/weixin/weixin.h"

namespace tarnwick::toolkits {

namespace {

using toolkit::Toolkit;
using toolkit::ToolkitOptions;

// Gives the entries one common return type: the pointer to the concrete toolkit is moved into a
// pointer to the base, and an error passes through unchanged.
template <class T>
Result<std::unique_ptr<Toolkit>> Built(Result<std::unique_ptr<T>> built) {
  if (!built.ok()) return std::move(built).error();
  return std::unique_ptr<Toolkit>(std::move(built).value());
}

std::vector<std::string> Args(const ToolkitOptions& o) { return toolkit::ToolkitArguments(o); }

}  // namespace

toolkit::ToolkitRegistry BuiltinToolkits(const toolkit::ToolkitHost& host) {
  toolkit::ToolkitRegistry r;
  r.builtins["filesystem"] = [](const ToolkitOptions& o) { return Built(FilesystemToolkit::New(Args(o))); };
  r.builtins["command"] = [](const ToolkitOptions& o) { return Built(CommandToolkit::New(Args(o))); };
  r.builtins["nodejs"] = [](const ToolkitOptions& o) { return Built(NodeJSToolkit::New(Args(o))); };
  r.builtins["git"] = [](const ToolkitOptions& o) { return Built(GitToolkit::New(Args(o))); };
  r.builtins["skill"] = [](const ToolkitOptions& o) { return Built(SkillsToolkit::New(Args(o), o.config_dir)); };
  // A sub-agent builds its own toolkits from its own configuration.
  r.builtins["subagent"] = [host](const ToolkitOptions& o) {
    // The factory must be made here, when the entry is called. Made while the table is being
    // filled, it would call BuiltinToolkits again, which would make another factory, without end.
    return Built(SubAgentToolkit::New(Args(o), o.config_dir, BuiltinFactory(host)));
  };
  r.builtins["time"] = [host](const ToolkitOptions& o) { return Built(TimeToolkit::New(Args(o), o.agent_name, host)); };
  r.builtins["memory"] = [](const ToolkitOptions& o) {
    return Built(MemoryToolkit::New(Args(o), o.config_dir, o.agent_name));
  };
  r.builtins["web"] = [](const ToolkitOptions& o) {
    return Built(WebToolkit::New(Args(o), o.agent_name, o.locale_name));
  };
  r.builtins["console"] = [](const ToolkitOptions& o) { return Built(ConsoleToolkit::New(Args(o))); };
  r.builtins["contact"] = [](const ToolkitOptions& o) {
    return Built(ContactToolkit::New(Args(o), o.env, o.agent_name));
  };
  r.builtins["email"] = [](const ToolkitOptions& o) { return Built(EmailToolkit::New(Args(o), o.env)); };
  r.builtins["qq"] = [host](const ToolkitOptions& o) { return Built(QQToolkit::New(Args(o), o.env, host)); };
  r.builtins["feishu"] = [host](const ToolkitOptions& o) { return Built(FeishuToolkit::New(Args(o), o.env, host)); };
  r.builtins["weixin"] = [host](const ToolkitOptions& o) {
    return Built(WeixinToolkit::New(Args(o), o.env, o.agent_name, host));
  };
  r.external = [](const ToolkitOptions& o) {
    std::string word = toolkit::splitEndpoint(o.endpoint).first;
    // The values are given by position, so they must follow the order ExternalOptions expects; the
    // remaining fields are set by name below.
    ExternalOptions external{word, Args(o), o.env, o.http_headers, o.work_dir};
    external.sandbox = o.sandbox;
    external.name = word;
    external.oauth = SignInOptions(word, o.http_headers, o.oauth, o.config_dir);
    external.ctx = o.ctx;
    external.on_sign_in_wait = o.on_sign_in_wait;
    return Built(ExternalToolkit::New(std::move(external)));
  };
  return r;
}

toolkit::ToolkitFactory BuiltinFactory(const toolkit::ToolkitHost& host) {
  // The registry is built once, when the factory is made, and lives in the closure; later calls
  // reuse it.
  return [registry = BuiltinToolkits(host)](const ToolkitOptions& o) { return registry.New(o); };
}

}  // namespace tarnwick::toolkits
