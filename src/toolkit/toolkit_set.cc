/*
 * Several toolkits are connected, filtered and merged under one lock into a single tool list, and
 * calls are routed back by final name. NewToolkitSet connects the entries in order and admits the
 * ready ones together; a server waiting for a sign-in keeps its own thread and enters later
 * through JoinLate. Both paths end in AdmitLocked, which settles names and fills the parallel
 * client and detail lists. Handlers and receivers requested earlier are applied to late toolkits
 * as they enter. Close ends the sign-in threads first, then the receivers, then the toolkits.
 */
#include "toolkit/toolkit_set.h"

#include <cctype>
#include <optional>
#include <set>

#include "logger/logger.h"

namespace tarnwick::toolkit {

namespace {

// Letters of the display name, lower-cased: "Docs-1" gives "docs".
std::string sanitizeServerNameForSuffix(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Setting bit 0x20 lower-cases an ASCII letter: 'D' is 0x44 and becomes 0x64, 'd'. A name
    // without letters gives an empty suffix.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += static_cast<char>(c | 0x20);
  }
  return out;
}

constexpr size_t kMaxToolName = 64;

// A server over HTTP may ask for a sign-in while it connects.
bool MaySignIn(const config::MCPServerInfo& server) {
  std::string word = splitEndpoint(server.endpoint).first;
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word.starts_with("http://") || word.starts_with("https://");
}

}  // namespace

bool IsValidToolName(const std::string& name) {
  if (name.empty() || name.size() > kMaxToolName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Works byte by byte: "files.read" becomes "files_read", and a character of two UTF-8 bytes
// becomes two underscores. Different names can therefore end up equal, which AdmitLocked resolves.
std::string SanitizeToolName(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  if (out.size() > kMaxToolName) out.resize(kMaxToolName);
  return out.empty() ? "tool" : out;
}

// A connected toolkit and the tools its entry lets through.
struct ToolkitSet::Candidate {
  std::string display;
  const config::MCPServerInfo* server;
  std::unique_ptr<Toolkit> client;
  std::vector<mcp::Tool> tools;
  std::vector<std::string> bases;  // the tools' names as offered to the model, before collisions

  Candidate(std::string display_name, const config::MCPServerInfo& entry, std::unique_ptr<Toolkit> toolkit)
      : display(std::move(display_name)), server(&entry), client(std::move(toolkit)) {
    std::set<std::string> allowed(server->allowed_tools.begin(), server->allowed_tools.end());
    std::set<std::string> denied(server->denied_tools.begin(), server->denied_tools.end());
    for (mcp::Tool& tool : client->GetTools()) {
      // Both lists are matched against the toolkit's own names, before sanitizing. An empty allow
      // list admits everything, and a name on both lists is denied.
      if (!allowed.empty() && !allowed.count(tool.name)) continue;
      if (denied.count(tool.name)) continue;
      std::string base = SanitizeToolName(tool.name);
      if (base != tool.name) {
        logger::Warning("Tool name '{}' of {} is not accepted by the model API; it is offered as '{}'", tool.name,
                        display, base);
      }
      bases.push_back(std::move(base));
      tools.push_back(std::move(tool));
    }
  }
};

// A connection on a thread of its own, for a server that may wait for a
// person: the set goes on without it once the wait starts.
struct ToolkitSet::Attempt {
  std::string display;
  const config::MCPServerInfo* server;
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // for a person to sign in
  bool left = false;     // the set went on: the connection joins by itself
  std::optional<Result<std::unique_ptr<Toolkit>>> result;
};

std::unique_ptr<ToolkitSet> NewToolkitSet(const std::vector<config::MCPServerInfo>& servers,
                                          const ToolkitFactory& factory) {
  std::unique_ptr<ToolkitSet> multi(new ToolkitSet());  // the constructor is private
  multi->servers_ = servers;
  std::vector<ToolkitSet::Candidate> candidates;
  // Iterates over the set's copy, not the parameter, because a late connection still reads its
  // entry after this function has returned.
  for (const config::MCPServerInfo& server : multi->servers_) {
    std::string display = server.name.empty() ? server.endpoint : server.name;
    logger::Info("Connecting to MCP server: {} ({})", display, server.endpoint);
    // Positional initialization: the values must follow the field order of ToolkitOptions. The
    // last two fields keep their defaults unless a sign-in is possible.
    ToolkitOptions options{server.endpoint, server.env,        server.http_headers, server.config_dir,
                           server.work_dir, server.agent_name, server.locale_name,  server.args,
                           server.sandbox,  server.oauth};
    Result<std::unique_ptr<Toolkit>> client = Error("not connected");
    if (!MaySignIn(server)) {
      client = factory(options);
    } else {
      auto attempt = std::make_shared<ToolkitSet::Attempt>();
      attempt->display = display;
      attempt->server = &server;
      options.ctx = multi->sign_in_ctx_;
      options.on_sign_in_wait = [attempt] {
        std::lock_guard lock(attempt->mu);
        attempt->waiting = true;
        attempt->cv.notify_all();
      };
      // The raw set pointer stays valid because Close, which the destructor also runs, joins this
      // thread once it is in sign_ins_. The factory is copied since the caller's may be gone by
      // then.
      std::thread connect([attempt, factory, options, set = multi.get()] {
        // Runs without attempt->mu held, since on_sign_in_wait takes that same mutex.
        Result<std::unique_ptr<Toolkit>> connected = factory(options);
        std::unique_lock lock(attempt->mu);
        attempt->result = std::move(connected);
        attempt->cv.notify_all();
        // The result is stored and left is tested under one lock, so exactly one side takes the
        // connection: the builder if it is still waiting, otherwise this thread.
        if (!attempt->left) return;
        lock.unlock();
        set->JoinLate(attempt);
      });
      std::unique_lock lock(attempt->mu);
      attempt->cv.wait(lock, [&] { return attempt->result || attempt->waiting; });
      // A result wins over the waiting flag: a sign-in that has already finished by now is handled
      // like an ordinary connection.
      if (!attempt->result) {
        attempt->left = true;
        logger::Info("MCP server {} joins when the sign-in completes", display);
        // The attempt's mutex is still held here, so the connecting thread cannot reach JoinLate
        // and lower signing_in_ before it has been raised.
        std::lock_guard set_lock(multi->mu_);
        multi->signing_in_++;
        multi->sign_ins_.push_back(std::move(connect));
        continue;
      }
      client = std::move(*attempt->result);
      lock.unlock();
      connect.join();
    }
    if (!client.ok()) {
      logger::Warning("Failed to connect to MCP server {}: {}", display, client.error());
      continue;
    }
    ToolkitSet::Candidate c(display, server, std::move(client).value());
    logger::Success("Fetched {} tools from MCP server: {}", c.tools.size(), display);
    candidates.push_back(std::move(c));
  }
  // Late joiners wait for built_, so the servers that connected directly get their names first,
  // whatever the timing.
  std::lock_guard lock(multi->mu_);
  multi->AdmitLocked(std::move(candidates));
  multi->built_ = true;
  multi->changed_.notify_all();
  return multi;
}

// The caller holds mu_. Names are settled in two passes: the first reserves every unique plain
// name, the second gives out suffixed names. A generated name thus cannot take a plain name that
// belongs to a later candidate.
void ToolkitSet::AdmitLocked(std::vector<Candidate> candidates) {
  std::map<std::string, int> counts;
  for (const Candidate& c : candidates) {
    for (const std::string& base : c.bases) counts[base]++;
  }
  std::set<std::string> taken;  // plain names stay reserved for their owners
  for (const auto& [name, route] : routes_) taken.insert(name);
  for (auto& [name, count] : counts) {
    if (taken.count(name)) {
      logger::Warning("Tool name collision: '{}' is offered already; the new one is renamed with a server suffix",
                      name);
      // Any value above 1 selects the suffix branch below. A late "read" from "Wiki" becomes
      // "read__1wiki", while the earlier "read" keeps its name, so the model's existing calls
      // still resolve.
      count = 2;
    } else if (count > 1) {
      logger::Warning(
          "Tool name collision: '{}' is exposed by {} servers; all occurrences will be renamed with a server suffix",
          name, count);
    } else {
      taken.insert(name);
    }
  }

  for (Candidate& c : candidates) {
    ServerToolsDetail detail{c.display, c.server->description, c.server->endpoint, {}, c.server->disallow_agent_event};
    std::string suffix = sanitizeServerNameForSuffix(c.display);
    // The position this client gets when it is pushed below. Routes store it, so clients_ must
    // only grow at its end.
    size_t index = clients_.size();
    for (size_t t = 0; t < c.tools.size(); ++t) {
      const std::string& base = c.bases[t];
      std::string final_name = base;
      if (counts[base] > 1) {
        // With "search" from both "Docs-1" and "Wiki", the results are "search__1docs" and
        // "search__1wiki". The number rises only when a name is taken, for instance when two
        // display names reduce to the same letters.
        for (int n = 1;; ++n) {
          std::string tail = "__" + std::to_string(n) + suffix;
          // The base is cut, not the tail, to keep the distinguishing part: the 7 characters of
          // "__1docs" leave 57 for the base. The comparison keeps the unsigned subtraction from
          // wrapping.
          std::string head = base.substr(0, kMaxToolName > tail.size() ? kMaxToolName - tail.size() : 0);
          final_name = head + tail;
          if (!taken.count(final_name)) break;
        }
      }
      taken.insert(final_name);
      tools_.push_back(mcp::Tool{final_name, c.tools[t].description, c.tools[t].input_schema});
      routes_[final_name] = Route{index, c.tools[t].name, c.display};
      detail.tools.push_back(ToolDetail{final_name, c.tools[t].description});
    }
    server_details_.push_back(std::move(detail));
    clients_.push_back(std::move(c.client));
    // Both steps need the client and its detail at this index, so they follow the two pushes. They
    // matter for a server joining after the handler was set or the receivers were started.
    if (handler_) WireAgentEventsLocked(index);
    if (receivers_started_) StartReceiverLocked(index);
  }
  definitions_ = convertMCPToolsToOpenAI(tools_);
}

// Runs on the connection's own thread. The tools are fetched before mu_ is taken, so a slow server
// does not hold up calls to the others.
void ToolkitSet::JoinLate(std::shared_ptr<Attempt> attempt) {
  Result<std::unique_ptr<Toolkit>> client = std::move(*attempt->result);
  std::optional<Candidate> c;
  if (client.ok()) {
    c.emplace(attempt->display, *attempt->server, std::move(client).value());
  } else {
    logger::Warning("Failed to connect to MCP server {}: {}", attempt->display, client.error());
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return built_; });
  if (c && !closed_) {
    logger::Success("Fetched {} tools from MCP server: {}; they join the agent's tools", c->tools.size(),
                    attempt->display);
    std::vector<Candidate> joining;
    joining.push_back(std::move(*c));
    AdmitLocked(std::move(joining));
  } else if (c) {
    // Close closes only what is in clients_, so a toolkit arriving after closed_ was set has to be
    // closed here.
    c->client->Close();
  }
  // Also reached after a failure or a closed set; otherwise WaitForSignIns would sit out its whole
  // limit.
  signing_in_--;
  changed_.notify_all();
}

// Close does nothing the second time, so an explicit call beforehand is fine. The threads must be
// joined before the members go, as destroying a joinable std::thread ends the program.
ToolkitSet::~ToolkitSet() { Close(); }

Result<mcp::CallToolResult> ToolkitSet::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  Toolkit* client = nullptr;
  std::string original;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(name);
    if (it == routes_.end()) return Error("tool '" + name + "' not found in any MCP server");
    client = clients_[it->second.client].get();
    original = it->second.original;
  }
  // Called without the lock, so tools run concurrently and a long call does not block the set. The
  // pointer stays good because clients are not removed, and growth of the vector moves only the
  // owning pointers.
  return client->CallTool(ctx, original, args);
}

std::vector<mcp::Tool> ToolkitSet::GetTools() {
  // The lists are returned as copies, since a late server may extend them at any time.
  std::lock_guard lock(mu_);
  return tools_;
}

std::vector<openai::ToolDefinition> ToolkitSet::ConvertToOpenAITools() {
  std::lock_guard lock(mu_);
  return definitions_;
}

size_t ToolkitSet::tool_count() const {
  std::lock_guard lock(mu_);
  return tools_.size();
}

std::vector<ServerToolsDetail> ToolkitSet::GetServerToolsInfo() const {
  std::lock_guard lock(mu_);
  return server_details_;
}

void ToolkitSet::WaitForSignIns(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (signing_in_ == 0) return;
  logger::Info("Waiting for {} MCP server(s) to be signed in to", signing_in_);
  // Returns silently at the limit; servers still waiting can join afterwards.
  changed_.wait_for(lock, limit, [&] { return signing_in_ == 0; });
}

void ToolkitSet::Close() {
  std::vector<std::thread> sign_ins, receivers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The threads are moved out and joined without mu_, because JoinLate needs that mutex to
    // finish.
    sign_ins = std::move(sign_ins_);
  }
  // Cancelled before the joins, so that a factory waiting for a person can give up instead of
  // holding up the exit.
  sign_in_ctx_.Cancel();
  for (std::thread& t : sign_ins) t.join();
  receivers_ctx_.Cancel();
  {
    std::lock_guard lock(mu_);
    receivers = std::move(receivers_);
  }
  for (std::thread& t : receivers) {
    if (t.joinable()) t.join();
  }
  // By now no sign-in or receiver thread is left, and closed_ keeps new clients out, so the list
  // is walked without the lock.
  for (auto& client : clients_) client->Close();
}

void ToolkitSet::SetAgentEventHandler(event::AgentEventHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  for (size_t i = 0; i < clients_.size(); ++i) WireAgentEventsLocked(i);
}

void ToolkitSet::WireAgentEventsLocked(size_t i) {
  if (server_details_[i].disallow_agent_event) return;
  clients_[i]->SetAgentEventHandler(
      [handler = handler_, display = server_details_[i].name](const event::AgentEvent& e) {
        if (!e.source.empty()) return handler(e);
        event::AgentEvent filled = e;
        filled.source = display;
        handler(filled);
      });
}

void ToolkitSet::StartReceivers(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Derived from ctx, so either the caller's cancellation or Close ends the receivers. The context
  // is kept for receivers of servers that join later.
  receivers_ctx_ = Context::WithCancel(ctx);
  receivers_started_ = true;
  for (size_t i = 0; i < clients_.size(); ++i) StartReceiverLocked(i);
}

void ToolkitSet::StartReceiverLocked(size_t i) {
  if (server_details_[i].disallow_agent_event || !clients_[i]->HasReceiver()) return;
  receivers_.emplace_back([client = clients_[i].get(), name = server_details_[i].name, ctx = receivers_ctx_] {
    Status s = client->StartReceiver(ctx);
    // An error after cancellation is part of a normal stop and is not logged.
    if (!s.ok() && !ctx.Done()) logger::Error("{} MCP receiver stopped: {}", name, s.error());
  });
}

std::vector<ToolkitDetail> ToolkitDetails(const std::vector<config::MCPServerInfo>& servers, Toolkit& client) {
  std::vector<ToolkitDetail> out;
  // A set reports the final, possibly suffixed names, grouped by server in the order they joined.
  // Any other client is described as one toolkit using the first entry, and with no entries the
  // list is empty.
  if (auto* multi = dynamic_cast<ToolkitSet*>(&client)) {
    for (const ServerToolsDetail& d : multi->GetServerToolsInfo()) out.push_back({d.name, d.description, d.tools});
    return out;
  }
  if (servers.empty()) return out;
  ToolkitDetail single{servers[0].name, servers[0].description, {}};
  for (const mcp::Tool& t : client.GetTools()) single.tools.push_back({t.name, t.description});
  out.push_back(std::move(single));
  return out;
}

std::string ToolkitsBriefPrompt(const std::vector<config::MCPServerInfo>& servers, Toolkit& client) {
  OrderedJson briefs = OrderedJson::array();
  for (const ToolkitDetail& d : ToolkitDetails(servers, client)) {
    OrderedJson brief;
    brief["name"] = d.name;
    if (!d.description.empty()) brief["description"] = d.description;
    // Starts as an array, so a toolkit whose tools were all filtered out still shows an empty
    // list. An empty description, by contrast, is left out.
    OrderedJson names = OrderedJson::array();
    for (const ToolDetail& t : d.tools) names.push_back(t.name);
    brief["tools"] = std::move(names);
    briefs.push_back(std::move(brief));
  }
  return "\n\nAvailable Toolkits:\n" + EncodeJsonIndent(briefs) + "\n";
}

}  // namespace tarnwick::toolkit
