// Rollouts against the real program and simulated agents: a canary whose update the agent
// refuses stops the rollout before any other server is touched; pause, resume and cancel by API;
// a rollout whose instance is killed in the middle is taken up by the next start and ends.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/api_server_test.h"
#include "support/simulated_fleet.h"

namespace orlane {
namespace {

using namespace std::chrono_literals;

// The tests act through the management API and check the outcome both in its answers and directly
// in the database, where State and Progress read the rollout's rows.
class RolloutE2E : public test::ApiServerTest {
 protected:
  // The content type is checked first without stopping the test; a body that is not JSON, or not
  // an object, then throws and fails it.
  boost::json::object Json(const test::SimpleResponse& answer) {
    EXPECT_EQ(answer.content_type, test::kJsonContent) << answer.body;
    return boost::json::parse(answer.body).as_object();
  }
  // Tags the servers role=web and makes a group of them: its id.
  std::string WebGroup(const std::vector<std::string>& machine_ids) {
    std::string ids;
    // Builds the inside of a JSON array: for m-1 and m-2 it gives "m-1","m-2", with the comma put
    // before each id but the first.
    for (const std::string& id : machine_ids) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    EXPECT_EQ(Call("PUT", "/api/management/tags", Bearer(),
                   R"({"machineIds":[)" + ids + R"(],"set":[{"key":"role","value":"web"}]})")
                  .status,
              204);
    // The group is a rule on the tag, not a list of ids, so its members are the servers tagged
    // just above.
    auto group =
        Call("POST", "/api/management/groups", Bearer(), R"({"name":"Web","allOf":[{"key":"role","value":"web"}]})");
    EXPECT_EQ(group.status, 201) << group.body;
    // Returned as text because callers paste it into JSON bodies, addresses and SQL.
    return std::to_string(Json(group).at("id").as_int64());
  }
  std::string State(const std::string& id) { return Scalar("select state from rollouts where id = " + id); }
  // The rollout's servers as "host:state", by wave and host name.
  std::string Progress(const std::string& id) {
    // Ordering inside string_agg makes the result one fixed string, which tests can compare whole.
    return Scalar(
        "select string_agg(hostname || ':' || state, ' ' order by wave, position) from rollout_servers "
        "where rollout_id = " +
        id);
  }
};

TEST_F(RolloutE2E, AFailingCanaryStopsTheRolloutBeforeAnyOtherServerUpdates) {
  // The canary's agent refuses every package transaction; the others would update.
  testing::SimulatedFleet failing(FleetOptions(1, {"--fault", "refuse-transactions=all", "--seed", "7"}));
  // Port 0 leaves the choice of port to the system, and the address differs from the one the tests
  // use by default for a fleet, so both fleets can run side by side.
  testing::SimulatedFleet healthy({"--agents", "2", "--port", "0", "--address", "127.62.0.1", "--step-delay", "1"});
  InsertAgent(failing.Agent(0));
  InsertAgent(healthy.Agent(0));
  InsertAgent(healthy.Agent(1));
  // First by host name, so that it is the canary; an offline server (last) is skipped, not failed.
  db_.Exec("update servers set hostname = 'a-canary' where machine_id = '" + failing.Agent(0).machine_id + "'");
  // It has a row but no simulated agent behind it, and its host name sorts after the others, which
  // puts it in the last wave.
  InsertServer("m-offline", "zz-offline");
  const std::string group =
      WebGroup({failing.Agent(0).machine_id, healthy.Agent(0).machine_id, healthy.Agent(1).machine_id, "m-offline"});

  // Plans that are refused, and a group that does not exist.
  for (const char* body :
       {R"({"groupId":1,"waveSize":1})", R"({"groupId":1,"firstWaveCount":1,"firstWavePercent":5,"waveSize":1})",
        R"({"groupId":1,"firstWavePercent":101,"waveSize":1})", R"({"groupId":1,"firstWaveCount":1,"waveSize":0})",
        R"({"groupId":1,"firstWaveCount":1,"waveSize":1,"maxFailures":-1})",
        R"({"groupId":1,"firstWaveCount":1,"waveSize":1,"maxFailures":10001})",
        R"({"groupId":1,"firstWaveCount":1,"waveSize":1,"maxFailures":3000000000})", "{"}) {
    // The bodies have, in turn, no first wave, both a count and a percentage, more than 100
    // percent, an empty wave, a negative failure limit, one over 10000, one too large for 32 bits,
    // and broken JSON. Each has to give 400, not a server error.
    auto refused = Call("POST", "/api/management/rollouts", Bearer(), body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(test::Contains(refused.body, "Invalid rollout: ")) << refused.body;
  }
  // The plan itself is valid here, so the answer is about the missing group: 404 instead of 400.
  EXPECT_EQ(
      Call("POST", "/api/management/rollouts", Bearer(), R"({"groupId":999,"firstWaveCount":1,"waveSize":1})").status,
      404);

  auto created =
      Call("POST", "/api/management/rollouts", Bearer(),
           R"({"groupId":)" + group + R"(,"firstWaveCount":1,"waveSize":2,"waveWaitSeconds":0,"maxFailures":0})");
  // Fatal, because everything below needs the id from this answer.
  ASSERT_EQ(created.status, 201) << created.body;
  auto rollout = Json(created);
  const std::string id = std::to_string(rollout.at("id").as_int64());
  EXPECT_EQ(rollout.at("waves").as_int64(), 3);  // 1 canary, then 2 and 1
  // The offline server is counted too: it is part of the plan and is dealt with when its wave
  // comes.
  EXPECT_EQ(rollout.at("servers").as_array().size(), 4U);
  // One rollout of a group at a time.
  EXPECT_EQ(Call("POST", "/api/management/rollouts", Bearer(),
                 R"({"groupId":)" + group + R"(,"firstWaveCount":1,"waveSize":2})")
                .status,
            409);

  // With maxFailures 0 the canary's single failure is already over the limit, so the rollout stops
  // after wave 1.
  ASSERT_TRUE(Eventually([&] { return State(id) == "stopped"; })) << State(id) << " " << Progress(id);
  std::string first = healthy.Agent(0).hostname;
  std::string second_host = healthy.Agent(1).hostname;
  // Progress sorts by host name within a wave, while the fleet's numbering need not follow the
  // names, so the two are put in order first.
  if (second_host < first) std::swap(first, second_host);
  // The offline server is still waiting, not skipped, because its wave was not reached.
  EXPECT_EQ(Progress(id), "a-canary:failed " + first + ":waiting " + second_host + ":waiting zz-offline:waiting");
  auto stopped = Json(Call("GET", "/api/management/rollouts/" + id, Bearer()));
  EXPECT_EQ(stopped.at("reason").as_string(), "wave 1: 1 servers failed");
  EXPECT_EQ(stopped.at("counts").at("failed").as_int64(), 1);
  EXPECT_EQ(stopped.at("counts").at("waiting").as_int64(), 3);
  // The canary is the first element, as servers come in wave order, and its row has to tell why it
  // failed.
  EXPECT_FALSE(stopped.at("servers").as_array()[0].at("error").as_string().empty());
  // Stronger than the waiting state: an update that had begun on either healthy server would have
  // left log entries.
  EXPECT_EQ(Scalar("select count(*) from log_entries where server_id in ('" + healthy.Agent(0).machine_id + "', '" +
                   healthy.Agent(1).machine_id + "')"),
            "0")
      << "no other server started its update";
  // The failed canary has to be released as well: no server may be left with a status other than
  // 0.
  EXPECT_EQ(Scalar("select count(*) from servers where status <> 0"), "0");

  // A stopped rollout can be neither paused nor resumed; a new one of the group may start, and
  // with failures allowed it goes past the canary, skipping the offline server.
  EXPECT_EQ(Call("PUT", "/api/management/rollouts/" + id + "/resume", Bearer()).body,
            "{\"message\":\"Rollout is stopped\"}\n");
  // 25 percent of four servers is one, so the canary is again alone in the first wave. One failure
  // is within the limit of 1, and the second wave of three takes all the others.
  auto again = Call("POST", "/api/management/rollouts", Bearer(),
                    R"({"groupId":)" + group + R"(,"firstWavePercent":25,"waveSize":3,"maxFailures":1})");
  ASSERT_EQ(again.status, 201) << again.body;
  const std::string second = std::to_string(Json(again).at("id").as_int64());
  ASSERT_TRUE(Eventually([&] { return State(second) == "done"; })) << State(second) << " " << Progress(second);
  EXPECT_EQ(Progress(second), "a-canary:failed " + first + ":done " + second_host + ":done zz-offline:skipped");
  // The filter on status 201 leaves out the refused plans, the unknown group and the 409, so two
  // entries remain. The second body names no wait, and its summary shows the default of 0 s.
  EXPECT_EQ(Scalar("select string_agg(action || ' ' || summary, '; ' order by id) from audit_log where action like "
                   "'rollout.%' and status = 201"),
            "rollout.create group " + group + ", first wave 1, waves of 2, wait 0 s, at most 0 failures; " +
                "rollout.create group " + group + ", first wave 25%, waves of 3, wait 0 s, at most 1 failures");
}

TEST_F(RolloutE2E, PausedWaitingAndCancelledRolloutsStartNoServer) {
  // No fault is set on these agents, so a server that stays in waiting does so because of the
  // rollout's state.
  testing::SimulatedFleet fleet(FleetOptions(3));
  for (const auto& agent : fleet.Agents()) InsertAgent(agent);
  const std::string group = WebGroup({fleet.Agent(0).machine_id, fleet.Agent(1).machine_id, fleet.Agent(2).machine_id});
  // An hour between waves: after the canary the rollout waits.
  auto created = Call("POST", "/api/management/rollouts", Bearer(),
                      R"({"groupId":)" + group + R"(,"firstWaveCount":1,"waveSize":1,"waveWaitSeconds":3600})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = std::to_string(Json(created).at("id").as_int64());
  // Waits for both conditions, so that the commands below start from a known point: one server
  // done, two waiting, and an hour until the next wave.
  ASSERT_TRUE(Eventually([&] {
    return State(id) == "waiting" &&
           Scalar("select count(*) from rollout_servers where rollout_id = " + id + " and state = 'done'") == "1";
  })) << Progress(id);
  auto waiting = Json(Call("GET", "/api/management/rollouts/" + id, Bearer()));
  EXPECT_TRUE(waiting.at("nextWaveAt").is_string());
  EXPECT_EQ(waiting.at("counts").at("done").as_int64(), 1);

  // The rows depend on their order, as each starts from the state the one before it left. A second
  // pause is refused and changes nothing, resume goes back to waiting because the hour is not
  // over, and after cancel neither resume nor cancel is accepted.
  struct Step {
    const char* command;
    int status;
    const char* state;
  } steps[] = {{"pause", 200, "paused"},     {"pause", 409, "paused"},     {"resume", 200, "waiting"},
               {"cancel", 200, "cancelled"}, {"resume", 409, "cancelled"}, {"cancel", 409, "cancelled"}};
  for (const Step& step : steps) {
    auto answer = Call("PUT", "/api/management/rollouts/" + id + "/" + step.command, Bearer());
    EXPECT_EQ(answer.status, step.status) << step.command << " " << answer.body;
    // Read once, without polling: the new state has to be in the database by the time the command
    // is answered.
    EXPECT_EQ(State(id), step.state) << step.command;
  }
  EXPECT_EQ(Call("PUT", "/api/management/rollouts/987/pause", Bearer()).status, 404);
  // An id that is not a number is answered like an unknown one, with 404 and not 400.
  EXPECT_EQ(Call("GET", "/api/management/rollouts/x", Bearer()).status, 404);
  // Given up by its instance, and nothing more ran.
  ASSERT_TRUE(Eventually([&] { return Scalar("select owner is null from rollouts where id = " + id) == "t"; }));
  // Counted after the owner is gone, when no instance works on the rollout any more. With three
  // servers and one done by the canary wave, two have to be left.
  EXPECT_EQ(Scalar("select count(*) from rollout_servers where rollout_id = " + id + " and state = 'waiting'"), "2");
  auto list = Call("GET", "/api/management/rollouts", Bearer());
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(boost::json::parse(list.body).as_array()[0].at("state").as_string(), "cancelled");
}

TEST_F(RolloutE2E, AGroupsMaintenanceWindowIsSetReadAndRemoved) {
  InsertServer("m-1", "one");
  const std::string window = "/api/management/groups/" + WebGroup({"m-1"}) + "/window";
  // The group exists but has no window, and the message says so; further down an unknown group is
  // refused with 404 too.
  EXPECT_EQ(Call("GET", window, Bearer()).body, "{\"message\":\"No maintenance window\"}\n");
  for (const char* body : {R"({"timeZone":"Mars/Olympus","days":["mon"],"startMinute":0,"endMinute":60})",
                           R"({"timeZone":"../../etc/passwd","days":["mon"],"startMinute":0,"endMinute":60})",
                           R"({"timeZone":"UTC","days":["funday"],"startMinute":0,"endMinute":60})",
                           R"({"timeZone":"UTC","days":[],"startMinute":0,"endMinute":60})",
                           R"({"timeZone":"UTC","days":["mon"],"startMinute":1440,"endMinute":60})", "["}) {
    // The bodies have an unknown zone, a zone name that is a file path, an unknown day, no day at
    // all, a start of 1440 when the last minute of a day is 1439, and broken JSON.
    auto refused = Call("PUT", window, Bearer(), body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(test::Contains(refused.body, "Invalid window: ")) << refused.body;
  }
  // Minutes count from midnight: 1320 / 60 is 22:00 and 240 / 60 is 04:00. An end before the start
  // is accepted and means a window that runs past midnight. The days are sent out of order on
  // purpose.
  auto set = Call("PUT", window, Bearer(),
                  R"({"timeZone":"Europe/Berlin","days":["sat","mon"],"startMinute":1320,"endMinute":240})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The answer lists the days in week order, whatever order they were sent in.
  EXPECT_EQ(set.body, R"({"timeZone":"Europe/Berlin","days":["mon","sat"],"startMinute":1320,"endMinute":240})"
                      "\n");
  EXPECT_EQ(Call("GET", window, Bearer()).body, set.body);
  // The body is one the server wrote itself, so the group id is the one thing wrong with it.
  EXPECT_EQ(Call("PUT", "/api/management/groups/999/window", Bearer(), set.body).status, 404);
  EXPECT_EQ(Call("DELETE", window, Bearer()).status, 204);
  // Removing a window that is gone is reported with 404, not passed over as a success.
  EXPECT_EQ(Call("DELETE", window, Bearer()).status, 404);
  // The filter on status drops the refused bodies and the second delete, which leaves one set and
  // one removal. The set entry keeps the days as they were sent, "sat, mon", unlike the answer.
  EXPECT_EQ(Scalar("select string_agg(summary, '; ' order by id) from audit_log where action like 'group.window.%' "
                   "and status < 300"),
            "group " + Scalar("select id from server_groups") + ": sat, mon 22:00-04:00 Europe/Berlin; group " +
                Scalar("select id from server_groups"));
}

TEST_F(RolloutE2E, APartOfARolloutsServersComesWithTheCountsOfAllOfThem) {
  // An ended rollout of seven servers in three waves, which no instance takes up.
  const std::string id = Scalar(
      "insert into rollouts (group_name, first_wave_size, wave_size, wave_wait_seconds, max_failures, waves, state) "
      "values ('Web', 1, 3, 0, 5, 3, 'done') returning id");
  // Integer division makes the waves: host-0 is in wave 0, i = 1 to 3 give 1 + 0 = 1, and i = 4 to
  // 6 give 1 + 1 = 2. PostgreSQL arrays start at 1, hence i + 1; so host-1, host-4 and host-6 are
  // failed and host-3 is skipped.
  db_.Exec("insert into rollout_servers (rollout_id, server_id, hostname, position, wave, state) select " + id +
           ", 'm-' || i, 'host-' || i, i, case when i = 0 then 0 else 1 + (i - 1) / 3 end, "
           "(array['done', 'failed', 'done', 'skipped', 'failed', 'done', 'failed'])[i + 1] "
           "from generate_series(0, 6) i");
  const std::string path = "/api/management/rollouts/" + id;
  const auto whole = Call("GET", path, Bearer());
  ASSERT_EQ(whole.status, 200);
  const auto all = Json(whole);
  ASSERT_EQ(all.at("servers").as_array().size(), 7U);
  // A part that holds them all is the whole answer, byte for byte.
  EXPECT_EQ(Call("GET", path + "?servers=0,500", Bearer()).body, whole.body);

  // The host names of the part, and the counts of every answer.
  struct Case {
    // The two numbers of servers= are how many to leave out and how many to give at most: 2,3
    // leaves out host-0 and host-1 and gives the next three. A start past the end gives an empty
    // list, not an error.
    const char* query;
    // The state is applied before the part is cut: the failed ones are host-1, host-4 and host-6,
    // so 1,1 leaves out host-1 and gives host-4, in whichever order the parameters come.
    const char* hosts;
  } cases[] = {
      {"servers=2,3", "host-2 host-3 host-4"},
      {"servers=0,0", ""},
      {"servers=6,10", "host-6"},
      {"servers=100,10", ""},
      {"state=failed", "host-1 host-4 host-6"},
      {"servers=1,1&state=failed", "host-4"},
      {"state=running", ""},
      {"state=skipped&servers=0,5", "host-3"},
  };
  for (const Case& c : cases) {
    auto answer = Call("GET", path + "?" + c.query, Bearer());
    ASSERT_EQ(answer.status, 200) << c.query << " " << answer.body;
    auto part = Json(answer);
    std::string hosts;
    for (const auto& server : part.at("servers").as_array()) {
      hosts += (hosts.empty() ? "" : " ") + std::string(server.at("hostname").as_string());
    }
    EXPECT_EQ(hosts, c.hosts) << c.query;
    // The counts cover the whole rollout even when the part is empty, so a reader of one part can
    // still show the totals.
    EXPECT_EQ(part.at("counts"), all.at("counts")) << c.query;
    EXPECT_EQ(part.at("state"), all.at("state")) << c.query;
  }
  // 501 is one over the largest part, as 0,500 was accepted above. %2B is an encoded plus sign, so
  // "+2" is refused although it could be read as a number. A valid state does not excuse a
  // malformed servers.
  for (const char* query : {"servers", "servers=", "servers=1", "servers=-1,2", "servers=0,501", "servers=a,b",
                            "servers=0,2,3", "servers=0,%2B2", "state=", "state=broken", "state=done&servers=0"}) {
    auto refused = Call("GET", path + "?" + query, Bearer());
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_TRUE(test::Contains(refused.body, "Invalid server page: ")) << query << " " << refused.body;
  }
  // The part is valid here, so the unknown rollout decides the answer.
  EXPECT_EQ(Call("GET", "/api/management/rollouts/987?servers=0,10", Bearer()).status, 404);
}

TEST_F(RolloutE2E, ARolloutOfAKilledInstanceIsTakenUpByTheNextStartAndEnds) {
  // Slow transaction output: an update takes a while, so that the kill comes in the middle.
  testing::SimulatedFleet fleet(FleetOptions(4, {"--step-delay", "10"}));
  std::vector<std::string> ids;
  for (const auto& agent : fleet.Agents()) {
    InsertAgent(agent);
    ids.push_back(agent.machine_id);
  }
  const std::string group = WebGroup(ids);
  // Four servers in waves of one with a second between them leave enough work for the kill to fall
  // inside the rollout.
  auto created = Call("POST", "/api/management/rollouts", Bearer(),
                      R"({"groupId":)" + group + R"(,"firstWaveCount":1,"waveSize":1,"waveWaitSeconds":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = std::to_string(Json(created).at("id").as_int64());
  // A lambda, so that owner_before can be const and still be filled by the polling below.
  const std::string owner_before = [&] {
    std::string owner;
    // EXPECT and not ASSERT, because gtest's fatal checks return without a value and this lambda
    // returns a string.
    EXPECT_TRUE(Eventually(
        [&] {
          // Read afresh in each round, so the value returned comes from the round in which the
          // other conditions held too.
          owner = Scalar("select owner from rollouts where id = " + id);
          // Exactly one done and one running means the second server's update is under way and two
          // servers have not begun.
          return !owner.empty() &&
                 Scalar("select count(*) from rollout_servers where rollout_id = " + id + " and state = 'done'") ==
                     "1" &&
                 Scalar("select count(*) from rollout_servers where rollout_id = " + id + " and state = 'running'") ==
                     "1";
        },
        60s))
        << Progress(id);
    return owner;
  }();
  // The process gets no chance to give the rollout up, so the next start finds it still in the
  // hands of an instance that is gone.
  server_->Kill();
  EXPECT_NE(State(id), "done") << "killed in the middle: " << Progress(id);

  // The new process is started before the old object is destroyed; that is harmless to the test
  // because the old process has already been killed.
  server_ = std::make_unique<test::ServerProcess>(test::ServerEnvironment(db_, idp_, relay_));
  // The id in the log line ties the takeover to this rollout.
  EXPECT_TRUE(server_->WaitForLog("msg=\"Took up rollout\" rollout=" + id));
  // Longer than the first wait, as the interrupted update and the remaining waves all have to end.
  ASSERT_TRUE(Eventually([&] { return State(id) == "done"; }, 90s)) << State(id) << " " << Progress(id);
  // An ended rollout may have no owner, and coalesce turns that null into an empty string, which
  // differs from the old owner as well.
  EXPECT_NE(Scalar("select coalesce(owner, '') from rollouts where id = " + id), owner_before);
  // All four, including the server whose update was running at the kill: it may be neither lost
  // nor counted as failed.
  EXPECT_EQ(Scalar("select count(*) from rollout_servers where rollout_id = " + id + " and state = 'done'"), "4");
  EXPECT_EQ(Scalar("select count(*) from servers where status <> 0"), "0");
  // Every server's update ran to its end: the package list says there is nothing to update.
  EXPECT_EQ(Scalar("select count(*) from package_stats where update_count <> 0"), "0");
}

}  // namespace
}  // namespace orlane
