// A stream's teardown in this process, beside the IO thread that runs its IOProc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "in_process_world.h"
#include "stream.h"

namespace kestrune::probe {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::TheWorld;

TEST(StreamTeardownThreads, AnIOProcThatCannotBeStoppedOrRemovedKeepsItsState) {
  // Blocks as large as the IOProc's state are mapped on their own, so one freed under a running
  // IOProc is unmapped and its next cycle faults.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  TheWorld().Apply({{"devices",
                     {{{"uid", "mic"},
                       {"input", {{"channels", 1}}},
                       {"signal", {{"type", "sine"}, {"frequency", 440}, {"amplitude", 0.5}}}}}},
                    {"faults", {{"ioProcStop", "nope"}, {"ioProcDestroy", "nope"}}}});
  const int output_flags = fcntl(STDOUT_FILENO, F_GETFL);
  Options options;
  options.mode = Mode::kRawMicrophone;
  auto stream = std::make_unique<Stream>(options);
  stream->Setup();
  fcntl(STDOUT_FILENO, F_SETFL, output_flags);  // the stream made it non-blocking
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(stream->Teardown());
  stream.reset();
  // The IOProc is still called every 10 ms; nothing it writes to may have gone.
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace kestrune::probe
