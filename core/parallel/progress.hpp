#pragma once
// Periodic progress lines on the error stream for long loops, from one background thread
// that only reads an atomic counter. Workers call `tick()`; they never print.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace taloqen {

/// Whole seconds as hours:minutes:seconds, each zero-padded to two digits (hours unbounded).
std::string format_hms(std::uint64_t seconds);
/// "[label] done/total (pct%) elapsed=hh:mm:ss eta=hh:mm:ss" (eta "--:--:--" unless 0 < done < total).
std::string heartbeat_line(const std::string& label, std::size_t done, std::size_t total, double elapsed_s);
/// "[label] done done/total (pct%) elapsed=hh:mm:ss".
std::string heartbeat_final_line(const std::string& label, std::size_t done, std::size_t total, double elapsed_s);

class Heartbeat {
 public:
  struct Inner {
    std::chrono::steady_clock::time_point start;
    std::string label;
    std::size_t total = 0;
    std::atomic<std::size_t> done{0};
    bool quiet = false;
    std::atomic<bool> stop{false};
  };

  /// Starts the background thread unless `total` is 0 or `quiet`; throws InternalError
  /// "failed to spawn thread" when the system refuses one.
  Heartbeat(std::string label, std::size_t total, std::chrono::milliseconds interval, bool quiet);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  /// Stops and joins the thread silently when `finish` was not called.
  ~Heartbeat();

  void tick(std::size_t n = 1) { inner_->done.fetch_add(n, std::memory_order_relaxed); }
  /// Stops the thread and prints the final line (unless quiet), also when total is 0.
  void finish();

 private:
  void stop_thread();
  std::shared_ptr<Inner> inner_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace taloqen
