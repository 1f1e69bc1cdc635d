/*
 * Answers the statistics route by opening the job's catalogue, reading its rows, completing them
 * in place and sending them as one JSON array. The number and date converters here take a value
 * either as a JSON number or as decimal text and throw ValueError for anything else. Null never
 * reaches the parser: it counts as zero in the ratio and becomes an empty text for display.
 */
#include "server/statsRoutes.hpp"

#include <charconv>
#include <ctime>

#include "vclient/db/localdb.hpp"
#include "vclient/lib/utils.hpp"
#include "vclient/strings.hpp"

namespace vclient::server {
namespace {

// A whole number held as a number or as decimal text.
long long whole_number(const Value& value) {
  if (value.is_number()) return value.get<long long>();
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    long long out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "1024" passes, while "1024 ", "10.5", "+5" and a number
    // beyond the range of long long are refused.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return out;
  }
  throw ValueError("stats: not a whole number: " + value.dump());
}

double real_number(const Value& value) {
  if (value.is_null()) return 0;
  if (value.is_number()) return value.get<double>();
  return static_cast<double>(whole_number(value));
}

Value local_date(const Value& seconds) {
  if (seconds.is_null()) return "";
  const std::time_t when = static_cast<std::time_t>(whole_number(seconds));
  std::tm local{};
  if (!::localtime_r(&when, &local)) throw ValueError("stats: date out of range");
  char text[64];
  const std::size_t size = std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
  return std::string(text, size);
}

template <typename Format>
Value or_empty(const Value& value, Format format) {
  return value.is_null() ? Value("") : Value(format(value));
}

}  // namespace

std::vector<Value>& humanize_stats(std::vector<Value>& stats) {
  for (Value& row : stats) {
    // Copies: adding fields to the row may move its values.
    const Value source = row.value("source_file_size", Value());
    const Value sent = row.value("send_tar_file_size", Value());
    const Value elapsed = row.value("elapsed_time", Value());
    const double source_size = real_number(source);
    // 2000 bytes scanned and 500 sent give "25.00". The test keeps a null or zero scanned size
    // from becoming the divisor; a null sent size counts as 0.
    const double ratio = source_size > 0 ? real_number(sent) / source_size * 100 : 100.0;
    row["ratio"] = strprintf("%.2f", ratio);
    row["formatted_elapsed_time"] = or_empty(elapsed, [](const Value& v) { return seconds2human(v); });
    row["formatted_send_tar_file_size"] = or_empty(sent, [](const Value& v) { return octet(v); });
    row["formatted_source_file_size"] = or_empty(source, [](const Value& v) { return octet(v); });
    // The text replaces the seconds it was made from, so a row can be completed only once: on a
    // second pass the formatted or empty text is no whole number and throws ValueError.
    row["start_date"] = local_date(row.value("start_date", Value()));
    row["end_date"] = local_date(row.value("end_date", Value()));
  }
  return stats;
}

void add_stats_routes(Router& router) {
  router.add({"GET"}, "/jobs/<jobid>/stats", [](RequestContext& request) {
    try {
      const auto db = get_db(request.param("jobid"));
      if (!db) return json_response(Value::array());
      auto stats = db->get_stats();
      humanize_stats(stats);
      return json_response(Value(stats));
    } catch (const IOError& e) {
      return json_response(Value{{"status", 500}, {"error", e.what()}});
    }
  });
}

}  // namespace vclient::server
