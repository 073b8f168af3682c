// The entry function in this process: what it does around the modes, seen from inside.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <kestrune_aec.h>
#include <kestrune_platform/autorelease_scope.h>
#include <kestrune_platform/running_applications.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "in_process_world.h"
#include "stream.h"

namespace {

std::atomic<int> null_destroys{0};

}  // namespace

// Stands in for the library's destroy for the probe code linked into this test: counts the calls
// with a null handle and passes every call on to the library.
extern "C" void kestrune_aec_destroy(KestruneAecProcessor* handle) {
  if (handle == nullptr) null_destroys.fetch_add(1);
  using Destroy = void (*)(KestruneAecProcessor*);
  static const auto library = reinterpret_cast<Destroy>(dlsym(RTLD_NEXT, "kestrune_aec_destroy"));
  if (library != nullptr) library(handle);
}

namespace kestrune::probe {
namespace {

using Json = nlohmann::json;
using test::TheWorld;

int RunWith(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrune-aec-probe");
  return RunProbe(static_cast<int>(args.size()), args.data());
}

TEST(Entry, AnOptionFailureDestroysTheNullProcessor) {
  TheWorld();
  for (const auto& args : std::vector<std::vector<const char*>>{
           {}, {"--observe-pid"}, {"--source-pid", "1"}, {"--unknown"}}) {
    const int before = null_destroys.load();
    EXPECT_EQ(RunWith(args), 1);
    EXPECT_EQ(null_destroys.load(), before + 1);
  }
}

TEST(Entry, TheQueriesAutoreleaseInsideTheRunsScope) {
  Json world = {{"devices", {{{"uid", "a"}, {"output", Json::object()}}}},
                {"applications",
                 {{{"pid", 4242}, {"name", "Player"}, {"policy", "regular"}},
                  {{"pid", 4343}, {"name", "Editor"}, {"policy", "regular"}}}}};
  TheWorld().Apply(world);
  const uint64_t before = platform::AutoreleaseScope::UnscopedObjects();
  EXPECT_EQ(RunWith({"--applications"}), 0);
  EXPECT_EQ(RunWith({"--capabilities"}), 0);
  EXPECT_EQ(platform::AutoreleaseScope::UnscopedObjects(), before);
  // The count does move for a look-up made outside any scope.
  (void)platform::Workspace::RunningApplications();
  EXPECT_EQ(platform::AutoreleaseScope::UnscopedObjects(), before + 3);
}

}  // namespace
}  // namespace kestrune::probe
