// The one exception of the helper: any condition that ends a run, named by its stage word.
#pragma once

struct Failure {
  const char* stage;  // a static string, e.g. "engine-start"
};
