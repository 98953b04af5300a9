// Traceback entries for failing calls, so that a caller's traceback names the
// method of the module that raised.
#pragma once

namespace merovant {

// File name every entry reports.
inline constexpr const char* kSourceFile = "src/merovant/_vorizi";

// Adds one entry naming `func` (for example
// "merovant._vorizi.CyStreamStats.add_values") at `line` to the pending
// exception. Keeps the exception as it is if the entry cannot be made.
void add_traceback_entry(const char* func, int line) noexcept;

}  // namespace merovant
