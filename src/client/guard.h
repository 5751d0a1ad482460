// The failure guard around each POST operation of httpclient.h.
//
//   return internal::Guarded(url, [&] { return post(url, body, ...); });
//
// An exception thrown anywhere inside the operation is logged as "请求接口异常，接口地址：" + url
// and comes back as an error carrying that text, so a caught failure never reads as an empty but
// successful answer.
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace client {
struct Response;  // httpclient.h
}  // namespace client

namespace client::internal {

util::StatusOr<Response> Guarded(const std::string& url,
                                 const std::function<util::StatusOr<Response>()>& op);

}  // namespace client::internal
