#pragma once
// Stand-ins for the telemetry library's two services on the loopback HTTP
// server: the data-collection service (events and file uploads) and the
// protection cloud (queries answered from a verdict script per SHA-256, sample
// uploads). Both record every request through their `server`.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "platform/testing/loopback_http.h"

namespace Platform::Testing {

class DataCollectionFake {
 public:
  DataCollectionFake() { AnswerEvent(200, R"({"status":0})"); }

  std::string EventsUrl() const { return server.Url("/v1/events"); }

  // The answer to every later event.
  void AnswerEvent(int status, const std::string& body, const std::string& contentType = "application/json") {
    server.Script("/v1/events", {status, body, contentType});
  }
  // An event answer with status 0 and, per file, one upload URL on this server
  // ("/files/<sha256>?sig=1", so the file id is the SHA-256), whose uploads are answered `uploadStatus`.
  std::string AcceptingAnswer(const std::vector<std::string>& sha256s, const std::string& eventId = "evt-0042",
                              int uploadStatus = 200) {
    std::string files;
    for (const std::string& sha : sha256s) {
      server.Script("/files/" + sha, {uploadStatus, "", ""});
      if (!files.empty()) files += ",";
      files += "\"" + sha + "\":{\"status\":0,\"message\":\"ok\",\"upload\":{\"parts\":[{\"url\":\"" +
               server.Url("/files/" + sha + "?sig=1") + "\"}]}}";
    }
    return R"({"status":0,"event_id":")" + eventId + R"(","files":{)" + files + "}}";
  }

  // From now on every event is accepted with an upload URL for each file it
  // names, for reports whose files the test cannot know in advance (archives).
  void AcceptEveryFile() {
    server.Handle("/v1/events", [this](const HttpRequest& request) {
      std::vector<std::string> shas;
      for (const auto& [sha, name] : NamedFiles(request.body)) shas.push_back(sha);
      return ScriptedAnswer{200, AcceptingAnswer(shas), "application/json"};
    });
  }

  // The uploaded files' bytes by the names their events gave them; a later event's file of a name wins.
  std::map<std::string, std::string> UploadedFiles() const {
    std::map<std::string, std::string> files;
    for (const HttpRequest& event : Events())
      for (auto& [name, bytes] : UploadedFiles(event)) files[name] = std::move(bytes);
    return files;
  }

  // The uploaded bytes of the files one event named, by name; for several reports
  // that name their files alike.
  std::map<std::string, std::string> UploadedFiles(const HttpRequest& event) const {
    const std::vector<HttpRequest> uploads = Uploads();
    std::map<std::string, std::string> files;
    for (auto& [sha, name] : NamedFiles(event.body))
      for (const HttpRequest& upload : uploads)
        if (upload.path.substr(sizeof "/files/" - 1) == sha) files[name] = upload.body;
    return files;
  }

  std::vector<HttpRequest> Events() const { return RequestsUnder("/v1/events"); }
  std::vector<HttpRequest> Uploads() const { return RequestsUnder("/files/"); }

  LoopbackHttpServer server;

 private:
  // The (SHA-256, name) pairs of an event's "files" object.
  static std::vector<std::pair<std::string, std::string>> NamedFiles(const std::string& eventJson) {
    std::vector<std::pair<std::string, std::string>> found;
    rapidjson::Document event;
    if (event.Parse(eventJson.data(), eventJson.size()).HasParseError() || !event.IsObject()) return found;
    const auto files = event.FindMember("files");
    if (files == event.MemberEnd() || !files->value.IsObject()) return found;
    for (const auto& file : files->value.GetObject()) {
      std::string name;
      if (file.value.IsObject())
        if (const auto it = file.value.FindMember("name"); it != file.value.MemberEnd() && it->value.IsString())
          name.assign(it->value.GetString(), it->value.GetStringLength());
      found.emplace_back(std::string(file.name.GetString(), file.name.GetStringLength()), std::move(name));
    }
    return found;
  }

  std::vector<HttpRequest> RequestsUnder(const std::string& prefix) const {
    std::vector<HttpRequest> found;
    for (const HttpRequest& request : server.Requests())
      if (request.path.rfind(prefix, 0) == 0) found.push_back(request);
    return found;
  }
};

class ProtectionCloudFake {
 public:
  ProtectionCloudFake() {
    server.Handle("/files/v1/query", [this](const HttpRequest& request) { return AnswerQuery(request); });
    server.Script("/files/v1/upload", {200, "{}", "application/json"});
  }

  std::string QueryUrl() const { return server.Url("/files/v1/query"); }
  std::string UploadUrl() const { return server.Url("/files/v1/upload"); }

  // The verdicts (JSON object texts) for the queries of `sha256`, in order; the last one repeats.
  void Script(const std::string& sha256, std::vector<std::string> verdicts) {
    std::lock_guard lock(m_mutex);
    m_verdicts[sha256] = {std::move(verdicts), 0};
  }
  void AnswerUploads(int status) { server.Script("/files/v1/upload", {status, "{}", "application/json"}); }

  std::vector<HttpRequest> Queries() const { return RequestsAt("/files/v1/query"); }
  std::vector<HttpRequest> Uploads() const { return RequestsAt("/files/v1/upload"); }

 private:
  struct VerdictScript {
    std::vector<std::string> verdicts;
    size_t next = 0;
  };

  // The queried SHA-256: the one member of the query's "sha256" object.
  static std::string QueriedSha(const std::string& body) {
    const std::string marker = R"("sha256":{")";
    const auto at = body.find(marker);
    if (at == std::string::npos) return {};
    const auto start = at + marker.size();
    return body.substr(start, body.find('"', start) - start);
  }

  ScriptedAnswer AnswerQuery(const HttpRequest& request) {
    const std::string sha = QueriedSha(request.body);
    std::lock_guard lock(m_mutex);
    auto it = m_verdicts.find(sha);
    if (it == m_verdicts.end() || it->second.verdicts.empty()) return {404, "{}", "application/json"};
    VerdictScript& script = it->second;
    const std::string& verdict = script.verdicts[std::min(script.next, script.verdicts.size() - 1)];
    ++script.next;
    return {200, R"({"sha256":{")" + sha + "\":" + verdict + "}}", "application/json"};
  }

  std::vector<HttpRequest> RequestsAt(const std::string& path) const {
    std::vector<HttpRequest> found;
    for (const HttpRequest& request : server.Requests())
      if (request.path == path) found.push_back(request);
    return found;
  }

  mutable std::mutex m_mutex;
  std::map<std::string, VerdictScript> m_verdicts;

 public:
  // Last: its thread answers from the script above until it stops.
  LoopbackHttpServer server;
};

}  // namespace Platform::Testing
