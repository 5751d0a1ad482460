#include "client/httpclient.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "client/exchange.h"
#include "client/guard.h"
#include "client/multipart.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"
#include "util/path.h"
#include "util/seams.h"
#include "util/strings.h"

namespace client {

namespace {

// A platform answer is a few kilobytes; the cap only stops a broken or hostile server from
// exhausting memory with an endless body.
constexpr size_t kMaxBodyBytes = 64u << 20;

// Tested before the append, so out never grows past 64 MiB: exactly 67108864 bytes pass, one more
// ends the exchange. The callback keeps the bare pointer, so the string must outlive Perform.
std::function<util::Status(std::string_view)> collectInto(std::string* out) {
  return [out](std::string_view chunk) {
    if (out->size() + chunk.size() > kMaxBodyBytes) {
      return util::Status::Error(
          util::Code::kInvalid,
          fmt::format("response body exceeds the limit of {} bytes", kMaxBodyBytes));
    }
    out->append(chunk);
    return util::Status::OK();
  };
}

// The prefix goes to the log only; the caller gets the status back unchanged.
util::Status fail(const char* what, const util::Status& st) {
  LOG_ERROR("{}{}", what, st.message());
  return st;
}

util::StatusOr<Response> post(const std::string& url, const std::string& body,
                              const char* contentType, long long timeoutMs, bool stallLimits,
                              const HostCheck& hostAllowed = {},
                              Redirects redirects = Redirects::kFollow) {
  internal::Request req;
  req.url = url;
  req.hostAllowed = hostAllowed;
  req.followRedirects = redirects == Redirects::kFollow;
  req.body = &body;
  req.headers.push_back(std::string("Content-Type: ") + contentType);
  req.timeoutMs = timeoutMs;
  req.stallLimits = stallLimits;
  std::string response;
  req.on_body = collectInto(&response);
  internal::Outcome out = internal::Perform(req);
  if (out.status.ok()) return Response{std::move(response), out.head->code};
  if (out.head) return fail("Failed to read POST response body:", out.status);
  if (out.status.code() == util::Code::kInvalid) {
    return fail("Failed to create POST request:", out.status);
  }
  return fail("POST request failed:", out.status);
}

}  // namespace

namespace internal {

util::StatusOr<Response> Guarded(const std::string& url,
                                 const std::function<util::StatusOr<Response>()>& op) {
  try {
    return op();
  } catch (...) {
  }
  std::string text = "请求接口异常，接口地址：" + url;
  LOG_ERROR("{}", util::LogValue(text));
  return util::Status::Error(std::move(text));
}

}  // namespace internal

util::StatusOr<Response> DoPostEx(const std::string& url, const std::string& body,
                                  long long timeoutMs, const HostCheck& hostAllowed) {
  return internal::Guarded(
      url, [&] { return post(url, body, "text/plain", timeoutMs, false, hostAllowed); });
}

util::StatusOr<Response> DoPost(const std::string& url, const std::string& body,
                                const HostCheck& hostAllowed, Redirects redirects) {
  return internal::Guarded(
      url, [&] { return post(url, body, "text/plain", 0, true, hostAllowed, redirects); });
}

util::StatusOr<Response> DoPostJson(const std::string& url, const util::json::Json& value,
                                    const HostCheck& hostAllowed) {
  return internal::Guarded(url, [&]() -> util::StatusOr<Response> {
    std::string text;
    try {
      text = util::json::Dump(value);
    } catch (const util::json::Json::exception& e) {
      return fail("Failed to marshal JSON data:",
                  util::Status::Error(util::Code::kInvalid, e.what()));
    }
    util::StatusOr<Response> r = post(url, text, "application/json", 0, true, hostAllowed);
    if (r.ok()) LOG_INFO("url:{},Response:{}", util::LogValue(url), util::LogValue(r->body));
    return r;
  });
}

util::StatusOr<Response> GetDirect(const std::string& url, long long timeoutMs) {
  internal::Request req;
  req.url = url;
  req.method = "GET";
  req.timeoutMs = timeoutMs;
  req.direct = true;
  // Only the agent at this address may answer: nothing it says sends the question elsewhere.
  req.followRedirects = false;
  std::string response;
  req.on_body = collectInto(&response);
  internal::Outcome out = internal::Perform(req);
  if (!out.status.ok()) return out.status;
  return Response{std::move(response), out.head->code};
}

util::Status DownFile(const std::string& url, const std::string& outputPath,
                      const HostCheck& hostAllowed) {
  LOG_INFO("请求地址：{}", util::LogValue(url));
  internal::Request req;
  req.url = url;
  req.hostAllowed = hostAllowed;
  req.method = "GET";
  util::UniqueFd file;
  // Bytes the package may take on the installation root's file system while leaving the reserve
  // free; judged once the answer's head has announced the length.
  uint64_t room = 0;
  uint64_t written = 0;
  bool noRoom = false;
  // The answer passed every check of its head: a failure after that is the download's.
  bool accepted = false;
  // Nothing touches the disk until the answer's head has passed every check.
  req.on_head = [&](const internal::ResponseHead& head) -> util::Status {
    const std::string* disposition = head.Header("Content-Disposition");
    if (disposition != nullptr && disposition->find("exe") != std::string::npos) {
      return util::Status::Error("更新包为exe，更新包错误");
    }
    long long length = 0;
    if (const std::string* cl = head.Header("Content-Length")) {
      if (!util::ParseInt64(*cl, &length)) length = 0;
    }
    if (head.code != 200) {
      return util::Status::Error(fmt::format("服务器返回错误状态: {}", head.status));
    }
    if (length <= 0) return util::Status::Error("附件文件大小为0");
    util::Status st = util::DiskRoom(outputPath, &room);
    if (!st.ok()) return util::Status::Error("磁盘空间查询失败: " + st.message());
    if (static_cast<uint64_t>(length) > room)
      return util::NoRoomForPackage(static_cast<uint64_t>(length));
    st = util::MakeDirs(util::DirName(outputPath), 0755);
    if (!st.ok()) return util::Status::Error("创建目录失败: " + st.message());
    file = util::UniqueFd(::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid()) {
      return util::Status::Error("创建文件失败: " + util::PathErrorText("open", outputPath, errno));
    }
    // The package is the platform's, not for other local users: an older file keeps no wider bits.
    ::fchmod(file.get(), 0600);
    accepted = true;
    return util::Status::OK();
  };
  req.on_body = [&](std::string_view chunk) {
    // The announced length is not binding on the body (a chunked answer may run on): the room
    // judged at the head is.
    written += chunk.size();
    if (written > room) {
      noRoom = true;
      return util::NoRoomForPackage(written);
    }
    int err = util::WriteAll(file.get(), chunk);
    if (err != 0) return util::Status::Error(util::PathErrorText("write", outputPath, err));
    return util::Status::OK();
  };

  internal::Outcome out = internal::Perform(req);
  if (noRoom) {
    file = util::UniqueFd();
    ::unlink(outputPath.c_str());
  }
  const util::Status& st = out.status;
  if (!st.ok() && !out.head) {
    const char* step = st.code() == util::Code::kInvalid ? "创建请求失败: " : "请求失败: ";
    return util::Status::Error(st.code(), step + st.message());
  }
  if (!st.ok() && !accepted) return st;  // the head's own refusal says it all
  if (!st.ok()) return util::Status::Error(st.code(), "下载失败: " + st.message());
  util::ConsoleRaw("\n下载完成\n");
  return util::Status::OK();
}

namespace {

// The multipart upload once addFiles has put the file parts into the form.
UploadResult upload(const std::function<util::Status(internal::MultipartBody&)>& addFiles,
                    const std::string& url, const std::map<std::string, std::string>& params,
                    const HostCheck& hostAllowed) {
  std::string boundary;
  util::Status st = internal::NewBoundary(&boundary);
  if (!st.ok()) return {"", 0, st};
  internal::MultipartBody form(boundary);
  st = addFiles(form);
  if (!st.ok()) return {"", 0, st};
  // Fields follow the files in key order. The form is closed before Perform, which asks for its
  // full size before sending.
  for (const auto& [key, value] : params) form.AddField(key, value);
  form.Close();

  internal::Request req;
  req.url = url;
  req.source = &form;
  req.upload = true;
  req.hostAllowed = hostAllowed;
  req.headers.push_back("Content-Type: " + form.ContentType());
  std::string response;
  req.on_body = collectInto(&response);
  internal::Outcome out = internal::Perform(req);
  // Kept on failure as well: a body cut off after a 200 gives code 200 with an error, while 0
  // means Perform handed back no head.
  long code = out.head ? out.head->code : 0;
  if (!out.status.ok()) return {"", code, out.status};
  return {std::move(response), code, util::Status::OK()};
}

}  // namespace

UploadResult UploadFilesWithParams(const std::vector<std::string>& files, const std::string& url,
                                   const std::string& fileField,
                                   const std::map<std::string, std::string>& params,
                                   const HostCheck& hostAllowed) {
  return upload(
      [&](internal::MultipartBody& form) {
        // Every file goes under the same field name; the first that fails ends the upload before
        // anything is sent.
        for (const auto& path : files) {
          util::Status st = form.AddFile(fileField, path);
          if (!st.ok()) return st;
        }
        return util::Status::OK();
      },
      url, params, hostAllowed);
}

UploadResult UploadOpenFile(util::UniqueFd fd, const std::string& path, const std::string& url,
                            const std::string& fileField,
                            const std::map<std::string, std::string>& params,
                            const HostCheck& hostAllowed) {
  return upload(
      [&](internal::MultipartBody& form) {
        return form.AddOpenedFile(fileField, std::move(fd), path);
      },
      url, params, hostAllowed);
}

// Differs from UploadFilesWithParams only in how the file enters the form; an AddFileAt error
// likewise returns code 0 with nothing sent.
UploadResult UploadFileAt(int dirfd, const std::string& name, const std::string& path,
                          const std::string& url, const std::string& fileField,
                          const std::map<std::string, std::string>& params,
                          const HostCheck& hostAllowed) {
  return upload(
      [&](internal::MultipartBody& form) { return form.AddFileAt(fileField, dirfd, name, path); },
      url, params, hostAllowed);
}

}  // namespace client
