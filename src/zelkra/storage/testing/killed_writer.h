// The kill-and-reopen rounds of the crash tests. A child process runs a writer that writes
// numbered batches in a loop and, once each call returns, sends (batch number, LSN) through a
// pipe: that is the acknowledgement. The test kills it with SIGKILL at a random moment, reopens
// the namespace and checks that the recovered batches are exactly the acknowledged ones, plus at
// most the one in flight at the kill (which may survive whole or vanish whole).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>

namespace zelkra::storage::testing {

// batch number -> the LSN its acknowledgement reported
using AckedBatches = std::map<uint64_t, uint64_t>;

// Sends one acknowledgement from the child; a broken pipe ends the child.
inline void send_ack(int ack_fd, uint64_t batch, uint64_t lsn) {
  const uint64_t ack[2] = {batch, lsn};
  if (write(ack_fd, ack, sizeof ack) != sizeof ack) _exit(3);
}

// Forks a child running `writer(ack_fd)` (which never returns), waits for 0..5 acknowledgements
// (0 kills during the open) and a random pause below `max_pause_us`, kills the child and records
// every acknowledgement it sent in `acked`. Check HasFatalFailure() after the call.
inline void run_and_kill_writer(const std::function<void(int)>& writer, std::mt19937& rng,
                                unsigned max_pause_us, AckedBatches& acked) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    writer(fds[1]);
    _exit(4);
  }
  close(fds[1]);
  const int wait_acks = static_cast<int>(rng() % 6);
  uint64_t ack[2];
  for (int n = 0; n < wait_acks && read(fds[0], ack, sizeof ack) == sizeof ack; ++n) {
    acked[ack[0]] = ack[1];
  }
  usleep(static_cast<useconds_t>(rng() % max_pause_us));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
  while (read(fds[0], ack, sizeof ack) == sizeof ack) acked[ack[0]] = ack[1];
  close(fds[0]);
}

// Checks the batches recovered after a kill: no gap, every acknowledged batch (and every one
// made durable after an earlier reopen) present with its acknowledged LSN, at most one more.
// Returns the highest recovered batch.
inline uint64_t expect_recovered_batches(const AckedBatches& recovered, const AckedBatches& acked,
                                         uint64_t durable) {
  const uint64_t last_acked = acked.empty() ? 0 : acked.rbegin()->first;
  const uint64_t highest = recovered.empty() ? 0 : recovered.rbegin()->first;
  EXPECT_EQ(recovered.size(), highest) << "a gap in the recovered batches";
  EXPECT_GE(highest, std::max(last_acked, durable)) << "an acknowledged write was lost";
  EXPECT_LE(highest, std::max(last_acked, durable) + 1) << "a batch never staged appeared";
  for (const auto& [i, lsn] : acked) {
    if (recovered.count(i)) {
      EXPECT_EQ(recovered.at(i), lsn) << "batch " << i;
    }
  }
  return highest;
}

}  // namespace zelkra::storage::testing
