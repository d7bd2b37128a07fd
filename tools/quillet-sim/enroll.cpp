/*
 * Registers each agent with a server over HTTP through a small pool of coroutines. EnrollFleet
 * builds one shared Enrolment and spawns Enrol, which waits for the server and then starts the
 * workers; these claim agents through a shared counter, and the last one to finish calls `done`.
 * The Enrolment lives as long as a coroutine holds it, but the vector of agents is only referenced
 * and must outlive the run.
 */
#include "enroll.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "api/quillet/enroll.h"
#include "http/client.h"
#include "util/json.h"

namespace orlane::sim {

namespace {

std::string EnrollmentBody(const Agent& agent) {
  const api::quillet::enrollment body{agent.Identity().machine_id, agent.Identity().hoster, agent.Identity().token,
                                      agent.Endpoint().address().to_string(), agent.Endpoint().port()};
  util::JsonWriter w;
  util::WriteJson(w, body);
  return w.Take();
}

// The counters are atomic because the workers are not tied to a strand and may run on different
// threads of the io_context.
struct Enrolment {
  const std::vector<std::unique_ptr<Agent>>& agents;
  std::string url;
  std::string key;
  std::function<void(std::size_t, std::size_t)> done;
  http::HttpClient client;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> enrolled{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<unsigned> workers{0};
};

asio::awaitable<void> Worker(std::shared_ptr<Enrolment> run) {
  // Each worker claims an index by incrementing, so no agent is enrolled twice. Workers that find
  // the list used up push the counter past its end, which does no harm.
  for (std::size_t i = run->next++; i < run->agents.size(); i = run->next++) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = run->url + "/api/server/enroll";
    request.headers = {{"Authorization", "Bearer " + run->key}, {"Content-Type", "application/json"}};
    request.body = EnrollmentBody(*run->agents[i]);
    util::Result<http::ClientResponse> response = co_await run->client.Send(std::move(request));
    if (response && response->status / 100 == 2) {
      ++run->enrolled;
      continue;
    }
    ++run->failed;
    if (response) {
      std::fprintf(stderr, "enrolment of agent %zu failed: status %d: %s\n", i, response->status,
                   response->body.c_str());
    } else {
      std::fprintf(stderr, "enrolment of agent %zu failed: %s\n", i, response.error().Message().c_str());
    }
  }
  // Every worker counts its results before this decrement, so the one that reaches zero reports
  // complete totals.
  if (--run->workers == 0) run->done(run->enrolled, run->failed);
}

// Resolves once the server answers any request, or after `limit`: a fleet may start before its
// server, so that the server's first refresh already finds every agent listening.
asio::awaitable<void> WaitForServer(Enrolment& run, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    http::ClientRequest probe;
    probe.method = "GET";
    probe.url = run.url + "/";
    // Any response will do, whatever its status, because this only asks whether the server is
    // reachable.
    if (co_await run.client.Send(std::move(probe))) co_return;
    // Giving up looks the same as success to the caller: the workers start anyway and report each
    // failure themselves.
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    pause.expires_after(std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> Enrol(std::shared_ptr<Enrolment> run, unsigned parallel) {
  co_await WaitForServer(*run, std::chrono::minutes(2));
  // Must be set before the first spawn; otherwise a worker that finishes early would not count
  // down from the full number.
  run->workers = parallel;
  const auto executor = co_await asio::this_coro::executor;
  for (unsigned w = 0; w < parallel; ++w) asio::co_spawn(executor, Worker(run), asio::detached);
}

}  // namespace

void EnrollFleet(asio::io_context& io, const std::vector<std::unique_ptr<Agent>>& agents, std::string url,
                 std::string key, unsigned parallel, std::function<void(std::size_t, std::size_t)> done) {
  // The server answers an enrolment only after its first refresh and automatic update of the
  // machine, which take as long as the agent's package transaction; a busy server takes longer.
  http::HttpClientOptions options;
  options.silence_timeout = std::chrono::minutes(10);
  auto run = std::shared_ptr<Enrolment>(new Enrolment{agents, std::move(url), std::move(key), std::move(done),
                                                      http::HttpClient(io.get_executor(), options)});
  asio::co_spawn(io, Enrol(std::move(run), parallel), asio::detached);
}

}  // namespace orlane::sim
