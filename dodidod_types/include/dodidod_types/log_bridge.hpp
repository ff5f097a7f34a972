#pragma once
// Forwards native log records to Python's `logging`. Per target it caches the
// logger and the most verbose level enabled when the target's first record
// arrived; records more verbose than that are dropped without the interpreter
// lock. The cache is never cleared.

#include <expected>
#include <string>

namespace dodidod::dodidod_types {

// Installs the bridge as the process's log sink and raises the maximum native
// level to debug. The interpreter lock is held. A bridge already installed (a
// retried import) is kept. The error text is the failed `import logging`.
std::expected<void, std::string> install_python_log_bridge();

}  // namespace dodidod::dodidod_types
