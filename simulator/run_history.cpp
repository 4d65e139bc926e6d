/*
 * Thins the chart's records in place: reaching the limit doubles the stride and erases the steps
 * that are not multiples of it.
 */
#include "simulator/run_history.h"

#include <utility>

namespace voxelwater::simulator {

void RunHistory::Add(const StepRecord& _record) {
  if (_record.step % stride != 0) return;
  records.push_back(_record);
  if (records.size() < limit) return;
  // With a limit of 4, steps 0 to 3 shrink to 0 and 2.
  stride *= 2;
  std::erase_if(records, [this](const StepRecord& _kept) { return _kept.step % stride != 0; });
}

void RunHistory::Resume(std::vector<StepRecord> _records, int64_t _stride) {
  records = std::move(_records);
  stride = _stride;
}

void RunHistory::AddFinal(const StepRecord& _record) {
  if (!records.empty() && records.back().step == _record.step) records.pop_back();
  records.push_back(_record);
}

}  // namespace voxelwater::simulator
