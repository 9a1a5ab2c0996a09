// The contact toolkit: agents running as separate processes message each
// other. Each listens on a small HTTP endpoint of its own (POST /message),
// registers with a contact directory once that endpoint is bound, and
// unregisters when the process shuts down; incoming messages become agent
// events. The tools list the directory and send to a contact by name.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "contact/contact.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

struct ContactClientConfig {
  std::string host = "127.0.0.1";
  int port = 8001;
  std::string contact_directory;  // empty: no directory, no tools
  std::string name;
  std::string description;
  // CONTACT_TOKEN, else the data directory's access token: required of
  // peers and sent to them; without one the endpoint is not started.
  std::string token;
  // CONTACT_TOKEN_HOSTS: hosts of peers besides the directory's own that may
  // be sent the token.
  std::vector<std::string> token_hosts;
};

// The settings from "--host=" style words, the entry's env map, the process
// environment, then the defaults (the name defaults to the agent's).
Result<ContactClientConfig> ContactSettings(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env,
                                            const std::string& agent_name);

class ContactToolkit : public toolkit::Toolkit {
 public:
  static Result<std::unique_ptr<ContactToolkit>> New(const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::string& agent_name);
  static std::unique_ptr<ContactToolkit> New(ContactClientConfig config);
  ~ContactToolkit() override;

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override;
  // Waits for the process's shutdown, then unregisters.
  bool HasReceiver() const override { return true; }
  Status StartReceiver(const Context& ctx) override;
  // Unregisters and stops the endpoint.
  void Close() override;

  int port() const { return bound_port_; }  // 0 when the endpoint could not listen
  bool registered() const { return registered_; }

 private:
  ContactToolkit() = default;
  void Serve();
  void Unregister();

  std::vector<mcp::Tool> tools_;
  ContactClientConfig cfg_;
  std::unique_ptr<contact::DirectoryClient> directory_;  // null without a directory
  std::mutex mu_;
  event::AgentEventHandler handler_;
  Context server_ctx_ = Context::WithCancel(Context::Background());
  std::thread server_;
  int bound_port_ = 0;
  std::atomic<bool> registered_{false};
};

}  // namespace tarnwick::toolkits
