// What the status page shows for the machine values of the status document. /status.json and
// `oriqsteward status` keep the values as the agent records them, for scripts; the page is read
// by the room's IT staff beside Chinese labels, so it shows each known value in Chinese.
//
//   server::StatusShownText("broker.state", "connected");        // "已连接"
//   server::StatusShownText("config.outcome", "error: key x");   //
//   "有误，出错的设置使用默认值：key x"
//
// member names the value by its path in the document with array positions left out
// ("listeners.state"). A value the table does not know (an error's own text) is shown as it is.
#pragma once

#include <string>
#include <string_view>

namespace server {

std::string StatusShownText(std::string_view member, std::string_view value);

}  // namespace server
