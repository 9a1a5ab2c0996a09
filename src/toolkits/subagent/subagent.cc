/*
 * Runs sub-agents, each configured by a folder with an AGENT.toml, as one tool of a parent agent.
 * New loads the folders and builds a toolkit set for each, which may lead back into New for
 * sub-agents of sub-agents; a per-thread list of folders under construction stops cycles. A call
 * finds the parent session in the context, then gets or creates that parent's session for the
 * named agent and runs the prompt in it. Sub-sessions are kept in the parent, so a later call
 * continues the same conversation, and their events are passed up to the parent.
 */
#include "toolkits/subagent/subagent.h"

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "session/session.h"
#include "toolkit/args.h"
#include "toolkit/toolkit_set.h"
#include "toolkits/common/dirs.h"
#include "toolkits/common/path_guard.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

// The folders whose toolkits are being built on this thread, outermost
// first: a sub-agent whose toolkits lead back to one of them is a cycle.
// (An aggregation builds its toolkits one after the other on one thread.)
thread_local std::vector<std::string> building;

// Keeps a folder on the list for exactly as long as its toolkits are being built, however the
// scope is left. The destructor removes the last entry, so guards must end in the reverse order of
// their creation.
struct Building {
  explicit Building(std::string folder) { building.push_back(std::move(folder)); }
  ~Building() { building.pop_back(); }
};

// Describes the agents, their toolkits and tools as JSON text for the tool description, which is
// how the model learns what each agent can do.
std::string Catalogue(const std::map<std::string, SubAgent>& subagents) {
  Json all = Json::object();
  for (const auto& [name, agent] : subagents) {
    // Turns into an array at the first push_back; an agent without toolkits is therefore listed
    // with "toolkits": null.
    Json toolkits = nullptr;
    for (const toolkit::ToolkitDetail& d : toolkit::ToolkitDetails(agent.config.GetMCPServers(), *agent.client)) {
      Json toolkit{{"name", d.name}};
      if (!d.description.empty()) toolkit["description"] = d.description;
      Json tools = Json::array();
      for (const toolkit::ToolDetail& t : d.tools)
        tools.push_back(Json{{"Name", t.name}, {"Description", t.description}});
      toolkit["tools"] = std::move(tools);
      toolkits.push_back(std::move(toolkit));
    }
    all[name] = Json{{"description", agent.config.agent ? agent.config.agent->description : ""},
                     {"toolkits", std::move(toolkits)}};
  }
  return EncodeJsonIndent(all);
}

}  // namespace

config::LLMConfig SubAgentModel(const config::LLMConfig& own, const config::LLMConfig& parent) {
  // An agent that names no endpoint, key or model takes the parent's settings whole, and whatever
  // else its own section holds is ignored.
  if (own.base_url.empty() && own.api_key.empty() && own.model.empty()) return parent;
  config::LLMConfig merged = own;
  // The parent's key belongs to the parent's endpoint: an agent that names an
  // endpoint of its own never sends it there.
  if (merged.base_url.empty()) merged.base_url = parent.base_url;
  // Depends on the endpoint having been filled in just before: an agent that sets only a model has
  // the parent's endpoint by now, so it gets the key too. The comparison is by exact text, so the
  // same endpoint written with an extra trailing slash gets no key.
  if (merged.api_key.empty() && merged.base_url == parent.base_url) merged.api_key = parent.api_key;
  if (merged.model.empty()) merged.model = parent.model;
  // The parent's fallback endpoints stand in for this one too.
  if (merged.fallbacks.empty()) merged.fallbacks = parent.fallbacks;
  // Zero counts as not set.
  if (merged.fallback_cooldown == 0) merged.fallback_cooldown = parent.fallback_cooldown;
  return merged;
}

Result<std::unique_ptr<SubAgentToolkit>> SubAgentToolkit::New(const std::vector<std::string>& args,
                                                              const std::string& config_dir,
                                                              const toolkit::ToolkitFactory& factory) {
  std::unique_ptr<SubAgentToolkit> c(new SubAgentToolkit());
  for (const std::string& dir : TRY(ToolkitDirs(args, config_dir, "subagents"))) {
    for (const std::string& name : SortedSubdirectories(dir)) {
      std::string folder = tools::JoinPath(dir, name);
      std::string real = ResolveLinks(folder);
      // Compares resolved paths, so a folder reached through a link is still recognised. If a's
      // toolkits lead to b and b's lead back to a, the list holds a and b when a comes up again,
      // and that inner a is skipped while the outer one is completed.
      if (std::find(building.begin(), building.end(), real) != building.end()) {
        logger::Error("Failed to load subagent config: {} its toolkits lead back to a sub-agent being built", folder);
        continue;
      }
      std::string file = tools::JoinPath(folder, "AGENT.toml");
      Result<std::optional<config::Config>> loaded = config::LoadIfExists(file);
      // A broken file costs only its own agent; the others still load.
      if (!loaded.ok()) {
        logger::Error("Failed to load subagent config: {} {}", file, loaded.error().ToString());
        continue;
      }
      // A folder without an AGENT.toml is not a sub-agent and is passed over without a log entry.
      if (!loaded->has_value()) continue;
      // Must stand before NewToolkitSet, because it is during that call that the factory can come
      // back to New and need to find this folder on the list.
      Building guard(real);
      SubAgent agent{std::move(**loaded), nullptr};
      agent.client = toolkit::NewToolkitSet(agent.config.GetMCPServers(), factory);
      c->subagents_[name] = std::move(agent);  // a later directory's folder wins
    }
  }
  Json names = Json::array();
  for (const auto& [name, agent] : c->subagents_) names.push_back(name);
  // The names and the catalogue are fixed here; agents added to the directories later are not
  // offered by this toolkit.
  c->tools_.push_back(mcp::Tool{
      "run_agent",
      "Sub-agent, suitable for handling subtasks where the context might be very long, helping to avoid context "
      "pollution or excessive context length in the main agent—for example, summarizing and extracting key "
      "information of interest from web pages and documents.",
      Json{{"type", "object"},
           {"properties",
            {{"agentName",
              {{"type", "string"},
               {"enum", names},
               {"description", "SubAgent Name, Available agentNames: " + Catalogue(c->subagents_)}}},
             {"prompt",
              {{"type", "string"},
               {"description",
                "Prompt or instruction for the subagent to process. Special command /newchat can "
                "clear the sub-agent's conversation history."}}}}},
           {"required", {"agentName", "prompt"}},
           {"additionalProperties", false}}});
  return c;
}

void SubAgentToolkit::Close() {
  for (auto& [name, agent] : subagents_) {
    if (agent.client) agent.client->Close();
  }
}

Result<std::shared_ptr<session::Session>> SubAgentToolkit::CreateSubSession(session::Session& parent,
                                                                            const std::string& name) {
  // Held from the lookup to the insertion, so that two calls for the same agent at once cannot
  // create two sessions. It is released before the prompt runs.
  std::lock_guard lock(sessions_mu_);
  // An existing sub-session is returned as it is, with the model settings merged when it was
  // created, even if the parent's have changed since.
  if (auto it = parent.sub_sessions.find(name); it != parent.sub_sessions.end()) return it->second;
  auto found = subagents_.find(name);
  if (found == subagents_.end()) return Error("subagent " + Quote(name) + " not found");
  const SubAgent& agent = found->second;
  std::string prompt = agent.config.GetSystemPrompt().value_or("");
  config::LLMConfig parent_llm = parent.llm_config ? *parent.llm_config : config::LLMConfig{};
  auto llm = std::make_shared<const config::LLMConfig>(SubAgentModel(agent.config.llm, parent_llm));
  std::shared_ptr<session::Session> sub = session::Session::New(agent.client, llm, {prompt});
  sub->agent_name = name;
  sub->kind = "subagent";
  sub->parent_id = parent.GetChatID();
  sub->silent = parent.silent;
  // Its chat records belong to the same person as the parent's.
  sub->terminal_type = parent.terminal_type;
  sub->session_key = parent.session_key;
  // The parent owns the sub-session through sub_sessions, so a shared pointer back to it would
  // form a cycle and neither would be freed.
  std::weak_ptr<session::Session> weak_parent = parent.weak_from_this();
  sub->AddEventListener([weak_parent, name](const event::Event& e) {
    std::shared_ptr<session::Session> p = weak_parent.lock();
    // With the parent gone there is nobody to tell, and the event is dropped.
    if (!p) return;
    // A copy, since the listener gets the event as const; the copy is marked with this agent's
    // name and the time of forwarding in seconds.
    event::Event forwarded = e;
    forwarded.agent_name = name;
    forwarded.agent_type = "subagent";
    forwarded.timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    p->EmitEvent(forwarded);
  });
  // Stored last, so a later lookup finds only a session that is fully set up.
  parent.sub_sessions[name] = sub;
  return sub;
}

Result<mcp::CallToolResult> SubAgentToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name != "run_agent") return Error("unsupported subagent tool: " + name);
  // The context holds a session pointer, so this is a pointer to that pointer: null when the key
  // is absent, while the inner one can be null as well.
  session::Session* const* parent = ctx.ValueAs<session::Session*>(session::kSessionKey);
  if (parent == nullptr || *parent == nullptr) return toolkit::errorResult("no session found in context");
  std::string agent_name = toolkit::getString(args, "agentName");
  std::string prompt = toolkit::getString(args, "prompt");
  if (agent_name.empty() || prompt.empty()) return toolkit::errorResult("agentName and prompt are required");
  Result<std::shared_ptr<session::Session>> sub = CreateSubSession(**parent, agent_name);
  if (!sub.ok()) return toolkit::errorResult("failed to create subagent: " + sub.error().ToString());
  // Runs under the caller's context, so a deadline or cancellation there applies to the sub-agent
  // too. The parent's pending images go along with the prompt.
  Result<std::string> answer = (*sub)->ProcessMessage(ctx, prompt, (*parent)->pending_image_urls);
  // However it ended, the parent's model is told.
  if (!answer.ok()) {
    const Error& e = answer.error();
    // Running out of time and being stopped are worded apart so the parent's model can tell them
    // from a failure; other errors get no extra words.
    std::string how = e.Is(ErrorCode::kDeadlineExceeded) ? "the sub-agent ran out of time: "
                      : e.Is(ErrorCode::kCanceled)       ? "the sub-agent was stopped: "
                                                         : "";
    return toolkit::errorResult("subagent error: " + how + e.ToString());
  }
  // A blank answer is replaced by a note, so that the parent's model does not get an empty result
  // it cannot interpret.
  if (TrimSpace(*answer).empty()) return toolkit::textResult("(the sub-agent finished without an answer)");
  return toolkit::textResult(std::move(*answer));
}

}  // namespace tarnwick::toolkits
