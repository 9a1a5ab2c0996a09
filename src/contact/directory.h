// A contact directory: the three calls of contact.h over a list kept in
// memory, so that agents on one machine find each other. Agents register
// again when they start, so nothing is stored.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "contact/contact.h"
#include "http/server.h"

namespace tarnwick::contact {

class Directory {
 public:
  // token: required of every request when not empty.
  explicit Directory(std::string token) : token_(std::move(token)) {}
  // Routes /listContacts, /register, /unregister and /health.
  void Install(http::Server& server);
  std::vector<Contact> List();  // by name

 private:
  std::string token_;
  std::mutex mu_;
  std::map<std::string, Contact> contacts_;
};

}  // namespace tarnwick::contact
