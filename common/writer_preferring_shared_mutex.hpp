#pragma once

// A reader-writer lock that lets no new reader in once a writer waits.
//
// std::shared_mutex gives no such promise: with libstdc++ a new reader gets in whenever another
// reader holds the lock, so three or more threads whose long reads overlap keep it shared for
// good and a writer waits for every read that starts after it. Here a writer that asks for the
// lock closes the door to readers; it then waits only for the reads already running. Readers are
// not starved either: the readers that queued while a writer waited or worked all get in when
// that writer leaves, before the next writer (so readers and writers take turns under load).
//
// Inline on purpose: one object is locked by code of several modules (a model that talmuir
// creates is read under this lock by the collision scene's module), and each module compiles
// these functions into itself from this one definition.
//
// Meets the standard's SharedMutex requirements, so std::unique_lock and std::shared_lock work
// with it. Not recursive: a thread that holds it (shared or not) and asks again may deadlock.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarvex {

class WriterPreferringSharedMutex {
public:
  WriterPreferringSharedMutex() = default;
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex &) = delete;
  WriterPreferringSharedMutex &operator=(const WriterPreferringSharedMutex &) = delete;

  // Exclusive: waits for the writer before it (if any), for the readers that writer let in, and
  // for the readers running when this call came; readers arriving meanwhile wait for it.
  void lock() {
    std::unique_lock<std::mutex> state(state_mutex_);
    ++waiting_writers_;
    writer_may_enter_.wait(state, [this] { return !writer_inside_ && readers_inside_ == 0; });
    --waiting_writers_;
    writer_inside_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (writer_inside_ || readers_inside_ != 0)
      return false;
    writer_inside_ = true;
    return true;
  }

  void unlock() {
    std::lock_guard<std::mutex> state(state_mutex_);
    writer_inside_ = false;
    if (queued_readers_ != 0) {
      // The queued readers go in as one batch, counted here so that no writer slips in before
      // they wake; the next writer waits for them.
      readers_inside_ += queued_readers_;
      queued_readers_ = 0;
      ++reader_batch_;
      readers_may_enter_.notify_all();
    } else if (waiting_writers_ != 0) {
      writer_may_enter_.notify_all();
    }
  }

  // Shared: enters at once unless a writer is inside or waiting; then it waits for the end of
  // that writer's turn (one writer, which itself waits only for the reads that were running).
  void lock_shared() {
    std::unique_lock<std::mutex> state(state_mutex_);
    if (!writer_inside_ && waiting_writers_ == 0) {
      ++readers_inside_;
      return;
    }
    ++queued_readers_;
    const std::uint64_t batch = reader_batch_;
    // unlock() has counted this reader in when the batch number moves on.
    readers_may_enter_.wait(state, [this, batch] { return reader_batch_ != batch; });
  }

  bool try_lock_shared() {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (writer_inside_ || waiting_writers_ != 0)
      return false;
    ++readers_inside_;
    return true;
  }

  void unlock_shared() {
    std::lock_guard<std::mutex> state(state_mutex_);
    if (--readers_inside_ == 0 && waiting_writers_ != 0)
      writer_may_enter_.notify_all();
  }

private:
  // Guards the counters below; held only for a few instructions, never while a reader or a
  // writer works.
  std::mutex state_mutex_;
  std::condition_variable writer_may_enter_;
  std::condition_variable readers_may_enter_;
  bool writer_inside_ = false;
  std::size_t readers_inside_ = 0;
  std::size_t waiting_writers_ = 0;
  std::size_t queued_readers_ = 0;
  // Moves on each time a writer lets the queued readers in.
  std::uint64_t reader_batch_ = 0;
};

} // namespace tarvex
