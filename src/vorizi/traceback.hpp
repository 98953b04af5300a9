// Traceback entries for failing calls, so that a caller's traceback names the
// method of the module that raised.
#pragma once

namespace merovant {

// File name every entry reports.
inline constexpr const char* kSourceFile = "src/merovant/_vorizi";

// The line each entry reports. The file is no file one could open, so the
// numbers point at nothing; what they pin is that every failure point keeps
// one line of its own from build to build, for the logs and tests that match
// tracebacks. Change none of them.
namespace tb_line {
inline constexpr int kInit = 1;  // "init merovant._vorizi"
inline constexpr int kReduce = 2;
inline constexpr int kSetstate = 4;
inline constexpr int kAddValues = 10;
inline constexpr int kStreamMerge = 40;
inline constexpr int kResult = 52;
inline constexpr int kCinitArgument = 70;  // binding or converting n_groups
inline constexpr int kCinitRange = 72;     // n_groups < 1
inline constexpr int kCinitTable = 75;     // no memory for the table
inline constexpr int kCinitObject = 77;    // no memory for the object
inline constexpr int kGroupedMerge = 95;
inline constexpr int kAdd = 120;
inline constexpr int kToDict = 200;
inline constexpr int kResultArrays = 230;
}  // namespace tb_line

// Adds one entry naming `func` (for example
// "merovant._vorizi.CyStreamStats.add_values") at `line` to the pending
// exception. Keeps the exception as it is if the entry cannot be made.
void add_traceback_entry(const char* func, int line) noexcept;

}  // namespace merovant
