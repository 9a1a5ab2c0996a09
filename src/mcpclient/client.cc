/*
 * Turns an endpoint string into a tool client. The first word of the endpoint selects a built-in
 * toolkit, and the remaining words plus the extra arguments configure it; a word that names no
 * toolkit goes to ExternalClient with the same arguments. Whatever client is built comes back
 * inside a ClientWrapper, so callers handle one type.
 */
#include "mcpclient/client.h"

#include <set>

#include "base/strings.h"
#include "mcpclient/command.h"
#include "mcpclient/console.h"
#include "mcpclient/contact.h"
#include "mcpclient/email.h"
#include "mcpclient/external.h"
#include "mcpclient/feishu/toolkit.h"
#include "mcpclient/filesystem.h"
#include "mcpclient/git.h"
#include "mcpclient/memory.h"
#include "mcpclient/skills.h"
#include "mcpclient/subagent.h"
#include "mcpclient/time.h"
#include "mcpclient/web.h"
#include "mcpclient/qq.h"
#include "mcpclient/weixin.h"

namespace tarnwick::mcpclient {

namespace {

// The words of the built-in toolkits.
const std::set<std::string>& BuiltinWords() {
  // A new toolkit needs both a word here and a branch in NewClient. With the branch alone it can
  // be built, but IsBuiltinWord denies it.
  static const std::set<std::string> words = {"filesystem", "time",   "memory", "skill", "subagent",
                                              "nodejs",     "command", "git",   "email", "feishu",
                                              "web",        "console", "qq",    "weixin", "contact"};
  return words;
}

// Moves ownership of the concrete client into the wrapper; a failed construction passes its error
// on and no wrapper is made.
template <class T>
Result<std::unique_ptr<ClientWrapper>> Wrap(Result<std::unique_ptr<T>> built) {
  if (!built.ok()) return std::move(built).error();
  return std::make_unique<ClientWrapper>(std::move(built).value());
}

}  // namespace

// The words git, x and y come back as git and the list x, y. The early return matters because
// front() on an empty vector is undefined.
std::pair<std::string, std::vector<std::string>> splitEndpoint(const std::string& endpoint) {
  std::vector<std::string> words = Fields(endpoint);
  if (words.empty()) return {"", {}};
  std::string first = std::move(words.front());
  words.erase(words.begin());
  return {std::move(first), std::move(words)};
}

std::vector<std::string> ToolkitArguments(const NewClientOptions& options) {
  std::vector<std::string> args = splitEndpoint(options.endpoint).second;
  // Extra arguments follow those of the endpoint: words git and x with extra argument y give x, y.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

bool IsBuiltinWord(const std::string& word) { return BuiltinWords().count(word) > 0; }

// Words are compared exactly, so Git with a capital is not the git toolkit and goes to
// ExternalClient.
Result<std::unique_ptr<ClientWrapper>> NewClient(const NewClientOptions& options) {
  std::string word = splitEndpoint(options.endpoint).first;
  std::vector<std::string> args = ToolkitArguments(options);
  if (word == "filesystem") return Wrap(FilesystemClient::New(args));
  if (word == "command") return Wrap(CommandClient::New(args));
  if (word == "skill") return Wrap(SkillsClient::New(args, options.config_dir));
  if (word == "subagent") return Wrap(SubAgentClient::New(args, options.config_dir));
  if (word == "time") return Wrap(TimeClient::New(args, options.agent_name));
  if (word == "git") return Wrap(GitClient::New(args));
  if (word == "memory") return Wrap(MemoryClient::New(args, options.config_dir, options.agent_name));
  if (word == "nodejs") return Wrap(NodeJSClient::New(args));
  if (word == "web") return Wrap(WebClient::New(args, options.agent_name, options.locale_name));
  if (word == "console") return Wrap(ConsoleClient::New(args));
  if (word == "contact") return Wrap(ContactClient::New(args, options.env, options.agent_name));
  if (word == "email") return Wrap(EmailClient::New(args, options.env));
  if (word == "qq") return Wrap(QQClient::New(args, options.env));
  if (word == "feishu") return Wrap(FeishuClient::New(args, options.env));
  if (word == "weixin") return Wrap(WeixinClient::New(args, options.env, options.agent_name));
  // Catches a word listed in BuiltinWords that has no branch above, so that it ends in an error
  // and is not passed on as an external endpoint.
  if (IsBuiltinWord(word)) {
    return Error("the " + word + " toolkit is not available in this build");
  }
  // These values are matched by position, so their order must follow that of ExternalOptions.
  ExternalOptions external{word, args, options.env, options.http_headers, options.work_dir};
  external.sandbox = options.sandbox;
  external.name = word;
  return Wrap(ExternalClient::New(std::move(external)));
}

}  // namespace tarnwick::mcpclient
