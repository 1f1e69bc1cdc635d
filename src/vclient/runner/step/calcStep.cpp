/*
 * Tallies a run's items and bytes and reports progress against an expected count. That count is
 * the `params.total` found in the configuration at the start. The end of the run overwrites it
 * with the actual count, so the next run that reads the same configuration measures itself against
 * this one. In between, each item updates the step's own counters first, then copies them to the
 * run context, and the messages and log lines are built from the same counters.
 */
#include "vclient/runner/step/calcStep.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/lib/utils.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/runner/runContext.hpp"
#include "vclient/runner/textLiteral.hpp"
#include "vclient/strings.hpp"

namespace vclient::step {

namespace {

logging::Logger& calc_log() { return logging::getLogger("Calc"); }

void send_to_channel(const GuiProgress& m) {
  send_info(m.operation, m.label, m.end, m.percentage, m.total, m.total_size, m.bytes_human);
}

[[noreturn]] void not_a_total(const Value& value) {
  throw TypeError("Calc: params.total: not a number: " + value.dump());
}

}  // namespace

// Tries whole number, real and text in turn, and everything else ends in `not_a_total`, which
// never returns.
std::int64_t stored_total(const Value& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The cast to a 64-bit integer is undefined for values out of range, so infinities, NaN and
    // magnitudes from 9.2e18 up (the type ends near 9.223e18) are refused first.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) not_a_total(value);
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) not_a_total(value);
  const std::string& text = value.get_ref<const std::string&>();
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading blanks itself, and the loop below skips trailing ones, so " 42\n" gives
  // 42. For "12.5" it stops at the point, which is no end of text, so the value is refused.
  const long long parsed = std::strtoll(begin, &end, 10);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  const bool digits = end != begin && text.find_first_of("0123456789") != std::string::npos;
  // errno was cleared above because strtoll reports overflow through it and does not reset it on
  // success.
  if (errno != 0 || !digits || *end != '\0') not_a_total(value);
  return parsed;
}

// 250 of 1000 gives 25, 1 of 3 gives 33, and 1500 of 1000 gives 150 when the run outgrows the last
// count. The zero check keeps a first run without a stored total from dividing by zero.
std::int64_t progress_percentage(std::int64_t count, std::int64_t expected) {
  if (expected == 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(count) / static_cast<double>(expected) *
                                   100.0);
}

CalcStep::CalcStep(std::string operation, GuiSink gui)
    : operation_(std::move(operation)), gui_(gui ? std::move(gui) : GuiSink(send_to_channel)) {}

void CalcStep::send(GuiProgress message) const { gui_(message); }

void CalcStep::on_start(RunContext& context) {
  total_ = 0;
  total_size_ = 0;
  max_ = stored_total(context.config().get("params.total", 0));
  stat_collector_ = context.stat_collector_or_null();
  context.set_total(0);
  context.set_total_size(0);
}

int CalcStep::on_file(VelmFileInfo& vfile_info, RunContext& context) {
  const std::int64_t size = vfile_info.get_size();
  total_ += 1;
  total_size_ += size;
  // A file of exactly 1 GiB does not warn. The size is shown in whole units of 1024 * 1024 bytes,
  // so 1610612736 bytes reads 1536Mo.
  if (size > kBigFileSize) {
    calc_log().warning("big file : " + text_literal(vfile_info.get_path()) + ":" +
                       std::to_string(size / 1024 / 1024) + "Mo");
  }
  context.set_total(total_);
  context.set_total_size(total_size_);
  if (stat_collector_) {
    stat_collector_->incremente("SourceFiles", 1);
    stat_collector_->incremente("SourceFileSize", size);
  }
  if (total_ % 100 == 0 && context.has_progress()) {
    const std::int64_t percentage = progress_percentage(total_, max_);
    send({operation_, vfile_info.get_path(), false, percentage, total_, total_size_,
          octet(total_size_)});
    // Nesting this is enough because every multiple of 1000 is also a multiple of 100.
    if (total_ % 1000 == 0) send_progress_log(percentage, context);
  }
  return CONTINUE;
}

// A queue the context does not hold counts as length 0, so the line can also be written for a run
// without upload queues. The four lengths are printed by position, so the order of `kQueueKeys`
// must match the labels in the format.
void CalcStep::send_progress_log(std::int64_t percentage, RunContext& context) {
  long long lengths[kQueueKeys.size()] = {};
  for (std::size_t i = 0; i < kQueueKeys.size(); ++i) {
    const auto queue = context.queue_or_null(kQueueKeys[i]);
    lengths[i] = queue ? static_cast<long long>(queue->size()) : 0;
  }
  calc_log().warning(
      strprintf("progress %lld/%lld %.2f %% [Meta:%lld,Full:%lld,Seg:%lld,MFull:%lld]",
                static_cast<long long>(total_), static_cast<long long>(max_),
                static_cast<double>(percentage), lengths[0], lengths[1], lengths[2], lengths[3]));
}

void CalcStep::on_end(RunContext& context) {
  if (context.has_progress()) {
    // The final message carries a fixed 100, whatever the expected count was.
    send({operation_, "", true, 100, total_, total_size_, octet(total_size_)});
  }
  ConfigManager& config = context.config();
  config.set("params.total", total_);
  config.set("params.total_size", total_size_);
  config.save();
}

}  // namespace vclient::step
