// The scheduled task record reader: never crashes; a record it reads and can write again reads
// back as the same task.
#include <string>

#include "fuzz_support.hpp"
#include "schedule/scheduled_task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto task = orvane::ScheduledTask::from_record_text(text);
  if (!task.ok()) return 0;
  auto written = task->to_record_text();
  if (!written.ok()) return 0;
  auto reread = orvane::ScheduledTask::from_record_text(*written);
  FUZZ_CHECK(reread.ok());
  auto rewritten = reread->to_record_text();
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
  return 0;
}
