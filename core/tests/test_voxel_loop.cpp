/*
 * Checks the voxel loop and its progress reporting. Masked voxels are listed in C order of the
 * mask, and run_init returns one result per voxel in that order whatever the thread count.
 * for_each_block cuts a range into fixed blocks. The Heartbeat lines and their stderr output
 * follow an exact text format.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include "core/parallel/progress.hpp"
#include "core/parallel/voxel_loop.hpp"

using namespace taloqen;

TEST(VoxelList, COrderAndEmptyAxes) {
  kvf::NdArray<std::uint8_t> m({2, 1, 2});
  m.data[1] = 1;  // (0, 0, 1)
  m.data[2] = 1;  // (1, 0, 0)
  EXPECT_EQ(collect_masked_voxels(m), (std::vector<Voxel>{{0, 0, 1}, {1, 0, 0}}));
  // An axis of length zero leaves the mask with no elements, so no voxel is listed.
  EXPECT_TRUE(collect_masked_voxels(kvf::NdArray<std::uint8_t>({3, 0, 2})).empty());
}

TEST(RunInit, ResultsInVoxelOrderForAnyPool) {
  kvf::NdArray<std::uint8_t> m({7, 5, 3});
  // Marks every flat index that is not a multiple of 3, which gives an irregular mask.
  for (std::size_t i = 0; i < m.size(); ++i) m.data[i] = (i * 7) % 3 != 0;
  const auto voxels = collect_masked_voxels(m);
  for (int threads : {1, 2, 8}) {
    tbb::task_arena arena(threads);
    // Counts scratch initialisations; the loop may call the factory once per worker or fewer, so
    // only a lower bound of one is checked.
    std::atomic<int> inits{0};
    auto out = arena.execute([&] {
      // The body returns v[0]·100 + v[1]·10 + v[2], e.g. 231 for voxel (2, 3, 1), so order can be
      // checked, and it bumps its scratch to show the scratch is passed mutable.
      return run_init(
          voxels, [&] { ++inits; return 0; },
          [](int& scratch, const Voxel& v) { ++scratch; return v[0] * 100 + v[1] * 10 + v[2]; });
    });
    ASSERT_EQ(out.size(), voxels.size());
    for (std::size_t i = 0; i < voxels.size(); ++i) {
      EXPECT_EQ(out[i].first, voxels[i]);
      EXPECT_EQ(out[i].second, voxels[i][0] * 100 + voxels[i][1] * 10 + voxels[i][2]);
    }
    EXPECT_GE(inits.load(), 1);
  }
}

TEST(ForEachBlock, FixedBoundaries) {
  std::vector<int> owner(103, -1);
  // 103 elements in blocks of 10 give ten full blocks and a last block from 100 to 103; each
  // element records its block number b / 10.
  for_each_block(103, 10, [] { return 0; }, [&](int&, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) owner[i] = static_cast<int>(b / 10);
    EXPECT_TRUE(e - b == 10 || (b == 100 && e == 103));
  });
  for (std::size_t i = 0; i < owner.size(); ++i) EXPECT_EQ(owner[i], static_cast<int>(i / 10));
}

TEST(Heartbeat, TimeFormat) {
  EXPECT_EQ(format_hms(0), "00:00:00");
  // 3725 s is 1 h, 2 min and 5 s.
  EXPECT_EQ(format_hms(3725), "01:02:05");
  // Hours are neither wrapped nor limited to two digits.
  EXPECT_EQ(format_hms(100 * 3600), "100:00:00");
}

TEST(Heartbeat, Lines) {
  // With nothing done, or everything done, the eta is shown as dashes.
  EXPECT_EQ(heartbeat_line("peaks", 0, 10, 5.0), "[peaks] 0/10 (0.0%) elapsed=00:00:05 eta=--:--:--\n");
  EXPECT_EQ(heartbeat_line("peaks", 10, 10, 5.0), "[peaks] 10/10 (100.0%) elapsed=00:00:05 eta=--:--:--\n");
  // eta uses the exact elapsed time: 7.5 s / 3 × 7 = 17.5 s → 17 whole seconds.
  EXPECT_EQ(heartbeat_line("odf", 3, 10, 7.5), "[odf] 3/10 (30.0%) elapsed=00:00:07 eta=00:00:17\n");
  // A zero total reports 100%, and 0.2 s truncates to zero seconds.
  EXPECT_EQ(heartbeat_final_line("odf", 0, 0, 0.2), "[odf] done 0/0 (100.0%) elapsed=00:00:00\n");
  // One of three prints as 33.3% with one decimal; 61 s shows as one minute and one second.
  EXPECT_EQ(heartbeat_final_line("odf", 1, 3, 61), "[odf] done 1/3 (33.3%) elapsed=00:01:01\n");
}

TEST(Heartbeat, QuietAndZeroTotalPrintAsSpecified) {
  testing::internal::CaptureStderr();
  { Heartbeat q("q", 5, std::chrono::milliseconds(1), true); q.tick(5); q.finish(); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  { Heartbeat z("z", 0, std::chrono::milliseconds(1000), false); z.finish(); }
  // A zero total still prints the final line on finish.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[z] done 0/0 (100.0%) elapsed=00:00:00\n");
  testing::internal::CaptureStderr();
  { Heartbeat d("d", 4, std::chrono::milliseconds(1000), false); d.tick(); }  // dropped: silent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Heartbeat, PeriodicLinesFromTheBackgroundThread) {
  testing::internal::CaptureStderr();
  // A 30 ms period over a 100 ms sleep gives the background thread several chances to print the
  // 2/4 line.
  Heartbeat h("loop", 4, std::chrono::milliseconds(30), false);
  h.tick(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.finish();
  const std::string out = testing::internal::GetCapturedStderr();
  // The eta is elapsed / done × remaining; here that is under a second of elapsed time, divided by
  // 2 and multiplied by 2, so it truncates to zero.
  EXPECT_NE(out.find("[loop] 2/4 (50.0%) elapsed=00:00:00 eta=00:00:00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[loop] done 2/4 (50.0%)"), std::string::npos);
}
