/*
 * Starts the fake back end as a python3 child whose standard input and output are pipes, learns
 * its ports and certificate file from the first line it prints, and keeps only the input pipe
 * open. Scripting, reset and request history all go through `control`, one libcurl request to the
 * `/__control/` routes on the plain HTTP port. Destruction closes that pipe and waits for the
 * child to exit.
 */
#pragma once
// tests/support/fake_backend.py run as a child process on 127.0.0.1, scripted
// and read through its control routes (C++ tests and benchmarks). The path of
// the script comes from DODIDOD_FAKE_BACKEND.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace dodidod::fake_backend {

class FakeBackend {
 public:
  FakeBackend() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads `to_child` as its standard input and writes `from_child` as its standard
    // output. Closing the other two ends in the child keeps it from holding its own input's write
    // end, which would keep it from ever seeing its input close.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string script = DODIDOD_FAKE_BACKEND;
    char* argv[] = {const_cast<char*>("python3"), script.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start the fake back end");
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    std::string line;
    // Reads one byte at a time so nothing past the first newline is consumed. An empty or partial
    // line makes the parse below throw.
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(from_child[0]);
    auto info = nlohmann::json::parse(line);
    http_port = info["http_port"];
    https_port = info["https_port"];
    refused_port = info["refused_port"];
    cert_file = info["cert_file"];
  }

  ~FakeBackend() {
    ::close(input_);  // the server stops when its input closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_port); }
  std::string tls_url() const { return "https://localhost:" + std::to_string(https_port); }
  std::string refused_url() const { return "http://127.0.0.1:" + std::to_string(refused_port); }

  // Queues scripted replies for a route (a path prefix).
  void script(const std::string& route, const nlohmann::json& replies) {
    control("POST", "script", nlohmann::json{{"route", route}, {"replies", replies}}.dump());
  }
  void reset() { control("POST", "reset", "{}"); }
  // Every request since the last reset: method, target, headers ([[name,
  // value]...]), body_base64, body_text (gunzipped), connection, tls.
  nlohmann::json requests() { return nlohmann::json::parse(control("GET", "requests", "")); }

  int http_port = 0;
  int https_port = 0;
  int refused_port = 0;
  std::string cert_file;

 private:
  // Returning `size * count` tells libcurl that every byte was taken. A smaller count would abort
  // the transfer.
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  std::string control(const char* method, const std::string& route, const std::string& body) {
    CURL* handle = curl_easy_init();
    std::string url = this->url() + "/__control/" + route;
    std::string reply;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    // Any method other than "POST" sends a plain GET with no body.
    if (std::string(method) == "POST") {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    CURLcode code = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    // Only transport failures throw. An HTTP error status still returns its body.
    if (code != CURLE_OK) throw std::runtime_error("fake back end control failed");
    return reply;
  }

  pid_t pid_ = 0;
  int input_ = -1;
};

}  // namespace dodidod::fake_backend
