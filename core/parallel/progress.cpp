/*
 * Formats progress lines and runs the Heartbeat's background printer. The constructor fills a
 * shared Inner with the start time, label, total and quiet flag. Unless total is 0 or quiet, it
 * also starts a thread that holds its own reference to Inner and prints a heartbeat line each time
 * the interval passes, reading the atomic counter that tick raises. finish stops and joins that
 * thread and then prints the final line, while the destructor only stops and joins the thread when
 * finish was never called.
 */
#include "core/parallel/progress.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/error.hpp"

namespace taloqen {

namespace {
// A total of 0 reports 100% instead of dividing by zero, so an empty job reads as complete; 3 of 8
// gives 37.5.
double percent(std::size_t done, std::size_t total) {
  return total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
}
// Zero or negative seconds give 0, and fractions are truncated, so 59.9 s shows as 59.
std::uint64_t whole_seconds(double s) { return s > 0 ? static_cast<std::uint64_t>(s) : 0; }
void emit(const std::string& line) {
  // One write per line so concurrent writers never interleave within a line.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}
}  // namespace

std::string format_hms(std::uint64_t s) {
  // 3725 s gives "01:02:05"; hours never wrap, so 90000 s gives "25:00:00".
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string heartbeat_line(const std::string& label, std::size_t done, std::size_t total, double elapsed_s) {
  std::string eta = "--:--:--";
  if (done > 0 && done < total) {
    // Assumes a constant rate: 10 of 40 done in 30 s means 3 s per item times 30 left, which is 90
    // s or "00:01:30".
    const double e = elapsed_s / static_cast<double>(done) * static_cast<double>(total - done);
    eta = format_hms(whole_seconds(e));
  }
  return fmt::format("[{}] {}/{} ({:.1f}%) elapsed={} eta={}\n", label, done, total, percent(done, total),
                     format_hms(whole_seconds(elapsed_s)), eta);
}

std::string heartbeat_final_line(const std::string& label, std::size_t done, std::size_t total, double elapsed_s) {
  const double pct = total == 0 ? 100.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return fmt::format("[{}] done {}/{} ({:.1f}%) elapsed={}\n", label, done, total, pct,
                     format_hms(whole_seconds(elapsed_s)));
}

Heartbeat::Heartbeat(std::string label, std::size_t total, std::chrono::milliseconds interval, bool quiet)
    : inner_(std::make_shared<Inner>()) {
  inner_->start = std::chrono::steady_clock::now();
  inner_->label = std::move(label);
  inner_->total = total;
  inner_->quiet = quiet;
  // With no thread started, thread_ is not joinable, so stop_thread and finish still work.
  if (total == 0 || quiet) return;
  try {
    // The lambda copies the shared_ptr, so Inner outlives the thread even while the Heartbeat is
    // being torn down.
    thread_ = std::thread([inner = inner_, interval] {
      using clock = std::chrono::steady_clock;
      // Sleeping in steps of at most 200 ms lets a stop request end the thread within about one
      // step instead of a whole interval, which bounds how long the join waits.
      const auto step = std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(200));
      auto deadline = clock::now() + interval;
      while (!inner->stop.load()) {
        std::this_thread::sleep_for(step);
        const auto now = clock::now();
        if (now >= deadline) {
          const double elapsed = std::chrono::duration<double>(now - inner->start).count();
          emit(heartbeat_line(inner->label, inner->done.load(std::memory_order_relaxed), inner->total, elapsed));
          // The deadline restarts from the actual print time, so a late wakeup delays later lines
          // rather than bursting to catch up.
          deadline = now + interval;
        }
      }
    });
  } catch (const std::system_error&) {
    // std::thread reports a refused thread as std::system_error, which is mapped to the package's
    // error type here.
    throw InternalError("failed to spawn thread");
  }
}

void Heartbeat::stop_thread() {
  inner_->stop.store(true);
  if (thread_.joinable()) thread_.join();
}

Heartbeat::~Heartbeat() {
  if (!finished_) stop_thread();
}

void Heartbeat::finish() {
  stop_thread();
  finished_ = true;
  // quiet suppresses the final line as well as the periodic ones.
  if (inner_->quiet) return;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - inner_->start).count();
  emit(heartbeat_final_line(inner_->label, inner_->done.load(), inner_->total, elapsed));
}

}  // namespace taloqen
