// TOML text to Config. toml++ reports syntax errors; the typed reading below
// reports values of the wrong type with the key's dotted name and line.
#include <toml++/toml.h>

#include "config/config.h"

namespace tarnwick::config {

namespace {

// Supplies the "found" half of Mismatch's message; each text carries its article so that it reads
// on from there.
const char* TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a decimal number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Reads the keys of one table into a record; absent keys leave defaults.
class Reader {
 public:
  // Keeps a reference to the table, so the parsed root must outlive the Reader; Parse holds it
  // until ReadRoot has returned. prefix is the dotted path of this table, such as
  // "llm.fallbacks[1]", and is empty for the root.
  Reader(const toml::table& table, std::string prefix) : table_(table), prefix_(std::move(prefix)) {}

  Status String(const char* key, std::string& out) const {
    // out is written only after the type check, so a wrong type leaves it as it was. An empty
    // string in the file is stored, and where the default is empty it looks the same as an absent
    // key.
    const toml::node* n = table_.get(key);
    if (n == nullptr) return Ok();
    if (!n->is_string()) return Mismatch(key, *n, "a string");
    out = n->as_string()->get();
    return Ok();
  }

  Status Bool(const char* key, bool& out) const {
    // The optional keeps "absent" apart from "false"; without it a missing require_token would
    // lose its default of true.
    std::optional<bool> v;
    TRY(OptionalBool(key, v));
    if (v) out = *v;
    return Ok();
  }

  Status OptionalBool(const char* key, std::optional<bool>& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return Ok();
    if (!n->is_boolean()) return Mismatch(key, *n, "a boolean");
    out = n->as_boolean()->get();
    return Ok();
  }

  Status Int(const char* key, int64_t& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return Ok();
    // Decimals are not narrowed: port = 8080.0 is refused. Sign and range are not looked at here;
    // for the LLM settings, accessors such as MaxIterations() replace 0 and negative values by the
    // default.
    if (!n->is_integer()) return Mismatch(key, *n, "an integer");
    out = n->as_integer()->get();
    return Ok();
  }

  // A decimal accepts integers too ("temperature = 1").
  Status Double(const char* key, std::optional<double>& out) const {
    // The optional lets the caller tell a written 0 from an absent key, so temperature = 0 is kept
    // as a real setting.
    const toml::node* n = table_.get(key);
    if (n == nullptr) return Ok();
    if (n->is_floating_point()) {
      out = n->as_floating_point()->get();
    } else if (n->is_integer()) {
      out = static_cast<double>(n->as_integer()->get());
    } else {
      return Mismatch(key, *n, "a decimal number");
    }
    return Ok();
  }

  Status StringList(const char* key, std::vector<std::string>& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return Ok();
    if (!n->is_array()) return Mismatch(key, *n, "an array of strings");
    // Collected aside first, so a bad item halfway through leaves out unchanged. A list that is
    // present replaces what out held, even when it is empty.
    std::vector<std::string> values;
    for (const toml::node& item : *n->as_array()) {
      // Passing the item gives the line of the bad item itself, which helps in an array spread
      // over several lines; the name is still that of the whole array.
      if (!item.is_string()) return Mismatch(key, item, "an array of strings");
      values.push_back(item.as_string()->get());
    }
    out = std::move(values);
    return Ok();
  }

  Status StringTable(const char* key, StringMap& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return Ok();
    if (!n->is_table()) return Mismatch(key, *n, "a table of strings");
    StringMap values;
    for (const auto& [k, v] : *n->as_table()) {
      // The inner key is joined on so that the message points at the entry: a number under env of
      // the first server is reported as mcp.servers[0].env.PORT when its key is PORT.
      if (!v.is_string()) return Mismatch(std::string(key) + "." + std::string(k.str()), v, "a string");
      values[std::string(k.str())] = v.as_string()->get();
    }
    out = std::move(values);
    return Ok();
  }

  // The sub-table under key, or null when absent.
  Result<const toml::table*> Table(const char* key) const {
    // Null means absent, which callers keep apart from an empty table: an empty [mcp] still yields
    // a pointer. The table belongs to the parsed root, so the pointer is good only while that
    // lives.
    const toml::node* n = table_.get(key);
    if (n == nullptr) return static_cast<const toml::table*>(nullptr);
    if (!n->is_table()) return Mismatch(key, *n, "a table");
    return n->as_table();
  }

  // The tables of an array of tables; absent gives none.
  Result<std::vector<const toml::table*>> Tables(const char* key) const {
    std::vector<const toml::table*> out;
    const toml::node* n = table_.get(key);
    if (n == nullptr) return out;
    // [[terminals]] and an inline array of tables both arrive as an array. A single [terminals] is
    // a table and fails here with "expected an array of tables, found a table".
    if (!n->is_array()) return Mismatch(key, *n, "an array of tables");
    for (const toml::node& item : *n->as_array()) {
      if (!item.is_table()) return Mismatch(key, item, "an array of tables");
      out.push_back(item.as_table());
    }
    return out;
  }

  // Prefix "llm.fallbacks[0]" and key "model" give "llm.fallbacks[0].model"; the root's empty
  // prefix adds no leading dot. Public because the Read functions build nested prefixes and their
  // own error messages with it.
  std::string Name(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }

 private:
  Error Mismatch(std::string_view key, const toml::node& n, const char* expected) const {
    std::string where;
    if (n.source().begin.line > 0) where = "line " + std::to_string(n.source().begin.line) + ": ";
    return Error(where + "key " + Name(key) + ": expected " + expected + ", found " + TypeName(n.type()),
                 ErrorCode::kInvalidArgument);
  }

  const toml::table& table_;
  std::string prefix_;
};

Result<AgentConfig> ReadAgent(const Reader& r) {
  AgentConfig a;
  // The first key that fails ends the read, here and in the functions below, so an error names one
  // key at a time.
  TRY(r.String("name", a.name));
  TRY(r.String("locale_name", a.locale_name));
  TRY(r.String("description", a.description));
  return a;
}

Result<LLMFallback> ReadFallback(const Reader& r) {
  LLMFallback f;
  TRY(r.String("base_url", f.base_url));
  TRY(r.String("api_key", f.api_key));
  TRY(r.String("model", f.model));
  std::optional<double> temperature;
  TRY(r.Double("temperature", temperature));
  // Stays unset when the key is absent, which is how Endpoints() knows to keep the primary's
  // temperature.
  if (temperature) f.temperature = static_cast<float>(*temperature);
  TRY(r.OptionalBool("thinking", f.thinking));
  TRY(r.OptionalBool("vision", f.vision));
  TRY(r.OptionalBool("stream", f.stream));
  TRY(r.String("reasoning_effort", f.reasoning_effort));
  TRY(r.Int("context_window", f.context_window));
  // With neither key the entry would call the primary's URL and model again. The check runs after
  // all keys are read, so a value of the wrong type is reported before this.
  if (f.base_url.empty() && f.model.empty()) {
    return Error("key " + r.Name("base_url") + ": a fallback needs a base_url or a model", ErrorCode::kInvalidArgument);
  }
  return f;
}

Result<LLMConfig> ReadLLM(const Reader& r) {
  LLMConfig l;
  TRY(r.String("base_url", l.base_url));
  TRY(r.String("api_key", l.api_key));
  TRY(r.String("model", l.model));
  TRY(r.Bool("vision", l.vision));
  TRY(r.Bool("stream", l.stream));
  std::optional<double> temperature;
  TRY(r.Double("temperature", temperature));
  if (temperature) l.temperature = static_cast<float>(*temperature);
  TRY(r.OptionalBool("thinking", l.thinking));
  TRY(r.String("reasoning_effort", l.reasoning_effort));
  // The numbers are stored as written and 0 stands for an absent key. Defaults come from the
  // accessors: without max_iterations the field holds 0 while MaxIterations() returns 10.
  TRY(r.Int("auto_compact_threshold", l.auto_compact_threshold));
  TRY(r.Int("max_iterations", l.max_iterations));
  TRY(r.Int("max_auto_continues", l.max_auto_continues));
  TRY(r.Int("retry_count", l.retry_count));
  TRY(r.Int("connect_timeout", l.connect_timeout));
  TRY(r.Int("read_timeout", l.read_timeout));
  TRY(r.Int("fallback_cooldown", l.fallback_cooldown));
  TRY(r.Int("context_window", l.context_window));
  TRY(r.Int("context_high_mark", l.context_high_mark));
  std::vector<const toml::table*> fallbacks = TRY(r.Tables("fallbacks"));
  for (size_t i = 0; i < fallbacks.size(); ++i) {
    // The position becomes part of the prefix, counted from 0: a bad model in the second entry is
    // named llm.fallbacks[1].model.
    l.fallbacks.push_back(TRY(ReadFallback(Reader(*fallbacks[i], r.Name("fallbacks[" + std::to_string(i) + "]")))));
  }
  return l;
}

Result<PromptConfig> ReadPrompt(const Reader& r) {
  PromptConfig p;
  // Both keys may be set; GetSystemPrompt() then uses system and does not open file.
  TRY(r.String("system", p.system));
  TRY(r.String("file", p.file));
  return p;
}

Result<TerminalConfig> ReadTerminal(const Reader& r) {
  TerminalConfig t;
  // One flat record serves all terminal types, and the value of type does not steer the reading:
  // each key below is read and type-checked whatever the terminal is.
  TRY(r.String("type", t.type));
  TRY(r.String("app_id", t.app_id));
  TRY(r.String("app_secret", t.app_secret));
  TRY(r.String("user_open_id", t.user_open_id));
  TRY(r.String("bot_open_id", t.bot_open_id));
  TRY(r.String("group_id", t.group_id));
  TRY(r.String("media_proxy_url", t.media_proxy_url));
  TRY(r.String("base_url", t.base_url));
  TRY(r.String("token_url", t.token_url));
  TRY(r.String("cdn_base_url", t.cdn_base_url));
  TRY(r.String("bot_token", t.bot_token));
  TRY(r.String("ilink_bot_id", t.ilink_bot_id));
  TRY(r.String("ilink_user_id", t.ilink_user_id));
  TRY(r.String("host", t.host));
  TRY(r.Int("port", t.port));
  TRY(r.Bool("auto_open", t.auto_open));
  TRY(r.StringList("allowed_hosts", t.allowed_hosts));
  TRY(r.Bool("require_token", t.require_token));
  TRY(r.Bool("group_user_filter", t.group_user_filter));
  return t;
}

Result<MCPServer> ReadServer(const Reader& r) {
  MCPServer s;
  TRY(r.String("name", s.name));
  TRY(r.String("description", s.description));
  TRY(r.String("endpoint", s.endpoint));
  TRY(r.StringList("args", s.args));
  TRY(r.StringTable("env", s.env));
  TRY(r.StringTable("http_headers", s.http_headers));
  TRY(r.StringList("allowed_tools", s.allowed_tools));
  TRY(r.StringList("denied_tools", s.denied_tools));
  TRY(r.String("workdir", s.workdir));
  TRY(r.Bool("disallow_agent_event", s.disallow_agent_event));
  // The sandbox and sign-in keys are flat in the file but land in nested structs. Paths stay as
  // written, because config_dir is not known until Load sets it; GetMCPServers() resolves them.
  TRY(r.String("sandbox", s.sandbox.mode));
  TRY(r.Bool("sandbox_network", s.sandbox.network));
  TRY(r.StringList("sandbox_rw", s.sandbox.read_write));
  TRY(r.StringList("sandbox_ro", s.sandbox.read_only));
  TRY(r.String("oauth_client_id", s.oauth.client_id));
  TRY(r.String("oauth_client_secret", s.oauth.client_secret));
  TRY(r.String("oauth_private_key", s.oauth.private_key));
  TRY(r.String("oauth_grant", s.oauth.grant));
  TRY(r.String("oauth_scope", s.oauth.scope));
  // An absent grant passes and keeps the empty default; a misspelt one stops the load here. The
  // message names the key but no line, since only Mismatch adds that.
  if (!s.oauth.grant.empty() && s.oauth.grant != "authorization_code" && s.oauth.grant != "client_credentials") {
    return Error("key " + r.Name("oauth_grant") + ": expected \"authorization_code\" or \"client_credentials\"",
                 ErrorCode::kInvalidArgument);
  }
  return s;
}

Result<LogConfig> ReadLog(const Reader& r) {
  LogConfig l;
  TRY(r.String("host", l.host));
  TRY(r.Int("port", l.port));
  TRY(r.Bool("auto_open", l.auto_open));
  TRY(r.StringList("allowed_hosts", l.allowed_hosts));
  TRY(r.Bool("require_token", l.require_token));
  if (const toml::table* prices = TRY(r.Table("prices"))) {
    // Model names are keys chosen by the user, so the loop walks the table instead of asking for
    // fixed names.
    Reader by_model(*prices, r.Name("prices"));
    for (const auto& [model, node] : *prices) {
      std::string name(model.str());
      // Looked up through by_model, not taken from node, to get the usual type error: gpt = 3
      // under [log.prices] is reported as key log.prices.gpt, expected a table, found an integer.
      const toml::table* t = TRY(by_model.Table(name.c_str()));
      Reader price(*t, by_model.Name(name));
      std::optional<double> prompt, completion;
      TRY(price.Double("prompt", prompt));
      TRY(price.Double("completion", completion));
      // An absent price counts as 0 and passes, as does a written 0. With completion = -1 for a
      // model named gpt, the error names log.prices.gpt.completion.
      for (auto [key, value] : {std::pair{"prompt", prompt}, std::pair{"completion", completion}}) {
        if (value.value_or(0) < 0) {
          return Error("key " + price.Name(key) + ": a price cannot be negative", ErrorCode::kInvalidArgument);
        }
      }
      l.prices[name] = ModelPrice{.prompt = prompt.value_or(0), .completion = completion.value_or(0)};
    }
  }
  return l;
}

Result<OTelExporterConfig> ReadExporter(const Reader& r) {
  OTelExporterConfig e;
  TRY(r.String("type", e.type));
  // Both sub-tables are read when present, whatever type says, so an exporter can carry settings
  // for the kind it does not select.
  if (const toml::table* t = TRY(r.Table("otlp"))) {
    Reader o(*t, r.Name("otlp"));
    TRY(o.String("protocol", e.otlp.protocol));
    TRY(o.String("endpoint", e.otlp.endpoint));
    TRY(o.Bool("insecure", e.otlp.insecure));
    TRY(o.StringTable("headers", e.otlp.headers));
  }
  if (const toml::table* t = TRY(r.Table("langfuse"))) {
    Reader l(*t, r.Name("langfuse"));
    TRY(l.String("host", e.langfuse.host));
    TRY(l.String("public_key", e.langfuse.public_key));
    TRY(l.String("secret_key", e.langfuse.secret_key));
  }
  return e;
}

Result<OTelConfig> ReadOTel(const Reader& r) {
  OTelConfig o;
  TRY(r.String("service_name", o.service_name));
  TRY(r.String("service_version", o.service_version));
  TRY(r.Int("max_attribute_bytes", o.max_attribute_bytes));
  std::vector<const toml::table*> exporters = TRY(r.Tables("exporters"));
  for (size_t i = 0; i < exporters.size(); ++i) {
    o.exporters.push_back(TRY(ReadExporter(Reader(*exporters[i], r.Name("exporters[" + std::to_string(i) + "]")))));
  }
  // Kept beside the list even when both are given; AllExporters() makes the choice later. The two
  // differ in messages by prefix: otel.exporter against otel.exporters[0].
  if (const toml::table* t = TRY(r.Table("exporter"))) o.exporter = TRY(ReadExporter(Reader(*t, r.Name("exporter"))));
  if (const toml::table* t = TRY(r.Table("traces"))) {
    Reader tr(*t, r.Name("traces"));
    TRY(tr.Bool("enabled", o.traces.enabled));
    // sample_ratio is a plain double while Double() fills an optional; an absent key therefore
    // leaves the 0 from OTelConfig.
    std::optional<double> ratio;
    TRY(tr.Double("sample_ratio", ratio));
    if (ratio) o.traces.sample_ratio = *ratio;
  }
  if (const toml::table* t = TRY(r.Table("metrics"))) TRY(Reader(*t, r.Name("metrics")).Bool("enabled", o.metrics.enabled));
  return o;
}

Result<Config> ReadRoot(const toml::table& root) {
  Reader r(root, "");
  Config c;
  if (const toml::table* t = TRY(r.Table("agent"))) c.agent = TRY(ReadAgent(Reader(*t, "agent")));
  // llm is not optional in Config, so without [llm] the default LLMConfig stays in place, while a
  // missing [agent] or [log] leaves an empty optional.
  if (const toml::table* t = TRY(r.Table("llm"))) c.llm = TRY(ReadLLM(Reader(*t, "llm")));
  if (const toml::table* t = TRY(r.Table("otel"))) c.otel = TRY(ReadOTel(Reader(*t, "otel")));
  if (const toml::table* t = TRY(r.Table("prompt"))) c.prompt = TRY(ReadPrompt(Reader(*t, "prompt")));
  std::vector<const toml::table*> terminals = TRY(r.Tables("terminals"));
  for (size_t i = 0; i < terminals.size(); ++i) {
    c.terminals.push_back(TRY(ReadTerminal(Reader(*terminals[i], "terminals[" + std::to_string(i) + "]"))));
  }
  if (const toml::table* t = TRY(r.Table("mcp"))) {
    Reader m(*t, "mcp");
    MCPConfig mcp;
    std::vector<const toml::table*> servers = TRY(m.Tables("servers"));
    for (size_t i = 0; i < servers.size(); ++i) {
      mcp.servers.push_back(TRY(ReadServer(Reader(*servers[i], "mcp.servers[" + std::to_string(i) + "]"))));
    }
    // Set whenever [mcp] exists, even without servers, so a filled mcp does not mean there is one
    // to start.
    c.mcp = std::move(mcp);
  }
  if (const toml::table* t = TRY(r.Table("log"))) c.log = TRY(ReadLog(Reader(*t, "log")));
  return c;
}

}  // namespace

Result<Config> Parse(const std::string& text, const std::string& source) {
  toml::table root;
  try {
    // root owns the nodes that the readers point into and lives until ReadRoot returns. The Config
    // holds copies of the values, so nothing in it refers to root afterwards.
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    // Turns the parser's exception into a Result, so callers handle syntax and type errors alike.
    // The text gives line and column but not the file; Load adds the path when it wraps the error.
    return Error("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
                     std::string(e.description()),
                 ErrorCode::kInvalidArgument);
  }
  return ReadRoot(root);
}

}  // namespace tarnwick::config
