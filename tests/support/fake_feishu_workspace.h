// The workspace behind the fake Feishu open platform: users, chats and their
// members, Wiki nodes, the cloud space (folders, files, permissions,
// comments), documents with their blocks, Bitable apps with tables, fields
// and records, and calendars with events. Lists are paged as the platform
// pages them (page_size, page_token, has_more and a total); the limits the
// platform enforces (50 blocks per children call, 500 records per batch)
// are enforced here too.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarnwick::testing {

class FakeFeishuWorkspace {
 public:
  // The answer to a call, or null when no operation here has this path.
  // Path segments are percent-decoded one by one, as the platform does.
  nlohmann::json Handle(const std::string& method, const std::string& raw_path,
                        const std::map<std::string, std::string>& query, const nlohmann::json& body);

  void PutUser(const std::string& open_id, const std::string& email, const std::string& mobile);
  void PutChat(const std::string& chat_id, const std::string& name, const std::vector<std::string>& member_ids);
  void PutWikiNode(const std::string& node_token, const std::string& obj_type, const std::string& obj_token);
  void PutDocument(const std::string& document_id, const std::string& title,
                   const std::vector<std::string>& paragraphs);
  void PutBitable(const std::string& app_token, const std::string& name, const std::vector<std::string>& tables,
                  int records_per_table);
  void PutCalendar(const std::string& calendar_id, const std::string& summary);

  // The document's paragraphs, in order.
  std::vector<std::string> Paragraphs(const std::string& document_id) const;
  nlohmann::json Bitable(const std::string& app_token) const;
  nlohmann::json Events(const std::string& calendar_id) const;
  nlohmann::json Files() const;
  nlohmann::json Permissions() const;

 private:
  nlohmann::json Route(const std::string& method, const std::vector<std::string>& seg,
                       const std::map<std::string, std::string>& query, const nlohmann::json& body);
  nlohmann::json Bitables(const std::string& method, const std::vector<std::string>& seg,
                          const std::map<std::string, std::string>& query, const nlohmann::json& body);
  nlohmann::json Documents(const std::string& method, const std::vector<std::string>& seg, const nlohmann::json& body);
  std::string NextId(const std::string& prefix);

  mutable std::mutex mu_;
  int next_id_ = 1;
  nlohmann::json users_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> chats_;       // chat id: {"info", "members"}
  std::map<std::string, nlohmann::json> wiki_nodes_;  // node token: node
  nlohmann::json files_ = nlohmann::json::array();
  nlohmann::json permissions_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> comments_;   // file token: comments
  std::map<std::string, nlohmann::json> documents_;  // id: {"title", "paragraphs"}
  std::map<std::string, nlohmann::json> bitables_;   // app token: {"app", "tables"}
  std::map<std::string, nlohmann::json> calendars_;  // id: {"calendar", "events"}
};

}  // namespace tarnwick::testing
