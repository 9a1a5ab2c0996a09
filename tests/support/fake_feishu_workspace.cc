/*
 * Keeps users, chats, wiki nodes, files, documents, Bitable apps and calendars in memory as JSON
 * and answers API calls on them. Handle splits and unescapes the path, takes the lock and passes
 * the segments to Route, which answers itself or hands over to Documents or Bitables. A null
 * result means the call is not handled here, while a known call that fails returns an object with
 * a non-zero code. Tests fill the state through the Put methods and read copies of it back, under
 * the same lock as the calls.
 */
#include "support/fake_feishu_workspace.h"

#include <algorithm>

namespace tarnwick::testing {

using nlohmann::json;

namespace {

json Ok(json data) { return {{"code", 0}, {"msg", "success"}, {"data", std::move(data)}}; }
// A failure carries no data member, so callers that reshape an answer look at its code first.
json Fail(int code, const std::string& msg) { return {{"code", code}, {"msg", msg}}; }

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "a%2Fb" becomes "a/b", while a percent sign without two hex digits after it is kept as it
    // is. A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(s[i + 1]) && isxdigit(s[i + 2])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Get(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  // A missing parameter and one sent empty look the same to callers.
  return it == q.end() ? "" : it->second;
}

// One page of a list: page_size (default 20, at most 500) items after the
// offset the page token names.
json Page(const json& all, const std::map<std::string, std::string>& q, const std::string& total_key = "total") {
  size_t size = Get(q, "page_size").empty() ? 20 : std::stoul(Get(q, "page_size"));
  std::string token = Get(q, "page_token");
  if (size < 1 || size > 500) return Fail(1254000, "page_size is invalid");
  if (!token.empty() && (token[0] != 'p' || token.size() < 2)) return Fail(1254000, "page_token is invalid");
  // A token is "p" and an offset. For 45 items at the default size, the pages start at 0, 20 (p20)
  // and 40 (p40); the last holds 5 items and has no token, since 40 + 20 is not below 45. An
  // offset past the end gives an empty page.
  size_t offset = token.empty() ? 0 : std::stoul(token.substr(1));
  json items = json::array();
  for (size_t i = offset; i < all.size() && i < offset + size; ++i) items.push_back(all[i]);
  bool more = offset + size < all.size();
  json data = {{"items", items}, {"has_more", more}, {total_key, all.size()}};
  if (more) data["page_token"] = "p" + std::to_string(offset + size);
  return Ok(data);
}

}  // namespace

json FakeFeishuWorkspace::Handle(const std::string& method, const std::string& raw_path,
                                 const std::map<std::string, std::string>& query, const json& body) {
  const std::string prefix = "/open-apis/";
  if (!raw_path.starts_with(prefix)) return nullptr;
  std::vector<std::string> seg;
  size_t start = prefix.size();
  for (;;) {
    size_t slash = raw_path.find('/', start);
    // Unescaped only after the split, so an id with an encoded slash stays one segment.
    seg.push_back(Unescape(raw_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The one lock for a whole call. Route, Documents, Bitables and NextId run under it and must not
  // lock mu_ again, nor call the public Put and read methods, which do.
  std::lock_guard lock(mu_);
  return Route(method, seg, query, body);
}

// One counter serves every kind of id, so numbers are not consecutive within a kind and tests
// should take ids from the answers.
std::string FakeFeishuWorkspace::NextId(const std::string& prefix) { return prefix + std::to_string(next_id_++); }

json FakeFeishuWorkspace::Route(const std::string& method, const std::vector<std::string>& seg,
                                const std::map<std::string, std::string>& q, const json& body) {
  // True when the path has exactly as many segments as words and each one matches; "*" stands for
  // any single segment.
  auto is = [&](std::initializer_list<const char*> words) {
    if (seg.size() != words.size()) return false;
    size_t i = 0;
    for (const char* w : words) {
      if (*w != '*' && seg[i] != w) return false;
      ++i;
    }
    return true;
  };
  if (method == "POST" && is({"contact", "v3", "users", "batch_get_id"})) {
    json list = json::array();
    // Emails are answered first, then mobiles, one entry for each value asked for. A value no user
    // has still gets its entry, without a user_id.
    for (const char* kind : {"emails", "mobiles"}) {
      for (const json& wanted : body.value(kind, json::array())) {
        json entry = {{kind == std::string("emails") ? "email" : "mobile", wanted}};
        for (const json& u : users_) {
          if (u[kind == std::string("emails") ? "email" : "mobile"] == wanted) entry["user_id"] = u["open_id"];
        }
        list.push_back(entry);
      }
    }
    return Ok({{"user_list", list}});
  }
  if (seg.size() >= 4 && seg[0] == "im" && seg[2] == "chats") {
    auto chat = chats_.find(seg[3]);
    // Checked before the method and the rest of the path, so an unknown chat fails whatever is
    // asked of it. A known chat with an unhandled call falls through to the null at the end.
    if (chat == chats_.end()) return Fail(232011, "chat not found");
    if (is({"im", "v1", "chats", "*"}) && method == "GET") return Ok(chat->second["info"]);
    if (is({"im", "v1", "chats", "*", "members"}) && method == "GET") {
      return Page(chat->second["members"], q, "member_total");
    }
  }
  if (method == "GET" && is({"wiki", "v2", "spaces", "get_node"})) {
    auto node = wiki_nodes_.find(Get(q, "token"));
    if (node == wiki_nodes_.end()) return Fail(131005, "not found: document is deleted");
    return Ok({{"node", node->second}});
  }
  if (seg.size() >= 3 && seg[0] == "drive" && seg[2] == "permissions" &&
      is({"drive", "v1", "permissions", "*", "members"})) {
    if (method != "POST") return nullptr;
    json member = body;
    // The query is kept beside the member so that Permissions() shows both halves of the request.
    permissions_.push_back({{"token", seg[3]}, {"query", q}, {"member", member}});
    return Ok({{"member", member}});
  }
  if (seg.size() >= 3 && seg[0] == "drive" && seg[2] == "files") {
    if (method == "POST" && is({"drive", "v1", "files", "create_folder"})) {
      std::string token = NextId("fld");
      files_.push_back({{"token", token},
                        {"name", body.value("name", "")},
                        {"type", "folder"},
                        {"parent_token", body.value("folder_token", "")}});
      return Ok({{"token", token}, {"url", "https://example.feishu.cn/drive/folder/" + token}});
    }
    if (method == "GET" && is({"drive", "v1", "files"})) {
      json listed = json::array();
      for (const json& f : files_) {
        // Only direct children match. Without a folder_token, the files whose parent is empty are
        // listed.
        if (f["parent_token"] == Get(q, "folder_token")) listed.push_back(f);
      }
      json page = Page(listed, q);
      // Page calls its list "items" but this answer needs "files". The comma keeps both steps
      // under the condition: on a failure, operator[] would add a data member to the error.
      if (page["code"] == 0) page["data"]["files"] = page["data"]["items"], page["data"].erase("items");
      return page;
    }
    if (method == "DELETE" && is({"drive", "v1", "files", "*"})) {
      auto it = std::find_if(files_.begin(), files_.end(), [&](const json& f) { return f["token"] == seg[3]; });
      // The type in the query must agree with the stored one, or the file counts as not found.
      if (it == files_.end() || (*it)["type"] != Get(q, "type")) return Fail(1061003, "not found");
      files_.erase(it);
      return Ok({{"task_id", ""}});
    }
    if (is({"drive", "v1", "files", "*", "comments"})) {
      // The subscript creates the entry on first use, so a file without comments lists an empty
      // page, and the token need not belong to a known file.
      json& list = comments_[seg[3]];
      if (list.is_null()) list = json::array();
      if (method == "GET") return Page(list, q);
      json comment = body;
      // Set after the body is copied, so these values win over the same fields sent by the client.
      comment["comment_id"] = NextId("c");
      comment["is_whole"] = true;
      list.push_back(comment);
      return Ok(comment);
    }
  }
  if (seg.size() >= 3 && seg[0] == "docx" && seg[2] == "documents") return Documents(method, seg, body);
  if (seg.size() >= 3 && seg[0] == "bitable" && seg[2] == "apps") return Bitables(method, seg, q, body);
  if (seg.size() >= 4 && seg[0] == "calendar" && seg[2] == "calendars") {
    auto cal = calendars_.find(seg[3]);
    if (cal == calendars_.end()) return Fail(193001, "calendar not found");
    json& events = cal->second["events"];
    if (method == "GET" && seg.size() == 5) {
      json page = Page(events, q);
      // Added to a failed page too, as the subscript creates the data member when there is none.
      page["data"]["query"] = q;  // what the platform was asked, for the tests
      return page;
    }
    if (method == "POST" && seg.size() == 5) {
      json event = body;
      event["event_id"] = NextId("ev");
      events.push_back(event);
      return Ok({{"event", event}});
    }
    if (seg.size() == 6) {
      auto it = std::find_if(events.begin(), events.end(), [&](const json& e) { return e["event_id"] == seg[5]; });
      if (it == events.end()) return Fail(193002, "event not found");
      if (method == "DELETE") {
        events.erase(it);
        return Ok(json::object());
      }
      if (method == "PATCH") {
        // A shallow merge: top-level fields missing from the patch stay, and a nested object in
        // the patch replaces the stored one whole.
        it->update(body);
        return Ok({{"event", *it}});
      }
    }
  }
  if (method == "GET" && is({"calendar", "v4", "calendars"})) {
    json list = json::array();
    for (const auto& [id, c] : calendars_) list.push_back(c["calendar"]);
    json page = Page(list, q);
    if (page["code"] == 0) page["data"]["calendar_list"] = page["data"]["items"], page["data"].erase("items");
    return page;
  }
  // Tells Handle's caller that the path is not handled here, so that it can give its own answer.
  return nullptr;
}

json FakeFeishuWorkspace::Documents(const std::string& method, const std::vector<std::string>& seg, const json& body) {
  if (seg.size() == 3 && method == "POST") {
    std::string id = NextId("doxcn");
    documents_[id] = {{"title", body.value("title", "")}, {"paragraphs", json::array()}};
    return Ok({{"document", {{"document_id", id}, {"revision_id", 1}, {"title", body.value("title", "")}}}});
  }
  // Creation is the only handled call with fewer than five segments; from here on seg[3] and
  // seg[4] exist.
  if (seg.size() < 5) return nullptr;
  auto doc = documents_.find(seg[3]);
  if (doc == documents_.end()) return Fail(1770002, "not found");
  json& paragraphs = doc->second["paragraphs"];
  if (seg.size() == 5 && seg[4] == "raw_content" && method == "GET") {
    // The title comes first, then each paragraph, all ending in a newline. A document with neither
    // gives an empty text instead of a lone newline.
    std::string text = doc->second["title"].get<std::string>() + "\n";
    for (const json& p : paragraphs) text += p.get<std::string>() + "\n";
    return Ok({{"content", paragraphs.empty() && doc->second["title"] == "" ? "" : text}});
  }
  // Only the root block, whose id is the document's own, can be read or given children.
  if (seg.size() >= 6 && seg[4] == "blocks" && seg[5] == seg[3]) {
    if (seg.size() == 6 && method == "GET") {
      json children = json::array();
      // Ids come from the position, such as "_b0" and "_b1" after the document id, so inserting a
      // paragraph shifts the ids of those after it.
      for (size_t i = 0; i < paragraphs.size(); ++i) children.push_back(seg[3] + "_b" + std::to_string(i));
      return Ok({{"block", {{"block_id", seg[3]}, {"block_type", 1}, {"children", children}}}});
    }
    if (seg.size() == 7 && seg[6] == "children" && method == "POST") {
      const json& children = body.value("children", json::array());
      // Without an index, new blocks go to the start of the document, not the end.
      size_t index = body.value("index", 0);
      // From 1 to 50 blocks are taken in one call. An index equal to the number of paragraphs is
      // allowed and appends.
      if (children.empty() || children.size() > 50 || index > paragraphs.size()) return Fail(1770001, "invalid param");
      json created = json::array();
      size_t at = index;
      for (const json& block : children) {
        if (block.value("block_type", 0) != 2) return Fail(1770001, "invalid param");
        std::string text;
        for (const json& e : block.value("text", json::object()).value("elements", json::array())) {
          text += e.value("text_run", json::object()).value("content", "");
        }
        // Advancing the position keeps the blocks in the order sent: X and Y at index 1 of A, B
        // give A, X, Y, B.
        paragraphs.insert(paragraphs.begin() + at++, text);
        created.push_back(block);
      }
      // The revision is drawn from the id counter, so it grows with each insert but also uses up
      // an id number.
      return Ok({{"children", created}, {"document_revision_id", next_id_++}});
    }
  }
  return nullptr;
}

json FakeFeishuWorkspace::Bitables(const std::string& method, const std::vector<std::string>& seg,
                                   const std::map<std::string, std::string>& q, const json& body) {
  if (seg.size() == 3 && method == "POST") {
    std::string token = NextId("bascn");
    json app = {
        {"app_token", token}, {"name", body.value("name", "")}, {"folder_token", body.value("folder_token", "")}};
    bitables_[token] = {{"app", app}, {"tables", json::array()}};
    return Ok({{"app", app}});
  }
  if (seg.size() < 4) return nullptr;
  auto it = bitables_.find(seg[3]);
  if (it == bitables_.end()) return Fail(1254040, "app not found");
  json& app = it->second;
  if (seg.size() == 4 && method == "PUT") {
    app["app"]["name"] = body.value("name", "");
    return Ok({{"app", app["app"]}});
  }
  if (seg.size() == 5 && seg[4] == "copy" && method == "POST") {
    std::string token = NextId("bascn");
    // A deep copy, so later changes to one app don't reach the other. The tables and records keep
    // their ids, which are therefore unique only within an app.
    json copy = app;
    copy["app"] = {{"app_token", token},
                   {"name", body.value("name", "")},
                   {"folder_token", body.value("folder_token", "")},
                   {"time_zone", body.value("time_zone", "")}};
    if (body.value("without_content", false)) {
      // The tables and their fields stay; only the rows go.
      for (json& t : copy["tables"]) t["records"] = json::array();
    }
    bitables_[token] = copy;
    return Ok({{"app", copy["app"]}});
  }
  if (seg.size() < 5 || seg[4] != "tables") return nullptr;
  json& tables = app["tables"];
  // A GET lists the tables by id and name alone; other methods create one, with no fields or
  // records.
  if (seg.size() == 5) {
    if (method == "GET") {
      json list = json::array();
      for (const json& t : tables) list.push_back({{"table_id", t["table_id"]}, {"name", t["name"]}});
      return Page(list, q);
    }
    std::string id = NextId("tbl");
    tables.push_back({{"table_id", id},
                      {"name", body.value("table", json::object()).value("name", "")},
                      {"fields", json::array()},
                      {"records", json::array()}});
    return Ok({{"table_id", id}});
  }
  // seg[5] exists here, because paths of five segments or fewer have returned above.
  auto table = std::find_if(tables.begin(), tables.end(), [&](const json& t) { return t["table_id"] == seg[5]; });
  if (table == tables.end()) return Fail(1254041, "table not found");
  json& records = (*table)["records"];
  if (seg.size() == 7 && seg[6] == "fields" && method == "GET") return Page((*table)["fields"], q);
  if (seg.size() == 7 && seg[6] == "records") {
    // Anything but a GET adds a record.
    if (method == "GET") return Page(records, q);
    json record = {{"record_id", NextId("rec")}, {"fields", body.value("fields", json::object())}};
    records.push_back(record);
    return Ok({{"record", record}});
  }
  // Must come before the single-record case, which would look for a record with the id
  // "batch_create".
  if (seg.size() == 8 && seg[7] == "batch_create" && method == "POST") {
    const json& batch = body.value("records", json::array());
    // Tested before anything is stored, so a batch that is too large leaves the table as it was;
    // exactly 500 records pass.
    if (batch.size() > 500) return Fail(1254104, "RecordExceedLimit");
    json created = json::array();
    for (const json& r : batch) {
      created.push_back({{"record_id", NextId("rec")}, {"fields", r.value("fields", json::object())}});
      records.push_back(created.back());
    }
    return Ok({{"records", created}});
  }
  if (seg.size() == 8 && seg[6] == "records") {
    auto record = std::find_if(records.begin(), records.end(), [&](const json& r) { return r["record_id"] == seg[7]; });
    if (record == records.end()) return Fail(1254043, "RecordIdNotFound");
    if (method == "DELETE") {
      std::string id = seg[7];
      records.erase(record);
      return Ok({{"deleted", true}, {"record_id", id}});
    }
    // Merges into the stored fields: those not named in the body keep their values.
    if (method == "PUT") {
      (*record)["fields"].update(body.value("fields", json::object()));
      return Ok({{"record", *record}});
    }
  }
  return nullptr;
}

void FakeFeishuWorkspace::PutUser(const std::string& open_id, const std::string& email, const std::string& mobile) {
  std::lock_guard lock(mu_);
  // Appended without a check for duplicates. When two users share an email or mobile, the lookup
  // in Route returns the one added last.
  users_.push_back({{"open_id", open_id}, {"email", email}, {"mobile", mobile}});
}

void FakeFeishuWorkspace::PutChat(const std::string& chat_id, const std::string& name,
                                  const std::vector<std::string>& member_ids) {
  std::lock_guard lock(mu_);
  json members = json::array();
  for (const std::string& id : member_ids) members.push_back({{"member_id", id}, {"member_id_type", "open_id"}});
  // Replaces a chat of the same id, members included. The info part is returned as it stands for a
  // GET of the chat.
  chats_[chat_id] = {{"info", {{"name", name}, {"chat_mode", "group"}}}, {"members", members}};
}

void FakeFeishuWorkspace::PutWikiNode(const std::string& node_token, const std::string& obj_type,
                                      const std::string& obj_token) {
  std::lock_guard lock(mu_);
  wiki_nodes_[node_token] = {{"node_token", node_token}, {"obj_type", obj_type}, {"obj_token", obj_token}};
}

void FakeFeishuWorkspace::PutDocument(const std::string& document_id, const std::string& title,
                                      const std::vector<std::string>& paragraphs) {
  std::lock_guard lock(mu_);
  // The same shape that Documents creates, so prepared and created documents behave alike.
  documents_[document_id] = {{"title", title}, {"paragraphs", paragraphs}};
}

void FakeFeishuWorkspace::PutBitable(const std::string& app_token, const std::string& name,
                                     const std::vector<std::string>& tables, int records_per_table) {
  std::lock_guard lock(mu_);
  json list = json::array();
  for (const std::string& t : tables) {
    json records = json::array();
    for (int i = 0; i < records_per_table; ++i) {
      // Row ids join the table and a number from 0: table "t1" with 2 records gets t1_rec0 ("row
      // 0") and t1_rec1 ("row 1").
      records.push_back(
          {{"record_id", t + "_rec" + std::to_string(i)}, {"fields", {{"Name", "row " + std::to_string(i)}}}});
    }
    // The given string serves as both id and name. The extra braces make fields an array holding
    // one object, which Page needs to index it by number.
    list.push_back(
        {{"table_id", t}, {"name", t}, {"fields", {{{"field_name", "Name"}, {"type", 1}}}}, {"records", records}});
  }
  bitables_[app_token] = {{"app", {{"app_token", app_token}, {"name", name}}}, {"tables", list}};
}

void FakeFeishuWorkspace::PutCalendar(const std::string& calendar_id, const std::string& summary) {
  std::lock_guard lock(mu_);
  // The events start as an array, which Route pages through and appends to.
  calendars_[calendar_id] = {{"calendar", {{"calendar_id", calendar_id}, {"summary", summary}}},
                             {"events", json::array()}};
}

std::vector<std::string> FakeFeishuWorkspace::Paragraphs(const std::string& document_id) const {
  std::lock_guard lock(mu_);
  auto it = documents_.find(document_id);
  // An unknown document and one without paragraphs both give an empty vector.
  return it == documents_.end() ? std::vector<std::string>() : it->second["paragraphs"].get<std::vector<std::string>>();
}

json FakeFeishuWorkspace::Bitable(const std::string& app_token) const {
  std::lock_guard lock(mu_);
  auto it = bitables_.find(app_token);
  // Null for an unknown app, otherwise a copy with its "app" and "tables" parts, which later calls
  // don't change.
  return it == bitables_.end() ? json() : it->second;
}

json FakeFeishuWorkspace::Events(const std::string& calendar_id) const {
  std::lock_guard lock(mu_);
  auto it = calendars_.find(calendar_id);
  return it == calendars_.end() ? json() : it->second["events"];
}

json FakeFeishuWorkspace::Files() const {
  std::lock_guard lock(mu_);
  // Copied while the lock is held, so the test can read it while the server goes on answering.
  return files_;
}

json FakeFeishuWorkspace::Permissions() const {
  std::lock_guard lock(mu_);
  return permissions_;
}

}  // namespace tarnwick::testing
