/*
 * Converts chat messages, requests and responses to and from JSON, and reads stream chunks with a
 * scanner of its own. Requests are written either whole or through RequestCache, which keeps the
 * encoded messages between calls and encodes only those that are new or changed. The cache lends
 * its text out as the request body, so each Body should be followed by Keep before the next one;
 * without that the next body is encoded from the start. Whole answers are read leniently from a
 * parsed document, while stream chunks are decoded in one pass straight into a StreamChunk.
 */
#include "openai/types.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/encoding.h"

namespace tarnwick::openai {

namespace {

// The index stays unset when missing or not an integer. Null arguments become empty text.
ToolCall ToolCallFromJson(const Json& v) {
  ToolCall call;
  if (auto it = v.find("index"); it != v.end() && it->is_number_integer()) call.index = it->get<int>();
  call.id = StringField(v, "id");
  call.type = StringField(v, "type");
  if (auto fn = v.find("function"); fn != v.end() && fn->is_object()) {
    call.name = StringField(*fn, "name");
    // Some servers send the arguments as an object rather than as JSON text.
    if (auto args = fn->find("arguments"); args != fn->end()) {
      call.arguments = args->is_string() ? args->get<std::string>() : args->is_null() ? "" : EncodeJson(*args);
    }
  }
  return call;
}

Usage UsageFromJson(const Json& v) {
  return Usage{IntField(v, "prompt_tokens"), IntField(v, "completion_tokens"), IntField(v, "total_tokens")};
}

}  // namespace

// Parts take precedence: when there are any, m.content is not written. An empty content is still
// written as "" unless the message has tool calls.
void WriteMessage(JsonWriter& w, const ChatMessage& m) {
  w.BeginObject().Key("role").String(m.role);
  if (!m.parts.empty()) {
    w.Key("content").BeginArray();
    for (const ContentPart& p : m.parts) {
      w.BeginObject().Key("type").String(p.type);
      if (p.type == "image_url") {
        w.Key("image_url").BeginObject().Key("url").String(p.image_url);
        if (!p.detail.empty()) w.Key("detail").String(p.detail);
        w.EndObject();
      } else {
        w.Key("text").String(p.text);
      }
      w.EndObject();
    }
    w.EndArray();
  } else if (!m.content.empty() || m.tool_calls.empty()) {
    // An assistant message that only calls tools carries no content.
    w.Key("content").String(m.content);
  }
  if (!m.name.empty()) w.Key("name").String(m.name);
  if (!m.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const ToolCall& c : m.tool_calls) {
      w.BeginObject();
      if (c.index) w.Key("index").Int(*c.index);
      w.Key("id").String(c.id);
      // A call stored without a type goes out as "function".
      w.Key("type").String(c.type.empty() ? "function" : c.type);
      w.Key("function").BeginObject().Key("name").String(c.name).Key("arguments").String(c.arguments).EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.tool_call_id.empty()) w.Key("tool_call_id").String(m.tool_call_id);
  w.EndObject();
}

void WriteMessages(JsonWriter& w, std::span<const ChatMessage> messages) {
  w.BeginArray();
  for (const ChatMessage& m : messages) WriteMessage(w, m);
  w.EndArray();
}

namespace {

// About the encoded size of the messages, so the text is allocated once.
size_t EstimateBytes(std::span<const ChatMessage> messages) {
  // The additions allow for keys, quotes and escapes; arguments get a quarter more because they
  // are JSON text whose quotes are escaped again. A single message with 800 bytes of content
  // counts 64 + 48 + 800 + 100 = 1012. A wrong guess affects allocation, not the result.
  size_t n = 64;
  for (const ChatMessage& m : messages) {
    n += 48 + m.content.size() + m.content.size() / 8;
    for (const ContentPart& p : m.parts) n += 64 + p.text.size() + p.image_url.size();
    for (const ToolCall& c : m.tool_calls) n += 96 + c.id.size() + c.name.size() + c.arguments.size() * 5 / 4;
  }
  return n;
}

}  // namespace

std::string EncodeMessages(std::span<const ChatMessage> messages) {
  JsonWriter w(-1, EstimateBytes(messages));
  WriteMessages(w, messages);
  return w.Take();
}

// Builds the body up to the last message, leaving the list open for Rest to close. text_ holds
// that start, head_ its length before the first message, and ends_[i] the offset just past message
// i. With head_ at 25 and messages of 40 and 60 bytes, ends_ is 65 and 126, the comma counted with
// the second.
std::string RequestCache::Begin(const ChatRequest& r) {
  size_t same = 0;
  const MessageVersions& v = r.versions;
  // Old text is usable only if it was handed back, the model is the same and the messages carry a
  // version; version 0 never matches.
  bool kept = lent_ == 0 && !text_.empty() && r.model == model_ && v.version != 0;
  // With five messages cached and seven now under the same version, same is 5 and two are encoded.
  // When the version moved on directly from the cached one, v.unchanged says how many leading
  // messages still hold; the minimum keeps same within both lists.
  if (kept && v.version == version_) {  // only appended to since
    same = std::min(r.messages.size(), ends_.size());
  } else if (kept && version_ != 0 && v.since == version_ && v.unchanged) {
    same = std::min({*v.unchanged, r.messages.size(), ends_.size()});
  } else {  // nothing known kept (or a body never handed back): start afresh
    model_ = r.model;
    JsonWriter head;
    head.BeginObject().Key("model").String(r.model).Key("messages").BeginArray();
    text_ = head.Take();
    head_ = text_.size();
    ends_.clear();
  }
  version_ = v.version;
  ends_.resize(same);
  // Cuts right after the last kept message, before the comma that followed it; the loop writes
  // that comma again for any message but the first.
  text_.resize(same == 0 ? head_ : ends_.back());
  for (size_t i = same; i < r.messages.size(); ++i) {
    if (i > 0) text_ += ',';
    JsonWriter one;
    WriteMessage(one, r.messages[i]);
    text_ += one.str();
    ends_.push_back(text_.size());
  }
  // A nonzero lent_ marks the text as out on loan and tells Keep how much of the body is messages.
  // Moving the text avoids copying a long conversation for each request.
  lent_ = text_.size();
  std::string start = std::move(text_);
  text_.clear();
  return start;
}

// Takes back a body from Begin and cuts off what Rest added. Its first lent_ bytes must be
// unchanged, since the offsets in ends_ point into them. A body shorter than that is dropped,
// which leaves text_ empty and makes the next Begin start afresh.
void RequestCache::Keep(std::string body) {
  if (lent_ != 0 && body.size() >= lent_) {
    body.resize(lent_);
    text_ = std::move(body);
  }
  lent_ = 0;
}

namespace {

// What follows the messages in a request body.
void WriteRequestRest(JsonWriter& w, const ChatRequest& r) {
  if (!r.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolDefinition& t : r.tools) {
      w.BeginObject().Key("type").String("function").Key("function").BeginObject();
      w.Key("name").String(t.name).Key("description").String(t.description).Key("parameters");
      // A tool without a schema still gets an object, {}, as its parameters.
      if (t.parameters.is_null()) {
        w.BeginObject().EndObject();
      } else {
        w.Value(t.parameters);
      }
      w.EndObject().EndObject();
    }
    w.EndArray();
  }
  // A temperature of 0 is left out just like an unset one, so the server's default applies to
  // both.
  if (r.temperature && *r.temperature != 0) w.Key("temperature").Float(*r.temperature);
  if (!r.reasoning_effort.empty()) w.Key("reasoning_effort").String(r.reasoning_effort);
  if (r.enable_thinking) w.Key("chat_template_kwargs").BeginObject().Key("enable_thinking").Bool(*r.enable_thinking).EndObject();
  if (r.stream) {
    w.Key("stream").Bool(true);
    // Asks the server to report token usage within the stream, which it otherwise need not send.
    w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  }
}

}  // namespace

// Returns the closing part of the body, rebuilt only when a field it is made from has changed. A
// field newly written by WriteRequestRest must also be compared and stored here, or a stale ending
// would be sent.
const std::string& RequestCache::Rest(const ChatRequest& r) {
  bool same = !rest_.empty() && std::equal(r.tools.begin(), r.tools.end(), tools_.begin(), tools_.end()) &&
              r.temperature == temperature_ && r.reasoning_effort == reasoning_effort_ &&
              r.enable_thinking == enable_thinking_ && r.stream == stream_;
  if (same) return rest_;
  tools_.assign(r.tools.begin(), r.tools.end());
  temperature_ = r.temperature;
  reasoning_effort_ = r.reasoning_effort;
  enable_thinking_ = r.enable_thinking;
  stream_ = r.stream;
  JsonWriter rest(-1, 64 + r.tools.size() * 512);
  rest.BeginObject();
  WriteRequestRest(rest, r);
  rest.EndObject();
  // The members are written as an object of their own and joined on without its "{":
  // {"stream":true} becomes ],"stream":true}. With no members only "}" is left, and no comma may
  // precede it, giving "]}".
  std::string_view members = std::string_view(rest.str()).substr(1);  // "...}", after the "{"
  rest_ = members.size() > 1 ? "]," : "]";
  rest_ += members;
  return rest_;
}

std::string RequestCache::Body(const ChatRequest& r) {
  std::string body = Begin(r);
  body += Rest(r);
  return body;
}

// The cache holds compact text, so an indented encoding bypasses it. A body that came from the
// cache is on loan until it is given to Keep.
std::string EncodeRequest(const ChatRequest& r, int indent) {
  if (r.cache != nullptr && indent < 0) return r.cache->Body(r);
  JsonWriter w(indent, EstimateBytes(r.messages) + r.tools.size() * 512);
  w.BeginObject().Key("model").String(r.model).Key("messages");
  WriteMessages(w, r.messages);
  WriteRequestRest(w, r);
  w.EndObject();
  return w.Take();
}

// Only a value that is not an object is an error. Content that is neither text nor a list, such as
// null, leaves the message without content, and list items that are not objects are passed over.
Result<ChatMessage> MessageFromJson(const Json& v) {
  if (!v.is_object()) return Error("message is not an object", ErrorCode::kInvalidArgument);
  ChatMessage m;
  m.role = StringField(v, "role");
  if (auto c = v.find("content"); c != v.end()) {
    if (c->is_string()) {
      m.content = c->get<std::string>();
    } else if (c->is_array()) {
      for (const Json& p : *c) {
        if (!p.is_object()) continue;
        ContentPart part;
        part.type = StringField(p, "type");
        part.text = StringField(p, "text");
        // The image may be an object with "url" and "detail" or just the URL as a string.
        if (auto img = p.find("image_url"); img != p.end()) {
          if (img->is_object()) {
            part.image_url = StringField(*img, "url");
            part.detail = StringField(*img, "detail");
          } else if (img->is_string()) {
            part.image_url = img->get<std::string>();
          }
        }
        m.parts.push_back(std::move(part));
      }
    }
  }
  m.name = StringField(v, "name");
  m.tool_call_id = StringField(v, "tool_call_id");
  if (auto calls = v.find("tool_calls"); calls != v.end() && calls->is_array()) {
    for (const Json& c : *calls) {
      if (!c.is_object()) continue;
      ToolCall call = ToolCallFromJson(c);
      // The index only serves to join streamed pieces; if kept, WriteMessage would send it back as
      // part of the history.
      call.index.reset();
      m.tool_calls.push_back(std::move(call));
    }
  }
  return m;
}

// All or nothing: the first item that is not an object fails the whole list.
Result<std::vector<ChatMessage>> MessagesFromJson(const Json& v) {
  if (!v.is_array()) return Error("messages are not a list", ErrorCode::kInvalidArgument);
  std::vector<ChatMessage> out;
  for (const Json& item : v) out.push_back(TRY(MessageFromJson(item)));
  return out;
}

// Missing choices or usage are accepted and leave their fields at the defaults. A choice without
// "message" is passed over, but a "message" that is not an object fails the response.
Result<ChatResponse> ResponseFromJson(const Json& v) {
  if (!v.is_object()) return Error("response is not an object", ErrorCode::kInvalidArgument);
  ChatResponse r;
  if (auto choices = v.find("choices"); choices != v.end() && choices->is_array()) {
    for (const Json& choice : *choices) {
      if (!choice.is_object()) continue;
      auto message = choice.find("message");
      if (message == choice.end()) continue;
      r.choices.push_back(TRY(MessageFromJson(*message)));
      // Taken from the first choice that was kept, which need not be the first in the list.
      if (r.choices.size() == 1) r.finish_reason = StringField(choice, "finish_reason");
    }
  }
  if (auto usage = v.find("usage"); usage != v.end() && usage->is_object()) r.usage = UsageFromJson(*usage);
  return r;
}

namespace {

// A single-pass reader of one stream chunk: it decodes only the fields the
// client uses and skips everything else without building a document.
class ChunkScanner {
 public:
  // Keeps only pointers, so the text, chunk and has_error must outlive the scanner. The readers
  // below share the cursor p_: each one that succeeds leaves it just past its value.
  ChunkScanner(std::string_view text, StreamChunk* chunk, bool* has_error)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), chunk_(chunk), has_error_(has_error) {}

  Status Run() {
    Ws();
    if (!Object([&](std::string_view key) { return TopField(key); })) return Fail();
    Ws();
    if (p_ != end_) return Fail();
    return Ok();
  }

 private:
  Status Fail() const {
    return Error("invalid stream chunk at byte " + std::to_string(failed_at_ - begin_), ErrorCode::kInvalidArgument);
  }
  // Keeps the first position recorded. Callers call Bad again on the way out, and the innermost
  // place of failure must survive that.
  bool Bad() {
    if (failed_at_ == nullptr) failed_at_ = p_;
    return false;
  }

  void Ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // A mismatch is not recorded as a failure, so it can be used to test for an optional comma or
  // closing bracket.
  bool Eat(char c) {
    Ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Calls field(key) for each member; field consumes the value.
  template <class Fn>
  bool Object(Fn field) {
    // The callback has to consume exactly one value, with Skip if it does not want it, or the
    // following comma or "}" is not found. A trailing comma fails, since a key must come after it.
    if (!Eat('{')) return Bad();
    if (Eat('}')) return true;
    do {
      Ws();
      std::string key;
      if (!String(&key) || !Eat(':')) return Bad();
      Ws();
      if (!field(std::string_view(key))) return Bad();
    } while (Eat(','));
    return Eat('}') || Bad();
  }

  // Calls item(index) for each element; item consumes the value.
  template <class Fn>
  bool Array(Fn item) {
    if (!Eat('[')) return Bad();
    if (Eat(']')) return true;
    size_t index = 0;
    do {
      Ws();
      if (!item(index++)) return Bad();
    } while (Eat(','));
    return Eat(']') || Bad();
  }

  // Reads exactly four hex digits, so "20AC" gives 0x20AC.
  bool Hex4(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int d = HexValue(c);
      if (d < 0) return false;
      *v = *v << 4 | static_cast<uint32_t>(d);
    }
    return true;
  }

  // A string value; decoded into out when out is not null.
  bool String(std::string* out) {
    if (p_ == end_ || *p_ != '"') return Bad();
    ++p_;
    for (;;) {
      // Plain characters are copied as whole runs up to the next quote, backslash or control
      // character. Control characters below 0x20 must be escaped in JSON, so a raw one fails.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (out != nullptr) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return Bad();
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // backslash
      if (p_ == end_) return Bad();
      char e = *p_++;
      char plain = e == '"' ? '"' : e == '\\' ? '\\' : e == '/' ? '/' : e == 'b' ? '\b' : e == 'f' ? '\f'
                 : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : 0;
      if (plain != 0) {
        if (out != nullptr) *out += plain;
        continue;
      }
      if (e != 'u') return Bad();
      uint32_t cp;
      if (!Hex4(&cp)) return Bad();
      if (cp >= 0xD800 && cp < 0xDC00) {  // a surrogate pair
        uint32_t low;
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return Bad();
        p_ += 2;
        if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return Bad();
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        return Bad();
      }
      if (out != nullptr) AppendUtf8(*out, cp);
    }
  }

  // Gathers every character a number may contain and lets strtod judge the run, so "1-2" is
  // refused for its unread rest. Whole numbers are then read by strtoll, because a double would
  // lose digits above 2^53.
  bool Number(int64_t* out) {
    const char* start = p_;
    bool is_float = false;
    while (p_ != end_ && (std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '-' || *p_ == '+' || *p_ == '.' ||
                          *p_ == 'e' || *p_ == 'E')) {
      is_float = is_float || *p_ == '.' || *p_ == 'e' || *p_ == 'E';
      ++p_;
    }
    if (p_ == start) return Bad();
    std::string text(start, p_);
    char* parsed_end = nullptr;
    double v = std::strtod(text.c_str(), &parsed_end);
    if (parsed_end != text.c_str() + text.size()) return Bad();
    // A decimal out of range reads as no number, 0, as a whole answer's does.
    if (out != nullptr) *out = is_float ? TruncatedInt(v).value_or(0) : std::strtoll(text.c_str(), nullptr, 10);
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return Bad();
    p_ += word.size();
    return true;
  }

  // Passes over one value of any kind but still checks its syntax, so a malformed field fails the
  // chunk even if the client has no use for it.
  bool Skip() {
    Ws();
    if (p_ == end_) return Bad();
    switch (*p_) {
      case '{': return Object([&](std::string_view) { return Skip(); });
      case '[': return Array([&](size_t) { return Skip(); });
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number(nullptr);
    }
  }

  // Consumes the null when there is one; otherwise the cursor stays at the value for the next
  // reader.
  bool IsNull() {
    Ws();
    if (p_ != end_ && *p_ == 'n') return Literal("null");
    return false;
  }
  bool Peek(char c) {
    Ws();
    return p_ != end_ && *p_ == c;
  }
  // A string field that may be null.
  bool OptString(std::string* out) {
    // A value of the wrong type is skipped and out left as it was, so one odd field does not end
    // the stream.
    if (IsNull()) return true;
    if (!Peek('"')) return Skip();
    return String(out);
  }
  bool OptInt(int64_t* out) {
    if (IsNull()) return true;
    // Everything that cannot start a number is skipped; a count sent as "12" in quotes is
    // therefore ignored.
    if (Peek('"') || Peek('{') || Peek('[') || Peek('t') || Peek('f')) return Skip();
    return Number(out);
  }

  bool TopField(std::string_view key) {
    if (key == "error") {
      if (IsNull()) return true;
      *has_error_ = true;
      // Only the presence of an error is noted here; the caller reads its message from the raw
      // text.
      return Skip();
    }
    if (key == "usage") {
      if (IsNull()) return true;
      if (!Peek('{')) return Skip();
      // Filled apart from the chunk, so usage is set only once the whole object has been read.
      Usage u;
      if (!Object([&](std::string_view k) {
            if (k == "prompt_tokens") return OptInt(&u.prompt_tokens);
            if (k == "completion_tokens") return OptInt(&u.completion_tokens);
            if (k == "total_tokens") return OptInt(&u.total_tokens);
            return Skip();
          })) {
        return false;
      }
      chunk_->usage = u;
      return true;
    }
    if (key == "choices") {
      if (!Peek('[')) return Skip();
      return Array([&](size_t i) {
        // Only the first choice is decoded. An empty list leaves has_choice false, as in a chunk
        // that brings nothing but usage.
        if (i != 0 || !Peek('{')) return Skip();
        chunk_->has_choice = true;
        return Object([&](std::string_view k) {
          if (k == "finish_reason") return OptString(&chunk_->finish_reason);
          if (k == "delta") return Delta();
          return Skip();
        });
      });
    }
    return Skip();
  }

  // A delta that is null or of another type is skipped, leaving content and tool calls empty.
  bool Delta() {
    if (!Peek('{')) return Skip();
    return Object([&](std::string_view k) {
      if (k == "content") return OptString(&chunk_->content);
      if (k == "tool_calls") {
        if (!Peek('[')) return Skip();
        return Array([&](size_t) {
          if (!Peek('{')) return Skip();
          ToolCall call;
          bool ok = Object([&](std::string_view f) {
            if (f == "index") {
              // Null leaves the index unset, which differs from an index of 0.
              if (IsNull()) return true;
              int64_t index = 0;
              if (!OptInt(&index)) return false;
              call.index = static_cast<int>(index);
              return true;
            }
            if (f == "id") return OptString(&call.id);
            if (f == "type") return OptString(&call.type);
            if (f == "function") {
              if (!Peek('{')) return Skip();
              return Object([&](std::string_view g) {
                if (g == "name") return OptString(&call.name);
                if (g == "arguments") {
                  // Some servers send the arguments as an object rather than as JSON text.
                  if (Peek('{')) {
                    // Peek has moved the cursor onto the "{", and Skip finds where the object
                    // ends. That slice is then encoded as compact JSON text, or kept as received
                    // if ParseJson refuses it.
                    const char* start = p_;
                    if (!Skip()) return false;
                    Result<Json> parsed = ParseJson(std::string_view(start, static_cast<size_t>(p_ - start)));
                    call.arguments = parsed.ok() ? EncodeJson(*parsed) : std::string(start, p_);
                    return true;
                  }
                  return OptString(&call.arguments);
                }
                return Skip();
              });
            }
            return Skip();
          });
          // A call is added only when it was read to its end. It may be a fragment, with the name
          // in one chunk and pieces of the arguments in later ones.
          if (ok) chunk_->tool_calls.push_back(std::move(call));
          return ok;
        });
      }
      return Skip();
    });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* failed_at_ = nullptr;
  StreamChunk* chunk_;
  bool* has_error_;
};

}  // namespace

// The result and has_error are separate answers: a chunk reporting a server error still parses, so
// a caller must check both. has_error must not be null.
Result<StreamChunk> ParseStreamChunk(std::string_view text, bool* has_error) {
  StreamChunk chunk;
  *has_error = false;
  TRY(ChunkScanner(text, &chunk, has_error).Run());
  return chunk;
}

}  // namespace tarnwick::openai
