/*
 * Turns a TOML configuration into the JSON record a form is filled from, and merges an edited
 * record back into the file's text. Both directions first shield bare placeholders so that the
 * text parses. A save then builds the wanted table with Merge and passes the old table, the new
 * one and the origins of list elements to EditDocument, which edits the text; when that yields
 * nothing, the whole document is encoded anew. The schema list steers both the merge and the key
 * order, so a new form key has to be entered there.
 */
#include "configweb/document.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include "base/strings.h"
#include "config/placeholders.h"
#include "configweb/toml_edit.h"
#include "logger/logger.h"

namespace tarnwick::configweb {

namespace {

// The tables the form edits, by schema path, with the keys it owns in the
// order they are written. A key the form owns and the record lacks is
// removed; keys the form does not own are kept.
struct TableSchema {
  std::string path;
  std::vector<std::string> keys;
  bool list = false;        // an array of tables: the keys are its elements'
  bool extra_keys = false;  // keys the record brings beyond these are the form's too
};

const std::vector<TableSchema>& Schemas() {
  // A key whose joined path has a row of its own is merged key by key; a key without one is
  // replaced whole. So mcp.servers is merged element by element, while the env table inside a
  // server is taken from the record as it comes. The empty path is the root.
  static const std::vector<TableSchema> schemas = {
      {"", {"agent", "llm", "prompt", "terminals", "mcp", "log", "otel"}},
      {"agent", {"name", "locale_name", "description"}},
      {"llm",
       {"base_url", "api_key", "model", "thinking", "reasoning_effort", "temperature", "max_iterations", "retry_count",
        "auto_compact_threshold", "vision", "stream"}},
      {"prompt", {"system", "file"}},
      {"terminals",
       {"type", "app_id", "app_secret", "user_open_id", "bot_open_id", "group_id", "media_proxy_url", "base_url",
        "token_url", "cdn_base_url", "bot_token", "ilink_bot_id", "ilink_user_id", "host", "port", "auto_open"},
       true,
       true},
      {"mcp", {"servers"}},
      {"mcp.servers",
       {"name", "description", "endpoint", "args", "env", "http_headers", "allowed_tools", "denied_tools", "workdir"},
       true},
      {"log", {"host", "port", "auto_open"}},
      {"otel", {"service_name", "service_version", "traces", "metrics", "exporters", "exporter"}},
      {"otel.traces", {"enabled", "sample_ratio"}},
      {"otel.metrics", {"enabled"}},
      {"otel.exporters", {"type", "otlp", "langfuse"}, true},
      {"otel.exporters.otlp", {"protocol", "endpoint", "insecure", "headers"}},
      {"otel.exporters.langfuse", {"host", "public_key", "secret_key"}},
      {"otel.exporter", {"type", "otlp", "langfuse"}},
      {"otel.exporter.otlp", {"protocol", "endpoint", "insecure", "headers"}},
      {"otel.exporter.langfuse", {"host", "public_key", "secret_key"}},
  };
  return schemas;
}

// Null means the path has no row, which Merge reads as a plain value.
const TableSchema* FindSchema(const std::string& path) {
  for (const TableSchema& s : Schemas()) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// Passed to the TOML writer as its KeyOrder. A path outside the schema gives an empty list,
// meaning no preferred order.
std::vector<std::string> KeysInOrder(const std::string& path) {
  const TableSchema* s = FindSchema(path);
  return s ? s->keys : std::vector<std::string>{};
}

std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

Error Shape(const std::string& where, const char* what) {
  return Error("cfg." + where + " must be " + what, ErrorCode::kInvalidArgument);
}

// Where a converted value goes: a key of a table, or the end of an array.
struct Sink {
  // Set either table with key, or array; when table is set, array is ignored.
  toml::table* table = nullptr;
  std::string key;
  toml::array* array = nullptr;
  template <typename T>
  void operator()(T&& value) {
    if (table) {
      // Replaces an existing value under the key, where a plain insert would keep the old one.
      table->insert_or_assign(key, std::forward<T>(value));
    } else {
      array->push_back(std::forward<T>(value));
    }
  }
};

// A JSON value as TOML: texts, booleans, integers, finite decimals, lists
// and tables of these. Null is no value.
Status ToToml(const Json& v, const std::string& where, Sink put) {
  switch (v.type()) {
    case Json::value_t::string: put(v.get_ref<const std::string&>()); return Ok();
    case Json::value_t::boolean: put(v.get<bool>()); return Ok();
    case Json::value_t::number_integer: put(v.get<int64_t>()); return Ok();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // TOML integers are signed. 9223372036854775807 passes, and one more is refused here, since
      // the cast below would turn it negative.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Shape(where, "a 64-bit integer");
      put(static_cast<int64_t>(u));
      return Ok();
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Shape(where, "a finite number");
      put(d);
      return Ok();
    }
    case Json::value_t::array: {
      toml::array a;
      for (const Json& e : v) {
        // Nulls are dropped, so [1, null, 2] becomes [1, 2]. An error inside a list names the
        // list, not the element.
        if (!e.is_null()) TRY(ToToml(e, where, Sink{.array = &a}));
      }
      put(std::move(a));
      return Ok();
    }
    case Json::value_t::object: {
      toml::table t;
      for (auto& [k, e] : v.items()) {
        if (!e.is_null()) TRY(ToToml(e, Join(where, k), Sink{.table = &t, .key = k}));
      }
      put(std::move(t));
      return Ok();
    }
    case Json::value_t::null: return Ok();
    default: return Shape(where, "a text, number, boolean, list or table");
  }
}

// The table the form edits at path after the record is applied to what
// the file has there (none when the file has no such table).
Result<toml::table> Merge(const std::string& path, const toml::table* before, const Json& record, Origins& origins) {
  // The path must have a row: the pointer is not checked. The recursive calls below keep to this
  // by testing child first.
  const TableSchema& schema = *FindSchema(path);
  // Starting from a copy is what keeps the keys the form does not own.
  toml::table out = before ? *before : toml::table{};
  std::vector<std::string> keys = schema.keys;
  if (schema.extra_keys) {
    for (auto& [k, v] : record.items()) {
      // __index is bookkeeping between form and merge and must not reach the file. A key found in
      // the file but named by neither schema nor record is not added here, so it stays untouched.
      if (k != "__index" && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  for (const std::string& key : keys) {
    const Json* value = FindField(record, key);
    // From here on a null counts as a missing key, which removes a plain value from the file.
    if (value != nullptr && value->is_null()) value = nullptr;
    std::string sub = Join(path, key);
    const TableSchema* child = FindSchema(sub);
    // Points into out, so it has to be used before this key is erased or assigned.
    const toml::node* prev = out.get(key);
    const toml::table* prev_table = prev ? prev->as_table() : nullptr;
    if (child == nullptr) {
      if (value == nullptr) {
        out.erase(key);
        continue;
      }
      TRY(ToToml(*value, sub, Sink{.table = &out, .key = key}));
      continue;
    }
    if (child->list) {
      if (value == nullptr) {
        out.erase(key);
        continue;
      }
      if (!value->is_array()) return Shape(sub, "a list of tables");
      // When the file holds something else under this key, there is nothing to match against and
      // each element counts as new.
      const toml::array* prev_list = prev && IsArrayOfTables(*prev) ? prev->as_array() : nullptr;
      toml::array list;
      std::vector<long> from;
      std::set<long> used;
      for (size_t j = 0; j < value->size(); ++j) {
        const Json& element = (*value)[j];
        if (!element.is_object()) return Shape(sub + "[" + std::to_string(j) + "]", "a table");
        long origin = -1;
        if (const Json* index = FindField(element, "__index"); index && prev_list) {
          std::optional<int64_t> i = JsonInt(*index);
          // Each old element can be claimed once. With three elements in the file, the indexes 2,
          // 0, 2, 7 give the origins 2, 0, -1, -1: the repeated 2 and the 7 out of range become
          // new elements.
          if (i && *i >= 0 && static_cast<size_t>(*i) < prev_list->size() && used.insert(*i).second) origin = *i;
        }
        const toml::table* prev_element = origin >= 0 ? prev_list->get(origin)->as_table() : nullptr;
        list.push_back(TRY(Merge(sub, prev_element, element, origins)));
        from.push_back(origin);
      }
      // Keyed by the schema path without an element number. That is unambiguous as long as no list
      // in the schema lies inside another list's elements.
      origins[sub] = std::move(from);
      // An empty list removes the key instead of writing an empty array.
      if (list.empty()) {
        out.erase(key);
      } else {
        out.insert_or_assign(key, std::move(list));
      }
      continue;
    }
    // A table the form edits: without it in the record, the form's keys
    // go and the rest stays (the log section goes whole: its presence
    // switches the log server on).
    if (value == nullptr && sub == "log") {
      out.erase(key);
      continue;
    }
    if (value != nullptr && !value->is_object()) return Shape(sub, "a table");
    // A section missing from the record is merged with an empty object, which erases the keys the
    // form owns and leaves the others.
    toml::table merged = TRY(Merge(sub, prev_table, value ? *value : Json::object(), origins));
    // A section left with no keys is dropped, except a log table the record does contain, even an
    // empty one.
    if (merged.empty() && !(sub == "log" && value != nullptr)) {
      out.erase(key);
    } else {
      out.insert_or_assign(key, std::move(merged));
    }
  }
  return out;
}

bool IsEmpty(const Json& v) {
  // Only empty texts, lists and tables count; false and 0 are real values and stay in the record.
  return (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

Json ToJson(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return n.as_string()->get();
    case toml::node_type::integer: return n.as_integer()->get();
    case toml::node_type::floating_point: {
      double d = n.as_floating_point()->get();
      // JSON has no nan or inf, so these go out as their TOML spelling in a text.
      return std::isfinite(d) ? Json(d) : Json(EncodeValue(n));
    }
    case toml::node_type::boolean: return n.as_boolean()->get();
    // JSON has no date or time types either; the form gets them as text.
    case toml::node_type::date: return Streamed(*n.as_date());
    case toml::node_type::time: return Streamed(*n.as_time());
    case toml::node_type::date_time: return Streamed(*n.as_date_time());
    case toml::node_type::array: {
      Json out = Json::array();
      // Empty elements are kept, so an element's position still equals its index in the file's
      // list.
      for (const toml::node& e : *n.as_array()) out.push_back(ToJson(e));
      return out;
    }
    case toml::node_type::table: {
      Json out = Json::object();
      for (auto&& [k, v] : *n.as_table()) {
        Json j = ToJson(v);
        // Tested after the conversion, so a table whose values were all empty disappears as well.
        if (!IsEmpty(j)) out[std::string(k.str())] = std::move(j);
      }
      return out;
    }
    default: return nullptr;
  }
}

Result<toml::table> ParseToml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error("line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " +
                     std::string(e.description()),
                 ErrorCode::kInvalidArgument);
  }
}

void AddExporterGroups(Json& exporter) {
  if (!exporter.is_object()) return;
  if (!exporter.contains("otlp")) exporter["otlp"] = Json::object();
  if (!exporter.contains("langfuse")) exporter["langfuse"] = Json::object();
}

// A placeholder outside a string (port = ${WEB_PORT}) is no TOML until the
// environment fills it in. The editor reads it as a string in a spelling no
// one writes by hand, which the form shows as ${WEB_PORT} and a save that
// leaves it alone keeps; the spelling turns back into the bare placeholder
// when the file is written.
constexpr std::string_view kShieldOpen = "\"\\u0024\\u007b", kShieldClose = "\\u007d\"";

bool IsPlainName(const std::string& name) {
  // An empty name passes all_of, so callers have to rule it out. The cast is needed because
  // isalnum is undefined for negative char values.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

Result<std::string> ShieldBarePlaceholders(std::string_view text) {
  return config::ReplacePlaceholders(
      std::string(text), [](const std::string& name, config::PlaceholderPlace place, int) -> Result<std::string> {
        // port = ${WEB_PORT} gets quotes and escapes and then parses as the text ${WEB_PORT}. In a
        // string or a comment, or with a name such as A-B, the placeholder is put back as it was.
        if (place == config::PlaceholderPlace::kBare && IsPlainName(name)) {
          return std::string(kShieldOpen) + name + std::string(kShieldClose);
        }
        return "${" + name + "}";
      });
}

std::string UnshieldBarePlaceholders(std::string text) {
  std::string out;
  size_t at = 0;
  for (size_t open; (open = text.find(kShieldOpen, at)) != std::string::npos;) {
    size_t name = open + kShieldOpen.size();
    size_t close = text.find(kShieldClose, name);
    // Not a shield after all: the opening is copied as it stands and the search goes on right
    // behind it, so a real shield further on is still found.
    if (close == std::string::npos || close == name || !IsPlainName(text.substr(name, close - name))) {
      out.append(text, at, name - at);
      at = name;
      continue;
    }
    out.append(text, at, open - at);
    out += "${" + text.substr(name, close - name) + "}";
    at = close + kShieldClose.size();
  }
  out.append(text, at);
  return out;
}

}  // namespace

Result<Json> RecordOf(std::string_view raw_text) {
  std::string text = TRY(ShieldBarePlaceholders(raw_text));
  toml::table root = TRY(ParseToml(text));
  Json record = ToJson(root);
  if (root.get("otel") && root.get("otel")->is_table()) {
    Json& otel = record["otel"];
    // ToJson drops an otel table with nothing in it, so the lookup above may just have created a
    // null, which has to become an object before keys are added.
    if (!otel.is_object()) otel = Json::object();
    if (!otel.contains("traces")) otel["traces"] = Json::object();
    if (!otel.contains("metrics")) otel["metrics"] = Json::object();
    if (otel.contains("exporter")) AddExporterGroups(otel["exporter"]);
    if (otel.contains("exporters") && otel["exporters"].is_array()) {
      for (Json& e : otel["exporters"]) AddExporterGroups(e);
    }
  }
  return record;
}

Result<std::string> SaveRecord(std::string_view raw_text, const Json& record) {
  if (!record.is_object()) return Error("cfg must be a table", ErrorCode::kInvalidArgument);
  std::string current_text = TRY(ShieldBarePlaceholders(raw_text));
  toml::table before;
  // A blank file leaves before empty, so the merge sees each record value as new.
  if (!TrimSpace(current_text).empty()) before = TRY(ParseToml(current_text));
  Origins origins;
  toml::table after = TRY(Merge("", &before, record, origins));
  KeyOrder order = KeysInOrder;
  if (TrimSpace(current_text).empty()) return EncodeDocument(after, order);
  if (std::optional<std::string> edited = EditDocument(current_text, before, after, origins, order)) {
    // The edit ran on the shielded text, so the placeholders in it have to be turned back before
    // it is written.
    return UnshieldBarePlaceholders(std::move(*edited));
  }
  logger::Warning("Config web: the file's layout could not be kept; it is written anew");
  return EncodeDocument(after, order);
}

}  // namespace tarnwick::configweb
