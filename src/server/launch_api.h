// The client-launch API: the listener on ServerPort and the handlers the web console shares.
//
//   std::thread(server::StartHttpServer).detach();   // returns only when listening fails
//   r.POST("/OpenNewClient", server::OpenNewClient);  // the same handlers on another router
//
// A launch request posts a PWClient as JSON; its platform address ("serverip") must be an absolute
// http:// or https:// address (otherwise the answer is the failure "平台地址无效" and nothing is
// kept or started), and is kept in meetUpdateUrl and in updateurl.txt of the installation root,
// both under one lock, for the maintenance cycle. The handlers start the meeting client and its
// video player without waiting, as the user who owns the requesting connection (requester.h);
// when that user cannot be found, nothing is kept or started and the route answers
// "无法确定请求的用户". The account name of the client's user is kept in clientuser.txt beside
// updateurl.txt (empty when root started it).
#pragma once

#include <memory>
#include <string>

#include "http/router.h"
#include "server/requester.h"
#include "server/result.h"
#include "util/json.h"

namespace server {

// The JSON body of a launch request.
struct PWClient {
  std::string RoomID;
  std::string UserName;
  std::string PassWord;
  std::string ServerIP;

  static void JsonFields(util::json::Fields<PWClient>& f) {
    f.Text("roomid", &PWClient::RoomID);
    f.Text("username", &PWClient::UserName);
    f.Text("password", &PWClient::PassWord);
    f.Text("serverip", &PWClient::ServerIP);
  }
};

// Serves the client-launch routes on AppConfig().ServerPort; returns when listening fails.
void StartHttpServer();
// The client-launch listener's router with its routes, not yet serving.
std::unique_ptr<http::Router> NewHttpServerRouter();
// Registers the client-launch listener's routes (GET /test and RegisterLaunchRoutes) on a router
// made by NewListenerRouter.
util::Status SetUpLaunchApi(http::Router& r);
// Registers the five launch routes both the client-launch listener and the web console serve:
// POST /OpenNewClient, /OpenPWClient, /OpenJGClient, /OpenJGNewClient and /getVersion.
void RegisterLaunchRoutes(http::Router& r);

void indexHandler(http::Context& c);
void pcmacHandler(http::Context& c);
void OpenNewClient(http::Context& c);  // evaluator page
void OpenJGClient(http::Context& c);   // supervisor page
void GetMeetVer(http::Context& c);
void EnterEnvironment(http::Context& c);

// Starts the meeting client on serverurl and answers result, or answers the failure itself.
// loggedUrl is serverurl with the password shown as "******".
void startMeetClient(const std::string& serverurl, const std::string& loggedUrl, http::Context& c,
                     const BGJsonResult& result);

// The platform address (meetUpdateUrl, updateurl.txt), guarded by the platform address lock.
// Sets meetUpdateUrl and writes updateurl.txt in one step.
void StorePlatformAddress(const std::string& address);
// Reads updateurl.txt, sets meetUpdateUrl to its text and returns it, in one step.
std::string ReloadPlatformAddress();
// The current meetUpdateUrl.
std::string CurrentPlatformAddress();

// The path of updateurl.txt in the installation root.
std::string UpdateUrlFile();

// The account whose meeting client was started last (clientuser.txt in the installation root),
// under the platform address lock. Store writes only the name ("" for root); Reload returns it
// when it is a plain account name, and "" otherwise or when none is kept.
void StoreClientUser(const std::string& account);
std::string ReloadClientUser();
// The path of clientuser.txt in the installation root.
std::string ClientUserFile();

namespace internal {

// The page address for a launch: tmpl is the role's page path, password the value to put in
// (the real one, or "******" for the log). Reports whether the platform value was found.
std::string PageAddress(const std::string& pagePath, const PWClient& p, const std::string& password,
                        bool* clientTypeFound);

}  // namespace internal

}  // namespace server
