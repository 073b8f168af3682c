// Which record streams the bridge reads for, and as whom.
#include "bridge/recording_clients.h"

#include <gtest/gtest.h>

namespace {

using kestrune::platform::live::Client;
using kestrune::platform::live::Snapshot;
using kestrune::plugin_host_tool::kFirstRecorderClientId;
using kestrune::plugin_host_tool::RecordingClients;

TEST(RecordingClients, OneReaderPerRecordingStreamOnTheSourceIdentifiedAsItsClient) {
  Snapshot s;
  Client meeting;
  meeting.index = 1;
  meeting.process_id = 500;
  meeting.application_id = "com.example.meeting";
  Client bare;  // no process id, no application id
  bare.index = 2;
  s.clients = {meeting, bare};
  s.record_streams = {
      {10, 1, 7, false},           // the meeting application on the published source
      {11, 2, 7, false},           // a client that names nothing
      {12, UINT32_MAX, 7, false},  // a module's stream
      {13, 1, 7, true},            // corked: not recording now
      {14, 1, 3, false},           // another source
  };
  const auto clients = RecordingClients(s, 7);
  ASSERT_EQ(clients.size(), 3u);
  struct Expected {
    UInt32 id;
    pid_t pid;
    std::optional<std::string> bundle;
  } expected[] = {
      {kFirstRecorderClientId + 10, 500, "com.example.meeting"},
      {kFirstRecorderClientId + 11, 0, std::nullopt},
      {kFirstRecorderClientId + 12, 0, std::nullopt},
  };
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i].client_id, expected[i].id);
    EXPECT_EQ(clients[i].pid, expected[i].pid);
    EXPECT_EQ(clients[i].bundle_id, expected[i].bundle);
    EXPECT_TRUE(clients[i].reads && clients[i].running);
    EXPECT_FALSE(clients[i].plays.has_value());
  }
  EXPECT_TRUE(RecordingClients(s, UINT32_MAX).empty());  // the source is not there
}

}  // namespace
