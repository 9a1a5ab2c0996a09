// The Feishu toolkit's tool groups, each in the order it is offered.
#pragma once

#include <string>
#include <vector>

#include "toolkits/feishu/request.h"

namespace tarnwick::toolkits::feishu {

std::vector<FeishuTool> ContactTools();
// user_open_id: the configured default recipient, named in a description.
std::vector<FeishuTool> MessagingTools(const std::string& user_open_id);
std::vector<FeishuTool> DriveTools();  // the Wiki node lookup first
std::vector<FeishuTool> DocumentTools();
std::vector<FeishuTool> BitableTools();
std::vector<FeishuTool> CalendarTools();

// The Wiki node behind a node or object token: the answer's data, which
// holds "node". Fails with the transport's error, "code=%d, msg=%s" or
// "response is missing node".
Result<Json> fetchWikiNode(Toolbox& box, const Context& ctx, const std::string& token, const std::string& obj_type);

}  // namespace tarnwick::toolkits::feishu
