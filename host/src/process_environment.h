#pragma once

namespace kestrune::host {

// The process's environment, as `environ` holds it. A library reaches it through a call on macOS,
// where the variable is the program's alone.
char** ProcessEnvironment();

}  // namespace kestrune::host
